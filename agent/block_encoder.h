// Encodes a backup's blocks on worker threads while the caller reads the next ones from the
// snapshot: each block is looked at for zeros, compressed when that pays, and its checksum taken.
// The caller takes the encoded blocks back in the order it handed them in.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zepagent {

struct EncodedBlock {
    std::uint64_t block = 0;
    std::uint32_t encoding = 0;          // ENC_RAW, ENC_ZSTD or ENC_ZERO
    std::uint64_t checksum = 0;          // of the block's own bytes
    std::vector<std::uint8_t> payload;   // the bytes to store: empty for a zero block
};

class BlockEncoder {
public:
    // Starts `workers` threads (at least one); blocks in hand are bounded by twice that, plus one.
    explicit BlockEncoder(unsigned workers);
    ~BlockEncoder();
    BlockEncoder(const BlockEncoder &) = delete;
    BlockEncoder &operator=(const BlockEncoder &) = delete;

    // False when a worker could not be given its compression context (its blocks are stored raw).
    bool ok() const { return ok_; }
    // True when submit() must wait for a free place: take the oldest block back first.
    bool full() const;
    std::size_t in_hand() const;
    // Hands in a copy of the block's len bytes. Must not be called while full().
    void submit(std::uint64_t block, const std::uint8_t *data, std::uint32_t len);
    // Waits until the oldest block handed in is encoded and returns it; it stays valid until pop().
    const EncodedBlock &oldest();
    void pop();

    // Threads for a machine of this many processors: one per processor but one, which is left to
    // the thread that reads the blocks and to the disk's work for it (at least one, at most four).
    static unsigned workers_for_this_machine();

private:
    enum class SlotState { free, queued, encoding, done };
    struct Slot {
        SlotState state = SlotState::free;
        std::uint32_t len = 0;
        std::vector<std::uint8_t> input;
        EncodedBlock out;
    };

    void work(void *cctx);
    static void encode(void *cctx, Slot &slot);

    std::vector<Slot> slots_;
    std::size_t head_ = 0;       // the oldest block in hand
    std::size_t count_ = 0;      // blocks in hand
    std::size_t dispatch_ = 0;   // the next queued block a worker takes
    bool stop_ = false;
    bool ok_ = true;
    mutable std::mutex mu_;
    std::condition_variable queued_cv_, done_cv_;
    std::vector<std::thread> workers_;
};

}  // namespace zepagent
