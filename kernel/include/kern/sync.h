// Synchronisation: spin locks, reader-writer locks, semaphores, atomics and barriers, wait queues
// with the wait_event family, completions, and the checks a kernel makes about sleeping.
//
// The primitives may be embedded in records allocated with kmalloc/kzalloc: the *_init functions
// (spin_lock_init, rwlock_init, sema_init, init_waitqueue_head, init_completion) construct them
// in place.
//
// Context checks (debug and sanitizer builds, where KERN_DEBUG_CHECKS is defined; tests can switch
// them on with set_debug_checks): sleeping (a wait, down, a sleeping allocation, a user copy)
// while the thread holds a spin lock or rwlock, is inside kmap_atomic, or runs in interrupt context
// (irq_enter .. irq_exit, which the block layer uses around completion routines), is reported as
// "BUG: sleeping function called from invalid context". Lock misuse is reported in every build:
// releasing a spin lock or rwlock the thread does not hold (the release is refused), taking a spin
// lock it already holds (instead of hanging). A report is logged with printk and passed to the bug
// handler, which aborts unless a test installed its own.
#pragma once

#include <atomic>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "kern/sched.h"
#include "kern/time.h"
#include "kern/types.h"

namespace kern {

// ---------------------------------------------------------------------------------------------
// Context checks
// ---------------------------------------------------------------------------------------------

// Reports when the calling thread may not sleep (see above). Every sleeping primitive calls it.
// The caller's file and line come from the builtins gcc and clang both have.
void might_sleep(const char *file = __builtin_FILE(), unsigned line = __builtin_LINE());

// Interrupt context: the block layer brackets completion routines with these.
void irq_enter();
void irq_exit();
bool in_interrupt();
// True in interrupt context or while holding a spin lock / rwlock or an atomic kmap.
bool in_atomic();
// Atomic sections that are not locks (kmap_atomic uses these).
void preempt_disable();
void preempt_enable();
// Spin locks and rwlocks the calling thread holds now.
int spin_locks_held();

// Checks are on by default when KERN_DEBUG_CHECKS is defined.
void set_debug_checks(bool on);
bool debug_checks_enabled();
// Called with the report text after it was logged; the default handler aborts. Returns the old one.
using bug_handler_t = void (*)(const char *report);
bug_handler_t set_bug_handler(bug_handler_t handler);
// Number of reports made so far.
unsigned long bug_reports();

// ---------------------------------------------------------------------------------------------
// Spin locks
// ---------------------------------------------------------------------------------------------

struct spinlock_t {
    std::mutex m;
    std::atomic<const void *> owner{nullptr};  // identity of the holding thread
};
using raw_spinlock_t = spinlock_t;

#define DEFINE_SPINLOCK(x) ::kern::spinlock_t x
void spin_lock_init(spinlock_t *lock);
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
int spin_trylock(spinlock_t *lock);   // 1 when taken
inline void spin_lock_irq(spinlock_t *lock) { spin_lock(lock); }
inline void spin_unlock_irq(spinlock_t *lock) { spin_unlock(lock); }
inline void spin_lock_bh(spinlock_t *lock) { spin_lock(lock); }
inline void spin_unlock_bh(spinlock_t *lock) { spin_unlock(lock); }
// flags is an unsigned long lvalue, as with the kernel's macro (works qualified as kern:: too).
inline void spin_lock_irqsave(spinlock_t *lock, unsigned long &flags) { spin_lock(lock); flags = 0; }
inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long /*flags*/) { spin_unlock(lock); }
int spin_is_locked(spinlock_t *lock);
// Reports (as a bug) when the lock is not held by the calling thread.
void assert_spin_locked(spinlock_t *lock);

// ---------------------------------------------------------------------------------------------
// Reader-writer locks (readers may nest even while a writer waits)
// ---------------------------------------------------------------------------------------------

struct rwlock_t {
    std::shared_mutex m;
    std::atomic<const void *> writer{nullptr};
    std::atomic<int> readers{0};
};

