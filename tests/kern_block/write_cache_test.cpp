// The disks' volatile write cache: what reads see, what a flush, a REQ_PREFLUSH or a REQ_FUA
// write makes durable, and what survives a power cut, whole or seeded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "block_helpers.h"
#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/disk.h"

namespace {

using namespace kern;
using blk_test::open_bdev;
using blk_test::page_bio;

constexpr unsigned PAGE_SECTORS = PAGE_SIZE / 512;

// The whole page at sector, as reads see it and as the medium holds it.
std::vector<unsigned char> seen(const sim_disk &d, sector_t sector)
{
    std::vector<unsigned char> v(PAGE_SIZE);
    EXPECT_TRUE(d.read_raw(sector * 512, v.data(), v.size()));
    return v;
}
std::vector<unsigned char> durable(const sim_disk &d, sector_t sector)
{
    std::vector<unsigned char> v(PAGE_SIZE);
    EXPECT_TRUE(d.read_durable(sector * 512, v.data(), v.size()));
    return v;
}
std::vector<unsigned char> filled(int fill) { return std::vector<unsigned char>(PAGE_SIZE, static_cast<unsigned char>(fill)); }

// A one-page write of fill at sector with the given request flags; its status.
int write_page(block_device *bdev, sector_t sector, int fill, unsigned flags = 0)
{
    page_bio b(bdev, REQ_OP_WRITE, sector, 1, fill);
    bio_set_op_attrs(b.get(), REQ_OP_WRITE, flags);
    return b.run();
}

// An empty write with REQ_PREFLUSH, the other way to ask for a flush.
int empty_preflush(block_device *bdev)
{
    page_bio b(bdev, REQ_OP_WRITE, 0, 0);
    bio_set_op_attrs(b.get(), REQ_OP_WRITE, WRITE_FLUSH);
    return b.run();
}

enum step_kind { WRITE_ONLY, FUA_WRITE, PREFLUSH_WRITE, PREFLUSH_FUA_WRITE, FLUSH, EMPTY_PREFLUSH };

struct step {
    step_kind kind;
    sector_t sector = 0;
    int fill = 0;
};

struct page_state {
    sector_t sector;
    int fill;  // 0: never written
};

struct cut_case {
    const char *name;
    bool cache;
    std::vector<step> steps;
    std::vector<page_state> after_cut;  // the pages after the cut (reads saw the last writes before)
    u64 flushes;
    u64 fua_writes;
};

class WriteCacheCut : public ::testing::TestWithParam<cut_case> {};

TEST_P(WriteCacheCut, OnlyWhatWasMadeDurableSurvivesAPowerCut)
{
    const cut_case &c = GetParam();
    auto disk = sim_disk::create_memory("sdwc", 4096);
    ASSERT_TRUE(disk);
    EXPECT_FALSE(disk->write_cache()) << "off unless asked for";
    disk->set_write_cache(c.cache);
    open_bdev whole(disk->devt());
    ASSERT_TRUE(whole);

    std::map<sector_t, int> last;  // what reads must see
    for (const step &s : c.steps) {
        switch (s.kind) {
        case WRITE_ONLY: ASSERT_EQ(write_page(whole.get(), s.sector, s.fill), 0); break;
        case FUA_WRITE: ASSERT_EQ(write_page(whole.get(), s.sector, s.fill, WRITE_FUA), 0); break;
        case PREFLUSH_WRITE: ASSERT_EQ(write_page(whole.get(), s.sector, s.fill, WRITE_FLUSH), 0); break;
        case PREFLUSH_FUA_WRITE: ASSERT_EQ(write_page(whole.get(), s.sector, s.fill, WRITE_FLUSH | REQ_FUA), 0); break;
        case FLUSH: ASSERT_EQ(blkdev_issue_flush(whole.get()), 0); break;
        case EMPTY_PREFLUSH: ASSERT_EQ(empty_preflush(whole.get()), 0); break;
        }
        if (s.fill) last[s.sector] = s.fill;
    }
    for (const auto &[sector, fill] : last) {
        EXPECT_EQ(seen(*disk, sector), filled(fill)) << "the raw bytes show the last write at " << sector;
        page_bio r(whole.get(), REQ_OP_READ, sector, 1, 0xEE);
        ASSERT_EQ(r.run(), 0);
        EXPECT_EQ(std::vector<unsigned char>(r.data(0), r.data(0) + PAGE_SIZE), filled(fill))
            << "a read sees the last write at " << sector;
    }
    for (const page_state &p : c.after_cut)
        EXPECT_EQ(durable(*disk, p.sector), filled(p.fill)) << "durable bytes at " << p.sector;
    EXPECT_EQ(disk->counters().flushes, c.flushes);
    EXPECT_EQ(disk->counters().fua_writes, c.fua_writes);

    disk->power_cut();
    EXPECT_EQ(disk->dirty_writes(), 0u);
    for (const page_state &p : c.after_cut) {
        EXPECT_EQ(seen(*disk, p.sector), filled(p.fill)) << "after the cut at " << p.sector;
        page_bio r(whole.get(), REQ_OP_READ, p.sector, 1, 0xEE);
        ASSERT_EQ(r.run(), 0);
        EXPECT_EQ(r.data(0)[PAGE_SIZE - 1], p.fill) << "reads see the medium after the cut";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, WriteCacheCut,
    ::testing::Values(
        cut_case{"CacheOffKeepsEveryCompletedWrite", false, {{WRITE_ONLY, 0, 0x11}, {WRITE_ONLY, 8, 0x12}}, {{0, 0x11}, {8, 0x12}}, 0, 0},
        cut_case{"CachedWriteIsLost", true, {{WRITE_ONLY, 0, 0x11}}, {{0, 0}}, 0, 0},
        cut_case{"FlushKeepsWritesBeforeIt", true, {{WRITE_ONLY, 0, 0x11}, {WRITE_ONLY, 8, 0x12}, {FLUSH}}, {{0, 0x11}, {8, 0x12}}, 1, 0},
        cut_case{"FlushDoesNotKeepLaterWrites", true, {{WRITE_ONLY, 0, 0x11}, {FLUSH}, {WRITE_ONLY, 8, 0x12}}, {{0, 0x11}, {8, 0}}, 1, 0},
        cut_case{"OverwriteAfterFlushFallsBack", true, {{WRITE_ONLY, 0, 0x11}, {FLUSH}, {WRITE_ONLY, 0, 0x22}}, {{0, 0x11}}, 1, 0},
        cut_case{"EmptyPreflushWriteFlushes", true, {{WRITE_ONLY, 0, 0x11}, {EMPTY_PREFLUSH}}, {{0, 0x11}}, 1, 0},
        cut_case{"FuaKeepsOnlyItself", true, {{WRITE_ONLY, 0, 0x11}, {FUA_WRITE, 8, 0x12}, {WRITE_ONLY, 16, 0x13}}, {{0, 0}, {8, 0x12}, {16, 0}}, 0, 1},
        cut_case{"PreflushKeepsWhatCameBeforeNotTheWrite", true, {{WRITE_ONLY, 0, 0x11}, {PREFLUSH_WRITE, 8, 0x12}}, {{0, 0x11}, {8, 0}}, 1, 0},
        cut_case{"PreflushFuaKeepsBoth", true, {{WRITE_ONLY, 0, 0x11}, {PREFLUSH_FUA_WRITE, 8, 0x12}}, {{0, 0x11}, {8, 0x12}}, 1, 1},
        cut_case{"FuaOverACachedWriteWins", true, {{WRITE_ONLY, 0, 0x11}, {FUA_WRITE, 0, 0x22}}, {{0, 0x22}}, 0, 1},
        cut_case{"CachedWriteOverFuaIsLost", true, {{FUA_WRITE, 0, 0x11}, {WRITE_ONLY, 0, 0x22}}, {{0, 0x11}}, 0, 1},
        cut_case{"FuaBetweenTwoCachedWritesOfItsPage", true,
                 {{WRITE_ONLY, 0, 0x11}, {FUA_WRITE, 0, 0x22}, {WRITE_ONLY, 0, 0x33}, {WRITE_ONLY, 8, 0x44}}, {{0, 0x22}, {8, 0}}, 0, 1}),
    [](const ::testing::TestParamInfo<cut_case> &i) { return std::string(i.param.name); });

// Unaligned ranges of the durable bytes cut the cached writes and the kept medium at the right
// byte; a flush through a partition (not remapped) flushes its disk.
TEST(WriteCache, PartitionFlushAndUnalignedDurableReads)
{
    auto disk = sim_disk::create_memory("sdwp", 4096, {{1000, 2000}});
    ASSERT_TRUE(disk);
    auto old = blk_test::pattern(3 * PAGE_SIZE, 3);
    ASSERT_TRUE(disk->write_raw(1000 * 512, old.data(), old.size()));
    disk->set_write_cache(true);
    open_bdev part(disk->devt(1));
    ASSERT_TRUE(part);
    ASSERT_EQ(write_page(part.get(), 8, 0x5A), 0);
    ASSERT_EQ(disk->dirty_writes(), 1u);

    std::vector<unsigned char> got(3000);
    const u64 from = 1000 * 512 + 4000;  // the last 96 bytes of the first page, then the write
    ASSERT_TRUE(disk->read_durable(from, got.data(), got.size()));
    EXPECT_EQ(got, std::vector<unsigned char>(old.begin() + 4000, old.begin() + 7000)) << "the old bytes under the write";
    ASSERT_TRUE(disk->read_raw(from, got.data(), got.size()));
    EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.begin() + 96), std::vector<unsigned char>(old.begin() + 4000, old.begin() + 4096));
    EXPECT_EQ(std::vector<unsigned char>(got.begin() + 96, got.end()), std::vector<unsigned char>(2904, 0x5A));

