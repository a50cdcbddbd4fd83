// A live restore interrupted and taken again from its saved bitmaps. The disk keeps writes in a
// volatile cache, as real disks do. Writers write while the agent sweeps and saves the bitmaps
// now and then; after a last save the sweep goes on for a random while, then the host loses its
// power: the agent is gone, the session torn down, and the disk keeps only what was durable. A new
// session takes the restore again with the bitmaps the save area names and finishes it: the volume
// then holds, sector by sector, the backup overlaid with every write completed before the save,
// and the blocks the saved bitmaps counted as restored are not fetched again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/polling.h"
#include "tests/zepbmr/resume_fixture.h"

using namespace resumetest;

namespace {

class ResumeTest : public ResumeFixture, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(ResumeTest, ARestoreCutByAPowerLossFinishesFromItsSavedBitmaps)
{
    std::mt19937_64 rng(GetParam());
    std::vector<bool> unrestored;
    ASSERT_NO_FATAL_FAILURE(restore_some_blocks(rng, &unrestored));
    ASSERT_EQ(init_dev(disk->devt(1), &s), 0);
    std::uint64_t fetched_before = 0;
    {
        restore_agent agent(s, {.credit = 2, .answerers = 2, .max_delay_us = 20000, .max_pause_us = 1000, .seed = rng()});
        agent.start_bitmaps(bitmap_of(unrestored, L), std::vector<std::uint8_t>(L, 0));
        ASSERT_EQ(take_restore(s, bitmap_of(unrestored, L), std::vector<std::uint8_t>(L, 0), false), 0);
        ASSERT_EQ(bind_save_area(), 0);
        std::atomic<bool> stop{false};
        {
            const std::uint64_t writer_seed = rng();
            std::thread writer([&] { write_until(stop, writer_seed); });
            int count = 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30 + rng() % 120);
            while (std::chrono::steady_clock::now() < until && s->status.load() == SESS_VOLRESTORE) {
                EXPECT_EQ(save(count++), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            stop = true;
            writer.join();
            if (s->status.load() != SESS_VOLRESTORE)
                GTEST_SKIP() << "the sweep ended before the cut";
            EXPECT_EQ(save(count++), 0);
        }
        // The sweep goes on, its writes in the disk's cache, until the power goes.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
        fetched_before = agent.answered.load();
        agent.stop();
        disk->power_cut(rng());
        save_disk->power_cut(rng());
    }
    detach();

    std::vector<std::uint8_t> bd, inc;
    ASSERT_TRUE(saved_bitmaps(*save_disk, &bd, &inc));
    std::uint64_t left = 0;
    for (std::uint64_t b = 0; b < BLOCKS; ++b)
        left += bd[b / 8] >> (b % 8) & 1;
    ASSERT_EQ(init_dev(disk->devt(1), &s), 0);
    {
        restore_agent agent(s, {.credit = 2, .answerers = 2, .max_delay_us = 200, .seed = rng()});
        agent.start_bitmaps(bd, inc);
        ASSERT_EQ(take_restore(s, bd, inc, false), 0);
        ASSERT_TRUE(testsupport::eventually([&] { return s->status.load() == SESS_INIT; }, std::chrono::seconds(30)));
        agent.stop();
        EXPECT_LE(agent.answered.load(), left) << "blocks the saved bitmaps counted as restored were fetched again";
        EXPECT_EQ(agent.errors.load(), 0);
    }
    std::printf("fetched %llu before the cut, %llu blocks left by the saved bitmaps\n",
                static_cast<unsigned long long>(fetched_before), static_cast<unsigned long long>(left));

    std::vector<std::uint8_t> volume(VOLUME_LEN * SECTOR_SIZE);
    ASSERT_TRUE(disk->read_raw(VOLUME_START * SECTOR_SIZE, volume.data(), volume.size()));
    for (std::uint64_t x = 0; x < VOLUME_LEN; ++x) {
        const std::uint8_t *p = volume.data() + x * SECTOR_SIZE;
        for (std::uint32_t i = 0; i < SECTOR_SIZE; ++i) {
            const std::uint8_t want = completed[x] ? written_byte(x, completed[x], i) : backup_byte(x * SECTOR_SIZE + i);
            ASSERT_EQ(p[i], want) << "sector " << x << " byte " << i << " (version " << completed[x] << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ResumeTest, ::testing::Values(1, 2, 3, 4, 5, 6));

}  // namespace
