// SPDX-License-Identifier: MIT
#include "tool_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The numbering of system calls that the filter compares: this build's own.
#if defined(__x86_64__)
constexpr __u32 native_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr __u32 native_architecture = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr __u32 native_architecture = AUDIT_ARCH_I386;
#else
constexpr __u32 native_architecture = 0; // unknown here: no filter is installed
#endif

constexpr size_t most_denied_calls = 16;
// Each refusal takes at most five instructions: the call's number loaded and compared, an
// argument loaded and tested, and the return.
constexpr size_t instructions_per_refusal = 5;

// Makes the system calls fail in this process and in every process it starts from now on:
// those numbered with ENOSYS, and each refused one with its error, where its argument has a bit
// of the mask set (or always, with no mask). Built without allocating: it runs in the child of
// a fork, whose parent may have other threads.
bool deny(const std::vector<long> &numbers, const std::vector<refused_call> &refused) {
  if (native_architecture == 0 || numbers.size() + refused.size() > most_denied_calls) return false;
  sock_filter program[3 + instructions_per_refusal * most_denied_calls + 1];
  unsigned short length = 0;
  auto add = [&](sock_filter instruction) { program[length++] = instruction; };
  // A call made in another architecture's numbering (a 32-bit call on a 64-bit kernel) is let
  // through: the numbers compared are this one's.
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_architecture, 1, 0));
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  auto add_refusal = [&](const refused_call &call) {
    const bool masked = call.argument_mask != 0;
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    const __u8 to_next_refusal = masked ? 3 : 1;
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call.number), 0, to_next_refusal));
    if (masked) {
      // The argument's low 32 bits, on a machine that keeps the low word first.
      const auto argument_offset = static_cast<__u32>(
          offsetof(seccomp_data, args) + sizeof(__u64) * static_cast<size_t>(call.argument));
      add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_offset));
      add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, call.argument_mask, 0, 1));
    }
    add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(call.error)));
  };
  for (const long number : numbers) add_refusal({number, ENOSYS});
  for (const refused_call &call : refused) add_refusal(call);
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{length, program};
  // Without CAP_SYS_ADMIN a process may install a filter only once it has given up gaining
  // rights through set-id programs, which none of these runs needs.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

// In the child before the exec: the system calls that the options deny or refuse, or the end
// of the child where no filter can be installed.
void deny_as_asked(const tool_options &options) {
  if ((!options.deny_system_calls.empty() || !options.refused_calls.empty()) &&
      !deny(options.deny_system_calls, options.refused_calls))
    _exit(125);
}

[[noreturn]] void exec_tool(const std::vector<std::string> &words, const tool_options &options) {
  const char *binary = options.binary.empty() ? LINELIMIT_BINARY : options.binary.c_str();
  std::vector<char *> arguments;
  for (const std::string &word : options.wrapper)
    arguments.push_back(const_cast<char *>(word.c_str()));
  arguments.push_back(const_cast<char *>(binary));
  for (const std::string &word : words) arguments.push_back(const_cast<char *>(word.c_str()));
  arguments.push_back(nullptr);
  if (options.wrapper.empty())
    execv(binary, arguments.data());
  else
    execvp(arguments[0], arguments.data());
  _exit(122);
}

// Puts the file at the path on the descriptor, in the child before the exec.
void redirect(const std::string &path, int flags, int descriptor) {
  int opened = open(path.c_str(), flags);
  if (opened < 0) _exit(121);
  dup2(opened, descriptor);
  close(opened);
}

[[noreturn]] void start_tool(const std::vector<std::string> &words, const tool_options &options,
                             int input_pipe[2], int output_pipe[2]) {
  if (options.group >= 0 &&
      (setgroups(0, nullptr) != 0 ||
       setresgid(static_cast<gid_t>(options.group), static_cast<gid_t>(options.group),
                 static_cast<gid_t>(options.group)) != 0))
    _exit(124);
  if (options.user >= 0 &&
      setresuid(static_cast<uid_t>(options.user), static_cast<uid_t>(options.user),
                static_cast<uid_t>(options.user)) != 0)
    _exit(124);
  if (chdir(options.directory.c_str()) != 0) _exit(120);
  if (options.input_path.empty())
    dup2(input_pipe[0], 0);
  else
    redirect(options.input_path, O_RDONLY, 0);
  if (options.close_output)
    close(1);
  else if (options.output_path.empty())
    dup2(output_pipe[1], 1);
  else
    redirect(options.output_path, O_WRONLY, 1);
  close(input_pipe[1]);
  close(output_pipe[0]);
  if (options.input_not_waiting && fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK) != 0)
    _exit(121);
  if (options.file_size_limit >= 0) {
    rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                 static_cast<rlim_t>(options.file_size_limit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
  }
  if (options.file_creation_mask >= 0) umask(static_cast<mode_t>(options.file_creation_mask));
  // The child of the fork runs alone until the exec, so the environment is its own to change.
  for (const auto &[name, value] : options.environment) {
    const int result =
        value.empty() ? unsetenv(name.c_str())                  // NOLINT(concurrency-mt-unsafe)
                      : setenv(name.c_str(), value.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    if (result != 0) _exit(124);
  }
  deny_as_asked(options);
  exec_tool(words, options);
}

// The exit status, or 1000 + the signal that ended the tool.
int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1000 + WTERMSIG(wait_status);
}

