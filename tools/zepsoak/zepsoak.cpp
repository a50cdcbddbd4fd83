// zepsoak: a bounded stress run of both drivers under the reference agents.
//
// One memory disk with several partitions, each under its own writers and agents, in turns:
// backup cycles of the snapshot driver (every read of a snapshot and every restored backup
// checked against the volume at its snapshot instant, releases with every result, sessions
// uninstalled and installed again), the restore driver's own snapshots in each mode read back the
// same way, and live restores of a point of the partition's store under readers and writers
// checked against a per-block oracle, ended every way a restore ends, resumed from the saved
// bitmaps, handed over to the snapshot driver and backed up incrementally from the restored point.
// The drivers' memory is sampled during the run; at the end both are unloaded and must have given
// back every object, page and descriptor.
//
//   zepsoak [--seconds N] [--seed S] [--dir D]
//
// Exit status 0 when every check held, 1 when one failed, 2 when the run could not be set up.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/bitmap.h"
#include "agent/control.h"
#include "agent/host.h"
#include "agent/restore_control.h"
#include "kern/mm.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/syscalls.h"
#include "zepsoak.h"

using namespace zepagent;
using namespace zepsoak;

namespace {

constexpr double MiB = 1024.0 * 1024.0;

// ------------------------------------------------------------------------------------------------
// A reader of the driver's session and global status views, as a monitoring tool would be.
// ------------------------------------------------------------------------------------------------

class StatusReader {
public:
    explicit StatusReader(Failures &failures) : failures_(failures) {}
    ~StatusReader() { stop(); }

