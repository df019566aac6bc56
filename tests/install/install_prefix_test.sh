#!/usr/bin/env bash
# `cmake --install` into a scratch prefix puts the tool and its manual page, and nothing
# else, under the GNU directories; the installed tool runs.
# Usage: install_prefix_test.sh BUILD_DIRECTORY VERSION
source "$(dirname "$0")/common.sh"
build=$1 version=$2

prefix="$scratch/prefix"
"${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
  fail "cmake --install failed: $(cat "$scratch/install.log")"

expected=$'bin/linelimit\nshare/man/man1/linelimit.1'
actual=$(files_under "$prefix")
[ "$actual" = "$expected" ] || fail "installed files are: $actual"
[ -x "$prefix/bin/linelimit" ] || fail "bin/linelimit is not executable"
[ ! -x "$prefix/share/man/man1/linelimit.1" ] || fail "the manual page is executable"
grep -q "^\.TH LINELIMIT 1 .*\"linelimit $version\"" "$prefix/share/man/man1/linelimit.1" ||
  fail "the manual page does not carry version $version"

check_tool_rewrites_a_file "$prefix/bin/linelimit"
