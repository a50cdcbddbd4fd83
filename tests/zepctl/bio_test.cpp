// Block-unit data movement: copy2data, copy2bio and mergebio against byte-array oracles.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "kern/bio.h"
#include "kern/mm.h"
#include "kern/sync.h"
#include "kern/uaccess.h"
#include "tests/support/host_test.h"
#include "tests/support/probes.h"
#include "zepctl/zepctl_core.h"
#include "zepctl/zepctl_shell.h"

using namespace zepctl;
using testsupport::unit_bytes;

namespace {

constexpr std::uint32_t BLOCK = 65536;
constexpr std::uint8_t MARK = 0xEE;   // bytes of bio pages no copy may touch

// Contents of byte i of the block that starts at sector start, as the volume held it.
std::uint8_t pat(std::uint64_t start, std::uint32_t i)
{
    std::uint32_t x = static_cast<std::uint32_t>(start) * 2654435761u + i * 40503u + 17u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return static_cast<std::uint8_t>(x);
}

std::vector<std::uint8_t> block_bytes(std::uint64_t start, std::uint32_t n = BLOCK)
{
    std::vector<std::uint8_t> v(n);
    for (std::uint32_t i = 0; i < n; ++i)
        v[i] = pat(start, i);
    return v;
}

// Writes the block's volume contents into the unit, whatever its page layout.
void fill_pattern(zep_block_unit *bu)
{
    std::uint32_t pos = 0;
    for (std::uint32_t i = 0; i < bu->data_unit_cnt; ++i) {
        auto *p = static_cast<std::uint8_t *>(kern::page_address(bu->data[i].page_unit));
        std::memset(p, 0x11, kern::PAGE_SIZE);
        for (std::uint32_t j = 0; j < bu->data[i].data_len; ++j)
            p[bu->data[i].data_offset + j] = pat(bu->start, pos++);
    }
}

// A bio over freshly allocated pages; each segment (offset, length) lies on a page of its own,
// or on a test-owned buffer standing for a compound page when it is longer than a page.
using layout = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

layout pages_of(std::uint32_t full_pages, std::uint32_t tail = 0)
{
    layout l(full_pages, {0u, 4096u});
    if (tail)
        l.push_back({0u, tail});
    return l;
}

class test_bio {
public:
    test_bio(const layout &segs, std::uint64_t sector, bool write)
    {
        bio_ = kern::bio_alloc_bioset(kern::GFP_KERNEL, static_cast<unsigned>(segs.size()), nullptr);
        EXPECT_NE(bio_, nullptr);
        bio_set_op_attrs(bio_, write ? kern::REQ_OP_WRITE : kern::REQ_OP_READ, 0);
        bio_->bi_iter.bi_sector = sector;
        for (auto [off, len] : segs) {
            if (off + len <= kern::PAGE_SIZE) {
                kern::page *pg = kern::alloc_page(kern::GFP_KERNEL);
                std::memset(kern::page_address(pg), MARK, kern::PAGE_SIZE);
                pages_.push_back(pg);
                EXPECT_EQ(kern::bio_add_page(bio_, pg, len, off), static_cast<int>(len));
                spans_.push_back({pg, off, len, kern::PAGE_SIZE});
            } else {
                // A segment larger than a page, as on a compound page.
                auto big = std::make_unique<std::vector<std::uint8_t>>(off + len, MARK);
                auto fake = std::make_unique<kern::page>();
                fake->virtual_address = big->data();
                bio_->bi_io_vec[bio_->bi_vcnt++] = kern::bio_vec{fake.get(), len, off};
                bio_->bi_iter.bi_size += len;
                spans_.push_back({fake.get(), off, len, off + len});
                big_.push_back(std::move(big));
                fake_.push_back(std::move(fake));
            }
        }
        bio_->bi_private = nullptr;
    }
    ~test_bio()
    {
        kern::bio_put(bio_);
        for (kern::page *pg : pages_)
            kern::put_page(pg);
    }
    test_bio(const test_bio &) = delete;
    test_bio &operator=(const test_bio &) = delete;

    kern::bio *get() const { return bio_; }
    std::uint32_t done() const { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(bio_->bi_private)); }

    // The bio's data bytes in order.
    std::vector<std::uint8_t> data() const
    {
        std::vector<std::uint8_t> v;
        for (const span &sp : spans_) {
            const auto *p = static_cast<const std::uint8_t *>(sp.pg->virtual_address);
            v.insert(v.end(), p + sp.off, p + sp.off + sp.len);
        }
        return v;
    }
    void set_data(const std::vector<std::uint8_t> &bytes)
    {
        std::size_t pos = 0;
        for (const span &sp : spans_) {
            auto *p = static_cast<std::uint8_t *>(sp.pg->virtual_address);
            std::memcpy(p + sp.off, bytes.data() + pos, sp.len);
            pos += sp.len;
        }
    }
    // True when every byte of the pages outside the segments is still untouched.
    bool outside_untouched() const
    {
        for (const span &sp : spans_) {
            const auto *p = static_cast<const std::uint8_t *>(sp.pg->virtual_address);
            for (std::uint32_t i = 0; i < sp.page_len; ++i)
                if ((i < sp.off || i >= sp.off + sp.len) && p[i] != MARK)
                    return false;
        }
        return true;
    }

private:
    struct span {
        kern::page *pg;
        std::uint32_t off, len, page_len;
    };
    kern::bio *bio_ = nullptr;
    std::vector<kern::page *> pages_;
    std::vector<span> spans_;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> big_;
    std::vector<std::unique_ptr<kern::page>> fake_;
};

