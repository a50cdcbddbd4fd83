// The demonstration's live restore: a partition is lost (noise over all of it) and an earlier
// point of its store is restored live while a reader and a writer keep using it, every read
// checked against the oracle (the point overlaid with the writes completed before it). Part way
// through the host "crashes" (the agent killed right after a save, the restore driver unloaded,
// the disk cut to what is durable) and a new agent resumes from the saved bitmaps. When the sweep
// is done the volume goes over to the snapshot driver, an incremental backup is taken and
// restored, and both the volume and that restore are compared with the oracle.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "agent/bitmap.h"
#include "agent/chain_reader.h"
#include "agent/live_restore.h"
#include "agent/restore_control.h"
#include "agent/workload.h"
#include "kern/blkdev.h"
#include "kern/err.h"
#include "kern/module.h"
#include "zepbackup.h"

namespace fs = std::filesystem;
using namespace zepagent;
using namespace std::chrono_literals;

namespace {

// What each block of the volume must read. A block's lock is held across each read or write of
// it, so that every read has one right answer.
class Oracle {
public:
    // One mutex per block, counted from the image's size, so the image must already have the
    // volume's length: the block count and the range of every later access come from it.
    explicit Oracle(std::vector<std::uint8_t> expect) : expect_(std::move(expect)), locks_(blocks_of(expect_.size())) {}

    std::uint64_t blocks() const { return locks_.size(); }
    // Returned without a lock. While users run, only its size may be relied on, since write()
    // changes the bytes under a block's lock; finish() reads the contents after the users have
    // stopped.
    const std::vector<std::uint8_t> &expect() const { return expect_; }

    // Writes [offset, offset + len) inside one block; the oracle follows a write that succeeded.
    int write(kern::block_device *bdev, std::uint64_t offset, const std::vector<std::uint8_t> &data)
    {
        // Only the lock of the block holding offset is taken, so a write that ran over into the
        // next block would change bytes that a reader of that block is comparing.
        std::lock_guard<std::mutex> g(locks_[offset / BLOCK_SIZE]);
        const int r = kern::blkdev_rw_sync(bdev, kern::REQ_OP_WRITE, offset >> 9, const_cast<std::uint8_t *>(data.data()),
                                           data.size());
        // The copy is made before the lock is released. Otherwise a reader could get the new data
        // from the device and compare it with the old bytes here.
        if (r == 0)
            std::memcpy(expect_.data() + offset, data.data(), data.size());
        return r;
    }

    // Reads block b whole: its latency in microseconds, or -1 when it failed or read wrong.
    double read_checked(kern::block_device *bdev, std::uint64_t b, std::vector<std::uint8_t> &buf)
    {
        std::lock_guard<std::mutex> g(locks_[b]);
        // The last block may be shorter than BLOCK_SIZE when the volume is not a whole number of
        // blocks; only the part that exists is read and compared.
        const std::size_t len = std::min<std::size_t>(BLOCK_SIZE, expect_.size() - b * BLOCK_SIZE);
        // The clock starts once the lock is held, so waiting for another user of the same block
        // doesn't count as device latency.
        const auto t0 = steady::now();
        const int r = kern::blkdev_rw_sync(bdev, kern::REQ_OP_READ, b * BLOCK_SIZE >> 9, buf.data(), len);
        const double us = since(t0) * 1e6;
        if (r != 0 || std::memcmp(buf.data(), expect_.data() + b * BLOCK_SIZE, len) != 0)
            return -1;
        return us;
    }

private:
    std::vector<std::uint8_t> expect_;
    std::vector<std::mutex> locks_;
};

// A reader and a writer on the volume (the writer on every fourth block, so that the first backup
// after the restore has blocks to leave out), and a prober that times whole-block reads of
// blocks still to restore (ahead of the sweep, by the agent's bitmap) and of restored ones.
class Users {
public:
    // A null agent gives a reader and a writer without the prober. The agent is only borrowed and
    // the prober calls it in a loop, so stop() must have returned before the agent is destroyed.
    Users(Oracle &oracle, kern::block_device *bdev, const LiveRestore *agent, std::uint64_t seed)
        : oracle_(oracle), bdev_(bdev), agent_(agent)
    {
        threads_.emplace_back([this, seed] { reader(seed); });
        threads_.emplace_back([this, seed] { writer(seed + 1); });
        if (agent_)
            threads_.emplace_back([this, seed] { prober(seed + 2); });
    }
    ~Users() { stop(); }

