#!/usr/bin/env bash
# zepbackup backup and status as a user runs them: a run of backups stopped by SIGINT or SIGTERM
# exits with 128 + the signal, keeps the backups it completed and leaves no unfinished one; a
# killed run's log holds a line for every backup it committed; an image that may only be read is
# backed up, and a store that cannot be read is refused (not taken for an empty one); status
# lists the store's backups by volume and chain and fails on an entry it cannot read; delete and
# prune keep chains whole.
#   backup_runs.sh PATH/TO/zepbackup
set -uo pipefail
source "$(dirname "$0")/lib/common.bash" "$1"
backups_in() { find "$1" -mindepth 1 -maxdepth 1 -name '0*' 2> /dev/null | wc -l; }
# The backups a run's report names.
reported() { grep -cE '^(full|incremental) backup [0-9a-f]{32} of' log.txt; }
unfinished_in() { find "$1" -mindepth 1 -maxdepth 1 -name '.partial-*' 2> /dev/null | wc -l; }
# wait_for CONDITION PID: polls (up to 20 s) until the condition holds or the process is gone.
wait_for() {
  local i
  for ((i = 0; i < 4000; i++)); do
    eval "$1" && return 0
    kill -0 "$2" 2> /dev/null || return 1
    sleep 0.005
  done
  return 1
}

head -c 64M /dev/urandom > disk.img

# ---- A run stopped between two backups, and during one ---------------------------------------------
# signal | when it is sent
runs=(
  "INT|between|[ \$(reported) -ge 2 ]"
  "TERM|during|[ \$(unfinished_in store) -gt 0 ]"
)
for row in "${runs[@]}"; do
  IFS='|' read -r sig when cond <<< "$row"
  rm -rf store log.txt
  "$tool" backup --image disk.img --store store --count 1000 --interval 0.05 --test-writers 1 > log.txt 2> err.txt &
  pid=$!
  wait_for "$cond" "$pid" || fail "SIG$sig $when backups: the run never got there: $(cat err.txt)"
  kill -STOP "$pid"
  kill "-$sig" "$pid"
  kill -CONT "$pid"
  wait "$pid"
  rc=$?
  want=$((128 + $(kill -l "$sig")))
  [ "$rc" -eq "$want" ] || fail "SIG$sig $when backups: exit $rc, not $want: $(tail -2 err.txt)"
  grep -q "stopped by SIG$sig" err.txt || fail "SIG$sig $when backups: no message: $(tail -2 err.txt)"
  [ "$(unfinished_in store)" -eq 0 ] || fail "SIG$sig $when backups left an unfinished backup"
  [ "$(backups_in store)" -eq "$(reported)" ] ||
    fail "SIG$sig $when backups: $(backups_in store) backups in the store, $(reported) reported"
  "$tool" verify --store store > /dev/null 2>&1 || fail "SIG$sig $when backups: the store does not verify"
done

