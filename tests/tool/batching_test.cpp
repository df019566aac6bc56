// SPDX-License-Identifier: MIT
// The built tool with its transfer blocks against the same tool with every record a system call
// of its own: the same bytes, and the same promises when a write fails or the break comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>

#include "platform/transfer_block.h"
#include "textfile/textfile.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t block = LINELIMIT_TRANSFER_BLOCK;

int threads_created(const std::string &trace);

class Batching : public scratch_directory_test {
protected:
  // strace's words that trace the threads a run creates into trace, and in *threads_at_start how
  // many a run that shows only the usage message creates: a sanitizer's runtime may start a
  // thread of its own at the program's start.
  std::vector<std::string> thread_tracer(const std::string &trace, int *threads_at_start) const {
    std::vector<std::string> tracer = {
        "strace", "-f", "-qq", "-o", trace, "-e", "trace=clone,clone3"};
    tool_options usage_only;
    usage_only.wrapper = tracer;
    run({}, usage_only);
    *threads_at_start = threads_created(read_file(trace));
    return tracer;
  }
  // The file's bytes after the tool (or the unbatched one) ran on a copy at width 72.
  std::string result(const std::string &source, bool batched) const {
    write_file(path("text"), source);
    tool_options options;
    if (!batched) options.binary = LINELIMIT_UNBATCHED_BINARY;
    EXPECT_EQ(run({"72", "text"}, options).status, 0);
    return read_file(path("text"));
  }
};

// Lines that the tool leaves as they are, filling exactly size bytes: the result is as long as
// the source, so both the reading and the writing cross the blocks at the same places.
std::string finished_lines(size_t size) {
  std::string text;
  for (size_t line = 0; text.size() + 72 + 72 <= size; ++line)
    text += std::string(40 + line % 29, static_cast<char>('a' + line % 26)) + "\r\n";
  // The last line, of 70 to 141 characters, has no blank to break at.
  return text + std::string(size - text.size() - 2, 'z') + "\r\n";
}

std::string mixed_prose(size_t size) {
  const char *pieces[] = {
      "The survey ", "boats\t",  "left ", "at dawn,  ",
      "\r\n",        "\r\n\r\n", "   ",   "\tand worked along the eastern breakwater ",
      "\r",          "\n"};
  std::string text;
  std::mt19937 random(7);
  while (text.size() < size) text += pieces[random() % std::size(pieces)];
  return text;
}

TEST_F(Batching, ResultIsTheSameAsWithoutBlocks) {
  ASSERT_GT(block, 0u) << "the tool is built with its transfer blocks";
  std::vector<std::pair<std::string, std::string>> cases;
  for (size_t size : {block - 1, block, block + 1, block + 3, 2 * block + 2, 3 * block + 5})
    cases.emplace_back("finished lines of " + std::to_string(size) + " bytes",
                       finished_lines(size));
  // The last line end's CR ends the first block and its LF starts the second.
  cases.emplace_back("a CR LF split across two blocks", finished_lines(block + 1) + "tail\r\n");
  cases.emplace_back("mixed prose over three blocks", mixed_prose(3 * block + 17));
  for (const auto &[what, source] : cases)
    EXPECT_EQ(result(source, true), result(source, false)) << what;
}

// A lone LF ends a line here, and the LF of a CR LF is still no line of its own, wherever the
// read-ahead blocks end.
TEST_F(Batching, LineEndsAtTheEndOfABlock) {
  // Its last line end is a CR LF whose CR is the first block's last byte.
  const std::string finished = finished_lines(block + 1);
  std::string line_feed_last = finished; // the same with a lone LF there
  line_feed_last.erase(line_feed_last.size() - 2, 1);
  const std::pair<std::string, std::string> cases[] = {
      {line_feed_last + "tail\n", finished + "tail\r\n"},
      {line_feed_last + "\ntail", finished + "\r\ntail\r\n"},
      {finished + "tail\n", finished + "tail\r\n"},
  };
  for (const auto &[source, expected] : cases) {
    ASSERT_EQ(source.find_first_of("\r\n", block - 1), block - 1);
    for (bool batched : {true, false})
      EXPECT_EQ(result(source, batched), expected)
          << (batched ? "in blocks" : "a record at a time") << ", line end "
          << testing::PrintToString(source.substr(block - 1, 2));
  }
}

