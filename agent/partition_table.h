// The partition table of a disk image, read as the kernel would find it, so the daemon can give
// the disk it hosts the image's volumes as partitions 1..N.
//
// Sectors are 512 bytes. An MBR gives its primary partitions; a protective MBR (type 0xEE) sends
// the reader to the GPT header at sector 1. The image is hostile input: every field is checked
// before it is used, and anything damaged or pointing outside the disk is an error.
//
// Numbering follows Linux, which numbers MBR primaries by slot (1-4) and GPT partitions by entry
// index + 1, while our disk numbers its partitions 1..N by position in the list: the used slots
// (entries) must therefore be contiguous from the first, and a table with a gap is refused.
// Extended MBR partitions (types 0x05, 0x0f, 0x85) are refused too: Linux numbers their logical
// partitions from 5 on and shows the extended entry itself as a small partition, which a list
// numbered 1..N cannot express.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kern/disk.h"

namespace zepagent {

// Partitions of a disk image: start and length in 512-byte sectors, in table order (partition
// number = index + 1).
struct PartitionTable {
    std::vector<kern::disk_partition> parts;
    std::string scheme;   // "gpt", "mbr" or "none"
    std::uint64_t disk_bytes = 0;   // the image's length (filled by the form that opens a path)
};

// Reads the table from the first sectors of the image through read(offset, buf, len), which
// fills buf with len bytes at byte offset `offset` or returns false; disk_sectors is the image's
// length in sectors. False with *error for a table that is damaged or names sectors outside the
// disk (or a failed read); an image without a table gives scheme "none", no parts, true.
bool read_partition_table(const std::function<bool(std::uint64_t, void *, std::size_t)> &read,
                          std::uint64_t disk_sectors, PartitionTable *out, std::string *error);

// The same on a file or block device at path, opened read-only, with the image's length.
bool read_partition_table(const std::string &path, PartitionTable *out, std::string *error);

}  // namespace zepagent
