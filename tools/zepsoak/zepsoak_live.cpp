// zepsoak: live restores. A partition is lost (noise over all of it) and one of the last points of
// its store is restored live through the restore driver while readers and writers use it, every
// read checked against the oracle (the point overlaid with the writes completed before it). The
// snapshot driver tracks the volume from the restored point on. The restore ends one of the
// ways a restore ends: the sweep is done; the agent releases it; a reset; the agent dies (its
// successor ends the restore it left); a reboot (the notifier asks every agent to end its
// restore). An interrupted restore is resumed from the bitmaps saved right before its end (the
// users stood still from then), until a sweep ends it; then the volume goes over to the snapshot
// driver, and the first backup after it, incremental from the restored point, is restored and
// compared with the volume.
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "agent/bitmap.h"
#include "agent/chain_reader.h"
#include "agent/live_restore.h"
#include "agent/restore_control.h"
#include "kern/blkdev.h"
#include "kern/err.h"
#include "zepsoak.h"
#include "zepsoak_bmrsnap.h"

namespace zepsoak {

using namespace zepagent;
using namespace std::chrono_literals;

namespace {

bool read_image(const fs::path &path, Bytes *out);

constexpr int MAX_ATTEMPTS = 8;                 // a restore and its resumes
constexpr auto GATE_LIMIT = 120s;               // a reboot waits for every restore in force
constexpr auto RESTORE_LIMIT = 120s;            // a restore's sweep, or its progress to a point
constexpr auto UNTIL_TRACKED = 100ms;           // store latency until the snapshot driver tracks
constexpr auto WHILE_ENDING = 100ms;            // store latency while a restore is made to end early
constexpr auto WHILE_REBOOTING = 300ms;         // and while it waits for the others to stand still
constexpr auto HANDOVER_LIMIT = 120s;           // the other volumes' restores and snapshots end

// What each block of the volume must read: the restored point, overlaid with every write
// completed since. A block's lock is held across each read or write of it, so that every read
// has one right answer; blocks are used concurrently with each other and with the restore.
class BlockOracle {
public:
    explicit BlockOracle(Bytes expect)
        : expect_(std::move(expect)), locks_(blocks_of(expect_.size())),
          written_(std::make_unique<std::atomic<bool>[]>(locks_.size()))
    {
    }

    std::uint64_t blocks() const { return locks_.size(); }
    const Bytes &expect() const { return expect_; }
    bool written(std::uint64_t b) const { return written_[b].load(); }

    // Writes data at offset, inside one block; the oracle follows a write that succeeded.
    int write(kern::block_device *bdev, std::uint64_t offset, const Bytes &data)
    {
        const std::uint64_t b = offset / BLOCK_SIZE;
        std::lock_guard<std::mutex> g(locks_[b]);
        const int r = kern::blkdev_rw_sync(bdev, kern::REQ_OP_WRITE, offset / SECTOR, const_cast<std::uint8_t *>(data.data()),
                                           data.size());
        if (r == 0) {
            std::memcpy(expect_.data() + offset, data.data(), data.size());
            written_[b] = true;
        }
        return r;
    }

