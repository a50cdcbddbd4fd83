// Restore maintenance as the agent and the volume's users see it: the take of a restore and its
// CMD_INIT handshake, the order in which MAINTAIN_BEGIN writes queued units to the volume, the
// background sweep and the CMD_RELEASE it queues at its end, the maintenance thread's wait for
// work, and the ends of a restore (a release by the agent or by the sweep, a reset, a detach)
// with readers, writers and releasers still waiting. The test plays the agent: every call it
// makes on the session is made under a user reference, as the control device takes one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "kern/time.h"
#include "kern/uaccess.h"
#include "tests/support/polling.h"
#include "tests/support/threads.h"
#include "tests/zepbmr/restore_fixture.h"

using namespace bmrtest;
using testsupport::bounded_thread;
using testsupport::eventually;

namespace {

constexpr kern::sector_t PART_START = 2048;
constexpr std::uint64_t BLOCKS = 100;
constexpr kern::sector_t PART_LEN = BLOCKS * SECTORS_PER_BLOCK;
constexpr std::uint32_t BITMAP_LEN = (PART_LEN + SECTORS_PER_BITMAP_BYTE - 1) / SECTORS_PER_BITMAP_BYTE;
constexpr std::uint64_t START_INIT = ~std::uint64_t{1};      // start_pos of CMD_INIT and of its answer
constexpr std::uint64_t START_RELEASE = ~std::uint64_t{0};   // of CMD_RELEASE and of its answer
constexpr unsigned long PAST_REQUEST_TIMEOUT = 86400UL * kern::HZ + 1;
constexpr std::uint32_t RESTORE_ENTRY = 1u << 31;   // a journal entry of the restore bitmap
constexpr std::uint32_t UNTOUCHED = 0xFFFFFFFF;

std::uint64_t sector_of(std::uint64_t block) { return block * SECTORS_PER_BLOCK; }

// A bitmap of the volume with the given blocks set.
std::vector<std::uint8_t> bits(std::initializer_list<std::uint64_t> blocks)
{
    std::vector<std::uint8_t> bm(BITMAP_LEN, 0);
    for (std::uint64_t b : blocks)
        bm[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    return bm;
}

std::vector<std::uint8_t> all_blocks() { return std::vector<std::uint8_t>(BITMAP_LEN, 0xFF); }

bool bit_of(const std::uint8_t *bm, std::uint64_t block) { return (bm[block / 8] >> (block % 8) & 1) != 0; }

// ---- The agent's calls, each under a user reference -------------------------------------------

// The agent's 24-byte journal record.
struct journal_record {
    std::uint64_t bytes;
    std::uint64_t positions;
    std::uint32_t count;
    std::uint32_t capacity;
};

struct journal_entry {
    std::uint32_t pos;
    std::uint8_t byte;
    bool operator==(const journal_entry &) const = default;
};

std::ostream &operator<<(std::ostream &o, const journal_entry &e)
{
    return o << "{" << std::hex << e.pos << ", " << static_cast<int>(e.byte) << std::dec << "}";
}

// One MAINTAIN_BEGIN: its result, the readbuf as the call left it, and the journal delivered.
struct begin_call {
    int ret = 1;
    readbuf rb{};
    bool delivered = false;
    std::vector<journal_entry> entries;
};

begin_call maintain_once(session *s, std::int32_t credit)
{
    std::vector<std::uint8_t> bytes(4096);
    std::vector<std::uint32_t> positions(4096);
    journal_record rec{reinterpret_cast<std::uint64_t>(bytes.data()), reinterpret_cast<std::uint64_t>(positions.data()),
                       UNTOUCHED, 0};
    begin_call c;
    c.rb.buflen = static_cast<std::uint32_t>(credit);
    c.rb.buf = reinterpret_cast<std::uint64_t>(&rec);
    if (zep_user_get(s) != 0) {
        c.ret = -1;
        return c;
    }
    c.ret = maintain_begin(s, &c.rb);
    zep_user_put(s);
    c.delivered = rec.count != UNTOUCHED;
    for (std::uint32_t i = 0; c.delivered && i < rec.count; ++i)
        c.entries.push_back({positions[i], bytes[i]});
    return c;
}

int maintain_answer(session *s, std::uint64_t start_pos, std::uint32_t buflen, std::uint64_t buf)
{
    readbuf rb{};
    rb.start_pos = start_pos;
    rb.buflen = buflen;
    rb.buf = buf;
    if (zep_user_get(s) != 0)
        return -1;
    const int r = maintain_end(s, &rb);
    zep_user_put(s);
    return r;
}

int agent_read_call(session *s, request *rq)
{
    if (zep_user_get(s) != 0)
        return -1;
    const int r = agent_read(s, rq);
    zep_user_put(s);
    return r;
}

int agent_answer_call(session *s, const request &rq)
{
    if (zep_user_get(s) != 0)
        return -1;
    const int r = agent_write(s, rq.token, backup_block(rq.start_pos / SECTOR_SIZE));
    zep_user_put(s);
    return r;
}

// RELEASE_VOLRESTORE from a thread of its own: its result.
std::unique_ptr<bounded_thread> releaser(session *s)
{
    return std::make_unique<bounded_thread>([s] {
        if (zep_user_get(s) != 0)
            return -100;
        const int r = release_volrestore(s);
        zep_user_put(s);
        return r;
    });
}

// TAKE_VOLRESTORE's record and the bitmaps it points at.
struct take_call {
    readbuf rb{};
    std::vector<std::uint8_t> bitmaps;   // the restore bitmap, then the increment bitmap
};

std::shared_ptr<take_call> take_with(const std::vector<std::uint8_t> &bd, const std::vector<std::uint8_t> &inc,
                                     std::uint64_t start_pos)
{
    auto c = std::make_shared<take_call>();
    c->bitmaps = bd;
    c->bitmaps.insert(c->bitmaps.end(), inc.begin(), inc.end());
    c->rb.start_pos = start_pos;
    c->rb.buflen = static_cast<std::uint32_t>(c->bitmaps.size());
    c->rb.buf = reinterpret_cast<std::uint64_t>(c->bitmaps.data());
    return c;
}

std::shared_ptr<take_call> take_without(std::uint64_t start_pos)
{
    auto c = std::make_shared<take_call>();
    c->rb.start_pos = start_pos;
    c->rb.buflen = 2 * BITMAP_LEN;
    return c;
}

class MaintainTest : public RestoreTest {
protected:
    void SetUp() override
    {
        RestoreTest::SetUp();
        attach_disk(16384, PART_START, PART_LEN);
        ASSERT_EQ(init_dev(disk->devt(1), &s), 0);
        kern::block_device *bdev = kern::bdget(disk->devt(0));
        ASSERT_EQ(kern::blkdev_get(bdev, kern::FMODE_READ | kern::FMODE_WRITE, nullptr), 0);
        disk_bdev = bdev;
    }

    void TearDown() override
    {
        if (disk_bdev)
            kern::blkdev_put(disk_bdev, kern::FMODE_READ | kern::FMODE_WRITE);
        RestoreTest::TearDown();
    }

    std::unique_ptr<bounded_thread> take_async(std::shared_ptr<take_call> call)
    {
        session *x = s;
        return std::make_unique<bounded_thread>([x, call] {
            if (zep_user_get(x) != 0)
                return -100;
            const int r = take_volrestore(x, &call->rb);
            zep_user_put(x);
            return r;
        });
    }

    std::unique_ptr<bounded_thread> maintain_async(std::shared_ptr<begin_call> out, std::int32_t credit = 2)
    {
        session *x = s;
        return std::make_unique<bounded_thread>([x, out, credit] {
            *out = maintain_once(x, credit);
            return out->ret;
        });
    }

    // The start of the write list's head.
    std::optional<std::uint64_t> write_head()
    {
        std::optional<std::uint64_t> start;
        zepwrite_rwlock(s, 0, 1);
        if (zep_block_unit *h = s->bu_write_head.load())
            start = h->start.load();
        zepwrite_rwlock(s, 0, 0);
        return start;
    }

    // The starts of the write list's units, in order.
    std::vector<std::uint64_t> write_list()
    {
        std::vector<std::uint64_t> v;
        zepwrite_rwlock(s, 0, 1);
        for (zep_block_unit *bu = s->bu_write_head.load(); bu; bu = bu->next)
            v.push_back(bu->start.load());
        zepwrite_rwlock(s, 0, 0);
        return v;
    }

    // The restore's handshake is waiting for the maintenance thread.
    bool handshake_waits()
    {
        return eventually([&] { return s->status.load() == SESS_VOLRESTORE && write_head() == CMD_INIT; });
    }

    // A restore taken with its handshake answered as the agent answers it; the disk's counters
    // start afresh.
    void start_restore(std::shared_ptr<take_call> call)
    {
        auto take = take_async(call);
        ASSERT_TRUE(handshake_waits());
        const begin_call c = maintain_once(s, 2);
        ASSERT_EQ(c.ret, 0);
        ASSERT_EQ(c.rb.start_pos, START_INIT);
        ASSERT_EQ(maintain_answer(s, START_INIT, 0, 0), 0);
        ASSERT_TRUE(take->wait_done());
        ASSERT_EQ(take->result(), 0);
        ASSERT_EQ(s->status.load(), SESS_VOLRESTORE);
        disk->reset_counters();
    }

    void start_restore(const std::vector<std::uint8_t> &bd, bool save_for_read = false)
    {
        start_restore(take_with(bd, std::vector<std::uint8_t>(BITMAP_LEN, 0), save_for_read ? ~std::uint64_t{0} : 0));
    }

    // Blocks of the units on the request list, in order.
    std::vector<std::uint64_t> queued_requests()
    {
        std::vector<std::uint64_t> v;
        zeprequest_rwlock(s, 0, 1);
        for (zep_block_unit *bu = s->bu_request_head.load(); bu; bu = bu->next)
            v.push_back(bu->start.load() / SECTORS_PER_BLOCK);
        zeprequest_rwlock(s, 0, 0);
        return v;
    }

    std::size_t flush_units()
    {
        std::size_t n = 0;
        zepflush_rwlock(s, 0, 1);
        for (zep_block_unit *bu = s->bu_flush_head; bu; bu = bu->next)
            ++n;
        zepflush_rwlock(s, 0, 0);
        return n;
    }

    // The agent's reader takes the next request.
    request next_request()
    {
        request rq{};
        EXPECT_TRUE(eventually([&] { return s->bu_request_head.load() != nullptr; }));
        EXPECT_EQ(agent_read_call(s, &rq), 24);
        return rq;
    }

    void answer_fetch(const request &rq) { EXPECT_EQ(agent_answer_call(s, rq), 65560); }

    // The disk's writes since the restore was taken, oldest first.
    std::vector<kern::disk_io> disk_writes() const
    {
        std::vector<kern::disk_io> v;
        for (const kern::disk_io &io : disk->io_log())
            if (io.op == kern::REQ_OP_WRITE)
                v.push_back(io);
        return v;
    }

    std::vector<std::uint8_t> volume_block(std::uint64_t b) const
    {
        std::vector<std::uint8_t> v(BLOCK);
        EXPECT_TRUE(disk->read_raw((PART_START + sector_of(b)) * SECTOR_SIZE, v.data(), v.size()));
        return v;
    }

    static std::vector<std::uint8_t> original_block(std::uint64_t b)
    {
        std::vector<std::uint8_t> v(BLOCK);
        for (std::uint32_t i = 0; i < BLOCK; ++i)
            v[i] = disk_byte(b * BLOCK + i);
        return v;
    }

    bool restore_bit(std::uint64_t b) { return bit_of(s->core->sess_bitmap_bdchanged.load(), b); }

    // A write of data at a sector of the volume through the hook (which holds a user reference
    // on the session while the write waits). 0 or -EIO.
    std::unique_ptr<bounded_thread> writer(std::uint64_t vol_sector, std::vector<std::uint8_t> data)
    {
        kern::block_device *bdev = disk_bdev;
        return std::make_unique<bounded_thread>([bdev, vol_sector, data] {
            write_bio wb(bdev, PART_START + vol_sector, data);
            return kern::submit_bio_wait(wb.b);
        });
    }

    // A read of a whole block through the hook (its bytes in the thread's buf): 0 or -EIO. The
    // hook holds a user reference on the session while the read waits.
    std::unique_ptr<bounded_thread> reader(std::uint64_t block)
    {
        kern::block_device *bdev = disk_bdev;
        return std::make_unique<bounded_thread>(BLOCK, [bdev, block](std::vector<std::uint8_t> &out) {
            read_bio rb(PART_START + sector_of(block), BLOCK);
            const int r = hook_read(bdev, rb);
            out = rb.bytes(BLOCK);
            return r;
        });
    }

    kern::block_device *disk_bdev = nullptr;
};

// ---- The take and its handshake ---------------------------------------------------------------

struct take_case {
    const char *name;
    bool agents_bitmaps;
    std::uint64_t start_pos;
    std::int32_t save_for_read;
};

class TakeBitmaps : public MaintainTest, public ::testing::WithParamInterface<take_case> {};

TEST_P(TakeBitmaps, TheRestoreStartsWithTheAgentsBitmapsOrWithEveryBlockToRestore)
{
    const take_case c = GetParam();
    ASSERT_EQ(add_bitmapoffset(s, 3, 0x11, 1), 0);   // left by an earlier restore
    std::vector<std::uint8_t> bd(BITMAP_LEN), inc(BITMAP_LEN);
    for (std::uint32_t i = 0; i < BITMAP_LEN; ++i) {
        bd[i] = static_cast<std::uint8_t>(0x5A ^ (i * 37));
        inc[i] = static_cast<std::uint8_t>(0xC3 + i * 11);
    }
    auto call = c.agents_bitmaps ? take_with(bd, inc, c.start_pos) : take_without(c.start_pos);
    if (!c.agents_bitmaps) {
        bd = all_blocks();
        inc.assign(BITMAP_LEN, 0);
    }
    ASSERT_NO_FATAL_FAILURE(start_restore(call));
    EXPECT_EQ(s->sect_start.load(), PART_START);
    EXPECT_EQ(s->sect_len.load(), PART_LEN);
    EXPECT_EQ(s->zepbitmap_len.load(), BITMAP_LEN);
    const std::uint8_t *now_bd = s->core->sess_bitmap_bdchanged.load();
    const std::uint8_t *now_inc = s->core->sess_bitmap_increment.load();
    ASSERT_NE(now_bd, nullptr);
    ASSERT_NE(now_inc, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(now_bd, now_bd + BITMAP_LEN), bd);
    EXPECT_EQ(std::vector<std::uint8_t>(now_inc, now_inc + BITMAP_LEN), inc);
    EXPECT_EQ(save_for_read(s), c.save_for_read);
    EXPECT_EQ(ishave_bitmapoffset(s), 0) << "the journal of the earlier restore describes other bitmaps";
    EXPECT_TRUE(kern::log_contains("take_volrestore: volrestore is taken."));
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeBitmaps,
                         ::testing::Values(take_case{"AllToRestore", false, 0, 0},
                                           take_case{"AllToRestoreOnRead", false, ~std::uint64_t{0}, 1},
                                           take_case{"AgentsBitmaps", true, 0x1234, 0},
                                           take_case{"AgentsBitmapsOnRead", true, ~std::uint64_t{0}, 1},
                                           take_case{"AgentsBitmapsOneBitShort", true, ~std::uint64_t{1}, 0}),
                         [](const ::testing::TestParamInfo<take_case> &i) { return std::string(i.param.name); });

enum class fault { none, bad_address, restore_half, increment_half };

struct refusal_case {
    const char *name;
    std::uint32_t status;
    int buflen_delta;
    fault how;
    int result;
};

class TakeRefused : public MaintainTest, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(TakeRefused, NothingIsTakenAndTheVolumeIsLeftUnbound)
{
    const refusal_case c = GetParam();
    zep_set_mb(&s->status, c.status);
    auto call = take_with(bits({1, 2}), bits({7}), 0);
    call->rb.buflen = static_cast<std::uint32_t>(static_cast<int>(call->rb.buflen) + c.buflen_delta);
    const std::uint32_t buflen = call->rb.buflen;
    if (c.how == fault::bad_address)
        call->rb.buf = 0x10;
    else if (c.how == fault::restore_half)
        kern::fail_user_copy_nth(1);
    else if (c.how == fault::increment_half)
        kern::fail_user_copy_nth(2);
    auto take = take_async(call);
    ASSERT_TRUE(take->wait_done()) << "no handshake is begun";
    EXPECT_EQ(take->result(), c.result);
    EXPECT_EQ(call->rb.buflen, c.result == -EINVAL ? 2 * BITMAP_LEN : buflen);
    EXPECT_EQ(s->status.load(), c.status);
    EXPECT_EQ(write_head(), std::nullopt);
    EXPECT_EQ(s->core->sess_bitmap_bdchanged.load(), nullptr);
    EXPECT_EQ(ctl_of(s)->sess_targetdev, nullptr);
    EXPECT_EQ(s->sect_len.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeRefused,
                         ::testing::Values(refusal_case{"BufferOneShort", SESS_INIT, -1, fault::none, -EINVAL},
                                           refusal_case{"BufferOneLong", SESS_INIT, 1, fault::none, -EINVAL},
                                           refusal_case{"UnreadableBuffer", SESS_INIT, 0, fault::bad_address, -EACCES},
                                           refusal_case{"RestoreHalfFaults", SESS_INIT, 0, fault::restore_half, -EACCES},
                                           refusal_case{"IncrementHalfFaults", SESS_INIT, 0, fault::increment_half, -EACCES},
                                           refusal_case{"Tracking", SESS_TRACKING, 0, fault::none, -1},
                                           refusal_case{"Snapshot", SESS_SNAPSHOT, 0, fault::none, -1},
                                           refusal_case{"Restoring", SESS_VOLRESTORE, 0, fault::none, -1}),
                         [](const ::testing::TestParamInfo<refusal_case> &i) { return std::string(i.param.name); });

enum class init_answer { accepted, refused, never };

struct handshake_case {
    const char *name;
    init_answer answer;
    int result;
    std::uint32_t status;
};

class Handshake : public MaintainTest, public ::testing::WithParamInterface<handshake_case> {};

TEST_P(Handshake, CmdInitIsHandedOutByEveryCallUntilAnsweredAndItsAnswerDecidesTheTake)
{
    const handshake_case c = GetParam();
    auto take = take_async(take_with(bits({1, 2}), bits({}), 0));
    ASSERT_TRUE(handshake_waits());
    for (int i = 0; i < 3; ++i) {
        const begin_call b = maintain_once(s, 2);
        EXPECT_EQ(b.ret, 0) << "call " << i;
        EXPECT_EQ(b.rb.start_pos, START_INIT) << "call " << i;
        EXPECT_EQ(b.rb.buflen, 0u) << "call " << i;
    }
    EXPECT_FALSE(take->done());
    if (c.answer == init_answer::accepted) {
        EXPECT_EQ(maintain_answer(s, START_INIT, 0, 0), 0);
    } else if (c.answer == init_answer::refused) {
        EXPECT_EQ(maintain_answer(s, START_INIT, INIT_FAILED, 0), 0);
    } else {
        ASSERT_TRUE(take->sleeps(kern::TASK_UNINTERRUPTIBLE));
        kern::clock_advance(PAST_REQUEST_TIMEOUT);
    }
    ASSERT_TRUE(take->wait_done());
    EXPECT_EQ(take->result(), c.result);
    EXPECT_EQ(s->status.load(), c.status);
    if (c.answer == init_answer::never) {
        EXPECT_TRUE(kern::log_contains("wait4init: timeout for waiting user mode agent INIT."));
    }
    if (c.result == 0)
        return;
    EXPECT_EQ(ctl_of(s)->sess_targetdev, nullptr);
    EXPECT_EQ(maintain_once(s, 2).ret, -ENODEV) << "the maintenance thread is told the restore is over";
    // The session can take a restore again.
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({3})));
    EXPECT_TRUE(restore_bit(3));
    EXPECT_FALSE(restore_bit(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, Handshake,
                         ::testing::Values(handshake_case{"Accepted", init_answer::accepted, 0, SESS_VOLRESTORE},
                                           handshake_case{"Refused", init_answer::refused, -1, SESS_INIT},
                                           handshake_case{"NeverAnswered", init_answer::never, -1, SESS_INIT}),
                         [](const ::testing::TestParamInfo<handshake_case> &i) { return std::string(i.param.name); });

// ---- What MAINTAIN_BEGIN writes, and in which order -------------------------------------------

struct order_case {
    const char *name;
    std::int32_t autorecovery;
    bool write_backs_written;
};

class WriteOrder : public MaintainTest, public ::testing::WithParamInterface<order_case> {};

// Under restore-on-read a reader's fetched block is queued on the write list for writing back; a
// writer's backup block and its write (the carrier) go on the flush list. Each call writes one
// unit, the flush list first; without a sweep (autorecovery 0) the write-backs are written all
// the same, with -2 they are dropped.
TEST_P(WriteOrder, TheFlushListGoesFirstOneUnitPerCall)
{
    const order_case c = GetParam();
    g_autorecovery = c.autorecovery;
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({3, 5}), true));

    auto r = reader(3);
    answer_fetch(next_request());
    ASSERT_TRUE(r->wait_done());
    EXPECT_EQ(r->result(), 0);
    EXPECT_EQ(r->buf, backup_block(sector_of(3)));
    EXPECT_EQ(write_head(), sector_of(3));

    const std::vector<std::uint8_t> data(4096, 0x5A);
    auto w = writer(sector_of(5) + 8, data);
    answer_fetch(next_request());
    ASSERT_TRUE(eventually([&] { return flush_units() == 2; }));
    ASSERT_TRUE(w->sleeps(kern::TASK_UNINTERRUPTIBLE));
    disk->reset_counters();

    const begin_call first = maintain_once(s, 2);
    EXPECT_EQ(first.ret, -EBUSY);
    auto writes = disk_writes();
    ASSERT_EQ(writes.size(), 1u) << "the backup block of the writer's block";
    EXPECT_EQ(writes[0].sector, PART_START + sector_of(5));
    EXPECT_EQ(writes[0].bytes, BLOCK);
    EXPECT_EQ(first.entries, std::vector<journal_entry>({{0, bits({5})[0]}, {RESTORE_ENTRY | 0, bits({3})[0]}}))
        << "the writer's increment bit, then its block restored (block 3 still to restore)";
    EXPECT_FALSE(w->done());

    const begin_call second = maintain_once(s, 2);
    EXPECT_EQ(second.ret, -EBUSY);
    writes = disk_writes();
    ASSERT_EQ(writes.size(), 2u) << "the write itself";
    EXPECT_EQ(writes[1].sector, PART_START + sector_of(5) + 8);
    EXPECT_EQ(writes[1].bytes, 4096u);
    ASSERT_TRUE(w->wait_done());
    EXPECT_EQ(w->result(), 0);

    const begin_call third = maintain_once(s, 2);
    EXPECT_EQ(third.ret, -EBUSY);
    writes = disk_writes();
    if (c.write_backs_written) {
        ASSERT_EQ(writes.size(), 3u) << "the reader's block, written back";
        EXPECT_EQ(writes[2].sector, PART_START + sector_of(3));
        EXPECT_EQ(writes[2].bytes, BLOCK);
        EXPECT_EQ(third.entries, std::vector<journal_entry>({{RESTORE_ENTRY | 0, 0x00}})) << "block 3 is restored";
        EXPECT_EQ(volume_block(3), backup_block(sector_of(3)));
    } else {
        EXPECT_EQ(writes.size(), 2u) << "the write-back is dropped";
        EXPECT_FALSE(third.delivered);
        EXPECT_EQ(volume_block(3), original_block(3));
    }
    EXPECT_EQ(restore_bit(3), !c.write_backs_written);
    EXPECT_FALSE(restore_bit(5));
    EXPECT_EQ(write_head(), std::nullopt);
    EXPECT_EQ(flush_units(), 0u);
    EXPECT_EQ(queued_requests(), std::vector<std::uint64_t>{}) << "no background fetch";
    std::vector<std::uint8_t> want = backup_block(sector_of(5));
    std::copy(data.begin(), data.end(), want.begin() + 8 * SECTOR_SIZE);
    EXPECT_EQ(volume_block(5), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteOrder,
                         ::testing::Values(order_case{"NoSweep", 0, true}, order_case{"DropWriteBacks", -2, false}),
                         [](const ::testing::TestParamInfo<order_case> &i) { return std::string(i.param.name); });

TEST_F(MaintainTest, ReleaseWaitsWhileTheJournalHoldsEntriesThenIsHandedOut)
{
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({1, 2})));
    // A write to a restored block is only marked: an entry for the agent.
    auto w = writer(sector_of(10), std::vector<std::uint8_t>(4096, 0x33));
    ASSERT_TRUE(w->wait_done());
    ASSERT_EQ(w->result(), 0);
    auto l = releaser(s);
    ASSERT_TRUE(eventually([&] { return write_head() == CMD_RELEASE; }));

