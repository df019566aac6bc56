// SPDX-License-Identifier: MIT
// The tool's entry: the command line, the order of the run and the message exit.
#pragma once

#include <stdint.h>

// The whole run, from the command words to the replaced file. Ends the process.
[[noreturn]] void run();

// The width a word gives: a decimal or "$" hexadecimal number, with an optional sign, that fits
// 32 bits, taken as its low 16 bits, signed; anything else gives 0.
int16_t parse_width(const char *word);

// Shows the message (its parts, ended by a null), waits for Enter and ends with status 0.
[[noreturn]] void fail_with_message(const char *const *parts);
