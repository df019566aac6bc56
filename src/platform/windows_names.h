// SPDX-License-Identifier: MIT
// The Windows room's names: the UTF-16 of the system and the UTF-8 of the core turned into each
// other exactly, and a full path given the prefix that each of the system's calls takes. Nothing
// here calls the system, so the same routines are tested on any system.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace windows_room {

// Writes the UTF-16 text, zero-ended, as UTF-8 into text, zero-ended, and gives its length in
// bytes, or -1 where it does not fit in capacity bytes with its end. A lone surrogate, which a
// Windows name may hold, takes the three bytes of its own number, so that it comes back as it was.
long utf8_from_utf16(const wchar_t *wide, char *text, size_t capacity);

// The reverse: the UTF-8 text (lone surrogates as above), zero-ended, as UTF-16 into wide,
// zero-ended; false where the bytes are not such text or do not fit in capacity units.
bool utf16_from_utf8(const char *text, wchar_t *wide, size_t capacity);

// One character of UTF-8 as read from the start of some bytes.
struct utf8_character {
  uint32_t code_point; // U+FFFD for bytes that are no character
  size_t length;       // the bytes it takes; 0 where the bytes end inside it
  bool valid;
};

// The character at the start of size bytes (size > 0). A byte that starts no character, or a
// sequence broken off before its end, is one byte of no character.
utf8_character first_character(const char *bytes, size_t size);

// Writes the code point as UTF-16 at units and gives the number of units, 1 or 2.
size_t utf16_units(uint32_t code_point, wchar_t *units);

// The full path (as the system makes it from a name) in the "\\?\" form that the wide calls
// take at any length, into path: "C:\a" becomes "\\?\C:\a" and "\\server\share\a" becomes
// "\\?\UNC\server\share\a"; a path already in the "\\?\" or "\??\" form, or a device's "\\.\",
// stays as it is. False where it does not fit in capacity units.
bool verbatim_path(const wchar_t *full_path, wchar_t *path, size_t capacity);

// The same path in the system's own "\??\" form, the one the rename by handle takes:
// "\\?\C:\a" and "C:\a" become "\??\C:\a", "\\?\UNC\server\share\a" and "\\server\share\a"
// become "\??\UNC\server\share\a". False where it does not fit in capacity units.
bool system_path(const wchar_t *path, wchar_t *system_form, size_t capacity);

} // namespace windows_room
