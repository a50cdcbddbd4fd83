// Memory allocation, accounting and failure injection.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kern/mm.h"

using namespace kern;

namespace {

// Exercises the kmalloc, vmalloc and page allocators, their usage counters and the switches that
// make chosen allocations fail. The fixture takes a snapshot of the counters before each test and
// compares it afterwards, so a test that leaks fails in TearDown even if its body checks nothing.
// Bodies compare against the same snapshot, which keeps memory already in use out of the sums.
// Injected faults outlive the call that arms them, so they are cleared on both sides of a test and
// armed just before the allocations they should hit.
class Memory : public testing::Test {
protected:
    void SetUp() override
    {
        clear_alloc_faults();
        before_ = mem_usage_now();
    }
    void TearDown() override
    {
        // Faults are cleared here as well because a failed ASSERT can leave the body early, with a
        // fault still armed for the next test.
        clear_alloc_faults();
        mem_usage after = mem_usage_now();
        EXPECT_EQ(after.kmalloc_objects, before_.kmalloc_objects);
        EXPECT_EQ(after.kmalloc_bytes, before_.kmalloc_bytes);
        EXPECT_EQ(after.vmalloc_objects, before_.vmalloc_objects);
        EXPECT_EQ(after.pages, before_.pages);
    }
    mem_usage before_;
};

}  // namespace

TEST_F(Memory, KmallocIsCountedUntilFreed)
{
    void *p = kmalloc(100, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    mem_usage u = mem_usage_now();
    EXPECT_EQ(u.kmalloc_objects - before_.kmalloc_objects, 1);
    // The counter grows by the 100 bytes asked for, not by a rounded block size, and ksize gives
    // the same figure.
    EXPECT_EQ(u.kmalloc_bytes - before_.kmalloc_bytes, 100);
    EXPECT_EQ(ksize(p), 100u);
    kfree(p);
    // Freeing null must change nothing; a counter moved by it would show up in TearDown.
    kfree(nullptr);
}

TEST_F(Memory, ZeroedAllocations)
{
    auto *z = static_cast<unsigned char *>(kzalloc(4096, GFP_NOIO));
    // 16 times 256 is 4096, the size of the block above, so one loop can check both.
    auto *c = static_cast<unsigned char *>(kcalloc(16, 256, GFP_KERNEL));
    auto *v = static_cast<unsigned char *>(vzalloc(1 << 20));
    ASSERT_TRUE(z && c && v);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(z[i] | c[i], 0);
    // The stride is 3 less than 4096, so every 4096-byte stretch is probed at least once, at an
    // offset that shifts by 3 each time, without reading the whole megabyte.
    for (int i = 0; i < (1 << 20); i += 4093) ASSERT_EQ(v[i], 0);
    EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr);  // overflow
    kfree(z);
    kfree(c);
    vfree(v);
}

TEST_F(Memory, VmallocIsCountedSeparately)
{
    void *v = vmalloc(1 << 16);
    ASSERT_NE(v, nullptr);
    mem_usage u = mem_usage_now();
    EXPECT_EQ(u.vmalloc_objects - before_.vmalloc_objects, 1);
    EXPECT_EQ(u.vmalloc_bytes - before_.vmalloc_bytes, 1 << 16);
    EXPECT_EQ(u.kmalloc_objects, before_.kmalloc_objects);
    vfree(v);
    vfree(nullptr);
}

TEST_F(Memory, PagesAreFreedWhenTheLastReferenceGoes)
{
    page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(page_count(pg), 1);
    auto *data = static_cast<unsigned char *>(page_address(pg));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % PAGE_SIZE, 0u);
    EXPECT_EQ(data[0] | data[PAGE_SIZE - 1], 0);
    EXPECT_EQ(mem_usage_now().pages - before_.pages, 1);
    get_page(pg);
    EXPECT_EQ(page_count(pg), 2);
    // The page is filled through one mapping and read through another, which shows that both reach
    // the same memory.
    std::memset(kmap(pg), 0xab, PAGE_SIZE);
    kunmap(pg);
    auto *atomic_view = static_cast<unsigned char *>(kmap_atomic(pg));
    EXPECT_EQ(atomic_view[100], 0xab);
    kunmap_atomic(atomic_view);
    // The reference taken by get_page makes this the first of two releases, so the page stays
    // allocated and counted; the next release drops the count to zero and frees it.
    put_page(pg);
    EXPECT_EQ(mem_usage_now().pages - before_.pages, 1);
    __free_page(pg);
    EXPECT_EQ(mem_usage_now().pages, before_.pages);
}

// A freed page's frame is used again: a page taken with __GFP_ZERO reads zeros whatever an
// earlier page left in its frame, a plain one is aligned and fully usable, and the count of pages
// follows every allocation and release, also when many pages come and go together.
TEST_F(Memory, FramesOfFreedPagesAreUsedAgainAndZeroedOnRequest)
{
    std::vector<page *> pages;
    // Round 0 takes plain pages and leaves them full of 0xA5. Rounds 1 and 2 ask for zeroed pages,
    // so a reused frame that was not cleared would show the old bytes.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 600; ++i) {   // more than one arena's worth
            page *pg = alloc_page(round == 0 ? GFP_KERNEL : GFP_KERNEL | __GFP_ZERO);
            ASSERT_NE(pg, nullptr);
            auto *data = static_cast<unsigned char *>(page_address(pg));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % PAGE_SIZE, 0u);
            EXPECT_EQ(page_count(pg), 1);
            if (round > 0) {
                ASSERT_EQ(data[0] | data[PAGE_SIZE / 2] | data[PAGE_SIZE - 1], 0) << "round " << round << " page " << i;
            }
            std::memset(data, 0xA5, PAGE_SIZE);
            pages.push_back(pg);
        }
        EXPECT_EQ(mem_usage_now().pages - before_.pages, 600);
        // No two live pages share memory.
        std::vector<uintptr_t> addrs;
        for (page *pg : pages)
            addrs.push_back(reinterpret_cast<uintptr_t>(page_address(pg)));
        std::sort(addrs.begin(), addrs.end());
        // In sorted order an overlap must show between neighbours, so checking adjacent pairs
        // covers all pairs. With 4096-byte pages, 0x1000 and 0x2000 pass, while 0x1000 and 0x1800
        // would be caught.
        EXPECT_EQ(std::adjacent_find(addrs.begin(), addrs.end(),
                                     [](uintptr_t a, uintptr_t b) { return b - a < PAGE_SIZE; }),
                  addrs.end());
        for (page *pg : pages)
            __free_page(pg);
        pages.clear();
        EXPECT_EQ(mem_usage_now().pages, before_.pages);
    }
}

