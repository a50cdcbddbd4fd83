// Submission: partition remapping, the queue's current submission function, nested
// submissions, end-of-device checks, and the queue's reference counting and clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "block_helpers.h"
#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/genhd.h"
#include "kern/mm.h"

namespace {

using namespace kern;
using blk_test::open_bdev;
using blk_test::page_bio;

// Follows bios from submission to completion, mostly by replacing the queue's make_request_fn with
// hooks that log what they receive in the shared g_hooks and pass it on to the disk's own
// function. The Submit fixture saves that function in g_hooks.next before a test installs a hook
// and restores it afterwards. Hooks see a bio after partition remapping, so the logged sectors and
// devices are those of the whole disk. The Queue tests build queues by hand instead, to control
// references, clean-up and the recorded function directly.
constexpr sector_t PART_START = 2048;
constexpr sector_t PART_LEN = 4096;

// What the test hooks saw; the hooks pass every bio on to the disk's own function.
struct hook_log {
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<sector_t> sectors;
    std::vector<block_device *> bdevs;
    // The hooks call this unchecked, so it must be set before one of them is installed.
    make_request_fn *next = nullptr;
    bio *nested = nullptr;  // submitted from inside the hook when the outer bio passes

    // Reads the bio: only while the hook still owns it (before passing it on).
    void add(const std::string &e, bio *b) { add(e, b->bi_iter.bi_sector, b->bi_bdev); }
    // Takes plain values so that a hook can still log after it has passed the bio on and may no
    // longer read it.
    void add(const std::string &e, sector_t sector, block_device *bdev)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
        sectors.push_back(sector);
        bdevs.push_back(bdev);
    }
};
hook_log g_hooks;

blk_qc_t hook_a(request_queue *q, bio *b)
{
    g_hooks.add("a", b);
    return g_hooks.next(q, b);
}

blk_qc_t hook_b(request_queue *q, bio *b)
{
    g_hooks.add("b", b);
    return g_hooks.next(q, b);
}

// Submits the nested bio from inside the outer one's submission function. generic_make_request
// only queues it at that point, so this hook is entered again, with b equal to inner, after the
// outer call has returned.
blk_qc_t hook_nest(request_queue *q, bio *b)
{
    bio *inner = g_hooks.nested;
    // Without the comparison the inner bio would submit itself again when its own turn came.
    if (inner && b != inner) {
        g_hooks.add("outer enter", b);
        generic_make_request(inner);
        g_hooks.add("outer after submitting the inner bio", b);
        const sector_t sector = b->bi_iter.bi_sector;
        block_device *bdev = b->bi_bdev;
        blk_qc_t r = g_hooks.next(q, b);  // the bio belongs to the disk from here on
        g_hooks.add("outer exit", sector, bdev);
        return r;
    }
    g_hooks.add("inner enter", b);
    return g_hooks.next(q, b);
}

// Changes the function under the queue's lock with interrupts off. A call already inside the old
// function finishes there; later submissions take the new one.
void set_fn(request_queue *q, make_request_fn *fn)
{
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    q->make_request_fn = fn;
    spin_unlock_irqrestore(q->queue_lock, flags);
}

class Submit : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Partition 1 covers sectors 2048 to 6143 and partition 2 the 1000 sectors from 6144, so
        // the disk goes on well past both.
        disk = sim_disk::create_memory("sdb", 16384, {{PART_START, PART_LEN}, {PART_START + PART_LEN, 1000}});
        ASSERT_TRUE(disk);
        std::lock_guard<std::mutex> g(g_hooks.lock);
        g_hooks.events.clear();
        g_hooks.sectors.clear();
        g_hooks.bdevs.clear();
        // Read while the disk's own function is still installed; saved after a set_fn, it would be
        // the hook, which would then call itself.
        g_hooks.next = disk->queue()->make_request_fn;
        g_hooks.nested = nullptr;
    }
    void TearDown() override
    {
        if (disk) set_fn(disk->queue(), g_hooks.next);
    }
    std::unique_ptr<sim_disk> disk;
};

