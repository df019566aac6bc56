// SPDX-License-Identifier: MIT
#include "test_platform.h"

#include <algorithm>
#include <csetjmp>
#include <map>

#include "textfile/textfile.h"

namespace {

// Plays the platform under the core from memory: files are strings by name, and a handle leads to
// a name, a position and whether it may write. A test calls reset, sets words, files, input and
// faults, starts the core through run_until_exit, and then looks at the files, output and call
// counts. Operations that can be made to fail pass through planned_failure first, which counts the
// call, so a planned fault returns before anything is changed. All state is shared by the whole
// process and lasts until the next reset.
struct open_file {
  std::string name;
  size_t position = 0;
  bool writing = false;
};

struct planned_fault {
  test_platform::operation which;
  int call_number;
  error_number number;
};

std::vector<std::string> command_words;
std::map<std::string, std::string> files;
std::map<system_handle, open_file> handles;
// Only goes up between resets, so a closed handle's number is not given out again and its late use
// meets error 6 rather than another file.
system_handle next_handle;
std::string input_bytes;
size_t input_position;
std::string output_bytes;
bool output_is_device;
std::vector<planned_fault> faults;
std::map<test_platform::operation, int> call_counts;
// Calls are numbered from 1, so 0 plans no short write.
int short_write_call;
uint16_t short_write_placed;
uint16_t read_limit;
text_conventions platform_conventions;
std::string created_name; // the file platform_create_new made, which is never a source

// Holds a place to jump to only while run_until_exit is running its body.
std::jmp_buf exit_point;
int exit_status;

// Counts the call and gives the number it is to fail with, 0 if none.
error_number planned_failure(test_platform::operation which) {
  // Counted before the faults are searched, so a failed call uses up its number too: with a fault
  // on read 2, the second read fails and the third goes through.
  int call_number = ++call_counts[which];
  for (const planned_fault &fault : faults)
    if (fault.which == which && fault.call_number == call_number) return fault.number;
  return 0;
}

} // namespace

namespace test_platform {

void reset() {
  // The core's files and pending error go back to a run's start through its own routines: a
  // file left open by the run before is closed (what that costs is of no matter here), and the
  // console is opened afresh, with the conventions set below.
  close(::source_file);
  close(::work_file);
  (void)take_pending_error();
  command_words.clear();
  files.clear();
  handles.clear();
  next_handle = 5;
  input_bytes.clear();
  input_position = 0;
  output_bytes.clear();
  output_is_device = false;
  faults.clear();
  // Emptied after the closes above, so that calls they make do not count towards the next run.
  call_counts.clear();
  created_name.clear();
  short_write_call = 0;
  read_limit = 0;
  set_conventions({false, false});
}

void set_words(const std::vector<std::string> &words) {
  command_words = words;
}
void set_file(const std::string &name, const std::string &bytes) {
  files[name] = bytes;
}

std::optional<std::string> file(const std::string &name) {
  auto found = files.find(name);
  if (found == files.end()) return std::nullopt;
  return found->second;
}

void set_standard_input(const std::string &bytes) {
  input_bytes = bytes;
}
std::string standard_input_left() {
  return input_bytes.substr(input_position);
}
std::string standard_output() {
  return output_bytes;
}
void set_output_is_character_device(bool is_device) {
  output_is_device = is_device;
}

void set_conventions(text_conventions given) {
  platform_conventions = given;
  open_console();
}

void set_platform_conventions(text_conventions given) {
  platform_conventions = given;
}

void fail(operation which, int call_number, error_number number) {
  // Faults add up, and their numbers count from the last reset, not from here: after two reads, a
  // fault on read 2 never strikes.
  faults.push_back({which, call_number, number});
}

void write_short(int call_number, uint16_t placed) {
  short_write_call = call_number;
  short_write_placed = placed;
}

void limit_reads_to(uint16_t size) {
  read_limit = size;
}
int calls(operation which) {
  return call_counts[which];
}

int run_until_exit(void (*body)()) {
  // setjmp gives 0 the first time and body runs; platform_exit comes back here with 1, which
  // passes over body and goes on to the status.
  if (setjmp(exit_point) == 0) body();
  return exit_status;
}

} // namespace test_platform

using test_platform::operation;

error_number platform_open_for_reading(const char *name, system_handle *handle) {
  if (error_number number = planned_failure(operation::open_for_reading)) return number;
  if (files.count(name) == 0 || name == created_name) return 2;
  *handle = next_handle++;
  handles[*handle] = {name, 0, false};
  return 0;
}

