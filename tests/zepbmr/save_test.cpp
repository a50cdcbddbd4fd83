// Saved bitmaps: the bytes a save writes for each layout of the save area (the header sector
// alone, a copy with data sectors, the second copy behind its tag sector), extent lists that are
// refused, saves that have nothing to do or cannot open their device, failures part-way that keep
// the previous header, the choice of copy that never overwrites the one the header names (also
// learnt from the device), and power cuts at every write of a sequence of saves.
#include "bmr_fixture.h"

#include <map>
#include <utility>

#include "kern/blkdev.h"
#include "tests/support/threads.h"

namespace bmrtest {
namespace {

using kern::sim_disk;

constexpr std::uint64_t VOLUME_START = 2048;   // the volume's partition on "sda"
constexpr std::uint64_t SAVE_PART_START = 1024;   // partition 1 of "sdb"

std::vector<bitmaprange> extents(std::initializer_list<std::pair<std::uint64_t, std::uint32_t>> list)
{
    std::vector<bitmaprange> v;
    for (const auto &[start, len] : list)
        v.push_back(bitmaprange{start, len, {}});
    v.push_back(bitmaprange{0, BITMAPRANGE_END, {}});
    return v;
}

std::vector<std::uint8_t> raw(const sim_disk &d, std::uint64_t offset, std::size_t len)
{
    std::vector<std::uint8_t> v(len);
    EXPECT_TRUE(d.read_raw(offset, v.data(), len));
    return v;
}

std::vector<std::uint8_t> pattern(std::size_t len, unsigned seed)
{
    std::vector<std::uint8_t> v(len);
    for (std::size_t i = 0; i < len; ++i)
        v[i] = static_cast<std::uint8_t>(seed * 37 + i * 11 + (i >> 8));
    return v;
}

// A 32-byte header or tag as written: the text, zeros after it.
std::vector<std::uint8_t> text32(const std::string &text)
{
    std::vector<std::uint8_t> v(32, 0);
    std::copy(text.begin(), text.end(), v.begin());
    return v;
}

template <class T>
std::vector<T> cat(std::vector<T> a, const std::vector<T> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t> &v, std::size_t from, std::size_t len)
{
    std::vector<std::uint8_t> out(len, 0);
    for (std::size_t i = 0; i < len && from + i < v.size(); ++i)
        out[i] = v[from + i];
    return out;
}

class SaveTest : public RestoreTest {
protected:
    void TearDown() override
    {
        detach();
        savedisk.reset();
        RestoreTest::TearDown();
    }

    // A volume of sect_len sectors (its bytes are never read here) and its session.
    void make_volume(std::uint64_t sect_len)
    {
        disk = sim_disk::create_memory("sda", VOLUME_START + sect_len, {{VOLUME_START, sect_len}});
        ASSERT_TRUE(disk);
        attach_volume();
    }

    void make_savedisk()
    {
        savedisk = sim_disk::create_memory("sdb", 65536, {{SAVE_PART_START, 16384}});
        ASSERT_TRUE(savedisk);
    }

    std::uint32_t L() const { return s->zepbitmap_len; }

    // The session under live restore with these bitmaps.
    void set_bitmaps(const std::vector<std::uint8_t> &restore, const std::vector<std::uint8_t> &increment)
    {
        ASSERT_EQ(restore.size(), L());
        ASSERT_EQ(increment.size(), L());
        auto *rb = static_cast<std::uint8_t *>(zep_vmalloc(L()));
        auto *ib = static_cast<std::uint8_t *>(zep_vmalloc(L()));
        std::memcpy(rb, restore.data(), L());
        std::memcpy(ib, increment.data(), L());
        zepbitmap_lock(s, 1);
        std::uint8_t *old_rb = s->core->sess_bitmap_bdchanged.exchange(rb);
        std::uint8_t *old_ib = s->core->sess_bitmap_increment.exchange(ib);
        zepbitmap_lock(s, 0);
        zep_vfree(old_rb);
        zep_vfree(old_ib);
        zep_set_mb(&s->status, SESS_VOLRESTORE);
    }

    // The bitmap data a save takes now: the restore bitmap, then the increment bitmap.
    std::vector<std::uint8_t> state() const
    {
        const std::uint8_t *rb = s->core->sess_bitmap_bdchanged.load();
        const std::uint8_t *ib = s->core->sess_bitmap_increment.load();
        return cat(std::vector<std::uint8_t>(rb, rb + L()), std::vector<std::uint8_t>(ib, ib + L()));
    }

    int bind(const std::vector<bitmaprange> &list, kern::dev_t dev)
    {
        readbuf rb{};
        rb.start_pos = (std::uint64_t{kern::MAJOR(dev)} << 32) | kern::MINOR(dev);
        rb.buflen = static_cast<std::uint32_t>(list.size() * sizeof(bitmaprange));
        rb.buf = reinterpret_cast<std::uint64_t>(list.data());
        return bind_savebitmap(s, &rb);
    }

