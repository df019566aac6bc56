#include "reformat/reformat.h"

#include "textfile/word_scan.h"

int16_t width;
bool last_line_empty;

namespace {

// A block at a time: each tab's byte is turned into a blank with no branch. The last block
// overlaps the one before it, which holds no tab any more by then.
void replace_tabs(working_line &line) {
  char *characters = line.characters;
  const uint32_t length = line.length;
  if (length < block_size) {
    for (uint32_t index = 0; index < length; ++index)
      if (characters[index] == tab) characters[index] = blank;
    return;
  }
  auto replace_in_block = [&](uint32_t index) {
    store_block(characters + index, with_replaced(load_block(characters + index), tab, blank));
  };
  for (uint32_t index = 0; length - index > block_size; index += block_size)
    replace_in_block(index);
  replace_in_block(length - block_size);
}

// The high bit of every byte of the word that is not a blank.
scan_word other_than_blanks(scan_word word) {
  constexpr scan_word blanks = repeated(blank);
  return ~bytes_equal(word, blanks) & every_byte_high;
}

// Narrows text to the characters between the leading and the trailing blanks, a word at a time
// while whole words are blank, then to the first (or last) other character in the word.
void trim_blanks(const char *&text, uint32_t &length) {
  while (length >= word_size) {
    scan_word others = other_than_blanks(load_word(text));
    uint32_t skipped = others != 0 ? first_marked_byte(others) : word_size;
    text += skipped;
    length -= skipped;
    if (others != 0) break;
  }
  while (length > 0 && text[0] == blank) {
    ++text;
    --length;
  }
  while (length >= word_size) {
    scan_word others = other_than_blanks(load_word(text + length - word_size));
    length -= others != 0 ? word_size - 1 - last_marked_byte(others) : word_size;
    if (others != 0) break;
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
