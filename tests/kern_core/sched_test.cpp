// Tasks, kernel threads and signals.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "helpers.h"
#include "kern/err.h"
#include "kern/sched.h"
#include "kern/sync.h"
#include "kern/time.h"

using namespace kern;
using namespace kern_test;

// Exercises tasks, capabilities, kernel threads, signals, error pointers and cond_resched, using
// real threads. The signal mask, the tgid and the capability set belong to the calling thread's
// task, so tests that change them do so on a short-lived thread and leave the test's own task
// alone. Threads step one another forward through atomics polled with a time limit, and plain
// variables are read only after a join. A kernel thread is ended with kthread_stop, which also
// hands back its function's result if it ran.
TEST(Current, OneTaskPerThreadWithAUniquePid)
{
    task_struct *me = current();
    EXPECT_EQ(current(), me);
    EXPECT_GT(me->pid, 0);
    std::set<int> pids{me->pid};
    std::vector<std::thread> ts;
    std::vector<int> got(4);
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { got[i] = current()->pid; });
    for (auto &t : ts) t.join();
    for (int p : got) pids.insert(p);
    // The set drops duplicates, so 5 entries remain only if this thread's pid and the other four
    // all differ, even where one thread ended before the next began.
    EXPECT_EQ(pids.size(), 5u);
}

TEST(Current, ThreadsOfOneAgentShareTheTgid)
{
    int a = 0, b = 0, pa = 0, pb = 0;
    std::thread t1([&] {
        EXPECT_EQ(current()->tgid, current()->pid);  // alone, a thread is its own process
        set_current_tgid(4242);
        // One thread reads the tgid field and the other calls the accessor, and likewise for the
        // pid, so both ways of asking are covered.
        a = current()->tgid;
        pa = task_pid_nr(current());
    });
    std::thread t2([&] {
        set_current_tgid(4242);
        b = task_tgid_nr(current());
        pb = current()->pid;
    });
    t1.join();
    t2.join();
    EXPECT_EQ(a, 4242);
    EXPECT_EQ(b, 4242);
    EXPECT_NE(pa, pb);
}

// --- capabilities ---

namespace {

int report_sys_admin(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(capable(CAP_SYS_ADMIN) ? 1 : 0);
    return 0;
}

}  // namespace

TEST(Capabilities, EveryTaskStartsWithSysAdminAndADropStaysOnItsOwnThread)
{
    EXPECT_TRUE(capable(CAP_SYS_ADMIN));

    // A thread drops it while another, already running, and the test's own thread look.
    std::atomic<int> stage{0};
    // stage keeps the two threads in step: other looks and sets 1, dropper drops the capability
    // and sets 2, other looks again and sets 3, and only then does dropper go on. Without this,
    // the second look could fall before the drop or after the capability is granted back.
    std::atomic<bool> other_before{false}, other_during{false}, other_after{false};
    std::thread other([&] {
        other_before = capable(CAP_SYS_ADMIN);
        stage = 1;
        eventually([&] { return stage.load() == 2; });
        other_during = capable(CAP_SYS_ADMIN);
        stage = 3;
    });
    // Each flag starts at the opposite of what is expected, so a step that is never reached fails
    // the test instead of passing unnoticed.
    bool dropped_holds = true, regranted_holds = false, started_later_holds = false;
    bool other_cap_held = false, admin_after_other_grant = true;
    // The -1 tells a kernel thread that never reported apart from one that reported 0.
    std::atomic<int> kthread_holds{-1};
    std::thread dropper([&] {
        ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
        set_current_capability(CAP_SYS_ADMIN, false);
        dropped_holds = capable(CAP_SYS_ADMIN);
        stage = 2;
        eventually([&] { return stage.load() == 3; });

        // What this thread starts has a task of its own, with the capability.
        std::thread child([&] { started_later_holds = capable(CAP_SYS_ADMIN); });
        child.join();
        task_struct *k = kthread_run(report_sys_admin, &kthread_holds, "capcheck");
        if (!IS_ERR(k)) {
            // Waiting for the exit makes sure the function has stored its answer before the thread
            // is stopped.
            eventually([&] { return k->exited.load(); });
            kthread_stop(k);
        }

        // Granting another capability leaves this one dropped; granting it back restores it.
        set_current_capability(CAP_SYS_ADMIN + 1, true);
        other_cap_held = capable(CAP_SYS_ADMIN + 1);
        admin_after_other_grant = capable(CAP_SYS_ADMIN);
        set_current_capability(CAP_SYS_ADMIN, true);
        regranted_holds = capable(CAP_SYS_ADMIN);
    });
    dropper.join();
    other.join();
    other_after = capable(CAP_SYS_ADMIN);

    EXPECT_TRUE(other_before.load());
    EXPECT_FALSE(dropped_holds);
    EXPECT_TRUE(other_during.load());
    EXPECT_TRUE(other_after.load());
    EXPECT_TRUE(started_later_holds);
    EXPECT_EQ(kthread_holds.load(), 1);
    EXPECT_TRUE(other_cap_held);
    EXPECT_FALSE(admin_after_other_grant);
    EXPECT_TRUE(regranted_holds);
}

