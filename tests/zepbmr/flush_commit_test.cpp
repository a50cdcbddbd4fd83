// A flush of a volume under live restore commits the restore's state to the save area before it
// goes on: a write acknowledged into a block the last save still counted as unrestored, then
// flushed, is on the volume after a power cut and a resume from the saved bitmaps, whether the
// flush is an empty one of the volume or of its disk, or rides on a later write; so is a write
// with REQ_FUA, flushed or not. Flushes that wait meanwhile share one commit; one that cannot
// begin for a day fails; a save device that fails fails the flush and leaves the previous header;
// with no save area, or once the restore is over, a flush passes as it always did; and under
// concurrent writers, flushers and the agent's own saves, every write acknowledged before a
// completed flush survives the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kern/printk.h"
#include "kern/sched.h"
#include "kern/time.h"
#include "tests/support/polling.h"
#include "tests/support/threads.h"
#include "tests/support/volume_io.h"
#include "tests/zepbmr/resume_fixture.h"

using namespace resumetest;

namespace {

constexpr std::uint64_t WRITTEN_BLOCK = 5;   // the write whose flush is tested
constexpr std::uint64_t WRITTEN_AT = WRITTEN_BLOCK * SECTORS_PER_BLOCK + 3;
constexpr std::uint64_t WRITTEN_LEN = 10;
constexpr std::uint64_t CARRIER_BLOCK = 9;   // where a write that carries the flush goes

// Version 1 of the sectors [at, at + n) of the volume.
std::vector<std::uint8_t> version_one(std::uint64_t at, std::uint64_t n)
{
    std::vector<std::uint8_t> data(n * SECTOR_SIZE);
    for (std::uint64_t k = 0; k < n; ++k)
        for (std::uint32_t i = 0; i < SECTOR_SIZE; ++i)
            data[k * SECTOR_SIZE + i] = written_byte(at + k, 1, i);
    return data;
}

bool bit(const std::vector<std::uint8_t> &bm, std::uint64_t block) { return (bm[block / 8] >> (block % 8) & 1) != 0; }

enum class flush_kind { volume, whole_disk, empty_write, carried_by_write };

class FlushTest : public ResumeFixture {
protected:
    void TearDown() override
    {
        agent.reset();
        ResumeFixture::TearDown();
    }

    // The restore taken with every block still to restore and no sweep (only writes restore
    // blocks), its save area bound and saved once: the header names a copy where every block is
    // still to restore.
    void start_restore()
    {
        g_autorecovery = 0;
        ASSERT_EQ(init_dev(disk->devt(1), &s), 0);
        agent = std::make_unique<restore_agent>(s, agent_options{.credit = 2, .answerers = 2, .max_delay_us = 200});
        const std::vector<std::uint8_t> all = bitmap_of(std::vector<bool>(BLOCKS, true), L);
        agent->start_bitmaps(all, std::vector<std::uint8_t>(L, 0));
        ASSERT_EQ(take_restore(s, all, std::vector<std::uint8_t>(L, 0), false), 0);
        ASSERT_EQ(bind_save_area(), 0);
        ASSERT_EQ(save(0), 0);
    }

    int write_sectors(std::uint64_t at, std::uint64_t n, unsigned op_flags = 0)
    {
        write_bio wb(disk_bdev, VOLUME_START + at, version_one(at, n));
        kern::bio_set_op_attrs(wb.b, kern::REQ_OP_WRITE, op_flags);
        return hook_write(wb.b);
    }

    // An empty flush of the volume, as a file system on it sends one: 0 or its error.
    int flush_volume() const
    {
        testsupport::opened_bdev part(disk->devt(1), kern::FMODE_WRITE);
        return part.get() ? kern::blkdev_issue_flush(part.get()) : -ENODEV;
    }

