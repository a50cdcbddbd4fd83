#!/usr/bin/env bash
# zepbackup live-restore as a user runs it. A backed-up volume (the whole image, or a partition of
# it) overwritten with noise is restored live and must equal what was backed up, with the rest of
# the disk left alone and no save file left behind. A restore killed halfway shows as in progress
# in status and goes on with --resume to the same result, and so does one stopped by SIGINT
# (exit 130, its state saved). A block that fails its checksum fails the restore (exit 1). Bad
# inputs are refused with exit status 2 and a message saying what is wrong, and change nothing.
#   live_restore.sh PATH/TO/zepbackup
set -uo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"

# A 16 MiB disk: random data with a run of zeros (stored blocks of both kinds), two partitions
# of 8 MiB (sectors 0..16383 and 16384..32767).
make_disk() {
  head -c 6M /dev/urandom > "$1"
  head -c 4M /dev/zero >> "$1"
  head -c 6M /dev/urandom >> "$1"
}
PARTS=(--part 0:16384 --part 16384:16384)

# ---- Restores that succeed: the volume (sectors FIRST.. of COUNT) equals its backup -------------
# name | volume options | first sector | sectors
restores=(
  "whole disk|--volume 0|0|32768"
  "partition 2|${PARTS[*]} --volume 2|16384|16384"
)
for row in "${restores[@]}"; do
  IFS='|' read -r name opts first count <<< "$row"
  rm -rf disk.img orig.img store
  make_disk disk.img
  # shellcheck disable=SC2086
  "$tool" backup --image disk.img --store store $opts > /dev/null 2>&1 || { fail "$name: backup"; continue; }
  cp disk.img orig.img
  dd if=/dev/urandom of=disk.img bs=512 seek="$first" count="$count" conv=notrunc status=none
  # shellcheck disable=SC2086
  out=$("$tool" live-restore --store store --image disk.img $opts 2> err.txt)
  rc=$?
  [ "$rc" -eq 0 ] || fail "$name: live-restore exit $rc: $(cat err.txt)"
  cmp -s disk.img orig.img || fail "$name: the image differs from what was backed up"
  [[ "$out" == *"live-restored backup"* ]] || fail "$name: no summary line, got: $out"
  if [ -e disk.img.zeprestore ] || [ -e disk.img.zeprestore.json ]; then
    fail "$name: the save file was left behind"
  fi
done

# ---- A restore killed halfway, then resumed --------------------------------------------------------
# The store is the whole disk's backup from above (the last row restored a partition: back up
# the whole disk again).
rm -rf store
"$tool" backup --image disk.img --store store > /dev/null 2>&1 || fail "resume: backup"
cp disk.img orig.img
head -c 16M /dev/urandom > disk.img
"$tool" live-restore --store store --image disk.img --latency-us 300000 --no-progress > /dev/null 2>&1 &
pid=$!
sleep 2
{ kill -9 "$pid"; wait "$pid"; } 2> /dev/null
# status shows the saved state: some blocks restored, the rest still to restore.
status=$("$tool" status --image disk.img 2>&1)
left=$(sed -n 's/.* \([0-9]*\) of 256 blocks still to restore.*/\1/p' <<< "$status")
if [[ "$status" != *"restore in progress"* ]] || [ -z "$left" ] || [ "$left" -ge 256 ]; then
  fail "status of an interrupted restore: $(tail -3 <<< "$status")"
fi
# The resume restores what the saved state says is left, and the image is whole again.
out=$("$tool" live-restore --store store --image disk.img --resume 2> err.txt) || fail "resume: exit $?: $(cat err.txt)"
[[ "$out" == *": ${left:-?} blocks,"* ]] || fail "resume: not from the saved state ($left blocks left): $out"
cmp -s disk.img orig.img || fail "resume: the image differs from what was backed up"
[ ! -e disk.img.zeprestore ] || fail "resume: the save file was left behind"

