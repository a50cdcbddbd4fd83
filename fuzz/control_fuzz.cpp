// Coverage-guided fuzzing (libFuzzer) of the snapshot driver through its control device.
//
// Each input is a small program run against a fresh host: a memory disk "fz" with two
// partitions (the first starts off any page boundary, the second ends in a partial 64 KiB block),
// the zepctl module loaded and /dev/zepctl made. The program opens and closes up to four handles
// (the control device or the driver's /proc files), sends ioctls (the known commands most of the
// time, raw numbers sometimes) with records built from the input whose device, length, pointer and
// hand-over fields are steered towards values that reach deep paths, reads and writes the data
// channel with random sizes and pointers (valid, null, below every mapping, running into an
// inaccessible page, read-only, non-canonical), writes the volume so copy-before-write and the
// data channel have work, opens, reads and writes snapshot devices, mounts a file system that a
// take must freeze, injects allocation, user-copy, thread, disk and freeze faults, changes the
// disk's queue limits and advances the clock. An op can be handed to a second agent thread, so
// one thread can wait for data (GET_DATA, a snapshot read) while the other serves the channel.
//
// Operations that wait for an agent or a time-out legitimately block: a watchdog thread ends
// them the way the driver expects to be ended, first with a signal, then by advancing the
// clock past every driver time-out. An operation still running after HANG_LIMIT of real time
// despite that is a hang and aborts with its name. After the program every handle and snapshot
// device is closed, the module unloaded and the disk removed; any memory, page, descriptor, block
// unit, thread or module reference left over, a failed unload, a queue left with a foreign
// submission function or a file system left frozen aborts with a message (libFuzzer keeps the
// input). Sanitizer reports and the stand-in's context checks abort as well.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/mm.h"
#include "kern/module.h"
#include "kern/sched.h"
#include "kern/syscalls.h"
#include "kern/time.h"
#include "kern/uaccess.h"
#include "tests/support/host.h"
#include "zepctl/zepctl_def.h"
#include "zepctl/zepctl_shell.h"

namespace {

using namespace fuzzhost;

// ---- Geometry of the disk -----------------------------------------------------------------

constexpr kern::sector_t P1_START = 63;
constexpr kern::sector_t P1_LEN = 8192;   // 64 blocks, an 8-byte bitmap
constexpr kern::sector_t P2_START = P1_START + P1_LEN;
constexpr kern::sector_t P2_LEN = 1000;   // 7 blocks and a partial one of 104 sectors
constexpr kern::sector_t DISK_SECTORS = P2_START + P2_LEN + 64;

constexpr kern::sector_t part_len(int partno)
{
    return partno == 1 ? P1_LEN : partno == 2 ? P2_LEN : DISK_SECTORS;
}
constexpr std::uint32_t bitmap_len(kern::sector_t sectors)
{
    return static_cast<std::uint32_t>((sectors + zepctl::SECTORS_PER_BITMAP_BYTE - 1) / zepctl::SECTORS_PER_BITMAP_BYTE);
}

constexpr int MAX_OPS = 64;
constexpr int MAX_HANDLES = 4;
constexpr int MAX_SNAPS = 2;

// ---- Snapshot devices held by the agent ---------------------------------------------------

struct snap_slot {
    kern::block_device *bdev = nullptr;
    kern::fmode_t mode = 0;
};

void close_snapshot_device(const snap_slot &s)
{
    if (s.bdev)
        kern::blkdev_put(s.bdev, s.mode);
}

// The snapshot devices the agent side holds open. A session's teardown waits until its snapshot
// device is closed, as it must; whoever reads a snapshot closes it once its session goes away.
// The watchdog plays that reader for an operation that stays blocked after signals and clock
// advances: it closes every device no I/O is using at that moment.
class snapshot_table {
public:
    void put_in(int k, snap_slot s)
    {
        std::lock_guard<std::mutex> lock(mu_);
        slots_[k] = {s, 0};
    }