    void start()
    {
        if (const int e = enable_status_output(); e != 0)
            failures_.add("cannot turn on the status output: " + std::to_string(e));
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                for (const char *view : {"/sess_info", "/global_info"}) {
                    int err = 0;
                    read_proc_file(std::string(PROC_DIR) + view, &err);
                    if (err != 0) {
                        failures_.add(std::string("reading ") + view + " failed: " + std::to_string(err));
                        return;
                    }
                    reads_.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::uint64_t reads() const { return reads_.load(); }

private:
    Failures &failures_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> reads_{0};
};

// The stand-in's memory while the run goes on: the most pages and bytes the drivers held at once.
class KernelMemorySampler {
public:
    ~KernelMemorySampler() { stop(); }

    void start()
    {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const kern::mem_usage m = kern::mem_usage_now();
                raise(max_pages_, m.pages);
                raise(max_kmalloc_, m.kmalloc_bytes);
                raise(max_vmalloc_, m.vmalloc_bytes);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    long max_pages() const { return max_pages_.load(); }
    long max_kmalloc_bytes() const { return max_kmalloc_.load(); }
    long max_vmalloc_bytes() const { return max_vmalloc_.load(); }

private:
    static void raise(std::atomic<long> &max, long v)
    {
        long prev = max.load();
        while (v > prev && !max.compare_exchange_weak(prev, v)) {
        }
    }

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> max_pages_{0}, max_kmalloc_{0}, max_vmalloc_{0};
};

fs::path make_run_dir(const std::string &base)
{
    std::string where = base;
    if (where.empty()) {
        const char *env = std::getenv("TMPDIR");
        where = env && *env ? env : "/tmp";
    }
    std::string tmpl = where + "/zepsoak-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        return {};
    return tmpl;
}

std::uint64_t sum(const std::atomic<std::uint64_t> *v, int n)
{
    std::uint64_t total = 0;
    for (int i = 0; i < n; ++i)
        total += v[i].load();
    return total;
}

void print_report(double seconds, std::uint64_t seed, const Totals &t, std::uint64_t writes, std::uint64_t written,
                  bool memory_returned, const Failures &failures)
{
    std::printf("zepsoak: %.0f s, seed %" PRIu64 ", %zu partitions of one disk\n", seconds, seed, PARTITIONS.size());
    std::printf("  writes            %" PRIu64 " (%.1f MiB) between restores\n", writes, static_cast<double>(written) / MiB);
    std::printf("  snapshot cycles   %" PRIu64 ": %" PRIu64 " full, %" PRIu64 " incremental; sessions installed %" PRIu64 "\n",
                t.cycles.load(), t.full.load(), t.incremental.load(), t.installs.load());
    std::printf("  released          done %" PRIu64 ", failed %" PRIu64 ", reset %" PRIu64 ", plain %" PRIu64 "\n",
                t.released_done.load(), t.released_failed.load(), t.released_reset.load(), t.released_plain.load());
    std::printf("  data channel      %" PRIu64 " preserved blocks, %" PRIu64 " data requests\n", t.preserved_blocks.load(),
                t.data_requests.load());
    std::printf("  snapshot reads    %" PRIu64 ", %.1f MiB checked against the oracle\n", t.snapshot_reads.load(),
                static_cast<double>(t.snapshot_bytes.load()) / MiB);
    std::printf("  restores          %" PRIu64 ", %.1f MiB checked against the oracle\n", t.restores.load(),
                static_cast<double>(t.restored_bytes.load()) / MiB);
    std::printf("  live restores     %" PRIu64 " done; endings:", t.live_restores.load());
    for (int e = 0; e < ENDINGS; ++e)
        std::printf("%s %s %" PRIu64, e ? "," : "", ending_name(static_cast<Ending>(e)), t.endings[e].load());
    std::printf("\n");
    std::printf("  resumes           %" PRIu64 " from the saved bitmaps (%" PRIu64 " blocks left to restore); %" PRIu64 " saves\n",
                t.resumes.load(), t.resumed_blocks.load(), t.saves.load());
    std::printf("  blocks fetched    %" PRIu64 " (%" PRIu64 " on demand, as the agent tells them apart)\n", t.fetches.load(),
                t.demand_fetches.load());
    std::printf("  under restore     %" PRIu64 " reads (%.1f MiB) checked, %" PRIu64 " writes (%.1f MiB)\n", t.user_reads.load(),
                static_cast<double>(t.user_read_bytes.load()) / MiB, t.user_writes.load(),
                static_cast<double>(t.user_write_bytes.load()) / MiB);
    std::printf("  hand-overs        %" PRIu64 " (%" PRIu64 " refused as busy first); backups after them %" PRIu64
                ", %.1f MiB restored and checked\n",
                t.handovers.load(), t.handover_retries.load(), t.backups_after_handover.load(),
                static_cast<double>(t.handover_bytes.load()) / MiB);
    std::printf("  restore driver    %" PRIu64 " snapshots (modes 0-3: %" PRIu64 ", %" PRIu64 ", %" PRIu64 ", %" PRIu64 "), %" PRIu64
                " reads (%.1f MiB) checked, %" PRIu64 " device writes, %" PRIu64 " changed blocks found tracked, %" PRIu64
                " trackings ended by a hand-over\n",
                sum(t.bmr_snapshots, 4), t.bmr_snapshots[0].load(), t.bmr_snapshots[1].load(), t.bmr_snapshots[2].load(),
                t.bmr_snapshots[3].load(), t.bmr_snapshot_reads.load(), static_cast<double>(t.bmr_snapshot_bytes.load()) / MiB,
                t.bmr_device_writes.load(), t.bmr_tracked_blocks.load(), t.bmr_tracking_ended.load());
    std::printf("  status views      %" PRIu64 " reads; %" PRIu64 " memory samples, at most %" PRIu64 " block units\n",
                t.status_reads, t.memory_samples, t.max_block_units);
    std::printf("  kernel memory     at most %" PRIu64 " pages, %.0f KiB kmalloc, %.0f KiB vmalloc at once\n", t.max_pages,
                static_cast<double>(t.max_kmalloc_bytes) / 1024, static_cast<double>(t.max_vmalloc_bytes) / 1024);
    std::printf("  driver memory     %s\n", memory_returned ? "all returned at unload" : "NOT all returned");
    failures.print();
    std::printf("result: %s (%zu failures)\n", failures.count() == 0 ? "PASS" : "FAIL", failures.count());
}

// Flow control bounds the snapshot driver's block units. Per session: the queue up to its depth,
// one more block per writer that passed the check as the queue filled, the unit read last, and one
// block asked back from the agent per reader of the snapshot (the agent's own copy reads it too).
constexpr std::uint64_t SNAPSHOT_UNITS = QUEUE_DEPTH + WRITER_THREADS + 1 + SNAPSHOT_READERS + 1;

// Blocks the restore driver holds per volume at most: the restored blocks it keeps for readers
// (128), the sweep's fetches on their way and those answered and not yet written (17 each), one
// per user and per agent reader in flight, and a snapshot's own copy of every block of the volume.
std::uint64_t restore_units(std::uint64_t volume_blocks)
{
    return 128 + 17 + 17 + RESTORE_READERS + RESTORE_WRITERS + 20 + volume_blocks;
}

// Pages of the I/O in flight through the block layer per partition: its users' (a block each),
// its snapshot readers' and its writers'.
constexpr std::uint64_t IO_PAGES = (RESTORE_READERS + RESTORE_WRITERS) * 16 + SNAPSHOT_READERS * MAX_READ / 4096 + WRITER_THREADS * 32;

// The journals of changed bitmap bytes and the units' records stay far below this; a journal
// the agent stopped collecting would not.
constexpr std::uint64_t KMALLOC_BOUND = 4u << 20;
constexpr std::uint64_t VMALLOC_BOUND = 1u << 20;   // the bitmaps of both drivers

void check_bounds(const Totals &totals, Failures &failures)
{
    const std::uint64_t units = PARTITIONS.size() * SNAPSHOT_UNITS;
    if (totals.max_block_units > units)
        failures.add("the snapshot driver held " + std::to_string(totals.max_block_units) + " block units at once (bound " +
                     std::to_string(units) + ")");
    std::uint64_t pages = units * 16;
    for (const kern::disk_partition &p : PARTITIONS)
        pages += restore_units(zepagent::blocks_of(p.nr_sects * SECTOR)) * 16 + IO_PAGES;
    if (totals.max_pages > pages)
        failures.add("the drivers held " + std::to_string(totals.max_pages) + " pages at once (bound " + std::to_string(pages) + ")");
    if (totals.max_kmalloc_bytes > KMALLOC_BOUND)
        failures.add("the drivers held " + std::to_string(totals.max_kmalloc_bytes) + " bytes of kmalloc at once (bound " +
                     std::to_string(KMALLOC_BOUND) + ")");
    if (totals.max_vmalloc_bytes > VMALLOC_BOUND)
        failures.add("the drivers held " + std::to_string(totals.max_vmalloc_bytes) + " bytes of vmalloc at once (bound " +
                     std::to_string(VMALLOC_BOUND) + ")");
}

void run_partitions(const PartitionContext &ctx, std::uint64_t seed, double seconds, std::uint64_t *writes,
                    std::uint64_t *written)
{
    std::vector<std::unique_ptr<PartitionSoak>> parts;
    for (std::size_t i = 0; i < PARTITIONS.size(); ++i) {
        parts.push_back(std::make_unique<PartitionSoak>(ctx, static_cast<int>(i + 1), seed * 1000 + i));
        if (!parts.back()->setup())
            break;
    }
    MemorySampler units;
    KernelMemorySampler memory;
    StatusReader status(ctx.failures);
    units.start();
    memory.start();
    status.start();
    const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (auto &p : parts)
        threads.emplace_back([&p, deadline] { p->run_until(deadline); });
    for (std::thread &t : threads)
        t.join();
    units.stop();
    memory.stop();
    status.stop();
    ctx.totals.status_reads = status.reads();
    ctx.totals.memory_samples = units.samples();
    ctx.totals.max_block_units = units.max_bu();
    ctx.totals.max_pages = static_cast<std::uint64_t>(memory.max_pages());
    ctx.totals.max_kmalloc_bytes = static_cast<std::uint64_t>(memory.max_kmalloc_bytes());
    ctx.totals.max_vmalloc_bytes = static_cast<std::uint64_t>(memory.max_vmalloc_bytes());
    check_bounds(ctx.totals, ctx.failures);
    for (auto &p : parts) {
        p->finish();
        *writes += p->writes();
        *written += p->bytes_written();
    }
}

int run(double seconds, std::uint64_t seed, const std::string &base)
{
    const fs::path dir = make_run_dir(base);
    if (dir.empty()) {
        std::fprintf(stderr, "cannot make a directory for the run\n");
        return 2;
    }
    auto disk = kern::sim_disk::create_memory("sda", DISK_SECTORS, PARTITIONS);
    auto save_disk = kern::sim_disk::create_memory("sdz", SAVE_DISK_SECTORS);
    if (!disk || !save_disk) {
        std::fprintf(stderr, "cannot create the disks\n");
        return 2;
    }
    const kern::mem_usage before = kern::mem_usage_now();
    Totals totals;
    Failures failures;
    std::uint64_t writes = 0, written = 0;
    bool memory_returned = false;
    {
        DriverHost host;
        std::string err;
        if (!host.load(&err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 2;
        }
        if (const int e = kern::request_module(RESTORE_DRIVER_NAME); e != 0) {
            std::fprintf(stderr, "loading the restore driver failed: %d\n", e);
            return 2;
        }
        RestoreGate gate;
        const PartitionContext ctx{*disk, *save_disk, dir, totals, failures, gate};
        run_partitions(ctx, seed, seconds, &writes, &written);
        kern::unlink_node(RESTORE_CONTROL_NODE);
        if (const int e = kern::delete_module(RESTORE_DRIVER_NAME); e != 0)
            failures.add("unloading the restore driver failed: " + std::to_string(e));
        if (const int e = host.unload(); e != 0)
            failures.add("unloading the snapshot driver failed: " + std::to_string(e));
        const kern::mem_usage after = kern::mem_usage_now();
        memory_returned = after.kmalloc_objects == before.kmalloc_objects &&
                          after.vmalloc_objects == before.vmalloc_objects && after.pages == before.pages &&
                          kern::open_fd_count() == 0;
        if (!memory_returned)
            failures.add("the drivers kept memory or descriptors after their unload");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    print_report(seconds, seed, totals, writes, written, memory_returned, failures);
    return failures.count() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"zepsoak: a bounded stress run of the snapshot and live-restore drivers"};
    double seconds = 180;
    std::uint64_t seed = 1;
    std::string dir;
    app.add_option("--seconds", seconds, "how long the partitions' turns run")->check(CLI::PositiveNumber);
    app.add_option("--seed", seed, "seed of every random choice");
    app.add_option("--dir", dir, "where the backup stores go (default: $TMPDIR or /tmp)");
    CLI11_PARSE(app, argc, argv);
    kern::log_echo(std::getenv("ZEP_ECHO") != nullptr);
    return run(seconds, seed, dir);
}
