// Block-unit data movement: the one engine file that knows the layout of bios and block units.
//
// Besides the accessors the engine uses to look at bios and units, this file holds the three
// copy functions that _prepare_data hands each block of a snapshot range to:
//   copy2data  snapshot contents -> an agent buffer;
//   copy2bio   snapshot contents -> a read of the snapshot block device;
//   mergebio   a write of the snapshot block device -> the unit holding the snapshot's copy of
//              the block, which then goes on the session queue.
//
// All three take (dest, src, len, redundce). len counts bytes from the start of the block: a
// negative len means src is a block unit holding the block up to byte -len; otherwise src is a
// flat buffer holding the block from its first byte, or null for zeros. *redundce bytes at the
// start of the block are not part of the transfer and are consumed by it. For the bio functions
// the bio's private field counts the bytes of the bio already transferred for this request, so
// each call carries on where the previous one stopped.
#include <algorithm>
#include <cstdint>

#include "kern/bio.h"
#include "zepctl_core.h"

namespace zepctl {

std::uint64_t get_bio_sector(void *bio) { return static_cast<kern::bio *>(bio)->bi_iter.bi_sector; }
std::uint64_t get_block_start(void *bu) { return static_cast<zep_block_unit *>(bu)->start; }
void *get_bu_next(void *bu) { return static_cast<zep_block_unit *>(bu)->next; }
void set_bu_next(void *bu, void *next) { static_cast<zep_block_unit *>(bu)->next = static_cast<zep_block_unit *>(next); }

// ---- The session queue ------------------------------------------------------------------
//
// bu_head, next and prev make the FIFO; sess_bu_tail its last unit. Each bucket of sess_bu_index
// chains (through hnext) the queued units whose block hashes to it, units of one block in their
// order on the queue, so a lookup finds the unit nearest the head, as a walk from the head would.

namespace {

zep_block_unit **bucket_of(session *s, std::uint64_t start)
{
    void **slot = &s->core->sess_bu_index[(start / SECTORS_PER_BLOCK) & (BU_INDEX_BUCKETS - 1)];
    return reinterpret_cast<zep_block_unit **>(slot);
}

// Adds bu to its bucket: at the bucket's end (after every unit of its block already queued) or,
// for a unit going back to the head of the queue, at its start.
void index_add(session *s, zep_block_unit *bu, bool at_head)
{
    zep_block_unit **pp = bucket_of(s, bu->start);
    if (!at_head) {
        while (*pp)
            pp = &(*pp)->hnext;
    }
    bu->hnext = *pp;
    *pp = bu;
}

// Puts bu in old's place in old's bucket, or takes old out of it when bu is null.
void index_swap(session *s, zep_block_unit *old, zep_block_unit *bu)
{
    zep_block_unit **pp = bucket_of(s, old->start);
    while (*pp != old)
        pp = &(*pp)->hnext;
    if (bu) {
        bu->hnext = old->hnext;
        *pp = bu;
    } else {
        *pp = old->hnext;
    }
    old->hnext = nullptr;
}

void mark_unlinked(zep_block_unit *bu)
{
    bu->next = BU_UNLINKED;
    bu->prev = nullptr;
    bu->hnext = nullptr;
}

}  // namespace

void *bu_find_queued(session *s, std::uint64_t start)
{
    for (zep_block_unit *bu = *bucket_of(s, start); bu; bu = bu->hnext) {
        if (bu->start == start)
            return bu;
    }
    return nullptr;
}

void bu_enqueue(session *s, void *unit)
{
    auto *bu = static_cast<zep_block_unit *>(unit);
    auto *tail = static_cast<zep_block_unit *>(s->core->sess_bu_tail);
    bu->next = nullptr;
    bu->prev = tail;
    if (tail)
        tail->next = bu;
    else
        s->bu_head = bu;
    s->core->sess_bu_tail = bu;
    index_add(s, bu, false);
}

void *bu_dequeue_head(session *s)
{
    auto *bu = static_cast<zep_block_unit *>(s->bu_head.load());
    if (!bu)
        return nullptr;
    s->bu_head = bu->next;
    if (bu->next)
        bu->next->prev = nullptr;
    else
        s->core->sess_bu_tail = nullptr;
    index_swap(s, bu, nullptr);
    mark_unlinked(bu);
    return bu;
}

void bu_requeue_head(session *s, void *unit)
{
    auto *bu = static_cast<zep_block_unit *>(unit);
    auto *head = static_cast<zep_block_unit *>(s->bu_head.load());
    bu->prev = nullptr;
    bu->next = head;
    if (head)
        head->prev = bu;
    else
        s->core->sess_bu_tail = bu;
    s->bu_head = bu;
    index_add(s, bu, true);
}

void bu_replace_queued(session *s, void *old_unit, void *unit)
{
    auto *old = static_cast<zep_block_unit *>(old_unit);
    auto *bu = static_cast<zep_block_unit *>(unit);
    bu->next = old->next;
    bu->prev = old->prev;
    if (old->prev)
        old->prev->next = bu;
    else
        s->bu_head = bu;
    if (old->next)
        old->next->prev = bu;
    else
        s->core->sess_bu_tail = bu;
    index_swap(s, old, bu);
    mark_unlinked(old);
}

void bu_forget_queue(session *s)
{
    sess_core *c = s->core;
    s->bu_head = nullptr;
    c->sess_bu_tail = nullptr;
    for (void *&slot : c->sess_bu_index)
        slot = nullptr;
}

namespace {

// Agent copies of unit pages go through this much kernel stack: a unit page may only be mapped
// for one memcpy, and a user copy may sleep, so the two never overlap.

// Source of zeros for clearing agent memory.
const std::uint8_t zero_buf[BU_PAGE_SIZE] = {};

// ---- The bio's progress counter ---------------------------------------------------------

// Bytes of the bio already transferred by earlier calls for the same request.
std::uint32_t bio_done(kern::bio *bio)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(bio->bi_private));
}