    // The sectors of the save disk written since its counters were reset, in order.
    std::vector<kern::sector_t> writes() const
    {
        std::vector<kern::sector_t> v;
        for (const kern::disk_io &io : savedisk->io_log())
            if (io.op == kern::REQ_OP_WRITE && io.bytes)
                v.push_back(io.sector);
        return v;
    }

    std::string message(const std::string &text) const
    {
        return "<" + std::to_string(zep_getpid()) + ">_write_bitmap_data: " + text;
    }

    std::unique_ptr<sim_disk> savedisk;
};

// L = 1 (D = 2, K = 1): flag 0 writes the header sector alone, with the two bitmap bytes after the
// text and zeros after them; the volume is flushed before it.
TEST_F(SaveTest, OneByteBitmapsFitInTheHeaderSector)
{
    ASSERT_NO_FATAL_FAILURE(make_volume(1024));
    ASSERT_NO_FATAL_FAILURE(make_savedisk());
    ASSERT_EQ(L(), 1u);
    ASSERT_NO_FATAL_FAILURE(set_bitmaps({0xA5}, {0x3C}));
    ASSERT_EQ(bind(extents({{8192, 1024}}), savedisk->devt()), 0);
    savedisk->reset_counters();
    disk->reset_counters();

    EXPECT_EQ(save_bitmap(s, 0), 0);
    EXPECT_EQ(writes(), std::vector<kern::sector_t>({16}));
    std::vector<std::uint8_t> want = text32("FIRSTHEADER:2");
    want.push_back(0xA5);
    want.push_back(0x3C);
    want.resize(1024, 0);
    EXPECT_EQ(raw(*savedisk, 8192, 1024), want);
    EXPECT_EQ(disk->counters().flushes, 1u) << "the volume is flushed before the copy is written";
}

// L = 300 (D = 600, K = 2) with extents of 1024 and 1024 bytes: copy 1 fills the first extent
// (data sector, then header), copy 2 the second (tag sector, data sector), then the header with
// zeros after its text; the second save leaves copy 1's data sector alone.
TEST_F(SaveTest, TwoCopiesAlongTwoExtents)
{
    ASSERT_NO_FATAL_FAILURE(make_volume(300 * 1024));
    ASSERT_NO_FATAL_FAILURE(make_savedisk());
    ASSERT_EQ(L(), 300u);
    const std::uint64_t A = 8192, B = 40960;
    ASSERT_EQ(bind(extents({{A, 1024}, {B, 1024}}), savedisk->devt()), 0);

    ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, 1), pattern(300, 2)));
    const std::vector<std::uint8_t> first = state();
    savedisk->reset_counters();
    ASSERT_EQ(save_bitmap(s, 0), 0);
    EXPECT_EQ(writes(), std::vector<kern::sector_t>({A / 512 + 1, A / 512}));
    EXPECT_EQ(raw(*savedisk, A, 512), cat(text32("FIRSTHEADER:600"), slice(first, 0, 480)));
    EXPECT_EQ(raw(*savedisk, A + 512, 512), slice(first, 480, 512)) << "bytes 480..599, then zeros";

    ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, 3), pattern(300, 4)));
    const std::vector<std::uint8_t> second = state();
    savedisk->reset_counters();
    ASSERT_EQ(save_bitmap(s, 1), 0);
    EXPECT_EQ(writes(), std::vector<kern::sector_t>({B / 512, B / 512 + 1, A / 512}));
    EXPECT_EQ(raw(*savedisk, B, 512), cat(text32("SECONDHEADER"), slice(second, 0, 480)));
    EXPECT_EQ(raw(*savedisk, B + 512, 512), slice(second, 480, 512));
    EXPECT_EQ(raw(*savedisk, A, 512), cat(text32("FIRSTHEADER:1000000600"), std::vector<std::uint8_t>(480, 0)));
    EXPECT_EQ(raw(*savedisk, A + 512, 512), slice(first, 480, 512)) << "copy 1's data sector is not written again";
}

// A 512 MiB volume (L = 1024): the header texts of flags 0, 1 and -1.
TEST_F(SaveTest, HeaderTextsOfA512MiBVolume)
{
    ASSERT_NO_FATAL_FAILURE(make_volume(1048576));
    ASSERT_NO_FATAL_FAILURE(make_savedisk());
    ASSERT_EQ(L(), 1024u);
    ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(1024, 5), pattern(1024, 6)));
    ASSERT_EQ(bind(extents({{0, 8192}}), savedisk->devt()), 0);
    const std::pair<int, const char *> rows[] = {{0, "FIRSTHEADER:2048"}, {1, "FIRSTHEADER:1000002048"}, {-1, "FIRSTHEADER:-1"}};
    for (const auto &[count, text] : rows) {
        ASSERT_EQ(save_bitmap(s, count), 0);
        EXPECT_EQ(raw(*savedisk, 0, 32), text32(text)) << "count " << count;
    }
    EXPECT_EQ(raw(*savedisk, 32, 480), std::vector<std::uint8_t>(480, 0)) << "the invalidating header has no data";
}

