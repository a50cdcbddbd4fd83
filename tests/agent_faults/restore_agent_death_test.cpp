// A live-restore agent that dies in the middle of its work, at every point of the restore
// driver's protocol: its reader and maintenance threads are killed where they are and its handle
// is closed, as a dying process's are.
//
// Closing the handle ends nothing: the restore stays in force with whatever the agent left in it
// (a request it read and never answered, a half-written answer, a command it was handed, a
// release or CMD_INIT waiting for an answer, a writer's units on the flush list, journal entries
// nobody collected). A new agent then finishes the restore exactly: it attaches to the session
// left in place and serves it (its first maintenance calls hand it the journal the dead agent
// left), or, when the restore ended before its sweep did, it resumes from the bitmaps the dead
// agent saved. Every acknowledged write is on the volume and in the agent's record of the blocks
// written; a reader whose request died with the agent fails with -5 rather than wait for an
// answer that never comes, and nothing of a half-written answer reaches a reader or the disk.
#include "restore_fault_fixture.h"

namespace restorefaults {
namespace {

// Where the agent is in its protocol when it dies.
enum class Point {
    init_queued,           // the take waits for CMD_INIT; no maintenance call made
    init_delivered,        // MAINTAIN_BEGIN handed over CMD_INIT; no MAINTAIN_END
    in_force,              // the restore in force, nothing in flight
    request_read,          // a reader's fetch read by the agent, not answered
    answer_short,          // ... answered with a write of 65536 bytes, which is refused
    answer_faulted,        // ... answered with a write whose ninth page cannot be read
    between_answers,       // two readers' fetches read, the first answered
    background_read,       // a fetch of the sweep read by the agent, not answered
    writer_turn,           // a writer's fetch answered: its backup block and its write wait on the flush list
    journal_undelivered,   // writes journalled since the last maintenance call
    release_pending,       // a release waits; its CMD_RELEASE not yet read
    release_delivered,     // the release's CMD_RELEASE handed over by MAINTAIN_BEGIN, not answered
};

struct DeathCase {
    const char *name;
    Point point;
};

class RestoreAgentDeath : public RestoreFaultTest, public ::testing::WithParamInterface<DeathCase> {
protected:
    void run_to(Point p);
    void expect_outcome(Point p);

