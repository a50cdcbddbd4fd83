// The block layer: request queues with their submission function and limits, block devices
// (whole disks and partitions) looked up by device number and opened by drivers, bio
// submission, and freezing the file system mounted on a block device.
//
// Submission (generic_make_request / submit_bio) works as in Linux 4.9: a bio for a partition is
// first remapped onto the whole disk (bi_sector += the partition's start, bi_bdev = the disk),
// a bio that reaches beyond the end of its device fails with -EIO, and then the submission
// function the queue has at that moment is called. A bio submitted while the same thread is
// already inside a submission function is not run at once: it is queued on the thread's list
// (current->bio_list in Linux) and run after the outer submission function has returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kern/bio.h"
#include "kern/genhd.h"
#include "kern/sync.h"
#include "kern/types.h"

namespace kern {

struct request_queue;
struct super_block;

// ---------------------------------------------------------------------------------------------
// Request queues
// ---------------------------------------------------------------------------------------------

using make_request_fn = blk_qc_t(request_queue *q, bio *b);

// The cookie of a submission that has nothing to poll.
constexpr blk_qc_t BLK_QC_T_NONE = ~0u;

struct queue_limits {
    unsigned int max_hw_sectors;
    unsigned int max_sectors;
    unsigned int max_segment_size;
    unsigned int physical_block_size;
    unsigned short logical_block_size;
    unsigned short max_segments;
};

// Defaults as the 4.9 block layer sets them for a queue with its own submission function.
constexpr unsigned int BLK_SAFE_MAX_SECTORS = 255;
constexpr unsigned int BLK_DEF_MAX_SECTORS = 2560;
constexpr unsigned short BLK_MAX_SEGMENTS = 128;
constexpr unsigned int BLK_MAX_SEGMENT_SIZE = 65536;

// queue_flags bits.
constexpr unsigned int QUEUE_FLAG_DYING = 5;
constexpr unsigned int QUEUE_FLAG_DEAD = 19;

struct request_queue {
    // The submission function. Drivers replace it at any moment with *queue_lock held, and
    // anyone reading it outside blk_queue_make_request should hold *queue_lock too:
    // generic_make_request reads it under the lock for every bio.
    ::kern::make_request_fn *make_request_fn = nullptr;
    // The function the queue's own driver gave it (blk_queue_make_request); hooks that replace
    // make_request_fn leave it alone. Immutable once the queue is set up.
    ::kern::make_request_fn *own_make_request_fn = nullptr;
    void *queuedata = nullptr;
    spinlock_t *queue_lock = nullptr;   // points at __queue_lock
    spinlock_t __queue_lock;
    queue_limits limits{};
    std::atomic<unsigned long> queue_flags{0};

