// The live-restore agent on the restore driver: a point of a backup chain restored onto a lost
// volume while readers and writers use it, every read checked against the oracle (the point
// overlaid with the writes completed before it); the hand-over to the snapshot driver with the
// first backup after it incremental and exact; resumes from the saved bitmaps after a crash at
// random points; a chain that breaks during the restore.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "agent/chain_reader.h"
#include "agent/live_restore.h"
#include "agent/restore_control.h"
#include "agent_fixture.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/syscalls.h"
#include "tests/support/polling.h"
#include "zepbmr/zepctl_shell.h"

namespace agenttest {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

constexpr int VOLUME = 1;   // restored
constexpr int SAVE = 2;     // holds the save area

// What each block of the volume must read: the restored point, overlaid with every write
// completed since. A block's lock is held across each read or write of it, so that every read
// has one right answer; blocks are used concurrently with each other and with the restore.
class BlockOracle {
public:
    explicit BlockOracle(Bytes expect) : expect_(std::move(expect)), locks_(blocks_of(expect_.size())) {}

    // A write of `len` bytes at `offset` inside one block, recorded when it succeeded.
    int write(kern::dev_t dev, std::uint64_t offset, const Bytes &data)
    {
        std::lock_guard<std::mutex> g(locks_[offset / BLOCK_SIZE]);
        const int r = testsupport::write_dev(dev, offset / 512, data.data(), data.size());
        if (r == 0)
            std::memcpy(expect_.data() + offset, data.data(), data.size());
        return r;
    }

    // Reads block b and compares it; false (with *what) when it differs.
    bool check_block(kern::dev_t dev, std::uint64_t b, std::string *what)
    {
        std::lock_guard<std::mutex> g(locks_[b]);
        const std::size_t len = std::min<std::size_t>(BLOCK_SIZE, expect_.size() - b * BLOCK_SIZE);
        Bytes got(len);
        const int r = testsupport::read_dev(dev, b * BLOCK_SIZE / 512, got.data(), len);
        if (r != 0) {
            *what = "block " + std::to_string(b) + " failed to read: " + std::to_string(r);
            return false;
        }
        if (std::memcmp(got.data(), expect_.data() + b * BLOCK_SIZE, len) != 0) {
            *what = "block " + std::to_string(b) + " reads otherwise than the oracle";
            return false;
        }
        return true;
    }

    std::uint64_t blocks() const { return locks_.size(); }
    const Bytes &expect() const { return expect_; }

private:
    Bytes expect_;
    std::vector<std::mutex> locks_;
};

// Readers and writers on the volume, checked against the oracle, until stopped.
class VolumeUsers {
public:
    // Writers write only every fourth block, so that the volume keeps blocks no user changed.
    static constexpr std::uint64_t WRITE_STRIDE = 4;

    VolumeUsers(BlockOracle &oracle, kern::dev_t dev, int readers, int writers, std::uint64_t seed)
    {
        for (int i = 0; i < readers + writers; ++i) {
            const bool writer = i >= readers;
            threads_.emplace_back([this, &oracle, dev, writer, seed, i] {
                std::mt19937_64 rng(seed * 131 + i);
                while (!stop_.load()) {
                    std::uint64_t b = rng() % oracle.blocks();
                    if (writer) {
                        b -= b % WRITE_STRIDE;
                        const std::size_t len = 4096 * (1 + rng() % 4);
                        const std::uint64_t in_block = 4096 * (rng() % (16 - len / 4096 + 1));
                        const std::uint64_t offset = b * BLOCK_SIZE + in_block;
                        if (offset + len > oracle.expect().size())
                            continue;
                        Bytes data(len);
                        for (auto &x : data)
                            x = static_cast<std::uint8_t>(rng());
                        if (oracle.write(dev, offset, data) == 0)
                            ++writes_;
                        else
                            ++failures_;
                    } else {
                        std::string what;
                        if (oracle.check_block(dev, b, &what)) {
                            ++reads_;
                        } else {
                            ++failures_;
                            std::lock_guard<std::mutex> g(mu_);
                            if (bad_.size() < 5)
                                bad_.push_back(what);
                        }
                    }
                }
            });
        }
    }
    ~VolumeUsers() { stop(); }

    void stop()
    {
        stop_ = true;
        for (auto &t : threads_)
            t.join();
        threads_.clear();
    }
    bool wait_for_io(std::uint64_t n) const
    {
        return eventually([&] { return reads_.load() >= n && writes_.load() >= n; }, 60s);
    }
    std::uint64_t reads() const { return reads_.load(); }
    std::uint64_t writes() const { return writes_.load(); }
    std::uint64_t failures() const { return failures_.load(); }
    std::vector<std::string> bad() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return bad_;
    }

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> reads_{0}, writes_{0}, failures_{0};
    mutable std::mutex mu_;
    std::vector<std::string> bad_;
};

