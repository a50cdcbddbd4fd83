// Test fixture of the snapshot driver's functions: the harness's host with a memory disk of
// partitions and the driver set up bare, sessions installed the way the control device installs
// them, and an agent that drains the session queue into its own store and answers data requests
// from it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/genhd.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "tests/support/host_test.h"
#include "tests/support/kept_blocks.h"
#include "tests/support/polling.h"
#include "tests/support/probes.h"
#include "tests/support/threads.h"
#include "tests/support/volume_io.h"
#include "zepctl/zepctl_shell.h"

namespace zeptest {

using namespace zepctl;

constexpr std::size_t BLOCK = 65536;

// Installs a session for dev: the steps of the install command after the record was copied in.
inline session *install(kern::dev_t dev)
{
    session *s = nullptr;
    EXPECT_EQ(alloc_session(dev, &s), 0);
    if (!s)
        return nullptr;
    EXPECT_EQ(link_session(s), 0);
    EXPECT_EQ(start_session_threads(s), 0);
    return s;
}

// Stops and destroys a session the way the uninstall command does when no handle is left.
inline void uninstall(session *s)
{
    zep_down(s);
    stop_session(s);
    _destroy_session(s);
}

using testsupport::fill_pattern;
using testsupport::increment_bit;
using testsupport::io_dev;
using testsupport::read_dev;

// The harness's host with a memory disk "sda" and the driver set up bare: its functions are
// called directly, the way the control device and the block layer call them.
class ZepTest : public testsupport::HostTest {
protected:
    void make_disk(kern::sector_t sectors, const std::vector<kern::disk_partition> &parts = {})
    {
        ASSERT_NO_FATAL_FAILURE(attach_disk(sectors, parts));
        // A recognisable pattern over the first 32 MiB; the rest stays zero.
        std::vector<std::uint8_t> init(std::min<kern::sector_t>(sectors, 65536) * 512);
        fill_pattern(init, 7);
        disk->write_raw(0, init.data(), init.size());
        disk->reset_counters();
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(HostTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(use_bare_driver());
    }

    void TearDown() override
    {
        for (session *s : sessions)
            uninstall(s);
        sessions.clear();
        HostTest::TearDown();
    }

    session *add_session(kern::dev_t dev)
    {
        session *s = install(dev);
        if (s)
            sessions.push_back(s);
        return s;
    }

    // A disk whose partition 1 has `sectors` sectors from `start` (100 more follow it), with a
    // session installed on the partition.
    session *session_on_partition(kern::sector_t start, kern::sector_t sectors)
    {
        make_disk(start + sectors + 100, {{start, sectors}});
        return disk ? add_session(disk->devt(1)) : nullptr;
    }

    void remove_session(session *s)
    {
        std::erase(sessions, s);
        uninstall(s);
    }

    // Writes len bytes at a sector of a partition (0 = whole disk) through the block layer.
    int write_dev(int partno, kern::sector_t sector, const void *buf, std::size_t len)
    {
        return testsupport::write_dev(disk->devt(partno), sector, buf, len);
    }

    static volinfo take(session *s, int mode = 1, std::int64_t volume_len = 0, int *ret = nullptr)
    {
        volinfo in{};
        in.mode = mode;
        in.volume_len = volume_len ? volume_len : static_cast<std::int64_t>(s->sect_len * 512);
        volinfo out{};
        const int r = take_snapshot(s, &in, &out);
        if (ret)
            *ret = r;
        else
            EXPECT_EQ(r, 0);
        return out;
    }

    static int release(session *s, std::int32_t result, std::uint8_t uuid_byte = 0)
    {
        resultinfo ri{};
        ri.result = result;
        std::memset(ri.uuid, uuid_byte, sizeof(ri.uuid));
        return release_snapshot(s, &ri);
    }

    std::vector<std::uint8_t> increment_bitmap(session *s)
    {
        std::vector<std::uint8_t> bm(s->zepbitmap_len);
        EXPECT_EQ(get_incrementbitmap(s, bm.data(), s->zepbitmap_len, nullptr), 0);
        return bm;
    }

    kern::dev_t snapshot_dev(session *s) const
    {
        return kern::MKDEV(zepssbd_major, s->core->sess_zepssbd_minor);
    }

    std::vector<session *> sessions;
};

inline bool bit_set(const std::vector<std::uint8_t> &bm, std::uint64_t block)
{
    return (bm[block / 8] >> (block % 8)) & 1;
}

// An agent thread on one session: takes every queued block into its store and answers data
// requests from it, until stop() signals it. A slow agent pauses after every message it serves.
class Agent {
public:
    explicit Agent(session *s, std::chrono::microseconds pause = std::chrono::microseconds(0))
        : s_(s), pause_(pause), thread_(std::make_unique<testsupport::bounded_thread>([this] { run(); }))
    {
    }
    ~Agent() { stop(); }

    void stop()
    {
        if (!thread_)
            return;
        stopping_ = true;
        thread_->signal();
        thread_->finish_within(std::chrono::seconds(10), "the agent");
        thread_.reset();
    }

    std::size_t stored() const { return store_.size(); }
    std::uint64_t requests() const { return requests_; }
    std::uint64_t notices() const { return notices_; }

private:
    void run()
    {
        while (!stopping_) {
            readbuf msg{};
            const int n = core_read(s_, &msg, sizeof(msg));
            if (n != static_cast<int>(sizeof(msg))) {
                if (n == -4)
                    kern::flush_signals(kern::current());
                continue;
            }
            const auto what = store_.serve(
                msg, [this](void *buf, std::size_t len) { return core_read(s_, buf, len); },
                [this](const void *buf, std::size_t len) { return core_write(s_, buf, len); });
            if (what == testsupport::kept_blocks::message::request)
                ++requests_;
            else if (what == testsupport::kept_blocks::message::notice)
                ++notices_;
            if (pause_.count())
                std::this_thread::sleep_for(pause_);
        }
    }

    session *s_;
    const std::chrono::microseconds pause_;
    std::atomic<bool> stopping_{false};
    testsupport::kept_blocks store_;
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> notices_{0};
    std::unique_ptr<testsupport::bounded_thread> thread_;
};

}  // namespace zeptest