void no_abort(const char *) {}

// A session of the engine with no volume; the harness's tear-down finds nothing left behind.
class BioCopy : public testsupport::HostTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(HostTest::SetUp());
        checks_before_ = kern::debug_checks_enabled();
        kern::set_debug_checks(true);   // sleeping inside kmap_atomic or a spin lock is reported
        handler_before_ = kern::set_bug_handler(no_abort);
        bugs_before_ = kern::bug_reports();
        ASSERT_EQ(alloc_session(kern::MKDEV(8, 16), &s_), 0);
        s_->sect_len = 1024;
        zep_set_mb(&s_->status, SESS_SNAPSHOT);
    }

    void TearDown() override
    {
        kern::clear_alloc_faults();
        kern::clear_user_faults();
        auto *bu = static_cast<zep_block_unit *>(s_->bu_head.load());
        while (bu) {
            zep_block_unit *next = bu->next;
            free_bu(bu);
            bu = next;
        }
        _destroy_session(s_);
        EXPECT_EQ(kern::bug_reports(), bugs_before_) << "a context check fired";
        kern::set_bug_handler(handler_before_);
        kern::set_debug_checks(checks_before_);
        HostTest::TearDown();
    }

    // A unit holding the volume's contents of the block at start.
    zep_block_unit *unit(std::uint64_t start)
    {
        auto *bu = static_cast<zep_block_unit *>(new_bu(s_, start));
        EXPECT_NE(bu, nullptr);
        fill_pattern(bu);
        return bu;
    }

    // Appends a unit to the session queue the way copy-before-write does.
    void enqueue(zep_block_unit *bu)
    {
        zepbitmap_spin_lock(s_);
        bu_enqueue(s_, bu);
        zepbitmap_spin_unlock(s_);
        s_->bu_count++;
    }

    std::vector<zep_block_unit *> queue() const
    {
        std::vector<zep_block_unit *> v;
        for (auto *bu = static_cast<zep_block_unit *>(s_->bu_head.load()); bu; bu = bu->next)
            v.push_back(bu);
        return v;
    }

    // Sets up a bio for mergebio as the snapshot device does for the duration of the call.
    void attach(test_bio &b) { b.get()->bi_end_io = reinterpret_cast<kern::bio_end_io_t *>(s_); }

    session *s_ = nullptr;
    bool checks_before_ = false;
    kern::bug_handler_t handler_before_ = nullptr;
    unsigned long bugs_before_ = 0;
};

// Where the snapshot contents of each block come from in a run.
enum class src_kind { unit, flat, zeros };

// Runs a copy function over a sector range block by block, the way the engine does: redundce
// starts at the offset inside the first block and each call covers the block up to the end of
// the range. Units come from `units` (by block index), flat blocks are the volume's contents.
void *run_range(copy_fn fn, void *dest, std::uint64_t sector, std::uint32_t length, src_kind kind,
                const std::vector<zep_block_unit *> &units)
{
    std::uint32_t redundce = static_cast<std::uint32_t>(sector % 128) * 512;
    std::uint64_t b = sector - sector % 128;
    std::int64_t left = std::int64_t{redundce} + length;
    while (left > 0 && dest) {
        const auto l = static_cast<std::int32_t>(std::min<std::int64_t>(left, BLOCK));
        if (kind == src_kind::unit) {
            dest = fn(dest, units.at(b / 128), -l, &redundce);
        } else if (kind == src_kind::flat) {
            std::vector<std::uint8_t> flat = block_bytes(b);
            dest = fn(dest, flat.data(), l, &redundce);
        } else {
            dest = fn(dest, nullptr, l, &redundce);
        }
        left -= BLOCK;
        b += 128;
    }
    return dest;
}

// The snapshot bytes of a sector range.
std::vector<std::uint8_t> expected_range(std::uint64_t sector, std::uint32_t length, src_kind kind)
{
    std::vector<std::uint8_t> v;
    for (std::uint64_t pos = sector * 512; pos < sector * 512 + length; ++pos) {
        const std::uint64_t block = pos / BLOCK * 128;
        v.push_back(kind == src_kind::zeros ? 0 : pat(block, static_cast<std::uint32_t>(pos % BLOCK)));
    }
    return v;
}

// ---- Edge cases -------------------------------------------------------------------------

TEST_F(BioCopy, Copy2DataZerosFromNullSourceAfterRedundce)
{
    std::vector<std::uint8_t> buf(8192, 0xAA);
    std::uint32_t redundce = 512;
    void *end = copy2data(buf.data(), nullptr, 4096, &redundce);
    ASSERT_EQ(end, buf.data() + 3584);
    EXPECT_EQ(redundce, 0u);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 3584, [](std::uint8_t c) { return c == 0; }));
    EXPECT_TRUE(std::all_of(buf.begin() + 3584, buf.end(), [](std::uint8_t c) { return c == 0xAA; }));
}

TEST_F(BioCopy, Copy2BioFullUnitFillsTwoLargeSegments)
{
    zep_block_unit *bu = unit(128);
    test_bio b({{0u, 32768u}, {0u, 32768u}}, 128, false);
    std::uint32_t redundce = 0;
    ASSERT_EQ(copy2bio(b.get(), bu, -65536, &redundce), b.get());
    EXPECT_EQ(b.done(), 65536u);
    EXPECT_EQ(redundce, 0u);
    EXPECT_EQ(b.data(), block_bytes(128));
    EXPECT_EQ(b.get()->bi_iter.bi_size, 65536u) << "the bio's own iterator must not move";
    EXPECT_EQ(b.get()->bi_iter.bi_idx, 0u);
    free_bu(bu);
}

