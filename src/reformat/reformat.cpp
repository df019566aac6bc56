// SPDX-License-Identifier: MIT
#include "reformat/reformat.h"

#include "reformat/column_table.h"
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

#if defined(LINELIMIT_VECTOR_BLOCKS)
// Characters whose columns their lead byte tells, with the second byte for E4: U+0080 to U+02FF
// and U+0380 to U+047F (leads C2 to CB, CE to D1) take one; U+4E00 to U+9FFF and U+B000 to
// U+CFFF (E4 with a second byte from B8, E5 to E9, EB, EC) take two. The table must agree.
constexpr bool pages_take(uint32_t first, uint32_t last, uint8_t columns) {
  for (uint32_t page = first >> page_shift; page <= last >> page_shift; ++page)
    if (column_pages_of_code_points.columns[page] != columns) return false;
  return true;
}
static_assert(pages_take(0x0080, 0x02FF, 1) && pages_take(0x0380, 0x047F, 1) &&
                  pages_take(0x4E00, 0x9FFF, 2) && pages_take(0xB000, 0xCFFF, 2),
              "the leads taken a block at a time must have the widths the table gives");

using signed_block = signed char __attribute__((vector_size(16)));

// The marks of the bytes from low to high, in one subtraction and one compare: less low and
// less 128 more, the bytes of the range become the lowest signed values, from -128 up.
signed_block bytes_within(signed_block bytes, unsigned char low, unsigned char high) {
  using unsigned_block = unsigned char __attribute__((vector_size(16)));
  const auto shift = static_cast<unsigned char>(low + 128);
  const auto bound = static_cast<signed char>(static_cast<unsigned char>(high - low + 1 + 128));
  return __builtin_bit_cast(signed_block, __builtin_bit_cast(unsigned_block, bytes) - shift) <
         bound;
}

uint32_t bits_of_marks(signed_block marks) {
  return static_cast<uint32_t>(__builtin_ia32_pmovmskb128(__builtin_bit_cast(block, marks)));
}

// What the start of a block taken at once holds: the bytes of its whole characters (0 to 16),
// their columns, and the bits of its blanks.
struct common_block {
  uint32_t bytes;
  uint32_t columns;
  uint32_t blanks;
};

// Takes at once the longest start of the block at text whose bytes are each below 128, a
// continuation byte, or a lead whose columns it tells, in whole well-formed sequences. It ends
// before the first byte that is none of those or breaks a sequence, less a character cut there
// or by the block's end, which is left for the next step. The byte after the block is looked at
// too, for the second byte of an E4 lead at its end.
void take_common_block(const char *text, common_block &taken) {
  const auto bytes = __builtin_bit_cast(signed_block, load_block(text));
  const auto next = __builtin_bit_cast(signed_block, load_block(text + 1));
  const signed_block single = bytes >= 0;
  const signed_block narrow_lead =
      bytes_within(bytes, 0xC2, 0xCB) | bytes_within(bytes, 0xCE, 0xD1);
  const signed_block wide_lead =
      bytes_within(bytes, 0xE5, 0xE9) | bytes_within(bytes, 0xEB, 0xEC) |
      ((bytes == static_cast<signed char>(0xE4)) & bytes_within(next, 0xB8, 0xBF));
  const uint32_t continuations = bits_of_marks(bytes_within(bytes, 0x80, 0xBF));
  const uint32_t narrow = bits_of_marks(narrow_lead);
  const uint32_t wide = bits_of_marks(wide_lead);
  constexpr uint32_t all_bytes = (1u << block_size) - 1;
  const uint32_t common = bits_of_marks(single) | continuations | narrow | wide;
  const uint32_t expected_continuations = ((narrow | wide) << 1 | wide << 2) & all_bytes;
  const uint32_t stops = (~common | (continuations ^ expected_continuations)) & all_bytes;
  const uint32_t end = stops != 0 ? first_mark(stops) : block_size;
  // A lead whose sequence reaches the end: only one can, the sequences before it being whole.
  const uint32_t before_end = 1u << end >> 1;
  const uint32_t cut = (narrow & before_end) | (wide & (before_end | before_end >> 1));
  taken.bytes = cut != 0 ? first_mark(cut) : end;
  // The columns a byte starts, added up across the bytes taken.
  constexpr signed_block byte_indexes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const signed_block in_taken = byte_indexes < static_cast<signed char>(taken.bytes);
  const signed_block weights = (((single | narrow_lead) & 1) + (wide_lead & 2)) & in_taken;
  const auto sums = __builtin_ia32_psadbw128(__builtin_bit_cast(block, weights), block{});
  taken.columns = static_cast<uint32_t>(sums[0] + sums[1]);
  taken.blanks = bits_of(equal_bytes(load_block(text), blank)) & ((1u << taken.bytes) - 1);
}
#endif

