// The read path under live restore: every byte read is the backup's for a block not yet restored
// and the disk's for a restored one, checked against an oracle with real readers and an agent
// that answers in its own order; and the lookups that serve repeated reads from memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kern/printk.h"
#include "kern/time.h"
#include "tests/support/threads.h"
#include "tests/zepbmr/bmr_fixture.h"

using namespace bmrtest;

namespace {

constexpr kern::sector_t PART_START = 1000;                              // not block-aligned on the disk
constexpr kern::sector_t PART_LEN = 40 * SECTORS_PER_BLOCK + 72;           // a short last block
// Rounded up so that the short tail counts as a block: with 128 sectors per block, PART_LEN is
// 5192 and (5192 + 127) / 128 gives 41. Block 40 is the short one, with 72 sectors.
constexpr std::uint64_t BLOCKS = (PART_LEN + SECTORS_PER_BLOCK - 1) / SECTORS_PER_BLOCK;   // 41

// The agent: a reader thread that takes requests (disk reads are done inside its read) and
// answerer threads that answer the requests read so far in random order after random short
// delays. `answer` gives the block to send for a position (the backup's by default) and may act
// before it is sent.
class agent {
public:
    using answer_fn = std::function<std::vector<std::uint8_t>(std::uint64_t start)>;

    agent(session *s, int answerers, answer_fn answer = {}) : s_(s), answer_(std::move(answer))
    {
        // The default has to be in place before the threads below start, since they call answer_
        // without a lock.
        if (!answer_)
            answer_ = [](std::uint64_t start) { return backup_block(start); };
        reader_ = std::make_unique<testsupport::bounded_thread>([this] { read_loop(); });
        for (int i = 0; i < answerers; ++i)
            answerers_.push_back(std::make_unique<testsupport::bounded_thread>([this, i] { answer_loop(i); }));
    }

    // A test that returns early on a failed ASSERT still ends the threads here, before the members
    // they use are destroyed.
    ~agent() { stop(); }

    // Ends the threads once; the exchange makes a second call, such as the destructor's, return at
    // once. Call it only when no read is still waiting: requests left in pending_ are dropped
    // unanswered.
    void stop()
    {
        if (stop_.exchange(true))
            return;
        // The reader may be blocked inside agent_read and not see stop_, so it is signalled; the
        // answerers only sleep briefly and notice the flag themselves.
        reader_->signal();
        reader_->finish_within(std::chrono::seconds(10), "the agent's reader");
        for (auto &t : answerers_)
            t->finish_within(std::chrono::seconds(10), "an agent's answerer");
    }

    long fetches() const { return fetches_.load(); }
    long disk_reads() const { return disk_reads_.load(); }
    long refused() const { return refused_.load(); }

private:
    // Sorts the results of agent_read: 24 is a fetch that an answerer must serve, -EBUSY a disk
    // read that needs no answer. -EAGAIN and -EINTR just go round again to look at stop_. Anything
    // else fails the test and ends the loop, so later fetches would find no taker.
    void read_loop()
    {
        while (!stop_) {
            request rq{};
            const int r = agent_read(s_, &rq);
            if (r == 24) {
                ++fetches_;
                std::lock_guard<std::mutex> g(lock_);
                pending_.push_back(rq);
            } else if (r == -EBUSY) {
                ++disk_reads_;
            } else if (r != -EAGAIN && r != -EINTR) {
                ADD_FAILURE() << "read gave " << r;
                return;
            }
        }
    }

    void answer_loop(int seed)
    {
        // Each answerer has its own fixed seed (1 for the first, 7920 for the second), so their
        // choices differ from each other but not from run to run.
        std::mt19937 rng(static_cast<unsigned>(seed) * 7919u + 1);
        while (!stop_) {
            request rq{};
            {
                // The lock covers only the picking of a request. The delay and the answer run
                // without it, so the reader can go on queueing and answers can overtake each
                // other.
                std::lock_guard<std::mutex> g(lock_);
                if (!pending_.empty()) {
                    const std::size_t i = rng() % pending_.size();
                    rq = pending_[i];
                    pending_.erase(pending_.begin() + static_cast<long>(i));
                }
            }
            // A zero token means that nothing was pending, as rq starts out zeroed.
            if (!rq.token) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            // start_pos counts bytes while answer_ takes a volume sector, hence the division. With
            // several answerers, answer_ can run in more than one thread at once and must do its
            // own locking.
            const int r = agent_write(s_, rq.token, answer_(rq.start_pos / SECTOR_SIZE));
            if (r != 65560)
                ++refused_;
        }
    }