    // Reads [offset, offset + len) inside one block and compares it: "" or what is wrong.
    std::string check(kern::block_device *bdev, std::uint64_t offset, Bytes &buf)
    {
        std::lock_guard<std::mutex> g(locks_[offset / BLOCK_SIZE]);
        const int r = kern::blkdev_rw_sync(bdev, kern::REQ_OP_READ, offset / SECTOR, buf.data(), buf.size());
        if (r != 0)
            return "a read of " + std::to_string(buf.size()) + " bytes at byte " + std::to_string(offset) + " failed: " +
                   std::to_string(r);
        const std::string diff = first_difference(buf.data(), expect_.data() + offset, buf.size(), offset);
        return diff.empty() ? "" : "a read of " + std::to_string(buf.size()) + " bytes differs from the oracle: " + diff;
    }

private:
    Bytes expect_;
    std::vector<std::mutex> locks_;
    std::unique_ptr<std::atomic<bool>[]> written_;
};

// Readers and writers of the volume, checked against the oracle, until stopped: ranges of whole
// sectors inside one block (the last block may be a single sector).
class VolumeUsers {
public:
    VolumeUsers(BlockOracle &oracle, kern::dev_t dev, const std::string &name, Totals &totals, Failures &failures,
                std::uint64_t seed)
        : oracle_(oracle), name_(name), totals_(totals), failures_(failures)
    {
        bdev_ = kern::blkdev_get_by_dev(dev, kern::FMODE_READ | kern::FMODE_WRITE, nullptr);
        if (kern::IS_ERR_OR_NULL(bdev_)) {
            failures_.add(name_ + ": the users cannot open the volume: " + std::to_string(kern::PTR_ERR(bdev_)));
            bdev_ = nullptr;
            return;
        }
        for (int i = 0; i < RESTORE_READERS + RESTORE_WRITERS; ++i)
            threads_.emplace_back([this, i, seed] { run(i >= RESTORE_READERS, seed * 131 + static_cast<std::uint64_t>(i)); });
    }
    ~VolumeUsers() { stop(); }

    void stop()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
        if (bdev_)
            kern::blkdev_put(bdev_, kern::FMODE_READ | kern::FMODE_WRITE);
        bdev_ = nullptr;
    }
    std::uint64_t reads() const { return reads_.load(); }
    std::uint64_t writes() const { return writes_.load(); }

private:
    void run(bool writer, std::uint64_t seed)
    {
        FastRandom rnd(seed);
        const std::uint64_t length = oracle_.expect().size();
        while (!stop_.load()) {
            const std::uint64_t b = rnd.below(oracle_.blocks());
            const std::uint64_t sectors = std::min<std::uint64_t>(BLOCK_SIZE, length - b * BLOCK_SIZE) / SECTOR;
            const std::uint64_t first = rnd.below(2) ? 0 : rnd.below(sectors);
            const std::uint64_t count = first == 0 && rnd.below(2) ? sectors : 1 + rnd.below(sectors - first);
            const std::uint64_t offset = b * BLOCK_SIZE + first * SECTOR;
            Bytes buf(count * SECTOR);
            if (writer && !write(offset, buf, rnd))
                return;
            if (!writer && !read(offset, buf))
                return;
        }
    }

    bool write(std::uint64_t offset, Bytes &buf, FastRandom &rnd)
    {
        rnd.fill(buf.data(), buf.size());
        if (const int r = oracle_.write(bdev_, offset, buf); r != 0) {
            failures_.add(name_ + ": a write of " + std::to_string(buf.size()) + " bytes at byte " + std::to_string(offset) +
                          " under restore failed: " + std::to_string(r));
            return false;
        }
        writes_.fetch_add(1);
        totals_.user_writes.fetch_add(1);
        totals_.user_write_bytes.fetch_add(buf.size());
        return true;
    }

    bool read(std::uint64_t offset, Bytes &buf)
    {
        if (const std::string what = oracle_.check(bdev_, offset, buf); !what.empty()) {
            failures_.add(name_ + ": under restore, " + what);
            return false;
        }
        reads_.fetch_add(1);
        totals_.user_reads.fetch_add(1);
        totals_.user_read_bytes.fetch_add(buf.size());
        return true;
    }

    BlockOracle &oracle_;
    const std::string &name_;
    Totals &totals_;
    Failures &failures_;
    kern::block_device *bdev_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> reads_{0}, writes_{0};
    std::vector<std::thread> threads_;
};

// One live restore of a partition with its resumes, its hand-over and the backup after it.
class LiveEpisode {
public:
    // The partition's save area begins at save_start on the save disk.
    LiveEpisode(const PartitionContext &ctx, const std::string &name, kern::dev_t dev, std::uint64_t offset,
                std::uint64_t save_start, const Point &point, std::shared_ptr<ChainReader> source, ProtectedVolume &pv,
                std::uint64_t seed)
        : ctx_(ctx), name_(name), dev_(dev), offset_(offset), point_(point), source_(std::move(source)), pv_(pv),
          oracle_(point.image), rnd_(seed)
    {
        config_.save = SaveArea{ctx_.save_disk.devt(0), save_start, SAVE_AREA_BYTES};
        config_.save_interval = std::chrono::milliseconds(20 + rnd_.below(40));
    }
    ~LiveEpisode() { end_attempt(); }