    // Joins every thread, so the counters and samples are final when it returns. Clearing the list
    // makes a second call harmless, which the destructor relies on after an explicit stop.
    void stop()
    {
        stop_ = true;
        for (auto &t : threads_)
            t.join();
        threads_.clear();
    }

    std::atomic<std::uint64_t> reads{0}, writes{0}, bad{0};
    std::mutex mu;
    std::vector<double> unrestored_us, restored_us;

private:
    void reader(std::uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        std::vector<std::uint8_t> buf(BLOCK_SIZE);
        while (!stop_.load()) {
            // The conditional picks which counter to increment: a negative latency means a failed
            // or wrong read and counts as bad.
            ++(oracle_.read_checked(bdev_, rng() % oracle_.blocks(), buf) < 0 ? bad : reads);
            std::this_thread::sleep_for(200us);
        }
    }

    void writer(std::uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        while (!stop_.load()) {
            // Clearing the two low bits rounds down to a multiple of four: picks 4 to 7 all give
            // block 4. Blocks that are not multiples of four are never written here.
            const std::uint64_t b = (rng() % oracle_.blocks()) & ~std::uint64_t{3};
            const std::size_t len = 4096 * (1 + rng() % 4);
            // Lengths are 1 to 4 pages of 4096 bytes, and the start is chosen so that the write
            // ends within the block's 16 pages. With 4 pages the start is page 0 to 12, and 12 + 4
            // = 16 ends exactly at the block's end, as Oracle::write requires.
            const std::uint64_t offset = b * BLOCK_SIZE + 4096 * (rng() % (16 - len / 4096 + 1));
            // If the last block is short, a pick can run past the end of the volume; it is dropped
            // and another is drawn at once.
            if (offset + len > oracle_.expect().size())
                continue;
            std::vector<std::uint8_t> data(len);
            FastRandom(rng()).fill(data.data(), data.size());
            ++(oracle_.write(bdev_, offset, data) == 0 ? writes : bad);
            std::this_thread::sleep_for(500us);
        }
    }

    void prober(std::uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        std::vector<std::uint8_t> buf(BLOCK_SIZE);
        while (!stop_.load()) {
            // This is a copy taken at one moment, and the restore goes on while it is examined.
            // The sorting into restored and unrestored below is therefore a good estimate, not a
            // certainty.
            const std::vector<std::uint8_t> left = agent_->restore_bitmap();
            std::uint64_t front = 0;
            // The front is the lowest block whose bit is still set, that is, still to restore.
            // With no bit set it ends at blocks(), and every pick then counts as restored.
            while (front < oracle_.blocks() && !bit_test(left, front))
                ++front;
            const std::uint64_t b = rng() % oracle_.blocks();
            // The margin of 512 blocks makes it unlikely that the sweep reaches the block between
            // the look at the bitmap and the read. With the front at 1000, block 900 is timed as
            // restored and block 1600, if its bit is set, as unrestored, while block 1400 is
            // skipped as too close.
            const bool ahead = bit_test(left, b) && b > front + 512;
            // Also skips blocks beyond the front whose bit is already clear, so the restored
            // samples come only from behind the front.
            if (!ahead && b >= front) {
                std::this_thread::sleep_for(100us);
                continue;
            }
            const double us = oracle_.read_checked(bdev_, b, buf);
            if (us < 0) {
                ++bad;
                continue;
            }
            ++reads;
            std::lock_guard<std::mutex> g(mu);
            (ahead ? unrestored_us : restored_us).push_back(us);
            std::this_thread::sleep_for(1ms);
        }
    }

    Oracle &oracle_;
    kern::block_device *bdev_;
    const LiveRestore *agent_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Takes the samples by value because it sorts them. The index is p times the count, rounded down
// and held to the last element: 4 samples at 0.5 give index 2, the upper of the middle two, and 50
// samples at 0.99 give index 49, the largest. No samples give 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

bool read_file_bytes(const fs::path &p, std::vector<std::uint8_t> *out)
{
    std::FILE *f = std::fopen(p.c_str(), "rb");
    if (!f)
        return false;
    std::error_code ec;
    out->resize(fs::file_size(p, ec));
    const bool ok = !ec && std::fread(out->data(), 1, out->size(), f) == out->size();
    std::fclose(f);
    return ok;
}

// The steps of the live restore, with what it checks and measures.
class LiveDemo {
public:
    LiveDemo(const LiveDemoSetup &s, std::vector<DemoCheck> &checks) : s_(s), checks_(checks) {}

