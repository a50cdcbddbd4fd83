// The clock moved past each of the snapshot driver's time-outs (by the stand-in's clock, never
// by sleeping): one second short of it nothing has happened yet; one second past it the waiter
// ends with the documented outcome, log line and session state. The agent, seeing its snapshot
// fail, releases it for a new chain; a new agent's backups afterwards restore exactly.
//
// - 30 s without a read by the agent while a writer waits for room in the queue: the writer goes
//   on and the module stops serving snapshots.
// - 600 s for the agent's data (a GET_DATA or a snapshot-device read) and 600 s for the request
//   slot: the read fails with -5 and the snapshot is dropped (session back to INIT).
// - 60 s of draining slower than the minimal speed while the queue is at the anticipatory
//   depth: the module stops serving snapshots.
// - 120 s: the idle waits of the session's threads end and begin again; nothing changes.
#include "fault_fixture.h"

namespace agentfaults {
namespace {

enum class Timer { queue_watchdog, get_data_for_data, snapshot_read_for_data, snapshot_read_for_slot, throughput_window, thread_idle };

struct TimeoutCase {
    const char *name;
    Timer timer;
};

constexpr std::uint64_t B1 = 10, B2 = 11, B3 = 12;

class Timeouts : public FaultTest, public ::testing::WithParamInterface<TimeoutCase> {
protected:
    void attach_and_take(bool read_notice = true)
    {
        installer = open_ctl();
        worker = open_ctl();
        ASSERT_EQ(install(installer), ZEP_EEXIST);
        ASSERT_EQ(init(worker), 0);
        ASSERT_EQ(take(worker, &vi), 0);
        if (read_notice) {
            ASSERT_TRUE(is_notice(read_msg(worker), zepctl::MSG_SNAPSHOT_TAKEN));
        }
    }

    void preserve_and_take(std::uint64_t b, bool read_msg_first = true)
    {
        const Bytes old = block_now(b);
        ASSERT_EQ(write_block(PART, b, static_cast<std::uint8_t>(b)), 0);
        if (read_msg_first) {
            ASSERT_TRUE(is_block_msg(read_msg(worker), b));
        }
        EXPECT_TRUE(read_unit(worker) == old);
    }

    // A snapshot read of an unchanged block: 0 while the snapshot is served, -5 once it is not.
    long read_unchanged_block()
    {
        auto r = start_snapshot_read(vi.zepssbd_minor, 100);
        EXPECT_TRUE(r->wait_done());
        return r->result();
    }

    // Runs the case up to the moment its waiter waits; returns the waiter.
    std::unique_ptr<Blocker> start_waiting(Timer t);
    // The ticks from now to the time-out.
    unsigned long ticks_left(Timer t) const;
    void expect_outcome(Timer t, const Blocker *waiter);

