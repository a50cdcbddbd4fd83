// zepbackup: full and incremental backups of live volumes through the snapshot driver.
//
// With no arguments it runs a demonstration end to end: a file-backed disk with two partitions
// under a writer workload, a full and then incremental backups of each partition, every point in
// time restored from its chain and compared byte for byte with the partition's contents at the
// snapshot instant, and a report of sizes, throughput, driver memory and checks.
//
// Subcommands work on an image file of the user's choosing:
//   zepbackup backup  --image disk.img [--part START:LEN ...] [--volume N] --store DIR
//   zepbackup restore --store DIR [--backup UUID | --seq N] --output out.img
//   zepbackup verify  --store DIR
//   zepbackup status  [--image disk.img ...] [--store DIR]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/control.h"
#include "agent/host.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"
#include "kern/syscalls.h"
#include "agent/volume.h"
#include "agent/workload.h"

namespace fs = std::filesystem;
using namespace zepagent;
using steady = std::chrono::steady_clock;

namespace {

// Drives the driver host, the protected volumes and the backup stores from the command line. main
// parses options into locals and hands them to run_demo or one of the cmd_ functions, whose return
// value becomes the exit status: 0 for success, 1 when a backup, restore or check failed, 2 when
// the work could not be set up. Functions that need the driver keep one order: attach the disk if
// there is one, load the driver host, then open a session on a volume. Their locals are therefore
// destroyed in the reverse order. Results go to stdout, errors and the progress bar to stderr.
constexpr double MiB = 1024.0 * 1024.0;

// Seconds on the monotonic clock, so a change of the wall clock during a run does not disturb the
// measured times.
double since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

// MiB per second. A zero duration gives 0 rather than a division by zero, which happens in the
// report when no backup of a kind succeeded and both its sums stayed 0.
double rate(double bytes, double seconds) { return seconds > 0 ? bytes / MiB / seconds : 0.0; }

// ------------------------------------------------------------------------------------------------
// A textual progress bar on stderr.
// ------------------------------------------------------------------------------------------------

class ProgressBar {
public:
    // A disabled bar keeps the same interface but draws nothing, so callers pass callback() on
    // without testing whether a terminal is there.
    ProgressBar(std::string label, bool enabled) : label_(std::move(label)), enabled_(enabled) {}
    ~ProgressBar() { finish(); }

    // Redraws the bar in place: the carriage return in the format moves to the start of the line,
    // and no newline is written until finish(). It returns true on every path, so the bar itself
    // never asks the running operation for anything different.
    bool update(std::uint64_t done, std::uint64_t total)
    {
        if (!enabled_)
            return true;
        const auto now = steady::now();
        // Limits redraws to one per 100 ms, since callbacks may come far more often than a
        // terminal can usefully show. The first call passes because shown_ is still false, and a
        // call with done == total passes so that the bar ends at 100%.
        if (done < total && shown_ && now - last_ < std::chrono::milliseconds(100))
            return true;
        last_ = now;
        shown_ = true;
        const int width = 40;
        // An empty job (total 0) counts as complete and shows a full bar instead of dividing by
        // zero. For done 25 of total 100, f is 0.25 and fill is 10: ten '#' padded with thirty
        // dots.
        const double f = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
        const int fill = static_cast<int>(f * width);
        std::string bar(static_cast<std::size_t>(fill), '#');
        // Pads a partial bar with dots. It would also cut a longer one back to 40 characters, so
        // the line keeps its width even if done exceeds total.
        bar.resize(width, '.');
        std::fprintf(stderr, "\r%-10s [%s] %5.1f%% %" PRIu64 "/%" PRIu64, label_.c_str(), bar.c_str(), f * 100.0, done,
                     total);
        std::fflush(stderr);
        return true;
    }
    // Ends the bar's line, so that the next message starts on a fresh one; callers therefore call
    // it before they print a result. It also disables the bar for good, which makes the second
    // call from the destructor harmless and leaves late updates without effect. A new operation
    // needs a new ProgressBar.
    void finish()
    {
        if (enabled_ && shown_)
            std::fprintf(stderr, "\n");
        shown_ = false;
        enabled_ = false;
    }
    // The returned callback holds a plain pointer to this bar, so the bar must outlive every use
    // of it and must not be moved in between.
    Progress callback()
    {
        return [this](std::uint64_t d, std::uint64_t t) { return update(d, t); };
    }

private:
    std::string label_;
    bool enabled_;
    bool shown_ = false;
    // Time of the last redraw; update() looks at it only once shown_ is set, so its initial value
    // does not matter.
    steady::time_point last_{};
};

// ------------------------------------------------------------------------------------------------
// Files
// ------------------------------------------------------------------------------------------------

bool write_all(int fd, const void *p, std::size_t len)
{
    const auto *c = static_cast<const std::uint8_t *>(p);
    while (len) {
        // write may accept fewer bytes than asked, for example 4096 of 65536; the loop then goes
        // on from the first unwritten byte.
        const ssize_t n = ::write(fd, c, len);
        if (n <= 0)
            return false;
        c += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly len bytes from the current file position. End of file before that counts as a
// failure, just like a read error, so on false the buffer may be partly filled.
bool read_all(int fd, void *p, std::size_t len)
{
    auto *c = static_cast<std::uint8_t *>(p);
    while (len) {
        const ssize_t n = ::read(fd, c, len);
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
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Works in pieces of 8 MiB so that a volume of any size needs the same memory. The
    // demonstration's second partition, 534769664 bytes, takes 64 passes, the last one of 6287360
    // bytes.
    std::vector<std::uint8_t> buf(8u << 20);
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < len;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - done));
        // read_raw takes its bytes from the backing store and not through the block device, so the
        // copy does not pass through the request queue that the snapshot driver hooks.
        ok = disk.read_raw(offset + done, buf.data(), n) && write_all(fd, buf.data(), n);
        done += n;
    }
    // close comes first in the expression so that the descriptor is released even after a failed
    // copy. An error that close reports also makes the copy count as failed.
    return ::close(fd) == 0 && ok;
}

// Compares two files byte for byte: "" when equal, else where they differ.
std::string compare_files(const fs::path &a, const fs::path &b)
{
    std::error_code ec;
    // The error_code overloads report a missing file through ec instead of throwing, so a lost
    // image becomes a failed check and does not end the program.
    const auto sa = fs::file_size(a, ec);
    if (ec)
        return "cannot read " + a.string();
    const auto sb = fs::file_size(b, ec);
    if (ec)
        return "cannot read " + b.string();
    if (sa != sb)
        return "sizes differ (" + std::to_string(sa) + " and " + std::to_string(sb) + " bytes)";
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    std::string result;
    if (fa < 0 || fb < 0) {
        result = "cannot open the files";
    } else {
        std::vector<std::uint8_t> ba(4u << 20), bb(4u << 20);
        for (std::uint64_t done = 0; done < sa && result.empty();) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ba.size(), sa - done));
            if (!read_all(fa, ba.data(), n) || !read_all(fb, bb.data(), n)) {
                result = "read error";
                break;
            }
            // The two buffers are compared as a whole first; the slower search for the position
            // runs only for a stretch that is known to differ, which is also why the while loop
            // below it must stop inside the buffer.
            if (std::memcmp(ba.data(), bb.data(), n) != 0) {
                std::size_t i = 0;
                while (ba[i] == bb[i])
                    ++i;
                std::uint64_t differing = 0;
                // Counts differing blocks within this 4 MiB stretch, not in the whole file,
                // because the outer loop ends at the first result. The min shortens the last
                // comparison when the file does not end on a block boundary.
                for (std::size_t k = 0; k < n; k += BLOCK_SIZE)
                    differing += std::memcmp(ba.data() + k, bb.data() + k, std::min<std::size_t>(BLOCK_SIZE, n - k)) != 0;
                result = "first difference at byte " + std::to_string(done + i) + " (block " +
                         std::to_string((done + i) / BLOCK_SIZE) + "), " + std::to_string(differing) +
                         " differing blocks in that stretch";
            }
            done += n;
        }
    }
    if (fa >= 0)
        ::close(fa);
    if (fb >= 0)
        ::close(fb);
    return result;
}

