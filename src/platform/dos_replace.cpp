// SPDX-License-Identifier: MIT
// The MS-DOS room's replacement: the result takes the target's name while the target steps aside
// to a backup name beside it, or, across drives, a copy of the result made beside the target
// does; the backup goes last, and the disk is reset so that DOS writes out what it holds.
#include "platform/dos_room.h"
#include "platform/platform.h"

namespace {

// Names beside the target: its directory part, everything up to the last "\", "/" or ":".
constexpr uint16_t name_capacity = 160;

uint16_t directory_length(const char *path) {
  uint16_t length = 0;
  for (uint16_t index = 0; path[index] != 0; ++index)
    if (path[index] == '\\' || path[index] == '/' || path[index] == ':') length = index + 1;
  return length;
}

// The names beside the target are the work file's name with an extension of two letters and a
// digit, such as "AUXI.BK0": a backup of the target and a copy of the result.
constexpr char backup_extension[] = ".BK";
constexpr char copy_extension[] = ".CP";
constexpr uint16_t stem_length = sizeof work_file_name - 1;
static_assert(stem_length <= 8, "a DOS name's stem holds at most 8 characters");

// Makes the target's directory followed by the work file's name, extension and digit, such as
// "SUB\AUXI.BK0" (DOS takes the letters in any case).
error_number name_beside(const char *target, const char *extension, char digit, char *name) {
  uint16_t length = directory_length(target);
  uint16_t extension_length = static_cast<uint16_t>(__builtin_strlen(extension));
  if (length + stem_length + extension_length + 2 > name_capacity) return path_not_found;
  __builtin_memcpy(name, target, length);
  __builtin_memcpy(name + length, work_file_name, stem_length);
  length = static_cast<uint16_t>(length + stem_length);
  __builtin_memcpy(name + length, extension, extension_length);
  name[length + extension_length] = digit;
  name[length + extension_length + 1] = 0;
  return 0;
}

error_number rename_file(const char *from, const char *to) {
  return call_dos(0x5600, 0, 0, offset_of(from), offset_of(to));
}

error_number get_attributes(const char *name, uint16_t *attributes) {
  dos_registers registers{0x4300, 0, 0, offset_of(name), 0, 0};
  error_number number = call_dos(registers);
  if (number == 0) *attributes = registers.cx;
  return number;
}

error_number set_attributes(const char *name, uint16_t attributes) {
  return call_dos(0x4301, 0, attributes, offset_of(name));
}

// Moves from to a free name of the extension's series beside the target; a name that is taken
// (DOS refuses a rename onto it) is passed over.
error_number rename_beside(const char *from, const char *target, const char *extension,
                           char *name) {
  error_number number = 0;
  for (char digit = '0'; digit <= '9'; ++digit) {
    number = name_beside(target, extension, digit, name);
    if (number == 0) number = rename_file(from, name);
    if (number != access_denied && number != file_exists) return number;
  }
  return number;
}

// Puts result, a closed file on the target's drive, at the target's name. The target first
// steps aside to a backup name, the result takes its name, and only then the backup goes, so
// the old text is at the target or the backup and the new one at result or the target. A
// result refused its place brings the target back, untouched.
error_number put_in_place(const char *result, const char *target, uint16_t attributes) {
  static char backup[name_capacity];
  error_number number = rename_beside(target, target, backup_extension, backup);
  if (number != 0) return number;
  number = rename_file(result, target);
  if (number != 0) {
    // What the result failed with is the number to report; should the target not come back,
    // the old text is still whole in the backup and the new one in the result.
    (void)rename_file(backup, target);
    return number;
  }
  if ((attributes & rights_attributes) != 0) {
    number = set_attributes(target, attributes & file_attributes);
    if (number == 0) number = set_attributes(backup, 0);
  }
  if (number == 0) number = platform_delete(backup);
  // Disk reset writes out what DOS and a disk cache still hold of the files and directories.
  if (number == 0) number = call_dos(0x0D00);
  return number;
}

error_number copy_contents(system_handle from, system_handle to) {
  for (;;) {
    uint16_t count = 0, written = 0;
    error_number number = platform_read(from, shared_area, copy_block_size, &count);
    if (number != 0 || count == 0) return number;
    number = platform_write(to, shared_area, count, &written);
    if (number == 0 && written < count) number = disk_full;
    if (number != 0) return number;
  }
}

// Copies the work file to a new file beside the target, under a free name of the series.
error_number copy_beside(const char *work_name, const char *target, char *copy_name) {
  system_handle from = -1, to = -1;
  error_number number = platform_open_for_reading(work_name, &from);
  if (number != 0) return number;
  for (char digit = '0'; digit <= '9'; ++digit) {
    number = name_beside(target, copy_extension, digit, copy_name);
    if (number == 0) number = platform_create_new(copy_name, &to);
    if (number != file_exists) break;
  }
  if (number == 0) {
    number = copy_contents(from, to);
    error_number closed = platform_close(to);
    if (number == 0) number = closed;
    // The copy is incomplete or unsure; it goes, and the work file still holds the text.
    if (number != 0) (void)platform_delete(copy_name);
  }
  // Nothing was written through this handle, so closing it cannot lose data.
  (void)platform_close(from);
  return number;
}

} // namespace

// On one drive the work file itself takes the target's place. DOS cannot rename onto another
// drive (17): there the result is first copied beside the target, that copy takes its place,
// and the work file goes only once the result is in place.
error_number platform_replace(const char *work_name, const char *target) {
  uint16_t attributes = 0;
  error_number number = get_attributes(target, &attributes);
  if (number != 0) return number;
  number = put_in_place(work_name, target, attributes);
  if (number != not_same_device) return number;
  static char copy_name[name_capacity];
  number = copy_beside(work_name, target, copy_name);
  if (number != 0) return number;
  number = put_in_place(copy_name, target, attributes);
  if (number != 0) {
    // The target is untouched and the work file holds the whole result; the copy is spare.
    (void)platform_delete(copy_name);
    return number;
  }
  return platform_delete(work_name);
}

// DOS keeps no cache of its own that a later step would flush: nothing is left to finish.
error_number platform_finish_replacement() {
  return 0;
}