TEST(Capabilities, NumbersOutsideTheSetAreNeverHeldNorChangeIt)
{
    std::thread t([] {
        // The set has 64 bits, numbered 0 to 63, so -1 and 64 lie just outside it. Shifting by
        // such a number without a range check could land on a bit that belongs to another
        // capability.
        for (int cap : {-1, 64, 1000}) {
            set_current_capability(cap, true);
            EXPECT_FALSE(capable(cap)) << cap;
            set_current_capability(cap, false);
        }
        EXPECT_TRUE(capable(CAP_SYS_ADMIN));
        // Comparing the whole word catches a stray bit that asking for single capabilities would
        // miss.
        EXPECT_EQ(current()->cap_effective.load(), std::uint64_t{1} << CAP_SYS_ADMIN);
    });
    t.join();
}

// --- kernel threads ---

namespace {

// Shared with a kernel thread through its argument pointer, so it must outlive that thread. comm
// is not atomic: it is written before loops first rises, and may be read once loops is above 0.
struct kthread_data {
    std::atomic<int> runs{0};
    std::atomic<int> loops{0};
    std::atomic<int> pid{0};
    char comm[TASK_COMM_LEN] = {};
};

// Records who it runs as, then sleeps until asked to stop. The stop request is tested again after
// every wake, so an early wake costs only one more turn. The 77 is a mark by which tests recognise
// the result passed on by kthread_stop.
int looping_thread(void *arg)
{
    auto *d = static_cast<kthread_data *>(arg);
    d->runs.fetch_add(1);
    d->pid = current()->pid;
    std::memcpy(d->comm, current()->comm, sizeof(d->comm));
    while (!kthread_should_stop()) {
        d->loops.fetch_add(1);
        schedule_timeout_interruptible(HZ * 120);  // woken by kthread_stop
    }
    return 77;
}

// Ends by itself without waiting for a stop, with a result that differs from looping_thread's.
int quick_thread(void *arg)
{
    static_cast<kthread_data *>(arg)->runs.fetch_add(1);
    return 5;
}

}  // namespace

TEST(Kthread, StartsOnlyWhenWokenAndStopReturnsItsResult)
{
    kthread_data d;
    task_struct *t = kthread_create(looping_thread, &d, "zepsbiod%d", 3);
    ASSERT_FALSE(IS_ERR_OR_NULL(t));
    EXPECT_STREQ(t->comm, "zepsbiod3");
    // The pause gives a thread that started too soon time to show itself in runs.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(d.runs.load(), 0);
    wake_up_process(t);
    ASSERT_TRUE(eventually([&] { return d.loops.load() > 0; }));
    EXPECT_EQ(d.pid.load(), t->pid);
    EXPECT_STREQ(d.comm, "zepsbiod3");
    stopwatch sw;
    EXPECT_EQ(kthread_stop(t), 77);
    EXPECT_LT(sw.elapsed(), 2000ms);  // the stop woke the 120-second sleep
    EXPECT_EQ(d.runs.load(), 1);
}

