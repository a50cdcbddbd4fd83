#include "partition_table.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zepagent {
namespace {

constexpr std::uint64_t SECTOR = 512;
constexpr unsigned MBR_SLOTS = 4;
constexpr std::size_t MBR_TABLE = 446;      // first of the four 16-byte entries
constexpr std::uint8_t TYPE_PROTECTIVE = 0xEE;
constexpr std::uint32_t GPT_HEADER_MIN = 92;
constexpr std::uint32_t GPT_ENTRY_MIN = 128;
constexpr std::uint32_t GPT_ENTRY_MAX = 4096;   // bounds the array read from a hostile header
constexpr std::uint32_t GPT_ENTRIES_MAX = 128;

using Sector = std::array<std::uint8_t, SECTOR>;

std::uint32_t le32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t le64(const std::uint8_t *p)
{
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// The CRC-32 of GPT headers and entry arrays (IEEE 802.3, reflected, as zlib computes it).
std::uint32_t crc32(const std::uint8_t *p, std::size_t n)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

bool fail(std::string *error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

// A partition with the number it has on the disk, for the messages.
struct Numbered {
    kern::disk_partition part;
    unsigned number;
};

// No two partitions share a sector (each already lies within the disk, so no sum overflows).
bool check_overlaps(std::vector<Numbered> parts, const char *what, std::string *error)
{
    std::sort(parts.begin(), parts.end(),
              [](const Numbered &a, const Numbered &b) { return a.part.start < b.part.start; });
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const Numbered &a = parts[i - 1], &b = parts[i];
        if (a.part.start + a.part.nr_sects > b.part.start)
            return fail(error, std::string(what) + " partitions " + std::to_string(a.number) +
                                   " and " + std::to_string(b.number) + " overlap");
    }
    return true;
}

bool read_gpt(const std::function<bool(std::uint64_t, void *, std::size_t)> &read,
              std::uint64_t disk_sectors, PartitionTable *out, std::string *error)
{
    if (disk_sectors < 2)
        return fail(error, "protective MBR on a disk too small to hold a GPT header");
    Sector h{};
    if (!read(SECTOR, h.data(), h.size()))
        return fail(error, "cannot read the GPT header at sector 1");
    if (std::memcmp(h.data(), "EFI PART", 8) != 0)
        return fail(error, "protective MBR but no GPT header at sector 1");
    const std::uint32_t header_size = le32(h.data() + 12);
    if (header_size < GPT_HEADER_MIN || header_size > SECTOR)
        return fail(error, "GPT header size " + std::to_string(header_size) + " is not within " +
                               std::to_string(GPT_HEADER_MIN) + ".." + std::to_string(SECTOR));
    const std::uint32_t header_crc = le32(h.data() + 16);
    Sector zeroed = h;
    std::memset(zeroed.data() + 16, 0, 4);
    if (crc32(zeroed.data(), header_size) != header_crc)
        return fail(error, "GPT header checksum mismatch");

    const std::uint64_t my_lba = le64(h.data() + 24);
    const std::uint64_t first_usable = le64(h.data() + 40);
    const std::uint64_t last_usable = le64(h.data() + 48);
    const std::uint64_t entries_lba = le64(h.data() + 72);
    const std::uint32_t count = le32(h.data() + 80);
    const std::uint32_t entry_size = le32(h.data() + 84);
    const std::uint32_t entries_crc = le32(h.data() + 88);
    if (my_lba != 1)
        return fail(error, "GPT header at sector 1 says it is at sector " + std::to_string(my_lba));
    if (first_usable > last_usable || last_usable >= disk_sectors)
        return fail(error, "GPT usable sectors " + std::to_string(first_usable) + ".." +
                               std::to_string(last_usable) + " are not within the disk's " +
                               std::to_string(disk_sectors) + " sectors");
    if (entry_size < GPT_ENTRY_MIN || entry_size > GPT_ENTRY_MAX || entry_size % 8 != 0)
        return fail(error, "GPT entry size " + std::to_string(entry_size) + " is not a multiple of 8 in " +
                               std::to_string(GPT_ENTRY_MIN) + ".." + std::to_string(GPT_ENTRY_MAX));
    if (count > GPT_ENTRIES_MAX)
        return fail(error, "GPT header lists " + std::to_string(count) + " entries, more than " +
                               std::to_string(GPT_ENTRIES_MAX));
    // At most 128 * 4096 bytes: no overflow here.
    const std::uint64_t array_bytes = static_cast<std::uint64_t>(count) * entry_size;
    const std::uint64_t array_sectors = (array_bytes + SECTOR - 1) / SECTOR;
    if (entries_lba < 2 || entries_lba > disk_sectors || array_sectors > disk_sectors - entries_lba)
        return fail(error, "GPT entry array at sector " + std::to_string(entries_lba) + " (" +
                               std::to_string(array_sectors) + " sectors) is not within the disk");

    std::vector<std::uint8_t> entries(static_cast<std::size_t>(array_bytes));
    if (array_bytes && !read(entries_lba * SECTOR, entries.data(), entries.size()))
        return fail(error, "cannot read the GPT entry array at sector " + std::to_string(entries_lba));
    if (crc32(entries.data(), entries.size()) != entries_crc)
        return fail(error, "GPT entry array checksum mismatch");

    std::vector<Numbered> found;
    std::uint32_t first_unused = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t *e = entries.data() + static_cast<std::size_t>(i) * entry_size;
        const bool used = std::any_of(e, e + 16, [](std::uint8_t b) { return b != 0; });
        if (!used) {
            first_unused = std::min(first_unused, i);
            continue;
        }
        const unsigned number = i + 1;
        if (first_unused < i)
            return fail(error, "GPT entry " + std::to_string(first_unused + 1) +
                                   " is unused but entry " + std::to_string(number) +
                                   " is used: the disk numbers partitions without gaps");
        const std::uint64_t start = le64(e + 32);
        const std::uint64_t end = le64(e + 40);   // inclusive
        if (end < start)
            return fail(error, "GPT partition " + std::to_string(number) + " ends at sector " +
                                   std::to_string(end) + " before its start " + std::to_string(start));
        if (start < first_usable || end > last_usable)
            return fail(error, "GPT partition " + std::to_string(number) + " (sectors " +
                                   std::to_string(start) + ".." + std::to_string(end) +
                                   ") is outside the usable sectors " + std::to_string(first_usable) +
                                   ".." + std::to_string(last_usable) + " of a disk of " +
                                   std::to_string(disk_sectors) + " sectors");
        if (start == 0)
            return fail(error, "GPT partition " + std::to_string(number) + " starts at sector 0");
        // end <= last_usable < disk_sectors, so end + 1 does not overflow.
        found.push_back({{start, end - start + 1}, number});
    }
    if (!check_overlaps(found, "GPT", error))
        return false;
    out->scheme = "gpt";
    out->parts.clear();
    for (const Numbered &n : found)
        out->parts.push_back(n.part);
    return true;
}

}  // namespace

