// SPDX-License-Identifier: MIT
// linelimit.exe under wine: what the Windows build does beyond the shared end-to-end cases.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utime.h>

#include "tool_cases.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

// The "others" read and write bits that wine derives from the file's security descriptor: what
// every user who is neither the owner nor in the group may do with it. (Wine adds execution
// wherever it grants reading.)
unsigned others_bits(const std::string &file) {
  struct stat status {};
  if (stat(file.c_str(), &status) != 0) return 0xFFFF;
  return status.st_mode & 06;
}

// linelimit.exe by its name on wine's drive Z:, which is the Linux root.
std::string windows_program() {
  std::string name = std::string("Z:") + LINELIMIT_WINDOWS_PROGRAM;
  for (char &character : name)
    if (character == '/') character = '\\';
  return name;
}

class WindowsEndToEnd : public scratch_directory_test {
protected:
  // Runs linelimit.exe from windows_parent.exe: started by a Windows program, with standard
  // input a Windows pipe whose writer is gone, and with the parent's words before the tool's.
  tool_result run_from_windows(const std::vector<std::string> &parent_words,
                               const std::vector<std::string> &words) const {
    std::vector<std::string> all = parent_words;
    all.push_back(windows_program());
    all.insert(all.end(), words.begin(), words.end());
    tool_options options;
    options.binary = LINELIMIT_WINDOWS_PARENT;
    return run(all, options);
  }
};

