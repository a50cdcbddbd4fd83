// Sessions, bitmaps, the snapshot lifecycle and the tracking chain across cycles.
#include "zep_fixture.h"

namespace zeptest {
namespace {

// Fill bytes for the 16-byte backup ids. The fixture's release() repeats the byte over the whole
// uuid, so one byte read back tells which backup became the parent.
constexpr std::uint8_t U1 = 0x11;
constexpr std::uint8_t U2 = 0x22;

class Lifecycle : public ZepTest {
protected:
    // The base set-up must run first, because make_disk() attaches its disk to the host prepared
    // there. The last 100 sectors lie beyond both partitions.
    void SetUp() override
    {
        ZepTest::SetUp();
        // Partition 1: 64 blocks at sector 2048; partition 2: 32 blocks right after it.
        make_disk(2048 + 8192 + 4096 + 100, {{2048, 8192}, {2048 + 8192, 4096}});
    }

    // Changes only the first 4096 bytes (8 sectors) of a 128-sector block, which is enough to mark
    // the whole block. Block 9, for example, starts at sector 1152 of the partition.
    void write_block(int partno, std::uint64_t block, std::uint8_t value)
    {
        std::vector<std::uint8_t> data(4096, value);
        ASSERT_EQ(write_dev(partno, block * 128, data.data(), data.size()), 0);
    }

    kern::request_queue *queue() { return disk->queue(); }
};

TEST_F(Lifecycle, FreshSessionTakesAFullSnapshotAndPublishesItsDevice)
{
    session *s = add_session(disk->devt(1));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->status, SESS_INIT);
    // Saved before the first take, while the queue still has the disk's own function, so the end
    // of the test can show that removing the session puts it back.
    kern::make_request_fn *disk_fn = queue()->make_request_fn;

    volinfo vi = take(s);
    EXPECT_EQ(vi.mode, VOLMODE_NO_INCREMENT);
    EXPECT_EQ(vi.size4bit, 65536u);
    EXPECT_EQ(vi.volume_len, 8192 * 512);
    EXPECT_EQ(vi.start_pos, 2048u * 512);
    // 8192 sectors / 128 per block = 64 blocks, and at one bit per block that makes 8 bytes.
    EXPECT_EQ(vi.bitmap_len, 8u);
    EXPECT_EQ(vi.zepssbd_major, zepssbd_major.load());
    EXPECT_NE(vi.zepssbd_minor, 0u);
    const std::uint8_t zero[16] = {};
    // No backup has completed yet, so there is no parent to name and the uuid stays zero.
    EXPECT_EQ(std::memcmp(vi.uuid, zero, 16), 0);
    EXPECT_EQ(s->status, SESS_SNAPSHOT);
    EXPECT_EQ(queue()->make_request_fn, &zepctl_request);

    // The snapshot device has the volume's size and the session's minor.
    kern::block_device *bdev = kern::bdget(snapshot_dev(s));
    ASSERT_NE(bdev, nullptr);
    ASSERT_EQ(kern::blkdev_get(bdev, kern::FMODE_READ, nullptr), 0);
    EXPECT_EQ(kern::get_capacity(bdev->bd_disk), 8192u);
    EXPECT_EQ(std::string(bdev->bd_disk->disk_name), "zepssbd" + std::to_string(vi.zepssbd_minor));
    EXPECT_TRUE(kern::bdev_read_only(bdev));   // read-only snapshot: mode was not 0
    // The handle has to go before the release below: a release while the snapshot device is open
    // returns -16.
    kern::blkdev_put(bdev, kern::FMODE_READ);

    // A second take returns -17 and the same volinfo.
    int ret = 0;
    volinfo again = take(s, 1, 0, &ret);
    EXPECT_EQ(ret, -17);
    EXPECT_EQ(std::memcmp(&again, &vi, sizeof(vi)), 0);