    int installer = -1, worker = -1;
    zepctl::volinfo vi{};
    unsigned long wait_start = 0;   // where the time-out is counted from
};

std::unique_ptr<Blocker> Timeouts::start_waiting(Timer t)
{
    std::unique_ptr<Blocker> w;
    switch (t) {
    case Timer::queue_watchdog:
        set_paras(2, 0, 0);
        attach_and_take();
        EXPECT_EQ(write_block(PART, B1, 1), 0);
        EXPECT_EQ(write_block(PART, B2, 2), 0);
        w = start_write(B3, 3);
        settle();
        EXPECT_FALSE(w->done()) << "a writer went past a full queue";
        wait_start = session()->time_active.load();   // the agent's last read
        break;
    case Timer::get_data_for_data:
    case Timer::snapshot_read_for_data:
        attach_and_take();
        preserve_and_take(B1);
        w = t == Timer::get_data_for_data ? start_get_data(installer, B1) : start_snapshot_read(vi.zepssbd_minor, B1);
        EXPECT_TRUE(eventually([&] { return request_pending_for(B1); }));
        wait_start = kern::jiffies;
        EXPECT_TRUE(w->sleeps(kern::TASK_UNINTERRUPTIBLE));
        break;
    case Timer::snapshot_read_for_slot:
        // The agent takes the preserved block without reading the notice of the take, which
        // keeps the request slot busy.
        attach_and_take(false);
        preserve_and_take(B1, false);
        w = start_snapshot_read(vi.zepssbd_minor, B1);
        wait_start = kern::jiffies;
        EXPECT_TRUE(w->sleeps(kern::TASK_UNINTERRUPTIBLE));
        EXPECT_EQ(request_status(), zepctl::REQ_SNAPSHOT_TAKEN);
        break;
    case Timer::throughput_window:
        // Anticipatory depth 1 and 100 MiB a minute: two queued blocks put the queue at the
        // depth, and each message read counts 64 KiB drained.
        set_paras(0, 1, 100);
        attach_and_take();
        EXPECT_EQ(write_block(PART, B1, 1), 0);
        EXPECT_EQ(write_block(PART, B2, 2), 0);
        EXPECT_TRUE(is_block_msg(read_msg(worker), B1));   // the measurement starts
        wait_start = kern::jiffies;
        break;
    case Timer::thread_idle: {
        attach_and_take();
        zepctl::sess_ctl *ctl = zepctl::ctl_of(session());
        for (kern::task_struct *task : {ctl->sess_submit_task, ctl->sess_request_task})
            EXPECT_TRUE(eventually([&] { return task->state.load() == kern::TASK_INTERRUPTIBLE; }));
        wait_start = kern::jiffies;
        break;
    }
    }
    return w;
}

unsigned long Timeouts::ticks_left(Timer t) const
{
    unsigned long limit = TICKS_600S;
    if (t == Timer::queue_watchdog)
        limit = TICKS_30S;
    else if (t == Timer::throughput_window)
        limit = TICKS_60S;
    else if (t == Timer::thread_idle)
        limit = TICKS_120S;
    const unsigned long spent = kern::jiffies - wait_start;
    return spent < limit ? limit - spent : 0;
}

void Timeouts::expect_outcome(Timer t, const Blocker *waiter)
{
    switch (t) {
    case Timer::queue_watchdog:
        ASSERT_TRUE(waiter->wait_done()) << "the writer still waits";
        EXPECT_EQ(waiter->result(), 0);
        EXPECT_TRUE(kern::log_contains("wait_queueready: Zepagent is not active within 30s\n"));
        EXPECT_EQ(zepctl::gsnapshotstatus.load(), 0);
        EXPECT_EQ(read_unchanged_block(), ZEP_EIO) << "a stopped service still serves the snapshot";
        break;
    case Timer::get_data_for_data:
    case Timer::snapshot_read_for_data:
    case Timer::snapshot_read_for_slot:
        ASSERT_TRUE(waiter->wait_done()) << "the read still waits";
        EXPECT_EQ(waiter->result(), ZEP_EIO);
        EXPECT_TRUE(kern::log_contains(t == Timer::snapshot_read_for_slot
                                           ? "_prepare_data: Time out or snapshot is invalid when waiting buffer ready"
                                           : "_prepare_data: Time out or snapshot is invalid when waiting data ready"));
        EXPECT_EQ(session_status(), zepctl::SESS_INIT);
        break;
    case Timer::throughput_window:
        EXPECT_TRUE(is_block_msg(read_msg(worker), B1));
        EXPECT_TRUE(kern::log_contains("check_to_stop_backup: Write back speed "));
        EXPECT_EQ(zepctl::gsnapshotstatus.load(), 0);
        EXPECT_EQ(read_unchanged_block(), ZEP_EIO) << "a stopped service still serves the snapshot";
        // Tuning values a later agent does not set back.
        zepctl::gthroughput = 0;
        zepctl::gbu_pre_queue_depth = 0;
        break;
    case Timer::thread_idle: {
        zepctl::sess_ctl *ctl = zepctl::ctl_of(session());
        EXPECT_FALSE(ctl->sess_submit_task->exited.load());
        EXPECT_FALSE(ctl->sess_request_task->exited.load());
        EXPECT_EQ(session_status(), zepctl::SESS_SNAPSHOT);
        // The threads still serve: with another driver's hook above ours, a copy-before-write
        // read goes through the submit thread.
        testsupport::place_other_hook(disk->queue());
        preserve_and_take(B3);
        EXPECT_GT(testsupport::other_hook_submit_thread_reads(), 0) << "the read did not go through the submit thread";
        testsupport::set_queue_fn(disk->queue(), testsupport::other_hook_next());
        break;
    }
    }
}

TEST_P(Timeouts, NothingHappensBeforeTheTimeOutAndTheOutcomeAfterIt)
{
    const Timer t = GetParam().timer;
    make_chain();
    std::unique_ptr<Blocker> waiter = start_waiting(t);
    if (HasFatalFailure())
        return;

    // Just short of the time-out.
    const unsigned long left = ticks_left(t);
    ASSERT_GT(left, MARGIN);
    kern::clock_advance(left - MARGIN);
    if (t == Timer::throughput_window) {
        EXPECT_TRUE(is_block_msg(read_msg(worker), B1));   // measured, not yet for 60 s
    }
    settle();
    if (waiter) {
        EXPECT_FALSE(waiter->done()) << "the wait ended before its time-out";
    }
    EXPECT_EQ(zepctl::gsnapshotstatus.load(), 1);
    EXPECT_EQ(session_status(), zepctl::SESS_SNAPSHOT);
    EXPECT_FALSE(kern::log_contains("Zepagent is not active"));
    EXPECT_FALSE(kern::log_contains("Time out or snapshot is invalid"));
    EXPECT_FALSE(kern::log_contains("Write back speed"));

    // Past it.
    kern::clock_advance(2 * MARGIN);
    expect_outcome(t, waiter.get());
    if (HasFatalFailure())
        return;
    waiter.reset();

    // The agent gives its broken snapshot back for a new chain (a session still serving it is
    // released as failed) and leaves; the volume goes on being written.
    const bool served = t == Timer::thread_idle;
    EXPECT_EQ(release(worker, served ? zepctl::RESULT_BACKUP_FAILED : zepctl::RESULT_RESET), 0);
    close_handle(worker);
    close_handle(installer);
    ASSERT_EQ(write_block(PART, 40, 0x40), 0);
    expect_new_agent_backs_up(served ? Next::incremental : Next::full);
}

INSTANTIATE_TEST_SUITE_P(
    EveryTimeOut, Timeouts,
    ::testing::Values(TimeoutCase{"QueueWatchdog30s", Timer::queue_watchdog},
                      TimeoutCase{"GetDataWaitingForData600s", Timer::get_data_for_data},
                      TimeoutCase{"SnapshotReadWaitingForData600s", Timer::snapshot_read_for_data},
                      TimeoutCase{"SnapshotReadWaitingForSlot600s", Timer::snapshot_read_for_slot},
                      TimeoutCase{"ThroughputWindow60s", Timer::throughput_window},
                      TimeoutCase{"SessionThreadsIdle120s", Timer::thread_idle}),
    [](const ::testing::TestParamInfo<TimeoutCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace agentfaults
