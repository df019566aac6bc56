// The display columns of the code points that do not take one column: sorted ranges that
// neither overlap nor touch another of the same width, generated from the Unicode data by
// tools/column_table.awk. Constant data; every code point outside them takes one column.
#pragma once

#include <stdint.h>

struct column_range {
  uint32_t first;
  uint32_t last;
  uint8_t columns; // 0 or 2
};

extern const column_range column_ranges[];
extern const uint32_t column_range_count;
