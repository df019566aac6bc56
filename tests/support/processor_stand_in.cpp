// SPDX-License-Identifier: MIT
// The processor that each thread runs on, as the tool asks for it, preloaded into the tool and
// told by LINELIMIT_PROCESSOR in place of the system:
//   shared       every thread runs on processor 0, as where the system has no other for them;
//   apart        each thread on a processor of its own, numbered as the thread is;
//   alternating  the process's first thread on processor 0, and each other thread's calls on
//                processor 0 and 1 in turn, as where the system moves it back and forth;
//   unknown      the system cannot tell (-1, ENOSYS).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int sched_getcpu() {
  // Nothing in the tool changes its environment, so its threads may read it at once.
  const char *processor = getenv("LINELIMIT_PROCESSOR"); // NOLINT(concurrency-mt-unsafe)
  if (processor != nullptr && strcmp(processor, "shared") == 0) return 0;
  if (processor != nullptr && strcmp(processor, "apart") == 0)
    return static_cast<int>(syscall(SYS_gettid));
  if (processor != nullptr && strcmp(processor, "alternating") == 0) {
    static int calls_of_others = 0;
    if (syscall(SYS_gettid) == getpid()) return 0;
    return __atomic_fetch_add(&calls_of_others, 1, __ATOMIC_RELAXED) % 2;
  }
  errno = ENOSYS;
  return -1;
}
