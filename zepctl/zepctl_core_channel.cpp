// The snapshot engine: the agent's data channel. A read of the worker handle returns the next
// message (a data request, a notice, or the announcement of a queued block) or the block itself;
// a write returns a block the engine asked for.
#include <cerrno>

#include "kern/printk.h"
#include "kern/time.h"
#include "zepctl_core.h"
#include "zepctl_core_internal.h"

namespace zepctl {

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
            return -EINTR;
        int ready = 0;
        message m = next_message(s, &ready);
        measure_drain(s, m, ready);
        if (m.kind == msg_kind::none)
            continue;
        if (zep_copy_to_user(ubuf, &m.rb, sizeof(m.rb)))
            return -EACCES;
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
        return -EINVAL;

    wait4request(s);
    zepbitmap_atomic_inc(s);
    void *u = bu_dequeue_head(s);
    if (!u) {
        zepbitmap_spin_unlock(s);
        zepbitmap_atomic_dec(s);
        return -1;
    }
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
        bu_requeue_head(s, u);
        zep_atomic_inc(&s->bu_count);
        zepbitmap_spin_unlock(s);
        ret = -EACCES;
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
    return -EINVAL;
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
        return -EINVAL;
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
        return -EINVAL;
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
        ret = -EACCES;
    } else if (c->request_status == REQ_TAKEN) {
        zep_set_mb(&c->request_status, REQ_DATA_READY);
        zep_wake_up_all(s);
    }
    zeprequest_spin_unlock(s);
    return ret;
}

}  // namespace zepctl
