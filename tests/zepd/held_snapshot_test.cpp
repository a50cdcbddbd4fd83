// Held snapshots: the snapshot device served read-only at the instant of the backup while writers
// change the volume, its exports revoked by the release (which commits the backup, restorable to
// the instant), the refusals while one is held, and a hold that runs out.
#include <atomic>
#include <cerrno>
#include <thread>

#include "tests/support/threads.h"
#include "tests/zepd/zepd_fixture.h"

namespace zepdtest {
namespace {

using HeldSnapshotTest = ZepdTest;

// Threads writing random blocks (4 KiB to 64 KiB, sector-aligned) anywhere on an export until
// stopped; a failed write is counted.
class Writers {
public:
    // The threads start inside the constructor and keep a reference to `e`, so the export must
    // outlive this object. Each thread seeds its own generator with `seed + t`, so three threads
    // from 600 use 600, 601 and 602 and write different sequences.
    Writers(zepd::Export &e, int threads, std::uint64_t seed)
    {
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([this, &e, s = seed + static_cast<std::uint64_t>(t)] {
                std::mt19937_64 rng(s);
                const std::uint64_t sectors = e.info().bytes / SECTOR;
                while (!stop_.load()) {
                    const auto n = static_cast<std::uint32_t>((1 + rng() % 16) * 4096);
                    // `%` and `*` bind left to right, so this is a random sector number times 512,
                    // pulled back where the write would pass the end. On 8 MiB with n = 65536, the
                    // last sector's offset 8388096 becomes 8323072, and the write ends exactly at
                    // the volume's end.
                    const std::uint64_t off = std::min(rng() % sectors * SECTOR, e.info().bytes - n);
                    const Bytes data = random_bytes(n, rng());
                    if (e.pwrite(data.data(), n, off, false) != 0)
                        failures_.fetch_add(1);
                    // Failed writes are counted here too, so a count of writes shows progress but
                    // not success; check failures() beside it.
                    writes_.fetch_add(1);
                }
            });
    }
    ~Writers() { stop(); }
    // Joins before it returns, so no write is in flight afterwards and the counters are final. The
    // joinable() test lets the destructor call it again after an explicit stop. That destructor
    // also covers a failed ASSERT, which leaves the test early with threads still running.
    void stop()
    {
        stop_ = true;
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
    }
    int failures() const { return failures_.load(); }
    int writes() const { return writes_.load(); }

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0}, writes_{0};
};

// Returns the name of the held snapshot's export, or "" if no line fits. After the prefix the rest
// of the line must be "zepssbd" (7 characters) and at least one digit, with nothing behind:
// "zepssbd0" is taken, "zepssbd" and "zepssbd0 x" are not.
std::string held_name(const CommandResult &c)
{
    const std::string prefix = "snapshot of sda1 held as ";
    for (const auto &l : c.outs) {
        const std::string name = l.rfind(prefix, 0) == 0 ? l.substr(prefix.size()) : "";
        if (name.size() > 7 && name.rfind("zepssbd", 0) == 0 &&
            name.find_first_not_of("0123456789", 7) == std::string::npos)
            return name;
    }
    return "";
}

TEST_F(HeldSnapshotTest, TheSnapshotServesTheInstantWhileTheVolumeIsWritten)
{
    auto vol = open("sda1");
    ASSERT_TRUE(vol);
    {
        Writers before(*vol, 3, 600);
        ASSERT_TRUE(testsupport::eventually([&] { return before.writes() > 50; }));
        before.stop();
        ASSERT_EQ(before.failures(), 0);
    }
    // Read while nothing writes: `before` is stopped and `during` starts after the hold is in
    // force. The snapshot and the restored backup can therefore be compared with it byte for byte.
    const Bytes instant = read_all(*vol);
    const CommandResult held = run(R"({"command":"backup","volume":"sda1","hold":true})");
    ASSERT_EQ(held.status, zepd::EXIT_OK) << held.text;
    const std::string snap = held_name(held);
    ASSERT_NE(snap, "") << held.text;

    const auto all = daemon->exports();
    const auto it = std::find_if(all.begin(), all.end(), [&](const zepd::ExportInfo &x) { return x.name == snap; });
    ASSERT_NE(it, all.end());
    EXPECT_TRUE(it->read_only);
    EXPECT_EQ(it->bytes, P1_LEN * SECTOR);
    EXPECT_NE(status_of("sda1").find(" snapshot " + snap + " held"), std::string::npos) << status_of("sda1");

    // Asked for writing, the snapshot's export is read-only still.
    auto s = open(snap, false);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->info().read_only);
    Bytes junk(BLOCK, 0xEE);
    EXPECT_EQ(s->pwrite(junk.data(), BLOCK, 0, false), -EROFS);