# ---- A restore stopped by SIGINT keeps its saved state, and is resumed --------------------------------
head -c 16M /dev/urandom > disk.img
"$tool" live-restore --store store --image disk.img --latency-us 300000 --no-progress > /dev/null 2> err.txt &
pid=$!
sleep 2
kill -INT "$pid"
wait "$pid"
rc=$?
{ [ "$rc" -eq 130 ] && grep -q -- "--resume goes on" err.txt; } || fail "SIGINT during a live restore: exit $rc: $(cat err.txt)"
"$tool" live-restore --store store --image disk.img --resume > /dev/null 2> err.txt || fail "resume after SIGINT: $(cat err.txt)"
cmp -s disk.img orig.img || fail "resume after SIGINT: the image differs from what was backed up"
[ ! -e disk.img.zeprestore ] || fail "resume after SIGINT: the save file was left behind"

# ---- A block that fails its checksum ----------------------------------------------------------------
cp -r store damaged
# Bytes inside block 1's stored data (random, so stored raw): the 32-byte file header, block 0's
# 16-byte record header and 65536 bytes, block 1's record header.
printf '\xff\xff\xff\xff' | dd of="$(ls damaged/*/data.zbk)" bs=1 seek=$((32 + 16 + 65536 + 16 + 100)) conv=notrunc status=none
timeout 60 "$tool" live-restore --store damaged --image disk.img > /dev/null 2> err.txt
rc=$?
if [ "$rc" -ne 1 ] || ! grep -q "checksum" err.txt; then
  fail "damaged block: exit $rc, error: $(cat err.txt)"
fi
rm -rf damaged disk.img.zeprestore disk.img.zeprestore.json

# ---- Bad inputs: exit 2, a message, the image unchanged ---------------------------------------------
head -c 8M /dev/zero > small.img
mkdir empty
cp -r store broken
rm broken/*/data.zbk
cp disk.img before.img
# message | arguments
bad=(
  "no backup 0123|--store store --image disk.img --backup 0123"
  "no backup number 9|--store store --image disk.img --seq 9"
  "no store at|--store missing --image disk.img"
  "the store has no backup|--store empty --image disk.img"
  "cannot be restored|--store broken --image disk.img"
  "missing.img: no such file|--store store --image missing.img"
  "the volume is 8388608 bytes, the backup is 16777216 bytes|--store store --image small.img"
  "the volume is 8388608 bytes|--store store --image disk.img ${PARTS[*]} --volume 1"
  "no restore to resume|--store store --image disk.img --resume"
  "must not be the image|--store store --image disk.img --save-area disk.img"
)
for row in "${bad[@]}"; do
  IFS='|' read -r message args <<< "$row"
  # shellcheck disable=SC2086
  err=$("$tool" live-restore $args 2>&1 > /dev/null)
  rc=$?
  if [ "$rc" -ne 2 ] || [[ "$err" != *"$message"* ]]; then
    fail "live-restore $args -> exit $rc, error: $err"
  fi
  cmp -s disk.img before.img || { fail "live-restore $args changed the image"; cp before.img disk.img; }
  [ ! -e disk.img.zeprestore ] || { fail "live-restore $args left a save file"; rm -f disk.img.zeprestore*; }
done

# A block device has no folder for its save file beside it: --save-area must name one.
if loop=$(losetup -f --show small.img 2> /dev/null) && [ -b "$loop" ]; then
  err=$("$tool" live-restore --store store --image "$loop" 2>&1 > /dev/null)
  rc=$?
  losetup -d "$loop"
  { [ "$rc" -eq 2 ] && [[ "$err" == *"is a block device: --save-area"* ]]; } || fail "live-restore onto $loop: exit $rc: $err"
  [ ! -e "$loop.zeprestore" ] || { fail "live-restore left $loop.zeprestore"; rm -f "$loop".zeprestore*; }
fi

finish "live-restore checks failed" "live-restore: restores, resume, damaged block and bad inputs as expected"