struct refused_case {
    const char *name;
    std::vector<bitmaprange> list;
    const char *text;
};

class RefusedExtents : public SaveTest, public ::testing::WithParamInterface<refused_case> {};

// A list that cannot hold both copies (L = 300: 2 × 1024 bytes) fails the save before anything is
// written or flushed, with the reason in the log.
TEST_P(RefusedExtents, ARefusedListWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(make_volume(300 * 1024));
    ASSERT_NO_FATAL_FAILURE(make_savedisk());
    ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, 1), pattern(300, 2)));
    ASSERT_EQ(bind(GetParam().list, savedisk->devt()), 0) << "lists are checked by saves, not by the binding";
    savedisk->reset_counters();
    disk->reset_counters();
    EXPECT_EQ(save_bitmap(s, 0), -1);
    EXPECT_TRUE(kern::log_contains(message(GetParam().text))) << kern::log_text();
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(disk->counters().flushes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RefusedExtents,
    ::testing::Values(refused_case{"FirstExtentOf512", extents({{0, 512}, {4096, 4096}}), "bitmap range format is wrong 512.\n"},
                      refused_case{"StartAt1000", extents({{1000, 4096}}), "bitmap range format is wrong 1000.\n"},
                      refused_case{"StartLow32BitsShown", extents({{0, 1024}, {(1ULL << 32) + 1000, 4096}}),
                                   "bitmap range format is wrong 1000.\n"},
                      refused_case{"LengthNotSectors", extents({{0, 1024}, {4096, 1000}}), "bitmap range format is wrong 1000.\n"},
                      refused_case{"TooShort", extents({{0, 1024}, {4096, 512}}), "bitmap len is too big 1536 < 2048.\n"},
                      refused_case{"OnlyTheEndMarker", extents({}), "bitmap len is too big 0 < 2048.\n"},
                      refused_case{"EntriesAfterTheMarkerDoNotCount",
                                   cat(extents({{0, 1024}}), extents({{4096, 4096}})), "bitmap len is too big 1024 < 2048.\n"}),
    [](const ::testing::TestParamInfo<refused_case> &i) { return std::string(i.param.name); });


// The save area may not lie on a volume the driver serves, and the agent's list must be whole
// extents, bounded, ending with the end marker: anything else is refused, leaves no device
// bound, and a later save writes nothing.
TEST_F(SaveTest, ASaveAreaOnAServedVolumeOrABadListIsRefused)
{
    constexpr std::uint64_t VOL_LEN = 300 * 1024;
    disk = sim_disk::create_memory("sda", VOLUME_START + VOL_LEN + 8192,
                                   {{VOLUME_START, VOL_LEN}, {VOLUME_START + VOL_LEN, 8192}});
    ASSERT_TRUE(disk);
    ASSERT_NO_FATAL_FAILURE(attach_volume());
    ASSERT_NO_FATAL_FAILURE(make_savedisk());
    ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, 1), pattern(300, 2)));
    const std::vector<bitmaprange> good = extents({{0, 4096}});
    std::vector<bitmaprange> unterminated = good;
    unterminated.pop_back();
    std::vector<bitmaprange> too_long(MAX_BITMAPRANGES, bitmaprange{0, 512, {}});
    too_long.push_back(bitmaprange{0, BITMAPRANGE_END, {}});
    struct row {
        const char *what;
        kern::dev_t dev;
        std::vector<bitmaprange> list;
        std::uint32_t buflen;   // 0: the list's whole size
        int ret;
    };
    const row rows[] = {
        {"the volume itself", disk->devt(1), good, 0, -EINVAL},
        {"the disk under the volume", disk->devt(0), good, 0, -EINVAL},
        {"an empty list", savedisk->devt(1), good, 1, -EINVAL},
        {"a list of part of an extent", savedisk->devt(1), good, 24, -EINVAL},
        {"a list without its end marker", savedisk->devt(1), unterminated, 0, -EINVAL},
        {"a list of too many extents", savedisk->devt(1), too_long, 0, -EINVAL},
        {"the volume's neighbour on its disk", disk->devt(2), good, 0, 0},
        {"another disk", savedisk->devt(1), good, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        readbuf rb{};
        rb.start_pos = (std::uint64_t{kern::MAJOR(r.dev)} << 32) | kern::MINOR(r.dev);
        rb.buflen = r.buflen == 1 ? 0 : (r.buflen ? r.buflen : static_cast<std::uint32_t>(r.list.size() * sizeof(bitmaprange)));
        rb.buf = reinterpret_cast<std::uint64_t>(r.list.data());
        disk->reset_counters();
        savedisk->reset_counters();
        EXPECT_EQ(bind_savebitmap(s, &rb), r.ret);
        EXPECT_EQ(save_bitmap(s, 0), 0);
        const std::vector<kern::disk_io> volume_disk_io = disk->io_log();
        const bool wrote = !writes().empty() || std::any_of(volume_disk_io.begin(), volume_disk_io.end(), [](const kern::disk_io &io) {
                               return io.op == kern::REQ_OP_WRITE && io.bytes;
                           });
        EXPECT_EQ(wrote, r.ret == 0) << "a refused save area is never written";
    }
}

