// SPDX-License-Identifier: MIT
#include "reformat/reformat.h"

#include "reformat/column_table.h"
#include "textfile/byte_scans.h"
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

// A line fits when it is no longer than the width. A UTF-8 character never takes more columns
// than it has bytes, so a line that fits in bytes fits in columns too.
bool fits(uint32_t length) {
  return length == 0 || width < 1 || length <= static_cast<uint32_t>(width);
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

// The columns of the code points up to U+1FFFF, 64 at a time, built from the table while
// compiling: 0, 1 or 2 where all 64 take that many, mixed_page where they differ. Most text,
// CJK and Hangul included, then takes one load a character and no search.
constexpr uint32_t page_shift = 6;
constexpr uint32_t paged_code_points = 0x20000;
constexpr uint32_t page_count = paged_code_points >> page_shift;
constexpr uint8_t mixed_page = 3;

struct column_pages {
  uint8_t columns[page_count];
};

// The first range that reaches into a page decides it: the ranges are sorted and do not
// overlap, so the page is uniform only when that one range covers it whole.
constexpr column_pages paged_columns() {
  column_pages pages{};
  uint32_t range = 0;
  for (uint32_t page = 0; page < page_count; ++page) {
    const uint32_t first = page << page_shift;
    const uint32_t last = first + (1u << page_shift) - 1;
    while (range < column_range_count && column_ranges[range].last < first) ++range;
    if (range == column_range_count || column_ranges[range].first > last)
      pages.columns[page] = 1;
    else if (column_ranges[range].first <= first && column_ranges[range].last >= last)
      pages.columns[page] = column_ranges[range].columns;
    else
      pages.columns[page] = mixed_page;
  }
  return pages;
}

constexpr column_pages column_pages_of_code_points = paged_columns();

// The code points that lie between two ranges of the table, or in one, last looked up: text
// mostly stays in one script for a while, so the next character is likely there too.
struct columns_interval {
  uint32_t first;
  uint32_t last;
  uint32_t columns;
};
columns_interval last_interval = {0, 0, 1};

// The columns that a code point takes: its page's where the page is uniform, else a binary
// search whose steps depend only on the table's size, so that they hold no branch the
// processor must guess.
uint32_t code_point_columns(uint32_t code_point) {
  if (code_point < paged_code_points) {
    const uint32_t columns = column_pages_of_code_points.columns[code_point >> page_shift];
    if (columns != mixed_page) return columns;
  }
  if (code_point >= last_interval.first && code_point <= last_interval.last)
    return last_interval.columns;
  // The last range that starts at or before the code point.
  const column_range *range = column_ranges;
  for (uint32_t count = column_range_count; count > 1;) {
    const uint32_t half = count / 2;
    range = range[half].first <= code_point ? range + half : range;
    count -= half;
  }
  if (code_point <= range->last) {
    last_interval = {range->first, range->last, range->columns};
  } else {
    const bool is_last = range == column_ranges + column_range_count - 1;
    last_interval = {range->last + 1, is_last ? 0x10FFFF : range[1].first - 1, 1};
  }
  return last_interval.columns;
}

// The columns of the character at index, and its length in bytes: a well-formed UTF-8 sequence
// takes its code point's columns, and any other byte, one.
uint32_t character_columns(const char *text, uint32_t index, uint32_t length, uint32_t &bytes) {
  bytes = 1;
  if (static_cast<unsigned char>(text[index]) < first_multibyte_value) return 1;
  uint32_t code_point = 0;
  const uint32_t sequence_length = whole_sequence_length(text + index, length - index, code_point);
  if (sequence_length == 0) return 1;
  bytes = sequence_length;
  return code_point_columns(code_point);
}

// find_break in display columns, for a piece that holds UTF-8 text: the blank to break at is the
// rightmost whose own column is at most the width, else the first one after it. 0 when the
// piece is written whole, because it fits or holds no blank to break at.
uint32_t find_break_in_columns(const char *text, uint32_t length) {
  const auto limit = static_cast<uint32_t>(width);
  uint32_t columns = 0; // of the characters before index
  uint32_t position = 0;
  uint32_t index = 0;
  while (index < length) {
    uint32_t bytes = 1;
    columns += character_columns(text, index, length, bytes);
    if (columns > limit) break;
    // A blank reached here ends on a column at most the width. Without a branch: blanks come
    // and go too irregularly to be guessed.
    position = text[index] == blank ? index + 1 : position;
    index += bytes;
  }
  if (index == length) return 0;
  if (position != 0) return position;
  // No blank up to the width: the first one from here on, which the bytes find as they are.
  for (; index < length; ++index)
    if (text[index] == blank) return index + 1;
  return 0;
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
  while (!fits(length)) {
    const uint32_t needed = start + limit + 1;
    if (single_bytes_end < start) single_bytes_end = start;
    if (single_bytes_end < needed)
      single_bytes_end = first_multibyte(line.text, single_bytes_end, needed, line_end);
    const char *piece = line.text + start;
    const uint32_t position = single_bytes_end >= needed ? find_break(piece, length)
                                                         : find_break_in_columns(piece, length);
    if (position == 0) break;
    write_out_line(line, start, position - 1);
    start += position;
    length -= position;
  }
  write_out_line(line, start, length);
}

} // namespace

void reformat_line(working_line &line) {
  uint32_t start = 0;
  uint32_t length = 0;
  normalise(line, start, length);
  while (!fits(length)) {
    if (utf8_columns_built && conventions.utf8_columns) {
      break_in_columns(line, start, length);
      return;
    }
    uint32_t position = find_break(line.text + start, length);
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
