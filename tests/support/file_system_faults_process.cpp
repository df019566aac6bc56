// SPDX-License-Identifier: MIT
#include "file_system_faults_process.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

bool made_by_the_run() {
  return gettid() == getpid();
}

void break_the_process() {
  // A signal that exists, sent to the process itself: the call cannot fail.
  (void)kill(getpid(), SIGINT);
}

bool write_whole_file(const char *name, const char *text) {
  const int file = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return false;
  const size_t length = strlen(text);
  const bool written = write(file, text, length) == static_cast<ssize_t>(length);
  return close(file) == 0 && written;
}
