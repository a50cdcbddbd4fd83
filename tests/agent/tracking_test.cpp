// Backups of a volume of an image file across runs of the tool: the tracking state a clean run
// saves beside the store, the lease that guards the image while a run works on it, and another
// program writing the image between runs or during a backup. Every backup either restores to the
// image's contents at its snapshot or fails and is not kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "agent/tracking_state.h"
#include "tests/support/backups.h"

namespace {

using namespace zepagent;
namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::differing_blocks;
using testsupport::read_file;

// Opens the image as another program would: a lease held on it is broken and given up, and the
// open goes on once it is (O_NONBLOCK: the break starts, the open is tried again). -1 when it
// never succeeds within 5 s.
int open_as_other(const fs::path &p, int flags)
{
    for (int i = 0; i < 500; ++i) {
        const int fd = ::open(p.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != EWOULDBLOCK)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

class TrackingTest : public testsupport::BackupTest {
protected:
    // One partition of 8 MiB less 2 sectors: its last block is short.
    static constexpr kern::sector_t P1_START = 2048, P1_LEN = 16382;
    static constexpr kern::sector_t DISK_SECTORS = 20480;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(BackupTest::SetUp());
        ASSERT_EQ(load(), 0);
        image = tmp / "disk.img";
        ASSERT_NO_FATAL_FAILURE(attach());
        ASSERT_NO_FATAL_FAILURE(fill_disk(7, true));
    }

    void TearDown() override
    {
        tracker.reset();
        BackupTest::TearDown();
    }

    void attach()
    {
        disk = kern::sim_disk::create_file("sda", image.string(), DISK_SECTORS, {{P1_START, P1_LEN}});
        ASSERT_TRUE(disk);
        orig_fn = testsupport::queue_fn(disk->queue());
    }

    // A run of the tool: the disk attached to the image, the volume's session and the tracker
    // started; what start() says.
    std::string start_run(bool own_writes = false, const std::string &name = "partition 1 of disk.img")
    {
        if (!disk)
            attach();
        AgentConfig cfg;
        cfg.name = name;
        ProtectedVolume &v = protect(1, "store", cfg);
        tracker = std::make_unique<ImageTracker>(
            v, TrackedImage{disk->backing_fd(), image, P1_START * 512, P1_LEN * 512, own_writes});
        return tracker->start();
    }

    // The end of a run, clean (what finish() says) or a crash: nothing more is done, as when the
    // process is killed (its driver goes with it). The disk is detached either way.
    std::string end_run(bool clean)
    {
        const std::string said = clean ? tracker->finish() : "";
        if (!clean)
            volumes.back()->close(true);
        tracker.reset();
        volumes.clear();
        disk.reset();
        return said;
    }

    BackupStore store() const { return BackupStore(tmp / "store"); }

    std::vector<fs::path> state_files() const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(tracking_dir(tmp / "store"), ec))
            out.push_back(e.path());
        return out;
    }

    std::uint64_t volume_offset(std::uint64_t block) const { return P1_START * 512 + block * BLOCK_SIZE; }

    // Another program writes 4 KiB of the tag's pattern at the start of a block of the volume
    // through its own descriptor `fd` (-1: it opens the image for that), past the driver; with
    // keep_mtime it sets the modification time back to what it was, as a careful editor would.
    void outside_write(std::uint64_t block, std::uint8_t tag, bool keep_mtime = false, int fd = -1)
    {
        write_file(image, block, tag, keep_mtime, fd);
    }
    void write_file(const fs::path &file, std::uint64_t block, std::uint8_t tag, bool keep_mtime, int fd)
    {
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const int wfd = fd >= 0 ? fd : open_as_other(file, O_WRONLY);
        ASSERT_GE(wfd, 0) << std::strerror(errno);
        const Bytes data = testsupport::tag_pattern(4096, tag);
        EXPECT_EQ(::pwrite(wfd, data.data(), data.size(), static_cast<off_t>(volume_offset(block))), 4096);
        if (fd < 0)
            ::close(wfd);
        if (keep_mtime) {
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        }
    }

    // The backup restores to the volume as it is now on the image.
    void expect_restores_to_volume(const BackupReport &r)
    {
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(differing_blocks(restore(store(), r.uuid), capture(1)), "equal");
    }

