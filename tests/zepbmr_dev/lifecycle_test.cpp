// The life of the live-restore driver and of its sessions, seen through the control device's
// system calls: the module's load and unload, the reboot notifier that asks the agent to end
// every live restore, detaches that meet calls still inside a session, one maintenance call at a
// time, and the waits of the agent's reader and of a release asked for outside a restore.
#include <ostream>
#include <string>

#include "kern/fs.h"
#include "kern/genhd.h"
#include "kern/printk.h"
#include "kern/time.h"
#include "tests/zepbmr_dev/bmr_dev_fixture.h"
#include "tests/zepbmr_dev/lifecycle_agent.h"

namespace bmrdev {
namespace {

constexpr unsigned long DAY = 86400UL * kern::HZ;   // how long a release waits for the agent

// A second disk with two partitions of 8 MiB (bitmaps of 16 bytes).
constexpr kern::sector_t SDB_P1_START = 2048;
constexpr kern::sector_t SDB_P_LEN = 16384;
constexpr kern::sector_t SDB_P2_START = SDB_P1_START + SDB_P_LEN;
constexpr kern::sector_t SDB_SECTORS = SDB_P2_START + SDB_P_LEN + 2048;

// take_snapshot's modes.
constexpr std::int32_t SNAPSHOT_READONLY = 1;
constexpr std::int32_t SNAPSHOT_TRACK_ONLY = 3;

const std::string VERSION_LINE = "zepctl_init: Zep Tarnel driver version 1.2.13\n";
const std::string RELEASE_TIMEOUT_LINE = "release_volrestore: timeout for waiting release volrestore.\n";

std::vector<std::uint8_t> nothing_to_restore(int partno) { return std::vector<std::uint8_t>(bitmap_len(partno), 0); }

class LifecycleTest : public BmrDevTest {
protected:
    // INIT_DEV of any volume by its numbers.
    static long attach_dev(int fd, unsigned major, unsigned minor)
    {
        const devno d{0, major, minor};
        return ioc(fd, ZEPBMR_IOC_INIT_DEV, &d);
    }

    static long take_snapshot(int fd, std::int32_t mode, volinfo *out = nullptr)
    {
        volinfo vi{};
        vi.mode = mode;
        const long r = ioc(fd, ZEPBMR_IOC_TAKE_SNAPSHOT, &vi);
        if (out)
            *out = vi;
        return r;
    }

    static long release_snapshot(int fd, std::int32_t result)
    {
        resultinfo ri{};
        ri.result = result;
        return ioc(fd, ZEPBMR_IOC_RELEASE_SNAPSHOT, &ri);
    }

    // One MAINTAIN_BEGIN with a credit of 2 (the sweep is off: autorecovery stays as loaded);
    // *out gets the record as copied back.
    static long maintain_begin(int fd, readbuf *out = nullptr)
    {
        std::vector<std::uint8_t> bytes(1 << 12);
        std::vector<std::uint32_t> positions(1 << 12);
        journal_record rec{uarg(bytes.data()), uarg(positions.data()), 0, 0};
        readbuf rb{};
        rb.buflen = 2;
        rb.buf = uarg(&rec);
        const long r = ioc(fd, ZEPBMR_IOC_MAINTAIN_BEGIN, &rb);
        if (out)
            *out = rb;
        return r;
    }

    // Waits for a thread whose calls wait in tries of a second of the stand-in's clock: each
    // time it sleeps the clock is pushed by a second, at most max_seconds times. The seconds
    // pushed.
    static int finish_pushing_seconds(testsupport::bounded_thread &t, int max_seconds, const std::string &what)
    {
        int n = 0;
        while (n < max_seconds) {
            testsupport::eventually([&] { return t.done() || t.task()->state.load() != kern::TASK_RUNNING; });
            if (t.done())
                break;
            kern::clock_advance(kern::HZ);
            ++n;
        }
        EXPECT_TRUE(t.finish_within(std::chrono::seconds(10), what));
        return n;
    }

    // A call that may wait a second or more, made on a thread of its own (see above): its
    // result; *pushed gets the seconds pushed.
    static long with_pushed_seconds(std::function<long()> call, int max_seconds, int *pushed = nullptr)
    {
        testsupport::bounded_thread t(std::move(call));
        const int n = finish_pushing_seconds(t, max_seconds, "a call that waits seconds");
        if (pushed)
            *pushed = n;
        return t.result();
    }

    // EXIT_DEV from a thread of its own, which first takes the session over by attaching its
    // volume again (only the thread that attached last may detach).
    static std::unique_ptr<testsupport::bounded_thread> detach_on_thread(int fd, unsigned major, unsigned minor)
    {
        return std::make_unique<testsupport::bounded_thread>([fd, major, minor]() -> long {
            const long r = attach_dev(fd, major, minor);
            return r ? r : ioc(fd, ZEPBMR_IOC_EXIT_DEV);
        });
    }

    // A thread that the driver keeps waiting for the agent up to a day: it fails the test if it
    // has not ended after a while, and the clock is then pushed past the day so that it ends.
    static void finish_or_fail(testsupport::bounded_thread &t, const std::string &what)
    {
        if (!t.wait_done(std::chrono::seconds(10))) {
            ADD_FAILURE() << what << " still waits";
            kern::clock_advance(DAY + kern::HZ);
        }
        t.finish_within(std::chrono::seconds(10), what);
    }

    kern::sim_disk *add_sdb() { return add_disk("sdb", SDB_SECTORS, {{SDB_P1_START, SDB_P_LEN}, {SDB_P2_START, SDB_P_LEN}}); }

