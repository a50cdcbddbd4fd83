// The snapshot engine: change-tracking bitmaps, the snapshot lifecycle and the tracking chain.
//
// Lock order: sess_sem (zep_down) -> bitmap lock -> request lock. Bitmaps and queued units are
// freed only after wait4request, which returns with the bitmap lock held and no copy in flight.
#include "zepctl_core.h"

#include <algorithm>
#include <cstring>

#include "kern/printk.h"
#include "kern/time.h"

namespace zepctl {

namespace {

constexpr int ZEP_EINTR = 4;
constexpr int ZEP_EIO = 5;
constexpr int ZEP_ENOMEM = 12;
constexpr int ZEP_EACCES = 13;
constexpr int ZEP_EBUSY = 16;
constexpr int ZEP_EEXIST = 17;
constexpr int ZEP_EINVAL = 22;
constexpr int ZEP_ENOENT = 2;

sess_core *core_of(session *s) { return s->core; }

std::uint64_t volume_bytes(const session *s) { return s->sect_len * SECTOR_SIZE; }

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

// Frees every unit of the session queue and the cached unit (bitmap lock held).
void free_queued_units(session *s)
{
    void *bu = s->bu_head;
    while (bu) {
        void *next = get_bu_next(bu);
        free_bu(bu);
        zep_atomic_dec(&s->bu_count);
        bu = next;
    }
    s->bu_head = nullptr;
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
// to the unchanged parent uuid still finds them (bitmap lock held).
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

// Unbinds the session after a failed snapshot step: closes the volume, clears its geometry and
// unhooks the queue, then leaves sess_sem.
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
        ret = -ZEP_EINVAL;
    } else if (!c->sess_bitmap_oldincrement || len != s->zepbitmap_len) {
        ret = -1;
    } else {
        auto *tmp = static_cast<std::uint8_t *>(zep_vmalloc(len));
        if (!tmp) {
            ret = -ZEP_ENOMEM;
        } else {
            zep_memcpy(tmp, c->sess_bitmap_oldincrement, static_cast<std::int32_t>(len));
            if (const std::uint8_t *bdc = c->sess_bitmap_bdchanged)
                for (std::uint32_t i = 0; i < len; ++i)
                    tmp[i] |= bdc[i];
            ret = zep_copy_to_user(ubuf, tmp, len) ? -ZEP_EACCES : 0;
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
        return -ZEP_EINVAL;
    }
    auto *bm = static_cast<std::uint8_t *>(zep_vmalloc(len));
    if (!bm) {
        zep_up(s);
        return -ZEP_ENOMEM;
    }
    if (zep_copy_from_user(bm, ubuf, len)) {
        zep_vfree(bm);
        zep_up(s);
        return -ZEP_EACCES;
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
        ret = -ZEP_EINVAL;
    } else {
        ret = zep_copy_to_user(ubuf, c->sess_bitmap_bdchanged, len) ? -ZEP_EACCES : 0;
    }
    zep_up(s);
    return ret;
}

int get_verifyinfo(session *s, void *uvolinfo)
{
    int ret;
    zep_down(s);
    if (s->status != SESS_TRACKING && s->status != SESS_SNAPSHOT) {
        ret = -ZEP_ENOENT;
    } else {
        volinfo vi;
        std::memset(&vi, 0, sizeof(vi));
        std::memcpy(vi.uuid, core_of(s)->sess_parent_uuid, sizeof(vi.uuid));
        vi.volume_len = static_cast<std::int64_t>(volume_bytes(s));
        vi.start_pos = s->sect_start * SECTOR_SIZE;
        ret = zep_copy_to_user(uvolinfo, &vi, sizeof(vi)) ? -ZEP_EIO : 0;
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
    while (minor <= MAX_SESSIONS && used[minor])
        ++minor;
    if (minor > MAX_SESSIONS)
        return -ZEP_EEXIST;

    sess_core *c = core_of(s);
    std::memset(static_cast<void *>(c), 0, sizeof(*c));
    c->sess_zepssbd_minor = minor;
    c->sess_request_pos = REQUEST_POS_NONE;
    zep_set_mb(&c->request_status, REQ_IDLE);
    return 0;
}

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

int take_snapshot(session *s, const volinfo *in, void *uout, unsigned variant)
{
    sess_core *c = core_of(s);
    volinfo out;

    zep_down(s);
    if (s->status == SESS_SNAPSHOT) {
        // A live snapshot is never torn down because the agent's buffer was bad.
        fill_volinfo(s, &out);
        bool copied = zep_copy_to_user(uout, &out, sizeof(out)) == 0;
        bool in_use = zep_get_ssbd_refcnt(s) != 0;
        zep_up(s);
        if (!copied)
            return -ZEP_EACCES;
        if (in_use) {
            kern::printk("%s: The snapshot exists and is used by other programs.\n", __func__);
            return -ZEP_EBUSY;
        }
        return -ZEP_EEXIST;
    }
    if (s->status == SESS_STOPPED) {
        zep_up(s);
        return -ZEP_EINVAL;
    }
    if (variant & TAKE_ONLYTRACK)
        s->onlytrack = 1;
    if (variant & TAKE_NOFREEZE)
        s->nofreeze = 1;
    if (s->status == SESS_TRACKING &&
        (sess_needinit(s) || !c->sess_bitmap_increment ||
         in->volume_len != static_cast<std::int64_t>(volume_bytes(s)))) {
        kern::printk("%s: Set the session status to INIT\n", __func__);
        zep_set_mb(&s->status, SESS_INIT);
    }
    if (s->status == SESS_INIT) {
        if (int ret = rebind_from_scratch(s))
            return ret;
    }

    for (;;) {
        const std::uint32_t len = s->zepbitmap_len;
        if (len == 0)
            return close_and_fail(s, -ZEP_EINVAL);
        std::uint8_t *increment = alloc_bitmap(len);
        if (!increment)
            return close_and_fail(s, -ZEP_ENOMEM);
        std::uint8_t *bdchanged = alloc_bitmap(len);
        if (!bdchanged) {
            zep_vfree(increment);
            return close_and_fail(s, -ZEP_ENOMEM);
        }

        zeprequest_spin_lock(s);
        bool need_buffer = c->sess_request_buf == nullptr;
        zeprequest_spin_unlock(s);
        if (need_buffer) {
            auto *buf = static_cast<std::uint8_t *>(zep_kmalloc(size4bit, ZEP_GFP_KERNEL));
            if (!buf) {
                zep_vfree(increment);
                zep_vfree(bdchanged);
                return close_and_fail(s, -ZEP_ENOMEM);
            }
            zeprequest_spin_lock(s);
            c->sess_request_buf = buf;
            c->sess_request_pos = REQUEST_POS_NONE;
            zep_set_mb(&c->request_status, REQ_SNAPSHOT_TAKEN);
            zep_set_mb(&c->flush_status, 0);
            zeprequest_spin_unlock(s);
        }

        wait4request(s);
        free_queued_units(s);
        // An old increment still here was never backed up: keep its blocks in the chain.
        fold_oldincrement(s, len);
        free_oldincrement(c);
        free_exception(c);
        free_bdchanged(c);
        zepbitmap_spin_unlock(s);

        fill_volinfo(s, &out);

        if (zep_freeze_bdev(s) != 0) {
            zep_vfree(increment);
            zep_vfree(bdchanged);
            if (s->status == SESS_INIT)
                return close_and_fail(s, -ZEP_EINVAL);
            // A tracking session gets one more attempt, from scratch.
            zep_set_mb(&s->status, SESS_INIT);
            if (int ret = rebind_from_scratch(s))
                return ret;
            continue;
        }

        // The snapshot instant: the increment bitmap is swapped and the status changes while
        // the file system is frozen, so every later write meets copy-before-write.
        std::uint8_t *unused_bdchanged = nullptr;
        zepbitmap_spin_lock(s);
        c->sess_bitmap_oldincrement = c->sess_bitmap_increment;
        c->sess_bitmap_exception = nullptr;
        c->sess_bitmap_increment = increment;
        if (in->mode == 0)
            c->sess_bitmap_bdchanged = bdchanged;
        else
            unused_bdchanged = bdchanged;
        c->sess_change_count = 0;
        zep_set_mb(&c->sess_snapshot_lost, 0);
        zepbitmap_spin_unlock(s);
        zep_vfree(unused_bdchanged);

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
        break;
    }

    fill_volinfo(s, &out);
    if (!s->onlytrack) {
        if (setup_bddev(s, c->sess_zepssbd_minor) == -1) {
            zep_set_mb(&s->status, SESS_INIT);
            return close_and_fail(s, -ZEP_ENOMEM);
        }
        out.zepssbd_minor = c->sess_zepssbd_minor;
    } else {
        out.zepssbd_minor = 0;
    }
    if (zep_copy_to_user(uout, &out, sizeof(out))) {
        zep_set_mb(&s->status, SESS_INIT);
        return close_and_fail(s, -ZEP_EACCES);
    }
    zep_up(s);
    return 0;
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
        ret = -ZEP_EBUSY;
    } else if (result->result == RESULT_RESET) {
        if (s->status == SESS_SNAPSHOT || s->status == SESS_TRACKING) {
            zep_set_mb(&s->status, SESS_INIT);
            _reinit_sessstatus(s);
            zep_set_mb(&c->request_status, REQ_SESSION_RESET);
            wake_agent_reader(s);
        }
    } else if (s->status == SESS_STOPPED || (!s->onlytrack && s->status != SESS_SNAPSHOT)) {
        // A stopped session is being torn down and is never revived.
        ret = -ZEP_EINVAL;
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
            zep_set_mb(&s->status, SESS_INIT);
            ret = -ZEP_EACCES;
        } else if (zep_get_ssbd_refcnt(s) != 0) {
            kern::printk("%s: The snapshot exists and is used by other programs.\n", __func__);
            ret = -ZEP_EBUSY;
        } else {
            ret = -ZEP_EEXIST;
        }
    }
    zep_up(s);
    return ret;
}

// ---- Write interception and the snapshot's contents --------------------------------------

namespace {

struct block_bit {
    std::uint32_t byte;
    std::uint8_t mask;
};

block_bit bit_of(std::uint64_t rel_sector)
{
    return {static_cast<std::uint32_t>(rel_sector / SECTORS_PER_BITMAP_BYTE),
            static_cast<std::uint8_t>(1u << ((rel_sector % SECTORS_PER_BITMAP_BYTE) / SECTORS_PER_BLOCK))};
}

bool test_bit(const std::uint8_t *bm, std::uint64_t b)
{
    if (!bm)
        return false;
    block_bit bit = bit_of(b);
    return (bm[bit.byte] & bit.mask) != 0;
}

void set_bit(std::uint8_t *bm, std::uint64_t b)
{
    block_bit bit = bit_of(b);
    bm[bit.byte] |= bit.mask;
}

// Marks block b in the increment bitmap, counting it once (bitmap lock held).
void mark_block(session *s, std::uint64_t b)
{
    sess_core *c = core_of(s);
    if (!test_bit(c->sess_bitmap_increment, b)) {
        set_bit(c->sess_bitmap_increment, b);
        c->sess_change_count++;
    }
}

// Walks the session queue for the unit of block b; *tail receives the last unit.
void *find_queued(session *s, std::uint64_t b, void **tail = nullptr)
{
    void *last = nullptr;
    for (void *bu = s->bu_head; bu; bu = get_bu_next(bu)) {
        if (get_block_start(bu) == b)
            return bu;
        last = bu;
    }
    if (tail)
        *tail = last;
    return nullptr;
}

// Drops the request buffer's cached copy of the block at pos once a newer unit of that block was
// queued or taken; a busy slot drops it when it returns to idle (request lock held).
void invalidate_cached_block(sess_core *c, std::uint64_t pos)
{
    if (c->sess_request_pos != pos)
        return;
    if (c->request_status == REQ_IDLE)
        c->sess_request_pos = REQUEST_POS_NONE;
    else
        c->sess_request_stale = 1;
}

// Returns the slot to idle after a reader's request, unless a notice replaced the request
// meanwhile, and lets the next reader in (request lock held).
void finish_request(session *s)
{
    sess_core *c = core_of(s);
    const std::uint32_t rs = c->request_status;
    if (rs > REQ_PENDING)
        return;
    zep_set_mb(&c->request_status, REQ_IDLE);
    if (c->sess_request_stale) {
        c->sess_request_pos = REQUEST_POS_NONE;
        c->sess_request_stale = 0;
    }
    zep_wake_up_buf(s);
}

// Copy-before-write of block b: reads its current contents and queues them for the agent
// (bitmap lock held; dropped during the read). Returns false when the read failed.
bool preserve_block(session *s, std::uint64_t b)
{
    sess_core *c = core_of(s);
    wait_queueready(s);
    zep_atomic_inc(&s->bu_count);
    void *u = getdiskdata(s, b);
    if (!u) {
        std::uint32_t status = s->status;
        if (status != SESS_STOPPED)
            s->status.compare_exchange_strong(status, SESS_INIT);
        zep_atomic_dec(&s->bu_count);
        wake_snapshot_waiters(s);
        return false;
    }
    void *tail = nullptr;
    if (s->status != SESS_SNAPSHOT || test_bit(c->sess_bitmap_increment, b) ||
        test_bit(c->sess_bitmap_bdchanged, b) || find_queued(s, b, &tail)) {
        // Another writer preserved the block first.
        free_bu(s->bu_cache);
        s->bu_cache = nullptr;
        zep_atomic_dec(&s->bu_count);
        return true;
    }
    set_bu_next(u, nullptr);
    if (tail)
        set_bu_next(tail, u);
    else
        s->bu_head = u;
    s->bu_cache = nullptr;
    wake_agent_reader(s);
    return true;
}

}  // namespace

int deal_request(session *s, void *bio, std::uint32_t n)
{
    if (!s)
        return -ZEP_EINVAL;
    sess_core *c = core_of(s);
    if (!c->sess_bitmap_increment)
        return 0;

    // Only the part of the write that lies on this volume is tracked.
    const std::uint64_t first = get_bio_sector(bio);
    const std::uint64_t end = first + (std::uint64_t{n} + SECTOR_SIZE - 1) / SECTOR_SIZE;
    const std::uint64_t start = s->sect_start;
    const std::uint64_t vol_end = start + s->sect_len;
    const std::uint64_t from = std::max(first, start);
    const std::uint64_t to = std::min(end, vol_end);
    if (from >= to)
        return 0;
    const std::uint64_t rel = from - start;
    std::uint64_t b = rel - rel % SECTORS_PER_BLOCK;
    std::uint64_t count = (to - from) + rel % SECTORS_PER_BLOCK;

    for (;;) {
        if (!s->onlytrack) {
            const std::uint32_t status = s->status;
            if (status != SESS_SNAPSHOT && status != SESS_TRACKING)
                return 0;
            if (status == SESS_SNAPSHOT && !test_bit(c->sess_bitmap_increment, b) &&
                !(c->sess_bitmap_exception && !test_bit(c->sess_bitmap_exception, b)) &&
                !test_bit(c->sess_bitmap_bdchanged, b)) {
                if (gsnapshotstatus == 0)
                    zep_set_mb(&c->sess_snapshot_lost, 1);
                else if (!preserve_block(s, b))
                    return 0;
            }
        }
        const std::uint32_t status = s->status;
        if (status != SESS_TRACKING && status != SESS_SNAPSHOT)
            return 0;
        mark_block(s, b);
        if (count <= SECTORS_PER_BLOCK)
            return 0;
        b += SECTORS_PER_BLOCK;
        count -= SECTORS_PER_BLOCK;
    }
}

int snapshot_readable(session *s)
{
    return s->status == SESS_SNAPSHOT && core_of(s)->sess_snapshot_lost == 0 ? 1 : 0;
}

int check_data_passthrough(session *s, std::uint64_t sector, std::uint64_t len)
{
    sess_core *c = core_of(s);
    const std::uint64_t b = sector - sector % SECTORS_PER_BLOCK;
    if (b >= s->sect_len)
        return 1;
    if (sector * SECTOR_SIZE + len > (b + SECTORS_PER_BLOCK) * SECTOR_SIZE)
        return 1;
    zepbitmap_spin_lock(s);
    int ret = 0;
    // A snapshot no longer valid may have let a write to the block through unpreserved.
    if (!snapshot_readable(s) || !c->sess_bitmap_increment || test_bit(c->sess_bitmap_increment, b) ||
        test_bit(c->sess_bitmap_bdchanged, b))
        ret = 1;
    zepbitmap_spin_unlock(s);
    return ret;
}

namespace {

// Results of one block of _prepare_data, added to the length when the call fails.
constexpr std::int64_t PREPARE_INVALID = 1;
constexpr std::int64_t PREPARE_COPY_FAILED = 13;

// Runs a copy with the bitmap lock dropped; the caller owns src for the duration.
void *copy_unlocked(session *s, copy_fn fn, void *dest, const void *src, std::int32_t len,
                    std::uint32_t *redundce)
{
    zepbitmap_atomic_inc(s);
    zepbitmap_spin_unlock(s);
    void *next = fn(dest, src, len, redundce);
    zepbitmap_spin_lock(s);
    zepbitmap_atomic_dec(s);
    return next;
}

// Copies from unit u. A unit on no queue is taken out of the cache for the copy and put back
// (or freed) afterwards.
std::int64_t copy_from_unit(session *s, copy_fn fn, void *u, void **dest, std::int32_t piece,
                            std::uint32_t *redundce)
{
    if (get_bu_next(u) == BU_UNLINKED && s->bu_cache == u)
        s->bu_cache = nullptr;
    void *next = copy_unlocked(s, fn, *dest, u, -piece, redundce);
    if (get_bu_next(u) == BU_UNLINKED) {
        if (!s->bu_cache)
            s->bu_cache = u;
        else
            free_bu(u);
    }
    if (!next) {
        kern::printk("%s: process data error.\n", "_prepare_data");
        return PREPARE_COPY_FAILED;
    }
    *dest = next;
    return 0;
}

// Abandons a request whose wait ended without data: the snapshot is no longer valid.
std::int64_t abandon_request(session *s, const char *what)
{
    sess_core *c = core_of(s);
    const std::uint32_t status = s->status;
    const std::uint32_t request_status = c->request_status;
    std::uint32_t expected = SESS_SNAPSHOT;
    s->status.compare_exchange_strong(expected, SESS_INIT);
    finish_request(s);
    zeprequest_spin_unlock(s);
    kern::printk("%s: Time out or snapshot is invalid when waiting %s: sess->status=%u, "
                 "sess->request_status=%u\n",
                 "_prepare_data", what, status, request_status);
    zepbitmap_spin_lock(s);
    return PREPARE_INVALID;
}

// Fetches block b back from the agent through the request slot and copies it (bitmap lock
// held on entry and return).
std::int64_t fetch_from_agent(session *s, std::uint64_t b, copy_fn fn, void **dest,
                              std::int32_t piece, std::uint32_t *redundce)
{
    sess_core *c = core_of(s);
    const std::uint64_t pos = b * SECTOR_SIZE;

    zepbitmap_spin_unlock(s);
    if (wait_bufferready(s) < 0 || !snapshot_readable(s) || !c->sess_request_buf)
        return abandon_request(s, "buffer ready");
    if (c->sess_request_pos == pos) {
        zep_set_mb(&c->request_status, REQ_DATA_READY);
    } else {
        zep_set_mb(&c->request_status, REQ_PENDING);
        c->sess_request_pos = pos;
        c->sess_request_stale = 0;
        zeprequest_spin_unlock(s);
        wake_agent_reader(s);
        if (wait_dataready(s) < 0 || !snapshot_readable(s) || !c->sess_request_buf)
            return abandon_request(s, "data ready");
    }

    std::uint8_t *buf = c->sess_request_buf;
    c->sess_request_buf = nullptr;
    zepbitmap_atomic_inc(s);
    zeprequest_spin_unlock(s);
    void *next = fn(*dest, buf, piece, redundce);
    zepbitmap_spin_lock(s);
    zepbitmap_atomic_dec(s);

    zeprequest_spin_lock(s);
    finish_request(s);
    if (!snapshot_readable(s) || c->sess_request_buf) {
        zeprequest_spin_unlock(s);
        zep_kfree(buf);
        return PREPARE_INVALID;
    }
    c->sess_request_buf = buf;
    zeprequest_spin_unlock(s);
    if (!next)
        return PREPARE_COPY_FAILED;
    *dest = next;
    return 0;
}

// Produces the snapshot's contents of block b for one piece of a range (bitmap lock held).
std::int64_t prepare_block(session *s, std::uint64_t b, copy_fn fn, void **dest,
                           std::int32_t piece, std::uint32_t *redundce)
{
    sess_core *c = core_of(s);
    auto unchanged = [&] {
        return !test_bit(c->sess_bitmap_increment, b) && !test_bit(c->sess_bitmap_bdchanged, b);
    };

    void *u = unchanged() ? getdiskdata(s, b) : nullptr;
    if (!snapshot_readable(s))
        return PREPARE_INVALID;
    if (unchanged()) {
        if (!u)
            return PREPARE_COPY_FAILED;
        return copy_from_unit(s, fn, u, dest, piece, redundce);
    }
    if (c->sess_bitmap_exception && !test_bit(c->sess_bitmap_exception, b) &&
        !test_bit(c->sess_bitmap_bdchanged, b)) {
        // Changed, and the agent did not want it preserved: the snapshot reads zeros.
        void *next = copy_unlocked(s, fn, *dest, nullptr, piece, redundce);
        if (!next)
            return PREPARE_COPY_FAILED;
        *dest = next;
        return 0;
    }
    if (void *queued = find_queued(s, b))
        return copy_from_unit(s, fn, queued, dest, piece, redundce);
    return fetch_from_agent(s, b, fn, dest, piece, redundce);
}

}  // namespace

std::int64_t _prepare_data(session *s, std::uint64_t sector, void *dest, std::uint64_t len, copy_fn fn)
{
    sess_core *c = core_of(s);
    if (!c->sess_bitmap_increment) {
        kern::printk("%s: no increment bitmap?\n", __func__);
        return -ZEP_EINVAL;
    }
    const auto length = static_cast<std::int64_t>(len);
    std::uint32_t redundce = static_cast<std::uint32_t>(sector % SECTORS_PER_BLOCK) * SECTOR_SIZE;
    std::uint64_t b = sector - sector % SECTORS_PER_BLOCK;
    std::int64_t left = redundce + length;
    if (left == 0)
        return length;
    if (b >= s->sect_len)
        return length - left;

    for (;;) {
        const auto piece = static_cast<std::int32_t>(std::min<std::int64_t>(left, size4bit));
        if (std::int64_t err = prepare_block(s, b, fn, &dest, piece, &redundce))
            return length + err;
        if (fn == mergebio) {
            // The snapshot's copy of b now lives on the queue or with the agent.
            set_bit(c->sess_bitmap_bdchanged, b);
            zeprequest_spin_lock(s);
            invalidate_cached_block(c, b * SECTOR_SIZE);
            zeprequest_spin_unlock(s);
        }
        if (left <= size4bit)
            return length;
        b += SECTORS_PER_BLOCK;
        left -= size4bit;
        if (b >= s->sect_len)
            return length - left;
    }
}

std::int64_t get_data(session *s, std::uint64_t pos, void *ubuf, std::uint32_t len, void *ulen_out)
{
    zep_down(s);
    if (s->status != SESS_SNAPSHOT || !ubuf || len == 0 || pos % SECTOR_SIZE != 0) {
        zep_up(s);
        return -ZEP_EINVAL;
    }
    std::int64_t result = 0;
    const std::uint64_t sector = pos / SECTOR_SIZE;
    if (sector < s->sect_len) {
        const std::uint64_t n = std::min<std::uint64_t>(len, volume_bytes(s) - pos);
        zepbitmap_spin_lock(s);
        const std::int64_t done = _prepare_data(s, sector, ubuf, n, copy2data);
        zepbitmap_spin_unlock(s);
        result = done == static_cast<std::int64_t>(n) ? done : -ZEP_EIO;
    }
    const auto written = static_cast<std::uint32_t>(result);
    if (zep_copy_to_user(ulen_out, &written, sizeof(written)))
        result = -ZEP_EACCES;
    zep_up(s);
    return result;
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

// ---- The agent's data channel -----------------------------------------------------------

namespace {

std::int64_t notice_of(std::uint32_t request_status)
{
    switch (request_status) {
    case REQ_SNAPSHOT_TAKEN: return MSG_SNAPSHOT_TAKEN;
    case REQ_SNAPSHOT_RELEASED: return MSG_SNAPSHOT_RELEASED;
    case REQ_SESSION_RESET: return MSG_SESSION_RESET;
    default: return MSG_FLUSH;
    }
}

enum class msg_kind { none, block, data_request, notice };

struct message {
    readbuf rb;
    msg_kind kind;
    std::uint32_t for_status;   // the request status a notice reports
};

// Picks the next message by precedence: a data request (unless the queue is at the anticipatory
// depth), then notices, then the head of the queue.
message next_message(session *s, int *ready)
{
    sess_core *c = core_of(s);
    message m{};
    zepbitmap_spin_lock(s);
    if (s->bu_head) {
        m.rb.start_pos = get_block_start(s->bu_head) * SECTOR_SIZE;
        m.rb.buflen = size4bit;
        m.kind = msg_kind::block;
    }
    zepbitmap_spin_unlock(s);

    zeprequest_spin_lock(s);
    *ready = ready_to_backup(s->bu_count);
    const std::uint32_t rs = c->request_status;
    if (*ready && rs == REQ_PENDING) {
        m.rb = readbuf{c->sess_request_pos, size4bit, {}, READBUF_CONTROL};
        m.kind = msg_kind::data_request;
    } else if (rs > REQ_PENDING || c->flush_status != 0) {
        m.rb = readbuf{static_cast<std::uint64_t>(notice_of(rs)), size4bit, {}, READBUF_CONTROL};
        m.kind = msg_kind::notice;
        m.for_status = rs;
    }
    zeprequest_spin_unlock(s);
    return m;
}

// The drain speed is measured only while the queue is at or above the anticipatory depth.
void measure_drain(session *s, const message &m, int ready)
{
    if (ready) {
        s->time_s = 0;
        s->total_size = 0;
        return;
    }
    if (m.kind == msg_kind::data_request || m.kind == msg_kind::notice)
        return;
    const unsigned long now = kern::jiffies;
    if (s->time_s == 0)
        s->time_s = now;
    else
        check_to_stop_backup(s->total_size, now - s->time_s);
    s->total_size += m.rb.buflen;
}

void message_delivered(session *s, const message &m)
{
    sess_core *c = core_of(s);
    zeprequest_spin_lock(s);
    if (m.kind == msg_kind::notice) {
        if (m.rb.start_pos == static_cast<std::uint64_t>(MSG_FLUSH)) {
            zep_set_mb(&c->flush_status, 0);
        } else if (c->request_status == m.for_status) {
            // A newer notice posted since stays for the next read.
            zep_set_mb(&c->request_status, REQ_IDLE);
            zep_wake_up_buf(s);
        }
    } else if (m.kind == msg_kind::data_request && c->request_status == REQ_PENDING) {
        zep_set_mb(&c->request_status, REQ_TAKEN);
    }
    zeprequest_spin_unlock(s);
}

std::int32_t read_message(session *s, void *ubuf)
{
    for (;;) {
        if (wait4read(s) != 0)
            return -ZEP_EINTR;
        int ready = 0;
        message m = next_message(s, &ready);
        measure_drain(s, m, ready);
        if (m.kind == msg_kind::none)
            continue;
        if (zep_copy_to_user(ubuf, &m.rb, sizeof(m.rb)))
            return -ZEP_EACCES;
        message_delivered(s, m);
        return sizeof(readbuf);
    }
}

// Hands the unit at the head of the queue to the agent.
std::int32_t read_block(session *s, void *ubuf)
{
    sess_core *c = core_of(s);
    zepbitmap_spin_lock(s);
    const bool empty = s->bu_head == nullptr;
    zepbitmap_spin_unlock(s);
    if (empty)
        return -ZEP_EINVAL;

    wait4request(s);
    zepbitmap_atomic_inc(s);
    void *u = s->bu_head;
    if (!u) {
        zepbitmap_spin_unlock(s);
        zepbitmap_atomic_dec(s);
        return -1;
    }
    s->bu_head = get_bu_next(u);
    set_bu_next(u, BU_UNLINKED);
    zep_atomic_dec(&s->bu_count);
    zeprequest_spin_lock(s);
    invalidate_cached_block(c, get_block_start(u) * SECTOR_SIZE);
    zeprequest_spin_unlock(s);
    zepbitmap_spin_unlock(s);

    std::uint32_t redundce = 0;
    std::int32_t ret = size4bit;
    if (copy2data(ubuf, u, -static_cast<std::int32_t>(size4bit), &redundce)) {
        free_bu(u);
    } else {
        zepbitmap_spin_lock(s);
        set_bu_next(u, s->bu_head);
        s->bu_head = u;
        zep_atomic_inc(&s->bu_count);
        zepbitmap_spin_unlock(s);
        ret = -ZEP_EACCES;
    }
    zepbitmap_atomic_dec(s);
    return ret;
}

}  // namespace

std::int32_t core_read(session *s, void *ubuf, std::uint32_t count)
{
    if (zepctl_major == 0 || !s)
        return -1;
    s->time_active = kern::jiffies;
    if (count == sizeof(readbuf))
        return read_message(s, ubuf);
    if (count == size4bit)
        return read_block(s, ubuf);
    return -ZEP_EINVAL;
}

std::int32_t core_write(session *s, const void *ubuf, std::uint32_t count)
{
    if (zepctl_major == 0 || !s)
        return -1;
    sess_core *c = core_of(s);
    zeprequest_spin_lock(s);
    const bool no_buffer = c->sess_request_buf == nullptr;
    zeprequest_spin_unlock(s);
    if (no_buffer || count != size4bit)
        return -ZEP_EINVAL;
    if (!ubuf) {
        // The agent gives the snapshot up: no more copy-before-write.
        std::uint32_t expected = SESS_SNAPSHOT;
        if (s->status.compare_exchange_strong(expected, SESS_TRACKING))
            wake_snapshot_waiters(s);
        return 0;
    }

    zeprequest_spin_lock(s);
    if (c->request_status != REQ_TAKEN || !c->sess_request_buf) {
        zeprequest_spin_unlock(s);
        return -ZEP_EINVAL;
    }
    std::uint8_t *buf = c->sess_request_buf;
    c->sess_request_buf = nullptr;
    zeprequest_spin_unlock(s);
    const unsigned long missed = zep_copy_from_user(buf, ubuf, size4bit);
    zeprequest_spin_lock(s);
    std::int32_t ret = 0;
    if (s->status != SESS_SNAPSHOT || c->sess_request_buf) {
        zeprequest_spin_unlock(s);
        zep_kfree(buf);
        return -1;
    }
    c->sess_request_buf = buf;
    if (missed) {
        ret = -ZEP_EACCES;
    } else if (c->request_status == REQ_TAKEN) {
        zep_set_mb(&c->request_status, REQ_DATA_READY);
        zep_wake_up_all(s);
    }
    zeprequest_spin_unlock(s);
    return ret;
}

}  // namespace zepctl