# ---- A killed run's log names every backup it committed --------------------------------------------
rm -rf store
"$tool" backup --image disk.img --store store --count 1000 --interval 0.05 > log.txt 2> err.txt &
pid=$!
wait_for '[ $(reported) -ge 3 ]' "$pid" || fail "SIGKILL: the run never reported 3 backups"
kill -STOP "$pid"
kill -KILL "$pid"
wait "$pid" 2> /dev/null
for dir in store/0*; do
  uuid=${dir#store/*-}
  grep -q "$uuid" log.txt || fail "SIGKILL: backup $uuid is in the store but not in the log"
done

# ---- A new image: made by --size for --test-writers to fill --------------------------------------
"$tool" backup --image fresh.img --size 1M --test-writers 1 --store fresh > /dev/null 2> err.txt ||
  fail "backup of a new image: $(cat err.txt)"
[ "$(stat -c %s fresh.img 2> /dev/null)" = 1048576 ] && [ "$(backups_in fresh)" -eq 1 ] || fail "no new image of 1 MiB backed up"

# ---- A source that may only be read --------------------------------------------------------------
# As an unprivileged user when the test runs as root (who could write the file anyway).
mkdir -p ro && chmod 777 ro "$work"
cp disk.img ro/disk.img && chmod 444 ro/disk.img
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if "${as_user[@]}" "$tool" backup --image ro/disk.img --store ro/store > /dev/null 2> err.txt; then
  "$tool" restore --store ro/store --output ro.img > /dev/null 2>&1 && cmp -s ro.img disk.img ||
    fail "the backup of a read-only image does not restore to it"
else
  fail "backup of a read-only image: $(cat err.txt)"
fi
"${as_user[@]}" "$tool" backup --image ro/disk.img --store ro/store --test-writers 1 > /dev/null 2> err.txt
rc=$?
{ [ "$rc" -eq 2 ] && grep -q "cannot open ro/disk.img for reading and writing" err.txt; } ||
  fail "--test-writers on a read-only image: exit $rc: $(cat err.txt)"

# A store that cannot be read is no empty store: verify and status cannot run.
mkdir -p ro/locked && cp -r ro/store/. ro/locked/ && chmod 000 ro/locked
for cmd in verify status; do
  "${as_user[@]}" "$tool" "$cmd" --store ro/locked > /dev/null 2> err.txt
  rc=$?
  { [ "$rc" -eq 2 ] && grep -q "cannot read the store ro/locked: Permission denied" err.txt; } ||
    fail "$cmd of an unreadable store: exit $rc: $(cat err.txt)"
done
chmod 755 ro/locked

# ---- status: the store by volume and chain ------------------------------------------------------
rm -rf store
head -c 8M /dev/urandom > two.img
PARTS=(--part 0:8192 --part 8192:8192)
for v in 1 2 1; do
  "$tool" backup --image two.img "${PARTS[@]}" --volume "$v" --store store > /dev/null 2>&1 || fail "backup of volume $v"
done
"$tool" backup --image two.img "${PARTS[@]}" --volume 1 --store store --full > /dev/null 2>&1 || fail "full backup"
out=$("$tool" status --store store 2> err.txt) || fail "status: exit $?: $(cat err.txt)"
# volume 1: a chain of two (full 1, incremental 3) and a chain of one (full 4); volume 2: full 2.
expected=$(printf '%s\n' "store store: 4 backups of 2 volumes" "volume partition 1 of two.img" \
  "  chain of full backup 000001" "    000001" "    000003" "  chain of full backup 000004" "    000004" \
  "volume partition 2 of two.img" "  chain of full backup 000002" "    000002")
got=$(sed -E 's/^(store .*volumes|volume [^:]*|  chain of full backup [0-9]+|    [0-9]+).*/\1/' <<< "$out")
[ "$got" = "$expected" ] || fail "status does not list the backups by volume and chain: $out"
grep -q "000003 [0-9a-f]* incremental .* parent 000001" <<< "$out" || fail "status: no parent for backup 3: $out"
# delete and prune keep chains whole: backup 1 goes only with backup 3, which needs it.
listing() { find store -name 'data.zbk' -exec md5sum {} + | sort; }
before=$(listing)
"$tool" delete --store store --seq 1 > /dev/null 2> err.txt
rc=$?
{ [ "$rc" -eq 2 ] && grep -q "later backups built on it" err.txt; } || fail "delete of a backup others need: exit $rc: $(cat err.txt)"
[ "$(listing)" = "$before" ] || fail "a refused delete changed the store"
"$tool" delete --store store --seq 1 --with-dependants > out.txt 2> err.txt || fail "delete --with-dependants: $(cat err.txt)"
[ "$(grep -c '^deleted 00000[13] ' out.txt)" -eq 2 ] && [ "$(backups_in store)" -eq 2 ] ||
  fail "delete --with-dependants did not delete backups 1 and 3 alone: $(cat out.txt)"
"$tool" backup --image two.img "${PARTS[@]}" --volume 2 --store store > /dev/null 2>&1 || fail "backup of volume 2"
"$tool" backup --image two.img "${PARTS[@]}" --volume 2 --store store --full > /dev/null 2>&1 || fail "full backup of volume 2"
# volume 1: full 4; volume 2: full 2, incremental 5 on it, full 6. Keeping one of each keeps 4 and 6.
"$tool" prune --store store --keep 1 > out.txt 2> err.txt || fail "prune: $(cat err.txt)"
kept=$(find store -mindepth 1 -maxdepth 1 -name '0*' -printf '%f\n' | cut -c1-6 | sort | tr '\n' ' ')
[ "$kept" = "000004 000006 " ] || fail "prune --keep 1 kept $kept: $(cat out.txt)"
"$tool" verify --store store > /dev/null 2>&1 || fail "the pruned store does not verify"
mkdir store/000009-0123456789abcdef0123456789abcdef
"$tool" status --store store > out.txt 2> err.txt
rc=$?
{ [ "$rc" -eq 1 ] && grep -q "UNREADABLE: 000009-" out.txt; } || fail "status with an unreadable entry: exit $rc: $(cat out.txt err.txt)"

finish "backup-run checks failed" "backup runs: stopped and killed runs, a read-only source and status as expected"
