#!/usr/bin/env bash
# A live restore of an ext4 volume used at once by this machine's kernel: a file tree on ext4 on
# sda1 is backed up, sda1 is overwritten with noise through its export, and `live-restore`
# returns as soon as the restore is in force; sda1 is then mapped and mounted while the restore
# runs, every file reads back as it was backed up, and new files are written and an old one is
# rewritten in place. When the restore is done the file system passes e2fsck -fn and, mounted
# again, holds every file as it was last written; the next backup of sda1 is incremental.
#   live_restore.sh PATH/TO/zepd PATH/TO/zepbackup
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$@"

# sda1_restoring: whether status shows a live restore on sda1.
sda1_restoring() {
  local st
  st=$(zb status) || die "status failed: $st"
  awk '$1 == "sda1" && /live-restore/ { found = 1 } END { exit !found }' <<< "$st"
}

truncate -s 288M disk.img
printf 'label: dos\nstart=2048, size=524288, type=83\n' | sfdisk -q disk.img
mnt=$scratch/mnt
mkdir -p "$mnt"
start_zepd --image "$scratch/disk.img" --freeze "sda1=$mnt"
size1=$(exports | awk '$1 == "sda1" { print $2 }')
[ -n "$size1" ] || die "no export sda1: $(exports)"

check "ext4 on sda1 with a file tree, backed up"
dev=$(map_export sda1)
mkfs.ext4 -q -F "$dev"
mount_dev "$dev" "$mnt"
mkdir -p "$mnt/tree"
for ((d = 0; d < 8; d++)); do
  mkdir -p "$mnt/tree/d$d/sub"
  for ((f = 0; f < 25; f++)); do
    head -c $((RANDOM * 8 + f)) /dev/urandom > "$mnt/tree/d$d/f$f"
  done
  head -c $((d * 100000 + 1)) /dev/urandom > "$mnt/tree/d$d/sub/g"
done
head -c $((48 << 20)) /dev/urandom > "$mnt/tree/big"
tree_sums "$mnt/tree" > backed.sums
echo "  $(wc -l < backed.sums) files, $(du -sh "$mnt/tree" | cut -f1)"
out=$(zb backup --volume sda1) || die "backup failed: $out"
echo "$out"
seq=$(seq_of "$out")
[ -n "$seq" ] || die "backup printed no 'seq N': $out"
[ "$(kind_of "$out")" = full ] || die "the first backup of sda1 is not full: $out"
umount_dir "$mnt"
unmap "$dev"

check "sda1 overwritten with noise through its export"
head -c "$size1" /dev/urandom > noise.bin
timeout 60 nbdcopy noise.bin "$(uri sda1)"
timeout 60 nbdcopy "$(uri sda1)" - | cmp - noise.bin || die "sda1 does not read the noise written to it"
rm -f noise.bin

check "live-restore --volume sda1 --seq $seq returns with the restore in force"
out=$(zb live-restore --volume sda1 --seq "$seq") || die "live-restore failed: $out"
echo "$out"
grep -q 'in force' <<< "$out" || die "live-restore did not say the restore is in force: $out"
if sda1_restoring; then
  echo "  status: $(zb status | awk '$1 == "sda1"')"
else
  echo "  (status no longer shows the restore: it was done before it was asked)"
fi

check "sda1 mapped and mounted during the restore: every file reads as backed up"
dev=$(map_export sda1)
mount_dev "$dev" "$mnt"
tree_sums "$mnt/tree" > during.sums
diff backed.sums during.sums > diff.txt || die "files read during the restore differ from the backup: $(head -20 diff.txt)"

check "new files written and an old one rewritten in place during the restore"
mkdir -p new
for ((f = 0; f < 40; f++)); do
  head -c $((RANDOM * 16 + 1)) /dev/urandom > "new/n$f"
done
mkdir -p "$mnt/tree/new"
cp new/* "$mnt/tree/new/"
head -c $((48 << 20)) /dev/urandom > big.new
dd if=big.new of="$mnt/tree/big" bs=1M conv=notrunc,fsync status=none
sync -f "$mnt"
was_restoring=no
sda1_restoring && was_restoring=yes
echo "  the restore was still running after the writes: $was_restoring"
# What the tree must hold from now on.
{
  grep -v ' \./big$' backed.sums
  echo "$(sha256sum < big.new | cut -d' ' -f1)  ./big"
  (cd new && sha256sum ./* | sed 's|  \./|  ./new/|')
} | sort -k2 > want.sums
tree_sums "$mnt/tree" | sort -k2 > now.sums
diff want.sums now.sums > diff.txt || die "the tree after the writes is not what was written: $(head -20 diff.txt)"

check "the restore ends (status), the file system passes e2fsck -fn after its unmount"
for ((i = 0; ; i++)); do
  sda1_restoring || break
  [ "$i" -lt 600 ] || die "the live restore of sda1 did not end in 120 s: $(zb status)"
  sleep 0.2
done
zb status | awk '$1 == "sda1"'
sync
umount_dir "$mnt"
timeout 60 e2fsck -fn "$dev" > fsck.txt 2>&1 || die "e2fsck -fn of sda1 after the live restore failed: $(cat fsck.txt)"

check "mounted again: every file as it was last written, the new ones included"
mount_dev "$dev" "$mnt"
tree_sums "$mnt/tree" | sort -k2 > after.sums
diff want.sums after.sums > diff.txt || die "the tree after the restore is not what was written: $(head -20 diff.txt)"
umount_dir "$mnt"
unmap "$dev"

check "the next backup of sda1 is incremental"
out=$(zb backup --volume sda1) || die "backup after the live restore failed: $out"
echo "$out"
[ "$(kind_of "$out")" = incremental ] || die "the backup after the live restore is not incremental: $out"

check "SIGTERM: zepd exits 0"
stop_zepd
echo "PASS: live_restore"
