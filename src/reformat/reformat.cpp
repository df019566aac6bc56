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

// Narrows text to the characters between the leading and the trailing blanks, a block at a time
// while whole blocks are blank, then to the first (or last) other character in the block.
void trim_blanks(const char *&text, uint32_t &length) {
  while (length >= block_size) {
    block_marks others = other_bytes(load_block(text), blank);
    uint32_t skipped = others != 0 ? first_mark(others) : block_size;
    text += skipped;
    length -= skipped;
    if (others != 0) break;
  }
  while (length > 0 && text[0] == blank) {
    ++text;
    --length;
  }
  while (length >= block_size) {
    block_marks others = other_bytes(load_block(text + length - block_size), blank);
    length -= others != 0 ? block_size - 1 - last_mark(others) : block_size;
    if (others != 0) break;
  }
  while (length > 0 && text[length - 1] == blank) --length;
}

// The 1-based position of the blank to break a piece at that is longer than the width: the
// rightmost blank at or before the width, else the first one after it, so a word longer than
// the width stays whole; 0 when the piece holds no blank at all.
uint32_t find_break(const char *text, uint32_t length) {
  // The scan starts at the width, not one past it: a head is at most width - 1 characters.
  uint32_t end = static_cast<uint32_t>(width);
  for (; end >= block_size; end -= block_size) {
    block_marks blanks = equal_bytes(load_block(text + end - block_size), blank);
    if (blanks != 0) return end - block_size + last_mark(blanks) + 1;
  }
  for (; end >= 1; --end)
    if (text[end - 1] == blank) return end;
  uint32_t start = static_cast<uint32_t>(width);
  for (; length - start >= block_size; start += block_size) {
    block_marks blanks = equal_bytes(load_block(text + start), blank);
    if (blanks != 0) return start + first_mark(blanks) + 1;
  }
  for (; start < length; ++start)
    if (text[start] == blank) return start + 1;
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
