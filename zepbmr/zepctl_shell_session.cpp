// Front end of the live-restore driver: sessions. The attach of a volume, the user references
// that keep a session alive while a call is inside it, the detach that waits for its users to
// leave, and the agent reader's wait for work.
#include <cerrno>
#include <new>

#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "zepbmr/zepctl_shell.h"
#include "zepbmr/zepctl_shell_internal.h"

namespace zepbmr {

namespace {

constexpr std::int32_t JOURNAL_ENTRIES = 1024;   // a new session's journals, grown when full

bool status_takes_requests(session *s)
{
    const std::uint32_t st = s->status.load();
    return st == SESS_SNAPSHOT || st == SESS_VOLRESTORE;
}

unsigned dev_major(kern::dev_t dev) { return dev >> 20; }
unsigned dev_minor(kern::dev_t dev) { return dev & 0xFFFFF; }

session *find_session_by_dev(kern::dev_t dev)
{
    for (session *s = g_sess_head; s; s = s->next)
        if (ctl_of(s)->sess_dev == dev)
            return s;
    return nullptr;
}

session *alloc_session(kern::dev_t dev)
{
    void *smem = kern::kzalloc(sizeof(session), kern::GFP_KERNEL);
    void *cmem = kern::kzalloc(sizeof(sess_ctl), kern::GFP_KERNEL);
    void *core = kern::kzalloc(get_core_size(), kern::GFP_KERNEL);
    if (!smem || !cmem || !core) {
        kern::kfree(core);
        kern::kfree(cmem);
        kern::kfree(smem);
        return nullptr;
    }
    auto *s = new (smem) session{};
    auto *ctl = new (cmem) sess_ctl{};
    s->ctl = ctl;
    s->core = new (core) sess_core{};
    ctl->sess_dev = dev;
    kern::atomic_set(&ctl->sess_usercnt, 0);
    kern::atomic_set(&ctl->sess_releasers, 0);
    kern::atomic_set(&ctl->sess_alone_waiters, 0);
    kern::spin_lock_init(&ctl->sess_bitmaplock);
    kern::rwlock_init(&ctl->sess_cachelock);
    kern::rwlock_init(&ctl->sess_requestlock);
    kern::rwlock_init(&ctl->sess_writelock);
    kern::rwlock_init(&ctl->sess_flushlock);
    kern::rwlock_init(&ctl->sess_snaplock);
    kern::spin_lock_init(&ctl->sess_lrulock);
    kern::init_waitqueue_head(&ctl->sess_request_wait);
    kern::init_waitqueue_head(&ctl->sess_write_wait);
    kern::sema_init(&ctl->sess_journal_sem, 1);
    kern::sema_init(&ctl->sess_restore_sem, 1);
    kern::init_waitqueue_head(&ctl->sess_status_wait);
    kern::init_waitqueue_head(&ctl->sess_user_wait);
    kern::spin_lock_init(&ctl->sess_commitlock);
    kern::init_waitqueue_head(&ctl->sess_commit_wait);
    s->lru_list_head = lru_link{&s->lru_list_head, &s->lru_list_head, nullptr};
    s->bitmap_offset_cur = malloc_bitmapoffset(JOURNAL_ENTRIES);
    s->bitmap_offset_copy = malloc_bitmapoffset(JOURNAL_ENTRIES);
    if (!s->bitmap_offset_cur || !s->bitmap_offset_copy) {
        _destroy_session(s);
        return nullptr;
    }
    return s;
}

}  // namespace

// Frees the session's three records; it is on no list and has no users.
void _destroy_session(session *s)
{
    free_bitmapoffset(s);
    s->core->~sess_core();
    kern::kfree(s->core);
    ctl_of(s)->~sess_ctl();
    kern::kfree(s->ctl);
    s->~session();
    kern::kfree(s);
}

void session_get_locked(session *s) { ctl_of(s)->sess_refs++; }

void session_put(session *s)
{
    kern::spin_lock(&sess_lock);
    const bool last = --ctl_of(s)->sess_refs == 0;
    kern::spin_unlock(&sess_lock);
    if (last)
        _destroy_session(s);
}

int init_dev(kern::dev_t dev, session **out, bool *created)
{
    bool dummy = false;
    if (!created)
        created = &dummy;
    *created = false;
    kern::spin_lock(&sess_lock);
    session *s = find_session_by_dev(dev);
    if (s) {
        ctl_of(s)->pid_work = kern::current()->pid;
        session_get_locked(s);
        kern::spin_unlock(&sess_lock);
        *out = s;
        return 0;
    }
    kern::spin_unlock(&sess_lock);

    s = alloc_session(dev);
    if (!s)
        return -ENOMEM;
    kern::spin_lock(&sess_lock);
    const int ret = init_sess_core(s);
    if (ret) {
        kern::spin_unlock(&sess_lock);
        _destroy_session(s);
        kern::printk("%s: Install driver for device [MAJOR:MINOR=%u:%u] failed, ret=%d\n", "init_dev",
                     dev_major(dev), dev_minor(dev), ret);
        return ret;
    }
    zep_set_mb(&s->status, SESS_INIT);
    s->next = g_sess_head;
    g_sess_head = s;
    ctl_of(s)->sess_refs = 2;   // the list's and the caller's
    ctl_of(s)->pid_work = kern::current()->pid;
    kern::spin_unlock(&sess_lock);
    kern::printk("%s: Install driver for device [MAJOR:MINOR=%u:%u] success\n", "init_dev", dev_major(dev),
                 dev_minor(dev));
    *out = s;
    *created = true;
    return 0;
}

int zep_user_get(session *s)
{
    kern::spin_lock(&sess_lock);
    kern::atomic_inc(&ctl_of(s)->sess_usercnt);
    const bool stopped = s->status.load() == SESS_STOPPED;
    kern::spin_unlock(&sess_lock);
    if (stopped)
        zep_user_put(s);
    return stopped ? -1 : 0;
}

// The last but one user leaving wakes a teardown or release waiting to be the only one; under
// sess_lock, so that a teardown cannot free the session between the count and the wake-up.
void zep_user_put(session *s)
{
    kern::spin_lock(&sess_lock);
    zep_user_put_locked(s);
    kern::spin_unlock(&sess_lock);
}

void zep_user_put_locked(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    if (kern::atomic_dec_return(&ctl->sess_usercnt) == 1 && kern::waitqueue_active(&ctl->sess_user_wait))
        kern::wake_up_all(&ctl->sess_user_wait);
}

unsigned new_walk_mark()
{
    static std::atomic<unsigned> marks{0};
    return ++marks;
}

session *next_in_walk(session *s, unsigned mark)
{
    ctl_of(s)->sess_walk_mark = mark;
    if (!ctl_of(s)->sess_unlinked)
        return s->next;
    session *n = g_sess_head;
    while (n && ctl_of(n)->sess_walk_mark == mark)
        n = n->next;
    return n;
}

namespace {

// The caller is the session's only user. Releasers waiting for the end of the restore keep their
// references but are no obstacle to it; a teardown (the session stopped when it began to wait)
// waits for them too.
bool only_user(session *s, bool teardown)
{
    sess_ctl *ctl = ctl_of(s);
    const int releasers = teardown ? 0 : kern::atomic_read(&ctl->sess_releasers);
    return kern::atomic_read(&ctl->sess_usercnt) - releasers == 1;
}

}  // namespace

// Waits until the caller's own reference is the only one, a second at most per try, at most
// time_out tries (-1: without limit). Anyone but the teardown gives up (-1) once a teardown has
// begun: the teardown waits for it and ends the session itself; and at once when another caller
// waits here already, since each would wait for the other's reference to go. Returns holding
// sess_lock, also when it gives up.
int wait4user(session *s, int time_out)
{
    sess_ctl *ctl = ctl_of(s);
    const bool teardown = s->status.load() == SESS_STOPPED;
    const auto torn_down = [&] { return !teardown && s->status.load() == SESS_STOPPED; };
    int tries = 0;
    kern::spin_lock(&sess_lock);
    while (!only_user(s, teardown)) {
        const bool gives_way = tries == 0 && !teardown && ctl->sess_alone_callers > 0;
        if ((time_out != -1 && tries >= time_out) || torn_down() || gives_way) {
            if (tries)
                ctl->sess_alone_callers--;
            return -1;
        }
        if (tries == 0)
            ctl->sess_alone_callers++;
        kern::spin_unlock(&sess_lock);
        ++tries;
        // A maintenance call waiting for work leaves, not to keep this one waiting its second.
        kern::atomic_inc(&ctl->sess_alone_waiters);
        kern::wake_up_all(&ctl->sess_write_wait);
        wait_event_timeout(ctl->sess_user_wait, only_user(s, teardown) || torn_down(), kern::HZ);
        kern::atomic_dec(&ctl->sess_alone_waiters);
        kern::spin_lock(&sess_lock);
    }
    if (tries)
        ctl->sess_alone_callers--;
    return 0;
}

void zep_unlock_user() { kern::spin_unlock(&sess_lock); }

int zep_alone_waiters(session *s)
{
    kern::spin_lock(&sess_lock);
    const int waiting = ctl_of(s)->sess_alone_callers > 0;
    kern::spin_unlock(&sess_lock);
    return waiting;
}

namespace {

// Once the caller is the session's only user (a teardown waits for everyone; anyone else gives
// way to a teardown that begins meanwhile, which does it itself, and to a caller already waiting
// here, which does it or leaves it to the session's next reinit): the hook out of its queue, the
// snapshot device removed, the volume closed. The geometry goes with the volume: no I/O path of
// the session is left to read it. False when it gave way.
bool unbind_when_alone(session *s)
{
    const int alone = wait4user(s, -1);
    if (alone == 0)
        _delete_zepctl_requestfn(s);
    zep_unlock_user();
    if (alone)
        return false;
    free_bddev(s);
    if (ctl_of(s)->sess_targetdev)
        zep_blkdev_put(s);
    s->sect_start = 0;
    s->sect_len = 0;
    s->zepbitmap_len = 0;
    return true;
}

}  // namespace

void zep_unbind_volume(session *s)
{
    if (s->status.load() != SESS_STOPPED)
        unbind_when_alone(s);
}

// Returns the session to its state after attach once its other users are gone: the volume let
// go, the lists and bitmaps freed.
int _reinit_sessstatus(session *s)
{
    if (!unbind_when_alone(s))
        return -1;
    free_all(s, 1);
    return 0;
}

namespace {

// sess_lock held.
void unlink_session(session *s)
{
    for (session **pp = &g_sess_head; *pp; pp = &(*pp)->next) {
        if (*pp == s) {
            *pp = s->next;
            break;
        }
    }
    s->next = nullptr;
    ctl_of(s)->sess_unlinked = true;
}

// The session stopped: no new call gets in, and a call waiting for the agent or the restore
// gives up.
void stop_session(session *s)
{
    zep_restore_guard(s, 1);
    zep_set_mb(&s->status, SESS_STOPPED);
    zep_restore_guard(s, 0);
    cancel_all_waiters(s);
}

}  // namespace

// The caller's user reference is never given back; the list's reference on the records goes
// once the session is torn down.
int exit_dev(session *s)
{
    const kern::dev_t dev = ctl_of(s)->sess_dev;
    // One detach per session: two would each wait for the other's user reference to go.
    kern::spin_lock(&sess_lock);
    const bool first = !ctl_of(s)->sess_unlinked;
    if (first)
        unlink_session(s);
    else
        zep_user_put_locked(s);
    kern::spin_unlock(&sess_lock);
    if (!first)
        return -1;
    stop_session(s);
    _reinit_sessstatus(s);
    stop_commit_thread(s);
    session_put(s);
    kern::printk("%s: Uninstall driver for device [MAJOR:MINOR=%u:%u] success\n", "exit_dev", dev_major(dev),
                 dev_minor(dev));
    return 0;
}

// Module unload: no file is open any more (each holds the module), so the list's reference is
// the last.
void release_dev()
{
    kern::spin_lock(&sess_lock);
    while (session *s = g_sess_head) {
        unlink_session(s);
        kern::atomic_inc(&ctl_of(s)->sess_usercnt);
        kern::spin_unlock(&sess_lock);
        stop_session(s);
        _reinit_sessstatus(s);
        stop_commit_thread(s);
        session_put(s);
        kern::spin_lock(&sess_lock);
    }
    kern::spin_unlock(&sess_lock);
}

// The agent's reader waits up to a second for a request; a change of the session's status wakes
// it at once.
int wait4read(session *s)
{
    kern::cond_resched();
    const std::uint32_t entered = s->status.load();
    const auto ready = [s, entered] { return s->bu_request_head.load() != nullptr || s->status.load() != entered; };
    if (!ready())
        wait_event_interruptible_timeout(ctl_of(s)->sess_request_wait, ready(), kern::HZ);
    if (kern::signal_pending(kern::current()))
        return -EINTR;
    if (!status_takes_requests(s)) {
        kern::printk("%s: qz94.\n", "wait4read");
        return -1;
    }
    return s->bu_request_head.load() ? 0 : -EAGAIN;
}

}  // namespace zepbmr
