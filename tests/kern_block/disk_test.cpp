// The host's disks: completion on the disk's thread in interrupt context, injected errors,
// held completions, traffic counters and the memory and file backings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "block_helpers.h"
#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/genhd.h"
#include "kern/mm.h"
#include "kern/sync.h"

namespace {

using namespace kern;
using blk_test::open_bdev;
using blk_test::page_bio;

// Each test starts with a new 8192-sector (4 MiB) memory disk and an open handle on the whole of
// it, so injected errors, held requests and counters don't carry over between tests. The same
// fixture serves the parameterised error cases.
class Disk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pair is start and length in sectors: partition 1 covers disk sectors 1024 to 5119.
        // devt(0) below names the whole disk and devt(1) the partition.
        disk = sim_disk::create_memory("sdc", 8192, {{1024, 4096}});
        ASSERT_TRUE(disk);
        whole = std::make_unique<open_bdev>(disk->devt(0));
        ASSERT_TRUE(*whole);
    }
    block_device *bdev() const { return whole->get(); }
    std::unique_ptr<sim_disk> disk;
    std::unique_ptr<open_bdev> whole;  // closed before the disk goes
    // Only the handle is dropped here. The disk itself goes when the fixture object is destroyed,
    // which comes later, so the handle is closed first.
    void TearDown() override { whole.reset(); }
};

TEST_F(Disk, CompletionRunsOnTheDiskThreadInInterruptContext)
{
    // The count is in 4 KiB pages, so this reads 16 sectors from sector 0.
    page_bio b(bdev(), REQ_OP_READ, 0, 2);
    EXPECT_EQ(b.run(), 0);
    EXPECT_NE(b.completed_on(), std::this_thread::get_id());
    EXPECT_TRUE(b.completed_in_interrupt());
    EXPECT_FALSE(in_interrupt()) << "the submitter is not in interrupt context";
    EXPECT_EQ(b.get()->bi_iter.bi_size, 0u) << "the disk consumed the bio";
}

// Provokes one sleeping allocation inside bi_end_io and counts the reports that reach a temporary
// bug handler. The handler and the debug switch are global to the process, so both are saved first
// and put back at the end, or later tests would run with them.
TEST_F(Disk, SleepingInACompletionRoutineIsReported)
{
    // The handler lambda has no capture, so the counter must be static to be reachable from it. A
    // static outlives one run of the test, hence the explicit reset to 0.
    static std::atomic<int> reports;
    reports = 0;
    const bool checks = debug_checks_enabled();
    set_debug_checks(true);
    bug_handler_t old = set_bug_handler([](const char *) { reports++; });

    bio *b = bio_alloc(GFP_KERNEL, 1);
    page *pg = alloc_page(GFP_KERNEL);
    b->bi_bdev = bdev();
    bio_add_page(b, pg, PAGE_SIZE, 0);
    // Static for the same reason as the counter: bi_end_io is a callback without captures. It is
    // initialised anew on each run, before the bio is submitted.
    static completion done;
    init_completion(&done);
    b->bi_end_io = [](bio *) {
        // GFP_KERNEL permits sleeping, which interrupt context forbids. The report is raised
        // inside this call, before complete() wakes the test, so the count is settled by the time
        // it is compared with 1.
        void *p = kmalloc(64, GFP_KERNEL);  // may sleep: not allowed here
        kfree(p);
        complete(&done);
    };
    submit_bio(b);
    wait_for_completion(&done);
    EXPECT_EQ(reports.load(), 1);

    // The old handler goes back only after the wait: until then the completion routine may still
    // be about to report through the temporary one.
    set_bug_handler(old);
    set_debug_checks(checks);
    bio_put(b);
    put_page(pg);
}

// One row of the table: the direction that is set to fail, then the direction and first sector of
// the request, and its expected status. The failing range (sectors 100 to 107) and the request
// length (16 sectors) are fixed in the test body.
struct error_case {
    unsigned inject_op;
    unsigned io_op;
    sector_t io_sector;
    int expect;
};

class DiskErrors : public Disk, public ::testing::WithParamInterface<error_case> {};

