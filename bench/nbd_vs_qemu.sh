#!/usr/bin/env bash
# The same fio jobs through zepd's NBD exports and through qemu-storage-daemon's, in one run, on
# images made the same way, with the figures of both sides and their ratio side by side.
#
# Scenarios (each row: ours against QEMU):
#   a          plain export of the disk: zepd's "sda" against a raw node over a file node.
#   b-first    writes right after a snapshot, one pass over the image (--runtime at most): zepd
#              with `zepbackup backup --volume sda --hold` in force, against QEMU's
#              copy-before-write filter (export on the filter, the old data going to a fleece
#              image as large as the disk). A fresh daemon, image and snapshot for every pass.
#              Both preserve 64 KiB blocks: in seqwrite-64k and stride-4k (4 KiB at the start of
#              each 64 KiB block) every write is the first to its block and copies the old data;
#              in randwrite-4k (each 4 KiB block once, in random order) the first write to a
#              64 KiB block copies it and the later ones to it do not.
#   b-rewrite  the same job again under the same snapshot, the same offsets in the same order:
#              the blocks are already copied.
#   c          reads of the snapshot while nothing writes: zepd's "zepssbdN" against QEMU's
#              snapshot-access node over the copy-before-write filter; nothing written since
#              the snapshot, so the reads come from the volume.
#   c-copied   the same, after the whole volume was written over once (not measured): every
#              read comes from the preserved copies (ours: the agent's, in memory or spilled to a
#              file; QEMU: the fleece image).
# Jobs (bench/nbd_vs_qemu/jobs.fio): 4 KiB random read and write, 64 KiB sequential read and
# write, each at iodepth 1 and 16, over the whole image (--size-mib, 1 GiB by default); stride-4k
# in scenario b only.
#
# Both daemons do buffered I/O on the image (zepd by pread/pwrite, QEMU with cache.direct=off).
# The page cache is made equal: after the images are made (dd of zeros, written out), the page
# cache is dropped and each image read through once, so both sides start with the image cached.
# In scenarios a and c both daemons run at once and the sides alternate job by job; in b each
# side has its own fresh image and daemon per job, ours first.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobfile=$here/nbd_vs_qemu/jobs.fio

usage() {
  cat <<EOF
usage: $0 [--quick] [--runtime S] [--size-mib N] [--scenarios a,b,c] [--fleece qcow2|raw]
          [--threads N] [--scratch DIR] [--keep] [--stand-in] [BUILD_DIR]
  BUILD_DIR    where zepd, nbdkit-zepd-plugin.so and zepbackup are (default
               /work/main/build-release)
  --quick      2 s per job instead of 10 s
  --runtime S  seconds per job (a write pass after a snapshot stops at one pass over the image)
  --size-mib N size of each image and of the region the jobs cover (default 1024)
  --scenarios  which scenarios to run, comma-separated (default a,b,c)
  --fleece     format of QEMU's fleece image (default qcow2)
  --threads N  zepd --threads N (default: zepd's own)
  --scratch D  where the run's directory for images, stores and sockets is made (default
               \$TMPDIR or /tmp; removed at the end unless --keep); needs 3 times the image size
  --stand-in   "ours" is nbdkit's file plugin on the image, scenario a only (no build needed)
EOF
}

build=/work/main/build-release
runtime=10
size_mib=1024
scenarios=a,b,c
fleece_fmt=qcow2
threads=
scratch=
keep=0
stand_in=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) runtime=2 ;;
    --runtime) runtime=$2; shift ;;
    --size-mib) size_mib=$2; shift ;;
    --scenarios) scenarios=$2; shift ;;
    --fleece) fleece_fmt=$2; shift ;;
    --threads) threads=$2; shift ;;
    --scratch) scratch=$2; shift ;;
    --keep) keep=1 ;;
    --stand-in) stand_in=1 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "$0: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
[[ $runtime =~ ^[1-9][0-9]*$ ]] || { echo "$0: --runtime wants whole seconds" >&2; exit 2; }
[[ $size_mib =~ ^[1-9][0-9]*$ && $((size_mib % 64)) -eq 0 ]] ||
  { echo "$0: --size-mib wants a multiple of 64" >&2; exit 2; }
