// The partition-table reader: images built in memory with MBRs and GPTs (checksums computed here,
// independently of the reader), sound and damaged, and images written by sfdisk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "agent/partition_table.h"

namespace agenttest {
namespace {

using namespace zepagent;
using Bytes = std::vector<std::uint8_t>;

// The literal offsets further down follow from this size: 512 + n is byte n of the GPT header in
// sector 1, and 1024 + n lies in an entry array placed at sector 2.
constexpr std::uint64_t SECTOR = 512;

// Stores the value low byte first, as both table formats do, whatever the host's byte order:
// 0x00010000 becomes 00 00 01 00. An offset outside the image throws from at() instead of
// corrupting memory.
void put32(Bytes &b, std::size_t off, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(off + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

void put64(Bytes &b, std::size_t off, std::uint64_t v)
{
    put32(b, off, static_cast<std::uint32_t>(v));
    put32(b, off + 4, static_cast<std::uint32_t>(v >> 32));
}

// The cast comes before the shift because a byte would otherwise be promoted to a signed int, and
// a top byte of 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t get32(const Bytes &b, std::size_t off)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(b.at(off + i)) << (8 * i);
    return v;
}

std::uint64_t get64(const Bytes &b, std::size_t off)
{
    // The upper half is widened before it is shifted, as shifting a 32-bit value by 32 is
    // undefined. The shift binds tighter than the OR.
    return get32(b, off) | static_cast<std::uint64_t>(get32(b, off + 4)) << 32;
}

// Bit by bit, so it shares nothing with the reader's table-driven one.
std::uint32_t crc32_bitwise(const std::uint8_t *p, std::size_t n)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in just for a set bit, without a branch.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// The GPT images take their checksums from this helper, so if it were wrong the sound ones would
// be refused and damaged ones could fail for the wrong reason. When this test fails, look here
// before the reader.
TEST(PartitionTableCrc, HelperMatchesTheKnownCheckValue)
{
    const std::string s = "123456789";
    EXPECT_EQ(crc32_bitwise(reinterpret_cast<const std::uint8_t *>(s.data()), s.size()), 0xCBF43926u);
}

struct MbrSlot {
    std::uint8_t type;   // 0: empty slot
    std::uint32_t start;
    std::uint32_t len;
    // Last and defaulted, so that most slots can be written as three values; a fourth sets the
    // flag byte, 0x80 for bootable.
    std::uint8_t boot = 0;
};

// Builds a zeroed disk whose first sector holds the given slots. It needs at least one sector,
// since the signature is stored without a bounds check, and at most four slots: a fifth would
// start at 446 + 64 = 510, on the signature.
Bytes mbr_image(std::uint64_t sectors, const std::vector<MbrSlot> &slots)
{
    Bytes b(sectors * SECTOR, 0);
    for (std::size_t s = 0; s < slots.size(); ++s) {
        // Entries are 16 bytes each. The cylinder/head/sector bytes between the fields written
        // here stay zero, so start and length are given by sector number alone.
        const std::size_t e = 446 + 16 * s;
        b[e] = slots[s].boot;
        b[e + 4] = slots[s].type;
        put32(b, e + 8, slots[s].start);
        put32(b, e + 12, slots[s].len);
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

struct GptEntry {
    std::uint64_t start;
    // An inclusive end makes the length end - start + 1, so {34, 1033} is 1000 sectors and {4062,
    // 4062} is one.
    std::uint64_t end;   // inclusive
    bool used = true;
};

// The defaults agree with one another: 128 entries of 128 bytes take 32 sectors, so an array at
// sector 2 ends at sector 33 and the usable area begins at 34. A case that changes one of them
// usually breaks this on purpose.
struct Gpt {
    std::uint64_t sectors = 4096;
    std::vector<GptEntry> entries;   // entry 0 first
    std::uint32_t count = 128;
    std::uint32_t entry_size = 128;
    std::uint64_t entries_lba = 2;
    std::uint64_t first_usable = 34;
    // Because 0 stands for the default, a header with a last usable sector of 0 can't be asked for
    // here. For 4096 sectors the default is 4062.
    std::uint64_t last_usable = 0;   // 0: sectors - 34
    std::uint32_t header_size = 92;
    std::uint64_t my_lba = 1;
};

// Recomputes the entry array's and the header's checksums from the header's own fields, as far
// as they lie within the image.
void fix_gpt_crcs(Bytes &b)
{
    const std::uint64_t lba = get64(b, 512 + 72);
    // Widening before the multiplication keeps the product of two 32-bit fields from wrapping,
    // which matters for counts such as 0xFFFFFFFF.
    const std::uint64_t bytes = static_cast<std::uint64_t>(get32(b, 512 + 80)) * get32(b, 512 + 84);
    // The sector is compared before it is multiplied, so a huge one can't wrap round into the
    // image. If the array doesn't fit, its stored checksum is left as it was. The header's is
    // still renewed, so a refusal can't be put down to a stale header checksum.
    if (lba < b.size() / SECTOR && bytes <= b.size() - lba * SECTOR)
        put32(b, 512 + 88, crc32_bitwise(b.data() + lba * SECTOR, bytes));
    // The cap keeps the checksum inside the header's sector when the size field is deliberately
    // too large, as with 513.
    const std::uint32_t hsize = std::min<std::uint32_t>(get32(b, 512 + 12), 512);
    // The header checksum is taken with its own field zeroed. It must also come after the array's
    // checksum, which is stored at offset 88 and is itself covered by the header's.
    put32(b, 512 + 16, 0);
    put32(b, 512 + 16, crc32_bitwise(b.data() + 512, hsize));
}

Bytes gpt_image(const Gpt &g)
{
    // The protective MBR: a single slot of type 0xEE from sector 1 over the rest of the disk.
    Bytes b = mbr_image(g.sectors, {{0xEE, 1, static_cast<std::uint32_t>(g.sectors - 1)}});
    std::memcpy(b.data() + 512, "EFI PART", 8);
    put32(b, 512 + 8, 0x00010000);
    put32(b, 512 + 12, g.header_size);
    put64(b, 512 + 24, g.my_lba);
    // Names the last sector as the place of the backup header, but no backup is written there;
    // these images have a primary table alone.
    put64(b, 512 + 32, g.sectors - 1);
    put64(b, 512 + 40, g.first_usable);
    put64(b, 512 + 48, g.last_usable ? g.last_usable : g.sectors - 34);
    // Arbitrary bytes for the disk GUID. The bad header checksum case flips a bit at offset 60,
    // inside this field, so that no size, count or position changes along with it.
    for (int i = 0; i < 16; ++i)
        b[512 + 56 + i] = static_cast<std::uint8_t>(0xA0 + i);
    put64(b, 512 + 72, g.entries_lba);
    put32(b, 512 + 80, g.count);
    put32(b, 512 + 84, g.entry_size);
    const std::uint64_t array = g.entries_lba * SECTOR;
    for (std::size_t i = 0; i < g.entries.size() && i < g.count; ++i) {
        const std::uint64_t e = array + i * g.entry_size;
        // Stops at the first entry that wouldn't fit, because the writes to the GUID bytes below
        // are not bounds-checked.
        if (e + 128 > b.size())
            break;
        // An unused entry keeps a zero type GUID, which is what marks it as unused, yet still gets
        // its start and end.
        if (g.entries[i].used) {
            b[e] = 0xAF;   // any nonzero type GUID
            b[e + 1] = 0x3D;
            b[e + 16] = static_cast<std::uint8_t>(i + 1);   // unique GUID
        }
        put64(b, e + 32, g.entries[i].start);
        put64(b, e + 40, g.entries[i].end);
    }
    // Must come last, since it covers the fields written above. Damage that should be caught by a
    // checksum has to be applied after this function returns, which is what with() is for.
    fix_gpt_crcs(b);
    return b;
}

// Three adjoining partitions that fill the usable area 34 to 4062 exactly, with lengths 1000, 1024
// and 2005. Moving an inner bound by one sector is therefore enough to make an overlap.
Gpt three_partitions()
{
    Gpt g;
    g.entries = {{34, 1033}, {1034, 2057}, {2058, 4062}};
    return g;
}

// Reads from the image, failing the test on any read past the disk the reader was told of.
std::function<bool(std::uint64_t, void *, std::size_t)> reader(const Bytes &img, std::uint64_t disk_sectors)
{
    const std::uint64_t limit = std::min<std::uint64_t>(img.size(), disk_sectors * SECTOR);
    // The image is captured by reference and must outlive the returned function; a temporary
    // passed as img would dangle.
    return [&img, limit](std::uint64_t off, void *buf, std::size_t len) {
        // Testing the offset first keeps limit - off from wrapping below zero, and off + len is
        // not computed because it could overflow.
        if (off > limit || len > limit - off) {
            ADD_FAILURE() << "read of " << len << " bytes at " << off << " past the disk's " << limit;
            return false;
        }
        std::memcpy(buf, img.data() + off, len);
        return true;
    };
}

using Extents = std::vector<std::pair<std::uint64_t, std::uint64_t>>;   // start, length

// Keeps the table's own order, so comparing the result also checks that partitions are numbered by
// slot and not by position on disk.
Extents extents(const PartitionTable &t)
{
    Extents e;
    for (const auto &p : t.parts)
        e.emplace_back(p.start, p.nr_sects);
    return e;
}

struct Case {
    const char *name;
    // A function rather than the bytes, so that an image is built when its case runs and not while
    // the table is set up.
    std::function<Bytes()> image;
    std::uint64_t disk_sectors;   // 0: the image's length
    const char *scheme;           // null: an error is expected
    Extents parts;
    const char *error_has = "";
};

// Takes a copy, changes it and returns it, without renewing the checksums.
Bytes with(Bytes b, const std::function<void(Bytes &)> &change)
{
    change(b);
    return b;
}

const std::vector<Case> &cases()
{
    static const std::vector<Case> all = {
        {"zeros", [] { return Bytes(64 * SECTOR, 0); }, 0, "none", {}},
        {"entries without the signature",
         [] { return with(mbr_image(64, {{0x83, 1, 10}}), [](Bytes &b) { b[511] = 0; }); }, 0, "none", {}},
        {"boot sector of a file system (bad boot flags)",
         [] { return mbr_image(64, {{0x83, 1, 10, 0x4F}}); }, 0, "none", {}},
        {"empty disk", [] { return Bytes(); }, 0, "none", {}},
        {"mbr without partitions", [] { return mbr_image(64, {}); }, 0, "mbr", {}},
        {"mbr one", [] { return mbr_image(2048, {{0x83, 63, 1985, 0x80}}); }, 0, "mbr", {{63, 1985}}},
        {"mbr two, out of disk order",
         [] { return mbr_image(2048, {{0x83, 1024, 1024}, {0x07, 2, 1000}}); }, 0, "mbr",
         {{1024, 1024}, {2, 1000}}},
        {"mbr four",
         [] { return mbr_image(4096, {{0x83, 1, 100}, {0x82, 101, 200}, {0x8e, 301, 300}, {0x0c, 601, 3495}}); },
         0, "mbr", {{1, 100}, {101, 200}, {301, 300}, {601, 3495}}},
        {"mbr gap between slots",
         [] { return mbr_image(2048, {{0x83, 1, 10}, {0, 0, 0}, {0x83, 20, 10}}); }, 0, nullptr, {},
         "slot 2 is empty but slot 3"},
        {"mbr first slot empty",
         [] { return mbr_image(2048, {{0, 0, 0}, {0x83, 20, 10}}); }, 0, nullptr, {}, "slot 1 is empty"},
        {"mbr partition past the end", [] { return mbr_image(2048, {{0x83, 1000, 1049}}); }, 0, nullptr, {},
         "past the disk"},
        {"mbr partition past a shorter disk", [] { return mbr_image(2048, {{0x83, 1, 1024}}); }, 1000, nullptr,
         {}, "past the disk"},
        {"mbr largest start and length", [] { return mbr_image(64, {{0x83, 0xFFFFFFFF, 0xFFFFFFFF}}); }, 0,
         nullptr, {}, "past the disk"},
        {"mbr overlap", [] { return mbr_image(2048, {{0x83, 1, 100}, {0x83, 100, 10}}); }, 0, nullptr, {},
         "partitions 1 and 2 overlap"},
        {"mbr overlap out of order",
         [] { return mbr_image(2048, {{0x83, 500, 100}, {0x83, 1, 10}, {0x83, 11, 490}}); }, 0, nullptr, {},
         "partitions 3 and 1 overlap"},
        {"mbr zero length", [] { return mbr_image(2048, {{0x83, 1, 0}}); }, 0, nullptr, {}, "length 0"},
        {"mbr starts at sector 0", [] { return mbr_image(2048, {{0x83, 0, 10}}); }, 0, nullptr, {}, "sector 0"},
        {"mbr extended 0x05", [] { return mbr_image(2048, {{0x83, 1, 10}, {0x05, 11, 100}}); }, 0, nullptr,
         {}, "partition 2 is an extended partition (type 0x05)"},
        {"mbr extended 0x0f", [] { return mbr_image(2048, {{0x0f, 1, 10}}); }, 0, nullptr, {}, "type 0x0f"},
        {"mbr extended 0x85", [] { return mbr_image(2048, {{0x85, 1, 10}}); }, 0, nullptr, {}, "type 0x85"},

        {"gpt three", [] { return gpt_image(three_partitions()); }, 0, "gpt",
         {{34, 1000}, {1034, 1024}, {2058, 2005}}},
        {"gpt short array, larger entries",
         [] {
             Gpt g = three_partitions();
             // Four entries of 256 bytes fill two sectors, and the third one lies in the second of
             // them. Stepping by a fixed 128 bytes would read the wrong places.
             g.count = 4;
             g.entry_size = 256;
             return gpt_image(g);
         },
         0, "gpt", {{34, 1000}, {1034, 1024}, {2058, 2005}}},
        {"gpt without entries", [] { return gpt_image(Gpt{}); }, 0, "gpt", {}},
        {"gpt one-sector partition at the last usable sector",
         [] {
             Gpt g;
             g.entries = {{4062, 4062}};
             return gpt_image(g);
         },
         0, "gpt", {{4062, 1}}},
        {"gpt protective mbr without header",
         [] { return mbr_image(64, {{0xEE, 1, 63}}); }, 0, nullptr, {}, "no GPT header"},
        {"gpt protective mbr on a one-sector disk", [] { return mbr_image(1, {{0xEE, 1, 63}}); }, 0, nullptr, {},
         "too small"},
        {"gpt bad header crc",
         [] { return with(gpt_image(three_partitions()), [](Bytes &b) { b[512 + 60] ^= 1; }); }, 0, nullptr, {},
         "header checksum"},
        {"gpt bad entries crc",
         [] { return with(gpt_image(three_partitions()), [](Bytes &b) { b[1024 + 128 + 33] ^= 1; }); }, 0,
         nullptr, {}, "array checksum"},
        {"gpt partition past the end",
         [] {
             Gpt g = three_partitions();
             // Beyond both the last usable sector, 4062, and the 4096-sector disk. Index 2 is
             // partition 3 in messages, which count from 1.
             g.entries[2].end = 5000;
             return gpt_image(g);
         },
         0, nullptr, {}, "partition 3"},
        {"gpt usable area past a shorter disk", [] { return gpt_image(three_partitions()); }, 3000, nullptr, {},
         "not within the disk"},
        {"gpt overlap",
         [] {
             Gpt g = three_partitions();
             // Partition 1 ends at 1033 inclusive, so the two share exactly one sector.
             g.entries[1].start = 1033;
             return gpt_image(g);
         },
         0, nullptr, {}, "partitions 1 and 2 overlap"},
        {"gpt end before start",
         [] {
             Gpt g = three_partitions();
             // The start stays at 1034, so end - start + 1 comes to 0: the smallest possible
             // inversion.
             g.entries[1].end = 1033;
             return gpt_image(g);
         },
         0, nullptr, {}, "before its start"},
        {"gpt gap",
         [] {
             Gpt g = three_partitions();
             g.entries[1].used = false;
             return gpt_image(g);
         },
         0, nullptr, {}, "entry 2 is unused but entry 3"},
        {"gpt huge start",
         [] {
             Gpt g;
             // The length works out as 1, but start + length wraps to 0, so a check made on that
             // sum would let this through.
             g.entries = {{~0ull, ~0ull}};
             return gpt_image(g);
         },
         0, nullptr, {}, "outside the usable"},
        {"gpt huge end",
         [] {
             Gpt g;
             g.entries = {{34, ~0ull}};
             return gpt_image(g);
         },
         0, nullptr, {}, "outside the usable"},
        {"gpt usable area from sector 0",
         [] {
             Gpt g;
             // Widens the usable area down to sector 0, so that the partition lies inside it and
             // has to be refused for covering the boot sector.
             g.first_usable = 0;
             g.entries = {{0, 10}};
             return gpt_image(g);
         },
         0, nullptr, {}, "sector 0"},
        {"gpt huge last usable",
         [] {
             Gpt g;
             // One more than this value wraps to 0, which catches a bound computed as last + 1.
             g.last_usable = ~0ull;
             return gpt_image(g);
         },
         0, nullptr, {}, "not within the disk"},
        {"gpt entry size too small",
         [] {
             Gpt g = three_partitions();
             g.entry_size = 64;
             return gpt_image(g);
         },
         0, nullptr, {}, "entry size 64"},
        {"gpt entry size huge",
         [] {
             Gpt g;
             g.entry_size = 0x80000000u;
             // A single entry keeps the count ordinary, so the 2 GiB entry size is what stands
             // out.
             g.count = 1;
             return gpt_image(g);
         },
         0, nullptr, {}, "entry size"},
        {"gpt too many entries",
         [] {
             Gpt g;
             g.count = 0xFFFFFFFFu;
             return gpt_image(g);
         },
         0, nullptr, {}, "4294967295 entries"},
        {"gpt entry array past the end",
         [] {
             Gpt g;
             // The start is on the disk but the end is not: 32 sectors from 4090 would run to
             // 4121, and the last sector is 4095.
             g.entries_lba = 4090;
             return gpt_image(g);
         },
         0, nullptr, {}, "entry array at sector 4090"},
        {"gpt entry array at a huge sector",
         [] {
             Gpt g;
             // Multiplied by 512, this sector wraps in 64 bits to 2^64 - 512, so the range has to
             // be checked in sectors or without overflow.
             g.entries_lba = ~0ull / 4;
             return gpt_image(g);
         },
         0, nullptr, {}, "entry array"},
        {"gpt entry array over the header",
         [] {
             Gpt g;
             // Sector 1 is the header's own. No entries are given, since gpt_image would write
             // them over the header's fields.
             g.entries_lba = 1;
             return gpt_image(g);
         },
         0, nullptr, {}, "entry array"},
        {"gpt header size too small",
         [] {
             Gpt g;
             // 91 and the 513 of the next case lie one outside the range from 92 bytes to a full
             // sector.
             g.header_size = 91;
             return gpt_image(g);
         },
         0, nullptr, {}, "header size 91"},
        {"gpt header size past the sector",
         [] {
             Gpt g;
             g.header_size = 513;
             return gpt_image(g);
         },
         0, nullptr, {}, "header size 513"},
        {"gpt header not at its own sector",
         [] {
             Gpt g;
             g.my_lba = 4095;
             return gpt_image(g);
         },
         0, nullptr, {}, "says it is at sector 4095"},
    };
    return all;
}

TEST(PartitionTable, ImagesInMemory)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes img = c.image();
        const std::uint64_t sectors = c.disk_sectors ? c.disk_sectors : img.size() / SECTOR;
        PartitionTable t;
        // Leftovers from an earlier use: a successful read has to replace both the scheme and the
        // list, not add to them.
        t.scheme = "stale";
        t.parts = {{1, 1}};
        std::string error;
        const bool ok = read_partition_table(reader(img, sectors), sectors, &t, &error);
        if (c.scheme) {
            // The ASSERT macros return from the test, so the first case with the wrong outcome
            // hides those after it; a wrong list or message lets the loop go on.
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(t.scheme, c.scheme);
            EXPECT_EQ(extents(t), c.parts);
        } else {
            ASSERT_FALSE(ok) << "scheme " << t.scheme << " with " << t.parts.size() << " partitions";
            EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
        }
    }
}

TEST(PartitionTable, FailedReadIsAnError)
{
    const Bytes img = gpt_image(three_partitions());
    // The offsets of the MBR, the header and the entry array. The test relies on the reader
    // starting a separate read at each; if reads were merged, an offset that is no longer used
    // would not fail.
    for (std::uint64_t fail_at : {0ull, 512ull, 1024ull}) {
        SCOPED_TRACE(fail_at);
        PartitionTable t;
        std::string error;
        auto read = [&](std::uint64_t off, void *buf, std::size_t len) {
            if (off == fail_at)
                return false;
            std::memcpy(buf, img.data() + off, len);
            return true;
        };
        EXPECT_FALSE(read_partition_table(read, img.size() / SECTOR, &t, &error));
        EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    }
}

// Whatever the fields say, the reader reads only within the disk and what it accepts is a set of
// disjoint, nonempty partitions within the disk.
void expect_sound(const PartitionTable &t, std::uint64_t sectors)
{
    for (std::size_t i = 0; i < t.parts.size(); ++i) {
        const auto &p = t.parts[i];
        EXPECT_GT(p.start, 0u);
        EXPECT_GT(p.nr_sects, 0u);
        EXPECT_LE(p.start, sectors);
        // The min keeps the subtraction from wrapping when the start is past the disk: for start
        // 5000 on 4096 sectors the room left is 0, not a huge number.
        EXPECT_LE(p.nr_sects, sectors - std::min(p.start, sectors));
        for (std::size_t j = 0; j < i; ++j) {
            const auto &q = t.parts[j];
            // Ends are exclusive here, so partitions that touch are accepted: start 1 with length
            // 10 ends at 11, where the next may begin.
            EXPECT_TRUE(p.start >= q.start + q.nr_sects || q.start >= p.start + p.nr_sects)
                << "partitions " << j + 1 << " and " << i + 1 << " overlap";
        }
    }
}

TEST(PartitionTable, HostileFieldsNeverReadOutsideTheDisk)
{
    // A fixed seed gives the same images on each run, so the round number in a failure is enough
    // to find it again. Adding or removing a rnd() call changes the images that follow.
    std::mt19937_64 rnd(20240611);
    // Values at and around the limits of the default layout, and the largest of 32 and 64 bits.
    // ~0ull / 512 is the last sector whose byte offset still fits in 64 bits.
    const std::uint64_t extremes[] = {0, 1, 2, 33, 34, 127, 128, 4095, 4096, 4097, 0xFFFFFFFFull, ~0ull, ~0ull / 512};
    auto value = [&]() -> std::uint64_t {
        // Half the values are extremes; the others lie below 8192, twice the disk's length, so
        // that many fall within it and many just outside.
        return (rnd() % 2) ? extremes[rnd() % std::size(extremes)] : rnd() % 8192;
    };
    const Bytes base = gpt_image(three_partitions());
    for (int round = 0; round < 3000; ++round) {
        Bytes img = base;
        const int changes = 1 + static_cast<int>(rnd() % 4);
        for (int k = 0; k < changes; ++k) {
            switch (rnd() % 8) {
            case 0: put32(img, 512 + 12, static_cast<std::uint32_t>(value())); break;
            case 1: put64(img, 512 + 40, value()); break;
            case 2: put64(img, 512 + 48, value()); break;
            case 3: put64(img, 512 + 72, value()); break;
            case 4: put32(img, 512 + 80, static_cast<std::uint32_t>(value())); break;
            case 5: put32(img, 512 + 84, static_cast<std::uint32_t>(value())); break;
            case 6: put64(img, 1024 + 128 * (rnd() % 4) + 32 + 8 * (rnd() % 2), value()); break;
            case 7: img[1024 + 128 * (rnd() % 4)] ^= 0xFF; break;   // uses or frees an entry
            }
        }
        // About three rounds in four get valid checksums, since otherwise the header checksum
        // would stop nearly all of them before the changed fields were looked at. The rest keep
        // the old ones.
        if (rnd() % 4)
            fix_gpt_crcs(img);
        // About a third of the rounds claim a disk shorter than the image, possibly of 0 sectors,
        // so fields that fit the image may still point past the disk.
        const std::uint64_t sectors = (rnd() % 3) ? img.size() / SECTOR : rnd() % (img.size() / SECTOR);
        PartitionTable t;
        std::string error;
        if (read_partition_table(reader(img, sectors), sectors, &t, &error))
            expect_sound(t, sectors);
        else
            EXPECT_FALSE(error.empty());
        // The checks run in helpers and don't end the test, so this stops at the first bad round
        // and names it.
        if (testing::Test::HasFailure())
            FAIL() << "round " << round;
    }
    for (int round = 0; round < 3000; ++round) {
        std::vector<MbrSlot> slots(4);
        // Two thirds of the slots or more have an ordinary type, so that the starts and lengths
        // get tested and not just the refusal of special types.
        for (auto &s : slots)
            s = {static_cast<std::uint8_t>((rnd() % 3) ? 0x83 : rnd() % 256), static_cast<std::uint32_t>(value()),
                 static_cast<std::uint32_t>(value())};
        const Bytes img = mbr_image(8, slots);   // sector 1 holds no GPT header for a type 0xEE
        // Chosen apart from the image's 8 sectors. reader() takes the smaller of the two as its
        // limit, so on a larger disk a read beyond sector 7 fails the test.
        const std::uint64_t sectors = 1 + rnd() % 4096;
        PartitionTable t;
        std::string error;
        if (read_partition_table(reader(img, sectors), sectors, &t, &error))
            expect_sound(t, sectors);
        if (testing::Test::HasFailure())
            FAIL() << "round " << round;
    }
}

TEST(PartitionTable, PathThatCannotBeReadIsAnError)
{
    PartitionTable t;
    std::string error;
    EXPECT_FALSE(read_partition_table("/nonexistent/image.raw", &t, &error));
    EXPECT_NE(error.find("/nonexistent/image.raw"), std::string::npos) << error;
    // A directory exists but can't hold a table, so it must be refused by its kind.
    EXPECT_FALSE(read_partition_table("/tmp", &t, &error));
    EXPECT_NE(error.find("neither a file nor a block device"), std::string::npos) << error;
}

// Returns what the command prints on standard output; errors are included if the command redirects
// them. A nonzero exit fails the test, but the output is still returned and the caller goes on.
std::string run(const std::string &command)
{
    std::string output;
    FILE *p = ::popen(("PATH=\"$PATH:/usr/sbin:/sbin\" " + command).c_str(), "r");
    if (!p)
        return output;
    char buf[4096];
    std::size_t n;
    // Reads to the end before pclose, so that a command with more output than the pipe holds can
    // finish.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        output.append(buf, n);
    if (::pclose(p) != 0)
        ADD_FAILURE() << command << " failed: " << output;
    return output;
}

TEST(PartitionTableTool, AgreesWithSfdisk)
{
    if (std::system("PATH=\"$PATH:/usr/sbin:/sbin\" command -v sfdisk >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no sfdisk";
    struct Layout {
        const char *label;
        const char *script;
        Extents parts;
    };
    const Layout layouts[] = {
        {"dos", "label: dos\nstart=2048, size=4096, type=83\nstart=6144, size=8192, type=82\n"
                "start=14336, size=2048, type=7\nstart=16384, size=49152, type=83\n",
         {{2048, 4096}, {6144, 8192}, {14336, 2048}, {16384, 49152}}},
        {"dos", "label: dos\nstart=40000, size=100, type=83\nstart=2048, size=100, type=83\n",
         {{40000, 100}, {2048, 100}}},
        {"gpt", "label: gpt\nstart=2048, size=4096\nstart=6144, size=8192\nstart=30000, size=20000\n",
         {{2048, 4096}, {6144, 8192}, {30000, 20000}}},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.script);
        // Not ending in a digit, so sfdisk names the partitions <image>1.. without a "p".
        char path[] = "/tmp/partition_table_test.XXXXXX.img";
        // The 4 is the length of ".img", which mkstemps leaves alone while replacing the X's in
        // path.
        const int fd = ::mkstemps(path, 4);
        ASSERT_GE(fd, 0);
        // 32 MiB is 65536 sectors, and the last partition of the first layout ends exactly there:
        // 16384 + 49152.
        ASSERT_EQ(::ftruncate(fd, 32 << 20), 0);
        ::close(fd);
        const std::string img = path;
        const std::string script = img + ".script";
        // The unnamed stream is closed at the end of this statement, so the script is completely
        // written before sfdisk reads it.
        std::ofstream(script) << l.script;
        run("sfdisk --quiet " + img + " < " + script + " 2>&1");
        // Parsing without exceptions yields a discarded value for bad output, which is tested
        // after the files are removed. Standard error is left out, so warnings can't spoil the
        // JSON.
        const auto json = nlohmann::json::parse(run("sfdisk --json " + img), nullptr, false);

        PartitionTable t;
        std::string error;
        const bool ok = read_partition_table(img, &t, &error);
        ::unlink(script.c_str());
        ::unlink(path);
        // The assertions wait until both files are deleted, because a failing one returns at once
        // and would leave them behind.
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(t.scheme, std::string(l.label) == "dos" ? "mbr" : "gpt");
        EXPECT_EQ(extents(t), l.parts);

        ASSERT_FALSE(json.is_discarded());
        const auto &table = json.at("partitiontable");
        EXPECT_EQ(table.at("label"), l.label);
        const auto &listed = table.at("partitions");
        ASSERT_EQ(listed.size(), t.parts.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            // Besides the positions, this checks the numbering: entry i of the reader must be what
            // sfdisk calls partition i + 1, also where the slots are out of disk order.
            EXPECT_EQ(listed[i].at("node").get<std::string>(), img + std::to_string(i + 1));
            EXPECT_EQ(listed[i].at("start").get<std::uint64_t>(), t.parts[i].start);
            EXPECT_EQ(listed[i].at("size").get<std::uint64_t>(), t.parts[i].nr_sects);
        }
    }
}

}  // namespace
}  // namespace agenttest
