// SPDX-License-Identifier: MIT
// The Windows room's names in UTF-8 and UTF-16, and the prefixes of its full paths.
#include "platform/windows_names.h"

namespace windows_room {

namespace {

constexpr uint32_t replacement_character = 0xFFFD;
constexpr uint32_t first_surrogate = 0xD800;
constexpr uint32_t first_low_surrogate = 0xDC00;
constexpr uint32_t last_surrogate = 0xDFFF;
constexpr uint32_t first_supplementary = 0x10000;
constexpr uint32_t last_code_point = 0x10FFFF;
// Each surrogate carries ten bits of the offset above 0x10000. Both 0xD800 and 0xDC00 have their
// low ten bits clear, so one mask takes the payload from either half.
constexpr uint32_t surrogate_bits = 10;
constexpr uint32_t surrogate_mask = (1u << surrogate_bits) - 1;

constexpr uint32_t continuation_bits = 6;
constexpr uint32_t continuation_mask = (1u << continuation_bits) - 1;
constexpr unsigned char continuation_mark = 0x80;

// A UTF-16 unit, as a number: Windows' wchar_t is one, another system's may be wider.
uint32_t unit_of(wchar_t unit) {
  return static_cast<char16_t>(unit);
}

bool is_high_surrogate(uint32_t unit) {
  return unit >= first_surrogate && unit < first_low_surrogate;
}

bool is_low_surrogate(uint32_t unit) {
  return unit >= first_low_surrogate && unit <= last_surrogate;
}

// A UTF-8 sequence by its first byte: the bytes it takes, the marks of that first byte, and the
// least code point it may carry (a smaller one would be an overlong form).
struct sequence_kind {
  size_t length;
  unsigned char lead_mark;
  uint32_t least;
};

// Rows stand in order of length, so row length - 1 describes a sequence, and the least values must
// rise for the search in encoded_length to work.
constexpr sequence_kind sequence_kinds[] = {
    {1, 0x00, 0x00},
    {2, 0xC0, 0x80},
    {3, 0xE0, 0x800},
    {4, 0xF0, first_supplementary},
};

size_t encoded_length(uint32_t code_point) {
  size_t kind = 0;
  // Moves on while the next row's least value is reached: 0x20AC passes 0x80 and 0x800 but not
  // 0x10000, so it takes three bytes.
  while (kind + 1 < sizeof sequence_kinds / sizeof sequence_kinds[0] &&
         code_point >= sequence_kinds[kind + 1].least)
    ++kind;
  return sequence_kinds[kind].length;
}

// Writes the code point's bytes at text, which has room for them.
void encode(uint32_t code_point, size_t length, char *text) {
  // Filled from the last byte back, because the low six bits come off first: 0x20AC gives 0xAC,
  // then 0x82, and the 2 left over joins the mark 0xE0 as 0xE2.
  for (size_t index = length - 1; index > 0; --index) {
    text[index] = static_cast<char>(continuation_mark | (code_point & continuation_mask));
    code_point >>= continuation_bits;
  }
  text[0] = static_cast<char>(sequence_kinds[length - 1].lead_mark | code_point);
}

// The number of bytes a first byte announces, 0 for a byte that starts no sequence.
size_t announced_length(unsigned char lead) {
  if (lead < continuation_mark) return 1;
  if (lead < 0xC0) return 0;
  // 0xC0 and 0xC1 pass here although they can only begin overlong forms; first_character refuses
  // those by the least value, and leads from 0xF5 by the last code point.
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 0;
}

bool starts_with(const wchar_t *path, const wchar_t *prefix) {
  // A path shorter than the prefix differs at its own zero, so nothing is read beyond its end.
  for (; *prefix != 0; ++path, ++prefix)
    if (*path != *prefix) return false;
  return true;
}

// Writes the prefix and then the path from its index skipped onwards into out, zero-ended.
bool joined(const wchar_t *prefix, const wchar_t *path, size_t skipped, wchar_t *out,
            size_t capacity) {
  size_t length = 0;
  for (; *prefix != 0; ++prefix) {
    if (length == capacity) return false;
    out[length++] = *prefix;
  }
  // The index skipped must lie within the path; callers pass a prefix's length only after
  // starts_with has matched it.
  for (const wchar_t *rest = path + skipped;; ++rest) {
    if (length == capacity) return false;
    out[length++] = *rest;
    // The end is copied before this test, so it counts against the capacity. After a false return,
    // out may hold an unended part.
    if (*rest == 0) return true;
  }
}

constexpr wchar_t verbatim_prefix[] = L"\\\\?\\";
constexpr wchar_t system_prefix[] = L"\\??\\";
constexpr wchar_t device_prefix[] = L"\\\\.\\";
constexpr wchar_t unc_prefix[] = L"\\\\";
constexpr wchar_t verbatim_unc_prefix[] = L"\\\\?\\UNC\\";
constexpr wchar_t system_unc_prefix[] = L"\\??\\UNC\\";
// The verbatim, system and device prefixes are all four units long, so this one length serves for
// each; the subtraction leaves out the literal's zero.
constexpr size_t prefix_length = sizeof verbatim_prefix / sizeof(wchar_t) - 1;
constexpr size_t unc_prefix_length = sizeof unc_prefix / sizeof(wchar_t) - 1;

} // namespace

long utf8_from_utf16(const wchar_t *wide, char *text, size_t capacity) {
  size_t length = 0;
  for (size_t index = 0; wide[index] != 0; ++index) {
    uint32_t code_point = unit_of(wide[index]);
    // The current unit is not the end, so the one after it can be read; at the last unit it is the
    // zero, which pairs with nothing.
    const uint32_t next = unit_of(wide[index + 1]);
    if (is_high_surrogate(code_point) && is_low_surrogate(next)) {
      // 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
      code_point = first_supplementary + ((code_point & surrogate_mask) << surrogate_bits) +
                   (next & surrogate_mask);
      ++index;
    }
    const size_t size = encoded_length(code_point);
    // Equality fails too, which keeps a byte for the end and length below capacity, so the
    // subtraction cannot wrap.
    if (capacity - length <= size) return -1;
    encode(code_point, size, text + length);
    length += size;
  }
  if (length == capacity) return -1;
  text[length] = 0;
  return static_cast<long>(length);
}

utf8_character first_character(const char *bytes, size_t size) {
  const utf8_character no_character{replacement_character, 1, false};
  const unsigned char lead = static_cast<unsigned char>(bytes[0]);
  const size_t length = announced_length(lead);
  if (length == 0) return no_character;
  if (length == 1) return {lead, 1, true};
  uint32_t code_point = lead & ~static_cast<uint32_t>(sequence_kinds[length - 1].lead_mark) & 0xFF;
  for (size_t index = 1; index < length; ++index) {
    // Tested before the byte is read. Length 0 tells a caller that more bytes could complete the
    // character, unlike the length 1 of a broken one.
    if (index == size) return {replacement_character, 0, false};
    const unsigned char byte = static_cast<unsigned char>(bytes[index]);
    // Only the lead is given up, so a character that starts at this byte is still found by the
    // next call.
    if ((byte & ~continuation_mask) != continuation_mark) return no_character;
    code_point = (code_point << continuation_bits) | (byte & continuation_mask);
  }
  // 0xC0 0x80 decodes to 0, below 0x80, and is refused. Surrogate values pass, which lets a lone
  // one return to UTF-16.
  if (code_point < sequence_kinds[length - 1].least || code_point > last_code_point)
    return no_character;
  return {code_point, length, true};
}

size_t utf16_units(uint32_t code_point, wchar_t *units) {
  if (code_point < first_supplementary) {
    units[0] = static_cast<wchar_t>(code_point);
    return 1;
  }
  // The offset fits in twenty bits, ten for each unit: 0x1F600 leaves 0xF600, split into 0x3D and
  // 0x200, hence 0xD83D and 0xDE00.
  const uint32_t offset = code_point - first_supplementary;
  units[0] = static_cast<wchar_t>(first_surrogate + (offset >> surrogate_bits));
  units[1] = static_cast<wchar_t>(first_low_surrogate + (offset & surrogate_mask));
  return 2;
}

bool utf16_from_utf8(const char *text, wchar_t *wide, size_t capacity) {
  size_t remaining = 0;
  while (text[remaining] != 0) ++remaining;
  size_t length = 0;
  while (remaining > 0) {
    const utf8_character character = first_character(text, remaining);
    // A sequence cut off by the end of the text has length 0, so it must be refused before the
    // loop advances by it, or the loop would never finish.
    if (!character.valid || capacity - length <= 2) return false;
    length += utf16_units(character.code_point, wide + length);
    text += character.length;
    remaining -= character.length;
  }
  if (length == capacity) return false;
  wide[length] = 0;
  return true;
}

bool verbatim_path(const wchar_t *full_path, wchar_t *path, size_t capacity) {
  // These come before the plain "\\" test, which two of them would also match: "\\?\C:\a" would
  // turn into "\\?\UNC\?\C:\a".
  if (starts_with(full_path, verbatim_prefix) || starts_with(full_path, system_prefix) ||
      starts_with(full_path, device_prefix))
    return joined(L"", full_path, 0, path, capacity);
  if (starts_with(full_path, unc_prefix))
    return joined(verbatim_unc_prefix, full_path, unc_prefix_length, path, capacity);
  return joined(verbatim_prefix, full_path, 0, path, capacity);
}

bool system_path(const wchar_t *path, wchar_t *system_form, size_t capacity) {
  if (starts_with(path, system_prefix)) return joined(L"", path, 0, system_form, capacity);
  // Only the first four units are exchanged, so the "UNC\" of a verbatim network path stays and
  // needs no case of its own.
  if (starts_with(path, verbatim_prefix) || starts_with(path, device_prefix))
    return joined(system_prefix, path, prefix_length, system_form, capacity);
  if (starts_with(path, unc_prefix))
    return joined(system_unc_prefix, path, unc_prefix_length, system_form, capacity);
  return joined(system_prefix, path, 0, system_form, capacity);
}

} // namespace windows_room