    // The device of slot k, taken out for closing (the caller made sure no I/O uses it).
    snap_slot take_out(int k)
    {
        std::lock_guard<std::mutex> lock(mu_);
        const snap_slot s = slots_[k].s;
        slots_[k] = {};
        return s;
    }

    std::vector<snap_slot> take_idle()
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<snap_slot> idle;
        for (entry &e : slots_)
            if (e.s.bdev && e.users == 0) {
                idle.push_back(e.s);
                e = {};
            }
        return idle;
    }

    // The device of slot k for one I/O (null when none), and the end of that I/O.
    kern::block_device *use(int k)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (slots_[k].s.bdev)
            slots_[k].users++;
        return slots_[k].s.bdev;
    }

    void unuse(int k)
    {
        std::lock_guard<std::mutex> lock(mu_);
        slots_[k].users--;
    }

private:
    struct entry {
        snap_slot s;
        int users = 0;
    };
    std::mutex mu_;
    entry slots_[MAX_SNAPS];
};

snapshot_table &g_snapshots = *new snapshot_table;

// What the watchdog does for an operation that stays blocked after signals and clock advances.
void close_idle_snapshots()
{
    for (const snap_slot &s : g_snapshots.take_idle())
        close_snapshot_device(s);
}

constexpr unsigned long PAST_EVERY_TIMEOUT = 600 * kern::HZ + 1;

actor &g_main_actor = *new actor;
actor &g_helper_actor = *new actor;
helper_thread &g_helper = *new helper_thread(g_helper_actor);

// ---- The host of one input -------------------------------------------------------------------

using testsupport::queue_fn;

struct host {
    std::unique_ptr<kern::sim_disk> disk;
    kern::make_request_fn *orig_fn = nullptr;
    int fds[MAX_HANDLES] = {-1, -1, -1, -1};
    kern::super_block *sb = nullptr;
};

// ---- Records ---------------------------------------------------------------------------------

enum class rec { none, devno, volinfo, readbuf, result, ctlparas, devqueues };

struct command {
    unsigned cmd;
    rec kind;
};

constexpr command COMMANDS[] = {
    {zepctl::ZEPCTL_IOC_INSTALL_DEV, rec::devno},
    {zepctl::ZEPCTL_IOC_UNINSTALL_DEV, rec::none},
    {zepctl::ZEPCTL_IOC_INIT_DEV, rec::devno},
    {zepctl::ZEPCTL_IOC_GET_VERIFYINFO, rec::volinfo},
    {zepctl::ZEPCTL_IOC_IS_SNAPSHOT_EXIST, rec::volinfo},
    {zepctl::ZEPCTL_IOC_TAKE_SNAPSHOT, rec::volinfo},
    {zepctl::ZEPCTL_IOC_SET_EXCEPTIONBITMAP, rec::readbuf},
    {zepctl::ZEPCTL_IOC_GET_INCREMENTBITMAP, rec::readbuf},
    {zepctl::ZEPCTL_IOC_GET_DATA, rec::readbuf},
    {zepctl::ZEPCTL_IOC_RELEASE_SNAPSHOT, rec::result},
    {zepctl::ZEPCTL_IOC_EXIT_DEV, rec::none},
    {zepctl::ZEPCTL_IOC_GET_SNAPSHOTBITMAP, rec::readbuf},
    {zepctl::ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK, rec::volinfo},
    {zepctl::ZEPCTL_IOC_RELEASE_SNAPSHOT_NORET, rec::result},
    {zepctl::ZEPCTL_IOC_TAKE_SNAPSHOT_NOFREEZE, rec::volinfo},
    {zepctl::ZEPCTL_IOC_SET_CTLPARAS, rec::ctlparas},
    {zepctl::ZEPCTL_IOC_TARNEL_FINISH_NOTIFY, rec::devqueues},
};
constexpr std::size_t N_COMMANDS = std::size(COMMANDS);