// Runs one request against a failing range, checks that a failed write left the data alone, then
// repeats the request with the range cleared to show that the failure does not outlast it.
TEST_P(DiskErrors, InjectedErrorsHitOverlappingRequestsOfTheirDirection)
{
    const error_case c = GetParam();
    std::vector<unsigned char> before(PAGE_SIZE * 2);
    // The snapshot covers sectors 96 to 111, exactly what the failing write at sector 96 would
    // have changed. It must be taken before the request runs.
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

// Requests are 16 sectors long and the failing range is 100 to 107. A start at 96 covers 96 to 111
// and overlaps; 107 covers 107 to 122 and shares one sector; 108 begins one past the range; 84
// ends at 99, one short of it.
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
    // Partition 1 starts at disk sector 1024, so its sector 16 is disk sector 1040. The first read
    // covers disk sectors 1040 to 1047 and hits the single bad sector; the second starts at 1048
    // and misses it. Matching on partition-relative sectors would let the first one succeed.
    disk->inject_error(REQ_OP_READ, 1024 + 16, 1);
    page_bio hit(part.get(), REQ_OP_READ, 16, 1);
    page_bio miss(part.get(), REQ_OP_READ, 24, 1);
    EXPECT_EQ(hit.run(), -5);
    EXPECT_EQ(miss.run(), 0);
}

// Follows three writes through a hold: their data is stored at once, their completions wait, and
// releases hand them back oldest first.
TEST_F(Disk, HeldCompletionsAreReleasedInOrder)
{
    disk->hold_completions(true);
    std::vector<std::unique_ptr<page_bio>> bios;
    for (int i = 0; i < 3; ++i) {
        // The writes go to sectors 0, 8 and 16, filled with 0x30, 0x31 and 0x32, so a byte read
        // back tells which write put it there.
        bios.push_back(std::make_unique<page_bio>(bdev(), REQ_OP_WRITE, i * 8, 1, 0x30 + i));
        bios.back()->submit();
    }
    // The disk's thread takes the requests on its own time, so the test waits until three are
    // held. Without this, the checks below could pass merely because a write had not been handled
    // yet.
    ASSERT_TRUE(disk->wait_held(3));
    for (auto &b : bios) EXPECT_FALSE(b->completed());
    unsigned char byte = 0;
    disk->read_raw(8 * 512, &byte, 1);
    EXPECT_EQ(byte, 0x31) << "the data is on the disk, only the completion is held";

    EXPECT_EQ(disk->release_held(1), 1u);
    EXPECT_EQ(bios[0]->wait(), 0);
    EXPECT_FALSE(bios[1]->completed());
    EXPECT_EQ(disk->held_count(), 2u);

    // Switching the hold off affects new requests only. The two already held stay held until
    // release_held() is called, which is why it still returns 2 after the unheld read has
    // finished.
    disk->hold_completions(false);
    page_bio unheld(bdev(), REQ_OP_READ, 64, 1);
    EXPECT_EQ(unheld.run(), 0) << "new requests are no longer held";
    EXPECT_EQ(disk->release_held(), 2u);
    EXPECT_EQ(bios[1]->wait(), 0);
    EXPECT_EQ(bios[2]->wait(), 0);
    // The sequence numbers show the order in which the completions ran; the waits above would
    // succeed in any order.
    EXPECT_LT(bios[0]->completion_seq(), bios[1]->completion_seq());
    EXPECT_LT(bios[1]->completion_seq(), bios[2]->completion_seq());
}

TEST_F(Disk, HoldFilterPicksTheRequestsToHold)
{
    // The predicate is asked about the bio itself, so a hold can depend on direction, here writes
    // only.
    disk->hold_completions_if([](const bio *b) { return bio_data_dir(b) == WRITE; });
    page_bio w(bdev(), REQ_OP_WRITE, 0, 1);
    page_bio r(bdev(), REQ_OP_READ, 8, 1);
    w.submit();
    ASSERT_TRUE(disk->wait_held(1));
    // The read finishes while the write is still held, so a held completion does not block the
    // requests behind it.
    EXPECT_EQ(r.run(), 0);
    EXPECT_FALSE(w.completed());
    disk->release_held();
    EXPECT_EQ(w.wait(), 0);
}

