// SPDX-License-Identifier: MIT
// UTF-8 sequences: which bytes form one well-formed character (the shortest form, no surrogate,
// at most U+10FFFF), for the column count and for the seam between two working lines.
#pragma once

#include <stdint.h>

constexpr unsigned char first_multibyte_value = 0x80;

// The length of the sequence that a lead byte starts, 2 to 4, and the range its second byte
// must lie in; 0 for a byte that starts no sequence (a continuation byte, C0, C1, F5 to FF).
// Every later byte lies in 80 to BF.
inline uint32_t sequence_length_of_lead(unsigned char lead, unsigned char &second_low,
                                        unsigned char &second_high) {
  second_low = 0x80;
  second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) second_low = 0xA0;  // shorter forms of U+0000 to U+07FF
    if (lead == 0xED) second_high = 0x9F; // the surrogates U+D800 to U+DFFF
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) second_low = 0x90;  // shorter forms of U+0000 to U+FFFF
    if (lead == 0xF4) second_high = 0x8F; // past U+10FFFF
    return 4;
  }
  return 0;
}

inline bool is_continuation(unsigned char byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

// What the bytes from a lead byte on hold, looking at no more than count of them: the length
// of the sequence the lead starts (0 when it starts none), how many of its bytes from the lead
// on are right, and, when all of them are, its code point.
struct sequence_scan {
  uint32_t length;
  uint32_t right_bytes;
  uint32_t code_point;
};

inline sequence_scan scan_sequence(const char *bytes, uint32_t count) {
  unsigned char second_low = 0;
  unsigned char second_high = 0;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  sequence_scan scan{sequence_length_of_lead(lead, second_low, second_high), 1, 0};
  if (scan.length == 0) return scan;
  scan.code_point = lead & (0x7Fu >> scan.length);
  for (; scan.right_bytes < scan.length && scan.right_bytes < count; ++scan.right_bytes) {
    const auto byte = static_cast<unsigned char>(bytes[scan.right_bytes]);
    const bool right =
        scan.right_bytes == 1 ? byte >= second_low && byte <= second_high : is_continuation(byte);
    if (!right) break;
    scan.code_point = scan.code_point << 6 | (byte & 0x3Fu);
  }
  return scan;
}

// The length of the well-formed sequence that starts the count bytes, and its code point; 0
// when they start with none. The common two-byte sequences and the three-byte ones whose second
// byte may be any continuation byte are taken at once.
inline uint32_t whole_sequence_length(const char *bytes, uint32_t count, uint32_t &code_point) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead >= 0xC2 && lead <= 0xDF && count >= 2) {
    const auto second = static_cast<unsigned char>(bytes[1]);
    code_point = (lead & 0x1Fu) << 6 | (second & 0x3Fu);
    return is_continuation(second) ? 2 : 0;
  }
  if (lead >= 0xE1 && lead <= 0xEC && count >= 3) {
    const auto second = static_cast<unsigned char>(bytes[1]);
    const auto third = static_cast<unsigned char>(bytes[2]);
    code_point = (lead & 0x0Fu) << 12 | (second & 0x3Fu) << 6 | (third & 0x3Fu);
    return is_continuation(second) && is_continuation(third) ? 3 : 0;
  }
  const sequence_scan scan = scan_sequence(bytes, count);
  code_point = scan.code_point;
  return scan.length != 0 && scan.right_bytes == scan.length ? scan.length : 0;
}

// The number of bytes at the end of the count, 0 to 3, that begin a well-formed sequence and
// are cut short by the end: where a working line is full, they go on in the next one instead.
inline uint32_t cut_sequence_bytes(const char *bytes, uint32_t count) {
  for (uint32_t back = 1; back <= 3 && back <= count; ++back) {
    if (is_continuation(static_cast<unsigned char>(bytes[count - back]))) continue;
    const sequence_scan scan = scan_sequence(bytes + count - back, back);
    return scan.right_bytes == back && back < scan.length ? back : 0;
  }
  return 0;
}
