// The fixture every suite of the snapshot driver builds on: the host of host.h with a memory disk
// "sda" attached, the driver loaded (or set up bare), handles on its control device, and a
// tear-down that closes the handles a test left open, clears every injected fault, unloads the
// driver and finds nothing left behind: the disk's queue has its own submission function again,
// and no memory, page, descriptor, block unit, module reference or thread is left over. On a
// failure the end of the kernel log is printed: the driver's side of the story.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kern/disk.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/proc.h"
#include "kern/sched.h"
#include "kern/syscalls.h"
#include "kern/uaccess.h"
#include "tests/support/host.h"
#include "zepctl/zepctl_shell.h"

namespace testsupport {

// Fails the test with a line for each thing the host holds beyond `before`.
inline void expect_no_leaks(const host_state &before, const std::string &when)
{
    SCOPED_TRACE(when);
    for (const std::string &leak : leaks_since(before))
        ADD_FAILURE() << "left behind: " << leak;
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kern::log_clear();
        ASSERT_EQ(zepctl::g_bu_count.load(), 0) << "an earlier test left block units";
        before_ = host_state::now();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            const std::string log = kern::log_text();
            std::fprintf(stderr, "--- kernel log (last 4000 bytes) ---\n%s\n",
                         log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
        }
        close_handles();
        kern::clear_alloc_faults();
        kern::clear_user_faults();
        kern::fail_nth_kthread(0);
        kern::set_meminfo(nullptr);
        if (bare_) {
            stop_bare_driver();
            bare_ = false;
        }
        if (zepctl::zepctl_module.live.load())
            unload();
        kern::unlink_node(CONTROL_DEVICE);
        if (disk) {
            EXPECT_EQ(queue_fn(disk->queue()), orig_fn) << "the disk's queue kept a foreign submission function";
        }
        disk.reset();
        expect_no_leaks(before_, "at the end of the test");
    }

    // A memory disk "sda" of `sectors` sectors with partitions 1..parts.size().
    void attach_disk(kern::sector_t sectors, const std::vector<kern::disk_partition> &parts = {})
    {
        disk = kern::sim_disk::create_memory("sda", sectors, parts);
        ASSERT_TRUE(disk);
        orig_fn = queue_fn(disk->queue());
    }

    // The driver loaded with its control node (load_driver), and unloaded again.
    int load() { return load_driver(); }
    void unload() { EXPECT_EQ(unload_driver(), 0); }

    // The driver set up bare, for tests that call its functions directly (start_bare_driver).
    void use_bare_driver()
    {
        ASSERT_EQ(start_bare_driver(), 0);
        bare_ = true;
    }

    // A handle on the control device, closed at the end of the test unless closed before.
    int open_ctl()
    {
        const int fd = kern::sys_open(CONTROL_DEVICE, O_RDWR);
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

    void close_handles()
    {
        for (int fd : fds)
            kern::sys_close(fd);
        fds.clear();
    }

    std::unique_ptr<kern::sim_disk> disk;
    kern::make_request_fn *orig_fn = nullptr;   // the disk's own submission function
    std::vector<int> fds;                       // open handles on the control device

private:
    host_state before_;
    bool bare_ = false;
};

}  // namespace testsupport