// The calls of a trace of strace -f, in order, each with the number of the thread that made it:
// each line starts with that number, padded with blanks to a width, before the call.
std::vector<std::pair<std::string, std::string>> traced_calls(const std::string &trace) {
  std::vector<std::pair<std::string, std::string>> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const size_t call_start = line.find_first_not_of("0123456789 ");
    if (call_start != std::string::npos)
      calls.emplace_back(line.substr(0, line.find(' ')), line.substr(call_start));
  }
  return calls;
}

// How many threads a trace of strace -f shows created: each call of clone or clone3 that the
// system took.
int threads_created(const std::string &trace) {
  int created = 0;
  for (const auto &[thread, call] : traced_calls(trace))
    if ((call.starts_with("clone(") || call.starts_with("clone3(")) &&
        call.find("= -1 ") == std::string::npos)
      ++created;
  return created;
}

// Every 4 MiB written out, the run starts the writing to disk of the 4 MiB before, from the
// thread that writes behind where there is one: the ranges follow each other from the file's
// start. A start that fails is a failed write of the work file, reported at the next line
// written, with no byte past it in the work file.
TEST_F(Batching, EarlyFlushStartsEveryStepAndItsFailureIsReported) {
  if (program_on_path("strace").empty()) GTEST_SKIP() << "strace not found: skipped";
  if (program_on_path("taskset").empty()) GTEST_SKIP() << "taskset not found: skipped";
  constexpr size_t step = 4 << 20;
  // Left as it is, so the work file's bytes are the source's; over three steps.
  const std::string source = finished_lines(3 * step + block / 2 + 17);
  const std::string one_processor = own_processors(1);
  // The build whose thread always starts, or the program on one processor, where it writes the
  // blocks itself.
  struct flush_case {
    const char *what;
    bool by_a_thread;
    int failing_start; // 0: none fails
  };
  const flush_case cases[] = {
      {"where a thread writes behind", true, 0},
      {"on one processor, where the run writes the blocks itself", false, 0},
      {"the second start failing, where a thread writes behind", true, 2},
      {"the second start failing, on one processor", false, 2},
  };
  for (const flush_case &test : cases) {
    SCOPED_TRACE(test.what);
    write_file(path("text"), source);
    fs::remove(path("auxi"));
    const std::string trace = path("flushes.trace");
    tool_options options;
    if (test.by_a_thread) options.binary = LINELIMIT_THREADED_BINARY;
    options.wrapper = {
        "strace", "-f", "-qq", "-o", trace, "-e", "trace=execve,clone,clone3,sync_file_range"};
    if (test.failing_start > 0)
      options.wrapper.insert(
          options.wrapper.end(),
          {"-e", "inject=sync_file_range:error=EIO:when=" + std::to_string(test.failing_start)});
    if (!test.by_a_thread)
      options.wrapper.insert(options.wrapper.end(), {"taskset", "--cpu-list", one_processor});
    const tool_result outcome = run({"72", "text"}, options);
    const auto calls = traced_calls(read_file(trace));
    ASSERT_FALSE(calls.empty());
    // The first call traced is the tool's own start (after taskset's, where it runs first).
    const auto tool_start = std::find_if(calls.begin(), calls.end(), [](const auto &call) {
      return call.second.find("linelimit") != std::string::npos;
    });
    ASSERT_NE(tool_start, calls.end());
    const std::string &run_thread = tool_start->first;
    std::vector<std::string> starts;
    bool by_a_thread = false;
    for (const auto &[thread, call] : calls) {
      if (!call.starts_with("sync_file_range(")) continue;
      starts.push_back(call.substr(call.find(',') + 2));
      by_a_thread = by_a_thread || thread != run_thread;
    }
    const size_t expected_starts = test.failing_start > 0 ? 2 : 3;
    ASSERT_EQ(starts.size(), expected_starts) << read_file(trace);
    for (size_t index = 0; index < starts.size(); ++index)
      EXPECT_TRUE(starts[index].starts_with(std::to_string(index * step) + ", " +
                                            std::to_string(step) + ", SYNC_FILE_RANGE_WRITE)"))
          << starts[index];
    EXPECT_EQ(by_a_thread, test.by_a_thread) << read_file(trace);
    // Lines left as they are: the source, whether kept or replaced.
    EXPECT_TRUE(read_file(path("text")) == source);
    if (test.failing_start == 0) {
      EXPECT_EQ(outcome.status, 0);
      continue;
    }
    EXPECT_EQ(outcome.status, 160);
    EXPECT_EQ(outcome.output, "Runtime error 160 at 0000:01A3.\r\n");
    const std::string written = read_file(path("auxi"));
    EXPECT_EQ(written.size(), 2 * step) << "the work file holds what was written before the start";
    EXPECT_TRUE(written == source.substr(0, written.size()));
  }
}

