// SPDX-License-Identifier: MIT
// The POSIX room's writing behind: platform_write and platform_close, with the work file
// written in large blocks by a thread of the room's own while the run goes on with the text, each
// write-out of a block also driving the early flush of the file to disk. One file is written
// behind at a time (the run needs no more); any further file is written directly.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/posix_room.h"
#include "platform/posix_threads.h"

namespace posix_room {

namespace {

// Writing behind: the run fills one block while a thread of the room's own writes the other to
// the file at its offset, so that the system's work on the file and the run's on the text go on
// at once. A block is handed over when full, and the run waits first until the one handed over
// before is written: at most one is on its way, and a failure is met at the next hand-over or at
// the close, in the order of the file. The thread is started at the first hand-over, so a file
// of one block never pays for one. Where the run may use only one processor, the thread would
// only take turns with it; there, and where none can be started, the blocks are written out in
// the run, as they were filled. So too for the rest of a file once the thread is seen taking
// its blocks on the run's own processor.
//
// The break handler writes out what the blocks hold, so what it reads is atomic and stored only
// once the bytes it counts are in place. Both write at a block's own offset, so a block written
// by both holds the same bytes.
struct write_behind_block {
  std::atomic<size_t> fill{0};  // bytes held, 0 once written out
  std::atomic<off_t> offset{0}; // where they go in the file
  char bytes[block_capacity];
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free &&
                  std::atomic<off_t>::is_always_lock_free,
              "the break handler may only read lock-free atomics");

constexpr int none_handed_over = -1;
constexpr int no_processor = -1;

struct write_behind_state {
  std::atomic<int> descriptor{no_descriptor};
  std::atomic<bool> failed{false}; // once set, what the blocks still hold stays out of the file
  write_behind_block blocks[2];
  std::atomic<int> filling{0}; // the block the run fills; the run changes it, the break reads it
  off_t next_offset = 0;       // where the run's next byte goes
  off_t written_out = 0;       // bytes written so far, for the early flush
  bool thread_running = false;
  bool written_in_run = false; // the rest of the file's blocks, once the thread takes turns
  int shared_hand_overs = 0;   // in a row, whose block the thread took on the run's processor
  // Under the lock, shared with the thread:
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  // Also read without the lock, where the run looks before it waits.
  std::atomic<int> handed_over{none_handed_over};
  error_number failure = 0;    // of a block handed over, not yet returned to the run
  int taken_on = no_processor; // the processor the thread took the last block on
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
  block.fill.store(0);
  writer.written_out += static_cast<off_t>(written);
  if (number == 0 && drive_flush) number = drive_early_flush(descriptor, writer.written_out);
  if (number != 0) writer.failed.store(true);
  return number;
}

bool block_handed_over() {
  return writer.handed_over.load(std::memory_order_acquire) != none_handed_over;
}

// The thread: writes each block handed over.
void *write_handed_over_blocks(void *) {
  for (;;) {
    wait_while(writer.lock, writer.changed, [] { return !block_handed_over(); });
    write_behind_block &block = writer.blocks[writer.handed_over];
    writer.taken_on = sched_getcpu();
    pthread_mutex_unlock(&writer.lock);
    const error_number number = write_block(block, true);
    pthread_mutex_lock(&writer.lock);
    if (writer.failure == 0) writer.failure = number;
    writer.handed_over = none_handed_over;
    pthread_cond_broadcast(&writer.changed);
    pthread_mutex_unlock(&writer.lock);
  }
}

// Tried at the first block handed over of each file until it runs. By the program's own rule,
// where the run's own set holds a processor beside the one it runs on.
constexpr int processors_for_writing_behind = 2;

bool writer_thread_pays() {
  if constexpr (thread_start == thread_start_where_it_pays)
    return processors_to_use() >= processors_for_writing_behind;
  return thread_start == thread_start_always;
}

void start_writer_thread() {
  if (!writer.thread_running && writer_thread_pays())
    writer.thread_running = start_thread(write_handed_over_blocks, writer_stack);
}

// Where the other processors of the run's set are busy, the system runs the thread on the run's
// own processor, where it only takes turns with the run: the run then writes the rest of the
// file's blocks itself. It takes so many blocks in a row on the run's processor to tell, since
// the system may move either of them now and then.
constexpr int shared_hand_overs_to_tell = 2;

// Counts the block that the thread took last, once it holds none; true where the thread takes
// turns with the run, by the program's own rule.
bool thread_takes_turns_with_run() {
  if constexpr (thread_start != thread_start_where_it_pays) return false;
  const int processor = sched_getcpu();
  if (processor == no_processor || processor != writer.taken_on)
    writer.shared_hand_overs = 0;
  else
    ++writer.shared_hand_overs;
  return writer.shared_hand_overs >= shared_hand_overs_to_tell;
}

// Waits until the thread holds no block, and takes the failure it met.
error_number wait_for_writer() {
  if (!writer.thread_running) return 0;
  wait_while(writer.lock, writer.changed, block_handed_over);
  const error_number number = writer.failure;
  writer.failure = 0;
  pthread_mutex_unlock(&writer.lock);
  return number;
}

// Gives the full block to the thread and goes on with the other, which the thread has written
// by then; without the thread, or once it takes turns with the run, writes it out. A failure of
// the block before is returned, and the full block is dropped with it, so that the file never
// holds bytes past a failure.
error_number hand_over_filling_block() {
  write_behind_block &full = writer.blocks[writer.filling];
  if (full.offset.load() == 0) start_writer_thread();
  if (!writer.thread_running || writer.written_in_run) return write_block(full, true);
  const error_number number = wait_for_writer();
  if (number != 0) {
    full.fill.store(0);
    return number;
  }
  if (thread_takes_turns_with_run()) {
    writer.written_in_run = true;
    return write_block(full, true);
  }
  pthread_mutex_lock(&writer.lock);
  writer.handed_over = writer.filling.load();
  pthread_cond_broadcast(&writer.changed);
  pthread_mutex_unlock(&writer.lock);
  writer.filling.store(1 - writer.filling.load());
  return 0;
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
    memcpy(block.bytes + fill, buffer + taken, part);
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
  const error_number number = write_out_filling_block(true);
  stop_early_flushes();
  writer.descriptor.store(no_descriptor);
  return number;
}

} // namespace

void start_writing_behind(int descriptor) {
  if (transfer_block_size == 0 || writer.descriptor.load() != no_descriptor) return;
  for (write_behind_block &block : writer.blocks) block.fill.store(0);
  writer.filling.store(0);
  writer.next_offset = 0;
  writer.written_out = 0;
  writer.failed.store(false);
  writer.handed_over = none_handed_over;
  writer.failure = 0;
  writer.written_in_run = false;
  writer.shared_hand_overs = 0;
  writer.taken_on = no_processor;
  writer.descriptor.store(descriptor);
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
  if (is_written_behind(handle)) number = stop_writing_behind();
  if (close(handle) != 0 && number == 0) number = mapped_error(errno, write_fault);
  return number;
}
