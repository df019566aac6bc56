// The whole run over the test platform, with its 128-byte records, against the rules stated
// plainly a character at a time: the word-at-a-time scans and copies must give the same bytes.
#include <gtest/gtest.h>

#include "run/run.h"
#include "test_platform.h"
#include "textfile/textfile.h"

namespace {

std::vector<std::string> reference_lines(const std::string &source) {
  std::vector<std::string> lines;
  size_t next = 0;
  auto at_end = [&] { return next == source.size() || source[next] == end_of_text_mark; };
  do {
    std::string line;
    while (next < source.size()) {
      char character = source[next];
      if (character == carriage_return) {
        ++next;
        if (next < source.size() && source[next] == line_feed) ++next;
        break;
      }
      if (character == end_of_text_mark || line.size() == line_capacity) break;
      line += character;
      ++next;
    }
    lines.push_back(line);
  } while (!at_end());
  return lines;
}

std::string reference_result(const std::string &source, int wanted_width) {
  std::string result;
  bool last_empty = false;
  auto write_out = [&](const std::string &text) {
    if (text.empty() && last_empty) return;
    result += text + "\r\n";
    last_empty = text.empty();
  };
  for (std::string line : reference_lines(source)) {
    for (char &character : line)
      if (character == tab) character = blank;
    size_t first = line.find_first_not_of(blank);
    line = first == std::string::npos
               ? ""
               : line.substr(first, line.find_last_not_of(blank) + 1 - first);
    while (!line.empty() && wanted_width >= 1 && line.size() > static_cast<size_t>(wanted_width)) {
      size_t position = 0;
      for (size_t place = static_cast<size_t>(wanted_width); place >= 1 && position == 0; --place)
        if (line[place - 1] == blank) position = place;
      for (size_t place = static_cast<size_t>(wanted_width) + 1;
           place <= line.size() && position == 0; ++place)
        if (line[place - 1] == blank) position = place;
      if (position == 0) break;
      write_out(line.substr(0, position - 1));
      line = line.substr(position);
    }
    write_out(line);
  }
  return result;
}

std::string core_result(const std::string &source, int wanted_width) {
  test_platform::reset();
  test_platform::set_file("in", source);
  test_platform::set_words({std::to_string(wanted_width), "in"});
  EXPECT_EQ(test_platform::run_until_exit(run), 0);
  return test_platform::file("in").value_or("(the source is gone)");
}

// Bytes from a fixed generator, drawn from the characters with a meaning and a few others, so
// that blanks, tabs and line ends fall at every place of a word and of a 128-byte record.
std::string generated_text(uint32_t seed, size_t size, const std::string &alphabet) {
  std::string text;
  while (text.size() < size) {
    seed = seed * 1103515245u + 12345u;
    text += alphabet[(seed >> 16) % alphabet.size()];
  }
  return text;
}

TEST(Reference, RunGivesTheSameBytesAsThePlainRules) {
  const std::string prose = "abcdefghij  \t\t     \r\r\n\r\n\n\x0b";
  std::string seams;
  // A line end, blanks and a tab after every count of characters: each lands at every place of
  // the 128-byte records and of a word in turn.
  for (size_t length = 0; length < 300; ++length)
    seams += std::string(length % 3, blank) + std::string(length, 'w') + "\t \r\n" +
             (length % 2 != 0 ? "\r" : "");
  struct reference_case {
    const char *what;
    std::string source;
  };
  const reference_case cases[] = {
      {"a line end at every place of a record", seams},
      {"mixed short lines", generated_text(1, 20000, prose)},
      {"long lines with few blanks", generated_text(2, 20000, "abcdefghijklmnopqrstuvwxyz \t")},
      {"lines of blanks and tabs", generated_text(3, 5000, "  \t\t\r\nx")},
      {"an end-of-text mark in the middle", generated_text(4, 3000, prose) + "\x1a" + seams},
      {"a line longer than the working line",
       generated_text(5, line_capacity + 3000, "abcdefg hijklmn")},
      {"a working line ending at a CR LF", std::string(line_capacity, 'q') + "\r\nnext"},
  };
  for (const reference_case &test : cases)
    for (int wanted_width : {72, 10, 1, 0, -5, 300})
      ASSERT_EQ(core_result(test.source, wanted_width), reference_result(test.source, wanted_width))
          << test.what << ", width " << wanted_width;
}

} // namespace