// Formats a byte count with a 1024-based unit: 1023 gives "1023 B", 1536 gives "1.5 KiB" and
// 1048576 gives "1.0 MiB". MiB is the largest unit, so a GiB prints as "1024.0 MiB".
std::string human(double bytes)
{
    char buf[32];
    if (bytes >= MiB)
        std::snprintf(buf, sizeof(buf), "%.1f MiB", bytes / MiB);
    else if (bytes >= 1024)
        std::snprintf(buf, sizeof(buf), "%.1f KiB", bytes / 1024);
    else
        std::snprintf(buf, sizeof(buf), "%.0f B", bytes);
    return buf;
}

// Reads a whole volume through the block layer in `chunk`-byte reads: the bytes per second.
double direct_read_rate(kern::dev_t dev, std::uint64_t bytes, std::size_t chunk)
{
    // Opened for reading with no holder, and released with the same mode below.
    kern::block_device *bdev = kern::blkdev_get_by_dev(dev, kern::FMODE_READ, nullptr);
    // A rate of 0 stands for a volume that could not be opened; the report then shows 0 for the
    // direct read and for the ratios based on it.
    if (kern::IS_ERR_OR_NULL(bdev))
        return 0;
    std::vector<std::uint8_t> buf(chunk);
    const auto t0 = steady::now();
    for (std::uint64_t pos = 0; pos < bytes;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, bytes - pos));
        // The block layer addresses 512-byte sectors, so the byte position is shifted right by 9:
        // position 65536 is sector 128. That needs pos to be a multiple of 512, which holds while
        // chunk is one.
        if (kern::blkdev_rw_sync(bdev, kern::REQ_OP_READ, pos >> 9, buf.data(), n) != 0)
            break;
        pos += n;
    }
    const double s = since(t0);
    kern::blkdev_put(bdev, kern::FMODE_READ);
    return static_cast<double>(bytes) / s;
}

// ------------------------------------------------------------------------------------------------
// The demonstration
// ------------------------------------------------------------------------------------------------

struct Check {
    // One line of the final report. Checks are collected during the run and printed together at
    // the end.
    std::string what;
    bool ok;
    // Explains a failure; the report leaves it out when ok is true, so it may be filled in either
    // way.
    std::string detail;
};

// Ties one backup to the reference copy taken at its snapshot instant, so that the restore phase
// can later compare the two without the live disk, which has changed since.
struct PointInTime {
    int volume;            // index of the partition
    int cycle;
    BackupReport report;
    // Path of the reference image: the partition's raw bytes as they were while its writers were
    // paused right after the take.
    fs::path oracle;
    std::uint64_t writer_bytes_during = 0;   // bytes the writers wrote during the copy phase
    // Length of the stretch in which writer_bytes_during was counted. Both stay 0 if the backup
    // ended before the writers were resumed by its callback, and so add nothing to the rate.
    double writer_seconds_during = 0;
};

// Where the demonstration keeps its disk, oracles, stores and restored images (about 7 GiB):
// a memory file system when one has the room, since the run writes several GiB.
std::string demo_base(const std::string &requested)
{
    if (!requested.empty())
        return requested;
    // An empty variable is treated like an unset one, here and for TMPDIR below. The order is: the
    // command-line choice, ZEPBACKUP_TMP, /dev/shm with at least 10 GiB available, TMPDIR, then
    // /tmp.
    if (const char *env = std::getenv("ZEPBACKUP_TMP"); env && *env)
        return env;
    std::error_code ec;
    const auto shm = fs::space("/dev/shm", ec);
    // Asks for 10 GiB although the run keeps about 7, which leaves room to spare. ec is set where
    // /dev/shm does not exist, and the search then goes on.
    if (!ec && shm.available >= (10ull << 30))
        return "/dev/shm";
    if (const char *env = std::getenv("TMPDIR"); env && *env)
        return env;
    return "/tmp";
}

