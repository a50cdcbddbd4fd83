// Front end of the live-restore driver: the waits of the agent's maintenance thread and of those
// who start and end a restore. The maintenance thread waits at most a second for work; the
// CMD_INIT handshake and a release wait at most 24 hours, and a release ends as soon as the
// restore has ended, whoever ended it.
#include <cerrno>

#include "kern/printk.h"
#include "kern/sched.h"
#include "zepbmr/zepctl_shell.h"

namespace zepbmr {

void zep_restore_guard(session *s, int lock)
{
    if (lock)
        kern::down(&ctl_of(s)->sess_restore_sem);
    else
        kern::up(&ctl_of(s)->sess_restore_sem);
}

void zep_status_wake(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::wake_up_all(&ctl->sess_request_wait);
    kern::wake_up_all(&ctl->sess_write_wait);
    kern::wake_up_all(&ctl->sess_status_wait);
    kern::wake_up_all(&ctl->sess_user_wait);
}

namespace {

// Work for the maintenance thread: a queued unit, or a background fetch it may issue. A change of
// the session's status since the wait began ends the wait too, to be told so, and so does a
// caller waiting to be the session's only user (a take or a detach): the maintenance call's
// reference is in its way. A session that is out of its restore already makes the thread wait its
// second like any other call without work, so that an agent looping on it does not spin; a
// stopped one does not.
bool maintenance_ready(session *s, std::uint32_t entered, std::int32_t restore_pos, std::int32_t change_count,
                       std::int32_t count)
{
    const std::uint32_t st = s->status.load();
    if (s->bu_flush_head.load() || s->bu_write_head.load() || st != entered || st == SESS_STOPPED ||
        kern::atomic_read(&ctl_of(s)->sess_alone_waiters) != 0)
        return true;
    return st == SESS_VOLRESTORE && g_autorecovery.load() > 0 && count > 1 && change_count < CHANGE_COUNT_MAX &&
           restore_pos >= 0 && static_cast<std::uint64_t>(restore_pos) * SECTORS_PER_BLOCK < s->sect_len.load();
}

}  // namespace

int wait4write(session *s, std::int32_t restore_pos, std::int32_t change_count, std::int32_t count)
{
    kern::cond_resched();
    const std::uint32_t entered = s->status.load();
    const auto ready = [&] { return maintenance_ready(s, entered, restore_pos, change_count, count); };
    if (!ready())
        wait_event_interruptible_timeout(ctl_of(s)->sess_write_wait, ready(), kern::HZ);
    if (kern::signal_pending(kern::current()))
        return -EINTR;
    const std::uint32_t st = s->status.load();
    if (st == SESS_INIT)
        return -ENODEV;
    if (st == SESS_STOPPED)
        return -1;
    return 0;
}

// The unit is held by the waiter too, so that it can take its completion out after a time-out.
int wait4init(session *s)
{
    zep_block_unit *bu = new_bu(s, CMD_INIT);
    if (!bu)
        return -ENOMEM;
    void *w = zep_alloc_completion(2);   // the waiter's and the unit's
    if (!w) {
        put_bu(bu);
        return -ENOMEM;
    }
    bu->cnt.fetch_add(1);
    send_command(s, bu, w);
    const bool answered = zep_wait_completion(w, REQUEST_TIMEOUT);
    if (!answered) {
        kern::printk("%s: timeout for waiting user mode agent INIT.\n", "wait4init");
        clear_data_ready(s, bu);
    }
    const bool refused = bu->answer.load() == ANSWER_FAILED;
    put_bu(bu);
    zep_put_completion(w);
    const std::uint32_t st = s->status.load();
    return answered && !refused && st != SESS_INIT && st != SESS_STOPPED ? 0 : -1;
}

int release_volrestore(session *s)
{
    if (s->status.load() != SESS_VOLRESTORE)
        return -EINVAL;
    zep_block_unit *bu = new_bu(s, CMD_RELEASE);
    if (!bu)
        return -ENOMEM;
    void *w = zep_alloc_completion(2);   // the token's holder (the unit) and the releaser's
    if (!w) {
        put_bu(bu);
        return -ENOMEM;
    }
    send_command(s, bu, w);
    // The caller keeps its user reference (the session cannot go while it sleeps) but counts as
    // a releaser, which the release procedure does not wait for.
    sess_ctl *ctl = ctl_of(s);
    kern::spin_lock(&sess_lock);
    kern::atomic_inc(&ctl->sess_releasers);
    kern::wake_up_all(&ctl->sess_user_wait);
    kern::spin_unlock(&sess_lock);
    const long left = wait_event_timeout(ctl->sess_status_wait, s->status.load() != SESS_VOLRESTORE, REQUEST_TIMEOUT);
    kern::spin_lock(&sess_lock);
    kern::atomic_dec(&ctl->sess_releasers);
    kern::spin_unlock(&sess_lock);
    if (left == 0) {
        kern::printk("%s: timeout for waiting release volrestore.\n", "release_volrestore");
        drop_release_token(s, w);
    }
    zep_put_completion(w);
    return s->status.load() == SESS_INIT ? 0 : -1;
}

}  // namespace zepbmr
