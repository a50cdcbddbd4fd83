// Test fixture of the snapshot driver as a loaded module: a memory disk "sda" with two
// partitions, the zepctl module loaded, its control node /dev/zepctl, and helpers that act as the
// agent does (sys_open / sys_ioctl / sys_read / sys_write / sys_close with the records of
// zepctl_def.h). Tear-down closes what a test left open, unloads the module and checks that no
// memory, block unit or descriptor is left behind and that the disk's queue has its own
// submission function again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/polling.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/mm.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/proc.h"
#include "kern/sched.h"
#include "kern/seq_file.h"
#include "kern/syscalls.h"
#include "kern/uaccess.h"
#include "zepctl/zepctl_proc.h"
#include "zepctl/zepctl_shell.h"

namespace devtest {

using namespace zepctl;
using namespace std::chrono_literals;

// Geometry: the partitions give bitmaps of 977 and 23 bytes (one bit per 64 KiB block).
constexpr kern::sector_t P1_START = 2048;
constexpr kern::sector_t P1_LEN = 1000000;
constexpr kern::sector_t P2_START = P1_START + P1_LEN;
constexpr kern::sector_t P2_LEN = 23000;
constexpr kern::sector_t DISK_SECTORS = P2_START + P2_LEN + 2048;
constexpr std::uint32_t P1_BITMAP = 977;
constexpr std::uint32_t P2_BITMAP = 23;
constexpr std::size_t BLOCK = 65536;

constexpr kern::sector_t part_start(int partno) { return partno == 1 ? P1_START : P2_START; }
constexpr kern::sector_t part_len(int partno) { return partno == 1 ? P1_LEN : P2_LEN; }

// A user address below every mapping: each copy from or to it fails.
constexpr unsigned long BAD_UPTR = 0x100;

inline unsigned long uarg(const void *p) { return reinterpret_cast<unsigned long>(p); }

// The submission function a queue has now (read under its lock, as the block layer does).
inline kern::make_request_fn *queue_fn(kern::request_queue *q)
{
    unsigned long flags;
    kern::spin_lock_irqsave(q->queue_lock, flags);
    kern::make_request_fn *fn = q->make_request_fn;
    kern::spin_unlock_irqrestore(q->queue_lock, flags);
    return fn;
}

inline void set_queue_fn(kern::request_queue *q, kern::make_request_fn *fn)
{
    unsigned long flags;
    kern::spin_lock_irqsave(q->queue_lock, flags);
    q->make_request_fn = fn;
    kern::spin_unlock_irqrestore(q->queue_lock, flags);
}

// A thread whose end is awaited with a bound: one that does not end in time fails the test
// and ends the program (a hung thread cannot be joined), instead of hanging the suite.
class bounded_thread {
public:
    explicit bounded_thread(std::function<void()> fn)
        : thread_([this, fn = std::move(fn)] {
              fn();
              done_ = true;
          })
    {
    }
    ~bounded_thread()
    {
        if (thread_.joinable())
            join_within(20s, "thread");
    }
    bool done() const { return done_; }
    void join_within(std::chrono::milliseconds limit, const char *what)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (!done_) {
            std::fprintf(stderr, "FATAL: %s did not end within %lld ms\n", what,
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
        }
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

using testsupport::eventually;
using testsupport::os_thread_count;

class DevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kern::log_clear();
        mem_before = kern::mem_usage_now();
        disk = kern::sim_disk::create_memory("sda", DISK_SECTORS, {{P1_START, P1_LEN}, {P2_START, P2_LEN}});
        ASSERT_TRUE(disk);
        orig_fn = queue_fn(disk->queue());
        threads_before = os_thread_count();
        // The module-wide tuning values live as long as the host: every test starts from those
        // of a freshly booted one.
        gbu_queue_depth = 0;
        gbu_pre_queue_depth = 0;
        gthroughput = 0;
        gsnapshotstatus = 1;
        g_autorecovery_address = 0;
        ASSERT_EQ(g_bu_count.load(), 0);
        ASSERT_EQ(kern::load_module(&zepctl_module), 0);
        loaded = true;
        ASSERT_NE(zepctl_major.load(), 0u);
        ASSERT_EQ(kern::mknod("/dev/zepctl", kern::MKDEV(zepctl_major, 0)), 0);
    }

