// SPDX-License-Identifier: MIT
// The display columns of UTF-8 text: what a view of a line gives the rules for the columns of a
// piece.
#pragma once

#include <stdint.h>

// The start of a piece that lies within a limit, as the rules measure it.
struct piece_span {
  uint32_t bytes; // of the longest start whose columns are at most the limit
  uint32_t units; // its columns where that is the whole piece; else more than the limit
};

// The longest start of the piece, in whole characters, whose display columns are at most limit,
// and the columns counted: those of the whole piece where it lies within the limit, else those
// up to and with the first character past it. A well-formed UTF-8 sequence takes its code
// point's columns, any other byte one.
piece_span columns_within(const char *text, uint32_t length, uint32_t limit);
