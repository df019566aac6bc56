// SPDX-License-Identifier: MIT
// Scratch directories, whole files, and small tmpfs mounts for the tests that run a built tool.
#pragma once

#include <string>

// A new, empty directory under the system's temporary directory, removed by remove_tree.
std::string make_scratch_directory();
void remove_tree(const std::string &path);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// Makes the directory and mounts a tmpfs of the given size options on it. False where the
// machine does not let the tests mount (they need root), so that the caller can skip.
bool mount_small_tmpfs(const std::string &directory, const char *options = "size=1m");
void unmount_tmpfs(const std::string &directory);
