// SPDX-License-Identifier: MIT
// The POSIX room's walk of a name: one component at a time on descriptors, each link read on
// its own descriptor and resolved from the directory where it lies, so that no path string is
// ever looked up twice and no one who can change a directory on the way can steer a later step.
// Every link it follows by its text is also followed by the kernel from the same directory, and
// the walk goes on only where the kernel agrees: it refuses a link the kernel refuses, and a link
// whose text leads elsewhere than the kernel's own object, as a link of /proc does. The walk ends
// with the directory that holds the final name and a path descriptor of the file.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_room.h"

namespace posix_room {

namespace {

// As many links as the system itself follows in one name before it gives up.
constexpr int link_limit = 40;
// The longest word a command line can carry, plus the text of every link the walk may follow:
// the part of the name still to walk lies at the end of the buffer, and each link's text is put
// in front of what remains after it.
constexpr size_t longest_word = size_t{128} * 1024;
constexpr size_t walk_capacity = longest_word + (size_t{link_limit} + 1) * PATH_MAX;
char walk_text[walk_capacity];

// A link followed by its text and not yet walked to the end of it: the object the kernel reached
// when it followed the same link, and where in walk_text the link's text ends. A link met
// inside another's text ends at or before it, so the newest check always ends first.
struct link_check {
  size_t text_end;
  dev_t device;
  ino_t inode;
};
link_check link_checks[link_limit];
int pending_checks;

int open_start(bool from_root) {
  return open(from_root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Puts the text of the link open at link_descriptor in front of the walk's rest at *start: it
// is read into the room just before the rest and moved up against it. A link that leads from
// the root restarts the walk there.
error_number follow_link(int link_descriptor, size_t *start, int *directory) {
  if (*start < PATH_MAX) return path_not_found;
  char *const room = walk_text + *start - PATH_MAX;
  ssize_t length = readlinkat(link_descriptor, "", room, PATH_MAX);
  if (length < 0) return mapped_error(errno);
  if (length == 0) return file_not_found;
  // A text that fills the room may have been cut short.
  if (length >= PATH_MAX) return path_not_found;
  const bool from_root = room[0] == '/';
  *start -= static_cast<size_t>(length);
  memmove(walk_text + *start, room, static_cast<size_t>(length));
  if (from_root) {
    int root = open_start(true);
    if (root < 0) return mapped_error(errno);
    close_unwritten(*directory);
    *directory = root;
  }
  return 0;
}

// Takes the next component of the walk at *start into component and moves *start past it;
// false where the name holds nothing more but slashes.
bool next_component(size_t *start, char (&component)[NAME_MAX + 1], bool *too_long) {
  size_t at = *start;
  while (walk_text[at] == '/') ++at;
  if (walk_text[at] == 0) {
    *start = at;
    return false;
  }
  size_t end = at;
  while (walk_text[end] != 0 && walk_text[end] != '/') ++end;
  *too_long = end - at > NAME_MAX;
  if (!*too_long) {
    memcpy(component, walk_text + at, end - at);
    component[end - at] = 0;
  }
  *start = end;
  return true;
}

// The rule the kernel keeps where links are protected, kept here whatever the system's setting:
// in a sticky directory that everyone may write, a link is followed only by its owner, or where
// the directory's owner owns it too. So no user's link in /tmp steers a run of anyone else.
error_number check_link_owner(int directory, const struct stat &link) {
  if (link.st_uid == geteuid()) return 0;
  struct stat holder;
  if (fstat(directory, &holder) != 0) return mapped_error(errno);
  if ((holder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return 0;
  return holder.st_uid == link.st_uid ? 0 : access_denied;
}

// Has the kernel follow the link named component in directory, as it follows any link, and
// keeps what it reached, to be compared once the walk has walked the link's text to text_end.
// A link the kernel refuses to follow is refused here, with the kernel's reason.
error_number note_kernel_object(int directory, const char *component, size_t text_end) {
  const int followed = openat(directory, component, O_PATH | O_CLOEXEC);
  if (followed < 0) return mapped_error(errno);
  struct stat status;
  const int status_error = fstat(followed, &status) == 0 ? 0 : errno;
  close_unwritten(followed);
  if (status_error != 0) return mapped_error(status_error);
  link_checks[pending_checks++] = {text_end, status.st_dev, status.st_ino};
  return 0;
}

// Where the walk has come to the end of links' texts, at the object open at descriptor (or
// whose status is known), each such link must have led where the kernel's own following of it
// led; a magic link of /proc, whose text is no path to its object, does not.
error_number check_links_ending_at(size_t position, const struct stat &reached) {
  for (; pending_checks > 0 && link_checks[pending_checks - 1].text_end <= position;
       --pending_checks) {
    const link_check &check = link_checks[pending_checks - 1];
    if (check.device != reached.st_dev || check.inode != reached.st_ino) return access_denied;
  }
  return 0;
}

error_number check_links_ending_at(size_t position, int descriptor) {
  if (pending_checks == 0 || link_checks[pending_checks - 1].text_end > position) return 0;
  struct stat reached;
  if (fstat(descriptor, &reached) != 0) return mapped_error(errno);
  return check_links_ending_at(position, reached);
}

// Follows the link named component, open at link_descriptor in directory, whose text is to end
// at *start: by the kernel's rules first, then by its text.
error_number take_link(int link_descriptor, const struct stat &link, const char *component,
                       size_t *start, int *directory, int *links_followed) {
  if (++*links_followed > link_limit) return path_not_found;
  error_number number = check_link_owner(*directory, link);
  if (number == 0) number = note_kernel_object(*directory, component, *start);
  if (number == 0) number = follow_link(link_descriptor, start, directory);
  return number;
}

// One step of the walk from directory: opens the component without following it, and either
// follows a link, goes down into a directory, or ends the walk at the final name.
enum class step { go_on, done };

error_number take_step(size_t *start, int *directory, char (&component)[NAME_MAX + 1],
                       int *links_followed, int *file, step *next) {
  bool too_long = false;
  size_t component_start = *start;
  while (walk_text[component_start] == '/') ++component_start;
  // Only slashes lie between here and the next component: links whose text ends before it
  // led to the directory the walk is in.
  error_number number = check_links_ending_at(component_start, *directory);
  if (number != 0) return number;
  // A name that ends in the directory it names (a trailing slash, or just "/") names no file.
  if (!next_component(start, component, &too_long)) return access_denied;
  if (too_long) return path_not_found;
  const bool last = walk_text[*start] == 0;
  int opened = openat(*directory, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return mapped_error(errno);
  struct stat status;
  number = fstat(opened, &status) == 0 ? 0 : mapped_error(errno);
  *next = step::go_on;
  if (number == 0 && S_ISLNK(status.st_mode)) {
    number = take_link(opened, status, component, start, directory, links_followed);
  } else if (number == 0 && last) {
    // Every link not yet checked ends with the name: each must have led to this file.
    number = check_links_ending_at(*start, status);
    if (number != 0) {
      close_unwritten(opened);
      return number;
    }
    *file = opened;
    *next = step::done;
    return 0;
  } else if (number == 0 && !S_ISDIR(status.st_mode)) {
    number = path_not_found;
  } else if (number == 0) {
    close_unwritten(*directory);
    *directory = opened;
    return 0;
  }
  close_unwritten(opened);
  return number;
}

} // namespace

error_number resolve_once(const char *name, resolved_name *resolved) {
  const size_t length = strlen(name);
  if (length == 0) return file_not_found;
  if (length >= longest_word) return path_not_found;
  size_t start = walk_capacity - length - 1;
  memcpy(walk_text + start, name, length + 1);
  int directory = open_start(name[0] == '/');
  if (directory < 0) return mapped_error(errno);
  int links_followed = 0;
  pending_checks = 0;
  int file = no_descriptor;
  step next = step::go_on;
  error_number number = 0;
  while (number == 0 && next == step::go_on)
    number = take_step(&start, &directory, resolved->entry_name, &links_followed, &file, &next);
  if (number != 0) {
    close_unwritten(directory);
    return number;
  }
  resolved->directory = directory;
  resolved->file = file;
  return 0;
}

error_number open_resolved_for_reading(const resolved_name &resolved, int *descriptor) {
  char descriptor_path[descriptor_name_capacity];
  descriptor_name(descriptor_path, resolved.file);
  int opened = open(descriptor_path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Without the system's view of descriptors the name is opened once more, not followed, and
  // taken only where it still holds the file walked to.
  if (opened < 0 && errno == ENOENT)
    opened = openat(resolved.directory, resolved.entry_name,
                    O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return mapped_error(errno);
  struct stat walked, now;
  error_number number = 0;
  if (fstat(resolved.file, &walked) != 0 || fstat(opened, &now) != 0)
    number = mapped_error(errno);
  else if (walked.st_dev != now.st_dev || walked.st_ino != now.st_ino)
    number = sharing_violation;
  if (number != 0) {
    close_unwritten(opened);
    return number;
  }
  *descriptor = opened;
  return 0;
}

// The names this room makes are built by the two routines below, so that the C library's
// formatter, and the pages of code it would map, stay out of the run.
bool append_text(char *name, size_t capacity, const char *text) {
  size_t length = strlen(name);
  size_t text_length = strlen(text);
  if (length + text_length >= capacity) return false;
  memcpy(name + length, text, text_length + 1);
  return true;
}

bool append_number(char *name, size_t capacity, unsigned long number, unsigned base) {
  char digits[24];
  size_t digit_count = 0;
  do {
    digits[digit_count++] = "0123456789abcdef"[number % base];
    number /= base;
  } while (number != 0);
  size_t length = strlen(name);
  if (length + digit_count >= capacity) return false;
  for (size_t index = 0; index < digit_count; ++index)
    name[length + index] = digits[digit_count - 1 - index];
  name[length + digit_count] = 0;
  return true;
}

bool made_name(char (&name)[made_name_capacity], int attempt, bool random_always) {
  name[0] = 0;
  bool fits = append_text(name, sizeof name, work_file_name) &&
              append_text(name, sizeof name, "-") &&
              append_number(name, sizeof name, static_cast<unsigned long>(getpid()));
  if (!fits || (attempt == 0 && !random_always)) return fits;
  uint32_t random_part = 0;
  // Without the system's randomness the attempt's number still makes the names differ.
  if (getrandom(&random_part, sizeof random_part, GRND_NONBLOCK) != sizeof random_part)
    random_part = static_cast<uint32_t>(attempt);
  return append_text(name, sizeof name, "-") && append_number(name, sizeof name, random_part, 16);
}

void descriptor_name(char (&name)[descriptor_name_capacity], int descriptor) {
  name[0] = 0;
  // "/proc/self/fd/" and any descriptor's number always fit.
  (void)(append_text(name, sizeof name, "/proc/self/fd/") &&
         append_number(name, sizeof name, static_cast<unsigned long>(descriptor)));
}

bool link_descriptor(int descriptor, int directory, const char *name) {
  // The link of a descriptor itself needs a privilege; its /proc name serves everyone else.
  if (linkat(descriptor, "", directory, name, AT_EMPTY_PATH) == 0) return true;
  char descriptor_path[descriptor_name_capacity];
  descriptor_name(descriptor_path, descriptor);
  return linkat(AT_FDCWD, descriptor_path, directory, name, AT_SYMLINK_FOLLOW) == 0;
}

} // namespace posix_room