TEST_F(BioCopy, ReadOfOneKilobyteAtSectorOneFromUnitAndFlatSource)
{
    zep_block_unit *bu = unit(0);
    const std::vector<std::uint8_t> flat = block_bytes(0);
    const std::vector<std::uint8_t> want(flat.begin() + 512, flat.begin() + 1536);

    test_bio from_unit({{0u, 1024u}}, 1, false);
    std::uint32_t redundce = 512;
    ASSERT_EQ(copy2bio(from_unit.get(), bu, -1536, &redundce), from_unit.get());
    EXPECT_EQ(from_unit.data(), want);
    EXPECT_EQ(from_unit.done(), 1024u);
    EXPECT_TRUE(from_unit.outside_untouched());

    test_bio from_flat({{0u, 1024u}}, 1, false);
    redundce = 512;
    ASSERT_EQ(copy2bio(from_flat.get(), flat.data(), 1536, &redundce), from_flat.get());
    EXPECT_EQ(redundce, 0u);
    EXPECT_EQ(from_flat.data(), want);
    EXPECT_EQ(from_flat.done(), 1024u);
    EXPECT_TRUE(from_flat.outside_untouched());
    free_bu(bu);
}

TEST_F(BioCopy, LastBlockOfShortVolumeHasThirteenPages)
{
    s_->sect_len = 1000;
    zep_block_unit *bu = unit(896);
    ASSERT_EQ(bu->data_unit_cnt, 13u);

    std::vector<std::uint8_t> buf(BLOCK, 0xAA);
    std::uint32_t redundce = 0;
    ASSERT_EQ(copy2data(buf.data(), bu, -65536, &redundce), buf.data() + 53248);
    EXPECT_EQ(redundce, 0u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 53248, block_bytes(896, 53248).begin()));
    EXPECT_TRUE(std::all_of(buf.begin() + 53248, buf.end(), [](std::uint8_t c) { return c == 0xAA; }));

    // A read bio of a whole block gets the 53248 bytes the unit has and nothing more.
    test_bio b({{0u, 32768u}, {0u, 32768u}}, 896, false);
    redundce = 0;
    ASSERT_EQ(copy2bio(b.get(), bu, -65536, &redundce), b.get());
    EXPECT_EQ(b.done(), 53248u);
    const std::vector<std::uint8_t> got = b.data();
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 53248, block_bytes(896, 53248).begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 53248, got.end(), [](std::uint8_t c) { return c == MARK; }));
    free_bu(bu);
}

// A unit whose pages a disk read filled unevenly: the block's bytes are the concatenation of
// data_len bytes at data_offset in each page, and copies end where the pages end.
TEST_F(BioCopy, UnevenUnitPagesAreWalkedByTheirLengthAndOffset)
{
    zep_block_unit *bu = static_cast<zep_block_unit *>(new_bu(s_, 0));
    ASSERT_NE(bu, nullptr);
    bu->data[1] = data_unit{bu->data[1].page_unit, 2048, 1024};
    bu->data[2] = data_unit{bu->data[2].page_unit, 3584, 512};
    fill_pattern(bu);
    const std::vector<std::uint8_t> all = unit_bytes(bu);
    ASSERT_EQ(all.size(), 65536u - 2048u - 512u);

    // redundce 5120 ends 1024 bytes into page 1.
    test_bio b(pages_of(14, 3072), 10, false);
    std::uint32_t redundce = 5120;
    ASSERT_EQ(copy2bio(b.get(), bu, -65536, &redundce), b.get());
    EXPECT_EQ(redundce, 0u);
    EXPECT_EQ(b.done(), all.size() - 5120);
    const std::vector<std::uint8_t> got = b.data();
    EXPECT_TRUE(std::equal(all.begin() + 5120, all.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(all.size() - 5120), got.end(),
                            [](std::uint8_t c) { return c == MARK; }));

    std::vector<std::uint8_t> buf(BLOCK, 0xAA);
    redundce = 5120;
    ASSERT_EQ(copy2data(buf.data(), bu, -65536, &redundce), buf.data() + all.size() - 5120);
    EXPECT_TRUE(std::equal(all.begin() + 5120, all.end(), buf.begin()));

    // redundce ending exactly at a page end starts with the next page.
    redundce = 4096 + 2048;
    ASSERT_EQ(copy2data(buf.data(), bu, -8192, &redundce), buf.data() + 2048);
    EXPECT_TRUE(std::equal(all.begin() + 6144, all.begin() + 8192, buf.begin()));
    free_bu(bu);
}

// A read that the engine gave up on is finished with zeros from the first byte not yet filled.
TEST_F(BioCopy, ZeroFillStartsAtTheBioProgressCounter)
{
    zep_block_unit *bu = unit(0);
    test_bio b({{0u, 1024u}, {512u, 3584u}}, 0, false);
    std::uint32_t redundce = 0;
    ASSERT_EQ(copy2bio(b.get(), bu, -1536, &redundce), b.get());
    ASSERT_EQ(b.done(), 1536u);
    redundce = 0;
    ASSERT_EQ(copy2bio(b.get(), nullptr, 4608, &redundce), b.get());
    EXPECT_EQ(b.done(), 4608u);
    std::vector<std::uint8_t> want = block_bytes(0, 1536);
    want.resize(4608, 0);
    EXPECT_EQ(b.data(), want);
    EXPECT_TRUE(b.outside_untouched());
    free_bu(bu);
}

// ---- Oracle table -----------------------------------------------------------------------

