// Signals sent to threads asleep in each of the restore driver's waits.
//
// The agent's waits for work are interruptible: its reader's read and its maintenance call end
// at once with -4 and change nothing (the next call gets the work). Every other wait sleeps
// through signals: a reader or writer waiting for its block from the agent, a writer whose units
// wait for their turn on the flush list, the take waiting for the answer to CMD_INIT, a release
// waiting for the agent's answer, the release procedure waiting to be the session's only user,
// and the reboot notifier waiting for the release it asked for; each ends when what it waits for
// happens, with the right result. Then the agent dies and a new agent finishes the restore
// exactly.
#include "restore_fault_fixture.h"

#include "kern/module.h"

namespace restorefaults {
namespace {

enum class Wait {
    reader_for_fetch,     // a reader waiting for its block from the agent
    writer_for_fetch,     // a writer waiting for the backup of its block
    writer_for_turn,      // a writer whose backup block and write wait on the flush list
    agent_read,           // the agent's reader waiting for a request
    agent_maintain,       // the agent's maintenance call waiting for work
    take_for_init,        // the take waiting for the answer to CMD_INIT
    release_for_answer,   // a release waiting for the agent's answer
    release_for_users,    // the release procedure waiting for a reader to leave the session
    reboot_for_release,   // the reboot notifier waiting for the release it asked for
};

struct SignalCase {
    const char *name;
    Wait wait;
};

class RestoreSignals : public RestoreFaultTest, public ::testing::WithParamInterface<SignalCase> {
protected:
    // A signalled call that must sleep on: still asleep in the same state after a while.
    static void expect_sleeps_on(const Blocker &b, long state)
    {
        settle();
        EXPECT_FALSE(b.done()) << "the signal ended a wait that sleeps through signals (result " << b.result() << ")";
        EXPECT_TRUE(b.sleeps(state));
    }

    // An agent's call asleep in an interruptible wait: the signal ends it at once with -4 and
    // leaves the session as it was.
    void expect_interrupted(Blocker &call)
    {
        ASSERT_TRUE(call.sleeps(kern::TASK_INTERRUPTIBLE));
        call.signal();
        ASSERT_TRUE(call.wait_done(1s)) << "the signal did not end the agent's wait";
        EXPECT_EQ(call.result(), ZEP_EINTR);
        EXPECT_EQ(status(), zepbmr::SESS_VOLRESTORE);
    }

    // The agent's maintenance thread writes the writer's backup block, then its write.
    void write_flush_list(const Blocker &writer)
    {
        readbuf cmd{};
        EXPECT_EQ(maintain(&cmd), ZEP_EBUSY) << "the backup block";
        EXPECT_FALSE(writer.done()) << "the write went on before its turn";
        EXPECT_EQ(maintain(&cmd), ZEP_EBUSY) << "the write";
    }

    // The agent's maintenance thread takes the release and answers it.
    void answer_release()
    {
        readbuf cmd{};
        ASSERT_EQ(maintain(&cmd), 0);
        ASSERT_EQ(cmd.start_pos, zepbmr::CMD_RELEASE);
        ASSERT_EQ(end_command(cmd), 0);
    }