TEST_F(Batching, WriteFailureUnderAFileSizeLimitKeepsTheSource) {
  // Bytes held in a block meet the limit when the block is written out: at a line written, or
  // only when the files are closed.
  struct limit_case {
    long limit;
    size_t source_size;
    const char *report;
  };
  const limit_case cases[] = {
      {static_cast<long>(block) + 1000, 3 * block, "Runtime error 101 at 0000:01A3.\r\n"},
      {1000, 8000, "Runtime error 101 at 0000:02C8.\r\n"},
  };
  for (const limit_case &test : cases) {
    std::string source = finished_lines(test.source_size);
    write_file(path("text"), source);
    tool_options options;
    options.file_size_limit = test.limit;
    tool_result outcome = run({"72", "text"}, options);
    EXPECT_EQ(outcome.status, 101) << "limit " << test.limit;
    EXPECT_EQ(outcome.output, test.report) << "limit " << test.limit;
    EXPECT_EQ(read_file(path("text")), source) << "limit " << test.limit;
    EXPECT_EQ(read_file(path("auxi")), source.substr(0, static_cast<size_t>(test.limit)))
        << "the work file has what fitted under the limit";
    fs::remove(path("auxi"));
  }
}

// A read that fails is reported as the same read failing in the build without blocks, and the
// exit after the report writes out the block held, once the one on its way is written: the work
// file holds the same bytes in both, whether a thread writes behind or the run itself.
TEST_F(Batching, ReadFailureIsReportedAndTheBlockHeldWrittenOutAtTheExit) {
  for (const char *tool : {"strace", "taskset"})
    if (program_on_path(tool).empty()) GTEST_SKIP() << tool << " not found: skipped";
  const std::string source = mixed_prose(3 * block + 9);
  // The read of the bytes from two blocks on fails with EIO, in the C locale, so that one block
  // of the result is written before it and another held. strace counts only the reads of the
  // source (-P); those before the run starts (the loader's, and a sanitizer's, whose number may
  // change from one run to the next with the size of the memory map it reads) so count for
  // nothing.
  const std::string failing_read = std::to_string(2 * block / record_size + 1);
  auto traced_run = [&](const std::string &binary, bool one_processor) {
    write_file(path("text"), source);
    fs::remove(path("auxi"));
    tool_options options;
    options.binary = binary;
    options.environment = {{"LC_ALL", "C"}};
    options.wrapper = {"strace",
                       "-f",
                       "-qq",
                       "-o",
                       path("reads.trace"),
                       "-P",
                       path("text"),
                       "-e",
                       "trace=read",
                       "-e",
                       "inject=read:error=EIO:when=" + failing_read};
    if (one_processor)
      options.wrapper.insert(options.wrapper.end(), {"taskset", "--cpu-list", own_processors(1)});
    const tool_result outcome = run({"72", "text"}, options);
    EXPECT_TRUE(read_file(path("text")) == source) << "the source is kept";
    return std::make_pair(outcome, fs::exists(path("auxi")) ? read_file(path("auxi")) : "");
  };
  const auto [direct, direct_written] = traced_run(LINELIMIT_UNBATCHED_BINARY, false);
  EXPECT_EQ(direct.status, 161);
  EXPECT_EQ(direct.output, "Runtime error 161 at 0000:01A3.\r\n");
  // The build whose thread always starts, and the program on one processor.
  for (bool one_processor : {false, true}) {
    SCOPED_TRACE(one_processor ? "on one processor" : "where a thread writes behind");
    const auto [outcome, written] =
        traced_run(one_processor ? LINELIMIT_BINARY : LINELIMIT_THREADED_BINARY, one_processor);
    EXPECT_EQ(outcome.status, direct.status);
    EXPECT_EQ(outcome.output, direct.output);
    EXPECT_GT(written.size(), block) << "more than a block was written before the failure";
    EXPECT_TRUE(written == direct_written)
        << written.size() << " bytes written, against " << direct_written.size();
  }
}

