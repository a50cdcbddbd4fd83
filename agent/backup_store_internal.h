// Inside the backup store: the layout of a backup's data file (data.zbk) and the helpers the
// store's files share (the check and decoding of one record, the reading of a whole backup,
// reading a backup's block list, the checksums and digest of a point in time, the store's lock).
// Only the store's own files, the chain reader among them, include it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// Threads that read, decode and checksum a data file together with the caller, and the buffers
// of the data files' reads, kept for a whole restore or verification: a thread made per batch or
// fresh memory per file would cost more than they save. Work comes as jobs of items, taken in
// the order they were submitted: the reads of the chunks ahead, the decoding of the batches
// before them.
class DecodePool {
public:
    // A data file is read in chunks of CHUNK bytes, up to CHUNKS of them at once on the pool's
    // threads, and its records are handed out in batches, up to BATCHES of them in flight: the
    // helpers read and decode ahead while the caller takes the batches back in order.
    static constexpr std::size_t CHUNK = 1 << 20;
    static constexpr std::size_t BATCHES = 6;
    static constexpr std::size_t CHUNKS = BATCHES + 4;
    static constexpr std::size_t ROOMS = 32;   // compressed blocks of a batch

    // fn(i, context) is called once for every i below n, on any thread of the pool.
    struct Job {
        std::size_t n = 0;
        std::function<void(std::size_t, ZSTD_DCtx *)> fn;

    private:
        friend class DecodePool;
        std::size_t next = 0, left = 0;   // under the pool's mu_
    };

    DecodePool();
    ~DecodePool();
    DecodePool(const DecodePool &) = delete;
    DecodePool &operator=(const DecodePool &) = delete;

    // Every decompression context could be made.
    bool ok() const;
    // Queues the job's items behind those of the jobs before it. The job stays untouched by the
    // caller until wait() returned for it.
    void submit(Job &job);
    // Returns once every item of the job is done, the caller taking queued items meanwhile (the
    // helpers only run items, so the wait ends).
    void wait(Job &job);

    // Made by the first data file read: the chunks' buffers; per batch in flight, the room its
    // compressed blocks are decoded to and the room of a record that crosses two chunks; a
    // block of zeros.
    void make_buffers();
    std::unique_ptr<std::uint8_t[]> chunk[CHUNKS], rooms[BATCHES], crossing[BATCHES], zeros;

private:
    // Items taken at once: few enough to share a batch out, enough that the lock is rare.
    static constexpr std::size_t GRAIN = 2;

    // Takes the next items (up to GRAIN) of the oldest job with items left: false when there is
    // none. Under mu_.
    bool claim(Job **job, std::size_t *first, std::size_t *count);
    // Runs claimed items: lock held on entry and return, dropped while they run.
    void run(std::unique_lock<std::mutex> &hold, Job *job, std::size_t first, std::size_t count, ZSTD_DCtx *d);
    void helper(ZSTD_DCtx *d);

    std::vector<ZSTD_DCtx *> dctx_;        // [0] for the caller, one per helper
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable work_, done_;
    // Under mu_: jobs with items not yet taken, oldest first.
    std::deque<Job *> queue_;
    unsigned sleeping_ = 0;                // helpers waiting for work
    bool stop_ = false;
};

// Where a restore or a verification stands: blocks done of all, and the progress callback.
struct BlockProgress {
    const Progress &progress;
    std::uint64_t total = 0;
    std::uint64_t done = 0;

    // Counts a block: false when the callback cancels.
    bool step()
    {
        ++done;
        return !(progress && (done % 64 == 0 || done == total) && !progress(done, total));
    }
};


// Reads a backup's data file through, block by block, against the blocks its bitmap lists and
// their checksums, and hands each block to on_block (block, bytes, encoding): "" or the first
// fault, the same for a restore and for a verification. "cancelled" when the progress callback
// cancels.
using BlockSink = std::function<std::string(std::uint64_t, const std::uint8_t *, std::uint32_t)>;
std::string read_backup(const Manifest &m, DecodePool &pool, BlockProgress &progress, const BlockSink &on_block);

// Checksum over the checksums of every block of a point in time.
std::uint64_t digest_of(const std::vector<std::uint64_t> &checksums);

// The contents of a small file; *ok false when it cannot be read.
std::string read_text_file(const std::filesystem::path &p, bool *ok);

// The blocks a backup stores, in order: false with *error when its bitmap is unsound or its
// manifest does not hold one checksum for each of them.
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
