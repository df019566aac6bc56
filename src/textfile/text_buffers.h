// SPDX-License-Identifier: MIT
// What the text files' three sources share, and nothing else uses: the keeping of the pending
// error, the marks that a change of a buffer makes stale, the write-out of a buffer, and the copy
// of a short line into a buffer.
//   textfile.cpp         the files' state, opening and closing, the pending error and the
//                        report, the wait for Enter
//   textfile_read.cpp    reading lines, in place or copied
//   textfile_write.cpp   writing lines and text
#pragma once

#include "scan/byte_scans.h"
#include "textfile/textfile.h"

namespace text_buffers {

// The pending error and the conventions, which the header gives the rest of the core to read.
extern error_number pending_number;
extern text_conventions taken_conventions;

// A failure becomes the pending error; a success leaves the pending error as it was.
void keep_pending(error_number number);

// Takes the characters of one line into characters and consumes its line end. Returns false
// only when it stopped because characters was full before the line ended.
bool take_line(text_file &file, char *characters, uint32_t capacity, uint32_t &length);

// Called wherever the bytes of a buffer change other than by the marking itself.
void forget_marks(const text_file &file);

// Writes out what the buffer holds, and empties it.
void write_out_buffer(text_file &file);

// A short line: one that with its CR LF fits the short line's windows. It goes into the buffer
// in one copy even where it passes the buffer's end, into the slack; what passed it is moved to
// the start once the full buffer is written out. A text with slack behind it is copied as whole
// windows, with no branch on its length.
constexpr uint32_t short_line_size = window_size * short_line_windows;
constexpr char line_end[2] = {carriage_return, line_feed};
static_assert(short_line_size <= buffer_slack, "a short line must fit the slack behind a buffer");

// Writes out the full record once a short line has passed its end, and moves what passed it to
// the start.
void write_out_full_record(text_file &file, uint32_t end);

inline void copy_short_line_windows(char *to, const char *from) {
  for (uint32_t index = 0; index < short_line_size; index += window_size)
    copy_window(to + index, from + index);
}

// Puts a short line and its CR LF in the file's buffer. A line that fits one window with its
// CR LF, as most lines of prose do, is copied as one window.
inline void put_short_line(text_file &file, const char *text, uint32_t length,
                           bool text_has_slack) {
  char *line_start = file.buffer + file.position;
  if (text_has_slack && short_line_windows > 1 && length + sizeof line_end <= window_size)
    copy_window(line_start, text);
  else if (text_has_slack)
    copy_short_line_windows(line_start, text);
  else
    copy_bytes(line_start, text, length);
  line_start[length] = line_end[0];
  line_start[length + 1] = line_end[1];
  const uint32_t end = file.position + length + static_cast<uint32_t>(sizeof line_end);
  if (end < record_size) {
    file.position = static_cast<uint16_t>(end);
    return;
  }
  write_out_full_record(file, end);
}

} // namespace text_buffers
