// SPDX-License-Identifier: MIT
// The size of the POSIX room's read-ahead and write-behind blocks. 0 turns them off: every
// record of the core is then its own system call.
#pragma once

#ifndef LINELIMIT_TRANSFER_BLOCK
#define LINELIMIT_TRANSFER_BLOCK 1048576
#endif
