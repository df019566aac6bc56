// SPDX-License-Identifier: MIT
// The checker: from the recorder's log of a run it builds the disk as a crash could have left
// it at many moments of the run, mounts each such state (which replays the journal or log),
// and sees whether FILE holds the whole old or the whole new text with the old file's rights;
// the file system's own checker then looks the state over read-only. States are checked by a
// pool of processes, one per processor.
//
// The recording is cut into units of 4 KiB of the disk, and into epochs: the units written
// between two flushes. A crash keeps every epoch before some flush whole, and of the next epoch
// any subset of its units. The states tried are: every prefix of the recording, unit by unit,
// but inside writes of more than 64 units (file data) only at every 16th; each epoch with one
// unit dropped (all of them where it has at most 40, else 40, the small writes and its last
// write first, where metadata and commits go); and 20 random subsets of each epoch, from a
// fixed seed. On a file system without a journal, a state whose check finds faults is also
// repaired as a check at start-up would (e2fsck -fy) and looked at again.
//
// A run under a fault (the recorder failed chosen requests on purpose) is judged by its exit
// status and the disk it left: a run that ended with 0 must leave the new text, also in the state
// of its last flush before it ended (it is durable); a run that failed must have reported the
// error number of the first disk failure the system gave it (EIO 160 on a write or flush, 161 on
// a read, 162 elsewhere, ENOSPC 101, EROFS 150), and left the whole old text, or where the
// report is at 0000:0301, the whole new one or still the old (at 0000:02F0 the new one is shown
// apart: the result stays in place where the exchange could not be taken back); in the state of
// its last flush, the whole old or new.
//
// Usage:
//   linelimit_crash_check text BYTES SEED   writes a text that needs breaking at 72 to stdout
//   linelimit_crash_check count RUN_DIRECTORY  writes how many writes and flushes its disk served
//                                           from the marker "start" on
//   linelimit_crash_check RUN_DIRECTORY...  checks the recorded runs
// A run's directory holds pre.img (the disk before the run, sparse), after.img (after it), log,
// old and new (FILE's whole texts) and run.conf: lines of KEY=VALUE with name, type, options
// (the run's mount options), file (FILE, from the file system's root), owner, group, mode
// (octal), control (1 for a run whose bad states prove that the checker finds them), clean
// (1 where every state must pass the file system's own check) and repair (1 where states with
// faults are repaired and looked at again). A run under a fault also has fault (as the recorder
// was given it), series (the name of the runs of that fault kind), status (the run's exit
// status), report (a file with what the run wrote) and trace (a file with the system calls of the
// run that failed, as strace -f -Z writes them).
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "record_format.h"

namespace {

constexpr uint64_t unit_size = 4096;
constexpr size_t most_dropped_per_epoch = 40;
constexpr unsigned random_subsets_per_epoch = 20;
constexpr uint64_t subset_seed = 20240611;

[[noreturn]] void die(const std::string &message) {
  (void)fflush(stdout);
  (void)fprintf(stderr, "linelimit_crash_check: %s\n", message.c_str());
  _exit(2);
}

std::string error_text(int number) {
  return std::generic_category().message(number);
}

std::string read_whole(const std::string &path) {
  std::string bytes;
  int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) die(path + ": " + error_text(errno));
  char block[1 << 16];
  for (;;) {
    ssize_t count = read(descriptor, block, sizeof block);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) die(path + ": " + error_text(errno));
    if (count == 0) break;
    bytes.append(block, static_cast<size_t>(count));
  }
  close(descriptor);
  return bytes;
}

// A text of lines of words, some short, many longer than 72 columns, with tabs, trailing and
// doubled blanks, runs of empty lines and both line ends: one the tool changes throughout.
std::string make_text(size_t size, uint32_t seed) {
  static const char *const words[] = {
      "harbour", "survey",  "boats",   "left",       "at",     "dawn",  "and",    "worked",
      "along",   "the",     "eastern", "breakwater", "until",  "tide",  "turned", "soundings",
      "were",    "taken",   "every",   "hundred",    "metres", "chart", "of",     "a",
      "revised", "channel", "buoy",    "north",      "pilot",  "ebb",   "flood",  "depth"};
  constexpr uint32_t word_count = sizeof words / sizeof words[0];
  std::mt19937 random(seed);
  auto pick = [&random](uint32_t choices) { return static_cast<uint32_t>(random() % choices); };
  std::string text;
  while (text.size() < size) {
    const uint32_t shape = pick(100);
    if (shape < 6) {
      text += "\n\n\n";
      continue;
    }
    if (shape < 20) text += '\t';
    const uint32_t words_in_line = pick(100) < 40 ? 1 + pick(60) : 1 + pick(10);
    for (uint32_t number = 0; number < words_in_line; ++number) {
      if (number > 0) text += pick(12) == 0 ? "  " : " ";
      text += words[pick(word_count)];
    }
    if (pick(8) == 0) text += "   ";
    text += pick(5) == 0 ? "\r\n" : "\n";
  }
  text.resize(size);
  return text;
}

struct run_config {
  std::string directory;
  std::string name;
  std::string type;
  std::string options;
  std::string file;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  bool control = false;
  bool must_check_clean = false;
  bool repair = false;
  std::string fault; // empty: a run without faults
  std::string series;
  int status = 0;
};

run_config read_config(const std::string &directory) {
  run_config config;
  config.directory = directory;
  std::map<std::string, std::string> values;
  const std::string text = read_whole(directory + "/run.conf");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  for (const char *key : {"name", "type", "options", "file", "owner", "group", "mode"})
    if (values.count(key) == 0) die(directory + "/run.conf has no " + key);
  config.name = values["name"];
  config.type = values["type"];
  config.options = values["options"];
  config.file = values["file"];
  config.owner = static_cast<uid_t>(std::stoul(values["owner"]));
  config.group = static_cast<gid_t>(std::stoul(values["group"]));
  config.mode = static_cast<mode_t>(std::stoul(values["mode"], nullptr, 8));
  config.control = values["control"] == "1";
  config.must_check_clean = values["clean"] == "1";
  config.repair = values["repair"] == "1";
  config.fault = values["fault"];
  config.series = values["series"];
  if (!config.fault.empty()) config.status = std::stoi(values["status"]);
  return config;
}

// 4 KiB of the disk (or less, where a write is not aligned) as one write left it.
struct unit {
  uint64_t offset;
  uint32_t length;
  uint32_t write;    // the write's number in the log
  const char *bytes; // nullptr where the range was made to read as zeros
};

struct epoch {
  size_t first;
  size_t count;
};