    ASSERT_EQ(blkdev_issue_flush(part.get()), 0);
    EXPECT_EQ(disk->counters().flushes, 1u);
    EXPECT_EQ(disk->dirty_writes(), 0u);
    disk->power_cut();
    EXPECT_EQ(seen(*disk, 1008), filled(0x5A)) << "the partition's flush flushed the disk";

    unsigned char x;
    EXPECT_FALSE(disk->read_durable(4096 * 512, &x, 1));
}

// A REQ_FUA write is durable when it completes, not when the disk has moved its bytes.
TEST(WriteCache, FuaWriteIsDurableWhenItCompletes)
{
    auto disk = sim_disk::create_memory("sdwf", 4096);
    ASSERT_TRUE(disk);
    disk->set_write_cache(true);
    open_bdev whole(disk->devt());
    disk->hold_completions(true);
    page_bio w(whole.get(), REQ_OP_WRITE, 64, 1, 0x77);
    bio_set_op_attrs(w.get(), REQ_OP_WRITE, WRITE_FUA);
    w.submit();
    ASSERT_TRUE(disk->wait_held(1));
    EXPECT_EQ(seen(*disk, 64), filled(0x77));
    EXPECT_EQ(durable(*disk, 64), filled(0)) << "not durable while its completion is held";
    disk->hold_completions(false);
    disk->release_held();
    EXPECT_EQ(w.wait(), 0);
    EXPECT_EQ(durable(*disk, 64), filled(0x77));
    EXPECT_EQ(disk->dirty_writes(), 0u);
}

