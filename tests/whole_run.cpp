// SPDX-License-Identifier: MIT
#include "whole_run.h"

#include <cstdio>

#include "run/run.h"
#include "test_platform.h"
#include "textfile/textfile.h"

namespace {

// The bytes that may only move, appear or go between input and output: tab, LF, CR, blank.
bool is_layout(char character) {
  return character == tab || character == line_feed || character == carriage_return ||
         character == blank;
}

// Tests compare text with its layout taken out, since a changed blank or line end is allowed but a
// lost, added or moved character is not.
std::string without_layout(const std::string &text) {
  std::string kept;
  for (char character : text)
    if (!is_layout(character)) kept += character;
  return kept;
}

// Quotes and backslashes are escaped along with control and high bytes, so a message shows exactly
// which bytes the line holds.
std::string quoted(const std::string &line) {
  std::string shown = "\"";
  for (char byte : line) {
    // Where char is signed, a byte such as 0xE9 would be negative and print as ffffffe9; the cast
    // makes it \xe9.
    const auto character = static_cast<unsigned char>(byte);
    char escape[8];
    if (character >= 32 && character < 127 && character != '"' && character != '\\') {
      shown += static_cast<char>(character);
    } else {
      // Four characters and the null always fit.
      (void)std::snprintf(escape, sizeof escape, "\\x%02x", character);
      shown += escape;
    }
  }
  return shown + "\"";
}

// Where a lone LF ends a line it does what a lone CR does: every LF that is not the second
// byte of a CR LF becomes a CR.
std::string with_lone_line_feeds_as_carriage_returns(const std::string &text) {
  // The loop looks back into the untouched text, not into the copy. In "a\n\nb" the first LF has
  // already become a CR in the copy, and the second would then pass for the end of a CR LF and
  // stay.
  std::string changed = text;
  for (size_t index = 0; index < changed.size(); ++index)
    if (changed[index] == '\n' && (index == 0 || text[index - 1] != '\r')) changed[index] = '\r';
  return changed;
}

// The source's working lines, read by the rules written out plainly on strings.
std::vector<std::string> source_lines(const std::string &input, text_conventions rules) {
  // Without a mark find gives npos, and substr then takes the whole input.
  std::string text = input.substr(0, input.find('\x1a'));
  // This has to come before the splitting, which ends lines at CR only and keeps any other LF as
  // an ordinary character.
  if (rules.line_feed_ends_line) text = with_lone_line_feeds_as_carriage_returns(text);
  std::vector<std::string> lines;
  std::string current;
  for (size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '\r') {
      current += text[index];
      continue;
    }
    lines.push_back(current);
    current.clear();
    if (index + 1 < text.size() && text[index + 1] == '\n') ++index;
  }
  // A final line end opens no further line, so "a\r\n" gives one line, but empty text still gives
  // one empty line.
  if (!current.empty() || lines.empty()) lines.push_back(current);
  // A line longer than the working line goes on as further lines of that many characters.
  std::vector<std::string> working_lines;
  for (const std::string &line : lines) {
    working_lines.push_back(line.substr(0, line_capacity));
    // A line of exactly line_capacity characters is not continued; one character more gives a
    // second piece of length 1.
    for (size_t start = line_capacity; start < line.size(); start += line_capacity)
      working_lines.push_back(line.substr(start, line_capacity));
  }
  return working_lines;
}

} // namespace

fuzz_input decoded(const uint8_t *data, size_t size) {
  constexpr uint8_t full_width_marker = 0x80;
  if (size == 0) return {0, ""};
  // The marker is followed by the width, low byte first: 80 48 00 gives 72 and the text starts at
  // the fourth byte. With fewer than three bytes the marker is read as the plain width -128.
  if (data[0] == full_width_marker && size >= 3)
    return {static_cast<int16_t>(data[1] | data[2] << 8), std::string(data + 3, data + size)};
  // One byte gives a signed width: 0x48 is 72, 0xFF is -1.
  return {static_cast<int16_t>(data[0] < 128 ? data[0] : data[0] - 256),
          std::string(data + 1, data + size)};
}

fuzz_input decoded(const std::string &bytes) {
  std::basic_string<uint8_t> unsigned_bytes(bytes.begin(), bytes.end());
  return decoded(unsigned_bytes.data(), unsigned_bytes.size());
}

