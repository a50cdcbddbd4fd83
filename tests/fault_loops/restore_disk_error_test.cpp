// Disk errors while a volume is restored live, each met by one operation of its users: the
// write-back of a block fetched for a reader, the backup block written ahead of a user's write,
// the user's write itself (its carrier), a read of the volume the agent's reader makes for a
// reader, a plain read of a restored block; and the writes and flushes of a save to the save area.
//
// What each must come to: the user's operation gets its result (a read that succeeds has the
// backup's bytes, a write that fails left nothing on the disk); a write to the volume that failed
// leaves its block to be restored and ends the restore (a later write queued behind it must not
// land on a block without its backup contents), which the agent sees and a new agent takes again
// from its bitmaps; a failed save leaves the restore in force and the area's header naming the
// copy of the last save that succeeded. Once the errors are gone the restore finishes and the
// volume is the oracle.
#include "kern/printk.h"
#include "restore_fault_fixture.h"

namespace restorefault {
namespace {

constexpr std::uint64_t B = BLOCK_SIZE;
// The disk sector of a byte of the volume.
constexpr kern::sector_t disk_sector(std::uint64_t volume_offset) { return V_START + volume_offset / 512; }

struct DiskErrorCase {
    const char *name;
    std::vector<std::uint64_t> restored_first;   // blocks read (fetched, written back) before
    unsigned error_op;                           // REQ_OP_READ or REQ_OP_WRITE
    std::uint64_t error_at;                      // the failing range, volume bytes
    std::uint64_t error_len;
    bool write;                                  // the user's operation
    std::uint64_t offset;
    std::size_t len;
    bool user_fails;
    bool restore_ends;
    const char *log_line;                        // what the driver says
    std::vector<std::uint64_t> left_unrestored;  // blocks the operation touched that stay to restore
    std::vector<std::uint64_t> now_restored;     // and those it restored
};

void PrintTo(const DiskErrorCase &c, std::ostream *os) { *os << c.name; }

const DiskErrorCase CASES[] = {
    {"WriteBackOfABlockFetchedForAReader", {}, kern::REQ_OP_WRITE, 2 * B, B, false, 2 * B, B, false, true,
     "write_backup_block: qz71.", {2}, {}},
    {"BackupBlockWrittenAheadOfAWrite", {}, kern::REQ_OP_WRITE, 3 * B, B, true, 3 * B + 8192, 4096, true, true,
     "write_backup_block: qz71.", {3}, {}},
    {"CarrierOfAWrite", {4}, kern::REQ_OP_WRITE, 5 * B - 8192, 8192, true, 5 * B - 4096, 8192, true, true,
     "zepctl_request: qz106", {}, {5}},
    {"DiskReadForAReader", {1}, kern::REQ_OP_READ, 1 * B, B, false, 0, 2 * B, true, true, "readdiskdata: qz3501.", {}, {}},
    {"ReadOfARestoredBlock", {1}, kern::REQ_OP_READ, 1 * B, B, false, 1 * B, B, true, false, nullptr, {}, {}},
};

// A restore of the lost volume in force, both drivers loaded.
class RestoreInUse : public RestoreFaultTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RestoreFaultTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(lose_volume(3));
        ASSERT_EQ(load_both(), 0);
        oracle = backup_image;
        lr = take(nullptr);
        ASSERT_TRUE(lr);
    }

    void TearDown() override
    {
        disk->clear_errors();
        save_disk->clear_errors();
        lr.reset();
        if (zepctl::zepctl_module.live.load())
            unload_both();
        RestoreFaultTest::TearDown();
    }

    // The whole volume as its users read it, against the oracle.
    void expect_volume_reads_right()
    {
        EXPECT_EQ(checked_read(oracle, 0, part_bytes(VOLUME)), 0);
    }

    // Once the errors are gone: the sweep ends the restore and the disk holds the oracle.
    void expect_restore_finishes()
    {
        disk->clear_errors();
        save_disk->clear_errors();
        sweep(lr);
        ASSERT_TRUE(lr);
        EXPECT_FALSE(lr->failed()) << lr->error();
        EXPECT_EQ(lr->stats().left, 0u);
        const Bytes now = capture(VOLUME);
        EXPECT_TRUE(now == oracle) << testsupport::differing_blocks(now, oracle);
        expect_volume_reads_right();
    }

    Bytes oracle;
    std::unique_ptr<LiveRestore> lr;
};

class RestoreDiskError : public RestoreInUse, public ::testing::WithParamInterface<DiskErrorCase> {};

