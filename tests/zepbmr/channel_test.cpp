// The agent's command channel, as the agent sees it: the results of read and write, the request
// message, tokens, and what happens to a requester when something goes wrong on the way.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "kern/printk.h"
#include "kern/time.h"
#include "kern/uaccess.h"
#include "tests/support/threads.h"
#include "tests/zepbmr/bmr_fixture.h"

using namespace bmrtest;

namespace {

constexpr kern::sector_t PART_START = 2048;
constexpr kern::sector_t PART_LEN = 32 * SECTORS_PER_BLOCK;
constexpr unsigned long PAST_REQUEST_TIMEOUT = 86400UL * kern::HZ + 1;

class ChannelTest : public RestoreTest {
protected:
    void SetUp() override
    {
        RestoreTest::SetUp();
        attach_disk(8192, PART_START, PART_LEN);
        attach_volume();
        begin_restore(std::vector<bool>(32, true));
    }

    // A reader waiting in getbackupdata (or getdiskdata) for block b; its result is the unit.
    std::unique_ptr<testsupport::bounded_thread> requester(std::uint64_t b, bool disk = false)
    {
        session *x = s;
        return std::make_unique<testsupport::bounded_thread>([x, b, disk] {
            zep_block_unit *bu = disk ? getdiskdata(x, b * SECTORS_PER_BLOCK) : getbackupdata(x, b * SECTORS_PER_BLOCK);
            return reinterpret_cast<long>(bu);
        });
    }

    // A request the agent reads once the requester has queued it.
    request read_request()
    {
        request rq{};
        EXPECT_TRUE(testsupport::eventually([&] { return s->bu_request_head.load() != nullptr; }));
        EXPECT_EQ(agent_read(s, &rq), 24);
        return rq;
    }

    static zep_block_unit *unit_of(const testsupport::bounded_thread &t)
    {
        return reinterpret_cast<zep_block_unit *>(t.result());
    }