    session *s_;
    answer_fn answer_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    // Fetches taken but not yet picked by an answerer; guarded by lock_.
    std::vector<request> pending_;
    std::atomic<long> fetches_{0};
    std::atomic<long> disk_reads_{0};
    std::atomic<long> refused_{0};
    std::unique_ptr<testsupport::bounded_thread> reader_;
    std::vector<std::unique_ptr<testsupport::bounded_thread>> answerers_;
};

class ReadTest : public RestoreTest {
protected:
    void SetUp() override
    {
        RestoreTest::SetUp();
        attach_disk(8192, PART_START, PART_LEN);
        attach_volume();
        // The sector arithmetic of every test here relies on this geometry, so a mismatch stops
        // the test before its body runs.
        ASSERT_EQ(s->sect_len.load(), PART_LEN);
        ASSERT_EQ(s->sect_start.load(), PART_START);
    }

    // What byte i of the volume must read as.
    std::uint8_t expected(std::uint64_t i) const
    {
        // i must lie inside the volume, as it picks the entry in unrestored_; matches() stops at
        // the volume's end before it asks.
        return unrestored_[i / BLOCK] ? backup_byte(i) : disk_byte(i);
    }

    // Keeps the layout the restore starts with as the oracle. Call it before readers or an agent
    // start, because they use unrestored_ without a lock.
    void restore_with(std::vector<bool> unrestored)
    {
        unrestored_ = unrestored;
        begin_restore(unrestored);
    }

    // Reads [sector, + bytes) of the volume through the read path; the result and the bytes.
    std::int64_t read(std::uint64_t sector, std::uint32_t bytes, std::vector<std::uint8_t> *out)
    {
        // The bio addresses the disk, the callers the volume: volume sector 8 is disk sector 1008.
        read_bio rb(PART_START + sector, bytes);
        const std::int64_t r = _read_data(s, rb.b, 0);
        EXPECT_EQ(rb.b->bi_private, &rb) << "the bio's own private value is put back";
        *out = rb.bytes(bytes);
        return r;
    }

    // Checks the bytes of a read against the oracle; beyond the volume nothing is checked.
    ::testing::AssertionResult matches(std::uint64_t sector, const std::vector<std::uint8_t> &got) const
    {
        for (std::size_t i = 0; i < got.size(); ++i) {
            const std::uint64_t vol_byte = sector * SECTOR_SIZE + i;
            if (vol_byte >= PART_LEN * SECTOR_SIZE)
                break;
            if (got[i] != expected(vol_byte))
                return ::testing::AssertionFailure() << "byte " << vol_byte << " of the volume (block " << vol_byte / BLOCK
                                                     << ") reads " << int(got[i]) << ", not " << int(expected(vol_byte));
        }
        return ::testing::AssertionSuccess();
    }

    // The byte count a successful read must return: the part of the request inside the volume. 16
    // sectors at sector 5184 have 8 left before the end at 5192, giving 4096. A start at or past
    // the end gives 0, tested first because the unsigned subtraction would wrap.
    static std::int64_t in_volume(std::uint64_t sector, std::uint32_t bytes)
    {
        const std::uint64_t end = PART_LEN * SECTOR_SIZE;
        const std::uint64_t first = sector * SECTOR_SIZE;
        return first >= end ? 0 : static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, end - first));
    }

    std::vector<bool> unrestored_;
};

// ---- Single reads -------------------------------------------------------------------------

TEST_F(ReadTest, ReadsAreServedFromTheBackupOrTheDiskBlockByBlock)
{
    std::vector<bool> unrestored(BLOCKS, false);
    unrestored[1] = unrestored[3] = unrestored[40] = true;
    restore_with(unrestored);
    agent a(s, 1);
    struct one_read {
        const char *name;
        std::uint64_t sector;
        std::uint32_t bytes;
        int check_request;
    };
    // check_request must give 1 as soon as one touched block is unrestored (1, 3 or 40 here). It
    // goes by whole blocks, not by the volume's end: sector 5200 lies past the end but still in
    // block 40, so 1 is expected although the read returns 0 bytes; sector 5256 falls in block 41,
    // which doesn't exist, so 0.
    const one_read reads[] = {
        {"4096 bytes at sector 8 of an unrestored block", 128 + 8, 4096, 1},
        {"restored block only", 2 * 128 + 5, 3000 / 512 * 512, 0},
        {"restored then unrestored block", 2 * 128 + 64, 65536, 1},
        {"three blocks, unaligned", 128 + 3, 2 * 65536 + 1024, 1},
        {"into the short last block", 40 * 128 + 8, 64 * 512, 1},
        {"across the end of the volume", 40 * 128 + 64, 16 * 512, 1},
        {"from the last full block past the end", 39 * 128 + 100, 65536 + 512 * 64, 1},
        {"past the end, inside the last block's span", PART_LEN + 8, 4096, 1},
        {"past the last block's span", 41 * 128 + 8, 4096, 0},
    };
    for (const one_read &r : reads) {
        SCOPED_TRACE(r.name);
        // The probe is a bio of its own; the read below builds a fresh one and goes through
        // _read_data whatever check_request said.
        read_bio probe(PART_START + r.sector, r.bytes);
        EXPECT_EQ(check_request(s, probe.b, 0), r.check_request);
        std::vector<std::uint8_t> got;
        EXPECT_EQ(read(r.sector, r.bytes, &got), in_volume(r.sector, r.bytes));
        EXPECT_TRUE(matches(r.sector, got));
    }
    a.stop();
    EXPECT_EQ(disk->counters().bytes_written, 0u);
}

