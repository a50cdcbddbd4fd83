#!/usr/bin/env bash
# Builds the control-device fuzzers (clang, libFuzzer, ASan + UBSan) in build-fuzz/ and runs each
# for SECONDS (default 60), one after the other: control_fuzz (the snapshot driver's "zepctl") over
# a copy of fuzz/corpus/control/, then restore_fuzz (the restore driver's "tarnelctl", both drivers
# loaded) over a copy of fuzz/corpus/restore/, so a run leaves the repository as it was. A run
# takes about twice SECONDS plus the build. A finding (crash, leak, hang, sanitizer report) ends
# the run with a non-zero status and its input is kept in build-fuzz/findings/, named after its
# fuzzer.
#   ./fuzz.sh [SECONDS]
#   ZEP_FUZZ_GROW=1 ./fuzz.sh [SECONDS]    also merges the inputs that add coverage into the corpora
# Replay one input: ZEPCTL_FUZZ_TRACE=1 build-fuzz/control_fuzz FILE
#                   ZEPBMR_FUZZ_TRACE=1 build-fuzz/restore_fuzz FILE
set -euo pipefail
cd "$(dirname "$0")"
.ci/install-deps

seconds=${1:-60}
dir=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B "$dir" -DZEP_FUZZ=ON -DZEP_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target control_fuzz restore_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dir/findings"

# fuzz NAME CORPUS: one fuzzer over a copy of its corpus.
fuzz() {
  local name=$1 corpus=$2
  cp -r "fuzz/corpus/$corpus" "$work/$corpus"
  "$dir/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/$name-" "$work/$corpus"
  if [ -n "${ZEP_FUZZ_GROW:-}" ]; then
    "$dir/$name" -merge=1 -timeout=10 -rss_limit_mb=4096 "fuzz/corpus/$corpus" "$work/$corpus"
  fi
}

fuzz control_fuzz control
fuzz restore_fuzz restore
