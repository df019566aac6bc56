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
      {"an end-of-text character in the middle", generated_text(4, 3000, prose) + "\x1a" + seams},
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

// Each rule on each road a line takes: copied into the working line (reads of one byte, so that no
// line lies whole in a record), where it lies in the record (behind a first line, which is
// copied), and through the held piece of a line longer than the working line (the case's line
// after or before more blanks than a working line holds, which trimming takes away again).
TEST(Reference, EachRuleHoldsOnEveryRoad) {
  struct rule_case {
    const char *rule;
    int16_t width;
    bool utf8_columns;
    std::string before; // lines before the case's line, each with its CR LF
    std::string line;
    std::string written; // what the lines before and the case's line become
  };
  const rule_case cases[] = {
      {"tabs become blanks and the ends are trimmed", 10, false, "", " \t a\tb \t ", "a b\r\n"},
      {"a line of exactly the width fits", 5, false, "", "ab cd", "ab cd\r\n"},
      {"a line one past the width breaks", 5, false, "", "ab cde", "ab\r\ncde\r\n"},
      {"a width of 0 breaks nothing", 0, false, "", "ab cd ef", "ab cd ef\r\n"},
      {"a width below 0 breaks nothing", -3, false, "", "ab cd ef", "ab cd ef\r\n"},
      {"the rightmost blank at or before the width", 7, false, "", "ab cd ef gh",
       "ab cd\r\nef gh\r\n"},
      {"the blank right after the width", 5, false, "", "abcde fg", "abcde\r\nfg\r\n"},
      {"else the first blank after it", 3, false, "", "abcdefg hi j", "abcdefg\r\nhi\r\nj\r\n"},
      {"no blank: the line stays whole", 3, false, "", "abcdefg", "abcdefg\r\n"},
      {"a mark of no column past the width's bytes: columns decide", 4, true, "", "ab c\u0301",
       "ab c\u0301\r\n"},
      {"the same in bytes", 4, false, "", "ab c\u0301", "ab\r\nc\u0301\r\n"},
      {"wide characters", 5, true, "", "\u4e2d\u6587 \u4e2d", "\u4e2d\u6587\r\n\u4e2d\r\n"},
      {"an empty line after an empty line goes", 10, false, "x\r\n\r\n", " \t ", "x\r\n\r\n"},
      {"an empty line after a line stays", 10, false, "x\r\n", "  ", "x\r\n\r\n"},
  };
  const std::string blanks(line_capacity + 10, blank);
  for (const rule_case &test : cases) {
    const text_conventions rules{true, test.utf8_columns};
    struct road {
      const char *name;
      std::string line;
      uint16_t read_limit;
    };
    const road roads[] = {{"copied", test.line, 1},
                          {"in place", test.line, 0},
                          {"held, blanks after", test.line + blanks, 0},
                          {"held, blanks before", blanks + test.line, 0}};
    for (const road &taken : roads) {
      const std::string source = "-\r\n" + test.before + taken.line + "\r\n-\r\n";
      const whole_run outcome = run_on_text(test.width, source, taken.read_limit, {}, rules);
      EXPECT_EQ(outcome.result, "-\r\n" + test.written + "-\r\n")
          << test.rule << ", " << taken.name;
      EXPECT_EQ(outcome.result, expected_result(source, test.width, rules))
          << test.rule << ", " << taken.name << ": the plain rules";
    }
  }
}

// Words of the characters given, joined by the separators in turn, to at least size bytes.
std::string words_of(uint32_t seed, size_t size, const std::vector<std::string> &characters,
                     const std::vector<std::string> &separators, size_t longest_word) {
  std::string text;
  for (size_t word = 0; text.size() < size; ++word) {
    seed = seed * 1103515245u + 12345u;
    const size_t letters = 1 + (seed >> 8) % longest_word;
    for (size_t letter = 0; letter < letters; ++letter) {
      seed = seed * 1103515245u + 12345u;
      text += characters[(seed >> 16) % characters.size()];
    }
    text += separators[word % separators.size()];
  }
  return text;
}

