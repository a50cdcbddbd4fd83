// The control device's command table: which handle state each command needs, what a record that
// cannot be copied in does, unknown command values, the unregistered device, and the commands of
// the module-wide parameters and of the hand-over header.

#include "dev_fixture.h"

namespace devtest {
namespace {

struct command_row {
    const char *name;
    unsigned cmd;
    bool for_unattached;   // needs a handle with no session (otherwise one with a session)
    bool copies_in;        // copies a record in before anything else
};

const command_row kCommands[] = {
    {"INSTALL_DEV", ZEPCTL_IOC_INSTALL_DEV, true, true},
    {"UNINSTALL_DEV", ZEPCTL_IOC_UNINSTALL_DEV, false, false},
    {"INIT_DEV", ZEPCTL_IOC_INIT_DEV, true, true},
    {"GET_VERIFYINFO", ZEPCTL_IOC_GET_VERIFYINFO, false, false},
    {"IS_SNAPSHOT_EXIST", ZEPCTL_IOC_IS_SNAPSHOT_EXIST, false, false},
    {"TAKE_SNAPSHOT", ZEPCTL_IOC_TAKE_SNAPSHOT, false, true},
    {"SET_EXCEPTIONBITMAP", ZEPCTL_IOC_SET_EXCEPTIONBITMAP, false, true},
    {"GET_INCREMENTBITMAP", ZEPCTL_IOC_GET_INCREMENTBITMAP, false, true},
    {"GET_DATA", ZEPCTL_IOC_GET_DATA, false, true},
    {"RELEASE_SNAPSHOT", ZEPCTL_IOC_RELEASE_SNAPSHOT, false, true},
    {"EXIT_DEV", ZEPCTL_IOC_EXIT_DEV, false, false},
    {"GET_SNAPSHOTBITMAP", ZEPCTL_IOC_GET_SNAPSHOTBITMAP, false, true},
    {"TAKE_SNAPSHOT_ONLYTRACK", ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK, false, true},
    {"RELEASE_SNAPSHOT_NORET", ZEPCTL_IOC_RELEASE_SNAPSHOT_NORET, false, true},
    {"TAKE_SNAPSHOT_NOFREEZE", ZEPCTL_IOC_TAKE_SNAPSHOT_NOFREEZE, false, true},
    {"SET_CTLPARAS", ZEPCTL_IOC_SET_CTLPARAS, true, true},
    {"TARNEL_FINISH_NOTIFY", ZEPCTL_IOC_TARNEL_FINISH_NOTIFY, true, true},
};

class IoctlTable : public DevTest {};

// The encoding of every number: type 0xCA, the command number, the record size and direction.
TEST(IoctlNumbers, EncodeTypeNumberSizeAndDirection)
{
    struct enc {
        unsigned cmd;
        unsigned nr, size, dir;
    };
    const enc table[] = {
        {ZEPCTL_IOC_INSTALL_DEV, 0, 8, _IOC_WRITE},
        {ZEPCTL_IOC_UNINSTALL_DEV, 1, 0, _IOC_NONE},
        {ZEPCTL_IOC_INIT_DEV, 2, 8, _IOC_WRITE},
        {ZEPCTL_IOC_GET_VERIFYINFO, 3, 56, _IOC_READ},
        {ZEPCTL_IOC_IS_SNAPSHOT_EXIST, 4, 56, _IOC_READ | _IOC_WRITE},
        {ZEPCTL_IOC_TAKE_SNAPSHOT, 5, 56, _IOC_READ | _IOC_WRITE},
        {ZEPCTL_IOC_SET_EXCEPTIONBITMAP, 6, 24, _IOC_WRITE},
        {ZEPCTL_IOC_GET_INCREMENTBITMAP, 7, 24, _IOC_WRITE},
        {ZEPCTL_IOC_GET_DATA, 8, 24, _IOC_READ | _IOC_WRITE},
        {ZEPCTL_IOC_RELEASE_SNAPSHOT, 9, 20, _IOC_WRITE},
        {ZEPCTL_IOC_EXIT_DEV, 10, 0, _IOC_NONE},
        {ZEPCTL_IOC_GET_SNAPSHOTBITMAP, 11, 24, _IOC_READ | _IOC_WRITE},
        {ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK, 12, 56, _IOC_READ | _IOC_WRITE},
        {ZEPCTL_IOC_RELEASE_SNAPSHOT_NORET, 13, 20, _IOC_READ | _IOC_WRITE},
        {ZEPCTL_IOC_TAKE_SNAPSHOT_NOFREEZE, 14, 56, _IOC_READ | _IOC_WRITE},
        {ZEPCTL_IOC_SET_CTLPARAS, 15, 24, _IOC_WRITE},
        {ZEPCTL_IOC_TARNEL_FINISH_NOTIFY, 16, 16, _IOC_READ | _IOC_WRITE},
    };
    for (const enc &e : table) {
        EXPECT_EQ(e.cmd, static_cast<unsigned>(_IOC(e.dir, 0xCA, e.nr, e.size))) << "nr " << e.nr;
    }
}

TEST_F(IoctlTable, EveryCommandFollowsTheAttachmentRuleAndRefusesAnUnreadableRecord)
{
    const int fresh = open_ctl();
    const int owner = open_ctl();
    ASSERT_EQ(install(owner, 1), 0);
    session *s = find_session(1);
    ASSERT_NE(s, nullptr);
    gbu_queue_depth = 3;
    gbu_pre_queue_depth = 2;
    gthroughput = 777;

    // A valid record of every size, so that a command run by mistake would act.
    std::vector<std::uint8_t> scratch(4096);
    devno d = dev_of(2);
    volinfo vi{};
    vi.volume_len = static_cast<std::int64_t>(P1_LEN * 512);
    std::vector<std::uint8_t> bm(P1_BITMAP);
    readbuf rb{0, P1_BITMAP, {}, uarg(bm.data())};
    resultinfo ri{};
    ctlparas cp{5, 5, 5, {}, 0};
    std::vector<devqueueinfo> none(1);
    devqueues dq{uarg(none.data()), 1, 0};

    auto record_for = [&](unsigned cmd) -> void * {
        switch (cmd) {
        case ZEPCTL_IOC_INSTALL_DEV:
        case ZEPCTL_IOC_INIT_DEV: return &d;
        case ZEPCTL_IOC_GET_VERIFYINFO:
        case ZEPCTL_IOC_IS_SNAPSHOT_EXIST:
        case ZEPCTL_IOC_TAKE_SNAPSHOT:
        case ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK:
        case ZEPCTL_IOC_TAKE_SNAPSHOT_NOFREEZE: return &vi;
        case ZEPCTL_IOC_SET_EXCEPTIONBITMAP:
        case ZEPCTL_IOC_GET_INCREMENTBITMAP:
        case ZEPCTL_IOC_GET_DATA:
        case ZEPCTL_IOC_GET_SNAPSHOTBITMAP: return &rb;
        case ZEPCTL_IOC_RELEASE_SNAPSHOT:
        case ZEPCTL_IOC_RELEASE_SNAPSHOT_NORET: return &ri;
        case ZEPCTL_IOC_SET_CTLPARAS: return &cp;
        case ZEPCTL_IOC_TARNEL_FINISH_NOTIFY: return &dq;
        default: return scratch.data();
        }
    };

    // The state that nothing in this test may change.
    auto expect_unchanged = [&] {
        EXPECT_EQ(session_count(), 1u);
        EXPECT_EQ(find_session(1), s);
        EXPECT_EQ(s->status.load(), SESS_INIT);
        EXPECT_EQ(s->onlytrack, 0);
        EXPECT_EQ(s->nofreeze, 0);
        EXPECT_EQ(ctl_of(s)->pid_work, 0);
        EXPECT_EQ(ctl_of(s)->sess_prq, nullptr);
        EXPECT_EQ(gbu_queue_depth.load(), 3);
        EXPECT_EQ(gbu_pre_queue_depth.load(), 2);
        EXPECT_EQ(gthroughput.load(), 777u);
        // The fresh handle is still unattached: a session command on it is refused.
        EXPECT_EQ(ioc(fresh, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), -22);
        // And the owner still is attached.
        EXPECT_EQ(ioc(owner, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), 0);
    };

    for (const command_row &row : kCommands) {
        SCOPED_TRACE(row.name);
        // The wrong handle state.
        const int wrong = row.for_unattached ? owner : fresh;
        EXPECT_EQ(ioc(wrong, row.cmd, record_for(row.cmd)), -22);
        expect_unchanged();

        // A record that cannot be copied in: below every mapping, or at the top of the address
        // space, where it would run past the end.
        for (const unsigned long bad : {BAD_UPTR, ~0UL}) {
            if (!row.copies_in)
                break;
            const int right = row.for_unattached ? fresh : owner;
            g_autorecovery_address = 0x1234;
            kern::log_clear();
            EXPECT_EQ(kern::sys_ioctl(right, row.cmd, bad), -13) << bad;
            expect_unchanged();
            EXPECT_FALSE(kern::log_contains("non-freeze mode"));
            EXPECT_FALSE(kern::log_contains("Install driver"));
            // The hand-over clears the restore driver's end-io address even then.
            EXPECT_EQ(g_autorecovery_address.load(), row.cmd == ZEPCTL_IOC_TARNEL_FINISH_NOTIFY ? 0u : 0x1234u);
            g_autorecovery_address = 0;
        }
    }
    // A failed copy in nr 15 leaves every field as it was, but the snapshot service is on again.
    gsnapshotstatus = 0;
    EXPECT_EQ(kern::sys_ioctl(fresh, ZEPCTL_IOC_SET_CTLPARAS, BAD_UPTR), -13);
    EXPECT_EQ(gsnapshotstatus.load(), 1);
    expect_unchanged();
}

TEST_F(IoctlTable, UnknownValuesAreRefusedWithoutActing)
{
    const int fresh = open_ctl();
    const int owner = open_ctl();
    ASSERT_EQ(install(owner, 1), 0);
    volinfo vi{};
    vi.volume_len = static_cast<std::int64_t>(P1_LEN * 512);

    // The whole value is compared: another type, another direction or size, an unused number.
    const unsigned unknown[] = {
        0x0000CA11,                             // nr 17
        0x4008CB00,                             // install's number with another type
        0x0000CA00,                             // nr 0 without its direction and size
        0x8038CA05,                             // take with only the read direction
        0xC038CA45,                             // another number, take's size
        static_cast<unsigned>(_IOW(0xCA, 5, 48)),  // take with a wrong record size
        0,
    };
    for (unsigned cmd : unknown) {
        SCOPED_TRACE(testing::Message() << std::hex << cmd);
        EXPECT_EQ(ioc(owner, cmd, &vi), -13);
        EXPECT_EQ(ioc(fresh, cmd, &vi), -22);
    }
    session *s = find_session(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_EQ(ctl_of(s)->sess_prq, nullptr);
    EXPECT_EQ(session_count(), 1u);
}

TEST_F(IoctlTable, EveryCommandAndTheDataChannelGiveMinusOneWhileTheDeviceIsUnregistered)
{
    const int fresh = open_ctl();
    const int owner = open_ctl();
    ASSERT_EQ(install(owner, 1), 0);
    volinfo vi{};
    vi.volume_len = static_cast<std::int64_t>(P1_LEN * 512);
    std::vector<std::uint8_t> rec(64);
    devno d = dev_of(2);

    const std::uint32_t major = zepctl_major;
    zepctl_major = 0;
    for (const command_row &row : kCommands) {
        SCOPED_TRACE(row.name);
        void *arg = row.cmd == ZEPCTL_IOC_INSTALL_DEV || row.cmd == ZEPCTL_IOC_INIT_DEV ? static_cast<void *>(&d)
                                                                                         : rec.data();
        EXPECT_EQ(ioc(fresh, row.cmd, arg), -1);
        EXPECT_EQ(ioc(owner, row.cmd, arg), -1);
    }
    EXPECT_EQ(ioc(owner, 0x0000CA11, rec.data()), -1);
    readbuf rb{};
    EXPECT_EQ(kern::sys_read(owner, &rb, sizeof(rb)), -1);
    EXPECT_EQ(kern::sys_write(owner, rec.data(), 8), -1);
    zepctl_major = major;

    // Nothing happened: still one session, INIT, unhooked, and partition 2 has none.
    EXPECT_EQ(session_count(), 1u);
    session *s = find_session(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->status.load(), SESS_INIT);
    EXPECT_EQ(ioc(fresh, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), -22);
}

TEST_F(IoctlTable, NoretReleaseReportsSuccessWhereThePlainReleaseReportsTheFailure)
{
    const int fd = open_ctl();
    ASSERT_EQ(install(fd, 1), 0);
    // Nothing to release on a session that has no snapshot.
    EXPECT_EQ(release(fd, RESULT_BACKUP_DONE), -22);
    EXPECT_EQ(release(fd, RESULT_BACKUP_DONE, ZEPCTL_IOC_RELEASE_SNAPSHOT_NORET), 0);

    // A snapshot whose device is open cannot be released.
    volinfo out{};
    ASSERT_EQ(take(fd, 1, ZEPCTL_IOC_TAKE_SNAPSHOT, &out), 0);
    ASSERT_NE(out.zepssbd_minor, 0u);
    kern::block_device *b = open_snapshot(out.zepssbd_minor);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(release(fd, RESULT_BACKUP_DONE), -16);
    EXPECT_EQ(release(fd, RESULT_BACKUP_DONE, ZEPCTL_IOC_RELEASE_SNAPSHOT_NORET), 0);
    session *s = find_session(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->status.load(), SESS_SNAPSHOT);
    close_snapshot(b);
    // Once the device is closed, the noret release does release it.
    EXPECT_EQ(release(fd, RESULT_BACKUP_DONE, ZEPCTL_IOC_RELEASE_SNAPSHOT_NORET), 0);
    EXPECT_EQ(s->status.load(), SESS_TRACKING);
    EXPECT_FALSE(snapshot_device_exists(zepssbd_major, out.zepssbd_minor));
}

// Each command reaches its own operation: the results on a fresh session, on a live snapshot
// and on a tracking session are those of the operation the table names.
TEST_F(IoctlTable, CommandsReachTheirOperations)
{
    const int fd = open_ctl();
    ASSERT_EQ(install(fd, 1), 0);
    session *s = find_session(1);
    ASSERT_NE(s, nullptr);
    volinfo vi{};
    std::vector<std::uint8_t> bm(P1_BITMAP, 0);
    readbuf rb{0, P1_BITMAP, {}, uarg(bm.data())};
    std::vector<std::uint8_t> data(BLOCK);
    readbuf drb{0, static_cast<std::uint32_t>(BLOCK), {}, uarg(data.data())};

    // A fresh session.
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_GET_VERIFYINFO, &vi), -2);
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), 0);
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_SET_EXCEPTIONBITMAP, &rb), -22);
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_GET_INCREMENTBITMAP, &rb), -22);
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_GET_SNAPSHOTBITMAP, &rb), -1);
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_GET_DATA, &drb), -22);
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_EXIT_DEV), -22);

    // A take without freezing.
    kern::log_clear();
    volinfo out{};
    ASSERT_EQ(take(fd, 1, ZEPCTL_IOC_TAKE_SNAPSHOT_NOFREEZE, &out), 0);
    EXPECT_TRUE(kern::log_contains("zepctl_unlock_ioctl: Take snapshot in non-freeze mode.\n"));
    EXPECT_EQ(s->nofreeze, 1);
    EXPECT_EQ(s->onlytrack, 0);
    EXPECT_EQ(s->status.load(), SESS_SNAPSHOT);
    EXPECT_EQ(out.mode, VOLMODE_NO_INCREMENT);
    EXPECT_EQ(out.volume_len, static_cast<std::int64_t>(P1_LEN * 512));
    EXPECT_EQ(out.start_pos, P1_START * 512);
    EXPECT_EQ(out.zepssbd_major, zepssbd_major.load());
    EXPECT_EQ(out.zepssbd_minor, 1u);
    EXPECT_EQ(out.size4bit, 65536u);
    EXPECT_EQ(out.bitmap_len, P1_BITMAP);
    EXPECT_TRUE(snapshot_device_exists(zepssbd_major, 1));

    // The live snapshot.
    volinfo again{};
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &again), -17);
    EXPECT_EQ(again.bitmap_len, P1_BITMAP);
    volinfo ver{};
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_GET_VERIFYINFO, &ver), 0);
    EXPECT_EQ(ver.volume_len, static_cast<std::int64_t>(P1_LEN * 512));
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_GET_SNAPSHOTBITMAP, &rb), 0);
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_GET_INCREMENTBITMAP, &rb), -1);   // no earlier cycle yet
    drb.buflen = static_cast<std::uint32_t>(BLOCK);
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_GET_DATA, &drb), static_cast<long>(BLOCK));
    EXPECT_EQ(drb.buflen, BLOCK);
    std::vector<std::uint8_t> disk_data(BLOCK);
    ASSERT_TRUE(disk->read_raw(P1_START * 512, disk_data.data(), BLOCK));
    EXPECT_EQ(data, disk_data);
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_SET_EXCEPTIONBITMAP, &rb), 0);
    EXPECT_EQ(take(fd, 1, ZEPCTL_IOC_TAKE_SNAPSHOT), -17);

    // Back to tracking; then a tracking-only snapshot: no device, an earlier cycle to report.
    EXPECT_EQ(release(fd, RESULT_BACKUP_DONE), 0);
    EXPECT_EQ(s->status.load(), SESS_TRACKING);
    EXPECT_FALSE(snapshot_device_exists(zepssbd_major, 1));
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), 0);
    ASSERT_EQ(take(fd, 1, ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK, &out), 0);
    EXPECT_EQ(s->onlytrack, 1);
    EXPECT_EQ(out.zepssbd_minor, 0u);
    EXPECT_EQ(out.mode, VOLMODE_INCREMENT);
    EXPECT_FALSE(snapshot_device_exists(zepssbd_major, 1));
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_GET_INCREMENTBITMAP, &rb), 0);
    EXPECT_EQ(release(fd, RESULT_BACKUP_DONE, ZEPCTL_IOC_RELEASE_SNAPSHOT_NORET), 0);
    EXPECT_EQ(s->status.load(), SESS_TRACKING);

    kern::log_clear();
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    char line[128];
    std::snprintf(line, sizeof(line), "uninstall_dev: Uninstall driver for device [MAJOR:MINOR=%u:1] success\n",
                  disk->major());
    EXPECT_TRUE(kern::log_contains(line));
    EXPECT_EQ(session_count(), 0u);
    // The handle is unattached again.
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &vi), -22);
}

