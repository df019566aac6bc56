// SPDX-License-Identifier: MIT
// The test platform: files kept in memory, the console as strings, the process exit caught, and
// any chosen call made to fail with a chosen number.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace test_platform {

enum class operation {
  open_for_reading,
  create_new,
  read,
  write,
  close,
  remove,
  replace,
  finish_replacement
};

// Forgets every file, fault and setting, and clears the core's pending error and file records.
void reset();

void set_words(const std::vector<std::string> &words);
void set_file(const std::string &name, const std::string &bytes);
std::optional<std::string> file(const std::string &name);
void set_standard_input(const std::string &bytes);
// The bytes of standard input that no read has taken yet.
std::string standard_input_left();
std::string standard_output();
void set_output_is_character_device(bool is_device);
// The conventions the platform gives; the console is opened afresh at once, which takes them into
// the core, for tests that use the text files without a run. reset() makes them MS-DOS's.
void set_conventions(text_conventions given);
// The conventions the platform gives from now on, leaving the core's as they are until the
// console is opened.
void set_platform_conventions(text_conventions given);

// The call_number-th call (from 1) of the operation fails with number and does nothing.
void fail(operation which, int call_number, error_number number);
// The call_number-th write places only the first `placed` bytes and reports no error.
void write_short(int call_number, uint16_t placed);
// Reads deliver at most this many bytes (as a pipe may), instead of what was asked.
void limit_reads_to(uint16_t size);
int calls(operation which);

// Runs body until the process would end and gives the exit status.
int run_until_exit(void (*body)());

} // namespace test_platform