TEST_F(Batching, BreakDuringARunWritesOutWhatWasHeldAndKeepsTheSource) {
  // Long enough that the run is still going when its first block reaches the work file. The
  // build with small records puts many of them in a block, so a break between any two finds
  // bytes held.
  const std::string source = finished_lines(64 << 20);
  write_file(path("text"), source);
  // The break writes out what the block holds; with nothing held at that moment there is nothing
  // to see, and the run is repeated. The work file grows only when a block is written out, which
  // empties it, so the break comes a little later each time: a slow build may take longer for
  // one record than the look at the file's size takes.
  for (int attempt = 0; attempt < 12; ++attempt) {
    fs::remove(path("auxi"));
    tool_options options;
    options.binary = LINELIMIT_SMALL_RECORDS_BINARY;
    options.interrupt_once_written = "auxi";
    options.break_delay = std::chrono::microseconds(150 * attempt);
    tool_result outcome = run({"72", "text"}, options);
    ASSERT_EQ(outcome.status, 255) << "the break came before the run ended";
    EXPECT_EQ(outcome.output, "");
    ASSERT_EQ(read_file(path("text")), source) << "the source is untouched";
    std::string written = read_file(path("auxi"));
    ASSERT_EQ(written, source.substr(0, written.size())) << "the work file holds a start";
    EXPECT_EQ(written.size() % LINELIMIT_SMALL_RECORD_SIZE, 0u) << "whole records only";
    ASSERT_GE(static_cast<long>(written.size()), outcome.size_at_break);
    if (static_cast<long>(written.size()) > outcome.size_at_break) return;
  }
  ADD_FAILURE() << "the break never wrote out a held block";
}