    fs::path image;
    std::unique_ptr<ImageTracker> tracker;
};

TEST_F(TrackingTest, CleanRunsGoOnFromTheSavedStateWithTrackedIncrementals)
{
    EXPECT_NE(start_run().find("no saved tracking state"), std::string::npos);
    const BackupReport full = tracker->backup({});
    ASSERT_TRUE(full.ok) << full.error;
    EXPECT_EQ(full.kind, BackupKind::full);
    // Written through the driver after the run's last backup: only the saved state knows them.
    ASSERT_EQ(write_block(1, 3, 0x31), 0);
    ASSERT_EQ(write_block(1, 7, 0x37), 0);
    const std::string ended = end_run(true);
    EXPECT_EQ(ended.rfind("tracking state saved", 0), 0u) << ended;
    EXPECT_EQ(state_files().size(), 2u);

    EXPECT_NE(start_run().find("untouched"), std::string::npos);
    EXPECT_TRUE(state_files().empty()) << "the saved state must be consumed when a run starts";
    ASSERT_EQ(write_block(1, 9, 0x39), 0);
    const BackupReport tracked = tracker->backup({});
    ASSERT_TRUE(tracked.ok) << tracked.error;
    EXPECT_EQ(tracked.kind, BackupKind::incremental) << tracked.full_reason;
    EXPECT_FALSE(tracked.verified) << tracked.untracked_reason;
    EXPECT_EQ(tracked.parent, full.uuid);
    EXPECT_EQ(tracked.changed_blocks, 3u);
    EXPECT_EQ(tracked.bytes_read, 3 * BLOCK_SIZE) << "a tracked incremental reads only the changed blocks";
    expect_restores_to_volume(tracked);

    const BackupReport nothing = tracker->backup({});
    ASSERT_TRUE(nothing.ok) << nothing.error;
    EXPECT_FALSE(nothing.verified);
    EXPECT_EQ(nothing.changed_blocks, 0u);
    expect_restores_to_volume(nothing);
    end_run(true);

    // A third run with nothing written in between still goes on from the chain.
    start_run();
    const BackupReport third = tracker->backup({});
    EXPECT_FALSE(third.verified) << third.untracked_reason;
    EXPECT_EQ(third.changed_blocks, 0u);
    expect_restores_to_volume(third);
}

// The image named otherwise (another working folder, a link): the chain goes on all the same.
TEST_F(TrackingTest, RunUnderAnotherNameOfTheImageGoesOnFromTheSavedState)
{
    start_run();
    const BackupReport full = tracker->backup({});
    ASSERT_TRUE(full.ok);
    end_run(true);
    EXPECT_NE(start_run(false, "partition 1 of ../images/disk.img").find("untouched"), std::string::npos);
    ASSERT_EQ(write_block(1, 6, 0x66), 0);
    const BackupReport r = tracker->backup({});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, BackupKind::incremental) << r.full_reason;
    EXPECT_FALSE(r.verified) << r.untracked_reason;
    EXPECT_EQ(r.changed_blocks, 1u);
    expect_restores_to_volume(r);
}

// Another program changes the image between two runs: the saved state is not used, and the
// incremental compares every block, so it holds exactly the changed block.
struct OutsideChange {
    const char *name;
    const char *noticed;   // what the run says changed
    bool keep_mtime;       // the modification time is set back after the write
    bool replace_file;     // an edited copy replaces the image (with the old times)
};

class OutsideChangeTest : public TrackingTest, public ::testing::WithParamInterface<OutsideChange> {};