    EXPECT_EQ(release(s, RESULT_BACKUP_DONE, U1), 0);
    EXPECT_EQ(s->status, SESS_TRACKING);
    // Release takes the snapshot device away, but the session goes on tracking. The queue is
    // checked against the disk's function only after the session is removed.
    EXPECT_EQ(kern::bdget(snapshot_dev(s)), nullptr);
    remove_session(s);
    EXPECT_EQ(queue()->make_request_fn, disk_fn);
}

// With onlytrack set before the take, the take still succeeds but reports minor 0, and no block
// device is made for the session.
TEST_F(Lifecycle, OnlyTrackSessionHasNoDevice)
{
    session *s = add_session(disk->devt(1));
    s->onlytrack = 1;
    volinfo vi = take(s);
    EXPECT_EQ(vi.zepssbd_minor, 0u);
    EXPECT_EQ(sess_hasbd(s), 0);
}

struct geometry_case {
    kern::sector_t disk_sectors;
    std::vector<kern::disk_partition> parts;
    int partno;
    std::uint64_t start_pos;
    std::int64_t volume_len;
    std::uint32_t bitmap_len;
};

// Derives from ZepTest and not from Lifecycle, since each case attaches a disk of its own layout
// and must not get the two-partition disk first.
class Geometry : public ZepTest, public ::testing::WithParamInterface<geometry_case> {};

TEST_P(Geometry, VolumeIsSizedFromItsDevice)
{
    const geometry_case &g = GetParam();
    make_disk(g.disk_sectors, g.parts);
    session *s = add_session(disk->devt(g.partno));
    volinfo vi = take(s, 1, g.volume_len);
    EXPECT_EQ(vi.start_pos, g.start_pos);
    EXPECT_EQ(vi.volume_len, g.volume_len);
    EXPECT_EQ(vi.bitmap_len, g.bitmap_len);
    EXPECT_EQ(s->sect_start * 512, g.start_pos);
}

// Both divisions round up. 1000 and 1024 sectors each need 8 blocks, so 1 byte; 1025 sectors need
// a ninth block and so a second byte. 1000000 sectors give 7812.5, so 7813 blocks, and 7813 / 8 =
// 976.6 gives 977 bytes.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Geometry,
    ::testing::Values(geometry_case{1000, {}, 0, 0, 1000 * 512, 1}, geometry_case{1024, {}, 0, 0, 1024 * 512, 1},
                      geometry_case{1025, {}, 0, 0, 1025 * 512, 2},
                      geometry_case{2048 + 1000000, {{2048, 1000000}}, 1, 2048 * 512, 1000000LL * 512, 977}));

TEST_F(Lifecycle, BackupDoneMovesTheChainForward)
{
    session *s = add_session(disk->devt(1));
    take(s);
    write_block(1, 3, 0xA1);
    write_block(1, 9, 0xA2);
    // Counts changed blocks, not bytes or requests; the two writes fall in different blocks.
    EXPECT_EQ(s->core->sess_change_count, 2u);
    ASSERT_EQ(release(s, RESULT_BACKUP_DONE, U1), 0);

    volinfo vi = take(s);
    EXPECT_EQ(vi.mode, VOLMODE_INCREMENT);
    EXPECT_EQ(vi.uuid[0], U1);
    // Looking at the last byte as well as the first shows that the id was copied in full length.
    EXPECT_EQ(vi.uuid[15], U1);
    auto bm = increment_bitmap(s);
    EXPECT_TRUE(bit_set(bm, 3));
    EXPECT_TRUE(bit_set(bm, 9));
    // Block 3 is bit 3 of byte 0 and block 9 is bit 1 of byte 1, so exactly two bytes are
    // non-zero. A stray mark in another byte would raise the count.
    EXPECT_EQ(std::count_if(bm.begin(), bm.end(), [](std::uint8_t b) { return b != 0; }), 2);

    // The chain is verifiable while tracking.
    volinfo verify{};
    EXPECT_EQ(get_verifyinfo(s, &verify), 0);
    EXPECT_EQ(verify.uuid[0], U1);
    EXPECT_EQ(verify.volume_len, 8192 * 512);
}

// Any release that is not a completed backup keeps the blocks of its cycle for the next
// incremental backup, relative to the unchanged parent.
class Fold : public Lifecycle, public ::testing::WithParamInterface<std::int32_t> {};

