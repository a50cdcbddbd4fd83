// The snapshot engine: change-tracking bitmaps, the snapshot lifecycle and the tracking chain.
//
// Lock order: sess_sem (zep_down) -> sess_bitmaplock -> sess_requestlock; the whole order is at
// the top of zepctl_shell.h. Bitmaps and queued units are freed only after wait4request, which
// returns with sess_bitmaplock held and no copy in flight.
#include "zepctl_core.h"

#include <cerrno>
#include <cstring>

#include "kern/printk.h"
#include "zepctl_core_internal.h"

namespace zepctl {

namespace {

// The volinfo the agent receives for the current snapshot. Zero-filled first so that no host
// memory (padding included) reaches the agent.
void fill_volinfo(session *s, volinfo *vi)
{
    sess_core *c = core_of(s);
    std::memset(vi, 0, sizeof(*vi));
    vi->mode = c->sess_bitmap_oldincrement ? VOLMODE_INCREMENT : VOLMODE_NO_INCREMENT;
    std::memcpy(vi->uuid, c->sess_parent_uuid, sizeof(vi->uuid));
    vi->volume_len = static_cast<std::int64_t>(volume_bytes(s));
    vi->start_pos = s->sect_start * SECTOR_SIZE;
    vi->zepssbd_major = zepssbd_major;
    vi->zepssbd_minor = sess_hasbd(s) ? c->sess_zepssbd_minor : 0;
    vi->size4bit = size4bit;
    vi->bitmap_len = s->zepbitmap_len;
}

std::uint8_t *alloc_bitmap(std::uint32_t len)
{
    auto *bm = static_cast<std::uint8_t *>(zep_vmalloc(len));
    if (bm)
        zep_memset(bm, 0, static_cast<std::int32_t>(len));
    return bm;
}

// Frees every unit of the session queue and the cached unit (sess_bitmaplock held).
void free_queued_units(session *s)
{
    void *bu = s->bu_head;
    bu_forget_queue(s);
    while (bu) {
        void *next = get_bu_next(bu);
        free_bu(bu);
        zep_atomic_dec(&s->bu_count);
        bu = next;
    }
    zep_atomic_set(&s->bu_count, 0);
    free_bu(s->bu_cache);
    s->bu_cache = nullptr;
}

// The old increment and the exception bitmap may be one buffer; each is freed only when it is
// not the other one, and its pointer is cleared in any case.
void free_oldincrement(sess_core *c)
{
    if (c->sess_bitmap_oldincrement != c->sess_bitmap_exception)
        zep_vfree(c->sess_bitmap_oldincrement);
    c->sess_bitmap_oldincrement = nullptr;
}

void free_exception(sess_core *c)
{
    if (c->sess_bitmap_exception != c->sess_bitmap_oldincrement)
        zep_vfree(c->sess_bitmap_exception);
    c->sess_bitmap_exception = nullptr;
}

void free_bdchanged(sess_core *c)
{
    zep_vfree(c->sess_bitmap_bdchanged);
    c->sess_bitmap_bdchanged = nullptr;
}

// Folds the blocks of the previous cycle into the current increment, so that a backup relative
// to the unchanged parent uuid still finds them (sess_bitmaplock held).
void fold_oldincrement(session *s, std::uint32_t len)
{
    sess_core *c = core_of(s);
    if (!c->sess_bitmap_increment || !c->sess_bitmap_oldincrement)
        return;
    for (std::uint32_t i = 0; i < len; ++i)
        c->sess_bitmap_increment[i] |= c->sess_bitmap_oldincrement[i];
}

void free_request_slot(session *s, std::uint32_t new_status)
{
    sess_core *c = core_of(s);
    zeprequest_spin_lock(s);
    zep_kfree(c->sess_request_buf);
    c->sess_request_buf = nullptr;
    c->sess_request_pos = REQUEST_POS_NONE;
    zep_set_mb(&c->request_status, new_status);
    zep_set_mb(&c->flush_status, 0);
    zeprequest_spin_unlock(s);
}

// Unbinds the session after a failed snapshot step: closes the volume, clears its geometry and
// unhooks the queue, then leaves sess_sem (held on entry, released on return).
int close_and_fail(session *s, int err)
{
    zep_blkdev_put(s);
    s->sect_start = 0;
    s->sect_len = 0;
    s->zepbitmap_len = 0;
    _delete_zepctl_requestfn(s);
    zep_up(s);
    return err;
}

// Returns the session to the state after install and opens its volume afresh. On failure the
// session has left sess_sem.
int rebind_from_scratch(session *s)
{
    _reinit_sessstatus(s);
    int ret = zep_bdget(s);
    if (ret) {
        _delete_zepctl_requestfn(s);
        zep_up(s);
    }
    return ret;
}

}  // namespace

void wake_agent_reader(session *s)
{
    if (zep_waitqueue_active(s))
        zep_wake_up_all(s);
}

// The snapshot stopped being served outside a release: readers of the snapshot waiting for the
// agent (for the request slot or for its data) check again and give up instead of sleeping out
// their time-out.
void wake_snapshot_waiters(session *s)
{
    zep_wake_up_all(s);
    zep_wake_up_buf(s);
}

void invalidate_snapshot(session *s)
{
    zep_set_mb(&s->status, SESS_INIT);
    wake_snapshot_waiters(s);
}

// ---- Bitmaps ----------------------------------------------------------------------------

std::uint32_t get_zepbitmap_len(session *s)
{
    return static_cast<std::uint32_t>((s->sect_len + SECTORS_PER_BITMAP_BYTE - 1) /
                                      SECTORS_PER_BITMAP_BYTE);
}

int sess_bdreadonly(session *s) { return core_of(s)->sess_bitmap_bdchanged == nullptr ? 1 : 0; }

int get_incrementbitmap(session *s, void *ubuf, std::uint32_t len, void * /*ulen_out*/)
{
    sess_core *c = core_of(s);
    int ret = 0;
    zep_down(s);
    if (s->status != SESS_SNAPSHOT) {
        ret = -EINVAL;
    } else if (!c->sess_bitmap_oldincrement || len != s->zepbitmap_len) {
        ret = -1;
    } else {
        auto *tmp = static_cast<std::uint8_t *>(zep_vmalloc(len));
        if (!tmp) {
            ret = -ENOMEM;
        } else {
            zep_memcpy(tmp, c->sess_bitmap_oldincrement, static_cast<std::int32_t>(len));
            if (const std::uint8_t *bdc = c->sess_bitmap_bdchanged)
                for (std::uint32_t i = 0; i < len; ++i)
                    tmp[i] |= bdc[i];
            ret = zep_copy_to_user(ubuf, tmp, len) ? -EACCES : 0;
            zep_vfree(tmp);
        }
    }
    zep_up(s);
    return ret;
}

int set_exceptionbitmap(session *s, const void *ubuf, std::uint32_t len)
{
    sess_core *c = core_of(s);
    zep_down(s);
    if (len != s->zepbitmap_len || s->status != SESS_SNAPSHOT) {
        zep_up(s);
        return -EINVAL;
    }
    auto *bm = static_cast<std::uint8_t *>(zep_vmalloc(len));
    if (!bm) {
        zep_up(s);
        return -ENOMEM;
    }
    if (zep_copy_from_user(bm, ubuf, len)) {
        zep_vfree(bm);
        zep_up(s);
        return -EACCES;
    }
    zepbitmap_spin_lock(s);
    std::uint8_t *old = c->sess_bitmap_exception;
    c->sess_bitmap_exception = bm;
    zep_set_mb(&c->flush_status, 1);
    wake_agent_reader(s);
    zepbitmap_spin_unlock(s);
    if (old != c->sess_bitmap_oldincrement)
        zep_vfree(old);
    zep_up(s);
    return 0;
}

int get_snapshotbitmap(session *s, void *ubuf, std::uint32_t len)
{
    sess_core *c = core_of(s);
    int ret;
    zep_down(s);
    if (s->status != SESS_SNAPSHOT || !c->sess_bitmap_bdchanged) {
        kern::printk("%s: The device is not in snapshot status.\n", __func__);
        ret = -1;
    } else if (len != s->zepbitmap_len) {
        ret = -EINVAL;
    } else {
        ret = zep_copy_to_user(ubuf, c->sess_bitmap_bdchanged, len) ? -EACCES : 0;
    }
    zep_up(s);
    return ret;
}

int get_verifyinfo(session *s, void *uvolinfo)
{
    int ret;
    zep_down(s);
    if (s->status != SESS_TRACKING && s->status != SESS_SNAPSHOT) {
        ret = -ENOENT;
    } else {
        volinfo vi;
        std::memset(&vi, 0, sizeof(vi));
        std::memcpy(vi.uuid, core_of(s)->sess_parent_uuid, sizeof(vi.uuid));
        vi.volume_len = static_cast<std::int64_t>(volume_bytes(s));
        vi.start_pos = s->sect_start * SECTOR_SIZE;
        ret = zep_copy_to_user(uvolinfo, &vi, sizeof(vi)) ? -EIO : 0;
    }
    zep_up(s);
    return ret;
}

// ---- Lifecycle --------------------------------------------------------------------------

std::size_t get_core_size() { return sizeof(sess_core); }

int init_sess_core(session *s)
{
    bool used[MAX_SESSIONS + 1] = {};
    for (session *p = g_sess_head; p; p = p->next)
        if (p->core && p->core->sess_zepssbd_minor <= MAX_SESSIONS)
            used[p->core->sess_zepssbd_minor] = true;
    std::uint32_t minor = 1;
    while (minor <= MAX_SESSIONS && (used[minor] || ssbd_minor_taken(minor)))
        ++minor;
    if (minor > MAX_SESSIONS)
        return -EEXIST;

    sess_core *c = core_of(s);
    std::memset(static_cast<void *>(c), 0, sizeof(*c));
    c->sess_zepssbd_minor = minor;
    c->sess_request_pos = REQUEST_POS_NONE;
    zep_set_mb(&c->request_status, REQ_IDLE);
    return 0;
}

// Clears the engine's half of the session back to the state after install. Called from
// wait4request with sess_bitmaplock held and no copy in flight; releases the lock.
void reinit_sess_core(session *s)
{
    sess_core *c = core_of(s);
    free_queued_units(s);
    zep_vfree(c->sess_bitmap_increment);
    c->sess_bitmap_increment = nullptr;
    free_oldincrement(c);
    free_exception(c);
    free_bdchanged(c);
    c->sess_change_count = 0;
    std::memset(c->sess_parent_uuid, 0, sizeof(c->sess_parent_uuid));
    std::memset(c->sess_old_uuid, 0, sizeof(c->sess_old_uuid));
    zepbitmap_spin_unlock(s);

    free_request_slot(s, REQ_IDLE);
}

namespace {

// A take on a session whose snapshot is live: the agent gets the snapshot's volinfo and is told
// whether it is in use (sess_sem held on entry, released on return). A live snapshot is never
// torn down because the agent's buffer was bad.
int report_live_snapshot(session *s, void *uout)
{
    volinfo out;
    fill_volinfo(s, &out);
    bool copied = zep_copy_to_user(uout, &out, sizeof(out)) == 0;
    bool in_use = zep_get_ssbd_refcnt(s) != 0;
    zep_up(s);
    if (!copied)
        return -EACCES;
    if (in_use) {
        kern::printk("%s: The snapshot exists and is used by other programs.\n", "take_snapshot");
        return -EBUSY;
    }
    return -EEXIST;
}

// Sets the take's flags and sends a session that cannot go on tracking back to INIT, bound to its
// volume afresh (sess_sem held; on failure the session has left it).
int prepare_take(session *s, const volinfo *in, unsigned variant)
{
    sess_core *c = core_of(s);
    if (variant & TAKE_ONLYTRACK)
        s->onlytrack = 1;
    if (variant & TAKE_NOFREEZE)
        s->nofreeze = 1;
    if (s->status == SESS_TRACKING &&
        (sess_needinit(s) || !c->sess_bitmap_increment ||
         in->volume_len != static_cast<std::int64_t>(volume_bytes(s)))) {
        kern::printk("%s: Set the session status to INIT\n", "take_snapshot");
        zep_set_mb(&s->status, SESS_INIT);
    }
    if (s->status == SESS_INIT) {
        if (int ret = rebind_from_scratch(s))
            return ret;
    }
    return 0;
}

// The two bitmaps a new snapshot starts with.
struct cycle_bitmaps {
    std::uint8_t *increment;
    std::uint8_t *bdchanged;
};

void free_cycle_bitmaps(const cycle_bitmaps &bm)
{
    zep_vfree(bm.increment);
    zep_vfree(bm.bdchanged);
}

// Allocates the bitmaps of the new snapshot (sess_sem held; on failure the session is unbound and
// has left it).
int alloc_cycle_bitmaps(session *s, std::uint32_t len, cycle_bitmaps *bm)
{
    if (len == 0)
        return close_and_fail(s, -EINVAL);
    bm->increment = alloc_bitmap(len);
    if (!bm->increment)
        return close_and_fail(s, -ENOMEM);
    bm->bdchanged = alloc_bitmap(len);
    if (!bm->bdchanged) {
        zep_vfree(bm->increment);
        return close_and_fail(s, -ENOMEM);
    }
    return 0;
}

// Gives the session the request slot's buffer when it has none yet, announcing the snapshot to
// the agent. False when there is no memory for it.
bool ensure_request_buf(session *s)
{
    sess_core *c = core_of(s);
    zeprequest_spin_lock(s);
    bool need_buffer = c->sess_request_buf == nullptr;
    zeprequest_spin_unlock(s);
    if (need_buffer) {
        auto *buf = static_cast<std::uint8_t *>(zep_kmalloc(size4bit, ZEP_GFP_KERNEL));
        if (!buf)
            return false;
        zeprequest_spin_lock(s);
        c->sess_request_buf = buf;
        c->sess_request_pos = REQUEST_POS_NONE;
        zep_set_mb(&c->request_status, REQ_SNAPSHOT_TAKEN);
        zep_set_mb(&c->flush_status, 0);
        zeprequest_spin_unlock(s);
    }
    return true;
}

// Drops what the previous snapshot left: its queued units and bitmaps (sess_bitmaplock taken
// through wait4request, released on return).
void drop_previous_cycle(session *s, std::uint32_t len)
{
    sess_core *c = core_of(s);
    wait4request(s);
    free_queued_units(s);
    // An old increment still here was never backed up: keep its blocks in the chain.
    fold_oldincrement(s, len);
    free_oldincrement(c);
    free_exception(c);
    free_bdchanged(c);
    zepbitmap_spin_unlock(s);
}

// The snapshot instant: the increment bitmap is swapped while the file system is frozen, so
// every later write meets copy-before-write.
void switch_bitmaps(session *s, const volinfo *in, const cycle_bitmaps &bm)
{
    sess_core *c = core_of(s);
    std::uint8_t *unused_bdchanged = nullptr;
    zepbitmap_spin_lock(s);
    c->sess_bitmap_oldincrement = c->sess_bitmap_increment;
    c->sess_bitmap_exception = nullptr;
    c->sess_bitmap_increment = bm.increment;
    if (in->mode == 0)
        c->sess_bitmap_bdchanged = bm.bdchanged;
    else
        unused_bdchanged = bm.bdchanged;
    c->sess_change_count = 0;
    zep_set_mb(&c->sess_snapshot_lost, 0);
    zepbitmap_spin_unlock(s);
    zep_vfree(unused_bdchanged);
}

// Still frozen: the status changes, a session coming from INIT hooks the volume's queue, and the
// volume is thawed (sess_sem held; on failure the session is unbound and has left it).
int enter_snapshot(session *s)
{
    if (s->status == SESS_INIT) {
        zep_set_mb(&s->status, SESS_SNAPSHOT);
        if (int ret = _insert_zepctl_requestfn(s)) {
            zep_set_mb(&s->status, SESS_INIT);
            zep_thaw_bdev(s);
            return close_and_fail(s, ret);
        }
    } else {
        zep_set_mb(&s->status, SESS_SNAPSHOT);
    }
    zep_thaw_bdev(s);
    return 0;
}

// Makes the snapshot instant. When the freeze fails, a tracking session gets one more attempt,
// from scratch (sess_sem held; on failure the session is unbound and has left it).
int make_instant(session *s, const volinfo *in, volinfo *out)
{
    for (;;) {
        const std::uint32_t len = s->zepbitmap_len;
        cycle_bitmaps bm{};
        if (int ret = alloc_cycle_bitmaps(s, len, &bm))
            return ret;
        if (!ensure_request_buf(s)) {
            free_cycle_bitmaps(bm);
            return close_and_fail(s, -ENOMEM);
        }
        drop_previous_cycle(s, len);
        fill_volinfo(s, out);

        if (zep_freeze_bdev(s) != 0) {
            free_cycle_bitmaps(bm);
            if (s->status == SESS_INIT)
                return close_and_fail(s, -EINVAL);
            zep_set_mb(&s->status, SESS_INIT);
            if (int ret = rebind_from_scratch(s))
                return ret;
            continue;
        }
        switch_bitmaps(s, in, bm);
        return enter_snapshot(s);
    }
}

// Publishes the snapshot block device (unless the take only tracks) and hands the agent its
// volinfo. sess_sem held on entry, released on return; on failure the session is back in INIT,
// unbound.
int publish_snapshot(session *s, void *uout, volinfo *out)
{
    sess_core *c = core_of(s);
    fill_volinfo(s, out);
    if (!s->onlytrack) {
        if (setup_bddev(s, c->sess_zepssbd_minor) == -1) {
            invalidate_snapshot(s);
            return close_and_fail(s, -ENOMEM);
        }
        out->zepssbd_minor = c->sess_zepssbd_minor;
    } else {
        out->zepssbd_minor = 0;
    }
    if (zep_copy_to_user(uout, out, sizeof(*out))) {
        invalidate_snapshot(s);
        return close_and_fail(s, -EACCES);
    }
    zep_up(s);
    return 0;
}

}  // namespace

int take_snapshot(session *s, const volinfo *in, void *uout, unsigned variant)
{
    volinfo out;

    zep_down(s);
    if (s->status == SESS_SNAPSHOT)
        return report_live_snapshot(s, uout);
    if (s->status == SESS_STOPPED) {
        zep_up(s);
        return -EINVAL;
    }
    if (int ret = prepare_take(s, in, variant))
        return ret;
    if (int ret = make_instant(s, in, &out))
        return ret;
    return publish_snapshot(s, uout, &out);
}

int release_snapshot(session *s, const resultinfo *result)
{
    sess_core *c = core_of(s);
    int ret = 0;

    zep_down(s);
    if (zep_get_ssbd_refcnt(s) != 0) {
        kern::printk("%s: The snapshot is used by other programs and will be switched into "
                     "invalid status.\n",
                     __func__);
        if (result->result == RESULT_BACKUP_DONE) {
            std::memcpy(c->sess_parent_uuid, result->uuid, sizeof(c->sess_parent_uuid));
            free_oldincrement(c);
        }
        zep_set_snapshot_status(0);
        ret = -EBUSY;
    } else if (result->result == RESULT_RESET) {
        if (s->status == SESS_SNAPSHOT || s->status == SESS_TRACKING) {
            zep_set_mb(&s->status, SESS_INIT);
            _reinit_sessstatus(s);
            zep_set_mb(&c->request_status, REQ_SESSION_RESET);
            wake_agent_reader(s);
        }
    } else if (s->status == SESS_STOPPED || (!s->onlytrack && s->status != SESS_SNAPSHOT)) {
        // A stopped session is being torn down and is never revived.
        ret = -EINVAL;
    } else {
        zep_set_mb(&s->status, SESS_TRACKING);
        free_bddev(s);
        const std::uint32_t len = s->zepbitmap_len;
        wait4request(s);
        free_queued_units(s);
        if (result->result == RESULT_BACKUP_DONE)
            std::memcpy(c->sess_parent_uuid, result->uuid, sizeof(c->sess_parent_uuid));
        else
            fold_oldincrement(s, len);
        free_oldincrement(c);
        free_exception(c);
        free_bdchanged(c);
        zepbitmap_spin_unlock(s);

        free_request_slot(s, REQ_SNAPSHOT_RELEASED);
        wake_agent_reader(s);
    }
    zep_up(s);
    return ret;
}

int is_snapshot_exist(session *s, void *uout)
{
    int ret = 0;
    zep_down(s);
    if (s->status == SESS_SNAPSHOT) {
        volinfo out;
        fill_volinfo(s, &out);
        if (zep_copy_to_user(uout, &out, sizeof(out))) {
            invalidate_snapshot(s);
            ret = -EACCES;
        } else if (zep_get_ssbd_refcnt(s) != 0) {
            kern::printk("%s: The snapshot exists and is used by other programs.\n", __func__);
            ret = -EBUSY;
        } else {
            ret = -EEXIST;
        }
    }
    zep_up(s);
    return ret;
}

// ---- Status -----------------------------------------------------------------------------

void zep_sess_core_procinfo_show(void *seq, session *s)
{
    sess_core *c = core_of(s);
    zep_seq_printf(seq, "%-20s:%16u\n", "sess_zepssbd_minor", c->sess_zepssbd_minor);
    zep_seq_printf(seq, "%-20s:%16u\n", "sess_change_count", c->sess_change_count.load());
    zep_seq_printf(seq, "%-20s:%16lld\n", "sess_request_pos", static_cast<long long>(c->sess_request_pos.load()));
    zep_seq_printf(seq, "%-20s:%16u\n", "flush_status", c->flush_status.load());
    zep_seq_printf(seq, "%-20s:%16u\n", "request_status", c->request_status.load());
}

std::uint64_t zep_bitmap_mem_procinfo_cal()
{
    std::uint64_t total = 0;
    for (session *s = g_sess_head; s; s = s->next)
        total += s->zepbitmap_len;
    return total;
}

}  // namespace zepctl
