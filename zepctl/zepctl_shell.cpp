// Front end of the snapshot driver: the services the engine calls, the binding of a session to
// its volume, the request-function hook, the snapshot block device and session creation.
#include "zepctl_shell.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kern/err.h"
#include "kern/mm.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "kern/uaccess.h"
#include "zepctl_proc.h"

namespace zepctl {

// ---- Module-wide values -----------------------------------------------------------------

std::atomic<std::int32_t> gbu_queue_depth{0};
std::atomic<std::int32_t> gbu_pre_queue_depth{0};
std::atomic<std::uint64_t> gthroughput{0};
std::atomic<std::int32_t> gsnapshotstatus{1};
std::atomic<std::int32_t> g_bu_count{0};
std::atomic<std::uint32_t> zepssbd_major{0};
std::atomic<std::uint32_t> zepctl_major{0};
session *g_sess_head = nullptr;
kern::spinlock_t sess_lock;
kern::module zepctl_module{"zepctl", zepctl_init, zepctl_exit};

namespace {

constexpr int ZEP_ENODEV = 19;
constexpr int ZEP_EEXIST = 17;
constexpr int ZEP_EINVAL = 22;
constexpr int ZEP_ENOMEM = 12;
constexpr unsigned MAX_PAGES_PER_BIO = 256;

kern::gfp_t to_gfp(zep_gfp gfp)
{
    switch (gfp) {
    case ZEP_GFP_ATOMIC: return kern::GFP_ATOMIC;
    case ZEP_GFP_NOIO: return kern::GFP_NOIO;
    case ZEP_GFP_KERNEL: break;
    }
    return kern::GFP_KERNEL;
}

unsigned dev_major(kern::dev_t dev) { return dev >> 20; }
unsigned dev_minor(kern::dev_t dev) { return dev & 0xFFFFF; }

}  // namespace

// ---- Services for the engine ------------------------------------------------------------

void zepbitmap_spin_lock(session *s) { kern::spin_lock(&ctl_of(s)->sess_bitmaplock); }
void zepbitmap_spin_unlock(session *s) { kern::spin_unlock(&ctl_of(s)->sess_bitmaplock); }
void zeprequest_spin_lock(session *s) { kern::spin_lock(&ctl_of(s)->sess_requestlock); }
void zeprequest_spin_unlock(session *s) { kern::spin_unlock(&ctl_of(s)->sess_requestlock); }

void zep_atomic_inc(zep_atomic_t *v) { v->fetch_add(1); }
void zep_atomic_dec(zep_atomic_t *v) { v->fetch_sub(1); }
void zep_atomic_set(zep_atomic_t *v, std::int32_t value) { v->store(value); }
void zepbitmap_atomic_inc(session *s) { kern::atomic_inc(&ctl_of(s)->sess_cnt4bitmap); }
void zepbitmap_atomic_dec(session *s) { kern::atomic_dec(&ctl_of(s)->sess_cnt4bitmap); }

void zep_down(session *s) { kern::down(&ctl_of(s)->sess_sem); }
void zep_up(session *s) { kern::up(&ctl_of(s)->sess_sem); }

int zep_get_ssbd_refcnt(session *s) { return kern::atomic_read(&ctl_of(s)->sess_bd_usercnt); }
void zep_set_snapshot_status(std::int32_t value) { gsnapshotstatus = value; }
void zep_set_mb(zep_status_t *word, std::uint32_t value) { word->exchange(value); }

void *zep_vmalloc(std::uint32_t size) { return kern::vmalloc(size); }
void zep_vfree(void *p) { kern::vfree(p); }
void *zep_kmalloc(std::size_t size, zep_gfp gfp) { return kern::kmalloc(size, to_gfp(gfp)); }
void zep_kfree(void *p) { kern::kfree(p); }
void zep_memcpy(void *to, const void *from, std::int32_t len) { std::memcpy(to, from, static_cast<std::size_t>(len)); }
void zep_memset(void *p, int c, std::int32_t len) { std::memset(p, c, static_cast<std::size_t>(len)); }

unsigned long zep_copy_from_user(void *to, const void *ufrom, unsigned long n)
{
    return kern::copy_from_user(to, ufrom, n);
}

unsigned long zep_copy_to_user(void *uto, const void *from, unsigned long n)
{
    return kern::copy_to_user(uto, from, n);
}

void *zep_kmap_atomic(kern::page *pg) { return kern::kmap_atomic(pg); }
void zep_kunmap_atomic(void *addr) { kern::kunmap_atomic(addr); }
void *zep_kmap(kern::page *pg) { return kern::kmap(pg); }
void zep_kunmap(kern::page *pg) { kern::kunmap(pg); }

void zep_seq_printf(void *seq, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    kern::seq_vprintf(static_cast<kern::seq_file *>(seq), fmt, args);
    va_end(args);
}

void zep_sess_shell_procinfo_show(kern::seq_file *m, session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::seq_printf(m, "%-20s:%8u%8u\n", "dev(major,minor)", dev_major(ctl->sess_dev), dev_minor(ctl->sess_dev));
    kern::seq_printf(m, "%-20s:%16u\n", "sess_usercnt", static_cast<unsigned>(kern::atomic_read(&ctl->sess_usercnt)));
    kern::seq_printf(m, "%-20s:%16u\n", "pid_work", static_cast<unsigned>(ctl->pid_work));
    kern::seq_printf(m, "%-20s:%16u\n", "pid_monitor", static_cast<unsigned>(ctl->pid_monitor));
}

int zep_waitqueue_active(session *s) { return kern::waitqueue_active(&ctl_of(s)->sess_request_wait) ? 1 : 0; }
void zep_wake_up_all(session *s) { kern::wake_up_all(&ctl_of(s)->sess_request_wait); }
int zep_waitqueue_active_buf(session *s) { return kern::waitqueue_active(&ctl_of(s)->sess_buffer_wait) ? 1 : 0; }
// Every reader waiting for the slot re-checks it; the first to find it idle takes it.
void zep_wake_up_buf(session *s) { kern::wake_up_all(&ctl_of(s)->sess_buffer_wait); }

// Returns holding the bitmap lock once no copy runs with the lock dropped.
void wait4request(session *s) { wait4request_except(s, 0); }

void wait4request_except(session *s, int mine)
{
    sess_ctl *ctl = ctl_of(s);
    zepbitmap_spin_lock(s);
    while (kern::atomic_read(&ctl->sess_cnt4bitmap) > 1 + mine) {
        zepbitmap_spin_unlock(s);
        kern::yield();
        zepbitmap_spin_lock(s);
    }
}

// ---- Block units ------------------------------------------------------------------------

namespace {

void release_bu_memory(zep_block_unit *bu)
{
    if (bu->data) {
        for (std::uint32_t i = 0; i < bu->data_unit_cnt; ++i)
            kern::__free_page(bu->data[i].page_unit);
        kern::kfree(bu->data);
    }
    kern::kfree(bu);
}

}  // namespace

void *new_bu(session *s, std::uint64_t start)
{
    const std::uint64_t sectors = std::min<std::uint64_t>(s->sect_len - start, SECTORS_PER_BLOCK);
    const auto pages = static_cast<std::uint32_t>((sectors * SECTOR_SIZE + BU_PAGE_SIZE - 1) / BU_PAGE_SIZE);
    auto *bu = static_cast<zep_block_unit *>(kern::kzalloc(sizeof(zep_block_unit), kern::GFP_NOIO));
    if (!bu)
        return nullptr;
    bu->data = static_cast<data_unit *>(kern::kcalloc(pages, sizeof(data_unit), kern::GFP_NOIO));
    if (!bu->data) {
        release_bu_memory(bu);
        return nullptr;
    }
    for (std::uint32_t i = 0; i < pages; ++i) {
        kern::page *pg = kern::alloc_page(kern::GFP_NOIO);
        if (!pg) {
            release_bu_memory(bu);
            return nullptr;
        }
        bu->data[i] = data_unit{pg, BU_PAGE_SIZE, 0};
        bu->data_unit_cnt++;
    }
    bu->start = start;
    bu->next = BU_UNLINKED;
    bu->number = 0;
    g_bu_count++;
    return bu;
}

void free_bu(void *unit)
{
    if (!unit)
        return;
    release_bu_memory(static_cast<zep_block_unit *>(unit));
    g_bu_count--;
}

// ---- Binding to the volume, freeze and thaw ---------------------------------------------

int sess_needinit(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    return (!ctl->sess_targetdev || !ctl->sess_prq) ? 1 : 0;
}

int zep_bdget(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    ctl->sess_targetdev = kern::bdget(ctl->sess_dev);
    if (!ctl->sess_targetdev)
        return -ZEP_ENODEV;
    int ret = kern::blkdev_get(ctl->sess_targetdev, kern::FMODE_READ, nullptr);
    if (ret) {
        ctl->sess_targetdev = nullptr;
        return ret;
    }
    kern::block_device *bdev = ctl->sess_targetdev;
    s->sect_start = kern::get_start_sect(bdev);
    if (bdev->bd_part)
        s->sect_len = bdev->bd_part->nr_sects;
    else if (bdev->bd_disk)
        s->sect_len = kern::get_capacity(bdev->bd_disk);
    else
        s->sect_len = 0;
    s->zepbitmap_len = get_zepbitmap_len(s);
    return 0;
}

void zep_blkdev_put(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    if (ctl->sess_targetdev)
        kern::blkdev_put(ctl->sess_targetdev, kern::FMODE_READ);
    ctl->sess_targetdev = nullptr;
}

int zep_freeze_bdev(session *s)
{
    if (!s)
        return -1;
    if (s->nofreeze)
        return 0;
    sess_ctl *ctl = ctl_of(s);
    kern::printk("%s: Lock device [MAJOR:MINOR=%u:%u], rw_attr=%d\n", __func__,
                 dev_major(ctl->sess_dev), dev_minor(ctl->sess_dev),
                 kern::bdev_read_only(ctl->sess_targetdev) ? 1 : 0);
    kern::super_block *sb = kern::freeze_bdev(ctl->sess_targetdev);
    if (kern::IS_ERR(sb)) {
        ctl->sess_sb = nullptr;
        kern::printk("%s: Freeze block device failed.\n", __func__);
        return -1;
    }
    ctl->sess_sb = sb;
    return 0;
}

void zep_thaw_bdev(session *s)
{
    if (!s || s->nofreeze)
        return;
    sess_ctl *ctl = ctl_of(s);
    kern::thaw_bdev(ctl->sess_targetdev, ctl->sess_sb);
    ctl->sess_sb = nullptr;
    kern::printk("%s: Unlock device [MAJOR:MINOR=%u:%u], rw_attr=%d\n", __func__,
                 dev_major(ctl->sess_dev), dev_minor(ctl->sess_dev),
                 kern::bdev_read_only(ctl->sess_targetdev) ? 1 : 0);
}

// ---- The request-function hook ----------------------------------------------------------

unsigned get_queue_max_sectors(kern::request_queue *q)
{
    const unsigned by_sectors =
        (kern::queue_max_sectors(q) * SECTOR_SIZE + BU_PAGE_SIZE - 1) / BU_PAGE_SIZE;
    return std::min(by_sectors, static_cast<unsigned>(kern::queue_max_segments(q)));
}

namespace {

kern::spinlock_t chg_mk_fn_lck;

// The last hand-over table of the live-restore driver (under chg_mk_fn_lck).
devqueueinfo *g_devqueues = nullptr;
std::uint32_t g_devqueues_count = 0;

// A record's saved function is used only when it is the entry of a submission function the
// block layer knows; anything else from the agent is ignored.
kern::make_request_fn *fn_of(std::uint64_t address) { return reinterpret_cast<kern::make_request_fn *>(address); }

bool usable_saved_fn(const devqueueinfo &r)
{
    kern::make_request_fn *fn = fn_of(r.saved_fn);
    return r.saved_fn != 0 && kern::is_function_entry(reinterpret_cast<const void *>(r.saved_fn)) &&
           (fn == zepctl_request || kern::blk_known_make_request_fn(fn));
}

bool is_tracked_write(kern::bio *bio)
{
    const std::uint64_t untracked = g_autorecovery_address;
    return kern::op_is_write(kern::bio_op(bio)) && bio->bi_iter.bi_size / SECTOR_SIZE != 0 &&
           (untracked == 0 || reinterpret_cast<std::uint64_t>(bio->bi_end_io) != untracked);
}

// A write that overlaps the volume is tracked for the part that lies on it.
bool write_overlaps_session(session *s, kern::bio *bio)
{
    const std::uint64_t first = bio->bi_iter.bi_sector;
    const std::uint64_t count = bio->bi_iter.bi_size / SECTOR_SIZE;
    return first < s->sect_start + s->sect_len && first + count > s->sect_start;
}

// The function saved by the sessions hooked on q (sess_lock held).
kern::make_request_fn *saved_fn_on(kern::request_queue *q)
{
    for (session *s = g_sess_head; s; s = s->next)
        if (ctl_of(s)->sess_prq == q && ctl_of(s)->sess_org_request_fn)
            return ctl_of(s)->sess_org_request_fn;
    return nullptr;
}

// A snapshot whose service is stopped keeps its change tracking: the engine marks the write
// without preserving it.
bool session_tracks(session *s)
{
    const std::uint32_t status = s->status;
    return status == SESS_TRACKING || status == SESS_SNAPSHOT;
}

}  // namespace

kern::blk_qc_t zepctl_request(kern::request_queue *q, kern::bio *bio)
{
    kern::make_request_fn *org = nullptr;
    const bool tracked = is_tracked_write(bio);

    kern::spin_lock(&sess_lock);
    for (session *s = g_sess_head; s; s = s->next) {
        sess_ctl *ctl = ctl_of(s);
        if (ctl->sess_prq != q)
            continue;
        if (!org)
            org = ctl->sess_org_request_fn;
        if (!tracked) {
            if (org)
                break;
            continue;
        }
        if (!write_overlaps_session(s, bio) || !session_tracks(s))
            continue;
        kern::atomic_inc(&ctl->sess_usercnt);
        kern::spin_unlock(&sess_lock);
        zepbitmap_spin_lock(s);
        deal_request(s, bio, bio->bi_iter.bi_size);
        zepbitmap_spin_unlock(s);
        kern::spin_lock(&sess_lock);
        kern::atomic_dec(&ctl->sess_usercnt);
    }
    // The session that held the queue's function may have left while the lock was dropped for
    // a session's copy-before-write; the function then went to a session already passed.
    if (!org && tracked)
        org = saved_fn_on(q);
    kern::spin_unlock(&sess_lock);

    if (org)
        return org(q, bio);
    unsigned long flags;
    kern::spin_lock_irqsave(q->queue_lock, flags);
    kern::make_request_fn *current_fn = q->make_request_fn;
    kern::spin_unlock_irqrestore(q->queue_lock, flags);
    if (current_fn && current_fn != zepctl_request)
        return current_fn(q, bio);

    char name[32], contains[32];
    kern::printk("%s: request process error: bio_bdev=%s, bio_bdev_contains=%s, bio_bdev_disk=%s, "
                 "bi_sector=%u, bi_size=%u, bi_rw=%u\n",
                 "zepctl_request", kern::bdevname(bio->bi_bdev, name),
                 kern::bdevname(bio->bi_bdev->bd_contains, contains),
                 bio->bi_bdev->bd_disk ? bio->bi_bdev->bd_disk->disk_name : "",
                 static_cast<unsigned>(bio->bi_iter.bi_sector), bio->bi_iter.bi_size, bio->bi_opf);
    bio->bi_error = -5;
    kern::bio_endio(bio);
    return 0;
}

int _insert_zepctl_requestfn(session *s)
{
    if (!s)
        return -ZEP_EINVAL;
    sess_ctl *ctl = ctl_of(s);
    if (ctl->sess_prq)
        return -ZEP_EEXIST;
    kern::request_queue *q = ctl->sess_targetdev && ctl->sess_targetdev->bd_disk
                                 ? ctl->sess_targetdev->bd_disk->queue
                                 : nullptr;
    if (!q)
        return -ZEP_ENODEV;
    ctl->sess_pages4dev = std::min(MAX_PAGES_PER_BIO, get_queue_max_sectors(q));

    unsigned long flags;
    kern::spin_lock(&chg_mk_fn_lck);
    kern::spin_lock(&sess_lock);
    kern::spin_lock_irqsave(q->queue_lock, flags);
    // Keep the hook of a finished restore driver out of the chain.
    for (std::uint32_t i = 0; i < g_devqueues_count; ++i) {
        const devqueueinfo &r = g_devqueues[i];
        if (r.queue == reinterpret_cast<std::uint64_t>(q) && r.saved_fn != 0 &&
            fn_of(r.saved_fn) != zepctl_request && q->make_request_fn == fn_of(r.fn) &&
            q->make_request_fn != zepctl_request)
            q->make_request_fn = fn_of(r.saved_fn);
    }
    // Another session hooked on this queue already leads bios into the hook.
    bool hooked = false;
    for (session *p = g_sess_head; p && !hooked; p = p->next)
        hooked = p != s && ctl_of(p)->sess_prq == q;
    ctl->sess_prq = q;
    if (hooked) {
        ctl->sess_org_request_fn = nullptr;
    } else {
        ctl->sess_org_request_fn = q->make_request_fn;
        q->make_request_fn = zepctl_request;
    }
    kern::spin_unlock_irqrestore(q->queue_lock, flags);
    kern::spin_unlock(&sess_lock);
    kern::spin_unlock(&chg_mk_fn_lck);
    return 0;
}

// Unhooks the session. When it holds the saved function and other sessions stay hooked on the
// queue, the function passes to one of them, so their writes go on being tracked.
void _delete_zepctl_requestfn(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::request_queue *q = ctl->sess_prq;
    if (!q)
        return;
    unsigned long flags;
    kern::spin_lock(&sess_lock);
    kern::spin_lock_irqsave(q->queue_lock, flags);
    if (kern::make_request_fn *org = ctl->sess_org_request_fn) {
        session *heir = nullptr;
        for (session *p = g_sess_head; p && !heir; p = p->next)
            if (p != s && ctl_of(p)->sess_prq == q)
                heir = p;
        if (heir)
            ctl_of(heir)->sess_org_request_fn = org;
        else
            q->make_request_fn = org;
    }
    kern::spin_unlock_irqrestore(q->queue_lock, flags);
    ctl->sess_org_request_fn = nullptr;
    ctl->sess_prq = nullptr;
    ctl->sess_pages4dev = 0;
    kern::spin_unlock(&sess_lock);
}

void _reinit_sessstatus(session *s)
{
    _delete_zepctl_requestfn(s);
    free_bddev(s);
    if (ctl_of(s)->sess_targetdev) {
        zep_blkdev_put(s);
        s->sect_start = 0;
        s->sect_len = 0;
        s->zepbitmap_len = 0;
    }
    wait4request(s);
    reinit_sess_core(s);
}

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
    kern::set_device_ro(bdev, sess_bdreadonly(s));
    kern::atomic_inc(&ctl->sess_bd_usercnt);
    if (bdev->bd_disk->queue)
        kern::blk_get_queue(bdev->bd_disk->queue);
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

void remove_bd_disk(sess_ctl *ctl)
{
    if (ctl->sess_bd_disk) {
        kern::del_gendisk(ctl->sess_bd_disk);
        kern::put_disk(ctl->sess_bd_disk);
        ctl->sess_bd_disk = nullptr;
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
    kern::add_disk(disk);
    return 0;
}

void free_bddev(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    remove_bd_disk(ctl);
    remove_bd_queue(ctl);
}

// ---- Disk reads through the submit thread -----------------------------------------------

namespace {

constexpr long TICKS_120S = 30000;
constexpr long TICKS_600S = 150000;
constexpr unsigned long TICKS_30S = 7500;
constexpr unsigned long TICKS_60S = 15000;

std::uint32_t block_pages(session *s, std::uint64_t start)
{
    const std::uint64_t sectors = std::min<std::uint64_t>(s->sect_len - start, SECTORS_PER_BLOCK);
    return static_cast<std::uint32_t>((sectors * SECTOR_SIZE + BU_PAGE_SIZE - 1) / BU_PAGE_SIZE);
}

void bio_end_io_func(kern::bio *bio) { kern::complete(static_cast<kern::completion *>(bio->bi_private)); }

void free_bio(kern::bio *bio)
{
    kern::bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i) kern::__free_page(bv->bv_page);
    kern::bio_put(bio);
}

// The page for segment `index` of a read into unit bu: the unit's own page (lent to the bio with
// a reference of its own), or a fresh page past the unit's end.
kern::page *bio_page(zep_block_unit *bu, std::uint32_t index)
{
    if (index < bu->data_unit_cnt) {
        kern::get_page(bu->data[index].page_unit);
        return bu->data[index].page_unit;
    }
    return kern::alloc_page(kern::GFP_NOIO);
}

// A read bio of the volume into the pages of unit bu from page `from` on. When the queue refuses
// a page, *fit receives the number of pages it took.
kern::bio *new_bio(session *s, std::uint64_t first, std::uint32_t pages, std::uint32_t *fit, zep_block_unit *bu,
                   std::uint32_t from)
{
    *fit = 0;
    const std::uint64_t sectors = std::min<std::uint64_t>(s->sect_len - first, std::uint64_t{pages} * SECTORS_PER_PAGE);
    const auto n = static_cast<std::uint32_t>((sectors * SECTOR_SIZE + BU_PAGE_SIZE - 1) / BU_PAGE_SIZE);
    kern::bio *bio = kern::bio_alloc_bioset(kern::GFP_NOIO, n, kern::fs_bio_set);
    if (!bio) {
        kern::printk("%s: Alloc bio failed, pages_cnt=%u, bio=%p\n", __func__, n, static_cast<void *>(bio));
        return nullptr;
    }
    bio->bi_bdev = ctl_of(s)->sess_targetdev;
    bio->bi_iter.bi_sector = first;
    for (std::uint32_t i = 0; i < n; ++i) {
        kern::page *pg = bio_page(bu, from + i);
        if (!pg) {
            kern::printk("%s: Alloc page for bio failed, i=%u, pages_cnt=%u, bio=%p\n", __func__, i, n,
                         static_cast<void *>(bio));
            free_bio(bio);
            return nullptr;
        }
        if (kern::bio_add_page(bio, pg, BU_PAGE_SIZE, 0) != static_cast<int>(BU_PAGE_SIZE)) {
            if (i == 0)
                kern::printk("%s: Add page to bio failed, i=%u, pages_cnt=%u, page_size=%lu, bio=%p\n",
                             __func__, i, n, static_cast<unsigned long>(BU_PAGE_SIZE), static_cast<void *>(bio));
            *fit = i;
            kern::__free_page(pg);
            free_bio(bio);
            return nullptr;
        }
    }
    bio->bi_iter.bi_size = static_cast<unsigned>(sectors * SECTOR_SIZE);
    if (sectors % SECTORS_PER_PAGE)
        bio->bi_io_vec[n - 1].bv_len = static_cast<unsigned>(sectors % SECTORS_PER_PAGE) * SECTOR_SIZE;
    bio->bi_private = reinterpret_cast<void *>(~std::uintptr_t{0});
    return bio;
}

// Hands a read to the submit thread: the caller may be inside the volume's submission function,
// so it never submits the read itself.
void submit_through_thread(session *s, kern::bio *bio)
{
    sess_ctl *ctl = ctl_of(s);
    kern::down(&ctl->sess_submitsem);
    while (ctl->bio_submit.load()) {
        kern::up(&ctl->sess_submitsem);
        wait_event(ctl->sess_submit_wait, ctl->bio_submit.load() == nullptr);
        kern::down(&ctl->sess_submitsem);
    }
    ctl->bio_submit = bio;
    kern::up(&ctl->sess_submitsem);
    if (kern::waitqueue_active(&ctl->sess_submit_wait))
        kern::wake_up_all(&ctl->sess_submit_wait);
}

enum class read_result { done, failed, fewer_pages };

// Reads the block straight into the unit's pages, per_bio pages a bio.
read_result read_block_pages(session *s, zep_block_unit *bu, std::uint32_t pages)
{
    sess_ctl *ctl = ctl_of(s);
    const std::uint32_t pages4dev = ctl->sess_pages4dev;
    if (pages4dev == 0)
        return read_result::failed;
    const std::uint32_t per_bio = std::min(pages4dev, pages);
    const std::uint32_t nbios = (pages + per_bio - 1) / per_bio;
    std::uint32_t p = 0;
    for (std::uint32_t k = 0; k < nbios; ++k) {
        std::uint32_t fit = 0;
        kern::bio *bio = new_bio(s, bu->start + std::uint64_t{SECTORS_PER_PAGE} * p, per_bio, &fit, bu, p);
        if (!bio) {
            if (fit == 0) {
                kern::printk("%s: newbio........failed.\n", "getdiskdata");
                return read_result::failed;
            }
            kern::printk("%s: Adjust the pages number for BIO from %u to %u.\n", "getdiskdata",
                         pages4dev, fit);
            ctl->sess_pages4dev = fit;
            return read_result::fewer_pages;
        }
        kern::completion done;
        kern::init_completion(&done);
        bio->bi_end_io = bio_end_io_func;
        bio->bi_private = &done;
        submit_through_thread(s, bio);
        kern::wait_for_completion(&done);
        if (bio->bi_error) {
            free_bio(bio);
            return read_result::failed;
        }
        for (std::uint32_t i = 0; i < bio->bi_vcnt && p + i < pages; ++i) {
            bu->data[p + i].data_len = bio->bi_io_vec[i].bv_len;
            bu->data[p + i].data_offset = bio->bi_io_vec[i].bv_offset;
        }
        p += bio->bi_vcnt;
        free_bio(bio);
    }
    return read_result::done;
}

}  // namespace

// Reads one block of the volume into a unit that becomes bu_cache (bitmap lock held on entry and
// return, dropped during the read).
void *getdiskdata(session *s, std::uint64_t start)
{
    auto *cached = static_cast<zep_block_unit *>(s->bu_cache);
    if (cached && cached->start == start)
        return cached;
    s->bu_cache = nullptr;
    zepbitmap_spin_unlock(s);
    free_bu(cached);

    auto *bu = static_cast<zep_block_unit *>(new_bu(s, start));
    if (!bu) {
        zepbitmap_spin_lock(s);
        return nullptr;
    }
    const std::uint32_t pages = block_pages(s, start);
    read_result r;
    while ((r = read_block_pages(s, bu, pages)) == read_result::fewer_pages) {
    }
    if (r == read_result::failed) {
        free_bu(bu);
        zepbitmap_spin_lock(s);
        return nullptr;
    }
    bu->next = BU_UNLINKED;
    bu->start = start;
    zepbitmap_spin_lock(s);
    free_bu(s->bu_cache);
    s->bu_cache = bu;
    return bu;
}

// ---- Waits and flow control -------------------------------------------------------------

namespace {

// Holds a reference on the session while its caller may sleep.
struct session_user {
    explicit session_user(session *s) : ctl(ctl_of(s)) { kern::atomic_inc(&ctl->sess_usercnt); }
    ~session_user() { kern::atomic_dec(&ctl->sess_usercnt); }
    session_user(const session_user &) = delete;
    session_user &operator=(const session_user &) = delete;
    sess_ctl *ctl;
};

bool service_stopped(session *s)
{
    return s->status != SESS_SNAPSHOT || gsnapshotstatus == 0 || ctl_of(s)->sess_stopping;
}

// Waits, with the request lock dropped, until the slot reaches `wanted` or the snapshot stops
// being served; 600 s in all. Returns holding the request lock: the ticks left, or -1.
long wait_request_status(session *s, kern::wait_queue_head_t &wq, std::uint32_t wanted)
{
    long remaining = TICKS_600S;
    for (;;) {
        zeprequest_spin_lock(s);
        if (service_stopped(s))
            return -1;
        if (s->core->request_status == wanted)
            return remaining;
        if (remaining <= 0)
            return -1;
        session_user user(s);
        zeprequest_spin_unlock(s);
        remaining = wait_event_timeout(wq, s->core->request_status == wanted || service_stopped(s), remaining);
    }
}

}  // namespace

int wait4read(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::cond_resched();
    {
        session_user user(s);
        wait_event_interruptible(ctl->sess_request_wait,
                                 s->core->request_status >= REQ_PENDING || s->core->flush_status != 0 ||
                                     s->bu_head.load() != nullptr || s->status == SESS_STOPPED ||
                                     ctl->sess_stopping);
    }
    if (kern::signal_pending(kern::current()))
        return -4;
    return (s->status == SESS_STOPPED || ctl->sess_stopping) ? -5 : 0;
}

long wait_bufferready(session *s) { return wait_request_status(s, ctl_of(s)->sess_buffer_wait, REQ_IDLE); }

long wait_dataready(session *s) { return wait_request_status(s, ctl_of(s)->sess_request_wait, REQ_DATA_READY); }

int wait_queueready(session *s)
{
    const std::int32_t depth = gbu_queue_depth;
    if (depth == 0)
        return 0;
    session_user user(s);
    if (s->bu_count < depth)
        return 0;
    for (;;) {
        if (kern::time_after(kern::jiffies, s->time_active + TICKS_30S)) {
            gsnapshotstatus = 0;
            kern::printk("%s: Zepagent is not active within %us\n", __func__, 30u);
        }
        if (service_stopped(s))
            return -1;
        zepbitmap_spin_unlock(s);
        kern::yield();
        zepbitmap_spin_lock(s);
        if (s->bu_count < gbu_queue_depth)
            return 0;
    }
}

int ready_to_backup(std::int32_t count)
{
    const std::int32_t pre = gbu_pre_queue_depth;
    return (pre == 0 || count < pre) ? 1 : 0;
}

int check_to_stop_backup(std::uint64_t bytes, unsigned long ticks)
{
    if (gsnapshotstatus == 0)
        return 1;
    const std::uint64_t throughput = gthroughput;
    if (throughput == 0 || ticks < TICKS_60S)
        return 0;
    if (throughput * ticks > bytes * kern::HZ) {
        const std::uint64_t speed = bytes * kern::HZ / static_cast<std::uint32_t>(ticks);
        gsnapshotstatus = 0;
        kern::printk("%s: Write back speed %llu is slower than throughput: %llu(Unit:bytes/s)\n", __func__,
                     static_cast<unsigned long long>(speed), static_cast<unsigned long long>(throughput));
        return 1;
    }
    return 0;
}

// ---- The session's threads --------------------------------------------------------------

struct snapbio {
    snapbio *next;
    kern::bio *bio;
};

namespace {

int bio_submit_thread(void *data)
{
    auto *s = static_cast<session *>(data);
    sess_ctl *ctl = ctl_of(s);
    for (;;) {
        if (kern::bio *bio = ctl->bio_submit.exchange(nullptr)) {
            if (kern::waitqueue_active(&ctl->sess_submit_wait))
                kern::wake_up_all(&ctl->sess_submit_wait);
            kern::bio_set_op_attrs(bio, kern::REQ_OP_READ, 0);
            kern::submit_bio(bio);
            continue;
        }
        if (kern::kthread_should_stop())
            return 0;
        wait_event_interruptible_timeout(ctl->sess_submit_wait,
                                         ctl->bio_submit.load() != nullptr || kern::kthread_should_stop(),
                                         TICKS_120S);
    }
}

snapbio *pop_snapbio(sess_ctl *ctl)
{
    unsigned long flags;
    kern::spin_lock_irqsave(&ctl->sess_sbiolock, flags);
    snapbio *sb = ctl->sess_sbio_head;
    if (sb) {
        ctl->sess_sbio_head = sb->next;
        if (!ctl->sess_sbio_head)
            ctl->sess_sbio_tail = nullptr;
    }
    kern::spin_unlock_irqrestore(&ctl->sess_sbiolock, flags);
    return sb;
}

bool sbio_pending(sess_ctl *ctl)
{
    unsigned long flags;
    kern::spin_lock_irqsave(&ctl->sess_sbiolock, flags);
    const bool pending = ctl->sess_sbio_head != nullptr;
    kern::spin_unlock_irqrestore(&ctl->sess_sbiolock, flags);
    return pending;
}

// Serves again, through the engine, the snapshot reads whose pass-through lost a race with a
// write. On stop it still serves what is queued, so no read is left without completion.
int bio_request_thread(void *data)
{
    auto *s = static_cast<session *>(data);
    sess_ctl *ctl = ctl_of(s);
    for (;;) {
        while (snapbio *sb = pop_snapbio(ctl)) {
            zepssbd_request_detail(sb->bio, 0);
            kern::kfree(sb);
        }
        if (kern::kthread_should_stop())
            return 0;
        wait_event_interruptible_timeout(ctl->sess_sbio_wait, sbio_pending(ctl) || kern::kthread_should_stop(),
                                         TICKS_120S);
    }
}

kern::task_struct *start_thread(session *s, int (*fn)(void *))
{
    kern::task_struct *t = kern::kthread_create(fn, s, "zepsbiod");
    if (kern::IS_ERR(t))
        return nullptr;
    kern::wake_up_process(t);
    return t;
}

}  // namespace

int start_session_threads(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    ctl->sess_submit_task = start_thread(s, bio_submit_thread);
    if (!ctl->sess_submit_task) {
        kern::printk("%s: Failed to create submit thread for [MAJOR:MINOR=%u:%u]\n", "install_dev",
                     dev_major(ctl->sess_dev), dev_minor(ctl->sess_dev));
        return 1;
    }
    ctl->sess_request_task = start_thread(s, bio_request_thread);
    if (!ctl->sess_request_task) {
        kern::printk("%s: Failed to create request thread for [MAJOR:MINOR=%u:%u]\n", "install_dev",
                     dev_major(ctl->sess_dev), dev_minor(ctl->sess_dev));
        return 1;
    }
    return 0;
}

void stop_session_threads(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    if (ctl->sess_request_task) {
        kern::kthread_stop(ctl->sess_request_task);
        ctl->sess_request_task = nullptr;
    }
    if (ctl->sess_submit_task) {
        kern::kthread_stop(ctl->sess_submit_task);
        ctl->sess_submit_task = nullptr;
    }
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
    if (clone->bi_error) {
        complete_bio(orig, -5);
        kern::bio_put(clone);
        return;
    }
    session *s = session_of_bio(orig);
    sess_ctl *ctl = ctl_of(s);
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
        complete_bio(orig, -5);
    }
    kern::atomic_dec(&ctl->sess_usercnt);
    kern::bio_put(clone);
}

