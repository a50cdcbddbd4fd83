// The hand-over from the live-restore driver to the snapshot driver, end to end, under readers and
// writers that never stop. A partition is restored live; while the restore runs the snapshot
// driver takes its tracking snapshot (hooking the queue on top of the restore driver) and is told
// the restore driver's end-of-I/O routine for background write-backs; the restore ends (by its
// sweep, or released by the agent before every block is restored); the restore driver gives its
// queues back (END_VOLRESTORE), the records go unchanged to the snapshot driver
// (TARNEL_FINISH_NOTIFY), the restore driver detaches and is unloaded.
//
// Every read is checked against the oracle: sector by sector the backup (or, once a release ended
// the restore early, the disk's old contents for a block never restored) overlaid with the writes
// completed before the read began, or one under way while it ran. Reads and writes may fail only
// while the restore is being ended. At the end the volume is the oracle's, every write is in the
// restore driver's increment bitmap (as its agent keeps it from the journal) or the snapshot
// driver's (every write after the snapshot driver hooked in the latter), the blocks restored in
// the background and never written are in neither, and the queue works without the restore
// driver: writes are still tracked, reads come from the disk.
#include <condition_variable>
#include <random>
#include <sstream>

#include "tests/handover/handover_fixture.h"

namespace handover {
namespace {

constexpr int P = 2;
constexpr std::uint64_t SECTORS = P2_LEN;
constexpr std::uint64_t BLOCKS = blocks_of(P);
constexpr int WRITERS = 2, READERS = 2;

// Users write only the first two blocks of every four; the others are restored, if at all, by the
// driver's background work alone.
constexpr bool writable(std::uint64_t block) { return block % 4 < 2; }

// The test's clock: every event of interest takes the next tick.
std::atomic<std::uint64_t> g_ticks{0};
std::uint64_t tick() { return ++g_ticks; }
constexpr std::uint64_t NEVER = ~std::uint64_t{0};

// The bytes of a volume sector in version v (v > 0): a write's own.
std::uint8_t version_byte(std::uint64_t sector, std::uint32_t version, std::uint32_t i)
{
    std::uint64_t x = (sector << 24 ^ static_cast<std::uint64_t>(version) << 12 ^ i) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 31;
    return static_cast<std::uint8_t>(x * 0xBF58476D1CE4E5B9ULL >> 56);
}

bool sector_is_version(const std::uint8_t *p, std::uint64_t sector, std::uint32_t version)
{
    for (std::uint32_t i = 0; i < 512; ++i)
        if (p[i] != version_byte(sector, version, i))
            return false;
    return true;
}

bool sector_is_backup(const std::uint8_t *p, std::uint64_t sector)
{
    for (std::uint32_t i = 0; i < 512; ++i)
        if (p[i] != backup_byte(sector * 512 + i))
            return false;
    return true;
}

bool sector_is_old(const std::uint8_t *p, std::uint64_t sector)
{
    for (std::uint32_t i = 0; i < 512; ++i)
        if (p[i] != old_byte((P2_START + sector) * 512 + i))
            return false;
    return true;
}

// The history of the volume, sector by sector. Writers lock the sectors they write against each
// other, so that each sector's writes follow one another; each write has a version of its own.
class volume_oracle {
public:
    struct attempt {
        std::uint32_t version;
        std::uint64_t start, end;   // ticks; end 0 while under way
        bool ok;
    };
    struct io {
        std::uint64_t sector, count, start, end;
        int result;
        bool write;
    };

    // One write of count sectors: the sectors locked, the version's bytes submitted with submit,
    // the outcome recorded.
    int write(std::uint64_t sector, std::uint64_t count,
              const std::function<int(std::uint64_t, std::vector<std::uint8_t> &)> &submit)
    {
        take(sector, count);
        const std::uint32_t v = ++versions_;
        std::vector<std::uint8_t> data(count * 512);
        for (std::uint64_t s = 0; s < count; ++s)
            for (std::uint32_t i = 0; i < 512; ++i)
                data[s * 512 + i] = version_byte(sector + s, v, i);
        std::uint64_t start = 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            start = tick();
            for (std::uint64_t s = sector; s < sector + count; ++s)
                history_[s].push_back({v, start, 0, false});
        }
        const int r = submit(sector, data);
        {
            std::lock_guard<std::mutex> g(mu_);
            const std::uint64_t end = tick();
            for (std::uint64_t s = sector; s < sector + count; ++s) {
                history_[s].back().end = end;
                history_[s].back().ok = r == 0;
            }
            ios_.push_back({sector, count, start, end, r, true});
        }
        put(sector, count);
        return r;
    }