// A record as the agent lays it out, plus the buffer or table it points to.
struct ioctl_args {
    unsigned cmd = 0;
    std::uint8_t record[256] = {};
    std::size_t record_len = 0;
    user_ptr record_ptr;
    std::vector<std::uint8_t> pointee;   // readbuf.buf or devqueues.queues contents
    user_ptr pointee_ptr;
    std::size_t pointer_offset = 0;      // where in the record the pointee's address goes
    bool has_pointee = false;
};

zepctl::devno read_devno(input &in, const host &h)
{
    const std::uint8_t sel = in.u8();
    const unsigned major = h.disk->major();
    switch (sel % 6) {
    case 0: return {major, 1};
    case 1: return {major, 2};
    case 2: return {major, 0};
    case 3: return {major, 3};            // no such partition
    case 4: return {major + 1, 0};        // no such disk
    default: return {in.u32(), in.u32()};
    }
}

std::int64_t read_volume_len(input &in)
{
    const std::uint8_t sel = in.u8();
    switch (sel % 5) {
    case 0: return static_cast<std::int64_t>(P1_LEN * 512);
    case 1: return static_cast<std::int64_t>(P2_LEN * 512);
    case 2: return static_cast<std::int64_t>(DISK_SECTORS * 512);
    case 3: return 0;
    default: return static_cast<std::int64_t>(in.u64());
    }
}

zepctl::volinfo make_volinfo(input &in)
{
    zepctl::volinfo v{};
    const std::uint8_t mode = in.u8();
    v.mode = mode % 4 == 0 ? 0 : mode % 4 == 1 ? zepctl::VOLMODE_NO_INCREMENT
           : mode % 4 == 2 ? zepctl::VOLMODE_INCREMENT : static_cast<std::int8_t>(mode);
    v.volume_len = read_volume_len(in);
    return v;
}

std::uint32_t read_buflen(input &in)
{
    const std::uint8_t sel = in.u8();
    switch (sel % 8) {
    case 0: return bitmap_len(P1_LEN);
    case 1: return bitmap_len(P2_LEN);
    case 2: return bitmap_len(DISK_SECTORS);
    case 3: return zepctl::size4bit;
    case 4: return 4096;
    case 5: return 0;
    case 6: return 512u * (1 + in.u8());
    default: return in.u32();
    }
}

std::uint64_t read_start_pos(input &in)
{
    const std::uint8_t sel = in.u8();
    const std::uint8_t block = in.u8();
    switch (sel % 4) {
    case 0: return std::uint64_t{block} % 80 * zepctl::size4bit;
    case 1: return std::uint64_t{block} % 80 * zepctl::size4bit + 512u * (sel >> 2);
    case 2: return std::uint64_t{block} * 512 + 1;   // not on a sector
    default: return in.u64();
    }
}

// The contents a bitmap or block buffer gets: one fill byte, or a bit per block from the input.
std::vector<std::uint8_t> make_fill(input &in, std::size_t len)
{
    const std::uint8_t fill = in.u8();
    std::vector<std::uint8_t> v(std::min<std::size_t>(len, user_arena::DATA - 4096), fill);
    if (fill == 0x42)
        for (std::size_t i = 0; i < v.size() && i < 16; ++i)
            v[i] = in.u8();
    return v;
}

void make_readbuf(input &in, ioctl_args &a)
{
    zepctl::readbuf rb{};
    rb.start_pos = read_start_pos(in);
    rb.buflen = read_buflen(in);
    std::memcpy(a.record, &rb, sizeof(rb));
    a.pointer_offset = offsetof(zepctl::readbuf, buf);
    a.pointee_ptr = read_ptr(in);
    a.pointee = make_fill(in, std::min<std::uint32_t>(rb.buflen, zepctl::size4bit));
    a.has_pointee = true;
}

