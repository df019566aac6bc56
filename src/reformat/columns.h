// SPDX-License-Identifier: MIT
// The display columns of UTF-8 text, and the search for the blank to break at that counts them.
#pragma once

#include <stdint.h>

// find_break in display columns, for a piece that holds UTF-8 text: the 1-based position of the
// blank to break at, the rightmost whose own column is at most limit (the width, unless part of
// the line went out before the piece), else the first one after it. 0 when the piece is written
// whole, because it fits or holds no blank to break at.
uint32_t find_break_in_columns(const char *text, uint32_t length, uint32_t limit);

// The display columns of the piece, counted no further than one past limit: more than limit when
// the piece does not fit.
uint32_t columns_up_to(const char *text, uint32_t length, uint32_t limit);