// Saves with nothing to do return 0 and write nothing: no device was ever bound, the binding's
// list was refused (a copy fault, no memory) so that no device is bound any more, or the restore
// has freed the extent list.
TEST_F(SaveTest, NothingBoundOrNoListLeftWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(make_volume(300 * 1024));
    ASSERT_NO_FATAL_FAILURE(make_savedisk());
    ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, 1), pattern(300, 2)));
    const std::vector<bitmaprange> area = extents({{0, 4096}});
    savedisk->reset_counters();
    EXPECT_EQ(save_bitmap(s, 0), 0) << "never bound";

    ASSERT_EQ(bind(area, savedisk->devt()), 0);
    readbuf unreadable{};
    unreadable.start_pos = std::uint64_t{savedisk->major()} << 32;
    unreadable.buflen = 32;
    unreadable.buf = 16;   // not the agent's memory
    EXPECT_EQ(bind_savebitmap(s, &unreadable), -EFAULT);
    EXPECT_EQ(save_bitmap(s, 0), 0) << "a refused list leaves no device bound";

    ASSERT_EQ(bind(area, savedisk->devt()), 0);
    kern::fail_nth_alloc(kern::alloc_kind::vmalloc, 1);
    EXPECT_EQ(bind(area, savedisk->devt()), -ENOMEM);
    kern::clear_alloc_faults();
    EXPECT_EQ(save_bitmap(s, 0), 0) << "a list that could not be kept leaves no device bound";

    ASSERT_EQ(bind(area, savedisk->devt()), 0);
    zepbitmap_lock(s, 1);
    bitmaprange *list = s->core->sess_bitmap_range.exchange(nullptr);   // as the end of a restore frees it
    zepbitmap_lock(s, 0);
    zep_vfree(list);
    EXPECT_EQ(save_bitmap(s, 0), 0) << "the extent list is gone";
    EXPECT_TRUE(writes().empty());

    ASSERT_EQ(bind(area, savedisk->devt()), 0);
    EXPECT_EQ(save_bitmap(s, 0), 0);
    EXPECT_EQ(writes().size(), 2u) << "bound again, the save is made";
}

// A save device that cannot be looked up or opened fails the save.
TEST_F(SaveTest, ASaveDeviceThatCannotBeOpenedFailsTheSave)
{
    ASSERT_NO_FATAL_FAILURE(make_volume(300 * 1024));
    ASSERT_NO_FATAL_FAILURE(make_savedisk());
    ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, 1), pattern(300, 2)));
    const std::vector<bitmaprange> area = extents({{0, 4096}});
    ASSERT_EQ(bind(area, savedisk->devt(7)), 0);   // "sdb" has no partition 7
    EXPECT_EQ(save_bitmap(s, 0), -1);
    ASSERT_EQ(bind(area, savedisk->devt()), 0);
    savedisk->fail_open(-EIO);
    EXPECT_EQ(save_bitmap(s, 0), -1);
    savedisk->fail_open(0);
    EXPECT_EQ(save_bitmap(s, 0), 0);
}

enum fault_at { HEADER_WRITE, DATA_WRITE, TAG_WRITE, SAVE_FLUSH, VOLUME_FLUSH };

struct fault_case {
    const char *name;
    fault_at where;
    const char *text;
};

class SaveFaults : public SaveTest, public ::testing::WithParamInterface<fault_case> {};

