// Completions, semaphores, spin locks, rwlocks and atomics.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "helpers.h"
#include "kern/sched.h"
#include "kern/sync.h"
#include "kern/time.h"

using namespace kern;
using namespace kern_test;

// --- completions ---

TEST(Completion, CompleteBeforeWaitLetsTheWaitPass)
{
    completion c;
    init_completion(&c);
    EXPECT_FALSE(completion_done(&c));
    complete(&c);
    EXPECT_TRUE(completion_done(&c));
    // The wait uses up the one completion that was posted, so the state falls back to not done and
    // the try below fails instead of blocking. A second complete makes the try succeed.
    wait_for_completion(&c);
    EXPECT_FALSE(completion_done(&c));
    EXPECT_FALSE(try_wait_for_completion(&c));
    complete(&c);
    EXPECT_TRUE(try_wait_for_completion(&c));
}

TEST(Completion, CompletedFromAnotherThread)
{
    completion c;
    init_completion(&c);
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        complete(&c);
    });
    // The return value is the number of ticks left. At 250 Hz the 20 ms delay costs about 5 of the
    // 15000 ticks, so a bound of HZ * 50 leaves ten seconds of slack for a slow machine, while a
    // timed-out wait (0) still fails.
    EXPECT_GE(wait_for_completion_timeout(&c, HZ * 60), static_cast<unsigned long>(HZ * 50));
    t.join();
}

TEST(Completion, TwentyFourHourWaitEndsAtOnceWhenTheClockAdvances)
{
    completion c;
    init_completion(&c);
    // Starts at -1, so a result that was never stored cannot pass for the 0 of a time-out.
    std::atomic<long> ret{-1};
    waiter w([&] { ret = static_cast<long>(wait_for_completion_timeout(&c, 21600000)); });
    // The wait must have begun before the clock moves. An advance made earlier would not count
    // towards its time-out, and the join below would then take a real day: 21600000 ticks at 250
    // Hz are 86400 s.
    ASSERT_TRUE(eventually([&] { return nr_timed_sleepers() > 0; }));
    stopwatch sw;
    clock_advance(21600000);
    w.join();
    EXPECT_EQ(ret.load(), 0);
    EXPECT_LT(sw.elapsed(), 2000ms);
    // A completion that arrives after the time-out is kept for the next wait.
    complete(&c);
    EXPECT_TRUE(completion_done(&c));
}

TEST(Completion, TimeoutRunsOutInRealTime)
{
    completion c;
    init_completion(&c);
    // Nobody completes and nobody pushes the clock, so both waits can end only by letting 3 ticks
    // (12 ms) really pass. Both report this as 0.
    EXPECT_EQ(wait_for_completion_timeout(&c, 3), 0UL);
    EXPECT_EQ(wait_for_completion_interruptible_timeout(&c, 3), 0);
}

TEST(Completion, CompleteWakesOneCompleteAllWakesAll)
{
    completion c;
    init_completion(&c);
    std::atomic<int> passed{0};
    // The waiters are held by pointer, so growth of the vector moves the pointers and not the
    // waiters themselves.
    std::vector<std::unique_ptr<waiter>> ws;
    for (int i = 0; i < 3; ++i)
        ws.push_back(std::make_unique<waiter>([&] {
            wait_for_completion(&c);
            passed.fetch_add(1);
        }));
    // All three must be queued before the single complete, so that it has to pick one of several
    // sleepers rather than leave a count for a late arrival.
    ASSERT_TRUE(eventually([&] { return c.wait.nr.load() == 3; }));
    complete(&c);
    ASSERT_TRUE(eventually([&] { return passed.load() == 1; }));
    // The count reaches 1 even if complete wrongly woke more than one waiter. The pause gives any
    // such extra waiter time to show up before the count is checked again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(passed.load(), 1);
    complete_all(&c);
    ASSERT_TRUE(eventually([&] { return passed.load() == 3; }));
    for (auto &w : ws) w->join();
    // complete_all lets every later wait pass until reinit_completion.
    wait_for_completion(&c);
    EXPECT_TRUE(completion_done(&c));
    // Only the reinit takes the completion back to not done. The wait just above did not, unlike a
    // wait after a plain complete.
    reinit_completion(&c);
    EXPECT_FALSE(completion_done(&c));
}

