// Tasks: the current task of every thread, kernel threads, sleeping and waking, signals and
// capabilities.

#include "kern/sched.h"

#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core_internal.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "kern/time.h"

namespace kern {
namespace {

std::atomic<int> g_next_pid{1000};

// The calling thread's task. Threads that were not made by kthread_create get one on first use,
// and drop their reference to it when they end.
struct current_holder {
    task_struct *task = nullptr;
    bool owned = false;  // made lazily for this thread (a kernel thread's task is not)
    ~current_holder()
    {
        if (task && owned) put_task_struct(task);
    }
};
thread_local current_holder tl_current;

// Tasks sleeping in schedule_timeout with a deadline; clock_advance wakes them to re-check.
struct timed_sleepers {
    std::mutex lock;
    std::unordered_multiset<task_struct *> tasks;
};
timed_sleepers &sleepers()
{
    static timed_sleepers *s = new timed_sleepers;
    return *s;
}

// kthread_create failure injection.
std::mutex g_kthread_fault_lock;
unsigned long g_kthread_fail_n = 0;  // 0: none
unsigned long g_kthread_seen = 0;

constexpr unsigned long UNBLOCKABLE = (1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1));

// cond_resched gives up the processor once the thread has run this long since it last slept or
// yielded, as the kernel's does when the scheduler tick has set need_resched.
constexpr long long RESCHED_SLICE_NS = 1000000;

// When the calling thread last gave up the processor (slept or yielded), on the coarse monotonic
// clock: read from the vDSO without a system call and without touching the clock hardware, at
// the host's tick resolution, which is all a time slice needs. 0: not yet known.
thread_local long long tl_ran_since_ns = 0;

long long coarse_now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Offers the processor to other threads and starts a new slice.
void give_up_cpu()
{
    std::this_thread::yield();
    tl_ran_since_ns = coarse_now_ns();
}

task_struct *new_task(const char *comm, bool kthread)
{
    auto *t = new task_struct;
    t->pid = g_next_pid.fetch_add(1);
    t->tgid = t->pid;
    std::snprintf(t->comm, sizeof(t->comm), "%s", comm);
    t->is_kthread = kthread;
    if (kthread) t->ignored.store(~0UL);
    return t;
}

void kthread_main(task_struct *t)
{
    tl_current.task = t;
    tl_current.owned = false;
    int ret = -EINTR;
    if (!t->should_stop.load()) ret = t->threadfn(t->data);
    t->result = ret;
    t->state.store(TASK_RUNNING);
    t->exited.store(true);
    put_task_struct(t);  // the thread's own reference
}

task_struct *vkthread_create(int (*threadfn)(void *), void *data, const char *namefmt, va_list args)
{
    {
        std::lock_guard<std::mutex> guard(g_kthread_fault_lock);
        if (g_kthread_fail_n) {
            if (++g_kthread_seen == g_kthread_fail_n) {
                g_kthread_fail_n = 0;
                return ERR_PTR<task_struct>(-ENOMEM);
            }
        }
    }
    char name[TASK_COMM_LEN];
    std::vsnprintf(name, sizeof(name), namefmt, args);
    task_struct *t = new_task(name, true);
    t->threadfn = threadfn;
    t->data = data;
    t->state.store(TASK_UNINTERRUPTIBLE);  // as a new kernel thread waits for its first wake-up
    return t;
}

// Sleeps the current task while its state says so. With a deadline, also ends when the tick
// counter reaches it. Returns with the task in TASK_RUNNING.
void sleep_current(task_struct *t, bool timed, unsigned long expire)
{
    std::unique_lock<std::mutex> lk(t->sleep_lock);
    t->asleep.store(true);
    for (;;) {
        long st = t->state.load();
        if (st == TASK_RUNNING) break;
        if (signal_pending_state(st, t)) break;
        if (timed) {
            if (time_after_eq(get_jiffies(), expire)) break;
            t->sleep_cv.wait_until(lk, detail::jiffies_deadline(expire));
        } else {
            t->sleep_cv.wait(lk);
        }
    }
    t->asleep.store(false);
    t->state.store(TASK_RUNNING);
    tl_ran_since_ns = coarse_now_ns();
}

}  // namespace

task_struct *current()
{
    if (!tl_current.task) {
        task_struct *t = new_task("", false);
        std::snprintf(t->comm, sizeof(t->comm), "thread%d", t->pid);
        tl_current.task = t;
        tl_current.owned = true;
    }
    return tl_current.task;
}

void set_current_tgid(int tgid) { current()->tgid = tgid; }

void set_current_comm(const char *name) { std::snprintf(current()->comm, sizeof(current()->comm), "%s", name); }

bool capable(int cap)
{
    if (cap < 0 || cap >= 64) return false;
    return (current()->cap_effective.load() >> cap) & 1;
}

void set_current_capability(int cap, bool held)
{
    if (cap < 0 || cap >= 64) return;
    const std::uint64_t bit = std::uint64_t{1} << cap;
    if (held)
        current()->cap_effective.fetch_or(bit);
    else
        current()->cap_effective.fetch_and(~bit);
}

void get_task_struct(task_struct *t) { t->usage.fetch_add(1); }

void put_task_struct(task_struct *t)
{
    if (t->usage.fetch_sub(1) == 1) {
        if (t->thread.joinable()) {
            if (t->thread.get_id() == std::this_thread::get_id())
                t->thread.detach();  // the thread itself dropped the last reference
            else
                t->thread.join();
        }
        delete t;
    }
}

