// SPDX-License-Identifier: MIT
// The walk of the name keeps the kernel's own rules, and runs take turns at the work file only
// with runs of their own user: a link of /proc leads only where the kernel says it leads, a
// user's link in a sticky directory steers no one else's run, another user's locked auxi
// neither stalls nor steers a run, the wait for Enter waits on an input set not to wait, and
// each road the tool takes where the system lacks something keeps the same promises.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr int alice = 4001;

const std::string source_text = " one two three\t";
const std::string result_text = "one two three\r\n";

std::string not_found(const std::string &name) {
  return "File " + name + " not found!\r\n";
}

struct identity {
  dev_t device;
  ino_t inode;
  unsigned user, mode;
  bool operator==(const identity &other) const {
    return device == other.device && inode == other.inode && user == other.user &&
           mode == other.mode;
  }
};

identity identity_of(const std::string &path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return {0, 0, ~0u, ~0u};
  return {status.st_dev, status.st_ino, status.st_uid, status.st_mode};
}

// A process started in the background, ended with the test: it says "ready" on its output once
// it has set up what the test needs.
class background_process {
public:
  background_process(const std::string &directory, const std::string &program,
                     const std::vector<std::string> &words) {
    tool_options options;
    options.directory = directory;
    options.binary = program;
    tool_ = start_running(words, options);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shown_.find("ready") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      char block[256];
      const ssize_t count = read(tool_.output, block, sizeof block);
      if (count <= 0) break;
      shown_.append(block, static_cast<size_t>(count));
    }
  }
  ~background_process() {
    kill(tool_.process, SIGKILL);
    (void)finish_running(tool_);
  }
  background_process(const background_process &) = delete;
  background_process &operator=(const background_process &) = delete;
  background_process(background_process &&) = delete;
  background_process &operator=(background_process &&) = delete;
  bool ready() const { return shown_.find("ready") != std::string::npos; }
  const std::string &shown() const { return shown_; }
  pid_t process() const { return tool_.process; }

private:
  running_tool tool_{};
  std::string shown_;
};

// The words of unshare that give a process a mount namespace of its own: as root that alone,
// else in a user namespace of its own too, where the system lets users make one.
std::vector<std::string> own_mount_namespace() {
  return geteuid() == 0 ? std::vector<std::string>{"--mount"}
                        : std::vector<std::string>{"--user", "--map-root-user", "--mount"};
}

class LinkRules : public scratch_directory_test {};

// A link of /proc (a process's descriptor or current directory) leads the kernel to the object
// itself, in whatever mount namespace it lies; its text is only a name that may lead elsewhere
// here. The run refuses such a name where the two differ, and takes it where they agree.
TEST_F(LinkRules, LinksOfProcLeadOnlyWhereTheKernelFollowsThem) {
  const std::string unshare = program_on_path("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare (util-linux) not found: skipped";
  fs::create_directory(path("private"));
  write_file(path("private/f"), "host's own\n");
  fs::permissions(path("private/f"), fs::perms(0600));
  // In its own namespace, a tmpfs lies over private/, with a file of the same name, held open
  // on descriptor 3 and as the current directory.
  std::vector<std::string> words = own_mount_namespace();
  words.insert(words.end(), {"sh", "-c",
                             "mount -t tmpfs none private && echo ' theirs  ' > private/f && "
                             "exec 3<private/f && cd private && echo ready && exec sleep 60"});
  background_process holder(directory, unshare, words);
  if (!holder.ready())
    GTEST_SKIP() << "no mount namespace of its own here (" << holder.shown() << "): skipped";
  const std::string process = std::to_string(holder.process());
  const std::string theirs_path = "/proc/" + process + "/fd/3";
  for (const std::string &name : {"/proc/" + process + "/fd/3", "/proc/" + process + "/cwd/f"}) {
    tool_result result = run({"5", name});
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.output, not_found(name)) << name;
    EXPECT_EQ(read_file(path("private/f")), "host's own\n") << name << ": the host's file";
    EXPECT_EQ(read_file(theirs_path), " theirs  \n") << name << ": the namespace's file";
  }

  // Where the text leads to the object itself, the link is taken, as any link is.
  write_file(path("mine"), source_text);
  tool_options options;
  options.binary = "/bin/sh";
  tool_result result =
      run({"-c", "exec 3<mine && exec \"$0\" 72 /dev/fd/3", LINELIMIT_BINARY}, options);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(read_file(path("mine")), result_text);
}

