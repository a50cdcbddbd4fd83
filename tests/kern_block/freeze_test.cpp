// Freezing the file system mounted on a block device: writers held until thaw, nesting,
// freezes with nothing mounted, injected freeze failures, and the file system's own
// freeze_fs / unfreeze_fs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "block_helpers.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"

namespace {

using namespace kern;
using blk_test::eventually;
using blk_test::open_bdev;

// Drives freezes and thaws through the block device and the superblock, and checks who may write
// meanwhile. The base fixture opens one partition of a memory disk, a test mounts a file system on
// it, and TearDown unmounts it. The derived fixture mounts with callbacks that count calls, return
// chosen errors and run an action in the middle of a freeze or thaw. Tests with a blocked thread
// poll until it is known to wait, then release it and join it. A test must end fully thawed,
// because unmounting a frozen file system gives -EBUSY and TearDown expects 0.
class Freeze : public ::testing::Test {
protected:
    void SetUp() override
    {
        disk = sim_disk::create_memory("sdz", 8192, {{2048, 4096}});
        ASSERT_TRUE(disk);
        vol = std::make_unique<open_bdev>(disk->devt(1), FMODE_READ);
        ASSERT_TRUE(*vol);
    }
    void TearDown() override
    {
        // A failed mount leaves an error pointer in sb, which is not null, so both checks are
        // needed before unmounting.
        if (sb && !IS_ERR(sb)) {
            EXPECT_EQ(umount_fs(sb), 0);
        }
        vol.reset();
    }
    block_device *bdev() const { return vol->get(); }
    void mount()
    {
        sb = mount_fs(disk->devt(1));
        ASSERT_FALSE(IS_ERR_OR_NULL(sb));
    }
    std::unique_ptr<sim_disk> disk;
    std::unique_ptr<open_bdev> vol;
    super_block *sb = nullptr;
};

// A file system with its own freeze and thaw: counts the calls, returns the errors it is told
// to and runs an optional action inside freeze_fs.
struct own_fs {
    // Atomic because a freeze or thaw may run on a helper thread while the test thread reads the
    // counts.
    std::atomic<int> freezes{0}, unfreezes{0};
    std::atomic<int> freeze_error{0}, unfreeze_error{0};
    // Not atomic, unlike the counters: set it before starting the thread that freezes, and change
    // it only when no freeze is running.
    std::function<void(super_block *)> in_freeze;
    std::function<void(super_block *)> in_unfreeze;

