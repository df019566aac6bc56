// SPDX-License-Identifier: MIT
// Reading lines: in place in the source file's buffer where one lies whole there, else copied
// into the working line.
#include "textfile/text_buffers.h"
#include "textfile/textfile.h"
#include "textfile/utf8.h"

using namespace text_buffers;

namespace {

// Reads the next buffer's worth. False at the end of the data or when the read failed, which
// leaves the buffer empty and the failure pending.
bool refill(text_file &file) {
  forget_marks(file);
  file.position = 0;
  file.fill_end = 0;
  if (file.mode != file_mode::reading) return false;
  uint16_t count = 0;
  error_number number = platform_read(file.handle, file.buffer, record_size, &count);
  keep_pending(number);
  if (number == 0) file.fill_end = count < record_size ? count : record_size;
  return file.fill_end != 0;
}

bool at_buffer_end(text_file &file) {
  return file.position == file.fill_end;
}

// Consumes the LF of a CR LF line end, the CR already taken.
void consume_line_feed(text_file &file) {
  // A CR that was the buffer's last byte: refill before looking, so a CR LF split across two
  // buffers is still one line end.
  if (at_buffer_end(file) && !refill(file)) return;
  if (file.buffer[file.position] == line_feed) ++file.position;
}

static_assert(window_size <= line_slack && window_size + given_back_limit <= buffer_slack,
              "a window copied from a buffer into a line must fit the slack behind both, also "
              "past the bytes given back to a buffer");

// LF and the end-of-text character differ in this one bit alone, and no other byte becomes that
// character when it is set: with it set in every byte, the one test for it finds LF too.
constexpr char line_feed_to_end_of_text = line_feed ^ end_of_text_character;
static_assert((line_feed_to_end_of_text & (line_feed_to_end_of_text - 1)) == 0 &&
                  (line_feed | line_feed_to_end_of_text) == end_of_text_character,
              "LF and the end-of-text character must differ in one bit, set in the latter");

// The marks of every CR and end-of-text character in the block, and of every LF when mark_bits is
// line_feed_to_end_of_text rather than 0: where a lone LF ends a line it is found in the same pass,
// at the cost of one more step per block.
block_marks line_stops(block bytes, char mark_bits) {
  return equal_bytes_either(bytes, carriage_return, with_bits_set(bytes, mark_bits),
                            end_of_text_character);
}

// The bits that line_stops sets under the text conventions of this run.
char line_stop_mark_bits() {
  return taken_conventions.line_feed_ends_line ? line_feed_to_end_of_text : 0;
}

// Copies the bytes before the first line stop among the count, and gives how many that is
// (count when there is none). The copy goes a window at a time, so it may run on past the count
// into the slack behind both buffers; the caller's length leaves those bytes out.
uint16_t copy_up_to_line_stop(char *to, const char *from, uint16_t count) {
  const char mark_bits = line_stop_mark_bits();
  auto stops_in = [mark_bits](block bytes) { return line_stops(bytes, mark_bits); };
  for (uint32_t index = 0; index < count; index += window_size) {
    window_marks stops = copy_window_marking(to + index, from + index, stops_in) &
                         window_bits_of_first(count - index);
    if (stops != 0) return static_cast<uint16_t>(index + first_window_bit(stops));
  }
  return count;
}

// Whether end-of-text characters that other text follows are characters of the text, under this
// run's conventions.
bool end_of_text_may_be_text() {
  return end_of_text_as_text_built && taken_conventions.end_of_text_only_trailing;
}

// Whether the file holds characters to give before its buffer's.
bool keeps_characters(const text_file &file) {
  return end_of_text_as_text_built && (file.kept_end_of_text != 0 || file.kept_byte_count != 0);
}

// Consumes the run of end-of-text characters at the position, however long, counting them: true
// where nothing follows it to the end of the data (or a read failed, which is pending), so that the
// run ends the text; else they are kept, to be given as characters.
bool end_of_text_run_ends_text(text_file &file) {
  uint64_t count = 0;
  for (;;) {
    while (file.position < file.fill_end && file.buffer[file.position] == end_of_text_character) {
      ++file.position;
      ++count;
    }
    if (file.position < file.fill_end) break;
    if (!refill(file)) return true;
  }
  file.kept_end_of_text = count;
  return false;
}

// At a CR, at an LF where a lone LF ends a line, or at an end-of-text character the line ends: a CR
// is consumed with an LF right after it, the LF alone, and an end-of-text character is left for
// every later read. False at any other character, and at end-of-text characters that other text
// follows where those are characters: they are then kept.
bool take_line_end(text_file &file) {
  char next = file.buffer[file.position];
  if (next == carriage_return) {
    ++file.position;
    consume_line_feed(file);
    return true;
  }
  if (next == line_feed && taken_conventions.line_feed_ends_line) {
    ++file.position;
    return true;
  }
  if (next != end_of_text_character) return false;
  return !end_of_text_may_be_text() || end_of_text_run_ends_text(file);
}

// The marks of the source file's buffer, a window a word, made for the whole buffer when a line
// is first looked for in it and kept until its bytes change, so that each byte is marked once.
// There is a word to spare behind the last window's, which the search for the next mark reads. A
// build that does not read lines in place keeps one word of each.
constexpr uint32_t marked_windows =
    lines_given_in_place ? (record_size + window_size - 1) / window_size + 1 : 1;
struct buffer_marks {
  const text_file *file;
  uint32_t end; // the windows before this index are marked
  window_marks stops[marked_windows];
  window_marks others[marked_windows];
  window_marks high[marked_windows];
};
buffer_marks marks;
marking_request record_marking;
static_assert(sizeof(window_marks) == sizeof(uint64_t), "a marked line's marks are 64-bit words");

// Replaces the window's bytes as the marking asked for (request_marking), in place, and marks it:
// its line stops, its bytes other than the unmarked one and its bytes of 128 or more. The stops are
// the same before and after, since neither the replaced byte nor its replacement is one.
void mark_window(char *characters, char mark_bits, marking_request request, uint32_t window) {
  window_marks stops = 0;
  window_marks unmarked = 0;
  window_marks high = 0;
  for (uint32_t index = 0; index < window_size; index += block_size) {
    block bytes =
        with_replaced(load_block(characters + index), request.replaced, request.replacement);
    store_block(characters + index, bytes);
    stops |= static_cast<window_marks>(bits_of(line_stops(bytes, mark_bits))) << index;
    unmarked |= static_cast<window_marks>(bits_of(equal_bytes(bytes, request.unmarked))) << index;
    high |= static_cast<window_marks>(bits_of(high_bytes(bytes))) << index;
  }
  marks.stops[window] = stops;
  marks.others[window] = ~unmarked;
  marks.high[window] = high;
}

// Marks the windows from the end of the marks to the fill end. Out of line: it runs once a
// buffer, and on its own its constants stay in registers.
__attribute__((noinline)) void mark_buffer(text_file &file) {
  const char mark_bits = line_stop_mark_bits();
  const marking_request request = record_marking;
  for (; marks.end < file.fill_end; marks.end += window_size)
    mark_window(file.buffer + marks.end, mark_bits, request, marks.end / window_size);
}

// The index of the first line stop in the buffer from the position on; the fill end or past it
// when there is none before it. The buffer is marked whole the first time, in one pass with no
// branch on the text. Every window starts before the fill end, so it ends within the slack.
uint32_t find_marked_stop(text_file &file) {
  if (marks.file != &file) {
    marks.file = &file;
    marks.end = 0;
  }
  if (marks.end < file.fill_end) mark_buffer(file);
  return first_marked(marks.stops, 0, file.position, marks.end);
}

// The index after the line end at stop, where the next line starts, or 0 when the line end is
// an end-of-text character, or a CR whose next byte lies past the fill end.
uint32_t next_line_start(const text_file &file, uint32_t stop) {
  const char *bytes = file.buffer;
  if (bytes[stop] == carriage_return) {
    if (stop + 1 >= file.fill_end) return 0;
    return stop + (bytes[stop + 1] == line_feed ? 2 : 1);
  }
  return bytes[stop] == line_feed ? stop + 1 : 0;
}

// Gives a line where it lies when it lies whole in the buffer and fits the working line, and
// consumes its line end; false, with nothing taken, otherwise. A CR that is the buffer's last
// byte does not count: looking for its LF would refill the buffer under the line.
bool take_line_in_place(text_file &file, working_line &line) {
  if (!lines_given_in_place || at_buffer_end(file) || keeps_characters(file)) return false;
  const uint32_t stop = find_marked_stop(file);
  if (stop + 1 >= file.fill_end || stop - file.position > line_capacity) return false;
  // End-of-text characters may turn out to be characters of the line, which then goes on past
  // them.
  if (file.buffer[stop] == end_of_text_character && end_of_text_may_be_text()) return false;
  line.text = file.buffer + file.position;
  line.length = stop - file.position;
  file.position = static_cast<uint16_t>(stop);
  take_line_end(file);
  return true;
}

void give_back_cut_character(text_file &file, const char *characters, uint32_t &length);

// Gives the characters kept, in their order, as far as the line has room: a full line's given
// back start of a character (at most 3 bytes, which always fit the next line), then the end-of-text
// characters.
void take_kept_characters(text_file &file, char *characters, uint32_t capacity, uint32_t &length) {
  for (uint32_t index = 0; index < file.kept_byte_count; ++index)
    characters[length++] = file.kept_bytes[index];
  file.kept_byte_count = 0;
  for (; file.kept_end_of_text != 0 && length < capacity; --file.kept_end_of_text)
    characters[length++] = end_of_text_character;
}

} // namespace