TEST_F(Submit, PartitionWriteIsRemappedAndTakesTheFunctionTheQueueHasAtSubmission)
{
    open_bdev part(disk->devt(1));
    open_bdev whole(disk->devt(0));
    ASSERT_TRUE(part);
    ASSERT_TRUE(whole);
    request_queue *q = disk->queue();

    set_fn(q, hook_a);
    page_bio first(part.get(), REQ_OP_WRITE, 10, 1, 0xA1);
    EXPECT_EQ(first.run(), 0);
    set_fn(q, hook_b);
    page_bio second(part.get(), REQ_OP_WRITE, 20, 1, 0xB2);
    EXPECT_EQ(second.run(), 0);

    ASSERT_EQ(g_hooks.events, (std::vector<std::string>{"a", "b"}));
    // Sector 10 of the partition becomes 2048 + 10 = 2058 on the disk; the raw reads below check
    // the same place on the medium.
    EXPECT_EQ(g_hooks.sectors[0], PART_START + 10);
    EXPECT_EQ(g_hooks.sectors[1], PART_START + 20);
    EXPECT_EQ(g_hooks.bdevs[0], whole.get()) << "the bio names the whole disk after remapping";
    EXPECT_EQ(part->bd_contains, whole.get());

    std::vector<unsigned char> raw(PAGE_SIZE);
    ASSERT_TRUE(disk->read_raw((PART_START + 10) * 512, raw.data(), raw.size()));
    EXPECT_EQ(raw, std::vector<unsigned char>(PAGE_SIZE, 0xA1));
    ASSERT_TRUE(disk->read_raw((PART_START + 20) * 512, raw.data(), raw.size()));
    EXPECT_EQ(raw, std::vector<unsigned char>(PAGE_SIZE, 0xB2));
}

TEST_F(Submit, WholeDiskBioKeepsItsSector)
{
    open_bdev whole(disk->devt(0));
    set_fn(disk->queue(), hook_a);
    page_bio w(whole.get(), REQ_OP_READ, 10, 1);
    EXPECT_EQ(w.run(), 0);
    ASSERT_EQ(g_hooks.sectors.size(), 1u);
    EXPECT_EQ(g_hooks.sectors[0], 10u);
}

TEST_F(Submit, NestedSubmissionRunsAfterTheOuterFunctionReturned)
{
    open_bdev part(disk->devt(1));
    ASSERT_TRUE(part);
    page_bio inner(part.get(), REQ_OP_READ, 64, 1);
    page_bio outer(part.get(), REQ_OP_WRITE, 8, 1);
    g_hooks.nested = inner.get();
    set_fn(disk->queue(), hook_nest);

    outer.submit();
    EXPECT_EQ(outer.wait(), 0);
    EXPECT_EQ(inner.wait(), 0);
    // The inner bio was submitted before the outer one went to the disk, yet its entry comes last,
    // since a nested submission waits for the running function to return.
    EXPECT_EQ(g_hooks.events, (std::vector<std::string>{"outer enter", "outer after submitting the inner bio",
                                                         "outer exit", "inner enter"}));
    EXPECT_EQ(g_hooks.sectors.back(), PART_START + 64) << "the nested bio was remapped when submitted";
}

// One read of pages pages at sector of partition partno, where 0 is the whole disk; expect is 0 or
// the negative error.
struct eod_case {
    int partno;
    sector_t sector;
    unsigned pages;
    int expect;
};

class SubmitEnd : public Submit, public ::testing::WithParamInterface<eod_case> {};

TEST_P(SubmitEnd, BioBeyondTheEndOfItsDeviceFailsWithEio)
{
    const eod_case c = GetParam();
    open_bdev dev(disk->devt(c.partno));
    ASSERT_TRUE(dev);
    page_bio b(dev.get(), REQ_OP_READ, c.sector, c.pages);
    EXPECT_EQ(b.run(), c.expect);
    // An accepted bio counts as one read whatever its size, so the two-page case also gives 1.
    EXPECT_EQ(disk->counters().reads, c.expect ? 0u : 1u) << "a refused bio never reaches the disk";
}

// A page is 8 sectors. In partition 1 a read at 4088 ends exactly at 4096 and passes, while one at
// 4089 would end at 4097 and fails. Partition 2 has its edge at 992 + 8 = 1000, and on the whole
// disk two pages fit at 16368 but not at 16376.
INSTANTIATE_TEST_SUITE_P(Ends, SubmitEnd,
                         ::testing::Values(eod_case{1, PART_LEN - 8, 1, 0}, eod_case{1, PART_LEN - 7, 1, -5},
                                           eod_case{1, PART_LEN, 1, -5}, eod_case{2, 992, 1, 0},
                                           eod_case{2, 993, 1, -5}, eod_case{0, 16384 - 16, 2, 0},
                                           eod_case{0, 16384 - 8, 2, -5}));