    // The same as older kernels send it: an empty write with REQ_PREFLUSH.
    int empty_write_flush() const
    {
        testsupport::opened_bdev part(disk->devt(1), kern::FMODE_WRITE);
        if (!part.get())
            return -ENODEV;
        kern::bio *b = kern::bio_alloc(kern::GFP_KERNEL, 0);
        b->bi_bdev = part.get();
        kern::bio_set_op_attrs(b, kern::REQ_OP_WRITE, kern::WRITE_FLUSH);
        const int r = kern::submit_bio_wait(b);
        kern::bio_put(b);
        return r;
    }

    int flush(flush_kind kind)
    {
        switch (kind) {
        case flush_kind::volume: return flush_volume();
        case flush_kind::whole_disk: return kern::blkdev_issue_flush(disk_bdev);
        case flush_kind::empty_write: return empty_write_flush();
        case flush_kind::carried_by_write:
            return write_sectors(CARRIER_BLOCK * SECTORS_PER_BLOCK, 8, kern::WRITE_FLUSH);
        }
        return -EINVAL;
    }

    // The power goes: the agent is gone, the session torn down, the disks keep what was durable.
    void cut_power()
    {
        agent.reset();
        disk->power_cut();
        save_disk->power_cut();
        detach();
    }

    // A new session takes the restore again from the bitmaps the save area names, and the sweep
    // finishes it. A save area that leaves nothing to restore (the sweep was done, the restore
    // not yet ended at the cut) needs no take: the volume is whole as it is, and a take would end
    // before its handshake returned.
    void resume(const std::vector<std::uint8_t> &bd, const std::vector<std::uint8_t> &inc)
    {
        if (std::all_of(bd.begin(), bd.end(), [](std::uint8_t b) { return b == 0; }))
            return;
        g_autorecovery = 1;
        ASSERT_EQ(init_dev(disk->devt(1), &s), 0);
        restore_agent again(s, {.credit = 2, .answerers = 2, .max_delay_us = 200});
        again.start_bitmaps(bd, inc);
        ASSERT_EQ(take_restore(s, bd, inc, false), 0);
        ASSERT_TRUE(testsupport::eventually([&] { return s->status.load() == SESS_INIT; }, std::chrono::seconds(30)));
        again.stop();
        EXPECT_EQ(again.errors.load(), 0);
    }

    std::vector<std::uint8_t> volume_sector(std::uint64_t x) const
    {
        std::vector<std::uint8_t> v(SECTOR_SIZE);
        EXPECT_TRUE(disk->read_raw((VOLUME_START + x) * SECTOR_SIZE, v.data(), v.size()));
        return v;
    }

    std::vector<std::uint8_t> backup_sector(std::uint64_t x) const
    {
        std::vector<std::uint8_t> v(SECTOR_SIZE);
        for (std::uint32_t i = 0; i < SECTOR_SIZE; ++i)
            v[i] = backup_byte(x * SECTOR_SIZE + i);
        return v;
    }

    // Saves that reached the save area: writes of its header sector.
    std::size_t header_writes() const
    {
        std::size_t n = 0;
        for (const kern::disk_io &io : save_disk->io_log())
            n += io.op == kern::REQ_OP_WRITE && io.sector == SAVE_START && io.bytes == SECTOR_SIZE && !io.error;
        return n;
    }

    // Releases the save disk's held completions until pred holds (bounded).
    bool release_until(const std::function<bool()> &pred)
    {
        return testsupport::eventually([&] {
            save_disk->release_held();
            return pred();
        }, std::chrono::seconds(10));
    }

