// Normalising, breaking and the empty-line writer, over the test platform.
#include <gtest/gtest.h>

#include "reformat/reformat.h"
#include "test_platform.h"

namespace {

working_line line;

// The work file's bytes after the lines went through reformat_line at the width.
std::string reformatted(int16_t wanted_width, const std::vector<std::string> &lines) {
  test_platform::reset();
  width = wanted_width;
  last_line_empty = false;
  create_for_writing(work_file, "auxi");
  for (const std::string &text : lines) {
    line.length = static_cast<uint32_t>(text.size());
    text.copy(line.characters, text.size());
    reformat_line(line);
  }
  close(work_file);
  EXPECT_EQ(pending_error, 0);
  return *test_platform::file("auxi");
}

struct reformat_case {
  int16_t width;
  std::vector<std::string> lines;
  std::string written;
};

const std::string eighty(80, 'e');

const reformat_case cases[] = {
    {5, {"aaa bbbbb"}, "aaa\r\nbbbbb\r\n"},
    {5, {"aaaa  bbbb"}, "aaaa\r\n bbbb\r\n"},
    {4, {"aaa  bbbb"}, "aaa\r\n\r\nbbbb\r\n"},
    {3, {"a b c d e f g"}, "a\r\nb\r\nc\r\nd\r\ne\r\nf g\r\n"},
    {12,
     {"The quick brown fox jumps over the lazy dog"},
     "The quick\r\nbrown fox\r\njumps over\r\nthe lazy dog\r\n"},
    {10, {"\tword\t"}, "word\r\n"},
    {10, {"   "}, "\r\n"},
    {10, {"", "", "x", "", "", ""}, "\r\nx\r\n\r\n"},
    {80, {eighty}, eighty + "\r\n"},
    {10, {"\tone two three four five"}, "one two\r\nthree\r\nfour five\r\n"},
    // Tabs are one blank each, with no tab stops; only blanks are trimmed.
    {20, {"a\t\tb \t"}, "a  b\r\n"},
    {20, {"\x0b a\nb \x0c"}, "\x0b a\nb \x0c\r\n"},
    // A word longer than the width stays whole and the rest goes on under the normal rule.
    {5, {"abcde fgh"}, "abcde\r\nfgh\r\n"},
    {5, {"abcdefgh"}, "abcdefgh\r\n"},
    {5, {"abcdefgh ij klm nop"}, "abcdefgh\r\nij\r\nklm\r\nnop\r\n"},
    {1, {"ab c d"}, "ab\r\nc\r\nd\r\n"},
    // A width below 1 breaks nothing, and the rest of the rules still hold.
    {0, {"  one two three  ", "", "", "\tfour"}, "one two three\r\n\r\nfour\r\n"},
    {-7, {"one two three"}, "one two three\r\n"},
    // Lines past 255 characters are broken like any other.
    {300,
     {std::string(299, 'a') + " " + std::string(200, 'b')},
     std::string(299, 'a') + "\r\n" + std::string(200, 'b') + "\r\n"},
};

TEST(ReformatLine, WritesTheExpectedLines) {
  for (const reformat_case &test : cases)
    EXPECT_EQ(reformatted(test.width, test.lines), test.written)
        << "width " << test.width << ", first line \"" << test.lines[0] << "\"";
}

TEST(ReformatLine, EveryPieceFitsTheWidthWhereBlanksAllow) {
  std::string text;
  for (size_t word = 0; word < 400; ++word)
    text += std::string(1 + word % 9, static_cast<char>('a' + word % 26)) + " ";
  for (int16_t wanted : {int16_t{9}, int16_t{10}, int16_t{17}, int16_t{72}}) {
    std::string written = reformatted(wanted, {text});
    std::string rejoined;
    for (size_t start = 0; start < written.size();) {
      size_t end = written.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end - start, static_cast<size_t>(wanted)) << written.substr(start, end - start);
      rejoined += written.substr(start, end - start) + " ";
      start = end + 2;
    }
    EXPECT_EQ(rejoined, text) << "width " << wanted << ": each break removes just one blank";
  }
}

TEST(WriteOutLine, ChecksEveryWriteButSkipsASecondEmptyLine) {
  test_platform::reset();
  width = 72;
  create_for_writing(work_file, "auxi");
  test_platform::fail(test_platform::operation::write, 1, 101);
  int status = test_platform::run_until_exit([] {
    open_console();
    last_line_empty = true;
    pending_error = 5;
    static working_line text;
    write_out_line(text, 0, 0);
    pending_error = 0;
    text.length = record_size + 72u;
    std::fill_n(text.characters, text.length, 'x');
    write_out_line(text, 0, text.length);
    platform_exit(0);
  });
  EXPECT_EQ(status, 101) << "the empty line did nothing, not even the check";
  EXPECT_EQ(test_platform::standard_output(), "Runtime error 101 at 0000:01A3.\r\n");
}

} // namespace