// The first block's write held on its way by a slow device, the run fills the next block; the
// break a second later writes out every block held, each at its offset, before the process
// ends: where a thread writes behind (the build whose thread always starts), the block on its
// way and the full one waiting for it; where the run writes the blocks itself (the program on
// one processor), the one on its way.
TEST_F(Batching, BreakWritesOutEveryBlockHeld) {
  if (program_on_path("taskset").empty()) GTEST_SKIP() << "taskset not found: skipped";
  const std::string source = finished_lines(4 * block + 100);
  for (bool one_processor : {false, true}) {
    SCOPED_TRACE(one_processor ? "on one processor" : "where a thread writes behind");
    write_file(path("text"), source);
    fs::remove(path("auxi"));
    tool_options options;
    options.environment = {{"LD_PRELOAD", LINELIMIT_FILE_SYSTEM_FAULTS},
                           {"LINELIMIT_FAULT", "first-write-held"},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    // Half a second in, the first write is held and the run waits for it.
    options.interrupt_after_ms = 500;
    if (one_processor)
      options.wrapper = {"taskset", "--cpu-list", own_processors(1)};
    else
      options.binary = LINELIMIT_THREADED_BINARY;
    const tool_result outcome = run({"72", "text"}, options);
    const size_t blocks_held = one_processor ? 1 : 2;
    ASSERT_EQ(outcome.status, 255) << "the break came before the run ended";
    EXPECT_EQ(outcome.output, "");
    EXPECT_TRUE(read_file(path("text")) == source) << "the source is untouched";
    const std::string written = read_file(path("auxi"));
    EXPECT_EQ(written.size(), blocks_held * block);
    EXPECT_TRUE(written == source.substr(0, written.size())) << "each block at its offset";
  }
}

// The first block's write fails part way, as a device fault would; where a thread writes
// behind, the break comes once it met the failure and while the run, the next block filled,
// waits for it. The work file holds what reached the disk and nothing past it: no later block at
// its offset, behind a hole. Where the run writes the blocks itself (on one processor), it meets
// the failure at once and reports it, and the work file holds the same.
TEST_F(Batching, BreakAfterAFailedBlockLeavesOnlyWhatReachedTheDisk) {
  if (program_on_path("taskset").empty()) GTEST_SKIP() << "taskset not found: skipped";
  // A block and a quarter: the run fills the second block to the end of the text and waits at
  // the close for the first.
  const std::string source = finished_lines(block + block / 4);
  struct failure_case {
    const char *what;
    bool one_processor;
    int status;
    const char *output;
  };
  const failure_case cases[] = {
      {"a thread writing behind, the break while the run waits for it", false, 255, ""},
      {"the run writing the blocks itself", true, 160, "Runtime error 160 at 0000:01A3.\r\n"},
  };
  for (const failure_case &test : cases) {
    SCOPED_TRACE(test.what);
    write_file(path("text"), source);
    fs::remove(path("auxi"));
    tool_options options;
    options.environment = {{"LD_PRELOAD", LINELIMIT_FILE_SYSTEM_FAULTS},
                           {"LINELIMIT_FAULT", "block-fails-then-break"},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    if (test.one_processor)
      options.wrapper = {"taskset", "--cpu-list", own_processors(1)};
    else
      options.binary = LINELIMIT_THREADED_BINARY;
    const tool_result outcome = run({"72", "text"}, options);
    EXPECT_EQ(outcome.status, test.status);
    EXPECT_EQ(outcome.output, test.output);
    EXPECT_TRUE(read_file(path("text")) == source) << "the source is untouched";
    const std::string written = read_file(path("auxi"));
    EXPECT_EQ(written.size(), block / 2) << "half the first block reached the disk";
    EXPECT_TRUE(written == source.substr(0, written.size()))
        << written.size() << " bytes, not the source's start";
  }
}

// The thread that writes behind starts at a file's first full block, by the program's own rule
// where the run's own processors (its affinity mask, here) are two or more, whatever else runs
// on them; the builds whose thread always or never starts do so wherever they run. Where none
// starts, neither side ever waits for the other; the result is the same.
TEST_F(Batching, TheThreadStartsForManyBlocksWhereTheRunsOwnProcessorsAreTwoOrMore) {
  for (const char *tool : {"strace", "taskset"})
    if (program_on_path(tool).empty()) GTEST_SKIP() << tool << " not found: skipped";
  const std::string one = own_processors(1), two = own_processors(2);
  if (two.empty()) GTEST_SKIP() << "this test may run on one processor only: skipped";
  struct start_case {
    const char *what;
    const char *binary; // the program where empty
    size_t size;
    const std::string &processors;
    bool thread_started;
  };
  const start_case cases[] = {
      {"many blocks, on two processors", "", 6 * block + 5, two, true},
      {"many blocks, on one processor", "", 6 * block + 5, one, false},
      {"one block, on two processors", "", block - 100, two, false},
      {"the build whose thread always starts, on one processor", LINELIMIT_THREADED_BINARY,
       6 * block + 5, one, true},
      {"the build whose thread never starts, on two processors", LINELIMIT_THREADLESS_BINARY,
       6 * block + 5, two, false},
  };
  const std::string trace = path("threads.trace");
  int threads_at_start = 0;
  const std::vector<std::string> tracer = thread_tracer(trace, &threads_at_start);
  for (const start_case &test : cases) {
    SCOPED_TRACE(test.what);
    const std::string source = mixed_prose(test.size);
    const std::string expected = result(source, false);
    write_file(path("text"), source);
    tool_options options;
    options.binary = test.binary;
    options.wrapper = tracer;
    options.wrapper.insert(options.wrapper.end(), {"taskset", "--cpu-list", test.processors});
    ASSERT_EQ(run({"72", "text"}, options).status, 0);
    EXPECT_TRUE(read_file(path("text")) == expected);
    // A sanitizer's runtime may start one more of its own beside the first.
    EXPECT_EQ(threads_created(read_file(trace)) > threads_at_start, test.thread_started)
        << read_file(trace);
  }
}

// The processors the run may use are also no more than its cgroup's processor limit allows,
// rounded up, in the unified hierarchy (cpu.max) or in the older one's processor controller
// (cpu.cfs_quota_us over cpu.cfs_period_us), the tighter of the two. Each case gives the run its
// own view of the hierarchies' root, a scratch directory bound over it in a mount namespace of
// the run's own, so the limit applies to the run and to nothing else; the run's own cgroup and
// those between lie below that root and hold no limit there.
TEST_F(Batching, TheCgroupsProcessorLimitBoundsTheRunsOwnProcessors) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of the run's own needs root: skipped";
  for (const char *tool : {"strace", "taskset", "unshare", "mount"})
    if (program_on_path(tool).empty()) GTEST_SKIP() << tool << " not found: skipped";
  const std::string two = own_processors(2);
  if (two.empty()) GTEST_SKIP() << "this test may run on one processor only: skipped";
  // true, given the tool's command line, ignores it.
  tool_options namespace_only;
  namespace_only.wrapper = {"unshare", "-m", "true"};
  if (run({}, namespace_only).status != 0)
    GTEST_SKIP() << "no mount namespace can be made here: skipped";
  const std::string membership = read_file("/proc/self/cgroup");
  const bool unified =
      membership.starts_with("0::/") || membership.find("\n0::/") != std::string::npos;
  const bool older =
      fs::is_directory("/sys/fs/cgroup/cpu") && (membership.find(":cpu:") != std::string::npos ||
                                                 membership.find(":cpu,") != std::string::npos ||
                                                 membership.find(",cpu:") != std::string::npos);
  // The files under the root, the older hierarchy's processor controller's in cpu/ below it.
  struct limit_case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;
    bool needs_unified, needs_older;
    bool thread_started;
  };
  const std::pair<std::string, std::string> older_period = {"cpu/cpu.cfs_period_us", "100000\n"};
  const limit_case cases[] = {
      {"one processor's time", {{"cpu.max", "100000 100000\n"}}, true, false, false},
      {"one and a half processors' time", {{"cpu.max", "150000 100000\n"}}, true, false, true},
      {"no limit", {{"cpu.max", "max 100000\n"}}, true, false, true},
      {"one processor's quota, in the older hierarchy",
       {{"cpu/cpu.cfs_quota_us", "100000\n"}, older_period},
       false,
       true,
       false},
      {"two processors' quota, in the older hierarchy",
       {{"cpu/cpu.cfs_quota_us", "200000\n"}, older_period},
       false,
       true,
       true},
      {"no quota, in the older hierarchy",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, older_period},
       false,
       true,
       true},
      {"both, the older tighter",
       {{"cpu.max", "400000 100000\n"}, {"cpu/cpu.cfs_quota_us", "100000\n"}, older_period},
       true,
       true,
       false},
      {"both, the unified tighter",
       {{"cpu.max", "100000 100000\n"}, {"cpu/cpu.cfs_quota_us", "400000\n"}, older_period},
       true,
       true,
       false},
  };
  const std::string trace = path("threads.trace");
  int threads_at_start = 0;
  const std::vector<std::string> tracer = thread_tracer(trace, &threads_at_start);
  const std::string source = mixed_prose(6 * block + 5);
  const std::string expected = result(source, false);
  std::string left_out;
  for (const limit_case &test : cases) {
    SCOPED_TRACE(test.what);
    if ((test.needs_unified && !unified) || (test.needs_older && !older)) {
      left_out += std::string(left_out.empty() ? "" : "; ") + test.what;
      continue;
    }
    const std::string root = path("cgroup-root");
    fs::remove_all(root);
    fs::create_directories(root + "/cpu");
    for (const auto &[name, text] : test.files) write_file(root + "/" + name, text);
    write_file(path("text"), source);
    tool_options options;
    options.wrapper = {
        "unshare", "-m", "sh", "-c", R"(mount --bind "$1" /sys/fs/cgroup && shift && exec "$@")",
        "sh",      root};
    options.wrapper.insert(options.wrapper.end(), tracer.begin(), tracer.end());
    options.wrapper.insert(options.wrapper.end(), {"taskset", "--cpu-list", two});
    ASSERT_EQ(run({"72", "text"}, options).status, 0);
    EXPECT_TRUE(read_file(path("text")) == expected);
    EXPECT_EQ(threads_created(read_file(trace)) > threads_at_start, test.thread_started)
        << read_file(trace);
  }
  if (!left_out.empty())
    GTEST_SKIP() << "the process is in no cgroup of that hierarchy here, so this was left out: "
                 << left_out;
}

