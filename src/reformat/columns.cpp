// SPDX-License-Identifier: MIT
#include "reformat/columns.h"

#include "reformat/column_table.h"
#include "scan/byte_scans.h"
#include "textfile/utf8.h"

namespace {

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
// Inlined into the break search, whose every character it serves.
__attribute__((always_inline)) inline uint32_t code_point_columns(uint32_t code_point) {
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

// What the start of a block taken at once holds: the bytes of its whole characters (0 to 16)
// and their columns.
struct common_block {
  uint32_t bytes;
  uint32_t columns;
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
}
#endif

} // namespace

piece_span columns_within(const char *text, uint32_t length, uint32_t limit) {
  uint32_t columns = 0; // of the characters before index
  uint32_t index = 0;
  while (index < length) {
#if defined(LINELIMIT_VECTOR_BLOCKS)
    // Where a block's columns all fit within the limit, as much of it is taken at once as can
    // be. Its bytes, and the one after it that is looked at too, lie in the piece: a held piece
    // has no slack behind it.
    if (length - index > block_size && limit - columns >= block_size) {
      common_block taken{};
      take_common_block(text + index, taken);
      if (taken.bytes != 0) {
        columns += taken.columns;
        index += taken.bytes;
        continue;
      }
    }
#endif
    uint32_t bytes = 1;
    const uint32_t next = columns + character_columns(text, index, length, bytes);
    if (next > limit) return {index, next};
    columns = next;
    index += bytes;
  }
  return {length, columns};
}