TEST_F(Submit, BioForAClosedDeviceFails)
{
    // bdget gives a reference to the block device without opening it, which is why the bio is
    // refused; bdput returns that reference.
    block_device *bdev = bdget(disk->devt(1));
    ASSERT_NE(bdev, nullptr);
    page_bio b(bdev, REQ_OP_READ, 0, 1);
    EXPECT_EQ(b.run(), -5);
    bdput(bdev);
}

TEST_F(Submit, SubmitBioWaitReturnsTheError)
{
    open_bdev whole(disk->devt(0));
    disk->inject_error(REQ_OP_WRITE, 0, 8);
    bio *b = bio_alloc(GFP_KERNEL, 1);
    page *pg = alloc_page(GFP_KERNEL);
    b->bi_bdev = whole.get();
    bio_set_op_attrs(b, REQ_OP_WRITE, 0);
    bio_add_page(b, pg, PAGE_SIZE, 0);
    EXPECT_EQ(submit_bio_wait(b), -5);
    // submit_bio_wait leaves the caller's references alone even on error, so both the bio and its
    // page are released here.
    bio_put(b);
    put_page(pg);
}

TEST(BlockRw, SyncIoSplitsAtTheQueueLimitsAndRoundTrips)
{
    auto disk = sim_disk::create_memory("sdrw", 8192, {{100, 4000}});
    ASSERT_TRUE(disk);
    disk->set_max_segments(3);
    open_bdev part(disk->devt(1));
    // Ten pages and 1024 bytes occupy 11 pages, which at three segments a bio take four bios. The
    // length is a whole number of 512-byte sectors, unlike the 100 bytes refused at the end.
    auto data = blk_test::pattern(10 * PAGE_SIZE + 1024, 3);
    ASSERT_EQ(blkdev_rw_sync(part.get(), REQ_OP_WRITE, 5, data.data(), data.size()), 0);
    EXPECT_EQ(disk->counters().writes, 4u) << "3 + 3 + 3 + 2 pages";
    std::vector<unsigned char> back(data.size());
    ASSERT_EQ(blkdev_rw_sync(part.get(), REQ_OP_READ, 5, back.data(), back.size()), 0);
    EXPECT_EQ(back, data);
    std::vector<unsigned char> raw(data.size());
    disk->read_raw((100 + 5) * 512, raw.data(), raw.size());
    EXPECT_EQ(raw, data);
    EXPECT_EQ(blkdev_rw_sync(part.get(), REQ_OP_READ, 0, back.data(), 100), -EINVAL);
}

// A queue with a submission function that blocks until released, on a gendisk of its own.
struct blocking_queue {
    // A make_request_fn is a plain function pointer with no context argument, so the state is
    // static and a test must reset it before use.
    static inline std::atomic<int> entered{0};
    static inline std::atomic<bool> release{false};
    // Counts the entry before it blocks, so entered == 1 tells a test that a submission is inside.
    // It completes the bio itself once released.
    static blk_qc_t fn(request_queue *, bio *b)
    {
        entered++;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bio_endio(b);
        return BLK_QC_T_NONE;
    }
};

