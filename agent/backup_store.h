// The backup store: a directory with one sub-directory per backup.
//
//   <store>/<seq>-<uuid>/manifest.json   what the backup is (below)
//   <store>/<seq>-<uuid>/data.zbk        its blocks: every block of the volume for a full
//                                        backup, the changed blocks for an incremental one
//   <store>/<seq>-<uuid>/bitmap.bin      incremental only: the changed-block bitmap
//
//   <store>/.lock                        the store's lock (below)
//
// A backup is written under a hidden ".partial-<uuid>" directory and renamed into place when it
// is complete, so the store only ever lists whole backups. A point in time is restored by
// applying its chain (the full backup, then each incremental up to it) to a new image file,
// checking every block against the checksum its manifest recorded. Chains are per volume: two
// volumes sharing a store each build on their own backups.
//
// Locking: whatever changes the store's list (a backup's start and its commit, a deletion, the
// removal of what an interrupted backup left) runs under an flock of <store>/.lock, held for
// that step only; a second process waits for it at most lock_wait and then fails with an error
// naming the holder's pid. Sequence numbers are given at commit, under the lock, so they follow
// the order backups became visible, and never beyond MAX_SEQ (the store refuses further
// backups rather than wrap). A writer holds an flock of its own .partial-* directory while it
// lives: a partial nobody holds was left by an interrupted run and is removed by the next
// command that takes the lock. Reading (list, restore, verify) takes no lock: a backup appears
// by one rename and disappears by one rename (into a .partial-* name, then removed).
//
// data.zbk: a 32-byte header ("ZEPBLK1", block size, volume length) and one record per stored
// block in increasing block order: block number (8 bytes), stored length (4), encoding (4: raw,
// zstd or zero), then the stored bytes. A block is compressed with zstd when that saves at least
// an eighth of it; an all-zero block stores nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "block_encoder.h"
#include "uuid.h"

namespace zepagent {

// Progress of long work: (units done, units in all). Returning false cancels the work.
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

enum class BackupKind { full, incremental };

// The highest sequence number (the width of the number in a backup's directory name).
inline constexpr std::uint64_t MAX_SEQ = 999999;
const char *kind_name(BackupKind k);

// 64-bit checksum of a block's bytes (XXH3).
std::uint64_t block_checksum(const void *data, std::size_t len);

// Whether path p lies inside directory dir (both as they would resolve): no restore writes its
// output into the store it reads.
bool lies_inside(const std::filesystem::path &p, const std::filesystem::path &dir);

// Writes len bytes at byte offset off of a file (a restore's output): false on an I/O error.
bool write_at(int fd, const std::uint8_t *p, std::size_t len, std::uint64_t off);

struct Manifest {
    Uuid uuid;
    Uuid parent;                       // zero for a full backup
    BackupKind kind = BackupKind::full;
    std::uint64_t seq = 0;             // order in the store, 1 to MAX_SEQ (0 until committed)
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

    // The directory name of a committed backup: its seq (six digits) and uuid.
    std::string dir_name() const;

    std::string to_json_text() const;
    // Parses and checks every field (types, ranges, and that they agree with each other): what
    // is read here can be trusted as far as the manifest goes.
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
    // while the caller goes on. false on an I/O error (of an earlier block) or a block out of
    // order or not part of this backup; an I/O error of the last blocks fails the commit.
    bool add_block(std::uint64_t block, const std::uint8_t *data);
    // Writes the bitmap and the manifest and moves the backup into place under the store's lock,
    // with the next sequence number. false on error: also when the parent was deleted meanwhile
    // or the store has used MAX_SEQ.
    bool commit(std::string *error = nullptr);
    // Drops the partial backup.
    void abort();

