// The live-restore driver's request hook as the volume's users meet it: every bio is a real bio
// submitted through the block layer, and the driver is driven only through its control device.
// What passes the hook untouched (the driver's own bios, bios without a whole sector, bios of no
// session), what a restore answers itself and what it orders behind the restore of its blocks,
// how a bio over the edge of a session fails, two partitions of one disk restored at once, the
// two drivers stacked on one queue in either order under a live writer, and the driver below
// leaving first.
#include "tests/handover/handover_fixture.h"

namespace handover {
namespace {

constexpr int P = 2;   // the partition restored, 180 blocks, the last one short

class HookTest : public HandoverTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(HandoverTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(fill_old(1, 16 * SECTORS_PER_BLOCK));
        ASSERT_NO_FATAL_FAILURE(fill_old(P, P2_LEN));
    }

    void TearDown() override
    {
        agent.reset();
        HandoverTest::TearDown();
    }

    // Partition 2 in restore with the given blocks still to restore, its agent running.
    void restore(const std::vector<std::uint8_t> &restore_bm, keeping_options o = {})
    {
        fd = open_bmr();
        ASSERT_EQ(attach(fd, P), 0);
        agent = std::make_unique<keeping_agent>(fd, restore_bm, std::vector<std::uint8_t>(P2_BITMAP, 0), o);
        ASSERT_EQ(take_restore(fd, P, restore_bm), 0);
        ASSERT_EQ(queue_fn(), zepbmr::zepctl_request);
    }

    // What a reader of the partition gets for a range: the backup's bytes in blocks still to
    // restore, the disk's in the others.
    static std::vector<std::uint8_t> expected(const std::vector<std::uint8_t> &restore_bm, std::uint64_t sector,
                                              std::size_t len)
    {
        std::vector<std::uint8_t> v(len);
        for (std::size_t i = 0; i < len; i += 512) {
            const std::uint64_t s = sector + i / 512;
            const auto part = bit(restore_bm, s / SECTORS_PER_BLOCK) ? backup_range(s, 512) : old_range(P, s, 512);
            std::copy(part.begin(), part.end(), v.begin() + static_cast<long>(i));
        }
        return v;
    }

    // Transfers of that operation and size the disk saw.
    std::size_t transfers_of(unsigned op, unsigned bytes) const
    {
        const auto log = disk->io_log();
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const kern::disk_io &io) {
            return io.op == op && io.bytes == bytes;
        }));
    }

    int fd = -1;
    std::unique_ptr<keeping_agent> agent;
};

std::vector<std::uint8_t> pattern(std::size_t len, std::uint8_t tag) { return testsupport::tag_pattern(len, tag); }

// ---- What passes the hook untouched ------------------------------------------------------------

