// SPDX-License-Identifier: MIT
// The built tool under faults of the replacement: killed at random moments, and many runs at
// once in one directory. Whatever happens, every file is either untouched or fully right.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// A text the tool changes throughout and whose result is plain to state: every line starts with
// a tab, which goes, and ends with a lone CR, which becomes CR LF. No line needs a break at 72.
struct text_pair {
  std::string source;
  std::string result;
};

text_pair numbered_text(const std::string &tag, size_t line_count) {
  text_pair text;
  for (size_t number = 0; number < line_count; ++number) {
    const std::string line =
        tag + " the quick brown fox jumps over the lazy dog " + std::to_string(number);
    text.source += '\t';
    text.source += line;
    text.source += '\r';
    text.result += line;
    text.result += "\r\n";
  }
  return text;
}

class KilledRun : public scratch_directory_test {
protected:
  void TearDown() override {
    if (mounted) unmount_tmpfs(path("mnt"));
    scratch_directory_test::TearDown();
  }

  // Kills the tool a hundred times at random moments of a run on the file, from its start to a
  // little past the time a whole run takes; after each kill the file is either untouched or
  // fully replaced.
  void kill_at_random_moments(const std::string &file_name) {
    const std::string file = path(file_name);
    const text_pair text = numbered_text("kill", 30000);
    write_file(file, text.source);
    const clock_type::time_point start = clock_type::now();
    tool_options options;
    options.directory = directory;
    ASSERT_EQ(run_tool({"72", file_name}, options).status, 0);
    const auto whole_run =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start);
    ASSERT_EQ(read_file(file), text.result);
    std::mt19937 random(1234);
    std::uniform_int_distribution<long> moment(0, whole_run.count() * 6 / 5);
    int untouched = 0, replaced = 0;
    for (int kill_number = 1; kill_number <= 100; ++kill_number) {
      // A kill while the result was copied to another file system leaves the copy beside it.
      for (const fs::directory_entry &entry : fs::directory_iterator(fs::path(file).parent_path()))
        if (entry.path().filename().string().rfind("auxi-", 0) == 0) fs::remove(entry.path());
      fs::remove(path("auxi"));
      write_file(file, text.source);
      const running_tool tool = start_running({"72", file_name}, options);
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
      kill(tool.process, SIGKILL);
      const int status = finish_running(tool).status;
      ASSERT_TRUE(status == 0 || status == 1000 + SIGKILL) << "kill " << kill_number;
      const std::string after = read_file(file);
      if (after == text.source)
        ++untouched;
      else if (after == text.result)
        ++replaced;
      else
        FAIL() << "kill " << kill_number << " left the file partial: " << after.size()
               << " bytes, neither the " << text.source.size() << " of the source nor the "
               << text.result.size() << " of the result";
    }
    EXPECT_GT(untouched, 0) << "no kill landed before the replacement";
    std::cout << "[ KILLED   ] " << untouched << " times before the replacement, " << replaced
              << " after it (a whole run took " << whole_run.count() << " us)\n";
  }

  bool mounted = false;
};

TEST_F(KilledRun, FileIsUntouchedOrFullyReplaced) {
  kill_at_random_moments("notes.txt");
}

TEST_F(KilledRun, FileOnAnotherFileSystemIsUntouchedOrFullyReplaced) {
  if (!mount_small_tmpfs(path("mnt"), "size=64m"))
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): skipped";
  mounted = true;
  kill_at_random_moments("mnt/notes.txt");
}

// The name of the index-th file: "f0", "f1", ...
std::string file_name(size_t index) {
  std::string name = "f";
  name += std::to_string(index);
  return name;
}

class ConcurrentRuns : public scratch_directory_test {};