    void TearDown() override
    {
        for (kern::block_device *b : snap_bdevs)
            kern::blkdev_put(b, kern::FMODE_READ);
        snap_bdevs.clear();
        for (int fd : fds)
            kern::sys_close(fd);
        fds.clear();
        kern::clear_alloc_faults();
        kern::clear_user_faults();
        kern::fail_nth_kthread(0);
        kern::set_meminfo(nullptr);
        if (loaded) {
            EXPECT_EQ(kern::unload_module(&zepctl_module), 0);
        }
        kern::unlink_node("/dev/zepctl");
        // The session threads are gone (the disk's own worker is counted in the baseline).
        EXPECT_TRUE(eventually([&] { return os_thread_count() == threads_before; }))
            << os_thread_count() << " threads, " << threads_before << " before";
        if (disk) {
            EXPECT_EQ(queue_fn(disk->queue()), orig_fn) << "the disk's queue kept a foreign submission function";
        }
        disk.reset();
        EXPECT_EQ(g_bu_count.load(), 0);
        EXPECT_EQ(kern::open_fd_count(), 0);
        const kern::mem_usage after = kern::mem_usage_now();
        EXPECT_EQ(after.kmalloc_objects, mem_before.kmalloc_objects);
        EXPECT_EQ(after.vmalloc_objects, mem_before.vmalloc_objects);
        EXPECT_EQ(after.pages, mem_before.pages);
    }

    // ---- the agent's side ----------------------------------------------------------------

    int open_ctl()
    {
        const int fd = kern::sys_open("/dev/zepctl", O_RDWR);
        EXPECT_GE(fd, 3);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }

    int close_ctl(int fd)
    {
        std::erase(fds, fd);
        return kern::sys_close(fd);
    }

    // A read of the data channel that is expected to return: one that waits fails the test.
    static ssize_t read_returning(int fd, void *buf, std::size_t len)
    {
        std::atomic<ssize_t> n{0};
        bounded_thread t([&] { n = kern::sys_read(fd, buf, len); });
        t.join_within(10s, "read of the data channel");
        return n;
    }

    static long ioc(int fd, unsigned cmd, const void *arg) { return kern::sys_ioctl(fd, cmd, uarg(arg)); }
    static long ioc(int fd, unsigned cmd) { return kern::sys_ioctl(fd, cmd, 0); }

    devno dev_of(int partno) const { return devno{disk->major(), static_cast<std::uint32_t>(partno)}; }

    long install(int fd, int partno)
    {
        const devno d = dev_of(partno);
        return ioc(fd, ZEPCTL_IOC_INSTALL_DEV, &d);
    }

    long init(int fd, int partno)
    {
        const devno d = dev_of(partno);
        return ioc(fd, ZEPCTL_IOC_INIT_DEV, &d);
    }

    // A take of one of the three kinds with the record an agent sends for the partition.
    static long take(int fd, int partno, unsigned cmd = ZEPCTL_IOC_TAKE_SNAPSHOT, volinfo *out = nullptr,
                     std::int32_t mode = 0)
    {
        volinfo v{};
        v.mode = mode;
        v.volume_len = static_cast<std::int64_t>(part_len(partno) * 512);
        const long r = ioc(fd, cmd, &v);
        if (out)
            *out = v;
        return r;
    }

    static long release(int fd, std::int32_t result, unsigned cmd = ZEPCTL_IOC_RELEASE_SNAPSHOT,
                        std::uint8_t uuid_byte = 0x5a)
    {
        resultinfo ri{};
        ri.result = result;
        std::memset(ri.uuid, uuid_byte, sizeof(ri.uuid));
        return ioc(fd, cmd, &ri);
    }

    static long set_paras(int fd, std::int32_t qd, std::int32_t pre, std::int32_t tp, std::uint64_t endio = 0)
    {
        ctlparas p{};
        p.queue_depth = qd;
        p.pre_queue_depth = pre;
        p.throughput = tp;
        p.autorecovery_endio = endio;
        return ioc(fd, ZEPCTL_IOC_SET_CTLPARAS, &p);
    }

    static long hand_over(int fd, const std::vector<devqueueinfo> &recs, std::uint32_t size, std::uint32_t count)
    {
        devqueues h{};
        h.queues = uarg(recs.data());
        h.size = size;
        h.count = count;
        return ioc(fd, ZEPCTL_IOC_TARNEL_FINISH_NOTIFY, &h);
    }

    // ---- the volume --------------------------------------------------------------------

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