zepctl::resultinfo make_result(input &in)
{
    zepctl::resultinfo r{};
    const std::uint8_t sel = in.u8();
    r.result = sel % 4 == 0 ? zepctl::RESULT_BACKUP_DONE : sel % 4 == 1 ? zepctl::RESULT_BACKUP_FAILED
             : sel % 4 == 2 ? zepctl::RESULT_RESET : static_cast<std::int8_t>(sel);
    std::memset(r.uuid, in.u8(), sizeof(r.uuid));
    return r;
}

std::int32_t read_tuning(input &in)
{
    const std::uint8_t sel = in.u8();
    switch (sel % 6) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2 + (sel >> 3) % 8;
    case 3: return -1;
    case 4: return 0x7fffffff;
    default: return static_cast<std::int32_t>(in.u32());
    }
}

zepctl::ctlparas make_ctlparas(input &in)
{
    zepctl::ctlparas p{};
    p.queue_depth = read_tuning(in);
    p.pre_queue_depth = read_tuning(in);
    p.throughput = read_tuning(in);
    const std::uint8_t endio = in.u8();
    p.autorecovery_endio = endio % 3 == 0 ? 0 : endio % 3 == 1 ? 0x1000 + endio : in.u64();
    return p;
}

// Addresses a live-restore driver could hand over: functions the block layer knows, others,
// and garbage.
std::uint64_t read_fn(input &in, const host &h)
{
    const std::uint8_t sel = in.u8();
    switch (sel % 7) {
    case 0: return 0;
    case 1: return reinterpret_cast<std::uint64_t>(h.orig_fn);
    case 2: return reinterpret_cast<std::uint64_t>(&zepctl::zepctl_request);
    case 3: return reinterpret_cast<std::uint64_t>(&zepctl::zepssbd_request);
    case 4: return reinterpret_cast<std::uint64_t>(&zepctl::get_queue_max_sectors);
    case 5: return reinterpret_cast<std::uint64_t>(h.orig_fn) + 1;
    default: return in.u64();
    }
}

void make_devqueues(input &in, const host &h, ioctl_args &a)
{
    const std::uint8_t n = in.u8() % 5;
    std::vector<zepctl::devqueueinfo> recs(n);
    for (auto &r : recs) {
        const std::uint8_t q = in.u8();
        r.queue = q % 3 == 0 ? reinterpret_cast<std::uint64_t>(h.disk->queue()) : q % 3 == 1 ? 0 : in.u64();
        r.saved_fn = read_fn(in, h);
        r.fn = read_fn(in, h);
    }
    zepctl::devqueues d{};
    const std::uint8_t sizes = in.u8();
    // Now and then the table claims more records than it holds, or fewer valid ones.
    d.size = sizes & 0x80 ? in.u32() : n + ((sizes & 3) == 3 ? 1 : 0);
    d.count = std::min<std::uint32_t>(d.size, n);
    if (sizes & 4 && d.count > 0)
        --d.count;
    if (sizes & 0x40)
        d.count = d.size + 1;
    std::memcpy(a.record, &d, sizeof(d));
    a.pointer_offset = offsetof(zepctl::devqueues, queues);
    a.pointee_ptr = read_ptr(in);
    a.pointee.resize(recs.size() * sizeof(zepctl::devqueueinfo));
    if (!recs.empty())
        std::memcpy(a.pointee.data(), recs.data(), a.pointee.size());
    a.has_pointee = true;
}

template <class T>
void put_record(ioctl_args &a, const T &v)
{
    std::memcpy(a.record, &v, sizeof(v));
}

ioctl_args make_ioctl(input &in, const host &h)
{
    ioctl_args a;
    const std::uint8_t sel = in.u8();
    rec kind = rec::none;
    if (sel < 0xF0) {
        a.cmd = COMMANDS[sel % N_COMMANDS].cmd;
        kind = COMMANDS[sel % N_COMMANDS].kind;
    } else {
        a.cmd = in.u32();
    }
    a.record_len = std::min<std::size_t>(ioc_size(a.cmd), sizeof(a.record));
    a.record_ptr = read_ptr(in);
    switch (kind) {
    case rec::none: in.bytes(a.record, a.record_len); break;
    case rec::devno: put_record(a, read_devno(in, h)); break;
    case rec::volinfo: put_record(a, make_volinfo(in)); break;
    case rec::readbuf: make_readbuf(in, a); break;
    case rec::result: put_record(a, make_result(in)); break;
    case rec::ctlparas: put_record(a, make_ctlparas(in)); break;
    case rec::devqueues: make_devqueues(in, h, a); break;
    }
    return a;
}

