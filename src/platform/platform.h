// SPDX-License-Identifier: MIT
// The few operations the portable core stands on. Each platform room implements them for one
// system (POSIX, MS-DOS, Windows, and the in-memory test platform); nothing else in the core
// talks to an operating system.
//
// Every operation that can fail returns an error number in the tool's own numbering, 0 for
// success, on every platform alike:
//   the system's number for a refused call: 2 file not found, 3 path not found,
//     4 too many open files, 5 access denied, 6 invalid handle, 17 not the same device,
//     32 sharing violation (another program changed the file during the run), 80 file exists;
//   101 for a disk that is full (a write that cannot write all its bytes);
//   150 + the device error code for a device fault: 150 write-protected, 152 not ready,
//     160 write fault, 161 read fault, 162 general failure (also anything unmapped).
// An operation that fails changes nothing else of the caller's: its outputs are then unset.
#pragma once

#include <stdint.h>

using error_number = uint16_t;
using system_handle = int;

// The numbers by name, for the platform rooms' tables and the core.
constexpr error_number file_not_found = 2;
constexpr error_number path_not_found = 3;
constexpr error_number too_many_open_files = 4;
constexpr error_number access_denied = 5;
constexpr error_number invalid_handle = 6;
constexpr error_number not_same_device = 17;
constexpr error_number sharing_violation = 32;
constexpr error_number file_exists = 80;
constexpr error_number disk_full = 101;
constexpr error_number device_error_base = 150;
constexpr error_number write_protected = 150;
constexpr error_number unknown_unit = 151;
constexpr error_number not_ready = 152;
constexpr error_number unknown_command = 153;
constexpr error_number data_error = 154;
constexpr error_number bad_request_length = 155;
constexpr error_number seek_error = 156;
constexpr error_number unknown_media = 157;
constexpr error_number sector_not_found = 158;
constexpr error_number out_of_paper = 159;
constexpr error_number write_fault = 160;
constexpr error_number read_fault = 161;
constexpr error_number general_failure = 162;
constexpr error_number invalid_disk_change = 165;

constexpr system_handle standard_input_handle = 0;
constexpr system_handle standard_output_handle = 1;

// The work file's name in the current directory, and the start of every further name a room
// gives the result on its way into the file's place (each adds its own ending: a process number
// where names may be long, an 8.3 extension on MS-DOS).
constexpr char work_file_name[] = "auxi";

// Opens an existing regular file for reading only; a link given as name is followed, once, and
// what is opened and later replaced is the file it leads to. Anything that is not a regular
// file of a real file system, such as a directory, device, pipe or a file of the kernel's own
// views (proc, sysfs), is refused as 5, so that the tool never replaces one with a file. The
// file that platform_create_new made in this run is refused as 2, as if it did not exist: the
// source is never the work file.
error_number platform_open_for_reading(const char *name, system_handle *handle);

// Creates a new, empty file for writing, readable and writable by its owner only whatever the
// umask or inherited access lists. It fails, as 80 where the name exists, rather than open, cut
// or follow any file, directory or link that already holds the name.
error_number platform_create_new(const char *name, system_handle *handle);

// Reads up to size bytes into buffer and sets *count to the number delivered; a count of 0
// means the end of the data. A platform may read ahead in larger blocks and deliver from them;
// a failed read ahead is then the failure of the read that needs its bytes.
error_number platform_read(system_handle handle, char *buffer, uint16_t size, uint16_t *count);

// Writes size bytes and sets *count to the number written. A full disk gives 101, or a count
// below size, which the caller also takes as 101. A platform may hold the bytes and write them
// out later in larger blocks (and start flushing them to disk early): the failure of such a
// write or flush is then returned, with the same number, by the platform_write or
// platform_close that meets it. Bytes accepted here reach the file by the time the process
// ends, whichever way it ends: a normal end, a failure report or a break.
error_number platform_write(system_handle handle, const char *buffer, uint16_t size,
                            uint16_t *count);

// Closes a handle that platform_open_for_reading or platform_create_new gave. Bytes still held
// for it are written out first; a failure of that is the result, and the handle is closed even
// so.
error_number platform_close(system_handle handle);

// Removes a file by name.
error_number platform_delete(const char *name);

// Puts the closed work file in the place of the file that platform_open_for_reading opened as
// target: the file then found there holds the work file's bytes, flushed to stable storage,
// with exactly the source's owner, group, permission bits, access list and extended attributes,
// where the system has them. What replaces and what is replaced are the files this run created
// and read, not whatever their names lead to now: a room bound to descriptors or handles looks
// neither name up again to decide it.
// - A right that cannot be given exactly replaces nothing: 5, target untouched.
// - When target no longer holds the file as it was read (another program saved, moved or
//   changed it during the run), nothing is replaced: 32, target as that program left it.
// - While the result can be reached under work_name it is readable and writable by its owner
//   only; after any failure it is whole under work_name, still so.
// If it fails, the text is still whole at one of the two names at every moment: target
// untouched, or already replaced.
error_number platform_replace(const char *work_name, const char *target);

// Finishes a replacement that platform_replace made: the change of the target's directory is
// made durable, and the work file's name is gone. The file is already in place when this runs,
// so a failure here is not a failed replacement: target holds the whole result. The one
// exception is 32: a room that finds the replaced file written after it was displaced (by a
// program that had it open before) puts that file back, and the result is withdrawn as after a
// refusal of platform_replace. A room whose platform_replace left nothing to finish returns 0.
error_number platform_finish_replacement();

// The system's text conventions, which the core asks for once, when the console is opened.
struct text_conventions {
  bool line_feed_ends_line; // a lone LF ends a line, as CR and CR LF do; else it is a character
  bool utf8_columns;        // widths count the display columns of UTF-8 text; else bytes
  // The wait for Enter takes standard input's bytes through the line end and none after it, as
  // a script's next command may read them; else it reads a record ahead, as a console that
  // gives a line at a time allows.
  bool console_line_only = false;
  // An end-of-text character, or a run of them, ends the text only where nothing but such
  // characters follow it to the end of the file, as old files are padded; anywhere else it is a
  // character of its line. Else the first one ends the text, as on MS-DOS.
  bool end_of_text_only_trailing = false;
};
text_conventions platform_text_conventions();

// Gives the next byte of the input without taking it, where the system can tell it without
// waiting; *available is false at the end of the data, where nothing more has arrived yet, and
// where the input cannot be looked into (a terminal). Only the wait for Enter asks it, after a CR.
error_number platform_peek(system_handle handle, char *byte, bool *available);

// True when the handle is a character device, such as a screen, rather than a disk file.
bool platform_is_character_device(system_handle handle);

// Ends the process with the status. Files written and not closed keep what was written: bytes
// still held for them are written out first.
[[noreturn]] void platform_exit(int status);

// The command line as words, split as the system's programs split it: on MS-DOS runs of
// characters above the blank; on Windows by the C runtime's rules, where double quotes group
// blanks into a word; on POSIX systems as the shell passed them.
// platform_word gives the word at index 0 .. platform_word_count() - 1.
int platform_word_count();
const char *platform_word(int index);
