// Fixture of the fault tests of the agent and the restore driver together: the agent fixture
// (snapshot driver loaded, a memory disk, backup stores, the harness's tear-down that finds
// nothing left behind) with the restore driver loaded, and
// - a point in time: a full backup of partition 1 and the image it restores to; the volume is
//   then lost from block RESTORED on (noise), so the blocks before it count as restored;
// - a dying agent driven call by call on one handle, every call on a thread of its own, so that
//   a test can stop the protocol at any point, put a call into one of the driver's waits, and
//   kill the agent's reader and maintenance threads where they are;
// - the volume's users (readers and writers through the block layer) and the oracle: the image
//   overlaid with every write the block layer acknowledged;
// - the check that a new agent then finishes the restore exactly: on the session left in place
//   while the restore is still in force (an agent of the restore driver's device tests serves
//   it), and, when the restore ended before its sweep did, with the reference agent's LiveRestore
//   resumed from the save area (the bitmaps saved last, with the journal the new agent collected
//   on top; from the start when nothing was saved).
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/chain_reader.h"
#include "agent/live_restore.h"
#include "agent/restore_control.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "kern/syscalls.h"
#include "kern/time.h"
#include "kern/uaccess.h"
#include "tests/agent/agent_fixture.h"
#include "tests/support/polling.h"
#include "tests/support/threads.h"
#include "tests/support/volume_io.h"
#include "tests/zepbmr_dev/bmr_dev_fixture.h"
#include "zepbmr/zepctl_shell.h"

