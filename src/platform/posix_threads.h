// SPDX-License-Identifier: MIT
// The hand-over between the run and the POSIX room's thread that writes the work file behind
// (posix_write_behind.cpp). Each block is owned by one side at a time; it changes hands only
// under the lock, and the side that gives it away wakes the other:
//
//   blocks               state                          owned by   handed back once
//   written behind, two  being filled (filling)         run        it is full, or at the close
//                        handed over (handed_over)      thread     the thread has written it
//
// A write's failure is returned by the run's next hand-over or by the close.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/transfer_block.h"

// When the thread that writes behind starts, at the first full block of a file:
//   1  the program's own rule: where the run may use two processors or more (processors_to_use),
//      and only until it is seen taking turns with the run on the run's own processor;
//   2  always, and 0 never: builds that the tests and the measurements set beside it, whose
//      runs take the same road wherever they run.
#ifndef LINELIMIT_THREAD_START
#define LINELIMIT_THREAD_START 1
#endif

#ifndef LINELIMIT_THREAD_STACK
#define LINELIMIT_THREAD_STACK 65536
#endif

namespace posix_room {

constexpr int thread_start_never = 0, thread_start_where_it_pays = 1, thread_start_always = 2;
constexpr int thread_start = LINELIMIT_THREAD_START;
static_assert(thread_start == thread_start_never || thread_start == thread_start_where_it_pays ||
                  thread_start == thread_start_always,
              "LINELIMIT_THREAD_START is 0, 1 or 2");

constexpr size_t transfer_block_size = LINELIMIT_TRANSFER_BLOCK;
constexpr size_t block_capacity = transfer_block_size > 0 ? transfer_block_size : 1;

// The room's thread: started once, where its first file pays for it, and then waiting for the
// next for as long as the process lives. It never ends, because a thread that ends runs the C
// library's clean-up for threads, whose code (some 200 KiB of it) would otherwise never be
// mapped into the run; the process's end takes it along. It has a fixed stack, like the rest of
// the room's state; its calls are few and shallow. A sanitizer's runtime works on the
// stack too, so a sanitizer's build gives it more room (LINELIMIT_THREAD_STACK).
//
// The locks and their conditions are made here and used only as here, where their calls cannot
// fail: their results are not looked at.

// How many processors the run may use: those of its affinity mask, and no more than the
// processor limit of its own cgroup or of one above it allows, rounded up: the unified
// hierarchy's (cpu.max) or the older one's processor controller's (cpu.cfs_quota_us over
// cpu.cfs_period_us), the tighter. Asked once; the answer stays.
int processors_to_use();

// The whole processors that a cgroup's cpu.max text ("QUOTA PERIOD", or "max PERIOD") allows,
// rounded up and at least 1; 0 where it sets no limit or cannot be read as one.
int processors_of_cpu_limit(const char *limit);
// The same for the older hierarchy's texts of cpu.cfs_quota_us ("QUOTA", or "-1" for none) and
// cpu.cfs_period_us ("PERIOD").
int processors_of_cfs_quota(const char *quota, const char *period);
// Copies into name the cgroup v2 path ("/..." from the hierarchy's root) that the text of
// /proc/self/cgroup gives the process; false where it gives none or it does not fit.
bool cgroup_of_process(const char *membership, char *name, size_t capacity);
// The same for the older hierarchy that holds the processor controller ("cpu").
bool processor_cgroup_of_process(const char *membership, char *name, size_t capacity);

// Below the stack lies a guard, whose whole pages (all of it where pages are 4 KiB) are made
// inaccessible when the thread starts, so that a stack that overflows faults at once rather than
// writing over the state beside it.
struct thread_stack {
  alignas(4096) char guard[1 << 16];
  char bytes[LINELIMIT_THREAD_STACK];
};

// Starts routine on a thread of its own with every signal held off, so that the break is always
// taken by the run, whose state it then sees as it stands; false where none can be started.
bool start_thread(void *(*routine)(void *), thread_stack &stack);

// Waits on the lock's condition while still_waiting holds; returns with the lock held. Blocks are
// large, so a side waits at most once a block, and a spin before the sleep buys nothing.
template <typename condition>
void wait_while(pthread_mutex_t &lock, pthread_cond_t &changed, condition still_waiting) {
  pthread_mutex_lock(&lock);
  while (still_waiting()) pthread_cond_wait(&changed, &lock);
}

} // namespace posix_room
