// SPDX-License-Identifier: MIT
#include "platform/keyed_digest.h"

#include <string.h>

namespace {

// Bits must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined.
uint64_t rotated(uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

void round_of(uint64_t (&state)[4]) {
  state[0] += state[1];
  state[1] = rotated(state[1], 13) ^ state[0];
  state[0] = rotated(state[0], 32);
  state[2] += state[3];
  state[3] = rotated(state[3], 16) ^ state[2];
  state[0] += state[3];
  state[3] = rotated(state[3], 21) ^ state[0];
  state[2] += state[1];
  state[1] = rotated(state[1], 17) ^ state[2];
  state[2] = rotated(state[2], 32);
}

// The word enters state[3] before the two rounds and state[0] after them; changing that order
// changes every digest.
void compress(uint64_t (&state)[4], uint64_t word) {
  state[3] ^= word;
  round_of(state);
  round_of(state);
  state[0] ^= word;
}

// Eight bytes as one word, the first byte lowest, whatever the processor's byte order.
uint64_t word_at(const char *bytes) {
  uint64_t word;
  memcpy(&word, bytes, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

} // namespace

// Pending must start at zero because later bytes are ORed into it.
void start_digest(keyed_digest &digest, const uint64_t (&key)[2]) {
  digest.state[0] = key[0] ^ 0x736f6d6570736575u;
  digest.state[1] = key[1] ^ 0x646f72616e646f6du;
  digest.state[2] = key[0] ^ 0x6c7967656e657261u;
  digest.state[3] = key[1] ^ 0x7465646279746573u;
  digest.pending = 0;
  digest.length = 0;
}

// The digest doesn't depend on how the input is cut: after 3 bytes, a call with 10 fills the
// pending word with 5, compresses it and keeps the other 5.
void add_to_digest(keyed_digest &digest, const char *bytes, size_t size) {
  size_t index = 0;
  while (index < size) {
    if (digest.length % 8 == 0 && size - index >= 8) {
      compress(digest.state, word_at(bytes + index));
      digest.length += 8;
      index += 8;
      continue;
    }
    const unsigned filled = static_cast<unsigned>(digest.length % 8);
    // Without the unsigned char step, a negative char would sign-extend over the higher bytes.
    digest.pending |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[index]))
                      << (8 * filled);
    ++digest.length;
    if (filled == 7) {
      compress(digest.state, digest.pending);
      digest.pending = 0;
    }
    ++index;
  }
}

// Works on a copy of the state, so the digest can still take more bytes.
uint64_t finish_digest(const keyed_digest &digest) {
  uint64_t state[4] = {digest.state[0], digest.state[1], digest.state[2], digest.state[3]};
  // Pending holds at most 7 bytes here, leaving the top byte for the length modulo 256, such as 44
  // for 300.
  compress(state, digest.pending | (digest.length << 56));
  state[2] ^= 0xff;
  for (int round = 0; round < 4; ++round) round_of(state);
  return state[0] ^ state[1] ^ state[2] ^ state[3];
}