// Runs the whole scenario in one pass: fill the disk, measure reads and writers without backups,
// run the backup cycles under load, then verify, restore, compare and report. Problems during
// setup return 2 at once; from the backup cycles on, they are recorded as failed checks and the
// run goes on to the report, which turns them into exit status 1.
int run_demo(bool keep, const std::string &base)
{
    const auto t_start = steady::now();
    std::vector<Check> checks;
    auto check = [&](const std::string &what, bool ok, const std::string &detail = "") {
        checks.push_back({what, ok, detail});
    };

    std::string tmpl = demo_base(base) + "/zepbackup-demo-XXXXXX";
    // mkdtemp replaces the XXXXXX in the string itself, which is why it gets the writable data()
    // and why tmpl holds the real path only after the call.
    if (!::mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "cannot make a temporary directory in %s\n", demo_base(base).c_str());
        return 2;
    }
    const fs::path tmp = tmpl;
    // Removes the directory on every return from here on. It is declared before the disk, the
    // driver host and the volumes, so it is destroyed after them and the files are no longer in
    // use by those objects when they are deleted. Removal errors are ignored, as a destructor has
    // nobody to report them to.
    struct Cleanup {
        fs::path dir;
        bool keep;
        ~Cleanup()
        {
            if (!keep) {
                std::error_code ec;
                fs::remove_all(dir, ec);
            }
        }
    } cleanup{tmp, keep};

    // A 1 GiB disk with two partitions; the second's length is not a whole number of blocks.
    const kern::sector_t disk_sectors = 2097152;
    // Each pair is start and length in sectors. The first partition ends at 2048 + 1048576 =
    // 1050624, exactly where the second starts. With 128 sectors to a 64 KiB block, the second
    // holds 8159 whole blocks and a last one of 120 sectors, which exercises the short block at
    // the end of a volume.
    const std::vector<kern::disk_partition> parts = {{2048, 1048576}, {1050624, 1044472}};
    auto disk = kern::sim_disk::create_file("sda", (tmp / "disk.img").string(), disk_sectors, parts);
    if (!disk) {
        std::fprintf(stderr, "cannot create the disk\n");
        return 2;
    }
    const int nvol = static_cast<int>(parts.size());
    std::vector<std::pair<std::string, double>> phases;
    auto t_phase = steady::now();
    // Closes the phase that has just ended and starts the next one, so it is called after the work
    // it names. The phases follow each other without a gap from the disk's creation up to the last
    // call.
    auto phase = [&](const std::string &name) {
        phases.emplace_back(name, since(t_phase));
        t_phase = steady::now();
    };
    for (int v = 0; v < nvol; ++v) {
        // Partition tables count sectors and the fill takes bytes, hence the factor 512. Different
        // seeds give the two partitions different data, so a mix-up between them would show in the
        // comparison.
        if (!fill_mixed(*disk, parts[v].start * 512, parts[v].nr_sects * 512, 1234 + static_cast<std::uint64_t>(v))) {
            std::fprintf(stderr, "cannot fill the disk\n");
            return 2;
        }
    }

    phase("filling the disk");
    // Loaded once the disk exists and before any volume is opened. Being declared after the disk,
    // it is also destroyed before it.
    DriverHost host;
    std::string err;
    if (!host.load(&err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }

    // Settings shared by both volumes; each volume later gets a copy with its own name.
    // queue_depth also enters the memory bound checked at the end, so the two change together.
    AgentConfig cfg;
    cfg.queue_depth = 32;
    cfg.preserved_memory = 16u << 20;
    cfg.read_chunk = 65536;
    const int cycles = 4;   // a full backup and three incremental ones per partition
    const int writer_threads = 1;

    std::printf("zepbackup demo: backups of two live partitions through the snapshot driver\n");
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

    // Baseline: reading each volume's bytes directly, as the backup reads them.
    std::vector<double> direct(static_cast<std::size_t>(nvol));
    // Measured before the writers start and before any session is installed, so it shows the plain
    // block layer. It uses the agent's read size to make the later ratios comparable.
    for (int v = 0; v < nvol; ++v)
        direct[static_cast<std::size_t>(v)] = direct_read_rate(disk->devt(v + 1), parts[v].nr_sects * 512, cfg.read_chunk);
    phase("direct reads");

    std::vector<std::unique_ptr<Workload>> writers;
    for (int v = 0; v < nvol; ++v) {
        WorkloadConfig wc;
        wc.dev = disk->devt(v + 1);
        wc.volume_bytes = parts[v].nr_sects * 512;
        wc.threads = writer_threads;
        wc.pause_us = 500;
        wc.seed = 77 + static_cast<std::uint64_t>(v);
        writers.push_back(std::make_unique<Workload>(wc));
    }
    // Sums the bytes of the writers on both partitions. The idle baseline and the figures taken
    // during backups both use this sum, so their ratio compares like with like.
    auto writer_bytes = [&] {
        std::uint64_t b = 0;
        for (auto &w : writers)
            b += w->bytes_written();
        return b;
    };
    // The writers run from here to the end of the backup cycles, also while the volumes are being
    // opened, so sessions are installed on disks already in use.
    for (auto &w : writers)
        w->start();

    // Writers' baseline: a stretch with no backup running.
    const std::uint64_t wb0 = writer_bytes();
    const auto tw0 = steady::now();
    // The time is measured around the sleep rather than taken as 1.5 s, since a sleep may last
    // longer than asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double writer_idle_rate = rate(static_cast<double>(writer_bytes() - wb0), since(tw0));
    phase("writers alone");

    std::vector<std::unique_ptr<ProtectedVolume>> vols;
    for (int v = 0; v < nvol; ++v) {
        AgentConfig c = cfg;
        c.name = "sda" + std::to_string(v + 1);
        // Each partition gets its own store directory, so the two backup chains stay apart and
        // each store can be verified for exactly one backup per cycle.
        auto pv = std::make_unique<ProtectedVolume>(disk->devt(v + 1), BackupStore(tmp / ("store-sda" + std::to_string(v + 1))), c);
        if (pv->open() != 0) {
            std::fprintf(stderr, "cannot protect sda%d: %s\n", v + 1, pv->error().c_str());
            return 2;
        }
        vols.push_back(std::move(pv));
    }

    MemorySampler sampler;
    double oracle_seconds = 0;
    sampler.start();
    std::vector<PointInTime> points;
    bool demo_failed = false;
    for (int c = 0; c < cycles && !demo_failed; ++c) {
        // Lets the writers change some blocks between two cycles, so the incremental backups have
        // something to copy. The first cycle needs no wait, since it is expected to be a full
        // backup.
        if (c > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
        for (int v = 0; v < nvol; ++v) {
            PointInTime pit;
            pit.volume = v;
            pit.cycle = c;
            pit.oracle = tmp / ("oracle-sda" + std::to_string(v + 1) + "-" + std::to_string(c) + ".img");
            Workload &w = *writers[static_cast<std::size_t>(v)];
            // The writers of this partition stand still from just before the take until its
            // contents at the snapshot instant are copied aside.
            bool paused = true;
            // The pause must come before backup(). A write that landed between the snapshot
            // instant and the copy would be in the oracle but not in the backup, and the
            // comparison would then fail for a correct backup. The other partition's writers keep
            // running.
            w.pause();
            bool oracle_ok = false;
            std::uint64_t wstart = 0;
            steady::time_point tstart;
            BackupOptions opt;
            // sda1 takes preserved blocks straight from the agent's store; sda2 reads them back
            // through the snapshot device, which asks the agent for each of them.
            opt.read_preserved_directly = v == 0;
            // Called by backup() once the snapshot is taken. It captures locals of this loop pass
            // by reference, which is valid because backup() is called in the same pass. The
            // writers are resumed before the counters are read, so the time spent on the oracle
            // copy stays out of the measured stretch.
            opt.after_take = [&](const zepctl::volinfo &) {
                const auto to = steady::now();
                oracle_ok = copy_raw_to_file(*disk, parts[v].start * 512, parts[v].nr_sects * 512, pit.oracle);
                oracle_seconds += since(to);
                w.resume();
                paused = false;
                wstart = writer_bytes();
                tstart = steady::now();
            };
            pit.report = vols[static_cast<std::size_t>(v)]->backup(opt);
            // If the backup failed before the snapshot, the callback has not run and the writers
            // would stand still for the rest of the demonstration. In that case they are resumed
            // here and no writer figures are recorded.
            if (paused)
                w.resume();
            else {
                pit.writer_seconds_during = since(tstart);
                pit.writer_bytes_during = writer_bytes() - wstart;
            }
            const auto &r = pit.report;
            // The strings built inside the argument list live until the end of the full
            // expression, so the pointers from c_str() stay valid for the whole printf call.
            std::printf("backup %d of sda%d: %s %s%s\n", c + 1, v + 1, r.ok ? "done," : "FAILED:",
                        r.ok ? kind_name(r.kind) : r.error.c_str(),
                        r.ok && r.kind == BackupKind::full ? (" (" + r.full_reason + ")").c_str() : "");
            std::fflush(stdout);
            check("backup " + std::to_string(c + 1) + " of sda" + std::to_string(v + 1), r.ok, r.error);
            // oracle_ok starts out false, so this check also fails when the callback never ran.
            check("oracle copy " + std::to_string(c + 1) + " of sda" + std::to_string(v + 1), oracle_ok);
            check("backup " + std::to_string(c + 1) + " of sda" + std::to_string(v + 1) + " is " +
                      (c == 0 ? "full" : "incremental"),
                  r.ok && r.kind == (c == 0 ? BackupKind::full : BackupKind::incremental), r.full_reason);
            // Stops further cycles but not the current one: if sda1 fails, sda2 is still backed up
            // in the same cycle. The store check later expects one backup per cycle, so an early
            // stop shows there as well.
            if (!r.ok)
                demo_failed = true;
            points.push_back(std::move(pit));
        }
    }
    // Sampling ends before the writers do, so the samples cover the time in which the driver had
    // to preserve blocks.
    sampler.stop();
    for (auto &w : writers)
        w->stop();
    phase("backup cycles");
    std::uint64_t writer_errors = 0, writes = 0;
    double max_write_ms = 0;
    for (auto &w : writers) {
        writer_errors += w->errors();
        writes += w->writes();
        max_write_ms = std::max(max_write_ms, w->max_write_ms());
    }
    check("writers saw no I/O error", writer_errors == 0, std::to_string(writer_errors) + " errors");
    // Read with the writers stopped and both sessions still open, so it shows what plain tracking
    // costs. The second reading, after the sessions are closed, is the one that must show no block
    // units.
    const DriverMemory mem_end = read_driver_memory();

    // Every backup store checks out, and every point in time restores to its oracle.
    for (int v = 0; v < nvol; ++v) {
        const BackupStore &store = vols[static_cast<std::size_t>(v)]->store();
        const VerifyResult vr = store.verify();
        std::string detail;
        // Collects the problems of the store as a whole and those of single backups into one text,
        // which the report prints if the check fails.
        for (const auto &p : vr.problems)
            detail += p + "; ";
        for (const auto &b : vr.backups)
            if (!b.ok)
                detail += b.uuid.hex() + ": " + b.detail + "; ";
        // A store that verifies but holds fewer than four backups fails too; without the count, a
        // lost backup could go unnoticed.
        check("store of sda" + std::to_string(v + 1) + " verifies (" + std::to_string(vr.backups.size()) + " backups)",
              vr.ok && vr.backups.size() == static_cast<std::size_t>(cycles), detail);
    }
    phase("verifying the stores");
    double restore_seconds = 0, restore_bytes = 0;
    for (const auto &p : points) {
        if (!p.report.ok)
            continue;
        // One file name serves all points in time. The image is removed at the end of each pass,
        // so at most one restored image takes up space beside the oracles.
        const fs::path img = tmp / "restored.img";
        const auto t0 = steady::now();
        const RestoreResult rr = vols[static_cast<std::size_t>(p.volume)]->store().restore(p.report.uuid, img);
        restore_seconds += since(t0);
        // rr.bytes and the time are added before the result is tested, so a failed restore counts
        // in the restore throughput with whatever it reports.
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
        fs::remove(img, ec);
    }

    phase("restoring and comparing");
    // Sessions must end before the next reading of the driver's memory, because the check below
    // expects the count of block units to have dropped to 0.
    for (auto &pv : vols)
        pv->close(true);
    const DriverMemory mem_after = read_driver_memory();
    // An unreadable meminfo fails the check instead of passing with a count of 0.
    check("the driver holds no block after the sessions ended", mem_after.valid && mem_after.bu_count == 0,
          mem_after.valid ? std::to_string(mem_after.bu_count) + " block units" : "meminfo unreadable");
    // The limit is the queue depth, plus one block unit per writer thread, plus a margin of 4: 32
    // + 2 * 1 + 4 = 38 block units, or about 2.4 MiB at 64 KiB each. It follows the configuration,
    // not the volume size, which is the point of the check.
    const std::uint64_t bound = static_cast<std::uint64_t>(cfg.queue_depth) + static_cast<std::uint64_t>(nvol * writer_threads) + 4;
    check("driver memory bounded by the queue depth (max " + std::to_string(sampler.max_bu()) + " block units <= " +
              std::to_string(bound) + ")",
          sampler.samples() > 0 && sampler.max_bu() <= bound, std::to_string(sampler.samples()) + " samples");

    // ---- report ----
    std::printf("\nbackups\n");
    std::printf("  %-4s %-5s %-12s %8s %11s %11s %7s %8s %7s %6s %s\n", "#", "vol", "kind", "changed", "stored", "read",
                "time", "MiB/s", "preserv", "asked", "uuid");
    double full_bytes = 0, full_secs = 0, inc_bytes = 0, inc_secs = 0, inc_volume_bytes = 0;
    double wr_bytes = 0, wr_secs = 0;
    for (const auto &p : points) {
        const auto &r = p.report;
        // A full backup is credited with the whole volume, an incremental one with its changed
        // blocks. A short last block counts as a whole one here, so the figure can be up to one
        // block too high.
        const double copied = static_cast<double>(r.kind == BackupKind::full ? r.volume_bytes : r.changed_blocks * BLOCK_SIZE);
        std::printf("  %-4d sda%-2d %-12s %8s %11s %11s %6.2fs %8.1f %7" PRIu64 " %6" PRIu64 " %.8s\n", p.cycle + 1,
                    p.volume + 1, kind_name(r.kind),
                    r.kind == BackupKind::full ? "all" : std::to_string(r.changed_blocks).c_str(),
                    human(static_cast<double>(r.bytes_stored)).c_str(), human(static_cast<double>(r.bytes_read)).c_str(),
                    r.copy_seconds, rate(copied, r.copy_seconds), r.preserved_blocks, r.data_requests,
                    r.ok ? r.uuid.hex().c_str() : "-");
        // A failed backup still gets its row, with "-" in place of the uuid, but stays out of the
        // totals, so the rates describe completed backups only.
        if (!r.ok)
            continue;
        if (r.kind == BackupKind::full) {
            full_bytes += copied;
            full_secs += r.copy_seconds;
        } else {
            inc_bytes += copied;
            inc_secs += r.copy_seconds;
            // Size of the volumes the incremental backups stand for, as opposed to the bytes they
            // copied. If 51 MiB of a 510 MiB volume changed and were copied in 0.5 s, the copy
            // rate is 102 MiB/s while the volume is covered at 1020 MiB/s.
            inc_volume_bytes += static_cast<double>(r.volume_bytes);
        }
        wr_bytes += static_cast<double>(p.writer_bytes_during);
        wr_secs += p.writer_seconds_during;
    }
    double direct_total = 0, direct_bytes = 0;
    for (int v = 0; v < nvol; ++v) {
        direct_bytes += static_cast<double>(parts[v].nr_sects * 512);
        // Turns each rate back into seconds and adds those up, because rates cannot be averaged
        // directly. 512 MiB at 1024 MiB/s and 510 MiB at 510 MiB/s take 0.5 s and 1 s, so the
        // combined rate is 1022 / 1.5, about 681 MiB/s.
        direct_total += static_cast<double>(parts[v].nr_sects * 512) / direct[static_cast<std::size_t>(v)];
    }
    const double direct_rate = rate(direct_bytes, direct_total);
    const double full_rate = rate(full_bytes, full_secs);
    const double inc_rate = rate(inc_bytes, inc_secs);
    const double wr_rate = rate(wr_bytes, wr_secs);
    std::printf("  (changed = blocks of 64 KiB in the driver's bitmap; preserv = blocks the driver preserved before\n"
                "   a write and handed to the agent; asked = blocks the snapshot asked back from the agent)\n");

    std::printf("\nthroughput (same run)\n");
    std::printf("  direct read of the volumes          %8.1f MiB/s\n", direct_rate);
    std::printf("  full backup (read+hash+compress)    %8.1f MiB/s   %.2fx the direct read, under writes\n", full_rate,
                direct_rate > 0 ? full_rate / direct_rate : 0.0);
    std::printf("  incremental backup (changed blocks) %8.1f MiB/s   %.2fx the direct read; covers the volume at %.1f MiB/s\n",
                inc_rate, direct_rate > 0 ? inc_rate / direct_rate : 0.0, rate(inc_volume_bytes, inc_secs));
    std::printf("  writers with no backup running      %8.1f MiB/s\n", writer_idle_rate);
    std::printf("  writers while a backup runs         %8.1f MiB/s   %.2fx (copy-before-write cost); longest write %.1f ms\n",
                wr_rate, writer_idle_rate > 0 ? wr_rate / writer_idle_rate : 0.0, max_write_ms);
    std::printf("  restore of every point in time      %8.1f MiB/s   (%s in %.1f s)\n", rate(restore_bytes, restore_seconds),
                human(restore_bytes).c_str(), restore_seconds);

    std::printf("\ndriver memory (/proc/zep/backup/meminfo)\n");
    std::printf("  block units at most %" PRIu64 " during the backups (%s; queue depth %d), %" PRIu64 " samples\n",
                sampler.max_bu(), human(static_cast<double>(sampler.max_bu() * BLOCK_SIZE)).c_str(), cfg.queue_depth,
                sampler.samples());
    if (mem_end.valid)
        std::printf("  with both sessions tracking: bu_count %" PRIu64 ", bitmaps %" PRIu64 " bytes, %" PRIu64 " pages\n",
                    mem_end.bu_count, mem_end.total_bitmap_len, mem_end.total_page_usage);
    std::printf("  writes: %" PRIu64 " (%s)\n", writes, human(static_cast<double>(writer_bytes())).c_str());

    std::printf("\ntime\n");
    for (const auto &p : phases)
        std::printf("  %-26s %6.1f s\n", p.first.c_str(), p.second);
    std::printf("  (of the backup cycles, %.1f s went to copying the oracles while the writers stood still)\n", oracle_seconds);

    std::printf("\nchecks\n");
    int failed = 0;
    for (const auto &c : checks) {
        std::printf("  [%s] %s%s%s\n", c.ok ? " ok " : "FAIL", c.what.c_str(), c.ok || c.detail.empty() ? "" : ": ",
                    c.ok ? "" : c.detail.c_str());
        // The bool converts to 0 or 1. This count decides the exit status, so a script can rely on
        // it without reading the report.
        failed += !c.ok;
    }
    std::printf("\n%d passed, %d failed (%.1f s)\n", static_cast<int>(checks.size()) - failed, failed, since(t_start));
    vols.clear();
    return failed ? 1 : 0;
}

// ------------------------------------------------------------------------------------------------
// Subcommands on a user's image file
// ------------------------------------------------------------------------------------------------

struct ImageOptions {
    std::string image;
    // Takes precedence over the size of an existing file. It may stay empty only when the image
    // already exists.
    std::string size;                 // for a new image: bytes, or with K/M/G
    std::vector<std::string> parts;   // START:LEN in sectors
    int volume = -1;                  // 0 = whole disk; default: 1 with partitions, else 0
};

// Registers the same options for several subcommands. CLI11 keeps references to the fields of o
// and fills them while parsing, so o must live until the parse is done.
void add_image_options(CLI::App *app, ImageOptions &o, bool required)
{
    auto *img = app->add_option("--image", o.image, "disk image file (created if missing, see --size)");
    if (required)
        img->required();
    app->add_option("--size", o.size, "size of a new image: bytes or a number with K, M or G");
    app->add_option("--part", o.parts, "a partition as START:LEN in 512-byte sectors (repeat for more)");
    app->add_option("--volume", o.volume, "the volume to use: 0 = whole disk, N = partition N");
}

// Reads a decimal number with an optional suffix that multiplies by a power of 1024: "512" gives
// 512 and "10G" gives 10 * 1073741824 = 10737418240. An empty string is refused, and *out is
// written only on success.
bool parse_size(const std::string &s, std::uint64_t *out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    std::uint64_t mul = 1;
    if (*end == 'K' || *end == 'k')
        mul = 1024;
    else if (*end == 'M' || *end == 'm')
        mul = 1024 * 1024;
    else if (*end == 'G' || *end == 'g')
        mul = 1024ull * 1024 * 1024;
    else if (*end != '\0')
        return false;
    *out = v * mul;
    return true;
}

// The attached disk with the volume chosen on it. It owns the disk, and dev refers to a device of
// that disk, so it must outlive whatever works on dev; callers declare it first for that reason.
struct AttachedImage {
    std::unique_ptr<kern::sim_disk> disk;
    int volume = 0;
    kern::dev_t dev = 0;
    // Length of the chosen volume, which is smaller than the image when a partition is used.
    std::uint64_t bytes = 0;
    std::string name;
};

// Resolves the options in order: image size, partitions, volume number, then the disk itself. On
// failure it sets *error and returns false; *out may already hold the volume number by then, but
// no disk.
bool attach_image(const ImageOptions &o, AttachedImage *out, std::string *error)
{
    std::uint64_t bytes = 0;
    std::error_code ec;
    if (!o.size.empty()) {
        if (!parse_size(o.size, &bytes)) {
            *error = "bad --size " + o.size;
            return false;
        }
    } else if (fs::exists(o.image, ec)) {
        bytes = fs::file_size(o.image, ec);
    }
    // Also catches the cases left over from above. Without --size, a missing image leaves bytes at
    // 0, and a failed file_size returns the largest 64-bit value, which is not a multiple of 512.
    if (bytes < 512 || bytes % 512) {
        *error = "the image needs a size of whole sectors (use --size for a new image)";
        return false;
    }
    std::vector<kern::disk_partition> parts;
    for (const auto &p : o.parts) {
        unsigned long long start = 0, len = 0;
        // Both numbers must be present, and a partition of length 0 is refused: "2048:1048576" is
        // accepted, "2048" and "2048:0" are not.
        if (std::sscanf(p.c_str(), "%llu:%llu", &start, &len) != 2 || len == 0) {
            *error = "bad --part " + p + " (want START:LEN in sectors)";
            return false;
        }
        parts.push_back({start, len});
    }
    // Without --volume, the first partition is used if any was given, else the whole disk. A
    // negative number counts as not given.
    out->volume = o.volume >= 0 ? o.volume : (parts.empty() ? 0 : 1);
    if (out->volume > static_cast<int>(parts.size())) {
        *error = "no partition " + std::to_string(out->volume);
        return false;
    }
    out->disk = kern::sim_disk::create_file("vda", o.image, bytes / 512, parts);
    if (!out->disk) {
        *error = "cannot attach " + o.image + " (check the partition table)";
        return false;
    }
    out->dev = out->disk->devt(out->volume);
    // Partition numbers start at 1 and the vector at 0, so volume 1 takes its length from
    // parts[0]. The check above has already ensured that the entry exists.
    out->bytes = out->volume == 0 ? bytes : parts[static_cast<std::size_t>(out->volume - 1)].nr_sects * 512;
    out->name = out->volume == 0 ? "vda" : "vda" + std::to_string(out->volume);
    return true;
}

// Descriptor 2 is stderr, where ProgressBar draws. A redirected stderr thus gets no bar unless it
// is forced.
bool want_progress(bool forced) { return forced || ::isatty(2); }

// Loads the snapshot driver for a subcommand: false after saying why.
bool load_driver(DriverHost &host)
{
    std::string err;
    if (host.load(&err))
        return true;
    std::fprintf(stderr, "zepbackup: %s\n", err.c_str());
    return false;
}

// Takes count backups in one session. The driver and the volume stay open between them, because
// later backups can be incremental only while change tracking goes on. A failed backup is counted
// and the loop continues, so one failure does not cost the remaining ones; the exit status is 1 if
// any failed.
int cmd_backup(const ImageOptions &io, const std::string &store_dir, bool full, int count, double interval, int depth,
               bool no_sync, bool progress, int test_writers)
{
    AttachedImage img;
    std::string err;
    if (!attach_image(io, &img, &err)) {
        std::fprintf(stderr, "zepbackup: %s\n", err.c_str());
        return 2;
    }
    DriverHost host;
    if (!load_driver(host))
        return 2;
    AgentConfig cfg;
    cfg.queue_depth = depth;
    cfg.name = img.name + " of " + io.image;
    cfg.sync = !no_sync;
    // Declared after the image and the driver host, so it is destroyed before both of them.
    ProtectedVolume vol(img.dev, BackupStore(store_dir), cfg);
    if (vol.open() != 0) {
        std::fprintf(stderr, "zepbackup: %s\n", vol.error().c_str());
        return 2;
    }
    std::unique_ptr<Workload> writers;
    if (test_writers > 0) {
        WorkloadConfig wc;
        wc.dev = img.dev;
        wc.volume_bytes = img.bytes;
        wc.threads = test_writers;
        wc.pause_us = 500;
        // Seeded from the clock, unlike the demonstration's fixed seeds, so separate runs
        // overwrite different ranges.
        wc.seed = static_cast<std::uint64_t>(std::time(nullptr));
        writers = std::make_unique<Workload>(wc);
        writers->start();
    }
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        // The interval runs from the end of one backup to the start of the next; the time a backup
        // takes is not subtracted.
        if (i > 0 && interval > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(interval));
        // A new bar for each backup, since finish() disables a bar for good.
        ProgressBar bar("backup", want_progress(progress));
        BackupOptions opt;
        // --full applies to the first backup of the run; the following ones may still be
        // incremental and build on it.
        opt.force_full = full && i == 0;
        opt.progress = bar.callback();
        const BackupReport r = vol.backup(opt);
        bar.finish();
        if (!r.ok) {
            std::fprintf(stderr, "zepbackup: backup failed: %s%s\n", r.error.c_str(),
                         r.chain_restarted ? " (the next backup will be full)" : "");
            ++failures;
            continue;
        }
        // The printed time is that of the whole backup, while the rate uses the copy phase alone,
        // so dividing the sizes by the time shown does not give the rate shown.
        std::printf("%s backup %s of %s: %" PRIu64 " blocks (%s stored) in %.2f s, %.1f MiB/s%s%s\n", kind_name(r.kind),
                    r.uuid.hex().c_str(), img.name.c_str(), r.blocks_stored, human(static_cast<double>(r.bytes_stored)).c_str(),
                    r.seconds,
                    rate(static_cast<double>(r.kind == BackupKind::full ? r.volume_bytes : r.changed_blocks * BLOCK_SIZE),
                         r.copy_seconds),
                    r.full_reason.empty() ? "" : "; full because: ", r.full_reason.c_str());
    }
    // The writers stop before the session is closed, and their totals are read after the stop so
    // that they are final.
    if (writers) {
        writers->stop();
        std::printf("test writers wrote %s in %" PRIu64 " writes\n", human(static_cast<double>(writers->bytes_written())).c_str(),
                    writers->writes());
    }
    vol.close(true);
    return failures ? 1 : 0;
}

