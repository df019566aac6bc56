// SPDX-License-Identifier: MIT
// Writes the fuzz target's dictionary to standard output: for every edge of a range of the
// column table, the code point inside it, of no column or of two, and the two code points
// across it, in either order. Mutations then put such a character at and around the width, and
// a code point right after its neighbour across an edge, where the interval that the lookup of
// the first remembers must end.
#include <cstdint>
#include <cstdio>

#include "reformat/column_table.h"

namespace {

void put_byte(uint32_t byte) {
  std::printf("\\x%02X", static_cast<unsigned>(byte));
}

void put_sequence(uint32_t code_point) {
  if (code_point < 0x800) {
    put_byte(0xC0 | code_point >> 6);
  } else if (code_point < 0x10000) {
    put_byte(0xE0 | code_point >> 12);
    put_byte(0x80 | (code_point >> 6 & 0x3F));
  } else {
    put_byte(0xF0 | code_point >> 18);
    put_byte(0x80 | (code_point >> 12 & 0x3F));
    put_byte(0x80 | (code_point >> 6 & 0x3F));
  }
  put_byte(0x80 | (code_point & 0x3F));
}

void put_entry(uint32_t code_point) {
  std::printf("\"");
  put_sequence(code_point);
  std::printf("\"\n");
}

void put_entry(uint32_t first, uint32_t second) {
  std::printf("\"");
  put_sequence(first);
  put_sequence(second);
  std::printf("\"\n");
}

} // namespace

int main() {
  for (const column_range &range : column_ranges) {
    put_entry(range.first);
    if (range.last != range.first) put_entry(range.last);
    put_entry(range.first - 1, range.first);
    put_entry(range.first, range.first - 1);
    put_entry(range.last, range.last + 1);
    put_entry(range.last + 1, range.last);
  }
  return 0;
}
