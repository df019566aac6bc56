// SPDX-License-Identifier: MIT
// The POSIX room's reading of a cgroup's processor limit: the texts that the system gives, read
// with no call of its own, so that the tests can give them too.
#include <string.h>

#include "platform/posix_threads.h"

namespace posix_room {

int processors_of_cpu_limit(const char *limit) {
  // Numbers of more digits than these allow no limit the run could meet.
  constexpr int most_digits = 15;
  unsigned long quota = 0, period = 0;
  const char *at = limit;
  for (; *at >= '0' && *at <= '9' && at - limit < most_digits; ++at)
    quota = quota * 10 + static_cast<unsigned long>(*at - '0');
  if (at == limit || *at++ != ' ') return 0;
  const char *period_start = at;
  for (; *at >= '0' && *at <= '9' && at - period_start < most_digits; ++at)
    period = period * 10 + static_cast<unsigned long>(*at - '0');
  if (at == period_start || period == 0 || (*at != '\n' && *at != 0)) return 0;
  const unsigned long processors = (quota + period - 1) / period;
  return processors < 1 ? 1 : processors > 1024 ? 1024 : static_cast<int>(processors);
}

bool cgroup_of_process(const char *membership, char *name, size_t capacity) {
  for (const char *line = membership; *line != 0;) {
    const char *end = line;
    while (*end != 0 && *end != '\n') ++end;
    if (end - line > 3 && line[0] == '0' && line[1] == ':' && line[2] == ':' && line[3] == '/') {
      const size_t length = static_cast<size_t>(end - line - 3);
      if (length + 1 > capacity) return false;
      memcpy(name, line + 3, length);
      name[length] = 0;
      return true;
    }
    line = *end == 0 ? end : end + 1;
  }
  return false;
}

} // namespace posix_room
