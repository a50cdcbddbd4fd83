// The chain of backups: an incremental backup is made only when the driver's changed blocks are
// relative to the store's last backup; otherwise the agent falls back to a full backup. A failed
// backup keeps its changed blocks for the next incremental one.
#include "agent_fixture.h"

namespace agenttest {
namespace {

// What happens to the chain between a good backup and the next one.
enum class Break { none, agent_restarted, store_lost_last_backup, other_store_advanced_driver, session_reset, session_reinstalled };

struct ChainCase {
    const char *name;
    Break event;
    bool expect_incremental;   // the next backup may go on from the chain
};

class ChainTest : public AgentTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTest, NextBackupIsIncrementalOnlyWhenTheChainHolds)
{
    const ChainCase &c = GetParam();
    const int part = 2;
    ProtectedVolume *v = &protect(part, "store");
    Bytes oracle;

    BackupReport r = backup_with_oracle(*v, part, &oracle);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.kind, BackupKind::full);
    ASSERT_EQ(write_block(part, 3, 0x31), 0);
    r = backup_with_oracle(*v, part, &oracle);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.kind, BackupKind::incremental);
    const Uuid second = r.uuid;

    // Writes before and after the event: the next backup must hold both.
    ASSERT_EQ(write_block(part, 5, 0x51), 0);
    switch (c.event) {
    case Break::none:
        break;
    case Break::agent_restarted:   // the agent goes away, the driver keeps tracking
        v->close(false);
        v = &protect(part, "store");
        EXPECT_FALSE(v->installed_session());
        break;
    case Break::store_lost_last_backup:
        ASSERT_TRUE(v->store().remove(second));
        break;
    case Break::other_store_advanced_driver: {   // another agent backs the volume up to its own store
        v->close(false);
        ProtectedVolume &other = protect(part, "other-store");
        Bytes other_oracle;
        const BackupReport o = backup_with_oracle(other, part, &other_oracle);
        ASSERT_TRUE(o.ok) << o.error;
        other.close(false);
        v = &protect(part, "store");
        break;
    }
    case Break::session_reset: {   // someone resets the driver's session
        Fd h = open_control();
        zepctl::devno d{kern::MAJOR(part_dev(part)), kern::MINOR(part_dev(part))};
        ASSERT_EQ(control_ioctl(h.get(), zepctl::ZEPCTL_IOC_INSTALL_DEV, &d), -EEXIST);   // attaches
        zepctl::resultinfo reset{};
        reset.result = zepctl::RESULT_RESET;
        ASSERT_EQ(control_ioctl(h.get(), zepctl::ZEPCTL_IOC_RELEASE_SNAPSHOT, &reset), 0);
        break;
    }
    case Break::session_reinstalled:   // tracking ends and starts again
        v->close(true);
        v = &protect(part, "store");
        EXPECT_TRUE(v->installed_session());
        break;
    }
    ASSERT_EQ(write_at(part, 9 * BLOCK_SIZE + 512, 1024, 0x91), 0);

    r = backup_with_oracle(*v, part, &oracle);
    ASSERT_TRUE(r.ok) << r.error;
    if (c.expect_incremental) {
        EXPECT_EQ(r.kind, BackupKind::incremental) << r.full_reason;
        EXPECT_EQ(r.parent, second);
        // Exactly the blocks written since the last backup.
        EXPECT_EQ(r.changed_blocks, 2u);
    } else {
        EXPECT_EQ(r.kind, BackupKind::full);
        EXPECT_FALSE(r.full_reason.empty());
    }
    EXPECT_TRUE(restore(v->store(), r.uuid) == oracle);

    // After a fallback the chain goes on from the new backup.
    ASSERT_EQ(write_block(part, 7, 0x71), 0);
    const Uuid third = r.uuid;
    r = backup_with_oracle(*v, part, &oracle);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, BackupKind::incremental) << r.full_reason;
    EXPECT_EQ(r.parent, third);
    EXPECT_EQ(r.changed_blocks, 1u);
    EXPECT_TRUE(restore(v->store(), r.uuid) == oracle);
}