    Blocker *first = nullptr;    // the readers or the writer the point leaves waiting
    Blocker *second = nullptr;
};

void RestoreAgentDeath::run_to(Point p)
{
    if (p == Point::init_queued || p == Point::init_delivered) {
        ASSERT_NO_FATAL_FAILURE(start_take());
        if (p == Point::init_delivered) {
            readbuf cmd{};
            ASSERT_EQ(maintain(&cmd), 0);
            ASSERT_EQ(cmd.start_pos, zepbmr::CMD_INIT);
        }
        return;
    }
    ASSERT_NO_FATAL_FAILURE(take_restore());
    switch (p) {
    case Point::request_read:
    case Point::answer_short:
    case Point::answer_faulted: {
        first = &start_read(U1);
        const readbuf rq = read_request();
        ASSERT_EQ(rq.start_pos, U1 * BLOCK_SIZE);
        if (p == Point::answer_short) {
            EXPECT_EQ(answer_with(rq, image_block(U1), BLOCK_SIZE), -1) << "a short answer was taken";
        } else if (p == Point::answer_faulted) {
            // The header is the answer's first user copy, its pages the next sixteen.
            kern::fail_user_copy_nth(10);
            EXPECT_EQ(answer_with(rq, image_block(U1)), 4096) << "the faulted page's bytes are the result";
            kern::clear_user_faults();
        }
        settle();
        EXPECT_TRUE(first->sleeps(kern::TASK_UNINTERRUPTIBLE)) << "the reader did not wait on for its block";
        break;
    }
    case Point::between_answers: {
        first = &start_read(U1);
        const readbuf rq1 = read_request();
        second = &start_read(U2);
        const readbuf rq2 = read_request();
        ASSERT_EQ(rq1.start_pos, U1 * BLOCK_SIZE);
        ASSERT_EQ(rq2.start_pos, U2 * BLOCK_SIZE);
        ASSERT_TRUE(answer(rq1, image_block(U1)));
        ASSERT_TRUE(first->wait_done());
        EXPECT_EQ(first->result(), 0);
        break;
    }
    case Point::background_read: {
        ASSERT_EQ(set_autorecovery(a_fd.get(), 1), 0);
        readbuf cmd{};
        ASSERT_EQ(maintain(&cmd, -1, 2), ZEP_EAGAIN) << "the sweep's first fetch";
        EXPECT_EQ(read_request().start_pos, RESTORED * BLOCK_SIZE);
        break;
    }
    case Point::writer_turn: {
        first = &start_write(U1, 0x71);
        ASSERT_TRUE(answer(read_request(), image_block(U1)));
        ASSERT_TRUE(eventually([&] { return session()->bu_flush_head.load() != nullptr; }));
        settle();
        EXPECT_FALSE(first->done()) << "the write went past its turn";
        break;
    }
    case Point::journal_undelivered:
        ASSERT_NO_FATAL_FAILURE(write_settled(R2, 0x22));
        ASSERT_NO_FATAL_FAILURE(write_settled(R1, 0x23));
        break;
    case Point::release_pending:
        ASSERT_NO_FATAL_FAILURE(start_release());
        break;
    case Point::release_delivered: {
        ASSERT_NO_FATAL_FAILURE(start_release());
        readbuf cmd{};
        ASSERT_EQ(maintain(&cmd), 0);
        ASSERT_EQ(cmd.start_pos, zepbmr::CMD_RELEASE);
        EXPECT_NE(cmd.buf, 0u) << "the release's token";
        break;
    }
    default: break;
    }
}

// What the new agent made of what the dead one left. Only a release the dead agent asked for
// ends the restore before its sweep; otherwise the new agent finishes on the session in place.
void RestoreAgentDeath::expect_outcome(Point p)
{
    if (p != Point::background_read) {
        EXPECT_EQ(finished_in_place, p != Point::release_pending);
    }
    switch (p) {
    case Point::init_queued:
    case Point::init_delivered:
        ASSERT_TRUE(a_owner);
        EXPECT_EQ(a_owner->result(), 0) << "the take did not get the new agent's answer to CMD_INIT";
        break;
    case Point::release_pending:
    case Point::release_delivered:
        ASSERT_TRUE(a_owner);
        EXPECT_EQ(a_owner->result(), 0) << "the release did not return once the restore ended";
        break;
    case Point::request_read:
    case Point::answer_short:
    case Point::answer_faulted:
        EXPECT_EQ(first->result(), ZEP_EIO) << "the reader whose request died with the agent";
        break;
    case Point::between_answers:
        EXPECT_EQ(second->result(), ZEP_EIO) << "the reader whose request died with the agent";
        break;
    case Point::writer_turn:
        EXPECT_EQ(first->result(), 0) << "the new agent did not write the waiting write";
        break;
    case Point::journal_undelivered:
        // The journal the dead agent never collected reaches the new agent.
        ASSERT_EQ(journal_known.size(), known_increment.size());
        EXPECT_TRUE(bit_test(journal_known, R2) && bit_test(journal_known, R1 + 1))
            << "written blocks missing from the journal the new agent collected";
        break;
    default: break;
    }
}

TEST_P(RestoreAgentDeath, TheRestoreStaysInForceAndANewAgentFinishesItExactly)
{
    const Point p = GetParam().point;
    run_to(p);
    if (HasFatalFailure())
        return;
    const std::uint32_t before = status();
    ASSERT_NO_FATAL_FAILURE(kill_agent());
    EXPECT_EQ(status(), before) << "the agent's death changed the session";
    EXPECT_EQ(status(), zepbmr::SESS_VOLRESTORE);

    // Once the restore is taken the volume serves its users while no agent is there: a restored
    // block is read and written at the disk.
    if (p != Point::init_queued && p != Point::init_delivered) {
        Blocker &r = start_read(R2);
        ASSERT_TRUE(r.wait_done()) << "a restored block waits for the agent";
        ASSERT_NO_FATAL_FAILURE(write_settled(R1 + 1, 0x31));
    }

    // The sweep's fetch the dead agent took is never answered, and the restore's count of
    // fetches on their way never comes down: should the restore not end, the new agent saves
    // the driver's bitmaps, releases it and resumes from the save.
    const std::function<void()> on_stall = p == Point::background_read ? std::function<void()>([] {}) : nullptr;
    ASSERT_NO_FATAL_FAILURE(expect_new_agent_finishes(on_stall));
    expect_outcome(p);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPoint, RestoreAgentDeath,
    ::testing::Values(DeathCase{"InitQueued", Point::init_queued}, DeathCase{"InitDelivered", Point::init_delivered},
                      DeathCase{"InForce", Point::in_force}, DeathCase{"RequestRead", Point::request_read},
                      DeathCase{"AnswerShort", Point::answer_short}, DeathCase{"AnswerFaulted", Point::answer_faulted},
                      DeathCase{"BetweenAnswers", Point::between_answers},
                      DeathCase{"BackgroundFetchRead", Point::background_read}, DeathCase{"WriterTurn", Point::writer_turn},
                      DeathCase{"JournalUndelivered", Point::journal_undelivered},
                      DeathCase{"ReleasePending", Point::release_pending},
                      DeathCase{"ReleaseDelivered", Point::release_delivered}),
    [](const ::testing::TestParamInfo<DeathCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace restorefaults
