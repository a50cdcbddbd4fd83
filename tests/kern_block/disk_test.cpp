// The host's disks: completion on the disk's thread in interrupt context, injected errors,
// held completions, traffic counters and the memory and file backings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block_helpers.h"
#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/mm.h"
#include "kern/sync.h"

namespace {

using namespace kern;
using blk_test::open_bdev;
using blk_test::page_bio;

class Disk : public ::testing::Test {
protected:
    void SetUp() override
    {
        disk = sim_disk::create_memory("sdc", 8192, {{1024, 4096}});
        ASSERT_TRUE(disk);
        whole = std::make_unique<open_bdev>(disk->devt(0));
        ASSERT_TRUE(*whole);
    }
    block_device *bdev() const { return whole->get(); }
    std::unique_ptr<sim_disk> disk;
    std::unique_ptr<open_bdev> whole;  // closed before the disk goes
    void TearDown() override { whole.reset(); }
};

TEST_F(Disk, CompletionRunsOnTheDiskThreadInInterruptContext)
{
    page_bio b(bdev(), REQ_OP_READ, 0, 2);
    EXPECT_EQ(b.run(), 0);
    EXPECT_NE(b.completed_on(), std::this_thread::get_id());
    EXPECT_TRUE(b.completed_in_interrupt());
    EXPECT_FALSE(in_interrupt()) << "the submitter is not in interrupt context";
    EXPECT_EQ(b.get()->bi_iter.bi_size, 0u) << "the disk consumed the bio";
}

TEST_F(Disk, SleepingInACompletionRoutineIsReported)
{
    static std::atomic<int> reports;
    reports = 0;
    const bool checks = debug_checks_enabled();
    set_debug_checks(true);
    bug_handler_t old = set_bug_handler([](const char *) { reports++; });

    bio *b = bio_alloc(GFP_KERNEL, 1);
    page *pg = alloc_page(GFP_KERNEL);
    b->bi_bdev = bdev();
    bio_add_page(b, pg, PAGE_SIZE, 0);
    static completion done;
    init_completion(&done);
    b->bi_end_io = [](bio *) {
        void *p = kmalloc(64, GFP_KERNEL);  // may sleep: not allowed here
        kfree(p);
        complete(&done);
    };
    submit_bio(b);
    wait_for_completion(&done);
    EXPECT_EQ(reports.load(), 1);

    set_bug_handler(old);
    set_debug_checks(checks);
    bio_put(b);
    put_page(pg);
}

struct error_case {
    unsigned inject_op;
    unsigned io_op;
    sector_t io_sector;
    int expect;
};

class DiskErrors : public Disk, public ::testing::WithParamInterface<error_case> {};

TEST_P(DiskErrors, InjectedErrorsHitOverlappingRequestsOfTheirDirection)
{
    const error_case c = GetParam();
    std::vector<unsigned char> before(PAGE_SIZE * 2);
    disk->read_raw(96 * 512, before.data(), before.size());
    disk->inject_error(c.inject_op, 100, 8);
    page_bio b(bdev(), c.io_op, c.io_sector, 2, 0x5A);
    EXPECT_EQ(b.run(), c.expect);
    if (c.expect && c.io_op == REQ_OP_WRITE) {
        std::vector<unsigned char> after(before.size());
        disk->read_raw(96 * 512, after.data(), after.size());
        EXPECT_EQ(after, before) << "a failed write transfers nothing";
    }
    disk->clear_errors();
    page_bio again(bdev(), c.io_op, c.io_sector, 2);
    EXPECT_EQ(again.run(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ranges, DiskErrors,
                         ::testing::Values(error_case{REQ_OP_READ, REQ_OP_READ, 96, -5},     // overlaps
                                           error_case{REQ_OP_READ, REQ_OP_READ, 107, -5},    // last sector
                                           error_case{REQ_OP_READ, REQ_OP_READ, 108, 0},     // just after
                                           error_case{REQ_OP_READ, REQ_OP_READ, 84, 0},      // just before
                                           error_case{REQ_OP_READ, REQ_OP_WRITE, 96, 0},     // other direction
                                           error_case{REQ_OP_WRITE, REQ_OP_WRITE, 96, -5},
                                           error_case{REQ_OP_WRITE, REQ_OP_READ, 96, 0}));

TEST_F(Disk, ErrorsUseDiskSectorsForPartitionBios)
{
    open_bdev part(disk->devt(1));
    disk->inject_error(REQ_OP_READ, 1024 + 16, 1);
    page_bio hit(part.get(), REQ_OP_READ, 16, 1);
    page_bio miss(part.get(), REQ_OP_READ, 24, 1);
    EXPECT_EQ(hit.run(), -5);
    EXPECT_EQ(miss.run(), 0);
}

TEST_F(Disk, HeldCompletionsAreReleasedInOrder)
{
    disk->hold_completions(true);
    std::vector<std::unique_ptr<page_bio>> bios;
    for (int i = 0; i < 3; ++i) {
        bios.push_back(std::make_unique<page_bio>(bdev(), REQ_OP_WRITE, i * 8, 1, 0x30 + i));
        bios.back()->submit();
    }
    ASSERT_TRUE(disk->wait_held(3));
    for (auto &b : bios) EXPECT_FALSE(b->completed());
    unsigned char byte = 0;
    disk->read_raw(8 * 512, &byte, 1);
    EXPECT_EQ(byte, 0x31) << "the data is on the disk, only the completion is held";

    EXPECT_EQ(disk->release_held(1), 1u);
    EXPECT_EQ(bios[0]->wait(), 0);
    EXPECT_FALSE(bios[1]->completed());
    EXPECT_EQ(disk->held_count(), 2u);

    disk->hold_completions(false);
    page_bio unheld(bdev(), REQ_OP_READ, 64, 1);
    EXPECT_EQ(unheld.run(), 0) << "new requests are no longer held";
    EXPECT_EQ(disk->release_held(), 2u);
    EXPECT_EQ(bios[1]->wait(), 0);
    EXPECT_EQ(bios[2]->wait(), 0);
    EXPECT_LT(bios[0]->completion_seq(), bios[1]->completion_seq());
    EXPECT_LT(bios[1]->completion_seq(), bios[2]->completion_seq());
}

TEST_F(Disk, HoldFilterPicksTheRequestsToHold)
{
    disk->hold_completions_if([](const bio *b) { return bio_data_dir(b) == WRITE; });
    page_bio w(bdev(), REQ_OP_WRITE, 0, 1);
    page_bio r(bdev(), REQ_OP_READ, 8, 1);
    w.submit();
    ASSERT_TRUE(disk->wait_held(1));
    EXPECT_EQ(r.run(), 0);
    EXPECT_FALSE(w.completed());
    disk->release_held();
    EXPECT_EQ(w.wait(), 0);
}

TEST_F(Disk, CountersCountRequestsAndBytes)
{
    page_bio w(bdev(), REQ_OP_WRITE, 0, 16);
    page_bio r64(bdev(), REQ_OP_READ, 0, 16);
    page_bio r4(bdev(), REQ_OP_READ, 128, 1);
    EXPECT_EQ(w.run(), 0);
    EXPECT_EQ(r64.run(), 0);
    EXPECT_EQ(r4.run(), 0);
    disk->inject_error(REQ_OP_READ, 0, 1);
    page_bio failed(bdev(), REQ_OP_READ, 0, 16);
    EXPECT_EQ(failed.run(), -5);

    disk_counters c = disk->counters();
    EXPECT_EQ(c.writes, 1u);
    EXPECT_EQ(c.reads, 3u);
    EXPECT_EQ(c.bytes_written, 65536u);
    EXPECT_EQ(c.bytes_read, 65536u + 4096u) << "failed reads transfer nothing";
    EXPECT_EQ(c.errors, 1u);
    EXPECT_EQ(disk->reads_of_size(65536), 1u);
    EXPECT_EQ(disk->reads_of_size(4096), 1u);
    auto log = disk->io_log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2].op, REQ_OP_READ);
    EXPECT_EQ(log[2].sector, 128u);
    EXPECT_EQ(log[2].bytes, 4096u);
    EXPECT_EQ(log[3].error, -5);

    disk->reset_counters();
    EXPECT_EQ(disk->counters().reads, 0u);
    EXPECT_EQ(disk->reads_of_size(65536), 0u);
}

TEST_F(Disk, DataWrittenThroughBiosIsReadBackAndSeenRaw)
{
    page_bio w(bdev(), REQ_OP_WRITE, 40, 3, 0x77);
    EXPECT_EQ(w.run(), 0);
    page_bio r(bdev(), REQ_OP_READ, 40, 3, 0);
    EXPECT_EQ(r.run(), 0);
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned k = 0; k < PAGE_SIZE; k += 511) ASSERT_EQ(r.data(i)[k], 0x77);

