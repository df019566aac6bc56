// SPDX-License-Identifier: MIT
#include "whole_run.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "reformat/column_table.h"
#include "reformat/long_lines.h"
#include "run/run.h"
#include "test_platform.h"
#include "textfile/textfile.h"

namespace {

// The bytes that may only move, appear or go between input and output: tab, LF, CR, blank.
bool is_layout(char character) {
  return character == tab || character == line_feed || character == carriage_return ||
         character == blank;
}

std::string without_layout(const std::string &text) {
  std::string kept;
  for (char character : text)
    if (!is_layout(character)) kept += character;
  return kept;
}

std::string quoted(const std::string &line) {
  std::string shown = "\"";
  for (char byte : line) {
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
  std::string changed = text;
  for (size_t index = 0; index < changed.size(); ++index)
    if (changed[index] == '\n' && (index == 0 || text[index - 1] != '\r')) changed[index] = '\r';
  return changed;
}

// UTF-8 written out plainly: the characters of a text as the column rule sees them, each a
// well-formed sequence or a single byte, with the columns it takes.
struct text_character {
  size_t start;
  size_t length;
  size_t columns;
};

// The code point of the well-formed sequence of length bytes at start, or -1.
long well_formed_code_point(std::string_view text, size_t start, size_t length) {
  const auto lead = static_cast<unsigned char>(text[start]);
  if (start + length > text.size()) return -1;
  long code_point = lead & (0xFF >> (length + 1));
  for (size_t index = 1; index < length; ++index) {
    const auto byte = static_cast<unsigned char>(text[start + index]);
    if ((byte & 0xC0) != 0x80) return -1;
    code_point = code_point << 6 | (byte & 0x3F);
  }
  const long shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < shortest[length] || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
      code_point > 0x10FFFF)
    return -1;
  return code_point;
}

size_t sequence_length_by_lead(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

size_t code_point_columns(long code_point) {
  // The first range that ends at or after the code point is the only one that may hold it.
  const column_range *range = std::lower_bound(
      std::begin(column_ranges), std::end(column_ranges), code_point,
      [](const column_range &each, long point) { return static_cast<long>(each.last) < point; });
  if (range != std::end(column_ranges) && code_point >= static_cast<long>(range->first))
    return range->columns;
  return 1;
}

text_character character_at(std::string_view text, size_t start) {
  const size_t length = sequence_length_by_lead(static_cast<unsigned char>(text[start]));
  const long code_point = length == 0 ? -1 : well_formed_code_point(text, start, length);
  if (code_point < 0) return {start, 1, 1};
  return {start, length, code_point_columns(code_point)};
}

std::vector<text_character> characters_of(const std::string &text) {
  std::vector<text_character> characters;
  for (size_t start = 0; start < text.size(); start += characters.back().length)
    characters.push_back(character_at(text, start));
  return characters;
}

size_t columns_of(const std::string &text) {
  size_t columns = 0;
  for (const text_character &character : characters_of(text)) columns += character.columns;
  return columns;
}

// The well-formed sequences of the text, in order.
std::vector<std::string> multibyte_characters(const std::string &text) {
  std::vector<std::string> found;
  for (const text_character &character : characters_of(text))
    if (character.length > 1) found.push_back(text.substr(character.start, character.length));
  return found;
}

// True when the bytes are the start of some well-formed sequence, cut short: completed with
// the lowest or the highest continuation bytes, one of the two is well-formed.
bool is_cut_sequence(const std::string &bytes) {
  const size_t length = sequence_length_by_lead(static_cast<unsigned char>(bytes[0]));
  if (length <= bytes.size()) return false;
  const std::string lowest = bytes + std::string(length - bytes.size(), '\x80');
  const std::string highest = bytes + std::string(length - bytes.size(), '\xbf');
  return well_formed_code_point(lowest, 0, length) >= 0 ||
         well_formed_code_point(highest, 0, length) >= 0;
}

// How many bytes a working line of the capacity takes from the rest of a long line: in UTF-8,
// a sequence that the capacity would cut goes on in the next working line.
size_t working_line_length(const std::string &rest, bool utf8_columns) {
  size_t length = line_capacity;
  if (!utf8_columns) return length;
  for (size_t back = 1; back <= 3; ++back)
    if (is_cut_sequence(rest.substr(length - back, back))) return length - back;
  return length;
}

// The text that the end-of-text characters leave: all before the first, or, where marks end the
// text only trailing, all but the run of marks that nothing else follows.
std::string text_before_end(const std::string &input, text_conventions rules) {
  if (!rules.end_of_text_only_trailing) return input.substr(0, input.find('\x1a'));
  const size_t last_other = input.find_last_not_of('\x1a');
  return last_other == std::string::npos ? "" : input.substr(0, last_other + 1);
}

// The source's working lines, read by the rules written out plainly on strings.
std::vector<std::string> source_lines(const std::string &input, text_conventions rules) {
  std::string text = text_before_end(input, rules);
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
  if (!current.empty() || lines.empty()) lines.push_back(current);
  // A line is reformatted whole, whatever its length, unless the build reads a line longer than
  // the working line as further lines of that many characters.
  if (long_lines_built) return lines;
  std::vector<std::string> working_lines;
  for (const std::string &line : lines) {
    size_t start = 0;
    for (; line.size() - start > line_capacity;) {
      const size_t length = working_line_length(line.substr(start), rules.utf8_columns);
      working_lines.push_back(line.substr(start, length));
      start += length;
    }
    working_lines.push_back(line.substr(start));
  }
  return working_lines;
}

// A line as it is broken: every tab a blank, and no blank at either end.
std::string trimmed(std::string line) {
  for (char &character : line)
    if (character == '\t') character = ' ';
  const size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? ""
                                    : line.substr(first, line.find_last_not_of(' ') + 1 - first);
}

// How many bytes of the text its first line takes with its line end.
size_t first_line_length(const std::string &input, text_conventions rules) {
  std::string text = text_before_end(input, rules);
  if (rules.line_feed_ends_line) text = with_lone_line_feeds_as_carriage_returns(text);
  const size_t stop = text.find('\r');
  if (stop == std::string::npos) return text.size();
  return stop + 1 + (stop + 1 < text.size() && text[stop + 1] == '\n' ? 1 : 0);
}

} // namespace

fuzz_input decoded(const uint8_t *data, size_t size) {
  constexpr uint8_t utf8_columns_bit = 0x01;
  constexpr uint8_t line_feed_ends_line_bit = 0x02;
  constexpr uint8_t marks_end_only_trailing_bit = 0x04;
  constexpr uint8_t first_line_at_record_edge_bit = 0x08;
  constexpr uint8_t width_from_first_line_bit = 0x10;
  constexpr uint8_t full_width_marker = 0x80;
  if (size == 0) return {0, {}, ""};
  const uint8_t flags = data[0];
  fuzz_input input{
      0, {(flags & line_feed_ends_line_bit) != 0, (flags & utf8_columns_bit) != 0}, ""};
  input.rules.end_of_text_only_trailing = (flags & marks_end_only_trailing_bit) != 0;
  ++data;
  --size;
  if (size >= 3 && data[0] == full_width_marker) {
    input.width = static_cast<int16_t>(data[1] | data[2] << 8);
    input.text.assign(data + 3, data + size);
  } else if (size != 0) {
    input.width = static_cast<int16_t>(data[0] < 128 ? data[0] : data[0] - 256);
    input.text.assign(data + 1, data + size);
  }
  if ((flags & width_from_first_line_bit) != 0) {
    const std::string first_line = trimmed(source_lines(input.text, input.rules).front());
    const size_t reach = input.rules.utf8_columns ? columns_of(first_line) : first_line.size();
    input.width = static_cast<int16_t>(input.width + static_cast<int>(reach));
  }
  if ((flags & first_line_at_record_edge_bit) != 0) {
    const size_t letters =
        (record_size - (first_line_length(input.text, input.rules) + 2) % record_size) %
        record_size;
    input.text = std::string(letters, 'q') + "\r\n" + input.text;
  }
  return input;
}

fuzz_input decoded(const std::string &bytes) {
  std::basic_string<uint8_t> unsigned_bytes(bytes.begin(), bytes.end());
  return decoded(unsigned_bytes.data(), unsigned_bytes.size());
}

whole_run run_on_text(int16_t width, const std::string &bytes, uint16_t read_limit,
                      const std::function<void()> &arrange, text_conventions rules) {
  char width_word[8];
  // "$" and four digits and the null always fit.
  (void)std::snprintf(width_word, sizeof width_word, "$%04X", static_cast<uint16_t>(width));
  test_platform::reset();
  test_platform::set_words({width_word, "text"});
  test_platform::set_file("text", bytes);
  test_platform::limit_reads_to(read_limit);
  test_platform::set_conventions(rules);
  if (arrange) arrange();
  whole_run outcome;
  outcome.status = test_platform::run_until_exit(run);
  outcome.shown = test_platform::standard_output();
  outcome.result = test_platform::file("text").value_or("(the file is gone)");
  outcome.work_file_left = test_platform::file("auxi").has_value();
  return outcome;
}

std::string utf8_sequence(uint32_t code_point) {
  const auto continuation = [&](int shift) {
    return static_cast<char>(0x80 | (code_point >> shift & 0x3F));
  };
  if (code_point < 0x800) return {static_cast<char>(0xC0 | code_point >> 6), continuation(0)};
  if (code_point < 0x10000)
    return {static_cast<char>(0xE0 | code_point >> 12), continuation(6), continuation(0)};
  return {static_cast<char>(0xF0 | code_point >> 18), continuation(12), continuation(6),
          continuation(0)};
}

size_t display_columns(const std::string &text) {
  return columns_of(text);
}

std::string broken_promise(const std::string &input, int16_t width, const std::string &output,
                           text_conventions rules) {
  const bool utf8_columns = rules.utf8_columns;
  const std::string text = text_before_end(input, rules);
  if (without_layout(text) != without_layout(output)) return "text was lost, added or reordered";
  if (utf8_columns && multibyte_characters(text) != multibyte_characters(output))
    return "a UTF-8 character was split";
  if (output.size() < 2 || output.compare(output.size() - 2, 2, "\r\n") != 0)
    return "the output does not end with CR LF";
  if (output.find('\t') != std::string::npos) return "a tab is left";
  if (!rules.end_of_text_only_trailing && output.find('\x1a') != std::string::npos)
    return "an end-of-text character is left";
  bool last_empty = false;
  for (size_t start = 0, line_number = 1; start < output.size(); ++line_number) {
    const size_t end = output.find(carriage_return, start);
    if (end == std::string::npos || end + 1 == output.size() || output[end + 1] != line_feed)
      return "line " + std::to_string(line_number) + " does not end with CR LF";
    const std::string line = output.substr(start, end - start);
    if (rules.line_feed_ends_line && line.find(line_feed) != std::string::npos)
      return "line " + std::to_string(line_number) + " " + quoted(line) + " holds a lone LF";
    if (line.empty() && last_empty)
      return "lines " + std::to_string(line_number - 1) + " and " + std::to_string(line_number) +
             " are both empty";
    const size_t line_width = utf8_columns ? columns_of(line) : line.size();
    if (width >= 1 && line_width > static_cast<size_t>(width) &&
        line.find(' ') != std::string::npos)
      return "line " + std::to_string(line_number) + " " + quoted(line) + " is wider than " +
             std::to_string(width) + " and holds a blank";
    last_empty = line.empty();
    start = end + 2;
  }
  return "";
}

namespace {

// The index of the blank to break a line at that is wider than the width: the rightmost whose own
// column is at most the width, else the first after it; npos when it holds none.
size_t blank_to_break_at(std::string_view line, size_t width, bool utf8_columns) {
  if (!utf8_columns) {
    // The head is at most width - 1 characters; failing that, the shortest head the blanks give.
    const size_t blank_index = line.rfind(' ', width - 1);
    return blank_index != std::string::npos ? blank_index : line.find(' ', width);
  }
  size_t column = 1;
  size_t rightmost = std::string::npos;
  for (size_t start = 0; start < line.size();) {
    const text_character character = character_at(line, start);
    if (line[start] == ' ') {
      if (column > width) return rightmost != std::string::npos ? rightmost : start;
      rightmost = start;
    }
    column += character.columns;
    start += character.length;
  }
  return rightmost;
}

bool wider_than(std::string_view line, size_t width, bool utf8_columns) {
  if (!utf8_columns) return line.size() > width;
  size_t columns = 0;
  for (size_t start = 0; start < line.size() && columns <= width;) {
    const text_character character = character_at(line, start);
    columns += character.columns;
    start += character.length;
  }
  return columns > width;
}

} // namespace

std::string expected_result(const std::string &input, int16_t width, text_conventions rules) {
  const bool utf8_columns = rules.utf8_columns;
  std::string result;
  bool last_empty = false;
  auto put = [&](const std::string &line) {
    if (line.empty() && last_empty) return;
    result += line + "\r\n";
    last_empty = line.empty();
  };
  for (const std::string &source_line : source_lines(input, rules)) {
    const std::string whole = trimmed(source_line);
    std::string_view line = whole;
    while (width >= 1 && wider_than(line, static_cast<size_t>(width), utf8_columns)) {
      const size_t blank_index = blank_to_break_at(line, static_cast<size_t>(width), utf8_columns);
      if (blank_index == std::string::npos) break;
      put(std::string(line.substr(0, blank_index)));
      line.remove_prefix(blank_index + 1);
    }
    put(std::string(line));
  }
  return result;
}