// Every block of the partition is still to restore, and nothing is written back: whatever the
// engine saw would cost a fetch from the agent, and a read it answered would carry the backup.
TEST_F(HookTest, BiosTheEngineMustNotSeePassOnToTheDisk)
{
    ASSERT_NO_FATAL_FAILURE(restore(all_blocks(P)));
    kern::make_request_fn *const disk_fn = orig_fn;
    struct row {
        const char *name;
        std::function<void()> run;   // submits the bio and checks what it did
    };
    const std::vector<row> rows = {
        {"the driver's own read, passed on by the walk",
         [&] {
             std::vector<std::uint8_t> buf(8192);
             EXPECT_EQ(submit_one({.dev = disk->devt(P), .sector = 5 * SECTORS_PER_BLOCK, .len = buf.size(),
                                   .own_end_io = zepbmr::bio_end_io_func},
                                  buf.data()),
                       0);
             EXPECT_EQ(buf, old_range(P, 5 * SECTORS_PER_BLOCK, buf.size()));
             EXPECT_FALSE(disk_ios(P, 5 * SECTORS_PER_BLOCK, 16, kern::REQ_OP_READ).empty());
         }},
        {"the driver's own read on its fast path",
         [&] {
             std::vector<std::uint8_t> buf(4096);
             EXPECT_EQ(submit_one({.dev = disk->devt(P), .sector = 6 * SECTORS_PER_BLOCK + 8, .len = buf.size(),
                                   .own_end_io = zepbmr::bio_end_io_func, .own_prq = q(), .own_fn = disk_fn},
                                  buf.data()),
                       0);
             EXPECT_EQ(buf, old_range(P, 6 * SECTORS_PER_BLOCK + 8, buf.size()));
         }},
        {"the driver's own background write-back",
         [&] {
             std::vector<std::uint8_t> buf = pattern(4096, 0x31);
             EXPECT_EQ(submit_one({.dev = disk->devt(P), .op = kern::REQ_OP_WRITE, .sector = 7 * SECTORS_PER_BLOCK,
                                   .len = buf.size(), .own_end_io = zepbmr::bio_end_io_autorecovery},
                                  buf.data()),
                       0);
             EXPECT_EQ(raw(P, 7 * SECTORS_PER_BLOCK, 4096), buf) << "it went to the disk at once";
             EXPECT_EQ(blocks_in(bmr_increment(fd, P)), std::set<std::uint64_t>{}) << "it is no write of the volume's users";
         }},
        {"an empty flush",
         [&] {
             const std::uint64_t flushes = disk->counters().flushes;
             EXPECT_EQ(submit_one({.dev = disk->devt(P), .op = kern::REQ_OP_FLUSH}, nullptr), 0);
             EXPECT_EQ(disk->counters().flushes, flushes + 1);
             EXPECT_EQ(blocks_in(bmr_increment(fd, P)), std::set<std::uint64_t>{}) << "a flush writes no block";
         }},
        // Bios of the whole disk, so that their sector lies inside the partition: the block
        // layer maps no bio without a whole sector.
        {"a read of half a sector",
         [&] {
             std::vector<std::uint8_t> buf(256);
             EXPECT_EQ(submit_one({.dev = disk->devt(0), .sector = P2_START + 8 * SECTORS_PER_BLOCK, .len = buf.size()},
                                  buf.data()),
                       -EIO)
                 << "the disk refuses it";
             EXPECT_EQ(transfers_of(kern::REQ_OP_READ, 256), 1u);
         }},
        {"a write of half a sector",
         [&] {
             std::vector<std::uint8_t> buf = pattern(256, 0x32);
             EXPECT_EQ(submit_one({.dev = disk->devt(0), .op = kern::REQ_OP_WRITE,
                                   .sector = P2_START + 9 * SECTORS_PER_BLOCK, .len = buf.size()},
                                  buf.data()),
                       -EIO);
             EXPECT_EQ(transfers_of(kern::REQ_OP_WRITE, 256), 1u);
             EXPECT_FALSE(bit(bmr_increment(fd, P), 9));
         }},
        {"a read of a partition without a session",
         [&] {
             std::vector<std::uint8_t> buf(BLOCK);
             EXPECT_EQ(read_part(1, 3 * SECTORS_PER_BLOCK, buf.data(), buf.size()), 0);
             EXPECT_EQ(buf, old_range(1, 3 * SECTORS_PER_BLOCK, buf.size()));
         }},
        {"a write of a partition without a session",
         [&] {
             const std::vector<std::uint8_t> buf = pattern(8192, 0x33);
             EXPECT_EQ(write_part(1, 4 * SECTORS_PER_BLOCK, buf.data(), buf.size()), 0);
             EXPECT_EQ(raw(1, 4 * SECTORS_PER_BLOCK, buf.size()), buf);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::uint64_t requests = agent->requests.load();
        r.run();
        EXPECT_EQ(agent->requests.load(), requests) << "the driver asked the agent for a block";
    }
    // The block of the own write-back is still to restore: a reader gets the backup's contents.
    std::vector<std::uint8_t> buf(4096);
    ASSERT_EQ(read_part(P, 7 * SECTORS_PER_BLOCK, buf.data(), buf.size()), 0);
    EXPECT_EQ(buf, backup_range(7 * SECTORS_PER_BLOCK, buf.size()));
    EXPECT_EQ(agent->errors.load(), 0);
}

// ---- Reads under restore -------------------------------------------------------------------------

// A read that touches a block still to restore is answered by the driver, with the backup's bytes
// for those blocks and the disk's for the others, and none of the unrestored sectors is read from
// the disk; a read of restored blocks goes to the disk and asks the agent for nothing.
TEST_F(HookTest, ReadsOfUnrestoredBlocksAreAnsweredByTheDriverAndOthersPassOn)
{
    const std::vector<std::uint8_t> bm = bmrdev::bitmap_of({3, 4, 12, blocks_of(P) - 1}, P2_BITMAP);
    ASSERT_NO_FATAL_FAILURE(restore(bm));
    struct row {
        const char *name;
        std::uint64_t sector;
        std::size_t len;
    };
    const std::uint64_t last = (blocks_of(P) - 1) * SECTORS_PER_BLOCK;
    const row rows[] = {
        {"a whole unrestored block", 3 * SECTORS_PER_BLOCK, BLOCK},
        {"4 KiB inside an unrestored block", 4 * SECTORS_PER_BLOCK + 16, 4096},
        {"the short last block, unrestored", last, (P2_LEN - last) * 512},
        {"a restored and an unrestored block", 11 * SECTORS_PER_BLOCK + 64, BLOCK},
        {"two restored blocks", 5 * SECTORS_PER_BLOCK, 2 * BLOCK},
        {"one sector of a restored block", 9 * SECTORS_PER_BLOCK + 127, 512},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::set<std::uint64_t> touched = blocks_of_range(r.sector, r.len);
        const bool any_unrestored =
            std::any_of(touched.begin(), touched.end(), [&](std::uint64_t b) { return bit(bm, b); });
        const std::uint64_t requests = agent->requests.load();
        std::vector<std::uint8_t> buf(r.len);
        ASSERT_EQ(read_part(P, r.sector, buf.data(), buf.size()), 0);
        EXPECT_EQ(buf, expected(bm, r.sector, r.len));
        if (any_unrestored) {
            EXPECT_GT(agent->requests.load(), requests);
        } else {
            EXPECT_EQ(agent->requests.load(), requests);
            EXPECT_FALSE(disk_ios(P, r.sector, (r.len + 511) / 512, kern::REQ_OP_READ).empty());
        }
    }
    for (std::uint64_t b : blocks_in(bm))
        EXPECT_TRUE(disk_ios(P, b * SECTORS_PER_BLOCK, SECTORS_PER_BLOCK, kern::REQ_OP_READ).empty())
            << "block " << b << " still to restore was read from the disk";
    EXPECT_EQ(agent->errors.load(), 0);
}

// ---- Writes under restore ---------------------------------------------------------------------

// A write into a block still to restore waits until the block's backup contents are on the disk
// and lands after them, and no later copy of the backup block is written over it. Here the sweep
// has asked for the block already and the writer asks for it again; both fetches are answered
// while the maintenance thread is held, so that the sweep's copy waits on the write list while the
// writer's copy and the write itself wait on the flush list. The flush list goes first: the
// writer's copy, then the write; the sweep's copy then finds the block restored and is dropped.
TEST_F(HookTest, AWriteIntoAnUnrestoredBlockWaitsForItsRestoreAndIsNeverOverwrittenByIt)
{
    constexpr std::uint64_t B = 9;
    keeping_options o;
    o.hold_fetches = true;
    ASSERT_NO_FATAL_FAILURE(restore(bmrdev::bitmap_of({B}, P2_BITMAP), o));
    ASSERT_EQ(set_autorecovery(fd, 1), 0);
    ASSERT_TRUE(eventually_pushing([&] { return agent->held().size() >= 1; })) << "the sweep asked for nothing";
    ASSERT_EQ(agent->held()[0].start_pos, B * BLOCK);
    ASSERT_NO_FATAL_FAILURE(agent->pause_maintenance());

    const std::vector<std::uint8_t> data = pattern(4096, 0x41);
    bounded_thread writer([&] { return write_part(P, B * SECTORS_PER_BLOCK + 8, data.data(), data.size()); });
    ASSERT_TRUE(agent->wait_held(2)) << "the writer asked for nothing";
    ASSERT_EQ(agent->held()[1].start_pos, B * BLOCK);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(writer.done()) << "the write went on before its block was restored";

    // The writer's fetch, then the sweep's; the writer has queued its copy once it marked the block.
    ASSERT_EQ(agent->answer_held(1), static_cast<long>(zepbmr::ANSWER_SIZE));
    ASSERT_EQ(agent->answer_held(0), static_cast<long>(zepbmr::ANSWER_SIZE));
    ASSERT_TRUE(eventually([&] { return bit(bmr_increment(fd, P), B); }));
    EXPECT_FALSE(writer.done());
    EXPECT_TRUE(disk_ios(P, B * SECTORS_PER_BLOCK, SECTORS_PER_BLOCK, kern::REQ_OP_WRITE).empty());
    agent->hold(false);
    agent->resume_maintenance();

    writer.finish_within(10s, "the writer");
    EXPECT_EQ(writer.result(), 0);
    ASSERT_TRUE(eventually_pushing([&] { return agent->release_answered_at.load() != 0; })) << "the sweep did not end the restore";
    const auto writes = disk_ios(P, B * SECTORS_PER_BLOCK, SECTORS_PER_BLOCK, kern::REQ_OP_WRITE);
    ASSERT_EQ(writes.size(), 2u) << "the backup block was written again";
    EXPECT_EQ(writes[0].sector, P2_START + B * SECTORS_PER_BLOCK);
    EXPECT_EQ(writes[0].bytes, BLOCK) << "the backup block first";
    EXPECT_EQ(writes[1].sector, P2_START + B * SECTORS_PER_BLOCK + 8);
    EXPECT_EQ(writes[1].bytes, data.size()) << "then the write";
    std::vector<std::uint8_t> want = backup_block(B * BLOCK);
    std::copy(data.begin(), data.end(), want.begin() + 8 * 512);
    EXPECT_EQ(raw(P, B * SECTORS_PER_BLOCK, BLOCK), want);
    EXPECT_EQ(read_block(P, B), want);
    EXPECT_TRUE(bit(agent->increment_bitmap(), B));
    EXPECT_EQ(agent->errors.load(), 0);
}

// Every write under restore is marked in the increment bitmap, block by block: a write into
// restored blocks goes straight to the disk, one into a block still to restore after its backup
// block; the bytes land where they were written.
TEST_F(HookTest, WritesUnderRestoreLandAndAreMarkedInTheIncrementBitmap)
{
    const std::vector<std::uint8_t> bm = bmrdev::bitmap_of({10, 11}, P2_BITMAP);
    ASSERT_NO_FATAL_FAILURE(restore(bm));
    struct row {
        const char *name;
        std::uint64_t sector;
        std::size_t len;
        std::set<std::uint64_t> marks;
    };
    const std::uint64_t last = blocks_of(P) - 1;
    const row rows[] = {
        {"4 KiB into a restored block", 5 * SECTORS_PER_BLOCK + 24, 4096, {5}},
        {"1 KiB over the edge of two restored blocks", 6 * SECTORS_PER_BLOCK + 127, 1024, {6, 7}},
        {"the last sector of the short last block", P2_LEN - 1, 512, {last}},
        {"4 KiB into a block still to restore", 10 * SECTORS_PER_BLOCK + 40, 4096, {10}},
        {"a block still to restore and a restored one", 11 * SECTORS_PER_BLOCK + 96, 40 * 512, {11, 12}},
    };
    std::set<std::uint64_t> marked;
    std::uint8_t tag = 0x50;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const bool restores = std::any_of(r.marks.begin(), r.marks.end(), [&](std::uint64_t b) { return bit(bm, b); });
        const std::uint64_t requests = agent->requests.load();
        const std::vector<std::uint8_t> data = pattern(r.len, ++tag);
        ASSERT_EQ(write_part(P, r.sector, data.data(), data.size()), 0);
        EXPECT_EQ(agent->requests.load() > requests, restores);
        EXPECT_EQ(raw(P, r.sector, r.len), data);
        marked.insert(r.marks.begin(), r.marks.end());
        EXPECT_EQ(blocks_in(bmr_increment(fd, P)), marked);
    }
    // The rest of the blocks the writes restored holds their backup contents.
    EXPECT_EQ(raw(P, 10 * SECTORS_PER_BLOCK, 40 * 512), backup_range(10 * SECTORS_PER_BLOCK, 40 * 512));
    EXPECT_EQ(raw(P, 11 * SECTORS_PER_BLOCK, 96 * 512), backup_range(11 * SECTORS_PER_BLOCK, 96 * 512));
    EXPECT_EQ(agent->errors.load(), 0);
}

// ---- Bios over the edge of a session ---------------------------------------------------------------

// A bio of the whole disk that lies partly inside the partition's session and partly outside
// fails with -EIO while the session restores, has a snapshot or tracks, and reaches nothing; once
// the restore has been released it passes on.
TEST_F(HookTest, ABioOverTheEdgeOfASessionFails)
{
    enum class state { restore, snapshot, tracking, released };
    struct row {
        const char *name;
        state st;
        bool fails;
    };
    const row rows[] = {
        {"in restore", state::restore, true},
        {"with a snapshot", state::snapshot, true},
        {"tracking", state::tracking, true},
        {"after the restore was released", state::released, false},
    };
    const kern::sector_t edges[] = {P2_START - 8, P2_START + P2_LEN - 8};
    std::uint8_t tag = 0x60;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        keeping_options o;
        o.answer_releases = r.st == state::released;   // a snapshot's release notice stays unanswered
        if (r.st == state::restore || r.st == state::released) {
            ASSERT_NO_FATAL_FAILURE(restore(all_blocks(P), o));
            if (r.st == state::released) {
                ASSERT_EQ(release_restore(fd), 0);
            }
        } else {
            fd = open_bmr();
            ASSERT_EQ(attach(fd, P), 0);
            agent = std::make_unique<keeping_agent>(fd, std::vector<std::uint8_t>(P2_BITMAP, 0),
                                                    std::vector<std::uint8_t>(P2_BITMAP, 0), o);
            zepbmr::volinfo vi{};
            vi.mode = 3;   // tracking only: no snapshot device
            vi.volume_len = static_cast<std::int64_t>(P2_LEN * 512);
            ASSERT_EQ(ioc(fd, zepbmr::ZEPBMR_IOC_TAKE_SNAPSHOT, &vi), 0);
            if (r.st == state::tracking) {
                zepbmr::resultinfo ri{};
                ri.result = zepbmr::RESULT_BACKUP_DONE;
                ASSERT_EQ(ioc(fd, zepbmr::ZEPBMR_IOC_RELEASE_SNAPSHOT, &ri), 0);
            }
        }
        for (kern::sector_t at : edges) {
            SCOPED_TRACE(testing::Message() << "disk sectors " << at << " to " << at + 16);
            const std::vector<std::uint8_t> before(raw_disk(at, 8192));
            std::vector<std::uint8_t> got(8192);
            const std::size_t ios_before = disk->io_log().size();
            const int rr = submit_one({.dev = disk->devt(0), .sector = at, .len = got.size()}, got.data());
            std::vector<std::uint8_t> data = pattern(8192, ++tag);
            const int wr = submit_one({.dev = disk->devt(0), .op = kern::REQ_OP_WRITE, .sector = at, .len = data.size()},
                                      data.data());
            if (r.fails) {
                EXPECT_EQ(rr, -EIO);
                EXPECT_EQ(wr, -EIO);
                EXPECT_EQ(disk->io_log().size(), ios_before) << "a part of it reached the disk";
                EXPECT_EQ(raw_disk(at, 8192), before);
            } else {
                EXPECT_EQ(rr, 0);
                EXPECT_EQ(got, before);
                EXPECT_EQ(wr, 0);
                EXPECT_EQ(raw_disk(at, 8192), data);
            }
        }
        agent.reset();
        ASSERT_EQ(ioc(fd, zepbmr::ZEPBMR_IOC_EXIT_DEV), 0);
        ASSERT_EQ(close_bmr(fd), 0);
        EXPECT_EQ(queue_fn(), orig_fn);
    }
}

