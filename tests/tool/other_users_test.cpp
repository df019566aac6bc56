// SPDX-License-Identifier: MIT
// The built tool among other users and programs: root runs it while ordinary accounts (numeric
// ids with no names) and editors act on the same files, some of them in the middle of a run
// that a tracer slows down. Whatever they do, the file replaced is the file read, its rights
// are carried exactly or nothing is replaced, and no one reads what they could not read before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

// The numbers serve as user id and group id alike, and the shell commands in the tables below
// spell 4001 and 4002 out, so a change here has to be made there too.
constexpr int alice = 4001;
constexpr int bob = 4002; // the scripts below name 4003 as a group that neither is in

// The leading blank and the closing tab go and CR LF comes, so a rewritten file differs from its
// source. Both texts are 15 bytes long, which means that only a comparison of the bytes, not of
// the sizes, tells them apart.
const std::string source_text = " one two three\t";
const std::string result_text = "one two three\r\n";

// Runs the shell command in the directory, as the user where one is given.
tool_result shell(const std::string &command, const std::string &directory = "/", int user = -1) {
  // The redirection added to the command binds to its last part only: in "a && b" the errors of a
  // still show. A user of -1 leaves the command running as root, and the group follows the user.
  tool_options options;
  options.directory = directory;
  options.binary = "/bin/sh";
  options.user = user;
  options.group = user;
  return run_tool({"-c", command + " 2>/dev/null"}, options);
}

// What a command prints on standard output, with its status appended ("exit N").
std::string command_output(const std::string &command) {
  // The status keeps an empty listing that succeeded ("exit 0") apart from a command that failed,
  // which would otherwise both give an empty string.
  tool_result result = shell(command);
  return result.output + "exit " + std::to_string(result.status);
}

// The listing names the file it describes, with -p keeping the leading slash, so two lists compare
// equal only when taken of the same path.
std::string access_list(const std::string &path) {
  return command_output("getfacl -p '" + path + "'");
}

// The pattern keeps to the user namespace, so attributes that the system keeps for itself, such as
// the access list, stay out of the comparison. The doubled backslash reaches getfattr as one and
// makes the dot literal.
std::string user_attributes(const std::string &path) {
  return command_output("getfattr -d -m '^user\\.' '" + path + "'");
}

// The mode holds the permission, set-id and sticky bits without the file type, so it compares
// directly with octal constants such as 0640.
struct ownership {
  unsigned user, group, mode;
  bool operator==(const ownership &other) const {
    return user == other.user && group == other.group && mode == other.mode;
  }
};

// Lets a failed expectation show owners and rights as "4001:4001 0644" instead of raw bytes.
std::ostream &operator<<(std::ostream &stream, const ownership &owned) {
  // Four octal digits and the closing null fit with room to spare. The all-ones mode of a missing
  // file has 11 digits, and snprintf cuts it to 7 instead of running past the end.
  char mode[8];
  (void)snprintf(mode, sizeof mode, "%04o", owned.mode);
  return stream << owned.user << ":" << owned.group << " " << mode;
}

// Uses lstat, so a symbolic link is described itself and not its target. A path that cannot be
// looked up gives all ones, which equals no real file, since a real mode never exceeds 07777.
ownership owned(const std::string &path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return {~0u, ~0u, ~0u};
  return {status.st_uid, status.st_gid, status.st_mode & 07777};
}

// The owner is changed before the mode because chown may clear set-id bits, which a later chmod
// puts in place. A failure throws, so no test goes on with rights other than those it names.
void give(const std::string &path, int user, int group, unsigned mode) {
  if (chown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)) != 0 ||
      chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("cannot give " + path);
}

// Runs a program as the user, with the user's own group only.
tool_result run_as(int user, const std::string &directory, const std::string &program,
                   const std::vector<std::string> &words) {
  // The words go to the program without a shell between, so they need no quoting.
  tool_options options;
  options.directory = directory;
  options.binary = program;
  options.user = user;
  options.group = user;
  return run_tool(words, options);
}

