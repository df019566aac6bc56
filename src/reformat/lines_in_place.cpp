// SPDX-License-Identifier: MIT
// The lines that lie whole in the source's buffer, reformatted where they lie from the marks of
// one pass over the buffer: the same lines as reading each and reformat_line would give.
#include "reformat/columns.h"
#include "reformat/long_lines.h"
#include "reformat/pieces.h"
#include "reformat/reformat.h"
#include "scan/byte_scans.h"

namespace {

void reformat_marked_line(const marked_line &line);

} // namespace

void reformat_lines_in_place(text_file &source) {
  // A build that does not read lines in place leaves out the rest as dead code. Within a line
  // that goes on, the source's position is inside that line.
  if (!lines_given_in_place || long_line_open()) return;
  marked_line found{};
  while (find_marked_line(source, found)) {
    take_marked_line(source, found);
    reformat_marked_line(found);
  }
}

namespace {

// The first inner character from start on before stop, by the marks (stop when there is none);
// mostly in the word of start itself.
uint32_t first_inner(const window_marks *inner, uint32_t start, uint32_t stop) {
  const window_marks from_start = inner[start / window_size] >> (start % window_size);
  if (from_start == 0) return first_marked(inner, 0, start, stop);
  const uint32_t found = start + first_window_bit(from_start);
  return found < stop ? found : stop;
}

// The index after the last inner character before stop, where there is one from first on, else
// first. Only where the word of the line's last byte holds none does end_of_last_marked search
// further back: trailing blanks seldom reach past it.
uint32_t end_of_inner(const window_marks *inner, uint32_t first, uint32_t stop) {
  if (first == stop) return first;
  const uint32_t last = stop - 1;
  const window_marks up_to_last =
      inner[last / window_size] & window_bits_of_first(last % window_size + 1);
  if (up_to_last == 0) return end_of_last_marked(inner, 0, first, stop);
  return last - last % window_size + last_window_bit(up_to_last) + 1;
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
    return find_break_in_columns(line.text + start, length, limit);
  constexpr window_marks blanks = ~window_marks{0};
  const uint32_t before = end_of_last_marked(line.other_marks, blanks, first, first + limit);
  if (before != first) return before - first;
  const uint32_t end = first + length;
  const uint32_t after = first_marked(line.other_marks, blanks, first + limit, end);
  return after != end ? after - first + 1 : 0;
}

// reformat_line for a marked line: trimmed and broken from its marks, the same lines as
// normalising and breaking it would give.
void reformat_marked_line(const marked_line &line) {
  const uint32_t line_start = line.marks_start;
  const uint32_t line_end = line_start + line.length;
  const uint32_t first = first_inner(line.other_marks, line_start, line_end);
  const uint32_t end = end_of_inner(line.other_marks, first, line_end);
  const uint32_t start = end != first ? first - line_start : 0;
  write_in_pieces(line, start, end - first, [&line](uint32_t piece_start, uint32_t piece_length) {
    return find_marked_break(line, piece_start, piece_length);
  });
}

} // namespace
