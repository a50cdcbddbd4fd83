// A live restore driven entirely through the control device, the way the agent drives it: the
// fixture's agent answers the fetches, the maintenance loop completes the handshake and the
// release, and readers of the volume see the backup's blocks for the blocks still to restore.
#include "tests/zepbmr_dev/bmr_dev_fixture.h"

namespace bmrdev {
namespace {

class RoundTripTest : public BmrDevTest {};

// Restore on read: the block fetched for the reader is also written to the volume by the
// maintenance thread before the release ends the restore.
TEST_F(RoundTripTest, ReadsOfUnrestoredBlocksComeFromTheBackupAndTheReleaseEndsTheRestore)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    const std::vector<std::uint8_t> disk_before = raw_block(2, 4);
    syscall_agent agent(fd, backup_block);
    readbuf back{};
    ASSERT_EQ(take_restore(fd, 2, bitmap_of({3}, P2_BITMAP), std::vector<std::uint8_t>(P2_BITMAP, 0), &back,
                           /*save_for_read=*/true),
              0);
    EXPECT_EQ(agent.inits.load(), 1);

    // Block 3 is still to restore: the reader gets the backup's block, fetched by the agent.
    EXPECT_EQ(read_block(2, 3), backup_block(3 * BLOCK));
    EXPECT_TRUE(testsupport::eventually([&] { return agent.answered.load() >= 1; })) << "the agent's answer was taken";
    // Block 4 is restored already: the reader gets the disk's block.
    EXPECT_EQ(read_block(2, 4), disk_before);

    EXPECT_EQ(release_restore(fd), 0);
    EXPECT_EQ(agent.releases.load(), 1);
    agent.stop();
    EXPECT_EQ(agent.errors.load(), 0);
    // The block fetched for the reader was written to the disk; the untouched one is as it was.
    EXPECT_EQ(raw_block(2, 3), backup_block(3 * BLOCK));
    EXPECT_EQ(raw_block(2, 4), disk_before);
}

}  // namespace
}  // namespace bmrdev
