// SPDX-License-Identifier: MIT
// The POSIX room's thread: the processors the run may use, the thread's stack and its start.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "platform/posix_room.h"
#include "platform/posix_threads.h"

namespace posix_room {

namespace {

int usable_processors = 0;

// Reads the whole of a small file of the system's into text, zero-ended; false where it cannot
// be read or does not fit.
bool read_system_file(const char *name, char *text, size_t capacity) {
  const int descriptor = open(name, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  size_t fill = 0;
  for (;;) {
    size_t delivered = 0;
    if (fill + 1 >= capacity ||
        read_some(descriptor, text + fill, capacity - 1 - fill, &delivered) != 0) {
      close_unwritten(descriptor);
      return false;
    }
    if (delivered == 0) break;
    fill += delivered;
  }
  close_unwritten(descriptor);
  text[fill] = 0;
  return true;
}

constexpr char cgroup_root[] = "/sys/fs/cgroup";

// The tightest limit of the process's own cgroup and those above it, in whole processors; 0 where
// none is set or none can be read.
int processors_of_cgroups() {
  static char text[4096];
  static char group[PATH_MAX];
  static char limit_file[sizeof cgroup_root + PATH_MAX + 16];
  if (!read_system_file("/proc/self/cgroup", text, sizeof text) ||
      !cgroup_of_process(text, group, sizeof group))
    return 0;
  int tightest = 0;
  for (size_t length = strlen(group);;) {
    group[length] = 0;
    limit_file[0] = 0;
    if (append_text(limit_file, sizeof limit_file, cgroup_root) &&
        append_text(limit_file, sizeof limit_file, group) &&
        append_text(limit_file, sizeof limit_file, length > 1 ? "/cpu.max" : "cpu.max") &&
        read_system_file(limit_file, text, sizeof text)) {
      const int processors = processors_of_cpu_limit(text);
      if (processors > 0 && (tightest == 0 || processors < tightest)) tightest = processors;
    }
    if (length <= 1) break;
    while (length > 1 && group[length - 1] != '/') --length;
    if (length > 1) --length;
  }
  return tightest;
}

} // namespace

int processors_to_use() {
  if (usable_processors == 0) {
    cpu_set_t processors;
    CPU_ZERO(&processors);
    usable_processors =
        sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 1;
    const int limit = processors_of_cgroups();
    if (limit > 0 && limit < usable_processors) usable_processors = limit;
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
