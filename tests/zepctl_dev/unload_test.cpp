// Module unload: refused while a control handle or a snapshot device holds the module; then it
// destroys every session left, whatever its state, restores every queue, removes the snapshot
// devices, ends the session threads and frees the hand-over table.

#include "dev_fixture.h"

namespace devtest {
namespace {

class Unload : public DevTest {};

TEST_F(Unload, DestroysSessionsInEveryStateOnceNothingHoldsTheModule)
{
    auto sdb = kern::sim_disk::create_memory("sdb", 200000, {{2048, 90000}, {92160, 90000}});
    ASSERT_TRUE(sdb);
    kern::make_request_fn *sdb_fn = queue_fn(sdb->queue());
    const std::size_t threads = os_thread_count();

    auto install_on = [&](kern::sim_disk &d, int partno) {
        const int fd = open_ctl();
        EXPECT_EQ(testsupport::install_cmd(fd, d.devt(partno)), 0);
        return fd;
    };
    auto take_on = [&](int fd, kern::sector_t sectors, unsigned cmd, volinfo *out) {
        return testsupport::take_cmd(fd, cmd, static_cast<std::int64_t>(sectors * 512), 0, out);
    };

    // sda1: a live snapshot with its device; sda2: tracking; sdb1: just installed; sdb2: a
    // tracking-only snapshot with a worker attached.
    volinfo snap{}, other{};
    const int h1 = install_on(*disk, 1);
    ASSERT_EQ(take_on(h1, P1_LEN, ZEPCTL_IOC_TAKE_SNAPSHOT, &snap), 0);
    const int h2 = install_on(*disk, 2);
    ASSERT_EQ(take_on(h2, P2_LEN, ZEPCTL_IOC_TAKE_SNAPSHOT, &other), 0);
    ASSERT_EQ(release(h2, RESULT_BACKUP_DONE), 0);
    install_on(*sdb, 1);
    install_on(*sdb, 2);
    const int w4 = open_ctl();
    const devno dn4{sdb->major(), 2};
    ASSERT_EQ(ioc(w4, ZEPCTL_IOC_INIT_DEV, &dn4), 0);
    ASSERT_EQ(take_on(w4, 90000, ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK, &other), 0);
    // Copy-before-write leaves block units on sda1's queue; a hand-over table is in force.
    ASSERT_EQ(touch_block(1, 0), 0);
    ASSERT_EQ(touch_block(1, 1), 0);
    EXPECT_GE(g_bu_count.load(), 2);
    const std::vector<devqueueinfo> table = {{reinterpret_cast<std::uint64_t>(sdb->queue()), 0, 0}};
    const int ctl = open_ctl();
    ASSERT_EQ(hand_over(ctl, table, 1, 1), 0);
    EXPECT_EQ(session_count(), 4u);
    EXPECT_EQ(queue_fn(disk->queue()), zepctl_request);
    EXPECT_EQ(queue_fn(sdb->queue()), zepctl_request);

    // Open handles hold the module.
    EXPECT_EQ(kern::unload_module(&zepctl_module), -EBUSY);
    EXPECT_EQ(session_count(), 4u);
    volinfo vi{};
    EXPECT_EQ(ioc(h1, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), -17);

    // So does an open snapshot device, after every handle is closed.
    kern::block_device *b = open_snapshot(snap.zepssbd_minor);
    ASSERT_NE(b, nullptr);
    for (int fd : std::vector<int>(fds))
        close_ctl(fd);
    EXPECT_EQ(kern::unload_module(&zepctl_module), -EBUSY);
    EXPECT_EQ(session_count(), 4u);
    EXPECT_EQ(queue_fn(disk->queue()), zepctl_request);
    std::vector<std::uint8_t> buf(BLOCK);
    EXPECT_EQ(kern::blkdev_rw_sync(b, kern::REQ_OP_READ, 0, buf.data(), 4096), 0);
    close_snapshot(b);

    // Unload while a writer keeps writing to both disks: no write fails.
    std::atomic<bool> stop{false};
    std::atomic<int> errors{0};
    std::atomic<long> writes{0};
    bounded_thread writer([&] {
        std::vector<std::uint8_t> data(4096, 0x3c);
        for (std::uint64_t i = 0; !stop; ++i) {
            if (write_part(1 + static_cast<int>(i % 2), (i % 64) * 128, data.data(), data.size()) != 0)
                errors++;
            if (io_dev(sdb->devt(1 + static_cast<int>(i % 2)), kern::REQ_OP_WRITE, (i % 64) * 128, data.data(),
                       data.size()) != 0)
                errors++;
            writes++;
        }
    });
    ASSERT_TRUE(eventually([&] { return writes >= 3; }));
    const unsigned ssbd_major = zepssbd_major;
    const unsigned ctl_major = zepctl_major;
    ASSERT_EQ(kern::unload_module(&zepctl_module), 0);
    const long at_unload = writes;
    ASSERT_TRUE(eventually([&] { return writes >= at_unload + 3; }));
    stop = true;
    writer.finish_within(10s, "writer");
    EXPECT_EQ(errors.load(), 0);

    EXPECT_EQ(queue_fn(disk->queue()), orig_fn);
    EXPECT_EQ(queue_fn(sdb->queue()), sdb_fn);
    EXPECT_FALSE(snapshot_device_exists(ssbd_major, snap.zepssbd_minor));
    EXPECT_EQ(kern::blkdev_major_name(ssbd_major), nullptr);
    EXPECT_EQ(kern::chrdev_name(ctl_major), "");
    EXPECT_EQ(kern::sys_open("/dev/zepctl", O_RDWR), -ENXIO);
    EXPECT_EQ(kern::sys_open("/proc/zep/backup/enable_show", O_RDONLY), -ENOENT);
    EXPECT_EQ(g_bu_count.load(), 0);
    EXPECT_TRUE(eventually([&] { return os_thread_count() == threads; }))
        << os_thread_count() << " threads, " << threads << " before";
    // The remaining memory checks run at tear-down (sdb is gone by then).
}

// The module information names the driver, its version and its description, as modinfo shows
// them; the load logs the same version.
TEST_F(Unload, ModuleInformationShowsTheVersionAndDescription)
{
    const auto info = kern::modinfo("zepctl");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->version, "1.3.17");
    EXPECT_EQ(info->description, "Norvane LinuxZEP Snapshot and ChangeTracking driver");
    const std::string text = info->text();
    EXPECT_NE(text.find("version:"), std::string::npos) << text;
    EXPECT_NE(text.find("1.3.17"), std::string::npos) << text;
    EXPECT_NE(text.find("Norvane LinuxZEP Snapshot and ChangeTracking driver"), std::string::npos) << text;
    EXPECT_TRUE(kern::log_contains("zepctl_init: Zep driver version 1.3.17"));
}

// A module loaded again after an unload starts with no session and from the initial module-wide
// values (the service on, no flow control), whatever the earlier load left, and works as before.
TEST_F(Unload, LoadsAgainAfterAnUnload)
{
    const int fd = open_ctl();
    ASSERT_EQ(set_paras(fd, 7, 3, 5, reinterpret_cast<std::uint64_t>(&zepctl_request)), 0);
    ASSERT_EQ(install(fd, 1), 0);
    ASSERT_EQ(take(fd, 1), 0);
    zep_set_snapshot_status(0);   // the service stopped, as a busy release or the watchdog does
    close_ctl(fd);
    ASSERT_EQ(kern::unload_module(&zepctl_module), 0);
    EXPECT_EQ(queue_fn(disk->queue()), orig_fn);
    ASSERT_EQ(kern::load_module(&zepctl_module), 0);
    kern::unlink_node("/dev/zepctl");
    ASSERT_EQ(kern::mknod("/dev/zepctl", kern::MKDEV(zepctl_major, 0)), 0);
    EXPECT_EQ(session_count(), 0u);
    EXPECT_EQ(gbu_queue_depth.load(), 0);
    EXPECT_EQ(gbu_pre_queue_depth.load(), 0);
    EXPECT_EQ(gthroughput.load(), 0u);
    EXPECT_EQ(gsnapshotstatus.load(), 1);
    EXPECT_EQ(g_autorecovery_address.load(), 0u);
    const int again = open_ctl();
    EXPECT_EQ(install(again, 1), 0);
    EXPECT_EQ(find_session(1)->core->sess_zepssbd_minor, 1u);
    volinfo out{};
    ASSERT_EQ(take(again, 1, ZEPCTL_IOC_TAKE_SNAPSHOT, &out), 0);
    ASSERT_EQ(touch_block(1, 2), 0);
    EXPECT_TRUE(increment_bit(find_session(1), 2));

    // The snapshot is served without the agent sending its values again.
    kern::block_device *b = open_snapshot(out.zepssbd_minor);
    ASSERT_NE(b, nullptr);
    std::vector<std::uint8_t> buf(4096);
    EXPECT_EQ(kern::blkdev_rw_sync(b, kern::REQ_OP_READ, 0, buf.data(), buf.size()), 0);
    close_snapshot(b);
    EXPECT_EQ(release(again, RESULT_BACKUP_DONE), 0);
    EXPECT_EQ(ioc(again, ZEPCTL_IOC_UNINSTALL_DEV), 0);
}

}  // namespace
}  // namespace devtest