TEST(Completion, InterruptibleWaitsEndWithMinus4OnASignal)
{
    for (bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "timed" : "untimed");
        completion c;
        init_completion(&c);
        // Starts at 1, which is neither the interrupted result nor the 0 of a timed wait that ran
        // out.
        std::atomic<long> ret{1};
        waiter w([&] {
            ret = timed ? wait_for_completion_interruptible_timeout(&c, 21600000)
                        : wait_for_completion_interruptible(&c);
        });
        // The signal has to hit a waiter that is both queued and asleep, so that it must wake the
        // sleeper and not merely be found pending on entry.
        ASSERT_TRUE(eventually([&] { return w.asleep() && c.wait.nr.load() == 1; }));
        send_sig(SIGINT, w.task(), 0);
        w.join();
        // -4 is -EINTR on Linux. The timed variant returns it too, instead of the ticks left.
        EXPECT_EQ(ret.load(), -4);
        // An interrupted waiter has to take itself off the queue. A stale entry could swallow the
        // complete that follows.
        EXPECT_EQ(c.wait.nr.load(), 0);
        // The interrupted waiter consumed nothing.
        complete(&c);
        EXPECT_TRUE(try_wait_for_completion(&c));
    }
}

TEST(Completion, UninterruptibleWaitIgnoresSignals)
{
    completion c;
    init_completion(&c);
    waiter w([&] { wait_for_completion(&c); });
    ASSERT_TRUE(eventually([&] { return w.asleep(); }));
    send_sig(SIGKILL, w.task(), 0);
    // Shows that something does not happen: the waiter gets 50 ms to react to the signal, and must
    // still be waiting afterwards. Only the complete below lets the join return.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(w.done());
    complete(&c);
    w.join();
}

// --- semaphores ---

TEST(Semaphore, DownInOneThreadUpInAnother)
{
    semaphore sem;
    sema_init(&sem, 1);
    down(&sem);
    // down_trylock returns 1 when it fails and 0 when it gets the count, the reverse of
    // spin_trylock.
    EXPECT_EQ(down_trylock(&sem), 1);
    // The count is given back by a thread that never took it. A semaphore has no owner, so this is
    // allowed and the main thread can take the count again.
    std::thread t([&] { up(&sem); });
    t.join();
    EXPECT_EQ(down_trylock(&sem), 0);
    up(&sem);
}

TEST(Semaphore, SleeperIsHandedTheCountByUp)
{
    semaphore sem;
    sema_init(&sem, 0);
    waiter w([&] { down(&sem); });
    // The sleeper must be in place before the up. Otherwise the up would raise the count and down
    // would just take it, without any hand-over to a sleeper.
    ASSERT_TRUE(eventually([&] { return w.asleep(); }));
    up(&sem);
    w.join();
    EXPECT_EQ(down_trylock(&sem), 1);  // the count went to the sleeper, not back to the semaphore
}