struct range_case {
    const char *name;
    std::uint64_t sector;
    std::uint32_t length;
    layout segs;
};

const std::vector<range_case> &range_cases()
{
    static const std::vector<range_case> cases = {
        {"whole block, page segments", 0, 65536, pages_of(16)},
        {"one sector in", 1, 1024, {{0u, 1024u}}},
        {"page boundary start", 8, 4096, {{0u, 4096u}}},
        {"segment crosses unit pages", 7, 4608, {{512u, 3584u}, {0u, 1024u}}},
        {"crosses into the next block", 120, 8192, {{0u, 4096u}, {0u, 4096u}}},
        {"odd segment splits across blocks", 124, 6144, {{100u, 700u}, {0u, 324u}, {2048u, 2048u}, {1024u, 3072u}}},
        {"three blocks", 3, 130560, pages_of(31, 3584)},
        {"large segments, mid-block", 64, 65536, {{0u, 32768u}, {4096u, 32768u}}},
        {"sector segments", 127, 2560, {{0u, 512u}, {3584u, 512u}, {0u, 512u}, {1536u, 512u}, {0u, 512u}}},
    };
    return cases;
}

class BioCopyRange : public BioCopy, public ::testing::WithParamInterface<std::tuple<int, src_kind>> {
protected:
    std::vector<zep_block_unit *> units_for(const range_case &c)
    {
        std::vector<zep_block_unit *> v;
        const std::uint64_t last = (c.sector * 512 + c.length - 1) / BLOCK;
        for (std::uint64_t b = 0; b <= last; ++b)
            v.push_back(unit(b * 128));
        return v;
    }
    void free_units(std::vector<zep_block_unit *> &v)
    {
        for (auto *bu : v)
            free_bu(bu);
    }
};

TEST_P(BioCopyRange, Copy2BioMatchesOracle)
{
    const range_case &c = range_cases().at(static_cast<std::size_t>(std::get<0>(GetParam())));
    const src_kind kind = std::get<1>(GetParam());
    std::vector<zep_block_unit *> units = units_for(c);

    test_bio b(c.segs, c.sector, false);
    ASSERT_EQ(run_range(copy2bio, b.get(), c.sector, c.length, kind, units), b.get()) << c.name;
    EXPECT_EQ(b.done(), c.length) << c.name;
    EXPECT_EQ(b.data(), expected_range(c.sector, c.length, kind)) << c.name;
    EXPECT_TRUE(b.outside_untouched()) << c.name;
    free_units(units);
}

TEST_P(BioCopyRange, Copy2DataMatchesOracle)
{
    const range_case &c = range_cases().at(static_cast<std::size_t>(std::get<0>(GetParam())));
    const src_kind kind = std::get<1>(GetParam());
    std::vector<zep_block_unit *> units = units_for(c);

    std::vector<std::uint8_t> buf(c.length + 4096, 0xAA);
    ASSERT_EQ(run_range(copy2data, buf.data(), c.sector, c.length, kind, units), buf.data() + c.length) << c.name;
    const std::vector<std::uint8_t> got(buf.begin(), buf.begin() + c.length);
    EXPECT_EQ(got, expected_range(c.sector, c.length, kind)) << c.name;
    EXPECT_TRUE(std::all_of(buf.begin() + c.length, buf.end(), [](std::uint8_t x) { return x == 0xAA; })) << c.name;
    free_units(units);
}

INSTANTIATE_TEST_SUITE_P(BioRanges, BioCopyRange,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(range_cases().size())),
                                            ::testing::Values(src_kind::unit, src_kind::flat, src_kind::zeros)));

// ---- Merging writes of the snapshot device ----------------------------------------------

std::vector<std::uint8_t> filled(std::uint32_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (std::uint32_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + i * 3 + i / 256);
    return v;
}

TEST_F(BioCopy, MergeIntoUnchangedBlockQueuesItThenMergesInPlace)
{
    zep_block_unit *bu = unit(0);   // the block as read from the volume
    std::vector<std::uint8_t> want = block_bytes(0);

    test_bio w1({{0u, 4096u}}, 8, true);
    w1.set_data(filled(4096, 1));
    attach(w1);
    std::uint32_t redundce = 8 * 512;
    ASSERT_EQ(mergebio(w1.get(), bu, -8192, &redundce), w1.get());
    EXPECT_EQ(w1.done(), 4096u);
    std::copy_n(filled(4096, 1).begin(), 4096, want.begin() + 4096);
    EXPECT_EQ(unit_bytes(bu), want);
    EXPECT_EQ(queue(), std::vector<zep_block_unit *>{bu});
    EXPECT_EQ(bu->next, nullptr);
    EXPECT_EQ(s_->bu_count.load(), 1);

    // The second write finds the block on the queue: the engine hands over the queued unit,
    // and the write lands in it without a new unit, a replacement, or a second count.
    const int alive = g_bu_count.load();
    test_bio w2({{0u, 2048u}, {0u, 2048u}}, 8, true);
    w2.set_data(filled(4096, 99));
    attach(w2);
    redundce = 8 * 512;
    ASSERT_EQ(mergebio(w2.get(), bu, -8192, &redundce), w2.get());
    std::copy_n(filled(4096, 99).begin(), 4096, want.begin() + 4096);
    EXPECT_EQ(unit_bytes(bu), want);
    EXPECT_EQ(queue(), std::vector<zep_block_unit *>{bu});
    EXPECT_EQ(s_->bu_count.load(), 1);
    EXPECT_EQ(g_bu_count.load(), alive);

    // A write to another part of the same block keeps the first write.
    test_bio w3({{0u, 512u}}, 100, true);
    w3.set_data(filled(512, 7));
    attach(w3);
    redundce = 100 * 512;
    ASSERT_EQ(mergebio(w3.get(), bu, -(100 * 512 + 512), &redundce), w3.get());
    std::copy_n(filled(512, 7).begin(), 512, want.begin() + 100 * 512);
    EXPECT_EQ(unit_bytes(bu), want);
    EXPECT_EQ(queue(), std::vector<zep_block_unit *>{bu});
}

