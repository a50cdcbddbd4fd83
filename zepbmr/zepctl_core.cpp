// The live-restore engine, its spine: the logic half of a session, the emptying of all its
// collections, and the reset that abandons a restore or snapshot after a failure. The other
// concerns live beside it: zepctl_core_lists (the five collections of units), _channel (the
// agent's command channel) and _read (the read path).
#include <cerrno>
#include <new>
#include <utility>

#include "zepbmr/zepctl_core.h"
#include "zepbmr/zepctl_core_internal.h"

namespace zepbmr {

// ---- The logic half of a session ----------------------------------------------------------

std::size_t get_core_size() { return sizeof(sess_core); }

// Reserves the smallest snapshot-device minor no other session has (sess_lock held).
int init_sess_core(session *s)
{
    bool used[MAX_SESSIONS + 1] = {};
    for (session *it = g_sess_head; it; it = it->next)
        if (it != s && it->core->sess_zepssbd_minor <= MAX_SESSIONS)
            used[it->core->sess_zepssbd_minor] = true;
    std::uint32_t minor = 1;
    while (minor <= MAX_SESSIONS && used[minor])
        ++minor;
    if (minor > MAX_SESSIONS)
        return -EEXIST;
    s->core = new (s->core) sess_core{};
    s->core->sess_zepssbd_minor = minor;
    return 0;
}

std::uint32_t get_zepbitmap_len(session *s)
{
    return static_cast<std::uint32_t>(divide(s->sect_len + SECTORS_PER_BITMAP_BYTE - 1, SECTORS_PER_BITMAP_BYTE));
}

int sess_bdreadonly(session *s) { return core_of(s)->sess_bitmap_bdchanged.load() ? 0 : 1; }

// ---- Emptying a session -------------------------------------------------------------------

namespace {

zep_block_unit *detach(session *s, void (*lock)(session *, int, int), zep_block_unit *(*take)(session *))
{
    lock(s, 1, 1);
    zep_block_unit *head = take(s);
    lock(s, 1, 0);
    return head;
}

// Units whose count shows a reference nobody should hold any more are reported; all are freed.
void free_units(zep_block_unit *bu, bool check, std::uint32_t *counted)
{
    while (bu) {
        zep_block_unit *next = bu->next;
        const std::int32_t cnt = bu->cnt.load();
        if (check && cnt == 2)
            ++*counted;
        else if (check && cnt >= 3)
            zep_printk("<%d>%s: bu:%p,bu->cnt is %d\n", zep_getpid(), "free_all", static_cast<void *>(bu), cnt);
        bu->cnt = 1;
        put_bu(bu);
        bu = next;
    }
}

// Empties the LRU. A unit the LRU alone still held (its list gave it up while a reader had it)
// is freed here; the others are freed with their lists.
void empty_lru(session *s)
{
    zep_block_unit *orphans = nullptr;
    zeplru_lock(s, 1);
    lru_link *head = &s->lru_list_head;
    while (head->next != head) {
        lru_link *e = head->next;
        head->next = e->next;
        e->next->prev = head;
        e->prev = e->next = e;
        if (e->unit->cnt.load() == 1) {
            e->unit->next = orphans;
            orphans = e->unit;
        }
    }
    s->lru_cnt = 0;
    zeplru_lock(s, 0);
    free_units(orphans, false, nullptr);
}

}  // namespace

void free_all(session *s, int free_increment_bitmap)
{
    zep_block_unit *flush = detach(s, zepflush_rwlock, [](session *x) { return x->bu_flush_head.exchange(nullptr); });
    zep_block_unit *write = detach(s, zepwrite_rwlock, [](session *x) { return x->bu_write_head.exchange(nullptr); });
    zep_block_unit *request = detach(s, zeprequest_rwlock, [](session *x) { return x->bu_request_head.exchange(nullptr); });
    zep_block_unit *cache = detach(s, zepcache_rwlock, [](session *x) { return std::exchange(x->bu_cache_head, nullptr); });

    sess_core *c = core_of(s);
    zepbitmap_lock(s, 1);
    std::uint8_t *oldincrement = c->sess_bitmap_oldincrement.exchange(nullptr);
    std::uint8_t *exception = c->sess_bitmap_exception.exchange(nullptr);
    std::uint8_t *bdchanged = c->sess_bitmap_bdchanged.exchange(nullptr);
    bitmaprange *range = c->sess_bitmap_range.exchange(nullptr);
    std::uint8_t *increment = free_increment_bitmap ? c->sess_bitmap_increment.exchange(nullptr) : nullptr;
    void *token = c->sess_release_token.exchange(nullptr);
    c->sess_save_for_read = 0;
    c->sess_restore_pos = 0;
    c->sess_change_count = 0;
    c->sess_keep_blocks = 0;
    zep_memset(c->sess_parent_uuid, 0, sizeof(c->sess_parent_uuid));
    zepbitmap_lock(s, 0);
    if (oldincrement != exception)
        zep_vfree(oldincrement);
    zep_vfree(exception);
    zep_vfree(bdchanged);
    zep_vfree(range);
    zep_vfree(increment);
    if (is_completion(token))
        zep_put_completion(token);

    empty_lru(s);
    free_snap_list(s);
    std::uint32_t counted = 0;
    free_units(flush, true, &counted);
    free_units(write, true, &counted);
    free_units(cache, true, &counted);
    free_units(request, false, nullptr);
    if (counted > static_cast<std::uint32_t>(LRU_MAX))
        zep_log("some bu is wrong\n");
}

std::uint32_t set_status_unless_stopped(session *s, std::uint32_t value)
{
    std::uint32_t st = s->status.load();
    while (st != SESS_STOPPED && !s->status.compare_exchange_weak(st, value)) {
    }
    return st;
}

std::uint32_t leave_status(session *s, std::uint32_t value)
{
    zep_restore_guard(s, 1);
    const std::uint32_t st = set_status_unless_stopped(s, value);
    zep_restore_guard(s, 0);
    cancel_all_waiters(s);
    return st;
}

// Drops a restore or snapshot to SESS_INIT and tells the maintenance thread with a CMD_RELEASE.
// A session being torn down (SESS_STOPPED) stays stopped.
void zep_reset_status(session *s)
{
    zep_log("qz28.\n");
    const std::uint32_t st = leave_status(s, SESS_INIT);
    if (st != SESS_SNAPSHOT && st != SESS_VOLRESTORE)
        return;
    zep_block_unit *bu = new_bu(s, CMD_RELEASE);
    if (bu)
        send_command(s, bu, nullptr);
}

}  // namespace zepbmr
