// The write path under live restore, step by step: the test is the agent (it answers the fetches
// and calls maintain_begin) and watches what reaches the disk, in order. A write into blocks still
// to be restored has their backup contents written first, then itself; blocks count as restored
// only once their backup contents are on the disk; a writer is told the outcome of its own write,
// also when its disk write fails or the restore ends under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kern/disk.h"
#include "kern/printk.h"
#include "tests/support/polling.h"
#include "tests/support/threads.h"
#include "tests/zepbmr/restore_fixture.h"

using namespace bmrtest;

namespace {

constexpr kern::sector_t PART_START = 2048;
constexpr std::uint64_t BLOCKS = 8;
constexpr kern::sector_t PART_LEN = BLOCKS * SECTORS_PER_BLOCK;

// A write the disk saw, in volume sectors.
struct disk_write {
    std::uint64_t sector;
    std::uint32_t bytes;
    bool operator==(const disk_write &) const = default;
};

std::vector<std::uint8_t> pattern(std::uint32_t bytes, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(bytes);
    for (std::uint32_t i = 0; i < bytes; ++i)
        v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    return v;
}

class WriteTest : public WholeDiskTest {
protected:
    void SetUp() override
    {
        WholeDiskTest::SetUp();
        g_autorecovery = 0;
        attach_disk(8192, PART_START, PART_LEN);
        attach_volume();
        open_whole_disk();
    }

    // Live restore of the blocks in `unrestored`, nothing written yet.
    void restore(const std::vector<std::uint64_t> &unrestored)
    {
        std::vector<bool> v(BLOCKS);
        for (std::uint64_t b : unrestored)
            v[b] = true;
        begin_restore(v);
        auto *inc = static_cast<std::uint8_t *>(zep_vmalloc(s->zepbitmap_len));
        zep_memset(inc, 0, static_cast<std::int32_t>(s->zepbitmap_len.load()));
        zep_vfree(s->core->sess_bitmap_increment.exchange(inc));
    }

    // A writer of data at a volume sector, through the engine as the hook hands it over.
    std::unique_ptr<testsupport::bounded_thread> writer(std::uint64_t sector, std::vector<std::uint8_t> data)
    {
        return std::make_unique<testsupport::bounded_thread>([this, sector, data] {
            write_bio wb(disk_bdev, PART_START + sector, data);
            return _write_data(s, wb.b);
        });
    }

    // Answers the next fetch with the block's backup contents.
    void answer_fetch()
    {
        ASSERT_TRUE(testsupport::eventually([&] { return s->bu_request_head.load() != nullptr; }));
        request rq{};
        ASSERT_EQ(agent_read(s, &rq), 24);
        ASSERT_EQ(agent_write(s, rq.token, backup_block(rq.start_pos / SECTOR_SIZE)), static_cast<int>(ANSWER_SIZE));
    }

    // One call of the maintenance thread, with room for the journal it may be handed.
    int maintain_once()
    {
        std::vector<std::uint8_t> bytes(4096);
        std::vector<std::uint32_t> positions(4096);
        struct {
            std::uint64_t bytes, positions;
            std::uint32_t count, capacity;
        } rec{reinterpret_cast<std::uint64_t>(bytes.data()), reinterpret_cast<std::uint64_t>(positions.data()), 0, 0};
        readbuf rb{};
        rb.buflen = 2;
        rb.buf = reinterpret_cast<std::uint64_t>(&rec);
        EXPECT_EQ(zep_user_get(s), 0);
        const int r = maintain_begin(s, &rb);
        zep_user_put(s);
        return r;
    }

    // The maintenance thread's calls until the writers are done (each call writes one unit).
    void maintain_until(const std::vector<testsupport::bounded_thread *> &writers)
    {
        const bool released = testsupport::eventually([&] {
            const bool all = std::all_of(writers.begin(), writers.end(), [](auto *w) { return w->done(); });
            if (!all)
                maintain_once();
            return all;
        });
        EXPECT_TRUE(released) << "the writers were not released";
    }

    std::vector<disk_write> disk_writes() const
    {
        std::vector<disk_write> v;
        for (const kern::disk_io &io : disk->io_log())
            if (io.op == kern::REQ_OP_WRITE)
                v.push_back({io.sector - PART_START, io.bytes});
        return v;
    }

    std::vector<std::uint8_t> volume(std::uint64_t sector, std::uint32_t bytes) const
    {
        std::vector<std::uint8_t> v(bytes);
        EXPECT_TRUE(disk->read_raw((PART_START + sector) * SECTOR_SIZE, v.data(), bytes));
        return v;
    }

