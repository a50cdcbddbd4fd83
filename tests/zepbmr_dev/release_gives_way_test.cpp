// The answer to CMD_RELEASE runs the release procedure, which waits to be the session's only
// user; a take whose CMD_INIT handshake failed meanwhile waits to be the only user too, to let
// the volume go. Once the restore is over and nothing is left to write or serve, the release
// gives way: both calls return, and the session takes a restore again (found by the restore
// driver's fuzzer: the two waited for each other for ever).
#include <gtest/gtest.h>

#include "bmr_dev_fixture.h"

namespace bmrdev {
namespace {

constexpr int PART = 2;

class ReleaseGivesWayTest : public BmrDevTest {};

TEST_F(ReleaseGivesWayTest, ReleaseAndAFailedTakeBothReturn)
{
    const int fd = open_bmr();
    const std::vector<std::uint8_t> none(P2_BITMAP, 0);
    testsupport::bounded_thread take([&] {
        return attach(fd, PART) ? -100 : take_restore(fd, PART, bitmap_of({1, 2}, P2_BITMAP), none);
    });
    ASSERT_TRUE(take.sleeps(kern::TASK_UNINTERRUPTIBLE));   // waiting for the agent's CMD_INIT

    // The agent answers a release it was never sent, while the take still waits.
    readbuf ans{};
    ans.start_pos = CMD_RELEASE;
    testsupport::bounded_thread release([&] { return ioc(fd, ZEPBMR_IOC_MAINTAIN_END, &ans); });
    ASSERT_TRUE(release.sleeps(kern::TASK_UNINTERRUPTIBLE));   // waiting to be the only user

    // The release procedure's tries and the handshake's day go by.
    for (int i = 0; i < 100 && !(take.done() && release.done()); ++i) {
        kern::clock_advance(i % 10 == 9 ? REQUEST_TIMEOUT : 11 * kern::HZ);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(release.finish_within(10s, "the release procedure"));
    ASSERT_TRUE(take.finish_within(10s, "the take whose handshake failed"));
    EXPECT_EQ(release.result(), 0);
    EXPECT_EQ(take.result(), -1);

    // Nothing is left stuck: the session takes a restore and ends it.
    ASSERT_EQ(attach(fd, PART), 0);
    agent_options o;
    o.serve_requests = false;
    syscall_agent agent(fd, backup_block, o);
    ASSERT_EQ(take_restore(fd, PART, bitmap_of({1, 2}, P2_BITMAP), none), 0);
    EXPECT_EQ(release_restore(fd), 0);
    agent.stop();
    EXPECT_EQ(agent.errors.load(), 0);
}

}  // namespace
}  // namespace bmrdev
