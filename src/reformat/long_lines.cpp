// SPDX-License-Identifier: MIT
#include "reformat/long_lines.h"

#if LINELIMIT_LONG_LINES
#include "reformat/line_views.h"
#include "textfile/utf8.h"

namespace {

// The held piece must take every character that a break can be searched back over: one width's
// columns and the character past them, at most 4 bytes a column. Only characters of no column can
// make a width's text longer; past the capacity, what is held goes out, and no break is searched
// back into it.
constexpr uint32_t widest_width = 0x7FFF;
constexpr uint32_t longest_character = 4;
constexpr uint32_t held_capacity = longest_character * (widest_width + 1);

// The piece of the current output line still to be decided, from start to end, with the blanks
// after it counted rather than kept: they are trailing if the line ends next.
struct long_line {
  bool line_started;        // a character other than a blank has come: no more blanks are leading
  bool output_line_open;    // the start of the output line went out, with no line end yet
  uint32_t written_columns; // of that start, up to one past the width
  uint64_t blanks_after;
  uint32_t start;
  uint32_t end;
  char characters[held_capacity];
};
long_line held;

void hold_characters(const char *text, uint64_t count);
void break_held_piece(bool line_ends);

} // namespace

bool long_line_under_way;

void reformat_long_line_part(const working_line &line) {
  long_line_under_way = true;
  const inner_span inner = trimmed(copied_view{&line, 0}, line.length);
  // Blanks before the part's first inner character lead the line, or stand between characters.
  if (held.line_started) held.blanks_after += inner.first;
  if (inner.end != inner.first) {
    // The blanks counted so far now stand between characters.
    hold_characters(nullptr, held.blanks_after);
    held.blanks_after = 0;
    hold_characters(line.text + inner.first, inner.end - inner.first);
    held.line_started = true;
  }
  held.blanks_after += line.length - inner.end;
  if (line.goes_on) return;
  break_held_piece(true);
  close_long_line();
}

void close_long_line() {
  long_line_under_way = false;
  held.line_started = false;
  held.output_line_open = false;
  held.written_columns = 0;
  held.blanks_after = 0;
  held.start = 0;
  held.end = 0;
}

namespace {

// Moves the held piece to the start of its room and gives the room left behind it.
uint32_t held_room() {
  if (held.start != 0) {
    for (uint32_t index = held.start; index < held.end; ++index)
      held.characters[index - held.start] = held.characters[index];
    held.end -= held.start;
    held.start = 0;
  }
  return held_capacity - held.end;
}

// Adds count characters to the held piece, or count blanks where text is null, and breaks it as
// far as they decide. Another character follows them, so none is trailing.
void hold_characters(const char *text, uint64_t count) {
  while (count != 0) {
    const uint32_t room = held_room();
    uint32_t taken = count < room ? static_cast<uint32_t>(count) : room;
    // A character is never cut: its columns are counted whole.
    if (text != nullptr && taken < count && widths_count_columns())
      taken -= cut_sequence_bytes(text, taken);
    char *to = held.characters + held.end;
    for (uint32_t index = 0; index < taken; ++index)
      to[index] = text == nullptr ? blank : text[index];
    held.end += taken;
    if (text != nullptr) text += taken;
    count -= taken;
    break_held_piece(false);
  }
}

// Ends the output line with the text: a line whose start went out before is never empty.
void end_output_line(const char *text, uint32_t length) {
  const bool empty = !held.output_line_open && length == 0;
  if (!piece_is_written(empty)) return;
  write_line(work_file, text, length);
  piece_written(empty);
  held.output_line_open = false;
  held.written_columns = 0;
}

// Writes out the pieces of the held text that a break ends, and the rest of the line where it
// ends. Where the line goes on, text that no break can end within the width, because it holds no
// blank or is past the width already, goes out as the start of the output line; so does a piece
// that fills the held room.
void break_held_piece(bool line_ends) {
  const held_view view{held.characters};
  piece_break found{};
  for (;;) {
    found = find_break(view, held.start, held.end - held.start, held.written_columns);
    if (found.position == 0) break;
    end_output_line(held.characters + held.start, found.position - 1);
    held.start += found.position;
  }
  const char *piece = held.characters + held.start;
  const uint32_t length = held.end - held.start;
  if (line_ends) {
    end_output_line(piece, length);
    return;
  }
  if (length == 0) return;
  // Held on while a later break can still end it within the width.
  const bool within = breaks_lines() && fits(found.units, columns_left(held.written_columns));
  if (within && held_capacity - length >= longest_character) return;
  write_text(work_file, piece, length);
  check_io(check_point::line_written);
  held.output_line_open = true;
  held.written_columns =
      within ? held.written_columns + found.units : static_cast<uint32_t>(width) + 1;
  held.start = held.end;
}

} // namespace
#endif
