// SPDX-License-Identifier: MIT
#include "reformat/reformat.h"

#include "textfile/byte_scans.h"

int16_t width;
bool last_line_empty;

namespace {

static_assert(window_size <= line_slack, "a line's last window must fit its slack");

// The marks of the characters that stay inside a trimmed line: all but blanks, once every tab
// has become one.
block_marks inner_characters(block bytes) {
  return other_bytes(bytes, blank);
}

// Turns the window's tabs into blanks in place and gives the bits of its inner characters.
window_marks replace_tabs_in_window(char *characters) {
  window_marks inner = 0;
  for (uint32_t index = 0; index < window_size; index += block_size) {
    block bytes = with_replaced(load_block(characters + index), tab, blank);
    store_block(characters + index, bytes);
    inner |= static_cast<window_marks>(bits_of(inner_characters(bytes))) << index;
  }
  return inner;
}

// Turns every tab into a blank and narrows the line to the characters between its leading and
// its trailing blanks, in one pass, a window at a time and with no branch on the characters. The
// last window runs on into the slack behind the line; what it finds there is left out.
void normalise(working_line &line, uint32_t &start, uint32_t &length) {
  char *characters = line.characters;
  const uint32_t line_length = line.length;
  uint32_t first = line_length;
  uint32_t end = 0;
  for (uint32_t index = 0; index < line_length; index += window_size) {
    window_marks inner =
        replace_tabs_in_window(characters + index) & window_bits_of_first(line_length - index);
    if (inner != 0) {
      if (first == line_length) first = index + first_window_bit(inner);
      end = index + last_window_bit(inner) + 1;
    }
  }
  start = end != 0 ? first : 0;
  length = end != 0 ? end - first : 0;
}

// The 1-based position of the blank to break a piece at that is longer than the width: the
// rightmost blank at or before the width, else the first one after it, so a word longer than
// the width stays whole; 0 when the piece holds no blank at all.
uint32_t find_break(const char *text, uint32_t length) {
  // The scan starts at the width, not one past it: a head is at most width - 1 characters.
  uint32_t end = static_cast<uint32_t>(width);
  for (; end >= block_size; end -= block_size) {
    block_marks blanks = equal_bytes(load_block(text + end - block_size), blank);
    if (blanks != 0) return end - block_size + last_mark(blanks) + 1;
  }
  for (; end >= 1; --end)
    if (text[end - 1] == blank) return end;
  uint32_t start = static_cast<uint32_t>(width);
  for (; length - start >= block_size; start += block_size) {
    block_marks blanks = equal_bytes(load_block(text + start), blank);
    if (blanks != 0) return start + first_mark(blanks) + 1;
  }
  for (; start < length; ++start)
    if (text[start] == blank) return start + 1;
  return 0;
}

bool fits(uint32_t length) {
  return length == 0 || width < 1 || length <= static_cast<uint32_t>(width);
}

} // namespace

void reformat_line(working_line &line) {
  uint32_t start = 0;
  uint32_t length = 0;
  normalise(line, start, length);
  while (!fits(length)) {
    uint32_t position = find_break(line.characters + start, length);
    if (position == 0) break;
    // Only the one blank at the break goes; its neighbours stay with the head or the tail.
    write_out_line(line, start, position - 1);
    start += position;
    length -= position;
  }
  write_out_line(line, start, length);
}

void write_out_line(const working_line &line, uint32_t start, uint32_t length) {
  if (length == 0 && last_line_empty) return;
  write_line(work_file, line, start, length);
  check_io(check_point::line_written);
  last_line_empty = length == 0;
}