    const begin_call held = maintain_once(s, 2);
    EXPECT_EQ(held.ret, -EAGAIN);
    EXPECT_EQ(held.rb.start_pos, 0u);
    EXPECT_EQ(held.entries, std::vector<journal_entry>({{10 / 8, bits({10})[10 / 8]}}));
    EXPECT_EQ(write_head(), CMD_RELEASE);

    const begin_call out = maintain_once(s, 2);
    EXPECT_EQ(out.ret, 0);
    EXPECT_EQ(out.rb.start_pos, START_RELEASE);
    EXPECT_EQ(out.rb.buflen, 0u);
    EXPECT_NE(out.rb.buf, 0u) << "the releaser's token";
    EXPECT_FALSE(out.delivered);
    EXPECT_EQ(write_head(), std::nullopt);
    EXPECT_FALSE(l->done());

    EXPECT_EQ(maintain_answer(s, START_RELEASE, 0, out.rb.buf), 0);
    ASSERT_TRUE(l->wait_done());
    EXPECT_EQ(l->result(), 0);
    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_EQ(s->core->sess_release_token.load(), nullptr);
}

// ---- The background sweep ---------------------------------------------------------------------

struct sweep_case {
    const char *name;
    std::vector<std::uint64_t> unrestored;   // ascending
};