// ---- Two partitions of one disk ------------------------------------------------------------------

// Both partitions restore at once on the disk's one queue. Whichever is detached first, the other
// stays intercepted (its unrestored blocks come from the backup, not the disk), the detached one
// reads the disk, and the queue gets its own function back only when the last one leaves.
TEST_F(HookTest, TwoPartitionsRestoredAtOnceEitherLeavingFirst)
{
    for (int first : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "partition " << first << " leaves first");
        const int second = 3 - first;
        disk->reset_counters();
        int fds[3] = {};
        std::unique_ptr<keeping_agent> agents[3];
        for (int p : {1, 2}) {
            fds[p] = open_bmr();
            ASSERT_EQ(attach(fds[p], p), 0);
            const std::vector<std::uint8_t> bm = bmrdev::bitmap_of({3, 4, 5}, bitmap_len(p));
            agents[p] = std::make_unique<keeping_agent>(fds[p], bm, std::vector<std::uint8_t>(bitmap_len(p), 0));
            ASSERT_EQ(take_restore(fds[p], p, bm), 0);
        }
        EXPECT_EQ(queue_fn(), zepbmr::zepctl_request);
        for (int p : {1, 2})
            EXPECT_EQ(read_block(p, 3), backup_block(3 * BLOCK)) << "partition " << p;

        agents[first].reset();
        ASSERT_EQ(ioc(fds[first], zepbmr::ZEPBMR_IOC_EXIT_DEV), 0);
        EXPECT_EQ(queue_fn(), zepbmr::zepctl_request) << "the queue was given back with a session on it";
        const std::uint64_t requests = agents[second]->requests.load();
        EXPECT_EQ(read_block(second, 4), backup_block(4 * BLOCK)) << "the staying partition is no longer intercepted";
        EXPECT_GT(agents[second]->requests.load(), requests);
        EXPECT_TRUE(disk_ios(second, 4 * SECTORS_PER_BLOCK, SECTORS_PER_BLOCK, kern::REQ_OP_READ).empty());
        EXPECT_EQ(read_block(first, 4), old_range(first, 4 * SECTORS_PER_BLOCK, BLOCK));
        // A write into a block the staying partition still restores lands after the block's
        // backup contents.
        const std::vector<std::uint8_t> data = pattern(4096, static_cast<std::uint8_t>(0x70 + first));
        ASSERT_EQ(write_part(second, 5 * SECTORS_PER_BLOCK, data.data(), data.size()), 0);
        std::vector<std::uint8_t> want = backup_block(5 * BLOCK);
        std::copy(data.begin(), data.end(), want.begin());
        EXPECT_EQ(raw(second, 5 * SECTORS_PER_BLOCK, BLOCK), want);

        agents[second].reset();
        ASSERT_EQ(ioc(fds[second], zepbmr::ZEPBMR_IOC_EXIT_DEV), 0);
        EXPECT_EQ(queue_fn(), orig_fn);
        EXPECT_EQ(read_block(second, 4), old_range(second, 4 * SECTORS_PER_BLOCK, BLOCK));
        for (int p : {1, 2})
            EXPECT_EQ(close_bmr(fds[p]), 0);
        ASSERT_NO_FATAL_FAILURE(fill_old(1, 16 * SECTORS_PER_BLOCK));
        ASSERT_NO_FATAL_FAILURE(fill_old(P, 16 * SECTORS_PER_BLOCK));
    }
}

