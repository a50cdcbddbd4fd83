// Speed of the snapshot driver's data paths, each against the same work without a snapshot,
// measured in the same run:
//   1. writes to a volume with a live snapshot (copy-before-write of first writes, rewrites of
//      blocks already preserved) against the same writes to a plain volume, no session;
//   2. reads of the snapshot device (unchanged blocks passed through to the volume, preserved
//      blocks served from the session queue or by the agent) against direct reads of the volume;
//   3. the agent's drain of queued blocks (core_read of 65536 bytes) against a memcpy of as
//      many bytes;
//   4. first writes to a volume whose session has 4096 blocks queued (no agent takes them)
//      against first writes to a volume whose session's queue is empty, so that what a
//      preserved block costs is seen not to grow with the queue.
// Each round takes a fresh snapshot. Every operation is timed on its own. A figure is judged on
// the ratio of the median operations of all rounds, which a thread hand-off waiting for a busy
// CPU does not move; each side's best whole-run rate over the rounds is printed beside it.
// The two sides of a figure alternate, so both see the same load from the rest of the machine.
// The baseline of the writes is a twin volume with no session: another partition of the same
// disk, so both sides share its queue and its worker thread. Reads, rewrites and the drain
// alternate with their baseline operation by operation. First writes alternate in batches:
// after each batch the agent drains the queue before the baseline goes on, so no baseline
// write runs beside the agent's work, and the time of that drain counts into the whole-run
// time of the first writes.
// The bytes the snapshot device and the drain return are checked against the volume's contents
// at the snapshot instant, so a figure is never the speed of a wrong answer.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"
#include "kern/genhd.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "tests/support/host.h"
#include "zepctl/zepctl_shell.h"

