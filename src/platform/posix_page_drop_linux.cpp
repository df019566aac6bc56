// SPDX-License-Identifier: MIT
// The POSIX room's drop of the source's pages, on Linux. Once the source is replaced, the last
// close of it frees it, and the system then drops all of its pages at once, in the run's time
// (some 25 ms on 200 MiB). Let go of as they are read, they are dropped while the run goes on.
//
// The system's advice to drop pages first starts writing out those not yet on disk: a write
// that a source about to be freed never needs. So a range is let go only where the system's
// count of its pages in the cache (cachestat, Linux 6.5 and later) finds none waiting to be
// written; where that count is not given, nothing is dropped.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix_room.h"

namespace posix_room {

namespace {

// Newer system calls have one number on all the tables that share the generic numbering.
#if defined(SYS_cachestat)
constexpr long cache_count_call = SYS_cachestat;
#elif (defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) || defined(__aarch64__) || \
    defined(__arm__) || defined(__riscv)
constexpr long cache_count_call = 451;
#else
constexpr long cache_count_call = -1;
#endif

// The range asked about and the counts given, as the kernel lays them out.
struct cache_range {
  uint64_t offset;
  uint64_t length;
};

struct cache_counts {
  uint64_t cached;
  uint64_t dirty;
  uint64_t in_write_back;
  uint64_t evicted;
  uint64_t recently_evicted;
};

// Set once the system has said that it gives no count, so that it is not asked again.
bool counts_refused = cache_count_call < 0;

// Whether the system counts no page of the range waiting to be written; false where it gives no
// count.
bool nothing_to_write(int descriptor, off_t start, off_t end) {
  if (counts_refused) return false;
  cache_range range{static_cast<uint64_t>(start), static_cast<uint64_t>(end - start)};
  cache_counts counts{};
  if (syscall(cache_count_call, descriptor, &range, &counts, 0) != 0) {
    counts_refused = errno == ENOSYS || errno == EPERM;
    return false;
  }
  return counts.dirty == 0;
}

} // namespace

void drop_clean_pages(int descriptor, off_t start, off_t end) {
  if (end <= start || !nothing_to_write(descriptor, start, end)) return;
  // Only advice: whether the system takes it changes nothing of the file or the text.
  (void)posix_fadvise(descriptor, start, end - start, POSIX_FADV_DONTNEED);
}

} // namespace posix_room
