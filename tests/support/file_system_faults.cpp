// SPDX-License-Identifier: MIT
// A file system that fails or lies, in small, preloaded into the tool; LINELIMIT_FAULT says how:
//   read-back-differs  every read at an offset, which the tool makes only of its work file to
//                      copy it, has its first byte changed, as a file system that another party
//                      serves could hand back other bytes than were written to it;
//   read-fails         every read of a file whose name ends in "/failing" fails as a device
//                      fault would;
//   first-write-held   the process's first write at an offset is held for three seconds before
//                      it is made, as a slow device would keep it, and every later one goes on
//                      at once;
//   swapped-at-look    at the process's first look at a file system (fstatfs), which the tool
//                      makes once it has walked to its file and before it opens it, the file
//                      "swap-in" of the current directory is renamed over "notes".
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

// unistd.h and sys/statfs.h are left out: their declarations of the calls defined here would be
// the C library's, with its own names for their parameters.
extern "C" ssize_t readlink(const char *path, char *buffer, size_t size);
struct statfs;

namespace {

bool fault_is(const char *name) {
  // Nothing in the tool changes its environment, so its threads may read it at once.
  const char *fault = getenv("LINELIMIT_FAULT"); // NOLINT(concurrency-mt-unsafe)
  return fault != nullptr && strcmp(fault, name) == 0;
}

bool names_failing_file(int descriptor) {
  char link[64], target[4096];
  (void)snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  const ssize_t length = readlink(link, target, sizeof target);
  constexpr char ending[] = "/failing";
  constexpr size_t ending_length = sizeof ending - 1;
  return length >= static_cast<ssize_t>(ending_length) &&
         memcmp(target + length - ending_length, ending, ending_length) == 0;
}

// The C library's own definition of the call that this one stands in front of.
template <typename call>
call next_definition(const char *name) {
  return reinterpret_cast<call>(dlsym(RTLD_NEXT, name)); // NOLINT(*-reinterpret-cast)
}

} // namespace

extern "C" ssize_t pread(int descriptor, void *buffer, size_t size, off_t offset) {
  static const auto real_pread = next_definition<ssize_t (*)(int, void *, size_t, off_t)>("pread");
  const ssize_t count = real_pread(descriptor, buffer, size, offset);
  if (count > 0 && fault_is("read-back-differs")) static_cast<char *>(buffer)[0] ^= 1;
  return count;
}

extern "C" ssize_t read(int descriptor, void *buffer, size_t size) {
  static const auto real_read = next_definition<ssize_t (*)(int, void *, size_t)>("read");
  if (fault_is("read-fails") && names_failing_file(descriptor)) {
    errno = EIO;
    return -1;
  }
  return real_read(descriptor, buffer, size);
}

extern "C" ssize_t pwrite(int descriptor, const void *buffer, size_t size, off_t offset) {
  static const auto real_pwrite =
      next_definition<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  // The first call of any thread is the one held.
  static int held_one = 0;
  if (fault_is("first-write-held") && __atomic_exchange_n(&held_one, 1, __ATOMIC_SEQ_CST) == 0) {
    timespec held{3, 0};
    while (nanosleep(&held, &held) != 0 && errno == EINTR) {
    }
  }
  return real_pwrite(descriptor, buffer, size, offset);
}

extern "C" ssize_t pwrite64(int descriptor, const void *buffer, size_t size, off_t offset) {
  return pwrite(descriptor, buffer, size, offset);
}

extern "C" int fstatfs(int descriptor, struct statfs *file_system) {
  static const auto real_fstatfs = next_definition<int (*)(int, struct statfs *)>("fstatfs");
  static int swapped = 0;
  if (fault_is("swapped-at-look") && __atomic_exchange_n(&swapped, 1, __ATOMIC_SEQ_CST) == 0 &&
      rename("swap-in", "notes") != 0)
    abort();
  return real_fstatfs(descriptor, file_system);
}
