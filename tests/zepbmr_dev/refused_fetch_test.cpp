// A fetch the agent refuses (FETCH_REFUSED: its backup copy of the block is damaged): the reader
// or writer that waited for the block fails, the block stays to be restored, nothing of the
// refusal reaches the disk, and the restore goes on (other blocks are served, and the same block
// is served once the agent can give it).
#include <gtest/gtest.h>

#include "bmr_dev_fixture.h"

namespace bmrdev {
namespace {

constexpr int PART = 2;

class RefusedFetchTest : public BmrDevTest {
protected:
    // Reads requests until one comes (reads wait up to a second each); false when none does.
    bool next_request(int fd, readbuf *rq)
    {
        for (int i = 0; i < 20; ++i)
            if (kern::sys_read(fd, rq, REQUEST_SIZE) == static_cast<long>(REQUEST_SIZE))
                return true;
        return false;
    }

    // The answer to a request: the backup's block, or the refusal (with a block of bytes that
    // must never be used).
    static long answer(int fd, const readbuf &rq, bool refuse)
    {
        std::vector<std::uint8_t> msg(ANSWER_SIZE, 0xEE);
        const readbuf hdr{rq.start_pos, refuse ? FETCH_REFUSED : rq.buflen, {}, rq.buf};
        std::memcpy(msg.data(), &hdr, sizeof(hdr));
        if (!refuse) {
            const std::vector<std::uint8_t> block = backup_block(rq.start_pos);
            std::memcpy(msg.data() + sizeof(hdr), block.data(), BLOCK);
        }
        return kern::sys_write(fd, msg.data(), ANSWER_SIZE);
    }
};

struct refused_io {
    const char *name;
    bool write;
};

class RefusedIo : public RefusedFetchTest, public ::testing::WithParamInterface<refused_io> {};

TEST_P(RefusedIo, FailsAndTheBlockIsServedOnceTheAgentCanGiveIt)
{
    const bool write = GetParam().write;
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, PART), 0);
    agent_options o;
    o.serve_requests = false;
    syscall_agent agent(fd, backup_block, o);
    ASSERT_EQ(take_restore(fd, PART, bitmap_of({3, 5}, P2_BITMAP), std::vector<std::uint8_t>(P2_BITMAP, 0)), 0);
    const std::vector<std::uint8_t> before = raw_block(PART, 3);
    const std::vector<std::uint8_t> mine(4096, 0x5A);

    auto io = [&](std::vector<std::uint8_t> &buf) {
        return write ? write_part(PART, 3 * SECTORS_PER_BLOCK + 8, mine.data(), mine.size())
                     : read_part(PART, 3 * SECTORS_PER_BLOCK, buf.data(), buf.size());
    };
    testsupport::bounded_thread refused(BLOCK, io);
    readbuf rq{};
    ASSERT_TRUE(next_request(fd, &rq));
    EXPECT_EQ(rq.start_pos, 3 * BLOCK);
    EXPECT_EQ(answer(fd, rq, true), static_cast<long>(ANSWER_SIZE));
    ASSERT_TRUE(refused.finish_within(10s, "the refused I/O"));
    EXPECT_EQ(refused.result(), -EIO);
    EXPECT_EQ(raw_block(PART, 3), before) << "the refusal reached the disk";

    // The restore goes on: another block, and the same one once it can be had.
    testsupport::bounded_thread other(BLOCK, [&](std::vector<std::uint8_t> &buf) {
        return read_part(PART, 5 * SECTORS_PER_BLOCK, buf.data(), buf.size());
    });
    ASSERT_TRUE(next_request(fd, &rq));
    EXPECT_EQ(rq.start_pos, 5 * BLOCK);
    EXPECT_EQ(answer(fd, rq, false), static_cast<long>(ANSWER_SIZE));
    ASSERT_TRUE(other.finish_within(10s, "the reader of another block"));
    EXPECT_EQ(other.result(), 0);
    EXPECT_EQ(other.buf, backup_block(5 * BLOCK));

    testsupport::bounded_thread again(BLOCK, io);
    ASSERT_TRUE(next_request(fd, &rq)) << "the refused block was taken for restored";
    EXPECT_EQ(rq.start_pos, 3 * BLOCK);
    EXPECT_EQ(answer(fd, rq, false), static_cast<long>(ANSWER_SIZE));
    ASSERT_TRUE(again.finish_within(10s, "the I/O once the block can be had"));
    EXPECT_EQ(again.result(), 0);
    std::vector<std::uint8_t> expect = backup_block(3 * BLOCK);
    if (write) {
        std::memcpy(expect.data() + 8 * 512, mine.data(), mine.size());
        EXPECT_EQ(raw_block(PART, 3), expect);
    } else {
        EXPECT_EQ(again.buf, expect);
    }
    EXPECT_EQ(release_restore(fd), 0);
    agent.stop();
    EXPECT_EQ(agent.errors.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(ReadOrWrite, RefusedIo, ::testing::Values(refused_io{"read", false}, refused_io{"write", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bmrdev
