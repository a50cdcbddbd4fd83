// Fixture of the fault tests of the agent and the snapshot driver together: the agent fixture
// (driver loaded, a memory disk, backup stores, the oracle and restore helpers, and the harness's
// tear-down that finds nothing left behind) plus
// - a raw agent: handles on the control device driven call by call, so a test can stop the
//   protocol at any point, put a call into one of the driver's waits, or drop the handles the way
//   a dying process drops them;
// - calls that block in the driver, each on a bounded thread whose task can be signalled;
// - a look at the session's state, read under the driver's own locks;
// - the check that a new agent then makes backups that restore exactly.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kern/sched.h"
#include "kern/time.h"
#include "tests/agent/agent_fixture.h"
#include "tests/support/control.h"
#include "tests/support/polling.h"
#include "tests/support/probes.h"
#include "tests/support/threads.h"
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

// Long enough for a thread that was let go to have returned.
inline void settle() { std::this_thread::sleep_for(100ms); }

// A call into the host that may block in the driver, on a bounded thread whose task can be
// signalled; a buffer the call fills outlives it.
using Blocker = testsupport::bounded_thread;

using testsupport::differing_blocks;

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
    void TearDown() override
    {
        // The raw agent's handles go before the agent's volumes.
        close_handles();
        AgentTest::TearDown();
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
            Blocker first([&] { r = backup_with_oracle(b, PART, &oracle); });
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

    void close_handle(int fd) { EXPECT_EQ(close_ctl(fd), 0); }

    static long ioc(int fd, unsigned cmd, void *rec) { return testsupport::ioc(fd, cmd, rec); }

    long install(int fd) { return testsupport::install_cmd(fd, part_dev(PART)); }
    long init(int fd) { return testsupport::init_cmd(fd, part_dev(PART)); }

    long take(int fd, zepctl::volinfo *vi)
    {
        return testsupport::take_cmd(fd, zepctl::ZEPCTL_IOC_TAKE_SNAPSHOT, static_cast<std::int64_t>(part_bytes(PART)), 1,
                                     vi);
    }

    static long release(int fd, std::int32_t result)
    {
        return testsupport::release_cmd(fd, zepctl::ZEPCTL_IOC_RELEASE_SNAPSHOT, result, 0x5a);
    }

    // Module-wide flow control, through a handle opened only for that.
    void set_paras(std::int32_t depth, std::int32_t pre_depth, std::int32_t mib_per_min)
    {
        const int fd = open_ctl();
        EXPECT_EQ(testsupport::set_paras(fd, depth, pre_depth, mib_per_min), 0);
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
        return std::make_unique<Blocker>([this, block, tag] { return write_block(PART, block, tag); });
    }

    // A read of a whole block of the snapshot device: the device is opened, read and closed.
    static std::unique_ptr<Blocker> start_snapshot_read(std::uint32_t minor, std::uint64_t block)
    {
        const kern::dev_t dev = kern::MKDEV(zepctl::zepssbd_major.load(), minor);
        return std::make_unique<Blocker>(BLOCK_SIZE, [dev, block](Bytes &buf) {
            return testsupport::read_dev(dev, block * (BLOCK_SIZE / 512), buf.data(), buf.size());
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

    zepctl::session *session() const { return testsupport::find_session(part_dev(PART)); }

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

    std::int32_t bu_count() const { return testsupport::session_units(part_dev(PART)); }
    std::uint32_t request_status() const { return testsupport::request_status(session()); }
    bool request_pending_for(std::uint64_t block) const { return testsupport::request_pending_for(session(), block); }
};

}  // namespace agentfaults
