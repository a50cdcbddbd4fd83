// Fixture of the fault tests of the agent and the snapshot driver together: the agent fixture
// (driver loaded, a memory disk, backup stores, the oracle and restore helpers) plus
// - a raw agent: handles on the control device driven call by call, so a test can stop the
//   protocol at any point, put a call into one of the driver's waits, or drop the handles the way
//   a dying process drops them;
// - calls that block in the driver, each on a thread of its own whose task can be signalled;
// - a look at the session's state, read under the driver's own locks;
// - the check that a new agent then makes backups that restore exactly;
// - a tear-down that unloads the module and finds nothing left behind: no memory, block unit,
//   descriptor or thread, and the disk's queue with its own submission function again.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/polling.h"
#include "../agent/agent_fixture.h"
#include "kern/mm.h"
#include "kern/sched.h"
#include "kern/time.h"
#include "kern/uaccess.h"
#include "zepctl/zepctl_shell.h"

namespace agentfaults {

using namespace agenttest;
using namespace std::chrono_literals;

constexpr int PART = 1;
constexpr long ZEP_EINTR = -4;
constexpr long ZEP_EIO = -5;
constexpr long ZEP_EEXIST = -17;
// The driver's time-outs, in ticks.
constexpr unsigned long TICKS_30S = 30 * kern::HZ;
constexpr unsigned long TICKS_60S = 60 * kern::HZ;
constexpr unsigned long TICKS_120S = 120 * kern::HZ;
constexpr unsigned long TICKS_600S = 600 * kern::HZ;
// How far short of (or past) a time-out the tests move the clock: one second, far more than the
// real time a test step takes.
constexpr unsigned long MARGIN = kern::HZ;

using testsupport::eventually;
using testsupport::os_thread_count;

// Long enough for a thread that was let go to have returned.
inline void settle() { std::this_thread::sleep_for(100ms); }

// A call into the host that may block in the driver, running on a thread of its own. The thread
// publishes its task (with a reference) so the test can signal it and see how it sleeps. The end
// of the thread is awaited with a bound: if it still waits at destruction, every time-out of the
// driver is made to pass, and if even that does not end it the program stops (a hung thread
// cannot be joined) instead of hanging the suite.
class Blocker {
public:
    Blocker(std::size_t buf_len, std::function<long(Bytes &)> fn) : buf(buf_len)
    {
        thread_ = std::thread([this, fn = std::move(fn)] {
            kern::task_struct *self = kern::current();
            kern::get_task_struct(self);
            task_ = self;
            const long r = fn(buf);
            kern::flush_signals(self);
            result_ = r;
            done_ = true;
        });
        while (!task_.load())
            std::this_thread::yield();
    }
    ~Blocker()
    {
        if (!wait_done(10s)) {
            for (int i = 0; i < 4 && !done_; ++i) {
                kern::clock_advance(TICKS_600S + MARGIN);
                wait_done(1s);
            }
        }
        if (!done_) {
            std::fprintf(stderr, "FATAL: a call blocked in the driver did not end\n");
            std::fflush(stderr);
            std::abort();
        }
        thread_.join();
        kern::put_task_struct(task_.load());
    }
    Blocker(const Blocker &) = delete;
    Blocker &operator=(const Blocker &) = delete;

    bool done() const { return done_.load(); }
    long result() const { return result_.load(); }
    bool wait_done(std::chrono::milliseconds limit = 5s) const
    {
        return eventually([&] { return done_.load(); }, limit);
    }
    // Waits until the thread sleeps in the given task state (TASK_INTERRUPTIBLE or
    // TASK_UNINTERRUPTIBLE) without having returned.
    bool sleeps(long state) const
    {
        return eventually([&] { return !done_.load() && task_.load()->state.load() == state; });
    }
    void signal(int sig = SIGINT) const { kern::send_sig(sig, task_.load(), 0); }

