// SPDX-License-Identifier: MIT
// The Windows room's replacement: the flushed work file, checked that the source is as it was
// read, takes the source's security and is renamed over it through its own handle, or is first
// copied beside it on another volume; the finishing step makes the new name durable.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows_names.h"
#include "platform/windows_room.h"

namespace windows_room {

namespace {

// A device that keeps no data apart from memory has nothing to flush, and says so.
error_number flush_file(HANDLE file) {
  if (FlushFileBuffers(file)) return 0;
  DWORD system_error = GetLastError();
  return system_error == ERROR_INVALID_FUNCTION ? 0 : mapped(system_error, write_fault);
}

// The target as its name is now: the very file that was read, with the size and times it had
// then, or another program has used it and nothing may replace it. The name itself is looked
// at, not a link it may have become.
error_number check_target_unchanged() {
  HANDLE target = CreateFileW(
      source_path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (target == INVALID_HANDLE_VALUE) {
    DWORD system_error = GetLastError();
    bool gone = system_error == ERROR_FILE_NOT_FOUND || system_error == ERROR_PATH_NOT_FOUND;
    return gone ? sharing_violation : mapped(system_error);
  }
  file_state now;
  error_number number = state_of(target, &now);
  close_unwritten(target);
  if (number != 0) return number;
  return unchanged(source_state, now) ? 0 : sharing_violation;
}

// The source's security descriptor: owner, group and access list, with the list's inheritance
// flags, and its integrity label, which keeps lower-integrity programs from writing or reading
// it. A file system that keeps no security has none to carry over. (The audit list is not
// carried: reading it needs a privilege that ordinary users do not hold.)
alignas(SECURITY_DESCRIPTOR) unsigned char source_security[1 << 17];
bool source_has_security;

constexpr SECURITY_INFORMATION carried_security =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
    LABEL_SECURITY_INFORMATION;

bool security_not_supported(DWORD system_error) {
  return system_error == ERROR_NOT_SUPPORTED || system_error == ERROR_INVALID_FUNCTION;
}

error_number read_source_security() {
  DWORD needed = 0;
  source_has_security = GetKernelObjectSecurity(source_file, carried_security, source_security,
                                                sizeof source_security, &needed);
  if (source_has_security) return 0;
  DWORD system_error = GetLastError();
  return security_not_supported(system_error) ? 0 : mapped(system_error);
}

// Setting another user's owner needs the restore privilege, which only an administrator's token
// holds, disabled. Where it is not held the setting itself fails, and that failure is reported,
// so the outcome of this request needs no check of its own.
void enable_restore_privilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid))
    (void)AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  close_unwritten(token);
}

// The source's descriptor exactly, owner and group included, or the access is denied: a
// result that another user could read or that changed hands never takes the source's place.
error_number take_source_security(HANDLE file) {
  if (!source_has_security) return 0;
  enable_restore_privilege();
  return SetKernelObjectSecurity(file, carried_security, source_security) ? 0 : access_denied;
}

// A file that stays the tool's own after a failure gets its owner and owner-only access list
// back (its new descriptor names no group). Its handle carries the rights to do so whoever owns
// the file now; should it fail even so, the failure already on hand is the one to report.
void make_private_again(HANDLE file) {
  if (source_has_security)
    (void)SetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner_only_descriptor);
}

// The result once it is in the source's place, held until its new name is made durable.
HANDLE placed_result = INVALID_HANDLE_VALUE;

// FileRenameInfo with the target's full path in the system's own "\??\" form.
alignas(FILE_RENAME_INFO) unsigned char rename_buffer[sizeof(FILE_RENAME_INFO) +
                                                      name_capacity * sizeof(wchar_t)];

error_number rename_over_source(HANDLE file) {
  FILE_RENAME_INFO *rename = reinterpret_cast<FILE_RENAME_INFO *>(rename_buffer);
  if (!system_path(source_path, rename->FileName, name_capacity)) return path_not_found;
  DWORD length = 0;
  while (rename->FileName[length] != 0) ++length;
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = length * static_cast<DWORD>(sizeof(wchar_t));
  DWORD size = static_cast<DWORD>(sizeof(FILE_RENAME_INFO)) + rename->FileNameLength;
  return SetFileInformationByHandle(file, FileRenameInfo, rename, size) ? 0 : last_error();
}

