// The live restore against its oracle, with real threads: a volume under restore (a random half of
// its blocks still to restore, a short last block) is read and written at random places while the
// agent answers fetches in random order after random delays and its maintenance thread writes
// and sweeps. Every read returns, sector by sector, the backup overlaid with the writes completed
// before it (or one under way while it ran); a write that was reported done is never lost or
// overwritten by a backup block; reads and writes fail only when they straddle the end of the
// restore; when the restore has ended, the volume equals the oracle and the agent's copies of the
// bitmaps, kept from the journal, equal the driver's. A restore the agent ends before every block
// is restored leaves those blocks with what the disk had.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/polling.h"
#include "tests/zepbmr/restore_fixture.h"

using namespace bmrtest;

namespace {

constexpr kern::sector_t PART_START = 2056;                         // off a block boundary of the disk
constexpr kern::sector_t PART_LEN = 160 * SECTORS_PER_BLOCK + 72;   // a short last block
constexpr std::uint64_t BLOCKS = (PART_LEN + SECTORS_PER_BLOCK - 1) / SECTORS_PER_BLOCK;
constexpr int WRITERS = 3, READERS = 3;

// The byte of a volume sector in version v (0: the backup's).
std::uint8_t version_byte(std::uint64_t sector, std::uint32_t version, std::uint32_t i)
{
    if (version == 0)
        return backup_byte(sector * SECTOR_SIZE + i);
    std::uint64_t x = (sector << 24 ^ static_cast<std::uint64_t>(version) << 12 ^ i) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 31;
    return static_cast<std::uint8_t>(x * 0xBF58476D1CE4E5B9ULL >> 56);
}

bool sector_is(const std::uint8_t *p, std::uint64_t sector, std::uint32_t version)
{
    for (std::uint32_t i = 0; i < SECTOR_SIZE; ++i)
        if (p[i] != version_byte(sector, version, i))
            return false;
    return true;
}

// What the disk held before the restore.
bool sector_is_old(const std::uint8_t *p, std::uint64_t sector)
{
    for (std::uint32_t i = 0; i < SECTOR_SIZE; ++i)
        if (p[i] != disk_byte(sector * SECTOR_SIZE + i))
            return false;
    return true;
}

// Writers lock the sectors they write against each other, so that each sector has one history of
// versions: started is raised before a write, completed set when it was reported done.
struct sector_history {
    std::vector<std::atomic<std::uint32_t>> started = std::vector<std::atomic<std::uint32_t>>(PART_LEN);
    std::vector<std::atomic<std::uint32_t>> completed = std::vector<std::atomic<std::uint32_t>>(PART_LEN);
    std::mutex lock;
    std::condition_variable cv;
    std::vector<bool> busy = std::vector<bool>(PART_LEN);

    void take(std::uint64_t a, std::uint64_t n)
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] {
            for (std::uint64_t x = a; x < a + n; ++x)
                if (busy[x])
                    return false;
            return true;
        });
        for (std::uint64_t x = a; x < a + n; ++x)
            busy[x] = true;
    }
    void give(std::uint64_t a, std::uint64_t n)
    {
        std::lock_guard<std::mutex> g(lock);
        for (std::uint64_t x = a; x < a + n; ++x)
            busy[x] = false;
        cv.notify_all();
    }
};

struct variant {
    const char *name;
    bool save_for_read;
    int autorecovery;
};

class RestoreOracleTest : public WholeDiskTest, public ::testing::WithParamInterface<variant> {
protected:
    void SetUp() override
    {
        WholeDiskTest::SetUp();
        attach_disk(32768, PART_START, PART_LEN);
        ASSERT_EQ(init_dev(disk->devt(1), &s), 0);
        open_whole_disk();
    }

    // Restored blocks hold the backup already; the others hold what the disk had.
    void lay_out(const std::vector<bool> &unrestored)
    {
        for (std::uint64_t b = 0; b < BLOCKS; ++b) {
            if (unrestored[b])
                continue;
            const std::uint64_t bytes = std::min<std::uint64_t>(BLOCK, (PART_LEN - b * SECTORS_PER_BLOCK) * SECTOR_SIZE);
            ASSERT_TRUE(disk->write_raw((PART_START + b * SECTORS_PER_BLOCK) * SECTOR_SIZE, backup_block(b * SECTORS_PER_BLOCK).data(), bytes));
        }
    }