// Waits until the child has ended or the time has passed, leaving it to be reaped; true when it
// ended.
bool ends_within(pid_t child, std::chrono::milliseconds time) {
#ifdef SYS_pidfd_open
  const int process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (process >= 0) {
    pollfd ended{process, POLLIN, 0};
    int ready;
    while ((ready = poll(&ended, 1, static_cast<int>(time.count()))) < 0 && errno == EINTR) {
    }
    close(process);
    return ready > 0;
  }
#endif
  // A kernel before 5.3 gives no descriptor of a process to wait on: the whole time passes.
  std::this_thread::sleep_for(time);
  siginfo_t ended{};
  return waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         ended.si_pid == child;
}

// Waits until the file has bytes or the child has ended; then, with the child stopped, sends the
// break and gives the file's size at that moment, or -1 when the child ended first.
long interrupt_once_written(pid_t child, const std::string &path, std::chrono::microseconds delay,
                            int &status, bool &reaped) {
  struct stat file_status;
  while (stat(path.c_str(), &file_status) != 0 || file_status.st_size == 0) {
    if (waitpid(child, &status, WNOHANG) == child) {
      reaped = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(delay);
  kill(child, SIGSTOP);
  int stop_status = 0;
  waitpid(child, &stop_status, WUNTRACED);
  long size = stat(path.c_str(), &file_status) == 0 ? static_cast<long>(file_status.st_size) : -1;
  kill(child, SIGINT);
  kill(child, SIGCONT);
  return size;
}

} // namespace

running_tool start_running(const std::vector<std::string> &words, const tool_options &options) {
  int output_pipe[2];
  if (pipe2(output_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t child = fork();
  if (child == 0) {
    const int *gate = options.start_gate;
    if (gate[0] >= 0) {
      close(gate[1]);
      char ready;
      // The parent closes its end and writes nothing: the read ends at the pipe's end.
      if (read(gate[0], &ready, 1) < 0) _exit(123);
    }
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || chdir(options.directory.c_str()) != 0) _exit(120);
    dup2(input, 0);
    dup2(output_pipe[1], 1);
    deny_as_asked(options);
    exec_tool(words, options);
  }
  close(output_pipe[1]);
  if (child < 0) {
    close(output_pipe[0]);
    throw std::runtime_error("fork");
  }
  return {child, output_pipe[0]};
}

tool_result finish_running(running_tool tool) {
  tool_result result{};
  read_output_watched(tool.output, tool.process, result.output);
  close(tool.output);
  int status = 0;
  if (waitpid(tool.process, &status, 0) != tool.process) throw std::runtime_error("waitpid");
  result.status = exit_status(status);
  return result;
}

namespace {

// How long a run may take before it is taken for hung: far more than any run of the tests
// needs, held up by a tracer or under wine, and far less than the test runner's own limit, so
// that a hang in the threads' hand-over fails at once, in the test that met it.
constexpr auto run_time_limit = std::chrono::seconds(60);

} // namespace

void read_output_watched(int output, pid_t child, std::string &shown) {
  const auto deadline = std::chrono::steady_clock::now() + run_time_limit;
  bool killed = false;
  for (;;) {
    pollfd ready{output, POLLIN, 0};
    if (poll(&ready, 1, 100) > 0) {
      char block[4096];
      const ssize_t count = read(output, block, sizeof block);
      if (count <= 0) return;
      shown.append(block, static_cast<size_t>(count));
    } else if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      killed = true;
      shown += "[the run was still going after " + std::to_string(run_time_limit.count()) +
               " s and was killed]";
    } else if (killed && std::chrono::steady_clock::now() > deadline + std::chrono::seconds(5)) {
      // A process the tool started may hold the output open longer; the run itself has ended.
      return;
    }
  }
}

tool_options slowed_at_replacement(const std::string &watched, const std::string &current,
                                   const std::function<void()> &attack, bool work_name_goes) {
  tool_options options;
  options.directory = current;
  // The tracer's own log goes beside the run, in its scratch directory.
  options.wrapper = {"strace",
                     "-f",
                     "-qq",
                     "-o",
                     current + "/strace.log",
                     "-e",
                     "inject=fsync:delay_enter=600000"};
  const std::string work_path = current + "/auxi";
  options.while_running = [watched, work_path, attack, work_name_goes] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      bool waiting_beside = false;
      for (const std::filesystem::directory_entry &entry :
           std::filesystem::directory_iterator(watched))
        if (entry.path().filename().string().rfind("auxi-", 0) == 0) waiting_beside = true;
      if (waiting_beside &&
          !(work_name_goes && std::filesystem::exists(std::filesystem::symlink_status(work_path))))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    attack();
  };
  return options;
}

