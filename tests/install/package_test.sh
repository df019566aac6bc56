#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks of the Debian package, one per MODE:
#   build    - `cpack -G DEB` makes exactly one package in PACKAGE_DIRECTORY;
#   contents - the package holds the tool, stripped, its gzipped manual page and the documents
#              Debian wants (the copyright file with the licence in LICENSE, the changelogs whose
#              newest entries give VERSION) and nothing else, its control fields are filled in,
#              and the tool taken out of it runs;
#   lintian  - lintian finds no error, warning or note in it, but those overridden in its lintian
#              overrides file, each with a reason (and, from an unoptimised build, which has no
#              checked calls, the missing checked calls);
#   install  - as root, `dpkg -i` installs it, the installed tool runs, and it is removed again.
# Usage: package_test.sh MODE BUILD_DIRECTORY PACKAGE_DIRECTORY VERSION [MORE]
# MORE is, for contents, the source directory (for LICENSE); for lintian, 1 or 0 as the build
# is optimised or not.
source "$(dirname "$0")/common.sh"
mode=$1 build=$2 packages=$3 version=$4 more=${5:-}

readonly name=linelimit
readonly installed_tool=/usr/bin/linelimit
readonly installed_page=/usr/share/man/man1/linelimit.1.gz
readonly documents=usr/share/doc/linelimit
readonly overrides=usr/share/lintian/overrides/linelimit
readonly compressed_files=("$documents/changelog.Debian.gz" "$documents/changelog.gz"
  "${installed_page#/}")