    // The order matters: the plain copy is measured while the volume is still whole, the loss then
    // wipes out what it wrote, and only after that does the live restore begin. finish() needs a
    // running agent, and restore_with_crash() leaves agent_ null when the start or the resume
    // failed.
    LiveDemoFigures run()
    {
        if (!prepare())
            return f_;
        plain_copy();
        if (!lose_volume())
            return f_;
        restore_with_crash();
        if (agent_)
            finish();
        if (bdev_)
            kern::blkdev_put(bdev_, kern::FMODE_READ | kern::FMODE_WRITE);
        s_.disk.set_write_cache(false);
        return f_;
    }

private:
    void check(const std::string &what, bool ok, const std::string &detail = "") { checks_.push_back({what, ok, detail}); }

    bool prepare()
    {
        std::string error;
        std::vector<std::uint8_t> image;
        const bool opened = (source_ = ChainReader::open(s_.store, s_.point, &error)) != nullptr;
        check("live restore: the chain of the point opens", opened, error);
        check("live restore: the oracle of the point is readable", read_file_bytes(s_.point_image, &image));
        // The oracle is indexed by volume offsets, so an image of any other size, including the
        // empty one left when the file can't be opened, ends the demonstration here.
        if (!opened || image.size() != s_.volume_bytes)
            return false;
        // The delay is set on the one reader that the plain copy and both agents share, so the two
        // throughput figures are measured against the same store.
        source_->set_block_latency(std::chrono::microseconds(s_.store_latency_us));
        oracle_ = std::make_unique<Oracle>(std::move(image));
        // The bitmaps are saved on a disk of their own. The power cut later is applied to s_.disk
        // alone, so it doesn't touch this one.
        save_disk_ = kern::sim_disk::create_memory("sdz", 2048);
        // From here the disk keeps writes in a volatile cache, as disks do: the crash loses what
        // no flush made durable.
        s_.disk.set_write_cache(true);
        // This one handle stays open through the crash: the restore driver is unloaded and loaded
        // again beneath it, and the users of both halves go through it.
        bdev_ = kern::blkdev_get_by_dev(s_.dev, kern::FMODE_READ | kern::FMODE_WRITE, nullptr);
        if (kern::IS_ERR_OR_NULL(bdev_)) {
            bdev_ = nullptr;
            check("live restore: the volume opens", false);
            return false;
        }
        const int loaded = kern::request_module(RESTORE_DRIVER_NAME);
        check("live restore: the restore driver loads", loaded == 0, std::to_string(loaded));
        return save_disk_ && loaded == 0;
    }

    // The baseline: every block of the point read from the store and written to the volume, one
    // after the other, as a restore that is not live does it.
    void plain_copy()
    {
        std::vector<std::uint8_t> block(BLOCK_SIZE);
        std::string error;
        const auto t0 = steady::now();
        bool ok = true;
        for (std::uint64_t b = 0; b < source_->block_count() && ok; ++b) {
            const std::size_t len = std::min<std::uint64_t>(BLOCK_SIZE, s_.volume_bytes - b * BLOCK_SIZE);
            ok = source_->read_block(b, block.data(), &error) &&
                 kern::blkdev_rw_sync(bdev_, kern::REQ_OP_WRITE, b * BLOCK_SIZE >> 9, block.data(), len) == 0;
        }
        // The flush is inside the timed span. With the write cache on, the writes alone could
        // finish before the data is durable and make the baseline look too fast.
        ok = ok && kern::blkdev_issue_flush(bdev_) == 0;
        f_.plain_copy_mibs = rate(static_cast<double>(s_.volume_bytes), since(t0));
        check("live restore: the plain copy of the point", ok, error);
    }

