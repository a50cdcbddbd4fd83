// Front end of the live-restore driver: the commit of a restore's state for a flush. A write
// acknowledged into a block the last save still counted as unrestored would be restored over by
// a resume from that save; so a flush of a volume under live restore (an empty flush, or a write
// with REQ_PREFLUSH) goes on only once its bitmaps are saved. The save's own I/O cannot be issued
// from inside the queue's submission function (the block layer runs it only once that function
// has returned), so each session with a save area has a commit thread: a flush puts a waiter on
// its list and sleeps, the thread takes every waiter listed, saves once for all of them and
// wakes them with the result.
#include <cerrno>

#include "kern/err.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "kern/time.h"
#include "zepbmr/zepctl_shell.h"

namespace zepbmr {

// A flush waiting for a commit, on the waiter's stack. The thread sets result before it
// completes done; it never touches the record afterwards.
struct commit_waiter {
    commit_waiter *next;
    int result;
    kern::completion done;
};

namespace {

unsigned dev_major(kern::dev_t dev) { return dev >> 20; }
unsigned dev_minor(kern::dev_t dev) { return dev & 0xFFFFF; }

constexpr unsigned long COMMIT_IDLE_WAIT = kern::HZ;   // the idle thread looks at its stop mark

bool commit_pending(sess_ctl *ctl)
{
    kern::spin_lock(&ctl->sess_commitlock);
    const bool pending = ctl->sess_commit_head != nullptr;
    kern::spin_unlock(&ctl->sess_commitlock);
    return pending;
}

commit_waiter *take_waiters(sess_ctl *ctl)
{
    kern::spin_lock(&ctl->sess_commitlock);
    commit_waiter *list = ctl->sess_commit_head;
    ctl->sess_commit_head = nullptr;
    kern::spin_unlock(&ctl->sess_commitlock);
    return list;
}

// False when the thread has taken the waiter already.
bool unlink_waiter(sess_ctl *ctl, commit_waiter *w)
{
    kern::spin_lock(&ctl->sess_commitlock);
    bool found = false;
    for (commit_waiter **pp = &ctl->sess_commit_head; *pp; pp = &(*pp)->next) {
        if (*pp == w) {
            *pp = w->next;
            found = true;
            break;
        }
    }
    kern::spin_unlock(&ctl->sess_commitlock);
    return found;
}

// The save of the bitmaps as they stand now, into the copy the header does not name (the save
// picks it whatever flag it is given): 0 or -EIO. Every waiter of the batch holds a user
// reference, so the session and its bitmaps stay while it runs.
int commit_restore_state(session *s)
{
    if (_save_bitmap(s, nullptr, nullptr, nullptr, 0) == 0)
        return 0;
    const kern::dev_t dev = ctl_of(s)->sess_dev;
    kern::printk("%s: commit of the restore bitmaps failed for [MAJOR:MINOR=%u:%u], the flush fails.\n", "commit_thread",
                 dev_major(dev), dev_minor(dev));
    return -EIO;
}

// On stop it still serves what is listed, so that no flush is left waiting.
int commit_thread(void *data)
{
    auto *s = static_cast<session *>(data);
    sess_ctl *ctl = ctl_of(s);
    for (;;) {
        if (commit_waiter *w = take_waiters(ctl)) {
            const int result = commit_restore_state(s);
            while (w) {
                commit_waiter *next = w->next;
                w->result = result;
                kern::complete(&w->done);
                w = next;
            }
            continue;
        }
        if (kern::kthread_should_stop())
            return 0;
        wait_event_interruptible_timeout(ctl->sess_commit_wait, commit_pending(ctl) || kern::kthread_should_stop(),
                                         COMMIT_IDLE_WAIT);
    }
}

}  // namespace

int commit_before_flush(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    if (!ctl->sess_commit_task.load())
        return 0;
    commit_waiter w{};
    kern::init_completion(&w.done);
    kern::spin_lock(&ctl->sess_commitlock);
    w.next = ctl->sess_commit_head;
    ctl->sess_commit_head = &w;
    kern::spin_unlock(&ctl->sess_commitlock);
    kern::wake_up(&ctl->sess_commit_wait);
    if (kern::wait_for_completion_timeout(&w.done, REQUEST_TIMEOUT))
        return w.result;
    if (unlink_waiter(ctl, &w)) {
        kern::printk("%s: timeout for waiting the commit of [MAJOR:MINOR=%u:%u], pid:%d.\n", "commit_before_flush",
                     dev_major(ctl->sess_dev), dev_minor(ctl->sess_dev), kern::current()->pid);
        return -EIO;
    }
    // The thread took it: its save is under way, its writes on their way to the disk.
    kern::wait_for_completion(&w.done);
    return w.result;
}

int start_commit_thread(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    if (ctl->sess_commit_task.load())
        return 0;
    kern::task_struct *t = kern::kthread_create(commit_thread, s, "zepcommit");
    if (kern::IS_ERR(t)) {
        kern::printk("%s: Failed to create commit thread for [MAJOR:MINOR=%u:%u]\n", "bind_savebitmap",
                     dev_major(ctl->sess_dev), dev_minor(ctl->sess_dev));
        return -ENOMEM;
    }
    ctl->sess_commit_task = t;
    kern::wake_up_process(t);
    return 0;
}

void stop_commit_thread(session *s)
{
    if (kern::task_struct *t = ctl_of(s)->sess_commit_task.exchange(nullptr))
        kern::kthread_stop(t);
}

}  // namespace zepbmr
