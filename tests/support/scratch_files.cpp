// SPDX-License-Identifier: MIT
#include "scratch_files.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

// Sets up and takes down what the runs of the tool work on: scratch directories, whole files,
// owners and modes, devices and tmpfs mounts. Failures show in different ways: some functions
// throw, make_character_device gives the reason as text, and mount_small_tmpfs gives false. A
// tmpfs mounted in a scratch directory has to be unmounted before remove_tree, since a mount point
// cannot be removed.
std::string make_scratch_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "linelimit-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

void remove_tree(const std::string &path) {
  std::filesystem::remove_all(path);
}

std::string read_file(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  // A file that is missing or empty adds nothing here, so both read as "".
  bytes << file.rdbuf();
  return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

void give(const std::string &path, int user, unsigned mode) {
  // The owner goes first, since changing it can clear set-id bits that the mode then puts back.
  // chmod follows links, so for a link it would change the target.
  if (lchown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(user)) != 0 ||
      (!std::filesystem::is_symlink(path) && chmod(path.c_str(), mode) != 0))
    throw std::runtime_error("cannot give " + path);
}

std::string make_character_device(const std::string &path, unsigned major, unsigned minor) {
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0)
    return "cannot make a device here (" + std::generic_category().message(errno) +
           "; it needs root)";
  const int device = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (device < 0) {
    // Taken before the removal, which may change errno.
    const std::string reason = std::generic_category().message(errno);
    std::filesystem::remove(path);
    return "the device made in " + path + " does not open (" + reason +
           "; its file system may be mounted nodev)";
  }
  close(device);
  return "";
}

bool mount_small_tmpfs(const std::string &directory, const char *options) {
  std::filesystem::create_directories(directory);
  return mount("tmpfs", directory.c_str(), "tmpfs", 0, options) == 0;
}

void unmount_tmpfs(const std::string &directory) {
  // Detached, so that a test that failed with a file still open leaves no busy mount behind.
  if (umount2(directory.c_str(), MNT_DETACH) != 0)
    throw std::runtime_error("cannot unmount " + directory);
}
