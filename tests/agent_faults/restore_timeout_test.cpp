// The clock moved past each of the restore driver's time-outs (the stand-in's clock, never by
// sleeping): short of it nothing has happened yet; past it the waiter ends with its outcome, log
// line and session state. Then the agent dies and a new agent finishes the restore exactly.
//
// - One second: the agent's reader waiting for a request and its maintenance call waiting for
//   work return -11, and the next call gets the work that came meanwhile.
// - 24 hours: a reader or writer waiting for its block from the agent, a read waiting for the
//   agent's reader to read a restored block from the disk, and a writer whose write waits for its
//   turn fail with -5 (nothing of the write reaches the disk) and the restore is reset; the take
//   waiting for CMD_INIT fails with -1 and leaves no restore; a release waiting for the answer
//   fails with -1 and leaves the restore in force, its command still queued for an agent.
// - Ten tries of a second: the release procedure waiting for a reader to leave gives up, fails
//   the reader whose fetch nobody will serve, and ends the restore.
#include "restore_fault_fixture.h"

namespace restorefaults {
namespace {

enum class Timer {
    agent_read,        // 1 s
    agent_maintain,    // 1 s
    reader_fetch,      // 24 h
    writer_fetch,      // 24 h
    writer_turn,       // 24 h
    disk_read,         // 24 h
    take_init,         // 24 h
    release_answer,    // 24 h
    release_users,     // 10 tries of 1 s
};

struct TimeoutCase {
    const char *name;
    Timer timer;
};

// How far short of (or past) a 24-hour time-out the tests move the clock: far more than the
// real time a test step takes.
constexpr unsigned long MARGIN = 10 * SECOND;

bool is_day(Timer t)
{
    return t != Timer::agent_read && t != Timer::agent_maintain && t != Timer::release_users;
}

class RestoreTimeouts : public RestoreFaultTest, public ::testing::WithParamInterface<TimeoutCase> {
protected:
    // Runs the case up to the moment its waiter waits; returns the waiter.
    Blocker *start_waiting(Timer t);
    void expect_outcome(Timer t, Blocker *waiter);
    // The 24-hour lines, none of which may be logged short of the time-out.
    static bool any_day_line()
    {
        return kern::log_contains("timeout for waiting");
    }

