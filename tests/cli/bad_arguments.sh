#!/usr/bin/env bash
# Bad inputs to zepbackup, run as a user runs it (relative paths, from the folder it works in):
# each is refused with exit status 2 and a one-line error naming what is wrong, and changes
# nothing: no file or folder is made, removed or altered (every file's checksum, size and name
# is compared before and after), the store and the images included.
#   bad_arguments.sh PATH/TO/zepbackup
set -uo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"

# A store with one full backup of partition 1 (1 MiB) of a 2 MiB disk with two partitions, and
# files of every kind the rows need.
head -c 2M /dev/urandom > disk.img
PARTS="--part 0:2048 --part 2048:2048"
# shellcheck disable=SC2086
"$tool" backup --image disk.img $PARTS --volume 1 --store store > /dev/null 2>&1 || { echo "setup: backup failed"; exit 1; }
data=$(ls store/*/data.zbk)
mkdir empty-store a-folder
echo "keep me" > out.img
head -c 4M /dev/zero > big.img
: > empty.img
head -c 1000 /dev/zero > odd.img

# Every file with its checksum and size, and every folder: what no refused command may change.
state() { find . -path ./err.txt -prune -o \( -type f -printf '%p %s ' -exec md5sum {} \; \) -o -type d -print | sort; }
before=$(state)

# message | arguments
rows=(
  # arguments the parser refuses
  "--volume|backup --image disk.img --store store --volume -3"
  "--count|backup --image disk.img --store store --count 0"
  "--test-writers|backup --image disk.img --store store --test-writers 2000"
  "--queue-depth|backup --image disk.img --store store --queue-depth -1"
  "--interval|backup --image disk.img --store store --interval -5"
  "--seq|restore --store store --output new.img --seq 0"
  "--seq|restore --store store --output new.img --seq -1"
  "--backup|restore --store store --output new.img --backup="
  "--backup|restore --store store --output new.img --backup not-a-uuid"
  "--seq|restore --store store --output new.img --backup 0a1b --seq 2"
  "--into-image|restore --store store --output new.img --into-image disk.img"
  "--into-image|restore --store store --output new.img --part 0:2048"
  "--size|status --image missing.img --size 1M"
  # images that are not there or not what the options say
  "missing.img: no such file|backup --image missing.img --store store"
  "missing.img: no such file|backup --image missing.img --size 1M --store store"
  "does not lie inside missing.img|backup --image missing.img --size 1M --part 0:4096 --test-writers 1 --store store"
  "disk.img exists with 2097152 bytes; --size 1M is only for a new image|backup --image disk.img --size 1M --store store"
  "disk.img exists with 2097152 bytes; --size 4M is only for a new image|backup --image disk.img --size 4M --store store"
  "bad --size 1000|backup --image new.img --size 1000 --store store"
  "bad --part 5:0|backup --image disk.img --part 5:0 --store store"
  "--volume 3: disk.img has 2 partitions|backup --image disk.img $PARTS --volume 3 --store store"
  "does not lie inside disk.img|backup --image disk.img --part 0:2048 --part 2048:2049 --volume 2 --store store"
  "a-folder is neither a disk image file nor a block device|backup --image a-folder --store store"
  "empty.img is empty|backup --image empty.img --store store"
  "odd.img is 1000 bytes, not a whole number of 512-byte sectors|backup --image odd.img --store store"
  "missing.img: no such file|status --image missing.img"
  # stores and backups that are not there
  "no store at missing-store|restore --store missing-store --output new.img"
  "the store has no backup|restore --store empty-store --output new.img"
  "no backup number 9|restore --store store --output new.img --seq 9"
  "no backup 0123|restore --store store --output new.img --backup 0123"
  "no store at missing-store|status --store missing-store"
  "no store at missing-store|verify --store missing-store"
  "give at least one|status"
  "no backup number 9|delete --store store --seq 9"
  "no store at missing-store|delete --store missing-store --seq 1"
  "delete needs the backup: --backup or --seq|delete --store store"
  "--keep|prune --store store --keep 0"
  "--keep|prune --store store"
  "no store at missing-store|prune --store missing-store --keep 1"
  # restore outputs that would lose data
  "out.img exists; --force replaces it|restore --store store --output out.img"
  "big.img is 4194304 bytes, larger than the backup's 1048576 bytes|restore --store store --output big.img --force"
  "lies inside the store|restore --store store --output $data --force"
  "lies inside the store|restore --store store --output store/new.img"
  "lies inside the store|restore --store ./store/ --output $PWD/store/../store/x.img"
  "no folder no-folder for no-folder/new.img|restore --store store --output no-folder/new.img"
  "--force says to do so|restore --store store --into-image disk.img $PARTS --volume 1"
  "disk.img is 2097152 bytes, the backup is 1048576 bytes|restore --store store --into-image disk.img --force"
  "partition 2 of disk.img is 524288 bytes, the backup is 1048576 bytes|restore --store store --into-image disk.img --part 0:2048 --part 2048:1024 --volume 2 --force"
  "lies inside the store|restore --store store --into-image $data --force"
)
for row in "${rows[@]}"; do
  IFS='|' read -r message args <<< "$row"
  # shellcheck disable=SC2086
  "$tool" $args > /dev/null 2> err.txt
  rc=$?
  lines=$(grep -vc '^Run with --help' err.txt)
  if [ "$rc" -ne 2 ] || ! grep -qF -- "$message" err.txt || [ "$lines" -ne 1 ]; then
    fail "zepbackup $args -> exit $rc, error ($lines lines): $(head -3 err.txt); wanted exit 2 and: $message"
  fi
  after=$(state)
  if [ "$after" != "$before" ]; then
    fail "zepbackup $args changed files: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -3)"
    before=$after
  fi
done

finish "of ${#rows[@]} bad inputs were not refused cleanly" "all ${#rows[@]} bad inputs refused with exit 2 and a message, nothing changed"
