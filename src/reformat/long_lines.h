// SPDX-License-Identifier: MIT
// Lines longer than one working line, reformatted as they come: the same lines as the rules give
// the whole line, from a held piece of fixed size.
#pragma once

#include "textfile/textfile.h"

// Whether the core reformats a line that goes on past its working line as one line. The MS-DOS
// program leaves it out, for the room in its segment: there such a line goes on as a further one.
#ifndef LINELIMIT_LONG_LINES
#define LINELIMIT_LONG_LINES 1
#endif
constexpr bool long_lines_built = LINELIMIT_LONG_LINES != 0;

#if LINELIMIT_LONG_LINES
// Whether a line that goes on past its working line is under way: its next part is still to come.
// Asked before every line, so it is read where it is asked.
extern bool long_line_under_way;
inline bool long_line_open() {
  return long_line_under_way;
}

// Forgets the line under way, if any: the next part starts a line.
void close_long_line();

// Takes the next part of such a line, in the working line; the part that does not go on ends it.
// What its parts decide goes out as they come; the rest is held until the next part.
void reformat_long_line_part(const working_line &line);
#else
inline bool long_line_open() {
  return false;
}
inline void close_long_line() {}
inline void reformat_long_line_part(const working_line &) {}
#endif