TEST(Kthread, RunStartsAtOnce)
{
    kthread_data d;
    task_struct *t = kthread_run(looping_thread, &d, "worker");
    ASSERT_FALSE(IS_ERR(t));
    ASSERT_TRUE(eventually([&] { return d.runs.load() == 1; }));
    EXPECT_EQ(kthread_stop(t), 77);
}

TEST(Kthread, StopOfAThreadThatAlreadyEndedReturnsItsResult)
{
    kthread_data d;
    task_struct *t = kthread_run(quick_thread, &d, "quick");
    ASSERT_FALSE(IS_ERR(t));
    // Without this wait the stop might reach the thread while it is still running, which is a
    // different case.
    ASSERT_TRUE(eventually([&] { return t->exited.load(); }));
    EXPECT_EQ(kthread_stop(t), 5);
}

TEST(Kthread, StopOfANeverWokenThreadDoesNotRunIt)
{
    kthread_data d;
    task_struct *t = kthread_create(quick_thread, &d, "never");
    ASSERT_FALSE(IS_ERR(t));
    // The function never ran, so there is no result to return and the caller gets -EINTR instead.
    EXPECT_EQ(kthread_stop(t), -EINTR);
    EXPECT_EQ(d.runs.load(), 0);
}

TEST(Kthread, NthCreationFailsWithEnomem)
{
    kthread_data d;
    fail_nth_kthread(2);
    task_struct *a = kthread_create(quick_thread, &d, "a");
    task_struct *b = kthread_create(quick_thread, &d, "b");
    task_struct *c = kthread_create(quick_thread, &d, "c");
    EXPECT_FALSE(IS_ERR(a));
    ASSERT_TRUE(IS_ERR(b));
    EXPECT_EQ(PTR_ERR(b), -ENOMEM);
    EXPECT_FALSE(IS_ERR(c));  // one shot
    // Neither thread was ever woken, so the stop is what disposes of them.
    kthread_stop(a);
    kthread_stop(c);
    fail_nth_kthread(0);
}

TEST(Kthread, IgnoresSignalsUntilItAllowsThem)
{
    struct ctx {
        std::atomic<bool> allow{false};
        std::atomic<int> pending_before{-1};
        std::atomic<int> pending_after{-1};
        // Steps of the handshake: 1 the thread is ready, 2 the first signal has been sent, 3 the
        // thread now allows the signal, 4 the second one has been sent. Each side waits for the
        // other's step, so both readings fall after the signal they are about.
        std::atomic<int> phase{0};
    } c;
    // A lambda without captures converts to the plain function pointer that kthread_run takes,
    // which is why the state travels through arg.
    auto fn = [](void *arg) -> int {
        auto *x = static_cast<ctx *>(arg);
        x->phase = 1;
        while (x->phase.load() == 1) schedule_timeout_uninterruptible(1);
        x->pending_before = signal_pending(current());
        allow_signal(SIGKILL);
        x->phase = 3;
        while (x->phase.load() == 3) schedule_timeout_uninterruptible(1);
        x->pending_after = signal_pending(current());
        while (!kthread_should_stop()) schedule_timeout_uninterruptible(1);
        return 0;
    };
    task_struct *t = kthread_run(fn, &c, "sigtest");
    ASSERT_TRUE(eventually([&] { return c.phase.load() == 1; }));
    send_sig(SIGKILL, t, 1);
    c.phase = 2;
    ASSERT_TRUE(eventually([&] { return c.phase.load() == 3; }));
    send_sig(SIGKILL, t, 1);
    c.phase = 4;
    // The field starts at -1, so any other value means the thread has taken its second reading.
    ASSERT_TRUE(eventually([&] { return c.pending_after.load() != -1; }));
    EXPECT_EQ(c.pending_before.load(), 0);
    EXPECT_EQ(c.pending_after.load(), 1);
    kthread_stop(t);
}

// --- signals ---

