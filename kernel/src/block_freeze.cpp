// The mounted-file-system stand-in and freezing: writers that a freeze holds back, and
// freeze_bdev / thaw_bdev with the kernel's nesting rules.
#include <mutex>

#include "kern/blkdev.h"
#include "kern/err.h"
#include "kern/printk.h"
#include "kern/sync.h"

namespace kern {

namespace {
constexpr fmode_t MOUNT_MODE = FMODE_READ | FMODE_WRITE | FMODE_EXCL;
}  // namespace

super_block *mount_fs(dev_t dev) { return mount_fs(dev, nullptr, nullptr); }

// Fails with an error pointer, not null. On success the device stays open until umount_fs puts it.
super_block *mount_fs(dev_t dev, const super_operations *ops, void *fs_info)
{
    might_sleep();
    block_device *bdev = blkdev_get_by_dev(dev, MOUNT_MODE, nullptr);
    if (IS_ERR(bdev)) return ERR_CAST<super_block>(bdev);
    {
        std::lock_guard<std::mutex> g(bdev->bd_fsfreeze_mutex);
        // A frozen device refuses a mount even when it has no super block: a new one would start
        // unfrozen under a non-zero freeze count.
        if (!bdev->bd_super && bdev->bd_fsfreeze_count == 0) {
            auto *sb = new super_block;
            sb->s_bdev = bdev;
            sb->s_op = ops;
            sb->s_fs_info = fs_info;
            bdev->bd_super = sb;
            return sb;
        }
    }
    blkdev_put(bdev, MOUNT_MODE);
    return ERR_PTR<super_block>(-EBUSY);
}

// Refuses with -EBUSY while a writer is inside or a freeze is under way or in force. On success sb
// is deleted, so the caller must drop its pointer.
int umount_fs(super_block *sb)
{
    might_sleep();
    {
        std::lock_guard<std::mutex> g(sb->s_lock);
        if (sb->s_frozen != SB_UNFROZEN || sb->s_writers) return -EBUSY;
    }
    block_device *bdev = sb->s_bdev;
    {
        std::lock_guard<std::mutex> g(bdev->bd_fsfreeze_mutex);
        if (bdev->bd_fsfreeze_count) return -EBUSY;
        bdev->bd_super = nullptr;
    }
    delete sb;
    blkdev_put(bdev, MOUNT_MODE);
    return 0;
}

// The state test and the count share one hold of s_lock, so a freeze either sees this writer or
// holds it back. Each call needs a matching sb_end_write, or the next freeze waits forever.
void sb_start_write(super_block *sb)
{
    might_sleep();
    std::unique_lock<std::mutex> lk(sb->s_lock);
    if (sb->s_frozen != SB_UNFROZEN) {
        sb->s_waiting_writers++;
        sb->s_cv.notify_all();
        sb->s_cv.wait(lk, [sb] { return sb->s_frozen == SB_UNFROZEN; });
        sb->s_waiting_writers--;
    }
    sb->s_writers++;
}

bool sb_start_write_trylock(super_block *sb)
{
    std::lock_guard<std::mutex> g(sb->s_lock);
    if (sb->s_frozen != SB_UNFROZEN) return false;
    sb->s_writers++;
    return true;
}

void sb_end_write(super_block *sb)
{
    std::lock_guard<std::mutex> g(sb->s_lock);
    if (--sb->s_writers == 0) sb->s_cv.notify_all();
}

int sb_writers_waiting(super_block *sb)
{
    std::lock_guard<std::mutex> g(sb->s_lock);
    return sb->s_waiting_writers;
}

// Still false while a freeze is draining writers or running its hook.
bool sb_frozen(super_block *sb)
{
    std::lock_guard<std::mutex> g(sb->s_lock);
    return sb->s_frozen == SB_FREEZE_COMPLETE;
}

int fs_write(super_block *sb, sector_t sector, const void *buf, std::size_t len)
{
    sb_start_write(sb);
    // The I/O is synchronous and lies inside the writer count, so a freeze cannot complete while
    // this data is in flight.
    int err = blkdev_rw_sync(sb->s_bdev, REQ_OP_WRITE, sector, const_cast<void *>(buf), len);
    sb_end_write(sb);
    return err;
}

void sb_inject_freeze_error(super_block *sb, int error)
{
    std::lock_guard<std::mutex> g(sb->s_lock);
    sb->s_freeze_error = error;
}

int freeze_super(super_block *sb)
{
    might_sleep();
    std::unique_lock<std::mutex> lk(sb->s_lock);
    if (sb->s_frozen != SB_UNFROZEN) return -EBUSY;
    // Returned before any state changes, so writers are not disturbed. The error stays set for
    // later freezes until it is injected as 0.
    if (sb->s_freeze_error) return sb->s_freeze_error;
    // Hold new writers, let the present ones finish.
    sb->s_frozen = SB_FREEZE_WRITE;
    sb->s_cv.wait(lk, [sb] { return sb->s_writers == 0; });
    if (sb->s_op && sb->s_op->freeze_fs) {
        // The file system's own freeze sleeps and does I/O, maybe through threads that need
        // s_lock; SB_FREEZE_WRITE keeps writers held and other freezes and thaws out meanwhile.
        lk.unlock();
        int error = sb->s_op->freeze_fs(sb);
        lk.lock();
        if (error) {
            sb->s_frozen = SB_UNFROZEN;
            sb->s_cv.notify_all();
            return error;
        }
    }
    sb->s_frozen = SB_FREEZE_COMPLETE;
    sb->s_freezes++;
    return 0;
}

// If the hook fails, the state stays SB_FREEZE_COMPLETE and writers remain held, so the thaw can
// be tried again. After a success, a thaw that was waiting gets -EINVAL.
int thaw_super(super_block *sb)
{
    might_sleep();
    std::unique_lock<std::mutex> lk(sb->s_lock);
    // Thaws are serialized (s_umount in Linux): a second one waits for the first's outcome.
    sb->s_cv.wait(lk, [sb] { return !sb->s_thawing; });
    if (sb->s_frozen != SB_FREEZE_COMPLETE) return -EINVAL;
    if (sb->s_op && sb->s_op->unfreeze_fs) {
        sb->s_thawing = true;
        lk.unlock();
        int error = sb->s_op->unfreeze_fs(sb);
        lk.lock();
        sb->s_thawing = false;
        sb->s_cv.notify_all();
        if (error) return error;
    }
    sb->s_frozen = SB_UNFROZEN;
    sb->s_cv.notify_all();
    return 0;
}

// Freezes nest: after two calls the count is 2, the first thaw_bdev only lowers it to 1, and the
// second really thaws. A null result (nothing mounted) is counted too and needs its own thaw_bdev.
super_block *freeze_bdev(block_device *bdev)
{
    might_sleep();
    std::lock_guard<std::mutex> g(bdev->bd_fsfreeze_mutex);
    // Only the first freeze freezes; later ones return what is mounted.
    if (++bdev->bd_fsfreeze_count > 1) return bdev->bd_super;
    super_block *sb = bdev->bd_super;
    if (!sb) return nullptr;
    int error = freeze_super(sb);
    if (error) {
        bdev->bd_fsfreeze_count--;
        return ERR_PTR<super_block>(error);
    }
    return sb;
}

int thaw_bdev(block_device *bdev, super_block *sb)
{
    std::lock_guard<std::mutex> g(bdev->bd_fsfreeze_mutex);
    if (!bdev->bd_fsfreeze_count) return -EINVAL;
    if (--bdev->bd_fsfreeze_count > 0) return 0;
    if (!sb) return 0;
    int error = thaw_super(sb);
    // The count had just reached 0 while the file system is still frozen; putting it back to 1
    // lets the caller retry.
    if (error) bdev->bd_fsfreeze_count++;
    return error;
}

}  // namespace kern
