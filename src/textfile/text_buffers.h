// SPDX-License-Identifier: MIT
// What the text files' three sources share, and nothing else uses: the keeping of the pending
// error, the marks that a change of a buffer makes stale, and the write-out of a buffer.
//   textfile.cpp         the files' state, opening and closing, the pending error and the
//                        report, the wait for Enter
//   textfile_read.cpp    reading lines, in place or copied, and the buffer's lines as they lie
//   textfile_write.cpp   writing lines and text
#pragma once

#include "scan/byte_scans.h"
#include "textfile/record_lines.h"
#include "textfile/textfile.h"

namespace text_buffers {

// A failure becomes the pending error; a success leaves the pending error as it was.
void keep_pending(error_number number);

// Takes the characters of one line into characters and consumes its line end. Returns false
// only when it stopped because characters was full before the line ended.
bool take_line(text_file &file, char *characters, uint32_t capacity, uint32_t &length);

// Called wherever the bytes of a buffer change other than by the marking itself.
void forget_marks(const text_file &file);

// Writes out what the buffer holds, and empties it.
void write_out_buffer(text_file &file);

inline void put_short_line(text_file &file, const char *text, uint32_t length,
                           bool text_has_slack) {
  uint32_t end = file.position;
  put_short_line_at(file, end, text, length, text_has_slack);
  file.position = static_cast<uint16_t>(end);
}

} // namespace text_buffers
