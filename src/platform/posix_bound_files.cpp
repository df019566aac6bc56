// SPDX-License-Identifier: MIT
// The POSIX room's opening of the two files a run binds its replacement to: the source, found
// once through its directory with every link resolved, and the private work file; both are
// checked and kept by descriptor for posix_replace.cpp.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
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

bool same_time(const timespec &one, const timespec &other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

// Resolves every link of the name once and opens the file found through a descriptor of its
// directory, which is kept together with the file's name there and its status.
error_number open_bound_source(const char *name, int *descriptor) {
  static char resolved[PATH_MAX];
  if (realpath(name, resolved) == nullptr) return mapped_error(errno);
  char *last_slash = strrchr(resolved, '/');
  const char *entry = last_slash + 1;
  if (strlen(entry) > NAME_MAX || *entry == 0) return path_not_found;
  // The directory part of a name directly under the root is the root itself.
  *last_slash = 0;
  const char *directory = last_slash == resolved ? "/" : resolved;
  // A path descriptor needs no read right on the directory, only the search right.
  int directory_descriptor = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory_descriptor < 0) return mapped_error(errno);
  // Not blocking: opening a pipe without a writer would otherwise wait forever. A link that
  // took the resolved name meanwhile is refused rather than followed a second time.
  int source = openat(directory_descriptor, entry,
                      O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) {
    error_number number = mapped_error(errno);
    close_unwritten(directory_descriptor);
    return number;
  }
  bound.directory_descriptor = directory_descriptor;
  memcpy(bound.entry_name, entry, strlen(entry) + 1);
  *descriptor = source;
  return 0;
}

// A regular file of a real file system that is not the work file this run created.
error_number check_source(int descriptor, struct stat *status) {
  if (fstat(descriptor, status) != 0) return mapped_error(errno);
  if (!S_ISREG(status->st_mode) || is_pseudo_file_system(descriptor)) return access_denied;
  if (bound.work_descriptor != no_descriptor && same_file(*status, bound.work_status))
    return file_not_found;
  return 0;
}

void forget_source() {
  if (bound.directory_descriptor != no_descriptor) close_unwritten(bound.directory_descriptor);
  bound.directory_descriptor = no_descriptor;
}

} // namespace

// Makes a file readable and writable by its owner only, whatever the umask and whatever access
// list it took from its directory's default.
error_number make_private(int descriptor) {
  if (fchmod(descriptor, private_mode) != 0) return mapped_error(errno);
  if (fremovexattr(descriptor, access_list_attribute) != 0 && errno != ENODATA && errno != ENOTSUP)
    return mapped_error(errno);
  return 0;
}

bool same_file(const struct stat &one, const struct stat &other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether the source's name in its directory still holds the file that was read, unchanged.
// Anything else means another program saved or moved it during the run.
error_number check_source_unchanged() {
  struct stat now;
  if (fstatat(bound.directory_descriptor, bound.entry_name, &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? sharing_violation : mapped_error(errno);
  const struct stat &then = bound.source_status;
  if (!same_file(now, then) || now.st_size != then.st_size ||
      !same_time(now.st_mtim, then.st_mtim) || !same_time(now.st_ctim, then.st_ctim))
    return sharing_violation;
  return 0;
}

} // namespace posix_room

// The platform operations, in the room's own terms.
using namespace posix_room;

error_number platform_open_for_reading(const char *name, system_handle *handle) {
  int descriptor = no_descriptor;
  error_number number = open_bound_source(name, &descriptor);
  if (number != 0) return number;
  struct stat status;
  number = check_source(descriptor, &status);
  // Kept for the attributes that the result takes at the replacement.
  int kept = number == 0 ? fcntl(descriptor, F_DUPFD_CLOEXEC, 3) : descriptor;
  if (number == 0 && kept < 0) number = mapped_error(errno);
  if (number != 0) {
    close_unwritten(descriptor);
    forget_source();
    return number;
  }
  bound.source_descriptor = kept;
  bound.source_status = status;
  // The no-wait flag stays: it changes nothing for a regular file. Once replaced, a source with
  // no other name is freed, and its pages then serve no one.
  start_reading_ahead(descriptor, status.st_nlink == 1);
  *handle = descriptor;
  return 0;
}

error_number platform_create_new(const char *name, system_handle *handle) {
  // Open for reading too, so that the result can be copied from it to another file system.
  int descriptor =
      open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, private_mode);
  if (descriptor < 0) return mapped_error(errno);
  error_number number = make_private(descriptor);
  struct stat status;
  if (number == 0 && fstat(descriptor, &status) != 0) number = mapped_error(errno);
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
    bound.work_descriptor = kept;
    bound.work_status = status;
  } else {
    close_unwritten(kept);
  }
  start_writing_behind(descriptor);
  *handle = descriptor;
  return 0;
}