TEST(Signals, SetOperations)
{
    // The kern:: qualifier keeps this type apart from the C library's type of the same name.
    kern::sigset_t s;
    sigemptyset(&s);
    EXPECT_EQ(s.sig[0], 0UL);
    sigaddset(&s, SIGKILL);
    sigaddset(&s, 64);
    EXPECT_TRUE(sigismember(&s, SIGKILL));
    EXPECT_TRUE(sigismember(&s, 64));
    EXPECT_FALSE(sigismember(&s, SIGINT));
    // Signal n sits in bit n - 1: SIGKILL is 9 and gives bit 8, and signal 64 gives bit 63, the
    // top one.
    EXPECT_EQ(s.sig[0], (1UL << 8) | (1UL << 63));
    sigdelset(&s, SIGKILL);
    EXPECT_FALSE(sigismember(&s, SIGKILL));
    sigfillset(&s);
    EXPECT_EQ(s.sig[0], ~0UL);
}

TEST(Signals, PendingUnlessBlockedAndKillCannotBeBlocked)
{
    std::thread t([] {
        task_struct *me = current();
        EXPECT_FALSE(signal_pending(me));
        kern::sigset_t all, old;
        sigfillset(&all);
        ASSERT_EQ(sigprocmask(SIG_BLOCK, &all, &old), 0);
        // The previous mask comes back empty because a new thread starts with nothing blocked.
        EXPECT_EQ(old.sig[0], 0UL);
        send_sig(SIGINT, me, 0);
        EXPECT_FALSE(signal_pending(me));
        send_sig(SIGKILL, me, 0);
        // The full mask included SIGKILL's bit, yet the signal still counts as pending.
        EXPECT_TRUE(signal_pending(me));
        EXPECT_TRUE(fatal_signal_pending(me));
        flush_signals(me);
        EXPECT_FALSE(signal_pending(me));
        // A blocked signal stays pending and shows once unblocked.
        send_sig(SIGINT, me, 0);
        EXPECT_FALSE(signal_pending(me));
        kern::sigset_t intr;
        sigemptyset(&intr);
        sigaddset(&intr, SIGINT);
        ASSERT_EQ(sigprocmask(SIG_UNBLOCK, &intr, nullptr), 0);
        EXPECT_TRUE(signal_pending(me));
        // SIGINT interrupts a sleep but is not fatal in this sense; above, SIGKILL was.
        EXPECT_FALSE(fatal_signal_pending(me));
        flush_signals(me);
        // 99 is none of the three ways to change a mask, so the call is refused.
        EXPECT_EQ(sigprocmask(99, &intr, nullptr), -EINVAL);
    });
    t.join();
}

TEST(Signals, TheRestoreDriversMasksLeaveOnlyTheirSignals)
{
    // The restore driver blocks all but SIGUSR1 and SIGTERM (0xFFFFFFFFFFFFBDFF), or all but SIGUSR1.
    struct row {
        unsigned long mask;
        int sig;
        bool interrupts;
    };
    // A clear bit lets its signal through. 0xBDFF has bits 9 and 14 clear, which are signals 10
    // (SIGUSR1) and 15 (SIGTERM); 0xFDFF has only bit 9 clear. The last row's mask has SIGKILL's
    // bit set, and it must interrupt all the same.
    const row rows[] = {
        {0xFFFFFFFFFFFFBDFFUL, SIGUSR1, true}, {0xFFFFFFFFFFFFBDFFUL, SIGTERM, true},
        {0xFFFFFFFFFFFFBDFFUL, SIGINT, false}, {0xFFFFFFFFFFFFFDFFUL, SIGTERM, false},
        {0xFFFFFFFFFFFFFDFFUL, SIGUSR1, true}, {0xFFFFFFFFFFFFFDFFUL, SIGKILL, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.mask << std::dec << " sig " << r.sig);
        // A new thread for each row starts with an empty mask and no pending signals, so rows
        // cannot affect one another.
        std::thread t([&] {
            kern::sigset_t set;
            set.sig[0] = r.mask;
            ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, nullptr), 0);
            send_sig(r.sig, current(), 0);
            EXPECT_EQ(signal_pending(current()) != 0, r.interrupts);
        });
        t.join();
    }
}

