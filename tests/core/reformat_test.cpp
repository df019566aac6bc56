// SPDX-License-Identifier: MIT
// Tabs, trimming, breaking and the empty-line writer, over the test platform.
#include <gtest/gtest.h>

#include <cstdio>

#include "reformat/column_table.h"
#include "reformat/reformat.h"
#include "test_platform.h"
#include "whole_run.h"

namespace {

working_line line;

// The work file's bytes after the lines went through reformat_line at the width.
std::string reformatted(int16_t wanted_width, const std::vector<std::string> &lines,
                        text_conventions rules = {false, false}) {
  test_platform::reset();
  test_platform::set_conventions(rules);
  start_reformatting(wanted_width);
  create_for_writing(work_file, "auxi");
  for (const std::string &text : lines) {
    line.text = line.characters;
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

// Where the text is UTF-8, widths count display columns; the same lines counted in bytes show
// what that changes. Only the byte 32 is a blank.
struct column_case {
  const char *what;
  int16_t width;
  std::string line;
  std::string in_columns;
  std::string in_bytes;
};

const column_case column_cases[] = {
    {"accents, precomposed", 10, "caf\u00e9 cr\u00e8me", "caf\u00e9 cr\u00e8me\r\n",
     "caf\u00e9\r\ncr\u00e8me\r\n"},
    {"accents, as combining marks", 10, "cafe\u0301 cre\u0300me", "cafe\u0301 cre\u0300me\r\n",
     "cafe\u0301\r\ncre\u0300me\r\n"},
    {"a combining mark past the width", 5, "abcde\u0301", "abcde\u0301\r\n", "abcde\u0301\r\n"},
    {"Greek", 11, "\u03b1\u03b2\u03b3\u03b4\u03b5 \u03b6\u03b7\u03b8\u03b9\u03ba",
     "\u03b1\u03b2\u03b3\u03b4\u03b5 \u03b6\u03b7\u03b8\u03b9\u03ba\r\n",
     "\u03b1\u03b2\u03b3\u03b4\u03b5\r\n\u03b6\u03b7\u03b8\u03b9\u03ba\r\n"},
    {"Cyrillic", 10, "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440 \u043a\u0430\u043a",
     "\u043f\u0440\u0438\u0432\u0435\u0442\r\n\u043c\u0438\u0440 \u043a\u0430\u043a\r\n",
     "\u043f\u0440\u0438\u0432\u0435\u0442\r\n\u043c\u0438\u0440\r\n\u043a\u0430\u043a\r\n"},
    // Four wide characters after "ab " end on column 11.
    {"CJK ending past the width", 10, "ab \u4e2d\u6587\u4e2d\u6587",
     "ab\r\n\u4e2d\u6587\u4e2d\u6587\r\n", "ab\r\n\u4e2d\u6587\u4e2d\u6587\r\n"},
    {"CJK ending on the width", 11, "ab \u4e2d\u6587\u4e2d\u6587",
     "ab \u4e2d\u6587\u4e2d\u6587\r\n", "ab\r\n\u4e2d\u6587\u4e2d\u6587\r\n"},
    {"CJK with a blank on the width's column", 11, "\u4e00\u4e8c\u4e09\u56db\u4e94 \u516d",
     "\u4e00\u4e8c\u4e09\u56db\u4e94\r\n\u516d\r\n",
     "\u4e00\u4e8c\u4e09\u56db\u4e94\r\n\u516d\r\n"},
    {"a wide word longer than the width", 3, "\u4e00\u4e8c \u4e09", "\u4e00\u4e8c\r\n\u4e09\r\n",
     "\u4e00\u4e8c\r\n\u4e09\r\n"},
    {"emoji are wide", 8, "\U0001f600\U0001f600\U0001f600 ok",
     "\U0001f600\U0001f600\U0001f600\r\nok\r\n", "\U0001f600\U0001f600\U0001f600\r\nok\r\n"},
    {"emoji at the width", 9, "\U0001f600\U0001f600\U0001f600 ok",
     "\U0001f600\U0001f600\U0001f600 ok\r\n", "\U0001f600\U0001f600\U0001f600\r\nok\r\n"},
    {"a zero-width joiner takes no column", 6, "\U0001f469\u200d\U0001f4bb x",
     "\U0001f469\u200d\U0001f4bb x\r\n", "\U0001f469\u200d\U0001f4bb\r\nx\r\n"},
    {"a soft hyphen takes a column", 7, "ab\u00adcd ef", "ab\u00adcd\r\nef\r\n",
     "ab\u00adcd\r\nef\r\n"},
    {"a zero-width space takes none", 9, "abc\u200bdef gh", "abc\u200bdef gh\r\n",
     "abc\u200bdef\r\ngh\r\n"},
    {"Hangul jamo: a final consonant takes none", 5, "\u1100\u1161\u11a8 a",
     "\u1100\u1161\u11a8 a\r\n", "\u1100\u1161\u11a8\r\na\r\n"},
    {"no-break space is no break", 5, "ab\u00a0cd ef", "ab\u00a0cd\r\nef\r\n",
     "ab\u00a0cd\r\nef\r\n"},
    {"ideographic space is no break", 6, "ab\u3000cd ef", "ab\u3000cd\r\nef\r\n",
     "ab\u3000cd\r\nef\r\n"},
    // Latin-1 in a UTF-8 text: each byte that forms no character is a column.
    {"invalid bytes", 10, "caf\xe9 cr\xe8me", "caf\xe9 cr\xe8me\r\n", "caf\xe9 cr\xe8me\r\n"},
    {"invalid bytes past the width", 9, "caf\xe9 cr\xe8me", "caf\xe9\r\ncr\xe8me\r\n",
     "caf\xe9\r\ncr\xe8me\r\n"},
    {"a cut sequence, a surrogate and an overlong form", 9, "\xe2\x82 \xed\xa0\x80 \xc0\xaf z",
     "\xe2\x82 \xed\xa0\x80\r\n\xc0\xaf z\r\n", "\xe2\x82 \xed\xa0\x80\r\n\xc0\xaf z\r\n"},
    // Blocks of 16 bytes of such text are counted at once: the characters at the edges of
    // the ranges so counted keep their own widths.
    {"a hexagram beside the CJK ideographs takes one column", 40,
     "\u4dc0\u4dc0\u4dc0\u4dc0\u4dc0\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d"
     "\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d ab",
     "\u4dc0\u4dc0\u4dc0\u4dc0\u4dc0\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d"
     "\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d ab\r\n",
     "\u4dc0\u4dc0\u4dc0\u4dc0\u4dc0\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d"
     "\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\r\nab\r\n"},
    {"combining marks among Latin letters take none", 20,
     "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301 abcdefghijkl",
     "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301 abcdefghijkl\r\n",
     "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301\r\nabcdefghijkl\r\n"},
    {"pieces before, between and after multibyte characters", 6,
     "\u00e9 aaaa bbbb \u00e9\u00e9\u00e9\u00e9 c",
     "\u00e9\r\naaaa\r\nbbbb\r\n\u00e9\u00e9\u00e9\u00e9 c\r\n",
     "\u00e9\r\naaaa\r\nbbbb\r\n\u00e9\u00e9\u00e9\u00e9\r\nc\r\n"},
};

TEST(ReformatLine, CountsDisplayColumnsInUtf8) {
  for (const column_case &test : column_cases) {
    EXPECT_EQ(reformatted(test.width, {test.line}, {false, true}), test.in_columns) << test.what;
    EXPECT_EQ(reformatted(test.width, {test.line}), test.in_bytes) << test.what << ", in bytes";
  }
}

// Each code point at an edge of a range of the column table, right after its neighbour across
// the edge, in a line that fits the width only at its own columns: the interval of code points
// that the last lookup remembers, a range or the gap between two, must end at the edge.
TEST(ReformatLine, CodePointsAtTheColumnTablesEdgesTakeTheirOwnColumns) {
  for (const column_range &range : column_ranges) {
    const std::pair<uint32_t, uint32_t> neighbours[] = {{range.first - 1, range.first},
                                                        {range.first, range.first - 1},
                                                        {range.last, range.last + 1},
                                                        {range.last + 1, range.last}};
    for (const auto &[before, after] : neighbours) {
      const std::string pair = utf8_sequence(before) + utf8_sequence(after);
      const std::string text = pair + " x";
      const auto columns = static_cast<int16_t>(display_columns(text));
      char what[48];
      (void)std::snprintf(what, sizeof what, "U+%04X after U+%04X", after, before);
      EXPECT_EQ(reformatted(columns, {text}, {false, true}), text + "\r\n") << what;
      EXPECT_EQ(reformatted(static_cast<int16_t>(columns - 1), {text}, {false, true}),
                pair + "\r\nx\r\n")
          << what << ", one column narrower";
    }
  }
}

// Text of bytes below 128 comes out the same in both modes, whatever the width.
TEST(ReformatLine, SingleByteTextIsTheSameInBothModes) {
  for (const reformat_case &test : cases)
    EXPECT_EQ(reformatted(test.width, test.lines, {false, true}), test.written)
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

} // namespace
