// The agent's data channel: the messages a 24-byte read returns and their order, taking queued
// blocks, data requests and the request slot, get_data, and the flow control of the queue.
#include <chrono>
#include <functional>
#include <string>

#include "kern/time.h"
#include "zep_fixture.h"

namespace zeptest {
namespace {

// The partition starts at sector 256 and holds 16 blocks of 128 sectors, which is 2048 sectors or
// 1048576 bytes. Block numbers in the tests therefore run from 0 to 15, and a raw disk access has
// to add PART_START itself.
constexpr kern::sector_t PART_START = 256;
constexpr kern::sector_t PART_SECTORS = 16 * 128;
constexpr std::uint64_t VOLUME_BYTES = PART_SECTORS * 512;

using testsupport::bounded_thread;
using testsupport::eventually;

// Long enough for a thread that is about to sleep to be asleep.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// The answer need not be the old data of the block: the tests that send this expect the reader to
// get exactly these bytes, which ties the result to the agent's write.
std::vector<std::uint8_t> agent_block(std::uint8_t seed)
{
    std::vector<std::uint8_t> v(BLOCK);
    fill_pattern(v, seed);
    return v;
}

// Gives each test a session on the small partition and plays the agent by hand through core_read
// and core_write, so that a test decides when each message, block and answer moves.
class Channel : public ZepTest {
protected:
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns only from that function; the macro makes this
        // one return as well, before a session is set up on a broken fixture.
        ASSERT_NO_FATAL_FAILURE(ZepTest::SetUp());
        s = session_on_partition(PART_START, PART_SECTORS);
        ASSERT_NE(s, nullptr);
    }

    // The read sleeps while there is nothing to report, so call this only where a message is due.
    // The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    readbuf next_msg()
    {
        readbuf m{};
        EXPECT_EQ(core_read(s, &m, sizeof(m)), 24);
        return m;
    }

    // A notice carries its code in start_pos, compared as a signed number. It has the same buf
    // mark as a data request, so only start_pos tells the two apart.
    static void expect_notice(const readbuf &m, std::int64_t which)
    {
        EXPECT_EQ(static_cast<std::int64_t>(m.start_pos), which);
        EXPECT_EQ(m.buflen, 65536u);
        EXPECT_EQ(m.buf, READBUF_CONTROL);
    }

    // A zero in buf marks a queued block. The position is in bytes from the start of the
    // partition: block 3 gives 196608.
    static void expect_block(const readbuf &m, std::uint64_t block)
    {
        EXPECT_EQ(m.start_pos, block * BLOCK);
        EXPECT_EQ(m.buflen, 65536u);
        EXPECT_EQ(m.buf, 0u);
    }

    // Differs from expect_block only in buf: the control mark means that the agent is to supply
    // the block, not to fetch it.
    static void expect_request(const readbuf &m, std::uint64_t block)
    {
        EXPECT_EQ(m.start_pos, block * BLOCK);
        EXPECT_EQ(m.buflen, 65536u);
        EXPECT_EQ(m.buf, READBUF_CONTROL);
    }

    // Reads the block from the raw disk, as it is at this moment. To get the data a snapshot
    // should keep, call it before the write. Block 3 is at (256 + 3 * 128) * 512 = byte 327680.
    std::vector<std::uint8_t> vol(std::uint64_t block)
    {
        std::vector<std::uint8_t> v(BLOCK);
        EXPECT_TRUE(disk->read_raw((PART_START + block * 128) * 512, v.data(), v.size()));
        return v;
    }

    // Changes only the first 4096 bytes of the block, yet the unit queued for it holds all 65536,
    // as the comparisons of take_block with vol show.
    void write_block(std::uint64_t block, std::uint8_t value)
    {
        std::vector<std::uint8_t> data(4096, value);
        ASSERT_EQ(write_dev(1, block * 128, data.data(), data.size()), 0);
    }

    // Removes the head of the queue. It works without reading the block's message first, and fails
    // with -22 if nothing is queued.
    std::vector<std::uint8_t> take_block()
    {
        std::vector<std::uint8_t> v(BLOCK);
        EXPECT_EQ(core_read(s, v.data(), BLOCK), 65536);
        return v;
    }