class LiveRestoreTest : public AgentTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AgentTest::SetUp());
        ASSERT_EQ(kern::request_module(RESTORE_DRIVER_NAME), 0);
        ASSERT_NO_FATAL_FAILURE(make_chain());
    }

    void TearDown() override
    {
        if (zepbmr::zepbmr_module.live.load()) {
            EXPECT_EQ(kern::delete_module(RESTORE_DRIVER_NAME), 0);
        }
        kern::unlink_node(RESTORE_CONTROL_NODE);
        AgentTest::TearDown();
    }

    // A full backup and two incrementals of the volume, with its exact contents at each.
    void make_chain()
    {
        ProtectedVolume pv(part_dev(VOLUME), store(), AgentConfig{});
        ASSERT_EQ(pv.open(), 0) << pv.error();
        for (int i = 0; i < 3; ++i) {
            for (std::uint64_t b = i; i > 0 && b < blocks(); b += 5) {
                ASSERT_EQ(write_block(VOLUME, b, static_cast<std::uint8_t>(0x40 + i)), 0);
            }
            const BackupReport r = pv.backup();
            ASSERT_TRUE(r.ok) << r.error;
            points.push_back(r.uuid);
            images.push_back(capture(VOLUME));
        }
        pv.close(true);
    }

    BackupStore store() const { return BackupStore(tmp / "store"); }
    std::uint64_t blocks() const { return blocks_of(part_bytes(VOLUME)); }

    // The volume is lost: noise over all of it.
    void lose_volume(std::uint64_t seed)
    {
        Bytes noise(part_bytes(VOLUME));
        FastRandom(seed).fill(noise.data(), noise.size());
        ASSERT_TRUE(disk->write_raw(part_start(VOLUME) * 512, noise.data(), noise.size()));
    }

    std::shared_ptr<const ChainReader> source(int point)
    {
        std::string error;
        std::shared_ptr<const ChainReader> s = ChainReader::open(store(), points.at(point), &error);
        EXPECT_TRUE(s) << error;
        return s;
    }

    LiveRestoreConfig config() const
    {
        LiveRestoreConfig c;
        c.save = SaveArea{part_dev(SAVE), 0, 64 * 1024};
        c.save_interval = 20ms;
        return c;
    }

    static void expect_clean(const VolumeUsers &users)
    {
        for (const std::string &b : users.bad())
            ADD_FAILURE() << b;
        EXPECT_EQ(users.failures(), 0u);
    }

    std::vector<Uuid> points;
    std::vector<Bytes> images;
};

TEST_F(LiveRestoreTest, RestoresAnOlderPointLiveUnderIoAndHandsOverWithAnExactIncrementalAfter)
{
    ASSERT_NO_FATAL_FAILURE(lose_volume(7));
    BlockOracle oracle(images[1]);
    auto agent = std::make_unique<LiveRestore>(part_dev(VOLUME), source(1), config());
    LiveRestore &lr = *agent;
    std::string error;
    ASSERT_TRUE(lr.start(&error)) << error;
    VolumeUsers users(oracle, part_dev(VOLUME), 2, 2, 11);

    ProtectedVolume pv(part_dev(VOLUME), store(), AgentConfig{});
    ASSERT_EQ(pv.open(), 0) << pv.error();
    ASSERT_TRUE(lr.track_with(pv, &error)) << error;
    ASSERT_TRUE(users.wait_for_io(20)) << "the volume does not serve its users";

    ASSERT_TRUE(lr.wait_finished(120s)) << "the sweep did not end the restore: " << lr.stats().left << " of "
                                         << lr.stats().to_restore << " blocks left, " << lr.stats().fetches
                                         << " fetches, " << lr.error();
    EXPECT_FALSE(lr.failed()) << lr.error();
    EXPECT_EQ(lr.error(), "");
    const LiveRestoreStats st = lr.stats();
    EXPECT_EQ(st.to_restore, blocks());
    EXPECT_EQ(st.left, 0u);
    EXPECT_GE(st.fetches, blocks());
    ASSERT_TRUE(lr.hand_over(&error)) << error;
    ASSERT_TRUE(users.wait_for_io(users.reads() + 20)) << "the volume stopped serving after the hand-over";
    users.stop();
    expect_clean(users);

    Bytes now = capture(VOLUME);
    EXPECT_TRUE(now == oracle.expect()) << testsupport::differing_blocks(now, oracle.expect());

    // The first backup after the restore goes on from the restored point and holds exactly the
    // volume.
    BackupOptions o;
    o.also_changed = lr.increment_bitmap();
    const BackupReport r = pv.backup(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, BackupKind::incremental) << r.full_reason;
    EXPECT_EQ(r.parent, points[1]);
    EXPECT_LE(r.changed_blocks, blocks() / VolumeUsers::WRITE_STRIDE);
    const Bytes restored = restore(store(), r.uuid);
    EXPECT_TRUE(restored == now) << testsupport::differing_blocks(restored, now);

    // The restore driver goes; the snapshot driver keeps the volume.
    agent.reset();
    EXPECT_EQ(kern::delete_module(RESTORE_DRIVER_NAME), 0);
    EXPECT_EQ(write_block(VOLUME, 3, 0x77), 0);
    pv.close(true);
}

