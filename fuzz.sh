#!/usr/bin/env bash
# Builds the control-device fuzzer (clang, libFuzzer, ASan + UBSan) in build-fuzz/ and runs it for
# SECONDS (default 60) over a copy of fuzz/corpus/control/, so a run leaves the repository as it
# was. A finding (crash, leak, hang, sanitizer report) ends the run with a non-zero status and
# its input is kept in build-fuzz/findings/.
#   ./fuzz.sh [SECONDS]
#   ZEP_FUZZ_GROW=1 ./fuzz.sh [SECONDS]    also merges the inputs that add coverage into the corpus
# Replay one input: ZEPCTL_FUZZ_TRACE=1 build-fuzz/control_fuzz FILE
set -euo pipefail
cd "$(dirname "$0")"
.ci/install-deps

seconds=${1:-60}
dir=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B "$dir" -DZEP_FUZZ=ON -DZEP_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target control_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r fuzz/corpus/control "$work/corpus"
mkdir -p "$dir/findings"
"$dir/control_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$dir/findings/" "$work/corpus"

if [ -n "${ZEP_FUZZ_GROW:-}" ]; then
  "$dir/control_fuzz" -merge=1 -timeout=10 -rss_limit_mb=4096 fuzz/corpus/control "$work/corpus"
fi