void bio_add_done(kern::bio *bio, std::uint32_t n)
{
    bio->bi_private = reinterpret_cast<void *>(static_cast<std::uintptr_t>(bio_done(bio) + n));
}

// ---- Walking a bio ----------------------------------------------------------------------

// Handles up to len bytes at offset off of page pg (one piece of a bio segment) and returns
// the bytes it handled; handling fewer than len ends the walk.
using seg_actor = std::uint32_t (*)(void *ctx, kern::page *pg, std::uint32_t off, std::uint32_t len);

// Walks the bio's segments from its current position without advancing it, passes the first
// skip bytes and hands the following ones, at most n in all, to the actor. Returns the bytes
// handled.
std::uint32_t walk_bio(kern::bio *bio, std::uint32_t skip, std::uint32_t n, seg_actor actor, void *ctx)
{
    kern::bio_vec bv;
    kern::bvec_iter iter;
    std::uint32_t done = 0;

    bio_for_each_segment(bv, bio, iter) {
        if (done == n)
            break;
        if (bv.bv_len <= skip) {
            skip -= bv.bv_len;
            continue;
        }
        const std::uint32_t want = std::min(bv.bv_len - skip, n - done);
        const std::uint32_t got = actor(ctx, bv.bv_page, bv.bv_offset + skip, want);
        done += got;
        skip = 0;
        if (got < want)
            break;
    }
    return done;
}

// ---- Walking a unit ---------------------------------------------------------------------

// A position inside a unit's bytes: page idx, off bytes into that page's data. Using up a page
// also consumes the caller's redundce.
struct bu_pos {
    zep_block_unit *bu;
    std::uint32_t idx;
    std::uint32_t off;
    std::uint32_t *redundce;
};

// Locates the unit page where redundce ends: whole pages are passed while their data_len is
// no more than what is left to skip. idx == data_unit_cnt when the pages run out first.
void bu_locate(bu_pos *pos, zep_block_unit *bu, std::uint32_t *redundce)
{
    std::uint32_t skip = *redundce;

    pos->bu = bu;
    pos->idx = 0;
    pos->redundce = redundce;
    while (pos->idx < bu->data_unit_cnt && bu->data[pos->idx].data_len <= skip) {
        skip -= bu->data[pos->idx].data_len;
        pos->idx++;
    }
    pos->off = skip;
}

// Bytes left in the current unit page, moving on to the next page when this one is used up;
// 0 when the unit's pages have run out.
std::uint32_t bu_left(bu_pos *pos)
{
    while (pos->idx < pos->bu->data_unit_cnt) {
        const data_unit *du = &pos->bu->data[pos->idx];
        if (pos->off < du->data_len)
            return du->data_len - pos->off;
        pos->idx++;
        pos->off = 0;
        *pos->redundce = 0;
    }
    return 0;
}

// The current unit page and the offset of the current byte in it.
kern::page *bu_page(const bu_pos *pos, std::uint32_t *page_off)
{
    const data_unit *du = &pos->bu->data[pos->idx];
    *page_off = du->data_offset + pos->off;
    return du->page_unit;
}

// Moves the position n bytes on (n no more than bu_left returned); a page used up here is left
// on the next call of bu_left.
void bu_advance(bu_pos *pos, std::uint32_t n) { pos->off += n; }

// ---- Segment actors ---------------------------------------------------------------------

// Flat source to bio: copies from the buffer (advancing it), or writes zeros for a null one.
struct flat_src {
    const std::uint8_t *p;
};