// Holds one submission inside the queue's function while another thread cleans the queue up. Three
// references matter: the one from blk_alloc_queue, which clean-up gives up, the disk's, and the
// extra one taken here, which keeps the queue valid until the end.
TEST(Queue, ReferencesKeepTheQueueAndCleanupWaitsForRunningSubmissions)
{
    blocking_queue::entered = 0;
    blocking_queue::release = false;
    const long objects_before = mem_usage_now().kmalloc_objects;

    int major = register_blkdev(0, "blkq");
    ASSERT_GT(major, 0);
    request_queue *q = blk_alloc_queue(GFP_KERNEL);
    ASSERT_NE(q, nullptr);
    // queue_lock is a pointer, and a new queue starts with it aimed at its built-in lock.
    EXPECT_EQ(q->queue_lock, &q->__queue_lock);
    blk_queue_make_request(q, blocking_queue::fn);
    EXPECT_EQ(queue_max_sectors(q), BLK_SAFE_MAX_SECTORS);
    EXPECT_EQ(queue_max_segments(q), BLK_MAX_SEGMENTS);
    EXPECT_EQ(queue_logical_block_size(q), 512);
    gendisk *disk = alloc_disk(1);
    disk->major = major;
    std::snprintf(disk->disk_name, DISK_NAME_LEN, "blkq0");
    disk->queue = q;
    set_capacity(disk, 1024);
    add_disk(disk);

    block_device *bdev = blkdev_get_by_dev(MKDEV(major, 0), FMODE_READ, nullptr);
    ASSERT_FALSE(IS_ERR(bdev));
    page_bio first(bdev, REQ_OP_READ, 0, 1);
    std::thread submitter([&] { first.submit(); });
    ASSERT_TRUE(blk_test::eventually([] { return blocking_queue::entered.load() == 1; }));

    // Has to come before the cleaner starts, as a dying queue gives out no more references.
    ASSERT_TRUE(blk_get_queue(q));  // an opener's reference
    std::atomic<bool> cleaned{false};
    std::thread cleaner([&] {
        blk_cleanup_queue(q);
        cleaned = true;
    });
    // The queue is marked dying before clean-up waits, so this shows the cleaner is under way; the
    // sleep then gives it time to return early if it did not wait.
    ASSERT_TRUE(blk_test::eventually([&] { return blk_queue_dying(q); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(cleaned.load()) << "clean-up waits for the running submission function";
    EXPECT_FALSE(blk_get_queue(q)) << "no new references on a dying queue";
    // Must precede both joins: the submitter loops until it sees this, and the cleaner waits for
    // the submitter.
    blocking_queue::release = true;
    submitter.join();
    cleaner.join();
    EXPECT_TRUE(cleaned.load());
    EXPECT_EQ(first.wait(), 0);

    page_bio late(bdev, REQ_OP_READ, 0, 1);
    EXPECT_EQ(late.run(), -5) << "bios for a cleaned-up queue fail";
    // Still 1 from the first bio, so the late one was refused before it reached the function.
    EXPECT_EQ(blocking_queue::entered.load(), 1);

    blkdev_put(bdev, FMODE_READ);
    del_gendisk(disk);
    put_disk(disk);  // the disk's own queue reference goes with it
    // Measured after the disk and its reference are gone, so the drop of exactly one object below
    // is the queue itself.
    const long with_queue = mem_usage_now().kmalloc_objects;
    blk_put_queue(q);  // the opener's reference was the last
    EXPECT_EQ(mem_usage_now().kmalloc_objects, with_queue - 1);
    unregister_blkdev(major, "blkq");
    // Only the two page_bios' bios are still allocated.
    EXPECT_EQ(mem_usage_now().kmalloc_objects, objects_before + 2);
}

// Never called here; only its address is compared.
blk_qc_t hook_fn(request_queue *, bio *) { return BLK_QC_T_NONE; }

TEST(Queue, RemembersTheFunctionItsOwnDriverGaveItThroughHooks)
{
    request_queue *a = blk_alloc_queue(GFP_KERNEL);
    request_queue *b = blk_alloc_queue(GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(blk_queue_own_make_request_fn(a, blocking_queue::fn)) << "no function before set-up";
    blk_queue_make_request(a, blocking_queue::fn);
    blk_queue_make_request(b, hook_fn);
    // Assigned directly and not through blk_queue_make_request, so the current function changes
    // while the recorded one stays blocking_queue::fn. The checks below tell the two apart.
    a->make_request_fn = hook_fn;  // a driver hooks the queue
    EXPECT_TRUE(blk_queue_own_make_request_fn(a, blocking_queue::fn));
    EXPECT_FALSE(blk_queue_own_make_request_fn(a, hook_fn)) << "another queue's function, now also a's current one";
    EXPECT_FALSE(blk_queue_own_make_request_fn(b, blocking_queue::fn));
    // A null function or a null queue simply gives false.
    EXPECT_FALSE(blk_queue_own_make_request_fn(a, nullptr));
    EXPECT_FALSE(blk_queue_own_make_request_fn(nullptr, blocking_queue::fn));
    blk_cleanup_queue(a);
    blk_cleanup_queue(b);
}

}  // namespace