    // True when the restore was done, handed over and backed up exactly: *after is that backup.
    bool run(Ending planned, Uuid *after);

private:
    bool fail(const std::string &what)
    {
        ctx_.failures.add(name_ + ": live restore of " + point_.uuid.hex().substr(0, 8) + ": " + what);
        return false;
    }
    std::uint32_t bitmap_len() const { return static_cast<std::uint32_t>(bitmap_bytes(oracle_.blocks())); }

    bool first_attempt(Ending planned, Ending *ended);
    bool resume(Ending *ended);
    bool wait_done(Ending *ended);
    bool interrupt(Ending planned, Ending *ended);
    bool quiesce_for_reboot(Ending *ended);
    bool end_early(Ending planned);
    bool stop_and_save(std::chrono::microseconds latency);
    void leave_gate();
    bool passes_through();
    bool hand_over_and_back_up(Uuid *after);
    bool hand_over();
    void start_users() { users_ = std::make_unique<VolumeUsers>(oracle_, dev_, name_, ctx_.totals, ctx_.failures, rnd_.next()); }
    void stop_users() { users_.reset(); }
    void retire_agent();
    void end_attempt();

    const PartitionContext &ctx_;
    const std::string &name_;
    const kern::dev_t dev_;
    const std::uint64_t offset_;
    const Point &point_;
    std::shared_ptr<ChainReader> source_;
    ProtectedVolume &pv_;
    BlockOracle oracle_;
    FastRandom rnd_;
    LiveRestoreConfig config_;
    std::unique_ptr<LiveRestore> lr_;
    std::unique_ptr<VolumeUsers> users_;
    bool in_gate_ = false;
    std::uint64_t left_at_save_ = 0;   // blocks the agent knew unrestored right before the last save
};

bool LiveEpisode::run(Ending planned, Uuid *after)
{
    // A copy left by an earlier restore of the partition must not pass for this one's.
    const Bytes zeros(SAVE_AREA_BYTES, 0);
    if (!ctx_.save_disk.write_raw(config_.save.start, zeros.data(), zeros.size()))
        return fail("cannot clear the save area");
    Ending ended = planned;
    if (!first_attempt(planned, &ended))
        return false;
    for (int attempt = 1; ended != Ending::sweep; ++attempt) {
        if (attempt == MAX_ATTEMPTS)
            return fail(std::to_string(attempt) + " attempts did not end the restore with its sweep");
        if (!resume(&ended))
            return false;
    }
    return hand_over_and_back_up(after);
}

// The restore taken, the snapshot driver tracking the volume from the restored point (the store
// is slow until then, so that the sweep cannot end the restore first), the users let in.
bool LiveEpisode::first_attempt(Ending planned, Ending *ended)
{
    if (!ctx_.gate.enter(GATE_LIMIT))
        return fail("a reboot or a hand-over did not end");
    in_gate_ = true;
    source_->set_block_latency(UNTIL_TRACKED);
    lr_ = std::make_unique<LiveRestore>(dev_, source_, config_);
    std::string error;
    if (!lr_->start(&error))
        return fail("the restore was refused: " + error);
    if (pv_.open() != 0)
        return fail("the snapshot driver cannot protect the volume: " + pv_.error());
    if (!lr_->track_with(pv_, &error))
        return fail("the snapshot driver cannot track the volume: " + error);
    if (lr_->finished())
        return fail("the restore ended before the snapshot driver tracked the volume");
    source_->set_block_latency(std::chrono::microseconds(planned == Ending::sweep ? rnd_.below(1000) : 2000));
    start_users();
    return planned == Ending::sweep ? wait_done(ended) : interrupt(planned, ended);
}

// A new agent goes on from the bitmaps saved before the last end.
bool LiveEpisode::resume(Ending *ended)
{
    SavedBitmaps saved;
    std::string error;
    if (!read_saved_bitmaps(config_.save.dev, config_.save.start, config_.save.length, bitmap_len(), &saved, &error))
        return fail("the saved bitmaps cannot be read: " + error);
    if (saved.copy < 0)
        return fail("no complete copy of the bitmaps was saved");
    for (std::uint64_t b = 0; b < oracle_.blocks(); ++b)
        if (oracle_.written(b) && !bit_test(saved.increment, b))
            return fail("block " + std::to_string(b) + " was written during the restore but is not in the saved increment bitmap");
    if (!ctx_.gate.enter(GATE_LIMIT))
        return fail("a reboot or a hand-over did not end");
    in_gate_ = true;
    source_->set_block_latency(std::chrono::microseconds(rnd_.below(1000)));
    lr_ = std::make_unique<LiveRestore>(dev_, source_, config_);
    if (!lr_->resume(saved, &error))
        return fail("the resume was refused: " + error);
    // The agent's copy of the restore bitmap lags the driver's, whose bits only clear.
    const std::uint64_t to_restore = lr_->stats().to_restore;
    if (to_restore > left_at_save_)
        return fail("the resume restores " + std::to_string(to_restore) + " blocks, but only " + std::to_string(left_at_save_) +
                    " were left before the save");
    ctx_.totals.resumes.fetch_add(1);
    ctx_.totals.resumed_blocks.fetch_add(to_restore);
    start_users();
    return wait_done(ended);
}

bool LiveEpisode::wait_done(Ending *ended)
{
    const bool over = poll_until([&] { return lr_->finished() || lr_->failed() || ctx_.gate.rebooting(); }, RESTORE_LIMIT);
    const LiveRestoreStats st = lr_->stats();
    if (!over)
        return fail("the sweep did not end the restore: " + std::to_string(st.left) + " of " + std::to_string(st.to_restore) +
                    " blocks left");
    if (lr_->failed())
        return fail("the restore failed: " + lr_->error());
    if (!lr_->finished())
        return quiesce_for_reboot(ended);
    if (st.left != 0 || !lr_->error().empty())
        return fail("the sweep ended the restore with " + std::to_string(st.left) + " blocks left: " + lr_->error());
    *ended = Ending::sweep;
    return true;
}

// The restore is made to end the planned way once part of it is done.
bool LiveEpisode::interrupt(Ending planned, Ending *ended)
{
    const std::uint64_t target = lr_->stats().to_restore * (30 + rnd_.below(40)) / 100;
    const bool reached = poll_until(
        [&] { return lr_->stats().left <= target || lr_->finished() || lr_->failed() || ctx_.gate.rebooting(); }, RESTORE_LIMIT);
    if (!reached)
        return fail("the restore did not come to " + std::to_string(target) + " blocks left");
    if (lr_->failed())
        return fail("the restore failed: " + lr_->error());
    if (lr_->finished())
        return wait_done(ended);   // the sweep was first
    if (ctx_.gate.rebooting() || planned == Ending::reboot)
        return quiesce_for_reboot(ended);
    *ended = planned;
    return end_early(planned);
}

// The users stand still and the bitmaps are saved (the store slowed so that the sweep does not
// end the restore meanwhile); the reboot, and the agent's end of the restore it asks for.
bool LiveEpisode::quiesce_for_reboot(Ending *ended)
{
    if (!stop_and_save(WHILE_REBOOTING))
        return false;
    if (!ctx_.gate.reboot(GATE_LIMIT))
        return fail("the reboot did not come: other restores stayed in force");
    if (!poll_until([&] { return lr_->finished(); }, 10s))
        return fail("the reboot returned before the agent ended the restore");
    *ended = lr_->stats().left == 0 && lr_->error().empty() ? Ending::sweep : Ending::reboot;
    if (*ended == Ending::sweep)
        return true;
    ctx_.totals.endings[static_cast<int>(Ending::reboot)].fetch_add(1);
    const bool through = passes_through();
    end_attempt();
    return through;
}

bool LiveEpisode::stop_and_save(std::chrono::microseconds latency)
{
    source_->set_block_latency(latency);
    stop_users();
    left_at_save_ = lr_->stats().left;
    if (!lr_->save_now())
        return fail("the bitmaps could not be saved");
    return true;
}

bool LiveEpisode::end_early(Ending planned)
{
    if (!stop_and_save(WHILE_ENDING))
        return false;
    std::string error;
    if (planned == Ending::release) {
        retire_agent();
    } else if (planned == Ending::reset) {
        if (reset_session(dev_, [&] { return passes_through(); }, &error) != 0)
            return fail(error.empty() ? "the reset restore went on" : error);
        retire_agent();
    } else {
        lr_->abandon();
        retire_agent();
        if (end_orphaned_restore(dev_, &error) != 0)
            return fail(error);
    }
    ctx_.totals.endings[static_cast<int>(planned)].fetch_add(1);
    const bool through = passes_through();
    end_attempt();
    return through;
}

// Out of its restore the volume reads as the disk holds it (the restore's blocks and the noise
// where it did not come yet), nothing fetched.
bool LiveEpisode::passes_through()
{
    const std::uint64_t length = oracle_.expect().size();
    Bytes raw(length), got(length);
    kern::block_device *bdev = kern::blkdev_get_by_dev(dev_, kern::FMODE_READ, nullptr);
    if (kern::IS_ERR_OR_NULL(bdev))
        return fail("cannot open the volume: " + std::to_string(kern::PTR_ERR(bdev)));
    const int r = kern::blkdev_rw_sync(bdev, kern::REQ_OP_READ, 0, got.data(), got.size());
    kern::blkdev_put(bdev, kern::FMODE_READ);
    if (r != 0)
        return fail("a read of the volume out of its restore failed: " + std::to_string(r));
    if (!ctx_.disk.read_raw(offset_, raw.data(), raw.size()))
        return fail("cannot read the disk");
    const std::string diff = first_difference(got.data(), raw.data(), length, 0);
    return diff.empty() || fail("out of its restore the volume reads otherwise than the disk holds it: " + diff);
}

// The sweep ended the restore: the volume goes over to the snapshot driver (which refuses while
// a restore or snapshot of the restore driver is in force on any volume of the disk: the hooks of
// them all go over at once) and keeps serving; it equals the oracle, and the first backup after
// it, incremental from the restored point with the blocks written during the restore, restores
// to the volume.
bool LiveEpisode::hand_over_and_back_up(Uuid *after)
{
    stop_users();
    leave_gate();
    const std::vector<std::uint8_t> increment = lr_->increment_bitmap();
    ctx_.totals.endings[static_cast<int>(Ending::sweep)].fetch_add(1);
    if (!hand_over())
        return false;
    ctx_.totals.handovers.fetch_add(1);
    start_users();
    if (!poll_until([&] { return users_->reads() > 20 && users_->writes() > 10; }, 30s))
        return fail("the volume does not serve its users after the hand-over");
    stop_users();
    end_attempt();
    Bytes now(oracle_.expect().size());
    if (!ctx_.disk.read_raw(offset_, now.data(), now.size()))
        return fail("cannot read the disk");
    if (const std::string diff = first_difference(now.data(), oracle_.expect().data(), now.size(), 0); !diff.empty())
        return fail("the volume differs from the oracle after the restore: " + diff);
    BackupOptions o;
    o.also_changed = increment;
    const BackupReport r = pv_.backup(o);
    if (!r.ok)
        return fail("the first backup after the hand-over failed: " + r.error);
    if (r.kind != BackupKind::incremental || r.parent != point_.uuid)
        return fail("the first backup after the hand-over is not incremental from the restored point: " + r.full_reason);
    const fs::path image = ctx_.dir / (name_ + "-after-handover.img");
    const RestoreResult rr = pv_.store().restore(r.uuid, image);
    Bytes restored;
    const bool read = rr.ok && read_image(image, &restored);
    std::error_code ec;
    fs::remove(image, ec);
    if (!read)
        return fail("the first backup after the hand-over does not restore: " + rr.error);
    if (const std::string diff = restored.size() == now.size() ? first_difference(restored.data(), now.data(), now.size(), 0)
                                                                : "a size of " + std::to_string(restored.size());
        !diff.empty())
        return fail("the first backup after the hand-over restores otherwise than the volume: " + diff);
    ctx_.totals.backups_after_handover.fetch_add(1);
    ctx_.totals.handover_bytes.fetch_add(now.size());
    *after = r.uuid;
    return true;
}

void LiveEpisode::retire_agent()
{
    if (!lr_)
        return;
    const LiveRestoreStats st = lr_->stats();
    ctx_.totals.fetches.fetch_add(st.fetches);
    ctx_.totals.demand_fetches.fetch_add(st.demand_fetches);
    ctx_.totals.saves.fetch_add(st.saves);
    lr_.reset();
}

// The hand-over, tried again while the driver is busy: false when it failed.
bool LiveEpisode::hand_over()
{
    const std::string busy = error_text(-EBUSY);
    const auto end = steady::now() + HANDOVER_LIMIT;
    std::string error;
    ctx_.gate.handover_begins();
    bool handed = false;
    while (!(handed = lr_->hand_over(&error)) && error.find(busy) != std::string::npos && steady::now() < end) {
        ctx_.totals.handover_retries.fetch_add(1);
        std::this_thread::sleep_for(5ms);
    }
    ctx_.gate.handover_ends();
    return handed || fail(error);
}

// The users go, the agent goes (releasing a restore still in force), the gate is left.
void LiveEpisode::end_attempt()
{
    stop_users();
    retire_agent();
    source_->set_block_latency(std::chrono::microseconds(0));
    leave_gate();
}

void LiveEpisode::leave_gate()
{
    if (in_gate_)
        ctx_.gate.leave();
    in_gate_ = false;
}

bool read_image(const fs::path &path, Bytes *out)
{
    std::ifstream in(path, std::ios::binary);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return static_cast<bool>(in) || in.eof();
}

}  // namespace

