// Test fixture of the snapshot driver as a loaded module: the harness's host with a memory disk
// "sda" of two partitions and the zepctl module loaded with its control node /dev/zepctl, and
// helpers that act as the agent does (sys_open / sys_ioctl / sys_read / sys_write / sys_close with
// the records of zepctl_def.h), open snapshot devices and read the /proc files. The harness's
// tear-down closes what a test left open, unloads the module and finds nothing left behind.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
#include "tests/support/control.h"
#include "tests/support/host_test.h"
#include "tests/support/polling.h"
#include "tests/support/probes.h"
#include "tests/support/threads.h"
#include "tests/support/volume_io.h"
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

using testsupport::BAD_UPTR;
using testsupport::bounded_thread;
using testsupport::eventually;
using testsupport::increment_bit;
using testsupport::increment_bits;
using testsupport::io_dev;
using testsupport::ioc;
using testsupport::os_thread_count;
using testsupport::queue_fn;
using testsupport::saved_fn_of;
using testsupport::session_count;
using testsupport::set_paras;
using testsupport::set_queue_fn;
using testsupport::uarg;

class DevTest : public testsupport::HostTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(HostTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(attach_disk(DISK_SECTORS, {{P1_START, P1_LEN}, {P2_START, P2_LEN}}));
        ASSERT_EQ(load(), 0);
        ASSERT_NE(zepctl_major.load(), 0u);
    }

    void TearDown() override
    {
        for (kern::block_device *b : snap_bdevs)
            kern::blkdev_put(b, kern::FMODE_READ);
        snap_bdevs.clear();
        HostTest::TearDown();
    }

    // ---- the agent's side ----------------------------------------------------------------

    // A read of the data channel that is expected to return: one that waits fails the test.
    static ssize_t read_returning(int fd, void *buf, std::size_t len)
    {
        bounded_thread t([&] { return kern::sys_read(fd, buf, len); });
        t.finish_within(10s, "read of the data channel");
        return t.result();
    }

    devno dev_of(int partno) const { return devno{disk->major(), static_cast<std::uint32_t>(partno)}; }

    long install(int fd, int partno) { return testsupport::install_cmd(fd, disk->devt(partno)); }
    long init(int fd, int partno) { return testsupport::init_cmd(fd, disk->devt(partno)); }

    // A take of one of the three kinds with the record an agent sends for the partition.
    static long take(int fd, int partno, unsigned cmd = ZEPCTL_IOC_TAKE_SNAPSHOT, volinfo *out = nullptr,
                     std::int32_t mode = 0)
    {
        return testsupport::take_cmd(fd, cmd, static_cast<std::int64_t>(part_len(partno) * 512), mode, out);
    }

    static long release(int fd, std::int32_t result, unsigned cmd = ZEPCTL_IOC_RELEASE_SNAPSHOT,
                        std::uint8_t uuid_byte = 0x5a)
    {
        return testsupport::release_cmd(fd, cmd, result, uuid_byte);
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

    // Sectors are relative to the partition.
    int write_part(int partno, kern::sector_t sector, const void *buf, std::size_t len)
    {
        return testsupport::write_dev(disk->devt(partno), sector, buf, len);
    }

    int read_part(int partno, kern::sector_t sector, void *buf, std::size_t len)
    {
        return testsupport::read_dev(disk->devt(partno), sector, buf, len);
    }

    // Writes one 4 KiB piece into 64 KiB block `block` of the partition.
    int touch_block(int partno, std::uint64_t block, std::uint8_t fill = 0xab)
    {
        std::vector<std::uint8_t> buf(4096, fill);
        return write_part(partno, block * 128, buf.data(), buf.size());
    }

    session *find_session(int partno) const { return testsupport::find_session(disk->devt(partno)); }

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

    std::vector<kern::block_device *> snap_bdevs;
};

}  // namespace devtest
