// SPDX-License-Identifier: MIT
// The recorder: a FUSE file system that serves one file, disk, backed by an image, and logs
// every write to it (offset and bytes) and every flush in the order it serves them. A loop
// device on disk is then a disk whose every write and cache flush is on record. Writing a line
// to the second file, mark, logs a marker in the same order, so that a test can say where in
// the recording something happened.
//
// The log is a sequence of records, each a record_head and, for writes and markers, the bytes:
//   'W' offset length bytes   a write;
//   'Z' offset length         a range made to read as zeros (a discard or write of zeros);
//   'F' 0 0                   a flush: everything served before it is on the disk;
//   'C' 0 0                   a descriptor of disk closed, which asks nothing of the disk;
//   'M' 0 length text         a marker;
//   'E' offset length text    a request failed on purpose, and what failed it.
// With LINELIMIT_CRASH_FAULT=ERRNO,KIND,K,STICKY set (ERRNO EIO, ENOSPC or EROFS, KIND write or
// flush, STICKY once or sticky), the K-th request of that kind served after the marker "start"
// fails with ERRNO, and where sticky, every one of that kind after it too. A write that fails
// leaves the image as it was; a discard or write of zeros counts as a write.
// Usage: [LINELIMIT_CRASH_FAULT=...] linelimit_crash_recorder IMAGE LOG MOUNTPOINT
#define FUSE_USE_VERSION 35
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "record_format.h"

namespace {

int image = -1;
off_t image_size = 0;

constexpr const char *disk_path = "/disk";
constexpr const char *mark_path = "/mark";

// The log, gathered in a buffer of its own and written out whenever that fills.
int log_descriptor = -1;
bool log_failed = false;
char log_buffer[1 << 20];
size_t log_filled = 0;

void write_out(const char *bytes, size_t length) {
  while (length > 0 && !log_failed) {
    const ssize_t count = write(log_descriptor, bytes, length);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) log_failed = true;
    if (count <= 0) return;
    bytes += count;
    length -= static_cast<size_t>(count);
  }
}

void append(const void *bytes, size_t length) {
  if (log_filled + length > sizeof log_buffer) {
    write_out(log_buffer, log_filled);
    log_filled = 0;
  }
  if (length > sizeof log_buffer) {
    write_out(static_cast<const char *>(bytes), length);
    return;
  }
  memcpy(log_buffer + log_filled, bytes, length);
  log_filled += length;
}

void log_record(char kind, uint64_t offset, uint64_t length, const void *bytes) {
  const record_head head{static_cast<uint8_t>(kind), {}, offset, length};
  append(&head, sizeof head);
  if (bytes != nullptr && length > 0) append(bytes, length);
}

// The fault to serve, if any: the request counts start at the marker "start".
struct fault_setting {
  int error = 0; // 0: no fault
  const char *error_name = "";
  bool on_writes = false;
  unsigned long first = 0;
  bool sticky = false;
  bool counting = false;
  unsigned long writes_seen = 0;
  unsigned long flushes_seen = 0;
};
fault_setting fault;

bool read_fault_setting(const char *text) {
  static const struct {
    const char *name;
    int error;
  } errors[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS}};
  char words[4][16];
  const char *at = text;
  for (char(&word)[16] : words) {
    const size_t length = strcspn(at, ",");
    if (length >= sizeof word) return false;
    memcpy(word, at, length);
    word[length] = 0;
    at += length;
    if (*at == ',') ++at;
  }
  const char *name = words[0], *kind = words[1], *persistence = words[3];
  char *number_end = nullptr;
  errno = 0;
  const unsigned long first = strtoul(words[2], &number_end, 10);
  if (*at != 0 || errno != 0 || *number_end != 0 || number_end == words[2] || first == 0)
    return false;
  for (const auto &known : errors)
    if (strcmp(name, known.name) == 0) {
      fault.error = known.error;
      fault.error_name = known.name;
    }
  fault.on_writes = strcmp(kind, "write") == 0;
  fault.first = first;
  fault.sticky = strcmp(persistence, "sticky") == 0;
  return fault.error != 0 && (fault.on_writes || strcmp(kind, "flush") == 0) &&
         (fault.sticky || strcmp(persistence, "once") == 0);
}

// Counts a write or flush served, and tells whether it is to fail; a failure is logged.
bool fails(bool is_write, uint64_t offset) {
  if (fault.error == 0 || !fault.counting) return false;
  const unsigned long number = is_write ? ++fault.writes_seen : ++fault.flushes_seen;
  if (is_write != fault.on_writes) return false;
  if (number != fault.first && !(fault.sticky && number > fault.first)) return false;
  char text[96];
  const int size = snprintf(text, sizeof text, "%s on %s %lu", fault.error_name,
                            is_write ? "write" : "flush", number);
  log_record('E', offset, static_cast<uint64_t>(size), text);
  return true;
}

