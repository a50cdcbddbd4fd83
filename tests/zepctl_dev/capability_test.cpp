// Who may give the control device's commands. Attaching a device (INSTALL_DEV, INIT_DEV) and
// changing module-wide state (SET_CTLPARAS, TARNEL_FINISH_NOTIFY) need CAP_SYS_ADMIN; a caller
// without it is refused with -EPERM before its record is read, and nothing changes. The commands
// of a handle that is attached already need nothing more. The capability is dropped only on
// threads the tests start, so the test's own thread keeps it.

#include <functional>

#include "dev_fixture.h"
#include "zepctl/zepctl_shell_internal.h"

namespace devtest {
namespace {

struct admin_row {
    const char *name;
    unsigned cmd;
};

const admin_row kAdminCommands[] = {
    {"INSTALL_DEV", ZEPCTL_IOC_INSTALL_DEV},
    {"INIT_DEV", ZEPCTL_IOC_INIT_DEV},
    {"SET_CTLPARAS", ZEPCTL_IOC_SET_CTLPARAS},
    {"TARNEL_FINISH_NOTIFY", ZEPCTL_IOC_TARNEL_FINISH_NOTIFY},
};

class Capability : public DevTest {
protected:
    // fn's result, run on a thread of its own that has dropped CAP_SYS_ADMIN.
    static long without_admin(const std::function<long()> &fn)
    {
        bounded_thread t([&] {
            kern::set_current_capability(kern::CAP_SYS_ADMIN, false);
            EXPECT_FALSE(kern::capable(kern::CAP_SYS_ADMIN));
            return fn();
        });
        t.finish_within(10s, "a command without CAP_SYS_ADMIN");
        return t.result();
    }
};

TEST_F(Capability, AttachingAndModuleWideCommandsAreRefusedWithoutSysAdmin)
{
    const int owner = open_ctl();
    ASSERT_EQ(install(owner, 1), 0);
    session *s = find_session(1);
    ASSERT_NE(s, nullptr);
    const int fresh = open_ctl();
    std::vector<devqueueinfo> first(1);
    ASSERT_EQ(hand_over(fresh, first, 1, 0), 0);
    const devqueueinfo *table = g_devqueues;
    ASSERT_NE(table, nullptr);
    gbu_queue_depth = 3;
    gbu_pre_queue_depth = 2;
    gthroughput = 777;
    gsnapshotstatus = 0;
    g_autorecovery_address = 0x1234;

    // Records each command would act on: a device without a session, the session's device
    // without a worker, new settings, a new hand-over table.
    devno other = dev_of(2);
    devno installed = dev_of(1);
    ctlparas cp{9, 9, 9, {}, 0xffffffff81000000ull};
    std::vector<devqueueinfo> second(2);
    devqueues dq{uarg(second.data()), 2, 2};
    auto record_for = [&](unsigned cmd) -> void * {
        switch (cmd) {
        case ZEPCTL_IOC_INSTALL_DEV: return &other;
        case ZEPCTL_IOC_INIT_DEV: return &installed;
        case ZEPCTL_IOC_SET_CTLPARAS: return &cp;
        default: return &dq;
        }
    };

    volinfo vi{};
    vi.volume_len = static_cast<std::int64_t>(P1_LEN * 512);
    const unsigned long vm_attempts = kern::alloc_attempts(kern::alloc_kind::vmalloc);
    auto expect_unchanged = [&] {
        EXPECT_EQ(session_count(), 1u);
        EXPECT_EQ(find_session(1), s);
        EXPECT_EQ(find_session(2), nullptr);
        EXPECT_EQ(ctl_of(s)->pid_work, 0);
        EXPECT_EQ(gbu_queue_depth.load(), 3);
        EXPECT_EQ(gbu_pre_queue_depth.load(), 2);
        EXPECT_EQ(gthroughput.load(), 777u);
        EXPECT_EQ(gsnapshotstatus.load(), 0);
        EXPECT_EQ(g_autorecovery_address.load(), 0x1234u);
        EXPECT_EQ(g_devqueues, table);
        EXPECT_EQ(g_devqueues_count, 0u);
        EXPECT_EQ(kern::alloc_attempts(kern::alloc_kind::vmalloc), vm_attempts);
        EXPECT_FALSE(kern::log_contains("Install driver"));
        EXPECT_FALSE(kern::log_contains("Set bu queue depth"));
        EXPECT_FALSE(kern::log_contains("g_autorecovery_address is"));
        // The handle is still unattached: a session command on it is refused.
        EXPECT_EQ(ioc(fresh, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), -22);
    };

    kern::log_clear();
    for (const admin_row &row : kAdminCommands) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(without_admin([&] { return ioc(fresh, row.cmd, record_for(row.cmd)); }), -1);   // -EPERM
        expect_unchanged();
        // Refused before the record is read: not -EACCES, and the hand-over does not clear the
        // end-io address as a failed copy would.
        EXPECT_EQ(without_admin([&] { return kern::sys_ioctl(fresh, row.cmd, BAD_UPTR); }), -1);
        expect_unchanged();
    }

