// Copy-before-write: what a write to a volume with a snapshot costs and preserves, how the
// snapshot device serves reads (passed through, from the queue, from the agent) and writes, and
// an oracle test of the snapshot's contents under concurrent writers, readers and an agent.
#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <string>

#include "kern/bio.h"
#include "kern/time.h"
#include "zep_fixture.h"

namespace zeptest {
namespace {

constexpr kern::sector_t PART_START = 256;
constexpr std::uint64_t PART_BLOCKS = 16;
constexpr kern::sector_t PART_SECTORS = PART_BLOCKS * 128;

using testsupport::opened_bdev;
using testsupport::queued_units;

constexpr std::uint8_t UNTOUCHED = 0xEE;

// One read bio of len bytes (whole pages) at sector of bdev, pages pre-filled with UNTOUCHED;
// unlike blkdev_rw_sync it keeps the data of a failed read.
std::pair<int, std::vector<std::uint8_t>> read_one_bio(kern::block_device *bdev, kern::sector_t sector,
                                                       std::size_t len)
{
    const auto pages = static_cast<unsigned>(len / kern::PAGE_SIZE);
    kern::bio *b = kern::bio_alloc(kern::GFP_KERNEL, pages);
    std::vector<kern::page *> pgs;
    b->bi_bdev = bdev;
    b->bi_iter.bi_sector = sector;
    kern::bio_set_op_attrs(b, kern::REQ_OP_READ, 0);
    for (unsigned i = 0; i < pages; ++i) {
        kern::page *pg = kern::alloc_page(kern::GFP_KERNEL);
        std::memset(kern::page_address(pg), UNTOUCHED, kern::PAGE_SIZE);
        EXPECT_EQ(kern::bio_add_page(b, pg, kern::PAGE_SIZE, 0), static_cast<int>(kern::PAGE_SIZE));
        pgs.push_back(pg);
    }
    const int err = kern::submit_bio_wait(b);
    std::vector<std::uint8_t> data;
    for (kern::page *pg : pgs) {
        const auto *p = static_cast<const std::uint8_t *>(kern::page_address(pg));
        data.insert(data.end(), p, p + kern::PAGE_SIZE);
        kern::put_page(pg);
    }
    kern::bio_put(b);
    return {err, data};
}

// A session on partition 1 (16 blocks at sector 256) of a memory disk.
class Cbw : public ZepTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ZepTest::SetUp());
        s = session_on_partition(PART_START, PART_SECTORS);
        ASSERT_NE(s, nullptr);
    }

    // Bytes of the volume as the disk holds them now.
    std::vector<std::uint8_t> vol(std::uint64_t block, std::uint32_t off = 0, std::size_t len = BLOCK)
    {
        std::vector<std::uint8_t> v(len);
        EXPECT_TRUE(disk->read_raw((PART_START + block * 128) * 512 + off, v.data(), len));
        return v;
    }

    int write_vol(std::uint64_t rel_sector, const std::vector<std::uint8_t> &data)
    {
        return write_dev(1, rel_sector, data.data(), data.size());
    }

    // A read of the snapshot device on a thread of its own. A read still waiting after 5 s
    // waits for an agent that does not answer: it fails the test and its waits are ended by
    // advancing the clock.
    std::vector<std::uint8_t> read_snap(std::uint64_t rel_sector, std::size_t len, int expect = 0)
    {
        std::vector<std::uint8_t> v(len);
        std::atomic<bool> done{false};
        int ret = 1;
        std::thread reader([&] {
            ret = read_dev(snapshot_dev(s), rel_sector, v.data(), len);
            done = true;
        });
        for (int i = 0; i < 5000 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(done) << "the read at sector " << rel_sector << " waits for the agent";
        while (!done) {
            kern::clock_advance(150001);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        reader.join();
        EXPECT_EQ(ret, expect) << "read at sector " << rel_sector;
        return v;
    }

    session *s = nullptr;
};

// ---- Copy-before-write ------------------------------------------------------------------

TEST_F(Cbw, FirstWriteToAnUnchangedBlockQueuesItsOldContentsBeforeTheWrite)
{
    take(s);
    const auto old = vol(5);
    disk->reset_counters();

    ASSERT_EQ(write_vol(5 * 128 + 16, std::vector<std::uint8_t>(4096, 0xA5)), 0);
    EXPECT_EQ(s->bu_count.load(), 1);
    EXPECT_EQ(s->core->sess_change_count, 1u);
    EXPECT_TRUE(increment_bit(s, 5));
    auto units = queued_units(s);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].start, 5u * 128);
    EXPECT_EQ(units[0].pages, 16u);
    EXPECT_TRUE(units[0].bytes == old) << "the queued unit does not hold the block's old contents";
    EXPECT_EQ(disk->reads_of_size(65536), 1u);
    EXPECT_EQ(disk->counters().reads, 1u);

    // The whole block was read before the write reached the disk.
    const auto log = disk->io_log();
    auto read_at = std::find_if(log.begin(), log.end(), [](const kern::disk_io &io) {
        return io.op == kern::REQ_OP_READ && io.sector == PART_START + 5 * 128 && io.bytes == 65536;
    });
    auto write_at = std::find_if(log.begin(), log.end(), [](const kern::disk_io &io) {
        return io.op == kern::REQ_OP_WRITE && io.sector == PART_START + 5 * 128 + 16;
    });
    ASSERT_NE(read_at, log.end());
    ASSERT_NE(write_at, log.end());
    EXPECT_LT(read_at - log.begin(), write_at - log.begin());

    // A second write to the block costs no read and changes no count.
    ASSERT_EQ(write_vol(5 * 128 + 100, std::vector<std::uint8_t>(1024, 0x5A)), 0);
    EXPECT_EQ(disk->counters().reads, 1u);
    EXPECT_EQ(s->bu_count.load(), 1);
    EXPECT_EQ(s->core->sess_change_count, 1u);
    EXPECT_EQ(queued_units(s).size(), 1u);
    EXPECT_EQ(vol(5, 16 * 512, 4096), std::vector<std::uint8_t>(4096, 0xA5));
}

