// Handles and sessions: the installing handle and the worker handle, installs and inits that
// find a session, and teardown by uninstall, exit and close in every order while other handles
// still refer to the session.

#include <array>

#include "dev_fixture.h"

namespace devtest {
namespace {

class Roles : public DevTest {
protected:
    std::string sess_info()
    {
        return read_file("/proc/zep/backup/sess_info");
    }

    void enable_show()
    {
        const char code[] = "kmwtzqe7\n";
        ASSERT_EQ(write_file("/proc/zep/backup/enable_show", code, 9), 9);
    }
};

TEST_F(Roles, InstallingHandleAndWorkerHandleShareOneSession)
{
    enable_show();
    const int a = open_ctl();
    const int b = open_ctl();
    ASSERT_EQ(install(a, 1), 0);
    ASSERT_EQ(init(b, 1), 0);
    session *s = find_session(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ctl_of(s)->pid_work, kern::current()->pid);

    // The worker runs the snapshot commands and the data channel.
    volinfo out{};
    ASSERT_EQ(take(b, 1, ZEPCTL_IOC_TAKE_SNAPSHOT, &out), 0);
    EXPECT_EQ(s->status.load(), SESS_SNAPSHOT);
    readbuf msg{};
    ASSERT_EQ(kern::sys_read(b, &msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));
    EXPECT_EQ(static_cast<std::int64_t>(msg.start_pos), -1);   // the snapshot-taken notice
    EXPECT_EQ(msg.buf, READBUF_CONTROL);
    std::vector<std::uint8_t> block(BLOCK);
    EXPECT_EQ(kern::sys_write(b, block.data(), 100), -22);     // only whole blocks
    EXPECT_EQ(kern::sys_write(b, block.data(), BLOCK), -22);   // no data request taken
    std::vector<std::uint8_t> old(BLOCK);
    ASSERT_TRUE(disk->read_raw((P1_START + 3 * 128) * 512, old.data(), BLOCK));
    ASSERT_EQ(touch_block(1, 3), 0);
    ASSERT_EQ(g_bu_count.load(), 1);
    ASSERT_EQ(kern::sys_read(b, &msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));
    EXPECT_EQ(msg.start_pos, 3u * BLOCK);
    ASSERT_EQ(kern::sys_read(b, block.data(), BLOCK), static_cast<ssize_t>(BLOCK));
    EXPECT_EQ(block, old);
    EXPECT_TRUE(increment_bit(s, 3));

    // Uninstall while the worker is attached: stopped, still listed, still referenced.
    EXPECT_EQ(ioc(a, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(find_session(1), s);
    EXPECT_EQ(s->status.load(), SESS_STOPPED);
    const std::string listed = sess_info();
    EXPECT_NE(listed.find("===================session begin==================\n"), std::string::npos);
    char line[64];
    std::snprintf(line, sizeof(line), "%-20s:%16u\n", "status", 0u);
    EXPECT_NE(listed.find(line), std::string::npos) << listed;
    std::snprintf(line, sizeof(line), "%-20s:%16u\n", "pid_work", static_cast<unsigned>(kern::current()->pid));
    EXPECT_NE(listed.find(line), std::string::npos) << listed;
    // The worker's data channel ends instead of waiting.
    EXPECT_EQ(read_returning(b, &msg, sizeof(msg)), -4);
    // Uninstalling a stopped session again is fine.
    EXPECT_EQ(ioc(a, ZEPCTL_IOC_UNINSTALL_DEV), 0);

    // The worker's exit destroys it.
    EXPECT_EQ(ioc(b, ZEPCTL_IOC_EXIT_DEV), 0);
    EXPECT_EQ(session_count(), 0u);
    EXPECT_EQ(sess_info(), "");
    EXPECT_FALSE(snapshot_device_exists(zepssbd_major, out.zepssbd_minor));
    EXPECT_EQ(queue_fn(disk->queue()), orig_fn);
    // The worker's handle is unattached now; the installing one still refers to the stopped
    // session.
    EXPECT_EQ(ioc(b, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &out), -22);
    EXPECT_EQ(ioc(a, ZEPCTL_IOC_EXIT_DEV), -22);
    EXPECT_EQ(ioc(a, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    // A new session for the device can be installed from the worker's handle.
    EXPECT_EQ(install(b, 1), 0);
    EXPECT_EQ(ioc(b, ZEPCTL_IOC_UNINSTALL_DEV), 0);
}

TEST_F(Roles, ClosingTheInstallingHandleLeavesTheSessionRunning)
{
    const int a = open_ctl();
    const int b = open_ctl();
    ASSERT_EQ(install(a, 1), 0);
    ASSERT_EQ(init(b, 1), 0);
    session *s = find_session(1);
    ASSERT_EQ(take(b, 1), 0);
    readbuf msg{};
    ASSERT_EQ(kern::sys_read(b, &msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));

    ASSERT_EQ(close_ctl(a), 0);
    EXPECT_EQ(find_session(1), s);
    EXPECT_EQ(s->status.load(), SESS_SNAPSHOT);
    // The close ran exit on the session: no worker is marked any more (the mark is not tied to
    // the handle that set it), but the worker's handle stays attached and works.
    EXPECT_EQ(ctl_of(s)->pid_work, 0);
    ASSERT_EQ(touch_block(1, 4), 0);
    EXPECT_TRUE(increment_bit(s, 4));
    ASSERT_EQ(g_bu_count.load(), 1);
    ASSERT_EQ(kern::sys_read(b, &msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));
    EXPECT_EQ(msg.start_pos, 4u * BLOCK);
    EXPECT_EQ(ioc(b, ZEPCTL_IOC_EXIT_DEV), -22);
    EXPECT_EQ(release(b, RESULT_BACKUP_DONE), 0);
    EXPECT_EQ(s->status.load(), SESS_TRACKING);
    // With no worker marked, uninstall destroys it at once.
    EXPECT_EQ(ioc(b, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(session_count(), 0u);
    EXPECT_EQ(queue_fn(disk->queue()), orig_fn);
}

TEST_F(Roles, InstallAndInitFindingASession)
{
    const int a = open_ctl();
    const int b = open_ctl();
    const int w1 = open_ctl();
    const int w2 = open_ctl();
    volinfo vi{};

    // init with no session at all, and with a session for another device only.
    EXPECT_EQ(init(w1, 1), -19);
    EXPECT_EQ(ioc(w1, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), -22);
    ASSERT_EQ(install(a, 2), 0);
    EXPECT_EQ(init(w1, 1), -19);
    EXPECT_EQ(ioc(a, ZEPCTL_IOC_UNINSTALL_DEV), 0);

    // Install twice: the second handle is attached to the first session.
    ASSERT_EQ(install(a, 1), 0);
    session *s = find_session(1);
    EXPECT_EQ(install(b, 1), -17);
    EXPECT_EQ(session_count(), 1u);
    EXPECT_EQ(ioc(b, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), 0);
    ASSERT_EQ(take(b, 1), 0);
    EXPECT_EQ(s->status.load(), SESS_SNAPSHOT);
    EXPECT_EQ(ioc(a, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), -17);   // a sees what b did
    // Install on a handle that has a session.
    EXPECT_EQ(install(b, 2), -22);
    EXPECT_EQ(find_session(2), nullptr);

    // One worker only; the refused one stays unattached.
    EXPECT_EQ(init(w1, 1), 0);
    EXPECT_EQ(init(w2, 1), -17);
    EXPECT_EQ(ioc(w2, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), -22);
    EXPECT_EQ(init(w1, 1), -22);   // attached already
    // The worker's exit clears the mark; its handle stays attached to the running session.
    EXPECT_EQ(ioc(w1, ZEPCTL_IOC_EXIT_DEV), 0);
    EXPECT_EQ(ctl_of(s)->pid_work, 0);
    EXPECT_EQ(ioc(w1, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), -17);
    EXPECT_EQ(ioc(w1, ZEPCTL_IOC_EXIT_DEV), -22);   // no worker any more
    // A new worker can attach now.
    EXPECT_EQ(init(w2, 1), 0);
    // Closing it only clears the mark.
    ASSERT_EQ(close_ctl(w2), 0);
    EXPECT_EQ(ctl_of(s)->pid_work, 0);
    EXPECT_EQ(s->status.load(), SESS_SNAPSHOT);

    // Exit with no worker: -22; closing the installing handle leaves the session running.
    EXPECT_EQ(ioc(a, ZEPCTL_IOC_EXIT_DEV), -22);
    ASSERT_EQ(close_ctl(a), 0);
    ASSERT_EQ(close_ctl(b), 0);
    ASSERT_EQ(close_ctl(w1), 0);
    EXPECT_EQ(find_session(1), s);
    EXPECT_EQ(s->status.load(), SESS_SNAPSHOT);
    ASSERT_EQ(touch_block(1, 9), 0);
    EXPECT_TRUE(increment_bit(s, 9));

    // A later install reaches it and can uninstall it.
    const int c = open_ctl();
    EXPECT_EQ(install(c, 1), -17);
    EXPECT_EQ(ioc(c, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(session_count(), 0u);
}

// An onlytrack release of a session that uninstall stopped does not bring it back.
TEST_F(Roles, ReleaseOfAStoppedSessionDoesNotReviveIt)
{
    for (unsigned take_cmd : {ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK, ZEPCTL_IOC_TAKE_SNAPSHOT}) {
        SCOPED_TRACE(take_cmd);
        const int a = open_ctl();
        const int w = open_ctl();
        ASSERT_EQ(install(a, 1), 0);
        ASSERT_EQ(init(w, 1), 0);
        session *s = find_session(1);
        ASSERT_EQ(take(w, 1, take_cmd), 0);
        ASSERT_EQ(ioc(a, ZEPCTL_IOC_UNINSTALL_DEV), 0);
        ASSERT_EQ(s->status.load(), SESS_STOPPED);
        for (std::int32_t result : {RESULT_BACKUP_DONE, RESULT_BACKUP_FAILED}) {
            EXPECT_EQ(release(w, result), -22);
            EXPECT_EQ(release(w, result, ZEPCTL_IOC_RELEASE_SNAPSHOT_NORET), 0);
            EXPECT_EQ(s->status.load(), SESS_STOPPED);
        }
        // A take on it is refused as well.
        EXPECT_EQ(take(w, 1, ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK), -22);
        EXPECT_EQ(s->status.load(), SESS_STOPPED);
        // Writes to the volume are not tracked by a stopped session.
        const std::size_t bits = increment_bits(s);
        ASSERT_EQ(touch_block(1, 50), 0);
        EXPECT_EQ(increment_bits(s), bits);
        EXPECT_EQ(ioc(w, ZEPCTL_IOC_EXIT_DEV), 0);
        EXPECT_EQ(session_count(), 0u);
        close_ctl(a);
        close_ctl(w);
    }
}

// Two installs issued at once on one unattached handle: the handle ends attached to one
// session, the other command is refused, and nothing is left behind.
TEST_F(Roles, ConcurrentInstallsOnOneHandleAttachItOnce)
{
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const kern::mem_usage base = kern::mem_usage_now();
        const int fd = open_ctl();
        std::atomic<int> ready{0};
        std::atomic<long> r1{1}, r2{1};
        {
            auto racer = [&](int partno, std::atomic<long> &r) {
                ready++;
                while (ready < 2)
                    std::this_thread::yield();
                r = install(fd, partno);
            };
            bounded_thread t1([&] { racer(1, r1); });
            bounded_thread t2([&] { racer(2, r2); });
            t1.finish_within(10s, "install 1");
            t2.finish_within(10s, "install 2");
        }
        EXPECT_TRUE((r1 == 0 && r2 == -22) || (r1 == -22 && r2 == 0)) << r1 << " " << r2;
        EXPECT_EQ(session_count(), 1u);
        // Clean up whatever exists: the handle's session, then any other through a new handle.
        ioc(fd, ZEPCTL_IOC_UNINSTALL_DEV);
        close_ctl(fd);
        for (int partno : {1, 2}) {
            if (find_session(partno)) {
                const int c = open_ctl();
                EXPECT_EQ(install(c, partno), -17);
                EXPECT_EQ(ioc(c, ZEPCTL_IOC_UNINSTALL_DEV), 0);
                close_ctl(c);
            }
        }
        EXPECT_EQ(session_count(), 0u);
        EXPECT_EQ(kern::mem_usage_now().kmalloc_objects, base.kmalloc_objects);
        if (HasFailure())
            break;
    }
}

// ---- Three handles leaving in every order ----------------------------------------------------

enum class leave { uninstall_then_close, exit_then_close, close_only };

const char *name_of(leave l)
{
    switch (l) {
    case leave::uninstall_then_close: return "uninstall+close";
    case leave::exit_then_close: return "exit+close";
    case leave::close_only: return "close";
    }
    return "?";
}

// What the documented rules say a session does, step by step.
struct session_model {
    bool worker = true;
    bool stopped = false;
    bool destroyed = false;   // stopped and off the list
    std::array<bool, 3> attached{true, true, true};

    long uninstall(int h)
    {
        if (!attached[h])
            return -22;
        if (stopped)
            return 0;
        stopped = true;
        if (!worker) {
            destroyed = true;
            attached[h] = false;
        }
        return 0;
    }
    long exit(int h)
    {
        if (!attached[h])
            return -22;
        if (!worker)
            return -22;
        worker = false;
        if (stopped) {
            destroyed = true;
            attached[h] = false;
        }
        return 0;
    }
    void close(int h)
    {
        if (attached[h])
            exit(h);
        attached[h] = false;
    }
    bool referenced() const { return attached[0] || attached[1] || attached[2]; }
};

TEST_F(Roles, ThreeHandlesLeaveInEveryOrder)
{
    const leave variants[][3] = {
        {leave::uninstall_then_close, leave::close_only, leave::exit_then_close},
        {leave::close_only, leave::uninstall_then_close, leave::close_only},
        {leave::uninstall_then_close, leave::uninstall_then_close, leave::exit_then_close},
        {leave::close_only, leave::close_only, leave::exit_then_close},
        {leave::exit_then_close, leave::uninstall_then_close, leave::uninstall_then_close},
        {leave::close_only, leave::close_only, leave::close_only},
    };
    for (const auto &acts : variants) {
        std::array<int, 3> order{0, 1, 2};
        do {
            SCOPED_TRACE(testing::Message() << "installer " << name_of(acts[0]) << ", second " << name_of(acts[1])
                                            << ", worker " << name_of(acts[2]) << "; order " << order[0]
                                            << order[1] << order[2]);
            const kern::mem_usage base = kern::mem_usage_now();
            std::array<int, 3> fd{open_ctl(), open_ctl(), open_ctl()};
            ASSERT_EQ(install(fd[0], 1), 0);
            ASSERT_EQ(install(fd[1], 1), -17);
            ASSERT_EQ(init(fd[2], 1), 0);
            session *s = find_session(1);
            ASSERT_NE(s, nullptr);
            const long with_session = kern::mem_usage_now().kmalloc_objects;
            session_model m;

            auto check = [&](const char *step) {
                SCOPED_TRACE(step);
                EXPECT_EQ(find_session(1), m.destroyed ? nullptr : s);
                if (!m.destroyed) {
                    EXPECT_EQ(s->status.load(), m.stopped ? SESS_STOPPED : SESS_INIT);
                    EXPECT_EQ(ctl_of(s)->pid_work != 0, m.worker);
                }
                // The session's memory stays while any handle refers to it, and only then.
                const bool kept = !m.destroyed || m.referenced();
                EXPECT_EQ(kern::mem_usage_now().kmalloc_objects, kept ? with_session : base.kmalloc_objects);
                // A handle still attached can be used safely.
                for (int h = 0; h < 3; ++h) {
                    if (m.attached[h]) {
                        volinfo vi{};
                        EXPECT_EQ(ioc(fd[h], ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), 0) << "handle " << h;
                    }
                }
            };

            for (int h : order) {
                switch (acts[h]) {
                case leave::uninstall_then_close:
                    EXPECT_EQ(ioc(fd[h], ZEPCTL_IOC_UNINSTALL_DEV), m.uninstall(h)) << "uninstall of " << h;
                    check("after uninstall");
                    break;
                case leave::exit_then_close:
                    EXPECT_EQ(ioc(fd[h], ZEPCTL_IOC_EXIT_DEV), m.exit(h)) << "exit of " << h;
                    check("after exit");
                    break;
                case leave::close_only: break;
                }
                ASSERT_EQ(close_ctl(fd[h]), 0);
                m.close(h);
                check("after close");
            }
            // A session nobody uninstalled runs on with no handle; a new handle ends it.
            if (!m.destroyed) {
                EXPECT_EQ(find_session(1), s);
                const int c = open_ctl();
                EXPECT_EQ(install(c, 1), -17);
                EXPECT_EQ(ioc(c, ZEPCTL_IOC_UNINSTALL_DEV), 0);
                close_ctl(c);
            }
            EXPECT_EQ(session_count(), 0u);
            const kern::mem_usage after = kern::mem_usage_now();
            EXPECT_EQ(after.kmalloc_objects, base.kmalloc_objects);
            EXPECT_EQ(after.vmalloc_objects, base.vmalloc_objects);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// The same with a live snapshot whose device is held open while the handles leave: the session
// is torn down only after the device is closed.
TEST_F(Roles, TeardownWaitsForAnOpenSnapshotDevice)
{
    const int a = open_ctl();
    ASSERT_EQ(install(a, 1), 0);
    volinfo out{};
    ASSERT_EQ(take(a, 1, ZEPCTL_IOC_TAKE_SNAPSHOT, &out), 0);
    kern::block_device *b = open_snapshot(out.zepssbd_minor);
    ASSERT_NE(b, nullptr);

    std::atomic<long> result{1};
    bounded_thread uninstaller([&] { result = ioc(a, ZEPCTL_IOC_UNINSTALL_DEV); });
    // The session is stopped and unhooked at once; its device is still open.
    ASSERT_TRUE(eventually([&] { return session_count() == 0; }));
    EXPECT_EQ(queue_fn(disk->queue()), orig_fn);
    EXPECT_FALSE(uninstaller.done());
    // Reads of the stopped snapshot fail instead of hanging.
    std::vector<std::uint8_t> buf(4096);
    EXPECT_NE(kern::blkdev_rw_sync(b, kern::REQ_OP_READ, 0, buf.data(), buf.size()), 0);

    // The minor stays reserved while its device exists: a new session's snapshot gets another.
    const int c = open_ctl();
    ASSERT_EQ(install(c, 2), 0);
    volinfo other{};
    ASSERT_EQ(take(c, 2, ZEPCTL_IOC_TAKE_SNAPSHOT, &other), 0);
    EXPECT_NE(other.zepssbd_minor, out.zepssbd_minor);
    EXPECT_FALSE(kern::log_contains("hides the device numbers"));
    EXPECT_TRUE(snapshot_device_exists(zepssbd_major, other.zepssbd_minor));

    close_snapshot(b);
    uninstaller.finish_within(10s, "uninstall");
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(snapshot_device_exists(zepssbd_major, out.zepssbd_minor));
    EXPECT_TRUE(snapshot_device_exists(zepssbd_major, other.zepssbd_minor)) << "the new session's device stays";

    // Once the old device is gone its minor is free again.
    const int d = open_ctl();
    ASSERT_EQ(install(d, 1), 0);
    EXPECT_EQ(find_session(1)->core->sess_zepssbd_minor, out.zepssbd_minor);
    EXPECT_EQ(ioc(d, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(release(c, RESULT_BACKUP_DONE), 0);
    EXPECT_EQ(ioc(c, ZEPCTL_IOC_UNINSTALL_DEV), 0);
}

}  // namespace
}  // namespace devtest
