// SPDX-License-Identifier: MIT
// The whole run over seeded random texts: every result keeps the tool's promises and is byte for
// byte what a second, plain implementation of the rules gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "reformat/column_table.h"
#include "test_platform.h"
#include "textfile/textfile.h"
#include "whole_run.h"

namespace {

// UTF-8 characters of every width and length, and bytes that form none.
const std::string multibyte_pieces[] = {
    "\u00e9", "\u0301", "\u03b1", "\u0436", "\u00ad", "\u00a0", "\u200d", "\u4e2d", "\u3000",
    "\uff21", "\U0001f600", "\U0001f4bb", "\u1161", "\u11a8", "\U0010ffff", "\xe2\x82", "\xc3",
    "\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
    // Beside the ranges whose widths a block of bytes is counted by at once.
    "\u02ff", "\u0483", "\u4dc0", "\ua4d0", "\ud7b0"};

// Characters of no column and of two, of every length.
const std::string zero_and_two_column_pieces[] = {
    // No column.
    "\u0301", "\u200d", "\u11a8", "\ufe0f", "\U000e0100",
    // Two columns.
    "\u1100", "\u4e2d", "\u3000", "\uff21", "\U0001f600", "\U00020000"};

// Two code points across an edge of a range of the column table, in either order: the second
// is looked up right after the first, whose interval the lookup remembers. The ranges at the
// table's ends come often: no range follows the last one's gap.
std::string across_a_tables_edge(std::mt19937 &random) {
  constexpr uint32_t ends[] = {0, column_range_count - 2, column_range_count - 1};
  const auto index = random() % 4 == 0 ? ends[random() % std::size(ends)]
                                       : static_cast<uint32_t>(random() % column_range_count);
  const column_range &range = column_ranges[index];
  const bool at_first = random() % 2 == 0;
  const std::string inside = utf8_sequence(at_first ? range.first : range.last);
  const std::string outside = utf8_sequence(at_first ? range.first - 1 : range.last + 1);
  return random() % 2 == 0 ? inside + outside : outside + inside;
}

// Words and blanks up to the width, give or take two columns, then characters of no column or
// of two, or code points across the column table's edges: whether the line fits, and where it
// breaks, turns on how they are counted.
std::string line_at_the_width(std::mt19937 &random, int16_t width) {
  const int reach = width >= 1 && width <= 300 ? width : 1 + static_cast<int>(random() % 40);
  const int length = reach - 2 + static_cast<int>(random() % 5);
  std::string line;
  while (static_cast<int>(line.size()) < length)
    line += std::string(1 + random() % 6, static_cast<char>('a' + random() % 5)) + ' ';
  line.resize(static_cast<size_t>(std::max(length, 0)));
  for (auto count = 1 + static_cast<unsigned>(random() % 3); count > 0; --count)
    line += random() % 4 == 0
                ? across_a_tables_edge(random)
                : zero_and_two_column_pieces[random() % std::size(zero_and_two_column_pieces)];
  return line;
}

// Texts of words, blanks, tabs and every kind of line end, with now and then a long word, a
// long line, a stray byte of any value or an end-of-text character; in some texts the words hold
// UTF-8 characters, among them code points across the column table's edges. Now and then a
// line of its own reaches the width in characters of no column or of two (see
// line_at_the_width), at times behind a line of letters that makes it end at the edge of its
// record, whose length the run's reads give.
std::string random_text(std::mt19937 &random, int16_t width, uint32_t record_length) {
  auto below = [&](unsigned bound) { return static_cast<unsigned>(random() % bound); };
  std::string text;
  const unsigned pieces = below(4) == 0 ? below(400) : below(60);
  const bool multibyte = below(2) == 0;
  for (unsigned piece = 0; piece < pieces; ++piece) {
    const unsigned kind = below(101);
    if (kind < 45 && multibyte && below(2) == 0)
      for (unsigned count = 1 + below(7); count > 0; --count)
        text += below(3) == 0   ? std::string(1, 'a')
                : below(8) == 0 ? across_a_tables_edge(random)
                                : multibyte_pieces[below(std::size(multibyte_pieces))];
    else if (kind < 45)
      text += std::string(1 + below(below(8) == 0 ? 40 : 7), static_cast<char>('a' + below(5)));
    else if (kind < 70)
      text += std::string(1 + below(below(6) == 0 ? 6 : 1), ' ');
    else if (kind < 77)
      text += '\t';
    else if (kind < 85)
      text += "\r\n";
    else if (kind < 89)
      text += '\r';
    else if (kind < 93)
      text += '\n';
    else if (kind < 97)
      text += static_cast<char>(below(256));
    else if (kind < 98)
      text += '\x1a';
    else if (kind < 100)
      text += std::string(1 + below(600), static_cast<char>('f' + below(3)));
    else {
      const std::string line = "\r\n" + line_at_the_width(random, width) + "\r\n";
      // Half of them come behind letters that make them lie whole in their record, their CR LF
      // its last bytes.
      if (below(2) == 0 && record_length >= 16 && record_length <= 1024) {
        const size_t letters =
            (record_length - (text.size() + 2 + line.size()) % record_length) % record_length;
        text += "\r\n" + std::string(letters, 'q');
      }
      text += line;
    }
  }
  return text;
}

int16_t random_width(std::mt19937 &random) {
  constexpr int16_t unusual[] = {-32768, -300, -1, 0, 254, 255, 256, 600, 32767};
  if (random() % 5 == 0) return unusual[random() % std::size(unusual)];
  return static_cast<int16_t>(1 + random() % 40);
}

// Every text runs under the rules of MS-DOS (a lone LF a character of its line, the first
// end-of-text character the end) and of POSIX and Windows (a lone LF a line end, marks the end only
// trailing), and with widths in bytes and in UTF-8 columns.
constexpr text_conventions every_convention[] = {{false, false, false, false},
                                                 {true, false, false, true},
                                                 {false, true, false, false},
                                                 {true, true, false, true}};

std::string rule_name(text_conventions rules) {
  return std::string(rules.line_feed_ends_line ? "a lone LF ends a line"
                                               : "a lone LF is a character") +
         (rules.end_of_text_only_trailing ? ", marks end only trailing" : "") +
         (rules.utf8_columns ? ", UTF-8 columns" : ", bytes");
}

TEST(Property, RandomTextsKeepEveryPromiseAndMatchThePlainRules) {
  constexpr uint16_t read_limits[] = {0, 0, 1, 3, 127, 128};
  std::mt19937 random(20240611);
  for (int round = 0; round < 4000; ++round) {
    const int16_t width = random_width(random);
    const uint16_t read_limit = read_limits[random() % std::size(read_limits)];
    const uint32_t record_length =
        read_limit != 0 ? std::min(read_limit, record_size) : record_size;
    const std::string text = random_text(random, width, record_length);
    for (text_conventions rules : every_convention) {
      const whole_run outcome = run_on_text(width, text, read_limit, {}, rules);
      SCOPED_TRACE("round " + std::to_string(round) + ", width " + std::to_string(width) +
                   ", reads of " + std::to_string(read_limit) + ", " + rule_name(rules));
      ASSERT_EQ(outcome.status, 0);
      ASSERT_EQ(outcome.shown, "");
      ASSERT_FALSE(outcome.work_file_left);
      ASSERT_EQ(broken_promise(text, width, outcome.result, rules), "");
      ASSERT_EQ(outcome.result, expected_result(text, width, rules));
    }
  }
}

// Long lines of words, in some rounds of UTF-8 characters of 1 to 4 bytes, so that the working
// line's seam falls at every place of a character.
TEST(Property, LinesLongerThanTheWorkingLineKeepEveryPromise) {
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    const std::string letters[] = {"a", "\u00e9", "\u4e2d", "\U0001f600"};
    const size_t letter_kinds = round < 6 ? 1 : std::size(letters);
    std::string text;
    while (text.size() < 2 * line_capacity + 100) {
      const std::string &letter = letters[random() % letter_kinds];
      for (size_t count = 1 + random() % 90; count > 0; --count) text += letter;
      text += random() % 3 == 0 ? "  " : " ";
    }
    text.insert(random() % text.size(), "\r\n");
    const int16_t width = random_width(random);
    for (const bool utf8_columns : {false, true}) {
      const text_conventions rules{false, utf8_columns};
      const whole_run outcome = run_on_text(width, text, round % 2 == 0 ? 0 : 100, {}, rules);
      SCOPED_TRACE("round " + std::to_string(round) + ", width " + std::to_string(width) + ", " +
                   rule_name(rules));
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(broken_promise(text, width, outcome.result, rules), "");
      EXPECT_EQ(outcome.result, expected_result(text, width, rules));
    }
  }
}