    // Once committed: the store thread writes the counts while blocks are being added.
    std::uint64_t bytes_written() const { return m_.data_bytes; }
    const Manifest &manifest() const { return m_; }
    // What an interrupted run had left in the store and begin() removed (directory names).
    const std::vector<std::string> &stale_removed() const { return stale_removed_; }

private:
    friend class BackupStore;
    BackupWriter() = default;
    bool write_raw(const void *p, std::size_t len);
    // Writes an encoded block's record and counts it in the manifest; false on an I/O error.
    bool write_block(const EncodedBlock &e);
    // The store thread: writes the encoded blocks in order until the encoder is finished.
    void store_blocks();
    // Waits until the store thread has written every block handed in; false if a write failed.
    bool finish_storing();
    // Lets go of the partial's flock.
    void release_partial();

    Manifest m_;
    std::filesystem::path store_dir_;
    std::filesystem::path partial_dir_;
    int partial_fd_ = -1;                  // holds the flock that marks the partial as live
    std::chrono::milliseconds lock_wait_{0};
    std::vector<std::string> stale_removed_;
    std::vector<std::uint64_t> blocks_;
    std::vector<std::uint8_t> bitmap_;
    std::vector<std::uint64_t> image_checksums_;   // of every block of the point in time
    std::size_t next_ = 0;
    std::FILE *data_ = nullptr;
    std::unique_ptr<BlockEncoder> encoder_;
    std::thread store_thread_;               // runs store_blocks() from begin() on
    std::atomic<bool> store_failed_{false};  // a record could not be written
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
    std::vector<std::string> problems; // store-level faults (unreadable store or manifests)
    // What is worth saying but is no fault: backups being written (ignored), and what an
    // interrupted run had left and was removed.
    std::vector<std::string> notes;
};

// What the store holds, read once. ok false (with error) when the store itself cannot be read:
// missing, not a directory, no permission. An empty store is ok with no backups.
struct StoreScan {
    bool ok = false;
    std::string error;
    std::vector<Manifest> backups;       // sound manifests whose directory names agree, oldest first
    std::vector<std::string> problems;   // backup directories that cannot be trusted, and why
    std::vector<std::string> partials;   // .partial-* directories (being written, or left behind)
    std::uint64_t highest_seq = 0;       // of any backup directory, sound or not
};

// What a deletion or a prune did.
struct RemoveResult {
    bool ok = false;
    std::string error;
    std::vector<Manifest> removed;       // newest first
    std::vector<std::string> stale_removed;
    explicit operator bool() const { return ok; }
};

class BackupStore {
public:
    static constexpr std::chrono::milliseconds DEFAULT_LOCK_WAIT{10000};
    explicit BackupStore(std::filesystem::path dir, std::chrono::milliseconds lock_wait = DEFAULT_LOCK_WAIT);

    const std::filesystem::path &dir() const { return dir_; }
    // Creates the directory if needed: false when it cannot be made.
    bool ensure() const;

    // Everything the store holds, with its faults.
    StoreScan scan() const;
    // The sound backups of scan(), in store order (oldest first); empty for an unreadable store
    // too: use scan() where that matters.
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
    // Checks every backup as its restore would (manifest, chain links, every block against its
    // checksum, nothing beyond the blocks, and that the chain reassembles to the recorded point
    // in time), reading each data file once; a backup is good only when its whole chain is.
    // Partials are not faults: stale ones are removed when the lock can be had, live ones are
    // left; both are told in notes.
    VerifyResult verify(const Progress &progress = {}) const;

    // Deletes a backup. One that later backups build on is refused unless with_dependants, which
    // deletes them too. Dependants go first (newest first), so that what is left of the store is
    // whole chains even when the deletion is interrupted.
    RemoveResult remove(const Uuid &uuid, bool with_dependants = false) const;
    // Keeps the newest `keep` backups of every volume (by source, at least one) with every backup
    // their chains need, and deletes the other backups of the volume, newest first.
    RemoveResult prune(std::size_t keep) const;
    // Removes the .partial-* directories no live writer holds: their names in *removed. false
    // with *error when the lock cannot be had.
    bool remove_stale_partials(std::vector<std::string> *removed, std::string *error) const;

private:
    std::filesystem::path dir_;
    std::chrono::milliseconds lock_wait_;
};

}  // namespace zepagent