bool text_buffers::take_line(text_file &file, char *characters, uint32_t capacity,
                             uint32_t &length) {
  for (;;) {
    if (keeps_characters(file)) {
      take_kept_characters(file, characters, capacity, length);
      if (file.kept_end_of_text != 0) return false;
    }
    if (at_buffer_end(file) && !refill(file)) return true;
    if (length == capacity) {
      if (take_line_end(file)) return true;
      give_back_cut_character(file, characters, length);
      return false;
    }
    uint32_t room = capacity - length;
    uint32_t available = file.fill_end - file.position;
    uint16_t count = static_cast<uint16_t>(available > room ? room : available);
    uint16_t taken = copy_up_to_line_stop(characters + length, file.buffer + file.position, count);
    length += taken;
    file.position = static_cast<uint16_t>(file.position + taken);
    if (taken < count && take_line_end(file)) return true;
  }
}

namespace {

// Where the text is UTF-8, a full line that goes on gives the start of a character that its end
// cuts short (at most 3 bytes) back to the buffer, so that the CR LF between this line and the
// next never falls inside a character. The bytes before the position are consumed and may be
// written over; where fewer lie there, the rest of the buffer moves up into the slack.
void give_back_cut_character(text_file &file, const char *characters, uint32_t &length) {
  if (!utf8_columns_built || !taken_conventions.utf8_columns) return;
  const uint32_t count = cut_sequence_bytes(characters, length);
  length -= count;
  // With end-of-text characters kept, the bytes come back before them, so they are kept too.
  if (keeps_characters(file)) {
    for (uint32_t index = 0; index < count; ++index)
      file.kept_bytes[index] = characters[length + index];
    file.kept_byte_count = static_cast<uint8_t>(count);
    return;
  }
  forget_marks(file);
  if (count > file.position) {
    const uint32_t shift = count - file.position;
    for (uint32_t index = file.fill_end; index > file.position; --index)
      file.buffer[index - 1 + shift] = file.buffer[index - 1];
    file.position = static_cast<uint16_t>(file.position + shift);
    file.fill_end = static_cast<uint16_t>(file.fill_end + shift);
  }
  file.position = static_cast<uint16_t>(file.position - count);
  for (uint32_t index = 0; index < count; ++index)
    file.buffer[file.position + index] = characters[length + index];
}

} // namespace