// blkdev_rw_sync sets its flags on every bio: a REQ_FUA write of several bios is durable when
// it returns, one without waits for a flush; through a partition as through the whole disk.
struct rw_sync_case {
    const char *name;
    unsigned flags;
    bool durable_at_once;
};

class RwSyncFlags : public ::testing::TestWithParam<rw_sync_case> {};

TEST_P(RwSyncFlags, FuaMakesTheWriteDurableAtOnce)
{
    const rw_sync_case &c = GetParam();
    auto disk = sim_disk::create_memory("sdwr", 8192, {{1024, 6144}});
    ASSERT_TRUE(disk);
    disk->set_write_cache(true);
    open_bdev part(disk->devt(1));
    ASSERT_TRUE(part);
    // More than one bio holds (BIO_MAX_PAGES pages), not ending on a page.
    const std::size_t len = BIO_MAX_PAGES * PAGE_SIZE + 5 * PAGE_SIZE + 1536;
    const sector_t at = 40;
    auto data = blk_test::pattern(len, 9);
    ASSERT_EQ(blkdev_rw_sync(part.get(), REQ_OP_WRITE, at, data.data(), len, c.flags), 0);

    const u64 offset = (1024 + at) * 512;
    std::vector<unsigned char> got(len);
    ASSERT_TRUE(disk->read_raw(offset, got.data(), len));
    EXPECT_EQ(got, data) << "reads see the write either way";
    ASSERT_TRUE(disk->read_durable(offset, got.data(), len));
    if (c.durable_at_once) {
        EXPECT_EQ(got, data) << "every bio of the write is durable";
        EXPECT_GE(disk->counters().fua_writes, 2u);
        EXPECT_EQ(disk->dirty_writes(), 0u);
    } else {
        EXPECT_EQ(got, std::vector<unsigned char>(len, 0)) << "cached until a flush";
        EXPECT_EQ(disk->counters().fua_writes, 0u);
        EXPECT_GE(disk->dirty_writes(), 2u);
    }
    std::vector<unsigned char> back(len);
    ASSERT_EQ(blkdev_rw_sync(part.get(), REQ_OP_READ, at, back.data(), len, c.flags & ~REQ_FUA), 0);
    EXPECT_EQ(back, data);

    ASSERT_EQ(blkdev_issue_flush(part.get()), 0);
    ASSERT_TRUE(disk->read_durable(offset, got.data(), len));
    EXPECT_EQ(got, data);
}

