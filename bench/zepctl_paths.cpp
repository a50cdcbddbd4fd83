// Speed of the snapshot driver's data paths, each against the same work without a snapshot,
// measured in the same run:
//   1. writes to a volume with a live snapshot (copy-before-write of first writes, rewrites of
//      blocks already preserved) against the same writes to the plain volume;
//   2. reads of the snapshot device (unchanged blocks passed through to the volume, preserved
//      blocks served from the session queue or by the agent) against direct reads of the volume;
//   3. the agent's drain of queued blocks (core_read of 65536 bytes) against a memcpy of the
//      same bytes.
// Each round takes a fresh snapshot. Every operation is timed on its own: a figure is judged on
// the median operation of all rounds (a thread hand-off that waits for a busy CPU does not move
// it), and the whole-run rate of the best round is printed beside it. The bytes the snapshot
// device and the drain return are checked against the volume's contents at the snapshot
// instant, so a figure is never the speed of a wrong answer.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"
#include "kern/genhd.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "zepctl_shell.h"

namespace {

using namespace zepctl;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t BLOCK = 65536;
constexpr std::size_t SMALL = 4096;
constexpr std::uint64_t SECTORS_PER_BLK = BLOCK / 512;

// A 256 MiB volume (the whole memory disk), cut into regions of 64 KiB blocks.
constexpr std::uint64_t NBLOCKS = 4096;
constexpr kern::sector_t VOLUME_SECTORS = NBLOCKS * SECTORS_PER_BLK;

struct region {
    std::uint64_t first;   // first block
    std::uint64_t count;   // blocks
};
constexpr region REGION_A{0, 1536};      // first 64 KiB writes, rewrites, reads served by the agent
constexpr region REGION_B{1536, 1024};   // first 4 KiB writes, one per block
constexpr region REGION_C{2560, 1536};   // never written while its reads are measured
constexpr region REGION_Q{2560, 512};    // preserved with no agent running: queue reads, drain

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

// An agent on one session: drains every queued block into its store (one slot per block of the
// volume) and answers the snapshot device's data requests from it.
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
                if (b >= NBLOCKS || core_read(s_, store_ + b * BLOCK, BLOCK) != static_cast<int>(BLOCK))
                    ++failures_;
            } else if (static_cast<std::int64_t>(msg.start_pos) >= 0) {
                ++answered_;   // counted first: the reader may go on as soon as the data is in
                if (b >= NBLOCKS || core_write(s_, store_ + b * BLOCK, BLOCK) != 0)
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

// Waits until the agent took every queued block.
void wait_drained(session *s)
{
    const auto t0 = clock_type::now();
    while (s->bu_count.load() != 0 || s->bu_head.load() != nullptr) {
        if (seconds_since(t0) > 30)
            die("the agent did not drain the queue");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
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

// Two 4 KiB writes in every block of the region.
sample rewrite_small(device &dev, region r, std::uint32_t gen)
{
    sample out = write_region(dev, r, SMALL, SIZE_MAX, gen);
    out.append(write_region(dev, r, SMALL, 2 * SMALL, gen));
    return out;
}

// Reads every block of the region; when gen is not negative each block must hold that generation.
sample read_region(device &dev, region r, int gen)
{
    std::vector<std::uint8_t> buf(BLOCK);
    sample out;
    for (std::uint64_t b = r.first; b < r.first + r.count; ++b) {
        timed(out, [&] { dev.read(b * BLOCK, buf.data(), BLOCK); });
        if (gen >= 0 && !block_is(buf.data(), b, static_cast<std::uint32_t>(gen)))
            die("a snapshot read returned wrong data");
    }
    return out;
}

// ---- Figures ------------------------------------------------------------------------------

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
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

    void add(std::size_t bytes_per_op, const sample &sys_round, const sample &base_round)
    {
        op_bytes = static_cast<double>(bytes_per_op);
        round_ops = static_cast<double>(sys_round.ops.size());
        if (sys_round.ops.size() != base_round.ops.size())
            die("a figure's two sides did unequal work");
        sys.append(sys_round);
        base.append(base_round);
        best_sys = std::min(best_sys, sys_round.total());
        best_base = std::min(best_base, base_round.total());
    }
    static double mib_s(double bytes, double s) { return bytes / s / (1024.0 * 1024.0); }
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
    F_COUNT,
};

figure figures[F_COUNT] = {
    {"1a first writes 64 KiB (1 block preserved each)", "snapshot", "plain volume", 0.45},
    {"1b first writes 4 KiB (1 block preserved each)", "snapshot", "plain volume", 0},
    {"1c rewrites 4 KiB of preserved blocks", "snapshot", "plain volume", 0.95},
    {"1c rewrites 64 KiB of preserved blocks", "snapshot", "plain volume", 0.95},
    {"2  snapshot reads 64 KiB, unchanged (pass-through)", "zepssbd", "direct volume read", 0.9},
    {"2  snapshot reads 64 KiB, preserved (from the agent)", "zepssbd", "direct volume read", 0},
    {"2  snapshot reads 64 KiB, preserved (from the queue)", "zepssbd", "direct volume read", 0},
    {"3  agent drain core_read(65536) of queued blocks", "core_read", "memcpy 64 KiB", 0.5},
};

void print_figures()
{
    std::printf("%-52s %9s %9s %6s %8s %-6s | %9s %9s %6s | %s\n", "", "median op", "", "", "", "",
                "best run", "", "", "");
    std::printf("%-52s %9s %9s %6s %8s %-6s | %9s %9s %6s | %s\n", "figure", "system", "baseline", "ratio",
                "goal", "", "system", "baseline", "ratio", "median us/op");
    std::printf("%-52s %9s %9s %6s %8s %-6s | %9s %9s %6s |\n", "", "MiB/s", "MiB/s", "", "", "", "MiB/s",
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
        std::printf("%-52s %9.1f %9.1f %6.3f %8s %-6s | %9.1f %9.1f %6.3f | %.1f %s vs %.1f %s\n", f.name,
                    figure::mib_s(f.op_bytes, f.med_sys()), figure::mib_s(f.op_bytes, f.med_base()), f.ratio(),
                    goal, verdict, figure::mib_s(f.op_bytes * f.round_ops, f.best_sys),
                    figure::mib_s(f.op_bytes * f.round_ops, f.best_base), f.run_ratio(), f.med_sys() * 1e6,
                    f.system, f.med_base() * 1e6, f.baseline);
    }
}

// Writes the generation-0 contents over the whole disk, bypassing the block layer.
void restore_volume(kern::sim_disk &disk)
{
    std::vector<std::uint8_t> buf(BLOCK * 64);
    for (std::uint64_t b = 0; b < NBLOCKS; b += 64) {
        for (std::uint64_t i = 0; i < 64; ++i)
            fill_block(buf.data() + i * BLOCK, BLOCK, b + i, 0);
        if (!disk.write_raw(b * BLOCK, buf.data(), buf.size()))
            die("cannot fill the disk");
    }
}

void run_round(kern::sim_disk &disk, std::uint8_t *store, int round)
{
    const kern::dev_t vol_dev = disk.devt(0);
    const auto gen = static_cast<std::uint32_t>(round + 1);
    sample base_first64, base_first4, base_rewrite4, base_rewrite64;

    // Baselines of the writes: the same writes to the plain volume, no session.
    {
        device vol(vol_dev, kern::FMODE_READ | kern::FMODE_WRITE);
        base_first64 = write_region(vol, REGION_A, BLOCK, 0, gen);
        base_first4 = write_region(vol, REGION_B, SMALL, SIZE_MAX, gen);
        base_rewrite4 = rewrite_small(vol, REGION_A, gen);
        base_rewrite64 = write_region(vol, REGION_A, BLOCK, 0, gen);
    }
    restore_volume(disk);
    kern::log_clear();

    session *s = install(vol_dev);
    take(s);
    const kern::dev_t snap_dev = kern::MKDEV(zepssbd_major, s->core->sess_zepssbd_minor);
    {
        device vol(vol_dev, kern::FMODE_READ | kern::FMODE_WRITE);
        auto a = std::make_unique<agent>(s, store);

        // 1. Writes with the snapshot live; the agent drains the queue meanwhile.
        figures[F_FIRST64].add(BLOCK, write_region(vol, REGION_A, BLOCK, 0, gen), base_first64);
        figures[F_FIRST4].add(SMALL, write_region(vol, REGION_B, SMALL, SIZE_MAX, gen), base_first4);
        figures[F_REWRITE4].add(SMALL, rewrite_small(vol, REGION_A, gen), base_rewrite4);
        figures[F_REWRITE64].add(BLOCK, write_region(vol, REGION_A, BLOCK, 0, gen), base_rewrite64);
        wait_drained(s);
        if (s->core->sess_change_count != REGION_A.count + REGION_B.count)
            die("the writes were not all tracked");

        // 2. Snapshot reads against direct reads of the same blocks.
        {
            device snap(snap_dev, kern::FMODE_READ);
            const sample base_c = read_region(vol, REGION_C, -1);
            figures[F_READ_UNCHANGED].add(BLOCK, read_region(snap, REGION_C, 0), base_c);

            const std::uint64_t answered = a->answered();
            const sample base_a = read_region(vol, REGION_A, -1);
            figures[F_READ_AGENT].add(BLOCK, read_region(snap, REGION_A, 0), base_a);
            if (a->answered() - answered < REGION_A.count)
                die("preserved reads were not served by the agent");

            // With no agent running, first writes leave their blocks on the session queue.
            a->stop();
            if (a->failures())
                die("the agent saw failed transfers");
            write_region(vol, REGION_Q, BLOCK, 0, gen);
            if (s->bu_count.load() != static_cast<std::int32_t>(REGION_Q.count))
                die("the preserved blocks are not on the queue");
            const sample base_q = read_region(vol, REGION_Q, -1);
            figures[F_READ_QUEUE].add(BLOCK, read_region(snap, REGION_Q, 0), base_q);
        }

        // 3. The drain: the benchmark thread is the agent. The baseline copies as many bytes
        // from a buffer of the queue's size, pushed out of the caches first as the queue's
        // pages are.
        std::vector<std::uint8_t> dest(BLOCK);
        std::vector<std::uint8_t> flat(REGION_Q.count * BLOCK);
        for (std::uint64_t i = 0; i < REGION_Q.count; ++i)
            fill_block(flat.data() + i * BLOCK, BLOCK, REGION_Q.first + i, 0);
        std::vector<std::uint8_t> scrub(64u << 20, 1);
        std::uint64_t sink = 0;
        for (std::size_t i = 0; i < scrub.size(); i += 64)
            sink += scrub[i];
        sample copy;
        for (std::uint64_t i = 0; i < REGION_Q.count; ++i) {
            timed(copy, [&] {
                std::memcpy(dest.data(), flat.data() + i * BLOCK, BLOCK);
                asm volatile("" : : "r"(dest.data()) : "memory");
            });
            sink += dest[i % BLOCK];
        }
        g_sink = sink;
        sample drain;
        for (std::uint64_t i = 0; i < REGION_Q.count; ++i) {
            readbuf msg{};
            if (core_read(s, &msg, sizeof(msg)) != static_cast<int>(sizeof(msg)) || msg.buf != 0)
                die("no queued block to drain");
            int n = 0;
            timed(drain, [&] { n = core_read(s, dest.data(), BLOCK); });
            if (n != static_cast<int>(BLOCK) || !block_is(dest.data(), msg.start_pos / BLOCK, 0))
                die("the drain returned wrong data");
        }
        figures[F_DRAIN].add(BLOCK, drain, copy);
    }
    release(s);
    uninstall(s);
}

}  // namespace

int main()
{
    const int major = kern::register_blkdev(0, "zepssbd");
    if (major <= 0)
        die("cannot register the snapshot-device major");
    zepssbd_major = static_cast<std::uint32_t>(major);
    zepctl_major = 240;
    zepctl_module.live = true;
    gsnapshotstatus = 1;
    gbu_queue_depth = 0;   // no flow control: writers never wait for the agent
    gbu_pre_queue_depth = 0;
    gthroughput = 0;

    std::unique_ptr<kern::sim_disk> disk = kern::sim_disk::create_memory("sda", VOLUME_SECTORS);
    if (!disk)
        die("cannot create the memory disk");
    restore_volume(*disk);
    std::unique_ptr<std::uint8_t[]> store(new std::uint8_t[NBLOCKS * BLOCK]);

    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("zepctl data paths: %" PRIu64 " MiB memory volume, %d rounds, load average %.1f on %u CPUs\n",
                NBLOCKS * BLOCK >> 20, ROUNDS, load[0], std::thread::hardware_concurrency());
    if (load[0] > std::thread::hardware_concurrency())
        std::printf("note: the machine is busy; whole-run rates include waits for a CPU\n");
    std::printf("\n");
    const auto t0 = clock_type::now();
    for (int round = 0; round < ROUNDS; ++round)
        run_round(*disk, store.get(), round);
    print_figures();
    std::printf("total %.1f s\n", seconds_since(t0));

    disk.reset();
    kern::unregister_blkdev(zepssbd_major, "zepssbd");
    zepssbd_major = 0;
    zepctl_major = 0;
    zepctl_module.live = false;
    return 0;
}
