#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks of the Linux program's hardening, one per MODE:
#   readelf           - the program is position-independent, its relocations read-only after
#                       start (RELRO) and bound at once (BIND_NOW), it calls the stack canary's
#                       check and, from an optimised build, checked variants of the C library's
#                       calls; its code carries the control-flow marks where the compiler gives
#                       them;
#   hardening-check   - devscripts' hardening-check finds the same, where it is installed.
# Usage: hardening_test.sh MODE PROGRAM OPTIMISED CONTROL_FLOW_PROTECTION COMPILER
# (OPTIMISED and CONTROL_FLOW_PROTECTION are 1 or 0, as the build has them.)
source "$(dirname "$0")/common.sh"
mode=$1 program=$2 optimised=$3 control_flow_protection=$4 compiler=$5

# Whether the C library's start file carries the control-flow marks: the linker marks a program
# only when every object in it is marked, so where that file is not, no program can be.
start_file_is_marked() {
  local start_file
  start_file=$("$compiler" -print-file-name=Scrt1.o)
  [ -f "$start_file" ] && readelf --notes "$start_file" 2>/dev/null |
    grep 'x86 feature:.*IBT' >/dev/null
}

check_readelf() {
  command -v readelf >/dev/null || skip "readelf (binutils) is not installed"
  readelf --file-header --wide "$program" >"$scratch/header"
  readelf --dynamic --wide "$program" >"$scratch/dynamic"
  readelf --program-headers --wide "$program" >"$scratch/segments"
  readelf --dyn-syms --wide "$program" >"$scratch/symbols"

  grep -q 'Type: *DYN' "$scratch/header" ||
    fail "not position-independent: $(grep Type: "$scratch/header")"
  grep -q 'FLAGS_1.*\bPIE\b' "$scratch/dynamic" || fail "the dynamic section has no PIE flag"
  grep -q '\bGNU_RELRO\b' "$scratch/segments" || fail "no GNU_RELRO segment (RELRO)"
  grep -qE '\(BIND_NOW\)|FLAGS .*\bBIND_NOW\b|FLAGS_1.*\bNOW\b' "$scratch/dynamic" ||
    fail "relocations are not bound at start (no BIND_NOW)"
  grep -q '\b__stack_chk_fail\b' "$scratch/symbols" || fail "no stack protector (__stack_chk_fail)"
  if [ "$optimised" = 1 ]; then
    grep -qE '\b__[a-z0-9_]+_chk\b' <(grep -v __stack_chk_fail "$scratch/symbols") ||
      fail "no checked C library calls (__*_chk): built without _FORTIFY_SOURCE?"
  fi
  if [ "$control_flow_protection" = 1 ]; then
    if start_file_is_marked; then
      readelf --notes "$program" >"$scratch/notes"
      grep -q 'x86 feature:.*IBT.*SHSTK' "$scratch/notes" ||
        fail "the program is not marked for IBT and SHSTK"
    else
      command -v objdump >/dev/null || skip "objdump (binutils) is not installed"
      objdump --disassemble "$program" >"$scratch/code"
      grep -q '\bendbr64\b' "$scratch/code" ||
        fail "the code has no endbr64 marks: built without -fcf-protection?"
    fi
  fi
}

check_hardening_check() {
  command -v hardening-check >/dev/null ||
    skip "hardening-check (devscripts) is not installed; Hardening.Readelf checks without it"
  local options=()
  [ "$optimised" = 1 ] || options+=(--nofortify)
  if [ "$control_flow_protection" != 1 ] || ! start_file_is_marked; then
    options+=(--nocfprotection)
  fi
  hardening-check "${options[@]}" "$program" >"$scratch/report" 2>&1 ||
    fail "hardening-check ${options[*]} finds:"$'\n'"$(cat "$scratch/report")"
  cat "$scratch/report"
}

case $mode in
  readelf) check_readelf ;;
  hardening-check) check_hardening_check ;;
  *) fail "unknown mode $mode" ;;
esac
