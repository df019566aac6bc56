// SPDX-License-Identifier: MIT
// Runs DOS command lines inside DOSBox, headless, many in one start.
#pragma once

#include <string>
#include <vector>

#include "scratch_files.h"

// The host folders DOSBox mounts: C: always (the programs are copied to its root), D: as a
// second hard drive, E: as a CD-ROM drive, which refuses every change.
struct dos_drives {
  std::string c;
  std::string d;
  std::string e;
};

struct dos_step {
  std::string directory;               // the current directory on C:, such as "\T1"
  std::string command;                 // such as "linelimit 72 notes.txt"
  std::string input = "C:\\EMPTY.TXT"; // where standard input comes from; "" for the console
};

struct dos_outcome {
  int status;         // the ERRORLEVEL it ended with; -1 when it never finished
  std::string output; // what it wrote on standard output
};

// The dosbox program found on the PATH, or "" when there is none.
std::string find_dosbox();

// Runs the steps in order, each with standard input from its input (an empty file unless told,
// DOSBox's own console where it is "") and standard output to a file, in one start of DOSBox.
std::vector<dos_outcome> run_in_dosbox(const dos_drives &drives,
                                       const std::vector<dos_step> &steps);

// The file in the directory whose name matches regardless of case, as DOS names match, or ""
// when there is none.
std::string find_name(const std::string &directory, const std::string &name);
