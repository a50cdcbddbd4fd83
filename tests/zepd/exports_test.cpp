// The daemon's exports: the disk and its partitions with their sizes, writes landing in the image
// file where the partition lies, partial sectors read-modify-written, requests outside the volume,
// read-only opens and zeroing; and the starts that must fail leaving nothing behind.
#include <cerrno>

#include "tests/zepd/zepd_fixture.h"

namespace zepdtest {
namespace {

using ExportsTest = ZepdTest;

TEST_F(ExportsTest, TheDiskAndBothPartitionsWithTheirSizes)
{
    const auto all = daemon->exports();
    // This is an ASSERT because the loop below indexes three entries. The comparison is by
    // position, so the order, disk first and then its partitions, is checked as well.
    ASSERT_EQ(all.size(), 3u);
    const std::pair<const char *, std::uint64_t> want[] = {
        {"sda", DISK_SECTORS * SECTOR}, {"sda1", P1_LEN * SECTOR}, {"sda2", P2_LEN * SECTOR}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].name, want[i].first);
        EXPECT_EQ(all[i].bytes, want[i].second) << all[i].name;
        EXPECT_FALSE(all[i].read_only) << all[i].name;
    }
    std::string error;
    // The disk has two partitions, so sda3 names nothing: the open must return no export and fill
    // in the reason.
    EXPECT_FALSE(daemon->open_export("sda3", false, &error));
    EXPECT_NE(error, "");
}

// A write through each export lands at the volume's place in the image, nothing else changes.
TEST_F(ExportsTest, WritesLandWhereTheVolumeLiesInTheImage)
{
    struct Case {
        const char *volume;
        std::uint64_t start_sector;
        std::uint64_t length_sectors;
    };
    const Case cases[] = {{"sda1", P1_START, P1_LEN}, {"sda2", P2_START, P2_LEN}, {"sda", 0, DISK_SECTORS}};
    // The expected image is carried through all the cases, so a later write that disturbs an
    // earlier one is noticed too.
    Bytes expect = image;
    std::uint64_t seed = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volume);
        auto e = open(c.volume);
        ASSERT_TRUE(e);
        const std::uint64_t len = c.length_sectors * SECTOR;
        // One block at 1 MiB and the last 3 sectors of the volume.
        const std::pair<std::uint64_t, std::uint32_t> spots[] = {{1 << 20, BLOCK}, {len - 3 * SECTOR, 3 * SECTOR}};
        // The seed moves on with every write, so no two spots get the same data and a write
        // landing in the wrong place cannot pass for another.
        for (const auto &[off, n] : spots) {
            const Bytes data = random_bytes(n, seed++);
            ASSERT_EQ(e->pwrite(data.data(), n, off, false), 0);
            // The volume's start is added to the offset: 1 MiB into sda2 is expected at P2_START *
            // SECTOR + 1048576 of the image, while for sda the start is 0 and the offset stays as
            // it is.
            std::memcpy(expect.data() + c.start_sector * SECTOR + off, data.data(), n);
        }
        // The image is read next as a plain file, not through the export, so the writes are
        // flushed first.
        ASSERT_EQ(e->flush(), 0);
        const Bytes now = testsupport::read_file(image_path);
        EXPECT_TRUE(now == expect) << testsupport::first_difference(now, expect);
    }
}