// A line of any length gives what the rules give the whole line: breaks only at blanks, one
// line where it holds none, nothing broken at a width below 1, with no seam where a working line
// ends, also where a character or a run of blanks lies across that end.
TEST(Reference, LinesOfAnyLengthGiveWhatTheRulesGiveTheWholeLine) {
  const std::vector<std::string> letters = {"a", "b", "c", "d", "e"};
  const std::vector<std::string> utf8_letters = {
      "a",        "\xc3\xa9",     "\xce\xb1", "\xe4\xb8\xad", "\xea\xb0\x80", "\xf0\x9f\x98\x80",
      "\xcc\x81", "\xe2\x80\x8b", "\xff",     "\xe2\x82"};
  struct long_line_case {
    const char *what;
    std::string line;
  };
  const std::string blanks(1000000, blank);
  std::vector<long_line_case> cases = {
      {"words", words_of(1, 500000, letters, {" "}, 12)},
      {"long words among tabs and runs of blanks",
       words_of(2, 2000000, letters, {" ", "\t", "   ", std::string(70000, blank)}, 90000)},
      {"a word with no blank", std::string(300000, 'w')},
      {"a million blanks between words", "one two" + blanks + "three four" + blanks},
      {"blanks alone", blanks},
      {"UTF-8 words", words_of(3, 1000000, utf8_letters, {" ", "  "}, 40)},
      // A width's worth of the longest characters of one column fills the held piece.
      {"words of four bytes a column", words_of(5, 600000, {"\xf0\x90\x90\x80"}, {" "}, 40000)},
  };
  // A character across the end of the first working line at each of its bytes.
  for (size_t shift = 0; shift < 4; ++shift)
    cases.push_back({"UTF-8 words shifted",
                     std::string(shift, 'x') + words_of(4, 200000, utf8_letters, {" "}, 7)});
  for (const long_line_case &test : cases)
    for (int wanted_width : {0, 1, 2, 72, record_size - 1, 20000, 32767})
      for (bool utf8_columns : {false, true}) {
        const text_conventions rules{true, utf8_columns};
        const std::string source = test.line + "\r\nshort\r\n";
        ASSERT_EQ(core_result(source, wanted_width, rules),
                  expected_result(source, static_cast<int16_t>(wanted_width), rules))
            << test.what << ", width " << wanted_width << (utf8_columns ? ", in columns" : "");
      }
}

// Only characters of no column can make one width's text longer than the piece that a long line
// holds: past it, no break is searched back, and the blank before them stays in its line.
// Combining acute accents: two bytes each, of no column.
std::string acute_accents(size_t count) {
  std::string accents;
  for (; count > 0; --count) accents += "\xcc\x81";
  return accents;
}

TEST(Reference, NoBreakIsSearchedBackPastMoreCharactersOfNoColumnThanALongLineHolds) {
  struct marks_case {
    const char *what;
    std::string marks;
    bool as_the_rules_give;
    std::string written;
  };
  const std::string few = acute_accents(20000);
  const std::string many = acute_accents(100000);
  const marks_case cases[] = {
      {"fewer than it holds", few, true, "a\r\nb" + few + "cdefgh\r\nij\r\n"},
      {"more than it holds", many, false, "a b" + many + "cdefgh\r\nij\r\n"},
  };
  const text_conventions rules{true, true};
  for (const marks_case &test : cases) {
    const std::string source = "a b" + test.marks + "cdefgh ij\r\n";
    EXPECT_EQ(core_result(source, 4, rules), test.written) << test.what;
    if (test.as_the_rules_give) {
      EXPECT_EQ(test.written, expected_result(source, 4, rules));
    }
  }
}

// A long line's held piece filled to its very last byte, the last bytes being ones whose columns
// are counted a block at a time: the count reads no byte past the piece, which the builds with a
// sanitizer check.
TEST(Reference, AHeldPieceFilledToItsLastByteIsReadNoFurther) {
  const size_t held_piece_bytes = size_t{4} * (32767 + 1);
  const text_conventions rules{true, true};
  for (const size_t last_letters : {size_t{15}, size_t{16}, size_t{17}}) {
    const size_t marks_bytes = held_piece_bytes - last_letters - 40;
    std::string line = std::string(40, 'a') + acute_accents(marks_bytes / 2);
    line.append(marks_bytes % 2, 'b');
    line.append(last_letters, 'c');
    const std::string source = line + "\r\nx y\r\n";
    EXPECT_EQ(core_result(source, 72, rules), expected_result(source, 72, rules))
        << last_letters << " letters at the end";
  }
}

} // namespace
