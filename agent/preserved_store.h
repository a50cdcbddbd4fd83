// The agent's store of preserved blocks: the contents that the driver copied out of the volume
// before a write overwrote them while a snapshot exists. The driver keeps such a block only
// until the agent takes it; from then on this store is the only copy, and the driver asks for
// it whenever the snapshot needs that block again. Blocks are kept in memory up to a limit and
// spilled to a file beyond it, so the agent's memory stays bounded however much is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zepagent {

class PreservedStore {
public:
    // mem_limit: bytes of blocks kept in memory; spill_dir: where the spill file goes.
    PreservedStore(std::size_t mem_limit, std::string spill_dir);
    ~PreservedStore();
    PreservedStore(const PreservedStore &) = delete;
    PreservedStore &operator=(const PreservedStore &) = delete;

    // Keeps the 65536 bytes of the block at byte position pos; a later copy replaces an earlier
    // one. false when the spill file cannot be written.
    bool put(std::uint64_t pos, const std::uint8_t *data);
    // Copies the block at pos into out (65536 bytes): false when it is not here or unreadable.
    bool get(std::uint64_t pos, std::uint8_t *out) const;
    bool contains(std::uint64_t pos) const;
    // Forgets every block (at the end of a snapshot cycle) and drops the spill file.
    void clear();

    struct Stats {
        std::uint64_t blocks = 0;             // blocks held now
        std::uint64_t in_memory = 0;          // of those, in memory
        std::uint64_t spilled = 0;            // of those, in the spill file
        std::uint64_t peak_memory_bytes = 0;  // highest memory held since the last clear
        std::uint64_t total_received = 0;     // blocks put since the last clear
    };
    Stats stats() const;
    std::size_t memory_limit() const { return mem_limit_; }

private:
    bool open_spill();

    const std::size_t mem_limit_;
    const std::string spill_dir_;
    mutable std::mutex mu_;
    std::map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> mem_;
    std::map<std::uint64_t, std::uint64_t> spilled_;   // position -> offset in the spill file
    int spill_fd_ = -1;
    std::uint64_t spill_end_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t received_ = 0;
};

}  // namespace zepagent
