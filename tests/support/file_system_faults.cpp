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
//                      "swap-in" of the current directory is renamed over "notes";
//   held-after-exchange  at the first flush to disk after an exchange of two names, the process
//                      opens the pipe "after-exchange" of the current directory and reads it to
//                      its end before it goes on: what the test does meanwhile, it does while
//                      the tool flushes its result in place.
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
extern "C" int open(const char *path, int flags, ...);
extern "C" int close(int descriptor);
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

namespace {

int exchanged = 0;

} // namespace

extern "C" int renameat2(int from_directory, const char *from, int to_directory, const char *to,
                         unsigned flags) {
  static const auto real_renameat2 =
      next_definition<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
  constexpr unsigned exchange_flag = 2; // RENAME_EXCHANGE
  const int result = real_renameat2(from_directory, from, to_directory, to, flags);
  if (result == 0 && (flags & exchange_flag) != 0)
    __atomic_store_n(&exchanged, 1, __ATOMIC_SEQ_CST);
  return result;
}

extern "C" int fsync(int descriptor) {
  static const auto real_fsync = next_definition<int (*)(int)>("fsync");
  // Only the first flush after the first exchange is held.
  static int held = 0;
  if (fault_is("held-after-exchange") && __atomic_load_n(&exchanged, __ATOMIC_SEQ_CST) == 1 &&
      __atomic_exchange_n(&held, 1, __ATOMIC_SEQ_CST) == 0) {
    const int pipe = open("after-exchange", 0); // O_RDONLY
    char byte;
    if (pipe < 0) abort();
    while (read(pipe, &byte, 1) > 0) {
    }
    close(pipe);
  }
  return real_fsync(descriptor);
}