// nr 12 and nr 14 set their flag only for a take that passes its status checks.
TEST_F(IoctlTable, TakeVariantsOnALiveSnapshotSetNoFlag)
{
    struct row {
        const char *name;
        unsigned cmd;
    };
    for (const row &r : {row{"onlytrack", ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK}, row{"nofreeze", ZEPCTL_IOC_TAKE_SNAPSHOT_NOFREEZE}}) {
        SCOPED_TRACE(r.name);
        const int fd = open_ctl();
        ASSERT_EQ(install(fd, 1), 0);
        session *s = find_session(1);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(take(fd, 1), 0);
        EXPECT_EQ(take(fd, 1, r.cmd), -17);
        EXPECT_EQ(s->onlytrack, 0);
        EXPECT_EQ(s->nofreeze, 0);
        // Copy-before-write goes on: the old contents of a written block are queued for the agent.
        std::vector<std::uint8_t> before(BLOCK);
        ASSERT_TRUE(disk->read_raw((P1_START + 128 * 7) * 512, before.data(), BLOCK));
        ASSERT_EQ(touch_block(1, 7), 0);
        ASSERT_EQ(g_bu_count.load(), 1);   // preserved and queued (the reads below would wait otherwise)
        readbuf msg{};
        ASSERT_EQ(kern::sys_read(fd, &msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));   // snapshot taken
        EXPECT_EQ(static_cast<std::int64_t>(msg.start_pos), -1);
        ASSERT_EQ(kern::sys_read(fd, &msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));
        EXPECT_EQ(msg.start_pos, 7u * BLOCK);
        EXPECT_EQ(msg.buf, 0u);
        std::vector<std::uint8_t> preserved(BLOCK);
        ASSERT_EQ(kern::sys_read(fd, preserved.data(), BLOCK), static_cast<ssize_t>(BLOCK));
        EXPECT_EQ(preserved, before);
        EXPECT_EQ(ioc(fd, ZEPCTL_IOC_UNINSTALL_DEV), 0);
        close_ctl(fd);
    }
}