// What the user gets from reading the file, or "refused".
std::string read_as(int user, const std::string &path) {
  // Any failure of cat counts as refused, a missing file and a directory on the way that the user
  // may not search included. The directories above the file therefore matter as much as its own
  // mode.
  tool_result result = shell("cat '" + path + "'", "/", user);
  return result.status == 0 ? result.output : "refused";
}

// The path function is made public because the table's callbacks reach the fixture through a plain
// reference, where protected members are out of bounds.
class OtherUsers : public scratch_directory_test {
public:
  using scratch_directory_test::path;

protected:
  // The base class goes first, since the permissions below are set on the directory it provides. A
  // skip here keeps the test's body from running, while TearDown still runs.
  void SetUp() override {
    scratch_directory_test::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root: skipped";
    // Without this check a missing getfacl or getfattr would give the same failure text before and
    // after a run, and the comparison would pass without having looked at anything.
    for (const char *tool : {"strace", "getfacl", "setfacl", "getfattr", "setfattr"})
      if (program_on_path(tool).empty())
        GTEST_SKIP() << tool << " not found (acl, attr, strace): skipped";
    // The scratch directory is made private; the other users must reach what lies in it.
    fs::permissions(directory, fs::perms(0755));
  }
  // The unmount comes before the base class's part, because a directory with a file system mounted
  // on it cannot be removed.
  void TearDown() override {
    if (mounted) unmount_tmpfs(path("mnt"));
    scratch_directory_test::TearDown();
  }
  // Set by a test only once its mount has succeeded, so that TearDown leaves the others alone.
  bool mounted = false;

public:
  // The mode is set by chmod after creation, so the umask has no say in it. The parent directory
  // has to exist already.
  void make_directory(const std::string &name, int user, unsigned mode) const {
    fs::create_directory(path(name));
    give(path(name), user, user, mode);
  }
  // Root writes the bytes first and hands the file over afterwards, so a file can be placed where
  // its later owner could not create one.
  void make_file(const std::string &name, const std::string &bytes, int user, int group,
                 unsigned mode) const {
    write_file(path(name), bytes);
    give(path(name), user, group, mode);
  }
  // A failed assertion leaves only this function: the calling test is marked as failed but goes
  // on.
  void as_root(const std::string &command) const {
    ASSERT_EQ(shell(command, directory).status, 0) << command;
  }

  // Turns names within the scratch directory into full paths for the runner. An empty current
  // directory stands for the scratch directory itself.
  tool_options slowed(const std::string &watched, const std::string &current,
                      const std::function<void()> &attack, bool work_name_goes = true) const {
    return slowed_at_replacement(path(watched), path(current), attack, work_name_goes);
  }
};

