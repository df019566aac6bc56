#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's layout section matches the tree: every folder it names exists, and it names every
# folder of src/ and tests/.
# Usage: readme_layout_test.sh REPOSITORY
set -euo pipefail
repository=$1
layout=$(awk '/^## Layout$/ { inside = 1; next } /^## / { inside = 0 } inside' \
  "$repository/README.md")
if [[ -z $layout ]]; then
  echo "README.md has no section \"## Layout\""
  exit 1
fi
failed=0
named=$(grep -oE '`[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*/`' <<<"$layout" | tr -d '`' | sort -u)
for folder in $named; do
  if [[ ! -d $repository/$folder ]]; then
    echo "the layout names $folder, which is no folder of the tree"
    failed=1
  fi
done
for folder in "$repository"/src/*/ "$repository"/tests/*/; do
  relative=${folder#"$repository"/}
  if ! grep -qxF "$relative" <<<"$named"; then
    echo "the layout does not name $relative"
    failed=1
  fi
done
exit "$failed"
