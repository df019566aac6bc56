// SPDX-License-Identifier: MIT
// The name walked once and the replacement checked, against other programs and other runs that
// act at the same time: names other tools reach are reached, nothing that is not a file is ever
// opened, no run loses another's result or an editor's write with status 0, names someone took
// are passed over, and a copy that another file system hands back otherwise replaces nothing.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "platform/transfer_block.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr int alice = 4001;

const std::string source_text = " one two three\t";
const std::string result_text = "one two three\r\n";

// Lines of words that a width of 72 and then 40 break otherwise than 40 alone, so that which run
// came last, and on what, shows in the result.
std::string words_text() {
  std::string text;
  for (int line = 0; line < 40; ++line) {
    for (int word = 0; word < 14; ++word) text += "word" + std::to_string(line * 14 + word) + " ";
    text += "\n";
  }
  return text;
}

unsigned mode_of(const std::string &path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : ~0u;
}

unsigned owner_of(const std::string &path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_uid : ~0u;
}

// The names in the directory that start with "auxi-".
std::vector<std::string> beside_names(const std::string &directory) {
  std::vector<std::string> names;
  for (const fs::directory_entry &entry : fs::directory_iterator(directory))
    if (entry.path().filename().string().rfind("auxi-", 0) == 0)
      names.push_back(entry.path().filename().string());
  return names;
}

class Resolution : public scratch_directory_test {
protected:
  // Directories, and a file's bytes, under a relative name of any length: made and read one
  // directory at a time, since the system takes no longer name at once.
  int open_directory_of(const std::string &name, std::string *last, bool make) const {
    int at = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string rest = name;
    for (size_t slash; at >= 0 && (slash = rest.find('/')) != std::string::npos;) {
      const std::string component = rest.substr(0, slash);
      rest.erase(0, slash + 1);
      if (make) (void)mkdirat(at, component.c_str(), 0755);
      const int next = openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      close(at);
      at = next;
    }
    if (at < 0) throw std::runtime_error("cannot reach " + name);
    *last = rest;
    return at;
  }
  void make_deep_directories(const std::string &name) const {
    std::string last;
    close(open_directory_of(name, &last, true));
  }
  void write_deep_file(const std::string &name, const std::string &bytes) const {
    std::string last;
    const int at = open_directory_of(name, &last, false);
    const int file = openat(at, last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    close(at);
    if (file < 0 || write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot write " + name);
    close(file);
  }
  std::string read_deep_file(const std::string &name) const {
    std::string last, bytes;
    const int at = open_directory_of(name, &last, false);
    const int file = openat(at, last.c_str(), O_RDONLY | O_CLOEXEC);
    close(at);
    char block[4096];
    for (ssize_t count; file >= 0 && (count = read(file, block, sizeof block)) > 0;)
      bytes.append(block, static_cast<size_t>(count));
    if (file >= 0) close(file);
    return bytes;
  }
};

// Names that any other tool reaches are walked from the current directory, one component at a
// time, however long the whole and whatever the directories above allow.
TEST_F(Resolution, NamesOtherToolsReachAreReached) {
  std::string deep_name;
  for (int level = 0; level < 24; ++level) deep_name += std::string(200, 'a') + "/";
  make_deep_directories(deep_name);
  fs::create_directories(path("d/e"));
  fs::create_symlink(path("d/real.txt"), path("d/e/absolute"));
  fs::create_symlink("d/e/../e/absolute", path("hop"));
  fs::create_symlink("loop-b", path("loop-a"));
  fs::create_symlink("loop-a", path("loop-b"));
  // chain-N leads through N links to the file: chain-1 names it, chain-N names chain-(N-1).
  for (int links = 1; links <= 41; ++links)
    fs::create_symlink(links == 1 ? "d/real.txt" : "chain-" + std::to_string(links - 1),
                       path("chain-" + std::to_string(links)));
  // Components of the longest length a name's component may have, and one byte longer.
  const std::string longest_file(255, 'f'), longest_directory(255, 'd'), too_long(256, 'n');
  fs::create_directories(path(longest_directory));
  struct name_case {
    const char *what;
    std::string file, name;
    std::string output;
  };
  const name_case cases[] = {
      {"a relative name longer than the system's longest path", deep_name + "notes",
       deep_name + "notes", ""},
      {"a link to a link, relative through .. and then absolute", "d/real.txt", "hop", ""},
      {"links that lead to each other", "d/real.txt", "loop-a", "File loop-a not found!\r\n"},
      {"a file's name with a slash after it", "d/real.txt", "d/real.txt/",
       "File d/real.txt/ not found!\r\n"},
      {"as many links as the system follows", "d/real.txt", "chain-40", ""},
      {"one link more than the system follows", "d/real.txt", "chain-41",
       "File chain-41 not found!\r\n"},
      {"a doubled slash", "d/real.txt", "d//real.txt", ""},
      {"a dot for the directory", "d/real.txt", "./d/./real.txt", ""},
      {"doubled slashes and dots from the root", "d/real.txt", "/" + path("d/.//./real.txt"), ""},
      {"a file's name of the longest component", longest_file, longest_file, ""},
      {"a directory's name of the longest component", longest_directory + "/notes",
       longest_directory + "//notes", ""},
      {"a component one byte longer", "d/real.txt", too_long + "/../d/real.txt",
       "File " + too_long + "/../d/real.txt not found!\r\n"},
  };
  ASSERT_GT(deep_name.size(), 4096u);
  for (const name_case &test : cases) {
    SCOPED_TRACE(test.what);
    write_deep_file(test.file, source_text);
    tool_result result = run({"72", test.name});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, test.output);
    EXPECT_EQ(read_deep_file(test.file), test.output.empty() ? result_text : source_text);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("auxi"))));
  }
}