struct recorded_run {
  run_config config;
  std::string old_text;
  std::string new_text;
  uint64_t image_size = 0;
  std::vector<std::pair<off_t, off_t>> pre_extents; // the pre-run image's data: offset, length
  std::vector<unit> units;
  std::vector<size_t> write_units; // per write, how many units it has
  std::vector<epoch> epochs;
  std::vector<size_t> epoch_of;   // per unit
  std::vector<size_t> write_ends; // the units up to the end of each write
  size_t flushes = 0;
  size_t settled = 0; // the units up to the last flush before the tool's exit
  bool exit_marked = false;
  size_t faults_served = 0;
  std::string first_fault; // the recorder's words for the first request it failed
  size_t writes_from_start = 0, flushes_from_start = 0;
};

std::vector<std::pair<off_t, off_t>> data_extents(const std::string &path) {
  std::vector<std::pair<off_t, off_t>> extents;
  int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) die(path + ": " + error_text(errno));
  const off_t size = lseek(descriptor, 0, SEEK_END);
  off_t data = 0;
  while (data < size) {
    data = lseek(descriptor, data, SEEK_DATA);
    if (data < 0) break; // only holes are left
    off_t hole = lseek(descriptor, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    extents.emplace_back(data, hole - data);
    data = hole;
  }
  close(descriptor);
  return extents;
}

void read_log(recorded_run &run) {
  const std::string path = run.config.directory + "/log";
  int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) die(path + ": " + error_text(errno));
  struct stat status;
  if (fstat(descriptor, &status) != 0) die(path + ": " + error_text(errno));
  const size_t size = static_cast<size_t>(status.st_size);
  const char *log = nullptr;
  if (size > 0) {
    void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapped == MAP_FAILED) die(path + ": " + error_text(errno));
    log = static_cast<const char *>(mapped);
  }
  close(descriptor);
  size_t at = 0, epoch_first = 0, settled_candidate = 0;
  bool started = false;
  uint32_t write = 0;
  auto close_epoch = [&] {
    run.epochs.push_back({epoch_first, run.units.size() - epoch_first});
    epoch_first = run.units.size();
  };
  while (at < size) {
    record_head head;
    if (size - at < sizeof head) die(path + ": cut short");
    memcpy(&head, log + at, sizeof head);
    at += sizeof head;
    const bool has_bytes = head.kind == 'W' || head.kind == 'M' || head.kind == 'E';
    if (has_bytes && size - at < head.length) die(path + ": cut short");
    const char *bytes = has_bytes ? log + at : nullptr;
    if (has_bytes) at += head.length;
    switch (head.kind) {
    case 'W':
    case 'Z': {
      if (head.offset + head.length > run.image_size) die(path + ": a write past the disk's end");
      const size_t before = run.units.size();
      uint64_t offset = head.offset;
      const uint64_t end = head.offset + head.length;
      while (offset < end) {
        const uint64_t unit_end = std::min(end, (offset / unit_size + 1) * unit_size);
        run.units.push_back({offset, static_cast<uint32_t>(unit_end - offset), write,
                             bytes != nullptr ? bytes + (offset - head.offset) : nullptr});
        offset = unit_end;
      }
      run.write_units.push_back(run.units.size() - before);
      run.write_ends.push_back(run.units.size());
      ++write;
      if (started) ++run.writes_from_start;
      break;
    }
    case 'F':
      if (started) ++run.flushes_from_start;
      ++run.flushes;
      close_epoch();
      if (!run.exit_marked) settled_candidate = run.units.size();
      break;
    case 'E':
      if (run.faults_served++ == 0) run.first_fault.assign(bytes, head.length);
      break;
    case 'M':
      if (std::string(bytes, head.length).rfind("start", 0) == 0) started = true;
      if (std::string(bytes, head.length).rfind("exit", 0) == 0 && !run.exit_marked) {
        run.exit_marked = true;
        run.settled = settled_candidate;
      }
      break;
    case 'C':
      break;
    default:
      die(path + ": a record of unknown kind");
    }
  }
  close_epoch();
  if (!run.exit_marked) die(path + ": no marker of the tool's exit");
  run.epoch_of.resize(run.units.size());
  for (size_t number = 0; number < run.epochs.size(); ++number)
    for (size_t index = 0; index < run.epochs[number].count; ++index)
      run.epoch_of[run.epochs[number].first + index] = number;
}

enum class state_kind : uint8_t { prefix, dropped, subset };

// The pre-run image, the first `base` units, and then the units `kept`, all of one epoch.
struct crash_state {
  uint32_t run;
  state_kind kind;
  size_t base;
  std::vector<uint32_t> kept;
  size_t detail; // prefix: its units; dropped: the unit dropped; subset: its number
};

class state_list {
public:
  std::vector<crash_state> states;

  void add(uint32_t run, state_kind kind, size_t base, std::vector<uint32_t> kept, size_t detail,
           const recorded_run &recorded) {
    // A whole epoch kept is the prefix up to its end.
    if (!kept.empty() && kept.size() == recorded.epochs[recorded.epoch_of[kept[0]]].count) {
      base = kept.back() + 1;
      kept.clear();
    }
    if (!seen.insert({run, base, kept}).second) return;
    states.push_back({run, kind, base, std::move(kept), detail});
  }

private:
  std::set<std::tuple<uint32_t, size_t, std::vector<uint32_t>>> seen;
};

void add_prefix(state_list &list, uint32_t number, const recorded_run &run, size_t units) {
  if (units >= run.units.size()) {
    list.add(number, state_kind::prefix, run.units.size(), {}, units, run);
    return;
  }
  const size_t first = run.epochs[run.epoch_of[units]].first;
  std::vector<uint32_t> kept;
  for (size_t unit_number = first; unit_number < units; ++unit_number)
    kept.push_back(static_cast<uint32_t>(unit_number));
  list.add(number, state_kind::prefix, first, std::move(kept), units, run);
}