// Cycle 1 completes and makes U1 the parent. Block 5 changes in cycle 2, which does not complete,
// and block 40 changes between cycles. The third take must report both, because the last good
// backup holds neither.
TEST_P(Fold, BlocksOfAFailedCycleStayInTheNextIncrement)
{
    session *s = add_session(disk->devt(1));
    take(s);
    ASSERT_EQ(release(s, RESULT_BACKUP_DONE, U1), 0);
    take(s);
    write_block(1, 5, 1);   // changed during cycle 2, whose backup fails
    // U2 is handed in with the failing result and must be ignored: the next take still names U1 as
    // parent.
    ASSERT_EQ(release(s, GetParam(), U2), 0);
    write_block(1, 40, 2);   // changed while tracking
    volinfo vi = take(s);
    EXPECT_EQ(vi.mode, VOLMODE_INCREMENT);
    EXPECT_EQ(vi.uuid[0], U1);
    auto bm = increment_bitmap(s);
    EXPECT_TRUE(bit_set(bm, 5));
    EXPECT_TRUE(bit_set(bm, 40));
}

// The two bare numbers, one positive and one negative, show that results other than the named
// failure also keep the chain.
INSTANTIATE_TEST_SUITE_P(Results, Fold, ::testing::Values(RESULT_BACKUP_FAILED, 7, -9));

TEST_F(Lifecycle, ResetBreaksTheChainAndTellsTheAgent)
{
    session *s = add_session(disk->devt(1));
    take(s);
    ASSERT_EQ(release(s, RESULT_BACKUP_DONE, U1), 0);
    // A reset is accepted while the session is only tracking, with no snapshot to release.
    ASSERT_EQ(release(s, RESULT_RESET), 0);
    EXPECT_EQ(s->status, SESS_INIT);
    EXPECT_EQ(s->core->request_status, REQ_SESSION_RESET);
    readbuf msg{};
    ASSERT_EQ(core_read(s, &msg, sizeof(msg)), 24);
    // The reset notice is told apart by a negative position, read here as signed, and by
    // READBUF_CONTROL in buf.
    EXPECT_EQ(static_cast<std::int64_t>(msg.start_pos), -4);
    EXPECT_EQ(msg.buf, READBUF_CONTROL);

    volinfo vi = take(s);
    EXPECT_EQ(vi.mode, VOLMODE_NO_INCREMENT);
    EXPECT_EQ(vi.uuid[0], 0);
}

TEST_F(Lifecycle, TrackingSessionWhoseVolumeChangedStartsAgain)
{
    session *s = add_session(disk->devt(1));
    take(s);
    ASSERT_EQ(release(s, RESULT_BACKUP_DONE, U1), 0);
    // Half of the 8192 sectors the session was tracking. The length no longer matches, so the old
    // increment cannot describe the volume: the session falls back to INIT and the same call still
    // succeeds, as a full snapshot.
    volinfo vi = take(s, 1, 4096 * 512);
    EXPECT_TRUE(kern::log_contains("take_snapshot: Set the session status to INIT\n"));
    EXPECT_EQ(vi.mode, VOLMODE_NO_INCREMENT);
}