// After nr 14 the session stays in non-freeze mode: a plain take no longer freezes.
TEST_F(IoctlTable, NofreezeStaysForLaterTakes)
{
    kern::super_block *sb = kern::mount_fs(disk->devt(1));
    ASSERT_FALSE(kern::IS_ERR_OR_NULL(sb));
    const int fd = open_ctl();
    ASSERT_EQ(install(fd, 1), 0);
    auto freezes = [&] {
        std::lock_guard<std::mutex> lock(sb->s_lock);
        return sb->s_freezes;
    };
    ASSERT_EQ(take(fd, 1), 0);
    EXPECT_EQ(freezes(), 1u);
    ASSERT_EQ(release(fd, RESULT_BACKUP_DONE), 0);
    ASSERT_EQ(take(fd, 1, ZEPCTL_IOC_TAKE_SNAPSHOT_NOFREEZE), 0);
    EXPECT_EQ(freezes(), 1u);
    ASSERT_EQ(release(fd, RESULT_BACKUP_DONE), 0);
    ASSERT_EQ(take(fd, 1), 0);
    EXPECT_EQ(freezes(), 1u);
    ASSERT_EQ(ioc(fd, ZEPCTL_IOC_UNINSTALL_DEV), 0);
    EXPECT_EQ(kern::umount_fs(sb), 0);
}