class SweepOrder : public MaintainTest, public ::testing::WithParamInterface<sweep_case> {};

TEST_P(SweepOrder, EachCallFetchesTheNextBlockStillToRestore)
{
    const sweep_case c = GetParam();
    g_autorecovery = 1;
    std::vector<std::uint8_t> bd(BITMAP_LEN, 0);
    for (std::uint64_t b : c.unrestored)
        bd[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    ASSERT_NO_FATAL_FAILURE(start_restore(bd));
    std::vector<std::uint64_t> fetched;
    for (std::uint64_t b : c.unrestored) {
        EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);
        fetched.push_back(b);
        ASSERT_EQ(queued_requests(), fetched);
    }
    EXPECT_EQ(s->core->sess_change_count.load(), static_cast<std::int32_t>(c.unrestored.size()));
    // Past the last one nothing more is fetched, and no release is queued while fetches are out.
    auto out = std::make_shared<begin_call>();
    auto t = maintain_async(out);
    ASSERT_TRUE(eventually([&] { return t->done() || t->task()->state.load() == kern::TASK_INTERRUPTIBLE; }));
    if (!t->done())
        kern::clock_advance(kern::HZ);
    ASSERT_TRUE(t->wait_done());
    EXPECT_EQ(out->ret, -EAGAIN);
    EXPECT_EQ(queued_requests(), fetched);
    EXPECT_EQ(write_head(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, SweepOrder,
                         ::testing::Values(sweep_case{"First64Restored", {64, 65, 99}},
                                           sweep_case{"Scattered", {1, 9, 10, 70}},
                                           sweep_case{"OnlyTheLast", {99}}),
                         [](const ::testing::TestParamInfo<sweep_case> &i) { return std::string(i.param.name); });

TEST_F(MaintainTest, SeventeenFetchesOutstandingHoldTheSweep)
{
    g_autorecovery = 1;
    ASSERT_NO_FATAL_FAILURE(start_restore(all_blocks()));
    std::vector<std::uint64_t> fetched;
    for (std::uint64_t b = 0; b < 17; ++b) {
        ASSERT_EQ(maintain_once(s, 2).ret, -EAGAIN);
        fetched.push_back(b);
    }
    ASSERT_EQ(queued_requests(), fetched);

    // The 18th call waits its second for work and fetches nothing.
    auto out = std::make_shared<begin_call>();
    auto t = maintain_async(out);
    ASSERT_TRUE(t->sleeps(kern::TASK_INTERRUPTIBLE));
    kern::clock_advance(kern::HZ);
    ASSERT_TRUE(t->wait_done());
    EXPECT_EQ(out->ret, -EAGAIN);
    EXPECT_EQ(queued_requests(), fetched);

    // One answer: the next call writes that block and asks for one more, no more.
    const request rq = next_request();
    EXPECT_EQ(rq.start_pos, 0u);
    answer_fetch(rq);
    const begin_call next = maintain_once(s, 2);
    EXPECT_EQ(next.ret, -EAGAIN);
    const auto writes = disk_writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].sector, PART_START);
    EXPECT_EQ(writes[0].bytes, BLOCK);
    EXPECT_EQ(next.entries, std::vector<journal_entry>({{RESTORE_ENTRY | 0, 0xFE}}));
    fetched.erase(fetched.begin());
    fetched.push_back(17);
    EXPECT_EQ(queued_requests(), fetched);
    EXPECT_EQ(s->core->sess_change_count.load(), 17);
}

