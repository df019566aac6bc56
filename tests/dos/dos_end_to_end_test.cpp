// SPDX-License-Identifier: MIT
// LINELIMI.COM, the DOS program, run inside DOSBox: the shared table of cases with the bytes
// expected where a lone LF is a character, the work file's and the replacement's cases as DOS
// has them, and the DOS room's own checks. Every test starts DOSBox once for all its cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "dosbox_runner.h"
#include "tool_cases.h"

namespace {

namespace fs = std::filesystem;

class DosBox : public testing::Test {
protected:
  void SetUp() override {
    if (find_dosbox().empty())
      GTEST_SKIP() << "dosbox is not installed (apt-get install dosbox): the DOS program is "
                      "built but not run";
    drives = {make_scratch_directory(), make_scratch_directory(), make_scratch_directory()};
  }
  void TearDown() override {
    for (const std::string &folder : {drives.c, drives.d, drives.e})
      if (!folder.empty()) fs::remove_all(folder);
  }
  // The host folder of C:\Tn, the current directory of step n, made empty.
  std::string case_folder(size_t index) const {
    std::string folder = drives.c + "/T" + std::to_string(index);
    fs::create_directories(folder);
    return folder;
  }
  static std::string dos_folder(size_t index) { return "\\T" + std::to_string(index); }
  std::vector<dos_outcome> run(const std::vector<dos_step> &steps) const {
    std::vector<dos_outcome> outcomes = run_in_dosbox(drives, steps);
    for (size_t index = 0; index < steps.size(); ++index)
      if (outcomes[index].status < 0)
        ADD_FAILURE() << steps[index].command << " did not finish in DOSBox";
    return outcomes;
  }
  // The bytes of the file of that name in the folder, matched as DOS matches names.
  static std::string contents(const std::string &folder, const std::string &name) {
    const std::string path = find_name(folder, name);
    return path.empty() ? "(missing)" : read_file(path);
  }
  static std::vector<std::string> names_in(const std::string &folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  dos_drives drives;
};

std::string command_line(const std::vector<std::string> &words) {
  std::string line = "linelimit";
  for (const std::string &word : words) line += " " + word;
  return line;
}

TEST_F(DosBox, RewritesTheFileOrShowsTheMessage) {
  std::vector<dos_step> steps;
  for (size_t index = 0; index < std::size(tool_cases); ++index) {
    write_file(case_folder(index) + "/NOTES.TXT", tool_cases[index].source);
    steps.push_back({dos_folder(index), command_line(tool_cases[index].words)});
  }
  std::vector<dos_outcome> outcomes = run(steps);
  for (size_t index = 0; index < std::size(tool_cases); ++index) {
    const tool_case &test = tool_cases[index];
    const std::string folder = case_folder(index);
    EXPECT_EQ(outcomes[index].status, test.status) << steps[index].command;
    EXPECT_EQ(outcomes[index].output, test.output) << steps[index].command;
    EXPECT_EQ(contents(folder, "notes.txt"), expected_bytes(test, false)) << steps[index].command;
    EXPECT_EQ(find_name(folder, "auxi"), "") << steps[index].command << " left the work file";
  }
}

// A byte is a column on MS-DOS, whatever the text.
TEST_F(DosBox, Utf8TextCountsBytes) {
  write_file(case_folder(0) + "/NOTES.TXT", utf8_text);
  std::vector<dos_outcome> outcomes = run({{dos_folder(0), "linelimit 10 notes.txt"}});
  EXPECT_EQ(outcomes[0].status, 0);
  EXPECT_EQ(contents(case_folder(0), "notes.txt"), utf8_text_in_bytes);
}

TEST_F(DosBox, ExistingWorkFileStopsTheRunAndIsKept) {
  write_file(case_folder(0) + "/NOTES.TXT", "a  text ");
  write_file(case_folder(0) + "/AUXI", "kept");
  write_file(case_folder(1) + "/NOTES.TXT", "a  text ");
  fs::create_directory(case_folder(1) + "/AUXI");
  std::vector<dos_step> steps{{dos_folder(0), "linelimit 72 notes.txt"},
                              {dos_folder(1), "linelimit 72 notes.txt"}};
  const std::vector<std::string> names_of_the_work_file{"auxi", ".\\auxi", "sub\\..\\auxi",
                                                        "C:\\T5\\AUXI"};
  for (size_t index = 2; index < 2 + names_of_the_work_file.size(); ++index) {
    write_file(case_folder(index) + "/AUXI", "the source is the work file");
    fs::create_directory(case_folder(index) + "/SUB");
    steps.push_back({dos_folder(index), "linelimit 72 " + names_of_the_work_file[index - 2]});
  }
  ASSERT_EQ(steps.back().command, "linelimit 72 C:\\T5\\AUXI");
  std::vector<dos_outcome> outcomes = run(steps);
  for (size_t index = 0; index < 2; ++index) {
    EXPECT_EQ(outcomes[index].status, 0);
    EXPECT_EQ(outcomes[index].output, "File notes.txt not found!\r\n");
    EXPECT_EQ(contents(case_folder(index), "notes.txt"), "a  text ");
  }
  EXPECT_EQ(contents(case_folder(0), "auxi"), "kept");
  EXPECT_TRUE(fs::is_directory(case_folder(1) + "/AUXI"));
  for (size_t index = 2; index < steps.size(); ++index) {
    const std::string &name = names_of_the_work_file[index - 2];
    EXPECT_EQ(outcomes[index].status, 0) << name;
    EXPECT_EQ(outcomes[index].output, "File " + name + " not found!\r\n");
    EXPECT_EQ(contents(case_folder(index), "auxi"), "the source is the work file") << name;
  }
}

// No AUXI is there before the run: the file named is the work file that the run has just
// created, under one of its names, and the run ends as for a missing file, leaving none.
TEST_F(DosBox, WorkFileJustCreatedNamedAsTheFileIsNotFound) {
  const std::vector<std::string> names{"auxi",         ".\\auxi",      "sub\\..\\AUXI",
                                       "..\\T3\\auxi", "C:\\T4\\AUXI", "c:auxi"};
  std::vector<dos_step> steps;
  for (size_t index = 0; index < names.size(); ++index) {
    fs::create_directory(case_folder(index) + "/SUB");
    steps.push_back({dos_folder(index), "linelimit 72 " + names[index]});
  }
  std::vector<dos_outcome> outcomes = run(steps);
  for (size_t index = 0; index < names.size(); ++index) {
    EXPECT_EQ(outcomes[index].status, 0) << names[index];
    EXPECT_EQ(outcomes[index].output, "File " + names[index] + " not found!\r\n");
    EXPECT_EQ(find_name(case_folder(index), "auxi"), "") << names[index] << " left the work file";
  }
}

TEST_F(DosBox, SourcesElsewhereAndNonFiles) {
  fs::create_directory(case_folder(0) + "/SUB");
  write_file(case_folder(0) + "/SUB/AUXI", " x ");
  fs::create_directory(case_folder(1) + "/FOLDER");
  case_folder(2);
  case_folder(3);
  std::vector<dos_outcome> outcomes = run({{dos_folder(0), "linelimit 72 sub\\auxi"},
                                           {dos_folder(1), "linelimit 72 folder"},
                                           {dos_folder(2), "linelimit 72 NUL"},
                                           {dos_folder(3), "linelimit 72 missing.txt", "NUL"}});
  EXPECT_EQ(outcomes[0].status, 0);
  EXPECT_EQ(contents(case_folder(0) + "/SUB", "auxi"), "x\r\n");
  EXPECT_EQ(find_name(case_folder(0), "auxi"), "");
  EXPECT_EQ(outcomes[1].output, "File folder not found!\r\n");
  EXPECT_TRUE(fs::is_directory(case_folder(1) + "/FOLDER"));
  EXPECT_EQ(outcomes[2].output, "File NUL not found!\r\n") << "a device is not a file to replace";
  // The wait returns at once at input from NUL, which gives no byte.
  EXPECT_EQ(outcomes[3].output, "File missing.txt not found!\r\n");
  for (size_t index = 1; index < 4; ++index) {
    EXPECT_EQ(outcomes[index].status, 0);
    EXPECT_EQ(find_name(case_folder(index), "auxi"), "");
  }
}

// Two programs of a few bytes for the keyboard's buffer, which DOSBox's console reads: TYPEKEYS.COM
// puts "a" and Enter in it, as if typed; KEYSLEFT.COM ends with status 1 where a key is still
// waiting there, else 0.
constexpr unsigned char type_keys_program[] = {
    0xB4, 0x05, 0xB9, 0x61, 0x1E, // mov ah,05h; mov cx,1E61h ("a"): store a key
    0xCD, 0x16,                   // int 16h
    0xB4, 0x05, 0xB9, 0x0D, 0x1C, // mov ah,05h; mov cx,1C0Dh (Enter)
    0xCD, 0x16,                   // int 16h
    0xB8, 0x00, 0x4C, 0xCD, 0x21, // mov ax,4C00h; int 21h: end with status 0
};
constexpr unsigned char keys_left_program[] = {
    0xB4, 0x01, 0xCD, 0x16, // mov ah,01h; int 16h: is a key waiting? (ZF set where none)
    0xB0, 0x00,             // mov al,0
    0x74, 0x02,             // jz the end
    0xB0, 0x01,             // mov al,1
    0xB4, 0x4C, 0xCD, 0x21, // mov ah,4Ch; int 21h: end with status AL
};

// With input from the console, the wait after the message reads the keyboard up to Enter: the
// keys typed before the run are all taken, and the run ends after them. A build that took the
// console for NUL would end at once and leave both keys unread.
TEST_F(DosBox, WaitFromTheKeyboardTakesTheKeysUpToEnter) {
  write_file(drives.c + "/TYPEKEYS.COM",
             std::string(std::begin(type_keys_program), std::end(type_keys_program)));
  write_file(drives.c + "/KEYSLEFT.COM",
             std::string(std::begin(keys_left_program), std::end(keys_left_program)));
  struct console_case {
    const char *how;
    std::string input;
  };
  const console_case cases[] = {{"input redirected from CON", "CON"},
                                {"input left on DOSBox's console", ""}};
  std::vector<dos_step> steps;
  for (size_t index = 0; index < std::size(cases); ++index) {
    case_folder(index);
    steps.push_back({dos_folder(index), "typekeys"});
    steps.push_back({dos_folder(index), "linelimit", cases[index].input});
    steps.push_back({dos_folder(index), "keysleft"});
  }
  std::vector<dos_outcome> outcomes = run(steps);
  for (size_t index = 0; index < std::size(cases); ++index) {
    const dos_outcome *outcome = &outcomes[3 * index];
    EXPECT_EQ(outcome[0].status, 0) << cases[index].how << ": the keys were not typed";
    EXPECT_EQ(outcome[1].status, 0) << cases[index].how;
    EXPECT_EQ(outcome[1].output, usage) << cases[index].how;
    EXPECT_EQ(outcome[2].status, 0) << cases[index].how << ": the wait left the keys typed unread";
  }
}

// The target steps aside to AUXI.BKn, the result takes its name, the backup goes; on another
// drive a copy AUXI.CPn beside the target takes the result's part.
TEST_F(DosBox, ReplacementOnThisDriveAndOnAnother) {
  write_file(case_folder(0) + "/NOTES.TXT", "one two");
  write_file(case_folder(0) + "/AUXI.BK0", "a name in use");
  for (size_t index : {size_t{1}, size_t{2}}) {
    case_folder(index);
    fs::create_directories(drives.d + "/T" + std::to_string(index));
    write_file(drives.d + "/T" + std::to_string(index) + "/NOTES.TXT", "one two");
  }
  write_file(drives.d + "/T2/AUXI.CP0", "a name in use");
  write_file(drives.d + "/NOTES.TXT", "one two");
  case_folder(3);
  std::vector<dos_outcome> outcomes = run({{dos_folder(0), "linelimit 4 notes.txt"},
                                           {dos_folder(1), "linelimit 4 D:\\T1\\notes.txt"},
                                           {dos_folder(2), "linelimit 4 D:\\T2\\notes.txt"},
                                           {dos_folder(3), "linelimit 4 d:notes.txt"}});
  for (size_t index = 0; index < 4; ++index) {
    EXPECT_EQ(outcomes[index].status, 0) << index;
    EXPECT_EQ(outcomes[index].output, "") << index;
  }
  EXPECT_EQ(contents(case_folder(0), "notes.txt"), "one\r\ntwo\r\n");
  EXPECT_EQ(contents(case_folder(0), "auxi.bk0"), "a name in use");
  EXPECT_EQ(names_in(case_folder(0)).size(), 2u) << "no backup is left";
  EXPECT_EQ(contents(drives.d + "/T1", "notes.txt"), "one\r\ntwo\r\n");
  EXPECT_EQ(names_in(drives.d + "/T1").size(), 1u) << "no copy or backup is left";
  EXPECT_EQ(contents(drives.d + "/T2", "notes.txt"), "one\r\ntwo\r\n");
  EXPECT_EQ(contents(drives.d + "/T2", "auxi.cp0"), "a name in use");
  EXPECT_EQ(names_in(drives.d + "/T2").size(), 2u);
  EXPECT_EQ(contents(drives.d, "notes.txt"), "one\r\ntwo\r\n");
  for (size_t index = 1; index < 4; ++index)
    EXPECT_TRUE(names_in(case_folder(index)).empty()) << "the work file went, once in place";
}

TEST_F(DosBox, TargetThatCannotBeReplacedIsReportedAndKeepsBothTexts) {
  write_file(drives.e + "/NOTES.TXT", "one two");
  case_folder(0);
  std::vector<dos_outcome> outcomes = run({{dos_folder(0), "linelimit 4 E:\\notes.txt"}});
  // The drive refuses the rename of the target; DOSBox says 2 for its CD-ROM drives.
  const int status = outcomes[0].status;
  EXPECT_TRUE(status > 0 && status < 100) << status;
  std::string number = std::to_string(status);
  number.insert(0, 3 - number.size(), '0');
  EXPECT_EQ(outcomes[0].output, "Runtime error " + number + " at 0000:02F0.\r\n");
  EXPECT_EQ(contents(drives.e, "notes.txt"), "one two");
  EXPECT_EQ(contents(case_folder(0), "auxi"), "one\r\ntwo\r\n");
}

TEST_F(DosBox, LineLongerThanTheWorkingLineGoesOnAsAFurtherLine) {
  const std::string whole(1000, 'w');
  const std::string longer(LINELIMIT_DOS_LINE_CAPACITY + 100, 'x');
  write_file(case_folder(0) + "/NOTES.TXT", whole + "\r\n" + longer + " tail\r\n");
  std::vector<dos_outcome> outcomes = run({{dos_folder(0), "linelimit 72 notes.txt"}});
  EXPECT_EQ(outcomes[0].status, 0);
  EXPECT_EQ(contents(case_folder(0), "notes.txt"),
            whole + "\r\n" + std::string(LINELIMIT_DOS_LINE_CAPACITY, 'x') + "\r\n" +
                std::string(100, 'x') + "\r\ntail\r\n");
}

// The room's handlers, command tail and replacement, by ROOMTEST.COM: the critical-error handler
// is called the way DOS calls it, since DOSBox raises no device errors on its drives, and the
// replacement's calls are logged, since DOSBox keeps no attributes and no cache of its own.
TEST_F(DosBox, HandlersCommandTailAndReplacement) {
  case_folder(0);
  write_file(case_folder(1) + "/NOTES.TXT", "old text");
  write_file(case_folder(1) + "/AUXI", "new text");
  std::vector<dos_outcome> outcomes = run({{dos_folder(0), "roomtest device"},
                                           {dos_folder(0), "roomtest 23"},
                                           {dos_folder(0), "roomtest words a\tb  c;d"},
                                           {dos_folder(1), "roomtest replace"}});
  EXPECT_EQ(outcomes[0].status, 0) << outcomes[0].output;
  EXPECT_EQ(outcomes[0].output.find("FAIL"), std::string::npos) << outcomes[0].output;
  EXPECT_NE(outcomes[0].output.find("ok   general failure: error 162"), std::string::npos);
  EXPECT_EQ(outcomes[1].status, 255) << "the break ends the program with 255";
  EXPECT_EQ(outcomes[1].output, "breaking\r\n") << "and at once";
  EXPECT_EQ(outcomes[2].output, "[words][a][b][c;d]\r\n");
  EXPECT_EQ(outcomes[3].status, 0) << outcomes[3].output;
  EXPECT_EQ(outcomes[3].output.find("FAIL"), std::string::npos) << outcomes[3].output;
  EXPECT_NE(outcomes[3].output.find("ok     the disk is reset last"), std::string::npos);
  EXPECT_EQ(contents(case_folder(1), "notes.txt"), "new text");
  EXPECT_EQ(names_in(case_folder(1)), std::vector<std::string>{"NOTES.TXT"});
}

} // namespace
