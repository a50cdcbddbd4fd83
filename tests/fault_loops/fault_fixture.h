// Fixture of the fault tests: the harness's host with a memory disk of two small partitions, its
// backup stores and oracle, and the checks every fault must pass: nothing hangs (bounded
// threads), nothing leaks (the harness's check, also within a test), every backup that succeeded
// restores exactly to the volume's contents at its snapshot instant, and a backup that failed
// left nothing half-written in its store. The driver is loaded by the tests themselves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/control.h"
#include "agent/volume.h"
#include "agent/workload.h"
#include "tests/support/backups.h"
#include "tests/support/polling.h"
#include "tests/support/probes.h"
#include "tests/support/threads.h"

namespace faulttest {

using namespace zepagent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::bounded_thread;
using testsupport::Bytes;
using testsupport::eventually;
using testsupport::expect_no_leaks;
using testsupport::host_state;
using testsupport::session_units;

// Partition 1: 16 blocks. Partition 2: two whole blocks and a last one of 8 sectors, the smallest
// volume with both shapes of block (a short block is preserved with a single page).
constexpr kern::sector_t P1_START = 2048, P1_LEN = 16 * 128;
constexpr kern::sector_t P2_START = P1_START + P1_LEN, P2_LEN = 2 * 128 + 8;
constexpr kern::sector_t DISK_SECTORS = P2_START + P2_LEN + 2048;

class FaultTest : public testsupport::BackupTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(BackupTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(attach_disk(DISK_SECTORS, {{P1_START, P1_LEN}, {P2_START, P2_LEN}}));
        ASSERT_NO_FATAL_FAILURE(fill_disk(7, false));
    }

    // One backup cycle whose oracle is the volume at the snapshot instant (nothing writes during
    // the take). Blocks the driver preserved are read back through the snapshot device, so they
    // come back from the agent through data requests. `during` runs once, on the backup's own
    // thread, when `at` blocks have been copied.
    BackupReport backup_with(ProtectedVolume &v, int part, Bytes *oracle, std::uint64_t at = 0,
                             const std::function<void()> &during = {})
    {
        BackupOptions opt;
        opt.read_preserved_directly = false;
        bool ran = false;
        opt.progress = [&](std::uint64_t done, std::uint64_t) {
            if (during && !ran && done == at) {
                ran = true;
                during();
            }
            return true;
        };
        return backup_with_oracle(v, part, oracle, opt);
    }
};

}  // namespace faulttest