    void run(Wait w);
};

void RestoreSignals::run(Wait w)
{
    if (w == Wait::take_for_init) {
        ASSERT_NO_FATAL_FAILURE(start_take());
        // The attaching thread takes only SIGUSR1 (and SIGKILL).
        a_owner->signal(SIGUSR1);
        expect_sleeps_on(*a_owner, kern::TASK_UNINTERRUPTIBLE);
        ASSERT_NO_FATAL_FAILURE(complete_take());
        return;
    }
    ASSERT_NO_FATAL_FAILURE(take_restore());
    switch (w) {
    case Wait::reader_for_fetch: {
        Blocker &r = start_read(U1);
        const readbuf rq = read_request();
        ASSERT_TRUE(r.sleeps(kern::TASK_UNINTERRUPTIBLE));
        r.signal();
        expect_sleeps_on(r, kern::TASK_UNINTERRUPTIBLE);
        ASSERT_TRUE(answer(rq, image_block(U1)));
        ASSERT_TRUE(r.wait_done());
        EXPECT_EQ(r.result(), 0);
        break;
    }
    case Wait::writer_for_fetch:
    case Wait::writer_for_turn: {
        Blocker &wr = start_write(U1, 0x51);
        const readbuf rq = read_request();
        if (w == Wait::writer_for_turn) {
            ASSERT_TRUE(answer(rq, image_block(U1)));
            ASSERT_TRUE(eventually([&] { return session()->bu_flush_head.load() != nullptr; }));
        }
        ASSERT_TRUE(wr.sleeps(kern::TASK_UNINTERRUPTIBLE));
        wr.signal();
        expect_sleeps_on(wr, kern::TASK_UNINTERRUPTIBLE);
        if (w == Wait::writer_for_fetch) {
            ASSERT_TRUE(answer(rq, image_block(U1)));
            expect_sleeps_on(wr, kern::TASK_UNINTERRUPTIBLE);   // now for its turn
        }
        write_flush_list(wr);
        ASSERT_TRUE(wr.wait_done());
        EXPECT_EQ(wr.result(), 0);
        break;
    }
    case Wait::agent_read: {
        std::unique_ptr<Blocker> call = agent_read_call();
        ASSERT_NO_FATAL_FAILURE(expect_interrupted(*call));
        // Nothing was lost: the next read gets the next request.
        Blocker &r = start_read(U1);
        ASSERT_TRUE(answer(read_request(), image_block(U1)));
        ASSERT_TRUE(r.wait_done());
        EXPECT_EQ(r.result(), 0);
        break;
    }
    case Wait::agent_maintain: {
        std::unique_ptr<Blocker> call = agent_maintain_call();
        ASSERT_NO_FATAL_FAILURE(expect_interrupted(*call));
        // The next call gets the next work: the write-back of a block a reader fetched.
        Blocker &r = start_read(U1);
        ASSERT_TRUE(answer(read_request(), image_block(U1)));
        ASSERT_TRUE(r.wait_done());
        readbuf cmd{};
        EXPECT_EQ(maintain(&cmd), ZEP_EBUSY);
        EXPECT_TRUE(raw_block(U1) == image_block(U1)) << "the fetched block was not written back";
        break;
    }
    case Wait::release_for_answer:
        ASSERT_NO_FATAL_FAILURE(start_release());
        a_owner->signal(SIGUSR1);
        expect_sleeps_on(*a_owner, kern::TASK_UNINTERRUPTIBLE);
        ASSERT_NO_FATAL_FAILURE(answer_release());
        ASSERT_TRUE(a_owner->wait_done());
        EXPECT_EQ(a_owner->result(), 0);
        EXPECT_EQ(status(), zepbmr::SESS_INIT);
        break;
    case Wait::release_for_users: {
        // A reader's fetch is queued; the release procedure waits for the reader to leave.
        Blocker &r = start_read(U1);
        ASSERT_TRUE(eventually([&] { return session()->bu_request_head.load() != nullptr; }));
        ASSERT_NO_FATAL_FAILURE(start_release());
        readbuf cmd{};
        ASSERT_EQ(maintain(&cmd), 0);
        ASSERT_EQ(cmd.start_pos, zepbmr::CMD_RELEASE);
        Blocker end([fd = a_fd.get(), cmd] { return maintain_end(fd, cmd); });
        ASSERT_TRUE(end.sleeps(kern::TASK_UNINTERRUPTIBLE));
        end.signal();
        expect_sleeps_on(end, kern::TASK_UNINTERRUPTIBLE);
        EXPECT_EQ(status(), zepbmr::SESS_VOLRESTORE);
        // The reader is served and leaves; the release goes on.
        ASSERT_TRUE(answer(read_request(), image_block(U1)));
        ASSERT_TRUE(r.wait_done());
        EXPECT_EQ(r.result(), 0);
        EXPECT_EQ(finished_call(end), 0);
        ASSERT_TRUE(a_owner->wait_done());
        EXPECT_EQ(a_owner->result(), 0);
        EXPECT_EQ(status(), zepbmr::SESS_INIT);
        break;
    }
    case Wait::reboot_for_release: {
        Blocker reboot([] { kern::kernel_restart_notify(kern::SYS_DOWN); });
        ASSERT_TRUE(eventually([&] { return command_queued(zepbmr::CMD_RELEASE); }));
        ASSERT_TRUE(reboot.sleeps(kern::TASK_UNINTERRUPTIBLE));
        reboot.signal();
        expect_sleeps_on(reboot, kern::TASK_UNINTERRUPTIBLE);
        ASSERT_NO_FATAL_FAILURE(answer_release());
        ASSERT_TRUE(reboot.wait_done()) << "the notifier did not return once the restore ended";
        EXPECT_EQ(status(), zepbmr::SESS_INIT);
        break;
    }
    default: break;
    }
}

TEST_P(RestoreSignals, TheWaitEndsAsItShouldAndANewAgentFinishesTheRestoreExactly)
{
    run(GetParam().wait);
    if (HasFatalFailure())
        return;
    ASSERT_NO_FATAL_FAILURE(kill_agent());
    expect_new_agent_finishes();
}

INSTANTIATE_TEST_SUITE_P(
    EveryWait, RestoreSignals,
    ::testing::Values(SignalCase{"ReaderWaitingForItsFetch", Wait::reader_for_fetch},
                      SignalCase{"WriterWaitingForItsFetch", Wait::writer_for_fetch},
                      SignalCase{"WriterWaitingForItsTurn", Wait::writer_for_turn},
                      SignalCase{"AgentReadWaitingForARequest", Wait::agent_read},
                      SignalCase{"MaintenanceWaitingForWork", Wait::agent_maintain},
                      SignalCase{"TakeWaitingForInit", Wait::take_for_init},
                      SignalCase{"ReleaseWaitingForTheAnswer", Wait::release_for_answer},
                      SignalCase{"ReleaseProcedureWaitingForAReader", Wait::release_for_users},
                      SignalCase{"RebootNotifierWaitingForTheRelease", Wait::reboot_for_release}),
    [](const ::testing::TestParamInfo<SignalCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace restorefaults