TEST_F(Lifecycle, BitmapOperationsCheckStateAndLength)
{
    session *s = add_session(disk->devt(1));
    std::vector<std::uint8_t> bm(8);
    // Before the first take the session is in SESS_INIT and even a correct length of 8 is refused.
    // get_verifyinfo() has its own code for this, -2.
    EXPECT_EQ(get_incrementbitmap(s, bm.data(), 8, nullptr), -22);
    EXPECT_EQ(set_exceptionbitmap(s, bm.data(), 8), -22);
    volinfo verify{};
    EXPECT_EQ(get_verifyinfo(s, &verify), -2);

    take(s);   // from SESS_INIT: no old increment
    EXPECT_EQ(get_incrementbitmap(s, bm.data(), 8, nullptr), -1);
    EXPECT_EQ(get_snapshotbitmap(s, bm.data(), 8), -1);
    EXPECT_TRUE(kern::log_contains("get_snapshotbitmap: The device is not in snapshot status.\n"));
    EXPECT_EQ(set_exceptionbitmap(s, bm.data(), 7), -22);
    EXPECT_EQ(set_exceptionbitmap(s, bm.data(), 8), 0);
    EXPECT_EQ(s->core->flush_status, 1u);
    // Address 16 is not a usable agent buffer. State and length are right here, so the call gets
    // as far as the copy and returns -13.
    EXPECT_EQ(set_exceptionbitmap(s, reinterpret_cast<void *>(16), 8), -13);
    ASSERT_EQ(release(s, RESULT_BACKUP_DONE, U1), 0);

    // Two things differ from the first take: mode is 0, and a completed cycle lies behind it, so
    // there is now an old increment to fetch.
    take(s, 0);   // writable snapshot
    // A wrong length gives different codes: -1 for the increment bitmap, -22 for the snapshot
    // bitmap.
    EXPECT_EQ(get_incrementbitmap(s, bm.data(), 9, nullptr), -1);
    EXPECT_EQ(get_snapshotbitmap(s, bm.data(), 9), -22);
    EXPECT_EQ(get_snapshotbitmap(s, bm.data(), 8), 0);
    EXPECT_EQ(get_incrementbitmap(s, reinterpret_cast<void *>(16), 8, nullptr), -13);
}

TEST_F(Lifecycle, WritesMarkTheBlocksTheyTouch)
{
    session *s = add_session(disk->devt(1));
    take(s);
    std::vector<std::uint8_t> data(1024, 1);
    ASSERT_EQ(write_dev(1, 127, data.data(), 1024), 0);   // sectors 127..128: blocks 0 and 1
    std::vector<std::uint8_t> block(65536, 2);
    ASSERT_EQ(write_dev(1, 128 * 5, block.data(), block.size()), 0);   // exactly block 5
    ASSERT_EQ(write_dev(1, 128 * 5 + 8, data.data(), 512), 0);         // again: counted once
    EXPECT_EQ(s->core->sess_change_count, 3u);
    const std::uint8_t *inc = s->core->sess_bitmap_increment;
    // Blocks 0, 1 and 5 are bits 0, 1 and 5: 0x01 + 0x02 + 0x20 = 0x23.
    EXPECT_EQ(inc[0], 0x23);
    // A write to the other partition is not this session's.
    ASSERT_EQ(write_dev(2, 0, data.data(), 512), 0);
    EXPECT_EQ(s->core->sess_change_count, 3u);
}

// Pins down the moment that divides two cycles. The open writer holds the freeze half done, so the
// test can place one write before the snapshot instant and keep another waiting until after it.
TEST_F(Lifecycle, SnapshotInstantIsInsideTheFreeze)
{
    session *s = add_session(disk->devt(1));
    kern::super_block *sb = kern::mount_fs(disk->devt(1));
    ASSERT_FALSE(kern::IS_ERR_OR_NULL(sb));
    take(s);
    ASSERT_EQ(release(s, RESULT_BACKUP_DONE, U1), 0);

    // A writer inside the file system makes the freeze wait for it; a second writer arrives
    // while the freeze holds new writers.
    kern::sb_start_write(sb);
    std::thread taker([&] { take(s); });
    auto freezing = [sb] {
        std::lock_guard<std::mutex> lock(sb->s_lock);
        return sb->s_frozen != kern::SB_UNFROZEN;
    };
    // The second writer may start only once the freeze has begun. Started earlier, it could get in
    // before the instant and its block would count for the old cycle.
    while (!freezing())
        std::this_thread::yield();
    std::vector<std::uint8_t> before(4096, 0xB0), after(4096, 0xAF);
    std::thread held([&] { ASSERT_EQ(kern::fs_write(sb, 128 * 20, after.data(), after.size()), 0); });
    while (kern::sb_writers_waiting(sb) == 0)
        std::this_thread::yield();
    EXPECT_EQ(s->status, SESS_TRACKING);   // not yet the snapshot instant
    // Goes straight to the block layer, not through the file system, so the pending freeze does
    // not hold it.
    ASSERT_EQ(write_dev(1, 128 * 10, before.data(), before.size()), 0);
    // Lets the freeze finish, and with it the take. The held writer gets through only after the
    // thaw, which is why taker can be joined first.
    kern::sb_end_write(sb);
    taker.join();
    held.join();

    EXPECT_EQ(s->status, SESS_SNAPSHOT);
    // The write before the instant belongs to the previous cycle, the held one to this one.
    auto old_increment = increment_bitmap(s);
    EXPECT_TRUE(bit_set(old_increment, 10));
    EXPECT_FALSE(bit_set(old_increment, 20));
    // increment_bit() looks at the bitmap now being filled, while increment_bitmap() returned the
    // one closed by this take. Each block must show up in exactly one of them.
    EXPECT_TRUE(increment_bit(s, 20));
    EXPECT_FALSE(increment_bit(s, 10));
    ASSERT_EQ(release(s, RESULT_BACKUP_DONE, U2), 0);
    EXPECT_EQ(kern::umount_fs(sb), 0);
}

}  // namespace
}  // namespace zeptest

