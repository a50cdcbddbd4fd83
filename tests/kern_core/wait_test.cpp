// Wait queues and the wait_event family.

#include <gtest/gtest.h>

#include <vector>

#include "helpers.h"
#include "kern/sched.h"
#include "kern/sync.h"
#include "kern/time.h"

using namespace kern;
using namespace kern_test;

namespace {

// The test thread and its waiters share one of these by reference, so each test declares it before
// the waiter and it is destroyed after it. The members are atomic because the waiter reads value
// while the test thread changes it.
struct shared {
    wait_queue_head_t wq;
    std::atomic<int> value{0};
    std::atomic<int> evaluations{0};
    // Counts the call before giving the answer, so a test can tell that a sleeper looked again
    // even when the answer stayed false. With value 2, at_least(3) is false but evaluations still
    // grows by one.
    bool at_least(int v)
    {
        evaluations.fetch_add(1);
        return value.load() >= v;
    }
};

}  // namespace

TEST(WaitEvent, ReturnsAtOnceWhenTheConditionHolds)
{
    shared s;
    s.value = 1;
    wait_event(s.wq, s.at_least(1));
    EXPECT_EQ(wait_event_interruptible(s.wq, s.at_least(1)), 0);
    // The condition holds on the first check, so no tick is used and the full 100 comes back.
    EXPECT_EQ(wait_event_timeout(s.wq, s.at_least(1), 100), 100);
    EXPECT_EQ(wait_event_interruptible_timeout(s.wq, s.at_least(1), 100), 100);
    EXPECT_EQ(wait_event_timeout(s.wq, s.at_least(1), 0), 1);  // true with no time left counts as 1
    EXPECT_FALSE(waitqueue_active(&s.wq));
}

TEST(WaitEvent, ReevaluatesTheConditionOnEveryWakeUp)
{
    shared s;
    waiter w([&] { wait_event(s.wq, s.at_least(3)); });
    for (int v = 1; v <= 3; ++v) {
        // Each round starts only when the waiter is queued and asleep. In the second and third
        // rounds this also shows that it went back to sleep after finding the value too small.
        ASSERT_TRUE(eventually([&] { return waitqueue_active(&s.wq) && w.asleep(); }));
        int before = s.evaluations.load();
        s.value = v;
        wake_up(&s.wq);
        // Values 1 and 2 leave at_least(3) false, so the waiter must check again and stay. Value 3
        // ends the wait, and the join after the loop proves it.
        if (v < 3) {
            ASSERT_TRUE(eventually([&] { return s.evaluations.load() > before; }));
            EXPECT_FALSE(w.done());
        }
    }
    w.join();
    EXPECT_TRUE(w.done());
    EXPECT_FALSE(waitqueue_active(&s.wq));
}

TEST(WaitEvent, UninterruptibleWaitIgnoresSignals)
{
    shared s;
    waiter w([&] { wait_event(s.wq, s.at_least(1)); });
    ASSERT_TRUE(eventually([&] { return w.asleep(); }));
    // Even SIGKILL must not end this sleep, because wait_event sleeps uninterruptibly and has no
    // return value through which to report a signal.
    send_sig(SIGKILL, w.task(), 0);
    send_sig(SIGTERM, w.task(), 0);
    // That nothing happens cannot be polled for, so the test leaves 50 ms in which a wrong return
    // would show.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(w.done());
    s.value = 1;
    wake_up(&s.wq);
    w.join();
}

TEST(WaitEvent, InterruptibleEndsWithMinus4OnASignal)
{
    shared s;
    // Starts at 1, which is neither the 0 of a true condition nor the -4 of a signal, so a result
    // that was never stored cannot pass.
    std::atomic<int> ret{1};
    waiter w([&] { ret = wait_event_interruptible(s.wq, s.at_least(1)); });
    ASSERT_TRUE(eventually([&] { return w.asleep(); }));
    send_sig(SIGUSR1, w.task(), 0);
    w.join();
    EXPECT_EQ(ret.load(), -4);
    // The value is still 0, so the signal alone ended the wait. That path must take the waiter off
    // the queue just as the normal one does.
    EXPECT_FALSE(waitqueue_active(&s.wq));
}

TEST(WaitEvent, InterruptibleWithASignalAlreadyPendingDoesNotSleep)
{
    shared s;
    std::atomic<int> ret{1};
    waiter w([&] {
        // The thread signals itself before it waits, and nobody calls wake_up. The join below
        // returns only if the wait notices the pending signal by itself.
        send_sig(SIGINT, current(), 0);
        ret = wait_event_interruptible(s.wq, s.at_least(1));
    });
    w.join();
    EXPECT_EQ(ret.load(), -EINTR);
}

