#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks of the manual page, one per MODE:
#   groff  - the page has the usual sections and groff finds nothing to warn about;
#   man    - `man -l` shows it without a warning, in lines of at most 80 columns, with its
#            name line and the related tools;
#   readme - its error numbers, failure locations and messages agree with the README.
# Usage: manual_page_test.sh MODE PAGE [README]
source "$(dirname "$0")/common.sh"
mode=$1 page=$2

sections=(NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES ERRORS EXAMPLES NOTES AUTHORS
  "REPORTING BUGS" "SEE ALSO")

check_groff() {
  local section
  for section in "${sections[@]}"; do
    grep -qx "\.SH \"\?$section\"\?" "$page" || fail "the page has no section $section"
  done
  command -v groff >/dev/null || skip "groff is not installed"
  local warnings
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
  [ -z "$warnings" ] || fail "groff warns: $warnings"
}

check_man() {
  command -v man >/dev/null || skip "man is not installed"
  # man-db's sandbox cannot start in some containers; the page needs no protection from it.
  local status=0
  MAN_DISABLE_SECCOMP=1 MANWIDTH=80 man --warnings=w -l "$page" \
    >"$scratch/shown" 2>"$scratch/warnings" </dev/null || status=$?
  [ "$status" -eq 0 ] || fail "man -l ended with status $status: $(cat "$scratch/warnings")"
  [ ! -s "$scratch/warnings" ] || fail "man -l warns: $(cat "$scratch/warnings")"
  grep -q '^ *linelimit - limit the line length of a text file in place$' "$scratch/shown" ||
    fail "man -l does not show the name line: $(head -20 "$scratch/shown")"
  grep -A1 '^SEE ALSO$' "$scratch/shown" | grep -q '^ *fold(1), fmt(1)$' ||
    fail "man -l does not show fold(1) and fmt(1) under SEE ALSO"
  grep -A2 '^REPORTING BUGS$' "$scratch/shown" | grep -q '[^ ]@[^ ]' ||
    fail "man -l does not show an address for reports"
  local wide
  wide=$(awk 'length > 80' "$scratch/shown")
  [ -z "$wide" ] || fail "man -l shows lines over 80 columns: $wide"
}

# "NUMBER MEANING: ENAME ENAME ..." for each row of the README's table of error numbers on
# Linux, the one in its section on exit statuses and error numbers.
readme_errors() {
  sed -n '/^## Exit statuses and error numbers/,/^## /p' "$1" |
    sed -n 's/^| \([0-9][0-9]*\) | \([^|]*[^ |]\) | \(.*\) |$/\1 \2:\3/p' |
    while IFS=: read -r number_and_meaning from; do
      echo "$number_and_meaning: $(grep -oE 'E[A-Z][A-Z]+' <<<"$from" | tr '\n' ' ')"
    done
}

# The same for the entries of the page's ERRORS section (".TP", ".B NUMBER", the meaning,
# then the lines that name the system errors).
page_errors() {
  awk '
    /^\.SH / { in_errors = ($0 == ".SH ERRORS"); next }
    !in_errors { next }
    function finish() { if (number != "") print number " " meaning ": " names; number = "" }
    /^\.TP/ { finish(); next }
    /^\.B [0-9]+$/ { number = $2; meaning = ""; names = ""; next }
    number != "" && meaning == "" { meaning = $0; next }
    number != "" {
      line = $0
      while (match(line, /E[A-Z][A-Z]+/)) {
        names = names substr(line, RSTART, RLENGTH) " "
        line = substr(line, RSTART + RLENGTH)
      }
    }
    END { finish() }
  ' "$1"
}

locations() {
  grep -o '0000:[0-9A-F]\{4\}' "$1" | LC_ALL=C sort -u
}

check_readme() {
  local readme=$1 expected actual message
  expected=$(readme_errors "$readme")
  [ -n "$expected" ] || fail "no table of error numbers found in $readme"
  actual=$(page_errors "$page")
  [ "$actual" = "$expected" ] ||
    fail "the page's ERRORS differ from the README's:"$'\n'"$(diff <(echo "$expected") \
      <(echo "$actual"))"
  [ "$(locations "$page")" = "$(locations "$readme")" ] ||
    fail "the failure locations differ: page $(locations "$page"), README $(locations "$readme")"
  for message in \
    'Program for limitation of line length. Two parameters needed: length wanted and text file name.' \
    'Runtime error 101 at 0000:01A3.'; do
    grep -qF "$message" "$readme" || fail "the README does not show: $message"
    # The page may fold a long message over two lines.
    tr '\n' ' ' <"$page" | grep -qF "$message" || fail "the page does not show: $message"
  done
}

case $mode in
  groff) check_groff ;;
  man) check_man ;;
  readme) check_readme "$3" ;;
  *) fail "unknown mode $mode" ;;
esac
