#!/usr/bin/env bash
# The daemon's exports as NBD clients and this machine's kernel see them: a disk with an MBR of
# two partitions is served as sda, sda1 and sda2 with their sizes; a held snapshot of sda1 is an
# export zepssbdN of sda1's size that may only be read and keeps the bytes of the instant it was
# taken while sda1 is overwritten through a loop device; the backup it makes restores to those
# bytes; a write to the snapshot export is refused by the server; once released, the snapshot
# leaves the list and its loop device reads fail; on SIGTERM the daemon exits 0 with every byte
# written to sda1 and sda2 in the image.
#   exports.sh PATH/TO/zepd PATH/TO/zepbackup
set -euo pipefail
source "$(dirname "$0")/lib/common.bash" "$@"
command -v python3 > /dev/null || skip "no python3 (the client that sends a raw write to the snapshot)"

# nbd_raw_write EXPORT: a minimal NBD client (fixed newstyle, NBD_OPT_GO, one NBD_CMD_WRITE of
# 4 KiB at offset 0) that does not look at the export's flags before it writes, as libnbd's
# tools do, so the server's own answer is seen. Prints "flags=F error=E" (E 0: written).
nbd_raw_write() {
  timeout 20 python3 - "$sock" "$1" << 'EOF'
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
def recv(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            sys.exit("the server closed the connection")
        b += c
    return b
magic, opt_magic, hflags = struct.unpack(">QQH", recv(18))
assert magic == 0x4e42444d41474943 and opt_magic == 0x49484156454f5054, "not a newstyle server"
s.sendall(struct.pack(">I", 1 | (hflags & 2)))  # fixed newstyle, no zeroes if offered
name = sys.argv[2].encode()
data = struct.pack(">I", len(name)) + name + struct.pack(">H", 0)
s.sendall(struct.pack(">QII", 0x49484156454f5054, 7, len(data)) + data)  # NBD_OPT_GO
flags = None
while True:
    _, _, rtype, length = struct.unpack(">QIII", recv(20))
    body = recv(length)
    if rtype == 3 and struct.unpack(">H", body[:2])[0] == 0:  # NBD_REP_INFO, NBD_INFO_EXPORT
        _, flags = struct.unpack(">QH", body[2:12])
    elif rtype == 1:  # NBD_REP_ACK
        break
    elif rtype & 0x80000000:
        sys.exit("NBD_OPT_GO refused: type %#x %r" % (rtype, body))
payload = b"\xa5" * 4096
s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 1, 7, 0, len(payload)) + payload)  # NBD_CMD_WRITE
rmagic, error, handle = struct.unpack(">IIQ", recv(16))
assert rmagic == 0x67446698 and handle == 7, "not a simple reply to the write"
s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 2, 8, 0, 0))  # NBD_CMD_DISC
print("flags=%#x error=%d" % (flags, error))
EOF
}
# size_of NAME: the export's size as nbdinfo --list shows it (empty if not listed).
size_of() { exports | awk -v n="$1" '$1 == n { print $2 }'; }
ro_of() { exports | awk -v n="$1" '$1 == n { print $3 }'; }

# ---- A disk of two partitions ------------------------------------------------------------------
truncate -s 384M disk.img
printf 'label: dos\nstart=2048, size=524288, type=83\nstart=526336, type=83\n' | sfdisk -q disk.img
# start and size of partition N in bytes, as sfdisk wrote them.
part() { sfdisk --dump disk.img | awk -v p="disk.img$1" '$1 == p { gsub(/[,=]/, " "); print $4 * 512, $6 * 512 }'; }
read -r off1 size1 <<< "$(part 1)"
read -r off2 size2 <<< "$(part 2)"
disk_size=$(stat -c %s disk.img)

start_zepd --image "$scratch/disk.img"

check "nbdinfo --list shows sda ($disk_size), sda1 ($size1) and sda2 ($size2), read-write"
exports > list.txt
cat list.txt
for row in "sda $disk_size" "sda1 $size1" "sda2 $size2"; do
  read -r name want <<< "$row"
  [ "$(size_of "$name")" = "$want" ] || die "export $name: size '$(size_of "$name")', not $want"
  [ "$(ro_of "$name")" = false ] || die "export $name is read-only"
done
grep -q '^zepssbd' list.txt && die "a snapshot export before any snapshot was taken"

check "a pattern written to sda1 and sda2 through their exports reads back through sda"
head -c "$size1" /dev/urandom > pattern.bin
head -c "$size2" /dev/urandom > pattern2.bin
timeout 60 nbdcopy pattern.bin "$(uri sda1)"
timeout 60 nbdcopy pattern2.bin "$(uri sda2)"
timeout 60 nbdcopy "$(uri sda)" whole.bin
cmp -n "$size1" -i "$off1:0" whole.bin pattern.bin || die "sda at sda1's offset is not what sda1 was written"
cmp -n "$size2" -i "$off2:0" whole.bin pattern2.bin || die "sda at sda2's offset is not what sda2 was written"
rm -f whole.bin