    bool bit(const std::atomic<std::uint8_t *> &bm, std::uint64_t b) const
    {
        const std::uint8_t *p = bm.load();
        return p && (p[b / 8] & (1u << (b % 8)));
    }

};

struct ordered_case {
    const char *name;
    std::vector<std::uint64_t> unrestored;
    std::uint64_t sector;   // of the write, in the volume
    std::uint32_t bytes;
    std::vector<disk_write> writes;   // what reaches the disk, in order
};

class OrderedWriteTest : public WriteTest, public ::testing::WithParamInterface<ordered_case> {};

TEST_P(OrderedWriteTest, BackupBlocksReachTheDiskBeforeTheWriteThatNeedsThem)
{
    const ordered_case c = GetParam();
    restore(c.unrestored);
    const std::vector<std::uint8_t> data = pattern(c.bytes, 0x31);
    auto w = writer(c.sector, data);
    for (std::size_t i = 0; i < c.unrestored.size(); ++i)
        answer_fetch();
    maintain_until({w.get()});
    ASSERT_TRUE(w->wait_done());
    EXPECT_EQ(w->result(), 0);
    EXPECT_EQ(disk_writes(), c.writes);

    const std::uint64_t first = c.sector / SECTORS_PER_BLOCK;
    const std::uint64_t last = (c.sector + c.bytes / SECTOR_SIZE - 1) / SECTORS_PER_BLOCK;
    for (std::uint64_t b = first; b <= last; ++b) {
        EXPECT_FALSE(bit(s->core->sess_bitmap_bdchanged, b)) << "block " << b;
        EXPECT_TRUE(bit(s->core->sess_bitmap_increment, b)) << "block " << b;
    }
    EXPECT_EQ(volume(c.sector, c.bytes), data);
    for (std::uint64_t b : c.unrestored) {
        // The rest of each restored block is the backup's.
        std::vector<std::uint8_t> want = backup_block(b * SECTORS_PER_BLOCK);
        const std::vector<std::uint8_t> got = volume(b * SECTORS_PER_BLOCK, BLOCK);
        for (std::uint32_t i = 0; i < BLOCK; ++i) {
            const std::uint64_t at = b * BLOCK + i;
            if (at >= c.sector * SECTOR_SIZE && at < c.sector * SECTOR_SIZE + c.bytes)
                want[i] = data[at - c.sector * SECTOR_SIZE];
        }
        EXPECT_TRUE(got == want) << "block " << b;
    }
    // Reads of the written blocks go straight to the disk now.
    read_bio rb(PART_START + first * SECTORS_PER_BLOCK, static_cast<std::uint32_t>((last - first + 1) * BLOCK));
    EXPECT_EQ(check_request(s, rb.b, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderedWriteTest,
    ::testing::Values(ordered_case{"FourKiBIntoAnUnrestoredBlock", {1}, 128 + 8, 4096, {{128, BLOCK}, {136, 4096}}},
                      ordered_case{"TwoUnrestoredAroundARestoredOne",
                                   {2, 4},
                                   2 * 128 + 96,
                                   BLOCK + BLOCK / 2,
                                   {{256, BLOCK}, {512, BLOCK}, {352, BLOCK + BLOCK / 2}}},
                      ordered_case{"TheLastSectorOfAnUnrestoredBlock", {7}, 8 * 128 - 1, 512, {{896, BLOCK}, {1023, 512}}}),
    [](const ::testing::TestParamInfo<ordered_case> &i) { return std::string(i.param.name); });

TEST_F(WriteTest, TwoWritersOfOneUnrestoredBlockGetItRestoredOnceAndBothWritten)
{
    restore({5});
    const std::vector<std::uint8_t> a = pattern(4096, 0x11), b = pattern(8192, 0x77);
    auto wa = writer(5 * 128, a);
    answer_fetch();
    auto wb = writer(5 * 128 + 16, b);
    answer_fetch();
    ASSERT_TRUE(testsupport::eventually([&] {
        int n = 0;
        zepflush_rwlock(s, 0, 1);
        for (zep_block_unit *bu = s->bu_flush_head.load(); bu; bu = bu->next)
            ++n;
        zepflush_rwlock(s, 0, 0);
        return n == 3;   // one backup block (the second was a duplicate), two carriers
    }));
    maintain_until({wa.get(), wb.get()});
    EXPECT_EQ(wa->result(), 0);
    EXPECT_EQ(wb->result(), 0);
    EXPECT_EQ(disk_writes(), (std::vector<disk_write>{{640, BLOCK}, {640, 4096}, {656, 8192}}));
    EXPECT_EQ(volume(5 * 128, 4096), a);
    EXPECT_EQ(volume(5 * 128 + 16, 8192), b);
}

TEST_F(WriteTest, ABackupBlockOfARestoredBlockIsNotWritten)
{
    restore({3});
    mark_restored(3);
    zep_block_unit *bu = new_bu(s, 3 * SECTORS_PER_BLOCK);
    ASSERT_NE(bu, nullptr);
    EXPECT_EQ(write_bu_to_disk(s, bu, 1), 0);
    put_bu(bu);
    EXPECT_TRUE(disk_writes().empty());
}

TEST_F(WriteTest, WhileTrackingAWriteIsOnlyMarked)
{
    restore({});
    zep_set_mb(&s->status, SESS_TRACKING);
    write_bio wb(disk_bdev, PART_START + 128 + 64, pattern(BLOCK, 1));
    EXPECT_EQ(_write_data(s, wb.b), 0);
    EXPECT_TRUE(bit(s->core->sess_bitmap_increment, 1));
    EXPECT_TRUE(bit(s->core->sess_bitmap_increment, 2));
    EXPECT_FALSE(bit(s->core->sess_bitmap_increment, 3));
    EXPECT_EQ(s->bu_flush_head.load(), nullptr);
    EXPECT_EQ(s->bu_request_head.load(), nullptr);
    EXPECT_TRUE(disk_writes().empty());
}

TEST_F(WriteTest, AWriteAfterTheRestoreEndedIsPassedOn)
{
    restore({1});
    zep_set_mb(&s->status, SESS_INIT);
    write_bio wb(disk_bdev, PART_START + 128, pattern(4096, 1));
    EXPECT_EQ(_write_data(s, wb.b), WRITE_PASS_ON);
    EXPECT_EQ(s->bu_flush_head.load(), nullptr);
}

// A writer learns what became of its own write: a failed disk write of the write itself or of the
// backup block before it, or the restore ending while it waits, fails it, and then nothing of it
// is on the disk; a failed backup block keeps its block to be restored.
struct outcome_case {
    const char *name;
    kern::sector_t failing_block;   // disk errors for this block (BLOCKS: none)
    int fetches_answered;           // before the reset, when there is one
    bool reset;                     // the restore is reset while the writer waits
    std::vector<disk_write> writes;   // the writes the disk completed
    std::uint32_t status_after;
    bool block2_restored;
};

class WriteOutcomeTest : public WriteTest, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(WriteOutcomeTest, TheWriterIsToldWhatBecameOfItsWrite)
{
    const outcome_case c = GetParam();
    restore({2});
    if (c.failing_block < BLOCKS)
        disk->inject_error(kern::REQ_OP_WRITE, PART_START + c.failing_block * SECTORS_PER_BLOCK, SECTORS_PER_BLOCK);
    const std::vector<std::uint8_t> old = volume(2 * 128, 2 * BLOCK);
    auto w = writer(2 * 128 + 64, pattern(BLOCK, 9));   // half of block 2, half of block 3
    for (int i = 0; i < c.fetches_answered; ++i)
        answer_fetch();
    if (c.reset) {
        if (!c.fetches_answered) {
            ASSERT_TRUE(testsupport::eventually([&] { return s->bu_request_head.load() != nullptr; }));
        } else {
            ASSERT_TRUE(testsupport::eventually([&] { return s->bu_flush_head.load() != nullptr; }));
        }
        zep_reset_status(s);
        ASSERT_TRUE(w->wait_done());   // at once, not after the 24 hours of its wait
    } else {
        maintain_until({w.get()});
    }
    EXPECT_EQ(w->result(), -1);
    std::vector<disk_write> done;
    for (const kern::disk_io &io : disk->io_log())
        if (io.op == kern::REQ_OP_WRITE && io.error == 0)
            done.push_back({io.sector - PART_START, io.bytes});
    EXPECT_EQ(done, c.writes);
    EXPECT_EQ(s->status.load(), c.status_after);
    EXPECT_EQ(!bit(s->core->sess_bitmap_bdchanged, 2), c.block2_restored);
    if (c.writes.empty()) {
        EXPECT_EQ(volume(2 * 128, 2 * BLOCK), old);
    }
    EXPECT_EQ(maintain_once(), c.status_after == SESS_INIT ? -ENODEV : -EAGAIN);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteOutcomeTest,
    ::testing::Values(outcome_case{"ItsOwnDiskWriteFails", 3, 1, false, {{256, BLOCK}}, SESS_VOLRESTORE, true},
                      outcome_case{"TheBackupBlockWriteFails", 2, 1, false, {}, SESS_INIT, false},
                      outcome_case{"ResetWhileItWaitsForTheBackupBlock", BLOCKS, 0, true, {}, SESS_INIT, false},
                      outcome_case{"ResetWhileItWaitsToBeWritten", BLOCKS, 1, true, {}, SESS_INIT, false}),
    [](const ::testing::TestParamInfo<outcome_case> &i) { return std::string(i.param.name); });

}  // namespace
