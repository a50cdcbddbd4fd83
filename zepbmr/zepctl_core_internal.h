// Names the files of the live-restore engine share among themselves: nothing outside
// zepctl_core*.cpp includes this header.
#pragma once

#include <cstdint>

#include "zepbmr/zepctl_core.h"

namespace zepbmr {

inline sess_core *core_of(session *s) { return s->core; }

// Messages of the engine begin with the calling task's id and the reporting function's name.
#define zep_log(fmt, ...) zep_printk("<%d>%s: " fmt, zep_getpid(), __func__ __VA_OPT__(,) __VA_ARGS__)

// The lists accept units only while a snapshot or a live restore is in force.
inline bool status_takes_units(const session *s)
{
    const std::uint32_t st = s->status.load();
    return st == SESS_SNAPSHOT || st == SESS_VOLRESTORE;
}

inline bool is_whole_block(const zep_block_unit *bu)
{
    const std::uint32_t len = bu->len.load();
    return len == 0 || len == LEN_NONE;
}

// Bitmap bits: block pos / 128 at byte pos / 1024, bit (pos mod 1024) / 128. Bits are tested
// without the bitmap lock as single byte loads; they change under it.
inline std::uint64_t bitmap_byte(std::uint64_t pos) { return pos / SECTORS_PER_BITMAP_BYTE; }
inline std::uint8_t bitmap_bit(std::uint64_t pos)
{
    return static_cast<std::uint8_t>(1u << ((pos % SECTORS_PER_BITMAP_BYTE) / SECTORS_PER_BLOCK));
}
inline bool bitmap_test(const std::uint8_t *bm, std::uint64_t pos)
{
    return (__atomic_load_n(&bm[bitmap_byte(pos)], __ATOMIC_RELAXED) & bitmap_bit(pos)) != 0;
}

// The blocks a bio covers: from the block holding its first sector, `remaining` bytes counted
// from that block's start (skip of them before the bio's first byte).
struct bio_span {
    std::uint64_t pos;         // the bio's first sector, relative to the volume
    std::uint64_t first;       // start of the first block
    std::uint32_t skip;        // bytes of the first block before the bio
    std::uint64_t remaining;   // skip + the bio's byte count
};

inline bio_span span_of(session *s, void *bio, int for_snapshot)
{
    bio_span sp{};
    sp.pos = get_bio_sector(bio) - (for_snapshot ? 0 : s->sect_start.load());
    const std::uint32_t in_block = mod(sp.pos, SECTORS_PER_BLOCK);
    sp.first = sp.pos - in_block;
    sp.skip = in_block * SECTOR_SIZE;
    sp.remaining = sp.skip + static_cast<std::uint64_t>(get_bio_size(bio));
    return sp;
}

// A real completion, as opposed to none or BU_BACKGROUND.
inline bool is_completion(const void *p) { return p != nullptr && p != BU_BACKGROUND; }

// Takes a unit off the LRU list and gives its list's base reference back (freed with the last).
void drop_bu(session *s, zep_block_unit *bu);
// Takes the unit off the cache list without touching its data_ready (cache lock taken inside).
void unlink_cache(session *s, zep_block_unit *bu);
// Puts a delivered unit back at the head of the request list, to be delivered again.
void requeue_request_head(session *s, zep_block_unit *bu);
// The unit's data_ready, with a reference on it when it is a completion (cache lock taken
// inside).
void *hold_data_ready(session *s, zep_block_unit *bu);

// The head of the flush or write list, with a reference for the caller; null when empty.
zep_block_unit *flush_list_head(session *s);
zep_block_unit *write_list_head(session *s);

// Sets the block's bit in the increment bitmap and journals the byte when the bit was clear:
// 0, or -1 when the journal refused the entry (the bit stays set).
int mark_increment(session *s, std::uint64_t pos);

// Sets the status unless the session is stopped; the status it had.
std::uint32_t set_status_unless_stopped(session *s, std::uint32_t value);
// Moves the status to value (a stopped session stays stopped) under the restore guard, then wakes
// and fails everybody who waited on the restore or snapshot; the status it had.
std::uint32_t leave_status(session *s, std::uint32_t value);

// Fails the waiter of a unit queued as the status left the restore or snapshot (the caller holds
// a reference on the unit).
void cancel_if_left(session *s, zep_block_unit *bu);

// Reads a unit of the request list from the volume and wakes its requester: -EBUSY, or -1 when
// the read failed (the requester is woken at once all the same).
std::int32_t serve_disk_read(session *s, zep_block_unit *bu, void *data_ready);

// Empties the snapshot's list of blocks; a unit a reader still copies from is freed with its
// reference.
void free_snap_list(session *s);

}  // namespace zepbmr
