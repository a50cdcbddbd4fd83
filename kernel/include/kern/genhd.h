// Disks as the block layer sees them: block majors, gendisks with their partitions, and the
// operations a block driver gives its disks.
//
// A driver registers a major (register_blkdev), allocates a gendisk (alloc_disk), fills in
// major, first_minor, disk_name, fops, queue, private_data and capacity, and makes it visible
// with add_disk: from then on bdget finds its device numbers (MKDEV(major, first_minor + n),
// n = 0 for the whole disk, 1.. for partitions). del_gendisk hides it again; put_disk drops the
// driver's reference, and the disk is freed when nothing (an open block device) holds it.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "kern/types.h"

namespace kern {

struct block_device;
struct gendisk;
struct module;
struct request_queue;
struct device;  // a parent device for device_add_disk; unused by the stand-in

constexpr int DISK_NAME_LEN = 32;
constexpr int BDEVNAME_SIZE = 32;

// A partition (or, as part0 of a gendisk, the whole disk).
struct hd_struct {
    sector_t start_sect = 0;  // first sector on the disk
    sector_t nr_sects = 0;    // length in sectors
    int partno = 0;
    int policy = 0;           // non-zero: read-only
};

struct block_device_operations {
    // Called on every open of the whole disk, and for a partition on its first open, with the
    // whole disk's block device (as Linux does). 0 or a negative error.
    int (*open)(block_device *bdev, fmode_t mode) = nullptr;
    // Called on every close of the whole disk.
    void (*release)(gendisk *disk, fmode_t mode) = nullptr;
    int (*ioctl)(block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg) = nullptr;
    // The module that stays referenced while a device of the disk is open.
    module *owner = nullptr;
};

constexpr int GENHD_FL_UP = 0x0010;

struct gendisk {
    int major = 0;
    int first_minor = 0;
    int minors = 0;                      // 1: no partitions
    char disk_name[DISK_NAME_LEN] = {};
    const block_device_operations *fops = nullptr;
    request_queue *queue = nullptr;
    void *private_data = nullptr;
    int flags = 0;                       // GENHD_FL_UP while added
    hd_struct part0;                     // the whole disk: nr_sects is the capacity

    // --- the block layer's bookkeeping ---
    std::atomic<int> refcount{1};
    hd_struct *parts[256] = {};          // partitions 1..minors-1
    bool holds_queue = false;            // add_disk took a queue reference
};

// Block majors. A major of 0 asks for a free one (the highest free below 255, as Linux gives
// them out) and returns it; a fixed major returns 0. -EBUSY when taken (or none is free),
// -EINVAL out of range.
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
// The name a block major is registered under, or null.
const char *blkdev_major_name(unsigned int major);

// A gendisk with room for `minors` minors (1 to 256); null on allocation failure.
gendisk *alloc_disk(int minors);
// Makes the disk and its partitions visible; takes a reference on its queue.
void add_disk(gendisk *disk);
inline void device_add_disk(device * /*parent*/, gendisk *disk) { add_disk(disk); }
// Hides the disk: bdget and new opens no longer find it. Opens already made stay valid.
void del_gendisk(gendisk *disk);
// References on the disk; the last put frees it (and drops add_disk's queue reference).
gendisk *get_disk(gendisk *disk);
void put_disk(gendisk *disk);

// The partition table: partno 1..minors-1 covering [start, start + len) of the disk.
// 0, -EINVAL (bad number or range) or -EBUSY (number taken). Callable before or after add_disk.
int add_partition(gendisk *disk, int partno, sector_t start, sector_t len);
// The partition record (0: the whole disk), or null.
hd_struct *disk_get_part(gendisk *disk, int partno);

inline void set_capacity(gendisk *disk, sector_t size) { disk->part0.nr_sects = size; }
inline sector_t get_capacity(const gendisk *disk) { return disk->part0.nr_sects; }
inline sector_t part_nr_sects_read(const hd_struct *part) { return part->nr_sects; }
// Read-only flag of the whole disk and all of its partitions.
void set_disk_ro(gendisk *disk, int flag);
inline int get_disk_ro(const gendisk *disk) { return disk->part0.policy; }

// The registered disk that holds dev, with a reference, and the partition number in *partno;
// null when no added disk (or no partition of it) has that number.
gendisk *get_gendisk(dev_t dev, int *partno);

// One block device as /proc/partitions lists it: a disk that is up, or one of its partitions
// ("<disk name><partno>").
struct partition_entry {
    dev_t dev;
    sector_t nr_sects;
    std::string name;
    bool read_only;
};
// Every disk that is up and its partitions, disks in the order they were added.
std::vector<partition_entry> list_partitions();

}  // namespace kern
