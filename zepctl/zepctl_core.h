// The snapshot engine: the session record shared by engine and front end, the logic half of a
// session, the engine's functions, and the contract of front-end services the engine calls.
//
// The engine sees the kernel half of a session (sess_ctl), bios and block units only as untyped
// pointers; everything it needs from the kernel goes through the contract functions below.
#pragma once

#include <atomic>
#include <cstdint>

#include "zepctl_def.h"

namespace zepctl {

// Session status: written only with zep_set_mb.
enum : std::uint32_t {
    SESS_STOPPED = 0,
    SESS_INIT = 1,
    SESS_TRACKING = 2,
    SESS_SNAPSHOT = 3,
};

// States of the one-slot data request exchanged with the agent.
enum : std::uint32_t {
    REQ_IDLE = 0,
    REQ_TAKEN = 1,
    REQ_DATA_READY = 2,
    REQ_PENDING = 3,
    REQ_SNAPSHOT_TAKEN = 4,
    REQ_SNAPSHOT_RELEASED = 5,
    REQ_SESSION_RESET = 6,
};

// Allocation contexts the engine asks for; the front end maps them onto the kernel's.
enum zep_gfp { ZEP_GFP_KERNEL, ZEP_GFP_NOIO, ZEP_GFP_ATOMIC };

using zep_status_t = std::atomic<std::uint32_t>;
using zep_atomic_t = std::atomic<std::int32_t>;

// Buckets of a session queue's index of units by block: a power of two.
constexpr std::uint32_t BU_INDEX_BUCKETS = 1024;

struct session {
    void *ctl;                      // sess_ctl, owned by the front end
    struct sess_core *core;         // owned by the engine
    zep_atomic_t bu_count;
    std::atomic<void *> bu_head;    // session queue of block units (FIFO)
    void *bu_cache;                 // last unit read from disk and on no queue
    // The volume's geometry: set when the session binds to it, read by the status files at
    // any time.
    std::atomic<std::uint64_t> sect_start;
    std::atomic<std::uint64_t> sect_len;
    std::atomic<std::uint32_t> zepbitmap_len;
    std::uint8_t onlytrack;
    std::uint8_t nofreeze;
    zep_status_t status;
    std::atomic<unsigned long> time_active;
    std::atomic<unsigned long> time_s;
    std::atomic<std::uint64_t> total_size;
    session *next;
};

struct sess_core {
    std::uint8_t sess_parent_uuid[16];
    std::uint8_t sess_old_uuid[16];
    std::uint32_t sess_zepssbd_minor;
    std::atomic<std::uint32_t> sess_change_count;   // read by the status files at any time
    std::uint8_t *sess_bitmap_increment;
    std::uint8_t *sess_bitmap_oldincrement;
    std::uint8_t *sess_bitmap_exception;
    std::uint8_t *sess_bitmap_bdchanged;
    std::uint8_t *sess_request_buf;
    std::atomic<std::uint64_t> sess_request_pos;    // read by the status files at any time
    zep_status_t flush_status;
    zep_status_t request_status;
    // Set (under sess_requestlock) when a newer unit of the block cached in the request buffer
    // was queued or taken while the slot was busy: the cache is dropped when the slot is idle.
    std::uint8_t sess_request_stale;
    // Set when a write changed a block of the snapshot without preserving it (service stopped):
    // the snapshot can no longer be read until it is released.
    zep_status_t sess_snapshot_lost;
    // Under sess_bitmaplock: the last unit of the session queue, and the queue's units hashed by
    // block, so that appending and finding a block's unit never walk the queue.
    void *sess_bu_tail;
    void *sess_bu_index[BU_INDEX_BUCKETS];
};

// Module-wide values (defined by the front end, read without a lock).
extern std::atomic<std::int32_t> gbu_queue_depth;
extern std::atomic<std::int32_t> gbu_pre_queue_depth;
extern std::atomic<std::uint64_t> gthroughput;
extern std::atomic<std::int32_t> gsnapshotstatus;
extern std::atomic<std::int32_t> g_bu_count;
extern std::atomic<std::uint32_t> zepssbd_major;
extern std::atomic<std::uint32_t> zepctl_major;
extern session *g_sess_head;   // guarded by the front end's sess_lock

// ---- Engine functions -------------------------------------------------------------------

// Bitmaps.
std::uint32_t get_zepbitmap_len(session *s);
int sess_bdreadonly(session *s);
int get_incrementbitmap(session *s, void *ubuf, std::uint32_t len, void *ulen_out);
int set_exceptionbitmap(session *s, const void *ubuf, std::uint32_t len);
int get_snapshotbitmap(session *s, void *ubuf, std::uint32_t len);
int get_verifyinfo(session *s, void *uvolinfo);

// A copy function transfers bytes [*redundce, |len|) of one block to or from dest and returns
// the destination for the next piece, or null on failure. A negative len means src is a block
// unit; otherwise src is a flat buffer holding the block from its first byte, or null for zeros.
using copy_fn = void *(*)(void *dest, const void *src, std::int32_t len, std::uint32_t *redundce);

// Lifecycle.
std::size_t get_core_size();
int init_sess_core(session *s);
void reinit_sess_core(session *s);
// Variants of a take: the session's flags are set once the take has passed its status checks.
enum : unsigned { TAKE_ONLYTRACK = 1, TAKE_NOFREEZE = 2 };
int take_snapshot(session *s, const volinfo *in, void *uout, unsigned variant = 0);
int release_snapshot(session *s, const resultinfo *result);
int is_snapshot_exist(session *s, void *uout);

// Write interception and the snapshot's contents. deal_request and _prepare_data:
// sess_bitmaplock held on entry and return, dropped while it waits.
int deal_request(session *s, void *bio, std::uint32_t n);
int check_data_passthrough(session *s, std::uint64_t sector, std::uint64_t len);
std::int64_t _prepare_data(session *s, std::uint64_t sector, void *dest, std::uint64_t len, copy_fn fn);
std::int64_t get_data(session *s, std::uint64_t pos, void *ubuf, std::uint32_t len, void *ulen_out);
int snapshot_readable(session *s);

// Status: the logic half's lines of a session, and the bitmap bytes of all sessions
// (both with sess_lock held).
void zep_sess_core_procinfo_show(void *seq, session *s);
std::uint64_t zep_bitmap_mem_procinfo_cal();

// The agent's data channel.
std::int32_t core_read(session *s, void *ubuf, std::uint32_t count);
std::int32_t core_write(session *s, const void *ubuf, std::uint32_t count);

// ---- Front-end services the engine calls ------------------------------------------------

// sess_bitmaplock and sess_requestlock of the session, and its sess_sem (zep_down, zep_up); the
// lock order is at the top of zepctl_shell.h.
void zepbitmap_spin_lock(session *s);
void zepbitmap_spin_unlock(session *s);
void zeprequest_spin_lock(session *s);
void zeprequest_spin_unlock(session *s);
void zep_atomic_inc(zep_atomic_t *v);
void zep_atomic_dec(zep_atomic_t *v);
void zep_atomic_set(zep_atomic_t *v, std::int32_t value);
void zepbitmap_atomic_inc(session *s);
void zepbitmap_atomic_dec(session *s);
void zep_down(session *s);
void zep_up(session *s);
int zep_get_ssbd_refcnt(session *s);
void zep_set_snapshot_status(std::int32_t value);
void zep_set_mb(zep_status_t *word, std::uint32_t value);
void *zep_vmalloc(std::uint32_t size);
void zep_vfree(void *p);
void *zep_kmalloc(std::size_t size, zep_gfp gfp);
void zep_kfree(void *p);
void zep_memcpy(void *to, const void *from, std::int32_t len);
void zep_memset(void *p, int c, std::int32_t len);
unsigned long zep_copy_from_user(void *to, const void *ufrom, unsigned long n);
unsigned long zep_copy_to_user(void *uto, const void *from, unsigned long n);
void zep_seq_printf(void *seq, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int zep_waitqueue_active(session *s);
void zep_wake_up_all(session *s);
int zep_waitqueue_active_buf(session *s);
void zep_wake_up_buf(session *s);

void *zep_kmap_atomic(kern::page *pg);
void zep_kunmap_atomic(void *addr);
void *zep_kmap(kern::page *pg);
void zep_kunmap(kern::page *pg);

// Waits and flow control. wait4request takes sess_bitmaplock and returns holding it once no copy
// runs with it dropped. wait_bufferready and wait_dataready are called without sess_requestlock
// and return holding it. wait_queueready:
// sess_bitmaplock held on entry and return, dropped while it waits.
void wait4request(session *s);
// As wait4request, with the caller's own `mine` copies in flight.
void wait4request_except(session *s, int mine);
int wait4read(session *s);
long wait_bufferready(session *s);
long wait_dataready(session *s);
int wait_queueready(session *s);
int ready_to_backup(std::int32_t count);
int check_to_stop_backup(std::uint64_t bytes, unsigned long ticks);

// Block units and disk reads. getdiskdata:
// sess_bitmaplock held on entry and return, dropped while it waits.
void *getdiskdata(session *s, std::uint64_t start);
void *new_bu(session *s, std::uint64_t start);
void free_bu(void *bu);

int sess_hasbd(session *s);
int sess_needinit(session *s);
int zep_freeze_bdev(session *s);
void zep_thaw_bdev(session *s);
int zep_bdget(session *s);
void zep_blkdev_put(session *s);
int setup_bddev(session *s, std::uint32_t minor);
void free_bddev(session *s);
// Whether a snapshot device of that minor still exists, perhaps of a session that is leaving
// (sess_lock held).
int ssbd_minor_taken(std::uint32_t minor);
int _insert_zepctl_requestfn(session *s);
void _delete_zepctl_requestfn(session *s);
void _reinit_sessstatus(session *s);

// Bio and block-unit accessors and the copy functions (zepctl_bio).
std::uint64_t get_bio_sector(void *bio);
std::uint64_t get_block_start(void *bu);
void *get_bu_next(void *bu);
void set_bu_next(void *bu, void *next);

// The session queue (sess_bitmaplock held): a FIFO from bu_head to sess_bu_tail, its units also
// indexed by block. Of several units of one block, the one nearest the head is found.
void *bu_find_queued(session *s, std::uint64_t start);
void bu_enqueue(session *s, void *bu);           // at the tail
void *bu_dequeue_head(session *s);               // null when empty; the unit is left unlinked
void bu_requeue_head(session *s, void *bu);      // back at the head (a transfer that failed)
void bu_replace_queued(session *s, void *old, void *bu);   // bu takes old's place; old unlinked
void bu_forget_queue(session *s);                // empty; the caller frees the units
void *copy2data(void *dest, const void *src, std::int32_t len, std::uint32_t *redundce);
void *copy2bio(void *dest, const void *src, std::int32_t len, std::uint32_t *redundce);
void *mergebio(void *dest, const void *src, std::int32_t len, std::uint32_t *redundce);

}  // namespace zepctl
