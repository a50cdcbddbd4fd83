// A disk that cannot read a block the driver must preserve before a write lands on it, during a
// backup by the agent. The driver gives the snapshot up (its session returns to SESS_INIT) and
// lets the write through; the running backup fails and leaves nothing half-written in the store,
// and the next backup is a full one that restores to the volume as it was at its own snapshot.
// A block preserved before the disk went bad needs no read: that backup goes on and is right.
#include "fault_fixture.h"

namespace faulttest {
namespace {

constexpr int PART = 1;
constexpr std::uint64_t BAD = 9;   // the block the disk cannot read
constexpr std::uint32_t SESS_INIT = zepctl::SESS_INIT;
constexpr std::uint32_t SESS_SNAPSHOT = zepctl::SESS_SNAPSHOT;
constexpr std::uint32_t REQ_TAKEN = zepctl::REQ_TAKEN;

// A field of the volume's session in the driver's status view.
long long session_field(const char *label)
{
    return status_value(read_proc_file(std::string(PROC_DIR) + "/sess_info"), label);
}

// What is on the way to the block the disk cannot read.
enum class Lead {
    nothing,                 // it is the first block the snapshot preserves
    blocks_taken,            // other blocks were preserved and the agent took them
    neighbour_in_same_write, // the write starts in the block before, which it preserves
    bad_block_preserved,     // the block itself was preserved before the disk went bad
};

struct ReadErrorCase {
    const char *name;
    Lead lead;
};

void PrintTo(const ReadErrorCase &c, std::ostream *os) { *os << c.name; }

class ReadError : public FaultTest, public ::testing::WithParamInterface<ReadErrorCase> {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        ASSERT_EQ(load(), 0);
        ASSERT_EQ(enable_status_output(), 0);
        vol = std::make_unique<ProtectedVolume>(part_dev(PART), BackupStore(tmp / "store"));
        ASSERT_EQ(vol->open(), 0) << vol->error();
        Bytes oracle;
        const BackupReport r = backup_with(*vol, PART, &oracle);
        ASSERT_TRUE(r.ok) << r.error;
        // The blocks the next (incremental) backup reads, BAD among them.
        for (std::uint64_t b : {0, 1, 2, 9, 12, 13})
            ASSERT_EQ(write_at(PART, b * BLOCK_SIZE, 4096, static_cast<std::uint8_t>(b)), 0);
    }

    void TearDown() override
    {
        if (vol)
            vol->close(true);
        vol.reset();
        FaultTest::TearDown();
    }

    // Writes 4 KiB into block b and waits until the agent has taken what the write preserved.
    void write_and_let_the_agent_take(std::uint64_t b, std::uint8_t tag)
    {
        ASSERT_EQ(write_at(PART, b * BLOCK_SIZE + 8192, 4096, tag), 0);
        EXPECT_TRUE(eventually([&] { return session_units(part_dev(PART)) == 0; }))
            << "the agent did not take the preserved block";
    }

