// SPDX-License-Identifier: MIT
// The processors that a cgroup's limit allows the run, in the unified hierarchy and in the older
// one, as the POSIX room reads them from the system's texts, and the cgroup that the process's
// membership names in each.
#include <gtest/gtest.h>

#include <string>

#include "platform/posix_threads.h"

namespace {

TEST(ProcessorLimit, CpuMaxGivesWholeProcessorsRoundedUp) {
  const std::pair<const char *, int> cases[] = {
      {"max 100000\n", 0},             // no limit
      {"100000 100000\n", 1},          // one processor's time
      {"150000 100000\n", 2},          // one and a half: the run may use two at times
      {"50000 100000\n", 1},           // half a processor is still one
      {"400000 100000", 4},            // no line end
      {"1000 1000000\n", 1},           // the smallest quota
      {"800000 200000\n", 4},          // another period
      {"", 0},                         // nothing read
      {"100000\n", 0},                 // no period
      {"100000 0\n", 0},               // a period of nothing
      {"100000 100000 9\n", 0},        // more than two numbers
      {"-100000 100000\n", 0},         // not a number
      {"99999999999999999999 1\n", 0}, // more digits than any limit
  };
  for (const auto &[text, processors] : cases)
    EXPECT_EQ(posix_room::processors_of_cpu_limit(text), processors)
        << testing::PrintToString(std::string(text));
}

// The older hierarchy's two files: the quota, or -1 for none, and the period.
TEST(ProcessorLimit, CfsQuotaOverItsPeriodGivesWholeProcessorsRoundedUp) {
  struct quota_case {
    const char *quota, *period;
    int processors;
  };
  const quota_case cases[] = {
      {"-1\n", "100000\n", 0},              // no limit
      {"100000\n", "100000\n", 1},          // one processor's time
      {"150000\n", "100000\n", 2},          // one and a half
      {"50000\n", "100000\n", 1},           // half a processor is still one
      {"800000", "200000", 4},              // no line ends
      {"100000\n", "0\n", 0},               // a period of nothing
      {"", "100000\n", 0},                  // nothing read
      {"100000 9\n", "100000\n", 0},        // more than the number
      {"99999999999999999999\n", "1\n", 0}, // more digits than any limit
      {"100000\n", "x\n", 0},               // a period that is not a number
  };
  for (const quota_case &test : cases)
    EXPECT_EQ(posix_room::processors_of_cfs_quota(test.quota, test.period), test.processors)
        << testing::PrintToString(std::string(test.quota)) << " over "
        << testing::PrintToString(std::string(test.period));
}

TEST(ProcessorLimit, TheUnifiedHierarchysLineNamesTheCgroup) {
  const std::pair<const char *, const char *> cases[] = {
      {"0::/user.slice/session-2.scope\n", "/user.slice/session-2.scope"},
      {"0::/\n", "/"},
      // A hybrid system lists the older hierarchies first; only the unified one counts.
      {"12:cpu,cpuacct:/limited\n1:name=systemd:/\n0::/jobs/run\n", "/jobs/run"},
      {"0::/last", "/last"},
  };
  for (const auto &[membership, expected] : cases) {
    char name[64] = "untouched";
    ASSERT_TRUE(posix_room::cgroup_of_process(membership, name, sizeof name)) << membership;
    EXPECT_STREQ(name, expected);
  }
  const char *refused[] = {"", "4:cpu:/limited\n", "0::relative\n", "10::/not-the-unified-one\n"};
  for (const char *membership : refused) {
    char name[64];
    EXPECT_FALSE(posix_room::cgroup_of_process(membership, name, sizeof name)) << membership;
  }
  char small[4];
  EXPECT_FALSE(posix_room::cgroup_of_process("0::/longer\n", small, sizeof small))
      << "a name that does not fit";
}

// The older hierarchies each have a line of their own; the one whose controllers include the
// processor controller names the cgroup whose quota counts.
TEST(ProcessorLimit, TheProcessorControllersLineNamesTheCgroup) {
  const std::pair<const char *, const char *> cases[] = {
      {"1:cpu:/\n0::/\n", "/"},
      {"9:name=systemd:/\n3:cpuset:/other\n2:cpuacct:/other\n1:cpu:/jobs/run\n", "/jobs/run"},
      {"4:cpu,cpuacct:/docker/abc\n", "/docker/abc"},
      {"4:cpuacct,cpu:/last", "/last"},
  };
  for (const auto &[membership, expected] : cases) {
    char name[64] = "untouched";
    ASSERT_TRUE(posix_room::processor_cgroup_of_process(membership, name, sizeof name))
        << membership;
    EXPECT_STREQ(name, expected);
  }
  // Only the unified hierarchy; controllers that only begin or end as the processor's; no path.
  const char *refused[] = {"",
                           "0::/jobs/run\n",
                           "3:cpuset:/a\n2:cpuacct:/b\n",
                           "5:pids,cpux:/c\n",
                           "1:cpu:relative\n",
                           "1:cpu\n"};
  for (const char *membership : refused) {
    char name[64];
    EXPECT_FALSE(posix_room::processor_cgroup_of_process(membership, name, sizeof name))
        << membership;
  }
  char small[4];
  EXPECT_FALSE(posix_room::processor_cgroup_of_process("1:cpu:/longer\n", small, sizeof small))
      << "a name that does not fit";
}

} // namespace