TEST_P(OutsideChangeTest, BetweenRunsGivesAVerifiedIncrementalOfTheChange)
{
    const OutsideChange &c = GetParam();
    start_run();
    ASSERT_TRUE(tracker->backup({}).ok);
    const std::string ended = end_run(true);
    ASSERT_EQ(ended.rfind("tracking state saved", 0), 0u) << ended;

    if (c.replace_file) {
        const fs::path copy = tmp / "edited.img";
        fs::copy_file(image, copy);
        struct stat st {};
        ASSERT_EQ(::stat(image.c_str(), &st), 0);
        write_file(copy, 5, 0x5a, false, -1);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
        fs::rename(copy, image);
    } else {
        outside_write(5, 0x5a, c.keep_mtime);
    }

    const std::string said = start_run();
    EXPECT_NE(said.find("not used"), std::string::npos) << said;
    EXPECT_NE(said.find(c.noticed), std::string::npos) << said;
    const BackupReport r = tracker->backup({});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, BackupKind::incremental) << r.full_reason;
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.changed_blocks, 1u);
    expect_restores_to_volume(r);
    // The comparison starts a chain the lease guards: the next backup is tracked again.
    ASSERT_EQ(write_block(1, 2, 0x22), 0);
    const BackupReport next = tracker->backup({});
    EXPECT_FALSE(next.verified) << next.untracked_reason;
    EXPECT_EQ(next.changed_blocks, 1u);
    expect_restores_to_volume(next);
}

INSTANTIATE_TEST_SUITE_P(Changes, OutsideChangeTest,
                         ::testing::Values(OutsideChange{"OtherDescriptor", "modification time changed", false, false},
                                           OutsideChange{"MtimeKept", "change time changed", true, false},
                                           OutsideChange{"ReplacedByEditedCopy", "another file", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Another program writes the image while a backup is being made: the backup fails, nothing of
// it is kept, and the next one compares every block.
class WriteDuringBackupTest : public TrackingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WriteDuringBackupTest, FailsAndIsNotKept)
{
    const bool leased = GetParam();
    // Without a lease: another program has the image open all along.
    const int other = leased ? -1 : ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    const std::string said = start_run();
    EXPECT_EQ(said.find("no lease") == std::string::npos, leased) << said;
    ASSERT_EQ(tracker->lease_held(), leased);
    const BackupReport first = tracker->backup({});
    ASSERT_TRUE(first.ok) << first.error;

    BackupOptions opt;
    opt.after_take = [&](const zepctl::volinfo &) { outside_write(9, 0x99, false, other); };
    const BackupReport spoiled = tracker->backup(opt);
    EXPECT_FALSE(spoiled.ok);
    EXPECT_NE(spoiled.error.find("another program"), std::string::npos) << spoiled.error;
    EXPECT_EQ(spoiled.release_result, zepctl::RESULT_RESET);
    EXPECT_EQ(store().list().size(), 1u);
    expect_whole_backups(store(), 1);

    const BackupReport after = tracker->backup({});
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_TRUE(after.verified);
    EXPECT_EQ(after.changed_blocks, 1u);
    expect_restores_to_volume(after);
    EXPECT_EQ(tracker->lease_held(), leased) << "the lease is taken again once the other program closed the image";
    if (other >= 0)
        ::close(other);
    // A run that did not hold the lease throughout saves nothing to vouch for its end.
    EXPECT_EQ(end_run(true).find("no tracking state saved") == std::string::npos, leased);
}

INSTANTIATE_TEST_SUITE_P(Lease, WriteDuringBackupTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Leased" : "HeldOpenByAnother"; });

// Between two backups of a run the driver's changes are good only while nobody else opened the
// image: a write past the driver then makes the next backup compare every block.
TEST_F(TrackingTest, AnotherOpenerBetweenBackupsMakesTheNextOneCompare)
{
    start_run();
    ASSERT_TRUE(tracker->backup({}).ok);
    ASSERT_TRUE(tracker->lease_held());
    outside_write(8, 0x88);
    EXPECT_FALSE(tracker->lease_held());
    const BackupReport r = tracker->backup({});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.verified);
    EXPECT_NE(r.untracked_reason.find("another program opened"), std::string::npos) << r.untracked_reason;
    EXPECT_EQ(r.changed_blocks, 1u);
    expect_restores_to_volume(r);
}

TEST_F(TrackingTest, KilledRunLeavesNoStateThatVouchesForLaterWrites)
{
    start_run();
    ASSERT_TRUE(tracker->backup({}).ok);
    end_run(true);
    EXPECT_NE(start_run().find("untouched"), std::string::npos);
    const BackupReport tracked = tracker->backup({});
    ASSERT_TRUE(tracked.ok);
    EXPECT_FALSE(tracked.verified);
    ASSERT_EQ(write_block(1, 4, 0x44), 0);   // seen by the driver of a run that dies
    end_run(false);
    EXPECT_TRUE(state_files().empty());
    outside_write(6, 0x66);

    EXPECT_NE(start_run().find("no saved tracking state"), std::string::npos);
    const BackupReport r = tracker->backup({});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.parent, tracked.uuid);
    EXPECT_EQ(r.changed_blocks, 2u);
    expect_restores_to_volume(r);
}

TEST_F(TrackingTest, ChainDeletedDuringARunStartsANewChain)
{
    start_run();
    const BackupReport full = tracker->backup({});
    ASSERT_TRUE(full.ok);
    ASSERT_EQ(write_block(1, 1, 0x11), 0);
    const BackupReport incr = tracker->backup({});
    ASSERT_TRUE(incr.ok);
    ASSERT_EQ(incr.kind, BackupKind::incremental);
    fs::remove_all(store().find(full.uuid)->dir);
    ASSERT_EQ(write_block(1, 2, 0x12), 0);

    const BackupReport r = tracker->backup({});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, BackupKind::full);
    EXPECT_NE(r.full_reason.find("broken"), std::string::npos) << r.full_reason;
    expect_restores_to_volume(r);
    ASSERT_EQ(write_block(1, 3, 0x13), 0);
    const BackupReport next = tracker->backup({});
    EXPECT_EQ(next.kind, BackupKind::incremental);
    EXPECT_EQ(next.parent, r.uuid);
    expect_restores_to_volume(next);
}