// The blocks of the work file that each side wrote, by a trace of strace -f of pwrite64 from the
// tool's start: the run's and the thread's, each the block numbers by their offsets.
struct writers_of_blocks {
  std::vector<size_t> by_run, by_thread;
};

writers_of_blocks blocks_written(const std::string &trace) {
  writers_of_blocks written;
  std::string run_thread;
  for (const auto &[thread, call] : traced_calls(trace)) {
    if (run_thread.empty() && call.starts_with("execve(") &&
        call.find("linelimit") != std::string::npos)
      run_thread = thread;
    const size_t end = call.rfind(") = ");
    if (!call.starts_with("pwrite64(") || end == std::string::npos) continue;
    const size_t offset = std::stoull(call.substr(call.rfind(", ", end) + 2));
    (thread == run_thread ? written.by_run : written.by_thread).push_back(offset / block);
  }
  return written;
}

// Where the system runs the thread on the run's own processor, the thread only takes turns with
// the run: once the thread has taken a few blocks in a row there, the run writes the rest of the
// file's blocks itself. Which processor each runs on is what the stand-in tells the program, not
// the system; the build whose thread always starts never stops handing over.
TEST_F(Batching, TheRunWritesTheRestItselfOnceTheThreadTakesTurnsWithIt) {
  for (const char *tool : {"strace", "taskset"})
    if (program_on_path(tool).empty()) GTEST_SKIP() << tool << " not found: skipped";
  const std::string two = own_processors(2);
  if (two.empty()) GTEST_SKIP() << "this test may run on one processor only: skipped";
  constexpr size_t full_blocks = 10;
  // Lines left as they are, so that each block of the work file is one of the source.
  const std::string source = finished_lines(full_blocks * block + 5);
  struct turn_case {
    const char *what;
    const char *processor; // as the stand-in tells it
    const char *binary;    // the program where empty
    bool thread_stops;
  };
  const turn_case cases[] = {
      {"the thread on the run's processor", "shared", "", true},
      {"each on a processor of its own", "apart", "", false},
      {"the thread on the run's processor every other block", "alternating", "", false},
      {"where the system cannot tell", "unknown", "", false},
      {"the build whose thread always starts, on the run's processor", "shared",
       LINELIMIT_THREADED_BINARY, false},
  };
  for (const turn_case &test : cases) {
    SCOPED_TRACE(test.what);
    write_file(path("text"), source);
    const std::string trace = path("writes.trace");
    tool_options options;
    options.binary = test.binary;
    options.environment = {{"LD_PRELOAD", LINELIMIT_PROCESSOR_STAND_IN},
                           {"LINELIMIT_PROCESSOR", test.processor},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    options.wrapper = {"strace",  "-f",         "-qq", "-o", trace, "-e", "trace=execve,pwrite64",
                       "taskset", "--cpu-list", two};
    ASSERT_EQ(run({"72", "text"}, options).status, 0);
    EXPECT_TRUE(read_file(path("text")) == source);
    const writers_of_blocks written = blocks_written(read_file(trace));
    ASSERT_EQ(written.by_run.size() + written.by_thread.size(), full_blocks + 1)
        << read_file(trace);
    ASSERT_FALSE(written.by_thread.empty()) << "the thread wrote the first block";
    // The run writes the last block, of 5 bytes, at the close.
    EXPECT_EQ(written.by_run.back(), full_blocks);
    if (!test.thread_stops) {
      EXPECT_EQ(written.by_run.size(), 1u) << "every full block by the thread";
      continue;
    }
    // The thread's are the first few, the run's all after them.
    EXPECT_LE(written.by_thread.size(), full_blocks / 2);
    EXPECT_EQ(written.by_thread.back() + 1, written.by_run.front());
  }
}

// The work file is written behind by a thread of its own (in the build whose thread always
// starts), the source read by the run: only the trace tells, by the number of the thread that
// made each call. The run is the one that started the program.
TEST_F(Batching, AThreadOfItsOwnWritesBehindAndTheRunReads) {
  if (program_on_path("strace").empty()) GTEST_SKIP() << "strace not found: skipped";
  write_file(path("text"), mixed_prose(4 * block + 5));
  const std::string trace = path("calls.trace");
  tool_options options;
  options.binary = LINELIMIT_THREADED_BINARY;
  options.wrapper = {"strace", "-f", "-qq", "-o", trace, "-e", "trace=execve,read,pwrite64"};
  ASSERT_EQ(run({"72", "text"}, options).status, 0);
  const std::string trace_text = read_file(trace);
  const auto calls = traced_calls(trace_text);
  ASSERT_FALSE(calls.empty());
  ASSERT_TRUE(calls.front().second.starts_with("execve(")) << trace_text;
  const std::string &run_thread = calls.front().first;
  struct call_case {
    const char *name;
    bool by_a_thread;
  };
  const call_case cases[] = {{"pwrite64(", true}, {"read(", false}};
  for (const call_case &test : cases) {
    const bool made_by_a_thread = std::any_of(calls.begin(), calls.end(), [&](const auto &call) {
      return call.first != run_thread && call.second.starts_with(test.name);
    });
    EXPECT_EQ(made_by_a_thread, test.by_a_thread) << test.name << "\n" << trace_text;
  }
}

TEST_F(Batching, WhereNoThreadCanBeStartedTheRunWritesTheBlocksItself) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as a user of one process needs root: skipped";
  for (const char *tool : {"prlimit", "strace"})
    if (program_on_path(tool).empty()) GTEST_SKIP() << tool << " not found: skipped";
  // A user allowed one process at a time, which the run already is, cannot start the thread
  // that writes behind (the build's whose thread always starts): the attempt fails, as the
  // trace shows, and the result is the same.
  constexpr int user = 4005;
  const std::string source = mixed_prose(3 * block + 5);
  const std::string expected = result(source, false);
  write_file(path("text"), source);
  for (const std::string &owned : {directory, path("text")})
    ASSERT_EQ(chown(owned.c_str(), user, user), 0) << owned;
  const std::string trace = path("threads.trace");
  const reachable_copy_of_tool tool(LINELIMIT_THREADED_BINARY);
  tool_options options;
  options.binary = tool.path();
  options.user = user;
  options.group = user;
  options.wrapper = {"strace",  "-f",         "-qq", "-o", trace, "-e", "trace=clone,clone3",
                     "prlimit", "--nproc=1:1"};
  ASSERT_EQ(run({"72", "text"}, options).status, 0);
  EXPECT_EQ(read_file(path("text")), expected);
  const std::string calls = read_file(trace);
  EXPECT_NE(calls.find("EAGAIN"), std::string::npos) << "no thread was refused:\n" << calls;
}

} // namespace
