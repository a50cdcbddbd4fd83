// Front end of the snapshot driver: the kernel half of a session and the entry points the
// kernel (block layer, control device, module loader) calls.
#pragma once

#include "kern/blkdev.h"
#include "kern/module.h"
#include "kern/sched.h"
#include "kern/seq_file.h"
#include "kern/sync.h"
#include "zepctl_core.h"

namespace zepctl {

struct sess_ctl {
    kern::block_device *sess_targetdev;
    kern::super_block *sess_sb;
    kern::request_queue *sess_prq;
    std::atomic<std::uint32_t> sess_pages4dev;
    kern::make_request_fn *sess_org_request_fn;
    kern::request_queue *sess_bd_prq;
    kern::gendisk *sess_bd_disk;
    kern::atomic_t sess_bd_usercnt;
    kern::spinlock_t sess_bitmaplock;
    kern::spinlock_t sess_requestlock;
    kern::wait_queue_head_t sess_request_wait;
    kern::wait_queue_head_t sess_buffer_wait;
    kern::wait_queue_head_t sess_submit_wait;
    kern::semaphore sess_submitsem;
    kern::semaphore sess_sem;
    kern::atomic_t sess_usercnt;
    kern::atomic_t sess_cnt4bitmap;
    std::atomic<kern::bio *> bio_submit;
    kern::spinlock_t sess_sbiolock;
    kern::wait_queue_head_t sess_sbio_wait;
    struct snapbio *sess_sbio_head;   // reads to run again through the engine, oldest first
    struct snapbio *sess_sbio_tail;
    kern::semaphore sess_mergesem;     // one write of the snapshot device at a time
    kern::task_struct *sess_submit_task;
    kern::task_struct *sess_request_task;
    kern::dev_t sess_dev;
    int pid_work;
    int pid_monitor;
    int sess_refs;        // attached handles and calls in progress on them (under sess_lock)
    bool sess_unlinked;   // stopped and off the list; freed with its last reference
    std::atomic<bool> sess_stopping;   // a teardown is on its way: waits for the agent end
};

inline sess_ctl *ctl_of(session *s) { return static_cast<sess_ctl *>(s->ctl); }

extern kern::spinlock_t sess_lock;
extern kern::module zepctl_module;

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

// The session's two disk-reader threads.
int start_session_threads(session *s);
void stop_session_threads(session *s);

// Block-layer entry points.
kern::blk_qc_t zepctl_request(kern::request_queue *q, kern::bio *bio);
kern::blk_qc_t zepssbd_request(kern::request_queue *q, kern::bio *bio);
unsigned get_queue_max_sectors(kern::request_queue *q);
int zepssbd_request_detail(kern::bio *bio, int from_block_layer);

}  // namespace zepctl
