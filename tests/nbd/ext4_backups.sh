#!/usr/bin/env bash
# Backups of a mounted ext4 under load: ext4 is made on the sda1 export through a loop device of
# this kernel and mounted, the daemon freezes it for each snapshot (--freeze), and while fio
# (random and sequential writes, buffered and direct) and a file-tree workload (creating,
# appending, renaming and deleting files) run, backups are held one after another. Each held
# snapshot, mapped read-only, passes e2fsck -fn, has an empty journal (it was frozen) and holds
# the file tree as it was when its checksums were recorded at the freeze; each backup, restored
# to a file afterwards, passes e2fsck -fn and equals a copy of its snapshot made while it was
# held; the first backup is full, the later ones incremental.
#   ext4_backups.sh PATH/TO/zepd PATH/TO/zepbackup
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$@"
backups=5

# tree_workload DIR: creates, appends to, renames and deletes files under DIR until
# $scratch/tree.stop exists. Between two operations it honours $scratch/tree.pause: it creates
# $scratch/tree.paused and waits until the pause file is gone.
tree_workload() {
  local dir=$1 i=0 files f
  while [ ! -e "$scratch/tree.stop" ]; do
    if [ -e "$scratch/tree.pause" ]; then
      touch "$scratch/tree.paused"
      while [ -e "$scratch/tree.pause" ] && [ ! -e "$scratch/tree.stop" ]; do sleep 0.01; done
      rm -f "$scratch/tree.paused"
      continue
    fi
    i=$((i + 1))
    files=("$dir"/d*/f*)
    [ -e "${files[0]}" ] || files=()
    op=$((RANDOM % 5))
    [ ${#files[@]} -lt 20 ] && op=0
    [ ${#files[@]} -gt 300 ] && op=4
    [ "$op" -le 1 ] || f=${files[RANDOM % ${#files[@]}]}
    case $op in
      0 | 1)
        f=$dir/d$((RANDOM % 8))/f$i
        mkdir -p "${f%/*}"
        head -c $((RANDOM * 4 + 1)) /dev/urandom > "$f"
        ;;
      2) head -c $((RANDOM + 1)) /dev/urandom >> "$f" ;;
      3)
        mkdir -p "$dir/r$((i % 4))"
        mv "$f" "$dir/d$((RANDOM % 8))/f$i.r" 2> /dev/null || mv "$f" "$dir/r$((i % 4))/f$i"
        ;;
      4) rm "$f" ;;
    esac
  done
}
pause_tree() {
  touch "$scratch/tree.pause"
  timeout 20 bash -c "until [ -e '$scratch/tree.paused' ]; do sleep 0.01; done" ||
    die "the file-tree workload did not pause in 20 s"
}
resume_tree() { rm -f "$scratch/tree.pause"; }

truncate -s 288M disk.img
printf 'label: dos\nstart=2048, size=524288, type=83\n' | sfdisk -q disk.img
mnt=$scratch/mnt
mkdir -p "$mnt"
start_zepd --image "$scratch/disk.img" --freeze "sda1=$mnt"

check "ext4 made on sda1 through a loop device, mounted"
dev=$(map_export sda1)
mkfs.ext4 -q -F "$dev"
mount_dev "$dev" "$mnt"
mkdir "$mnt/fio" "$mnt/tree"

cat > fio.job << EOF
[global]
directory=$mnt/fio
size=16m
ioengine=psync
time_based
runtime=600
group_reporting
[random]
rw=randwrite
bs=4k
numjobs=2
fsync=64
[sequential]
rw=write
bs=64k
[direct]
rw=randwrite
bs=16k
direct=1
EOF
background_proc fio --output="$scratch/fio.out" fio.job
fio_pid=$bg_pid
background_proc tree_workload "$mnt/tree"
tree_pid=$bg_pid
sleep 2

declare -a seqs copies
for ((b = 1; b <= backups; b++)); do
  sleep 1
  check "backup $b: file tree paused and its checksums recorded, the snapshot held, the tree resumed"
  pause_tree
  tree_sums "$mnt/tree" > "sums.$b"
  out=$(zb backup --volume sda1 --hold) || die "backup $b: backup --hold failed: $out"
  resume_tree
  echo "$out"
  snap=$(held_name "$out")
  [ -n "$snap" ] || die "backup $b: no 'snapshot of sda1 held as zepssbdN' in: $out"
  echo "  $(wc -l < "sums.$b") files in the tree at the freeze"
  kill -0 "$fio_pid" || die "fio stopped during backup $b: $(tail -20 fio.out)"

  check "backup $b: $snap mapped read-only passes e2fsck -fn and holds the tree of the freeze"
  sdev=$(map_export "$snap" ro)
  timeout 60 e2fsck -fn "$sdev" > "fsck.$b" 2>&1 || die "backup $b: e2fsck -fn of $snap failed: $(cat "fsck.$b")"
  # ext4 frozen empties its journal and clears needs_recovery: a snapshot taken outside the
  # freeze would show the mounted file system's journal in use.
  features=$(dumpe2fs -h "$sdev" 2> /dev/null | grep '^Filesystem features:') || die "backup $b: dumpe2fs of $snap failed"
  [[ $features != *needs_recovery* ]] || die "backup $b: the ext4 in $snap was not frozen: $features"
  mount_dev "$sdev" "$scratch/snapmnt" ro,noload
  tree_sums "$scratch/snapmnt/tree" > "snapsums.$b"
  diff "sums.$b" "snapsums.$b" > "diff.$b" ||
    die "backup $b: the tree in $snap differs from the one recorded at the freeze: $(head -20 "diff.$b")"
  umount_dir "$scratch/snapmnt"
  copies[b]=$(timeout 60 nbdcopy "$(uri "$snap")" - | sha256sum | cut -d' ' -f1)
  unmap "$sdev"

  out=$(zb release --volume sda1) || die "backup $b: release failed: $out"
  echo "$out"
  seqs[b]=$(seq_of "$out")
  [ -n "${seqs[b]}" ] || die "backup $b: release printed no 'seq N': $out"
  want=incremental
  [ "$b" -eq 1 ] && want=full
  [ "$(kind_of "$out")" = "$want" ] || die "backup $b is not $want: $out"
done

check "the workloads stop without an error; the live file system unmounts and passes e2fsck -fn"
touch "$scratch/tree.stop"
wait_proc "$tree_pid" || die "the file-tree workload failed"
stop_proc "$fio_pid" INT || true
grep -qE 'err= *[1-9]' fio.out && die "fio reported errors: $(grep -E 'err=' fio.out)"
grep -qE 'WRITE: bw=' fio.out || die "fio wrote nothing: $(tail -20 fio.out)"
grep -E 'WRITE: bw=' fio.out
umount_dir "$mnt"
timeout 60 e2fsck -fn "$dev" > fsck.live 2>&1 || die "e2fsck -fn of sda1 failed: $(cat fsck.live)"
unmap "$dev"

for ((b = 1; b <= backups; b++)); do
  check "backup $b (seq ${seqs[b]}) restored to a file passes e2fsck -fn and equals its held snapshot"
  out=$(zb restore --seq "${seqs[b]}" --output "$scratch/restored.img") || die "restore of seq ${seqs[b]} failed: $out"
  timeout 60 e2fsck -fn restored.img > fsck.r 2>&1 || die "e2fsck -fn of restored backup ${seqs[b]} failed: $(cat fsck.r)"
  [ "$(sha256sum < restored.img | cut -d' ' -f1)" = "${copies[b]}" ] ||
    die "restored backup ${seqs[b]} differs from the copy of its snapshot made while it was held"
  rm -f restored.img
done

check "SIGTERM: zepd exits 0"
stop_zepd
echo "PASS: ext4_backups"