TEST_F(Cbw, RacingWritersPreserveABlockOnce)
{
    take(s);
    const auto old = vol(7);
    // Both writers are inside their preserving read at the same time.
    disk->hold_completions_if([](const kern::bio *b) { return kern::bio_op(b) == kern::REQ_OP_READ; });
    std::thread a([&] { EXPECT_EQ(write_vol(7 * 128, std::vector<std::uint8_t>(4096, 0x11)), 0); });
    EXPECT_TRUE(disk->wait_held(1));
    std::thread b([&] { EXPECT_EQ(write_vol(7 * 128 + 64, std::vector<std::uint8_t>(4096, 0x22)), 0); });
    EXPECT_TRUE(disk->wait_held(2)) << "the second writer did not read the block itself";
    disk->hold_completions(false);
    disk->release_held();
    a.join();
    b.join();

    EXPECT_EQ(disk->reads_of_size(65536), 2u);
    EXPECT_EQ(s->bu_count.load(), 1);
    EXPECT_EQ(s->core->sess_change_count, 1u);
    EXPECT_EQ(g_bu_count.load(), 1) << "the losing writer's unit was not freed";
    auto units = queued_units(s);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_TRUE(units[0].bytes == old);
    EXPECT_EQ(vol(7, 0, 4096), std::vector<std::uint8_t>(4096, 0x11));
    EXPECT_EQ(vol(7, 64 * 512, 4096), std::vector<std::uint8_t>(4096, 0x22));
}

// Writes that only set the increment bit: no unit and no read of the block.
enum class track_only { tracking, onlytrack, excluded };

class TrackOnly : public Cbw, public ::testing::WithParamInterface<track_only> {};

TEST_P(TrackOnly, WriteOnlyMarksTheBlock)
{
    const track_only mode = GetParam();
    if (mode == track_only::onlytrack)
        s->onlytrack = 1;
    take(s);
    if (mode == track_only::tracking) {
        ASSERT_EQ(release(s, RESULT_BACKUP_DONE, 1), 0);
        ASSERT_EQ(s->status, SESS_TRACKING);
    }
    if (mode == track_only::excluded) {
        std::vector<std::uint8_t> keep(s->zepbitmap_len, 0xFF);
        keep[0] = static_cast<std::uint8_t>(~(1u << 3));   // block 3 is not wanted
        ASSERT_EQ(set_exceptionbitmap(s, keep.data(), s->zepbitmap_len), 0);
    }
    disk->reset_counters();

    ASSERT_EQ(write_vol(3 * 128 + 8, std::vector<std::uint8_t>(4096, 0x33)), 0);
    EXPECT_TRUE(increment_bit(s, 3));
    EXPECT_EQ(s->core->sess_change_count, 1u);
    EXPECT_EQ(s->bu_count.load(), 0);
    EXPECT_EQ(s->bu_head.load(), nullptr);
    EXPECT_EQ(disk->counters().reads, 0u);

    // Only with a snapshot is a wanted block preserved.
    ASSERT_EQ(write_vol(4 * 128, std::vector<std::uint8_t>(4096, 0x44)), 0);
    const bool preserved = mode == track_only::excluded;
    EXPECT_EQ(disk->reads_of_size(65536), preserved ? 1u : 0u);
    EXPECT_EQ(s->bu_count.load(), preserved ? 1 : 0);
    EXPECT_TRUE(increment_bit(s, 4));
}

INSTANTIATE_TEST_SUITE_P(Modes, TrackOnly,
                         ::testing::Values(track_only::tracking, track_only::onlytrack, track_only::excluded),
                         [](const auto &info) {
                             switch (info.param) {
                             case track_only::tracking: return std::string("Tracking");
                             case track_only::onlytrack: return std::string("OnlyTrack");
                             case track_only::excluded: return std::string("ExcludedByExceptionBitmap");
                             }
                             return std::string();
                         });

// ---- The pass-through race --------------------------------------------------------------

// A read sent straight to the volume whose block is preserved and overwritten before the read
// completes is served again through the engine: from the queued unit, or, once the agent has
// taken it, from the agent.
class PassThroughRace : public Cbw, public ::testing::WithParamInterface<bool> {};

TEST_P(PassThroughRace, LosingReadIsServedFromThePreservedCopy)
{
    const bool agent_took_it = GetParam();
    take(s);
    const auto old = vol(9);
    const std::vector<std::uint8_t> fresh(4096, 0x77);
    opened_bdev snap(snapshot_dev(s), kern::FMODE_READ);
    ASSERT_NE(snap.get(), nullptr);

    // Hold the snapshot read's clone (one page); the preserving read has 16 and is not held.
    std::atomic<const kern::bio *> held{nullptr};
    disk->hold_completions_if([&](const kern::bio *b) {
        if (kern::bio_op(b) != kern::REQ_OP_READ || b->bi_vcnt != 1)
            return false;
        held = b;
        return true;
    });
    std::vector<std::uint8_t> got(4096);
    std::atomic<int> read_ret{1};
    std::thread reader([&] { read_ret = read_dev(snapshot_dev(s), 9 * 128, got.data(), got.size()); });
    const bool read_held = disk->wait_held(1);
    EXPECT_TRUE(read_held) << "the snapshot read was not passed through to the volume";

    EXPECT_EQ(write_vol(9 * 128, fresh), 0);
    EXPECT_EQ(s->bu_count.load(), 1);
    if (read_held) {
        // The stand-in transferred the held read before the write; give it what a transfer
        // after the write would have read.
        const kern::bio_vec &bv = held.load()->bi_io_vec[0];
        std::memcpy(static_cast<std::uint8_t *>(kern::page_address(bv.bv_page)) + bv.bv_offset, fresh.data(), 4096);
    }
    readbuf msg{};
    if (agent_took_it && s->bu_head.load() != nullptr) {
        EXPECT_EQ(core_read(s, &msg, sizeof(msg)), 24);   // the snapshot-taken notice
        EXPECT_EQ(core_read(s, &msg, sizeof(msg)), 24);
        EXPECT_EQ(msg.start_pos, 9u * BLOCK);
        std::vector<std::uint8_t> block(BLOCK);
        EXPECT_EQ(core_read(s, block.data(), BLOCK), 65536);
    }
    disk->hold_completions(false);
    disk->release_held();

    if (agent_took_it) {
        bool asked = false;
        for (int i = 0; i < 5000 && !asked; ++i) {
            zeprequest_spin_lock(s);
            asked = s->core->request_status == REQ_PENDING && s->core->sess_request_pos == 9 * BLOCK;
            zeprequest_spin_unlock(s);
            if (!asked)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(asked) << "the read was not served again through the agent";
        if (asked) {
            EXPECT_EQ(core_read(s, &msg, sizeof(msg)), 24);
            EXPECT_EQ(msg.buf, READBUF_CONTROL);
            EXPECT_EQ(core_write(s, old.data(), BLOCK), 0);
        }
    }
    for (int i = 0; i < 5000 && read_ret == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (read_ret == 1) {
        kern::clock_advance(150001);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reader.join();

    EXPECT_EQ(read_ret, 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), old.begin())) << "the snapshot read returned the volume's new data";
}

INSTANTIATE_TEST_SUITE_P(Copies, PassThroughRace, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "AgentTookTheUnit" : "UnitQueued"); });