// find_break in display columns, for a piece that holds UTF-8 text: the blank to break at is the
// rightmost whose own column is at most the width, else the first one after it. 0 when the
// piece is written whole, because it fits or holds no blank to break at.
uint32_t find_break_in_columns(const char *text, uint32_t length) {
  const auto limit = static_cast<uint32_t>(width);
  uint32_t columns = 0; // of the characters before index
  uint32_t position = 0;
  uint32_t index = 0;
  while (index < length) {
#if defined(LINELIMIT_VECTOR_BLOCKS)
    // Where a block's columns all fit within the width, as much of it is taken at once as can
    // be; its blanks then all end within the width. Its bytes lie in the piece.
    if (length - index >= block_size && limit - columns >= block_size) {
      common_block taken{};
      take_common_block(text + index, taken);
      if (taken.bytes != 0) {
        position = taken.blanks != 0 ? index + last_mark(taken.blanks) + 1 : position;
        columns += taken.columns;
        index += taken.bytes;
        continue;
      }
    }
#endif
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

// Writes one piece of a line under the empty-line rule, as write_lines_that_fit does for the
// lines that fit as they lie in the source's buffer.
template <typename line_type>
void write_out_piece(const line_type &line, uint32_t start, uint32_t length) {
  if (length == 0 && last_line_empty) return;
  write_line(work_file, line, start, length);
  check_io(check_point::line_written);
  last_line_empty = length == 0;
}

// find_break for the piece of a marked line from start on, whose length is more than the width,
// from the line's marks: a blank is a byte not marked inner. Where widths count UTF-8 columns and
// one of the first width + 1 bytes is 128 or more, the columns decide, as in break_in_columns.
uint32_t find_marked_break(const marked_line &line, uint32_t start, uint32_t length) {
  const auto limit = static_cast<uint32_t>(width);
  const uint32_t first = line.marks_start + start;
  const uint32_t needed = first + limit + 1;
  if (utf8_columns_built && conventions.utf8_columns &&
      first_marked(line.high_marks, 0, first, needed) < needed)
    return find_break_in_columns(line.text + start, length);
  constexpr window_marks blanks = ~window_marks{0};
  const uint32_t before = end_of_last_marked(line.inner_marks, blanks, first, first + limit);
  if (before != first) return before - first;
  const uint32_t end = first + length;
  const uint32_t after = first_marked(line.inner_marks, blanks, first + limit, end);
  return after != end ? after - first + 1 : 0;
}

// reformat_line for a marked line: trimmed and broken from its marks, the same lines as
// normalising and breaking it would give. True when it was written whole, as one line.
bool reformat_marked_line(const marked_line &line) {
  const uint32_t line_start = line.marks_start;
  const uint32_t line_end = line_start + line.length;
  const uint32_t first = first_marked(line.inner_marks, 0, line_start, line_end);
  const uint32_t end = end_of_last_marked(line.inner_marks, 0, first, line_end);
  uint32_t start = end != first ? first - line_start : 0;
  uint32_t length = end - first;
  bool written_whole = true;
  while (!fits(length)) {
    const uint32_t position = find_marked_break(line, start, length);
    if (position == 0) break;
    write_out_piece(line, start, position - 1);
    start += position;
    length -= position;
    written_whole = false;
  }
  write_out_piece(line, start, length);
  return written_whole;
}

} // namespace

void reformat_lines_in_place(text_file &source) {
  // A build that does not read lines in place leaves out the rest as dead code.
  if (!lines_given_in_place) return;
  // A line that fits in bytes fits in columns too, and one of at most the width is never broken.
  const uint32_t longest = width >= 1 ? static_cast<uint32_t>(width) : ~uint32_t{0};
  marked_line found{};
  for (;;) {
    if (write_lines_that_fit(source, work_file, longest, last_line_empty))
      check_io(check_point::line_written);
    // Lines that must be broken tend to come in runs: they are taken here until one fits.
    do {
      if (!find_marked_line(source, found)) return;
      take_marked_line(source, found);
    } while (!reformat_marked_line(found));
  }
}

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
  write_out_piece(line, start, length);
}
