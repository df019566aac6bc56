// SPDX-License-Identifier: MIT
// Text line files: the tool's only road to files and the console. Every failure is recorded as
// the pending I/O error and acted on at the check points, never where it happens.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

// The bytes a text file's buffer holds, read or written in one call of the platform. No
// behaviour depends on it. The hosted builds take large records, so that a line is rarely cut
// by a buffer's end and the platform is called seldom; the MS-DOS program keeps 128 bytes, its
// buffers living in the one 64 KiB segment.
#ifndef LINELIMIT_RECORD_SIZE
#define LINELIMIT_RECORD_SIZE 32768
#endif
constexpr uint16_t record_size = LINELIMIT_RECORD_SIZE;
static_assert(record_size >= 128, "a record holds at least a short line with room to spare");

constexpr char tab = 9;
constexpr char line_feed = 10;
constexpr char carriage_return = 13;
constexpr char end_of_text_character = 26;
constexpr char blank = 32;

// How many characters one working line holds. A source line longer than this is read as several
// working lines, each but the last marked as going on; nothing is dropped.
#ifndef LINELIMIT_LINE_CAPACITY
#define LINELIMIT_LINE_CAPACITY 65536
#endif
constexpr uint32_t line_capacity = LINELIMIT_LINE_CAPACITY;

// Whether the core counts the display columns of UTF-8 text where the system asks for it. The
// MS-DOS program leaves it out: there a byte is always a column.
#ifndef LINELIMIT_UTF8_COLUMNS
#define LINELIMIT_UTF8_COLUMNS 1
#endif
constexpr bool utf8_columns_built = LINELIMIT_UTF8_COLUMNS != 0;

// Whether the core can take standard input's line alone for the wait where the system asks for
// it. The MS-DOS program leaves it out: its console gives a line at a time.
#ifndef LINELIMIT_CONSOLE_LINE_ONLY
#define LINELIMIT_CONSOLE_LINE_ONLY 1
#endif
constexpr bool console_line_only_built = LINELIMIT_CONSOLE_LINE_ONLY != 0;

// Whether the core can take end-of-text characters followed by other text as characters where the
// system asks for it. The MS-DOS program leaves it out: there the first one ends the text.
#ifndef LINELIMIT_END_OF_TEXT_AS_TEXT
#define LINELIMIT_END_OF_TEXT_AS_TEXT 1
#endif
constexpr bool end_of_text_as_text_built = LINELIMIT_END_OF_TEXT_AS_TEXT != 0;

// How many 64-byte windows a short line (with its CR LF) fills at most, each copied whole. The
// hosted builds take two, so that most pieces of a broken line are short; the MS-DOS program
// one, for the room in its segment.
#ifndef LINELIMIT_SHORT_LINE_WINDOWS
#define LINELIMIT_SHORT_LINE_WINDOWS 2
#endif
constexpr uint32_t short_line_windows = LINELIMIT_SHORT_LINE_WINDOWS;

// Room past the capacity and past a buffer's record, so that a line's last window of the scans
// can be read and written whole, and a short line can be put in a buffer in one copy; what lies
// there is never part of the text.
constexpr uint32_t line_slack = 64 * short_line_windows;
// A buffer may also hold up to 3 bytes more than a record: the start of a character that a full
// working line gave back (see read_source_line).
constexpr uint32_t given_back_limit = utf8_columns_built ? 3 : 0;
constexpr uint32_t buffer_slack = line_slack + given_back_limit;

// Whether a line read is given where it lies whole in the source file's buffer, with no copy.
// The MS-DOS program has no room for it in its segment, and with its small records little to
// gain.
#ifndef LINELIMIT_LINES_IN_PLACE
#define LINELIMIT_LINES_IN_PLACE 1
#endif
constexpr bool lines_given_in_place = LINELIMIT_LINES_IN_PLACE;

// A line read gives its text in place in the source file's buffer or in the line's own room; the
// slack stands behind it either way. In the buffer the line and what lies behind it are marked
// with the rest of the buffer (see request_marking), which may replace a byte of theirs, as the
// reader of the lines asks, and changes nothing else.
struct working_line {
  char *text;
  uint32_t length;
  bool goes_on; // the line was cut by the capacity: the next read gives more of it
  char characters[line_capacity + line_slack];
};

enum class file_mode : uint8_t { closed, reading, writing };

struct text_file {
  system_handle handle;
  file_mode mode;
  bool is_character_device;
  bool is_named_file; // a file opened by name, which close closes; else the console's handle
  uint16_t position;  // next byte to take or to fill
  uint16_t fill_end;  // end of the valid bytes when reading
  // End-of-text characters taken from the buffer that turned out to be followed by other text: they
  // are the next characters to give, however many, before the buffer's; before them, the start
  // of a character that a full working line gave back.
  uint64_t kept_end_of_text;
  uint8_t kept_byte_count;
  char kept_bytes[3];
  char buffer[record_size + buffer_slack];
};

