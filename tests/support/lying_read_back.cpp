// SPDX-License-Identifier: MIT
// A file system that lies, in small: preloaded into the tool, it changes the first byte of every
// read at an offset, which the tool makes only of its work file to copy it, as a file system that
// another party serves could hand back other bytes than were written to it.
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" ssize_t pread(int descriptor, void *buffer, size_t size, off_t offset) {
  using pread_call = ssize_t (*)(int, void *, size_t, off_t);
  static const auto real_pread = reinterpret_cast<pread_call>(dlsym(RTLD_NEXT, "pread"));
  const ssize_t count = real_pread(descriptor, buffer, size, offset);
  if (count > 0) static_cast<char *>(buffer)[0] ^= 1;
  return count;
}