// Requests that do not cover whole sectors change exactly their bytes and read exactly them.
TEST_F(ExportsTest, PartialSectorsAreReadModifiedAndWritten)
{
    struct Case {
        std::uint64_t offset;
        std::uint32_t count;
    };
    // With 512-byte sectors, {511, 2} takes the last byte of one sector and the first of the next,
    // and {513, 1000} starts and ends inside sectors. {700, 70000} has whole sectors between two
    // partial ones, {BLOCK - 3, 7} crosses a block boundary, and the last two end on the volume's
    // final byte.
    const Case cases[] = {{1, 1},           {511, 2},          {513, 1000},      {700, 70000},
                          {BLOCK - 3, 7},   {4096, 100},       {8 * SECTOR - 1, 1},
                          {P1_LEN * SECTOR - 1, 1}, {P1_LEN * SECTOR - 1500, 1500}};
    auto e = open("sda1");
    ASSERT_TRUE(e);
    Bytes model(image.begin() + static_cast<std::ptrdiff_t>(P1_START * SECTOR),
                image.begin() + static_cast<std::ptrdiff_t>((P1_START + P1_LEN) * SECTOR));
    std::uint64_t seed = 200;
    for (const Case &c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " count " + std::to_string(c.count));
        Bytes got(c.count);
        // The ranges overlap in places, so this read also checks what earlier cases left behind,
        // not just the starting image.
        ASSERT_EQ(e->pread(got.data(), c.count, c.offset), 0);
        EXPECT_EQ(std::memcmp(got.data(), model.data() + c.offset, c.count), 0) << "read before the write";
        const Bytes data = random_bytes(c.count, seed++);
        // The seed was already raised on the line above, so it is 201 for the first case and 202
        // for the second: the last argument alternates between false and true.
        ASSERT_EQ(e->pwrite(data.data(), c.count, c.offset, seed % 2 == 0), 0);
        std::memcpy(model.data() + c.offset, data.data(), c.count);
        ASSERT_EQ(e->pread(got.data(), c.count, c.offset), 0);
        EXPECT_TRUE(got == data);
    }
    // Reading the whole volume catches damage to the bytes around each request, which share its
    // sectors but must keep their values.
    const Bytes all = read_all(*e);
    EXPECT_TRUE(all == model) << testsupport::first_difference(all, model);
}

TEST_F(ExportsTest, RequestsOutsideTheVolumeFail)
{
    const std::uint64_t len = P2_LEN * SECTOR;
    struct Case {
        std::uint64_t offset;
        std::uint32_t count;
    };
    // The requests start at the end, run over it by a sector or by one byte, or start beyond it.
    // In {~0ull - 10, 512} the offset is 2^64 - 11, so offset plus count wraps to 501, and a check
    // that only compared that sum with the length would let it through.
    const Case cases[] = {{len, SECTOR}, {len - SECTOR, 2 * SECTOR}, {len - 1, 2}, {len + 1, 1},
                          {~0ull - 10, 512}, {1ull << 62, BLOCK}};
    auto e = open("sda2");
    ASSERT_TRUE(e);
    Bytes buf(BLOCK * 2, 0x5a);
    for (const Case &c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " count " + std::to_string(c.count));
        // A request that starts inside the volume but runs past its end must fail as a whole. The
        // image comparison after the loop shows that not even its inner part was written.
        EXPECT_LT(e->pread(buf.data(), c.count, c.offset), 0);
        EXPECT_LT(e->pwrite(buf.data(), c.count, c.offset, false), 0);
        EXPECT_LT(e->zero(c.count, c.offset, false), 0);
    }
    ASSERT_EQ(e->flush(), 0);
    const Bytes now = testsupport::read_file(image_path);
    EXPECT_TRUE(now == image) << testsupport::first_difference(now, image);
}

TEST_F(ExportsTest, AReadOnlyOpenRefusesWrites)
{
    auto e = open("sda1", true);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->info().read_only);
    Bytes buf(BLOCK, 0x11);
    EXPECT_EQ(e->pwrite(buf.data(), BLOCK, 0, false), -EROFS);
    // Ten bytes at offset 3 cover no whole sector, so this write would take the read-modify-write
    // path, and it has to be refused there just like the whole block above.
    EXPECT_EQ(e->pwrite(buf.data(), 10, 3, false), -EROFS);
    EXPECT_EQ(e->zero(BLOCK, 0, false), -EROFS);
    // The buffer still holds 0x11 from the refused writes, so a match with the image means the
    // read really filled it.
    ASSERT_EQ(e->pread(buf.data(), BLOCK, 0), 0);
    EXPECT_EQ(std::memcmp(buf.data(), image.data() + P1_START * SECTOR, BLOCK), 0);
    EXPECT_EQ(e->flush(), 0);
    const Bytes now = testsupport::read_file(image_path);
    EXPECT_TRUE(now == image) << testsupport::first_difference(now, image);
}

