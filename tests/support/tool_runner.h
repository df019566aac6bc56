// SPDX-License-Identifier: MIT
// Runs the built tool as its own process in a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "scratch_files.h"

// Whether these tests run the Windows program under wine rather than the Linux program. What
// wine cannot show as Windows would is skipped there, with the reason, inside the test.
#ifdef LINELIMIT_UNDER_WINE
constexpr bool under_wine = true;
#else
constexpr bool under_wine = false;
#endif

// Whether the tool is built with a sanitizer, as these tests are: its runtime's shadow of the
// memory used then counts in the tool's peak, and the runtime needs /proc to start.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// A system call that fails with the error for the tool, its wrapper and whatever they start,
// as on a kernel or file system that refuses it: always, or, with a mask, only where the
// argument of that index has one of the mask's bits set (an open's flags, say).
struct refused_call {
  long number;
  int error;
  int argument = 0;
  unsigned argument_mask = 0;
};

struct tool_options {
  std::string directory;          // the tool's current directory
  std::string input;              // standard input's bytes
  bool hold_input_open = false;   // keep standard input open, as a keyboard would be
  bool input_not_waiting = false; // standard input's pipe set not to wait (O_NONBLOCK)
  std::string later_input;        // written to the held input once while_running returns
  long file_size_limit = -1;      // RLIMIT_FSIZE in bytes
  std::string input_path;         // where standard input comes from instead of a pipe
  std::string output_path;        // where standard output goes instead of a pipe
  bool close_output = false;      // start the tool with standard output closed
  int file_creation_mask = -1;    // the umask, where not the test's own
  int user = -1;                  // run as this user and group (numeric), with no further groups
  int group = -1;
  // System calls (their numbers) that fail with ENOSYS for the tool, its wrapper and whatever
  // they start, as on a kernel without them; the test's own process keeps them.
  std::vector<long> deny_system_calls;
  std::vector<refused_call> refused_calls; // the same, each with its own error
  // Words put before the tool's command line, such as a tracer that slows it down; the first
  // is looked up on the PATH.
  std::vector<std::string> wrapper;
  // Called once the tool has started, while it runs.
  std::function<void()> while_running;
  int interrupt_after_ms = -1; // send SIGINT this long after the start, unless it ended first
  std::string binary;          // the tool to run; the built linelimit when empty
  // Environment variables set for the tool, as name and value; an empty value unsets one.
  std::vector<std::pair<std::string, std::string>> environment;
  // Once this file (in directory) is no longer empty, stop the tool, note the file's size, and
  // send SIGINT before letting it go on: the break then comes at a point of a run in progress.
  std::string interrupt_once_written;
  // How long after that file was first seen written the tool is stopped.
  std::chrono::microseconds break_delay{0};
  // A pipe: the tool starts only once every copy of its write end is closed, so that the runs
  // started meanwhile all start at once.
  int start_gate[2] = {-1, -1};
};

struct tool_result {
  int status;              // the exit status, or 1000 + the signal that ended it
  std::string output;      // what the tool wrote on standard output
  long size_at_break = -1; // the size of interrupt_once_written when the break was sent
};

tool_result run_tool(const std::vector<std::string> &words, const tool_options &options);

// Reads what the child shows on output to its end, into shown. A child still running after a
// minute is killed, and shown then says so: a hang fails the test that met it, at once.
void read_output_watched(int output, pid_t child, std::string &shown);

// A tool started by start_running and not yet waited for: its process and the read end of its
// standard output. Standard input is at its end; only directory, binary, start_gate and the
// system calls denied or refused of the options apply.
struct running_tool {
  pid_t process;
  int output;
};
running_tool start_running(const std::vector<std::string> &words, const tool_options &options);
// Reads what the tool shows to its end and waits for it.
tool_result finish_running(running_tool tool);

// Runs the tool on a new pseudo-terminal in its default cooked mode (the Enter key's CR
// delivered as LF, Ctrl-C a break), in options.directory with options.binary. Once the terminal
// shows shown_first, the keys are typed. The output is all the terminal showed, its own echo and
// line-end changes included. A tool still running after some seconds is killed.
tool_result run_on_terminal(const std::vector<std::string> &words, const tool_options &options,
                            const std::string &shown_first, const std::string &keys);

// The first count processors of the test's own affinity mask, as taskset's list; empty where it
// holds fewer.
std::string own_processors(int count);

// Whether system calls can be denied to a child (tool_options::deny_system_calls) here: the
// kernel may lack the filters, or a container may refuse them.
bool system_calls_can_be_denied();

// Options for a run in the directory current that a tracer slows down at every flush to disk,
// and that call attack once the result waits beside the target in the directory watched
// ("auxi-" and more), the work file's name gone from current where work_name_goes (on one file
// system; a copy to another keeps it until the end): the tool is then at the flush of the result,
// right before it takes the target's rights and place. Needs strace on the PATH.
tool_options slowed_at_replacement(const std::string &watched, const std::string &current,
                                   const std::function<void()> &attack, bool work_name_goes = true);

// The full name of the program that the PATH finds under the name, or "" where it finds none.
std::string program_on_path(const std::string &name);

// A copy of the built tool (or of the binary named) that every user can run, for the tests
// that run it as another user: the build tree may lie under a directory that only its owner
// can enter. The copy, mode 0755, is in a scratch directory of its own, mode 0755, and is
// removed with it.
class reachable_copy_of_tool {
public:
  explicit reachable_copy_of_tool(const std::string &binary = "");
  ~reachable_copy_of_tool();
  reachable_copy_of_tool(const reachable_copy_of_tool &) = delete;
  reachable_copy_of_tool &operator=(const reachable_copy_of_tool &) = delete;
  reachable_copy_of_tool(reachable_copy_of_tool &&) = delete;
  reachable_copy_of_tool &operator=(reachable_copy_of_tool &&) = delete;
  const std::string &path() const { return path_; }

private:
  std::string directory_;
  std::string path_;
};

// A test with a scratch directory of its own, where the tool runs.
class scratch_directory_test : public testing::Test {
protected:
  void SetUp() override { directory = make_scratch_directory(); }
  void TearDown() override { remove_tree(directory); }
  std::string path(const std::string &name) const { return directory + "/" + name; }
  tool_result run(const std::vector<std::string> &words, tool_options options = {}) const {
    options.directory = directory;
    return run_tool(words, options);
  }
  tool_result run_at_terminal(const std::vector<std::string> &words, const std::string &shown_first,
                              const std::string &keys) const {
    tool_options options;
    options.directory = directory;
    return run_on_terminal(words, options, shown_first, keys);
  }
  std::string directory;
};

// The same with a small tmpfs mounted at "mnt" in the scratch directory, where the machine lets
// the tests mount; skipped where it does not.
class small_tmpfs_test : public scratch_directory_test {
protected:
  void SetUp() override {
    scratch_directory_test::SetUp();
    if (!mount_small_tmpfs(path("mnt")))
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root): skipped";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) unmount_tmpfs(path("mnt"));
    scratch_directory_test::TearDown();
  }
  bool mounted = false;
};
