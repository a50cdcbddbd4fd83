// The snapshot engine: copy-before-write and the snapshot's contents. A write to a block of the
// snapshot that is not yet preserved first has the block read and queued for the agent; a read of
// the snapshot is served from the volume, the queue, or the agent through the request slot.
#include <algorithm>
#include <cerrno>

#include "kern/printk.h"
#include "zepctl_core.h"
#include "zepctl_core_internal.h"

namespace zepctl {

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

// Marks block b in the increment bitmap, counting it once (sess_bitmaplock held).
void mark_block(session *s, std::uint64_t b)
{
    sess_core *c = core_of(s);
    if (!test_bit(c->sess_bitmap_increment, b)) {
        set_bit(c->sess_bitmap_increment, b);
        c->sess_change_count++;
    }
}

}  // namespace

// Drops the request buffer's cached copy of the block at pos once a newer unit of that block was
// queued or taken; a busy slot drops it when it returns to idle (sess_requestlock held).
void invalidate_cached_block(sess_core *c, std::uint64_t pos)
{
    if (c->sess_request_pos != pos)
        return;
    if (c->request_status == REQ_IDLE)
        c->sess_request_pos = REQUEST_POS_NONE;
    else
        c->sess_request_stale = 1;
}

namespace {

// Returns the slot to idle after a reader's request, unless a notice replaced the request
// meanwhile, and lets the next reader in (sess_requestlock held).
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

// Copy-before-write of block b: reads its current contents and queues them for the agent.
// Returns false when the read failed.
// sess_bitmaplock held on entry and return, dropped while it waits.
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
    if (s->status != SESS_SNAPSHOT || test_bit(c->sess_bitmap_increment, b) ||
        test_bit(c->sess_bitmap_bdchanged, b) || bu_find_queued(s, b)) {
        // Another writer preserved the block first.
        free_bu(s->bu_cache);
        s->bu_cache = nullptr;
        zep_atomic_dec(&s->bu_count);
        return true;
    }
    bu_enqueue(s, u);
    s->bu_cache = nullptr;
    wake_agent_reader(s);
    return true;
}

}  // namespace

// Tracks a write of n bytes: each block it touches is marked in the increment bitmap, and while
// the snapshot is served, first preserved when it is not yet.
// sess_bitmaplock held on entry and return, dropped while it waits.
int deal_request(session *s, void *bio, std::uint32_t n)
{
    if (!s)
        return -EINVAL;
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

// Runs a copy with sess_bitmaplock dropped, counted in sess_cnt4bitmap; the caller owns src for
// the duration.
// sess_bitmaplock held on entry and return, dropped while it waits.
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
// sess_bitmaplock held on entry and return, dropped while it waits.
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

// Abandons a request whose wait ended without data: the snapshot is no longer valid. Called
// holding sess_requestlock, which it releases; returns holding sess_bitmaplock.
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

// Fetches block b back from the agent through the request slot and copies it.
// sess_bitmaplock held on entry and return, dropped while it waits.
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

// Produces the snapshot's contents of block b for one piece of a range.
// sess_bitmaplock held on entry and return, dropped while it waits.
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
    if (void *queued = bu_find_queued(s, b))
        return copy_from_unit(s, fn, queued, dest, piece, redundce);
    return fetch_from_agent(s, b, fn, dest, piece, redundce);
}

}  // namespace

// Produces the snapshot's contents of len bytes from sector on through fn; returns the bytes done.
// sess_bitmaplock held on entry and return, dropped while it waits.
std::int64_t _prepare_data(session *s, std::uint64_t sector, void *dest, std::uint64_t len, copy_fn fn)
{
    sess_core *c = core_of(s);
    if (!c->sess_bitmap_increment) {
        kern::printk("%s: no increment bitmap?\n", __func__);
        return -EINVAL;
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
        return -EINVAL;
    }
    std::int64_t result = 0;
    const std::uint64_t sector = pos / SECTOR_SIZE;
    if (sector < s->sect_len) {
        const std::uint64_t n = std::min<std::uint64_t>(len, volume_bytes(s) - pos);
        zepbitmap_spin_lock(s);
        const std::int64_t done = _prepare_data(s, sector, ubuf, n, copy2data);
        zepbitmap_spin_unlock(s);
        result = done == static_cast<std::int64_t>(n) ? done : -EIO;
    }
    const auto written = static_cast<std::uint32_t>(result);
    if (zep_copy_to_user(ulen_out, &written, sizeof(written)))
        result = -EACCES;
    zep_up(s);
    return result;
}

}  // namespace zepctl