INSTANTIATE_TEST_SUITE_P(
    Events, ChainTest,
    ::testing::Values(ChainCase{"Unbroken", Break::none, true},
                      ChainCase{"AgentRestartedSessionKept", Break::agent_restarted, true},
                      ChainCase{"StoreLostItsLastBackup", Break::store_lost_last_backup, false},
                      ChainCase{"OtherStoreAdvancedTheDriversChain", Break::other_store_advanced_driver, false},
                      ChainCase{"SessionResetByRelease", Break::session_reset, false},
                      ChainCase{"SessionReinstalled", Break::session_reinstalled, false}),
    [](const ::testing::TestParamInfo<ChainCase> &i) { return std::string(i.param.name); });

// A backup that fails is released as failed; the next incremental backup still has every block
// changed since the last good one: those written before the failed snapshot and those after.
TEST_F(AgentTest, FailedBackupKeepsItsChangesForTheNextIncremental)
{
    const int part = 1;
    ProtectedVolume &v = protect(part, "store");
    Bytes oracle;
    BackupReport r = backup_with_oracle(v, part, &oracle);
    ASSERT_TRUE(r.ok) << r.error;
    const Uuid good = r.uuid;

    const std::vector<std::uint64_t> before = {2, 17, 40};
    for (std::uint64_t b : before)
        ASSERT_EQ(write_block(part, b, static_cast<std::uint8_t>(b)), 0);

    // The agent gives up half way (as on a full store or an operator's cancel).
    BackupOptions cancel;
    cancel.progress = [](std::uint64_t done, std::uint64_t) { return done < 2; };
    r = backup_with_oracle(v, part, &oracle, cancel);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.kind, BackupKind::incremental);
    EXPECT_EQ(r.release_result, zepctl::RESULT_BACKUP_FAILED);
    EXPECT_EQ(r.release_ret, 0);
    EXPECT_FALSE(r.chain_restarted);
    EXPECT_EQ(v.store().list().size(), 1u);

    const std::vector<std::uint64_t> after = {2, 63, 100};
    for (std::uint64_t b : after)
        ASSERT_EQ(write_block(part, b, static_cast<std::uint8_t>(0x80 | b)), 0);

    r = backup_with_oracle(v, part, &oracle);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.kind, BackupKind::incremental) << r.full_reason;
    EXPECT_EQ(r.parent, good);
    EXPECT_EQ(r.changed_blocks, 5u);   // {2, 17, 40} and {2, 63, 100}
    EXPECT_TRUE(restore(v.store(), r.uuid) == oracle);
    const VerifyResult vr = v.store().verify();
    EXPECT_TRUE(vr.ok);
    EXPECT_EQ(vr.backups.size(), 2u);
}

// Two volumes backed up by two agents at the same time: each snapshot and each chain is its own.
TEST_F(AgentTest, TwoVolumesBackedUpAtOnce)
{
    ProtectedVolume *v[2] = {&protect(1, "s1"), &protect(2, "s2")};
    for (int round = 0; round < 3; ++round) {
        for (int p = 1; p <= 2; ++p)
            ASSERT_EQ(write_block(p, static_cast<std::uint64_t>(round * 11 + p), static_cast<std::uint8_t>(round)), 0);
        Bytes oracle[2];
        BackupReport rep[2];
        if (round == 0) {
            // The first snapshots bind the volumes and hook the disk's queue one after the other.
            rep[0] = backup_with_oracle(*v[0], 1, &oracle[0]);
            rep[1] = backup_with_oracle(*v[1], 2, &oracle[1]);
        } else {
            std::thread t([&] { rep[1] = backup_with_oracle(*v[1], 2, &oracle[1]); });
            rep[0] = backup_with_oracle(*v[0], 1, &oracle[0]);
            t.join();
        }
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(rep[i].ok) << rep[i].error;
            EXPECT_EQ(rep[i].kind, round == 0 ? BackupKind::full : BackupKind::incremental);
            if (round > 0) {
                EXPECT_EQ(rep[i].changed_blocks, 1u);
            }
            EXPECT_TRUE(restore(v[i]->store(), rep[i].uuid) == oracle[i]);
        }
    }
}

}  // namespace
}  // namespace agenttest
