// Spin locks, rwlocks, semaphores, wait queues, completions and the sleeping-context checks.

#include "kern/sync.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "core_internal.h"
#include "kern/printk.h"

namespace kern {
namespace {

// Per-thread context: spin locks / rwlocks held, other atomic sections, interrupt nesting.
thread_local int tl_locks_held = 0;
thread_local int tl_preempt_count = 0;
thread_local int tl_irq_count = 0;
// Its address identifies the thread as a lock owner.
thread_local char tl_identity;

// Addresses of thread-local objects differ between live threads, so comparing this pointer with a
// stored owner tells whether the calling thread is that owner.
const void *me() { return &tl_identity; }

#ifdef KERN_DEBUG_CHECKS
// Only the might_sleep check depends on this switch; the lock misuse reports are made whatever its
// value.
std::atomic<bool> g_checks{true};
#else
std::atomic<bool> g_checks{false};
#endif

void default_bug_handler(const char *report)
{
    std::fputs(report, stderr);
    std::fflush(stderr);
    std::abort();
}

// The default handler aborts. A replacement may return, which is why the lock functions return
// right after a report instead of going on.
std::atomic<bug_handler_t> g_bug_handler{default_bug_handler};
std::atomic<unsigned long> g_bug_reports{0};

}  // namespace

void detail::report_bug(const char *fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    // Counted and logged before the handler runs, since the handler may not return.
    g_bug_reports.fetch_add(1);
    printk(KERN_ERR "%s", text);
    g_bug_handler.load()(text);
}

// ---------------------------------------------------------------------------------------------
// Context checks
// ---------------------------------------------------------------------------------------------

void might_sleep(const char *file, unsigned line)
{
    // A relaxed load is enough because the flag guards no other data.
    if (!g_checks.load(std::memory_order_relaxed)) return;
    if (tl_locks_held == 0 && tl_preempt_count == 0 && tl_irq_count == 0) return;
    task_struct *t = current();
    detail::report_bug("BUG: sleeping function called from invalid context at %s:%u\n"
                       "in_atomic(): %d, in_interrupt(): %d, locks held: %d, pid: %d, name: %s\n",
                       file, line, in_atomic() ? 1 : 0,
                       tl_irq_count, tl_locks_held, t->pid, t->comm);
}

// These counters are thread-local and nest, so each enter or disable needs its matching exit or
// enable on the same thread.
void irq_enter() { ++tl_irq_count; }
void irq_exit() { --tl_irq_count; }
bool in_interrupt() { return tl_irq_count > 0; }
bool in_atomic() { return tl_irq_count > 0 || tl_locks_held > 0 || tl_preempt_count > 0; }
void preempt_disable() { ++tl_preempt_count; }
void preempt_enable() { --tl_preempt_count; }
int spin_locks_held() { return tl_locks_held; }

void set_debug_checks(bool on) { g_checks.store(on); }
bool debug_checks_enabled() { return g_checks.load(); }

bug_handler_t set_bug_handler(bug_handler_t handler)
{
    // A null handler restores the default, so the stored pointer is always callable. The previous
    // handler is returned so that a caller can put it back.
    return g_bug_handler.exchange(handler ? handler : default_bug_handler);
}

unsigned long bug_reports() { return g_bug_reports.load(); }

// ---------------------------------------------------------------------------------------------
// Spin locks
// ---------------------------------------------------------------------------------------------

void spin_lock_init(spinlock_t *lock) { new (lock) spinlock_t; }

void spin_lock(spinlock_t *lock)
{
    // Relaxed order suffices: only this thread ever stores its own identity, so a match cannot
    // come from another thread's update.
    if (lock->owner.load(std::memory_order_relaxed) == me()) {
        detail::report_bug("BUG: spinlock recursion on lock %p, pid: %d\n", static_cast<void *>(lock), current()->pid);
        return;  // taking it again would hang the thread
    }
    lock->m.lock();
    lock->owner.store(me(), std::memory_order_relaxed);
    ++tl_locks_held;
}

int spin_trylock(spinlock_t *lock)
{
    if (!lock->m.try_lock()) return 0;
    lock->owner.store(me(), std::memory_order_relaxed);
    ++tl_locks_held;
    return 1;
}

void spin_unlock(spinlock_t *lock)
{
    const void *owner = lock->owner.load(std::memory_order_relaxed);
    if (owner != me()) {
        // Releasing a lock this thread does not hold: reported, and the lock is left alone.
        detail::report_bug("BUG: spinlock %s on lock %p, pid: %d\n", owner ? "wrong owner" : "already unlocked",
                           static_cast<void *>(lock), current()->pid);
        return;
    }
    // The owner is cleared while the mutex is still held. Cleared afterwards, it could wipe out
    // the identity just stored by the next holder.
    lock->owner.store(nullptr, std::memory_order_relaxed);
    --tl_locks_held;
    lock->m.unlock();
}

// True when any thread is the recorded owner, not only the caller; assert_spin_locked is the test
// for the calling thread.
int spin_is_locked(spinlock_t *lock) { return lock->owner.load() != nullptr; }

void assert_spin_locked(spinlock_t *lock)
{
    if (lock->owner.load(std::memory_order_relaxed) != me())
        detail::report_bug("BUG: assert_spin_locked failed: lock %p is not held by pid %d\n",
                           static_cast<void *>(lock), current()->pid);
}

// ---------------------------------------------------------------------------------------------
// Reader-writer locks
// ---------------------------------------------------------------------------------------------

void rwlock_init(rwlock_t *lock) { new (lock) rwlock_t; }

void read_lock(rwlock_t *lock)
{
    if (lock->writer.load(std::memory_order_relaxed) == me()) {
        detail::report_bug("BUG: rwlock recursion (read after write) on lock %p\n", static_cast<void *>(lock));
        return;
    }
    lock->m.lock_shared();
    // The count lets read_unlock detect an unlock without a reader. It covers the whole lock and
    // does not record which threads are reading.
    lock->readers.fetch_add(1);
    ++tl_locks_held;
}

int read_trylock(rwlock_t *lock)
{
    if (!lock->m.try_lock_shared()) return 0;
    lock->readers.fetch_add(1);
    ++tl_locks_held;
    return 1;
}

void read_unlock(rwlock_t *lock)
{
    // The compare-exchange lowers the count only while it is positive, and a failed exchange
    // reloads readers for a new test. With one reader and two unlocks, the first takes 1 to 0 and
    // the second sees 0 and reports.
    int readers = lock->readers.load();
    do {
        if (readers <= 0) {
            detail::report_bug("BUG: read_unlock of rwlock %p not read-locked\n", static_cast<void *>(lock));
            return;
        }
    } while (!lock->readers.compare_exchange_weak(readers, readers - 1));
    --tl_locks_held;
    lock->m.unlock_shared();
}

void write_lock(rwlock_t *lock)
{
    if (lock->writer.load(std::memory_order_relaxed) == me()) {
        detail::report_bug("BUG: rwlock recursion (write) on lock %p\n", static_cast<void *>(lock));
        return;
    }
    lock->m.lock();
    lock->writer.store(me(), std::memory_order_relaxed);
    ++tl_locks_held;
}

int write_trylock(rwlock_t *lock)
{
    if (!lock->m.try_lock()) return 0;
    lock->writer.store(me(), std::memory_order_relaxed);
    ++tl_locks_held;
    return 1;
}

void write_unlock(rwlock_t *lock)
{
    // The owner is null, another thread or the caller; only the last case releases the lock, and
    // the other two differ only in the report.
    const void *owner = lock->writer.load(std::memory_order_relaxed);
    if (owner != me()) {
        detail::report_bug("BUG: write_unlock of rwlock %p %s\n", static_cast<void *>(lock),
                           owner ? "held by another thread" : "not write-locked");
        return;
    }
    lock->writer.store(nullptr, std::memory_order_relaxed);
    --tl_locks_held;
    lock->m.unlock();
}

// ---------------------------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------------------------

struct semaphore_waiter {
    // Waiters form a list from sem->first to sem->last, changed only under sem->lock.
    semaphore_waiter *prev = nullptr;
    semaphore_waiter *next = nullptr;
    task_struct *task = nullptr;
    // Set by up() when it passes the semaphore to this waiter. It separates a real hand-over from
    // a wake-up by signal or timeout.
    bool up = false;
};

namespace {

// When there is no neighbour on a side, the semaphore's own first or last pointer is updated
// instead, so the ends need no separate cases.
void sem_unlink(semaphore *sem, semaphore_waiter *w)
{
    (w->prev ? w->prev->next : sem->first) = w->next;
    (w->next ? w->next->prev : sem->last) = w->prev;
    w->prev = w->next = nullptr;
}

// Called with sem->lock held and no count available: queue and sleep until up() hands over.
int down_common(semaphore *sem, std::unique_lock<std::mutex> &lk, long state, long timeout)
{
    // The waiter lives on this stack frame, so it must be off the list before the function
    // returns: this function unlinks it on a signal or timeout, and up() does on a hand-over.
    semaphore_waiter w;
    w.task = current();
    w.prev = sem->last;
    (sem->last ? sem->last->next : sem->first) = &w;
    sem->last = &w;
    for (;;) {
        if (signal_pending_state(state, w.task)) {
            sem_unlink(sem, &w);
            return -EINTR;
        }
        // Tested before sleeping, so a timeout of 0 fails at once with -ETIME when no count is
        // available.
        if (timeout <= 0) {
            sem_unlink(sem, &w);
            return -ETIME;
        }
        // The state is set before the lock is dropped. If up() runs between the unlock and the
        // sleep, it puts the task back to TASK_RUNNING and schedule_timeout returns without
        // sleeping. Set after the unlock, the state would overwrite that wake-up and the task
        // could sleep on.
        w.task->state.store(state);
        lk.unlock();
        // The remaining ticks become the timeout of the next round, so early wake-ups do not
        // extend the total wait.
        timeout = schedule_timeout(timeout);
        lk.lock();
        // Tested before the signal and timeout checks of the next round. A hand-over that
        // coincides with either still counts as success; otherwise the unit given by up() would be
        // lost.
        if (w.up) return 0;
    }
}

int down_state(semaphore *sem, long state, long timeout)
{
    might_sleep();
    std::unique_lock<std::mutex> lk(sem->lock);
    // up() raises the count only when nobody waits, so a positive count means an empty queue and a
    // newcomer overtakes no waiter.
    if (sem->count > 0) {
        --sem->count;
        return 0;
    }
    return down_common(sem, lk, state, timeout);
}

}  // namespace

void sema_init(semaphore *sem, int val)
{
    new (sem) semaphore(static_cast<unsigned int>(val));
}

// The result can be dropped: without a timeout or a signal that ends the wait, down_state returns
// only once the semaphore is held.
void down(semaphore *sem) { down_state(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_interruptible(semaphore *sem) { return down_state(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_killable(semaphore *sem) { return down_state(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }
int down_timeout(semaphore *sem, long timeout) { return down_state(sem, TASK_UNINTERRUPTIBLE, timeout); }

// Returns 0 on success and 1 on failure, the opposite of spin_trylock.
int down_trylock(semaphore *sem)
{
    std::lock_guard<std::mutex> guard(sem->lock);
    if (sem->count > 0) {
        --sem->count;
        return 0;
    }
    return 1;
}

void up(semaphore *sem)
{
    std::lock_guard<std::mutex> guard(sem->lock);
    semaphore_waiter *w = sem->first;
    // With waiters queued, the unit goes straight to the oldest and the count is left alone. With
    // count 0 and waiters A and B, one up() releases A, the count stays 0 and B sleeps on.
    if (!w) {
        ++sem->count;
        return;
    }
    sem_unlink(sem, w);
    w->up = true;
    // Must happen under sem->lock: w is on the waiter's stack, and the waiter cannot see up and
    // return until the lock is released.
    wake_up_process(w->task);
}

// ---------------------------------------------------------------------------------------------
// Wait queues
// ---------------------------------------------------------------------------------------------

namespace {

// Non-exclusive entries go to the head and exclusive ones to the tail, so a wake-up that stops at
// its exclusive limit has already passed the non-exclusive ones.
void wq_add_head(wait_queue_head_t *wq, wait_queue_entry *e)
{
    e->prev = nullptr;
    e->next = wq->first;
    (wq->first ? wq->first->prev : wq->last) = e;
    wq->first = e;
    e->queued = true;
    // nr follows the list length, so that waitqueue_active can read it without the lock.
    wq->nr.fetch_add(1);
}

void wq_add_tail(wait_queue_head_t *wq, wait_queue_entry *e)
{
    e->next = nullptr;
    e->prev = wq->last;
    (wq->last ? wq->last->next : wq->first) = e;
    wq->last = e;
    e->queued = true;
    wq->nr.fetch_add(1);
}

void wq_del(wait_queue_head_t *wq, wait_queue_entry *e)
{
    // Makes removal repeatable, for instance when a wake function has already taken the entry off
    // the queue.
    if (!e->queued) return;
    (e->prev ? e->prev->next : wq->first) = e->next;
    (e->next ? e->next->prev : wq->last) = e->prev;
    e->prev = e->next = nullptr;
    e->queued = false;
    wq->nr.fetch_sub(1);
}

// Called with wq->lock held.
void wake_up_locked(wait_queue_head_t *wq, unsigned mode, int nr_exclusive, void *key)
{
    for (wait_queue_entry *e = wq->first; e;) {
        // The successor and the flags are read before the call, because a wake function may unlink
        // the entry or end its lifetime.
        wait_queue_entry *next = e->next;
        unsigned flags = e->flags;
        int woke = e->func ? e->func(e, mode, 0, key) : default_wake_function(e, mode, 0, key);
        // Only exclusive entries that were really woken use up the limit. With two non-exclusive
        // and three exclusive sleepers and a limit of 1, three tasks wake. A limit of 0 becomes -1
        // at the first decrement and does not reach zero, so the whole queue is walked.
        if (woke && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
        e = next;
    }
}

}  // namespace

void init_waitqueue_head(wait_queue_head_t *wq) { new (wq) wait_queue_head_t; }

void init_waitqueue_entry(wait_queue_entry *entry, task_struct *t) { new (entry) wait_queue_entry(t); }

// The answer can be outdated as soon as it is returned, because no lock is taken.
bool waitqueue_active(wait_queue_head_t *wq) { return wq->nr.load() != 0; }

void add_wait_queue(wait_queue_head_t *wq, wait_queue_entry *entry)
{
    // The entry must not be queued already: unlike prepare_to_wait, this function does not check,
    // and a second insertion would break the links.
    std::lock_guard<std::mutex> guard(wq->lock);
    entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    wq_add_head(wq, entry);
}

void add_wait_queue_exclusive(wait_queue_head_t *wq, wait_queue_entry *entry)
{
    std::lock_guard<std::mutex> guard(wq->lock);
    entry->flags |= WQ_FLAG_EXCLUSIVE;
    wq_add_tail(wq, entry);
}

void remove_wait_queue(wait_queue_head_t *wq, wait_queue_entry *entry)
{
    std::lock_guard<std::mutex> guard(wq->lock);
    wq_del(wq, entry);
}

// Call it before each test of the condition. Queuing and setting the state happen under wq->lock,
// so a waker either comes first, and the test sees its change, or comes later and returns the task
// to TASK_RUNNING, so that schedule does not sleep.
void prepare_to_wait(wait_queue_head_t *wq, wait_queue_entry *entry, long state)
{
    std::lock_guard<std::mutex> guard(wq->lock);
    entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    // An entry stays queued after default_wake_function, so a wait loop may come here again with
    // the entry still on the list.
    if (!entry->queued) wq_add_head(wq, entry);
    set_current_state(state);
}

void prepare_to_wait_exclusive(wait_queue_head_t *wq, wait_queue_entry *entry, long state)
{
    std::lock_guard<std::mutex> guard(wq->lock);
    entry->flags |= WQ_FLAG_EXCLUSIVE;
    if (!entry->queued) wq_add_tail(wq, entry);
    set_current_state(state);
}

// The entry's exclusive flag is used as the caller set it; unlike the two functions above, this
// one does not change it.
long prepare_to_wait_event(wait_queue_head_t *wq, wait_queue_entry *entry, long state)
{
    std::lock_guard<std::mutex> guard(wq->lock);
    if (signal_pending_state(state, current())) {
        // The entry leaves the queue first, so that the wake-up passed on below goes to another
        // waiter.
        wq_del(wq, entry);
        set_current_state(TASK_RUNNING);
        // An exclusive waiter that leaves may have been picked by a wake-up: pass it on.
        if (entry->flags & WQ_FLAG_EXCLUSIVE) wake_up_locked(wq, TASK_NORMAL, 1, nullptr);
        return -EINTR;
    }
    if (!entry->queued) {
        if (entry->flags & WQ_FLAG_EXCLUSIVE)
            wq_add_tail(wq, entry);
        else
            wq_add_head(wq, entry);
    }
    set_current_state(state);
    return 0;
}

void finish_wait(wait_queue_head_t *wq, wait_queue_entry *entry)
{
    // Needed even if the task never slept: the condition may have come true after the sleeping
    // state was set, and a later schedule would then block.
    set_current_state(TASK_RUNNING);
    if (entry->queued) {
        std::lock_guard<std::mutex> guard(wq->lock);
        wq_del(wq, entry);
    }
}

int default_wake_function(wait_queue_entry *entry, unsigned mode, int /*flags*/, void * /*key*/)
{
    // Returns 0 for a task that is not in a state covered by mode, for example one already
    // running, so wake_up_locked goes on to the next exclusive waiter.
    return entry->task ? try_to_wake_up(entry->task, mode) : 0;
}

void __wake_up(wait_queue_head_t *wq, unsigned mode, int nr_exclusive, void *key)
{
    // Always under the lock (no lockless fast path): a waiter queues itself under it before it
    // tests its condition, so a waker that changed the condition first cannot miss it.
    std::lock_guard<std::mutex> guard(wq->lock);
    wake_up_locked(wq, mode, nr_exclusive, key);
}

// ---------------------------------------------------------------------------------------------
// Completions
// ---------------------------------------------------------------------------------------------

namespace {

// Returns the ticks left, at least 1, when the completion was consumed; 0 on timeout; -EINTR on a
// signal. With a timeout of 100 and a completion after 30 ticks, the result is about 70.
long wait_for_common(completion *x, long timeout, long state)
{
    might_sleep();
    std::unique_lock<std::mutex> lk(x->wait.lock);
    if (!x->done) {
        task_struct *t = current();
        wait_queue_entry e(t);
        // Exclusive, so that complete() wakes one waiter for the one unit it adds.
        e.flags = WQ_FLAG_EXCLUSIVE;
        wq_add_tail(&x->wait, &e);
        do {
            if (signal_pending_state(state, t)) {
                timeout = -EINTR;
                break;
            }
            // Set under the lock for the same reason as in down_common: a complete() that runs
            // just after the unlock then cancels the sleep.
            t->state.store(state);
            lk.unlock();
            timeout = schedule_timeout(timeout);
            // Another thread may have taken the unit before this lock was regained. Then done is 0
            // again, and the waiter sleeps on with its remaining time and its place in the queue.
            lk.lock();
        } while (!x->done && timeout);
        wq_del(&x->wait, &e);
        if (!x->done) return timeout;
    }
    // UINT_MAX is the permanent mark left by complete_all and is not consumed, so later waiters
    // pass as well.
    if (x->done != UINT_MAX) --x->done;
    // A success with no ticks left is returned as 1, because 0 means timeout.
    return timeout ? timeout : 1;
}

}  // namespace

void init_completion(completion *x) { new (x) completion; }

void reinit_completion(completion *x)
{
    std::lock_guard<std::mutex> guard(x->wait.lock);
    // This also removes the permanent mark of complete_all. Queued waiters are not touched.
    x->done = 0;
}

void complete(completion *x)
{
    std::lock_guard<std::mutex> guard(x->wait.lock);
    // Units add up: two calls before anyone waits let two waits pass at once. The count stops at
    // UINT_MAX, where another increment would wrap to 0 and lose the completed state.
    if (x->done != UINT_MAX) ++x->done;
    wake_up_locked(&x->wait, TASK_NORMAL, 1, nullptr);
}

void complete_all(completion *x)
{
    std::lock_guard<std::mutex> guard(x->wait.lock);
    x->done = UINT_MAX;
    // The limit of 0 makes wake_up_locked visit every waiter, exclusive ones included.
    wake_up_locked(&x->wait, TASK_NORMAL, 0, nullptr);
}

void wait_for_completion(completion *x) { wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
    // An uninterruptible wait does not produce -EINTR, so no negative value reaches the cast.
    return static_cast<unsigned long>(wait_for_common(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}

int wait_for_completion_interruptible(completion *x)
{
    long r = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
    // The ticks left mean nothing without a timeout, so success is reduced to 0 and only the
    // signal error is passed on.
    return r < 0 ? static_cast<int>(r) : 0;
}

int wait_for_completion_killable(completion *x)
{
    long r = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
    return r < 0 ? static_cast<int>(r) : 0;
}

long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout)
{
    // Callers must tell three results apart: negative for a signal, 0 for a timeout, positive for
    // success.
    return wait_for_common(x, static_cast<long>(timeout), TASK_INTERRUPTIBLE);
}

long wait_for_completion_killable_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common(x, static_cast<long>(timeout), TASK_KILLABLE);
}

bool completion_done(completion *x)
{
    // Taking the lock also waits for a complete() in progress to finish its wake-up, so a true
    // result is not returned while that call still walks the queue.
    std::lock_guard<std::mutex> guard(x->wait.lock);
    return x->done != 0;
}

bool try_wait_for_completion(completion *x)
{
    std::lock_guard<std::mutex> guard(x->wait.lock);
    if (!x->done) return false;
    // Consumes a unit under the same rule as wait_for_common, but returns false instead of queuing
    // when there is none.
    if (x->done != UINT_MAX) --x->done;
    return true;
}

}  // namespace kern
