// SPDX-License-Identifier: MIT
// The built tool, run as a process in scratch directories.
#include <gtest/gtest.h>
#include <locale.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tool_cases.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

// These tests start the built tool as a process in a scratch directory and judge it by its exit
// status, its output and the bytes left in the files. A typical case writes a source, calls run()
// and then looks at the file again, and often at auxi, the work file the tool makes in the
// directory it runs in. A source that cannot be taken shows up as a "not found" message with
// status 0, so the status alone does not tell success. Cases that need a device, a terminal, root
// or a particular locale skip themselves where the system lacks it.
class EndToEnd : public scratch_directory_test {};

TEST_F(EndToEnd, RewritesTheFileOrShowsTheMessage) {
  for (const tool_case &test : tool_cases) {
    // Written anew for each row, because the run before may have replaced the file.
    write_file(path("notes.txt"), test.source);
    tool_result result = run(test.words);
    std::string words;
    for (const std::string &word : test.words) words += " " + word;
    EXPECT_EQ(result.status, test.status) << "linelimit" << words;
    EXPECT_EQ(result.output, test.output) << "linelimit" << words;
    EXPECT_EQ(read_file(path("notes.txt")), expected_bytes(test, true)) << "linelimit" << words;
    EXPECT_FALSE(fs::exists(path("auxi"))) << "linelimit" << words << " left the work file";
  }
}