namespace restorefaults {

using namespace agenttest;
using namespace std::chrono_literals;
using testsupport::eventually;
using zepbmr::readbuf;

using Blocker = testsupport::bounded_thread;

constexpr int VOLUME = 1;   // restored
constexpr int SAVE = 2;     // holds the save area
constexpr std::uint64_t SAVE_BYTES = 64 * 1024;
constexpr std::uint64_t RESTORED = 32;   // blocks on the volume already when the restore is taken
// Blocks the tests use: still to restore (U*), restored (R*).
constexpr std::uint64_t U1 = 40, U2 = 41, U3 = 42;
constexpr std::uint64_t R1 = 5, R2 = 17;
// A user write: 4 KiB at this offset of its block.
constexpr std::uint64_t WRITE_OFFSET = 8192;
constexpr std::size_t WRITE_LEN = 4096;

constexpr long ZEP_EINTR = -4, ZEP_EIO = -5, ZEP_EAGAIN = -11, ZEP_EBUSY = -16;
// The driver's waits for the agent, in ticks.
constexpr unsigned long DAY = zepbmr::REQUEST_TIMEOUT;
constexpr unsigned long SECOND = kern::HZ;

// Long enough for a thread that was let go to have returned.
inline void settle() { std::this_thread::sleep_for(100ms); }

// Moves the clock a second at a time until pred holds: the driver's tries of a second (a release
// waiting to be the session's only user, an agent's wait for work) pass at once. false at the
// real-time limit.
inline bool pushing_clock(const std::function<bool()> &pred, std::chrono::milliseconds limit = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        kern::clock_advance(SECOND);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class RestoreFaultTest : public AgentTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AgentTest::SetUp());
        ASSERT_EQ(kern::request_module(RESTORE_DRIVER_NAME), 0);
        {
            ProtectedVolume pv(part_dev(VOLUME), store(), AgentConfig{});
            ASSERT_EQ(pv.open(), 0) << pv.error();
            const BackupReport r = pv.backup();
            ASSERT_TRUE(r.ok) << r.error;
            point = r.uuid;
            pv.close(true);
        }
        image = capture(VOLUME);
        oracle = image;
        Bytes noise(part_bytes(VOLUME) - RESTORED * BLOCK_SIZE);
        FastRandom(5).fill(noise.data(), noise.size());
        ASSERT_TRUE(disk->write_raw(part_start(VOLUME) * 512 + RESTORED * BLOCK_SIZE, noise.data(), noise.size()));
        initial_restore.assign(bitmap_len(), 0);
        for (std::uint64_t b = RESTORED; b < blocks(); ++b)
            bit_set(initial_restore, b);
        known_restore = initial_restore;
        known_increment.assign(bitmap_len(), 0);
    }

    void TearDown() override
    {
        // Whatever still waits (a failed test) ends at its time-out.
        if (!all_done())
            kern::clock_advance(DAY + SECOND);
        a_calls.clear();
        a_owner.reset();
        reads.clear();
        writes.clear();
        a_fd.reset();
        if (zepbmr::zepbmr_module.live.load()) {
            EXPECT_EQ(kern::delete_module(RESTORE_DRIVER_NAME), 0);
        }
        kern::unlink_node(RESTORE_CONTROL_NODE);
        AgentTest::TearDown();
    }

    BackupStore store() const { return BackupStore(tmp / "store"); }
    std::uint64_t blocks() const { return blocks_of(part_bytes(VOLUME)); }
    std::uint32_t bitmap_len() const { return static_cast<std::uint32_t>(bitmap_bytes(blocks())); }
    Bytes image_block(std::uint64_t b) const
    {
        return Bytes(image.begin() + static_cast<std::ptrdiff_t>(b * BLOCK_SIZE),
                     image.begin() + static_cast<std::ptrdiff_t>((b + 1) * BLOCK_SIZE));
    }
    Bytes raw_block(std::uint64_t b) const { return raw_at(VOLUME, b * BLOCK_SIZE, BLOCK_SIZE); }

    // ---- the dying agent -----------------------------------------------------------------

    // Opens the agent's handle and takes the restore of the blocks from RESTORED on, restore on
    // read, on a thread of the agent's own (its owner): the take waits for the answer to CMD_INIT.
    void start_take()
    {
        int err = 0;
        a_fd = open_restore_control(&err);
        ASSERT_TRUE(a_fd.valid()) << err;
        a_owner = std::make_unique<Blocker>([this, fd = a_fd.get()] {
            const long r = attach_volume(fd, part_dev(VOLUME));
            return r != 0 ? r : take_volrestore(fd, initial_restore, initial_increment(), true);
        });
        ASSERT_TRUE(eventually([&] { return command_queued(zepbmr::CMD_INIT); })) << "no CMD_INIT for the agent";
        ASSERT_TRUE(a_owner->sleeps(kern::TASK_UNINTERRUPTIBLE));
    }

    // The restore in force (complete_take) and the agent's first work.
    void take_restore()
    {
        ASSERT_NO_FATAL_FAILURE(start_take());
        ASSERT_NO_FATAL_FAILURE(complete_take());
    }

    // CMD_INIT answered, the save area bound; then the agent's first work (a read of U3 served and
    // written back, a write to R1, a maintenance call collecting the journal) and a save of the
    // bitmaps, which a resume starts from.
    void complete_take()
    {
        readbuf cmd{};
        ASSERT_EQ(maintain(&cmd), 0);
        ASSERT_EQ(cmd.start_pos, zepbmr::CMD_INIT);
        ASSERT_EQ(maintain_end(a_fd.get(), cmd), 0);
        ASSERT_TRUE(a_owner->wait_done());
        ASSERT_EQ(a_owner->result(), 0) << "the take failed";
        a_owner.reset();
        const int fd = a_fd.get();
        ASSERT_EQ(owner_call([fd, save = part_dev(SAVE)] { return bind_save_area(fd, save, 0, SAVE_BYTES); }), 0);

        Blocker &r = start_read(U3);
        ASSERT_TRUE(answer(read_request(), image_block(U3)));
        ASSERT_TRUE(r.wait_done());
        ASSERT_EQ(r.result(), 0);
        ASSERT_EQ(maintain(&cmd), ZEP_EBUSY) << "the write-back of U3";
        ASSERT_NO_FATAL_FAILURE(write_settled(R1, 0x11));
        ASSERT_EQ(maintain(&cmd), ZEP_EAGAIN) << "the maintenance call with nothing to do";
        ASSERT_NO_FATAL_FAILURE(settle_user_io());
        save();
    }

    // A command of the agent's owner: on a thread that attaches first (which makes it the owner).
    long owner_call(std::function<long()> fn)
    {
        Blocker b([this, fd = a_fd.get(), fn = std::move(fn)] {
            const long r = attach_volume(fd, part_dev(VOLUME));
            return r != 0 ? r : fn();
        });
        EXPECT_TRUE(b.wait_done());
        return b.result();
    }

    // The same command left running (a release): it waits for the agent.
    void start_owner_call(std::function<long()> fn)
    {
        a_owner = std::make_unique<Blocker>([this, fd = a_fd.get(), fn = std::move(fn)] {
            const long r = attach_volume(fd, part_dev(VOLUME));
            return r != 0 ? r : fn();
        });
    }

    void start_release()
    {
        start_owner_call([fd = a_fd.get()] { return release_volrestore(fd); });
        ASSERT_TRUE(eventually([&] { return command_queued(zepbmr::CMD_RELEASE); })) << "no CMD_RELEASE queued";
        ASSERT_TRUE(a_owner->sleeps(kern::TASK_UNINTERRUPTIBLE));
    }

    void save() { ASSERT_EQ(save_bitmaps(a_fd.get(), saves++), 0); }

    // A call of the agent's reader or maintenance thread that must return.
    static long finished_call(Blocker &b)
    {
        EXPECT_TRUE(b.wait_done(10s)) << "an agent call did not return";
        if (!b.done()) {
            b.signal(SIGKILL);
            b.wait_done();
        }
        return b.result();
    }

    // The agent's reader reads the next request.
    readbuf read_request()
    {
        Blocker b(sizeof(readbuf), [fd = a_fd.get()](Bytes &buf) { return kern::sys_read(fd, buf.data(), buf.size()); });
        EXPECT_EQ(finished_call(b), static_cast<long>(zepbmr::REQUEST_SIZE)) << "no request for the agent";
        readbuf rq{};
        std::memcpy(&rq, b.buf.data(), sizeof(rq));
        return rq;
    }

    // The agent's answer: the request's header and the block, count bytes of it written.
    long answer_with(const readbuf &rq, const Bytes &block, std::size_t count = zepbmr::ANSWER_SIZE)
    {
        Bytes msg(zepbmr::ANSWER_SIZE);
        std::memcpy(msg.data(), &rq, sizeof(rq));
        std::memcpy(msg.data() + sizeof(rq), block.data(), BLOCK_SIZE);
        Blocker b([fd = a_fd.get(), msg = std::move(msg), count] { return kern::sys_write(fd, msg.data(), count); });
        return finished_call(b);
    }

    bool answer(const readbuf &rq, const Bytes &block)
    {
        return answer_with(rq, block) == static_cast<long>(zepbmr::ANSWER_SIZE);
    }

    // One maintenance call of the agent (credit 1 unless given), the clock pushed while it waits
    // its second;
    // the journal it delivers goes into the agent's copies of the bitmaps.
    long maintain(readbuf *cmd, int on = -1, std::int32_t credit = 1)
    {
        Blocker b([this, fd = on < 0 ? a_fd.get() : on, cmd, credit] { return maintain_begin(fd, credit, journal, cmd); });
        EXPECT_TRUE(pushing_clock([&] { return b.done(); }, 10s)) << "a maintenance call did not return";
        const long r = finished_call(b);
        EXPECT_TRUE(journal.apply(known_restore, known_increment));
        return r;
    }

    // The agent's answer to a command (a release waits until it is the session's only user, in
    // tries of a second, which the clock is pushed through).
    long end_command(const readbuf &cmd)
    {
        Blocker b([fd = a_fd.get(), cmd] { return maintain_end(fd, cmd); });
        EXPECT_TRUE(pushing_clock([&] { return b.done(); }, 20s)) << "the answer to a command does not return";
        return finished_call(b);
    }

    // The agent's reader and maintenance thread asleep in their waits for work.
    std::unique_ptr<Blocker> agent_read_call()
    {
        return std::make_unique<Blocker>([fd = a_fd.get()] {
            readbuf rq{};
            return kern::sys_read(fd, &rq, sizeof(rq));
        });
    }
    std::unique_ptr<Blocker> agent_maintain_call()
    {
        return std::make_unique<Blocker>([this, fd = a_fd.get()] {
            readbuf cmd{};
            return maintain_begin(fd, 1, journal, &cmd);
        });
    }

    // The agent dies. Its reader and maintenance threads are killed where they are: asleep in
    // the driver's waits for work when those have none (their calls end at once with -4), their
    // tasks gone; its handle is closed as the process's files are. A command of its owner asleep
    // in an uninterruptible wait (a take for CMD_INIT, a release) sleeps on until that wait ends.
    void kill_agent()
    {
        if (status() == zepbmr::SESS_VOLRESTORE) {
            if (!session()->bu_request_head.load())
                a_calls.push_back(agent_read_call());
            if (!session()->bu_write_head.load() && !session()->bu_flush_head.load())
                a_calls.push_back(agent_maintain_call());
        }
        for (auto &c : a_calls) {
            ASSERT_TRUE(c->sleeps(kern::TASK_INTERRUPTIBLE)) << "an agent thread is not in its wait";
            c->signal(SIGKILL);
            ASSERT_TRUE(c->wait_done()) << "a killed agent thread goes on";
            EXPECT_EQ(c->result(), ZEP_EINTR);
        }
        a_calls.clear();
        a_fd.reset();
    }

    // ---- the volume's users ----------------------------------------------------------------

    // A read of n blocks from block b, checked against the oracle when it succeeds.
    Blocker &start_read(std::uint64_t b, std::uint64_t n = 1) { return start_read_at(b * BLOCK_SIZE, n * BLOCK_SIZE); }

    Blocker &start_read_at(std::uint64_t offset, std::size_t len)
    {
        reads.push_back({std::make_unique<Blocker>(len,
                                                   [dev = part_dev(VOLUME), offset](Bytes &buf) {
                                                       return testsupport::read_dev(dev, offset / 512, buf.data(),
                                                                                    buf.size());
                                                   }),
                         offset});
        return *reads.back().io;
    }

    // A write of 4 KiB of the tag's pattern into block b, in the oracle once acknowledged.
    Blocker &start_write(std::uint64_t b, std::uint8_t tag)
    {
        writes.push_back({std::make_unique<Blocker>([dev = part_dev(VOLUME), b, tag] {
                              return testsupport::write_tagged(dev, b * BLOCK_SIZE + WRITE_OFFSET, WRITE_LEN, tag);
                          }),
                          b, tag});
        return *writes.back().io;
    }

    // A write that must be acknowledged at once (a restored block): it is in the oracle then.
    void write_settled(std::uint64_t b, std::uint8_t tag)
    {
        ASSERT_EQ(testsupport::write_tagged(part_dev(VOLUME), b * BLOCK_SIZE + WRITE_OFFSET, WRITE_LEN, tag), 0);
        acknowledge(b, tag);
    }

    void acknowledge(std::uint64_t b, std::uint8_t tag)
    {
        const Bytes p = testsupport::tag_pattern(WRITE_LEN, tag);
        std::memcpy(oracle.data() + b * BLOCK_SIZE + WRITE_OFFSET, p.data(), p.size());
        acknowledged.push_back(b);
    }

    // Every user's call not yet settled has returned: a read got what the oracle holds or failed with -5; an
    // acknowledged write goes into the oracle, a failed one (-5) must have left no trace.
    void settle_user_io()
    {
        for (Read &r : reads) {
            if (std::exchange(r.settled, true))
                continue;
            ASSERT_TRUE(r.io->wait_done()) << "a read of block " << r.offset / BLOCK_SIZE << " still waits";
            if (r.io->result() == 0) {
                EXPECT_EQ(std::memcmp(r.io->buf.data(), oracle.data() + r.offset, r.io->buf.size()), 0)
                    << "a read from block " << r.offset / BLOCK_SIZE << " got other data than the oracle's";
            } else {
                EXPECT_EQ(r.io->result(), ZEP_EIO) << "read of block " << r.offset / BLOCK_SIZE;
            }
        }
        for (Write &w : writes) {
            if (std::exchange(w.settled, true))
                continue;
            ASSERT_TRUE(w.io->wait_done()) << "a write to block " << w.block << " still waits";
            if (w.io->result() == 0) {
                acknowledge(w.block, w.tag);
            } else {
                EXPECT_EQ(w.io->result(), ZEP_EIO) << "write to block " << w.block;
            }
        }
    }

    bool all_done() const
    {
        const auto done = [](const auto &v) {
            for (const auto &x : v)
                if (!x.io->done())
                    return false;
            return true;
        };
        for (const auto &c : a_calls)
            if (!c->done())
                return false;
        return done(reads) && done(writes) && (!a_owner || a_owner->done());
    }

    // ---- the session, read under the driver's own locks ---------------------------------------

    zepbmr::session *session() const
    {
        kern::spin_lock(&zepbmr::sess_lock);
        zepbmr::session *s = zepbmr::g_sess_head;
        while (s && zepbmr::ctl_of(s)->sess_dev != part_dev(VOLUME))
            s = s->next;
        kern::spin_unlock(&zepbmr::sess_lock);
        return s;
    }

    // SESS_STOPPED when the volume has no session.
    std::uint32_t status() const
    {
        zepbmr::session *s = session();
        return s ? s->status.load() : zepbmr::SESS_STOPPED;
    }

    bool command_queued(std::uint64_t code) const
    {
        zepbmr::session *s = session();
        if (!s)
            return false;
        bool found = false;
        zepbmr::zepwrite_rwlock(s, 0, 1);
        for (zepbmr::zep_block_unit *u = s->bu_write_head.load(); u; u = u->next)
            found = found || u->start.load() == code;
        zepbmr::zepwrite_rwlock(s, 0, 0);
        return found;
    }

    // The restore ended by its sweep: out of the restore, nothing left to restore, the record
    // of the blocks written during it kept.
    bool restore_finished() const
    {
        zepbmr::session *s = session();
        if (!s || s->status.load() == zepbmr::SESS_VOLRESTORE)
            return false;
        zepbmr::zepbitmap_lock(s, 1);
        const std::uint8_t *bd = s->core->sess_bitmap_bdchanged.load();
        bool done = s->core->sess_bitmap_increment.load() != nullptr;
        for (std::uint32_t i = 0; done && bd && i < bitmap_len(); ++i)
            done = bd[i] == 0;
        zepbmr::zepbitmap_lock(s, 0);
        return done;
    }

    // "MAJOR:MINOR=8:1" of the volume, as the driver's time-out lines give it.
    std::string volume_name() const
    {
        return "[MAJOR:MINOR=" + std::to_string(kern::MAJOR(part_dev(VOLUME))) + ":" +
               std::to_string(kern::MINOR(part_dev(VOLUME))) + "]";
    }

    // ---- the new agent ----------------------------------------------------------------------

    // A new agent finishes what the dead one left: while the restore is in force, on the session
    // left in place (its first maintenance calls collect the journal the dead agent left, then an
    // agent serves fetches and the sweep until the restore has ended); when it ended before its
    // sweep did, from the saved bitmaps (from the start when nothing was saved). Then every user's
    // call has returned, the volume is the restored point overlaid with the acknowledged writes,
    // and the agent's record of the blocks written during the restore holds every one of them.
    void expect_new_agent_finishes(const std::function<void()> &on_stall = {})
    {
        ASSERT_NO_FATAL_FAILURE(read_what_was_saved());
        if (status() == zepbmr::SESS_VOLRESTORE) {
            ASSERT_NO_FATAL_FAILURE(continue_in_place(on_stall));
        }
        if (a_owner) {
            ASSERT_TRUE(pushing_clock([&] { return a_owner->done(); }, 20s)) << "the dead agent's command still waits";
        }
        if (!finished_in_place) {
            ASSERT_NO_FATAL_FAILURE(resume_from_saved());
        }
        ASSERT_NO_FATAL_FAILURE(settle_user_io());
        const Bytes now = capture(VOLUME);
        EXPECT_TRUE(now == oracle) << testsupport::differing_blocks(now, oracle);
        for (std::uint64_t b : acknowledged)
            EXPECT_TRUE(bit_test(known_increment, b)) << "the agent does not know block " << b << " was written";
    }

    // The new agent's knowledge of the restore starts from the save area (the bitmaps the restore
    // was taken with when nothing was saved); the journal it collects goes on top.
    void read_what_was_saved()
    {
        std::string error;
        SavedBitmaps saved;
        ASSERT_TRUE(read_saved_bitmaps(part_dev(SAVE), 0, SAVE_BYTES, bitmap_len(), &saved, &error)) << error;
        saved_copy = saved.copy;
        known_restore = saved.copy >= 0 ? saved.restore : initial_restore;
        known_increment = saved.copy >= 0 ? saved.increment : initial_increment();
    }

    // on_stall, when given, is what the new agent does about a restore that does not end within
    // ten seconds (it stops the volume's users): it saves the driver's bitmaps and releases the
    // restore, which it then resumes from that save.
    void continue_in_place(const std::function<void()> &on_stall = {})
    {
        int err = 0;
        Fd fd = open_restore_control(&err);
        ASSERT_TRUE(fd.valid()) << err;
        bmrdev::agent_thread owner;
        ASSERT_EQ(owner.run([&] { return attach_volume(fd.get(), part_dev(VOLUME)); }), 0);
        ASSERT_EQ(set_autorecovery(fd.get(), 1), 0);
        ASSERT_NO_FATAL_FAILURE(collect_journal(fd.get()));
        journal_known = known_increment;
        // The driver's own record of the blocks written covers the journal the dead agent had
        // collected since its last save.
        if (status() == zepbmr::SESS_VOLRESTORE) {
            std::vector<std::uint8_t> written(bitmap_len());
            std::int64_t sweep = 0;
            ASSERT_EQ(owner.run([&] { return restore_increment_bitmap(fd.get(), written, &sweep); }), 0);
            for (std::uint32_t i = 0; i < bitmap_len(); ++i)
                known_increment[i] |= written[i];
        }
        {
            bmrdev::syscall_agent b(fd.get(), [this](std::uint64_t offset) { return image_block(offset / BLOCK_SIZE); });
            const auto ended = [&] { return status() != zepbmr::SESS_VOLRESTORE; };
            if (on_stall && !pushing_clock(ended, 10s)) {
                stalled = true;
                on_stall();
                EXPECT_EQ(save_bitmaps(fd.get(), saves++), 0);
                EXPECT_EQ(owner.run([&] { return release_volrestore(fd.get()); }), 0);
                ASSERT_NO_FATAL_FAILURE(read_what_was_saved());
            }
            EXPECT_TRUE(pushing_clock(ended)) << "the new agent did not end the restore";
            b.stop();
            EXPECT_EQ(b.errors.load(), 0);
        }
        if (a_owner) {
            EXPECT_TRUE(pushing_clock([&] { return a_owner->done(); }, 20s)) << "the dead agent's command still waits";
        }
        finished_in_place = restore_finished();
        if (finished_in_place) {
            EXPECT_EQ(owner.run([&] { return detach_volume(fd.get()); }), 0);
        }
    }

    // Maintenance calls until one delivers the journal (or the restore is over), each command
    // met on the way answered as the agent answers it.
    void collect_journal(int fd)
    {
        for (int i = 0; i < 4; ++i) {
            readbuf cmd{};
            const long r = maintain(&cmd, fd);
            if (r == ZEP_EBUSY || r == ZEP_EAGAIN || r == -ENODEV)
                return;
            ASSERT_EQ(r, 0) << "a maintenance call of the new agent failed";
            Blocker end([fd, cmd] { return maintain_end(fd, cmd); });
            ASSERT_TRUE(pushing_clock([&] { return end.done(); }, 20s)) << "the answer to a command does not return";
            ASSERT_EQ(finished_call(end), 0);
        }
    }

    LiveRestoreConfig resume_config() const
    {
        LiveRestoreConfig c;
        c.save = SaveArea{part_dev(SAVE), 0, SAVE_BYTES};
        c.save_interval = 20ms;
        c.readers = 4;
        return c;
    }

    void resume_from_saved()
    {
        std::string error;
        std::shared_ptr<const ChainReader> src = ChainReader::open(store(), point, &error);
        ASSERT_TRUE(src) << error;
        LiveRestore lr(part_dev(VOLUME), src, resume_config());
        if (saved_copy < 0) {
            ASSERT_TRUE(lr.start(&error)) << error;
        } else {
            ASSERT_TRUE(lr.resume(SavedBitmaps{saved_copy, known_restore, known_increment}, &error)) << error;
            EXPECT_LT(lr.stats().to_restore, blocks() - RESTORED) << "the resume starts over";
        }
        ASSERT_TRUE(lr.wait_finished(60s)) << "the resumed restore did not finish: " << lr.stats().left << " left";
        EXPECT_FALSE(lr.failed()) << lr.error();
        EXPECT_EQ(lr.stats().left, 0u);
        known_increment = lr.increment_bitmap();
    }

    std::vector<std::uint8_t> initial_increment() const { return std::vector<std::uint8_t>(bitmap_len(), 0); }

    // A user's call, kept until the end of the test (tests look at its result).
    struct Read {
        std::unique_ptr<Blocker> io;
        std::uint64_t offset;
        bool settled = false;
    };
    struct Write {
        std::unique_ptr<Blocker> io;
        std::uint64_t block;
        std::uint8_t tag;
        bool settled = false;
    };

    Uuid point;
    Bytes image;    // the restored point
    Bytes oracle;   // the point overlaid with the acknowledged writes
    std::vector<std::uint8_t> initial_restore;
    // An agent's copies of the driver's bitmaps, from the journals it collected; the new agent's
    // start from the save area's copy (saved_copy, -1 when none was saved).
    std::vector<std::uint8_t> known_restore, known_increment;
    int saved_copy = -1;
    std::vector<std::uint8_t> journal_known;   // the new agent's copy once it collected the journal
    bool finished_in_place = false;   // the new agent finished the restore on the session left in place
    bool stalled = false;             // ... or found it would not end and released it
    std::vector<std::uint64_t> acknowledged;   // blocks of acknowledged writes

    Fd a_fd;                                  // the dying agent's handle
    std::unique_ptr<Blocker> a_owner;         // its owner's command still waiting
    std::vector<std::unique_ptr<Blocker>> a_calls;   // its reader's and maintenance's calls killed
    Journal journal;
    std::int32_t saves = 0;

    std::vector<Read> reads;
    std::vector<Write> writes;
};

}  // namespace restorefaults