TEST_F(Resolution, CurrentDirectoryUnderAParentTheUserCannotSearch) {
  // Root may search any directory: the run is then alice's, with a copy of the tool she reaches.
  const reachable_copy_of_tool reachable;
  tool_options options;
  if (geteuid() == 0) {
    fs::permissions(directory, fs::perms(0755));
    options.binary = reachable.path();
    options.user = alice;
    options.group = alice;
  }
  fs::create_directories(path("closed/inner"));
  write_file(path("closed/inner/notes"), source_text);
  if (options.user >= 0) {
    give(path("closed"), alice, 0755);
    give(path("closed/inner"), alice, 0755);
    give(path("closed/inner/notes"), alice, 0644);
  }
  // The runner closes the parent once inside, then starts the tool there.
  const std::string tool = options.binary.empty() ? LINELIMIT_BINARY : options.binary;
  options.directory = path("closed/inner");
  options.binary = "/bin/sh";
  tool_result result = run_tool({"-c", "chmod 0600 .. && exec \"$0\" 72 notes", tool}, options);
  fs::permissions(path("closed"), fs::perms(0755));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(read_file(path("closed/inner/notes")), result_text);
}

// A pipe is refused from what the walk found, before anything opens it: a writer blocked on it
// stays blocked, and its bytes go to the reader that comes for them.
TEST_F(Resolution, PipeWithABlockedWriterIsRefusedUnopened) {
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    const int end = open(path("pipe").c_str(), O_WRONLY);
    _exit(end >= 0 && write(end, "x", 1) == 1 ? 0 : 1);
  }
  tool_result result = run({"72", "pipe"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "File pipe not found!\r\n");
  int status = 0;
  pid_t ended = 0;
  for (int wait = 0; wait < 40 && ended == 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ended = waitpid(writer, &status, WNOHANG);
  }
  ASSERT_EQ(ended, 0) << "the run opened the pipe and let its writer go";
  const int reader = open(path("pipe").c_str(), O_RDONLY);
  char byte = 0;
  EXPECT_EQ(read(reader, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  close(reader);
  waitpid(writer, &status, 0);
}

class Replacement : public scratch_directory_test {
protected:
  void TearDown() override {
    if (mounted) unmount_tmpfs(path("mnt"));
    scratch_directory_test::TearDown();
  }
  // What the tool makes of the text at the width, from a run in a directory of its own.
  std::string result_of(const std::string &text, const std::string &width) {
    fs::create_directories(path("reference"));
    write_file(path("reference/text"), text);
    tool_options options;
    options.directory = path("reference");
    EXPECT_EQ(run_tool({width, "text"}, options).status, 0);
    return read_file(path("reference/text"));
  }
  bool mounted = false;
};

// Two runs at once on one file, from two directories: each ends with the file holding its
// result, made from the text it read, or with 32 and its result kept in its work file. Where
// both end with 0, the later one read the earlier one's result.
TEST_F(Replacement, TwoRunsAtOnceNeverLoseAResult) {
  const std::string text = words_text();
  const std::string wide = result_of(text, "72"), narrow = result_of(text, "40");
  const std::string wide_then_narrow = result_of(wide, "40");
  const std::string narrow_then_wide = result_of(narrow, "72");
  ASSERT_NE(wide_then_narrow, narrow);
  fs::create_directories(path("a"));
  fs::create_directories(path("b"));
  int both_rewrote = 0, one_refused = 0;
  for (int round = 1; round <= 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(path("t.txt"), text);
    tool_options options_a, options_b;
    options_a.directory = path("a");
    options_b.directory = path("b");
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    std::copy(gate, gate + 2, options_a.start_gate);
    std::copy(gate, gate + 2, options_b.start_gate);
    running_tool tool_a = start_running({"72", "../t.txt"}, options_a);
    running_tool tool_b = start_running({"40", "../t.txt"}, options_b);
    close(gate[0]);
    close(gate[1]);
    const tool_result result_a = finish_running(tool_a), result_b = finish_running(tool_b);
    const std::string after = read_file(path("t.txt"));
    if (result_a.status == 0 && result_b.status == 0) {
      EXPECT_TRUE(after == wide_then_narrow || after == narrow_then_wide)
          << "both runs ended with 0, but one result is lost";
      ++both_rewrote;
    } else if (result_a.status == 0 && result_b.status == 32) {
      EXPECT_EQ(after, wide);
      EXPECT_EQ(read_file(path("b/auxi")), narrow);
      ++one_refused;
    } else if (result_a.status == 32 && result_b.status == 0) {
      EXPECT_EQ(after, narrow);
      EXPECT_EQ(read_file(path("a/auxi")), wide);
      ++one_refused;
    } else {
      ADD_FAILURE() << "statuses " << result_a.status << " and " << result_b.status << ": "
                    << result_a.output << result_b.output;
    }
    fs::remove(path("a/auxi"));
    fs::remove(path("b/auxi"));
    EXPECT_TRUE(beside_names(directory).empty()) << "something is left beside the file";
  }
  std::cout << "[ AT ONCE  ] " << both_rewrote << " rounds rewrote it twice, " << one_refused
            << " refused one run\n";
}

// An editor appends to the file at a random moment of a run: its line is in the file at the
// end, whatever the run's status, and the run's result is whole where it is not.
TEST_F(Replacement, AnEditAtAnyMomentIsNeverLost) {
  std::string text;
  for (int line = 0; line < 300; ++line) text += "\tline " + std::to_string(line) + "\r";
  const std::string appended = "\tappended by the editor\r";
  const std::string result = result_of(text, "72");
  const std::string result_with_edit = result_of(text + appended, "72");
  const auto start = std::chrono::steady_clock::now();
  result_of(text, "72");
  const auto run_time = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  std::mt19937 random(20261225);
  std::uniform_int_distribution<long> moment(0, 2 * run_time.count());
  int read_with_edit = 0, edited_after = 0, refused = 0;
  for (int round = 1; round <= 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(path("notes"), text);
    const long delay = moment(random);
    tool_options options;
    options.directory = directory;
    running_tool tool = start_running({"72", "notes"}, options);
    const pid_t editor = fork();
    if (editor == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      const int file = open(path("notes").c_str(), O_WRONLY | O_APPEND);
      _exit(file >= 0 && write(file, appended.data(), appended.size()) ==
                             static_cast<ssize_t>(appended.size())
                ? 0
                : 1);
    }
    int editor_status = 0;
    ASSERT_EQ(waitpid(editor, &editor_status, 0), editor);
    const tool_result outcome = finish_running(tool);
    ASSERT_EQ(editor_status, 0);
    const std::string after = read_file(path("notes"));
    if (outcome.status == 0 && after == result_with_edit) {
      ++read_with_edit;
    } else if (outcome.status == 0) {
      EXPECT_EQ(after, result + appended) << "the editor's line is lost";
      ++edited_after;
    } else {
      EXPECT_EQ(outcome.status, 32) << outcome.output;
      EXPECT_EQ(after, text + appended);
      // The edit may have come after the open, and yet before the run read that far.
      const std::string kept = read_file(path("auxi"));
      EXPECT_TRUE(kept == result || kept == result_with_edit) << kept;
      fs::remove(path("auxi"));
      ++refused;
    }
    EXPECT_TRUE(beside_names(directory).empty()) << "something is left beside the file";
  }
  std::cout << "[ EDITED   ] " << read_with_edit << " runs read the edit, " << edited_after
            << " were edited after, " << refused << " refused the replacement\n";
}

// A program that opened the file before the run writes to it once the result has taken its
// name: that write stands, and the run reports 32 with its result in the work file.
TEST_F(Replacement, WriteThroughADescriptorOpenedBeforeStands) {
  if (program_on_path("strace").empty()) GTEST_SKIP() << "strace not found: skipped";
  write_file(path("notes"), source_text);
  const int editor = open(path("notes").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(editor, 0);
  tool_options options;
  options.directory = directory;
  options.wrapper = {
      "strace", "-f", "-qq", "-o", path("strace.log"), "-e", "inject=fsync:delay_enter=300000"};
  bool written = false;
  options.while_running = [&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up && read_file(path("notes")) != result_text)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    written = write(editor, "more\n", 5) == 5;
  };
  tool_result result = run_tool({"72", "notes"}, options);
  close(editor);
  EXPECT_TRUE(written);
  EXPECT_EQ(result.status, 32);
  EXPECT_EQ(result.output.rfind("Runtime error 032 at ", 0), 0u) << result.output;
  EXPECT_EQ(read_file(path("notes")), source_text + "more\n");
  EXPECT_EQ(read_file(path("auxi")), result_text);
  EXPECT_EQ(mode_of(path("auxi")), 0600u);
  EXPECT_TRUE(beside_names(directory).empty()) << "something is left beside the file";
}

// The same program changes the file otherwise once the result has taken its name, while the run
// flushes it in place (held there by a library preloaded into the tool): it writes as many bytes
// as it replaces and puts the modification time back, or it changes the rights. Each change
// stands, and the run reports 32, as for a write that changes the size.
TEST_F(Replacement, ChangesThroughADescriptorOpenedBeforeStand) {
  struct change_case {
    const char *what;
    bool (*change)(int descriptor);
    std::string text_after;
    unsigned mode_after;
  };
  const change_case cases[] = {
      {"the same size written, the time put back",
       [](int descriptor) {
         struct stat before {};
         if (fstat(descriptor, &before) != 0 || pwrite(descriptor, "ONE", 3, 1) != 3) return false;
         const timespec times[2] = {before.st_atim, before.st_mtim};
         return futimens(descriptor, times) == 0;
       },
       " ONE two three\t", 0644},
      {"the rights changed", [](int descriptor) { return fchmod(descriptor, 0640) == 0; },
       source_text, 0640},
  };
  ASSERT_EQ(mkfifo(path("after-exchange").c_str(), 0600), 0);
  for (const change_case &test : cases) {
    SCOPED_TRACE(test.what);
    write_file(path("notes"), source_text);
    ASSERT_EQ(chmod(path("notes").c_str(), 0644), 0);
    const int editor = open(path("notes").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(editor, 0);
    tool_options options;
    options.directory = directory;
    options.environment = {{"LD_PRELOAD", LINELIMIT_FILE_SYSTEM_FAULTS},
                           {"LINELIMIT_FAULT", "held-after-exchange"},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    bool changed = false;
    options.while_running = [&] {
      // The pipe has a reader once the tool is held after the exchange.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int held = -1;
      while ((held = open(path("after-exchange").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
             std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      changed = held >= 0 && read_file(path("notes")) == result_text && test.change(editor);
      if (held >= 0) close(held);
    };
    tool_result result = run_tool({"72", "notes"}, options);
    close(editor);
    EXPECT_TRUE(changed) << "the run was not held after the exchange";
    EXPECT_EQ(result.status, 32);
    EXPECT_EQ(result.output.rfind("Runtime error 032 at ", 0), 0u) << result.output;
    EXPECT_EQ(read_file(path("notes")), test.text_after);
    EXPECT_EQ(mode_of(path("notes")), test.mode_after);
    EXPECT_EQ(read_file(path("auxi")), result_text);
    EXPECT_EQ(mode_of(path("auxi")), 0600u);
    EXPECT_TRUE(beside_names(directory).empty()) << "something is left beside the file";
    fs::remove(path("auxi"));
  }
}

// The file removed while the result is flushed to disk beside it: nothing takes its place, and
// the run reports 32, its result kept in the work file.
TEST_F(Replacement, FileRemovedDuringTheRunIsNotReplaced) {
  if (program_on_path("strace").empty()) GTEST_SKIP() << "strace not found: skipped";
  write_file(path("notes"), source_text);
  tool_options options =
      slowed_at_replacement(directory, directory, [&] { fs::remove(path("notes")); });
  tool_result result = run_tool({"72", "notes"}, options);
  EXPECT_EQ(result.status, 32);
  EXPECT_EQ(result.output.rfind("Runtime error 032 at 0000:02F0.", 0), 0u) << result.output;
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("notes"))));
  EXPECT_EQ(read_file(path("auxi")), result_text);
  EXPECT_EQ(mode_of(path("auxi")), 0600u);
  EXPECT_TRUE(beside_names(directory).empty()) << "something is left beside the file";
}

// Two file systems of one kind number their files alike: the work file on one and the file on
// the other may have the same inode number, and are still two files.
TEST_F(Replacement, SameInodeNumberOnAnotherFileSystemIsAnotherFile) {
  if (!mount_small_tmpfs(path("mnt"))) GTEST_SKIP() << "cannot mount a tmpfs here: skipped";
  mounted = true;
  fs::create_directories(path("other"));
  ASSERT_TRUE(mount_small_tmpfs(path("other/mnt")));
  // The work file, made first on its fresh file system, takes the number the file has on its
  // own fresh one.
  write_file(path("other/mnt/notes"), source_text);
  tool_options options;
  options.directory = path("mnt");
  tool_result result = run_tool({"72", "../other/mnt/notes"}, options);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(read_file(path("other/mnt/notes")), result_text);
  unmount_tmpfs(path("other/mnt"));
}

// With standard output closed at the start, a failure report has nowhere to go but where
// standard output was: never into the work file, whatever failed.
TEST_F(Replacement, ReportAfterAReadFailureNeverLandsInTheWorkFile) {
  write_file(path("failing"), source_text);
  tool_options options;
  options.close_output = true;
  options.environment = {{"LD_PRELOAD", LINELIMIT_FILE_SYSTEM_FAULTS},
                         {"LINELIMIT_FAULT", "read-fails"},
                         {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  tool_result result = run({"72", "failing"}, options);
  EXPECT_EQ(result.status, 161);
  EXPECT_EQ(read_file(path("failing")), source_text);
  EXPECT_EQ(read_file(path("auxi")).find("Runtime error"), std::string::npos)
      << "the report went into the work file";
}

// What someone does beside the file while the result's bytes go to disk there: a second name
// given to the result refuses the replacement, and a file put under the work file's name,
// where the result is a copy on another file system, is left alone and reported.
TEST_F(Replacement, NamesGivenMeanwhileAreRefusedOrLeftAlone) {
  if (program_on_path("strace").empty()) GTEST_SKIP() << "strace not found: skipped";
  if (!mount_small_tmpfs(path("mnt"))) GTEST_SKIP() << "cannot mount a tmpfs here: skipped";
  mounted = true;
  struct names_case {
    const char *what;
    const char *file;
    bool work_name_goes;
    void (*act)(const std::string &scratch, const std::string &beside);
    int status;
    std::string output, file_after, work_file_after;
  };
  const names_case cases[] = {
      {"a second name for the result", "notes", true,
       [](const std::string &scratch, const std::string &beside) {
         EXPECT_EQ(link(beside.c_str(), (scratch + "/second").c_str()), 0);
       },
       5, "Runtime error 005 at 0000:02F0.\r\n", source_text, result_text},
      {"another file under the work file's name", "mnt/notes", false,
       [](const std::string &scratch, const std::string &) {
         write_file(scratch + "/other", "someone else's");
         fs::rename(scratch + "/other", scratch + "/auxi");
       },
       32, "Runtime error 032 at 0000:0301.\r\n", result_text, "someone else's"},
  };
  for (const names_case &test : cases) {
    SCOPED_TRACE(test.what);
    write_file(path(test.file), source_text);
    const std::string watched = fs::path(path(test.file)).parent_path().string();
    const names_case *running = &test;
    tool_options options = slowed_at_replacement(
        watched, directory,
        [this, running, watched] {
          const std::vector<std::string> names = beside_names(watched);
          if (!names.empty()) running->act(directory, watched + "/" + names[0]);
        },
        test.work_name_goes);
    tool_result result = run_tool({"72", test.file}, options);
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(result.output, test.output);
    EXPECT_EQ(read_file(path(test.file)), test.file_after);
    EXPECT_EQ(read_file(path("auxi")), test.work_file_after);
    EXPECT_TRUE(beside_names(watched).empty()) << "something is left beside the file";
    fs::remove(path("auxi"));
    fs::remove(path("second"));
    fs::remove(path(test.file));
  }
}

// The order on disk, from the calls the run makes: the result's bytes are flushed before it
// takes the file's place, the directory is flushed after the exchange, and only then does the
// old file lose its last name. Where the directory may be written but not read, the whole file
// system is flushed in its place.
TEST_F(Replacement, FlushesComeBeforeWhatTheyMakeDurable) {
  if (program_on_path("strace").empty()) GTEST_SKIP() << "strace not found: skipped";
  fs::permissions(directory, fs::perms(0755));
  const reachable_copy_of_tool reachable;
  struct order_case {
    const char *what;
    bool directory_readable;
    std::vector<std::string> calls; // the first call of each kind, in the order they must come
  };
  const order_case cases[] = {
      {"a directory that may be read", true, {"fsync(", "renameat2(", "fsync(", "unlinkat("}},
      {"a directory that may be written but not read",
       false,
       {"fsync(", "renameat2(", "syncfs(", "unlinkat("}},
  };
  for (const order_case &test : cases) {
    SCOPED_TRACE(test.what);
    fs::create_directories(path("room"));
    write_file(path("room/notes"), source_text);
    tool_options options;
    options.directory = path("room");
    options.binary = program_on_path("strace");
    if (!test.directory_readable) {
      if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root: skipped";
      give(path("room/notes"), alice, 0644);
      give(path("room"), alice, 0300);
      options.user = alice;
      options.group = alice;
    }
    // Where the tracer, as whoever runs the tool, may write.
    fs::create_directories(path("traces"));
    fs::permissions(path("traces"), fs::perms(0777));
    const std::string trace = path("traces/trace");
    tool_result result = run_tool({"-f", "-qq", "-o", trace, "-e",
                                   "trace=fsync,fdatasync,renameat2,renameat,syncfs,unlinkat", "--",
                                   reachable.path(), "72", "notes"},
                                  options);
    fs::permissions(path("room"), fs::perms(0755));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(read_file(path("room/notes")), result_text);
    // The calls that succeeded, in the order made.
    std::string calls;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);)
      if (line.find(" = 0") != std::string::npos) calls += line.substr(line.find(' ') + 1) + "\n";
    size_t at = 0;
    for (const std::string &call : test.calls) {
      at = calls.find(call, at);
      ASSERT_NE(at, std::string::npos) << call << " missing, or out of its place, among\n" << calls;
      ++at;
    }
    fs::remove_all(path("room"));
    fs::remove(trace);
  }
}

// Names beside the file that someone else took, such as links made there ahead of the run's
// process number, are passed over for others and left as they are.
TEST_F(Replacement, TakenNamesBesideTheFileArePassedOver) {
  write_file(path("notes"), source_text);
  write_file(path("bait"), "not to be touched");
  tool_options options;
  options.directory = directory;
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  std::copy(gate, gate + 2, options.start_gate);
  running_tool tool = start_running({"72", "notes"}, options);
  const std::string taken = "auxi-" + std::to_string(tool.process);
  fs::create_symlink("bait", path(taken));
  close(gate[0]);
  close(gate[1]);
  tool_result result = finish_running(tool);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(read_file(path("notes")), result_text);
  EXPECT_EQ(fs::read_symlink(path(taken)), "bait");
  EXPECT_EQ(read_file(path("bait")), "not to be touched");
  EXPECT_EQ(beside_names(directory), std::vector<std::string>{taken});
}

// Where the result is copied from another file system, a copy not shown to hold the very bytes
// written replaces nothing: one read back otherwise than written, and one that no digest can
// check, since the system gave no randomness for the digest's key (a key the run did not draw
// would let a forged read-back pass). Each gives its report, the file untouched, the result
// whole in the work file.
TEST_F(Replacement, CopyNotShownToHoldWhatWasWrittenReplacesNothing) {
  if (!mount_small_tmpfs(path("mnt")))
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): skipped";
  mounted = true;
  struct copy_case {
    const char *what;
    const char *fault; // LINELIMIT_FAULT for the preloaded file system, where one is
    std::vector<long> denied_calls;
    int status;
  };
  const copy_case cases[] = {
      {"read back otherwise than written", "read-back-differs", {}, 154},
      {"no randomness for the key", nullptr, {SYS_getrandom}, 162},
  };
  const bool calls_can_be_denied = system_calls_can_be_denied();
  std::string left_out;
  for (const copy_case &test : cases) {
    SCOPED_TRACE(test.what);
    if (!test.denied_calls.empty() && !calls_can_be_denied) {
      left_out = test.what;
      continue;
    }
    write_file(path("mnt/notes"), source_text);
    fs::remove(path("auxi"));
    tool_options options;
    if (test.fault != nullptr)
      options.environment = {{"LD_PRELOAD", LINELIMIT_FILE_SYSTEM_FAULTS},
                             {"LINELIMIT_FAULT", test.fault},
                             {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    options.deny_system_calls = test.denied_calls;
    tool_result result = run({"72", "mnt/notes"}, options);
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(result.output.rfind("Runtime error " + std::to_string(test.status) + " at ", 0), 0u)
        << result.output;
    EXPECT_EQ(read_file(path("mnt/notes")), source_text);
    EXPECT_EQ(read_file(path("auxi")), result_text);
    EXPECT_TRUE(beside_names(path("mnt")).empty()) << "the copy is left beside the file";
  }
  if (!left_out.empty())
    GTEST_SKIP() << "system calls cannot be denied here (no seccomp filters), so this was left "
                    "out: "
                 << left_out;
}

// The address of the POSIX room's bound files in the built tool, in hexadecimal, as its symbol
// table gives it; "" where it names none.
std::string address_of_bound_files(const std::string &nm) {
  tool_options options;
  options.binary = nm;
  options.directory = "/";
  const tool_result listed = run_tool({"--defined-only", LINELIMIT_BINARY}, options);
  std::istringstream lines(listed.output);
  for (std::string address, kind, name; lines >> address >> kind >> name;)
    if (name == "_ZN10posix_room5boundE") return address;
  return "";
}

// The digest that checks a copy from another file system is keyed anew for each run, by a key
// drawn from the system's randomness: two runs hold two keys, and each run's digest of the bytes
// written is under its own key. A key that every run shares, such as none at all, would let
// whoever serves the file system forge a read-back that passes.
TEST_F(Replacement, DigestOfTheCopyIsKeyedAnewForEachRun) {
  if (!mount_small_tmpfs(path("mnt")))
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): skipped";
  mounted = true;
  const std::string nm = program_on_path("nm");
  if (nm.empty()) GTEST_SKIP() << "nm (binutils) not found: skipped";
  const std::string bound_at = address_of_bound_files(nm);
  ASSERT_NE(bound_at, "") << "the tool's symbol table names no bound files";
  std::vector<std::string> keys;
  for (int run_number = 1; run_number <= 2; ++run_number) {
    SCOPED_TRACE("run " + std::to_string(run_number));
    write_file(path("mnt/notes"), source_text);
    const std::string key_file = path("key-" + std::to_string(run_number));
    tool_options options;
    options.environment = {{"LD_PRELOAD", LINELIMIT_FILE_SYSTEM_FAULTS},
                           {"LINELIMIT_FAULT", "key-shown"},
                           {"LINELIMIT_BOUND_AT", bound_at},
                           {"LINELIMIT_KEY_FILE", key_file},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    const tool_result result = run({"72", "mnt/notes"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(path("mnt/notes")), result_text);
    std::istringstream shown(read_file(key_file));
    std::string key;
    int under_the_key = 0;
    ASSERT_TRUE(shown >> key >> under_the_key) << "no key was shown";
    EXPECT_EQ(under_the_key, 1) << "the digest of the bytes written is under another key";
    EXPECT_NE(key, std::string(32, '0')) << "no key was drawn";
    keys.push_back(key);
  }
  EXPECT_NE(keys[0], keys[1]) << "two runs hold the same key";
}

// A write that returns 0 for bytes it was given placed nothing, as a file system that another
// party serves may answer: wherever the tool writes, that is a full disk, reported, and the
// file is untouched. The blocks go out by writes at an offset, from the thread that writes
// behind or, on one processor, from the run itself; the writes without blocks and the copy to
// another file system by writes at the descriptor's offset.
TEST_F(Replacement, WriteThatPlacesNothingIsAFullDisk) {
  if (program_on_path("taskset").empty()) GTEST_SKIP() << "taskset not found: skipped";
  std::string source;
  while (source.size() < 2 * LINELIMIT_TRANSFER_BLOCK + 5) source += std::string(70, 'x') + "\r\n";
  struct write_case {
    const char *what;
    const char *binary; // the built tool where empty
    const char *fault;
    bool one_processor;
    bool other_file_system;
  };
  const write_case cases[] = {
      {"the blocks written behind", LINELIMIT_THREADED_BINARY, "pwrite-places-nothing", false,
       false},
      {"the blocks written by the run itself", "", "pwrite-places-nothing", true, false},
      {"the writes without blocks", LINELIMIT_UNBATCHED_BINARY, "file-write-places-nothing", false,
       false},
      {"the copy to another file system", "", "file-write-places-nothing", false, true},
  };
  std::string left_out;
  for (const write_case &test : cases) {
    SCOPED_TRACE(test.what);
    if (test.other_file_system && !mounted) mounted = mount_small_tmpfs(path("mnt"), "size=16m");
    if (test.other_file_system && !mounted) {
      left_out = test.what;
      continue;
    }
    const std::string target = test.other_file_system ? "mnt/notes" : "notes";
    write_file(path(target), source);
    fs::remove(path("auxi"));
    tool_options options;
    options.binary = test.binary;
    options.environment = {{"LD_PRELOAD", LINELIMIT_FILE_SYSTEM_FAULTS},
                           {"LINELIMIT_FAULT", test.fault},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    if (test.one_processor) options.wrapper = {"taskset", "--cpu-list", own_processors(1)};
    tool_result result = run({"72", target}, options);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.output.rfind("Runtime error 101 at ", 0), 0u) << result.output;
    EXPECT_TRUE(read_file(path(target)) == source) << "the file is untouched";
    // The result is whole in the work file where only the copy placed nothing.
    EXPECT_TRUE(read_file(path("auxi")) == (test.other_file_system ? source : ""))
        << read_file(path("auxi")).size() << " bytes in the work file";
    EXPECT_TRUE(beside_names(fs::path(path(target)).parent_path()).empty())
        << "the copy is left beside the file";
  }
  if (!left_out.empty())
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root), so this was left out: " << left_out;
}

// Any write to a file drops its capability, and the result is changed bytes: it has none.
TEST_F(Replacement, FileCapabilityIsNotCarried) {
  if (geteuid() != 0) GTEST_SKIP() << "setting a file capability needs root: skipped";
  write_file(path("notes"), source_text);
  tool_options shell;
  shell.directory = directory;
  shell.binary = "/bin/sh";
  if (run_tool({"-c", "command -v setcap && setfattr -n user.note -v kept notes"}, shell).status !=
      0)
    GTEST_SKIP() << "setcap (libcap2-bin) or setfattr (attr) not found: skipped";
  ASSERT_EQ(run_tool({"-c", "setcap cap_net_bind_service=ep notes"}, shell).status, 0);
  tool_result result = run({"72", "notes"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(path("notes")), result_text);
  EXPECT_EQ(run_tool({"-c", "getcap notes"}, shell).output, "");
  EXPECT_EQ(run_tool({"-c", "getfattr --only-values -n user.note notes"}, shell).output, "kept");
}

// While the result's bytes go to disk beside the file, the file is its runner's alone: a run
// killed there leaves nothing that the file's owner or anyone else can read.
TEST_F(Replacement, ResultBesideTheFileIsPrivateUntilItsBytesAreOnDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root: skipped";
  if (program_on_path("strace").empty()) GTEST_SKIP() << "strace not found: skipped";
  fs::permissions(directory, fs::perms(0755));
  write_file(path("notes"), source_text);
  give(path("notes"), alice, 0644);
  unsigned beside_mode = ~0u, beside_owner = ~0u;
  // The tracer holds the flush up: the rights would be given in the meantime if they went first.
  tool_options options = slowed_at_replacement(directory, directory, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> names = beside_names(directory);
    if (names.empty()) return;
    beside_mode = mode_of(path(names[0]));
    beside_owner = owner_of(path(names[0]));
  });
  tool_result result = run_tool({"72", "notes"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(beside_mode, 0600u);
  EXPECT_EQ(beside_owner, 0u);
  EXPECT_EQ(read_file(path("notes")), result_text);
  EXPECT_EQ(mode_of(path("notes")), 0644u);
  EXPECT_EQ(owner_of(path("notes")), static_cast<unsigned>(alice));
}

// A user who owns a directory on the way, or the link root names, exchanges it over and over
// with a link to a directory only root may enter. Whichever way the one walk went, the run
// rewrites the file it read, with that file's own text and rights, and nothing else; where the
// kernel, following a link at the same moment, reached another file than the walk, the run
// refuses the name and rewrites nothing.
TEST_F(Replacement, ExchangesOnTheWayNeverSteerTheRunToAnotherFile) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root: skipped";
  fs::permissions(directory, fs::perms(0755));
  const std::string private_text = "root's own\n", alices_text = " alice's own\t";
  struct exchange_case {
    const char *what;
    const char *name;             // as root names the file
    const char *exchanged, *with; // the two names the user exchanges, in home/
  };
  const exchange_case cases[] = {
      {"a directory on the way", "home/sub/notes", "sub", "evil"},
      {"the link that root names", "home/link", "link", "evil-link"},
  };
  for (const exchange_case &test : cases) {
    SCOPED_TRACE(test.what);
    int rewritten_private = 0, rewritten_alices = 0, refused = 0;
    for (int attempt = 1; attempt <= 30; ++attempt) {
      fs::create_directories(path("private"));
      fs::permissions(path("private"), fs::perms(0700));
      write_file(path("private/notes"), private_text);
      fs::permissions(path("private/notes"), fs::perms(0600));
      fs::create_directories(path("home/sub"));
      write_file(path("home/sub/notes"), alices_text);
      fs::create_symlink("../private", path("home/evil"));
      fs::create_symlink("sub/notes", path("home/link"));
      fs::create_symlink("../private/notes", path("home/evil-link"));
      for (const char *name :
           {"home", "home/sub", "home/sub/notes", "home/evil", "home/link", "home/evil-link"})
        give(path(name), alice, 0755);
      fs::permissions(path("home/sub/notes"), fs::perms(0644));
      const pid_t exchanger = fork();
      if (exchanger == 0) {
        if (setresgid(alice, alice, alice) != 0 || setresuid(alice, alice, alice) != 0) _exit(1);
        const std::string one = path("home/") + test.exchanged, other = path("home/") + test.with;
        for (;;)
          if (renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0)
            _exit(2);
      }
      tool_result result = run({"72", test.name});
      kill(exchanger, SIGKILL);
      int status = 0;
      waitpid(exchanger, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the exchanges failed";
      EXPECT_EQ(result.status, 0) << result.output;
      const std::string private_after = read_file(path("private/notes"));
      // Where the exchange of directories stopped with the link under sub, alice's directory
      // is under the other name.
      const std::string alices =
          fs::is_symlink(path("home/sub")) ? path("home/evil/notes") : path("home/sub/notes");
      const std::string alices_after = read_file(alices);
      const bool private_rewritten = private_after == "root's own\r\n";
      const bool alices_rewritten = alices_after == "alice's own\r\n";
      EXPECT_TRUE(private_rewritten || private_after == private_text) << private_after;
      EXPECT_TRUE(alices_rewritten || alices_after == alices_text) << alices_after;
      EXPECT_FALSE(private_rewritten && alices_rewritten) << "both files were rewritten";
      if (!private_rewritten && !alices_rewritten) {
        EXPECT_EQ(result.output, std::string("File ") + test.name + " not found!\r\n");
        ++refused;
      }
      EXPECT_EQ(mode_of(path("private/notes")), 0600u);
      EXPECT_EQ(owner_of(path("private/notes")), 0u);
      EXPECT_EQ(mode_of(alices), 0644u);
      EXPECT_EQ(owner_of(alices), static_cast<unsigned>(alice));
      rewritten_private += private_rewritten ? 1 : 0;
      rewritten_alices += alices_rewritten ? 1 : 0;
      fs::remove_all(path("private"));
      fs::remove_all(path("home"));
    }
    std::cout << "[ EXCHANGE ] " << test.what << ": " << rewritten_alices << " runs rewrote "
              << "alice's file, " << rewritten_private << " root's, each with its own text; "
              << refused << " refused the name\n";
  }
}

} // namespace
