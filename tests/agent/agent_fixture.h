// Fixture of the agent tests: the snapshot driver loaded into the host, a memory disk with two
// small partitions (the second one ends in a short block), a temporary directory for backup
// stores, and helpers that capture a partition's exact contents (the oracle) and restore a
// backup for comparison.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/control.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/syscalls.h"
#include "agent/volume.h"
#include "agent/workload.h"
#include "zepctl/zepctl_shell.h"   // the module record the host loads

namespace agenttest {

using namespace zepagent;
namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

inline fs::path make_temp_dir()
{
    std::string tmpl = (fs::temp_directory_path() / "zepagent-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        return {};
    return tmpl;
}

inline Bytes read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where two images differ, for failure messages.
inline std::string first_difference(const Bytes &a, const Bytes &b)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "first difference at byte " + std::to_string(i) + " (block " + std::to_string(i / BLOCK_SIZE) + ")";
    return "equal";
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

class AgentTest : public ::testing::Test {
protected:
    // Partition 1: 8 MiB. Partition 2: 8 MiB less 2 sectors, so its last block is short.
    static constexpr kern::sector_t P1_START = 2048, P1_LEN = 16384;
    static constexpr kern::sector_t P2_START = 18432, P2_LEN = 16382;
    static constexpr kern::sector_t DISK_SECTORS = 36864;

    void SetUp() override
    {
        kern::log_clear();
        ASSERT_EQ(kern::load_module(&zepctl::zepctl_module), 0);
        ASSERT_EQ(ensure_control_node(), 0);
        tmp = make_temp_dir();
        ASSERT_FALSE(tmp.empty());
        disk = kern::sim_disk::create_memory("sda", DISK_SECTORS, {{P1_START, P1_LEN}, {P2_START, P2_LEN}});
        ASSERT_TRUE(disk);
        // Distinct contents in every block, so a block restored in the wrong place shows.
        FastRandom rnd(42);
        Bytes init(DISK_SECTORS * 512);
        rnd.fill(init.data(), init.size());
        for (std::size_t off = 0; off < init.size(); off += 4 * BLOCK_SIZE)   // and some zero blocks
            std::memset(init.data() + off, 0, std::min<std::size_t>(BLOCK_SIZE, init.size() - off));
        ASSERT_TRUE(disk->write_raw(0, init.data(), init.size()));
    }

    void TearDown() override
    {
        if (HasFailure()) {   // the driver's side of the story
            const std::string log = kern::log_text();
            std::fprintf(stderr, "--- kernel log (last 4000 bytes) ---\n%s\n",
                         log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
        }
        volumes.clear();
        EXPECT_EQ(kern::unload_module(&zepctl::zepctl_module), 0);
        kern::unlink_node(CONTROL_NODE);
        disk.reset();
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    kern::sector_t part_start(int part) const { return part == 1 ? P1_START : P2_START; }
    std::uint64_t part_bytes(int part) const { return (part == 1 ? P1_LEN : P2_LEN) * 512; }
    kern::dev_t part_dev(int part) const { return disk->devt(part); }

    ProtectedVolume &protect(int part, const std::string &store_name, AgentConfig cfg = {})
    {
        if (cfg.name.empty())
            cfg.name = "sda" + std::to_string(part);
        volumes.push_back(std::make_unique<ProtectedVolume>(part_dev(part), BackupStore(tmp / store_name), cfg));
        ProtectedVolume &v = *volumes.back();
        EXPECT_EQ(v.open(), 0) << v.error();
        return v;
    }

    // The partition's bytes as they are now, read past the block layer.
    Bytes capture(int part) const
    {
        Bytes b(part_bytes(part));
        EXPECT_TRUE(disk->read_raw(part_start(part) * 512, b.data(), b.size()));
        return b;
    }

    Bytes restore(const BackupStore &store, const Uuid &uuid)
    {
        const fs::path out = tmp / ("restore-" + uuid.hex() + ".img");
        const RestoreResult r = store.restore(uuid, out);
        EXPECT_TRUE(r.ok) << r.error;
        Bytes b = read_file(out);
        std::error_code ec;
        fs::remove(out, ec);
        return b;
    }

    // Writes len bytes of a recognisable pattern at a byte offset of a partition, through the
    // block layer (so the driver sees the write).
    int write_at(int part, std::uint64_t offset, std::size_t len, std::uint8_t tag)
    {
        Bytes b(len);
        for (std::size_t i = 0; i < len; ++i)
            b[i] = static_cast<std::uint8_t>(tag ^ (i * 7));
        kern::block_device *bdev = kern::blkdev_get_by_dev(part_dev(part), kern::FMODE_WRITE, nullptr);
        if (kern::IS_ERR_OR_NULL(bdev))
            return -ENODEV;
        const int ret = kern::blkdev_rw_sync(bdev, kern::REQ_OP_WRITE, offset >> 9, b.data(), len);
        kern::blkdev_put(bdev, kern::FMODE_WRITE);
        return ret;
    }
    int write_block(int part, std::uint64_t block, std::uint8_t tag) { return write_at(part, block * BLOCK_SIZE, 4096, tag); }

    // A backup whose oracle is captured at the snapshot instant (nothing writes during the take
    // unless the caller's workload does; the workload is paused around it when given).
    BackupReport backup_with_oracle(ProtectedVolume &v, int part, Bytes *oracle, BackupOptions opt = {},
                                    Workload *workload = nullptr)
    {
        if (workload)
            workload->pause();
        bool resumed = false;
        auto user_after = opt.after_take;
        opt.after_take = [&](const zepctl::volinfo &vi) {
            *oracle = capture(part);
            if (workload) {
                workload->resume();
                resumed = true;
            }
            if (user_after)
                user_after(vi);
        };
        BackupReport r = v.backup(opt);
        if (workload && !resumed)
            workload->resume();
        return r;
    }

    fs::path tmp;
    std::unique_ptr<kern::sim_disk> disk;
    std::vector<std::unique_ptr<ProtectedVolume>> volumes;
};

}  // namespace agenttest
