// An agent that stops reading its data channel: once the driver's queue is full, a writer waits;
// after 30 s without a read by the agent (driven by the stand-in clock, not by sleeping) the
// driver stops serving snapshots and lets the writer go. Writes from then on are neither
// preserved nor marked, so the cycle cannot count: the backup fails, and the next one is a full
// backup that restores correctly (never an incremental one that silently lacks those writes).
#include "agent_fixture.h"

#include <condition_variable>
#include <mutex>

#include "kern/time.h"
#include "tests/support/probes.h"

namespace agenttest {
namespace {

// A gate the backup's progress callback stops at until the test opens it.
class Gate {
public:
    void arrive_and_wait()
    {
        std::unique_lock<std::mutex> lock(mu_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    bool wait_arrived(int ms)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return arrived_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool arrived_ = false, open_ = false;
};

struct StallCase {
    const char *name;
    bool stall_after_all_blocks_read;   // the stop comes after the last read, before the release
};

class StalledAgentTest : public AgentTest, public ::testing::WithParamInterface<StallCase> {};

constexpr std::int32_t DEPTH = 2;

TEST_P(StalledAgentTest, DriverStopsServingWithoutHoldingWritersAndNextBackupIsFull)
{
    const int part = 1;
    AgentConfig cfg;
    cfg.queue_depth = DEPTH;
    ProtectedVolume &v = protect(part, "store", cfg);
    Bytes oracle;
    BackupReport r = backup_with_oracle(v, part, &oracle);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(write_block(part, 20, 0x20), 0);

    // The agent hangs: its reader takes the notice of the take and then reads nothing more,
    // and the backup stops at its gate.
    v.hold_reader(true);
    Gate gate;
    BackupOptions opt;
    opt.force_full = true;   // many blocks to read, so the gate can stand before the last one
    opt.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (done == (GetParam().stall_after_all_blocks_read ? total : 1))
            gate.arrive_and_wait();
        return true;
    };
    BackupReport stalled;
    std::thread backup([&] { stalled = v.backup(opt); });
    ASSERT_TRUE(gate.wait_arrived(10000));

    // Writers preserve DEPTH blocks; the next one waits for the agent.
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (std::uint64_t b = 30; b < 30 + DEPTH + 1; ++b) {
            EXPECT_EQ(write_block(part, b, static_cast<std::uint8_t>(b)), 0);
            ++written;
        }
    });
    const auto t_wait = std::chrono::steady_clock::now();
    while (written.load() < DEPTH && std::chrono::steady_clock::now() - t_wait < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(written.load(), DEPTH);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(written.load(), DEPTH) << "a writer went past a full queue";

    // 30 s pass without a read by the agent: the writer is let go at once.
    kern::clock_advance(30 * kern::HZ + 1);
    const auto t_free = std::chrono::steady_clock::now();
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t_free, std::chrono::seconds(5));
    EXPECT_EQ(written.load(), DEPTH + 1);
    EXPECT_TRUE(kern::log_contains("Zepagent is not active within 30s"));

    // These writes are no longer tracked by the driver.
    ASSERT_EQ(write_block(part, 50, 0x50), 0);
    ASSERT_EQ(write_at(part, 60 * BLOCK_SIZE, 2 * BLOCK_SIZE, 0x60), 0);

    v.hold_reader(false);
    gate.open();
    backup.join();
    EXPECT_FALSE(stalled.ok);
    EXPECT_TRUE(stalled.chain_restarted);
    EXPECT_EQ(stalled.release_result, zepctl::RESULT_RESET);
    EXPECT_EQ(v.store().list().size(), 1u);

    // The next backup starts a new chain with a full backup, and it is right.
    r = backup_with_oracle(v, part, &oracle);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, BackupKind::full);
    EXPECT_TRUE(restore(v.store(), r.uuid) == oracle);

    // The snapshot service works again: an incremental backup follows and is right too.
    ASSERT_EQ(write_block(part, 50, 0x55), 0);
    r = backup_with_oracle(v, part, &oracle);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, BackupKind::incremental);
    EXPECT_EQ(r.changed_blocks, 1u);
    EXPECT_TRUE(restore(v.store(), r.uuid) == oracle);
}

INSTANTIATE_TEST_SUITE_P(When, StalledAgentTest,
                         ::testing::Values(StallCase{"WhileTheBackupReads", false},
                                           StallCase{"AfterTheLastRead", true}),
                         [](const ::testing::TestParamInfo<StallCase> &i) { return std::string(i.param.name); });

// A new session's agent has never read, and the driver takes such an agent for dead as soon as a
// writer waits on a full queue. Writers run again right after the take, while the reader thread
// may not have had the processor yet: the agent must count as active from the start of its cycle.
TEST_F(AgentTest, TheAgentCountsAsActiveBeforeItsReaderFirstReads)
{
    const int part = 1;
    AgentConfig cfg;
    cfg.queue_depth = DEPTH;
    ProtectedVolume &v = protect(part, "store", cfg);
    unsigned long active = 0, now = 0;
    BackupOptions opt;
    opt.after_take = [&](const zepctl::volinfo &) {
        zepctl::session *s = testsupport::find_session(part_dev(part));
        ASSERT_NE(s, nullptr);
        active = s->time_active;
        now = kern::jiffies;
    };
    const BackupReport r = v.backup(opt);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(active, 0u) << "the agent had never read when the writers went on";
    EXPECT_LE(now - active, static_cast<unsigned long>(kern::HZ));
}

}  // namespace
}  // namespace agenttest