TEST(Semaphore, WaitersAreServedInOrder)
{
    semaphore sem;
    sema_init(&sem, 0);
    std::vector<int> order;
    // Guards the vector, because each waiter appends to it from its own thread.
    spinlock_t order_lock;
    std::vector<std::unique_ptr<waiter>> ws;
    for (int i = 0; i < 3; ++i) {
        ws.push_back(std::make_unique<waiter>([&, i] {
            down(&sem);
            spin_lock(&order_lock);
            order.push_back(i);
            spin_unlock(&order_lock);
        }));
        // The next waiter starts only once this one sleeps, which fixes the queue order as 0, 1,
        // 2.
        ASSERT_TRUE(eventually([&] { return ws.back()->asleep(); }));
    }
    for (int i = 0; i < 3; ++i) {
        up(&sem);
        // Waiting for waiter i before the next up keeps two woken threads from racing to the
        // vector. The recorded order is therefore the order of waking.
        ASSERT_TRUE(eventually([&] { return ws[i]->done(); }));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Semaphore, DownInterruptibleWithAPendingSignalButAnAvailableCountSucceeds)
{
    semaphore sem;
    sema_init(&sem, 1);
    std::atomic<int> ret{1};
    waiter w([&] {
        // The thread signals itself before the down, so the signal is certainly pending by then.
        send_sig(SIGTERM, current(), 0);
        // With a count of 1 there is no need to sleep, and the pending signal does not matter. The
        // result is 0 and the count is really taken, as the failing trylock below confirms.
        ret = down_interruptible(&sem);
    });
    w.join();
    EXPECT_EQ(ret.load(), 0);
    EXPECT_EQ(down_trylock(&sem), 1);
}

TEST(Semaphore, DownInterruptibleThatMustSleepEndsOnASignal)
{
    semaphore sem;
    sema_init(&sem, 0);
    std::atomic<int> ret{1};
    waiter w([&] { ret = down_interruptible(&sem); });
    ASSERT_TRUE(eventually([&] { return w.asleep(); }));
    // Here the signal arrives during the sleep, whereas in the pending-signal tests it is there
    // before the down begins.
    send_sig(SIGUSR1, w.task(), 0);
    w.join();
    EXPECT_EQ(ret.load(), -EINTR);
    // It left the queue: the next up goes to the count.
    up(&sem);
    EXPECT_EQ(down_trylock(&sem), 0);
}

TEST(Semaphore, DownInterruptibleWithAPendingSignalAndNoCountFails)
{
    semaphore sem;
    sema_init(&sem, 0);
    std::atomic<int> ret{1};
    waiter w([&] {
        send_sig(SIGTERM, current(), 0);
        // The same pending signal as in the test with a count of 1, but now the call would have to
        // sleep, so it gives up with -EINTR. No up is ever made, so a call that slept regardless
        // would hang the join.
        ret = down_interruptible(&sem);
    });
    w.join();
    EXPECT_EQ(ret.load(), -EINTR);
}

TEST(Semaphore, DownIgnoresSignals)
{
    semaphore sem;
    sema_init(&sem, 0);
    waiter w([&] { down(&sem); });
    ASSERT_TRUE(eventually([&] { return w.asleep(); }));
    send_sig(SIGKILL, w.task(), 0);
    std::this_thread::sleep_for(50ms);
    // Plain down has no error result, so even SIGKILL must leave it asleep until the up.
    EXPECT_FALSE(w.done());
    up(&sem);
    w.join();
}

TEST(Semaphore, DownTimeoutEndsWithEtimeOnTheClock)
{
    semaphore sem;
    sema_init(&sem, 0);
    std::atomic<int> ret{1};
    waiter w([&] { ret = down_timeout(&sem, HZ * 600); });
    // As with the timed completion, the sleeper has to be registered before the clock jumps over
    // its 150000 ticks (ten minutes).
    ASSERT_TRUE(eventually([&] { return nr_timed_sleepers() > 0; }));
    clock_advance(HZ * 600);
    w.join();
    EXPECT_EQ(ret.load(), -ETIME);
    // The timed-out waiter has been joined, so nobody uses the semaphore and it can be set up
    // again. With a count of 1 the timed down succeeds at once with 0.
    sema_init(&sem, 1);
    EXPECT_EQ(down_timeout(&sem, 1), 0);
}

TEST(Semaphore, CountingSemaphoreAllowsThatManyHolders)
{
    semaphore sem;
    sema_init(&sem, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(down_trylock(&sem), 0);
    // The fourth try fails because all three counts are held. The three ups then restore the
    // starting count.
    EXPECT_EQ(down_trylock(&sem), 1);
    for (int i = 0; i < 3; ++i) up(&sem);
}

// --- spin locks and rwlocks ---

TEST(SpinLock, ExcludesOtherThreads)
{
    DEFINE_SPINLOCK(lock);
    long counter = 0;  // plain: the lock is what keeps it consistent
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int j = 0; j < 20000; ++j) {
                // Each thread keeps its own saved flags. The macro fills the variable by name,
                // which is why it is passed without an address.
                unsigned long flags;
                spin_lock_irqsave(&lock, flags);
                ++counter;
                spin_unlock_irqrestore(&lock, flags);
            }
        });
    for (auto &t : ts) t.join();
    // 4 threads times 20000 rounds. If two increments ever overlapped, one would be lost and the
    // total would fall short.
    EXPECT_EQ(counter, 80000);
}

TEST(SpinLock, TrylockAndHeldCount)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    EXPECT_EQ(spin_locks_held(), 0);
    EXPECT_EQ(spin_trylock(&lock), 1);
    EXPECT_TRUE(spin_is_locked(&lock));
    EXPECT_EQ(spin_locks_held(), 1);
    // Holding a spin lock makes the thread count as atomic, and the last unlock ends that again.
    EXPECT_TRUE(in_atomic());
    // The try comes from a second thread, so it fails because of another thread's hold. A result
    // of 0 means not acquired.
    std::thread t([&] { EXPECT_EQ(spin_trylock(&lock), 0); });
    t.join();
    spin_unlock(&lock);
    EXPECT_EQ(spin_locks_held(), 0);
    EXPECT_FALSE(in_atomic());
}