// The units of an epoch to drop one at a time: all, or where there are too many, those of its
// small writes and of its last write first, then others spread evenly over it.
std::vector<size_t> units_to_drop(const recorded_run &run, const epoch &span) {
  std::vector<size_t> chosen;
  if (span.count <= most_dropped_per_epoch) {
    for (size_t index = 0; index < span.count; ++index) chosen.push_back(span.first + index);
    return chosen;
  }
  const uint32_t last_write = run.units[span.first + span.count - 1].write;
  std::vector<size_t> others;
  for (size_t index = 0; index < span.count; ++index) {
    const size_t unit_number = span.first + index;
    const uint32_t write = run.units[unit_number].write;
    if ((run.write_units[write] <= 4 || write == last_write) &&
        chosen.size() < most_dropped_per_epoch)
      chosen.push_back(unit_number);
    else
      others.push_back(unit_number);
  }
  const size_t wanted = most_dropped_per_epoch - chosen.size();
  for (size_t index = 0; index < wanted && !others.empty(); ++index)
    chosen.push_back(others[index * others.size() / wanted]);
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

// A run under a fault: the disk it left, and the state of its last flush before it ended.
void add_fault_states(state_list &list, uint32_t number, const recorded_run &run) {
  add_prefix(list, number, run, run.units.size());
  add_prefix(list, number, run, run.settled);
}

void add_states(state_list &list, uint32_t number, const recorded_run &run) {
  if (!run.config.fault.empty()) {
    add_fault_states(list, number, run);
    return;
  }
  add_prefix(list, number, run, 0);
  size_t start = 0;
  for (size_t write = 0; write < run.write_ends.size(); ++write) {
    const size_t end = run.write_ends[write];
    const size_t step = end - start > 64 ? 16 : 1;
    for (size_t units = start + step; units < end; units += step)
      add_prefix(list, number, run, units);
    add_prefix(list, number, run, end);
    start = end;
  }
  std::mt19937_64 random(subset_seed + number);
  for (const epoch &span : run.epochs) {
    if (span.count < 2) continue;
    for (size_t dropped : units_to_drop(run, span)) {
      std::vector<uint32_t> kept;
      for (size_t index = 0; index < span.count; ++index)
        if (span.first + index != dropped)
          kept.push_back(static_cast<uint32_t>(span.first + index));
      list.add(number, state_kind::dropped, span.first, std::move(kept), dropped, run);
    }
    for (unsigned subset = 0; subset < random_subsets_per_epoch; ++subset) {
      std::vector<uint32_t> kept;
      for (size_t index = 0; index < span.count; ++index)
        if ((random() & 1) != 0) kept.push_back(static_cast<uint32_t>(span.first + index));
      list.add(number, state_kind::subset, span.first, std::move(kept), subset, run);
    }
  }
}

// What a state showed, written by the worker that checked it into memory shared with the rest.
enum class found : uint8_t { old_text, new_text, missing, not_mounted, other, not_checked };

// What a state showed when mounted, and where it was repaired, what it showed after that.
struct state_view {
  found file;
  bool rights_right;
  bool rights_private; // the work file's: its runner's, readable and writable by it only
  char leftovers[160];
  char detail[320];
};

struct state_result {
  state_view mounted;
  state_view repaired;
  bool was_repaired;
  int8_t check; // 0 clean, 1 findings, -1 the checker could not be run
  char check_output[240];
};

void copy_text(char *to, size_t capacity, const std::string &text) {
  const size_t length = std::min(capacity - 1, text.size());
  memcpy(to, text.data(), length);
  to[length] = 0;
}

bool starts(const std::string &text, const std::string &bytes) {
  return bytes.size() <= text.size() && text.compare(0, bytes.size(), bytes) == 0;
}

// What a file's bytes are, in a word or two.
std::string kind_of(const std::string &bytes, const recorded_run &run) {
  if (bytes == run.new_text) return "new";
  if (bytes == run.old_text) return "old";
  if (bytes.empty()) return "empty";
  if (bytes.find_first_not_of('\0') == std::string::npos) return "zeros";
  if (starts(run.new_text, bytes)) return "new, cut short";
  if (starts(run.old_text, bytes)) return "old, cut short";
  return "torn";
}

// The same, told so that the text found can be looked for.
std::string describe(const std::string &bytes, const recorded_run &run) {
  if (bytes == run.new_text) return "the new text";
  if (bytes == run.old_text) return "the old text";
  if (bytes.empty()) return "no bytes";
  if (bytes.find_first_not_of('\0') == std::string::npos)
    return std::to_string(bytes.size()) + " zero bytes";
  auto common = [&bytes](const std::string &text) {
    return static_cast<size_t>(
        std::mismatch(bytes.begin(), bytes.end(), text.begin(), text.end()).first - bytes.begin());
  };
  const size_t with_old = common(run.old_text), with_new = common(run.new_text);
  if (with_new == bytes.size()) return "the new text's first " + std::to_string(bytes.size());
  if (with_old == bytes.size()) return "the old text's first " + std::to_string(bytes.size());
  if (bytes.size() == run.new_text.size() || bytes.size() == run.old_text.size())
    return std::to_string(bytes.size()) + " bytes (the " +
           (bytes.size() == run.new_text.size() ? "new" : "old") + " text's length), of the " +
           (with_new >= with_old ? "new text's first " + std::to_string(with_new)
                                 : "old text's first " + std::to_string(with_old)) +
           ", then other bytes";
  return std::to_string(bytes.size()) + " bytes, of the " +
         (with_new >= with_old ? "new text's first " + std::to_string(with_new)
                               : "old text's first " + std::to_string(with_old)) +
         ", then other bytes";
}

bool read_file(const std::string &path, std::string &bytes) {
  int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor < 0) return false;
  bytes.clear();
  char block[1 << 16];
  for (;;) {
    ssize_t count = read(descriptor, block, sizeof block);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      close(descriptor);
      return count == 0;
    }
    bytes.append(block, static_cast<size_t>(count));
  }
}

// A leftover's name with the process number (and a random part) made general.
std::string general_name(const std::string &name) {
  if (name.rfind("auxi-", 0) != 0) return name;
  const size_t digits_end = name.find_first_not_of("0123456789", 5);
  if (digits_end == 5) return name;
  if (digits_end == std::string::npos) return "auxi-PID";
  return name[digits_end] == '-' ? "auxi-PID-R" : name;
}

struct worker_files {
  std::string image;
  std::string mount_point;
  std::vector<int> pre_images; // per run, opened once
};