    static int freeze_fs(super_block *s)
    {
        // s_fs_info is the pointer given to mount_fs, which is how a static callback finds its
        // object.
        auto *fs = static_cast<own_fs *>(s->s_fs_info);
        fs->freezes++;
        if (fs->in_freeze) fs->in_freeze(s);
        // Read after the action. The call is already counted, so a failed freeze followed by a
        // good one gives freezes == 2.
        return fs->freeze_error.load();
    }
    static int unfreeze_fs(super_block *s)
    {
        auto *fs = static_cast<own_fs *>(s->s_fs_info);
        fs->unfreezes++;
        if (fs->in_unfreeze) fs->in_unfreeze(s);
        return fs->unfreeze_error.load();
    }
    static constexpr super_operations ops{&own_fs::freeze_fs, &own_fs::unfreeze_fs};
};

class OwnFreeze : public Freeze {
protected:
    void mount_own()
    {
        // The superblock gets a plain pointer to fs. As a fixture member, fs outlives the unmount
        // in TearDown.
        sb = mount_fs(disk->devt(1), &own_fs::ops, &fs);
        ASSERT_FALSE(IS_ERR_OR_NULL(sb));
        EXPECT_EQ(sb->s_op, &own_fs::ops);
        EXPECT_EQ(sb->s_fs_info, &fs);
    }
    // Whether a new writer is held now (nothing is left taken).
    bool writers_held()
    {
        // A trylock that succeeds puts a writer inside, so it has to be given back at once or the
        // next freeze would wait for it.
        if (!sb_start_write_trylock(sb)) return true;
        sb_end_write(sb);
        return false;
    }
    own_fs fs;
};

TEST_F(Freeze, NothingMountedGivesNullAndCountsTheFreeze)
{
    // Null means success with no superblock to freeze, while a failure comes back as an error
    // pointer.
    EXPECT_EQ(freeze_bdev(bdev()), nullptr);
    EXPECT_EQ(bdev()->bd_fsfreeze_count, 1);
    EXPECT_EQ(thaw_bdev(bdev(), nullptr), 0);
    EXPECT_EQ(thaw_bdev(bdev(), nullptr), -EINVAL) << "not frozen any more";
}

TEST_F(Freeze, WriterIsHeldWhileFrozenAndRunsAfterThaw)
{
    mount();
    EXPECT_EQ(freeze_bdev(bdev()), sb);
    EXPECT_TRUE(sb_frozen(sb));

    auto data = blk_test::pattern(4096, 1);
    // 1 is neither success (0) nor a negative error, so it shows that fs_write has not returned.
    std::atomic<int> result{1};
    std::thread writer([&] { result = fs_write(sb, 16, data.data(), data.size()); });
    // Waiting for the counted waiter, rather than sleeping, proves that the writer is blocked
    // before the checks below.
    ASSERT_TRUE(eventually([&] { return sb_writers_waiting(sb) == 1; }));
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(disk->counters().writes, 0u) << "nothing reaches the disk while frozen";

    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
    writer.join();
    EXPECT_EQ(result.load(), 0);
    std::vector<unsigned char> raw(4096);
    // read_raw takes a byte offset on the whole disk: sector 16 of the partition is disk sector
    // 2064, at byte 1056768.
    disk->read_raw((2048 + 16) * 512, raw.data(), raw.size());
    EXPECT_EQ(raw, data);
}

TEST_F(Freeze, FreezeWaitsForWritersInside)
{
    mount();
    // The test thread itself is the writer inside, so the freeze cannot complete before the
    // sb_end_write below.
    sb_start_write(sb);
    std::atomic<bool> frozen{false};
    std::thread freezer([&] {
        EXPECT_EQ(freeze_bdev(bdev()), sb);
        frozen = true;
    });
    // New writers are held as soon as the freeze starts, before it completes.
    ASSERT_TRUE(eventually([&] {
        if (!sb_start_write_trylock(sb)) return true;
        // Until the freeze starts the trylock succeeds. Keeping that extra writer would leave the
        // freezer waiting forever.
        sb_end_write(sb);
        return false;
    }));
    EXPECT_FALSE(sb_frozen(sb));
    EXPECT_FALSE(frozen.load());
    sb_end_write(sb);
    freezer.join();
    EXPECT_TRUE(frozen.load());
    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
    EXPECT_TRUE(sb_start_write_trylock(sb));
    sb_end_write(sb);
}

TEST_F(Freeze, NestedFreezesThawOnTheLast)
{
    mount();
    EXPECT_EQ(freeze_bdev(bdev()), sb);
    EXPECT_EQ(freeze_bdev(bdev()), sb);
    // s_freezes counts freezes of the superblock, while nesting is kept in the device's
    // bd_fsfreeze_count.
    EXPECT_EQ(sb->s_freezes, 1u) << "only the first freeze freezes";
    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
    EXPECT_TRUE(sb_frozen(sb));
    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
    EXPECT_FALSE(sb_frozen(sb));
}

TEST_F(Freeze, InjectedFailureGivesAnErrorAndLeavesItUnfrozen)
{
    mount();
    sb_inject_freeze_error(sb, -EBUSY);
    super_block *r = freeze_bdev(bdev());
    ASSERT_TRUE(IS_ERR(r));
    EXPECT_EQ(PTR_ERR(r), -EBUSY);
    EXPECT_FALSE(sb_frozen(sb));
    EXPECT_EQ(bdev()->bd_fsfreeze_count, 0);
    // A failed freeze must not be paired with a thaw, since its count was already taken back.
    EXPECT_EQ(thaw_bdev(bdev(), nullptr), -EINVAL);
    auto data = blk_test::pattern(512, 2);
    EXPECT_EQ(fs_write(sb, 0, data.data(), data.size()), 0) << "writers pass";

    sb_inject_freeze_error(sb, 0);
    EXPECT_EQ(freeze_bdev(bdev()), sb);
    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
}

TEST_F(OwnFreeze, CallbacksRunOncePerOutermostFreezeAndThaw)
{
    mount_own();
    // The second round shows that a full thaw resets the nesting: its inner thaw sees unfreezes at
    // 1, its outer one brings it to 2.
    for (int round = 1; round <= 2; ++round) {
        EXPECT_EQ(freeze_bdev(bdev()), sb);
        EXPECT_EQ(freeze_bdev(bdev()), sb);
        EXPECT_EQ(fs.freezes.load(), round) << "a nested freeze does not freeze the file system again";
        EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
        EXPECT_EQ(fs.unfreezes.load(), round - 1) << "the inner thaw leaves it frozen";
        EXPECT_TRUE(sb_frozen(sb));
        EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
        EXPECT_EQ(fs.unfreezes.load(), round);
        EXPECT_FALSE(sb_frozen(sb));
    }
    EXPECT_EQ(thaw_super(sb), -EINVAL);
    EXPECT_EQ(fs.unfreezes.load(), 2) << "not called when nothing is frozen";
}

TEST_F(OwnFreeze, FreezeFsRunsOnlyAfterTheWritersDrained)
{
    mount_own();
    sb_start_write(sb);
    std::thread freezer([&] { EXPECT_EQ(freeze_bdev(bdev()), sb); });
    // Held writers prove that the freeze has begun, so a zero freeze_fs count below means it is
    // waiting, not late.
    ASSERT_TRUE(eventually([&] { return writers_held(); }));
    EXPECT_EQ(fs.freezes.load(), 0) << "a writer is still inside";
    sb_end_write(sb);
    freezer.join();
    EXPECT_EQ(fs.freezes.load(), 1);
    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
}

TEST_F(OwnFreeze, FailingFreezeFsLeavesItUnfrozenAndReleasesHeldWriters)
{
    mount_own();
    fs.freeze_error = -EIO;
    auto data = blk_test::pattern(4096, 5);
    std::atomic<int> result{1};
    std::thread writer;
    // A writer arrives while the file system freezes itself and is held until the freeze fails.
    fs.in_freeze = [&](super_block *s) {
        writer = std::thread([&] { result = fs_write(s, 32, data.data(), data.size()); });
        EXPECT_TRUE(eventually([&] { return sb_writers_waiting(s) == 1; }));
    };
    super_block *r = freeze_bdev(bdev());
    ASSERT_TRUE(IS_ERR(r));
    EXPECT_EQ(PTR_ERR(r), -EIO);
    writer.join();
    EXPECT_EQ(result.load(), 0) << "the held writer went on";
    std::vector<unsigned char> raw(data.size());
    disk->read_raw((2048 + 32) * 512, raw.data(), raw.size());
    EXPECT_EQ(raw, data);
    EXPECT_FALSE(sb_frozen(sb));
    EXPECT_FALSE(writers_held());
    EXPECT_EQ(bdev()->bd_fsfreeze_count, 0);
    EXPECT_EQ(sb->s_freezes, 0u);
    EXPECT_EQ(thaw_bdev(bdev(), sb), -EINVAL);
    EXPECT_EQ(fs.unfreezes.load(), 0) << "nothing to unfreeze after a failed freeze";

    // Otherwise the next freeze would start another writer that nobody joins, and destroying a
    // joinable std::thread terminates the program.
    fs.in_freeze = nullptr;
    fs.freeze_error = 0;
    EXPECT_EQ(freeze_bdev(bdev()), sb);
    EXPECT_EQ(fs.freezes.load(), 2);
    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
}

TEST_F(OwnFreeze, FailingUnfreezeFsKeepsItFrozen)
{
    mount_own();
    EXPECT_EQ(freeze_bdev(bdev()), sb);
    fs.unfreeze_error = -EIO;
    // The failed thaw does not use up the freeze, so the same thaw can be retried. Both tries call
    // unfreeze_fs, hence the count of 2 below.
    EXPECT_EQ(thaw_bdev(bdev(), sb), -EIO);
    EXPECT_TRUE(sb_frozen(sb));
    EXPECT_TRUE(writers_held());
    EXPECT_EQ(bdev()->bd_fsfreeze_count, 1) << "the device stays frozen too";
    EXPECT_EQ(umount_fs(sb), -EBUSY);

    fs.unfreeze_error = 0;
    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
    EXPECT_EQ(fs.unfreezes.load(), 2);
    EXPECT_FALSE(sb_frozen(sb));
    EXPECT_FALSE(writers_held());
    EXPECT_EQ(fs.freezes.load(), 1);
}

// The file system's freeze flushes its data through the block layer from another thread (as the
// real kernel's FIFREEZE does through the daemon's own threads), while new writers stay held and
// other freezes and thaws are turned away; nothing deadlocks.
TEST_F(OwnFreeze, FreezeFsDoesBlockIoFromAnotherThreadWhileWritersAreHeld)
{
    mount_own();
    // With the cache on, a completed write is not yet durable, so the read_durable below depends
    // on the flush.
    disk->set_write_cache(true);
    auto flushed = blk_test::pattern(8192, 6);
    auto held = blk_test::pattern(4096, 7);
    std::atomic<int> writer_result{1};
    std::thread writer;
    std::atomic<int> io_result{1}, flush_result{1};
    fs.in_freeze = [&](super_block *s) {
        EXPECT_FALSE(sb_frozen(s)) << "not frozen until freeze_fs returns";
        EXPECT_TRUE(writers_held());
        writer = std::thread([&] { writer_result = fs_write(s, 64, held.data(), held.size()); });
        EXPECT_TRUE(eventually([&] { return sb_writers_waiting(s) == 1; }));
        // Both calls come from the freezing thread, so they must return at once: waiting for the
        // freeze to finish would never end.
        EXPECT_EQ(freeze_super(s), -EBUSY) << "a racing freeze";
        EXPECT_EQ(thaw_super(s), -EINVAL) << "a racing thaw";
        EXPECT_EQ(umount_fs(s), -EBUSY);
        std::thread io([&] {
            // Goes directly to the block device, past the superblock's hold on writers that stops
            // fs_write.
            io_result = blkdev_rw_sync(s->s_bdev, REQ_OP_WRITE, 0, flushed.data(), flushed.size());
            std::vector<unsigned char> back(flushed.size());
            if (io_result == 0) io_result = blkdev_rw_sync(s->s_bdev, REQ_OP_READ, 0, back.data(), back.size());
            // A read that succeeds with the wrong bytes gets its own error, so io_result stays 0
            // only if the data matched.
            if (io_result == 0 && back != flushed) io_result = -EILSEQ;
            flush_result = blkdev_issue_flush(s->s_bdev);
        });
        // Joining inside freeze_fs makes the freeze depend on this I/O, so a freeze that blocked
        // the device would hang here.
        io.join();
        EXPECT_EQ(writer_result.load(), 1) << "the writer is still held";
    };
    EXPECT_EQ(freeze_bdev(bdev()), sb);
    EXPECT_EQ(io_result.load(), 0);
    EXPECT_EQ(flush_result.load(), 0);
    EXPECT_TRUE(sb_frozen(sb));
    std::vector<unsigned char> raw(flushed.size());
    // Byte 1048576 is the start of the partition. The 8192 flushed bytes fill its sectors 0 to 15,
    // clear of the held write at sector 64.
    ASSERT_TRUE(disk->read_durable(2048 * 512, raw.data(), raw.size()));
    EXPECT_EQ(raw, flushed) << "the freeze's data reached the medium";
    EXPECT_EQ(sb_writers_waiting(sb), 1);
    EXPECT_EQ(writer_result.load(), 1);

    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
    writer.join();
    EXPECT_EQ(writer_result.load(), 0);
    raw.resize(held.size());
    disk->read_raw((2048 + 64) * 512, raw.data(), raw.size());
    EXPECT_EQ(raw, held);
}

// Writers are let in only after unfreeze_fs has returned; a thaw racing it waits for its outcome.
TEST_F(OwnFreeze, ThawLetsWritersInAfterUnfreezeFs)
{
    mount_own();
    // Freezes the superblock directly, so the matching thaw is thaw_super, not thaw_bdev.
    EXPECT_EQ(freeze_super(sb), 0);
    std::atomic<bool> in_unfreeze{false}, release{false};
    fs.in_unfreeze = [&](super_block *) {
        in_unfreeze = true;
        // Keeps the thaw unfinished until the test sets release, which must therefore happen
        // before thawer is joined.
        EXPECT_TRUE(eventually([&] { return release.load(); }));
    };
    std::atomic<int> first{1}, second{1};
    std::thread thawer([&] { first = thaw_super(sb); });
    ASSERT_TRUE(eventually([&] { return in_unfreeze.load(); }));
    EXPECT_TRUE(writers_held()) << "unfreeze_fs has not returned";
    // A freeze during a thaw is refused at once, whereas the second thaw below waits for the
    // first.
    EXPECT_EQ(freeze_super(sb), -EBUSY);
    std::thread racer([&] { second = thaw_super(sb); });
    // Gives the racer time to return wrongly. If it starts late, second is still 1, so slow
    // scheduling cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(second.load(), 1) << "the racing thaw waits";
    release = true;
    thawer.join();
    racer.join();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), -EINVAL) << "the racing thaw found it thawed";
    EXPECT_EQ(fs.unfreezes.load(), 1);
    EXPECT_FALSE(writers_held());
}

TEST_F(Freeze, MountRules)
{
    mount();
    EXPECT_EQ(PTR_ERR(mount_fs(disk->devt(1))), -EBUSY) << "already mounted";
    // The disk was made with one partition, so minor 9 matches no device.
    EXPECT_EQ(PTR_ERR(mount_fs(MKDEV(disk->major(), 9))), -ENXIO) << "no such device";
    EXPECT_EQ(bdev()->bd_super, sb);
    // The partition lies inside the whole disk, yet each has its own superblock, so freezing one
    // leaves the other running.
    super_block *other = mount_fs(disk->devt(0));
    ASSERT_FALSE(IS_ERR(other)) << "the whole disk is another device";
    EXPECT_EQ(freeze_bdev(bdev()), sb);
    EXPECT_FALSE(sb_frozen(other));
    EXPECT_EQ(umount_fs(sb), -EBUSY) << "frozen";
    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
    // TearDown knows only sb, so this second mount has to be undone here.
    EXPECT_EQ(umount_fs(other), 0);
}

}  // namespace