long run_ioctl(actor &who, int fd, ioctl_args a)
{
    user_arena &ar = who.arena;
    if (a.has_pointee) {
        const unsigned long addr = place(ar, ar.data, a.pointee_ptr, a.pointee.data(), a.pointee.size());
        std::memcpy(a.record + a.pointer_offset, &addr, sizeof(addr));
    }
    return guarded_ioctl(who, fd, a.cmd, place(ar, ar.record, a.record_ptr, a.record, a.record_len));
}

// ---- Data channel ------------------------------------------------------------------------------

std::size_t read_count(input &in)
{
    static constexpr std::size_t SIZES[] = {
        0, 1, 23, 24, 25, 56, 4096, 65535, 65536, 65537, 131072, 0xFFFFFFFFu,
        (std::size_t{1} << 32) + 24, (std::size_t{1} << 32) + 65536, ~std::size_t{0},
    };
    const std::uint8_t sel = in.u8();
    if (sel < 0xF0)
        return SIZES[sel % std::size(SIZES)];
    return in.u32();
}

// The largest number of bytes an agent's buffer for a read or write of count bytes holds.
std::size_t buffer_bytes(std::size_t count) { return std::min<std::size_t>(count, zepctl::size4bit + 4096); }

ssize_t run_read(actor &who, int fd, std::size_t count, user_ptr p)
{
    return guarded_read(who, fd, place(who.arena, who.arena.data, p, nullptr, 0), count);
}

ssize_t run_write(actor &who, int fd, std::size_t count, user_ptr p, std::uint8_t fill)
{
    std::vector<std::uint8_t> bytes(buffer_bytes(count), fill);
    return guarded_write(who, fd, place(who.arena, who.arena.data, p, bytes.data(), bytes.size()), count);
}

// ---- Volumes and snapshot devices ------------------------------------------------------------

int volume_write(actor &who, kern::dev_t dev, const block_io &io)
{
    std::vector<std::uint8_t> buf(io.len, io.fill);
    guarded g(who, "volume write");
    kern::block_device *bdev = kern::blkdev_get_by_dev(dev, kern::FMODE_WRITE, nullptr);
    if (kern::IS_ERR_OR_NULL(bdev))
        return -19;
    const int ret = kern::blkdev_rw_sync(bdev, kern::REQ_OP_WRITE, io.sector, buf.data(), io.len);
    kern::blkdev_put(bdev, kern::FMODE_WRITE);
    return static_cast<int>(traced(who.name, "volume write at sector", io.sector, ret));
}

void snapshot_io(actor &who, int slot, bool write, const block_io &io)
{
    kern::block_device *bdev = g_snapshots.use(slot);
    if (!bdev)
        return;
    std::vector<std::uint8_t> buf(io.len, io.fill);
    const char *what = write ? "snapshot write at sector" : "snapshot read at sector";
    {
        guarded g(who, what);
        traced(who.name, what, io.sector,
               kern::blkdev_rw_sync(bdev, write ? kern::REQ_OP_WRITE : kern::REQ_OP_READ, io.sector, buf.data(), io.len));
    }
    g_snapshots.unuse(slot);
}

// ---- The program -----------------------------------------------------------------------------

enum op_code : std::uint8_t {
    OP_OPEN,
    OP_CLOSE,
    OP_IOCTL,
    OP_IOCTL2,   // ioctls and channel reads and writes come up more often
    OP_READ,
    OP_WRITE,
    OP_VOLUME_WRITE,
    OP_SNAP_OPEN,
    OP_SNAP_IO,
    OP_SNAP_CLOSE,
    OP_FAULT,
    OP_DISK,
    OP_FS,
    OP_CLOCK,
    OP_ASYNC,
    OP_READ2,
    N_OPS
};

