// The live-restore engine: the write path. Until a block is restored, every write to it (its
// backup contents, then the user's writes) is made by the agent's maintenance thread in the order
// of the flush list, and the block's restore bit is cleared only once its backup contents are on
// the disk; after that, user writes to it go straight to the disk.
#include <cerrno>

#include "zepbmr/zepctl_core.h"
#include "zepbmr/zepctl_core_internal.h"

namespace zepbmr {

int mark_increment(session *s, std::uint64_t pos)
{
    std::uint8_t *inc = core_of(s)->sess_bitmap_increment.load();
    if (!inc || bitmap_test(inc, pos))
        return 0;
    const std::uint64_t at = bitmap_byte(pos);
    zepbitmap_lock(s, 1);
    const bool marked = bitmap_test(inc, pos);   // by another writer meanwhile
    const std::uint8_t byte = __atomic_or_fetch(&inc[at], bitmap_bit(pos), __ATOMIC_RELAXED);
    zepbitmap_lock(s, 0);
    if (!marked && add_bitmapoffset(s, static_cast<std::uint32_t>(at), byte, 0) != 0)
        return -1;
    return 0;
}

namespace {

bool not_restored(session *s, std::uint64_t block)
{
    const std::uint8_t *bd = core_of(s)->sess_bitmap_bdchanged.load();
    return bd && bitmap_test(bd, block);
}

// Status 4: a block still to be restored gets its backup contents queued on the flush list ahead
// of the write. 0, or -1 (BLOCK_REFUSED when the agent refused the block) when the write must not
// go on (nothing of it is queued then).
int order_behind_restore(session *s, std::uint64_t block)
{
    if (!not_restored(s, block))
        return 0;
    zep_block_unit *bu = getbackupdata(s, block);
    const std::uint32_t st = s->status.load();
    if (st != SESS_VOLRESTORE) {
        zep_log("qz114, %d\n", static_cast<int>(st));
        if (bu)
            free_cached_bu(s, bu);
        return -1;
    }
    if (!not_restored(s, block)) {   // restored while this writer slept
        if (bu)
            free_cached_bu(s, bu);
        return 0;
    }
    if (!bu || bu->answer.load() != ANSWER_DONE) {
        zep_log("qz115, %d\n", static_cast<int>(st));
        const bool refused = bu && bu->answer.load() == ANSWER_REFUSED;
        if (bu)
            free_cached_bu(s, bu);
        return refused ? BLOCK_REFUSED : -1;
    }
    release_cache(s, bu);
    add_to_flush_list(s, bu, nullptr);
    return 0;
}

// The carrier of the write went to the maintenance thread: the write's own outcome.
int carry_write(session *s, void *bio)
{
    zep_block_unit *carrier = setdiskdata(s, bio);
    if (!carrier) {
        zep_log("qz115, %d\n", static_cast<int>(s->status.load()));
        return -1;
    }
    const bool written = carrier->answer.load() == ANSWER_DONE;
    put_bu(carrier);
    return written ? 0 : -1;
}

}  // namespace

// Status 4: the flush list gets, in block order, the backup contents of every block of the write
// still to be restored, then the write itself, and the writer sleeps until the maintenance
// thread has written it. The result is the write's own outcome: 0 once it is on the disk, -1 when
// it was not written (a fetch failed, or the restore ended before its turn) or its disk write
// failed. Status 2: the blocks are only marked, the caller passes the write on (status 3: see
// _write_data_snapshot). A session that
// is in neither (its restore ended after the caller chose this path) returns WRITE_PASS_ON: the
// caller passes the write on, as it does for every write once a restore has ended.
int _write_data(session *s, void *bio)
{
    if (!core_of(s)->sess_bitmap_increment.load()) {
        zep_log("no bitmap?\n");
        return -EINVAL;
    }
    const std::uint32_t st = s->status.load();
    if (st == SESS_SNAPSHOT)
        return _write_data_snapshot(s, bio);
    if (st != SESS_VOLRESTORE && st != SESS_TRACKING)
        return WRITE_PASS_ON;
    bio_span sp = span_of(s, bio, 0);
    const std::uint64_t end = s->sect_len.load();
    for (std::uint64_t block = sp.first; sp.remaining && block < end; block += SECTORS_PER_BLOCK) {
        if (st == SESS_VOLRESTORE)
            if (const int r = order_behind_restore(s, block))
                return r;
        if (mark_increment(s, block)) {
            zep_log("qz113, %d\n", static_cast<int>(s->status.load()));
            return -ENOMEM;
        }
        if (sp.remaining <= size4bit)
            break;
        sp.remaining -= size4bit;
    }
    return st == SESS_VOLRESTORE ? carry_write(s, bio) : 0;
}

namespace {

// A whole backup block: written only while the restore is in force and the block still to be
// restored, both tested under the restore guard held until the block counts as restored. A
// failed write leaves the block to be restored and ends the restore: the writes queued behind it
// must not land on a block whose backup contents are not on the disk.
int write_backup_block(session *s, zep_block_unit *bu, int type)
{
    sess_core *c = core_of(s);
    const std::uint64_t block = bu->start.load();
    zep_restore_guard(s, 1);
    std::uint8_t *bd = c->sess_bitmap_bdchanged.load();
    if (s->status.load() != SESS_VOLRESTORE || (bd && !bitmap_test(bd, block))) {
        zep_restore_guard(s, 0);
        return 0;
    }
    if (writedata_to_disk(s, bu, type)) {
        zep_restore_guard(s, 0);
        zep_log("qz71.\n");
        zep_reset_status(s);
        return -1;
    }
    std::uint8_t byte = 0;
    zepbitmap_lock(s, 1);
    if (bd)
        byte = __atomic_and_fetch(&bd[bitmap_byte(block)], static_cast<std::uint8_t>(~bitmap_bit(block)), __ATOMIC_RELAXED);
    zepbitmap_lock(s, 0);
    zep_restore_guard(s, 0);
    // Journalled for a writer's block too: its increment bit, marked before the block was
    // restored, does not tell the agent that the restore happened (a restore that ended between
    // the two leaves the block unrestored).
    if (bd && add_bitmapoffset(s, static_cast<std::uint32_t>(bitmap_byte(block)), byte, 1)) {
        zep_log("qz1021.%d, %d\n", static_cast<int>(bitmap_byte(block)), static_cast<int>(static_cast<std::int8_t>(byte)));
        return -1;
    }
    return 0;
}

// A caller's write (a carrier): written only while the restore is in force and its writer still
// waits for it (claimed from ANSWER_QUEUED); its writer learns the outcome from the answer.
int write_carried(session *s, zep_block_unit *bu, int type)
{
    std::uint32_t queued = ANSWER_QUEUED;
    const bool claimed = s->status.load() == SESS_VOLRESTORE && bu->answer.compare_exchange_strong(queued, ANSWER_BUSY);
    int ret = 0;
    if (claimed) {
        ret = writedata_to_disk(s, bu, type) ? -1 : 0;
        if (ret)
            zep_log("qz71.\n");
        bu->answer = ret ? ANSWER_FAILED : ANSWER_DONE;
        abandon_cached_bu(s, bu);
    } else {
        queued = ANSWER_QUEUED;   // the restore ended (it is never written), or its writer gave up
        bu->answer.compare_exchange_strong(queued, ANSWER_FAILED);
    }
    void *p = hold_data_ready(s, bu);
    if (is_completion(p)) {
        zep_complete(p);
        zep_put_completion(p);
    }
    return ret;
}

}  // namespace

int write_bu_to_disk(session *s, zep_block_unit *bu, int type)
{
    return bu->len.load() == 0 ? write_backup_block(s, bu, type) : write_carried(s, bu, type);
}

}  // namespace zepbmr