// ---- Both drivers on one queue --------------------------------------------------------------------

// A writer of 4 KiB pieces into the even blocks of the partition, one after the other, that
// remembers what each piece must hold and when each write was made.
class piece_writer {
public:
    explicit piece_writer(std::function<int(std::uint64_t, const std::vector<std::uint8_t> &)> write)
        : write_(std::move(write)), thread_([this] { run(); })
    {
    }
    ~piece_writer() { stop(); }

    void stop()
    {
        stop_ = true;
        thread_.finish_within(20s, "the writer");
    }
    std::uint64_t count() const { return count_.load(); }
    bool wait_more(std::uint64_t n) const
    {
        const std::uint64_t at = count();
        return eventually([&] { return count() >= at + n; }, 20s);
    }
    // A mark in the writer's sequence: the writes from this index on begin after the mark.
    std::uint64_t mark() const { return count() + 1; }

    // Holds the writer between two writes until resumed.
    void pause()
    {
        paused_ = true;
        ASSERT_TRUE(eventually([&] { return idle_.load(); }, 20s));
    }
    void resume() { paused_ = false; }

    struct record {
        std::uint64_t sector;
        std::uint8_t tag;
        int result;
    };
    std::vector<record> records() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return records_;
    }
    static std::vector<std::uint8_t> data(std::uint8_t tag) { return pattern(4096, tag); }

