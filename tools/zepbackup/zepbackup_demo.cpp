// zepbackup's demonstration: a file-backed disk with two partitions under a writer workload, a
// full and then incremental backups of each partition, every point in time restored from its
// chain and compared byte for byte with the partition's contents at the snapshot instant, and a
// report of sizes, throughput, driver memory and checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/control.h"
#include "agent/host.h"
#include "agent/volume.h"
#include "agent/workload.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"
#include "zepbackup.h"

namespace fs = std::filesystem;
using namespace zepagent;

namespace {

// ------------------------------------------------------------------------------------------------
// Files
// ------------------------------------------------------------------------------------------------

bool write_all(int fd, const void *p, std::size_t len)
{
    // The void pointer becomes a byte pointer so that it can be advanced by the count each write
    // reports.
    const auto *c = static_cast<const std::uint8_t *>(p);
    while (len) {
        // One write may take fewer bytes than asked, so the loop goes on from where it stopped
        // until nothing is left. A length of zero makes no call and succeeds.
        const ssize_t n = ::write(fd, c, len);
        // A return of zero counts as failure too, since going on without progress could loop
        // forever.
        if (n <= 0)
            return false;
        c += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *p, std::size_t len)
{
    auto *c = static_cast<std::uint8_t *>(p);
    while (len) {
        const ssize_t n = ::read(fd, c, len);
        // Zero means the end of the file, so a file shorter than len is a failure, with the buffer
        // filled up to that point.
        if (n <= 0)
            return false;
        c += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies bytes [offset, offset + len) of a disk's backing store into a file.
bool copy_raw_to_file(const kern::sim_disk &disk, std::uint64_t offset, std::uint64_t len, const fs::path &out)
{
    // O_TRUNC empties a file already there, so an older and longer one cannot leave its tail
    // behind the new bytes.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The copy goes in pieces of 8 MiB. The second partition, 534,769,664 bytes long, takes 63
    // full pieces and a last one of 6,287,360 bytes, which the min below cuts to size.
    std::vector<std::uint8_t> buf(8u << 20);
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < len;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - done));
        // A piece that cannot be read is not written, and either failure ends the loop through ok.
        ok = disk.read_raw(offset + done, buf.data(), n) && write_all(fd, buf.data(), n);
        done += n;
    }
    // The close stands first in the expression so that it runs after a failed copy as well. An
    // error it reports also makes the copy fail.
    return ::close(fd) == 0 && ok;
}

// Compares two files byte for byte: "" when equal, else where they differ.
std::string compare_files(const fs::path &a, const fs::path &b)
{
    std::error_code ec;
    const auto sa = fs::file_size(a, ec);
    if (ec)
        return "cannot read " + a.string();
    const auto sb = fs::file_size(b, ec);
    if (ec)
        return "cannot read " + b.string();
    // Equal sizes are settled first, because the loop below takes sa as the length of both files.
    // Two empty files skip the loop and compare equal.
    if (sa != sb)
        return "sizes differ (" + std::to_string(sa) + " and " + std::to_string(sb) + " bytes)";
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    std::string result;
    if (fa < 0 || fb < 0) {
        result = "cannot open the files";
    } else {
        std::vector<std::uint8_t> ba(4u << 20), bb(4u << 20);
        // The comparison stops at the first 4 MiB stretch that differs or cannot be read, as
        // result is then no longer empty.
        for (std::uint64_t done = 0; done < sa && result.empty();) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ba.size(), sa - done));
            if (!read_all(fa, ba.data(), n) || !read_all(fb, bb.data(), n)) {
                result = "read error";
                break;
            }
            if (std::memcmp(ba.data(), bb.data(), n) != 0) {
                std::size_t i = 0;
                // This needs no bound: memcmp has just found a difference within the n bytes.
                while (ba[i] == bb[i])
                    ++i;
                std::uint64_t differing = 0;
                // Counts the unequal blocks of this stretch alone, not of the whole file. A
                // stretch starts on a block boundary, since 4 MiB is 64 blocks of 64 KiB, and the
                // min keeps a short last block inside the data read.
                for (std::size_t k = 0; k < n; k += BLOCK_SIZE)
                    differing += std::memcmp(ba.data() + k, bb.data() + k, std::min<std::size_t>(BLOCK_SIZE, n - k)) != 0;
                // The position adds the offset in the stretch to the bytes already compared. With
                // done = 4,194,304 and i = 70,000 it reports byte 4,264,304, which lies in block
                // 65.
                result = "first difference at byte " + std::to_string(done + i) + " (block " +
                         std::to_string((done + i) / BLOCK_SIZE) + "), " + std::to_string(differing) +
                         " differing blocks in that stretch";
            }
            done += n;
        }
    }
    // One file may have opened while the other did not, so each descriptor is tested by itself.
    if (fa >= 0)
        ::close(fa);
    if (fb >= 0)
        ::close(fb);
    return result;
}

