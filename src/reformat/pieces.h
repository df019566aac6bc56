// SPDX-License-Identifier: MIT
// The empty-line rule and the check after each line written, shared by the reformatting of lines
// as they come and of lines too long for one working line.
#pragma once

#include "reformat/reformat.h"

// Whether a piece of length characters goes out as a line: not when it is empty and so was the
// line written before it.
inline bool piece_is_written(uint32_t length) {
  return length != 0 || !last_line_empty;
}

// After a line went out: checks the write and notes whether the line was empty.
inline void piece_written(bool empty) {
  check_io(check_point::line_written);
  last_line_empty = empty;
}

// Writes one piece of a line under the empty-line rule, as write_lines_that_fit does for the
// lines that fit as they lie in the source's buffer.
template <typename line_type>
void write_out_piece(const line_type &line, uint32_t start, uint32_t length) {
  if (!piece_is_written(length)) return;
  write_line(work_file, line, start, length);
  piece_written(length == 0);
}

// The 1-based position of the blank to break a piece at that is longer than the width: the
// rightmost blank at or before the width, else the first one after it, so a word longer than
// the width stays whole; 0 when the piece holds no blank at all.
uint32_t find_break(const char *text, uint32_t length);