// A queued unit in the middle of the queue is merged in place as well; the links stay intact.
TEST_F(BioCopy, MergeIntoQueuedUnitInMidQueueKeepsLinks)
{
    zep_block_unit *a = unit(0), *b = unit(128), *c = unit(256);
    enqueue(a);
    enqueue(b);
    enqueue(c);
    test_bio w({{0u, 512u}}, 130, true);
    w.set_data(filled(512, 5));
    attach(w);
    std::uint32_t redundce = 2 * 512;
    ASSERT_EQ(mergebio(w.get(), b, -1536, &redundce), w.get());
    EXPECT_EQ(queue(), (std::vector<zep_block_unit *>{a, b, c}));
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(s_->bu_count.load(), 3);
    std::vector<std::uint8_t> want = block_bytes(128);
    std::copy_n(filled(512, 5).begin(), 512, want.begin() + 1024);
    EXPECT_EQ(unit_bytes(b), want);
}

// A unit on no queue for a block that has a queued unit takes that unit's place.
TEST_F(BioCopy, MergedUnitReplacesQueuedUnitOfSameBlock)
{
    zep_block_unit *a = unit(0), *old = unit(128), *c = unit(256);
    enqueue(a);
    enqueue(old);
    enqueue(c);
    const int alive = g_bu_count.load();
    zep_block_unit *fresh = unit(128);
    test_bio w({{0u, 512u}}, 128, true);
    w.set_data(filled(512, 3));
    attach(w);
    std::uint32_t redundce = 0;
    ASSERT_EQ(mergebio(w.get(), fresh, -512, &redundce), w.get());
    EXPECT_EQ(queue(), (std::vector<zep_block_unit *>{a, fresh, c}));
    EXPECT_EQ(s_->bu_count.load(), 3);
    EXPECT_EQ(g_bu_count.load(), alive) << "the replaced unit is freed";
}

// From a flat source (the block fetched from the agent, or zeros), mergebio builds the unit of
// the block being written; a write crossing blocks is applied block by block.
TEST_F(BioCopy, MergeFromFlatSourceBuildsUnitsOfTheWrittenBlocks)
{
    zep_block_unit *first = unit(0);
    enqueue(first);
    test_bio w({{0u, 4096u}}, 124, true);   // 2048 bytes into block 0, 2048 into block 128
    const std::vector<std::uint8_t> data = filled(4096, 42);
    w.set_data(data);
    attach(w);

    std::uint32_t redundce = 124 * 512;
    ASSERT_EQ(mergebio(w.get(), first, -65536, &redundce), w.get());
    EXPECT_EQ(redundce, 0u);
    EXPECT_EQ(w.done(), 2048u);
    const std::vector<std::uint8_t> flat = block_bytes(128);
    ASSERT_EQ(mergebio(w.get(), flat.data(), 2048, &redundce), w.get());
    EXPECT_EQ(w.done(), 4096u);

    const std::vector<zep_block_unit *> q = queue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0], first);
    EXPECT_EQ(q[1]->start, 128u);
    EXPECT_EQ(q[1]->next, nullptr);
    EXPECT_EQ(s_->bu_count.load(), 2);
    std::vector<std::uint8_t> want0 = block_bytes(0), want1 = flat;
    std::copy_n(data.begin(), 2048, want0.begin() + 63488);
    std::copy_n(data.begin() + 2048, 2048, want1.begin());
    EXPECT_EQ(unit_bytes(q[0]), want0);
    EXPECT_EQ(unit_bytes(q[1]), want1);

    // A null source stands for a block of zeros (one the agent did not keep).
    test_bio z({{0u, 512u}}, 256 + 3, true);
    z.set_data(filled(512, 9));
    attach(z);
    redundce = 3 * 512;
    ASSERT_EQ(mergebio(z.get(), nullptr, 2048, &redundce), z.get());
    ASSERT_EQ(queue().size(), 3u);
    zep_block_unit *zu = queue()[2];
    EXPECT_EQ(zu->start, 256u);
    std::vector<std::uint8_t> want2(BLOCK, 0);
    std::copy_n(filled(512, 9).begin(), 512, want2.begin() + 1536);
    EXPECT_EQ(unit_bytes(zu), want2);
}

TEST_F(BioCopy, MergeIntoLastBlockOfShortVolume)
{
    s_->sect_len = 1000;
    test_bio w({{0u, 4096u}}, 992, true);
    w.set_data(filled(4096, 11));
    attach(w);
    const std::vector<std::uint8_t> flat = block_bytes(896);
    std::uint32_t redundce = (992 - 896) * 512;
    ASSERT_EQ(mergebio(w.get(), flat.data(), 53248, &redundce), w.get());
    EXPECT_EQ(w.done(), 4096u);
    ASSERT_EQ(queue().size(), 1u);
    zep_block_unit *bu = queue()[0];
    EXPECT_EQ(bu->start, 896u);
    EXPECT_EQ(bu->data_unit_cnt, 13u);
    std::vector<std::uint8_t> want = block_bytes(896, 53248);
    std::copy_n(filled(4096, 11).begin(), 4096, want.begin() + 49152);
    EXPECT_EQ(unit_bytes(bu), want);
}