std::uint32_t flat_to_seg(void *ctx, kern::page *pg, std::uint32_t off, std::uint32_t len)
{
    auto *src = static_cast<flat_src *>(ctx);
    auto *to = static_cast<std::uint8_t *>(zep_kmap_atomic(pg));

    if (src->p) {
        zep_memcpy(to + off, src->p, static_cast<std::int32_t>(len));
        src->p += len;
    } else {
        zep_memset(to + off, 0, static_cast<std::int32_t>(len));
    }
    zep_kunmap_atomic(to);
    return len;
}

// Copies one piece between a bio segment page and a unit page, both mapped for this memcpy only.
void copy_piece(kern::page *to_pg, std::uint32_t to_off, kern::page *from_pg, std::uint32_t from_off,
                std::uint32_t n)
{
    auto *to = static_cast<std::uint8_t *>(zep_kmap_atomic(to_pg));
    auto *from = static_cast<std::uint8_t *>(zep_kmap_atomic(from_pg));

    zep_memcpy(to + to_off, from + from_off, static_cast<std::int32_t>(n));
    zep_kunmap_atomic(from);
    zep_kunmap_atomic(to);
}

// Unit to bio segment, in pieces that end where the unit page or the segment ends.
std::uint32_t unit_to_seg(void *ctx, kern::page *pg, std::uint32_t off, std::uint32_t len)
{
    auto *pos = static_cast<bu_pos *>(ctx);
    std::uint32_t done = 0;

    while (done < len) {
        const std::uint32_t left = bu_left(pos);
        if (!left)
            break;
        const std::uint32_t piece = std::min(left, len - done);
        std::uint32_t bu_off;
        kern::page *bu_pg = bu_page(pos, &bu_off);
        copy_piece(pg, off + done, bu_pg, bu_off, piece);
        bu_advance(pos, piece);
        done += piece;
    }
    bu_left(pos);   // a page used up by the last piece consumes redundce too
    return done;
}

// Bio segment to unit (the data of a write to the snapshot device).
std::uint32_t seg_to_unit(void *ctx, kern::page *pg, std::uint32_t off, std::uint32_t len)
{
    auto *pos = static_cast<bu_pos *>(ctx);
    std::uint32_t done = 0;

    while (done < len) {
        const std::uint32_t left = bu_left(pos);
        if (!left)
            break;
        const std::uint32_t piece = std::min(left, len - done);
        std::uint32_t bu_off;
        kern::page *bu_pg = bu_page(pos, &bu_off);
        copy_piece(bu_pg, bu_off, pg, off + done, piece);
        bu_advance(pos, piece);
        done += piece;
    }
    bu_left(pos);
    return done;
}

// ---- Agent copies -----------------------------------------------------------------------

// Clears n bytes of agent memory; false on a fault.
bool clear_agent(std::uint8_t *to, std::uint32_t n)
{
    while (n) {
        const std::uint32_t piece = std::min<std::uint32_t>(n, sizeof(zero_buf));
        if (zep_copy_to_user(to, zero_buf, piece))
            return false;
        to += piece;
        n -= piece;
    }
    return true;
}

// Copies n bytes at offset off of a unit page to the agent in one user copy; the page is mapped
// with the sleepable mapping, since the agent's memory may fault. False on a fault.
bool unit_page_to_agent(std::uint8_t *to, kern::page *pg, std::uint32_t off, std::uint32_t n)
{
    auto *from = static_cast<const std::uint8_t *>(zep_kmap(pg));
    const bool ok = zep_copy_to_user(to, from + off, n) == 0;
    zep_kunmap(pg);
    return ok;
}

// |len| as an unsigned count (len may be INT32_MIN).
std::uint32_t block_bytes(std::int32_t len)
{
    return len < 0 ? 0u - static_cast<std::uint32_t>(len) : static_cast<std::uint32_t>(len);
}

// Fills every page of a fresh unit from a flat copy of the block (zeros for a null one).
void fill_unit(zep_block_unit *bu, const std::uint8_t *src)
{
    for (std::uint32_t i = 0; i < bu->data_unit_cnt; i++) {
        data_unit *du = &bu->data[i];
        auto *to = static_cast<std::uint8_t *>(zep_kmap_atomic(du->page_unit));
        if (src) {
            zep_memcpy(to + du->data_offset, src, static_cast<std::int32_t>(du->data_len));
            src += du->data_len;
        } else {
            zep_memset(to + du->data_offset, 0, static_cast<std::int32_t>(du->data_len));
        }
        zep_kunmap_atomic(to);
    }
}