TEST_F(Memory, NthAllocationOfAKindFails)
{
    struct row {
        alloc_kind fault;
        unsigned long n;
        // which of: kmalloc#1, vmalloc#1, page#1, kmalloc#2, vmalloc#2, page#2 fail
        bool fails[6];
    };
    // A specific kind counts only its own attempts, while any counts across kinds in the order
    // they are made. For any with n 5, the first round uses up 1 to 3, the second kmalloc is 4 and
    // the second vmalloc is 5, which is index 4.
    const row rows[] = {
        {alloc_kind::kmalloc, 1, {true, false, false, false, false, false}},
        {alloc_kind::kmalloc, 2, {false, false, false, true, false, false}},
        {alloc_kind::vmalloc, 2, {false, false, false, false, true, false}},
        {alloc_kind::page, 1, {false, false, true, false, false, false}},
        {alloc_kind::any, 3, {false, false, true, false, false, false}},
        {alloc_kind::any, 5, {false, false, false, false, true, false}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(r.fault) << " n " << r.n);
        // Counting starts at this call, so allocations made for earlier rows do not shift the
        // position.
        fail_nth_alloc(r.fault, r.n);
        for (int round = 0; round < 2; ++round) {
            void *k = kmalloc(8, GFP_KERNEL);
            void *v = vmalloc(8);
            page *p = alloc_page(GFP_KERNEL);
            EXPECT_EQ(k == nullptr, r.fails[round * 3 + 0]);
            EXPECT_EQ(v == nullptr, r.fails[round * 3 + 1]);
            EXPECT_EQ(p == nullptr, r.fails[round * 3 + 2]);
            // kfree and vfree accept the null left by an injected failure; the page is released
            // only if there is one.
            kfree(k);
            vfree(v);
            if (p) put_page(p);
        }
        clear_alloc_faults();
    }
}

TEST_F(Memory, AllocationsFromTheNthOnFailUntilCleared)
{
    fail_allocs_from(alloc_kind::kmalloc, 2);
    void *a = kmalloc(8, GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    // The fault persists, unlike the one-shot form: attempt 1 succeeded, and attempts 2 to 6 all
    // fail.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(kmalloc(8, GFP_ATOMIC), nullptr);
    // Only kmalloc is armed, so vmalloc still works in the meantime.
    void *v = vmalloc(8);
    EXPECT_NE(v, nullptr);
    clear_alloc_faults();
    void *b = kmalloc(8, GFP_KERNEL);
    EXPECT_NE(b, nullptr);
    kfree(a);
    kfree(b);
    vfree(v);
}

TEST_F(Memory, FailEachAllocationInTurnUntilTheScenarioRunsClean)
{
    // The pattern tests use for -ENOMEM paths: fail the 1st, 2nd, ... allocation until none fails.
    auto scenario = []() -> int {
        // Each failure path gives back what was obtained before it, in reverse order; TearDown's
        // comparison would expose a path that forgot one.
        void *a = kmalloc(10, GFP_KERNEL);
        if (!a) return -12;
        void *b = vmalloc(10);
        if (!b) {
            kfree(a);
            return -12;
        }
        page *p = alloc_page(GFP_NOIO);
        if (!p) {
            vfree(b);
            kfree(a);
            return -12;
        }
        put_page(p);
        vfree(b);
        kfree(a);
        return 0;
    };
    unsigned long n = 1;
    for (;; ++n) {
        unsigned long injected = alloc_failures_injected();
        fail_nth_alloc(alloc_kind::any, n);
        int rc = scenario();
        clear_alloc_faults();
        // An unchanged counter means the scenario made fewer than n allocations, so the fault
        // never fired. Here n 1 hits kmalloc, 2 vmalloc, 3 the page, and 4 nothing, which ends the
        // loop.
        if (alloc_failures_injected() == injected) {
            EXPECT_EQ(rc, 0);
            break;
        }
        EXPECT_EQ(rc, -12);
    }
    EXPECT_EQ(n, 4u);  // three allocations, each failed once, then a clean run
}

TEST_F(Memory, AttemptsAreCountedByKind)
{
    unsigned long k = alloc_attempts(alloc_kind::kmalloc);
    unsigned long all = alloc_attempts();
    fail_nth_alloc(alloc_kind::kmalloc, 1);
    EXPECT_EQ(kmalloc(1, GFP_KERNEL), nullptr);
    void *p = kmalloc(1, GFP_KERNEL);
    kfree(p);
    // A refused attempt counts like a served one, giving 2. The total over all kinds also rises by
    // exactly 2, so no attempt is counted twice.
    EXPECT_EQ(alloc_attempts(alloc_kind::kmalloc) - k, 2u);
    EXPECT_EQ(alloc_attempts() - all, 2u);
}