    // The requester's unit, handed back as the read path does with one it is done with (a
    // requester that gave up has none).
    void release(zep_block_unit *bu)
    {
        if (bu)
            free_cached_bu(s, bu);
    }
};

TEST_F(ChannelTest, AFetchIsAskedForByPositionAndTokenAndAnsweredWithTheBlock)
{
    auto t = requester(5);
    const request rq = read_request();
    EXPECT_EQ(rq.start_pos, 5ull * SECTORS_PER_BLOCK * SECTOR_SIZE);
    EXPECT_EQ(rq.buflen, 65536u);
    EXPECT_FALSE(t->done());
    EXPECT_EQ(agent_write(s, rq.token, backup_block(5 * SECTORS_PER_BLOCK)), 65560);
    ASSERT_TRUE(t->wait_done());
    zep_block_unit *bu = unit_of(*t);
    ASSERT_NE(bu, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(bu), rq.token);
    EXPECT_EQ(unit_bytes(bu), backup_block(5 * SECTORS_PER_BLOCK));
    // Answered once: a second answer is refused and completes nobody twice.
    kern::log_clear();
    EXPECT_EQ(agent_write(s, rq.token, std::vector<std::uint8_t>(BLOCK, 0x77)), -1);
    EXPECT_TRUE(kern::log_contains("core_write: qz2001."));
    EXPECT_EQ(unit_bytes(bu), backup_block(5 * SECTORS_PER_BLOCK));
    release(bu);
}

TEST_F(ChannelTest, ADiskReadIsCarriedOutInsideTheAgentsRead)
{
    auto t = requester(3, true);
    ASSERT_TRUE(testsupport::eventually([&] { return s->bu_request_head.load() != nullptr; }));
    request rq{};
    EXPECT_EQ(agent_read(s, &rq), -EBUSY);
    ASSERT_TRUE(t->wait_done());
    zep_block_unit *bu = unit_of(*t);
    ASSERT_NE(bu, nullptr);
    EXPECT_EQ(bu->start.load(), 3u * SECTORS_PER_BLOCK);
    std::vector<std::uint8_t> want(BLOCK);
    for (std::uint32_t i = 0; i < BLOCK; ++i)
        want[i] = disk_byte(3ull * BLOCK + i);
    EXPECT_EQ(unit_bytes(bu), want);
    release(bu);
}

TEST_F(ChannelTest, AFailedDiskReadFailsItsRequesterAtOnce)
{
    disk->inject_error(kern::REQ_OP_READ, PART_START + 3 * SECTORS_PER_BLOCK, 8);
    auto t = requester(3, true);
    ASSERT_TRUE(testsupport::eventually([&] { return s->bu_request_head.load() != nullptr; }));
    request rq{};
    EXPECT_EQ(agent_read(s, &rq), -1);
    EXPECT_TRUE(kern::log_contains("readdiskdata: qz3501."));
    ASSERT_TRUE(t->wait_done());
    EXPECT_EQ(unit_of(*t), nullptr);
}

TEST_F(ChannelTest, ReadWaitsASecondForWorkThenSaysAgain)
{
    session *x = s;
    testsupport::bounded_thread agent([x] {
        request rq{};
        return agent_read(x, &rq);
    });
    ASSERT_TRUE(agent.sleeps(kern::TASK_INTERRUPTIBLE));
    kern::clock_advance(kern::HZ);
    ASSERT_TRUE(agent.wait_done());
    EXPECT_EQ(agent.result(), -EAGAIN);
}

TEST_F(ChannelTest, ASignalEndsTheWaitOfRead)
{
    session *x = s;
    testsupport::bounded_thread agent([x] {
        request rq{};
        return agent_read(x, &rq);
    });
    ASSERT_TRUE(agent.sleeps(kern::TASK_INTERRUPTIBLE));
    agent.signal();
    ASSERT_TRUE(agent.wait_done());
    EXPECT_EQ(agent.result(), -EINTR);
}

TEST_F(ChannelTest, ReadRefusesOutsideARestoreOrSnapshot)
{
    ASSERT_NE(add_to_request_list(s, new_bu(s, 0)), nullptr);   // work is there: no wait
    for (std::uint32_t st : {SESS_INIT, SESS_TRACKING}) {
        zep_set_mb(&s->status, st);
        kern::log_clear();
        request rq{};
        EXPECT_EQ(agent_read(s, &rq), -1);
        EXPECT_TRUE(kern::log_contains("wait4read: qz94."));
    }
}

TEST_F(ChannelTest, ARequesterThatGaveUpIsNeverShownToTheAgentNorAnsweredLate)
{
    // One gives up before its request is read, one after: both at their time limit.
    auto before_read = requester(1);
    ASSERT_TRUE(testsupport::eventually([&] { return s->bu_request_head.load() != nullptr; }));
    ASSERT_TRUE(before_read->sleeps(kern::TASK_UNINTERRUPTIBLE));
    kern::clock_advance(PAST_REQUEST_TIMEOUT);
    ASSERT_TRUE(before_read->wait_done());
    EXPECT_EQ(unit_of(*before_read), nullptr);   // the unit given up is no longer the requester's
    EXPECT_TRUE(kern::log_contains("getbackupdata: timeout for waiting data from user mode for [MAJOR:MINOR="));
    EXPECT_EQ(s->status.load(), SESS_INIT);   // reset, with a release queued for the agent
    ASSERT_NE(s->bu_write_head.load(), nullptr);
    EXPECT_EQ(s->bu_write_head.load()->start.load(), CMD_RELEASE);

    zep_set_mb(&s->status, SESS_VOLRESTORE);
    request rq{};
    EXPECT_EQ(agent_read(s, &rq), -EAGAIN);   // stale: consumed, never shown

    auto after_read = requester(2);
    const request late = read_request();
    ASSERT_TRUE(after_read->sleeps(kern::TASK_UNINTERRUPTIBLE));
    kern::clock_advance(PAST_REQUEST_TIMEOUT);
    ASSERT_TRUE(after_read->wait_done());
    EXPECT_EQ(unit_of(*after_read), nullptr);
    zep_set_mb(&s->status, SESS_VOLRESTORE);
    kern::log_clear();
    EXPECT_EQ(agent_write(s, late.token, backup_block(2 * SECTORS_PER_BLOCK)), -1);
    EXPECT_TRUE(kern::log_contains("qz2001."));
}

// Requesters that reach their time limit at the same clock step: the first to give up resets
// the session, which fails the others' fetches; a requester still giving up its unit must find it
// there (one of the requests read by the agent, the others not). Each ends with no unit or a
// failed one, and the session is reset.
TEST_F(ChannelTest, RequestersGivingUpTogetherLeaveEachOthersUnitsAlone)
{
    std::vector<std::unique_ptr<testsupport::bounded_thread>> waiting;
    for (std::uint64_t b = 1; b <= 4; ++b)
        waiting.push_back(requester(b));
    for (const auto &t : waiting)
        ASSERT_TRUE(t->sleeps(kern::TASK_UNINTERRUPTIBLE));   // each queued, waiting for its answer
    read_request();
    kern::clock_advance(PAST_REQUEST_TIMEOUT);
    for (const auto &t : waiting) {
        ASSERT_TRUE(t->wait_done());
        zep_block_unit *bu = unit_of(*t);
        if (bu) {
            EXPECT_NE(bu->answer.load(), ANSWER_DONE);
        }
        release(bu);
    }
    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_TRUE(kern::log_contains("getbackupdata: timeout for waiting data from user mode for [MAJOR:MINOR="));
}

TEST_F(ChannelTest, TokensNeverHandedOutAreRefused)
{
    // An idle unit of the cache is a real unit at a real address, but nobody asked for it.
    zep_block_unit *idle = new_bu(s, 0);
    add_to_cache_list(s, idle);
    std::uint64_t heap_word = 0;
    for (std::uint64_t token : {std::uint64_t{0}, reinterpret_cast<std::uint64_t>(idle),
                                reinterpret_cast<std::uint64_t>(&heap_word), ~std::uint64_t{0}}) {
        kern::log_clear();
        EXPECT_EQ(agent_write(s, token, backup_block(0)), -1) << token;
        EXPECT_TRUE(kern::log_contains("core_write: qz2001."));
    }
    // A request still on the request list (not delivered) cannot be answered either.
    auto t = requester(4);
    ASSERT_TRUE(testsupport::eventually([&] { return s->bu_request_head.load() != nullptr; }));
    const std::uint64_t queued = reinterpret_cast<std::uint64_t>(s->bu_request_head.load());
    EXPECT_EQ(agent_write(s, queued, backup_block(0)), -1);
    const request rq = read_request();
    EXPECT_EQ(rq.token, queued);
    EXPECT_EQ(agent_write(s, rq.token, backup_block(4 * SECTORS_PER_BLOCK)), 65560);
    ASSERT_TRUE(t->wait_done());
    release(unit_of(*t));
}

TEST_F(ChannelTest, AnUnreadableHeaderFailsTheWrite)
{
    EXPECT_EQ(core_write(s, reinterpret_cast<const void *>(0x10), ANSWER_SIZE), -EACCES);
}

TEST_F(ChannelTest, ARequestWhoseMessageCouldNotBeCopiedIsDeliveredAgain)
{
    auto t = requester(6);
    ASSERT_TRUE(testsupport::eventually([&] { return s->bu_request_head.load() != nullptr; }));
    kern::fail_user_copy_nth(1);
    request rq{};
    EXPECT_EQ(agent_read(s, &rq), -EACCES);
    kern::clear_user_faults();
    rq = read_request();
    EXPECT_EQ(rq.start_pos, 6ull * BLOCK);
    EXPECT_EQ(agent_write(s, rq.token, backup_block(6 * SECTORS_PER_BLOCK)), 65560);
    ASSERT_TRUE(t->wait_done());
    EXPECT_EQ(unit_bytes(unit_of(*t)), backup_block(6 * SECTORS_PER_BLOCK));
    release(unit_of(*t));
}

TEST_F(ChannelTest, ABackgroundFetchIsCountedDownOnceAndQueuedForWriting)
{
    zep_block_unit *bu = new_bu(s, 9 * SECTORS_PER_BLOCK);
    bu->data_ready = BU_BACKGROUND;
    s->core->sess_change_count = 1;
    ASSERT_EQ(add_to_request_list(s, bu), bu);
    kern::fail_user_copy_nth(1);   // the first delivery fails: the count must stay
    request rq{};
    EXPECT_EQ(agent_read(s, &rq), -EACCES);
    EXPECT_EQ(s->core->sess_change_count.load(), 1);
    rq = read_request();
    EXPECT_EQ(agent_write(s, rq.token, backup_block(9 * SECTORS_PER_BLOCK)), 65560);
    EXPECT_EQ(s->core->sess_change_count.load(), 0);
    EXPECT_EQ(s->bu_write_head.load(), bu);
    EXPECT_EQ(bu->len.load(), LEN_NONE);
    EXPECT_EQ(bu->data_ready.load(), nullptr);
    EXPECT_EQ(agent_write(s, rq.token, backup_block(9 * SECTORS_PER_BLOCK)), -1);
    EXPECT_EQ(s->core->sess_change_count.load(), 0);
    EXPECT_EQ(unit_bytes(bu), backup_block(9 * SECTORS_PER_BLOCK));
}

// The agent's buffer has an unreadable page where page `at` of the block ends: the write returns
// the bytes of that page left uncopied, the requester keeps waiting, and the answer can be
// written again.
TEST_F(ChannelTest, AFaultInTheBlockLeavesTheRequestWaitingForARewrite)
{
    constexpr std::size_t PG = 4096;
    constexpr std::uint32_t LEFT = 100;
    constexpr std::uint32_t at = 3;
    const std::size_t span = 32 * PG;
    auto *mem = static_cast<std::uint8_t *>(mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    // The block's page `at` covers [msg + 24 + at*4096, + 4096); its last LEFT bytes are in the
    // protected page.
    std::uint8_t *guard = mem + 8 * PG;
    std::uint8_t *msg = guard - (24 + at * PG + PG - LEFT);
    ASSERT_GE(msg, mem);
    auto t = requester(7);
    const request rq = read_request();
    readbuf hdr{};
    hdr.buf = rq.token;
    std::memcpy(msg, &hdr, sizeof(hdr));
    const std::vector<std::uint8_t> block = backup_block(7 * SECTORS_PER_BLOCK);
    std::memcpy(msg + 24, block.data(), 24 + at * PG + PG - LEFT - 24);
    ASSERT_EQ(mprotect(guard, PG, PROT_NONE), 0);
    EXPECT_EQ(core_write(s, msg, ANSWER_SIZE), static_cast<std::int32_t>(LEFT));
    EXPECT_FALSE(t->done());
    ASSERT_EQ(mprotect(guard, PG, PROT_READ | PROT_WRITE), 0);
    std::memcpy(msg + 24, block.data(), BLOCK);
    EXPECT_EQ(core_write(s, msg, ANSWER_SIZE), 65560);
    ASSERT_TRUE(t->wait_done());
    EXPECT_EQ(unit_bytes(unit_of(*t)), block);
    release(unit_of(*t));
    munmap(mem, span);
}

// Giving up and answering at the same moment: whichever wins, the requester is completed at
// most once and nothing it owned is touched after it left (the sanitizer builds watch the
// memory).
TEST_F(ChannelTest, GivingUpAndAnsweringRaceSafely)
{
    for (int round = 0; round < 40; ++round) {
        zep_set_mb(&s->status, SESS_VOLRESTORE);
        auto t = requester(static_cast<std::uint64_t>(round % 32));
        const request rq = read_request();
        ASSERT_TRUE(t->sleeps(kern::TASK_UNINTERRUPTIBLE));
        session *x = s;
        testsupport::bounded_thread answer([x, rq] {
            return agent_write(x, rq.token, std::vector<std::uint8_t>(BLOCK, 0x42));
        });
        kern::clock_advance(PAST_REQUEST_TIMEOUT);
        ASSERT_TRUE(answer.wait_done());
        ASSERT_TRUE(t->wait_done());
        EXPECT_TRUE(answer.result() == 65560 || answer.result() == -1) << answer.result();
        release(unit_of(*t));
        free_all(s, 0);
        begin_restore(std::vector<bool>(32, true));
    }
}

}  // namespace

namespace {

TEST_F(ChannelTest, CancellingTheCacheWakesTheRequestersStillWaiting)
{
    auto waiting = requester(1);
    const request rq = read_request();
    auto answered = requester(2);
    const request done = read_request();
    ASSERT_EQ(agent_write(s, done.token, backup_block(2 * SECTORS_PER_BLOCK)), 65560);
    ASSERT_TRUE(answered->wait_done());
    zep_block_unit *background = new_bu(s, 3 * SECTORS_PER_BLOCK);
    background->data_ready = BU_BACKGROUND;
    add_to_request_list(s, background);
    request bg{};
    ASSERT_EQ(agent_read(s, &bg), 24);

    zep_reset_status(s);
    cancel_all_cache(s);
    ASSERT_TRUE(waiting->wait_done());
    zep_block_unit *bu = unit_of(*waiting);
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(bu), rq.token);
    EXPECT_EQ(bu->data_ready.load(), nullptr);
    EXPECT_NE(unit_of(*answered)->data_ready.load(), nullptr);   // its requester releases it
    EXPECT_EQ(background->data_ready.load(), BU_BACKGROUND);
    release(bu);
    release(unit_of(*answered));
}

TEST_F(ChannelTest, AWrittenRangeMakesTheCachedBlocksItOverlapsInvalid)
{
    // Idle cached blocks 4..7; a write of 65536 bytes from the middle of block 5 reaches the volume.
    std::vector<zep_block_unit *> cached;
    for (std::uint64_t b = 4; b < 8; ++b) {
        cached.push_back(new_bu(s, b * SECTORS_PER_BLOCK));
    }
    for (zep_block_unit *bu : cached)
        add_to_cache_list(s, bu);
    cached[2]->data_ready = BU_BACKGROUND;   // somebody's: never touched
    zep_block_unit *write = new_bu(s, 5 * SECTORS_PER_BLOCK + 64);
    write->len = 65536;
    abandon_cached_bu(s, write);
    EXPECT_EQ(cached[0]->len.load(), 0u);
    EXPECT_EQ(cached[1]->len.load(), LEN_NONE);
    EXPECT_EQ(cached[2]->len.load(), 0u);
    EXPECT_EQ(cached[3]->len.load(), 0u);
    EXPECT_EQ(find_cache_by_start(s, 5 * SECTORS_PER_BLOCK), nullptr);
    zep_block_unit *kept = find_cache_by_start(s, 4 * SECTORS_PER_BLOCK);
    EXPECT_EQ(kept, cached[0]);
    put_bu(kept);
    cached[2]->data_ready = nullptr;
    add_to_cache_list(s, write);
}

}  // namespace