// Each attack leaves the file it targets either untouched or holding the result made from the
// text read, with that file's own rights, and never hands anyone else's file or text around.
TEST_F(OtherUsers, AttacksDuringTheRunChangeNothingTheyShouldNot) {
  // The functions are plain pointers, so their lambdas capture nothing and get the fixture as an
  // argument. For each row set_up runs first, attack is called during the tool's run, and check
  // looks at what is left.
  struct attack_case {
    const char *what;
    void (*set_up)(const OtherUsers &);
    void (*attack)(const OtherUsers &);
    const char *current; // the tool's current directory
    std::vector<std::string> words;
    int status;
    std::string output;
    void (*check)(const OtherUsers &);
  };
  const attack_case cases[] = {
      {"another user moves a file of their own to auxi",
       [](const OtherUsers &test) {
         // Mode 0777 without the sticky bit lets alice rename her file over an entry that root
         // created, so during the run the name auxi comes to mean her file instead of the tool's.
         test.make_directory("shared", 0, 0777);
         test.make_file("private/config", source_text, 0, 0, 0644);
         test.make_file("shared/mine", "alice's 24 bytes of text", alice, alice, 0644);
       },
       [](const OtherUsers &test) {
         // The move itself must succeed, or the row would pass without having tested anything.
         EXPECT_EQ(run_as(alice, test.path("shared"), "/bin/mv", {"mine", "auxi"}).status, 0);
       },
       "shared",
       {"72", "../private/config"},
       0,
       "",
       [](const OtherUsers &test) {
         EXPECT_EQ(read_file(test.path("private/config")), result_text);
         EXPECT_EQ(owned(test.path("private/config")), (ownership{0, 0, 0644}));
         // Her file must be neither put in place as the config nor deleted as a leftover work
         // file.
         EXPECT_EQ(read_file(test.path("shared/auxi")), "alice's 24 bytes of text");
         EXPECT_EQ(owned(test.path("shared/auxi")), (ownership{alice, alice, 0644}));
       }},
      {"the user's link to a root-only file is pointed at the user's own file",
       [](const OtherUsers &test) {
         test.make_file("private/secret", source_text, 0, 0, 0600);
         // The directory belongs to alice so that she may replace a link in it that root made.
         test.make_directory("shared", alice, 0755);
         test.make_file("shared/mine", "alice's own", alice, alice, 0644);
         fs::create_symlink("../private/secret", test.path("shared/link"));
       },
       [](const OtherUsers &test) {
         // With -n the old link is replaced without being followed; its target lies in a directory
         // closed to alice.
         EXPECT_EQ(run_as(alice, test.path("shared"), "/bin/ln", {"-sfn", "mine", "link"}).status,
                   0);
       },
       "",
       {"72", "shared/link"},
       0,
       "",
       [](const OtherUsers &test) {
         // The file that the link led to when it was read is the one replaced, although the link
         // names another by the end.
         EXPECT_EQ(read_file(test.path("private/secret")), result_text);
         EXPECT_EQ(owned(test.path("private/secret")), (ownership{0, 0, 0600}));
         EXPECT_EQ(read_file(test.path("shared/mine")), "alice's own");
         EXPECT_EQ(owned(test.path("shared/mine")), (ownership{alice, alice, 0644}));
         EXPECT_EQ(fs::read_symlink(test.path("shared/link")), "mine");
       }},
      // The result had taken alice's rights; withdrawn, it is root's alone again.
      {"an editor saves a new file over a file of alice's",
       [](const OtherUsers &test) {
         test.make_file("private/config", source_text, alice, alice, 0644);
       },
       [](const OtherUsers &test) {
         // Saving beside the file and renaming puts a different file under the same name, so the
         // name no longer leads to what the tool read.
         write_file(test.path("private/config.new"), "saved by the editor");
         fs::rename(test.path("private/config.new"), test.path("private/config"));
       },
       "",
       {"72", "private/config"},
       32,
       "Runtime error 032 at 0000:02F0.\r\n",
       [](const OtherUsers &test) {
         EXPECT_EQ(read_file(test.path("private/config")), "saved by the editor");
         EXPECT_EQ(read_file(test.path("auxi")), result_text);
         EXPECT_EQ(owned(test.path("auxi")), (ownership{0, 0, 0600}));
         EXPECT_EQ(read_as(alice, test.path("auxi")), "refused");
       }},
      {"an editor appends to it",
       [](const OtherUsers &test) { test.make_file("private/config", source_text, 0, 0, 0644); },
       [](const OtherUsers &test) {
         // The same file stays in place but grows from 15 to 20 bytes after it was read; replacing
         // it would lose the added line.
         EXPECT_EQ(shell("echo more >> '" + test.path("private/config") + "'").status, 0);
       },
       "",
       {"72", "private/config"},
       32,
       "Runtime error 032 at 0000:02F0.\r\n",
       [](const OtherUsers &test) {
         EXPECT_EQ(read_file(test.path("private/config")), source_text + "more\n");
         EXPECT_EQ(read_file(test.path("auxi")), result_text);
         EXPECT_EQ(owned(test.path("auxi")), (ownership{0, 0, 0600}));
       }},
      // Changes that keep the size and the modification time: only the change time shows them.
      {"an editor changes its rights",
       [](const OtherUsers &test) { test.make_file("private/config", source_text, 0, 0, 0644); },
       [](const OtherUsers &test) {
         EXPECT_EQ(chmod(test.path("private/config").c_str(), 0640), 0);
       },
       "",
       {"72", "private/config"},
       32,
       "Runtime error 032 at 0000:02F0.\r\n",
       [](const OtherUsers &test) {
         EXPECT_EQ(read_file(test.path("private/config")), source_text);
         // The mode set during the run stays: the 0644 from before is not put back.
         EXPECT_EQ(owned(test.path("private/config")), (ownership{0, 0, 0640}));
         EXPECT_EQ(read_file(test.path("auxi")), result_text);
       }},
      {"an editor rewrites it to the same size and puts its date back",
       [](const OtherUsers &test) { test.make_file("private/config", source_text, 0, 0, 0644); },
       [](const OtherUsers &test) {
         const std::string file = test.path("private/config");
         // The copy made with -p only carries the old date. The redirection rewrites the same file
         // with 15 bytes, as many as before, and touch -r then takes the date back from the copy,
         // which is removed.
         EXPECT_EQ(shell("cp -p '" + file + "' '" + file +
                         ".date' && printf ' ONE TWO THREE\\t' "
                         "> '" +
                         file + "' && touch -r '" + file + ".date' '" + file + "' && rm '" + file +
                         ".date'")
                       .status,
                   0);
       },
       "",
       {"72", "private/config"},
       32,
       "Runtime error 032 at 0000:02F0.\r\n",
       [](const OtherUsers &test) {
         EXPECT_EQ(read_file(test.path("private/config")), " ONE TWO THREE\t");
         EXPECT_EQ(read_file(test.path("auxi")), result_text);
       }},
  };
  for (const attack_case &test : cases) {
    SCOPED_TRACE(test.what);
    // Made anew for each row, since the end of the loop empties the scratch directory; the set-ups
    // rely on it. Mode 0700 keeps alice out of it.
    make_directory("private", 0, 0700);
    test.set_up(*this);
    const attack_case *running = &test;
    // The watched directory is private in each row because the file to be replaced lies there,
    // whatever directory the tool runs in.
    tool_options options =
        slowed("private", test.current, [this, running] { running->attack(*this); });
    tool_result result = run_tool(test.words, options);
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(result.output, test.output);
    test.check(*this);
    // Rows that end with 32 leave auxi behind, and a work file that already exists would stop the
    // next row's run.
    for (const fs::directory_entry &entry : fs::directory_iterator(directory))
      fs::remove_all(entry.path());
  }
}

