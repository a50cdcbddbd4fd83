// Data movement of units: copies into a reader's bio at its fill counter, copies to the agent's
// memory, and the bios that read a unit from the volume.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kern/bio.h"
#include "kern/printk.h"
#include "tests/zepbmr/bmr_fixture.h"

using namespace bmrtest;

namespace {

// The volume begins at sector 512 of the disk, while the block numbers and disk_byte positions
// used below count from the start of the volume.
constexpr kern::sector_t PART_START = 512;
constexpr kern::sector_t PART_LEN = 3 * SECTORS_PER_BLOCK + 21;   // the last block: 21 sectors

class CopyTest : public RestoreTest {
protected:
    void SetUp() override
    {
        RestoreTest::SetUp();
        attach_disk(4096, PART_START, PART_LEN);
        attach_volume();
        // 405 sectors are three blocks of 128 and a last one of 21, so the short block needs a
        // fourth entry.
        begin_restore(std::vector<bool>(4, true));
    }

    // A listed unit whose byte i is backup_byte(i); data units of the given lengths and offsets.
    zep_block_unit *unit_with(const std::vector<std::pair<std::uint32_t, std::uint32_t>> &len_off)
    {
        zep_block_unit *bu = new_bu(s, 0);
        // pos runs on across the data units, so byte i of the unit's data is backup_byte(i)
        // wherever the offsets place it in the pages. Data units past the end of len_off get
        // length 0 and hold no data.
        std::uint64_t pos = 0;
        for (std::uint32_t i = 0; i < bu->data_unit_cnt; ++i) {
            bu->data[i].data_len = i < len_off.size() ? len_off[i].first : 0;
            bu->data[i].data_offset = i < len_off.size() ? len_off[i].second : 0;
            auto *p = static_cast<std::uint8_t *>(kern::page_address(static_cast<kern::page *>(bu->data[i].page_unit)));
            for (std::uint32_t j = 0; j < bu->data[i].data_len; ++j)
                p[bu->data[i].data_offset + j] = backup_byte(pos++);
        }
        add_to_cache_list(s, bu);
        return bu;
    }
};

TEST_F(CopyTest, Copy2bioCopiesFromTheOffsetIntoTheBioAfterItsFillCounter)
{
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> layout = {{1000, 96}, {4096, 0}, {3000, 1000}};
    struct copy_case {
        const char *name;
        // len is an end position counted from the start of the unit's data, not a number of bytes
        // to copy: len 3000 with offset 2500 copies 500.
        std::uint32_t len, offset, fill, bio_bytes;
        int result;
        std::uint32_t copied;
        // copy2bio also writes to offset: it is left relative to the data unit where the copy
        // stopped, and is 0 once the copy has gone on to a later one. Offset 2500 lies 1500 bytes
        // into the second data unit, after the 1000 of the first; the copy up to 3000 ends there
        // and leaves 1500, the one up to 8096 leaves 0. A refused call leaves it as it was.
        std::uint32_t offset_after;
    };
    const copy_case cases[] = {
        {"from the start", 8096, 0, 0, 8192, 0, 8096, 0},
        {"offset in the second data unit", 3000, 2500, 0, 4096, 0, 500, 1500},
        {"offset in the second, through the third", 8096, 2500, 512, 8192, 0, 5596, 0},
        {"len below the offset", 100, 200, 0, 4096, -1, 0, 200},
        {"a full bio", 8096, 0, 4096, 4096, 0, 0, 0},
        {"the bio ends first", 8096, 0, 0, 2048, 0, 2048, 0},
    };
    const zep_block_unit *bu = unit_with(layout);
    const std::vector<std::uint8_t> data = unit_bytes(bu);
    for (const copy_case &c : cases) {
        SCOPED_TRACE(c.name);
        read_bio rb(0, c.bio_bytes);
        // bi_private carries the fill counter as a plain integer, not a pointer; copy2bio starts
        // writing there and advances it by what it copied.
        rb.b->bi_private = reinterpret_cast<void *>(std::uintptr_t{c.fill});
        std::uint32_t offset = c.offset;
        EXPECT_EQ(copy2bio(rb.b, const_cast<zep_block_unit *>(bu), c.len, &offset), c.result);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rb.b->bi_private), c.fill + c.copied);
        EXPECT_EQ(offset, c.offset_after);
        const std::vector<std::uint8_t> got = rb.bytes(c.bio_bytes);
        for (std::uint32_t i = 0; i < c.bio_bytes; ++i) {
            const bool in = i >= c.fill && i < c.fill + c.copied;
            // Bytes before the fill counter and after the copied range must still hold the 0xEE
            // filler, so a stray write on either side fails the test.
            const std::uint8_t want = in ? data[c.offset + (i - c.fill)] : 0xEE;
            ASSERT_EQ(got[i], want) << "bio byte " << i;
        }
        // The counter must not stay behind as a pointer value when rb is destroyed at the end of
        // the round.
        rb.b->bi_private = &rb;
    }
}

