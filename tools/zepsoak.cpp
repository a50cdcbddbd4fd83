// zepsoak: a bounded stress run of the snapshot driver under the reference agent.
//
// One memory disk with several partitions, each under its own writer threads and its own agent
// running backup cycles back to back. A cycle: the partition's writers stand still while the
// snapshot is taken and its contents at that instant are copied aside (the oracle); the writers
// go on; readers of the snapshot device check every byte they read against the oracle while the
// agent copies the backup (preserved blocks come through the data channel and, for some cycles,
// are read back through the snapshot device so the driver asks the agent for them); the snapshot
// is released with a result drawn from every kind the driver takes (done, failed, reset and plain
// values); every backup made is restored and compared with its oracle, and its kind (full or
// incremental) is checked against what the chain allows. Now and then an agent uninstalls its
// session and installs a new one. At the end the driver is unloaded and must have given back
// every object, page and descriptor.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/syscalls.h"
#include "agent/volume.h"
#include "agent/workload.h"
#include "zepctl/zepctl_def.h"

namespace fs = std::filesystem;
using namespace zepagent;
using steady = std::chrono::steady_clock;

namespace {

constexpr double MiB = 1024.0 * 1024.0;
constexpr std::size_t SECTOR = 512;

// Partitions of the soak disk: block-aligned ones and one whose last block is short.
const std::vector<kern::disk_partition> PARTITIONS = {{2048, 20480}, {22528, 16001}, {40960, 12288}};
// The last partition ends at sector 40960 + 12288 = 53248, so 2048 sectors stay free behind it. A
// partition added to the list must still end within this size.
constexpr kern::sector_t DISK_SECTORS = 55296;
constexpr int WRITER_THREADS = 2;          // per partition
constexpr int SNAPSHOT_READERS = 2;        // per snapshot
constexpr std::int32_t QUEUE_DEPTH = 16;   // preserved blocks queued before writers wait

// The agent threads of the partitions and the snapshot readers add to the atomic counters at the
// same time. The three plain fields need no atomics because run() sets them itself, once the
// status reader and the memory sampler have stopped.
struct Totals {
    std::atomic<std::uint64_t> cycles{0}, full{0}, incremental{0}, installs{0};
    std::atomic<std::uint64_t> released_done{0}, released_failed{0}, released_reset{0}, released_plain{0};
    std::atomic<std::uint64_t> snapshot_reads{0}, snapshot_bytes{0};
    std::atomic<std::uint64_t> restores{0}, restored_bytes{0};
    std::atomic<std::uint64_t> preserved_blocks{0}, data_requests{0};
    std::uint64_t status_reads = 0, memory_samples = 0, max_block_units = 0;
};

// One list shared by the threads of the run. An added failure does not stop the run; it makes the
// final result a FAIL.
class Failures {
public:
    void add(std::string what)
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Texts are kept up to the 50th, but the count goes on: with 60 failures, 50 lines are
        // printed and the result line says 60.
        if (list_.size() < 50)
            list_.push_back(std::move(what));
        ++count_;
    }
    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return count_;
    }
    void print() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const std::string &f : list_)
            std::printf("  FAILED: %s\n", f.c_str());
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> list_;
    std::size_t count_ = 0;
};

using Bytes = std::vector<std::uint8_t>;

// "" when equal, else where the first difference is.
std::string first_difference(const std::uint8_t *got, const std::uint8_t *want, std::size_t len, std::uint64_t base)
{
    // The equal case is settled here, which is what lets the search below run without a bound:
    // once memcmp() has found a difference, the loop must meet it before len. Both buffers must
    // hold at least len bytes.
    if (std::memcmp(got, want, len) == 0)
        return "";
    std::size_t i = 0;
    while (got[i] == want[i])
        ++i;
    // The base turns an index in the buffer into an offset in the volume. For a read that began at
    // sector 8, index 100 is reported as byte 8 * 512 + 100 = 4196.
    return "first difference at byte " + std::to_string(base + i) + " (block " +
           std::to_string((base + i) / BLOCK_SIZE) + ")";
}