namespace {

using namespace zepctl;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t BLOCK = 65536;
constexpr std::size_t SMALL = 4096;

// A 256 MiB volume, cut into regions of 64 KiB blocks: partition 1 of a memory disk whose
// partition 2 is the twin volume, the baseline of the writes.
constexpr std::uint64_t NBLOCKS = 4096;
constexpr kern::sector_t VOLUME_SECTORS = NBLOCKS * (BLOCK / 512);
constexpr kern::sector_t VOLUME_START = 2048;

struct region {
    std::uint64_t first;   // first block
    std::uint64_t count;   // blocks
};
constexpr region REGION_A{0, 1024};      // first 64 KiB writes, rewrites, reads served by the agent
constexpr region REGION_B{1024, 1024};   // first 4 KiB writes, one per block
constexpr region REGION_C{2048, 2048};   // unchanged while its reads are measured
constexpr region REGION_Q{2048, 256};    // then preserved with no agent running: queue reads, drain

// First writes alternate with their baseline in batches of this many blocks.
constexpr std::uint64_t FIRST_WRITE_BATCH = 32;

constexpr kern::sector_t TWIN_START = VOLUME_START + VOLUME_SECTORS;
constexpr std::uint64_t TWIN_BLOCKS = 1024;   // as many as regions A and B each have
constexpr kern::sector_t TWIN_SECTORS = TWIN_BLOCKS * (BLOCK / 512);
constexpr int VOLUME_PART = 1;
constexpr int TWIN_PART = 2;

// Figure 4: partition 3 holds DEEP_QUEUED blocks that stay queued, DEEP_POOL more whose units the
// benchmark takes again before measuring (so that the driver keeps their pages for new units and
// neither side waits for fresh memory) and then the DEEP_WRITES measured first writes; partition
// 4, of DEEP_WRITES blocks, is the side with an empty queue.
constexpr std::uint64_t DEEP_QUEUED = 4096;
constexpr std::uint64_t DEEP_POOL = 256;
constexpr std::uint64_t DEEP_WRITES = 128;
constexpr std::uint64_t DEEP_BLOCKS = DEEP_QUEUED + DEEP_POOL + DEEP_WRITES;
constexpr kern::sector_t DEEP_START = TWIN_START + TWIN_SECTORS;
constexpr kern::sector_t DEEP_SECTORS = DEEP_BLOCKS * (BLOCK / 512);
constexpr kern::sector_t SHALLOW_START = DEEP_START + DEEP_SECTORS;
constexpr kern::sector_t SHALLOW_SECTORS = DEEP_WRITES * (BLOCK / 512);
constexpr kern::sector_t DISK_SECTORS = SHALLOW_START + SHALLOW_SECTORS;
constexpr int DEEP_PART = 3;
constexpr int SHALLOW_PART = 4;

// The agent keeps the blocks of regions A and B, which are preserved while it runs.
constexpr std::uint64_t STORE_BLOCKS = REGION_B.first + REGION_B.count;

constexpr int ROUNDS = 3;

// Keeps the baseline's copies from being optimised away.
volatile std::uint64_t g_sink;

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "zepctl_paths: %s\n", what);
    std::exit(1);
}

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The contents of block b for generation gen (0 is the volume's contents at each snapshot).
void fill_block(std::uint8_t *p, std::size_t len, std::uint64_t b, std::uint32_t gen)
{
    std::uint64_t word = (b << 32) | (std::uint64_t{gen} << 20);
    for (std::size_t i = 0; i + 8 <= len; i += 8, ++word)
        std::memcpy(p + i, &word, 8);
}

bool block_is(const std::uint8_t *p, std::uint64_t b, std::uint32_t gen)
{
    static std::vector<std::uint8_t> expect(BLOCK);
    fill_block(expect.data(), BLOCK, b, gen);
    return std::memcmp(p, expect.data(), BLOCK) == 0;
}

// An open block device for synchronous transfers through the block layer.
class device {
public:
    device(kern::dev_t dev, kern::fmode_t mode) : mode_(mode)
    {
        bdev_ = kern::blkdev_get_by_dev(dev, mode, nullptr);
        if (kern::IS_ERR_OR_NULL(bdev_))
            die("cannot open a block device");
    }
    ~device() { kern::blkdev_put(bdev_, mode_); }
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    void write(std::uint64_t byte_pos, const void *buf, std::size_t len)
    {
        if (kern::blkdev_rw_sync(bdev_, kern::REQ_OP_WRITE, byte_pos / 512, const_cast<void *>(buf), len))
            die("write failed");
    }
    void read(std::uint64_t byte_pos, void *buf, std::size_t len)
    {
        if (kern::blkdev_rw_sync(bdev_, kern::REQ_OP_READ, byte_pos / 512, buf, len))
            die("read failed");
    }

private:
    kern::block_device *bdev_;
    kern::fmode_t mode_;
};

// An agent on one session: drains every queued block into its store (one slot per block) and
// answers the snapshot device's data requests from it.
class agent {
public:
    agent(session *s, std::uint8_t *store) : s_(s), store_(store)
    {
        thread_ = std::thread([this] { run(); });
        while (!task_.load())
            std::this_thread::yield();
    }
    ~agent() { stop(); }
    agent(const agent &) = delete;
    agent &operator=(const agent &) = delete;

    void stop()
    {
        if (!thread_.joinable())
            return;
        stopping_ = true;
        kern::send_sig(SIGINT, task_.load(), 1);
        thread_.join();
    }

    std::uint64_t answered() const { return answered_; }
    std::uint64_t failures() const { return failures_; }

private:
    void run()
    {
        task_ = kern::current();
        while (!stopping_) {
            readbuf msg{};
            const int n = core_read(s_, &msg, sizeof(msg));
            if (n != static_cast<int>(sizeof(msg))) {
                if (n == -4)
                    kern::flush_signals(kern::current());
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::uint64_t b = msg.start_pos / BLOCK;
            if (msg.buf == 0) {
                if (b >= STORE_BLOCKS || core_read(s_, store_ + b * BLOCK, BLOCK) != static_cast<int>(BLOCK))
                    ++failures_;
            } else if (static_cast<std::int64_t>(msg.start_pos) >= 0) {
                ++answered_;   // counted first: the reader goes on as soon as the data is in
                if (b >= STORE_BLOCKS || core_write(s_, store_ + b * BLOCK, BLOCK) != 0)
                    ++failures_;
            }
        }
    }

    session *s_;
    std::uint8_t *store_;
    std::thread thread_;
    std::atomic<kern::task_struct *> task_{nullptr};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> answered_{0};
    std::atomic<std::uint64_t> failures_{0};
};

// Installs a session on the volume the way the install command does.
session *install(kern::dev_t dev)
{
    session *s = nullptr;
    if (alloc_session(dev, &s) != 0 || link_session(s) != 0 || start_session_threads(s) != 0)
        die("cannot install a session");
    return s;
}

// Stops the session, takes it off the volume and frees it, as unloading the module does.
void uninstall(session *s)
{
    zep_down(s);
    stop_session(s);
    _destroy_session(s);
}

void take(session *s)
{
    volinfo in{};
    in.mode = 1;   // read-only snapshot device
    in.volume_len = static_cast<std::int64_t>(s->sect_len * 512);
    volinfo out{};
    if (take_snapshot(s, &in, &out) != 0 || out.zepssbd_minor == 0)
        die("take_snapshot failed");
}

void release(session *s)
{
    resultinfo ri{};
    ri.result = RESULT_BACKUP_DONE;
    std::memset(ri.uuid, 0x5A, sizeof(ri.uuid));
    if (release_snapshot(s, &ri) != 0)
        die("release_snapshot failed");
}

// Waits until the agent took every queued block; returns the seconds it took.
double wait_drained(session *s)
{
    const auto t0 = clock_type::now();
    while (s->bu_count.load() != 0 || s->bu_head.load() != nullptr) {
        if (seconds_since(t0) > 30)
            die("the agent did not drain the queue");
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return seconds_since(t0);
}

// ---- Workloads ----------------------------------------------------------------------------

// Seconds of every timed operation of one workload.
struct sample {
    std::vector<double> ops;

    double total() const
    {
        double t = 0;
        for (double x : ops)
            t += x;
        return t;
    }
    void append(const sample &other) { ops.insert(ops.end(), other.ops.begin(), other.ops.end()); }
};

template <class F>
void timed(sample &out, F &&op)
{
    const auto t0 = clock_type::now();
    op();
    out.ops.push_back(seconds_since(t0));
}

// One write of len bytes in every block of the region, at offset `within` of the block (SIZE_MAX:
// a different offset from block to block).
sample write_region(device &dev, region r, std::size_t len, std::size_t within, std::uint32_t gen)
{
    std::vector<std::uint8_t> buf(BLOCK);
    sample out;
    for (std::uint64_t b = r.first; b < r.first + r.count; ++b) {
        fill_block(buf.data(), len, b, gen);
        const std::size_t off = within == SIZE_MAX ? (b % (BLOCK / len)) * len : within;
        timed(out, [&] { dev.write(b * BLOCK + off, buf.data(), len); });
    }
    return out;
}

// First writes of len bytes in every block of the region, in batches that alternate with the
// same writes to the twin volume (block b - r.first there). After each batch of the snapshot's
// volume the agent drains the queue; *drain_s receives the seconds that took in all.
void first_writes(session *s, device &snap_vol, device &twin, region r, std::size_t len,
                  std::uint32_t gen, sample &snap_out, sample &twin_out, double *drain_s)
{
    const std::size_t within = len == BLOCK ? 0 : SIZE_MAX;
    *drain_s = 0;
    for (std::uint64_t first = r.first; first < r.first + r.count; first += FIRST_WRITE_BATCH) {
        const region part{first, std::min(FIRST_WRITE_BATCH, r.first + r.count - first)};
        auto to_snap = [&] {
            snap_out.append(write_region(snap_vol, part, len, within, gen));
            *drain_s += wait_drained(s);
        };
        auto to_twin = [&] {
            twin_out.append(write_region(twin, {part.first - r.first, part.count}, len, within, gen));
        };
        if ((first / FIRST_WRITE_BATCH) % 2) {
            to_snap();
            to_twin();
        } else {
            to_twin();
            to_snap();
        }
    }
}

// The writes of write_region to the snapshot's volume and to the twin volume, in turns whose
// order alternates from block to block.
void write_both(device &snap_vol, device &twin, region r, std::size_t len, std::size_t within,
                std::uint32_t gen, sample &snap_out, sample &twin_out)
{
    std::vector<std::uint8_t> buf(BLOCK);
    for (std::uint64_t b = r.first; b < r.first + r.count; ++b) {
        fill_block(buf.data(), len, b, gen);
        const std::size_t off = within == SIZE_MAX ? (b % (BLOCK / len)) * len : within;
        auto to_snap = [&] { timed(snap_out, [&] { snap_vol.write(b * BLOCK + off, buf.data(), len); }); };
        auto to_twin = [&] { timed(twin_out, [&] { twin.write(b * BLOCK + off, buf.data(), len); }); };
        if (b % 2) {
            to_snap();
            to_twin();
        } else {
            to_twin();
            to_snap();
        }
    }
}

// Reads every block of the region from the snapshot device and directly from the volume, in
// turns whose order alternates from block to block (the second read of a block finds it in the
// caches). The snapshot's blocks must hold generation 0.
// The snapshot's bytes are checked once both reads of a block are done: a check between them
// would keep the thread busy for a while before every read that follows a snapshot read, and
// give those reads a disk worker that has gone to sleep meanwhile.
void read_both(device &snap, device &vol, region r, sample &snap_out, sample &vol_out)
{
    std::vector<std::uint8_t> snap_buf(BLOCK), vol_buf(BLOCK);
    for (std::uint64_t b = r.first; b < r.first + r.count; ++b) {
        auto from_snap = [&] { timed(snap_out, [&] { snap.read(b * BLOCK, snap_buf.data(), BLOCK); }); };
        auto from_vol = [&] { timed(vol_out, [&] { vol.read(b * BLOCK, vol_buf.data(), BLOCK); }); };
        if (b % 2) {
            from_snap();
            from_vol();
        } else {
            from_vol();
            from_snap();
        }
        if (!block_is(snap_buf.data(), b, 0))
            die("a snapshot read returned wrong data");
    }
}

// The benchmark thread drains the queue as the agent would, each block alternating with a
// memcpy of 64 KiB from a buffer of the queue's size that was pushed out of the caches first,
// as the queued pages are.
void drain_both(session *s, sample &drain_out, sample &copy_out)
{
    // Allocated once: fresh memory would cost every round its page faults again.
    static std::vector<std::uint8_t> flat(REGION_Q.count * BLOCK);
    static std::vector<std::uint8_t> scrub(std::size_t{64} << 20, 1);
    std::vector<std::uint8_t> dest(BLOCK);
    for (std::uint64_t i = 0; i < REGION_Q.count; ++i)
        fill_block(flat.data() + i * BLOCK, BLOCK, REGION_Q.first + i, 0);
    std::uint64_t sink = 0;
    for (std::size_t i = 0; i < scrub.size(); i += 64)
        sink += scrub[i];

    for (std::uint64_t i = 0; i < REGION_Q.count; ++i) {
        timed(copy_out, [&] {
            std::memcpy(dest.data(), flat.data() + i * BLOCK, BLOCK);
            asm volatile("" : : "r"(dest.data()) : "memory");
        });
        sink += dest[i % BLOCK];

        readbuf msg{};
        if (core_read(s, &msg, sizeof(msg)) != static_cast<int>(sizeof(msg)) || msg.buf != 0)
            die("no queued block to drain");
        int n = 0;
        timed(drain_out, [&] { n = core_read(s, dest.data(), BLOCK); });
        if (n != static_cast<int>(BLOCK) || !block_is(dest.data(), msg.start_pos / BLOCK, 0))
            die("the drain returned wrong data");
    }
    g_sink = sink;
}

// ---- Figures ------------------------------------------------------------------------------

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct figure {
    const char *name;
    const char *system;     // what is measured
    const char *baseline;   // what it is measured against
    double goal;            // lowest acceptable ratio; 0 when the figure only informs
    double op_bytes = 0;    // bytes moved by one operation
    sample sys;             // every operation of every round
    sample base;
    double best_sys = 1e30;   // whole-run seconds of the best round
    double best_base = 1e30;
    double round_ops = 0;

    // sys_extra: seconds of the system's work that no timed operation contains.
    void add(std::size_t bytes_per_op, const sample &sys_round, const sample &base_round, double sys_extra = 0)
    {
        if (sys_round.ops.size() != base_round.ops.size())
            die("the two sides of a figure did unequal work");
        op_bytes = static_cast<double>(bytes_per_op);
        round_ops = static_cast<double>(sys_round.ops.size());
        sys.append(sys_round);
        base.append(base_round);
        best_sys = std::min(best_sys, sys_round.total() + sys_extra);
        best_base = std::min(best_base, base_round.total());
    }
    static double mib_s(double bytes, double seconds) { return bytes / seconds / (1024.0 * 1024.0); }
    double med_sys() const { return median(sys.ops); }
    double med_base() const { return median(base.ops); }
    double ratio() const { return med_base() / med_sys(); }
    double run_ratio() const { return best_base / best_sys; }
};

enum {
    F_FIRST64,
    F_FIRST4,
    F_REWRITE4,
    F_REWRITE64,
    F_READ_UNCHANGED,
    F_READ_AGENT,
    F_READ_QUEUE,
    F_DRAIN,
    F_DEEP_QUEUE,
    F_COUNT,
};

figure figures[F_COUNT] = {
    {"1a first writes 64 KiB (1 block preserved each)", "snapshot", "twin", 0.5},
    {"1b first writes 4 KiB (1 block preserved each)", "snapshot", "twin", 0},
    {"1c rewrites 4 KiB of preserved blocks", "snapshot", "twin", 0.97},
    {"1c rewrites 64 KiB of preserved blocks", "snapshot", "twin", 0.97},
    {"2  snapshot reads 64 KiB, unchanged (pass-through)", "zepssbd", "direct", 0.97},
    {"2  snapshot reads 64 KiB, preserved, from the agent", "zepssbd", "direct", 0},
    {"2  snapshot reads 64 KiB, preserved, from the queue", "zepssbd", "direct", 0},
    {"3  drain: core_read(65536) of queued blocks", "core_read", "memcpy", 0.6},
    // Within 1.1 of the empty queue's time: a ratio of at least 1 / 1.1.
    {"4  first writes 64 KiB, 4096 blocks queued", "4096 q'd", "empty q", 1 / 1.1},
};

// The agent's drain after the batches of first writes, per round (seconds).
std::vector<double> g_drain64_s, g_drain4_s;

void print_figures()
{
    std::printf("%-51s | %9s %9s %6s %8s %-6s | %9s %9s %6s | %s\n", "", "median op", "", "", "", "",
                "best run", "", "", "median op, us");
    std::printf("%-51s | %9s %9s %6s %8s %-6s | %9s %9s %6s | %s\n", "figure", "system", "baseline", "ratio",
                "goal", "", "system", "baseline", "ratio", "system vs baseline");
    std::printf("%-51s | %9s %9s %6s %8s %-6s | %9s %9s %6s |\n", "", "MiB/s", "MiB/s", "", "", "", "MiB/s",
                "MiB/s", "");
    for (const figure &f : figures) {
        char goal[32];
        const char *verdict = "";
        if (f.goal > 0) {
            std::snprintf(goal, sizeof(goal), ">= %.2f", f.goal);
            verdict = f.ratio() >= f.goal ? "met" : "MISSED";
        } else {
            std::snprintf(goal, sizeof(goal), "(info)");
        }
        std::printf("%-51s | %9.1f %9.1f %6.3f %8s %-6s | %9.1f %9.1f %6.3f | %.1f %s vs %.1f %s\n", f.name,
                    figure::mib_s(f.op_bytes, f.med_sys()), figure::mib_s(f.op_bytes, f.med_base()), f.ratio(),
                    goal, verdict, figure::mib_s(f.op_bytes * f.round_ops, f.best_sys),
                    figure::mib_s(f.op_bytes * f.round_ops, f.best_base), f.run_ratio(), f.med_sys() * 1e6,
                    f.system, f.med_base() * 1e6, f.baseline);
    }
    std::printf("the agent's drain after the batches of first writes (in the best run's system time), "
                "per round:\n  1a:");
    for (double d : g_drain64_s)
        std::printf(" %.1f ms", d * 1e3);
    std::printf("\n  1b:");
    for (double d : g_drain4_s)
        std::printf(" %.1f ms", d * 1e3);
    std::printf("\n");
}

// Writes the generation-0 contents over the first blocks of the partition that starts at
// sector `start`, bypassing the block layer.
void restore_volume(kern::sim_disk &disk, kern::sector_t start, std::uint64_t blocks)
{
    std::vector<std::uint8_t> buf(BLOCK * 64);
    for (std::uint64_t b = 0; b < blocks; b += 64) {
        for (std::uint64_t i = 0; i < 64; ++i)
            fill_block(buf.data() + i * BLOCK, BLOCK, b + i, 0);
        if (!disk.write_raw(start * 512 + b * BLOCK, buf.data(), buf.size()))
            die("cannot fill the disk");
    }
}

void run_round(kern::sim_disk &disk, std::uint8_t *store, int round)
{
    const kern::dev_t vol_dev = disk.devt(VOLUME_PART);
    const auto gen = static_cast<std::uint32_t>(round + 1);

    restore_volume(disk, VOLUME_START, REGION_Q.first + REGION_Q.count);
    kern::log_clear();

    session *s = install(vol_dev);
    take(s);
    const kern::dev_t snap_dev = kern::MKDEV(zepssbd_major, s->core->sess_zepssbd_minor);
    {
        device vol(vol_dev, kern::FMODE_READ | kern::FMODE_WRITE);
        device twin(disk.devt(TWIN_PART), kern::FMODE_READ | kern::FMODE_WRITE);
        auto a = std::make_unique<agent>(s, store);
        wait_drained(s);

        // 1. Writes with the snapshot live while the agent drains the queue. Each kind of write
        // starts with an empty queue, so none pays for the blocks of the one before.
        {
            sample snap64, twin64, snap4, twin4;
            double drain64 = 0, drain4 = 0;
            first_writes(s, vol, twin, REGION_A, BLOCK, gen, snap64, twin64, &drain64);
            first_writes(s, vol, twin, REGION_B, SMALL, gen, snap4, twin4, &drain4);
            figures[F_FIRST64].add(BLOCK, snap64, twin64, drain64);
            figures[F_FIRST4].add(SMALL, snap4, twin4, drain4);
            g_drain64_s.push_back(drain64);
            g_drain4_s.push_back(drain4);
        }
        {
            sample snap4, twin4, snap64, twin64;
            write_both(vol, twin, REGION_A, SMALL, SIZE_MAX, gen, snap4, twin4);
            write_both(vol, twin, REGION_A, SMALL, 2 * SMALL, gen, snap4, twin4);
            write_both(vol, twin, REGION_A, BLOCK, 0, gen, snap64, twin64);
            figures[F_REWRITE4].add(SMALL, snap4, twin4);
            figures[F_REWRITE64].add(BLOCK, snap64, twin64);
        }
        if (s->core->sess_change_count != REGION_A.count + REGION_B.count)
            die("the writes were not all tracked");

        // 2. Snapshot reads against direct reads of the same blocks.
        {
            device snap(snap_dev, kern::FMODE_READ);
            sample snap_c, vol_c;
            read_both(snap, vol, REGION_C, snap_c, vol_c);
            figures[F_READ_UNCHANGED].add(BLOCK, snap_c, vol_c);

            const std::uint64_t answered = a->answered();
            sample snap_a, vol_a;
            read_both(snap, vol, REGION_A, snap_a, vol_a);
            figures[F_READ_AGENT].add(BLOCK, snap_a, vol_a);
            if (a->answered() - answered < REGION_A.count)
                die("preserved reads were not served by the agent");

            // With no agent running, first writes leave their blocks on the session queue.
            a->stop();
            if (a->failures())
                die("the agent saw failed transfers");
            write_region(vol, REGION_Q, BLOCK, 0, gen);
            if (s->bu_count.load() != static_cast<std::int32_t>(REGION_Q.count))
                die("the preserved blocks are not on the queue");
            sample snap_q, vol_q;
            read_both(snap, vol, REGION_Q, snap_q, vol_q);
            figures[F_READ_QUEUE].add(BLOCK, snap_q, vol_q);
        }

        // 3. The drain of the blocks left on the queue.
        sample drain, copy;
        drain_both(s, drain, copy);
        figures[F_DRAIN].add(BLOCK, drain, copy);
    }
    release(s);
    uninstall(s);
}

// Takes the block at the head of the session's queue as the agent would, passing the notices
// before it, and checks it holds generation 0.
void take_queued(session *s)
{
    static std::vector<std::uint8_t> dest(BLOCK);
    for (;;) {
        readbuf msg{};
        if (core_read(s, &msg, sizeof(msg)) != static_cast<int>(sizeof(msg)))
            die("no message on the data channel");
        if (msg.buf != 0)
            continue;
        if (core_read(s, dest.data(), BLOCK) != static_cast<int>(BLOCK) || !block_is(dest.data(), msg.start_pos / BLOCK, 0))
            die("a queued block came out wrong");
        return;
    }
}

// Figure 4: two sessions on partitions 3 and 4. The deep one is given DEEP_QUEUED blocks to keep
// queued (no agent runs) and DEEP_POOL more that the benchmark takes again at once, so the driver
// keeps their pages for the units to come; the shallow one has its block taken after each write,
// outside the timing. First writes then alternate between the two volumes block by block.
void deep_queue_round(kern::sim_disk &disk, std::uint32_t gen)
{
    restore_volume(disk, DEEP_START, DEEP_BLOCKS);
    restore_volume(disk, SHALLOW_START, DEEP_WRITES);
    session *deep = install(disk.devt(DEEP_PART));
    session *shallow = install(disk.devt(SHALLOW_PART));
    take(deep);
    take(shallow);
    {
        device deep_vol(disk.devt(DEEP_PART), kern::FMODE_READ | kern::FMODE_WRITE);
        device shallow_vol(disk.devt(SHALLOW_PART), kern::FMODE_READ | kern::FMODE_WRITE);
        write_region(deep_vol, {0, DEEP_QUEUED + DEEP_POOL}, BLOCK, 0, gen);
        for (std::uint64_t i = 0; i < DEEP_POOL; ++i)
            take_queued(deep);
        if (deep->bu_count.load() != static_cast<std::int32_t>(DEEP_QUEUED))
            die("the deep queue does not hold its blocks");

        std::vector<std::uint8_t> buf(BLOCK);
        sample deep_s, shallow_s;
        for (std::uint64_t k = 0; k < DEEP_WRITES; ++k) {
            const std::uint64_t db = DEEP_QUEUED + DEEP_POOL + k;
            auto to_deep = [&] {
                fill_block(buf.data(), BLOCK, db, gen);
                timed(deep_s, [&] { deep_vol.write(db * BLOCK, buf.data(), BLOCK); });
            };
            auto to_shallow = [&] {
                fill_block(buf.data(), BLOCK, k, gen);
                timed(shallow_s, [&] { shallow_vol.write(k * BLOCK, buf.data(), BLOCK); });
                take_queued(shallow);
            };
            if (k % 2) {
                to_deep();
                to_shallow();
            } else {
                to_shallow();
                to_deep();
            }
        }
        if (deep->bu_count.load() != static_cast<std::int32_t>(DEEP_QUEUED + DEEP_WRITES) ||
            shallow->bu_count.load() != 0)
            die("the first writes were not all preserved");
        figures[F_DEEP_QUEUE].add(BLOCK, deep_s, shallow_s);
    }
    release(deep);
    release(shallow);
    uninstall(shallow);
    uninstall(deep);
}

}  // namespace

int main()
{
    // The driver's functions are called directly; no flow control: writers never wait for the
    // agent.
    if (testsupport::start_bare_driver() != 0)
        die("cannot register the snapshot-device major");

    std::unique_ptr<kern::sim_disk> disk =
        kern::sim_disk::create_memory("sda", DISK_SECTORS,
                                      {{VOLUME_START, VOLUME_SECTORS},
                                       {TWIN_START, TWIN_SECTORS},
                                       {DEEP_START, DEEP_SECTORS},
                                       {SHALLOW_START, SHALLOW_SECTORS}});
    if (!disk)
        die("cannot create the memory disk");
    // The disks' and the agent's memory is touched once here: a first touch of fresh memory costs
    // a page fault that belongs to neither side of any figure.
    restore_volume(*disk, VOLUME_START, NBLOCKS);
    restore_volume(*disk, TWIN_START, TWIN_BLOCKS);
    constexpr std::size_t store_bytes = STORE_BLOCKS * BLOCK;
    constexpr std::size_t huge = std::size_t{2} << 20;
    std::unique_ptr<void, decltype(&std::free)> store_mem(std::aligned_alloc(huge, store_bytes), &std::free);
    if (!store_mem)
        die("cannot allocate the agent's store");
    auto *store = static_cast<std::uint8_t *>(store_mem.get());
    madvise(store, store_bytes, MADV_HUGEPAGE);   // fewer faults when touching it; a hint only
    std::memset(store, 0, store_bytes);

    double load[1] = {0};
    if (getloadavg(load, 1) != 1)
        load[0] = 0;
    const unsigned cpus = std::thread::hardware_concurrency();
    std::printf("zepctl data paths: %" PRIu64 " MiB memory volume, %d rounds, load average %.1f on %u CPUs\n",
                NBLOCKS * BLOCK >> 20, ROUNDS, load[0], cpus);
    if (load[0] > cpus)
        std::printf("note: the machine is busy: whole-run rates include waits for a CPU\n");
    std::printf("\n");

    const auto t0 = clock_type::now();
    for (int round = 0; round < ROUNDS; ++round) {
        run_round(*disk, store, round);
        deep_queue_round(*disk, static_cast<std::uint32_t>(round + 1));
    }
    print_figures();
    std::printf("total %.1f s\n", seconds_since(t0));

    disk.reset();
    testsupport::stop_bare_driver();
    return 0;
}
