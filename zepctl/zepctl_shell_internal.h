// Names the files of the snapshot driver's front end share among themselves: nothing outside
// zepctl_shell*.cpp includes this header.
#pragma once

#include <cstdint>

#include "kern/bio.h"
#include "kern/fs.h"
#include "kern/sync.h"
#include "zepctl_shell.h"

namespace zepctl {

// Device numbers as the block layer builds them (major << 20 | minor).
inline unsigned dev_major(kern::dev_t dev) { return dev >> 20; }
inline unsigned dev_minor(kern::dev_t dev) { return dev & 0xFFFFF; }

// ---- Sessions (zepctl_shell_session) -----------------------------------------------------

// Ends every wait of the session: each one re-checks and sees SESS_STOPPED.
void wake_all_waiters(sess_ctl *ctl);
// Frees the session's three records; it is on no list and has no users.
void free_session(session *s);

// The pool of freed units' pages lives while sessions do (zepctl_shell).
void unit_pool_session_added();
void unit_pool_session_removed();

// Holds a reference on the session while its caller may sleep.
struct session_user {
    explicit session_user(session *s) : ctl(ctl_of(s)) { kern::atomic_inc(&ctl->sess_usercnt); }
    ~session_user() { kern::atomic_dec(&ctl->sess_usercnt); }
    session_user(const session_user &) = delete;
    session_user &operator=(const session_user &) = delete;
    sess_ctl *ctl;
};

// ---- The hook and the hand-over from the restore driver (zepctl_shell_hook) --------------

// The last hand-over table of the live-restore driver (under chg_mk_fn_lck).
extern kern::spinlock_t chg_mk_fn_lck;
extern devqueueinfo *g_devqueues;
extern std::uint32_t g_devqueues_count;

// ZEPCTL_IOC_TARNEL_FINISH_NOTIFY: takes over the queues of a finished live restore.
int tarnel_finish_notify(const void *uarg);
// At unload: the queues whose function the hook kept after their last session left.
void release_kept_queues();

// The function a read of q reaches through the block layer when that is the function q's own
// driver gave it, right below our hook, which leads into it alone; null when another driver's
// hook sits above or below ours, or q is no longer hooked. sess_lock is taken inside.
kern::make_request_fn *own_fn_under_hook(kern::request_queue *q);

// ---- Reads of the volume (zepctl_shell_disk) ----------------------------------------------

// The open volume for one read of it, counted in flight until end_disk_read; null once the
// volume is being closed. end_disk_read may run in completion context.
kern::block_device *begin_disk_read(sess_ctl *ctl);
void end_disk_read(sess_ctl *ctl);

// ---- The snapshot block device and the request thread (zepctl_shell_ssbd, _disk) ---------

// A snapshot read whose pass-through to the volume lost a race with a write: queued by its
// completion on sess_sbio_head/tail, served again through the engine by the request thread.
struct snapbio {
    snapbio *next;
    kern::bio *bio;
};

// ---- The control device (zepctl_shell_ioctl) ---------------------------------------------

extern const kern::file_operations zepctl_ops;

}  // namespace zepctl
