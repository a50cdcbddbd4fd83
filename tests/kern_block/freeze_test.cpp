// Freezing the file system mounted on a block device: writers held until thaw, nesting,
// freezes with nothing mounted and injected freeze failures.
#include <gtest/gtest.h>

#include <atomic>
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

// Each test gets a fresh in-memory disk with one partition, opens that partition for reading and
// freezes and thaws it through the resulting block device. Tests that need a file system call
// mount(), which leaves the super block in sb; freeze_bdev then returns that same pointer and
// thaw_bdev takes it back. A test must balance its freezes with thaws before it ends, because
// TearDown unmounts sb and a frozen file system refuses that with -EBUSY.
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
        // sb is null if the test never mounted and an error pointer if mount() failed; neither may
        // reach umount_fs.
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

TEST_F(Freeze, NothingMountedGivesNullAndCountsTheFreeze)
{
    EXPECT_EQ(freeze_bdev(bdev()), nullptr);
    EXPECT_EQ(bdev()->bd_fsfreeze_count, 1);
    // With no file system there is no super block to hand back, so null goes in; this thaw takes
    // the count from 1 to 0.
    EXPECT_EQ(thaw_bdev(bdev(), nullptr), 0);
    EXPECT_EQ(thaw_bdev(bdev(), nullptr), -EINVAL) << "not frozen any more";
}

TEST_F(Freeze, WriterIsHeldWhileFrozenAndRunsAfterThaw)
{
    mount();
    EXPECT_EQ(freeze_bdev(bdev()), sb);
    EXPECT_TRUE(sb_frozen(sb));

    auto data = blk_test::pattern(4096, 1);
    std::atomic<int> result{1};
    std::thread writer([&] { result = fs_write(sb, 16, data.data(), data.size()); });
    // Wait until the writer is really blocked; otherwise the next two checks could pass merely
    // because the thread had not started.
    ASSERT_TRUE(eventually([&] { return sb_writers_waiting(sb) == 1; }));
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(disk->counters().writes, 0u) << "nothing reaches the disk while frozen";

    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
    writer.join();
    EXPECT_EQ(result.load(), 0);
    std::vector<unsigned char> raw(4096);
    disk->read_raw((2048 + 16) * 512, raw.data(), raw.size());
    EXPECT_EQ(raw, data);
}

TEST_F(Freeze, FreezeWaitsForWritersInside)
{
    mount();
    // The test itself is the writer inside, so the freezer thread cannot finish before the
    // sb_end_write that follows the two negative checks.
    sb_start_write(sb);
    std::atomic<bool> frozen{false};
    std::thread freezer([&] {
        EXPECT_EQ(freeze_bdev(bdev()), sb);
        frozen = true;
    });
    // New writers are held as soon as the freeze starts, before it completes.
    ASSERT_TRUE(eventually([&] {
        // A successful trylock makes this thread a writer once more, so it must leave again before
        // the next poll, or the freeze would wait for that entry too.
        if (!sb_start_write_trylock(sb)) return true;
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
    EXPECT_EQ(sb->s_freezes, 1u) << "only the first freeze freezes";
    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
    // Two freezes less one thaw leave a count of 1, so the file system stays frozen.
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
    EXPECT_EQ(thaw_bdev(bdev(), nullptr), -EINVAL);
    auto data = blk_test::pattern(512, 2);
    EXPECT_EQ(fs_write(sb, 0, data.data(), data.size()), 0) << "writers pass";

    sb_inject_freeze_error(sb, 0);
    EXPECT_EQ(freeze_bdev(bdev()), sb);
    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
}

TEST_F(Freeze, MountRules)
{
    mount();
    EXPECT_EQ(PTR_ERR(mount_fs(disk->devt(1))), -EBUSY) << "already mounted";
    EXPECT_EQ(PTR_ERR(mount_fs(MKDEV(disk->major(), 9))), -ENXIO) << "no such device";
    EXPECT_EQ(bdev()->bd_super, sb);
    super_block *other = mount_fs(disk->devt(0));
    ASSERT_FALSE(IS_ERR(other)) << "the whole disk is another device";
    EXPECT_EQ(freeze_bdev(bdev()), sb);
    EXPECT_FALSE(sb_frozen(other));
    EXPECT_EQ(umount_fs(sb), -EBUSY) << "frozen";
    EXPECT_EQ(thaw_bdev(bdev(), sb), 0);
    // TearDown knows only sb, so the second file system has to be unmounted here.
    EXPECT_EQ(umount_fs(other), 0);
}

}  // namespace
