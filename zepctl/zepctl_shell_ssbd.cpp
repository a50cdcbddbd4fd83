// Front end of the snapshot driver: the snapshot block device zepssbd<N> and its I/O. A read of
// a block unchanged since the snapshot instant goes straight to the volume; everything else is
// served by the engine, and a writable snapshot takes writes into its own copy of the blocks.
#include <cerrno>
#include <cstdio>

#include "kern/mm.h"
#include "kern/printk.h"
#include "zepctl_shell.h"
#include "zepctl_shell_internal.h"

namespace zepctl {

// ---- The snapshot block device ----------------------------------------------------------

namespace {

int zepssbd_open_blk(kern::block_device *bdev, kern::fmode_t /*mode*/)
{
    if (!bdev || !bdev->bd_disk || !bdev->bd_disk->private_data)
        return -1;
    auto *s = static_cast<session *>(bdev->bd_disk->private_data);
    sess_ctl *ctl = ctl_of(s);
    kern::atomic_inc(&ctl->sess_usercnt);
    if (s->status != SESS_SNAPSHOT) {
        kern::printk("%s: The device is not in snapshot status.\n", "zepssbd_open_blk");
        kern::atomic_dec(&ctl->sess_usercnt);
        return -1;
    }
    // The release drops a reference on the queue: an open that could not take one (the queue is
    // being cleaned up with the device) fails, so the release never drops one it does not own.
    if (bdev->bd_disk->queue && !kern::blk_get_queue(bdev->bd_disk->queue)) {
        kern::atomic_dec(&ctl->sess_usercnt);
        return -1;
    }
    kern::set_device_ro(bdev, sess_bdreadonly(s));
    kern::atomic_inc(&ctl->sess_bd_usercnt);
    return 0;
}

void zepssbd_release_blk(kern::gendisk *disk, kern::fmode_t /*mode*/)
{
    if (!disk || !disk->private_data)
        return;
    auto *s = static_cast<session *>(disk->private_data);
    sess_ctl *ctl = ctl_of(s);
    kern::atomic_dec(&ctl->sess_bd_usercnt);
    kern::atomic_dec(&ctl->sess_usercnt);
    if (disk->queue)
        kern::blk_put_queue(disk->queue);
}

const kern::block_device_operations zepssbd_bdops = {
    .open = zepssbd_open_blk,
    .release = zepssbd_release_blk,
    .owner = &zepctl_module,
};

// Minors whose snapshot device exists (under sess_lock). A leaving session keeps its device
// until the last open of it is closed, after it left the list: its minor is not handed out again
// before the device is gone.
bool ssbd_minor_live[MAX_SESSIONS + 1];

void set_minor_live(int minor, bool live)
{
    if (minor <= 0 || minor > static_cast<int>(MAX_SESSIONS))
        return;
    kern::spin_lock(&sess_lock);
    ssbd_minor_live[minor] = live;
    kern::spin_unlock(&sess_lock);
}

void remove_bd_disk(sess_ctl *ctl)
{
    if (ctl->sess_bd_disk) {
        const int minor = ctl->sess_bd_disk->first_minor;
        kern::del_gendisk(ctl->sess_bd_disk);
        kern::put_disk(ctl->sess_bd_disk);
        ctl->sess_bd_disk = nullptr;
        set_minor_live(minor, false);
    }
}

void remove_bd_queue(sess_ctl *ctl)
{
    if (ctl->sess_bd_prq) {
        kern::blk_cleanup_queue(ctl->sess_bd_prq);
        ctl->sess_bd_prq = nullptr;
    }
}

}  // namespace

int sess_hasbd(session *s) { return ctl_of(s)->sess_bd_disk ? 1 : 0; }

int ssbd_minor_taken(std::uint32_t minor) { return minor <= MAX_SESSIONS && ssbd_minor_live[minor] ? 1 : 0; }

int setup_bddev(session *s, std::uint32_t minor)
{
    sess_ctl *ctl = ctl_of(s);
    kern::request_queue *q = kern::blk_alloc_queue(kern::GFP_KERNEL);
    if (!q)
        return -1;
    kern::gendisk *disk = kern::alloc_disk(1);
    if (!disk) {
        kern::blk_cleanup_queue(q);
        return -1;
    }
    disk->major = static_cast<int>(zepssbd_major.load());
    disk->first_minor = static_cast<int>(minor);
    disk->minors = 1;
    std::snprintf(disk->disk_name, sizeof(disk->disk_name), "zepssbd%u", minor);
    disk->private_data = s;
    disk->fops = &zepssbd_bdops;
    disk->queue = q;
    kern::set_capacity(disk, s->sect_len);

    remove_bd_disk(ctl);
    remove_bd_queue(ctl);
    ctl->sess_bd_disk = disk;
    ctl->sess_bd_prq = q;

    kern::blk_queue_make_request(q, zepssbd_request);
    kern::request_queue *target = ctl->sess_prq;
    const unsigned lbs = kern::queue_logical_block_size(target);
    kern::blk_queue_logical_block_size(q, lbs ? lbs : SECTOR_SIZE);
    kern::blk_queue_physical_block_size(q, kern::queue_physical_block_size(target));
    set_minor_live(static_cast<int>(minor), true);
    kern::add_disk(disk);
    return 0;
}

void free_bddev(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    remove_bd_disk(ctl);
    remove_bd_queue(ctl);
}

// ---- Snapshot block device I/O ----------------------------------------------------------

namespace {

session *session_of_bio(kern::bio *bio)
{
    kern::gendisk *disk = bio->bi_bdev ? bio->bi_bdev->bd_disk : nullptr;
    return disk ? static_cast<session *>(disk->private_data) : nullptr;
}

void complete_bio(kern::bio *bio, int error)
{
    bio->bi_error = error;
    kern::bio_endio(bio);
}

// Completion of a snapshot read sent straight to the volume (interrupt context): the read is
// the snapshot's only if its block was still unchanged when the read completed.
void snap_bio_end_io_func(kern::bio *clone)
{
    auto *orig = static_cast<kern::bio *>(clone->bi_private);
    session *s = session_of_bio(orig);
    sess_ctl *ctl = ctl_of(s);
    if (clone->bi_error) {
        complete_bio(orig, -EIO);
        kern::bio_put(clone);
        end_disk_read(ctl);
        return;
    }
    kern::atomic_inc(&ctl->sess_usercnt);
    if (kern::bio_data_dir(orig) != kern::READ ||
        check_data_passthrough(s, orig->bi_iter.bi_sector, orig->bi_iter.bi_size) == 0) {
        complete_bio(orig, 0);
    } else if (auto *sb = static_cast<snapbio *>(kern::kmalloc(sizeof(snapbio), kern::GFP_ATOMIC))) {
        sb->next = nullptr;
        sb->bio = orig;
        unsigned long flags;
        kern::spin_lock_irqsave(&ctl->sess_sbiolock, flags);
        if (ctl->sess_sbio_tail)
            ctl->sess_sbio_tail->next = sb;
        else
            ctl->sess_sbio_head = sb;
        ctl->sess_sbio_tail = sb;
        kern::spin_unlock_irqrestore(&ctl->sess_sbiolock, flags);
        if (kern::waitqueue_active(&ctl->sess_sbio_wait))
            kern::wake_up_all(&ctl->sess_sbio_wait);
    } else {
        complete_bio(orig, -EIO);
    }
    kern::atomic_dec(&ctl->sess_usercnt);
    kern::bio_put(clone);
    end_disk_read(ctl);
}

// A write of a writable snapshot device goes into the snapshot's own copy of the blocks.
int write_snapshot(session *s, kern::bio *bio)
{
    sess_ctl *ctl = ctl_of(s);
    if (sess_bdreadonly(s)) {
        kern::printk("%s: write snapshot device error.\n", "zepssbd_request_detail");
        return -EIO;
    }
    kern::down(&ctl->sess_mergesem);
    void *saved_private = bio->bi_private;
    kern::bio_end_io_t *saved_end_io = bio->bi_end_io;
    bio->bi_private = nullptr;
    bio->bi_end_io = reinterpret_cast<kern::bio_end_io_t *>(s);
    const std::uint32_t size = bio->bi_iter.bi_size;
    zepbitmap_spin_lock(s);
    const std::int64_t done = _prepare_data(s, bio->bi_iter.bi_sector, bio, size, mergebio);
    zepbitmap_spin_unlock(s);
    bio->bi_private = saved_private;
    bio->bi_end_io = saved_end_io;
    kern::up(&ctl->sess_mergesem);
    if (done != size) {
        kern::printk("%s: write snapshot device error.\n", "zepssbd_request_detail");
        return -EIO;
    }
    zep_wake_up_all(s);
    return 0;
}

// A read served by the engine; on failure the bytes it had not filled read as zeros.
int read_snapshot(session *s, kern::bio *bio)
{
    void *saved_private = bio->bi_private;
    bio->bi_private = nullptr;
    const std::uint32_t size = bio->bi_iter.bi_size;
    zepbitmap_spin_lock(s);
    const std::int64_t done = _prepare_data(s, bio->bi_iter.bi_sector, bio, size, copy2bio);
    zepbitmap_spin_unlock(s);
    int result = 0;
    if (done != size) {
        kern::printk("%s: read snapshot device error.\n", "zepssbd_request_detail");
        std::uint32_t redundce = 0;
        copy2bio(bio, nullptr, static_cast<std::int32_t>(size), &redundce);
        result = -EIO;
    }
    bio->bi_private = saved_private;
    return result;
}

// Sends a read of an unchanged block straight to the volume. False when no clone was available
// or the volume is being closed.
bool pass_through(session *s, kern::bio *bio)
{
    kern::block_device *bdev = begin_disk_read(ctl_of(s));
    if (!bdev)
        return false;
    kern::bio *clone = kern::bio_clone_bioset(bio, kern::GFP_NOIO, kern::fs_bio_set);
    if (!clone) {
        end_disk_read(ctl_of(s));
        return false;
    }
    clone->bi_end_io = snap_bio_end_io_func;
    clone->bi_bdev = bdev;
    clone->bi_private = bio;
    clone->bi_iter.bi_sector = bio->bi_iter.bi_sector;
    kern::generic_make_request(clone);
    return true;
}

}  // namespace

int zepssbd_request_detail(kern::bio *bio, int from_block_layer)
{
    session *s = session_of_bio(bio);
    if (s)
        kern::atomic_inc(&ctl_of(s)->sess_usercnt);
    int result;
    if (!s || !snapshot_readable(s) || gsnapshotstatus == 0) {
        kern::printk("%s: The device snapshot is invalid, IO error.\n", __func__);
        result = -EIO;
    } else if (kern::bio_data_dir(bio) == kern::WRITE) {
        result = write_snapshot(s, bio);
    } else if (from_block_layer &&
               check_data_passthrough(s, bio->bi_iter.bi_sector, bio->bi_iter.bi_size) == 0 &&
               pass_through(s, bio)) {
        kern::atomic_dec(&ctl_of(s)->sess_usercnt);
        return 0;
    } else {
        result = read_snapshot(s, bio);
    }
    if (s)
        kern::atomic_dec(&ctl_of(s)->sess_usercnt);
    complete_bio(bio, result);
    return 0;
}

kern::blk_qc_t zepssbd_request(kern::request_queue * /*q*/, kern::bio *bio)
{
    zepssbd_request_detail(bio, 1);
    return 0;
}

}  // namespace zepctl