// Called wherever the bytes of a buffer change other than by the marking itself.
void text_buffers::forget_marks(const text_file &file) {
  if (marks.file == &file) marks.end = 0;
}

void read_source_line(text_file &file, working_line &line) {
  line.text = line.characters;
  line.length = 0;
  line.goes_on = false;
  if (pending_number != 0 || take_line_in_place(file, line)) return;
  line.goes_on = !take_line(file, line.characters, line_capacity, line.length);
}

bool end_of_text(text_file &file) {
  if (pending_number != 0) return true;
  if (keeps_characters(file)) return false;
  if (at_buffer_end(file) && !refill(file)) return true;
  if (file.buffer[file.position] != end_of_text_character) return false;
  return !end_of_text_may_be_text() || end_of_text_run_ends_text(file);
}

bool find_marked_line(text_file &file, marked_line &found) {
  if (!lines_given_in_place || pending_number != 0 || keeps_characters(file)) return false;
  const uint32_t position = file.position;
  const uint32_t stop = find_marked_stop(file);
  if (stop >= file.fill_end) return false;
  if (line_capacity < record_size && stop - position > line_capacity) return false;
  const uint32_t next = next_line_start(file, stop);
  if (next == 0) return false;
  found = {file.buffer + position, stop - position, next, position, marks.others, marks.high};
  return true;
}

void request_marking(marking_request request) {
  record_marking = request;
  // Marks made under another request are stale.
  marks.file = nullptr;
}

void take_marked_line(text_file &file, const marked_line &line) {
  file.position = static_cast<uint16_t>(line.next);
}
