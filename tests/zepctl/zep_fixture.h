// Test fixture of the snapshot driver: a memory disk with partitions, the snapshot-device major,
// sessions installed the way the control device installs them, and an agent that drains the
// session queue into its own store and answers data requests from it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/genhd.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/sched.h"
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

inline void fill_pattern(std::vector<std::uint8_t> &buf, std::uint32_t seed)
{
    for (std::size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<std::uint8_t>((seed * 2654435761u + i * 40503u) >> 7);
}

// A memory disk "sda" and the module-wide values a loaded snapshot driver has.
class ZepTest : public ::testing::Test {
protected:
    void make_disk(kern::sector_t sectors, const std::vector<kern::disk_partition> &parts = {})
    {
        disk = kern::sim_disk::create_memory("sda", sectors, parts);
        ASSERT_TRUE(disk);
        // A recognisable pattern over the first 32 MiB; the rest stays zero.
        std::vector<std::uint8_t> init(std::min<kern::sector_t>(sectors, 65536) * 512);
        fill_pattern(init, 7);
        disk->write_raw(0, init.data(), init.size());
        disk->reset_counters();
    }

    void SetUp() override
    {
        kern::log_clear();
        mem_before = kern::mem_usage_now();
        const int major = kern::register_blkdev(0, "zepssbd");
        ASSERT_GT(major, 0);
        zepssbd_major = static_cast<std::uint32_t>(major);
        zepctl_major = 240;
        zepctl_module.live = true;
        gsnapshotstatus = 1;
        gbu_queue_depth = 0;
        gbu_pre_queue_depth = 0;
        gthroughput = 0;
    }

    void TearDown() override
    {
        for (session *s : sessions)
            uninstall(s);
        sessions.clear();
        disk.reset();
        kern::unregister_blkdev(zepssbd_major, "zepssbd");
        zepssbd_major = 0;
        zepctl_major = 0;
        zepctl_module.live = false;
        kern::clear_alloc_faults();
        const kern::mem_usage after = kern::mem_usage_now();
        EXPECT_EQ(after.kmalloc_objects, mem_before.kmalloc_objects);
        EXPECT_EQ(after.vmalloc_objects, mem_before.vmalloc_objects);
        EXPECT_EQ(after.pages, mem_before.pages);
        EXPECT_EQ(g_bu_count.load(), 0);
    }

    session *add_session(kern::dev_t dev)
    {
        session *s = install(dev);
        if (s)
            sessions.push_back(s);
        return s;
    }

    void remove_session(session *s)
    {
        std::erase(sessions, s);
        uninstall(s);
    }

    // Writes len bytes at a sector of a partition (0 = whole disk) through the block layer.
    int write_dev(int partno, kern::sector_t sector, const void *buf, std::size_t len)
    {
        return io_dev(disk->devt(partno), kern::REQ_OP_WRITE, sector, const_cast<void *>(buf), len);
    }

    int read_dev(kern::dev_t dev, kern::sector_t sector, void *buf, std::size_t len)
    {
        return io_dev(dev, kern::REQ_OP_READ, sector, buf, len);
    }

    static int io_dev(kern::dev_t dev, unsigned op, kern::sector_t sector, void *buf, std::size_t len)
    {
        const kern::fmode_t mode = op == kern::REQ_OP_READ ? kern::FMODE_READ : kern::FMODE_WRITE;
        kern::block_device *bdev = kern::blkdev_get_by_dev(dev, mode, nullptr);
        if (kern::IS_ERR_OR_NULL(bdev))
            return -19;
        const int ret = kern::blkdev_rw_sync(bdev, op, sector, buf, len);
        kern::blkdev_put(bdev, mode);
        return ret;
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

    std::unique_ptr<kern::sim_disk> disk;
    std::vector<session *> sessions;
    kern::mem_usage mem_before;
};

inline bool bit_set(const std::vector<std::uint8_t> &bm, std::uint64_t block)
{
    return (bm[block / 8] >> (block % 8)) & 1;
}

inline bool increment_bit(session *s, std::uint64_t block)
{
    zepbitmap_spin_lock(s);
    const std::uint8_t *inc = s->core->sess_bitmap_increment;
    const bool set = inc && ((inc[block / 8] >> (block % 8)) & 1);
    zepbitmap_spin_unlock(s);
    return set;
}

// An agent thread on one session: takes every queued block into its store and answers data
// requests from it, until stop() signals it.
class Agent {
public:
    explicit Agent(session *s) : s_(s)
    {
        thread_ = std::thread([this] { run(); });
        while (!task_.load())
            std::this_thread::yield();
    }
    ~Agent() { stop(); }

    void stop()
    {
        if (!thread_.joinable())
            return;
        stopping_ = true;
        kern::send_sig(SIGINT, task_.load(), 1);
        thread_.join();
        kern::put_task_struct(task_.load());
    }

    std::size_t stored() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return store_.size();
    }
    std::uint64_t requests() const { return requests_; }
    std::uint64_t notices() const { return notices_; }

private:
    void run()
    {
        // The reference keeps the task valid for stop()'s signal after this thread ended.
        kern::get_task_struct(kern::current());
        task_ = kern::current();
        std::vector<std::uint8_t> block(BLOCK);
        while (!stopping_) {
            readbuf msg{};
            const int n = core_read(s_, &msg, sizeof(msg));
            if (n != static_cast<int>(sizeof(msg))) {
                if (n == -4)
                    kern::flush_signals(kern::current());
                continue;
            }
            if (msg.buf == 0) {
                if (core_read(s_, block.data(), BLOCK) == static_cast<int>(BLOCK)) {
                    std::lock_guard<std::mutex> lock(mu_);
                    store_[msg.start_pos] = block;
                }
            } else if (static_cast<std::int64_t>(msg.start_pos) >= 0) {
                std::vector<std::uint8_t> data(BLOCK);
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    auto it = store_.find(msg.start_pos);
                    if (it != store_.end())
                        data = it->second;
                }
                core_write(s_, data.data(), BLOCK);
                ++requests_;
            } else {
                ++notices_;
            }
        }
    }

    session *s_;
    std::thread thread_;
    std::atomic<kern::task_struct *> task_{nullptr};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> store_;
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> notices_{0};
};

}  // namespace zeptest
