// The control device's ioctl protocol, number by number, as the agent meets it through the
// system calls: which commands need a bound session and which thread may send them, refused
// copies from the caller, records copied back, the signal masks of INIT_DEV, the autorecovery
// setting, the saves of every restoring session, the hand-over of the hooked queues, the
// administrator capability, and the gates of the data channel.
#include <sys/mman.h>

#include <array>
#include <string>

#include "kern/printk.h"
#include "tests/support/host.h"
#include "tests/zepbmr_dev/bmr_dev_fixture.h"

namespace bmrdev {
namespace {

constexpr unsigned IOC_NOOP = 0xCA00;
constexpr unsigned IOC_RESERVED = 0xC018CA10;
constexpr unsigned IOC_UNKNOWN = 0xC018CA13;
constexpr unsigned long BAD_ADDR = 0x10;   // below every mapping: each copy from or to it fails
constexpr unsigned long BARE_MINUS_ONE = ~0UL;

// ---- what the tests look at ------------------------------------------------------------------

unsigned long blocked_now()
{
    kern::sigset_t set{};
    kern::sigprocmask(SIG_BLOCK, nullptr, &set);
    return set.sig[0];
}

constexpr unsigned long sigbit(int sig) { return 1UL << (sig - 1); }
constexpr unsigned long NEVER_BLOCKED = sigbit(SIGKILL) | sigbit(SIGSTOP);
// INIT_DEV's bare 0: all but SIGUSR1 and SIGTERM; bare -1 and a new session: all but SIGUSR1.
constexpr unsigned long MASK_BARE_ZERO = 0xFFFFFFFFFFFFBDFFUL & ~NEVER_BLOCKED;
constexpr unsigned long MASK_ALL_BUT_USR1 = 0xFFFFFFFFFFFFFDFFUL & ~NEVER_BLOCKED;

int session_count()
{
    int n = 0;
    kern::spin_lock(&sess_lock);
    for (session *s = g_sess_head; s; s = s->next)
        ++n;
    kern::spin_unlock(&sess_lock);
    return n;
}

// The status of the session of a device; -1 when there is none.
long status_of(kern::dev_t dev)
{
    long st = -1;
    kern::spin_lock(&sess_lock);
    for (session *s = g_sess_head; s; s = s->next)
        if (ctl_of(s)->sess_dev == dev)
            st = s->status.load();
    kern::spin_unlock(&sess_lock);
    return st;
}

// A record on a page of its own that can be read but not written: copies from it succeed,
// copies back to it fail at the first byte.
class readonly_record {
public:
    template <class T>
    explicit readonly_record(const T &rec)
    {
        page_ = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(page_, MAP_FAILED);
        std::memcpy(page_, &rec, sizeof(rec));
        EXPECT_EQ(::mprotect(page_, 4096, PROT_READ), 0);
    }
    ~readonly_record() { ::munmap(page_, 4096); }
    readonly_record(const readonly_record &) = delete;
    readonly_record &operator=(const readonly_record &) = delete;