// The sweep queues CMD_RELEASE itself only once its blocks are written and no fetch is out; the
// release then frees everything but the increment bitmap.
TEST_F(MaintainTest, TheSweepEndsTheRestoreWhenNothingIsLeft)
{
    g_autorecovery = 1;
    const std::vector<std::uint8_t> inc = bits({7, 40});
    ASSERT_NO_FATAL_FAILURE(start_restore(take_with(bits({2, 5}), inc, 0)));
    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);
    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);
    ASSERT_EQ(queued_requests(), std::vector<std::uint64_t>({2, 5}));
    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);   // past the end, two fetches out
    EXPECT_EQ(write_head(), std::nullopt);

    answer_fetch(next_request());
    answer_fetch(next_request());
    ASSERT_EQ(write_list(), std::vector<std::uint64_t>({sector_of(2), sector_of(5)}));
    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);   // block 2 written, block 5 still queued
    EXPECT_EQ(disk_writes().size(), 1u);
    EXPECT_EQ(write_list(), std::vector<std::uint64_t>({sector_of(5)}));

    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);   // block 5 written: nothing is left
    EXPECT_EQ(disk_writes().size(), 2u);
    EXPECT_EQ(write_list(), std::vector<std::uint64_t>({CMD_RELEASE}));

    const begin_call out = maintain_once(s, 2);
    ASSERT_EQ(out.ret, 0);
    EXPECT_EQ(out.rb.start_pos, START_RELEASE);
    EXPECT_EQ(out.rb.buf, 0u) << "nobody waits for the sweep's own release";
    EXPECT_EQ(maintain_answer(s, START_RELEASE, 0, 0), 0);

    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_EQ(volume_block(2), backup_block(sector_of(2)));
    EXPECT_EQ(volume_block(5), backup_block(sector_of(5)));
    sess_core *core = s->core;
    EXPECT_EQ(core->sess_bitmap_bdchanged.load(), nullptr);
    EXPECT_EQ(core->sess_bitmap_oldincrement.load(), nullptr);
    EXPECT_EQ(core->sess_bitmap_exception.load(), nullptr);
    const std::uint8_t *kept = core->sess_bitmap_increment.load();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(kept, kept + BITMAP_LEN), inc);
    EXPECT_EQ(s->bu_write_head.load(), nullptr);
    EXPECT_EQ(s->bu_flush_head, nullptr);
    EXPECT_EQ(s->bu_request_head.load(), nullptr);
    EXPECT_EQ(s->bu_cache_head, nullptr);
    EXPECT_EQ(s->lru_cnt.load(), 0);
}

