// Front end of the snapshot driver: the kernel half of a session and the entry points the
// kernel (block layer, control device, module loader) calls.
//
// Lock order, outermost first: a thread holding one of these locks takes only locks listed
// below it.
//
//   sess_sem (zep_down)        a command on the session: take, release, bitmaps, get_data,
//     or sess_mergesem         teardown; or one write of the snapshot device (never both)
//   sess_submitsem             hands one read to the submit thread; taken with no spin lock
//                              held, nothing is taken under it
//   -- spin locks: nothing above is taken, and nothing sleeps, while one is held --
//   chg_mk_fn_lck              the restore driver's hand-over table (zepctl_shell_hook)
//   sess_lock                  the session list, handles and references, the hook's fields
//   q->queue_lock (irqsave)    the volume queue's make_request_fn
//   sess_bitmaplock            the engine's bitmaps, the session queue of units, bu_cache
//   sess_requestlock           the engine's one-slot data request
//   sess_sbiolock (irqsave)    snapshot reads to run again, the end of a read of the volume;
//                              taken in completion context
//   unit_pool_lock             pages of freed units kept for new ones (zepctl_shell); a leaf
//
// The two spin-lock chains chg_mk_fn_lck -> sess_lock -> queue_lock and sess_bitmaplock ->
// sess_requestlock are never nested in each other: the hook drops sess_lock before it takes
// sess_bitmaplock for a session's copy-before-write. sess_sbiolock is a leaf.
//
// sess_cnt4bitmap counts the copies running with sess_bitmaplock dropped (plus one): wait4request
// returns holding sess_bitmaplock once none runs, and bitmaps and queued units are freed only
// after it. sess_usercnt counts the session's users (plus one): threads that may sleep on it or
// run its copy-before-write, and opens of its snapshot device; a teardown waits for it to fall
// back to one once the session is off the list.
#pragma once

#include "kern/blkdev.h"
#include "kern/module.h"
#include "kern/sched.h"
#include "kern/seq_file.h"
#include "kern/sync.h"
#include "zepctl_core.h"

namespace zepctl {

// The kernel half of a session, its fields grouped by what guards them.
struct sess_ctl {
    // Set at allocation, then immutable.
    kern::dev_t sess_dev;
    int pid_monitor;      // shown in the status files; no monitor attaches, so it stays 0

    // Locks and wait queues, set up at allocation.
    kern::semaphore sess_sem;                  // one command on the session at a time
    kern::semaphore sess_mergesem;             // one write of the snapshot device at a time
    kern::semaphore sess_submitsem;            // one reader at a time hands its bio over
    kern::spinlock_t sess_bitmaplock;
    kern::spinlock_t sess_requestlock;
    kern::spinlock_t sess_sbiolock;
    kern::wait_queue_head_t sess_request_wait;  // the agent's reader; readers waiting for data
    kern::wait_queue_head_t sess_buffer_wait;   // snapshot readers waiting for the request slot
    kern::wait_queue_head_t sess_submit_wait;   // the submit thread and readers handing it a bio
    kern::wait_queue_head_t sess_sbio_wait;     // the request thread
    kern::wait_queue_head_t sess_diskread_wait; // the closing of the volume, for reads to end

    // Under sess_sem, written under sess_lock as well: the open volume. Reads of its blocks
    // (copy-before-write, snapshot reads) take it under sess_lock and count themselves in
    // sess_diskreads; zep_blkdev_put clears it and closes the volume once none is in flight.
    kern::block_device *sess_targetdev;

    // Under sess_sem: the rest of the binding to the volume and the snapshot device, set up and
    // taken down by a command holding it. The I/O paths read them while the session is bound.
    kern::super_block *sess_sb;        // the volume's file system while a take has it frozen
    kern::request_queue *sess_bd_prq;
    kern::gendisk *sess_bd_disk;

    // Under sess_lock, written holding sess_sem as well: the hook on the volume's queue. The
    // saved function changes under the queue lock too when the queue's function changes with it.
    kern::request_queue *sess_prq;
    kern::make_request_fn *sess_org_request_fn;

    // Under sess_lock: the session's life on the list and the handles on it.
    int sess_refs;        // attached handles and calls in progress on them
    bool sess_unlinked;   // stopped and off the list; freed with its last reference. Written
                          // holding sess_sem as well, so a holder of either lock may read it.
    std::atomic<int> pid_work;   // the worker; set by init_dev under sess_lock, cleared by
                                 // exit_dev under sess_sem, read by the status files

    // Under sess_sbiolock: reads to run again through the engine, oldest first.
    struct snapbio *sess_sbio_head;
    struct snapbio *sess_sbio_tail;

    // Set when the session is installed, cleared by its teardown (sess_sem held).
    kern::task_struct *sess_submit_task;
    kern::task_struct *sess_request_task;

    // Atomic.
    std::atomic<std::uint32_t> sess_pages4dev;   // pages per read bio; lowered when the queue
                                                 // refuses a page
    kern::atomic_t sess_usercnt;       // the session's users, plus one
    kern::atomic_t sess_bd_usercnt;    // opens of the snapshot device
    kern::atomic_t sess_cnt4bitmap;    // copies running with sess_bitmaplock dropped, plus one
    std::atomic<kern::bio *> bio_submit;   // the read handed to the submit thread; stored under
                                           // sess_submitsem, taken by the thread
    std::atomic<bool> sess_stopping;   // a teardown is on its way: waits for the agent end
    std::atomic<int> sess_diskreads;   // reads of the volume in flight; raised under sess_lock,
                                       // lowered under sess_sbiolock
};

inline sess_ctl *ctl_of(session *s) { return static_cast<sess_ctl *>(s->ctl); }

extern kern::spinlock_t sess_lock;
// The module record, with the version and description its module information shows.
extern kern::module zepctl_module;
inline constexpr const char *ZEPCTL_VERSION = "1.3.17";

// Session creation and teardown, in the order install and uninstall use them.
int alloc_session(kern::dev_t dev, session **out);
int link_session(session *s);
void delete_session_and_update_gheadlist(session *s);
void stop_session(session *s);
void _destroy_session(session *s);

// Status printers of one session (sess_lock held).
void zep_sess_shell_procinfo_show(kern::seq_file *m, session *s);

// The control device and the module.
extern std::atomic<std::uint64_t> g_autorecovery_address;
int zepctl_init();
void zepctl_exit();
// The module-wide flow-control values, the service switch and the recovery address as a fresh
// load has them: every load starts from them, whatever an earlier load of the module left.
void zep_init_module_values();

// The session's two disk-reader threads.
int start_session_threads(session *s);
void stop_session_threads(session *s);

// Block-layer entry points.
kern::blk_qc_t zepctl_request(kern::request_queue *q, kern::bio *bio);
kern::blk_qc_t zepssbd_request(kern::request_queue *q, kern::bio *bio);
unsigned get_queue_max_sectors(kern::request_queue *q);
int zepssbd_request_detail(kern::bio *bio, int from_block_layer);

}  // namespace zepctl
