# What every script in tests/nbd/ begins with (sourced, not a test of its own): the daemon and
# the command-line tool given as the script's two arguments, a skip (exit 77) where this machine
# cannot run the daemon with the real kernel, a scratch folder made current, and one trap that
# undoes everything a script set up, in reverse, however it ends.
#   source "$(dirname "$0")/lib/common.bash" "$@"
#
# What a script sets up is written to $scratch/undo, one line each ("proc PID", "zepd PID",
# "fuse DIR PID", "loop DEV", "mount DIR"), so that map_export also records its mapping when it
# runs inside $(...). The trap reads the file from its last line up.
set -euo pipefail
shopt -s inherit_errexit

skip() {
  echo "SKIP: $*"
  exit 77
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}
# check WHAT: says what is checked next, so a failure follows the last line printed.
check() { echo "check: $*"; }

{ [ -n "${1:-}" ] && [ -n "${2:-}" ]; } || {
  echo "usage: $0 PATH/TO/zepd PATH/TO/zepbackup" >&2
  exit 2
}
[ "${ZEP_SANITIZED:-0}" = 1 ] && skip "the build is sanitized: nbdkit cannot load a sanitized plugin"
[ "$(id -u)" -eq 0 ] || skip "not root: mapping an export needs FUSE mounts, loop devices and mount"
[ -c /dev/fuse ] || skip "no /dev/fuse"
for t in losetup nbdfuse nbdinfo nbdcopy nbdkit fio mkfs.ext4 e2fsck dumpe2fs sfdisk timeout sha256sum blockdev; do
  command -v "$t" > /dev/null || skip "no $t on this machine"
done
losetup -f > /dev/null 2>&1 || skip "no free loop device"

zepd=$(realpath "$1")
zepbackup=$(realpath "$2")
[ -x "$zepd" ] || die "no daemon at $1"
[ -x "$zepbackup" ] || die "no zepbackup at $2"

scratch=$(mktemp -d /tmp/zepd-nbd.XXXXXX)
sock=$scratch/nbd.sock
ctl=$scratch/control.sock
undo=$scratch/undo
: > "$undo"
cd "$scratch"

_record() { echo "$*" >> "$undo"; }
_forget() {
  grep -vxF -- "$*" "$undo" > "$undo.new" || true
  mv "$undo.new" "$undo"
}
# _gone PID SECONDS: waits (bounded) until the process is gone; false if it still runs.
_gone() {
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    kill -0 "$1" 2> /dev/null || return 0
    sleep 0.05
  done
  ! kill -0 "$1" 2> /dev/null
}
_unmount_fuse() {
  timeout 20 fusermount3 -u "$1" 2> /dev/null || timeout 20 umount "$1" 2> /dev/null || umount -l "$1" 2> /dev/null
}

cleanup() {
  local rc=$? kind a b line lines
  set +e
  trap - EXIT INT TERM
  mapfile -t lines < <(tac "$undo" 2> /dev/null)
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
    # What the mappings left said, and which of their nbdfuse processes was gone already.
    for line in "${lines[@]}"; do
      read -r kind a b <<< "$line"
      [ "$kind" = fuse ] || continue
      kill -0 "$b" 2> /dev/null || echo "cleanup: nbdfuse of $a (pid $b) had exited" >&2
      [ ! -s "$a.log" ] || { echo "---- $a.log ----" && tail -n 10 "$a.log"; } >&2
    done
    [ -z "${zepd_pid:-}" ] || kill -0 "$zepd_pid" 2> /dev/null || echo "cleanup: zepd (pid $zepd_pid) had exited" >&2
  fi
  for line in "${lines[@]}"; do
    read -r kind a b <<< "$line"
    case $kind in
      proc)
        kill -TERM "$a" 2> /dev/null
        _gone "$a" 10 || kill -KILL "$a" 2> /dev/null
        wait "$a" 2> /dev/null
        ;;
      mount)
        timeout 20 umount "$a" 2> /dev/null || umount -l "$a"
        ;;
      loop) timeout 20 losetup -d "$a" ;;
      fuse)
        _unmount_fuse "$a"
        _gone "$b" 10 || kill -KILL "$b" 2> /dev/null
        ;;
      zepd)
        kill -TERM "$a" 2> /dev/null
        _gone "$a" 30 || {
          echo "cleanup: zepd did not stop in 30 s after SIGTERM; killed" >&2
          kill -KILL "$a" 2> /dev/null
        }
        wait "$a" 2> /dev/null
        ;;
    esac
  done
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ] && [ -s "$scratch/zepd.log" ]; then
    echo "---- the daemon's log (last 30 lines) ----" >&2
    tail -n 30 "$scratch/zepd.log" >&2
  fi
  cd /
  rm -rf "$scratch"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# background_proc CMD...: runs a command in the background, to be stopped by the trap if the
# script does not stop it; its pid in $bg_pid.
background_proc() {
  "$@" &
  bg_pid=$!
  _record "proc $bg_pid"
}
# stop_proc PID [SIGNAL]: stops a process started by background_proc and gives its exit status.
stop_proc() {
  local rc=0
  kill "-${2:-TERM}" "$1" 2> /dev/null || true
  _gone "$1" 30 || kill -KILL "$1" 2> /dev/null || true
  wait "$1" || rc=$?
  _forget "proc $1"
  return "$rc"
}

# wait_proc PID: waits (up to 30 s) for a process started by background_proc to end by itself
# and gives its exit status.
wait_proc() {
  local rc=0
  _gone "$1" 30 || die "process $1 did not end in 30 s"
  wait "$1" || rc=$?
  _forget "proc $1"
  return "$rc"
}

