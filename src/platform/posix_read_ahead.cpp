// SPDX-License-Identifier: MIT
// The POSIX room's reading ahead: platform_read, with the source read in large blocks by a thread
// of the room's own while the run goes on with the text. Where no thread reads it, and for any
// further file (the run needs no more than one read ahead), every read is the system's own.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/posix_room.h"
#include "platform/posix_threads.h"

namespace posix_room {

namespace {

// Reading ahead from a thread: it reads the file into two blocks in turn while the run takes its
// records from the other, so that the system's work of reading goes on while the run works on
// the text. A block filled holds what one read gave: bytes, the file's end (none) or a failure.
// The end and a failure stay in their block for every later read, and the thread reads the
// file no further. Where no thread can be started, each record is read with a call of its own;
// so it is where the run may use fewer than three processors, one for the run and one for each
// thread, since there the thread would take the run's processor time away more than it saves.
constexpr size_t reader_block_size = block_capacity;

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
  // Changed under the lock; also read without it, where a side looks before it waits.
  std::atomic<int> descriptor{no_descriptor}; // the file read ahead; none between files
  std::atomic<bool> leaving{false};           // the run waits for the thread to leave the file
  std::atomic<bool> left{true};               // the thread reads the file no more
  std::atomic<int> filling{0};                // the block the thread fills next
  std::atomic<bool> ended{false};             // the thread met the file's end or a failure
};

read_ahead_state reader;

thread_stack reader_stack;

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
    wait_while(reader.lock, reader.changed, [] { return !asked_to_leave() && !block_to_fill(); });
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
    wait_while(reader.lock, reader.changed,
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

} // namespace

// Reads in the run let no page go: the drop would take as much of the run's time as it spares
// the run's end.
void start_reading_ahead(int descriptor, bool pages_serve_no_one) {
  if (transfer_block_size == 0 || reader.descriptor.load() != no_descriptor) return;
  (void)start_reader_thread(descriptor, pages_serve_no_one);
}

// Lets go of the file read ahead once it is closed.
void stop_reading(int descriptor) {
  if (is_read_by_thread(descriptor)) stop_reader_thread();
}

} // namespace posix_room

// The platform operations, in the room's own terms.
using namespace posix_room;

error_number platform_read(system_handle handle, char *buffer, uint16_t size, uint16_t *count) {
  if (is_read_by_thread(handle)) return read_from_thread(buffer, size, count);
  size_t delivered = 0;
  error_number number = read_some(handle, buffer, size, &delivered);
  if (number == 0) *count = static_cast<uint16_t>(delivered);
  return number;
}
