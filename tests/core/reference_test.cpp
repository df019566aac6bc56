// SPDX-License-Identifier: MIT
// The whole run over the test platform, in each build's record size, against the rules stated
// plainly on strings: the block and window scans and copies must give the same bytes.
#include <gtest/gtest.h>

#include "run/run.h"
#include "test_platform.h"
#include "textfile/textfile.h"
#include "whole_run.h"

namespace {

std::string core_result(const std::string &source, int wanted_width, text_conventions rules) {
  test_platform::reset();
  test_platform::set_conventions(rules);
  test_platform::set_file("in", source);
  test_platform::set_words({std::to_string(wanted_width), "in"});
  EXPECT_EQ(test_platform::run_until_exit(run), 0);
  return test_platform::file("in").value_or("(the source is gone)");
}

// Bytes from a fixed generator, drawn from the characters with a meaning and a few others, so
// that blanks, tabs and line ends fall at every place of a word and of a 128-byte record.
std::string generated_text(uint32_t seed, size_t size, const std::string &alphabet) {
  std::string text;
  while (text.size() < size) {
    seed = seed * 1103515245u + 12345u;
    text += alphabet[(seed >> 16) % alphabet.size()];
  }
  return text;
}

TEST(Reference, RunGivesTheSameBytesAsThePlainRules) {
  const std::string prose = "abcdefghij  \t\t     \r\r\n\r\n\n\x0b";
  std::string seams;
  // A line end, blanks and a tab after every count of characters: each lands at every place of
  // the 128-byte records and of a word in turn.
  for (size_t length = 0; length < 300; ++length)
    seams += std::string(length % 3, blank) + std::string(length, 'w') + "\t \r\n" +
             (length % 2 != 0 ? "\r" : "") + (length % 3 == 1 ? "\n" : "");
  struct reference_case {
    const char *what;
    std::string source;
  };
  const reference_case cases[] = {
      {"a line end at every place of a record", seams},
      {"mixed short lines", generated_text(1, 20000, prose)},
      {"long lines with few blanks", generated_text(2, 20000, "abcdefghijklmnopqrstuvwxyz \t")},
      {"lines of blanks and tabs", generated_text(3, 5000, "  \t\t\r\nx")},
      {"an end-of-text mark in the middle", generated_text(4, 3000, prose) + "\x1a" + seams},
      {"a line longer than the working line",
       generated_text(5, line_capacity + 3000, "abcdefg hijklmn")},
      {"a working line ending at a CR LF", std::string(line_capacity, 'q') + "\r\nnext"},
  };
  for (const reference_case &test : cases)
    for (int wanted_width : {72, 10, 1, 0, -5, 300})
      for (bool line_feed_ends_line : {false, true}) {
        const text_conventions rules{line_feed_ends_line, false};
        ASSERT_EQ(core_result(test.source, wanted_width, rules),
                  expected_result(test.source, static_cast<int16_t>(wanted_width), rules))
            << test.what << ", width " << wanted_width
            << (line_feed_ends_line ? ", a lone LF ending a line" : "");
      }
}

} // namespace
