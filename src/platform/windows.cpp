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

error_number owner_only_security(SECURITY_ATTRIBUTES *attributes) {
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
      !SetSecurityDescriptorDacl(&owner_only_descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&owner_only_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return last_error();
  attributes->nLength = sizeof *attributes;
  attributes->lpSecurityDescriptor = &owner_only_descriptor;
  attributes->bInheritHandle = FALSE;
  return 0;
}

// Creates a file that no name held before, for writing and for taking over another file's
// rights.
error_number create_new_file(const char *name, DWORD access, HANDLE *file) {
  SECURITY_ATTRIBUTES security;
  error_number number = owner_only_security(&security);
  if (number != 0) return number;
  *file = CreateFileA(name, access, FILE_SHARE_READ, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
  return *file == INVALID_HANDLE_VALUE ? last_error() : 0;
}

// The target's security descriptor: who owns the file and who may read and change it. A file
// system that keeps no security has none to carry over.
alignas(SECURITY_DESCRIPTOR) unsigned char target_security[1 << 17];
bool target_has_security;

constexpr SECURITY_INFORMATION owner_group_and_access =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

bool security_not_supported(DWORD system_error) {
  return system_error == ERROR_NOT_SUPPORTED || system_error == ERROR_INVALID_FUNCTION;
}

error_number read_target_security(const char *target) {
  DWORD needed = 0;
  target_has_security = GetFileSecurityA(target, owner_group_and_access, target_security,
                                         sizeof target_security, &needed);
  if (target_has_security) return 0;
  DWORD system_error = GetLastError();
  return security_not_supported(system_error) ? 0 : mapped(system_error);
}

// Gives the file the target's security descriptor, with its owner and group where the process
// may set them. Where it may not, the file keeps the running user as its owner, which could
// replace the target anyway; the access list is the target's all the same.
error_number take_access_rights(HANDLE file) {
  if (!target_has_security) return 0;
  if (SetKernelObjectSecurity(file, owner_group_and_access, target_security)) return 0;
  if (SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, target_security)) return 0;
  DWORD system_error = GetLastError();
  return security_not_supported(system_error) ? 0 : mapped(system_error);
}

// A device that keeps no data apart from memory has nothing to flush, and says so.
error_number flush_file(HANDLE file) {
  if (FlushFileBuffers(file)) return 0;
  DWORD system_error = GetLastError();
  return system_error == ERROR_INVALID_FUNCTION ? 0 : mapped(system_error, write_fault);
}

// Readies the written file for its new place: the target's rights, then flushed to disk.
error_number seal(HANDLE file) {
  error_number number = take_access_rights(file);
  if (number == 0) number = flush_file(file);
  return number;
}

constexpr DWORD sealing_access = GENERIC_WRITE | WRITE_DAC | WRITE_OWNER;

error_number seal_by_name(const char *name) {
  HANDLE file = CreateFileA(name, sealing_access, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  error_number number = seal(file);
  if (!CloseHandle(file) && number == 0) number = last_error(write_fault);
  return number;
}

constexpr DWORD replacing = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

error_number copy_contents(HANDLE from, HANDLE to) {
  static char block[1 << 16];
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

// The name "auxi-PID" in the target's directory, PID being this process's number.
error_number name_beside(const char *target, char *name, DWORD capacity) {
  DWORD directory_length = 0;
  for (DWORD index = 0; target[index] != 0; ++index)
    if (target[index] == '\\' || target[index] == '/' || target[index] == ':')
      directory_length = index + 1;
  constexpr char prefix[] = "auxi-";
  char digits[10];
  DWORD digit_count = 0;
  for (DWORD id = GetCurrentProcessId(); digit_count == 0 || id != 0; id /= 10)
    digits[digit_count++] = static_cast<char>('0' + id % 10);
  if (directory_length + sizeof prefix + digit_count > capacity) return path_not_found;
  DWORD length = 0;
  for (DWORD index = 0; index < directory_length; ++index) name[length++] = target[index];
  for (DWORD index = 0; prefix[index] != 0; ++index) name[length++] = prefix[index];
  while (digit_count > 0) name[length++] = digits[--digit_count];
  name[length] = 0;
  return 0;
}

// Across volumes: the result is copied to a new file beside the target and moved over it on
// that volume; the work file goes only once the result is in place. Moving the work file with
// a copy onto the target itself would rewrite the target in place, and a full disk halfway
// would leave it neither the old text nor the new.
error_number replace_across_volumes(const char *work_name, const char *target) {
  char copy_name[MAX_PATH];
  error_number number = name_beside(target, copy_name, sizeof copy_name);
  if (number != 0) return number;
  HANDLE from = CreateFileA(work_name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (from == INVALID_HANDLE_VALUE) return last_error();
  HANDLE to = INVALID_HANDLE_VALUE;
  number = create_new_file(copy_name, sealing_access, &to);
  if (number != 0) {
    close_unwritten(from);
    return number;
  }
  number = copy_contents(from, to);
  if (number == 0) number = seal(to);
  close_unwritten(from);
  if (!CloseHandle(to) && number == 0) number = last_error(write_fault);
  if (number == 0 && !MoveFileExA(copy_name, target, replacing)) number = last_error();
  if (number != 0) {
    // The copy is incomplete or was refused its place; the text is still whole in both files.
    // What the copy failed with is the number to report, not whether its removal worked.
    (void)DeleteFileA(copy_name);
    return number;
  }
  if (!DeleteFileA(work_name)) return last_error();
  return 0;
}

} // namespace

error_number platform_open_for_reading(const char *name, system_handle *handle) {
  HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  if (!is_regular_file(file)) {
    close_unwritten(file);
    return access_denied;
  }
  return take_place(file, handle);
}

error_number platform_create_new(const char *name, system_handle *handle) {
  HANDLE file = INVALID_HANDLE_VALUE;
  error_number number = create_new_file(name, GENERIC_WRITE, &file);
  if (number != 0) return number;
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

error_number platform_close(system_handle handle) {
  HANDLE file = handle_of(handle);
  // The invalid handle value also names the process itself, which CloseHandle would accept.
  if (file == INVALID_HANDLE_VALUE) return invalid_handle;
  handles[handle] = nullptr;
  if (!CloseHandle(file)) return last_error(write_fault);
  return 0;
}

error_number platform_delete(const char *name) {
  if (!DeleteFileA(name)) return last_error();
  return 0;
}

error_number platform_replace(const char *work_name, const char *target) {
  error_number number = read_target_security(target);
  if (number == 0) number = seal_by_name(work_name);
  if (number != 0) return number;
  // One move replaces the target in a single step, written through to the disk.
  if (MoveFileExA(work_name, target, replacing)) return 0;
  DWORD system_error = GetLastError();
  if (system_error != ERROR_NOT_SAME_DEVICE) return mapped(system_error);
  return replace_across_volumes(work_name, target);
}

// Widths count UTF-8 columns when the process's ANSI code page is UTF-8 (65001).
text_conventions platform_text_conventions() {
  return {false, GetACP() == CP_UTF8};
}

bool platform_is_character_device(system_handle handle) {
  return GetFileType(handle_of(handle)) == FILE_TYPE_CHAR;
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