// A file removed while a descriptor of it is held shows, in /proc, a text that a link of that
// name, planted beside it, would take to another file.
TEST_F(LinkRules, DescriptorOfARemovedFileIsNotTakenForAPlantedLink) {
  write_file(path("target"), "only root's\n");
  write_file(path("ufile"), source_text);
  tool_options options;
  options.binary = "/bin/sh";
  tool_result result = run({"-c",
                            "exec 3<ufile && rm ufile && ln -s target 'ufile (deleted)' && "
                            "exec \"$0\" 4 /dev/fd/3",
                            LINELIMIT_BINARY},
                           options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, not_found("/dev/fd/3"));
  EXPECT_EQ(read_file(path("target")), "only root's\n");
}

// In a sticky directory that everyone may write, as /tmp, a link is followed only for its
// owner, or where the directory's owner owns it too: whatever the system's setting for
// protected links, which the test leaves as it is.
TEST_F(LinkRules, UsersLinkInAStickyDirectoryIsFollowedOnlyAsTheKernelProtectsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another user need root: skipped";
  fs::permissions(directory, fs::perms(0755));
  struct link_case {
    const char *what;
    unsigned directory_mode;
    int directory_owner, link_owner;
    bool followed;
  };
  const link_case cases[] = {
      {"another user's link in a sticky directory for all", 01777, 0, alice, false},
      {"the directory owner's link", 01777, alice, alice, true},
      {"the run's own user's link", 01777, alice, 0, true},
      {"a directory for all that is not sticky", 0777, 0, alice, true},
      {"a sticky directory not for all", 01775, 0, alice, true},
  };
  int index = 0;
  for (const link_case &test : cases) {
    SCOPED_TRACE(test.what);
    const std::string room = "room" + std::to_string(index),
                      target = "target" + std::to_string(index);
    ++index;
    fs::create_directory(path(room));
    give(path(room), test.directory_owner, test.directory_mode);
    write_file(path(target), source_text);
    fs::permissions(path(target), fs::perms(0600));
    fs::create_symlink("../" + target, path(room + "/notes.txt"));
    give(path(room + "/notes.txt"), test.link_owner, 0);
    tool_result result = run({"72", room + "/notes.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, test.followed ? "" : not_found(room + "/notes.txt"));
    EXPECT_EQ(read_file(path(target)), test.followed ? result_text : source_text);
    EXPECT_TRUE(fs::is_symlink(path(room + "/notes.txt")));
  }
}

class WorkFileTurns : public scratch_directory_test {
protected:
  // Holds a shared lock of auxi, as the user where one is given, until the test ends.
  std::unique_ptr<background_process> lock_auxi(int user = -1) const {
    std::vector<std::string> words = {"-c",
                                      "exec 3<auxi && flock -s 3 && echo ready && exec sleep 60"};
    if (user < 0) return std::make_unique<background_process>(directory, "/bin/sh", words);
    const std::string id = std::to_string(user);
    words.insert(words.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/sh"});
    return std::make_unique<background_process>(directory, program_on_path("setpriv"), words);
  }
};

// What holds auxi and is not a private file of the run's own user is never waited for, opened
// or locked, however it is locked: the run shows the message at once and leaves it as it was.
TEST_F(WorkFileTurns, LockedAuxiNotOfTheRunsOwnUserEndsTheRunAtOnce) {
  if (program_on_path("flock").empty()) GTEST_SKIP() << "flock (util-linux) not found: skipped";
  struct auxi_case {
    const char *what;
    bool needs_root;
    int locker; // the user who holds the lock, or -1 for the run's own
    void (*make)(const std::string &room);
  };
  const auxi_case cases[] = {
      {"another user's private file", true, alice,
       [](const std::string &room) {
         write_file(room + "/auxi", "");
         give(room + "/auxi", alice, 0600);
       }},
      {"the run's own file that others may read", false, -1,
       [](const std::string &room) {
         write_file(room + "/auxi", "");
         fs::permissions(room + "/auxi", fs::perms(0644));
       }},
      {"a link to the run's own private file", false, -1,
       [](const std::string &room) {
         write_file(room + "/elsewhere", "");
         fs::permissions(room + "/elsewhere", fs::perms(0600));
         fs::create_symlink("elsewhere", room + "/auxi");
       }},
  };
  std::string left_out;
  for (const auxi_case &test : cases) {
    SCOPED_TRACE(test.what);
    if (test.needs_root && geteuid() != 0) {
      left_out = test.what;
      continue;
    }
    fs::permissions(directory, fs::perms(01777));
    write_file(path("notes"), source_text);
    test.make(directory);
    const identity before = identity_of(path("auxi"));
    {
      auto holder = lock_auxi(test.locker);
      ASSERT_TRUE(holder->ready()) << holder->shown();
      tool_options options;
      // A run that waited would be broken off here, and say so with 255; one that ends at once
      // ends long before.
      options.interrupt_after_ms = 20000;
      tool_result result = run({"72", "notes"}, options);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.output, not_found("notes"));
    }
    EXPECT_EQ(identity_of(path("auxi")), before);
    EXPECT_EQ(read_file(path("auxi")), "");
    EXPECT_EQ(read_file(path("notes")), source_text);
    fs::remove_all(path("auxi"));
    fs::remove_all(path("elsewhere"));
  }
  if (!left_out.empty())
    GTEST_SKIP() << "another user's file needs root, so this was left out: " << left_out;
}

// A run of the same user that holds auxi is waited for, and the waiting run says so, once, on
// standard error; once that run lets auxi go, the waiting one makes its own and goes on.
TEST_F(WorkFileTurns, OwnRunHoldingAuxiIsWaitedForWithANotice) {
  if (program_on_path("flock").empty()) GTEST_SKIP() << "flock (util-linux) not found: skipped";
  write_file(path("notes"), source_text);
  write_file(path("auxi"), "");
  fs::permissions(path("auxi"), fs::perms(0600));
  ASSERT_EQ(mkfifo(path("go").c_str(), 0600), 0);
  // The holder takes the lock as a run does, and lets the name go as a run does: the name
  // first, then the lock.
  background_process holder(directory, "/bin/sh",
                            {"-c", "exec 3<auxi && flock -x 3 && echo ready && read line <go && "
                                   "rm auxi && exec sleep 60"});
  ASSERT_TRUE(holder.ready()) << holder.shown();
  tool_options options;
  options.directory = directory;
  options.binary = "/bin/sh";
  running_tool waiting =
      start_running({"-c", "exec \"$0\" 72 notes 2>said", LINELIMIT_BINARY}, options);
  const std::string notice = "linelimit: waiting for another run's work file auxi in " +
                             fs::canonical(directory).string() + "\n";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(path("said")).empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(read_file(path("said")), notice);
  EXPECT_EQ(read_file(path("notes")), source_text) << "the run did not wait";
  {
    const int go = open(path("go").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(go, 0);
    ASSERT_EQ(write(go, "\n", 1), 1);
    close(go);
  }
  // The holder keeps its lock once the name is gone, until it ends.
  while (fs::exists(fs::symlink_status(path("auxi"))) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(holder.process(), SIGKILL);
  tool_result result = finish_running(waiting);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(read_file(path("notes")), result_text);
  EXPECT_EQ(read_file(path("said")), notice) << "said more than once";
}

class WaitForEnter : public scratch_directory_test {};

// Standard input that another program set not to wait is waited on all the same: the wait
// after the message ends at the line that comes half a second later.
TEST_F(WaitForEnter, WaitsOnAnInputSetNotToWait) {
  tool_options options;
  options.hold_input_open = true;
  options.input_not_waiting = true;
  options.while_running = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
  options.later_input = "\n";
  // A run still waiting this long after its line is broken off, and says so with 255.
  options.interrupt_after_ms = 20000;
  tool_result result = run({"72", "missing"}, options);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, not_found("missing"));
}

// The roads the tool takes where the system lacks something that its first road stands on: each
// keeps the promises of the first. (Runs from xargs take every road in the concurrent runs'
// tests.)
class Fallbacks : public scratch_directory_test {};

// Where the system gives no randomness and another has taken the name that the result would
// wait under beside the file (auxi and the run's process number), a further name is found.
TEST_F(Fallbacks, WithoutRandomnessATakenNameBesideTheFileIsPassedOver) {
  if (!system_calls_can_be_denied())
    GTEST_SKIP() << "system calls cannot be refused to a child here: skipped";
  write_file(path("notes"), source_text);
  tool_options options;
  options.directory = directory;
  options.deny_system_calls = {SYS_getrandom};
  ASSERT_EQ(pipe2(options.start_gate, O_CLOEXEC), 0);
  running_tool tool = start_running({"72", "notes"}, options);
  const std::string taken = "auxi-" + std::to_string(tool.process);
  write_file(path(taken), "someone's\n");
  close(options.start_gate[0]);
  close(options.start_gate[1]);
  tool_result result = finish_running(tool);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(read_file(path("notes")), result_text);
  EXPECT_EQ(read_file(path(taken)), "someone's\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 2);
}

// Without /proc the file walked to is opened by its name once more, and taken only where that
// name still holds it: a file swapped in between is refused, and the run rewrites nothing.
TEST_F(Fallbacks, WithoutProcTheFileOpenedIsTheFileWalkedTo) {
  if (sanitized) GTEST_SKIP() << "a sanitizer's runtime cannot start without /proc: skipped";
  const std::string unshare = program_on_path("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare (util-linux) not found: skipped";
  std::vector<std::string> probe = own_mount_namespace();
  probe.insert(probe.end(), {"sh", "-c", "mount -t tmpfs none /proc"});
  tool_options probe_options;
  probe_options.binary = unshare;
  if (run(probe, probe_options).status != 0)
    GTEST_SKIP() << "no mount namespace with a tmpfs over /proc here: skipped";
  struct swap_case {
    const char *what;
    const char *fault;
    std::string output, notes_after;
  };
  const swap_case cases[] = {
      {"nothing swapped", "none", "", result_text},
      {"a file swapped in after the walk", "swapped-at-look", not_found("notes"), "swapped in\n"},
  };
  for (const swap_case &test : cases) {
    SCOPED_TRACE(test.what);
    write_file(path("notes"), source_text);
    write_file(path("swap-in"), "swapped in\n");
    const std::string script = "mount -t tmpfs none /proc || exit 99; "
                               "exec env LD_PRELOAD=\"$1\" LINELIMIT_FAULT=\"$2\" "
                               "ASAN_OPTIONS=verify_asan_link_order=0 \"$0\" 72 notes";
    std::vector<std::string> words = own_mount_namespace();
    words.insert(words.end(),
                 {"sh", "-c", script, LINELIMIT_BINARY, LINELIMIT_FILE_SYSTEM_FAULTS, test.fault});
    tool_options options;
    options.binary = unshare;
    tool_result result = run(words, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, test.output);
    EXPECT_EQ(read_file(path("notes")), test.notes_after);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("auxi"))));
    fs::remove(path("swap-in"));
  }
}

} // namespace
