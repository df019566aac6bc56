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

#include <atomic>

#ifdef __linux__
#include <linux/aio_abi.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#endif

#include "platform/platform.h"
#include "platform/transfer_block.h"
#include "run/run.h"

namespace {

int word_count;
char **words;

void write_out_on_break();

[[noreturn]] void end_on_break(int) {
  write_out_on_break();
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

// Writes the bytes with as many calls as it takes and sets *placed to the number placed; a call
// that places nothing ends it early with no error, as a full disk may. Safe in a signal handler.
error_number write_all(int descriptor, const char *bytes, size_t size, size_t *placed) {
  size_t done = 0;
  while (done < size) {
    ssize_t written = write(descriptor, bytes + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      *placed = done;
      return mapped_error(write_fault);
    }
    if (written == 0) break;
    done += static_cast<size_t>(written);
  }
  *placed = done;
  return 0;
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

error_number read_some(int descriptor, char *buffer, size_t size, size_t *delivered) {
  for (;;) {
    ssize_t count = read(descriptor, buffer, size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return mapped_error(read_fault);
    *delivered = static_cast<size_t>(count);
    return 0;
  }
}

error_number copy_contents(int from, int to) {
  static char block[1 << 16];
  for (;;) {
    size_t count = 0;
    error_number number = read_some(from, block, sizeof block, &count);
    if (number != 0 || count == 0) return number;
    size_t placed = 0;
    number = write_all(to, block, count, &placed);
    if (number != 0) return number;
    if (placed < count) return disk_full;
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

// Transfer blocks. Regular files are read ahead and written behind in large blocks, as a
// system's own disk buffers would do, so that system calls do not follow the core's records.
// One file is read ahead and one written behind at a time (the run needs no more); any further
// file is transferred directly.
constexpr size_t transfer_block_size = LINELIMIT_TRANSFER_BLOCK;
constexpr size_t block_capacity = transfer_block_size > 0 ? transfer_block_size : 1;

// Every this many bytes written out, a flush of the work file to disk is started that runs while
// the rest is processed, so that the flush before the replacement waits only for what came
// after the last one.
constexpr off_t early_flush_step = 4 << 20;

constexpr int no_descriptor = -1;

struct read_ahead_block {
  int descriptor = no_descriptor;
  size_t position = 0; // next byte to deliver
  size_t fill = 0;     // end of the bytes read
  char bytes[block_capacity];
};

// The break handler writes out what this holds, so what it reads is atomic and stored only once
// the bytes it counts are in place.
struct write_behind_block {
  std::atomic<int> descriptor{no_descriptor};
  std::atomic<size_t> fill{0};
  off_t written_out = 0;   // bytes placed in the file so far
  off_t flush_started = 0; // what written_out was when the last early flush started
  char bytes[block_capacity];
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free,
              "the break handler may only read lock-free atomics");

read_ahead_block source_block;
write_behind_block work_block;

// The early flush runs in the kernel, so the tool stays one thread: through an io_uring ring
// where the system gives one, since its flush runs in a kernel worker on any processor and the
// ring costs nothing to release; else through the older asynchronous requests, whose flush runs
// in a worker on this processor and whose context the end of the process waits some
// milliseconds to retire. Where both are refused, nothing starts early and the flush before the
// replacement does all the work.
#ifdef __linux__
enum class flush_road : uint8_t { untried, ring, requests, refused };

// The parts of an io_uring ring that one request at a time needs, shared with the kernel.
struct flush_ring {
  unsigned *submission_tail;
  unsigned *submission_mask;
  unsigned *submission_array;
  unsigned *completion_head;
  unsigned *completion_tail;
  unsigned *completion_mask;
  io_uring_sqe *entries;
  io_uring_cqe *completions;
  int descriptor;
};

struct early_flush_state {
  flush_road road = flush_road::untried;
  bool running = false;
  flush_ring ring{};
  aio_context_t context = 0;
  iocb request{};
};
early_flush_state early_flush;

// A part of the ring, at the byte offset that the kernel gives for it in the mapping.
template <typename part>
part *ring_part(void *base, uint32_t offset) {
  return static_cast<part *>(static_cast<void *>(static_cast<char *>(base) + offset));
}

// A ring of one entry, its queues mapped in one piece as every kernel since 5.4 offers. The ring
// and its mappings stay to the end of the process.
bool set_up_ring() {
  io_uring_params parameters{};
  long descriptor = syscall(__NR_io_uring_setup, 1, &parameters);
  if (descriptor < 0) return false;
  const size_t submission_size = parameters.sq_off.array + parameters.sq_entries * sizeof(unsigned);
  const size_t completion_size =
      parameters.cq_off.cqes + parameters.cq_entries * sizeof(io_uring_cqe);
  const size_t entries_size = parameters.sq_entries * sizeof(io_uring_sqe);
  const int ring_descriptor = static_cast<int>(descriptor);
  void *queues = MAP_FAILED;
  void *entries = MAP_FAILED;
  if ((parameters.features & IORING_FEAT_SINGLE_MMAP) != 0) {
    queues = mmap(nullptr, submission_size > completion_size ? submission_size : completion_size,
                  PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_descriptor,
                  IORING_OFF_SQ_RING);
    entries = mmap(nullptr, entries_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                   ring_descriptor, IORING_OFF_SQES);
  }
  if (queues == MAP_FAILED || entries == MAP_FAILED) {
    // Nothing went through the ring: closing it loses nothing, and the older road is tried.
    close_unwritten(ring_descriptor);
    return false;
  }
  flush_ring &ring = early_flush.ring;
  ring.submission_tail = ring_part<unsigned>(queues, parameters.sq_off.tail);
  ring.submission_mask = ring_part<unsigned>(queues, parameters.sq_off.ring_mask);
  ring.submission_array = ring_part<unsigned>(queues, parameters.sq_off.array);
  ring.completion_head = ring_part<unsigned>(queues, parameters.cq_off.head);
  ring.completion_tail = ring_part<unsigned>(queues, parameters.cq_off.tail);
  ring.completion_mask = ring_part<unsigned>(queues, parameters.cq_off.ring_mask);
  ring.completions = ring_part<io_uring_cqe>(queues, parameters.cq_off.cqes);
  ring.entries = static_cast<io_uring_sqe *>(entries);
  ring.descriptor = ring_descriptor;
  return true;
}

flush_road first_road() {
  if (set_up_ring()) return flush_road::ring;
  if (syscall(SYS_io_setup, 1, &early_flush.context) == 0) return flush_road::requests;
  return flush_road::refused;
}

// Hands the kernel a flush of the file's data; false when it refused the request.
bool submit_flush(int descriptor) {
  if (early_flush.road == flush_road::ring) {
    flush_ring &ring = early_flush.ring;
    const unsigned tail = *ring.submission_tail;
    const unsigned index = tail & *ring.submission_mask;
    ring.entries[index] = io_uring_sqe{};
    ring.entries[index].opcode = IORING_OP_FSYNC;
    ring.entries[index].fd = descriptor;
    // The kernel's entry keeps the flags of every kind of request in one union.
    ring.entries[index].fsync_flags = IORING_FSYNC_DATASYNC; // NOLINT(*-pro-type-union-access)
    ring.submission_array[index] = index;
    // The kernel reads the entry once it sees the new tail, so the tail goes last.
    __atomic_store_n(ring.submission_tail, tail + 1, __ATOMIC_RELEASE);
    return syscall(__NR_io_uring_enter, ring.descriptor, 1, 0, 0, nullptr, 0) == 1;
  }
  early_flush.request = iocb{};
  early_flush.request.aio_fildes = static_cast<uint32_t>(descriptor);
  early_flush.request.aio_lio_opcode = IOCB_CMD_FDSYNC;
  iocb *requests[] = {&early_flush.request};
  return syscall(SYS_io_submit, early_flush.context, 1, requests) == 1;
}

enum class flush_state : uint8_t { running, done, lost };

// Whether the running flush is done, looked at in passing or waited for; *result is its outcome,
// 0 or minus the error. Lost when the request cannot be looked after any more.
flush_state flush_result(bool wait, long *result) {
  if (early_flush.road == flush_road::ring) {
    flush_ring &ring = early_flush.ring;
    const unsigned head = *ring.completion_head;
    while (__atomic_load_n(ring.completion_tail, __ATOMIC_ACQUIRE) == head) {
      if (!wait) return flush_state::running;
      if (syscall(__NR_io_uring_enter, ring.descriptor, 0, 1, IORING_ENTER_GETEVENTS, nullptr, 0) <
              0 &&
          errno != EINTR)
        return flush_state::lost;
    }
    *result = ring.completions[head & *ring.completion_mask].res;
    __atomic_store_n(ring.completion_head, head + 1, __ATOMIC_RELEASE);
    return flush_state::done;
  }
  io_event event{};
  timespec no_time{};
  long count;
  do {
    count = syscall(SYS_io_getevents, early_flush.context, wait ? 1 : 0, 1, &event,
                    wait ? nullptr : &no_time);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return flush_state::lost;
  if (count == 0) return flush_state::running;
  *result = event.res;
  return flush_state::done;
}

// Starts the next early flush once enough was written since the last one. The road is chosen
// only then, so a small file never pays for setting it up.
void start_early_flush(write_behind_block &block) {
  if (early_flush.road == flush_road::refused || early_flush.running ||
      block.written_out - block.flush_started < early_flush_step)
    return;
  if (early_flush.road == flush_road::untried) early_flush.road = first_road();
  if (early_flush.road == flush_road::refused) return;
  if (!submit_flush(block.descriptor.load())) {
    early_flush.road = flush_road::refused;
    return;
  }
  early_flush.running = true;
  block.flush_started = block.written_out;
}

// The outcome of a running early flush: looked at in passing, or waited for. Its failure is the
// failure of a flush to disk, with the number that flush would give.
error_number early_flush_outcome(bool wait) {
  if (!early_flush.running) return 0;
  long result = 0;
  flush_state state = flush_result(wait, &result);
  if (state == flush_state::running) return 0;
  early_flush.running = false;
  if (state == flush_state::lost) {
    // The flush before the replacement still writes everything and reports its own failure.
    early_flush.road = flush_road::refused;
    return 0;
  }
  if (result >= 0) return 0;
  errno = static_cast<int>(-result);
  return flush_not_supported() ? 0 : mapped_error(write_fault);
}

error_number stop_early_flushes() {
  return early_flush_outcome(true);
}
#else
void start_early_flush(write_behind_block &) {}
error_number early_flush_outcome(bool) {
  return 0;
}
error_number stop_early_flushes() {
  return 0;
}
#endif

bool is_read_ahead(int descriptor) {
  return descriptor != no_descriptor && descriptor == source_block.descriptor;
}

void start_reading_ahead(int descriptor) {
  if (transfer_block_size == 0 || source_block.descriptor != no_descriptor) return;
  source_block.descriptor = descriptor;
  source_block.position = 0;
  source_block.fill = 0;
}

void stop_reading_ahead() {
  source_block.descriptor = no_descriptor;
}

// Delivers from the block, refilling it when it is used up. A failed refill leaves the block
// empty, so the next read tries again where the file stands.
error_number read_ahead(char *buffer, uint16_t size, uint16_t *count) {
  read_ahead_block &block = source_block;
  if (block.position == block.fill) {
    size_t delivered = 0;
    error_number number = read_some(block.descriptor, block.bytes, transfer_block_size, &delivered);
    if (number != 0) return number;
    block.position = 0;
    block.fill = delivered;
  }
  size_t available = block.fill - block.position;
  size_t taken = available < size ? available : size;
  memcpy(buffer, block.bytes + block.position, taken);
  block.position += taken;
  *count = static_cast<uint16_t>(taken);
  return 0;
}

bool is_written_behind(int descriptor) {
  return descriptor != no_descriptor && descriptor == work_block.descriptor.load();
}

void start_writing_behind(int descriptor) {
  if (transfer_block_size == 0 || work_block.descriptor.load() != no_descriptor) return;
  work_block.fill.store(0);
  work_block.written_out = 0;
  work_block.flush_started = 0;
  work_block.descriptor.store(descriptor);
}

// Writes out what the block holds and empties it, also when that failed: the bytes that did not
// reach the file are lost as those of a failed direct write are. A write that placed fewer
// bytes than the block held is a full disk.
error_number write_out_block() {
  write_behind_block &block = work_block;
  int descriptor = block.descriptor.load();
  if (descriptor == no_descriptor) return 0;
  // A break meanwhile would write the same bytes again: it waits until the block is empty.
  sigset_t break_only, previous;
  sigemptyset(&break_only);
  sigaddset(&break_only, SIGINT);
  // It cannot fail with a valid signal set and a valid request.
  (void)pthread_sigmask(SIG_BLOCK, &break_only, &previous);
  size_t fill = block.fill.load();
  size_t placed = 0;
  error_number number = write_all(descriptor, block.bytes, fill, &placed);
  block.fill.store(0);
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  block.written_out += static_cast<off_t>(placed);
  if (number == 0 && placed < fill) number = disk_full;
  if (number == 0) number = early_flush_outcome(false);
  if (number == 0) start_early_flush(block);
  return number;
}

// Takes the bytes into the block, writing it out whenever it is full. A failure is returned at
// once: what the block held is lost with it, as the bytes of a failed direct write are.
error_number write_behind(const char *buffer, uint16_t size, uint16_t *count) {
  write_behind_block &block = work_block;
  size_t taken = 0;
  while (taken < size) {
    size_t fill = block.fill.load(std::memory_order_relaxed);
    size_t room = transfer_block_size - fill;
    size_t part = size - taken < room ? size - taken : room;
    memcpy(block.bytes + fill, buffer + taken, part);
    block.fill.store(fill + part, std::memory_order_release);
    taken += part;
    if (fill + part < transfer_block_size) continue;
    if (error_number number = write_out_block(); number != 0) return number;
  }
  *count = size;
  return 0;
}

error_number stop_writing_behind() {
  error_number number = write_out_block();
  error_number flush_number = stop_early_flushes();
  if (number == 0) number = flush_number;
  work_block.descriptor.store(no_descriptor);
  return number;
}

// Only async-signal-safe calls: the break may come at any point of the run.
void write_out_on_break() {
  int descriptor = work_block.descriptor.load(std::memory_order_acquire);
  size_t fill = work_block.fill.load(std::memory_order_acquire);
  if (descriptor == no_descriptor || fill == 0) return;
  size_t placed = 0;
  // The process ends on the break whatever happens here; no one is left to tell of a failure.
  (void)write_all(descriptor, work_block.bytes, fill, &placed);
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
  start_reading_ahead(descriptor);
  *handle = descriptor;
  return 0;
}

error_number platform_create_new(const char *name, system_handle *handle) {
  int descriptor =
      open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (descriptor < 0) return mapped_error();
  start_writing_behind(descriptor);
  *handle = descriptor;
  return 0;
}

error_number platform_read(system_handle handle, char *buffer, uint16_t size, uint16_t *count) {
  if (is_read_ahead(handle)) return read_ahead(buffer, size, count);
  size_t delivered = 0;
  error_number number = read_some(handle, buffer, size, &delivered);
  if (number == 0) *count = static_cast<uint16_t>(delivered);
  return number;
}

error_number platform_write(system_handle handle, const char *buffer, uint16_t size,
                            uint16_t *count) {
  if (is_written_behind(handle)) return write_behind(buffer, size, count);
  size_t placed = 0;
  error_number number = write_all(handle, buffer, size, &placed);
  *count = static_cast<uint16_t>(placed);
  return number;
}

error_number platform_close(system_handle handle) {
  error_number number = 0;
  if (is_read_ahead(handle)) stop_reading_ahead();
  if (is_written_behind(handle)) number = stop_writing_behind();
  if (close(handle) != 0 && number == 0) number = mapped_error(write_fault);
  return number;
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

text_conventions platform_text_conventions() {
  return {false, false};
}

bool platform_is_character_device(system_handle handle) {
  struct stat status;
  return fstat(handle, &status) == 0 && S_ISCHR(status.st_mode);
}

void platform_exit(int status) {
  // The run ends here after a failure report too, with the work file still open: what it holds
  // goes to the file now. A failure of that write has no one left to hear it, and the report
  // already carries the number that ended the run.
  (void)write_out_block();
  _exit(status);
}

int platform_word_count() {
  return word_count;
}

const char *platform_word(int index) {
  return words[index];
}