    auto raw = blk_test::pattern(4096, 9);
    ASSERT_TRUE(disk->write_raw(1000 * 512, raw.data(), raw.size()));
    page_bio r2(bdev(), REQ_OP_READ, 1000, 1, 0);
    EXPECT_EQ(r2.run(), 0);
    EXPECT_EQ(std::memcmp(r2.data(0), raw.data(), raw.size()), 0);

    unsigned char x;
    EXPECT_FALSE(disk->read_raw(8192 * 512, &x, 1));
    EXPECT_FALSE(disk->write_raw(8192 * 512 - 1, raw.data(), 2));
}

TEST(DiskLife, RemovingTheDiskCompletesHeldRequestsAndFailsLaterOnes)
{
    auto disk = sim_disk::create_memory("sdd", 2048, {{0, 1024}});
    ASSERT_TRUE(disk);
    const kern::dev_t dev = disk->devt(1);
    open_bdev part(dev);
    ASSERT_TRUE(part);
    disk->hold_completions(true);
    page_bio held(part.get(), REQ_OP_WRITE, 0, 1);
    held.submit();
    ASSERT_TRUE(disk->wait_held(1));

    disk.reset();
    EXPECT_EQ(held.wait(), 0);
    EXPECT_EQ(bdget(dev), nullptr) << "the disk is gone";
    page_bio late(part.get(), REQ_OP_READ, 0, 1);
    EXPECT_EQ(late.run(), -5);
    char name[BDEVNAME_SIZE];
    EXPECT_STREQ(bdevname(part.get(), name), "sdd1") << "an open device keeps its disk";
}