void PartitionSoak::live_restore_episode(Ending planned)
{
    drop_bmr_snapshots();
    const Point point = points_[rnd_.below(points_.size())];
    std::string error;
    std::shared_ptr<ChainReader> source = ChainReader::open(volume_->store(), point.uuid, &error);
    if (!source) {
        fail("the chain of a point to restore does not open: " + error);
        return;
    }
    writers_->pause();
    volume_->close(true);
    volume_.reset();
    Bytes noise(length_);
    rnd_.fill(noise.data(), noise.size());
    if (!ctx_.disk.write_raw(offset_, noise.data(), noise.size())) {
        fail("cannot lose the volume");
    } else {
        auto pv = std::make_unique<ProtectedVolume>(dev(), BackupStore(dir_), agent_config());
        Uuid after;
        bool done = false;
        {
            LiveEpisode episode(ctx_, name_, dev(), offset_, static_cast<std::uint64_t>(partno_ - 1) * SAVE_AREA_BYTES, point,
                                source, *pv, rnd_.next());
            done = episode.run(planned, &after);
        }
        if (!done)
            pv->close(true);
        if (done) {
            ctx_.totals.live_restores.fetch_add(1);
            Bytes now(length_);
            ctx_.disk.read_raw(offset_, now.data(), now.size());
            keep_point(after, now);
            volume_ = std::move(pv);
            expect_full_ = false;
        }
    }
    if (!volume_)
        install();
    writers_->resume();
}

}  // namespace zepsoak