// A verified incremental taken while writers keep writing through the driver holds the volume
// as it was at the snapshot instant: every block the comparison reads is the snapshot's.
TEST_F(TrackingTest, VerifiedIncrementalsUnderConcurrentWritersMatchTheSnapshotInstant)
{
    AgentConfig cfg;
    cfg.queue_depth = 8;
    ProtectedVolume &v = protect(1, "store", cfg);
    WorkloadConfig wc;
    wc.dev = part_dev(1);
    wc.volume_bytes = part_bytes(1);
    wc.threads = 3;
    wc.max_io = 3 * BLOCK_SIZE;
    wc.hot_fraction = 0.3;
    wc.pause_us = 50;
    wc.seed = 5;
    Workload writers(wc);
    writers.start();
    for (int cycle = 0; cycle < 4; ++cycle) {
        BackupOptions opt;
        opt.compare_if_untracked = true;
        opt.untracked = "the test says so";
        Bytes oracle;
        const BackupReport r = backup_with_oracle(v, 1, &oracle, opt, &writers);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.kind, cycle == 0 ? BackupKind::full : BackupKind::incremental) << r.full_reason;
        EXPECT_EQ(r.verified, cycle > 0);
        if (cycle > 0) {
            // The comparison reads the whole volume once; the copy reads at most the changed blocks.
            EXPECT_GE(r.bytes_read, r.volume_bytes);
            EXPECT_LE(r.bytes_read, r.volume_bytes + r.changed_blocks * BLOCK_SIZE);
        }
        EXPECT_EQ(differing_blocks(restore(store(), r.uuid), oracle), "equal") << "cycle " << cycle;
    }
    writers.stop();
    EXPECT_GT(writers.writes(), 0u);
}

TEST(ImageLeaseTest, GivenUpToAnotherOpenerAndTakenAgainOnceItCloses)
{
    const fs::path dir = testsupport::make_temp_dir();
    const fs::path file = dir / "image";
    { std::ofstream(file) << "contents"; }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        ImageLease lease(fd);
        ASSERT_EQ(lease.take(), "");
        EXPECT_TRUE(lease.held());
        EXPECT_EQ(lease.epoch(), 1u);
        const int other = open_as_other(file, O_RDONLY);
        ASSERT_GE(other, 0) << "the lease must be given up to another opener at once";
        EXPECT_FALSE(lease.held());
        EXPECT_EQ(lease.take(), "another program has the image open");
        ::close(other);
        EXPECT_EQ(lease.take(), "");
        EXPECT_TRUE(lease.held());
        EXPECT_EQ(lease.epoch(), 2u);
    }
    EXPECT_EQ(::fcntl(fd, F_GETLEASE), F_UNLCK) << "the lease ends with its holder";
    ::close(fd);
    fs::remove_all(dir);
}

