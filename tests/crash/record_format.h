// SPDX-License-Identifier: MIT
// The head of one record of the recorder's log, as the recorder writes it and the checker reads
// it, on the same machine.
#pragma once
#include <stdint.h>

struct record_head {
  uint8_t kind; // 'W' write, 'Z' zeros, 'F' flush, 'C' close, 'M' marker, 'E' fault served
  uint8_t unused[7];
  uint64_t offset;
  uint64_t length;
};
static_assert(sizeof(record_head) == 24);
