// A reader whose fetch times out gives its unit up and resets the session; the reset's command
// unit may be made from any free unit of the cache list, the reader's own among them once the
// agent has dropped it. The reader must not go on with that unit: it fails with -EIO and
// nothing it no longer owns is touched (found by the restore driver's fuzzer as a use after
// free: the reset's command, a duplicate of the release already queued, was freed at once and
// the reader then read it).
#include <gtest/gtest.h>

#include "bmr_dev_fixture.h"

namespace bmrdev {
namespace {

constexpr int PART = 2;

class FetchTimeoutTest : public BmrDevTest {
protected:
    // One maintenance call with credit 2 and room for the journal.
    static long maintain(int fd)
    {
        std::vector<std::uint8_t> bytes(4096);
        std::vector<std::uint32_t> positions(4096);
        journal_record rec{uarg(bytes.data()), uarg(positions.data()), 0, 0};
        readbuf rb{};
        rb.buflen = 2;
        rb.buf = uarg(&rec);
        return ioc(fd, ZEPBMR_IOC_MAINTAIN_BEGIN, &rb);
    }

    static long answer(int fd, const readbuf &rq)
    {
        std::vector<std::uint8_t> msg(ANSWER_SIZE);
        std::memcpy(msg.data(), &rq, sizeof(rq));
        const std::vector<std::uint8_t> block = backup_block(rq.start_pos);
        std::memcpy(msg.data() + sizeof(rq), block.data(), BLOCK);
        return kern::sys_write(fd, msg.data(), ANSWER_SIZE);
    }
};

TEST_F(FetchTimeoutTest, ReaderWhoseFetchTimedOutFailsWithoutTheUnitItGaveUp)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, PART), 0);
    {
        agent_options o;
        o.serve_requests = false;
        syscall_agent agent(fd, backup_block, o);
        ASSERT_EQ(take_restore(fd, PART, bitmap_of({1, 4}, P2_BITMAP), std::vector<std::uint8_t>(P2_BITMAP, 0),
                               nullptr, true),
                  0);
    }

    // A reader of block 1, served: with restore-on-read its block waits on the write list.
    testsupport::bounded_thread first(BLOCK, [&](std::vector<std::uint8_t> &buf) {
        return read_part(PART, 1 * SECTORS_PER_BLOCK, buf.data(), buf.size());
    });
    readbuf rq{};
    ASSERT_EQ(kern::sys_read(fd, &rq, REQUEST_SIZE), static_cast<long>(REQUEST_SIZE));
    ASSERT_EQ(rq.start_pos, 1 * BLOCK);
    ASSERT_EQ(answer(fd, rq), static_cast<long>(ANSWER_SIZE));
    ASSERT_TRUE(first.finish_within(10s, "the reader of block 1"));
    ASSERT_EQ(first.result(), 0);

    // A release queued behind it, so that a reset's command is a duplicate. Its wait ends with
    // the reader's below.
    testsupport::bounded_thread releaser([&] { return attach(fd, PART) ? -100 : release_restore(fd); });
    ASSERT_TRUE(releaser.sleeps(kern::TASK_UNINTERRUPTIBLE));

    // The maintenance thread writes block 1 back and keeps the restore guard while the disk
    // holds the write; a reader of block 4 waits for its fetch.
    disk->hold_completions(true);
    testsupport::bounded_thread maintenance([&] { return maintain(fd); });
    ASSERT_TRUE(disk->wait_held(1));
    testsupport::bounded_thread reader(BLOCK, [&](std::vector<std::uint8_t> &buf) {
        return read_part(PART, 4 * SECTORS_PER_BLOCK, buf.data(), buf.size());
    });
    ASSERT_TRUE(reader.sleeps(kern::TASK_UNINTERRUPTIBLE));

    // The fetch times out: the reader gives its unit up and waits for the guard to reset the
    // session; the agent then reads the request, which nobody waits for any more, and the unit
    // is free for the reset's command.
    kern::clock_advance(REQUEST_TIMEOUT + kern::HZ);
    ASSERT_TRUE(testsupport::eventually([] {
        const std::string log = kern::log_text();
        return log.find("getbackupdata: timeout") != std::string::npos && log.find("qz28.") != std::string::npos;
    }));
    EXPECT_EQ(kern::sys_read(fd, &rq, REQUEST_SIZE), -EAGAIN);

    disk->hold_completions(false);
    disk->release_held();
    ASSERT_TRUE(reader.finish_within(10s, "the reader whose fetch timed out"));
    EXPECT_EQ(reader.result(), -EIO);
    ASSERT_TRUE(maintenance.finish_within(10s, "the maintenance call"));
    EXPECT_EQ(maintenance.result(), -EBUSY);
    ASSERT_TRUE(releaser.finish_within(10s, "the releaser"));
    EXPECT_EQ(raw_block(PART, 1), backup_block(1 * BLOCK));
}

}  // namespace
}  // namespace bmrdev
