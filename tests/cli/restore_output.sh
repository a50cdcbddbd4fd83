#!/usr/bin/env bash
# zepbackup restore as a user runs it: what it writes and what it never harms. A new output holds
# the backup; --force replaces an existing one with it; --into-image puts a partition's backup
# back at its place in the disk image, leaving the rest of the disk, its size and its mode as
# they were; a restore that fails (a damaged block) or is stopped (SIGINT, SIGTERM) leaves the
# target as it was and nothing else behind; with a loop device (when losetup works here) a
# block device is backed up and restored in place, whole or a partition of it.
#   restore_output.sh PATH/TO/zepbackup
set -uo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
loop=""
cleanup() {
  [ -z "$loop" ] || losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
# Files the restore may have left beside its targets (its temporaries are hidden).
leftovers() { ls -A | grep -E '^\..*restoring' || true; }

# An 8 MiB disk of two 4 MiB partitions: random data with a run of zeros in each.
make_disk() {
  { head -c 3M /dev/urandom; head -c 1M /dev/zero; head -c 3M /dev/urandom; head -c 1M /dev/zero; } > "$1"
}
PARTS=(--part 0:8192 --part 8192:8192)
make_disk disk.img
dd if=disk.img of=part2.orig bs=512 skip=8192 count=8192 status=none
"$tool" backup --image disk.img "${PARTS[@]}" --volume 2 --store store > /dev/null 2>&1 || fail "backup of partition 2"

# ---- New and replaced outputs hold the backup -------------------------------------------------------
"$tool" restore --store store --output new.img > /dev/null 2>&1 || fail "restore into a new file"
cmp -s new.img part2.orig || fail "the new output differs from the partition backed up"
echo "other contents" > small.img
head -c 4M /dev/urandom > same.img
for f in small.img same.img; do
  "$tool" restore --store store --output "$f" --force > /dev/null 2> err.txt || fail "restore --force over $f: $(cat err.txt)"
  cmp -s "$f" part2.orig || fail "--force over $f: it does not hold the backup"
done
[ -z "$(leftovers)" ] || fail "restores left $(leftovers)"

# ---- A partition's backup back into its place on the disk image ------------------------------------
cp disk.img disk.orig
chmod 640 disk.img
dd if=/dev/urandom of=disk.img bs=512 seek=8192 count=8192 conv=notrunc status=none
out=$("$tool" restore --store store --into-image disk.img "${PARTS[@]}" --volume 2 --force 2> err.txt) ||
  fail "restore --into-image: $(cat err.txt)"
cmp -s disk.img disk.orig || fail "--into-image: the disk is not as it was backed up (partition 1 harmed or 2 not restored)"
[ "$(stat -c '%s %a' disk.img)" = "8388608 640" ] || fail "--into-image changed the disk's size or mode: $(stat -c '%s %a' disk.img)"
[[ "$out" == *"into partition 2 of disk.img"* ]] || fail "--into-image: the report does not name the volume: $out"
[ -z "$(leftovers)" ] || fail "--into-image left $(leftovers)"

# ---- A restore that fails leaves its target as it was -----------------------------------------------
cp -r store damaged
printf '\xff\xff\xff\xff' | dd of="$(ls damaged/*/data.zbk)" bs=1 seek=$((32 + 16 + 100)) conv=notrunc status=none
sum=$(md5sum < disk.img)
"$tool" restore --store damaged --output failed.img > /dev/null 2> err.txt
rc=$?
{ [ "$rc" -eq 1 ] && grep -q checksum err.txt; } || fail "damaged block, --output: exit $rc: $(cat err.txt)"
[ ! -e failed.img ] || fail "a failed restore left its output"
"$tool" restore --store damaged --into-image disk.img "${PARTS[@]}" --volume 2 --force > /dev/null 2> err.txt
rc=$?
{ [ "$rc" -eq 1 ] && grep -q "disk.img is as it was" err.txt; } || fail "damaged block, --into-image: exit $rc: $(cat err.txt)"
[ "$(md5sum < disk.img)" = "$sum" ] || fail "a failed --into-image changed the disk"
[ -z "$(leftovers)" ] || fail "failed restores left $(leftovers)"

# ---- A restore stopped by a signal leaves its target as it was ---------------------------------------
# A 256 MiB volume, so that the restore takes long enough to be caught with its temporary there:
# the tool is held (SIGSTOP) as soon as the temporary appears, sent the signal, and let go.
head -c 256M /dev/urandom > large.img
"$tool" backup --image large.img --store large > /dev/null 2>&1 || fail "backup of the large volume"
# stop_restore SIGNAL TEMPORARY ARGS...: exit status of a restore stopped while TEMPORARY exists.
stop_restore() {
  local sig=$1 tmp=$2
  shift 2
  "$tool" restore "$@" > /dev/null 2> err.txt &
  local pid=$! waited=0
  while [ ! -e "$tmp" ] && kill -0 "$pid" 2> /dev/null && [ "$waited" -lt 2000 ]; do
    sleep 0.005
    waited=$((waited + 1))
  done
  kill -STOP "$pid" 2> /dev/null
  [ -e "$tmp" ] || echo "(the temporary $tmp never appeared)" >> err.txt
  kill "-$sig" "$pid" 2> /dev/null
  kill -CONT "$pid" 2> /dev/null
  wait "$pid"
}
stop_restore INT .stopped.img.restoring --store large --output stopped.img
rc=$?
[ "$rc" -eq 130 ] || fail "SIGINT during a restore: exit $rc: $(cat err.txt)"
[ ! -e stopped.img ] || fail "a restore stopped by SIGINT left its output"
cp large.img large.orig
dd if=/dev/urandom of=large.img bs=1M count=1 conv=notrunc status=none
sum=$(md5sum < large.img)
stop_restore TERM .large.img.restoring --store large --into-image large.img --force
rc=$?
[ "$rc" -eq 143 ] || fail "SIGTERM during --into-image: exit $rc: $(cat err.txt)"
[ "$(md5sum < large.img)" = "$sum" ] || fail "a stopped --into-image changed the image"
[ -z "$(leftovers)" ] || fail "stopped restores left $(leftovers)"
rm -f large.img large.orig stopped.img

# ---- Block devices: a loop device as source and target -----------------------------------------------
if loop=$(losetup -f --show disk.img 2> /dev/null) && [ -b "$loop" ]; then
  "$tool" backup --image "$loop" --store devstore > /dev/null 2> err.txt || fail "backup of $loop: $(cat err.txt)"
  "$tool" restore --store devstore --output dev.img > /dev/null 2>&1 && cmp -s dev.img disk.orig ||
    fail "the backup of $loop does not restore to its contents"
  dd if=/dev/urandom of="$loop" bs=1M count=8 conv=notrunc,fsync status=none
  "$tool" restore --store devstore --output "$loop" --force > /dev/null 2> err.txt || fail "restore onto $loop: $(cat err.txt)"
  cmp -s "$loop" disk.orig || fail "the restore onto $loop does not hold the backup"
  dd if=/dev/urandom of="$loop" bs=512 seek=8192 count=8192 conv=notrunc,fsync status=none
  "$tool" restore --store store --into-image "$loop" "${PARTS[@]}" --volume 2 --force > /dev/null 2> err.txt ||
    fail "restore into partition 2 of $loop: $(cat err.txt)"
  cmp -s "$loop" disk.orig || fail "partition 2 restored into $loop: the device is not as it was backed up"
else
  loop=""
  echo "losetup does not work here: block devices not tried"
fi

finish "restore checks failed" "restore: outputs new, replaced and written into, failed and stopped restores harmless, as expected"
