// SPDX-License-Identifier: MIT
// The lines that lie whole in the source's buffer, reformatted where they lie from the marks of
// one pass over the buffer (the marked view): the same lines as reading each and reformat_line
// would give.
#include "reformat/line_views.h"
#include "reformat/long_lines.h"
#include "reformat/reformat.h"

void reformat_lines_in_place(text_file &source) {
  // A build that does not read lines in place leaves out the rest as dead code. Within a line
  // that goes on, the source's position is inside that line.
  if (!lines_given_in_place || long_line_open()) return;
  marked_line found{};
  while (find_marked_line(source, found)) {
    take_marked_line(source, found);
    const inner_span inner = trimmed(found, found.length);
    write_in_pieces(found, inner.first, inner.end - inner.first);
  }
}