int get_attributes(const char *path, struct stat *status, fuse_file_info *) {
  memset(status, 0, sizeof *status);
  if (strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
  } else if (strcmp(path, disk_path) == 0) {
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
    status->st_size = image_size;
  } else if (strcmp(path, mark_path) == 0) {
    status->st_mode = S_IFREG | 0200;
    status->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int read_directory(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *,
                   fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOENT;
  for (const char *name : {".", "..", disk_path + 1, mark_path + 1})
    fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int open_file(const char *path, fuse_file_info *file) {
  if (strcmp(path, disk_path) != 0 && strcmp(path, mark_path) != 0) return -ENOENT;
  // Every write of the loop device must reach this process as it is made, not sit in the
  // kernel's cache of the file, or its order against the flushes would be lost.
  file->direct_io = 1;
  file->keep_cache = 0;
  return 0;
}

int read_file(const char *path, char *buffer, size_t size, off_t offset, fuse_file_info *) {
  if (strcmp(path, disk_path) != 0) return 0;
  ssize_t count = pread(image, buffer, size, offset);
  return count < 0 ? -errno : static_cast<int>(count);
}

int write_file(const char *path, const char *bytes, size_t size, off_t offset, fuse_file_info *) {
  if (strcmp(path, mark_path) == 0) {
    log_record('M', 0, size, bytes);
    if (size >= 5 && memcmp(bytes, "start", 5) == 0) fault.counting = true;
    return static_cast<int>(size);
  }
  if (strcmp(path, disk_path) != 0) return -ENOENT;
  if (offset < 0 || static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(image_size))
    return -ENOSPC;
  if (fails(true, static_cast<uint64_t>(offset))) return -fault.error;
  size_t done = 0;
  while (done < size) {
    ssize_t count = pwrite(image, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return count < 0 ? -errno : -EIO;
    done += static_cast<size_t>(count);
  }
  log_record('W', static_cast<uint64_t>(offset), size, bytes);
  return static_cast<int>(size);
}

// The image is scratch, never the disk under test: a flush is recorded, not passed on.
int sync_file(const char *path, int, fuse_file_info *) {
  if (strcmp(path, disk_path) != 0) return 0;
  if (fails(false, 0)) return -fault.error;
  log_record('F', 0, 0, nullptr);
  return 0;
}

// A close asks nothing of the disk; it is logged so that the log shows all that was served.
int close_file(const char *path, fuse_file_info *) {
  if (strcmp(path, disk_path) == 0) log_record('C', 0, 0, nullptr);
  return 0;
}

int allocate(const char *path, int mode, off_t offset, off_t length, fuse_file_info *) {
  if (strcmp(path, disk_path) != 0) return -ENOENT;
  // The loop device asks for these two only, for discards and writes of zeros; both leave the
  // range reading as zeros.
  const int zeroing_modes = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE;
  if ((mode & ~zeroing_modes) != 0 || (mode & ~FALLOC_FL_KEEP_SIZE) == 0) return -EOPNOTSUPP;
  if (offset < 0 || length <= 0 || offset + length > image_size) return -EINVAL;
  if (fails(true, static_cast<uint64_t>(offset))) return -fault.error;
  if (fallocate(image, mode, offset, length) != 0) return -errno;
  log_record('Z', static_cast<uint64_t>(offset), static_cast<uint64_t>(length), nullptr);
  return 0;
}

// The shell's "> mark" opens with truncation; the files keep their sizes.
int truncate_file(const char *path, off_t size, fuse_file_info *) {
  if (strcmp(path, mark_path) == 0) return 0;
  if (strcmp(path, disk_path) == 0) return size == image_size ? 0 : -EPERM;
  return -ENOENT;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    (void)fprintf(stderr, "usage: %s IMAGE LOG MOUNTPOINT\n", argv[0]);
    return 2;
  }
  // No other thread runs yet.
  const char *fault_text = getenv("LINELIMIT_CRASH_FAULT"); // NOLINT(concurrency-mt-unsafe)
  if (fault_text != nullptr && *fault_text != 0 && !read_fault_setting(fault_text)) {
    (void)fprintf(stderr, "LINELIMIT_CRASH_FAULT=%s: not ERRNO,KIND,K,STICKY\n", fault_text);
    return 2;
  }
  image = open(argv[1], O_RDWR | O_CLOEXEC);
  if (image < 0) {
    perror(argv[1]);
    return 1;
  }
  struct stat image_status;
  if (fstat(image, &image_status) != 0) {
    perror(argv[1]);
    return 1;
  }
  image_size = image_status.st_size;
  log_descriptor = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_descriptor < 0) {
    perror(argv[2]);
    return 1;
  }

  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.readdir = read_directory;
  operations.open = open_file;
  operations.read = read_file;
  operations.write = write_file;
  operations.flush = close_file;
  operations.fsync = sync_file;
  operations.fallocate = allocate;
  operations.truncate = truncate_file;
  // In the foreground, so that whoever started it can wait for the log to be whole; on one
  // thread, so that the order served is one order.
  char program[] = "linelimit_crash_recorder", foreground[] = "-f", single[] = "-s";
  char *fuse_arguments[] = {program, foreground, single, argv[3], nullptr};
  const int status = fuse_main(4, fuse_arguments, &operations, nullptr);
  write_out(log_buffer, log_filled);
  if (close(log_descriptor) != 0 || log_failed) {
    (void)fprintf(stderr, "%s: the log could not be written whole\n", argv[2]);
    return 1;
  }
  return status;
}