[[ $fleece_fmt == qcow2 || $fleece_fmt == raw ]] ||
  { echo "$0: --fleece is qcow2 or raw" >&2; exit 2; }
if [[ $stand_in == 1 ]]; then scenarios=a; fi

die() { echo "$0: $*" >&2; exit 1; }

missing=()
for tool in fio qemu-storage-daemon qemu-img nbdinfo nbdcopy jq dd cmp; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[[ $stand_in == 0 ]] || command -v nbdkit >/dev/null || missing+=(nbdkit)
[[ ${#missing[@]} -eq 0 ]] || die "missing tools: ${missing[*]} (Debian: fio, qemu-system-common," \
  "qemu-utils, libnbd-bin, jq, nbdkit)"
if [[ $stand_in == 0 ]]; then
  zepd=$build/zepd
  zepbackup=$build/zepbackup
  for f in "$zepd" "$build/nbdkit-zepd-plugin.so" "$zepbackup"; do
    [[ -x $f || ( $f == *.so && -f $f ) ]] ||
      die "$f not found: build it with
  cmake -S /work/main -B $build -DCMAKE_BUILD_TYPE=Release &&
  cmake --build $build -j4 --target zepd nbdkit-zepd-plugin zepbackup
or give the build directory as the argument (or --stand-in for nbdkit's file plugin)"
  done
fi
[[ -f $jobfile ]] || die "$jobfile not found"

mkdir -p "${scratch:=${TMPDIR:-/tmp}}"
scratch=$(mktemp -d "$(cd "$scratch" && pwd)/nbd_vs_qemu.XXXXXX")
need_kib=$((size_mib * 1024 * 3))
free_kib=$(df -Pk "$scratch" | awk 'NR==2 {print $4}')
[[ $free_kib -ge $need_kib ]] || die "$scratch has $((free_kib / 1024)) MiB free, needs $((need_kib / 1024))"

size=$((size_mib * 1024 * 1024))

# Daemons started here, by pid, so that the end of the run stops exactly them.
ours_pid=
qemu_pid=
ours_log=$scratch/ours.log
cleanup() {
  stop_ours quiet || true
  stop_qemu || true
  if [[ $keep == 0 ]]; then rm -rf "$scratch"; else echo "kept $scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fresh_image() {  # PATH: the image, all zeros, on the disk
  rm -f "$1"
  dd if=/dev/zero of="$1" bs=1M count="$size_mib" conv=fsync status=none
}

# Equal page cache for the files given: nothing of them cached, then each read through once.
even_cache() {
  sync
  if [[ -w /proc/sys/vm/drop_caches ]]; then
    echo 3 >/proc/sys/vm/drop_caches
  else
    echo "warning: not root, the page cache is not dropped (the images are only read through)" >&2
  fi
  local f
  for f in "$@"; do cat "$f" >/dev/null; done
}

wait_export() {  # SOCKET EXPORT: until the export answers, 30 s at most
  local i
  for ((i = 0; i < 300; i++)); do
    nbdinfo --size "nbd+unix:///$2?socket=$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Our side: zepd on IMG with a fresh store (or nbdkit's file plugin with --stand-in).
ours_sock=$scratch/ours.sock
ours_ctl=$scratch/ours.ctl
start_ours() {  # IMG
  local img=$1
  rm -rf "$scratch/store" "$ours_sock" "$ours_ctl"
  mkdir -p "$scratch/store"
  if [[ $stand_in == 1 ]]; then
    nbdkit --foreground --unix "$ours_sock" --exportname sda file "$img" >"$ours_log" 2>&1 &
    ours_pid=$!
  else
    local extra=()
    [[ -z $threads ]] || extra=(--threads "$threads")
    "$zepd" --image "$img" --store "$scratch/store" --socket "$ours_sock" --control "$ours_ctl" \
      "${extra[@]}" >"$ours_log" 2>&1 &
    ours_pid=$!
    local i
    for ((i = 0; i < 300; i++)); do
      grep -q '^zepd: ready' "$ours_log" && break
      kill -0 "$ours_pid" 2>/dev/null || die "zepd exited before it was ready: $(tail -5 "$ours_log")"
      sleep 0.1
    done
    grep -q '^zepd: ready' "$ours_log" || die "zepd did not say it was ready within 30 s"
  fi
  wait_export "$ours_sock" sda || die "our export sda does not answer: $(tail -5 "$ours_log")"
  local got
  got=$(nbdinfo --size "nbd+unix:///sda?socket=$ours_sock")
  [[ $got == "$size" ]] || die "our export sda has $got bytes, the image $size"
}
stop_ours() {  # [quiet]
  [[ -n $ours_pid ]] || return 0
  local pid=$ours_pid i rc=0
  ours_pid=
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "warning: our daemon (pid $pid) did not stop within 30 s of SIGTERM; killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || rc=$?
  [[ $# -eq 0 ]] || return 0
  if [[ $rc != 0 ]]; then
    echo "warning: our daemon exited with status $rc after SIGTERM: $(tail -3 "$ours_log")" >&2
  elif grep -qi error "$ours_log"; then
    echo "warning: our daemon's log has errors: $(grep -i error "$ours_log" | head -3)" >&2
  fi
}

# `zepbackup --daemon CTL backup --volume sda --hold`: prints the snapshot's export name.
hold_ours() {
  local out t0=$EPOCHREALTIME
  out=$("$zepbackup" --daemon "$ours_ctl" backup --volume sda --hold 2>&1) ||
    die "zepbackup backup --hold failed: $out"
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "  (backup --hold: %.1f s)\n", b - a }' >&2
  local name
  name=$(sed -n 's/.*snapshot of sda held as \(zepssbd[0-9]*\).*/\1/p' <<<"$out" | tail -1)
  [[ -n $name ]] || die "zepbackup backup --hold did not name the snapshot: $out"
  wait_export "$ours_sock" "$name" || die "the held snapshot's export $name does not answer"
  local got
  got=$(nbdinfo --size "nbd+unix:///$name?socket=$ours_sock")
  [[ $got == "$size" ]] || die "our snapshot export $name has $got bytes, the image $size"
  echo "$name"
}
release_ours() {
  local out
  out=$("$zepbackup" --daemon "$ours_ctl" release --volume sda 2>&1) ||
    die "zepbackup release failed: $out"
}

# QEMU's side: qemu-storage-daemon on IMG; with "cbw", a copy-before-write filter over the disk
# with a fresh fleece image, the export "sda" on the filter and "snap" on a snapshot-access node.
qemu_sock=$scratch/qemu.sock
start_qemu() {  # IMG [cbw]
  local img=$1 mode=${2:-plain}
  rm -f "$qemu_sock" "$scratch/qemu.pid"
  local args=(
    --blockdev "driver=file,filename=$img,node-name=file0,cache.direct=off"
    --blockdev driver=raw,file=file0,node-name=disk0
    --nbd-server "addr.type=unix,addr.path=$qemu_sock"
  )
  if [[ $mode == cbw ]]; then
    local fleece=$scratch/fleece.$fleece_fmt
    rm -f "$fleece"
    qemu-img create -q -f "$fleece_fmt" "$fleece" "$size"
    args+=(
      --blockdev "driver=file,filename=$fleece,node-name=ffile0,cache.direct=off"
      --blockdev "driver=$fleece_fmt,file=ffile0,node-name=fleece0"
      --blockdev driver=copy-before-write,node-name=cbw0,file=disk0,target=fleece0
      --blockdev driver=snapshot-access,file=cbw0,node-name=snap0
      --export type=nbd,id=e0,node-name=cbw0,name=sda,writable=on
      --export type=nbd,id=e1,node-name=snap0,name=snap
    )
  else
    args+=(--export type=nbd,id=e0,node-name=disk0,name=sda,writable=on)
  fi
  qemu-storage-daemon "${args[@]}" --daemonize --pidfile "$scratch/qemu.pid" \
    2>"$scratch/qemu.log" || die "qemu-storage-daemon did not start: $(tail -5 "$scratch/qemu.log")"
  qemu_pid=$(cat "$scratch/qemu.pid")
  wait_export "$qemu_sock" sda || die "QEMU's export sda does not answer"
}
stop_qemu() {
  [[ -n $qemu_pid ]] || return 0
  local pid=$qemu_pid i
  qemu_pid=
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# The snapshot of a zero image must still read as zeros after the writes under it; a failure is
# told at once and again under the table (with our daemon's state), and the run exits 1.
failures=()
check_snapshot_zero() {  # SIDE URI WHAT
  local err=$scratch/nbdcopy.err
  if nbdcopy "$2" - 2>"$err" | cmp -s -n "$size" - /dev/zero; then return 0; fi
  local msg="$3: $1's snapshot ($2) does not read as the zeros it had: $(head -c 300 "$err")"
  if [[ $1 == ours && $stand_in == 0 ]]; then
    msg+="; status: $("$zepbackup" --daemon "$ours_ctl" status 2>&1 | head -2 | tr '\n' ' ')"
    msg+="; log: $(tail -3 "$ours_log" | tr '\n' ' ')"
  fi
  echo "error: $msg" >&2
  failures+=("$msg")
}

fill_volume() {  # SIDE URI: one pass of 1 MiB writes over the volume
  fio --name=fill --ioengine=nbd --uri="$2" --size="$size" --rw=write --bs=1m --iodepth=4 \
    >"$scratch/fio.log" 2>&1 || die "writing over $1's volume failed: $(tail -3 "$scratch/fio.log")"
}

declare -A res   # "scenario job qd side" -> "iops MiB/s"
rows=()          # "scenario job qd", in the order run
add_row() {
  local r
  for r in "${rows[@]}"; do [[ $r == "$1" ]] && return 0; done
  rows+=("$1")
}

# run_job SCENARIO SIDE URI JOB QD TIMED
run_job() {
  local scen=$1 side=$2 uri=$3 job=$4 qd=$5 timed=$6
  local out=$scratch/fio.json dir
  case $job in *read*) dir=read ;; *) dir=write ;; esac
  if ! NVQ_URI=$uri NVQ_SIZE=$size NVQ_QD=$qd NVQ_RUNTIME=$runtime NVQ_TIMED=$timed \
      fio --output-format=json --output="$out" --section="$job" "$jobfile" >"$scratch/fio.log" 2>&1; then
    die "fio $job qd $qd on $side ($uri) failed: $(tail -5 "$scratch/fio.log"; tail -5 "$out")"
  fi
  local fig
  fig=$(sed -n '/^{/,$p' "$out" | jq -r --arg d "$dir" '.jobs[0]
          | select(.error == 0 and .[$d].io_bytes > 0)
          | "\(.[$d].iops) \(.[$d].bw_bytes / 1048576)"') ||
    die "fio $job qd $qd on $side: its output does not read as JSON: $(head -c 300 "$out")"
  [[ -n $fig ]] || die "fio $job qd $qd on $side: error or no I/O: $(jq -c '.jobs[0].error' "$out")"
  res["$scen $job $qd $side"]=$fig
  add_row "$scen $job $qd"
  printf '  %-9s %-12s qd %-2s %-4s %10.0f IOPS %8.1f MiB/s\n' "$scen" "$job" "$qd" "$side" $fig >&2
}

jobs_all=(randread-4k randwrite-4k seqread-64k seqwrite-64k)
jobs_read=(randread-4k seqread-64k)
jobs_write=(randwrite-4k stride-4k seqwrite-64k)
qds=(1 16)
img_ours=$scratch/ours.img
img_qemu=$scratch/qemu.img

echo "load before: $(cat /proc/loadavg)" >&2
start_time=$SECONDS

if [[ ,$scenarios, == *,a,* ]]; then
  echo "scenario a: plain export" >&2
  fresh_image "$img_ours"
  fresh_image "$img_qemu"
  even_cache "$img_ours" "$img_qemu"
  start_ours "$img_ours"
  start_qemu "$img_qemu"
  for job in "${jobs_all[@]}"; do
    for qd in "${qds[@]}"; do
      run_job a ours "nbd+unix:///sda?socket=$ours_sock" "$job" "$qd" 1
      run_job a qemu "nbd+unix:///sda?socket=$qemu_sock" "$job" "$qd" 1
    done
  done
  stop_ours
  stop_qemu
  rm -f "$img_ours" "$img_qemu"
fi

if [[ ,$scenarios, == *,b,* ]]; then
  echo "scenario b: writes under a snapshot (fresh image, daemon and snapshot per job)" >&2
  for job in "${jobs_write[@]}"; do
    for qd in "${qds[@]}"; do
      fresh_image "$img_ours"
      start_ours "$img_ours"
      snap=$(hold_ours)
      even_cache "$img_ours"
      run_job b-first ours "nbd+unix:///sda?socket=$ours_sock" "$job" "$qd" 0
      run_job b-rewrite ours "nbd+unix:///sda?socket=$ours_sock" "$job" "$qd" 0
      check_snapshot_zero ours "nbd+unix:///$snap?socket=$ours_sock" "b $job qd $qd"
      release_ours
      stop_ours
      rm -rf "$img_ours" "$scratch/store"

      fresh_image "$img_qemu"
      start_qemu "$img_qemu" cbw
      even_cache "$img_qemu"
      run_job b-first qemu "nbd+unix:///sda?socket=$qemu_sock" "$job" "$qd" 0
      run_job b-rewrite qemu "nbd+unix:///sda?socket=$qemu_sock" "$job" "$qd" 0
      check_snapshot_zero qemu "nbd+unix:///snap?socket=$qemu_sock" "b $job qd $qd"
      stop_qemu
      rm -f "$img_qemu" "$scratch/fleece.$fleece_fmt"
    done
  done
fi

if [[ ,$scenarios, == *,c,* ]]; then
  echo "scenario c: reads of a held snapshot, nothing writing" >&2
  fresh_image "$img_ours"
  fresh_image "$img_qemu"
  start_ours "$img_ours"
  snap=$(hold_ours)
  start_qemu "$img_qemu" cbw
  even_cache "$img_ours" "$img_qemu"
  for job in "${jobs_read[@]}"; do
    for qd in "${qds[@]}"; do
      run_job c ours "nbd+unix:///$snap?socket=$ours_sock" "$job" "$qd" 1
      run_job c qemu "nbd+unix:///snap?socket=$qemu_sock" "$job" "$qd" 1
    done
  done
  # the whole volume written once (not measured), so every snapshot read comes from the copies
  echo "  (the volumes written over once: the snapshots' reads now come from the copies)" >&2
  fill_volume ours "nbd+unix:///sda?socket=$ours_sock"
  fill_volume qemu "nbd+unix:///sda?socket=$qemu_sock"
  for job in "${jobs_read[@]}"; do
    for qd in "${qds[@]}"; do
      run_job c-copied ours "nbd+unix:///$snap?socket=$ours_sock" "$job" "$qd" 1
      run_job c-copied qemu "nbd+unix:///snap?socket=$qemu_sock" "$job" "$qd" 1
    done
  done
  check_snapshot_zero ours "nbd+unix:///$snap?socket=$ours_sock" c-copied
  check_snapshot_zero qemu "nbd+unix:///snap?socket=$qemu_sock" c-copied
  release_ours
  stop_ours
  stop_qemu
  rm -rf "$img_ours" "$img_qemu" "$scratch/store" "$scratch/fleece.$fleece_fmt"
fi

echo "load after: $(cat /proc/loadavg)"
echo "ours: $([[ $stand_in == 1 ]] && echo "nbdkit file plugin (stand-in)" || echo "$zepd${threads:+ --threads $threads}")"
echo "qemu: $(qemu-storage-daemon --version | head -1), fleece $fleece_fmt"
echo "image ${size_mib} MiB of zeros per side; page cache dropped, then each image read once;" \
  "${runtime} s per job (b: one pass over the image, ${runtime} s at most); $((SECONDS - start_time)) s in all"
printf '%-9s %-12s %2s %11s %9s %11s %9s %7s\n' scenario job qd ours_iops ours_MiBs qemu_iops qemu_MiBs ratio
for r in "${rows[@]}"; do
  read -r scen job qd <<<"$r"
  read -r oi om <<<"${res["$r ours"]:-0 0}"
  read -r qi qm <<<"${res["$r qemu"]:-0 0}"
  ratio=$(awk -v a="$oi" -v b="$qi" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '%-9s %-12s %2s %11.0f %9.1f %11.0f %9.1f %7s\n' "$scen" "$job" "$qd" "$oi" "$om" "$qi" "$qm" "$ratio"
done
if [[ ${#failures[@]} -gt 0 ]]; then
  printf 'FAILED: %s\n' "${failures[@]}"
  exit 1
fi