TEST_F(Cbw, PassedThroughReadOfAnUnreadableBlockFails)
{
    take(s);
    disk->inject_error(kern::REQ_OP_READ, PART_START + 2 * 128, 128);
    read_snap(2 * 128 + 8, 4096, -5);
    disk->clear_errors();
    EXPECT_EQ(s->status, SESS_SNAPSHOT);
    EXPECT_EQ(read_snap(2 * 128 + 8, 4096), vol(2, 8 * 512, 4096));
}

// A read passed straight to the volume is the snapshot's only while the snapshot is valid: when
// a failed preserving read let a write through unpreserved before the read completed, the read
// fails instead of returning the new data as the snapshot's.
TEST_F(Cbw, PassedThroughReadCompletingAfterAFailedPreservingReadFails)
{
    take(s);
    const std::vector<std::uint8_t> fresh(4096, 0x77);
    // Only the preserving read (the whole block) reaches the bad sectors at the block's end.
    disk->inject_error(kern::REQ_OP_READ, PART_START + 9 * 128 + 120, 8);
    std::atomic<const kern::bio *> held{nullptr};
    disk->hold_completions_if([&](const kern::bio *b) {
        if (kern::bio_op(b) != kern::REQ_OP_READ || b->bi_vcnt != 1)
            return false;
        held = b;
        return true;
    });
    std::vector<std::uint8_t> got(4096);
    std::atomic<int> read_ret{1};
    std::thread reader([&] { read_ret = read_dev(snapshot_dev(s), 9 * 128, got.data(), got.size()); });
    const bool read_held = disk->wait_held(1);
    EXPECT_TRUE(read_held) << "the snapshot read was not passed through to the volume";

    EXPECT_EQ(write_vol(9 * 128, fresh), 0);
    EXPECT_EQ(s->status, SESS_INIT);
    if (read_held) {
        // The stand-in transferred the held read before the write; give it what a transfer
        // after the write would have read.
        const kern::bio_vec &bv = held.load()->bi_io_vec[0];
        std::memcpy(static_cast<std::uint8_t *>(kern::page_address(bv.bv_page)) + bv.bv_offset, fresh.data(), 4096);
    }
    disk->hold_completions(false);
    disk->release_held();
    for (int i = 0; i < 5000 && read_ret == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (read_ret == 1) {
        kern::clock_advance(150001);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reader.join();
    disk->clear_errors();

    EXPECT_EQ(read_ret, -5);
    EXPECT_EQ(vol(9, 0, 4096), fresh) << "the write did not reach the volume";
}

// Which snapshot reads may go straight to the volume: those that stay inside one block the
// snapshot has not changed.
struct passthrough_case {
    const char *name;
    std::uint64_t sector;
    std::uint64_t len;
    int changed_on_volume;     // block written on the volume first, or -1
    int changed_on_snapshot;   // block written through the snapshot device first, or -1
    int expect;
};

class PassThrough : public Cbw, public ::testing::WithParamInterface<passthrough_case> {};

TEST_P(PassThrough, OnlyWithinOneUnchangedBlock)
{
    const passthrough_case &c = GetParam();
    take(s, 0);
    std::vector<std::uint8_t> data(4096, 0x1F);
    if (c.changed_on_volume >= 0) {
        ASSERT_EQ(write_vol(static_cast<std::uint64_t>(c.changed_on_volume) * 128 + 64, data), 0);
    }
    if (c.changed_on_snapshot >= 0) {
        ASSERT_EQ(io_dev(snapshot_dev(s), kern::REQ_OP_WRITE, static_cast<std::uint64_t>(c.changed_on_snapshot) * 128,
                         data.data(), data.size()),
                  0);
    }
    EXPECT_EQ(check_data_passthrough(s, c.sector, c.len), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, PassThrough,
    ::testing::Values(passthrough_case{"EndsExactlyAtTheBlockEdge", 120, 4096, -1, -1, 0},
                      passthrough_case{"CrossesTheBlockEdge", 120, 8192, -1, -1, 1},
                      passthrough_case{"WholeBlock", 128, 65536, -1, -1, 0},
                      passthrough_case{"OneSectorTooMany", 128, 65536 + 512, -1, -1, 1},
                      passthrough_case{"LastBlock", (PART_BLOCKS - 1) * 128, 65536, -1, -1, 0},
                      passthrough_case{"PastTheEnd", PART_BLOCKS * 128, 512, -1, -1, 1},
                      passthrough_case{"ChangedOnTheVolume", 130, 4096, 1, -1, 1},
                      passthrough_case{"OtherBlockChanged", 130, 4096, 2, -1, 0},
                      passthrough_case{"ChangedThroughTheSnapshot", 130, 4096, -1, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Cbw, ReadAcrossABlockEdgeIsAssembledFromBothBlocks)
{
    take(s);
    const auto old0 = vol(0), old1 = vol(1), old3 = vol(3), old4 = vol(4);
    ASSERT_EQ(write_vol(0, std::vector<std::uint8_t>(2 * BLOCK, 0x01)), 0);
    ASSERT_EQ(s->bu_count.load(), 2);

    // From the two preserved units, starting 61440 bytes into block 0.
    auto got = read_snap(120, 8192);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4096, old0.begin() + 61440));
    EXPECT_TRUE(std::equal(got.begin() + 4096, got.end(), old1.begin()));

    // Unchanged blocks: a read that ends at the block edge is sent to the volume as it is; one
    // that crosses it is served by reading both blocks.
    disk->reset_counters();
    got = read_snap(3 * 128 + 120, 4096);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), old3.begin() + 61440));
    EXPECT_EQ(disk->counters().bytes_read, 4096u) << "a read inside one unchanged block was not passed through";
    disk->reset_counters();
    got = read_snap(3 * 128 + 120, 8192);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4096, old3.begin() + 61440));
    EXPECT_TRUE(std::equal(got.begin() + 4096, got.end(), old4.begin()));
    EXPECT_EQ(disk->reads_of_size(65536), 2u);
}

// ---- Queue limits -----------------------------------------------------------------------