tool_result run_tool(const std::vector<std::string> &words, const tool_options &options) {
  int input_pipe[2], output_pipe[2];
  // Closed on exec: the tool gets only its standard handles, so no process that it starts and
  // that outlives it (such as wine's server) holds the output open.
  if (pipe2(input_pipe, O_CLOEXEC) != 0 || pipe2(output_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_t child = fork();
  if (child == 0) start_tool(words, options, input_pipe, output_pipe);
  close(input_pipe[0]);
  close(output_pipe[1]);
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) throw std::runtime_error("ignoring SIGPIPE");
  if (!options.input.empty() &&
      write(input_pipe[1], options.input.data(), options.input.size()) < 0)
    throw std::runtime_error("writing the tool's input");
  if (!options.hold_input_open) close(input_pipe[1]);
  if (options.while_running) options.while_running();
  if (!options.later_input.empty() && options.hold_input_open &&
      write(input_pipe[1], options.later_input.data(), options.later_input.size()) < 0)
    throw std::runtime_error("writing the tool's later input");
  if (options.interrupt_after_ms >= 0 &&
      !ends_within(child, std::chrono::milliseconds(options.interrupt_after_ms)))
    kill(child, SIGINT);
  tool_result result{};
  int status = 0;
  bool reaped = false;
  if (!options.interrupt_once_written.empty())
    result.size_at_break =
        interrupt_once_written(child, options.directory + "/" + options.interrupt_once_written,
                               options.break_delay, status, reaped);
  read_output_watched(output_pipe[0], child, result.output);
  close(output_pipe[0]);
  if (!reaped) waitpid(child, &status, 0);
  if (options.hold_input_open) close(input_pipe[1]);
  result.status = exit_status(status);
  return result;
}

std::string own_processors(int count) {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (sched_getaffinity(0, sizeof processors, &processors) != 0) return "";
  std::string list;
  for (int processor = 0; processor < CPU_SETSIZE && count > 0; ++processor) {
    if (!CPU_ISSET(processor, &processors)) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(processor);
    --count;
  }
  return count == 0 ? list : "";
}

bool system_calls_can_be_denied() {
  const std::vector<long> probe{SYS_getppid};
  const pid_t child = fork();
  if (child == 0) _exit(deny(probe, {}) && syscall(SYS_getppid) == -1 && errno == ENOSYS ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The PATH's empty entries, which name the current directory, are passed over: the tool runs
// elsewhere.
std::string program_on_path(const std::string &name) {
  const char *search = getenv("PATH"); // NOLINT(concurrency-mt-unsafe)
  const std::string directories = search != nullptr ? search : "/bin:/usr/bin";
  for (size_t start = 0; start <= directories.size();) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string program = directories.substr(start, end - start) + "/" + name;
    struct stat status {};
    if (end > start && stat(program.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        access(program.c_str(), X_OK) == 0)
      return program;
    start = end + 1;
  }
  return "";
}

reachable_copy_of_tool::reachable_copy_of_tool(const std::string &binary)
    : directory_(make_scratch_directory()) {
  const std::string source = binary.empty() ? LINELIMIT_BINARY : binary;
  try {
    fs::permissions(directory_, fs::perms(0755));
    path_ = directory_ + "/" + fs::path(source).filename().string();
    fs::copy_file(source, path_);
    fs::permissions(path_, fs::perms(0755));
  } catch (...) {
    remove_tree(directory_);
    throw;
  }
}

reachable_copy_of_tool::~reachable_copy_of_tool() {
  std::error_code ignored; // a destructor may not throw; the directory is the test's own
  fs::remove_all(directory_, ignored);
}

namespace {

constexpr auto terminal_time_limit = std::chrono::seconds(20);

// Appends what the terminal shows until the text holds until_shown, the terminal closes or the
// deadline passes; false in the last case.
bool read_screen(int terminal, std::string &screen, const std::string &until_shown,
                 std::chrono::steady_clock::time_point deadline) {
  while (until_shown.empty() || screen.find(until_shown) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char block[4096];
    const ssize_t count = read(terminal, block, sizeof block);
    // The other side closed: the kernel says so with EIO rather than an end of the data.
    if (count <= 0) return until_shown.empty();
    screen.append(block, static_cast<size_t>(count));
  }
  return true;
}

} // namespace

tool_result run_on_terminal(const std::vector<std::string> &words, const tool_options &options,
                            const std::string &shown_first, const std::string &keys) {
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) throw std::runtime_error("forkpty");
  if (child == 0) {
    if (chdir(options.directory.c_str()) != 0) _exit(120);
    exec_tool(words, options);
  }
  termios mode{};
  if (tcgetattr(terminal, &mode) != 0 || (mode.c_iflag & ICRNL) == 0 ||
      (mode.c_lflag & (ICANON | ISIG)) != (ICANON | ISIG))
    throw std::runtime_error("the new terminal is not in cooked mode with ICRNL on");
  const auto deadline = std::chrono::steady_clock::now() + terminal_time_limit;
  tool_result result{};
  if (read_screen(terminal, result.output, shown_first, deadline) &&
      write(terminal, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
    throw std::runtime_error("typing on the terminal");
  // A tool still waiting at the deadline is ended; its status then says so.
  if (!read_screen(terminal, result.output, "", deadline)) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(terminal);
  result.status = exit_status(status);
  return result;
}