// The words come from the C runtime: quotes group a name with blanks, and a wildcard is an
// ordinary character rather than a list of the files it matches.
TEST_F(WindowsEndToEnd, WordsAreTheRuntimesArguments) {
  write_file(path("my notes.txt"), "one two");
  tool_result result = run({"4", "my notes.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(read_file(path("my notes.txt")), "one\r\ntwo\r\n");

  EXPECT_EQ(run({"4", "my missing.txt"}).output, "File my missing.txt not found!\r\n");

  result = run({"4", "*.txt", "extra"});
  EXPECT_EQ(result.output, "File *.txt not found!\r\n");
  EXPECT_EQ(read_file(path("my notes.txt")), "one\r\ntwo\r\n");
  EXPECT_FALSE(fs::exists(path("auxi")));
}

// A name reaches exactly the file it names: no character becomes a look-alike of the ANSI code
// page on the way (a fullwidth reverse solidus is no path separator, a fullwidth letter no ASCII
// one), a name outside that page is found, and a path of any length is taken as given. Each
// case has the file it rewrites, when any, and the files it leaves alone.
struct name_case {
  const char *what;
  const char *directory; // where the tool runs, in the scratch directory
  std::vector<std::string> words;
  const char *rewritten;              // in the scratch directory; none for the message
  std::vector<std::string> untouched; // in the scratch directory
  std::string output;
};

// Every directory of the long path has a name this long; its depth makes the path longer than
// the 600 characters the case is about.
constexpr size_t long_component_length = 100;
constexpr size_t long_path_depth = 6;

std::string long_relative_path(char separator) {
  std::string path;
  for (size_t depth = 0; depth < long_path_depth; ++depth)
    path += std::string(long_component_length, static_cast<char>('a' + depth)) + separator;
  return path + "notes.txt";
}

const std::string words_text = "one two three four five six seven eight nine ten eleven "
                               "twelve thirteen fourteen fifteen sixteen\r\n";
const std::string words_at_3 = "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\neight\r\n"
                               "nine\r\nten\r\neleven\r\ntwelve\r\nthirteen\r\nfourteen\r\n"
                               "fifteen\r\nsixteen\r\n";
const std::string words_at_72 = "one two three four five six seven eight nine ten eleven "
                                "twelve thirteen\r\nfourteen fifteen sixteen\r\n";

// The program in both code pages: 65001, which its manifest asks for, and 1252, which it runs
// in without the manifest, as on Windows before 10 1903. The ANSI command line would be UTF-8
// in the first and best-fitted in the second.
const char *const code_page_programs[] = {LINELIMIT_BINARY, LINELIMIT_WITHOUT_MANIFEST_BINARY};

TEST_F(WindowsEndToEnd, NameReachesExactlyTheFileItNames) {
  const std::string long_path = long_relative_path('/');
  const name_case cases[] = {
      {"a fullwidth reverse solidus",
       "sub",
       {"3", "..\uFF3Cvictim.txt"},
       "sub/..\uFF3Cvictim.txt",
       {"victim.txt"},
       ""},
      {"a fullwidth solidus",
       "sub",
       {"3", "..\uFF0Fvictim.txt"},
       "sub/..\uFF0Fvictim.txt",
       {"victim.txt"},
       ""},
      {"a division slash",
       "sub",
       {"3", "..\u2215victim.txt"},
       "sub/..\u2215victim.txt",
       {"victim.txt"},
       ""},
      {"a fullwidth reverse solidus, no such file",
       "sub",
       {"3", "..\uFF3Cmissing.txt"},
       nullptr,
       {"missing.txt"},
       "File ..\uFF3Cmissing.txt not found!\r\n"},
      {"a fullwidth letter", ".", {"3", "t\uFF41rget.txt"}, "t\uFF41rget.txt", {"target.txt"}, ""},
      {"a name outside the ANSI code page",
       ".",
       {"3", "\u65E5\u672C.txt"},
       "\u65E5\u672C.txt",
       {"notes.txt"},
       ""},
      {"a name outside the ANSI code page, no such file",
       ".",
       {"3", "\u65E5\u672C-2.txt"},
       nullptr,
       {"notes.txt"},
       "File \u65E5\u672C-2.txt not found!\r\n"},
      {"a relative path over 600 characters",
       ".",
       {"3", long_relative_path('\\')},
       long_path.c_str(),
       {"notes.txt"},
       ""},
  };
  for (const char *binary : code_page_programs) {
    for (const name_case &test : cases) {
      SCOPED_TRACE(std::string(test.what) + " for " + binary);
      const std::string here = path(test.directory);
      fs::create_directories(here);
      if (test.rewritten != nullptr) {
        fs::create_directories(fs::path(path(test.rewritten)).parent_path());
        write_file(path(test.rewritten), words_text);
      }
      for (const std::string &other : test.untouched) write_file(path(other), words_text);
      tool_options options;
      options.directory = here;
      options.binary = binary;
      tool_result result = run_tool(test.words, options);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.output, test.output);
      if (test.rewritten != nullptr) {
        EXPECT_EQ(read_file(path(test.rewritten)), words_at_3);
      }
      for (const std::string &other : test.untouched)
        EXPECT_EQ(read_file(path(other)), words_text) << other;
      EXPECT_FALSE(fs::exists(here + "/auxi"));
      fs::remove_all(path("sub"));
      if (test.rewritten != nullptr) fs::remove_all(path(test.rewritten));
    }
  }
}

// A width word that is not an ASCII number counts as 0, which breaks nothing, whatever digit it
// looks like: a fullwidth 3 beside the ASCII 72.
TEST_F(WindowsEndToEnd, WidthIsAnAsciiNumberOnly) {
  const std::pair<std::string, const std::string &> cases[] = {{"\uFF13", words_text},
                                                               {"72", words_at_72}};
  for (const char *binary : code_page_programs) {
    for (const auto &[width, result] : cases) {
      write_file(path("notes.txt"), words_text);
      tool_options options;
      options.binary = binary;
      EXPECT_EQ(run({width, "notes.txt"}, options).status, 0) << width << " for " << binary;
      EXPECT_EQ(read_file(path("notes.txt")), result) << width << " for " << binary;
    }
  }
}

// On the console the message shows the name as it was given, whatever the code page: it is
// written in UTF-16. Under wine a terminal is the console that wine makes of it; the program
// without its manifest runs in the code page 1252 there, in which the name's bytes would show
// as other characters. Input is at its end, so that the wait ends at once.
TEST_F(WindowsEndToEnd, MessageOnTheConsoleShowsTheNameAsGiven) {
  const std::string name = "\u65E5\u672C-2.txt";
  for (const char *binary : code_page_programs) {
    tool_options options;
    options.directory = directory;
    options.binary = "/bin/sh";
    tool_result result =
        run_on_terminal({"-c", R"(exec "$0" "$@" </dev/null)", binary, "3", name}, options, "", "");
    EXPECT_EQ(result.status, 0) << binary;
    EXPECT_NE(result.output.find("File " + name + " not found!"), std::string::npos)
        << binary << " showed " << testing::PrintToString(result.output);
  }
}

// A standard handle that the tool was started without is opened on NUL: with no input the wait
// ends at once, and with no output the message goes nowhere; the run ends as with both. Windows
// starts a program without a handle where its parent gives none; a descriptor closed before wine
// starts becomes one of wine's own, its current directory.
TEST_F(WindowsEndToEnd, ClosedStandardHandleIsNul) {
  struct closed_case {
    const char *what;
    const char *script;                    // from Linux, through a shell, when not from Windows
    std::vector<std::string> parent_words; // from windows_parent.exe
    std::string output;                    // for a missing file
  };
  const closed_case cases[] = {
      {"input closed", R"(exec "$0" "$@" <&-)", {}, "File missing.txt not found!\r\n"},
      {"output closed", R"(exec "$0" "$@" >&-)", {}, ""},
      {"started without input", nullptr, {"without", "input"}, "File missing.txt not found!\r\n"},
      {"started without output", nullptr, {"without", "output"}, ""},
  };
  for (const closed_case &test : cases) {
    const auto run_closed = [&](const std::string &file) {
      if (test.script == nullptr) return run_from_windows(test.parent_words, {"3", file});
      tool_options options;
      options.wrapper = {"sh", "-c", test.script};
      return run({"3", file}, options);
    };
    tool_result result = run_closed("missing.txt");
    EXPECT_EQ(result.status, 0) << test.what;
    EXPECT_EQ(result.output, test.output) << test.what;
    write_file(path("notes.txt"), words_text);
    result = run_closed("notes.txt");
    EXPECT_EQ(result.status, 0) << test.what;
    EXPECT_EQ(read_file(path("notes.txt")), words_at_3) << test.what;
  }
}

// Widths count display columns where the ANSI code page is 65001, which the program's manifest
// asks for, and bytes elsewhere: the same program without the manifest runs in the code page of
// wine's locale, 1252 here, as Windows before 10 1903, which ignores the manifest's, runs it.
TEST_F(WindowsEndToEnd, CodePage65001CountsColumns) {
  write_file(path("notes.txt"), utf8_text);
  EXPECT_EQ(run({"10", "notes.txt"}).status, 0);
  EXPECT_EQ(read_file(path("notes.txt")), utf8_text_in_columns);
  write_file(path("notes.txt"), utf8_text);
  tool_options options;
  options.binary = LINELIMIT_WITHOUT_MANIFEST_BINARY;
  EXPECT_EQ(run({"10", "notes.txt"}, options).status, 0);
  EXPECT_EQ(read_file(path("notes.txt")), utf8_text_in_bytes);
}

TEST_F(WindowsEndToEnd, DeviceNamesAreRefused) {
  for (const std::string name : {"NUL", "nul", "CON"}) {
    tool_result result = run({"72", name});
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.output, "File " + name + " not found!\r\n") << name;
    EXPECT_FALSE(fs::exists(path("auxi"))) << name;
  }
}

