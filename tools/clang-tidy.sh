#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs clang-tidy with the repository's .clang-tidy over every source file of the project: the
# core, the platforms, the tests, the fuzz target and the benchmark's floor. Fails on any
# finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tidy
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DLINELIMIT_FUZZ=ON >/dev/null
# The count of warnings suppressed in system headers is noise; findings and the status remain.
# One job for each processor this run may use, which may be fewer than the machine has.
run-clang-tidy -p "$build" -j "$(nproc)" -quiet "$PWD/(src|tests|fuzz|bench)/" 2>&1 |
  { grep -v ' warnings\? generated\.$' || true; }
