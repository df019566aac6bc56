// SPDX-License-Identifier: MIT
// The POSIX room's transfers: platform_read, platform_write and platform_close, with regular
// files read ahead and written behind in large blocks, as a system's own disk buffers would do,
// so that system calls do not follow the core's records. One file is read ahead and one written
// behind at a time (the run needs no more); any further file is transferred directly. Each
// write-out of the block also drives the early flush of the file to disk.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/posix_room.h"
#include "platform/transfer_block.h"

namespace posix_room {

namespace {

constexpr size_t transfer_block_size = LINELIMIT_TRANSFER_BLOCK;
constexpr size_t block_capacity = transfer_block_size > 0 ? transfer_block_size : 1;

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
  off_t written_out = 0; // bytes written in the file so far
  char bytes[block_capacity];
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free,
              "the break handler may only read lock-free atomics");

read_ahead_block source_block;
write_behind_block work_block;

// A transfer of at least this many bytes, met while the block holds nothing, goes straight
// between the caller's buffer and the system: it is large enough for one call of its own, and a
// pass through the block would only copy it once more.
constexpr size_t direct_transfer_size = transfer_block_size / 2 > 0 ? transfer_block_size / 2 : 1;

bool is_read_ahead(int descriptor) {
  return descriptor != no_descriptor && descriptor == source_block.descriptor;
}

void stop_reading_ahead() {
  source_block.descriptor = no_descriptor;
}

// Delivers from the block, refilling it when it is used up. A failed refill leaves the block
// empty, so the next read tries again where the file stands.
error_number read_ahead(char *buffer, uint16_t size, uint16_t *count) {
  read_ahead_block &block = source_block;
  if (block.position == block.fill && size >= direct_transfer_size) {
    size_t delivered = 0;
    error_number number = read_some(block.descriptor, buffer, size, &delivered);
    if (number == 0) *count = static_cast<uint16_t>(delivered);
    return number;
  }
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

// Writes what the block holds to the descriptor and empties it, also when that failed: the bytes
// that did not reach the file are lost as those of a failed direct write are. A write of fewer
// bytes than the block held is a full disk; *written is the number written.
error_number write_held_bytes(int descriptor, size_t *written) {
  // A break meanwhile would write the same bytes again: it waits until the block is empty.
  sigset_t break_only, previous;
  sigemptyset(&break_only);
  sigaddset(&break_only, SIGINT);
  // It cannot fail with a valid signal set and a valid request.
  (void)pthread_sigmask(SIG_BLOCK, &break_only, &previous);
  const size_t fill = work_block.fill.load();
  error_number number = write_all(descriptor, work_block.bytes, fill, written);
  work_block.fill.store(0);
  (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (number == 0 && *written < fill) number = disk_full;
  return number;
}

// Writes out the block and then looks after the early flush, which counts what was written.
error_number write_out_block() {
  const int descriptor = work_block.descriptor.load();
  if (descriptor == no_descriptor) return 0;
  size_t written = 0;
  error_number number = write_held_bytes(descriptor, &written);
  work_block.written_out += static_cast<off_t>(written);
  if (number == 0) number = drive_early_flush(descriptor, work_block.written_out);
  return number;
}

// Writes the bytes with no copy into the block, which is empty, and then looks after the early
// flush as a write-out of the block does. A break meanwhile finds the block empty and writes
// nothing twice.
error_number write_directly(const char *buffer, uint16_t size, uint16_t *count) {
  const int descriptor = work_block.descriptor.load();
  size_t written = 0;
  error_number number = write_all(descriptor, buffer, size, &written);
  work_block.written_out += static_cast<off_t>(written);
  *count = static_cast<uint16_t>(written);
  if (number == 0 && written < size) number = disk_full;
  if (number == 0) number = drive_early_flush(descriptor, work_block.written_out);
  return number;
}

// Takes the bytes into the block, writing it out whenever it is full. A failure is returned at
// once: what the block held is lost with it, as the bytes of a failed direct write are.
error_number write_behind(const char *buffer, uint16_t size, uint16_t *count) {
  write_behind_block &block = work_block;
  if (block.fill.load(std::memory_order_relaxed) == 0 && size >= direct_transfer_size)
    return write_directly(buffer, size, count);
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

} // namespace

void start_reading_ahead(int descriptor) {
  if (transfer_block_size == 0 || source_block.descriptor != no_descriptor) return;
  source_block.descriptor = descriptor;
  source_block.position = 0;
  source_block.fill = 0;
}

void start_writing_behind(int descriptor) {
  if (transfer_block_size == 0 || work_block.descriptor.load() != no_descriptor) return;
  work_block.fill.store(0);
  work_block.written_out = 0;
  work_block.descriptor.store(descriptor);
}

error_number write_out_held_block() {
  const int descriptor = work_block.descriptor.load();
  if (descriptor == no_descriptor) return 0;
  size_t written = 0;
  return write_held_bytes(descriptor, &written);
}

// Only async-signal-safe calls: the break may come at any point of the run.
void write_out_on_break() {
  int descriptor = work_block.descriptor.load(std::memory_order_acquire);
  size_t fill = work_block.fill.load(std::memory_order_acquire);
  if (descriptor == no_descriptor || fill == 0) return;
  size_t written = 0;
  // The process ends on the break whatever happens here; no one is left to tell of a failure.
  (void)write_all(descriptor, work_block.bytes, fill, &written);
}

} // namespace posix_room

// The platform operations, in the room's own terms.
using namespace posix_room;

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
  size_t written = 0;
  error_number number = write_all(handle, buffer, size, &written);
  *count = static_cast<uint16_t>(written);
  return number;
}

error_number platform_close(system_handle handle) {
  error_number number = 0;
  if (is_read_ahead(handle)) stop_reading_ahead();
  if (is_written_behind(handle)) number = stop_writing_behind();
  if (close(handle) != 0 && number == 0) number = mapped_error(errno, write_fault);
  return number;
}
