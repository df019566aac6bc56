// The command lines, source bytes and expected results that every build of the tool must
// meet alike: the Linux program and the DOS program run the same table.
#pragma once

#include <string>
#include <vector>

inline const std::string usage =
    "Program for limitation of line length. Two parameters needed: length wanted and text "
    "file name.\r\n";

struct tool_case {
  std::vector<std::string> words;
  std::string source; // the bytes of "notes.txt" before the run
  std::string result; // its bytes after
  int status;
  std::string output;
};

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
     "dropped\r\n",
     "a\nb\r\n\r\nc\r\n",
     0,
     ""},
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
