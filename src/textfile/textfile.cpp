// SPDX-License-Identifier: MIT
#include "textfile/textfile.h"

#include "textfile/text_buffers.h"

using namespace text_buffers;

text_file standard_input;
text_file standard_output;
text_file source_file;
text_file work_file;

// Written by the text files alone; the rest of the core reads them through the header's
// references, the text files themselves directly.
error_number text_buffers::pending_number;
text_conventions text_buffers::taken_conventions;

const error_number &pending_error = pending_number;
const text_conventions &conventions = taken_conventions;

void text_buffers::keep_pending(error_number number) {
  if (number != 0) pending_number = number;
}

namespace {

void attach(text_file &file, system_handle handle, file_mode mode, bool is_named_file) {
  forget_marks(file);
  file.handle = handle;
  file.mode = mode;
  file.is_named_file = is_named_file;
  file.position = 0;
  file.fill_end = 0;
  file.kept_end_of_text = 0;
  file.kept_byte_count = 0;
  file.is_character_device = mode == file_mode::writing && platform_is_character_device(handle);
}

void append_text(char *report, uint32_t &length, const char *text) {
  while (*text != 0) report[length++] = *text++;
}

void append_digits(char *report, uint32_t &length, uint32_t value, uint32_t base, uint32_t count) {
  constexpr char digits[] = "0123456789ABCDEF";
  for (uint32_t digit = count; digit > 0; --digit) {
    report[length + digit - 1] = digits[value % base];
    value /= base;
  }
  length += count;
}

// Shows "Runtime error NNN at SSSS:OOOO." and ends the process with the number as its status.
// Kept out of line, so that the checks on every line stay small.
[[noreturn]] __attribute__((noinline, cold)) void report_failure(error_number number,
                                                                 check_point location) {
  close(standard_input);
  close(standard_output);
  char report[64];
  uint32_t length = 0;
  const uint32_t address = static_cast<uint32_t>(location);
  append_text(report, length, "Runtime error ");
  append_digits(report, length, number % 256, 10, 3);
  append_text(report, length, " at ");
  append_digits(report, length, address >> 16, 16, 4);
  append_text(report, length, ":");
  append_digits(report, length, address & 0xFFFF, 16, 4);
  append_text(report, length, ".\r\n");
  uint16_t written = 0;
  // The report is the tool's last word: when even it cannot be shown there is no one left to
  // tell, and the exit status still carries the number.
  (void)platform_write(standard_output_handle, report, static_cast<uint16_t>(length), &written);
  platform_exit(number);
}

} // namespace

void open_console() {
  taken_conventions = platform_text_conventions();
  attach(standard_input, standard_input_handle, file_mode::reading, false);
  attach(standard_output, standard_output_handle, file_mode::writing, false);
}

void open_for_reading(text_file &file, const char *name) {
  system_handle handle = -1;
  error_number number = platform_open_for_reading(name, &handle);
  keep_pending(number);
  if (number == 0)
    attach(file, handle, file_mode::reading, true);
  else
    file.mode = file_mode::closed;
}

void create_for_writing(text_file &file, const char *name) {
  system_handle handle = -1;
  error_number number = platform_create_new(name, &handle);
  keep_pending(number);
  if (number == 0)
    attach(file, handle, file_mode::writing, true);
  else
    file.mode = file_mode::closed;
}

void close(text_file &file) {
  if (file.mode == file_mode::writing) write_out_buffer(file);
  // The console's handles stay with the process: the failure report still writes on one.
  if (file.mode != file_mode::closed && file.is_named_file)
    keep_pending(platform_close(file.handle));
  file.mode = file_mode::closed;
}

void delete_file(const char *name) {
  keep_pending(platform_delete(name));
}

void replace_file(const char *work_name, const char *target) {
  keep_pending(platform_replace(work_name, target));
}

void finish_replacement() {
  keep_pending(platform_finish_replacement());
}

error_number take_pending_error() {
  const error_number number = pending_number;
  pending_number = 0;
  return number;
}

void check_io(check_point location) {
  if (pending_number != 0) report_failure(pending_number, location);
}

void end_process(int status) {
  close(standard_input);
  close(standard_output);
  // What standard output still holds is written out only now; its failure is not a success.
  check_io(check_point::console_closed);
  platform_exit(status);
}

namespace {

// Takes standard input a byte at a time through its next line end: an LF where it ends a line,
// a CR, and the LF right after a CR where it has already arrived. An end-of-text character is a
// character here: the input's end cannot be known ahead of its bytes.
void take_console_line_only() {
  for (;;) {
    char byte = 0;
    uint16_t count = 0;
    const error_number number = platform_read(standard_input.handle, &byte, 1, &count);
    keep_pending(number);
    if (number != 0 || count == 0) return;
    if (byte == line_feed && taken_conventions.line_feed_ends_line) return;
    if (byte == carriage_return) break;
  }
  char next = 0;
  bool available = false;
  const error_number number = platform_peek(standard_input.handle, &next, &available);
  keep_pending(number);
  if (number == 0 && available && next == line_feed) {
    uint16_t count = 0;
    keep_pending(platform_read(standard_input.handle, &next, 1, &count));
  }
}

} // namespace

void read_console_line() {
  if (console_line_only_built && taken_conventions.console_line_only) {
    take_console_line_only();
    return;
  }
  char discarded[record_size + line_slack];
  uint32_t length = 0;
  do {
    length = 0;
  } while (pending_number == 0 && !take_line(standard_input, discarded, record_size, length));
}