    // One read of count sectors, checked: a sector holds a version completed before the read
    // began (the last one), or one under way while it ran; with no write completed before the
    // read, the backup's bytes, or the disk's old ones once the restore's end may have begun.
    void read(std::uint64_t sector, std::uint64_t count, const std::atomic<std::uint64_t> &end_begin,
              const std::atomic<std::uint64_t> &end_done, const std::function<int(std::uint64_t, std::vector<std::uint8_t> &)> &submit)
    {
        std::vector<std::uint8_t> data(count * 512);
        const std::uint64_t rs = tick();
        const int r = submit(sector, data);
        const std::uint64_t re = tick();
        std::lock_guard<std::mutex> g(mu_);
        ios_.push_back({sector, count, rs, re, r, false});
        if (r != 0)
            return;
        const bool old_allowed = re >= end_begin.load();
        const bool after_end = rs > end_done.load();
        for (std::uint64_t s = sector; s < sector + count; ++s) {
            const std::uint8_t *p = data.data() + (s - sector) * 512;
            bool base = true;
            std::vector<std::uint32_t> versions;
            for (const attempt &a : history_[s]) {
                if (a.end != 0 && !a.ok)
                    continue;   // a failed write is never seen
                if (a.end != 0 && a.end < rs) {
                    base = false;
                    versions.assign(1, a.version);
                } else if (a.start < re) {
                    versions.push_back(a.version);
                }
            }
            bool matched = std::any_of(versions.begin(), versions.end(),
                                       [&](std::uint32_t v) { return sector_is_version(p, s, v); });
            if (!matched && base) {
                const std::uint64_t b = s / SECTORS_PER_BLOCK;
                if (sector_is_backup(p, s)) {
                    matched = true;
                    if (after_end)
                        seen_after_end_[b] |= SAW_BACKUP;
                } else if (old_allowed && sector_is_old(p, s)) {
                    matched = true;
                    if (after_end)
                        seen_after_end_[b] |= SAW_OLD;
                }
            }
            if (!matched) {
                std::ostringstream m;
                m << "sector " << s << " (block " << s / SECTORS_PER_BLOCK << ") read at ticks " << rs << ".." << re
                  << " holds neither " << (base ? "its base contents nor " : "") << versions.size()
                  << " version(s) it may hold";
                bad_reads_.push_back(m.str());
            }
        }
    }

    std::vector<io> ios() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return ios_;
    }
    std::vector<std::string> bad_reads() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return bad_reads_;
    }
    // The last version a sector completed, 0 when none.
    std::uint32_t completed(std::uint64_t s) const
    {
        std::lock_guard<std::mutex> g(mu_);
        std::uint32_t v = 0;
        for (const attempt &a : history_[s])
            if (a.end != 0 && a.ok)
                v = a.version;
        return v;
    }
    static constexpr int SAW_BACKUP = 1, SAW_OLD = 2;
    int seen_after_end(std::uint64_t block) const
    {
        std::lock_guard<std::mutex> g(mu_);
        return seen_after_end_[block];
    }

private:
    void take(std::uint64_t a, std::uint64_t n)
    {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait(g, [&] {
            return std::none_of(busy_.begin() + static_cast<long>(a), busy_.begin() + static_cast<long>(a + n),
                                [](bool b) { return b; });
        });
        std::fill(busy_.begin() + static_cast<long>(a), busy_.begin() + static_cast<long>(a + n), true);
    }
    void put(std::uint64_t a, std::uint64_t n)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            std::fill(busy_.begin() + static_cast<long>(a), busy_.begin() + static_cast<long>(a + n), false);
        }
        cv_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<bool> busy_ = std::vector<bool>(SECTORS);
    std::atomic<std::uint32_t> versions_{0};
    mutable std::mutex mu_;
    std::vector<std::vector<attempt>> history_ = std::vector<std::vector<attempt>>(SECTORS);
    std::vector<io> ios_;
    std::vector<std::string> bad_reads_;
    std::vector<int> seen_after_end_ = std::vector<int>(BLOCKS);
};

int write_through_layer(std::uint64_t sector, std::vector<std::uint8_t> &data, kern::dev_t dev)
{
    return testsupport::write_dev(dev, sector, data.data(), data.size());
}

struct end_kind {
    const char *name;
    bool by_sweep;   // else RELEASE_VOLRESTORE while blocks are still to restore
};

class HandOverTest : public HandoverTest, public testing::WithParamInterface<end_kind> {
protected:
    void TearDown() override
    {
        stop_io();
        agent.reset();
        HandoverTest::TearDown();
    }