whole_run run_on_text(int16_t width, const std::string &bytes, uint16_t read_limit,
                      const std::function<void()> &arrange, text_conventions rules) {
  // The cast to 16 bits keeps a negative width to four digits: -1 is passed as $FFFF, 72 as $0048.
  char width_word[8];
  // "$" and four digits and the null always fit.
  (void)std::snprintf(width_word, sizeof width_word, "$%04X", static_cast<uint16_t>(width));
  test_platform::reset();
  test_platform::set_words({width_word, "text"});
  test_platform::set_file("text", bytes);
  test_platform::limit_reads_to(read_limit);
  test_platform::set_conventions(rules);
  // Runs after the standard setup, so a test can change any of it before the program starts.
  if (arrange) arrange();
  whole_run outcome;
  outcome.status = test_platform::run_until_exit(run);
  outcome.shown = test_platform::standard_output();
  outcome.result = test_platform::file("text").value_or("(the file is gone)");
  outcome.work_file_left = test_platform::file("auxi").has_value();
  return outcome;
}

// Checks rules that hold for any input without working out the exact result, as expected_result
// does. Returns the first broken rule, or an empty string if none is.
std::string broken_promise(const std::string &input, int16_t width, const std::string &output,
                           text_conventions rules) {
  const std::string text = input.substr(0, input.find('\x1a'));
  if (without_layout(text) != without_layout(output)) return "text was lost, added or reordered";
  if (output.size() < 2 || output.compare(output.size() - 2, 2, "\r\n") != 0)
    return "the output does not end with CR LF";
  if (output.find('\t') != std::string::npos) return "a tab is left";
  if (output.find('\x1a') != std::string::npos) return "an end-of-text mark is left";
  bool last_empty = false;
  for (size_t start = 0, line_number = 1; start < output.size(); ++line_number) {
    const size_t end = output.find(carriage_return, start);
    // The size test comes first so that a CR as the last byte is not followed by a read past it.
    if (end == std::string::npos || end + 1 == output.size() || output[end + 1] != line_feed)
      return "line " + std::to_string(line_number) + " does not end with CR LF";
    const std::string line = output.substr(start, end - start);
    if (rules.line_feed_ends_line && line.find(line_feed) != std::string::npos)
      return "line " + std::to_string(line_number) + " " + quoted(line) + " holds a lone LF";
    if (line.empty() && last_empty)
      return "lines " + std::to_string(line_number - 1) + " and " + std::to_string(line_number) +
             " are both empty";
    // A line over the width is accepted only if it has no blank to break at; a width below 1 sets
    // no limit.
    if (width >= 1 && line.size() > static_cast<size_t>(width) &&
        line.find(' ') != std::string::npos)
      return "line " + std::to_string(line_number) + " " + quoted(line) + " is longer than " +
             std::to_string(width) + " and holds a blank";
    last_empty = line.empty();
    start = end + 2;
  }
  return "";
}

std::string expected_result(const std::string &input, int16_t width, text_conventions rules) {
  std::string result;
  bool last_empty = false;
  // Lines pass through here so that a run of empty ones shrinks to one, even when they come from
  // different source lines.
  auto put = [&](const std::string &line) {
    if (line.empty() && last_empty) return;
    result += line + "\r\n";
    last_empty = line.empty();
  };
  for (std::string line : source_lines(input, rules)) {
    for (char &character : line)
      if (character == '\t') character = ' ';
    // Tabs are already blanks here, so they are trimmed too, and a line of nothing else becomes
    // empty.
    const size_t first = line.find_first_not_of(' ');
    line = first == std::string::npos ? ""
                                      : line.substr(first, line.find_last_not_of(' ') + 1 - first);
    // With width 4, "one two" is cut at index 3 into "one" and "two". "abcdef gh" has no blank in
    // its first four characters, so the search goes forward and gives "abcdef" and "gh".
    while (width >= 1 && line.size() > static_cast<size_t>(width)) {
      // The head is at most width - 1 characters; failing that, the shortest head the blanks give.
      size_t blank_index = line.rfind(' ', static_cast<size_t>(width) - 1);
      if (blank_index == std::string::npos)
        blank_index = line.find(' ', static_cast<size_t>(width));
      if (blank_index == std::string::npos) break;
      put(line.substr(0, blank_index));
      // Only the blank at the cut goes; further blanks after it begin the next line. At least one
      // character is removed each time, so the loop ends.
      line.erase(0, blank_index + 1);
    }
    put(line);
  }
  return result;
}