INSTANTIATE_TEST_SUITE_P(Flags, RwSyncFlags,
                         ::testing::Values(rw_sync_case{"Plain", 0, false}, rw_sync_case{"Sync", REQ_SYNC, false},
                                           rw_sync_case{"Fua", REQ_FUA, true}, rw_sync_case{"WriteFua", WRITE_FUA, true}),
                         [](const ::testing::TestParamInfo<rw_sync_case> &i) { return std::string(i.param.name); });

// Injected flush errors fail flushes and REQ_PREFLUSH writes, which then transfer nothing; the
// cache keeps its writes. Switching the cache off flushes it; write_raw is durable at once.
TEST(WriteCache, FailedFlushesKeepNothingAndSwitchingOffFlushes)
{
    auto disk = sim_disk::create_memory("sdwe", 4096);
    ASSERT_TRUE(disk);
    disk->set_write_cache(true);
    open_bdev whole(disk->devt());
    ASSERT_EQ(write_page(whole.get(), 0, 0x11), 0);
    disk->inject_error(REQ_OP_FLUSH, 0, 0, -ENOSPC);
    EXPECT_EQ(blkdev_issue_flush(whole.get()), -ENOSPC);
    EXPECT_EQ(empty_preflush(whole.get()), -ENOSPC);
    EXPECT_EQ(write_page(whole.get(), 8, 0x12, WRITE_FLUSH), -ENOSPC);
    EXPECT_EQ(seen(*disk, 8), filled(0)) << "the failed preflush write transferred nothing";
    EXPECT_EQ(write_page(whole.get(), 16, 0x13), 0) << "other writes still go";
    EXPECT_EQ(disk->counters().flushes, 0u);
    EXPECT_EQ(disk->dirty_writes(), 2u);

    auto raw = blk_test::pattern(PAGE_SIZE, 8);
    ASSERT_TRUE(disk->write_raw(0, raw.data(), 1000));  // over part of the cached write
    disk->clear_errors();
    disk->power_cut();
    std::vector<unsigned char> want = filled(0);
    std::copy(raw.begin(), raw.begin() + 1000, want.begin());
    EXPECT_EQ(seen(*disk, 0), want) << "write_raw is durable, the cached write under it is gone";
    EXPECT_EQ(seen(*disk, 16), filled(0));

    ASSERT_EQ(write_page(whole.get(), 24, 0x14), 0);
    disk->set_write_cache(false);
    EXPECT_FALSE(disk->write_cache());
    disk->power_cut();
    EXPECT_EQ(seen(*disk, 24), filled(0x14)) << "switching the cache off flushed it";
}