// The limit a disk's queue puts on a bio, as pages of 4096 bytes.
enum class queue_limit { segments, sectors };

void limit_pages(kern::sim_disk *d, queue_limit how, unsigned pages)
{
    if (how == queue_limit::segments)
        d->set_max_segments(static_cast<unsigned short>(pages));
    else
        d->set_max_hw_sectors(pages * 8);
}

class QueueLimits : public Cbw, public ::testing::WithParamInterface<queue_limit> {};

TEST_P(QueueLimits, PreservingReadsFollowTheLimit)
{
    limit_pages(disk.get(), GetParam(), 8);
    take(s);
    const auto old2 = vol(2), old3 = vol(3), old4 = vol(4);
    disk->reset_counters();

    ASSERT_EQ(write_vol(2 * 128, std::vector<std::uint8_t>(4096, 2)), 0);
    EXPECT_EQ(disk->reads_of_size(32768), 2u);
    EXPECT_EQ(disk->counters().reads, 2u);

    // The queue now refuses the 8th page: the read starts again with 7 pages a bio.
    limit_pages(disk.get(), GetParam(), 7);
    kern::log_clear();
    ASSERT_EQ(write_vol(3 * 128, std::vector<std::uint8_t>(4096, 3)), 0);
    EXPECT_EQ(kern::log_count("getdiskdata: Adjust the pages number for BIO from 8 to 7.\n"), 1u);
    EXPECT_EQ(disk->reads_of_size(28672), 3u);
    EXPECT_EQ(ctl_of(s)->sess_pages4dev.load(), 7u);

    // The lower count stays: no second adjustment.
    ASSERT_EQ(write_vol(4 * 128, std::vector<std::uint8_t>(4096, 4)), 0);
    EXPECT_EQ(kern::log_count("Adjust the pages number"), 1u);
    EXPECT_EQ(disk->reads_of_size(28672), 6u);

    auto units = queued_units(s);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_TRUE(units[0].bytes == old2);
    EXPECT_TRUE(units[1].bytes == old3);
    EXPECT_TRUE(units[2].bytes == old4);
}

INSTANTIATE_TEST_SUITE_P(Kinds, QueueLimits, ::testing::Values(queue_limit::segments, queue_limit::sectors),
                         [](const auto &info) {
                             return std::string(info.param == queue_limit::segments ? "Segments" : "Sectors");
                         });

TEST_F(ZepTest, LastBlockOfAShortVolumeIsPreservedWithThirteenPages)
{
    make_disk(1000);
    session *s = add_session(disk->devt(0));
    take(s);
    std::vector<std::uint8_t> old(104 * 512);
    ASSERT_TRUE(disk->read_raw(896 * 512, old.data(), old.size()));
    disk->reset_counters();

    std::vector<std::uint8_t> data(4096, 0xC1);
    ASSERT_EQ(write_dev(0, 960, data.data(), data.size()), 0);
    EXPECT_EQ(disk->reads_of_size(53248), 1u);
    EXPECT_EQ(disk->counters().reads, 1u);
    auto *bu = static_cast<zep_block_unit *>(s->bu_head.load());
    ASSERT_NE(bu, nullptr);
    EXPECT_EQ(bu->data_unit_cnt, 13u);

    // The agent takes it: 53248 bytes of its buffer are filled, the rest is left alone.
    readbuf msg{};
    ASSERT_EQ(core_read(s, &msg, sizeof(msg)), 24);   // the snapshot-taken notice
    ASSERT_EQ(core_read(s, &msg, sizeof(msg)), 24);
    EXPECT_EQ(msg.start_pos, 896u * 512);
    EXPECT_EQ(msg.buflen, 65536u);
    EXPECT_EQ(msg.buf, 0u);
    std::vector<std::uint8_t> block(BLOCK, UNTOUCHED);
    ASSERT_EQ(core_read(s, block.data(), BLOCK), 65536);
    EXPECT_TRUE(std::equal(old.begin(), old.end(), block.begin()));
    EXPECT_TRUE(std::all_of(block.begin() + 53248, block.end(), [](std::uint8_t c) { return c == UNTOUCHED; }));
}

// ---- Failures ---------------------------------------------------------------------------

TEST_F(Cbw, FailedPreservingReadInvalidatesTheSessionButNotTheWrite)
{
    take(s);
    disk->inject_error(kern::REQ_OP_READ, PART_START + 6 * 128, 128);
    const std::vector<std::uint8_t> data(4096, 0x66);
    ASSERT_EQ(write_vol(6 * 128 + 8, data), 0);
    EXPECT_EQ(s->status, SESS_INIT);
    EXPECT_EQ(s->bu_count.load(), 0);
    EXPECT_EQ(s->bu_head.load(), nullptr);
    EXPECT_EQ(g_bu_count.load(), 0);
    EXPECT_FALSE(increment_bit(s, 6));
    EXPECT_EQ(vol(6, 8 * 512, 4096), data);
    disk->clear_errors();

    // Nothing is preserved any more.
    disk->reset_counters();
    ASSERT_EQ(write_vol(7 * 128, data), 0);
    EXPECT_EQ(disk->counters().reads, 0u);
    EXPECT_EQ(s->bu_count.load(), 0);
}

// A read of the snapshot device the engine cannot serve: -5, and zeros from the first byte the
// engine had not filled. The read covers the second half of block 0 and all of block 1.
struct failed_read_case {
    const char *name;
    void (*setup)(session *s, kern::sim_disk *disk);
    const char *log;
    int filled;   // bytes of the bio that hold snapshot data; -1: the contents are not defined
};

class FailedRead : public Cbw, public ::testing::WithParamInterface<failed_read_case> {};

TEST_P(FailedRead, CompletesWithIoError)
{
    const failed_read_case &c = GetParam();
    take(s);
    const auto old0 = vol(0, 32768, 32768);
    opened_bdev snap(snapshot_dev(s), kern::FMODE_READ);
    ASSERT_NE(snap.get(), nullptr);
    kern::log_clear();
    c.setup(s, disk.get());

    auto [err, data] = read_one_bio(snap.get(), 64, 98304);
    EXPECT_EQ(err, -5);
    EXPECT_TRUE(kern::log_contains(c.log)) << kern::log_text();
    if (c.filled >= 0) {
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.filled, old0.begin()));
        EXPECT_TRUE(std::all_of(data.begin() + c.filled, data.end(), [](std::uint8_t v) { return v == 0; }))
            << "bytes the engine did not fill are not zero";
    }
    disk->clear_errors();
    gsnapshotstatus = 1;
}