private:
    void run()
    {
        const std::uint64_t even_blocks = blocks_of(P) / 2;
        for (std::uint64_t i = 0; !stop_;) {
            if (paused_) {
                idle_ = true;
                std::this_thread::sleep_for(100us);
                continue;
            }
            idle_ = false;
            if (paused_)
                continue;
            const std::uint64_t block = (i * 7 % even_blocks) * 2;
            const std::uint64_t sector = block * SECTORS_PER_BLOCK + (i % 11) * 8;
            const auto tag = static_cast<std::uint8_t>(i * 37 + 1);
            const int r = write_(sector, data(tag));
            {
                std::lock_guard<std::mutex> g(lock_);
                records_.push_back({sector, tag, r});
            }
            ++count_;
            ++i;
        }
    }

    std::function<int(std::uint64_t, const std::vector<std::uint8_t> &)> write_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> idle_{false};
    std::atomic<std::uint64_t> count_{0};
    mutable std::mutex lock_;
    std::vector<record> records_;
    bounded_thread thread_;
};

// The restore driver and the snapshot driver hook the partition's queue in either order while a
// writer writes without pause (but for the moment the restore is taken, which replaces what was
// written before it): the restore ends by its sweep, its queues are handed over to the snapshot
// driver and it leaves. No write fails or is lost, every write after the snapshot driver hooked is
// tracked by it and the sweep's write-backs are not, and the queue ends with the disk's own
// function once the snapshot driver has left too.
TEST_F(HookTest, BothDriversStackedInEitherOrderUnderALiveWriter)
{
    struct row {
        const char *name;
        bool restore_first;
    };
    for (const row &r : {row{"restore first, snapshot driver on top", true}, row{"snapshot driver first, restore on top", false}}) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(fill_old(P, P2_LEN));
        piece_writer writer([&](std::uint64_t sector, const std::vector<std::uint8_t> &d) {
            return write_part(P, sector, d.data(), d.size());
        });
        int zfd = -1;
        std::uint64_t tracked_from = 0, restored_from = 0;
        const auto start_restore = [&] {
            ASSERT_NO_FATAL_FAILURE(writer.pause());
            fd = open_bmr();
            ASSERT_EQ(attach(fd, P), 0);
            agent = std::make_unique<keeping_agent>(fd, all_blocks(P), std::vector<std::uint8_t>(P2_BITMAP, 0));
            ASSERT_EQ(take_restore(fd, P, all_blocks(P)), 0);
            ASSERT_EQ(zepctl_set_endio(autorecovery_endio(fd)), 0);
            restored_from = writer.count();
            writer.resume();
        };
        const auto start_tracking = [&] {
            zfd = zepctl_tracking(P);
            tracked_from = writer.mark();
        };
        if (r.restore_first) {
            ASSERT_NO_FATAL_FAILURE(start_restore());
            ASSERT_TRUE(writer.wait_more(10));
            ASSERT_NO_FATAL_FAILURE(start_tracking());
            EXPECT_EQ(queue_fn(), zepctl::zepctl_request);
        } else {
            ASSERT_NO_FATAL_FAILURE(start_tracking());
            ASSERT_TRUE(writer.wait_more(10));
            ASSERT_NO_FATAL_FAILURE(start_restore());
            EXPECT_EQ(queue_fn(), zepbmr::zepctl_request);
        }
        ASSERT_TRUE(writer.wait_more(10));

        // The sweep restores every block and ends the restore.
        ASSERT_EQ(set_autorecovery(fd, 1), 0);
        ASSERT_TRUE(eventually_pushing([&] { return agent->release_answered_at.load() != 0; }, 60s))
            << "the sweep did not end the restore";
        ASSERT_TRUE(writer.wait_more(10));

        // The hand-over: the restore driver reports the queue as it found it and gives it back
        // where its hook is on top; the snapshot driver takes the records as they are.
        end_result e = end_volrestore(fd, 4);
        ASSERT_EQ(e.result, 0);
        ASSERT_EQ(e.header.count, 1u);
        EXPECT_EQ(e.records[0].queue, reinterpret_cast<std::uint64_t>(q()));
        if (r.restore_first) {
            EXPECT_EQ(e.records[0].saved_fn, reinterpret_cast<std::uint64_t>(orig_fn));
            EXPECT_EQ(e.records[0].fn, reinterpret_cast<std::uint64_t>(zepctl::zepctl_request));
        } else {
            EXPECT_EQ(e.records[0].saved_fn, reinterpret_cast<std::uint64_t>(zepctl::zepctl_request));
            EXPECT_EQ(e.records[0].fn, reinterpret_cast<std::uint64_t>(zepbmr::zepctl_request));
        }
        EXPECT_EQ(queue_fn(), zepctl::zepctl_request);
        ASSERT_EQ(zepctl_finish_notify(e.header), 0);
        EXPECT_EQ(testsupport::saved_fn_of(testsupport::find_session(disk->devt(P))), orig_fn)
            << "the snapshot driver's hook still leads into the restore driver's";
        ASSERT_TRUE(writer.wait_more(10));
        agent.reset();
        ASSERT_EQ(ioc(fd, zepbmr::ZEPBMR_IOC_EXIT_DEV), 0);
        ASSERT_EQ(close_bmr(fd), 0);
        EXPECT_EQ(queue_fn(), zepctl::zepctl_request);
        ASSERT_TRUE(writer.wait_more(10));
        writer.stop();

        // Every write since the restore was taken landed, in order: the volume is the backup
        // overlaid with them.
        std::vector<std::uint8_t> want = backup_range(0, P2_LEN * 512);
        std::set<std::uint64_t> written, after_tracking;
        const auto recs = writer.records();
        for (std::size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(recs[i].result, 0) << "write " << i << " at sector " << recs[i].sector;
            written.insert(recs[i].sector / SECTORS_PER_BLOCK);
            if (i >= tracked_from)
                after_tracking.insert(recs[i].sector / SECTORS_PER_BLOCK);
            if (i < restored_from)
                continue;
            const auto d = piece_writer::data(recs[i].tag);
            std::copy(d.begin(), d.end(), want.begin() + static_cast<long>(recs[i].sector * 512));
        }
        EXPECT_TRUE(raw(P, 0, P2_LEN * 512) == want) << "a write was lost or overwritten";

        // The snapshot driver tracked every write made after it hooked, and nothing else: the
        // sweep wrote every odd block, which no user wrote.
        const std::set<std::uint64_t> tracked = blocks_in(zepctl_increment(zfd, P));
        for (std::uint64_t b : after_tracking)
            EXPECT_TRUE(tracked.count(b)) << "block " << b << " written after the snapshot driver hooked";
        for (std::uint64_t b : tracked)
            EXPECT_TRUE(written.count(b)) << "block " << b << " marked but never written by a user";

        EXPECT_EQ(ioc(zfd, zepctl::ZEPCTL_IOC_UNINSTALL_DEV), 0);
        EXPECT_EQ(queue_fn(), orig_fn);
        close_ctl(zfd);
    }
}