// ---- nr 15: the module-wide parameters ------------------------------------------------------

TEST_F(IoctlTable, ParametersStoreNonZeroFieldsAndConvertTheThroughput)
{
    const int fd = open_ctl();
    gsnapshotstatus = 0;

    // All zero: only the snapshot service is switched on again; no parameter line.
    kern::log_clear();
    EXPECT_EQ(set_paras(fd, 0, 0, 0), 0);
    EXPECT_EQ(gsnapshotstatus.load(), 1);
    EXPECT_EQ(gbu_queue_depth.load(), 0);
    EXPECT_EQ(gbu_pre_queue_depth.load(), 0);
    EXPECT_EQ(gthroughput.load(), 0u);
    EXPECT_FALSE(kern::log_contains("Set bu queue depth"));
    EXPECT_FALSE(kern::log_contains("g_autorecovery_address"));

    // Throughput in MiB per minute becomes bytes per second.
    kern::log_clear();
    EXPECT_EQ(set_paras(fd, 0, 0, 100), 0);
    EXPECT_EQ(gthroughput.load(), 100ull * 1048576 / 60);
    EXPECT_TRUE(kern::log_contains(
        "zepctl_unlock_ioctl: Set bu queue depth: 0, anticipatory queue depth: 0, throughput: 100(M/min)\n"));

    // A later record without a throughput keeps the stored rate.
    kern::log_clear();
    EXPECT_EQ(set_paras(fd, 8, 0, 0), 0);
    EXPECT_EQ(gbu_queue_depth.load(), 8);
    EXPECT_EQ(gthroughput.load(), 100ull * 1048576 / 60);
    EXPECT_EQ(set_paras(fd, 0, 4, 0), 0);
    EXPECT_EQ(gbu_queue_depth.load(), 8);
    EXPECT_EQ(gbu_pre_queue_depth.load(), 4);

    // The end-io address is stored and logged; an all-zero record logs it again.
    kern::log_clear();
    EXPECT_EQ(set_paras(fd, 0, 0, 0, 0xffffffff81234560ull), 0);
    EXPECT_EQ(g_autorecovery_address.load(), 0xffffffff81234560ull);
    EXPECT_TRUE(kern::log_contains("zepctl_unlock_ioctl: g_autorecovery_address is "));
    EXPECT_TRUE(kern::log_contains("ffffffff81234560"));
    kern::log_clear();
    EXPECT_EQ(set_paras(fd, 0, 0, 0), 0);
    EXPECT_EQ(g_autorecovery_address.load(), 0xffffffff81234560ull);
    EXPECT_EQ(kern::log_count("g_autorecovery_address is "), 1u);
    EXPECT_EQ(kern::log_count("ffffffff81234560"), 1u);
    EXPECT_FALSE(kern::log_contains("Set bu queue depth"));

    // A queue depth is reported at the next install.
    kern::log_clear();
    const int owner = open_ctl();
    ASSERT_EQ(install(owner, 1), 0);
    EXPECT_TRUE(kern::log_contains("install_dev: Bu queue depth: 8, anticipatory queue depth: 4\n"));
    ASSERT_EQ(ioc(owner, ZEPCTL_IOC_UNINSTALL_DEV), 0);
}

