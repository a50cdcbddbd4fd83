// The power fails at a write of the saved-bitmap area, at each of them in turn, during a live
// restore whose users read and write the volume between saves of the bitmaps and a flush of the
// volume (which waits for the driver to save them); both disks keep writes in a volatile cache,
// and the cut keeps any of the writes not yet durable, or none. A new agent then takes the restore
// again from the copy the area's header names and finishes it.
//
// The copy the header names is always a whole one: the bitmaps of the last save (or flush) that
// completed, or of the one the power cut, never a mix (with none completed it may name none; the
// restore then starts over). After the resumed restore, a write acknowledged before the last
// completed save or flush is on the volume; one after it holds its data or what the restored
// point held there; every other byte is the restored point's.
#include "kern/bio.h"
#include "restore_fault_fixture.h"

namespace restorefault {
namespace {

constexpr std::uint64_t B = BLOCK_SIZE;

// The life's script: reads restore a block (its write-back), writes go to distinct ranges; the
// saves alternate the area's two copies, and so does the commit a flush of the volume waits for
// (copy 1; 2; 1; 2: six writes of the area in all). A save or a flush that completed makes every
// write acknowledged before it durable.
struct Step {
    enum { read, write, save, flush } kind;
    std::uint64_t offset = 0;
    std::size_t len = 0;
};
const Step SCRIPT[] = {
    {Step::read, 1 * B, B},          {Step::write, 3 * B + 8192, 4096}, {Step::save},
    {Step::write, 1 * B + 4096, 4096}, {Step::flush},                      {Step::read, 5 * B, B},
    {Step::save},                    {Step::write, 6 * B, 4096},        {Step::write, 0, 8192},
    {Step::save},                    {Step::write, 2 * B, 4096},
};
constexpr int AREA_WRITES = 6;

struct Bitmaps {
    std::vector<std::uint8_t> restore, increment;
    bool operator==(const Bitmaps &) const = default;
};

struct Write {
    std::uint64_t offset;
    std::size_t len;
    std::uint8_t tag;
    int commits_before;   // saves and flushes completed before it
};

struct CutCase {
    int at;               // the save-area write the power fails at (0: after the script)
    std::uint64_t seed;   // which of the writes not yet durable survive
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << "write " << c.at << " seed " << c.seed; }

class PowerCut : public RestoreFaultTest, public ::testing::WithParamInterface<CutCase> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(RestoreFaultTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(lose_volume(11));
        disk->set_write_cache(true);
        save_disk->set_write_cache(true);
        ASSERT_EQ(kern::request_module(RESTORE_DRIVER_NAME), 0);
    }

    void TearDown() override
    {
        save_disk->hold_completions(false);
        disk->clear_errors();
        save_disk->clear_errors();
        lr.reset();
        RestoreFaultTest::TearDown();
    }

    // The restore driver's bitmaps as a save now would write them.
    Bitmaps driver_bitmaps()
    {
        zepbmr::session *s = session();
        Bitmaps b;
        if (!s)
            return b;
        zepbmr::zepbitmap_lock(s, 1);
        const std::uint8_t *bd = s->core->sess_bitmap_bdchanged.load();
        const std::uint8_t *inc = s->core->sess_bitmap_increment.load();
        if (bd && inc) {
            b.restore.assign(bd, bd + BITMAP_LEN);
            b.increment.assign(inc, inc + BITMAP_LEN);
        }
        zepbmr::zepbitmap_lock(s, 0);
        return b;
    }

    // The background sweep held off (the bare 0 of the driver-wide setting), so that between the
    // users' operations the bitmaps stand still.
    static void hold_sweep()
    {
        Fd ctl = open_restore_control();
        ASSERT_TRUE(ctl.valid());
        ASSERT_EQ(set_autorecovery(ctl.get(), 0), 0);
    }

    // The power goes while the save area's write is held: what is not durable survives by the
    // seed, then nothing reaches either disk any more; the agent is gone and the driver unloaded
    // as the host goes down.
    void cut_power(std::uint64_t seed, bounded_thread *commit)
    {
        ASSERT_TRUE(disk->wait_idle());
        disk->power_cut(seed);
        save_disk->power_cut(seed + 1);
        for (kern::sim_disk *d : {disk.get(), save_disk.get()}) {
            d->inject_error(kern::REQ_OP_WRITE, 0, d->sectors());
            d->inject_error(kern::REQ_OP_FLUSH, 0, 0);
        }
        save_disk->release_held();
        if (commit) {
            commit->finish_within(std::chrono::seconds(10), "the save or flush the power cut");
        }
        lr->abandon();
        lr.reset();
        ASSERT_EQ(kern::delete_module(RESTORE_DRIVER_NAME), 0);
        save_disk->hold_completions(false);
        disk->clear_errors();
        save_disk->clear_errors();
    }

    // An empty flush of the volume, as a file system's sync sends it: 0 or its error.
    int flush_volume() const
    {
        testsupport::opened_bdev v(part_dev(VOLUME), kern::FMODE_WRITE);
        return v.get() ? kern::blkdev_issue_flush(v.get()) : -ENODEV;
    }

