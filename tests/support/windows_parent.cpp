// SPDX-License-Identifier: MIT
// windows_parent.exe, for the tests under wine: starts a Windows program the way another Windows
// program does, with standard input a pipe whose writer is gone. Windows fails a read of such a
// pipe with ERROR_BROKEN_PIPE, where a pipe from Linux, as wine hands it on, just reads empty.
// With "hold FILE" first, FILE is held open for reading meanwhile, as a viewer would hold it,
// and Windows then replaces it for nobody. With "without input" or "without output", the
// program is started with no such standard handle at all.
//   windows_parent.exe [hold FILE] [without input|output] PROGRAM [WORD...]
// Ends with the program's status, or with 120 to 125 where it could not run it to its end.
#include <windows.h>

#include <string>

int main(int argc, char **argv) {
  int first = 1;
  HANDLE held = INVALID_HANDLE_VALUE;
  if (argc > 3 && std::string(argv[1]) == "hold") {
    held = CreateFileA(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 120;
    first = 3;
  }
  bool without_input = false;
  bool without_output = false;
  if (argc > first + 2 && std::string(argv[first]) == "without") {
    without_input = std::string(argv[first + 1]) == "input";
    without_output = std::string(argv[first + 1]) == "output";
    first += 2;
  }
  if (first >= argc) return 121;
  std::string command;
  for (int index = first; index < argc; ++index)
    command += (index > first ? " \"" : "\"") + std::string(argv[index]) + "\"";

  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE reading = nullptr;
  HANDLE writing = nullptr;
  if (!CreatePipe(&reading, &writing, &inherited, 0)) return 122;
  // Closed before the program starts, so that no copy of the write end is left anywhere.
  CloseHandle(writing);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = without_input ? nullptr : reading;
  startup.hStdOutput = without_output ? nullptr : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process))
    return 123;
  CloseHandle(reading);
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 124);
    return 124;
  }
  DWORD status = 125;
  GetExitCodeProcess(process.hProcess, &status);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  return static_cast<int>(status);
}