// Four requests run one after another, each waited for, so both the totals and the positions in
// the log are predictable.
TEST_F(Disk, CountersCountRequestsAndBytes)
{
    page_bio w(bdev(), REQ_OP_WRITE, 0, 16);
    page_bio r64(bdev(), REQ_OP_READ, 0, 16);
    page_bio r4(bdev(), REQ_OP_READ, 128, 1);
    EXPECT_EQ(w.run(), 0);
    EXPECT_EQ(r64.run(), 0);
    EXPECT_EQ(r4.run(), 0);
    // Injected only after the good reads have finished. The next 64 KiB read covers sector 0 and
    // fails.
    disk->inject_error(REQ_OP_READ, 0, 1);
    page_bio failed(bdev(), REQ_OP_READ, 0, 16);
    EXPECT_EQ(failed.run(), -5);

    disk_counters c = disk->counters();
    EXPECT_EQ(c.writes, 1u);
    // The failed read counts as a request but adds no bytes: three reads, yet 65536 + 4096 bytes.
    EXPECT_EQ(c.reads, 3u);
    EXPECT_EQ(c.bytes_written, 65536u);
    EXPECT_EQ(c.bytes_read, 65536u + 4096u) << "failed reads transfer nothing";
    EXPECT_EQ(c.errors, 1u);
    // Two reads of 65536 bytes were issued, but the failed one is left out of the count by size.
    EXPECT_EQ(disk->reads_of_size(65536), 1u);
    EXPECT_EQ(disk->reads_of_size(4096), 1u);
    // The log also keeps failed requests, in the order they ran: index 0 is the write, 1 the 64
    // KiB read, 2 the 4 KiB read at sector 128, and 3 the failed read with its status.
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
    // The read's pages are filled with 0 beforehand, so a 0x77 found in them must have come from
    // the disk.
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
    // The disk ends at byte 4194304. The read starts exactly there; the write starts on the last
    // byte and runs one byte over. Both are refused, the second although it begins inside the
    // disk.
    EXPECT_FALSE(disk->read_raw(8192 * 512, &x, 1));
    EXPECT_FALSE(disk->write_raw(8192 * 512 - 1, raw.data(), 2));
}

// Takes the disk away while one request is held and a partition is still open. The handle stays
// usable as an object, but requests through it fail.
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
    // The status is 0, not an error: the write had already been carried out, and only its
    // completion was outstanding when the disk went.
    EXPECT_EQ(held.wait(), 0);
    EXPECT_EQ(bdget(dev), nullptr) << "the disk is gone";
    page_bio late(part.get(), REQ_OP_READ, 0, 1);
    EXPECT_EQ(late.run(), -5);
    char name[BDEVNAME_SIZE];
    EXPECT_STREQ(bdevname(part.get(), name), "sdd1") << "an open device keeps its disk";
}

TEST(DiskLife, PartitionListShowsDisksThatAreUpWithTheirPartitions)
{
    // Returns a copy of the entry, so the result can be used after the list it came from is gone,
    // and an empty optional when no entry has the name.
    auto find = [](const std::string &name) {
        for (const partition_entry &e : list_partitions())
            if (e.name == name) return std::optional<partition_entry>(e);
        return std::optional<partition_entry>();
    };
    {
        auto disk = sim_disk::create_memory("sdf", 4096, {{64, 1024}, {2048, 2048}});
        ASSERT_TRUE(disk);
        const auto whole = find("sdf"), first = find("sdf1"), second = find("sdf2");
        ASSERT_TRUE(whole && first && second);
        EXPECT_EQ(whole->dev, disk->devt(0));
        EXPECT_EQ(whole->nr_sects, 4096u);
        EXPECT_EQ(first->dev, disk->devt(1));
        EXPECT_EQ(first->nr_sects, 1024u);
        EXPECT_EQ(second->dev, disk->devt(2));
        EXPECT_EQ(second->nr_sects, 2048u);
        EXPECT_FALSE(first->read_only);
        EXPECT_FALSE(find("sdf3"));
        // Read-only is set on the disk as a whole, yet it shows in the partition's entry too. The
        // list is fetched again because the entries found above are copies.
        set_disk_ro(disk->disk(), 1);
        EXPECT_TRUE(find("sdf2")->read_only);
    }
    EXPECT_FALSE(find("sdf")) << "a removed disk is not listed";
    EXPECT_FALSE(find("sdf1"));
}