TEST_F(ReadTest, RepeatedReadsAreServedFromMemoryUnlessRestoreOnRead)
{
    struct mode {
        const char *name;
        int save_for_read;
        int autorecovery;
        long fetches_for_two_reads;
        bool write_back_queued;
    };
    // One fetch for two reads means the second came from memory, either the cache or the write
    // list. Restore on read has to fetch twice, although the block is queued for writing as well.
    const mode modes[] = {
        {"kept in the cache", 0, 0, 1, false},
        {"served from the write list", 0, 1, 1, true},
        {"restore on read", 1, 0, 2, true},
    };
    for (const mode &m : modes) {
        SCOPED_TRACE(m.name);
        // Each mode must start without blocks left by the one before, or its first read could be
        // served from memory and the fetch count would be too low.
        free_all(s, 1);
        restore_with(std::vector<bool>(BLOCKS, true));
        s->core->sess_save_for_read = m.save_for_read;
        g_autorecovery = m.autorecovery;
        agent a(s, 1);
        // Both reads cover sectors 656 to 671, inside block 5, so a single fetch can satisfy
        // either.
        for (int i = 0; i < 2; ++i) {
            std::vector<std::uint8_t> got;
            EXPECT_EQ(read(5 * 128 + 16, 8192, &got), 8192);
            EXPECT_TRUE(matches(5 * 128 + 16, got));
        }
        a.stop();
        EXPECT_EQ(a.fetches(), m.fetches_for_two_reads);
        EXPECT_EQ(s->bu_write_head.load() != nullptr, m.write_back_queued);
        // The queued unit must hold the whole block from sector 640, not just the 8192 bytes that
        // were asked for.
        for (zep_block_unit *bu = s->bu_write_head.load(); bu; bu = bu->next)
            EXPECT_EQ(unit_bytes(bu), backup_block(5 * 128));
    }
}

TEST_F(ReadTest, AReadFailsWhenTheRestoreIsDroppedWhileItWaits)
{
    restore_with(std::vector<bool>(BLOCKS, true));
    session *x = s;
    testsupport::bounded_thread reader([x] {
        read_bio rb(PART_START + 128, 4096);
        return _read_data(x, rb.b, 0);
    });
    // Without this wait agent_read could run before the reader has queued its request. The test
    // plays the agent itself, so that it can hold the answer back.
    ASSERT_TRUE(testsupport::eventually([&] { return s->bu_request_head.load() != nullptr; }));
    request rq{};
    // Taking the request first means the reset hits a reader whose fetch is already out, and
    // leaves a token for the late answer below.
    ASSERT_EQ(agent_read(s, &rq), 24);
    zep_reset_status(s);
    EXPECT_EQ(s->status.load(), SESS_INIT);
    // The reset wakes the reader at once; the agent's late answer finds nobody waiting.
    ASSERT_TRUE(reader.wait_done());
    // A failed read returns one more than the bytes requested, which no successful read can
    // return.
    EXPECT_EQ(reader.result(), 4096 + 1);
    EXPECT_TRUE(kern::log_contains("qz31."));
    EXPECT_EQ(agent_write(s, rq.token, backup_block(128)), -1);
}

// ---- The oracle ---------------------------------------------------------------------------

struct variant {
    const char *name;
    int save_for_read;
    bool restore_while_waiting;   // the agent restores some blocks before it answers their fetch
};

class ReadOracleTest : public ReadTest, public ::testing::WithParamInterface<variant> {};

