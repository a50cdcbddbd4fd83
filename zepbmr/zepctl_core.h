// The live-restore engine: the session record shared by engine and front end, its logic half, the
// block unit, the engine's functions, and the contract of front-end services the engine calls.
//
// The engine sees the kernel half of a session (sess_ctl), bios, the completions requesters sleep
// on and the pages of a unit only as untyped pointers; everything it needs from the kernel goes
// through the contract functions at the end of this header.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "zepbmr/zep_ctldef.h"

namespace zepbmr {

// Session status: written only with zep_set_mb, read plainly.
enum : std::uint32_t {
    SESS_STOPPED = 0,
    SESS_INIT = 1,
    SESS_TRACKING = 2,
    SESS_SNAPSHOT = 3,
    SESS_VOLRESTORE = 4,
};

using zep_status_t = std::atomic<std::uint32_t>;

// zep_block_unit.len: a whole block to read from the volume (request list), an invalid cache unit,
// or a whole block delivered by a background fetch (write list). 0 is a whole block of contents.
constexpr std::uint32_t LEN_NONE = 0xFFFFFFFF;

// zep_block_unit.data_ready of background work that nobody waits for.
inline void *const BU_BACKGROUND = reinterpret_cast<void *>(~std::uintptr_t{0});

// Units kept on the LRU list, and idle whole blocks of the cache list kept from recycling.
constexpr std::int32_t LRU_MAX = 128;
constexpr std::uint32_t CACHE_IDLE_KEPT = 32;

// Background fetches the agent may have outstanding.
constexpr std::int32_t CHANGE_COUNT_MAX = 17;

// One page of a unit: data_len bytes at data_offset inside the page (a kernel page, opaque here).
struct data_unit {
    void *page_unit;
    std::uint32_t data_len;
    std::uint32_t data_offset;
};

struct zep_block_unit;

// A link of the LRU list; a unit off the list has its link pointing at itself.
struct lru_link {
    lru_link *prev;
    lru_link *next;
    zep_block_unit *unit;   // the unit the link belongs to; null in the list's head
};

// How far the agent has come with a unit of the request list (the engine's own bookkeeping).
enum : std::uint32_t {
    ANSWER_QUEUED = 0,      // on the request list, or delivered by a read that failed
    ANSWER_DELIVERED = 1,   // its request message reached the agent: its token may be answered
    ANSWER_BUSY = 2,        // an answer is being copied in
    ANSWER_DONE = 3,        // answered, or read from the volume: the block is in the unit
    ANSWER_FAILED = 4,      // the read from the volume failed
    ANSWER_REFUSED = 5,     // the agent cannot give the block (FETCH_REFUSED)
};

// A block's contents in pages, a command, or the carrier of a caller's bio (data_unit_cnt 0, the
// bio in data). Which list holds a unit and what its len means is told in zepctl_core.cpp.
struct zep_block_unit {
    std::atomic<std::uint64_t> start;   // first sector relative to the volume, or a command code
    std::atomic<std::uint32_t> len;     // 0, LEN_NONE or a byte count
    std::uint32_t data_unit_cnt;
    data_unit *data;                    // the pages, or the bio carried when data_unit_cnt is 0
    std::atomic<void *> data_ready;     // null, a requester's completion, or BU_BACKGROUND
    zep_block_unit *next;               // link in the list that holds the unit (its lock)
    std::atomic<std::int32_t> cnt;      // references: the list's base one, the LRU's, readers'
    lru_link lru_list_entry;            // under the session's LRU lock
    std::atomic<std::uint32_t> answer;  // ANSWER_*
};

struct sess_core;

constexpr std::int32_t SAVED_COPY_UNKNOWN = -2;

// A journal of changed bitmap bytes, in the order they changed: the byte's new value and its
// index (bit 31 set for the bdchanged bitmap). pos entries of size are filled.
struct bitmapoffset {
    std::uint8_t *bitmap_byte;
    std::uint32_t *bitmap_pos;
    std::uint32_t pos;
    std::uint32_t size;
};

struct session {
    void *ctl;                  // sess_ctl, owned by the front end
    sess_core *core;            // owned by the engine
    // The volume's geometry: set when the session binds to its volume, before any I/O path
    // reads it.
    std::atomic<std::uint64_t> sect_start;
    std::atomic<std::uint64_t> sect_len;
    std::atomic<std::uint32_t> zepbitmap_len;
    // The four lists, each under its own reader-writer lock; the request, write and flush heads
    // are also read without it by the agent's waits.
    zep_block_unit *bu_cache_head;                     // newest first
    std::atomic<zep_block_unit *> bu_request_head;     // first in, first out
    std::atomic<zep_block_unit *> bu_write_head;       // first in, first out
    std::atomic<zep_block_unit *> bu_flush_head;       // first in, first out
    // Under the LRU lock; lru_cnt is also read without it.
    lru_link lru_list_head;                            // most recent first
    std::atomic<std::int32_t> lru_cnt;
    zep_status_t status;
    session *next;              // the global list g_sess_head (front end, under sess_lock)
    // Under the bitmap lock: the journal changes go to, and the spare that holds the entries of
    // a collection while they are copied to the agent.
    bitmapoffset *bitmap_offset_cur;
    bitmapoffset *bitmap_offset_copy;
    // Under the snapshot lock: the snapshot's own blocks, one unit per block holding the block as
    // the snapshot shows it (its contents at the snapshot instant, with the snapshot device's
    // writes merged in); never written to the volume. snap_cnt units are listed.
    zep_block_unit *bu_snap_head;
    std::int32_t snap_cnt;
};

struct sess_core {
    std::uint8_t sess_parent_uuid[16];
    std::uint32_t sess_zepssbd_minor;
    std::atomic<std::int32_t> sess_save_for_read;
    std::atomic<std::int32_t> sess_restore_pos;
    std::atomic<std::int32_t> sess_change_count;     // changed under the bitmap lock
    // Installed, swapped and freed under the bitmap lock; the request paths read single bits
    // without it (bitmap_test) and test them again after every wait.
    std::atomic<std::uint8_t *> sess_bitmap_increment;
    std::atomic<std::uint8_t *> sess_bitmap_oldincrement;
    std::atomic<std::uint8_t *> sess_bitmap_exception;
    std::atomic<std::uint8_t *> sess_bitmap_bdchanged;
    std::atomic<bitmaprange *> sess_bitmap_range;
    // The copy the header of the save area names, as the last save left it (-1 none, 0 copy 1,
    // 1 copy 2), or SAVED_COPY_UNKNOWN for a new extent list and after a header that may not have
    // reached the device. Set with the extent list under the bitmap lock, and by saves.
    std::atomic<std::int32_t> sess_saved_copy{SAVED_COPY_UNKNOWN};
    // The releaser's completion handed to the agent with CMD_RELEASE (a reference held), matched
    // by the agent's answer.
    std::atomic<void *> sess_release_token;
    // Set under the bitmap lock at a snapshot's instant, cleared by free_all: 1 when the snapshot
    // keeps the old contents of the blocks written on the volume for its device (every mode but
    // tracking only).
    std::atomic<std::int32_t> sess_keep_blocks;
};

// Module-wide values (defined by the front end, read without a lock).
extern std::atomic<std::int32_t> g_autorecovery;
extern session *g_sess_head;   // under the front end's sess_lock
// Blocks a snapshot may keep in memory (64 KiB each); past them it is given up.
extern std::atomic<std::int32_t> g_snapshot_max_blocks;
// The block major of the snapshot devices.
extern std::atomic<std::uint32_t> zepssbd_major;

// ---- Engine functions -------------------------------------------------------------------

// Sessions.
std::size_t get_core_size();
int init_sess_core(session *s);              // sess_lock held
std::uint32_t get_zepbitmap_len(session *s);
int sess_bdreadonly(session *s);
void free_all(session *s, int free_increment_bitmap);
void zep_reset_status(session *s);

// The request list.
zep_block_unit *add_to_request_list(session *s, zep_block_unit *bu);
zep_block_unit *get_from_request_list(session *s);

// The cache list.
zep_block_unit *add_to_cache_list(session *s, zep_block_unit *bu);
void release_cache(session *s, zep_block_unit *bu);
zep_block_unit *find_free_cache(session *s);
zep_block_unit *find_cache(session *s, std::uint64_t address, void **data_ready);
zep_block_unit *find_cache_by_start(session *s, std::uint64_t pos);
void free_cached_bu(session *s, zep_block_unit *bu);
void abandon_cached_bu(session *s, zep_block_unit *bu);
void cancel_all_cache(session *s);
// A requester that stops waiting takes its completion out of the unit.
void clear_data_ready(session *s, zep_block_unit *bu);

// The write and flush lists. A completion passed as data_ready (here and to send_command) brings
// the unit's reference on it along.
void add_to_write_list(session *s, zep_block_unit *bu, void *data_ready);
void add_to_flush_list(session *s, zep_block_unit *bu, void *data_ready);
void release_head_from_write_list(session *s);
void release_head_from_flush_list(session *s);
zep_block_unit *find_write_by_start(session *s, std::uint64_t pos);
zep_block_unit *find_flush_by_start(session *s, std::uint64_t pos);
zep_block_unit *find_from_write_list(session *s, std::uint64_t pos);
void send_command(session *s, zep_block_unit *bu, void *data_ready);

// The LRU list.
int add_to_lru_list(session *s, zep_block_unit *bu);
zep_block_unit *check_lru_list_by_start(session *s, std::uint64_t pos);

// References of units: get_bu takes one (a list's lock held, so the unit cannot go meanwhile;
// false for a unit being recycled), put_bu gives one back and frees the unit with its last.
bool get_bu(zep_block_unit *bu);
void put_bu(zep_block_unit *bu);

// The agent's command channel.
std::int32_t core_read(session *s, void *ubuf, std::uint32_t count);
std::int32_t core_write(session *s, const void *ubuf, std::uint32_t count);

// Saved bitmaps: the extent list of the save area (from the agent's memory), the header text
// that names a copy (flag -1 none, 0 copy 1, 1 copy 2; 32 bytes), the copy a save of flag
// writes (never the one the header on the device names; learnt from the device when not known),
// and the save of the bitmaps into that copy (0, also when there is no extent list, or -1). The
// front end serialises saves with each other and with set_bitmaprange.
int set_bitmaprange(session *s, const void *ubuf, std::uint32_t length);
void bitmap_header(session *s, int flag, char *header);
int pick_saved_copy(session *s, void *dev, int *flag);
int _write_bitmap_data(session *s, void *dev, bitmaprange *extents, std::uint8_t *restore, std::uint8_t *increment,
                       const char *header, int flag);

// The read path, and the marking of a write that touches restored blocks only.
int check_request(session *s, void *bio, int for_snapshot);
int set_request_bitmap(session *s, void *bio);
zep_block_unit *find_bu_by_start(session *s, std::uint64_t pos, void *bio);
std::int64_t _read_data(session *s, void *bio, int for_snapshot);

// The write path: a write the hook hands over (status 2 and 4 here, status 3 by
// _write_data_snapshot), and the maintenance thread's write of a queued unit (type 0: flush
// list, 1: write list).
int _write_data(session *s, void *bio);
constexpr int WRITE_PASS_ON = 1;   // _write_data: not under restore, the caller passes the write on
// _read_data and _write_data: a block of the I/O was refused by the agent (FETCH_REFUSED); the
// I/O fails, the restore goes on.
constexpr int BLOCK_REFUSED = -EIO;
int _write_data_snapshot(session *s, void *bio);
int write_bu_to_disk(session *s, zep_block_unit *bu, int type);

// Live restore: taken with the agent's bitmaps, driven by the agent's maintenance thread, ended
// by a CMD_RELEASE answered with maintain_end.
int take_volrestore(session *s, readbuf *rb);
int maintain_begin(session *s, readbuf *rb);
int maintain_restore_proc(session *s);
int maintain_end(session *s, readbuf *rb);
std::int32_t save_for_read(session *s);
// A releaser that stops waiting: its token, if still pending, is answered by nobody.
void drop_release_token(session *s, void *token);
// Wakes and fails everybody who sleeps on the session's restore or snapshot; called whenever
// the status leaves SESS_SNAPSHOT or SESS_VOLRESTORE.
void cancel_all_waiters(session *s);

// The driver's own snapshots: taken, released and queried for the agent (in is the kernel copy
// of the agent's record, uout the agent's address for the result); the writes of the snapshot
// device, merged into the snapshot's own blocks; and the lookup of those blocks, with a
// reference for the caller, for the snapshot device's reads.
int take_snapshot(session *s, const volinfo *in, void *uout);
int release_snapshot(session *s, const resultinfo *result);
int is_snapshot_exist(session *s, void *uout);
int get_verifyinfo(session *s, void *uout);
int get_incrementbitmap(session *s, readbuf *rb);
int set_exceptionbitmap(session *s, const void *ubuf, std::uint32_t len);
std::int64_t _write_data_zepssbd(session *s, void *bio);
zep_block_unit *find_snap_by_start(session *s, std::uint64_t pos);

// ---- Front-end services the engine calls ------------------------------------------------

// The session's locks (lock order at the top of zepctl_shell.h): the bitmap spin lock, the four
// lists' reader-writer locks (write non-zero: exclusive) and the LRU spin lock.
void zepbitmap_lock(session *s, int lock);
void zepcache_rwlock(session *s, int write, int lock);
void zeprequest_rwlock(session *s, int write, int lock);
void zepwrite_rwlock(session *s, int write, int lock);
void zepflush_rwlock(session *s, int write, int lock);
void zeplru_lock(session *s, int lock);

// The agent's reader (sess_request_wait) and maintenance thread (sess_write_wait).
int zep_readqueue_active(session *s);
void zep_readqueue_wake_up(session *s, int flag_all);
int zep_writequeue_active(session *s);
void zep_writequeue_wake_up(session *s);

// A requester's completion (data_ready). It lives while referenced: the requester holds one
// reference while it waits, the unit holds one while data_ready points at it, and an agent's call
// that is about to complete it takes one under the cache lock, while data_ready still points at
// it. zep_complete wakes the requester.
void zep_complete(void *p);
void zep_get_completion(void *p);
void zep_put_completion(void *p);

// The journal of changed bitmap bytes the agent collects (type 0: the increment bitmap, else
// the bdchanged bitmap): -1 when a full journal could not grow and the change went unrecorded.
int add_bitmapoffset(session *s, std::uint32_t pos, std::uint8_t byte, int type);
// Collection of the journal by the agent (maintain_begin); its emptying when new bitmaps are
// installed.
int ishave_bitmapoffset(session *s);
int get_bitmapoffset(session *s, readbuf *rb);
void clear_bitmapoffset(session *s);

void zep_set_mb(zep_status_t *status, std::uint32_t value);
// Releases sess_lock after wait4user.
void zep_unlock_user();

void *zep_vmalloc(std::uint32_t size);
void zep_vfree(void *p);
void zep_memset(void *p, int c, std::int32_t len);
void zep_memcpy(void *to, const void *from, std::int32_t len);
int zep_memcmp(const void *a, const void *b, std::int32_t len);
unsigned long zep_copy_from_user(void *to, const void *ufrom, unsigned long n);
unsigned long zep_copy_to_user(void *uto, const void *from, unsigned long n);
void zep_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int zep_getpid();   // the calling task's id, for the "<%d>" of the engine's messages
std::uint64_t divide(std::uint64_t dividend, std::uint32_t divisor);
std::uint32_t mod(std::uint64_t dividend, std::uint32_t divisor);

std::uint64_t get_bio_sector(void *bio);
std::uint32_t get_bio_size(void *bio);
std::uint32_t get_bio_vcnt(void *bio);
void *set_bio_private(void *bio, void *p);

// Units: a 16-page unit for a start sector (null when out of memory), recycled from the cache
// list when it can be; the freeing of a unit no list holds; a dump of a unit.
zep_block_unit *new_bu(session *s, std::uint64_t start);
void free_bu(zep_block_unit *bu);
void print_bu(zep_block_unit *bu, const char *prefix, int header);

// Disk and backup data. readdiskdata runs only in the agent's threads; getdiskdata and
// getbackupdata queue a request for them and sleep until it is served.
int readdiskdata(session *s, zep_block_unit *bu);
zep_block_unit *getdiskdata(session *s, std::uint64_t start);
zep_block_unit *getbackupdata(session *s, std::uint64_t start);

// Copies: a unit into a reader's bio at its fill counter; a unit to or from the agent's buffer.
int copy2bio(void *bio, zep_block_unit *bu, std::uint32_t len, std::uint32_t *redundce);
std::uint32_t zep_copy_to_user_from_bu(void *uto, zep_block_unit *bu, std::uint32_t len);
std::uint32_t zep_copy_from_user_to_bu(zep_block_unit *bu, const void *ufrom);

// Saved bitmaps: one 512-byte sector written to or read from the save device the front end opened
// (0 or -1), and cache flushes of that device and of the session's volume (0 or an error): what
// completed before a flush is on the medium after it.
int writebitmap_to_disk(void *targetdev, const void *src_data, std::uint64_t start);
int readbitmap_from_disk(void *targetdev, void *dst, std::uint64_t start);
int zep_flush_savedev(void *targetdev);
int zep_flush_volume(session *s);

// The agent's waits.
int wait4read(session *s);
int wait4user(session *s, int time_out);   // returns holding sess_lock
// Whether a caller waits in wait4user to be the session's only user.
int zep_alone_waiters(session *s);
int wait4write(session *s, std::int32_t restore_pos, std::int32_t change_count, std::int32_t count);
// The CMD_INIT handshake with the maintenance thread: 0, or -1 when the agent refused, did not
// answer in time or the session left its status meanwhile; -12.
int wait4init(session *s);

// The volume: opened for reading with its geometry set, and closed; the session back to its
// state after attach (the volume let go as zep_unbind_volume does, everything freed).
int zep_bdget(session *s);
void zep_blkdev_put(session *s);
// Lets the volume go once the session's other users have left: the hook out of its queue, the
// snapshot device removed, the volume closed and the geometry cleared; lists and bitmaps stay.
// The caller holds a user reference. Left to the teardown when one begins meanwhile, and to a
// caller already waiting to be the session's only user.
void zep_unbind_volume(session *s);
// 0, or -1 when it gave way (to a teardown, or to another caller already waiting to be the
// session's only user) and nothing was let go.
int _reinit_sessstatus(session *s);

// Writes to the volume, in the agent's maintenance thread only: a caller's write bio carried by
// a unit the maintenance thread writes (the writer sleeps until it is written), and the write of
// a unit (a whole block, or the carried bio).
zep_block_unit *setdiskdata(session *s, void *bio);
int writedata_to_disk(session *s, zep_block_unit *bu, int type);

// Held by the maintenance thread from the test of a block's restore bit to the end of its
// backup write, and by whoever moves the status away from SESS_VOLRESTORE: once pass-through
// has resumed, no backup block reaches the volume. Never taken with a spin lock held.
void zep_restore_guard(session *s, int lock);
// Wakes the agent's threads and whoever waits for a restore to end: the status has changed.
void zep_status_wake(session *s);

// The driver's own snapshots: the lock of the snapshot's list of blocks; the volume's file
// system frozen (0, or -1 when it could not be) and thawed around the snapshot instant; the
// snapshot device zepssbd<minor>, present, made (0 or -1) and removed; whether the volume must
// be bound and hooked anew; the hook of the volume's queue; a unit holding a copy of a write
// bio's data, numbered as the snapshot device numbers it (start: the bio's sector, relative to
// the volume; len: its byte count); and len bytes copied from one unit's data to another's,
// each unit's data being its data units' bytes one after another.
void zepsnap_rwlock(session *s, int write, int lock);
int zep_freeze_bdev(session *s);
void zep_thaw_bdev(session *s);
int sess_hasbd(session *s);
int setup_bddev(session *s, std::uint32_t minor);
void free_bddev(session *s);
int sess_needinit(session *s);
int _insert_zepctl_requestfn(session *s);
zep_block_unit *new_bu_by_bio(session *s, void *bio);
void zep_copy_bu_data(zep_block_unit *dst, std::uint32_t dst_off, const zep_block_unit *src, std::uint32_t src_off,
                      std::uint32_t len);

}  // namespace zepbmr