// The locale's character set decides whether widths count display columns: LC_ALL, then
// LC_CTYPE, then LANG.
TEST_F(EndToEnd, Utf8LocaleCountsColumns) {
  if (under_wine)
    GTEST_SKIP()
        << "the Windows program takes its text conventions from the ANSI code page, not from "
           "the locale variables (see CodePage65001CountsColumns): skipped";
  // Only a probe for whether the locale exists: it is freed at once and this process keeps its own
  // locale. The tool gets its locale from the environment of each row.
  const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8_locale == nullptr) GTEST_SKIP() << "the system has no C.UTF-8 locale";
  freelocale(utf8_locale);
  struct locale_case {
    std::vector<std::pair<std::string, std::string>> environment;
    const std::string &result;
  };
  // An empty value counts as not set. In the fourth row the empty LC_ALL passes the choice to
  // LC_CTYPE, whose C.UTF-8 beats LANG=C, so columns are counted. With all three empty, bytes are
  // counted.
  const locale_case cases[] = {
      {{{"LC_ALL", "C.UTF-8"}}, utf8_text_in_columns},
      {{{"LC_ALL", "C"}}, utf8_text_in_bytes},
      {{{"LC_ALL", "C"}, {"LC_CTYPE", "C.UTF-8"}, {"LANG", "C.UTF-8"}}, utf8_text_in_bytes},
      {{{"LC_ALL", ""}, {"LC_CTYPE", "C.UTF-8"}, {"LANG", "C"}}, utf8_text_in_columns},
      {{{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", "C.UTF-8"}}, utf8_text_in_columns},
      {{{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", ""}}, utf8_text_in_bytes},
  };
  for (const locale_case &test : cases) {
    std::string settings;
    for (const auto &[name, value] : test.environment) settings += " " + name + "=" + value;
    write_file(path("notes.txt"), utf8_text);
    tool_options options;
    options.environment = test.environment;
    EXPECT_EQ(run({"10", "notes.txt"}, options).status, 0) << settings;
    EXPECT_EQ(read_file(path("notes.txt")), test.result) << settings;
  }
}

// A line of 150 MB gives the lines that the same words give on lines of their own, and takes no
// more memory than they do: the tool holds only one width of a line.
TEST_F(EndToEnd, ALineOfAnyLengthGivesItsLinesInTheMemoryOfOrdinaryText) {
  const std::string word = "abcdefghi";
  // Nine letters and a blank make 10 bytes a word, so 15,000,000 words give the 150 MB.
  constexpr size_t word_count = 15000000;
  // Seven words take 7 * 9 + 6 = 69 columns, and an eighth would make 79, over the limit of 72.
  constexpr size_t words_a_line = 7; // at width 72, a piece of 7 words ends at the 7th blank
  std::string one_line;
  std::string lines;
  for (size_t index = 1; index <= word_count; ++index) {
    one_line += word + " ";
    // 15,000,000 leaves a remainder of 1 when divided by 7, so the last line holds a single word
    // and needs the second condition to get its line end.
    lines += word + (index % words_a_line == 0 || index == word_count ? "\r\n" : " ");
  }
  // The long line ends in a blank before its CR LF, while the expected text has none there: the
  // tool has to drop it.
  one_line += "\r\n";
  write_file(path("long.txt"), one_line);
  write_file(path("lines.txt"), lines);
  // The tool's own peak, in KiB, as GNU time tells it: started from a small process, not this.
  // Both runs keep to one processor, where no thread writes behind with blocks of its own, so
  // that how busy the machine is decides nothing.
  const bool measured = !under_wine && !sanitized && !program_on_path("time").empty() &&
                        !program_on_path("taskset").empty();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int processor = 0;
  // Finds the lowest processor this process may run on, since taskset cannot pin the tool to one
  // outside the allowed set. If the query fails, processor 0 is taken.
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    while (processor < CPU_SETSIZE - 1 && !CPU_ISSET(processor, &allowed)) ++processor;
  // GNU time writes the peak to a file of its own, apart from the tool's output. taskset turns
  // into the tool by exec, so the figure is that of the tool's process. Without measuring, the run
  // is still made and checked, and 0 is returned.
  const auto peak_memory_kib = [&](const std::string &file) {
    tool_options options;
    if (measured)
      options.wrapper = {"time",       "-f",      "%M",         "-o",
                         path("peak"), "taskset", "--cpu-list", std::to_string(processor)};
    EXPECT_EQ(run({"72", file}, options).status, 0) << file;
    return measured ? std::stol(read_file(path("peak"))) : 0;
  };
  const long on_the_line = peak_memory_kib("long.txt");
  const long on_the_lines = peak_memory_kib("lines.txt");
  RecordProperty("peak_memory_kib_on_the_line", std::to_string(on_the_line));
  RecordProperty("peak_memory_kib_on_the_lines", std::to_string(on_the_lines));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of 150 MB on a mismatch.
  EXPECT_TRUE(read_file(path("long.txt")) == lines) << "the long line's result differs";
  // This text is already broken where the tool would break it, so it must come back unchanged.
  EXPECT_TRUE(read_file(path("lines.txt")) == lines) << "the lines' result differs";
  if (!measured)
    GTEST_SKIP() << "the results were checked, the peak memory not: "
                 << (under_wine  ? "wine's own memory hides the program's"
                     : sanitized ? "a sanitizer's shadow memory counts in the peak"
                                 : "no GNU time or no taskset");
  // The 512 KiB are leeway for small differences between two runs. Holding even a hundredth of the
  // long line, about 1.5 MB, would go over it.
  EXPECT_LE(on_the_line, on_the_lines + 512) << "peak memory in KiB: " << on_the_line
                                             << " on the line, " << on_the_lines << " on the lines";
}

TEST_F(EndToEnd, ExistingWorkFileStopsTheRunAndIsKept) {
  write_file(path("notes.txt"), "a  text ");
  write_file(path("other"), "linked");
  struct existing {
    const char *what;
    // A plain function pointer, so the lambdas in the rows can capture nothing and get the paths
    // as arguments.
    void (*make)(const std::string &auxi, const std::string &directory);
  };
  const existing cases[] = {
      {"a file", [](const std::string &auxi, const std::string &) { write_file(auxi, "kept"); }},
      {"a directory",
       [](const std::string &auxi, const std::string &) { fs::create_directory(auxi); }},
      {"a link to another file",
       [](const std::string &auxi, const std::string &dir) {
         // The target carries the directory, whereas the bare names in the rows below are resolved
         // from the directory the link lies in.
         fs::create_symlink(dir + "/other", auxi);
       }},
      {"a link to the source",
       [](const std::string &auxi, const std::string &) { fs::create_symlink("notes.txt", auxi); }},
      {"a dangling link",
       [](const std::string &auxi, const std::string &) { fs::create_symlink("nowhere", auxi); }},
  };
  for (const existing &test : cases) {
    test.make(path("auxi"), directory);
    tool_result result = run({"72", "notes.txt"});
    EXPECT_EQ(result.status, 0) << test.what;
    EXPECT_EQ(result.output, "File notes.txt not found!\r\n") << test.what;
    EXPECT_EQ(read_file(path("notes.txt")), "a  text ") << test.what;
    EXPECT_EQ(read_file(path("other")), "linked") << test.what;
    // Creating the work file through the dangling link would have made this file.
    EXPECT_FALSE(fs::exists(path("nowhere"))) << test.what;
    // symlink_status looks at the link itself. A plain exists() follows it and would call the
    // dangling link missing although it is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path("auxi")))) << test.what;
    // Removes a link and not what it points to, so notes.txt and other survive for the next row,
    // which needs the name auxi free.
    fs::remove_all(path("auxi"));
  }
  write_file(path("auxi"), "the source is the work file");
  // Needed for the spelling sub/../auxi, which resolves only if sub exists.
  fs::create_directory(path("sub"));
  for (const std::string &name :
       std::vector<std::string>{"auxi", "./auxi", "sub/../auxi", directory + "/auxi"}) {
    tool_result result = run({"72", name});
    EXPECT_EQ(result.output, "File " + name + " not found!\r\n");
    EXPECT_EQ(read_file(path("auxi")), "the source is the work file") << name;
  }
}

// Only auxi in the directory the tool runs in is the work file. The same name in another directory
// is an ordinary source.
TEST_F(EndToEnd, SourceElsewhereAndNamedAuxiIsReplaced) {
  fs::create_directory(path("sub"));
  write_file(path("sub/auxi"), " x ");
  EXPECT_EQ(run({"72", "sub/auxi"}).status, 0);
  EXPECT_EQ(read_file(path("sub/auxi")), "x\r\n");
  EXPECT_FALSE(fs::exists(path("auxi")));
}

TEST_F(EndToEnd, OnlyRegularFilesAreReplaced) {
  fs::create_directory(path("folder"));
  // Opening a pipe that has no writer normally blocks, so a tool that simply opened it for reading
  // would hang here.
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  // A null device of the scratch directory's own: where none can be made, its row is left out
  // and the test says so at its end.
  const std::string no_device = make_character_device(path("null"), 1, 3);
  std::vector<std::string> names{"folder", "pipe"};
  if (no_device.empty()) names.emplace_back("null");
  for (const std::string &name : names) {
    tool_result result = run({"72", name});
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.output, "File " + name + " not found!\r\n") << name;
    EXPECT_FALSE(fs::exists(path("auxi"))) << name;
    fs::remove_all(path("auxi")); // so that a work file left behind hides no later row
  }
  EXPECT_TRUE(fs::is_directory(path("folder")));
  EXPECT_TRUE(fs::is_fifo(path("pipe")));
  // The skip comes after the rows for the folder and the pipe, so those are checked in either
  // case.
  if (!no_device.empty()) GTEST_SKIP() << "the device's row: " << no_device << ": skipped";
  EXPECT_TRUE(fs::is_character_file(path("null")));
}

TEST_F(EndToEnd, ResultKeepsTheSourcesRights) {
  if (under_wine)
    GTEST_SKIP()
        << "wine keeps no Windows security of its own but derives it from the mode bits and "
           "back, not faithfully: skipped";
  write_file(path("notes.txt"), "text");
  // Set explicitly, so that the umask of the test run has no say in the expected mode.
  ASSERT_EQ(chmod(path("notes.txt").c_str(), 0640), 0);
  bool as_root = geteuid() == 0;
  if (as_root) {
    // Giving a file to another owner takes root, hence the condition.
    ASSERT_EQ(chown(path("notes.txt").c_str(), 4321, 8765), 0);
  }
  EXPECT_EQ(run({"72", "notes.txt"}).status, 0);
  struct stat status;
  ASSERT_EQ(stat(path("notes.txt").c_str(), &status), 0);
  // The mask drops the file type from st_mode and keeps the permission bits with setuid, setgid
  // and sticky.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  if (!as_root)
    GTEST_SKIP() << "the owner and group are kept only where the tool may set them: run as root";
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_gid, 8765u);
}

TEST_F(EndToEnd, LinkIsFollowedAndStaysALink) {
  if (under_wine)
    GTEST_SKIP()
        << "a Unix link is no Windows link under wine; the Windows tests have their own link "
           "case: skipped";
  fs::create_directory(path("sub"));
  write_file(path("sub/target"), "one two");
  fs::create_symlink("sub/target", path("link"));
  fs::create_hard_link(path("sub/target"), path("hard"));
  EXPECT_EQ(run({"4", "link"}).status, 0);
  EXPECT_EQ(fs::read_symlink(path("link")), "sub/target");
  EXPECT_EQ(read_file(path("sub/target")), "one\r\ntwo\r\n");
  // The old text under the second name shows that the result is a new file put in place of the
  // target, not written into the old one.
  EXPECT_EQ(read_file(path("hard")), "one two") << "another hard link keeps the old text";
  // Only target may be in sub. The hard link lies one level up and does not count here.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("sub")), fs::directory_iterator()), 1);
}

TEST_F(EndToEnd, MessageOnAFullDeviceIsDiskFull) {
  // A full device of the scratch directory's own, which refuses every write with ENOSPC.
  const std::string no_device = make_character_device(path("full"), 1, 7);
  if (!no_device.empty()) GTEST_SKIP() << no_device << ": skipped";
  tool_options options;
  options.output_path = path("full");
  // Without a file name the tool shows its usage text, and that write is the one the device
  // refuses.
  EXPECT_EQ(run({"72"}, options).status, 101);
}

// A terminal in its default mode hands the Enter key's CR on as LF; Ctrl-C is a break.
TEST_F(EndToEnd, EnterAtATerminalEndsTheWait) {
  if (under_wine)
    GTEST_SKIP()
        << "a pseudo-terminal under wine is not the Windows console; the break while waiting "
           "runs under wine as a case of its own: skipped";
  struct terminal_case {
    std::vector<std::string> words;
    std::string message;
    const char *keys;
    int status;
  };
  // Cut by its last two characters so that the search, like the one for the message in the second
  // row, does not depend on the line end, which a terminal may alter.
  const std::string usage_text = usage.substr(0, usage.size() - 2);
  const terminal_case cases[] = {
      {{"72"}, usage_text, "\r", 0},
      {{"72", "missing.txt"}, "File missing.txt not found!", "\r", 0},
      {{"72"}, usage_text, "\x03", 255},
  };
  for (const terminal_case &test : cases) {
    tool_result result = run_at_terminal(test.words, test.message, test.keys);
    EXPECT_EQ(result.status, test.status)
        << test.message << ", then " << testing::PrintToString(std::string(test.keys));
    EXPECT_NE(result.output.find(test.message), std::string::npos)
        << testing::PrintToString(result.output);
  }
}

TEST_F(EndToEnd, LineFeedFromAPipeEndsTheWait) {
  tool_options options;
  options.input = "\n";
  // With the input kept open no end of file can end the wait, so a status of 0 is owed to the line
  // feed alone.
  options.hold_input_open = true;
  // The run ends when the tool does; one still waiting after this long is broken off, and says
  // so with 255. The time leaves room for wine to start the Windows program.
  options.interrupt_after_ms = 5000;
  tool_result result = run({"72"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, usage);
}

// The wait takes its line and nothing after it, from a pipe or a file: a script's next command
// reads on where the message's Enter ended, as `while read` loops over file names do.
TEST_F(EndToEnd, WaitLeavesTheRestOfTheInputToTheNextReader) {
  struct wait_case {
    std::string input;
    std::string left;
  };
  const wait_case cases[] = {
      {"x\nb.txt\nc.txt\n", "b.txt\nc.txt\n"},
      {"x\r\nb.txt\r\n", "b.txt\r\n"},
      {"\nlast", "last"},
  };
  write_file(path("list"), "");
  bool left_out_under_wine = false;
  for (const wait_case &test : cases) {
    // The two need different care from the tool: bytes taken from a pipe cannot be put back, while
    // a file's read position is shared with the next reader and must stand just after the line.
    for (const bool from_file : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(test.input) +
                   (from_file ? " from a file" : " from a pipe"));
      if (under_wine && !from_file && test.input.find('\r') != std::string::npos) {
        left_out_under_wine = true;
        continue;
      }
      tool_options options;
      options.binary = "/bin/sh";
      if (from_file) {
        write_file(path("list"), test.input);
        options.input_path = path("list");
      } else {
        options.input = test.input;
      }
      // The shell passes the first word after the script as $0, here the tool. cat then reads the
      // same input, so its output is what the tool left: from "x\nb.txt\nc.txt\n" the tool takes
      // "x\n" and cat prints the two names.
      tool_result result = run({"-c", "\"$0\" 72 missing.txt && cat", LINELIMIT_BINARY}, options);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.output, "File missing.txt not found!\r\n" + test.left);
    }
  }
  if (left_out_under_wine)
    GTEST_SKIP() << "the CR LF from a pipe left out: wine's PeekNamedPipe fails with "
                    "ERROR_NOT_SUPPORTED on a pipe from outside it, where Windows' looks into it";
}

// Under wine the break comes well after wine has started the tool, so that the console control
// handler is in place.
TEST_F(EndToEnd, BreakWhileWaitingForEnterEndsWith255) {
  tool_options options;
  // Keeps an end of input from ending the wait before the interrupt comes.
  options.hold_input_open = true;
  options.interrupt_after_ms = under_wine ? 2000 : 200;
  tool_result result = run({"72"}, options);
  EXPECT_EQ(result.status, 255);
  // With its output captured, the interrupted run gives no usage text, unlike the run at a
  // terminal, where the text is seen before Ctrl-C.
  EXPECT_EQ(result.output, "");
}

// Here the source lies on a small tmpfs mounted at mnt, while auxi is made in the scratch
// directory outside it. A rename cannot cross file systems, so the result has to be copied over
// before it can take the source's place.
class OtherFileSystem : public small_tmpfs_test {};

TEST_F(OtherFileSystem, SourceOnAnotherFileSystemIsReplaced) {
  if (under_wine)
    GTEST_SKIP()
        << "the permission bits under wine are derived from its Windows security; the Windows "
           "tests have their own other-volume case: skipped";
  write_file(path("mnt/notes.txt"), "one two");
  // An unusual mode, which a new file would hardly get from the umask by chance.
  ASSERT_EQ(chmod(path("mnt/notes.txt").c_str(), 0604), 0);
  EXPECT_EQ(run({"4", "mnt/notes.txt"}).status, 0);
  EXPECT_EQ(read_file(path("mnt/notes.txt")), "one\r\ntwo\r\n");
  struct stat status;
  ASSERT_EQ(stat(path("mnt/notes.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
  EXPECT_FALSE(fs::exists(path("auxi")));
  EXPECT_EQ(std::distance(fs::directory_iterator(path("mnt")), fs::directory_iterator()), 1)
      << "no copy is left beside the result";
}

TEST_F(OtherFileSystem, ReadOnlyTargetIsReportedAndKeepsBothTexts) {
  if (under_wine)
    GTEST_SKIP()
        << "wine reports a read-only file system as access denied (5), not write-protected "
           "(150): skipped";
  write_file(path("mnt/notes.txt"), "one two");
  // Remounted only after the source is written, and asserted because on a writable mount the run
  // would simply succeed.
  ASSERT_EQ(mount(nullptr, path("mnt").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  tool_result result = run({"4", "mnt/notes.txt"});
  EXPECT_EQ(result.status, 150);
  EXPECT_EQ(result.output, "Runtime error 150 at 0000:02F0.\r\n");
  EXPECT_EQ(read_file(path("mnt/notes.txt")), "one two");
  // The finished result stays in the work file, so the user loses neither text when the
  // replacement fails.
  EXPECT_EQ(read_file(path("auxi")), "one\r\ntwo\r\n");
}

TEST_F(OtherFileSystem, FullTargetIsReportedAndKeepsBothTexts) {
  // The tmpfs must hold this text once but have no room for a second copy beside it. Each line is
  // 72 bytes, so the loop stops at 8534 lines, 614,448 bytes.
  std::string source;
  while (source.size() < size_t{600} * 1024) source += std::string(70, 'x') + "\r\n";
  write_file(path("mnt/notes.txt"), source);
  tool_result result = run({"72", "mnt/notes.txt"});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.output, "Runtime error 101 at 0000:02F0.\r\n");
  EXPECT_EQ(read_file(path("mnt/notes.txt")), source);
  EXPECT_EQ(std::distance(fs::directory_iterator(path("mnt")), fs::directory_iterator()), 1)
      << "the partial copy is removed";
  // Lines of 70 letters fit the width of 72 and already end in CR LF, so the result kept in the
  // work file equals the source.
  EXPECT_EQ(read_file(path("auxi")), source);
}

} // namespace
