// Block devices: lookup by device number, opening and closing (with the disk's open and release
// operations and its owner module's reference), read-only flags and names.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>

#include "block_internal.h"
#include "kern/blkdev.h"
#include "kern/module.h"
#include "kern/printk.h"

namespace kern {

namespace {

// Keeps one block_device object per device number while it is referenced, and runs the opening and
// closing of devices against their disks. bdget finds or creates the object, blkdev_get opens it,
// and blkdev_put closes it and drops the reference. The first open of a partition also opens its
// whole disk, and the last close of the partition closes that again. The registry lock guards the
// map and the reference counts, while bd_mutex covers the opener counts and the disk pointers set
// by an open.
std::map<dev_t, block_device *> &bdev_map()
{
    static std::map<dev_t, block_device *> m;
    return m;
}

void disk_name(const gendisk *disk, int partno, char *buf)
{
    std::string name = disk->disk_name;
    if (partno) {
        // The 'p' keeps the partition number apart from a disk name that ends in a digit: "loop0"
        // with partition 1 gives "loop0p1", while "sda" gives "sda1".
        if (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name += 'p';
        name += std::to_string(partno);
    }
    std::size_t n = std::min<std::size_t>(name.size(), BDEVNAME_SIZE - 1);
    std::memcpy(buf, name.data(), n);
    buf[n] = '\0';
}

// Block size for a device of `bytes` bytes: the logical block size, doubled up to a page
// while it still divides the size.
unsigned int block_size_for(const block_device *bdev, loff_t bytes)
{
    unsigned int bsize = bdev_logical_block_size(bdev);
    while (bsize < PAGE_SIZE) {
        // A set bit means the size is not a multiple of the next power of two. For 5120 bytes, 512
        // is doubled to 1024, then bit 1024 is set and the result is 1024. A size of 0 ends at a
        // full page.
        if (static_cast<u64>(bytes) & bsize) break;
        bsize <<= 1;
    }
    return bsize;
}

int __blkdev_get(block_device *bdev, fmode_t mode, bool for_part);
void __blkdev_put(block_device *bdev, fmode_t mode, bool for_part);

// Opens the device once more, or leaves it as it was and returns a negative error. The caller's
// reference on bdev is not dropped on failure; that is left to the caller.
int __blkdev_get(block_device *bdev, fmode_t mode, bool for_part)
{
    int partno = 0;
    gendisk *disk = get_gendisk(bdev->bd_dev, &partno);
    if (!disk) return -ENXIO;
    module *owner = disk->fops ? disk->fops->owner : nullptr;
    // The module is pinned before any of the driver's operations can run, and stays pinned for as
    // long as the device is open.
    if (!try_module_get(owner)) {
        put_disk(disk);
        return -ENXIO;
    }

    int ret = 0;
    std::unique_lock<std::mutex> lk(bdev->bd_mutex);
    if (!bdev->bd_openers) {
        bdev->bd_disk = disk;
        bdev->bd_partno = partno;
        if (!partno) {
            bdev->bd_contains = bdev;
            bdev->bd_part = &disk->part0;
            if (disk->fops && disk->fops->open) ret = disk->fops->open(bdev, mode);
        } else {
            block_device *whole = bdget(MKDEV(static_cast<unsigned>(disk->major), static_cast<unsigned>(disk->first_minor)));
            if (!whole) {
                ret = -ENXIO;
            } else {
                // The driver's open is only called for whole disks, so a partition reaches it
                // through this nested call, which also counts the open in the whole disk's
                // bd_part_count.
                ret = __blkdev_get(whole, mode, true);
                if (ret) {
                    bdput(whole);
                } else {
                    bdev->bd_contains = whole;
                    bdev->bd_part = disk_get_part(disk, partno);
                    if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !bdev->bd_part->nr_sects) {
                        ret = -ENXIO;
                        bdev->bd_contains = nullptr;
                        __blkdev_put(whole, mode, true);  // lock order: partition, then whole
                    }
                }
            }
        }
        // The pointers are cleared while bd_mutex is still held, so a later open finds the device
        // closed and sets everything up afresh.
        if (ret) {
            bdev->bd_disk = nullptr;
            bdev->bd_part = nullptr;
            bdev->bd_contains = nullptr;
            bdev->bd_partno = 0;
            lk.unlock();
            put_disk(disk);
            module_put(owner);
            return ret;
        }
        bdev->bd_block_size = block_size_for(bdev, bdev_nr_bytes(bdev));
        // The first open keeps the disk and module references until the last close.
    } else {
        // Each further open of a whole disk calls the driver again, to match the release made by
        // each close. A further open of a partition does not touch the whole disk.
        if (bdev->bd_contains == bdev && disk->fops && disk->fops->open) {
            ret = disk->fops->open(bdev, mode);
            if (ret) {
                lk.unlock();
                put_disk(disk);
                module_put(owner);
                return ret;
            }
        }
        // The first open already holds a disk and a module reference, so the pair taken by this
        // call is given back.
        put_disk(disk);
        module_put(owner);
    }
    bdev->bd_openers++;
    if (for_part) bdev->bd_part_count++;
    return 0;
}

void __blkdev_put(block_device *bdev, fmode_t mode, bool for_part)
{
    block_device *victim = nullptr;
    {
        std::lock_guard<std::mutex> g(bdev->bd_mutex);
        if (bdev->bd_openers <= 0) {
            printk(KERN_ERR "blkdev_put: device %u:%u is not open\n", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
            return;
        }
        gendisk *disk = bdev->bd_disk;
        if (for_part) bdev->bd_part_count--;
        --bdev->bd_openers;
        if (bdev->bd_contains == bdev && disk->fops && disk->fops->release) disk->fops->release(disk, mode);
        if (!bdev->bd_openers) {
            // The owner is read before put_disk, since the disk may go away with that reference.
            module *owner = disk->fops ? disk->fops->owner : nullptr;
            bdev->bd_part = nullptr;
            bdev->bd_disk = nullptr;
            // The whole disk is only noted here and closed after this device's mutex is released.
            // That nested close also drops the reference bdget took on it during the first open.
            if (bdev != bdev->bd_contains) victim = bdev->bd_contains;
            bdev->bd_contains = nullptr;
            put_disk(disk);
            module_put(owner);
        }
    }
    bdput(bdev);
    if (victim) __blkdev_put(victim, mode, true);
}

}  // namespace

block_device *bdget(dev_t dev)
{
    std::lock_guard<std::mutex> g(blk::registry_lock());
    // Returns null when no disk has this number. The lookup takes no disk reference; only opening
    // the device does that.
    if (!blk::lookup_disk_locked(dev, nullptr, false)) return nullptr;
    auto &m = bdev_map();
    block_device *&slot = m[dev];
    if (!slot) {
        slot = new block_device;
        slot->bd_dev = dev;
    }
    slot->bd_count++;
    return slot;
}

// The caller must already hold a reference, since nothing here checks that the object is still
// registered.
block_device *bdgrab(block_device *bdev)
{
    std::lock_guard<std::mutex> g(blk::registry_lock());
    bdev->bd_count++;
    return bdev;
}

void bdput(block_device *bdev)
{
    if (!bdev) return;
    std::lock_guard<std::mutex> g(blk::registry_lock());
    // Dropping the count and removing the map entry happen under one lock, so bdget cannot hand
    // out an object that is about to be deleted.
    if (--bdev->bd_count > 0) return;
    if (bdev->bd_count < 0) {
        printk(KERN_ERR "bdput: device %u:%u put once too often\n", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
        return;
    }
    auto &m = bdev_map();
    auto it = m.find(bdev->bd_dev);
    if (it != m.end() && it->second == bdev) m.erase(it);
    delete bdev;
}

// Uses up the caller's reference on failure, so the caller must not call bdput after an error. On
// success the reference lasts until blkdev_put.
int blkdev_get(block_device *bdev, fmode_t mode, void * /*holder*/)
{
    int ret = __blkdev_get(bdev, mode, false);
    if (ret) bdput(bdev);
    return ret;
}

block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder)
{
    block_device *bdev = bdget(dev);
    if (!bdev) return ERR_PTR<block_device>(-ENXIO);
    int err = blkdev_get(bdev, mode, holder);
    if (err) return ERR_PTR<block_device>(err);
    return bdev;
}

void blkdev_put(block_device *bdev, fmode_t mode) { __blkdev_put(bdev, mode, false); }

void set_device_ro(block_device *bdev, int flag)
{
    // The flag belongs to the disk's partition entry and not to this object, so it outlasts a
    // close. On a device that is not open the call does nothing.
    if (bdev->bd_part) __atomic_store_n(&bdev->bd_part->policy, flag, __ATOMIC_RELAXED);
}

int bdev_read_only(block_device *bdev)
{
    if (!bdev || !bdev->bd_part) return 0;
    return __atomic_load_n(&bdev->bd_part->policy, __ATOMIC_RELAXED);
}

const char *bdevname(block_device *bdev, char *buf)
{
    if (!bdev) {
        std::snprintf(buf, BDEVNAME_SIZE, "(null)");
        return buf;
    }
    // An open device is named from its own disk. Otherwise the disk is looked up by number and its
    // reference dropped after use. The buffer needs BDEVNAME_SIZE bytes in each case.
    if (bdev->bd_disk) {
        disk_name(bdev->bd_disk, bdev->bd_partno, buf);
        return buf;
    }
    int partno = 0;
    gendisk *disk = get_gendisk(bdev->bd_dev, &partno);
    if (disk) {
        disk_name(disk, partno, buf);
        put_disk(disk);
    } else {
        std::snprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
    }
    return buf;
}

}  // namespace kern