// The refused cases are a disk of no sectors, a partition ending at 900 + 200 = 1100 on a
// 1000-sector disk, a partition of no sectors, and an empty name.
TEST(DiskLife, BadGeometryIsRefused)
{
    EXPECT_FALSE(sim_disk::create_memory("sde", 0));
    EXPECT_FALSE(sim_disk::create_memory("sde", 1000, {{900, 200}}));
    EXPECT_FALSE(sim_disk::create_memory("sde", 1000, {{10, 0}}));
    EXPECT_FALSE(sim_disk::create_memory("", 1000));
}

TEST(DiskLife, FileBackedDiskKeepsItsContentsInTheFile)
{
    // mkstemp writes the chosen name over the Xs, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/kern_block_diskXXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    ::close(tmp);
    auto data = blk_test::pattern(3 * PAGE_SIZE, 5);
    {
        auto disk = sim_disk::create_file("sdf", path, 4096, {{2048, 2048}});
        ASSERT_TRUE(disk);
        open_bdev part(disk->devt(1));
        // Partition sector 8 is disk sector 2056, so the data belongs at byte 2056 * 512 = 1052672
        // of the file, which is where it is looked for below.
        ASSERT_EQ(blkdev_rw_sync(part.get(), REQ_OP_WRITE, 8, data.data(), data.size()), 0);
    }
    // The file is opened only after the disk's scope has closed, so this sees what is left once
    // the disk is gone.
    int fd = ::open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> file(data.size());
    ASSERT_EQ(::pread(fd, file.data(), file.size(), (2048 + 8) * 512), static_cast<ssize_t>(file.size()));
    EXPECT_EQ(file, data);
    // The file was empty when the disk was created on it, and is now the full 4096 sectors
    // (2097152 bytes) long, although the write stopped well before its end.
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 4096 * 512);
    ::close(fd);
    {
        auto disk = sim_disk::create_file("sdf", path, 4096, {{2048, 2048}});
        ASSERT_TRUE(disk);
        std::vector<unsigned char> raw(data.size());
        ASSERT_TRUE(disk->read_raw((2048 + 8) * 512, raw.data(), raw.size()));
        EXPECT_EQ(raw, data) << "attached again to the same file";
        // The failing range spans the whole disk, so injected errors are seen to work on a file
        // backing as well.
        disk->inject_error(REQ_OP_WRITE, 0, 4096);
        open_bdev whole(disk->devt());
        EXPECT_EQ(blkdev_rw_sync(whole.get(), REQ_OP_WRITE, 0, raw.data(), 512), -5);
    }
    ::unlink(path);
}