    // The plain copy has just put the right data on the volume, so without this step a block that
    // the live restore never fetched would still read correctly and the checks would prove
    // nothing. The noise goes to the disk at the volume's offset, not through the block device.
    bool lose_volume()
    {
        std::vector<std::uint8_t> noise(4u << 20);
        bool ok = true;
        for (std::uint64_t off = 0; off < s_.volume_bytes && ok; off += noise.size()) {
            // Seeding from the offset gives each 4 MiB piece its own noise.
            FastRandom(off + 77).fill(noise.data(), noise.size());
            const std::size_t n = std::min<std::uint64_t>(noise.size(), s_.volume_bytes - off);
            ok = s_.disk.write_raw(s_.volume_offset + off, noise.data(), n);
        }
        check("live restore: the volume is lost (noise over all of it)", ok);
        return ok;
    }

    // Used for the first agent, for reading the bitmaps back and for the second agent, so all
    // three agree on where the save area is. It covers 2048 * 512 = 1,048,576 bytes from the start
    // of the save disk.
    LiveRestoreConfig config() const
    {
        LiveRestoreConfig c;
        c.save = SaveArea{save_disk_->devt(0), 0, 2048 * 512};
        c.save_interval = 200ms;
        return c;
    }

    // The first half of the restore, the crash, and the resume.
    void restore_with_crash()
    {
        std::string error;
        // Started before the agent is created, so the first-read figure includes the time to take
        // the volume as well as the read itself.
        const auto t0 = steady::now();
        agent_ = std::make_unique<LiveRestore>(s_.dev, source_, config());
        if (!agent_->start(&error)) {
            check("live restore: taken", false, error);
            agent_.reset();
            return;
        }
        std::vector<std::uint8_t> buf(BLOCK_SIZE);
        // A block from the middle is one that a sweep working upwards is unlikely to have reached
        // yet, so this read tests a block that is probably still noise on the disk.
        const bool first = oracle_->read_checked(bdev_, oracle_->blocks() / 2, buf) >= 0;
        f_.first_read_ms = since(t0) * 1e3;
        check("live restore: the volume serves its first read correctly", first);
        users_ = std::make_unique<Users>(*oracle_, bdev_, agent_.get(), 5);
        const std::uint64_t half = agent_->stats().to_restore / 2;
        // Also stops waiting when the restore has finished, but the check then fails, because a
        // crash after the end would leave nothing to resume.
        const bool reached = wait_until([&] { return agent_->stats().left <= half || agent_->finished(); }, 600s);
        check("live restore: half of the volume restored before the crash", reached && !agent_->finished());

        // The crash: the users and the agent go right after a save; the driver goes; the disk
        // keeps what is durable.
        users_->stop();
        collect(*users_);
        const bool saved = agent_->save_now();
        // Updated before add_stats(), which divides by it.
        f_.seconds_in_force += since(t0);
        add_stats(agent_->stats());
        f_.left_at_crash = agent_->stats().left;
        agent_->abandon();
        agent_.reset();
        const int unloaded = kern::delete_module(RESTORE_DRIVER_NAME);
        // Cut only after the agent and the driver are gone, so neither can write to the disk
        // between the cut and the resume.
        s_.disk.power_cut();
        const int loaded = kern::request_module(RESTORE_DRIVER_NAME);
        check("live restore: the crash (agent killed after a save, driver unloaded, disk cut to what is durable)",
              saved && unloaded == 0 && loaded == 0,
              "save " + std::to_string(saved) + ", unload " + std::to_string(unloaded) + ", load " + std::to_string(loaded));

        SavedBitmaps state;
        const LiveRestoreConfig c = config();
        // The length of one bitmap follows from the volume's block count, one bit per block, and
        // tells the reader how much to expect in the save area.
        const auto len = static_cast<std::uint32_t>(bitmap_bytes(oracle_->blocks()));
        const bool read = read_saved_bitmaps(c.save.dev, c.save.start, c.save.length, len, &state, &error);
        check("live restore: the saved bitmaps are read back (a complete copy)", read && state.copy >= 0, error);
        const auto t1 = steady::now();
        agent_ = std::make_unique<LiveRestore>(s_.dev, source_, c);
        // resume() is not tried when the bitmaps could not be read, so in that case the error
        // reported is the one from the read.
        if (!read || !agent_->resume(state, &error)) {
            check("live restore: resumed", false, error);
            agent_.reset();
            return;
        }
        f_.to_restore_at_resume = agent_->stats().to_restore;
        check("live restore: the resume goes on from the saved state, not from the start",
              f_.to_restore_at_resume > 0 && f_.to_restore_at_resume < oracle_->blocks(),
              std::to_string(f_.to_restore_at_resume) + " blocks to restore, " + std::to_string(f_.left_at_crash) +
                  " were left at the crash");
        // Replacing the old object runs its destructor, whose stop() finds no threads left. The
        // counters start from zero again, which is why the first half was collected before the
        // crash.
        users_ = std::make_unique<Users>(*oracle_, bdev_, agent_.get(), 6);
        // Tracking is asked for while the users are already running and before the wait for the
        // sweep, so the writes of the second half go on while the snapshot driver takes up the
        // volume.
        const bool tracked = agent_->track_with(s_.pv, &error);
        check("live restore: the snapshot driver tracks the volume from the restored point on", tracked, error);
        const bool done = agent_->wait_finished(1200s) && agent_->finished() && !agent_->failed();
        f_.seconds_in_force += since(t1);
        check("live restore: the sweep ends the restore with every block restored",
              done && agent_->stats().left == 0 && agent_->error().empty(), agent_->error());
    }