    Bytes buf;

private:
    std::atomic<kern::task_struct *> task_{nullptr};
    std::atomic<long> result_{1};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The blocks in which two images differ, for failure messages.
inline std::string differing_blocks(const Bytes &a, const Bytes &b)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    std::string out;
    for (std::size_t off = 0; off < a.size(); off += BLOCK_SIZE) {
        const std::size_t n = std::min<std::size_t>(BLOCK_SIZE, a.size() - off);
        if (std::memcmp(a.data() + off, b.data() + off, n) != 0)
            out += (out.empty() ? "blocks " : ", ") + std::to_string(off / BLOCK_SIZE);
    }
    return out.empty() ? "equal" : out;
}

// Which kind of backup a new agent must make.
enum class Next { incremental, full, either };

inline const char *next_name(Next n)
{
    switch (n) {
    case Next::incremental: return "incremental";
    case Next::full: return "full";
    case Next::either: return "either";
    }
    return "?";
}

class FaultTest : public AgentTest {
protected:
    void SetUp() override
    {
        // The module-wide tuning values live as long as the host: every test starts from those of
        // a freshly booted one.
        zepctl::gbu_queue_depth = 0;
        zepctl::gbu_pre_queue_depth = 0;
        zepctl::gthroughput = 0;
        zepctl::gsnapshotstatus = 1;
        zepctl::g_autorecovery_address = 0;
        ASSERT_EQ(zepctl::g_bu_count.load(), 0);
        mem_before = kern::mem_usage_now();
        AgentTest::SetUp();
        orig_fn = queue_fn();
        threads_before = os_thread_count();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            const std::string log = kern::log_text();
            std::fprintf(stderr, "--- kernel log (last 4000 bytes) ---\n%s\n",
                         log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
        }
        for (int fd : fds)
            kern::sys_close(fd);
        fds.clear();
        volumes.clear();
        kern::clear_alloc_faults();
        EXPECT_EQ(kern::unload_module(&zepctl::zepctl_module), 0);
        kern::unlink_node(CONTROL_NODE);
        EXPECT_EQ(queue_fn(), orig_fn) << "the disk's queue kept a foreign submission function";
        // The session threads are gone (the disk's own worker is counted in the baseline).
        EXPECT_TRUE(eventually([&] { return os_thread_count() == threads_before; }))
            << os_thread_count() << " threads, " << threads_before << " before";
        disk.reset();
        std::error_code ec;
        fs::remove_all(tmp, ec);
        EXPECT_EQ(zepctl::g_bu_count.load(), 0);
        EXPECT_EQ(kern::open_fd_count(), 0);
        const kern::mem_usage after = kern::mem_usage_now();
        EXPECT_EQ(after.kmalloc_objects, mem_before.kmalloc_objects);
        EXPECT_EQ(after.vmalloc_objects, mem_before.vmalloc_objects);
        EXPECT_EQ(after.pages, mem_before.pages);
    }

    kern::make_request_fn *queue_fn() const
    {
        kern::request_queue *q = disk->queue();
        unsigned long flags;
        kern::spin_lock_irqsave(q->queue_lock, flags);
        kern::make_request_fn *fn = q->make_request_fn;
        kern::spin_unlock_irqrestore(q->queue_lock, flags);
        return fn;
    }

    // ---- the chain a new agent continues -------------------------------------------------

    // A first agent makes a full backup of the volume and leaves the way the agent leaves: its
    // worker exits, its installing handle closes, the session goes on tracking changes.
    void make_chain(AgentConfig cfg = {})
    {
        ProtectedVolume &a = protect(PART, "store", cfg);
        ASSERT_TRUE(a.is_open()) << a.error();
        Bytes oracle;
        const BackupReport r = backup_with_oracle(a, PART, &oracle);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.kind, BackupKind::full);
        a.close(false);
        ASSERT_EQ(session_status(), zepctl::SESS_TRACKING);
        // Changes the next backup must hold.
        ASSERT_EQ(write_block(PART, 3, 0x33), 0);
        ASSERT_EQ(write_at(PART, 6 * BLOCK_SIZE + 8192, 3 * BLOCK_SIZE, 0x66), 0);
    }

