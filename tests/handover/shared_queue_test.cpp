// The disk's one queue carries every volume of the disk: the hand-over at the end of one
// volume's restore gives the queue to the snapshot driver with the restore driver's hook for all
// of them. A volume the restore driver only tracks then sees no more writes; its tracking must
// not go on into its next snapshot as though it had seen them all, and that snapshot must not
// show a write made after its instant.
#include "tests/handover/handover_fixture.h"

namespace handover {
namespace {

constexpr int TRACKED = 1;
constexpr int RESTORED = 2;
constexpr std::int32_t SNAPSHOT_READONLY = 1;
constexpr std::uint64_t BLOCK_WRITTEN = 3;

std::vector<std::uint8_t> none(int partno) { return std::vector<std::uint8_t>(bitmap_len(partno), 0); }

class SharedQueueTest : public HandoverTest {
protected:
    void TearDown() override
    {
        restorer.reset();
        tracker.reset();
        HandoverTest::TearDown();
    }

    // A snapshot of the tracked volume through the restore driver: its record, or a failed test.
    zepbmr::volinfo take_snapshot(int fd)
    {
        zepbmr::volinfo vi{};
        vi.mode = SNAPSHOT_READONLY;
        EXPECT_EQ(ioc(fd, zepbmr::ZEPBMR_IOC_TAKE_SNAPSHOT, &vi), 0);
        return vi;
    }

    std::vector<std::uint8_t> read_snapshot_block(const zepbmr::volinfo &vi, std::uint64_t block, int *result)
    {
        std::vector<std::uint8_t> v(BLOCK);
        *result = testsupport::read_dev(kern::MKDEV(vi.zepssbd_major, vi.zepssbd_minor), block * SECTORS_PER_BLOCK,
                                        v.data(), v.size());
        return v;
    }

    std::unique_ptr<keeping_agent> tracker, restorer;
};

TEST_F(SharedQueueTest, AHandOverEndsTheTrackingOfAnotherVolumeOfTheDisk)
{
    ASSERT_NO_FATAL_FAILURE(fill_old(TRACKED, 16 * SECTORS_PER_BLOCK));
    // The restore driver tracks partition 1: a snapshot released as backed up, its release notice
    // left unanswered (an answer would end the tracking).
    const int fd_t = open_bmr();
    ASSERT_EQ(attach(fd_t, TRACKED), 0);
    keeping_options quiet;
    quiet.answer_releases = false;
    tracker = std::make_unique<keeping_agent>(fd_t, none(TRACKED), none(TRACKED), quiet);
    take_snapshot(fd_t);
    zepbmr::resultinfo done{};
    done.result = zepbmr::RESULT_BACKUP_DONE;
    ASSERT_EQ(ioc(fd_t, zepbmr::ZEPBMR_IOC_RELEASE_SNAPSHOT, &done), 0);

    // Partition 2 is restored (nothing left to restore: the sweep ends the restore at once) and
    // its queue, the disk's, handed over.
    const int fd_r = open_bmr();
    ASSERT_EQ(attach(fd_r, RESTORED), 0);
    ASSERT_EQ(set_autorecovery(fd_r, 1), 0);
    restorer = std::make_unique<keeping_agent>(fd_r, none(RESTORED), none(RESTORED));
    ASSERT_EQ(take_restore(fd_r, RESTORED, none(RESTORED)), 0);
    ASSERT_TRUE(eventually_pushing([&] { return restorer->release_answered_at.load() != 0; }));
    const end_result handed = end_volrestore(fd_r, 4);
    ASSERT_EQ(handed.result, 0);
    ASSERT_NE(queue_fn(), zepbmr::zepctl_request);

    // A write to the tracked volume, the next snapshot, and a write after its instant.
    const std::vector<std::uint8_t> before = old_range(TRACKED, BLOCK_WRITTEN * SECTORS_PER_BLOCK, BLOCK);
    const std::vector<std::uint8_t> first = testsupport::tag_pattern(4096, 0x61);
    ASSERT_EQ(write_part(TRACKED, BLOCK_WRITTEN * SECTORS_PER_BLOCK, first.data(), first.size()), 0);
    const zepbmr::volinfo vi = take_snapshot(fd_t);
    if (vi.mode == zepbmr::VOLMODE_INCREMENT) {
        const std::vector<std::uint8_t> changed = bmr_increment(fd_t, TRACKED);
        EXPECT_TRUE(bit(changed, BLOCK_WRITTEN)) << "the tracking went on past a write it did not see";
    }
    std::vector<std::uint8_t> instant = before;
    std::copy(first.begin(), first.end(), instant.begin());
    const std::vector<std::uint8_t> second = testsupport::tag_pattern(8192, 0x62);
    ASSERT_EQ(write_part(TRACKED, BLOCK_WRITTEN * SECTORS_PER_BLOCK, second.data(), second.size()), 0);
    int read = 0;
    const std::vector<std::uint8_t> got = read_snapshot_block(vi, BLOCK_WRITTEN, &read);
    EXPECT_TRUE(read != 0 || got == instant) << "the snapshot shows a write made after its instant";

    restorer.reset();
    tracker.reset();
    EXPECT_EQ(ioc(fd_r, zepbmr::ZEPBMR_IOC_EXIT_DEV), 0);
    EXPECT_EQ(ioc(fd_t, zepbmr::ZEPBMR_IOC_EXIT_DEV), 0);
}

}  // namespace
}  // namespace handover
