// Front end of the live-restore driver: the driver's own snapshots. The freeze and thaw of the
// volume's file system around the snapshot instant, the snapshot device zepssbd<N> that shows the
// volume as it was then (with its block major), and the copies of data its writes need. Every
// byte the snapshot device serves comes from the engine: a block unchanged since the instant is
// read from the volume by the agent's reader, a changed one from the snapshot's own blocks.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/err.h"
#include "kern/genhd.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "zepbmr/zepctl_shell.h"

namespace zepbmr {

namespace {

// What a snapshot may keep unless the module is told otherwise: 4096 blocks, 256 MiB.
constexpr std::int32_t SNAPSHOT_MAX_BLOCKS = 4096;

}  // namespace

std::atomic<std::int32_t> g_snapshot_max_blocks{SNAPSHOT_MAX_BLOCKS};
std::atomic<std::uint32_t> zepssbd_major{0};

int zepssbd_register_major()
{
    const int major = kern::register_blkdev(0, "zepssbd");
    if (major < 0)
        return major;
    zepssbd_major = static_cast<std::uint32_t>(major);
    return 0;
}

void zepssbd_unregister_major()
{
    const std::uint32_t major = zepssbd_major.exchange(0);
    if (major)
        kern::unregister_blkdev(major, "zepssbd");
}

void zepsnap_rwlock(session *s, int write, int lock)
{
    kern::rwlock_t *l = &ctl_of(s)->sess_snaplock;
    if (write)
        lock ? kern::write_lock(l) : kern::write_unlock(l);
    else
        lock ? kern::read_lock(l) : kern::read_unlock(l);
}

// ---- Freeze and thaw ------------------------------------------------------------------------

// A snapshot taken without its freeze would not be one instant of the file system: a failed
// freeze fails the take.
int zep_freeze_bdev(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::super_block *sb = kern::freeze_bdev(ctl->sess_targetdev);
    if (kern::IS_ERR(sb)) {
        ctl->sess_sb = nullptr;
        kern::printk("%s: freeze failed, %ld.\n", "zep_freeze_bdev", kern::PTR_ERR(sb));
        return -1;
    }
    ctl->sess_sb = sb;
    return 0;
}

void zep_thaw_bdev(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::thaw_bdev(ctl->sess_targetdev, ctl->sess_sb);
    ctl->sess_sb = nullptr;
}

// ---- The snapshot device ----------------------------------------------------------------------

int sess_hasbd(session *s) { return ctl_of(s)->sess_bd_disk ? 1 : 0; }

int sess_needinit(session *s)
{
    const sess_ctl *ctl = ctl_of(s);
    return !ctl->sess_targetdev || !ctl->sess_prq ? 1 : 0;
}

namespace {

// The device's session with a user reference, taken under sess_lock with the gendisk's private
// data (cleared under it when the device goes); null when the device has none or the session is
// being torn down.
session *user_of_disk(kern::gendisk *disk)
{
    kern::spin_lock(&sess_lock);
    auto *s = disk ? static_cast<session *>(disk->private_data) : nullptr;
    if (s)
        kern::atomic_inc(&ctl_of(s)->sess_usercnt);
    const bool stopped = s && s->status.load() == SESS_STOPPED;
    kern::spin_unlock(&sess_lock);
    if (stopped)
        zep_user_put(s);
    return stopped ? nullptr : s;
}

// Only a snapshot in force can be opened; it is read-only unless the snapshot tracks the device's
// writes. The open holds a reference on the device's queue until it is released.
int zepssbd_open_blk(kern::block_device *bdev, kern::fmode_t /*mode*/)
{
    session *s = bdev ? user_of_disk(bdev->bd_disk) : nullptr;
    if (!s)
        return -1;
    int ret = -1;
    if (s->status.load() == SESS_SNAPSHOT && kern::blk_get_queue(bdev->bd_disk->queue)) {
        kern::set_device_ro(bdev, sess_bdreadonly(s));
        ret = 0;
    }
    zep_user_put(s);
    return ret;
}

// The queue reference of the open, also when the session has left the device meanwhile.
void zepssbd_release_blk(kern::gendisk *disk, kern::fmode_t /*mode*/)
{
    if (disk && disk->queue)
        kern::blk_put_queue(disk->queue);
}

const kern::block_device_operations zepssbd_bdops = {
    .open = zepssbd_open_blk,
    .release = zepssbd_release_blk,
    .owner = &zepbmr_module,
};

// One bio of the device, the session referenced: 0 or -5. A failure of the engine gives the
// snapshot up; a write to a read-only snapshot only fails.
int serve_snapshot_bio(session *s, kern::bio *bio)
{
    const std::uint32_t size = bio->bi_iter.bi_size;
    if (size == 0)   // a flush: the snapshot's blocks are kept in memory
        return 0;
    std::int64_t done;
    if (kern::bio_data_dir(bio) == kern::WRITE) {
        if (sess_bdreadonly(s)) {
            kern::printk("%s: write of a read-only snapshot device.\n", "zepssbd_request");
            return -EIO;
        }
        done = _write_data_zepssbd(s, bio);
    } else {
        done = _read_data(s, bio, 1);
    }
    if (done == size)
        return 0;
    zep_reset_status(s);
    return -EIO;
}

kern::blk_qc_t zepssbd_request(kern::request_queue * /*q*/, kern::bio *bio)
{
    session *s = user_of_disk(bio->bi_bdev ? bio->bi_bdev->bd_disk : nullptr);
    int error = -EIO;
    if (s && s->status.load() == SESS_SNAPSHOT)
        error = serve_snapshot_bio(s, bio);
    if (s)
        zep_user_put(s);
    bio->bi_error = error;
    kern::bio_endio(bio);
    return 0;
}

}  // namespace

int setup_bddev(session *s, std::uint32_t minor)
{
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
    std::snprintf(disk->disk_name, sizeof(disk->disk_name), "zepssbd%u", minor);
    disk->private_data = s;
    disk->fops = &zepssbd_bdops;
    disk->queue = q;
    kern::set_capacity(disk, s->sect_len.load());
    free_bddev(s);
    sess_ctl *ctl = ctl_of(s);
    ctl->sess_bd_disk = disk;
    ctl->sess_bd_prq = q;
    kern::blk_queue_make_request(q, zepssbd_request);
    kern::add_disk(disk);
    return 0;
}

// The device goes: no open or bio finds the session through it any more, and the removal of its
// queue waits for the bios being served.
void free_bddev(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    if (kern::gendisk *disk = std::exchange(ctl->sess_bd_disk, nullptr)) {
        kern::spin_lock(&sess_lock);
        disk->private_data = nullptr;
        kern::spin_unlock(&sess_lock);
        kern::del_gendisk(disk);
        kern::put_disk(disk);
    }
    if (kern::request_queue *q = std::exchange(ctl->sess_bd_prq, nullptr))
        kern::blk_cleanup_queue(q);
}

// ---- Copies for the snapshot's writes ---------------------------------------------------------

// A copy of the data of a write to the snapshot device: one page per segment, holding the
// segment's bytes at its offset.
zep_block_unit *new_bu_by_bio(session * /*s*/, void *bio)
{
    auto *b = static_cast<kern::bio *>(bio);
    if (!b || b->bi_iter.bi_size == 0)
        return nullptr;
    std::uint32_t segments = 0;
    kern::bio_vec bv;
    kern::bvec_iter iter;
    bio_for_each_segment(bv, b, iter)
        ++segments;
    void *mem = kern::kzalloc(sizeof(zep_block_unit), kern::GFP_NOIO);
    if (!mem)
        return nullptr;
    auto *bu = new (mem) zep_block_unit{};
    bu->lru_list_entry = lru_link{&bu->lru_list_entry, &bu->lru_list_entry, bu};
    bu->start = b->bi_iter.bi_sector;
    bu->len = b->bi_iter.bi_size;
    bu->cnt = 1;
    bu->data = static_cast<data_unit *>(kern::kcalloc(segments, sizeof(data_unit), kern::GFP_NOIO));
    if (!bu->data) {
        free_bu(bu);
        return nullptr;
    }
    bio_for_each_segment(bv, b, iter) {
        kern::page *pg = kern::alloc_page(kern::GFP_NOIO);
        if (!pg) {
            if (bu->data_unit_cnt == 0)
                kern::kfree(std::exchange(bu->data, nullptr));
            free_bu(bu);
            return nullptr;
        }
        auto *src = static_cast<std::uint8_t *>(kern::kmap_atomic(bv.bv_page));
        std::memcpy(static_cast<std::uint8_t *>(kern::page_address(pg)) + bv.bv_offset, src + bv.bv_offset, bv.bv_len);
        kern::kunmap_atomic(src);
        bu->data[bu->data_unit_cnt++] = data_unit{pg, bv.bv_len, bv.bv_offset};
    }
    return bu;
}

namespace {

// A position in a unit's data: the data unit and the offset in its bytes.
struct bu_cursor {
    const zep_block_unit *bu;
    std::uint32_t i;
    std::uint32_t off;
};

bu_cursor cursor_at(const zep_block_unit *bu, std::uint32_t off)
{
    bu_cursor c{bu, 0, off};
    while (c.i < bu->data_unit_cnt && c.off >= bu->data[c.i].data_len)
        c.off -= bu->data[c.i++].data_len;
    return c;
}

std::uint8_t *cursor_bytes(const bu_cursor &c)
{
    const data_unit &du = c.bu->data[c.i];
    return static_cast<std::uint8_t *>(kern::page_address(static_cast<kern::page *>(du.page_unit))) + du.data_offset + c.off;
}

std::uint32_t cursor_room(const bu_cursor &c) { return c.bu->data[c.i].data_len - c.off; }

void cursor_advance(bu_cursor *c, std::uint32_t n)
{
    c->off += n;
    if (c->off == c->bu->data[c->i].data_len) {
        ++c->i;
        c->off = 0;
    }
}

}  // namespace

void zep_copy_bu_data(zep_block_unit *dst, std::uint32_t dst_off, const zep_block_unit *src, std::uint32_t src_off,
                      std::uint32_t len)
{
    bu_cursor d = cursor_at(dst, dst_off);
    bu_cursor sc = cursor_at(src, src_off);
    while (len && d.i < dst->data_unit_cnt && sc.i < src->data_unit_cnt) {
        const std::uint32_t n = std::min({len, cursor_room(d), cursor_room(sc)});
        std::memcpy(cursor_bytes(d), cursor_bytes(sc), n);
        cursor_advance(&d, n);
        cursor_advance(&sc, n);
        len -= n;
    }
}

}  // namespace zepbmr