// A block the sweep passed is still to restore when it reaches the end (its fetched contents were
// dropped unwritten while autorecovery was -2): the sweep looks again from block 0 and fetches
// it, instead of ending the restore.
TEST_F(MaintainTest, AtTheEndTheSweepLooksAgainFromTheStart)
{
    g_autorecovery = 1;
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({2})));
    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);
    answer_fetch(next_request());
    g_autorecovery = -2;
    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);
    EXPECT_EQ(disk_writes().size(), 0u);
    EXPECT_TRUE(restore_bit(2));
    EXPECT_EQ(write_head(), std::nullopt);

    g_autorecovery = 1;
    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);
    EXPECT_EQ(queued_requests(), std::vector<std::uint64_t>({2}));
    EXPECT_EQ(write_head(), std::nullopt) << "no release while a block is left";
    answer_fetch(next_request());
    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);
    ASSERT_EQ(disk_writes().size(), 1u);
    EXPECT_EQ(disk_writes()[0].sector, PART_START + sector_of(2));
    EXPECT_FALSE(restore_bit(2));
    EXPECT_EQ(write_head(), CMD_RELEASE);
}

class NoSweep : public MaintainTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(NoSweep, NoBackgroundFetchIsEverMade)
{
    g_autorecovery = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_restore(all_blocks()));
    for (int i = 0; i < 2; ++i) {
        auto out = std::make_shared<begin_call>();
        auto t = maintain_async(out);
        ASSERT_TRUE(t->sleeps(kern::TASK_INTERRUPTIBLE)) << "no work: the call waits its second";
        kern::clock_advance(kern::HZ);
        ASSERT_TRUE(t->wait_done());
        EXPECT_EQ(out->ret, -EAGAIN);
    }
    EXPECT_EQ(queued_requests(), std::vector<std::uint64_t>{});
    EXPECT_EQ(s->core->sess_change_count.load(), 0);
    EXPECT_EQ(write_head(), std::nullopt);
    EXPECT_EQ(s->status.load(), SESS_VOLRESTORE);
}

INSTANTIATE_TEST_SUITE_P(Autorecovery, NoSweep, ::testing::Values(0, -1, -2),
                         [](const ::testing::TestParamInfo<std::int32_t> &i) {
                             return i.param < 0 ? "Minus" + std::to_string(-i.param) : std::to_string(i.param);
                         });

// ---- The maintenance thread's wait for work ---------------------------------------------------

