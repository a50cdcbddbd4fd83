// Signals sent to threads asleep in each of the snapshot driver's waits.
//
// The one interruptible wait of the driver's calls is the data channel's wait for a message: a
// signal ends it with -4 and changes nothing (the next read gets the message). Every other wait
// sleeps through signals: the wait of a snapshot read or GET_DATA for the agent's data and for the
// request slot, a writer held by a full queue, a copy-before-write read of the disk, a command
// waiting for the session's command semaphore; they end when what they wait for happens, with
// the right data. The session's own threads ignore signals. Each time the session is left as it
// was, and a new agent's backups afterwards restore exactly.
#include "fault_fixture.h"

namespace agentfaults {
namespace {

enum class Wait {
    message_no_snapshot,     // data-channel read, no snapshot
    message_in_snapshot,     // data-channel read, live snapshot, empty queue
    get_data_for_data,       // GET_DATA waiting for the agent to send a block back
    snapshot_read_for_data,  // snapshot-device read waiting for the same
    snapshot_read_for_slot,  // snapshot-device read waiting for the request slot
    writer_for_room,         // writer held by a full queue
    writer_disk_read,        // writer whose copy-before-write read of the disk is in flight
    take_for_semaphore,      // take waiting for a GET_DATA to leave the command semaphore
    release_for_semaphore,   // release waiting the same way
    session_threads,         // the session's submit and request threads, idle
};

struct SignalCase {
    const char *name;
    Wait wait;
};

constexpr std::uint64_t B1 = 10, B2 = 11, B3 = 12;

class Signals : public FaultTest, public ::testing::WithParamInterface<SignalCase> {
protected:
    void attach()
    {
        installer = open_ctl();
        worker = open_ctl();
        ASSERT_EQ(install(installer), ZEP_EEXIST);
        ASSERT_EQ(init(worker), 0);
    }

    void take_and_read_notice()
    {
        ASSERT_EQ(take(worker, &vi), 0);
        ASSERT_TRUE(is_notice(read_msg(worker), zepctl::MSG_SNAPSHOT_TAKEN));
    }

    // Block b is preserved and taken by the agent, so the snapshot needs it back from the agent.
    Bytes preserve_and_take(std::uint64_t b)
    {
        const Bytes old = block_now(b);
        EXPECT_EQ(write_block(PART, b, static_cast<std::uint8_t>(b)), 0);
        EXPECT_TRUE(is_block_msg(read_msg(worker), b));
        EXPECT_TRUE(read_unit(worker) == old);
        return old;
    }

    // The agent answers the data request for block b with its contents.
    void answer_request(std::uint64_t b, const Bytes &contents)
    {
        ASSERT_TRUE(eventually([&] { return request_pending_for(b); }));
        ASSERT_TRUE(is_request_msg(read_msg(worker), b));
        ASSERT_EQ(answer(worker, contents), 0);
    }

    // A signalled call that must sleep on: still asleep in the same state after a while.
    static void expect_sleeps_on(const Blocker &b, long state)
    {
        settle();
        EXPECT_FALSE(b.done()) << "the signal ended a wait that sleeps through signals (result " << b.result() << ")";
        EXPECT_TRUE(b.sleeps(state));
    }

    // A GET_DATA for B1 asleep waiting for the agent's data, holding the command semaphore.
    std::unique_ptr<Blocker> get_data_waiting(Bytes *old)
    {
        *old = preserve_and_take(B1);
        auto g = start_get_data(installer, B1);
        EXPECT_TRUE(eventually([&] { return request_pending_for(B1); }));
        EXPECT_TRUE(g->sleeps(kern::TASK_UNINTERRUPTIBLE));
        return g;
    }

    void run(Wait w);

