// SPDX-License-Identifier: MIT
// Byte scans: tests on a group of characters at once, so that scans and copies go a group at a
// time instead of a byte, shared by the text files and the reformatting. Three layers, each
// built on the one before, each with its marks and its own "first" (and "last") function:
//   words    a machine word, with a few arithmetic steps, no branch  first_marked_byte
//   blocks   16 bytes with byte-vector compares, else a word         first_mark
//   windows  64 bytes, whole blocks, with a bit per byte             first_window_bit
// The word constants are built for any width of word, and bytes are found in memory order on any
// byte order. A window's marks let a short line be found, copied and trimmed in a fixed number
// of steps, with no branch on its length.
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

// Blocks: the widest group of bytes the processor tests in one step, 16 bytes where it has
// byte-vector compares, else one machine word. Marks hold a flag for every byte found, in memory
// order, so finding the first or last flag and turning the flags into bits work alike on both.
// The first and last marks are indexes in the block; marks is not 0. LINELIMIT_WORD_SCANS takes
// the machine word everywhere, so that its path is tested on any host.
#if defined(__SSE2__) && !defined(LINELIMIT_WORD_SCANS)
#define LINELIMIT_VECTOR_BLOCKS 1
using block = char __attribute__((vector_size(16)));
using block_marks = uint32_t;

inline block_marks equal_bytes(block bytes, char character) {
  return static_cast<block_marks>(
      __builtin_ia32_pmovmskb128(static_cast<block>(bytes == character)));
}

inline block_marks other_bytes(block bytes, char character) {
  return ~equal_bytes(bytes, character) & 0xFFFFu;
}

// The marks of the bytes of first that are first_character and of those of second that are
// second_character, found together.
inline block_marks equal_bytes_either(block first, char first_character, block second,
                                      char second_character) {
  return static_cast<block_marks>(__builtin_ia32_pmovmskb128(
      static_cast<block>((first == first_character) | (second == second_character))));
}

// The bytes of 128 or more: their high bits are the marks as they stand.
inline block_marks high_bytes(block bytes) {
  return static_cast<block_marks>(__builtin_ia32_pmovmskb128(bytes));
}

inline uint32_t first_mark(block_marks marks) {
  return static_cast<uint32_t>(__builtin_ctz(marks));
}

inline uint32_t last_mark(block_marks marks) {
  return 31 - static_cast<uint32_t>(__builtin_clz(marks));
}

inline block with_replaced(block bytes, char from, char to) {
  return bytes ^ (static_cast<block>(bytes == from) & static_cast<char>(from ^ to));
}

inline block with_bits_set(block bytes, char bits) {
  return bytes | bits;
}

// A bit per byte of the block, in memory order from bit 0.
inline uint32_t bits_of(block_marks marks) {
  return marks;
}
#else
using block = scan_word;
using block_marks = scan_word;

inline block_marks equal_bytes(block bytes, char character) {
  return bytes_equal(bytes, repeated(character));
}

inline block_marks other_bytes(block bytes, char character) {
  return ~equal_bytes(bytes, character) & every_byte_high;
}

inline block_marks equal_bytes_either(block first, char first_character, block second,
                                      char second_character) {
  return equal_bytes(first, first_character) | equal_bytes(second, second_character);
}

inline block_marks high_bytes(block bytes) {
  return bytes & every_byte_high;
}

inline uint32_t first_mark(block_marks marks) {
  return first_marked_byte(marks);
}

inline uint32_t last_mark(block_marks marks) {
  return last_marked_byte(marks);
}

inline block with_replaced(block bytes, char from, char to) {
  return bytes ^ (equal_bytes(bytes, from) >> 7) * static_cast<unsigned char>(from ^ to);
}

inline block with_bits_set(block bytes, char bits) {
  return bytes | repeated(bits);
}

inline uint32_t bits_of(block_marks marks) {
  unsigned char bytes[word_size];
  __builtin_memcpy(bytes, &marks, word_size);
  uint32_t bits = 0;
  for (uint32_t index = 0; index < word_size; ++index)
    bits |= static_cast<uint32_t>(bytes[index] >> 7) << index;
  return bits;
}
#endif

constexpr uint32_t block_size = sizeof(block);

inline block load_block(const char *bytes) {
  block loaded;
  __builtin_memcpy(&loaded, bytes, block_size);
  return loaded;
}

inline void store_block(char *bytes, block stored) {
  __builtin_memcpy(bytes, &stored, block_size);
}

// Copies count bytes, block by block, the last block overlapping the one before: the counts here
// are small and differ from call to call, where a call to a general copy costs more than the
// copying.
inline void copy_bytes(char *to, const char *from, uint32_t count) {
  if (count < block_size) {
    // Two overlapping words cover any count from one word to two.
    if (block_size > word_size && count >= word_size) {
      store_word(to, load_word(from));
      store_word(to + count - word_size, load_word(from + count - word_size));
      return;
    }
    for (uint32_t index = 0; index < count; ++index) to[index] = from[index];
    return;
  }
  for (uint32_t index = 0; count - index > block_size; index += block_size)
    store_block(to + index, load_block(from + index));
  store_block(to + count - block_size, load_block(from + count - block_size));
}

