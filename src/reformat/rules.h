// SPDX-License-Identifier: MIT
// The rules of the reformatting, each written once, over a view of a line (line_views.h): the
// bytes of a copied line, the marks of a line where it lies in the source's record, or the held
// piece of a line longer than a working line. A view gives the few answers the rules ask:
//   first_inner, end_of_inner        the first inner character from a place, the end of the last
//   first_blank, end_of_last_blank   the first blank from a place, the end of the last before one
//   holds_multibyte                  whether a span holds a byte of 128 or more
//   text_of                          where its bytes lie, for their columns (columns.h)
//   write_piece                      the write of a piece that the empty-line rule lets through
// The held piece takes the trimming of its parts from the copied view, and writes its own output
// lines. Positions are indexes in the view from its first byte; a span is from its first index
// and before its end.
#pragma once

#include "reformat/columns.h"
#include "reformat/reformat.h"

// The wanted line length, as start_reformatting set it.
inline int16_t width;

// Tabs. Every tab becomes a blank before any other rule looks at the line: a copied line's where
// it lies (replace_tabs), a line in the record's by the record's marking (marking_of_records).
constexpr char replaced_character = tab;
constexpr char replacement_character = blank;

// Trimming. A line runs from its first inner character (all but blanks) to its last; a line of
// blanks alone is empty, and lies at its end.
struct inner_span {
  uint32_t first;
  uint32_t end;
};
template <typename view>
inline inner_span trimmed(const view &line, uint32_t length) {
  const uint32_t first = first_inner(line, 0, length);
  return {first, end_of_inner(line, first, length)};
}

// The width below 1: no line is broken.
inline bool breaks_lines() {
  return width >= 1;
}

// The fit. A piece of units bytes or columns fits within limit columns where it takes no more,
// and any piece fits where no line is broken. A UTF-8 character never takes more columns than it
// has bytes, so a piece that fits in bytes fits in columns too.
inline bool fits(uint32_t units, uint32_t limit) {
  return !breaks_lines() || units <= limit;
}

// The columns of the width that a piece has left where written columns of its output line went
// out before it: none once they reached the width.
inline uint32_t columns_left(uint32_t written) {
  const auto limit = static_cast<uint32_t>(width);
  return written < limit ? limit - written : 0;
}

// Bytes or columns. Where the system asks for it, widths count the display columns of UTF-8
// text; a piece is then measured in columns where one of its first limit + 1 bytes is 128 or
// more. Elsewhere its columns there are its bytes, and a blank after them lies past the limit
// either way.
inline bool widths_count_columns() {
  return utf8_columns_built && conventions.utf8_columns;
}
template <typename view>
inline bool counts_in_columns(view &line, uint32_t start, uint32_t length, uint32_t limit) {
  if (!widths_count_columns()) return false;
  const uint32_t looked_at = length < limit + 1 ? length : limit + 1;
  return holds_multibyte(line, start, start + looked_at);
}

// The start of the piece that lies within limit, in bytes or columns as the rule above chooses.
template <typename view>
inline piece_span span_within(view &line, uint32_t start, uint32_t length, uint32_t limit) {
  if (counts_in_columns(line, start, length, limit))
    return columns_within(text_of(line, start), length, limit);
  return {length < limit ? length : limit, length <= limit ? length : limit + 1};
}

// The break search, for the piece of length bytes from start on, where written columns of its
// output line went out before it (0 but in a long line): the 1-based position in the piece of
// the blank to break at, the rightmost that ends within the width, else the first one after it,
// so that a word longer than the width stays whole; 0 where the piece fits, or holds no blank at
// all. Only the one blank at a break goes; its neighbours stay with the head or the tail. Also
// the piece's units as span_within measured them within the columns left.
struct piece_break {
  uint32_t position;
  uint32_t units;
};
template <typename view>
inline piece_break find_break(view &line, uint32_t start, uint32_t length, uint32_t written) {
  if (!breaks_lines()) return {0, 0};
  const uint32_t limit = columns_left(written);
  const piece_span span = span_within(line, start, length, limit);
  if (fits(span.units, limit)) return {0, span.units};
  const uint32_t within = start + span.bytes;
  const uint32_t before = end_of_last_blank(line, start, within);
  if (before != start) return {before - start, span.units};
  const uint32_t after = first_blank(line, within, start + length);
  return {after != start + length ? after - start + 1 : 0, span.units};
}

// The empty-line rule. Of a run of empty lines only the first empty_lines_kept are written:
// empty_lines_before counts the empty lines written last in a row, from the start of the
// reformatting.
constexpr uint8_t empty_lines_kept = 1;
inline uint8_t empty_lines_before;
inline bool piece_is_written(bool empty) {
  return !empty || empty_lines_before < empty_lines_kept;
}
// After a line went out: checks the write and counts it where it was empty.
inline void piece_written(bool empty) {
  check_io(check_point::line_written);
  empty_lines_before = empty ? static_cast<uint8_t>(empty_lines_before + 1) : 0;
}

// Writes one piece of a line under the empty-line rule.
template <typename view>
inline void write_out_piece(const view &line, uint32_t start, uint32_t length) {
  const bool empty = length == 0;
  if (!piece_is_written(empty)) return;
  write_piece(line, start, length);
  piece_written(empty);
}

// Writes the length bytes of the line from start on in pieces, each broken off by the break
// search while what is left does not fit the width; the rest goes whole.
template <typename view>
inline void write_in_pieces(view &line, uint32_t start, uint32_t length) {
  const auto limit = static_cast<uint32_t>(width);
  while (!fits(length, limit)) {
    const uint32_t position = find_break(line, start, length, 0).position;
    if (position == 0) break;
    write_out_piece(line, start, position - 1);
    start += position;
    length -= position;
  }
  write_out_piece(line, start, length);
}