    std::unique_ptr<ProtectedVolume> vol;
};

TEST_P(ReadError, SessionIsGivenUpWriteLandsAndNextBackupIsFull)
{
    const ReadErrorCase &c = GetParam();
    const bool survives = c.lead == Lead::bad_block_preserved;
    // The write that meets the bad block: it starts 4 KiB before the block when the neighbour
    // is to be preserved by the same write.
    const bool spans = c.lead == Lead::neighbour_in_same_write;
    const std::uint64_t offset = spans ? BAD * BLOCK_SIZE - 4096 : BAD * BLOCK_SIZE + 16384;
    const std::size_t len = spans ? 8192 : 4096;
    long long status_after_write = -1;
    int write_result = -1;
    kern::disk_counters traffic;

    auto during = [&] {
        switch (c.lead) {
        case Lead::nothing: break;
        case Lead::blocks_taken:
            write_and_let_the_agent_take(5, 0x55);
            write_and_let_the_agent_take(6, 0x66);
            break;
        case Lead::neighbour_in_same_write: break;
        case Lead::bad_block_preserved: write_and_let_the_agent_take(BAD, 0x99); break;
        }
        disk->reset_counters();
        disk->inject_error(kern::REQ_OP_READ, P1_START + BAD * 128, 128);
        write_result = write_at(PART, offset, len, 0xE1);
        traffic = disk->counters();
        status_after_write = session_field("status");
    };
    Bytes oracle;
    BackupReport r = backup_with(*vol, PART, &oracle, 2, during);
    disk->clear_errors();

    EXPECT_EQ(write_result, 0) << "the driver never refuses a write";
    EXPECT_TRUE(on_disk(PART, offset, len, 0xE1)) << "the write did not reach the disk";
    if (survives) {
        EXPECT_EQ(status_after_write, SESS_SNAPSHOT);
        EXPECT_EQ(traffic.reads, 0u) << "a block already preserved was read again";
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.kind, BackupKind::incremental) << r.full_reason;
        EXPECT_GE(r.data_requests, 1u) << "the preserved block did not come back from the agent";
        EXPECT_TRUE(restore(vol->store(), r.uuid) == oracle);
        expect_whole_backups(vol->store(), 2);
    } else {
        EXPECT_EQ(status_after_write, SESS_INIT);
        // One failed preserving read; before it, the preserving read of the neighbour.
        EXPECT_EQ(traffic.errors, 1u);
        EXPECT_EQ(traffic.reads, spans ? 2u : 1u);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
        EXPECT_TRUE(r.chain_restarted);
        expect_whole_backups(vol->store(), 1);
    }

    // The next backup: full when the session was given up, and right in every case.
    r = backup_with(*vol, PART, &oracle);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, survives ? BackupKind::incremental : BackupKind::full) << r.full_reason;
    EXPECT_TRUE(restore(vol->store(), r.uuid) == oracle);
    expect_whole_backups(vol->store(), survives ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadError,
    ::testing::Values(ReadErrorCase{"FirstPreservedBlock", Lead::nothing},
                      ReadErrorCase{"AfterBlocksTheAgentTook", Lead::blocks_taken},
                      ReadErrorCase{"SecondBlockOfAWriteWhoseFirstIsQueued", Lead::neighbour_in_same_write},
                      ReadErrorCase{"BlockPreservedBeforeTheDiskWentBad", Lead::bad_block_preserved}),
    [](const ::testing::TestParamInfo<ReadErrorCase> &i) { return std::string(i.param.name); });

// A read of the snapshot device waits for the agent to give back a preserved block when a write
// elsewhere finds its block unreadable. The snapshot is gone: the waiting read must fail at once
// (and the agent's answer be refused), not wait for the agent's 600 s time-out.
TEST_F(ReadError, SnapshotReadWaitingForTheAgentEndsWhenTheSnapshotIsGivenUp)
{
    constexpr std::uint64_t OTHER_BAD = 14;
    // BAD is read back through a data request, which the agent's reader takes and then holds.
    auto during = [&] {
        write_and_let_the_agent_take(BAD, 0x99);
        vol->hold_reader(true);
    };
    Bytes oracle;
    BackupReport r;
    bounded_thread backup([&] { r = backup_with(*vol, PART, &oracle, 1, during); });
    const bool requested = eventually([&] { return session_field("request_status") == REQ_TAKEN; }, 10s);
    EXPECT_TRUE(requested) << "the snapshot never asked the agent for the block";

    disk->inject_error(kern::REQ_OP_READ, P1_START + OTHER_BAD * 128, 128);
    EXPECT_EQ(write_at(PART, OTHER_BAD * BLOCK_SIZE, 4096, 0xE2), 0);
    EXPECT_EQ(session_field("status"), SESS_INIT);
    vol->hold_reader(false);

    EXPECT_TRUE(backup.finish_within(5s, "a snapshot read waiting for the agent after the snapshot was given up"));
    disk->clear_errors();
    EXPECT_TRUE(on_disk(PART, OTHER_BAD * BLOCK_SIZE, 4096, 0xE2));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.chain_restarted);
    expect_whole_backups(vol->store(), 1);

    r = backup_with(*vol, PART, &oracle);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, BackupKind::full) << r.full_reason;
    EXPECT_TRUE(restore(vol->store(), r.uuid) == oracle);
}

}  // namespace
}  // namespace faulttest
