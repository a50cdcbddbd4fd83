// Backups of live volumes: every point in time, restored from its chain, equals the volume's
// contents at the snapshot instant while writers keep writing, and the driver's memory stays
// bounded by the queue depth the agent set.
#include "agent_fixture.h"

namespace agenttest {
namespace {

struct LiveCase {
    const char *name;
    bool read_preserved_directly;   // false: every preserved block is asked back through the driver
    std::size_t read_chunk;         // bytes per snapshot-device read
    std::size_t preserved_memory;   // small: preserved blocks spill to a file
};

class LiveBackupTest : public AgentTest, public ::testing::WithParamInterface<LiveCase> {};

constexpr std::int32_t DEPTH = 4;
constexpr int WRITERS_PER_VOLUME = 2;
constexpr int CYCLES = 3;

TEST_P(LiveBackupTest, EveryPointInTimeRestoresUnderConcurrentWrites)
{
    const LiveCase &c = GetParam();
    AgentConfig cfg;
    cfg.queue_depth = DEPTH;
    cfg.read_chunk = c.read_chunk;
    cfg.preserved_memory = c.preserved_memory;

    ProtectedVolume *vols[2] = {&protect(1, "store1", cfg), &protect(2, "store2", cfg)};
    std::unique_ptr<Workload> writers[2];
    for (int p = 1; p <= 2; ++p) {
        WorkloadConfig wc;
        wc.dev = part_dev(p);
        wc.volume_bytes = part_bytes(p);
        wc.threads = WRITERS_PER_VOLUME;
        wc.max_io = 3 * BLOCK_SIZE;   // writes that cross block boundaries
        wc.hot_fraction = 0.5;
        wc.seed = static_cast<std::uint64_t>(p);
        wc.pause_us = 50;
        writers[p - 1] = std::make_unique<Workload>(wc);
        writers[p - 1]->start();
    }

    struct Point {
        int part;
        Uuid uuid;
        Bytes oracle;
    };
    std::vector<Point> points;
    std::uint64_t preserved = 0, asked = 0, spilled = 0;
    BlockUnitSampler sampler;
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        for (int p = 1; p <= 2; ++p) {
            Point pt{p, {}, {}};
            BackupOptions opt;
            opt.read_preserved_directly = c.read_preserved_directly;
            // Right after the take the agent stops reading for a moment while a burst of writes
            // to unchanged blocks comes in: the writers press against the queue depth. Then it
            // reads again and takes the burst, which the backup later needs back.
            // A volume's first snapshot binds it and hooks the disk's queue; the driver does part
            // of that without the lock its status files and its request hook read under, so the
            // sampler and the other partition's writers (same disk queue) stand still meanwhile.
            bool sampler_held = cycle == 0;
            Workload *other = writers[2 - p].get();
            if (sampler_held) {
                sampler.pause();
                other->pause();
            }
            opt.after_take = [&, p](const zepctl::volinfo &) {
                if (sampler_held) {
                    sampler.resume();
                    other->resume();
                    sampler_held = false;
                }
                ProtectedVolume &v = *vols[p - 1];
                v.hold_reader(true);
                std::thread burst([&, p] {
                    for (std::uint64_t b = 1; b < 1 + 6 * DEPTH; b += 2)
                        EXPECT_EQ(write_block(p, b, static_cast<std::uint8_t>(cycle * 16 + b)), 0);
                });
                auto wait_for = [](auto cond) {
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (!cond() && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return cond();
                };
                EXPECT_TRUE(wait_for([] { return read_driver_memory().bu_count >= DEPTH; }));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                v.hold_reader(false);
                burst.join();
                EXPECT_TRUE(wait_for([] { return read_driver_memory().bu_count <= 2 * WRITERS_PER_VOLUME + 1; }));
            };
            const BackupReport r = backup_with_oracle(*vols[p - 1], p, &pt.oracle, opt, writers[p - 1].get());
            if (sampler_held) {
                sampler.resume();
                other->resume();
            }
            ASSERT_TRUE(r.ok) << "cycle " << cycle << " sda" << p << ": " << r.error;
            EXPECT_EQ(r.kind, cycle == 0 ? BackupKind::full : BackupKind::incremental) << r.full_reason;
            EXPECT_EQ(r.release_result, zepctl::RESULT_BACKUP_DONE);
            EXPECT_EQ(r.release_ret, 0);
            EXPECT_EQ(r.unanswered_requests, 0u);
            preserved += r.preserved_blocks;
            asked += r.data_requests;
            spilled += r.preserved.spilled;
            pt.uuid = r.uuid;
            points.push_back(std::move(pt));
        }
    }
    sampler.stop();
    for (auto &w : writers) {
        w->stop();
        EXPECT_EQ(w->errors(), 0u);
        EXPECT_GT(w->writes(), 0u);
    }

    for (const Point &pt : points) {
        const Bytes restored = restore(vols[pt.part - 1]->store(), pt.uuid);
        EXPECT_TRUE(restored == pt.oracle) << "sda" << pt.part << " backup " << pt.uuid.hex() << ": "
                                           << first_difference(restored, pt.oracle);
    }
    for (ProtectedVolume *v : vols) {
        const VerifyResult vr = v->store().verify();
        EXPECT_TRUE(vr.ok);
        EXPECT_EQ(vr.backups.size(), static_cast<std::size_t>(CYCLES));
    }

    EXPECT_GT(preserved, 0u);
    if (!c.read_preserved_directly) {
        EXPECT_GT(asked, 0u) << "no preserved block was asked back: the request path went untested";
    }
    if (c.preserved_memory < 4 * BLOCK_SIZE) {
        EXPECT_GT(spilled, 0u);
    }
    // Each writer may hold one block unit beyond the depth while it passes the depth check at the
    // same moment as another, the snapshot reader one, and the driver's one-block cache one.
    const std::uint64_t bound = DEPTH + 2 * WRITERS_PER_VOLUME + 2;
    EXPECT_GT(sampler.samples(), 0u);
    EXPECT_LE(sampler.max(), bound) << "the driver held more block units than the queue depth allows";
    RecordProperty("max_block_units", static_cast<int>(sampler.max()));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, LiveBackupTest,
    ::testing::Values(LiveCase{"PreservedBlocksFromTheAgentStore", true, 65536, 64u << 20},
                      LiveCase{"PreservedBlocksAskedBackThroughTheDriver", false, 65536, 64u << 20},
                      LiveCase{"MultiBlockReadsAndSpilledStore", false, 4 * 65536, 2 * 65536}),
    [](const ::testing::TestParamInfo<LiveCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace agenttest