TEST_F(LiveRestoreTest, ResumesFromTheSavedBitmapsAfterACrashAtRandomPoints)
{
    for (std::uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        ASSERT_NO_FATAL_FAILURE(lose_volume(seed));
        BlockOracle oracle(images[2]);
        std::string error;
        std::mt19937_64 rng(seed);
        const std::uint64_t crash_at = blocks() * (2 + rng() % 7) / 10;   // blocks left
        {
            LiveRestore lr(part_dev(VOLUME), source(2), config());
            ASSERT_TRUE(lr.start(&error)) << error;
            VolumeUsers users(oracle, part_dev(VOLUME), 1, 1, seed);
            ASSERT_TRUE(eventually([&] { return lr.stats().left <= crash_at || lr.finished(); }, 120s));
            // The host goes down right after a save: the agent dies, the driver is gone.
            users.stop();
            expect_clean(users);
            ASSERT_TRUE(lr.save_now());
            lr.abandon();
        }
        ASSERT_EQ(kern::delete_module(RESTORE_DRIVER_NAME), 0);
        ASSERT_EQ(kern::request_module(RESTORE_DRIVER_NAME), 0);

        SavedBitmaps saved;
        const LiveRestoreConfig c = config();
        const auto len = static_cast<std::uint32_t>(bitmap_bytes(blocks()));
        ASSERT_TRUE(read_saved_bitmaps(c.save.dev, c.save.start, c.save.length, len, &saved, &error)) << error;
        ASSERT_GE(saved.copy, 0) << "no complete copy was saved";
        LiveRestore again(part_dev(VOLUME), source(2), c);
        ASSERT_TRUE(again.resume(saved, &error)) << error;
        EXPECT_LT(again.stats().to_restore, blocks()) << "the resume starts over";
        VolumeUsers users(oracle, part_dev(VOLUME), 1, 1, seed + 100);
        ASSERT_TRUE(again.wait_finished(120s));
        EXPECT_FALSE(again.failed()) << again.error();
        users.stop();
        expect_clean(users);
        const Bytes now = capture(VOLUME);
        EXPECT_TRUE(now == oracle.expect()) << testsupport::differing_blocks(now, oracle.expect());
    }
}

TEST_F(LiveRestoreTest, AChainThatBreaksDuringTheRestoreFailsTheDamagedBlocksAndNeverServesWrongData)
{
    ASSERT_NO_FATAL_FAILURE(lose_volume(9));
    const Bytes noise = capture(VOLUME);
    std::shared_ptr<const ChainReader> src = source(0);
    ASSERT_TRUE(src);
    // The full backup's data file loses its second half once the restore has its index.
    const fs::path data = src->target().dir / "data.zbk";
    fs::resize_file(data, fs::file_size(data) / 2);

    LiveRestore lr(part_dev(VOLUME), src, config());
    std::string error;
    ASSERT_TRUE(lr.start(&error)) << error;
    ASSERT_TRUE(eventually([&] { return lr.failed(); }, 60s)) << "the restore went on over a broken chain";
    EXPECT_NE(lr.error().find("backup chain is broken: block"), std::string::npos) << lr.error();
    // The sweep restores every block it can and then stops, the restore still in force.
    std::uint64_t left = lr.stats().left;
    for (int still = 0; still < 50; left = lr.stats().left) {
        std::this_thread::sleep_for(10ms);
        still = lr.stats().left == left ? still + 1 : 0;
    }
    EXPECT_FALSE(lr.finished());
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, blocks());

    // Every block reads as the backup holds it or fails; none reads the old contents or anything
    // made up from a damaged block, now or on the disk.
    std::uint64_t failed = 0;
    for (std::uint64_t b = 0; b < blocks(); ++b) {
        const std::size_t at = b * BLOCK_SIZE, n = std::min<std::size_t>(BLOCK_SIZE, images[0].size() - at);
        Bytes got(n);
        if (testsupport::read_dev(part_dev(VOLUME), at / 512, got.data(), n) != 0) {
            ++failed;
        } else {
            EXPECT_EQ(std::memcmp(got.data(), images[0].data() + at, n), 0) << "block " << b << " reads wrong";
        }
    }
    EXPECT_EQ(failed, left);
    const Bytes disk_now = capture(VOLUME);
    for (std::uint64_t b = 0; b < blocks(); ++b) {
        const std::size_t at = b * BLOCK_SIZE, n = std::min<std::size_t>(BLOCK_SIZE, disk_now.size() - at);
        const bool is_backup = std::memcmp(disk_now.data() + at, images[0].data() + at, n) == 0;
        const bool is_noise = std::memcmp(disk_now.data() + at, noise.data() + at, n) == 0;
        EXPECT_TRUE(is_backup || is_noise) << "block " << b << " holds neither the backup nor the old contents";
    }
}

}  // namespace
}  // namespace agenttest