// Any one platform call failing, at any point of a run, or a write placing only part of its
// bytes: the run ends with the message or the failure report, and the text is whole, either
// untouched in the file or fully replaced after a success.
TEST(Property, RandomFaultsNeverCostText) {
  using test_platform::operation;
  constexpr operation operations[] = {operation::open_for_reading,
                                      operation::create_new,
                                      operation::read,
                                      operation::write,
                                      operation::close,
                                      operation::remove,
                                      operation::replace};
  constexpr error_number numbers[] = {2, 4, 5, 6, 80, 101, 150, 152, 160, 161, 162};
  std::mt19937 random(99);
  int reported = 0;
  for (int round = 0; round < 2000; ++round) {
    const int16_t width = random_width(random);
    const std::string text = random_text(random, width, record_size);
    const operation which = operations[random() % std::size(operations)];
    const int call_number = 1 + static_cast<int>(random() % 12);
    const error_number number = numbers[random() % std::size(numbers)];
    const bool short_write = random() % 8 == 0;
    const auto placed = static_cast<uint16_t>(random() % record_size);
    const whole_run outcome = run_on_text(width, text, 0, [&] {
      if (short_write)
        test_platform::write_short(call_number, placed);
      else
        test_platform::fail(which, call_number, number);
    });
    SCOPED_TRACE("round " + std::to_string(round) + ": call " + std::to_string(call_number) +
                 (short_write ? " writes short" : " fails with " + std::to_string(number)));
    if (outcome.status == 0 && outcome.shown.empty()) {
      EXPECT_EQ(outcome.result, expected_result(text, width));
    } else if (outcome.status == 0) {
      EXPECT_EQ(outcome.shown, "File text not found!\r\n");
      EXPECT_EQ(outcome.result, text);
    } else {
      const error_number reported_number = short_write ? 101 : number;
      EXPECT_EQ(outcome.status, reported_number);
      EXPECT_EQ(outcome.shown.rfind("Runtime error ", 0), 0u) << outcome.shown;
      EXPECT_EQ(outcome.result, text) << "a failed run leaves the file untouched";
      ++reported;
    }
  }
  EXPECT_GT(reported, 100) << "too few faults hit the run to show anything";
}