    unsigned long addr() const { return reinterpret_cast<unsigned long>(page_); }
    template <class T>
    T get() const
    {
        T rec;
        std::memcpy(&rec, page_, sizeof(rec));
        return rec;
    }

private:
    void *page_ = nullptr;
};

std::vector<std::uint8_t> text32(const std::string &text)
{
    std::vector<std::uint8_t> v(32, 0);
    std::copy(text.begin(), text.end(), v.begin());
    return v;
}

std::vector<std::uint8_t> raw(const kern::sim_disk &d, std::uint64_t offset, std::size_t len)
{
    std::vector<std::uint8_t> v(len);
    EXPECT_TRUE(d.read_raw(offset, v.data(), len));
    return v;
}

std::vector<std::uint8_t> zeros(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

std::vector<std::uint8_t> increment_pattern(std::uint32_t len)
{
    std::vector<std::uint8_t> v(len);
    for (std::uint32_t i = 0; i < len; ++i)
        v[i] = static_cast<std::uint8_t>(0x11 * (i % 7) + 3);
    return v;
}

std::vector<bitmaprange> extents(std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> list)
{
    std::vector<bitmaprange> v;
    for (const auto &[start, len] : list)
        v.push_back(bitmaprange{start, len, {}});
    v.push_back(bitmaprange{0, BITMAPRANGE_END, {}});
    return v;
}

long bind_save_area(int fd, const std::vector<bitmaprange> &list, kern::dev_t dev)
{
    readbuf rb{};
    rb.start_pos = (std::uint64_t{kern::MAJOR(dev)} << 32) | kern::MINOR(dev);
    rb.buflen = static_cast<std::uint32_t>(list.size() * sizeof(bitmaprange));
    rb.buf = uarg(list.data());
    return ioc(fd, ZEPBMR_IOC_SET_BITMAPRANGE, &rb);
}

long save_bitmaps(int fd, std::int32_t count) { return ioc(fd, ZEPBMR_IOC_SAVE_BITMAP, &count); }
long set_autorecovery(int fd, std::int32_t value) { return ioc(fd, ZEPBMR_IOC_SET_AUTORECOVERY, &value); }

long end_restore(int fd, devqueues *dq) { return ioc(fd, ZEPBMR_IOC_END_VOLRESTORE, dq); }

long get_increment(int fd, readbuf *rb) { return ioc(fd, ZEPBMR_IOC_GET_INCREMENTBITMAP, rb); }

std::uint64_t addr_of_hook() { return reinterpret_cast<std::uint64_t>(&zepctl_request); }

class IoctlTest : public BmrDevTest {
protected:
    // The partition attached through a new handle by the test's thread and put under live
    // restore with its agent (no background sweep: autorecovery stays as loaded).
    int restore_part(int partno, std::unique_ptr<syscall_agent> &agent, const std::vector<std::uint8_t> &bd,
                     agent_options o = {})
    {
        const int fd = open_bmr();
        EXPECT_EQ(attach(fd, partno), 0);
        agent = std::make_unique<syscall_agent>(fd, backup_block, o);
        EXPECT_EQ(take_restore(fd, partno, bd, increment_pattern(bitmap_len(partno))), 0);
        EXPECT_EQ(status_of(disk->devt(partno)), static_cast<long>(SESS_VOLRESTORE));
        return fd;
    }

    // The restore ended by the agent, the hook left on the queue.
    void release_part(int fd, int partno, syscall_agent &agent)
    {
        EXPECT_EQ(release_restore(fd), 0);
        EXPECT_EQ(status_of(disk->devt(partno)), static_cast<long>(SESS_INIT));
        agent.stop();
        EXPECT_EQ(agent.errors.load(), 0);
    }
};

// ---- the table of numbers ----------------------------------------------------------------------

enum class scope {
    global,       // no session needed, none used
    owner,        // the bound session, from the thread that attached it last
    any_thread,   // the bound session, from any thread
};

struct ioctl_row {
    unsigned cmd;
    const char *name;
    scope sc;
    // A call with arg BAD_ADDR changes nothing; its answer on a session under restore, from a
    // thread the command accepts.
    bool bad_addr_harmless;
    long bad_addr_answer;
};

const ioctl_row ROWS[] = {
    {IOC_NOOP, "0xCA00", scope::global, true, -13},
    {ZEPBMR_IOC_INIT_DEV, "INIT_DEV", scope::global, true, -13},
    {ZEPBMR_IOC_EXIT_DEV, "EXIT_DEV", scope::owner, false, 0},
    {ZEPBMR_IOC_TAKE_SNAPSHOT, "TAKE_SNAPSHOT", scope::owner, true, -13},
    {ZEPBMR_IOC_RELEASE_SNAPSHOT, "RELEASE_SNAPSHOT", scope::owner, true, -13},
    {ZEPBMR_IOC_TAKE_VOLRESTORE, "TAKE_VOLRESTORE", scope::owner, true, -13},
    {ZEPBMR_IOC_RELEASE_VOLRESTORE, "RELEASE_VOLRESTORE", scope::owner, false, 0},
    {ZEPBMR_IOC_IS_SNAPSHOT_EXIST, "IS_SNAPSHOT_EXIST", scope::owner, true, -13},
    {ZEPBMR_IOC_GET_VERIFYINFO, "GET_VERIFYINFO", scope::owner, true, -5},   // the engine's copy out
    {ZEPBMR_IOC_SET_EXCEPTIONBITMAP, "SET_EXCEPTIONBITMAP", scope::owner, true, -13},
    {ZEPBMR_IOC_GET_INCREMENTBITMAP, "GET_INCREMENTBITMAP", scope::owner, true, -13},
    {ZEPBMR_IOC_SET_BITMAPRANGE, "SET_BITMAPRANGE", scope::owner, true, -13},
    {ZEPBMR_IOC_SAVE_BITMAP, "SAVE_BITMAP", scope::global, true, -13},
    {ZEPBMR_IOC_MAINTAIN_BEGIN, "MAINTAIN_BEGIN", scope::any_thread, true, -13},
    {ZEPBMR_IOC_MAINTAIN_END, "MAINTAIN_END", scope::any_thread, true, -13},
    {ZEPBMR_IOC_SET_AUTORECOVERY, "SET_AUTORECOVERY", scope::global, true, -13},
    {IOC_RESERVED, "0xC018CA10", scope::global, true, -22},
    {ZEPBMR_IOC_END_VOLRESTORE, "END_VOLRESTORE", scope::global, true, -13},
    {ZEPBMR_IOC_GET_AUTORECOVERY_ENDIO, "GET_AUTORECOVERY_ENDIO", scope::any_thread, true, 8},   // 8 bytes not copied
    {IOC_UNKNOWN, "unknown 0xC018CA13", scope::owner, true, -13},
};

// A file never bound: every session command is refused with -22 whatever its record, the global
// ones are served as on any file, and GET_AUTORECOVERY_ENDIO answers without a session. Another
// file's session and the module-wide setting are left alone.
TEST_F(IoctlTest, AnUnboundFileGetsMinus22ForEverySessionCommand)
{
    const int bound = open_bmr();
    ASSERT_EQ(attach(bound, 2), 0);
    const int fd = open_bmr();
    for (const ioctl_row &row : ROWS) {
        SCOPED_TRACE(row.name);
        std::array<std::uint8_t, 64> zero_record{};
        if (row.sc == scope::global) {
            EXPECT_EQ(kern::sys_ioctl(fd, row.cmd, BAD_ADDR), row.bad_addr_answer);
        } else if (row.cmd == ZEPBMR_IOC_GET_AUTORECOVERY_ENDIO) {
            EXPECT_EQ(kern::sys_ioctl(fd, row.cmd, BAD_ADDR), 8);
            std::uint64_t address = 0;
            EXPECT_EQ(ioc(fd, row.cmd, &address), 0);
            EXPECT_EQ(address, reinterpret_cast<std::uint64_t>(&bio_end_io_autorecovery));
        } else {
            EXPECT_EQ(kern::sys_ioctl(fd, row.cmd, BAD_ADDR), -22);
            EXPECT_EQ(ioc(fd, row.cmd, zero_record.data()), -22);
            EXPECT_EQ(zero_record, (std::array<std::uint8_t, 64>{})) << "nothing copied back";
        }
    }
    readbuf rq{};
    EXPECT_EQ(kern::sys_read(fd, &rq, REQUEST_SIZE), -1);
    std::vector<std::uint8_t> answer(ANSWER_SIZE);
    EXPECT_EQ(kern::sys_write(fd, answer.data(), ANSWER_SIZE), -1);
    EXPECT_EQ(session_count(), 1);
    EXPECT_EQ(status_of(disk->devt(2)), static_cast<long>(SESS_INIT));
    EXPECT_EQ(g_autorecovery.load(), -1);
    EXPECT_TRUE(kern::log_contains("zepctl_unlock_ioctl: autorecovery bi_end_io is "));
}

// A session under restore: from a second thread only MAINTAIN_BEGIN, MAINTAIN_END,
// GET_AUTORECOVERY_ENDIO and the global commands get past the gate; the others are refused with
// -22 before their record is read (EXIT_DEV and RELEASE_VOLRESTORE would end the session or the
// restore). From the owner, every record from an unreadable address is refused (-13) or its
// result cannot be copied out, and nothing changes: the restore is still in force, untouched.
TEST_F(IoctlTest, TheThreadRuleAndRefusedCopiesOnASessionUnderRestore)
{
    std::unique_ptr<syscall_agent> agent;
    const int fd = restore_part(2, agent, bitmap_of({5}, P2_BITMAP));
    ASSERT_EQ(status_of(disk->devt(2)), static_cast<long>(SESS_VOLRESTORE));
    agent_thread other;
    for (const ioctl_row &row : ROWS) {
        SCOPED_TRACE(row.name);
        const long from_other = other.run([&] { return kern::sys_ioctl(fd, row.cmd, BAD_ADDR); });
        EXPECT_EQ(from_other, row.sc == scope::owner ? -22 : row.bad_addr_answer);
        if (row.bad_addr_harmless) {
            EXPECT_EQ(kern::sys_ioctl(fd, row.cmd, BAD_ADDR), row.bad_addr_answer);
        }
    }
    EXPECT_EQ(status_of(disk->devt(2)), static_cast<long>(SESS_VOLRESTORE));
    EXPECT_EQ(session_count(), 1);
    EXPECT_EQ(g_autorecovery.load(), -1);
    EXPECT_EQ(agent->releases.load(), 0);
    std::vector<std::uint8_t> inc(P2_BITMAP, 0xEE);
    readbuf rb{0, P2_BITMAP, {}, uarg(inc.data())};
    EXPECT_EQ(get_increment(fd, &rb), 0);
    EXPECT_EQ(inc, increment_pattern(P2_BITMAP)) << "the restore's increment bitmap as taken";
    // The block still to restore comes from the backup, the others from the disk.
    EXPECT_EQ(read_block(2, 5), backup_block(5 * BLOCK));
    EXPECT_EQ(read_block(2, 6), zeros(BLOCK));
    release_part(fd, 2, *agent);
}

// ---- INIT_DEV -----------------------------------------------------------------------------------

struct bare_case {
    unsigned long arg;
    unsigned long before;   // the thread's blocked set before the call
    unsigned long after;
};

class InitDevBare : public IoctlTest, public ::testing::WithParamInterface<bare_case> {};

// The bare values only add to the calling thread's blocked set: nothing is attached, the file
// stays unbound, and SIGKILL and SIGSTOP are never blocked.
TEST_P(InitDevBare, OnlyAddsToTheThreadsBlockedSignals)
{
    const bare_case c = GetParam();
    const int fd = open_bmr();
    agent_thread t;
    const long mask = t.run([&] {
        kern::sigset_t before{{c.before}};
        kern::sigprocmask(SIG_SETMASK, &before, nullptr);
        const long r = kern::sys_ioctl(fd, ZEPBMR_IOC_INIT_DEV, c.arg);
        EXPECT_EQ(r, 0);
        return static_cast<long>(blocked_now());
    });
    EXPECT_EQ(static_cast<unsigned long>(mask), c.after) << std::hex << mask;
    EXPECT_EQ(static_cast<unsigned long>(mask) & NEVER_BLOCKED, 0u);
    EXPECT_EQ(session_count(), 0);
    EXPECT_EQ(t.run([&] { return ioc(fd, ZEPBMR_IOC_GET_VERIFYINFO, nullptr); }), -22) << "the file stays unbound";
    EXPECT_EQ(blocked_now(), 0u) << "the test's own thread is not touched";
}

INSTANTIATE_TEST_SUITE_P(
    Values, InitDevBare,
    ::testing::Values(bare_case{0, 0, MASK_BARE_ZERO}, bare_case{BARE_MINUS_ONE, 0, MASK_ALL_BUT_USR1},
                      bare_case{0, sigbit(SIGUSR1), MASK_BARE_ZERO | sigbit(SIGUSR1)},
                      bare_case{0, sigbit(SIGTERM), MASK_BARE_ZERO | sigbit(SIGTERM)},
                      bare_case{BARE_MINUS_ONE, sigbit(SIGUSR1), MASK_ALL_BUT_USR1 | sigbit(SIGUSR1)}),
    [](const ::testing::TestParamInfo<bare_case> &i) {
        return std::string(i.param.arg == 0 ? "Zero" : "MinusOne") +
               (i.param.before == 0 ? "" : i.param.before == sigbit(SIGUSR1) ? "WithUsr1Blocked" : "WithTermBlocked");
    });

// The attach that creates the session blocks all but SIGUSR1 on its thread; an attach of the same
// volume through another file from another thread makes no second session, blocks nothing and
// takes the session over: the first thread's session commands are refused from then on, also
// through its own file, and the second thread's are served through either file.
TEST_F(IoctlTest, AttachingTwiceMakesOneSessionAndMovesItsOwner)
{
    const int fd1 = open_bmr();
    const int fd2 = open_bmr();
    agent_thread first, second;
    EXPECT_EQ(first.run([&] { return attach(fd1, 2); }), 0);
    EXPECT_EQ(static_cast<unsigned long>(first.run([] { return static_cast<long>(blocked_now()); })), MASK_ALL_BUT_USR1);
    EXPECT_EQ(first.run([&] { return ioc(fd1, ZEPBMR_IOC_GET_VERIFYINFO, nullptr); }), -2) << "served: no tracking yet";

    EXPECT_EQ(second.run([&] { return attach(fd2, 2); }), 0);
    EXPECT_EQ(second.run([] { return static_cast<long>(blocked_now()); }), 0) << "no new session, no signals blocked";
    EXPECT_EQ(session_count(), 1);
    EXPECT_EQ(first.run([&] { return ioc(fd1, ZEPBMR_IOC_GET_VERIFYINFO, nullptr); }), -22);
    EXPECT_EQ(second.run([&] { return ioc(fd1, ZEPBMR_IOC_GET_VERIFYINFO, nullptr); }), -2);
    EXPECT_EQ(second.run([&] { return ioc(fd2, ZEPBMR_IOC_GET_VERIFYINFO, nullptr); }), -2);

    // A refused copy attaches nothing and blocks nothing.
    agent_thread third;
    EXPECT_EQ(third.run([&] { return kern::sys_ioctl(fd1, ZEPBMR_IOC_INIT_DEV, BAD_ADDR); }), -13);
    EXPECT_EQ(third.run([] { return static_cast<long>(blocked_now()); }), 0);
    EXPECT_EQ(second.run([&] { return ioc(fd1, ZEPBMR_IOC_GET_VERIFYINFO, nullptr); }), -2) << "still bound";
    EXPECT_EQ(session_count(), 1);
}

// A session detached through one file: the other file bound to it gets -1 for every call into
// the session, also from the owner, and the detaching file is unbound.
TEST_F(IoctlTest, AFileWhoseSessionWasDetachedThroughAnotherGetsMinusOne)
{
    const int fd1 = open_bmr();
    const int fd2 = open_bmr();
    ASSERT_EQ(attach(fd1, 2), 0);
    ASSERT_EQ(attach(fd2, 2), 0);
    const unsigned long before = kern::jiffies;
    ASSERT_EQ(ioc(fd2, ZEPBMR_IOC_EXIT_DEV), 0);
    EXPECT_LT(kern::jiffies - before, kern::HZ) << "the detach of an idle session does not sleep a second";
    EXPECT_EQ(session_count(), 0);
    EXPECT_TRUE(kern::log_contains("exit_dev: Uninstall driver for device"));

    readbuf rb{};
    EXPECT_EQ(ioc(fd1, ZEPBMR_IOC_GET_VERIFYINFO, &rb), -1);
    EXPECT_EQ(ioc(fd1, ZEPBMR_IOC_MAINTAIN_BEGIN, &rb), -1);
    EXPECT_EQ(ioc(fd1, ZEPBMR_IOC_RELEASE_VOLRESTORE), -1);
    EXPECT_EQ(ioc(fd1, ZEPBMR_IOC_EXIT_DEV), -1);
    EXPECT_EQ(kern::sys_read(fd1, &rb, REQUEST_SIZE), -1);
    std::vector<std::uint8_t> answer(ANSWER_SIZE);
    EXPECT_EQ(kern::sys_write(fd1, answer.data(), ANSWER_SIZE), -1);
    EXPECT_EQ(ioc(fd2, ZEPBMR_IOC_GET_VERIFYINFO, &rb), -22) << "the detaching file is unbound";

    // Attaching again through the stale file makes a new session that works.
    ASSERT_EQ(attach(fd1, 2), 0);
    EXPECT_EQ(session_count(), 1);
    EXPECT_EQ(ioc(fd1, ZEPBMR_IOC_GET_VERIFYINFO, &rb), -2);
}

// Maintenance calls of one session take turns: a MAINTAIN_END sent while a MAINTAIN_BEGIN waits
// for work (up to a second) waits for it, and goes in once the first has left.
TEST_F(IoctlTest, MaintenanceCallsOfOneSessionTakeTurns)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    {
        syscall_agent handshake(fd, backup_block);
        ASSERT_EQ(take_restore(fd, 2, bitmap_of({3}, P2_BITMAP), zeros(P2_BITMAP)), 0);
    }
    journal_record rec{};
    testsupport::bounded_thread begin([&] {
        readbuf rb{0, 1, {}, uarg(&rec)};
        return ioc(fd, ZEPBMR_IOC_MAINTAIN_BEGIN, &rb);
    });
    ASSERT_TRUE(begin.sleeps(kern::TASK_INTERRUPTIBLE));
    testsupport::bounded_thread end([&] {
        readbuf ans{0x55, 0, {}, 1};   // an answer to no command: nothing to do
        return ioc(fd, ZEPBMR_IOC_MAINTAIN_END, &ans);
    });
    ASSERT_TRUE(end.sleeps(kern::TASK_INTERRUPTIBLE));
    EXPECT_FALSE(begin.done());
    EXPECT_FALSE(end.done()) << "the second call went in while the first was inside";
    kern::clock_advance(kern::HZ);
    ASSERT_TRUE(begin.finish_within(10s, "MAINTAIN_BEGIN"));
    EXPECT_EQ(begin.result(), -11) << "no work within its second";
    ASSERT_TRUE(end.finish_within(10s, "MAINTAIN_END"));
    EXPECT_EQ(end.result(), 0);

    syscall_agent agent(fd, backup_block);
    EXPECT_EQ(release_restore(fd), 0);
    agent.stop();
    EXPECT_EQ(agent.errors.load(), 0);
}

// ---- SET_AUTORECOVERY ------------------------------------------------------------------------

struct autorecovery_step {
    bool bare;
    std::int32_t value;   // bare: 0 or -1
};

struct autorecovery_case {
    const char *name;
    std::vector<autorecovery_step> steps;
    std::int32_t result;
};

class Autorecovery : public IoctlTest, public ::testing::WithParamInterface<autorecovery_case> {};

// Every call answers 0; a value takes effect only while the setting is not negative, which after
// a load it is not until the bare 0 has been sent.
TEST_P(Autorecovery, ValuesTakeEffectOnlyWhileTheSettingIsNotNegative)
{
    const autorecovery_case &c = GetParam();
    const int fd = open_bmr();
    ASSERT_EQ(g_autorecovery.load(), -1) << "the value after a load";
    for (const autorecovery_step &s : c.steps) {
        const long r = s.bare ? kern::sys_ioctl(fd, ZEPBMR_IOC_SET_AUTORECOVERY, s.value == 0 ? 0UL : BARE_MINUS_ONE)
                              : set_autorecovery(fd, s.value);
        EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(g_autorecovery.load(), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Autorecovery,
    ::testing::Values(autorecovery_case{"ValueRightAfterLoad", {{false, 5}}, -1},
                      autorecovery_case{"BareZero", {{true, 0}}, 0},
                      autorecovery_case{"BareZeroThenValue", {{true, 0}, {false, 5}}, 5},
                      autorecovery_case{"BareMinusOne", {{true, -1}}, -2},
                      autorecovery_case{"BareMinusOneThenValue", {{true, -1}, {false, 5}}, -2},
                      autorecovery_case{"NegativeValueLocksOutValues", {{true, 0}, {false, -3}, {false, 7}}, -3},
                      autorecovery_case{"BareZeroAgainUnlocks", {{true, 0}, {false, -3}, {true, 0}, {false, 7}}, 7},
                      autorecovery_case{"ValueMinusOneIsNotTheBareValue", {{true, 0}, {false, -1}}, -1}),
    [](const ::testing::TestParamInfo<autorecovery_case> &i) { return std::string(i.param.name); });

// ---- SAVE_BITMAP ---------------------------------------------------------------------------------

struct save_case {
    std::int32_t count;
    const char *header;   // P2: 2 × 23 bitmap bytes
    bool data_follows;    // the first copy's data after the header text
};

class SaveBitmap : public IoctlTest, public ::testing::WithParamInterface<save_case> {};

// The flag of a save is the count's remainder by 2 with the count's sign: it picks the header's
// number (the first copy, the second copy, or none).
TEST_P(SaveBitmap, TheCountsSignAndParityPickTheHeader)
{
    const save_case c = GetParam();
    kern::sim_disk *save = add_disk("sdb", 16384);
    std::unique_ptr<syscall_agent> agent;
    const std::vector<std::uint8_t> bd = bitmap_of({1, 100}, P2_BITMAP);
    const int fd = restore_part(2, agent, bd);
    ASSERT_EQ(bind_save_area(fd, extents({{8192, 8192}}), save->devt()), 0);
    EXPECT_EQ(save_bitmaps(fd, c.count), 0);
    EXPECT_EQ(raw(*save, 8192, 32), text32(c.header));
    std::vector<std::uint8_t> data = bd;
    const std::vector<std::uint8_t> inc = increment_pattern(P2_BITMAP);
    data.insert(data.end(), inc.begin(), inc.end());
    const std::vector<std::uint8_t> after_text = raw(*save, 8192 + 32, data.size());
    EXPECT_EQ(after_text, c.data_follows ? data : zeros(data.size()));
    release_part(fd, 2, *agent);
}

INSTANTIATE_TEST_SUITE_P(Counts, SaveBitmap,
                         ::testing::Values(save_case{-3, "FIRSTHEADER:-1", false}, save_case{3, "FIRSTHEADER:1000000046", false},
                                           save_case{-4, "FIRSTHEADER:46", true}, save_case{0, "FIRSTHEADER:46", true},
                                           save_case{-1, "FIRSTHEADER:-1", false}, save_case{4, "FIRSTHEADER:46", true}),
                         [](const ::testing::TestParamInfo<save_case> &i) {
                             return (i.param.count < 0 ? "Minus" : "") + std::to_string(i.param.count < 0 ? -i.param.count : i.param.count);
                         });

// Every session under restore is saved by one call; a session out of restore is not visited,
// though its save area is bound and its volume still known.
TEST_F(IoctlTest, SaveBitmapVisitsOnlySessionsUnderRestore)
{
    kern::sim_disk *save = add_disk("sdb", 16384);
    std::unique_ptr<syscall_agent> agent1, agent2;
    const int fd1 = restore_part(1, agent1, bitmap_of({7}, P1_BITMAP));
    const int fd2 = restore_part(2, agent2, bitmap_of({3}, P2_BITMAP));
    const std::uint64_t A1 = 0, A2 = 4 * 1024 * 1024;
    ASSERT_EQ(bind_save_area(fd1, extents({{A1, 8192}}), save->devt()), 0);
    ASSERT_EQ(bind_save_area(fd2, extents({{A2, 8192}}), save->devt()), 0);
    ASSERT_EQ(save_bitmaps(fd1, 0), 0);
    EXPECT_EQ(raw(*save, A1, 32), text32("FIRSTHEADER:1954"));
    EXPECT_EQ(raw(*save, A2, 32), text32("FIRSTHEADER:46"));

    ASSERT_TRUE(save->write_raw(A1, zeros(16384).data(), 16384));
    ASSERT_TRUE(save->write_raw(A2, zeros(16384).data(), 16384));
    release_part(fd2, 2, *agent2);
    ASSERT_EQ(bind_save_area(fd2, extents({{A2, 8192}}), save->devt()), 0);
    ASSERT_EQ(save_bitmaps(fd2, 1), 0);
    EXPECT_EQ(raw(*save, A1, 32), text32("FIRSTHEADER:1000001954"));
    EXPECT_EQ(raw(*save, A2, 16384), zeros(16384)) << "the released session was saved";
    release_part(fd1, 1, *agent1);
}

// ---- END_VOLRESTORE ----------------------------------------------------------------------------

struct end_size_case {
    std::uint32_t size;
};

class EndVolrestoreSize : public IoctlTest, public ::testing::WithParamInterface<end_size_case> {};

// No table of 0 or more than 255 slots is made: -12 with the allocation message, the record not
// written back and the hooked queue left as it is.
TEST_P(EndVolrestoreSize, ATableOfNoneOrTooManySlotsIsRefused)
{
    std::unique_ptr<syscall_agent> agent;
    const int fd = restore_part(2, agent, bitmap_of({3}, P2_BITMAP));
    release_part(fd, 2, *agent);
    std::vector<devqueueinfo> table(300, devqueueinfo{1, 2, 3});
    devqueues dq{uarg(table.data()), GetParam().size, 77};
    kern::log_clear();
    EXPECT_EQ(end_restore(fd, &dq), -12);
    EXPECT_TRUE(kern::log_contains("end_volrestore: Allocate memory failed...\n"));
    EXPECT_EQ(dq.count, 77u);
    EXPECT_EQ(table[0].queue, 1u);
    EXPECT_EQ(testsupport::queue_fn(disk->queue()), &zepctl_request);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EndVolrestoreSize, ::testing::Values(end_size_case{0}, end_size_case{256}, end_size_case{0x80000000u}),
                         [](const ::testing::TestParamInfo<end_size_case> &i) { return "Size" + std::to_string(i.param.size); });

// While a restore is in force the hook stays: -16, nothing copied, the queue unchanged.
TEST_F(IoctlTest, EndVolrestoreIsRefusedWhileARestoreIsInForce)
{
    std::unique_ptr<syscall_agent> agent;
    const int fd = restore_part(2, agent, bitmap_of({3}, P2_BITMAP));
    std::vector<devqueueinfo> table(4, devqueueinfo{1, 2, 3});
    devqueues dq{uarg(table.data()), 4, 77};
    EXPECT_EQ(end_restore(fd, &dq), -16);
    EXPECT_EQ(dq.count, 77u);
    EXPECT_EQ(table[0].queue, 1u);
    EXPECT_EQ(testsupport::queue_fn(disk->queue()), &zepctl_request);
    EXPECT_EQ(read_block(2, 3), backup_block(3 * BLOCK)) << "the restore still serves readers";
    release_part(fd, 2, *agent);
}

// The same while a snapshot of the driver's own is in force.
TEST_F(IoctlTest, EndVolrestoreIsRefusedWhileASnapshotIsInForce)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    syscall_agent agent(fd, backup_block);
    volinfo vi{};
    ASSERT_EQ(ioc(fd, ZEPBMR_IOC_TAKE_SNAPSHOT, &vi), 0);
    ASSERT_EQ(status_of(disk->devt(2)), static_cast<long>(SESS_SNAPSHOT));
    std::vector<devqueueinfo> table(4, devqueueinfo{1, 2, 3});
    devqueues dq{uarg(table.data()), 4, 77};
    EXPECT_EQ(end_restore(fd, &dq), -16);
    EXPECT_EQ(dq.count, 77u);
    EXPECT_EQ(testsupport::queue_fn(disk->queue()), &zepctl_request);
    resultinfo ri{};
    ri.result = RESULT_BACKUP_DONE;
    EXPECT_EQ(ioc(fd, ZEPBMR_IOC_RELEASE_SNAPSHOT, &ri), 0);
    agent.stop();
}

// Two hooked sessions (the partitions share the disk's queue) and one slot: -12 with the message,
// and no queue is handed back.
TEST_F(IoctlTest, EndVolrestoreWithFewerSlotsThanHookedSessionsChangesNoQueue)
{
    std::unique_ptr<syscall_agent> agent1, agent2;
    const int fd1 = restore_part(1, agent1, bitmap_of({7}, P1_BITMAP));
    release_part(fd1, 1, *agent1);
    const int fd2 = restore_part(2, agent2, bitmap_of({3}, P2_BITMAP));
    release_part(fd2, 2, *agent2);
    std::vector<devqueueinfo> table(2, devqueueinfo{1, 2, 3});
    devqueues dq{uarg(table.data()), 1, 77};
    kern::log_clear();
    EXPECT_EQ(end_restore(fd2, &dq), -12);
    EXPECT_TRUE(kern::log_contains("end_volrestore: Hook volumes number[2] bigger than memory allocate number[1].\n"));
    EXPECT_EQ(dq.count, 77u);
    EXPECT_EQ(table[0].queue, 1u);
    EXPECT_EQ(testsupport::queue_fn(disk->queue()), &zepctl_request) << "no queue handed back";
}

// The hand-over: one record per hooked session, newest first; a session never hooked takes no
// slot; slots past the count are zero; the queue gets its own function back and the sessions
// keep their status.
TEST_F(IoctlTest, EndVolrestoreHandsTheHookedQueueBack)
{
    kern::sim_disk *other = add_disk("sdb", 16384);
    const int never_hooked = open_bmr();
    const devno d{0, other->major(), 0};
    ASSERT_EQ(ioc(never_hooked, ZEPBMR_IOC_INIT_DEV, &d), 0);
    std::unique_ptr<syscall_agent> agent1, agent2;
    const int fd1 = restore_part(1, agent1, bitmap_of({7}, P1_BITMAP));
    release_part(fd1, 1, *agent1);
    const int fd2 = restore_part(2, agent2, bitmap_of({3}, P2_BITMAP));
    release_part(fd2, 2, *agent2);
    ASSERT_EQ(session_count(), 3);

    std::vector<devqueueinfo> table(3, devqueueinfo{1, 2, 3});
    devqueues dq{uarg(table.data()), 3, 77};
    kern::log_clear();
    EXPECT_EQ(end_restore(never_hooked, &dq), 0);
    EXPECT_EQ(dq.count, 2u);
    const auto q = reinterpret_cast<std::uint64_t>(disk->queue());
    const auto own = reinterpret_cast<std::uint64_t>(orig_fn);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].queue, q);
        EXPECT_EQ(table[i].saved_fn, own);
        EXPECT_EQ(table[i].fn, addr_of_hook()) << "the function as found before anything was handed back";
    }
    EXPECT_EQ(table[2].queue, 0u);
    EXPECT_EQ(table[2].saved_fn, 0u);
    EXPECT_EQ(table[2].fn, 0u);
    EXPECT_EQ(testsupport::queue_fn(disk->queue()), orig_fn);
    EXPECT_TRUE(kern::log_contains("end_volrestore: Volume [" + std::to_string(disk->major()) + ":2] request_queue["));
    EXPECT_EQ(status_of(disk->devt(1)), static_cast<long>(SESS_INIT));
    EXPECT_EQ(status_of(disk->devt(2)), static_cast<long>(SESS_INIT));
    EXPECT_EQ(status_of(other->devt(0)), static_cast<long>(SESS_INIT));
}