// ---- The session queue and its index ----------------------------------------------------

// The queue against a list that knows its order: units appended, taken from the head, put back
// at the head, replaced in place, several units of one block and blocks whose units share a
// bucket of the index. After every step the links run both ways from head to tail, and every
// block finds the unit nearest the head.
TEST_F(BioCopy, QueueIndexFollowsEveryChangeOfTheQueue)
{
    s_->sect_len = std::uint64_t{3 * BU_INDEX_BUCKETS + 8} * 128;
    // Blocks 0, BU_INDEX_BUCKETS and 2 * BU_INDEX_BUCKETS share a bucket; so do 1 and 1 + that.
    const std::uint64_t blocks[] = {0, 1, 2, 7, BU_INDEX_BUCKETS, BU_INDEX_BUCKETS + 1, 2 * BU_INDEX_BUCKETS,
                                    3 * BU_INDEX_BUCKETS + 7};
    std::vector<zep_block_unit *> model;
    std::vector<zep_block_unit *> off_queue;
    std::mt19937 rng(12345);

    auto check = [&](int step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        ASSERT_EQ(queue(), model);
        zep_block_unit *prev = nullptr;
        for (zep_block_unit *bu : model) {
            EXPECT_EQ(bu->prev, prev);
            prev = bu;
        }
        EXPECT_EQ(s_->core->sess_bu_tail, model.empty() ? nullptr : model.back());
        zepbitmap_spin_lock(s_);
        for (std::uint64_t b : blocks) {
            zep_block_unit *want = nullptr;
            for (zep_block_unit *bu : model) {
                if (bu->start == b * 128) {
                    want = bu;
                    break;
                }
            }
            EXPECT_EQ(bu_find_queued(s_, b * 128), want) << "block " << b;
        }
        zepbitmap_spin_unlock(s_);
        for (zep_block_unit *bu : off_queue)
            EXPECT_EQ(bu->next, BU_UNLINKED);
    };

    for (int step = 0; step < 600; ++step) {
        const unsigned op = rng() % 8;
        // Units are made with the lock free: making one may sleep.
        auto *fresh = static_cast<zep_block_unit *>(new_bu(s_, blocks[rng() % std::size(blocks)] * 128));
        ASSERT_NE(fresh, nullptr);
        zepbitmap_spin_lock(s_);
        if (op < 3 || model.empty()) {
            zep_block_unit *bu = fresh;
            fresh = nullptr;
            bu_enqueue(s_, bu);
            model.push_back(bu);
        } else if (op < 5) {
            auto *bu = static_cast<zep_block_unit *>(bu_dequeue_head(s_));
            EXPECT_EQ(bu, model.front());
            model.erase(model.begin());
            off_queue.push_back(bu);
        } else if (op == 5 && !off_queue.empty()) {
            zep_block_unit *bu = off_queue.back();
            off_queue.pop_back();
            bu_requeue_head(s_, bu);
            model.insert(model.begin(), bu);
        } else {
            const std::size_t i = rng() % model.size();
            zep_block_unit *bu = fresh;
            fresh = nullptr;
            bu->start = model[i]->start;
            bu_replace_queued(s_, model[i], bu);
            off_queue.push_back(model[i]);
            model[i] = bu;
        }
        zepbitmap_spin_unlock(s_);
        free_bu(fresh);
        ASSERT_NO_FATAL_FAILURE(check(step));
        if (off_queue.size() > 4) {
            free_bu(off_queue.front());
            off_queue.erase(off_queue.begin());
        }
    }
    // Taken down to empty, the queue and its index forget every unit.
    while (!model.empty()) {
        zepbitmap_spin_lock(s_);
        auto *bu = static_cast<zep_block_unit *>(bu_dequeue_head(s_));
        zepbitmap_spin_unlock(s_);
        EXPECT_EQ(bu, model.front());
        model.erase(model.begin());
        free_bu(bu);
    }
    check(-1);
    EXPECT_EQ(s_->bu_head.load(), nullptr);
    for (void *slot : s_->core->sess_bu_index)
        EXPECT_EQ(slot, nullptr);
    for (zep_block_unit *bu : off_queue)
        free_bu(bu);
}

// ---- Reuse of freed units' pages ----------------------------------------------------------