// Reads a whole volume through the block layer in `chunk`-byte reads: the bytes per second.
double direct_read_rate(kern::dev_t dev, std::uint64_t bytes, std::size_t chunk)
{
    kern::block_device *bdev = kern::blkdev_get_by_dev(dev, kern::FMODE_READ, nullptr);
    // A device that cannot be opened gives the rate 0, which the report treats as no baseline.
    if (kern::IS_ERR_OR_NULL(bdev))
        return 0;
    std::vector<std::uint8_t> buf(chunk);
    const auto t0 = steady::now();
    for (std::uint64_t pos = 0; pos < bytes;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, bytes - pos));
        // The block layer counts in sectors of 512 bytes, hence the shift by 9: with a chunk of
        // 65,536 bytes, each step moves on by 128 sectors.
        if (kern::blkdev_rw_sync(bdev, kern::REQ_OP_READ, pos >> 9, buf.data(), n) != 0)
            break;
        pos += n;
    }
    const double s = since(t0);
    // The clock was read before this, so releasing the device is not part of the measured time.
    // The mode must match the one it was opened with.
    kern::blkdev_put(bdev, kern::FMODE_READ);
    return static_cast<double>(bytes) / s;
}

// ------------------------------------------------------------------------------------------------
// The demonstration
// ------------------------------------------------------------------------------------------------

// A 1 GiB disk with two partitions; the second's length is not a whole number of blocks.
constexpr kern::sector_t DISK_SECTORS = 2097152;
// Start and length in sectors. The first partition is 512 MiB and ends at sector 1,050,624, where
// the second begins. The second holds 8,159 whole blocks of 128 sectors and a tail of 120 sectors,
// which exercises the short last block in backup, restore and comparison.
const std::vector<kern::disk_partition> PARTITIONS = {{2048, 1048576}, {1050624, 1044472}};
constexpr int CYCLES = 4;   // a full backup and three incremental ones per partition
constexpr int WRITER_THREADS = 1;

using Check = DemoCheck;

// The record of one backup, filled by back_up and kept in Demo::points, where the restores and the
// report read it. Failed backups are kept too, so a reader has to look at report.ok before using
// the uuid.
struct PointInTime {
    int volume;            // index of the partition
    int cycle;
    BackupReport report;
    fs::path oracle;
    // Counts the writers of both partitions, and stays zero when the backup ended before its
    // after_take ran.
    std::uint64_t writer_bytes_during = 0;   // bytes the writers wrote during the copy phase
    double writer_seconds_during = 0;
};

// Where the demonstration keeps its disk, oracles, stores and restored images (about 7 GiB):
// a memory file system when one has the room, since the run writes several GiB.
std::string demo_base(const std::string &requested)
{
    // The places are tried in order: the caller's choice, ZEPBACKUP_TMP, /dev/shm, TMPDIR, then
    // /tmp. A variable set to an empty string counts as not set.
    if (!requested.empty())
        return requested;
    if (const char *env = std::getenv("ZEPBACKUP_TMP"); env && *env)
        return env;
    std::error_code ec;
    const auto shm = fs::space("/dev/shm", ec);
    // Asks for 10 GiB free, above the need of about 7 GiB, because filling a memory file system
    // would break the run midway. An error from space, as where /dev/shm does not exist, passes on
    // to the next choice.
    if (!ec && shm.available >= (10ull << 30))
        return "/dev/shm";
    if (const char *env = std::getenv("TMPDIR"); env && *env)
        return env;
    return "/tmp";
}

// Bytes and seconds of the copies of the backups that succeeded, by kind, and what the writers
// wrote meanwhile.
struct CopyTotals {
    // inc_bytes counts the changed blocks, inc_volume_bytes the full size of the volumes those
    // backups cover. Both are divided by inc_secs, giving the speed of copying and the speed of
    // covering the volume.
    double full_bytes, full_secs, inc_bytes, inc_secs, inc_volume_bytes;
    double wr_bytes, wr_secs;
};

