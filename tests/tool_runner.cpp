#include "tool_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

[[noreturn]] void start_tool(const std::vector<std::string> &words, const tool_options &options,
                             int input_pipe[2], int output_pipe[2]) {
  if (chdir(options.directory.c_str()) != 0) _exit(120);
  dup2(input_pipe[0], 0);
  if (options.output_path.empty()) {
    dup2(output_pipe[1], 1);
  } else {
    int output = open(options.output_path.c_str(), O_WRONLY);
    if (output < 0) _exit(121);
    dup2(output, 1);
  }
  close(input_pipe[1]);
  close(output_pipe[0]);
  if (options.file_size_limit >= 0) {
    rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                 static_cast<rlim_t>(options.file_size_limit)};
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
  }
  // The child of the fork runs alone until the exec, so the environment is its own to change.
  for (const auto &[name, value] : options.environment) {
    const int result =
        value.empty() ? unsetenv(name.c_str())                  // NOLINT(concurrency-mt-unsafe)
                      : setenv(name.c_str(), value.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    if (result != 0) _exit(124);
  }
  const char *binary = options.binary.empty() ? LINELIMIT_BINARY : options.binary.c_str();
  std::vector<char *> arguments{const_cast<char *>(binary)};
  for (const std::string &word : words) arguments.push_back(const_cast<char *>(word.c_str()));
  arguments.push_back(nullptr);
  execv(binary, arguments.data());
  _exit(122);
}

// Waits until the file has bytes or the child has ended; then, with the child stopped, sends the
// break and gives the file's size at that moment, or -1 when the child ended first.
long interrupt_once_written(pid_t child, const std::string &path, int &status, bool &reaped) {
  struct stat file_status;
  while (stat(path.c_str(), &file_status) != 0 || file_status.st_size == 0) {
    if (waitpid(child, &status, WNOHANG) == child) {
      reaped = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(child, SIGSTOP);
  int stop_status = 0;
  waitpid(child, &stop_status, WUNTRACED);
  long size = stat(path.c_str(), &file_status) == 0 ? static_cast<long>(file_status.st_size) : -1;
  kill(child, SIGINT);
  kill(child, SIGCONT);
  return size;
}

} // namespace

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
  if (options.interrupt_after_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.interrupt_after_ms));
    kill(child, SIGINT);
  }
  tool_result result{};
  int status = 0;
  bool reaped = false;
  if (!options.interrupt_once_written.empty())
    result.size_at_break = interrupt_once_written(
        child, options.directory + "/" + options.interrupt_once_written, status, reaped);
  char block[4096];
  for (ssize_t count; (count = read(output_pipe[0], block, sizeof block)) > 0;)
    result.output.append(block, static_cast<size_t>(count));
  close(output_pipe[0]);
  if (!reaped) waitpid(child, &status, 0);
  if (options.hold_input_open) close(input_pipe[1]);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return result;
}