// Puts a merged unit on the session queue: in place of a queued unit of the same block (which
// is freed), or at the tail. A unit that is already on the queue stays where it is.
void queue_merged_unit(session *s, zep_block_unit *bu)
{
    // A unit replaced below may be the source of another copy: wait until the caller's copy is
    // the only one in flight.
    wait4request_except(s, 1);
    if (bu->next != BU_UNLINKED) {
        // Merged in place: the queue holds this very unit already.
        zepbitmap_spin_unlock(s);
        return;
    }
    void *old = bu_find_queued(s, bu->start);
    if (old) {
        bu_replace_queued(s, old, bu);
    } else {
        bu_enqueue(s, bu);
        zep_atomic_inc(&s->bu_count);
    }
    zepbitmap_spin_unlock(s);

    free_bu(old);
}

}  // namespace

// Snapshot contents -> agent buffer. Returns the agent address advanced by the bytes copied.
void *copy2data(void *dest, const void *src, std::int32_t len, std::uint32_t *redundce)
{
    auto *to = static_cast<std::uint8_t *>(dest);
    std::uint32_t n;

    if (*redundce > block_bytes(len))
        return nullptr;
    n = block_bytes(len) - *redundce;

    if (len >= 0) {
        const auto *from = static_cast<const std::uint8_t *>(src);
        if (!from) {
            if (!clear_agent(to, n))
                return nullptr;
        } else if (zep_copy_to_user(to, from + *redundce, n)) {
            return nullptr;
        }
        *redundce = 0;
        return to + n;
    }

    // A unit: pass the pages wholly inside redundce, then copy page by page until n bytes are
    // copied or the pages run out (the last block of a volume is shorter).
    const auto *bu = static_cast<const zep_block_unit *>(src);
    for (std::uint32_t i = 0; i < bu->data_unit_cnt && n; i++) {
        const data_unit *du = &bu->data[i];
        if (du->data_len <= *redundce) {
            *redundce -= du->data_len;
            continue;
        }
        const std::uint32_t piece = std::min(n, du->data_len - *redundce);
        if (!unit_page_to_agent(to, du->page_unit, du->data_offset + *redundce, piece))
            return nullptr;
        to += piece;
        *redundce = 0;
        n -= piece;
    }
    return to;
}

// Snapshot contents -> read of the snapshot block device. Never sleeps.
void *copy2bio(void *dest, const void *src, std::int32_t len, std::uint32_t *redundce)
{
    auto *bio = static_cast<kern::bio *>(dest);
    std::uint32_t n, done;

    if (*redundce > block_bytes(len))
        return nullptr;
    n = block_bytes(len) - *redundce;

    if (len >= 0) {
        const auto *from = static_cast<const std::uint8_t *>(src);
        flat_src fs = {from ? from + *redundce : nullptr};
        done = walk_bio(bio, bio_done(bio), n, flat_to_seg, &fs);
        bio_add_done(bio, done);
        *redundce = 0;
        return bio;
    }

    bu_pos pos;
    bu_locate(&pos, static_cast<zep_block_unit *>(const_cast<void *>(src)), redundce);
    done = walk_bio(bio, bio_done(bio), n, unit_to_seg, &pos);
    bio_add_done(bio, done);
    return bio;
}

// Write of the snapshot block device -> the unit holding the snapshot's copy of the block,
// which is then queued for the agent. The session comes from the bio's completion-routine
// field, where the snapshot device put it for this call.
void *mergebio(void *dest, const void *src, std::int32_t len, std::uint32_t *redundce)
{
    auto *bio = static_cast<kern::bio *>(dest);
    auto *s = reinterpret_cast<session *>(bio->bi_end_io);
    zep_block_unit *bu;
    std::uint32_t n, done;

    if (!s || s->status != SESS_SNAPSHOT)
        return nullptr;
    if (*redundce > block_bytes(len))
        return nullptr;
    n = block_bytes(len) - *redundce;

    if (len < 0) {
        // The unit is the snapshot's copy of the block: a queued one or one just read.
        bu = static_cast<zep_block_unit *>(const_cast<void *>(src));
    } else {
        // Build the snapshot's copy of the block being written from the flat source.
        const std::uint64_t start = get_bio_sector(bio) - *redundce / SECTOR_SIZE + bio_done(bio) / SECTOR_SIZE;
        bu = static_cast<zep_block_unit *>(new_bu(s, start));
        if (!bu)
            return nullptr;
        fill_unit(bu, static_cast<const std::uint8_t *>(src));
    }

    bu_pos pos;
    bu_locate(&pos, bu, redundce);
    done = walk_bio(bio, bio_done(bio), n, seg_to_unit, &pos);
    bio_add_done(bio, done);

    queue_merged_unit(s, bu);
    return bio;
}

}  // namespace zepctl
