// Block majors, gendisks and block devices: lookup by number, opening and closing with the
// disk's operations and module reference, geometry, names and read-only flags.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "block_helpers.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/genhd.h"
#include "kern/module.h"

namespace {

using namespace kern;
using blk_test::open_bdev;

// Asking for major 0 makes register_blkdev pick a free number and return it, while a fixed request
// returns 0 on success. Callers therefore have to tell the two results apart.
TEST(Majors, DynamicAndFixedRegistration)
{
    int a = register_blkdev(0, "dyn-a");
    int b = register_blkdev(0, "dyn-b");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_LT(a, 255);
    EXPECT_LT(b, a) << "dynamic majors are handed out from the top";
    EXPECT_STREQ(blkdev_major_name(static_cast<unsigned>(a)), "dyn-a");

    // 300 is accepted although the dynamic numbers stay below 255, so fixed requests have a wider
    // range; 600 falls outside it. A number handed out dynamically also counts as taken for a
    // fixed request.
    EXPECT_EQ(register_blkdev(300, "fixed"), 0);
    EXPECT_EQ(register_blkdev(300, "again"), -EBUSY);
    EXPECT_EQ(register_blkdev(static_cast<unsigned>(a), "taken"), -EBUSY);
    EXPECT_EQ(register_blkdev(600, "too-big"), -EINVAL);

    unregister_blkdev(300, "other-name");
    EXPECT_STREQ(blkdev_major_name(300), "fixed") << "a wrong name unregisters nothing";
    unregister_blkdev(300, "fixed");
    EXPECT_EQ(blkdev_major_name(300), nullptr);
    unregister_blkdev(static_cast<unsigned>(a), "dyn-a");
    unregister_blkdev(static_cast<unsigned>(b), "dyn-b");
    // Both a and b are free by now. Because the search starts at the top, the higher one, a, comes
    // back first.
    EXPECT_EQ(register_blkdev(0, "dyn-c"), a) << "a freed major is handed out again";
    unregister_blkdev(static_cast<unsigned>(a), "dyn-c");
}

class Bdev : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The layout leaves no gap at the end: partition 1 covers sectors 2048 to 1002047, and
        // partition 2 starts at 1002048 and fills the last 64 of the 1002112 sectors.
        disk = sim_disk::create_memory("sda", 1002048 + 64, {{2048, 1000000}, {1002048, 64}});
        ASSERT_TRUE(disk);
    }
    std::unique_ptr<sim_disk> disk;
};

TEST_F(Bdev, UnknownNumbersGiveNull)
{
    EXPECT_EQ(bdget(MKDEV(disk->major(), 3)), nullptr) << "no third partition";
    EXPECT_EQ(bdget(MKDEV(disk->major(), 40)), nullptr) << "beyond the disk's minors";
    EXPECT_EQ(bdget(MKDEV(511, 0)), nullptr) << "no disk with that major";
    // The number is copied first because the disk object can no longer be asked for it after the
    // reset.
    const kern::dev_t gone = disk->devt(1);
    disk.reset();
    EXPECT_EQ(bdget(gone), nullptr) << "removed disk";
}

TEST_F(Bdev, OneRecordPerNumberWhileReferenced)
{
    // Each bdget takes its own reference on the one shared record, so two lookups give a count of
    // 2 and need two bdput calls.
    block_device *a = bdget(disk->devt(1));
    block_device *b = bdget(disk->devt(1));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->bd_dev, disk->devt(1));
    EXPECT_EQ(a->bd_count, 2);
    EXPECT_EQ(a->bd_disk, nullptr) << "the disk is attached on open";
    bdput(b);
    bdput(a);
}

struct geometry_case {
    int partno;
    const char *name;
    sector_t start;
    sector_t len;
};

// Inherits the disk set up by Bdev, so each geometry case runs against a freshly created disk.
class BdevGeometry : public Bdev, public ::testing::WithParamInterface<geometry_case> {};

TEST_P(BdevGeometry, OpenDeviceKnowsItsPlaceOnTheDisk)
{
    const geometry_case c = GetParam();
    open_bdev dev(disk->devt(c.partno), FMODE_READ);
    ASSERT_TRUE(dev);
    EXPECT_EQ(get_start_sect(dev.get()), c.start);
    EXPECT_EQ(dev->bd_part->nr_sects, c.len);
    // Lengths are in 512-byte sectors: partition 2 has 64 of them, which gives 32768 bytes.
    EXPECT_EQ(bdev_nr_bytes(dev.get()), static_cast<loff_t>(c.len) * 512);
    EXPECT_EQ(dev->bd_disk, disk->disk());
    EXPECT_EQ(get_capacity(dev->bd_disk), 1002048u + 64u);
    EXPECT_EQ(bdev_get_queue(dev.get()), disk->queue());
    EXPECT_EQ(dev->bd_block_size, 4096u);
    char name[BDEVNAME_SIZE];
    EXPECT_STREQ(bdevname(dev.get(), name), c.name);
    // A partition's bd_contains leads to the whole disk's device, while the whole disk points to
    // itself.
    if (c.partno) {
        ASSERT_NE(dev->bd_contains, nullptr);
        EXPECT_EQ(dev->bd_contains->bd_dev, disk->devt(0));
    } else {
        EXPECT_EQ(dev->bd_contains, dev.get());
    }
    // The extra reference keeps the record alive past the close, so its fields can still be read;
    // the bdput at the end pairs with it.
    block_device *keep = bdgrab(dev.get());
    dev.close();
    EXPECT_EQ(keep->bd_part, nullptr) << "geometry is only valid while open";
    EXPECT_STREQ(bdevname(keep, name), c.name) << "a closed device is still named";
    bdput(keep);
}

