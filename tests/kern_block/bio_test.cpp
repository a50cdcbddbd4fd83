// Bios: allocation, segments against queue limits, iteration, clones and completion counting.
#include <gtest/gtest.h>

#include <vector>

#include "block_helpers.h"
#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/mm.h"

namespace {

using namespace kern;
using blk_test::open_bdev;

// Reference counting seen from the set's side: bio_get raises the count to two, so the first
// bio_put leaves the bio outstanding and the second returns it. The set is freed only once nothing
// of it is outstanding.
TEST(Bio, AllocationComesFromItsSetAndIsFreedByTheLastPut)
{
    bio_set *bs = bioset_create(4, 24);
    ASSERT_NE(bs, nullptr);
    bio *b = bio_alloc_bioset(GFP_NOIO, 16, bs);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->bi_max_vecs, 16);
    EXPECT_EQ(b->bi_vcnt, 0);
    EXPECT_EQ(b->bi_pool, bs);
    EXPECT_EQ(b->bi_iter.bi_size, 0u);
    EXPECT_EQ(bioset_outstanding(bs), 1);

    bio_get(b);
    bio_put(b);
    EXPECT_EQ(bioset_outstanding(bs), 1) << "a reference is still held";
    bio_put(b);
    EXPECT_EQ(bioset_outstanding(bs), 0);
    bioset_free(bs);

    // One vector more than BIO_MAX_PAGES is refused with null rather than cut down to the maximum.
    EXPECT_EQ(bio_alloc(GFP_NOIO, BIO_MAX_PAGES + 1), nullptr);
}

TEST(Bio, InjectedAllocationFailureGivesNull)
{
    // The fault makes the first kmalloc from here fail, which shows that a failure underneath
    // comes back from bio_alloc as null. It is cleared before the second attempt, so that one
    // tests normal allocation again.
    fail_nth_alloc(alloc_kind::kmalloc, 1);
    EXPECT_EQ(bio_alloc(GFP_NOIO, 16), nullptr);
    clear_alloc_faults();
    bio *b = bio_alloc(GFP_NOIO, 16);
    ASSERT_NE(b, nullptr);
    bio_put(b);
}

TEST(Bio, OperationLivesInTheTopBitsOfOpf)
{
    bio *b = bio_alloc(GFP_KERNEL, 1);
    bio_set_op_attrs(b, REQ_OP_WRITE, WRITE_SYNC);
    // The operation sits from bit 29 upwards and the flags below it: a write gives 1 << 29 and
    // WRITE_SYNC gives 0x48. Setting new attributes replaces the old operation, as the read and
    // flush below show.
    EXPECT_EQ(b->bi_opf, (1u << 29) | 0x48u);
    EXPECT_EQ(bio_op(b), REQ_OP_WRITE);
    EXPECT_EQ(bio_data_dir(b), WRITE);
    bio_set_op_attrs(b, REQ_OP_READ, 0);
    EXPECT_EQ(bio_data_dir(b), READ);
    bio_set_op_attrs(b, REQ_OP_FLUSH, REQ_PREFLUSH);
    EXPECT_EQ(bio_data_dir(b), WRITE) << "every operation but read counts as a write";
    bio_put(b);
}

// How many whole pages bio_add_page takes for a disk with the given limits.
struct limit_case {
    unsigned short max_segments;
    unsigned int max_hw_sectors;
    unsigned int pages_taken;
};

// Each case makes one bound the tightest. A page is 8 sectors, so 16 sectors hold 2 pages, and 255
// hold 31 because 31 pages are 248 sectors and a 32nd would make 256.
class BioLimits : public ::testing::TestWithParam<limit_case> {};