task_struct *kthread_create(int (*threadfn)(void *), void *data, const char *namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    task_struct *t = vkthread_create(threadfn, data, namefmt, args);
    va_end(args);
    return t;
}

task_struct *kthread_run(int (*threadfn)(void *), void *data, const char *namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    task_struct *t = vkthread_create(threadfn, data, namefmt, args);
    va_end(args);
    if (!IS_ERR(t)) wake_up_process(t);
    return t;
}

bool kthread_should_stop() { return current()->should_stop.load(); }

int kthread_stop(task_struct *t)
{
    t->should_stop.store(true);
    if (!t->started.exchange(true)) {
        // Never woken: the function never runs.
        t->result = -EINTR;
        t->exited.store(true);
    } else {
        try_to_wake_up(t, TASK_NORMAL);
        if (t->thread.joinable()) t->thread.join();
    }
    int ret = t->result;
    put_task_struct(t);  // the creator's reference
    return ret;
}

void fail_nth_kthread(unsigned long n)
{
    std::lock_guard<std::mutex> guard(g_kthread_fault_lock);
    g_kthread_fail_n = n;
    g_kthread_seen = 0;
}

int try_to_wake_up(task_struct *t, long state_mask)
{
    std::lock_guard<std::mutex> guard(t->sleep_lock);
    long st = t->state.load();
    if (!(st & state_mask)) return 0;
    t->state.store(TASK_RUNNING);
    t->sleep_cv.notify_all();
    return 1;
}

int wake_up_process(task_struct *t)
{
    if (t->is_kthread && !t->started.load()) {
        if (!t->started.exchange(true)) {
            t->state.store(TASK_RUNNING);
            get_task_struct(t);  // the thread's own reference
            t->thread = std::thread(kthread_main, t);
            return 1;
        }
    }
    return try_to_wake_up(t, TASK_NORMAL);
}

void schedule()
{
    might_sleep();
    task_struct *t = current();
    if (t->state.load() == TASK_RUNNING) {
        give_up_cpu();
        return;
    }
    sleep_current(t, false, 0);
}

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    might_sleep();
    task_struct *t = current();
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
        t->state.store(TASK_RUNNING);
        return 0;
    }
    unsigned long expire = get_jiffies() + static_cast<unsigned long>(timeout);
    if (t->state.load() == TASK_RUNNING) {
        give_up_cpu();
    } else {
        auto &s = sleepers();
        {
            std::lock_guard<std::mutex> guard(s.lock);
            s.tasks.insert(t);
        }
        sleep_current(t, true, expire);
        {
            std::lock_guard<std::mutex> guard(s.lock);
            s.tasks.erase(s.tasks.find(t));
        }
    }
    long left = static_cast<long>(expire - get_jiffies());
    return left < 0 ? 0 : left;
}

void detail::wake_timed_sleepers()
{
    auto &s = sleepers();
    std::lock_guard<std::mutex> guard(s.lock);
    for (task_struct *t : s.tasks) {
        std::lock_guard<std::mutex> tg(t->sleep_lock);
        t->sleep_cv.notify_all();
    }
}

unsigned long nr_timed_sleepers()
{
    auto &s = sleepers();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.tasks.size();
}

int cond_resched()
{
    might_sleep();
    long long now = coarse_now_ns();
    if (tl_ran_since_ns == 0) {
        tl_ran_since_ns = now;  // the thread's first call starts its first slice
        return 0;
    }
    if (now - tl_ran_since_ns < RESCHED_SLICE_NS) return 0;
    give_up_cpu();
    return 1;
}

void yield() { give_up_cpu(); }

// --- signals ---

int send_sig(int sig, task_struct *t, int /*priv*/)
{
    if (sig < 1 || sig > 64 || !t) return -EINVAL;
    unsigned long bit = 1UL << (sig - 1);
    if (t->ignored.load() & bit) return 0;
    t->pending.fetch_or(bit);
    if (signal_pending(t)) try_to_wake_up(t, sig == SIGKILL ? (TASK_INTERRUPTIBLE | TASK_WAKEKILL) : TASK_INTERRUPTIBLE);
    return 0;
}

int signal_pending(const task_struct *t)
{
    unsigned long blocked = t->blocked.load() & ~UNBLOCKABLE;
    return (t->pending.load() & ~blocked) != 0;
}

int fatal_signal_pending(const task_struct *t) { return (t->pending.load() & (1UL << (SIGKILL - 1))) != 0; }

int signal_pending_state(long state, const task_struct *t)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return 0;
    if (!signal_pending(t)) return 0;
    return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(t);
}

void flush_signals(task_struct *t) { t->pending.store(0); }

void allow_signal(int sig)
{
    if (sig < 1 || sig > 64) return;
    current()->ignored.fetch_and(~(1UL << (sig - 1)));
}

void disallow_signal(int sig)
{
    if (sig < 1 || sig > 64) return;
    task_struct *t = current();
    t->ignored.fetch_or(1UL << (sig - 1));
    t->pending.fetch_and(~(1UL << (sig - 1)));
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
    task_struct *t = current();
    unsigned long old = t->blocked.load();
    if (set) {
        unsigned long nw;
        switch (how) {
        case SIG_BLOCK: nw = old | set->sig[0]; break;
        case SIG_UNBLOCK: nw = old & ~set->sig[0]; break;
        case SIG_SETMASK: nw = set->sig[0]; break;
        default: return -EINVAL;
        }
        t->blocked.store(nw & ~UNBLOCKABLE);
    }
    if (oldset) oldset->sig[0] = old;
    return 0;
}

}  // namespace kern
