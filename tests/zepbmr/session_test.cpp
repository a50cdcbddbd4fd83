// Sessions: the attach path, the snapshot-device minors, user references and the detach that
// waits for its users.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kern/printk.h"
#include "kern/time.h"
#include "tests/support/threads.h"
#include "tests/zepbmr/bmr_fixture.h"

using namespace bmrtest;

namespace {

kern::dev_t dev_of(unsigned i) { return (200u << 20) | i; }

void detach_all(std::vector<session *> &all)
{
    for (session *x : all) {
        ASSERT_EQ(zep_user_get(x), 0);
        exit_dev(x);
        session_put(x);   // the attach's reference
    }
    all.clear();
}

TEST_F(RestoreTest, AttachingADeviceTwiceReachesItsOneSession)
{
    session *again = nullptr;
    ASSERT_EQ(init_dev(dev_of(1), &s), 0);
    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_EQ(s->core->sess_zepssbd_minor, 1u);
    EXPECT_TRUE(kern::log_contains("init_dev: Install driver for device [MAJOR:MINOR=200:1] success"));
    kern::log_clear();
    ASSERT_EQ(init_dev(dev_of(1), &again), 0);
    EXPECT_EQ(again, s);
    session_put(again);   // the second attach's reference
    EXPECT_EQ(g_sess_head, s);
    EXPECT_EQ(s->next, nullptr);
    EXPECT_FALSE(kern::log_contains("Install driver"));
}

TEST_F(RestoreTest, EverySessionHasItsOwnMinorAndThe256thIsRefused)
{
    std::vector<session *> all;
    for (unsigned i = 1; i <= MAX_SESSIONS; ++i) {
        session *x = nullptr;
        ASSERT_EQ(init_dev(dev_of(i), &x), 0);
        EXPECT_EQ(x->core->sess_zepssbd_minor, i);
        all.push_back(x);
    }
    session *extra = nullptr;
    EXPECT_EQ(init_dev(dev_of(1000), &extra), -EEXIST);
    EXPECT_TRUE(kern::log_contains("init_dev: Install driver for device [MAJOR:MINOR=200:1000] failed, ret=-17"));
    // A detached session's minor is the smallest free one again.
    ASSERT_EQ(zep_user_get(all[41]), 0);
    exit_dev(all[41]);
    session_put(all[41]);   // the attach's reference
    EXPECT_TRUE(kern::log_contains("exit_dev: Uninstall driver for device [MAJOR:MINOR=200:42] success"));
    all.erase(all.begin() + 41);
    ASSERT_EQ(init_dev(dev_of(1000), &extra), 0);
    EXPECT_EQ(extra->core->sess_zepssbd_minor, 42u);
    all.push_back(extra);
    detach_all(all);
    EXPECT_EQ(g_sess_head, nullptr);
}

TEST_F(RestoreTest, DetachWaitsForTheSessionsOtherUsers)
{
    ASSERT_EQ(init_dev(dev_of(7), &s), 0);
    ASSERT_EQ(zep_user_get(s), 0);   // a call inside the session
    session *x = s;
    testsupport::bounded_thread detacher([x] {
        EXPECT_EQ(zep_user_get(x), 0);
        exit_dev(x);
        session_put(x);   // the attach's reference
    });
    ASSERT_TRUE(detacher.sleeps(kern::TASK_UNINTERRUPTIBLE));
    EXPECT_EQ(x->status.load(), SESS_STOPPED);
    EXPECT_EQ(zep_user_get(x), -1);   // a late call sees the stop and leaves
    kern::clock_advance(kern::HZ);
    ASSERT_TRUE(detacher.sleeps(kern::TASK_UNINTERRUPTIBLE));
    zep_user_put(x);
    kern::clock_advance(kern::HZ);
    EXPECT_TRUE(detacher.finish_within(std::chrono::seconds(5), "the detach"));
    s = nullptr;
}

// Two detaches of one session at once (through two files): each holds the user reference the
// other would wait for, so only the first detaches and the second gives its reference back.
TEST_F(RestoreTest, OfTwoDetachesAtOnceOneDetachesAndNeitherHangs)
{
    ASSERT_EQ(init_dev(dev_of(9), &s), 0);
    ASSERT_EQ(zep_user_get(s), 0);   // both detaches have entered
    ASSERT_EQ(zep_user_get(s), 0);
    session *x = s;
    testsupport::bounded_thread second([x] { return exit_dev(x); });
    const int first = exit_dev(x);
    EXPECT_TRUE(second.finish_within(std::chrono::seconds(5), "the second detach"));
    EXPECT_EQ(first + second.result(), -1) << "one of them detaches";
    EXPECT_EQ(g_sess_head, nullptr);
    session_put(x);   // the attach's reference
    s = nullptr;
}

TEST_F(RestoreTest, WaitForUsersGivesUpAfterItsTriesHoldingTheSessionLock)
{
    ASSERT_EQ(init_dev(dev_of(8), &s), 0);
    ASSERT_EQ(zep_user_get(s), 0);
    ASSERT_EQ(zep_user_get(s), 0);
    session *x = s;
    testsupport::bounded_thread waiter([x] {
        const int r = wait4user(x, 10);
        kern::assert_spin_locked(&sess_lock);
        zep_unlock_user();
        return r;
    });
    // Each try sleeps a second: the clock is pushed on until the tries are used up.
    for (int i = 0; i < 500 && !waiter.done(); ++i) {
        testsupport::eventually([&] { return waiter.done() || kern::nr_timed_sleepers() > 0; });
        kern::clock_advance(kern::HZ);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waiter.wait_done());
    EXPECT_EQ(waiter.result(), -1);
    zep_user_put(s);
    EXPECT_EQ(wait4user(s, 10), 0);   // alone now: at once
    zep_unlock_user();
    zep_user_put(s);
}

}  // namespace
