// Install that fails half-way leaves nothing behind: no memory, no session, no thread, and a
// handle that is still unattached and can install again.

#include "dev_fixture.h"

namespace devtest {
namespace {

// Shared check for installs made to fail by an injected fault; the tests differ only in whether an
// allocation or a thread creation fails.
class InstallFailure : public DevTest {
protected:
    // `base` has to be captured after `fd` is opened and just before the failing install, so that
    // only what the install left behind shows up as a difference. `sessions` is the number of
    // sessions that other handles still hold.
    void expect_nothing_left(int fd, const testsupport::host_state &base, std::size_t sessions = 0)
    {
        EXPECT_EQ(session_count(), sessions);
        testsupport::expect_no_leaks(base, "after the failed install");
        // A session command serves as the probe: it gives -22 on an unattached handle, but 0 on
        // one attached to a session without a snapshot.
        volinfo vi{};
        EXPECT_EQ(ioc(fd, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), -22) << "the handle is still attached";
    }
};

TEST_F(InstallFailure, EveryAllocationFailureGivesENOMEMAndLeavesNothing)
{
    const int fd = open_ctl();
    char success[128];
    std::snprintf(success, sizeof(success), "install_dev: Install driver for device [MAJOR:MINOR=%u:1] success\n",
                  disk->major());
    bool installed = false;
    unsigned failures_seen = 0;
    // Each round fails one allocation later than the last. If an install made five, rounds 1 to 5
    // would fail and round 6 would succeed and end the loop; 64 only bounds the search.
    for (unsigned long n = 1; n <= 64 && !installed; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
        kern::log_clear();
        const testsupport::host_state base = testsupport::host_state::now();
        const unsigned long injected = kern::alloc_failures_injected();
        kern::fail_nth_alloc(kern::alloc_kind::any, n);
        const long r = install(fd, 1);
        // Disarmed before the checks, since a fault that was not reached would otherwise hit a
        // later allocation.
        kern::clear_alloc_faults();
        // The injection counter, not the result, tells whether the fault fired, so an install that
        // swallowed a failed allocation would still be caught by the -12 check.
        if (kern::alloc_failures_injected() == injected) {
            // The install made fewer than n allocations: it must have succeeded.
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(kern::log_contains(success));
            installed = true;
            break;
        }
        ++failures_seen;
        EXPECT_EQ(r, -12);
        // This prefix begins the success line and the "failed, ret=1" line alike, so running out
        // of memory must log neither.
        EXPECT_FALSE(kern::log_contains("Install driver")) << kern::log_text();
        expect_nothing_left(fd, base);
    }
    ASSERT_TRUE(installed);
    EXPECT_GE(failures_seen, 3u);   // the session, its front-end half and its engine half
    session *s = find_session(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->status.load(), SESS_INIT);
    // Still the first minor, so none of the failed rounds used one up.
    EXPECT_EQ(s->core->sess_zepssbd_minor, 1u);
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_UNINSTALL_DEV), 0);
}

TEST_F(InstallFailure, ThreadCreationFailureGivesOneAndLeavesNothing)
{
    struct row {
        unsigned long nth;
        const char *message;
    };
    const row rows[] = {
        {1, "install_dev: Failed to create submit thread for [MAJOR:MINOR=%u:%u]\n"},
        {2, "install_dev: Failed to create request thread for [MAJOR:MINOR=%u:%u]\n"},
    };
    const int other = open_ctl();
    ASSERT_EQ(install(other, 2), 0);   // another session, which must not be disturbed
    for (const row &r : rows) {
        SCOPED_TRACE(r.nth);
        const int fd = open_ctl();
        kern::log_clear();
        // Taken with the other session installed and `fd` open, so both belong to the baseline.
        const testsupport::host_state base = testsupport::host_state::now();
        kern::fail_nth_kthread(r.nth);
        // A thread failure comes back as positive 1, not as a negative errno like the -12 above.
        EXPECT_EQ(install(fd, 1), 1);
        kern::fail_nth_kthread(0);
        char line[160];
        std::snprintf(line, sizeof(line), r.message, disk->major(), 1u);
        EXPECT_TRUE(kern::log_contains(line)) << kern::log_text();
        std::snprintf(line, sizeof(line), "install_dev: Install driver for device [MAJOR:MINOR=%u:%u] failed, ret=1\n",
                      disk->major(), 1u);
        EXPECT_TRUE(kern::log_contains(line)) << kern::log_text();
        EXPECT_FALSE(kern::log_contains("success"));
        EXPECT_EQ(find_session(1), nullptr);
        expect_nothing_left(fd, base, 1);

        // The same handle installs the device afterwards, with the minor the failed one had.
        ASSERT_EQ(install(fd, 1), 0);
        session *s = find_session(1);
        ASSERT_NE(s, nullptr);
        // The session on partition 2 holds minor 1. Both rounds expect 2 because the uninstall
        // below gives it back.
        EXPECT_EQ(s->core->sess_zepssbd_minor, 2u);
        ASSERT_EQ(take(fd, 1), 0);
        // Block 1 starts at sector 128 of the partition, and the write must set bit 1, which shows
        // that the retried session really tracks writes.
        ASSERT_EQ(touch_block(1, 1), 0);
        EXPECT_TRUE(increment_bit(s, 1));
        EXPECT_EQ(ioc(fd, ZEPCTL_IOC_UNINSTALL_DEV), 0);
        close_ctl(fd);
    }
    session *s2 = find_session(2);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s2->status.load(), SESS_INIT);
    EXPECT_EQ(ioc(other, ZEPCTL_IOC_UNINSTALL_DEV), 0);
}

}  // namespace
}  // namespace devtest