// Every seed of the fuzz target, and every input it found that broke a promise once, kept as
// a file in fuzz/found.
TEST(Property, FuzzSeedsAndFoundInputsKeepEveryPromise) {
  int checked = 0;
  for (const char *folder : {"seeds", "found"}) {
    const std::filesystem::path path = std::filesystem::path(LINELIMIT_FUZZ_INPUTS) / folder;
    if (!std::filesystem::exists(path)) continue;
    for (const std::filesystem::directory_entry &entry :
         std::filesystem::directory_iterator(path)) {
      std::ifstream file(entry.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(file), {}};
      if (bytes.empty()) continue;
      const fuzz_input input = decoded(bytes);
      // The seed's own conventions, and each rule for a lone LF and for the marks.
      for (const bool posix_rules : {false, true}) {
        text_conventions rules{posix_rules, input.rules.utf8_columns};
        rules.end_of_text_only_trailing = posix_rules;
        const whole_run outcome = run_on_text(input.width, input.text, 0, {}, rules);
        SCOPED_TRACE(entry.path().string() + ", width " + std::to_string(input.width) + ", " +
                     rule_name(rules));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.shown, "");
        EXPECT_FALSE(outcome.work_file_left);
        EXPECT_EQ(broken_promise(input.text, input.width, outcome.result, rules), "");
        EXPECT_EQ(outcome.result, expected_result(input.text, input.width, rules));
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0) << "no seed found under " << LINELIMIT_FUZZ_INPUTS;
}

} // namespace