// Pages of freed units serve the next units while the session lives, no more units' worth than
// the queue depth; a page a bio still holds is left to it. A unit from reused pages starts like a
// fresh one, and making it can still fail for lack of memory. The tear-down's leak check finds
// every kept page given back with the session.
TEST_F(BioCopy, FreedUnitsPagesServeNewUnitsUpToTheQueueDepth)
{
    struct depth_guard {
        std::int32_t saved = gbu_queue_depth;
        ~depth_guard() { gbu_queue_depth = saved; }
    } guard;
    gbu_queue_depth = 2;
    const long pages_before = kern::mem_usage_now().pages;

    std::vector<zep_block_unit *> units;
    for (std::uint64_t b = 0; b < 5; ++b)
        units.push_back(unit(b * 128));
    EXPECT_EQ(kern::mem_usage_now().pages, pages_before + 5 * 16);
    units[0]->data[3] = data_unit{units[0]->data[3].page_unit, 512, 1024};   // as a short read leaves it
    kern::page *held = units[4]->data[0].page_unit;
    kern::get_page(held);   // a bio still has it
    for (zep_block_unit *bu : units)
        free_bu(bu);
    EXPECT_EQ(kern::mem_usage_now().pages, pages_before + 2 * 16 + 1) << "two units' pages kept, one held";
    kern::__free_page(held);
    EXPECT_EQ(kern::mem_usage_now().pages, pages_before + 2 * 16);

    const unsigned long page_allocs = kern::alloc_attempts(kern::alloc_kind::page);
    auto *again = static_cast<zep_block_unit *>(new_bu(s_, 0));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kern::alloc_attempts(kern::alloc_kind::page), page_allocs) << "the unit's pages were reused";
    EXPECT_EQ(again->data_unit_cnt, 16u);
    for (std::uint32_t i = 0; i < again->data_unit_cnt; ++i) {
        EXPECT_EQ(again->data[i].data_len, 4096u) << i;
        EXPECT_EQ(again->data[i].data_offset, 0u) << i;
    }
    EXPECT_EQ(again->next, BU_UNLINKED);
    EXPECT_EQ(again->prev, nullptr);
    EXPECT_EQ(again->hnext, nullptr);

    // The unit's record and its page array are allocated each time: either failing fails new_bu
    // with pages in the pool.
    const int alive = g_bu_count.load();
    for (unsigned long nth : {1ul, 2ul}) {
        const unsigned long injected = kern::alloc_failures_injected();
        kern::fail_nth_alloc(kern::alloc_kind::any, nth);
        EXPECT_EQ(new_bu(s_, 128), nullptr) << nth;
        kern::clear_alloc_faults();
        EXPECT_EQ(kern::alloc_failures_injected(), injected + 1) << nth;
        EXPECT_EQ(g_bu_count.load(), alive) << nth;
        EXPECT_EQ(kern::mem_usage_now().pages, pages_before + 2 * 16) << nth;
    }
    free_bu(again);
    EXPECT_EQ(kern::mem_usage_now().pages, pages_before + 2 * 16);
}

// ---- Failures ---------------------------------------------------------------------------

// A redundce beyond |len| fails before anything is touched.
TEST_F(BioCopy, RedundceBeyondLengthFailsUntouched)
{
    zep_block_unit *bu = unit(0);
    const std::vector<std::uint8_t> flat = block_bytes(0);
    struct fn_case {
        const char *name;
        copy_fn fn;
        bool to_bio;
    };
    const fn_case fns[] = {{"copy2data", copy2data, false}, {"copy2bio", copy2bio, true}, {"mergebio", mergebio, true}};
    for (const fn_case &f : fns) {
        for (bool from_unit : {true, false}) {
            test_bio b({{0u, 1024u}}, 0, f.fn == mergebio);
            attach(b);
            std::vector<std::uint8_t> buf(4096, 0xAA);
            void *dest = f.to_bio ? static_cast<void *>(b.get()) : buf.data();
            std::uint32_t redundce = 1536;
            void *r = from_unit ? f.fn(dest, bu, -1024, &redundce) : f.fn(dest, flat.data(), 1024, &redundce);
            EXPECT_EQ(r, nullptr) << f.name << (from_unit ? " unit" : " flat");
            EXPECT_EQ(redundce, 1536u) << f.name;
            EXPECT_EQ(b.done(), 0u) << f.name;
            EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t c) { return c == 0xAA; })) << f.name;
            EXPECT_EQ(b.data(), std::vector<std::uint8_t>(1024, MARK)) << f.name;
        }
    }
    EXPECT_EQ(unit_bytes(bu), flat);
    EXPECT_TRUE(queue().empty());
    free_bu(bu);
}

TEST_F(BioCopy, Copy2DataFailsOnAgentFault)
{
    zep_block_unit *bu = unit(0);
    const std::vector<std::uint8_t> flat = block_bytes(0);
    std::vector<std::uint8_t> buf(BLOCK);

    // An injected fault on the first and on a later user copy, for every kind of source.
    for (unsigned long nth : {1ul, 3ul}) {
        std::uint32_t redundce = 0;
        kern::fail_user_copy_nth(nth);
        EXPECT_EQ(copy2data(buf.data(), bu, -65536, &redundce), nullptr) << nth;
        kern::clear_user_faults();
    }
    std::uint32_t redundce = 0;
    kern::fail_user_copy_nth(1);
    EXPECT_EQ(copy2data(buf.data(), flat.data(), 65536, &redundce), nullptr);
    kern::fail_user_copy_nth(1);
    redundce = 0;
    EXPECT_EQ(copy2data(buf.data(), nullptr, 65536, &redundce), nullptr);
    kern::clear_user_faults();

    // An agent buffer whose second page is not writable.
    void *map = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char *>(map) + 4096, 4096, PROT_READ), 0);
    for (int kind = 0; kind < 3; ++kind) {
        redundce = 0;
        const void *src = kind == 0 ? static_cast<const void *>(bu) : kind == 1 ? flat.data() : nullptr;
        const std::int32_t len = kind == 0 ? -8192 : 8192;
        EXPECT_EQ(copy2data(static_cast<char *>(map) + 1024, src, len, &redundce), nullptr) << kind;
    }
    munmap(map, 8192);
    free_bu(bu);
}

