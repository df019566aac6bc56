// SPDX-License-Identifier: MIT
// The lines that lie whole in the source's buffer, reformatted where they lie from the marks of
// one pass over the buffer: the same lines as reading each and reformat_line would give.
#include "reformat/columns.h"
#include "reformat/long_lines.h"
#include "reformat/pieces.h"
#include "reformat/reformat.h"
#include "textfile/record_lines.h"

namespace {

bool reformat_marked_line(const marked_line &line);

} // namespace

void reformat_lines_in_place(text_file &source) {
  // A build that does not read lines in place leaves out the rest as dead code. Within a line
  // that goes on, the source's position is inside that line.
  if (!lines_given_in_place || long_line_open()) return;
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
// normalising and breaking it would give. True when it was written whole, as one line.
bool reformat_marked_line(const marked_line &line) {
  const uint32_t line_start = line.marks_start;
  const uint32_t line_end = line_start + line.length;
  const uint32_t first = first_inner(line.other_marks, line_start, line_end);
  const uint32_t end = end_of_inner(line.other_marks, first, line_end);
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

// The buffer's bytes and the target's fill are kept in locals: every byte stored in the target
// could otherwise be any of them, and they would be read again after each.
bool write_lines_that_fit(text_file &source, text_file &target, uint32_t longest,
                          bool &previous_line_empty) {
  record_lines lines{};
  if (target.is_character_device || !view_record_lines(source, lines)) return false;
  if (longest > longest_short_line) longest = longest_short_line;
  const char *bytes = lines.bytes;
  const uint32_t fill_mark = lines.fill_mark;
  const window_marks *stops = lines.stops;
  const window_marks *inner = lines.other_marks;
  const uint32_t marked_end = lines.marked_end;
  uint32_t start = lines.position;
  uint32_t stop = lines.first_stop;
  uint32_t target_end = target.position;
  bool previous_empty = previous_line_empty;
  bool any_put = false;
  // A CR that is the buffer's last byte, or an end-of-text mark, is left to the line reads.
  while (stop + 1 < fill_mark && bytes[stop] != end_of_text_mark) {
    const bool cr_lf = bytes[stop] == carriage_return && bytes[stop + 1] == line_feed;
    const uint32_t next = stop + 1 + (cr_lf ? 1 : 0);
    const uint32_t first = first_inner(inner, start, stop);
    const uint32_t length = end_of_inner(inner, first, stop) - first;
    if (length > longest) break;
    const bool empty = length == 0;
    const bool put = line_is_written(empty, previous_empty);
    if (put) put_short_line_at(target, target_end, bytes + first, length, true);
    any_put = any_put || put;
    start = next;
    previous_empty = empty;
    if (pending_error != 0) break;
    stop = next_stop(stops, marked_end, start);
  }
  target.position = static_cast<uint16_t>(target_end);
  take_record_lines(source, start);
  previous_line_empty = previous_empty;
  return any_put;
}