    std::unique_ptr<LiveRestore> lr;
};

TEST_P(PowerCut, TheResumeUsesAWholeCopyAndEndsWithEveryDurableWrite)
{
    const CutCase c = GetParam();
    std::atomic<int> area_writes{0};
    save_disk->hold_completions_if([&](const kern::bio *b) {
        const bool in_area = kern::bio_op(b) == kern::REQ_OP_WRITE && b->bi_iter.bi_sector >= SAVE_START &&
                             b->bi_iter.bi_sector < SAVE_START + SAVE_LEN;
        return in_area && ++area_writes == c.at;
    });
    lr = take(nullptr);
    ASSERT_TRUE(lr);
    ASSERT_NO_FATAL_FAILURE(hold_sweep());

    Bytes oracle = backup_image;
    std::vector<Write> writes;
    std::vector<Bitmaps> saved_images;   // what each save or flush began to write
    int commits_done = 0;
    bool cut = false;
    std::uint8_t tag = 0x40;
    for (const Step &st : SCRIPT) {
        if (st.kind == Step::read) {
            ASSERT_EQ(checked_read(oracle, st.offset, st.len), 0);
        } else if (st.kind == Step::write) {
            ASSERT_EQ(oracle_write(oracle, st.offset, st.len, ++tag), 0);
            writes.push_back(Write{st.offset, st.len, tag, commits_done});
        } else {
            saved_images.push_back(driver_bitmaps());
            const bool save = st.kind == Step::save;
            bounded_thread commit([&] { return save ? lr->save_now() : flush_volume() == 0; });
            ASSERT_TRUE(eventually([&] { return commit.done() || save_disk->held_count() > 0; }, 10s));
            if (save_disk->held_count() > 0) {
                ASSERT_NO_FATAL_FAILURE(cut_power(c.seed, &commit));
                cut = true;
                break;
            }
            ASSERT_TRUE(commit.finish_within(10s, save ? "a save" : "a flush"));
            ASSERT_EQ(commit.result(), 1) << (save ? "a save failed" : "a flush failed");
            ++commits_done;
        }
        ASSERT_TRUE(settled_in_force());
    }
    if (!cut) {
        ASSERT_EQ(c.at, 0) << "the script made fewer writes of the area than " << c.at;
        ASSERT_EQ(area_writes.load(), AREA_WRITES);
        ASSERT_NO_FATAL_FAILURE(cut_power(c.seed, nullptr));
    }

    // The reboot: the driver again, the area read back.
    ASSERT_EQ(kern::request_module(RESTORE_DRIVER_NAME), 0);
    SavedBitmaps saved;
    std::string error;
    const LiveRestoreConfig cfg = restore_config();
    ASSERT_TRUE(read_saved_bitmaps(cfg.save.dev, cfg.save.start, cfg.save.length, BITMAP_LEN, &saved, &error)) << error;
    if (saved.copy < 0) {
        EXPECT_EQ(commits_done, 0) << "the area names no copy after a save or flush completed";
    } else {
        const Bitmaps named{saved.restore, saved.increment};
        const bool last_done = commits_done > 0 && named == saved_images[static_cast<std::size_t>(commits_done) - 1];
        const bool cut_one = cut && named == saved_images.back();
        EXPECT_TRUE(last_done || cut_one) << "the header names a copy that no save wrote whole";
    }

    lr = take(saved.copy < 0 ? nullptr : &saved);
    ASSERT_TRUE(lr);
    sweep(lr);
    ASSERT_TRUE(lr);
    EXPECT_FALSE(lr->failed()) << lr->error();

    const Bytes now = capture(VOLUME);
    for (const Write &w : writes) {
        const Bytes data = testsupport::tag_pattern(w.len, w.tag);
        const bool landed = std::memcmp(now.data() + w.offset, data.data(), w.len) == 0;
        const bool point = std::memcmp(now.data() + w.offset, backup_image.data() + w.offset, w.len) == 0;
        if (w.commits_before < commits_done) {
            EXPECT_TRUE(landed) << "the write at " << w.offset << ", acknowledged before a save or flush that completed, is lost";
        } else {
            EXPECT_TRUE(landed || point) << "the write at " << w.offset << " holds neither its data nor the restored point's";
        }
        std::memcpy(oracle.data() + w.offset, now.data() + w.offset, w.len);
    }
    EXPECT_TRUE(now == oracle) << "outside the writes: " << testsupport::differing_blocks(now, oracle);
    lr.reset();
}

std::vector<CutCase> cut_cases()
{
    std::vector<CutCase> v;
    for (int at = 0; at <= AREA_WRITES; ++at)
        for (std::uint64_t seed : {1, 2, 3})
            v.push_back(CutCase{at, seed});
    return v;
}

INSTANTIATE_TEST_SUITE_P(EveryAreaWrite, PowerCut, ::testing::ValuesIn(cut_cases()),
                         [](const ::testing::TestParamInfo<CutCase> &i) {
                             return "AtWrite" + std::to_string(i.param.at) + "Seed" + std::to_string(i.param.seed);
                         });

}  // namespace
}  // namespace restorefault