// A link given as the file is followed once, at the opening: the file it leads to is rewritten
// and the link stays a link.
TEST_F(WindowsEndToEnd, LinkIsFollowedAndStaysALink) {
  write_file(path("target"), "one two");
  fs::create_symlink("target", path("link"));
  EXPECT_EQ(run({"4", "link"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(read_file(path("target")), "one\r\ntwo\r\n");
  EXPECT_FALSE(fs::exists(path("auxi")));
}

// The work file that the run has just created is no file to read, under whatever name it is
// given: the run ends as for a missing file and leaves no "auxi" behind.
TEST_F(WindowsEndToEnd, WorkFileNamedAsTheFileIsNotFound) {
  fs::create_directory(path("here"));
  fs::create_symlink("auxi", path("here/alias"));
  for (const std::string name : {"auxi", "AUXI", ".\\auxi", "..\\here\\auxi", "alias"}) {
    tool_options options;
    options.directory = path("here");
    tool_result result = run_tool({"72", name}, options);
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.output, "File " + name + " not found!\r\n") << name;
    EXPECT_FALSE(fs::exists(path("here/auxi"))) << name;
  }
}

// The result carries the file's security descriptor. Wine derives the descriptor from the
// permission bits and back, owner and group alike, so what it shows is the bits of the users
// who are neither: the same after the run as before.
TEST_F(WindowsEndToEnd, ResultKeepsTheFilesSecurity) {
  for (const fs::perms others : {fs::perms::none, fs::perms::others_read,
                                 fs::perms::others_read | fs::perms::others_write}) {
    write_file(path("notes.txt"), "one two");
    fs::permissions(path("notes.txt"), fs::perms::owner_read | fs::perms::owner_write | others);
    unsigned before = others_bits(path("notes.txt"));
    EXPECT_EQ(run({"4", "notes.txt"}).status, 0);
    EXPECT_EQ(read_file(path("notes.txt")), "one\r\ntwo\r\n");
    EXPECT_EQ(others_bits(path("notes.txt")), before)
        << "others' bits were 0" << std::oct << before;
  }
}

// A Windows pipe whose writer has gone fails the read with ERROR_BROKEN_PIPE: that is the end of
// the input, as an empty read is, and ends the wait after the usage message.
TEST_F(WindowsEndToEnd, BrokenPipeIsTheEndOfTheInput) {
  tool_result result = run_from_windows({}, {"72"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, usage);
}

// Windows replaces no file that another program holds open: the run ends with 5, the file keeps
// its text, and "auxi", which had taken the file's security for the rename, is the running
// user's only again, though the file grants other users reading.
TEST_F(WindowsEndToEnd, TargetHeldOpenEndsWith5AndTheResultStaysPrivate) {
  write_file(path("notes.txt"), "one two");
  fs::permissions(path("notes.txt"),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  tool_result result = run_from_windows({"hold", "notes.txt"}, {"4", "notes.txt"});
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.output, "Runtime error 005 at 0000:02F0.\r\n");
  EXPECT_EQ(read_file(path("notes.txt")), "one two");
  EXPECT_EQ(read_file(path("auxi")), "one\r\ntwo\r\n");
  EXPECT_EQ(others_bits(path("auxi")), 0u);
}

// The tests that run linelimit.exe under strace.
class WindowsUnderStrace : public scratch_directory_test {
protected:
  void SetUp() override {
    scratch_directory_test::SetUp();
    if (program_on_path("strace").empty())
      GTEST_SKIP() << "strace not found (apt-get install strace): skipped";
  }
};

struct concurrent_edit {
  const char *name; // its part of the test's name
  const char *what;
  void (*edit)(const std::string &file);
  const char *left; // the file's bytes after the edit; none when it is gone
};

void PrintTo(const concurrent_edit &edit, std::ostream *stream) {
  *stream << edit.what;
}

void append(const std::string &file) {
  std::ofstream(file, std::ios::app) << " more";
}

void rename_over(const std::string &file) {
  write_file(file + ".new", "saved");
  fs::rename(file + ".new", file);
}

void rewrite_putting_date_back(const std::string &file) {
  struct stat status {};
  stat(file.c_str(), &status);
  std::ofstream(file, std::ios::in | std::ios::out) << "ONE";
  utimbuf times{status.st_atime, status.st_mtime};
  utime(file.c_str(), &times);
}

void change_rights(const std::string &file) {
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

void remove_file(const std::string &file) {
  fs::remove(file);
}

const concurrent_edit concurrent_edits[] = {
    {"Append", "an append", append, "one two more"},
    {"RenamedOver", "a new file renamed over it", rename_over, "saved"},
    {"RewrittenDatePutBack", "the same size rewritten, its date put back",
     rewrite_putting_date_back, "ONE two"},
    {"RightsChanged", "its rights changed, its bytes and last-write time not", change_rights,
     "one two"},
    {"Removed", "removed", remove_file, nullptr},
};

// Another program changes the file while the result is being flushed, which strace holds up:
// the check right before the replacement finds the file no longer as it was read. Nothing is
// replaced, the run reports 32, the file is as the other program left it, and "auxi" holds the
// result of the text as read, for its owner only. Each edit is a test of its own, so that their
// runs, held up for seconds each, go side by side.
class WindowsConcurrentEdit : public WindowsUnderStrace,
                              public testing::WithParamInterface<concurrent_edit> {};

TEST_P(WindowsConcurrentEdit, EditDuringTheFlushEndsWith32AndReplacesNothing) {
  const concurrent_edit &edit = GetParam();
  const std::string result = "one\r\ntwo\r\n";
  write_file(path("notes.txt"), "one two");
  fs::permissions(path("notes.txt"),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  std::atomic<bool> edited{false};
  std::thread editor([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code error;
      if (fs::file_size(path("auxi"), error) == result.size()) {
        edit.edit(path("notes.txt"));
        edited = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The tool's own process alone is traced: a wine server that the run starts outlives it,
  // and strace would wait for that too.
  tool_options options;
  options.binary = program_on_path("strace");
  tool_result outcome =
      run({"-qq", "-o", path("strace.log"), "-e", "trace=fsync,fdatasync", "-e",
           "inject=fsync,fdatasync:delay_enter=3000000:when=1", LINELIMIT_BINARY, "4", "notes.txt"},
          options);
  editor.join();
  ASSERT_TRUE(edited);
  EXPECT_EQ(outcome.status, 32);
  EXPECT_EQ(outcome.output, "Runtime error 032 at 0000:02F0.\r\n");
  if (edit.left != nullptr)
    EXPECT_EQ(read_file(path("notes.txt")), edit.left);
  else
    EXPECT_FALSE(fs::exists(path("notes.txt")));
  EXPECT_EQ(read_file(path("auxi")), result);
  EXPECT_EQ(others_bits(path("auxi")), 0u);
}

INSTANTIATE_TEST_SUITE_P(Edits, WindowsConcurrentEdit, testing::ValuesIn(concurrent_edits),
                         [](const testing::TestParamInfo<concurrent_edit> &instance) {
                           return std::string(instance.param.name);
                         });

// The result is flushed while it is still "auxi", before it takes the file's name, and again
// once it has, which makes that name stay. Wine flushes with fsync, on the descriptor whose file
// strace names.
class WindowsFlush : public WindowsUnderStrace {};

TEST_F(WindowsFlush, ResultIsFlushedBeforeAndAfterItTakesTheName) {
  write_file(path("notes.txt"), "one two");
  const std::string trace = path("trace");
  tool_options options;
  options.binary = program_on_path("strace");
  tool_result outcome = run({"-qq", "-y", "-e", "signal=none", "-e", "trace=fsync,fdatasync", "-o",
                             trace, LINELIMIT_BINARY, "4", "notes.txt"},
                            options);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(read_file(path("notes.txt")), "one\r\ntwo\r\n");
  // Each line reads as "fsync(13</the/file>) = 0".
  std::vector<std::string> flushed;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find('<');
    const size_t end = line.find('>', start);
    if (start != std::string::npos && end != std::string::npos)
      flushed.push_back(line.substr(start + 1, end - start - 1));
  }
  const std::string here = fs::canonical(directory).string();
  EXPECT_EQ(flushed, (std::vector<std::string>{here + "/auxi", here + "/notes.txt"}));
}

// For wine the tmpfs is a directory of the same drive, but the move onto it fails as not the
// same device.
class WindowsOtherVolume : public small_tmpfs_test {};

TEST_F(WindowsOtherVolume, SourceOnAnotherVolumeIsReplaced) {
  write_file(path("mnt/notes.txt"), "one two");
  EXPECT_EQ(run({"4", "mnt/notes.txt"}).status, 0);
  EXPECT_EQ(read_file(path("mnt/notes.txt")), "one\r\ntwo\r\n");
  EXPECT_FALSE(fs::exists(path("auxi")));
  EXPECT_EQ(std::distance(fs::directory_iterator(path("mnt")), fs::directory_iterator()), 1)
      << "no copy is left beside the result";
}

} // namespace
