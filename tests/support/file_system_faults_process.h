// SPDX-License-Identifier: MIT
// What the preloaded file system (file_system_faults.cpp) asks of the process itself. Apart from
// it, since the headers these calls need declare the very calls that it defines.
#pragma once

// Whether the calling thread is the run, the one that started the process, rather than a thread
// of the tool's own.
bool made_by_the_run();

// Sends the break (SIGINT) to the process, which the run then takes: the tool's own threads
// hold every signal off.
void break_the_process();

// Writes the text as the whole of the file of that name, created where missing; false where it
// cannot.
bool write_whole_file(const char *name, const char *text);