// One run of the demonstration in its temporary directory, step by step: what it sets up, what
// it measures and what it checks.
struct Demo {
    Demo(fs::path dir, steady::time_point start, std::uint32_t latency)
        : tmp(std::move(dir)), t_start(start), store_latency_us(latency)
    {
    }

    // The whole run: 0 when every check held, 1 when one failed, 2 when it could not be set up.
    int run();

    bool make_disk();
    bool load_driver();
    void print_setup() const;
    void measure_direct_reads();
    void start_writers();
    void measure_idle_writers();
    bool protect_volumes();
    void run_cycles();
    PointInTime back_up(int v, int c);
    void stop_writers();
    void count_writes();
    void verify_stores();
    void restore_points();
    void live_restore();
    void end_sessions();
    void print_report() const;
    CopyTotals print_backups() const;
    void print_throughput(const CopyTotals &totals) const;
    void print_memory() const;
    void print_times() const;
    int print_checks() const;

    // Records an outcome and lets the run go on. The failures are counted at the end by
    // print_checks, which sets the exit status.
    void check(const std::string &what, bool ok, const std::string &detail = "") { checks.push_back({what, ok, detail}); }
    // Closes a phase: it is called after the work it names and charges it with the time since the
    // previous call. Work between two calls therefore belongs to the later name, as print_setup
    // does to "direct reads".
    void phase(const std::string &name)
    {
        phases.emplace_back(name, since(t_phase));
        t_phase = steady::now();
    }
    // The sum over both partitions' writers since they started. Callers that want an interval take
    // the difference of two readings.
    std::uint64_t writer_bytes() const
    {
        std::uint64_t b = 0;
        for (auto &w : writers)
            b += w->bytes_written();
        return b;
    }

    const fs::path tmp;
    const steady::time_point t_start;
    const std::uint32_t store_latency_us;
    const std::vector<kern::disk_partition> &parts = PARTITIONS;
    // parts, direct, writers and vols are indexed from 0, while devt() and the printed names count
    // partitions from 1, so index v goes with sda(v + 1).
    const int nvol = static_cast<int>(PARTITIONS.size());
    const int cycles = CYCLES;
    const int writer_threads = WRITER_THREADS;
    std::vector<Check> checks;
    std::vector<std::pair<std::string, double>> phases;
    steady::time_point t_phase = steady::now();

    // Torn down in the reverse order: the sessions, the writers, the driver, then the disk.
    std::unique_ptr<kern::sim_disk> disk;
    DriverHost host;
    AgentConfig cfg;
    // Bytes per second for each partition, unlike writer_idle_rate, which is in MiB per second.
    std::vector<double> direct;
    std::vector<std::unique_ptr<Workload>> writers;
    double writer_idle_rate = 0;
    std::vector<std::unique_ptr<ProtectedVolume>> vols;
    MemorySampler sampler;
    double oracle_seconds = 0;
    std::vector<PointInTime> points;

    std::uint64_t writer_errors = 0, writes = 0;
    double max_write_ms = 0;
    DriverMemory mem_end;
    double restore_seconds = 0, restore_bytes = 0;
    // Empty when there was no usable point for the live restore; the report then leaves that
    // section out.
    std::optional<LiveDemoFigures> live;
};

// The order matters. The direct reads come before the writers start, the writers run before the
// volumes are protected, and the stores, restores and live restore use the sessions in vols, which
// end_sessions closes. Once the volumes are protected, a failure becomes a failed check and no
// longer ends the run.
int Demo::run()
{
    if (!make_disk())
        return 2;
    phase("filling the disk");
    if (!load_driver())
        return 2;
    // These settings come before print_setup, which shows them, measure_direct_reads, which uses
    // read_chunk, and protect_volumes, which copies them into each session. The queue depth also
    // enters the memory bound checked in end_sessions.
    cfg.queue_depth = 32;
    cfg.preserved_memory = 16u << 20;
    cfg.read_chunk = 65536;
    print_setup();
    measure_direct_reads();
    phase("direct reads");
    start_writers();
    measure_idle_writers();
    phase("writers alone");
    if (!protect_volumes())
        return 2;
    run_cycles();
    stop_writers();
    phase("backup cycles");
    count_writes();
    verify_stores();
    phase("verifying the stores");
    restore_points();
    phase("restoring and comparing");
    live_restore();
    phase("live restore");
    end_sessions();
    print_report();
    const int failed = print_checks();
    vols.clear();
    return failed ? 1 : 0;
}

