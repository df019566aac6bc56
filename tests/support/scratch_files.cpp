// SPDX-License-Identifier: MIT
#include "scratch_files.h"

#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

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
  bytes << file.rdbuf();
  return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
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