    void finish()
    {
        std::string error;
        add_stats(agent_->stats());
        const bool handed = agent_->hand_over(&error);
        check("live restore: the volume is handed over to the snapshot driver", handed, error);
        // The users keep going for a moment after the hand-over, so reads and writes on both sides
        // of it are checked.
        std::this_thread::sleep_for(300ms);
        // From here on nothing in the demonstration writes to the volume, so the oracle stays
        // fixed for the raw copy, the backup and the restore of that backup.
        users_->stop();
        collect(*users_);
        check("live restore: every read and write was right (" + std::to_string(f_.reads) + " reads, " +
                  std::to_string(f_.writes) + " writes)",
              f_.bad == 0, std::to_string(f_.bad) + " wrong or failed");
        // Taken while the agent still exists; the backup below needs it as its extra set of
        // changed blocks.
        const std::vector<std::uint8_t> increment = agent_->increment_bitmap();
        agent_.reset();
        const int unloaded = kern::delete_module(RESTORE_DRIVER_NAME);
        check("live restore: the restore driver unloads after the hand-over", unloaded == 0, std::to_string(unloaded));

        const fs::path now = s_.tmp / "live-volume.img";
        const fs::path oracle = s_.tmp / "live-oracle.img";
        // An empty string means equal, so starting from a message makes the check fail when either
        // file can't be written.
        std::string diff = "cannot write the files";
        if (write_file(oracle, oracle_->expect()) && copy_volume(now))
            diff = s_.compare(now, oracle);
        check("live restore: the volume equals the oracle", diff.empty(), diff);

        BackupOptions o;
        o.also_changed = increment;
        const BackupReport r = s_.pv.backup(o);
        f_.backup_changed = r.changed_blocks;
        check("live restore: the first backup after it is incremental from the restored point",
              r.ok && r.kind == BackupKind::incremental && r.parent == s_.point, r.ok ? r.full_reason : r.error);
        const fs::path restored = s_.tmp / "live-restored.img";
        const RestoreResult rr = s_.store.restore(r.uuid, restored);
        // When the restore fails its error takes the place of the difference, so the check below
        // can't pass on files that were never compared.
        diff = rr.ok ? s_.compare(restored, oracle) : rr.error;
        check("live restore: that backup restores to the oracle", r.ok && diff.empty(), diff);
        std::error_code ec;
        for (const fs::path &p : {now, oracle, restored})
            fs::remove(p, ec);
    }

    bool copy_volume(const fs::path &out) const
    {
        return s_.copy_raw(s_.volume_offset, s_.volume_bytes, out);
    }
    // The file is closed whether or not the write succeeded, and the close counts towards the
    // result, because buffered data may only fail to reach the file at that point.
    bool write_file(const fs::path &p, const std::vector<std::uint8_t> &bytes) const
    {
        std::FILE *f = std::fopen(p.c_str(), "wb");
        if (!f)
            return false;
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return std::fclose(f) == 0 && ok;
    }

