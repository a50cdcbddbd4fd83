// The live-restore engine: the five collections of block units through which all data moves.
//
// - request list: work for the agent's reader (len 0: fetch the block from the backup; LEN_NONE:
//   read it from the volume; another count: a read of the snapshot device);
// - cache list: units the agent works on (data_ready set), whole blocks kept for reuse (len 0),
//   invalid units to recycle first (LEN_NONE), carried pages of a read;
// - write list: commands for the maintenance thread and whole blocks to write to the volume;
// - flush list: blocks and user writes that must reach the volume before a writer goes on;
// - LRU list: the LRU_MAX units read last, kept from recycling.
//
// References (cnt): the list holding a unit has one (1 when it is made), the LRU has one while
// the unit is on it, and a reader or agent call that found the unit by lookup has one, taken
// under the lock of the list it found the unit on. A unit is recycled only by claiming its count
// from 1 (its list's reference alone) to 0 under the cache lock; a unit whose list reference is
// given back is freed with its last reference. A unit on the LRU thus always counts at least 2.
//
// A requester's completion in data_ready is referenced by the unit while data_ready points at it
// (see zepctl_core.h); every change of a data_ready that may hold one is made under the cache
// lock, whichever list holds the unit, and the unit's reference is given back after the change.
#include "zepbmr/zepctl_core.h"
#include "zepbmr/zepctl_core_internal.h"

