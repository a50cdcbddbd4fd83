// The checks a kernel makes: sleeping in atomic or interrupt context, unbalanced unlocks.

#include <gtest/gtest.h>

#include <string>

#include "helpers.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "kern/sync.h"
#include "kern/uaccess.h"

using namespace kern;
using namespace kern_test;

namespace {

// Drives kernel primitives in contexts where sleeping is or is not allowed, releases locks that
// are not held, and checks how many reports the debug checks raise and what they say. The fixture
// installs record as the bug handler, so a report raises g_reports and replaces g_last while the
// test carries on past it. Several tests never reset the count between steps, so their expected
// values build up and depend on the order of the steps.
std::atomic<int> g_reports{0};
std::string g_last;  // written by the reporting thread only, read after it finished

// The text is stored before the counter rises, so a thread that sees the new count also sees the
// text that belongs to it.
void record(const char *report)
{
    g_last = report;
    g_reports.fetch_add(1);
}

// Switches the checks on and records reports instead of aborting.
class ContextChecks : public testing::Test {
protected:
    void SetUp() override
    {
        // The earlier switch and handler are kept so that TearDown can put both back for tests
        // that run later in the same process.
        was_on_ = debug_checks_enabled();
        set_debug_checks(true);
        old_ = set_bug_handler(record);
        g_reports = 0;
        g_last.clear();
    }
    void TearDown() override
    {
        set_bug_handler(old_);
        set_debug_checks(was_on_);
    }
    bool was_on_ = false;
    bug_handler_t old_ = nullptr;
};

}  // namespace

TEST_F(ContextChecks, SleepingOutsideAtomicContextIsFine)
{
    might_sleep();
    void *p = kmalloc(64, GFP_KERNEL);
    kfree(p);
    semaphore sem;
    // A count of 1 lets down return without blocking, so the test covers permission to sleep and
    // not a real wait.
    sema_init(&sem, 1);
    down(&sem);
    up(&sem);
    EXPECT_EQ(g_reports.load(), 0);
}

TEST_F(ContextChecks, SleepingUnderASpinLockIsReported)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    struct row {
        const char *what;
        void (*sleep)();
    };
    // Several of these calls have nothing to wait for: the semaphore is free, the wait condition
    // is true, the completion is already complete. Their report must come from the context check
    // itself, not from an actual sleep.
    const row rows[] = {
        {"might_sleep", [] { might_sleep(); }},
        {"GFP_KERNEL allocation", [] { kfree(kmalloc(16, GFP_KERNEL)); }},
        {"GFP_NOIO allocation", [] { kfree(kmalloc(16, GFP_NOIO)); }},
        {"vmalloc", [] { vfree(vmalloc(16)); }},
        {"down", [] {
             semaphore s;
             sema_init(&s, 1);
             down(&s);
         }},
        {"wait_event", [] {
             wait_queue_head_t wq;
             wait_event(wq, true);
         }},
        {"completion wait", [] {
             completion c;
             init_completion(&c);
             complete(&c);
             wait_for_completion(&c);
         }},
        {"user copy", [] {
             int src = 1, dst = 0;
             copy_from_user(&dst, &src, sizeof(dst));
         }},
        {"copy to user", [] {
             int src = 1, dst = 0;
             copy_to_user(&dst, &src, sizeof(dst));
         }},
        {"clear_user", [] {
             int dst = 1;
             clear_user(&dst, sizeof(dst));
         }},
        {"msleep", [] { msleep(1); }},
        {"cond_resched", [] { cond_resched(); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        g_reports = 0;
        spin_lock(&lock);
        r.sleep();
        spin_unlock(&lock);
        // The bound leaves room for a call that makes more than one check. g_last is not cleared
        // between rows, but a count of at least 1 means this row has overwritten it.
        EXPECT_GE(g_reports.load(), 1);
        EXPECT_NE(g_last.find("BUG: sleeping function called from invalid context"), std::string::npos);
    }
    EXPECT_TRUE(log_contains("BUG: sleeping function called from invalid context"));
}

TEST_F(ContextChecks, AtomicAllocationUnderASpinLockIsFine)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    spin_lock_irq(&lock);
    kfree(kmalloc(16, GFP_ATOMIC));
    page *pg = alloc_page(GFP_ATOMIC);
    put_page(pg);
    spin_unlock_irq(&lock);
    EXPECT_EQ(g_reports.load(), 0);
}

TEST_F(ContextChecks, SleepingInInterruptContextIsReported)
{
    irq_enter();
    EXPECT_TRUE(in_interrupt());
    kfree(kmalloc(16, GFP_ATOMIC));  // fine
    EXPECT_EQ(g_reports.load(), 0);
    // GFP_NOIO rules out starting I/O but still allows sleeping, so this is the one allocation
    // that gets reported.
    kfree(kmalloc(16, GFP_NOIO));
    irq_exit();
    EXPECT_FALSE(in_interrupt());
    EXPECT_EQ(g_reports.load(), 1);
}

TEST_F(ContextChecks, SleepingUnderAReadLockOrAnAtomicKmapIsReported)
{
    rwlock_t rw;
    rwlock_init(&rw);
    read_lock(&rw);
    might_sleep();
    read_unlock(&rw);
    EXPECT_EQ(g_reports.load(), 1);
    page *pg = alloc_page(GFP_KERNEL);
    void *addr = kmap_atomic(pg);
    might_sleep();
    kunmap_atomic(addr);
    put_page(pg);
    EXPECT_EQ(g_reports.load(), 2);
    // With the read lock and the mapping both released the thread may sleep again. Atomic state
    // left behind by either would make the count 3.
    might_sleep();
    EXPECT_EQ(g_reports.load(), 2);
}

TEST_F(ContextChecks, UnlockingALockNotHeldIsReported)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    spin_unlock(&lock);
    EXPECT_EQ(g_reports.load(), 1);
    EXPECT_NE(g_last.find("already unlocked"), std::string::npos);

    spin_lock(&lock);
    // The lock is held by the test's thread, so this release comes from a thread that does not own
    // it. The join must come before g_last is read, because the other thread writes it.
    std::thread other([&] { spin_unlock(&lock); });
    other.join();
    EXPECT_EQ(g_reports.load(), 2);
    EXPECT_NE(g_last.find("wrong owner"), std::string::npos);
    EXPECT_TRUE(spin_is_locked(&lock));  // the bad unlock was refused
    assert_spin_locked(&lock);
    EXPECT_EQ(g_reports.load(), 2);
    spin_unlock(&lock);
    // The same assertion passed while the lock was held; after the real release it raises the
    // third report.
    assert_spin_locked(&lock);
    EXPECT_EQ(g_reports.load(), 3);
}

TEST_F(ContextChecks, TakingAHeldSpinLockAgainIsReported)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    spin_lock(&lock);
    // This call has to report and then return. If it waited for the lock instead, the test would
    // hang, since the only holder is this very thread.
    spin_lock(&lock);
    EXPECT_EQ(g_reports.load(), 1);
    EXPECT_NE(g_last.find("recursion"), std::string::npos);
    spin_unlock(&lock);
}

TEST_F(ContextChecks, UnbalancedRwlockReleasesAreReported)
{
    rwlock_t rw;
    rwlock_init(&rw);
    // A fresh lock has neither reader nor writer, so each release is one too many and brings its
    // own report.
    read_unlock(&rw);
    write_unlock(&rw);
    EXPECT_EQ(g_reports.load(), 2);
}