// Where a failure report says it was raised: the address it shows, one per check point.
enum class check_point : uint32_t {
  line_written = 0x000001A3,
  message_written = 0x00000241,
  console_read = 0x00000253,
  files_closed = 0x000002C8,
  file_replaced = 0x000002F0,
  replacement_finished = 0x00000301,
  console_closed = 0x00000312,
};

// The text files. Their state is changed only by the routines below; the rest of the core names
// a file to them and reads its mode.
extern text_file standard_input;
extern text_file standard_output;
extern text_file source_file;
extern text_file work_file;

// The system's text conventions, taken from the platform by open_console; read only here.
extern const text_conventions &conventions;

// 0 when none is pending. A success never clears it; only take_pending_error does. Read only
// here: a failed operation of the text files makes it pending.
extern const error_number &pending_error;

// Takes the system's text conventions and opens the two console files on the standard handles.
void open_console();

// Opens an existing file for reading, with an empty buffer. On failure the number is pending
// and the file stays closed.
void open_for_reading(text_file &file, const char *name);

// Creates a new work file for writing. On failure the number is pending and the file stays
// closed; an existing file of that name is never touched.
void create_for_writing(text_file &file, const char *name);

// Gives the characters up to the next line end or end-of-text character, or up to the end of the
// data, in the line's text, and consumes the line end (where the conventions say that end-of-text
// characters end the text only trailing, a run of them that other text follows is characters of
// the line): a CR
// and an LF right after it, or, where the conventions say that a lone LF ends a line, that LF;
// elsewhere an LF is a character of the line. The end-of-text character itself is never consumed. A
// line longer than the working line is marked as going on, and goes on in the next call; where
// widths count UTF-8 columns, at a character's boundary. Gives an empty line while an error is
// pending.
void read_source_line(text_file &file, working_line &line);

// True at the end of the data, at an end-of-text character, or while an error is pending. It may
// refill the buffer to decide but consumes nothing.
bool end_of_text(text_file &file);

// Puts the characters into the buffer, writing it out when it is full (and, on a character
// device, at the end); write_line adds the CR LF. Both do nothing while an error is pending.
void write_text(text_file &file, const char *text, uint32_t length);
void write_line(text_file &file, const char *text, uint32_t length);
// The same for the length characters of the working line's text from start on: the slack behind
// the line lets a short one be copied as whole windows.
void write_line(text_file &file, const working_line &line, uint32_t start, uint32_t length);

// What the marking of the source file's buffer does beside finding its line stops, as the reader
// of the lines asks before the first: each `replaced` byte becomes `replacement` where it lies,
// and every byte but `unmarked` is marked. Neither of the first two may be a line stop. Until
// asked, nothing is replaced and every byte but 0 is marked.
struct marking_request {
  char replaced;
  char replacement;
  char unmarked;
};
void request_marking(marking_request request);

// A line found where it lies whole in the source file's buffer, with the marks of the buffer's
// bytes a bit per byte, a window (64 bytes) a word: those of its bytes other than the unmarked
// one, and those of its bytes of 128 or more. Its replaced bytes are already replaced. next is
// the index in the buffer where the line after it starts.
struct marked_line {
  const char *text;
  uint32_t length;
  uint32_t next;
  uint32_t marks_start; // the index in the marks of the line's first byte
  const uint64_t *other_marks;
  const uint64_t *high_marks;
};

// Finds the next line where it lies, with its marks, when it lies whole in the buffer with its
// line end (a CR LF, a lone CR, or a lone LF where that ends a line), so that read_source_line
// would give the same line. It marks what it looks at, and consumes nothing. False when the next
// line is not such a line (it is then left to read_source_line), while an error is pending, while
// the file holds characters taken ahead (end-of-text characters that text follows), and always on a
// build that does not read lines in place. The marks stay valid until the next call.
bool find_marked_line(text_file &file, marked_line &found);

// Consumes the line that find_marked_line found, with its line end.
void take_marked_line(text_file &file, const marked_line &line);

// write_line for the length characters of a marked line from start on: the buffer's slack stands
// behind them, as it does behind a working line.
void write_line(text_file &file, const marked_line &line, uint32_t start, uint32_t length);

// Throws away standard input up to and including its next line end, under the rules of
// read_source_line (so an Enter that a terminal delivers as LF ends it where a lone LF ends a
// line); returns at once at the end of the data. Where the conventions say console_line_only,
// nothing after the line end is taken from the input.
void read_console_line();

// Writes out what a file open for writing still holds, then closes it. The file is closed
// afterwards even when that failed; the failure stays pending.
void close(text_file &file);

void delete_file(const char *name);

// Puts the closed work file in the target's place; on failure the number is pending and the
// text is whole under one of the two names.
void replace_file(const char *work_name, const char *target);

// Makes the replacement durable once the file is in place; on failure the number is pending,
// and the file already holds the whole result.
void finish_replacement();

error_number take_pending_error();

// Ends the program with the failure report if an error is pending.
void check_io(check_point location);

// Closes the console files, so what standard output holds is passed on, and ends the process.
[[noreturn]] void end_process(int status);
