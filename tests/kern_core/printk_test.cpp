// The kernel log.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kern/printk.h"

using namespace kern;

// Writes messages through printk and its helpers, then checks what the kernel log holds. The log
// is shared, so each test clears it first and only then compares its text or counts matches.
TEST(Printk, LevelsAreStrippedAndTheLogIsSearchable)
{
    log_clear();
    // The result counts the text without its level prefix: 14 for the name, 2 for the colon and
    // space, 5 for qz106 and 1 for the newline.
    EXPECT_EQ(printk(KERN_ERR "%s: qz%d\n", "zepctl_request", 106), 22);
    printk(KERN_INFO "plain line\n");
    pr_warn("warned %u\n", 3u);
    EXPECT_EQ(log_text(), "zepctl_request: qz106\nplain line\nwarned 3\n");
    EXPECT_TRUE(log_contains("qz106"));
    EXPECT_FALSE(log_contains("\001"));
    EXPECT_EQ(log_count("line"), 1u);
    log_clear();
    EXPECT_EQ(log_text(), "");
    EXPECT_FALSE(log_contains("qz106"));
}

TEST(Printk, LinesWithoutNewlineEndUnlessContinued)
{
    log_clear();
    printk("first");
    printk("second\n");
    printk("a");
    // KERN_CONT keeps the open line going, whereas the plain printk of "second" above first ended
    // the line before it.
    printk(KERN_CONT "b");
    pr_cont("c\n");
    EXPECT_EQ(log_text(), "first\nsecond\nabc\n");
}

TEST(Printk, CountsOccurrences)
{
    log_clear();
    for (int i = 0; i < 5; ++i) printk("%s: down the sema failed.\n", "getdiskdata");
    EXPECT_EQ(log_count("down the sema failed."), 5u);
    EXPECT_EQ(log_count("nothing"), 0u);
}

TEST(Printk, ConcurrentWritersKeepWholeLines)
{
    log_clear();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 500; ++i) printk("thread %d line %d\n", t, i);
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(log_count("\n"), 2000u);
    EXPECT_EQ(log_count("thread 3 line 499\n"), 1u);
}
