// SPDX-License-Identifier: MIT
// The floor under linelimit's time: the same file steps with no text work, so that bench/run can
// say how far the text work keeps the tool above what the disk and the kernel cost.
//
//   floor durable PLAN FILE   replaces FILE in place through ./auxi, durably, as linelimit does:
//                             1 MiB blocks read and written into a new ./auxi (exclusive, 0600),
//                             the file's permission bits, a flush, the rename over FILE and a
//                             flush of its directory. PLAN says when write-back starts:
//                               end    only at the flush before the rename;
//                               start  every 4 MiB, started and not waited for;
//                               wait   every 4 MiB, waiting for the range 8 MiB back;
//                             and with "-drop" after start or wait, the same, letting the
//                             system drop the file's pages every 4 MiB read, as linelimit
//                             does, rather than all at once when the replaced file is freed.
//   floor copy IN OUT         a plain copy in 1 MiB blocks of read and write over OUT, no flush.
//
// Any failure ends it with a message and status 1, so that bench/run never times a failed run.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t block_size = 1 << 20;
constexpr off_t write_back_step = 4 << 20;
constexpr off_t wait_distance = 8 << 20;

enum class flush_plan { end, start, wait };
constexpr off_t page_drop_step = 4 << 20;

char block[block_size];

// The program ends here whatever happens: a message that cannot be shown leaves the status.
[[noreturn]] void fail(const char *what, const char *name) {
  (void)dprintf(STDERR_FILENO, "floor: %s %s: %m\n", what, name);
  _exit(1);
}

void write_all(int descriptor, const char *bytes, size_t size, const char *name) {
  while (size > 0) {
    ssize_t written = write(descriptor, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail("cannot write", name);
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

// Starts write-back of the step just written, and with the wait plan waits for the step that lies
// wait_distance back, so that at most that much is in flight.
void start_write_back(int descriptor, flush_plan plan, off_t written, const char *name) {
  off_t step_start = written - write_back_step;
  if (sync_file_range(descriptor, step_start, write_back_step, SYNC_FILE_RANGE_WRITE) != 0)
    fail("cannot start write-back of", name);
  off_t waited = written - wait_distance;
  if (plan != flush_plan::wait || waited < 0) return;
  unsigned int flags =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (sync_file_range(descriptor, waited, write_back_step, flags) != 0)
    fail("cannot wait for write-back of", name);
}

// Copies everything from one descriptor to the other, starting write-back as the plan says, and
// letting the source's pages go every step read where drops_source_pages says so.
void copy(int from, int to, flush_plan plan, bool drops_source_pages, const char *from_name,
          const char *to_name) {
  off_t written = 0;
  off_t next_write_back = write_back_step;
  for (;;) {
    ssize_t count = read(from, block, block_size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("cannot read", from_name);
    if (count == 0) return;
    write_all(to, block, static_cast<size_t>(count), to_name);
    written += count;
    if (drops_source_pages && written % page_drop_step == 0 &&
        posix_fadvise(from, written - page_drop_step, page_drop_step, POSIX_FADV_DONTNEED) != 0)
      fail("cannot let go of the pages of", from_name);
    if (plan == flush_plan::end) continue;
    for (; written >= next_write_back; next_write_back += write_back_step)
      start_write_back(to, plan, next_write_back, to_name);
  }
}

void flush_directory_of(const char *path) {
  char directory[4096];
  const char *last_slash = strrchr(path, '/');
  size_t length = last_slash == nullptr ? 0 : static_cast<size_t>(last_slash - path);
  if (last_slash == path) length = 1;
  if (length >= sizeof directory) fail("path too long:", path);
  if (length == 0) {
    directory[0] = '.';
    length = 1;
  } else {
    memcpy(directory, path, length);
  }
  directory[length] = 0;
  int descriptor = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0 || fsync(descriptor) != 0) fail("cannot flush the directory", directory);
  close(descriptor);
}

void replace_durably(flush_plan plan, bool drops_source_pages, const char *name) {
  const char *work_name = "auxi";
  int from = open(name, O_RDONLY | O_CLOEXEC);
  if (from < 0) fail("cannot open", name);
  struct stat status;
  if (fstat(from, &status) != 0) fail("cannot look at", name);
  int to = open(work_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) fail("cannot create", work_name);
  copy(from, to, plan, drops_source_pages, name, work_name);
  if (fchmod(to, status.st_mode & 07777) != 0) fail("cannot set the rights of", work_name);
  if (fsync(to) != 0) fail("cannot flush", work_name);
  if (close(to) != 0) fail("cannot close", work_name);
  close(from);
  if (rename(work_name, name) != 0) fail("cannot rename over", name);
  flush_directory_of(name);
}

void copy_plainly(const char *from_name, const char *to_name) {
  int from = open(from_name, O_RDONLY | O_CLOEXEC);
  if (from < 0) fail("cannot open", from_name);
  int to = open(to_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (to < 0) fail("cannot create", to_name);
  copy(from, to, flush_plan::end, false, from_name, to_name);
  if (close(to) != 0) fail("cannot close", to_name);
  close(from);
}

struct plan_name {
  const char *name;
  flush_plan plan;
  bool drops_source_pages;
};
constexpr plan_name plan_names[] = {{"end", flush_plan::end, false},
                                    {"start", flush_plan::start, false},
                                    {"wait", flush_plan::wait, false},
                                    {"start-drop", flush_plan::start, true},
                                    {"wait-drop", flush_plan::wait, true}};

[[noreturn]] void usage() {
  (void)dprintf(STDERR_FILENO, "usage: floor durable end|start|wait|start-drop|wait-drop FILE\n"
                               "       floor copy IN OUT\n");
  _exit(2);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) usage();
  if (strcmp(argv[1], "copy") == 0) {
    copy_plainly(argv[2], argv[3]);
    return 0;
  }
  if (strcmp(argv[1], "durable") != 0) usage();
  const plan_name *chosen = nullptr;
  for (const plan_name &each : plan_names)
    if (strcmp(argv[2], each.name) == 0) chosen = &each;
  if (chosen == nullptr) usage();
  replace_durably(chosen->plan, chosen->drops_source_pages, argv[3]);
  return 0;
}
