// The live-restore engine: the read path. A read of the volume under live restore (or of the
// snapshot device under a snapshot) is filled block by block: a block still to be restored from
// a unit in memory or from the backup through the agent, a block changed since the snapshot from
// the snapshot's own blocks, any other block from the volume through the agent's reader.
#include <algorithm>

#include "zepbmr/zepctl_core.h"
#include "zepbmr/zepctl_core_internal.h"

namespace zepbmr {

namespace {

// Under live restore: not restored yet. Under a snapshot: written on the volume since the
// snapshot, or through the snapshot device. Tested without the bitmap lock.
bool is_changed(session *s, std::uint64_t pos, int for_snapshot)
{
    sess_core *c = core_of(s);
    const std::uint8_t *bd = c->sess_bitmap_bdchanged.load();
    if (bd && bitmap_test(bd, pos))
        return true;
    const std::uint8_t *inc = for_snapshot ? c->sess_bitmap_increment.load() : nullptr;
    return inc && bitmap_test(inc, pos);
}

// A unit that holds trusted contents of its block once its reader is done with it: the
// answered fetch stays a whole block of the cache, written back first when the restore asks for
// it. A read of the volume and anything unanswered is left invalid.
void dispose_fresh(session *s, zep_block_unit *bu, bool fetched)
{
    const bool whole = bu->len.load() == 0 && bu->answer.load() == ANSWER_DONE;
    if (fetched && whole && s->status.load() == SESS_VOLRESTORE &&
        (core_of(s)->sess_save_for_read.load() || g_autorecovery.load() > 0)) {
        release_cache(s, bu);
        add_to_write_list(s, bu, nullptr);
    } else if (fetched && whole && status_takes_units(s)) {
        clear_data_ready(s, bu);
    } else {
        free_cached_bu(s, bu);
    }
}

// A unit found by lookup gives its reader's reference back; a fresh one is marked invalid.
void give_up_unit(session *s, zep_block_unit *bu, bool held)
{
    if (held)
        put_bu(bu);
    else
        free_cached_bu(s, bu);
}

// A changed block of the snapshot device is held only by the snapshot's own list (every other
// list holds the volume's or the backup's contents): found there, with a reference, or lost.
zep_block_unit *snapshot_block(session *s, std::uint64_t block, bool *held)
{
    zep_block_unit *bu = find_snap_by_start(s, block);
    *held = bu != nullptr;
    return bu;
}

// The backup's block for a reader: null when the fetch failed, and *refused when the agent could
// not give it.
zep_block_unit *fetch_for_read(session *s, std::uint64_t block, bool *refused)
{
    zep_block_unit *bu = getbackupdata(s, block);
    if (bu && bu->answer.load() == ANSWER_REFUSED) {
        free_cached_bu(s, bu);
        *refused = true;
        return nullptr;
    }
    return bu;
}

// Fills the block's part of the bio: count bytes of the block from its start, the first *skip of
// them not in the bio. 0, or -1 when the block could not be served. A whole block pending on the
// flush list is the lookup's first choice, so its bytes land in the block's own part of the bio;
// no second copy of it follows.
int serve_block(session *s, void *bio, std::uint64_t block, std::uint32_t count, std::uint32_t *skip, int for_snapshot)
{
    const bool changed = is_changed(s, block, for_snapshot);
    bool held = false;
    bool refused = false;
    bool fetched = changed;
    zep_block_unit *bu = nullptr;
    if (changed && for_snapshot) {
        bu = snapshot_block(s, block, &held);
    } else if (changed) {
        bu = find_bu_by_start(s, block, bio);
        held = bu != nullptr;
        if (held && !(bu->data_unit_cnt == 0 && bu->len.load() != 0))
            add_to_lru_list(s, bu);
        if (!held)
            bu = fetch_for_read(s, block, &refused);
    } else {
        bu = getdiskdata(s, block);
    }
    // The block may have been restored, or written, while this reader slept.
    if (bu && status_takes_units(s) && changed != is_changed(s, block, for_snapshot)) {
        give_up_unit(s, bu, held);
        held = false;
        fetched = !changed;
        if (changed)
            bu = getdiskdata(s, block);
        else if (for_snapshot)
            bu = snapshot_block(s, block, &held);
        else
            bu = fetch_for_read(s, block, &refused);
    }
    if (!bu) {
        zep_log("qz30.\n");
        return refused ? BLOCK_REFUSED : -1;
    }
    if (!status_takes_units(s) || copy2bio(bio, bu, count, skip) != 0) {
        zep_log("qz31.\n");
        give_up_unit(s, bu, held);
        return -1;
    }
    if (held)
        put_bu(bu);
    else
        dispose_fresh(s, bu, fetched);
    return 0;
}

}  // namespace

int check_request(session *s, void *bio, int for_snapshot)
{
    bio_span sp = span_of(s, bio, for_snapshot);
    const std::uint64_t end = s->sect_len.load();
    if (sp.remaining == 0)
        return 0;
    for (std::uint64_t block = sp.first; block < end; block += SECTORS_PER_BLOCK) {
        if (is_changed(s, block, for_snapshot))
            return 1;
        if (sp.remaining <= size4bit)
            return 0;
        sp.remaining -= size4bit;
    }
    return 0;
}

// A unit holding the block's contents, with a reference for the caller: a whole block pending
// on the flush list, the newest on the write list, a unit read lately, an idle cached block.
// Switched off by restore-on-read, where every read goes to the agent.
zep_block_unit *find_bu_by_start(session *s, std::uint64_t pos, void *bio)
{
    if (core_of(s)->sess_save_for_read)
        return nullptr;
    zep_block_unit *bu = find_flush_by_start(s, pos);
    if (bu && bu->data_unit_cnt == 0 && get_bio_vcnt(bu->data) != get_bio_vcnt(bio)) {
        put_bu(bu);
        bu = nullptr;
    }
    if (!bu)
        bu = find_write_by_start(s, pos);
    if (!bu)
        bu = check_lru_list_by_start(s, pos);
    if (!bu)
        bu = find_cache_by_start(s, pos);
    return bu;
}

namespace {

// The bio's byte count when every block was served; the bytes that lie inside the volume when
// the bio runs past its end; the byte count + 1 when a block could not be served, BLOCK_REFUSED
// when the agent refused one.
std::int64_t fill_bio(session *s, void *bio, int for_snapshot)
{
    const std::int64_t size = get_bio_size(bio);
    bio_span sp = span_of(s, bio, for_snapshot);
    const std::uint64_t end = s->sect_len.load();
    if (sp.remaining == 0)
        return size;
    if (sp.pos >= end)
        return 0;
    for (std::uint64_t block = sp.first;; block += SECTORS_PER_BLOCK) {
        const std::uint64_t in_volume = (end - block) * SECTOR_SIZE;
        const std::uint32_t limit = in_volume < size4bit ? static_cast<std::uint32_t>(in_volume) : size4bit;
        const std::uint32_t count = sp.remaining < limit ? static_cast<std::uint32_t>(sp.remaining) : limit;
        if (const int r = serve_block(s, bio, block, count, &sp.skip, for_snapshot))
            return r == BLOCK_REFUSED ? BLOCK_REFUSED : size + 1;
        if (sp.remaining <= limit)
            return size;
        if (block + SECTORS_PER_BLOCK >= end)
            return size - static_cast<std::int64_t>(sp.remaining - count);
        sp.remaining -= size4bit;
    }
}

}  // namespace

// The bio's private field is its fill counter meanwhile; its own value is put back on return.
std::int64_t _read_data(session *s, void *bio, int for_snapshot)
{
    void *saved = set_bio_private(bio, nullptr);
    if (for_snapshot)
        zep_log("qz27.\n");
    const std::int64_t ret = fill_bio(s, bio, for_snapshot);
    set_bio_private(bio, saved);
    return ret;
}

// Marks the blocks of a write in the increment bitmap, each byte changed also recorded in the
// journal for the agent: 0, or -1 when the journal could not take an entry (the bit stays set).
int set_request_bitmap(session *s, void *bio)
{
    if (!core_of(s)->sess_bitmap_increment.load())
        return 0;
    const std::uint64_t len = s->sect_len.load();
    const std::uint64_t from = get_bio_sector(bio) - s->sect_start.load();
    const std::uint64_t to = std::min<std::uint64_t>(from + (get_bio_size(bio) + SECTOR_SIZE - 1) / SECTOR_SIZE, len);
    for (std::uint64_t pos = from - mod(from, SECTORS_PER_BLOCK); pos < to; pos += SECTORS_PER_BLOCK) {
        if (mark_increment(s, pos)) {
            zep_log("qz213, %d\n", static_cast<int>(s->status.load()));
            return -1;
        }
    }
    return 0;
}

}  // namespace zepbmr