TEST(WaitEvent, BlockedSignalDoesNotInterruptAnUnblockedOneDoes)
{
    shared s;
    std::atomic<int> ret{1};
    std::atomic<bool> masked{false};
    waiter w([&] {
        kern::sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        // Set only after the mask is in place. If the test sent SIGINT before that, the signal
        // would count as deliverable and end the wait.
        masked = true;
        ret = wait_event_interruptible(s.wq, s.at_least(1));
    });
    ASSERT_TRUE(eventually([&] { return masked.load() && w.asleep(); }));
    send_sig(SIGINT, w.task(), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(w.done());
    // The blocked SIGINT has been sent but cannot be delivered, so signal_pending does not report
    // it. SIGTERM is not in the set and ends the wait.
    EXPECT_FALSE(signal_pending(w.task()));
    send_sig(SIGTERM, w.task(), 0);
    w.join();
    EXPECT_EQ(ret.load(), -4);
}

TEST(WaitEvent, TimeoutReturnsTicksLeftWhenTheConditionComesTrue)
{
    shared s;
    std::atomic<long> ret{-1};
    waiter w([&] { ret = wait_event_timeout(s.wq, s.at_least(1), HZ * 60); });
    // The value may change only once the waiter is in its timed sleep. Otherwise its first check
    // could already succeed and the wake-up would not be tested.
    ASSERT_TRUE(eventually([&] { return nr_timed_sleepers() > 0; }));
    s.value = 1;
    wake_up(&s.wq);
    w.join();
    // The exact number depends on scheduling. The lower bound allows ten seconds for the wake-up,
    // and the upper one says that the wait cannot return more ticks than it was given.
    EXPECT_GE(ret.load(), HZ * 50);
    EXPECT_LE(ret.load(), HZ * 60);
}

TEST(WaitEvent, TimeoutReturnsZeroWhenTimeRunsOut)
{
    shared s;
    stopwatch sw;
    EXPECT_EQ(wait_event_timeout(s.wq, s.at_least(1), 5), 0);
    // Only a lower bound is checked: a busy machine may sleep longer, but the wait must not give
    // up early.
    EXPECT_GE(sw.elapsed(), 15ms);
    EXPECT_EQ(wait_event_interruptible_timeout(s.wq, s.at_least(1), 2), 0);
    EXPECT_FALSE(waitqueue_active(&s.wq));
}

TEST(WaitEvent, TimeoutEndsAtOnceWhenTheClockIsAdvanced)
{
    for (bool interruptible : {false, true}) {
        SCOPED_TRACE(interruptible ? "interruptible" : "uninterruptible");
        shared s;
        std::atomic<long> ret{-1};
        waiter w([&] {
            ret = interruptible ? wait_event_interruptible_timeout(s.wq, s.at_least(1), 150000)
                                : wait_event_timeout(s.wq, s.at_least(1), 150000);
        });
        // The deadline must be set before the clock moves. An earlier jump would come before the
        // wait began and leave all 150000 ticks still to run.
        ASSERT_TRUE(eventually([&] { return nr_timed_sleepers() > 0; }));
        int before = s.evaluations.load();
        stopwatch sw;
        clock_advance(150000);
        w.join();
        EXPECT_EQ(ret.load(), 0);
        EXPECT_GT(s.evaluations.load(), before);  // the condition was checked once more
        EXPECT_LT(sw.elapsed(), 2000ms);
    }
}

TEST(WaitEvent, ConditionTrueWhenTheTimeRunsOutCountsAsOneTickLeft)
{
    shared s;
    s.value = 0;
    std::atomic<long> ret{-1};
    waiter w([&] { ret = wait_event_timeout(s.wq, s.at_least(1), 30000); });
    ASSERT_TRUE(eventually([&] { return nr_timed_sleepers() > 0; }));
    s.value = 1;  // no wake-up: the sleeper only notices at its deadline
    clock_advance(30000);
    w.join();
    // No ticks are left at the deadline, but 0 would tell the caller that the condition never
    // held, so a true condition is reported as 1.
    EXPECT_EQ(ret.load(), 1);
}

TEST(WaitEvent, InterruptibleTimeoutEndsWithMinus4OnASignal)
{
    shared s;
    std::atomic<long> ret{1};
    waiter w([&] { ret = wait_event_interruptible_timeout(s.wq, s.at_least(1), 21600000); });
    ASSERT_TRUE(eventually([&] { return nr_timed_sleepers() > 0; }));
    int before = s.evaluations.load();
    stopwatch sw;
    send_sig(SIGTERM, w.task(), 0);
    w.join();
    EXPECT_EQ(ret.load(), -4);
    EXPECT_GT(s.evaluations.load(), before);  // re-evaluated before giving up
    EXPECT_LT(sw.elapsed(), 2000ms);
}

TEST(WaitEvent, InterruptibleTimeoutPrefersATrueCondition)
{
    shared s;
    std::atomic<long> ret{1};
    waiter w([&] { ret = wait_event_interruptible_timeout(s.wq, s.at_least(1), 21600000); });
    ASSERT_TRUE(eventually([&] { return nr_timed_sleepers() > 0; }));
    // The value is set before the signal, so whatever wakes the waiter, its next check is true. In
    // the other order it could see 0 and return -4.
    s.value = 1;
    send_sig(SIGTERM, w.task(), 0);
    w.join();
    EXPECT_GT(ret.load(), 0);
}

TEST(WakeUp, InterruptibleWakeUpLeavesUninterruptibleSleepers)
{
    shared s;
    waiter w([&] { wait_event(s.wq, s.at_least(1)); });
    ASSERT_TRUE(eventually([&] { return w.asleep(); }));
    int before = s.evaluations.load();
    // This wakes interruptible sleepers only, and wait_event sleeps uninterruptibly. The unchanged
    // evaluation count below shows that the waiter did not even run its check.
    wake_up_interruptible(&s.wq);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s.evaluations.load(), before);
    s.value = 1;
    wake_up(&s.wq);
    w.join();
}