TEST(DiskLife, BadGeometryIsRefused)
{
    EXPECT_FALSE(sim_disk::create_memory("sde", 0));
    EXPECT_FALSE(sim_disk::create_memory("sde", 1000, {{900, 200}}));
    EXPECT_FALSE(sim_disk::create_memory("sde", 1000, {{10, 0}}));
    EXPECT_FALSE(sim_disk::create_memory("", 1000));
}

TEST(DiskLife, FileBackedDiskKeepsItsContentsInTheFile)
{
    char path[] = "/tmp/kern_block_diskXXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    ::close(tmp);
    auto data = blk_test::pattern(3 * PAGE_SIZE, 5);
    {
        auto disk = sim_disk::create_file("sdf", path, 4096, {{2048, 2048}});
        ASSERT_TRUE(disk);
        open_bdev part(disk->devt(1));
        ASSERT_EQ(blkdev_rw_sync(part.get(), REQ_OP_WRITE, 8, data.data(), data.size()), 0);
    }
    int fd = ::open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> file(data.size());
    ASSERT_EQ(::pread(fd, file.data(), file.size(), (2048 + 8) * 512), static_cast<ssize_t>(file.size()));
    EXPECT_EQ(file, data);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 4096 * 512);
    ::close(fd);
    {
        auto disk = sim_disk::create_file("sdf", path, 4096, {{2048, 2048}});
        ASSERT_TRUE(disk);
        std::vector<unsigned char> raw(data.size());
        ASSERT_TRUE(disk->read_raw((2048 + 8) * 512, raw.data(), raw.size()));
        EXPECT_EQ(raw, data) << "attached again to the same file";
        disk->inject_error(REQ_OP_WRITE, 0, 4096);
        open_bdev whole(disk->devt());
        EXPECT_EQ(blkdev_rw_sync(whole.get(), REQ_OP_WRITE, 0, raw.data(), 512), -5);
    }
    ::unlink(path);
}

}  // namespace