    int installer = -1, worker = -1;
    zepctl::volinfo vi{};
};

void Signals::run(Wait w)
{
    switch (w) {
    case Wait::message_no_snapshot:
    case Wait::message_in_snapshot: {
        if (w == Wait::message_in_snapshot)
            take_and_read_notice();
        const std::uint32_t status = session_status();
        auto r = std::make_unique<Blocker>(sizeof(zepctl::readbuf),
                                           [fd = worker](Bytes &buf) { return kern::sys_read(fd, buf.data(), buf.size()); });
        ASSERT_TRUE(r->sleeps(kern::TASK_INTERRUPTIBLE));
        r->signal();
        ASSERT_TRUE(r->wait_done()) << "the signal did not end the wait for a message";
        EXPECT_EQ(r->result(), ZEP_EINTR);
        EXPECT_EQ(session_status(), status);
        EXPECT_EQ(request_status(), zepctl::REQ_IDLE);
        // Nothing was lost: the next message is there for the next read.
        if (w == Wait::message_no_snapshot) {
            ASSERT_EQ(take(worker, &vi), 0);
            EXPECT_TRUE(is_notice(read_msg(worker), zepctl::MSG_SNAPSHOT_TAKEN));
        } else {
            const Bytes old = block_now(B1);
            ASSERT_EQ(write_block(PART, B1, 1), 0);
            ASSERT_TRUE(is_block_msg(read_msg(worker), B1));
            EXPECT_TRUE(read_unit(worker) == old);
        }
        break;
    }
    case Wait::get_data_for_data:
    case Wait::snapshot_read_for_data: {
        take_and_read_notice();
        const Bytes old = preserve_and_take(B1);
        auto r = w == Wait::get_data_for_data ? start_get_data(installer, B1) : start_snapshot_read(vi.zepssbd_minor, B1);
        ASSERT_TRUE(eventually([&] { return request_pending_for(B1); }));
        ASSERT_TRUE(r->sleeps(kern::TASK_UNINTERRUPTIBLE));
        r->signal();
        expect_sleeps_on(*r, kern::TASK_UNINTERRUPTIBLE);
        answer_request(B1, old);
        ASSERT_TRUE(r->wait_done());
        EXPECT_EQ(r->result(), w == Wait::get_data_for_data ? static_cast<long>(BLOCK_SIZE) : 0L);
        EXPECT_TRUE(r->buf == old);
        break;
    }
    case Wait::snapshot_read_for_slot: {
        take_and_read_notice();
        const Bytes old1 = preserve_and_take(B1);
        const Bytes old2 = preserve_and_take(B2);
        auto first = start_snapshot_read(vi.zepssbd_minor, B1);
        ASSERT_TRUE(eventually([&] { return request_pending_for(B1); }));
        auto second = start_snapshot_read(vi.zepssbd_minor, B2);
        ASSERT_TRUE(second->sleeps(kern::TASK_UNINTERRUPTIBLE));
        second->signal();
        expect_sleeps_on(*second, kern::TASK_UNINTERRUPTIBLE);
        EXPECT_TRUE(request_pending_for(B1));
        answer_request(B1, old1);
        answer_request(B2, old2);
        ASSERT_TRUE(first->wait_done());
        ASSERT_TRUE(second->wait_done());
        EXPECT_EQ(first->result(), 0);
        EXPECT_EQ(second->result(), 0);
        EXPECT_TRUE(first->buf == old1);
        EXPECT_TRUE(second->buf == old2);
        break;
    }
    case Wait::writer_for_room: {
        set_paras(2, 0, 0);
        take_and_read_notice();
        const Bytes old1 = block_now(B1), old2 = block_now(B2), old3 = block_now(B3);
        ASSERT_EQ(write_block(PART, B1, 1), 0);
        ASSERT_EQ(write_block(PART, B2, 2), 0);
        auto writer = start_write(B3, 3);
        settle();
        ASSERT_FALSE(writer->done()) << "a writer went past a full queue";
        writer->signal();
        settle();
        EXPECT_FALSE(writer->done()) << "the signal let a writer past a full queue";
        EXPECT_EQ(bu_count(), 2);
        ASSERT_TRUE(is_block_msg(read_msg(worker), B1));
        EXPECT_TRUE(read_unit(worker) == old1);
        ASSERT_TRUE(writer->wait_done());
        EXPECT_EQ(writer->result(), 0);
        ASSERT_TRUE(is_block_msg(read_msg(worker), B2));
        EXPECT_TRUE(read_unit(worker) == old2);
        ASSERT_TRUE(is_block_msg(read_msg(worker), B3));
        EXPECT_TRUE(read_unit(worker) == old3);
        break;
    }
    case Wait::writer_disk_read: {
        take_and_read_notice();
        const Bytes old = block_now(B1);
        const kern::sector_t first = part_start(PART) + B1 * (BLOCK_SIZE / 512);
        disk->hold_completions_if([first](const kern::bio *b) {
            return kern::bio_op(b) == kern::REQ_OP_READ && b->bi_iter.bi_sector == first;
        });
        auto writer = start_write(B1, 1);
        const bool held = disk->wait_held(1);
        EXPECT_TRUE(held) << "the copy-before-write read never reached the disk";
        if (held) {
            EXPECT_TRUE(writer->sleeps(kern::TASK_UNINTERRUPTIBLE));
            writer->signal();
            expect_sleeps_on(*writer, kern::TASK_UNINTERRUPTIBLE);
        }
        disk->hold_completions(false);
        disk->release_held();
        ASSERT_TRUE(writer->wait_done());
        EXPECT_EQ(writer->result(), 0);
        EXPECT_EQ(session_status(), zepctl::SESS_SNAPSHOT);
        ASSERT_TRUE(is_block_msg(read_msg(worker), B1));
        EXPECT_TRUE(read_unit(worker) == old);
        break;
    }
    case Wait::take_for_semaphore:
    case Wait::release_for_semaphore: {
        take_and_read_notice();
        Bytes old;
        auto get = get_data_waiting(&old);
        const bool is_take = w == Wait::take_for_semaphore;
        auto cmd = std::make_unique<Blocker>(0, [this, is_take](Bytes &) {
            zepctl::volinfo again{};
            return is_take ? take(worker, &again) : release(worker, zepctl::RESULT_BACKUP_FAILED);
        });
        ASSERT_TRUE(cmd->sleeps(kern::TASK_UNINTERRUPTIBLE));
        cmd->signal();
        expect_sleeps_on(*cmd, kern::TASK_UNINTERRUPTIBLE);
        answer_request(B1, old);
        ASSERT_TRUE(get->wait_done());
        EXPECT_EQ(get->result(), static_cast<long>(BLOCK_SIZE));
        EXPECT_TRUE(get->buf == old);
        ASSERT_TRUE(cmd->wait_done());
        // The take finds the live snapshot; the release ends it.
        EXPECT_EQ(cmd->result(), is_take ? ZEP_EEXIST : 0L);
        EXPECT_EQ(session_status(), is_take ? zepctl::SESS_SNAPSHOT : zepctl::SESS_TRACKING);
        break;
    }
    case Wait::session_threads: {
        zepctl::sess_ctl *ctl = zepctl::ctl_of(session());
        for (kern::task_struct *t : {ctl->sess_submit_task, ctl->sess_request_task}) {
            ASSERT_TRUE(eventually([&] { return t->state.load() == kern::TASK_INTERRUPTIBLE; }));
            kern::send_sig(SIGINT, t, 0);
        }
        settle();
        EXPECT_FALSE(ctl->sess_submit_task->exited.load());
        EXPECT_FALSE(ctl->sess_request_task->exited.load());
        // The submit thread still serves copy-before-write reads (those it hands down while
        // another driver's hook sits above ours).
        take_and_read_notice();
        const Bytes old = block_now(B1);
        testsupport::place_other_hook(disk->queue());
        ASSERT_EQ(write_block(PART, B1, 1), 0);
        EXPECT_GT(testsupport::other_hook_submit_thread_reads(), 0) << "the read did not go through the submit thread";
        testsupport::set_queue_fn(disk->queue(), testsupport::other_hook_next());
        ASSERT_TRUE(is_block_msg(read_msg(worker), B1));
        EXPECT_TRUE(read_unit(worker) == old);
        break;
    }
    }
}

TEST_P(Signals, TheWaitEndsAsSpecifiedAndTheNextAgentsBackupsRestoreExactly)
{
    make_chain();
    attach();
    run(GetParam().wait);
    if (HasFatalFailure())
        return;
    // The agent ends its cycle as failed and leaves.
    if (session_status() == zepctl::SESS_SNAPSHOT) {
        EXPECT_EQ(release(worker, zepctl::RESULT_BACKUP_FAILED), 0);
    }
    EXPECT_EQ(session_status(), zepctl::SESS_TRACKING);
    close_handle(worker);
    close_handle(installer);
    ASSERT_EQ(write_block(PART, 40, 0x40), 0);
    expect_new_agent_backs_up(Next::incremental);
}

INSTANTIATE_TEST_SUITE_P(
    EveryWait, Signals,
    ::testing::Values(SignalCase{"MessageWithoutSnapshot", Wait::message_no_snapshot},
                      SignalCase{"MessageInSnapshot", Wait::message_in_snapshot},
                      SignalCase{"GetDataWaitingForData", Wait::get_data_for_data},
                      SignalCase{"SnapshotReadWaitingForData", Wait::snapshot_read_for_data},
                      SignalCase{"SnapshotReadWaitingForSlot", Wait::snapshot_read_for_slot},
                      SignalCase{"WriterWaitingForRoom", Wait::writer_for_room},
                      SignalCase{"WriterWaitingForDiskRead", Wait::writer_disk_read},
                      SignalCase{"TakeWaitingForSemaphore", Wait::take_for_semaphore},
                      SignalCase{"ReleaseWaitingForSemaphore", Wait::release_for_semaphore},
                      SignalCase{"SessionThreads", Wait::session_threads}),
    [](const ::testing::TestParamInfo<SignalCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace agentfaults