// The snapshot driver hooked first and leaves while a restore runs on top of it. Its hook is
// below the restore driver's: the queue's function is the restore driver's hook, which must stay,
// or reads of blocks still to restore would get the disk's old contents and writes into them would
// land unordered and be overwritten by the restore.
TEST_F(HookTest, TheSnapshotDriverLeavingFromUnderARestoreLeavesTheRestoreHooked)
{
    const int zfd = zepctl_tracking(P);
    ASSERT_NO_FATAL_FAILURE(restore(bmrdev::bitmap_of({3, 4, 5}, P2_BITMAP)));
    EXPECT_EQ(read_block(P, 3), backup_block(3 * BLOCK));

    ASSERT_EQ(ioc(zfd, zepctl::ZEPCTL_IOC_UNINSTALL_DEV), 0);
    close_ctl(zfd);
    EXPECT_EQ(queue_fn(), zepbmr::zepctl_request) << "the restore driver's hook was taken out of the queue";
    EXPECT_EQ(read_block(P, 4), backup_block(4 * BLOCK)) << "a block still to restore read from the disk";
    const std::vector<std::uint8_t> data = pattern(4096, 0x7a);
    ASSERT_EQ(write_part(P, 5 * SECTORS_PER_BLOCK, data.data(), data.size()), 0);
    std::vector<std::uint8_t> want = backup_block(5 * BLOCK);
    std::copy(data.begin(), data.end(), want.begin());
    EXPECT_EQ(raw(P, 5 * SECTORS_PER_BLOCK, BLOCK), want) << "a write landed without its block's restore";

    ASSERT_EQ(release_restore(fd), 0);
    const end_result e = end_volrestore(fd, 1);
    EXPECT_EQ(e.result, 0);
    agent.reset();
    ASSERT_EQ(ioc(fd, zepbmr::ZEPBMR_IOC_EXIT_DEV), 0);
    // The hand-over put the snapshot driver's hook back on top, with no session: it passes bios
    // to the function it kept, and gives that back when it is unloaded.
    ASSERT_EQ(write_part(P, 6 * SECTORS_PER_BLOCK, data.data(), data.size()), 0);
    EXPECT_EQ(raw(P, 6 * SECTORS_PER_BLOCK, data.size()), data);
    unload();
    EXPECT_EQ(queue_fn(), orig_fn);
}