bool read_partition_table(const std::function<bool(std::uint64_t, void *, std::size_t)> &read,
                          std::uint64_t disk_sectors, PartitionTable *out, std::string *error)
{
    PartitionTable table;
    table.scheme = "none";
    if (disk_sectors == 0) {
        *out = std::move(table);
        return true;
    }
    Sector mbr{};
    if (!read(0, mbr.data(), mbr.size()))
        return fail(error, "cannot read sector 0");
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
        *out = std::move(table);
        return true;
    }
    // A boot sector of a file system on the whole image also ends in 0x55AA; as Linux does, a
    // boot flag other than 0x00 or 0x80 in any slot means this is no partition table.
    for (unsigned s = 0; s < MBR_SLOTS; ++s) {
        const std::uint8_t boot = mbr[MBR_TABLE + 16 * s];
        if (boot != 0x00 && boot != 0x80) {
            *out = std::move(table);
            return true;
        }
    }
    for (unsigned s = 0; s < MBR_SLOTS; ++s) {
        if (mbr[MBR_TABLE + 16 * s + 4] == TYPE_PROTECTIVE) {
            if (!read_gpt(read, disk_sectors, &table, error))
                return false;
            *out = std::move(table);
            return true;
        }
    }

    std::vector<Numbered> found;
    unsigned first_empty = MBR_SLOTS;
    for (unsigned s = 0; s < MBR_SLOTS; ++s) {
        const std::uint8_t *e = mbr.data() + MBR_TABLE + 16 * s;
        const std::uint8_t type = e[4];
        const unsigned number = s + 1;
        if (type == 0) {
            first_empty = std::min(first_empty, s);
            continue;
        }
        if (first_empty < s)
            return fail(error, "MBR slot " + std::to_string(first_empty + 1) + " is empty but slot " +
                                   std::to_string(number) +
                                   " is used: the disk numbers partitions without gaps");
        if (type == 0x05 || type == 0x0f || type == 0x85) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", type);
            return fail(error, "MBR partition " + std::to_string(number) + " is an extended partition (type " +
                                   hex + "); logical partitions are not supported");
        }
        // 32-bit fields: the sum cannot overflow 64 bits.
        const std::uint64_t start = le32(e + 8);
        const std::uint64_t len = le32(e + 12);
        if (start == 0)
            return fail(error, "MBR partition " + std::to_string(number) + " starts at sector 0");
        if (len == 0)
            return fail(error, "MBR partition " + std::to_string(number) + " has length 0");
        if (start + len > disk_sectors)
            return fail(error, "MBR partition " + std::to_string(number) + " (sectors " +
                                   std::to_string(start) + "+" + std::to_string(len) +
                                   ") ends past the disk's " + std::to_string(disk_sectors) + " sectors");
        found.push_back({{start, len}, number});
    }
    if (!check_overlaps(found, "MBR", error))
        return false;
    table.scheme = "mbr";
    for (const Numbered &n : found)
        table.parts.push_back(n.part);
    *out = std::move(table);
    return true;
}

bool read_partition_table(const std::string &path, PartitionTable *out, std::string *error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, "cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    std::uint64_t bytes = 0;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(error, "cannot stat " + path + ": " + std::strerror(err));
    }
    if (S_ISBLK(st.st_mode)) {
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            const int err = errno;
            ::close(fd);
            return fail(error, "cannot get the size of " + path + ": " + std::strerror(err));
        }
    } else if (S_ISREG(st.st_mode)) {
        bytes = static_cast<std::uint64_t>(st.st_size);
    } else {
        ::close(fd);
        return fail(error, path + " is neither a file nor a block device");
    }
    const auto read = [fd](std::uint64_t offset, void *buf, std::size_t len) {
        auto *p = static_cast<char *>(buf);
        while (len > 0) {
            const ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            len -= static_cast<std::size_t>(n);
            offset += static_cast<std::uint64_t>(n);
        }
        return true;
    };
    std::string why;
    const bool ok = read_partition_table(read, bytes / SECTOR, out, &why);
    ::close(fd);
    if (!ok)
        return fail(error, path + ": " + why);
    out->disk_bytes = bytes;
    return true;
}

}  // namespace zepagent
