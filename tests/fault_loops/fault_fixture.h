// Fixture of the fault tests: a memory disk with two small partitions, a temporary directory for
// backup stores, the agent's view of a volume, and the checks every fault must pass: nothing
// hangs, nothing leaks (memory, block units, descriptors, threads), every backup that succeeded
// restores exactly to the volume's contents at its snapshot instant, and a backup that failed
// left nothing half-written in its store.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/polling.h"
#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/control.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"
#include "kern/mm.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/syscalls.h"
#include "kern/time.h"
#include "kern/uaccess.h"
#include "agent/volume.h"
#include "agent/workload.h"
#include "zepctl/zepctl_shell.h"

namespace faulttest {

using namespace zepagent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Partition 1: 16 blocks. Partition 2: two whole blocks and a last one of 8 sectors, the smallest
// volume with both shapes of block (a short block is preserved with a single page).
constexpr kern::sector_t P1_START = 2048, P1_LEN = 16 * 128;
constexpr kern::sector_t P2_START = P1_START + P1_LEN, P2_LEN = 2 * 128 + 8;
constexpr kern::sector_t DISK_SECTORS = P2_START + P2_LEN + 2048;

inline kern::sector_t part_start(int part) { return part == 1 ? P1_START : P2_START; }
inline std::uint64_t part_bytes(int part) { return (part == 1 ? P1_LEN : P2_LEN) * 512; }

using testsupport::eventually;
using testsupport::os_thread_count;

// A function run on its own thread whose end is awaited with a bound. A run still going at the
// bound is a hang: it fails the test, and the stand-in's clock is pushed past every time-out of
// the driver (600 s) so that waits with a deadline end; a run that still does not end ends the
// program, since a hung thread cannot be joined.
class BoundedRun {
public:
    explicit BoundedRun(std::function<void()> fn)
        : thread_([this, fn = std::move(fn)] {
              fn();
              done_ = true;
          })
    {
    }
    ~BoundedRun()
    {
        if (thread_.joinable())
            finish_within(20s, "a bounded run");
    }
    BoundedRun(const BoundedRun &) = delete;
    BoundedRun &operator=(const BoundedRun &) = delete;

    bool done() const { return done_.load(); }

