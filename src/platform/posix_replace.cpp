// SPDX-License-Identifier: MIT
// The POSIX room's replacement: the result, linked or copied beside the source from the work
// file's descriptor, takes the source's rights exactly, is flushed to disk, and is renamed over
// the source once the source is found unchanged; the finishing step makes that durable.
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

// The names this room makes are built by the two routines below, so that the C library's
// formatter, and the pages of code it would map, stay out of the run. Each appends to the
// zero-ended name and returns false, leaving it cut short, where the whole does not fit.
bool append_text(char *name, size_t capacity, const char *text) {
  size_t length = strlen(name);
  size_t text_length = strlen(text);
  if (length + text_length >= capacity) return false;
  memcpy(name + length, text, text_length + 1);
  return true;
}

bool append_number(char *name, size_t capacity, unsigned long number) {
  char digits[24];
  size_t digit_count = 0;
  do {
    digits[digit_count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  size_t length = strlen(name);
  if (length + digit_count >= capacity) return false;
  for (size_t index = 0; index < digit_count; ++index)
    name[length + index] = digits[digit_count - 1 - index];
  name[length + digit_count] = 0;
  return true;
}

// The name beside the target under which the result waits for its place: the work file's name,
// a dash and this process's number ("auxi-PID").
error_number beside_name(char *name, size_t capacity) {
  name[0] = 0;
  bool fits = append_text(name, capacity, work_file_name) && append_text(name, capacity, "-") &&
              append_number(name, capacity, static_cast<unsigned long>(getpid()));
  return fits ? 0 : path_not_found;
}

// The name by which the system shows this process's open descriptor, which links its file
// without a privilege.
constexpr size_t descriptor_name_capacity = 32;

void descriptor_name(char (&name)[descriptor_name_capacity], int descriptor) {
  name[0] = 0;
  // "/proc/self/fd/" and any descriptor's number always fit.
  (void)(append_text(name, sizeof name, "/proc/self/fd/") &&
         append_number(name, sizeof name, static_cast<unsigned long>(descriptor)));
}

// Links the work file itself beside the target; false with errno set where the system cannot
// (another file system, no /proc, a file system without links).
bool link_work_file_beside(const char *name) {
  // The link of a descriptor itself needs a privilege; its /proc name serves everyone else.
  if (linkat(bound.work_descriptor, "", bound.directory_descriptor, name, AT_EMPTY_PATH) == 0)
    return true;
  char descriptor_path[descriptor_name_capacity];
  descriptor_name(descriptor_path, bound.work_descriptor);
  return linkat(AT_FDCWD, descriptor_path, bound.directory_descriptor, name, AT_SYMLINK_FOLLOW) ==
         0;
}

// Whether a link that failed with system_error failed only because the system gives no link here.
bool link_needs_copy(int system_error) {
  return system_error == EXDEV || system_error == ENOENT || system_error == EPERM ||
         system_error == EMLINK || system_error == EOPNOTSUPP;
}

error_number copy_work_file(int to) {
  static char block[1 << 16];
  off_t offset = 0;
  for (;;) {
    ssize_t count = pread(bound.work_descriptor, block, sizeof block, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return mapped_error(errno, read_fault);
    if (count == 0) return 0;
    size_t written = 0;
    error_number number = write_all(to, block, static_cast<size_t>(count), &written);
    if (number != 0) return number;
    if (written < static_cast<size_t>(count)) return disk_full;
    offset += count;
  }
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

// Gives the result every extended attribute of the source (its access list among them) and
// takes from it every one the source does not have, such as an inherited default access list.
error_number carry_attributes(int to) {
  ssize_t source_length =
      flistxattr(bound.source_descriptor, source_attribute_names, attribute_list_capacity);
  if (source_length < 0 && errno != ENOTSUP) return refused_attribute(errno);
  if (source_length < 0) source_length = 0;
  for (const char *name = source_attribute_names; name < source_attribute_names + source_length;
       name += strlen(name) + 1) {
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
    if (!listed(source_attribute_names, source_length, name) && fremovexattr(to, name) != 0 &&
        errno != ENODATA)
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
  if (linked && linkat(result, "", AT_FDCWD, work_name, AT_EMPTY_PATH) != 0) {
    char descriptor_path[descriptor_name_capacity];
    descriptor_name(descriptor_path, result);
    // Where the work file cannot get its name back, it stays under the name beside the target.
    if (linkat(AT_FDCWD, descriptor_path, AT_FDCWD, work_name, AT_SYMLINK_FOLLOW) != 0) return;
  }
  (void)unlinkat(bound.directory_descriptor, name, 0);
}

// Readies the result beside the target and renames it over the target once the target is
// found unchanged. While the work file still has its name in the current directory the result
// stays private; the source's rights go on only once the target's directory is the only road.
error_number put_result_in_place(int result, const char *name, bool linked, const char *work_name) {
  error_number number = linked ? remove_work_name(work_name) : 0;
  struct stat status;
  if (number == 0 && fstat(result, &status) != 0) number = mapped_error(errno);
  // A further name that someone gave the file meanwhile would be a road around the directory.
  if (number == 0 && status.st_nlink != 1) number = access_denied;
  if (number == 0) number = carry_rights(result);
  if (number == 0) number = flush_file(result);
  if (number == 0) number = check_source_unchanged();
  if (number == 0 &&
      renameat(bound.directory_descriptor, name, bound.directory_descriptor, bound.entry_name) != 0)
    number = mapped_error(errno);
  if (number != 0) withdraw_result(result, name, linked, work_name);
  return number;
}

} // namespace

} // namespace posix_room

// The platform operations, in the room's own terms.
using namespace posix_room;

// Bound to the files this run read and wrote: the work file reaches the target's directory by a
// link of its descriptor where both lie on one file system, else as a copy made from that
// descriptor; the names serve only to remove the work file's own.
error_number platform_replace(const char *work_name, const char *) {
  if (bound.work_descriptor == no_descriptor || bound.directory_descriptor == no_descriptor)
    return invalid_handle;
  char name[32];
  error_number number = beside_name(name, sizeof name);
  if (number != 0) return number;
  int result = bound.work_descriptor;
  const bool linked = link_work_file_beside(name);
  if (!linked && !link_needs_copy(errno)) return mapped_error(errno);
  if (!linked && (number = copy_work_file_beside(name, &result)) != 0) return number;
  number = put_result_in_place(result, name, linked, work_name);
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

// The work file's name goes only now where the result is a copy: until the copy was in place,
// the work file was the only whole result.
error_number platform_finish_replacement() {
  const int result = bound.placed_descriptor;
  if (result == no_descriptor) return 0;
  bound.placed_descriptor = no_descriptor;
  error_number number = flush_target_directory(result);
  if (bound.placed_copy) {
    if (number == 0) number = remove_work_name(bound.work_name);
    // Nothing was written through the copy's descriptor since it was flushed in place.
    close_unwritten(result);
  }
  return number;
}