bool Demo::make_disk()
{
    disk = kern::sim_disk::create_file("sda", (tmp / "disk.img").string(), DISK_SECTORS, parts);
    if (!disk) {
        std::fprintf(stderr, "cannot create the disk\n");
        return false;
    }
    for (int v = 0; v < nvol; ++v) {
        // Sectors become bytes by the factor 512. The seeds, 1234 and 1235, differ by partition
        // and stay the same from run to run.
        if (!fill_mixed(*disk, parts[v].start * 512, parts[v].nr_sects * 512, 1234 + static_cast<std::uint64_t>(v))) {
            std::fprintf(stderr, "cannot fill the disk\n");
            return false;
        }
    }
    return true;
}

bool Demo::load_driver()
{
    std::string err;
    if (!host.load(&err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    return true;
}

void Demo::print_setup() const
{
    std::printf("zepbackup demo: backups of two live partitions through the snapshot driver, and a live restore\n");
    std::printf("  disk    1024 MiB file-backed, in %s\n", tmp.c_str());
    for (int v = 0; v < nvol; ++v)
        std::printf("  sda%d    %s at sector %llu (%llu sectors)\n", v + 1,
                    human(static_cast<double>(parts[v].nr_sects * 512)).c_str(),
                    static_cast<unsigned long long>(parts[v].start), static_cast<unsigned long long>(parts[v].nr_sects));
    std::printf("  agent   queue depth %d, preserved blocks in memory up to %s, reads of %s\n", cfg.queue_depth,
                human(static_cast<double>(cfg.preserved_memory)).c_str(), human(static_cast<double>(cfg.read_chunk)).c_str());
    std::printf("  writers %d per partition, 4-128 KiB random writes, 90%% to a hot eighth of the partition\n",
                writer_threads);
    std::printf("  preserved blocks: sda1 takes them from the agent's store, sda2 reads them back through the\n"
                "          snapshot device (the driver asks the agent for each)\n\n");
    std::fflush(stdout);
}

// Baseline: reading each volume's bytes directly, as the backup reads them.
void Demo::measure_direct_reads()
{
    direct.resize(static_cast<std::size_t>(nvol));
    // Uses the agent's own read size and runs with the disk otherwise idle, so the backup rates in
    // the report can be set against it.
    for (int v = 0; v < nvol; ++v)
        direct[static_cast<std::size_t>(v)] = direct_read_rate(disk->devt(v + 1), parts[v].nr_sects * 512, cfg.read_chunk);
}

void Demo::start_writers()
{
    for (int v = 0; v < nvol; ++v) {
        WorkloadConfig wc;
        wc.dev = disk->devt(v + 1);
        wc.volume_bytes = parts[v].nr_sects * 512;
        wc.threads = writer_threads;
        wc.pause_us = 500;
        wc.seed = 77 + static_cast<std::uint64_t>(v);
        writers.push_back(std::make_unique<Workload>(wc));
    }
    // Starts the writers after both have been built, so the idle measurement that follows covers
    // the two together.
    for (auto &w : writers)
        w->start();
}

// Writers' baseline: a stretch with no backup running.
void Demo::measure_idle_writers()
{
    // The writers are already running, so the rate comes from the growth of the counter, divided
    // by the time that really passed and not by the nominal 1.5 seconds.
    const std::uint64_t wb0 = writer_bytes();
    const auto tw0 = steady::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    writer_idle_rate = rate(static_cast<double>(writer_bytes() - wb0), since(tw0));
}

bool Demo::protect_volumes()
{
    for (int v = 0; v < nvol; ++v) {
        // Each session gets its own copy of the settings, because the name differs by volume.
        AgentConfig c = cfg;
        c.name = "sda" + std::to_string(v + 1);
        auto pv = std::make_unique<ProtectedVolume>(disk->devt(v + 1), BackupStore(tmp / ("store-sda" + std::to_string(v + 1))), c);
        if (pv->open() != 0) {
            std::fprintf(stderr, "cannot protect sda%d: %s\n", v + 1, pv->error().c_str());
            return false;
        }
        // Pushed in the order of v, which keeps vols[v] the session of partition v. A failed open
        // returns before this and ends the run, so later steps find a session for each partition.
        vols.push_back(std::move(pv));
    }
    return true;
}

void Demo::run_cycles()
{
    // Sampling runs from before the first backup until stop_writers, so the highest count it finds
    // covers each cycle.
    sampler.start();
    bool demo_failed = false;
    for (int c = 0; c < cycles && !demo_failed; ++c) {
        // Gives the writers time to change blocks, so that an incremental backup has something to
        // copy. The first cycle is a full backup and needs no wait.
        if (c > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
        for (int v = 0; v < nvol; ++v) {
            PointInTime pit = back_up(v, c);
            // Ends the outer loop alone: if sda1 fails in the second cycle, sda2 still gets its
            // backup of that cycle, and the third is not begun.
            if (!pit.report.ok)
                demo_failed = true;
            points.push_back(std::move(pit));
        }
    }
}

// One backup of partition v in cycle c, with its oracle: the partition's contents at the
// snapshot instant, copied aside while its writers stand still.
PointInTime Demo::back_up(int v, int c)
{
    PointInTime pit;
    pit.volume = v;
    pit.cycle = c;
    // The cycle is counted from 0 here, unlike in the printed lines: the first oracle of sda2 is
    // oracle-sda2-0.img.
    pit.oracle = tmp / ("oracle-sda" + std::to_string(v + 1) + "-" + std::to_string(c) + ".img");
    Workload &w = *writers[static_cast<std::size_t>(v)];
    // The writers of this partition stand still from just before the take until its
    // contents at the snapshot instant are copied aside.
    bool paused = true;
    w.pause();
    bool oracle_ok = false;
    std::uint64_t wstart = 0;
    steady::time_point tstart;
    BackupOptions opt;
    // sda1 takes preserved blocks straight from the agent's store; sda2 reads them back
    // through the snapshot device, which asks the agent for each of them.
    opt.read_preserved_directly = v == 0;
    // Called by backup() once the snapshot is taken. It captures locals by reference, so it must
    // not be called after back_up returns.
    opt.after_take = [&](const zepctl::volinfo &) {
        const auto to = steady::now();
        // Reads the live disk and not the snapshot, so the oracle does not depend on the driver
        // under test. The bytes are those of the snapshot instant because this partition's writers
        // are still paused.
        oracle_ok = copy_raw_to_file(*disk, parts[v].start * 512, parts[v].nr_sects * 512, pit.oracle);
        oracle_seconds += since(to);
        // The writers resume before the counter and the clock are read, so the time spent on the
        // oracle does not lower their measured rate.
        w.resume();
        paused = false;
        wstart = writer_bytes();
        tstart = steady::now();
    };
    pit.report = vols[static_cast<std::size_t>(v)]->backup(opt);
    // The backup ended without reaching after_take. Without this resume the writers would stand
    // still for the rest of the run.
    if (paused)
        w.resume();
    else {
        // Read right after backup() returns, before anything is printed, to keep the interval to
        // the copy phase.
        pit.writer_seconds_during = since(tstart);
        pit.writer_bytes_during = writer_bytes() - wstart;
    }
    const auto &r = pit.report;
    std::printf("backup %d of sda%d: %s %s%s\n", c + 1, v + 1, r.ok ? "done," : "FAILED:",
                r.ok ? kind_name(r.kind) : r.error.c_str(),
                r.ok && r.kind == BackupKind::full ? (" (" + r.full_reason + ")").c_str() : "");
    std::fflush(stdout);
    check("backup " + std::to_string(c + 1) + " of sda" + std::to_string(v + 1), r.ok, r.error);
    check("oracle copy " + std::to_string(c + 1) + " of sda" + std::to_string(v + 1), oracle_ok);
    // The first backup must be full and the later ones incremental. A later backup that falls back
    // to a full one fails here even though it succeeded, with the driver's or agent's reason as
    // the detail.
    check("backup " + std::to_string(c + 1) + " of sda" + std::to_string(v + 1) + " is " +
              (c == 0 ? "full" : "incremental"),
          r.ok && r.kind == (c == 0 ? BackupKind::full : BackupKind::incremental), r.full_reason);
    return pit;
}

void Demo::stop_writers()
{
    sampler.stop();
    for (auto &w : writers)
        w->stop();
}

void Demo::count_writes()
{
    for (auto &w : writers) {
        // Adds to the members, so this step may run once per demonstration.
        writer_errors += w->errors();
        writes += w->writes();
        max_write_ms = std::max(max_write_ms, w->max_write_ms());
    }
    check("writers saw no I/O error", writer_errors == 0, std::to_string(writer_errors) + " errors");
    // Taken while the sessions are still open, so it shows what tracking costs between backups.
    // end_sessions reads the figures again after closing them.
    mem_end = read_driver_memory();
}

// Every backup store checks out, and every point in time restores to its oracle.
void Demo::verify_stores()
{
    for (int v = 0; v < nvol; ++v) {
        const BackupStore &store = vols[static_cast<std::size_t>(v)]->store();
        const VerifyResult vr = store.verify();
        std::string detail;
        for (const auto &p : vr.problems)
            detail += p + "; ";
        for (const auto &b : vr.backups)
            if (!b.ok)
                detail += b.uuid.hex() + ": " + b.detail + "; ";
        // The store must also hold one backup per cycle, four in all. A run cut short by a failed
        // backup therefore fails this check even when the backups present are sound.
        check("store of sda" + std::to_string(v + 1) + " verifies (" + std::to_string(vr.backups.size()) + " backups)",
              vr.ok && vr.backups.size() == static_cast<std::size_t>(cycles), detail);
    }
}

void Demo::restore_points()
{
    for (const auto &p : points) {
        // A failed backup has nothing to restore, and its failure is already among the checks.
        if (!p.report.ok)
            continue;
        // One name serves each restore in turn and is removed after the comparison, so at most one
        // restored image takes up room at a time.
        const fs::path img = tmp / "restored.img";
        const auto t0 = steady::now();
        const RestoreResult rr = vols[static_cast<std::size_t>(p.volume)]->store().restore(p.report.uuid, img);
        restore_seconds += since(t0);
        restore_bytes += static_cast<double>(rr.bytes);
        std::string what = "restore of sda" + std::to_string(p.volume + 1) + " point " + std::to_string(p.cycle + 1) +
                           " (chain of " + std::to_string(rr.chain.size()) + ") equals the oracle";
        if (!rr.ok) {
            check(what, false, rr.error);
        } else {
            const std::string diff = compare_files(img, p.oracle);
            check(what, diff.empty(), diff);
        }
        std::error_code ec;
        // The error_code form does not throw, so a restore that left no file does not stop the
        // run.
        fs::remove(img, ec);
    }
}

// sda1 restored live from its second point, an earlier one than its last.
void Demo::live_restore()
{
    // The cycle is counted from 0, so 1 is the second point. It can be absent when a failure in
    // the first cycle stopped the backups.
    const auto p = std::find_if(points.begin(), points.end(), [](const PointInTime &x) { return x.volume == 0 && x.cycle == 1; });
    if (p == points.end() || !p->report.ok) {
        check("live restore: an earlier point of sda1 to restore", false);
        return;
    }
    // The values are matched to the fields of LiveDemoSetup by position. The disk, the store and
    // the session are held by reference, so setup must not outlive this Demo. Partition 1,
    // parts[0] and vols[0] are the same volume, sda1.
    const LiveDemoSetup setup{*disk, disk->devt(1), parts[0].start * 512, parts[0].nr_sects * 512, vols[0]->store(),
                              p->report.uuid, p->oracle, *vols[0], tmp, store_latency_us,
                              [this](std::uint64_t offset, std::uint64_t len, const fs::path &out) {
                                  return copy_raw_to_file(*disk, offset, len, out);
                              },
                              compare_files};
    // The live restore adds its own checks to the list, so they count towards the exit status.
    live = demo_live_restore(setup, checks);
}

void Demo::end_sessions()
{
    for (auto &pv : vols)
        pv->close(true);
    const DriverMemory mem_after = read_driver_memory();
    // An unreadable meminfo fails the check too, so missing figures are not taken for a count of
    // zero.
    check("the driver holds no block after the sessions ended", mem_after.valid && mem_after.bu_count == 0,
          mem_after.valid ? std::to_string(mem_after.bu_count) + " block units" : "meminfo unreadable");
    // The queue depth, one unit for each writer thread and a margin of 4: 32 + 2 + 4 = 38 block
    // units.
    const std::uint64_t bound = static_cast<std::uint64_t>(cfg.queue_depth) + static_cast<std::uint64_t>(nvol * writer_threads) + 4;
    // At least one sample is required, as otherwise a sampler that read nothing would pass with a
    // maximum of 0.
    check("driver memory bounded by the queue depth (max " + std::to_string(sampler.max_bu()) + " block units <= " +
              std::to_string(bound) + ")",
          sampler.samples() > 0 && sampler.max_bu() <= bound, std::to_string(sampler.samples()) + " samples");
}

void Demo::print_report() const
{
    // The table is printed first, since the argument is evaluated before the call, and its totals
    // feed the throughput section.
    print_throughput(print_backups());
    if (live)
        print_live_restore(*live, store_latency_us);
    print_memory();
    print_times();
}

CopyTotals Demo::print_backups() const
{
    std::printf("\nbackups\n");
    std::printf("  %-4s %-5s %-12s %8s %11s %11s %7s %8s %7s %6s %s\n", "#", "vol", "kind", "changed", "stored", "read",
                "time", "MiB/s", "preserv", "asked", "uuid");
    double full_bytes = 0, full_secs = 0, inc_bytes = 0, inc_secs = 0, inc_volume_bytes = 0;
    double wr_bytes = 0, wr_secs = 0;
    for (const auto &p : points) {
        const auto &r = p.report;
        // A full backup is credited with the whole volume, an incremental one with its changed
        // blocks. With 100 changed blocks that is 6.25 MiB, and a copy of 0.5 s shows as 12.5
        // MiB/s.
        const double copied = static_cast<double>(r.kind == BackupKind::full ? r.volume_bytes : r.changed_blocks * BLOCK_SIZE);
        // The strings from human, to_string and hex are temporaries that live until the end of
        // this statement, so their c_str() pointers may be used here but not kept.
        std::printf("  %-4d sda%-2d %-12s %8s %11s %11s %6.2fs %8.1f %7" PRIu64 " %6" PRIu64 " %.8s\n", p.cycle + 1,
                    p.volume + 1, kind_name(r.kind),
                    r.kind == BackupKind::full ? "all" : std::to_string(r.changed_blocks).c_str(),
                    human(static_cast<double>(r.bytes_stored)).c_str(), human(static_cast<double>(r.bytes_read)).c_str(),
                    r.copy_seconds, rate(copied, r.copy_seconds), r.preserved_blocks, r.data_requests,
                    r.ok ? r.uuid.hex().c_str() : "-");
        // Failed backups appear in the table but stay out of the totals, whose rates would
        // otherwise mix in incomplete copies.
        if (!r.ok)
            continue;
        if (r.kind == BackupKind::full) {
            full_bytes += copied;
            full_secs += r.copy_seconds;
        } else {
            inc_bytes += copied;
            inc_secs += r.copy_seconds;
            inc_volume_bytes += static_cast<double>(r.volume_bytes);
        }
        wr_bytes += static_cast<double>(p.writer_bytes_during);
        wr_secs += p.writer_seconds_during;
    }
    std::printf("  (changed = blocks of 64 KiB in the driver's bitmap; preserv = blocks the driver preserved before\n"
                "   a write and handed to the agent; asked = blocks the snapshot asked back from the agent)\n");
    // The values must follow the field order of CopyTotals. They are all doubles, so the compiler
    // would not notice two swapped; the unpacking in print_throughput relies on the same order.
    return {full_bytes, full_secs, inc_bytes, inc_secs, inc_volume_bytes, wr_bytes, wr_secs};
}

void Demo::print_throughput(const CopyTotals &totals) const
{
    const auto &[full_bytes, full_secs, inc_bytes, inc_secs, inc_volume_bytes, wr_bytes, wr_secs] = totals;
    double direct_total = 0, direct_bytes = 0;
    for (int v = 0; v < nvol; ++v) {
        direct_bytes += static_cast<double>(parts[v].nr_sects * 512);
        // Adds up seconds, so the combined rate is total bytes over total time and not the mean of
        // two rates. With 512 MiB at 1024 MiB/s and 510 MiB at 510 MiB/s, the time is 1.5 s and
        // the rate about 681 MiB/s, where the mean would say 767.
        direct_total += static_cast<double>(parts[v].nr_sects * 512) / direct[static_cast<std::size_t>(v)];
    }
    const double direct_rate = rate(direct_bytes, direct_total);
    const double full_rate = rate(full_bytes, full_secs);
    const double inc_rate = rate(inc_bytes, inc_secs);
    const double wr_rate = rate(wr_bytes, wr_secs);

    std::printf("\nthroughput (same run)\n");
    std::printf("  direct read of the volumes          %8.1f MiB/s\n", direct_rate);
    std::printf("  full backup (read+hash+compress)    %8.1f MiB/s   %.2fx the direct read, under writes\n", full_rate,
                direct_rate > 0 ? full_rate / direct_rate : 0.0);
    // Two speeds over the same seconds: 20 MiB of changes on a 512 MiB volume in 0.1 s is 200
    // MiB/s of copying and covers the volume at 5120 MiB/s.
    std::printf("  incremental backup (changed blocks) %8.1f MiB/s   %.2fx the direct read; covers the volume at %.1f MiB/s\n",
                inc_rate, direct_rate > 0 ? inc_rate / direct_rate : 0.0, rate(inc_volume_bytes, inc_secs));
    std::printf("  writers with no backup running      %8.1f MiB/s\n", writer_idle_rate);
    std::printf("  writers while a backup runs         %8.1f MiB/s   %.2fx (copy-before-write cost); longest write %.1f ms\n",
                wr_rate, writer_idle_rate > 0 ? wr_rate / writer_idle_rate : 0.0, max_write_ms);
    std::printf("  restore of every point in time      %8.1f MiB/s   (%s in %.1f s)\n", rate(restore_bytes, restore_seconds),
                human(restore_bytes).c_str(), restore_seconds);
}

void Demo::print_memory() const
{
    std::printf("\ndriver memory (/proc/zep/backup/meminfo)\n");
    // The units are turned into bytes at one block each, so a maximum of 38 would print as 2.4
    // MiB.
    std::printf("  block units at most %" PRIu64 " during the backups (%s; queue depth %d), %" PRIu64 " samples\n",
                sampler.max_bu(), human(static_cast<double>(sampler.max_bu() * BLOCK_SIZE)).c_str(), cfg.queue_depth,
                sampler.samples());
    if (mem_end.valid)
        std::printf("  with both sessions tracking: bu_count %" PRIu64 ", bitmaps %" PRIu64 " bytes, %" PRIu64 " pages\n",
                    mem_end.bu_count, mem_end.total_bitmap_len, mem_end.total_page_usage);
    std::printf("  writes: %" PRIu64 " (%s)\n", writes, human(static_cast<double>(writer_bytes())).c_str());
}

void Demo::print_times() const
{
    std::printf("\ntime\n");
    for (const auto &p : phases)
        std::printf("  %-26s %6.1f s\n", p.first.c_str(), p.second);
    std::printf("  (of the backup cycles, %.1f s went to copying the oracles while the writers stood still)\n", oracle_seconds);
}

// The checks one by one and their count: the number that failed.
int Demo::print_checks() const
{
    std::printf("\nchecks\n");
    int failed = 0;
    for (const auto &c : checks) {
        std::printf("  [%s] %s%s%s\n", c.ok ? " ok " : "FAIL", c.what.c_str(), c.ok || c.detail.empty() ? "" : ": ",
                    c.ok ? "" : c.detail.c_str());
        // Adds 1 for a failed check and 0 for one that held.
        failed += !c.ok;
    }
    std::printf("\n%d passed, %d failed (%.1f s)\n", static_cast<int>(checks.size()) - failed, failed, since(t_start));
    return failed;
}

}  // namespace

int run_demo(bool keep, const std::string &base, std::uint32_t store_latency_us)
{
    // Taken before the directory is made, so the time printed at the end covers the whole run.
    const auto t_start = steady::now();
    // mkdtemp needs the six X at the end and replaces them in place, which is why it gets the
    // string's own buffer. Afterwards tmpl holds the real path.
    std::string tmpl = demo_base(base) + "/zepbackup-demo-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "cannot make a temporary directory in %s\n", demo_base(base).c_str());
        return 2;
    }
    const fs::path tmp = tmpl;
    // Declared before demo and so destroyed after it: the sessions, writers and disk are gone
    // before their files are removed. Being a destructor, it also runs when the setup fails and
    // run() returns early.
    struct Cleanup {
        fs::path dir;
        bool keep;
        ~Cleanup()
        {
            if (!keep) {
                // Removal errors are dropped, because an exception leaving a destructor would end
                // the program.
                std::error_code ec;
                fs::remove_all(dir, ec);
            }
        }
    } cleanup{tmp, keep};

    Demo demo(tmp, t_start, store_latency_us);
    return demo.run();
}
