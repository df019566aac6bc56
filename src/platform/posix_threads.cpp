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

// Where the hierarchies' roots lie: the unified one, and the older one's processor controller.
constexpr char unified_root[] = "/sys/fs/cgroup";
constexpr char processor_root[] = "/sys/fs/cgroup/cpu";

char cgroup_text[4096];
char limit_file[sizeof unified_root + PATH_MAX + 32];
char period_text[64];

// Reads the file of the given name in the cgroup at group (from root) into text; false where it
// cannot be read.
bool read_cgroup_file(const char *root, const char *group, const char *name, char *text,
                      size_t capacity) {
  limit_file[0] = 0;
  return append_text(limit_file, sizeof limit_file, root) &&
         append_text(limit_file, sizeof limit_file, group) &&
         append_text(limit_file, sizeof limit_file, strcmp(group, "/") == 0 ? "" : "/") &&
         append_text(limit_file, sizeof limit_file, name) &&
         read_system_file(limit_file, text, capacity);
}

// The whole processors that the cgroup at group allows by its own limit, in the unified
// hierarchy and in the older one; 0 where it sets none or none can be read.
int unified_limit(const char *group) {
  return read_cgroup_file(unified_root, group, "cpu.max", cgroup_text, sizeof cgroup_text)
             ? processors_of_cpu_limit(cgroup_text)
             : 0;
}

int processor_controller_limit(const char *group) {
  return read_cgroup_file(processor_root, group, "cpu.cfs_quota_us", cgroup_text,
                          sizeof cgroup_text) &&
                 read_cgroup_file(processor_root, group, "cpu.cfs_period_us", period_text,
                                  sizeof period_text)
             ? processors_of_cfs_quota(cgroup_text, period_text)
             : 0;
}

// The tightest limit of the cgroup at group and those above it up to the root, by limit_of;
// group is cut short along the way. 0 where none is set.
int tightest_limit_up(char *group, int (*limit_of)(const char *group)) {
  int tightest = 0;
  for (size_t length = strlen(group);;) {
    group[length] = 0;
    const int processors = limit_of(group);
    if (processors > 0 && (tightest == 0 || processors < tightest)) tightest = processors;
    if (length <= 1) break;
    while (length > 1 && group[length - 1] != '/') --length;
    if (length > 1) --length;
  }
  return tightest;
}

// The tightest limit of the process's own cgroups and those above them, in whole processors, in
// either hierarchy; 0 where none is set or none can be read.
int processors_of_cgroups() {
  static char membership[4096];
  static char group[PATH_MAX];
  if (!read_system_file("/proc/self/cgroup", membership, sizeof membership)) return 0;
  const int unified = cgroup_of_process(membership, group, sizeof group)
                          ? tightest_limit_up(group, unified_limit)
                          : 0;
  const int older = processor_cgroup_of_process(membership, group, sizeof group)
                        ? tightest_limit_up(group, processor_controller_limit)
                        : 0;
  return unified == 0 || (older > 0 && older < unified) ? older : unified;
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
