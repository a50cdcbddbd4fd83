// The freeze of a real file system with the snapshot instant: a mount point with nothing mounted
// freezes nothing; one on the file system of the store or an image is refused without a freeze; a
// tmpfs mounted for the test is frozen and thawed, or its refusal leaves nothing frozen. Only the
// tmpfs this test mounts under its temporary directory is ever asked to freeze.
#include <cstdlib>

#include "kern/blkdev.h"
#include "tests/support/threads.h"
#include "tests/zepd/zepd_fixture.h"
#include "zepd/zepd_internal.h"

// Last: it defines a macro BLOCK_SIZE, a name the agent's headers use.
#include <sys/mount.h>

namespace zepdtest {
namespace {

using FreezeTest = ZepdTest;

struct Outcome {
    int freeze = 0;
    int frozen_fd = -1;
    int thaw = 0;
    int fd_after_thaw = -1;
};

Outcome freeze_and_thaw(zepd::RealMount &m)
{
    kern::super_block sb;
    sb.s_fs_info = &m;
    const kern::super_operations *ops = zepd::real_mount_operations();
    Outcome o;
    o.freeze = ops->freeze_fs(&sb);
    o.frozen_fd = m.frozen_fd;
    o.thaw = ops->unfreeze_fs(&sb);
    o.fd_after_thaw = m.frozen_fd;
    return o;
}

// A file written on the file system within a bound: it is not left frozen.
void expect_writable(const fs::path &dir)
{
    testsupport::bounded_thread w([&] {
        write_file(dir / "probe", Bytes(4096, 1));
        return fs::file_size(dir / "probe") == 4096 ? 0 : 1;
    });
    EXPECT_TRUE(w.finish_within(std::chrono::seconds(10), "a write on " + dir.string()));
    EXPECT_EQ(w.result(), 0);
}

TEST_F(FreezeTest, APlainDirectoryHasNothingToFreeze)
{
    fs::create_directory(tmp / "plain");
    zepd::RealMount m{"sda1", (tmp / "plain").string(), {config.store}, -1};
    const Outcome o = freeze_and_thaw(m);
    EXPECT_EQ(o.freeze, 0);
    EXPECT_EQ(o.frozen_fd, -1);
    EXPECT_EQ(o.thaw, 0);
    zepd::RealMount missing{"sda1", (tmp / "missing").string(), {}, -1};
    EXPECT_EQ(freeze_and_thaw(missing).freeze, 0);
    EXPECT_EQ(missing.frozen_fd, -1);
}

// The daemon configured to freeze sda1 on a directory where nothing is mounted backs up as before.
TEST_F(FreezeTest, TheDaemonBacksUpAVolumeWhoseMountPointIsNotMounted)
{
    daemon.reset();
    fs::create_directory(tmp / "mnt");
    config.freeze = {{"sda1", (tmp / "mnt").string()}};
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_NE(status_of("sda1").find(" freezes " + (tmp / "mnt").string()), std::string::npos) << status_of("sda1");
    EXPECT_EQ(status_of("sda2").find(" freezes "), std::string::npos);
    auto e = open("sda1");
    ASSERT_TRUE(e);
    const Bytes point = read_all(*e);
    EXPECT_EQ(seq_of(backup("sda1")), 1u);
    EXPECT_TRUE(restored(1) == point);
}

class TmpfsFreezeTest : public FreezeTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FreezeTest::SetUp());
        mnt = tmp / "tmpfs";
        fs::create_directory(mnt);
        const std::string cmd = "mount -t tmpfs -o size=4m zepd-test " + mnt.string() + " 2>/dev/null";
        if (std::system(cmd.c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted) {
            EXPECT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
        }
        FreezeTest::TearDown();
    }
    fs::path mnt;
    bool mounted = false;
};

TEST_F(TmpfsFreezeTest, AMountHoldingTheStoreIsNeverFrozen)
{
    fs::create_directory(mnt / "store");
    zepd::RealMount m{"sda1", mnt.string(), {config.images[0], (mnt / "store").string()}, -1};
    const Outcome o = freeze_and_thaw(m);
    EXPECT_LT(o.freeze, 0);
    EXPECT_EQ(o.frozen_fd, -1);
    EXPECT_EQ(o.thaw, 0);
    expect_writable(mnt);
}

// tmpfs may or may not take FIFREEZE: frozen, it is thawed again; refused, nothing is held frozen.
TEST_F(TmpfsFreezeTest, AMountedTmpfsIsFrozenAndThawedOrRefusedCleanly)
{
    zepd::RealMount m{"sda1", mnt.string(), {config.images[0], config.store}, -1};
    const Outcome o = freeze_and_thaw(m);
    if (o.freeze == 0) {
        EXPECT_GE(o.frozen_fd, 0);
        EXPECT_EQ(o.thaw, 0);
    } else {
        EXPECT_LT(o.freeze, 0);
        EXPECT_EQ(o.frozen_fd, -1);
        EXPECT_EQ(o.thaw, 0);
    }
    EXPECT_EQ(o.fd_after_thaw, -1);
    expect_writable(mnt);
}

}  // namespace
}  // namespace zepdtest
