// Reading and writing text line files, and the pending I/O error, over the test platform.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_platform.h"
#include "textfile/textfile.h"

namespace {

using test_platform::operation;

// Shared by the reading tests below. Each read puts its own characters and length here, so
// whatever a test wants to keep has to be copied out before the next read.
working_line line;

// Reads the file the way the run does: a line, then the test for the end of the text.
std::vector<std::string> read_all_lines(const std::string &bytes, uint16_t read_limit = 0) {
  test_platform::reset();
  test_platform::set_file("in", bytes);
  test_platform::limit_reads_to(read_limit);
  open_for_reading(source_file, "in");
  std::vector<std::string> lines;
  // The line is read before the end is tested, so an empty file still gives its one empty line.
  // The count of lines bounds the loop: n bytes hold at most n lines (one when n is 0), so a
  // reader that never reports the end stops at n + 1 lines and fails the comparison instead of
  // hanging.
  do {
    read_source_line(source_file, line);
    // Copied by length, not up to a null, because a null byte is an ordinary character of a line.
    lines.emplace_back(line.characters, line.length);
  } while (!end_of_text(source_file) && lines.size() <= bytes.size());
  return lines;
}

struct line_case {
  const char *what;
  std::string bytes;
  std::vector<std::string> lines;
};

// The mark stands in a literal of its own where a, b, e or f follows, since a hexadecimal escape
// takes in every hex digit after it. The case with a null byte gives its lengths, 6 and 4, because
// a plain literal would end at the null.
const line_case line_cases[] = {
    {"CR LF ends a line", "ab\r\ncd", {"ab", "cd"}},
    {"a lone CR ends a line", "ab\rcd", {"ab", "cd"}},
    {"a lone LF is part of the line", "ab\ncd", {"ab\ncd"}},
    {"CR CR LF is two line ends", "\r\r\n", {"", ""}},
    {"a last line without line end", "ab\r\ncd", {"ab", "cd"}},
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
    {"LF CR: the LF stays, the CR ends", "a\n\rb", {"a\n", "b"}},
    {"other control characters are kept",
     std::string("a\0b\x1b\r\n", 6),
     {std::string("a\0b\x1b", 4)}},
};

TEST(ReadSourceLine, FollowsTheLineRules) {
  for (const line_case &test : line_cases) {
    EXPECT_EQ(read_all_lines(test.bytes), test.lines) << test.what;
    // With one byte per read, the LF of a CR LF never arrives together with its CR, so the reader
    // has to fetch again to see whether the LF belongs to the line end.
    EXPECT_EQ(read_all_lines(test.bytes, 1), test.lines) << test.what << ", one byte per read";
  }
}

TEST(ReadSourceLine, LineEndSplitAcrossBuffersIsOneLineEnd) {
  // Every place of a CR LF around the end of the first and second buffers, after lines of ten
  // bytes and a last line of 10 to 19 characters, so that it holds for any record's size.
  for (size_t before : {record_size - 2u, record_size - 1u, record_size + 0u, record_size + 1u,
                        2u * record_size - 2u, 2u * record_size - 1u, 2u * record_size}) {
    // Takes the last digit of before into the last line, so that what precedes it divides into
    // lines of ten bytes (eight letters and CR LF). Were before 126, the last line would have 16
    // characters and 11 lines of ten would make up the other 110. The head is then exactly before
    // bytes long.
    const size_t last_length = 10 + before % 10;
    std::vector<std::string> lines((before - last_length) / 10, "pppppppp");
    std::string head;
    for (const std::string &earlier : lines) head += earlier + "\r\n";
    const std::string last(last_length, 'x');
    head += last;
    lines.push_back(last);
    EXPECT_EQ(read_all_lines(head + "\r"), lines)
        << "CR at byte " << before + 1 << ", file ends after it";
    EXPECT_EQ(read_all_lines(head + "\r\n"), lines)
        << "CR at byte " << before + 1 << ", file ends after its LF";
    // A whole buffer of lines after it, so that the refill for its LF leaves none of the bytes
    // before it where they were.
    std::string tail;
    // Each round adds ten bytes, a line end and eight letters. The first round's CR LF is the one
    // under test, as it ends the line of x's. The expected lines grow only here, after the two
    // shorter files have been compared.
    for (size_t size = 0; size < record_size; size += 10) {
      tail += "\r\nyyyyyyyy";
      lines.emplace_back("yyyyyyyy");
    }
    EXPECT_EQ(read_all_lines(head + tail), lines) << "CR at byte " << before + 1;
  }
}

TEST(ReadSourceLine, LongLinesGoOnWithoutLoss) {
  const std::string full(line_capacity, 'a');
  // The characters past the capacity come back as the next line, with nothing put between them.
  EXPECT_EQ(read_all_lines(full + "bc\r\nd"), (std::vector<std::string>{full, "bc", "d"}));
  EXPECT_EQ(read_all_lines(full + "\r\nd"), (std::vector<std::string>{full, "d"}))
      << "a line end right after a full line belongs to it";
  EXPECT_EQ(read_all_lines(full + "\x1a"), (std::vector<std::string>{full}));
  const std::string long_line(std::min(1000u, line_capacity - 1), 'q');
  EXPECT_EQ(read_all_lines(long_line + "\r\n"), (std::vector<std::string>{long_line}));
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
  // With the read's error pending, neither this line nor the close may reach the file, and the
  // number of the first failure has to stay.
  write_line(work_file, "x", 1);
  close(work_file);
  EXPECT_EQ(*test_platform::file("out"), "");
  EXPECT_EQ(test_platform::calls(operation::write), 0);
  EXPECT_EQ(pending_error, 161);
}

TEST(PendingError, SuccessNeverClearsItAndOnlyTakingDoes) {
  test_platform::reset();
  test_platform::set_file("in", "ab");
  pending_error = 5;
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
  // Taking the number also clears it, so the one checked after the create can only come from the
  // create.
  EXPECT_EQ(take_pending_error(), 2);
  test_platform::set_file("auxi", "keep");
  // Creating must refuse a name that exists: it reports 80 and leaves the old file's bytes alone.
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
  // The last case shows that only the low byte is reported: 300 - 256 = 44, padded to 044. The
  // exit status the test platform hands back is still the whole 300.
  const report_case cases[] = {
      {5, check_point::line_written, "Runtime error 005 at 0000:01A3.\r\n"},
      {101, check_point::files_closed, "Runtime error 101 at 0000:02C8.\r\n"},
      {162, check_point::file_replaced, "Runtime error 162 at 0000:02F0.\r\n"},
      {300, check_point::message_written, "Runtime error 044 at 0000:0241.\r\n"},
  };
  for (const report_case &test : cases) {
    test_platform::reset();
    // The lambda captures nothing, so it reaches the case through a static. A static is
    // initialised only once, hence the separate assignment in each round.
    static report_case current;
    current = test;
    int status = test_platform::run_until_exit([] {
      open_console();
      write_text(standard_output, "seen", 4);
      // Set only after the text is written, because writing stops while an error is pending.
      pending_error = current.number;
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
  // One full record has gone out; the other 72 bytes and the CR LF wait in the buffer until the
  // close.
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
  // The running alphabet makes a piece copied from a few bytes off show up as different letters.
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
        // Fills the buffer up to start: for 17, 15 letters and their CR LF. Starts 0 and 1 leave
        // no room for a line end, so there the letters go out as bare text.
        const std::string before(start < 2 ? start : start - 2, 'b');
        if (start >= 2)
          write_line(work_file, before.data(), static_cast<uint32_t>(before.size()));
        else
          write_text(work_file, before.data(), static_cast<uint32_t>(before.size()));
        // The ways are compared as pointers, which works because way is copied from the array
        // itself. Skipping lengths over the capacity also keeps the subtraction below from
        // wrapping round.
        if (way != ways[0] && length > line_capacity) continue;
        const uint32_t first = way == ways[2] ? line_capacity - length : 0;
        const std::string text(whole.characters + first, length);
        if (way == ways[0])
          write_line(work_file, text.data(), length);
        else
          write_line(work_file, whole, first, length);
        // A further line shows that the buffer's fill was left right after the piece, not only
        // that the piece's bytes were.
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
  // Nothing has closed the output yet, so these bytes can only have gone out at the line end.
  EXPECT_EQ(test_platform::standard_output(), "ab\r\n");
}

TEST(WriteLine, ShortWriteIsDiskFull) {
  test_platform::reset();
  create_for_writing(work_file, "out");
  // The first write takes just 10 bytes and the platform names no error; the short count alone has
  // to become 101.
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
  // The line is still in the buffer, so the write that fails is the one the close makes.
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
  // Reads on from the same input, so it shows that the whole long line went, its LF included, and
  // nothing after it.
  read_source_line(standard_input, line);
  EXPECT_EQ(std::string(line.characters, line.length), "rest");
  // The input is used up by now: the call has to return without waiting for a line end and without
  // leaving an error.
  read_console_line();
  EXPECT_EQ(pending_error, 0);
}

} // namespace
