// SPDX-License-Identifier: MIT
// Writing lines and text into a file's buffer, written out whenever it is full.
#include "textfile/text_buffers.h"
#include "textfile/textfile.h"

using namespace text_buffers;

// Out of line: it runs once a record, and its bookkeeping would weigh on every line it is inlined
// into.
__attribute__((noinline)) void text_buffers::write_out_buffer(text_file &file) {
  if (file.position == 0) return;
  uint16_t written = 0;
  error_number number = platform_write(file.handle, file.buffer, file.position, &written);
  if (number == 0 && written < file.position) number = disk_full;
  keep_pending(number);
  file.position = 0;
}

// Writes out the full record once a short line has passed its end, and moves what passed it to
// the start. Kept out of line: it runs once a record, and the write's bookkeeping would weigh on
// every line.
__attribute__((noinline)) void text_buffers::write_out_full_record(text_file &file, uint32_t end) {
  file.position = record_size;
  write_out_buffer(file);
  if (pending_number != 0) return;
  copy_short_line_windows(file.buffer, file.buffer + record_size);
  file.position = static_cast<uint16_t>(end - record_size);
}

namespace {

// Inlined into each way of writing a line, which the run calls per line; a build for size keeps
// one copy.
#if defined(__OPTIMIZE_SIZE__)
#define put_line_inlining
#else
#define put_line_inlining __attribute__((always_inline)) inline
#endif

put_line_inlining void put_line(text_file &file, const char *text, uint32_t length,
                                bool text_has_slack) {
  if (pending_number != 0) return;
  if (length + sizeof line_end <= short_line_size) {
    put_short_line(file, text, length, text_has_slack);
  } else {
    write_text(file, text, length);
    write_text(file, line_end, sizeof line_end);
  }
  if (file.is_character_device && pending_number == 0) write_out_buffer(file);
}

} // namespace

void write_text(text_file &file, const char *text, uint32_t length) {
  while (length > 0 && pending_number == 0) {
    uint16_t room = record_size - file.position;
    uint16_t count = length < room ? static_cast<uint16_t>(length) : room;
    copy_bytes(file.buffer + file.position, text, count);
    file.position += count;
    text += count;
    length -= count;
    if (file.position == record_size) write_out_buffer(file);
  }
}

void write_line(text_file &file, const char *text, uint32_t length) {
  put_line(file, text, length, false);
}

void write_line(text_file &file, const working_line &line, uint32_t start, uint32_t length) {
  static_assert(short_line_size <= line_slack, "a short line's window must end in the slack");
  put_line(file, line.text + start, length, true);
}

void write_line(text_file &file, const marked_line &line, uint32_t start, uint32_t length) {
  static_assert(short_line_size <= buffer_slack, "a short line's windows must end in the slack");
  put_line(file, line.text + start, length, true);
}
