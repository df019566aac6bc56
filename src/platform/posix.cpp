// The POSIX platform: the process entry, the break, and the file operations on POSIX calls,
// with the system's errors mapped to the tool's numbering.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "run/run.h"

namespace {

int word_count;
char **words;

[[noreturn]] void end_on_break(int) {
  _exit(255);
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = end_on_break;
  // Neither call can fail: both name a valid signal and a valid action.
  (void)sigemptyset(&action.sa_mask);
  (void)sigaction(SIGINT, &action, nullptr);
  // A closed pipe is a failed write with its number, not a silent death.
  (void)signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char **argv) {
  install_signal_handlers();
  word_count = argc > 0 ? argc - 1 : 0;
  words = argv + 1;
  run();
}

namespace {

constexpr error_number file_not_found = 2;
constexpr error_number path_not_found = 3;
constexpr error_number too_many_open_files = 4;
constexpr error_number access_denied = 5;
constexpr error_number invalid_handle = 6;
constexpr error_number not_same_device = 17;
constexpr error_number file_exists = 80;
constexpr error_number disk_full = 101;
constexpr error_number write_protected = 150;
constexpr error_number write_fault = 160;
constexpr error_number read_fault = 161;
constexpr error_number general_failure = 162;

struct error_mapping {
  int system_error;
  error_number number;
};

constexpr error_mapping error_table[] = {
    {ENOENT, file_not_found}, {ENOTDIR, path_not_found},     {ENAMETOOLONG, path_not_found},
    {ELOOP, path_not_found},  {EMFILE, too_many_open_files}, {ENFILE, too_many_open_files},
    {EACCES, access_denied},  {EPERM, access_denied},        {EISDIR, access_denied},
    {EBADF, invalid_handle},  {EXDEV, not_same_device},      {EEXIST, file_exists},
    {ENOSPC, disk_full},      {EDQUOT, disk_full},           {EFBIG, disk_full},
    {EROFS, write_protected},
};

// The tool's number for errno; an I/O error is a device fault of the kind the call was.
error_number mapped_error(error_number io_fault = general_failure) {
  const int system_error = errno;
  if (system_error == EIO) return io_fault;
  for (const error_mapping &mapping : error_table)
    if (mapping.system_error == system_error) return mapping.number;
  return general_failure;
}

// Closes a descriptor that nothing was written through, so closing it cannot lose data.
void close_unwritten(int descriptor) {
  (void)close(descriptor);
}

// A file system that keeps no data apart from memory has nothing to flush, and says so.
bool flush_not_supported() {
  return errno == EINVAL || errno == ENOTSUP;
}

error_number flush_file(int descriptor) {
  if (fsync(descriptor) != 0 && !flush_not_supported()) return mapped_error(write_fault);
  return 0;
}

// The directory part of a path, or "." for a name without one.
error_number directory_of(const char *path, char *directory, size_t capacity) {
  const char *last_slash = strrchr(path, '/');
  if (last_slash == nullptr) {
    // Every caller's directory holds PATH_MAX characters, so "." always fits.
    (void)snprintf(directory, capacity, ".");
    return 0;
  }
  size_t length = last_slash == path ? 1 : static_cast<size_t>(last_slash - path);
  if (length >= capacity) return path_not_found;
  memcpy(directory, path, length);
  directory[length] = 0;
  return 0;
}

// Makes a rename in the directory durable, so a power loss cannot bring the old entry back.
error_number flush_directory_of(const char *path) {
  char directory[PATH_MAX];
  error_number number = directory_of(path, directory, sizeof directory);
  if (number != 0) return number;
  int descriptor = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return mapped_error();
  number = flush_file(descriptor);
  close_unwritten(descriptor);
  return number;
}

// Gives the file the target's owner, group and permission bits where the process may set them.
// Where it may not set the group, the group's bits are dropped, so nobody gains access through
// the result that the target did not give them.
error_number take_access_rights(int descriptor, const struct stat &target) {
  mode_t mode = target.st_mode & 07777;
  // Ownership can only be given away by a privileged process; not being one is no failure.
  if (fchown(descriptor, target.st_uid, target.st_gid) != 0) {
    mode &= 0777;
    if (fchown(descriptor, static_cast<uid_t>(-1), target.st_gid) != 0) mode &= ~mode_t{070};
  }
  if (fchmod(descriptor, mode) != 0) return mapped_error();
  return 0;
}

// Readies the written file for its new place: the target's rights, then flushed to disk.
error_number seal(int descriptor, const struct stat &target) {
  error_number number = take_access_rights(descriptor, target);
  if (number == 0) number = flush_file(descriptor);
  return number;
}

error_number copy_contents(int from, int to) {
  static char block[1 << 16];
  for (;;) {
    ssize_t count = read(from, block, sizeof block);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return mapped_error(read_fault);
    if (count == 0) return 0;
    for (ssize_t done = 0; done < count;) {
      ssize_t written = write(to, block + done, static_cast<size_t>(count - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return written == 0 ? disk_full : mapped_error(write_fault);
      done += written;
    }
  }
}

// Across file systems: the result is copied to a new file beside the target and renamed over
// it there; the work file goes only once the result is in place.
error_number replace_across_file_systems(const char *work_name, const char *target,
                                         const struct stat &target_status) {
  char copy_name[PATH_MAX];
  char directory[PATH_MAX];
  error_number number = directory_of(target, directory, sizeof directory);
  if (number != 0) return number;
  int length =
      snprintf(copy_name, sizeof copy_name, "%s/auxi-%ld", directory, static_cast<long>(getpid()));
  if (length < 0 || static_cast<size_t>(length) >= sizeof copy_name) return path_not_found;
  int from = open(work_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return mapped_error();
  int to = open(copy_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) {
    number = mapped_error();
    close_unwritten(from);
    return number;
  }
  number = copy_contents(from, to);
  if (number == 0) number = seal(to, target_status);
  close_unwritten(from);
  if (close(to) != 0 && number == 0) number = mapped_error(write_fault);
  if (number == 0 && rename(copy_name, target) != 0) number = mapped_error();
  if (number != 0) {
    // The copy is incomplete or was refused its place; the text is still whole in both files.
    // What the copy failed with is the number to report, not whether its removal worked.
    (void)unlink(copy_name);
    return number;
  }
  number = flush_directory_of(target);
  if (number == 0 && unlink(work_name) != 0) number = mapped_error();
  return number;
}

} // namespace

error_number platform_open_for_reading(const char *name, system_handle *handle) {
  // Not blocking: opening a pipe without a writer would otherwise wait forever.
  int descriptor = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return mapped_error();
  struct stat status;
  error_number number = fstat(descriptor, &status) != 0 ? mapped_error()
                        : S_ISREG(status.st_mode)       ? 0
                                                        : access_denied;
  if (number != 0) {
    close_unwritten(descriptor);
    return number;
  }
  // The no-wait flag stays: it changes nothing for a regular file.
  *handle = descriptor;
  return 0;
}

error_number platform_create_new(const char *name, system_handle *handle) {
  int descriptor =
      open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (descriptor < 0) return mapped_error();
  *handle = descriptor;
  return 0;
}

error_number platform_read(system_handle handle, char *buffer, uint16_t size, uint16_t *count) {
  for (;;) {
    ssize_t delivered = read(handle, buffer, size);
    if (delivered < 0 && errno == EINTR) continue;
    if (delivered < 0) return mapped_error(read_fault);
    *count = static_cast<uint16_t>(delivered);
    return 0;
  }
}

error_number platform_write(system_handle handle, const char *buffer, uint16_t size,
                            uint16_t *count) {
  uint16_t placed = 0;
  while (placed < size) {
    ssize_t written = write(handle, buffer + placed, size - placed);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      *count = placed;
      return mapped_error(write_fault);
    }
    if (written == 0) break;
    placed = static_cast<uint16_t>(placed + written);
  }
  *count = placed;
  return 0;
}

error_number platform_close(system_handle handle) {
  if (close(handle) != 0) return mapped_error(write_fault);
  return 0;
}

error_number platform_delete(const char *name) {
  if (unlink(name) != 0) return mapped_error();
  return 0;
}

error_number platform_replace(const char *work_name, const char *target) {
  struct stat target_status;
  if (stat(target, &target_status) != 0) return mapped_error();
  int descriptor = open(work_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return mapped_error();
  error_number number = seal(descriptor, target_status);
  close_unwritten(descriptor);
  if (number != 0) return number;
  // One rename replaces the target (or a link at its name) in a single step.
  if (rename(work_name, target) == 0) return flush_directory_of(target);
  if (errno != EXDEV) return mapped_error();
  return replace_across_file_systems(work_name, target, target_status);
}

bool platform_is_character_device(system_handle handle) {
  struct stat status;
  return fstat(handle, &status) == 0 && S_ISCHR(status.st_mode);
}

void platform_exit(int status) {
  _exit(status);
}

int platform_word_count() {
  return word_count;
}

const char *platform_word(int index) {
  return words[index];
}
