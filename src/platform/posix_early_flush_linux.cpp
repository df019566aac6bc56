// SPDX-License-Identifier: MIT
// The POSIX room's early flush, on Linux: every so many bytes written behind, a flush of the work
// file to disk is started that runs while the rest is processed, so that the flush before the
// replacement waits only for what came after the last one.
//
// The early flush runs in the kernel, so it needs no thread of the tool's: through an io_uring
// ring where the system gives one, since its flush runs in a kernel worker on any processor and the
// ring costs nothing to release; else through the older asynchronous requests, whose flush runs
// in a worker on this processor and whose context the end of the process waits some
// milliseconds to retire. Where both are refused, nothing starts early and the flush before the
// replacement does all the work.
#include <errno.h>
#include <linux/aio_abi.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_room.h"

namespace posix_room {

namespace {

constexpr off_t early_flush_step = 4 << 20;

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
  off_t flush_started = 0; // how many bytes were written out when the last flush started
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
  const size_t queues_size = submission_size > completion_size ? submission_size : completion_size;
  const size_t entries_size = parameters.sq_entries * sizeof(io_uring_sqe);
  const int ring_descriptor = static_cast<int>(descriptor);
  void *queues = MAP_FAILED;
  void *entries = MAP_FAILED;
  if ((parameters.features & IORING_FEAT_SINGLE_MMAP) != 0) {
    queues = mmap(nullptr, queues_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                  ring_descriptor, IORING_OFF_SQ_RING);
    entries = mmap(nullptr, entries_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                   ring_descriptor, IORING_OFF_SQES);
  }
  if (queues == MAP_FAILED || entries == MAP_FAILED) {
    // Nothing went through the ring: undoing the mapping that worked and closing it loses
    // nothing, and the older road is tried. An unmapping of a mapping just made cannot fail.
    if (queues != MAP_FAILED) (void)munmap(queues, queues_size);
    if (entries != MAP_FAILED) (void)munmap(entries, entries_size);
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
void start_early_flush(int descriptor, off_t written_out) {
  if (early_flush.road == flush_road::refused || early_flush.running ||
      written_out - early_flush.flush_started < early_flush_step)
    return;
  if (early_flush.road == flush_road::untried) early_flush.road = first_road();
  if (early_flush.road == flush_road::refused) return;
  if (!submit_flush(descriptor)) {
    early_flush.road = flush_road::refused;
    return;
  }
  early_flush.running = true;
  early_flush.flush_started = written_out;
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
  const int system_error = static_cast<int>(-result);
  return flush_not_supported(system_error) ? 0 : mapped_error(system_error, write_fault);
}

} // namespace

error_number drive_early_flush(int descriptor, off_t written_out) {
  error_number number = early_flush_outcome(false);
  if (number == 0) start_early_flush(descriptor, written_out);
  return number;
}

error_number stop_early_flushes() {
  early_flush.flush_started = 0;
  return early_flush_outcome(true);
}

} // namespace posix_room
