#!/usr/bin/env bash
# Builds the project (release) and runs the main job: by default an end-to-end backup of a live
# volume with full and incremental backups, restores and checks. Arguments go to the program
# (`./run.sh --help` lists its subcommands).
set -euo pipefail
cd "$(dirname "$0")"
.ci/install-deps
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZEP_BENCH=OFF >/dev/null
cmake --build build-release -j "$jobs" --target zepbackup
exec ./build-release/zepbackup "$@"