    Writers during(*vol, 3, 700);
    // Whole passes over the snapshot while the writers run, in blocks and in odd pieces.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const Bytes seen = read_all(*s);
        EXPECT_TRUE(seen == instant) << testsupport::differing_blocks(seen, instant);
        Bytes piece(3000);
        // Neither the start nor the length is a multiple of a sector. The 28 offsets of a pass run
        // from 777 to 8100966, and the piece at 5700910 crosses a 64 KiB block boundary.
        for (std::uint64_t off = 777; off + piece.size() < instant.size(); off += 300007) {
            ASSERT_EQ(s->pread(piece.data(), 3000, off), 0);
            EXPECT_EQ(std::memcmp(piece.data(), instant.data() + off, piece.size()), 0) << "at " << off;
        }
    }
    // Without at least one write by now, the passes above would have shown nothing about a
    // changing volume.
    EXPECT_GT(during.writes(), 0);

    // A reader on the snapshot through the release: every read it completes is of the instant,
    // and once the snapshot is let go its reads fail.
    std::atomic<bool> wrong{false};
    testsupport::bounded_thread reader([&]() -> long {
        std::mt19937_64 rng(800);
        Bytes buf(BLOCK);
        for (;;) {
            const std::uint64_t off = rng() % (instant.size() / BLOCK) * BLOCK;
            const int r = s->pread(buf.data(), BLOCK, off);
            // Tested before the comparison, as a failed read leaves nothing to compare. Any other
            // error marks the run wrong and the loop goes on, so the reader ends on -EIO alone,
            // and the bounded wait below catches a reader that doesn't get one.
            if (r == -EIO)
                return 0;
            if (r != 0 || std::memcmp(buf.data(), instant.data() + off, BLOCK) != 0)
                wrong = true;
        }
    });
    RecordingReply release_reply;
    // Run on its own thread so that a release stuck behind the busy reader or the writers fails
    // the test after 30 seconds instead of hanging it.
    testsupport::bounded_thread release(
        [&] { return daemon->run_command(R"({"command":"release","volume":"sda1"})", release_reply); });
    ASSERT_TRUE(release.finish_within(std::chrono::seconds(30), "the release"));
    EXPECT_EQ(release.result(), zepd::EXIT_OK) << release_reply.text();
    ASSERT_TRUE(reader.finish_within(std::chrono::seconds(10), "the reader of the snapshot"));
    EXPECT_FALSE(wrong.load());
    // Stopped after the release, so the failure count covers writes made while the snapshot was
    // being let go.
    during.stop();
    EXPECT_EQ(during.failures(), 0);

    ASSERT_EQ(release_reply.outs.size(), 1u) << release_reply.text();
    const std::string line = release_reply.outs[0];
    EXPECT_EQ(line.rfind("full backup", 0), 0u) << line;
    EXPECT_EQ(seq_of(line), 1u) << line;
    // The handle outlives the revoked export and must still answer: a whole block, an unaligned
    // piece and a flush each get the error.
    EXPECT_EQ(s->pread(junk.data(), BLOCK, 0), -EIO);
    EXPECT_EQ(s->pread(junk.data(), 100, 7), -EIO);
    EXPECT_EQ(s->flush(), -EIO);
    const auto after = daemon->exports();
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [&](const zepd::ExportInfo &x) { return x.name == snap; }), 0);
    EXPECT_EQ(status_of("sda1").find(" snapshot "), std::string::npos) << status_of("sda1");

    const Bytes r = restored(1);
    EXPECT_TRUE(r == instant) << testsupport::differing_blocks(r, instant);
    // The writes during the hold go into the next backup, an incremental of the tracked blocks.
    const Bytes now = read_all(*vol);
    const std::string next = backup("sda1");
    EXPECT_EQ(next.rfind("incremental backup", 0), 0u) << next;
    EXPECT_NE(next.find("tracked"), std::string::npos) << next;
    const Bytes r2 = restored(seq_of(next));
    EXPECT_TRUE(r2 == now) << testsupport::differing_blocks(r2, now);
}