TEST_P(ReadOracleTest, EveryByteIsTheBackupsOrTheDisksAsItsBlockIsRestoredOrNot)
{
    const variant v = GetParam();
    std::mt19937_64 rng(20261216);
    std::vector<bool> unrestored(BLOCKS);
    for (std::uint64_t b = 0; b < BLOCKS; ++b)
        unrestored[b] = rng() % 2 == 0;
    // The short last block is always left to restore, so fetches that end inside it are covered
    // whatever the random layout.
    unrestored[BLOCKS - 1] = true;
    restore_with(unrestored);
    s->core->sess_save_for_read = v.save_for_read;
    g_autorecovery = 0;

    // Restored behind the reader's back: the backup's block goes to the disk and the bit is
    // cleared; the fetch is then answered with bytes no reader may ever see.
    std::atomic<long> restored_meanwhile{0};
    // Two answerers may handle the same block at once; the lock keeps the disk write and the
    // clearing of the bit together.
    std::mutex restore_lock;
    agent::answer_fn answer;
    if (v.restore_while_waiting) {
        answer = [&](std::uint64_t start) {
            const std::uint64_t b = start / SECTORS_PER_BLOCK;
            std::lock_guard<std::mutex> g(restore_lock);
            // Only unrestored blocks with a number divisible by 3 are restored here; the others
            // get an honest answer. unrestored_ is not updated afterwards: the disk then holds the
            // backup's bytes, so expected() stays right, and a second fetch of the block merely
            // repeats the same write.
            if (b % 3 != 0 || !unrestored_[b])
                return backup_block(start);
            const std::vector<std::uint8_t> block = backup_block(start);
            const std::uint64_t bytes = std::min<std::uint64_t>(BLOCK, (PART_LEN - start) * SECTOR_SIZE);
            // The data must reach the disk before the bit is cleared, or a reader that sees the
            // block as restored could read the old bytes. This raw write must not show in
            // bytes_written, which is expected to be 0 at the end.
            EXPECT_TRUE(disk->write_raw((PART_START + start) * SECTOR_SIZE, block.data(), bytes));
            mark_restored(b);
            ++restored_meanwhile;
            return std::vector<std::uint8_t>(BLOCK, 0x5A);
        };
    }
    // In the other variants answer is empty and the agent falls back to the backup's blocks.
    // Declared after everything the lambda refers to, the agent is destroyed first.
    agent a(s, 2, answer);

    std::atomic<long> reads{0};
    std::vector<std::unique_ptr<testsupport::bounded_thread>> readers;
    for (int r = 0; r < 4; ++r) {
        readers.push_back(std::make_unique<testsupport::bounded_thread>([&, r] {
            std::mt19937_64 my(static_cast<unsigned>(r) * 31u + 5u);
            for (int i = 0; i < 60; ++i) {
                const bool aligned = my() % 4 == 0;
                // Starts reach up to 299 sectors past the volume's end, so some reads cross the
                // end and some lie wholly behind it. Lengths run from 1 to 424 sectors, which can
                // touch five blocks.
                std::uint64_t sector = my() % (PART_LEN + 300);
                std::uint32_t sectors = static_cast<std::uint32_t>(1 + my() % (3 * SECTORS_PER_BLOCK + 40));
                // About a quarter of the reads cover exactly one or two whole blocks: sector 1000
                // is rounded down to 896.
                if (aligned) {
                    sector -= sector % SECTORS_PER_BLOCK;
                    sectors = static_cast<std::uint32_t>(SECTORS_PER_BLOCK * (1 + my() % 2));
                }
                std::vector<std::uint8_t> got;
                const std::uint32_t bytes = sectors * SECTOR_SIZE;
                EXPECT_EQ(read(sector, bytes, &got), in_volume(sector, bytes)) << "sector " << sector << " + " << bytes;
                EXPECT_TRUE(matches(sector, got)) << "sector " << sector << " + " << bytes;
                ++reads;
            }
        }));
    }
    // The readers must finish before the agent stops, or one could wait for an answer that nobody
    // sends.
    for (auto &t : readers)
        t->finish_within(std::chrono::seconds(60), "a reader");
    a.stop();
    // 4 readers of 60 reads each; the checks after it make sure that both sources, backup and
    // disk, were really used.
    EXPECT_EQ(reads.load(), 240);
    EXPECT_GT(a.fetches(), 0);
    EXPECT_GT(a.disk_reads(), 0);
    EXPECT_EQ(disk->counters().bytes_written, 0u) << "nothing writes the volume without the maintenance thread";
    if (v.restore_while_waiting) {
        // Without at least one such block the variant would have tested nothing beyond the plain
        // one.
        EXPECT_GT(restored_meanwhile.load(), 0);
    }
    if (v.save_for_read) {
        // Every fetched block went to the write list with the backup's contents.
        for (zep_block_unit *bu = s->bu_write_head.load(); bu; bu = bu->next)
            EXPECT_EQ(unit_bytes(bu), backup_block(bu->start.load()));
        // The loop above passes on an empty list, so this shows that there was something to
        // compare.
        EXPECT_NE(s->bu_write_head.load(), nullptr);
    }
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Variants, ReadOracleTest,
                         ::testing::Values(variant{"plain", 0, false}, variant{"restore_on_read", 1, false},
                                           variant{"restored_while_waiting", 0, true}),
                         [](const ::testing::TestParamInfo<variant> &i) { return std::string(i.param.name); });

}  // namespace