    // The test's own thread kept the capability: the same records now act.
    EXPECT_EQ(ioc(fresh, ZEPCTL_IOC_INSTALL_DEV, &other), 0);
    EXPECT_NE(find_session(2), nullptr);
    const int worker = open_ctl();
    EXPECT_EQ(ioc(worker, ZEPCTL_IOC_INIT_DEV, &installed), 0);
    EXPECT_EQ(ctl_of(s)->pid_work, kern::current()->pid);
    const int settings = open_ctl();
    EXPECT_EQ(ioc(settings, ZEPCTL_IOC_SET_CTLPARAS, &cp), 0);
    EXPECT_EQ(gbu_queue_depth.load(), 9);
    EXPECT_EQ(gsnapshotstatus.load(), 1);
    EXPECT_EQ(g_autorecovery_address.load(), 0xffffffff81000000ull);
    EXPECT_EQ(ioc(settings, ZEPCTL_IOC_TARNEL_FINISH_NOTIFY, &dq), 0);
    EXPECT_NE(g_devqueues, table);
    EXPECT_EQ(g_devqueues_count, 2u);
    EXPECT_EQ(g_autorecovery_address.load(), 0u);
}

// A thread that was given the capability back may attach again.
TEST_F(Capability, AThreadGivenSysAdminBackMayInstall)
{
    const int fd = open_ctl();
    std::atomic<long> refused{1}, granted{1};
    bounded_thread t([&] {
        kern::set_current_capability(kern::CAP_SYS_ADMIN, false);
        refused = install(fd, 1);
        kern::set_current_capability(kern::CAP_SYS_ADMIN, true);
        granted = install(fd, 1);
    });
    t.finish_within(10s, "install");
    EXPECT_EQ(refused.load(), -1);
    EXPECT_EQ(granted.load(), 0);
    EXPECT_NE(find_session(1), nullptr);
}

// Once attached by an administrator, a handle's session commands and the data channel serve a
// caller without the capability as before: a whole cycle and the teardown.
TEST_F(Capability, ASessionsOwnCommandsNeedNoSysAdmin)
{
    const int owner = open_ctl();
    ASSERT_EQ(install(owner, 1), 0);
    session *s = find_session(1);
    ASSERT_NE(s, nullptr);
    const int worker = open_ctl();
    ASSERT_EQ(init(worker, 1), 0);

    EXPECT_EQ(without_admin([&] { return take(worker, 1); }), 0);
    EXPECT_EQ(s->status.load(), SESS_SNAPSHOT);
    readbuf msg{};
    EXPECT_EQ(without_admin([&] { return kern::sys_read(worker, &msg, sizeof(msg)); }),
              static_cast<long>(sizeof(msg)));
    EXPECT_EQ(static_cast<std::int64_t>(msg.start_pos), -1);   // the snapshot-taken notice
    volinfo ver{};
    EXPECT_EQ(without_admin([&] { return ioc(worker, ZEPCTL_IOC_GET_VERIFYINFO, &ver); }), 0);
    EXPECT_EQ(ver.volume_len, static_cast<std::int64_t>(P1_LEN * 512));
    EXPECT_EQ(without_admin([&] { return release(worker, RESULT_BACKUP_DONE); }), 0);
    EXPECT_EQ(s->status.load(), SESS_TRACKING);
    EXPECT_EQ(without_admin([&] { return ioc(worker, ZEPCTL_IOC_EXIT_DEV); }), 0);
    EXPECT_EQ(without_admin([&] { return ioc(owner, ZEPCTL_IOC_UNINSTALL_DEV); }), 0);
    EXPECT_EQ(session_count(), 0u);
}

}  // namespace
}  // namespace devtest
