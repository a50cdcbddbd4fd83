// The live-restore driver's own snapshots: taking one in each mode (the bitmaps after the swap,
// the snapshot device), the rule by which tracking goes on into a new snapshot, the release with
// each backup result, the queries and the copy faults; and, with real threads, a snapshot device
// whose every read is the volume at the snapshot instant (with the device's own writes) while the
// volume is written, nothing of the snapshot reaching the volume, and a snapshot that outgrows its
// memory given up while the volume's writes go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kern/blkdev.h"
#include "kern/err.h"
#include "kern/printk.h"
#include "tests/support/polling.h"
#include "tests/support/threads.h"
#include "tests/zepbmr/bmr_fixture.h"
#include "zepbmr/zepctl_shell_internal.h"

using namespace bmrtest;

namespace {

constexpr kern::sector_t PART_START = 1000;                              // not block-aligned on the disk
constexpr kern::sector_t PART_LEN = 24 * SECTORS_PER_BLOCK + 40;           // a short last block
constexpr std::uint64_t BLOCKS = (PART_LEN + SECTORS_PER_BLOCK - 1) / SECTORS_PER_BLOCK;   // 25
constexpr std::uint64_t VOLUME_BYTES = PART_LEN * SECTOR_SIZE;
constexpr std::int32_t MODE_WRITABLE = 0, MODE_READONLY = 1, MODE_EXCEPTION = 2, MODE_TRACK_ONLY = 3;
void *const BAD_ADDRESS = reinterpret_cast<void *>(0x10);

// The request hook taken out of the session's queue, as a detach takes it out.
void unhook(session *s)
{
    kern::spin_lock(&sess_lock);
    _delete_zepctl_requestfn(s);
    kern::spin_unlock(&sess_lock);
}

std::vector<std::uint8_t> volume_image()
{
    std::vector<std::uint8_t> v(VOLUME_BYTES);
    for (std::uint64_t i = 0; i < v.size(); ++i)
        v[i] = disk_byte(i);
    return v;
}

bool bit(const std::uint8_t *bm, std::uint64_t block) { return bm && (bm[block / 8] >> (block % 8) & 1) != 0; }

class SnapshotTest : public RestoreTest {
protected:
    void SetUp() override
    {
        RestoreTest::SetUp();
        ASSERT_EQ(zepssbd_register_major(), 0);
        attach_disk(8192, PART_START, PART_LEN);
        ASSERT_EQ(init_dev(disk->devt(1), &s), 0);
        volume_ = kern::blkdev_get_by_dev(disk->devt(1), kern::FMODE_READ | kern::FMODE_WRITE, nullptr);
        ASSERT_FALSE(kern::IS_ERR(volume_));
    }

    void TearDown() override
    {
        stop_reader();
        close_snapshot();
        if (volume_ && !kern::IS_ERR(volume_))
            kern::blkdev_put(volume_, kern::FMODE_READ | kern::FMODE_WRITE);
        g_snapshot_max_blocks = max_blocks_;
        RestoreTest::TearDown();
        zepssbd_unregister_major();
    }

