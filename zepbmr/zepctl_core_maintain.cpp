// The live-restore engine: restore maintenance. take_volrestore starts a restore with the agent's
// two bitmaps; the agent's maintenance thread then calls maintain_begin in a loop, which writes
// queued units to the volume one at a time, hands over the journal of changed bitmap bytes and
// the commands, and drives the background sweep; maintain_end carries the agent's answers, and
// its answer to CMD_RELEASE runs the release procedure that ends the restore.
#include <cerrno>

#include "zepbmr/zepctl_core.h"
#include "zepbmr/zepctl_core_internal.h"

namespace zepbmr {

namespace {

// readbuf.start_pos of CMD_INIT and of CMD_RELEASE, and of their answers (-2 and -1).
constexpr std::uint64_t START_POS_INIT = ~std::uint64_t{1};
constexpr std::uint64_t START_POS_RELEASE = ~std::uint64_t{0};
constexpr std::uint32_t AGENT_FAILED = 0xFFFFFFFF;


// The agent's bitmaps (restore, then increment), or all to restore and nothing changed.
int load_bitmaps(session *s, const readbuf *rb, std::uint8_t **bd, std::uint8_t **inc)
{
    const std::uint32_t len = s->zepbitmap_len.load();
    *bd = static_cast<std::uint8_t *>(zep_vmalloc(len));
    *inc = static_cast<std::uint8_t *>(zep_vmalloc(len));
    if (!*bd || !*inc)
        return -ENOMEM;
    if (!rb->buf) {
        zep_memset(*bd, 0xFF, static_cast<std::int32_t>(len));
        zep_memset(*inc, 0, static_cast<std::int32_t>(len));
        return 0;
    }
    const auto *from = reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(rb->buf));
    if (zep_copy_from_user(*bd, from, len) || zep_copy_from_user(*inc, from + len, len))
        return -EACCES;
    return 0;
}

void install_bitmaps(session *s, std::uint8_t *bd, std::uint8_t *inc)
{
    sess_core *c = core_of(s);
    zepbitmap_lock(s, 1);
    std::uint8_t *old_bd = c->sess_bitmap_bdchanged.exchange(bd);
    std::uint8_t *old_inc = c->sess_bitmap_increment.exchange(inc);
    c->sess_restore_pos = 0;
    c->sess_change_count = 0;
    zepbitmap_lock(s, 0);
    zep_vfree(old_bd);
    zep_vfree(old_inc);
    // Entries of an earlier restore describe other bitmaps.
    clear_bitmapoffset(s);
}

}  // namespace

int take_volrestore(session *s, readbuf *rb)
{
    if (s->status.load() != SESS_INIT)
        return -1;
    if (_reinit_sessstatus(s))
        return -EBUSY;   // another call lets the volume go, or the session is being detached
    int ret = zep_bdget(s);
    if (ret < 0)
        return ret;
    const std::uint32_t len = s->zepbitmap_len.load();
    if (len == 0) {
        zep_unbind_volume(s);
        return -1;
    }
    if (rb->buflen != 2 * len) {
        rb->buflen = 2 * len;
        zep_unbind_volume(s);
        return -EINVAL;
    }
    core_of(s)->sess_save_for_read = rb->start_pos == ~std::uint64_t{0} ? 1 : 0;
    std::uint8_t *bd = nullptr;
    std::uint8_t *inc = nullptr;
    ret = load_bitmaps(s, rb, &bd, &inc);
    if (ret) {
        zep_vfree(bd);
        zep_vfree(inc);
        zep_unbind_volume(s);
        return ret;
    }
    install_bitmaps(s, bd, inc);
    zep_set_mb(&s->status, SESS_VOLRESTORE);
    // The hook goes in before the handshake: once the agent has answered, the sweep may write
    // backup blocks, and a write that passed the volume unhooked meanwhile would be overwritten.
    ret = _insert_zepctl_requestfn(s);
    if (!ret)
        ret = wait4init(s);
    if (ret) {
        zep_reset_status(s);
        zep_unbind_volume(s);
        return ret;
    }
    zep_log("volrestore is taken.\n");
    return 0;
}

// ---- The maintenance thread's work ----------------------------------------------------------