// ------------------------------------------------------------------------------------------------
// Readers of one snapshot device, checking every read against the oracle.
// ------------------------------------------------------------------------------------------------

class SnapshotReaders {
public:
    // The volume name and the oracle are held by reference, so both must outlive the threads. In
    // VolumeSoak::cycle() the oracle is declared before the readers, so it is destroyed after the
    // destructor here has joined them.
    SnapshotReaders(const std::string &volume, const Bytes &oracle, Totals &totals, Failures &failures)
        : volume_(volume), oracle_(oracle), totals_(totals), failures_(failures)
    {
    }
    ~SnapshotReaders() { stop(); }

    // Each thread draws from its own generator, seeded with seed, seed + 1 and so on, so the
    // threads read different ranges and share no generator state.
    void start(kern::dev_t dev, int count, std::uint64_t seed)
    {
        stop_ = false;
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, dev, seed, i] { run(dev, seed + static_cast<std::uint64_t>(i)); });
    }
    // Can be called more than once: the hook before the release calls it and the destructor does
    // so again, finding no threads left to join. When it returns, the readers have also closed the
    // device, since run() does that before its thread ends.
    void stop()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
    }

private:
    void run(kern::dev_t dev, std::uint64_t seed)
    {
        kern::block_device *bdev = kern::blkdev_get_by_dev(dev, kern::FMODE_READ, nullptr);
        if (kern::IS_ERR_OR_NULL(bdev)) {
            failures_.add(volume_ + ": cannot open the snapshot device: " + std::to_string(kern::PTR_ERR(bdev)));
            return;
        }
        FastRandom rnd(seed);
        const std::uint64_t sectors = oracle_.size() / SECTOR;
        Bytes buf(256 * 1024);
        while (!stop_.load()) {
            const std::uint64_t first = rnd.below(sectors);
            // The length is 1 to 512 sectors, cut at the end of the volume. With 16001 sectors and
            // first = 15901, at most 100 sectors are read, so the last one is sector 16000 and the
            // comparison stays inside the oracle.
            const std::uint64_t count = 1 + rnd.below(std::min<std::uint64_t>(buf.size() / SECTOR, sectors - first));
            const std::size_t len = static_cast<std::size_t>(count * SECTOR);
            const int e = kern::blkdev_rw_sync(bdev, kern::REQ_OP_READ, first, buf.data(), len);
            if (e != 0) {
                failures_.add(volume_ + ": snapshot read at sector " + std::to_string(first) + " failed: " + std::to_string(e));
                // Leaves the loop rather than the function, so that the device is still put below.
                // This reader ends at its first failure, and the others go on.
                break;
            }
            const std::string diff = first_difference(buf.data(), oracle_.data() + first * SECTOR, len, first * SECTOR);
            if (!diff.empty()) {
                failures_.add(volume_ + ": snapshot read of " + std::to_string(len) + " bytes at sector " +
                              std::to_string(first) + " differs from the volume at the snapshot instant: " + diff);
                break;
            }
            // Counted after the comparison, so the report's figures hold only reads that matched.
            totals_.snapshot_reads.fetch_add(1);
            totals_.snapshot_bytes.fetch_add(len);
        }
        kern::blkdev_put(bdev, kern::FMODE_READ);
    }

    const std::string &volume_;
    const Bytes &oracle_;
    Totals &totals_;
    Failures &failures_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// ------------------------------------------------------------------------------------------------
// A reader of the driver's session and global status views, as a monitoring tool would be.
// ------------------------------------------------------------------------------------------------

class StatusReader {
public:
    explicit StatusReader(Failures &failures) : failures_(failures) {}
    ~StatusReader() { stop(); }