// ---- records copied back --------------------------------------------------------------------------

// TAKE_VOLRESTORE copies its record back whatever it returned: a wrong size comes back with the
// size the driver wants. When the copy back fails, a refusal keeps its own code and a success
// answers the bytes not copied (the restore is taken nevertheless).
TEST_F(IoctlTest, TakeVolrestoreCopiesItsRecordBackAlways)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    syscall_agent agent(fd, backup_block);
    std::vector<std::uint8_t> both(2 * P2_BITMAP, 0);
    readbuf rb{0x55, 2 * P2_BITMAP - 1, {}, uarg(both.data())};
    EXPECT_EQ(ioc(fd, ZEPBMR_IOC_TAKE_VOLRESTORE, &rb), -22);
    EXPECT_EQ(rb.buflen, 2 * P2_BITMAP);
    EXPECT_EQ(rb.start_pos, 0x55u);
    EXPECT_EQ(rb.buf, uarg(both.data()));
    EXPECT_EQ(status_of(disk->devt(2)), static_cast<long>(SESS_INIT));

    readonly_record wrong(readbuf{0, 2 * P2_BITMAP + 1, {}, uarg(both.data())});
    EXPECT_EQ(kern::sys_ioctl(fd, ZEPBMR_IOC_TAKE_VOLRESTORE, wrong.addr()), -22);
    EXPECT_EQ(status_of(disk->devt(2)), static_cast<long>(SESS_INIT));

    both[0] = 0x08;   // block 3 still to restore
    readonly_record right(readbuf{0, 2 * P2_BITMAP, {}, uarg(both.data())});
    EXPECT_EQ(kern::sys_ioctl(fd, ZEPBMR_IOC_TAKE_VOLRESTORE, right.addr()), static_cast<long>(sizeof(readbuf)));
    EXPECT_EQ(status_of(disk->devt(2)), static_cast<long>(SESS_VOLRESTORE));
    EXPECT_EQ(read_block(2, 3), backup_block(3 * BLOCK));
    EXPECT_EQ(release_restore(fd), 0);
    agent.stop();
    EXPECT_EQ(agent.errors.load(), 0);
}

