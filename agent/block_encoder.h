// Encodes a backup's blocks on worker threads while the caller reads the next ones from the
// snapshot: each block is looked at for zeros, compressed when that pays, and its checksum taken.
// The encoded blocks are taken back in the order they were handed in, by the caller or by a
// thread of its own that stores them while the caller goes on reading.
#pragma once

#include <atomic>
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
    // True when submit() would wait for a free place, until the oldest block is taken back.
    bool full() const;
    std::size_t in_hand() const;
    // Hands in a copy of the block's len bytes; waits while full(), so the caller must take
    // blocks back first or have another thread do so.
    void submit(std::uint64_t block, const std::uint8_t *data, std::uint32_t len);
    // Says that no block follows; next() then returns null once every block was taken back.
    void finish();
    // Waits until the oldest block handed in is encoded and returns it (it stays valid until
    // pop()), or null once finish() was called and no block is in hand.
    const EncodedBlock *next();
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
    void poll_for_block(std::unique_lock<std::mutex> &lock);
    static void encode(void *cctx, Slot &slot);

    std::vector<Slot> slots_;
    std::size_t head_ = 0;       // the oldest block in hand
    std::size_t count_ = 0;      // blocks in hand
    std::size_t dispatch_ = 0;   // the next queued block a worker takes
    std::size_t pending_ = 0;    // blocks queued that no worker took yet
    std::atomic<std::uint64_t> queued_seq_{0};   // blocks queued in all, for the polling worker
    std::atomic<bool> polling_{false};           // a worker polls for the next block
    bool stop_ = false;
    bool finished_ = false;      // no block follows
    bool ok_ = true;
    mutable std::mutex mu_;
    std::condition_variable queued_cv_, done_cv_, room_cv_;
    std::vector<std::thread> workers_;
};

}  // namespace zepagent