TEST(RwLock, ReadersShareWritersExclude)
{
    rwlock_t lock;
    rwlock_init(&lock);
    read_lock(&lock);
    std::atomic<bool> reader_in{false};
    std::thread r([&] {
        read_lock(&lock);
        reader_in = true;
        read_unlock(&lock);
    });
    // The main thread still holds its read lock here. If readers excluded each other, this join
    // would never return.
    r.join();
    EXPECT_TRUE(reader_in.load());
    // The write try fails even though the only reader left is the calling thread itself: a read
    // lock is not upgraded.
    EXPECT_EQ(write_trylock(&lock), 0);
    std::atomic<bool> writer_in{false};
    std::thread w([&] {
        unsigned long flags;
        write_lock_irqsave(&lock, flags);
        writer_in = true;
        write_unlock_irqrestore(&lock, flags);
    });
    // Gives the writer time to get in wrongly while the read lock is held.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(writer_in.load());
    // A reader may still come in (and nest) while a writer waits.
    EXPECT_EQ(read_trylock(&lock), 1);
    // Two unlocks, one for read_lock and one for read_trylock. The writer can enter only after the
    // second, so the join must come after both.
    read_unlock(&lock);
    read_unlock(&lock);
    w.join();
    EXPECT_TRUE(writer_in.load());
}

// --- atomics ---

TEST(Atomic, Operations)
{
    atomic_t a = ATOMIC_INIT(5);
    EXPECT_EQ(atomic_read(&a), 5);
    atomic_inc(&a);
    atomic_add(4, &a);
    EXPECT_EQ(atomic_read(&a), 10);
    atomic_sub(3, &a);
    atomic_dec(&a);
    EXPECT_EQ(atomic_read(&a), 6);
    EXPECT_EQ(atomic_inc_return(&a), 7);
    EXPECT_EQ(atomic_dec_return(&a), 6);
    // cmpxchg returns the old value, so the caller detects success by comparing it with the
    // expected one. Here 6 is not 5 and nothing is stored; in the next call 6 matches and 1 is
    // stored.
    EXPECT_EQ(atomic_cmpxchg(&a, 5, 9), 6);  // no change
    EXPECT_EQ(atomic_cmpxchg(&a, 6, 1), 6);
    EXPECT_EQ(atomic_read(&a), 1);
    // The value goes from 1 to 0, and reaching zero is what makes this true. The xchg below then
    // returns that 0 as the old value.
    EXPECT_TRUE(atomic_dec_and_test(&a));
    EXPECT_EQ(atomic_xchg(&a, 42), 0);
    atomic_set(&a, 0);
    // At zero the increment is refused, so a count that has dropped to zero cannot be brought back
    // this way.
    EXPECT_FALSE(atomic_inc_not_zero(&a));
    // 1 << 40 does not fit into 32 bits, so a counter narrowed to int anywhere on the way would
    // lose it.
    atomic64_t b = ATOMIC64_INIT(1L << 40);
    atomic64_add(1, &b);
    EXPECT_EQ(atomic64_read(&b), (1L << 40) + 1);
    EXPECT_EQ(atomic64_dec_return(&b), 1L << 40);

    // xchg and cmpxchg work on ordinary integers as well and also return the old value: 3 becomes
    // 8, then 8 matches and becomes 11.
    int plain = 3;
    EXPECT_EQ(xchg(&plain, 8), 3);
    EXPECT_EQ(cmpxchg(&plain, 8, 11), 8);
    EXPECT_EQ(plain, 11);
    WRITE_ONCE(plain, 12);
    EXPECT_EQ(READ_ONCE(plain), 12);
}

TEST(Atomic, CountsFromManyThreads)
{
    atomic_t a = ATOMIC_INIT(0);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int j = 0; j < 10000; ++j) atomic_inc(&a);
        });
    for (auto &t : ts) t.join();
    // 4 threads times 10000 increments with no lock around them. Any increment that was not atomic
    // could make the total smaller.
    EXPECT_EQ(atomic_read(&a), 40000);
}
