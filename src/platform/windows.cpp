// SPDX-License-Identifier: MIT
// The Windows platform's entry: the process start, the break, the command line, the system's
// errors mapped to the tool's numbering, the table of the tool's handles, and the transfers
// through them. windows_room.h lists the room's other files.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows_names.h"
#include "platform/windows_room.h"
#include "run/run.h"

namespace {

constexpr int break_status = 255;

// The words in UTF-8, each zero-ended, one after the other. The command line holds at most
// 32767 UTF-16 units: each becomes at most three bytes, and a word takes at least one unit and
// the blank after it, so there are at most half as many words, each with its end.
constexpr size_t command_line_capacity = 32768;
constexpr size_t word_bytes_capacity = 4 * command_line_capacity;
constexpr int word_capacity = static_cast<int>(command_line_capacity / 2);
char word_bytes[word_bytes_capacity];
const char *words[word_capacity];
int word_count;

// Takes the runtime's words after the program's name in UTF-8. Should one not fit, which the
// command line's length rules out, it and the words after it are left out.
void take_words(int argc, const wchar_t *const *argv) {
  size_t used = 0;
  for (int index = 1; index < argc && word_count < word_capacity; ++index) {
    long length =
        windows_room::utf8_from_utf16(argv[index], word_bytes + used, word_bytes_capacity - used);
    if (length < 0) return;
    words[word_count++] = word_bytes + used;
    used += static_cast<size_t>(length) + 1;
  }
}

// Ctrl-C and Ctrl-Break end the program at once; the files stay as they are at that moment.
BOOL WINAPI end_on_break(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // Should this fail, returning FALSE lets the system's own handler end the process instead.
  (void)TerminateProcess(GetCurrentProcess(), break_status);
  return FALSE;
}

} // namespace

// The words are the C runtime's wide argv, parsed as every Windows program parses its command
// line: blanks separate words, and double quotes group a name that holds blanks. They are taken
// from the UTF-16 command line itself, so that no character passes through the ANSI code page,
// which would put a look-alike in the place of each character it lacks.
int wmain(int argc, wchar_t **argv) {
  // A device error (no disk in the drive, a write-protected disk) fails the call with its
  // number instead of asking the user what to do.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // Without the handler a break still ends the process, only with the system's own status.
  (void)SetConsoleCtrlHandler(end_on_break, TRUE);
  windows_room::open_standard_handles();
  take_words(argc, argv);
  run();
}

namespace windows_room {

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

} // namespace

// The tool's number for a system error code; an I/O device error is a fault of the kind the
// call was.
error_number mapped(DWORD system_error, error_number io_fault) {
  if (system_error == ERROR_IO_DEVICE) return io_fault;
  for (const error_mapping &mapping : error_table)
    if (mapping.system_error == system_error) return mapping.number;
  return general_failure;
}

error_number last_error(error_number io_fault) {
  return mapped(GetLastError(), io_fault);
}

namespace {

// The tool's handles are slots in this table: 0 and 1 hold the standard handles, the others
// the files it opens. It never has more than three files open at once.
constexpr system_handle first_file_handle = 2;
constexpr system_handle handle_capacity = 8;
HANDLE handles[handle_capacity];

HANDLE handle_of(system_handle handle) {
  if (handle < 0 || handle >= handle_capacity || handles[handle] == nullptr)
    return INVALID_HANDLE_VALUE;
  return handles[handle];
}

} // namespace

namespace {

bool output_is_console;

// Whether the standard handle is one: the process may have been started without it, and what
// it then holds may be nothing, a handle of no known kind, or a directory, which no stream reads
// or writes (wine, started with a descriptor closed, puts its current directory there).
bool is_open(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN) return GetLastError() == NO_ERROR;
  FILE_STANDARD_INFO standard;
  return type != FILE_TYPE_DISK ||
         !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
         !standard.Directory;
}