void stop_service(session *, kern::sim_disk *) { gsnapshotstatus = 0; }
void give_up_snapshot(session *s, kern::sim_disk *) { EXPECT_EQ(core_write(s, nullptr, 65536), 0); }
void second_block_unreadable(session *, kern::sim_disk *d)
{
    d->inject_error(kern::REQ_OP_READ, PART_START + 128, 128);
}
void first_block_unreadable(session *, kern::sim_disk *d) { d->inject_error(kern::REQ_OP_READ, PART_START, 128); }

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedRead,
    ::testing::Values(
        failed_read_case{"ServiceStopped", stop_service, "zepssbd_request_detail: The device snapshot is invalid, IO error.\n", -1},
        failed_read_case{"SnapshotGivenUp", give_up_snapshot, "zepssbd_request_detail: The device snapshot is invalid, IO error.\n", -1},
        failed_read_case{"SecondBlockUnreadable", second_block_unreadable, "zepssbd_request_detail: read snapshot device error.\n", 32768},
        failed_read_case{"FirstBlockUnreadable", first_block_unreadable, "zepssbd_request_detail: read snapshot device error.\n", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Cbw, GetDataReportsAnEngineFailureAsIoError)
{
    take(s);
    disk->inject_error(kern::REQ_OP_READ, PART_START + 128, 128);
    std::vector<std::uint8_t> buf(2 * BLOCK);
    std::uint32_t written = 0;
    EXPECT_EQ(get_data(s, 0, buf.data(), 2 * BLOCK, &written), -5);
    EXPECT_EQ(written, static_cast<std::uint32_t>(-5));
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + BLOCK, vol(0).begin()));
    disk->clear_errors();
    EXPECT_EQ(s->status, SESS_SNAPSHOT) << "a failed read of an unchanged block must not end the snapshot";
    EXPECT_EQ(get_data(s, 0, buf.data(), 2 * BLOCK, &written), 2 * 65536);
    EXPECT_EQ(written, 2u * 65536);
}

// ---- A stopped service ------------------------------------------------------------------

TEST_F(Cbw, WritesWhileTheServiceIsStoppedMarkAndTheSnapshotStaysLost)
{
    take(s);
    disk->reset_counters();
    gsnapshotstatus = 0;
    ASSERT_EQ(write_vol(3 * 128, std::vector<std::uint8_t>(4096, 0x39)), 0);
    EXPECT_TRUE(increment_bit(s, 3));
    EXPECT_EQ(s->core->sess_change_count, 1u);
    EXPECT_EQ(s->bu_count.load(), 0);
    EXPECT_EQ(disk->counters().reads, 0u);
    read_snap(3 * 128, 4096, -5);

    // The block was overwritten without being preserved: the snapshot stays unreadable, also
    // where it is unchanged, until it is released.
    gsnapshotstatus = 1;
    read_snap(3 * 128, 4096, -5);
    read_snap(10 * 128, 4096, -5);
    std::vector<std::uint8_t> buf(BLOCK);
    std::uint32_t written = 0;
    EXPECT_EQ(get_data(s, 10 * BLOCK, buf.data(), BLOCK, &written), -5);
    EXPECT_EQ(written, static_cast<std::uint32_t>(-5));
    // Later writes do not bring the snapshot back.
    ASSERT_EQ(write_vol(11 * 128, std::vector<std::uint8_t>(4096, 0x3A)), 0);
    read_snap(11 * 128, 4096, -5);

    ASSERT_EQ(release(s, RESULT_BACKUP_FAILED), 0);
    take(s);
    EXPECT_EQ(read_snap(3 * 128, 4096), std::vector<std::uint8_t>(4096, 0x39));
    auto bm = increment_bitmap(s);
    EXPECT_TRUE(bit_set(bm, 3)) << "the write made while the service was stopped left the chain";
}

// ---- Partitions -------------------------------------------------------------------------

// A write to the whole disk is tracked and preserved for the part that lies on the partition.
struct edge_case {
    const char *name;
    kern::sector_t disk_sector;
    std::size_t sectors;
    std::vector<std::uint64_t> blocks;   // blocks of the partition that must be preserved
};

class PartitionEdge : public Cbw, public ::testing::WithParamInterface<edge_case> {};

TEST_P(PartitionEdge, WholeDiskWriteIsPreservedWhereItOverlaps)
{
    const edge_case &c = GetParam();
    take(s);
    std::vector<std::vector<std::uint8_t>> old;
    for (std::uint64_t b : c.blocks)
        old.push_back(vol(b));
    disk->reset_counters();

    std::vector<std::uint8_t> data(c.sectors * 512, 0xD7);
    ASSERT_EQ(write_dev(0, c.disk_sector, data.data(), data.size()), 0);
    EXPECT_EQ(s->core->sess_change_count, c.blocks.size());
    auto units = queued_units(s);
    ASSERT_EQ(units.size(), c.blocks.size());
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        EXPECT_EQ(units[i].start, c.blocks[i] * 128);
        EXPECT_TRUE(units[i].bytes == old[i]) << "block " << c.blocks[i];
        EXPECT_TRUE(increment_bit(s, c.blocks[i]));
        EXPECT_EQ(read_snap(c.blocks[i] * 128, BLOCK), old[i]);
    }
    EXPECT_EQ(disk->reads_of_size(65536), c.blocks.size());
}