    // Readers and writers on random ranges of the partition until stop_io.
    void start_io()
    {
        const kern::dev_t dev = disk->devt(P);
        for (int w = 0; w < WRITERS; ++w) {
            users.push_back(std::make_unique<bounded_thread>([this, dev, seed = rng()] {
                std::mt19937_64 r(seed);
                const std::uint64_t lens[] = {1, 8, 64, 128, 200};
                while (!stop) {
                    std::uint64_t zone = 0;
                    do
                        zone = r() % BLOCKS;
                    while (!writable(zone) || zone % 4 != 0);
                    const std::uint64_t base = zone * SECTORS_PER_BLOCK;
                    const std::uint64_t limit = std::min<std::uint64_t>(base + 2 * SECTORS_PER_BLOCK, SECTORS);
                    const std::uint64_t sector = base + r() % (limit - base);
                    const std::uint64_t count = std::min(lens[r() % 5], limit - sector);
                    oracle.write(sector, count, [dev](std::uint64_t s, std::vector<std::uint8_t> &d) {
                        return write_through_layer(s, d, dev);
                    });
                    ++writes;
                }
            }));
        }
        for (int rd = 0; rd < READERS; ++rd) {
            users.push_back(std::make_unique<bounded_thread>([this, dev, seed = rng()] {
                std::mt19937_64 r(seed);
                const std::uint64_t lens[] = {1, 8, 128, 256};
                while (!stop) {
                    const std::uint64_t sector = r() % SECTORS;
                    const std::uint64_t count = std::min(lens[r() % 4], SECTORS - sector);
                    oracle.read(sector, count, end_begin, end_done, [dev](std::uint64_t s, std::vector<std::uint8_t> &d) {
                        return testsupport::read_dev(dev, s, d.data(), d.size());
                    });
                    ++reads;
                }
            }));
        }
    }

    void stop_io()
    {
        stop = true;
        for (auto &t : users)
            t->finish_within(60s, "a reader or writer");
        users.clear();
    }

    // Lets the readers and writers do some more.
    void more_io()
    {
        const std::uint64_t w = writes.load(), r = reads.load();
        ASSERT_TRUE(eventually([&] { return writes.load() >= w + 50 && reads.load() >= r + 50; }, 30s))
            << "the readers or writers are stuck";
    }

    std::mt19937_64 rng{20240611};
    volume_oracle oracle;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> writes{0}, reads{0};
    std::atomic<std::uint64_t> end_begin{NEVER}, end_done{NEVER};
    std::vector<std::unique_ptr<bounded_thread>> users;
    std::unique_ptr<keeping_agent> agent;
};