// A standard handle that the process was started without is opened on NUL, as the other
// systems' programs open /dev/null: reading it ends the input, and what is written to it is
// taken and goes nowhere. Where even NUL cannot be had, the handle stays as it was.
HANDLE standard_handle(DWORD which, DWORD access) {
  HANDLE handle = GetStdHandle(which);
  if (is_open(handle)) return handle;
  HANDLE null_device = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (null_device == INVALID_HANDLE_VALUE) return handle;
  // The handle is the room's from now on; a failure to tell the system leaves only its copy.
  (void)SetStdHandle(which, null_device);
  return null_device;
}

} // namespace

void open_standard_handles() {
  handles[standard_input_handle] = standard_handle(STD_INPUT_HANDLE, GENERIC_READ);
  handles[standard_output_handle] = standard_handle(STD_OUTPUT_HANDLE, GENERIC_WRITE);
  DWORD mode = 0;
  output_is_console = GetConsoleMode(handles[standard_output_handle], &mode) != 0;
}

// Closes a handle that nothing was written through, so closing it cannot lose data.
void close_unwritten(HANDLE file) {
  (void)CloseHandle(file);
}

error_number take_slot(HANDLE file, system_handle *handle) {
  for (system_handle slot = first_file_handle; slot < handle_capacity; ++slot) {
    if (handles[slot] != nullptr) continue;
    handles[slot] = file;
    *handle = slot;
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

namespace {

// An empty read of the console may be a break rather than the end of the input: a read that
// Ctrl-C interrupts returns at once, while the break handler still has to run on a thread of
// its own. A moment's wait lets the break end the program with its own status.
constexpr DWORD break_settle_milliseconds = 250;

void let_a_break_settle(HANDLE input) {
  if (GetFileType(input) != FILE_TYPE_DISK) Sleep(break_settle_milliseconds);
}

} // namespace

} // namespace windows_room

// The platform operations, in the room's own terms.
using namespace windows_room;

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

// The console shows text in UTF-16: what the tool writes there is turned from its UTF-8.
error_number platform_write(system_handle handle, const char *buffer, uint16_t size,
                            uint16_t *count) {
  HANDLE file = handle_of(handle);
  if (handle == standard_output_handle && output_is_console) {
    error_number number = write_to_console(file, buffer, size);
    *count = number == 0 ? size : 0;
    return number;
  }
  uint16_t written = 0;
  while (written < size) {
    DWORD written_now = 0;
    if (!WriteFile(file, buffer + written, size - written, &written_now, nullptr)) {
      *count = written;
      return last_error(write_fault);
    }
    if (written_now == 0) break;
    written = static_cast<uint16_t>(written + written_now);
  }
  *count = written;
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

// Text here has CR LF line ends, and as often LF alone (files from checkouts and from POSIX
// systems): a lone LF ends a line as CR and CR LF do. Widths count UTF-8 columns when the
// process's ANSI code page is UTF-8 (65001).
// Standard input is often a script's, whose next commands read on after the wait.
text_conventions platform_text_conventions() {
  // A Ctrl-Z in a file here is text, but for a padding that old files may end in.
  return {true, GetACP() == CP_UTF8, true, true};
}

// A pipe is peeked into; a disk file is read at its offset, which is put back; a console
// cannot be looked into without taking its keys.
error_number platform_peek(system_handle handle, char *next, bool *available) {
  *available = false;
  HANDLE file = handle_of(handle);
  DWORD type = GetFileType(file);
  if (type == FILE_TYPE_PIPE) {
    DWORD delivered = 0;
    // A pipe whose writer is gone has nothing more to tell.
    *available = PeekNamedPipe(file, next, 1, &delivered, nullptr, nullptr) && delivered == 1;
  } else if (type == FILE_TYPE_DISK) {
    LARGE_INTEGER offset{};
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, &offset, FILE_CURRENT)) return last_error();
    DWORD delivered = 0;
    if (!ReadFile(file, next, 1, &delivered, nullptr)) return last_error(read_fault);
    if (!SetFilePointerEx(file, offset, nullptr, FILE_BEGIN)) return last_error();
    *available = delivered == 1;
  }
  return 0;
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