// A read-only file disk reads the file as it is, is marked read-only, fails every write without
// touching the file, and is refused when the file is missing or shorter than the disk (it never
// creates or extends one).
TEST(DiskLife, ReadOnlyFileDiskReadsButNeverChangesTheFile)
{
    char path[] = "/tmp/kern_disk_ro_XXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    // Exactly the size of the disk, 4096 sectors. That makes it the smallest file the read-only
    // disk accepts, as the 4097-sector attempt below shows.
    auto data = blk_test::pattern(4096 * 512, 9);
    ASSERT_EQ(::pwrite(tmp, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ::close(tmp);
    {
        auto disk = sim_disk::create_file("sdr", path, 4096, {{2048, 2048}}, true);
        ASSERT_TRUE(disk);
        open_bdev part(disk->devt(1));
        EXPECT_EQ(bdev_read_only(part.get()), 1);
        std::vector<unsigned char> got(8 * 512);
        ASSERT_EQ(blkdev_rw_sync(part.get(), REQ_OP_READ, 8, got.data(), got.size()), 0);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + (2048 + 8) * 512));
        std::vector<unsigned char> noise(512, 0xab);
        EXPECT_EQ(blkdev_rw_sync(part.get(), REQ_OP_WRITE, 8, noise.data(), noise.size()), -5);
    }
    std::vector<unsigned char> file(data.size());
    int fd = ::open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
    ::close(fd);
    EXPECT_EQ(file, data) << "a write of the read-only disk reached the file";
    // One sector more than the file holds is enough for a refusal.
    EXPECT_FALSE(sim_disk::create_file("sdr", path, 4097, {}, true)) << "a read-only disk larger than its file";
    // With the file cut to nothing, the attempt must fail and also leave the length at 0, which
    // stat confirms. After the unlink the same call must fail without bringing the file back.
    EXPECT_EQ(::truncate(path, 0), 0);
    EXPECT_FALSE(sim_disk::create_file("sdr", path, 4096, {}, true));
    struct stat st;
    ASSERT_EQ(::stat(path, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the file was extended";
    ::unlink(path);
    EXPECT_FALSE(sim_disk::create_file("sdr", path, 4096, {}, true));
    EXPECT_NE(::access(path, F_OK), 0) << "a missing file was created";
}


// A file-backed disk moves a bio of many segments, of any length and offset in their pages,
// with vectored calls; the bytes land in the file in segment order.
class FileDisk : public ::testing::Test {
protected:
    static constexpr sector_t SECTORS = 8192;  // 4 MiB
    void SetUp() override
    {
        int tmp = mkstemp(path);
        ASSERT_GE(tmp, 0);
        ::close(tmp);
        disk = sim_disk::create_file("sdv", path, SECTORS);
        ASSERT_TRUE(disk);
        // Leaves room for the largest bio of these tests: with an IOV_MAX of 1024 that is 1539
        // segments of one sector each, to be sent as a single request.
        disk->set_max_hw_sectors(4096);
        whole = std::make_unique<open_bdev>(disk->devt(0));
        ASSERT_TRUE(*whole);
    }
    void TearDown() override
    {
        // run() waits for its bio before it returns, so no request still uses these pages when
        // they are given back.
        for (page *pg : pages) put_page(pg);
        whole.reset();
        disk.reset();
        ::unlink(path);
    }

    struct segment {
        unsigned page;    // index into the test's pages
        unsigned offset;  // in the page
        unsigned len;
    };

    // Pages are made on first use, together with those of lower index, and kept until TearDown.
    // Each is filled from a seed of 100 plus its index, so pages differ and misplaced data shows
    // up. The same index gives the same page again.
    page *page_at(unsigned i)
    {
        while (pages.size() <= i) {
            page *pg = alloc_page(GFP_KERNEL);
            auto fill = blk_test::pattern(PAGE_SIZE, static_cast<unsigned>(pages.size()) + 100);
            std::memcpy(page_address(pg), fill.data(), PAGE_SIZE);
            pages.push_back(pg);
        }
        return pages[i];
    }
    // The pointer stays good while further pages are added: the vector may move its pointers, but
    // not the pages they point to.
    unsigned char *bytes(const segment &sg) { return static_cast<unsigned char *>(page_address(page_at(sg.page))) + sg.offset; }

    // The segments' bytes in order: what a write of them puts on the disk.
    std::vector<unsigned char> gather(const std::vector<segment> &segs)
    {
        // This is a copy of the memory as it is now. Taken before a write it is the expected file
        // content; taken after a read it is what the read delivered.
        std::vector<unsigned char> out;
        for (const segment &sg : segs) out.insert(out.end(), bytes(sg), bytes(sg) + sg.len);
        return out;
    }

    // Runs a bio of the segments at sector and returns its status. The segment table is the
    // bio's own (as a driver with its own bio_vec array sets it up), so the bio may have more
    // segments than bio_alloc gives.
    int run(unsigned op, sector_t sector, const std::vector<segment> &segs)
    {
        // The bio only points at this local table, and at the local completion below, so the
        // function must not return before the bio has completed.
        std::vector<bio_vec> table;
        unsigned int size = 0;
        for (const segment &sg : segs) {
            table.push_back(bio_vec{page_at(sg.page), sg.len, sg.offset});
            size += sg.len;
        }
        // Asks for no segments of its own, since the table is attached by hand. Count, capacity
        // and total size then have to be set here too, which bio_add_page would otherwise do.
        bio *b = bio_kmalloc(GFP_KERNEL, 0);
        if (!b) return -ENOMEM;
        b->bi_io_vec = table.data();
        b->bi_vcnt = static_cast<unsigned short>(table.size());
        b->bi_max_vecs = b->bi_vcnt;
        b->bi_iter.bi_size = size;
        b->bi_iter.bi_sector = sector;
        b->bi_bdev = whole->get();
        bio_set_op_attrs(b, op, 0);
        completion done;
        init_completion(&done);
        b->bi_private = &done;
        b->bi_end_io = [](bio *x) { complete(static_cast<completion *>(x->bi_private)); };
        submit_bio(b);
        wait_for_completion(&done);
        // The status is read before bio_put, because dropping the last reference frees the bio.
        int err = b->bi_error;
        bio_put(b);
        return err;
    }

    // Reads the file through a descriptor of its own, past the disk and its counters, so the
    // checks don't depend on the read path under test.
    std::vector<unsigned char> file_bytes(u64 offset, std::size_t len)
    {
        std::vector<unsigned char> out(len);
        int fd = ::open(path, O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, out.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
        ::close(fd);
        return out;
    }

    char path[64] = "/tmp/kern_block_vecXXXXXX";
    std::unique_ptr<sim_disk> disk;
    std::unique_ptr<open_bdev> whole;
    std::vector<page *> pages;
};

TEST_F(FileDisk, AMultiSegmentBioIsWrittenAndReadBackInSegmentOrder)
{
    // Segments of every shape: part of a page at its start, middle and end, whole pages, and a
    // page used twice.
    const std::vector<segment> out = {{0, 512, 1024}, {1, 0, 4096}, {2, 3584, 512}, {3, 1024, 2048},
                                      {0, 2048, 1536}, {4, 0, 4096}, {5, 0, 512}};
    // The seven segments add up to 13824 bytes, or 27 sectors. Page 0 supplies two of them, bytes
    // 512 to 1535 and 2048 to 3583.
    const std::vector<unsigned char> want = gather(out);
    ASSERT_EQ(want.size() % 512, 0u);
    // An odd sector, so the transfer does not start on a 4 KiB boundary of the file.
    const sector_t sector = 777;
    disk->reset_counters();
    ASSERT_EQ(run(REQ_OP_WRITE, sector, out), 0);
    EXPECT_EQ(file_bytes(sector * 512, want.size()), want);
    EXPECT_EQ(file_bytes(sector * 512 - 512, 512), std::vector<unsigned char>(512, 0)) << "nothing before it";
    EXPECT_EQ(file_bytes(sector * 512 + want.size(), 512), std::vector<unsigned char>(512, 0)) << "nothing after it";

    // Read back into another layout.
    const std::vector<segment> in = {{10, 0, 4096}, {11, 512, 3072}, {12, 0, 512}, {13, 4096 - 1024, 1024}, {14, 0, 4096}, {15, 2048, 1024}};
    // Both layouts must hold the same 13824 bytes. Their boundaries differ after the first
    // kilobyte, so written segments are split and joined on the way back.
    ASSERT_EQ(gather(in).size(), want.size());
    ASSERT_EQ(run(REQ_OP_READ, sector, in), 0);
    EXPECT_EQ(gather(in), want);

    disk_counters c = disk->counters();
    // A bio is one request and one read size in the counters, however many segments it has.
    EXPECT_EQ(c.writes, 1u);
    EXPECT_EQ(c.reads, 1u);
    EXPECT_EQ(c.bytes_written, want.size());
    EXPECT_EQ(c.bytes_read, want.size());
    EXPECT_EQ(c.errors, 0u);
    EXPECT_EQ(disk->reads_of_size(static_cast<unsigned>(want.size())), 1u);
}

// More segments than one vectored call takes: the transfer is split and stays in order.
TEST_F(FileDisk, ABioOfMoreSegmentsThanIovMaxIsSplitInOrder)
{
    std::vector<segment> out, in;
    // With an IOV_MAX of 1024 this is 1539 segments: more than one vectored call takes, and not a
    // multiple of it, so the last call is a partial one.
    const unsigned count = IOV_MAX + IOV_MAX / 2 + 3;
    for (unsigned i = 0; i < count; ++i) {
        // Every other 512-byte piece of the pages, so no two segments are adjacent in memory.
        out.push_back({i / 4, (i % 4) * 1024, 512});
        // The read goes to other pages and to the gaps the write skipped. Segment 5, for example,
        // is written from page 1 at offset 1024 and read into page 1001 at offset 1536.
        in.push_back({1000 + i / 4, (i % 4) * 1024 + 512, 512});
    }
    const std::vector<unsigned char> want = gather(out);
    ASSERT_EQ(run(REQ_OP_WRITE, 16, out), 0);
    EXPECT_EQ(file_bytes(16 * 512, want.size()), want);
    ASSERT_EQ(run(REQ_OP_READ, 16, in), 0);
    EXPECT_EQ(gather(in), want);
    EXPECT_EQ(disk->counters().bytes_read, want.size());
}

// An injected error anywhere inside a multi-segment bio fails it whole: a read delivers and
// counts nothing, a write leaves the file as it was.
TEST_F(FileDisk, AnErrorRangeInsideAMultiSegmentBioFailsItWhole)
{
    const std::vector<segment> segs = {{0, 0, 4096}, {1, 512, 2048}, {2, 0, 4096}, {3, 1024, 1024}};
    const sector_t sector = 2000;
    // The segments total 11264 bytes, so the bio covers 22 sectors, 2000 to 2021.
    const sector_t sectors = gather(segs).size() / 512;
    const std::vector<unsigned char> before = file_bytes(sector * 512, sectors * 512);
    disk->reset_counters();

    disk->inject_error(REQ_OP_WRITE, sector + 9, 1);  // in the third segment
    EXPECT_EQ(run(REQ_OP_WRITE, sector, segs), -EIO);
    EXPECT_EQ(file_bytes(sector * 512, sectors * 512), before);

    // The pages hold their fill patterns while the file is still zero here, so any byte delivered
    // by the failed read would show.
    std::vector<unsigned char> untouched = gather(segs);
    // The optional last argument chooses the status. The bio reports that code instead of the -EIO
    // which the write above got by default.
    disk->inject_error(REQ_OP_READ, sector + sectors - 1, 1, -ENOSPC);  // the last sector
    EXPECT_EQ(run(REQ_OP_READ, sector, segs), -ENOSPC);
    EXPECT_EQ(gather(segs), untouched) << "a failed read transfers nothing";

    disk_counters c = disk->counters();
    EXPECT_EQ(c.errors, 2u);
    EXPECT_EQ(c.bytes_read, 0u);
    EXPECT_EQ(c.bytes_written, 0u);

    // Drops the write range and the read range together; the same write then goes through and
    // reaches the file.
    disk->clear_errors();
    EXPECT_EQ(run(REQ_OP_WRITE, sector, segs), 0);
    EXPECT_EQ(file_bytes(sector * 512, sectors * 512), gather(segs));
}

// When the file itself ends inside a bio (it was cut behind the disk's back), the read fails with
// -EIO after the segments before the end were filled, and nothing is counted as read.
TEST_F(FileDisk, AReadPastTheFilesEndFailsAfterTheSegmentsBeforeIt)
{
    const std::vector<segment> out = {{0, 0, 4096}, {1, 0, 4096}, {2, 0, 4096}};
    ASSERT_EQ(run(REQ_OP_WRITE, 0, out), 0);
    // The file now ends at byte 5120. The read below asks for 12288 bytes in segments of 4096,
    // 2048, 2048 and 4096, so the end falls 1024 bytes into the second one.
    ASSERT_EQ(::truncate(path, 4096 + 1024), 0);
    disk->reset_counters();
    const std::vector<segment> in = {{10, 0, 4096}, {11, 0, 2048}, {12, 0, 2048}, {13, 0, 4096}};
    // Saved before the read, as the third segment lies wholly past the end and must keep its fill
    // pattern.
    std::vector<unsigned char> second_before(bytes(in[2]), bytes(in[2]) + 2048);
    EXPECT_EQ(run(REQ_OP_READ, 0, in), -EIO);
    EXPECT_EQ(std::memcmp(bytes(in[0]), bytes(out[0]), 4096), 0);
    EXPECT_EQ(std::memcmp(bytes(in[1]), bytes(out[1]), 1024), 0) << "up to the file's end";
    EXPECT_EQ(std::vector<unsigned char>(bytes(in[2]), bytes(in[2]) + 2048), second_before) << "past it nothing";
    disk_counters c = disk->counters();
    EXPECT_EQ(c.errors, 1u);
    // Although 5120 bytes did reach the pages, a failed read counts as none.
    EXPECT_EQ(c.bytes_read, 0u);
}

}  // namespace
