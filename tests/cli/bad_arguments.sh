#!/usr/bin/env bash
# Bad arguments to zepbackup: each is refused before anything is done, with an error naming the
# option, a non-zero exit status and no file or folder created; an existing restore output is
# left alone unless --force is given; --size never resizes an existing image, and a missing image
# or store is reported as missing.
#   bad_arguments.sh PATH/TO/zepbackup
set -uo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img="$work/disk.img"
store="$work/store"
out="$work/out.img"

failures=0
# expect_refused OPTION ARGS...: the run must fail, name OPTION in its error, and create nothing.
expect_refused() {
  local option=$1
  shift
  local err
  err=$("$tool" "$@" 2>&1 >/dev/null)
  local rc=$?
  local made
  made=$(ls -A "$work")
  if [ "$rc" -eq 0 ] || [[ "$err" != *"$option"* ]] || [ -n "$made" ]; then
    echo "FAIL: zepbackup $* -> exit $rc, error: ${err%%$'\n'*}; created: ${made:-nothing}"
    failures=$((failures + 1))
  fi
  rm -rf "${work:?}"/*
}

expect_refused --volume     backup --image "$img" --store "$store" --size 1M --volume -3
expect_refused --count      backup --image "$img" --store "$store" --size 1M --count 0
expect_refused --test-writers backup --image "$img" --store "$store" --size 1M --test-writers 2000
expect_refused --queue-depth backup --image "$img" --store "$store" --size 1M --queue-depth -1
expect_refused --interval   backup --image "$img" --store "$store" --size 1M --interval -5
expect_refused --seq        restore --store "$store" --output "$out" --seq 0
expect_refused --seq        restore --store "$store" --output "$out" --seq -1
expect_refused --backup     restore --store "$store" --output "$out" --backup ""
expect_refused --backup     restore --store "$store" --output "$out" --backup "not-a-uuid"
expect_refused --seq        restore --store "$store" --output "$out" --backup 0a1b --seq 2

# Images and stores that are not there, or not what the arguments say: refused, nothing made.
expect_refused "no image"   backup --image "$img" --store "$store"
expect_refused "no image"   status --image "$img" --size 1M
expect_refused "no store"   status --store "$store"
head -c 1048576 /dev/zero > "$work/existing.img"
for size in 512K 2M; do
  err=$("$tool" backup --image "$work/existing.img" --store "$store" --size "$size" 2>&1 >/dev/null)
  rc=$?
  if [ "$rc" -eq 0 ] || [[ "$err" != *"only for a new image"* ]] || [ "$(stat -c %s "$work/existing.img")" -ne 1048576 ] ||
     [ -e "$store" ]; then
    echo "FAIL: --size $size on an existing image -> exit $rc, error: $err"
    failures=$((failures + 1))
  fi
done
rm -rf "${work:?}"/*

# An existing output is kept unless --force says to replace it.
echo "keep me" > "$out"
err=$("$tool" restore --store "$store" --output "$out" 2>&1 >/dev/null)
rc=$?
if [ "$rc" -eq 0 ] || [[ "$err" != *"--force"* ]] || [ "$(cat "$out")" != "keep me" ] || [ -e "$store" ]; then
  echo "FAIL: restore over an existing output -> exit $rc, error: $err"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures bad arguments were not refused cleanly"
  exit 1
fi
echo "every bad argument refused"
