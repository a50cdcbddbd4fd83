// Calls that wait to be the session's only user, to end a restore or let the volume go, never
// wait for each other: the answer to CMD_RELEASE runs the release procedure, which gives way
// once the restore is over and nothing is left to write or serve; and a caller that finds
// another one waiting already gives way at once. Both calls return, and the session takes a
// restore again (found by the restore driver's fuzzer: each pair waited for each other for ever).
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

// A take lets the leftovers of a reset restore go, waiting for a save of the bitmaps the disk
// holds; the agent's answer to the reset's CMD_RELEASE would let them go too.
TEST_F(ReleaseGivesWayTest, ASecondCallerWaitingToLetTheVolumeGoGivesWay)
{
    const int fd = open_bmr();
    const std::vector<std::uint8_t> none(P2_BITMAP, 0);
    kern::sim_disk *save = add_disk("sdb", 64);
    agent_thread owner;
    ASSERT_EQ(owner.run([&] { return attach(fd, PART); }), 0);
    const bitmaprange extents[2] = {{0, 4096, {}}, {0, BITMAPRANGE_END, {}}};
    readbuf area{std::uint64_t{save->major()} << 32, sizeof(extents), {}, uarg(extents)};
    ASSERT_EQ(owner.run([&] { return ioc(fd, ZEPBMR_IOC_SET_BITMAPRANGE, &area); }), 0);
    {
        agent_options o;
        o.serve_requests = false;
        syscall_agent agent(fd, backup_block, o);
        ASSERT_EQ(owner.run([&] { return take_restore(fd, PART, bitmap_of({1}, P2_BITMAP), none); }), 0);
    }
    save->hold_completions(true);
    const std::int32_t count = 0;
    testsupport::bounded_thread saving([&] { return ioc(fd, ZEPBMR_IOC_SAVE_BITMAP, &count); });
    ASSERT_TRUE(save->wait_held(1));
    const resultinfo reset{RESULT_RESET, {}};
    ASSERT_EQ(owner.run([&] { return ioc(fd, ZEPBMR_IOC_RELEASE_SNAPSHOT, &reset); }), 0);

    testsupport::bounded_thread take([&] {
        return attach(fd, PART) ? -100 : take_restore(fd, PART, bitmap_of({1}, P2_BITMAP), none);
    });
    ASSERT_TRUE(take.sleeps(kern::TASK_UNINTERRUPTIBLE));   // waiting to be the only user
    readbuf ans{};
    ans.start_pos = CMD_RELEASE;
    testsupport::bounded_thread answer([&] { return ioc(fd, ZEPBMR_IOC_MAINTAIN_END, &ans); });
    ASSERT_TRUE(answer.finish_within(10s, "the answer to the reset's CMD_RELEASE"));
    EXPECT_EQ(answer.result(), 0);

    save->hold_completions(false);
    save->release_held();
    ASSERT_TRUE(saving.finish_within(10s, "the save"));
    agent_options o;
    o.serve_requests = false;
    syscall_agent agent(fd, backup_block, o);
    ASSERT_TRUE(take.finish_within(10s, "the take"));
    EXPECT_EQ(take.result(), 0);
    ASSERT_EQ(attach(fd, PART), 0);
    EXPECT_EQ(release_restore(fd), 0);
    agent.stop();
    EXPECT_EQ(agent.errors.load(), 0);
}

}  // namespace
}  // namespace bmrdev
