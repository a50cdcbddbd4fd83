// Names the front end's files share among themselves.
#pragma once

#include "zepbmr/zepctl_shell.h"

namespace zepbmr {

// ---- Sessions (zepctl_shell_session.cpp) ----------------------------------------------------

// sess_lock held: a reference on the session's records, and its user reference dropped.
void session_get_locked(session *s);
void zep_user_put_locked(session *s);
// The list's next session after s for a walk marked mark (sess_lock held): s's successor, or,
// when s left the list meanwhile, the first session from the head this walk has not visited.
session *next_in_walk(session *s, unsigned mark);
unsigned new_walk_mark();
// Module unload: every session off the list, torn down and freed.
void release_dev();

// Calls fn(s) for every session in live restore, one after the other, each under a user
// reference and without sess_lock; a detach meanwhile does not end the walk early.
template <class Fn>
void for_each_restoring(Fn fn)
{
    const unsigned mark = new_walk_mark();
    kern::spin_lock(&sess_lock);
    session *s = g_sess_head;
    for (;;) {
        while (s && (s->status.load() != SESS_VOLRESTORE || ctl_of(s)->sess_walk_mark == mark))
            s = s->next;
        if (!s)
            break;
        kern::atomic_inc(&ctl_of(s)->sess_usercnt);
        kern::spin_unlock(&sess_lock);
        fn(s);
        kern::spin_lock(&sess_lock);
        zep_user_put_locked(s);
        s = next_in_walk(s, mark);
    }
    kern::spin_unlock(&sess_lock);
}

// ---- The request hook (zepctl_shell_hook.cpp) -------------------------------------------------

void _delete_zepctl_requestfn(session *s);   // sess_lock held
void forget_hooked_queues();
// Fills in where the driver's own bios of the session's volume go once they pass the hook.
void own_bio_path(session *s, zep_completion *rec);
// ZEPBMR_IOC_END_VOLRESTORE.
long end_volrestore(void *uarg);

// ---- The reboot notifier (zepctl_shell_module.cpp) -----------------------------------------------

int zepctl_notify_reboot(kern::notifier_block *nb, unsigned long code, void *data);

}  // namespace zepbmr