// Runs started at once in one directory take turns at the work file: each waits for the run
// that holds it, and every file is rewritten.
TEST_F(ConcurrentRuns, EveryRunRewritesItsFileTakingTurnsAtTheWorkFile) {
  constexpr size_t run_count = 12;
  std::vector<text_pair> texts;
  for (size_t index = 0; index < run_count; ++index)
    texts.push_back(numbered_text(file_name(index), 2000));
  for (int round = 1; round <= 10; ++round) {
    for (size_t index = 0; index < run_count; ++index)
      write_file(path(file_name(index)), texts[index].source);
    tool_options options;
    options.directory = directory;
    ASSERT_EQ(pipe2(options.start_gate, O_CLOEXEC), 0);
    std::vector<running_tool> tools;
    for (size_t index = 0; index < run_count; ++index)
      tools.push_back(start_running({"72", file_name(index)}, options));
    close(options.start_gate[0]);
    close(options.start_gate[1]);
    for (size_t index = 0; index < run_count; ++index) {
      const std::string name = file_name(index);
      const tool_result result = finish_running(tools[index]);
      EXPECT_EQ(result.status, 0) << "round " << round << ", " << name;
      EXPECT_EQ(result.output, "") << "round " << round << ", " << name;
      EXPECT_EQ(read_file(path(name)), texts[index].result) << "round " << round << ", " << name;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("auxi")))) << "round " << round;
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(run_count))
        << "round " << round << ": nothing but the files is left";
  }
}

// The same as a user would start them: eight at a time from xargs, over many files in the
// directory they lie in; and so on each road the tool takes where the system lacks what its
// first road stands on, each refused to the runs alone: where no unnamed file can be made, the
// work file is made under a name of its own, locked and only then named auxi (one made private
// only after it has its name would be seen unlocked under it, for as long as a tracer holds up
// the change of its rights), with or without the system's randomness for the names; and where the
// system cannot exchange two names, the result is renamed over the file once the file is found
// unchanged.
TEST_F(ConcurrentRuns, XargsOverManyFilesInOneDirectoryRewritesEveryOne) {
  constexpr size_t file_count = 200;
  // An unnamed file refused, as on a file system that makes none.
  const refused_call no_unnamed_files{SYS_openat, EOPNOTSUPP, 2, O_TMPFILE & ~O_DIRECTORY};
  const std::vector<std::string> held_by_tracer = {
      "strace", "-f", "-qq", "-o", "", "-e", "inject=fchmod:delay_exit=20000"};
  struct road_case {
    const char *what;
    std::vector<refused_call> refused;
    std::vector<long> denied;
    bool held_up;
  };
  const road_case cases[] = {
      {"the first road", {}, {}, false},
      {"without unnamed files", {no_unnamed_files}, {}, true},
      {"without unnamed files or randomness", {no_unnamed_files}, {SYS_getrandom}, true},
      {"without the exchange of two names", {}, {SYS_renameat2}, false},
  };
  // The tracer's log and the notices of the runs that wait for another lie apart, so that the
  // directory holds nothing but the files.
  const std::string aside = make_scratch_directory();
  std::string left_out;
  for (const road_case &test : cases) {
    SCOPED_TRACE(test.what);
    const bool refusing = !test.refused.empty() || !test.denied.empty();
    if ((refusing && !system_calls_can_be_denied()) ||
        (test.held_up && program_on_path("strace").empty())) {
      left_out += std::string(left_out.empty() ? "" : "; ") + test.what;
      continue;
    }
    std::vector<text_pair> texts;
    for (size_t index = 0; index < file_count; ++index) {
      texts.push_back(numbered_text(file_name(index), 20));
      write_file(path(file_name(index)), texts[index].source);
    }
    tool_options options;
    options.directory = directory;
    options.binary = "/bin/sh";
    options.refused_calls = test.refused;
    options.deny_system_calls = test.denied;
    if (test.held_up) {
      options.wrapper = held_by_tracer;
      options.wrapper[4] = aside + "/trace";
    }
    const tool_result result = run_tool(
        {"-c", R"(ls | xargs -P 8 -n 1 "$0" 72 2>"$1")", LINELIMIT_BINARY, aside + "/notices"},
        options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
    for (size_t index = 0; index < file_count; ++index)
      EXPECT_EQ(read_file(path(file_name(index))), texts[index].result) << file_name(index);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("auxi"))));
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(file_count))
        << "nothing but the files is left";
    for (size_t index = 0; index < file_count; ++index) fs::remove(path(file_name(index)));
  }
  remove_tree(aside);
  if (!left_out.empty())
    GTEST_SKIP() << "system calls cannot be refused to a child, or strace is missing, here: "
                 << left_out << " left out";
}

} // namespace