// A save that fails part-way is reported and leaves the header and the copy it names as they were.
// The next save, asking for that same copy, writes the other one: after a failed header write the
// driver reads the header back from the device to know which copy it names.
TEST_P(SaveFaults, AFailedSaveIsReportedAndKeepsThePreviousHeader)
{
    const fault_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_volume(300 * 1024));
    ASSERT_NO_FATAL_FAILURE(make_savedisk());
    const std::uint64_t A = 8192, B = 40960;
    ASSERT_EQ(bind(extents({{A, 1024}, {B, 1024}}), savedisk->devt()), 0);
    ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, 1), pattern(300, 2)));
    ASSERT_EQ(save_bitmap(s, 0), 0);
    const std::vector<std::uint8_t> copy1 = raw(*savedisk, A, 1024);

    ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, 3), pattern(300, 4)));
    const std::vector<std::uint8_t> second = state();
    switch (c.where) {
    case HEADER_WRITE: savedisk->inject_error(kern::REQ_OP_WRITE, A / 512, 1); break;
    case DATA_WRITE: savedisk->inject_error(kern::REQ_OP_WRITE, B / 512 + 1, 1); break;
    case TAG_WRITE: savedisk->inject_error(kern::REQ_OP_WRITE, B / 512, 1); break;
    case SAVE_FLUSH: savedisk->inject_error(kern::REQ_OP_FLUSH, 0, 0); break;
    case VOLUME_FLUSH: disk->inject_error(kern::REQ_OP_FLUSH, 0, 0); break;
    }
    savedisk->reset_counters();
    EXPECT_EQ(save_bitmap(s, 1), -1);
    EXPECT_TRUE(kern::log_contains(message(c.text))) << kern::log_text();
    EXPECT_EQ(raw(*savedisk, A, 1024), copy1) << "the header still names copy 1, which is whole";
    if (c.where == VOLUME_FLUSH) {
        EXPECT_TRUE(writes().empty()) << "nothing is written before the volume is flushed";
    }

    savedisk->clear_errors();
    disk->clear_errors();
    ASSERT_EQ(save_bitmap(s, 0), 0);
    EXPECT_EQ(raw(*savedisk, A, 32), text32("FIRSTHEADER:1000000600")) << "copy 1 is named: copy 2 is written";
    EXPECT_EQ(raw(*savedisk, A + 512, 512), slice(copy1, 512, 512));
    EXPECT_EQ(cat(slice(raw(*savedisk, B, 512), 32, 480), raw(*savedisk, B + 512, 120)), second);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SaveFaults,
    ::testing::Values(fault_case{"HeaderWrite", HEADER_WRITE, "writebitmap_to_disk error.\n"},
                      fault_case{"DataWrite", DATA_WRITE, "writebitmap_to_disk error.\n"},
                      fault_case{"TagWrite", TAG_WRITE, "writebitmap_to_disk error.\n"},
                      fault_case{"SaveDeviceFlush", SAVE_FLUSH, "save device flush error.\n"},
                      fault_case{"VolumeFlush", VOLUME_FLUSH, "volume flush error.\n"}),
    [](const ::testing::TestParamInfo<fault_case> &i) { return std::string(i.param.name); });

// The header reached the disk's cache but the flush after it failed: which copy the device names
// is not known. The next save makes the header durable and reads it back before it writes, so it
// spares the copy that header names (the one the failed save wrote), and a power cut during it
// leaves a header naming a whole copy, whatever else the disk kept.
TEST_F(SaveTest, AHeaderWhoseFlushFailedIsReadBack)
{
    const std::uint64_t A = 8192, B = 40960;
    for (unsigned seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_NO_FATAL_FAILURE(make_volume(300 * 1024));
        ASSERT_NO_FATAL_FAILURE(make_savedisk());
        savedisk->set_write_cache(true);
        ASSERT_EQ(bind(extents({{A, 1024}, {B, 1024}}), savedisk->devt()), 0);
        ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, 1), pattern(300, 2)));
        const std::vector<std::uint8_t> first = state();
        ASSERT_EQ(save_bitmap(s, 0), 0);

        ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, 3), pattern(300, 4)));
        const std::vector<std::uint8_t> second = state();
        auto hold_write_at = [this](kern::sector_t sector) {
            savedisk->hold_completions_if([sector](const kern::bio *b) {
                return kern::bio_op(b) == kern::REQ_OP_WRITE && b->bi_iter.bi_sector == sector;
            });
        };
        hold_write_at(A / 512);
        {
            testsupport::bounded_thread saver([this] { return save_bitmap(s, 1); });
            ASSERT_TRUE(savedisk->wait_held(1));
            savedisk->inject_error(kern::REQ_OP_FLUSH, 0, 0);
            savedisk->hold_completions(false);
            savedisk->release_held();
            ASSERT_TRUE(saver.finish_within(std::chrono::seconds(10), "the save"));
            EXPECT_EQ(saver.result(), -1);
            EXPECT_TRUE(kern::log_contains("<" + std::to_string(saver.task()->pid) + ">_write_bitmap_data: save device flush error.\n"));
        }
        savedisk->clear_errors();
        ASSERT_EQ(raw(*savedisk, A, 32), text32("FIRSTHEADER:1000000600")) << "the header is in the disk's cache";

        ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, 5), pattern(300, 6)));
        const std::vector<std::uint8_t> third = state();
        savedisk->reset_counters();
        hold_write_at(A / 512 + 1);
        testsupport::bounded_thread saver([this] { return save_bitmap(s, 1); });
        ASSERT_TRUE(savedisk->wait_held(1)) << "copy 1 is written";
        const std::vector<std::uint8_t> live_first = raw(*savedisk, A, 1024), live_second = raw(*savedisk, B, 1024);
        savedisk->power_cut(seed);
        const std::vector<std::uint8_t> cut_first = raw(*savedisk, A, 1024), cut_second = raw(*savedisk, B, 1024);
        ASSERT_TRUE(savedisk->write_raw(A, live_first.data(), live_first.size()));   // power back as it was
        ASSERT_TRUE(savedisk->write_raw(B, live_second.data(), live_second.size()));
        savedisk->hold_completions(false);
        savedisk->release_held();
        ASSERT_TRUE(saver.finish_within(std::chrono::seconds(10), "the save"));
        EXPECT_EQ(saver.result(), 0);

        const std::vector<std::uint8_t> header = slice(cut_first, 0, 32);
        if (header == text32("FIRSTHEADER:600")) {
            EXPECT_EQ(cat(slice(cut_first, 32, 480), slice(cut_first, 512, 120)), first) << "copy 1 is whole";
        } else {
            ASSERT_EQ(header, text32("FIRSTHEADER:1000000600"));
            EXPECT_EQ(cat(slice(cut_second, 32, 480), slice(cut_second, 512, 120)), second) << "copy 2 is whole";
        }
        EXPECT_EQ(raw(*savedisk, A, 32), text32("FIRSTHEADER:600")) << "copy 2 was named: copy 1 is written";
        EXPECT_EQ(cat(slice(raw(*savedisk, A, 512), 32, 480), raw(*savedisk, A + 512, 120)), third);
        const std::vector<kern::sector_t> w = writes();
        EXPECT_EQ(std::count(w.begin(), w.end(), B / 512) + std::count(w.begin(), w.end(), B / 512 + 1), 0);
        detach();
        savedisk.reset();
        disk.reset();
    }
}

