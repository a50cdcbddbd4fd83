// The journal of changed bitmap bytes, as the agent collects it: every change in order (a byte
// changed twice gives two entries), bdchanged entries marked by bit 31, a full journal doubled
// with nothing lost, an empty collection that touches nothing, a failed copy whose entries come
// first in the next collection; and the marking of writes to restored blocks, which feeds it.
#include "bmr_fixture.h"

#include "kern/mm.h"
#include "kern/uaccess.h"
#include "tests/support/threads.h"

namespace bmrtest {
namespace {

struct entry {
    std::uint32_t pos;
    std::uint8_t byte;
    bool operator==(const entry &) const = default;
};

// The agent's side of a collection: its two buffers and the record its readbuf points at.
struct collector {
    static constexpr std::uint32_t UNTOUCHED = 0xDEAD;

    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(1 << 16, 0xAA);
    std::vector<std::uint32_t> positions = std::vector<std::uint32_t>(1 << 16, 0xAAAAAAAA);
    struct {
        std::uint64_t bytes, positions;
        std::uint32_t count, capacity;
    } rec{};
    readbuf rb{};

    int collect(session *s, std::uint64_t bytes_address = 0)
    {
        rec = {bytes_address ? bytes_address : reinterpret_cast<std::uint64_t>(bytes.data()),
               reinterpret_cast<std::uint64_t>(positions.data()), UNTOUCHED, 0xBEEF};
        rb = {7, 9, {}, reinterpret_cast<std::uint64_t>(&rec)};
        return get_bitmapoffset(s, &rb);
    }
    // The entries of the last collection: none when it left the record untouched.
    std::vector<entry> delivered() const
    {
        std::vector<entry> v;
        for (std::uint32_t i = 0; rec.count != UNTOUCHED && i < rec.count; ++i)
            v.push_back({positions[i], bytes[i]});
        return v;
    }
};

class JournalTest : public RestoreTest {
protected:
    void SetUp() override
    {
        RestoreTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(attach_unbound(kern::MKDEV(8, 1), 64 * SECTORS_PER_BLOCK));
    }

