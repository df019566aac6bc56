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
//                      the tool flushes its result in place;
//   block-fails-then-break
//                      the process's first write at an offset places half its bytes and the
//                      next fails as a device fault would. Made by a thread of the tool's own,
//                      the first waits until the run waits for it, and once that thread takes
//                      a lock after the failure, the process gets the break (SIGINT): the
//                      break then comes after the thread met the failure and before the run
//                      learns of it. Made by the run itself, neither waits and no break comes;
//   pwrite-places-nothing
//                      every write at an offset returns 0 and places nothing, as a file system
//                      that another party serves may;
//   file-write-places-nothing
//                      so does every write at a descriptor's offset to a regular file;
//   key-shown          at the first read at an offset (of the work file, to copy it), the key
//                      that the run holds for the digest of the copy is written to the file
//                      that LINELIMIT_KEY_FILE names, in hexadecimal, with 1 where the run's
//                      digest of the bytes written is that of the work file's bytes under that
//                      key, else 0. The run's state lies where LINELIMIT_BOUND_AT says (its
//                      address in the program, in hexadecimal, from the symbol table).
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "file_system_faults_process.h"
#include "platform/keyed_digest.h"
#include "platform/posix_bound_files.h"

// unistd.h, pthread.h and sys/statfs.h are left out, and so is signal.h, which brings in
// unistd.h: their declarations of the calls defined here would be the C library's, with its own
// names for their parameters and its own exception specifications.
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

// Whether the file open at the descriptor has a name that ends in the text.
bool name_ends_in(int descriptor, const char *ending) {
  char link[64], target[4096];
  (void)snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  const ssize_t length = readlink(link, target, sizeof target);
  const size_t ending_length = strlen(ending);
  return length >= static_cast<ssize_t>(ending_length) &&
         memcmp(target + length - ending_length, ending, ending_length) == 0;
}

bool names_regular_file(int descriptor) {
  struct stat status;
  return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

void sleep_a_while(long nanoseconds) {
  timespec left{0, nanoseconds};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The C library's own definition of the call that this one stands in front of.
template <typename call>
call next_definition(const char *name) {
  return reinterpret_cast<call>(dlsym(RTLD_NEXT, name)); // NOLINT(*-reinterpret-cast)
}

using pread_call = ssize_t (*)(int, void *, size_t, off_t);

// Where the main program was loaded: the first object the loader lists.
uintptr_t program_start() {
  uintptr_t start = 0;
  dl_iterate_phdr(
      [](dl_phdr_info *object, size_t, void *first) {
        *static_cast<uintptr_t *>(first) = object->dlpi_addr;
        return 1;
      },
      &start);
  return start;
}

// key-shown: the run's key, and whether its digest of the bytes written is that of the file at
// the descriptor under the key.
void show_key(int descriptor, pread_call real_pread) {
  // Nothing in the tool changes its environment, so its threads may read it at once.
  const char *bound_at = getenv("LINELIMIT_BOUND_AT"); // NOLINT(concurrency-mt-unsafe)
  const char *key_file = getenv("LINELIMIT_KEY_FILE"); // NOLINT(concurrency-mt-unsafe)
  if (bound_at == nullptr || key_file == nullptr) return;
  const uintptr_t bound_address = program_start() + strtoull(bound_at, nullptr, 16);
  // NOLINTNEXTLINE(*-reinterpret-cast,performance-no-int-to-ptr): the run's state, where it lies
  const auto *bound = reinterpret_cast<const posix_room::bound_files *>(bound_address);
  keyed_digest file_digest;
  start_digest(file_digest, bound->digest_key);
  static char block[1 << 16];
  off_t offset = 0;
  for (ssize_t count; (count = real_pread(descriptor, block, sizeof block, offset)) > 0;
       offset += count)
    add_to_digest(file_digest, block, static_cast<size_t>(count));
  const bool agrees = bound->digest_ready && file_digest.length == bound->written_digest.length &&
                      finish_digest(file_digest) == finish_digest(bound->written_digest);
  char shown[64];
  (void)snprintf(shown, sizeof shown, "%016llx%016llx %d\n",
                 static_cast<unsigned long long>(bound->digest_key[0]),
                 static_cast<unsigned long long>(bound->digest_key[1]), agrees ? 1 : 0);
  // A key not shown fails the test that reads the file.
  (void)write_whole_file(key_file, shown);
}

} // namespace

extern "C" ssize_t pread(int descriptor, void *buffer, size_t size, off_t offset) {
  static const auto real_pread = next_definition<pread_call>("pread");
  static int key_shown = 0;
  if (fault_is("key-shown") && __atomic_exchange_n(&key_shown, 1, __ATOMIC_SEQ_CST) == 0)
    show_key(descriptor, real_pread);
  const ssize_t count = real_pread(descriptor, buffer, size, offset);
  if (count > 0 && fault_is("read-back-differs")) static_cast<char *>(buffer)[0] ^= 1;
  return count;
}

extern "C" ssize_t read(int descriptor, void *buffer, size_t size) {
  static const auto real_read = next_definition<ssize_t (*)(int, void *, size_t)>("read");
  if (fault_is("read-fails") && name_ends_in(descriptor, "/failing")) {
    errno = EIO;
    return -1;
  }
  return real_read(descriptor, buffer, size);
}

namespace {

// block-fails-then-break: whether the run waits on a condition by now, how many writes at an
// offset were made, and, for the thread whose write failed, that its next lock brings the break.
int run_waits = 0;
int writes_at_offset = 0;
thread_local bool break_at_next_lock = false;

// Waits until the run waits, for ten seconds at most: a run that never waits goes on without
// the hold rather than hanging.
void wait_for_the_run() {
  for (int look = 0; look < 10000 && __atomic_load_n(&run_waits, __ATOMIC_SEQ_CST) == 0; ++look)
    sleep_a_while(1000000);
}

} // namespace

extern "C" int pthread_cond_wait(void *condition, void *lock) {
  const auto real_wait = next_definition<int (*)(void *, void *)>("pthread_cond_wait");
  if (fault_is("block-fails-then-break") && made_by_the_run())
    __atomic_store_n(&run_waits, 1, __ATOMIC_SEQ_CST);
  return real_wait(condition, lock);
}

extern "C" int pthread_mutex_lock(void *lock) {
  // Looked up at each call: a static's guard could take a lock itself.
  const auto real_lock = next_definition<int (*)(void *)>("pthread_mutex_lock");
  if (break_at_next_lock) {
    break_at_next_lock = false;
    break_the_process();
  }
  return real_lock(lock);
}

extern "C" ssize_t write(int descriptor, const void *buffer, size_t size) {
  static const auto real_write = next_definition<ssize_t (*)(int, const void *, size_t)>("write");
  if (size > 0 && fault_is("file-write-places-nothing") && names_regular_file(descriptor)) return 0;
  return real_write(descriptor, buffer, size);
}

extern "C" ssize_t pwrite(int descriptor, const void *buffer, size_t size, off_t offset) {
  static const auto real_pwrite =
      next_definition<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  if (size > 0 && fault_is("pwrite-places-nothing")) return 0;
  if (fault_is("block-fails-then-break")) {
    const int earlier = __atomic_fetch_add(&writes_at_offset, 1, __ATOMIC_SEQ_CST);
    if (earlier == 0) {
      if (!made_by_the_run()) wait_for_the_run();
      return real_pwrite(descriptor, buffer, size / 2, offset);
    }
    if (earlier == 1) {
      break_at_next_lock = !made_by_the_run();
      errno = EIO;
      return -1;
    }
  }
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

// stdio.h, which the formatting above needs, declares this call too, with its own names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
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