TEST_P(HandOverTest, TrackingGoesOnWithoutAGapFromTheRestoreDriverToTheSnapshotDriver)
{
    const end_kind &kind = GetParam();
    ASSERT_NO_FATAL_FAILURE(fill_old(P, SECTORS));

    // The restore: every block still to restore, nothing written back until the snapshot driver
    // tracks (autorecovery 0). Ended by the sweep, the agent gives credit for background fetches;
    // released early, it gives none, and only readers' blocks are written back.
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, P), 0);
    keeping_options o;
    o.credit = kind.by_sweep ? 2 : 1;
    o.clock = tick;
    agent = std::make_unique<keeping_agent>(fd, all_blocks(P), std::vector<std::uint8_t>(P2_BITMAP, 0), o);
    ASSERT_EQ(set_autorecovery(fd, 0), 0);
    ASSERT_EQ(take_restore(fd, P, all_blocks(P)), 0);
    start_io();
    ASSERT_NO_FATAL_FAILURE(more_io());

    // The snapshot driver learns the routine of the background write-backs and takes its
    // tracking snapshot: its hook goes on top of the restore driver's.
    ASSERT_EQ(zepctl_set_endio(autorecovery_endio(fd)), 0);
    const std::uint64_t tracking_begin = tick();
    const int zfd = zepctl_tracking(P);
    const std::uint64_t tracking_end = tick();
    EXPECT_EQ(queue_fn(), zepctl::zepctl_request);
    ASSERT_NO_FATAL_FAILURE(more_io());

    // Background write-backs begin; the restore ends.
    ASSERT_EQ(set_autorecovery(fd, 1), 0);
    ASSERT_NO_FATAL_FAILURE(more_io());
    if (kind.by_sweep) {
        ASSERT_TRUE(eventually_pushing([&] { return agent->release_answered_at.load() != 0; }, 60s))
            << "the sweep did not end the restore";
        end_begin = agent->release_received_at.load();
        end_done = agent->release_answered_at.load();
    } else {
        ASSERT_NO_FATAL_FAILURE(more_io());
        end_begin = tick();
        {
            clock_pusher push;   // the release waits for readers and writers to leave the session
            EXPECT_EQ(release_restore(fd), 0);
        }
        ASSERT_TRUE(eventually([&] { return agent->release_answered_at.load() != 0; }));
        end_done = std::max(tick(), agent->release_answered_at.load());
    }
    ASSERT_NO_FATAL_FAILURE(more_io());

    // The hand-over, under the readers and writers.
    end_result e = end_volrestore(fd, 2);
    ASSERT_EQ(e.result, 0);
    ASSERT_EQ(e.header.count, 1u);
    EXPECT_EQ(e.records[0].queue, reinterpret_cast<std::uint64_t>(q()));
    EXPECT_EQ(e.records[0].saved_fn, reinterpret_cast<std::uint64_t>(orig_fn));
    EXPECT_EQ(e.records[0].fn, reinterpret_cast<std::uint64_t>(zepctl::zepctl_request));
    EXPECT_EQ(queue_fn(), zepctl::zepctl_request);
    ASSERT_NO_FATAL_FAILURE(more_io());
    ASSERT_EQ(zepctl_finish_notify(e.header), 0);
    EXPECT_EQ(testsupport::saved_fn_of(testsupport::find_session(disk->devt(P))), orig_fn)
        << "the snapshot driver's hook still leads into the restore driver's";
    ASSERT_NO_FATAL_FAILURE(more_io());

    // The agent collects what is left of the journal; the restore driver detaches and goes.
    const std::uint64_t calls = agent->maintenance_calls();
    ASSERT_TRUE(eventually([&] { return agent->maintenance_calls() >= calls + 3; }));
    agent->stop();
    const std::vector<std::uint8_t> bmr_marks = agent->increment_bitmap();
    const std::vector<std::uint8_t> bmr_restored_claims = agent->restore_bitmap();
    EXPECT_EQ(agent->errors.load(), 0);
    ASSERT_EQ(ioc(fd, zepbmr::ZEPBMR_IOC_EXIT_DEV), 0);
    ASSERT_NO_FATAL_FAILURE(more_io());
    ASSERT_EQ(close_bmr(fd), 0);
    ASSERT_EQ(kern::delete_module("zepbmr"), 0);
    EXPECT_EQ(queue_fn(), zepctl::zepctl_request);
    ASSERT_NO_FATAL_FAILURE(more_io());

    // A write that completes through the restore driver's background routine is tracked again
    // now that the hand-over cleared it: block 2 is one no user writes.
    const kern::dev_t dev = disk->devt(P);
    const std::uint64_t routine_sector = 2 * SECTORS_PER_BLOCK + 16;
    EXPECT_EQ(oracle.write(routine_sector, 8,
                           [dev](std::uint64_t s, std::vector<std::uint8_t> &d) {
                               return submit_one({.dev = dev, .op = kern::REQ_OP_WRITE, .sector = s, .len = d.size(),
                                                  .own_end_io = zepbmr::bio_end_io_autorecovery},
                                                 d.data());
                           }),
              0);
    ASSERT_NO_FATAL_FAILURE(more_io());
    stop_io();

    // ---- Reads and writes ----
    for (const std::string &bad : oracle.bad_reads())
        ADD_FAILURE() << bad;
    const auto ios = oracle.ios();
    for (const volume_oracle::io &x : ios) {
        if (x.result == 0)
            continue;
        const bool at_the_end = x.end >= end_begin.load() && x.start <= end_done.load();
        EXPECT_TRUE(at_the_end) << (x.write ? "write" : "read") << " of " << x.count << " sectors at " << x.sector
                                << " failed with " << x.result << " at ticks " << x.start << ".." << x.end
                                << ", the restore ended at " << end_begin.load() << ".." << end_done.load();
    }

    // ---- The volume ----
    // A block's sectors no write completed hold the backup's bytes, or, for a block the release
    // left unrestored, the disk's old ones: all of them the one or the other.
    std::vector<std::uint8_t> volume(SECTORS * 512);
    ASSERT_EQ(read_part(P, 0, volume.data(), volume.size()), 0);
    EXPECT_TRUE(volume == raw(P, 0, volume.size())) << "the volume reads otherwise than the disk holds";
    std::set<std::uint64_t> restored_unwritten;
    std::set<std::uint64_t> attempted;   // blocks of every write, failed or not
    std::set<std::uint64_t> attempted_while_tracked;
    for (const volume_oracle::io &x : ios) {
        if (!x.write)
            continue;
        for (std::uint64_t b : blocks_of_range(x.sector, x.count * 512)) {
            attempted.insert(b);
            if (x.end > tracking_begin)
                attempted_while_tracked.insert(b);
        }
    }
    for (std::uint64_t b = 0; b < BLOCKS; ++b) {
        SCOPED_TRACE(testing::Message() << "block " << b);
        int backup = 0, old = 0, other = 0;
        bool written_during_restore = false;
        for (std::uint64_t s = b * SECTORS_PER_BLOCK; s < std::min((b + 1) * SECTORS_PER_BLOCK, SECTORS); ++s) {
            const std::uint8_t *p = volume.data() + s * 512;
            if (const std::uint32_t v = oracle.completed(s)) {
                if (!sector_is_version(p, s, v))
                    ADD_FAILURE() << "sector " << s << " lost its last write";
                continue;
            }
            (sector_is_backup(p, s) ? backup : sector_is_old(p, s) ? old : other)++;
        }
        for (const volume_oracle::io &x : ios)
            if (x.write && x.result == 0 && x.end < end_begin.load() && blocks_of_range(x.sector, x.count * 512).count(b))
                written_during_restore = true;
        EXPECT_EQ(other, 0) << "sectors hold neither a write, the backup nor the old contents";
        EXPECT_TRUE(backup == 0 || old == 0) << "a block half restored";
        const bool unrestored = old > 0;
        if (kind.by_sweep) {
            EXPECT_FALSE(unrestored) << "the sweep ended the restore with a block left";
        }
        if (unrestored) {
            EXPECT_FALSE(written_during_restore) << "written during the restore, yet its backup contents are not there";
            EXPECT_TRUE(bit(bmr_restored_claims, b)) << "the journal reported it restored";
            EXPECT_FALSE(oracle.seen_after_end(b) & volume_oracle::SAW_BACKUP) << "read from the backup after the end";
        } else if (backup > 0) {
            EXPECT_FALSE(oracle.seen_after_end(b) & volume_oracle::SAW_OLD) << "read from the old disk after the end";
            if (!attempted.count(b))
                restored_unwritten.insert(b);
        }
    }

    // ---- Tracking ----
    const std::vector<std::uint8_t> zepctl_marks = zepctl_increment(zfd, P);
    for (const volume_oracle::io &x : ios) {
        if (!x.write || x.result != 0)
            continue;
        for (std::uint64_t b : blocks_of_range(x.sector, x.count * 512)) {
            SCOPED_TRACE(testing::Message() << "write of " << x.count << " sectors at " << x.sector << ", ticks " << x.start
                                            << ".." << x.end << ", block " << b);
            if (x.end < tracking_begin) {
                EXPECT_TRUE(bit(bmr_marks, b)) << "written before the snapshot driver tracked; not in the restore driver's bitmap";
            }
            if (x.start > tracking_end) {
                EXPECT_TRUE(bit(zepctl_marks, b)) << "written while the snapshot driver tracked; not in its bitmap";
            }
            EXPECT_TRUE(bit(bmr_marks, b) || bit(zepctl_marks, b)) << "in neither bitmap";
        }
    }
    for (std::uint64_t b : blocks_in(bmr_marks))
        EXPECT_TRUE(attempted.count(b)) << "block " << b << " is in the restore driver's bitmap, but nobody wrote it";
    for (std::uint64_t b : blocks_in(zepctl_marks))
        EXPECT_TRUE(attempted_while_tracked.count(b))
            << "block " << b << " is in the snapshot driver's bitmap, but nobody wrote it while it tracked";
    EXPECT_TRUE(bit(zepctl_marks, 2)) << "a write after the hand-over completing through the restore driver's routine";
    EXPECT_FALSE(restored_unwritten.empty()) << "no block was restored in the background: the test proves nothing";
    for (std::uint64_t b : restored_unwritten)
        EXPECT_FALSE(bit(zepctl_marks, b)) << "block " << b << " restored in the background was tracked";

    // The snapshot driver leaves; the queue has the disk's own function again.
    EXPECT_EQ(ioc(zfd, zepctl::ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(queue_fn(), orig_fn);
    close_ctl(zfd);
}

INSTANTIATE_TEST_SUITE_P(Ends, HandOverTest,
                         testing::Values(end_kind{"by_the_sweep", true}, end_kind{"released_early", false}),
                         [](const testing::TestParamInfo<end_kind> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace handover