INSTANTIATE_TEST_SUITE_P(
    Writes, PartitionEdge,
    ::testing::Values(edge_case{"CrossesTheStart", PART_START - 8, 16, {0}},
                      edge_case{"CrossesTheStartIntoTwoBlocks", PART_START - 8, 137, {0, 1}},
                      edge_case{"CrossesTheEnd", PART_START + PART_SECTORS - 8, 16, {PART_BLOCKS - 1}},
                      edge_case{"StartsOneSectorBefore", PART_START - 1, 130, {0, 1}},
                      edge_case{"CrossesTheEndFromTwoBlocks", PART_START + PART_SECTORS - 129, 140,
                                {PART_BLOCKS - 2, PART_BLOCKS - 1}},
                      edge_case{"EndsBeforeIt", PART_START - 48, 48, {}},
                      edge_case{"StartsAfterIt", PART_START + PART_SECTORS, 8, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Writable and read-only snapshot devices ---------------------------------------------

TEST_F(Cbw, WritableSnapshotKeepsItsOwnCopy)
{
    take(s, 0);
    const auto old2 = vol(2), old5 = vol(5);
    disk->reset_counters();

    // An unchanged block: the snapshot's copy is the old block with the write merged in.
    const std::vector<std::uint8_t> patch(4096, 0x3C);
    ASSERT_EQ(io_dev(snapshot_dev(s), kern::REQ_OP_WRITE, 2 * 128 + 8, const_cast<std::uint8_t *>(patch.data()),
                     patch.size()),
              0);
    auto expect2 = old2;
    std::copy(patch.begin(), patch.end(), expect2.begin() + 4096);
    EXPECT_EQ(disk->counters().writes, 0u) << "a snapshot write reached the volume";
    EXPECT_EQ(vol(2), old2);
    EXPECT_FALSE(increment_bit(s, 2));
    EXPECT_EQ(read_snap(2 * 128, BLOCK), expect2);
    std::vector<std::uint8_t> buf(BLOCK);
    std::uint32_t written = 0;
    EXPECT_EQ(get_data(s, 2 * BLOCK, buf.data(), BLOCK, &written), 65536);
    EXPECT_EQ(buf, expect2);
    std::vector<std::uint8_t> changed(s->zepbitmap_len);
    ASSERT_EQ(get_snapshotbitmap(s, changed.data(), s->zepbitmap_len), 0);
    EXPECT_EQ(changed[0], 1u << 2);
    EXPECT_TRUE(std::all_of(changed.begin() + 1, changed.end(), [](std::uint8_t v) { return v == 0; }));

    // A block already preserved by a volume write: the merge goes into the preserved copy, and
    // a write across the block edge merges into both blocks.
    ASSERT_EQ(write_vol(5 * 128, std::vector<std::uint8_t>(BLOCK, 0x55)), 0);
    std::vector<std::uint8_t> across(8192, 0x6E);
    ASSERT_EQ(io_dev(snapshot_dev(s), kern::REQ_OP_WRITE, 6 * 128 - 8, across.data(), across.size()), 0);
    auto expect5 = old5;
    std::fill(expect5.end() - 4096, expect5.end(), 0x6E);
    EXPECT_EQ(read_snap(5 * 128, BLOCK), expect5);
    auto expect6 = vol(6);
    std::fill(expect6.begin(), expect6.begin() + 4096, 0x6E);
    EXPECT_EQ(read_snap(6 * 128, BLOCK), expect6);
    EXPECT_EQ(vol(5), std::vector<std::uint8_t>(BLOCK, 0x55));
    EXPECT_NE(vol(6, 0, 4096), std::vector<std::uint8_t>(4096, 0x6E));
    // One unit per block: the merged copy of block 5 took the place of the preserved one.
    auto units = queued_units(s);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1].start, 5u * 128);
    EXPECT_EQ(units[1].bytes, expect5);
}

// Writes through the snapshot device into blocks whose copy only the agent holds, or that the
// agent did not want preserved.
TEST_F(Cbw, WritableSnapshotMergesIntoBlocksHeldElsewhere)
{
    take(s, 0);
    std::vector<std::uint8_t> keep(s->zepbitmap_len, 0xFF);
    keep[0] = static_cast<std::uint8_t>(~(1u << 3));   // block 3 is not wanted
    ASSERT_EQ(set_exceptionbitmap(s, keep.data(), s->zepbitmap_len), 0);
    const auto old5 = vol(5), old6 = vol(6);
    Agent agent(s);
    ASSERT_EQ(write_vol(3 * 128, std::vector<std::uint8_t>(BLOCK, 0x33)), 0);
    ASSERT_EQ(write_vol(5 * 128, std::vector<std::uint8_t>(2 * BLOCK, 0x56)), 0);
    auto drained = [&] {
        for (int i = 0; i < 5000 && s->bu_head.load() != nullptr; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return s->bu_head.load() == nullptr;
    };
    ASSERT_TRUE(drained());
    EXPECT_EQ(read_snap(3 * 128, BLOCK), std::vector<std::uint8_t>(BLOCK, 0));

    // Across the edge of two blocks the agent holds, and into the excluded block.
    std::vector<std::uint8_t> across(8192, 0xA9), into3(1024, 0x3E);
    ASSERT_EQ(io_dev(snapshot_dev(s), kern::REQ_OP_WRITE, 6 * 128 - 8, across.data(), across.size()), 0);
    ASSERT_EQ(io_dev(snapshot_dev(s), kern::REQ_OP_WRITE, 3 * 128 + 2, into3.data(), into3.size()), 0);
    auto expect5 = old5, expect6 = old6;
    std::fill(expect5.end() - 4096, expect5.end(), 0xA9);
    std::fill(expect6.begin(), expect6.begin() + 4096, 0xA9);
    std::vector<std::uint8_t> expect3(BLOCK, 0);
    std::fill(expect3.begin() + 1024, expect3.begin() + 2048, 0x3E);

    for (const char *where : {"queued", "with the agent"}) {
        if (std::string(where) == "with the agent") {
            ASSERT_TRUE(drained());
        }
        EXPECT_EQ(read_snap(3 * 128, BLOCK), expect3) << where;
        auto both = read_snap(5 * 128, 2 * BLOCK);
        EXPECT_TRUE(std::equal(expect5.begin(), expect5.end(), both.begin())) << where;
        EXPECT_TRUE(std::equal(expect6.begin(), expect6.end(), both.begin() + BLOCK)) << where;
    }
    EXPECT_EQ(vol(5), std::vector<std::uint8_t>(BLOCK, 0x56));
    EXPECT_EQ(vol(3), std::vector<std::uint8_t>(BLOCK, 0x33));
    agent.stop();
}

TEST_F(Cbw, ReadOnlySnapshotRefusesWrites)
{
    take(s, 1);
    const auto old = vol(2);
    kern::log_clear();
    std::vector<std::uint8_t> patch(4096, 0x3C);
    EXPECT_EQ(io_dev(snapshot_dev(s), kern::REQ_OP_WRITE, 2 * 128, patch.data(), patch.size()), -5);
    EXPECT_TRUE(kern::log_contains("zepssbd_request_detail: write snapshot device error.\n"));
    EXPECT_EQ(s->bu_head.load(), nullptr);
    EXPECT_EQ(s->status, SESS_SNAPSHOT);
    EXPECT_EQ(read_snap(2 * 128, BLOCK), old);
    EXPECT_EQ(vol(2), old);
}

// ---- The oracle -------------------------------------------------------------------------

// Writers change the volume at random while readers read the snapshot device at random and an
// agent drains the queue and answers data requests. Every byte a reader gets must be the byte
// the volume held at the snapshot instant (with the variant's exceptions). Besides the snapshot
// device's modes: a slow agent with a queue depth that holds writers back, and another driver's
// hook on the volume's queue below or above ours, past which the preserving reads must go.
enum class oracle_variant { read_only, writable, exception, slow_agent, hooked_below, hooked_above };


constexpr kern::sector_t ORACLE_SECTORS = 24 * 128 + 75;   // the last block ends inside a page
constexpr std::uint64_t ORACLE_BLOCKS = (ORACLE_SECTORS + 127) / 128;

class Oracle : public ZepTest, public ::testing::WithParamInterface<oracle_variant> {
protected:
    void SetUp() override
    {
        ZepTest::SetUp();
        make_disk(PART_START + ORACLE_SECTORS + 64, {{PART_START, ORACLE_SECTORS}});
    }

    // Blocks only the snapshot writer touches (writable variant), the short last block among them.
    static bool snap_writer_block(std::uint64_t b) { return b % 4 == 1 || b == ORACLE_BLOCKS - 1; }
    // Blocks the agent wants preserved (exception variant).
    static bool wanted(std::uint64_t b) { return b % 3 != 0; }

    std::vector<std::uint8_t> volume_now()
    {
        std::vector<std::uint8_t> v(ORACLE_SECTORS * 512);
        EXPECT_TRUE(disk->read_raw(PART_START * 512, v.data(), v.size()));
        return v;
    }
};

// Counts mismatches seen by the worker threads and keeps the first description.
struct mismatch_log {
    void add(const std::string &what)
    {
        std::lock_guard<std::mutex> g(mu);
        if (count++ == 0)
            first = what;
    }
    std::mutex mu;
    std::size_t count = 0;
    std::string first;
};

TEST_P(Oracle, SnapshotReadsEqualTheVolumeAtTheSnapshotInstant)
{
    const oracle_variant variant = GetParam();
    session *s = add_session(disk->devt(1));
    ASSERT_NE(s, nullptr);
    struct depth_guard {
        std::int32_t saved = gbu_queue_depth;
        ~depth_guard() { gbu_queue_depth = saved; }
    } depth;
    if (variant == oracle_variant::hooked_below)
        testsupport::place_other_hook(disk->queue());

    constexpr int WRITERS = 3, WRITES = 70, READERS = 2, READS = 60, SNAP_WRITES = 30;
    std::atomic<bool> paused{false};
    std::atomic<int> writing{0};
    std::atomic<int> writes_done{0};
    mismatch_log errors;

    auto writer = [&](unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<std::uint8_t> data;
        for (int i = 0; i < WRITES; ++i) {
            kern::sector_t start, len;
            switch (rng() % 4) {
            case 0:   // whole blocks
                start = (rng() % ORACLE_BLOCKS) * 128;
                len = 128 * (1 + rng() % 2);
                break;
            case 1:   // into the short last block
                start = ORACLE_SECTORS - 1 - rng() % 100;
                len = 1 + rng() % 64;
                break;
            default:   // anywhere, often across a block edge
                start = rng() % ORACLE_SECTORS;
                len = 1 + rng() % 300;
                break;
            }
            len = std::min<kern::sector_t>(len, ORACLE_SECTORS - start);
            data.resize(len * 512);
            for (auto &c : data)
                c = static_cast<std::uint8_t>(rng());
            for (;;) {
                while (paused)
                    std::this_thread::yield();
                ++writing;
                if (!paused)
                    break;
                --writing;
            }
            const int r = write_dev(1, start, data.data(), data.size());
            --writing;
            ++writes_done;
            if (r != 0)
                errors.add("volume write failed: " + std::to_string(r));
        }
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w)
        threads.emplace_back(writer, 1000u + static_cast<unsigned>(w));

    // The snapshot instant: writers paused, the volume image taken, the snapshot taken.
    while (writes_done < 10)
        std::this_thread::yield();
    paused = true;
    while (writing != 0)
        std::this_thread::yield();
    const std::vector<std::uint8_t> oracle = volume_now();
    take(s, variant == oracle_variant::writable ? 0 : 1);
    if (variant == oracle_variant::exception) {
        std::vector<std::uint8_t> keep(s->zepbitmap_len, 0);
        for (std::uint64_t b = 0; b < ORACLE_BLOCKS; ++b)
            if (wanted(b))
                keep[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
        EXPECT_EQ(set_exceptionbitmap(s, keep.data(), s->zepbitmap_len), 0);
    }
    if (variant == oracle_variant::hooked_above) {
        EXPECT_EQ(testsupport::queue_fn(disk->queue()), zepctl_request);
        testsupport::place_other_hook(disk->queue());
    }
    auto agent = std::make_unique<Agent>(
        s, variant == oracle_variant::slow_agent ? std::chrono::microseconds(2000) : std::chrono::microseconds(0));
    std::atomic<bool> sampling{true};
    std::atomic<std::int32_t> most_queued{0};
    std::thread sampler;
    if (variant == oracle_variant::slow_agent) {
        // Writers wait while two blocks are queued, for an agent that has read the channel.
        EXPECT_TRUE(testsupport::eventually([&] { return s->time_active.load() != 0; }));
        gbu_queue_depth = 2;
        sampler = std::thread([&] {
            while (sampling) {
                most_queued = std::max(most_queued.load(), s->bu_count.load());
                std::this_thread::yield();
            }
        });
    }
    paused = false;

    // What the snapshot holds outside the excluded blocks: the oracle plus the snapshot writes.
    std::vector<std::uint8_t> snap_image = oracle;
    const kern::dev_t snapdev = snapshot_dev(s);

    // Readers stay away from the snapshot writer's blocks while it writes.
    auto readable = [&](std::uint64_t b) { return variant != oracle_variant::writable || !snap_writer_block(b); };
    auto check = [&](kern::sector_t start, const std::vector<std::uint8_t> &got, bool final_state) {
        for (std::size_t off = 0; off < got.size();) {
            const std::uint64_t pos = start * 512 + off;
            const std::uint64_t b = pos / BLOCK;
            const std::size_t n = std::min<std::size_t>(got.size() - off, (b + 1) * BLOCK - pos);
            const bool same = std::equal(got.begin() + off, got.begin() + off + n, snap_image.begin() + pos);
            const bool zeros = std::all_of(got.begin() + off, got.begin() + off + n, [](std::uint8_t c) { return c == 0; });
            bool ok = same;
            if (variant == oracle_variant::exception && !wanted(b)) {
                // Not preserved: zeros once changed; while writers run it may change any time.
                if (final_state)
                    ok = increment_bit(s, b) ? zeros : same;
                else
                    ok = same || zeros;
            }
            if (!ok) {
                std::ostringstream os;
                os << "block " << b << " bytes " << pos % BLOCK << ".." << pos % BLOCK + n << " of a read at sector "
                   << start << (final_state ? " (final)" : " (concurrent)");
                errors.add(os.str());
            }
            off += n;
        }
    };

    auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < READS; ++i) {
            kern::sector_t start = rng() % ORACLE_SECTORS;
            if (!readable(start / 128))
                continue;
            // Up to the end of the run of readable blocks.
            std::uint64_t end_block = start / 128;
            while (end_block + 1 < ORACLE_BLOCKS && readable(end_block + 1))
                ++end_block;
            const kern::sector_t limit = std::min<kern::sector_t>((end_block + 1) * 128, ORACLE_SECTORS);
            const kern::sector_t len = std::min<kern::sector_t>(1 + rng() % (rng() % 2 ? 8 : 320), limit - start);
            std::vector<std::uint8_t> got(len * 512);
            if (rng() % 3 == 0) {
                // The agent's own way of reading the snapshot.
                std::uint32_t written = 0;
                const std::int64_t r = get_data(s, start * 512, got.data(), static_cast<std::uint32_t>(got.size()), &written);
                if (r != static_cast<std::int64_t>(got.size()) || written != got.size()) {
                    errors.add("get_data failed: " + std::to_string(r));
                    continue;
                }
            } else if (const int r = read_dev(snapdev, start, got.data(), got.size()); r != 0) {
                errors.add("snapshot read failed: " + std::to_string(r));
                continue;
            }
            check(start, got, false);
        }
    };
    for (int r = 0; r < READERS; ++r)
        threads.emplace_back(reader, 2000u + static_cast<unsigned>(r));

    if (variant == oracle_variant::writable) {
        threads.emplace_back([&] {
            std::mt19937 rng(3000);
            std::vector<std::uint64_t> own;
            for (std::uint64_t b = 0; b < ORACLE_BLOCKS; ++b)
                if (snap_writer_block(b))
                    own.push_back(b);
            for (int i = 0; i < SNAP_WRITES; ++i) {
                const std::uint64_t b = own[rng() % own.size()];
                const kern::sector_t end = std::min<kern::sector_t>((b + 1) * 128, ORACLE_SECTORS);
                const kern::sector_t start = b * 128 + rng() % (end - b * 128);
                const kern::sector_t len = 1 + rng() % (end - start);
                std::vector<std::uint8_t> data(len * 512);
                for (auto &c : data)
                    c = static_cast<std::uint8_t>(rng());
                const int r = io_dev(snapdev, kern::REQ_OP_WRITE, start, data.data(), data.size());
                if (r != 0)
                    errors.add("snapshot write failed: " + std::to_string(r));
                else
                    std::copy(data.begin(), data.end(), snap_image.begin() + start * 512);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    sampling = false;
    if (sampler.joinable())
        sampler.join();
    ASSERT_EQ(errors.count, 0u) << errors.count << " mismatches, first: " << errors.first;
    if (variant == oracle_variant::slow_agent) {
        EXPECT_GE(most_queued.load(), 2) << "the queue never reached its depth: no writer was held back";
    }

    // Every way of reading the whole snapshot gives the same image: in one go, block by block
    // (passing unchanged blocks through), and through get_data.
    auto read_all = [&](const char *phase) {
        std::vector<std::uint8_t> all(ORACLE_SECTORS * 512);
        ASSERT_EQ(read_dev(snapdev, 0, all.data(), all.size()), 0) << phase;
        check(0, all, true);
        for (std::uint64_t b = 0; b < ORACLE_BLOCKS; ++b) {
            const kern::sector_t len = std::min<kern::sector_t>(128, ORACLE_SECTORS - b * 128);
            std::vector<std::uint8_t> one(len * 512);
            ASSERT_EQ(read_dev(snapdev, b * 128, one.data(), one.size()), 0) << phase;
            check(b * 128, one, true);
        }
        std::fill(all.begin(), all.end(), 0xEE);
        std::uint32_t written = 0;
        ASSERT_EQ(get_data(s, 0, all.data(), static_cast<std::uint32_t>(all.size()), &written),
                  static_cast<std::int64_t>(all.size()))
            << phase;
        check(0, all, true);
        EXPECT_EQ(errors.count, 0u) << phase << ": " << errors.count << " mismatches, first: " << errors.first;
    };
    read_all("writers done");

    // Once the agent has drained the queue, every preserved block comes back from its store.
    for (int i = 0; i < 5000 && s->bu_head.load() != nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(s->bu_head.load(), nullptr) << "the agent did not drain the queue";
    const std::uint64_t requests_before = agent->requests();
    read_all("queue drained");
    EXPECT_GT(agent->requests(), requests_before) << "no block was fetched back from the agent";
    agent->stop();

    if (variant == oracle_variant::hooked_below || variant == oracle_variant::hooked_above) {
        EXPECT_GT(testsupport::other_hook_submit_thread_reads(), 0)
            << "the preserving reads did not pass the other driver's hook";
        if (variant == oracle_variant::hooked_above)
            testsupport::set_queue_fn(disk->queue(), testsupport::other_hook_next());
        remove_session(s);
        EXPECT_EQ(testsupport::queue_fn(disk->queue()),
                  variant == oracle_variant::hooked_below ? testsupport::other_hook_fn() : orig_fn);
        testsupport::set_queue_fn(disk->queue(), orig_fn);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, Oracle,
                         ::testing::Values(oracle_variant::read_only, oracle_variant::writable, oracle_variant::exception,
                                           oracle_variant::slow_agent, oracle_variant::hooked_below,
                                           oracle_variant::hooked_above),
                         [](const auto &info) {
                             switch (info.param) {
                             case oracle_variant::read_only: return std::string("ReadOnly");
                             case oracle_variant::writable: return std::string("Writable");
                             case oracle_variant::exception: return std::string("ExceptionBitmap");
                             case oracle_variant::slow_agent: return std::string("SlowAgentAndQueueDepth");
                             case oracle_variant::hooked_below: return std::string("AnotherHookBelow");
                             case oracle_variant::hooked_above: return std::string("AnotherHookAbove");
                             }
                             return std::string();
                         });

}  // namespace
}  // namespace zeptest
