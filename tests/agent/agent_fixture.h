// Fixture of the agent tests: the host of the shared harness with the snapshot driver loaded, a
// memory disk with two small partitions (the second one ends in a short block) and some zero
// blocks among random ones, and the harness's backup stores, oracle and restores.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/control.h"
#include "agent/volume.h"
#include "agent/workload.h"
#include "tests/support/backups.h"

namespace agenttest {

using namespace zepagent;
namespace fs = std::filesystem;

using testsupport::Bytes;
using testsupport::first_difference;
using testsupport::make_temp_dir;
using testsupport::read_file;

// Damages a file of the store: one byte at `offset` changes.
inline void flip_byte(const fs::path &file, std::uint64_t offset)
{
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint8_t c = 0;
    ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(offset)), 1);
    c ^= 0x40;
    ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(offset)), 1);
    ::close(fd);
}

// Samples the driver's count of block units from /proc/zep/backup/meminfo on its own thread.
// pause() holds it back while a volume is being bound by its first snapshot: the driver sizes
// the session then without the lock its status files read under.
class BlockUnitSampler {
public:
    BlockUnitSampler()
    {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                std::unique_lock<std::mutex> hold(pause_);
                const DriverMemory m = read_driver_memory();
                hold.unlock();
                if (m.valid) {
                    ++samples_;
                    std::uint64_t prev = max_.load();
                    while (m.bu_count > prev && !max_.compare_exchange_weak(prev, m.bu_count)) {
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    }
    ~BlockUnitSampler() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::uint64_t max() const { return max_.load(); }
    std::uint64_t samples() const { return samples_.load(); }
    void pause() { pause_.lock(); }
    void resume() { pause_.unlock(); }

private:
    std::mutex pause_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> max_{0}, samples_{0};
};

class AgentTest : public testsupport::BackupTest {
protected:
    // Partition 1: 8 MiB. Partition 2: 8 MiB less 2 sectors, so its last block is short.
    static constexpr kern::sector_t P1_START = 2048, P1_LEN = 16384;
    static constexpr kern::sector_t P2_START = 18432, P2_LEN = 16382;
    static constexpr kern::sector_t DISK_SECTORS = 36864;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(BackupTest::SetUp());
        ASSERT_EQ(load(), 0);
        ASSERT_NO_FATAL_FAILURE(attach_disk(DISK_SECTORS, {{P1_START, P1_LEN}, {P2_START, P2_LEN}}));
        ASSERT_NO_FATAL_FAILURE(fill_disk(42, true));
    }
};

}  // namespace agenttest
