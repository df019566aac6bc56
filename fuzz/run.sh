#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz target and runs it for SECONDS (default 60), starting from the seeds kept in
# fuzz/seeds, with a dictionary of the code points at the column table's edges. What it
# learns collects in build-fuzz/corpus; an input that breaks a promise is saved under
# build-fuzz/crashes/. Once the fault is mended, the input goes into fuzz/found/, where the
# ordinary tests run it on every build.
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build-fuzz/corpus build-fuzz/crashes
exec build-fuzz/fuzz/linelimit_fuzz -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
  -max_len=2048 -print_final_stats=1 -artifact_prefix=build-fuzz/crashes/ \
  -dict=build-fuzz/fuzz/linelimit_fuzz.dict \
  build-fuzz/corpus fuzz/seeds
