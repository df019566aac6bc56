// SPDX-License-Identifier: MIT
// What the files of the POSIX room share: the error mapping, the plain transfers and the flush
// to disk on which the others stand, and the few routines one file calls in another.
//   posix.cpp                      the entry, the break, the error table, the plain transfers
//                                    and the reads
//   posix_threads.h, .cpp          the thread, its stack and its hand-over of blocks; the
//   posix_processor_limit.cpp        processors the run may use, and a cgroup's limit on them
//   posix_write_behind.cpp         writing behind in large blocks, and the close
//   posix_early_flush_linux.cpp    the work file's write to disk started early (Linux);
//   posix_early_flush_none.cpp       its partner that starts nothing, for other systems
//   posix_resolve.cpp              walking a name once, on descriptors; the names the room makes
//   posix_bound_files.cpp          opening the source and creating the work file, bound to them
//   posix_replace.cpp              putting the result in the source's place
#pragma once

#include <limits.h>
#include <stddef.h>
#include <sys/types.h>

#include "platform/platform.h"

namespace posix_room {

constexpr int no_descriptor = -1;

// The tool's number for the system's error system_error (an errno value); an I/O error is a
// device fault of the kind the call was, io_fault.
error_number mapped_error(int system_error, error_number io_fault = general_failure);

// Closes a descriptor that nothing was written through, so closing it cannot lose data.
void close_unwritten(int descriptor);

// Writes the bytes with as many calls as it takes and sets *written to the number written, also
// on failure; a call that writes nothing ends it early with no error, as a full disk may. Safe
// in a signal handler.
error_number write_all(int descriptor, const char *bytes, size_t size, size_t *written);
// The same at the offset in the file, leaving the descriptor's own offset as it was; at
// at_file_offset, at the descriptor's offset, as write_all.
constexpr off_t at_file_offset = -1;
error_number write_all_at(int descriptor, const char *bytes, size_t size, off_t offset,
                          size_t *written);

// Reads up to size bytes with one call (again after an interruption) and sets *delivered; 0
// delivered is the end of the file. *delivered is unset on failure.
error_number read_some(int descriptor, char *buffer, size_t size, size_t *delivered);

// Whether a flush that failed with system_error did so only because the file system keeps no
// data apart from memory and so has nothing to flush.
bool flush_not_supported(int system_error);

// Flushes the file's data and state to stable storage, where the file system keeps any.
error_number flush_file(int descriptor);

// posix_write_behind.cpp. The descriptor given here is written behind in large blocks until
// platform_close, from a thread of the room's own where that pays; one at a time, any further
// one is written directly.
void start_writing_behind(int descriptor);
// Waits for the block being written, then writes what the block being filled holds and empties
// it, and nothing else: no flush is started or looked after.
error_number write_out_held_block();
// The break's share of writing behind: only async-signal-safe calls, failures unreported.
void write_out_on_break();

// posix_early_flush_*.cpp. Called after every write-out of the written-behind file: once enough
// more was written out since the last start (written_out counts all bytes so far), starts the
// writing to disk of what was written since, and returns the failure of that start. Without
// early flushes it returns 0 and does nothing.
error_number drive_early_flush(int descriptor, off_t written_out);
// The next file written behind starts afresh.
void stop_early_flushes();

// posix_resolve.cpp. A name walked once: the directory that holds its final component, that
// component, and a path descriptor of the file itself, which nothing has opened yet.
struct resolved_name {
  int directory = no_descriptor;
  char entry_name[NAME_MAX + 1] = {};
  int file = no_descriptor;
};
// Walks name from the current directory (from the root where it starts with a slash), one
// component at a time, following each link from the directory where it lies, at most as many
// as the system would. A name that ends in a directory is refused as 5; a link loop or a
// component too long gives 3. Both descriptors are the caller's on success.
error_number resolve_once(const char *name, resolved_name *resolved);
// Opens the resolved file for reading through its path descriptor, so that what is opened is
// the file walked to and nothing that took its name since; not blocking, not made the
// controlling terminal. The caller checks that it is a file to open before.
error_number open_resolved_for_reading(const resolved_name &resolved, int *descriptor);

// Append text, or a number in the base, to the zero-ended name; false, the name cut short,
// where the whole does not fit.
bool append_text(char *name, size_t capacity, const char *text);
bool append_number(char *name, size_t capacity, unsigned long number, unsigned base = 10);

// The names the room gives files beside others, in made_name: the work file's name, a dash and
// this process's number ("auxi-PID"), and, where random_always or after the first attempt, a dash
// and a random part, drawn from the system, or the attempt's number where it gives none. False
// where it does not fit. As many attempts are made as it takes others to have taken them all by
// chance.
constexpr size_t made_name_capacity = 48;
constexpr int made_name_attempts = 16;
bool made_name(char (&name)[made_name_capacity], int attempt, bool random_always);

// The name by which the system shows this process's open descriptor, which opens or links the
// very file the descriptor holds.
constexpr size_t descriptor_name_capacity = 32;
void descriptor_name(char (&name)[descriptor_name_capacity], int descriptor);
// Gives the file open at descriptor the name in directory; false with errno set where the
// system gives no link there (another file system, no /proc, a file system without links) or
// the name is taken.
bool link_descriptor(int descriptor, int directory, const char *name);

// posix_bound_files.cpp. Called with the bytes of every platform_write that reached the
// file: where the work file's result is to be copied to another file system, they are taken
// into the digest that checks the copy.
void note_written(int descriptor, const char *bytes, size_t size);

} // namespace posix_room
