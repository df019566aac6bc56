// SPDX-License-Identifier: MIT
// The POSIX room's transfers: platform_read, platform_write and platform_close, with regular
// files read ahead and written behind in large blocks, as a system's own disk buffers would do,
// so that system calls do not follow the core's records. One file is read ahead and one written
// behind at a time (the run needs no more); any further file is transferred directly. Each is
// read or written by a thread of the room's own while the run goes on with the text, and each
// write-out of a block also drives the early flush of the file to disk.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "platform/platform.h"
#include "platform/posix_room.h"
#include "platform/transfer_block.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifndef LINELIMIT_THREAD_STACK
#define LINELIMIT_THREAD_STACK 65536
#endif

namespace posix_room {

namespace {

constexpr size_t transfer_block_size = LINELIMIT_TRANSFER_BLOCK;
constexpr size_t block_capacity = transfer_block_size > 0 ? transfer_block_size : 1;

// The room's threads: each is started once, when its first file comes, and then waits for the
// next for as long as the process lives. None ever ends, because a thread that ends runs the C
// library's clean-up for threads, whose code (some 200 KiB of it) would otherwise never be
// mapped into the run; the process's end takes them along. Each has a fixed stack, like the
// rest of the room's state; their calls are few and shallow. A sanitizer's runtime works on the
// stack too, so a sanitizer's build gives it more room (LINELIMIT_THREAD_STACK).
//
// The locks and their conditions are made here and used only as here, where their calls cannot
// fail: their results are not looked at.

// How many processors the run may use, asked once, before the first thread starts, so that no
// thread ever sees the answer change; 0 until asked.
int usable_processors = 0;

int processors_to_use() {
  if (usable_processors == 0) {
    cpu_set_t processors;
    CPU_ZERO(&processors);
    usable_processors =
        sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 1;
  }
  return usable_processors;
}

// Below each stack lies a guard, whose whole pages (all of it where pages are 4 KiB) are made
// inaccessible when the thread starts, so that a stack that overflows faults at once rather than
// writing over the state beside it.
struct thread_stack {
  alignas(4096) char guard[1 << 16];
  char bytes[LINELIMIT_THREAD_STACK];
};

// Where the system refuses (it may have no memory left for the mapping it splits off), the thread
// starts without the guard all the same: the guard only makes an overflow fault, and the thread's
// calls stay far from the stack's end.
void protect_guard(thread_stack &stack) {
  const long page = sysconf(_SC_PAGESIZE);
  void *start = stack.guard;
  size_t room = sizeof stack.guard;
  if (page > 0 && std::align(static_cast<size_t>(page), 1, start, room) != nullptr)
    (void)mprotect(start, room - room % static_cast<size_t>(page), PROT_NONE);
}

// Starts routine on a thread of its own with every signal held off, so that the break is always
// taken by the run, whose state it then sees as it stands; false where none can be started.
bool start_thread(void *(*routine)(void *), thread_stack &stack) {
  sigset_t all_signals, previous;
  sigfillset(&all_signals);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = false;
  // Either can fail only on arguments that are valid here; the thread then is not started.
  if (pthread_attr_setstack(&attributes, stack.bytes, sizeof stack.bytes) == 0 &&
      pthread_sigmask(SIG_SETMASK, &all_signals, &previous) == 0) {
    protect_guard(stack);
    // Asked now, before the thread exists: its waits read the answer.
    (void)processors_to_use();
    pthread_t thread{};
    started = pthread_create(&thread, &attributes, routine, nullptr) == 0;
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  (void)pthread_attr_destroy(&attributes);
  return started;
}

// Where the run may use more than one processor, the run or a thread that comes to wait for the
// other most often waits less than a sleep and its wake-up take: each hands the other a block
// about as fast as the other uses it. So each spins first, for at most spin_limit, before it
// sleeps, as long as its last wait was as short as that; on a text whose lines take longer, a
// thread so waits without spinning. With one processor neither spins, so that neither keeps the
// other from running.
constexpr long spin_limit = 50000; // nanoseconds
constexpr uint32_t spins_between_clock_reads = 64;

long nanoseconds_since(const timespec &start) {
  timespec now{};
  // The monotonic clock cannot fail where it was read before; a failure ends a spin.
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return spin_limit;
  return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

template <typename condition>
void spin_while(const timespec &start, condition still_waiting) {
  for (uint32_t spin = 1; still_waiting(); ++spin) {
#if defined(__SSE2__)
    _mm_pause();
#endif
    if (spin % spins_between_clock_reads == 0 && nanoseconds_since(start) >= spin_limit) return;
  }
}

// Waits while still_waiting holds, first spinning if spins says so, which it then sets for the
// next wait; still_waiting reads only what may be read without the lock. Returns with the lock
// held.
template <typename condition>
void wait_while(pthread_mutex_t &lock, pthread_cond_t &changed, bool &spins,
                condition still_waiting) {
  timespec start{};
  const bool timed = usable_processors > 1 && clock_gettime(CLOCK_MONOTONIC, &start) == 0;
  if (timed && spins) spin_while(start, still_waiting);
  pthread_mutex_lock(&lock);
  while (still_waiting()) pthread_cond_wait(&changed, &lock);
  if (timed) spins = nanoseconds_since(start) < spin_limit;
}

// Reading ahead from a thread: it reads the file into two blocks in turn while the run takes its
// records from the other, so that the system's work of reading goes on while the run works on
// the text. A block filled holds what one read gave: bytes, the file's end (none) or a failure.
// The end and a failure stay in their block for every later read, and the thread reads the
// file no further. Where no thread can be started, the file is read in the run, as below; so
// it is where the run may use fewer than three processors, one for the run and one for each
// thread, since there the thread would take the run's processor time away more than it saves.
//
// The two blocks together take the room of one transfer block; each is as large as a record of
// the core's on these systems, so that every refill of a record takes one block.
constexpr size_t reader_block_size = block_capacity / 2;

struct reader_block {
  std::atomic<bool> filled{false}; // by the thread, and not yet used up by the run
  size_t fill = 0;
  error_number failure = 0;
  char bytes[reader_block_size];
};

struct read_ahead_state {
  bool thread_running = false;
  // The thread's own, set before it is given the file: whether it lets the file's pages go as it
  // reads them, how far it has read, and up to where it has let them go.
  bool drops_pages = false;
  off_t read_to = 0;
  off_t dropped_to = 0;
  // The run's own: the block it takes from and the next byte there.
  int taking = 0;
  size_t position = 0;
  reader_block blocks[2];
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  // Changed under the lock; also read without it, in the spins before a wait.
  std::atomic<int> descriptor{no_descriptor}; // the file read ahead; none between files
  std::atomic<bool> leaving{false};           // the run waits for the thread to leave the file
  std::atomic<bool> left{true};               // the thread reads the file no more
  std::atomic<int> filling{0};                // the block the thread fills next
  std::atomic<bool> ended{false};             // the thread met the file's end or a failure
};

read_ahead_state reader;

thread_stack reader_stack;

// Whether the run and the thread each spin at their next wait, each side its own.
bool run_read_spins = true;
bool reader_spins = true;

bool block_to_fill() {
  return reader.descriptor.load() != no_descriptor && !reader.leaving.load() &&
         !reader.ended.load() &&
         !reader.blocks[reader.filling.load()].filled.load(std::memory_order_acquire);
}

bool asked_to_leave() {
  return reader.leaving.load() && !reader.left.load();
}

// The pages read are let go of a step at a time, each step from a multiple of it to the next.
// The system drops a piece of its cache only where the range holds all of it, and its pieces
// (up to 2 MiB where pages are 4 KiB) lie at multiples of their size: a range that began or
// ended inside one would leave it cached for good.
constexpr off_t page_drop_step = 4 << 20;

// Lets the system drop the pages of the steps read whole since the last drop.
void drop_pages_read(int descriptor, size_t delivered) {
  if (!reader.drops_pages) return;
  reader.read_to += static_cast<off_t>(delivered);
  const off_t steps_read = reader.read_to - reader.read_to % page_drop_step;
  if (steps_read == reader.dropped_to) return;
  drop_clean_pages(descriptor, reader.dropped_to, steps_read);
  reader.dropped_to = steps_read;
}

// The thread: fills each block the run has used up, and leaves a file when asked, only between
// two reads, so that the run closes no descriptor that a read or a drop still uses.
void *read_blocks_ahead(void *) {
  for (;;) {
    wait_while(reader.lock, reader.changed, reader_spins,
               [] { return !asked_to_leave() && !block_to_fill(); });
    if (asked_to_leave()) {
      reader.left.store(true);
      pthread_cond_broadcast(&reader.changed);
      pthread_mutex_unlock(&reader.lock);
      continue;
    }
    const int descriptor = reader.descriptor.load();
    const int filling = reader.filling.load();
    reader_block &block = reader.blocks[filling];
    pthread_mutex_unlock(&reader.lock);
    block.fill = 0;
    block.failure = read_some(descriptor, block.bytes, reader_block_size, &block.fill);
    pthread_mutex_lock(&reader.lock);
    reader.ended.store(block.failure != 0 || block.fill == 0);
    reader.filling.store(1 - filling);
    block.filled.store(true, std::memory_order_release);
    pthread_cond_broadcast(&reader.changed);
    pthread_mutex_unlock(&reader.lock);
    // After the hand-over, so that the run need not wait for it.
    if (block.failure == 0) drop_pages_read(descriptor, block.fill);
  }
}

bool is_read_by_thread(int descriptor) {
  return descriptor != no_descriptor && descriptor == reader.descriptor.load();
}

// Delivers from the block the run takes from, once the thread has filled it, and gives it back
// to the thread once its bytes are all delivered.
error_number read_from_thread(char *buffer, uint16_t size, uint16_t *count) {
  reader_block &block = reader.blocks[reader.taking];
  if (!block.filled.load(std::memory_order_acquire)) {
    wait_while(reader.lock, reader.changed, run_read_spins,
               [&block] { return !block.filled.load(std::memory_order_acquire); });
    pthread_mutex_unlock(&reader.lock);
  }
  if (block.failure != 0) return block.failure;
  const size_t available = block.fill - reader.position;
  const size_t taken = available < size ? available : size;
  memcpy(buffer, block.bytes + reader.position, taken);
  reader.position += taken;
  *count = static_cast<uint16_t>(taken);
  if (block.fill != 0 && reader.position == block.fill) {
    pthread_mutex_lock(&reader.lock);
    block.filled.store(false, std::memory_order_release);
    pthread_cond_broadcast(&reader.changed);
    pthread_mutex_unlock(&reader.lock);
    reader.taking = 1 - reader.taking;
    reader.position = 0;
  }
  return 0;
}

constexpr int processors_for_reading_ahead = 3;

// Gives the thread the file to read ahead from its start; false where there is no thread.
bool start_reader_thread(int descriptor, bool drops_pages) {
  if (!reader.thread_running && processors_to_use() >= processors_for_reading_ahead)
    reader.thread_running = start_thread(read_blocks_ahead, reader_stack);
  if (!reader.thread_running) return false;
  pthread_mutex_lock(&reader.lock);
  for (reader_block &block : reader.blocks) block.filled.store(false);
  reader.filling.store(0);
  reader.ended.store(false);
  reader.leaving.store(false);
  reader.left.store(false);
  reader.drops_pages = drops_pages;
  reader.read_to = 0;
  reader.dropped_to = 0;
  reader.descriptor.store(descriptor);
  pthread_cond_broadcast(&reader.changed);
  pthread_mutex_unlock(&reader.lock);
  reader.taking = 0;
  reader.position = 0;
  run_read_spins = true;
  return true;
}

// Waits until the thread reads the file no more; it then waits for the next one.
void stop_reader_thread() {
  pthread_mutex_lock(&reader.lock);
  reader.leaving.store(true);
  pthread_cond_broadcast(&reader.changed);
  while (!reader.left.load()) pthread_cond_wait(&reader.changed, &reader.lock);
  reader.descriptor.store(no_descriptor);
  pthread_mutex_unlock(&reader.lock);
}

// Reading ahead in the run, where the thread is not started: small reads are served from one
// block, and a read of a record's size goes straight into the caller's buffer.
struct read_ahead_block {
  int descriptor = no_descriptor;
  size_t position = 0; // next byte to deliver
  size_t fill = 0;     // end of the bytes read
  char bytes[block_capacity];
};

read_ahead_block source_block;

// A read of at least this many bytes, met while the block holds nothing, goes straight into the
// caller's buffer: it is large enough for one call of its own, and a pass through the block
// would only copy it once more.
constexpr size_t direct_transfer_size = transfer_block_size / 2 > 0 ? transfer_block_size / 2 : 1;

bool is_read_ahead(int descriptor) {
  return descriptor != no_descriptor && descriptor == source_block.descriptor;
}

// Whether a read of the file read ahead goes through the block: any but one of a direct
// transfer's size met while the block holds nothing, which goes to the file as any other read.
bool reads_through_block(uint16_t size) {
  return source_block.position != source_block.fill || size < direct_transfer_size;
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

// Writing behind: the run fills one block while a thread of the room's own writes the other to
// the file at its offset, so that the system's work on the file and the run's on the text go on
// at once. A block is handed over when full, and the run waits first until the one handed over
// before is written: at most one is on its way, and a failure is met at the next hand-over or at
// the close, in the order of the file. Where no thread can be started the blocks are written
// out in the run, as they were filled.
//
// The break handler writes out what the blocks hold, so what it reads is atomic and stored only
// once the bytes it counts are in place. Both write at a block's own offset, so a block written
// by both holds the same bytes.
struct write_behind_block {
  std::atomic<size_t> fill{0};            // bytes held, 0 once written out
  std::atomic<off_t> offset{0};           // where they go in the file
  alignas(16) char bytes[block_capacity]; // for the copy's aligned stores
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free &&
                  std::atomic<off_t>::is_always_lock_free,
              "the break handler may only read lock-free atomics");

constexpr int none_handed_over = -1;

struct write_behind_state {
  std::atomic<int> descriptor{no_descriptor};
  std::atomic<bool> failed{false}; // once set, what the blocks still hold stays out of the file
  write_behind_block blocks[2];
  std::atomic<int> filling{0}; // the block the run fills; the run changes it, the break reads it
  off_t next_offset = 0;       // where the run's next byte goes
  off_t written_out = 0;       // bytes written so far, for the early flush
  bool thread_running = false;
  // Under the lock, shared with the thread:
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  // Also read without the lock, in the spins before a wait.
  std::atomic<int> handed_over{none_handed_over};
  error_number failure = 0; // of a block handed over, not yet returned to the run
};

write_behind_state writer;

thread_stack writer_stack;

// Writes what the block holds at its offset and empties it, also when that failed: the bytes
// that did not reach the file are lost as those of a failed direct write are. A write of fewer
// bytes than the block held is a full disk. With drive_flush, the early flush is looked after
// too, which counts what was written.
error_number write_block(write_behind_block &block, bool drive_flush) {
  const int descriptor = writer.descriptor.load();
  const size_t fill = block.fill.load(std::memory_order_acquire);
  size_t written = 0;
  error_number number = write_all_at(descriptor, block.bytes, fill, block.offset.load(), &written);
  if (number == 0 && written < fill) number = disk_full;
  if (number != 0) writer.failed.store(true);
  block.fill.store(0);
  writer.written_out += static_cast<off_t>(written);
  if (number == 0 && drive_flush) number = drive_early_flush(descriptor, writer.written_out);
  return number;
}

// Whether the run and the thread each spin at their next wait; each side alone reads and sets
// its own, the thread its own for as long as the process lives.
bool run_write_spins = true;
bool writer_spins = true;

bool block_handed_over() {
  return writer.handed_over.load(std::memory_order_acquire) != none_handed_over;
}

// The thread: writes each block handed over.
void *write_handed_over_blocks(void *) {
  for (;;) {
    wait_while(writer.lock, writer.changed, writer_spins, [] { return !block_handed_over(); });
    write_behind_block &block = writer.blocks[writer.handed_over];
    pthread_mutex_unlock(&writer.lock);
    const error_number number = write_block(block, true);
    pthread_mutex_lock(&writer.lock);
    if (writer.failure == 0) writer.failure = number;
    writer.handed_over = none_handed_over;
    pthread_cond_broadcast(&writer.changed);
    pthread_mutex_unlock(&writer.lock);
  }
}

void start_writer_thread() {
  if (!writer.thread_running)
    writer.thread_running = start_thread(write_handed_over_blocks, writer_stack);
}

// Waits until the thread holds no block, and takes the failure it met.
error_number wait_for_writer() {
  if (!writer.thread_running) return 0;
  wait_while(writer.lock, writer.changed, run_write_spins, block_handed_over);
  const error_number number = writer.failure;
  writer.failure = 0;
  pthread_mutex_unlock(&writer.lock);
  return number;
}

// Gives the full block to the thread and goes on with the other, which the thread has written
// by then; without the thread, writes it out. A failure of the block before is returned, and the
// full block is dropped with it, so that the file never holds bytes past a failure.
error_number hand_over_filling_block() {
  write_behind_block &full = writer.blocks[writer.filling];
  if (!writer.thread_running) return write_block(full, true);
  const error_number number = wait_for_writer();
  if (number != 0) {
    full.fill.store(0);
    return number;
  }
  pthread_mutex_lock(&writer.lock);
  writer.handed_over = writer.filling.load();
  pthread_cond_broadcast(&writer.changed);
  pthread_mutex_unlock(&writer.lock);
  writer.filling.store(1 - writer.filling.load());
  return 0;
}

// Copies into the block behind the fill bytes it holds. The thread's write of the block reads
// it on another processor, which so holds the block's cache lines when the run fills it again:
// where the processor has them, the copy's stores go around the cache, so that the run does not
// wait to take each line back. The fence makes them seen before the block is counted full or
// handed over.
void copy_into_block(write_behind_block &block, size_t fill, const char *from, size_t size) {
  char *to = block.bytes + fill;
#if defined(__SSE2__)
  constexpr size_t stored_size = sizeof(__m128i);
  static_assert(alignof(write_behind_block) % stored_size == 0, "the block's bytes are aligned");
  const size_t head = (stored_size - fill % stored_size) % stored_size;
  if (size < head + stored_size) {
    memcpy(to, from, size);
    return;
  }
  memcpy(to, from, head);
  size_t index = head;
  for (; size - index >= stored_size; index += stored_size) {
    const __m128i bytes =
        _mm_loadu_si128(static_cast<const __m128i *>(static_cast<const void *>(from + index)));
    _mm_stream_si128(static_cast<__m128i *>(static_cast<void *>(to + index)), bytes);
  }
  memcpy(to + index, from + index, size - index);
  _mm_sfence();
#else
  memcpy(to, from, size);
#endif
}

bool is_written_behind(int descriptor) {
  return descriptor != no_descriptor && descriptor == writer.descriptor.load();
}

// Takes the bytes into the block being filled, handing it over whenever it is full. A failure
// is returned at once.
error_number write_behind(const char *buffer, uint16_t size, uint16_t *count) {
  size_t taken = 0;
  while (taken < size) {
    write_behind_block &block = writer.blocks[writer.filling];
    const size_t fill = block.fill.load(std::memory_order_relaxed);
    if (fill == 0) block.offset.store(writer.next_offset);
    const size_t room = transfer_block_size - fill;
    const size_t part = size - taken < room ? size - taken : room;
    copy_into_block(block, fill, buffer + taken, part);
    block.fill.store(fill + part, std::memory_order_release);
    writer.next_offset += static_cast<off_t>(part);
    taken += part;
    if (fill + part < transfer_block_size) continue;
    if (error_number number = hand_over_filling_block(); number != 0) return number;
  }
  *count = size;
  return 0;
}

// Writes out what the block being filled holds, once the thread holds no block. After a failure
// of a block before, met now or earlier, it is dropped instead, so that the file never holds
// bytes past a failure.
error_number write_out_filling_block(bool drive_flush) {
  const error_number number = wait_for_writer();
  write_behind_block &block = writer.blocks[writer.filling];
  if (number != 0 || writer.failed.load()) {
    block.fill.store(0);
    return number;
  }
  return write_block(block, drive_flush);
}

error_number stop_writing_behind() {
  // The thread, holding no block now, waits on for a file written behind after this one.
  error_number number = write_out_filling_block(true);
  error_number flush_number = stop_early_flushes();
  if (number == 0) number = flush_number;
  writer.descriptor.store(no_descriptor);
  return number;
}

} // namespace

// The run's own reads let no page go: the drop would take as much of the run's time as it
// spares the run's end.
void start_reading_ahead(int descriptor, bool pages_serve_no_one) {
  if (transfer_block_size == 0 || reader.descriptor.load() != no_descriptor ||
      source_block.descriptor != no_descriptor)
    return;
  if (start_reader_thread(descriptor, pages_serve_no_one)) return;
  source_block.descriptor = descriptor;
  source_block.position = 0;
  source_block.fill = 0;
}

void start_writing_behind(int descriptor) {
  if (transfer_block_size == 0 || writer.descriptor.load() != no_descriptor) return;
  for (write_behind_block &block : writer.blocks) block.fill.store(0);
  writer.filling.store(0);
  writer.next_offset = 0;
  writer.written_out = 0;
  writer.failed.store(false);
  writer.handed_over = none_handed_over;
  writer.failure = 0;
  run_write_spins = true;
  writer.descriptor.store(descriptor);
  start_writer_thread();
}

error_number write_out_held_block() {
  if (writer.descriptor.load() == no_descriptor) return 0;
  return write_out_filling_block(false);
}

// Only async-signal-safe calls: the break may come at any point of the run. The block on its way
// first, then the one being filled, each at its offset.
void write_out_on_break() {
  const int descriptor = writer.descriptor.load(std::memory_order_acquire);
  if (descriptor == no_descriptor || writer.failed.load()) return;
  for (int turn = 1; turn <= 2; ++turn) {
    write_behind_block &block = writer.blocks[(writer.filling.load() + turn) % 2];
    const size_t fill = block.fill.load(std::memory_order_acquire);
    if (fill == 0) continue;
    size_t written = 0;
    // The process ends on the break whatever happens here; no one is left to tell of a failure.
    (void)write_all_at(descriptor, block.bytes, fill, block.offset.load(), &written);
  }
}

} // namespace posix_room

// The platform operations, in the room's own terms.
using namespace posix_room;

error_number platform_read(system_handle handle, char *buffer, uint16_t size, uint16_t *count) {
  if (is_read_by_thread(handle)) return read_from_thread(buffer, size, count);
  if (is_read_ahead(handle) && reads_through_block(size)) return read_ahead(buffer, size, count);
  size_t delivered = 0;
  error_number number = read_some(handle, buffer, size, &delivered);
  if (number == 0) *count = static_cast<uint16_t>(delivered);
  return number;
}

error_number platform_write(system_handle handle, const char *buffer, uint16_t size,
                            uint16_t *count) {
  error_number number = 0;
  if (is_written_behind(handle)) {
    number = write_behind(buffer, size, count);
  } else {
    size_t written = 0;
    number = write_all(handle, buffer, size, &written);
    *count = static_cast<uint16_t>(written);
  }
  if (number == 0) note_written(handle, buffer, *count);
  return number;
}

error_number platform_close(system_handle handle) {
  error_number number = 0;
  if (is_read_by_thread(handle)) stop_reader_thread();
  if (is_read_ahead(handle)) stop_reading_ahead();
  if (is_written_behind(handle)) number = stop_writing_behind();
  if (close(handle) != 0 && number == 0) number = mapped_error(errno, write_fault);
  return number;
}
