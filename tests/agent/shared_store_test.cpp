// Two volumes of different lengths backed up into one store, in turns: each goes on with its own
// chain (the take names the length of its own last backup, not of the store's newest, which is
// the other volume's), and every point restores to its volume at the snapshot instant.
#include "agent_fixture.h"

namespace agenttest {
namespace {

TEST_F(AgentTest, VolumesSharingAStoreKeepTheirOwnChains)
{
    AgentConfig c1, c2;
    c1.name = "sda1";
    c2.name = "sda2";
    ProtectedVolume *vols[2] = {&protect(1, "shared", c1), &protect(2, "shared", c2)};
    ASSERT_NE(part_bytes(1), part_bytes(2));
    Uuid previous[2];
    for (int round = 0; round < 3; ++round) {
        for (int p = 1; p <= 2; ++p) {
            ASSERT_EQ(write_block(p, static_cast<std::uint64_t>(round + 1), static_cast<std::uint8_t>(16 * p + round)), 0);
            Bytes oracle;
            const BackupReport r = backup_with_oracle(*vols[p - 1], p, &oracle);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.kind, round == 0 ? BackupKind::full : BackupKind::incremental) << r.full_reason;
            if (round > 0) {
                EXPECT_EQ(r.parent, previous[p - 1]);
                EXPECT_EQ(r.changed_blocks, 1u);
            }
            EXPECT_EQ(testsupport::differing_blocks(restore(vols[p - 1]->store(), r.uuid), oracle), "equal");
            previous[p - 1] = r.uuid;
        }
    }
}

}  // namespace
}  // namespace agenttest