TEST_F(IoctlTable, ParametersWithANegativeFieldAreRefusedWhole)
{
    const int fd = open_ctl();
    ASSERT_EQ(set_paras(fd, 4, 2, 60), 0);
    const std::uint64_t rate = gthroughput;
    gsnapshotstatus = 0;
    struct bad {
        std::int32_t qd, pre, tp;
    };
    for (const bad &b : {bad{-1, 9, 9}, bad{9, -1, 9}, bad{9, 9, -1}, bad{INT32_MIN, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << b.qd << " " << b.pre << " " << b.tp);
        EXPECT_EQ(set_paras(fd, b.qd, b.pre, b.tp, 0xffffffff81000000ull), -22);
        EXPECT_EQ(gbu_queue_depth.load(), 4);
        EXPECT_EQ(gbu_pre_queue_depth.load(), 2);
        EXPECT_EQ(gthroughput.load(), rate);
        EXPECT_EQ(g_autorecovery_address.load(), 0u);
        EXPECT_EQ(gsnapshotstatus.load(), 0);
    }
}

// ---- nr 16: the hand-over header ------------------------------------------------------------

TEST_F(IoctlTable, HandOverOfAnEmptyTableClearsTheEndIoAddress)
{
    const int fd = open_ctl();
    std::vector<devqueueinfo> recs(1);

    g_autorecovery_address = 0xffffffff81000000ull;
    EXPECT_EQ(hand_over(fd, recs, 1, 0), 0);
    EXPECT_EQ(g_autorecovery_address.load(), 0u);

    // No table at all: nothing is allocated, the previous table is gone, the result is -1 and
    // the address is cleared all the same.
    g_autorecovery_address = 0xffffffff81000000ull;
    const long vm_before = kern::mem_usage_now().vmalloc_objects;
    const unsigned long vm_attempts = kern::alloc_attempts(kern::alloc_kind::vmalloc);
    EXPECT_EQ(hand_over(fd, recs, 0, 0), -1);
    EXPECT_EQ(g_autorecovery_address.load(), 0u);
    EXPECT_EQ(kern::alloc_attempts(kern::alloc_kind::vmalloc), vm_attempts);
    EXPECT_EQ(kern::mem_usage_now().vmalloc_objects, vm_before - 1);

    // An array that cannot be read: -1 as well.
    g_autorecovery_address = 0xffffffff81000000ull;
    devqueues h{BAD_UPTR, 1, 1};
    EXPECT_EQ(ioc(fd, ZEPCTL_IOC_TARNEL_FINISH_NOTIFY, &h), -1);
    EXPECT_EQ(g_autorecovery_address.load(), 0u);
}

}  // namespace
}  // namespace devtest