TEST_P(BioLimits, AddPageRefusesThePageThatBreaksTheQueueLimits)
{
    const limit_case c = GetParam();
    auto disk = sim_disk::create_memory("sdlim", 4096, {{8, 2048}});
    ASSERT_TRUE(disk);
    disk->set_max_segments(c.max_segments);
    disk->set_max_hw_sectors(c.max_hw_sectors);
    open_bdev part(disk->devt(1));  // limits are the disk queue's, also through a partition
    ASSERT_TRUE(part);

    bio *b = bio_alloc(GFP_NOIO, 64);
    // The device has to be set before pages are added, because the limits are looked up through
    // it.
    b->bi_bdev = part.get();
    std::vector<page *> pages;
    unsigned taken = 0;
    for (unsigned i = 0; i < 64; ++i) {
        page *pg = alloc_page(GFP_NOIO);
        // The page is recorded before it is offered to the bio, so a refused page is released at
        // the end as well. With a limit of 8, nine pages are allocated and nine are put.
        pages.push_back(pg);
        int r = bio_add_page(b, pg, PAGE_SIZE, 0);
        // A refusal is a return of 0, not a negative error, and the bio keeps what it already had.
        if (r == 0) break;
        EXPECT_EQ(r, static_cast<int>(PAGE_SIZE));
        taken++;
    }
    EXPECT_EQ(taken, c.pages_taken);
    EXPECT_EQ(b->bi_vcnt, c.pages_taken);
    EXPECT_EQ(b->bi_iter.bi_size, c.pages_taken * PAGE_SIZE);
    bio_put(b);
    for (page *pg : pages) put_page(pg);
}

INSTANTIATE_TEST_SUITE_P(Limits, BioLimits,
                         ::testing::Values(limit_case{8, 255, 8},     // eight pages, the ninth refused
                                           limit_case{7, 255, 7},     // the limit dropped to seven
                                           limit_case{128, 16, 2},    // sectors per bio bound it
                                           limit_case{128, 255, 31},  // 32 pages would be 256 sectors
                                           limit_case{128, 2048, 64}  // only the bio's own room
                                           ));

TEST(Bio, LoweringTheLimitLaterIsSeenByTheNextBio)
{
    auto disk = sim_disk::create_memory("sdlow", 4096);
    ASSERT_TRUE(disk);
    disk->set_max_segments(8);
    open_bdev whole(disk->devt());
    ASSERT_TRUE(whole);
    std::vector<page *> pages;
    for (int i = 0; i < 16; ++i) pages.push_back(alloc_page(GFP_NOIO));

    // Returns how many pages the bio accepted. Both bios have room for 16 and 16 pages are
    // offered, so a smaller result comes from the queue's segment limit.
    auto fill = [&](bio *b) {
        unsigned n = 0;
        while (n < pages.size() && bio_add_page(b, pages[n], PAGE_SIZE, 0)) n++;
        return n;
    };
    bio *b1 = bio_alloc(GFP_NOIO, 16);
    b1->bi_bdev = whole.get();
    EXPECT_EQ(fill(b1), 8u);
    // The limit is changed on the live queue while b1 already holds 8 segments. Only b2, filled
    // afterwards, is measured against 7.
    blk_queue_max_segments(whole->bd_disk->queue, 7);
    bio *b2 = bio_alloc(GFP_NOIO, 16);
    b2->bi_bdev = whole.get();
    EXPECT_EQ(fill(b2), 7u);
    bio_put(b1);
    bio_put(b2);
    for (page *pg : pages) put_page(pg);
}

TEST(Bio, ContiguousDataInOnePageExtendsTheLastSegment)
{
    // With no device set, the bound that matters here is the bio's own two vectors.
    bio *b = bio_alloc(GFP_NOIO, 2);
    page *pg = alloc_page(GFP_NOIO);
    page *other = alloc_page(GFP_NOIO);
    EXPECT_EQ(bio_add_page(b, pg, 512, 0), 512);
    // This piece starts at 512, where the first one ended, so it is merged: one vector of 512 +
    // 1024 = 1536 bytes. The piece at 3072 leaves a gap after 1536 and needs the second vector.
    EXPECT_EQ(bio_add_page(b, pg, 1024, 512), 1024);
    EXPECT_EQ(b->bi_vcnt, 1);
    EXPECT_EQ(b->bi_io_vec[0].bv_len, 1536u);
    EXPECT_EQ(bio_add_page(b, pg, 512, 3072), 512) << "not contiguous: a new segment";
    EXPECT_EQ(b->bi_vcnt, 2);
    EXPECT_EQ(bio_add_page(b, other, 512, 0), 0) << "no room for a third segment";
    // The refused piece adds nothing to the size: 512 + 1024 + 512 = 2048.
    EXPECT_EQ(b->bi_iter.bi_size, 2048u);
    bio_put(b);
    put_page(pg);
    put_page(other);
}