    // True when the run ended within the limit.
    bool finish_within(std::chrono::milliseconds limit, const std::string &what)
    {
        if (eventually([&] { return done(); }, limit)) {
            thread_.join();
            return true;
        }
        ADD_FAILURE() << what << " did not end within " << limit.count() << " ms";
        kern::clock_advance(601 * kern::HZ);
        if (!eventually([&] { return done(); }, 20s)) {
            std::fprintf(stderr, "FATAL: %s hangs even past every time-out\n", what.c_str());
            std::fflush(stderr);
            std::abort();
        }
        thread_.join();
        return false;
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

inline Bytes read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the host holds that a fault could leak.
struct HostState {
    kern::mem_usage mem;
    int fds = 0;
    std::int32_t block_units = 0;
    std::size_t threads = 0;

    static HostState now()
    {
        return {kern::mem_usage_now(), kern::open_fd_count(), zepctl::g_bu_count.load(), os_thread_count()};
    }
};

// Checks that the host is back where it was (threads may take a moment to end).
inline void expect_back_to(const HostState &before, const std::string &when)
{
    SCOPED_TRACE(when);
    EXPECT_TRUE(eventually([&] { return os_thread_count() == before.threads; }))
        << os_thread_count() << " threads, " << before.threads << " before";
    const HostState after = HostState::now();
    EXPECT_EQ(after.mem.kmalloc_objects, before.mem.kmalloc_objects);
    EXPECT_EQ(after.mem.vmalloc_objects, before.mem.vmalloc_objects);
    EXPECT_EQ(after.mem.pages, before.mem.pages);
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.block_units, before.block_units);
}

// Units the driver holds for the volume's session (queued for the agent, or being read to be
// queued), read under the session list's lock; -1 when the volume has no session.
inline int session_units(kern::dev_t dev)
{
    kern::spin_lock(&zepctl::sess_lock);
    int n = -1;
    for (zepctl::session *s = zepctl::g_sess_head; s; s = s->next)
        if (zepctl::ctl_of(s)->sess_dev == dev)
            n = s->bu_count.load();
    kern::spin_unlock(&zepctl::sess_lock);
    return n;
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kern::log_clear();
        tmp = make_temp_dir();
        ASSERT_FALSE(tmp.empty());
        disk = kern::sim_disk::create_memory("sda", DISK_SECTORS, {{P1_START, P1_LEN}, {P2_START, P2_LEN}});
        ASSERT_TRUE(disk);
        // Distinct contents in every block, so that a block restored in the wrong place shows.
        FastRandom rnd(7);
        Bytes init(DISK_SECTORS * 512);
        rnd.fill(init.data(), init.size());
        ASSERT_TRUE(disk->write_raw(0, init.data(), init.size()));
        before_ = HostState::now();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            const std::string log = kern::log_text();
            std::fprintf(stderr, "--- kernel log (last 3000 bytes) ---\n%s\n",
                         log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
        }
        kern::clear_alloc_faults();
        kern::clear_user_faults();
        if (loaded_)
            unload();
        expect_back_to(before_, "after the test");
        disk.reset();
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    static fs::path make_temp_dir()
    {
        std::string tmpl = (fs::temp_directory_path() / "zep-fault-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            return {};
        return tmpl;
    }

    // Loads the driver and makes its control node, as udev would. The driver's module-wide
    // tuning values outlive a load: each load starts from those of a freshly booted host.
    int load()
    {
        zepctl::gbu_queue_depth = 0;
        zepctl::gbu_pre_queue_depth = 0;
        zepctl::gthroughput = 0;
        zepctl::gsnapshotstatus = 1;
        const int ret = kern::load_module(&zepctl::zepctl_module);
        if (ret == 0) {
            loaded_ = true;
            EXPECT_EQ(kern::mknod(CONTROL_NODE, kern::MKDEV(zepctl::zepctl_major, 0)), 0);
        }
        return ret;
    }

    void unload()
    {
        EXPECT_EQ(kern::unload_module(&zepctl::zepctl_module), 0);
        kern::unlink_node(CONTROL_NODE);
        loaded_ = false;
    }

    kern::dev_t part_dev(int part) const { return disk->devt(part); }

    // The partition's bytes as they are now, read past the block layer.
    Bytes capture(int part) const
    {
        Bytes b(part_bytes(part));
        EXPECT_TRUE(disk->read_raw(part_start(part) * 512, b.data(), b.size()));
        return b;
    }

    Bytes raw_at(int part, std::uint64_t offset, std::size_t len) const
    {
        Bytes b(len);
        EXPECT_TRUE(disk->read_raw(part_start(part) * 512 + offset, b.data(), len));
        return b;
    }

    Bytes restore(const BackupStore &store, const Uuid &uuid) const
    {
        const fs::path out = tmp / ("restore-" + uuid.hex() + ".img");
        const RestoreResult r = store.restore(uuid, out);
        EXPECT_TRUE(r.ok) << r.error;
        Bytes b = read_file(out);
        std::error_code ec;
        fs::remove(out, ec);
        return b;
    }

    // The pattern a write with this tag puts at a byte offset.
    static Bytes pattern(std::size_t len, std::uint8_t tag)
    {
        Bytes b(len);
        for (std::size_t i = 0; i < len; ++i)
            b[i] = static_cast<std::uint8_t>(tag ^ (i * 13));
        return b;
    }

    // Writes the pattern through the block layer, so the driver sees the write: 0 or an error.
    int write_at(int part, std::uint64_t offset, std::size_t len, std::uint8_t tag)
    {
        Bytes b = pattern(len, tag);
        kern::block_device *bdev = kern::blkdev_get_by_dev(part_dev(part), kern::FMODE_WRITE, nullptr);
        if (kern::IS_ERR_OR_NULL(bdev))
            return -ENODEV;
        const int ret = kern::blkdev_rw_sync(bdev, kern::REQ_OP_WRITE, offset >> 9, b.data(), len);
        kern::blkdev_put(bdev, kern::FMODE_WRITE);
        return ret;
    }

    // True when the pattern of that write is on the disk.
    bool on_disk(int part, std::uint64_t offset, std::size_t len, std::uint8_t tag) const
    {
        return raw_at(part, offset, len) == pattern(len, tag);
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
        opt.after_take = [&](const zepctl::volinfo &) { *oracle = capture(part); };
        bool ran = false;
        opt.progress = [&](std::uint64_t done, std::uint64_t) {
            if (during && !ran && done == at) {
                ran = true;
                during();
            }
            return true;
        };
        return v.backup(opt);
    }

    // The store holds exactly `count` backups, all whole: no unfinished one is left, and every
    // block of every backup matches its checksum.
    static void expect_whole_backups(const BackupStore &store, std::size_t count)
    {
        const VerifyResult vr = store.verify();
        EXPECT_TRUE(vr.ok) << (vr.problems.empty() ? "a backup does not verify" : vr.problems.front());
        EXPECT_EQ(vr.backups.size(), count);
    }

    fs::path tmp;
    std::unique_ptr<kern::sim_disk> disk;

private:
    HostState before_;
    bool loaded_ = false;
};

}  // namespace faulttest
