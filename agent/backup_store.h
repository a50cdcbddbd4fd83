// The backup store: a directory with one sub-directory per backup.
//
//   <store>/<seq>-<uuid>/manifest.json   what the backup is (below)
//   <store>/<seq>-<uuid>/data.zbk        its blocks: every block of the volume for a full
//                                        backup, the changed blocks for an incremental one
//   <store>/<seq>-<uuid>/bitmap.bin      incremental only: the changed-block bitmap
//
// A backup is written under a hidden ".partial-<uuid>" directory and renamed into place when it
// is complete, so the store only ever lists whole backups. A point in time is restored by
// applying its chain (the full backup, then each incremental up to it) to a new image file,
// checking every block against the checksum its manifest recorded.
//
// data.zbk: a 32-byte header ("ZEPBLK1", block size, volume length) and one record per stored
// block in increasing block order: block number (8 bytes), stored length (4), encoding (4: raw,
// zstd or zero), then the stored bytes. A block is compressed with zstd when that saves at least
// an eighth of it; an all-zero block stores nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "block_encoder.h"
#include "uuid.h"

namespace zepagent {

// Progress of long work: (units done, units in all). Returning false cancels the work.
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

enum class BackupKind { full, incremental };
const char *kind_name(BackupKind k);

// 64-bit checksum of a block's bytes (XXH3).
std::uint64_t block_checksum(const void *data, std::size_t len);

struct Manifest {
    Uuid uuid;
    Uuid parent;                       // zero for a full backup
    BackupKind kind = BackupKind::full;
    std::uint64_t seq = 0;             // order in the store, from 1
    std::uint64_t volume_length = 0;   // bytes
    std::uint64_t volume_start = 0;    // bytes from the start of its disk
    std::uint32_t block_size = 65536;
    std::int64_t time_unix = 0;
    std::string time_text;             // UTC, ISO 8601
    std::string source;                // the volume it was taken from
    // One checksum per stored block: every block for a full backup, the blocks set in the
    // bitmap (in increasing order) for an incremental one.
    std::vector<std::uint64_t> checksums;
    // Checksum over the checksums of every block of the point in time (full or reassembled from
    // the chain): what a restore of this backup must produce.
    std::uint64_t image_digest = 0;
    // Statistics of data.zbk.
    std::uint64_t data_bytes = 0;
    std::uint64_t stored_blocks = 0;
    std::uint64_t zero_blocks = 0;
    std::uint64_t compressed_blocks = 0;

    std::filesystem::path dir;         // where it lies in the store (not in the file)

    std::uint64_t block_count() const { return (volume_length + block_size - 1) / block_size; }
    std::uint32_t block_length(std::uint64_t block) const;
    bool is_full() const { return kind == BackupKind::full; }

    std::string to_json_text() const;
    static std::optional<Manifest> from_json_text(const std::string &text, std::string *error);
};

// Writes one backup into the store. Blocks are added in increasing order; commit() makes the
// backup visible, and a writer destroyed without commit leaves nothing behind.
class BackupWriter {
public:
    ~BackupWriter();
    BackupWriter(const BackupWriter &) = delete;
    BackupWriter &operator=(const BackupWriter &) = delete;

    const Uuid &uuid() const { return m_.uuid; }
    BackupKind kind() const { return m_.kind; }
    // Blocks this backup must hold, in order.
    const std::vector<std::uint64_t> &blocks() const { return blocks_; }

    // Adds the contents of the next block (block_length(block) bytes); it is encoded and written
    // while the caller goes on. false on an I/O error (of this block or an earlier one) or a
    // block out of order or not part of this backup.
    bool add_block(std::uint64_t block, const std::uint8_t *data);
    // Writes the bitmap and the manifest and moves the backup into place. false on error.
    bool commit(std::string *error = nullptr);
    // Drops the partial backup.
    void abort();

    std::uint64_t bytes_written() const { return m_.data_bytes; }
    const Manifest &manifest() const { return m_; }

private:
    friend class BackupStore;
    BackupWriter() = default;
    bool write_raw(const void *p, std::size_t len);
    // Writes the oldest block the encoder holds; false on an I/O error.
    bool write_oldest();

    Manifest m_;
    std::filesystem::path store_dir_;
    std::filesystem::path partial_dir_;
    std::vector<std::uint64_t> blocks_;
    std::vector<std::uint8_t> bitmap_;
    std::vector<std::uint64_t> image_checksums_;   // of every block of the point in time
    std::size_t next_ = 0;
    std::FILE *data_ = nullptr;
    std::unique_ptr<BlockEncoder> encoder_;
    bool sync_ = false;
    bool done_ = false;
    bool failed_ = false;
};

struct RestoreResult {
    bool ok = false;
    std::string error;
    std::vector<Uuid> chain;           // full backup first
    std::uint64_t blocks_written = 0;
    std::uint64_t bytes = 0;           // the image's length
};

struct VerifyEntry {
    Uuid uuid;
    std::uint64_t seq = 0;
    BackupKind kind = BackupKind::full;
    bool ok = false;
    std::string detail;                // what is wrong, or a summary
};

struct VerifyResult {
    bool ok = false;
    std::vector<VerifyEntry> backups;
    std::vector<std::string> problems; // store-level findings (unreadable manifests, leftovers)
};

class BackupStore {
public:
    explicit BackupStore(std::filesystem::path dir);

    const std::filesystem::path &dir() const { return dir_; }
    // Creates the directory if needed: false when it cannot be made.
    bool ensure() const;

    // Complete backups, in store order (oldest first).
    std::vector<Manifest> list() const;
    std::optional<Manifest> latest() const;
    std::optional<Manifest> find(const Uuid &uuid) const;
    // The chain that restores `target`, full backup first; empty with *error when broken.
    std::vector<Manifest> chain(const Uuid &target, std::string *error) const;
    // The checksum of every block of the point in time `target`, reassembled from the manifests
    // of its chain and checked against its image_digest: false with *error when that fails.
    bool point_checksums(const Uuid &target, std::vector<std::uint64_t> *out, std::string *error) const;

    // Starts a backup. For an incremental, `changed` is the driver's bitmap of changed blocks
    // and `parent` the backup it is relative to (which must be in the store). Null with *error
    // on failure. `source` names the volume; `sync` makes commit flush to stable storage.
    std::unique_ptr<BackupWriter> begin(BackupKind kind, const Uuid &parent, std::uint64_t volume_length,
                                        std::uint64_t volume_start, const std::vector<std::uint8_t> &changed,
                                        const std::string &source, bool sync, std::string *error) const;

    // Rebuilds the point in time of `target` into the image file `out`.
    RestoreResult restore(const Uuid &target, const std::filesystem::path &out, const Progress &progress = {},
                          bool sync = false) const;
    // Checks every backup: manifest, chain links, every block against its checksum, and that
    // each backup's chain reassembles to the recorded point in time.
    VerifyResult verify(const Progress &progress = {}) const;
    // Deletes a backup (and nothing else).
    bool remove(const Uuid &uuid) const;

private:
    std::filesystem::path dir_;
};

}  // namespace zepagent