namespace zeptest {
namespace {

// After a failed take the volume is closed, the geometry cleared and the queue unhooked.
class TakeFailure : public Lifecycle {
protected:
    // disk_fn must be read from the queue before the first take; read later it could be the
    // driver's own hook, and the last check would prove nothing.
    void expect_unbound(session *s, kern::make_request_fn *disk_fn)
    {
        EXPECT_EQ(ctl_of(s)->sess_targetdev, nullptr);
        EXPECT_EQ(s->sect_start, 0u);
        EXPECT_EQ(s->sect_len, 0u);
        EXPECT_EQ(s->zepbitmap_len, 0u);
        EXPECT_EQ(ctl_of(s)->sess_prq, nullptr);
        EXPECT_EQ(queue()->make_request_fn, disk_fn);
    }
};

// Fails allocation 1, then 2 and so on, until a take needs fewer than n and succeeds. The same
// session is used throughout, so each round also shows that the failure before it left nothing in
// the way.
TEST_F(TakeFailure, EveryAllocationFailureLeavesTheVolumeUnbound)
{
    session *s = add_session(disk->devt(1));
    kern::make_request_fn *disk_fn = queue()->make_request_fn;
    int ret = -12;
    unsigned long n = 1;
    for (; ret != 0 && n < 64; ++n) {
        kern::fail_nth_alloc(kern::alloc_kind::any, n);
        // The length is given outright because a failed take clears sect_len, from which the
        // helper would otherwise work it out.
        take(s, 1, 8192 * 512, &ret);
        // Disarmed at once, so a fault the take did not reach cannot hit a later allocation.
        kern::clear_alloc_faults();
        if (ret != 0) {
            EXPECT_EQ(ret, -12) << "allocation " << n;
            expect_unbound(s, disk_fn);
            EXPECT_NE(s->status, SESS_SNAPSHOT);
        }
    }
    EXPECT_EQ(ret, 0) << "no take succeeded";
    // n is stepped once more after the successful take. A value of 4 or more therefore means that
    // at least two allocations were made to fail.
    EXPECT_GT(n, 3u);
}

TEST_F(TakeFailure, FreezeFailureThawsNothingAndUnbinds)
{
    session *s = add_session(disk->devt(1));
    kern::make_request_fn *disk_fn = queue()->make_request_fn;
    kern::super_block *sb = kern::mount_fs(disk->devt(1));
    kern::sb_inject_freeze_error(sb, -16);
    int ret = 0;
    take(s, 1, 0, &ret);
    // The injected -16 is not passed on: a failed freeze is reported as -22. An open error, by
    // contrast, reaches the caller unchanged.
    EXPECT_EQ(ret, -22);
    EXPECT_TRUE(kern::log_contains("zep_freeze_bdev: Freeze block device failed.\n"));
    expect_unbound(s, disk_fn);
    EXPECT_FALSE(kern::sb_frozen(sb));
    kern::sb_inject_freeze_error(sb, 0);
    EXPECT_EQ(kern::umount_fs(sb), 0);
}

TEST_F(TakeFailure, TrackingSessionRetriesOnceFromScratch)
{
    session *s = add_session(disk->devt(1));
    kern::make_request_fn *disk_fn = queue()->make_request_fn;
    kern::super_block *sb = kern::mount_fs(disk->devt(1));
    take(s);
    ASSERT_EQ(release(s, RESULT_BACKUP_DONE, U1), 0);
    // Drops earlier messages so that the count below covers this take alone.
    kern::log_clear();
    kern::sb_inject_freeze_error(sb, -16);
    int ret = 0;
    take(s, 1, 0, &ret);
    EXPECT_EQ(ret, -22);
    // One message from the attempt as a tracking session and one from the retry after it was set
    // back to INIT. There is no third attempt, and the chain is lost even though the take failed.
    EXPECT_EQ(kern::log_count("zep_freeze_bdev: Freeze block device failed.\n"), 2u);
    EXPECT_EQ(s->status, SESS_INIT);
    expect_unbound(s, disk_fn);

    // With the freeze working again the retry path gave a session that starts afresh.
    kern::sb_inject_freeze_error(sb, 0);
    volinfo vi = take(s);
    EXPECT_EQ(vi.mode, VOLMODE_NO_INCREMENT);
    EXPECT_EQ(release(s, RESULT_BACKUP_DONE, U1), 0);
    EXPECT_EQ(kern::umount_fs(sb), 0);
}

TEST_F(TakeFailure, OpenFailureReportsTheOpenError)
{
    session *s = add_session(disk->devt(1));
    kern::make_request_fn *disk_fn = queue()->make_request_fn;
    disk->fail_open(-6);
    int ret = 0;
    take(s, 1, 0, &ret);
    EXPECT_EQ(ret, -6);
    expect_unbound(s, disk_fn);
    disk->fail_open(0);
}

TEST_F(TakeFailure, NoDeviceForTheNumber)
{
    // The disk has partitions 1 and 2 only. Installing a session for minor 9 still works; the
    // missing device is noticed when the take tries to open it, with -19.
    session *s = add_session(kern::MKDEV(disk->major(), 9));
    int ret = 0;
    take(s, 1, 0, &ret);
    EXPECT_EQ(ret, -19);
}

TEST_F(TakeFailure, FailedCopyToTheAgentEndsTheCycle)
{
    session *s = add_session(disk->devt(1));
    kern::make_request_fn *disk_fn = queue()->make_request_fn;
    volinfo in{};
    in.mode = 1;
    in.volume_len = 8192 * 512;
    // Called directly because the take() helper supplies a good output buffer. The agent never
    // learns of this snapshot, so it must be undone in full.
    EXPECT_EQ(take_snapshot(s, &in, reinterpret_cast<void *>(16)), -13);
    EXPECT_EQ(s->status, SESS_INIT);
    expect_unbound(s, disk_fn);
}

TEST_F(TakeFailure, FailedCopyOnALiveSnapshotKeepsIt)
{
    session *s = add_session(disk->devt(1));
    take(s);
    volinfo in{};
    in.volume_len = 8192 * 512;
    // A repeated take would normally return -17 with the volinfo. Here only that copy fails, and
    // since the snapshot belongs to the earlier, successful take, it stays up.
    EXPECT_EQ(take_snapshot(s, &in, reinterpret_cast<void *>(16)), -13);
    EXPECT_EQ(s->status, SESS_SNAPSHOT);
    EXPECT_EQ(queue()->make_request_fn, &zepctl_request);
    EXPECT_NE(ctl_of(s)->sess_targetdev, nullptr);
    EXPECT_EQ(is_snapshot_exist(s, reinterpret_cast<void *>(16)), -13);
}

TEST_F(Lifecycle, ReleaseOutsideASnapshot)
{
    session *s = add_session(disk->devt(1));
    // A fresh session has no snapshot to complete, so a finished backup is refused, while a reset
    // is allowed and leaves it in INIT.
    EXPECT_EQ(release(s, RESULT_BACKUP_DONE), -22);
    EXPECT_EQ(release(s, RESULT_RESET), 0);
    EXPECT_EQ(s->status, SESS_INIT);
    volinfo vi{};
    EXPECT_EQ(is_snapshot_exist(s, &vi), 0);
    // An only-track session may be released from any status, except a stopped one.
    s->onlytrack = 1;
    EXPECT_EQ(release(s, RESULT_BACKUP_DONE), 0);
    EXPECT_EQ(s->status, SESS_TRACKING);
    // Sets the status by hand to test the stopped state alone; the session's threads are stopped
    // later by the fixture.
    zep_set_mb(&s->status, SESS_STOPPED);
    EXPECT_EQ(release(s, RESULT_BACKUP_DONE), -22);
    EXPECT_EQ(s->status, SESS_STOPPED);
    int ret = 0;
    take(s, 1, 0, &ret);
    EXPECT_EQ(ret, -22);
}

// A busy release fails with -16 but is not without effect: the service flag drops to 0 and the
// parent uuid is already U1, while the status stays SESS_SNAPSHOT. Once the device is closed, the
// same release can be repeated and succeeds.
TEST_F(Lifecycle, ReleaseWhileTheDeviceIsOpenStopsTheService)
{
    session *s = add_session(disk->devt(1));
    take(s);
    kern::block_device *bdev = kern::blkdev_get_by_dev(snapshot_dev(s), kern::FMODE_READ, nullptr);
    ASSERT_FALSE(kern::IS_ERR_OR_NULL(bdev));
    volinfo vi{};
    EXPECT_EQ(is_snapshot_exist(s, &vi), -16);
    EXPECT_EQ(release(s, RESULT_BACKUP_DONE, U1), -16);
    EXPECT_TRUE(kern::log_contains("release_snapshot: The snapshot is used by other programs and will be "
                                   "switched into invalid status.\n"));
    EXPECT_EQ(gsnapshotstatus.load(), 0);
    EXPECT_EQ(s->status, SESS_SNAPSHOT);
    EXPECT_EQ(s->core->sess_parent_uuid[0], U1);
    kern::blkdev_put(bdev, kern::FMODE_READ);
    EXPECT_EQ(release(s, RESULT_BACKUP_DONE, U1), 0);
}

// Uses no disk and starts no session threads. The sessions are linked by hand and are not in the
// fixture's list, so the test has to unlink and destroy them itself.
TEST_F(ZepTest, EachSessionGetsItsOwnMinorUpTo255)
{
    std::vector<session *> made;
    // Indexed by minor; slot 0 stays unused because minors run from 1 to 255.
    std::vector<bool> seen(256, false);
    for (unsigned i = 0; i < 255; ++i) {
        session *s = nullptr;
        ASSERT_EQ(alloc_session(kern::MKDEV(8, i), &s), 0);
        ASSERT_EQ(link_session(s), 0);
        const std::uint32_t minor = s->core->sess_zepssbd_minor;
        ASSERT_GE(minor, 1u);
        ASSERT_LE(minor, 255u);
        EXPECT_FALSE(seen[minor]);
        seen[minor] = true;
        made.push_back(s);
    }
    session *extra = nullptr;
    ASSERT_EQ(alloc_session(kern::MKDEV(8, 300), &extra), 0);
    EXPECT_EQ(link_session(extra), -17);
    // The link failed, so this session is only destroyed, not taken off the list first.
    _destroy_session(extra);

    // A freed minor is handed out again.
    const std::uint32_t freed = made[100]->core->sess_zepssbd_minor;
    delete_session_and_update_gheadlist(made[100]);
    _destroy_session(made[100]);
    // Removed from made as well, or the last loop would destroy it a second time.
    made.erase(made.begin() + 100);
    ASSERT_EQ(alloc_session(kern::MKDEV(8, 301), &extra), 0);
    ASSERT_EQ(link_session(extra), 0);
    // The other 254 minors are still taken, so the freed one is the only possible answer.
    EXPECT_EQ(extra->core->sess_zepssbd_minor, freed);
    made.push_back(extra);
    for (session *s : made) {
        delete_session_and_update_gheadlist(s);
        _destroy_session(s);
    }
}

}  // namespace
}  // namespace zeptest