    // Preserves a block and lets the agent take it, so that the snapshot needs it back from the
    // agent. Expects the block to be the only one queued.
    std::vector<std::uint8_t> preserve_and_take(std::uint64_t block)
    {
        // Has to come before the write, which replaces this data on the disk.
        const auto old = vol(block);
        write_block(block, static_cast<std::uint8_t>(0xB0 + block));
        expect_block(next_msg(), block);
        EXPECT_EQ(take_block(), old);
        return old;
    }

    // A snapshot-device read on a bounded thread of its own, into its buffer.
    std::unique_ptr<bounded_thread> start_read(std::uint64_t sector, std::size_t len)
    {
        // The lambda runs on another thread after this function may have returned, so it holds
        // copies of the device and the sector and no references to this frame.
        const kern::dev_t dev = snapshot_dev(s);
        return std::make_unique<bounded_thread>(
            len, [dev, sector](std::vector<std::uint8_t> &buf) { return read_dev(dev, sector, buf.data(), buf.size()); });
    }

    static void finish(bounded_thread &r) { r.finish_within(std::chrono::seconds(5), "the snapshot read"); }

    bool request_pending_for(std::uint64_t block) { return testsupport::request_pending_for(s, block); }

    session *s = nullptr;
};

// ---- Messages ---------------------------------------------------------------------------

TEST_F(Channel, NoticesGoBeforeQueuedBlocksWhichComeInOrder)
{
    // The taken notice is left unread here, so the write to block 3 queues its unit behind a
    // notice that is still pending.
    take(s);
    const auto old3 = vol(3), old7 = vol(7);
    write_block(3, 0x33);
    expect_notice(next_msg(), MSG_SNAPSHOT_TAKEN);
    EXPECT_EQ(s->core->request_status, REQ_IDLE);

    std::vector<std::uint8_t> keep(s->zepbitmap_len, 0xFF);
    // Block 3 is already queued by now, and the flush notice still has to come out ahead of it.
    // Block 7 is written under an all-ones bitmap and is preserved all the same.
    ASSERT_EQ(set_exceptionbitmap(s, keep.data(), s->zepbitmap_len), 0);
    write_block(7, 0x77);
    expect_notice(next_msg(), MSG_FLUSH);
    EXPECT_EQ(s->core->flush_status, 0u);

    // A message announces the head block; only the 65536-byte read takes it.
    expect_block(next_msg(), 3);
    expect_block(next_msg(), 3);
    // Reading the message twice did not shorten the queue; the count drops by one with each
    // take_block.
    EXPECT_EQ(s->bu_count.load(), 2);
    EXPECT_EQ(take_block(), old3);
    EXPECT_EQ(s->bu_count.load(), 1);
    expect_block(next_msg(), 7);
    EXPECT_EQ(take_block(), old7);
    EXPECT_EQ(s->bu_count.load(), 0);
    std::vector<std::uint8_t> buf(BLOCK);
    EXPECT_EQ(core_read(s, buf.data(), BLOCK), -22);

    ASSERT_EQ(release(s, RESULT_BACKUP_DONE, 1), 0);
    expect_notice(next_msg(), MSG_SNAPSHOT_RELEASED);
    EXPECT_EQ(s->core->request_status, REQ_IDLE);

    // A release and a take before the agent reads leave only the newer notice.
    take(s);
    // The last argument follows the snapshots taken in this test: 1 for the first, 2 for the
    // second.
    ASSERT_EQ(release(s, RESULT_BACKUP_DONE, 2), 0);
    take(s);
    expect_notice(next_msg(), MSG_SNAPSHOT_TAKEN);
    EXPECT_EQ(s->core->request_status, REQ_IDLE);
    EXPECT_EQ(s->core->flush_status, 0u);
    EXPECT_EQ(s->bu_head.load(), nullptr);
}

// Where a pending data request goes among queued blocks, by the anticipatory depth.
struct precedence_case {
    const char *name;
    // Compared with the number of queued blocks: at or above this depth the queue goes first,
    // below it the request does. With 0 the request goes first whatever is queued.
    std::int32_t pre_depth;
    // Blocks are numbered from 10 up, so more than six would run past the last block, 15.
    std::uint64_t queued;
    bool request_first;
};

class Precedence : public Channel, public ::testing::WithParamInterface<precedence_case> {};

TEST_P(Precedence, DataRequestAmongQueuedBlocks)
{
    const precedence_case &c = GetParam();
    gbu_pre_queue_depth = c.pre_depth;
    take(s);
    expect_notice(next_msg(), MSG_SNAPSHOT_TAKEN);
    // Comes before the other writes because the helper expects its block to be alone in the queue.
    // With the copy of block 9 gone to the agent, the read below has to ask for it.
    preserve_and_take(9);
    std::vector<std::vector<std::uint8_t>> old;
    for (std::uint64_t i = 0; i < c.queued; ++i) {
        old.push_back(vol(10 + i));
        write_block(10 + i, 0x20);
    }
    auto reader = start_read(9 * 128, BLOCK);
    ASSERT_TRUE(eventually([&] { return request_pending_for(9); }));

    std::uint64_t next_queued = 0;
    // With depth 4 and four blocks queued, block 10 goes first. Taking it leaves three, which is
    // below the depth, so the next message is the request. With three queued from the start the
    // request goes at once.
    if (!c.request_first) {
        // Held back while the queue is at the anticipatory depth, also on a second read.
        expect_block(next_msg(), 10);
        expect_block(next_msg(), 10);
        EXPECT_EQ(take_block(), old[next_queued++]);
    }
    expect_request(next_msg(), 9);
    // Reading the message moves the request from pending to taken, and only then is the agent's
    // write accepted.
    EXPECT_EQ(s->core->request_status, REQ_TAKEN);
    EXPECT_FALSE(reader->done());
    const auto answer = agent_block(9);
    EXPECT_EQ(core_write(s, answer.data(), BLOCK), 0);
    EXPECT_TRUE(eventually([&] { return reader->done(); }));
    finish(*reader);
    EXPECT_EQ(reader->result(), 0);
    EXPECT_TRUE(reader->buf == answer);

    // Starts at 1 if block 10 was taken above and at 0 otherwise: the request overtook the
    // remaining blocks without dropping or reordering them.
    for (; next_queued < c.queued; ++next_queued) {
        expect_block(next_msg(), 10 + next_queued);
        EXPECT_EQ(take_block(), old[next_queued]);
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, Precedence,
                         ::testing::Values(precedence_case{"NoAnticipatoryDepth", 0, 2, true},
                                           precedence_case{"QueueAtTheDepth", 4, 4, false},
                                           precedence_case{"QueueBelowTheDepth", 4, 3, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Channel, RefusedTransfers)
{
    // One byte more than a block, so that the largest count tried below, 65537, stays inside the
    // buffer.
    std::vector<std::uint8_t> buf(BLOCK + 1);
    EXPECT_EQ(core_write(s, buf.data(), BLOCK), -22);   // no request buffer before a snapshot
    take(s);
    // The accepted counts are 24 and 65536. The values next to both are tried, and a refused read
    // must not use up the pending notice or end the snapshot.
    for (std::uint32_t count : {0u, 1u, 23u, 25u, 4096u, 65535u, 65537u})
        EXPECT_EQ(core_read(s, buf.data(), count), -22) << count;
    // A read of block size does not wait for a block as a 24-byte read waits for a message; it
    // fails at once.
    EXPECT_EQ(core_read(s, buf.data(), BLOCK), -22);     // nothing queued
    EXPECT_EQ(core_write(s, buf.data(), BLOCK), -22);    // no request was taken
    EXPECT_EQ(core_write(s, buf.data(), 4096), -22);
    EXPECT_EQ(core_read(nullptr, buf.data(), 24), -1);
    EXPECT_EQ(core_write(nullptr, buf.data(), BLOCK), -1);
    EXPECT_EQ(s->status, SESS_SNAPSHOT);

    // The agent gives the snapshot up.
    EXPECT_EQ(core_write(s, nullptr, BLOCK), 0);
    // A null buffer in a block-sized write ends the snapshot but not the session, which goes on
    // tracking changes.
    EXPECT_EQ(s->status, SESS_TRACKING);
    std::vector<std::uint8_t> data(BLOCK);
    EXPECT_EQ(read_dev(snapshot_dev(s), 0, data.data(), data.size()), -19) << "the snapshot can still be opened";
    // Preserving a block means reading its old data from the disk, so no reads during the write
    // show that nothing was preserved. The increment bit must still be set.
    disk->reset_counters();
    write_block(5, 0x55);
    EXPECT_EQ(disk->counters().reads, 0u) << "a write was still preserved";
    EXPECT_TRUE(increment_bit(s, 5));
}

// A copy to or from a bad agent address fails with -13 and leaves the message, the queued unit
// and the data request as they were.
TEST_F(Channel, FailedCopiesChangeNothing)
{
    // Must not be null: a block-sized write with a null buffer gives the snapshot up instead of
    // failing.
    void *const bad = reinterpret_cast<void *>(16);
    take(s);
    EXPECT_EQ(core_read(s, bad, 24), -13);
    expect_notice(next_msg(), MSG_SNAPSHOT_TAKEN);

    const auto old3 = vol(3);
    write_block(3, 0x33);
    EXPECT_EQ(core_read(s, bad, 24), -13);
    expect_block(next_msg(), 3);
    // The unit may leave the queue only once its data has been copied out, or the one copy of the
    // old block would be lost.
    EXPECT_EQ(core_read(s, bad, BLOCK), -13);
    EXPECT_EQ(s->bu_count.load(), 1);
    EXPECT_EQ(take_block(), old3);

    auto reader = start_read(3 * 128, BLOCK);
    ASSERT_TRUE(eventually([&] { return request_pending_for(3); }));
    EXPECT_EQ(core_read(s, bad, 24), -13);
    EXPECT_EQ(s->core->request_status, REQ_PENDING);
    expect_request(next_msg(), 3);
    EXPECT_EQ(core_write(s, bad, BLOCK), -13);
    // The request stays taken, so the same answer can be sent again from a good address, as is
    // done below.
    EXPECT_EQ(s->core->request_status, REQ_TAKEN) << "a failed copy lost the request";
    // Gives a reader that was woken by mistake the time to finish before the check.
    settle();
    EXPECT_FALSE(reader->done());
    EXPECT_EQ(core_write(s, old3.data(), BLOCK), 0);
    finish(*reader);
    EXPECT_EQ(reader->result(), 0);
    EXPECT_TRUE(reader->buf == old3);
}

TEST_F(Channel, SignalEndsTheWaitForAMessage)
{
    take(s);
    expect_notice(next_msg(), MSG_SNAPSHOT_TAKEN);
    std::atomic<kern::task_struct *> task{nullptr};
    // 1 means that the read has not returned yet; the results looked for here are 24 and negative
    // codes.
    std::atomic<int> ret{1};
    std::thread agent([&] {
        task = kern::current();
        readbuf m{};
        ret = core_read(s, &m, sizeof(m));
        // Clears the signal from the task before the thread ends.
        kern::flush_signals(kern::current());
    });
    // The signal needs the task pointer, which the thread publishes just before its read; the
    // settle after this lets it get from there into the sleep.
    ASSERT_TRUE(eventually([&] { return task.load() != nullptr; }));
    settle();
    EXPECT_EQ(ret, 1) << "the read returned with nothing to report";
    kern::send_sig(SIGINT, task, 1);
    // Without a signal that works, join would hang for good. The write queues a block, which gives
    // the sleeping read a message to return with.
    if (!eventually([&] { return ret != 1; })) {
        ADD_FAILURE() << "the signal did not end the wait";
        write_block(1, 1);   // gives the reader something to return
    }
    agent.join();
    EXPECT_EQ(ret, -4);
    EXPECT_EQ(s->core->request_status, REQ_IDLE);
    // An interrupted wait costs the agent only that read; the snapshot goes on.
    EXPECT_EQ(s->status, SESS_SNAPSHOT);
}

// ---- Data requests and the request slot --------------------------------------------------

TEST_F(Channel, ReadOfATakenBlockWaitsForTheAgentThenUsesTheBuffer)
{
    take(s);
    expect_notice(next_msg(), MSG_SNAPSHOT_TAKEN);
    preserve_and_take(5);

    auto first = start_read(5 * 128, BLOCK);
    ASSERT_TRUE(eventually([&] { return request_pending_for(5); }));
    expect_request(next_msg(), 5);
    settle();
    EXPECT_FALSE(first->done()) << "the read did not wait for the agent";
    const auto answer = agent_block(5);
    EXPECT_EQ(core_write(s, answer.data(), BLOCK), 0);
    EXPECT_TRUE(eventually([&] { return first->done(); }));
    finish(*first);
    EXPECT_EQ(first->result(), 0);
    EXPECT_TRUE(first->buf == answer);
    // The reader's side frees the slot in its own time, so the state is polled.
    EXPECT_TRUE(eventually([&] { return s->core->request_status == REQ_IDLE; }));

    // The buffer still holds block 5: no new request.
    auto second = start_read(5 * 128 + 8, 4096);
    // Waits for either outcome, so that a wrong second request shows at once; the next check tells
    // which one it was.
    EXPECT_TRUE(eventually([&] { return second->done() || request_pending_for(5); }));
    EXPECT_TRUE(second->done()) << "a second read of the block asked the agent again";
    finish(*second);
    EXPECT_EQ(second->result(), 0);
    // The read started 8 sectors into the block, which is 8 * 512 = 4096 bytes into the answer.
    EXPECT_TRUE(std::equal(second->buf.begin(), second->buf.end(), answer.begin() + 4096));
}

TEST_F(Channel, UnansweredRequestEndsAfter600Seconds)
{
    take(s);
    expect_notice(next_msg(), MSG_SNAPSHOT_TAKEN);
    preserve_and_take(5);
    auto reader = start_read(5 * 128, BLOCK);
    ASSERT_TRUE(eventually([&] { return request_pending_for(5); }));
    expect_request(next_msg(), 5);
    // The reader has to be in its timed wait before the clock moves, or the wait could be counted
    // from the later time.
    settle();

    // The clock runs at 250 ticks a second, so 600 s is 150000 ticks. 149000 ticks is 596 s, and
    // the 1001 added below bring it to 150001, just past the limit.
    kern::clock_advance(149000);
    settle();
    EXPECT_FALSE(reader->done()) << "the wait ended before 600 s";
    kern::clock_advance(1001);
    EXPECT_TRUE(eventually([&] { return reader->done(); }));
    finish(*reader);
    EXPECT_EQ(reader->result(), -5);
    EXPECT_TRUE(kern::log_contains("_prepare_data: Time out or snapshot is invalid when waiting data ready: "
                                   "sess->status=3, sess->request_status=1\n"))
        << kern::log_text();
    // The timeout takes the whole session out of service, not only this read, which is why the
    // late answer is refused.
    EXPECT_EQ(s->status, SESS_INIT);
    EXPECT_EQ(s->core->request_status, REQ_IDLE);
    // The answer comes too late.
    const auto answer = agent_block(5);
    EXPECT_EQ(core_write(s, answer.data(), BLOCK), -22);
}

TEST_F(Channel, ReadingANoticeLetsAWaitingReaderIn)
{
    take(s);
    const auto old6 = vol(6);
    write_block(6, 0x66);
    // The agent takes the block without reading the snapshot-taken notice first.
    EXPECT_EQ(take_block(), old6);
    auto reader = start_read(6 * 128, BLOCK);
    settle();
    // Notices and data requests share one slot. While the notice is in it the reader cannot post
    // its request and has to sleep.
    EXPECT_EQ(s->core->request_status, REQ_SNAPSHOT_TAKEN);
    EXPECT_FALSE(reader->done());

    expect_notice(next_msg(), MSG_SNAPSHOT_TAKEN);
    // Reading the notice empties the slot and has to wake the reader. If it does not, the reader
    // is finished first, because FAIL returns from the test.
    if (!eventually([&] { return request_pending_for(6); })) {
        finish(*reader);
        FAIL() << "the waiting reader was not woken";
    }
    expect_request(next_msg(), 6);
    EXPECT_EQ(core_write(s, old6.data(), BLOCK), 0);
    finish(*reader);
    EXPECT_EQ(reader->result(), 0);
    EXPECT_TRUE(reader->buf == old6);
}

TEST_F(Channel, SlotPassesFromReaderToReader)
{
    take(s);
    expect_notice(next_msg(), MSG_SNAPSHOT_TAKEN);
    preserve_and_take(5);
    preserve_and_take(9);
    auto r5 = start_read(5 * 128, BLOCK);
    ASSERT_TRUE(eventually([&] { return request_pending_for(5); }));
    // The slot holds one request at a time: this reader has to wait, and must not overwrite the
    // request for block 5.
    auto r9 = start_read(9 * 128, BLOCK);
    settle();
    EXPECT_TRUE(request_pending_for(5));
    EXPECT_FALSE(r9->done());

    expect_request(next_msg(), 5);
    const auto a5 = agent_block(5), a9 = agent_block(9);
    EXPECT_EQ(core_write(s, a5.data(), BLOCK), 0);
    // The slot is free again only after the first reader has its data, so the second request
    // appears some time after the write.
    if (!eventually([&] { return request_pending_for(9); })) {
        finish(*r5);
        finish(*r9);
        FAIL() << "the second reader was not let in";
    }
    expect_request(next_msg(), 9);
    EXPECT_EQ(core_write(s, a9.data(), BLOCK), 0);
    finish(*r5);
    finish(*r9);
    EXPECT_EQ(r5->result(), 0);
    EXPECT_EQ(r9->result(), 0);
    EXPECT_TRUE(r5->buf == a5);
    EXPECT_TRUE(r9->buf == a9);
}

// A merged unit the agent takes makes the request buffer's copy of its block old.
TEST_F(Channel, BufferedBlockIsDroppedWhenANewerCopyIsTaken)
{
    take(s, 0);
    // From here a running agent reads the messages and answers the requests, so the test waits for
    // the queue to empty instead of taking blocks itself.
    Agent agent(s);
    const auto old4 = vol(4);
    write_block(4, 0x44);
    ASSERT_TRUE(eventually([&] { return s->bu_head.load() == nullptr; }));

    std::vector<std::uint8_t> got(BLOCK);
    ASSERT_EQ(read_dev(snapshot_dev(s), 4 * 128, got.data(), got.size()), 0);
    EXPECT_TRUE(got == old4);
    EXPECT_TRUE(eventually([&] { return agent.requests() == 1; }));   // counted after its write returns
    ASSERT_EQ(read_dev(snapshot_dev(s), 4 * 128, got.data(), got.size()), 0);
    // Still one request after two reads: the second was served from the request buffer.
    EXPECT_EQ(agent.requests(), 1u) << "the buffered block was not used";

    std::vector<std::uint8_t> patch(4096, 0x9C);
    // A write to the snapshot device itself. It starts 16 sectors into block 4, at byte 8192 of
    // the block, and queues a unit with the old data and the patch merged.
    ASSERT_EQ(io_dev(snapshot_dev(s), kern::REQ_OP_WRITE, 4 * 128 + 16, patch.data(), patch.size()), 0);
    // Once the agent has taken the merged unit, the request buffer holds an older block 4 than the
    // agent does, and the next read must ask again.
    ASSERT_TRUE(eventually([&] { return s->bu_head.load() == nullptr; }));
    auto merged = old4;
    std::copy(patch.begin(), patch.end(), merged.begin() + 16 * 512);
    ASSERT_EQ(read_dev(snapshot_dev(s), 4 * 128, got.data(), got.size()), 0);
    EXPECT_TRUE(got == merged) << "the read returned the block as buffered before the write";
    EXPECT_TRUE(eventually([&] { return agent.requests() == 2; })) << "the merged block was not asked for";
    std::uint32_t written = 0;
    // get_data has to see the merged block too, and takes its position in bytes from the start of
    // the volume.
    EXPECT_EQ(get_data(s, 4 * BLOCK, got.data(), BLOCK, &written), 65536);
    EXPECT_TRUE(got == merged);
    agent.stop();
}

// ---- get_data ---------------------------------------------------------------------------

struct get_data_case {
    const char *name;
    std::uint64_t pos;
    std::uint32_t len;
    bool null_buffer;
    std::int64_t ret;
    std::uint32_t written;   // the length field afterwards
};

// A mark that no successful case writes, so finding it afterwards shows that a refused call left
// the length field alone.
constexpr std::uint32_t LEN_UNTOUCHED = 0xDEADBEEF;

class GetData : public Channel, public ::testing::WithParamInterface<get_data_case> {};

TEST_P(GetData, LengthAndPosition)
{
    const get_data_case &c = GetParam();
    take(s);
    // As large as the volume, because the case with length 0xFFFFFFFF gets all 1048576 bytes.
    std::vector<std::uint8_t> buf(VOLUME_BYTES, 0xEE);
    std::uint32_t written = LEN_UNTOUCHED;
    EXPECT_EQ(get_data(s, c.pos, c.null_buffer ? nullptr : buf.data(), c.len, &written), c.ret);
    EXPECT_EQ(written, c.written);
    if (c.ret > 0) {
        std::vector<std::uint8_t> expect(static_cast<std::size_t>(c.ret));
        // The position counts from the start of the partition, so the raw read adds its offset on
        // the disk.
        ASSERT_TRUE(disk->read_raw(PART_START * 512 + c.pos, expect.data(), expect.size()));
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), buf.begin()));
    }
}

// At or past the end is no error: it returns 0 and sets the length to 0, while a refused call
// returns -22 and leaves it. CutAtTheEnd starts at 1047552, so 1024 of the 65536 bytes are left;
// that position is a multiple of 512 but not of 4096. The huge lengths do not fit a signed 32-bit
// number and must be cut to what remains, not wrap.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetData,
    ::testing::Values(get_data_case{"AtTheEnd", VOLUME_BYTES, 65536, false, 0, 0},
                      get_data_case{"PastTheEnd", VOLUME_BYTES + 65536, 65536, false, 0, 0},
                      get_data_case{"Unaligned", 100, 65536, false, -22, LEN_UNTOUCHED},
                      get_data_case{"ZeroLength", 0, 0, false, -22, LEN_UNTOUCHED},
                      get_data_case{"NullBuffer", 0, 65536, true, -22, LEN_UNTOUCHED},
                      get_data_case{"CutAtTheEnd", VOLUME_BYTES - 1024, 65536, false, 1024, 1024},
                      get_data_case{"HugeLengthNearTheEnd", VOLUME_BYTES - 65536, 0x80000000u, false, 65536, 65536},
                      get_data_case{"HugeLengthWholeVolume", 0, 0xFFFFFFFFu, false, static_cast<std::int64_t>(VOLUME_BYTES),
                                    static_cast<std::uint32_t>(VOLUME_BYTES)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Channel, GetDataNeedsASnapshot)
{
    std::vector<std::uint8_t> buf(BLOCK);
    std::uint32_t written = LEN_UNTOUCHED;
    EXPECT_EQ(get_data(s, 0, buf.data(), BLOCK, &written), -22);
    take(s);
    // A session that had a snapshot is refused in the same way as one that never had any.
    ASSERT_EQ(release(s, RESULT_BACKUP_DONE, 1), 0);
    EXPECT_EQ(get_data(s, 0, buf.data(), BLOCK, &written), -22);
    EXPECT_EQ(written, LEN_UNTOUCHED);
}

// ---- Flow control -----------------------------------------------------------------------

TEST_F(Channel, SilentAgentStopsTheServiceAfter30Seconds)
{
    take(s);
    expect_notice(next_msg(), MSG_SNAPSHOT_TAKEN);   // the agent's last read
    // Blocks 1 and 2 fill the queue, so the writer of block 3 is the first that has to wait.
    gbu_queue_depth = 2;
    const auto old3 = vol(3);
    write_block(1, 1);
    write_block(2, 2);
    EXPECT_EQ(s->bu_count.load(), 2);

    std::atomic<bool> done{false};
    // This write sleeps until the service stops, so it needs a thread of its own while the test
    // moves the clock.
    std::thread writer([&] {
        write_block(3, 3);
        done = true;
    });
    settle();
    EXPECT_FALSE(done) << "the third writer did not wait for the queue";
    // At 250 ticks a second this is 24 s. The 1600 ticks added below make 7600, or 30.4 s since
    // the agent's last read.
    kern::clock_advance(6000);
    settle();
    EXPECT_FALSE(done) << "the writer gave up before 30 s";
    EXPECT_FALSE(kern::log_contains("Zepagent is not active"));
    EXPECT_EQ(gsnapshotstatus.load(), 1);

    kern::clock_advance(1600);
    // Stopping the service by hand releases a writer that is still waiting, so that join returns
    // even when the check has failed.
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    if (!done)
        gsnapshotstatus = 0;   // let the writer go
    writer.join();
    EXPECT_EQ(kern::log_count("wait_queueready: Zepagent is not active within 30s\n"), 1u);
    EXPECT_EQ(gsnapshotstatus.load(), 0);
    // The writer went on to preserve its block.
    EXPECT_EQ(s->bu_count.load(), 3);
    auto *bu = static_cast<zep_block_unit *>(s->bu_head.load());
    ASSERT_NE(bu, nullptr);
    // New units go to the tail, so the last one is the waiting writer's. Its start is in sectors
    // from the partition's start, 3 * 128 = 384.
    while (bu->next)
        bu = bu->next;
    EXPECT_EQ(bu->start, 3u * 128);
    std::vector<std::uint8_t> check(4096);
    // The held-back write itself must have reached the disk as well, at sector 256 + 384 = 640.
    ASSERT_TRUE(disk->read_raw((PART_START + 3 * 128) * 512, check.data(), check.size()));
    EXPECT_EQ(check, std::vector<std::uint8_t>(4096, 3));

    // With the service stopped nobody waits any more.
    write_block(4, 4);
}

TEST_F(Channel, AgentThatNeverReadStopsTheServiceAtTheFirstWait)
{
    take(s);
    // The clock is not moved in this test: with no read ever made, the first wait finds the 30 s
    // already over. The second write runs on the test's own thread, so it has to return by itself.
    gbu_queue_depth = 1;
    write_block(1, 1);
    EXPECT_FALSE(kern::log_contains("Zepagent is not active"));
    write_block(2, 2);   // held back by the depth: the agent has never read
    EXPECT_TRUE(kern::log_contains("wait_queueready: Zepagent is not active within 30s\n"));
    EXPECT_EQ(gsnapshotstatus.load(), 0);
}

struct drain_case {
    const char *name;
    // The minimum speed in bytes per second; 0 switches the check off.
    std::uint64_t throughput;
    std::int32_t status_before;
    std::uint64_t bytes;
    unsigned long ticks;
    int stop;
    // Part of the expected log line, or null when the function must log nothing at all.
    const char *log;
};

class DrainSpeed : public Channel, public ::testing::WithParamInterface<drain_case> {};

TEST_P(DrainSpeed, Arithmetic)
{
    const drain_case &c = GetParam();
    gthroughput = c.throughput;
    gsnapshotstatus = c.status_before;
    EXPECT_EQ(check_to_stop_backup(c.bytes, c.ticks), c.stop);
    // A stop is both returned and left in gsnapshotstatus, where the waiting writers see it.
    EXPECT_EQ(gsnapshotstatus.load(), c.stop ? 0 : 1);
    if (c.log)
        EXPECT_TRUE(kern::log_contains(c.log)) << kern::log_text();
    else
        EXPECT_FALSE(kern::log_contains("check_to_stop_backup"));
}

constexpr std::uint64_t MiB = 1048576;

// 15000 ticks are 60 s. 32 MiB in that time is 33554432 / 60 = 559240 bytes/s, below the minimum
// of 1048576; 64 MiB gives 1118481 and passes. At 14999 ticks even zero bytes are not judged. With
// the service already stopped the answer is 1 whatever the speed, and nothing is logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrainSpeed,
    ::testing::Values(drain_case{"TooSlow", MiB, 1, 32 * MiB, 15000, 1,
                                 "check_to_stop_backup: Write back speed 559240 is slower than throughput: "
                                 "1048576(Unit:bytes/s)\n"},
                      drain_case{"FastEnough", MiB, 1, 64 * MiB, 15000, 0, nullptr},
                      drain_case{"NotYet60Seconds", MiB, 1, 0, 14999, 0, nullptr},
                      drain_case{"NoMinimum", 0, 1, 0, 15000, 0, nullptr},
                      drain_case{"AlreadyStopped", MiB, 0, 64 * MiB, 15000, 1, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The same through the channel: the queue stays at the anticipatory depth while the agent is
// told of the same block again and again, 64 KiB counted each time.
class DrainThroughChannel : public Channel, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(DrainThroughChannel, MeasuredWhileTheQueueIsAtTheDepth)
{
    const std::uint64_t mib = GetParam();
    gthroughput = MiB;
    // One queued block is enough to be at the depth, and since it is never taken the queue stays
    // there.
    gbu_pre_queue_depth = 1;
    take(s);
    expect_notice(next_msg(), MSG_SNAPSHOT_TAKEN);
    write_block(1, 1);
    // 16 messages of 64 KiB count as 1 MiB, so 32 MiB takes 512 reads and 64 MiB takes 1024.
    for (std::uint64_t i = 0; i < mib * 16; ++i)
        expect_block(next_msg(), 1);
    // No time has passed on the clock so far, so no speed has been judged.
    EXPECT_EQ(gsnapshotstatus.load(), 1);
    kern::clock_advance(15000);
    // The check is made as part of a read: this message is the first after the 60 s and sets it
    // off. The block is still announced, even when the service stops.
    expect_block(next_msg(), 1);
    // The minimum of 1 MiB/s over 60 s is 60 MiB, so the 32 MiB run stops the service and the 64
    // MiB run does not.
    const bool stops = mib * MiB < 60 * MiB;
    EXPECT_EQ(gsnapshotstatus.load(), stops ? 0 : 1);
    EXPECT_EQ(kern::log_contains("is slower than throughput: 1048576(Unit:bytes/s)\n"), stops) << kern::log_text();
}

INSTANTIATE_TEST_SUITE_P(Amounts, DrainThroughChannel, ::testing::Values(32u, 64u),
                         [](const auto &info) { return std::to_string(info.param) + "MiB"; });

}  // namespace
}  // namespace zeptest
