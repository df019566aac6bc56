// SPDX-License-Identifier: MIT
// The keyed digest that checks a copy: the published values of its algorithm for the key 0 .. 15,
// and the same digest whichever pieces the bytes come in.
#include "platform/keyed_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t key[2] = {0x0706050403020100u, 0x0f0e0d0c0b0a0908u};

uint64_t digest_in_pieces(const std::string &bytes, size_t piece) {
  keyed_digest digest;
  start_digest(digest, key);
  for (size_t start = 0; start < bytes.size(); start += piece)
    add_to_digest(digest, bytes.data() + start, std::min(piece, bytes.size() - start));
  return finish_digest(digest);
}

TEST(KeyedDigest, GivesThePublishedValues) {
  std::string fifteen;
  for (char byte = 0; byte < 15; ++byte) fifteen += byte;
  EXPECT_EQ(digest_in_pieces("", 1), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(digest_in_pieces(fifteen, 15), 0xa129ca6149be45e5u);
}

TEST(KeyedDigest, IsTheSameWhicheverPiecesTheBytesComeIn) {
  std::string bytes;
  for (int index = 0; index < 1000; ++index) bytes += static_cast<char>(index * 37 % 251);
  const uint64_t whole = digest_in_pieces(bytes, bytes.size());
  for (size_t piece : {1u, 3u, 7u, 8u, 9u, 64u, 999u})
    EXPECT_EQ(digest_in_pieces(bytes, piece), whole) << piece;
  EXPECT_NE(digest_in_pieces(bytes.substr(1), bytes.size()), whole);
}

} // namespace
