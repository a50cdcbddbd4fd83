// Teardown of a session in full use: a writer on the volume, a reader of the snapshot device
// checking what it reads against the volume's contents at the snapshot instant, and an agent
// serving the data channel (blocked in read whenever there is nothing to do), while the
// session is uninstalled, exited or closed. Everything must end, in bounded time, with no
// failed write, no wrong snapshot data and nothing left behind.

#include "dev_fixture.h"
#include "tests/support/kept_blocks.h"

namespace devtest {
namespace {

constexpr std::uint64_t BLOCKS = 32;   // the part of the volume the writer and the reader use

// The agent: drains preserved blocks into its store and answers data requests from it, over the
// control device, until a read tells it the session is gone.
class channel_agent {
public:
    channel_agent(int fd, std::function<void()> on_end)
        : fd_(fd), on_end_(std::move(on_end)), thread_([this] { run(); })
    {
    }

    void finish_within(std::chrono::milliseconds limit) { thread_.finish_within(limit, "agent"); }
    long end_result() const { return end_result_; }
    long reads() const { return reads_; }

private:
    void run()
    {
        for (;;) {
            readbuf msg{};
            const ssize_t n = kern::sys_read(fd_, &msg, sizeof(msg));
            if (n < 0) {
                end_result_ = n;
                break;
            }
            reads_++;
            if (n != static_cast<ssize_t>(sizeof(msg)))
                continue;
            store_.serve(
                msg, [this](void *buf, std::size_t len) { return kern::sys_read(fd_, buf, len); },
                [this](const void *buf, std::size_t len) { return kern::sys_write(fd_, buf, len); });
        }
        if (on_end_)
            on_end_();
    }