    // take_snapshot as the agent calls it, with a user reference, while a maintenance thread of
    // the agent answers every CMD_INIT (accepting or refusing it); the CMD_INITs it answered.
    int take(volinfo in, volinfo *out, bool accept = true, int *inits = nullptr)
    {
        std::atomic<bool> done{false};
        std::atomic<int> answered{0};
        testsupport::bounded_thread maint([&] {
            while (!done) {
                if (zep_user_get(s))
                    return;
                readbuf rb{};
                rb.buflen = 2;
                const int r = maintain_begin(s, &rb);
                if (r == 0 && rb.start_pos == CMD_INIT) {
                    readbuf answer{};
                    answer.start_pos = CMD_INIT;
                    answer.buflen = accept ? 0 : INIT_FAILED;
                    maintain_end(s, &answer);
                    ++answered;
                }
                zep_user_put(s);
                if (r != 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        EXPECT_EQ(zep_user_get(s), 0);
        const int r = take_snapshot(s, &in, out);
        zep_user_put(s);
        done = true;
        maint.signal();
        maint.finish_within(std::chrono::seconds(10), "the maintenance thread");
        if (inits)
            *inits = answered.load();
        return r;
    }

    int take(std::int32_t mode, volinfo *out = nullptr)
    {
        volinfo in{};
        in.mode = mode;
        volinfo scratch{};
        return take(in, out ? out : &scratch);
    }

    // A tracking session after a snapshot of `first_mode` released with a done backup of `uuid`,
    // its volume hooked as the request hook leaves it.
    void tracking_after(std::int32_t first_mode, const std::uint8_t *uuid)
    {
        ASSERT_EQ(take(first_mode), 0);
        resultinfo done{RESULT_BACKUP_DONE, {}};
        std::memcpy(done.uuid, uuid, sizeof(done.uuid));
        ASSERT_EQ(release_snapshot(s, &done), 0);
        ASSERT_EQ(s->status.load(), SESS_TRACKING);
    }

    // The agent's reader: serves the reads of the volume the snapshot asks for.
    void start_reader()
    {
        reader_stop_ = false;
        reader_ = std::make_unique<testsupport::bounded_thread>([this] {
            while (!reader_stop_) {
                if (zep_user_get(s))
                    return;
                readbuf rb{};
                const int r = core_read(s, &rb, sizeof(rb));
                zep_user_put(s);
                if (r != -EBUSY && r != -EAGAIN)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }

    void stop_reader()
    {
        if (!reader_)
            return;
        reader_stop_ = true;
        reader_->signal();
        reader_->finish_within(std::chrono::seconds(10), "the agent's reader");
        reader_.reset();
    }

    // A write of the volume as the request hook passes it: handed to the engine, then to the disk.
    int volume_write(std::uint64_t sector, const std::vector<std::uint8_t> &data)
    {
        read_bio b(PART_START + sector, static_cast<std::uint32_t>(data.size()));
        kern::bio_set_op_attrs(b.b, kern::REQ_OP_WRITE, 0);
        const int r = _write_data_snapshot(s, b.b);
        if (r)
            return r;
        return kern::blkdev_rw_sync(volume_, kern::REQ_OP_WRITE, sector, const_cast<std::uint8_t *>(data.data()),
                                    data.size());
    }

    void open_snapshot(std::uint32_t minor)
    {
        snap_ = kern::blkdev_get_by_dev(kern::MKDEV(zepssbd_major.load(), minor), kern::FMODE_READ | kern::FMODE_WRITE,
                                        nullptr);
        ASSERT_FALSE(kern::IS_ERR(snap_)) << kern::PTR_ERR(snap_);
    }

    void close_snapshot()
    {
        if (snap_ && !kern::IS_ERR(snap_))
            kern::blkdev_put(snap_, kern::FMODE_READ | kern::FMODE_WRITE);
        snap_ = nullptr;
    }

    int snap_io(unsigned op, std::uint64_t sector, std::vector<std::uint8_t> *buf)
    {
        return kern::blkdev_rw_sync(snap_, op, sector, buf->data(), buf->size());
    }

    std::vector<std::uint8_t> volume_now() const
    {
        std::vector<std::uint8_t> v(VOLUME_BYTES);
        EXPECT_TRUE(disk->read_raw(PART_START * SECTOR_SIZE, v.data(), v.size()));
        return v;
    }

    sess_core *core() const { return s->core; }

    kern::block_device *volume_ = nullptr;
    kern::block_device *snap_ = nullptr;
    std::unique_ptr<testsupport::bounded_thread> reader_;
    std::atomic<bool> reader_stop_{false};
    std::int32_t max_blocks_ = g_snapshot_max_blocks.load();
};

const std::uint8_t UUID_A[16] = {0xA1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::uint8_t UUID_B[16] = {0xB1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// ---- Taking a snapshot ----------------------------------------------------------------------

// After a tracking period that wrote block 3, a snapshot of each mode: the old increment bitmap is
// the tracking one, the exception bitmap is that same array in modes 2 and 3, a bdchanged bitmap
// exists only for the writable device, and the device exists except in tracking-only mode.
TEST_F(SnapshotTest, EachModeSwapsTheBitmapsAndMakesItsDevice)
{
    struct row {
        std::int32_t mode;
        bool exception_is_old;
        bool bdchanged;
        bool device;
    } rows[] = {
        {MODE_WRITABLE, false, true, true},
        {MODE_READONLY, false, false, true},
        {MODE_EXCEPTION, true, false, true},
        {MODE_TRACK_ONLY, true, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mode);
        tracking_after(MODE_TRACK_ONLY, UUID_A);
        read_bio w(PART_START + 3 * SECTORS_PER_BLOCK + 8, 4096);
        ASSERT_EQ(_write_data_snapshot(s, w.b), 0);
        const std::uint8_t *tracked = core()->sess_bitmap_increment.load();
        ASSERT_TRUE(bit(tracked, 3));

        volinfo in{};
        in.mode = r.mode;
        in.volume_len = static_cast<std::int64_t>(VOLUME_BYTES);
        std::memcpy(in.uuid, UUID_A, sizeof(in.uuid));
        volinfo out{};
        ASSERT_EQ(take(in, &out), 0);
        EXPECT_EQ(s->status.load(), SESS_SNAPSHOT);
        EXPECT_EQ(core()->sess_bitmap_oldincrement.load(), tracked);
        EXPECT_EQ(core()->sess_bitmap_exception.load(), r.exception_is_old ? tracked : nullptr);
        EXPECT_EQ(core()->sess_bitmap_bdchanged.load() != nullptr, r.bdchanged);
        const std::uint8_t *inc = core()->sess_bitmap_increment.load();
        ASSERT_NE(inc, tracked);
        EXPECT_TRUE(std::all_of(inc, inc + s->zepbitmap_len.load(), [](std::uint8_t x) { return x == 0; }))
            << "a new, empty increment";
        EXPECT_EQ(sess_hasbd(s), r.device ? 1 : 0);

        EXPECT_EQ(out.mode, VOLMODE_INCREMENT);
        EXPECT_EQ(out.zepssbd_minor, r.device ? core()->sess_zepssbd_minor : 0u);
        EXPECT_EQ(out.zepssbd_major, zepssbd_major.load());
        EXPECT_EQ(out.volume_len, static_cast<std::int64_t>(VOLUME_BYTES));
        EXPECT_EQ(out.start_pos, PART_START * SECTOR_SIZE);
        EXPECT_EQ(out.size4bit, size4bit);
        EXPECT_EQ(out.bitmap_len, (PART_LEN + 1023) / 1024);
        EXPECT_TRUE(std::all_of(out.uuid, out.uuid + 16, [](std::uint8_t x) { return x == 0; }))
            << "the parent uuid reported is always zero";

        resultinfo reset{RESULT_RESET, {}};
        ASSERT_EQ(release_snapshot(s, &reset), 0);
    }
}

// From an attached session: a full snapshot, the volume bound, the device openable read-only or
// writable as the mode says.
TEST_F(SnapshotTest, AFirstSnapshotIsFullAndItsDeviceOpensAsTheModeSays)
{
    for (std::int32_t mode : {MODE_WRITABLE, MODE_READONLY}) {
        volinfo out{};
        ASSERT_EQ(take(mode, &out), 0);
        EXPECT_EQ(out.mode, VOLMODE_NO_INCREMENT);
        EXPECT_EQ(s->sect_start.load(), PART_START);
        EXPECT_EQ(s->sect_len.load(), PART_LEN);
        open_snapshot(out.zepssbd_minor);
        EXPECT_EQ(kern::bdev_read_only(snap_), mode == MODE_WRITABLE ? 0 : 1);
        if (mode == MODE_READONLY) {
            std::vector<std::uint8_t> data(4096, 0x77);
            EXPECT_EQ(snap_io(kern::REQ_OP_WRITE, 0, &data), -EIO);
            EXPECT_EQ(s->status.load(), SESS_SNAPSHOT) << "a refused write leaves the snapshot alone";
        }
        close_snapshot();
        resultinfo reset{RESULT_RESET, {}};
        ASSERT_EQ(release_snapshot(s, &reset), 0);
    }
}

// Tracking goes on into the new snapshot (its old increment is the tracking bitmap) only while the
// volume is bound and hooked and the agent's record matches: a length of 0 or less skips the
// match, otherwise length and uuid must both be the session's. Else the snapshot is full.
TEST_F(SnapshotTest, TrackingGoesOnOnlyForAMatchingRecordOfAHookedVolume)
{
    struct row {
        const char *what;
        bool hooked;
        std::int64_t volume_len;
        const std::uint8_t *uuid;
        bool goes_on;
    } rows[] = {
        {"length 0, another uuid", true, 0, UUID_B, true},
        {"length -1", true, -1, UUID_B, true},
        {"length and uuid match", true, static_cast<std::int64_t>(VOLUME_BYTES), UUID_A, true},
        {"another uuid", true, static_cast<std::int64_t>(VOLUME_BYTES), UUID_B, false},
        {"another length", true, static_cast<std::int64_t>(VOLUME_BYTES) + 512, UUID_A, false},
        {"not hooked", false, 0, UUID_A, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        tracking_after(MODE_TRACK_ONLY, UUID_A);
        if (!r.hooked)
            unhook(s);
        read_bio w(PART_START + 5 * SECTORS_PER_BLOCK, 512);
        ASSERT_EQ(_write_data_snapshot(s, w.b), 0);
        volinfo in{};
        in.mode = MODE_TRACK_ONLY;
        in.volume_len = r.volume_len;
        std::memcpy(in.uuid, r.uuid, sizeof(in.uuid));
        volinfo out{};
        ASSERT_EQ(take(in, &out), 0);
        EXPECT_EQ(out.mode, r.goes_on ? VOLMODE_INCREMENT : VOLMODE_NO_INCREMENT);
        EXPECT_EQ(bit(core()->sess_bitmap_oldincrement.load(), 5), r.goes_on);
        resultinfo reset{RESULT_RESET, {}};
        ASSERT_EQ(release_snapshot(s, &reset), 0);
    }
}

// A second take answers -17 with the snapshot's record; a live restore or a stopped session
// refuses with -22; a refused CMD_INIT fails the take and leaves the session attached, unbound.
TEST_F(SnapshotTest, TakesThatAreRefused)
{
    volinfo first{};
    ASSERT_EQ(take(MODE_READONLY, &first), 0);
    volinfo again{};
    EXPECT_EQ(take(MODE_WRITABLE, &again), -EEXIST);
    EXPECT_EQ(std::memcmp(&first, &again, sizeof(first)), 0);
    EXPECT_EQ(core()->sess_bitmap_bdchanged.load(), nullptr) << "the snapshot is the first one";
    resultinfo reset{RESULT_RESET, {}};
    ASSERT_EQ(release_snapshot(s, &reset), 0);

    for (std::uint32_t st : {SESS_VOLRESTORE, SESS_STOPPED}) {
        zep_set_mb(&s->status, st);
        volinfo in{};
        volinfo out{};
        EXPECT_EQ(take_snapshot(s, &in, &out), -EINVAL);
        EXPECT_EQ(s->status.load(), st);
        zep_set_mb(&s->status, SESS_INIT);
    }

    volinfo in{};
    volinfo out{};
    int inits = 0;
    EXPECT_EQ(take(in, &out, false, &inits), -1);
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_EQ(ctl_of(s)->sess_targetdev, nullptr);
    EXPECT_EQ(s->sect_len.load(), 0u);
    EXPECT_EQ(sess_hasbd(s), 0);
}

// A freeze that fails fails the take of an attached session; a tracking one is tried once more
// from scratch (a second handshake), and fails the same way when the freeze fails again.
TEST_F(SnapshotTest, AFailedFreezeFailsTheTakeAfterOneRetryFromTracking)
{
    kern::blkdev_put(volume_, kern::FMODE_READ | kern::FMODE_WRITE);
    volume_ = nullptr;
    kern::super_block *sb = kern::mount_fs(disk->devt(1));
    ASSERT_FALSE(kern::IS_ERR(sb));
    for (bool tracking : {false, true}) {
        SCOPED_TRACE(tracking ? "from tracking" : "from attached");
        if (tracking)
            tracking_after(MODE_TRACK_ONLY, UUID_A);
        kern::sb_inject_freeze_error(sb, -EBUSY);
        volinfo in{};
        volinfo out{};
        int inits = 0;
        EXPECT_EQ(take(in, &out, true, &inits), -EINVAL);
        EXPECT_EQ(inits, tracking ? 2 : 1);
        EXPECT_EQ(s->status.load(), SESS_INIT);
        EXPECT_EQ(ctl_of(s)->sess_targetdev, nullptr);
        EXPECT_FALSE(kern::sb_frozen(sb));
        kern::sb_inject_freeze_error(sb, 0);
    }
    EXPECT_EQ(kern::umount_fs(sb), 0);
}

// Every copy of a volinfo to a faulting address: -13, the snapshot given up and the volume closed.
TEST_F(SnapshotTest, AFaultingCopyOfTheRecordGivesTheSnapshotUp)
{
    volinfo in{};
    EXPECT_EQ(take(in, static_cast<volinfo *>(BAD_ADDRESS)), -EACCES);
    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_EQ(ctl_of(s)->sess_targetdev, nullptr);

    ASSERT_EQ(take(MODE_READONLY), 0);
    EXPECT_EQ(take(in, static_cast<volinfo *>(BAD_ADDRESS)), -EACCES) << "the second take's record";
    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_EQ(ctl_of(s)->sess_targetdev, nullptr);

    ASSERT_EQ(take(MODE_READONLY), 0);
    EXPECT_EQ(is_snapshot_exist(s, BAD_ADDRESS), -EACCES);
    EXPECT_EQ(s->status.load(), SESS_INIT);
}

// ---- Releasing and querying -------------------------------------------------------------------

// A snapshot taken after tracking (block 3 written then) with block 6 written since: the release
// of each result.
TEST_F(SnapshotTest, ReleaseWithEachResult)
{
    struct row {
        std::int32_t result;
        std::uint32_t status;
        bool old_changes_kept;   // block 3 marked in the increment bitmap afterwards
        const std::uint8_t *parent;
    } rows[] = {
        {RESULT_RESET, SESS_INIT, false, nullptr},
        {RESULT_BACKUP_DONE, SESS_TRACKING, false, UUID_B},
        {RESULT_BACKUP_FAILED, SESS_TRACKING, true, nullptr},
        {7, SESS_TRACKING, false, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.result);
        tracking_after(MODE_TRACK_ONLY, UUID_A);
        read_bio w3(PART_START + 3 * SECTORS_PER_BLOCK, 4096);
        ASSERT_EQ(_write_data_snapshot(s, w3.b), 0);
        ASSERT_EQ(take(MODE_EXCEPTION), 0);   // block 6 is not worth keeping: no agent needed
        read_bio w6(PART_START + 6 * SECTORS_PER_BLOCK, 4096);
        ASSERT_EQ(_write_data_snapshot(s, w6.b), 0);
        const std::uint8_t *inc = core()->sess_bitmap_increment.load();
        ASSERT_EQ(s->bu_write_head.load(), nullptr);

        resultinfo res{r.result, {}};
        std::memcpy(res.uuid, UUID_B, sizeof(res.uuid));
        EXPECT_EQ(release_snapshot(s, &res), 0);
        EXPECT_EQ(s->status.load(), r.status);
        EXPECT_EQ(sess_hasbd(s), r.status == SESS_TRACKING ? 0 : 1);
        zep_block_unit *notice = s->bu_write_head.load();
        ASSERT_NE(notice, nullptr) << "the agent is told";
        EXPECT_EQ(notice->start.load(), CMD_RELEASE);
        if (r.status == SESS_TRACKING) {
            EXPECT_EQ(core()->sess_bitmap_increment.load(), inc);
            EXPECT_TRUE(bit(inc, 6));
            EXPECT_EQ(bit(inc, 3), r.old_changes_kept);
            const std::uint8_t zero[16] = {};
            EXPECT_EQ(std::memcmp(core()->sess_parent_uuid, r.parent ? r.parent : zero, 16), 0);
            resultinfo again{RESULT_BACKUP_DONE, {}};
            EXPECT_EQ(release_snapshot(s, &again), -EINVAL) << "no snapshot any more";
        }
        resultinfo reset{RESULT_RESET, {}};
        ASSERT_EQ(release_snapshot(s, &reset), 0);
    }
}

// The agent's reader still reads a block's old contents for a writer of the snapshot when the
// snapshot is released (the writer is failed and goes on): the reader holds the unit, and a take
// from the tracking that follows waits for it to be done before it empties the lists.
TEST_F(SnapshotTest, ATakeFromTrackingWaitsForTheUsersOfTheReleasedSnapshot)
{
    using namespace std::chrono_literals;
    ASSERT_EQ(take(MODE_READONLY), 0);
    disk->hold_completions_if([](const kern::bio *b) { return kern::bio_op(b) == kern::REQ_OP_READ; });
    start_reader();
    testsupport::bounded_thread writer(
        [&] { return volume_write(5 * SECTORS_PER_BLOCK, std::vector<std::uint8_t>(4096, 0x5A)); });
    ASSERT_TRUE(disk->wait_held(1)) << "the agent's reader reads the block's old contents";

    resultinfo done{RESULT_BACKUP_DONE, {}};
    ASSERT_EQ(release_snapshot(s, &done), 0);
    writer.finish_within(std::chrono::seconds(10), "the writer");
    EXPECT_EQ(writer.result(), 0);
    EXPECT_TRUE(bit(core()->sess_bitmap_increment.load(), 5)) << "the write is tracked";

    std::atomic<bool> taken{false};
    testsupport::bounded_thread taker([&] {
        const int r = take(MODE_READONLY);
        taken = true;
        return r;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(taken) << "the take went on while the reader held a unit of the released snapshot";
    EXPECT_EQ(s->status.load(), SESS_TRACKING);
    disk->hold_completions(false);
    disk->release_held();
    taker.finish_within(std::chrono::seconds(10), "the take");
    EXPECT_EQ(taker.result(), 0);
    EXPECT_EQ(s->status.load(), SESS_SNAPSHOT);
    EXPECT_TRUE(bit(core()->sess_bitmap_oldincrement.load(), 5)) << "tracking went on into the snapshot";
}

// is_snapshot_exist and get_verifyinfo in each status.
TEST_F(SnapshotTest, ExistenceAndVerifyInformationByStatus)
{
    volinfo vi{};
    EXPECT_EQ(is_snapshot_exist(s, &vi), 0);
    EXPECT_EQ(get_verifyinfo(s, &vi), -ENOENT);

    tracking_after(MODE_READONLY, UUID_A);
    EXPECT_EQ(is_snapshot_exist(s, &vi), 0);
    volinfo verify{};
    std::memset(&verify, 0x5A, sizeof(verify));
    ASSERT_EQ(get_verifyinfo(s, &verify), 0);
    volinfo expected{};
    std::memcpy(expected.uuid, UUID_A, 16);
    expected.volume_len = static_cast<std::int64_t>(VOLUME_BYTES);
    expected.start_pos = PART_START * SECTOR_SIZE;
    EXPECT_EQ(std::memcmp(&verify, &expected, sizeof(expected)), 0) << "uuid and geometry, every other byte 0";
    EXPECT_EQ(get_verifyinfo(s, BAD_ADDRESS), -EIO);

    volinfo taken{};
    volinfo in{};
    in.mode = MODE_READONLY;
    in.volume_len = static_cast<std::int64_t>(VOLUME_BYTES);
    std::memcpy(in.uuid, UUID_A, 16);
    ASSERT_EQ(take(in, &taken), 0);
    EXPECT_EQ(is_snapshot_exist(s, &vi), -EEXIST);
    EXPECT_EQ(std::memcmp(&vi, &taken, sizeof(vi)), 0);
    ASSERT_EQ(get_verifyinfo(s, &verify), 0);
    EXPECT_EQ(verify.volume_len, static_cast<std::int64_t>(VOLUME_BYTES));
}

// The agent's increment bitmap: the right length asked for, the sweep position in start_pos; under
// a snapshot the old increment with the device's writes, under a live restore the increment.
TEST_F(SnapshotTest, IncrementBitmapForTheAgent)
{
    const std::uint32_t len = (PART_LEN + 1023) / 1024;
    std::vector<std::uint8_t> got(len);
    readbuf rb{};
    rb.buf = reinterpret_cast<std::uintptr_t>(got.data());
    rb.buflen = len;
    EXPECT_EQ(get_incrementbitmap(s, &rb), -EINVAL) << "no snapshot";

    tracking_after(MODE_TRACK_ONLY, UUID_A);
    read_bio w(PART_START + 9 * SECTORS_PER_BLOCK, 512);
    ASSERT_EQ(_write_data_snapshot(s, w.b), 0);
    ASSERT_EQ(take(MODE_WRITABLE), 0);
    __atomic_or_fetch(&core()->sess_bitmap_bdchanged.load()[2], 0x01, __ATOMIC_RELAXED);   // block 16

    rb.buflen = len + 1;
    EXPECT_EQ(get_incrementbitmap(s, &rb), -EINVAL);
    EXPECT_EQ(rb.buflen, len);
    rb.start_pos = 77;
    ASSERT_EQ(get_incrementbitmap(s, &rb), 0);
    EXPECT_EQ(rb.start_pos, 0u);
    std::vector<std::uint8_t> want(len, 0);
    want[1] = 0x02;   // block 9
    want[2] = 0x01;   // block 16
    EXPECT_EQ(got, want);
    rb.buf = reinterpret_cast<std::uintptr_t>(BAD_ADDRESS);
    EXPECT_EQ(get_incrementbitmap(s, &rb), -EACCES);

    resultinfo reset{RESULT_RESET, {}};
    ASSERT_EQ(release_snapshot(s, &reset), 0);
    begin_restore(std::vector<bool>(BLOCKS, true));
    auto *inc = static_cast<std::uint8_t *>(zep_vmalloc(len));
    std::memset(inc, 0, len);
    inc[0] = 0x80;   // block 7
    zep_vfree(core()->sess_bitmap_increment.exchange(inc));
    core()->sess_restore_pos = -1;
    rb.buf = reinterpret_cast<std::uintptr_t>(got.data());
    ASSERT_EQ(get_incrementbitmap(s, &rb), 0);
    EXPECT_EQ(rb.start_pos, ~std::uint64_t{0}) << "sign-extended";
    want.assign(len, 0);
    want[0] = 0x80;
    EXPECT_EQ(got, want);
    zep_set_mb(&s->status, SESS_INIT);
}

// The exception bitmap is given once per snapshot, of the bitmap's length; modes that reuse the
// old increment already have one.
TEST_F(SnapshotTest, ExceptionBitmapIsGivenOnce)
{
    const std::uint32_t len = (PART_LEN + 1023) / 1024;
    std::vector<std::uint8_t> mine(len, 0x0F);
    EXPECT_EQ(set_exceptionbitmap(s, mine.data(), len), -EINVAL) << "no snapshot";
    ASSERT_EQ(take(MODE_READONLY), 0);
    EXPECT_EQ(set_exceptionbitmap(s, mine.data(), len - 1), -EINVAL);
    EXPECT_EQ(set_exceptionbitmap(s, BAD_ADDRESS, len), -EACCES);
    EXPECT_EQ(core()->sess_bitmap_exception.load(), nullptr);
    ASSERT_EQ(set_exceptionbitmap(s, mine.data(), len), 0);
    EXPECT_EQ(std::memcmp(core()->sess_bitmap_exception.load(), mine.data(), len), 0);
    EXPECT_EQ(set_exceptionbitmap(s, mine.data(), len), -EINVAL) << "a second time";
    resultinfo reset{RESULT_RESET, {}};
    ASSERT_EQ(release_snapshot(s, &reset), 0);

    tracking_after(MODE_TRACK_ONLY, UUID_A);
    ASSERT_EQ(take(MODE_EXCEPTION), 0);
    EXPECT_EQ(set_exceptionbitmap(s, mine.data(), len), -EINVAL);
    ASSERT_EQ(release_snapshot(s, &reset), 0);
}

// ---- What the snapshot keeps ------------------------------------------------------------------

// Old contents are kept only for blocks worth it, and a block's first keeping stays: a later
// write of the volume does not replace it. A device write merges into what is kept; a block whose
// contents were not kept takes only a write that covers it whole.
TEST_F(SnapshotTest, TheSnapshotKeepsEachBlockAsItWasAndMergesItsDeviceWrites)
{
    start_reader();
    volinfo out{};
    ASSERT_EQ(take(MODE_WRITABLE, &out), 0);
    const std::uint32_t len = (PART_LEN + 1023) / 1024;
    std::vector<std::uint8_t> exception(len, 0xFF);
    exception[0] = 0xFC;   // blocks 0 and 1 are not worth keeping
    ASSERT_EQ(set_exceptionbitmap(s, exception.data(), len), 0);
    open_snapshot(out.zepssbd_minor);
    std::vector<std::uint8_t> model = volume_image();

    const std::vector<std::uint8_t> a(8192, 0xA5), b(4096, 0xB6), c(4096, 0xC7);
    ASSERT_EQ(volume_write(2 * SECTORS_PER_BLOCK + 16, a), 0);   // block 2 kept, then written
    ASSERT_EQ(volume_write(2 * SECTORS_PER_BLOCK + 64, b), 0);   // kept already
    ASSERT_EQ(volume_write(0, a), 0);                            // excepted: marked only
    EXPECT_EQ(s->snap_cnt, 1);

    std::vector<std::uint8_t> w = c;   // the device writes blocks 2, 4 and 0
    ASSERT_EQ(snap_io(kern::REQ_OP_WRITE, 2 * SECTORS_PER_BLOCK + 8, &w), 0);
    ASSERT_EQ(snap_io(kern::REQ_OP_WRITE, 4 * SECTORS_PER_BLOCK + 120, &w), 0);
    std::memcpy(&model[(2 * SECTORS_PER_BLOCK + 8) * SECTOR_SIZE], c.data(), c.size());
    std::memcpy(&model[(4 * SECTORS_PER_BLOCK + 120) * SECTOR_SIZE], c.data(), c.size());
    std::vector<std::uint8_t> whole(BLOCK, 0xD8);
    ASSERT_EQ(snap_io(kern::REQ_OP_WRITE, 0, &whole), 0) << "a lost block written whole";
    std::memcpy(&model[0], whole.data(), BLOCK);
    EXPECT_TRUE(bit(core()->sess_bitmap_bdchanged.load(), 4));

    std::vector<std::uint8_t> got(6 * BLOCK);
    ASSERT_EQ(snap_io(kern::REQ_OP_READ, 0, &got), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin()));
    std::vector<std::uint8_t> live = volume_now();
    EXPECT_TRUE(std::all_of(live.begin() + (2 * SECTORS_PER_BLOCK + 16) * SECTOR_SIZE,
                            live.begin() + (2 * SECTORS_PER_BLOCK + 32) * SECTOR_SIZE, [](std::uint8_t x) { return x == 0xA5; }));
    EXPECT_EQ(live[(4 * SECTORS_PER_BLOCK + 120) * SECTOR_SIZE], disk_byte((4 * SECTORS_PER_BLOCK + 120) * SECTOR_SIZE))
        << "the device's writes never reach the volume";

    ASSERT_EQ(volume_write(1 * SECTORS_PER_BLOCK, a), 0);   // its contents at the instant are lost
    std::vector<std::uint8_t> part(4096, 0xE9);
    EXPECT_EQ(snap_io(kern::REQ_OP_WRITE, 1 * SECTORS_PER_BLOCK, &part), -EIO) << "a lost block takes no partial write";
    EXPECT_EQ(s->status.load(), SESS_INIT);
}

// A write between the agent's handshake and the freeze is before the snapshot instant: marked in
// the increment bitmap that becomes the old one, nothing kept for it; the snapshot shows it, also
// after the volume's next write of the block.
TEST_F(SnapshotTest, AWriteBeforeTheFreezeBelongsToTheSnapshot)
{
    tracking_after(MODE_READONLY, UUID_A);
    start_reader();
    volinfo out{};
    testsupport::bounded_thread taker([&] {
        volinfo in{};
        in.mode = MODE_READONLY;
        EXPECT_EQ(zep_user_get(s), 0);
        const int r = take_snapshot(s, &in, &out);
        zep_user_put(s);
        return r;
    });
    // The take waits first for the agent's reader to leave its wait (a second at most).
    readbuf rb{};
    ASSERT_TRUE(testsupport::eventually([&] {
        rb = readbuf{};
        rb.buflen = 2;
        maintain_begin(s, &rb);
        return rb.start_pos == CMD_INIT;
    }));
    ASSERT_EQ(s->status.load(), SESS_SNAPSHOT);
    const std::vector<std::uint8_t> before(4096, 0x11), after(4096, 0x22);
    ASSERT_EQ(volume_write(4 * SECTORS_PER_BLOCK, before), 0);
    EXPECT_EQ(s->snap_cnt, 0);
    readbuf answer{};
    answer.start_pos = CMD_INIT;
    maintain_end(s, &answer);
    ASSERT_TRUE(taker.wait_done());
    ASSERT_EQ(taker.result(), 0);
    EXPECT_TRUE(bit(core()->sess_bitmap_oldincrement.load(), 4));
    EXPECT_FALSE(bit(core()->sess_bitmap_increment.load(), 4));

    open_snapshot(out.zepssbd_minor);
    ASSERT_EQ(volume_write(4 * SECTORS_PER_BLOCK, after), 0);
    std::vector<std::uint8_t> got(4096);
    ASSERT_EQ(snap_io(kern::REQ_OP_READ, 4 * SECTORS_PER_BLOCK, &got), 0);
    EXPECT_EQ(got, before);
}

// The blocks of a snapshot are bounded: the write that would need one more gives the snapshot up
// with its log line and goes on to the volume, and the snapshot device fails from then on.
TEST_F(SnapshotTest, ASnapshotOverItsLimitIsGivenUpWhileWritesGoOn)
{
    g_snapshot_max_blocks = 2;
    start_reader();
    volinfo out{};
    ASSERT_EQ(take(MODE_READONLY, &out), 0);
    open_snapshot(out.zepssbd_minor);
    const std::vector<std::uint8_t> data(4096, 0x3C);
    for (std::uint64_t block : {1, 2, 3})
        ASSERT_EQ(volume_write(block * SECTORS_PER_BLOCK, data), 0);
    EXPECT_TRUE(kern::log_contains("its limit: snapshot given up."));
    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_EQ(s->snap_cnt, 0) << "what it kept is freed";
    EXPECT_EQ(volume_now()[3 * BLOCK], 0x3C);
    std::vector<std::uint8_t> got(4096);
    EXPECT_EQ(snap_io(kern::REQ_OP_READ, 0, &got), -EIO);
}

// ---- The oracle -------------------------------------------------------------------------------

// Two writers of the volume (each on its own half, writes across block edges), a writer of the
// snapshot device on the first six blocks (racing the volume's writes there) and two readers of
// the snapshot device, all at once, while the agent's reader serves the snapshot's reads of the
// volume. Every read of the snapshot that succeeds is the volume at the instant with the device's
// writes; the volume ends as its writers wrote it. With a limit the snapshot cannot keep to, it
// is given up in the middle: reads fail from then on, the writers go on.
class SnapshotOracleTest : public SnapshotTest {
protected:
    static constexpr std::uint64_t DEVICE_BLOCKS = 6;
    static constexpr int VOLUME_WRITES = 60;
    static constexpr int DEVICE_WRITES = 30;

    struct outcome {
        long reads = 0;
        long failed_reads = 0;
        long wrong_reads = 0;
        long failed_while_in_force = 0;
    };

    // A random range of [first, end) sectors, 4 KiB aligned, at most `max` sectors.
    static std::pair<std::uint64_t, std::uint64_t> range(std::mt19937 &rng, std::uint64_t first, std::uint64_t end,
                                                         std::uint64_t max)
    {
        const std::uint64_t start = first + (rng() % ((end - first) / 8)) * 8;
        const std::uint64_t len = std::min<std::uint64_t>(8 * (1 + rng() % (max / 8)), end - start);
        return {start, len};
    }

    outcome run()
    {
        start_reader();
        volinfo out{};
        EXPECT_EQ(take(MODE_WRITABLE, &out), 0);
        open_snapshot(out.zepssbd_minor);
        std::vector<std::uint8_t> volume_model = volume_image();
        std::vector<std::uint8_t> snap_model = volume_model;
        std::atomic<bool> device_done{false};
        std::atomic<int> writers_left{2};
        std::atomic<long> reads{0}, failed{0}, wrong{0}, failed_in_force{0};

        auto volume_writer = [&](int w) {
            std::mt19937 rng(100 + w);
            const std::uint64_t first = w * 13 * SECTORS_PER_BLOCK;
            const std::uint64_t end = w == 0 ? 13 * SECTORS_PER_BLOCK : PART_LEN;
            for (int i = 0; i < VOLUME_WRITES; ++i) {
                const auto [start, len] = range(rng, first, end, 192);
                std::vector<std::uint8_t> data(len * SECTOR_SIZE);
                for (auto &x : data)
                    x = static_cast<std::uint8_t>(rng());
                EXPECT_EQ(volume_write(start, data), 0);
                std::copy(data.begin(), data.end(), volume_model.begin() + static_cast<long>(start * SECTOR_SIZE));
            }
            --writers_left;
        };
        auto device_writer = [&] {
            std::mt19937 rng(7);
            for (int i = 0; i < DEVICE_WRITES; ++i) {
                const auto [start, len] = range(rng, 0, DEVICE_BLOCKS * SECTORS_PER_BLOCK, 192);
                std::vector<std::uint8_t> data(len * SECTOR_SIZE);
                for (auto &x : data)
                    x = static_cast<std::uint8_t>(rng());
                if (snap_io(kern::REQ_OP_WRITE, start, &data) != 0)
                    break;   // the snapshot was given up
                std::copy(data.begin(), data.end(), snap_model.begin() + static_cast<long>(start * SECTOR_SIZE));
            }
            device_done = true;
        };
        auto reader = [&](int r) {
            std::mt19937 rng(300 + r);
            while (writers_left.load() > 0) {
                const bool all = device_done.load();
                const auto [start, len] = range(rng, all ? 0 : DEVICE_BLOCKS * SECTORS_PER_BLOCK, PART_LEN, 320);
                std::vector<std::uint8_t> got(len * SECTOR_SIZE);
                ++reads;
                if (snap_io(kern::REQ_OP_READ, start, &got) != 0) {
                    ++failed;
                    if (s->status.load() == SESS_SNAPSHOT)
                        ++failed_in_force;
                } else if (!std::equal(got.begin(), got.end(), snap_model.begin() + static_cast<long>(start * SECTOR_SIZE))) {
                    ++wrong;
                }
            }
        };
        {
            testsupport::bounded_thread w0([&] { volume_writer(0); });
            testsupport::bounded_thread w1([&] { volume_writer(1); });
            testsupport::bounded_thread dw(device_writer);
            testsupport::bounded_thread r0([&] { reader(0); });
            testsupport::bounded_thread r1([&] { reader(1); });
            for (auto *t : {&w0, &w1, &dw, &r0, &r1})
                t->finish_within(std::chrono::seconds(60), "a thread of the oracle");
        }
        EXPECT_EQ(volume_now(), volume_model) << "the volume is its writers' and nothing else's";
        if (s->status.load() == SESS_SNAPSHOT) {
            std::vector<std::uint8_t> all(VOLUME_BYTES);
            EXPECT_EQ(snap_io(kern::REQ_OP_READ, 0, &all), 0);
            EXPECT_EQ(all, snap_model) << "the whole snapshot device";
        }
        return outcome{reads.load(), failed.load(), wrong.load(), failed_in_force.load()};
    }
};

TEST_F(SnapshotOracleTest, EveryReadIsTheVolumeAtTheInstantWithTheDevicesWrites)
{
    const outcome o = run();
    EXPECT_GT(o.reads, 0);
    EXPECT_EQ(o.failed_reads, 0);
    EXPECT_EQ(o.wrong_reads, 0);
    EXPECT_EQ(s->status.load(), SESS_SNAPSHOT);
    EXPECT_LE(s->snap_cnt, static_cast<std::int32_t>(BLOCKS));
    EXPECT_FALSE(kern::log_contains("snapshot given up"));
}

TEST_F(SnapshotOracleTest, ASnapshotOverItsLimitIsGivenUpAndNeverReadWrong)
{
    g_snapshot_max_blocks = 8;
    const outcome o = run();
    EXPECT_EQ(o.wrong_reads, 0);
    EXPECT_EQ(o.failed_while_in_force, 0) << "reads fail only once the snapshot is given up";
    EXPECT_TRUE(kern::log_contains("its limit: snapshot given up."));
    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_EQ(s->snap_cnt, 0);
}

}  // namespace
