#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The checked-in column table is what tools/column_table.awk makes of the Unicode data that
# Debian's unicode-data installs; skipped where the data is missing or of another version.
# Usage: column_table_test.sh REPOSITORY [DATA_DIRECTORY]
set -euo pipefail
repository=$1
data=${2:-/usr/share/unicode}
table=$repository/src/reformat/column_table.h
if [[ ! -f $data/UnicodeData.txt || ! -f $data/EastAsianWidth.txt ]]; then
  echo "no Unicode data in $data (apt-get install unicode-data): skipped"
  exit 77
fi
version_of() { grep -m1 -oE '[0-9]+\.[0-9]+\.[0-9]+' "$1"; }
installed=$(version_of "$data/EastAsianWidth.txt")
checked_in=$(version_of "$table")
if [[ $installed != "$checked_in" ]]; then
  echo "the installed Unicode data is $installed, the table is from $checked_in: skipped"
  exit 77
fi
generated=$(mktemp)
trap 'rm -f "$generated"' EXIT
awk -f "$repository/tools/column_table.awk" "$data/UnicodeData.txt" \
  "$data/EastAsianWidth.txt" >"$generated"
if ! diff -u "$table" "$generated"; then
  echo "src/reformat/column_table.h differs from what tools/column_table.awk makes of" \
    "$data: run the script again (see its first lines)"
  exit 1
fi