    // Appends n entries from `first` on and returns them as the agent will see them.
    std::vector<entry> add(std::uint32_t first, std::uint32_t n)
    {
        std::vector<entry> v;
        for (std::uint32_t i = first; i < first + n; ++i) {
            const int type = i % 3 == 0;
            EXPECT_EQ(add_bitmapoffset(s, i % 700, static_cast<std::uint8_t>(i * 7), type), 0);
            v.push_back({(i % 700) | (type ? 1u << 31 : 0u), static_cast<std::uint8_t>(i * 7)});
        }
        return v;
    }
};

TEST_F(JournalTest, TheJournalDoublesWhenFullAndDeliversEveryEntryInOrder)
{
    EXPECT_EQ(ishave_bitmapoffset(s), 0);
    const std::vector<entry> want = add(0, 1025);
    EXPECT_EQ(ishave_bitmapoffset(s), 1);
    collector c;
    ASSERT_EQ(c.collect(s), 0);
    EXPECT_EQ(c.rec.count, 1025u);
    EXPECT_EQ(c.rec.capacity, 2048u);
    EXPECT_TRUE(c.delivered() == want);
    EXPECT_EQ(c.rb.start_pos, 0u);
    EXPECT_EQ(c.rb.buflen, 0u);

    // Nothing left: the next collection answers 0 and leaves the agent's record alone.
    EXPECT_EQ(ishave_bitmapoffset(s), 0);
    ASSERT_EQ(c.collect(s), 0);
    EXPECT_EQ(c.rec.count, collector::UNTOUCHED);
    EXPECT_EQ(c.rec.capacity, 0xBEEFu);
    EXPECT_EQ(c.rb.start_pos, 0u);
}

// A copy to the agent that fails keeps the entries and they stay first: the next collection
// delivers them, the one after it the changes made in between (with what was appended behind
// them), also when the journal had to grow meanwhile.
TEST_F(JournalTest, EntriesOfAFailedCopyAreDeliveredFirstByTheNextCollection)
{
    for (const std::uint32_t in_between : {2u, 1030u}) {
        SCOPED_TRACE("changes in between: " + std::to_string(in_between));
        const std::vector<entry> kept = add(0, 3);
        collector c;
        EXPECT_EQ(c.collect(s, 0x10), -1);   // the bytes buffer lies below every mapping
        EXPECT_EQ(ishave_bitmapoffset(s), 1);
        std::vector<entry> want = add(100, in_between);
        ASSERT_EQ(c.collect(s), 0);
        EXPECT_TRUE(c.delivered() == kept);
        const std::vector<entry> behind = add(5000, 1);
        want.insert(want.end(), behind.begin(), behind.end());
        ASSERT_EQ(c.collect(s), 0);
        EXPECT_TRUE(c.delivered() == want);
        EXPECT_EQ(ishave_bitmapoffset(s), 0);
    }
}

// Writers append (the journal grows several times) while the agent collects: every entry is
// delivered exactly once, each writer's in the order it made them.
TEST_F(JournalTest, CollectionsRacingAppendsAndGrowthsLoseNothing)
{
    constexpr std::uint32_t WRITERS = 4, EACH = 3000;
    std::vector<std::unique_ptr<testsupport::bounded_thread>> writers;
    std::atomic<std::uint32_t> done{0};
    for (std::uint32_t w = 0; w < WRITERS; ++w)
        writers.push_back(std::make_unique<testsupport::bounded_thread>([&, w] {
            for (std::uint32_t i = 0; i < EACH; ++i)
                EXPECT_EQ(add_bitmapoffset(s, w * EACH + i, static_cast<std::uint8_t>(i), 0), 0);
            ++done;
        }));
    std::vector<std::uint32_t> next(WRITERS, 0);
    std::uint32_t got = 0;
    collector c;
    auto take = [&] {
        ASSERT_EQ(c.collect(s), 0);
        for (const entry &e : c.delivered()) {
            const std::uint32_t w = e.pos / EACH, i = e.pos % EACH;
            ASSERT_LT(w, WRITERS);
            EXPECT_EQ(i, next[w]) << "writer " << w;
            EXPECT_EQ(e.byte, static_cast<std::uint8_t>(i));
            next[w] = i + 1;
            ++got;
        }
    };
    while (done.load() < WRITERS)
        take();
    for (auto &t : writers)
        t->finish_within(std::chrono::seconds(30), "a writer");
    take();
    EXPECT_EQ(got, WRITERS * EACH);
}

TEST_F(JournalTest, AJournalThatCannotGrowRefusesTheChange)
{
    add(0, 1024);
    kern::fail_nth_alloc(kern::alloc_kind::kmalloc, 1);
    EXPECT_EQ(add_bitmapoffset(s, 1, 1, 0), -1);
    kern::clear_alloc_faults();
    collector c;
    ASSERT_EQ(c.collect(s), 0);
    EXPECT_EQ(c.rec.count, 1024u);
    EXPECT_EQ(c.rec.capacity, 1024u);
}

// Writes to restored blocks are marked in the increment bitmap, a journal entry per byte that
// changed: a write across a block edge marks both blocks, a second write to them nothing more.
TEST_F(JournalTest, AWriteMarksItsBlocksAndJournalsEachChangedByte)
{
    auto *inc = static_cast<std::uint8_t *>(zep_vmalloc(s->zepbitmap_len));
    std::memset(inc, 0, s->zepbitmap_len);
    zep_vfree(s->core->sess_bitmap_increment.exchange(inc));

    struct write_case {
        std::uint64_t sector;
        std::uint32_t bytes;
        std::vector<entry> journal;   // what the write adds
    };
    const write_case cases[] = {
        {7 * SECTORS_PER_BLOCK + 120, 8192, {{0, 0x80}, {1, 0x01}}},   // blocks 7 and 8
        {7 * SECTORS_PER_BLOCK, 4096, {}},                              // already marked
        {9 * SECTORS_PER_BLOCK + 8, 512, {{1, 0x03}}},                  // block 9, byte 1 again
        {63 * SECTORS_PER_BLOCK, 3 * BLOCK, {{7, 0x80}}},               // the last block; the rest lies past the end
    };
    for (const write_case &w : cases) {
        read_bio b(s->sect_start.load() + w.sector, w.bytes);
        EXPECT_EQ(set_request_bitmap(s, b.b), 0);
        collector c;
        ASSERT_EQ(c.collect(s), 0);
        EXPECT_EQ(c.delivered(), w.journal) << "sector " << w.sector;
    }
    EXPECT_EQ(inc[0], 0x80);
    EXPECT_EQ(inc[1], 0x03);
    EXPECT_EQ(inc[7], 0x80);

    // A journal that cannot take the entry: the bit stays set, the failure is reported.
    read_bio b(s->sect_start.load() + 20 * SECTORS_PER_BLOCK, 512);
    add(0, 1024);
    kern::fail_nth_alloc(kern::alloc_kind::kmalloc, 1);
    EXPECT_EQ(set_request_bitmap(s, b.b), -1);
    kern::clear_alloc_faults();
    EXPECT_EQ(inc[2], 0x10);
    EXPECT_TRUE(kern::log_contains("qz213, "));
}

}  // namespace
}  // namespace bmrtest
