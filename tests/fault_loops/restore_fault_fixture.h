// Fixture of the restore driver's fault tests: the harness's host with a memory disk whose first
// partition is the volume to restore (six whole blocks and a short one) and a second disk "sdb"
// that holds the save area, a full backup of the volume made through the snapshot driver in the
// set-up (the point every restore restores), the volume then lost (noise over it), and the
// reference agent (LiveRestore) restoring that point live. The oracle is the point overlaid with
// every write that succeeded; the checks: a read that succeeds returns the oracle's bytes, the
// restored volume on the disk is the oracle, nothing hangs (bounded threads) and nothing is left
// behind once both drivers are unloaded. The set-up unloads the snapshot driver after the backup.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/chain_reader.h"
#include "agent/live_restore.h"
#include "agent/restore_control.h"
#include "agent/volume.h"
#include "agent/workload.h"
#include "kern/disk.h"
#include "kern/module.h"
#include "kern/time.h"
#include "tests/support/backups.h"
#include "tests/support/polling.h"
#include "tests/support/threads.h"
#include "tests/support/volume_io.h"
#include "zepbmr/zepctl_core.h"
#include "zepbmr/zepctl_shell.h"

namespace restorefault {

using namespace zepagent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::bounded_thread;
using testsupport::Bytes;
using testsupport::eventually;
using testsupport::expect_no_leaks;
using testsupport::host_state;

constexpr int VOLUME = 1;
constexpr kern::sector_t V_START = 2048, V_LEN = 6 * 128 + 40;
constexpr kern::sector_t DISK_SECTORS = V_START + V_LEN + 2048;
constexpr std::uint64_t BLOCKS = (V_LEN + 127) / 128;
constexpr std::uint32_t BITMAP_LEN = static_cast<std::uint32_t>((V_LEN + 1023) / 1024);
// The save area: the first 64 KiB of sdb's partition.
constexpr kern::sector_t SAVE_START = 2048, SAVE_LEN = 128;

// The restore driver's session of a volume, found under the session list's lock; null when none.
inline zepbmr::session *restore_session(kern::dev_t dev)
{
    kern::spin_lock(&zepbmr::sess_lock);
    zepbmr::session *s = zepbmr::g_sess_head;
    while (s && zepbmr::ctl_of(s)->sess_dev != dev)
        s = s->next;
    kern::spin_unlock(&zepbmr::sess_lock);
    return s;
}

// Pushes the stand-in's clock a second every millisecond while it lives, so that the maintenance
// thread's waits of a second for work (and with them a sweep at a credit of 1) pass at once.
class clock_pusher {
public:
    clock_pusher()
        : thread_([this] {
              while (!stop_.load()) {
                  kern::clock_advance(kern::HZ);
                  std::this_thread::sleep_for(1ms);
              }
          })
    {
    }
    ~clock_pusher()
    {
        stop_ = true;
        thread_.join();
    }
    clock_pusher(const clock_pusher &) = delete;
    clock_pusher &operator=(const clock_pusher &) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class RestoreFaultTest : public testsupport::BackupTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(BackupTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(attach_disk(DISK_SECTORS, {{V_START, V_LEN}}));
        save_disk = kern::sim_disk::create_memory("sdb", 8192, {{SAVE_START, SAVE_LEN}});
        ASSERT_TRUE(save_disk);
        ASSERT_NO_FATAL_FAILURE(fill_disk(5, false));
        ASSERT_EQ(load(), 0);
        {
            ProtectedVolume pv(part_dev(VOLUME), store(), AgentConfig{});
            ASSERT_EQ(pv.open(), 0) << pv.error();
            const BackupReport r = pv.backup();
            ASSERT_TRUE(r.ok) << r.error;
            point = r.uuid;
            pv.close(true);
        }
        unload();
        backup_image = capture(VOLUME);
        std::string error;
        source = ChainReader::open(store(), point, &error);
        ASSERT_TRUE(source) << error;
    }

    void TearDown() override
    {
        if (zepbmr::zepbmr_module.live.load()) {
            EXPECT_EQ(kern::delete_module(RESTORE_DRIVER_NAME), 0);
        }
        kern::unlink_node(RESTORE_CONTROL_NODE);
        source.reset();
        save_disk.reset();
        BackupTest::TearDown();
    }

    BackupStore store() const { return BackupStore(tmp / "store"); }

    // The volume is lost: noise over all of it.
    void lose_volume(std::uint64_t seed)
    {
        Bytes noise(part_bytes(VOLUME));
        FastRandom(seed).fill(noise.data(), noise.size());
        ASSERT_TRUE(disk->write_raw(part_start(VOLUME) * 512, noise.data(), noise.size()));
    }

    // Both drivers loaded (the snapshot driver with its node; the restore driver's node is made by
    // the agent): 0, or the first load's error with nothing left loaded.
    static int load_both()
    {
        const int r = kern::request_module(RESTORE_DRIVER_NAME);
        if (r != 0)
            return r;
        const int c = testsupport::load_driver();
        if (c != 0) {
            if (zepctl::zepctl_module.live.load())
                testsupport::unload_driver();
            kern::delete_module(RESTORE_DRIVER_NAME);
        }
        return c;
    }