TEST(WakeUp, OneExclusiveWaiterPerWakeUpAllOnWakeUpAll)
{
    shared s;
    std::atomic<int> passed{0};
    std::atomic<int> tickets{0};
    std::vector<std::unique_ptr<waiter>> ws;
    for (int i = 0; i < 3; ++i)
        ws.push_back(std::make_unique<waiter>([&] {
            // Each waiter consumes one ticket; exclusive waiters are woken one at a time.
            wait_queue_entry e(current());
            for (;;) {
                // Queues the entry and sets the sleep state before the tickets are read. A wake-up
                // that comes between the check and schedule() then resets the state, so schedule()
                // returns instead of sleeping through it.
                prepare_to_wait_exclusive(&s.wq, &e, TASK_UNINTERRUPTIBLE);
                int t = tickets.load();
                if (t > 0 && tickets.compare_exchange_strong(t, t - 1)) break;
                schedule();
            }
            // The entry lives on this thread's stack, so it must be off the queue before the
            // lambda returns.
            finish_wait(&s.wq, &e);
            passed.fetch_add(1);
        }));
    ASSERT_TRUE(eventually([&] {
        for (auto &w : ws)
            if (!w->asleep()) return false;
        return s.wq.nr.load() == 3;
    }));
    // There are tickets for all three, so a shortage cannot hold anyone back: only the limit of
    // one exclusive waiter per wake-up keeps the other two asleep.
    tickets = 3;
    wake_up(&s.wq);  // wakes one of the three
    ASSERT_TRUE(eventually([&] { return passed.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(passed.load(), 1);
    wake_up_all(&s.wq);
    ASSERT_TRUE(eventually([&] { return passed.load() == 3; }));
    for (auto &w : ws) w->join();
}

TEST(WakeUp, WaitqueueActiveWhileSomeoneWaits)
{
    shared s;
    EXPECT_FALSE(waitqueue_active(&s.wq));
    waiter w([&] { wait_event_interruptible(s.wq, s.at_least(1)); });
    ASSERT_TRUE(eventually([&] { return waitqueue_active(&s.wq); }));
    s.value = 1;
    // Orders the store to value before the look at the queue. Without a full barrier the waker
    // could see an empty queue while the waiter still sees 0, and the wake-up would be skipped.
    smp_mb();
    if (waitqueue_active(&s.wq)) wake_up_interruptible(&s.wq);
    w.join();
    EXPECT_FALSE(waitqueue_active(&s.wq));
}

TEST(WakeUp, ManyWakersNeverLoseAWakeUp)
{
    // Producers bump a counter and wake; consumers wait for their turn. A lost wake-up hangs.
    wait_queue_head_t wq;
    std::atomic<int> counter{0};
    constexpr int N = 2000;
    std::thread consumer([&] {
        // Uses >= because the producer may run ahead: if the counter is at 40 when round 5 starts,
        // rounds 5 to 40 pass without sleeping.
        for (int i = 1; i <= N; ++i) wait_event(wq, counter.load() >= i);
    });
    std::thread producer([&] {
        for (int i = 0; i < N; ++i) {
            counter.fetch_add(1);
            wake_up(&wq);
            // Yielding on every 64th round gives the consumer a chance to catch up and sleep, so
            // that real wake-ups are needed.
            if (i % 64 == 0) std::this_thread::yield();
        }
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(counter.load(), N);
}

TEST(WaitQueue, InitInPlaceInZeroedMemory)
{
    // Records are kzalloc'ed in driver code and the primitives initialised in place.
    alignas(wait_queue_head_t) unsigned char raw[sizeof(wait_queue_head_t)] = {};
    // No constructor runs on these bytes, so init_waitqueue_head must build a usable queue from
    // zeroed memory alone.
    auto *wq = reinterpret_cast<wait_queue_head_t *>(raw);
    init_waitqueue_head(wq);
    std::atomic<bool> flag{false};
    waiter w([&] { wait_event(*wq, flag.load()); });
    ASSERT_TRUE(eventually([&] { return waitqueue_active(wq); }));
    flag = true;
    wake_up_all(wq);
    w.join();
    // The array does not destroy what was built in it, so the destructor is called by hand, after
    // the join, when no waiter can still be on the queue.
    wq->~wait_queue_head_t();
}