// A bio of three segments: 4096 bytes, 1024 at offset 512, 4096.
class BioIter : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i) pages[i] = alloc_page(GFP_KERNEL);
        b = bio_alloc(GFP_KERNEL, 3);
        b->bi_iter.bi_sector = 100;
        bio_add_page(b, pages[0], 4096, 0);
        bio_add_page(b, pages[1], 1024, 512);
        bio_add_page(b, pages[2], 4096, 0);
    }
    void TearDown() override
    {
        bio_put(b);
        for (page *pg : pages) put_page(pg);
    }
    // Collects the segments still ahead of the bio's position. The walk uses its own iterator, so
    // the bio is not advanced and can be examined again afterwards.
    std::vector<bio_vec> segments(bio *x)
    {
        std::vector<bio_vec> v;
        bio_vec bv;
        bvec_iter iter;
        bio_for_each_segment(bv, x, iter) v.push_back(bv);
        return v;
    }
    page *pages[3] = {};
    bio *b = nullptr;
};

TEST_F(BioIter, SegmentsFollowTheCurrentPosition)
{
    // The bio holds 4096 + 1024 + 4096 = 9216 bytes, which is 18 sectors, so starting at 100 it
    // ends just before 118.
    EXPECT_EQ(bio_sectors(b), 18u);
    EXPECT_EQ(bio_end_sector(b), 118u);
    EXPECT_EQ(bio_segments(b), 3u);

    // The advance is 4608 bytes or 9 sectors, giving sector 109 with 4608 bytes left. It uses up
    // the first segment and 512 bytes of the second, whose rest starts at 512 + 512 = 1024 in its
    // page.
    bio_advance(b, 4096 + 512);  // into the middle of the second segment
    EXPECT_EQ(b->bi_iter.bi_sector, 109u);
    EXPECT_EQ(b->bi_iter.bi_size, 4608u);
    auto segs = segments(b);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].bv_page, pages[1]);
    EXPECT_EQ(segs[0].bv_offset, 1024u);
    EXPECT_EQ(segs[0].bv_len, 512u);
    EXPECT_EQ(segs[1].bv_page, pages[2]);
    EXPECT_EQ(segs[1].bv_len, 4096u);
    bio_vec first = bio_iovec(b);
    EXPECT_EQ(first.bv_offset, 1024u);
}

TEST_F(BioIter, CloneCoversTheRemainingPartAndSharesThePages)
{
    // Skipping the first segment moves the source to sector 108 with 5120 bytes left. The clone
    // gets a table of just the two remaining segments, so its index starts again at 0.
    bio_advance(b, 4096);
    bio_set_op_attrs(b, REQ_OP_WRITE, REQ_SYNC);
    // A non-null value here is what makes the check for null in the clone meaningful.
    b->bi_private = this;
    bio *c = bio_clone_bioset(b, GFP_NOIO, fs_bio_set);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bi_iter.bi_sector, 108u);
    EXPECT_EQ(c->bi_iter.bi_size, 5120u);
    EXPECT_EQ(c->bi_iter.bi_idx, 0u);
    EXPECT_EQ(c->bi_vcnt, 2);
    EXPECT_EQ(c->bi_io_vec[0].bv_page, pages[1]);
    EXPECT_EQ(c->bi_io_vec[0].bv_offset, 512u);
    EXPECT_EQ(c->bi_opf, b->bi_opf);
    EXPECT_EQ(c->bi_private, nullptr) << "completion fields are the clone's own";
    EXPECT_EQ(page_count(pages[1]), 1) << "a clone takes no page references";
    bio_put(c);
}

TEST(Bio, EndioRunsTheCompletionOnceEveryExpectedCompletionArrived)
{
    // Static, so that the lambda can reach it without a capture. It is set to 0 separately because
    // a static keeps its value if the test is repeated in one process.
    static int calls;
    calls = 0;
    bio *b = bio_alloc(GFP_KERNEL, 1);
    b->bi_end_io = [](bio *) { calls++; };
    bio_endio(b);
    EXPECT_EQ(calls, 1);
    bio_endio(b);
    EXPECT_EQ(calls, 2) << "a plain bio completes on every call";

    // Now two completions are expected: the first bio_endio only uses up the extra one, and the
    // second runs the callback.
    bio_inc_remaining(b);
    bio_endio(b);
    EXPECT_EQ(calls, 2) << "one completion is still outstanding";
    bio_endio(b);
    EXPECT_EQ(calls, 3);

    // Sets the error to -5 and then completes through the same path, hence the fourth call.
    bio_io_error(b);
    EXPECT_EQ(b->bi_error, -5);
    EXPECT_EQ(calls, 4);
    bio_put(b);
}

}  // namespace