// The identity a saved state records must be older than the clock, so that any later change of
// the image gets other times: a change within the same tick of the clock would not show
// otherwise.
TEST(SettledIdentityTest, ReturnsOnlyOnceTheClockHasPassedTheImagesTimes)
{
    const fs::path dir = testsupport::make_temp_dir();
    const fs::path file = dir / "image";
    { std::ofstream(file) << "contents"; }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);   // times of now
        ImageIdentity id;
        std::string err;
        ASSERT_TRUE(settled_identity(fd, &id, &err)) << err;
        timespec after{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &after);
        for (const auto &[sec, nsec] : {std::pair{id.mtime_sec, id.mtime_nsec}, std::pair{id.ctime_sec, id.ctime_nsec}})
            EXPECT_TRUE(after.tv_sec > sec || (after.tv_sec == sec && after.tv_nsec > nsec)) << "round " << i;
    }
    ::close(fd);
    fs::remove_all(dir);
}

// A saved state is read once; one that is damaged is refused with a reason and removed too.
struct Damage {
    const char *name;
    const char *said;
    std::function<void(const fs::path &json, const fs::path &bitmap)> apply;
};

class TrackingStateFileTest : public ::testing::TestWithParam<Damage> {};

TrackingState sample_state()
{
    TrackingState s;
    s.chain = Uuid::random();
    s.image = {1, 2, 3 * BLOCK_SIZE, 4, 5, 6, 7};
    s.image_path = "/images/disk.img";
    s.volume_start = 1048576;
    s.volume_length = 20 * BLOCK_SIZE - 1024;
    s.changed.assign(bitmap_bytes(blocks_of(s.volume_length)), 0);
    bit_set(s.changed, 19);
    return s;
}

TEST(TrackingStateFile, SavedStateIsTakenOnce)
{
    const fs::path dir = testsupport::make_temp_dir();
    const TrackingState s = sample_state();
    std::string err;
    ASSERT_TRUE(save_tracking_state(dir, "k", s, &err)) << err;
    const auto got = take_tracking_state(dir, "k", &err);
    ASSERT_TRUE(got) << err;
    EXPECT_EQ(got->chain, s.chain);
    EXPECT_EQ(got->image, s.image);
    EXPECT_EQ(got->volume_start, s.volume_start);
    EXPECT_EQ(got->volume_length, s.volume_length);
    EXPECT_EQ(got->changed, s.changed);
    EXPECT_FALSE(take_tracking_state(dir, "k", &err));
    EXPECT_EQ(err, "");
    EXPECT_TRUE(fs::is_empty(tracking_dir(dir)));
    fs::remove_all(dir);
}

TEST_P(TrackingStateFileTest, DamagedStateIsRefusedAndRemoved)
{
    const fs::path dir = testsupport::make_temp_dir();
    std::string err;
    ASSERT_TRUE(save_tracking_state(dir, "k", sample_state(), &err)) << err;
    GetParam().apply(tracking_dir(dir) / "k.json", tracking_dir(dir) / "k.bitmap");
    EXPECT_FALSE(take_tracking_state(dir, "k", &err));
    EXPECT_NE(err.find(GetParam().said), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(tracking_dir(dir)));
    fs::remove_all(dir);
}

void rewrite(const fs::path &p, const std::function<void(std::string &)> &edit)
{
    std::string text;
    {
        std::ifstream in(p, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    edit(text);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, TrackingStateFileTest,
    ::testing::Values(
        Damage{"BitmapCut", "bitmap does not match", [](auto &, auto &b) { fs::resize_file(b, 1); }},
        Damage{"BitmapBitFlipped", "bitmap does not match", [](auto &, auto &b) { rewrite(b, [](std::string &t) { t[0] ^= 1; }); }},
        Damage{"BitmapMissing", "cannot be read", [](auto &, auto &b) { fs::remove(b); }},
        Damage{"NotJson", "unusable", [](auto &j, auto &) { rewrite(j, [](std::string &t) { t = "{ no"; }); }},
        Damage{"ZeroChain", "bad chain uuid",
               [](auto &j, auto &) {
                   rewrite(j, [](std::string &t) {
                       const auto at = t.find("\"chain\": \"") + 10;
                       t.replace(at, 32, std::string(32, '0'));
                   });
               }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