TEST(Signals, SetmaskReplacesTheMask)
{
    std::thread t([] {
        kern::sigset_t a, b, old;
        sigemptyset(&a);
        sigaddset(&a, SIGINT);
        sigaddset(&a, SIGKILL);
        sigprocmask(SIG_SETMASK, &a, nullptr);
        sigemptyset(&b);
        sigaddset(&b, SIGTERM);
        sigprocmask(SIG_SETMASK, &b, &old);
        EXPECT_TRUE(sigismember(&old, SIGINT));
        EXPECT_FALSE(sigismember(&old, SIGKILL));  // never recorded as blocked
        // A null new set makes this a pure query: the mask is copied to old and stays as it is.
        sigprocmask(SIG_SETMASK, nullptr, &old);
        // Only bit 14 is left, so the second call replaced SIGINT instead of adding to it.
        EXPECT_EQ(old.sig[0], 1UL << (SIGTERM - 1));
    });
    t.join();
}

// --- error pointers ---

namespace {
struct record {
    int x;
};
// With err 0 the result is null, which is no error pointer but no object either; the checks below
// need that third case.
record *make_record(int err) { return err ? ERR_PTR(err) : nullptr; }
}  // namespace

TEST(ErrPtr, CarriesTheErrorInAnyPointerType)
{
    record *r = make_record(-ENOMEM);
    EXPECT_TRUE(IS_ERR(r));
    EXPECT_EQ(PTR_ERR(r), -ENOMEM);
    EXPECT_EQ(PTR_ERR_OR_ZERO(r), -ENOMEM);
    // Error codes take up the top 4095 addresses, so -4095 is the last that counts as an error and
    // -4096 is already an ordinary pointer value.
    EXPECT_TRUE(IS_ERR(ERR_PTR<record>(-4095)));
    EXPECT_FALSE(IS_ERR(ERR_PTR<record>(-4096)));
    EXPECT_FALSE(IS_ERR(make_record(0)));
    EXPECT_TRUE(IS_ERR_OR_NULL(make_record(0)));
    record real{1};
    EXPECT_FALSE(IS_ERR_OR_NULL(&real));
    EXPECT_EQ(PTR_ERR_OR_ZERO(&real), 0);
}

// cond_resched gives up the processor only once the thread has run for a slice of about a
// millisecond: called in a tight loop it yields at most once per millisecond of real time, yet
// a thread that runs for a long time is offered rescheduling.
TEST(CondResched, YieldsOnlyAfterTheThreadHasRunForASlice)
{
    std::thread t([] {
        cond_resched();  // the thread's first slice starts here at the latest
        stopwatch clock;
        unsigned long calls = 0, yields = 0;
        while (clock.elapsed() < 30ms) {
            // The call returns 1 when it yielded and 0 when it did not, so the sum is the number
            // of yields.
            yields += static_cast<unsigned long>(cond_resched());
            ++calls;
        }
        // Read after the loop, so the time covers every call counted. A run of 30 ms allows from 1
        // to 40 yields.
        auto ms = static_cast<unsigned long>(clock.elapsed().count());
        EXPECT_GE(yields, 1u) << "a thread running for " << ms << " ms was never offered rescheduling";
        // The coarse clock may lag real time by a tick (up to 10 ms on any host).
        EXPECT_LE(yields, ms + 10) << calls << " calls";
        EXPECT_GT(calls, yields);
    });
    t.join();
}

TEST(CondResched, AThreadThatRanLongerThanASliceYieldsAtItsNextCall)
{
    std::thread t([] {
        cond_resched();
        stopwatch clock;
        // Spins instead of sleeping so that the thread really uses up its slice. 15 ms is longer
        // than a slice of about 1 ms plus a clock lag of up to 10 ms, so the next call has to
        // yield.
        while (clock.elapsed() < 15ms) {
        }
        EXPECT_EQ(cond_resched(), 1);
    });
    t.join();
}
