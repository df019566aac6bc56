#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks of the licence, one per MODE:
#   spdx    - every source file, script and the manual page's source names the licence in an
#             SPDX line at its head (its first line, or its second after a #! line);
#   licence - LICENSE holds the MIT licence of the linelimit authors, and the README names it.
# Usage: licence_test.sh MODE SOURCE_DIRECTORY
set -euo pipefail
mode=$1 source=$2

readonly spdx_line='SPDX-License-Identifier: MIT'

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The repository's files, relative to it, one a line: those git keeps where it is a checkout,
# else all but the build directories.
repository_files() {
  if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$source" ls-files --cached --others --exclude-standard
  else
    (cd "$source" && find . \( -path './build*' -o -path ./.git \) -prune -o -type f -print |
      sed 's|^\./||')
  fi
}

# Whether FILE is a source file, a script or the manual page's source: code, build files and
# linker scripts by their names, scripts also by a #! line. The fuzz inputs are data.
is_licensed_source() {
  case $1 in
    fuzz/seeds/* | fuzz/found/*) return 1 ;;
    *.cpp | *.h | *.cmake | CMakeLists.txt | */CMakeLists.txt | *.sh | *.sh.in | *.awk | *.ld | \
      doc/*.1.in) return 0 ;;
  esac
  [ "$(head -c 2 "$source/$1")" = '#!' ]
}

check_spdx() {
  local file head missing=() checked=0
  while IFS= read -r file; do
    [ -f "$source/$file" ] && is_licensed_source "$file" || continue
    checked=$((checked + 1))
    head=$(head -n 2 "$source/$file")
    [[ $head == '#!'* ]] || head=$(head -n 1 <<<"$head")
    grep -qF "$spdx_line" <<<"$head" || missing+=("$file")
  done < <(repository_files)
  [ "$checked" -gt 0 ] || fail "no source files found in $source"
  ((${#missing[@]} == 0)) ||
    fail "these files have no '$spdx_line' line at their head: ${missing[*]}"
}

check_licence() {
  local licence=$source/LICENSE
  [ -f "$licence" ] || fail "there is no LICENSE file"
  [ "$(head -n 1 "$licence")" = "MIT License" ] || fail "LICENSE starts: $(head -n 1 "$licence")"
  grep -qx 'Copyright (c) [0-9]\{4\}\(-[0-9]\{4\}\)\? The linelimit authors' "$licence" ||
    fail "LICENSE does not give the copyright of the linelimit authors"
  grep -qF 'Permission is hereby granted, free of charge, to any person obtaining a copy' \
    "$licence" || fail "LICENSE does not hold the MIT terms"
  sed -n '/^## Licence/,/^## /p' "$source/README.md" | grep -q 'MIT licence' ||
    fail "the README has no section Licence that names the MIT licence"
}

case $mode in
  spdx) check_spdx ;;
  licence) check_licence ;;
  *) fail "unknown mode $mode" ;;
esac
