// SPDX-License-Identifier: MIT
// The three views of a line that the rules (rules.h) work over, each with the answers the rules
// ask of it:
//   copied_view   the bytes of a copied line, the working line, with the slack behind it
//   marked_line   a line where it lies whole in the source's record, by the record's marks
//   held_view     the held piece of a line longer than a working line, with no slack behind it
#pragma once

#include "reformat/rules.h"
#include "scan/byte_scans.h"
#include "textfile/textfile.h"
#include "textfile/utf8.h"

// A line as read_source_line gives it: copied into the working line, or the first of a record
// given where it lies, with slack behind it either way. Its tabs are made blanks by
// replace_tabs before the rules look at it.
struct copied_view {
  const working_line *line;
  // The bytes before this index are below 128, from the start of the piece looked at last.
  uint32_t single_bytes_end;
};

// Turns every tab of the line into a blank where it lies, a block at a time. The last block runs
// on into the slack behind the line, whose tabs it turns too; nothing there is text.
void replace_tabs(working_line &line);

// Whether the bytes of the copied line from start on and before end hold one of 128 or more.
bool holds_multibyte(copied_view &view, uint32_t start, uint32_t end);

inline const char *text_of(const copied_view &view, uint32_t index) {
  return view.line->text + index;
}
inline uint32_t first_inner(const copied_view &view, uint32_t start, uint32_t end) {
  return first_byte_of<true>(view.line->text, start, end, blank);
}
inline uint32_t end_of_inner(const copied_view &view, uint32_t start, uint32_t end) {
  return end_of_last_byte_of<true>(view.line->text, start, end, blank);
}
inline uint32_t first_blank(const copied_view &view, uint32_t start, uint32_t end) {
  return first_byte_of<false>(view.line->text, start, end, blank);
}
inline uint32_t end_of_last_blank(const copied_view &view, uint32_t start, uint32_t end) {
  return end_of_last_byte_of<false>(view.line->text, start, end, blank);
}
inline void write_piece(const copied_view &view, uint32_t start, uint32_t length) {
  write_line(work_file, *view.line, start, length);
}

// A line in the record, by the record's marks: the marking of the records that this view asks
// for (start_reformatting) replaced its tabs, and marks its inner characters (all but blanks)
// and its bytes of 128 or more, a bit per byte. A blank is a byte not marked inner.
constexpr marking_request marking_of_records = {replaced_character, replacement_character, blank};
constexpr window_marks blanks_flip = ~window_marks{0};

inline const char *text_of(const marked_line &line, uint32_t index) {
  return line.text + index;
}
// The first inner character, mostly in the word of start itself.
inline uint32_t first_inner(const marked_line &line, uint32_t start, uint32_t end) {
  const uint32_t first = line.marks_start + start;
  const uint32_t stop = line.marks_start + end;
  const window_marks from_start = line.other_marks[first / window_size] >> (first % window_size);
  if (from_start == 0) return first_marked(line.other_marks, 0, first, stop) - line.marks_start;
  const uint32_t found = first + first_window_bit(from_start);
  return (found < stop ? found : stop) - line.marks_start;
}
// The end of the last inner character. Only where the word of the span's last byte holds none
// is the search taken further back: trailing blanks seldom reach past it.
inline uint32_t end_of_inner(const marked_line &line, uint32_t start, uint32_t end) {
  if (start == end) return start;
  const uint32_t last = line.marks_start + end - 1;
  const window_marks up_to_last =
      line.other_marks[last / window_size] & window_bits_of_first(last % window_size + 1);
  if (up_to_last == 0)
    return end_of_last_marked(line.other_marks, 0, line.marks_start + start, last + 1) -
           line.marks_start;
  return last - last % window_size + last_window_bit(up_to_last) + 1 - line.marks_start;
}
inline uint32_t first_blank(const marked_line &line, uint32_t start, uint32_t end) {
  return first_marked(line.other_marks, blanks_flip, line.marks_start + start,
                      line.marks_start + end) -
         line.marks_start;
}
inline uint32_t end_of_last_blank(const marked_line &line, uint32_t start, uint32_t end) {
  return end_of_last_marked(line.other_marks, blanks_flip, line.marks_start + start,
                            line.marks_start + end) -
         line.marks_start;
}
inline bool holds_multibyte(const marked_line &line, uint32_t start, uint32_t end) {
  const uint32_t stop = line.marks_start + end;
  return first_marked(line.high_marks, 0, line.marks_start + start, stop) < stop;
}
inline void write_piece(const marked_line &line, uint32_t start, uint32_t length) {
  write_line(work_file, line, start, length);
}

// The held piece. Its parts come from copied lines, whose tabs replace_tabs made blanks and
// whose trimming the copied view gave; nothing may be read past its end.
struct held_view {
  const char *characters;
};

inline const char *text_of(const held_view &view, uint32_t index) {
  return view.characters + index;
}
inline uint32_t first_blank(const held_view &view, uint32_t start, uint32_t end) {
  return first_byte_of<false>(view.characters, start, end, blank);
}
inline uint32_t end_of_last_blank(const held_view &view, uint32_t start, uint32_t end) {
  return end_of_last_byte_of<false>(view.characters, start, end, blank);
}
inline bool holds_multibyte(const held_view &view, uint32_t start, uint32_t end) {
  unsigned char any_high = 0;
  for (uint32_t index = start; index < end; ++index)
    any_high |= static_cast<unsigned char>(view.characters[index]);
  return any_high >= first_multibyte_value;
}
