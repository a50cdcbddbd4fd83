#!/usr/bin/env bash
# Builds the project (release) and runs the main job: by default an end-to-end backup of a live
# volume with full and incremental backups, restores and checks. Arguments go to the program
# (`./run.sh --help` lists its subcommands); relative paths among them are the caller's.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/.ci/install-deps"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DZEP_BENCH=OFF >/dev/null
cmake --build "$root/build-release" -j "$jobs" --target zepbackup
exec "$root/build-release/zepbackup" "$@"