// The rights of the file as they were, after a run as root or as the user named; where the
// user may not give them exactly, nothing is replaced.
TEST_F(OtherUsers, RightsAreCarriedExactlyOrNothingIsReplaced) {
  struct rights_case {
    const char *what;
    const char *set_up; // shell commands run as root in the scratch directory
    const char *current;
    const char *file;
    // The user's own group is the only one given, which is why alice cannot hand a file to group
    // 4003.
    int user; // who runs the tool; root where -1
    int status;
    std::string output;
    std::string alice_reads, bob_reads; // the file afterwards, as each user reads it
  };
  const std::string refused = "refused";
  const std::string dash_output = "Runtime error 005 at 0000:02F0.\r\n";
  const reachable_copy_of_tool tool;
  // In the first row the entry for 4001 is matched before the bits for others, so alice is shut
  // out of a 0644 file that bob still reads. In the second the mask cuts her rw- to r--, enough to
  // read, while bob falls to the 0 for others. In the default list's row a new file in elsewhere
  // would inherit an entry for bob, which must not reach the 0600 notes. The rows with status 5
  // need an owner, a group or a set-group-id bit that alice may not give.
  const rights_case cases[] = {
      {"an access list entry that shuts alice out", "setfacl -m u:4001:--- notes", "", "notes", -1,
       0, "", refused, result_text},
      {"a named user entry and a mask narrower than the group bits",
       "chmod 0640 notes && setfacl -m u:4001:rw-,g::r--,m::r-- notes", "", "notes", -1, 0, "",
       result_text, refused},
      {"extended attributes", "setfattr -n user.note -v kept notes", "", "notes", -1, 0, "",
       result_text, result_text},
      {"the current directory's default access list",
       "mkdir elsewhere && setfacl -d -m u:4002:rwx elsewhere && chmod 0600 notes", "elsewhere",
       "../notes", -1, 0, "", refused, refused},
      {"another owner and group, with set-id bits", "chown 4002:4003 notes && chmod 6754 notes", "",
       "notes", -1, 0, "", result_text, result_text},
      {"a group that alice, who owns the file, is not in",
       "chown 4001:4003 notes && chmod 0604 notes && chown 4001 .", "", "notes", alice, 5,
       dash_output, source_text, source_text},
      {"a set-group-id bit that alice may not give, in a set-group-id directory",
       "chown 4001:4003 . notes && chmod 2777 . && chmod 2644 notes", "", "notes", alice, 5,
       dash_output, source_text, source_text},
      {"another user's file in a directory that alice may write",
       "chown 4002:4002 notes && chmod 0666 notes && chmod 0777 .", "", "notes", alice, 5,
       dash_output, source_text, source_text},
  };
  for (const rights_case &test : cases) {
    SCOPED_TRACE(test.what);
    make_directory("room", 0, 0755);
    make_file("room/notes", source_text, 0, 0, 0644);
    // The set-up commands start in room, so "." in them means that directory. The chain of &&
    // makes a failure of any step fail the whole.
    as_root("cd room && " + std::string(test.set_up));
    const std::string file = path("room/notes");
    // The rights are taken after the set-up and before the run, so they are what the run has to
    // carry over.
    const ownership rights_before = owned(file);
    const std::string list_before = access_list(file), attributes_before = user_attributes(file);
    tool_options options;
    options.binary = tool.path();
    options.directory = path("room/") + test.current;
    options.user = test.user;
    options.group = test.user;
    tool_result result = run_tool({"72", test.file}, options);
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(result.output, test.output);
    // Status 0 goes with the new text and status 5 with the old one; the rights compared below
    // must be unchanged in both cases.
    EXPECT_EQ(read_file(file), test.status == 0 ? result_text : source_text);
    EXPECT_EQ(owned(file), rights_before);
    EXPECT_EQ(access_list(file), list_before);
    EXPECT_EQ(user_attributes(file), attributes_before);
    EXPECT_EQ(read_as(alice, file), test.alice_reads);
    EXPECT_EQ(read_as(bob, file), test.bob_reads);
    const std::string work_file = options.directory + "/auxi";
    if (test.status == 0) {
      EXPECT_FALSE(fs::exists(work_file));
    } else {
      EXPECT_EQ(read_file(work_file), result_text) << "the result stays in the work file";
      // This fits only rows that name a user: -1 would turn into the largest unsigned number, so a
      // refused run as root would need an expected owner of 0.
      EXPECT_EQ(owned(work_file), (ownership{static_cast<unsigned>(test.user),
                                             static_cast<unsigned>(test.user), 0600}));
      EXPECT_EQ(read_as(bob, work_file), refused);
    }
    fs::remove_all(path("room"));
  }
}