// GET_INCREMENTBITMAP copies its record back whatever it returned: out of restore (-22), with the
// size the driver wants, and on success with the sweep's position; a failed copy back answers
// the bytes not copied.
TEST_F(IoctlTest, GetIncrementbitmapCopiesItsRecordBackAlways)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    std::vector<std::uint8_t> inc(P2_BITMAP, 0xEE);
    readbuf rb{0x77, P2_BITMAP, {}, uarg(inc.data())};
    EXPECT_EQ(get_increment(fd, &rb), -22) << "no restore or snapshot";
    EXPECT_EQ(rb.start_pos, 0x77u);

    std::unique_ptr<syscall_agent> agent;
    close_bmr(fd);
    const int rfd = restore_part(2, agent, bitmap_of({3}, P2_BITMAP));
    rb = readbuf{0x77, P2_BITMAP + 1, {}, uarg(inc.data())};
    EXPECT_EQ(get_increment(rfd, &rb), -22);
    EXPECT_EQ(rb.buflen, P2_BITMAP) << "the size the driver wants";
    EXPECT_EQ(inc, std::vector<std::uint8_t>(P2_BITMAP, 0xEE));

    rb = readbuf{0x77, P2_BITMAP, {}, uarg(inc.data())};
    EXPECT_EQ(get_increment(rfd, &rb), 0);
    EXPECT_EQ(rb.start_pos, 0u) << "the sweep has not moved";
    EXPECT_EQ(inc, increment_pattern(P2_BITMAP));

    readonly_record ro(readbuf{0x77, P2_BITMAP, {}, uarg(inc.data())});
    EXPECT_EQ(kern::sys_ioctl(rfd, ZEPBMR_IOC_GET_INCREMENTBITMAP, ro.addr()), static_cast<long>(sizeof(readbuf)));
    EXPECT_EQ(ro.get<readbuf>().start_pos, 0x77u);
    release_part(rfd, 2, *agent);
}