#define DEFINE_RWLOCK(x) ::kern::rwlock_t x
void rwlock_init(rwlock_t *lock);
void read_lock(rwlock_t *lock);
void read_unlock(rwlock_t *lock);
void write_lock(rwlock_t *lock);
void write_unlock(rwlock_t *lock);
int read_trylock(rwlock_t *lock);
int write_trylock(rwlock_t *lock);
inline void read_lock_irq(rwlock_t *l) { read_lock(l); }
inline void read_unlock_irq(rwlock_t *l) { read_unlock(l); }
inline void write_lock_irq(rwlock_t *l) { write_lock(l); }
inline void write_unlock_irq(rwlock_t *l) { write_unlock(l); }
inline void read_lock_bh(rwlock_t *l) { read_lock(l); }
inline void read_unlock_bh(rwlock_t *l) { read_unlock(l); }
inline void write_lock_bh(rwlock_t *l) { write_lock(l); }
inline void write_unlock_bh(rwlock_t *l) { write_unlock(l); }
inline void read_lock_irqsave(rwlock_t *l, unsigned long &flags) { read_lock(l); flags = 0; }
inline void write_lock_irqsave(rwlock_t *l, unsigned long &flags) { write_lock(l); flags = 0; }
inline void read_unlock_irqrestore(rwlock_t *l, unsigned long /*flags*/) { read_unlock(l); }
inline void write_unlock_irqrestore(rwlock_t *l, unsigned long /*flags*/) { write_unlock(l); }

// ---------------------------------------------------------------------------------------------
// Semaphores (counting; up may be called by any thread, also in interrupt context)
// ---------------------------------------------------------------------------------------------

struct semaphore_waiter;
struct semaphore {
    semaphore() = default;
    explicit semaphore(unsigned int n) : count(n) {}
    std::mutex lock;
    unsigned int count = 0;
    semaphore_waiter *first = nullptr;  // sleepers, served in order
    semaphore_waiter *last = nullptr;
};

#define DEFINE_SEMAPHORE(name) ::kern::semaphore name{1}
void sema_init(semaphore *sem, int val);
void down(semaphore *sem);
// 0, or -EINTR when it had to sleep and a signal is (or becomes) pending for the caller.
int down_interruptible(semaphore *sem);
int down_killable(semaphore *sem);
// 0 when taken, 1 when not available (as in Linux).
int down_trylock(semaphore *sem);
// 0, or -ETIME after timeout ticks.
int down_timeout(semaphore *sem, long timeout);
void up(semaphore *sem);

// ---------------------------------------------------------------------------------------------
// Atomics and barriers
// ---------------------------------------------------------------------------------------------

struct atomic_t {
    std::atomic<int> counter;
};
struct atomic64_t {
    std::atomic<long> counter;
};
#define ATOMIC_INIT(i) {(i)}
#define ATOMIC64_INIT(i) {(i)}

inline int atomic_read(const atomic_t *v) { return v->counter.load(); }
inline void atomic_set(atomic_t *v, int i) { v->counter.store(i); }
inline void atomic_add(int i, atomic_t *v) { v->counter.fetch_add(i); }
inline void atomic_sub(int i, atomic_t *v) { v->counter.fetch_sub(i); }
inline void atomic_inc(atomic_t *v) { v->counter.fetch_add(1); }
inline void atomic_dec(atomic_t *v) { v->counter.fetch_sub(1); }
inline int atomic_add_return(int i, atomic_t *v) { return v->counter.fetch_add(i) + i; }
inline int atomic_sub_return(int i, atomic_t *v) { return v->counter.fetch_sub(i) - i; }
inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
inline bool atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0; }
inline bool atomic_inc_and_test(atomic_t *v) { return atomic_inc_return(v) == 0; }
inline bool atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }
// Returns the old value; the new one is stored only when the old one equals `old`.
inline int atomic_cmpxchg(atomic_t *v, int old, int nw) { v->counter.compare_exchange_strong(old, nw); return old; }
inline int atomic_xchg(atomic_t *v, int nw) { return v->counter.exchange(nw); }
// Adds a unless the value is u; true when it added.
inline bool atomic_add_unless(atomic_t *v, int a, int u)
{
    int c = v->counter.load();
    while (c != u)
        if (v->counter.compare_exchange_weak(c, c + a)) return true;
    return false;
}
inline bool atomic_inc_not_zero(atomic_t *v) { return atomic_add_unless(v, 1, 0); }

