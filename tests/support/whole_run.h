// SPDX-License-Identifier: MIT
// One whole run of the tool over the test platform, and the promises every result must keep.
// Shared by the property and reference tests and the fuzz target.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

struct whole_run {
  int status = -1;
  std::string shown;  // what the run wrote on standard output
  std::string result; // the file's bytes afterwards
  bool work_file_left = false;
};

// A fuzz input: the first byte holds the system's text conventions and the input's layout, a
// bit each: bit 0, widths count UTF-8 columns; bit 1, a lone LF ends a line; bit 2, end-of-text
// marks end the text only trailing; bit 3, the text goes behind a line of letters so long that
// the text's first line, with its line end, ends at the edge of a record (and lies whole in it,
// if it is shorter); bit 4, the width counts on from the columns of the text's first line,
// trimmed, so that its last characters fall at and around the width; the other bits are not
// used yet. The next byte is the width, as a signed byte; the byte 0x80 takes the two after it
// (low one first) as the full 16-bit width instead. The rest is the text.
struct fuzz_input {
  int16_t width;
  text_conventions rules;
  std::string text;
};
fuzz_input decoded(const uint8_t *data, size_t size);
fuzz_input decoded(const std::string &bytes);

// Runs "linelimit WIDTH text" on a file named text holding the bytes, with reads delivering at
// most read_limit bytes each (0: as many as asked). The width goes in as a hexadecimal word, so
// every 16-bit width can be given. arrange, when given, runs just before the tool, as to plan
// faults of the test platform. The platform gives the text conventions rules (MS-DOS's unless
// told): whether a lone LF ends a line, and whether widths count UTF-8 columns.
whole_run run_on_text(int16_t width, const std::string &bytes, uint16_t read_limit = 0,
                      const std::function<void()> &arrange = {}, text_conventions rules = {});

// The result the rules give for the input at the width, worked out once more as plainly as
// possible on strings: the second implementation that the run is held against.
std::string expected_result(const std::string &input, int16_t width, text_conventions rules = {});

// The UTF-8 sequence of a code point of U+0080 or more.
std::string utf8_sequence(uint32_t code_point);

// The display columns of the text by the rule written out plainly: a well-formed UTF-8 sequence
// takes its code point's columns from the table, any other byte one.
size_t display_columns(const std::string &text);

// What a successful run on the input at the width broke of the tool's promises, or an empty
// string when it kept them all:
// - no text is lost: with tabs, LF, CR and blanks taken out of both, the input up to its first
//   end-of-text character (or, where marks end it only trailing, up to its trailing run of marks)
//   and the output are the same bytes;
// - every line of the output ends with CR LF, no tab is left, no mark where the first ends the
//   text, and no two lines in a row are empty;
// - with a width of 1 or more, a line longer than the width holds no blank: it is one word;
// - where a lone LF ends a line, no LF is left but those of the CR LF line ends;
// - where widths count UTF-8 columns, the width counts display columns, and every well-formed
//   UTF-8 sequence of the input is whole in the output.
std::string broken_promise(const std::string &input, int16_t width, const std::string &output,
                           text_conventions rules = {});