// The header's number for a copy (-1: none) of a volume with L = 300.
std::vector<std::uint8_t> header_300(int copy)
{
    return text32(copy < 0 ? "FIRSTHEADER:-1" : copy == 0 ? "FIRSTHEADER:600" : "FIRSTHEADER:1000000600");
}

struct count_step {
    int count;
    int names;   // the copy the header names afterwards: -1 none, 0 copy 1, 1 copy 2
};

// Saves with repeated, alternating and negative counts: a count asking for the copy the header
// names writes the other one, a negative odd count writes only the invalidating header, and no
// save writes into the copy named before it except by its last write, the header sector.
TEST_F(SaveTest, ASaveNeverOverwritesTheNamedCopy)
{
    ASSERT_NO_FATAL_FAILURE(make_volume(300 * 1024));
    ASSERT_NO_FATAL_FAILURE(make_savedisk());
    const std::uint64_t A = 8192, B = 40960;
    ASSERT_EQ(bind(extents({{A, 1024}, {B, 1024}}), savedisk->devt()), 0);
    const std::map<int, std::vector<kern::sector_t>> sectors = {{0, {A / 512, A / 512 + 1}}, {1, {B / 512, B / 512 + 1}}};
    const count_step steps[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {-1, -1}, {-1, -1}, {1, 1},
                                {1, 0}, {2, 1}, {-3, -1}, {3, 1}, {-4, 0}, {5, 1}};
    int named = -1;
    unsigned seed = 10;
    for (const count_step &st : steps) {
        SCOPED_TRACE("count " + std::to_string(st.count));
        ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, seed), pattern(300, seed + 1)));
        seed += 2;
        const std::vector<std::uint8_t> want = state();
        savedisk->reset_counters();
        ASSERT_EQ(save_bitmap(s, st.count), 0);
        EXPECT_EQ(raw(*savedisk, A, 32), header_300(st.names));
        if (st.names == 0) {
            EXPECT_EQ(cat(slice(raw(*savedisk, A, 512), 32, 480), raw(*savedisk, A + 512, 120)), want);
        }
        if (st.names == 1) {
            EXPECT_EQ(cat(slice(raw(*savedisk, B, 512), 32, 480), raw(*savedisk, B + 512, 120)), want);
        }

        const std::vector<kern::sector_t> w = writes();
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back(), A / 512) << "the header sector comes last";
        EXPECT_EQ(std::count(w.begin(), w.end(), A / 512), 1);
        if (st.names < 0) {
            EXPECT_EQ(w.size(), 1u) << "an invalidation writes the header only";
        }
        if (named >= 0) {
            for (std::size_t i = 0; i + 1 < w.size(); ++i)
                EXPECT_EQ(std::count(sectors.at(named).begin(), sectors.at(named).end(), w[i]), 0)
                    << "sector " << w[i] << " of the named copy was written";
        }
        named = st.names;
    }
}

struct learn_case {
    const char *name;
    const char *on_device;   // the header text on the device; null: its sector cannot be read
    int count;
    int names;
};