    std::unique_ptr<Blocker> own;   // a waiter that is the agent's own call
    Bytes u1_before;                // block U1 on the disk before a write to it
    readbuf cmd{};
    unsigned long wait_start = 0;
};

Blocker *RestoreTimeouts::start_waiting(Timer t)
{
    if (t == Timer::take_init) {
        start_take();
        wait_start = kern::jiffies;
        return a_owner.get();
    }
    take_restore();
    if (::testing::Test::HasFatalFailure())
        return nullptr;
    u1_before = raw_block(U1);
    Blocker *w = nullptr;
    switch (t) {
    case Timer::agent_read:
        own = agent_read_call();
        w = own.get();
        EXPECT_TRUE(w->sleeps(kern::TASK_INTERRUPTIBLE));
        break;
    case Timer::agent_maintain:
        own = agent_maintain_call();
        w = own.get();
        EXPECT_TRUE(w->sleeps(kern::TASK_INTERRUPTIBLE));
        break;
    case Timer::reader_fetch:
        w = &start_read(U1);
        EXPECT_EQ(read_request().start_pos, U1 * BLOCK_SIZE);   // the agent reads it and hangs
        break;
    case Timer::writer_fetch:
    case Timer::writer_turn: {
        w = &start_write(U1, 0x61);
        const readbuf rq = read_request();
        if (t == Timer::writer_turn) {
            EXPECT_TRUE(answer(rq, image_block(U1)));
            EXPECT_TRUE(eventually([&] { return session()->bu_flush_head.load() != nullptr; }));
        }
        break;
    }
    case Timer::disk_read:
        // The end of the last restored block and the start of the first one to restore: the
        // restored part is read from the disk by the agent's reader, which never comes.
        w = &start_read_at(RESTORED * BLOCK_SIZE - 4096, 8192);
        EXPECT_TRUE(eventually([&] { return session()->bu_request_head.load() != nullptr; }));
        break;
    case Timer::release_answer:
        start_release();
        w = a_owner.get();
        break;
    case Timer::release_users:
        w = &start_read(U1);
        EXPECT_TRUE(eventually([&] { return session()->bu_request_head.load() != nullptr; }));
        start_release();
        EXPECT_EQ(maintain(&cmd), 0);
        EXPECT_EQ(cmd.start_pos, zepbmr::CMD_RELEASE);
        own = std::make_unique<Blocker>([fd = a_fd.get(), c = cmd] { return maintain_end(fd, c); });
        EXPECT_TRUE(own->sleeps(kern::TASK_UNINTERRUPTIBLE));
        break;
    default: break;
    }
    if (w && t != Timer::agent_read && t != Timer::agent_maintain) {
        EXPECT_TRUE(w->sleeps(kern::TASK_UNINTERRUPTIBLE));
    }
    wait_start = kern::jiffies;
    return w;
}

void RestoreTimeouts::expect_outcome(Timer t, Blocker *waiter)
{
    const auto expect_reset = [&] {
        EXPECT_EQ(status(), zepbmr::SESS_INIT) << "the restore was not reset";
        EXPECT_TRUE(kern::log_contains("qz28."));
    };
    switch (t) {
    case Timer::agent_read:
    case Timer::agent_maintain: {
        ASSERT_TRUE(waiter->wait_done(500ms)) << "the agent's wait did not end at its second";
        EXPECT_EQ(waiter->result(), ZEP_EAGAIN);
        EXPECT_EQ(status(), zepbmr::SESS_VOLRESTORE);
        // The next call gets the work that came meanwhile.
        Blocker &r = start_read(U1);
        ASSERT_TRUE(answer(read_request(), image_block(U1)));
        ASSERT_TRUE(r.wait_done());
        EXPECT_EQ(r.result(), 0);
        EXPECT_EQ(maintain(&cmd), ZEP_EBUSY) << "the write-back of the fetched block";
        break;
    }
    case Timer::reader_fetch:
    case Timer::writer_fetch:
        ASSERT_TRUE(waiter->wait_done());
        EXPECT_EQ(waiter->result(), ZEP_EIO);
        EXPECT_TRUE(kern::log_contains("getbackupdata: timeout for waiting data from user mode for " + volume_name() + ".\n"));
        expect_reset();
        if (t == Timer::writer_fetch) {
            EXPECT_TRUE(raw_block(U1) == u1_before) << "the failed write changed the disk";
        }
        break;
    case Timer::writer_turn:
        ASSERT_TRUE(waiter->wait_done());
        EXPECT_EQ(waiter->result(), ZEP_EIO);
        EXPECT_TRUE(kern::log_contains("setdiskdata: timeout for waiting data writing to disk " + volume_name() + ", pid:"));
        expect_reset();
        EXPECT_TRUE(raw_block(U1) == u1_before) << "the failed write changed the disk";
        break;
    case Timer::disk_read:
        ASSERT_TRUE(waiter->wait_done());
        EXPECT_EQ(waiter->result(), ZEP_EIO);
        EXPECT_TRUE(kern::log_contains("getdiskdata: timeout for waiting data from disk " + volume_name() + ".\n"));
        expect_reset();
        break;
    case Timer::take_init:
        ASSERT_TRUE(waiter->wait_done());
        EXPECT_EQ(waiter->result(), -1);
        EXPECT_TRUE(kern::log_contains("wait4init: timeout for waiting user mode agent INIT.\n"));
        EXPECT_EQ(status(), zepbmr::SESS_INIT);
        break;
    case Timer::release_answer:
        ASSERT_TRUE(waiter->wait_done());
        EXPECT_EQ(waiter->result(), -1);
        EXPECT_TRUE(kern::log_contains("release_volrestore: timeout for waiting release volrestore.\n"));
        EXPECT_EQ(status(), zepbmr::SESS_VOLRESTORE) << "a release nobody answered ended the restore";
        EXPECT_TRUE(command_queued(zepbmr::CMD_RELEASE)) << "the release's command is gone";
        break;
    default: break;
    }
}

TEST_P(RestoreTimeouts, NothingHappensBeforeTheTimeOutAndTheOutcomeAfterIt)
{
    const Timer t = GetParam().timer;
    Blocker *waiter = start_waiting(t);
    if (HasFatalFailure())
        return;
    ASSERT_NE(waiter, nullptr);

    if (t == Timer::release_users) {
        // A try a second: nine seconds on, the release still waits for the reader.
        for (int i = 0; i < 9; ++i) {
            kern::clock_advance(SECOND);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(own->done()) << "the release gave up on the reader before its ten tries";
        EXPECT_FALSE(waiter->done());
        EXPECT_EQ(status(), zepbmr::SESS_VOLRESTORE);
        ASSERT_TRUE(pushing_clock([&] { return own->done(); }, 20s)) << "the release waits on";
        EXPECT_EQ(own->result(), 0);
        ASSERT_TRUE(waiter->wait_done());
        EXPECT_EQ(waiter->result(), ZEP_EIO) << "the reader whose fetch nobody serves";
        EXPECT_TRUE(kern::log_contains("deal with read list bu.\n"));
        ASSERT_TRUE(a_owner->wait_done());
        EXPECT_EQ(a_owner->result(), 0);
        EXPECT_EQ(status(), zepbmr::SESS_INIT);
    } else if (is_day(t)) {
        const unsigned long spent = kern::jiffies - wait_start;
        ASSERT_LT(spent + MARGIN, DAY);
        kern::clock_advance(DAY - spent - MARGIN);
        settle();
        EXPECT_FALSE(waiter->done()) << "the wait ended before its day";
        EXPECT_FALSE(any_day_line());
        EXPECT_NE(status(), zepbmr::SESS_INIT);
        kern::clock_advance(2 * MARGIN);
        expect_outcome(t, waiter);
    } else {
        settle();
        EXPECT_FALSE(waiter->done()) << "the wait ended early";
        kern::clock_advance(SECOND);
        expect_outcome(t, waiter);
    }
    if (HasFatalFailure())
        return;
    own.reset();
    ASSERT_NO_FATAL_FAILURE(kill_agent());
    expect_new_agent_finishes();
}

INSTANTIATE_TEST_SUITE_P(
    EveryTimeOut, RestoreTimeouts,
    ::testing::Values(TimeoutCase{"AgentReadWaitingForARequest1s", Timer::agent_read},
                      TimeoutCase{"MaintenanceWaitingForWork1s", Timer::agent_maintain},
                      TimeoutCase{"ReaderWaitingForItsFetch24h", Timer::reader_fetch},
                      TimeoutCase{"WriterWaitingForItsFetch24h", Timer::writer_fetch},
                      TimeoutCase{"WriterWaitingForItsTurn24h", Timer::writer_turn},
                      TimeoutCase{"ReadWaitingForADiskRead24h", Timer::disk_read},
                      TimeoutCase{"TakeWaitingForInit24h", Timer::take_init},
                      TimeoutCase{"ReleaseWaitingForTheAnswer24h", Timer::release_answer},
                      TimeoutCase{"ReleaseProcedureWaitingForAReader10Tries", Timer::release_users}),
    [](const ::testing::TestParamInfo<TimeoutCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace restorefaults