    std::unique_ptr<restore_agent> agent;
};

struct flushed_case {
    const char *name;
    flush_kind kind;
};

class FlushedWrite : public FlushTest, public ::testing::WithParamInterface<flushed_case> {};

// The write restores its block on the way (the sweep is off) and is acknowledged; the flush is
// acknowledged; then the power goes. The saved bitmaps count the block as restored and written,
// and after the resume the block holds the write over the backup; nothing else was written.
TEST_P(FlushedWrite, SurvivesAPowerCutAndAResume)
{
    ASSERT_NO_FATAL_FAILURE(start_restore());
    ASSERT_EQ(write_sectors(WRITTEN_AT, WRITTEN_LEN), 0);
    ASSERT_EQ(flush(GetParam().kind), 0);
    cut_power();

    std::vector<std::uint8_t> bd, inc;
    ASSERT_TRUE(saved_bitmaps(*save_disk, &bd, &inc));
    EXPECT_FALSE(bit(bd, WRITTEN_BLOCK)) << "the save area still counts the written block as unrestored";
    EXPECT_TRUE(bit(inc, WRITTEN_BLOCK));
    ASSERT_NO_FATAL_FAILURE(resume(bd, inc));

    const std::vector<std::uint8_t> carried = version_one(CARRIER_BLOCK * SECTORS_PER_BLOCK, 8);
    for (std::uint64_t x = 0; x < VOLUME_LEN; ++x) {
        const std::vector<std::uint8_t> got = volume_sector(x);
        if (x >= WRITTEN_AT && x < WRITTEN_AT + WRITTEN_LEN) {
            ASSERT_EQ(got, version_one(x, 1)) << "sector " << x << " lost the flushed write";
        } else if (GetParam().kind == flush_kind::carried_by_write && x / SECTORS_PER_BLOCK == CARRIER_BLOCK &&
                   x % SECTORS_PER_BLOCK < 8) {
            // The carrier's own data was not flushed: either is right.
            const std::vector<std::uint8_t> mine(carried.begin() + static_cast<long>(x % SECTORS_PER_BLOCK) * SECTOR_SIZE,
                                                 carried.begin() + static_cast<long>(x % SECTORS_PER_BLOCK + 1) * SECTOR_SIZE);
            ASSERT_TRUE(got == mine || got == backup_sector(x)) << "sector " << x;
        } else {
            ASSERT_EQ(got, backup_sector(x)) << "sector " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Flushes, FlushedWrite,
                         ::testing::Values(flushed_case{"EmptyFlushOfTheVolume", flush_kind::volume},
                                           flushed_case{"EmptyFlushOfItsDisk", flush_kind::whole_disk},
                                           flushed_case{"EmptyWriteWithPreflush", flush_kind::empty_write},
                                           flushed_case{"PreflushOfALaterWrite", flush_kind::carried_by_write}),
                         [](const auto &info) { return std::string(info.param.name); });

struct fua_case {
    const char *name;
    bool block_restored_first;   // by an unflushed write after the save
};

class FuaWrite : public FlushTest, public ::testing::WithParamInterface<fua_case> {};

// A write with REQ_FUA is durable once acknowledged, with no flush after it: into a block still
// to restore (which it restores), or into one restored by an unflushed write since the last
// save. After a power cut the save area counts the block as restored, and the resume keeps the
// write; nothing outside the block was written.
TEST_P(FuaWrite, IsKeptByAResumeWithoutAFlush)
{
    ASSERT_NO_FATAL_FAILURE(start_restore());
    const std::uint64_t other = WRITTEN_BLOCK * SECTORS_PER_BLOCK + 100;
    if (GetParam().block_restored_first) {
        ASSERT_EQ(write_sectors(other, 4), 0);
    }
    ASSERT_EQ(write_sectors(WRITTEN_AT, WRITTEN_LEN, kern::WRITE_FUA), 0);
    cut_power();

    std::vector<std::uint8_t> bd, inc;
    ASSERT_TRUE(saved_bitmaps(*save_disk, &bd, &inc));
    EXPECT_FALSE(bit(bd, WRITTEN_BLOCK)) << "the save area still counts the written block as unrestored";
    ASSERT_NO_FATAL_FAILURE(resume(bd, inc));
    for (std::uint64_t x = 0; x < VOLUME_LEN; ++x) {
        const std::vector<std::uint8_t> got = volume_sector(x);
        const bool unflushed = GetParam().block_restored_first && x >= other && x < other + 4;   // either
        if (x >= WRITTEN_AT && x < WRITTEN_AT + WRITTEN_LEN) {
            ASSERT_EQ(got, version_one(x, 1)) << "sector " << x << " lost the write";
        } else if (!unflushed) {
            ASSERT_EQ(got, backup_sector(x)) << "sector " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, FuaWrite,
                         ::testing::Values(fua_case{"StillToRestore", false}, fua_case{"RestoredSinceTheSave", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A write with REQ_FUA whose commit fails is failed, whether it restored its block (its data is
// on the disk then) or went to a restored one (it is not sent then); the restore goes on.
TEST_F(FlushTest, AFuaWriteWhoseCommitFailsFails)
{
    ASSERT_NO_FATAL_FAILURE(start_restore());
    save_disk->inject_error(kern::REQ_OP_WRITE, 0, save_disk->sectors());
    EXPECT_EQ(write_sectors(WRITTEN_AT, WRITTEN_LEN, kern::WRITE_FUA), -EIO);
    const std::uint64_t other = WRITTEN_BLOCK * SECTORS_PER_BLOCK + 100;
    EXPECT_EQ(write_sectors(other, 4, kern::WRITE_FUA), -EIO);
    EXPECT_EQ(volume_sector(other), backup_sector(other)) << "the write to a restored block was sent";
    EXPECT_EQ(kern::log_count("commit_thread: commit of the restore bitmaps failed for [MAJOR:MINOR=" +
                              std::to_string(disk->major()) + ":1], the flush fails."),
              2u);
    EXPECT_EQ(s->status.load(), SESS_VOLRESTORE);
}

// A commit is under way, its first write to the save disk held back; four more flushes arrive
// and wait. When the disk goes on, one more save serves all four: two saves for five flushes.
TEST_F(FlushTest, FlushesThatWaitMeanwhileShareOneCommit)
{
    ASSERT_NO_FATAL_FAILURE(start_restore());
    ASSERT_EQ(write_sectors(WRITTEN_AT, WRITTEN_LEN), 0);
    save_disk->reset_counters();
    save_disk->hold_completions(true);
    testsupport::bounded_thread first([&] { return flush_volume(); });
    ASSERT_TRUE(save_disk->wait_held(1));
    std::vector<std::unique_ptr<testsupport::bounded_thread>> more;
    for (int i = 0; i < 4; ++i)
        more.push_back(std::make_unique<testsupport::bounded_thread>([&] { return flush_volume(); }));
    for (const auto &t : more)
        EXPECT_TRUE(t->sleeps(kern::TASK_UNINTERRUPTIBLE));
    EXPECT_FALSE(first.done());

    EXPECT_TRUE(release_until([&] {
        bool all = first.done();
        for (const auto &t : more)
            all = all && t->done();
        return all;
    }));
    save_disk->hold_completions(false);
    save_disk->release_held();
    EXPECT_EQ(first.result(), 0);
    for (const auto &t : more)
        EXPECT_EQ(t->result(), 0);
    EXPECT_EQ(header_writes(), 2u);
}

// The save disk holds the first commit's write back for a day: a flush that arrived meanwhile
// gives up waiting for its commit and fails; the first one, whose commit had begun, still waits
// for it and succeeds once the disk goes on.
TEST_F(FlushTest, AFlushWhoseCommitCannotBeginForADayFails)
{
    ASSERT_NO_FATAL_FAILURE(start_restore());
    save_disk->hold_completions(true);
    testsupport::bounded_thread first([&] { return flush_volume(); });
    ASSERT_TRUE(save_disk->wait_held(1));
    testsupport::bounded_thread second([&] { return flush_volume(); });
    ASSERT_TRUE(second.sleeps(kern::TASK_UNINTERRUPTIBLE));

    kern::clock_advance(REQUEST_TIMEOUT + kern::HZ);
    ASSERT_TRUE(second.wait_done());
    EXPECT_EQ(second.result(), -EIO);
    EXPECT_TRUE(kern::log_contains("commit_before_flush: timeout for waiting the commit of [MAJOR:MINOR=" +
                                   std::to_string(disk->major()) + ":1]"));
    EXPECT_FALSE(first.done());

    EXPECT_TRUE(release_until([&] { return first.done(); }));
    save_disk->hold_completions(false);
    save_disk->release_held();
    EXPECT_EQ(first.result(), 0);
}

enum class save_fault { write_fails, flush_fails, cannot_open };

struct fault_case {
    const char *name;
    save_fault fault;
    flush_kind kind;
};

class FailingSaveDevice : public FlushTest, public ::testing::WithParamInterface<fault_case> {};

// The commit fails: the flush fails with -EIO and says why, nothing of a write that carried it
// reaches the disk, and the header still names the first save's copy. With the device healthy
// again the next flush commits the write.
TEST_P(FailingSaveDevice, FailsTheFlushAndKeepsThePreviousHeader)
{
    ASSERT_NO_FATAL_FAILURE(start_restore());
    std::vector<std::uint8_t> bd_before, inc_before;
    ASSERT_TRUE(saved_bitmaps(*save_disk, &bd_before, &inc_before));
    ASSERT_EQ(write_sectors(WRITTEN_AT, WRITTEN_LEN), 0);
    switch (GetParam().fault) {
    case save_fault::write_fails: save_disk->inject_error(kern::REQ_OP_WRITE, 0, save_disk->sectors()); break;
    case save_fault::flush_fails: save_disk->inject_error(kern::REQ_OP_FLUSH, 0, 0); break;
    case save_fault::cannot_open: save_disk->fail_open(-EIO); break;
    }
    const std::vector<std::uint8_t> carrier_before = volume_sector(CARRIER_BLOCK * SECTORS_PER_BLOCK);

    EXPECT_EQ(flush(GetParam().kind), -EIO);
    EXPECT_TRUE(kern::log_contains("commit_thread: commit of the restore bitmaps failed for [MAJOR:MINOR=" +
                                   std::to_string(disk->major()) + ":1], the flush fails."));
    EXPECT_EQ(volume_sector(CARRIER_BLOCK * SECTORS_PER_BLOCK), carrier_before) << "the carrier's data was written";
    std::vector<std::uint8_t> bd, inc;
    ASSERT_TRUE(saved_bitmaps(*save_disk, &bd, &inc));
    EXPECT_EQ(bd, bd_before);
    EXPECT_EQ(inc, inc_before);

    save_disk->clear_errors();
    save_disk->fail_open(0);
    EXPECT_EQ(flush_volume(), 0);
    ASSERT_TRUE(saved_bitmaps(*save_disk, &bd, &inc));
    EXPECT_FALSE(bit(bd, WRITTEN_BLOCK));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingSaveDevice,
    ::testing::Values(fault_case{"WriteFailsEmptyFlush", save_fault::write_fails, flush_kind::volume},
                      fault_case{"FlushFailsPreflushWrite", save_fault::flush_fails, flush_kind::carried_by_write},
                      fault_case{"CannotOpenEmptyFlushOfTheDisk", save_fault::cannot_open, flush_kind::whole_disk}),
    [](const auto &info) { return std::string(info.param.name); });

enum class no_commit { no_save_area, restore_over };

struct pass_case {
    const char *name;
    no_commit why;
};

class FlushPasses : public FlushTest, public ::testing::WithParamInterface<pass_case> {};

// A restore with no save area bound (no commit thread either), or one the sweep has finished:
// a flush reaches the disk once and nothing is written to the save disk.
TEST_P(FlushPasses, AsItAlwaysDid)
{
    ASSERT_EQ(init_dev(disk->devt(1), &s), 0);
    agent = std::make_unique<restore_agent>(s, agent_options{.credit = 2, .answerers = 2, .max_delay_us = 200});
    const std::vector<std::uint8_t> all = bitmap_of(std::vector<bool>(BLOCKS, true), L);
    agent->start_bitmaps(all, std::vector<std::uint8_t>(L, 0));
    g_autorecovery = GetParam().why == no_commit::restore_over ? 1 : 0;
    ASSERT_EQ(take_restore(s, all, std::vector<std::uint8_t>(L, 0), false), 0);
    if (GetParam().why == no_commit::restore_over) {
        ASSERT_EQ(bind_save_area(), 0);
        ASSERT_TRUE(testsupport::eventually([&] { return s->status.load() == SESS_INIT; }, std::chrono::seconds(30)));
    }
    ASSERT_EQ(write_sectors(WRITTEN_AT, WRITTEN_LEN), 0);
    EXPECT_EQ(ctl_of(s)->sess_commit_task.load() != nullptr, GetParam().why == no_commit::restore_over);
    save_disk->reset_counters();
    const std::uint64_t flushes = disk->counters().flushes;

    EXPECT_EQ(flush_volume(), 0);
    EXPECT_EQ(disk->counters().flushes, flushes + 1);
    EXPECT_EQ(save_disk->counters().writes, 0u);
    EXPECT_EQ(save_disk->counters().flushes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlushPasses,
                         ::testing::Values(pass_case{"NoSaveArea", no_commit::no_save_area},
                                           pass_case{"RestoreOver", no_commit::restore_over}),
                         [](const auto &info) { return std::string(info.param.name); });

// The commit thread cannot be started: the binding is refused with -ENOMEM and leaves no save
// area bound (a save writes nothing, a flush passes); a binding after it starts the thread, and
// a flush commits again.
TEST_F(FlushTest, ABindingWhoseCommitThreadCannotStartIsRefused)
{
    g_autorecovery = 0;
    ASSERT_EQ(init_dev(disk->devt(1), &s), 0);
    agent = std::make_unique<restore_agent>(s, agent_options{.credit = 2, .answerers = 2, .max_delay_us = 200});
    const std::vector<std::uint8_t> all = bitmap_of(std::vector<bool>(BLOCKS, true), L);
    ASSERT_EQ(take_restore(s, all, std::vector<std::uint8_t>(L, 0), false), 0);
    save_disk->reset_counters();

    kern::fail_nth_kthread(1);
    EXPECT_EQ(bind_save_area(), -ENOMEM);
    kern::fail_nth_kthread(0);
    EXPECT_EQ(ctl_of(s)->sess_commit_task.load(), nullptr);
    EXPECT_TRUE(kern::log_contains("bind_savebitmap: Failed to create commit thread for [MAJOR:MINOR=" +
                                   std::to_string(disk->major()) + ":1]"));
    EXPECT_EQ(save(0), 0);
    EXPECT_EQ(flush_volume(), 0);
    EXPECT_EQ(save_disk->counters().writes, 0u);

    ASSERT_EQ(bind_save_area(), 0);
    ASSERT_EQ(write_sectors(WRITTEN_AT, WRITTEN_LEN), 0);
    EXPECT_EQ(flush_volume(), 0);
    EXPECT_EQ(header_writes(), 1u);
    std::vector<std::uint8_t> bd, inc;
    ASSERT_TRUE(saved_bitmaps(*save_disk, &bd, &inc));
    EXPECT_FALSE(bit(bd, WRITTEN_BLOCK));
}

// ---- Concurrent writers and flushes ----------------------------------------------------------

constexpr int WRITERS = 3;   // writer w writes the blocks b with b % WRITERS == w
constexpr std::uint64_t WRITER_BLOCKS = BLOCKS / WRITERS;
constexpr auto WRITE_PHASE = std::chrono::milliseconds(200);

// What the writers and flushers know: per sector, the last version started and the last one
// acknowledged (each sector has one writer), and the floor: the newest version acknowledged
// before a flush that was acknowledged.
struct write_oracle {
    std::vector<std::atomic<std::uint32_t>> started = std::vector<std::atomic<std::uint32_t>>(VOLUME_LEN);
    std::vector<std::atomic<std::uint32_t>> acked = std::vector<std::atomic<std::uint32_t>>(VOLUME_LEN);
    std::mutex floor_lock;
    std::vector<std::uint32_t> floor = std::vector<std::uint32_t>(VOLUME_LEN);
    std::atomic<std::uint64_t> flushes{0};
    std::atomic<std::uint64_t> writes{0};

    std::vector<std::uint32_t> acked_now() const
    {
        std::vector<std::uint32_t> v(VOLUME_LEN);
        for (std::uint64_t x = 0; x < VOLUME_LEN; ++x)
            v[x] = acked[x].load();
        return v;
    }
    // A flush of the volume was acknowledged; before: the versions acknowledged when it was sent.
    void flushed(const std::vector<std::uint32_t> &before)
    {
        std::lock_guard<std::mutex> g(floor_lock);
        for (std::uint64_t x = 0; x < VOLUME_LEN; ++x)
            floor[x] = std::max(floor[x], before[x]);
        ++flushes;
    }
};

class ConcurrentFlushes : public FlushTest, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    // Writes inside one of the writer's blocks at a time, from a window of three that moves over
    // its blocks during the write phase (so that blocks are restored for their first write all
    // along, after any numbered save); one write in four carries a flush, one in eight is
    // followed by an empty flush of the volume.
    void writer(int w, std::uint64_t seed, std::chrono::steady_clock::time_point begun, const std::atomic<bool> &stop)
    {
        std::mt19937_64 rng(seed);
        while (!stop) {
            const auto elapsed = std::chrono::steady_clock::now() - begun;
            const std::uint64_t edge = static_cast<std::uint64_t>(elapsed * WRITER_BLOCKS / WRITE_PHASE);
            const std::uint64_t j = std::min(edge + rng() % 3, WRITER_BLOCKS - 1);
            const std::uint64_t first = (j * WRITERS + static_cast<std::uint64_t>(w)) * SECTORS_PER_BLOCK;
            const std::uint64_t room = std::min<std::uint64_t>(SECTORS_PER_BLOCK, VOLUME_LEN - first);
            const std::uint64_t a = first + rng() % room;
            const std::uint64_t n = 1 + rng() % (first + room - a);
            std::vector<std::uint8_t> data(n * SECTOR_SIZE);
            std::vector<std::uint32_t> v(n);
            for (std::uint64_t k = 0; k < n; ++k) {
                v[k] = oracle.started[a + k].load() + 1;
                oracle.started[a + k] = v[k];
                const std::vector<std::uint8_t> sector = version_of(a + k, v[k]);
                std::copy(sector.begin(), sector.end(), data.begin() + static_cast<long>(k * SECTOR_SIZE));
            }
            const bool carries = rng() % 4 == 0;
            const std::vector<std::uint32_t> before = carries ? oracle.acked_now() : std::vector<std::uint32_t>{};
            write_bio wb(disk_bdev, VOLUME_START + a, data);
            kern::bio_set_op_attrs(wb.b, kern::REQ_OP_WRITE, carries ? kern::WRITE_FLUSH : 0);
            if (hook_write(wb.b) != 0)
                continue;
            for (std::uint64_t k = 0; k < n; ++k)
                oracle.acked[a + k] = v[k];
            ++oracle.writes;
            if (carries)
                oracle.flushed(before);
            if (rng() % 8 == 0)
                flush_and_record(flush_kind::volume);
        }
    }

    void flush_and_record(flush_kind kind)
    {
        const std::vector<std::uint32_t> before = oracle.acked_now();
        if (flush(kind) == 0)
            oracle.flushed(before);
    }

    static std::vector<std::uint8_t> version_of(std::uint64_t x, std::uint32_t v)
    {
        std::vector<std::uint8_t> d(SECTOR_SIZE);
        for (std::uint32_t i = 0; i < SECTOR_SIZE; ++i)
            d[i] = written_byte(x, v, i);
        return d;
    }

    // The sector holds the backup (nothing flushed covers it) or a version from its floor on.
    ::testing::AssertionResult allowed(std::uint64_t x) const
    {
        const std::vector<std::uint8_t> got = volume_sector(x);
        const std::uint32_t lo = oracle.floor[x];
        if (lo == 0 && got == backup_sector(x))
            return ::testing::AssertionSuccess();
        for (std::uint32_t v = std::max<std::uint32_t>(lo, 1); v <= oracle.started[x].load(); ++v)
            if (got == version_of(x, v))
                return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "sector " << x << " holds neither the backup nor a version from " << lo
                                             << " to " << oracle.started[x].load();
    }

    write_oracle oracle;
};

// Three writers, each with flushes of its own, and a thread flushing the whole disk, while the
// agent saves its numbered copies (but in the last quarter); the writes restore their blocks (the sweep starts only when
// the writers are done). Then the power goes, at a random moment of the sweep, and every write
// the disks held in their caches survives or not on its own. After the resume every sector holds
// at least the version acknowledged before the last acknowledged flush that followed it.
TEST_P(ConcurrentFlushes, EveryWriteAcknowledgedBeforeAFlushSurvivesTheCut)
{
    std::mt19937_64 rng(GetParam());
    std::vector<bool> unrestored;
    ASSERT_NO_FATAL_FAILURE(restore_some_blocks(rng, &unrestored));
    g_autorecovery = 0;
    ASSERT_EQ(init_dev(disk->devt(1), &s), 0);
    agent = std::make_unique<restore_agent>(
        s, agent_options{.credit = 2, .answerers = 2, .max_delay_us = 2000, .max_pause_us = 200, .seed = rng()});
    agent->start_bitmaps(bitmap_of(unrestored, L), std::vector<std::uint8_t>(L, 0));
    ASSERT_EQ(take_restore(s, bitmap_of(unrestored, L), std::vector<std::uint8_t>(L, 0), false), 0);
    ASSERT_EQ(bind_save_area(), 0);
    int saves = 0;
    {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        const auto begun = std::chrono::steady_clock::now();
        for (int w = 0; w < WRITERS; ++w)
            threads.emplace_back([this, w, seed = rng(), begun, &stop] { writer(w, seed, begun, stop); });
        threads.emplace_back([this, &stop] {
            while (!stop) {
                flush_and_record(flush_kind::whole_disk);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        // The last quarter has no numbered save: only the commits keep what is written then.
        while (std::chrono::steady_clock::now() < begun + WRITE_PHASE * 3 / 4) {
            EXPECT_EQ(save(saves++), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_until(begun + WRITE_PHASE);
        stop = true;
        for (std::thread &t : threads)
            t.join();
    }
    ASSERT_EQ(s->status.load(), SESS_VOLRESTORE);
    g_autorecovery = 1;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    agent.reset();
    disk->power_cut(rng());
    save_disk->power_cut(rng());
    detach();
    std::printf("%llu writes and %llu flushes acknowledged, %d numbered saves, %llu save-disk writes\n",
                static_cast<unsigned long long>(oracle.writes.load()), static_cast<unsigned long long>(oracle.flushes.load()),
                saves, static_cast<unsigned long long>(save_disk->counters().writes));
    EXPECT_GT(oracle.flushes.load(), 0u);

    std::vector<std::uint8_t> bd, inc;
    ASSERT_TRUE(saved_bitmaps(*save_disk, &bd, &inc));
    ASSERT_NO_FATAL_FAILURE(resume(bd, inc));
    for (std::uint64_t x = 0; x < VOLUME_LEN; ++x)
        ASSERT_TRUE(allowed(x));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConcurrentFlushes, ::testing::Values(1, 2, 3, 4));

}  // namespace
