#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `cmake --install` into a scratch prefix puts the tool, its gzipped manual page, the licence
# and NEWS, and nothing else, under the GNU directories; the installed tool runs.
# Usage: install_prefix_test.sh BUILD_DIRECTORY VERSION
source "$(dirname "$0")/common.sh"
build=$1 version=$2

prefix="$scratch/prefix"
"${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
  fail "cmake --install failed: $(cat "$scratch/install.log")"

page=share/man/man1/linelimit.1.gz
expected=$(printf '%s\n' bin/linelimit share/doc/linelimit/LICENSE share/doc/linelimit/NEWS "$page")
actual=$(files_under "$prefix")
[ "$actual" = "$expected" ] || fail "installed files are: $actual"
[ -x "$prefix/bin/linelimit" ] || fail "bin/linelimit is not executable"
[ ! -x "$prefix/$page" ] || fail "the manual page is executable"
zcat "$prefix/$page" >"$scratch/page"
grep -q "^\.TH LINELIMIT 1 .*\"linelimit $version\"" "$scratch/page" ||
  fail "the manual page does not carry version $version"

check_tool_rewrites_a_file "$prefix/bin/linelimit"