bool copy_range(int from, int to, off_t offset, off_t length) {
  off_t in = offset, out = offset;
  while (length > 0) {
    ssize_t count = copy_file_range(from, &in, to, &out, static_cast<size_t>(length), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    length -= count;
  }
  // Where the system copies no range between these files, by hand.
  static char block[1 << 16];
  while (length > 0) {
    ssize_t count =
        pread(from, block, static_cast<size_t>(std::min<off_t>(length, sizeof block)), in);
    if (count <= 0) return false;
    if (pwrite(to, block, static_cast<size_t>(count), out) != count) return false;
    in += count;
    out += count;
    length -= count;
  }
  return true;
}

bool apply_unit(int to, const unit &piece) {
  static const char zeros[unit_size] = {};
  const char *bytes = piece.bytes != nullptr ? piece.bytes : zeros;
  return pwrite(to, bytes, piece.length, static_cast<off_t>(piece.offset)) ==
         static_cast<ssize_t>(piece.length);
}

bool build_image(const recorded_run &run, int pre_image, const crash_state &state,
                 const std::string &path) {
  unlink(path.c_str());
  int image = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (image < 0) return false;
  bool built = ftruncate(image, static_cast<off_t>(run.image_size)) == 0;
  for (const auto &[offset, length] : run.pre_extents)
    built = built && copy_range(pre_image, image, offset, length);
  for (size_t number = 0; number < state.base && built; ++number)
    built = apply_unit(image, run.units[number]);
  for (uint32_t number : state.kept) built = built && apply_unit(image, run.units[number]);
  return close(image) == 0 && built;
}

// A loop device on the image that lets go of it once the file system on it is unmounted; the
// descriptor returned holds it until then.
int attach_loop(const std::string &image, std::string &device, std::string &error) {
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
  int loop = -1;
  for (int attempt = 0; attempt < 100 && control >= 0 && backing >= 0 && loop < 0; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    device = "/dev/loop" + std::to_string(number);
    loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) continue;
    loop_config config{};
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) break;
    const int failure = errno;
    close(loop);
    loop = -1;
    // Another program took the free device first.
    if (failure != EBUSY) {
      errno = failure;
      break;
    }
  }
  if (loop < 0) error = std::string("no loop device: ") + error_text(errno);
  if (control >= 0) close(control);
  if (backing >= 0) close(backing);
  return loop;
}

bool unmount(const std::string &mount_point) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (umount2(mount_point.c_str(), 0) == 0) return true;
    if (errno != EBUSY) return false;
    usleep(100000);
  }
  return umount2(mount_point.c_str(), MNT_DETACH) == 0;
}

// Runs command, keeping the start of its output; its exit status, or -1 where it did not run.
int run_command(std::vector<std::string> command, std::string &output) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], 1);
    dup2(pipe_ends[1], 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    std::vector<char *> arguments;
    arguments.reserve(command.size() + 1);
    for (std::string &word : command) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    _exit(127);
  }
  close(pipe_ends[1]);
  char block[4096];
  for (;;) {
    ssize_t count = read(pipe_ends[0], block, sizeof block);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    if (output.size() < 4096) output.append(block, static_cast<size_t>(count));
  }
  close(pipe_ends[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
  return WEXITSTATUS(status);
}

// The file system's own checker, read-only, on the image.
int8_t check_file_system(const recorded_run &run, const std::string &image, std::string &output) {
  std::vector<std::string> command;
  if (run.config.type == "ext4")
    command = {"e2fsck", "-fn", image};
  else if (run.config.type == "xfs")
    command = {"xfs_repair", "-n", "-f", image};
  else if (run.config.type == "btrfs")
    command = {"btrfs", "check", "--readonly", image};
  else
    return -1;
  const int status = run_command(command, output);
  return static_cast<int8_t>(status < 0 ? -1 : status == 0 ? 0 : 1);
}

// The lines of a checker's output that say what it found: those that are not its usual steps.
std::string findings(const std::string &output, const std::string &image) {
  std::string kept;
  size_t start = 0;
  while (start < output.size() && kept.size() < 220) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    // The steps and totals that e2fsck, xfs_repair and btrfs check show on any file system.
    static const char *const usual[] = {
        "Pass ",      "e2fsck ",       "Phase ",      "        - ", "No modify",  "Cannot get host",
        "Repair may", "the image and", "[",           "Opening",    "Checking",   "UUID:",
        "found ",     "total ",        "btree space", "file data",  " referenced"};
    bool is_usual = line.empty() || line.find(image) != std::string::npos;
    for (const char *prefix : usual) is_usual = is_usual || line.rfind(prefix, 0) == 0;
    if (!is_usual) kept += (kept.empty() ? "" : " | ") + line;
  }
  return kept;
}

// Mounts the image (which replays its journal or log), looks at FILE and what lies beside it,
// and unmounts it again.
void look_at(const recorded_run &run, worker_files &files, state_view &view) {
  view.file = found::not_checked;
  view.rights_right = false;
  view.rights_private = false;
  std::string device, error;
  const int loop = attach_loop(files.image, device, error);
  if (loop < 0) {
    copy_text(view.detail, sizeof view.detail, error);
    return;
  }
  std::string options = run.config.options;
  // Every state is a copy of one file system; xfs mounts no two of them at once without this.
  if (run.config.type == "xfs") options += options.empty() ? "nouuid" : ",nouuid";
  const bool mounted = mount(device.c_str(), files.mount_point.c_str(), run.config.type.c_str(), 0,
                             options.c_str()) == 0;
  const int mount_error = errno;
  close(loop);
  if (!mounted) {
    view.file = found::not_mounted;
    copy_text(view.detail, sizeof view.detail,
              std::string("the mount failed: ") + error_text(mount_error));
    return;
  }
  std::string leftovers, detail;
  const std::string file = files.mount_point + "/" + run.config.file;
  const size_t slash = file.rfind('/');
  const std::string directory = file.substr(0, slash), base_name = file.substr(slash + 1);
  struct stat status;
  std::string bytes;
  if (lstat(file.c_str(), &status) != 0) {
    view.file = found::missing;
    detail = "FILE is missing";
  } else if (!S_ISREG(status.st_mode) || !read_file(file, bytes)) {
    view.file = found::other;
    detail = "FILE is no regular file that can be read";
  } else {
    view.file = bytes == run.old_text   ? found::old_text
                : bytes == run.new_text ? found::new_text
                                        : found::other;
    if (view.file == found::other) detail = "FILE holds " + describe(bytes, run);
    view.rights_right = status.st_uid == run.config.owner && status.st_gid == run.config.group &&
                        (status.st_mode & 07777) == run.config.mode;
    view.rights_private = status.st_uid == geteuid() && (status.st_mode & 07777) == 0600;
    if (!view.rights_right) {
      char rights[96];
      (void)snprintf(rights, sizeof rights, "FILE has owner %u, group %u, mode %04o",
                     static_cast<unsigned>(status.st_uid), static_cast<unsigned>(status.st_gid),
                     static_cast<unsigned>(status.st_mode & 07777));
      detail += (detail.empty() ? "" : "; ") + std::string(rights);
    }
  }
  std::vector<std::string> names;
  std::error_code listing_error;
  for (const auto &entry : std::filesystem::directory_iterator(directory, listing_error)) {
    const std::string name = entry.path().filename();
    if (name == base_name) continue;
    std::string content;
    struct stat entry_status;
    if (lstat(entry.path().c_str(), &entry_status) == 0 && S_ISREG(entry_status.st_mode) &&
        read_file(entry.path(), content))
      names.push_back(general_name(name) + " (" + kind_of(content, run) + ")");
    else
      names.push_back(general_name(name) + " (no regular file)");
  }
  if (listing_error) names.emplace_back("FILE's directory cannot be read");
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) leftovers += (leftovers.empty() ? "" : ", ") + name;
  if (!unmount(files.mount_point)) detail += "; the unmount failed";
  copy_text(view.leftovers, sizeof view.leftovers, leftovers);
  copy_text(view.detail, sizeof view.detail, detail);
}

