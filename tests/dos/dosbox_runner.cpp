// SPDX-License-Identifier: MIT
#include "dosbox_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The limit covers the whole batch of steps, since one DOSBox runs them all: a step that hangs
// also costs the steps after it their results.
constexpr auto dosbox_time_limit = std::chrono::seconds(120);
constexpr int highest_status = 255;

// Sound, joystick and serial ports off; the fastest CPU the emulator can give.
constexpr const char *configuration = R"([sdl]
fullscreen=false
[dosbox]
memsize=16
[cpu]
core=normal
cycles=max
[mixer]
nosound=true
[midi]
mpu401=none
mididevice=none
[sblaster]
sbtype=none
oplmode=none
[gus]
gus=false
[speaker]
pcspeaker=false
tandy=off
disney=false
[joystick]
joysticktype=none
[serial]
serial1=disabled
serial2=disabled
serial3=disabled
serial4=disabled
[dos]
ems=false
umb=false
)";

// Batch files get DOS line ends, CR LF, after every line, the last included.
std::string dos_lines(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\r\n";
  return text;
}

// STATUS.BAT FILE writes the ERRORLEVEL to FILE. IF ERRORLEVEL N holds for every status of N
// and above, so the last SET that runs names the status. (A redirection on an IF line would
// cut its file even where the IF does not hold, so only the last line writes.)
std::string status_batch() {
  std::vector<std::string> lines{"@ECHO OFF"};
  // The order must ascend. With status 3, the lines for 0, 1, 2 and 3 hold and set S in turn, the
  // line for 4 does not, and S stays 3.
  for (int status = 0; status <= highest_status; ++status)
    lines.emplace_back("IF ERRORLEVEL " + std::to_string(status) +
                       " SET S=" + std::to_string(status));
  lines.emplace_back("ECHO %S% >%1");
  return dos_lines(lines);
}

std::string run_batch(const std::vector<dos_step> &steps) {
  std::vector<std::string> lines{"@ECHO OFF", R"(SET PATH=C:\;Z:\)"};
  for (size_t index = 0; index < steps.size(); ++index) {
    const std::string number = std::to_string(index);
    // CD does not change the drive, so a step's directory is one on C:, made current before
    // RUN.BAT is called.
    lines.emplace_back("CD " + steps[index].directory);
    const std::string &input = steps[index].input;
    lines.emplace_back(steps[index].command + (input.empty() ? "" : " <" + input) + R"( >C:\OUT\)" +
                       number + ".TXT");
    // This must come straight after the command, while ERRORLEVEL is still the command's. Without
    // CALL, control would not come back to RUN.BAT and the later steps would not run.
    lines.emplace_back(R"(CALL C:\STATUS.BAT C:\OUT\)" + number + ".ST");
  }
  lines.emplace_back("CD \\");
  return dos_lines(lines);
}