struct wait_case {
    const char *name;
    std::uint32_t status;
    std::int32_t autorecovery;
    std::int32_t credit;
    std::int32_t change_count;
    std::int32_t restore_pos;
    bool waits;
    bool reset_meanwhile;
    int result;
};

class WaitForWork : public MaintainTest, public ::testing::WithParamInterface<wait_case> {};

TEST_P(WaitForWork, ReturnsAtOnceWhenTheSweepMayGoOnElseWaitsASecond)
{
    const wait_case c = GetParam();
    ASSERT_EQ(zep_bdget(s), 0);
    zep_set_mb(&s->status, c.status);
    g_autorecovery = c.autorecovery;
    session *x = s;
    bounded_thread t([x, c] { return wait4write(x, c.restore_pos, c.change_count, c.credit); });
    if (!c.waits) {
        EXPECT_TRUE(t.wait_done(std::chrono::milliseconds(700))) << "at once";
    } else {
        ASSERT_TRUE(t.sleeps(kern::TASK_INTERRUPTIBLE));
        if (c.reset_meanwhile) {
            zep_reset_status(s);
            EXPECT_TRUE(t.wait_done(std::chrono::milliseconds(700))) << "woken by the end of the restore";
        } else {
            kern::clock_advance(kern::HZ / 2);
            EXPECT_TRUE(t.sleeps(kern::TASK_INTERRUPTIBLE)) << "half a second";
            kern::clock_advance(kern::HZ / 2);
        }
    }
    ASSERT_TRUE(t.wait_done());
    EXPECT_EQ(t.result(), c.result);
    zep_set_mb(&s->status, SESS_INIT);
}

constexpr auto VOLUME_END = static_cast<std::int32_t>(BLOCKS);

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForWork,
    ::testing::Values(wait_case{"RoomForAFetch", SESS_VOLRESTORE, 1, 2, 16, 0, false, false, 0},
                      wait_case{"SeventeenOut", SESS_VOLRESTORE, 1, 2, 17, 0, true, false, 0},
                      wait_case{"CreditOfOne", SESS_VOLRESTORE, 1, 1, 0, 0, true, false, 0},
                      wait_case{"NoAutorecovery", SESS_VOLRESTORE, 0, 2, 0, 0, true, false, 0},
                      wait_case{"LastBlock", SESS_VOLRESTORE, 1, 2, 0, VOLUME_END - 1, false, false, 0},
                      wait_case{"PastTheEnd", SESS_VOLRESTORE, 1, 2, 0, VOLUME_END, true, false, 0},
                      wait_case{"NegativePosition", SESS_VOLRESTORE, 1, 2, 0, -1, true, false, 0},
                      wait_case{"RestoreEndsMeanwhile", SESS_VOLRESTORE, 0, 2, 0, 0, true, true, -ENODEV},
                      wait_case{"Init", SESS_INIT, 1, 2, 0, 0, true, false, -ENODEV},
                      wait_case{"Stopped", SESS_STOPPED, 1, 2, 0, 0, false, false, -1}),
    [](const ::testing::TestParamInfo<wait_case> &i) { return std::string(i.param.name); });

// ---- Ends of a restore ------------------------------------------------------------------------

struct waiting_reader_case {
    const char *name;
    bool delivered;   // the agent has read its request
};

class ReleaseWithReader : public MaintainTest, public ::testing::WithParamInterface<waiting_reader_case> {};

// The reader fails when the restore ends, not after its 24 hours; the user reference the hook
// holds for it keeps the release waiting its ten tries first.
TEST_P(ReleaseWithReader, TheReaderOfABlockStillToFetchFails)
{
    const waiting_reader_case c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({4})));
    auto r = reader(4);
    ASSERT_TRUE(eventually([&] { return !queued_requests().empty(); }));
    request rq{};
    if (c.delivered)
        rq = next_request();
    auto l = releaser(s);
    ASSERT_TRUE(eventually([&] { return write_head() == CMD_RELEASE; }));
    const begin_call out = maintain_once(s, 2);
    ASSERT_EQ(out.ret, 0);
    ASSERT_EQ(out.rb.start_pos, START_RELEASE);
    const std::uint64_t token = out.rb.buf;
    session *x = s;
    bounded_thread answer([x, token] { return maintain_answer(x, START_RELEASE, 0, token); });
    int seconds = 0;
    while (!answer.done() && seconds < 120) {
        eventually([&] { return answer.done() || answer.task()->state.load() == kern::TASK_UNINTERRUPTIBLE; });
        if (answer.done())
            break;
        kern::clock_advance(kern::HZ);
        ++seconds;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Ten tries of a second, then the reader fails and leaves (a slow build may see the clock
    // pushed on a few more times meanwhile), not the reader's 24 hours.
    EXPECT_LE(seconds, 60) << "the release waited for the reader's 24 hours";
    ASSERT_TRUE(answer.wait_done());
    ASSERT_TRUE(r->wait_done());
    EXPECT_EQ(r->result(), -EIO);
    ASSERT_TRUE(l->wait_done());
    EXPECT_EQ(l->result(), 0);
    EXPECT_EQ(s->status.load(), SESS_INIT);
    if (c.delivered) {
        EXPECT_EQ(agent_answer_call(s, rq), -1) << "a late answer is refused";
    }
    EXPECT_EQ(disk_writes().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseWithReader,
                         ::testing::Values(waiting_reader_case{"Queued", false}, waiting_reader_case{"Delivered", true}),
                         [](const ::testing::TestParamInfo<waiting_reader_case> &i) { return std::string(i.param.name); });

class ForeignToken : public MaintainTest, public ::testing::WithParamInterface<bool> {};

// An answer to CMD_RELEASE whose token was never handed out ends the restore; nothing is
// completed through that token, and a token that was handed out stays pending.
TEST_P(ForeignToken, TheReleaseRunsAndNothingElseIsCompleted)
{
    const bool releaser_waits = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({1, 2})));
    std::unique_ptr<bounded_thread> l;
    std::uint64_t handed_out = 0;
    if (releaser_waits) {
        l = releaser(s);
        ASSERT_TRUE(eventually([&] { return write_head() == CMD_RELEASE; }));
        const begin_call out = maintain_once(s, 2);
        ASSERT_EQ(out.ret, 0);
        handed_out = out.rb.buf;
        ASSERT_NE(handed_out, 0u);
    }
    std::array<std::uint8_t, 256> foreign;
    foreign.fill(0xA5);
    kern::log_clear();
    EXPECT_EQ(maintain_answer(s, START_RELEASE, 0, reinterpret_cast<std::uint64_t>(foreign.data())), 0);
    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_TRUE(kern::log_contains("release_procedure: deal with release command"));
    for (std::uint8_t b : foreign)
        ASSERT_EQ(b, 0xA5);
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(s->core->sess_release_token.load()), handed_out);
    if (l) {
        ASSERT_TRUE(l->wait_done());
        EXPECT_EQ(l->result(), 0) << "the restore has ended";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ForeignToken, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "ReleaserWaits" : "NoReleaser");
                         });

