// SPDX-License-Identifier: MIT
// The POSIX platform: the process entry, the break, and the file operations on POSIX calls,
// with the system's errors mapped to the tool's numbering.
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <limits.h>
#include <linux/magic.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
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
  // A closed pipe is a failed write with its number, not a silent death; so is a write past a
  // file size limit.
  (void)signal(SIGPIPE, SIG_IGN);
  (void)signal(SIGXFSZ, SIG_IGN);
}

// A standard handle closed at the start is opened on /dev/null, so that no file of the run
// takes its number and a message or report never lands in the work file.
void open_closed_standard_handles() {
  for (int handle = 0; handle <= 2; ++handle) {
    if (fcntl(handle, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is the closed handle's own; where even /dev/null cannot be had,
    // the run goes on and the work file may take the number, as it would have.
    int descriptor = open("/dev/null", O_RDWR);
    if (descriptor >= 0 && descriptor != handle) (void)close(descriptor);
  }
}

} // namespace

int main(int argc, char **argv) {
  open_closed_standard_handles();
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

error_number read_some(int descriptor, char *buffer, size_t size, size_t *delivered) {
  for (;;) {
    ssize_t count = read(descriptor, buffer, size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return mapped_error(read_fault);
    *delivered = static_cast<size_t>(count);
    return 0;
  }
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

// The files the replacement is bound to. The open of the source and the creation of the work
// file keep what the replacement needs from them, so that it looks up no name again to decide
// what replaces what: the work file's descriptor (a duplicate, open to the end), the source's
// descriptor and status as read, and a descriptor of the source's directory with its name there,
// taken once its links were resolved.
struct bound_files {
  int work_descriptor = no_descriptor;
  struct stat work_status {};
  int source_descriptor = no_descriptor;
  struct stat source_status {};
  int directory_descriptor = no_descriptor;
  char entry_name[NAME_MAX + 1] = {};
  // Once in place: the result's descriptor, and whether it is a copy, the work file then still
  // under its name.
  int placed_descriptor = no_descriptor;
  bool placed_copy = false;
  const char *work_name = nullptr;
};
bound_files bound;

constexpr mode_t private_mode = 0600;
constexpr const char *access_list_attribute = "system.posix_acl_access";

// Extended attribute names and values, each at most the size the system allows.
constexpr size_t attribute_list_capacity = 65536;
char source_attribute_names[attribute_list_capacity];
char result_attribute_names[attribute_list_capacity];
char attribute_value[attribute_list_capacity];

// Makes a file readable and writable by its owner only, whatever the umask and whatever access
// list it took from its directory's default.
error_number make_private(int descriptor) {
  if (fchmod(descriptor, private_mode) != 0) return mapped_error();
  if (fremovexattr(descriptor, access_list_attribute) != 0 && errno != ENODATA && errno != ENOTSUP)
    return mapped_error();
  return 0;
}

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

bool same_file(const struct stat &one, const struct stat &other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool same_time(const timespec &one, const timespec &other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

// Resolves every link of the name once and opens the file found through a descriptor of its
// directory, which is kept together with the file's name there and its status.
error_number open_bound_source(const char *name, int *descriptor) {
  static char resolved[PATH_MAX];
  if (realpath(name, resolved) == nullptr) return mapped_error();
  char *last_slash = strrchr(resolved, '/');
  const char *entry = last_slash + 1;
  if (strlen(entry) > NAME_MAX || *entry == 0) return path_not_found;
  // The directory part of a name directly under the root is the root itself.
  *last_slash = 0;
  const char *directory = last_slash == resolved ? "/" : resolved;
  // A path descriptor needs no read right on the directory, only the search right.
  int directory_descriptor = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory_descriptor < 0) return mapped_error();
  // Not blocking: opening a pipe without a writer would otherwise wait forever. A link that
  // took the resolved name meanwhile is refused rather than followed a second time.
  int source = openat(directory_descriptor, entry,
                      O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) {
    error_number number = mapped_error();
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
  if (fstat(descriptor, status) != 0) return mapped_error();
  if (!S_ISREG(status->st_mode) || is_pseudo_file_system(descriptor)) return access_denied;
  if (bound.work_descriptor != no_descriptor && same_file(*status, bound.work_status))
    return file_not_found;
  return 0;
}

void forget_source() {
  if (bound.directory_descriptor != no_descriptor) close_unwritten(bound.directory_descriptor);
  bound.directory_descriptor = no_descriptor;
}

// Whether the source's name in its directory still holds the file that was read, unchanged.
// Anything else means another program saved or moved it during the run.
error_number check_source_unchanged() {
  struct stat now;
  if (fstatat(bound.directory_descriptor, bound.entry_name, &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? sharing_violation : mapped_error();
  const struct stat &then = bound.source_status;
  if (!same_file(now, then) || now.st_size != then.st_size ||
      !same_time(now.st_mtim, then.st_mtim) || !same_time(now.st_ctim, then.st_ctim))
    return sharing_violation;
  return 0;
}

// The name beside the target under which the result waits for its place: "auxi-PID".
error_number beside_name(char *name, size_t capacity) {
  int length = snprintf(name, capacity, "auxi-%ld", static_cast<long>(getpid()));
  if (length < 0 || static_cast<size_t>(length) >= capacity) return path_not_found;
  return 0;
}

// Links the work file itself beside the target; false with errno set where the system cannot
// (another file system, no /proc, a file system without links).
bool link_work_file_beside(const char *name) {
  // The link of a descriptor itself needs a privilege; its /proc name serves everyone else.
  if (linkat(bound.work_descriptor, "", bound.directory_descriptor, name, AT_EMPTY_PATH) == 0)
    return true;
  char descriptor_path[64];
  (void)snprintf(descriptor_path, sizeof descriptor_path, "/proc/self/fd/%d",
                 bound.work_descriptor);
  return linkat(AT_FDCWD, descriptor_path, bound.directory_descriptor, name, AT_SYMLINK_FOLLOW) ==
         0;
}

bool link_needs_copy() {
  return errno == EXDEV || errno == ENOENT || errno == EPERM || errno == EMLINK ||
         errno == EOPNOTSUPP;
}

error_number copy_work_file(int to) {
  static char block[1 << 16];
  off_t offset = 0;
  for (;;) {
    ssize_t count = pread(bound.work_descriptor, block, sizeof block, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return mapped_error(read_fault);
    if (count == 0) return 0;
    size_t placed = 0;
    error_number number = write_all(to, block, static_cast<size_t>(count), &placed);
    if (number != 0) return number;
    if (placed < static_cast<size_t>(count)) return disk_full;
    offset += count;
  }
}

// A private copy of the work file created beside the target, for where it cannot be linked.
error_number copy_work_file_beside(const char *name, int *descriptor) {
  int copy = openat(bound.directory_descriptor, name,
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, private_mode);
  if (copy < 0) return mapped_error();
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
  if (fstatat(AT_FDCWD, work_name, &now, AT_SYMLINK_NOFOLLOW) != 0) return mapped_error();
  if (!same_file(now, bound.work_status)) return sharing_violation;
  if (unlink(work_name) != 0) return mapped_error();
  return 0;
}

bool listed(const char *names, ssize_t length, const char *name) {
  for (const char *listed_name = names; listed_name < names + length;
       listed_name += strlen(listed_name) + 1)
    if (strcmp(listed_name, name) == 0) return true;
  return false;
}

// An attribute that cannot be set is a right that cannot be carried.
error_number refused_attribute() {
  return errno == ENOTSUP || errno == ERANGE || errno == E2BIG ? access_denied : mapped_error();
}

// Gives the result every extended attribute of the source (its access list among them) and
// takes from it every one the source does not have, such as an inherited default access list.
error_number carry_attributes(int to) {
  ssize_t source_length =
      flistxattr(bound.source_descriptor, source_attribute_names, attribute_list_capacity);
  if (source_length < 0 && errno != ENOTSUP) return refused_attribute();
  if (source_length < 0) source_length = 0;
  for (const char *name = source_attribute_names; name < source_attribute_names + source_length;
       name += strlen(name) + 1) {
    ssize_t size =
        fgetxattr(bound.source_descriptor, name, attribute_value, attribute_list_capacity);
    if (size < 0) return refused_attribute();
    if (fsetxattr(to, name, attribute_value, static_cast<size_t>(size), 0) != 0)
      return refused_attribute();
  }
  ssize_t result_length = flistxattr(to, result_attribute_names, attribute_list_capacity);
  if (result_length < 0 && errno != ENOTSUP) return refused_attribute();
  for (const char *name = result_attribute_names; name < result_attribute_names + result_length;
       name += strlen(name) + 1)
    if (!listed(source_attribute_names, source_length, name) && fremovexattr(to, name) != 0 &&
        errno != ENODATA)
      return refused_attribute();
  return 0;
}

// Gives the result the source's owner, group, attributes and permission bits, exactly: a right
// that cannot be given, or that the system narrowed on the way (a set-group-id bit dropped),
// refuses the replacement. The owner goes first, since giving it away clears set-id bits and
// file capabilities; the bits go last, after the access list whose mask they state.
error_number carry_rights(int to) {
  const struct stat &source = bound.source_status;
  if (fchown(to, source.st_uid, source.st_gid) != 0) return mapped_error();
  error_number number = carry_attributes(to);
  if (number != 0) return number;
  if (fchmod(to, source.st_mode & 07777) != 0) return mapped_error();
  struct stat result;
  if (fstat(to, &result) != 0) return mapped_error();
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
    if (errno != EACCES && errno != EPERM) return mapped_error();
    if (syncfs(result) != 0) return mapped_error(write_fault);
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
    char descriptor_path[64];
    (void)snprintf(descriptor_path, sizeof descriptor_path, "/proc/self/fd/%d", result);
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
  if (number == 0 && fstat(result, &status) != 0) number = mapped_error();
  // A further name that someone gave the file meanwhile would be a road around the directory.
  if (number == 0 && status.st_nlink != 1) number = access_denied;
  if (number == 0) number = carry_rights(result);
  if (number == 0) number = flush_file(result);
  if (number == 0) number = check_source_unchanged();
  if (number == 0 &&
      renameat(bound.directory_descriptor, name, bound.directory_descriptor, bound.entry_name) != 0)
    number = mapped_error();
  if (number != 0) withdraw_result(result, name, linked, work_name);
  return number;
}

} // namespace

error_number platform_open_for_reading(const char *name, system_handle *handle) {
  int descriptor = no_descriptor;
  error_number number = open_bound_source(name, &descriptor);
  if (number != 0) return number;
  struct stat status;
  number = check_source(descriptor, &status);
  // Kept for the attributes that the result takes at the replacement.
  int kept = number == 0 ? fcntl(descriptor, F_DUPFD_CLOEXEC, 3) : descriptor;
  if (number == 0 && kept < 0) number = mapped_error();
  if (number != 0) {
    close_unwritten(descriptor);
    forget_source();
    return number;
  }
  bound.source_descriptor = kept;
  bound.source_status = status;
  // The no-wait flag stays: it changes nothing for a regular file.
  start_reading_ahead(descriptor);
  *handle = descriptor;
  return 0;
}

error_number platform_create_new(const char *name, system_handle *handle) {
  // Open for reading too, so that the result can be copied from it to another file system.
  int descriptor =
      open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, private_mode);
  if (descriptor < 0) return mapped_error();
  error_number number = make_private(descriptor);
  struct stat status;
  if (number == 0 && fstat(descriptor, &status) != 0) number = mapped_error();
  int kept = number == 0 ? fcntl(descriptor, F_DUPFD_CLOEXEC, 3) : no_descriptor;
  if (number == 0 && kept < 0) number = mapped_error();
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
  if (!linked && !link_needs_copy()) return mapped_error();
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

// A lone LF is the system's own line end, so it ends a line here as CR and CR LF do. Widths
// count UTF-8 columns when the locale's character set, as LC_ALL, LC_CTYPE and LANG
// choose it, is UTF-8. The process goes back to the C locale after asking, so nothing else of it
// changes. The locale calls are safe here: the tool has one thread.
text_conventions platform_text_conventions() {
  bool utf8 = false;
  if (setlocale(LC_CTYPE, "") != nullptr) {           // NOLINT(concurrency-mt-unsafe)
    const char *character_set = nl_langinfo(CODESET); // NOLINT(concurrency-mt-unsafe)
    utf8 = strcasecmp(character_set, "UTF-8") == 0 || strcasecmp(character_set, "UTF8") == 0;
    // The C locale always exists, so going back to it cannot fail.
    (void)setlocale(LC_CTYPE, "C"); // NOLINT(concurrency-mt-unsafe)
  }
  return {true, utf8};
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