INSTANTIATE_TEST_SUITE_P(Devices, BdevGeometry,
                         ::testing::Values(geometry_case{0, "sda", 0, 1002048 + 64},
                                           geometry_case{1, "sda1", 2048, 1000000},
                                           geometry_case{2, "sda2", 1002048, 64}));

TEST_F(Bdev, DiskNameEndingInADigitSeparatesThePartitionNumber)
{
    // The name ends in a digit, so a "p" goes before the partition number. Without it partition 1
    // would read "nvme0n11".
    auto nvme = sim_disk::create_memory("nvme0n1", 2048, {{8, 100}});
    ASSERT_TRUE(nvme);
    open_bdev p(nvme->devt(1));
    char name[BDEVNAME_SIZE];
    EXPECT_STREQ(bdevname(p.get(), name), "nvme0n1p1");
}

TEST_F(Bdev, FailedOpenDropsTheCallersReference)
{
    // Two references are taken so that one survives the failed open. blkdev_get consumes the
    // reference in given even on error, and mine is what makes the drop from 2 to 1 observable.
    block_device *mine = bdget(disk->devt(1));
    block_device *given = bdget(disk->devt(1));
    ASSERT_EQ(mine->bd_count, 2);
    disk->fail_open(-EACCES);
    EXPECT_EQ(blkdev_get(given, FMODE_READ, nullptr), -EACCES);
    EXPECT_EQ(mine->bd_count, 1);
    EXPECT_EQ(mine->bd_openers, 0);
    disk->fail_open(0);
    // The returned pointer need not be kept, since it is the same record as mine. blkdev_put then
    // undoes this open, and bdput drops the reference from the first lookup.
    EXPECT_FALSE(IS_ERR(blkdev_get_by_dev(disk->devt(1), FMODE_READ, nullptr)));
    EXPECT_EQ(mine->bd_openers, 1);
    blkdev_put(mine, FMODE_READ);
    bdput(mine);
}

TEST_F(Bdev, ReadOnlyFlags)
{
    open_bdev whole(disk->devt(0));
    open_bdev part(disk->devt(1));
    EXPECT_EQ(bdev_read_only(part.get()), 0);
    set_device_ro(part.get(), 1);
    EXPECT_EQ(bdev_read_only(part.get()), 1);
    EXPECT_EQ(bdev_read_only(whole.get()), 0) << "only the partition";
    // Cleared before the disk-wide step, so that a read-only partition afterwards can only result
    // from set_disk_ro.
    set_device_ro(part.get(), 0);

    set_disk_ro(disk->disk(), 1);
    EXPECT_EQ(get_disk_ro(disk->disk()), 1);
    EXPECT_EQ(bdev_read_only(whole.get()), 1);
    EXPECT_EQ(bdev_read_only(part.get()), 1);
    set_disk_ro(disk->disk(), 0);
    EXPECT_EQ(bdev_read_only(part.get()), 0);
}

// A gendisk of the test's own with counting operations and an owner module.
struct counting_disk {
    // The counters are static because the disk operations are plain functions with no access to
    // the fixture. They outlive a test, so SetUp zeroes both counts.
    static inline int opens = 0;
    static inline int releases = 0;
    static inline block_device *last_open = nullptr;
    static int open(block_device *bdev, fmode_t)
    {
        opens++;
        last_open = bdev;
        return 0;
    }
    static void release(gendisk *, fmode_t) { releases++; }
};

class OwnedDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        counting_disk::opens = counting_disk::releases = 0;
        mod.name = "blkowner";
        ASSERT_EQ(load_module(&mod), 0);
        fops.open = counting_disk::open;
        fops.release = counting_disk::release;
        // Naming the owner is what ties opens of this disk to the module's reference count.
        fops.owner = &mod;
        major = register_blkdev(0, "owned");
        ASSERT_GT(major, 0);
        q = blk_alloc_queue(GFP_KERNEL);
        // Completes each bio at once without moving data; these tests only open and close.
        blk_queue_make_request(q, [](request_queue *, bio *b) -> blk_qc_t {
            bio_endio(b);
            return BLK_QC_T_NONE;
        });
        // Four minors cover the whole disk as 0 and partitions 1 to 3, which is why partition 4 is
        // refused below.
        disk = alloc_disk(4);
        disk->major = major;
        disk->first_minor = 0;
        std::snprintf(disk->disk_name, DISK_NAME_LEN, "own");
        disk->fops = &fops;
        disk->queue = q;
        // The capacity has to be set before partitions are added, because they are checked against
        // it: 900 + 200 = 1100 exceeds 1000.
        set_capacity(disk, 1000);
        ASSERT_EQ(add_partition(disk, 1, 100, 200), 0);
        // Sectors 300 to 309 do not overlap the first partition's 100 to 299, so the clash is over
        // the number 1 alone.
        EXPECT_EQ(add_partition(disk, 1, 300, 10), -EBUSY);
        EXPECT_EQ(add_partition(disk, 2, 900, 200), -EINVAL) << "beyond the capacity";
        EXPECT_EQ(add_partition(disk, 4, 0, 10), -EINVAL) << "beyond the minors";
        add_disk(disk);
    }
    void TearDown() override
    {
        del_gendisk(disk);
        blk_cleanup_queue(q);
        put_disk(disk);
        unregister_blkdev(major, "owned");
        // A test that stops early may leave a device open, and a module still referenced refuses
        // to unload.
        if (module_refcount(&mod) == 0) unload_module(&mod);
    }
    module mod;
    block_device_operations fops;
    int major = 0;
    request_queue *q = nullptr;
    gendisk *disk = nullptr;
};

TEST_F(OwnedDisk, OpensCallTheDiskAndHoldTheOwnerModule)
{
    block_device *whole = blkdev_get_by_dev(MKDEV(major, 0), FMODE_READ, nullptr);
    ASSERT_FALSE(IS_ERR(whole));
    EXPECT_EQ(counting_disk::opens, 1);
    EXPECT_EQ(module_refcount(&mod), 1);
    // The refused unload leaves the module live, so the opens below still succeed.
    EXPECT_EQ(unload_module(&mod), -EBUSY);

    block_device *part = blkdev_get_by_dev(MKDEV(major, 1), FMODE_READ, nullptr);
    ASSERT_FALSE(IS_ERR(part));
    EXPECT_EQ(counting_disk::opens, 2) << "a partition's first open opens the whole disk";
    EXPECT_EQ(counting_disk::last_open, whole) << "with the whole disk's device";
    EXPECT_EQ(module_refcount(&mod), 2) << "each open device holds the module once";

    // This open only adds to the partition's openers, so its close releases nothing; the disk is
    // reached again when the first opener's close brings the partition to zero.
    block_device *part2 = blkdev_get_by_dev(MKDEV(major, 1), FMODE_READ, nullptr);
    EXPECT_EQ(part2, part);
    EXPECT_EQ(counting_disk::opens, 2) << "later partition opens do not reach the disk";
    EXPECT_EQ(module_refcount(&mod), 2);
    blkdev_put(part2, FMODE_READ);
    EXPECT_EQ(counting_disk::releases, 0);
    blkdev_put(part, FMODE_READ);
    EXPECT_EQ(counting_disk::releases, 1) << "the partition's last close closes the whole disk";
    EXPECT_EQ(module_refcount(&mod), 1);
    blkdev_put(whole, FMODE_READ);
    EXPECT_EQ(counting_disk::releases, 2);
    EXPECT_EQ(module_refcount(&mod), 0);
}

TEST_F(OwnedDisk, ModuleThatIsNotLiveCannotBeOpened)
{
    // The disk still names the module as owner after the unload. The open fails before the disk's
    // own open is called, so the counter stays at 0.
    ASSERT_EQ(unload_module(&mod), 0);
    block_device *bdev = blkdev_get_by_dev(MKDEV(major, 0), FMODE_READ, nullptr);
    EXPECT_EQ(PTR_ERR(bdev), -ENXIO);
    EXPECT_EQ(counting_disk::opens, 0);
}

TEST_F(OwnedDisk, DeletedDiskCannotBeOpenedButOpenDevicesStay)
{
    // Looked up before the deletion because bdget finds nothing afterwards. Holding the record
    // lets blkdev_get itself be shown to refuse a deleted disk.
    block_device *held = bdget(MKDEV(major, 1));
    open_bdev open_part(MKDEV(major, 1));
    ASSERT_TRUE(open_part);
    del_gendisk(disk);
    EXPECT_EQ(bdget(MKDEV(major, 0)), nullptr);
    EXPECT_EQ(blkdev_get(held, FMODE_READ, nullptr), -ENXIO);  // drops held's reference
    EXPECT_EQ(open_part->bd_part->start_sect, 100u);
    // Closed explicitly so that the module count can be checked inside the test; the partition's
    // data stayed readable until here.
    open_part.close();
    EXPECT_EQ(module_refcount(&mod), 0);
}

}  // namespace