// Answers that answer no pending command (another start_pos, or CMD_INIT's with none pending)
// drop nothing: the queued block is written and the release handed out afterwards.
TEST_F(MaintainTest, AnAnswerToNoPendingCommandDropsNothing)
{
    g_autorecovery = 1;
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({4})));
    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);
    answer_fetch(next_request());
    auto l = releaser(s);
    ASSERT_TRUE(eventually([&] { return write_list().size() == 2; }));
    const std::vector<std::uint64_t> queued{sector_of(4), CMD_RELEASE};
    ASSERT_EQ(write_list(), queued);
    const readbuf answers[] = {
        {0, 0, {}, 0},
        {4 * BLOCK, 0, {}, 0},
        {4 * BLOCK, BLOCK, {}, 0x12345678},
        {START_INIT, 0, {}, 0},
        {START_INIT, INIT_FAILED, {}, 0},
    };
    for (const readbuf &a : answers) {
        EXPECT_EQ(maintain_answer(s, a.start_pos, a.buflen, a.buf), 0) << a.start_pos;
        EXPECT_EQ(write_list(), queued) << a.start_pos;
        EXPECT_EQ(s->status.load(), SESS_VOLRESTORE) << a.start_pos;
    }
    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);
    ASSERT_EQ(disk_writes().size(), 1u);
    EXPECT_EQ(disk_writes()[0].sector, PART_START + sector_of(4));
    const begin_call out = maintain_once(s, 2);
    ASSERT_EQ(out.ret, 0);
    ASSERT_EQ(out.rb.start_pos, START_RELEASE);
    EXPECT_NE(out.rb.buf, 0u);
    // An answer of another kind after the release was handed out drops nothing either.
    EXPECT_EQ(maintain_answer(s, 0, 0, 0), 0);
    EXPECT_EQ(s->status.load(), SESS_VOLRESTORE);
    EXPECT_FALSE(l->done());
    EXPECT_EQ(maintain_answer(s, START_RELEASE, 0, out.rb.buf), 0);
    ASSERT_TRUE(l->wait_done());
    EXPECT_EQ(l->result(), 0);
}

// The release waits to be the session's only user and goes on as soon as the others leave.
TEST_F(MaintainTest, TheReleaseGoesOnAsSoonAsTheOtherUsersLeave)
{
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({1})));
    ASSERT_EQ(zep_user_get(s), 0);   // the agent's reader inside a read
    session *x = s;
    bounded_thread answer([x] { return maintain_answer(x, START_RELEASE, 0, 0); });
    ASSERT_TRUE(answer.sleeps(kern::TASK_UNINTERRUPTIBLE));
    EXPECT_EQ(s->status.load(), SESS_VOLRESTORE);
    zep_user_put(s);
    EXPECT_TRUE(answer.wait_done(std::chrono::milliseconds(700))) << "woken by the last other user's leaving";
    ASSERT_TRUE(answer.wait_done());
    EXPECT_EQ(s->status.load(), SESS_INIT);
}

// A write queued after the release was handed out is written by the release before the restore
// ends; its writer succeeds.
TEST_F(MaintainTest, TheReleaseWritesWhatWritersQueued)
{
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({6})));
    auto l = releaser(s);
    ASSERT_TRUE(eventually([&] { return write_head() == CMD_RELEASE; }));
    const begin_call out = maintain_once(s, 2);
    ASSERT_EQ(out.ret, 0);
    ASSERT_EQ(out.rb.start_pos, START_RELEASE);
    const std::vector<std::uint8_t> data(8192, 0x6E);
    auto w = writer(sector_of(6) + 32, data);
    answer_fetch(next_request());
    ASSERT_TRUE(eventually([&] { return flush_units() == 2; }));
    ASSERT_TRUE(w->sleeps(kern::TASK_UNINTERRUPTIBLE));

    EXPECT_EQ(maintain_answer(s, START_RELEASE, 0, out.rb.buf), 0);
    ASSERT_TRUE(w->wait_done());
    EXPECT_EQ(w->result(), 0);
    ASSERT_TRUE(l->wait_done());
    EXPECT_EQ(l->result(), 0);
    EXPECT_EQ(s->status.load(), SESS_INIT);
    const auto writes = disk_writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].sector, PART_START + sector_of(6));
    EXPECT_EQ(writes[0].bytes, BLOCK);
    EXPECT_EQ(writes[1].sector, PART_START + sector_of(6) + 32);
    EXPECT_EQ(writes[1].bytes, 8192u);
    std::vector<std::uint8_t> want = backup_block(sector_of(6));
    std::copy(data.begin(), data.end(), want.begin() + 32 * SECTOR_SIZE);
    EXPECT_EQ(volume_block(6), want);
}

TEST_F(MaintainTest, ReleaseOutsideARestoreIsRefusedAndQueuesNothing)
{
    ASSERT_EQ(zep_bdget(s), 0);
    for (std::uint32_t st : {SESS_SNAPSHOT, SESS_INIT, SESS_TRACKING}) {
        zep_set_mb(&s->status, st);
        auto l = releaser(s);
        ASSERT_TRUE(l->wait_done());
        EXPECT_EQ(l->result(), -EINVAL) << st;
        EXPECT_EQ(write_head(), std::nullopt) << st;
        EXPECT_EQ(s->status.load(), st);
    }
    zep_set_mb(&s->status, SESS_INIT);
}

TEST_F(MaintainTest, AReleaseAfterTheSweepQueuedItsOwnEndsWithIt)
{
    g_autorecovery = 1;
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({4})));
    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);
    answer_fetch(next_request());
    EXPECT_EQ(maintain_once(s, 2).ret, -EAGAIN);
    ASSERT_EQ(write_head(), CMD_RELEASE);

    kern::log_clear();
    auto l = releaser(s);
    ASSERT_TRUE(eventually([] { return kern::log_contains("send_command: duplicated command!"); }));
    ASSERT_TRUE(l->sleeps(kern::TASK_UNINTERRUPTIBLE));
    const begin_call out = maintain_once(s, 2);
    ASSERT_EQ(out.ret, 0);
    EXPECT_EQ(out.rb.start_pos, START_RELEASE);
    EXPECT_EQ(out.rb.buf, 0u) << "the sweep's own";
    EXPECT_EQ(write_head(), std::nullopt) << "the releaser's duplicate was dropped";
    EXPECT_EQ(maintain_answer(s, START_RELEASE, 0, 0), 0);
    ASSERT_TRUE(l->wait_done());
    EXPECT_EQ(l->result(), 0);
    EXPECT_EQ(s->status.load(), SESS_INIT);
}