// A seeded cut keeps every write that was not durable whole or not at all, chosen by the seed
// alone; overlapping writes that survive land in the order they were made, and durable ones
// always survive.
TEST(WriteCache, SeededCutKeepsWholeWritesOnly)
{
    constexpr int WRITES = 48;
    constexpr unsigned PAGES = 3;  // each write spans three pages: one bio, kept or lost whole
    std::vector<std::vector<int>> outcomes;
    std::set<std::vector<int>> distinct;
    for (u64 seed : {1u, 2u, 3u, 1u}) {
        auto disk = sim_disk::create_memory("sdws", 4096);
        ASSERT_TRUE(disk);
        disk->set_write_cache(true);
        open_bdev whole(disk->devt());
        for (int i = 0; i < WRITES; ++i) {
            page_bio w(whole.get(), REQ_OP_WRITE, static_cast<sector_t>(i) * PAGES * PAGE_SECTORS, PAGES, 0x20 + i);
            ASSERT_EQ(w.run(), 0);
        }
        // Three writes over one range: the first cached, the second FUA, the third cached.
        const sector_t shared = 2048;
        ASSERT_EQ(write_page(whole.get(), shared, 0xA1), 0);
        ASSERT_EQ(write_page(whole.get(), shared, 0xA2, WRITE_FUA), 0);
        ASSERT_EQ(write_page(whole.get(), shared, 0xA3), 0);
        // Two cached writes over another range.
        const sector_t pair = 2056;
        ASSERT_EQ(write_page(whole.get(), pair, 0xB1), 0);
        ASSERT_EQ(write_page(whole.get(), pair + 4, 0xB2), 0);  // its second half and beyond
        ASSERT_EQ(disk->dirty_writes(), static_cast<std::size_t>(WRITES + 4));

        const std::size_t kept = disk->power_cut(seed);
        std::vector<int> outcome;
        std::size_t survivors = 0;
        for (int i = 0; i < WRITES; ++i) {
            std::vector<unsigned char> bytes(PAGES * PAGE_SIZE);
            ASSERT_TRUE(disk->read_raw(static_cast<u64>(i) * PAGES * PAGE_SIZE, bytes.data(), bytes.size()));
            const bool all_new = bytes == std::vector<unsigned char>(bytes.size(), static_cast<unsigned char>(0x20 + i));
            const bool all_old = bytes == std::vector<unsigned char>(bytes.size(), 0);
            ASSERT_TRUE(all_new || all_old) << "write " << i << " was cut apart (seed " << seed << ")";
            outcome.push_back(all_new);
            survivors += all_new;
        }
        const auto top = seen(*disk, shared)[0];
        EXPECT_TRUE(top == 0xA2 || top == 0xA3) << "the FUA write or the later one, never older";
        EXPECT_TRUE(seen(*disk, shared) == filled(top));
        survivors += top == 0xA3;
        // The pair: nothing, the first alone, the second over the first's half, or the second alone.
        std::vector<unsigned char> both(PAGE_SIZE + 2048);
        ASSERT_TRUE(disk->read_raw(pair * 512, both.data(), both.size()));
        auto range = [&](std::size_t from, std::size_t to) { return std::set<unsigned char>(both.begin() + from, both.begin() + to); };
        const auto low = range(0, 2048), mid = range(2048, 4096), high = range(4096, both.size());
        ASSERT_EQ(low.size(), 1u);
        ASSERT_EQ(mid.size(), 1u);
        ASSERT_EQ(high.size(), 1u);
        const bool first = *low.begin() == 0xB1, second = *high.begin() == 0xB2;
        EXPECT_EQ(*low.begin(), first ? 0xB1 : 0);
        EXPECT_EQ(*mid.begin(), second ? 0xB2 : (first ? 0xB1 : 0)) << "the later write lands over the earlier";
        survivors += first + second;
        outcome.push_back(top);
        outcome.push_back(first);
        outcome.push_back(second);
        EXPECT_GE(kept, survivors) << "what the cut reports kept";
        EXPECT_LE(kept, survivors + 1) << "only the write under the FUA one is not seen";
        outcomes.push_back(outcome);
        distinct.insert(outcome);
    }
    EXPECT_EQ(outcomes[0], outcomes[3]) << "the same seed keeps the same writes";
    EXPECT_EQ(distinct.size(), 3u) << "other seeds keep other writes";
    std::size_t kept_somewhere = 0, lost_somewhere = 0;
    for (int i = 0; i < WRITES; ++i) {
        bool k = false, l = false;
        for (const auto &o : outcomes) (o[i] ? k : l) = true;
        kept_somewhere += k;
        lost_somewhere += l;
    }
    EXPECT_GT(kept_somewhere, 0u);
    EXPECT_GT(lost_somewhere, 0u);
}

// A file-backed disk with its cache on: a cut puts the durable bytes back into the file.
TEST(WriteCache, FileDiskCutRestoresTheFile)
{
    char path[] = "/tmp/kern_block_cacheXXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    ::close(tmp);
    {
        auto disk = sim_disk::create_file("sdwx", path, 2048);
        ASSERT_TRUE(disk);
        disk->set_write_cache(true);
        open_bdev whole(disk->devt());
        ASSERT_EQ(write_page(whole.get(), 0, 0x31), 0);
        ASSERT_EQ(blkdev_issue_flush(whole.get()), 0);
        ASSERT_EQ(write_page(whole.get(), 0, 0x32), 0);
        ASSERT_EQ(write_page(whole.get(), 8, 0x33, WRITE_FUA), 0);
        EXPECT_EQ(seen(*disk, 0), filled(0x32));
        disk->power_cut();
    }
    auto disk = sim_disk::create_file("sdwx", path, 2048);
    ASSERT_TRUE(disk);
    EXPECT_EQ(seen(*disk, 0), filled(0x31));
    EXPECT_EQ(seen(*disk, 8), filled(0x33));
    disk.reset();
    ::unlink(path);
}

}  // namespace