    void unload_both()
    {
        EXPECT_EQ(testsupport::unload_driver(), 0);
        EXPECT_EQ(kern::delete_module(RESTORE_DRIVER_NAME), 0);
        kern::unlink_node(RESTORE_CONTROL_NODE);
    }

    LiveRestoreConfig restore_config() const
    {
        LiveRestoreConfig c;
        c.credit = 1;   // the sweep takes a block per second of the stand-in's clock
        c.readers = 2;
        c.save = SaveArea{save_disk->devt(1), 0, SAVE_LEN * 512};
        c.save_interval = std::chrono::hours(1);   // the tests save when they mean to
        return c;
    }

    // Reads [offset, offset + len) of the volume through the block layer: the read's result; a
    // read that succeeds must give the oracle's bytes.
    int checked_read(const Bytes &oracle, std::uint64_t offset, std::size_t len) const
    {
        Bytes got(len);
        const int r = testsupport::read_dev(part_dev(VOLUME), offset / 512, got.data(), len);
        if (r == 0) {
            EXPECT_EQ(std::memcmp(got.data(), oracle.data() + offset, len), 0)
                << "a read of " << len << " bytes at " << offset << " returned wrong data ("
                << testsupport::first_difference(got, Bytes(oracle.begin() + static_cast<long>(offset),
                                                            oracle.begin() + static_cast<long>(offset + len)))
                << ")";
        }
        return r;
    }

    // Writes the tag's pattern at a byte offset of the volume; on success the oracle has it.
    int oracle_write(Bytes &oracle, std::uint64_t offset, std::size_t len, std::uint8_t tag)
    {
        const int r = write_at(VOLUME, offset, len, tag);
        if (r == 0) {
            const Bytes b = testsupport::tag_pattern(len, tag);
            std::memcpy(oracle.data() + offset, b.data(), len);
        }
        return r;
    }

    // A restore taken by a new agent: of every block, or from the bitmaps `from` (a resume). A
    // take that fails is tried once more by another agent (the failures tested are one-shot).
    std::unique_ptr<LiveRestore> take(const SavedBitmaps *from)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto lr = std::make_unique<LiveRestore>(part_dev(VOLUME), source, restore_config());
            std::string error;
            if (from ? lr->resume(*from, &error) : lr->start(&error))
                return lr;
            EXPECT_FALSE(error.empty());
        }
        ADD_FAILURE() << "the restore could not be taken twice in a row";
        return nullptr;
    }

    zepbmr::session *session() const { return restore_session(part_dev(VOLUME)); }

    // Whether the restore is still in force once the maintenance thread has written every unit
    // the last operation queued.
    bool settled_in_force() const
    {
        zepbmr::session *s = session();
        if (!s)
            return false;
        const bool idle = eventually(
            [&] {
                return s->status.load() != zepbmr::SESS_VOLRESTORE ||
                       (!s->bu_write_head.load() && !s->bu_flush_head.load() && !s->bu_request_head.load());
            },
            SETTLE_LIMIT);
        EXPECT_TRUE(idle) << "the maintenance thread did not write what was queued";
        return s->status.load() == zepbmr::SESS_VOLRESTORE;
    }

    // The restore ended in a failure: the agent must have seen it; once it has taken in every
    // journal entry the driver still holds, a new agent takes the restore again from its bitmaps
    // (*left gets the blocks they hold unrestored).
    void restart(std::unique_ptr<LiveRestore> &lr, std::vector<std::uint8_t> *left = nullptr)
    {
        EXPECT_TRUE(lr->wait_finished(SETTLE_LIMIT) && lr->failed()) << "the agent did not see its restore end";
        if (zepbmr::session *s = session()) {
            EXPECT_TRUE(eventually([&] { return zepbmr::ishave_bitmapoffset(s) == 0; }, SETTLE_LIMIT))
                << "the agent did not collect the journal";
        }
        const SavedBitmaps from{0, lr->restore_bitmap(), lr->increment_bitmap()};
        if (left)
            *left = from.restore;
        lr.reset();
        lr = take(&from);
    }

    // The sweep restores what is left; a restore that ends in a failure is taken again. The
    // number of restores taken again.
    unsigned sweep(std::unique_ptr<LiveRestore> &lr)
    {
        clock_pusher push;
        unsigned restarts = 0;
        for (int round = 0; round < 3 && lr; ++round) {
            const bool ended = lr->wait_finished(SETTLE_LIMIT);
            EXPECT_TRUE(ended) << "the sweep did not end the restore: " << lr->stats().left << " blocks left";
            if (!ended || !lr->failed())
                return restarts;
            restart(lr);
            ++restarts;
        }
        ADD_FAILURE() << "the restore kept failing";
        return restarts;
    }

    static constexpr auto SETTLE_LIMIT = std::chrono::seconds(10);

    std::unique_ptr<kern::sim_disk> save_disk;
    Uuid point;
    Bytes backup_image;   // the volume at the backup: what the restore restores
    std::shared_ptr<const ChainReader> source;
};

}  // namespace restorefault