// MAINTAIN_BEGIN copies its record back only when it hands out a command: a call that found
// nothing leaves the caller's record as it was (the driver cleared its own copy), and a command
// whose copy back fails answers the bytes not copied and stays to be handed out again.
TEST_F(IoctlTest, MaintainBeginCopiesItsRecordBackOnlyWithACommand)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    journal_record rec{};
    readbuf idle{0x1234, 7, {}, uarg(&rec)};
    EXPECT_EQ(ioc(fd, ZEPBMR_IOC_MAINTAIN_BEGIN, &idle), -19) << "no restore";
    EXPECT_EQ(idle.start_pos, 0x1234u);
    EXPECT_EQ(idle.buflen, 7u);

    // The maintenance thread of this test: the first CMD_INIT to a record that cannot be written,
    // then again to one that can, then the answer.
    std::atomic<long> first_answer{0};
    readbuf handed{};
    testsupport::bounded_thread maintenance([&] {
        readonly_record ro(readbuf{0x1234, 1, {}, uarg(&rec)});
        long r = -19;
        for (int i = 0; i < 5000 && r == -19; ++i) {
            r = kern::sys_ioctl(fd, ZEPBMR_IOC_MAINTAIN_BEGIN, ro.addr());
            if (r == -19)
                std::this_thread::sleep_for(1ms);
        }
        first_answer = r;
        handed = readbuf{0x1234, 1, {}, uarg(&rec)};
        const long again = ioc(fd, ZEPBMR_IOC_MAINTAIN_BEGIN, &handed);
        if (again != 0)
            return again;
        readbuf ans{CMD_INIT, 0, {}, 0};
        return ioc(fd, ZEPBMR_IOC_MAINTAIN_END, &ans);
    });
    std::vector<std::uint8_t> both(2 * P2_BITMAP, 0);
    readbuf take{0, 2 * P2_BITMAP, {}, uarg(both.data())};
    EXPECT_EQ(ioc(fd, ZEPBMR_IOC_TAKE_VOLRESTORE, &take), 0);
    ASSERT_TRUE(maintenance.finish_within(10s, "the maintenance thread"));
    EXPECT_EQ(maintenance.result(), 0);
    EXPECT_EQ(first_answer.load(), static_cast<long>(sizeof(readbuf)));
    EXPECT_EQ(handed.start_pos, CMD_INIT);
    EXPECT_EQ(handed.buflen, 0u);
    EXPECT_EQ(status_of(disk->devt(2)), static_cast<long>(SESS_VOLRESTORE));

    syscall_agent agent(fd, backup_block);
    EXPECT_EQ(release_restore(fd), 0);
    agent.stop();
    EXPECT_EQ(agent.errors.load(), 0);
}