TEST_F(HeldSnapshotTest, WhileHeldOtherWorkOnTheVolumeIsRefused)
{
    const CommandResult nothing = run(R"({"command":"release","volume":"sda1"})");
    EXPECT_EQ(nothing.status, zepd::EXIT_UNUSABLE) << nothing.text;
    EXPECT_FALSE(nothing.errs.empty());

    // Gives the live restore below an existing point, so its refusal can't come from a missing seq
    // 1.
    ASSERT_EQ(seq_of(backup("sda1")), 1u);
    const CommandResult held = run(R"({"command":"backup","volume":"sda1","hold":true})");
    ASSERT_EQ(held.status, zepd::EXIT_OK) << held.text;
    ASSERT_NE(held_name(held), "");
    const std::string refused[] = {
        R"({"command":"backup","volume":"sda1"})",
        R"({"command":"backup","volume":"sda1","hold":true})",
        R"({"command":"live-restore","volume":"sda1","seq":1})",
    };
    for (const std::string &c : refused) {
        SCOPED_TRACE(c);
        const CommandResult r = run(c);
        EXPECT_EQ(r.status, zepd::EXIT_UNUSABLE) << r.text;
        ASSERT_FALSE(r.errs.empty());
        EXPECT_NE(r.errs[0].find("sda1"), std::string::npos) << r.text;
        EXPECT_TRUE(r.outs.empty()) << r.text;
    }
    // Another volume is not held up.
    EXPECT_EQ(seq_of(backup("sda2")), 2u);
    const CommandResult released = run(R"({"command":"release","volume":"sda1"})");
    EXPECT_EQ(released.status, zepd::EXIT_OK) << released.text;
    // A held backup gets its number when it is committed, not when the hold begins: sda2's backup,
    // made during the hold, took 2, so this one is 3. The refused commands used up no number,
    // which makes the next backup 4.
    EXPECT_EQ(seq_of(released.line_with("backup")), 3u) << released.text;
    const CommandResult again = run(R"({"command":"release","volume":"sda1"})");
    EXPECT_EQ(again.status, zepd::EXIT_UNUSABLE) << again.text;
    EXPECT_EQ(seq_of(backup("sda1")), 4u);
}

// A hold that runs out lets the snapshot go by itself; the release then tells how the backup ended.
TEST_F(HeldSnapshotTest, AHoldThatRunsOutLetsTheSnapshotGo)
{
    auto vol = open("sda1");
    ASSERT_TRUE(vol);
    const Bytes instant = read_all(*vol);
    const CommandResult held = run(R"({"command":"backup","volume":"sda1","hold":true,"hold_seconds":1})");
    ASSERT_EQ(held.status, zepd::EXIT_OK) << held.text;
    const std::string snap = held_name(held);
    ASSERT_NE(snap, "");
    auto s = open(snap, true);
    ASSERT_TRUE(s);
    const Bytes noise = random_bytes(BLOCK, 900);
    // Changes the block the poll below reads, so the restored point matches `instant` only if the
    // backup kept the old contents.
    ASSERT_EQ(vol->pwrite(noise.data(), BLOCK, 0, false), 0);
    Bytes buf(BLOCK);
    EXPECT_TRUE(testsupport::eventually([&] { return s->pread(buf.data(), BLOCK, 0) == -EIO; },
                                        std::chrono::seconds(20)));
    // Waited for separately, since the export may still be listed for a moment after its reads
    // begin to fail.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            const auto all = daemon->exports();
            return std::none_of(all.begin(), all.end(), [&](const zepd::ExportInfo &x) { return x.name == snap; });
        },
        std::chrono::seconds(20)));
    EXPECT_NE(status_of("sda1").find("let go"), std::string::npos) << status_of("sda1");
    // Succeeds although the snapshot is already gone, unlike a release on a volume that had no
    // hold, which is refused. The backup was completed despite the expiry, and its line is
    // reported here.
    const CommandResult released = run(R"({"command":"release","volume":"sda1"})");
    EXPECT_EQ(released.status, zepd::EXIT_OK) << released.text;
    EXPECT_EQ(seq_of(released.line_with("full backup")), 1u) << released.text;
    const Bytes r = restored(1);
    EXPECT_TRUE(r == instant) << testsupport::differing_blocks(r, instant);
}

}  // namespace
}  // namespace zepdtest