// A reset with a writer waiting for its backup block, one waiting for its write (the carrier) and
// a releaser: all three return at once, nothing of the writes reaches the disk, the maintenance
// thread is told the restore is over, and the agent's answer to the reset's CMD_RELEASE unbinds
// the session while the writers are still on their way out.
TEST_F(MaintainTest, AResetFailsTheWaitingWritersAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({2, 6})));
    auto a = writer(sector_of(2), std::vector<std::uint8_t>(4096, 0xA1));
    const request late = next_request();
    EXPECT_EQ(late.start_pos, 2 * BLOCK);
    auto b = writer(sector_of(6) + 16, std::vector<std::uint8_t>(8192, 0xB2));
    answer_fetch(next_request());
    ASSERT_TRUE(eventually([&] { return flush_units() == 2; }));
    ASSERT_TRUE(b->sleeps(kern::TASK_UNINTERRUPTIBLE));
    ASSERT_TRUE(a->sleeps(kern::TASK_UNINTERRUPTIBLE));
    auto l = releaser(s);
    ASSERT_TRUE(eventually([&] { return write_head() == CMD_RELEASE; }));

    zep_reset_status(s);
    session *x = s;
    bounded_thread unbind([x] { return maintain_answer(x, START_RELEASE, 0, 0); });
    ASSERT_TRUE(a->wait_done());
    ASSERT_TRUE(b->wait_done());
    ASSERT_TRUE(l->wait_done());
    EXPECT_EQ(a->result(), -EIO);
    EXPECT_EQ(b->result(), -EIO);
    EXPECT_EQ(l->result(), 0);
    ASSERT_TRUE(unbind.wait_done());

    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_EQ(agent_answer_call(s, late), -1);
    const begin_call ended = maintain_once(s, 2);
    EXPECT_EQ(ended.ret, -ENODEV);
    EXPECT_EQ(ended.entries, std::vector<journal_entry>({{0, bits({6})[0]}})) << "the second writer's mark still reaches the agent";
    EXPECT_EQ(ctl_of(s)->sess_targetdev, nullptr);
    EXPECT_EQ(s->core->sess_bitmap_bdchanged.load(), nullptr);
    EXPECT_EQ(s->core->sess_bitmap_increment.load(), nullptr);
    EXPECT_EQ(s->bu_flush_head, nullptr);
    EXPECT_EQ(s->bu_write_head.load(), nullptr);
    EXPECT_EQ(disk_writes().size(), 0u);
    EXPECT_EQ(volume_block(2), original_block(2));
    EXPECT_EQ(volume_block(6), original_block(6));
}

// A detach while a reader waits for a fetch, a writer for its backup block, another for its
// carrier and a releaser for the end: each is failed at once, and the detach ends once the last
// other user has left.
TEST_F(MaintainTest, ADetachEndsEveryWaiterAndTheSessionWithoutHanging)
{
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({1, 2, 3})));
    auto w_backup = writer(sector_of(2), std::vector<std::uint8_t>(4096, 0xC1));
    next_request();
    auto w_carrier = writer(sector_of(3), std::vector<std::uint8_t>(4096, 0xC2));
    answer_fetch(next_request());
    ASSERT_TRUE(eventually([&] { return flush_units() == 2; }));
    auto r = reader(1);
    ASSERT_TRUE(eventually([&] { return queued_requests() == std::vector<std::uint64_t>({1}); }));
    auto l = releaser(s);
    ASSERT_TRUE(eventually([&] { return write_head() == CMD_RELEASE; }));
    ASSERT_TRUE(w_backup->sleeps(kern::TASK_UNINTERRUPTIBLE));
    ASSERT_TRUE(w_carrier->sleeps(kern::TASK_UNINTERRUPTIBLE));
    ASSERT_TRUE(r->sleeps(kern::TASK_UNINTERRUPTIBLE));

    // A call of the agent is inside the session meanwhile.
    ASSERT_EQ(zep_user_get(s), 0);
    session *x = s;
    bounded_thread detach([x] {
        if (zep_user_get(x) != 0)
            return -1;
        exit_dev(x);
        session_put(x);   // the attach's reference
        return 0;
    });
    for (auto *t : {w_backup.get(), w_carrier.get(), r.get(), l.get()})
        ASSERT_TRUE(t->wait_done());
    EXPECT_EQ(w_backup->result(), -EIO);
    EXPECT_EQ(w_carrier->result(), -EIO);
    EXPECT_EQ(r->result(), -EIO);
    EXPECT_EQ(l->result(), -1) << "the session was stopped, not released";
    EXPECT_TRUE(detach.sleeps(kern::TASK_UNINTERRUPTIBLE)) << "it waits for the agent's call";
    EXPECT_EQ(disk_writes().size(), 0u);
    zep_user_put(x);
    EXPECT_TRUE(detach.finish_within(std::chrono::seconds(5), "the detach"));
    EXPECT_EQ(detach.result(), 0);
    s = nullptr;
    EXPECT_EQ(volume_block(2), original_block(2));
    EXPECT_EQ(volume_block(3), original_block(3));
}

TEST_F(MaintainTest, ADetachEndsAHandshakeThatWaits)
{
    auto take = take_async(take_with(bits({1}), bits({}), 0));
    ASSERT_TRUE(handshake_waits());
    ASSERT_TRUE(take->sleeps(kern::TASK_UNINTERRUPTIBLE));
    session *x = s;
    bounded_thread detach([x] {
        if (zep_user_get(x) != 0)
            return -1;
        exit_dev(x);
        session_put(x);   // the attach's reference
        return 0;
    });
    ASSERT_TRUE(take->wait_done());
    EXPECT_EQ(take->result(), -1);
    EXPECT_TRUE(detach.finish_within(std::chrono::seconds(5), "the detach"));
    s = nullptr;
}

// An answer to CMD_RELEASE that waits to be the session's only user (the release procedure in a
// restore, _reinit_sessstatus after a reset) and a detach that arrives meanwhile: each holds the
// user reference the other waits to see gone. The answer gives way to the teardown, which ends
// the session once the answer has left.
class DetachDuringRelease : public MaintainTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DetachDuringRelease, NeitherTheAnswerNorTheDetachHangs)
{
    const bool after_reset = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_restore(bits({1})));
    if (after_reset)
        zep_reset_status(s);
    ASSERT_EQ(zep_user_get(s), 0);   // the agent's reader inside a read
    session *x = s;
    bounded_thread answer([x] { return maintain_answer(x, START_RELEASE, 0, 0); });
    ASSERT_TRUE(answer.sleeps(kern::TASK_UNINTERRUPTIBLE)) << "waiting to be the only user";
    bounded_thread detach([x] {
        if (zep_user_get(x) != 0)
            return -1;
        exit_dev(x);
        session_put(x);   // the attach's reference
        return 0;
    });
    ASSERT_TRUE(detach.sleeps(kern::TASK_UNINTERRUPTIBLE));
    zep_user_put(x);   // the reader's call returns
    for (int i = 0; i < 40 && !(answer.done() && detach.done()); ++i) {
        kern::clock_advance(kern::HZ);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(answer.done()) << "the answer to CMD_RELEASE still waits after 40 s";
    EXPECT_TRUE(detach.done()) << "the detach still waits after 40 s";
    EXPECT_TRUE(answer.finish_within(std::chrono::seconds(5), "the answer"));
    EXPECT_TRUE(detach.finish_within(std::chrono::seconds(5), "the detach"));
    s = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Cases, DetachDuringRelease, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "AfterAReset" : "InTheRestore");
                         });

}  // namespace
