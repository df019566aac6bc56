// SPDX-License-Identifier: MIT
// Arbitrary bytes through a whole run of the tool over the test platform, as the text
// conventions, a width and a text (see decoded). Any broken promise aborts the run, and a run that
// does not end is a timeout.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "whole_run.h"

namespace {

[[noreturn]] void fail(const char *what) {
  // The abort is the finding; whether its note reached the log changes nothing.
  (void)std::fprintf(stderr, "linelimit_fuzz: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const fuzz_input input = decoded(data, size);
  const whole_run outcome = run_on_text(input.width, input.text, 0, {}, input.rules);
  if (outcome.status != 0) fail("the run did not end with status 0");
  if (!outcome.shown.empty()) fail("the run showed something");
  if (outcome.work_file_left) fail("the work file was left behind");
  const std::string broken = broken_promise(input.text, input.width, outcome.result, input.rules);
  if (!broken.empty()) fail(broken.c_str());
  // The promises leave room for a wrong result that keeps them all, such as a break made short
  // of the width: the result must also be the one the plain second implementation gives.
  if (outcome.result != expected_result(input.text, input.width, input.rules))
    fail("the result differs from the plain implementation's");
  return 0;
}
