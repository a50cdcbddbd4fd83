// Live restores onto a volume whose export stays open: it serves the point from the first read
// while readers and a writer use it, ends with the point overlaid by the writer's writes, and
// hands the volume over to tracking so the next backup is an incremental.
#include <atomic>
#include <thread>

#include "tests/support/threads.h"
#include "tests/zepd/zepd_fixture.h"

namespace zepdtest {
namespace {

using LiveRestoreTest = ZepdTest;

constexpr std::uint64_t VOLUME_BLOCKS = P1_LEN * SECTOR / BLOCK;
// The blocks the writer writes; the readers read the others.
bool writers_block(std::uint64_t b) { return b % 5 == 2; }

// Poll status until the volume shows no live restore (bounded): whether it ended in time.
bool wait_restored(const std::function<std::string()> &status)
{
    return testsupport::eventually([&] { return status().find("live-restore") == std::string::npos; },
                                   std::chrono::seconds(60));
}

class LiveRestoreUse : public LiveRestoreTest {
protected:
    // A full backup of sda1 (seq 1) with known contents, then the volume overwritten with noise.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LiveRestoreTest::SetUp());
        vol = open("sda1");
        ASSERT_TRUE(vol);
        point = read_all(*vol);
        ASSERT_EQ(seq_of(backup("sda1")), 1u);
        ASSERT_NO_FATAL_FAILURE(write_all(*vol, random_bytes(point.size(), 1000)));
        ASSERT_FALSE(read_all(*vol) == point);
    }
    void TearDown() override
    {
        vol.reset();
        LiveRestoreTest::TearDown();
    }

    std::unique_ptr<zepd::Export> vol;
    Bytes point;
};

TEST_F(LiveRestoreUse, ReadsServeThePointFromTheFirstAndWritesStay)
{
    const CommandResult c = run(R"({"command":"live-restore","volume":"sda1","seq":1})");
    ASSERT_EQ(c.status, zepd::EXIT_OK) << c.text;
    EXPECT_NE(c.line_with(" onto sda1 in force"), "") << c.text;

    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0}, bad_writes{0}, reads{0}, writes{0};
    Bytes model = point;
    std::mutex model_mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(1100 + static_cast<std::uint64_t>(t));
            Bytes buf(BLOCK);
            // From the very first read on, each is checked; whole blocks and odd pieces.
            while (!stop.load() || reads.load() < 200) {
                std::uint64_t b;
                do
                    b = rng() % VOLUME_BLOCKS;
                while (writers_block(b));
                const bool piece = rng() % 2;
                const std::uint64_t off = b * BLOCK + (piece ? rng() % 1000 : 0);
                const auto n = static_cast<std::uint32_t>(piece ? 1 + rng() % 5000 : BLOCK);
                if (vol->pread(buf.data(), n, off) != 0 || std::memcmp(buf.data(), point.data() + off, n) != 0)
                    bad_reads.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    threads.emplace_back([&] {
        std::mt19937_64 rng(1200);
        Bytes back(BLOCK);
        while (!stop.load() || writes.load() < 50) {
            std::uint64_t b;
            do
                b = rng() % VOLUME_BLOCKS;
            while (!writers_block(b));
            const std::uint64_t off = b * BLOCK + (rng() % 3 == 0 ? rng() % 60000 : 0);
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>((b + 1) * BLOCK - off, 1 + rng() % BLOCK));
            const Bytes data = random_bytes(n, rng());
            if (vol->pwrite(data.data(), n, off, false) != 0 || vol->pread(back.data(), n, off) != 0 ||
                std::memcmp(back.data(), data.data(), n) != 0)
                bad_writes.fetch_add(1);
            {
                std::lock_guard<std::mutex> g(model_mu);
                std::memcpy(model.data() + off, data.data(), n);
            }
            writes.fetch_add(1);
        }
    });
    const bool ended = wait_restored([&] { return status_of("sda1"); });
    stop = true;
    for (auto &t : threads)
        t.join();
    ASSERT_TRUE(ended) << "the live restore did not end within 60 s: " << status_of("sda1");
    EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(bad_writes.load(), 0) << "of " << writes.load() << " writes";

    const Bytes now = read_all(*vol);
    EXPECT_TRUE(now == model) << testsupport::differing_blocks(now, model);
    EXPECT_NE(status_of("sda1").find(" tracking"), std::string::npos) << status_of("sda1");
    const std::string next = backup("sda1");
    EXPECT_EQ(next.rfind("incremental backup", 0), 0u) << next;
    EXPECT_NE(next.find("tracked"), std::string::npos) << next;
    const Bytes r = restored(seq_of(next));
    EXPECT_TRUE(r == model) << testsupport::differing_blocks(r, model);
}