void check_state(const std::vector<recorded_run> &runs, const crash_state &state,
                 worker_files &files, state_result &result) {
  const recorded_run &run = runs[state.run];
  result.mounted.file = found::not_checked;
  result.was_repaired = false;
  result.check = -1;
  if (!build_image(run, files.pre_images[state.run], state, files.image)) {
    copy_text(result.mounted.detail, sizeof result.mounted.detail,
              "the state's image could not be built");
    return;
  }
  look_at(run, files, result.mounted);
  std::string output;
  result.check = check_file_system(run, files.image, output);
  if (result.check != 0)
    copy_text(result.check_output, sizeof result.check_output, findings(output, files.image));
  // What a check at start-up would make of it: the state as the crash left it, repaired.
  if (run.config.repair && result.check != 0 &&
      build_image(run, files.pre_images[state.run], state, files.image)) {
    std::string repair_output;
    const int status = run_command({"e2fsck", "-fy", files.image}, repair_output);
    result.was_repaired = status >= 0;
    look_at(run, files, result.repaired);
    if (status < 0 || status >= 4)
      copy_text(result.repaired.detail, sizeof result.repaired.detail,
                "e2fsck -fy could not repair it: " + findings(repair_output, files.image) + "; " +
                    result.repaired.detail);
  }
  unlink(files.image.c_str());
}

volatile sig_atomic_t stopping = 0;
void stop(int) {
  stopping = 1;
}

std::string state_label(const recorded_run &run, const crash_state &state) {
  const size_t epoch_number =
      state.base < run.units.size() ? run.epoch_of[state.base] : run.epochs.size();
  switch (state.kind) {
  case state_kind::prefix:
    return "the first " + std::to_string(state.detail) + " units";
  case state_kind::dropped:
    return "epoch " + std::to_string(epoch_number) + " (units " + std::to_string(state.base) +
           " on) without unit " + std::to_string(state.detail) + " (write " +
           std::to_string(run.units[state.detail].write) + ")";
  case state_kind::subset:
    return "epoch " + std::to_string(epoch_number) + " (units " + std::to_string(state.base) +
           " on), random subset " + std::to_string(state.detail) + " (" +
           std::to_string(state.kept.size()) + " units)";
  }
  return "";
}

// The first system call of a run that failed with an error a disk can give, as strace -f -Z wrote
// it, and the status that the README's table gives for it; expected is 0 where none failed.
struct disk_failure {
  std::string call;
  std::string error;
  int expected = 0;
};

disk_failure first_disk_failure(const std::string &trace) {
  static const char *const disk_errors[] = {"EIO",   "ENOSPC",  "EDQUOT", "EFBIG",
                                            "EROFS", "EUCLEAN", "EBADMSG"};
  static const char *const writing_calls[] = {"write",           "pwrite64", "writev",    "pwritev",
                                              "pwritev2",        "fsync",    "fdatasync", "syncfs",
                                              "sync_file_range", "close"};
  static const char *const reading_calls[] = {"read", "pread64", "readv", "preadv", "preadv2"};
  disk_failure failure;
  size_t start = 0;
  while (start < trace.size() && failure.expected == 0) {
    size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    const size_t result = line.rfind(" = -1 ");
    if (result == std::string::npos) continue;
    const size_t error_end = line.find(' ', result + 6);
    const std::string error = line.substr(result + 6, error_end - result - 6);
    if (std::find(std::begin(disk_errors), std::end(disk_errors), error) == std::end(disk_errors))
      continue;
    // "PID call(...", or where another thread's line came between, "PID <... call resumed>".
    size_t name_start = line.find(' ');
    if (name_start == std::string::npos) continue;
    name_start = line.find_first_not_of(' ', name_start);
    if (line.compare(name_start, 5, "<... ") == 0) name_start += 5;
    const size_t name_end = line.find_first_of("( ", name_start);
    failure.call = line.substr(name_start, name_end - name_start);
    failure.error = error;
    auto among = [&failure](const auto &calls) {
      return std::find(std::begin(calls), std::end(calls), failure.call) != std::end(calls);
    };
    if (error == "ENOSPC" || error == "EDQUOT" || error == "EFBIG")
      failure.expected = 101;
    else if (error == "EROFS")
      failure.expected = 150;
    else if (error == "EIO")
      failure.expected = among(writing_calls) ? 160 : among(reading_calls) ? 161 : 162;
    else
      failure.expected = 162;
  }
  return failure;
}

// What a run under a fault showed, and what was wrong with it.
struct fault_verdict {
  std::string outcome; // such as "0", or "160 at 02F0 (fsync EIO)": the status, where, and why
  std::vector<std::string> problems;
  std::string note; // what is allowed but worth telling
};

// What a view found under FILE, as "FILE holds ..." with its rights where they are not the old
// file's.
std::string view_text(const state_view &view) {
  const bool whole = view.file == found::old_text || view.file == found::new_text;
  if (!whole) return view.detail[0] != 0 ? view.detail : "FILE holds neither text";
  return std::string("FILE holds the ") + (view.file == found::old_text ? "old" : "new") + " text" +
         (view.detail[0] != 0 ? std::string("; ") + view.detail : "");
}