// END_VOLRESTORE writes the table, then its record; a record that cannot be written back answers
// the bytes not copied, the queue handed back all the same.
TEST_F(IoctlTest, EndVolrestoreAnswersTheBytesOfAFailedCopyBack)
{
    std::unique_ptr<syscall_agent> agent;
    const int fd = restore_part(2, agent, bitmap_of({3}, P2_BITMAP));
    release_part(fd, 2, *agent);
    std::vector<devqueueinfo> table(2, devqueueinfo{1, 2, 3});
    readonly_record ro(devqueues{uarg(table.data()), 2, 77});
    EXPECT_EQ(kern::sys_ioctl(fd, ZEPBMR_IOC_END_VOLRESTORE, ro.addr()), static_cast<long>(sizeof(devqueues)));
    EXPECT_EQ(table[0].queue, reinterpret_cast<std::uint64_t>(disk->queue()));
    EXPECT_EQ(table[1].queue, 0u);
    EXPECT_EQ(ro.get<devqueues>().count, 77u);
    EXPECT_EQ(testsupport::queue_fn(disk->queue()), orig_fn);
}

// ---- the administrator capability ----------------------------------------------------------

// From a thread without CAP_SYS_ADMIN: an attach, a save, a hand-over and any autorecovery
// setting (also the bare values: the setting is the whole driver's) are refused with -1 and
// change nothing; the bare values of INIT_DEV, which change only the caller's own signal mask,
// are still served.
TEST_F(IoctlTest, CommandsOfTheWholeDriverNeedTheAdministrator)
{
    kern::sim_disk *save = add_disk("sdb", 16384);
    std::unique_ptr<syscall_agent> agent;
    const int fd = restore_part(2, agent, bitmap_of({3}, P2_BITMAP));
    ASSERT_EQ(bind_save_area(fd, extents({{8192, 8192}}), save->devt()), 0);
    ASSERT_EQ(kern::sys_ioctl(fd, ZEPBMR_IOC_SET_AUTORECOVERY, 0), 0);
    ASSERT_EQ(g_autorecovery.load(), 0);

    const int plain = open_bmr();
    agent_thread user;
    user.run([] {
        kern::set_current_capability(kern::CAP_SYS_ADMIN, false);
        return 0L;
    });
    ASSERT_EQ(user.run([] { return static_cast<long>(kern::capable(kern::CAP_SYS_ADMIN)); }), 0);

    const devno d{0, disk->major(), 1};
    EXPECT_EQ(user.run([&] { return ioc(plain, ZEPBMR_IOC_INIT_DEV, &d); }), -1);
    EXPECT_EQ(session_count(), 1);
    EXPECT_EQ(user.run([] { return static_cast<long>(blocked_now()); }), 0);

    EXPECT_EQ(user.run([&] { return save_bitmaps(plain, 0); }), -1);
    EXPECT_EQ(raw(*save, 8192, 512), zeros(512));

    EXPECT_EQ(user.run([&] { return set_autorecovery(plain, 9); }), -1);
    EXPECT_EQ(g_autorecovery.load(), 0);

    // The hand-over, once the restore is over (it would be -16 during it).
    release_part(fd, 2, *agent);
    std::vector<devqueueinfo> table(2, devqueueinfo{1, 2, 3});
    devqueues dq{uarg(table.data()), 2, 77};
    EXPECT_EQ(user.run([&] { return end_restore(plain, &dq); }), -1);
    EXPECT_EQ(dq.count, 77u);
    EXPECT_EQ(table[0].queue, 1u);
    EXPECT_EQ(testsupport::queue_fn(disk->queue()), &zepctl_request);

    EXPECT_EQ(user.run([&] { return kern::sys_ioctl(plain, ZEPBMR_IOC_SET_AUTORECOVERY, BARE_MINUS_ONE); }), -1);
    EXPECT_EQ(g_autorecovery.load(), 0);
    EXPECT_EQ(user.run([&] { return kern::sys_ioctl(plain, ZEPBMR_IOC_INIT_DEV, 0); }), 0);
    EXPECT_EQ(static_cast<unsigned long>(user.run([] { return static_cast<long>(blocked_now()); })), MASK_BARE_ZERO);
}

