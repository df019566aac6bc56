// SPDX-License-Identifier: MIT
// The POSIX room's early flush, on Linux: every so many bytes written out, the system is asked to
// start writing the range written since the last start to disk, so that the flush before the
// replacement waits only for what came after it. The call only starts the writes and returns; it
// is made where the blocks are written out, on the writing thread where there is one.
#include <errno.h>
#include <fcntl.h>

#include "platform/platform.h"
#include "platform/posix_room.h"

namespace posix_room {

namespace {

constexpr off_t early_flush_step = 4 << 20;

off_t flush_started = 0; // where the range that the next start covers begins

} // namespace

error_number drive_early_flush(int descriptor, off_t written_out) {
  if (written_out - flush_started < early_flush_step) return 0;
  const off_t start = flush_started;
  flush_started = written_out;
  if (sync_file_range(descriptor, start, written_out - start, SYNC_FILE_RANGE_WRITE) == 0) return 0;
  // A file system that keeps nothing apart from memory has nothing to start.
  if (flush_not_supported(errno) || errno == ESPIPE) return 0;
  return mapped_error(errno, write_fault);
}

void stop_early_flushes() {
  flush_started = 0;
}

} // namespace posix_room