// Chooses a backup by uuid prefix, else by number, else the last in the store's list. A prefix
// wins if both are given, and a number of 0 or less counts as not given. On nullopt, *error says
// why.
std::optional<Manifest> pick_backup(const BackupStore &store, const std::string &uuid_prefix, int seq, std::string *error)
{
    const auto all = store.list();
    if (all.empty()) {
        *error = "the store has no backup";
        return std::nullopt;
    }
    if (!uuid_prefix.empty()) {
        std::optional<Manifest> found;
        for (const auto &m : all) {
            // rfind with position 0 can match only at the start, which makes it a prefix test. The
            // loop goes on after a match, because a second match makes the prefix ambiguous and is
            // refused rather than settled by order.
            if (m.uuid.hex().rfind(uuid_prefix, 0) == 0) {
                if (found) {
                    *error = "more than one backup starts with " + uuid_prefix;
                    return std::nullopt;
                }
                found = m;
            }
        }
        if (!found)
            *error = "no backup " + uuid_prefix;
        return found;
    }
    if (seq > 0) {
        for (const auto &m : all)
            if (m.seq == static_cast<std::uint64_t>(seq))
                return m;
        *error = "no backup number " + std::to_string(seq);
        return std::nullopt;
    }
    return all.back();
}

// Returns 2 when no single backup could be chosen, before the output is touched, and 1 when the
// restore itself failed.
int cmd_restore(const std::string &store_dir, const std::string &uuid, int seq, const std::string &output, bool progress)
{
    BackupStore store(store_dir);
    std::string err;
    const auto m = pick_backup(store, uuid, seq, &err);
    if (!m) {
        std::fprintf(stderr, "zepbackup: %s\n", err.c_str());
        return 2;
    }
    ProgressBar bar("restore", want_progress(progress));
    const auto t0 = steady::now();
    const RestoreResult r = store.restore(m->uuid, output, bar.callback(), true);
    // Ends the bar's line before either message below is printed. The error message goes to the
    // same stream as the bar and would otherwise continue on its line.
    bar.finish();
    if (!r.ok) {
        std::fprintf(stderr, "zepbackup: restore failed: %s\n", r.error.c_str());
        return 1;
    }
    std::printf("restored backup %s (%s, %s) from a chain of %zu into %s: %s in %.2f s\n", m->uuid.hex().c_str(),
                kind_name(m->kind), m->time_text.c_str(), r.chain.size(), output.c_str(),
                human(static_cast<double>(r.bytes)).c_str(), since(t0));
    return 0;
}