// ---- the data channel's gates ------------------------------------------------------------------

// A read of any other size than one request, or a write of any other size than one answer or
// without a buffer, is refused with -1 and leaves the request where it was: the reader of the
// volume still waits, and the request is then read and answered as usual.
TEST_F(IoctlTest, ChannelCallsOfTheWrongSizeAreRefusedAndLeaveTheRequest)
{
    const int fd = open_bmr();
    ASSERT_EQ(attach(fd, 2), 0);
    readbuf rq{};
    EXPECT_EQ(kern::sys_read(fd, &rq, REQUEST_SIZE), -1) << "no restore";
    agent_options o;
    o.serve_requests = false;
    syscall_agent agent(fd, backup_block, o);
    ASSERT_EQ(take_restore(fd, 2, bitmap_of({3}, P2_BITMAP), zeros(P2_BITMAP)), 0);

    testsupport::bounded_thread reader(BLOCK, [&](std::vector<std::uint8_t> &buf) {
        return read_part(2, 3 * SECTORS_PER_BLOCK, buf.data(), buf.size());
    });
    std::array<std::uint8_t, 64> small{};
    for (std::size_t count : {std::size_t{23}, std::size_t{25}, std::size_t{0}, std::size_t{48}})
        EXPECT_EQ(kern::sys_read(fd, small.data(), count), -1) << count;
    EXPECT_EQ(small, (std::array<std::uint8_t, 64>{}));

    // The request, read as the agent reads it.
    long got = -11;
    for (int i = 0; i < 20 && (got == -11 || got == -4); ++i)
        got = kern::sys_read(fd, &rq, REQUEST_SIZE);
    ASSERT_EQ(got, static_cast<long>(REQUEST_SIZE));
    EXPECT_EQ(rq.start_pos, 3 * BLOCK);
    EXPECT_EQ(rq.buflen, BLOCK);

    std::vector<std::uint8_t> msg(ANSWER_SIZE);
    readbuf hdr{rq.start_pos, rq.buflen, {}, rq.buf};
    std::memcpy(msg.data(), &hdr, sizeof(hdr));
    const std::vector<std::uint8_t> block = backup_block(3 * BLOCK);
    std::memcpy(msg.data() + sizeof(hdr), block.data(), BLOCK);
    EXPECT_EQ(kern::sys_write(fd, msg.data(), BLOCK), -1);
    EXPECT_EQ(kern::sys_write(fd, msg.data(), ANSWER_SIZE - 1), -1);
    EXPECT_EQ(kern::sys_write(fd, msg.data(), ANSWER_SIZE + 1), -1);
    EXPECT_EQ(kern::sys_write(fd, nullptr, ANSWER_SIZE), -1);
    EXPECT_FALSE(reader.wait_done(200ms)) << "the reader still waits for its block";

    EXPECT_EQ(kern::sys_write(fd, msg.data(), ANSWER_SIZE), static_cast<long>(ANSWER_SIZE));
    ASSERT_TRUE(reader.finish_within(10s, "the reader of the volume"));
    EXPECT_EQ(reader.result(), 0);
    EXPECT_EQ(reader.buf, block);
    EXPECT_EQ(release_restore(fd), 0);
    agent.stop();
    EXPECT_EQ(agent.errors.load(), 0);
}

