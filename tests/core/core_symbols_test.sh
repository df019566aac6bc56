#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The core stands on the platform operations alone: every symbol that its objects use and do not
# define themselves must be a platform operation or one of the byte-copying routines that the
# compiler may call for a plain copy or fill. Anything else is a call into a hosted library.
# Usage: core_symbols_test.sh NM CORE_OBJECT...
set -euo pipefail
nm_tool=$1
shift

defined=$("$nm_tool" --defined-only --format=posix "$@" | awk 'NF >= 2 { print $1 }' | sort -u)
used=$("$nm_tool" --undefined-only --format=posix "$@" | awk 'NF >= 2 { print $1 }' | sort -u)
from_outside=$(comm -23 <(printf '%s\n' "$used") <(printf '%s\n' "$defined") | c++filt)

allowed='^(platform_[a-z_]+\(.*\)|memcpy|memmove|memset|memcmp)$'
unexpected=$(printf '%s\n' "$from_outside" | grep -Ev "$allowed" | grep -v '^$' || true)
if [[ -n $unexpected ]]; then
  echo "the core uses symbols from outside itself and the platform:" >&2
  printf "%s\n" "$unexpected" | sed "s/^/  /" >&2
  exit 1
fi
echo "the core uses from outside:"; printf "%s\n" "$from_outside" | sed "s/^/  /"
