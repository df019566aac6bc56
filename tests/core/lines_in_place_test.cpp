// SPDX-License-Identifier: MIT
// The lines that fit, written from the marks of the source's record where they lie, over the
// test platform.
#include <gtest/gtest.h>

#include "reformat/pieces.h"
#include "reformat/reformat.h"
#include "test_platform.h"
#include "textfile/textfile.h"

namespace {

using test_platform::operation;

// Opens the bytes as the source, with its first buffer read, and a work file to write to.
void open_source_and_work_file(const std::string &bytes, text_conventions rules) {
  test_platform::reset();
  test_platform::set_conventions(rules);
  test_platform::set_file("in", bytes);
  open_console();
  start_reformatting(72);
  open_for_reading(source_file, "in");
  create_for_writing(work_file, "out");
  (void)end_of_text(source_file);
}

// The lines that fit are written as the reformatting writes them, as far as the first line that
// does not fit or does not lie whole in the buffer with its line end, which is left as it was.
TEST(WriteLinesThatFit, WritesTrimmedLinesUpToTheFirstOtherLine) {
  if (!lines_given_in_place) GTEST_SKIP() << "this build copies every line out of its record";
  const uint32_t no_limit = ~uint32_t{0};
  // With the source's bytes, what is written and the number of bytes taken, for lines of at most
  // longest characters once trimmed, the line before empty or not, and the last line taken.
  struct fit_case {
    const char *what;
    std::string bytes;
    std::string written;
    uint32_t taken;
    uint32_t longest;
    bool empty_before;
    bool empty_after;
  };
  const std::string long_line(126, 'x');
  const fit_case fit_cases[] = {
      {"trimmed, tabs as blanks", " a\tb \r\n\tc\r\n", "a b\r\nc\r\n", 11, 72, false, false},
      {"a run of empty lines gives one", "a\r\n\r\n \t \r\n\r\nb\r\n", "a\r\n\r\nb\r\n", 15, 72,
       false, false},
      {"none after an empty line before", "\r\n\r\nb\r\n", "b\r\n", 7, 72, true, false},
      {"lone CR and LF end lines", "a\rb\nc\r\n", "a\r\nb\r\nc\r\n", 7, 72, false, false},
      {"a line longer than longest once trimmed", "  abcd  \r\nabcde\r\nz\r\n", "abcd\r\n", 10, 4,
       false, false},
      {"a CR as the buffer's last byte", "a\r\nb\r", "a\r\n", 3, 72, false, false},
      {"an end-of-text mark", "a\r\n\x1a b\r\n", "a\r\n", 3, 72, false, false},
      {"a line with no line end", "a\r\n b", "a\r\n", 3, 72, false, false},
      {"leading blanks that fill a window", std::string(64, ' ') + "a\r\n", "a\r\n", 67, 72, false,
       false},
      {"trailing blanks across a window's end", std::string("a").append(70, ' ') + "\r\nb\r\n",
       "a\r\nb\r\n", 76, 72, false, false},
      {"the last character a window's last byte", std::string(63, 'x') + "y\r\n",
       std::string(63, 'x') + "y\r\n", 66, 64, false, false},
      {"a short line at most, whatever the limit", long_line + "\r\n", long_line + "\r\n", 128,
       no_limit, false, false},
      {"a line past the short line's windows", long_line + "x\r\n", "", 0, no_limit, false, false},
      {"the last line taken empty, though not written", "\r\n\r\n", "", 4, 72, true, true},
  };
  for (const fit_case &test : fit_cases) {
    open_source_and_work_file(test.bytes, {true, false});
    bool empty = test.empty_before;
    const bool put = write_lines_that_fit(source_file, work_file, test.longest, empty);
    close(work_file);
    EXPECT_EQ(*test_platform::file("out"), test.written) << test.what;
    EXPECT_EQ(put, !test.written.empty()) << test.what;
    EXPECT_EQ(source_file.position, test.taken) << test.what;
    EXPECT_EQ(empty, test.empty_after) << test.what;
  }
}

// A failed write of the full buffer ends the lines there, so no byte follows the failure.
TEST(WriteLinesThatFit, StopsAtTheFailedWriteOfAFullBuffer) {
  if (!lines_given_in_place) GTEST_SKIP() << "this build copies every line out of its record";
  std::string text;
  for (int count = 0; count < 10; ++count) text += "ab\r\n";
  open_source_and_work_file(text, {true, false});
  const std::string before(record_size - 10u, 'w');
  write_text(work_file, before.data(), static_cast<uint32_t>(before.size()));
  test_platform::fail(operation::write, 1, 101);
  bool empty = false;
  EXPECT_TRUE(write_lines_that_fit(source_file, work_file, 72, empty));
  EXPECT_EQ(pending_error, 101);
  EXPECT_EQ(source_file.position, 12u) << "the line that filled the buffer is the last taken";
  close(work_file);
  EXPECT_EQ(test_platform::calls(operation::write), 1) << "no write after the failure";
}

} // namespace
