#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every source file of the project: the
# core, the platforms, the tests and the fuzz target. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tidy
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DLINELIMIT_FUZZ=ON >/dev/null
run-clang-tidy -p "$build" -quiet "$PWD/(src|tests|fuzz)/"
