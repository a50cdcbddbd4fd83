// An agent that dies in the middle of its work: its handles on the control device are closed
// (as a dying process's files are) at every point of the protocol, in both orders, or only its
// worker handle while its installing handle lives on (held by a surviving process).
//
// Closing the worker handle only detaches the worker: the session keeps running in the state it
// was in (a live snapshot stays live, its queued blocks stay queued), and closing the installing
// handle changes nothing. Writers and snapshot readers left waiting for the dead agent end at the
// driver's time-outs at the latest (30 s for a writer held by a full queue, 600 s for a read
// waiting for the agent's data). Then a new agent protects the volume: its backup restores
// exactly to the volume at its snapshot instant (incremental when the driver's chain still
// holds, full when it broke), the next incremental one too, and the module unloads leaving
// nothing behind.
#include "fault_fixture.h"

namespace agentfaults {
namespace {

// Where the agent is in its protocol when it dies.
enum class Point {
    opened,            // handles open, nothing else
    installed,         // the installing handle is attached (the session exists: -17)
    inited,            // the worker is attached
    taken,             // a snapshot is live, nothing read
    queued,            // preserved blocks queued, none read
    partly_drained,    // one of three queued blocks read
    writer_blocked,    // a writer waits for room in a full queue
    read_waiting,      // a snapshot-device read waits for the agent's answer to its data request
    released,          // released as backed up, but the backup never reached the store
    between_cycles,    // a cycle ended with a failed release, the next not begun
};

enum class Close {
    installer_then_worker,
    worker_then_installer,
    worker_only,       // the installing handle outlives the worker
};

const char *point_name(Point p)
{
    switch (p) {
    case Point::opened: return "Opened";
    case Point::installed: return "Installed";
    case Point::inited: return "Inited";
    case Point::taken: return "Taken";
    case Point::queued: return "Queued";
    case Point::partly_drained: return "PartlyDrained";
    case Point::writer_blocked: return "WriterBlocked";
    case Point::read_waiting: return "ReadWaiting";
    case Point::released: return "Released";
    case Point::between_cycles: return "BetweenCycles";
    }
    return "?";
}

const char *close_name(Close c)
{
    switch (c) {
    case Close::installer_then_worker: return "InstallerThenWorker";
    case Close::worker_then_installer: return "WorkerThenInstaller";
    case Close::worker_only: return "WorkerOnly";
    }
    return "?";
}

// The new agent's first backup: incremental while the driver's chain relative to the store's
// last backup holds. A timed-out read resets the session; a release as backed up with a uuid the
// store does not have breaks the chain. A writer released by the 30 s watchdog stops the service
// for the whole module, after which either kind is right as long as it restores exactly.
Next next_backup(Point p)
{
    switch (p) {
    case Point::read_waiting:
    case Point::released: return Next::full;
    case Point::writer_blocked: return Next::either;
    default: return Next::incremental;
    }
}

constexpr std::uint64_t Q1 = 10, Q2 = 11, Q3 = 12;   // blocks preserved for the dead agent's snapshot

class AgentDeath : public FaultTest, public ::testing::WithParamInterface<std::tuple<Point, Close>> {
protected:
    // Runs the dying agent's protocol up to point p.
    void run_to(Point p)
    {
        installer = open_ctl();
        worker = open_ctl();
        if (p == Point::opened)
            return;
        ASSERT_EQ(install(installer), ZEP_EEXIST);
        if (p == Point::installed)
            return;
        ASSERT_EQ(init(worker), 0);
        if (p == Point::inited)
            return;
        if (p == Point::writer_blocked)
            set_paras(2, 0, 0);
        ASSERT_EQ(take(worker, &vi), 0);
        if (p == Point::taken)
            return;
        ASSERT_TRUE(is_notice(read_msg(worker), zepctl::MSG_SNAPSHOT_TAKEN));
        switch (p) {
        case Point::queued:
        case Point::partly_drained: preserve_three(p == Point::partly_drained); break;
        case Point::writer_blocked: block_a_writer(); break;
        case Point::read_waiting: leave_a_read_waiting(); break;
        case Point::released: ASSERT_EQ(release(worker, zepctl::RESULT_BACKUP_DONE), 0); break;
        case Point::between_cycles: ASSERT_EQ(release(worker, zepctl::RESULT_BACKUP_FAILED), 0); break;
        default: break;
        }
    }

    void preserve_three(bool drain_one)
    {
        const Bytes old1 = block_now(Q1);
        for (std::uint64_t b : {Q1, Q2, Q3})
            ASSERT_EQ(write_block(PART, b, static_cast<std::uint8_t>(b)), 0);
        ASSERT_EQ(bu_count(), 3);
        if (!drain_one)
            return;
        ASSERT_TRUE(is_block_msg(read_msg(worker), Q1));
        EXPECT_TRUE(read_unit(worker) == old1);
        ASSERT_EQ(bu_count(), 2);
    }

    void block_a_writer()
    {
        ASSERT_EQ(write_block(PART, Q1, 1), 0);
        ASSERT_EQ(write_block(PART, Q2, 2), 0);
        ASSERT_EQ(bu_count(), 2);
        blocked = start_write(Q3, 3);
        settle();
        ASSERT_FALSE(blocked->done()) << "a writer went past a full queue";
        ASSERT_EQ(bu_count(), 2);
    }

