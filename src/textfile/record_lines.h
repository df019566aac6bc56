// SPDX-License-Identifier: MIT
// The source file's buffer as it lies, marked, for a reader that takes many lines at a time
// where they lie, and the short lines it puts straight into a file's buffer.
#pragma once

#include "scan/byte_scans.h"
#include "textfile/textfile.h"

// The source's buffer from its position on, marked (see record_marking): a line's stop is found
// with next_stop, and where a CR LF, a lone CR or (as the conventions say) a lone LF ends it, the
// next line starts right after that line end.
struct record_lines {
  const char *bytes;
  uint32_t position;   // where the next line starts
  uint32_t first_stop; // where it ends, past the fill mark where it does not end in the buffer
  uint32_t fill_mark;
  uint32_t marked_end; // the marks reach this far, past the fill mark
  const window_marks *stops;
  const window_marks *other_marks;
};

// Gives the buffer's lines and marks from the position on. False where none may be taken where it
// lies: while an error is pending, at the buffer's end, while the file holds characters taken
// ahead, and always on a build that does not read lines in place.
bool view_record_lines(text_file &file, record_lines &lines);

// The index of the first line stop from index on, a word of marks at a time; marked_end or past
// the fill mark when there is none before it. It reads the next word only where the stop is not
// in this one: from one line to the next, it mostly is.
// The caller keeps the stops and their end in locals of its own while it puts lines elsewhere:
// every byte it stores could otherwise be any of them.
inline uint32_t next_stop(const window_marks *stops, uint32_t marked_end, uint32_t index) {
  uint32_t window = index / window_size;
  const window_marks here = stops[window] >> (index % window_size);
  if (here != 0) return index + first_window_bit(here);
  for (++window; window * window_size < marked_end; ++window)
    if (stops[window] != 0) return window * window_size + first_window_bit(stops[window]);
  return marked_end;
}

// Consumes the buffer's bytes up to next, where the lines taken from the view end.
void take_record_lines(text_file &file, uint32_t next);

// A short line: one that with its CR LF fits the short line's windows. It goes into the buffer
// in one copy even where it passes the buffer's end, into the slack; what passed it is moved to
// the start once the full buffer is written out. A text with slack behind it is copied as whole
// windows, with no branch on its length.
constexpr uint32_t short_line_size = window_size * short_line_windows;
constexpr char line_end[2] = {carriage_return, line_feed};
constexpr uint32_t longest_short_line = short_line_size - sizeof line_end;
static_assert(short_line_size <= buffer_slack, "a short line must fit the slack behind a buffer");

// Writes out the full record once a short line has passed its end, and moves what passed it to
// the start.
void write_out_full_record(text_file &file, uint32_t end);

inline void copy_short_line_windows(char *to, const char *from) {
  for (uint32_t index = 0; index < short_line_size; index += window_size)
    copy_window(to + index, from + index);
}

// Puts a short line and its CR LF at end in the file's buffer. A line that fits one window with
// its CR LF, as most lines of prose do, is copied as one window. end is the count of the buffer's
// bytes, which the caller may keep in a local of its own while it puts many lines, and then
// gives back as the file's position.
inline void put_short_line_at(text_file &file, uint32_t &end, const char *text, uint32_t length,
                              bool text_has_slack) {
  char *line_start = file.buffer + end;
  if (text_has_slack && short_line_windows > 1 && length + sizeof line_end <= window_size)
    copy_window(line_start, text);
  else if (text_has_slack)
    copy_short_line_windows(line_start, text);
  else
    copy_bytes(line_start, text, length);
  line_start[length] = line_end[0];
  line_start[length + 1] = line_end[1];
  end += length + static_cast<uint32_t>(sizeof line_end);
  if (end < record_size) return;
  write_out_full_record(file, end);
  end = file.position;
}
