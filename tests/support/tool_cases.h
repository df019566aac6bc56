// SPDX-License-Identifier: MIT
// The command lines, source bytes and expected results that every build of the tool must
// meet alike: the Linux, Windows and DOS programs run the same table. Where a lone LF is met,
// the result depends on the system's rule for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

inline const std::string usage =
    "Program for limitation of line length. Two parameters needed: length wanted and text "
    "file name.\r\n";

struct tool_case {
  std::vector<std::string> words;
  std::string source; // the bytes of "notes.txt" before the run
  std::string result; // its bytes after under POSIX's and Windows' rules: a lone LF ends a
                      // line, and end-of-text characters end the text only trailing
  int status;
  std::string output;
  // Its bytes after under MS-DOS's rules, where a lone LF is a character of its line and the
  // first mark ends the text, when they differ.
  std::optional<std::string> result_where_line_feed_is_a_character = std::nullopt;
};

inline const std::string &expected_bytes(const tool_case &test, bool line_feed_ends_line) {
  return !line_feed_ends_line && test.result_where_line_feed_is_a_character
             ? *test.result_where_line_feed_is_a_character
             : test.result;
}

// A text as a POSIX system writes it, with LF line ends: paragraphs, indented lines, a run of
// empty lines, a tab and trailing blanks, and one line longer than the width.
inline const std::string line_feed_text = "Harbour survey, second week\n"
                                          "\n"
                                          "    The boats left at dawn.\n"
                                          "    They came back at noon.\n"
                                          "\n"
                                          "\n"
                                          "\n"
                                          "\tThe survey of the eastern breakwater took the whole "
                                          "of the afternoon, since the tide turned early.   \n"
                                          "\n"
                                          "Notes end here.\n";

inline const tool_case tool_cases[] = {
    {{"72", "notes.txt"},
     "\tHello,  world. \r\n\r\n\r\n\r\n  bye\r\n",
     "Hello,  world.\r\n\r\nbye\r\n",
     0,
     ""},
    {{"10", "notes.txt"}, "one two three four five", "one two\r\nthree\r\nfour five\r\n", 0, ""},
    {{"+10", "notes.txt", "extra"},
     "one two three four five",
     "one two\r\nthree\r\nfour five\r\n",
     0,
     ""},
    {{"$A", "notes.txt"}, "one two three four five", "one two\r\nthree\r\nfour five\r\n", 0, ""},
    {{"65546", "notes.txt"}, "one two three four five", "one two\r\nthree\r\nfour five\r\n", 0, ""},
    // Words whose low 16 bits are 10 on either side of the 32-bit edges: only those that fit
    // (decimal signed, "$" in 32 bits) give 10, the others 0.
    {{"2147483658", "notes.txt"}, "one two three four five", "one two three four five\r\n", 0, ""},
    {{"-2147483638", "notes.txt"},
     "one two three four five",
     "one two\r\nthree\r\nfour five\r\n",
     0,
     ""},
    {{"$8000000A", "notes.txt"},
     "one two three four five",
     "one two\r\nthree\r\nfour five\r\n",
     0,
     ""},
    {{"$10000000A", "notes.txt"}, "one two three four five", "one two three four five\r\n", 0, ""},
    {{"10x", "notes.txt"}, "one two three four five", "one two three four five\r\n", 0, ""},
    {{"-0", "notes.txt"}, "one two three four five", "one two three four five\r\n", 0, ""},
    {{"$", "notes.txt"}, "one two three four five", "one two three four five\r\n", 0, ""},
    {{"5", "notes.txt"},
     "abcde fgh\rhttp://x.example/long rest",
     "abcde\r\nfgh\r\nhttp://x.example/long\r\nrest\r\n",
     0,
     ""},
    {{"72", "notes.txt"},
     "a\nb\r\rc\x1a"
     "kept\r\n",
     "a\r\nb\r\n\r\nc\x1a"
     "kept\r\n",
     0,
     "",
     "a\nb\r\n\r\nc\r\n"},
    {{"72", "notes.txt"}, "a\r\n\x1a\x1a\x1a", "a\r\n", 0, ""},
    {{"72", "notes.txt"},
     "a\x1a\x1a"
     "b\r\n\x1a\x1a",
     "a\x1a\x1a"
     "b\r\n",
     0,
     "",
     "a\r\n"},
    {{"72", "notes.txt"},
     "one\r\ntwo\nthree\rfour\n\rfive\r\n\nsix",
     "one\r\ntwo\r\nthree\r\nfour\r\n\r\nfive\r\n\r\nsix\r\n",
     0,
     "",
     "one\r\ntwo\nthree\r\nfour\n\r\nfive\r\n\nsix\r\n"},
    {{"40", "notes.txt"},
     line_feed_text,
     "Harbour survey, second week\r\n"
     "\r\n"
     "The boats left at dawn.\r\n"
     "They came back at noon.\r\n"
     "\r\n"
     "The survey of the eastern breakwater\r\n"
     "took the whole of the afternoon, since\r\n"
     "the tide turned early.\r\n"
     "\r\n"
     "Notes end here.\r\n",
     0,
     "",
     // One line holding every LF, broken at the blanks between them.
     "Harbour survey, second week\n\n    The\r\n"
     "boats left at dawn.\n    They came back\r\n"
     "at noon.\n\n\n\n The survey of the eastern\r\n"
     "breakwater took the whole of the\r\n"
     "afternoon, since the tide turned early.\r\n"
     "  \n\nNotes end here.\n\r\n"},
    {{"72", "notes.txt"}, "", "\r\n", 0, ""},
    {{"72", "notes.txt"}, "\x1a", "\r\n", 0, ""},
    {{"72", "notes.txt"}, "last line without end", "last line without end\r\n", 0, ""},
    {{"72"}, "untouched", "untouched", 0, usage},
    {{}, "untouched", "untouched", 0, usage},
    {{"72", "missing.txt"}, "untouched", "untouched", 0, "File missing.txt not found!\r\n"},
    {{"notes.txt", "72"}, "untouched", "untouched", 0, "File 72 not found!\r\n"},
};

// UTF-8 text with accents and CJK characters, and what "linelimit 10" makes of it: in display
// columns where the system's text is UTF-8, in bytes elsewhere and on MS-DOS.
inline const std::string utf8_text =
    "caf\u00e9 cr\u00e8me\r\n\u4e2d\u6587 \u4e2d\u6587\u4e2d\u6587 \u4e2d\r\n";
inline const std::string utf8_text_in_columns =
    "caf\u00e9 cr\u00e8me\r\n\u4e2d\u6587\r\n\u4e2d\u6587\u4e2d\u6587\r\n\u4e2d\r\n";
inline const std::string utf8_text_in_bytes =
    "caf\u00e9\r\ncr\u00e8me\r\n\u4e2d\u6587\r\n\u4e2d\u6587\u4e2d\u6587\r\n\u4e2d\r\n";
