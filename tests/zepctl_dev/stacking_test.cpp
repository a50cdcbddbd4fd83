// The request-function hook on a shared queue: two sessions on two partitions of one disk, the
// hook passed on when sessions leave, and the hand-over of the live-restore driver's queues,
// with a stand-in for that driver's hook placed below or above zepctl_request.

#include <memory>
#include <mutex>
#include <set>

#include "dev_fixture.h"

namespace devtest {
namespace {

// ---- A stand-in for the live-restore driver's hook ---------------------------------------
// It hooks a queue the way that driver does (replacing the submission function under the queue
// lock, not through blk_queue_make_request) and passes every bio on to the function it found.

std::atomic<kern::make_request_fn *> g_restore_saved{nullptr};
std::atomic<long> g_restore_calls{0};

kern::blk_qc_t restore_hook(kern::request_queue *q, kern::bio *b)
{
    g_restore_calls++;
    return g_restore_saved.load()(q, b);
}

void place_restore_hook(kern::request_queue *q)
{
    unsigned long flags;
    kern::spin_lock_irqsave(q->queue_lock, flags);
    g_restore_saved = q->make_request_fn;
    q->make_request_fn = restore_hook;
    kern::spin_unlock_irqrestore(q->queue_lock, flags);
}

// A function of the host with the right signature that no queue ever had: an address the agent
// could forge. If it were ever installed, its calls would show.
std::atomic<kern::make_request_fn *> g_disk_fn{nullptr};
std::atomic<long> g_forged_calls{0};

kern::blk_qc_t never_a_queue_fn(kern::request_queue *q, kern::bio *b)
{
    g_forged_calls++;
    return g_disk_fn.load()(q, b);
}

long g_some_data = 42;

// The submission function of another queue of the host, given through the block layer.
kern::blk_qc_t another_queues_fn(kern::request_queue *q, kern::bio *b)
{
    g_forged_calls++;
    return g_disk_fn.load()(q, b);
}

std::uint64_t addr(kern::make_request_fn *fn) { return reinterpret_cast<std::uint64_t>(fn); }
std::uint64_t addr(const kern::request_queue *q) { return reinterpret_cast<std::uint64_t>(q); }

// Completion routines of writes submitted with a chosen routine.
void endio_complete(kern::bio *b) { kern::complete(static_cast<kern::completion *>(b->bi_private)); }
void endio_background_restore(kern::bio *b) { kern::complete(static_cast<kern::completion *>(b->bi_private)); }

class Stacking : public DevTest {
protected:
    void SetUp() override
    {
        DevTest::SetUp();
        g_restore_calls = 0;
        g_forged_calls = 0;
        g_disk_fn = orig_fn;
        g_restore_saved = orig_fn;
    }

    kern::request_queue *q() const { return disk->queue(); }

    // Follows the chain a bio of the disk takes (queue function, the saved function the hook
    // uses, the restore stand-in's saved function) and tells whether it comes back to a
    // function it passed already: a write would then recurse without end.
    bool chain_loops() const
    {
        kern::make_request_fn *fn = queue_fn(q());
        std::vector<kern::make_request_fn *> seen;
        while (fn && fn != orig_fn) {
            if (std::find(seen.begin(), seen.end(), fn) != seen.end())
                return true;
            seen.push_back(fn);
            if (fn == zepctl_request) {
                kern::make_request_fn *next = nullptr;
                kern::spin_lock(&sess_lock);
                for (session *p = g_sess_head; p && !next; p = p->next)
                    if (ctl_of(p)->sess_prq == q())
                        next = ctl_of(p)->sess_org_request_fn;
                kern::spin_unlock(&sess_lock);
                fn = next;
            } else if (fn == restore_hook) {
                fn = g_restore_saved.load();
            } else {
                return false;
            }
        }
        return false;
    }

    // Installs a session for the partition on a new handle and takes a snapshot, then
    // releases it so that the session tracks without copy-before-write.
    int tracking_session(int partno)
    {
        const int fd = open_ctl();
        EXPECT_EQ(install(fd, partno), 0);
        EXPECT_EQ(take(fd, partno), 0);
        EXPECT_EQ(release(fd, RESULT_BACKUP_DONE), 0);
        EXPECT_EQ(find_session(partno)->status.load(), SESS_TRACKING);
        return fd;
    }

