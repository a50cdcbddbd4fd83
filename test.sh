#!/usr/bin/env bash
# Builds everything and runs every test suite.
#   ./test.sh          plain build (build/)
#   ./test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   ./test.sh tsan     ThreadSanitizer (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")"
.ci/install-deps

flavour=${1:-plain}
case "$flavour" in
  plain) dir=build; opts=() ;;
  asan)  dir=build-asan; opts=(-DZEP_ASAN=ON -DZEP_BENCH=OFF) ;;
  tsan)  dir=build-tsan; opts=(-DZEP_TSAN=ON -DZEP_BENCH=OFF) ;;
  *) echo "usage: $0 [plain|asan|tsan]" >&2; exit 2 ;;
esac

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