// Across file systems the result is a copy made beside the file: it gets the same rights, stays
// private until in place, and is removed again when an editor saved the file meanwhile.
TEST_F(OtherUsers, CopyToAnotherFileSystemCarriesTheRightsAndYieldsToAnEditor) {
  if (!mount_small_tmpfs(path("mnt"))) GTEST_SKIP() << "cannot mount a tmpfs here: skipped";
  // Set at once, so that the file system is unmounted however the test ends.
  mounted = true;
  const std::string file = path("mnt/notes");
  for (const bool editor_saves : {false, true}) {
    SCOPED_TRACE(editor_saves ? "an editor saves meanwhile" : "no one else writes the file");
    make_file("mnt/notes", source_text, 0, 0, 0640);
    // The new entry and the group's bits are both r--, so the mask is r-- too and the mode still
    // reads 0640, as expected after the run.
    as_root("setfacl -m u:4001:r-- mnt/notes");
    // Not every kernel lets a tmpfs hold user attributes, so they are compared only where setting
    // one worked.
    const bool attributes_kept = shell("setfattr -n user.note -v kept " + file).status == 0;
    const std::string list_before = access_list(file), attributes_before = user_attributes(file);
    // The starting values differ from "refused", so the test fails if the callback never runs or
    // finds no copy beside the file.
    std::string work_file_read = "not tried", copy_read = "not tried";
    tool_options options = slowed(
        "mnt", "",
        [&] {
          work_file_read = read_as(alice, path("auxi"));
          // The copy is found by the start of its name, since the rest is not known here.
          for (const fs::directory_entry &entry : fs::directory_iterator(path("mnt")))
            if (entry.path().filename().string().rfind("auxi-", 0) == 0)
              copy_read = read_as(bob, entry.path().string());
          if (editor_saves) {
            write_file(file + ".new", "saved by the editor");
            // The rename changes which file the name leads to while the tool's copy already lies
            // beside it.
            fs::rename(file + ".new", file);
          }
        },
        false);
    tool_result result = run_tool({"72", "mnt/notes"}, options);
    EXPECT_EQ(work_file_read, "refused") << "alice may read the file, but not the work file";
    EXPECT_EQ(copy_read, "refused") << "bob may not read the file, nor its copy";
    if (editor_saves) {
      EXPECT_EQ(result.status, 32);
      EXPECT_EQ(result.output, "Runtime error 032 at 0000:02F0.\r\n");
      EXPECT_EQ(read_file(file), "saved by the editor");
      // The copy is dropped but the work file stays, so the result is not lost when the editor's
      // text wins.
      EXPECT_EQ(read_file(path("auxi")), result_text);
      EXPECT_EQ(owned(path("auxi")), (ownership{0, 0, 0600}));
    } else {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(read_file(file), result_text);
      EXPECT_EQ(owned(file), (ownership{0, 0, 0640}));
      EXPECT_EQ(access_list(file), list_before);
      if (attributes_kept) {
        EXPECT_EQ(user_attributes(file), attributes_before);
      }
      EXPECT_EQ(read_as(alice, file), result_text);
      EXPECT_FALSE(fs::exists(path("auxi")));
    }
    // The one entry is the file itself; the editor's new file has been renamed onto it and adds
    // none.
    EXPECT_EQ(std::distance(fs::directory_iterator(path("mnt")), fs::directory_iterator()), 1)
        << "no copy is left beside the file";
    // Removing a missing file is no error, so this also fits the round in which the tool took auxi
    // away. Removing the notes as well gives the next round a file without the old access list and
    // attributes.
    fs::remove(path("auxi"));
    fs::remove(file);
  }
}

