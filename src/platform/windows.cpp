// SPDX-License-Identifier: MIT
// The Windows platform: the process entry, the break, and the file operations on Win32 calls,
// with the system's errors mapped to the tool's numbering.
#include <windows.h>

#include "platform/platform.h"
#include "run/run.h"

namespace {

constexpr int break_status = 255;

int word_count;
char **words;

// Ctrl-C and Ctrl-Break end the program at once; the files stay as they are at that moment.
BOOL WINAPI end_on_break(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // Should this fail, returning FALSE lets the system's own handler end the process instead.
  (void)TerminateProcess(GetCurrentProcess(), break_status);
  return FALSE;
}

void open_standard_handles();

} // namespace

// The words are the C runtime's argv, parsed as every Windows program parses its command line:
// blanks separate words, and double quotes group a name that holds blanks.
int main(int argc, char **argv) {
  // A device error (no disk in the drive, a write-protected disk) fails the call with its
  // number instead of asking the user what to do.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // Without the handler a break still ends the process, only with the system's own status.
  (void)SetConsoleCtrlHandler(end_on_break, TRUE);
  open_standard_handles();
  word_count = argc > 0 ? argc - 1 : 0;
  words = argv + 1;
  run();
}

namespace {

// ERROR_DISK_QUOTA_EXCEEDED, which not every set of Windows headers names.
constexpr DWORD disk_quota_exceeded = 1295;

struct error_mapping {
  DWORD system_error;
  error_number number;
};

// The low system codes are the DOS ones and keep their numbers; the device errors 19 to 34 are
// the DOS device error codes 0 to 15 moved up by 19.
constexpr error_mapping error_table[] = {
    {ERROR_FILE_NOT_FOUND, file_not_found},
    {ERROR_PATH_NOT_FOUND, path_not_found},
    {ERROR_INVALID_DRIVE, path_not_found},
    {ERROR_INVALID_NAME, path_not_found},
    {ERROR_BAD_PATHNAME, path_not_found},
    {ERROR_FILENAME_EXCED_RANGE, path_not_found},
    {ERROR_DIRECTORY, path_not_found},
    {ERROR_BAD_NETPATH, path_not_found},
    {ERROR_BAD_NET_NAME, path_not_found},
    {ERROR_CANT_RESOLVE_FILENAME, path_not_found},
    {ERROR_TOO_MANY_OPEN_FILES, too_many_open_files},
    {ERROR_ACCESS_DENIED, access_denied},
    {ERROR_SHARING_VIOLATION, access_denied},
    {ERROR_LOCK_VIOLATION, access_denied},
    {ERROR_PRIVILEGE_NOT_HELD, access_denied},
    {ERROR_CANT_ACCESS_FILE, access_denied},
    {ERROR_INVALID_HANDLE, invalid_handle},
    {ERROR_NOT_SAME_DEVICE, not_same_device},
    {ERROR_FILE_EXISTS, file_exists},
    {ERROR_ALREADY_EXISTS, file_exists},
    {ERROR_HANDLE_DISK_FULL, disk_full},
    {ERROR_DISK_FULL, disk_full},
    {ERROR_FILE_TOO_LARGE, disk_full},
    {disk_quota_exceeded, disk_full},
    {ERROR_WRITE_PROTECT, write_protected},
    {ERROR_BAD_UNIT, unknown_unit},
    {ERROR_NOT_READY, not_ready},
    {ERROR_NO_MEDIA_IN_DRIVE, not_ready},
    {ERROR_DEVICE_NOT_CONNECTED, not_ready},
    {ERROR_BAD_COMMAND, unknown_command},
    {ERROR_CRC, data_error},
    {ERROR_BAD_LENGTH, bad_request_length},
    {ERROR_SEEK, seek_error},
    {ERROR_NOT_DOS_DISK, unknown_media},
    {ERROR_SECTOR_NOT_FOUND, sector_not_found},
    {ERROR_OUT_OF_PAPER, out_of_paper},
    {ERROR_WRITE_FAULT, write_fault},
    {ERROR_READ_FAULT, read_fault},
    {ERROR_GEN_FAILURE, general_failure},
    {ERROR_WRONG_DISK, invalid_disk_change},
    {ERROR_MEDIA_CHANGED, invalid_disk_change},
};

// The tool's number for a system error code; an I/O device error is a fault of the kind the
// call was.
error_number mapped(DWORD system_error, error_number io_fault = general_failure) {
  if (system_error == ERROR_IO_DEVICE) return io_fault;
  for (const error_mapping &mapping : error_table)
    if (mapping.system_error == system_error) return mapping.number;
  return general_failure;
}

error_number last_error(error_number io_fault = general_failure) {
  return mapped(GetLastError(), io_fault);
}

// The tool's handles are places in this table: 0 and 1 hold the standard handles, the others
// the files it opens. It never has more than three files open at once.
constexpr system_handle first_file_handle = 2;
constexpr system_handle handle_capacity = 8;
HANDLE handles[handle_capacity];

void open_standard_handles() {
  handles[standard_input_handle] = GetStdHandle(STD_INPUT_HANDLE);
  handles[standard_output_handle] = GetStdHandle(STD_OUTPUT_HANDLE);
}

HANDLE handle_of(system_handle handle) {
  if (handle < 0 || handle >= handle_capacity || handles[handle] == nullptr)
    return INVALID_HANDLE_VALUE;
  return handles[handle];
}

// Closes a handle that nothing was written through, so closing it cannot lose data.
void close_unwritten(HANDLE file) {
  (void)CloseHandle(file);
}

// Gives the opened file a place in the table, or closes it again when the table is full.
error_number take_place(HANDLE file, system_handle *handle) {
  for (system_handle place = first_file_handle; place < handle_capacity; ++place) {
    if (handles[place] != nullptr) continue;
    handles[place] = file;
    *handle = place;
    return 0;
  }
  close_unwritten(file);
  return too_many_open_files;
}

bool is_regular_file(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information;
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// An empty read of the console may be a break rather than the end of the input: a read that
// Ctrl-C interrupts returns at once, while the break handler still has to run on a thread of
// its own. A moment's wait lets the break end the program with its own status.
constexpr DWORD break_settle_milliseconds = 250;

void let_a_break_settle(HANDLE input) {
  if (GetFileType(input) != FILE_TYPE_DISK) Sleep(break_settle_milliseconds);
}

// The security new files get: all access for the user running the tool, none for anyone else,
// nothing inherited from the directory.
alignas(TOKEN_USER) unsigned char token_user_buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
alignas(ACL) unsigned char owner_only_acl_buffer[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                                                 SECURITY_MAX_SID_SIZE];
SECURITY_DESCRIPTOR owner_only_descriptor;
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

// Creates a file that no name held before. No other handle may open it while the tool holds
// this one: nobody reads the result early, and no other name for it can be given to the tool
// as the file to read.
error_number create_own_file(const wchar_t *wide_name, const char *name, HANDLE *file) {
  error_number number = make_owner_only_descriptor();
  if (number != 0) return number;
  SECURITY_ATTRIBUTES security{sizeof security, &owner_only_descriptor, FALSE};
  *file = wide_name != nullptr ? CreateFileW(wide_name, own_file_access, 0, &security, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL, nullptr)
                               : CreateFileA(name, own_file_access, 0, &security, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
  return *file == INVALID_HANDLE_VALUE ? last_error() : 0;
}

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

// The work file, held open from its creation to the end of the run: the core's close leaves it
// open, and the replacement moves, and the deletion removes, the file behind this handle.
HANDLE work_file = INVALID_HANDLE_VALUE;
file_state work_state;
constexpr DWORD name_capacity = 32768;
char work_name_as_created[MAX_PATH];

// The source, held open from its opening to the replacement so that no other program may write
// it meanwhile; its state and its full path, with any link resolved, as found at the opening.
HANDLE source_file = INVALID_HANDLE_VALUE;
file_state source_state;
wchar_t source_path[name_capacity];

bool is_kept(HANDLE file) {
  return file != INVALID_HANDLE_VALUE && (file == work_file || file == source_file);
}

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
error_number record_source_path(HANDLE file) {
  DWORD length = GetFinalPathNameByHandleW(file, source_path, name_capacity,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0) return last_error();
  if (length >= name_capacity) return path_not_found;
  return 0;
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
  if (LookupPrivilegeValueA(nullptr, "SeRestorePrivilege", &privileges.Privileges[0].Luid))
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
  DWORD length = 0;
  while (source_path[length] != 0) ++length;
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = length * static_cast<DWORD>(sizeof(wchar_t));
  for (DWORD index = 0; index <= length; ++index) rename->FileName[index] = source_path[index];
  // "\\?\C:\..." becomes "\??\C:\...".
  if (length > 4 && source_path[1] == L'\\' && source_path[2] == L'?') rename->FileName[1] = L'?';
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

// The name "auxi-PID" in the source's directory, PID being this process's number.
wchar_t copy_path[name_capacity];

error_number name_beside_source() {
  DWORD directory_length = 0;
  for (DWORD index = 0; source_path[index] != 0; ++index)
    if (source_path[index] == L'\\') directory_length = index + 1;
  constexpr wchar_t prefix[] = L"auxi-";
  wchar_t digits[10];
  DWORD digit_count = 0;
  for (DWORD id = GetCurrentProcessId(); digit_count == 0 || id != 0; id /= 10)
    digits[digit_count++] = static_cast<wchar_t>(L'0' + id % 10);
  if (directory_length + sizeof prefix / sizeof(wchar_t) + digit_count > name_capacity)
    return path_not_found;
  DWORD length = 0;
  for (DWORD index = 0; index < directory_length; ++index) copy_path[length++] = source_path[index];
  for (DWORD index = 0; prefix[index] != 0; ++index) copy_path[length++] = prefix[index];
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
  number = create_own_file(copy_path, nullptr, &copy);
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

// A link is followed here, once: the file it leads to is the one read and later replaced.
error_number platform_open_for_reading(const char *name, system_handle *handle) {
  HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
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
  if (number == 0 && source_file == INVALID_HANDLE_VALUE) number = record_source_path(file);
  if (number == 0)
    number = take_place(file, handle);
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
  error_number number = create_own_file(nullptr, name, &file);
  if (number != 0) return number;
  if (work_file == INVALID_HANDLE_VALUE) {
    number = remember_work_name(name) ? state_of(file, &work_state) : path_not_found;
    if (number != 0) {
      // The file is new and empty; what its recording failed with is the number to report.
      (void)delete_through(file);
      return number;
    }
    number = take_place(file, handle);
    if (number == 0) work_file = file;
    return number;
  }
  return take_place(file, handle);
}

error_number platform_read(system_handle handle, char *buffer, uint16_t size, uint16_t *count) {
  HANDLE file = handle_of(handle);
  DWORD delivered = 0;
  if (!ReadFile(file, buffer, size, &delivered, nullptr)) {
    DWORD system_error = GetLastError();
    // A pipe whose writer has gone, and a file read at its end, have simply no more data.
    if (system_error != ERROR_BROKEN_PIPE && system_error != ERROR_HANDLE_EOF)
      return mapped(system_error, read_fault);
    delivered = 0;
  }
  if (delivered == 0 && handle == standard_input_handle) let_a_break_settle(file);
  *count = static_cast<uint16_t>(delivered);
  return 0;
}

error_number platform_write(system_handle handle, const char *buffer, uint16_t size,
                            uint16_t *count) {
  HANDLE file = handle_of(handle);
  uint16_t placed = 0;
  while (placed < size) {
    DWORD written = 0;
    if (!WriteFile(file, buffer + placed, size - placed, &written, nullptr)) {
      *count = placed;
      return last_error(write_fault);
    }
    if (written == 0) break;
    placed = static_cast<uint16_t>(placed + written);
  }
  *count = placed;
  return 0;
}

// The work file and the source leave the table here but stay open for the replacement; the
// replacement, the deletion or the end of the process closes them.
error_number platform_close(system_handle handle) {
  HANDLE file = handle_of(handle);
  // The invalid handle value also names the process itself, which CloseHandle would accept.
  if (file == INVALID_HANDLE_VALUE) return invalid_handle;
  handles[handle] = nullptr;
  if (is_kept(file)) return 0;
  if (!CloseHandle(file)) return last_error(write_fault);
  return 0;
}

// The work file is deleted through the handle it was created with, not by its name again.
error_number platform_delete(const char *name) {
  if (work_file != INVALID_HANDLE_VALUE && equal_names(name, work_name_as_created)) {
    error_number number = delete_through(work_file);
    work_file = INVALID_HANDLE_VALUE;
    return number;
  }
  if (!DeleteFileA(name)) return last_error();
  return 0;
}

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

// Text here has CR LF line ends, and as often LF alone (files from checkouts and from POSIX
// systems): a lone LF ends a line as CR and CR LF do. Widths count UTF-8 columns when the
// process's ANSI code page is UTF-8 (65001).
text_conventions platform_text_conventions() {
  return {true, GetACP() == CP_UTF8};
}

bool platform_is_character_device(system_handle handle) {
  return GetFileType(handle_of(handle)) == FILE_TYPE_CHAR;
}

// The move was written through: nothing is left to finish.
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

void platform_exit(int status) {
  ExitProcess(static_cast<UINT>(status));
}

int platform_word_count() {
  return word_count;
}

const char *platform_word(int index) {
  return words[index];
}
