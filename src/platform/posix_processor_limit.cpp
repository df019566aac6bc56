// SPDX-License-Identifier: MIT
// The POSIX room's reading of a cgroup's processor limit: the texts that the system gives, read
// with no call of its own, so that the tests can give them too.
#include <string.h>

#include "platform/posix_threads.h"

namespace posix_room {

namespace {

// Numbers of more digits than these allow no limit the run could meet.
constexpr int most_digits = 15;

// Reads the number whose digits start at at, and moves at past them; false where there is none
// or it has more digits than most_digits.
bool read_number(const char *&at, unsigned long &value) {
  const char *start = at;
  value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    if (at - start == most_digits) return false;
    value = value * 10 + static_cast<unsigned long>(*at - '0');
  }
  return at != start;
}

bool ends_line(const char *at) {
  return *at == '\n' || *at == 0;
}

// The whole processors that quota in each period allows, rounded up, from 1 to 1024; 0 where the
// period is 0.
int whole_processors(unsigned long quota, unsigned long period) {
  if (period == 0) return 0;
  const unsigned long processors = (quota + period - 1) / period;
  return processors < 1 ? 1 : processors > 1024 ? 1024 : static_cast<int>(processors);
}

// Copies the path from start to end into name, zero-ended; false where it does not fit.
bool copy_path(const char *start, const char *end, char *name, size_t capacity) {
  const size_t length = static_cast<size_t>(end - start);
  if (length + 1 > capacity) return false;
  memcpy(name, start, length);
  name[length] = 0;
  return true;
}

// Whether the controllers field from start to end ("cpu,cpuacct") names the processor controller.
bool names_processor_controller(const char *start, const char *end) {
  constexpr char controller[] = "cpu";
  constexpr size_t controller_length = sizeof controller - 1;
  for (const char *word = start; word < end;) {
    const char *word_end = word;
    while (word_end < end && *word_end != ',') ++word_end;
    if (static_cast<size_t>(word_end - word) == controller_length &&
        memcmp(word, controller, controller_length) == 0)
      return true;
    word = word_end + 1;
  }
  return false;
}

} // namespace

int processors_of_cpu_limit(const char *limit) {
  const char *at = limit;
  unsigned long quota = 0, period = 0;
  if (!read_number(at, quota) || *at++ != ' ' || !read_number(at, period) || !ends_line(at))
    return 0;
  return whole_processors(quota, period);
}

int processors_of_cfs_quota(const char *quota_text, const char *period_text) {
  const char *quota_at = quota_text, *period_at = period_text;
  unsigned long quota = 0, period = 0;
  // A quota of -1, no limit, is no number here.
  if (!read_number(quota_at, quota) || !ends_line(quota_at) || !read_number(period_at, period) ||
      !ends_line(period_at))
    return 0;
  return whole_processors(quota, period);
}

bool cgroup_of_process(const char *membership, char *name, size_t capacity) {
  for (const char *line = membership; *line != 0;) {
    const char *end = line;
    while (*end != 0 && *end != '\n') ++end;
    if (end - line > 3 && line[0] == '0' && line[1] == ':' && line[2] == ':' && line[3] == '/')
      return copy_path(line + 3, end, name, capacity);
    line = *end == 0 ? end : end + 1;
  }
  return false;
}

bool processor_cgroup_of_process(const char *membership, char *name, size_t capacity) {
  for (const char *line = membership; *line != 0;) {
    const char *end = line;
    while (*end != 0 && *end != '\n') ++end;
    const char *controllers =
        static_cast<const char *>(memchr(line, ':', static_cast<size_t>(end - line)));
    const char *path = controllers == nullptr
                           ? nullptr
                           : static_cast<const char *>(memchr(
                                 controllers + 1, ':', static_cast<size_t>(end - controllers - 1)));
    if (path != nullptr && path + 1 < end && path[1] == '/' &&
        names_processor_controller(controllers + 1, path))
      return copy_path(path + 1, end, name, capacity);
    line = *end == 0 ? end : end + 1;
  }
  return false;
}

} // namespace posix_room
