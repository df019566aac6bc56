// SPDX-License-Identifier: MIT
// The POSIX room's thread: the processors the run may use, the thread's stack and its start.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "platform/posix_threads.h"

namespace posix_room {

namespace {

int usable_processors = 0;

} // namespace

int processors_to_use() {
  if (usable_processors == 0) {
    cpu_set_t processors;
    CPU_ZERO(&processors);
    usable_processors =
        sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 1;
  }
  return usable_processors;
}

namespace {

// Where the system refuses (it may have no memory left for the mapping it splits off), the thread
// starts without the guard all the same: the guard only makes an overflow fault, and the thread's
// calls stay far from the stack's end.
void protect_guard(thread_stack &stack) {
  const long page = sysconf(_SC_PAGESIZE);
  void *start = stack.guard;
  size_t room = sizeof stack.guard;
  if (page > 0 && std::align(static_cast<size_t>(page), 1, start, room) != nullptr)
    (void)mprotect(start, room - room % static_cast<size_t>(page), PROT_NONE);
}

} // namespace

bool start_thread(void *(*routine)(void *), thread_stack &stack) {
  sigset_t all_signals, previous;
  sigfillset(&all_signals);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = false;
  // Either can fail only on arguments that are valid here; the thread then is not started.
  if (pthread_attr_setstack(&attributes, stack.bytes, sizeof stack.bytes) == 0 &&
      pthread_sigmask(SIG_SETMASK, &all_signals, &previous) == 0) {
    protect_guard(stack);
    pthread_t thread{};
    started = pthread_create(&thread, &attributes, routine, nullptr) == 0;
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  (void)pthread_attr_destroy(&attributes);
  return started;
}

} // namespace posix_room
