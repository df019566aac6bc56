// SPDX-License-Identifier: MIT
// Line reformatting: tabs to blanks, trimming, breaking long lines at blanks, and the writer
// that keeps the empty-line rule. The rules are in rules.h, the views of a line they work over
// in line_views.h.
#pragma once

#include <stdint.h>

#include "textfile/textfile.h"

// Sets the width (below 1, no line is broken) and starts the reformatting afresh: no line
// written yet, and none under way. It asks the text files for the marking of the records that
// the lines in place are reformatted from.
void start_reformatting(int16_t wanted_width);

// Reformats the line (its tabs made blanks where it lies), writing it whole, or in pieces of at
// most the width where blanks allow, to the work file.
void reformat_line(working_line &line);

// Reformats the lines that follow in the source file's buffer for as long as each is one that
// find_marked_line finds: the same result as reading each and reformat_line, with no copy and
// from the marks of one pass over its bytes. Any other line (one cut by the buffer's end, or
// ended by an end-of-text character) is left for read_source_line.
void reformat_lines_in_place(text_file &source);
