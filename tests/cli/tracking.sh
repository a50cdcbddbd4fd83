#!/usr/bin/env bash
# Backups of a partition of an image file across runs of zepbackup, with the image changed by
# other programs between runs and while a run waits between its backups: every backup that
# succeeds restores to the partition as it was, tracked incrementals are made only while the
# image is untouched, and a killed run leaves no tracking state behind to vouch for what it saw.
#   tracking.sh PATH/TO/zepbackup
set -uo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
trap 'kill -9 $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
start=2048 sectors=32768   # the partition: 16 MiB from 1 MiB on
head -c $(( (start + sectors + 2048) * 512 )) /dev/urandom > disk.img

# backup EXPECT ARGS...: one run; its backup lines must all be of kind EXPECT (tracked, verified
# or full) and it must exit 0. The run's output is in run.out.
backup() {
  local expect=$1
  shift
  "$tool" backup --image disk.img --part "$start:$sectors" --store st "$@" > run.out 2> run.err
  local rc=$?
  local lines kinds
  lines=$(grep -c ' backup [0-9a-f]* of ' run.out)
  kinds=$(grep ' backup [0-9a-f]* of ' run.out | grep -c -- "; $expect")
  if [ "$rc" -ne 0 ] || [ "$lines" -eq 0 ] || [ "$kinds" -ne "$lines" ]; then
    fail "backup $* -> exit $rc, wanted $expect backups: $(cat run.out run.err)"
  fi
}

# blocks_of_last: the number of blocks the run's last backup stored.
blocks_of_last() {
  grep ' backup [0-9a-f]* of ' run.out | tail -n 1 | sed -n 's/.*: \([0-9]*\) blocks (.*/\1/p'
}

# The store's latest backup restores to the partition as it is on the image now.
expect_latest_restores() {
  rm -f out.img
  if ! "$tool" restore --store st --output out.img > /dev/null 2> restore.err; then
    fail "restore after '$1': $(cat restore.err)"
    return
  fi
  if ! dd if=disk.img bs=512 skip="$start" count="$sectors" status=none | cmp -s - out.img; then
    fail "after '$1' the latest backup restores other contents than the partition's"
  fi
}

# write_outside BLOCK TEXT: another program writes into a 64 KiB block of the partition.
write_outside() {
  printf '%s' "$2" | dd of=disk.img bs=1 seek=$(( start * 512 + $1 * 65536 )) conv=notrunc status=none
}

backup full
expect_latest_restores "the first run"
backup tracked
[ "$(blocks_of_last)" = 0 ] || fail "an untouched image gave a tracked incremental of $(blocks_of_last) blocks"
expect_latest_restores "a run with nothing changed"

# Written between runs: the saved state is not used; every block is compared.
write_outside 3 "edited between runs"
backup verified
[ "$(blocks_of_last)" = 1 ] || fail "one block written between runs gave $(blocks_of_last) blocks"
grep -q "modification time changed" run.out || fail "the run does not say the image changed: $(cat run.out)"
expect_latest_restores "a write between runs"

# An edit that puts the modification time back is seen by the change time.
touch -r disk.img stamp
write_outside 5 "edited, times put back"
touch -r stamp disk.img
backup verified
grep -q "change time changed" run.out || fail "an edit with its modification time put back went unseen: $(cat run.out)"
[ "$(blocks_of_last)" = 1 ] || fail "the edit with its time put back gave $(blocks_of_last) blocks"
expect_latest_restores "an edit with its modification time put back"

# Written while a run waits between two backups: the lease breaks, the next backup compares.
"$tool" backup --image disk.img --part "$start:$sectors" --store st --count 2 --interval 2 > run.out 2> run.err &
pid=$!
for _ in $(seq 100); do
  grep -q ' backup [0-9a-f]* of ' run.out && break
  sleep 0.1
done
write_outside 7 "edited during the run"
wait "$pid" || fail "the run written into between backups failed: $(cat run.out run.err)"
if ! grep ' backup [0-9a-f]* of ' run.out | tail -n 1 | grep -q '; verified'; then
  fail "the backup after a write during the run is not a verified one: $(cat run.out)"
fi
# The lease was taken again for the comparing backup and held from there on: the run's end may
# vouch for the image again.
grep -q "^tracking state saved" run.out || fail "the lease taken again does not guard the chain: $(cat run.out)"
expect_latest_restores "a write during the run"

# A killed run (with writers of its own, through the driver) leaves no state; the next run
# compares every block and holds what the killed run's writers wrote.
backup tracked
"$tool" backup --image disk.img --part "$start:$sectors" --store st --count 1000 --interval 0.1 --test-writers 1 \
  > run.out 2> run.err &
pid=$!
for _ in $(seq 100); do
  [ "$(grep -c '; tracked' run.out)" -ge 2 ] && break
  sleep 0.1
done
{ kill -9 "$pid"; wait "$pid"; } 2> /dev/null
[ "$(grep -c '; tracked' run.out)" -ge 2 ] || fail "the run to kill made no tracked backups: $(cat run.out run.err)"
[ -z "$(ls -A st/.tracking)" ] || fail "a killed run left a tracking state: $(ls st/.tracking)"
backup verified
grep -q "no saved tracking state" run.out || fail "the run after a killed one does not say why it compares: $(cat run.out)"
expect_latest_restores "a killed run"

# The full backup under the chain deleted: a new chain starts.
rm -rf st/000001-*
backup full
grep -q "broken" run.out || fail "a chain without its full backup is not said to be broken: $(cat run.out)"
expect_latest_restores "the chain's full backup deleted"
"$tool" verify --store st > verify.out 2>&1
grep -q "000001" verify.out && grep -q "^store verified" verify.out &&
  fail "verify passes a store whose chain lost its full backup"

finish "failures" "tracking across runs: all checks passed"
