#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's first set-up command, pasted into a shell in a fresh copy of the repository,
# builds the tool, shows the sample's result and leaves the shell in the directory it started
# from. Only the tool is built here (the copy is configured without its tests), to keep it small.
# Usage: readme_setup_test.sh SOURCE_DIRECTORY
source "$(dirname "$0")/../install/common.sh"
source_directory=$1

command -v ninja >/dev/null || skip "ninja is not installed"
setup=$(awk '/^## / { in_setup = ($0 == "## Set up") }
  in_setup && /^```sh$/ { in_block = 1; next }
  in_block && /^```$/ { exit }
  in_block' "$source_directory/README.md")
[ -n "$setup" ] || fail "no sh block found under the README's \"## Set up\""

copy="$scratch/copy"
mkdir "$copy" "$scratch/bin"
tar -C "$source_directory" --exclude=./.git --exclude='./build*' --exclude=./Testing -cf - . |
  tar -C "$copy" -xf -
cat >"$scratch/bin/cmake" <<WRAPPER
#!/bin/sh
if [ "\$1" = --preset ]; then exec "${CMAKE:-$(command -v cmake)}" "\$@" -DLINELIMIT_TESTS=OFF; fi
exec "${CMAKE:-$(command -v cmake)}" "\$@"
WRAPPER
chmod +x "$scratch/bin/cmake"

status=0
(cd "$copy" && PATH="$scratch/bin:$PATH" CMAKE_BUILD_PARALLEL_LEVEL=2 bash -c "$setup
pwd -P >'$scratch/left_in'") >"$scratch/shown" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the command ended with status $status: $(tail -20 "$scratch/shown")"
[ "$(cat "$scratch/left_in")" = "$(cd "$copy" && pwd -P)" ] ||
  fail "the command left the shell in $(cat "$scratch/left_in"), not in $copy"
grep -q $'^Notes on the harbour survey\r$' "$scratch/shown" ||
  fail "the command did not show the result: $(tail -20 "$scratch/shown")"