    // A new agent protects the volume: its backup restores exactly to the volume at its snapshot
    // instant (and is of the expected kind), and so does the next one, an incremental backup.
    // When an earlier agent left a live snapshot with blocks queued for it, the new agent's
    // commands are held back (on the session's command semaphore) for a while, long enough for a
    // channel reader started before them to empty that queue: an interleaving that otherwise
    // happens only now and then. An agent that gives the old snapshot back before its reader
    // starts reads nothing meanwhile.
    void expect_new_agent_backs_up(Next expected)
    {
        ProtectedVolume &b = protect(PART, "store");
        ASSERT_TRUE(b.is_open()) << b.error();
        zepctl::session *s = session();
        const bool hold_take = s && s->status == zepctl::SESS_SNAPSHOT && bu_count() > 0;
        if (hold_take)
            zepctl::zep_down(s);
        Bytes oracle;
        BackupReport r;
        {
            Blocker first(0, [&](Bytes &) {
                r = backup_with_oracle(b, PART, &oracle);
                return 0L;
            });
            if (hold_take) {
                eventually([&] { return bu_count() == 0; }, 500ms);
                zepctl::zep_up(s);
            }
            ASSERT_TRUE(first.wait_done(20s));
        }
        ASSERT_TRUE(r.ok) << r.error;
        if (expected != Next::either) {
            EXPECT_EQ(r.kind, expected == Next::full ? BackupKind::full : BackupKind::incremental)
                << "why full: " << r.full_reason;
        }
        Bytes restored = restore(b.store(), r.uuid);
        EXPECT_TRUE(restored == oracle) << "new agent's " << kind_name(r.kind) << " backup: "
                                        << differing_blocks(restored, oracle);

        ASSERT_EQ(write_block(PART, 90, 0x90), 0);
        r = backup_with_oracle(b, PART, &oracle);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.kind, BackupKind::incremental) << "why full: " << r.full_reason;
        restored = restore(b.store(), r.uuid);
        EXPECT_TRUE(restored == oracle) << "the next backup: " << differing_blocks(restored, oracle);
    }

    // ---- the raw agent -------------------------------------------------------------------

    int open_handle()
    {
        const int fd = kern::sys_open(CONTROL_NODE, O_RDWR);
        EXPECT_GE(fd, 3);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }

    void close_handle(int fd)
    {
        std::erase(fds, fd);
        EXPECT_EQ(kern::sys_close(fd), 0);
    }

    static long ioc(int fd, unsigned cmd, void *rec) { return kern::sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(rec)); }

    long install(int fd)
    {
        zepctl::devno d{kern::MAJOR(part_dev(PART)), kern::MINOR(part_dev(PART))};
        return ioc(fd, zepctl::ZEPCTL_IOC_INSTALL_DEV, &d);
    }

    long init(int fd)
    {
        zepctl::devno d{kern::MAJOR(part_dev(PART)), kern::MINOR(part_dev(PART))};
        return ioc(fd, zepctl::ZEPCTL_IOC_INIT_DEV, &d);
    }

    long take(int fd, zepctl::volinfo *vi)
    {
        *vi = {};
        vi->mode = 1;
        vi->volume_len = static_cast<std::int64_t>(part_bytes(PART));
        return ioc(fd, zepctl::ZEPCTL_IOC_TAKE_SNAPSHOT, vi);
    }

    static long release(int fd, std::int32_t result)
    {
        zepctl::resultinfo ri{};
        ri.result = result;
        std::memset(ri.uuid, 0x5a, sizeof(ri.uuid));
        return ioc(fd, zepctl::ZEPCTL_IOC_RELEASE_SNAPSHOT, &ri);
    }

    // Module-wide flow control, through a handle opened only for that.
    void set_paras(std::int32_t depth, std::int32_t pre_depth, std::int32_t mib_per_min)
    {
        const int fd = open_handle();
        zepctl::ctlparas p{};
        p.queue_depth = depth;
        p.pre_queue_depth = pre_depth;
        p.throughput = mib_per_min;
        EXPECT_EQ(ioc(fd, zepctl::ZEPCTL_IOC_SET_CTLPARAS, &p), 0);
        close_handle(fd);
    }

    // One message of the data channel; the read must return (one that waits fails the test).
    zepctl::readbuf read_msg(int fd)
    {
        Blocker b(sizeof(zepctl::readbuf), [fd](Bytes &buf) { return kern::sys_read(fd, buf.data(), buf.size()); });
        EXPECT_TRUE(b.wait_done()) << "the read of the data channel waits";
        if (!b.done()) {   // give it a message to return
            b.signal();
            b.wait_done();
        }
        EXPECT_EQ(b.result(), static_cast<long>(sizeof(zepctl::readbuf)));
        zepctl::readbuf m{};
        std::memcpy(&m, b.buf.data(), sizeof(m));
        return m;
    }

    static bool is_block_msg(const zepctl::readbuf &m, std::uint64_t block)
    {
        return m.buf == 0 && m.start_pos == block * BLOCK_SIZE;
    }
    static bool is_request_msg(const zepctl::readbuf &m, std::uint64_t block)
    {
        return m.buf == zepctl::READBUF_CONTROL && m.start_pos == block * BLOCK_SIZE;
    }
    static bool is_notice(const zepctl::readbuf &m, std::int64_t code)
    {
        return m.buf == zepctl::READBUF_CONTROL && static_cast<std::int64_t>(m.start_pos) == code;
    }

    // Takes the unit at the head of the driver's queue.
    static Bytes read_unit(int fd)
    {
        Bytes b(BLOCK_SIZE);
        EXPECT_EQ(kern::sys_read(fd, b.data(), b.size()), static_cast<ssize_t>(BLOCK_SIZE));
        return b;
    }

    static long answer(int fd, const Bytes &block) { return kern::sys_write(fd, block.data(), block.size()); }

    // ---- calls that block ---------------------------------------------------------------

    std::unique_ptr<Blocker> start_write(std::uint64_t block, std::uint8_t tag)
    {
        return std::make_unique<Blocker>(0, [this, block, tag](Bytes &) { return static_cast<long>(write_block(PART, block, tag)); });
    }

    // A read of a whole block of the snapshot device: the device is opened, read and closed.
    static std::unique_ptr<Blocker> start_snapshot_read(std::uint32_t minor, std::uint64_t block)
    {
        const kern::dev_t dev = kern::MKDEV(zepctl::zepssbd_major.load(), minor);
        return std::make_unique<Blocker>(BLOCK_SIZE, [dev, block](Bytes &buf) -> long {
            kern::block_device *b = kern::blkdev_get_by_dev(dev, kern::FMODE_READ, nullptr);
            if (kern::IS_ERR_OR_NULL(b))
                return -ENODEV;
            const int r = kern::blkdev_rw_sync(b, kern::REQ_OP_READ, block * (BLOCK_SIZE / 512), buf.data(), buf.size());
            kern::blkdev_put(b, kern::FMODE_READ);
            return r;
        });
    }

    static std::unique_ptr<Blocker> start_get_data(int fd, std::uint64_t block)
    {
        return std::make_unique<Blocker>(BLOCK_SIZE, [fd, block](Bytes &buf) {
            zepctl::readbuf rb{};
            rb.start_pos = block * BLOCK_SIZE;
            rb.buflen = static_cast<std::uint32_t>(buf.size());
            rb.buf = reinterpret_cast<std::uint64_t>(buf.data());
            return ioc(fd, zepctl::ZEPCTL_IOC_GET_DATA, &rb);
        });
    }

    // ---- the volume and the session ------------------------------------------------------

    Bytes block_now(std::uint64_t block) const
    {
        Bytes b(BLOCK_SIZE);
        EXPECT_TRUE(disk->read_raw(part_start(PART) * 512 + block * BLOCK_SIZE, b.data(), b.size()));
        return b;
    }

    zepctl::session *session() const
    {
        kern::spin_lock(&zepctl::sess_lock);
        zepctl::session *found = nullptr;
        for (zepctl::session *s = zepctl::g_sess_head; s; s = s->next)
            if (zepctl::ctl_of(s)->sess_dev == part_dev(PART))
                found = s;
        kern::spin_unlock(&zepctl::sess_lock);
        return found;
    }

    // SESS_STOPPED when the volume has no session.
    std::uint32_t session_status() const
    {
        zepctl::session *s = session();
        return s ? s->status.load() : zepctl::SESS_STOPPED;
    }

    int pid_work() const
    {
        zepctl::session *s = session();
        if (!s)
            return -1;
        kern::spin_lock(&zepctl::sess_lock);
        const int pid = zepctl::ctl_of(s)->pid_work;
        kern::spin_unlock(&zepctl::sess_lock);
        return pid;
    }

    std::int32_t bu_count() const
    {
        zepctl::session *s = session();
        return s ? s->bu_count.load() : -1;
    }

    std::uint32_t request_status() const
    {
        zepctl::session *s = session();
        zepctl::zeprequest_spin_lock(s);
        const std::uint32_t rs = s->core->request_status;
        zepctl::zeprequest_spin_unlock(s);
        return rs;
    }

    bool request_pending_for(std::uint64_t block) const
    {
        zepctl::session *s = session();
        zepctl::zeprequest_spin_lock(s);
        const bool pending = s->core->request_status == zepctl::REQ_PENDING &&
                             s->core->sess_request_pos == block * BLOCK_SIZE;
        zepctl::zeprequest_spin_unlock(s);
        return pending;
    }

    std::vector<int> fds;
    kern::mem_usage mem_before;
    std::size_t threads_before = 0;
    kern::make_request_fn *orig_fn = nullptr;
};

}  // namespace agentfaults