TEST_F(OtherUsers, DirectoryThatMayBeWrittenButNotReadIsReplacedAndReportedTrue) {
  make_directory("room", alice, 0755);
  make_file("room/notes", source_text, alice, alice, 0644);
  // Mode 0300 lets alice create and rename entries but not open the directory for reading. The
  // replacement can be done all the same, and the run has to report it as done.
  give(path("room"), alice, alice, 0300);
  const reachable_copy_of_tool tool;
  tool_options options;
  options.binary = tool.path();
  options.directory = path("room");
  options.user = alice;
  options.group = alice;
  tool_result result = run_tool({"72", "notes"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(read_file(path("room/notes")), result_text);
  EXPECT_FALSE(fs::exists(path("room/auxi")));
}

// The run's own set-up and the files it refuses, as any user.
class RunSetUp : public scratch_directory_test {};

TEST_F(RunSetUp, WorkFileJustCreatedIsNeverTheSource) {
  const std::string here = fs::path(directory).filename().string();
  // The link dangles until the tool creates its work file; from then on it leads to that file.
  fs::create_symlink("auxi", path("to-auxi"));
  // None of these names leads to a file before the run, so a tool that made its work file first
  // and then looked for the source would find its own empty file. The third name leaves the
  // directory and comes back by its own name.
  for (const std::string &name :
       std::vector<std::string>{"auxi", "./auxi", "../" + here + "/auxi", "to-auxi"}) {
    tool_result result = run({"72", name});
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.output, "File " + name + " not found!\r\n") << name;
    // The link's own status is asked for, so a dangling link left at auxi would count as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("auxi")))) << name << " left the work file";
  }
}

TEST_F(RunSetUp, LinkToADescriptorIsFollowedAndStaysALink) {
  // A link of the scratch directory's own, made as the system's /dev/stdin is: a tool that
  // replaced the link would otherwise destroy the system's.
  write_file(path("in.txt"), source_text);
  // The process that opens the link decides what self means, so for the tool it leads to its own
  // standard input, here in.txt.
  fs::create_symlink("/proc/self/fd/0", path("stdin"));
  tool_options options;
  options.input_path = path("in.txt");
  tool_result result = run({"72", "stdin"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(path("in.txt")), result_text);
  EXPECT_EQ(fs::read_symlink(path("stdin")), "/proc/self/fd/0");
}

// The kernel presents these as regular files, so their type alone does not tell them from files
// that can be replaced.
TEST_F(RunSetUp, KernelFilesAreRefusedAndNothingIsCreated) {
  for (const std::string name :
       {"/proc/self/pagemap", "/proc/self/status", "/sys/kernel/uevent_seqnum"}) {
    tool_result result = run({"72", name});
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.output, "File " + name + " not found!\r\n") << name;
    // The scratch directory starts empty, so a work file made before the refusal would show here.
    EXPECT_TRUE(fs::is_empty(directory)) << name;
  }
}

TEST_F(RunSetUp, ClosedOutputAndAllDenyingUmaskTakeNoFileOfTheRun) {
  write_file(path("notes"), std::string(4000, 'x') + source_text);
  ASSERT_EQ(chmod(path("notes").c_str(), 0640), 0);
  tool_options options;
  // With standard output closed, the next file opened can get its descriptor number, and a message
  // meant for the output would then land in that file.
  options.close_output = true;
  // The source has 4015 bytes, so writing its result runs into the limit well before the end.
  options.file_size_limit = 1000;
  tool_result result = run({"72", "notes"}, options);
  EXPECT_EQ(result.status, 101) << "the limit is a full disk, not a signal";
  EXPECT_EQ(read_file(path("auxi")).find("Runtime error"), std::string::npos)
      << "the report went into the work file";
  // The failed run leaves its work file, which would stop the second run before it began.
  fs::remove(path("auxi"));

  write_file(path("notes"), source_text);
  options = tool_options{};
  // This mask takes every permission from a newly created file, so the 0640 expected below can
  // come only from rights set explicitly.
  options.file_creation_mask = 0777;
  result = run({"72", "notes"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(read_file(path("notes")), result_text);
  struct stat status {};
  ASSERT_EQ(stat(path("notes").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

} // namespace