    std::string install_line(unsigned major, unsigned minor) const
    {
        return "init_dev: Install driver for device [MAJOR:MINOR=" + std::to_string(major) + ":" + std::to_string(minor) +
               "] success";
    }
};

// ---- Load and unload ---------------------------------------------------------------------------

TEST_F(LifecycleTest, LoadLogsTheVersionAndStartsWithoutASessionAlsoAfterAReload)
{
    EXPECT_EQ(kern::log_count(VERSION_LINE), 1u);
    EXPECT_EQ(g_sess_head, nullptr);

    // A session of this load does not survive it.
    int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    EXPECT_NE(g_sess_head, nullptr);
    ASSERT_EQ(close_bmr(fd), 0);
    ASSERT_EQ(kern::delete_module("zepbmr"), 0);
    kern::log_clear();
    ASSERT_EQ(kern::request_module("zepbmr"), 0);
    EXPECT_EQ(kern::log_count(VERSION_LINE), 1u);
    EXPECT_EQ(g_sess_head, nullptr);

    // The node is made again for the major of this load: the volume gets a new session.
    kern::unlink_node(BMR_NODE);
    ASSERT_EQ(kern::mknod(BMR_NODE, kern::MKDEV(zepctl_major.load(), 0)), 0);
    fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    EXPECT_EQ(kern::log_count(install_line(disk->major(), 2)), 1u);
    EXPECT_EQ(maintain_begin(fd), -ENODEV);   // attached, idle
}

enum class no_room { char_major, block_major };

struct load_case {
    const char *name;
    no_room what;
};

void PrintTo(const load_case &c, std::ostream *os) { *os << c.name; }

class LoadWithoutRoom : public LifecycleTest, public ::testing::WithParamInterface<load_case> {};

// With every free major of one kind taken, the load fails with the registration's error and
// leaves nothing registered under either of its names; once there is room it loads again.
TEST_P(LoadWithoutRoom, FailsWithoutLeavingARegistrationBehind)
{
    const no_room what = GetParam().what;
    ASSERT_EQ(kern::delete_module("zepbmr"), 0);
    static const kern::file_operations no_ops{};
    std::vector<unsigned> taken;
    for (;;) {
        const int m = what == no_room::char_major ? kern::__register_chrdev(0, 0, 1, "filler", &no_ops)
                                                  : kern::register_blkdev(0, "filler");
        if (m <= 0)
            break;
        taken.push_back(static_cast<unsigned>(m));
    }
    ASSERT_FALSE(taken.empty());

    EXPECT_EQ(kern::request_module("zepbmr"), -EBUSY);
    EXPECT_FALSE(zepbmr_module.live.load());
    for (unsigned m = 1; m < 512; ++m) {
        EXPECT_NE(kern::chrdev_name(m), "tarnelctl") << "major " << m;
        const char *name = kern::blkdev_major_name(m);
        EXPECT_FALSE(name && std::string(name) == "zepssbd") << "major " << m;
    }

    for (unsigned m : taken) {
        if (what == no_room::char_major)
            kern::__unregister_chrdev(m, 0, 1, "filler");
        else
            kern::unregister_blkdev(m, "filler");
    }
    ASSERT_EQ(kern::request_module("zepbmr"), 0);
    kern::unlink_node(BMR_NODE);
    ASSERT_EQ(kern::mknod(BMR_NODE, kern::MKDEV(zepctl_major.load(), 0)), 0);
    const int fd = open_bmr();
    EXPECT_EQ(attach(fd, 2), 0);
}

INSTANTIATE_TEST_SUITE_P(Majors, LoadWithoutRoom,
                         ::testing::Values(load_case{"NoCharacterMajor", no_room::char_major},
                                           load_case{"NoBlockMajor", no_room::block_major}),
                         [](const auto &info) { return std::string(info.param.name); });

enum class holder { unbound_handle, bound_handle, snapshot_device };

struct held_case {
    const char *name;
    holder what;
};

void PrintTo(const held_case &c, std::ostream *os) { *os << c.name; }

class UnloadWhileHeld : public LifecycleTest, public ::testing::WithParamInterface<held_case> {};

// Whatever holds the module keeps it, its sessions and its entry points as they were; once it
// lets go, the unload goes through.
TEST_P(UnloadWhileHeld, IsRefusedAndChangesNothingUntilTheHolderLetsGo)
{
    const holder what = GetParam().what;
    int fd = open_bmr();
    std::unique_ptr<testsupport::opened_bdev> snapshot_dev;
    command_log log;
    if (what == holder::bound_handle) {
        ASSERT_EQ(attach(fd, 2), 0);
        lifecycle_agent agent(fd, "sda2", &log);
        ASSERT_EQ(take_restore(fd, 2, nothing_to_restore(2), nothing_to_restore(2)), 0);
    } else if (what == holder::snapshot_device) {
        ASSERT_EQ(attach(fd, 2), 0);
        volinfo vi{};
        {
            lifecycle_agent agent(fd, "sda2", &log);
            ASSERT_EQ(take_snapshot(fd, SNAPSHOT_READONLY, &vi), 0);
        }
        ASSERT_NE(vi.zepssbd_minor, 0u);
        ASSERT_EQ(close_bmr(fd), 0);
        fd = -1;
        snapshot_dev = std::make_unique<testsupport::opened_bdev>(kern::MKDEV(vi.zepssbd_major, vi.zepssbd_minor),
                                                                  kern::FMODE_READ);
        ASSERT_NE(snapshot_dev->get(), nullptr);
    }

    EXPECT_EQ(kern::delete_module("zepbmr"), -EBUSY);
    ASSERT_TRUE(zepbmr_module.live.load()) << "the module went while held";
    const int other = open_bmr();
    EXPECT_GE(other, 3);
    if (what == holder::unbound_handle) {
        EXPECT_EQ(attach(fd, 1), 0);   // the held handle still works
    } else if (what == holder::bound_handle) {
        EXPECT_EQ(take_restore(fd, 2, nothing_to_restore(2), nothing_to_restore(2)), -1);   // still in restore
    } else {
        EXPECT_EQ(attach(other, 2), 0);   // the session is still there, with its snapshot
        volinfo vi{};
        EXPECT_EQ(ioc(other, ZEPBMR_IOC_IS_SNAPSHOT_EXIST, &vi), -EEXIST);
    }

    close_bmr(other);
    if (fd >= 0) {
        ASSERT_EQ(close_bmr(fd), 0);
    }
    snapshot_dev.reset();
    EXPECT_EQ(kern::delete_module("zepbmr"), 0);
    EXPECT_FALSE(zepbmr_module.live.load());
    EXPECT_EQ(kern::sys_open(BMR_NODE, O_RDWR), -ENXIO);
}

INSTANTIATE_TEST_SUITE_P(Holders, UnloadWhileHeld,
                         ::testing::Values(held_case{"UnboundHandle", holder::unbound_handle},
                                           held_case{"HandleBoundToARestore", holder::bound_handle},
                                           held_case{"OpenSnapshotDevice", holder::snapshot_device}),
                         [](const auto &info) { return std::string(info.param.name); });

// Four sessions in four states over two disks; their agents die and close their handles. The
// unload fails the volume's reader and writer still waiting for the backup, takes every hook out
// (both disks' queues have their own functions again), removes the snapshot device and frees
// everything (the fixture finds nothing left behind).
TEST_F(LifecycleTest, UnloadEndsEverySessionWhateverItsStatus)
{
    kern::sim_disk *sdb = add_sdb();
    ASSERT_NE(sdb, nullptr);
    kern::make_request_fn *const sdb_fn = testsupport::queue_fn(sdb->queue());
    command_log log;

    // In restore: sda1, blocks 2 and 5 still to restore; the agent serves no fetch.
    const int restoring = open_bmr();
    ASSERT_EQ(attach(restoring, 1), 0);
    auto restore_agent = std::make_unique<lifecycle_agent>(restoring, "sda1", &log);
    ASSERT_EQ(take_restore(restoring, 1, bitmap_of({2, 5}, P1_BITMAP), nothing_to_restore(1)), 0);

    // In snapshot: sda2, with its device.
    const int snapshot = open_bmr();
    ASSERT_EQ(attach(snapshot, 2), 0);
    auto snapshot_agent = std::make_unique<lifecycle_agent>(snapshot, "sda2", &log);
    volinfo vi{};
    ASSERT_EQ(take_snapshot(snapshot, SNAPSHOT_READONLY, &vi), 0);
    ASSERT_NE(vi.zepssbd_minor, 0u);

    // Tracking: sdb1, after a tracking-only snapshot whose backup is done (the agent is gone
    // before the release, so the notice of it stays unanswered and the session keeps tracking).
    const int tracking = open_bmr();
    ASSERT_EQ(attach_dev(tracking, sdb->major(), 1), 0);
    {
        lifecycle_agent agent(tracking, "sdb1", &log);
        ASSERT_EQ(take_snapshot(tracking, SNAPSHOT_TRACK_ONLY), 0);
    }
    ASSERT_EQ(release_snapshot(tracking, RESULT_BACKUP_DONE), 0);
    volinfo verify{};
    ASSERT_EQ(ioc(tracking, ZEPBMR_IOC_GET_VERIFYINFO, &verify), 0);   // tracking

    // Attached only: sdb2.
    const int attached = open_bmr();
    ASSERT_EQ(attach_dev(attached, sdb->major(), 2), 0);

    // A reader and a writer of blocks still to restore wait for the backup.
    testsupport::bounded_thread reader([&] {
        std::vector<std::uint8_t> b(BLOCK);
        return read_part(1, 2 * SECTORS_PER_BLOCK, b.data(), b.size());
    });
    testsupport::bounded_thread writer([&] {
        const std::vector<std::uint8_t> b = testsupport::tag_pattern(4096, 0x5A);
        return write_part(1, 5 * SECTORS_PER_BLOCK, b.data(), b.size());
    });
    EXPECT_TRUE(reader.sleeps(kern::TASK_UNINTERRUPTIBLE));
    EXPECT_TRUE(writer.sleeps(kern::TASK_UNINTERRUPTIBLE));

    restore_agent.reset();
    snapshot_agent.reset();
    for (int fd : {restoring, snapshot, tracking, attached})
        ASSERT_EQ(close_bmr(fd), 0);

    testsupport::bounded_thread unload([] { return kern::delete_module("zepbmr"); });
    ASSERT_TRUE(unload.finish_within(std::chrono::seconds(10), "the unload"));
    EXPECT_EQ(unload.result(), 0);
    finish_or_fail(reader, "the volume's reader");
    finish_or_fail(writer, "the volume's writer");
    EXPECT_EQ(reader.result(), -EIO);
    EXPECT_EQ(writer.result(), -EIO);

    EXPECT_EQ(testsupport::queue_fn(disk->queue()), orig_fn);
    EXPECT_EQ(testsupport::queue_fn(sdb->queue()), sdb_fn);
    testsupport::opened_bdev gone(kern::MKDEV(vi.zepssbd_major, vi.zepssbd_minor), kern::FMODE_READ);
    EXPECT_EQ(gone.get(), nullptr) << "the snapshot device outlived the unload";
    EXPECT_EQ(kern::sys_open(BMR_NODE, O_RDWR), -ENXIO);
    // Nothing of the restore is left on the volume's path: the block is read as the disk has it.
    EXPECT_EQ(read_block(1, 2), raw_block(1, 2));
}

enum class session_end { unload, detach };

struct pending_commit_case {
    const char *name;
    session_end how;
};

void PrintTo(const pending_commit_case &c, std::ostream *os) { *os << c.name; }

class CommitPending : public LifecycleTest, public ::testing::WithParamInterface<pending_commit_case> {};

// A flush of sda2 under restore waits for its commit, whose first request to the save disk is
// held back. The unload (or the detach) waits, second after second, for the flush to leave the
// session; once the save disk goes on, the flush succeeds with the bitmaps saved in the first
// copy, and the session ends with its commit thread (the fixture finds no thread left).
TEST_P(CommitPending, TheEndWaitsForTheFlushWhichSucceeds)
{
    constexpr kern::sector_t SAVE_START = 2048;
    kern::sim_disk *save = add_disk("sdc", 8192, {{SAVE_START, 64}});
    ASSERT_NE(save, nullptr);
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    command_log log;
    auto agent = std::make_unique<lifecycle_agent>(fd, "sda2", &log);
    ASSERT_EQ(take_restore(fd, 2, bitmap_of({3}, P2_BITMAP), nothing_to_restore(2)), 0);
    const bitmaprange area[2] = {{0, 64 * SECTOR_SIZE, {}}, {0, BITMAPRANGE_END, {}}};
    readbuf rb{std::uint64_t{save->major()} << 32 | 1, sizeof(area), {}, uarg(area)};
    ASSERT_EQ(ioc(fd, ZEPBMR_IOC_SET_BITMAPRANGE, &rb), 0);

    save->hold_completions(true);
    testsupport::bounded_thread flush([&] {
        testsupport::opened_bdev part(disk->devt(2), kern::FMODE_WRITE);
        return part.get() ? kern::blkdev_issue_flush(part.get()) : -ENODEV;
    });
    ASSERT_TRUE(save->wait_held(1));
    std::unique_ptr<testsupport::bounded_thread> end;
    if (GetParam().how == session_end::unload) {
        agent.reset();
        ASSERT_EQ(close_bmr(fd), 0);
        end = std::make_unique<testsupport::bounded_thread>([] { return kern::delete_module("zepbmr"); });
    } else {
        end = detach_on_thread(fd, disk->major(), 2);
    }
    for (int i = 0; i < 3 && end->sleeps(kern::TASK_UNINTERRUPTIBLE); ++i)
        kern::clock_advance(kern::HZ);
    EXPECT_FALSE(end->done()) << "the session ended under a flush waiting for its commit";
    EXPECT_FALSE(flush.done());

    save->hold_completions(false);
    save->release_held();
    finish_or_fail(flush, "the flush");
    EXPECT_EQ(flush.result(), 0);
    finish_or_fail(*end, "the end of the session");
    EXPECT_EQ(end->result(), 0);
    agent.reset();
    std::vector<std::uint8_t> header(32 + 2 * P2_BITMAP);
    ASSERT_TRUE(save->read_raw(SAVE_START * SECTOR_SIZE, header.data(), header.size()));
    std::vector<std::uint8_t> want(32, 0);
    const std::string text = "FIRSTHEADER:" + std::to_string(2 * P2_BITMAP);
    std::copy(text.begin(), text.end(), want.begin());
    const std::vector<std::uint8_t> restore = bitmap_of({3}, P2_BITMAP);
    want.insert(want.end(), restore.begin(), restore.end());
    want.resize(header.size(), 0);
    EXPECT_EQ(header, want);
}

INSTANTIATE_TEST_SUITE_P(Ends, CommitPending,
                         ::testing::Values(pending_commit_case{"Unload", session_end::unload},
                                           pending_commit_case{"Detach", session_end::detach}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The reboot notifier -----------------------------------------------------------------------

// The agent's maintenance thread gets CMD_RELEASE, its answer ends the restore, and only then
// does the notifier return: the volume is read from the disk again, nothing fetched.
TEST_F(LifecycleTest, RebootDuringARestoreReturnsOnceTheAgentHasEndedIt)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    const std::vector<std::uint8_t> on_disk = raw_block(2, 3);
    syscall_agent agent(fd, backup_block);
    ASSERT_EQ(take_restore(fd, 2, bitmap_of({3}, P2_BITMAP), nothing_to_restore(2)), 0);

    // The release waits in tries of a second for the agent's reader to leave its read.
    testsupport::bounded_thread reboot([] { kern::kernel_restart_notify(kern::SYS_DOWN); });
    finish_pushing_seconds(reboot, 30, "the reboot notifier");
    EXPECT_EQ(agent.releases.load(), 1);
    EXPECT_EQ(read_block(2, 3), on_disk);
    EXPECT_EQ(agent.answered.load(), 0u);
    agent.stop();
    EXPECT_EQ(agent.errors.load(), 0);
}

std::vector<std::string> releases_of(const command_log &log)
{
    std::vector<std::string> r;
    for (const std::string &e : log.events())
        if (e.ends_with(":release"))
            r.push_back(e);
    return r;
}

// Two restores and an attached volume between them: the newest restore is asked first, and
// while its agent has not answered, nobody else is asked, however long that takes; then the
// other restore. The attached volume's agent is never asked anything.
TEST_F(LifecycleTest, RebootReleasesEachRestoreOneAfterTheOther)
{
    kern::sim_disk *sdb = add_sdb();
    ASSERT_NE(sdb, nullptr);
    command_log log;
    const int fd_old = open_bmr();
    ASSERT_EQ(attach(fd_old, 1), 0);
    lifecycle_agent old_agent(fd_old, "sda1", &log);
    ASSERT_EQ(take_restore(fd_old, 1, nothing_to_restore(1), nothing_to_restore(1)), 0);
    const int fd_idle = open_bmr();
    ASSERT_EQ(attach_dev(fd_idle, sdb->major(), 0), 0);
    lifecycle_agent idle_agent(fd_idle, "sdb", &log);
    const int fd_new = open_bmr();
    ASSERT_EQ(attach(fd_new, 2), 0);
    lifecycle_agent new_agent(fd_new, "sda2", &log, {.hold_releases = true});
    ASSERT_EQ(take_restore(fd_new, 2, nothing_to_restore(2), nothing_to_restore(2)), 0);

    testsupport::bounded_thread reboot([] { kern::kernel_restart_notify(kern::SYS_DOWN); });
    EXPECT_TRUE(testsupport::eventually([&] { return new_agent.releases.load() == 1; }));
    EXPECT_TRUE(reboot.sleeps(kern::TASK_UNINTERRUPTIBLE));
    EXPECT_EQ(old_agent.releases.load(), 0);
    kern::clock_advance(3600 * kern::HZ);
    EXPECT_TRUE(reboot.sleeps(kern::TASK_UNINTERRUPTIBLE)) << "the notifier did not wait for the answer";
    EXPECT_EQ(old_agent.releases.load(), 0) << "a second release while the first is unanswered";

    new_agent.let_releases_go();
    EXPECT_TRUE(reboot.finish_within(std::chrono::seconds(10), "the reboot notifier"));
    EXPECT_EQ(releases_of(log), (std::vector<std::string>{"sda2:release", "sda1:release"}));
    for (lifecycle_agent *a : {&new_agent, &old_agent}) {
        EXPECT_TRUE(testsupport::eventually([&] { return a->release_answers.load() == 1; }));
        EXPECT_EQ(a->last_release_answer.load(), 0);
    }
    // Both restores are over: their maintenance threads are told so.
    EXPECT_TRUE(testsupport::eventually([&] { return new_agent.last_begin.load() == -ENODEV; }));
    EXPECT_TRUE(testsupport::eventually([&] { return old_agent.last_begin.load() == -ENODEV; }));
    EXPECT_EQ(idle_agent.inits.load() + idle_agent.releases.load() + idle_agent.other_commands.load(), 0);
    for (lifecycle_agent *a : {&old_agent, &idle_agent, &new_agent}) {
        a->stop();
        EXPECT_EQ(a->errors.load(), 0);
    }
}

// With the agent gone nobody answers: the notifier waits out its day, says so and returns. The
// release it queued is still there for an agent that comes back, and its answer ends the restore.
TEST_F(LifecycleTest, RebootWithTheAgentGoneGivesUpAfterADay)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    command_log log;
    {
        lifecycle_agent agent(fd, "sda2", &log);
        ASSERT_EQ(take_restore(fd, 2, nothing_to_restore(2), nothing_to_restore(2)), 0);
    }

    testsupport::bounded_thread reboot([] { kern::kernel_restart_notify(kern::SYS_DOWN); });
    EXPECT_TRUE(reboot.sleeps(kern::TASK_UNINTERRUPTIBLE));
    kern::clock_advance(DAY - 60 * kern::HZ);
    EXPECT_TRUE(reboot.sleeps(kern::TASK_UNINTERRUPTIBLE)) << "the notifier gave up before its day";
    EXPECT_FALSE(kern::log_contains(RELEASE_TIMEOUT_LINE));
    kern::clock_advance(120 * kern::HZ);
    EXPECT_TRUE(reboot.finish_within(std::chrono::seconds(10), "the reboot notifier"));
    EXPECT_EQ(kern::log_count(RELEASE_TIMEOUT_LINE), 1u);

    lifecycle_agent back(fd, "sda2", &log);
    EXPECT_TRUE(testsupport::eventually([&] { return back.release_answers.load() == 1; }));
    EXPECT_TRUE(testsupport::eventually([&] { return back.last_begin.load() == -ENODEV; }));
    back.stop();
    EXPECT_EQ(back.errors.load(), 0);
}

enum class detached { being_released, not_yet_visited, visited_already };

struct race_case {
    const char *name;
    detached which;
};

void PrintTo(const race_case &c, std::ostream *os) { *os << c.name; }

class DetachDuringReboot : public LifecycleTest, public ::testing::WithParamInterface<race_case> {};

// Three restores, oldest sda1, then sda2, newest sdb1: the notifier asks sdb1, then sda2, whose
// agent keeps the release waiting while one of the three is detached. The notifier goes on with
// the restores it has not asked yet that are still there, asks none twice and returns; the
// detached session's memory is gone by then (the leak check, and the sanitizer builds, see to
// any use of it).
TEST_P(DetachDuringReboot, TheNotifierGoesOnWithTheRestoresItHasNotAskedYet)
{
    const detached which = GetParam().which;
    kern::sim_disk *sdb = add_sdb();
    ASSERT_NE(sdb, nullptr);
    command_log log;
    const int fd_a = open_bmr();
    ASSERT_EQ(attach(fd_a, 1), 0);
    lifecycle_agent a(fd_a, "sda1", &log);
    ASSERT_EQ(take_restore(fd_a, 1, nothing_to_restore(1), nothing_to_restore(1)), 0);
    const int fd_b = open_bmr();
    ASSERT_EQ(attach(fd_b, 2), 0);
    lifecycle_agent b(fd_b, "sda2", &log, {.hold_releases = true});
    ASSERT_EQ(take_restore(fd_b, 2, nothing_to_restore(2), nothing_to_restore(2)), 0);
    const int fd_c = open_bmr();
    ASSERT_EQ(attach_dev(fd_c, sdb->major(), 1), 0);
    lifecycle_agent c(fd_c, "sdb1", &log);
    std::vector<std::uint8_t> sdb_none(SDB_P_LEN / 1024, 0);
    std::vector<std::uint8_t> both(2 * sdb_none.size(), 0);
    readbuf rb{};
    rb.buflen = static_cast<std::uint32_t>(both.size());
    rb.buf = uarg(both.data());
    ASSERT_EQ(ioc(fd_c, ZEPBMR_IOC_TAKE_VOLRESTORE, &rb), 0);

    testsupport::bounded_thread reboot([] { kern::kernel_restart_notify(kern::SYS_DOWN); });
    EXPECT_TRUE(testsupport::eventually([&] { return b.releases.load() == 1; }));
    EXPECT_TRUE(reboot.sleeps(kern::TASK_UNINTERRUPTIBLE));
    EXPECT_EQ(releases_of(log), (std::vector<std::string>{"sdb1:release", "sda2:release"}));

    std::unique_ptr<testsupport::bounded_thread> detach;
    if (which == detached::being_released)
        detach = detach_on_thread(fd_b, disk->major(), 2);
    else if (which == detached::not_yet_visited)
        detach = detach_on_thread(fd_a, disk->major(), 1);
    else
        detach = detach_on_thread(fd_c, sdb->major(), 1);
    finish_or_fail(*detach, "the detach");
    EXPECT_EQ(detach->result(), 0);

    b.let_releases_go();
    finish_or_fail(reboot, "the reboot notifier");
    std::vector<std::string> want{"sdb1:release", "sda2:release"};
    if (which != detached::not_yet_visited)
        want.push_back("sda1:release");
    EXPECT_EQ(releases_of(log), want);
    if (which != detached::not_yet_visited) {
        EXPECT_TRUE(testsupport::eventually([&] { return a.last_begin.load() == -ENODEV; }));
    }
    for (lifecycle_agent *x : {&a, &b, &c}) {
        x->stop();
        EXPECT_EQ(x->errors.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Races, DetachDuringReboot,
                         ::testing::Values(race_case{"TheSessionBeingReleased", detached::being_released},
                                           race_case{"ASessionNotYetVisited", detached::not_yet_visited},
                                           race_case{"ASessionVisitedAlready", detached::visited_already}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Sessions and the calls inside them ----------------------------------------------------------

// The agent's reader is inside read, carrying out a read of the volume whose disk I/O is held
// back; the detach waits (second after second) until that read has left, then ends the session.
TEST_F(LifecycleTest, DetachReturnsOnlyAfterAReadInsideTheSessionHasLeft)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    command_log log;
    lifecycle_agent agent(fd, "sda2", &log);
    ASSERT_EQ(take_restore(fd, 2, bitmap_of({4}, P2_BITMAP), nothing_to_restore(2)), 0);

    // A read of blocks 3 and 4: block 3 is restored and is read from the volume by the agent's
    // reader.
    disk->hold_completions_if([](const kern::bio *b) { return kern::bio_op(b) == kern::REQ_OP_READ; });
    testsupport::bounded_thread volume_reader([&] {
        std::vector<std::uint8_t> b(2 * BLOCK);
        return read_part(2, 3 * SECTORS_PER_BLOCK, b.data(), b.size());
    });
    EXPECT_TRUE(volume_reader.sleeps(kern::TASK_UNINTERRUPTIBLE));
    testsupport::bounded_thread agent_read([fd] {
        readbuf rq{};
        return kern::sys_read(fd, &rq, REQUEST_SIZE);
    });
    EXPECT_TRUE(disk->wait_held(1)) << "the agent's read did not read the volume";

    auto detach = detach_on_thread(fd, disk->major(), 2);
    for (int i = 0; i < 5 && detach->sleeps(kern::TASK_UNINTERRUPTIBLE); ++i)
        kern::clock_advance(kern::HZ);
    EXPECT_FALSE(detach->done()) << "the detach returned while a read was inside the session";
    EXPECT_FALSE(agent_read.done());

    disk->hold_completions(false);
    disk->release_held();
    EXPECT_TRUE(agent_read.finish_within(std::chrono::seconds(10), "the agent's read"));
    EXPECT_EQ(agent_read.result(), -EBUSY);   // a read of the volume was carried out
    finish_or_fail(*detach, "the detach");
    EXPECT_EQ(detach->result(), 0);
    EXPECT_TRUE(kern::log_contains("exit_dev: Uninstall driver for device [MAJOR:MINOR=" + std::to_string(disk->major()) +
                                   ":2] success"));
    finish_or_fail(volume_reader, "the volume's reader");
    readbuf rq{};
    EXPECT_EQ(kern::sys_read(fd, &rq, REQUEST_SIZE), -1);   // the file is bound to nothing
    agent.stop();
}

enum class afterwards { closed, rebound_same_volume, rebound_other_volume };

struct second_file_case {
    const char *name;
    afterwards then;
};

void PrintTo(const second_file_case &c, std::ostream *os) { *os << c.name; }

class SecondFile : public LifecycleTest, public ::testing::WithParamInterface<second_file_case> {};

// Two files bound to one session; it is detached through the first. Every call on the second
// answers -1, and the second can still be closed, or bound to a volume again (which gets a
// session of its own, attached and idle).
TEST_P(SecondFile, OfADetachedSessionGetsMinusOneAndCanBeClosedOrBoundAgain)
{
    const int first = open_bmr();
    const int second = open_bmr();
    ASSERT_EQ(attach(first, 2), 0);
    ASSERT_EQ(attach(second, 2), 0);
    EXPECT_EQ(kern::log_count(install_line(disk->major(), 2)), 1u);   // one session
    ASSERT_EQ(ioc(first, ZEPBMR_IOC_EXIT_DEV), 0);

    std::vector<std::uint8_t> answer(ANSWER_SIZE, 0);
    std::vector<std::uint8_t> bitmaps(2 * P2_BITMAP, 0);
    readbuf rb{};
    readbuf take{0, static_cast<std::uint32_t>(bitmaps.size()), {}, uarg(bitmaps.data())};
    readbuf release_answer{CMD_RELEASE, 0, {}, 0};
    const struct {
        const char *call;
        std::function<long()> make;
    } calls[] = {
        {"read", [&] { return static_cast<long>(kern::sys_read(second, &rb, REQUEST_SIZE)); }},
        {"write", [&] { return static_cast<long>(kern::sys_write(second, answer.data(), ANSWER_SIZE)); }},
        {"MAINTAIN_BEGIN", [&] { return maintain_begin(second); }},
        {"MAINTAIN_END", [&] { return ioc(second, ZEPBMR_IOC_MAINTAIN_END, &release_answer); }},
        {"TAKE_VOLRESTORE", [&] { return ioc(second, ZEPBMR_IOC_TAKE_VOLRESTORE, &take); }},
        {"RELEASE_VOLRESTORE", [&] { return ioc(second, ZEPBMR_IOC_RELEASE_VOLRESTORE); }},
        {"EXIT_DEV", [&] { return ioc(second, ZEPBMR_IOC_EXIT_DEV); }},
    };
    for (const auto &c : calls)
        EXPECT_EQ(c.make(), -1) << c.call;

    switch (GetParam().then) {
    case afterwards::closed:
        EXPECT_EQ(close_bmr(second), 0);
        break;
    case afterwards::rebound_same_volume:
    case afterwards::rebound_other_volume: {
        const int partno = GetParam().then == afterwards::rebound_same_volume ? 2 : 1;
        ASSERT_EQ(attach(second, partno), 0);
        EXPECT_EQ(kern::log_count(install_line(disk->major(), static_cast<unsigned>(partno))), partno == 2 ? 2u : 1u);
        EXPECT_EQ(maintain_begin(second), -ENODEV);
        EXPECT_EQ(ioc(second, ZEPBMR_IOC_EXIT_DEV), 0);
        break;
    }
    }
    EXPECT_EQ(g_sess_head, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ends, SecondFile,
                         ::testing::Values(second_file_case{"Closed", afterwards::closed},
                                           second_file_case{"BoundToTheSameVolume", afterwards::rebound_same_volume},
                                           second_file_case{"BoundToAnotherVolume", afterwards::rebound_other_volume}),
                         [](const auto &info) { return std::string(info.param.name); });

// A write into a block still to restore puts the block's backup, then the write, on the flush
// list. One maintenance call is inside writing the backup block (its disk write held back); a
// second one on the same session meanwhile writes nothing and waits. Each unit reaches the disk
// once, in order, and the writer's write lands.
TEST_F(LifecycleTest, TwoMaintenanceCallsOnASessionAreNeverBothInside)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    command_log log;
    {
        lifecycle_agent agent(fd, "sda2", &log);
        ASSERT_EQ(take_restore(fd, 2, bitmap_of({5}, P2_BITMAP), nothing_to_restore(2)), 0);
    }
    lifecycle_agent reader(fd, "reader", &log, {.maintain = false, .serve_requests = true});
    disk->reset_counters();
    disk->hold_completions_if([](const kern::bio *b) { return kern::bio_op(b) == kern::REQ_OP_WRITE; });

    const std::vector<std::uint8_t> data = testsupport::tag_pattern(4096, 0x3C);
    testsupport::bounded_thread writer([&] { return write_part(2, 5 * SECTORS_PER_BLOCK + 8, data.data(), data.size()); });
    // The first call: until it has written something (the flush list fills as the fetch is
    // answered).
    testsupport::bounded_thread first([fd] {
        long r = -EAGAIN;
        for (int i = 0; i < 50 && r != -EBUSY; ++i)
            r = maintain_begin(fd);
        return r;
    });
    EXPECT_TRUE(disk->wait_held(1)) << "the first maintenance call wrote nothing";
    testsupport::bounded_thread second([fd] { return maintain_begin(fd); });
    EXPECT_FALSE(disk->wait_held(2, 500)) << "a second maintenance call wrote while the first was inside";
    EXPECT_FALSE(second.done());

    disk->hold_completions(false);
    disk->release_held();
    EXPECT_TRUE(first.finish_within(std::chrono::seconds(10), "the first maintenance call"));
    EXPECT_TRUE(second.finish_within(std::chrono::seconds(10), "the second maintenance call"));
    EXPECT_EQ(first.result(), -EBUSY);
    EXPECT_EQ(second.result(), -EBUSY);
    finish_or_fail(writer, "the writer");
    EXPECT_EQ(writer.result(), 0);

    std::vector<kern::disk_io> writes;
    for (const kern::disk_io &io : disk->io_log())
        if (io.op == kern::REQ_OP_WRITE)
            writes.push_back(io);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].sector, P2_START + 5 * SECTORS_PER_BLOCK);
    EXPECT_EQ(writes[0].bytes, BLOCK);
    EXPECT_EQ(writes[1].sector, P2_START + 5 * SECTORS_PER_BLOCK + 8);
    EXPECT_EQ(writes[1].bytes, data.size());
    std::vector<std::uint8_t> want = backup_block(5 * BLOCK);
    std::copy(data.begin(), data.end(), want.begin() + 8 * SECTOR_SIZE);
    EXPECT_EQ(raw_block(2, 5), want);
    reader.stop();
    EXPECT_EQ(reader.answered.load(), 1);
}

// ---- Waits -------------------------------------------------------------------------------------

enum class idle_state { attached, snapshot, tracking };

struct not_restoring_case {
    const char *name;
    idle_state state;
};

void PrintTo(const not_restoring_case &c, std::ostream *os) { *os << c.name; }

class ReleaseNotInRestore : public LifecycleTest, public ::testing::WithParamInterface<not_restoring_case> {};

// A release asked for outside a restore is refused and queues nothing: the maintenance thread's
// next call finds no command (attached: it is told there is no restore; otherwise it waits its
// second and finds nothing to do).
TEST_P(ReleaseNotInRestore, IsRefusedWithoutQueueingACommand)
{
    const idle_state state = GetParam().state;
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    command_log log;
    if (state != idle_state::attached) {
        {
            lifecycle_agent agent(fd, "sda2", &log);
            ASSERT_EQ(take_snapshot(fd, state == idle_state::snapshot ? SNAPSHOT_READONLY : SNAPSHOT_TRACK_ONLY), 0);
        }
        if (state == idle_state::tracking) {
            ASSERT_EQ(release_snapshot(fd, RESULT_BACKUP_DONE), 0);
            readbuf notice{};
            ASSERT_EQ(maintain_begin(fd, &notice), 0);   // the snapshot's release notice
            ASSERT_EQ(notice.start_pos, CMD_RELEASE);
        }
    }

    EXPECT_EQ(release_restore(fd), -EINVAL);
    int pushed = 0;
    readbuf rb{};
    const long r = with_pushed_seconds([fd, &rb] { return maintain_begin(fd, &rb); }, 5, &pushed);
    if (state == idle_state::attached) {
        EXPECT_EQ(r, -ENODEV);
    } else {
        EXPECT_EQ(r, -EAGAIN) << "start_pos " << rb.start_pos;
        EXPECT_GE(pushed, 1);
        volinfo vi{};
        EXPECT_EQ(ioc(fd, ZEPBMR_IOC_IS_SNAPSHOT_EXIST, &vi), state == idle_state::snapshot ? -EEXIST : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(States, ReleaseNotInRestore,
                         ::testing::Values(not_restoring_case{"Attached", idle_state::attached},
                                           not_restoring_case{"InSnapshot", idle_state::snapshot},
                                           not_restoring_case{"Tracking", idle_state::tracking}),
                         [](const auto &info) { return std::string(info.param.name); });

// The agent's reader waits a second for a request: with none queued it sleeps until the second
// has passed and gets -11; with a fetch queued it gets the request, whose answer serves the
// volume's reader.
TEST_F(LifecycleTest, TheAgentsReaderWaitsItsSecondForARequest)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    command_log log;
    lifecycle_agent agent(fd, "sda2", &log);
    ASSERT_EQ(take_restore(fd, 2, bitmap_of({6}, P2_BITMAP), nothing_to_restore(2)), 0);

    testsupport::bounded_thread idle([fd] {
        readbuf rq{};
        return kern::sys_read(fd, &rq, REQUEST_SIZE);
    });
    ASSERT_TRUE(idle.sleeps(kern::TASK_INTERRUPTIBLE));
    kern::clock_advance(kern::HZ);
    EXPECT_TRUE(idle.finish_within(std::chrono::seconds(10), "the agent's read"));
    EXPECT_EQ(idle.result(), -EAGAIN);

    testsupport::bounded_thread volume_reader(BLOCK, [&](std::vector<std::uint8_t> &b) {
        return read_part(2, 6 * SECTORS_PER_BLOCK, b.data(), b.size());
    });
    EXPECT_TRUE(volume_reader.sleeps(kern::TASK_UNINTERRUPTIBLE));
    readbuf rq{};
    const long got = kern::sys_read(fd, &rq, REQUEST_SIZE);
    EXPECT_EQ(got, static_cast<long>(REQUEST_SIZE));
    EXPECT_EQ(rq.start_pos, 6 * BLOCK);
    EXPECT_EQ(rq.buflen, BLOCK);
    std::vector<std::uint8_t> msg(ANSWER_SIZE);
    std::memcpy(msg.data(), &rq, sizeof(rq));
    const std::vector<std::uint8_t> block = backup_block(6 * BLOCK);
    std::memcpy(msg.data() + sizeof(rq), block.data(), BLOCK);
    if (got == static_cast<long>(REQUEST_SIZE)) {
        EXPECT_EQ(kern::sys_write(fd, msg.data(), ANSWER_SIZE), static_cast<long>(ANSWER_SIZE));
    }
    finish_or_fail(volume_reader, "the volume's reader");
    EXPECT_EQ(volume_reader.result(), 0);
    EXPECT_EQ(volume_reader.buf, block);
    agent.stop();
    EXPECT_EQ(agent.errors.load(), 0);
}

}  // namespace
}  // namespace bmrdev