    // Sectors are relative to the partition.
    int write_part(int partno, kern::sector_t sector, const void *buf, std::size_t len)
    {
        return io_dev(disk->devt(partno), kern::REQ_OP_WRITE, sector, const_cast<void *>(buf), len);
    }

    int read_part(int partno, kern::sector_t sector, void *buf, std::size_t len)
    {
        return io_dev(disk->devt(partno), kern::REQ_OP_READ, sector, buf, len);
    }

    // Writes one 4 KiB piece into 64 KiB block `block` of the partition.
    int touch_block(int partno, std::uint64_t block, std::uint8_t fill = 0xab)
    {
        std::vector<std::uint8_t> buf(4096, fill);
        return write_part(partno, block * 128, buf.data(), buf.size());
    }

    // ---- the driver's state (read the way its own /proc printer reads it) ----------------

    session *find_session(int partno) const
    {
        const kern::dev_t dev = disk->devt(partno);
        kern::spin_lock(&sess_lock);
        session *found = nullptr;
        for (session *s = g_sess_head; s; s = s->next)
            if (ctl_of(s)->sess_dev == dev)
                found = s;
        kern::spin_unlock(&sess_lock);
        return found;
    }

    static std::size_t session_count()
    {
        kern::spin_lock(&sess_lock);
        std::size_t n = 0;
        for (session *s = g_sess_head; s; s = s->next)
            ++n;
        kern::spin_unlock(&sess_lock);
        return n;
    }

    static bool increment_bit(session *s, std::uint64_t block)
    {
        zepbitmap_spin_lock(s);
        const std::uint8_t *inc = s->core->sess_bitmap_increment;
        const bool set = inc && ((inc[block / 8] >> (block % 8)) & 1);
        zepbitmap_spin_unlock(s);
        return set;
    }

    static std::size_t increment_bits(session *s)
    {
        zepbitmap_spin_lock(s);
        std::size_t n = 0;
        if (const std::uint8_t *inc = s->core->sess_bitmap_increment)
            for (std::uint32_t i = 0; i < s->zepbitmap_len; ++i)
                n += static_cast<std::size_t>(__builtin_popcount(inc[i]));
        zepbitmap_spin_unlock(s);
        return n;
    }

    static kern::make_request_fn *saved_fn_of(session *s)
    {
        kern::spin_lock(&sess_lock);
        kern::make_request_fn *fn = ctl_of(s)->sess_org_request_fn;
        kern::spin_unlock(&sess_lock);
        return fn;
    }

    // ---- snapshot devices --------------------------------------------------------------

    kern::block_device *open_snapshot(std::uint32_t minor)
    {
        kern::block_device *b = kern::blkdev_get_by_dev(kern::MKDEV(zepssbd_major, minor), kern::FMODE_READ, nullptr);
        if (kern::IS_ERR_OR_NULL(b))
            return nullptr;
        snap_bdevs.push_back(b);
        return b;
    }

    void close_snapshot(kern::block_device *b)
    {
        std::erase(snap_bdevs, b);
        kern::blkdev_put(b, kern::FMODE_READ);
    }

    static bool snapshot_device_exists(unsigned major, std::uint32_t minor)
    {
        kern::block_device *b = kern::bdget(kern::MKDEV(major, minor));
        if (!b)
            return false;
        kern::bdput(b);
        return true;
    }

    // ---- /proc ---------------------------------------------------------------------------

    static std::string read_file(const char *path)
    {
        const int fd = kern::sys_open(path, O_RDONLY);
        EXPECT_GE(fd, 3) << path;
        if (fd < 0)
            return "<open failed>";
        std::string text;
        char buf[777];
        for (;;) {
            const ssize_t n = kern::sys_read(fd, buf, sizeof(buf));
            EXPECT_GE(n, 0) << path;
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        kern::sys_close(fd);
        return text;
    }

    static long write_file(const char *path, const void *data, std::size_t len)
    {
        const int fd = kern::sys_open(path, O_WRONLY);
        EXPECT_GE(fd, 3) << path;
        if (fd < 0)
            return fd;
        const long r = kern::sys_write(fd, data, len);
        kern::sys_close(fd);
        return r;
    }

    std::unique_ptr<kern::sim_disk> disk;
    kern::make_request_fn *orig_fn = nullptr;
    std::vector<int> fds;
    std::vector<kern::block_device *> snap_bdevs;
    kern::mem_usage mem_before;
    std::size_t threads_before = 0;
    bool loaded = false;
};

}  // namespace devtest