TEST_P(RestoreDiskError, TheOperationGetsItsResultAndTheRestoreFinishesOnceTheDiskIsWell)
{
    const DiskErrorCase &c = GetParam();
    for (std::uint64_t b : c.restored_first) {
        ASSERT_EQ(checked_read(oracle, b * B, B), 0);
        ASSERT_TRUE(settled_in_force());
    }
    const Bytes before = raw_at(VOLUME, c.offset, c.len);
    disk->inject_error(c.error_op, disk_sector(c.error_at), c.error_len / 512);
    kern::log_clear();
    const int r = c.write ? oracle_write(oracle, c.offset, c.len, 0x5E) : checked_read(oracle, c.offset, c.len);
    EXPECT_EQ(r, c.user_fails ? -EIO : 0);
    if (c.write && r != 0) {
        // Each page holds what it held or, in a block restored meanwhile, the backup's bytes.
        const Bytes now = raw_at(VOLUME, c.offset, c.len);
        for (std::size_t p = 0; p < c.len; p += 4096) {
            const bool same = std::memcmp(now.data() + p, before.data() + p, 4096) == 0;
            const bool restored = std::memcmp(now.data() + p, backup_image.data() + c.offset + p, 4096) == 0;
            EXPECT_TRUE(same || restored) << "a write that failed reached the disk at " << c.offset + p;
        }
    }
    EXPECT_EQ(settled_in_force(), !c.restore_ends);
    if (c.log_line) {
        EXPECT_NE(kern::log_text().find(c.log_line), std::string::npos) << "no \"" << c.log_line << "\" in the log";
    }
    disk->clear_errors();

    if (c.restore_ends) {
        std::vector<std::uint8_t> left;
        restart(lr, &left);
        ASSERT_TRUE(lr);
        for (std::uint64_t b : c.left_unrestored)
            EXPECT_TRUE(bit_test(left, b)) << "block " << b << " counts as restored";
        for (const auto &blocks : {c.restored_first, c.now_restored})
            for (std::uint64_t b : blocks)
                EXPECT_FALSE(bit_test(left, b)) << "block " << b << " is to be restored again";
    }
    if (c.user_fails && c.write) {
        EXPECT_EQ(oracle_write(oracle, c.offset, c.len, 0x5E), 0) << "the write again, on a disk that is well";
    }
    expect_restore_finishes();
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreDiskError, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<DiskErrorCase> &i) { return std::string(i.param.name); });

// ---- Saves to the save area ------------------------------------------------------------------

// The area's sectors on sdb; with bitmaps of one byte each (D = 2) a copy fits in the sector that
// leads it: the header sector (copy 1) or the tag sector at sector 1 of the area (copy 2).
constexpr kern::sector_t HEADER_SECTOR = SAVE_START;
constexpr kern::sector_t TAG_SECTOR = SAVE_START + 1;

struct SaveErrorCase {
    const char *name;
    bool on_volume;      // the error is the volume's (else the save device's)
    unsigned op;
    kern::sector_t sector;
    const char *log_line;
};

void PrintTo(const SaveErrorCase &c, std::ostream *os) { *os << c.name; }

const SaveErrorCase SAVE_CASES[] = {
    {"HeaderSectorWrite", false, kern::REQ_OP_WRITE, HEADER_SECTOR, "writebitmap_to_disk: qz87."},
    {"SecondCopyWrite", false, kern::REQ_OP_WRITE, TAG_SECTOR, "writebitmap_to_disk: qz87."},
    {"SaveDeviceFlush", false, kern::REQ_OP_FLUSH, 0, "save device flush error."},
    {"VolumeFlush", true, kern::REQ_OP_FLUSH, 0, "volume flush error."},
};

class RestoreSaveError : public RestoreInUse, public ::testing::WithParamInterface<SaveErrorCase> {};

// The bitmaps the area's header names now.
SavedBitmaps read_area(const LiveRestoreConfig &c)
{
    SavedBitmaps saved;
    std::string error;
    EXPECT_TRUE(read_saved_bitmaps(c.save.dev, c.save.start, c.save.length, BITMAP_LEN, &saved, &error)) << error;
    return saved;
}

TEST_P(RestoreSaveError, FailsAndLeavesTheHeaderNamingTheLastSavedCopy)
{
    const SaveErrorCase &c = GetParam();
    ASSERT_EQ(checked_read(oracle, 1 * B, B), 0);
    ASSERT_TRUE(settled_in_force());
    ASSERT_TRUE(lr->save_now());
    const SavedBitmaps first = read_area(restore_config());
    ASSERT_GE(first.copy, 0);
    EXPECT_FALSE(bit_test(first.restore, 1)) << "the save missed the restored block";

    // A block more is restored; the next save goes to the other copy and fails.
    ASSERT_EQ(checked_read(oracle, 4 * B, B), 0);
    ASSERT_TRUE(settled_in_force());
    kern::sim_disk &d = c.on_volume ? *disk : *save_disk;
    d.inject_error(c.op, c.sector, 1);
    kern::log_clear();
    EXPECT_FALSE(lr->save_now());
    EXPECT_NE(kern::log_text().find(c.log_line), std::string::npos) << "no \"" << c.log_line << "\" in the log";
    d.clear_errors();
    EXPECT_TRUE(settled_in_force()) << "a failed save ended the restore";
    const SavedBitmaps after = read_area(restore_config());
    EXPECT_EQ(after.copy, first.copy) << "the header names another copy";
    EXPECT_EQ(after.restore, first.restore);
    EXPECT_EQ(after.increment, first.increment);

    // With the device well again the next save succeeds and has the block.
    ASSERT_TRUE(lr->save_now());
    const SavedBitmaps next = read_area(restore_config());
    ASSERT_GE(next.copy, 0);
    EXPECT_FALSE(bit_test(next.restore, 4));
    expect_restore_finishes();
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreSaveError, ::testing::ValuesIn(SAVE_CASES),
                         [](const ::testing::TestParamInfo<SaveErrorCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace restorefault