TEST_F(LiveRestoreUse, WaitingReturnsWhenTheVolumeIsRestored)
{
    const CommandResult c = run(R"({"command":"live-restore","volume":"sda1","seq":1,"wait":true})");
    ASSERT_EQ(c.status, zepd::EXIT_OK) << c.text;
    EXPECT_NE(c.line_with(" in force"), "") << c.text;
    EXPECT_NE(c.line_with("live-restored backup"), "") << c.text;
    EXPECT_EQ(status_of("sda1").find("live-restore"), std::string::npos) << status_of("sda1");
    const Bytes now = read_all(*vol);
    EXPECT_TRUE(now == point) << testsupport::differing_blocks(now, point);
    const std::string next = backup("sda1");
    EXPECT_EQ(next.rfind("incremental backup", 0), 0u) << next;
    const Bytes r = restored(seq_of(next));
    EXPECT_TRUE(r == point) << testsupport::differing_blocks(r, point);
}

// A live restore the daemon's stop left unfinished goes on when the daemon starts again, before
// any export is served, and ends with the point on the volume.
TEST_F(LiveRestoreUse, AnUnfinishedRestoreGoesOnWhenTheDaemonStartsAgain)
{
    const CommandResult c = run(R"({"command":"live-restore","volume":"sda1","seq":1})");
    ASSERT_EQ(c.status, zepd::EXIT_OK) << c.text;
    vol.reset();
    daemon.reset();
    const fs::path record = fs::path(config.store) / ".zepd-restore" / "sda1.zeprestore.json";
    if (!fs::exists(record))
        GTEST_SKIP() << "the restore ended before the daemon stopped";
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_restored([&] { return status_of("sda1"); })) << status_of("sda1");
    EXPECT_FALSE(fs::exists(record)) << "the finished restore leaves no record";
    vol = open("sda1");
    ASSERT_TRUE(vol);
    const Bytes now = read_all(*vol);
    EXPECT_TRUE(now == point) << testsupport::differing_blocks(now, point);
    const std::string next = backup("sda1");
    EXPECT_EQ(next.rfind("incremental backup", 0), 0u) << next;
}

// A point of another size is refused before the volume is touched; its session goes on tracking.
TEST_F(LiveRestoreUse, APointOfAnotherVolumeIsRefused)
{
    EXPECT_EQ(seq_of(backup("sda2")), 2u);
    const Bytes before = read_all(*vol);
    const CommandResult c = run(R"({"command":"live-restore","volume":"sda1","seq":2})");
    EXPECT_EQ(c.status, zepd::EXIT_FAILED) << c.text;
    EXPECT_FALSE(c.errs.empty());
    EXPECT_TRUE(read_all(*vol) == before);
    const std::string next = backup("sda1");
    EXPECT_EQ(next.rfind("incremental backup", 0), 0u) << next;
    EXPECT_TRUE(restored(seq_of(next)) == before);
}

// Without a point named, a live restore takes the volume's own latest backup, not a newer one of
// another volume of the same size.
TEST_F(LiveRestoreTest, WithoutAPointTheVolumesOwnLatestBackupIsRestored)
{
    daemon.reset();
    const fs::path second = tmp / "second.img";
    write_file(second, make_image(8));
    config.images.push_back(second.string());
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    auto vol = open("sda1");
    auto other = open("sdb1");
    ASSERT_TRUE(vol && other);
    ASSERT_EQ(vol->info().bytes, other->info().bytes);
    const Bytes point = read_all(*vol);
    ASSERT_FALSE(point == read_all(*other));
    ASSERT_EQ(seq_of(backup("sda1")), 1u);
    ASSERT_EQ(seq_of(backup("sdb1")), 2u);
    ASSERT_NO_FATAL_FAILURE(write_all(*vol, random_bytes(point.size(), 1001)));
    const CommandResult c = run(R"({"command":"live-restore","volume":"sda1","wait":true})");
    ASSERT_EQ(c.status, zepd::EXIT_OK) << c.text;
    const Bytes now = read_all(*vol);
    EXPECT_TRUE(now == point) << testsupport::differing_blocks(now, point);
}

}  // namespace
}  // namespace zepdtest
