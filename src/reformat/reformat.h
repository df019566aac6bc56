// SPDX-License-Identifier: MIT
// Line reformatting: tabs to blanks, trimming, breaking long lines at blanks, and the writer
// that leaves one empty line of every run.
#pragma once

#include <stdint.h>

#include "textfile/textfile.h"

// The wanted line length. Below 1, no line is broken.
extern int16_t width;

// True when the last line written to the work file was empty.
extern bool last_line_empty;

// Sets the width and starts the reformatting afresh: no line written yet, and none under way.
void start_reformatting(int16_t wanted_width);

// Normalises the line in place, then writes it whole, or in pieces of at most the width where
// blanks allow, through write_out_line.
void reformat_line(working_line &line);

// Reformats the lines that follow in the source file's buffer for as long as each is one that
// find_marked_line finds: the same result as reading each and reformat_line, with no copy and
// from the marks of one pass over its bytes. Any other line (one cut by the buffer's end, or
// ended by an end-of-text mark) is left for read_source_line.
void reformat_lines_in_place(text_file &source);

// Writes one line, the length characters of the working line from start on, to the work file
// unless it is empty and so was the last, then checks the write.
void write_out_line(const working_line &line, uint32_t start, uint32_t length);