// A write of a writable snapshot device goes into the snapshot's own copy of the blocks.
int write_snapshot(session *s, kern::bio *bio)
{
    sess_ctl *ctl = ctl_of(s);
    if (sess_bdreadonly(s)) {
        kern::printk("%s: write snapshot device error.\n", "zepssbd_request_detail");
        return -5;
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
        return -5;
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
        result = -5;
    }
    bio->bi_private = saved_private;
    return result;
}

// Sends a read of an unchanged block straight to the volume. False when no clone was available.
bool pass_through(session *s, kern::bio *bio)
{
    kern::bio *clone = kern::bio_clone_bioset(bio, kern::GFP_NOIO, kern::fs_bio_set);
    if (!clone)
        return false;
    clone->bi_end_io = snap_bio_end_io_func;
    clone->bi_bdev = ctl_of(s)->sess_targetdev;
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
        result = -5;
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

// ---- Sessions ---------------------------------------------------------------------------

int alloc_session(kern::dev_t dev, session **out)
{
    auto *s = static_cast<session *>(kern::kzalloc(sizeof(session), kern::GFP_KERNEL));
    auto *ctl = static_cast<sess_ctl *>(kern::kzalloc(sizeof(sess_ctl), kern::GFP_KERNEL));
    void *core = kern::kzalloc(get_core_size(), kern::GFP_KERNEL);
    if (!s || !ctl || !core) {
        kern::kfree(core);
        kern::kfree(ctl);
        kern::kfree(s);
        return -ZEP_ENOMEM;
    }
    new (s) session{};
    new (ctl) sess_ctl{};
    s->ctl = ctl;
    s->core = new (core) sess_core{};
    ctl->sess_dev = dev;
    kern::atomic_set(&ctl->sess_bd_usercnt, 0);
    kern::atomic_set(&ctl->sess_usercnt, 1);
    kern::atomic_set(&ctl->sess_cnt4bitmap, 1);
    kern::spin_lock_init(&ctl->sess_bitmaplock);
    kern::spin_lock_init(&ctl->sess_requestlock);
    kern::init_waitqueue_head(&ctl->sess_request_wait);
    kern::init_waitqueue_head(&ctl->sess_buffer_wait);
    kern::init_waitqueue_head(&ctl->sess_submit_wait);
    kern::sema_init(&ctl->sess_sem, 1);
    kern::sema_init(&ctl->sess_submitsem, 1);
    kern::sema_init(&ctl->sess_mergesem, 1);
    kern::spin_lock_init(&ctl->sess_sbiolock);
    kern::init_waitqueue_head(&ctl->sess_sbio_wait);
    *out = s;
    return 0;
}

// Reserves the snapshot-device minor and puts the session at the head of the list.
int link_session(session *s)
{
    kern::spin_lock(&sess_lock);
    int ret = init_sess_core(s);
    if (ret == 0) {
        zep_set_mb(&s->status, SESS_INIT);
        s->bu_count = 0;
        s->next = g_sess_head;
        g_sess_head = s;
    }
    kern::spin_unlock(&sess_lock);
    return ret;
}

void delete_session_and_update_gheadlist(session *s)
{
    kern::spin_lock(&sess_lock);
    for (session **pp = &g_sess_head; *pp; pp = &(*pp)->next) {
        if (*pp == s) {
            *pp = s->next;
            s->next = nullptr;
            break;
        }
    }
    ctl_of(s)->sess_unlinked = true;
    kern::spin_unlock(&sess_lock);
}

namespace {

// Waits until no thread but the caller holds a reference on the session.
void wait4user(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::spin_lock(&sess_lock);
    for (;;) {
        const bool alone = kern::atomic_dec_and_test(&ctl->sess_usercnt);
        kern::atomic_inc(&ctl->sess_usercnt);
        if (alone)
            break;
        kern::spin_unlock(&sess_lock);
        kern::schedule();
        kern::spin_lock(&sess_lock);
    }
    kern::spin_unlock(&sess_lock);
}

// Ends every wait of the session: each one re-checks and sees SESS_STOPPED.
void wake_all_waiters(sess_ctl *ctl)
{
    ctl->sess_stopping = true;
    kern::wake_up_all(&ctl->sess_request_wait);
    kern::wake_up_all(&ctl->sess_buffer_wait);
    kern::wake_up_all(&ctl->sess_submit_wait);
    kern::wake_up_all(&ctl->sess_sbio_wait);
}

void free_session(session *s)
{
    if (s->core) {
        s->core->~sess_core();
        kern::kfree(s->core);
    }
    if (s->ctl) {
        ctl_of(s)->~sess_ctl();
        kern::kfree(s->ctl);
    }
    s->~session();
    kern::kfree(s);
}

}  // namespace

// Stops the session and takes it off its volume (sess_sem held on entry, released on return).
// Its users leave first: the hook no longer finds it, every wait ends, and the threads go on
// serving until the last user is gone; only then are the device, the volume and the memory of
// the engine released.
void stop_session(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    if (ctl->sess_unlinked) {
        zep_up(s);
        return;
    }
    zep_set_mb(&s->status, SESS_STOPPED);
    _delete_zepctl_requestfn(s);
    delete_session_and_update_gheadlist(s);
    wake_all_waiters(ctl);
    zep_up(s);
    wait4user(s);
    zep_down(s);
    _reinit_sessstatus(s);
    stop_session_threads(s);
    zep_up(s);
}

// Frees a stopped session once its users are gone.
void _destroy_session(session *s)
{
    wait4user(s);
    free_session(s);
}

// ---- The control device -----------------------------------------------------------------

std::atomic<std::uint64_t> g_autorecovery_address{0};

namespace {

constexpr int ZEP_EACCES = 13;
constexpr std::uint32_t MAX_DEVQUEUES = 255;

// A session lives while a handle is attached to it or a call of a handle is in progress on
// it; the last of them frees a stopped session.
session *pin_session(kern::file *f)
{
    kern::spin_lock(&sess_lock);
    auto *s = static_cast<session *>(f->private_data);
    if (s)
        ctl_of(s)->sess_refs++;
    kern::spin_unlock(&sess_lock);
    return s;
}

void unpin_session(session *s)
{
    if (!s)
        return;
    kern::spin_lock(&sess_lock);
    sess_ctl *ctl = ctl_of(s);
    const bool last = --ctl->sess_refs == 0 && ctl->sess_unlinked;
    kern::spin_unlock(&sess_lock);
    if (last)
        _destroy_session(s);
}

// sess_lock held.
void attach_handle(kern::file *f, session *s)
{
    f->private_data = s;
    ctl_of(s)->sess_refs++;
}

void detach_handle(kern::file *f)
{
    kern::spin_lock(&sess_lock);
    auto *s = static_cast<session *>(f->private_data);
    f->private_data = nullptr;
    kern::spin_unlock(&sess_lock);
    unpin_session(s);
}

// Holds a session for the duration of one call on a handle.
struct pinned_session {
    explicit pinned_session(kern::file *f) : s(pin_session(f)) {}
    ~pinned_session() { unpin_session(s); }
    pinned_session(const pinned_session &) = delete;
    pinned_session &operator=(const pinned_session &) = delete;
    session *s;
};

kern::dev_t devno_to_dev(const devno &d) { return (d.major << 20) | (d.minor & 0xFFFFF); }

session *find_session(kern::dev_t dev)
{
    for (session *s = g_sess_head; s; s = s->next)
        if (ctl_of(s)->sess_dev == dev)
            return s;
    return nullptr;
}

int install_dev(kern::file *f, const void *uarg)
{
    devno d;
    if (kern::copy_from_user(&d, uarg, sizeof(d)))
        return -ZEP_EACCES;
    const kern::dev_t dev = devno_to_dev(d);

    kern::spin_lock(&sess_lock);
    // A concurrent install or init on the same handle may have attached it meanwhile.
    if (f->private_data) {
        kern::spin_unlock(&sess_lock);
        return -ZEP_EINVAL;
    }
    if (session *existing = find_session(dev)) {
        attach_handle(f, existing);
        kern::spin_unlock(&sess_lock);
        return -ZEP_EEXIST;
    }
    kern::spin_unlock(&sess_lock);

    session *s = nullptr;
    int ret = alloc_session(dev, &s);
    if (ret)
        return ret;
    kern::spin_lock(&sess_lock);
    if (f->private_data) {
        kern::spin_unlock(&sess_lock);
        free_session(s);
        return -ZEP_EINVAL;
    }
    // Another install for the device may have won the race since the search.
    if (session *existing = find_session(dev)) {
        attach_handle(f, existing);
        kern::spin_unlock(&sess_lock);
        free_session(s);
        return -ZEP_EEXIST;
    }
    ret = init_sess_core(s);
    if (ret == 0) {
        zep_set_mb(&s->status, SESS_INIT);
        s->bu_count = 0;
        s->next = g_sess_head;
        g_sess_head = s;
        attach_handle(f, s);
    }
    kern::spin_unlock(&sess_lock);
    if (ret) {
        free_session(s);
        kern::printk("%s: Install driver for device [MAJOR:MINOR=%u:%u] failed, ret=%d\n", __func__,
                     dev_major(dev), dev_minor(dev), ret);
        return ret;
    }

    if (start_session_threads(s)) {
        zep_down(s);
        stop_session(s);
        detach_handle(f);
        kern::printk("%s: Install driver for device [MAJOR:MINOR=%u:%u] failed, ret=%d\n", __func__,
                     dev_major(dev), dev_minor(dev), 1);
        return 1;
    }
    if (gbu_queue_depth != 0)
        kern::printk("%s: Bu queue depth: %d, anticipatory queue depth: %d\n", __func__, gbu_queue_depth.load(),
                     gbu_pre_queue_depth.load());
    kern::printk("%s: Install driver for device [MAJOR:MINOR=%u:%u] success\n", __func__, dev_major(dev),
                 dev_minor(dev));
    return 0;
}

int init_dev(kern::file *f, const void *uarg)
{
    devno d;
    if (kern::copy_from_user(&d, uarg, sizeof(d)))
        return -ZEP_EACCES;
    const kern::dev_t dev = devno_to_dev(d);
    kern::spin_lock(&sess_lock);
    session *s = find_session(dev);
    int ret = 0;
    if (f->private_data)
        ret = -ZEP_EINVAL;
    else if (!s)
        ret = -ZEP_ENODEV;
    else if (ctl_of(s)->pid_work != 0)
        ret = -ZEP_EEXIST;
    else {
        ctl_of(s)->pid_work = kern::current()->pid;
        attach_handle(f, s);
    }
    kern::spin_unlock(&sess_lock);
    return ret;
}

int uninstall_dev(kern::file *f, session *s)
{
    sess_ctl *ctl = ctl_of(s);
    const kern::dev_t dev = ctl->sess_dev;
    // A command holding sess_sem while it waits for the agent gives up first.
    wake_all_waiters(ctl);
    zep_down(s);
    if (s->status == SESS_STOPPED) {
        zep_up(s);
    } else if (ctl->pid_work != 0) {
        // The worker's exit finishes the teardown.
        zep_set_mb(&s->status, SESS_STOPPED);
        wake_all_waiters(ctl);
        zep_up(s);
    } else {
        stop_session(s);
        detach_handle(f);
    }
    kern::printk("%s: Uninstall driver for device [MAJOR:MINOR=%u:%u] success\n", __func__, dev_major(dev),
                 dev_minor(dev));
    return 0;
}

int exit_dev(kern::file *f, session *s)
{
    if (!s)
        return -ZEP_EINVAL;
    sess_ctl *ctl = ctl_of(s);
    zep_down(s);
    if (ctl->pid_work == 0) {
        zep_up(s);
        return -ZEP_EINVAL;
    }
    ctl->pid_work = 0;
    if (s->status != SESS_STOPPED) {
        zep_up(s);
        return 0;
    }
    stop_session(s);
    detach_handle(f);
    return 0;
}

// Module-wide flow-control values. A record with a negative field is refused whole.
int set_ctlparas(const void *uarg)
{
    ctlparas p;
    const int ret = kern::copy_from_user(&p, uarg, sizeof(p)) ? -ZEP_EACCES : 0;
    if (p.queue_depth < 0 || p.pre_queue_depth < 0 || p.throughput < 0)
        return -ZEP_EINVAL;
    if (p.queue_depth)
        gbu_queue_depth = p.queue_depth;
    if (p.pre_queue_depth)
        gbu_pre_queue_depth = p.pre_queue_depth;
    if (p.throughput)
        gthroughput = static_cast<std::uint64_t>(p.throughput);
    if (p.autorecovery_endio)
        g_autorecovery_address = p.autorecovery_endio;
    if (p.autorecovery_endio || g_autorecovery_address)
        kern::printk("%s: g_autorecovery_address is %p\n", "zepctl_unlock_ioctl",
                     reinterpret_cast<void *>(g_autorecovery_address.load()));
    gsnapshotstatus = 1;
    if (p.queue_depth || p.pre_queue_depth || p.throughput)
        kern::printk("%s: Set bu queue depth: %d, anticipatory queue depth: %d, throughput: %llu(M/min)\n",
                     "zepctl_unlock_ioctl", gbu_queue_depth.load(), gbu_pre_queue_depth.load(),
                     static_cast<unsigned long long>(gthroughput.load()));
    if (p.throughput)
        gthroughput = gthroughput * 1048576 / 60;
    return ret;
}

// Splices the restore driver's hook out of the session's queue (sess_lock and chg_mk_fn_lck
// held).
void _unhook_zepbmr_requestfn(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::request_queue *q = ctl->sess_prq;
    if (!q)
        return;
    for (std::uint32_t i = 0; i < g_devqueues_count; ++i) {
        const devqueueinfo &r = g_devqueues[i];
        if (r.queue != reinterpret_cast<std::uint64_t>(q) || r.saved_fn == 0)
            continue;
        kern::printk("%s: zepctl queue: %p, fn: %p, saved_fn: %p, backup_zepctl_request: %p.\n", __func__,
                     static_cast<void *>(q), reinterpret_cast<void *>(q->make_request_fn),
                     reinterpret_cast<void *>(ctl->sess_org_request_fn), reinterpret_cast<void *>(zepctl_request));
        unsigned long flags;
        kern::spin_lock_irqsave(q->queue_lock, flags);
        // A session never passes bios back into its own hook.
        kern::make_request_fn *cur = q->make_request_fn;
        kern::make_request_fn *saved = fn_of(r.saved_fn);
        if (cur == fn_of(r.fn) && cur == zepctl_request) {
            if (saved != zepctl_request)
                ctl->sess_org_request_fn = saved;
        } else if (cur == fn_of(r.fn)) {
            q->make_request_fn = saved;
        } else if (fn_of(r.fn) == ctl->sess_org_request_fn && saved != zepctl_request) {
            ctl->sess_org_request_fn = saved;
        }
        kern::spin_unlock_irqrestore(q->queue_lock, flags);
    }
}

// Takes over the queues of a finished live restore. The table is bounded and every saved
// function in it is vetted before it can ever be called.
int tarnel_finish_notify(const void *uarg)
{
    devqueues h;
    if (kern::copy_from_user(&h, uarg, sizeof(h))) {
        g_autorecovery_address = 0;
        return -ZEP_EACCES;
    }
    if (h.size > MAX_DEVQUEUES || h.count > h.size)
        return -ZEP_EINVAL;
    int ret = 0;
    const std::size_t bytes = std::size_t{h.size} * sizeof(devqueueinfo);
    auto *table = bytes ? static_cast<devqueueinfo *>(kern::vmalloc(bytes)) : nullptr;
    if (!table || kern::copy_from_user(table, reinterpret_cast<const void *>(h.queues), bytes)) {
        kern::vfree(table);
        table = nullptr;
        ret = -1;
    } else {
        for (std::uint32_t i = 0; i < h.size; ++i)
            if (!usable_saved_fn(table[i]))
                table[i].saved_fn = 0;
    }

    kern::spin_lock(&chg_mk_fn_lck);
    devqueueinfo *old = g_devqueues;
    g_devqueues = table;
    g_devqueues_count = table ? h.count : 0;
    if (table) {
        kern::spin_lock(&sess_lock);
        for (session *s = g_sess_head; s; s = s->next)
            _unhook_zepbmr_requestfn(s);
        kern::spin_unlock(&sess_lock);
    }
    kern::spin_unlock(&chg_mk_fn_lck);
    kern::vfree(old);
    g_autorecovery_address = 0;
    return ret;
}

template <class T>
bool copy_record_in(T *rec, const void *uarg)
{
    return kern::copy_from_user(rec, uarg, sizeof(T)) == 0;
}

long take_command(session *s, void *uarg, unsigned variant)
{
    volinfo in;
    if (!copy_record_in(&in, uarg))
        return -ZEP_EACCES;
    if (variant & TAKE_NOFREEZE)
        kern::printk("%s: Take snapshot in non-freeze mode.\n", "zepctl_unlock_ioctl");
    return take_snapshot(s, &in, uarg, variant);
}

long release_command(session *s, const void *uarg, bool noret)
{
    resultinfo ri;
    if (!copy_record_in(&ri, uarg))
        return -ZEP_EACCES;
    const int ret = release_snapshot(s, &ri);
    return noret ? 0 : ret;
}

long session_command(session *s, unsigned cmd, void *uarg)
{
    auto *ubuflen = uarg ? static_cast<std::uint8_t *>(uarg) + offsetof(readbuf, buflen) : nullptr;
    readbuf rb;
    switch (cmd) {
    case ZEPCTL_IOC_GET_VERIFYINFO: return get_verifyinfo(s, uarg);
    case ZEPCTL_IOC_IS_SNAPSHOT_EXIST: return is_snapshot_exist(s, uarg);
    case ZEPCTL_IOC_TAKE_SNAPSHOT: return take_command(s, uarg, 0);
    case ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK: return take_command(s, uarg, TAKE_ONLYTRACK);
    case ZEPCTL_IOC_TAKE_SNAPSHOT_NOFREEZE: return take_command(s, uarg, TAKE_NOFREEZE);
    case ZEPCTL_IOC_RELEASE_SNAPSHOT: return release_command(s, uarg, false);
    case ZEPCTL_IOC_RELEASE_SNAPSHOT_NORET: return release_command(s, uarg, true);
    case ZEPCTL_IOC_SET_EXCEPTIONBITMAP:
        if (!copy_record_in(&rb, uarg))
            return -ZEP_EACCES;
        return set_exceptionbitmap(s, reinterpret_cast<void *>(rb.buf), rb.buflen);
    case ZEPCTL_IOC_GET_INCREMENTBITMAP:
        if (!copy_record_in(&rb, uarg))
            return -ZEP_EACCES;
        return get_incrementbitmap(s, reinterpret_cast<void *>(rb.buf), rb.buflen, ubuflen);
    case ZEPCTL_IOC_GET_SNAPSHOTBITMAP:
        if (!copy_record_in(&rb, uarg))
            return -ZEP_EACCES;
        return get_snapshotbitmap(s, reinterpret_cast<void *>(rb.buf), rb.buflen);
    case ZEPCTL_IOC_GET_DATA:
        if (!copy_record_in(&rb, uarg))
            return -ZEP_EACCES;
        return get_data(s, rb.start_pos, reinterpret_cast<void *>(rb.buf), rb.buflen, ubuflen);
    default: return -ZEP_EACCES;
    }
}

long zepctl_unlock_ioctl(kern::file *f, unsigned int cmd, unsigned long arg)
{
    if (zepctl_major == 0)
        return -1;
    void *uarg = reinterpret_cast<void *>(arg);
    pinned_session pin(f);
    session *s = pin.s;
    const bool for_unattached = cmd == ZEPCTL_IOC_INSTALL_DEV || cmd == ZEPCTL_IOC_INIT_DEV ||
                                cmd == ZEPCTL_IOC_SET_CTLPARAS || cmd == ZEPCTL_IOC_TARNEL_FINISH_NOTIFY;
    if (for_unattached != (s == nullptr))
        return -ZEP_EINVAL;
    switch (cmd) {
    case ZEPCTL_IOC_INSTALL_DEV: return install_dev(f, uarg);
    case ZEPCTL_IOC_INIT_DEV: return init_dev(f, uarg);
    case ZEPCTL_IOC_SET_CTLPARAS: return set_ctlparas(uarg);
    case ZEPCTL_IOC_TARNEL_FINISH_NOTIFY: return tarnel_finish_notify(uarg);
    case ZEPCTL_IOC_UNINSTALL_DEV: return uninstall_dev(f, s);
    case ZEPCTL_IOC_EXIT_DEV: return exit_dev(f, s);
    default: break;
    }
    // A command counts as a user of the session, so a teardown waits for it.
    session_user user(s);
    return session_command(s, cmd, uarg);
}

int zepctl_open(kern::inode * /*ino*/, kern::file *f)
{
    f->private_data = nullptr;
    return 0;
}

int zepctl_release(kern::inode * /*ino*/, kern::file *f)
{
    pinned_session pin(f);
    if (pin.s) {
        exit_dev(f, pin.s);
        detach_handle(f);
    }
    return 0;
}

ssize_t zepctl_read(kern::file *f, char *ubuf, size_t count, kern::loff_t * /*pos*/)
{
    pinned_session pin(f);
    if (!pin.s)
        return core_read(nullptr, ubuf, static_cast<std::uint32_t>(count));
    session_user user(pin.s);
    return core_read(pin.s, ubuf, static_cast<std::uint32_t>(count));
}

ssize_t zepctl_write(kern::file *f, const char *ubuf, size_t count, kern::loff_t * /*pos*/)
{
    pinned_session pin(f);
    if (!pin.s)
        return core_write(nullptr, ubuf, static_cast<std::uint32_t>(count));
    session_user user(pin.s);
    return core_write(pin.s, ubuf, static_cast<std::uint32_t>(count));
}

unsigned int zepctl_poll(kern::file * /*f*/, kern::poll_table * /*wait*/) { return 0; }

const kern::file_operations zepctl_ops = {
    .owner = &zepctl_module,
    .read = zepctl_read,
    .write = zepctl_write,
    .poll = zepctl_poll,
    .unlocked_ioctl = zepctl_unlock_ioctl,
    .open = zepctl_open,
    .release = zepctl_release,
};

}  // namespace

// ---- Module load and unload -------------------------------------------------------------

int zepctl_init()
{
    kern::printk("%s: Zep driver version %s\n", __func__, "1.3.17");
    const int cmajor = kern::__register_chrdev(0, 0, 256, "zepctl", &zepctl_ops);
    if (cmajor < 0)
        return cmajor;
    const int bmajor = kern::register_blkdev(0, "zepssbd");
    if (bmajor < 0) {
        kern::__unregister_chrdev(static_cast<unsigned>(cmajor), 0, 256, "zepctl");
        return bmajor;
    }
    zepctl_major = static_cast<std::uint32_t>(cmajor);
    zepssbd_major = static_cast<std::uint32_t>(bmajor);
    g_sess_head = nullptr;
    kern::spin_lock_init(&sess_lock);
    zep_proc_interface_init("backup");
    return 0;
}

// Destroys every session left (no handle and no snapshot device can be open), then
// unregisters what loading registered.
void zepctl_exit()
{
    zep_proc_interface_exit("backup");
    for (;;) {
        kern::spin_lock(&sess_lock);
        session *s = g_sess_head;
        kern::spin_unlock(&sess_lock);
        if (!s)
            break;
        wake_all_waiters(ctl_of(s));
        zep_down(s);
        stop_session(s);
        _destroy_session(s);
    }
    kern::spin_lock(&chg_mk_fn_lck);
    kern::vfree(g_devqueues);
    g_devqueues = nullptr;
    g_devqueues_count = 0;
    kern::spin_unlock(&chg_mk_fn_lck);
    kern::__unregister_chrdev(zepctl_major, 0, 256, "zepctl");
    kern::unregister_blkdev(zepssbd_major, "zepssbd");
    zepctl_major = 0;
    zepssbd_major = 0;
}

}  // namespace zepctl