namespace {

// Hands the journal of changed bitmap bytes to the agent: ret, or -1 when the copy failed.
int deliver_journal(session *s, readbuf *rb, int ret) { return get_bitmapoffset(s, rb) ? -1 : ret; }

// The pending release token: handed to the agent with CMD_RELEASE, answered by maintain_end. It
// keeps a reference on the releaser's completion.
void set_release_token(session *s, void *token)
{
    void *old = core_of(s)->sess_release_token.exchange(token);
    if (is_completion(old))
        zep_put_completion(old);
}

int write_flush_head(session *s, zep_block_unit *head, readbuf *rb)
{
    const int ret = write_bu_to_disk(s, head, 0);
    put_bu(head);
    release_head_from_flush_list(s);
    return ret ? -1 : deliver_journal(s, rb, -EBUSY);
}

// CMD_RELEASE waits while the journal holds entries: the agent gets them first.
int hand_out_release(session *s, zep_block_unit *head, readbuf *rb)
{
    if (ishave_bitmapoffset(s)) {
        put_bu(head);
        return deliver_journal(s, rb, -EAGAIN);
    }
    void *token = hold_data_ready(s, head);
    rb->start_pos = START_POS_RELEASE;
    rb->buflen = 0;
    rb->buf = is_completion(token) ? reinterpret_cast<std::uintptr_t>(token) : 0;
    set_release_token(s, is_completion(token) ? token : nullptr);
    put_bu(head);
    release_head_from_write_list(s);
    return 0;
}

// 1 when the block went on to the sweep, else the call's result.
int write_write_head(session *s, zep_block_unit *head, readbuf *rb)
{
    const bool background = head->len.load() == LEN_NONE;
    if (background)
        head->len = 0;
    int ret = 0;
    if (g_autorecovery.load() != -2)
        ret = write_bu_to_disk(s, head, 1);
    put_bu(head);
    release_head_from_write_list(s);
    if (ret)
        return -1;
    return background ? 1 : deliver_journal(s, rb, -EBUSY);
}

}  // namespace

int maintain_begin(session *s, readbuf *rb)
{
    sess_core *c = core_of(s);
    const int waited = wait4write(s, c->sess_restore_pos.load(), c->sess_change_count.load(),
                                  static_cast<std::int32_t>(rb->buflen));
    // Changes made after the restore's end was handed out still reach the agent.
    if (waited == -ENODEV)
        return deliver_journal(s, rb, waited);
    if (waited)
        return waited;
    if (zep_block_unit *head = flush_list_head(s))
        return write_flush_head(s, head, rb);
    if (zep_block_unit *head = write_list_head(s)) {
        const std::uint64_t start = head->start.load();
        if (start == CMD_INIT) {
            put_bu(head);
            rb->start_pos = START_POS_INIT;
            rb->buflen = 0;
            return 0;
        }
        if (start == CMD_RELEASE)
            return hand_out_release(s, head, rb);
        const int ret = write_write_head(s, head, rb);
        if (ret != 1)
            return ret;
    }
    const int r = maintain_restore_proc(s);
    return r == -EBUSY || r == -EAGAIN ? deliver_journal(s, rb, r) : r;
}

// ---- The background sweep --------------------------------------------------------------------

namespace {

// The first block at or after `from` still to be restored (bitmap lock held), skipping whole
// zero bytes; the volume's block count when there is none.
std::uint64_t next_unrestored(const std::uint8_t *bd, std::uint64_t from, std::uint64_t blocks)
{
    std::uint64_t p = from;
    while (p < blocks) {
        if (bd[p / 8] == 0)
            p = (p / 8 + 1) * 8;
        else if (bd[p / 8] & (1u << (p % 8)))
            return p;
        else
            ++p;
    }
    return blocks;
}

int queue_release(session *s)
{
    zep_block_unit *bu = new_bu(s, CMD_RELEASE);
    if (!bu) {
        zep_reset_status(s);
        return -ENOMEM;
    }
    send_command(s, bu, nullptr);
    return -EAGAIN;
}

bool sweep_allowed(session *s)
{
    const sess_core *c = core_of(s);
    return s->status.load() == SESS_VOLRESTORE && g_autorecovery.load() > 0 && c->sess_restore_pos.load() >= 0 &&
           c->sess_change_count.load() < CHANGE_COUNT_MAX;
}

std::uint64_t volume_blocks(session *s) { return (s->sect_len.load() + SECTORS_PER_BLOCK - 1) / SECTORS_PER_BLOCK; }

}  // namespace

// One background fetch per call, in ascending block order. When the sweep has passed the end and
// nothing is on its way, the bitmap is looked at once more from its start: the restore ends only
// when no block is left to restore.
int maintain_restore_proc(session *s)
{
    if (!sweep_allowed(s))
        return -EAGAIN;
    sess_core *c = core_of(s);
    const std::uint64_t blocks = volume_blocks(s);
    zepbitmap_lock(s, 1);
    const std::uint8_t *bd = c->sess_bitmap_bdchanged.load();
    std::uint64_t p = bd ? next_unrestored(bd, static_cast<std::uint64_t>(c->sess_restore_pos.load()), blocks) : blocks;
    c->sess_restore_pos = static_cast<std::int32_t>(p);
    if (p == blocks && bd && c->sess_change_count.load() <= 0 && !s->bu_write_head.load())
        p = next_unrestored(bd, 0, blocks);
    if (p < blocks)
        c->sess_change_count.fetch_add(1);
    zepbitmap_lock(s, 0);

    if (p == blocks)
        return s->bu_write_head.load() || c->sess_change_count.load() > 0 ? -EAGAIN : queue_release(s);
    zep_block_unit *bu = new_bu(s, p * SECTORS_PER_BLOCK);
    if (!bu) {
        zep_reset_status(s);
        return -ENOMEM;
    }
    bu->data_ready = BU_BACKGROUND;
    bu->len = 0;
    add_to_request_list(s, bu);
    c->sess_restore_pos = static_cast<std::int32_t>(p + 1);
    return -EAGAIN;
}

