// Front end of the live-restore driver: the kernel half of a session and the services the engine
// and the kernel call.
//
// Lock order, outermost first: a thread holding one of these locks takes only locks listed
// below it.
//
//   sess_maintain_sem    one maintenance call per session (sleeps; taken before the call's
//                        user reference, so that a take or detach never waits for a call that
//                        waits for it)
//   sess_lock            the session list, the taking of user references, the teardown's
//                        wait for the last user (wait4user returns holding it), the hooked
//                        queues' records
//   queue_lock           a hooked queue's submission function (under sess_lock only)
//   -- sess_lock is never held while one of the session's locks below is taken --
//   sess_save_sem        a save of the bitmaps against another save or a new save area (sleeps)
//   sess_commitlock      the flushes waiting for the commit thread (never held with another)
//   sess_journal_sem     a collection of the bitmap journal against its growth (sleeps)
//   sess_bitmaplock      the engine's bitmaps, the background fetch count, the journals
//   sess_cachelock       the cache list; every change of a unit's data_ready
//   sess_requestlock     the request list
//   sess_writelock       the write list
//   sess_flushlock       the flush list
//   sess_lrulock         the LRU list and the units' LRU links
//   sess_snaplock        the snapshot's list of blocks
//
// The seven locks of a session are never held two at a time; nothing sleeps while one is held
// (unit pages are allocated and user memory copied with none held). A requester's completion
// and its reference count have no lock of their own: references are taken under sess_cachelock
// (see zepctl_core.h).
//
// sess_usercnt counts the calls inside a session (from 0); each caller takes one reference under
// sess_lock before it looks at the session's state and drops it when it leaves, and the teardown
// waits until its own is the only one left.
#pragma once

#include <atomic>

#include "kern/blkdev.h"
#include "kern/fs.h"
#include "kern/module.h"
#include "kern/sched.h"
#include "kern/sync.h"
#include "zepbmr/zepctl_core.h"

namespace zepbmr {

struct commit_waiter;

// The kernel half of a session, its fields grouped by what guards them.
struct sess_ctl {
    // Set when the session is made, then immutable.
    kern::dev_t sess_dev;

    // Locks and wait queues, set up when the session is made.
    kern::spinlock_t sess_bitmaplock;
    kern::rwlock_t sess_cachelock;
    kern::rwlock_t sess_requestlock;
    kern::rwlock_t sess_writelock;
    kern::rwlock_t sess_flushlock;
    kern::spinlock_t sess_lrulock;
    kern::wait_queue_head_t sess_request_wait;   // the agent's reader waits for requests
    kern::wait_queue_head_t sess_write_wait;     // the agent's maintenance thread waits for work
    kern::semaphore sess_journal_sem;            // a collection of the journal against its growth
    kern::semaphore sess_restore_sem;            // the restore guard (zep_restore_guard)
    kern::wait_queue_head_t sess_status_wait;    // releasers wait for the restore to end
    kern::wait_queue_head_t sess_user_wait;      // wait4user waits for the other users to leave

    // Under sess_lock: the thread that attached the session last; the references that keep the
    // records (one while the session is on the list, one per file bound to it; the last one
    // frees it); whether it has left the list; the last walk of the list that visited it.
    int pid_work;
    int sess_refs;
    bool sess_unlinked;
    unsigned sess_walk_mark;
    // Under sess_lock: the callers waiting in wait4user to be the session's only user.
    int sess_alone_callers;

    // Set when a restore binds the session to its volume and cleared when it unbinds, with no I/O
    // path in the session (its users are gone or it is not yet in a restore).
    kern::block_device *sess_targetdev;

    // The snapshot: its list of blocks' lock; the super block its freeze returned, and its
    // device's gendisk and queue, made and removed by the session's snapshot calls (its ioctl
    // caller) and by the detach once its users are gone.
    kern::rwlock_t sess_snaplock;
    kern::super_block *sess_sb;
    kern::gendisk *sess_bd_disk;
    kern::request_queue *sess_bd_prq;
    // Under sess_lock: the volume's request queue while the request hook is in it, and the
    // function the hook replaced on it (also kept by the queue, see zepctl_shell_hook.cpp).
    kern::request_queue *sess_prq;
    kern::make_request_fn *sess_org_request_fn;

    // Atomic.
    std::atomic<std::uint32_t> sess_pages4dev;   // pages per bio of a unit; only ever lowered
    kern::atomic_t sess_usercnt;                 // calls inside the session
    kern::atomic_t sess_releasers;               // of them, releasers waiting for the restore to end
    kern::atomic_t sess_alone_waiters;           // callers waiting to be the only user (wait4user)

    // Under sess_save_sem: the device that receives saved bitmaps (0: none).
    kern::dev_t sess_dev_savebitmap;
    kern::semaphore sess_save_sem{1};

    // The commit thread: started under sess_save_sem when a save area is first bound, stopped by
    // the detach once no user is left. It saves the bitmaps for the flushes that wait on its
    // list (under sess_commitlock), all of them with one save.
    std::atomic<kern::task_struct *> sess_commit_task{nullptr};
    kern::spinlock_t sess_commitlock;
    commit_waiter *sess_commit_head;
    kern::wait_queue_head_t sess_commit_wait;   // the commit thread waits for flushes

