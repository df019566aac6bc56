// SPDX-License-Identifier: MIT
// The POSIX room's early flush where the system offers no flush that runs by itself: nothing
// starts early, and the flush before the replacement does all the work.
#include "platform/posix_room.h"

namespace posix_room {

error_number drive_early_flush(int, off_t) {
  return 0;
}

void stop_early_flushes() {}

} // namespace posix_room
