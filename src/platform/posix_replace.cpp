// SPDX-License-Identifier: MIT
// The POSIX room's replacement: the result, linked or copied beside the source from the work
// file's descriptor, is flushed to disk, takes the source's rights exactly, and is exchanged
// with the source once the source is found unchanged; what the exchange displaced must be the
// very file read, or it is exchanged back. The finishing step makes that durable and only then
// removes the file displaced.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_bound_files.h"
#include "platform/posix_room.h"

namespace posix_room {

namespace {

// Extended attribute names and values, each at most the size the system allows.
constexpr size_t attribute_list_capacity = 65536;
char source_attribute_names[attribute_list_capacity];
char result_attribute_names[attribute_list_capacity];
char attribute_value[attribute_list_capacity];

// A file capability is never carried: any write to a file drops it, and the result is
// changed bytes.
constexpr const char *capability_attribute = "security.capability";

// Whether a link that failed with system_error failed only because the system gives no link here.
bool link_needs_copy(int system_error) {
  return system_error == EXDEV || system_error == ENOENT || system_error == EPERM ||
         system_error == EMLINK || system_error == EOPNOTSUPP;
}

// Copies the work file's bytes; where they are read back from another file system, whoever
// serves it must hand back the very bytes written, as their digest under the run's key shows.
error_number copy_work_file(int to) {
  static char block[1 << 16];
  if (bound.copy_checked && !bound.digest_ready) return general_failure;
  keyed_digest copied;
  start_digest(copied, bound.digest_key);
  off_t offset = 0;
  for (;;) {
    ssize_t count = pread(bound.work_descriptor, block, sizeof block, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return mapped_error(errno, read_fault);
    if (count == 0) break;
    if (bound.digest_ready) add_to_digest(copied, block, static_cast<size_t>(count));
    size_t written = 0;
    error_number number = write_all(to, block, static_cast<size_t>(count), &written);
    if (number != 0) return number;
    if (written < static_cast<size_t>(count)) return disk_full;
    offset += count;
  }
  if (bound.digest_ready && (copied.length != bound.written_digest.length ||
                             finish_digest(copied) != finish_digest(bound.written_digest)))
    return data_error;
  return 0;
}

// A private copy of the work file created beside the target, for where it cannot be linked.
error_number copy_work_file_beside(const char *name, int *descriptor) {
  int copy = openat(bound.directory_descriptor, name,
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, private_mode);
  if (copy < 0) return mapped_error(errno);
  error_number number = make_private(copy);
  if (number == 0) number = copy_work_file(copy);
  if (number != 0) {
    // The copy is incomplete; the text is whole in the source and in the work file. What the
    // copy failed with is the number to report, not whether its removal worked.
    (void)unlinkat(bound.directory_descriptor, name, 0);
    close_unwritten(copy);
    return number;
  }
  *descriptor = copy;
  return 0;
}

// Removes the work file's name from the current directory, if it still names the work file.
error_number remove_work_name(const char *work_name) {
  struct stat now;
  if (fstatat(AT_FDCWD, work_name, &now, AT_SYMLINK_NOFOLLOW) != 0) return mapped_error(errno);
  if (!same_file(now, bound.work_status)) return sharing_violation;
  if (unlink(work_name) != 0) return mapped_error(errno);
  let_work_name_go();
  return 0;
}

bool listed(const char *names, ssize_t length, const char *name) {
  for (const char *listed_name = names; listed_name < names + length;
       listed_name += strlen(listed_name) + 1)
    if (strcmp(listed_name, name) == 0) return true;
  return false;
}

// An attribute that cannot be set is a right that cannot be carried.
error_number refused_attribute(int system_error) {
  return system_error == ENOTSUP || system_error == ERANGE || system_error == E2BIG
             ? access_denied
             : mapped_error(system_error);
}

// Gives the result every extended attribute of the source (its access list among them) but a
// file capability, and takes from it every one the source does not have, such as an inherited
// default access list.
error_number carry_attributes(int to) {
  ssize_t source_length =
      flistxattr(bound.source_descriptor, source_attribute_names, attribute_list_capacity);
  if (source_length < 0 && errno != ENOTSUP) return refused_attribute(errno);
  if (source_length < 0) source_length = 0;
  for (const char *name = source_attribute_names; name < source_attribute_names + source_length;
       name += strlen(name) + 1) {
    if (strcmp(name, capability_attribute) == 0) continue;
    ssize_t size =
        fgetxattr(bound.source_descriptor, name, attribute_value, attribute_list_capacity);
    if (size < 0) return refused_attribute(errno);
    if (fsetxattr(to, name, attribute_value, static_cast<size_t>(size), 0) != 0)
      return refused_attribute(errno);
  }
  ssize_t result_length = flistxattr(to, result_attribute_names, attribute_list_capacity);
  if (result_length < 0 && errno != ENOTSUP) return refused_attribute(errno);
  for (const char *name = result_attribute_names; name < result_attribute_names + result_length;
       name += strlen(name) + 1)
    if ((!listed(source_attribute_names, source_length, name) ||
         strcmp(name, capability_attribute) == 0) &&
        fremovexattr(to, name) != 0 && errno != ENODATA)
      return refused_attribute(errno);
  return 0;
}

// Gives the result the source's owner, group, attributes and permission bits, exactly: a right
// that cannot be given, or that the system narrowed on the way (a set-group-id bit dropped),
// refuses the replacement. The owner goes first, since giving it away clears set-id bits and
// file capabilities; the bits go last, after the access list whose mask they state.
error_number carry_rights(int to) {
  const struct stat &source = bound.source_status;
  if (fchown(to, source.st_uid, source.st_gid) != 0) return mapped_error(errno);
  error_number number = carry_attributes(to);
  if (number != 0) return number;
  if (fchmod(to, source.st_mode & 07777) != 0) return mapped_error(errno);
  struct stat result;
  if (fstat(to, &result) != 0) return mapped_error(errno);
  if (result.st_uid != source.st_uid || result.st_gid != source.st_gid ||
      (result.st_mode & 07777) != (source.st_mode & 07777))
    return access_denied;
  return 0;
}

// Makes the rename durable: through the directory where it may be read, else by flushing the
// whole file system that holds the result.
error_number flush_target_directory(int result) {
  int directory = openat(bound.directory_descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    if (errno != EACCES && errno != EPERM) return mapped_error(errno);
    if (syncfs(result) != 0) return mapped_error(errno, write_fault);
    return 0;
  }
  error_number number = flush_file(directory);
  close_unwritten(directory);
  return number;
}

// Takes a result that failed to go in place back out of the target's directory: private again,
// and, where it was the work file itself, under the work file's name once more.
void withdraw_result(int result, const char *name, bool linked, const char *work_name) {
  // The failure being reported is what the user needs; these steps only tidy up, and the text
  // is whole in the source whatever they do. The owner goes back first, so that whoever it was
  // given to cannot read the private file.
  if (fchown(result, geteuid(), getegid()) != 0) {
    // The result keeps the target's owner, who could read its text already.
  }
  (void)make_private(result);
  // Where the work file cannot get its name back, it stays under the name beside the target.
  if (linked && !link_descriptor(result, AT_FDCWD, work_name)) return;
  (void)unlinkat(bound.directory_descriptor, name, 0);
}

// Whether the file under name beside the target, displaced there by the exchange, is the very
// file the run read, as it was read. Its change time cannot be compared with the one read, since
// the exchange itself sets it: it is kept as it stands now, and any later change shows in it.
error_number check_displaced(const char *name) {
  struct stat displaced;
  if (fstatat(bound.directory_descriptor, name, &displaced, AT_SYMLINK_NOFOLLOW) != 0)
    return mapped_error(errno);
  if (!unchanged_since_read(displaced, false)) return sharing_violation;
  bound.displaced_change_time = displaced.st_ctim;
  return 0;
}

bool exchange(const char *name) {
  return renameat2(bound.directory_descriptor, name, bound.directory_descriptor, bound.entry_name,
                   RENAME_EXCHANGE) == 0;
}

// Exchanges the result under name with the target, then checks what it displaced; where that is
// not the file read as it was read, another program saved or changed it in the meantime, and
// its file goes back under the target's name. Where the file system cannot exchange, the
// target is renamed over once found unchanged, and the instant between is not covered.
// *withdrawable is false where the result stayed in the target's place after a failure.
error_number exchange_into_place(const char *name, bool *withdrawable) {
  *withdrawable = true;
  error_number number = check_source_unchanged();
  if (number != 0) return number;
  if (!exchange(name)) {
    if (errno == ENOENT) return sharing_violation;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return mapped_error(errno);
    if (renameat(bound.directory_descriptor, name, bound.directory_descriptor, bound.entry_name) !=
        0)
      return mapped_error(errno);
    return 0;
  }
  number = check_displaced(name);
  if (number == 0) {
    bound.displaced_beside = true;
    return 0;
  }
  // Should even that fail, both texts stay whole: the other program's beside the target.
  if (!exchange(name)) *withdrawable = false;
  return number;
}

// Readies the result beside the target and puts it in the target's place. While the work file
// still has its name in the current directory the result stays private; the source's rights go
// on only once the target's directory is the only road, and once its bytes are on disk, so that
// a run that dies before leaves nothing that anyone but its runner can read.
error_number put_result_in_place(int result, const char *name, bool linked, const char *work_name) {
  error_number number = linked ? remove_work_name(work_name) : 0;
  if (number == 0) number = flush_file(result);
  if (number == 0) number = carry_rights(result);
  // A further name that someone gave the file by now would be a road around the directory.
  struct stat status;
  if (number == 0 && fstat(result, &status) != 0) number = mapped_error(errno);
  if (number == 0 && status.st_nlink != 1) number = access_denied;
  bool withdrawable = true;
  if (number == 0) number = exchange_into_place(name, &withdrawable);
  if (number != 0 && withdrawable) withdraw_result(result, name, linked, work_name);
  return number;
}

// Removes the file that the exchange displaced beside the target, once it is found again as it
// was read and as the exchange left it. Where another file has taken that name, it is left alone:
// 32. Where the old file was written, or its rights changed, after the exchange, through a
// descriptor opened before, that change stands: the
// old file goes back under the target's name, the result is withdrawn as after a refusal, and
// the run reports 32.
error_number remove_displaced(int result) {
  if (!bound.displaced_beside) return 0;
  struct stat now;
  if (fstatat(bound.directory_descriptor, bound.beside_name, &now, AT_SYMLINK_NOFOLLOW) != 0)
    return mapped_error(errno);
  if (!same_file(now, bound.source_status)) return sharing_violation;
  if (!unchanged_since_read(now, false) || !same_time(now.st_ctim, bound.displaced_change_time)) {
    if (!exchange(bound.beside_name)) return mapped_error(errno);
    withdraw_result(result, bound.beside_name, !bound.placed_copy, bound.work_name);
    // The report of the write that stands is what the user needs; the flush only shortens the
    // time in which a power loss could still show the result under the name.
    (void)flush_target_directory(result);
    return sharing_violation;
  }
  if (unlinkat(bound.directory_descriptor, bound.beside_name, 0) != 0) return mapped_error(errno);
  return 0;
}

// Gives the result a name beside the target: a link of the work file where both lie on one file
// system, else a copy made from it. A name someone else holds is passed over for another.
error_number make_result_beside(int *result, bool *linked) {
  for (int attempt = 0; attempt < made_name_attempts; ++attempt) {
    if (!made_name(bound.beside_name, attempt, false)) return path_not_found;
    *result = bound.work_descriptor;
    *linked = link_descriptor(bound.work_descriptor, bound.directory_descriptor, bound.beside_name);
    if (*linked) return 0;
    if (errno == EEXIST) continue;
    if (!link_needs_copy(errno)) return mapped_error(errno);
    const error_number number = copy_work_file_beside(bound.beside_name, result);
    if (number != file_exists) return number;
  }
  return file_exists;
}

} // namespace

} // namespace posix_room

// The platform operations, in the room's own terms.
using namespace posix_room;

// Bound to the files this run read and wrote: the work file reaches the target's directory from
// its descriptor, and the names serve only to remove the work file's own.
error_number platform_replace(const char *work_name, const char *) {
  if (bound.work_descriptor == no_descriptor || bound.directory_descriptor == no_descriptor)
    return invalid_handle;
  int result = no_descriptor;
  bool linked = false;
  error_number number = make_result_beside(&result, &linked);
  if (number != 0) return number;
  number = put_result_in_place(result, bound.beside_name, linked, work_name);
  if (number != 0) {
    // A copy that failed to go in place is gone again; nothing was written through it since.
    if (!linked) close_unwritten(result);
    return number;
  }
  bound.placed_descriptor = result;
  bound.placed_copy = !linked;
  bound.work_name = work_name;
  return 0;
}

// The result's rights and the exchange are made durable first (the directory's flush alone
// leaves the rights behind on a file system without a journal); only then does the file it
// displaced lose its last name, so that a power loss never finds the old file freed while the
// name does not yet hold the new one, and a write that reached the old file meanwhile is seen. The
// work file's name goes only now where the result is a copy: until the copy was in place, the work
// file was the only whole result.
error_number platform_finish_replacement() {
  const int result = bound.placed_descriptor;
  if (result == no_descriptor) return 0;
  bound.placed_descriptor = no_descriptor;
  error_number number = flush_file(result);
  if (number == 0) number = flush_target_directory(result);
  if (number == 0) number = remove_displaced(result);
  if (bound.placed_copy) {
    if (number == 0) number = remove_work_name(bound.work_name);
    // Nothing was written through the copy's descriptor since it was flushed in place.
    close_unwritten(result);
  }
  return number;
}