// ---- the module's own lifetime ------------------------------------------------------------------

// A call inside the driver keeps the module: even with its descriptor closed, the unload is
// refused until the call returns (here a take that no agent answers, ended by its 24-hour wait);
// then the unload goes through and the node refuses new opens.
TEST_F(IoctlTest, ACallInsideTheDriverKeepsTheModuleLoaded)
{
    const int fd = open_bmr();
    testsupport::bounded_thread taker([&] {
        if (attach(fd, 2) != 0)
            return -100L;
        return take_restore(fd, 2, zeros(P2_BITMAP), zeros(P2_BITMAP));
    });
    ASSERT_TRUE(testsupport::eventually([&] { return kern::nr_timed_sleepers() > 0 && status_of(disk->devt(2)) == static_cast<long>(SESS_VOLRESTORE); }));
    EXPECT_EQ(close_bmr(fd), 0);
    EXPECT_EQ(kern::delete_module("zepbmr"), -EBUSY);
    EXPECT_FALSE(taker.done());

    kern::clock_advance(86400UL * kern::HZ + kern::HZ);
    ASSERT_TRUE(taker.finish_within(10s, "the take without an agent"));
    EXPECT_EQ(taker.result(), -1);
    EXPECT_TRUE(kern::log_contains("wait4init: timeout for waiting user mode agent INIT.\n"));
    ASSERT_TRUE(testsupport::eventually([] { return zepbmr_module.refcnt.load() == 0; }));
    EXPECT_EQ(kern::delete_module("zepbmr"), 0);
    EXPECT_EQ(kern::sys_open(BMR_NODE, O_RDWR), -ENXIO);
    EXPECT_EQ(testsupport::queue_fn(disk->queue()), orig_fn) << "the failed take left no hook";
}

}  // namespace
}  // namespace bmrdev