check "backup --volume sda1 --hold: the snapshot is held as a read-only export of sda1's size"
out=$(zb backup --volume sda1 --hold) || die "backup --hold failed: $out"
echo "$out"
snap=$(held_name "$out")
[ -n "$snap" ] || die "backup --hold printed no 'snapshot of sda1 held as zepssbdN'"
exports | tee list.txt
[ "$(size_of "$snap")" = "$size1" ] || die "export $snap: size '$(size_of "$snap")', not sda1's $size1"
[ "$(ro_of "$snap")" = true ] || die "export $snap is not read-only ('$(ro_of "$snap")')"
{ [ "$(size_of sda1)" = "$size1" ] && [ "$(ro_of sda1)" = false ]; } || die "sda1 changed in the list while its snapshot is held"
zb status | grep -E "^sda1 .*snapshot $snap held" || die "status does not show $snap held: $(zb status)"

check "sda1 overwritten through a loop device (first 4 KiB, 8 MiB at 64 MiB, its last MiB)"
head -c $((10 * 1024 * 1024)) /dev/urandom > new.bin
cp pattern.bin expected.bin
dev=$(map_export sda1)
# offset(bytes) length(bytes) offset-in-new.bin
for w in "0 4096 0" "$((64 << 20)) $((8 << 20)) 4096" "$((size1 - (1 << 20))) $((1 << 20)) $((9 << 20))"; do
  read -r at len from <<< "$w"
  dd if=new.bin of="$dev" bs=4096 skip=$((from / 4096)) seek=$((at / 4096)) count=$((len / 4096)) oflag=direct conv=fsync,notrunc status=none
  dd if=new.bin of=expected.bin bs=4096 skip=$((from / 4096)) seek=$((at / 4096)) count=$((len / 4096)) conv=notrunc status=none
done
cmp "$dev" expected.bin || die "sda1's loop device does not read back what was written to it"
unmap "$dev"

check "the snapshot export holds the pattern of the snapshot instant; sda1 the new bytes"
timeout 60 nbdcopy "$(uri "$snap")" snap.bin
cmp snap.bin pattern.bin || die "$snap is not sda1 as it was when the snapshot was taken"
timeout 60 nbdcopy "$(uri sda1)" now.bin
cmp now.bin expected.bin || die "sda1 through its export is not what was written to it"
rm -f snap.bin now.bin

check "the snapshot mapped read-only reads the pattern through this kernel"
dev=$(map_export "$snap" ro)
cmp "$dev" pattern.bin || die "$snap's loop device does not read the pattern"
check "a write to the snapshot's loop device fails"
if dd if=new.bin of="$dev" bs=4096 count=1 oflag=direct conv=notrunc status=none 2> /dev/null; then
  die "a write to the read-only loop device of $snap succeeded"
fi
unmap "$dev"

check "a write sent to $snap by a client that ignores its read-only flag is refused by the server"
reply=$(nbd_raw_write "$snap") || die "the raw client could not talk to the server: $reply"
echo "$reply"
[[ $reply =~ error=([0-9]+) ]] || die "no reply to the write: $reply"
[ "${BASH_REMATCH[1]}" -ne 0 ] || die "the server accepted a write to $snap"
timeout 60 nbdcopy "$(uri "$snap")" snap.bin
cmp snap.bin pattern.bin || die "$snap changed after the refused write"
rm -f snap.bin
# The same client writes to sda2, so a refusal above is not the client's own fault.
reply=$(nbd_raw_write sda2) || die "the raw client could not write to sda2: $reply"
[[ $reply =~ error=0$ ]] || die "the raw client's write to sda2 failed: $reply"
dd if=/dev/zero bs=4096 count=1 status=none | tr '\0' '\245' | dd of=pattern2.bin conv=notrunc status=none

check "release --volume sda1, with $snap mapped, commits a full backup with its seq, and the snapshot export goes"
dev=$(map_export "$snap" ro)
out=$(zb release --volume sda1) || die "release failed: $out"
echo "$out"
seq=$(seq_of "$out")
[ -n "$seq" ] || die "release printed no 'seq N': $out"
[ "$(kind_of "$out")" = full ] || die "the first backup of sda1 is not full: $out"
[ -z "$(size_of "$snap")" ] || die "export $snap is still listed after the release: $(exports)"
check "a read of the released snapshot's loop device fails (it does not read sda1 as it is now)"
if got=$(dd if="$dev" iflag=direct bs=4096 skip=$((64 << 8)) count=1 status=none 2> /dev/null | sha256sum); then
  [ "$got" != "$(dd if=new.bin bs=4096 skip=1 count=1 status=none | sha256sum)" ] ||
    die "the loop device of the released $snap reads sda1's new bytes"
  die "a read of the loop device of the released $snap succeeded"
fi
unmap "$dev"

check "restore --seq $seq --output F writes the pattern of the snapshot instant"
out=$(zb restore --seq "$seq" --output "$scratch/restored.bin") || die "restore failed: $out"
echo "$out"
cmp restored.bin pattern.bin || die "the restored backup $seq is not sda1 as it was at its snapshot"
rm -f restored.bin

check "SIGTERM: zepd exits 0, and the image holds every byte written to sda1 and sda2"
stop_zepd
cmp -n "$size1" -i "$off1:0" disk.img expected.bin || die "sda1 in the image is not what was written to it"
cmp -n "$size2" -i "$off2:0" disk.img pattern2.bin || die "sda2 in the image is not what was written to it"
echo "PASS: exports"
