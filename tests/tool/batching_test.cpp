// SPDX-License-Identifier: MIT
// The built tool with its transfer blocks against the same tool with every record a system call
// of its own: the same bytes, and the same promises when a write fails or the break comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/transfer_block.h"
#include "textfile/textfile.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t block = LINELIMIT_TRANSFER_BLOCK;

class Batching : public scratch_directory_test {
protected:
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

// How many processors the tool may use, as its affinity mask gives them.
int processors_to_use() {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  return sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 1;
}

// Whether a cgroup v2 processor limit (cpu.max) of this process's cgroup or of one above it
// allows no more than one whole processor, as the tool reads such limits.
bool cgroup_allows_one_processor_only() {
  std::ifstream membership("/proc/self/cgroup");
  std::string group;
  for (std::string line; std::getline(membership, line);)
    if (line.starts_with("0::/")) group = line.substr(4);
  if (group.empty()) return false;
  const fs::path root = "/sys/fs/cgroup";
  for (fs::path at = root / group;; at = at.parent_path()) {
    std::ifstream limit(at / "cpu.max");
    std::string quota;
    long period = 0;
    if (limit >> quota >> period && quota != "max" && period > 0 && std::stol(quota) <= period)
      return true;
    if (at == root || !at.has_parent_path() || at.parent_path() == at) return false;
  }
}

// Whether processors are plainly free beside this one, by the system's count of threads running
// now: so many that a run started next finds one free for its thread, however the count moves
// meanwhile.
bool processors_plainly_free() {
  std::ifstream load("/proc/loadavg");
  std::string one, five, fifteen;
  long running = 0;
  if (!(load >> one >> five >> fifteen >> running)) return false;
  return processors_to_use() - running >= 4;
}

// How many threads the process running the program in directory has, from its entry in /proc;
// 0 where no such process is found.
int threads_of_run_in(const std::string &directory, const std::string &program) {
  const fs::path wanted_program = fs::canonical(program),
                 wanted_directory = fs::canonical(directory);
  std::error_code error;
  for (const fs::directory_entry &entry : fs::directory_iterator("/proc", error)) {
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (error || exe != wanted_program) continue;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", error);
    if (error || cwd != wanted_directory) continue;
    int threads = 0;
    for (const auto &task : fs::directory_iterator(entry.path() / "task", error)) {
      (void)task;
      ++threads;
    }
    return threads;
  }
  return 0;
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
  struct flush_case {
    const char *what;
    bool one_processor;
    int failing_start; // 0: none fails
  };
  const flush_case cases[] = {
      {"on every processor", false, 0},
      {"on one processor, where the run writes the blocks itself", true, 0},
      {"the second start failing", false, 2},
      {"the second start failing, on one processor", true, 2},
  };
  for (const flush_case &test : cases) {
    SCOPED_TRACE(test.what);
    write_file(path("text"), source);
    fs::remove(path("auxi"));
    const std::string trace = path("flushes.trace");
    tool_options options;
    options.wrapper = {
        "strace", "-f", "-qq", "-o", trace, "-e", "trace=execve,clone,clone3,sync_file_range"};
    if (test.failing_start > 0)
      options.wrapper.insert(
          options.wrapper.end(),
          {"-e", "inject=sync_file_range:error=EIO:when=" + std::to_string(test.failing_start)});
    if (test.one_processor)
      options.wrapper.insert(options.wrapper.end(), {"taskset", "--cpu-list", "0"});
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
    // From a thread where one was started, and never on one processor.
    EXPECT_EQ(by_a_thread, threads_created(read_file(trace)) > 0) << read_file(trace);
    EXPECT_FALSE(test.one_processor && by_a_thread);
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
      options.wrapper.insert(options.wrapper.end(), {"taskset", "--cpu-list", "0"});
    const tool_result outcome = run({"72", "text"}, options);
    EXPECT_TRUE(read_file(path("text")) == source) << "the source is kept";
    return std::make_pair(outcome, fs::exists(path("auxi")) ? read_file(path("auxi")) : "");
  };
  const auto [direct, direct_written] = traced_run(LINELIMIT_UNBATCHED_BINARY, false);
  EXPECT_EQ(direct.status, 161);
  EXPECT_EQ(direct.output, "Runtime error 161 at 0000:01A3.\r\n");
  for (bool one_processor : {false, true}) {
    SCOPED_TRACE(one_processor ? "on one processor" : "on every processor");
    const auto [outcome, written] = traced_run("", one_processor);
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
// ends: where a thread writes behind, the block on its way and the full one waiting for it;
// where the run writes the blocks itself (on one processor), the one on its way.
TEST_F(Batching, BreakWritesOutEveryBlockHeld) {
  if (program_on_path("taskset").empty()) GTEST_SKIP() << "taskset not found: skipped";
  const std::string source = finished_lines(4 * block + 100);
  for (bool one_processor : {false, true}) {
    SCOPED_TRACE(one_processor ? "on one processor" : "on every processor");
    write_file(path("text"), source);
    fs::remove(path("auxi"));
    tool_options options;
    options.environment = {{"LD_PRELOAD", LINELIMIT_FILE_SYSTEM_FAULTS},
                           {"LINELIMIT_FAULT", "first-write-held"},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    // Half a second in, the first write is held and the run waits for it, with a thread of its
    // own writing behind or without.
    int threads = 0;
    options.while_running = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      threads = threads_of_run_in(directory, LINELIMIT_BINARY);
    };
    options.interrupt_after_ms = 500;
    if (one_processor) options.wrapper = {"taskset", "--cpu-list", "0"};
    const tool_result outcome = run({"72", "text"}, options);
    ASSERT_GT(threads, 0) << "the run was found";
    EXPECT_FALSE(one_processor && threads > 1) << "no thread on one processor";
    const size_t blocks_held = threads > 1 ? 2 : 1;
    ASSERT_EQ(outcome.status, 255) << "the break came before the run ended";
    EXPECT_EQ(outcome.output, "");
    EXPECT_TRUE(read_file(path("text")) == source) << "the source is untouched";
    const std::string written = read_file(path("auxi"));
    EXPECT_EQ(written.size(), blocks_held * block) << threads << " threads";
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
  std::string left_out;
  for (const failure_case &test : cases) {
    SCOPED_TRACE(test.what);
    // The preloaded file system shows the machine quiet: the thread starts wherever the run may
    // use two processors.
    if (!test.one_processor && (processors_to_use() < 2 || cgroup_allows_one_processor_only())) {
      left_out = test.what;
      continue;
    }
    write_file(path("text"), source);
    fs::remove(path("auxi"));
    tool_options options;
    options.environment = {{"LD_PRELOAD", LINELIMIT_FILE_SYSTEM_FAULTS},
                           {"LINELIMIT_FAULT", "block-fails-then-break"},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    if (test.one_processor) options.wrapper = {"taskset", "--cpu-list", "0"};
    const tool_result outcome = run({"72", "text"}, options);
    EXPECT_EQ(outcome.status, test.status);
    EXPECT_EQ(outcome.output, test.output);
    EXPECT_TRUE(read_file(path("text")) == source) << "the source is untouched";
    const std::string written = read_file(path("auxi"));
    EXPECT_EQ(written.size(), block / 2) << "half the first block reached the disk";
    EXPECT_TRUE(written == source.substr(0, written.size()))
        << written.size() << " bytes, not the source's start";
  }
  if (!left_out.empty())
    GTEST_SKIP() << "the run may use one processor only here, so no thread starts and this was "
                    "left out: "
                 << left_out;
}

// A thread starts only where it pays: for a file of more than one block, and where a processor
// beside the run's is free. On one processor no thread is created at all, so neither side ever
// waits for the other; the result is the same.
TEST_F(Batching, ThreadsStartOnlyForAFileOfManyBlocksAndWhereProcessorsAreFree) {
  for (const char *tool : {"strace", "taskset"})
    if (program_on_path(tool).empty()) GTEST_SKIP() << tool << " not found: skipped";
  struct start_case {
    const char *what;
    size_t size;
    const char *processors; // for taskset; every processor where empty
    bool second_busy;       // the second of them kept busy through the run
    bool thread_started;
  };
  const start_case cases[] = {
      {"many blocks, on every processor", 6 * block + 5, "", false, true},
      {"many blocks, on one processor", 6 * block + 5, "0", false, false},
      {"many blocks, on two processors, the second busy", 6 * block + 5, "0,1", true, false},
      {"one block, on every processor", block - 100, "", false, false},
  };
  cpu_set_t own_processors;
  CPU_ZERO(&own_processors);
  ASSERT_EQ(sched_getaffinity(0, sizeof own_processors, &own_processors), 0);
  const bool first_two_own = CPU_ISSET(0, &own_processors) && CPU_ISSET(1, &own_processors);
  std::string left_out;
  // A sanitizer's runtime may start a thread of its own at the program's start: counted in a run
  // that shows only the usage message.
  const std::string trace = path("threads.trace");
  const std::vector<std::string> tracer = {
      "strace", "-f", "-qq", "-o", trace, "-e", "trace=clone,clone3"};
  tool_options usage_only;
  usage_only.wrapper = tracer;
  run({}, usage_only);
  const int threads_at_start = threads_created(read_file(trace));
  for (const start_case &test : cases) {
    SCOPED_TRACE(test.what);
    if ((test.thread_started && !processors_plainly_free()) ||
        (test.second_busy && !first_two_own)) {
      left_out += std::string(left_out.empty() ? "" : "; ") + test.what;
      continue;
    }
    const std::string source = mixed_prose(test.size);
    const std::string expected = result(source, false);
    write_file(path("text"), source);
    tool_options options;
    options.wrapper = tracer;
    if (*test.processors != 0)
      options.wrapper.insert(options.wrapper.end(), {"taskset", "--cpu-list", test.processors});
    // The busy thread ends when the run has, or after a minute whatever happens.
    std::atomic<bool> run_over{false};
    std::thread busy;
    if (test.second_busy)
      busy = std::thread([&run_over] {
        cpu_set_t second;
        CPU_ZERO(&second);
        CPU_SET(1, &second);
        (void)pthread_setaffinity_np(pthread_self(), sizeof second, &second);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!run_over.load() && std::chrono::steady_clock::now() < give_up) {
        }
      });
    const int status = run({"72", "text"}, options).status;
    run_over.store(true);
    if (busy.joinable()) busy.join();
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(read_file(path("text")) == expected);
    // A sanitizer's runtime may start one more of its own beside the first.
    EXPECT_EQ(threads_created(read_file(trace)) > threads_at_start, test.thread_started)
        << read_file(trace);
  }
  if (!left_out.empty())
    GTEST_SKIP() << "too few processors were free here for a thread to start, or the first two "
                    "are not this test's, so this was left out: "
                 << left_out;
}

// The work file is written behind by a thread of its own, the source read by the run: only the
// trace tells, by the number of the thread that made each call. The run is the one that started
// the program.
TEST_F(Batching, AThreadOfItsOwnWritesBehindAndTheRunReads) {
  if (program_on_path("strace").empty()) GTEST_SKIP() << "strace not found: skipped";
  if (!processors_plainly_free())
    GTEST_SKIP() << "too few processors are free here for the thread to start: skipped";
  write_file(path("text"), mixed_prose(4 * block + 5));
  const std::string trace = path("calls.trace");
  tool_options options;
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
  if (!processors_plainly_free())
    GTEST_SKIP() << "too few processors are free here for the thread to be tried: skipped";
  // A user allowed one process at a time, which the run already is, cannot start the thread
  // that writes behind: the attempt fails, as the trace shows, and the result is the same.
  constexpr int user = 4005;
  const std::string source = mixed_prose(3 * block + 5);
  const std::string expected = result(source, false);
  write_file(path("text"), source);
  for (const std::string &owned : {directory, path("text")})
    ASSERT_EQ(chown(owned.c_str(), user, user), 0) << owned;
  const std::string trace = path("threads.trace");
  const reachable_copy_of_tool tool;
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