class SaveLearns : public SaveTest, public ::testing::WithParamInterface<learn_case> {};

// A new binding reads the header on the device before its first save: the copy it names is not
// written; a header of another size, an invalidated one or an unreadable sector name none, and the
// count's copy is written.
TEST_P(SaveLearns, TheFirstSaveOfABindingSparesTheCopyTheDeviceNames)
{
    const learn_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_volume(300 * 1024));
    ASSERT_NO_FATAL_FAILURE(make_savedisk());
    ASSERT_NO_FATAL_FAILURE(set_bitmaps(pattern(300, 1), pattern(300, 2)));
    const std::uint64_t A = 8192, B = 40960;
    if (c.on_device)
        ASSERT_TRUE(savedisk->write_raw(A, text32(c.on_device).data(), 32));
    else
        savedisk->inject_error(kern::REQ_OP_READ, A / 512, 1);
    ASSERT_EQ(bind(extents({{A, 1024}, {B, 1024}}), savedisk->devt()), 0);
    savedisk->reset_counters();
    ASSERT_EQ(save_bitmap(s, c.count), 0);
    EXPECT_EQ(raw(*savedisk, A, 32), header_300(c.names));
    const std::vector<kern::sector_t> w = writes();
    const kern::sector_t other = c.names == 0 ? B / 512 : A / 512 + 1;
    EXPECT_EQ(std::count(w.begin(), w.end(), other), 0) << "the other copy is left alone";
}

INSTANTIATE_TEST_SUITE_P(
    Headers, SaveLearns,
    ::testing::Values(learn_case{"NamesCopy1", "FIRSTHEADER:600", 0, 1},
                      learn_case{"NamesCopy2", "FIRSTHEADER:1000000600", 1, 0},
                      learn_case{"NamesCopy2CountAsksCopy1", "FIRSTHEADER:1000000600", 0, 0},
                      learn_case{"HeaderOfAnotherSize", "FIRSTHEADER:602", 0, 0},
                      learn_case{"Invalidated", "FIRSTHEADER:-1", 1, 1},
                      learn_case{"Unreadable", nullptr, 1, 1}),
    [](const ::testing::TestParamInfo<learn_case> &i) { return std::string(i.param.name); });

// A sequence of saves (a repeated count and an invalidation among them) with both disks caching
// their writes, the save device a partition. The power is cut before each save and at each write
// and flush of it in turn, each disk keeping a seeded part of what it had not made durable. The
// header left is that of the last save that ended or of the one cut; it names a copy holding that
// save's bitmaps, and every block that copy counts as restored has its backup contents on the
// volume.
class SaveCrash : public SaveTest {
protected:
    static constexpr std::uint32_t BLOCKS = 20;   // blocks that start unrestored
    static constexpr std::uint64_t FIRST = SAVE_PART_START * 512 + 4096;   // the extents, on the disk
    static constexpr std::uint64_t SECOND = SAVE_PART_START * 512 + 65536;
    static constexpr std::uint32_t D = 1200;   // L = 600; K = 3

    struct saved {
        std::vector<std::uint8_t> header;
        std::vector<std::uint8_t> data;   // the bitmaps the save took
        int names;
    };

    struct image {
        std::vector<std::uint8_t> first, second;
        std::vector<std::vector<std::uint8_t>> blocks;
    };