void drop_release_token(session *s, void *token)
{
    void *expected = token;
    if (core_of(s)->sess_release_token.compare_exchange_strong(expected, nullptr))
        zep_put_completion(token);
}

std::int32_t save_for_read(session *s) { return core_of(s)->sess_save_for_read.load(); }

// ---- The agent's answers and the release procedure ---------------------------------------------

namespace {

// Serves what is left on the request list: readers of the volume get their blocks; a fetch
// cannot be served any more and ends the restore. True when there was anything.
bool serve_leftover_requests(session *s)
{
    bool found = false;
    while (zep_block_unit *bu = get_from_request_list(s)) {
        found = true;
        zep_log("deal with read list bu.\n");
        void *p = hold_data_ready(s, bu);
        if (!p || p == BU_BACKGROUND) {
            free_cached_bu(s, bu);
        } else if (bu->len.load() == 0) {
            leave_status(s, SESS_INIT);
        } else if (serve_disk_read(s, bu, p) == -1) {
            leave_status(s, SESS_INIT);
        }
        if (is_completion(p))
            zep_put_completion(p);
        put_bu(bu);
    }
    return found;
}

// Writes every unit of the flush list in order; true when there was any.
bool write_flush_list(session *s)
{
    bool found = false;
    while (zep_block_unit *head = flush_list_head(s)) {
        found = true;
        zep_log("deal with flush list bu: start=%lld, len=%d.\n", static_cast<long long>(head->start.load()),
                static_cast<int>(head->len.load()));
        write_bu_to_disk(s, head, 0);
        put_bu(head);
        release_head_from_flush_list(s);
    }
    return found;
}

bool restore_bitmap_empty(session *s)
{
    const std::uint8_t *bd = core_of(s)->sess_bitmap_bdchanged.load();
    const std::uint64_t blocks = volume_blocks(s);
    return bd && next_unrestored(bd, 0, blocks) == blocks;
}

// Ends the restore once every writer's units are written and this thread is the session's only
// user; the status changes while sess_lock keeps new users out. Once the restore is over and
// nothing is left to write or serve, it gives way to another caller waiting to be the only user
// (a take or a snapshot letting the volume go), which would otherwise wait for it for ever; the
// bitmaps then stay for that caller's reinit.
void release_procedure(session *s)
{
    sess_core *c = core_of(s);
    zep_log("deal with release command, %d, %lld, %lld.\n", c->sess_restore_pos.load(),
            static_cast<long long>(c->sess_restore_pos.load()) * SECTORS_PER_BLOCK,
            static_cast<long long>(s->sect_len.load()));
    for (;;) {
        if (wait4user(s, 10) == 0 && !s->bu_flush_head.load())
            break;
        zep_unlock_user();
        if (s->status.load() == SESS_STOPPED)
            return;   // a teardown ends the session
        bool found = write_flush_list(s);
        found = serve_leftover_requests(s) || found;
        if (found)
            continue;
        leave_status(s, SESS_INIT);
        if (zep_alone_waiters(s))
            return;
    }
    // This is the maintenance thread, the only one that writes backup blocks: none is in flight.
    set_status_unless_stopped(s, SESS_INIT);
    zep_unlock_user();
    cancel_all_waiters(s);
    if (restore_bitmap_empty(s))
        free_all(s, 0);
}

void answer_init(session *s, const readbuf *rb)
{
    zep_block_unit *head = write_list_head(s);
    if (!head)
        return;
    if (head->start.load() != CMD_INIT) {
        put_bu(head);
        return;
    }
    if (rb->buflen == AGENT_FAILED)
        leave_status(s, SESS_INIT);
    void *p = hold_data_ready(s, head);
    if (is_completion(p)) {
        zep_complete(p);
        zep_put_completion(p);
    }
    put_bu(head);
    release_head_from_write_list(s);
}

void answer_release(session *s, const readbuf *rb)
{
    if (s->status.load() != SESS_VOLRESTORE) {
        leave_status(s, SESS_INIT);
        _reinit_sessstatus(s);
        return;
    }
    release_procedure(s);
    void *token = core_of(s)->sess_release_token.load();
    if (rb->buf && is_completion(token) && rb->buf == reinterpret_cast<std::uintptr_t>(token)) {
        zep_complete(token);
        set_release_token(s, nullptr);
    }
}

}  // namespace

// An answer with another start_pos drops nothing: the notice it answers left the write list when
// it was handed out.
int maintain_end(session *s, readbuf *rb)
{
    if (rb->start_pos == START_POS_INIT)
        answer_init(s, rb);
    else if (rb->start_pos == START_POS_RELEASE)
        answer_release(s, rb);
    return 0;
}

}  // namespace zepbmr