    void start()
    {
        // A failure here is recorded, but the thread starts all the same; its reads then show
        // whether the views can be read.
        if (const int e = enable_status_output(); e != 0)
            failures_.add("cannot turn on the status output: " + std::to_string(e));
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                for (const char *view : {"/sess_info", "/global_info"}) {
                    int err = 0;
                    read_proc_file(std::string(PROC_DIR) + view, &err);
                    if (err != 0) {
                        failures_.add(std::string("reading ") + view + " failed: " + std::to_string(err));
                        // Ends the thread at the first failed read. With a pause of about 1 ms
                        // between rounds, a lasting error would otherwise fill the failure list
                        // and crowd out the other messages.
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
        // The flag is not cleared again by start(), so a reader that was stopped cannot be started
        // a second time.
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

// ------------------------------------------------------------------------------------------------
// One partition: its writers and its agent.
// ------------------------------------------------------------------------------------------------

// What a cycle does beyond a plain backup.
struct CyclePlan {
    bool reinstall = false;
    bool force_full = false;
    bool read_preserved_directly = true;
    // Empty for a backup that is to be committed and released as done. A value means the backup is
    // to be abandoned and the snapshot released with that result, and check_cycle() then expects
    // the backup not to be ok.
    std::optional<std::int32_t> release_as;
};

// The main thread calls setup() and finish(), and one agent thread calls run_until() in between,
// joined before finish(). That order is why the expectation and the cycle number are kept without
// a lock.
class VolumeSoak {
public:
    // Partition numbers begin at 1 and the table at 0. Partition 2 gets the byte offset 22528 *
    // 512 = 11534336 and the length 16001 * 512 = 8192512. The directory is built from name_, so
    // name_ must stay declared before dir_, as members are initialised in the order of their
    // declaration.
    VolumeSoak(kern::sim_disk &disk, int partno, const fs::path &dir, std::uint64_t seed, Totals &totals,
               Failures &failures)
        : disk_(disk), partno_(partno), name_("sda" + std::to_string(partno)), dir_(dir / name_),
          offset_(PARTITIONS[static_cast<std::size_t>(partno - 1)].start * SECTOR),
          length_(PARTITIONS[static_cast<std::size_t>(partno - 1)].nr_sects * SECTOR), rnd_(seed),
          totals_(totals), failures_(failures)
    {
        WorkloadConfig wc;
        wc.dev = disk_.devt(partno_);
        wc.volume_bytes = length_;
        wc.threads = WRITER_THREADS;
        wc.max_io = 131072;
        wc.pause_us = 200;
        // Gives the writers a seed apart from the one used for the plans: a partition seed of 1000
        // becomes 31007.
        wc.seed = seed * 31 + 7;
        writers_ = std::make_unique<Workload>(wc);
    }

    // The partition is filled before the writers start, and they are already running when the
    // session is installed, so the driver has to take up a volume in use. On failure volume_ stays
    // null, which run_until() and finish() both allow for.
    bool setup()
    {
        if (!fill_mixed(disk_, offset_, length_, rnd_.next()))
            return fail("cannot fill the partition");
        writers_->start();
        return install();
    }

    // The deadline is looked at between cycles, so a cycle that has begun is completed and the run
    // lasts somewhat longer than asked. A null volume_, left by a failed install, ends the loop at
    // once.
    void run_until(steady::time_point deadline)
    {
        while (steady::now() < deadline && volume_)
            cycle(draw_plan());
    }

    void finish()
    {
        // The writers stop first, so that their error count is final when it is read and no write
        // of theirs meets the session while it is being closed.
        writers_->stop();
        if (writers_->errors())
            fail(std::to_string(writers_->errors()) + " writes failed");
        if (volume_)
            volume_->close(true);
        volume_.reset();
    }

    std::uint64_t writes() const { return writers_->writes(); }
    std::uint64_t bytes_written() const { return writers_->bytes_written(); }

private:
    // Returns false so that a caller can record the failure and leave with one statement, as
    // setup() does.
    bool fail(const std::string &what)
    {
        failures_.add(name_ + ": " + what);
        return false;
    }

    // Serves the first session and each reinstall; before a reinstall, cycle() closes the old
    // session. The store is emptied along with it, so the new chain has no earlier backup to build
    // on and its first one must be full.
    bool install()
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        AgentConfig config;
        config.name = name_;
        config.queue_depth = QUEUE_DEPTH;
        config.preserved_memory = 2u << 20;   // the rest spills to a file
        // Either 64 KiB or 128 KiB, drawn anew for each session.
        config.read_chunk = 65536u << rnd_.below(2);
        volume_ = std::make_unique<ProtectedVolume>(disk_.devt(partno_), BackupStore(dir_), config);
        if (volume_->open() != 0) {
            fail("cannot protect the volume: " + volume_->error());
            // A null volume_ is the sign that this partition has no session, and it makes
            // run_until() give up on it.
            volume_.reset();
            return false;
        }
        totals_.installs.fetch_add(1);
        expect_full_ = true;
        return true;
    }

    // About one cycle in 12 reinstalls, one in 16 forces a full backup, and half read preserved
    // blocks directly. The draws are independent, so these can fall together in one cycle.
    CyclePlan draw_plan()
    {
        CyclePlan p;
        p.reinstall = rnd_.below(12) == 0;
        p.force_full = rnd_.below(16) == 0;
        p.read_preserved_directly = rnd_.below(2) == 0;
        static const std::int32_t plain[] = {2, 7, 100, -9};
        // One draw from 0 to 99 picks the release: 0 to 11 is failed (12%), 12 to 19 reset (8%),
        // 20 to 29 one of the plain values (10%), and the other 70% leave the field empty for a
        // done release. A draw of 15, for example, gives a reset.
        const std::uint64_t r = rnd_.below(100);
        if (r < 12)
            p.release_as = zepctl::RESULT_BACKUP_FAILED;
        else if (r < 20)
            p.release_as = zepctl::RESULT_RESET;
        else if (r < 30)
            p.release_as = plain[rnd_.below(4)];
        return p;
    }

    void cycle(const CyclePlan &plan)
    {
        if (plan.reinstall) {
            volume_->close(true);
            if (!install())
                return;
        }
        // The writers must stand still from here until the snapshot is taken. A write between the
        // copy into the oracle and the snapshot would make correct reads and restores look wrong.
        writers_->pause();
        Bytes oracle(length_);
        // Read from the whole disk at the partition's byte offset, not through the partition's
        // device.
        if (!disk_.read_raw(offset_, oracle.data(), oracle.size())) {
            writers_->resume();
            fail("cannot capture the volume");
            return;
        }
        SnapshotReaders readers(name_, oracle, totals_, failures_);
        // Tells whether the hook below ran. If the backup fails before its snapshot is taken, the
        // hook is not reached and the writers have to be resumed after backup() returns, or the
        // next cycles would run without writes.
        bool resumed = false;
        BackupOptions options;
        options.force_full = plan.force_full;
        options.read_preserved_directly = plan.read_preserved_directly;
        options.release_as = plan.release_as;
        options.after_take = [&](const zepctl::volinfo &vi) {
            // Resumed before the readers start, so that the snapshot is read while the volume
            // changes underneath it; with the writers still paused, the reads would not test the
            // preserving of old blocks.
            writers_->resume();
            resumed = true;
            readers.start(kern::MKDEV(vi.zepssbd_major, vi.zepssbd_minor), SNAPSHOT_READERS, rnd_.next());
        };
        // The readers are joined and have closed the snapshot device by the time the release is
        // made, so the release cannot show up as a false read failure.
        options.before_release = [&] { readers.stop(); };
        const BackupReport r = volume_->backup(options);
        if (!resumed)
            writers_->resume();
        totals_.cycles.fetch_add(1);
        totals_.preserved_blocks.fetch_add(r.preserved_blocks);
        totals_.data_requests.fetch_add(r.data_requests);
        check_cycle(plan, r, oracle);
    }

    // Checks in order how the backup ended, whether the release was accepted, the kind of the
    // backup and, for a committed one, its restored contents. The first failed check ends the
    // cycle's checking, and the release is counted only after the first three have held.
    void check_cycle(const CyclePlan &plan, const BackupReport &r, const Bytes &oracle)
    {
        const std::string cycle = "cycle " + std::to_string(++cycles_) + ": ";
        const bool abandon = plan.release_as.has_value();
        if (!abandon && !r.ok) {
            fail(cycle + "backup failed: " + r.error);
            return;
        }
        // rfind() with position 0 tests for a prefix. The prefix matters: a backup that was to be
        // abandoned but broke for another reason is not ok either, and it must not pass as the
        // expected outcome.
        if (abandon && (r.ok || r.error.rfind("abandoned", 0) != 0)) {
            fail(cycle + "backup to abandon ended otherwise: " + (r.ok ? "committed" : r.error));
            return;
        }
        if (r.release_ret != 0) {
            fail(cycle + "the driver refused the release with result " + std::to_string(r.release_result) + ": " +
                 std::to_string(r.release_ret));
            return;
        }
        // Uses the expectation left by the earlier cycles, so it has to come before the update
        // below. If a new session's first backup is released as failed, the expectation stays
        // full. If a forced full one is released as failed after a done cycle, the next unforced
        // backup must still be incremental.
        const bool want_full = expect_full_ || plan.force_full;
        if ((r.kind == BackupKind::full) != want_full) {
            fail(cycle + std::string("expected a ") + (want_full ? "full" : "incremental") + " backup, got " +
                 kind_name(r.kind) + (r.full_reason.empty() ? "" : " (" + r.full_reason + ")"));
            return;
        }
        (r.kind == BackupKind::full ? totals_.full : totals_.incremental).fetch_add(1);
        // An empty release_as stands for the done result, the same reading as in the plan.
        count_release(plan.release_as.value_or(zepctl::RESULT_BACKUP_DONE));
        // A done release continues the chain from this backup; a reset restarts it; a failed or
        // plain release keeps the changes for the next incremental of the same chain.
        if (!abandon)
            expect_full_ = false;
        else if (*plan.release_as == zepctl::RESULT_RESET)
            expect_full_ = true;
        // An abandoned backup was not committed, so there is nothing of it to restore. By this
        // point r.ok is true just when the plan did not abandon the backup.
        if (r.ok)
            check_restore(cycle, r, oracle);
    }

    void count_release(std::int32_t result)
    {
        switch (result) {
        case zepctl::RESULT_BACKUP_DONE: totals_.released_done.fetch_add(1); break;
        case zepctl::RESULT_BACKUP_FAILED: totals_.released_failed.fetch_add(1); break;
        case zepctl::RESULT_RESET: totals_.released_reset.fetch_add(1); break;
        default: totals_.released_plain.fetch_add(1); break;
        }
    }

    void check_restore(const std::string &cycle, const BackupReport &r, const Bytes &oracle)
    {
        // The partition's name keeps the images apart, since the agents restore at the same time
        // into one parent directory.
        const fs::path image = dir_.parent_path() / (name_ + "-restored.img");   // beside the store
        const RestoreResult rr = volume_->store().restore(r.uuid, image);
        if (!rr.ok) {
            fail(cycle + "restore failed: " + rr.error);
            return;
        }
        std::ifstream in(image, std::ios::binary);
        // The extra parentheses around the first argument keep this from being parsed as the
        // declaration of a function. The whole image is held in memory beside the oracle.
        const Bytes restored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::error_code ec;
        // Removed as soon as it is read, so that a failed comparison does not leave the image
        // behind for the rest of the run.
        fs::remove(image, ec);
        // Must come before the comparison, which reads oracle.size() bytes from both buffers and
        // would run past the end of a shorter image.
        if (restored.size() != oracle.size()) {
            fail(cycle + "restored " + std::to_string(restored.size()) + " bytes of " + std::to_string(oracle.size()));
            return;
        }
        const std::string diff = first_difference(restored.data(), oracle.data(), oracle.size(), 0);
        if (!diff.empty()) {
            fail(cycle + std::string("restored ") + kind_name(r.kind) + " backup differs from the volume at the snapshot instant: " + diff);
            return;
        }
        totals_.restores.fetch_add(1);
        totals_.restored_bytes.fetch_add(oracle.size());
    }

    kern::sim_disk &disk_;
    const int partno_;
    const std::string name_;
    const fs::path dir_;
    // In bytes; the offset counts from the start of the whole disk, as read_raw() and fill_mixed()
    // are called on the disk.
    const std::uint64_t offset_, length_;
    FastRandom rnd_;
    Totals &totals_;
    Failures &failures_;
    std::unique_ptr<Workload> writers_;
    std::unique_ptr<ProtectedVolume> volume_;
    // Whether the next backup must be full even when the plan does not force it. install() sets
    // it, and check_cycle() moves it on by the result of the release.
    bool expect_full_ = true;
    std::uint64_t cycles_ = 0;
};

// ------------------------------------------------------------------------------------------------
// The run
// ------------------------------------------------------------------------------------------------

fs::path make_run_dir(const std::string &base)
{
    // The --dir option comes first, then TMPDIR, then /tmp; a TMPDIR that is set but empty counts
    // as not set.
    std::string where = base;
    if (where.empty()) {
        const char *env = std::getenv("TMPDIR");
        where = env && *env ? env : "/tmp";
    }
    std::string tmpl = where + "/zepsoak-XXXXXX";
    // mkdtemp() replaces the six X in the string itself, so it needs the writable buffer and the
    // result is read from tmpl. It does not create missing parent directories; that case gives the
    // empty path, which run() takes as a failure.
    if (!::mkdtemp(tmpl.data()))
        return {};
    return tmpl;
}

// Called when the threads that count have been joined, so the figures printed belong together.
void print_report(double seconds, std::uint64_t seed, const Totals &t, std::uint64_t writes, std::uint64_t written,
                  bool memory_returned, const Failures &failures)
{
    std::printf("zepsoak: %.0f s, seed %" PRIu64 ", %zu partitions of one disk\n", seconds, seed, PARTITIONS.size());
    std::printf("  writes            %" PRIu64 " (%.1f MiB)\n", writes, static_cast<double>(written) / MiB);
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
    std::printf("  status views      %" PRIu64 " reads; %" PRIu64 " memory samples, at most %" PRIu64 " block units\n",
                t.status_reads, t.memory_samples, t.max_block_units);
    std::printf("  driver memory     %s\n", memory_returned ? "all returned at unload" : "NOT all returned");
    failures.print();
    std::printf("result: %s (%zu failures)\n", failures.count() == 0 ? "PASS" : "FAIL", failures.count());
}

int run(double seconds, std::uint64_t seed, const std::string &base)
{
    const fs::path dir = make_run_dir(base);
    if (dir.empty()) {
        std::fprintf(stderr, "cannot make a directory for the run\n");
        return 2;
    }
    auto disk = kern::sim_disk::create_memory("sda", DISK_SECTORS, PARTITIONS);
    if (!disk) {
        std::fprintf(stderr, "cannot create the disk\n");
        return 2;
    }
    // Taken after the disk is made and before the driver is loaded. The disk outlives the second
    // sample too, so its own memory cancels out of the comparison.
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
        std::vector<std::unique_ptr<VolumeSoak>> volumes;
        for (std::size_t i = 0; i < PARTITIONS.size(); ++i) {
            // With seed 1 the partitions get 1000, 1001 and 1002. The factor keeps the partition
            // seeds of neighbouring run seeds from overlapping.
            volumes.push_back(std::make_unique<VolumeSoak>(*disk, static_cast<int>(i + 1), dir, seed * 1000 + i, totals, failures));
            // The partitions set up so far still run, and the one that failed stays in the list
            // and ends at once. The failure is already recorded, so the exit status is 1 and not
            // 2.
            if (!volumes.back()->setup())
                break;
        }
        MemorySampler sampler;
        StatusReader status(failures);
        sampler.start();
        status.start();
        // Counted from here, after the partitions are filled and their sessions installed, so the
        // time of the setup is not taken from the cycles.
        const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
        std::vector<std::thread> agents;
        // Each thread holds a reference to an element of the vector, so the vector must not change
        // until the threads are joined.
        for (auto &v : volumes)
            agents.emplace_back([&v, deadline] { v->run_until(deadline); });
        for (std::thread &t : agents)
            t.join();
        sampler.stop();
        status.stop();
        totals.status_reads = status.reads();
        totals.memory_samples = sampler.samples();
        totals.max_block_units = sampler.max_bu();
        // Flow control bounds the driver's memory. Per session: the queue up to its depth, one
        // more block per writer that passed the check as the queue filled, the unit read last,
        // and one block asked back from the agent per reader of the snapshot (the agent's own
        // copy reads it too).
        const std::uint64_t bound = PARTITIONS.size() * (QUEUE_DEPTH + WRITER_THREADS + 1 + SNAPSHOT_READERS + 1);
        // The bound comes to 3 * (16 + 2 + 1 + 2 + 1) = 66 block units: a highest sample of 66
        // passes and 67 is a failure. Changing the thread counts or the queue depth moves it
        // along.
        if (sampler.max_bu() > bound)
            failures.add("the driver held " + std::to_string(sampler.max_bu()) + " block units at once (bound " +
                         std::to_string(bound) + ")");
        // The sessions must be closed before the driver is unloaded below, and the write counts
        // are final only once finish() has stopped the writers.
        for (auto &v : volumes) {
            v->finish();
            writes += v->writes();
            written += v->bytes_written();
        }
        if (const int e = host.unload(); e != 0)
            failures.add("unloading the driver failed: " + std::to_string(e));
        const kern::mem_usage after = kern::mem_usage_now();
        // The counts must equal those of the first sample exactly, so a surplus of releases fails
        // as well as a leak. Descriptors are held against zero rather than against the first
        // sample.
        memory_returned = after.kmalloc_objects == before.kmalloc_objects &&
                          after.vmalloc_objects == before.vmalloc_objects && after.pages == before.pages &&
                          kern::open_fd_count() == 0;
        if (!memory_returned)
            failures.add("the driver kept memory or descriptors after its unload");
    }
    std::error_code ec;
    // Done after the block above has ended, when the agents and their stores are gone.
    fs::remove_all(dir, ec);
    print_report(seconds, seed, totals, writes, written, memory_returned, failures);
    return failures.count() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"zepsoak: a bounded stress run of the snapshot driver"};
    double seconds = 180;
    std::uint64_t seed = 1;
    std::string dir;
    app.add_option("--seconds", seconds, "how long the cycles run")->check(CLI::PositiveNumber);
    // The default is fixed, so runs without the option begin with the same seeds. The timing of
    // the threads still differs from run to run.
    app.add_option("--seed", seed, "seed of every random choice");
    app.add_option("--dir", dir, "where the backup stores go (default: $TMPDIR or /tmp)");
    // On a bad option or --help the macro returns from main() with the library's own exit code,
    // before anything is set up.
    CLI11_PARSE(app, argc, argv);
    // Only the presence of the variable counts, so an empty value turns the echo on too.
    kern::log_echo(std::getenv("ZEP_ECHO") != nullptr);
    return run(seconds, seed, dir);
}
