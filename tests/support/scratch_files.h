// SPDX-License-Identifier: MIT
// Scratch directories, whole files, and small tmpfs mounts for the tests that run a built tool.
#pragma once

#include <string>

// A new, empty directory under the system's temporary directory, removed by remove_tree.
std::string make_scratch_directory();
void remove_tree(const std::string &path);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// Gives the file, or the link itself, to the user and the user's own group (numeric), and a file
// the mode; a link keeps its own.
void give(const std::string &path, int user, unsigned mode);

// Makes a character device of the given numbers at the path, such as one of the system's own
// (1,3 is the null device, 1,7 the full one), so that a test aims the tool at a device of its
// scratch directory rather than at the system's. Gives "" once the device is made and opens, or
// why it cannot be: making one needs root, and a file system mounted nodev keeps it closed.
std::string make_character_device(const std::string &path, unsigned major, unsigned minor);

// Makes the directory and mounts a tmpfs of the given size options on it. False where the
// machine does not let the tests mount (they need root), so that the caller can skip.
bool mount_small_tmpfs(const std::string &directory, const char *options = "size=1m");
void unmount_tmpfs(const std::string &directory);