// Zeroes, aligned and not, and longer than one chunk of zeros the export writes at a time.
TEST_F(ExportsTest, ZeroZeroesExactlyItsRange)
{
    struct Case {
        std::uint64_t offset;
        std::uint32_t count;
    };
    // One aligned sector, a range with both ends off a sector boundary, 2.5 MiB starting at 3 MiB,
    // and the last 7 bytes of the volume.
    const Case cases[] = {{0, SECTOR}, {4096 + 100, 3 * BLOCK + 1000}, {3 << 20, (2 << 20) + (1 << 19)},
                          {P1_LEN * SECTOR - 7, 7}};
    auto e = open("sda1");
    ASSERT_TRUE(e);
    Bytes model(image.begin() + static_cast<std::ptrdiff_t>(P1_START * SECTOR),
                image.begin() + static_cast<std::ptrdiff_t>((P1_START + P1_LEN) * SECTOR));
    for (const Case &c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " count " + std::to_string(c.count));
        ASSERT_EQ(e->zero(c.count, c.offset, true), 0);
        std::memset(model.data() + c.offset, 0, c.count);
        // The whole volume is compared after each case, so a byte zeroed outside the range is
        // reported under the case that did it.
        const Bytes all = read_all(*e);
        EXPECT_TRUE(all == model) << testsupport::first_difference(all, model);
    }
    ASSERT_EQ(e->flush(), 0);
    const Bytes now = testsupport::read_file(image_path);
    // The same contents are checked in the image file itself, at the place where the partition
    // lies.
    EXPECT_EQ(std::memcmp(now.data() + P1_START * SECTOR, model.data(), model.size()), 0);
}

// Starts that cannot succeed: each fails with a reason and gives back everything it took.
TEST_F(ExportsTest, FailedStartsSayWhyAndLeaveNothing)
{
    // The fixture's own daemon has to go first, or the starts below could fail because it still
    // holds the drivers and the image, not for the reason under test.
    daemon.reset();
    const fs::path odd = tmp / "odd.img";
    // 1000 bytes are one 512-byte sector and 488 bytes of a second.
    write_file(odd, Bytes(1000, 0));
    const fs::path bad_table = tmp / "badtable.img";
    Bytes bt = image;
    // The partition table of an MBR starts at byte 446, and an entry keeps its sector count, four
    // bytes, at offset 12. Writing there makes partition 1 four times as long as the disk.
    put32(bt, 446 + 12, static_cast<std::uint32_t>(DISK_SECTORS * 4));   // partition 1 past the end
    write_file(bad_table, bt);
    struct Case {
        const char *what;
        zepd::DaemonConfig cfg;
    };
    std::vector<Case> cases;
    // Each case is a copy of the working configuration with one thing changed, so the failure can
    // be put down to that change.
    auto with = [&](const char *what, auto change) {
        zepd::DaemonConfig c = config;
        change(c);
        cases.push_back({what, c});
    };
    with("no image", [](zepd::DaemonConfig &c) { c.images.clear(); });
    with("a missing image", [&](zepd::DaemonConfig &c) { c.images = {(tmp / "none.img").string()}; });
    with("an image of part of a sector", [&](zepd::DaemonConfig &c) { c.images = {odd.string()}; });
    with("a partition outside the disk", [&](zepd::DaemonConfig &c) { c.images = {bad_table.string()}; });
    with("a freeze of no volume", [&](zepd::DaemonConfig &c) { c.freeze = {{"sdb1", tmp.string()}}; });
    // The 200-character name alone is longer than the 108 bytes Linux allows for a Unix socket
    // path.
    with("a control socket path too long",
         [&](zepd::DaemonConfig &c) { c.control = (tmp / std::string(200, 'x')).string(); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        auto d = zepd::Daemon::start(c.cfg, &error);
        EXPECT_FALSE(d);
        EXPECT_NE(error, "");
    }
    // The daemon starts again afterwards: the drivers were unloaded and the image let go.
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_EQ(daemon->exports().size(), 3u);
}

}  // namespace
}  // namespace zepdtest
