# SPDX-License-Identifier: MIT
# Shared by the install and package checks: a scratch directory removed at the end, skips
# that ctest reports as such, and one run of an installed tool on a scratch file.
set -euo pipefail

readonly skip_status=77 # ctest's SKIP_RETURN_CODE for these checks

scratch=$(mktemp -d "${TMPDIR:-/tmp}/linelimit-install.XXXXXX")
cleanup_steps=()
cleanup() {
  local step
  for step in "${cleanup_steps[@]}"; do
    eval "$step" || echo "cleanup step failed: $step" >&2
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

skip() {
  echo "SKIPPED: $*"
  exit "$skip_status"
}

# Runs TOOL on a scratch file and checks that the file was rewritten, nothing was shown
# and no work file was left behind.
check_tool_rewrites_a_file() {
  local tool=$1 directory
  directory=$(mktemp -d "$scratch/run.XXXXXX")
  printf '\tone two three four five  \r\n\r\n\r\n  end' >"$directory/notes.txt"
  printf 'one two\r\nthree\r\nfour five\r\n\r\nend\r\n' >"$directory/expected"
  local status=0
  (cd "$directory" && "$tool" 10 notes.txt </dev/null >output 2>&1) || status=$?
  [ "$status" -eq 0 ] || fail "$tool ended with status $status: $(cat "$directory/output")"
  [ ! -s "$directory/output" ] || fail "$tool showed: $(cat "$directory/output")"
  cmp -s "$directory/expected" "$directory/notes.txt" ||
    fail "$tool rewrote the file as: $(od -c "$directory/notes.txt")"
  [ ! -e "$directory/auxi" ] || fail "$tool left the work file auxi behind"
}

# The regular files under DIRECTORY, relative to it, one a line, sorted.
files_under() {
  (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
}