    // A random range of at most a block; half of them just behind the sweep's front, where its
    // fetches are out.
    std::pair<std::uint64_t, std::uint64_t> pick(std::mt19937_64 &rng)
    {
        std::uint64_t a = rng() % PART_LEN;
        if (rng() % 2) {
            const std::int64_t block = s->core->sess_restore_pos.load() - 20 + static_cast<std::int64_t>(rng() % 22);
            a = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(0, block)) * SECTORS_PER_BLOCK +
                                            rng() % SECTORS_PER_BLOCK,
                                        PART_LEN - 1);
        }
        return {a, std::min<std::uint64_t>(1 + rng() % SECTORS_PER_BLOCK, PART_LEN - a)};
    }

    // One write of a random range: true unless it failed.
    bool write_once(std::mt19937_64 &rng)
    {
        const auto [a, n] = pick(rng);
        hist.take(a, n);
        std::vector<std::uint8_t> data(n * SECTOR_SIZE);
        std::vector<std::uint32_t> v(n);
        for (std::uint64_t k = 0; k < n; ++k) {
            v[k] = hist.started[a + k].fetch_add(1) + 1;
            for (std::uint32_t i = 0; i < SECTOR_SIZE; ++i)
                data[k * SECTOR_SIZE + i] = version_byte(a + k, v[k], i);
        }
        write_bio wb(disk_bdev, PART_START + a, data);
        const int r = hook_write(wb.b);
        if (r == 0)
            for (std::uint64_t k = 0; k < n; ++k)
                hist.completed[a + k] = v[k];
        hist.give(a, n);
        return r == 0;
    }

    // A block still to be restored when the restore has ended: it keeps what the disk had.
    bool left_unrestored(std::uint64_t sector)
    {
        const std::uint64_t b = sector / SECTORS_PER_BLOCK;
        const std::uint8_t *bd = s->core->sess_bitmap_bdchanged.load();
        return bd && (bd[b / 8] & (1u << (b % 8)));
    }

    // One read of a random range: true unless it failed; a wrong sector is a test failure. Once
    // the restore has ended (the agent released it before the sweep was done), a block left
    // unrestored reads what the disk had, with the writes made to it since.
    bool read_once(std::mt19937_64 &rng)
    {
        const auto [a, n] = pick(rng);
        const bool ended = s->status.load() != SESS_VOLRESTORE;
        std::vector<std::uint32_t> lo(n);
        for (std::uint64_t k = 0; k < n; ++k)
            lo[k] = hist.completed[a + k].load();
        read_bio rb(PART_START + a, static_cast<std::uint32_t>(n * SECTOR_SIZE));
        if (hook_read(disk_bdev, rb) != 0)
            return false;
        const std::vector<std::uint8_t> got = rb.bytes(static_cast<std::uint32_t>(n * SECTOR_SIZE));
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint32_t hi = hist.started[a + k].load();
            bool ok = false;
            for (std::uint32_t ver = lo[k]; ver <= hi && !ok; ++ver)
                ok = ver == 0 && ended && left_unrestored(a + k) ? sector_is_old(got.data() + k * SECTOR_SIZE, a + k)
                                                                 : sector_is(got.data() + k * SECTOR_SIZE, a + k, ver);
            if (!ok) {
                ++wrong_reads;
                ADD_FAILURE() << "sector " << a + k << " read wrong (versions " << lo[k] << ".." << hi << ")";
                return true;
            }
        }
        return true;
    }

    // Reads or writes until the restore has ended and `after` more; a failure counts only when
    // the restore ended while the call ran.
    void run_ops(int after, std::uint64_t seed, bool writer)
    {
        std::mt19937_64 rng(seed);
        for (int i = 0; i < after && !HasFailure(); i += s->status.load() == SESS_VOLRESTORE ? 0 : 1) {
            const bool before = s->status.load() == SESS_VOLRESTORE;
            const bool ok = writer ? write_once(rng) : read_once(rng);
            const bool after = s->status.load() == SESS_VOLRESTORE;
            if (!ok && !(before && !after))
                ++unexplained_failures;
        }
    }

    sector_history hist;
    std::atomic<int> wrong_reads{0};
    std::atomic<int> unexplained_failures{0};
};