inline long atomic64_read(const atomic64_t *v) { return v->counter.load(); }
inline void atomic64_set(atomic64_t *v, long i) { v->counter.store(i); }
inline void atomic64_add(long i, atomic64_t *v) { v->counter.fetch_add(i); }
inline void atomic64_sub(long i, atomic64_t *v) { v->counter.fetch_sub(i); }
inline void atomic64_inc(atomic64_t *v) { v->counter.fetch_add(1); }
inline void atomic64_dec(atomic64_t *v) { v->counter.fetch_sub(1); }
inline long atomic64_add_return(long i, atomic64_t *v) { return v->counter.fetch_add(i) + i; }
inline long atomic64_sub_return(long i, atomic64_t *v) { return v->counter.fetch_sub(i) - i; }
inline long atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
inline long atomic64_dec_return(atomic64_t *v) { return atomic64_sub_return(1, v); }
inline bool atomic64_dec_and_test(atomic64_t *v) { return atomic64_dec_return(v) == 0; }
inline long atomic64_cmpxchg(atomic64_t *v, long old, long nw) { v->counter.compare_exchange_strong(old, nw); return old; }
inline long atomic64_xchg(atomic64_t *v, long nw) { return v->counter.exchange(nw); }

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer does not model fences: a read-modify-write of one shared word gives the
// same ordering in a form it understands.
inline std::atomic<int> __kern_barrier_word{0};
inline void smp_mb() { __kern_barrier_word.fetch_add(0, std::memory_order_seq_cst); }
inline void smp_rmb() { smp_mb(); }
inline void smp_wmb() { smp_mb(); }
#else
inline void smp_mb() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void smp_rmb() { std::atomic_thread_fence(std::memory_order_acquire); }
inline void smp_wmb() { std::atomic_thread_fence(std::memory_order_release); }
#endif
inline void barrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// xchg / cmpxchg on plain variables (full barriers), as in the kernel.
template <class T, class U>
inline std::remove_volatile_t<T> xchg(T *ptr, U val)
{
    return __atomic_exchange_n(ptr, static_cast<std::remove_volatile_t<T>>(val), __ATOMIC_SEQ_CST);
}
template <class T, class U, class V>
inline std::remove_volatile_t<T> cmpxchg(T *ptr, U old, V nw)
{
    std::remove_volatile_t<T> expected = static_cast<std::remove_volatile_t<T>>(old);
    __atomic_compare_exchange_n(ptr, &expected, static_cast<std::remove_volatile_t<T>>(nw), false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

// Single, untorn accesses to shared variables (visible to the thread sanitizer as atomics).
template <class T>
inline std::remove_cv_t<T> __read_once(const T *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <class T, class U>
inline void __write_once(T *p, U v) { __atomic_store_n(p, static_cast<std::remove_volatile_t<T>>(v), __ATOMIC_RELAXED); }
template <class T, class U>
inline void __store_mb(T *p, U v) { __atomic_store_n(p, static_cast<std::remove_volatile_t<T>>(v), __ATOMIC_SEQ_CST); smp_mb(); }
#define READ_ONCE(x) ::kern::__read_once(&(x))
#define WRITE_ONCE(x, val) ::kern::__write_once(&(x), (val))
#define smp_store_mb(var, value) ::kern::__store_mb(&(var), (value))

// ---------------------------------------------------------------------------------------------
// Wait queues
// ---------------------------------------------------------------------------------------------

constexpr unsigned int WQ_FLAG_EXCLUSIVE = 0x01;

struct wait_queue_entry;
// A wake function returns non-zero when it woke the waiter (counts against nr_exclusive).
using wait_queue_func_t = int (*)(wait_queue_entry *entry, unsigned mode, int flags, void *key);

struct wait_queue_entry {
    wait_queue_entry() = default;
    explicit wait_queue_entry(task_struct *t) : task(t) {}
    unsigned int flags = 0;
    task_struct *task = nullptr;
    wait_queue_func_t func = nullptr;  // null: wake the task (default_wake_function)
    void *priv = nullptr;              // free for the owner of a custom wake function
    wait_queue_entry *prev = nullptr;
    wait_queue_entry *next = nullptr;
    bool queued = false;
};
using wait_queue_t = wait_queue_entry;

struct wait_queue_head_t {
    std::mutex lock;
    wait_queue_entry *first = nullptr;
    wait_queue_entry *last = nullptr;
    std::atomic<int> nr{0};  // entries queued (read without the lock by waitqueue_active)
};
using wait_queue_head = wait_queue_head_t;

#define DECLARE_WAIT_QUEUE_HEAD(name) ::kern::wait_queue_head_t name
#define DECLARE_WAITQUEUE(name, tsk) ::kern::wait_queue_entry name(tsk)
#define DEFINE_WAIT(name) ::kern::wait_queue_entry name(::kern::current())

void init_waitqueue_head(wait_queue_head_t *wq);
void init_waitqueue_entry(wait_queue_entry *entry, task_struct *t);
// True when someone is queued. Pair it with smp_mb() after changing the condition.
bool waitqueue_active(wait_queue_head_t *wq);

void add_wait_queue(wait_queue_head_t *wq, wait_queue_entry *entry);
void add_wait_queue_exclusive(wait_queue_head_t *wq, wait_queue_entry *entry);
void remove_wait_queue(wait_queue_head_t *wq, wait_queue_entry *entry);
// Queue the entry (if not queued yet) and set the current task's state.
void prepare_to_wait(wait_queue_head_t *wq, wait_queue_entry *entry, long state);
void prepare_to_wait_exclusive(wait_queue_head_t *wq, wait_queue_entry *entry, long state);
// As prepare_to_wait, but returns -EINTR (and dequeues) when the state is interruptible and a
// signal is pending; 0 otherwise.
long prepare_to_wait_event(wait_queue_head_t *wq, wait_queue_entry *entry, long state);
// Back to TASK_RUNNING and off the queue.
void finish_wait(wait_queue_head_t *wq, wait_queue_entry *entry);
int default_wake_function(wait_queue_entry *entry, unsigned mode, int flags, void *key);

// Wakes every non-exclusive waiter whose state is in mode, and up to nr_exclusive exclusive ones
// (0: all).
void __wake_up(wait_queue_head_t *wq, unsigned mode, int nr_exclusive, void *key);
inline void wake_up(wait_queue_head_t *wq) { __wake_up(wq, TASK_NORMAL, 1, nullptr); }
inline void wake_up_nr(wait_queue_head_t *wq, int nr) { __wake_up(wq, TASK_NORMAL, nr, nullptr); }
inline void wake_up_all(wait_queue_head_t *wq) { __wake_up(wq, TASK_NORMAL, 0, nullptr); }
inline void wake_up_interruptible(wait_queue_head_t *wq) { __wake_up(wq, TASK_INTERRUPTIBLE, 1, nullptr); }
inline void wake_up_interruptible_all(wait_queue_head_t *wq) { __wake_up(wq, TASK_INTERRUPTIBLE, 0, nullptr); }

// The engine of the wait_event family: sleeps on wq in `state` until cond() holds.
// Untimed (timed == false): returns 0, or -EINTR when an interruptible/killable wait saw a signal.
// Timed: returns the ticks left (at least 1) when cond() became true, 0 when the time ran out
// with cond() still false, -EINTR on a signal. cond() is evaluated again after every wake-up.
template <class Cond>
long __wait_event_common(wait_queue_head_t &wq, Cond &&cond, long state, long timeout, bool timed, bool exclusive)
{
    might_sleep();
    long ret = timeout;
    auto check = [&]() -> bool {
        bool c = cond();
        if (!timed) return c;
        if (c && ret == 0) ret = 1;
        return c || ret == 0;
    };
    if (check()) return timed ? ret : 0;
    wait_queue_entry entry(current());
    if (exclusive) entry.flags |= WQ_FLAG_EXCLUSIVE;
    for (;;) {
        long intr = prepare_to_wait_event(&wq, &entry, state);
        if (check()) break;
        if (intr) {
            ret = intr;
            goto out;  // prepare_to_wait_event already dequeued
        }
        if (timed)
            ret = schedule_timeout(ret);
        else
            schedule();
    }
    finish_wait(&wq, &entry);
out:
    return timed ? ret : (ret < 0 ? ret : 0);
}

#define __KERN_WAIT(wq, condition, state, timeout, timed, excl) \
    ::kern::__wait_event_common((wq), [&]() -> bool { return (condition); }, (state), (timeout), (timed), (excl))
inline void __wait_void(long) {}
inline int __wait_int(long r) { return static_cast<int>(r); }

// wq is the wait queue head itself (not a pointer), as in Linux.
#define wait_event(wq, condition) \
    ::kern::__wait_void(__KERN_WAIT(wq, condition, ::kern::TASK_UNINTERRUPTIBLE, ::kern::MAX_SCHEDULE_TIMEOUT, false, false))
#define wait_event_interruptible(wq, condition) \
    ::kern::__wait_int(__KERN_WAIT(wq, condition, ::kern::TASK_INTERRUPTIBLE, ::kern::MAX_SCHEDULE_TIMEOUT, false, false))
#define wait_event_killable(wq, condition) \
    ::kern::__wait_int(__KERN_WAIT(wq, condition, ::kern::TASK_KILLABLE, ::kern::MAX_SCHEDULE_TIMEOUT, false, false))
#define wait_event_interruptible_exclusive(wq, condition) \
    ::kern::__wait_int(__KERN_WAIT(wq, condition, ::kern::TASK_INTERRUPTIBLE, ::kern::MAX_SCHEDULE_TIMEOUT, false, true))
#define wait_event_timeout(wq, condition, timeout) \
    __KERN_WAIT(wq, condition, ::kern::TASK_UNINTERRUPTIBLE, (long)(timeout), true, false)
#define wait_event_interruptible_timeout(wq, condition, timeout) \
    __KERN_WAIT(wq, condition, ::kern::TASK_INTERRUPTIBLE, (long)(timeout), true, false)
#define wait_event_killable_timeout(wq, condition, timeout) \
    __KERN_WAIT(wq, condition, ::kern::TASK_KILLABLE, (long)(timeout), true, false)

// ---------------------------------------------------------------------------------------------
// Completions
// ---------------------------------------------------------------------------------------------

struct completion {
    unsigned int done = 0;  // guarded by wait.lock
    wait_queue_head_t wait;
};

#define DECLARE_COMPLETION(name) ::kern::completion name
#define DECLARE_COMPLETION_ONSTACK(name) ::kern::completion name

void init_completion(completion *x);
void reinit_completion(completion *x);
// Wakes one waiter (or lets the next wait pass).
void complete(completion *x);
// Lets every present and future waiter pass until reinit_completion.
void complete_all(completion *x);
void wait_for_completion(completion *x);
// Ticks left (at least 1) or 0 on time-out.
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
// 0 or -EINTR.
int wait_for_completion_interruptible(completion *x);
int wait_for_completion_killable(completion *x);
// Ticks left (at least 1), 0 on time-out, -EINTR on a signal.
long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout);
long wait_for_completion_killable_timeout(completion *x, unsigned long timeout);
// True when a wait would not sleep (done > 0).
bool completion_done(completion *x);
// Consumes one "done" without sleeping; false when none is there.
bool try_wait_for_completion(completion *x);

}  // namespace kern
