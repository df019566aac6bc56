// SPDX-License-Identifier: MIT
// What the three ways of reformatting a line share (as read, from its marks where it lies, and a
// line too long for one working line): the empty-line rule and the check after each line
// written, the test of a fit, the loop that writes a line in pieces, and the break search in
// bytes.
#pragma once

#include "reformat/reformat.h"

// Whether a piece of length characters goes out as a line: not when it is empty and so was the
// line written before it.
inline bool piece_is_written(uint32_t length) {
  return length != 0 || !last_line_empty;
}

// A piece fits when it is no longer than the width. A UTF-8 character never takes more columns
// than it has bytes, so a piece that fits in bytes fits in columns too.
inline bool fits(uint32_t length) {
  return length == 0 || width < 1 || length <= static_cast<uint32_t>(width);
}

// After a line went out: checks the write and notes whether the line was empty.
inline void piece_written(bool empty) {
  check_io(check_point::line_written);
  last_line_empty = empty;
}

// Writes one piece of a line under the empty-line rule.
template <typename line_type>
void write_out_piece(const line_type &line, uint32_t start, uint32_t length) {
  if (!piece_is_written(length)) return;
  write_line(work_file, line, start, length);
  piece_written(length == 0);
}

// Writes the length characters of the line from start on in pieces: while what is left does not
// fit, break_of gives the 1-based position of the blank to break it at (0 where there is none,
// and the rest goes whole). Only the one blank at a break goes; its neighbours stay with the head
// or the tail.
template <typename line_type, typename break_search>
void write_in_pieces(const line_type &line, uint32_t start, uint32_t length,
                     break_search break_of) {
  while (!fits(length)) {
    const uint32_t position = break_of(start, length);
    if (position == 0) break;
    write_out_piece(line, start, position - 1);
    start += position;
    length -= position;
  }
  write_out_piece(line, start, length);
}

// The 1-based position of the blank to break a piece at that is longer than the width: the
// rightmost blank at or before the width, else the first one after it, so a word longer than
// the width stays whole; 0 when the piece holds no blank at all.
uint32_t find_break(const char *text, uint32_t length);
