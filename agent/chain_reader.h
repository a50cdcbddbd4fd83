// One point in time of the backup store, read block by block in any order: what a live restore
// needs to answer the driver's requests for whichever blocks it asks, from several threads at once.
//
// Opening reads the manifests of the chain and only the record headers of their data files, and
// keeps for every block where the last backup of the chain that stored it holds its record. Each
// data file is opened once and read with pread, so reads need no lock; a block is checked against
// the checksum its manifest recorded before it is handed out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backup_store.h"

namespace zepagent {

class ChainReader {
public:
    ~ChainReader();
    ChainReader(const ChainReader &) = delete;
    ChainReader &operator=(const ChainReader &) = delete;

    // Opens the chain that restores `target`: checks its links, the data files against their
    // manifests, and that the checksums of the reassembled point in time give the target's
    // image_digest. Null with *error on failure.
    static std::unique_ptr<ChainReader> open(const BackupStore &store, const Uuid &target, std::string *error);

    const Manifest &target() const { return chain_.back(); }
    // Full backup first.
    const std::vector<Manifest> &chain() const { return chain_; }
    std::uint64_t volume_length() const { return target().volume_length; }
    std::uint64_t block_count() const { return target().block_count(); }

    // Reads block `block` into out (block_size bytes; what lies past the volume's end is zeros),
    // checked against its checksum. false with *error naming the block when it cannot be read,
    // does not decode or fails its checksum; out is then all zeros. Safe from many threads at once.
    bool read_block(std::uint64_t block, std::uint8_t *out, std::string *error) const;

    // Emulates a remote store: every read_block first waits this long (0: not at all).
    void set_block_latency(std::chrono::microseconds latency) { latency_us_ = latency.count(); }

    // Blocks handed out good, and reads refused because the stored block is damaged (it does not
    // decode or fails its checksum).
    std::uint64_t blocks_read() const { return blocks_read_.load(); }
    std::uint64_t damaged_blocks() const { return damaged_blocks_.load(); }

private:
    // Where the point in time's copy of a block lies.
    struct Entry {
        std::uint64_t offset = 0;       // of its stored bytes in the data file
        std::uint32_t stored_len = 0;
        std::uint16_t level = 0;        // the backup of the chain holding it
        std::uint16_t encoding = 0;
    };

    ChainReader() = default;
    // Adds the records of the chain's backup at `level` to the index: "" or what is wrong.
    std::string index_backup(std::uint16_t level);
    // Reads and decodes the stored block into out: "" or what is wrong.
    std::string fetch(std::uint64_t block, std::uint8_t *out) const;

    std::vector<Manifest> chain_;
    std::vector<int> fds_;                    // data file of each backup of the chain
    std::vector<Entry> index_;                // per block of the volume
    std::vector<std::uint64_t> checksums_;    // per block of the point in time
    std::atomic<std::int64_t> latency_us_{0};
    mutable std::atomic<std::uint64_t> blocks_read_{0}, damaged_blocks_{0};
};

}  // namespace zepagent
