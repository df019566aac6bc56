#!/usr/bin/env bash
# Checks of the Debian package, one per MODE:
#   build    - `cpack -G DEB` makes exactly one package in PACKAGE_DIRECTORY;
#   contents - the package holds the tool and its manual page and nothing else, its control
#              fields are filled in, and the tool taken out of it runs;
#   install  - as root, `dpkg -i` installs it, the installed tool runs, and it is removed again.
# Usage: package_test.sh MODE BUILD_DIRECTORY PACKAGE_DIRECTORY VERSION
source "$(dirname "$0")/common.sh"
mode=$1 build=$2 packages=$3 version=$4

readonly name=linelimit
readonly installed_tool=/usr/bin/linelimit
readonly installed_page=/usr/share/man/man1/linelimit.1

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
  [ "$files" = $'./usr/bin/linelimit\n./usr/share/man/man1/linelimit.1' ] ||
    fail "the package holds: $files"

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
  check_tool_rewrites_a_file "$scratch/root$installed_tool"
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
  dpkg --listfiles "$name" | grep -qx "$installed_page" || fail "dpkg does not list the page"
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
  install) check_install ;;
  *) fail "unknown mode $mode" ;;
esac
