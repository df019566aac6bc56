// SPDX-License-Identifier: MIT
// Lines as read: the copied view's own answers, and the road of a line through the rules.
#include "reformat/reformat.h"

#include "reformat/line_views.h"
#include "reformat/long_lines.h"
#include "textfile/utf8.h"

void replace_tabs(working_line &line) {
  static_assert(block_size <= line_slack, "a line's last block must fit its slack");
  char *characters = line.text;
  for (uint32_t index = 0; index < line.length; index += block_size)
    store_block(characters + index, with_replaced(load_block(characters + index),
                                                  replaced_character, replacement_character));
}

namespace {

// The index of the first byte of 128 or more from index on, looking a window and then a block
// at a time at least as far as needed; end when there is none before the line's end. A window
// may reach past the end into the line's slack: what it finds there does not count.
uint32_t first_multibyte(const char *characters, uint32_t index, uint32_t needed, uint32_t end) {
  static_assert(window_size <= line_slack,
                "a window from before the line's end must fit the slack");
  for (; index < needed; index += window_size) {
    block any_high = load_block(characters + index);
    for (uint32_t offset = block_size; offset < window_size; offset += block_size)
      any_high |= load_block(characters + index + offset);
    if (high_bytes(any_high) != 0) break;
  }
  for (; index < needed; index += block_size) {
    block_marks high = high_bytes(load_block(characters + index));
    if (high != 0) {
      const uint32_t found = index + first_mark(high);
      return found < end ? found : end;
    }
  }
  return index < end ? index : end;
}

} // namespace

// The bytes are looked at a window or a block at a time, each once over the pieces of a line,
// and only as far as the pieces ask.
bool holds_multibyte(copied_view &view, uint32_t start, uint32_t end) {
  if (view.single_bytes_end < start) view.single_bytes_end = start;
  if (view.single_bytes_end < end)
    view.single_bytes_end =
        first_multibyte(view.line->text, view.single_bytes_end, end, view.line->length);
  return view.single_bytes_end < end;
}

void start_reformatting(int16_t wanted_width) {
  width = wanted_width;
  empty_lines_before = {};
  close_long_line();
  request_marking(marking_of_records);
}

void reformat_line(working_line &line) {
  replace_tabs(line);
  if (long_lines_built && (line.goes_on || long_line_open())) {
    reformat_long_line_part(line);
    return;
  }
  copied_view view{&line, 0};
  const inner_span inner = trimmed(view, line.length);
  write_in_pieces(view, inner.first, inner.end - inner.first);
}
