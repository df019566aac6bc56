// SPDX-License-Identifier: MIT
// The Windows room's opening of the two files a run binds its replacement to: the source, held
// open with its state and full path as found, and the work file, created owner-only and held
// open to the end; and the deletion of the work file through its handle.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows_names.h"
#include "platform/windows_room.h"

namespace windows_room {

HANDLE work_file = INVALID_HANDLE_VALUE;
file_state work_state;
HANDLE source_file = INVALID_HANDLE_VALUE;
file_state source_state;
wchar_t source_path[name_capacity];
SECURITY_DESCRIPTOR owner_only_descriptor;

namespace {

alignas(TOKEN_USER) unsigned char token_user_buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
alignas(ACL) unsigned char owner_only_acl_buffer[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                                                 SECURITY_MAX_SID_SIZE];
bool owner_only_descriptor_made;

error_number make_owner_only_descriptor() {
  if (owner_only_descriptor_made) return 0;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return last_error();
  DWORD size = 0;
  BOOL known =
      GetTokenInformation(token, TokenUser, token_user_buffer, sizeof token_user_buffer, &size);
  error_number number = known ? 0 : last_error();
  close_unwritten(token);
  if (number != 0) return number;
  PSID user = reinterpret_cast<TOKEN_USER *>(token_user_buffer)->User.Sid;
  ACL *acl = reinterpret_cast<ACL *>(owner_only_acl_buffer);
  if (!InitializeAcl(acl, sizeof owner_only_acl_buffer, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
      !InitializeSecurityDescriptor(&owner_only_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&owner_only_descriptor, user, FALSE) ||
      !SetSecurityDescriptorDacl(&owner_only_descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&owner_only_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return last_error();
  owner_only_descriptor_made = true;
  return 0;
}

// What the tool's own files are opened for: written, read back for a copy, given the target's
// security, renamed over the target and deleted, all through the one handle.
constexpr DWORD own_file_access =
    GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER;

char work_name_as_created[MAX_PATH];

bool equal_names(const char *one, const char *other) {
  for (; *one != 0 && *one == *other; ++one, ++other) {
  }
  return *one == *other;
}

bool remember_work_name(const char *name) {
  DWORD length = 0;
  while (name[length] != 0)
    if (++length == sizeof work_name_as_created) return false;
  for (DWORD index = 0; index <= length; ++index) work_name_as_created[index] = name[index];
  return true;
}

// The file's full path with every link resolved, in the "\\?\" form that any length may take.
// Where the system cannot tell it (wine cannot past 260 characters), the full path of the name
// that opened the file stands in: the check before the replacement then finds whether that name
// leads to the very file read, and refuses it where it has become, or was, a link.
void record_source_path(HANDLE file, const wchar_t *opened_path) {
  DWORD length = GetFinalPathNameByHandleW(file, source_path, name_capacity,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length > 0 && length < name_capacity) return;
  for (length = 0; opened_path[length] != 0; ++length) source_path[length] = opened_path[length];
  source_path[length] = 0;
}

} // namespace

namespace {

wchar_t given_name[name_capacity];
wchar_t full_name[name_capacity];

bool starts_verbatim(const wchar_t *name) {
  return name[0] == L'\\' && name[1] == L'\\' && name[2] == L'?' && name[3] == L'\\';
}

} // namespace

error_number full_path_of(const char *name, wchar_t *path) {
  if (!utf16_from_utf8(name, given_name, name_capacity)) return path_not_found;
  if (starts_verbatim(given_name))
    return verbatim_path(given_name, path, name_capacity) ? 0 : path_not_found;
  DWORD length = GetFullPathNameW(given_name, name_capacity, full_name, nullptr);
  if (length == 0) return last_error();
  if (length >= name_capacity) return path_not_found;
  return verbatim_path(full_name, path, name_capacity) ? 0 : path_not_found;
}

// Creates a file that no name held before. No other handle may open it while the tool holds
// this one: nobody reads the result early, and no other name for it can be given to the tool
// as the file to read.
error_number create_own_file(const wchar_t *path, HANDLE *file) {
  error_number number = make_owner_only_descriptor();
  if (number != 0) return number;
  SECURITY_ATTRIBUTES security{sizeof security, &owner_only_descriptor, FALSE};
  *file =
      CreateFileW(path, own_file_access, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  return *file == INVALID_HANDLE_VALUE ? last_error() : 0;
}

error_number state_of(HANDLE file, file_state *state) {
  BY_HANDLE_FILE_INFORMATION information;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(file, &information) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
    return last_error();
  *state = {information.dwVolumeSerialNumber,
            information.nFileIndexHigh,
            information.nFileIndexLow,
            information.nFileSizeHigh,
            information.nFileSizeLow,
            information.ftLastWriteTime,
            basic.ChangeTime};
  return 0;
}

bool same_file(const file_state &one, const file_state &other) {
  return one.volume == other.volume && one.index_high == other.index_high &&
         one.index_low == other.index_low;
}

bool unchanged(const file_state &before, const file_state &now) {
  return same_file(before, now) && before.size_high == now.size_high &&
         before.size_low == now.size_low &&
         before.last_write_time.dwLowDateTime == now.last_write_time.dwLowDateTime &&
         before.last_write_time.dwHighDateTime == now.last_write_time.dwHighDateTime &&
         before.change_time.QuadPart == now.change_time.QuadPart;
}

bool is_kept(HANDLE file) {
  return file != INVALID_HANDLE_VALUE && (file == work_file || file == source_file);
}

// Deletes a file through its handle: the name goes when the handle is closed.
error_number delete_through(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  error_number number =
      SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)
          ? 0
          : last_error();
  close_unwritten(file);
  return number;
}

} // namespace windows_room

// The platform operations, in the room's own terms.
using namespace windows_room;

namespace {

// The full path of the name that the core gives to an operation.
wchar_t named_path[name_capacity];

} // namespace

// A link is followed here, once: the file it leads to is the one read and later replaced.
error_number platform_open_for_reading(const char *name, system_handle *handle) {
  error_number found = full_path_of(name, named_path);
  if (found != 0) return found;
  HANDLE file = CreateFileW(named_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  if (!is_regular_file(file)) {
    close_unwritten(file);
    return access_denied;
  }
  file_state state;
  error_number number = state_of(file, &state);
  // The work file that this run has just created, under any name, is not there to be read.
  if (number == 0 && work_file != INVALID_HANDLE_VALUE && same_file(state, work_state))
    number = file_not_found;
  if (number == 0 && source_file == INVALID_HANDLE_VALUE) record_source_path(file, named_path);
  if (number == 0)
    number = take_slot(file, handle);
  else
    close_unwritten(file);
  if (number == 0 && source_file == INVALID_HANDLE_VALUE) {
    source_file = file;
    source_state = state;
  }
  return number;
}

error_number platform_create_new(const char *name, system_handle *handle) {
  HANDLE file = INVALID_HANDLE_VALUE;
  error_number number = full_path_of(name, named_path);
  if (number == 0) number = create_own_file(named_path, &file);
  if (number != 0) return number;
  if (work_file == INVALID_HANDLE_VALUE) {
    number = remember_work_name(name) ? state_of(file, &work_state) : path_not_found;
    if (number != 0) {
      // The file is new and empty; what its recording failed with is the number to report.
      (void)delete_through(file);
      return number;
    }
    number = take_slot(file, handle);
    if (number == 0) work_file = file;
    return number;
  }
  return take_slot(file, handle);
}

// The work file is deleted through the handle it was created with, not by its name again.
error_number platform_delete(const char *name) {
  if (work_file != INVALID_HANDLE_VALUE && equal_names(name, work_name_as_created)) {
    error_number number = delete_through(work_file);
    work_file = INVALID_HANDLE_VALUE;
    return number;
  }
  error_number number = full_path_of(name, named_path);
  if (number != 0) return number;
  if (!DeleteFileW(named_path)) return last_error();
  return 0;
}
