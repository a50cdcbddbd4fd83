// The daemon's stop in the middle of its work: a snapshot held, a live restore under way and
// exports in use end within a bound, and nothing is left behind (the fixture's tear-down checks
// memory, descriptors, block units, module references and threads).
#include <atomic>
#include <cerrno>

#include "tests/support/threads.h"
#include "tests/zepd/zepd_fixture.h"

namespace zepdtest {
namespace {

using ShutdownTest = ZepdTest;

// Brings the daemon to: sda2's snapshot held (its export in `snap`), a live restore of sda1 in
// force (its export in `vol`).
void busy_daemon(zepd::Daemon &d, std::unique_ptr<zepd::Export> &vol,
                 std::unique_ptr<zepd::Export> &snap, Bytes &point)
{
    std::string error;
    vol = d.open_export("sda1", false, &error);
    ASSERT_TRUE(vol) << error;
    point = Bytes(P1_LEN * SECTOR);
    for (std::uint64_t off = 0; off < point.size(); off += BLOCK)
        ASSERT_EQ(vol->pread(point.data() + off, BLOCK, off), 0);
    RecordingReply r1;
    ASSERT_EQ(d.run_command(R"({"command":"backup","volume":"sda1"})", r1), zepd::EXIT_OK) << r1.text();
    const Bytes noise = random_bytes(4 * BLOCK, 1300);
    ASSERT_EQ(vol->pwrite(noise.data(), 4 * BLOCK, 0, false), 0);
    RecordingReply r2;
    ASSERT_EQ(d.run_command(R"({"command":"backup","volume":"sda2","hold":true})", r2), zepd::EXIT_OK) << r2.text();
    std::string name;
    for (const zepd::ExportInfo &e : d.exports())
        if (e.read_only)
            name = e.name;
    ASSERT_NE(name, "") << r2.text();
    snap = d.open_export(name, true, &error);
    ASSERT_TRUE(snap) << error;
    RecordingReply r3;
    ASSERT_EQ(d.run_command(R"({"command":"live-restore","volume":"sda1","seq":1})", r3), zepd::EXIT_OK) << r3.text();
}

TEST_F(ShutdownTest, StopsWithASnapshotHeldAndALiveRestoreUnderWay)
{
    std::unique_ptr<zepd::Export> vol, snap;
    Bytes point;
    ASSERT_NO_FATAL_FAILURE(busy_daemon(*daemon, vol, snap, point));
    Bytes buf(BLOCK);
    ASSERT_EQ(vol->pread(buf.data(), BLOCK, 0), 0);
    EXPECT_EQ(std::memcmp(buf.data(), point.data(), BLOCK), 0);
    ASSERT_EQ(snap->pread(buf.data(), BLOCK, 0), 0);
    const std::string s1 = status_of("sda2");
    EXPECT_NE(s1.find(" held"), std::string::npos) << s1;
    // The exports' connections close, then the daemon stops with the rest still under way.
    vol.reset();
    snap.reset();
    testsupport::bounded_thread stop([&] { daemon.reset(); });
    EXPECT_TRUE(stop.finish_within(std::chrono::seconds(60), "the daemon's stop"));
    // A restore stopped early keeps its state in the store's save folder; the image's first
    // blocks were restored on demand already.
    const Bytes now = testsupport::read_file(image_path);
    EXPECT_EQ(std::memcmp(now.data() + P1_START * SECTOR, point.data(), BLOCK), 0);
}

// Exports still open while the daemon stops are revoked: their I/O fails, their close is safe.
TEST_F(ShutdownTest, ExportsStillOpenAtTheStopAreRevoked)
{
    std::unique_ptr<zepd::Export> vol, snap;
    Bytes point;
    ASSERT_NO_FATAL_FAILURE(busy_daemon(*daemon, vol, snap, point));
    std::atomic<bool> wrong{false};
    testsupport::bounded_thread io([&]() -> long {
        Bytes buf(BLOCK);
        for (;;) {
            const int r = vol->pread(buf.data(), BLOCK, 0);
            if (r == -EIO)
                return 0;
            if (r != 0 || std::memcmp(buf.data(), point.data(), BLOCK) != 0)
                wrong = true;
        }
    });
    testsupport::bounded_thread stop([&] { daemon.reset(); });
    EXPECT_TRUE(stop.finish_within(std::chrono::seconds(60), "the daemon's stop"));
    EXPECT_TRUE(io.finish_within(std::chrono::seconds(10), "I/O on an open export"));
    EXPECT_FALSE(wrong.load());
    Bytes buf(BLOCK);
    EXPECT_EQ(snap->pread(buf.data(), BLOCK, 0), -EIO);
    vol.reset();
    snap.reset();
}

}  // namespace
}  // namespace zepdtest
