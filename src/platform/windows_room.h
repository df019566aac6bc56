// SPDX-License-Identifier: MIT
// What the files of the Windows room share: the error mapping, the handle table's entry, and the
// two files a run holds open for its replacement with their state as found.
//   windows.cpp              the entry, the break, the words, the error table, the handles and
//                            transfers
//   windows_console.cpp      the text written to the console, in UTF-16
//   windows_names.cpp        names in UTF-8 and UTF-16, and the prefixes of full paths
//   windows_bound_files.cpp  opening the source, creating the work file, deleting it
//   windows_replace.cpp      putting the result in the source's place
#pragma once

#include <windows.h>

#include "platform/platform.h"

namespace windows_room {

// The tool's number for a system error code; an I/O device error is a fault of the kind the
// call was, io_fault.
error_number mapped(DWORD system_error, error_number io_fault = general_failure);
// The same for the calling thread's last error.
error_number last_error(error_number io_fault = general_failure);

// Closes a handle that nothing was written through, so closing it cannot lose data.
void close_unwritten(HANDLE file);

// Puts the process's standard input and output in the handle table's first two slots.
void open_standard_handles();

// Writes the UTF-8 bytes to the console as UTF-16. A character that the bytes end inside is
// held and shown with the rest of its bytes, which the next write brings.
error_number write_to_console(HANDLE console, const char *buffer, uint16_t size);

// Gives the opened file a slot in the handle table and sets *handle to it, or closes the file
// again when the table is full (4).
error_number take_slot(HANDLE file, system_handle *handle);

// Whether the file is a disk file that is not a directory.
bool is_regular_file(HANDLE file);

// A file as the tool found it: which file it is (its volume and its index there) and the
// size and times that change whenever anyone writes it.
struct file_state {
  DWORD volume;
  DWORD index_high;
  DWORD index_low;
  DWORD size_high;
  DWORD size_low;
  FILETIME last_write_time;
  LARGE_INTEGER change_time;
};

error_number state_of(HANDLE file, file_state *state);
bool same_file(const file_state &one, const file_state &other);
// The same file, with the same size and times.
bool unchanged(const file_state &before, const file_state &now);

constexpr DWORD name_capacity = 32768;

// The work file, held open from its creation to the end of the run: the core's close leaves it
// open, and the replacement moves, and the deletion removes, the file behind this handle.
extern HANDLE work_file;
extern file_state work_state;

// The source, held open from its opening to the replacement so that no other program may write
// it meanwhile; its state and its full path, with any link resolved, as found at the opening.
extern HANDLE source_file;
extern file_state source_state;
extern wchar_t source_path[name_capacity];

// The security new files get: all access for the user running the tool, none for anyone else,
// nothing inherited from the directory. Made by the first create_own_file.
extern SECURITY_DESCRIPTOR owner_only_descriptor;

// Whether the handle is one of the two files held for the replacement.
bool is_kept(HANDLE file);

// The name the wide calls take for a name that the core gives in UTF-8: its full path, made as
// the system makes every name it is given (from the current directory, with '/' as '\', "."
// and ".." taken out), in the "\\?\" form, which any length may take. A name given in that
// form already is taken as it is.
error_number full_path_of(const char *name, wchar_t *path);

// Creates a file that no name held before, by its full path. No other handle may open it while
// the tool holds this one: nobody reads the result early, and no other name for it can be given
// to the tool as the file to read.
error_number create_own_file(const wchar_t *path, HANDLE *file);

// Deletes a file through its handle and closes it: the name goes with the handle.
error_number delete_through(HANDLE file);

} // namespace windows_room