TEST_F(CopyTest, AUnitCarryingABioIsCopiedFromThatBio)
{
    // The carried bio: 6144 bytes in two pages, the second from an offset.
    read_bio src(0, 8192, 0);
    for (std::uint32_t i = 0; i < 8192; ++i)
        static_cast<std::uint8_t *>(kern::page_address(src.pages[i / 4096]))[i % 4096] = backup_byte(i);
    src.b->bi_io_vec[1].bv_offset = 2048;
    src.b->bi_io_vec[1].bv_len = 2048;
    // bi_size has to agree with the segments: 4096 from the first page and 2048 from the second.
    src.b->bi_iter.bi_size = 6144;
    zep_block_unit carrier{};
    // Here data points to a bio instead of an array of data units, hence the cast.
    carrier.data = reinterpret_cast<data_unit *>(src.b);
    carrier.len = 6144;
    read_bio dst(0, 8192);
    std::uint32_t offset = 0;
    EXPECT_EQ(copy2bio(dst.b, &carrier, 6144, &offset), 0);
    const std::vector<std::uint8_t> got = dst.bytes(8192);
    for (std::uint32_t i = 0; i < 8192; ++i) {
        // The second segment starts 2048 bytes into its page, so destination byte 4096 is source
        // byte 6144.
        const std::uint8_t want = i < 4096 ? backup_byte(i) : i < 6144 ? backup_byte(i - 4096 + 4096 + 2048) : 0xEE;
        ASSERT_EQ(got[i], want) << i;
    }
}

TEST_F(CopyTest, UnitsReachTheAgentsMemoryWholeOrByTheirDataLengths)
{
    // With a length given, the data is packed without gaps: the third data unit lands at 4096 +
    // 100 = 4196, and the total is 8292.
    zep_block_unit *bu = unit_with({{4096, 0}, {100, 10}, {4096, 0}});
    std::vector<std::uint8_t> out(BLOCK, 0);
    EXPECT_EQ(zep_copy_to_user_from_bu(out.data(), bu, 8292), 0u);
    const std::vector<std::uint8_t> data = unit_bytes(bu);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    // A nonzero length must equal the sum of the data lengths; otherwise the call returns -1 and
    // logs both numbers.
    EXPECT_EQ(zep_copy_to_user_from_bu(out.data(), bu, 8000), static_cast<std::uint32_t>(-1));
    EXPECT_TRUE(kern::log_contains("zep_copy_to_user_from_bu: qz30001, 8000, 8292"));
    // len 0: every page whole, at its own place.
    EXPECT_EQ(zep_copy_to_user_from_bu(out.data(), bu, 0), 0u);
    const auto *page1 = static_cast<const std::uint8_t *>(kern::page_address(static_cast<kern::page *>(bu->data[1].page_unit)));
    EXPECT_EQ(std::memcmp(out.data() + 4096, page1, 4096), 0);
    // A bad address: the bytes not copied.
    EXPECT_EQ(zep_copy_to_user_from_bu(reinterpret_cast<void *>(0x10), bu, 0), 4096u);
}

TEST_F(CopyTest, AUnitBecomesBiosWithinTheQueuesLimitsAndAShortLastSegment)
{
    struct chain_case {
        const char *name;
        std::uint64_t block;
        unsigned max_segments;
        std::vector<unsigned> bio_bytes;
    };
    // A block is 16 pages, so a limit of 4 segments gives four bios of 16384 bytes. The last block
    // has 21 sectors: two full pages and a segment of 5 sectors, 10752 bytes in all.
    const chain_case cases[] = {
        {"a whole block", 0, 128, {65536}},
        {"four pages per bio", 1, 4, {16384, 16384, 16384, 16384}},
        {"the short last block", 3, 128, {2 * 4096 + 5 * 512}},
    };
    for (const chain_case &c : cases) {
        SCOPED_TRACE(c.name);
        disk->set_max_segments(static_cast<unsigned short>(c.max_segments));
        // Set again in each round, so that no case depends on a value left by the one before.
        ctl_of(s)->sess_pages4dev = PAGES_PER_BLOCK;
        zep_block_unit *bu = new_bu(s, c.block * SECTORS_PER_BLOCK);
        add_to_cache_list(s, bu);
        std::vector<unsigned> sizes;
        kern::bio *head = change_bu_to_bio(s, bu);
        for (kern::bio *b = head; b;) {
            sizes.push_back(b->bi_iter.bi_size);
            // The bios are chained through bi_private, so the link is read before bio_put, which
            // may free the bio.
            kern::bio *next = static_cast<kern::bio *>(b->bi_private);
            kern::bio_put(b);
            b = next;
        }
        EXPECT_EQ(sizes, c.bio_bytes);
        // And the unit reads the volume's bytes.
        ASSERT_EQ(readdiskdata(s, bu), 0);
        const std::vector<std::uint8_t> got = unit_bytes(bu);
        // Only the bytes inside the volume are compared: for block 3 that is (405 - 384) * 512 =
        // 10752, for the others the whole block.
        const std::uint32_t n = std::min<std::uint32_t>(BLOCK, static_cast<std::uint32_t>((PART_LEN - c.block * 128) * 512));
        for (std::uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(got[i], disk_byte(c.block * BLOCK + i)) << i;
    }
    // A unit whose len is set to 4096 gets no bios at all, and readdiskdata reports that as -1.
    zep_block_unit *partial = new_bu(s, 0);
    partial->len = 4096;
    add_to_cache_list(s, partial);
    EXPECT_EQ(change_bu_to_bio(s, partial), nullptr);
    EXPECT_EQ(readdiskdata(s, partial), -1);
}

}  // namespace
