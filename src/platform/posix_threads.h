// SPDX-License-Identifier: MIT
// The hand-over between the run and the POSIX room's two threads, the one that reads the source
// ahead (posix_read_ahead.cpp) and the one that writes the work file behind
// (posix_write_behind.cpp). Each block is owned by one side at a time; it changes hands only
// under its side's lock, and the side that gives it away wakes the other:
//
//   blocks               state                          owned by   handed back once
//   read ahead, two      empty (filled false)           thread     the thread has read into it
//                        filled (filled true)           run        the run has taken its bytes
//   written behind, two  being filled (filling)         run        it is full, or at the close
//                        handed over (handed_over)      thread     the thread has written it
//
// A failure travels with the block that met it: a read's stays in its block for every later
// read, a write's is returned by the run's next hand-over or by the close.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/transfer_block.h"

#ifndef LINELIMIT_THREAD_STACK
#define LINELIMIT_THREAD_STACK 65536
#endif

namespace posix_room {

constexpr size_t transfer_block_size = LINELIMIT_TRANSFER_BLOCK;
constexpr size_t block_capacity = transfer_block_size > 0 ? transfer_block_size : 1;

// The room's threads: each is started once, when its first file comes, and then waits for the
// next for as long as the process lives. None ever ends, because a thread that ends runs the C
// library's clean-up for threads, whose code (some 200 KiB of it) would otherwise never be
// mapped into the run; the process's end takes them along. Each has a fixed stack, like the
// rest of the room's state; their calls are few and shallow. A sanitizer's runtime works on the
// stack too, so a sanitizer's build gives it more room (LINELIMIT_THREAD_STACK).
//
// The locks and their conditions are made here and used only as here, where their calls cannot
// fail: their results are not looked at.

// How many processors the run may use, asked once, before the first thread starts, so that no
// thread ever sees the answer change; 0 until asked.
extern int usable_processors;
int processors_to_use();

// Below each stack lies a guard, whose whole pages (all of it where pages are 4 KiB) are made
// inaccessible when the thread starts, so that a stack that overflows faults at once rather than
// writing over the state beside it.
struct thread_stack {
  alignas(4096) char guard[1 << 16];
  char bytes[LINELIMIT_THREAD_STACK];
};

// Starts routine on a thread of its own with every signal held off, so that the break is always
// taken by the run, whose state it then sees as it stands; false where none can be started.
bool start_thread(void *(*routine)(void *), thread_stack &stack);

// Where the run may use more than one processor, the run or a thread that comes to wait for the
// other most often waits less than a sleep and its wake-up take: each hands the other a block
// about as fast as the other uses it. So each spins first, for at most spin_limit, before it
// sleeps, as long as its last wait was as short as that; on a text whose lines take longer, a
// thread so waits without spinning. With one processor neither spins, so that neither keeps the
// other from running.
constexpr long spin_limit = 50000; // nanoseconds
constexpr uint32_t spins_between_clock_reads = 64;

inline long nanoseconds_since(const timespec &start) {
  timespec now{};
  // The monotonic clock cannot fail where it was read before; a failure ends a spin.
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return spin_limit;
  return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

template <typename condition>
void spin_while(const timespec &start, condition still_waiting) {
  for (uint32_t spin = 1; still_waiting(); ++spin) {
#if defined(__SSE2__)
    _mm_pause();
#endif
    if (spin % spins_between_clock_reads == 0 && nanoseconds_since(start) >= spin_limit) return;
  }
}

// Waits while still_waiting holds, first spinning if spins says so, which it then sets for the
// next wait; still_waiting reads only what may be read without the lock. Returns with the lock
// held.
template <typename condition>
void wait_while(pthread_mutex_t &lock, pthread_cond_t &changed, bool &spins,
                condition still_waiting) {
  timespec start{};
  const bool timed = usable_processors > 1 && clock_gettime(CLOCK_MONOTONIC, &start) == 0;
  if (timed && spins) spin_while(start, still_waiting);
  pthread_mutex_lock(&lock);
  while (still_waiting()) pthread_cond_wait(&changed, &lock);
  if (timed) spins = nanoseconds_since(start) < spin_limit;
}

} // namespace posix_room