namespace zepbmr {

// ---- References ---------------------------------------------------------------------------

bool get_bu(zep_block_unit *bu)
{
    std::int32_t c = bu->cnt.load();
    while (c > 0)
        if (bu->cnt.compare_exchange_weak(c, c + 1))
            return true;
    return false;
}

namespace {

// Frees a unit nobody references any more, with the unit's reference on its completion.
void destroy_bu(zep_block_unit *bu)
{
    void *p = bu->data_ready.exchange(nullptr);
    if (is_completion(p))
        zep_put_completion(p);
    free_bu(bu);
}

void lru_unlink(session *s, lru_link *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->prev = e->next = e;
    s->lru_cnt.fetch_sub(1);
}

bool lru_linked(const lru_link *e) { return e->next != e; }

// Takes the unit off the LRU; true when it was on it (its LRU reference is the caller's then).
bool lru_remove(session *s, zep_block_unit *bu)
{
    zeplru_lock(s, 1);
    const bool was = lru_linked(&bu->lru_list_entry);
    if (was)
        lru_unlink(s, &bu->lru_list_entry);
    zeplru_lock(s, 0);
    return was;
}

// Swaps the unit's data_ready (cache lock held); the old value, whose unit reference the caller
// gives back with give_back_ready once the lock is dropped.
void *swap_ready_locked(zep_block_unit *bu, void *nw) { return bu->data_ready.exchange(nw); }

void give_back_ready(void *old)
{
    if (is_completion(old))
        zep_put_completion(old);
}

void *swap_ready(session *s, zep_block_unit *bu, void *nw)
{
    zepcache_rwlock(s, 1, 1);
    void *old = swap_ready_locked(bu, nw);
    zepcache_rwlock(s, 1, 0);
    return old;
}

// Turns a unit that is not queued into an invalid cache unit.
void abandon_bu(session *s, zep_block_unit *bu)
{
    bu->len = LEN_NONE;
    give_back_ready(swap_ready(s, bu, nullptr));
    add_to_cache_list(s, bu);
}

}  // namespace

void put_bu(zep_block_unit *bu)
{
    if (bu->cnt.fetch_sub(1) == 1)
        destroy_bu(bu);
}

void drop_bu(session *s, zep_block_unit *bu)
{
    if (lru_remove(s, bu))
        bu->cnt.fetch_sub(1);
    put_bu(bu);
}

// ---- The request list ---------------------------------------------------------------------

// A unit queued just as the status left the restore or snapshot may have been missed by
// cancel_all_waiters, which runs after the change: its waiter is failed here (the caller holds a
// reference on the unit).
void cancel_if_left(session *s, zep_block_unit *bu)
{
    if (status_takes_units(s))
        return;
    std::uint32_t queued = ANSWER_QUEUED;
    if (!bu->answer.compare_exchange_strong(queued, ANSWER_FAILED))
        return;
    void *p = hold_data_ready(s, bu);
    if (is_completion(p)) {
        zep_complete(p);
        zep_put_completion(p);
    }
}

zep_block_unit *add_to_request_list(session *s, zep_block_unit *bu)
{
    if (!status_takes_units(s)) {
        drop_bu(s, bu);
        return nullptr;
    }
    bu->next = nullptr;
    bu->answer = ANSWER_QUEUED;
    zeprequest_rwlock(s, 1, 1);
    zep_block_unit *tail = s->bu_request_head.load();
    if (!tail) {
        s->bu_request_head = bu;
    } else {
        while (tail->next)
            tail = tail->next;
        tail->next = bu;
    }
    bu->cnt.fetch_add(1);
    zeprequest_rwlock(s, 1, 0);
    if (zep_readqueue_active(s))
        zep_readqueue_wake_up(s, 0);
    cancel_if_left(s, bu);
    put_bu(bu);
    return bu;
}

// The head moves to the cache list, whatever the status: its requester may wait on it. The
// taker gets it with a reference of its own, given back with put_bu.
zep_block_unit *get_from_request_list(session *s)
{
    zeprequest_rwlock(s, 1, 1);
    zep_block_unit *bu = s->bu_request_head.load();
    if (bu)
        s->bu_request_head = bu->next;
    zeprequest_rwlock(s, 1, 0);
    if (!bu)
        return nullptr;
    bu->cnt.fetch_add(1);
    zepcache_rwlock(s, 1, 1);
    bu->next = s->bu_cache_head;
    s->bu_cache_head = bu;
    zepcache_rwlock(s, 1, 0);
    return bu;
}

void requeue_request_head(session *s, zep_block_unit *bu)
{
    unlink_cache(s, bu);
    zeprequest_rwlock(s, 1, 1);
    bu->next = s->bu_request_head.load();
    s->bu_request_head = bu;
    zeprequest_rwlock(s, 1, 0);
    if (zep_readqueue_active(s))
        zep_readqueue_wake_up(s, 0);
}

// ---- The cache list -----------------------------------------------------------------------

zep_block_unit *add_to_cache_list(session *s, zep_block_unit *bu)
{
    if (!bu)
        return nullptr;
    if (!status_takes_units(s)) {
        drop_bu(s, bu);
        return nullptr;
    }
    zepcache_rwlock(s, 1, 1);
    bu->next = s->bu_cache_head;
    s->bu_cache_head = bu;
    zepcache_rwlock(s, 1, 0);
    return bu;
}

namespace {

// Unlinks bu from the cache list (cache lock held); false when it is not on it.
bool unlink_cache_locked(session *s, zep_block_unit *bu)
{
    for (zep_block_unit **pp = &s->bu_cache_head; *pp; pp = &(*pp)->next) {
        if (*pp == bu) {
            *pp = bu->next;
            bu->next = nullptr;
            return true;
        }
    }
    return false;
}

}  // namespace

void unlink_cache(session *s, zep_block_unit *bu)
{
    zepcache_rwlock(s, 1, 1);
    unlink_cache_locked(s, bu);
    zepcache_rwlock(s, 1, 0);
}

void release_cache(session *s, zep_block_unit *bu)
{
    void *old = nullptr;
    zepcache_rwlock(s, 1, 1);
    if (unlink_cache_locked(s, bu))
        old = swap_ready_locked(bu, nullptr);
    zepcache_rwlock(s, 1, 0);
    give_back_ready(old);
}

// Invalid units first; of the idle whole blocks the CACHE_IDLE_KEPT newest are kept. A unit is
// taken only when its count can be claimed from 1 to 0: nobody else references it, and it is
// off the LRU. new_bu gives it its count back.
zep_block_unit *find_free_cache(session *s)
{
    std::uint32_t idle = 0;
    zep_block_unit *found = nullptr;
    zepcache_rwlock(s, 1, 1);
    for (zep_block_unit **pp = &s->bu_cache_head; *pp; pp = &(*pp)->next) {
        zep_block_unit *bu = *pp;
        if (bu->data_ready.load() || bu->cnt.load() != 1)
            continue;
        const std::uint32_t len = bu->len.load();
        if (len == 0 && ++idle <= CACHE_IDLE_KEPT)
            continue;
        if (len != 0 && len != LEN_NONE)
            continue;
        std::int32_t one = 1;
        if (!bu->cnt.compare_exchange_strong(one, 0))
            continue;
        *pp = bu->next;
        bu->next = nullptr;
        found = bu;
        break;
    }
    zepcache_rwlock(s, 1, 0);
    return found;
}

// The unit whose address is the token, with a reference for the caller, and its data_ready with
// a reference on it when it is a completion.
zep_block_unit *find_cache(session *s, std::uint64_t address, void **data_ready)
{
    zep_block_unit *found = nullptr;
    *data_ready = nullptr;
    zepcache_rwlock(s, 0, 1);
    for (zep_block_unit *bu = s->bu_cache_head; bu; bu = bu->next) {
        if (reinterpret_cast<std::uintptr_t>(bu) != address)
            continue;
        if (get_bu(bu)) {
            found = bu;
            *data_ready = bu->data_ready.load();
            if (is_completion(*data_ready))
                zep_get_completion(*data_ready);
        }
        break;
    }
    zepcache_rwlock(s, 0, 0);
    return found;
}

// A whole block of trusted contents (len 0) that nobody waits on, with a reference for the
// caller. Invalid units are never returned: their contents may be stale or were never filled.
zep_block_unit *find_cache_by_start(session *s, std::uint64_t pos)
{
    if (core_of(s)->sess_save_for_read)
        return nullptr;
    zep_block_unit *found = nullptr;
    zepcache_rwlock(s, 1, 1);
    for (zep_block_unit *bu = s->bu_cache_head; bu; bu = bu->next) {
        const std::uint64_t start = bu->start.load();
        if (start <= pos && pos < start + SECTORS_PER_BLOCK && !bu->data_ready.load() &&
            bu->len.load() == 0 && get_bu(bu)) {
            found = bu;
            break;
        }
    }
    zepcache_rwlock(s, 1, 0);
    return found;
}

void free_cached_bu(session *s, zep_block_unit *bu)
{
    bu->len = LEN_NONE;
    give_back_ready(swap_ready(s, bu, nullptr));
}

void clear_data_ready(session *s, zep_block_unit *bu) { give_back_ready(swap_ready(s, bu, nullptr)); }

void *hold_data_ready(session *s, zep_block_unit *bu)
{
    zepcache_rwlock(s, 0, 1);
    void *p = bu->data_ready.load();
    if (is_completion(p))
        zep_get_completion(p);
    zepcache_rwlock(s, 0, 0);
    return p;
}

// A unit of a write (len its byte count) reached the volume or was dropped: cached whole blocks
// it overlaps no longer hold the block's contents. The carrier of a user write starts at its
// bio's disk sector.
void abandon_cached_bu(session *s, zep_block_unit *bu)
{
    const std::uint64_t start = bu->start.load();
    const std::uint64_t p = bu->data_unit_cnt == 0 ? start - s->sect_start.load() : start;
    const std::uint64_t first = p * SECTOR_SIZE;
    const std::uint64_t end = first + bu->len.load();
    zepcache_rwlock(s, 0, 1);
    for (zep_block_unit *it = s->bu_cache_head; it; it = it->next) {
        const std::uint64_t from = it->start.load() * SECTOR_SIZE;
        if (it->len.load() == 0 && !it->data_ready.load() && from < end && first < from + size4bit)
            it->len = LEN_NONE;
    }
    zepcache_rwlock(s, 0, 0);
}

// Wakes every requester still waiting on a unit of the cache list; each finds its unit without
// a waiter and the session's status tells it why. A requester already answered is awake and
// releases its unit itself: taking its completion out would let the unit be recycled under it.
void cancel_all_cache(session *s)
{
    for (;;) {
        zep_block_unit *found = nullptr;
        void *p = nullptr;
        zepcache_rwlock(s, 0, 1);
        for (zep_block_unit *it = s->bu_cache_head; it && !found; it = it->next) {
            p = it->data_ready.load();
            const std::uint32_t answer = it->answer.load();
            if (it->len.load() != LEN_NONE && is_completion(p) && answer != ANSWER_DONE && answer != ANSWER_FAILED && answer != ANSWER_REFUSED &&
                get_bu(it)) {
                zep_get_completion(p);
                found = it;
            }
        }
        zepcache_rwlock(s, 0, 0);
        if (!found)
            return;
        zep_complete(p);
        void *old = nullptr;
        zepcache_rwlock(s, 1, 1);
        if (found->data_ready.load() == p)
            old = swap_ready_locked(found, nullptr);
        zepcache_rwlock(s, 1, 0);
        give_back_ready(old);
        zep_put_completion(p);
        put_bu(found);
    }
}

// ---- The write and flush lists ------------------------------------------------------------

namespace {

struct unit_list {
    const char *name;                        // "write" or "flush", for the messages
    void (*lock)(session *, int, int);
    zep_block_unit *(*head)(session *);
    void (*set_head)(session *, zep_block_unit *);
};

const unit_list write_list{
    "write", zepwrite_rwlock, [](session *s) { return s->bu_write_head.load(); },
    [](session *s, zep_block_unit *bu) { s->bu_write_head = bu; }};
const unit_list flush_list{
    "flush", zepflush_rwlock, [](session *s) { return s->bu_flush_head.load(); },
    [](session *s, zep_block_unit *bu) { s->bu_flush_head = bu; }};

// A whole block whose restore bit is already clear needs no write-back.
bool already_restored(session *s, zep_block_unit *bu)
{
    const std::uint8_t *bm = core_of(s)->sess_bitmap_bdchanged.load();
    return bm && !bitmap_test(bm, bu->start.load());
}

bool listed_duplicate(session *s, const unit_list &l, zep_block_unit *bu, void *data_ready)
{
    for (zep_block_unit *it = l.head(s); it; it = it->next)
        if (it->start.load() == bu->start.load() && it->data_ready.load() == data_ready && is_whole_block(it))
            return true;
    return false;
}

void append_locked(session *s, const unit_list &l, zep_block_unit *bu)
{
    zep_block_unit *tail = l.head(s);
    if (!tail) {
        l.set_head(s, bu);
        return;
    }
    while (tail->next)
        tail = tail->next;
    tail->next = bu;
}

void add_to_unit_list(session *s, const unit_list &l, zep_block_unit *bu, void *data_ready, const char *caller)
{
    if (!status_takes_units(s)) {
        if (bu->data_ready.load())
            zep_printk("<%d>%s: no volrestore %s bu bug, %d!\n", zep_getpid(), caller, l.name,
                       static_cast<int>(bu->len.load()));
        drop_bu(s, bu);
        if (is_completion(data_ready))
            zep_complete(data_ready);
        give_back_ready(data_ready);
        return;
    }
    bu->next = nullptr;
    give_back_ready(swap_ready(s, bu, data_ready));
    l.lock(s, 1, 1);
    if (!data_ready && is_whole_block(bu) && already_restored(s, bu)) {
        l.lock(s, 1, 0);
        abandon_bu(s, bu);
        return;
    }
    if (is_whole_block(bu) && listed_duplicate(s, l, bu, data_ready)) {
        l.lock(s, 1, 0);
        if (data_ready)
            zep_printk("<%d>%s: duplicated %s bu bug, %d!\n", zep_getpid(), caller, l.name,
                       static_cast<int>(bu->len.load()));
        abandon_bu(s, bu);
        return;
    }
    append_locked(s, l, bu);
    bu->cnt.fetch_add(1);
    l.lock(s, 1, 0);
    if (zep_writequeue_active(s))
        zep_writequeue_wake_up(s);
    cancel_if_left(s, bu);
    put_bu(bu);
}

void release_head(session *s, const unit_list &l)
{
    l.lock(s, 1, 1);
    zep_block_unit *bu = l.head(s);
    if (bu) {
        l.set_head(s, bu->next);
        bu->next = nullptr;
    }
    l.lock(s, 1, 0);
    if (!bu)
        return;
    if (is_whole_block(bu)) {
        bu->len = 0;
        give_back_ready(swap_ready(s, bu, nullptr));
        add_to_cache_list(s, bu);
    } else {
        drop_bu(s, bu);
    }
}

}  // namespace

void add_to_write_list(session *s, zep_block_unit *bu, void *data_ready)
{
    add_to_unit_list(s, write_list, bu, data_ready, __func__);
}

void add_to_flush_list(session *s, zep_block_unit *bu, void *data_ready)
{
    add_to_unit_list(s, flush_list, bu, data_ready, __func__);
}

void release_head_from_write_list(session *s) { release_head(s, write_list); }
void release_head_from_flush_list(session *s) { release_head(s, flush_list); }

// The newest unit of the block, with a reference for the caller.
zep_block_unit *find_write_by_start(session *s, std::uint64_t pos)
{
    if (core_of(s)->sess_save_for_read)
        return nullptr;
    zep_block_unit *found = nullptr;
    zepwrite_rwlock(s, 1, 1);
    for (zep_block_unit *bu = s->bu_write_head.load(); bu; bu = bu->next)
        if (bu->start.load() == pos)
            found = bu;
    if (found && !get_bu(found))
        found = nullptr;
    zepwrite_rwlock(s, 1, 0);
    return found;
}

// A whole block pending on the flush list, with a reference for the caller.
zep_block_unit *find_flush_by_start(session *s, std::uint64_t pos)
{
    if (core_of(s)->sess_save_for_read)
        return nullptr;
    zep_block_unit *found = nullptr;
    zepflush_rwlock(s, 1, 1);
    for (zep_block_unit *bu = s->bu_flush_head.load(); bu; bu = bu->next) {
        if (bu->start.load() == pos && bu->len.load() == LEN_NONE && get_bu(bu)) {
            found = bu;
            break;
        }
    }
    zepflush_rwlock(s, 1, 0);
    return found;
}

// A background block of that start waiting to be written (no reference taken: the caller only
// learns that it is there).
zep_block_unit *find_from_write_list(session *s, std::uint64_t pos)
{
    zep_block_unit *found = nullptr;
    zepwrite_rwlock(s, 0, 1);
    for (zep_block_unit *bu = s->bu_write_head.load(); bu; bu = bu->next) {
        if (bu->start.load() == pos && bu->data_ready.load() == BU_BACKGROUND && is_whole_block(bu)) {
            found = bu;
            break;
        }
    }
    zepwrite_rwlock(s, 0, 0);
    return found;
}

namespace {

zep_block_unit *list_head(session *s, const unit_list &l)
{
    l.lock(s, 0, 1);
    zep_block_unit *bu = l.head(s);
    if (bu && !get_bu(bu))
        bu = nullptr;
    l.lock(s, 0, 0);
    return bu;
}

// Wakes, one by one, the waiters of the list's units that are still queued; each unit is marked
// failed first, so a requester finds its unit unserved and a carrier is never written.
void cancel_list(session *s, const unit_list &l)
{
    for (;;) {
        zep_block_unit *found = nullptr;
        l.lock(s, 0, 1);
        for (zep_block_unit *bu = l.head(s); bu && !found; bu = bu->next) {
            std::uint32_t queued = ANSWER_QUEUED;
            if (is_completion(bu->data_ready.load()) && bu->answer.compare_exchange_strong(queued, ANSWER_FAILED) &&
                get_bu(bu))
                found = bu;
        }
        l.lock(s, 0, 0);
        if (!found)
            return;
        void *p = hold_data_ready(s, found);
        if (is_completion(p)) {
            zep_complete(p);
            zep_put_completion(p);
        }
        put_bu(found);
    }
}

const unit_list request_list{
    "request", zeprequest_rwlock, [](session *s) { return s->bu_request_head.load(); },
    [](session *s, zep_block_unit *bu) { s->bu_request_head = bu; }};

}  // namespace

zep_block_unit *flush_list_head(session *s) { return list_head(s, flush_list); }
zep_block_unit *write_list_head(session *s) { return list_head(s, write_list); }

void cancel_all_waiters(session *s)
{
    cancel_list(s, request_list);
    cancel_all_cache(s);
    cancel_list(s, flush_list);
    cancel_list(s, write_list);
    zep_status_wake(s);
}

// At most one command of each code is pending; the status is not checked.
void send_command(session *s, zep_block_unit *bu, void *data_ready)
{
    give_back_ready(swap_ready(s, bu, data_ready));
    bu->next = nullptr;
    zepwrite_rwlock(s, 1, 1);
    for (zep_block_unit *it = s->bu_write_head.load(); it; it = it->next) {
        if (it->start.load() == bu->start.load()) {
            zepwrite_rwlock(s, 1, 0);
            zep_log("duplicated command!\n");
            abandon_bu(s, bu);
            return;
        }
    }
    append_locked(s, write_list, bu);
    zepwrite_rwlock(s, 1, 0);
    if (zep_writequeue_active(s))
        zep_writequeue_wake_up(s);
}

// ---- The LRU list -------------------------------------------------------------------------

// Moves the unit to the head; the LRU's reference is taken once, when the unit joins, and the
// least recently used unit leaves with its reference when the list is full.
int add_to_lru_list(session *s, zep_block_unit *bu)
{
    if (!bu)
        return -1;
    zeplru_lock(s, 1);
    lru_link *e = &bu->lru_list_entry;
    const bool was = lru_linked(e);
    if (was)
        lru_unlink(s, e);
    zep_block_unit *evicted = nullptr;
    if (s->lru_cnt.load() > LRU_MAX - 1) {
        evicted = s->lru_list_head.prev->unit;
        lru_unlink(s, s->lru_list_head.prev);
    }
    e->next = s->lru_list_head.next;
    e->prev = &s->lru_list_head;
    s->lru_list_head.next->prev = e;
    s->lru_list_head.next = e;
    s->lru_cnt.fetch_add(1);
    if (!was)
        bu->cnt.fetch_add(1);
    zeplru_lock(s, 0);
    if (evicted)
        put_bu(evicted);
    return 0;
}

// The most recent unit of the block, with a reference for the caller.
zep_block_unit *check_lru_list_by_start(session *s, std::uint64_t pos)
{
    if (s->lru_cnt.load() == 0)
        return nullptr;
    zep_block_unit *found = nullptr;
    zeplru_lock(s, 1);
    for (lru_link *e = s->lru_list_head.next; e != &s->lru_list_head; e = e->next) {
        if (e->unit->start.load() == pos && get_bu(e->unit)) {
            found = e->unit;
            break;
        }
    }
    zeplru_lock(s, 0);
    return found;
}

}  // namespace zepbmr