the_package() {
  local found=("$packages"/*.deb)
  [ -f "${found[0]}" ] || fail "no package in $packages; did Package.Build run?"
  [ "${#found[@]}" -eq 1 ] || fail "more than one package in $packages: ${found[*]}"
  echo "${found[0]}"
}

check_build() {
  rm -rf "$packages"
  mkdir -p "$packages"
  "${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$packages" >"$scratch/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$scratch/cpack.log")"
  the_package >/dev/null
}

field() {
  dpkg-deb --field "$1" "$2"
}

check_contents() {
  command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
  local package files
  package=$(the_package)
  files=$(dpkg-deb --contents "$package" | awk '$1 ~ /^-/ { print $6 }' | LC_ALL=C sort)
  local expected
  expected=$(printf './%s\n' "${installed_tool#/}" "$documents/copyright" "$overrides" \
    "${compressed_files[@]}" | LC_ALL=C sort)
  [ "$files" = "$expected" ] ||
    fail "the package holds:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"

  [ "$(field "$package" Package)" = "$name" ] || fail "Package is $(field "$package" Package)"
  [ "$(field "$package" Version)" = "$version-1" ] || fail "Version is $(field "$package" Version)"
  [[ "$(field "$package" Section)" =~ ^(text|utils)$ ]] ||
    fail "Section is $(field "$package" Section)"
  [[ "$(field "$package" Maintainer)" =~ ^.+\ \<.+@.+\>$ ]] ||
    fail "Maintainer is $(field "$package" Maintainer)"
  local description
  description=$(field "$package" Description)
  [ "$(head -1 <<<"$description")" = "limit the line length of a text file in place" ] ||
    fail "Description starts: $(head -1 <<<"$description")"
  [ "$(wc -l <<<"$description")" -gt 1 ] || fail "Description has no long text"
  [ -z "$(awk 'length > 79' <<<"$description")" ] || fail "Description has lines over 79"

  dpkg-deb --extract "$package" "$scratch/root"
  check_stripped "$scratch/root$installed_tool"
  local file
  for file in "${compressed_files[@]}"; do
    check_reproducibly_compressed "$scratch/root/$file"
  done
  check_copyright "$scratch/root/$documents/copyright"
  local newest
  newest=$(zcat "$scratch/root/$documents/changelog.Debian.gz" | head -n 1)
  [[ "$newest" == "$name ($version-1) "* ]] ||
    fail "the Debian changelog's newest entry is not $version-1: $newest"
  newest=$(zcat "$scratch/root/$documents/changelog.gz" | head -n 1)
  [[ "$newest" == "$name $version "* ]] ||
    fail "the upstream changelog's (NEWS's) newest entry is not $version: $newest"
  check_tool_rewrites_a_file "$scratch/root$installed_tool"
}

# No symbol table, debugging information or compiler notes are left in PROGRAM.
check_stripped() {
  command -v readelf >/dev/null || skip "readelf (binutils) is not installed"
  local sections
  sections=$(readelf --section-headers --wide "$1" |
    grep -oE '\.(symtab|strtab|comment|note|debug[a-z_]*)( |$)' || true)
  [ -z "$sections" ] || fail "the tool is not stripped; it holds:" $sections
}

# FILE is gzip data as `gzip -n -9` writes it: no name and no date kept, the best compression.
check_reproducibly_compressed() {
  local header
  header=$(od -An -tx1 -N10 "$1" | tr -d ' \n')
  [[ $header == 1f8b08* ]] || fail "$1 is not gzip data"
  (( (16#${header:6:2} & 16#08) == 0 )) || fail "$1 keeps the original name (not gzip -n)"
  [ "${header:8:8}" = 00000000 ] || fail "$1 keeps a date (not gzip -n)"
  [ "${header:16:2}" = 02 ] || fail "$1 is not compressed at the best level (not gzip -9)"
  gzip --test "$1" || fail "$1 does not decompress"
}

# COPYRIGHT is in Debian's machine-readable format and gives the terms of LICENSE.
check_copyright() {
  local copyright=$1 field
  [ "$(head -n 1 "$copyright")" = \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "the copyright file starts: $(head -n 1 "$copyright")"
  for field in "Upstream-Name: $name" "Files: *" "License: MIT"; do
    grep -qxF "$field" "$copyright" || fail "the copyright file has no line $field"
  done
  grep -qx 'Copyright: [0-9-]* *The linelimit authors' "$copyright" ||
    fail "the copyright file does not give the linelimit authors' copyright"
  local source=$more
  [ -n "$source" ] || fail "no source directory given for LICENSE"
  # The stand-alone License paragraph's text, one blank taken off each line and " ." read as
  # an empty line, against LICENSE from its terms on.
  diff <(sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE") \
    <(awk '/^License: MIT$/ { count++; next } count == 2 && /^ / { print }' "$copyright" |
      sed 's/^ //; s/^\.$//') >"$scratch/licence.diff" ||
    fail "the copyright file's terms differ from LICENSE:"$'\n'"$(cat "$scratch/licence.diff")"
}

check_lintian() {
  command -v lintian >/dev/null || skip "lintian is not installed"
  local package status=0
  package=$(the_package)
  # Every override needs its reason: a comment right above it.
  dpkg-deb --extract "$package" "$scratch/root"
  [ -f "$scratch/root/$overrides" ] || fail "the package has no $overrides"
  awk '/^[^#]/ && previous !~ /^#/ { print; found = 1 } { previous = $0 } END { exit found }' \
    "$scratch/root/$overrides" >"$scratch/unexplained" ||
    fail "overrides without a reason: $(cat "$scratch/unexplained")"
  # Errors, warnings, notes, pedantic and experimental tags alike; overridden ones are shown
  # with their reasons but pass. Lintian leaves a directory of its own behind in TMPDIR: here
  # it goes with the scratch directory.
  TMPDIR=$scratch lintian --display-info --pedantic --display-experimental --show-overrides \
    --fail-on none "$package" >"$scratch/lintian" 2>"$scratch/lintian.errors" || status=$?
  cat "$scratch/lintian"
  [ "$status" -eq 0 ] || fail "lintian ended with status $status: $(cat "$scratch/lintian.errors")"
  # _FORTIFY_SOURCE needs an optimised build: an unoptimised one (the sanitizers' build) has no
  # checked calls.
  local allowed='^$'
  [ "$more" != 0 ] || allowed='^I: linelimit: hardening-no-fortify-functions \[usr/bin/linelimit\]$'
  ! grep -E '^[EWIPX]: ' "$scratch/lintian" | grep -v "$allowed" >"$scratch/tags" ||
    fail "lintian finds:"$'\n'"$(cat "$scratch/tags")"
}

check_install() {
  [ "$(id -u)" -eq 0 ] ||
    skip "dpkg -i needs root; Package.Contents checked the package with dpkg-deb instead"
  command -v dpkg >/dev/null || skip "dpkg is not installed"
  # A tool already on the machine is the machine owner's: neither replace nor remove it.
  if dpkg-query --show "$name" >/dev/null 2>&1; then
    skip "the package $name is already installed on this machine"
  fi
  [ ! -e "$installed_tool" ] || skip "$installed_tool already exists on this machine"

  local package
  package=$(the_package)
  cleanup_steps+=("dpkg --purge $name >/dev/null")
  dpkg --install "$package" >"$scratch/dpkg.log" 2>&1 ||
    fail "dpkg --install failed: $(cat "$scratch/dpkg.log")"
  [ "$(dpkg-query --show --showformat='${Status}' "$name")" = "install ok installed" ] ||
    fail "dpkg does not list $name as installed"
  dpkg --listfiles "$name" >"$scratch/listed"
  grep -qx "$installed_page" "$scratch/listed" || fail "dpkg does not list the page"
  # Machines trimmed for containers may tell dpkg to leave manual pages out.
  if ! grep -rqs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d; then
    [ -f "$installed_page" ] || fail "$installed_page was not installed"
  fi
  check_tool_rewrites_a_file "$installed_tool"

  dpkg --purge "$name" >"$scratch/dpkg.log" 2>&1 ||
    fail "dpkg --purge failed: $(cat "$scratch/dpkg.log")"
  cleanup_steps=()
  [ ! -e "$installed_tool" ] || fail "$installed_tool is still there after dpkg --purge"
  [ ! -e "$installed_page" ] || fail "$installed_page is still there after dpkg --purge"
}

case $mode in
  build) check_build ;;
  contents) check_contents ;;
  lintian) check_lintian ;;
  install) check_install ;;
  *) fail "unknown mode $mode" ;;
esac
