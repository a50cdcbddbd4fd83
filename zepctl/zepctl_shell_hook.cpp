// Front end of the snapshot driver: the request-function hook. Writes to a protected volume pass
// through zepctl_request on their way to the volume's own submission function; this file also
// takes over the queues of a finished live restore, whose hooks it splices out of the chain.
#include <algorithm>
#include <cerrno>

#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/uaccess.h"
#include "zepctl_shell.h"
#include "zepctl_shell_internal.h"

namespace zepctl {

// ---- The request-function hook ----------------------------------------------------------

unsigned get_queue_max_sectors(kern::request_queue *q)
{
    const unsigned by_sectors =
        (kern::queue_max_sectors(q) * SECTOR_SIZE + BU_PAGE_SIZE - 1) / BU_PAGE_SIZE;
    return std::min(by_sectors, static_cast<unsigned>(kern::queue_max_segments(q)));
}

kern::spinlock_t chg_mk_fn_lck;

// The last hand-over table of the live-restore driver (under chg_mk_fn_lck).
devqueueinfo *g_devqueues = nullptr;
std::uint32_t g_devqueues_count = 0;

namespace {

constexpr unsigned MAX_PAGES_PER_BIO = 256;
constexpr std::uint32_t MAX_DEVQUEUES = 255;

// A record's saved function is kept only when it is the entry of a submission function the
// block layer knows; anything else from the agent is ignored. Where a record is applied to a
// queue, its saved function must moreover be that queue's own (see own_fn): a function of
// another queue, such as the snapshot device's, would hand the volume's bios to a driver that
// does not know them.
kern::make_request_fn *fn_of(std::uint64_t address) { return reinterpret_cast<kern::make_request_fn *>(address); }

// Whether a record may put its saved function below the hook of q: only the function q's own
// driver gave it, never the hook itself.
bool own_fn(const kern::request_queue *q, kern::make_request_fn *saved)
{
    return saved != zepctl_request && kern::blk_queue_own_make_request_fn(q, saved);
}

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

// Queues whose last session left while another driver's hook sat on top of ours: that driver
// still passes their bios down into our hook, which passes them on to the function it replaced
// (under sess_lock). A new session on such a queue takes the function over instead of hooking
// the queue a second time.
struct kept_queue {
    kern::request_queue *q;
    kern::make_request_fn *fn;
};
kept_queue g_kept_queues[MAX_DEVQUEUES];

kept_queue *kept_on(const kern::request_queue *q)
{
    for (kept_queue &k : g_kept_queues)
        if (k.q == q)
            return &k;
    return nullptr;
}

// sess_lock and the queue's lock held. A queue has one kept function at most.
void keep_queue(kern::request_queue *q, kern::make_request_fn *fn)
{
    kept_queue *k = kept_on(q);
    for (kept_queue &free_slot : g_kept_queues)
        if (!k && !free_slot.q)
            k = &free_slot;
    if (k)
        *k = kept_queue{q, fn};
}

// The function saved by the sessions hooked on q, or kept for it (sess_lock held).
kern::make_request_fn *saved_fn_on(kern::request_queue *q)
{
    for (session *s = g_sess_head; s; s = s->next)
        if (ctl_of(s)->sess_prq == q && ctl_of(s)->sess_org_request_fn)
            return ctl_of(s)->sess_org_request_fn;
    const kept_queue *k = kept_on(q);
    return k ? k->fn : nullptr;
}

// A snapshot whose service is stopped keeps its change tracking: the engine marks the write
// without preserving it.
bool session_tracks(session *s)
{
    const std::uint32_t status = s->status;
    return status == SESS_TRACKING || status == SESS_SNAPSHOT;
}

}  // namespace

kern::make_request_fn *own_fn_under_hook(kern::request_queue *q)
{
    kern::spin_lock(&sess_lock);
    kern::make_request_fn *fn = saved_fn_on(q);
    unsigned long flags;
    kern::spin_lock_irqsave(q->queue_lock, flags);
    const bool on_top = q->make_request_fn == zepctl_request;
    kern::spin_unlock_irqrestore(q->queue_lock, flags);
    kern::spin_unlock(&sess_lock);
    return on_top && kern::blk_queue_own_make_request_fn(q, fn) ? fn : nullptr;
}

// The submission function of a hooked queue: a tracked write goes through the copy-before-write
// of every session it overlaps, then every bio goes on to the function the hook saved. sess_lock
// is taken inside and dropped around each session's copy-before-write.
kern::blk_qc_t zepctl_request(kern::request_queue *q, kern::bio *bio)
{
    kern::make_request_fn *org = nullptr;
    const bool tracked = is_tracked_write(bio);

    kern::spin_lock(&sess_lock);
    for (session *s = g_sess_head; s;) {
        sess_ctl *ctl = ctl_of(s);
        if (ctl->sess_prq != q) {
            s = s->next;
            continue;
        }
        if (!org)
            org = ctl->sess_org_request_fn;
        if (!tracked) {
            if (org)
                break;
            s = s->next;
            continue;
        }
        if (!write_overlaps_session(s, bio) || !session_tracks(s)) {
            s = s->next;
            continue;
        }
        kern::atomic_inc(&ctl->sess_usercnt);
        kern::spin_unlock(&sess_lock);
        zepbitmap_spin_lock(s);
        deal_request(s, bio, bio->bi_iter.bi_size);
        zepbitmap_spin_unlock(s);
        kern::spin_lock(&sess_lock);
        // A session taken off the list meanwhile no longer leads to the rest of it: the scan
        // starts again from the head. The sessions it meets again already hold the write's
        // blocks as preserved and changed, so going through them once more costs no I/O.
        session *next = ctl->sess_unlinked ? g_sess_head : s->next;
        kern::atomic_dec(&ctl->sess_usercnt);
        s = next;
    }
    // The session that held the queue's function may have left while the lock was dropped for
    // a session's copy-before-write (the function then went to a session already passed), or
    // the queue has no session left and its function is kept.
    if (!org)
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
    bio->bi_error = -EIO;
    kern::bio_endio(bio);
    return 0;
}

int _insert_zepctl_requestfn(session *s)
{
    if (!s)
        return -EINVAL;
    sess_ctl *ctl = ctl_of(s);
    if (ctl->sess_prq)
        return -EEXIST;
    kern::request_queue *q = ctl->sess_targetdev && ctl->sess_targetdev->bd_disk
                                 ? ctl->sess_targetdev->bd_disk->queue
                                 : nullptr;
    if (!q)
        return -ENODEV;
    ctl->sess_pages4dev = std::min(MAX_PAGES_PER_BIO, get_queue_max_sectors(q));

    unsigned long flags;
    kern::spin_lock(&chg_mk_fn_lck);
    kern::spin_lock(&sess_lock);
    kern::spin_lock_irqsave(q->queue_lock, flags);
    // Keep the hook of a finished restore driver out of the chain.
    for (std::uint32_t i = 0; i < g_devqueues_count; ++i) {
        const devqueueinfo &r = g_devqueues[i];
        if (r.queue == reinterpret_cast<std::uint64_t>(q) && own_fn(q, fn_of(r.saved_fn)) &&
            q->make_request_fn == fn_of(r.fn) && q->make_request_fn != zepctl_request)
            q->make_request_fn = fn_of(r.saved_fn);
    }
    // Another session hooked on this queue already leads bios into the hook.
    bool hooked = false;
    for (session *p = g_sess_head; p && !hooked; p = p->next)
        hooked = p != s && ctl_of(p)->sess_prq == q;
    ctl->sess_prq = q;
    kept_queue *kept = kept_on(q);
    if (hooked) {
        ctl->sess_org_request_fn = nullptr;
    } else if (kept) {   // the hook is in the chain already, below another driver's
        ctl->sess_org_request_fn = kept->fn;
        *kept = kept_queue{};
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
// queue, the function passes to one of them, so their writes go on being tracked. The last one
// gives the queue its function back only when the hook is on top; below another driver's hook
// the function is kept for the bios that driver passes down.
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
        else if (q->make_request_fn == zepctl_request)
            q->make_request_fn = org;
        else
            keep_queue(q, org);
    }
    kern::spin_unlock_irqrestore(q->queue_lock, flags);
    ctl->sess_org_request_fn = nullptr;
    ctl->sess_prq = nullptr;
    ctl->sess_pages4dev = 0;
    kern::spin_unlock(&sess_lock);
}

// At unload: queues where the hook is on top again get their function back; where another
// driver's hook is still on top nothing can take ours out of its chain.
void release_kept_queues()
{
    kern::spin_lock(&sess_lock);
    for (kept_queue &k : g_kept_queues) {
        if (!k.q)
            continue;
        unsigned long flags;
        kern::spin_lock_irqsave(k.q->queue_lock, flags);
        if (k.q->make_request_fn == zepctl_request)
            k.q->make_request_fn = k.fn;
        kern::spin_unlock_irqrestore(k.q->queue_lock, flags);
        k = kept_queue{};
    }
    kern::spin_unlock(&sess_lock);
}

// ---- The hand-over from the restore driver ----------------------------------------------

namespace {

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
        // A session never passes bios back into its own hook, nor to another queue's function;
        // the queue's own function goes back to the hook only where the restore driver found
        // the hook when it hooked the queue, and this session is still hooked on it.
        kern::make_request_fn *cur = q->make_request_fn;
        kern::make_request_fn *saved = fn_of(r.saved_fn);
        if (cur == fn_of(r.fn) && cur == zepctl_request) {
            if (own_fn(q, saved))
                ctl->sess_org_request_fn = saved;
        } else if (cur == fn_of(r.fn)) {
            if (saved == zepctl_request || own_fn(q, saved))
                q->make_request_fn = saved;
        } else if (fn_of(r.fn) == ctl->sess_org_request_fn && own_fn(q, saved)) {
            ctl->sess_org_request_fn = saved;
        }
        kern::spin_unlock_irqrestore(q->queue_lock, flags);
    }
}

}  // namespace

// Takes over the queues of a finished live restore. The table is bounded and every saved
// function in it is vetted before it can ever be called.
int tarnel_finish_notify(const void *uarg)
{
    devqueues h;
    if (kern::copy_from_user(&h, uarg, sizeof(h))) {
        g_autorecovery_address = 0;
        return -EACCES;
    }
    if (h.size > MAX_DEVQUEUES || h.count > h.size)
        return -EINVAL;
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

}  // namespace zepctl
