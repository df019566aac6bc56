// SPDX-License-Identifier: MIT
// The whole run over the test platform: words, messages, the work file and the replacement.
#include <gtest/gtest.h>

#include "run/run.h"
#include "test_platform.h"
#include "textfile/textfile.h"
#include "tool_cases.h"
#include "whole_run.h"

namespace {

using test_platform::operation;

TEST(ParseWidth, FollowsTheNumberRules) {
  const std::pair<const char *, int16_t> cases[] = {
      {"72", 72},
      {"+72", 72},
      {"$48", 72},
      {"$0048", 72},
      {"72x", 0},
      {"-0", 0},
      {"$", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"x72", 0},
      {"-5", -5},
      {"$ff", 255},
      {"$FFFF", -1},
      {"$FFFFFFFF", -1},
      {"-$FFFFFFFF", 1},
      {"$0000000012", 18},
      {"$100000000", 0},
      {"65608", 72},
      {"2147483647", -1},
      {"2147483648", 0},
      {"-2147483648", 0},
      {"-2147483649", 0},
      // Low 16 bits of 72 or -72 on either side of each 32-bit edge: a decimal word fits a
      // signed 32-bit number, a "$" word 32 bits; what does not fit gives 0.
      {"2147418184", 72},  // 2^31 - 2^16 + 72
      {"2147483720", 0},   // 2^31 + 72
      {"-2147483576", 72}, // -2^31 + 72
      {"-2147483720", 0},  // -2^31 - 72
      {"4294901832", 0},   // 2^32 - 2^16 + 72
      {"4294967368", 0},   // 2^32 + 72
      {"$80000048", 72},   // 2^31 + 72
      {"-$80000048", -72}, // the sign on the 32-bit pattern
      {"$FFFF0048", 72},   // 2^32 - 2^16 + 72
      {"$100000048", 0},   // 2^32 + 72
      {"-$100000048", 0},  // 2^32 + 72, negated
      {"$000000080000048", 72},
      {"  72", 72},
      {"7 2", 0},
      {"0x48", 0},
      {"$4g", 0},
      {"++72", 0},
  };
  for (const auto &[word, expected] : cases) EXPECT_EQ(parse_width(word), expected) << word;
}

struct outcome {
  int status;
  std::string output;
};

outcome run_with(const std::vector<std::string> &words) {
  test_platform::set_words(words);
  size_t shown_before = test_platform::standard_output().size();
  int status = test_platform::run_until_exit(run);
  return {status, test_platform::standard_output().substr(shown_before)};
}

TEST(Run, ReplacesTheSourceAndSaysNothing) {
  test_platform::reset();
  test_platform::set_file("in", "\tone two three four five\r\n\r\n\r\nsix");
  outcome result = run_with({"10", "in", "ignored"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(*test_platform::file("in"), "one two\r\nthree\r\nfour five\r\n\r\nsix\r\n");
  EXPECT_FALSE(test_platform::file("auxi")) << "the work file took the source's place";
}

TEST(Run, EmptySourceBecomesOneLineEnd) {
  test_platform::reset();
  test_platform::set_file("in", "");
  EXPECT_EQ(run_with({"72", "in"}).status, 0);
  EXPECT_EQ(*test_platform::file("in"), "\r\n");
}

// A whole file in UTF-8 columns and in bytes: a character across the 128-byte records, a line
// that lies whole in one, and sequences that the end of the file cuts short, each of whose bytes
// is a column.
TEST(Run, CountsColumnsAcrossRecordsAndToTheEndOfTheFile) {
  struct file_case {
    const char *what;
    int16_t width;
    std::string text;
    std::string in_columns;
    std::string in_bytes;
  };
  const std::string before_seam(127, 'a');
  const file_case cases[] = {
      {"a character across the records' seam", 131, before_seam + "\u20ac b c",
       before_seam + "\u20ac b\r\nc\r\n", before_seam + "\u20ac\r\nb c\r\n"},
      {"a whole character at the end", 5, "ab \U0001f600", "ab \U0001f600\r\n",
       "ab\r\n\U0001f600\r\n"},
      {"a cut character at the end", 5, "ab \xf0\x9f\x98", "ab\r\n\xf0\x9f\x98\r\n",
       "ab\r\n\xf0\x9f\x98\r\n"},
      {"a cut character before the mark", 5, "ab \xe2\x82\x1a\xac", "ab \xe2\x82\r\n",
       "ab \xe2\x82\r\n"},
      // Behind a first line, which the line reads take, a line lying whole in the record whose
      // first byte of 128 or more is the one just past the width: the columns decide.
      {"a line in the record ending in a combining mark on the width", 5, "x\r\nab cd\u0301\r\n",
       "x\r\nab cd\u0301\r\n", "x\r\nab\r\ncd\u0301\r\n"},
  };
  for (const file_case &test : cases) {
    for (const uint16_t read_limit : {uint16_t{0}, uint16_t{1}, uint16_t{127}}) {
      SCOPED_TRACE(std::string(test.what) + ", reads of " + std::to_string(read_limit));
      EXPECT_EQ(run_on_text(test.width, test.text, read_limit, {}, {false, true}).result,
                test.in_columns);
      EXPECT_EQ(run_on_text(test.width, test.text, read_limit).result, test.in_bytes);
    }
  }
}

// Under POSIX's and Windows' rules an end-of-text character, or a run of them, ends the text only
// where nothing but marks follows it; anywhere else it is a character of its line. Under MS-DOS's
// the first mark ends the text. Runs of any length, and runs across the records' seams.
TEST(Run, MarksEndTheTextOnlyWhereTheRulesSay) {
  const std::string million(1000000, '\x1a');
  const std::pair<const char *, std::string> cases[] = {
      {"inside a line", "ab\x1a"
                        "cd ef\r\n"},
      {"between lines", "ab\r\n\x1a\r\ncd\r\n"},
      {"followed by text with no line end", "ab\x1a"
                                            "cd"},
      {"trailing alone", "ab\r\ncd\x1a"},
      {"a trailing run", "ab\r\ncd\r\n\x1a\x1a\x1a\x1a"},
      {"alone", "\x1a"},
      {"a run of a million followed by text", "ab " + million + "cd\r\nef"},
      {"a run of a million trailing", "ab\r\n" + million},
  };
  for (const auto &[what, text] : cases) {
    for (const bool posix_rules : {false, true}) {
      for (const uint16_t read_limit : {uint16_t{0}, uint16_t{3}, uint16_t{128}}) {
        SCOPED_TRACE(std::string(what) + (posix_rules ? ", POSIX's rules" : ", MS-DOS's rules") +
                     ", reads of " + std::to_string(read_limit));
        text_conventions rules{posix_rules, false};
        rules.end_of_text_only_trailing = posix_rules;
        const whole_run outcome = run_on_text(4, text, read_limit, {}, rules);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.result, expected_result(text, 4, rules));
        EXPECT_EQ(broken_promise(text, 4, outcome.result, rules), "");
      }
    }
  }
  text_conventions posix{true, false};
  posix.end_of_text_only_trailing = true;
  EXPECT_EQ(run_on_text(72,
                        "ab\x1a"
                        "cd\r\n\x1a\x1a",
                        0, {}, posix)
                .result,
            "ab\x1a"
            "cd\r\n");
}

TEST(Run, TooFewWordsShowTheUsageAndWait) {
  for (const std::vector<std::string> &words : {std::vector<std::string>{}, {"72"}}) {
    test_platform::reset();
    test_platform::set_standard_input("\r\nnot read");
    outcome result = run_with(words);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, usage);
    EXPECT_EQ(test_platform::calls(operation::read), 1) << "one Enter is waited for";
    EXPECT_EQ(test_platform::calls(operation::create_new), 0) << "no file is touched";
  }
}

TEST(Run, MissingSourceLeavesNoWorkFile) {
  test_platform::reset();
  outcome result = run_with({"72", "missing"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "File missing not found!\r\n");
  EXPECT_FALSE(test_platform::file("auxi"));
}

// The message is what the user needs; closing the empty work file harms no text when it fails.
// A work file left behind would stop every later run at the message: a failed removal is
// reported, at the check after the message, in its place.
TEST(Run, MissingSourceWhoseWorkFileFailsToGo) {
  struct failure_case {
    const char *what;
    operation which;
    error_number number;
    int status;
    std::string output;
    bool work_file_left;
  };
  const failure_case cases[] = {
      {"the close", operation::close, 160, 0, "File missing not found!\r\n", false},
      {"the removal", operation::remove, 5, 5, "Runtime error 005 at 0000:0241.\r\n", true},
  };
  for (const failure_case &test : cases) {
    test_platform::reset();
    test_platform::set_standard_input("\r\n");
    test_platform::fail(test.which, 1, test.number);
    outcome result = run_with({"72", "missing"});
    EXPECT_EQ(result.status, test.status) << test.what;
    EXPECT_EQ(result.output, test.output) << test.what;
    EXPECT_EQ(test_platform::file("auxi").has_value(), test.work_file_left) << test.what;
  }
}

TEST(Run, ExistingWorkFileIsNeverTouched) {
  test_platform::reset();
  test_platform::set_file("auxi", "its own text");
  test_platform::set_file("in", "text");
  EXPECT_EQ(run_with({"72", "in"}).output, "File in not found!\r\n");
  EXPECT_EQ(*test_platform::file("auxi"), "its own text");
  EXPECT_EQ(*test_platform::file("in"), "text");
  EXPECT_EQ(run_with({"72", "auxi"}).output, "File auxi not found!\r\n");
  EXPECT_EQ(*test_platform::file("auxi"), "its own text");

  test_platform::reset();
  outcome result = run_with({"72", "auxi"});
  EXPECT_EQ(result.output, "File auxi not found!\r\n") << "the work file this run created";
  EXPECT_FALSE(test_platform::file("auxi")) << "and it is removed again";
}

TEST(Run, FailureOnceTheFileIsInPlaceHasItsOwnLocation) {
  test_platform::reset();
  test_platform::set_file("in", " x ");
  test_platform::fail(operation::finish_replacement, 1, 160);
  outcome result = run_with({"72", "in"});
  EXPECT_EQ(result.status, 160);
  EXPECT_EQ(result.output, "Runtime error 160 at 0000:0301.\r\n");
  EXPECT_EQ(*test_platform::file("in"), "x\r\n");
  EXPECT_FALSE(test_platform::file("auxi"));
}

TEST(Run, FailuresEndWithTheReportAndTheSourceUntouched) {
  struct failure_case {
    const char *what;
    operation which;
    int call_number;
    error_number number;
    std::string report;
  };
  const failure_case cases[] = {
      {"the read of a line, reported when the line is written", operation::read, 1, 161,
       "Runtime error 161 at 0000:01A3.\r\n"},
      {"the write of a full buffer", operation::write, 1, 101,
       "Runtime error 101 at 0000:01A3.\r\n"},
      {"the last buffer, written out at close", operation::write, 2, 150,
       "Runtime error 150 at 0000:02C8.\r\n"},
      {"closing the work file", operation::close, 2, 160, "Runtime error 160 at 0000:02C8.\r\n"},
      {"the replacement", operation::replace, 1, 17, "Runtime error 017 at 0000:02F0.\r\n"},
  };
  const std::string source = std::string(record_size + 22u, 's') + "\r\nend\r\n";
  for (const failure_case &test : cases) {
    test_platform::reset();
    test_platform::set_file("in", source);
    test_platform::fail(test.which, test.call_number, test.number);
    outcome result = run_with({"200", "in"});
    EXPECT_EQ(result.status, test.number) << test.what;
    EXPECT_EQ(result.output, test.report) << test.what;
    EXPECT_EQ(*test_platform::file("in"), source) << test.what;
    EXPECT_TRUE(test_platform::file("auxi")) << test.what << ": the work file stays";
  }
}

// A second empty line in a row writes nothing and so checks nothing: a read that fails among
// empty lines, after the first of them, is found only when the files are closed.
TEST(Run, ReadFailureAmongEmptyLinesIsReportedAtTheClose) {
  std::string source = "a\r\n";
  while (source.size() < size_t{3} * record_size) source += "\r\n";
  for (const auto &[call_number, report] : {std::pair{1, "Runtime error 161 at 0000:01A3.\r\n"},
                                            std::pair{2, "Runtime error 161 at 0000:02C8.\r\n"}}) {
    test_platform::reset();
    test_platform::set_file("in", source);
    test_platform::fail(operation::read, call_number, 161);
    outcome result = run_with({"72", "in"});
    EXPECT_EQ(result.status, 161) << "read " << call_number;
    EXPECT_EQ(result.output, report) << "read " << call_number;
    EXPECT_EQ(*test_platform::file("in"), source) << "read " << call_number;
  }
}

TEST(Run, FailedMessageIsReportedNotPassedOffAsSuccess) {
  struct message_case {
    const char *what;
    bool output_is_character_device;
    operation which;
    error_number number;
    std::string output;
  };
  const message_case cases[] = {
      {"the message written at once to a screen", true, operation::write, 101,
       "Runtime error 101 at 0000:0241.\r\n"},
      {"a message still held when the console closes", false, operation::write, 101,
       "Runtime error 101 at 0000:0312.\r\n"},
      {"the wait for Enter", false, operation::read, 161,
       usage + "Runtime error 161 at 0000:0253.\r\n"},
  };
  for (const message_case &test : cases) {
    test_platform::reset();
    test_platform::set_output_is_character_device(test.output_is_character_device);
    test_platform::fail(test.which, 1, test.number);
    outcome result = run_with({"72"});
    EXPECT_EQ(result.status, test.number) << test.what;
    EXPECT_EQ(result.output, test.output) << test.what;
  }
}

} // namespace