    // To be called once for each Users object, after its stop(), since the counters are added to
    // the totals. The percentiles are worked out again from the samples of both halves together,
    // as percentiles of separate halves can't be combined.
    void collect(Users &u)
    {
        f_.reads += u.reads.load();
        f_.writes += u.writes.load();
        f_.bad += u.bad.load();
        std::lock_guard<std::mutex> g(u.mu);
        unrestored_.insert(unrestored_.end(), u.unrestored_us.begin(), u.unrestored_us.end());
        restored_.insert(restored_.end(), u.restored_us.begin(), u.restored_us.end());
        f_.unrestored_reads = unrestored_.size();
        f_.restored_reads = restored_.size();
        f_.unrestored_p50_us = percentile(unrestored_, 0.5);
        f_.unrestored_p99_us = percentile(unrestored_, 0.99);
        f_.restored_p50_us = percentile(restored_, 0.5);
        f_.restored_p99_us = percentile(restored_, 0.99);
    }

    // To be called once for each agent, after seconds_in_force includes that agent's time. The
    // rate is recomputed from the totals and counts each fetch as a full block: 1600 fetches of 64
    // KiB in 4 seconds are 100 MiB, or 25 MiB/s.
    void add_stats(const LiveRestoreStats &st)
    {
        f_.sweep_fetches += st.sweep_fetches;
        f_.demand_fetches += st.demand_fetches;
        f_.saves += st.saves;
        f_.sweep_mibs = rate(static_cast<double>((f_.sweep_fetches + f_.demand_fetches) * BLOCK_SIZE), f_.seconds_in_force);
    }

    // Tests the condition before looking at the clock, so one that already holds succeeds at once,
    // and then polls every 2 ms until the limit has passed.
    template <class Pred>
    static bool wait_until(Pred pred, std::chrono::seconds limit)
    {
        const auto end = steady::now() + limit;
        while (!pred()) {
            if (steady::now() > end)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Held by reference, like the list of checks, so both must outlive this object;
    // demo_live_restore() uses it only as a temporary within one statement.
    const LiveDemoSetup &s_;
    std::vector<DemoCheck> &checks_;
    LiveDemoFigures f_;
    std::shared_ptr<ChainReader> source_;
    std::unique_ptr<Oracle> oracle_;
    std::unique_ptr<kern::sim_disk> save_disk_;
    kern::block_device *bdev_ = nullptr;
    std::unique_ptr<LiveRestore> agent_;
    // Declared after agent_ and oracle_, so it is destroyed before them and its threads are joined
    // while both still exist.
    std::unique_ptr<Users> users_;
    std::vector<double> unrestored_, restored_;
};

}  // namespace

LiveDemoFigures demo_live_restore(const LiveDemoSetup &setup, std::vector<DemoCheck> &checks)
{
    return LiveDemo(setup, checks).run();
}

void print_live_restore(const LiveDemoFigures &f, std::uint32_t store_latency_us)
{
    std::printf("\nlive restore (an earlier point of sda1, store latency %u us per block)\n", store_latency_us);
    std::printf("  first read served after the restore was taken %8.1f ms\n", f.first_read_ms);
    std::printf("  plain copy of the point onto the volume       %8.1f MiB/s\n", f.plain_copy_mibs);
    // The ratio is above 1 when the live restore was faster than the baseline, for example 30
    // against 20 MiB/s prints 1.50x. A baseline of zero prints 0.00x instead of dividing by it.
    std::printf("  live restore, fetches over its time in force  %8.1f MiB/s   %.2fx the plain copy, under reads and writes\n",
                f.sweep_mibs, f.plain_copy_mibs > 0 ? f.sweep_mibs / f.plain_copy_mibs : 0.0);
    std::printf("  64 KiB reads of unrestored blocks             median %.0f us, p99 %.0f us (%" PRIu64 " reads)\n",
                f.unrestored_p50_us, f.unrestored_p99_us, f.unrestored_reads);
    std::printf("  64 KiB reads of restored blocks               median %.0f us, p99 %.0f us (%" PRIu64 " reads)\n",
                f.restored_p50_us, f.restored_p99_us, f.restored_reads);
    std::printf("  blocks fetched: about %" PRIu64 " by the sweep, %" PRIu64 " on demand (as the agent tells them apart); "
                "%" PRIu64 " saves\n",
                f.sweep_fetches, f.demand_fetches, f.saves);
    std::printf("  crash with %" PRIu64 " blocks left; the resume restored %" PRIu64 "\n", f.left_at_crash,
                f.to_restore_at_resume);
    std::printf("  first backup after the hand-over: %" PRIu64 " changed blocks\n", f.backup_changed);
}
