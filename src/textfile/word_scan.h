// Word-at-a-time byte tests: a machine word of characters is tested for a character with a few
// arithmetic steps and no branch, so scans and copies go a word at a time instead of a byte.
// The constants are built for any width of word, and bytes are found in memory order on any
// byte order.
#pragma once

#include <stdint.h>

using scan_word = uintptr_t;
constexpr uint32_t word_size = sizeof(scan_word);
constexpr scan_word every_byte_one = ~scan_word{0} / 0xFF;
constexpr scan_word every_byte_low_bits = every_byte_one * 0x7F;
constexpr scan_word every_byte_high = every_byte_one * 0x80;

constexpr scan_word repeated(char character) {
  return every_byte_one * static_cast<unsigned char>(character);
}

inline scan_word load_word(const char *bytes) {
  scan_word word;
  __builtin_memcpy(&word, bytes, word_size);
  return word;
}

inline void store_word(char *bytes, scan_word word) {
  __builtin_memcpy(bytes, &word, word_size);
}

// The high bit of every byte of the word that is 0, and no other bit. The addition carries into
// a byte's high bit exactly when its low bits are not all 0, and no carry leaves a byte.
inline scan_word zero_bytes(scan_word word) {
  return ~(((word & every_byte_low_bits) + every_byte_low_bits) | word | every_byte_low_bits);
}

// The high bit of every byte of the word that is the character given repeated.
inline scan_word bytes_equal(scan_word word, scan_word pattern) {
  return zero_bytes(word ^ pattern);
}

// The index, in memory order, of the first and of the last byte whose high bit marks holds;
// marks is not 0.
inline uint32_t first_marked_byte(scan_word marks) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if constexpr (sizeof(scan_word) == sizeof(unsigned long))
    return static_cast<uint32_t>(__builtin_ctzl(marks)) / 8;
#endif
  unsigned char bytes[word_size];
  __builtin_memcpy(bytes, &marks, word_size);
  uint32_t index = 0;
  while ((bytes[index] & 0x80) == 0) ++index;
  return index;
}

inline uint32_t last_marked_byte(scan_word marks) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if constexpr (sizeof(scan_word) == sizeof(unsigned long))
    return word_size - 1 - static_cast<uint32_t>(__builtin_clzl(marks)) / 8;
#endif
  unsigned char bytes[word_size];
  __builtin_memcpy(bytes, &marks, word_size);
  uint32_t index = word_size - 1;
  while ((bytes[index] & 0x80) == 0) --index;
  return index;
}
