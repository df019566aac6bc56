// SPDX-License-Identifier: MIT
// The POSIX room's drop of the source's pages where the system cannot tell which pages are
// still to be written: nothing is dropped, and the system drops the replaced source's pages
// when it frees it.
#include "platform/posix_room.h"

namespace posix_room {

void drop_clean_pages(int, off_t, off_t) {}

} // namespace posix_room