error_number platform_create_new(const char *name, system_handle *handle) {
  if (error_number number = planned_failure(operation::create_new)) return number;
  // An existing file is refused with its bytes untouched, not emptied.
  if (files.count(name) != 0) return 80;
  files[name] = "";
  created_name = name;
  *handle = next_handle++;
  handles[*handle] = {name, 0, true};
  return 0;
}

error_number platform_read(system_handle handle, char *buffer, uint16_t size, uint16_t *count) {
  if (error_number number = planned_failure(operation::read)) return number;
  const std::string *bytes = &input_bytes;
  size_t *position = &input_position;
  // Standard input has a position of its own and no entry in handles.
  if (handle != standard_input_handle) {
    auto found = handles.find(handle);
    if (found == handles.end()) return 6;
    bytes = &files[found->second.name];
    position = &found->second.position;
  }
  // A limit of 0 means none: with size 10, a limit of 3 asks for 3 bytes, and limits of 0 or 20
  // ask for 10.
  size_t wanted = read_limit != 0 && read_limit < size ? read_limit : size;
  // With 10 bytes, position 8 and 5 wanted, 2 are delivered. At the end the count is 0 and the
  // call still succeeds.
  size_t delivered = std::min(wanted, bytes->size() - *position);
  bytes->copy(buffer, delivered, *position);
  *position += delivered;
  *count = static_cast<uint16_t>(delivered);
  return 0;
}

error_number platform_peek(system_handle handle, char *byte, bool *available) {
  *available = false;
  // A peek is neither counted nor made to fail, and it leaves the position alone, so the next read
  // delivers the same byte.
  if (handle != standard_input_handle) return invalid_handle;
  if (input_position < input_bytes.size()) {
    *byte = input_bytes[input_position];
    *available = true;
  }
  return 0;
}

error_number platform_write(system_handle handle, const char *buffer, uint16_t size,
                            uint16_t *count) {
  // Worked out before planned_failure raises the count, so it is the number that call will get.
  // Where a fault and a short write share a number, the fault returns first.
  int call_number = call_counts[operation::write] + 1;
  if (error_number number = planned_failure(operation::write)) return number;
  // A short write places at most what it was given.
  uint16_t placed = call_number == short_write_call ? std::min(short_write_placed, size) : size;
  if (handle == standard_output_handle) {
    output_bytes.append(buffer, placed);
  } else {
    auto found = handles.find(handle);
    if (found == handles.end() || !found->second.writing) return 6;
    // Writing goes to the end of the file; the handle's position serves reads only.
    files[found->second.name].append(buffer, placed);
  }
  *count = placed;
  return 0;
}

error_number platform_close(system_handle handle) {
  if (error_number number = planned_failure(operation::close)) return number;
  // Closing twice gives 6. A planned failure returns earlier and leaves the handle open.
  if (handles.erase(handle) == 0) return 6;
  return 0;
}

error_number platform_delete(const char *name) {
  if (error_number number = planned_failure(operation::remove)) return number;
  if (files.erase(name) == 0) return 2;
  return 0;
}

error_number platform_replace(const char *work_name, const char *target) {
  if (error_number number = planned_failure(operation::replace)) return number;
  auto work = files.find(work_name);
  if (work == files.end()) return 2;
  // The target must exist already; both names are checked before either file changes.
  if (files.count(target) == 0) return 2;
  files[target] = work->second;
  files.erase(work_name);
  return 0;
}

error_number platform_finish_replacement() {
  // Nothing is left to finish in memory; the call is there to be counted and to fail when planned.
  return planned_failure(operation::finish_replacement);
}

text_conventions platform_text_conventions() {
  return platform_conventions;
}

bool platform_is_character_device(system_handle handle) {
  return handle == standard_output_handle && output_is_device;
}

void platform_exit(int status) {
  exit_status = status;
  // Leaves the frames in between without unwinding them, so code under body cannot count on
  // destructors to run at exit.
  std::longjmp(exit_point, 1);
}

int platform_word_count() {
  return static_cast<int>(command_words.size());
}
const char *platform_word(int index) {
  // The index is not checked, so it must be from 0 to below platform_word_count. The pointer holds
  // until the words are set again or reset.
  return command_words[static_cast<size_t>(index)].c_str();
}