const char *const OPEN_PATHS[] = {
    "/dev/zepctl", "/dev/zepctl", "/dev/zepctl", "/dev/zepctl", "/dev/zepctl",
    "/proc/zep/backup/global_info", "/proc/zep/backup/sess_info", "/proc/zep/backup/enable_show",
    "/proc/zep/backup/meminfo",
};

class program {
public:
    program(host &h, input &in) : h_(h), in_(in) {}

    void run()
    {
        run_ops(in_, MAX_OPS, N_OPS, target_,
                [](std::uint8_t code) { return code == OP_ASYNC ? &g_helper : nullptr; },
                [this](std::uint8_t code) { step(static_cast<op_code>(code)); });
    }

private:
    int &handle() { return h_.fds[in_.u8() % MAX_HANDLES]; }

    void perform(job j) { target_.perform(std::move(j)); }

    void step(op_code code)
    {
        switch (code) {
        case OP_OPEN: open_handle(); break;
        case OP_CLOSE: target_.close_handle(handle()); break;
        case OP_IOCTL:
        case OP_IOCTL2: ioctl(); break;
        case OP_READ:
        case OP_READ2: read(); break;
        case OP_WRITE: write(); break;
        case OP_VOLUME_WRITE: write_volume(); break;
        case OP_SNAP_OPEN: open_snapshot(); break;
        case OP_SNAP_IO: snapshot(); break;
        case OP_SNAP_CLOSE: close_snapshot(); break;
        case OP_FAULT: inject_fault(in_); break;
        case OP_DISK: change_disk(*h_.disk, in_); break;
        case OP_FS: fs(); break;
        case OP_CLOCK: advance_clock(); break;
        case OP_ASYNC:
        case N_OPS: break;
        }
    }

    void open_handle()
    {
        int &fd = handle();
        const std::uint8_t how = in_.u8();
        reopen(g_main_actor, fd, OPEN_PATHS[how % std::size(OPEN_PATHS)], open_flags(how));
    }

    void ioctl()
    {
        const int fd = handle();
        ioctl_args a = make_ioctl(in_, h_);
        perform([fd, a](actor &who) { run_ioctl(who, fd, a); });
    }

    void read()
    {
        const int fd = handle();
        const std::size_t count = read_count(in_);
        const user_ptr p = read_ptr(in_);
        perform([fd, count, p](actor &who) { run_read(who, fd, count, p); });
    }

    void write()
    {
        const int fd = handle();
        const std::size_t count = read_count(in_);
        const user_ptr p = read_ptr(in_);
        const std::uint8_t fill = in_.u8();
        perform([fd, count, p, fill](actor &who) { run_write(who, fd, count, p, fill); });
    }

    void write_volume()
    {
        const int partno = in_.u8() % 3;
        const kern::dev_t dev = h_.disk->devt(partno);
        const block_io io = read_block_io(in_, part_len(partno));
        perform([dev, io](actor &who) { volume_write(who, dev, io); });
    }

    int snapshot_slot() { return in_.u8() % MAX_SNAPS; }

    void open_snapshot()
    {
        const int slot = snapshot_slot();
        const std::uint8_t how = in_.u8();
        const unsigned minor = (how & 0x7F) % 5;
        const kern::fmode_t mode = how & 0x80 ? kern::FMODE_READ | kern::FMODE_WRITE : kern::FMODE_READ;
        release_snapshot(slot);
        guarded g(g_main_actor, "snapshot open");
        kern::block_device *b = kern::blkdev_get_by_dev(kern::MKDEV(zepctl::zepssbd_major, minor), mode, nullptr);
        traced(g_main_actor.name, "snapshot open, minor", minor, kern::IS_ERR_OR_NULL(b) ? -1 : 0);
        if (!kern::IS_ERR_OR_NULL(b))
            g_snapshots.put_in(slot, {b, mode});
    }

