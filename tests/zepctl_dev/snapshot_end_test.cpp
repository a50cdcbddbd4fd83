// A snapshot that stops being readable, and the volume it was taken of: readers waiting for the
// agent give up at once however the snapshot ends, and the volume is closed only once no read
// of its blocks is in flight.

#include "dev_fixture.h"

namespace devtest {
namespace {

class SnapshotEnd : public DevTest {
protected:
    // An agent's worker handle with a snapshot of partition 1 whose block 5 changed and was
    // handed to the agent, which keeps it: a read of block 5 of the snapshot needs the agent.
    void snapshot_with_block_at_agent()
    {
        installer = open_ctl();
        worker = open_ctl();
        ASSERT_EQ(install(installer, 1), 0);
        ASSERT_EQ(init(worker, 1), 0);
        s = find_session(1);
        volinfo out{};
        ASSERT_EQ(take(worker, 1, ZEPCTL_IOC_TAKE_SNAPSHOT, &out), 0);
        minor = out.zepssbd_minor;
        readbuf msg{};
        ASSERT_EQ(read_returning(worker, &msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));   // notice
        ASSERT_EQ(touch_block(1, 5), 0);
        ASSERT_EQ(read_returning(worker, &msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));
        ASSERT_EQ(msg.start_pos, 5u * BLOCK);
        std::vector<std::uint8_t> block(BLOCK);
        ASSERT_EQ(read_returning(worker, block.data(), BLOCK), static_cast<ssize_t>(BLOCK));
    }

    int installer = -1;
    int worker = -1;
    session *s = nullptr;
    std::uint32_t minor = 0;
};

// Each way the snapshot stops being served outside a release wakes a reader of the snapshot
// device that waits for the agent: it fails at once instead of sleeping out 600 s.
TEST_F(SnapshotEnd, AReaderWaitingForTheAgentGivesUpAtOnce)
{
    struct row {
        const char *name;
        std::function<void()> end;
    };
    const row rows[] = {
        {"the status query cannot write its answer",
         [this] { EXPECT_EQ(kern::sys_ioctl(worker, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, BAD_UPTR), -EACCES); }},
        {"a release while the device is open stops the service of every snapshot",
         [this] { EXPECT_EQ(release(worker, RESULT_BACKUP_DONE), -EBUSY); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(snapshot_with_block_at_agent());
        kern::block_device *b = open_snapshot(minor);
        ASSERT_NE(b, nullptr);
        std::vector<std::uint8_t> buf(4096);
        bounded_thread reader([&] { return kern::blkdev_rw_sync(b, kern::REQ_OP_READ, 5 * 128, buf.data(), buf.size()); });
        ASSERT_TRUE(eventually([&] { return testsupport::request_pending_for(s, 5); }));

        r.end();
        const bool prompt = eventually([&] { return reader.done(); }, 2s);
        EXPECT_TRUE(prompt) << "the reader sleeps until the agent's time-out";
        if (!prompt)
            kern::clock_advance(600 * kern::HZ + 1);
        reader.finish_within(10s, "snapshot reader");
        EXPECT_NE(reader.result(), 0);

        close_snapshot(b);
        const int paras = open_ctl();
        EXPECT_EQ(set_paras(paras, 0, 0, 0, 0), 0);   // the service on again
        close_ctl(paras);
        EXPECT_EQ(ioc(installer, ZEPCTL_IOC_UNINSTALL_DEV), 0);
        close_ctl(worker);
        close_ctl(installer);
    }
}

// A reset, which takes the session off its volume, closes the volume only once the preserving
// read of a write in flight has completed; the write then reaches the disk.
TEST_F(SnapshotEnd, TheVolumeIsClosedOnlyOnceNoPreservingReadIsInFlight)
{
    const int fd = open_ctl();
    ASSERT_EQ(install(fd, 1), 0);
    ASSERT_EQ(take(fd, 1), 0);

    disk->hold_completions_if([](const kern::bio *b) { return !kern::op_is_write(kern::bio_op(b)); });
    std::atomic<int> written{1};
    bounded_thread writer([&] { written = touch_block(1, 4, 0x6c); });
    ASSERT_TRUE(disk->wait_held(1));
    bounded_thread reset([&] { return release(fd, RESULT_RESET); });
    EXPECT_FALSE(eventually([&] { return reset.done(); }, 200ms)) << "the volume was closed under the read";

    disk->hold_completions(false);
    disk->release_held();
    reset.finish_within(10s, "reset");
    writer.finish_within(10s, "writer");
    EXPECT_EQ(reset.result(), 0);
    EXPECT_EQ(written.load(), 0);
    EXPECT_EQ(find_session(1)->status.load(), SESS_INIT);
    std::vector<std::uint8_t> raw(4096);
    ASSERT_TRUE(disk->read_raw((P1_START + 4 * 128) * 512, raw.data(), raw.size()));
    EXPECT_EQ(raw[0], 0x6c);

    // The session binds to its volume again and works.
    ASSERT_EQ(take(fd, 1), 0);
    ASSERT_EQ(touch_block(1, 6), 0);
    EXPECT_TRUE(increment_bit(find_session(1), 6));
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_UNINSTALL_DEV), 0);
}

// A snapshot device replaced by the next take while still open: opening the old one again fails
// (its queue is gone), and closing it drops no reference it does not hold.
TEST_F(SnapshotEnd, AnOpenOfAReplacedSnapshotDeviceFails)
{
    const int fd = open_ctl();
    ASSERT_EQ(install(fd, 1), 0);
    volinfo out{};
    ASSERT_EQ(take(fd, 1, ZEPCTL_IOC_TAKE_SNAPSHOT, &out), 0);
    kern::block_device *old = open_snapshot(out.zepssbd_minor);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(kern::sys_ioctl(fd, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, BAD_UPTR), -EACCES);   // back to INIT
    volinfo again{};
    ASSERT_EQ(take(fd, 1, ZEPCTL_IOC_TAKE_SNAPSHOT, &again), 0);   // a new device, the same minor
    ASSERT_EQ(again.zepssbd_minor, out.zepssbd_minor);

    EXPECT_EQ(open_snapshot(out.zepssbd_minor), nullptr) << "the open device is the replaced one";
    close_snapshot(old);
    kern::block_device *fresh = open_snapshot(again.zepssbd_minor);
    ASSERT_NE(fresh, nullptr);
    std::vector<std::uint8_t> buf(4096);
    EXPECT_EQ(kern::blkdev_rw_sync(fresh, kern::REQ_OP_READ, 0, buf.data(), buf.size()), 0);
    close_snapshot(fresh);
    EXPECT_EQ(release(fd, RESULT_BACKUP_DONE), 0);
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_UNINSTALL_DEV), 0);
}

}  // namespace
}  // namespace devtest
