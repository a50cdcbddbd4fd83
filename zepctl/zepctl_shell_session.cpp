// Front end of the snapshot driver: sessions. Creation, linking on the list, the return to the
// state after install, and the teardown that waits for the session's users to leave.
#include <cerrno>
#include <new>

#include "kern/mm.h"
#include "kern/sched.h"
#include "zepctl_shell.h"
#include "zepctl_shell_internal.h"

namespace zepctl {

int alloc_session(kern::dev_t dev, session **out)
{
    auto *s = static_cast<session *>(kern::kzalloc(sizeof(session), kern::GFP_KERNEL));
    auto *ctl = static_cast<sess_ctl *>(kern::kzalloc(sizeof(sess_ctl), kern::GFP_KERNEL));
    void *core = kern::kzalloc(get_core_size(), kern::GFP_KERNEL);
    if (!s || !ctl || !core) {
        kern::kfree(core);
        kern::kfree(ctl);
        kern::kfree(s);
        return -ENOMEM;
    }
    new (s) session{};
    new (ctl) sess_ctl{};
    s->ctl = ctl;
    s->core = new (core) sess_core{};
    ctl->sess_dev = dev;
    kern::atomic_set(&ctl->sess_bd_usercnt, 0);
    kern::atomic_set(&ctl->sess_usercnt, 1);
    kern::atomic_set(&ctl->sess_cnt4bitmap, 1);
    kern::spin_lock_init(&ctl->sess_bitmaplock);
    kern::spin_lock_init(&ctl->sess_requestlock);
    kern::init_waitqueue_head(&ctl->sess_request_wait);
    kern::init_waitqueue_head(&ctl->sess_buffer_wait);
    kern::init_waitqueue_head(&ctl->sess_submit_wait);
    kern::sema_init(&ctl->sess_sem, 1);
    kern::sema_init(&ctl->sess_submitsem, 1);
    kern::sema_init(&ctl->sess_mergesem, 1);
    kern::spin_lock_init(&ctl->sess_sbiolock);
    kern::init_waitqueue_head(&ctl->sess_sbio_wait);
    kern::init_waitqueue_head(&ctl->sess_diskread_wait);
    unit_pool_session_added();
    *out = s;
    return 0;
}

// Reserves the snapshot-device minor and puts the session at the head of the list.
int link_session(session *s)
{
    kern::spin_lock(&sess_lock);
    int ret = init_sess_core(s);
    if (ret == 0) {
        zep_set_mb(&s->status, SESS_INIT);
        s->bu_count = 0;
        s->next = g_sess_head;
        g_sess_head = s;
    }
    kern::spin_unlock(&sess_lock);
    return ret;
}

void delete_session_and_update_gheadlist(session *s)
{
    kern::spin_lock(&sess_lock);
    for (session **pp = &g_sess_head; *pp; pp = &(*pp)->next) {
        if (*pp == s) {
            *pp = s->next;
            s->next = nullptr;
            break;
        }
    }
    ctl_of(s)->sess_unlinked = true;
    kern::spin_unlock(&sess_lock);
}

namespace {

// Waits until no thread but the caller holds a reference on the session (sess_lock taken
// inside, dropped while it waits).
void wait4user(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::spin_lock(&sess_lock);
    for (;;) {
        const bool alone = kern::atomic_dec_and_test(&ctl->sess_usercnt);
        kern::atomic_inc(&ctl->sess_usercnt);
        if (alone)
            break;
        kern::spin_unlock(&sess_lock);
        kern::schedule();
        kern::spin_lock(&sess_lock);
    }
    kern::spin_unlock(&sess_lock);
}

}  // namespace

// Ends every wait of the session: each one re-checks and sees SESS_STOPPED.
void wake_all_waiters(sess_ctl *ctl)
{
    ctl->sess_stopping = true;
    kern::wake_up_all(&ctl->sess_request_wait);
    kern::wake_up_all(&ctl->sess_buffer_wait);
    kern::wake_up_all(&ctl->sess_submit_wait);
    kern::wake_up_all(&ctl->sess_sbio_wait);
}

void free_session(session *s)
{
    if (s->core) {
        s->core->~sess_core();
        kern::kfree(s->core);
    }
    if (s->ctl) {
        ctl_of(s)->~sess_ctl();
        kern::kfree(s->ctl);
    }
    s->~session();
    kern::kfree(s);
    unit_pool_session_removed();
}

// Returns the session to the state after install: unhooked, without its device and volume, the
// engine's half cleared (sess_sem held).
void _reinit_sessstatus(session *s)
{
    _delete_zepctl_requestfn(s);
    free_bddev(s);
    if (ctl_of(s)->sess_targetdev) {
        zep_blkdev_put(s);
        s->sect_start = 0;
        s->sect_len = 0;
        s->zepbitmap_len = 0;
    }
    wait4request(s);
    reinit_sess_core(s);
}

// Stops the session and takes it off its volume. sess_sem held on entry and released on return;
// in between it is dropped while the session's users leave. They leave first: the hook no longer
// finds the session, every wait ends, and the threads go on serving until the last user is gone;
// only then are the device, the volume and the memory of the engine released.
void stop_session(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    if (ctl->sess_unlinked) {
        zep_up(s);
        return;
    }
    zep_set_mb(&s->status, SESS_STOPPED);
    _delete_zepctl_requestfn(s);
    delete_session_and_update_gheadlist(s);
    wake_all_waiters(ctl);
    zep_up(s);
    wait4user(s);
    zep_down(s);
    _reinit_sessstatus(s);
    stop_session_threads(s);
    zep_up(s);
}

// Frees a stopped session once its users are gone.
void _destroy_session(session *s)
{
    wait4user(s);
    free_session(s);
}

}  // namespace zepctl