    void snapshot()
    {
        const int slot = snapshot_slot();
        const bool write = in_.u8() & 1;
        const block_io io = read_block_io(in_, P1_LEN);
        perform([slot, write, io](actor &who) { snapshot_io(who, slot, write, io); });
    }

    void close_snapshot() { release_snapshot(snapshot_slot()); }

    // The helper may be using the device: it finishes first.
    static void release_snapshot(int slot)
    {
        g_helper.drain();
        guarded g(g_main_actor, "snapshot close");
        close_snapshot_device(g_snapshots.take_out(slot));
    }


    void fs()
    {
        const std::uint8_t kind = in_.u8();
        switch (kind % 4) {
        case 0:
            if (!h_.sb) {
                guarded g(g_main_actor, "mount");
                kern::super_block *sb = kern::mount_fs(h_.disk->devt((kind >> 2) % 3));
                if (!kern::IS_ERR(sb))
                    h_.sb = sb;
            }
            break;
        case 1:
        case 2:
            if (h_.sb)
                kern::sb_inject_freeze_error(h_.sb, kind % 4 == 1 ? -16 : 0);
            break;
        default:
            if (h_.sb) {
                static std::uint8_t buf[4096];
                guarded g(g_main_actor, "file-system write");
                kern::fs_write(h_.sb, (kind >> 2) * 128u, buf, sizeof(buf));
            }
            break;
        }
    }

    void advance_clock()
    {
        static constexpr unsigned long TICKS[] = {1, kern::HZ, 30 * kern::HZ + 1, 60 * kern::HZ + 1, PAST_EVERY_TIMEOUT};
        kern::clock_advance(TICKS[in_.u8() % std::size(TICKS)]);
    }

    host &h_;
    input &in_;
    op_target target_{g_main_actor};
};

// ---- Setting up and checking one input -------------------------------------------------------

void start_host(host &h)
{
    h.disk = kern::sim_disk::create_memory("fz", DISK_SECTORS, {{P1_START, P1_LEN}, {P2_START, P2_LEN}});
    if (!h.disk)
        finding("cannot create the disk");
    h.orig_fn = queue_fn(h.disk->queue());
    if (testsupport::load_driver() != 0)
        finding("cannot load the module and make /dev/zepctl");
}

// Closes what the program left open and unloads the module: nothing may be refused.
void stop_host(host &h)
{
    g_helper.drain();
    clear_faults(*h.disk);
    for (const snap_slot &s : g_snapshots.take_idle()) {
        guarded g(g_main_actor, "snapshot close");
        close_snapshot_device(s);
    }
    close_all(g_main_actor, h.fds);
    int unload;
    {
        guarded g(g_main_actor, "module unload");
        unload = testsupport::unload_driver();
    }
    if (unload != 0)
        finding("the module cannot be unloaded once every handle and device is closed");
    if (h.sb) {
        kern::sb_inject_freeze_error(h.sb, 0);
        if (kern::umount_fs(h.sb) != 0)
            finding("the file system is still frozen after the module was unloaded");
        h.sb = nullptr;
    }
    if (queue_fn(h.disk->queue()) != h.orig_fn)
        finding("the volume's queue kept a foreign submission function after unload");
    h.disk.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    identify("==zepctl-fuzz==", "ZEPCTL_FUZZ_TRACE");
    start_fuzzing_actor(g_main_actor);
    start_helper(g_helper, g_helper_actor, "helper", 10ms);
    g_watchdog.start({SIGINT, PAST_EVERY_TIMEOUT, close_idle_snapshots});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    kern::log_clear();
    g_main_actor.arena.clear();
    g_helper_actor.arena.clear();
    const testsupport::host_state before = testsupport::host_state::now();

    host h;
    start_host(h);
    input in(data, size);
    program(h, in).run();
    stop_host(h);
    check_nothing_left(before);
    return 0;
}
