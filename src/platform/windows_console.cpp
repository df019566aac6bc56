// SPDX-License-Identifier: MIT
// The Windows room's writing to the console: the tool's UTF-8 shown as the UTF-16 that the
// console takes, whatever its code page, so that a name shows as it was given.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows_names.h"
#include "platform/windows_room.h"

namespace windows_room {

namespace {

// The bytes of a character that the last write ended inside, held until the next one ends it.
constexpr size_t longest_character = 4;
char held_bytes[longest_character];
size_t held_count;

// UTF-16 on its way to the console, given to it a block at a time.
constexpr size_t console_block_units = 1024;
wchar_t console_block[console_block_units];
size_t console_block_count;

error_number flush_console_block(HANDLE console) {
  size_t done = 0;
  while (done < console_block_count) {
    DWORD written = 0;
    if (!WriteConsoleW(console, console_block + done,
                       static_cast<DWORD>(console_block_count - done), &written, nullptr))
      return last_error(write_fault);
    if (written == 0) return write_fault;
    done += written;
  }
  console_block_count = 0;
  return 0;
}

error_number put_character(HANDLE console, uint32_t code_point) {
  if (console_block_count + 2 > console_block_units) {
    error_number number = flush_console_block(console);
    if (number != 0) return number;
  }
  console_block_count += utf16_units(code_point, console_block + console_block_count);
  return 0;
}

// Completes the held character with the first bytes of the new ones; gives how many it took.
size_t complete_held(HANDLE console, const char *buffer, size_t size, error_number *number) {
  size_t taken = 0;
  while (held_count > 0 && taken < size) {
    held_bytes[held_count++] = buffer[taken++];
    utf8_character character = first_character(held_bytes, held_count);
    if (character.length == 0) continue;
    // A byte that cannot go on with the held bytes ends them as one character that is none,
    // and is read again as the start of what follows.
    if (!character.valid) --taken;
    *number = put_character(console, character.code_point);
    held_count = 0;
  }
  return taken;
}

} // namespace

// Bytes that are no UTF-8 show as U+FFFD, one for each.
error_number write_to_console(HANDLE console, const char *buffer, uint16_t size) {
  error_number number = 0;
  size_t index = complete_held(console, buffer, size, &number);
  while (number == 0 && index < size) {
    utf8_character character = first_character(buffer + index, size - index);
    if (character.length == 0) {
      for (; index < size; ++index) held_bytes[held_count++] = buffer[index];
      break;
    }
    number = put_character(console, character.code_point);
    index += character.length;
  }
  if (number == 0) number = flush_console_block(console);
  return number;
}

} // namespace windows_room