// Judges a run under a fault by its status, its report and the two states it left.
fault_verdict judge_fault_run(const recorded_run &run, const state_view &after,
                              const state_view &settled) {
  fault_verdict verdict;
  const std::string report = read_whole(run.config.directory + "/report");
  const disk_failure failure = first_disk_failure(read_whole(run.config.directory + "/trace"));
  const int status = run.config.status;
  const bool not_found = report.find(" not found!") != std::string::npos;
  // The control gives its result the rights of whoever ran it: only its texts are judged.
  auto holds = [&run](const state_view &view, found text) {
    return view.file == text && (view.rights_right || run.config.control);
  };
  auto whole = [&holds](const state_view &view) {
    return holds(view, found::old_text) || holds(view, found::new_text);
  };
  if (status == 0 && not_found) {
    // The work file or the file could not be had: the message, and the file as it was.
    verdict.outcome = "0, not found";
    if (!holds(after, found::old_text))
      verdict.problems.push_back("the disk after the run: " + view_text(after));
    return verdict;
  }
  if (status == 0) {
    verdict.outcome = "0";
    if (!holds(after, found::new_text))
      verdict.problems.push_back("ended with 0, but the disk after the run: " + view_text(after));
    if (!holds(settled, found::new_text))
      verdict.problems.push_back("ended with 0, but at its last flush " + view_text(settled));
    if (failure.expected != 0)
      verdict.problems.push_back("ended with 0, though " + failure.call + " failed with " +
                                 failure.error);
    return verdict;
  }
  // "Runtime error NNN at 0000:XXXX." with NNN the status, in three digits.
  const std::string report_head = "Runtime error ", report_middle = " at 0000:";
  const size_t at = report.find(report_head);
  char number[4];
  (void)snprintf(number, sizeof number, "%03d", status);
  const size_t address_at = at + report_head.size() + 3 + report_middle.size();
  const bool reported =
      at != std::string::npos && report.size() >= address_at + 5 &&
      report.compare(at + report_head.size(), 3, number) == 0 &&
      report.compare(at + report_head.size() + 3, report_middle.size(), report_middle) == 0 &&
      report[address_at + 4] == '.';
  if (!reported) {
    verdict.outcome = std::to_string(status) + ", no report";
    std::string shown_report = report.substr(0, 120);
    std::replace(shown_report.begin(), shown_report.end(), '\n', ' ');
    verdict.problems.push_back("ended with " + std::to_string(status) +
                               " without its report: " + shown_report);
    return verdict;
  }
  const std::string address = report.substr(address_at, 4);
  verdict.outcome = std::to_string(status) + " at " + address +
                    (failure.expected != 0 ? " (" + failure.call + " " + failure.error + ")" : "");
  if (failure.expected == 0)
    verdict.problems.push_back("ended with " + std::to_string(status) +
                               " though no disk failure reached it");
  else if (failure.expected != status)
    verdict.problems.push_back("ended with " + std::to_string(status) + ", but " + failure.call +
                               " failed with " + failure.error + ", which is " +
                               std::to_string(failure.expected));
  // At 0301 the result was in place already, and only making that durable failed: the file
  // system may yet lose the exchange, as a power loss would. At 02F0 the result may stay in
  // place where the exchange succeeded and taking it back failed too, which is shown apart.
  const bool in_place = address == "0301", placing = address == "02F0";
  if (in_place && !whole(after) && after.file == found::new_text && after.rights_private)
    // The rights go to disk with the finishing flush; where that failed on a file system that
    // goes on after a failed write, the new text may show the work file's private rights.
    verdict.note = "the disk after the run: " + view_text(after);
  else if (placing && holds(after, found::new_text))
    verdict.note = "the disk after the run: the new text, left in place";
  else if (in_place ? !whole(after) : !holds(after, found::old_text))
    verdict.problems.push_back("the disk after the run: " + view_text(after) +
                               (in_place ? ", neither whole text" : ", not the old text"));
  if (!whole(settled)) verdict.problems.push_back("at its last flush " + view_text(settled));
  return verdict;
}

