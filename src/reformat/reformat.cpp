#include "reformat/reformat.h"

int16_t width;
bool last_line_empty;

namespace {

void replace_tabs(working_line &line) {
  for (uint32_t index = 0; index < line.length; ++index)
    if (line.characters[index] == tab) line.characters[index] = blank;
}

// Narrows text to the characters between the leading and the trailing blanks.
void trim_blanks(const char *&text, uint32_t &length) {
  while (length > 0 && text[0] == blank) {
    ++text;
    --length;
  }
  while (length > 0 && text[length - 1] == blank) --length;
}

// The 1-based position of the blank to break a piece at that is longer than the width: the
// rightmost blank at or before the width, else the first one after it, so a word longer than
// the width stays whole; 0 when the piece holds no blank at all.
uint32_t find_break(const char *text, uint32_t length) {
  const uint32_t limit = static_cast<uint32_t>(width);
  // The scan starts at the width, not one past it: a head is at most width - 1 characters.
  for (uint32_t position = limit; position >= 1; --position)
    if (text[position - 1] == blank) return position;
  for (uint32_t position = limit + 1; position <= length; ++position)
    if (text[position - 1] == blank) return position;
  return 0;
}

bool fits(uint32_t length) {
  return length == 0 || width < 1 || length <= static_cast<uint32_t>(width);
}

} // namespace

void reformat_line(working_line &line) {
  replace_tabs(line);
  const char *text = line.characters;
  uint32_t length = line.length;
  trim_blanks(text, length);
  while (!fits(length)) {
    uint32_t position = find_break(text, length);
    if (position == 0) break;
    // Only the one blank at the break goes; its neighbours stay with the head or the tail.
    write_out_line(text, position - 1);
    text += position;
    length -= position;
  }
  write_out_line(text, length);
}

void write_out_line(const char *text, uint32_t length) {
  if (length == 0 && last_line_empty) return;
  write_line(work_file, text, length);
  check_io(check_point::line_written);
  last_line_empty = length == 0;
}
