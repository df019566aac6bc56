// SPDX-License-Identifier: MIT
#include "run/run.h"

#include "reformat/reformat.h"
#include "textfile/textfile.h"

namespace {

constexpr const char *usage_message = "Program for limitation of line length. Two parameters "
                                      "needed: length wanted and text file name.";
constexpr const char *not_found_prefix = "File ";
constexpr const char *not_found_suffix = " not found!";

working_line line;

void discard_created_work_file();
uint32_t length_of(const char *text);

} // namespace

void run() {
  open_console();
  if (platform_word_count() < 2) {
    const char *const parts[] = {usage_message, nullptr};
    fail_with_message(parts);
  }
  const char *source_name = platform_word(1);
  start_reformatting(parse_width(platform_word(0)));
  create_for_writing(work_file, work_file_name);
  open_for_reading(source_file, source_name);
  if (take_pending_error() != 0) {
    discard_created_work_file();
    const char *const parts[] = {not_found_prefix, source_name, not_found_suffix, nullptr};
    fail_with_message(parts);
  }
  do {
    read_source_line(source_file, line);
    reformat_line(line);
    reformat_lines_in_place(source_file);
  } while (!end_of_text(source_file));
  close(source_file);
  close(work_file);
  check_io(check_point::files_closed);
  replace_file(work_file_name, source_name);
  check_io(check_point::file_replaced);
  finish_replacement();
  check_io(check_point::replacement_finished);
  end_process(0);
}

namespace {

bool take_digits(const char *text, uint32_t base, uint32_t limit, uint32_t &value) {
  value = 0;
  if (*text == 0) return false;
  for (; *text != 0; ++text) {
    char character = *text;
    uint32_t digit;
    if (character >= '0' && character <= '9')
      digit = static_cast<uint32_t>(character - '0');
    else if (base == 16 && character >= 'A' && character <= 'F')
      digit = static_cast<uint32_t>(character - 'A' + 10);
    else if (base == 16 && character >= 'a' && character <= 'f')
      digit = static_cast<uint32_t>(character - 'a' + 10);
    else
      return false;
    if (value > (limit - digit) / base) return false;
    value = value * base + digit;
  }
  return true;
}

// Only a work file that this run created is removed: a mistyped name then leaves no empty
// "auxi" to stop the next run, and a file that was there before is never touched.
void discard_created_work_file() {
  const bool created = work_file.mode != file_mode::closed;
  close(source_file);
  if (created) close(work_file);
  // A failed close harms no text: the message is what the user needs now.
  (void)take_pending_error();
  // A failed removal stays pending, and the check after the message reports it instead: an
  // "auxi" left behind would stop every later run at the message.
  if (created) delete_file(work_file_name);
}

// The core counts a message's characters itself: it stands on the platform operations alone.
uint32_t length_of(const char *text) {
  uint32_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

} // namespace

int16_t parse_width(const char *word) {
  while (*word == blank) ++word;
  bool negative = *word == '-';
  if (*word == '+' || *word == '-') ++word;
  uint32_t value = 0;
  bool valid = *word == '$' ? take_digits(word + 1, 16, 0xFFFFFFFFu, value)
                            : take_digits(word, 10, negative ? 0x80000000u : 0x7FFFFFFFu, value);
  if (!valid) return 0;
  if (negative) value = 0u - value;
  return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFFu));
}

void fail_with_message(const char *const *parts) {
  for (; *parts != nullptr; ++parts) write_text(standard_output, *parts, length_of(*parts));
  write_line(standard_output, nullptr, 0);
  check_io(check_point::message_written);
  read_console_line();
  check_io(check_point::console_read);
  end_process(0);
}