bool compare_images(const std::string &built, const std::string &recorded) {
  int first = open(built.c_str(), O_RDONLY | O_CLOEXEC);
  int second = open(recorded.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = first >= 0 && second >= 0;
  static char one[1 << 20], other[1 << 20];
  for (off_t offset = 0; same;) {
    ssize_t count = pread(first, one, sizeof one, offset);
    ssize_t other_count = pread(second, other, sizeof other, offset);
    same =
        count == other_count && count >= 0 && memcmp(one, other, static_cast<size_t>(count)) == 0;
    if (count <= 0) break;
    offset += count;
  }
  if (first >= 0) close(first);
  if (second >= 0) close(second);
  return same;
}

// The runs under faults, series by series: how many, with what outcomes, and every bad one. The
// tool's runs must have none; the control's must have some, or the judging is proved blind.
// Whether it failed.
bool report_fault_runs(const std::vector<recorded_run> &runs, const state_list &list,
                       const state_result *results, std::ofstream &state_lines) {
  std::vector<const state_result *> after(runs.size()), settled(runs.size());
  for (size_t index = 0; index < list.states.size(); ++index) {
    const crash_state &state = list.states[index];
    const recorded_run &run = runs[state.run];
    if (run.config.fault.empty() || !state.kept.empty()) continue;
    if (state.base == run.units.size()) after[state.run] = &results[index];
    if (state.base == run.settled) settled[state.run] = &results[index];
  }
  struct series_tally {
    size_t runs = 0, served = 0, disk_bad = 0;
    std::vector<std::string> notes;
    bool control = false;
    std::map<std::string, size_t> outcomes;
    std::vector<std::string> bad;
  };
  std::map<std::string, series_tally> series;
  std::vector<std::string> order;
  bool failed = false;
  for (size_t number = 0; number < runs.size(); ++number) {
    const recorded_run &run = runs[number];
    if (run.config.fault.empty()) continue;
    if (series.count(run.config.series) == 0) order.push_back(run.config.series);
    series_tally &tally = series[run.config.series];
    tally.control = run.config.control;
    ++tally.runs;
    tally.served += run.faults_served > 0 ? 1 : 0;
    fault_verdict verdict;
    if (after[number] == nullptr || settled[number] == nullptr ||
        after[number]->mounted.file == found::not_checked ||
        settled[number]->mounted.file == found::not_checked)
      verdict = {"not checked", {"its states were not checked"}, ""};
    else
      verdict = judge_fault_run(run, after[number]->mounted, settled[number]->mounted);
    ++tally.outcomes[verdict.outcome];
    const std::string label = run.config.fault + " (" +
                              (run.faults_served > 0 ? run.first_fault : "no request failed") +
                              "): " + verdict.outcome;
    if (state_lines.is_open())
      state_lines << run.config.name << ": " << label << "; the disk after the run: "
                  << (after[number] != nullptr ? view_text(after[number]->mounted) : "not checked")
                  << (verdict.problems.empty() ? "" : "; BAD") << '\n';
    if (!verdict.note.empty()) tally.notes.push_back(label + ": " + verdict.note);
    for (const std::string &problem : verdict.problems) {
      tally.bad.push_back(label + ": " + problem);
      tally.disk_bad += problem.find("the disk after the run") != std::string::npos ? 1 : 0;
    }
  }
  for (const std::string &name : order) {
    const series_tally &tally = series[name];
    printf("\n== %s%s: %zu runs, a request failed in %zu\n   outcomes:", name.c_str(),
           tally.control ? " (control)" : "", tally.runs, tally.served);
    for (const auto &[outcome, count] : tally.outcomes) printf(" %s x%zu;", outcome.c_str(), count);
    for (const std::string &note : tally.notes) printf("\n   allowed: %s", note.c_str());
    printf("\n   bad: %zu\n", tally.bad.size());
    // The control's are many and alike: a few show what was found.
    const size_t shown = tally.control ? 3 : 12;
    for (size_t index = 0; index < tally.bad.size() && index < shown; ++index)
      printf("     %s\n", tally.bad[index].c_str());
    if (!tally.control) failed = failed || !tally.bad.empty();
  }
  // A control that saves with no flush shows late states without any fault; only a disk after
  // the run that holds neither text shows that the faults reach what is judged.
  size_t control_bad = 0, control_disk_bad = 0, control_runs = 0;
  for (const auto &[name, tally] : series)
    if (tally.control) {
      control_bad += tally.bad.size();
      control_disk_bad += tally.disk_bad;
      control_runs += tally.runs;
    }
  if (control_runs > 0) {
    printf("\ncontrol under faults: %zu findings in %zu runs, %zu of them in the disk after the "
           "run\n",
           control_bad, control_runs, control_disk_bad);
    if (control_disk_bad == 0) {
      printf("FAILED: no fault left the control's disk bad after its run\n");
      failed = true;
    }
  }
  return failed;
}

unsigned processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

double seconds_since(const timespec &start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "text") == 0) {
    const std::string text =
        make_text(std::stoul(argv[2]), static_cast<uint32_t>(std::stoul(argv[3])));
    return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0 ? 0
                                                                                             : 1;
  }
  if (argc == 3 && strcmp(argv[1], "count") == 0) {
    recorded_run run;
    run.config.directory = argv[2];
    struct stat status;
    if (stat((run.config.directory + "/pre.img").c_str(), &status) != 0)
      die(run.config.directory + "/pre.img: " + error_text(errno));
    run.image_size = static_cast<uint64_t>(status.st_size);
    read_log(run);
    printf("%zu %zu\n", run.writes_from_start, run.flushes_from_start);
    return 0;
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::ofstream state_lines;
  if (arguments.size() >= 2 && arguments[0] == "--states") {
    state_lines.open(arguments[1]);
    if (!state_lines) die(arguments[1] + ": cannot be written");
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  if (arguments.empty())
    die("usage: linelimit_crash_check [--states FILE] RUN_DIRECTORY... | text BYTES SEED");
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);

  std::vector<recorded_run> runs(arguments.size());
  bool complete = true;
  for (size_t number = 0; number < runs.size(); ++number) {
    recorded_run &run = runs[number];
    run.config = read_config(arguments[number]);
    run.old_text = read_whole(run.config.directory + "/old");
    run.new_text = read_whole(run.config.directory + "/new");
    struct stat status;
    if (stat((run.config.directory + "/pre.img").c_str(), &status) != 0)
      die(run.config.directory + "/pre.img: " + error_text(errno));
    run.image_size = static_cast<uint64_t>(status.st_size);
    run.pre_extents = data_extents(run.config.directory + "/pre.img");
    read_log(run);
  }

  // The recording is complete only if the disk before the run and every write logged give the
  // disk after it, byte for byte.
  std::vector<int> pre_images;
  for (const recorded_run &run : runs) {
    pre_images.push_back(open((run.config.directory + "/pre.img").c_str(), O_RDONLY | O_CLOEXEC));
    if (pre_images.back() < 0) die(run.config.directory + "/pre.img: " + error_text(errno));
  }
  std::vector<bool> run_complete(runs.size());
  for (size_t number = 0; number < runs.size(); ++number) {
    const recorded_run &run = runs[number];
    // A run under a fault is a run of the same recorder and disk as one without: its disk after
    // the run is what its states are built from, and it is not read back once more.
    if (!run.config.fault.empty()) {
      run_complete[number] = true;
      continue;
    }
    const std::string replayed = run.config.directory + "/replayed.img";
    crash_state whole{static_cast<uint32_t>(number), state_kind::prefix, run.units.size(), {}, 0};
    run_complete[number] = build_image(run, pre_images[number], whole, replayed) &&
                           compare_images(replayed, run.config.directory + "/after.img");
    unlink(replayed.c_str());
    complete = complete && run_complete[number];
  }

  state_list list;
  for (size_t number = 0; number < runs.size(); ++number)
    add_states(list, static_cast<uint32_t>(number), runs[number]);
  // The runs' states interleaved, so that the slower file systems' are spread over the whole.
  std::vector<size_t> per_run(runs.size()), position(list.states.size());
  for (const crash_state &state : list.states) ++per_run[state.run];
  std::vector<size_t> seen(runs.size());
  std::vector<double> order_key(list.states.size());
  for (size_t index = 0; index < list.states.size(); ++index) {
    const uint32_t run = list.states[index].run;
    order_key[index] = (static_cast<double>(seen[run]++) + 0.5) / static_cast<double>(per_run[run]);
    position[index] = index;
  }
  std::stable_sort(position.begin(), position.end(),
                   [&](size_t one, size_t other) { return order_key[one] < order_key[other]; });

  // The next state to take and the results, in memory that the workers share.
  const size_t state_count = list.states.size();
  void *shared_next =
      mmap(nullptr, sizeof(size_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  void *shared_results = mmap(nullptr, std::max<size_t>(1, state_count) * sizeof(state_result),
                              PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared_next == MAP_FAILED || shared_results == MAP_FAILED)
    die("shared memory: " + error_text(errno));
  std::atomic_ref<size_t> next(*static_cast<size_t *>(shared_next));
  auto *results = static_cast<state_result *>(shared_results);
  for (size_t index = 0; index < state_count; ++index) {
    results[index].mounted.file = found::not_checked;
    copy_text(results[index].mounted.detail, sizeof results[index].mounted.detail,
              "the state was not checked");
  }

  // The workers' rooms lie beside the runs' directories.
  const std::string scratch = runs[0].config.directory + "/..";
  const unsigned workers = processors();
  struct sigaction action {};
  action.sa_handler = stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::vector<pid_t> children;
  const pid_t parent = getpid();
  for (unsigned worker = 0; worker < workers; ++worker) {
    const std::string room = scratch + "/worker-" + std::to_string(worker);
    if (mkdir(room.c_str(), 0700) != 0 && errno != EEXIST) die(room + ": " + error_text(errno));
    worker_files files{room + "/state.img", room + "/mnt", pre_images};
    if (mkdir(files.mount_point.c_str(), 0700) != 0 && errno != EEXIST)
      die(files.mount_point + ": " + error_text(errno));
    const pid_t child = fork();
    if (child < 0) die(std::string("fork: ") + error_text(errno));
    if (child == 0) {
      // A worker whose parent is gone stops after the state in hand.
      (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      while (stopping == 0) {
        const size_t index = next.fetch_add(1);
        if (index >= state_count) break;
        check_state(runs, list.states[position[index]], files, results[position[index]]);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      if (stopping != 0)
        for (pid_t other : children) kill(other, SIGTERM);
    }
  }

  // The report, run by run.
  size_t control_content_bad = 0, control_rights_bad = 0;
  bool failed = !complete || stopping != 0;
  for (size_t number = 0; number < runs.size(); ++number) {
    const recorded_run &run = runs[number];
    if (!run.config.fault.empty()) continue;
    size_t counts[3] = {}, settled_states = 0, settled_new = 0, check_findings = 0,
           check_failures = 0, repaired = 0, unchecked = 0;
    std::map<std::string, size_t> shapes, repaired_shapes;
    std::vector<std::string> neither, other_bad, check_lines;
    for (size_t index = 0; index < state_count; ++index) {
      const crash_state &state = list.states[index];
      if (state.run != number) continue;
      const state_result &result = results[index];
      ++counts[static_cast<int>(state.kind)];
      const bool settled = state.base >= run.settled;
      if (settled) {
        ++settled_states;
        if (result.mounted.file == found::new_text &&
            (!result.was_repaired || result.repaired.file == found::new_text))
          ++settled_new;
      }
      auto judge = [&](const state_view &view, std::map<std::string, size_t> &shape_counts,
                       const char *when) {
        if (view.file == found::not_checked) {
          ++unchecked;
          return;
        }
        const bool whole = view.file == found::old_text || view.file == found::new_text;
        const std::string file_shape = view.file == found::old_text   ? "old"
                                       : view.file == found::new_text ? "new"
                                                                      : "NEITHER";
        const std::string shape = file_shape +
                                  (view.rights_right || !whole ? "" : ", other rights") + "; " +
                                  (view.leftovers[0] != 0 ? view.leftovers : "no leftovers");
        ++shape_counts[shape];
        if (state_lines.is_open())
          state_lines << run.config.name << ": " << state_label(run, state) << when << ": FILE "
                      << shape << (view.detail[0] != 0 ? "; " : "") << view.detail << '\n';
        // The control promises nothing of a flush: only a text neither old nor new counts there.
        const bool late = !run.config.control && settled && view.file != found::new_text;
        const bool rights_bad = whole && !view.rights_right;
        if (run.config.control) {
          control_content_bad += whole ? 0 : 1;
          control_rights_bad += rights_bad ? 1 : 0;
        }
        if (whole && !late && !rights_bad) return;
        std::string line = state_label(run, state) + when + ": ";
        line += view.detail[0] != 0 ? view.detail : "FILE holds the old text";
        if (late) line += ", after the tool's last flush";
        (whole ? other_bad : neither).push_back(line);
      };
      judge(result.mounted, shapes, "");
      if (result.was_repaired) {
        ++repaired;
        judge(result.repaired, repaired_shapes, ", after e2fsck -fy");
      }
      if (result.check == 1) {
        ++check_findings;
        if (check_lines.size() < 3)
          check_lines.push_back(state_label(run, state) + ": " + result.check_output);
      } else if (result.check < 0) {
        ++check_failures;
      }
    }
    printf("\n== %s%s: %zu units of 4 KiB in %zu writes, %zu flushes; the recording is %s\n",
           run.config.name.c_str(), run.config.control ? " (control)" : "", run.units.size(),
           run.write_ends.size(), run.flushes, run_complete[number] ? "complete" : "INCOMPLETE");
    printf("   %zu states: %zu prefixes, %zu with one unit dropped, %zu random subsets\n",
           counts[0] + counts[1] + counts[2], counts[0], counts[1], counts[2]);
    for (const auto &[shape, count] : shapes) printf("   %6zu  FILE %s\n", count, shape.c_str());
    if (!run.config.control)
      printf("   after the tool's last flush: %zu states, %zu with the new text\n", settled_states,
             settled_new);
    printf("   %s: %zu states with findings%s\n",
           run.config.type == "ext4"  ? "e2fsck -fn"
           : run.config.type == "xfs" ? "xfs_repair -n"
                                      : "btrfs check --readonly",
           check_findings,
           check_failures > 0 ? (", " + std::to_string(check_failures) + " not run").c_str() : "");
    for (const std::string &line : check_lines) printf("     %s\n", line.c_str());
    if (repaired > 0) {
      printf("   after e2fsck -fy, of the %zu states with findings:\n", repaired);
      for (const auto &[shape, count] : repaired_shapes)
        printf("   %6zu  FILE %s\n", count, shape.c_str());
    }
    printf("   bad states: %zu with neither text under FILE, %zu others\n", neither.size(),
           other_bad.size());
    if (!run.config.control) failed = failed || !neither.empty() || !other_bad.empty();
    neither.insert(neither.end(), other_bad.begin(), other_bad.end());
    for (size_t index = 0; index < neither.size() && index < 12; ++index)
      printf("     %s\n", neither[index].c_str());
    if (run.config.must_check_clean && (check_findings > 0 || check_failures > 0)) failed = true;
    if (unchecked > 0) {
      printf("   NOT CHECKED: %zu states\n", unchecked);
      failed = true;
    }
  }
  failed = report_fault_runs(runs, list, results, state_lines) || failed;
  bool has_control = false;
  for (const recorded_run &run : runs)
    has_control = has_control || (run.config.control && run.config.fault.empty());
  if (has_control) {
    printf("\ncontrol: %zu states with neither text under FILE, %zu with other rights\n",
           control_content_bad, control_rights_bad);
    if (control_content_bad == 0 || control_rights_bad == 0) {
      printf("FAILED: the checker found no bad state of that kind in the control\n");
      failed = true;
    }
  }
  if (state_lines.is_open()) {
    state_lines.close();
    if (!state_lines) failed = true;
  }
  printf("\n%zu states checked by %u processes in %.0f s%s\n", state_count, workers,
         seconds_since(start), failed ? "; FAILED" : "");
  return failed ? 1 : 0;
}