TEST_P(RestoreOracleTest, ReadsAndTheVolumeEqualTheBackupOverlaidWithCompletedWrites)
{
    const variant v = GetParam();
    g_autorecovery = v.autorecovery;
    std::mt19937_64 rng(20261216 + static_cast<std::uint64_t>(v.autorecovery) * 7 + (v.save_for_read ? 1 : 0));
    std::vector<bool> unrestored(BLOCKS);
    for (std::uint64_t b = 0; b < BLOCKS; ++b)
        unrestored[b] = rng() % 2 == 0;
    unrestored[BLOCKS - 1] = true;
    lay_out(unrestored);
    const auto len = static_cast<std::uint32_t>((PART_LEN + SECTORS_PER_BITMAP_BYTE - 1) / SECTORS_PER_BITMAP_BYTE);
    const std::vector<std::uint8_t> bd = bitmap_of(unrestored, len);
    const std::vector<std::uint8_t> inc(len, 0);

    restore_agent agent(s, {.credit = 2, .answerers = 2, .max_delay_us = 4000, .max_pause_us = 3000, .seed = rng(), .refuse_init = false});
    agent.start_bitmaps(bd, inc);
    ASSERT_EQ(take_restore(s, bd, inc, v.save_for_read), 0);
    ASSERT_EQ(s->status.load(), SESS_VOLRESTORE);

    {
        std::vector<std::unique_ptr<testsupport::bounded_thread>> users;
        for (int w = 0; w < WRITERS; ++w)
            users.push_back(std::make_unique<testsupport::bounded_thread>([this, w] { run_ops(30, 100 + w, true); }));
        for (int r = 0; r < READERS; ++r)
            users.push_back(std::make_unique<testsupport::bounded_thread>([this, r] { run_ops(30, 200 + r, false); }));
        if (v.autorecovery <= 0) {
            // Nothing sweeps: the agent ends the restore while the writers and readers go on.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ASSERT_EQ(zep_user_get(s), 0);
            EXPECT_EQ(release_volrestore(s), 0);
            zep_user_put(s);
        }
        for (auto &u : users)
            EXPECT_TRUE(u->wait_done(std::chrono::seconds(60)));
    }
    EXPECT_EQ(s->status.load(), SESS_INIT);
    agent.stop();

    EXPECT_EQ(wrong_reads.load(), 0);
    EXPECT_EQ(unexplained_failures.load(), 0);
    EXPECT_EQ(agent.errors.load(), 0);
    EXPECT_EQ(agent.releases.load(), 1);

    const std::uint8_t *left = s->core->sess_bitmap_bdchanged.load();
    if (v.autorecovery > 0) {
        EXPECT_EQ(left, nullptr) << "the sweep ended the restore: its state is freed";
    }
    std::vector<std::uint8_t> disk_bytes(PART_LEN * SECTOR_SIZE);
    ASSERT_TRUE(disk->read_raw(PART_START * SECTOR_SIZE, disk_bytes.data(), disk_bytes.size()));
    for (std::uint64_t x = 0; x < PART_LEN && !HasFailure(); ++x) {
        const std::uint64_t b = x / SECTORS_PER_BLOCK;
        const bool restored = !left || !(left[b / 8] & (1u << (b % 8)));
        const std::uint8_t *p = disk_bytes.data() + x * SECTOR_SIZE;
        const std::uint32_t last = hist.completed[x].load();
        if (restored || last != 0)
            EXPECT_TRUE(sector_is(p, x, last)) << "sector " << x;
        else
            EXPECT_TRUE(sector_is_old(p, x)) << "unrestored sector " << x << " was written";
    }
    // The journal told the agent every bitmap change, the blocks writers had restored included:
    // the agent's copies are the driver's bitmaps.
    const std::uint8_t *inc_now = s->core->sess_bitmap_increment.load();
    ASSERT_NE(inc_now, nullptr);
    const std::vector<std::uint8_t> inc_copy = agent.increment_copy();
    EXPECT_EQ(inc_copy, std::vector<std::uint8_t>(inc_now, inc_now + len));
    const std::vector<std::uint8_t> bd_copy = agent.restore_copy();
    for (std::uint64_t b = 0; b < BLOCKS; ++b) {
        const bool driver = left && (left[b / 8] & (1u << (b % 8)));
        const bool agent_view = bd_copy[b / 8] >> (b % 8) & 1;
        EXPECT_EQ(agent_view, driver) << "block " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, RestoreOracleTest,
                         ::testing::Values(variant{"Sweep", false, 1}, variant{"SweepRestoreOnRead", true, 1},
                                           variant{"NoSweep", false, 0}, variant{"NoSweepRestoreOnRead", true, 0},
                                           variant{"DropWriteBacks", false, -2},
                                           variant{"DropWriteBacksRestoreOnRead", true, -2}),
                         [](const ::testing::TestParamInfo<variant> &i) { return std::string(i.param.name); });

}  // namespace
