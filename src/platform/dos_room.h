// SPDX-License-Identifier: MIT
// What the MS-DOS room's two files share: the interrupt 21h call, the file attributes, and the
// one area of the segment that serves more than one moment of the run.
//   dos.cpp          the start-up, the handlers, the command tail, errors and file operations
//   dos_replace.cpp  putting the result in the target's place
#pragma once

#include <stdint.h>

#include "platform/platform.h"

struct dos_registers {
  uint16_t ax, bx, cx, dx, si, di;
};

// A pointer's offset in the program's one segment.
inline uint16_t offset_of(const void *address) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(address));
}

// Calls interrupt 21h with the registers and gives them back as DOS left them. Returns 0, or
// the error number when DOS set the carry.
error_number call_dos(dos_registers &registers);
error_number call_dos(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0,
                      uint16_t di = 0);

constexpr uint16_t rights_attributes = 0x07; // read-only, hidden, system
constexpr uint16_t file_attributes = 0x27;   // those and archive

// The segment has no room for buffers of their own: one area serves two moments of the run, the
// two true names compared when the file to read is opened and the blocks of a copy to another
// drive at the replacement.
constexpr uint16_t copy_block_size = 512;
extern char shared_area[copy_block_size];
