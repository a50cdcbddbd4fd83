/*
 * Lets tests look into the driver's sessions and count the reads that pass through its submit
 * threads. Lookups by volume walk the session list under sess_lock; the other session probes take
 * a session the caller already found and copy values out under the lock that covers them. The hook
 * at the end keeps its next function and its counter in two globals shared by all queues.
 */
#include "tests/support/probes.h"

#include <atomic>
#include <cstring>

#include "kern/bio.h"
#include "kern/mm.h"
#include "kern/sched.h"
#include "kern/sync.h"
#include "tests/support/host.h"

namespace testsupport {

using zepctl::session;

namespace {

constexpr std::uint64_t BLOCK = 65536;

}  // namespace

session *find_session(kern::dev_t dev)
{
    kern::spin_lock(&zepctl::sess_lock);
    session *found = nullptr;
    // The walk has no early exit, so the last match wins. No reference is taken: the caller must
    // keep the session alive while using the pointer.
    for (session *s = zepctl::g_sess_head; s; s = s->next)
        if (zepctl::ctl_of(s)->sess_dev == dev)
            found = s;
    kern::spin_unlock(&zepctl::sess_lock);
    return found;
}

std::size_t session_count()
{
    kern::spin_lock(&zepctl::sess_lock);
    std::size_t n = 0;
    for (session *s = zepctl::g_sess_head; s; s = s->next)
        ++n;
    kern::spin_unlock(&zepctl::sess_lock);
    return n;
}

int session_units(kern::dev_t dev)
{
    kern::spin_lock(&zepctl::sess_lock);
    int n = -1;
    for (session *s = zepctl::g_sess_head; s; s = s->next)
        if (zepctl::ctl_of(s)->sess_dev == dev)
            n = s->bu_count.load();
    kern::spin_unlock(&zepctl::sess_lock);
    return n;
}

bool increment_bit(session *s, std::uint64_t block)
{
    zepctl::zepbitmap_spin_lock(s);
    const std::uint8_t *inc = s->core->sess_bitmap_increment;
    // Bits count from the lowest of each byte: block 10 is bit 2 of byte 1. The block is not
    // checked against zepbitmap_len, so the caller must stay in range.
    const bool set = inc && ((inc[block / 8] >> (block % 8)) & 1);
    zepctl::zepbitmap_spin_unlock(s);
    return set;
}

std::size_t increment_bits(session *s)
{
    zepctl::zepbitmap_spin_lock(s);
    std::size_t n = 0;
    // Counts whole bytes, so bits set past the last block in the final byte would count as well.
    if (const std::uint8_t *inc = s->core->sess_bitmap_increment)
        for (std::uint32_t i = 0; i < s->zepbitmap_len; ++i)
            n += static_cast<std::size_t>(__builtin_popcount(inc[i]));
    zepctl::zepbitmap_spin_unlock(s);
    return n;
}

std::uint32_t request_status(session *s)
{
    zepctl::zeprequest_spin_lock(s);
    const std::uint32_t rs = s->core->request_status;
    zepctl::zeprequest_spin_unlock(s);
    return rs;
}

bool request_pending_for(session *s, std::uint64_t block)
{
    zepctl::zeprequest_spin_lock(s);
    // Both fields are read under one hold of the lock, so they belong to the same request. The
    // position is in bytes: block 3 is 196608.
    const bool pending = s->core->request_status == zepctl::REQ_PENDING && s->core->sess_request_pos == block * BLOCK;
    zepctl::zeprequest_spin_unlock(s);
    return pending;
}

kern::make_request_fn *saved_fn_of(session *s)
{
    kern::spin_lock(&zepctl::sess_lock);
    kern::make_request_fn *fn = zepctl::ctl_of(s)->sess_org_request_fn;
    kern::spin_unlock(&zepctl::sess_lock);
    return fn;
}

// Takes no lock itself; queued_units calls it with the bitmap lock held. A page with offset 512
// and length 3584 adds its bytes 512 to 4095.
std::vector<std::uint8_t> unit_bytes(const zepctl::zep_block_unit *bu)
{
    std::vector<std::uint8_t> v;
    for (std::uint32_t i = 0; i < bu->data_unit_cnt; ++i) {
        const auto *p = static_cast<const std::uint8_t *>(kern::page_address(bu->data[i].page_unit));
        v.insert(v.end(), p + bu->data[i].data_offset, p + bu->data[i].data_offset + bu->data[i].data_len);
    }
    return v;
}

std::vector<queued_unit> queued_units(session *s)
{
    std::vector<queued_unit> units;
    zepctl::zepbitmap_spin_lock(s);
    // The bytes are copied, so the result stays valid after units leave the queue.
    for (auto *bu = static_cast<zepctl::zep_block_unit *>(s->bu_head.load()); bu; bu = bu->next)
        units.push_back({bu->start, bu->data_unit_cnt, unit_bytes(bu)});
    zepctl::zepbitmap_spin_unlock(s);
    return units;
}

namespace {

std::atomic<kern::make_request_fn *> g_other_next{nullptr};
std::atomic<long> g_other_submit_reads{0};

kern::blk_qc_t other_hook(kern::request_queue *q, kern::bio *b)
{
    if (kern::bio_data_dir(b) == kern::READ && std::strcmp(kern::current()->comm, "zepsbiod") == 0)
        ++g_other_submit_reads;
    return g_other_next.load()(q, b);
}

}  // namespace

void place_other_hook(kern::request_queue *q)
{
    g_other_submit_reads = 0;
    // The next function is stored before the hook goes on the queue, as a bio may arrive at once
    // and would otherwise call null. Placing the hook while it is already on top would make it its
    // own next function and recurse without end.
    g_other_next = queue_fn(q);
    set_queue_fn(q, other_hook);
}

kern::make_request_fn *other_hook_fn() { return other_hook; }
kern::make_request_fn *other_hook_next() { return g_other_next; }
long other_hook_submit_thread_reads() { return g_other_submit_reads; }

}  // namespace testsupport
