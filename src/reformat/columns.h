// SPDX-License-Identifier: MIT
// The display columns of UTF-8 text, and the search for the blank to break at that counts them.
#pragma once

#include <stdint.h>

// find_break in display columns, for a piece that holds UTF-8 text: the 1-based position of the
// blank to break at, the rightmost whose own column is at most the width, else the first one
// after it. 0 when the piece is written whole, because it fits or holds no blank to break at.
uint32_t find_break_in_columns(const char *text, uint32_t length);
