// Tasks: the current task, kernel threads, task states for sleeping, signals and capabilities.
//
// Every thread that calls into the stand-in has a task_struct, made the first time it asks for
// current(); kernel threads get theirs from kthread_create. A task sleeps the kernel's way:
// set_current_state(TASK_(UN)INTERRUPTIBLE), check the condition, schedule(); a waker sets it back
// to TASK_RUNNING (wake_up_process, wait queues), so a wake-up between the check and the sleep is
// never lost. Signals are per task: a pending, unblocked signal makes interruptible sleeps end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kern/err.h"
#include "kern/types.h"

// Signal numbers (as Linux and glibc number them; guarded in case <signal.h> came first).
#ifndef SIGINT
#define SIGINT 2
#endif
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGUSR1
#define SIGUSR1 10
#endif
#ifndef SIGTERM
#define SIGTERM 15
#endif
#ifndef SIGSTOP
#define SIGSTOP 19
#endif
#ifndef SIG_BLOCK
#define SIG_BLOCK 0
#endif
#ifndef SIG_UNBLOCK
#define SIG_UNBLOCK 1
#endif
#ifndef SIG_SETMASK
#define SIG_SETMASK 2
#endif

namespace kern {

// A set of signals 1..64, signal n at bit n-1. The C library also has a global ::sigset_t, so
// code outside namespace kern writes kern::sigset_t (or `using kern::sigset_t;`) - a using-directive
// alone leaves the name ambiguous. The functions below are found through their argument.
struct sigset_t {
    unsigned long sig[1];
};

inline void sigemptyset(sigset_t *set) { set->sig[0] = 0; }
inline void sigfillset(sigset_t *set) { set->sig[0] = ~0UL; }
inline void sigaddset(sigset_t *set, int sig) { set->sig[0] |= 1UL << (sig - 1); }
inline void sigdelset(sigset_t *set, int sig) { set->sig[0] &= ~(1UL << (sig - 1)); }
inline int sigismember(const sigset_t *set, int sig) { return (set->sig[0] >> (sig - 1)) & 1; }

// Task states.
constexpr long TASK_RUNNING = 0;
constexpr long TASK_INTERRUPTIBLE = 1;
constexpr long TASK_UNINTERRUPTIBLE = 2;
constexpr long TASK_WAKEKILL = 128;
constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

constexpr int TASK_COMM_LEN = 16;

// Capabilities, numbered as Linux numbers them. Only the administrator capability is modelled:
// what a driver asks for before it lets a caller attach devices or change module-wide settings.
constexpr int CAP_SYS_ADMIN = 21;

struct task_struct {
    int pid = 0;    // unique per thread (the kernel's pid; a "thread id")
    int tgid = 0;   // process id; threads of one agent process share it
    char comm[TASK_COMM_LEN] = {};
    // Effective capabilities, capability n at bit n. Every task starts with CAP_SYS_ADMIN, as
    // the agent (run by root) and kernel threads hold it; tests drop it with
    // set_current_capability.
    std::atomic<std::uint64_t> cap_effective{std::uint64_t{1} << CAP_SYS_ADMIN};

    // --- the stand-in's bookkeeping; use the functions below, not these fields ---
    std::atomic<long> state{TASK_RUNNING};
    std::atomic<bool> asleep{false};    // in the scheduler's sleep, its time-out (if any) counted
    std::mutex sleep_lock;              // guards sleeping and waking of this task
    std::condition_variable sleep_cv;
    std::atomic<int> usage{1};          // references (get_task_struct / put_task_struct)
    std::atomic<unsigned long> pending{0};  // pending signals
    std::atomic<unsigned long> blocked{0};  // blocked signals
    std::atomic<unsigned long> ignored{0};  // signals dropped on arrival (kernel threads ignore all)

