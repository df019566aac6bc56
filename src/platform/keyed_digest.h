// SPDX-License-Identifier: MIT
// A keyed digest of a stream of bytes (SipHash-2-4), for checking that bytes read back from a
// file system another party may serve are the bytes this run wrote: without the key, which is
// drawn at random for the run and never leaves the process, no one can make other bytes give
// the same digest.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct keyed_digest {
  uint64_t state[4];
  uint64_t pending; // the bytes of an unfinished eight-byte word, lowest first
  uint64_t length;  // all bytes taken so far
};

void start_digest(keyed_digest &digest, const uint64_t (&key)[2]);
void add_to_digest(keyed_digest &digest, const char *bytes, size_t size);
// The digest of every byte added since the start; the digest itself is left as it was.
uint64_t finish_digest(const keyed_digest &digest);
