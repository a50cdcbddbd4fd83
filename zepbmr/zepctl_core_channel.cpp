// The live-restore engine: the agent's command channel. A read of the control device hands the
// agent's reader the next request of the request list (a fetch from the backup as a message; a
// read of the volume is carried out inside the call); a write brings the block of a fetch back,
// tied to its request by the token the message carried.
#include <cerrno>

#include "zepbmr/zepctl_core.h"
#include "zepbmr/zepctl_core_internal.h"

namespace zepbmr {

// At once also when the read failed, so that the requester's I/O fails instead of sleeping out
// its time limit.
std::int32_t serve_disk_read(session *s, zep_block_unit *bu, void *data_ready)
{
    if (bu->len.load() == LEN_NONE)
        bu->len = 0;
    const int failed = readdiskdata(s, bu);
    // A requester that gave up meanwhile has marked (or will mark) the unit invalid; its
    // contents must not become a trusted block behind its back.
    if (bu->data_ready.load() != data_ready)
        bu->len = LEN_NONE;
    bu->answer = failed ? ANSWER_FAILED : ANSWER_DONE;
    if (is_completion(data_ready))
        zep_complete(data_ready);
    return failed ? -1 : -EBUSY;
}

namespace {

// Hands the fetch request to the agent. A request whose message cannot be copied goes back to
// the head of the request list and is delivered by the next read.
std::int32_t deliver_request(session *s, zep_block_unit *bu, void *ubuf)
{
    readbuf msg{};
    msg.start_pos = bu->start.load() * SECTOR_SIZE;
    msg.buflen = size4bit;
    msg.buf = reinterpret_cast<std::uintptr_t>(bu);
    bu->answer = ANSWER_DELIVERED;
    if (zep_copy_to_user(ubuf, &msg, sizeof(msg)) == 0)
        return static_cast<std::int32_t>(sizeof(msg));
    // Unless an answer got in meanwhile (the token is only an address), ask again.
    std::uint32_t delivered = ANSWER_DELIVERED;
    if (bu->answer.compare_exchange_strong(delivered, ANSWER_QUEUED))
        requeue_request_head(s, bu);
    return -EACCES;
}

}  // namespace

std::int32_t core_read(session *s, void *ubuf, std::uint32_t /*count*/)
{
    const int waited = wait4read(s);
    if (waited)
        return waited;
    zep_block_unit *bu = get_from_request_list(s);
    if (!bu)
        return -EAGAIN;
    cancel_if_left(s, bu);
    void *data_ready = hold_data_ready(s, bu);
    std::int32_t ret;
    if (!data_ready) {
        free_cached_bu(s, bu);
        ret = -EAGAIN;
    } else if (bu->len.load() != 0) {
        ret = serve_disk_read(s, bu, data_ready);
    } else {
        ret = deliver_request(s, bu, ubuf);
    }
    if (is_completion(data_ready))
        zep_put_completion(data_ready);
    put_bu(bu);
    return ret;
}

namespace {

// The block of a background fetch goes to the write list; the maintenance thread writes it
// unless its block was restored meanwhile.
void take_background_block(session *s, zep_block_unit *bu)
{
    release_cache(s, bu);
    bu->len = LEN_NONE;
    bu->answer = ANSWER_DONE;
    add_to_write_list(s, bu, nullptr);
    zepbitmap_lock(s, 1);
    core_of(s)->sess_change_count.fetch_sub(1);
    zepbitmap_lock(s, 0);
}

// The agent cannot give the block: a background fetch is dropped (the sweep has passed it; the
// block stays to be restored), a requester is woken to fail.
void refuse_fetch(session *s, zep_block_unit *bu, void *data_ready)
{
    bu->answer = ANSWER_REFUSED;
    if (data_ready == BU_BACKGROUND) {
        free_cached_bu(s, bu);
        zepbitmap_lock(s, 1);
        core_of(s)->sess_change_count.fetch_sub(1);
        zepbitmap_lock(s, 0);
    } else {
        zep_complete(data_ready);
    }
}

}  // namespace

// One answer per delivered request: the first write of a token claims it; a repeated answer, one
// to a request never delivered and one to a request nobody waits for any more are refused.
std::int32_t core_write(session *s, const void *ubuf, std::uint32_t count)
{
    readbuf hdr{};
    if (zep_copy_from_user(&hdr, ubuf, sizeof(hdr)))
        return -EACCES;
    void *data_ready = nullptr;
    zep_block_unit *bu = find_cache(s, hdr.buf, &data_ready);
    std::uint32_t delivered = ANSWER_DELIVERED;
    std::int32_t ret;
    if (!bu || !data_ready || !bu->answer.compare_exchange_strong(delivered, ANSWER_BUSY)) {
        zep_log("qz2001.\n");
        ret = -1;
    } else if (hdr.buflen == FETCH_REFUSED) {
        refuse_fetch(s, bu, data_ready);
        ret = static_cast<std::int32_t>(count);
    } else if (const std::uint32_t left = zep_copy_from_user_to_bu(bu, static_cast<const std::uint8_t *>(ubuf) + sizeof(hdr))) {
        bu->answer = ANSWER_DELIVERED;
        ret = static_cast<std::int32_t>(left);
    } else if (data_ready == BU_BACKGROUND) {
        take_background_block(s, bu);
        ret = static_cast<std::int32_t>(count);
    } else {
        bu->answer = ANSWER_DONE;
        zep_complete(data_ready);
        ret = static_cast<std::int32_t>(count);
    }
    if (is_completion(data_ready))
        zep_put_completion(data_ready);
    if (bu)
        put_bu(bu);
    return ret;
}

}  // namespace zepbmr