    // kernel threads
    bool is_kthread = false;
    int (*threadfn)(void *) = nullptr;
    void *data = nullptr;
    std::thread thread;
    std::atomic<bool> started{false};
    std::atomic<bool> should_stop{false};
    std::atomic<bool> exited{false};
    int result = 0;
};

// The task of the calling thread (made on first use).
task_struct *current();
// Whether the task sleeps in the scheduler: past setting its state, with the deadline of a timed
// sleep taken (a clock advance from now on counts against it).
inline bool task_asleep(const task_struct *t) { return t->asleep.load(); }
// Tests: make the calling thread part of the "process" tgid (threads of one agent share it).
void set_current_tgid(int tgid);
// Tests: rename the current task.
void set_current_comm(const char *name);
inline int task_pid_nr(const task_struct *t) { return t->pid; }
inline int task_tgid_nr(const task_struct *t) { return t->tgid; }

// Whether the calling task holds capability cap (0..63; any other value: false). Unlike Linux,
// no audit record and no "used super-user privileges" mark are kept.
bool capable(int cap);
// Tests: grants (held) or drops capability cap for the calling thread's task only; other tasks,
// those started from it included, keep their own set.
void set_current_capability(int cap, bool held);

// Reference counting of task records. A thread holds one on its own task while it runs, and the
// record is freed when the thread has ended and no other reference is left; so, as in Linux, code
// that keeps a task pointer to use from another thread (send_sig, wake_up_process) takes a
// reference with get_task_struct while the task may still end, and drops it with put_task_struct.
void get_task_struct(task_struct *t);
void put_task_struct(task_struct *t);

// Kernel threads. kthread_create makes a stopped thread that starts at wake_up_process;
// it returns ERR_PTR(-ENOMEM) on (injected) failure. kthread_stop sets the stop mark, wakes the
// thread, waits for it to end and returns its function's result (-EINTR if it never started);
// the task record is freed once the thread has ended and it has been stopped.
task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
    __attribute__((format(printf, 3, 4)));
task_struct *kthread_run(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
    __attribute__((format(printf, 3, 4)));
bool kthread_should_stop();
int kthread_stop(task_struct *t);
// Fault injection: the n-th kthread_create (1-based, from now) fails; one shot. 0 clears.
void fail_nth_kthread(unsigned long n);

// Wakes a sleeping task (TASK_(UN)INTERRUPTIBLE -> TASK_RUNNING), or starts a new kernel
// thread. Returns 1 when the task was woken, 0 when it was already running.
int wake_up_process(task_struct *t);
// Wakes t if it sleeps in one of the states in state_mask. Returns 1 when it woke it.
int try_to_wake_up(task_struct *t, long state_mask);

inline void set_current_state(long state) { current()->state.store(state, std::memory_order_seq_cst); }
inline void __set_current_state(long state) { current()->state.store(state, std::memory_order_seq_cst); }

// Sleeps in the current state until woken (returns at once if the state is TASK_RUNNING, or if
// it is interruptible and a signal is pending); the task is TASK_RUNNING afterwards.
void schedule();
long schedule_timeout(long timeout);   // see time.h
// cond_resched is a might-sleep point that gives up the processor only when the thread has run
// for a time slice (about a millisecond, at the host clock's tick resolution) since it last
// slept or yielded; returns 1 when it did. Cheap enough to call once per item of a loop: no
// system call otherwise. yield always offers the processor to other threads.
int cond_resched();
void yield();
// Tells the processor that the thread is spinning on a value another thread will change (the
// pause instruction on x86-64); neither sleeps nor yields.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

// Signals. send_sig makes the signal pending for t (unless t ignores it) and wakes t if it sleeps
// interruptibly. signal_pending: a pending signal that is not blocked (SIGKILL and SIGSTOP cannot
// be blocked). Returns 0.
int send_sig(int sig, task_struct *t, int priv);
int signal_pending(const task_struct *t);
int fatal_signal_pending(const task_struct *t);
int signal_pending_state(long state, const task_struct *t);
void flush_signals(task_struct *t);
// Kernel threads ignore signals until they allow them.
void allow_signal(int sig);
void disallow_signal(int sig);
// Changes the current task's blocked set (SIG_BLOCK, SIG_UNBLOCK, SIG_SETMASK); 0 or -EINVAL.
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);

}  // namespace kern