    int fd_;
    std::function<void()> on_end_;
    std::atomic<long> end_result_{0};
    std::atomic<long> reads_{0};
    testsupport::kept_blocks store_;
    bounded_thread thread_;
};

enum class teardown {
    uninstall_no_worker,        // the agent reads on the installing handle; another handle uninstalls
    uninstall_then_worker_exit, // the agent is the worker; uninstall, then the agent's exit
    worker_closed_while_reading // the agent is the worker, its descriptor closed under its read
};

class TeardownUnderLoad : public DevTest, public ::testing::WithParamInterface<teardown> {};

TEST_P(TeardownUnderLoad, EverythingEndsAndNothingIsLeft)
{
    const teardown how = GetParam();
    // Contents at the snapshot instant: a pattern per block.
    std::vector<std::uint8_t> original(BLOCKS * BLOCK);
    for (std::size_t i = 0; i < original.size(); ++i)
        original[i] = static_cast<std::uint8_t>((i / 4096) * 31 + i % 251);
    ASSERT_TRUE(disk->write_raw(P1_START * 512, original.data(), original.size()));

    const int installer = open_ctl();
    ASSERT_EQ(install(installer, 1), 0);
    int agent_fd = installer;
    if (how != teardown::uninstall_no_worker) {
        agent_fd = open_ctl();
        ASSERT_EQ(init(agent_fd, 1), 0);
    }
    volinfo out{};
    ASSERT_EQ(take(agent_fd, 1, ZEPCTL_IOC_TAKE_SNAPSHOT, &out), 0);
    ASSERT_NE(out.zepssbd_minor, 0u);

    std::atomic<long> exit_result{1};
    channel_agent agent(agent_fd, [&] {
        if (how == teardown::uninstall_then_worker_exit)
            exit_result = ioc(agent_fd, ZEPCTL_IOC_EXIT_DEV);
    });

    // The snapshot reader: every read that succeeds returns the contents at the snapshot
    // instant; it stops at the first failure (the snapshot is gone) and closes the device.
    kern::block_device *snapdev = kern::blkdev_get_by_dev(kern::MKDEV(zepssbd_major, out.zepssbd_minor),
                                                          kern::FMODE_READ, nullptr);
    ASSERT_FALSE(kern::IS_ERR_OR_NULL(snapdev));
    std::atomic<long> good_reads{0}, wrong_reads{0};
    bounded_thread reader([&] {
        std::vector<std::uint8_t> buf(BLOCK);
        for (std::uint64_t i = 0;; ++i) {
            const std::uint64_t b = (i * 13) % BLOCKS;
            if (kern::blkdev_rw_sync(snapdev, kern::REQ_OP_READ, b * 128, buf.data(), BLOCK) != 0)
                break;
            if (std::memcmp(buf.data(), original.data() + b * BLOCK, BLOCK) != 0)
                wrong_reads++;
            good_reads++;
        }
        kern::blkdev_put(snapdev, kern::FMODE_READ);
    });

    // The writer changes the blocks the reader reads, before, during and after the teardown.
    std::atomic<bool> stop_writing{false};
    std::atomic<long> writes{0}, write_errors{0};
    bounded_thread writer([&] {
        std::vector<std::uint8_t> data(8192);
        for (std::uint64_t i = 0; !stop_writing; ++i) {
            std::memset(data.data(), static_cast<int>(i), data.size());
            if (write_part(1, ((i * 5) % BLOCKS) * 128 + (i % 8) * 16, data.data(), data.size()) != 0)
                write_errors++;
            writes++;
        }
    });

    ASSERT_TRUE(eventually([&] { return writes >= 40 && good_reads >= 20; }));
    // Let the agent block in read: it drains the queue faster than the writer fills it.
    ASSERT_TRUE(eventually([&] { return agent.reads() >= 1; }));

    std::atomic<long> uninstall_result{1};
    switch (how) {
    case teardown::uninstall_no_worker: {
        const int other = open_ctl();
        ASSERT_EQ(install(other, 1), -17);
        bounded_thread uninstaller([&] { uninstall_result = ioc(other, ZEPCTL_IOC_UNINSTALL_DEV); });
        uninstaller.finish_within(10s, "uninstall");
        break;
    }
    case teardown::uninstall_then_worker_exit:
        uninstall_result = ioc(installer, ZEPCTL_IOC_UNINSTALL_DEV);
        break;
    case teardown::worker_closed_while_reading: {
        // The descriptor goes at once; the handle's release waits for the read in progress.
        ASSERT_EQ(close_ctl(agent_fd), 0);
        EXPECT_NE(find_session(1), nullptr);
        uninstall_result = ioc(installer, ZEPCTL_IOC_UNINSTALL_DEV);
        break;
    }
    }
    EXPECT_EQ(uninstall_result.load(), 0);

    agent.finish_within(10s);
    reader.finish_within(10s, "snapshot reader");
    // The session is gone once its last user has left.
    ASSERT_TRUE(eventually([&] { return session_count() == 0; }));
    EXPECT_EQ(queue_fn(disk->queue()), orig_fn);
    const long at_end = writes;
    ASSERT_TRUE(eventually([&] { return writes >= at_end + 5; }));
    stop_writing = true;
    writer.finish_within(10s, "writer");

    EXPECT_LT(agent.end_result(), 0);
    if (how == teardown::uninstall_then_worker_exit) {
        EXPECT_EQ(exit_result.load(), 0);
    }
    EXPECT_EQ(write_errors.load(), 0);
    EXPECT_EQ(wrong_reads.load(), 0);
    EXPECT_GT(good_reads.load(), 0);
    EXPECT_FALSE(snapshot_device_exists(zepssbd_major, out.zepssbd_minor));
    // The writes reached the disk.
    std::vector<std::uint8_t> now(BLOCKS * BLOCK);
    ASSERT_TRUE(disk->read_raw(P1_START * 512, now.data(), now.size()));
    EXPECT_NE(now, original);
}

// A write held because the agent's queue is full is released by the teardown and reaches the
// disk; the teardown does not wait for the agent to drain the queue.
// An agent asleep in read on an idle session wakes up when the session is stopped, whichever
// way the teardown comes.
TEST_P(TeardownUnderLoad, AnAgentAsleepInReadWakesUp)
{
    const teardown how = GetParam();
    const int installer = open_ctl();
    ASSERT_EQ(install(installer, 1), 0);
    int agent_fd = installer;
    if (how != teardown::uninstall_no_worker) {
        agent_fd = open_ctl();
        ASSERT_EQ(init(agent_fd, 1), 0);
    }
    bounded_thread agent([&] {
        readbuf msg{};
        return kern::sys_read(agent_fd, &msg, sizeof(msg));
    });
    // Nothing to read on a session with no snapshot: the agent sleeps.
    ASSERT_TRUE(agent.sleeps(kern::TASK_INTERRUPTIBLE));
    EXPECT_FALSE(agent.done());

    switch (how) {
    case teardown::uninstall_no_worker: {
        const int other = open_ctl();
        ASSERT_EQ(install(other, 1), -17);
        EXPECT_EQ(ioc(other, ZEPCTL_IOC_UNINSTALL_DEV), 0);
        break;
    }
    case teardown::uninstall_then_worker_exit:
        EXPECT_EQ(ioc(installer, ZEPCTL_IOC_UNINSTALL_DEV), 0);
        break;
    case teardown::worker_closed_while_reading:
        ASSERT_EQ(close_ctl(agent_fd), 0);
        EXPECT_EQ(ioc(installer, ZEPCTL_IOC_UNINSTALL_DEV), 0);
        break;
    }
    agent.finish_within(10s, "agent asleep in read");
    EXPECT_EQ(agent.result(), -4);
    if (how == teardown::uninstall_then_worker_exit) {
        EXPECT_EQ(find_session(1)->status.load(), SESS_STOPPED);
        EXPECT_EQ(ioc(agent_fd, ZEPCTL_IOC_EXIT_DEV), 0);
    }
    EXPECT_EQ(session_count(), 0u);
}

// A GET_DATA that waits for the agent to send a block back is a user like any other: an
// uninstall ends its wait instead of waiting for the agent's 600-second time-out.
class WaitingCommand : public DevTest {};

TEST_F(WaitingCommand, UninstallEndsAGetDataWaitingForTheAgent)
{
    const int installer = open_ctl();
    const int worker = open_ctl();
    ASSERT_EQ(install(installer, 1), 0);
    ASSERT_EQ(init(worker, 1), 0);
    session *s = find_session(1);
    ASSERT_EQ(take(worker, 1), 0);
    readbuf msg{};
    ASSERT_EQ(kern::sys_read(worker, &msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));   // notice
    // Block 5 changes; its old contents go to the agent, which keeps them.
    ASSERT_EQ(touch_block(1, 5), 0);
    ASSERT_EQ(g_bu_count.load(), 1);
    ASSERT_EQ(kern::sys_read(worker, &msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));
    ASSERT_EQ(msg.start_pos, 5u * BLOCK);
    std::vector<std::uint8_t> block(BLOCK);
    ASSERT_EQ(kern::sys_read(worker, block.data(), BLOCK), static_cast<ssize_t>(BLOCK));

    // GET_DATA of block 5 now needs the agent, which does not answer.
    std::vector<std::uint8_t> data(BLOCK);
    readbuf rb{5 * BLOCK, static_cast<std::uint32_t>(BLOCK), {}, uarg(data.data())};
    std::atomic<long> get_result{1};
    bounded_thread getter([&] { get_result = ioc(worker, ZEPCTL_IOC_GET_DATA, &rb); });
    ASSERT_TRUE(eventually([&] { return s->core->request_status.load() == REQ_PENDING; }));

    std::atomic<long> uninstall_result{1};
    bounded_thread uninstaller([&] { uninstall_result = ioc(installer, ZEPCTL_IOC_UNINSTALL_DEV); });
    const bool prompt = eventually([&] { return uninstaller.done(); }, 2s);
    EXPECT_TRUE(prompt) << "uninstall waits for GET_DATA, which waits up to 600 s for the agent";
    if (!prompt) {
        // Let the agent's time-out pass so that everything can end.
        kern::clock_advance(150000 + 1);
    }
    uninstaller.finish_within(10s, "uninstall");
    getter.finish_within(10s, "GET_DATA");
    EXPECT_EQ(uninstall_result.load(), 0);
    EXPECT_LT(get_result.load(), 0);
    EXPECT_EQ(s->status.load(), SESS_STOPPED);
    EXPECT_EQ(ioc(worker, ZEPCTL_IOC_EXIT_DEV), 0);
    EXPECT_EQ(session_count(), 0u);
}

class FullQueue : public DevTest {};

TEST_F(FullQueue, AWriteHeldByItIsReleasedByTheTeardown)
{
    const int installer = open_ctl();
    const int paras = open_ctl();
    ASSERT_EQ(install(installer, 1), 0);
    ASSERT_EQ(set_paras(paras, 2, 0, 0), 0);
    ASSERT_EQ(take(installer, 1), 0);
    readbuf msg{};
    ASSERT_EQ(kern::sys_read(installer, &msg, sizeof(msg)), static_cast<ssize_t>(sizeof(msg)));   // agent alive
    ASSERT_EQ(touch_block(1, 0), 0);
    ASSERT_EQ(touch_block(1, 1), 0);
    ASSERT_EQ(g_bu_count.load(), 2);

    std::atomic<int> held_result{1};
    bounded_thread held([&] { held_result = touch_block(1, 2, 0x77); });
    // It stays held while nothing drains the queue.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(held.done());

    const int other = open_ctl();
    ASSERT_EQ(install(other, 1), -17);
    std::atomic<long> result{1};
    bounded_thread uninstaller([&] { result = ioc(other, ZEPCTL_IOC_UNINSTALL_DEV); });
    uninstaller.finish_within(10s, "uninstall");
    held.finish_within(10s, "held write");
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(held_result.load(), 0);
    std::vector<std::uint8_t> raw(4096);
    ASSERT_TRUE(disk->read_raw((P1_START + 256) * 512, raw.data(), raw.size()));
    EXPECT_EQ(raw[0], 0x77);
    EXPECT_EQ(session_count(), 0u);
    EXPECT_EQ(g_bu_count.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, TeardownUnderLoad,
                         ::testing::Values(teardown::uninstall_no_worker, teardown::uninstall_then_worker_exit,
                                           teardown::worker_closed_while_reading),
                         [](const ::testing::TestParamInfo<teardown> &info) {
                             switch (info.param) {
                             case teardown::uninstall_no_worker: return std::string("UninstallWithNoWorker");
                             case teardown::uninstall_then_worker_exit: return std::string("UninstallThenWorkerExit");
                             case teardown::worker_closed_while_reading: return std::string("WorkerClosedWhileReading");
                             }
                             return std::string("unknown");
                         });

}  // namespace
}  // namespace devtest