    // --- the block layer's bookkeeping ---
    std::atomic<int> refcount{1};       // blk_get_queue / blk_put_queue
    std::mutex usage_lock;              // guards usage and wakes blk_cleanup_queue
    std::condition_variable usage_cv;
    long usage = 0;                     // submission functions running now
};

// A queue with one reference, default limits and no submission function; null on failure.
request_queue *blk_alloc_queue(gfp_t gfp_mask);
// Every function given to a queue by blk_queue_make_request is known to the block layer.
void blk_register_make_request_fn(make_request_fn *fn);
bool blk_known_make_request_fn(make_request_fn *fn);
// Whether fn is the submission function q's own driver gave it, before any hook.
bool blk_queue_own_make_request_fn(const request_queue *q, make_request_fn *fn);
// Sets the submission function and the default limits.
void blk_queue_make_request(request_queue *q, make_request_fn *mfn);
// Marks the queue dying (new bios fail with -EIO), waits until no submission function of the
// queue is running any more, and drops the allocation's reference.
void blk_cleanup_queue(request_queue *q);
// Takes a reference; false (and none taken) when the queue is dying.
bool blk_get_queue(request_queue *q);
// Drops a reference; the last one frees the queue.
void blk_put_queue(request_queue *q);
inline bool blk_queue_dying(const request_queue *q) { return (q->queue_flags.load() >> QUEUE_FLAG_DYING) & 1; }

// Limits.
void blk_set_default_limits(queue_limits *lim);
// Sets max_hw_sectors (at least one page) and max_sectors = min(it, BLK_DEF_MAX_SECTORS).
void blk_queue_max_hw_sectors(request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_segments(request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(request_queue *q, unsigned int max_size);
void blk_queue_logical_block_size(request_queue *q, unsigned short size);
void blk_queue_physical_block_size(request_queue *q, unsigned int size);
// The getters read the limits as single untorn loads: tests and disks may change them while
// drivers build bios.
inline unsigned int queue_max_sectors(const request_queue *q) { return __atomic_load_n(&q->limits.max_sectors, __ATOMIC_RELAXED); }
inline unsigned int queue_max_hw_sectors(const request_queue *q) { return __atomic_load_n(&q->limits.max_hw_sectors, __ATOMIC_RELAXED); }
inline unsigned short queue_max_segments(const request_queue *q) { return __atomic_load_n(&q->limits.max_segments, __ATOMIC_RELAXED); }
inline unsigned int queue_max_segment_size(const request_queue *q) { return __atomic_load_n(&q->limits.max_segment_size, __ATOMIC_RELAXED); }
inline unsigned short queue_logical_block_size(const request_queue *q)
{
    return q ? __atomic_load_n(&q->limits.logical_block_size, __ATOMIC_RELAXED) : 512;
}
inline unsigned int queue_physical_block_size(const request_queue *q)
{
    return q ? __atomic_load_n(&q->limits.physical_block_size, __ATOMIC_RELAXED) : 512;
}

// ---------------------------------------------------------------------------------------------
// Block devices
// ---------------------------------------------------------------------------------------------

// One per device number while referenced: bdget returns the same record to every caller.
// bd_disk, bd_contains, bd_part and bd_block_size are valid only while the device is open
// (from blkdev_get to the last blkdev_put), as in Linux.
struct block_device {
    dev_t bd_dev = 0;
    int bd_openers = 0;
    gendisk *bd_disk = nullptr;
    block_device *bd_contains = nullptr;  // the whole disk (itself for a whole disk)
    hd_struct *bd_part = nullptr;         // the partition record (part0 for a whole disk)
    int bd_partno = 0;
    unsigned int bd_block_size = 0;
    super_block *bd_super = nullptr;      // the file system mounted on it, if any
    int bd_fsfreeze_count = 0;            // nested freezes (freeze_bdev / thaw_bdev)

    // --- the block layer's bookkeeping ---
    std::mutex bd_mutex;                  // opens and closes
    std::mutex bd_fsfreeze_mutex;         // freezes and thaws
    int bd_count = 0;                     // references, under the registry's lock
    int bd_part_count = 0;                // opens of partitions of this whole disk
};

// The block device of dev with a reference, or null when no added disk has that number (whole
// disk or existing partition).
block_device *bdget(dev_t dev);
block_device *bdgrab(block_device *bdev);
void bdput(block_device *bdev);

// Opens bdev: 0 or a negative error (-ENXIO: the disk is gone, the partition does not exist or
// the disk's module is not live; or the error of the disk's open). The open keeps the bdget
// reference, which blkdev_put drops; a failed open drops it at once (as Linux does). The first
// open takes a reference on the disk's owner module, the last close drops it. holder is unused.
int blkdev_get(block_device *bdev, fmode_t mode, void *holder);
// bdget + blkdev_get: the opened device or ERR_PTR(error).
block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
void blkdev_put(block_device *bdev, fmode_t mode);

// Read-only flag of an open device (its partition record).
void set_device_ro(block_device *bdev, int flag);
int bdev_read_only(block_device *bdev);
// "sda" for a whole disk, "sda1" for its first partition ("nvme0n1p1" when the disk name ends
// in a digit). Writes into buf (BDEVNAME_SIZE bytes) and returns it.
const char *bdevname(block_device *bdev, char *buf);
// First sector of an open device on its disk (0 for a whole disk).
inline sector_t get_start_sect(const block_device *bdev) { return bdev->bd_part ? bdev->bd_part->start_sect : 0; }
// Length of an open device in sectors and in bytes (0 when not open).
inline sector_t bdev_nr_sectors(const block_device *bdev) { return bdev->bd_part ? bdev->bd_part->nr_sects : 0; }
inline loff_t bdev_nr_bytes(const block_device *bdev) { return static_cast<loff_t>(bdev_nr_sectors(bdev)) << SECTOR_SHIFT; }
// The queue of an open device's disk.
inline request_queue *bdev_get_queue(const block_device *bdev)
{
    return bdev && bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
}
inline unsigned short bdev_logical_block_size(const block_device *bdev) { return queue_logical_block_size(bdev_get_queue(bdev)); }
inline unsigned int bdev_physical_block_size(const block_device *bdev) { return queue_physical_block_size(bdev_get_queue(bdev)); }

// ---------------------------------------------------------------------------------------------
// Submission
// ---------------------------------------------------------------------------------------------

// Remaps, checks and hands the bio to its queue's current submission function (see the top of
// this file). Failures complete the bio (bi_error -EIO, or -EOPNOTSUPP for discard, secure
// erase and write-same, which no queue here supports). Returns the function's cookie or
// BLK_QC_T_NONE.
blk_qc_t generic_make_request(bio *b);
inline blk_qc_t submit_bio(bio *b) { return generic_make_request(b); }
// Submits the bio and sleeps until it completes; returns its bi_error. bi_end_io and bi_private
// are taken over for the wait.
int submit_bio_wait(bio *b);

// Synchronous I/O of len bytes (a multiple of 512) at sector of an open block device, through
// the block layer (bios of whole pages, as large as the queue accepts). op is REQ_OP_READ or
// REQ_OP_WRITE; op_flags (REQ_FUA, REQ_SYNC, ...) are set on every bio. Returns 0 or the first
// error. For tests and the host's own tools.
int blkdev_rw_sync(block_device *bdev, unsigned int op, sector_t sector, void *buf, std::size_t len,
                   unsigned int op_flags = 0);

// Flushes the write cache of an open device's disk: an empty REQ_OP_FLUSH bio (which is not
// remapped, a partition's flush is its disk's), submitted and waited for. 0, -ENOMEM, or the
// flush's error.
int blkdev_issue_flush(block_device *bdev);

// ---------------------------------------------------------------------------------------------
// Mounted file systems and freezing
// ---------------------------------------------------------------------------------------------

// Freeze states (s_frozen).
constexpr int SB_UNFROZEN = 0;
constexpr int SB_FREEZE_WRITE = 1;     // new writers are held, present ones drain
constexpr int SB_FREEZE_COMPLETE = 4;  // frozen

// What the file system itself does when it is frozen and thawed (the kernel's
// super_operations, reduced to these two). freeze_fs is called once the writers have drained,
// unfreeze_fs before writers are let in again; both are called without any lock of the super
// block held and may sleep and do I/O on the device (from any thread). A freeze_fs error
// undoes the freeze; an unfreeze_fs error leaves the file system frozen.
struct super_operations {
    int (*freeze_fs)(super_block *);
    int (*unfreeze_fs)(super_block *);
};

// A mounted file system, reduced to what freezing needs: writers enter with sb_start_write and
// leave with sb_end_write; while the file system is frozen, sb_start_write waits until thaw.
struct super_block {
    block_device *s_bdev = nullptr;
    const super_operations *s_op = nullptr;  // null: nothing to do beyond holding writers
    void *s_fs_info = nullptr;               // the file system's own data

    // --- bookkeeping; use the functions below ---
    std::mutex s_lock;
    std::condition_variable s_cv;
    int s_frozen = SB_UNFROZEN;
    int s_writers = 0;                 // writers inside sb_start_write .. sb_end_write
    int s_waiting_writers = 0;         // writers held by a freeze
    int s_freeze_error = 0;            // injected: the next freezes fail with it
    unsigned long s_freezes = 0;       // completed freezes
    bool s_thawing = false;            // a thaw is in unfreeze_fs
};

// Mounts a file system on the block device dev (opened for reading and writing while mounted).
// The super block, or ERR_PTR(-EBUSY) when one is mounted there already, or the open's error.
// ops and fs_info become s_op and s_fs_info; the one-argument form mounts one without ops.
super_block *mount_fs(dev_t dev, const super_operations *ops, void *fs_info);
super_block *mount_fs(dev_t dev);
// 0, or -EBUSY while frozen or while writers are inside.
int umount_fs(super_block *sb);

void sb_start_write(super_block *sb);
// false (and nothing taken) while frozen.
bool sb_start_write_trylock(super_block *sb);
void sb_end_write(super_block *sb);
// Writers currently held by a freeze (tests wait for a writer to be held).
int sb_writers_waiting(super_block *sb);
bool sb_frozen(super_block *sb);

// A file-system write: sb_start_write, a synchronous write of len bytes at sector of the mounted
// device through the block layer, sb_end_write. 0 or the write's error.
int fs_write(super_block *sb, sector_t sector, const void *buf, std::size_t len);

// Injects a freeze failure: while error is non-zero every freeze of sb fails with it (0 clears).
void sb_inject_freeze_error(super_block *sb, int error);

// Freezing a file system: new writers are held, present ones are waited for, then s_op's
// freeze_fs runs. 0, -EBUSY when already frozen or being frozen, an injected error, or
// freeze_fs's error (the file system is unfrozen again and held writers go on). thaw_super:
// unfreeze_fs runs, then writers are let in; 0, -EINVAL when not frozen (a thaw racing another
// waits for it first), or unfreeze_fs's error (the file system stays frozen).
int freeze_super(super_block *sb);
int thaw_super(super_block *sb);

// Freezes the file system mounted on bdev: returns its super block (frozen), null when nothing
// is mounted (the device only counts the freeze), or ERR_PTR(error) when freezing failed.
// Nested freezes are counted; only the first freezes and only the last thaw thaws.
super_block *freeze_bdev(block_device *bdev);
// 0, or -EINVAL when bdev is not frozen, or the error of thaw_super.
int thaw_bdev(block_device *bdev, super_block *sb);

}  // namespace kern
