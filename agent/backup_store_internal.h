// Inside the backup store: the layout of a backup's data file (data.zbk) and the helpers the
// store's files share (the check and decoding of one record, reading a backup's block list, the
// checksums and digest of a point in time, the store's lock). Only the store's own files, the
// chain reader among them, include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <zstd.h>

#include "backup_store.h"

namespace zepagent::store_internal {

inline constexpr char DATA_MAGIC[8] = {'Z', 'E', 'P', 'B', 'L', 'K', '1', '\0'};
inline constexpr std::uint32_t ENC_RAW = 0;
inline constexpr std::uint32_t ENC_ZSTD = 1;
inline constexpr std::uint32_t ENC_ZERO = 2;

struct DataHeader {
    char magic[8];
    std::uint32_t block_size;
    std::uint32_t flags;
    std::uint64_t volume_length;
    std::uint64_t reserved;
};
static_assert(sizeof(DataHeader) == 32);

struct RecordHeader {
    std::uint64_t block;
    std::uint32_t stored_len;
    std::uint32_t encoding;
};
static_assert(sizeof(RecordHeader) == 16);

// What is wrong with a record header of backup m, or "" when it is sound: a block of the volume,
// and a stored length its encoding allows.
std::string record_fault(const Manifest &m, const RecordHeader &r);

// Decodes the stored bytes of a sound record into out (the block's length). The bytes of a raw
// record are read straight into out, so there is nothing left to do for them. "" or what is wrong.
std::string decode_record(ZSTD_DCtx *dctx, const Manifest &m, const RecordHeader &r, const std::uint8_t *stored,
                          std::uint8_t *out);

// What is wrong with the amount of block records (bytes after the header) a data file of
// backup m holds, or "" when it is what the manifest says.
std::string data_size_fault(const Manifest &m, std::uint64_t record_bytes);

// What is wrong with `parent` as the parent of `child`, or "" (same geometry, older).
std::string link_fault(const Manifest &child, const Manifest &parent);

// Checksum over the checksums of every block of a point in time.
std::uint64_t digest_of(const std::vector<std::uint64_t> &checksums);

// The contents of a small file; *ok false when it cannot be read.
std::string read_text_file(const std::filesystem::path &p, bool *ok);

// The blocks a backup stores, in order.
bool stored_blocks_of(const Manifest &m, std::vector<std::uint64_t> *out, std::string *error);

// The checksums of every block of the point in time a chain reassembles to.
bool merge_chain_checksums(const std::vector<Manifest> &chain, std::vector<std::uint64_t> *out, std::string *error);

// The flock of <store>/.lock, for as long as the object lives.
class StoreLock {
public:
    StoreLock() = default;
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;

    // Takes the lock, waiting at most `wait` for another holder: false with *error (naming the
    // holder's pid when it is known).
    bool take(const std::filesystem::path &store_dir, std::chrono::milliseconds wait, std::string *error);

private:
    int fd_ = -1;
};

inline constexpr const char *PARTIAL_PREFIX = ".partial-";

// Removes the partials of the store no writer holds (the caller holds the store's lock): their
// names in *removed.
void remove_unheld_partials(const std::filesystem::path &store_dir, std::vector<std::string> *removed);

}  // namespace zepagent::store_internal