    void setup()
    {
        ASSERT_NO_FATAL_FAILURE(make_volume(600 * 1024));
        ASSERT_NO_FATAL_FAILURE(make_savedisk());
        disk->set_write_cache(true);
        savedisk->set_write_cache(true);
        std::vector<std::uint8_t> rb(L(), 0);
        for (std::uint32_t b = 0; b < BLOCKS; ++b)
            rb[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
        ASSERT_NO_FATAL_FAILURE(set_bitmaps(rb, std::vector<std::uint8_t>(L(), 0)));
        ASSERT_EQ(bind(extents({{4096, 1536}, {65536, 1536}}), savedisk->devt(1)), 0);
    }

    void teardown()
    {
        detach();
        savedisk.reset();
        disk.reset();
    }

    // The restore goes on before save i: three blocks restored (their backup contents written,
    // then their bits cleared, as the maintenance thread does) and a block written by a user.
    void advance(int i)
    {
        for (std::uint32_t b = 3 * i; b < 3u * i + 3 && b < BLOCKS; ++b) {
            std::vector<std::uint8_t> data = backup_block(b * SECTORS_PER_BLOCK);
            ASSERT_EQ(kern::blkdev_rw_sync(ctl_of(s)->sess_targetdev, kern::REQ_OP_WRITE, b * SECTORS_PER_BLOCK, data.data(), BLOCK), 0);
            mark_restored(b);
        }
        zepbitmap_lock(s, 1);
        s->core->sess_bitmap_increment.load()[40 + i] |= static_cast<std::uint8_t>(1u << (i % 8));
        zepbitmap_lock(s, 0);
    }

    image capture() const
    {
        image img{raw(*savedisk, FIRST, 1536), raw(*savedisk, SECOND, 1536), {}};
        for (std::uint32_t b = 0; b < BLOCKS; ++b)
            img.blocks.push_back(raw(*disk, (VOLUME_START + b * SECTORS_PER_BLOCK) * 512, BLOCK));
        return img;
    }

    static int names(const std::vector<std::uint8_t> &header)
    {
        if (header == text32("FIRSTHEADER:1200"))
            return 0;
        if (header == text32("FIRSTHEADER:1000001200"))
            return 1;
        return -1;
    }

    // The saves of an uninterrupted run.
    std::vector<saved> reference(const std::vector<int> &counts)
    {
        std::vector<saved> ref;
        setup();
        for (std::size_t i = 0; i < counts.size(); ++i) {
            advance(static_cast<int>(i));
            const std::vector<std::uint8_t> data = state();
            EXPECT_EQ(save_bitmap(s, counts[i]), 0);
            const std::vector<std::uint8_t> header = raw(*savedisk, FIRST, 32);
            ref.push_back(saved{header, data, names(header)});
        }
        teardown();
        return ref;
    }

    // What the crash left while save j ran.
    void check(const image &img, const std::vector<saved> &ref, std::size_t j)
    {
        const std::vector<std::uint8_t> header = slice(img.first, 0, 32);
        const std::vector<std::uint8_t> before = j ? ref[j - 1].header : std::vector<std::uint8_t>(32, 0);
        ASSERT_TRUE(header == before || header == ref[j].header) << "the header of another save, or a torn one";
        const saved *which = header == ref[j].header ? &ref[j] : j ? &ref[j - 1] : nullptr;
        if (!which || which->names < 0)
            return;
        const std::vector<std::uint8_t> &area = which->names == 0 ? img.first : img.second;
        if (which->names == 1) {
            ASSERT_EQ(slice(area, 0, 32), text32("SECONDHEADER"));
        }
        const std::vector<std::uint8_t> data = cat(slice(area, 32, 480), slice(area, 512, D - 480));
        ASSERT_EQ(data, which->data) << "the named copy is whole and holds its save's bitmaps";
        for (std::uint32_t b = 0; b < BLOCKS; ++b)
            if (!(data[b / 8] & (1u << (b % 8)))) {
                ASSERT_TRUE(img.blocks[b] == backup_block(b * SECTORS_PER_BLOCK)) << "block " << b << " counted restored";
            }
    }
};

TEST_F(SaveCrash, APowerCutAtAnyWriteLeavesAHeaderNamingAWholeCopy)
{
    const std::vector<int> counts = {0, 1, 1, 2, -1, 3};
    const std::vector<saved> ref = reference(counts);
    ASSERT_EQ(ref.size(), counts.size());
    for (const saved &r : ref)
        ASSERT_TRUE(r.names >= 0 || r.header == text32("FIRSTHEADER:-1"));

    for (std::size_t j = 0; j < counts.size(); ++j) {
        bool finished = false;
        for (int n = 0; !finished; ++n) {
            for (unsigned seed = 1; seed <= 2; ++seed) {
                SCOPED_TRACE("save " + std::to_string(j) + ", cut at its bio " + std::to_string(n) + ", seed " + std::to_string(seed));
                ASSERT_NO_FATAL_FAILURE(setup());
                for (std::size_t i = 0; i < j; ++i) {
                    ASSERT_NO_FATAL_FAILURE(advance(static_cast<int>(i)));
                    ASSERT_EQ(save_bitmap(s, counts[i]), 0);
                }
                ASSERT_NO_FATAL_FAILURE(advance(static_cast<int>(j)));
                std::atomic<int> seen{0};
                savedisk->hold_completions_if(
                    [&seen, n](const kern::bio *b) { return kern::bio_op(b) != kern::REQ_OP_READ && ++seen >= n; });
                std::unique_ptr<testsupport::bounded_thread> saver;
                if (n > 0) {
                    saver = std::make_unique<testsupport::bounded_thread>([this, c = counts[j]] { return save_bitmap(s, c); });
                    ASSERT_TRUE(testsupport::eventually([&] { return saver->done() || savedisk->held_count() > 0; }));
                    finished = saver->done();
                }
                disk->power_cut(seed * 7919 + j);
                savedisk->power_cut(seed * 104729 + static_cast<unsigned>(n));
                const image img = capture();
                savedisk->hold_completions(false);
                savedisk->release_held();
                if (saver) {
                    ASSERT_TRUE(saver->finish_within(std::chrono::seconds(10), "the save"));
                }
                saver.reset();
                ASSERT_NO_FATAL_FAILURE(check(img, ref, j));
                teardown();
            }
        }
    }
}

}  // namespace
}  // namespace bmrtest
