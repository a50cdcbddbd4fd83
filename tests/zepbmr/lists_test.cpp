// The five collections of units: recycling, the LRU, the write and flush lists' rules, commands,
// free_all, and lookups racing with recycling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "kern/printk.h"
#include "tests/support/threads.h"
#include "tests/zepbmr/bmr_fixture.h"

using namespace bmrtest;

namespace {

// Major 8, minor 1, packed with the major above 20 minor bits as in the kernel's dev_t.
constexpr kern::dev_t VOL = (8u << 20) | 1;
constexpr std::uint64_t VOL_SECTORS = 1024 * SECTORS_PER_BLOCK;

// Snapshot of a singly linked unit list, head first. It takes no lock and no references, so it
// fits only tests in which no other thread changes the list.
std::vector<zep_block_unit *> list_of(zep_block_unit *head)
{
    std::vector<zep_block_unit *> v;
    for (zep_block_unit *bu = head; bu; bu = bu->next)
        v.push_back(bu);
    return v;
}

// Compares addresses and does not dereference bu, so it may also be asked about a unit that has
// already been freed.
bool contains(zep_block_unit *head, const zep_block_unit *bu)
{
    for (zep_block_unit *it = head; it; it = it->next)
        if (it == bu)
            return true;
    return false;
}

// Each test starts inside a running restore of a 1024-block volume. Units made with new_bu carry
// one reference, which the list they are added to takes over.
class ListsTest : public RestoreTest {
protected:
    void SetUp() override
    {
        RestoreTest::SetUp();
        attach_unbound(VOL, VOL_SECTORS);
        // A set bit means the block is still to be restored. With all of them set, the lists don't
        // refuse a unit as already restored unless the test clears its bit with mark_restored.
        begin_restore(std::vector<bool>(1024, true));
    }

    // A unit of block b on the cache list, with len and data_ready as given. Made before it is
    // listed, so that it is never one made by recycling another unit of the test.
    zep_block_unit *cached(std::uint64_t b, std::uint32_t len, void *data_ready = nullptr)
    {
        zep_block_unit *bu = new_bu(s, b * SECTORS_PER_BLOCK);
        EXPECT_NE(bu, nullptr);
        list_cached(bu, len, data_ready);
        return bu;
    }