// The restore driver hooked first; the snapshot driver on top of it. The restore ends and its
// session detaches without a hand-over (an agent that died before it): the restore driver's hook
// stays below the snapshot driver's and passes its bios down. When the snapshot driver leaves, it
// puts the restore driver's hook back on top; unloading the restore driver then must give the
// queue back the function its hook replaced, or the queue would lead into a module that is gone.
TEST_F(HookTest, UnloadingTheRestoreDriverGivesBackAQueueWhereItsHookIsOnTop)
{
    ASSERT_NO_FATAL_FAILURE(restore(std::vector<std::uint8_t>(P2_BITMAP, 0)));
    const int zfd = zepctl_tracking(P);
    EXPECT_EQ(queue_fn(), zepctl::zepctl_request);
    ASSERT_EQ(release_restore(fd), 0);
    agent.reset();
    ASSERT_EQ(ioc(fd, zepbmr::ZEPBMR_IOC_EXIT_DEV), 0);
    ASSERT_EQ(close_bmr(fd), 0);

    // The snapshot driver still tracks, and writes land.
    const std::vector<std::uint8_t> data = pattern(4096, 0x7b);
    ASSERT_EQ(write_part(P, 6 * SECTORS_PER_BLOCK, data.data(), data.size()), 0);
    EXPECT_EQ(raw(P, 6 * SECTORS_PER_BLOCK, data.size()), data);
    EXPECT_EQ(blocks_in(zepctl_increment(zfd, P)), std::set<std::uint64_t>{6});

    ASSERT_EQ(ioc(zfd, zepctl::ZEPCTL_IOC_UNINSTALL_DEV), 0);
    close_ctl(zfd);
    ASSERT_EQ(write_part(P, 7 * SECTORS_PER_BLOCK, data.data(), data.size()), 0);
    EXPECT_EQ(raw(P, 7 * SECTORS_PER_BLOCK, data.size()), data);
    ASSERT_EQ(kern::delete_module("zepbmr"), 0);
    EXPECT_EQ(queue_fn(), orig_fn) << "the queue leads into the unloaded restore driver";
    ASSERT_EQ(write_part(P, 8 * SECTORS_PER_BLOCK, data.data(), data.size()), 0);
    EXPECT_EQ(raw(P, 8 * SECTORS_PER_BLOCK, data.size()), data);
}

}  // namespace
}  // namespace handover