TEST_F(BioCopy, MergeRefusedWithoutSnapshot)
{
    zep_block_unit *bu = unit(0);
    const std::vector<std::uint8_t> before = unit_bytes(bu);
    test_bio w({{0u, 512u}}, 0, true);
    w.set_data(filled(512, 1));

    for (std::uint32_t status : {SESS_STOPPED, SESS_INIT, SESS_TRACKING}) {
        zep_set_mb(&s_->status, status);
        attach(w);
        std::uint32_t redundce = 0;
        EXPECT_EQ(mergebio(w.get(), bu, -512, &redundce), nullptr) << status;
        EXPECT_EQ(mergebio(w.get(), nullptr, 512, &redundce), nullptr) << status;
    }
    zep_set_mb(&s_->status, SESS_SNAPSHOT);
    w.get()->bi_end_io = nullptr;   // no session
    std::uint32_t redundce = 0;
    EXPECT_EQ(mergebio(w.get(), bu, -512, &redundce), nullptr);

    EXPECT_EQ(w.done(), 0u);
    EXPECT_EQ(unit_bytes(bu), before);
    EXPECT_EQ(bu->next, BU_UNLINKED);
    EXPECT_TRUE(queue().empty());
    free_bu(bu);
}

// No memory for the merged unit: the record, the page array, the first or the last page.
TEST_F(BioCopy, MergeFailsWithoutMemoryForTheUnit)
{
    const std::vector<std::uint8_t> flat = block_bytes(0);
    for (unsigned long nth : {1ul, 2ul, 3ul, 18ul}) {
        test_bio w({{0u, 512u}}, 0, true);
        attach(w);
        const int alive = g_bu_count.load();
        const unsigned long injected = kern::alloc_failures_injected();
        kern::fail_nth_alloc(kern::alloc_kind::any, nth);
        std::uint32_t redundce = 0;
        EXPECT_EQ(mergebio(w.get(), flat.data(), 512, &redundce), nullptr) << nth;
        kern::clear_alloc_faults();
        EXPECT_EQ(kern::alloc_failures_injected(), injected + 1) << nth;
        EXPECT_EQ(g_bu_count.load(), alive) << nth;
        EXPECT_EQ(w.done(), 0u) << nth;
        EXPECT_TRUE(queue().empty()) << nth;
        EXPECT_EQ(s_->bu_count.load(), 0) << nth;
    }
}

// ---- Context ----------------------------------------------------------------------------

// copy2bio serves reads that may come with spin locks held: it must never sleep.
TEST_F(BioCopy, Copy2BioDoesNotSleep)
{
    zep_block_unit *bu = unit(0);
    const std::vector<std::uint8_t> flat = block_bytes(0);
    test_bio b(pages_of(16), 0, false);
    zeprequest_spin_lock(s_);
    std::uint32_t redundce = 0;
    void *r1 = copy2bio(b.get(), bu, -32768, &redundce);
    redundce = 0;
    void *r2 = copy2bio(b.get(), flat.data(), 65536, &redundce);
    zeprequest_spin_unlock(s_);
    EXPECT_EQ(r1, b.get());
    EXPECT_EQ(r2, b.get());
    EXPECT_EQ(b.done(), 65536u);
    free_bu(bu);
    // Fixture teardown checks that no context report was made.
}

// Writers of different blocks merge at once: every block ends up queued exactly once with
// both of its writes.
TEST_F(BioCopy, ConcurrentMergesKeepEveryWrite)
{
    constexpr int THREADS = 4, BLOCKS_EACH = 8;
    s_->sect_len = THREADS * BLOCKS_EACH * 128;
    std::atomic<int> failures{0};

    auto writer = [&](int t) {
        for (int k = 0; k < BLOCKS_EACH; ++k) {
            const std::uint64_t start = static_cast<std::uint64_t>(t * BLOCKS_EACH + k) * 128;
            // First write: the block comes from nowhere (zeros) and a new unit is queued.
            test_bio w1({{0u, 512u}}, start + 5, true);
            w1.set_data(std::vector<std::uint8_t>(512, static_cast<std::uint8_t>(start / 128 + 1)));
            attach(w1);
            std::uint32_t redundce = 5 * 512;
            if (mergebio(w1.get(), nullptr, 6 * 512, &redundce) != w1.get())
                failures++;
            // Second write: merged into the queued unit.
            zep_block_unit *queued = nullptr;
            zepbitmap_spin_lock(s_);
            for (auto *bu = static_cast<zep_block_unit *>(s_->bu_head.load()); bu; bu = bu->next)
                if (bu->start == start)
                    queued = bu;
            zepbitmap_spin_unlock(s_);
            if (!queued) {
                failures++;
                continue;
            }
            test_bio w2({{0u, 512u}}, start + 9, true);
            w2.set_data(std::vector<std::uint8_t>(512, 0xC3));
            attach(w2);
            redundce = 9 * 512;
            if (mergebio(w2.get(), queued, -(10 * 512), &redundce) != w2.get())
                failures++;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(writer, t);
    for (auto &th : threads)
        th.join();

    EXPECT_EQ(failures.load(), 0);
    const std::vector<zep_block_unit *> q = queue();
    ASSERT_EQ(q.size(), static_cast<std::size_t>(THREADS * BLOCKS_EACH));
    EXPECT_EQ(s_->bu_count.load(), THREADS * BLOCKS_EACH);
    std::vector<bool> seen(THREADS * BLOCKS_EACH, false);
    for (zep_block_unit *bu : q) {
        const std::size_t blk = bu->start / 128;
        ASSERT_LT(blk, seen.size());
        EXPECT_FALSE(seen[blk]);
        seen[blk] = true;
        std::vector<std::uint8_t> want(BLOCK, 0);
        std::fill_n(want.begin() + 5 * 512, 512, static_cast<std::uint8_t>(blk + 1));
        std::fill_n(want.begin() + 9 * 512, 512, 0xC3);
        EXPECT_EQ(unit_bytes(bu), want) << "block " << blk;
    }
}

}  // namespace