    void leave_a_read_waiting()
    {
        ASSERT_EQ(write_block(PART, Q1, 1), 0);
        ASSERT_TRUE(is_block_msg(read_msg(worker), Q1));
        read_unit(worker);
        blocked = start_snapshot_read(vi.zepssbd_minor, Q1);
        ASSERT_TRUE(eventually([&] { return request_pending_for(Q1); }));
        // The agent reads the request and dies before it answers.
        ASSERT_TRUE(is_request_msg(read_msg(worker), Q1));
        ASSERT_TRUE(blocked->sleeps(kern::TASK_UNINTERRUPTIBLE));
    }

    void close_handles(Close order)
    {
        switch (order) {
        case Close::installer_then_worker:
            close_handle(installer);
            close_handle(worker);
            break;
        case Close::worker_then_installer:
            close_handle(worker);
            close_handle(installer);
            break;
        case Close::worker_only: close_handle(worker); break;
        }
    }

    // Ends what still waits for the dead agent: each wait has its time-out.
    void end_waiters(Point p)
    {
        if (!blocked)
            return;
        if (p == Point::writer_blocked) {
            kern::clock_advance(TICKS_30S + MARGIN);
            ASSERT_TRUE(blocked->wait_done()) << "the writer still waits after 30 s without the agent";
            EXPECT_EQ(blocked->result(), 0);
            EXPECT_EQ(block_now(Q3)[0], 3) << "the held write did not reach the disk";
        } else {
            kern::clock_advance(TICKS_600S + MARGIN);
            ASSERT_TRUE(blocked->wait_done()) << "the snapshot read still waits after 600 s";
            EXPECT_EQ(blocked->result(), ZEP_EIO);
            EXPECT_EQ(session_status(), zepctl::SESS_INIT) << "a timed-out read leaves an invalid snapshot";
        }
        blocked.reset();
    }

    int installer = -1, worker = -1;
    zepctl::volinfo vi{};
    std::unique_ptr<Blocker> blocked;
};

TEST_P(AgentDeath, SessionSurvivesAndTheNextAgentsBackupsRestoreExactly)
{
    const auto [point, order] = GetParam();
    make_chain();
    run_to(point);
    if (HasFatalFailure())
        return;

    const std::uint32_t status = session_status();
    const std::int32_t queued = bu_count();
    close_handles(order);

    // Closing the handles detaches the worker and changes nothing else.
    ASSERT_NE(session(), nullptr) << "the session went with the agent's handles";
    EXPECT_EQ(pid_work(), 0);
    EXPECT_EQ(session_status(), status);
    EXPECT_EQ(bu_count(), queued);

    end_waiters(point);
    // The volume stays in use while no agent is there.
    ASSERT_EQ(write_block(PART, 40, 0x40), 0);
    ASSERT_EQ(write_at(PART, 50 * BLOCK_SIZE, BLOCK_SIZE, 0x50), 0);

    expect_new_agent_backs_up(next_backup(point));
}

INSTANTIATE_TEST_SUITE_P(
    EveryPoint, AgentDeath,
    ::testing::Combine(::testing::Values(Point::opened, Point::installed, Point::inited, Point::taken, Point::queued,
                                         Point::partly_drained, Point::writer_blocked, Point::read_waiting,
                                         Point::released, Point::between_cycles),
                       ::testing::Values(Close::installer_then_worker, Close::worker_then_installer, Close::worker_only)),
    [](const ::testing::TestParamInfo<std::tuple<Point, Close>> &i) {
        return std::string(point_name(std::get<0>(i.param))) + "_" + close_name(std::get<1>(i.param));
    });

// Only the installing handle closes while the worker carries on. The close of any attached handle
// clears the session's worker mark (it names no process), so the worker's own exit then finds no
// worker; but its handle stays attached and its cycle goes on: it drains what was queued and
// releases as failed, and the chain holds for the next agent.
TEST_F(FaultTest, ClosingOnlyTheInstallingHandleLeavesTheWorkersCycleIntact)
{
    make_chain();
    const int installer = open_ctl();
    const int worker = open_ctl();
    ASSERT_EQ(install(installer), ZEP_EEXIST);
    ASSERT_EQ(init(worker), 0);
    zepctl::volinfo vi{};
    ASSERT_EQ(take(worker, &vi), 0);
    const Bytes old1 = block_now(Q1), old2 = block_now(Q2);
    ASSERT_EQ(write_block(PART, Q1, 1), 0);

    close_handle(installer);
    ASSERT_EQ(session_status(), zepctl::SESS_SNAPSHOT);
    EXPECT_EQ(pid_work(), 0);
    EXPECT_EQ(bu_count(), 1);
    ASSERT_EQ(write_block(PART, Q2, 2), 0);

    ASSERT_TRUE(is_notice(read_msg(worker), zepctl::MSG_SNAPSHOT_TAKEN));
    ASSERT_TRUE(is_block_msg(read_msg(worker), Q1));
    EXPECT_TRUE(read_unit(worker) == old1);
    ASSERT_TRUE(is_block_msg(read_msg(worker), Q2));
    EXPECT_TRUE(read_unit(worker) == old2);
    ASSERT_EQ(release(worker, zepctl::RESULT_BACKUP_FAILED), 0);
    EXPECT_EQ(ioc(worker, zepctl::ZEPCTL_IOC_EXIT_DEV, nullptr), -EINVAL);
    close_handle(worker);
    EXPECT_EQ(session_status(), zepctl::SESS_TRACKING);

    expect_new_agent_backs_up(Next::incremental);
}

}  // namespace
}  // namespace agentfaults