    // One maintenance call at a time: two would write the same flush-list head twice.
    kern::semaphore sess_maintain_sem{1};
};

inline sess_ctl *ctl_of(session *s) { return static_cast<sess_ctl *>(s->ctl); }

extern kern::spinlock_t sess_lock;

// The record in bi_private of every bio the driver submits itself: where the bio goes on when
// it passes the driver's own hook on prq (none: the hook looks it up), and its completion.
struct zep_completion {
    kern::make_request_fn *org_request_fn = nullptr;
    kern::request_queue *prq = nullptr;
    kern::completion completion;
};
void bio_end_io_func(kern::bio *bio);
// The same for the maintenance thread's writes of restored blocks; the snapshot driver is told
// its address so that it does not track them.
void bio_end_io_autorecovery(kern::bio *bio);

// A requester waits at most 24 hours for the agent.
constexpr unsigned long REQUEST_TIMEOUT = 86400UL * kern::HZ;
// A requester's completion (see zepctl_core.h) with refs references; null when out of memory.
void *zep_alloc_completion(int refs);
// Waits up to timeout jiffies; false when the time ran out.
bool zep_wait_completion(void *p, unsigned long timeout);

// Asks the agent to end the live restore and waits (counted as a releaser meanwhile, which the
// release procedure does not wait for): 0 once the restore has ended, whoever ended it; -1 after
// 24 hours; -22, -12.
int release_volrestore(session *s);

// Sessions: the attach of a volume (a new session in SESS_INIT, or the one that has it
// already), bound to the caller with a reference of its own; and its detach, which runs holding
// a user reference and ends with the session off the list and torn down (its records go with
// the last file bound to it): 0, or -1 (the reference given back) when another detach of the
// session came first.
int init_dev(kern::dev_t dev, session **out, bool *created = nullptr);
int exit_dev(session *s);
void _destroy_session(session *s);
// Drops a reference (a file's binding); the last one frees the session.
void session_put(session *s);
// A user reference: -1 (none taken) when the session is stopped.
int zep_user_get(session *s);
void zep_user_put(session *s);

// The request hook on a volume's queue, and the completion of the writes it answers itself.
kern::blk_qc_t zepctl_request(kern::request_queue *q, kern::bio *bio);
void bio_endio_write(kern::bio *bio, int error);
std::uint32_t get_queue_max_sectors(kern::request_queue *q);

// The module: its record (name "zepbmr") and the global commands of the control device.
extern kern::module zepbmr_module;
// Null while the module runs; STOPPING_ALL once its unload has begun, when every entry point
// refuses.
extern std::atomic<session *> g_cur_sess;
inline session *const STOPPING_ALL = reinterpret_cast<session *>(~std::uintptr_t{0});
extern std::atomic<std::uint32_t> zepctl_major;
extern const kern::file_operations zepctl_ops;

// The journal of changed bitmap bytes (the session's two journals live under its bitmap lock;
// a collection and a growth exclude each other through sess_journal_sem, taken before it).
bitmapoffset *malloc_bitmapoffset(std::int32_t size);
void free_bitmapoffset(session *s);

// The bios that read or write a whole unit on the volume, chained through bi_private.
kern::bio *change_bu_to_bio(session *s, zep_block_unit *bu);
// Moves a whole unit to or from the volume (op with op_flags added to the bios' own, completed by
// end_io): all its bios in flight together, each waited for, also after a failure. The number of
// bios; 0 when they could not be made, -1 when one failed.
int transfer_unit(session *s, zep_block_unit *bu, unsigned int op, unsigned int op_flags, kern::bio_end_io_t *end_io);
// Copies the source bio (and the bios chained after it through bi_next) into the destination.
void zep_bio_copy_data(kern::bio *dst, kern::bio *src);

// The block major of the snapshot devices, registered for the driver when it is loaded and
// unregistered when it is unloaded: 0, or register_blkdev's error.
int zepssbd_register_major();
void zepssbd_unregister_major();

// Saved bitmaps. bind_savebitmap installs the agent's extent list (rb->buf, rb->buflen bytes)
// and binds the save device rb->start_pos carries (major in the high 32 bits, minor in the low),
// or leaves none bound when the list is refused: 0 or set_bitmaprange's error. save_bitmap saves
// the session's bitmaps for the agent's count (its sign and parity pick the header's flag), the
// caller holding a user reference: 0 (also when no device is bound or no extent list is left),
// -1 when the device cannot be opened or the save failed.
int bind_savebitmap(session *s, const readbuf *rb);
// A flush of a volume under live restore goes on only once the bitmaps that reflect every write
// completed before it are durable in the save area. commit_before_flush has the session's commit
// thread save them (a save that begins after the call, serving every flush that waits for it),
// the caller holding a user reference: 0, at once when no save area was ever bound; -EIO when the
// save failed, or did not begin within REQUEST_TIMEOUT. The thread starts with the first binding
// (start_commit_thread, sess_save_sem held: 0 or -ENOMEM) and ends at the detach, once the
// session has no user left (stop_commit_thread).
int commit_before_flush(session *s);
int start_commit_thread(session *s);
void stop_commit_thread(session *s);
int _save_bitmap(session *s, bitmaprange *bitmap_range, std::uint8_t *bitmap_bdchanged, std::uint8_t *bitmap_increment,
                 int flag);
int save_bitmap(session *s, int count);

}  // namespace zepbmr