// The index of the first byte from index on and before end that is the character (where other
// is false) or is not (where it is true); end when there is none. A block at a time while a whole
// block lies before end, then a byte at a time: nothing past end is read.
template <bool other>
inline uint32_t first_byte_of(const char *bytes, uint32_t index, uint32_t end, char character) {
  for (; end - index >= block_size; index += block_size) {
    const block loaded = load_block(bytes + index);
    const block_marks found =
        other ? other_bytes(loaded, character) : equal_bytes(loaded, character);
    if (found != 0) return index + first_mark(found);
  }
  for (; index < end; ++index)
    if ((bytes[index] == character) != other) return index;
  return end;
}

// The index after the last such byte before end and from start on, start when there is none;
// nothing before start is read.
template <bool other>
inline uint32_t end_of_last_byte_of(const char *bytes, uint32_t start, uint32_t end,
                                    char character) {
  for (; end - start >= block_size; end -= block_size) {
    const block loaded = load_block(bytes + end - block_size);
    const block_marks found =
        other ? other_bytes(loaded, character) : equal_bytes(loaded, character);
    if (found != 0) return end - block_size + last_mark(found) + 1;
  }
  for (; end > start; --end)
    if ((bytes[end - 1] == character) != other) return end;
  return start;
}

// Windows: window_size bytes, a whole number of blocks, with a bit per byte in memory order from
// bit 0. Whoever copies or tests a window needs window_size bytes of room from where it starts,
// past the end of the bytes that count: the slack behind the buffers.
constexpr uint32_t window_size = 64;
using window_marks = uint64_t;
static_assert(window_size % block_size == 0 && window_size == 8 * sizeof(window_marks),
              "a window is whole blocks and a bit for each of its bytes");

// The bits of the window's first count bytes, all of them from the window's size on; count is
// at least 1. The shift is kept below the width of the marks without a branch on the count.
inline window_marks window_bits_of_first(uint32_t count) {
  uint32_t bytes = count < window_size ? count : window_size;
  return ~window_marks{0} >> (window_size - bytes);
}

// Where unsigned long is narrower than the marks (a 32-bit processor, and 64-bit Windows, whose
// long has 32 bits) the halves are looked at in turn: the 64-bit bit scans would otherwise be
// calls to a library that the freestanding builds do not have.
inline uint32_t first_window_bit(window_marks marks) {
  if constexpr (sizeof(unsigned long) >= sizeof(window_marks))
    return static_cast<uint32_t>(__builtin_ctzl(marks));
  uint32_t low = static_cast<uint32_t>(marks);
  return low != 0 ? static_cast<uint32_t>(__builtin_ctz(low))
                  : 32 + static_cast<uint32_t>(__builtin_ctz(static_cast<uint32_t>(marks >> 32)));
}

inline uint32_t last_window_bit(window_marks marks) {
  if constexpr (sizeof(unsigned long) >= sizeof(window_marks))
    return 63 - static_cast<uint32_t>(__builtin_clzl(marks));
  uint32_t high = static_cast<uint32_t>(marks >> 32);
  return high != 0 ? 63 - static_cast<uint32_t>(__builtin_clz(high))
                   : 31 - static_cast<uint32_t>(__builtin_clz(static_cast<uint32_t>(marks)));
}

// Copies a whole window, block by block, and gives the bits of the bytes that the test marks in
// each block.
template <typename block_test>
inline window_marks copy_window_marking(char *to, const char *from, block_test test) {
  window_marks marks = 0;
  for (uint32_t index = 0; index < window_size; index += block_size) {
    block bytes = load_block(from + index);
    store_block(to + index, bytes);
    marks |= static_cast<window_marks>(bits_of(test(bytes))) << index;
  }
  return marks;
}

inline void copy_window(char *to, const char *from) {
  for (uint32_t index = 0; index < window_size; index += block_size)
    store_block(to + index, load_block(from + index));
}

// Marks a window a word, a bit per byte: the first marked bit from index on and before end, or
// end when there is none; and the end of the last marked bit before end and from start on (its
// index + 1), or start when there is none. flip turns every bit over first, so that the unmarked
// bytes are found.
inline uint32_t first_marked(const window_marks *marks, window_marks flip, uint32_t index,
                             uint32_t end) {
  if (index >= end) return end;
  // The 64 marks from index on, from its word and the next, so that a mark among them is found
  // with no loop. The word after index's is read even where it lies past end (the marks need a
  // word to spare behind their last); what it holds there does not count.
  const uint32_t shift = index % window_size;
  const window_marks here = (marks[index / window_size] ^ flip) >> shift;
  const window_marks next = marks[index / window_size + 1] ^ flip;
  const window_marks ahead = here | ((next << 1) << (window_size - 1 - shift));
  if (ahead != 0) {
    const uint32_t found = index + first_window_bit(ahead);
    return found < end ? found : end;
  }
  index += window_size;
  while (index < end) {
    const window_marks word = (marks[index / window_size] ^ flip) >> (index % window_size);
    if (word != 0) {
      const uint32_t found = index + first_window_bit(word);
      return found < end ? found : end;
    }
    index = (index / window_size + 1) * window_size;
  }
  return end;
}

inline uint32_t end_of_last_marked(const window_marks *marks, window_marks flip, uint32_t start,
                                   uint32_t end) {
  while (end > start) {
    const uint32_t last = end - 1;
    const uint32_t window_start = last - last % window_size;
    const window_marks word = (marks[last / window_size] ^ flip) &
                              (~window_marks{0} >> (window_size - 1 - last % window_size));
    if (word != 0) {
      const uint32_t found = window_start + last_window_bit(word);
      return found >= start ? found + 1 : start;
    }
    end = window_start;
  }
  return start;
}
