// SPDX-License-Identifier: MIT
// The Windows room's names, which need no Windows: UTF-16 and UTF-8 turned into each other, and
// the prefixes that the wide calls and the rename by handle take. The wide strings here hold
// UTF-16 units one by one, as Windows' do, whatever the width of this system's wchar_t.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows_names.h"

namespace {

using windows_room::first_character;
using windows_room::system_path;
using windows_room::utf16_from_utf8;
using windows_room::utf8_from_utf16;
using windows_room::verbatim_path;

// Room for any name the room makes: the system's longest path and its prefix.
constexpr size_t capacity = 32768;

std::string utf8_of(const std::wstring &wide, size_t room = capacity) {
  std::vector<char> text(room);
  const long length = utf8_from_utf16(wide.c_str(), text.data(), room);
  if (length < 0) return "(does not fit)";
  EXPECT_EQ(static_cast<size_t>(length), std::string(text.data()).size());
  return text.data();
}

std::wstring utf16_of(const std::string &text, size_t room = capacity) {
  std::vector<wchar_t> wide(room);
  return utf16_from_utf8(text.c_str(), wide.data(), room) ? wide.data() : L"(refused)";
}

std::wstring made(bool (*form)(const wchar_t *, wchar_t *, size_t), const std::wstring &path,
                  size_t room = capacity) {
  std::vector<wchar_t> result(room);
  return form(path.c_str(), result.data(), room) ? result.data() : L"(does not fit)";
}

// A path of more than MAX_PATH (260) characters, as the long path cases need.
const std::wstring long_tail = std::wstring(300, L'd') + L"\\notes.txt";

// Each name's UTF-8 and back: a lone surrogate, which a Windows name may hold, keeps its own
// number, so that the name the core gives back is the one the command line held.
TEST(WindowsNames, Utf16AndUtf8TurnIntoEachOtherExactly) {
  const std::pair<std::wstring, std::string> cases[] = {
      {L"notes.txt", "notes.txt"},
      {std::wstring{L'.', L'.', 0xFF3C} + L"victim.txt", "..\xEF\xBC\xBCvictim.txt"},
      {std::wstring{L't', 0xFF41} + L"rget.txt", "t\xEF\xBD\x81rget.txt"},
      {std::wstring{0x65E5, 0x672C} + L".txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {std::wstring{0xFF13}, "\xEF\xBC\x93"},
      {std::wstring{0xE9}, "\xC3\xA9"},
      {std::wstring{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::wstring{L'a', 0xD800, L'b'}, "a\xED\xA0\x80"
                                         "b"},
      {std::wstring{0xDC00, 0xD800}, "\xED\xB0\x80\xED\xA0\x80"},
      {L"", ""},
  };
  for (const auto &[wide, text] : cases) {
    EXPECT_EQ(utf8_of(wide), text) << testing::PrintToString(text);
    EXPECT_EQ(utf16_of(text), wide) << testing::PrintToString(text);
  }
}

// What fits, with its end, is written; one unit or byte less is refused, and nothing is cut.
TEST(WindowsNames, ConversionsFitTheirRoomExactly) {
  const std::wstring wide{L'a', 0x65E5, 0xD83D, 0xDE00}; // 1 + 3 + 4 bytes
  EXPECT_EQ(utf8_of(wide, 9), "a\xE6\x97\xA5\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_of(wide, 8), "(does not fit)");
  const std::string text = "a\xE6\x97\xA5\xF0\x9F\x98\x80"; // 1 + 1 + 2 units
  EXPECT_EQ(utf16_of(text, 5), wide);
  EXPECT_EQ(utf16_of(text, 4), L"(refused)");
}

// Bytes that are no character give no name: the room never guesses one.
TEST(WindowsNames, BytesThatAreNoUtf8AreRefused) {
  for (const std::string text : {"\x80", "a\xC0\xAF", "\xE0\x80\x80", "\xE6\x97", "\xE6\x97x",
                                 "\xF4\x90\x80\x80", "\xF8", "\xFF"})
    EXPECT_EQ(utf16_of(text), L"(refused)") << testing::PrintToString(text);
}

// A character is read whole, or the bytes are said to end inside it, as the console's writing
// needs to hold them for the next write.
TEST(WindowsNames, FirstCharacterTellsWhereTheBytesEnd) {
  struct character_case {
    size_t length;
    std::string bytes;
    uint32_t code_point;
    bool valid;
  };
  const character_case cases[] = {
      {1, "a", 'a', true},
      {3, "\xE6\x97\xA5z", 0x65E5, true},
      {0, "\xE6\x97", 0xFFFD, false},
      {0, "\xF0\x9F\x98", 0xFFFD, false},
      {1, "\xE6x", 0xFFFD, false},
      {1, "\xBC", 0xFFFD, false},
  };
  for (const character_case &test : cases) {
    const windows_room::utf8_character character =
        first_character(test.bytes.data(), test.bytes.size());
    EXPECT_EQ(character.code_point, test.code_point) << testing::PrintToString(test.bytes);
    EXPECT_EQ(character.length, test.length) << testing::PrintToString(test.bytes);
    EXPECT_EQ(character.valid, test.valid) << testing::PrintToString(test.bytes);
  }
}

// The wide calls get every full path in the "\\?\" form, in which the system takes the path as
// it is, at any length.
TEST(WindowsNames, VerbatimPathOfEachFullPath) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"C:\\dir\\notes.txt", L"\\\\?\\C:\\dir\\notes.txt"},
      {L"\\\\server\\share\\notes.txt", L"\\\\?\\UNC\\server\\share\\notes.txt"},
      {L"\\\\?\\C:\\dir\\notes.txt", L"\\\\?\\C:\\dir\\notes.txt"},
      {L"\\\\?\\UNC\\server\\share\\notes.txt", L"\\\\?\\UNC\\server\\share\\notes.txt"},
      {L"\\??\\C:\\notes.txt", L"\\??\\C:\\notes.txt"},
      {L"\\\\.\\NUL", L"\\\\.\\NUL"},
      {L"Z:\\" + long_tail, L"\\\\?\\Z:\\" + long_tail},
  };
  for (const auto &[full, verbatim] : cases)
    EXPECT_EQ(made(verbatim_path, full), verbatim) << testing::PrintToString(full);
  EXPECT_EQ(made(verbatim_path, L"C:\\a", 9), L"\\\\?\\C:\\a");
  EXPECT_EQ(made(verbatim_path, L"C:\\a", 8), L"(does not fit)");
}

// The rename by handle takes the target's path in the system's own "\??\" form, which Windows
// requires there (wine takes the "\\?\" form as well, so no run under it can tell).
TEST(WindowsNames, RenameTargetIsInTheSystemsOwnForm) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"\\\\?\\C:\\dir\\notes.txt", L"\\??\\C:\\dir\\notes.txt"},
      {L"C:\\dir\\notes.txt", L"\\??\\C:\\dir\\notes.txt"},
      {L"\\\\?\\UNC\\server\\share\\notes.txt", L"\\??\\UNC\\server\\share\\notes.txt"},
      {L"\\\\server\\share\\notes.txt", L"\\??\\UNC\\server\\share\\notes.txt"},
      {L"\\??\\C:\\dir\\notes.txt", L"\\??\\C:\\dir\\notes.txt"},
      {L"\\??\\UNC\\server\\share\\notes.txt", L"\\??\\UNC\\server\\share\\notes.txt"},
      {L"\\\\?\\Z:\\" + long_tail, L"\\??\\Z:\\" + long_tail},
  };
  for (const auto &[path, system_form] : cases)
    EXPECT_EQ(made(system_path, path), system_form) << testing::PrintToString(path);
  EXPECT_EQ(made(system_path, L"\\\\server\\s", 17), L"\\??\\UNC\\server\\s");
  EXPECT_EQ(made(system_path, L"\\\\server\\s", 16), L"(does not fit)");
}

} // namespace