    // A write of one page with the given completion routine, submitted as a file system would.
    int write_with_endio(int partno, kern::sector_t sector, kern::bio_end_io_t *end_io)
    {
        kern::block_device *bdev = kern::blkdev_get_by_dev(disk->devt(partno), kern::FMODE_WRITE, nullptr);
        if (kern::IS_ERR_OR_NULL(bdev))
            return -19;
        kern::bio *b = kern::bio_alloc(kern::GFP_KERNEL, 1);
        kern::page *pg = kern::alloc_page(kern::GFP_KERNEL);
        std::memset(kern::page_address(pg), 0xcd, 4096);
        b->bi_bdev = bdev;
        b->bi_iter.bi_sector = sector;
        EXPECT_EQ(kern::bio_add_page(b, pg, 4096, 0), 4096);
        kern::bio_set_op_attrs(b, kern::REQ_OP_WRITE, 0);
        kern::completion done;
        kern::init_completion(&done);
        b->bi_private = &done;
        b->bi_end_io = end_io;
        kern::submit_bio(b);
        kern::wait_for_completion(&done);
        const int err = b->bi_error;
        kern::bio_put(b);
        kern::__free_page(pg);
        kern::blkdev_put(bdev, kern::FMODE_WRITE);
        return err;
    }
};

// ---- Two sessions on one queue --------------------------------------------------------------

TEST_F(Stacking, EachWriteReachesOnlyItsOwnSessionAndReadsGoStraightThrough)
{
    const int h1 = tracking_session(1);
    const int h2 = tracking_session(2);
    session *s1 = find_session(1);
    session *s2 = find_session(2);
    EXPECT_EQ(queue_fn(q()), zepctl_request);
    // The first session hooked holds the queue's function; the second has none.
    EXPECT_EQ(saved_fn_of(s1), orig_fn);
    EXPECT_EQ(saved_fn_of(s2), nullptr);

    ASSERT_EQ(touch_block(1, 5), 0);
    EXPECT_TRUE(increment_bit(s1, 5));
    EXPECT_EQ(increment_bits(s1), 1u);
    EXPECT_EQ(increment_bits(s2), 0u);
    ASSERT_EQ(touch_block(2, 6), 0);
    EXPECT_TRUE(increment_bit(s2, 6));
    EXPECT_EQ(increment_bits(s2), 1u);
    EXPECT_EQ(increment_bits(s1), 1u);
    // The last block of partition 2 is short (23000 sectors is not a multiple of 128).
    ASSERT_EQ(touch_block(2, P2_LEN / 128), 0);
    EXPECT_TRUE(increment_bit(s2, P2_LEN / 128));

    // Reads of either partition reach the disk and mark nothing.
    std::vector<std::uint8_t> got(8192), want(8192);
    for (int part : {1, 2}) {
        ASSERT_EQ(read_part(part, 128 * 5, got.data(), got.size()), 0);
        ASSERT_TRUE(disk->read_raw((part_start(part) + 128 * 5) * 512, want.data(), want.size()));
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(increment_bits(s1), 1u);
    EXPECT_EQ(increment_bits(s2), 2u);
    // The data written went to the disk.
    ASSERT_TRUE(disk->read_raw((P2_START + 128 * 6) * 512, want.data(), 4096));
    EXPECT_EQ(want[0], 0xab);
    EXPECT_EQ(want[4095], 0xab);

    EXPECT_EQ(ioc(h1, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(ioc(h2, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(queue_fn(q()), orig_fn);
}

// The other session keeps receiving every write while one leaves, in both orders, and the
// queue gets its own function back when the last one leaves.
TEST_F(Stacking, SessionsLeaveInEitherOrderWhileTheOtherKeepsTracking)
{
    for (int first : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "partition " << first << " leaves first");
        const int second = 3 - first;
        const int h1 = tracking_session(1);
        const int h2 = tracking_session(2);
        const int leaving = first == 1 ? h1 : h2;
        const int staying = first == 1 ? h2 : h1;
        session *stay = find_session(second);

        // A writer on the staying partition, before, during and after the other one leaves.
        std::atomic<bool> stop{false};
        std::atomic<int> errors{0};
        std::mutex mu;
        std::set<std::uint64_t> written;
        std::atomic<std::uint64_t> count{0};
        const std::uint64_t blocks = part_len(second) / 128;
        bounded_thread writer([&] {
            for (std::uint64_t i = 0; !stop; ++i) {
                const std::uint64_t b = (i * 7) % blocks;
                if (touch_block(second, b, static_cast<std::uint8_t>(i)) != 0)
                    errors++;
                std::lock_guard<std::mutex> lock(mu);
                written.insert(b);
                count++;
            }
        });
        ASSERT_TRUE(eventually([&] { return count >= 3; }));
        EXPECT_EQ(ioc(leaving, ZEPCTL_IOC_UNINSTALL_DEV), 0);
        EXPECT_EQ(find_session(first), nullptr);
        // Still hooked for the staying session.
        EXPECT_EQ(queue_fn(q()), zepctl_request);
        EXPECT_EQ(saved_fn_of(stay), orig_fn);
        const std::uint64_t at_leave = count;
        ASSERT_TRUE(eventually([&] { return count >= at_leave + 5; }));
        stop = true;
        writer.finish_within(10s, "writer");
        EXPECT_EQ(errors.load(), 0);
        for (std::uint64_t b : written)
            EXPECT_TRUE(increment_bit(stay, b)) << "block " << b;
        EXPECT_EQ(increment_bits(stay), written.size());
        // A write to the partition that has no session any more goes to the disk untracked.
        EXPECT_EQ(touch_block(first, 2, 0x11), 0);
        std::vector<std::uint8_t> raw(4096);
        ASSERT_TRUE(disk->read_raw((part_start(first) + 256) * 512, raw.data(), raw.size()));
        EXPECT_EQ(raw[0], 0x11);

        EXPECT_EQ(ioc(staying, ZEPCTL_IOC_UNINSTALL_DEV), 0);
        EXPECT_EQ(queue_fn(q()), orig_fn);
        EXPECT_EQ(touch_block(second, 1), 0);
        close_ctl(h1);
        close_ctl(h2);
    }
}

// The hook lets go of the session lock while a session handles a write. If the session that
// holds the queue's function leaves meanwhile, the function has passed to a session the scan
// has visited already: the write must still reach the disk, not fail.
TEST_F(Stacking, AWriteInTheHookWhileTheHolderOfTheFunctionLeavesStillReachesTheDisk)
{
    const int h1 = tracking_session(1);   // older: holds the queue's function
    const int h2 = open_ctl();
    ASSERT_EQ(install(h2, 2), 0);
    ASSERT_EQ(take(h2, 2), 0);            // newer, first in the list, holds none
    ASSERT_EQ(saved_fn_of(find_session(1)), orig_fn);

    // The copy-before-write read of the session of partition 2 is held at the disk, so the
    // write stays inside the hook with the session lock dropped.
    disk->hold_completions_if([](const kern::bio *b) { return !kern::op_is_write(kern::bio_op(b)); });
    std::atomic<int> result{1};
    bounded_thread writer([&] { result = touch_block(2, 3, 0x5a); });
    ASSERT_TRUE(disk->wait_held(1));
    EXPECT_EQ(ioc(h1, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    disk->hold_completions(false);
    disk->release_held();
    writer.finish_within(10s, "writer");

    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(kern::log_contains("request process error"));
    std::vector<std::uint8_t> raw(4096);
    ASSERT_TRUE(disk->read_raw((P2_START + 3 * 128) * 512, raw.data(), raw.size()));
    EXPECT_EQ(raw[0], 0x5a);
    EXPECT_EQ(saved_fn_of(find_session(2)), orig_fn);

    EXPECT_EQ(release(h2, RESULT_BACKUP_DONE), 0);
    EXPECT_EQ(ioc(h2, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(queue_fn(q()), orig_fn);
}

// A write to a partition goes through every session of the disk it lies on, also when the
// partition's session leaves while the write waits in the hook for that session's preserving read:
// the whole-disk session, older and so later in the list, still preserves and tracks the block.
TEST_F(Stacking, AWriteReachesAnOlderWholeDiskSessionWhenTheNewerSessionLeavesMeanwhile)
{
    const int hw = open_ctl();
    ASSERT_EQ(testsupport::install_cmd(hw, disk->devt(0)), 0);
    ASSERT_EQ(testsupport::take_cmd(hw, ZEPCTL_IOC_TAKE_SNAPSHOT, static_cast<std::int64_t>(DISK_SECTORS * 512), 0,
                                    nullptr),
              0);
    session *whole = testsupport::find_session(disk->devt(0));
    ASSERT_NE(whole, nullptr);
    const int hp = open_ctl();
    ASSERT_EQ(install(hp, 2), 0);
    ASSERT_EQ(take(hp, 2), 0);

    // The partition's session, first in the list, holds the write in its preserving read.
    disk->hold_completions_if([](const kern::bio *b) { return !kern::op_is_write(kern::bio_op(b)); });
    std::atomic<int> result{1};
    bounded_thread writer([&] { result = touch_block(2, 3, 0x5a); });
    ASSERT_TRUE(disk->wait_held(1));
    bounded_thread uninstall([&] { return ioc(hp, ZEPCTL_IOC_UNINSTALL_DEV); });
    ASSERT_TRUE(eventually([&] { return find_session(2) == nullptr; }));
    disk->hold_completions(false);
    disk->release_held();
    writer.finish_within(10s, "writer");
    uninstall.finish_within(10s, "uninstall");
    EXPECT_EQ(uninstall.result(), 0);
    EXPECT_EQ(result.load(), 0);

    const std::uint64_t block = (P2_START + 3 * 128) / 128;
    EXPECT_TRUE(increment_bit(whole, block));
    const auto queued = testsupport::queued_units(whole);
    EXPECT_TRUE(std::any_of(queued.begin(), queued.end(),
                            [&](const testsupport::queued_unit &u) { return u.start == block * 128; }))
        << "the block's old contents are queued for the whole disk's snapshot";
    EXPECT_EQ(ioc(hw, ZEPCTL_IOC_UNINSTALL_DEV), 0);
}

// A write that its completion routine marks as the restore driver's background write passes
// untracked while that routine's address is set, and is tracked again once a hand-over
// cleared it.
TEST_F(Stacking, BackgroundRestoreWritesPassUntrackedUntilTheHandOver)
{
    const int h = tracking_session(1);
    session *s = find_session(1);
    const int ctl = open_ctl();
    ASSERT_EQ(set_paras(ctl, 0, 0, 0, reinterpret_cast<std::uint64_t>(&endio_background_restore)), 0);

    EXPECT_EQ(write_with_endio(1, 128 * 10, endio_background_restore), 0);
    EXPECT_FALSE(increment_bit(s, 10));
    EXPECT_EQ(write_with_endio(1, 128 * 11, endio_complete), 0);
    EXPECT_TRUE(increment_bit(s, 11));

    std::vector<devqueueinfo> none(1);
    ASSERT_EQ(hand_over(ctl, none, 1, 0), 0);
    EXPECT_EQ(g_autorecovery_address.load(), 0u);
    EXPECT_EQ(write_with_endio(1, 128 * 10, endio_background_restore), 0);
    EXPECT_TRUE(increment_bit(s, 10));
    EXPECT_EQ(ioc(h, ZEPCTL_IOC_UNINSTALL_DEV), 0);
}

// ---- The hand-over ---------------------------------------------------------------------------

// The restore driver hooked the queue first; zepctl hooked on top of it. After the hand-over
// the chain leads from zepctl_request straight to the disk.
TEST_F(Stacking, HandOverSplicesARestoreHookBelowOut)
{
    place_restore_hook(q());
    const int h1 = tracking_session(1);
    const int h2 = tracking_session(2);
    session *s1 = find_session(1);
    session *s2 = find_session(2);
    EXPECT_EQ(queue_fn(q()), zepctl_request);
    EXPECT_EQ(saved_fn_of(s1), restore_hook);
    ASSERT_EQ(touch_block(1, 1), 0);
    EXPECT_EQ(g_restore_calls.load(), 1);
    EXPECT_TRUE(increment_bit(s1, 1));

    // What the restore driver reports, one record per restore session (newest first): the
    // second found the queue hooked by the first and saved nothing.
    const std::vector<devqueueinfo> recs = {
        {addr(q()), 0, addr(zepctl_request)},
        {addr(q()), addr(orig_fn), addr(zepctl_request)},
    };
    const int ctl = open_ctl();
    ASSERT_EQ(hand_over(ctl, recs, 2, 2), 0);
    EXPECT_EQ(queue_fn(q()), zepctl_request);
    EXPECT_EQ(saved_fn_of(s1), orig_fn);
    EXPECT_EQ(saved_fn_of(s2), orig_fn);
    g_restore_calls = 0;
    ASSERT_EQ(touch_block(1, 2), 0);
    ASSERT_EQ(touch_block(2, 2), 0);
    EXPECT_EQ(g_restore_calls.load(), 0);
    EXPECT_TRUE(increment_bit(s1, 2));
    EXPECT_TRUE(increment_bit(s2, 2));

    // The sessions leave; nothing leads into the restore hook any more.
    EXPECT_EQ(ioc(h1, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    ASSERT_EQ(touch_block(2, 3), 0);
    EXPECT_TRUE(increment_bit(s2, 3));
    EXPECT_EQ(ioc(h2, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(queue_fn(q()), orig_fn);
    EXPECT_EQ(g_restore_calls.load(), 0);
}

// zepctl hooked first; the restore driver hooked on top of it.
TEST_F(Stacking, HandOverWithARestoreHookAbove)
{
    struct row {
        const char *name;
        bool restore_put_back;   // the restore driver put zepctl_request back before reporting
    };
    for (const row &r : {row{"put back by the restore driver", true}, row{"still on top", false}}) {
        SCOPED_TRACE(r.name);
        const int h = tracking_session(1);
        session *s = find_session(1);
        place_restore_hook(q());
        EXPECT_EQ(g_restore_saved.load(), zepctl_request);
        g_restore_calls = 0;
        ASSERT_EQ(touch_block(1, 1), 0);
        EXPECT_EQ(g_restore_calls.load(), 1);
        EXPECT_TRUE(increment_bit(s, 1));

        // The restore session saved zepctl_request; the queue had the restore hook.
        const std::vector<devqueueinfo> recs = {{addr(q()), addr(zepctl_request), addr(restore_hook)}};
        if (r.restore_put_back)
            set_queue_fn(q(), zepctl_request);
        const int ctl = open_ctl();
        ASSERT_EQ(hand_over(ctl, recs, 1, 1), 0);
        EXPECT_EQ(queue_fn(q()), zepctl_request);
        EXPECT_EQ(saved_fn_of(s), orig_fn);
        g_restore_calls = 0;
        ASSERT_EQ(touch_block(1, 2), 0);
        EXPECT_EQ(g_restore_calls.load(), 0);
        EXPECT_TRUE(increment_bit(s, 2));
        EXPECT_EQ(ioc(h, ZEPCTL_IOC_UNINSTALL_DEV), 0);
        EXPECT_EQ(queue_fn(q()), orig_fn);
        close_ctl(h);
        close_ctl(ctl);
    }
}

// Saved functions that are not the volume queue's own submission function are ignored: not the
// entry of a function, a function no queue had, another queue's function (also the snapshot
// device's), and the hook itself where it would sit below the hook.
TEST_F(Stacking, ForgedSavedFunctionsAreIgnored)
{
    ASSERT_TRUE(kern::is_function_entry(reinterpret_cast<const void *>(&never_a_queue_fn)));
    std::unique_ptr<kern::request_queue, void (*)(kern::request_queue *)> other(
        kern::blk_alloc_queue(kern::GFP_KERNEL), kern::blk_cleanup_queue);
    ASSERT_NE(other, nullptr);
    kern::blk_queue_make_request(other.get(), another_queues_fn);
    struct row {
        const char *name;
        std::uint64_t saved;
        bool below_only;   // with the restore hook above, this saved function is the true one
    };
    const row forged[] = {
        {"a data address", reinterpret_cast<std::uint64_t>(&g_some_data), false},
        {"inside a function", addr(never_a_queue_fn) + 4, false},
        {"inside zepctl_request", addr(zepctl_request) + 1, false},
        {"a function no queue had", addr(never_a_queue_fn), false},
        {"a wild address", 0xffffffffdeadbee0ull, false},
        {"another queue's function", addr(another_queues_fn), false},
        {"the snapshot device's function", addr(zepssbd_request), false},
        {"the hook itself", addr(zepctl_request), true},
    };
    for (bool above : {false, true}) {
        for (const row &f : forged) {
            if (above && f.below_only)
                continue;
            SCOPED_TRACE(testing::Message() << f.name << (above ? ", restore hook above" : ", restore hook below"));
            int h = -1;
            if (!above) {
                place_restore_hook(q());
                h = tracking_session(1);
            } else {
                h = tracking_session(1);
                place_restore_hook(q());
            }
            session *s = find_session(1);
            const kern::make_request_fn *saved_before = saved_fn_of(s);
            const kern::make_request_fn *queue_before = queue_fn(q());
            const std::vector<devqueueinfo> recs = {
                {addr(q()), f.saved, above ? addr(restore_hook) : addr(zepctl_request)}};
            const int ctl = open_ctl();
            ASSERT_EQ(hand_over(ctl, recs, 1, 1), 0);
            EXPECT_EQ(saved_fn_of(s), saved_before);
            EXPECT_EQ(queue_fn(q()), queue_before);
            g_restore_calls = 0;
            ASSERT_EQ(touch_block(1, 3), 0);
            EXPECT_EQ(g_restore_calls.load(), 1);   // the chain is as it was
            EXPECT_EQ(g_forged_calls.load(), 0);
            EXPECT_TRUE(increment_bit(s, 3));

            // The true record still works afterwards.
            const std::vector<devqueueinfo> good = {
                above ? devqueueinfo{addr(q()), addr(zepctl_request), addr(restore_hook)}
                      : devqueueinfo{addr(q()), addr(orig_fn), addr(zepctl_request)}};
            ASSERT_EQ(hand_over(ctl, good, 1, 1), 0);
            g_restore_calls = 0;
            ASSERT_EQ(touch_block(1, 4), 0);
            EXPECT_EQ(g_restore_calls.load(), 0);
            EXPECT_TRUE(increment_bit(s, 4));
            EXPECT_EQ(ioc(h, ZEPCTL_IOC_UNINSTALL_DEV), 0);
            EXPECT_EQ(queue_fn(q()), orig_fn);
            close_ctl(h);
            close_ctl(ctl);
        }
    }
}

// A record changes only the queue it names, and only the first `count` records count.
TEST_F(Stacking, RecordsApplyOnlyToTheirQueueAndWithinTheCount)
{
    auto other = kern::sim_disk::create_memory("sdb", 65536, {{2048, 32768}});
    ASSERT_TRUE(other);
    place_restore_hook(q());
    const int h = tracking_session(1);
    session *s = find_session(1);
    const int ctl = open_ctl();

    const std::vector<devqueueinfo> elsewhere = {{addr(other->queue()), addr(orig_fn), addr(zepctl_request)}};
    ASSERT_EQ(hand_over(ctl, elsewhere, 1, 1), 0);
    EXPECT_EQ(saved_fn_of(s), restore_hook);
    EXPECT_EQ(queue_fn(other->queue()), orig_fn);

    const std::vector<devqueueinfo> beyond = {{addr(other->queue()), addr(orig_fn), addr(zepctl_request)},
                                              {addr(q()), addr(orig_fn), addr(zepctl_request)}};
    ASSERT_EQ(hand_over(ctl, beyond, 2, 1), 0);
    EXPECT_EQ(saved_fn_of(s), restore_hook);
    g_restore_calls = 0;
    ASSERT_EQ(touch_block(1, 1), 0);
    EXPECT_EQ(g_restore_calls.load(), 1);

    ASSERT_EQ(hand_over(ctl, beyond, 2, 2), 0);
    EXPECT_EQ(saved_fn_of(s), orig_fn);
    EXPECT_EQ(ioc(h, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(queue_fn(q()), orig_fn);
}

// The table stays in force after a hand-over and keeps a finished restore hook out of the chain
// of a session hooked later. A header that is refused changes nothing: neither the table nor
// the end-io address; an empty or missing table does replace it.
TEST_F(Stacking, TheTableInForceIsConsultedAtLaterHooking)
{
    struct row {
        const char *name;
        std::uint32_t size, count;
        long result;
        bool table_kept;
    };
    const row rows[] = {
        {"nothing more", 0, 0, 0, true},   // no second hand-over at all
        {"size above 255", 256, 1, -22, true},
        {"count above size", 1, 2, -22, true},
        {"empty table", 1, 0, 0, false},
        {"no table", 0, 0, -1, false},
    };
    const int ctl = open_ctl();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const row &r = rows[i];
        SCOPED_TRACE(r.name);
        // A restore hook left on the queue, and the table that names it.
        place_restore_hook(q());
        const std::vector<devqueueinfo> recs = {{addr(q()), addr(orig_fn), addr(restore_hook)}};
        ASSERT_EQ(hand_over(ctl, recs, 1, 1), 0);
        EXPECT_EQ(queue_fn(q()), restore_hook);   // no session: nothing spliced yet
        ASSERT_EQ(set_paras(ctl, 0, 0, 0, 0xffffffff81000000ull), 0);
        if (i > 0) {
            std::vector<devqueueinfo> second(std::max<std::uint32_t>(r.size, 1));
            EXPECT_EQ(hand_over(ctl, second, r.size, r.count), r.result);
            EXPECT_EQ(g_autorecovery_address.load(), r.result == -22 ? 0xffffffff81000000ull : 0u);
        }
        g_autorecovery_address = 0;

        const int h = tracking_session(1);
        session *s = find_session(1);
        EXPECT_EQ(queue_fn(q()), zepctl_request);
        EXPECT_EQ(saved_fn_of(s), r.table_kept ? orig_fn : restore_hook);
        g_restore_calls = 0;
        ASSERT_EQ(touch_block(1, 1), 0);
        EXPECT_EQ(g_restore_calls.load(), r.table_kept ? 0 : 1);
        EXPECT_TRUE(increment_bit(s, 1));
        EXPECT_EQ(ioc(h, ZEPCTL_IOC_UNINSTALL_DEV), 0);
        close_ctl(h);
        EXPECT_EQ(queue_fn(q()), r.table_kept ? orig_fn : restore_hook);
        set_queue_fn(q(), orig_fn);
    }
}

// A record may name zepctl_request as the saved function (the restore driver had hooked on top
// of zepctl), but it must never become the function a session passes bios to: the chain would
// lead from zepctl_request back into itself.
TEST_F(Stacking, ARecordNeverMakesTheChainLoopBackIntoTheHook)
{
    place_restore_hook(q());
    const int h = tracking_session(1);
    session *s = find_session(1);
    ASSERT_EQ(saved_fn_of(s), restore_hook);
    const int ctl = open_ctl();
    struct row {
        const char *name;
        std::uint64_t fn;
    };
    for (const row &r : {row{"queue's function", addr(zepctl_request)}, row{"session's saved function", addr(restore_hook)}}) {
        SCOPED_TRACE(r.name);
        const std::vector<devqueueinfo> recs = {{addr(q()), addr(zepctl_request), r.fn}};
        ASSERT_EQ(hand_over(ctl, recs, 1, 1), 0);
        EXPECT_FALSE(chain_loops()) << "a write would now recurse without end";
        if (chain_loops()) {
            // Put the chain back so that the rest of the suite can run.
            kern::spin_lock(&sess_lock);
            ctl_of(s)->sess_org_request_fn = restore_hook;
            kern::spin_unlock(&sess_lock);
        }
        g_restore_calls = 0;
        ASSERT_EQ(touch_block(1, 3), 0);
        EXPECT_EQ(g_restore_calls.load(), 1);
        EXPECT_TRUE(increment_bit(s, 3));
    }
    EXPECT_EQ(ioc(h, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(queue_fn(q()), restore_hook);
    set_queue_fn(q(), orig_fn);
}

// A table entry from an earlier restore, in which the restore driver had hooked on top of
// zepctl, stays in force. When the restore driver hooks the queue again later (the same hook
// function) and a session is hooked after that, applying the old entry would put
// zepctl_request on the queue with no session holding a saved function: every bio of the disk
// would fail. The write must reach the disk and be tracked.
TEST_F(Stacking, AnOldEntryNeverLeavesTheHookWithoutASavedFunction)
{
    const int ctl = open_ctl();
    // First restore, on top of a tracking session; it puts zepctl_request back and reports.
    int h = tracking_session(1);
    place_restore_hook(q());
    set_queue_fn(q(), zepctl_request);
    const std::vector<devqueueinfo> recs = {{addr(q()), addr(zepctl_request), addr(restore_hook)}};
    ASSERT_EQ(hand_over(ctl, recs, 1, 1), 0);
    EXPECT_EQ(ioc(h, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    close_ctl(h);
    ASSERT_EQ(queue_fn(q()), orig_fn);

    // A second restore hooks the disk; then a session takes its first snapshot.
    place_restore_hook(q());
    ASSERT_EQ(g_restore_saved.load(), orig_fn);
    h = tracking_session(1);
    session *s = find_session(1);
    EXPECT_EQ(queue_fn(q()), zepctl_request);
    EXPECT_NE(saved_fn_of(s), nullptr) << "the queue is hooked and no session holds its function";
    g_restore_calls = 0;
    EXPECT_EQ(touch_block(1, 6, 0x5e), 0);
    EXPECT_EQ(g_restore_calls.load(), 1);
    EXPECT_TRUE(increment_bit(s, 6));
    std::vector<std::uint8_t> raw(4096);
    ASSERT_TRUE(disk->read_raw((P1_START + 6 * 128) * 512, raw.data(), raw.size()));
    EXPECT_EQ(raw[0], 0x5e);
    EXPECT_EQ(ioc(h, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(queue_fn(q()), restore_hook);
    set_queue_fn(q(), orig_fn);
}

// zepctl hooked, the restore driver hooked on top of it, then a second session of zepctl on
// the same disk takes its first snapshot: the queue is already hooked by zepctl, so the new
// session must not become a second holder of a saved function (that function, the restore hook,
// leads back into zepctl_request).
TEST_F(Stacking, HookingAgainAboveAnotherDriverDoesNotLoop)
{
    const int h1 = tracking_session(1);
    place_restore_hook(q());
    ASSERT_EQ(g_restore_saved.load(), zepctl_request);
    const int h2 = tracking_session(2);
    session *s1 = find_session(1);
    session *s2 = find_session(2);
    const bool loops = chain_loops();
    EXPECT_FALSE(loops) << "a write would now recurse without end";
    if (loops) {
        // Take the second session's saved function away so that the rest can run.
        kern::spin_lock(&sess_lock);
        ctl_of(s2)->sess_org_request_fn = nullptr;
        kern::spin_unlock(&sess_lock);
        set_queue_fn(q(), restore_hook);
    }
    for (int part : {1, 2}) {
        SCOPED_TRACE(part);
        g_restore_calls = 0;
        EXPECT_EQ(touch_block(part, 8), 0);
        EXPECT_EQ(g_restore_calls.load(), 1);
        EXPECT_TRUE(increment_bit(part == 1 ? s1 : s2, 8));
    }
    EXPECT_EQ(ioc(h2, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(ioc(h1, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    set_queue_fn(q(), orig_fn);
}

}  // namespace
}  // namespace devtest
