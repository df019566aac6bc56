// linelimit.exe under wine: what the Windows build does beyond the shared end-to-end cases.
#include <gtest/gtest.h>

#include <filesystem>

#include "tool_cases.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

class WindowsEndToEnd : public scratch_directory_test {};

// The words come from the C runtime: quotes group a name with blanks, and a wildcard is an
// ordinary character rather than a list of the files it matches.
TEST_F(WindowsEndToEnd, WordsAreTheRuntimesArguments) {
  write_file(path("my notes.txt"), "one two");
  tool_result result = run({"4", "my notes.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(read_file(path("my notes.txt")), "one\r\ntwo\r\n");

  EXPECT_EQ(run({"4", "my missing.txt"}).output, "File my missing.txt not found!\r\n");

  result = run({"4", "*.txt", "extra"});
  EXPECT_EQ(result.output, "File *.txt not found!\r\n");
  EXPECT_EQ(read_file(path("my notes.txt")), "one\r\ntwo\r\n");
  EXPECT_FALSE(fs::exists(path("auxi")));
}

// Widths count display columns where the ANSI code page is 65001, and bytes elsewhere (under
// wine the code page comes from the locale, 1252 here, or from the program's manifest).
TEST_F(WindowsEndToEnd, CodePage65001CountsColumns) {
  write_file(path("notes.txt"), utf8_text);
  EXPECT_EQ(run({"10", "notes.txt"}).status, 0);
  EXPECT_EQ(read_file(path("notes.txt")), utf8_text_in_bytes);
  write_file(path("notes.txt"), utf8_text);
  tool_options options;
  options.binary = LINELIMIT_UTF8_BINARY;
  EXPECT_EQ(run({"10", "notes.txt"}, options).status, 0);
  EXPECT_EQ(read_file(path("notes.txt")), utf8_text_in_columns);
}

TEST_F(WindowsEndToEnd, DeviceNamesAreRefused) {
  for (const std::string name : {"NUL", "nul", "CON"}) {
    tool_result result = run({"72", name});
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_EQ(result.output, "File " + name + " not found!\r\n") << name;
    EXPECT_FALSE(fs::exists(path("auxi"))) << name;
  }
}

// The console control handler, reached while the tool waits for Enter. The break comes well
// after wine has started the tool, so that the handler is in place.
TEST_F(WindowsEndToEnd, BreakWhileWaitingForEnterEndsWith255) {
  tool_options options;
  options.hold_input_open = true;
  options.interrupt_after_ms = 2000;
  tool_result result = run({"72"}, options);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.output, "");
}

// For wine the tmpfs is a directory of the same drive, but the move onto it fails as not the
// same device.
class WindowsOtherVolume : public small_tmpfs_test {};

TEST_F(WindowsOtherVolume, SourceOnAnotherVolumeIsReplaced) {
  write_file(path("mnt/notes.txt"), "one two");
  EXPECT_EQ(run({"4", "mnt/notes.txt"}).status, 0);
  EXPECT_EQ(read_file(path("mnt/notes.txt")), "one\r\ntwo\r\n");
  EXPECT_FALSE(fs::exists(path("auxi")));
  EXPECT_EQ(std::distance(fs::directory_iterator(path("mnt")), fs::directory_iterator()), 1)
      << "no copy is left beside the result";
}

} // namespace
