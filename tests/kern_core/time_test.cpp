// The tick counter and timed sleeps.

#include <gtest/gtest.h>

#include <climits>

#include "helpers.h"
#include "kern/sched.h"
#include "kern/time.h"

using namespace kern;
using namespace kern_test;

TEST(Jiffies, StartWhereAKernelStarts)
{
    unsigned long now = jiffies;
    // Without the ticks tests added, the counter is within a few minutes of INITIAL_JIFFIES.
    unsigned long real = now - clock_offset();
    EXPECT_GE(real, INITIAL_JIFFIES);
    // 600 * HZ is 150000 ticks, so the test process may have been running for up to ten minutes.
    EXPECT_LT(real - INITIAL_JIFFIES, 600UL * HZ);
    // "now - 0" is already long ago, and the count is past the 32-bit range soon after boot.
    EXPECT_GT(jiffies - 0UL, 4000000000UL);
    // This is 2^32 - 75000. At 250 Hz, 75000 ticks are 300 s, so the counter leaves the 32-bit
    // range five minutes after the start.
    EXPECT_EQ(INITIAL_JIFFIES, 4294892296UL);
}

TEST(Jiffies, FollowRealTimeAtHz)
{
    unsigned long start = jiffies;
    std::this_thread::sleep_for(200ms);
    unsigned long ticks = jiffies - start;
    // The bound is 49 rather than 50 to allow for one tick of inaccuracy.
    EXPECT_GE(ticks, 49UL);   // 200 ms at 250 Hz = 50 ticks
    EXPECT_LT(ticks, 250UL);  // generous for a loaded machine
}

TEST(Jiffies, ClockAdvanceMovesTheCounter)
{
    unsigned long start = get_jiffies();
    // Taken as a starting point because other tests in the same process may already have advanced
    // the clock.
    unsigned long offset = clock_offset();
    clock_advance(150000);
    EXPECT_GE(get_jiffies() - start, 150000UL);
    // The offset grows only by what is pushed, so it can be compared exactly. The counter also
    // follows real time and gets only a lower bound.
    EXPECT_EQ(clock_offset() - offset, 150000UL);
}

TEST(KtimeGetNs, FollowsRealTimeAndClockAdvance)
{
    const u64 start = ktime_get_ns();
    std::this_thread::sleep_for(20ms);
    const u64 slept = ktime_get_ns() - start;
    EXPECT_GE(slept, 20000000ULL);
    EXPECT_LT(slept, 2000000000ULL);  // generous for a loaded machine

    // Pushed ticks count in it as in jiffies: 1000 ticks at 250 Hz are 4 s.
    const u64 before = ktime_get_ns();
    clock_advance(1000);
    EXPECT_GE(ktime_get_ns() - before, 4000000000ULL);
    EXPECT_LT(ktime_get_ns() - before, 6000000000ULL);
}

TEST(Jiffies, ComparisonsSurviveWrapAround)
{
    struct row {
        unsigned long a, b;
        bool after, before, after_eq;
    };
    const row rows[] = {
        {10, 5, true, false, true},
        {5, 10, false, true, false},
        {7, 7, false, false, true},
        {2, ULONG_MAX - 2, true, false, true},  // a is 5 ticks after b across the wrap
        {ULONG_MAX - 2, 2, false, true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.a << " vs " << r.b);
        // A plain a > b would go wrong in the rows that cross the wrap: 2 is smaller than
        // ULONG_MAX - 2 yet counts as later.
        EXPECT_EQ(time_after(r.a, r.b), r.after);
        EXPECT_EQ(time_before(r.a, r.b), r.before);
        // Differs from time_after only in the row of equal values, 7 and 7.
        EXPECT_EQ(time_after_eq(r.a, r.b), r.after_eq);
    }
}

