// SPDX-License-Identifier: MIT
#include "reformat/reformat.h"

#include "reformat/columns.h"
#include "reformat/long_lines.h"
#include "reformat/pieces.h"
#include "scan/byte_scans.h"
#include "textfile/utf8.h"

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
// last window runs on into what lies behind the line, whose tabs it turns into blanks too; what
// it finds there is left out.
void normalise(working_line &line, uint32_t &start, uint32_t &length) {
  char *characters = line.text;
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

// The index of the first byte of 128 or more from index on, looking a window and then a block
// at a time at least as far as needed; end when there is none before the line's end. A window
// may reach past the end into the line's slack: what it finds there does not count.
uint32_t first_multibyte(const char *characters, uint32_t index, uint32_t needed, uint32_t end) {
  static_assert(window_size <= line_slack,
                "a window from before the line's end must fit the slack");
  for (; index < needed; index += window_size) {
    block any_high = load_block(characters + index);
    for (uint32_t offset = block_size; offset < window_size; offset += block_size)
      any_high |= load_block(characters + index + offset);
    if (high_bytes(any_high) != 0) break;
  }
  for (; index < needed; index += block_size) {
    block_marks high = high_bytes(load_block(characters + index));
    if (high != 0) {
      const uint32_t found = index + first_mark(high);
      return found < end ? found : end;
    }
  }
  return index < end ? index : end;
}

// The rest of reformat_line where widths count UTF-8 columns, for a line that does not fit in
// bytes. A piece whose first width + 1 bytes are all below 128 is broken as bytes: the columns
// there are the bytes, and a blank after them lies past the width either way. The bytes are
// looked at a window or a block at a time, each once, and only as far as the pieces need. It is
// never inlined, so that reformat_line stays as small for the lines counted in bytes as it was.
__attribute__((noinline)) void break_in_columns(const working_line &line, uint32_t start,
                                                uint32_t length) {
  const auto limit = static_cast<uint32_t>(width);
  const uint32_t line_end = start + length;
  // From start on, the bytes before this index are below 128; the byte at it may not be.
  uint32_t single_bytes_end = start;
  write_in_pieces(line, start, length, [&](uint32_t piece_start, uint32_t piece_length) {
    const uint32_t needed = piece_start + limit + 1;
    if (single_bytes_end < piece_start) single_bytes_end = piece_start;
    if (single_bytes_end < needed)
      single_bytes_end = first_multibyte(line.text, single_bytes_end, needed, line_end);
    const char *piece = line.text + piece_start;
    return single_bytes_end >= needed ? find_break(piece, piece_length)
                                      : find_break_in_columns(piece, piece_length, limit);
  });
}

} // namespace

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

void start_reformatting(int16_t wanted_width) {
  width = wanted_width;
  last_line_empty = false;
  close_long_line();
  // The lines read where they lie have their tabs made blanks by the marking, and their inner
  // characters marked: all but blanks.
  record_marking = {tab, blank, blank};
}

void reformat_line(working_line &line) {
  if (long_lines_built && (line.goes_on || long_line_open())) {
    reformat_long_line_part(line);
    return;
  }
  uint32_t start = 0;
  uint32_t length = 0;
  normalise(line, start, length);
  if (!fits(length) && utf8_columns_built && conventions.utf8_columns) {
    break_in_columns(line, start, length);
    return;
  }
  write_in_pieces(line, start, length, [&line](uint32_t piece_start, uint32_t piece_length) {
    return find_break(line.text + piece_start, piece_length);
  });
}

void write_out_line(const working_line &line, uint32_t start, uint32_t length) {
  write_out_piece(line, start, length);
}
