// Front end of the live-restore driver: saved bitmaps. The binding of a save device with the
// agent's extent list, the save of a session's bitmaps onto it, and the sector I/O and cache
// flushes the engine's save is made of. Saves of a session and bindings exclude each other
// through sess_save_sem.
#include <cerrno>
#include <cstring>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "zepbmr/zepctl_shell.h"

namespace zepbmr {

namespace {

// One 512-byte sector between buf and the device, waited for; its end-of-I/O function marks it as
// the driver's own I/O, which a hooked queue passes on untouched.
int bitmap_sector_io(kern::block_device *bdev, unsigned int op, void *buf, std::uint64_t sector, const char *who)
{
    kern::bio *b = kern::bio_alloc(kern::GFP_NOIO, 1);
    if (!b)
        return -1;
    kern::page *pg = kern::alloc_page(kern::GFP_NOIO);
    if (!pg) {
        kern::printk("%s: qz88.\n", who);
        kern::bio_put(b);
        return -1;
    }
    if (op == kern::REQ_OP_WRITE)
        std::memcpy(kern::page_address(pg), buf, SECTOR_SIZE);
    b->bi_bdev = bdev;
    b->bi_iter.bi_sector = sector;
    int ret = -1;
    if (kern::bio_add_page(b, pg, SECTOR_SIZE, 0) != static_cast<int>(SECTOR_SIZE)) {
        kern::printk("%s: qz85.\n", who);
    } else {
        zep_completion rec{};
        kern::init_completion(&rec.completion);
        b->bi_private = &rec;
        b->bi_end_io = bio_end_io_func;
        kern::bio_set_op_attrs(b, op, op == kern::REQ_OP_WRITE ? kern::WRITE_SYNC : kern::READ_SYNC);
        kern::submit_bio(b);
        kern::wait_for_completion(&rec.completion);
        if (b->bi_error) {
            kern::printk("%s: qz87.\n", who);
        } else {
            ret = 0;
            if (op == kern::REQ_OP_READ)
                std::memcpy(buf, kern::page_address(pg), SECTOR_SIZE);
        }
    }
    kern::__free_page(pg);
    kern::bio_put(b);
    return ret;
}

// The save of one session with sess_save_sem held.
int save_locked(session *s, bitmaprange *range, std::uint8_t *bdchanged, std::uint8_t *increment, int flag)
{
    const kern::dev_t dev = ctl_of(s)->sess_dev_savebitmap;
    if (!dev)
        return 0;
    kern::block_device *bdev = kern::bdget(dev);
    if (!bdev || kern::blkdev_get(bdev, kern::FMODE_READ, nullptr))
        return -1;
    int ret = pick_saved_copy(s, bdev, &flag);
    if (!ret) {
        char header[32];
        bitmap_header(s, flag, header);
        ret = _write_bitmap_data(s, bdev, range, bdchanged, increment, header, flag);
    }
    kern::blkdev_put(bdev, kern::FMODE_READ);
    return ret;
}

}  // namespace

int writebitmap_to_disk(void *targetdev, const void *src_data, std::uint64_t start)
{
    return bitmap_sector_io(static_cast<kern::block_device *>(targetdev), kern::REQ_OP_WRITE, const_cast<void *>(src_data),
                            start, "writebitmap_to_disk");
}

int readbitmap_from_disk(void *targetdev, void *dst, std::uint64_t start)
{
    return bitmap_sector_io(static_cast<kern::block_device *>(targetdev), kern::REQ_OP_READ, dst, start,
                            "readbitmap_from_disk");
}

namespace {

// A cache flush of the device, waited for. Its end-of-I/O function marks it as the driver's own
// I/O: the request hook passes it on and does not take it for a user's flush, which would wait
// for a commit, the very save that issues it.
int own_flush(kern::block_device *bdev)
{
    kern::bio *b = kern::bio_alloc(kern::GFP_NOIO, 0);
    if (!b)
        return -ENOMEM;
    zep_completion rec{};
    kern::init_completion(&rec.completion);
    b->bi_bdev = bdev;
    b->bi_private = &rec;
    b->bi_end_io = bio_end_io_func;
    kern::bio_set_op_attrs(b, kern::REQ_OP_FLUSH, kern::WRITE_FLUSH);
    kern::submit_bio(b);
    kern::wait_for_completion(&rec.completion);
    const int err = b->bi_error;
    kern::bio_put(b);
    return err;
}

}  // namespace

int zep_flush_savedev(void *targetdev) { return own_flush(static_cast<kern::block_device *>(targetdev)); }

int zep_flush_volume(session *s)
{
    kern::block_device *bdev = ctl_of(s)->sess_targetdev;
    return bdev ? own_flush(bdev) : -ENODEV;
}

namespace {

// Where a device lies: its disk and its sectors on it; false when it cannot be opened.
struct dev_extent {
    const kern::gendisk *disk;
    std::uint64_t start;
    std::uint64_t len;
};

bool extent_of(kern::dev_t dev, dev_extent *e)
{
    kern::block_device *bdev = kern::bdget(dev);
    if (!bdev || kern::blkdev_get(bdev, kern::FMODE_READ, nullptr))
        return false;
    *e = dev_extent{bdev->bd_disk, kern::get_start_sect(bdev), kern::bdev_nr_sectors(bdev)};
    kern::blkdev_put(bdev, kern::FMODE_READ);
    return true;
}

bool overlap(const dev_extent &a, const dev_extent &b)
{
    return a.disk == b.disk && a.start < b.start + b.len && b.start < a.start + a.len;
}

// Whether bitmaps saved on dev would land on a volume the driver serves (the save device a
// volume itself, the disk under one, or a partition that shares sectors with one).
bool overlaps_a_volume(kern::dev_t dev)
{
    dev_extent save{};
    if (!extent_of(dev, &save))
        return false;   // nothing there now: a save finds that out and says so
    kern::dev_t volumes[MAX_SESSIONS];
    std::uint32_t n = 0;
    kern::spin_lock(&sess_lock);
    for (session *x = g_sess_head; x && n < MAX_SESSIONS; x = x->next)
        volumes[n++] = ctl_of(x)->sess_dev;
    kern::spin_unlock(&sess_lock);
    for (std::uint32_t i = 0; i < n; ++i) {
        dev_extent vol{};
        if (volumes[i] == dev || (extent_of(volumes[i], &vol) && overlap(save, vol)))
            return true;
    }
    return false;
}

}  // namespace

int bind_savebitmap(session *s, const readbuf *rb)
{
    const auto dev = static_cast<kern::dev_t>((rb->start_pos >> 32) << 20 | (rb->start_pos & 0xFFFFFFFF));
    const bool refused = overlaps_a_volume(dev);
    sess_ctl *ctl = ctl_of(s);
    kern::down(&ctl->sess_save_sem);
    ctl->sess_dev_savebitmap = 0;
    int ret = refused ? -EINVAL : start_commit_thread(s);
    if (!ret)
        ret = set_bitmaprange(s, reinterpret_cast<const void *>(rb->buf), rb->buflen);
    if (!ret)
        ctl->sess_dev_savebitmap = dev;
    kern::up(&ctl->sess_save_sem);
    return ret;
}

int _save_bitmap(session *s, bitmaprange *bitmap_range, std::uint8_t *bitmap_bdchanged, std::uint8_t *bitmap_increment, int flag)
{
    sess_ctl *ctl = ctl_of(s);
    kern::down(&ctl->sess_save_sem);
    const int ret = save_locked(s, bitmap_range, bitmap_bdchanged, bitmap_increment, flag);
    kern::up(&ctl->sess_save_sem);
    return ret;
}

// count % 2 keeps the count's sign: -1, 0 or 1.
int save_bitmap(session *s, int count) { return _save_bitmap(s, nullptr, nullptr, nullptr, count % 2); }

}  // namespace zepbmr