// Runs in the forked child and never returns: either execve replaces the process or _exit ends it,
// without running the exit handlers and stdio flushes inherited from the test process.
void start_dosbox(const std::string &dosbox, const std::string &home, const dos_drives &drives) {
  std::vector<std::string> words{dosbox, "-conf", home + "/dosbox.conf"};
  auto command = [&words](const std::string &line) {
    words.emplace_back("-c");
    words.push_back(line);
  };
  command("mount c \"" + drives.c + "\"");
  if (!drives.d.empty()) command("mount d \"" + drives.d + "\"");
  // Mounted as a CD-ROM, E: refuses changes, which gives a test a target that cannot be replaced.
  if (!drives.e.empty()) command("mount e \"" + drives.e + "\" -t cdrom");
  command("c:");
  command("call C:\\RUN.BAT");
  // Without this DOSBox would stay at its prompt after the batch until the time limit.
  command("exit");
  // The pointers lead into the strings of words, so words must not change from here on; execve
  // wants the list ended by a null pointer.
  std::vector<char *> arguments;
  arguments.reserve(words.size() + 1);
  for (std::string &word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  // DOSBox keeps its own files in HOME, and shows no window and plays no sound here.
  std::vector<std::string> settings{"HOME=" + home, "SDL_VIDEODRIVER=dummy",
                                    "SDL_AUDIODRIVER=dummy"};
  // The inherited values of the three names set above are left out, so that each has just one
  // value in the new environment.
  for (char **setting = environ; *setting != nullptr; ++setting) {
    const std::string_view name(*setting, std::string_view(*setting).find('='));
    if (name != "HOME" && name != "SDL_VIDEODRIVER" && name != "SDL_AUDIODRIVER")
      settings.emplace_back(*setting);
  }
  std::vector<char *> environment;
  environment.reserve(settings.size() + 1);
  for (std::string &setting : settings) environment.push_back(setting.data());
  environment.push_back(nullptr);
  const int log = open((home + "/dosbox.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int nothing = open("/dev/null", O_RDONLY);
  if (log < 0 || nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 || dup2(log, STDOUT_FILENO) < 0 ||
      dup2(log, STDERR_FILENO) < 0)
    _exit(121);
  execve(dosbox.c_str(), arguments.data(), environment.data());
  _exit(123);
}

// Waits for DOSBox to end, and ends it if it runs past the limit (a program that hangs).
void wait_for(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + dosbox_time_limit;
  int status = 0;
  // With WNOHANG, 0 means that the child still runs; its process id, or -1 for an error, ends the
  // loop. The exit status is not passed on: a failed start shows only as steps without a status.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // Reaps the killed child, so that it is gone before the caller removes its home folder and
      // reads the results.
      waitpid(child, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace

std::string find_dosbox() {
  // The tests run on one thread; nothing changes the environment meanwhile.
  const char *path = getenv("PATH"); // NOLINT(concurrency-mt-unsafe)
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = folder + "/dosbox";
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Gives one outcome for each step, in the same order. The folder of drive C must exist already,
// and the programs and batch files are written into it.
std::vector<dos_outcome> run_in_dosbox(const dos_drives &drives,
                                       const std::vector<dos_step> &steps) {
  const std::string dosbox = find_dosbox();
  if (dosbox.empty()) throw std::runtime_error("no dosbox on the PATH");
  fs::copy_file(LINELIMIT_DOS_PROGRAM, drives.c + "/LINELIMI.COM",
                fs::copy_options::overwrite_existing);
  fs::copy_file(LINELIMIT_DOS_ROOM_TEST, drives.c + "/ROOMTEST.COM",
                fs::copy_options::overwrite_existing);
  fs::create_directories(drives.c + "/OUT");
  write_file(drives.c + "/EMPTY.TXT", "");
  write_file(drives.c + "/STATUS.BAT", status_batch());
  write_file(drives.c + "/RUN.BAT", run_batch(steps));
  const std::string home = make_scratch_directory();
  write_file(home + "/dosbox.conf", configuration);
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) start_dosbox(dosbox, home, drives);
  wait_for(child);
  fs::remove_all(home);
  std::vector<dos_outcome> outcomes;
  for (size_t index = 0; index < steps.size(); ++index) {
    const std::string number = std::to_string(index);
    const std::string status = find_name(drives.c + "/OUT", number + ".ST");
    const std::string output = find_name(drives.c + "/OUT", number + ".TXT");
    std::string status_text = status.empty() ? "" : read_file(status);
    // A step that did not finish has no status text and gets -1, which no DOS status can be;
    // output it did write is still returned. stoi reads the leading digits and ignores the space
    // and line end that ECHO adds.
    outcomes.push_back({status_text.empty() ? -1 : std::stoi(status_text),
                        output.empty() ? "" : read_file(output)});
  }
  return outcomes;
}

// Returns the path with the name as the host spells it, so "notes.txt" finds NOTES.TXT, or an
// empty string where nothing matches. Only the letters a to z are folded.
std::string find_name(const std::string &directory, const std::string &name) {
  auto folded = [](std::string text) {
    for (char &character : text)
      if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 32);
    return text;
  };
  // A directory_iterator on a missing folder would throw; here that counts as not found.
  if (!fs::is_directory(directory)) return "";
  for (const fs::directory_entry &entry : fs::directory_iterator(directory))
    if (folded(entry.path().filename().string()) == folded(name)) return entry.path().string();
  return "";
}