TEST(Jiffies, Conversions)
{
    EXPECT_EQ(msecs_to_jiffies(0), 0UL);
    EXPECT_EQ(msecs_to_jiffies(1), 1UL);  // rounds up to a whole tick
    EXPECT_EQ(msecs_to_jiffies(4), 1UL);
    // One tick is 4 ms, so 5 ms needs a second tick. Rounding down would make a sleep shorter than
    // asked.
    EXPECT_EQ(msecs_to_jiffies(5), 2UL);
    EXPECT_EQ(msecs_to_jiffies(1000), 250UL);
    EXPECT_EQ(jiffies_to_msecs(250), 1000U);
    EXPECT_EQ(jiffies_to_msecs(7500), 30000U);
}

TEST(ScheduleTimeout, SleepsTheGivenTicks)
{
    stopwatch sw;
    EXPECT_EQ(schedule_timeout_uninterruptible(10), 0);  // 40 ms
    // Less than the full 40 ms, because the first of the 10 ticks may be partly over when the
    // sleep starts.
    EXPECT_GE(sw.elapsed(), 35ms);
    // The sleep must leave the task in the running state, or a later schedule_timeout would sleep
    // without being asked to.
    EXPECT_EQ(current()->state.load(), TASK_RUNNING);
}

TEST(ScheduleTimeout, RunningStateDoesNotSleep)
{
    // schedule_timeout sleeps only if the caller first set a sleeping state. In the running state
    // it returns at once with nearly all of the 2500 ticks left.
    set_current_state(TASK_RUNNING);
    stopwatch sw;
    long left = schedule_timeout(HZ * 10);
    EXPECT_GT(left, HZ * 9);
    EXPECT_LT(sw.elapsed(), 1000ms);
}

TEST(ScheduleTimeout, WakeUpProcessEndsItEarlyWithTicksLeft)
{
    std::atomic<long> left{-1};
    waiter w([&] { left = schedule_timeout_uninterruptible(HZ * 3600); });
    // Waits for both conditions, since wake_up_process is expected to return 1 for a task it
    // really woke.
    ASSERT_TRUE(eventually([&] { return nr_timed_sleepers() > 0 && w.asleep(); }));
    EXPECT_EQ(wake_up_process(w.task()), 1);
    w.join();
    EXPECT_GT(left.load(), HZ * 3000);
}

TEST(ScheduleTimeout, ClockAdvanceEndsATwentyFourHourSleepAtOnce)
{
    std::atomic<long> left{-1};
    waiter w([&] { left = schedule_timeout_uninterruptible(21600000); });
    // The sleep must have begun before the jump, or the jump would not shorten it.
    ASSERT_TRUE(eventually([&] { return nr_timed_sleepers() > 0; }));
    stopwatch sw;
    clock_advance(21600000);
    w.join();
    EXPECT_EQ(left.load(), 0);
    EXPECT_LT(sw.elapsed(), 2000ms);
}

TEST(ScheduleTimeout, ClockAdvanceShorterThanTheDeadlineKeepsSleeping)
{
    std::atomic<long> left{-1};
    waiter w([&] { left = schedule_timeout_uninterruptible(150000); });
    ASSERT_TRUE(eventually([&] { return nr_timed_sleepers() > 0; }));
    // 100000 of 150000 ticks leave 50000, or 200 s of real time, so the sleeper must not end
    // during the pause. The second advance supplies exactly the rest.
    clock_advance(100000);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(w.done());
    clock_advance(50000);
    w.join();
    EXPECT_EQ(left.load(), 0);
}

TEST(Msleep, SleepsAtLeastTheTime)
{
    stopwatch sw;
    msleep(30);
    EXPECT_GE(sw.elapsed(), 28ms);
}

TEST(Msleep, InterruptibleEndsOnSignal)
{
    std::atomic<unsigned long> left{0};
    waiter w([&] { left = msleep_interruptible(600000); });
    ASSERT_TRUE(eventually([&] { return w.asleep(); }));
    send_sig(SIGTERM, w.task(), 0);
    w.join();
    // The result is the time left in milliseconds, not ticks. Of the 600000 asked for, the bound
    // allows 100 s to be lost before the signal takes effect.
    EXPECT_GT(left.load(), 500000UL);
}