# start_zepd ARGS...: the daemon with the scratch folder's store and sockets and these arguments
# (--image ..., --freeze ...); waits up to 20 s for "zepd: ready". Its pid in $zepd_pid.
start_zepd() {
  local i
  rm -f "$sock" "$ctl"
  "$zepd" --store "$scratch/store" --socket "$sock" --control "$ctl" "$@" >> "$scratch/zepd.log" 2>&1 &
  zepd_pid=$!
  _record "zepd $zepd_pid"
  for ((i = 0; i < 400; i++)); do
    grep -q '^zepd: ready' "$scratch/zepd.log" && return 0
    kill -0 "$zepd_pid" 2> /dev/null || {
      wait "$zepd_pid" && i=0 || i=$?
      _forget "zepd $zepd_pid"
      die "zepd exited (status $i) before it was ready: $(cat "$scratch/zepd.log")"
    }
    sleep 0.05
  done
  die "zepd was not ready in 20 s: $(cat "$scratch/zepd.log")"
}
# stop_zepd: SIGTERM, and the daemon must exit 0 within 30 s (its clean shutdown).
stop_zepd() {
  local rc=0
  kill -TERM "$zepd_pid"
  _gone "$zepd_pid" 30 || die "zepd still runs 30 s after SIGTERM"
  wait "$zepd_pid" || rc=$?
  _forget "zepd $zepd_pid"
  [ "$rc" -eq 0 ] || die "zepd exited with status $rc on SIGTERM"
}

# zb SUBCOMMAND ARGS...: zepbackup --daemon on this daemon, bounded to 120 s.
zb() { timeout 120 "$zepbackup" --daemon "$ctl" "$@"; }

uri() { echo "nbd+unix:///$1?socket=$sock"; }

# exports: one line "NAME SIZE true|false(read-only)" for every export nbdinfo --list shows.
exports() {
  timeout 20 nbdinfo --list "nbd+unix:///?socket=$sock" | awk '
    /^export="/ { if (seen) print name, size, ro; seen = 1; name = $0; sub(/^export="/, "", name); sub(/":$/, "", name); size = ""; ro = "" }
    /^[ \t]+export-size:/ { size = $2 }
    /^[ \t]+is_read_only:/ { ro = $2 }
    END { if (seen) print name, size, ro }'
}

_maps=0
# map_export NAME [ro]: the export as a block device of this kernel: nbdfuse puts it in a file
# of a FUSE mount, losetup makes a loop device of that file (direct I/O, so the loop device
# keeps no copy of its own). Prints the /dev/loopN.
map_export() {
  local name=$1 ro=${2:-} dir pid dev i
  _maps=$((_maps + 1))
  dir=$scratch/fuse-$name-$_maps-$BASHPID
  mkdir -p "$dir"
  local nbdfuse_ro=() losetup_ro=()
  [ "$ro" = ro ] && nbdfuse_ro=(-r) && losetup_ro=(--read-only)
  nbdfuse "${nbdfuse_ro[@]}" -P "$dir.pid" "$dir" "$(uri "$name")" > "$dir.log" 2>&1 < /dev/null &
  pid=$!
  _record "fuse $dir $pid"
  for ((i = 0; i < 400; i++)); do
    [ -s "$dir.pid" ] && [ -e "$dir/nbd" ] && break
    kill -0 "$pid" 2> /dev/null || die "nbdfuse of export $name exited: $(cat "$dir.log")"
    sleep 0.05
  done
  [ -e "$dir/nbd" ] || die "nbdfuse of export $name was not ready in 20 s: $(cat "$dir.log")"
  dev=$(timeout 20 losetup -f --show "${losetup_ro[@]}" --direct-io=on "$dir/nbd") ||
    die "losetup of $dir/nbd (export $name) failed"
  _record "loop $dev"
  echo "$dev"
}
# unmap DEV: the loop device and the FUSE mount under it, undone now.
unmap() {
  local dev=$1 back dir pid
  back=$(losetup -n -O BACK-FILE "$dev" | sed 's/[[:space:]]*$//')
  timeout 20 losetup -d "$dev" || die "losetup -d $dev failed"
  _forget "loop $dev"
  dir=${back%/nbd}
  pid=$(awk -v d="$dir" '$1 == "fuse" && $2 == d { print $3 }' "$undo")
  _unmount_fuse "$dir" || die "the FUSE mount $dir would not go"
  [ -z "$pid" ] || _gone "$pid" 20 || die "nbdfuse of $dir still runs after its unmount"
  _forget "fuse $dir $pid"
}
# mount_dev DEV DIR [OPTIONS]: mounts, to be unmounted by the trap if not by umount_dir.
mount_dev() {
  mkdir -p "$2"
  timeout 60 mount ${3:+-o "$3"} "$1" "$2" || die "mount $1 on $2 failed"
  _record "mount $2"
}
umount_dir() {
  timeout 60 umount "$1" || die "umount $1 failed"
  _forget "mount $1"
}

# tree_sums DIR: "SHA256  PATH" of every file under DIR, paths relative, sorted.
tree_sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }

# held_name OUTPUT: the zepssbdN of "snapshot of VOLUME held as zepssbdN".
held_name() { sed -n 's/.*snapshot of .* held as \(zepssbd[0-9]*\).*/\1/p' <<< "$1" | head -1; }
# seq_of OUTPUT: the number N of "seq N" in a backup's result line.
seq_of() { grep -oE '(^|[^a-z])seq [0-9]+' <<< "$1" | grep -oE '[0-9]+$' | head -1; }
# kind_of OUTPUT: full or incremental, as the backup's result line says.
kind_of() { grep -oE '(full|incremental) backup' <<< "$1" | head -1 | cut -d' ' -f1; }