// Prints every backup with its state before the summary, so the listing names the damaged ones and
// does not stop at the first. Problems that belong to the store as a whole follow as separate
// lines.
int cmd_verify(const std::string &store_dir, bool progress)
{
    BackupStore store(store_dir);
    ProgressBar bar("verify", want_progress(progress));
    const VerifyResult r = store.verify(bar.callback());
    bar.finish();
    for (const auto &b : r.backups)
        std::printf("%-4s %06" PRIu64 " %s %-11s %s\n", b.ok ? "ok" : "BAD", b.seq, b.uuid.hex().c_str(), kind_name(b.kind),
                    b.detail.c_str());
    for (const auto &p : r.problems)
        std::printf("BAD  %s\n", p.c_str());
    std::printf("%s: %zu backups\n", r.ok ? "store verified" : "store has problems", r.backups.size());
    return r.ok ? 0 : 1;
}

int cmd_status(const ImageOptions &io, const std::string &store_dir)
{
    AttachedImage img;
    std::string err;
    // The image is optional here; without one, img.disk stays null and the steps that need a
    // volume are skipped.
    if (!io.image.empty() && !attach_image(io, &img, &err)) {
        std::fprintf(stderr, "zepbackup: %s\n", err.c_str());
        return 2;
    }
    DriverHost host;
    if (!load_driver(host))
        return 2;
    // A session on the volume shows what the driver keeps for it.
    Fd installer;
    if (img.disk) {
        installer = open_control();
        zepctl::devno d{kern::MAJOR(img.dev), kern::MINOR(img.dev)};
        // Installs a session without taking a snapshot, so the views below have an entry for this
        // volume. The result is not tested, and the views are printed either way.
        control_ioctl(installer.get(), zepctl::ZEPCTL_IOC_INSTALL_DEV, &d);
    }
    // The driver's status views are switched on before they are read.
    if (enable_status_output() != 0) {
        std::fprintf(stderr, "zepbackup: cannot turn on the driver's status output\n");
        return 2;
    }
    for (const char *view : {"global_info", "sess_info", "meminfo"}) {
        std::printf("== %s/%s\n%s", PROC_DIR, view, read_proc_file(std::string(PROC_DIR) + "/" + view).c_str());
    }
    // The session is removed only after the views have been read, or they would no longer show it.
    // Without an image there is no handle and nothing to undo.
    if (installer.valid())
        control_ioctl(installer.get(), zepctl::ZEPCTL_IOC_UNINSTALL_DEV, nullptr);
    if (!store_dir.empty()) {
        BackupStore store(store_dir);
        std::printf("== store %s\n", store_dir.c_str());
        for (const auto &m : store.list())
            std::printf("%06" PRIu64 " %s %-11s %s %s, %s stored%s%s\n", m.seq, m.uuid.hex().c_str(), kind_name(m.kind),
                        m.time_text.c_str(), human(static_cast<double>(m.volume_length)).c_str(),
                        human(static_cast<double>(m.data_bytes)).c_str(), m.is_full() ? "" : ", parent ",
                        m.is_full() ? "" : m.parent.hex().c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Skips option parsing, so the bare command runs the demonstration with its defaults: the
    // directory is removed afterwards and its place is chosen by demo_base.
    if (argc == 1)
        return run_demo(false, "");

    CLI::App app{"zepbackup: full and incremental backups of live volumes through the zepctl snapshot driver.\n"
                 "With no arguments, runs a demonstration on a temporary disk and prints a report."};
    // Accepts no subcommand or one. Two in a single call are refused, so at most one of the tests
    // after the parse is true.
    app.require_subcommand(0, 1);

    bool demo_keep = false;
    std::string demo_tmp;
    auto *demo = app.add_subcommand("demo", "run the demonstration (what zepbackup does with no arguments)");
    demo->add_flag("--keep", demo_keep, "keep the temporary directory");
    demo->add_option("--tmp", demo_tmp, "where to make the temporary directory (needs about 7 GiB; default: /dev/shm "
                                        "when it has room, else $TMPDIR or /tmp; also $ZEPBACKUP_TMP)");

    // Each subcommand has its own set of variables with its own prefix, which keeps the defaults
    // apart. They are bound by reference, so they must stay in scope until the chosen function has
    // returned.
    ImageOptions bio;
    std::string b_store;
    bool b_full = false, b_nosync = false, b_progress = false;
    int b_count = 1, b_depth = 64, b_writers = 0;
    double b_interval = 0;
    auto *backup = app.add_subcommand(
        "backup", "back up a volume of an image file. The driver tracks changed blocks only while this program runs, so "
                  "the first backup of a run is full; the later ones (--count) are incremental while the store's chain "
                  "holds.");
    add_image_options(backup, bio, true);
    backup->add_option("--store", b_store, "backup store directory")->required();
    backup->add_flag("--full", b_full, "make a full backup even if an incremental one is possible");
    backup->add_option("--count", b_count, "backups to take one after the other (the first may be full, the rest incremental)")
        ->check(CLI::PositiveNumber);
    backup->add_option("--interval", b_interval, "seconds between two backups");
    backup->add_option("--queue-depth", b_depth, "preserved blocks the driver may queue before writers wait");
    backup->add_flag("--no-sync", b_nosync, "do not flush backups to stable storage");
    backup->add_option("--test-writers", b_writers,
                       "run this many threads that overwrite random ranges of the volume while it is backed up "
                       "(DESTROYS its contents; for trying the tool out)");
    backup->add_flag("--progress", b_progress, "show a progress bar even when stderr is not a terminal");

    std::string r_store, r_uuid, r_out;
    // 0 means that no number was given, matching the test in pick_backup.
    int r_seq = 0;
    bool r_progress = false;
    auto *restore = app.add_subcommand("restore", "restore a point in time into an image file");
    restore->add_option("--store", r_store, "backup store directory")->required();
    restore->add_option("--backup", r_uuid, "the backup (uuid or its first digits); default: the latest");
    restore->add_option("--seq", r_seq, "the backup by its number in the store");
    restore->add_option("--output", r_out, "image file to write")->required();
    restore->add_flag("--progress", r_progress, "show a progress bar even when stderr is not a terminal");

    std::string v_store;
    bool v_progress = false;
    auto *verify = app.add_subcommand("verify", "check every backup of a store against its manifest and chain");
    verify->add_option("--store", v_store, "backup store directory")->required();
    verify->add_flag("--progress", v_progress, "show a progress bar even when stderr is not a terminal");

    ImageOptions sio;
    std::string s_store;
    auto *status = app.add_subcommand("status", "show the driver's /proc views (for a volume of an image, if given) and a store");
    add_image_options(status, sio, false);
    status->add_option("--store", s_store, "backup store directory to list");

    // The macro returns from main on a parse error and after --help, with the status CLI11
    // chooses. The code below therefore sees only complete, accepted options.
    CLI11_PARSE(app, argc, argv);

    // An App pointer's target converts to true if that subcommand was given on the command line.
    if (*demo)
        return run_demo(demo_keep, demo_tmp);
    if (*backup)
        return cmd_backup(bio, b_store, b_full, b_count, b_interval, b_depth, b_nosync, b_progress, b_writers);
    if (*restore)
        return cmd_restore(r_store, r_uuid, r_seq, r_out, r_progress);
    if (*verify)
        return cmd_verify(v_store, v_progress);
    if (*status)
        return cmd_status(sio, s_store);
    // Reached when the parse succeeded without a subcommand; the help text is shown and the status
    // is 0.
    std::printf("%s", app.help().c_str());
    return 0;
}