    // Split from cached() so that a test can make all its units first and list them afterwards.
    // Once an invalid unit is listed, the next new_bu may recycle it and return the same address.
    void list_cached(zep_block_unit *bu, std::uint32_t len, void *data_ready = nullptr)
    {
        // Both fields are set before listing because they decide whether the unit on the list may
        // be recycled: len 0 is a whole block, LEN_NONE an invalid one, and a data_ready marks a
        // waiter.
        bu->len = len;
        bu->data_ready = data_ready;
        // Listing hands the maker's reference over, so the count stays 1. A null result would mean
        // that no restore is running and the unit was freed.
        EXPECT_EQ(add_to_cache_list(s, bu), bu);
    }
};

// ---- Recycling ------------------------------------------------------------------------------

TEST_F(ListsTest, FindFreeCacheKeepsTheNewestIdleBlocksAndTakesInvalidUnitsFirst)
{
    // A cache list as seen from its head: idle_nearer_head whole blocks, then one special unit,
    // then idle_behind more whole blocks. Units are pushed at the head, so they are listed in the
    // reverse of this order.
    struct shape {
        const char *name;
        int idle_nearer_head;   // idle whole blocks pushed after (so nearer the head than) the invalid one
        bool invalid;           // an invalid unit behind them
        int idle_behind;        // idle whole blocks behind the invalid one
        int expect;             // -1 none; 0 the invalid unit; n > 0 the n-th idle unit from the head
    };
    // The search goes from the head and spares the first 32 idle blocks. An invalid unit met
    // before the 33rd idle one is taken; behind 33 idle ones it is not reached, and the 33rd idle
    // unit goes instead.
    const shape shapes[] = {
        {"32 idle", 32, false, 0, -1},
        {"33 idle", 33, false, 0, 33},
        {"invalid behind 20 idle", 20, true, 0, 0},
        {"invalid behind 32 idle", 32, true, 5, 0},
        {"invalid behind 33 idle", 33, true, 0, 33},
    };
    for (const shape &sh : shapes) {
        SCOPED_TRACE(sh.name);
        // Empties the cache of the previous shape. It also drops the restore's bitmap, so a new
        // restore has to begin before units can be listed.
        free_all(s, 0);
        begin_restore(std::vector<bool>(1024, true));
        std::vector<zep_block_unit *> made;
        // The fourth shape, for example, needs 5 + 32 + 1 = 38 units, and all exist before the
        // first is listed.
        for (int i = 0; i < sh.idle_behind + sh.idle_nearer_head + 1; ++i)
            made.push_back(new_bu(s, static_cast<std::uint64_t>(i) * SECTORS_PER_BLOCK));
        std::size_t m = 0;
        for (int i = 0; i < sh.idle_behind; ++i)
            list_cached(made[m++], 0);
        zep_block_unit *invalid = made[m++];
        // When the shape has no invalid unit, this place is filled by a whole block with a waiter,
        // which is no candidate. So "32 idle" has 33 units on the list and still yields nothing.
        list_cached(invalid, sh.invalid ? LEN_NONE : 0, sh.invalid ? nullptr : BU_BACKGROUND);
        for (int i = 0; i < sh.idle_nearer_head; ++i)
            list_cached(made[m++], 0);
        // Taken before the call, since find_free_cache unlinks the unit it returns and shifts the
        // positions behind it.
        const std::vector<zep_block_unit *> before = list_of(s->bu_cache_head);
        zep_block_unit *got = find_free_cache(s);
        if (sh.expect < 0) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        // Positions count from 1, so expect 33 is before[32].
        zep_block_unit *want = sh.expect == 0 ? invalid : before[static_cast<std::size_t>(sh.expect - 1)];
        ASSERT_EQ(got, want);
        EXPECT_FALSE(contains(s->bu_cache_head, got));
        EXPECT_EQ(list_of(s->bu_cache_head).size(), before.size() - 1);
        EXPECT_EQ(got->cnt.load(), 0);   // claimed
        // A claimed unit has count 0. It needs the list's reference back before it is listed
        // again.
        got->cnt = 1;
        add_to_cache_list(s, got);
        if (sh.expect != 0)
            continue;
        // new_bu recycles the invalid unit for another block, with its pages.
        data_unit *pages = got->data;
        // Block 7777 lies beyond the volume's 1024 blocks, so no unit of this shape shares its
        // start. The relisted unit is still LEN_NONE and therefore the one new_bu picks.
        zep_block_unit *again = new_bu(s, 7777 * SECTORS_PER_BLOCK);
        ASSERT_EQ(again, got);
        // The pages stay with the unit, while start, len and count are set anew as for a fresh
        // one.
        EXPECT_EQ(again->data, pages);
        EXPECT_EQ(again->start.load(), 7777 * SECTORS_PER_BLOCK);
        EXPECT_EQ(again->len.load(), 0u);
        EXPECT_EQ(again->cnt.load(), 1);
        // Gives the unit back to the list, so that the next shape's free_all releases it.
        add_to_cache_list(s, again);
    }
}

TEST_F(ListsTest, UnitsSomebodyHoldsAreNeverRecycled)
{
    // Whatever their len: a waiter, a reader's reference, or a place on the LRU keeps them.
    for (std::uint32_t len : {0u, LEN_NONE, 4096u}) {
        // Three lengths times 40 make 120 units, well past the 32 newest that are spared anyway,
        // so it is the waiter that protects the rest.
        for (int i = 0; i < 40; ++i)
            cached(static_cast<std::uint64_t>(i), len, BU_BACKGROUND);
    }
    std::vector<zep_block_unit *> held;
    for (int i = 0; i < 40; ++i) {
        zep_block_unit *bu = cached(static_cast<std::uint64_t>(100 + i), LEN_NONE);
        // Taken before the next turn, whose new_bu could otherwise recycle this invalid, unheld
        // unit.
        ASSERT_TRUE(get_bu(bu));
        held.push_back(bu);
    }
    for (int i = 0; i < 40; ++i) {
        zep_block_unit *bu = cached(static_cast<std::uint64_t>(200 + i), LEN_NONE);
        // The count goes 1, 2 with this reference, 3 with the LRU's, and back to 2 after the put:
        // the cache list and the LRU remain.
        ASSERT_TRUE(get_bu(bu));
        add_to_lru_list(s, bu);
        put_bu(bu);
        EXPECT_EQ(bu->cnt.load(), 2);
    }
    // All 200 units are on the cache list, 80 of them with LEN_NONE and no waiter, yet each is
    // held in one of the three ways.
    EXPECT_EQ(find_free_cache(s), nullptr);
    for (zep_block_unit *bu : held)
        put_bu(bu);
    zep_block_unit *freed = find_free_cache(s);   // released: the invalid ones go first
    ASSERT_NE(freed, nullptr);
    // The units on the LRU are LEN_NONE too but still have count 2, so the one found comes from
    // the 40 just released.
    EXPECT_EQ(freed->len.load(), LEN_NONE);
    freed->cnt = 1;
    add_to_cache_list(s, freed);
}

// ---- The LRU ------------------------------------------------------------------------------

TEST_F(ListsTest, LruHoldsTheLast128AndMovesARereadUnitWithoutAnotherReference)
{
    // The index in u is also the block number, which the lookups by start below rely on.
    std::vector<zep_block_unit *> u;
    for (int i = 0; i < 128; ++i) {
        u.push_back(cached(static_cast<std::uint64_t>(i), 0));
        ASSERT_EQ(add_to_lru_list(s, u[i]), 0);   // kept from recycling from now on
    }
    EXPECT_EQ(s->lru_cnt.load(), 128);
    // One reference belongs to the cache list, the other to the LRU.
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(u[i]->cnt.load(), 2) << i;

    // Re-adding the oldest moves it to the head: same count, nothing leaves.
    ASSERT_EQ(add_to_lru_list(s, u[0]), 0);
    EXPECT_EQ(u[0]->cnt.load(), 2);
    EXPECT_EQ(s->lru_cnt.load(), 128);
    EXPECT_EQ(s->lru_list_head.next, &u[0]->lru_list_entry);

    // The 129th distinct unit evicts the least recently added one (now u[1]) with its reference.
    u.push_back(cached(128, 0));
    // From newest to oldest the LRU was u[0], u[127], ..., u[2], u[1], so u[1] is the one pushed
    // out although u[0] was added first.
    ASSERT_EQ(add_to_lru_list(s, u[128]), 0);
    EXPECT_EQ(s->lru_cnt.load(), 128);
    EXPECT_EQ(u[1]->cnt.load(), 1);
    // An entry that is off the LRU links to itself.
    EXPECT_EQ(u[1]->lru_list_entry.next, &u[1]->lru_list_entry);
    EXPECT_EQ(u[0]->cnt.load(), 2);
    EXPECT_EQ(u[128]->cnt.load(), 2);
    // u[1] is still on the cache list, but this lookup searches the LRU alone.
    EXPECT_EQ(check_lru_list_by_start(s, 1 * SECTORS_PER_BLOCK), nullptr);
    zep_block_unit *found = check_lru_list_by_start(s, 0);
    ASSERT_EQ(found, u[0]);
    EXPECT_EQ(found->cnt.load(), 3);   // the lookup's reference
    put_bu(found);
    EXPECT_EQ(add_to_lru_list(s, nullptr), -1);
}

// ---- The write and flush lists ------------------------------------------------------------

TEST_F(ListsTest, FindWriteByStartReturnsTheNewestUnitOfTheBlock)
{
    zep_block_unit *older = new_bu(s, 5 * SECTORS_PER_BLOCK);
    zep_block_unit *other = new_bu(s, 6 * SECTORS_PER_BLOCK);
    zep_block_unit *newer = new_bu(s, 5 * SECTORS_PER_BLOCK);
    add_to_write_list(s, older, nullptr);
    add_to_write_list(s, other, nullptr);
    // The different data_ready keeps this from being refused as a duplicate of older, which was
    // added without one.
    add_to_write_list(s, newer, BU_BACKGROUND);
    ASSERT_EQ(list_of(s->bu_write_head.load()).size(), 3u);
    // New units go to the tail, so older comes first from the head; the lookup must not stop at
    // that first match.
    zep_block_unit *got = find_write_by_start(s, 5 * SECTORS_PER_BLOCK);
    EXPECT_EQ(got, newer);
    // The list's reference plus the one the lookup took for its caller.
    EXPECT_EQ(newer->cnt.load(), 2);
    put_bu(got);
    EXPECT_EQ(find_write_by_start(s, 7 * SECTORS_PER_BLOCK), nullptr);
    // In save-for-read mode the lookup finds nothing, even though both units of block 5 are still
    // listed.
    s->core->sess_save_for_read = 1;
    EXPECT_EQ(find_write_by_start(s, 5 * SECTORS_PER_BLOCK), nullptr);
}

TEST_F(ListsTest, WriteAndFlushListsRefuseDuplicatesAndRestoredBlocks)
{
    // One offer of a unit to the write or flush list, with the state of its block beforehand and
    // the expected outcome.
    struct rule {
        const char *name;
        bool flush;
        void *data_ready;
        std::uint32_t len;
        bool restored;         // the block's restore bit is clear
        bool duplicate;        // a unit of the block with the same data_ready is listed
        bool queued;
        const char *message;   // null: no message
    };
    // A restored block is refused only when nobody waits for the unit. A duplicate is refused with
    // or without a waiter, but only if it is a whole block (len 0 or LEN_NONE), and is logged only
    // with a waiter. The number ending the message follows len: 0 for 0, -1 for LEN_NONE.
    const rule rules[] = {
        {"restored, no waiter", false, nullptr, 0, true, false, false, nullptr},
        {"restored, background", false, BU_BACKGROUND, 0, true, false, true, nullptr},
        {"duplicate, no waiter", false, nullptr, LEN_NONE, false, true, false, nullptr},
        {"duplicate, background", false, BU_BACKGROUND, 0, false, true, false, "duplicated write bu bug, 0!"},
        {"not a whole block, same start", false, nullptr, 4096, false, true, true, nullptr},
        {"fresh block", false, nullptr, 0, false, false, true, nullptr},
        {"flush: restored, no waiter", true, nullptr, LEN_NONE, true, false, false, nullptr},
        {"flush: duplicate, background", true, BU_BACKGROUND, LEN_NONE, false, true, false, "duplicated flush bu bug, -1!"},
        {"flush: duplicate, no waiter", true, nullptr, 0, false, true, false, nullptr},
        {"flush: fresh block", true, nullptr, LEN_NONE, false, false, true, nullptr},
    };
    std::uint64_t b = 0;
    for (const rule &r : rules) {
        SCOPED_TRACE(r.name);
        kern::log_clear();
        // The lists are not emptied between rows, so every row uses a block of its own; a unit
        // queued earlier would otherwise count as a duplicate.
        ++b;
        auto add = r.flush ? add_to_flush_list : add_to_write_list;
        if (r.restored)
            mark_restored(b);
        if (r.duplicate) {
            zep_block_unit *first = new_bu(s, b * SECTORS_PER_BLOCK);
            // In the 4096 row the listed unit is a whole block and only the offered one is
            // partial, which shows that the offered unit's len lifts the rule.
            first->len = r.len == 4096 ? 0 : r.len;
            add(s, first, r.data_ready);
        }
        // This may be a unit refused in an earlier row and now recycled, so the checks below look
        // only at its state after this offer.
        zep_block_unit *bu = new_bu(s, b * SECTORS_PER_BLOCK);
        bu->len = r.len;
        add(s, bu, r.data_ready);
        zep_block_unit *head = r.flush ? s->bu_flush_head.load() : s->bu_write_head.load();
        EXPECT_EQ(contains(head, bu), r.queued);
        if (!r.queued) {
            // A refused unit is not freed but put on the cache list as invalid, which makes it a
            // first choice for new_bu.
            EXPECT_TRUE(contains(s->bu_cache_head, bu));
            EXPECT_EQ(bu->len.load(), LEN_NONE);
            EXPECT_EQ(bu->data_ready.load(), nullptr);
        }
        if (r.message)
            EXPECT_TRUE(kern::log_contains(r.message)) << kern::log_text();
        else
            EXPECT_FALSE(kern::log_contains("bu bug")) << kern::log_text();
    }
}

TEST_F(ListsTest, UnitsOfferedOutsideARestoreAreFreedWithAMessageWhenSomebodyWaited)
{
    // Ends the restore by status alone; the bitmaps that SetUp made stay in place.
    zep_set_mb(&s->status, SESS_INIT);
    // Measured before any unit is made. Four units are offered below, and one that was not freed
    // would leave its 16 pages in the count.
    const auto before = kern::mem_usage_now();
    zep_block_unit *waited = new_bu(s, 0);
    waited->data_ready = BU_BACKGROUND;
    add_to_write_list(s, waited, BU_BACKGROUND);
    EXPECT_TRUE(kern::log_contains("no volrestore write bu bug, 0!"));
    zep_block_unit *plain = new_bu(s, 0);
    add_to_flush_list(s, plain, nullptr);
    EXPECT_FALSE(kern::log_contains("no volrestore flush bu bug"));
    EXPECT_EQ(add_to_request_list(s, new_bu(s, 0)), nullptr);
    EXPECT_EQ(add_to_cache_list(s, new_bu(s, 0)), nullptr);
    EXPECT_EQ(kern::mem_usage_now().pages, before.pages);
    EXPECT_EQ(s->bu_write_head.load(), nullptr);
    EXPECT_EQ(s->bu_flush_head.load(), nullptr);
    EXPECT_EQ(s->bu_cache_head, nullptr);
}

TEST_F(ListsTest, ReleasedHeadsKeepWholeBlocksAndFreeTheRest)
{
    // LEN_NONE counts as a whole block here. Once released from the write list, the unit moves to
    // the cache with len 0.
    zep_block_unit *whole = new_bu(s, 3 * SECTORS_PER_BLOCK);
    whole->len = LEN_NONE;
    add_to_write_list(s, whole, nullptr);
    zep_block_unit *partial = new_bu(s, 4 * SECTORS_PER_BLOCK);
    partial->len = 4096;
    add_to_flush_list(s, partial, nullptr);
    // A reader holds the partial unit when the maintenance side is done with it.
    zep_block_unit *held = find_flush_by_start(s, 4 * SECTORS_PER_BLOCK);
    EXPECT_EQ(held, nullptr);   // only whole blocks are found on the flush list
    // Count 2: the flush list's reference and the reader's. The release drops only the first.
    ASSERT_TRUE(get_bu(partial));
    const long pages = kern::mem_usage_now().pages;
    release_head_from_write_list(s);
    release_head_from_flush_list(s);
    EXPECT_TRUE(contains(s->bu_cache_head, whole));
    EXPECT_EQ(whole->len.load(), 0u);
    EXPECT_EQ(kern::mem_usage_now().pages, pages);   // still the reader's
    // Reads through all the pages of the unit after its list gave it up, relying on the reader's
    // reference alone.
    EXPECT_EQ(unit_bytes(partial).size(), static_cast<std::size_t>(BLOCK));
    put_bu(partial);                                  // the last reference frees it
    // One block's worth of pages, returned by the put and not by the earlier release.
    EXPECT_EQ(kern::mem_usage_now().pages, pages - 16);
    release_head_from_write_list(s);                  // empty: nothing happens
}

TEST_F(ListsTest, ASecondPendingReleaseCommandIsDropped)
{
    // A command travels as a unit on the write list, with its code in place of a start sector.
    send_command(s, new_bu(s, CMD_RELEASE), nullptr);
    EXPECT_FALSE(kern::log_contains("duplicated command!"));
    zep_block_unit *second = new_bu(s, CMD_RELEASE);
    send_command(s, second, nullptr);
    EXPECT_TRUE(kern::log_contains("duplicated command!"));
    EXPECT_EQ(list_of(s->bu_write_head.load()).size(), 1u);
    // Dropped in the same way as a refused duplicate block: kept on the cache list as invalid.
    EXPECT_TRUE(contains(s->bu_cache_head, second));
    EXPECT_EQ(second->len.load(), LEN_NONE);
    send_command(s, new_bu(s, CMD_INIT), nullptr);   // another code is queued
    EXPECT_EQ(list_of(s->bu_write_head.load()).size(), 2u);
}

TEST_F(ListsTest, FreeAllEmptiesEverythingAndKeepsTheIncrementBitmapOnRequest)
{
    // The turn that keeps the bitmap comes last, so no later turn stores another pointer over it.
    // free_all gets 1 - keep: 0 keeps the increment bitmap, 1 frees it.
    for (int keep : {0, 1}) {
        SCOPED_TRACE(keep ? "free_all(s, 0)" : "free_all(s, 1)");
        const long pages = kern::mem_usage_now().pages;
        begin_restore(std::vector<bool>(1024, true));
        auto *inc = static_cast<std::uint8_t *>(zep_vmalloc(s->zepbitmap_len));
        // A recognisable pattern, to show later that the kept bitmap is the same memory with its
        // contents intact.
        std::memset(inc, 0x5A, s->zepbitmap_len);
        s->core->sess_bitmap_increment = inc;
        s->core->sess_bitmap_exception = static_cast<std::uint8_t *>(zep_vmalloc(s->zepbitmap_len));
        // Both fields now point at one allocation, which free_all must free only once.
        s->core->sess_bitmap_oldincrement = s->core->sess_bitmap_exception.load();
        // This and the next two values are nonzero only so that their reset can be seen.
        s->core->sess_save_for_read = 1;
        s->core->sess_change_count = 3;
        s->core->sess_parent_uuid[0] = 9;
        for (int i = 0; i < 5; ++i) {
            zep_block_unit *bu = cached(static_cast<std::uint64_t>(i), 0);
            add_to_lru_list(s, bu);
        }
        add_to_request_list(s, new_bu(s, 9 * SECTORS_PER_BLOCK));
        add_to_write_list(s, new_bu(s, 10 * SECTORS_PER_BLOCK), nullptr);
        add_to_flush_list(s, new_bu(s, 11 * SECTORS_PER_BLOCK), nullptr);
        // A unit only the LRU still holds (its list gave it up while a reader had it).
        zep_block_unit *orphan = new_bu(s, 12 * SECTORS_PER_BLOCK);
        // A partial length, because a whole block would move to the cache list on release and not
        // be left to its holders.
        orphan->len = 4096;
        add_to_flush_list(s, orphan, nullptr);
        ASSERT_TRUE(get_bu(orphan));
        release_head_from_flush_list(s);   // the first flush unit
        release_head_from_flush_list(s);   // the orphan leaves its list
        // The LRU takes its reference before the reader gives up the last other one. The count
        // goes 2, then 1 after the release, 2 here and 1 after the put; the other order would free
        // the unit first.
        add_to_lru_list(s, orphan);
        put_bu(orphan);
        ASSERT_EQ(orphan->cnt.load(), 1);

        // Three of these objects matter: the restore bitmap, the increment bitmap and the one
        // buffer shared by exception and oldincrement.
        const long vmallocs = kern::mem_usage_now().vmalloc_objects;
        free_all(s, 1 - keep);
        EXPECT_EQ(s->bu_cache_head, nullptr);
        EXPECT_EQ(s->bu_request_head.load(), nullptr);
        EXPECT_EQ(s->bu_write_head.load(), nullptr);
        EXPECT_EQ(s->bu_flush_head.load(), nullptr);
        EXPECT_EQ(s->lru_cnt.load(), 0);
        EXPECT_EQ(s->lru_list_head.next, &s->lru_list_head);
        EXPECT_EQ(s->core->sess_bitmap_bdchanged.load(), nullptr);
        EXPECT_EQ(s->core->sess_bitmap_exception.load(), nullptr);
        EXPECT_EQ(s->core->sess_bitmap_oldincrement.load(), nullptr);
        EXPECT_EQ(s->core->sess_save_for_read.load(), 0);
        EXPECT_EQ(s->core->sess_change_count.load(), 0);
        EXPECT_EQ(s->core->sess_parent_uuid[0], 0);
        // Back to the count from before the restore, so the orphan's pages went too, though no
        // list but the LRU led to it.
        EXPECT_EQ(kern::mem_usage_now().pages, pages);
        if (keep) {
            EXPECT_EQ(s->core->sess_bitmap_increment.load(), inc);
            EXPECT_EQ(inc[0], 0x5A);
            EXPECT_EQ(kern::mem_usage_now().vmalloc_objects, vmallocs - 2);   // bdchanged, exception
        } else {
            EXPECT_EQ(s->core->sess_bitmap_increment.load(), nullptr);
            EXPECT_EQ(kern::mem_usage_now().vmalloc_objects, vmallocs - 3);
        }
    }
}

// ---- Lookups racing with recycling --------------------------------------------------------

// Recyclers make units of ever new blocks (each filled with its block's mark) while readers look
// up a few hot blocks and check, holding the reference the lookup took, that the unit is still
// the block they asked for: a unit recycled between the lookup and its reference would show
// another block's start or contents.
TEST_F(ListsTest, AUnitFoundByLookupIsNeverRecycledUnderItsReader)
{
    constexpr std::uint64_t HOT = 4;
    // The mark is the block's low byte, so blocks 1 and 257 look alike; the readers' check of
    // start tells those apart.
    auto fill = [](zep_block_unit *bu, std::uint64_t block) {
        for (std::uint32_t i = 0; i < bu->data_unit_cnt; ++i)
            std::memset(kern::page_address(static_cast<kern::page *>(bu->data[i].page_unit)),
                        static_cast<int>(block & 0xFF), BU_PAGE_SIZE);
    };
    std::atomic<bool> stop{false};
    std::atomic<long> found{0};
    std::atomic<long> wrong{0};
    std::atomic<std::uint64_t> next_block{HOT};
    std::vector<std::unique_ptr<testsupport::bounded_thread>> threads;
    for (int r = 0; r < 1; ++r) {
        threads.push_back(std::make_unique<testsupport::bounded_thread>([&] {
            while (!stop) {
                // Gives blocks 4 to 1003, none of them hot.
                std::uint64_t block = next_block.fetch_add(1) % 1000 + HOT;
                // Block 16 becomes hot block 1, and so does block 80, 64 units later. By then more
                // than 32 newer units have been listed, so the earlier unit can become a candidate
                // for recycling while a reader is looking it up.
                if (block % 16 == 0)
                    block = block / 16 % HOT;   // now and then a hot block again
                zep_block_unit *bu = new_bu(s, block * SECTORS_PER_BLOCK);
                if (!bu)
                    continue;
                // Filled before it is listed, since readers can find the unit as soon as it is on
                // the cache list.
                fill(bu, block);
                add_to_cache_list(s, bu);
            }
        }));
    }
    std::vector<std::unique_ptr<testsupport::bounded_thread>> readers;
    for (int r = 0; r < 2; ++r) {
        // r is captured by value because the loop variable changes and ends while the thread runs;
        // it gives each reader its own repeatable sequence.
        readers.push_back(std::make_unique<testsupport::bounded_thread>([&, r] {
            std::mt19937 rng(static_cast<unsigned>(r));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // found is shared, so the 600 lookups are the sum of both readers. The deadline ends
            // the loop if hot blocks turn up too rarely.
            while (found.load() < 600 && std::chrono::steady_clock::now() < deadline) {
                const std::uint64_t block = rng() % HOT;
                zep_block_unit *bu = find_cache_by_start(s, block * SECTORS_PER_BLOCK);
                if (!bu)
                    continue;
                ++found;
                const std::vector<std::uint8_t> bytes = unit_bytes(bu);
                // Lets the recycler run between the two reads of the contents.
                std::this_thread::yield();
                // The start and the mark catch a unit that was already recycled when the reference
                // was taken; the second read catches one refilled while the reader held it.
                if (bu->start.load() != block * SECTORS_PER_BLOCK ||
                    std::any_of(bytes.begin(), bytes.end(), [&](std::uint8_t c) { return c != (block & 0xFF); }) ||
                    unit_bytes(bu) != bytes)
                    ++wrong;
                // From here on the unit may be recycled, so nothing may read it after this.
                put_bu(bu);
            }
        }));
    }
    // The readers are joined first, so that recycling goes on for as long as they look up. All
    // threads use locals of this test by reference and must end before it returns.
    for (auto &t : readers)
        t->finish_within(std::chrono::seconds(60), "a lookup thread");
    stop = true;
    for (auto &t : threads)
        t->finish_within(std::chrono::seconds(10), "a recycling thread");
    // Below the target of 600 because a slow machine may reach the deadline first; without enough
    // hits, zero wrong ones would prove little.
    EXPECT_GT(found.load(), 100);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
