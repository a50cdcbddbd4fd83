// The live-restore engine: the driver's own snapshots. A snapshot is taken inside a freeze of the
// volume's file system; from then on a write on the volume first has the old contents of each
// block it changes kept in memory, and the snapshot device shows the volume as it was at that
// instant, with the device's own writes. What the snapshot keeps lives on a list of its own, one
// unit per block: the maintenance thread never sees it, so nothing of the snapshot ever reaches
// the volume. The list is bounded by g_snapshot_max_blocks; a snapshot that would need more is
// given up while the volume's writes go on. The bitmap queries of the agent live here too.
#include <algorithm>
#include <cerrno>

#include "zepbmr/zepctl_core.h"
#include "zepbmr/zepctl_core_internal.h"

namespace zepbmr {

namespace {

// take_snapshot's input mode: 0 a writable snapshot device, 1 a read-only one, 3 tracking only
// (no device, nothing kept); any other mode is read-only and reuses the old increment bitmap as
// the exception bitmap.
constexpr std::int32_t MODE_WRITABLE = 0;
constexpr std::int32_t MODE_READONLY = 1;
constexpr std::int32_t MODE_TRACK_ONLY = 3;

// attempt_snapshot: a tracking session whose freeze failed starts again from scratch.
constexpr int ATTEMPT_AGAIN = 1;

sess_core *core(session *s) { return core_of(s); }

std::uint8_t *new_bitmap(session *s)
{
    const std::uint32_t len = s->zepbitmap_len.load();
    auto *bm = static_cast<std::uint8_t *>(zep_vmalloc(len));
    if (bm)
        zep_memset(bm, 0, static_cast<std::int32_t>(len));
    return bm;
}

// The volume is closed and the session's geometry zeroed.

void fill_volinfo(session *s, volinfo *vi)
{
    sess_core *c = core(s);
    zep_memset(vi, 0, sizeof(*vi));
    zepbitmap_lock(s, 1);
    vi->mode = c->sess_bitmap_oldincrement.load() ? VOLMODE_INCREMENT : VOLMODE_NO_INCREMENT;
    zep_memcpy(vi->uuid, c->sess_parent_uuid, sizeof(vi->uuid));
    zepbitmap_lock(s, 0);
    vi->volume_len = static_cast<std::int64_t>(s->sect_len.load() * SECTOR_SIZE);
    vi->start_pos = s->sect_start.load() * SECTOR_SIZE;
    vi->zepssbd_major = zepssbd_major.load();
    vi->zepssbd_minor = sess_hasbd(s) ? c->sess_zepssbd_minor : 0;
    vi->size4bit = size4bit;
    vi->bitmap_len = s->zepbitmap_len.load();
}

// Copies the snapshot's volinfo to the agent: 0, or -13 after giving the snapshot up and
// releasing the volume.
int copy_volinfo_out(session *s, void *uout)
{
    volinfo vi;
    fill_volinfo(s, &vi);
    if (zep_copy_to_user(uout, &vi, sizeof(vi)) == 0)
        return 0;
    zep_reset_status(s);
    zep_unbind_volume(s);
    return -EACCES;
}

// ---- The snapshot's own blocks ---------------------------------------------------------------

enum snap_result { SNAP_ADDED, SNAP_REFUSED, SNAP_FULL };

// The slot of the block's unit on the snapshot list, or of its end (snapshot lock held).
zep_block_unit **snap_slot(session *s, std::uint64_t block)
{
    zep_block_unit **pp = &s->bu_snap_head;
    while (*pp && (*pp)->start.load() != block)
        pp = &(*pp)->next;
    return pp;
}

// Lists a unit of old contents, read from the volume while the increment bitmap `inc` was in
// force, unless the snapshot has ended, another snapshot has been taken since (the unit may
// then hold contents from before the instant) or the block has a unit already (the same old
// contents, or the snapshot device's version of the block).
snap_result add_to_snap_list(session *s, zep_block_unit *bu, const std::uint8_t *inc)
{
    snap_result r = SNAP_REFUSED;
    zepsnap_rwlock(s, 1, 1);
    zep_block_unit **pp = snap_slot(s, bu->start.load());
    if (s->status.load() == SESS_SNAPSHOT && core(s)->sess_bitmap_increment.load() == inc && !*pp) {
        r = s->snap_cnt >= g_snapshot_max_blocks.load() ? SNAP_FULL : SNAP_ADDED;
        if (r == SNAP_ADDED) {
            bu->next = nullptr;
            *pp = bu;
            ++s->snap_cnt;
        }
    }
    zepsnap_rwlock(s, 1, 0);
    return r;
}

// A unit this path read from the volume and did not list: invalid on the cache list (freed
// there when the session takes no units any more).
void discard_unit(session *s, zep_block_unit *bu)
{
    bu->len = LEN_NONE;
    add_to_cache_list(s, bu);
}

// The snapshot would keep more blocks than it may: it ends, and what it kept is freed.
void give_up_snapshot(session *s)
{
    zep_log("the snapshot keeps %d blocks, its limit: snapshot given up.\n", g_snapshot_max_blocks.load());
    zep_reset_status(s);
    free_snap_list(s);
}

// ---- Writes on the volume -------------------------------------------------------------------

bool bit_set(const std::uint8_t *bm, std::uint64_t block) { return bm && bitmap_test(bm, block); }

// A write to the block must first have its old contents kept: the snapshot keeps blocks, the
// block has not been written since the instant (on the volume or through the snapshot device)
// and the agent has not said it needs no keeping.
bool worth_keeping(session *s, const std::uint8_t *inc, std::uint64_t block)
{
    const sess_core *c = core_of(s);
    const std::uint8_t *exception = c->sess_bitmap_exception.load();
    return c->sess_keep_blocks.load() && inc && !bitmap_test(inc, block) &&
           !bit_set(c->sess_bitmap_bdchanged.load(), block) && (!exception || bitmap_test(exception, block));
}

// Keeps the block's old contents for the snapshot. A read that fails while the snapshot is in
// force ends it; one that failed because the snapshot was released meanwhile leaves tracking
// alone.
void keep_old_contents(session *s, std::uint64_t block)
{
    const std::uint8_t *inc = core(s)->sess_bitmap_increment.load();
    if (!worth_keeping(s, inc, block))
        return;
    zep_block_unit *bu = getdiskdata(s, block);
    if (!bu) {
        zep_log("qz3602.\n");
        if (s->status.load() == SESS_SNAPSHOT)
            zep_reset_status(s);
        return;
    }
    // Written meanwhile by a writer that kept it first, or the snapshot ended.
    if (s->status.load() != SESS_SNAPSHOT || !worth_keeping(s, inc, block)) {
        free_cached_bu(s, bu);
        return;
    }
    release_cache(s, bu);
    const snap_result r = add_to_snap_list(s, bu, inc);
    if (r != SNAP_ADDED)
        discard_unit(s, bu);
    if (r == SNAP_FULL)
        give_up_snapshot(s);
}

bool tracks_changes(std::uint32_t st) { return st == SESS_TRACKING || st == SESS_SNAPSHOT || st == SESS_VOLRESTORE; }

}  // namespace

// Status 3 of _write_data: each block the write touches first has its old contents kept for the
// snapshot, then is marked in the increment bitmap; the caller passes the write on. 0, or -12
// when the journal refused an entry. The walk ends when the session left its snapshot and
// tracking meanwhile (a failed read of old contents ends the snapshot).
int _write_data_snapshot(session *s, void *bio)
{
    bio_span sp = span_of(s, bio, 0);
    const std::uint64_t end = s->sect_len.load();
    for (std::uint64_t block = sp.first; sp.remaining && block < end; block += SECTORS_PER_BLOCK) {
        if (s->status.load() == SESS_SNAPSHOT)
            keep_old_contents(s, block);
        if (!tracks_changes(s->status.load()))
            break;
        if (mark_increment(s, block)) {
            zep_log("qz113, %d\n", static_cast<int>(s->status.load()));
            return -ENOMEM;
        }
        if (sp.remaining <= size4bit)
            break;
        sp.remaining -= size4bit;
    }
    return 0;
}

// ---- Writes of the snapshot device ------------------------------------------------------------

namespace {

// The bytes [from, to) of the volume a write puts into one block, and whether they are all of
// the block's bytes.
struct block_part {
    std::uint64_t block;
    std::uint64_t from;
    std::uint64_t to;
    bool whole;
};

block_part part_of(session *s, std::uint64_t block, const zep_block_unit *copy)
{
    const std::uint64_t first = block * SECTOR_SIZE;
    const std::uint64_t last = std::min<std::uint64_t>(block + SECTORS_PER_BLOCK, s->sect_len.load()) * SECTOR_SIZE;
    const std::uint64_t wfirst = copy->start.load() * SECTOR_SIZE;
    block_part p{block, std::max(first, wfirst), std::min(last, wfirst + copy->len.load()), false};
    p.whole = p.from == first && p.to == last;
    return p;
}

// The snapshot's new version of the block in nu: its listed unit, else the volume's contents
// (`old`, read before any write after the instant reached the block), with the write's part
// merged in; it replaces the listed unit or joins the list.
snap_result merge_into_snap_list(session *s, zep_block_unit *nu, zep_block_unit *old, const zep_block_unit *copy,
                                 const block_part &p)
{
    const std::uint64_t wfirst = copy->start.load() * SECTOR_SIZE;
    const std::uint64_t bfirst = p.block * SECTOR_SIZE;
    zep_block_unit *replaced = nullptr;
    snap_result r = SNAP_REFUSED;
    zepsnap_rwlock(s, 1, 1);
    zep_block_unit **pp = snap_slot(s, p.block);
    const zep_block_unit *base = *pp ? *pp : old;
    if (s->status.load() == SESS_SNAPSHOT && (base || p.whole)) {
        r = !*pp && s->snap_cnt >= g_snapshot_max_blocks.load() ? SNAP_FULL : SNAP_ADDED;
    }
    if (r == SNAP_ADDED) {
        if (base && !p.whole)
            zep_copy_bu_data(nu, 0, base, 0, size4bit);
        zep_copy_bu_data(nu, static_cast<std::uint32_t>(p.from - bfirst), copy, static_cast<std::uint32_t>(p.from - wfirst),
                         static_cast<std::uint32_t>(p.to - p.from));
        replaced = *pp;
        nu->next = replaced ? replaced->next : nullptr;
        *pp = nu;
        if (!replaced)
            ++s->snap_cnt;
    }
    zepsnap_rwlock(s, 1, 0);
    if (replaced)
        drop_bu(s, replaced);
    return r;
}

bool snap_listed(session *s, std::uint64_t block)
{
    zep_block_unit *bu = find_snap_by_start(s, block);
    if (bu)
        put_bu(bu);
    return bu != nullptr;
}

// The volume's contents of the block as they were at the instant, for a write that needs them;
// null when they are not needed (the snapshot lists the block, or the write covers it whole) or
// are lost (the block was written on the volume and, being excepted, not kept): the merge tells
// the two apart. *failed when the read failed or the snapshot ended meanwhile.
zep_block_unit *contents_at_instant(session *s, const block_part &p, bool *failed)
{
    *failed = false;
    if (p.whole || snap_listed(s, p.block) || bit_set(core(s)->sess_bitmap_increment.load(), p.block))
        return nullptr;
    zep_block_unit *old = getdiskdata(s, p.block);
    if (!old || s->status.load() != SESS_SNAPSHOT) {
        if (old)
            free_cached_bu(s, old);
        *failed = true;
        return nullptr;
    }
    // A volume write reached the block meanwhile: its writer kept the old contents (or the block
    // is excepted), and what was read may be the write's.
    if (bit_set(core(s)->sess_bitmap_increment.load(), p.block)) {
        free_cached_bu(s, old);
        return nullptr;
    }
    return old;
}

void set_bdchanged(session *s, std::uint64_t block)
{
    std::uint8_t *bd = core(s)->sess_bitmap_bdchanged.load();
    if (!bd)
        return;
    zepbitmap_lock(s, 1);
    __atomic_or_fetch(&bd[bitmap_byte(block)], bitmap_bit(block), __ATOMIC_RELAXED);
    zepbitmap_lock(s, 0);
}

// Merges the write's part of one block into the snapshot's version of it: 0, or -1.
int write_snapshot_block(session *s, std::uint64_t block, const zep_block_unit *copy)
{
    const block_part p = part_of(s, block, copy);
    bool failed = false;
    zep_block_unit *old = contents_at_instant(s, p, &failed);
    if (failed)
        return -1;
    zep_block_unit *nu = new_bu(s, block);
    snap_result r = SNAP_REFUSED;
    if (nu)
        r = merge_into_snap_list(s, nu, old, copy, p);
    if (old)
        free_cached_bu(s, old);
    if (nu && r != SNAP_ADDED)
        discard_unit(s, nu);
    if (r == SNAP_FULL)
        give_up_snapshot(s);
    if (r != SNAP_ADDED)
        return -1;
    set_bdchanged(s, block);
    return 0;
}

}  // namespace

// A write of the snapshot device goes into the snapshot's own versions of its blocks, never to
// the volume. The bio's byte count, the byte count minus the bytes past the volume's end, the
// byte count + 1 when a block could not take it (its contents at the instant are lost and the
// write does not cover it whole, no memory, the snapshot ended or outgrew its limit), -1 when no
// copy of the data could be made, -22 without an increment bitmap.
std::int64_t _write_data_zepssbd(session *s, void *bio)
{
    if (!core(s)->sess_bitmap_increment.load()) {
        zep_log("no increment bitmap?\n");
        return -EINVAL;
    }
    const std::int64_t size = get_bio_size(bio);
    zep_block_unit *copy = new_bu_by_bio(s, bio);
    if (!copy)
        return -1;
    bio_span sp = span_of(s, bio, 1);
    const std::uint64_t end = s->sect_len.load();
    std::int64_t left = 0;
    for (std::uint64_t block = sp.first; sp.remaining; block += SECTORS_PER_BLOCK) {
        if (block >= end) {
            left = static_cast<std::int64_t>(sp.remaining);
            break;
        }
        if (write_snapshot_block(s, block, copy)) {
            left = -1;
            break;
        }
        if (sp.remaining <= size4bit)
            break;
        sp.remaining -= size4bit;
    }
    free_bu(copy);
    return size - left;
}

// ---- The snapshot's list ----------------------------------------------------------------------

zep_block_unit *find_snap_by_start(session *s, std::uint64_t pos)
{
    zep_block_unit *found = nullptr;
    zepsnap_rwlock(s, 0, 1);
    for (zep_block_unit *bu = s->bu_snap_head; bu; bu = bu->next) {
        if (bu->start.load() == pos) {
            if (get_bu(bu))
                found = bu;
            break;
        }
    }
    zepsnap_rwlock(s, 0, 0);
    return found;
}

// A reader still copying from a unit keeps it until it gives its reference back.
void free_snap_list(session *s)
{
    zepsnap_rwlock(s, 1, 1);
    zep_block_unit *bu = s->bu_snap_head;
    s->bu_snap_head = nullptr;
    s->snap_cnt = 0;
    zepsnap_rwlock(s, 1, 0);
    while (bu) {
        zep_block_unit *next = bu->next;
        drop_bu(s, bu);
        bu = next;
    }
}

// ---- Taking a snapshot ------------------------------------------------------------------------

namespace {

// A tracking session goes on tracking into the new snapshot only if it is still bound and
// hooked, has its increment bitmap, and the agent's record matches it: a length of 0 or less
// skips the match, otherwise the length and the uuid of the last backup must be the session's.
bool tracking_continues(session *s, const volinfo *in)
{
    sess_core *c = core(s);
    if (sess_needinit(s) || !c->sess_bitmap_increment.load())
        return false;
    if (in->volume_len <= 0)
        return true;
    zepbitmap_lock(s, 1);
    const bool same_backup = zep_memcmp(in->uuid, c->sess_parent_uuid, sizeof(in->uuid)) == 0;
    zepbitmap_lock(s, 0);
    return static_cast<std::uint64_t>(in->volume_len) == s->sect_len.load() * SECTOR_SIZE && same_backup;
}

// The bitmaps of the snapshot instant (volume frozen): the increment bitmap becomes the old
// one, the new ones take over, and from now on the snapshot keeps the old contents of what the
// volume's writes change (before, since free_all, writes were only marked). Whatever the swap
// displaces is freed.
void install_snapshot_bitmaps(session *s, std::int32_t mode, std::uint8_t *inc, std::uint8_t *bd)
{
    sess_core *c = core(s);
    zepbitmap_lock(s, 1);
    std::uint8_t *old = c->sess_bitmap_increment.exchange(inc);
    std::uint8_t *prev_old = c->sess_bitmap_oldincrement.exchange(old);
    std::uint8_t *prev_exception =
        c->sess_bitmap_exception.exchange(mode == MODE_WRITABLE || mode == MODE_READONLY ? nullptr : old);
    std::uint8_t *prev_bd = c->sess_bitmap_bdchanged.exchange(mode == MODE_WRITABLE ? bd : nullptr);
    c->sess_change_count = 0;
    c->sess_keep_blocks = mode != MODE_TRACK_ONLY;
    zepbitmap_lock(s, 0);
    if (prev_exception != prev_old)
        zep_vfree(prev_exception);
    zep_vfree(prev_old);
    zep_vfree(prev_bd);
    if (mode != MODE_WRITABLE)
        zep_vfree(bd);
}

// A tracking session's lists may still hold units of the snapshot released before, which their
// users (a writer failed by the release, the agent's reader serving it) hold for a moment yet:
// free_all waits until the caller is the session's only user. 0; ATTEMPT_AGAIN when the tracking
// ended meanwhile; -EBUSY when it gave way to another caller waiting to be the only user, or the
// session went elsewhere.
int wait_for_snapshot_users(session *s)
{
    const int alone = wait4user(s, -1);
    zep_unlock_user();
    const std::uint32_t st = s->status.load();
    if (alone == 0 && st == SESS_TRACKING)
        return 0;
    return alone == 0 && st == SESS_INIT ? ATTEMPT_AGAIN : -EBUSY;
}

// Steps up to the snapshot instant: bound and hooked state, new bitmaps, the agent's handshake,
// the freeze and the swap. 0 with the volume frozen and *old_status the status the session came
// from; ATTEMPT_AGAIN; or an error, with everything the attempt took given back.
int attempt_snapshot(session *s, std::int32_t mode, std::uint32_t *old_status)
{
    if (s->status.load() == SESS_INIT) {
        if (_reinit_sessstatus(s))
            return -EBUSY;   // another call lets the volume go, or the session is being detached
        const int ret = zep_bdget(s);
        if (ret < 0)
            return ret;
    } else if (const int ret = wait_for_snapshot_users(s)) {
        return ret;
    }
    if (s->zepbitmap_len.load() == 0) {
        zep_unbind_volume(s);
        return -EINVAL;
    }
    std::uint8_t *inc = new_bitmap(s);
    std::uint8_t *bd = new_bitmap(s);
    if (!inc || !bd) {
        zep_vfree(inc);
        zep_vfree(bd);
        zep_unbind_volume(s);
        return -ENOMEM;
    }
    free_all(s, 0);
    *old_status = s->status.load();
    zep_set_mb(&s->status, SESS_SNAPSHOT);
    int ret = wait4init(s);
    if (ret) {
        zep_reset_status(s);
        zep_unbind_volume(s);
    } else if (zep_freeze_bdev(s)) {
        zep_thaw_bdev(s);
        if (*old_status == SESS_TRACKING) {
            leave_status(s, SESS_INIT);
            ret = ATTEMPT_AGAIN;
        } else {
            zep_reset_status(s);
            zep_unbind_volume(s);
            ret = -EINVAL;
        }
    }
    if (ret) {
        zep_vfree(inc);
        zep_vfree(bd);
        return ret;
    }
    install_snapshot_bitmaps(s, mode, inc, bd);
    return 0;
}

// What an existing snapshot answers a second take: -17, or -13 (the snapshot is given up).
int report_snapshot(session *s, void *uout)
{
    const int ret = copy_volinfo_out(s, uout);
    return ret ? ret : -EEXIST;
}

}  // namespace

// A session attached (or tracking) becomes a snapshot of its volume: the agent's maintenance
// thread has answered CMD_INIT, the increment bitmaps are swapped inside the freeze, the volume's
// queue is hooked when it was not, and the snapshot device is made (not in tracking-only mode).
// Every failure after the volume was opened closes it, and every one after the status became
// SESS_SNAPSHOT goes through zep_reset_status.
int take_snapshot(session *s, const volinfo *in, void *uout)
{
    const std::uint32_t st = s->status.load();
    if (st == SESS_SNAPSHOT)
        return report_snapshot(s, uout);
    if (st == SESS_STOPPED || st == SESS_VOLRESTORE)
        return -EINVAL;
    if (st == SESS_TRACKING && !tracking_continues(s, in))
        zep_set_mb(&s->status, SESS_INIT);

    std::uint32_t old_status = SESS_INIT;
    int ret;
    while ((ret = attempt_snapshot(s, in->mode, &old_status)) == ATTEMPT_AGAIN) {
    }
    if (ret)
        return ret;
    if (old_status == SESS_INIT) {
        ret = _insert_zepctl_requestfn(s);
        if (ret) {
            zep_thaw_bdev(s);
            zep_reset_status(s);
            zep_unbind_volume(s);
            return ret;
        }
    }
    zep_thaw_bdev(s);
    if (in->mode != MODE_TRACK_ONLY && setup_bddev(s, core(s)->sess_zepssbd_minor)) {
        zep_reset_status(s);
        zep_unbind_volume(s);
        return -ENOMEM;
    }
    return copy_volinfo_out(s, uout);
}

// ---- Releasing and querying ---------------------------------------------------------------

// The backup of the snapshot is over: result -1 drops the session to SESS_INIT; otherwise the
// snapshot ends and tracking goes on (after a failed backup with the blocks changed before the
// snapshot still marked, after a done one with the backup's uuid as the parent), and the agent
// is told with a release notice. The snapshot device goes and what the snapshot kept is freed.
int release_snapshot(session *s, const resultinfo *result)
{
    sess_core *c = core(s);
    if (result->result == RESULT_RESET) {
        if (tracks_changes(s->status.load()))
            zep_reset_status(s);
        return 0;
    }
    if (s->status.load() != SESS_SNAPSHOT)
        return -EINVAL;
    zepbitmap_lock(s, 1);
    if (result->result == RESULT_BACKUP_FAILED) {
        std::uint8_t *inc = c->sess_bitmap_increment.load();
        const std::uint8_t *old = c->sess_bitmap_oldincrement.load();
        const std::uint32_t len = s->zepbitmap_len.load();
        for (std::uint32_t i = 0; inc && old && i < len; ++i)
            __atomic_or_fetch(&inc[i], old[i], __ATOMIC_RELAXED);
    } else if (result->result == RESULT_BACKUP_DONE) {
        zep_memcpy(c->sess_parent_uuid, result->uuid, sizeof(c->sess_parent_uuid));
    }
    zepbitmap_lock(s, 0);
    // The status first: readers of the snapshot device waiting for the agent fail at once, so
    // that the removal of the device does not wait for them.
    leave_status(s, SESS_TRACKING);
    free_bddev(s);
    free_snap_list(s);
    zep_block_unit *bu = new_bu(s, CMD_RELEASE);
    if (!bu)
        return -ENOMEM;
    send_command(s, bu, nullptr);
    return 0;
}

// 0 without a snapshot; -17 with one, whose volinfo the agent gets; -13 when it could not.
int is_snapshot_exist(session *s, void *uout)
{
    if (s->status.load() != SESS_SNAPSHOT)
        return 0;
    volinfo vi;
    fill_volinfo(s, &vi);
    if (zep_copy_to_user(uout, &vi, sizeof(vi))) {
        zep_reset_status(s);
        return -EACCES;
    }
    return -EEXIST;
}

// What the agent checks its chain of backups against: the parent uuid and the geometry.
int get_verifyinfo(session *s, void *uout)
{
    if (!tracks_changes(s->status.load()))
        return -ENOENT;
    volinfo vi;
    zep_memset(&vi, 0, sizeof(vi));
    zepbitmap_lock(s, 1);
    zep_memcpy(vi.uuid, core(s)->sess_parent_uuid, sizeof(vi.uuid));
    zepbitmap_lock(s, 0);
    vi.volume_len = static_cast<std::int64_t>(s->sect_len.load() * SECTOR_SIZE);
    vi.start_pos = s->sect_start.load() * SECTOR_SIZE;
    return zep_copy_to_user(uout, &vi, sizeof(vi)) ? -EIO : 0;
}

// Under a snapshot: the blocks an incremental backup of it must read (changed before it, or
// written through its device). Under live restore: the blocks written since the restore began,
// with the background sweep's position in start_pos.
int get_incrementbitmap(session *s, readbuf *rb)
{
    const std::uint32_t st = s->status.load();
    if (st != SESS_SNAPSHOT && st != SESS_VOLRESTORE)
        return -EINVAL;
    const std::uint32_t len = s->zepbitmap_len.load();
    if (rb->buflen != len) {
        rb->buflen = len;
        return -EINVAL;
    }
    auto *tmp = static_cast<std::uint8_t *>(zep_vmalloc(len));
    if (!tmp)
        return -ENOMEM;
    rb->start_pos = static_cast<std::uint64_t>(static_cast<std::int64_t>(core(s)->sess_restore_pos.load()));
    sess_core *c = core(s);
    int ret = 0;
    zepbitmap_lock(s, 1);
    const std::uint8_t *src = st == SESS_SNAPSHOT ? c->sess_bitmap_oldincrement.load() : c->sess_bitmap_increment.load();
    const std::uint8_t *bd = st == SESS_SNAPSHOT ? c->sess_bitmap_bdchanged.load() : nullptr;
    if (!src) {
        ret = -1;
    } else {
        for (std::uint32_t i = 0; i < len; ++i)
            tmp[i] = static_cast<std::uint8_t>(__atomic_load_n(&src[i], __ATOMIC_RELAXED) |
                                               (bd ? __atomic_load_n(&bd[i], __ATOMIC_RELAXED) : 0));
    }
    zepbitmap_lock(s, 0);
    if (!ret && zep_copy_to_user(reinterpret_cast<void *>(rb->buf), tmp, len))
        ret = -EACCES;
    zep_vfree(tmp);
    return ret;
}

// The blocks worth keeping in this snapshot, given once: an exception bitmap in force (the
// agent's, or the old increment bitmap) is never replaced.
int set_exceptionbitmap(session *s, const void *ubuf, std::uint32_t len)
{
    sess_core *c = core(s);
    if (len != s->zepbitmap_len.load() || s->status.load() != SESS_SNAPSHOT || c->sess_bitmap_exception.load())
        return -EINVAL;
    auto *bm = static_cast<std::uint8_t *>(zep_vmalloc(len));
    if (!bm)
        return -ENOMEM;
    if (zep_copy_from_user(bm, ubuf, len)) {
        zep_vfree(bm);
        return -EACCES;
    }
    std::uint8_t *none = nullptr;
    zepbitmap_lock(s, 1);
    const bool installed = c->sess_bitmap_exception.compare_exchange_strong(none, bm);
    zepbitmap_lock(s, 0);
    if (!installed) {
        zep_vfree(bm);
        return -EINVAL;
    }
    return 0;
}

}  // namespace zepbmr
