// SPDX-License-Identifier: MIT
// The POSIX room's opening of the two files a run binds its replacement to: the source, found
// by one walk of its name on descriptors, and the private work file, which runs in one
// directory take turns at; both are checked and kept by descriptor for posix_replace.cpp.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_bound_files.h"
#include "platform/posix_room.h"

namespace posix_room {

bound_files bound;

namespace {

constexpr const char *access_list_attribute = "system.posix_acl_access";

// What a run that waits for another's work file says, around the work file's name and before
// the directory's.
constexpr char waiting_notice[] = "linelimit: waiting for another run's work file ";
constexpr char waiting_notice_place[] = " in ";

// How often a run looks again at a name that held something else than a work file of its user
// but was changed under its look, before it takes that name for another's.
constexpr int name_changes_limit = 64;

// File systems whose files are the kernel's views of its own state, not text: proc, sysfs,
// debugfs and the like. Their "regular files" may be endless or change as they are read.
bool is_pseudo_file_system(int descriptor) {
  struct statfs file_system;
  // A file system that cannot say what it is is taken as an ordinary one.
  if (fstatfs(descriptor, &file_system) != 0) return false;
  switch (static_cast<unsigned long>(file_system.f_type)) {
  case PROC_SUPER_MAGIC:
  case SYSFS_MAGIC:
  case DEBUGFS_MAGIC:
  case TRACEFS_MAGIC:
  case SECURITYFS_MAGIC:
  case SELINUX_MAGIC:
  case SMACK_MAGIC:
  case PSTOREFS_MAGIC:
  case EFIVARFS_MAGIC:
  case BPF_FS_MAGIC:
  case CGROUP_SUPER_MAGIC:
  case CGROUP2_SUPER_MAGIC:
  case BINFMTFS_MAGIC:
  case NSFS_MAGIC:
    return true;
  default:
    return false;
  }
}

// A regular file of a real file system that is not the work file this run created, told from
// its path descriptor, before anything opens it.
error_number check_source(int descriptor, struct stat *status) {
  if (fstat(descriptor, status) != 0) return mapped_error(errno);
  if (!S_ISREG(status->st_mode) || is_pseudo_file_system(descriptor)) return access_denied;
  if (bound.work_descriptor != no_descriptor && same_file(*status, bound.work_status))
    return file_not_found;
  return 0;
}

// Where the result must be copied from the work file's file system to the source's, the bytes
// written are digested as they go, under a key drawn for this run alone. Without a key the
// copy is refused when it comes to it.
void start_checking_copy() {
  if (bound.work_descriptor == no_descriptor ||
      bound.work_status.st_dev == bound.source_status.st_dev)
    return;
  bound.copy_checked = true;
  if (getrandom(bound.digest_key, sizeof bound.digest_key, 0) != sizeof bound.digest_key) return;
  start_digest(bound.written_digest, bound.digest_key);
  bound.digest_ready = true;
}

// Locks the new work file for as long as it has its name: runs of this user in the directory
// wait for it. A lock that cannot be had is an error, for without it another run would take
// the name for a leftover.
error_number lock_work_file(int descriptor) {
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) return mapped_error(errno);
  return 0;
}

// Gives the locked file open at descriptor, private under the name made, the work file's name
// too, never replacing what holds it: 80 where something does. Without links on the file
// system, the made name is renamed so, on the same terms.
error_number give_work_name(const char *made, const char *name) {
  if (linkat(AT_FDCWD, made, AT_FDCWD, name, 0) == 0) {
    if (unlink(made) == 0) return 0;
    const error_number number = mapped_error(errno);
    // A work file under two names is no work file; the failure above is the one to report.
    (void)unlink(name);
    return number;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
    return mapped_error(errno);
  if (renameat2(AT_FDCWD, made, AT_FDCWD, name, RENAME_NOREPLACE) == 0) return 0;
  return mapped_error(errno);
}

// The work file made where the file system makes no unnamed file: created private under a name
// of its own beside the work file's, locked, and only then given the work file's name, so that
// no one ever finds that name unlocked.
error_number create_named(const char *name, int *descriptor) {
  char made[made_name_capacity];
  int created = no_descriptor;
  for (int attempt = 0; created < 0 && attempt < made_name_attempts; ++attempt) {
    if (!made_name(made, attempt, true)) return path_not_found;
    created =
        open(made, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, private_mode);
    if (created < 0 && errno != EEXIST) return mapped_error(errno);
  }
  if (created < 0) return file_exists;
  error_number number = make_private(created);
  if (number == 0) number = lock_work_file(created);
  if (number == 0) number = give_work_name(made, name);
  if (number != 0) {
    // The file is new and empty: removing it again loses nothing, and the failure above is the
    // number to report.
    (void)unlink(made);
    close_unwritten(created);
    return number;
  }
  *descriptor = created;
  return 0;
}

// Creates the work file unnamed, private and locked, and only then gives it the name, so that
// no one ever finds it under the name unlocked or readable by others: 80 where the name is
// taken. Opened for reading too, so that the result can be copied from it to another file
// system.
error_number create_locked(const char *name, int *descriptor) {
  int created = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, private_mode);
  if (created < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
    return create_named(name, descriptor);
  if (created < 0) return mapped_error(errno);
  error_number number = make_private(created);
  if (number == 0) number = lock_work_file(created);
  if (number == 0 && !link_descriptor(created, AT_FDCWD, name)) {
    const int link_error = errno;
    if (link_error == ENOENT || link_error == EPERM || link_error == EOPNOTSUPP) {
      // Without the system's view of descriptors, or links of open files, the file is made
      // under a name of its own first.
      close_unwritten(created);
      return create_named(name, descriptor);
    }
    number = mapped_error(link_error);
  }
  if (number != 0) {
    close_unwritten(created);
    return number;
  }
  *descriptor = created;
  return 0;
}

bool lock_waited_for(int descriptor) {
  while (flock(descriptor, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Says once on standard error that the run waits, and where, in one write, so that runs waiting
// together do not mix their lines.
void say_waiting() {
  static bool said = false;
  if (said) return;
  said = true;
  static char directory[PATH_MAX];
  static char notice[sizeof waiting_notice + sizeof work_file_name + sizeof waiting_notice_place +
                     sizeof directory + 1];
  notice[0] = 0;
  const char *shown = getcwd(directory, sizeof directory) != nullptr ? directory : ".";
  // The room is made for every part, so each fits.
  (void)(append_text(notice, sizeof notice, waiting_notice) &&
         append_text(notice, sizeof notice, work_file_name) &&
         append_text(notice, sizeof notice, waiting_notice_place) &&
         append_text(notice, sizeof notice, shown) && append_text(notice, sizeof notice, "\n"));
  size_t written = 0;
  // A notice that cannot be shown changes nothing of the run.
  (void)write_all(2, notice, strlen(notice), &written);
}

// Whether what holds the name may be another run's work file: a regular file of this run's own
// user that no one else may read or write. Told from its path descriptor, before anything opens
// it; another user's file, a link, a pipe or a directory is never opened, locked or waited for.
bool may_be_work_file(const struct stat &status) {
  return S_ISREG(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Whether the name still holds the file of that status.
bool name_holds(const char *name, const struct stat &status) {
  struct stat now;
  return fstatat(AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, status);
}

// Whether the name was held by another run that has let it go: true once that run's lock is
// released and the name no longer holds its file, so that the caller may try again. A file that
// stays under the name once its lock is had (a leftover, or the user's own file), or anything
// but a work file of this user, gives false. A run that lets the name go gives its file the
// source's rights soon after, so a file seen with other rights is taken for another's only where
// the name still holds it; a name that another keeps changing is taken as theirs after a while.
bool name_held_and_let_go(const char *name) {
  static int changes_seen = 0;
  resolved_name held;
  held.directory = AT_FDCWD;
  memcpy(held.entry_name, name, strlen(name) + 1);
  held.file = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (held.file < 0) return errno == ENOENT;
  struct stat held_status;
  bool let_go = false;
  int opened = no_descriptor;
  const bool seen = fstat(held.file, &held_status) == 0;
  if (seen && !may_be_work_file(held_status)) {
    let_go = !name_holds(name, held_status) && ++changes_seen <= name_changes_limit;
  } else if (seen && open_resolved_for_reading(held, &opened) == 0) {
    // The holder may have let the name go between the look and the lock: what counts is
    // whether the name still holds the file once the lock is had.
    bool locked = flock(opened, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EWOULDBLOCK) {
      say_waiting();
      locked = lock_waited_for(opened);
    }
    let_go = locked && !name_holds(name, held_status);
    close_unwritten(opened);
  }
  close_unwritten(held.file);
  return let_go;
}

} // namespace

error_number make_private(int descriptor) {
  if (fchmod(descriptor, private_mode) != 0) return mapped_error(errno);
  if (fremovexattr(descriptor, access_list_attribute) != 0 && errno != ENODATA && errno != ENOTSUP)
    return mapped_error(errno);
  return 0;
}

bool same_file(const struct stat &one, const struct stat &other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool same_time(const timespec &one, const timespec &other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

// The change time shows what keeps the size and the modification time: new rights, or a
// rewrite whose time was put back.
error_number check_source_unchanged() {
  struct stat now;
  if (fstatat(bound.directory_descriptor, bound.entry_name, &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? sharing_violation : mapped_error(errno);
  return unchanged_since_read(now, true) ? 0 : sharing_violation;
}

bool unchanged_since_read(const struct stat &now, bool change_time_too) {
  const struct stat &then = bound.source_status;
  return same_file(now, then) && now.st_mode == then.st_mode && now.st_uid == then.st_uid &&
         now.st_gid == then.st_gid && now.st_size == then.st_size &&
         same_time(now.st_mtim, then.st_mtim) &&
         (!change_time_too || same_time(now.st_ctim, then.st_ctim));
}

void let_work_name_go() {
  // The lock only tells waiting runs when to look again; a failure to drop it early costs them
  // the wait until this process ends, when it goes anyway.
  if (bound.work_descriptor != no_descriptor) (void)flock(bound.work_descriptor, LOCK_UN);
}

void note_written(int descriptor, const char *bytes, size_t size) {
  if (bound.digest_ready && descriptor == bound.work_handle)
    add_to_digest(bound.written_digest, bytes, size);
}

} // namespace posix_room

// The platform operations, in the room's own terms.
using namespace posix_room;

error_number platform_open_for_reading(const char *name, system_handle *handle) {
  resolved_name resolved;
  error_number number = resolve_once(name, &resolved);
  if (number != 0) return number;
  struct stat status;
  int descriptor = no_descriptor;
  number = check_source(resolved.file, &status);
  if (number == 0) number = open_resolved_for_reading(resolved, &descriptor);
  close_unwritten(resolved.file);
  // Kept for the attributes that the result takes at the replacement.
  int kept = number == 0 ? fcntl(descriptor, F_DUPFD_CLOEXEC, 3) : no_descriptor;
  if (number == 0 && kept < 0) number = mapped_error(errno);
  if (number != 0) {
    if (kept >= 0) close_unwritten(kept);
    if (descriptor != no_descriptor) close_unwritten(descriptor);
    close_unwritten(resolved.directory);
    return number;
  }
  bound.source_descriptor = kept;
  bound.source_status = status;
  start_checking_copy();
  bound.directory_descriptor = resolved.directory;
  memcpy(bound.entry_name, resolved.entry_name, strlen(resolved.entry_name) + 1);
  // The no-wait flag stays: it changes nothing for a regular file.
  *handle = descriptor;
  return 0;
}

// A run that finds the name held by another run waits for it to let the name go, then tries
// again; one that finds it taken otherwise fails with 80, as before.
error_number platform_create_new(const char *name, system_handle *handle) {
  int descriptor = no_descriptor;
  error_number number;
  while ((number = create_locked(name, &descriptor)) == file_exists && name_held_and_let_go(name)) {
  }
  if (number != 0) return number;
  struct stat status;
  if (fstat(descriptor, &status) != 0) number = mapped_error(errno);
  int kept = number == 0 ? fcntl(descriptor, F_DUPFD_CLOEXEC, 3) : no_descriptor;
  if (number == 0 && kept < 0) number = mapped_error(errno);
  if (number != 0) {
    // The file is new and empty: removing it again loses nothing, and the creation's failure
    // is the number to report.
    (void)unlink(name);
    close_unwritten(descriptor);
    return number;
  }
  if (bound.work_descriptor == no_descriptor) {
    bound.work_handle = descriptor;
    bound.work_descriptor = kept;
    bound.work_status = status;
  } else {
    close_unwritten(kept);
  }
  start_writing_behind(descriptor);
  *handle = descriptor;
  return 0;
}
