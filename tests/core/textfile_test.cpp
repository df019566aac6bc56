// SPDX-License-Identifier: MIT
// Reading and writing text line files, and the pending I/O error, over the test platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "test_platform.h"
#include "textfile/textfile.h"

namespace {

using test_platform::operation;

working_line line;

// How a test reads the lines: each with read_source_line, or, as the run does, a marked line
// wherever find_marked_line finds one and read_source_line for the others.
enum class reader { line_by_line, marked_lines_first };
constexpr reader both_readers[] = {reader::line_by_line, reader::marked_lines_first};

const char *reader_name(reader way) {
  return way == reader::line_by_line ? "read line by line" : "marked lines first";
}

// Reads the file the way the run does: a line, then the test for the end of the text.
std::vector<std::string> read_all_lines(const std::string &bytes, uint16_t read_limit = 0,
                                        text_conventions rules = {false, false},
                                        reader way = reader::line_by_line) {
  test_platform::reset();
  test_platform::set_conventions(rules);
  test_platform::set_file("in", bytes);
  test_platform::limit_reads_to(read_limit);
  open_for_reading(source_file, "in");
  std::vector<std::string> lines;
  do {
    marked_line found{};
    if (way == reader::marked_lines_first && find_marked_line(source_file, found)) {
      take_marked_line(source_file, found);
      lines.emplace_back(found.text, found.length);
      continue;
    }
    read_source_line(source_file, line);
    lines.emplace_back(line.text, line.length);
  } while (!end_of_text(source_file) && lines.size() <= bytes.size());
  return lines;
}

using lines = std::vector<std::string>;

// The lines under MS-DOS's rule, where a lone LF is a character, and, where they differ, under
// the rule where it ends a line.
struct line_case {
  const char *what;
  std::string bytes;
  lines lines_where_line_feed_is_a_character;
  std::optional<lines> lines_where_line_feed_ends_line = std::nullopt;
};

const line_case line_cases[] = {
    {"CR LF ends a line, and the last line needs none", "ab\r\ncd", {"ab", "cd"}},
    {"a lone CR ends a line", "ab\rcd", {"ab", "cd"}},
    {"a lone LF", "ab\ncd", {"ab\ncd"}, lines{"ab", "cd"}},
    {"CR CR LF is two line ends", "\r\r\n", {"", ""}},
    {"CR LF LF", "a\r\n\nb", {"a", "\nb"}, lines{"a", "", "b"}},
    {"LF at the very end", "a\n", {"a\n"}, lines{"a"}},
    {"LF LF, then the mark", "\n\n\x1a\n", {"\n\n"}, lines{"", ""}},
    {"LF, CR LF and CR mixed", "a\nb\r\nc\rd\n", {"a\nb", "c", "d\n"}, lines{"a", "b", "c", "d"}},
    {"a line end at the very end adds no line", "ab\r\n", {"ab"}},
    {"an empty file gives one empty line", "", {""}},
    {"a file that starts with the mark",
     "\x1a"
     "ab\r\n",
     {""}},
    {"nothing after the mark is read", "ab\x1a\r\ncd\r\n", {"ab"}},
    {"the mark ends a line mid-way",
     "ab\r\ncd\x1a"
     "ef",
     {"ab", "cd"}},
    {"LF CR is no pair", "a\n\rb", {"a\n", "b"}, lines{"a", "", "b"}},
    {"other control characters are kept",
     std::string("a\0b\x1b\r\n", 6),
     {std::string("a\0b\x1b", 4)}},
};

const char *rule_name(bool line_feed_ends_line) {
  return line_feed_ends_line ? "a lone LF ends a line" : "a lone LF is a character";
}

TEST(ReadSourceLine, FollowsTheLineRules) {
  for (const line_case &test : line_cases) {
    for (bool line_feed_ends_line : {false, true}) {
      const lines &expected = line_feed_ends_line && test.lines_where_line_feed_ends_line
                                  ? *test.lines_where_line_feed_ends_line
                                  : test.lines_where_line_feed_is_a_character;
      for (uint16_t read_limit : {uint16_t{0}, uint16_t{1}})
        for (reader way : both_readers)
          EXPECT_EQ(read_all_lines(test.bytes, read_limit, {line_feed_ends_line, false}, way),
                    expected)
              << test.what << ", " << rule_name(line_feed_ends_line) << ", reads of " << read_limit
              << ", " << reader_name(way);
    }
  }
}

TEST(ReadSourceLine, LineEndSplitAcrossBuffersIsOneLineEnd) {
  // Every place of a CR LF, and of a lone LF where it ends a line, around the end of the first
  // and second buffers, after lines of ten bytes and a last line of 10 to 19 characters, so that
  // it holds for any record's size. A whole buffer of lines after it makes the refill for an LF
  // leave none of the bytes before it where they were.
  std::string tail;
  lines tail_lines;
  for (size_t size = 0; size < record_size; size += 10) {
    tail += "\r\nyyyyyyyy";
    tail_lines.emplace_back("yyyyyyyy");
  }
  for (const auto &[rule, reading] :
       {std::pair{false, reader::line_by_line}, std::pair{true, reader::line_by_line},
        std::pair{false, reader::marked_lines_first},
        std::pair{true, reader::marked_lines_first}}) {
    // Copies the lambdas below can take.
    const bool line_feed_ends_line = rule;
    const reader way = reading;
    for (size_t before : {record_size - 2u, record_size - 1u, record_size + 0u, record_size + 1u,
                          2u * record_size - 2u, 2u * record_size - 1u, 2u * record_size}) {
      const size_t last_length = 10 + before % 10;
      lines head_lines((before - last_length) / 10, "pppppppp");
      std::string head;
      for (const std::string &earlier : head_lines) head += earlier + "\r\n";
      head += std::string(last_length, 'x');
      head_lines.emplace_back(last_length, 'x');
      auto lines_of = [&](const std::string &bytes) {
        return read_all_lines(bytes, 0, {line_feed_ends_line, false}, way);
      };
      auto head_and = [&](const lines &more) {
        lines all = head_lines;
        all.insert(all.end(), more.begin(), more.end());
        return all;
      };
      const std::string where = std::string(rule_name(line_feed_ends_line)) + ", " +
                                reader_name(way) + ", at byte " + std::to_string(before + 1);
      EXPECT_EQ(lines_of(head + tail), head_and(tail_lines)) << where;
      EXPECT_EQ(lines_of(head + "\r\n"), head_lines) << where << ", file ends after its LF";
      EXPECT_EQ(lines_of(head + "\r"), head_lines) << where << ", file ends after it";
      if (line_feed_ends_line) {
        EXPECT_EQ(lines_of(head + "\nyz"), head_and({"yz"})) << where;
        EXPECT_EQ(lines_of(head + "\n\nyz"), head_and({"", "yz"})) << where;
      }
    }
  }
}

TEST(ReadSourceLine, LongLinesGoOnWithoutLoss) {
  const std::string full(line_capacity, 'a');
  EXPECT_EQ(read_all_lines(full + "bc\r\nd"), (lines{full, "bc", "d"}));
  EXPECT_EQ(read_all_lines(full + "\r\nd"), (lines{full, "d"}))
      << "a line end right after a full line belongs to it";
  EXPECT_EQ(read_all_lines(full + "\nd", 0, {true, false}), (lines{full, "d"}))
      << "so does a lone LF where it ends a line";
  EXPECT_EQ(read_all_lines(full + "\nd"), (lines{full, "\nd"}))
      << "where it is a character it starts the further line";
  EXPECT_EQ(read_all_lines(full + "\x1a"), (lines{full}));
  const std::string long_line(std::min(1000u, line_capacity - 1), 'q');
  EXPECT_EQ(read_all_lines(long_line + "\r\n"), (lines{long_line}));
}

// Where widths count UTF-8 columns, a full working line holds back the start of a character
// that its end would cut, at most 3 bytes; anything else is cut where the line is full.
TEST(ReadSourceLine, FullLineEndsOnACharacterBoundaryInUtf8) {
  const text_conventions utf8 = {false, true};
  for (const std::string character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    for (size_t before_seam = 1; before_seam <= character.size(); ++before_seam) {
      const std::string head(line_capacity - before_seam, 'a');
      const std::string text = head + character + "b\r\n";
      const bool cut = before_seam < character.size();
      const std::vector<std::string> in_columns =
          cut ? std::vector<std::string>{head, character + "b"}
              : std::vector<std::string>{head + character, "b"};
      const std::vector<std::string> in_bytes = {head + character.substr(0, before_seam),
                                                 character.substr(before_seam) + "b"};
      for (const uint16_t read_limit : {uint16_t{0}, uint16_t{1}, uint16_t{127}}) {
        SCOPED_TRACE(std::to_string(before_seam) + " of " + std::to_string(character.size()) +
                     " bytes before the seam, reads of " + std::to_string(read_limit));
        EXPECT_EQ(read_all_lines(text, read_limit, utf8), in_columns);
        EXPECT_EQ(read_all_lines(text, read_limit), in_bytes);
      }
    }
  }
  const line_case kept_whole[] = {
      {"a lead with a wrong second byte",
       std::string(line_capacity - 2, 'a') + "\xe0\x80x",
       {std::string(line_capacity - 2, 'a') + "\xe0\x80", "x"}},
      {"continuation bytes alone",
       std::string(line_capacity - 3, 'a') + "\x80\xbf\x80x",
       {std::string(line_capacity - 3, 'a') + "\x80\xbf\x80", "x"}},
      {"a cut character that the line end follows",
       std::string(line_capacity - 1, 'a') + "\xe2\r\n\x82\xac",
       {std::string(line_capacity - 1, 'a') + "\xe2", "\x82\xac"}},
      {"a cut character at the end of the file",
       std::string(line_capacity - 1, 'a') + "\xe2",
       {std::string(line_capacity - 1, 'a') + "\xe2"}},
  };
  for (const line_case &test : kept_whole) {
    EXPECT_EQ(read_all_lines(test.bytes, 0, utf8), test.lines_where_line_feed_is_a_character)
        << test.what;
    EXPECT_EQ(read_all_lines(test.bytes, 1, utf8), test.lines_where_line_feed_is_a_character)
        << test.what << ", reads of 1";
  }
}

TEST(PendingError, FailedReadEndsTheTextAndStopsWriting) {
  test_platform::reset();
  test_platform::set_file("in", "ab\r\ncd\r\n");
  test_platform::fail(operation::read, 1, 161);
  open_for_reading(source_file, "in");
  create_for_writing(work_file, "out");
  read_source_line(source_file, line);
  EXPECT_EQ(line.length, 0u);
  EXPECT_TRUE(end_of_text(source_file));
  write_line(work_file, "x", 1);
  close(work_file);
  EXPECT_EQ(*test_platform::file("out"), "");
  EXPECT_EQ(test_platform::calls(operation::write), 0);
  EXPECT_EQ(pending_error, 161);
}

TEST(PendingError, SuccessNeverClearsItAndOnlyTakingDoes) {
  test_platform::reset();
  test_platform::set_file("in", "ab");
  test_platform::fail(operation::remove, 1, 5);
  delete_file("gone");
  open_for_reading(source_file, "in");
  EXPECT_EQ(source_file.mode, file_mode::reading) << "opening runs whatever is pending";
  EXPECT_EQ(pending_error, 5);
  close(source_file);
  EXPECT_EQ(pending_error, 5);
  EXPECT_EQ(take_pending_error(), 5);
  EXPECT_EQ(pending_error, 0);
  EXPECT_EQ(take_pending_error(), 0);
}

TEST(PendingError, FailedOpenAndCreateLeaveTheFileClosed) {
  test_platform::reset();
  open_for_reading(source_file, "missing");
  EXPECT_EQ(source_file.mode, file_mode::closed);
  EXPECT_EQ(take_pending_error(), 2);
  test_platform::set_file("auxi", "keep");
  create_for_writing(work_file, "auxi");
  EXPECT_EQ(work_file.mode, file_mode::closed);
  EXPECT_EQ(take_pending_error(), 80);
  EXPECT_EQ(*test_platform::file("auxi"), "keep");
}

TEST(FailureReport, ReportsTheEarlierNumberInThreeDigits) {
  struct report_case {
    error_number number;
    check_point location;
    const char *report;
  };
  const report_case cases[] = {
      {5, check_point::line_written, "Runtime error 005 at 0000:01A3.\r\n"},
      {101, check_point::files_closed, "Runtime error 101 at 0000:02C8.\r\n"},
      {162, check_point::file_replaced, "Runtime error 162 at 0000:02F0.\r\n"},
      {300, check_point::message_written, "Runtime error 044 at 0000:0241.\r\n"},
  };
  for (const report_case &test : cases) {
    test_platform::reset();
    static report_case current;
    current = test;
    int status = test_platform::run_until_exit([] {
      open_console();
      write_text(standard_output, "seen", 4);
      test_platform::fail(operation::remove, 1, current.number);
      delete_file("gone");
      check_io(current.location);
    });
    EXPECT_EQ(status, test.number);
    EXPECT_EQ(test_platform::standard_output(), std::string("seen") + test.report)
        << "what standard output held is passed on first";
  }
  test_platform::reset();
  EXPECT_EQ(test_platform::run_until_exit([] {
              check_io(check_point::line_written);
              platform_exit(7);
            }),
            7)
      << "nothing pending: the check does nothing";
}

TEST(WriteLine, DiskFilesAreWrittenInFullBuffersAndAtClose) {
  test_platform::reset();
  create_for_writing(work_file, "out");
  const std::string text(record_size + 72u, 'w');
  write_line(work_file, text.data(), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(test_platform::calls(operation::write), 1);
  EXPECT_EQ(test_platform::file("out")->size(), record_size);
  close(work_file);
  EXPECT_EQ(*test_platform::file("out"), text + "\r\n");
  EXPECT_EQ(pending_error, 0);
}

TEST(WriteLine, EveryLengthAtEveryPlaceOfTheBufferGivesTheSameBytes) {
  // Lengths around the copies' sizes (a block, a window, a short line with its CR LF) and past
  // a whole 128 bytes, each starting at every place of the buffer's first and last 130 bytes: as
  // a text of its own, and as a piece of a working line at the line's start and at the very end
  // of its capacity.
  const uint32_t lengths[] = {0,  1,  2,   15,  16,  17,  61,  62, 63,
                              64, 65, 125, 126, 127, 128, 129, 300};
  static working_line whole;
  whole.text = whole.characters;
  for (uint32_t index = 0; index < line_capacity; ++index)
    whole.characters[index] = static_cast<char>('a' + index % 26);
  whole.length = line_capacity;
  constexpr uint32_t edge = 130;
  std::vector<uint32_t> starts;
  for (uint32_t start = 0; start < record_size; ++start)
    if (start < edge || start + edge >= record_size) starts.push_back(start);
  const char *const ways[] = {"a text of its own", "a piece at a line's start",
                              "a piece at the end of a line's capacity"};
  for (const char *way : ways) {
    for (uint32_t start : starts) {
      for (uint32_t length : lengths) {
        test_platform::reset();
        create_for_writing(work_file, "out");
        const std::string before(start < 2 ? start : start - 2, 'b');
        if (start >= 2)
          write_line(work_file, before.data(), static_cast<uint32_t>(before.size()));
        else
          write_text(work_file, before.data(), static_cast<uint32_t>(before.size()));
        if (way != ways[0] && length > line_capacity) continue;
        const uint32_t first = way == ways[2] ? line_capacity - length : 0;
        const std::string text(whole.characters + first, length);
        if (way == ways[0])
          write_line(work_file, text.data(), length);
        else
          write_line(work_file, whole, first, length);
        write_line(work_file, "z", 1);
        close(work_file);
        const std::string expected = (start >= 2 ? before + "\r\n" : before) + text + "\r\nz\r\n";
        ASSERT_EQ(*test_platform::file("out"), expected)
            << way << ", start " << start << ", length " << length;
      }
    }
  }
}

TEST(WriteLine, CharacterDevicesAreWrittenAtEveryLineEnd) {
  test_platform::reset();
  test_platform::set_output_is_character_device(true);
  open_console();
  write_line(standard_output, "ab", 2);
  EXPECT_EQ(test_platform::standard_output(), "ab\r\n");
}

TEST(WriteLine, ShortWriteIsDiskFull) {
  test_platform::reset();
  create_for_writing(work_file, "out");
  test_platform::write_short(1, 10);
  const std::string text(record_size + 172u, 'w');
  write_line(work_file, text.data(), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(pending_error, 101);
  EXPECT_EQ(test_platform::calls(operation::write), 1) << "no write after the failure";
}

TEST(Close, FailureStaysPendingAndTheFileIsClosed) {
  test_platform::reset();
  create_for_writing(work_file, "out");
  write_line(work_file, "ab", 2);
  test_platform::fail(operation::write, 1, 150);
  close(work_file);
  EXPECT_EQ(work_file.mode, file_mode::closed);
  EXPECT_EQ(pending_error, 150);
  EXPECT_EQ(test_platform::calls(operation::close), 1) << "the handle is closed even so";
}

TEST(ReadConsoleLine, ThrowsAwayOneLineAndReturnsAtTheEnd) {
  test_platform::reset();
  test_platform::set_standard_input(std::string(300, 'k') + "\r\nrest");
  open_console();
  read_console_line();
  read_source_line(standard_input, line);
  EXPECT_EQ(std::string(line.text, line.length), "rest");
  read_console_line();
  EXPECT_EQ(pending_error, 0);
}

// The conventions come from the platform when the console is opened: an Enter that arrives as
// LF (as a terminal gives it) ends the wait where a lone LF ends a line, and not elsewhere.
TEST(ReadConsoleLine, EnterAsLineFeedEndsTheWaitWhereItEndsALine) {
  for (bool line_feed_ends_line : {false, true}) {
    test_platform::reset();
    test_platform::set_standard_input("k\nrest\r\nlast");
    test_platform::set_conventions({!line_feed_ends_line, false});
    test_platform::set_platform_conventions({line_feed_ends_line, false});
    open_console();
    read_console_line();
    read_source_line(standard_input, line);
    EXPECT_EQ(std::string(line.text, line.length), line_feed_ends_line ? "rest" : "last")
        << rule_name(line_feed_ends_line);
  }
}

// Where the system asks for it, the wait takes its line and nothing after it, which the next
// reader of the input (a script's next command) gets: through a lone CR, a CR LF whose LF has
// arrived, or an LF where that ends a line.
TEST(ReadConsoleLine, TakesNothingAfterItsLineWhereAsked) {
  struct wait_case {
    std::string input;
    bool line_feed_ends_line;
    std::string left;
  };
  const wait_case cases[] = {
      {"x\nrest\n", true, "rest\n"},
      {"x\r\nrest\r\n", true, "rest\r\n"},
      {"x\rrest", true, "rest"},
      {"x\r", true, ""},
      {"x", true, ""},
      {"\r\n\r\n", true, "\r\n"},
      {"x\ny\r\nrest", false, "rest"},
      {"x\x1a\nrest", true, "rest"},
      {std::string(40000, 'k') + "\nrest", true, "rest"},
  };
  for (const wait_case &test : cases) {
    test_platform::reset();
    test_platform::set_standard_input(test.input);
    test_platform::set_conventions({test.line_feed_ends_line, false, true});
    open_console();
    read_console_line();
    EXPECT_EQ(pending_error, 0);
    EXPECT_EQ(test_platform::standard_input_left(), test.left)
        << testing::PrintToString(test.input.substr(0, 20));
  }
}

} // namespace
