// SPDX-License-Identifier: MIT
// The POSIX platform's entry: the process start, the break, the command line, the text
// conventions from the locale, the system's errors mapped to the tool's numbering, and the plain
// transfers and flush to disk that the room's other files stand on (posix_room.h lists them).
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_room.h"
#include "run/run.h"

namespace {

int word_count;
char **words;

[[noreturn]] void end_on_break(int) {
  posix_room::write_out_on_break();
  _exit(255);
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = end_on_break;
  // Neither call can fail: both name a valid signal and a valid action.
  (void)sigemptyset(&action.sa_mask);
  (void)sigaction(SIGINT, &action, nullptr);
  // A closed pipe is a failed write with its number, not a silent death; so is a write past a
  // file size limit.
  (void)signal(SIGPIPE, SIG_IGN);
  (void)signal(SIGXFSZ, SIG_IGN);
}

// A standard handle closed at the start is opened on /dev/null, so that no file of the run
// takes its number and a message or report never lands in the work file.
void open_closed_standard_handles() {
  for (int handle = 0; handle <= 2; ++handle) {
    if (fcntl(handle, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is the closed handle's own; where even /dev/null cannot be had,
    // the run goes on and the work file may take the number, as it would have.
    int descriptor = open("/dev/null", O_RDWR);
    if (descriptor >= 0 && descriptor != handle) (void)close(descriptor);
  }
}

} // namespace

int main(int argc, char **argv) {
  open_closed_standard_handles();
  install_signal_handlers();
  word_count = argc > 0 ? argc - 1 : 0;
  words = argv + 1;
  run();
}

namespace posix_room {

namespace {

struct error_mapping {
  int system_error;
  error_number number;
};

constexpr error_mapping error_table[] = {
    {ENOENT, file_not_found}, {ENOTDIR, path_not_found},     {ENAMETOOLONG, path_not_found},
    {ELOOP, path_not_found},  {EMFILE, too_many_open_files}, {ENFILE, too_many_open_files},
    {EACCES, access_denied},  {EPERM, access_denied},        {EISDIR, access_denied},
    {EBADF, invalid_handle},  {EXDEV, not_same_device},      {EEXIST, file_exists},
    {ENOSPC, disk_full},      {EDQUOT, disk_full},           {EFBIG, disk_full},
    {EROFS, write_protected},
};

// Waits until the input has bytes or its end; false, errno set, where it cannot be waited for.
bool wait_for_input(int descriptor) {
  pollfd ready{descriptor, POLLIN, 0};
  int count;
  while ((count = poll(&ready, 1, -1)) < 0 && errno == EINTR) {
  }
  return count >= 0;
}

} // namespace

error_number mapped_error(int system_error, error_number io_fault) {
  if (system_error == EIO) return io_fault;
  for (const error_mapping &mapping : error_table)
    if (mapping.system_error == system_error) return mapping.number;
  return general_failure;
}

void close_unwritten(int descriptor) {
  (void)close(descriptor);
}

error_number write_all(int descriptor, const char *bytes, size_t size, size_t *written) {
  return write_all_at(descriptor, bytes, size, at_file_offset, written);
}

error_number write_all_at(int descriptor, const char *bytes, size_t size, off_t offset,
                          size_t *written) {
  size_t done = 0;
  while (done < size) {
    ssize_t count = offset == at_file_offset ? write(descriptor, bytes + done, size - done)
                                             : pwrite(descriptor, bytes + done, size - done,
                                                      offset + static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      *written = done;
      return mapped_error(errno, write_fault);
    }
    if (count == 0) break;
    done += static_cast<size_t>(count);
  }
  *written = done;
  return 0;
}

error_number read_some(int descriptor, char *buffer, size_t size, size_t *delivered) {
  for (;;) {
    ssize_t count = read(descriptor, buffer, size);
    if (count < 0 && errno == EINTR) continue;
    // An input that another program left set not to wait (a pipe or terminal shared with it) is
    // waited for all the same, as a read would.
    if (count < 0 && errno == EAGAIN && wait_for_input(descriptor)) continue;
    if (count < 0) return mapped_error(errno, read_fault);
    *delivered = static_cast<size_t>(count);
    return 0;
  }
}

bool flush_not_supported(int system_error) {
  return system_error == EINVAL || system_error == ENOTSUP;
}

error_number flush_file(int descriptor) {
  if (fsync(descriptor) != 0 && !flush_not_supported(errno))
    return mapped_error(errno, write_fault);
  return 0;
}

} // namespace posix_room

error_number platform_delete(const char *name) {
  if (unlink(name) != 0) return posix_room::mapped_error(errno);
  return 0;
}

// A lone LF is the system's own line end, so it ends a line here as CR and CR LF do. Widths
// count UTF-8 columns when the locale's character set, as LC_ALL, LC_CTYPE and LANG
// choose it, is UTF-8. The process goes back to the C locale after asking, so nothing else of it
// changes. The locale calls are safe here: the run asks before it opens its files, so before
// the threads that read them ahead and write them behind are started.
text_conventions platform_text_conventions() {
  bool utf8 = false;
  if (setlocale(LC_CTYPE, "") != nullptr) {           // NOLINT(concurrency-mt-unsafe)
    const char *character_set = nl_langinfo(CODESET); // NOLINT(concurrency-mt-unsafe)
    utf8 = strcasecmp(character_set, "UTF-8") == 0 || strcasecmp(character_set, "UTF8") == 0;
    // The C locale always exists, so going back to it cannot fail.
    (void)setlocale(LC_CTYPE, "C"); // NOLINT(concurrency-mt-unsafe)
  }
  // Standard input is often a script's, whose next commands read on after the wait. A Ctrl-Z in
  // a file here is text, but for a padding that old files may end in.
  return {true, utf8, true, true};
}

// A file is looked into at its offset, which stays; a pipe's bytes are copied into a pipe of the
// room's own, which leaves them in place; a socket is peeked at. A terminal cannot be looked
// into without taking its bytes.
error_number platform_peek(system_handle handle, char *byte, bool *available) {
  *available = false;
  struct stat status;
  if (fstat(handle, &status) != 0) return posix_room::mapped_error(errno);
  if (S_ISREG(status.st_mode)) {
    const off_t offset = lseek(handle, 0, SEEK_CUR);
    if (offset < 0) return posix_room::mapped_error(errno);
    const ssize_t count = pread(handle, byte, 1, offset);
    if (count < 0) return posix_room::mapped_error(errno, read_fault);
    *available = count == 1;
  } else if (S_ISFIFO(status.st_mode)) {
    int copy[2];
    if (pipe2(copy, O_CLOEXEC | O_NONBLOCK) != 0) return posix_room::mapped_error(errno);
    // Nothing arrived, or no writer left: no byte to tell, which tee says as it fails or gives 0.
    *available = tee(handle, copy[1], 1, SPLICE_F_NONBLOCK) == 1 && read(copy[0], byte, 1) == 1;
    posix_room::close_unwritten(copy[0]);
    posix_room::close_unwritten(copy[1]);
  } else if (S_ISSOCK(status.st_mode)) {
    *available = recv(handle, byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }
  return 0;
}

bool platform_is_character_device(system_handle handle) {
  struct stat status;
  return fstat(handle, &status) == 0 && S_ISCHR(status.st_mode);
}

void platform_exit(int status) {
  // The run ends here after a failure report too, with the work file still open: what it holds
  // goes to the file now, and no flush is started that the end would not wait for. A failure of
  // that write has no one left to hear it, and the report already carries the number that
  // ended the run.
  (void)posix_room::write_out_held_block();
  _exit(status);
}

// The source is read a record at a time, each with a call of its own: a thread that read it
// ahead would take more processor time than it spares the run.
error_number platform_read(system_handle handle, char *buffer, uint16_t size, uint16_t *count) {
  size_t delivered = 0;
  const error_number number = posix_room::read_some(handle, buffer, size, &delivered);
  if (number == 0) *count = static_cast<uint16_t>(delivered);
  return number;
}

int platform_word_count() {
  return word_count;
}

const char *platform_word(int index) {
  return words[index];
}
