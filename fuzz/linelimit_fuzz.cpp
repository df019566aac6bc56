// Arbitrary bytes through a whole run of the tool over the test platform. The first byte is the
// width, as a signed byte; the byte 0x80 takes the next two bytes (low one first) as the full
// 16-bit width instead. The rest is the text of the file. Any broken promise aborts the run, and
// a run that does not end is a timeout.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "whole_run.h"

namespace {

constexpr uint8_t full_width_marker = 0x80;

[[noreturn]] void fail(const char *what) {
  // The abort is the finding; whether its note reached the log changes nothing.
  (void)std::fprintf(stderr, "linelimit_fuzz: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int16_t width = static_cast<int16_t>(data[0] < 128 ? data[0] : data[0] - 256);
  size_t start = 1;
  if (data[0] == full_width_marker && size >= 3) {
    width = static_cast<int16_t>(data[1] | data[2] << 8);
    start = 3;
  }
  const std::string text(data + start, data + size);
  const whole_run outcome = run_on_text(width, text);
  if (outcome.status != 0) fail("the run did not end with status 0");
  if (!outcome.shown.empty()) fail("the run showed something");
  if (outcome.work_file_left) fail("the work file was left behind");
  const std::string broken = broken_promise(text, width, outcome.result);
  if (!broken.empty()) fail(broken.c_str());
  return 0;
}
