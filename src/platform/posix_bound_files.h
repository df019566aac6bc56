// SPDX-License-Identifier: MIT
// What the POSIX room's two replacement files share: the files the replacement is bound to, as
// the open of the source and the creation of the work file kept them, and the checks on them.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include "platform/keyed_digest.h"
#include "platform/platform.h"
#include "platform/posix_room.h"

namespace posix_room {

// What the replacement needs from the files, kept when they were opened, so that it looks up no
// name again to decide what replaces what: the work file's descriptor (a duplicate, open to the
// end), the source's descriptor and status as read, and a descriptor of the source's directory
// with its name there, found by a walk of the name given.
struct bound_files {
  int work_handle = no_descriptor; // the descriptor the core writes the work file through
  int work_descriptor = no_descriptor;
  struct stat work_status {};
  int source_descriptor = no_descriptor;
  struct stat source_status {};
  int directory_descriptor = no_descriptor;
  char entry_name[NAME_MAX + 1] = {};
  // Where the work file lies on another file system than the source: the result goes there as
  // a copy, checked against this digest of the bytes written, under a key of the run's own.
  bool copy_checked = false;
  bool digest_ready = false; // the key was drawn: without it no copy is made
  uint64_t digest_key[2] = {};
  keyed_digest written_digest{};
  // Once in place: the result's descriptor, whether it is a copy (the work file then still
  // under its name), and the name beside the target where the file displaced waits to go.
  int placed_descriptor = no_descriptor;
  bool placed_copy = false;
  const char *work_name = nullptr;
  char beside_name[made_name_capacity] = {};
  bool displaced_beside = false;
  timespec displaced_change_time{}; // the displaced file's, as the exchange left it
};
extern bound_files bound;

// Readable and writable by the owner only: the work file, and the result until it is in place.
constexpr mode_t private_mode = 0600;

// Makes a file readable and writable by its owner only, whatever the umask and whatever access
// list it took from its directory's default.
error_number make_private(int descriptor);

bool same_file(const struct stat &one, const struct stat &other);
bool same_time(const timespec &one, const timespec &other);

// Whether the source's name in its directory still holds the file that was read, unchanged: 0,
// else 32 (another program saved, moved or changed it during the run) or the failure of the
// look.
error_number check_source_unchanged();

// Whether the status is of the file that was read, with its rights (owner, group and mode), size
// and modification time, and, where change_time_too, its change time, as they were; a rename
// sets the change time.
bool unchanged_since_read(const struct stat &now, bool change_time_too);

// Lets another run waiting for the work file's name go on, once that name is gone.
void let_work_name_go();

} // namespace posix_room