// Puts the flushed result, a file the tool holds, at the source's place: checked that the
// source is as it was read, given the source's security, and renamed over it through its own
// handle. A result refused its place stays private.
error_number put_in_place(HANDLE result) {
  error_number number = check_target_unchanged();
  if (number != 0) return number;
  number = take_source_security(result);
  if (number == 0) number = rename_over_source(result);
  if (number != 0) make_private_again(result);
  return number;
}

error_number copy_contents(HANDLE from, HANDLE to) {
  static char block[1 << 16];
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) return last_error(read_fault);
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(from, block, sizeof block, &count, nullptr)) return last_error(read_fault);
    if (count == 0) return 0;
    for (DWORD done = 0; done < count;) {
      DWORD written = 0;
      if (!WriteFile(to, block + done, count - done, &written, nullptr))
        return last_error(write_fault);
      if (written == 0) return disk_full;
      done += written;
    }
  }
}

// The name beside the source under which a copy waits for its place: the work file's name, a
// dash and this process's number ("auxi-PID").
wchar_t copy_path[name_capacity];

error_number name_beside_source() {
  DWORD directory_length = 0;
  for (DWORD index = 0; source_path[index] != 0; ++index)
    if (source_path[index] == L'\\') directory_length = index + 1;
  wchar_t digits[10];
  DWORD digit_count = 0;
  for (DWORD id = GetCurrentProcessId(); digit_count == 0 || id != 0; id /= 10)
    digits[digit_count++] = static_cast<wchar_t>(L'0' + id % 10);
  // The size of the work file's name counts its end, which is the room of the dash.
  if (directory_length + sizeof work_file_name + digit_count + 1 > name_capacity)
    return path_not_found;
  DWORD length = 0;
  for (DWORD index = 0; index < directory_length; ++index) copy_path[length++] = source_path[index];
  for (DWORD index = 0; work_file_name[index] != 0; ++index)
    copy_path[length++] = static_cast<wchar_t>(work_file_name[index]);
  copy_path[length++] = L'-';
  while (digit_count > 0) copy_path[length++] = digits[--digit_count];
  copy_path[length] = 0;
  return 0;
}

// Across volumes: the result is copied to a new file beside the source and moved over it on
// that volume; the work file goes only once the result is in place. Moving the work file with
// a copy onto the source itself would rewrite it in place, and a full disk halfway would leave
// it neither the old text nor the new.
error_number replace_across_volumes() {
  error_number number = name_beside_source();
  if (number != 0) return number;
  HANDLE copy = INVALID_HANDLE_VALUE;
  number = create_own_file(copy_path, &copy);
  if (number != 0) return number;
  number = copy_contents(work_file, copy);
  if (number == 0) number = flush_file(copy);
  if (number == 0) number = put_in_place(copy);
  if (number != 0) {
    // The copy is incomplete or was refused its place; the text is still whole in both files.
    // What the copy failed with is the number to report, not whether its removal worked.
    (void)delete_through(copy);
    return number;
  }
  placed_result = copy;
  return 0;
}

} // namespace

} // namespace windows_room

// The platform operations, in the room's own terms.
using namespace windows_room;

// Both files are reached through the handles held since they were opened: the names given are
// the ones those handles were opened with, and are not looked up again. The source's handle is
// closed first, since Windows replaces no file that is still open.
error_number platform_replace(const char * /*work_name*/, const char * /*target*/) {
  if (work_file == INVALID_HANDLE_VALUE || source_file == INVALID_HANDLE_VALUE)
    return invalid_handle;
  error_number number = flush_file(work_file);
  if (number == 0) number = read_source_security();
  close_unwritten(source_file);
  source_file = INVALID_HANDLE_VALUE;
  if (number == 0) number = put_in_place(work_file);
  if (number == not_same_device) return replace_across_volumes();
  if (number != 0) return number;
  placed_result = work_file;
  work_file = INVALID_HANDLE_VALUE;
  return 0;
}

// The result is in place: its flush makes the new name stay, since the rename is metadata of the
// file. After a copy across volumes the work file still holds a second copy, and goes now.
error_number platform_finish_replacement() {
  if (placed_result == INVALID_HANDLE_VALUE) return 0;
  error_number number = flush_file(placed_result);
  if (!CloseHandle(placed_result) && number == 0) number = last_error(write_fault);
  placed_result = INVALID_HANDLE_VALUE;
  if (work_file != INVALID_HANDLE_VALUE) {
    error_number removed = delete_through(work_file);
    work_file = INVALID_HANDLE_VALUE;
    if (number == 0) number = removed;
  }
  return number;
}
