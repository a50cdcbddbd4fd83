// Front end of the live-restore driver: the request hook. The volume's queue gets zepctl_request
// as its submission function; each bio is classified against the sessions on the queue and
// handed to the engine's read and write paths or passed on to the function the hook replaced.
//
// A queue's replaced function is kept once per queue (hooked_queue), not per session: it goes
// back to the queue only when the last session on the queue leaves and the hook is still on
// top. While another driver's hook sits on top of ours, the record stays, so that bios that
// driver passes down still reach the function below us; a bio never goes back into our own hook.
#include <cerrno>
#include <new>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/uaccess.h"
#include "zepbmr/zepctl_shell.h"
#include "zepbmr/zepctl_shell_internal.h"

namespace zepbmr {

namespace {

// A queue the hook was put in, under sess_lock.
struct hooked_queue {
    kern::request_queue *q;
    kern::make_request_fn *saved;   // the function the hook replaced (may be null)
    int sessions;                   // sessions hooked on the queue
    bool handed_over;               // the queue was handed back at the end of a restore
    hooked_queue *next;
};

hooked_queue *g_hooked_queues = nullptr;

// sess_lock held.
hooked_queue *find_hooked(const kern::request_queue *q)
{
    for (hooked_queue *h = g_hooked_queues; h; h = h->next)
        if (h->q == q)
            return h;
    return nullptr;
}

// sess_lock held.
void forget_hooked(hooked_queue *gone)
{
    for (hooked_queue **pp = &g_hooked_queues; *pp; pp = &(*pp)->next) {
        if (*pp == gone) {
            *pp = gone->next;
            kern::kfree(gone);
            return;
        }
    }
}

// The queue's submission function, read under its lock as the block layer reads it.
kern::make_request_fn *current_fn(kern::request_queue *q)
{
    unsigned long flags;
    kern::spin_lock_irqsave(q->queue_lock, flags);
    kern::make_request_fn *fn = q->make_request_fn;
    kern::spin_unlock_irqrestore(q->queue_lock, flags);
    return fn;
}

// Where a bio of q goes on (sess_lock held): the function the hook replaced on q; without a
// record, the queue's own driver's function, the only one that cannot lead back here.
kern::make_request_fn *pass_on_fn(kern::request_queue *q)
{
    if (const hooked_queue *h = find_hooked(q))
        return h->saved;
    kern::make_request_fn *fn = current_fn(q);
    if (fn && fn != zepctl_request && kern::blk_queue_own_make_request_fn(q, fn))
        return fn;
    return q->own_make_request_fn;
}

kern::blk_qc_t pass_on(kern::make_request_fn *fn, kern::request_queue *q, kern::bio *bio)
{
    if (!fn || fn == zepctl_request) {
        kern::bio_io_error(bio);
        return kern::BLK_QC_T_NONE;
    }
    return fn(q, bio);
}

bool is_own_bio(const kern::bio *bio)
{
    return bio->bi_end_io == bio_end_io_func || bio->bi_end_io == bio_end_io_autorecovery;
}

bool serving_status(std::uint32_t st) { return st == SESS_TRACKING || st == SESS_SNAPSHOT || st == SESS_VOLRESTORE; }

// A cache flush: an empty flush, or one carried by a write ahead of its data.
bool is_flush(const kern::bio *bio)
{
    const unsigned int op = kern::bio_op(bio);
    return op == kern::REQ_OP_FLUSH || (op == kern::REQ_OP_WRITE && (bio->bi_opf & kern::REQ_PREFLUSH));
}

// A write durable once it completes: a resume must not restore its blocks over it either.
bool is_fua(const kern::bio *bio) { return kern::bio_op(bio) == kern::REQ_OP_WRITE && (bio->bi_opf & kern::REQ_FUA); }

enum class bio_place { outside, inside, straddles };

// An empty flush is not remapped: it names the volume it flushes, or the whole disk, which holds
// every volume on its queue.
bio_place flush_place(session *s, const kern::bio *bio)
{
    const kern::block_device *bdev = bio->bi_bdev;
    return bdev->bd_dev == ctl_of(s)->sess_dev || bdev->bd_contains == bdev ? bio_place::inside : bio_place::outside;
}

bio_place place_of(session *s, std::uint64_t first, std::uint64_t sectors)
{
    const std::uint64_t start = s->sect_start.load();
    const std::uint64_t end = start + s->sect_len.load();
    const std::uint64_t last = first + sectors;
    if (last <= start || first >= end)
        return bio_place::outside;
    return first >= start && last <= end ? bio_place::inside : bio_place::straddles;
}

// What became of a bio the engine looked at.
enum class verdict { pass_on, completed };

void complete_read(kern::bio *bio, int error)
{
    bio->bi_error = error;
    kern::bio_endio(bio);
}

// Status 4, the session referenced.
verdict restore_read(session *s, kern::bio *bio)
{
    if (!check_request(s, bio, 0))
        return verdict::pass_on;
    const std::int64_t got = _read_data(s, bio, 0);
    if (got == BLOCK_REFUSED) {
        complete_read(bio, -EIO);   // the block stays to be restored; the restore goes on
    } else if (got != bio->bi_iter.bi_size) {
        kern::printk("%s: qz105\n", "zepctl_request");
        zep_reset_status(s);
        complete_read(bio, -EIO);
    } else {
        complete_read(bio, 0);
    }
    return verdict::completed;
}

// A write with REQ_FUA has its blocks committed as restored before it is acknowledged: after its
// disk write when it restored them, before it goes on when they were restored already.
verdict restore_write(session *s, kern::bio *bio)
{
    if (check_request(s, bio, 0)) {
        const int ret = _write_data(s, bio);
        if (ret == WRITE_PASS_ON)
            return verdict::pass_on;
        if (ret < 0 && ret != BLOCK_REFUSED) {
            kern::printk("%s: qz106\n", "zepctl_request");
            zep_reset_status(s);
        }
        int error = ret < 0 ? -EIO : 0;
        if (!error && is_fua(bio) && commit_before_flush(s))
            error = -EIO;
        bio_endio_write(bio, error);
        return verdict::completed;
    }
    if (set_request_bitmap(s, bio) == 0) {
        if (!is_fua(bio) || commit_before_flush(s) == 0)
            return verdict::pass_on;
        bio_endio_write(bio, -EIO);
        return verdict::completed;
    }
    kern::printk("%s: qz107\n", "zepctl_request");
    zep_reset_status(s);
    bio_endio_write(bio, -ENOMEM);
    return verdict::completed;
}

// One session's part in a bio that lies inside it, the session referenced. A flush under live
// restore goes on (an empty one to the disk, one with data to the write path) once the restore's
// state it must keep is committed.
verdict serve_bio(session *s, kern::bio *bio, bool write)
{
    const std::uint32_t st = s->status.load();
    if (st == SESS_VOLRESTORE && is_flush(bio) && commit_before_flush(s)) {
        bio_endio_write(bio, -EIO);
        return verdict::completed;
    }
    if (st == SESS_VOLRESTORE && bio->bi_iter.bi_size == 0)
        return verdict::pass_on;
    if (st == SESS_VOLRESTORE)
        return write ? restore_write(s, bio) : restore_read(s, bio);
    if (write && (st == SESS_TRACKING || st == SESS_SNAPSHOT))
        _write_data(s, bio);
    return verdict::pass_on;
}

}  // namespace

// ---- The hook -----------------------------------------------------------------------------

kern::blk_qc_t zepctl_request(kern::request_queue *q, kern::bio *bio)
{
    if (is_own_bio(bio)) {
        auto *rec = static_cast<zep_completion *>(bio->bi_private);
        if (rec && rec->prq == q && rec->org_request_fn && rec->org_request_fn != zepctl_request)
            return rec->org_request_fn(q, bio);
    }
    const std::uint64_t sectors = bio->bi_iter.bi_size / SECTOR_SIZE;
    const std::uint64_t first = bio->bi_iter.bi_sector;
    const bool write = kern::bio_data_dir(bio) == kern::WRITE;
    const bool empty_flush = bio->bi_iter.bi_size == 0 && is_flush(bio);

    kern::spin_lock(&sess_lock);
    kern::make_request_fn *fn = pass_on_fn(q);
    session *s = (sectors == 0 && !empty_flush) || is_own_bio(bio) ? nullptr : g_sess_head;
    while (s) {
        sess_ctl *ctl = ctl_of(s);
        const std::uint32_t st = s->status.load();
        bio_place place = bio_place::outside;
        if (ctl->sess_prq == q && empty_flush && st == SESS_VOLRESTORE)
            place = flush_place(s, bio);
        else if (ctl->sess_prq == q && !empty_flush && serving_status(st))
            place = place_of(s, first, sectors);
        if (place == bio_place::outside) {
            s = s->next;
            continue;
        }
        if (place == bio_place::straddles) {
            // Part of it would pass the session unrestored or untracked.
            kern::spin_unlock(&sess_lock);
            write ? bio_endio_write(bio, -EIO) : complete_read(bio, -EIO);
            return kern::BLK_QC_T_NONE;
        }
        if (!write && st != SESS_VOLRESTORE)
            break;
        kern::atomic_inc(&ctl->sess_usercnt);
        kern::spin_unlock(&sess_lock);
        const verdict v = serve_bio(s, bio, write);
        kern::spin_lock(&sess_lock);
        zep_user_put_locked(s);
        if (v == verdict::completed) {
            kern::spin_unlock(&sess_lock);
            return kern::BLK_QC_T_NONE;
        }
        fn = pass_on_fn(q);
        // A session detached meanwhile has no successor any more: the walk starts again (the
        // engine's marks and copies, and the commits, for sessions met again are made already).
        s = ctl->sess_unlinked ? g_sess_head : s->next;
    }
    kern::spin_unlock(&sess_lock);
    return pass_on(fn, q, bio);
}

// A write completed here, once or after the maintenance thread resubmitted it: its submitter's
// completion runs exactly once either way (the resubmission put the bio's own end-of-I/O back
// without completing it).
void bio_endio_write(kern::bio *bio, int error)
{
    bio->bi_error = error;
    kern::bio_endio(bio);
}

// The first session on a queue saves the function it replaces; a later one joins the queue's
// record. A record left by a queue handed back at the end of a restore is taken up again.
int _insert_zepctl_requestfn(session *s)
{
    if (!s)
        return -EINVAL;
    sess_ctl *ctl = ctl_of(s);
    if (ctl->sess_prq)
        return -EEXIST;
    kern::request_queue *q = kern::bdev_get_queue(ctl->sess_targetdev);
    if (!q)
        return -ENODEV;
    ctl->sess_pages4dev = std::min(ctl->sess_pages4dev.load(), get_queue_max_sectors(q));
    void *mem = kern::kzalloc(sizeof(hooked_queue), kern::GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    unsigned long flags;
    kern::spin_lock(&sess_lock);
    kern::spin_lock_irqsave(q->queue_lock, flags);
    hooked_queue *h = find_hooked(q);
    const bool first = h == nullptr;
    if (first) {
        h = new (mem) hooked_queue{q, nullptr, 0, false, g_hooked_queues};
        g_hooked_queues = h;
        mem = nullptr;
    }
    if (first || h->handed_over) {
        if (q->make_request_fn != zepctl_request)
            h->saved = q->make_request_fn;
        q->make_request_fn = zepctl_request;
        h->handed_over = false;
    }
    h->sessions++;
    ctl->sess_prq = q;
    ctl->sess_org_request_fn = h->saved;
    kern::spin_unlock_irqrestore(q->queue_lock, flags);
    kern::spin_unlock(&sess_lock);
    kern::kfree(mem);
    return 0;
}

// sess_lock held. The last session to leave a queue gives the queue its function back, when the
// hook is still on top.
void _delete_zepctl_requestfn(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::request_queue *q = ctl->sess_prq;
    if (!q)
        return;
    hooked_queue *h = find_hooked(q);
    if (h && --h->sessions == 0) {
        unsigned long flags;
        kern::spin_lock_irqsave(q->queue_lock, flags);
        const bool on_top = q->make_request_fn == zepctl_request;
        if (on_top && h->saved)
            q->make_request_fn = h->saved;
        kern::spin_unlock_irqrestore(q->queue_lock, flags);
        if ((on_top && h->saved) || h->handed_over)
            forget_hooked(h);
    }
    ctl->sess_org_request_fn = nullptr;
    ctl->sess_prq = nullptr;
}

// At unload, the records of queues no session is on any more: a queue where the hook is on top
// again (the driver that sat on it has left) gets its function back; where another driver's hook
// is still on top nothing can take ours out of its chain.
void forget_hooked_queues()
{
    kern::spin_lock(&sess_lock);
    while (hooked_queue *h = g_hooked_queues) {
        unsigned long flags;
        kern::spin_lock_irqsave(h->q->queue_lock, flags);
        if (h->q->make_request_fn == zepctl_request && h->saved)
            h->q->make_request_fn = h->saved;
        kern::spin_unlock_irqrestore(h->q->queue_lock, flags);
        forget_hooked(h);
    }
    kern::spin_unlock(&sess_lock);
}

std::uint32_t get_queue_max_sectors(kern::request_queue *q)
{
    const std::uint32_t bytes = q->limits.max_sectors * SECTOR_SIZE;
    const std::uint32_t pages = (bytes + BU_PAGE_SIZE - 1) / BU_PAGE_SIZE;
    return std::min<std::uint32_t>(pages, q->limits.max_segments);
}

// Where the driver's own bios of the session's volume go once they pass the hook.
void own_bio_path(session *s, zep_completion *rec)
{
    kern::request_queue *q = ctl_of(s)->sess_prq;
    rec->prq = q;
    rec->org_request_fn = nullptr;
    if (!q)
        return;
    kern::spin_lock(&sess_lock);
    if (const hooked_queue *h = find_hooked(q))
        rec->org_request_fn = h->saved;
    kern::spin_unlock(&sess_lock);
}

// ---- The hand-over at the end of a restore --------------------------------------------------

namespace {

constexpr std::uint32_t MAX_DEVQUEUES = MAX_SESSIONS;

bool restore_or_snapshot_in_force()
{
    for (session *s = g_sess_head; s; s = s->next) {
        const std::uint32_t st = s->status.load();
        if (st == SESS_SNAPSHOT || st == SESS_VOLRESTORE)
            return true;
    }
    return false;
}

std::uint32_t hooked_sessions()
{
    std::uint32_t n = 0;
    for (session *s = g_sess_head; s; s = s->next)
        n += ctl_of(s)->sess_prq ? 1 : 0;
    return n;
}

// Fills one record per hooked session, newest first, with the queue's function as found before
// anything was handed back; then hands each queue whose function is still the hook back to the
// function it replaced, ending the tracking of the sessions on it (sess_lock held).
void hand_back_queues(devqueueinfo *table)
{
    std::uint32_t i = 0;
    for (session *s = g_sess_head; s; s = s->next) {
        sess_ctl *ctl = ctl_of(s);
        kern::request_queue *q = ctl->sess_prq;
        if (!q)
            continue;
        hooked_queue *h = find_hooked(q);
        unsigned long flags;
        kern::spin_lock_irqsave(q->queue_lock, flags);
        kern::make_request_fn *cur = q->make_request_fn;
        for (std::uint32_t j = 0; j < i; ++j)   // a queue met before: as found then
            if (table[j].queue == reinterpret_cast<std::uint64_t>(q))
                cur = reinterpret_cast<kern::make_request_fn *>(table[j].fn);
        kern::make_request_fn *saved = h ? h->saved : ctl->sess_org_request_fn;
        kern::printk("%s: Volume [%d:%d] request_queue[%p] info: current function: %p, saved original function: %p, zepctl function: %p.\n",
                     "end_volrestore", static_cast<int>(ctl->sess_dev >> 20), static_cast<int>(ctl->sess_dev & 0xFFFFF),
                     static_cast<void *>(q), reinterpret_cast<void *>(cur), reinterpret_cast<void *>(saved),
                     reinterpret_cast<void *>(zepctl_request));
        table[i] = devqueueinfo{reinterpret_cast<std::uint64_t>(q), reinterpret_cast<std::uint64_t>(saved),
                                reinterpret_cast<std::uint64_t>(cur)};
        if (q->make_request_fn == zepctl_request && saved)
            q->make_request_fn = saved;
        if (h)
            h->handed_over = true;
        kern::spin_unlock_irqrestore(q->queue_lock, flags);
        // The session's hook goes with the queue, which may carry other volumes of the disk: a
        // session that tracks would miss every write from now on, so its tracking ends here and
        // its next snapshot starts afresh (and hooks the queue again).
        std::uint32_t tracking = SESS_TRACKING;
        s->status.compare_exchange_strong(tracking, SESS_INIT);
        ++i;
    }
}

}  // namespace

// Refused while a snapshot or restore is in force: the hook would be taken from under it. The
// table is checked against the hooked sessions before any queue changes.
long end_volrestore(void *uarg)
{
    devqueues dq;
    if (kern::copy_from_user(&dq, uarg, sizeof(dq)))
        return -EACCES;
    if (dq.size == 0 || dq.size > MAX_DEVQUEUES) {
        kern::printk("%s: Allocate memory failed...\n", "end_volrestore");
        return -ENOMEM;
    }
    const std::size_t bytes = std::size_t{dq.size} * sizeof(devqueueinfo);
    auto *table = static_cast<devqueueinfo *>(kern::kzalloc(bytes, kern::GFP_KERNEL));
    if (!table) {
        kern::printk("%s: Allocate memory failed...\n", "end_volrestore");
        return -ENOMEM;
    }
    kern::spin_lock(&sess_lock);
    long ret = 0;
    const std::uint32_t hooked = hooked_sessions();
    if (restore_or_snapshot_in_force()) {
        ret = -EBUSY;
    } else if (hooked > dq.size) {
        kern::printk("%s: Hook volumes number[%d] bigger than memory allocate number[%d].\n", "end_volrestore",
                     static_cast<int>(dq.size + 1), static_cast<int>(dq.size));
        ret = -ENOMEM;
    } else {
        hand_back_queues(table);
    }
    kern::spin_unlock(&sess_lock);
    if (ret == 0) {
        dq.count = hooked;
        const unsigned long left = kern::copy_to_user(reinterpret_cast<void *>(dq.queues), table, bytes);
        ret = left ? static_cast<long>(left) : static_cast<long>(kern::copy_to_user(uarg, &dq, sizeof(dq)));
    }
    kern::kfree(table);
    return ret;
}

}  // namespace zepbmr
