#include "block_encoder.h"

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "backup_store_internal.h"
#include "bitmap.h"

namespace zepagent {

namespace {

constexpr int ZSTD_LEVEL = 1;

bool all_zero(const std::uint8_t *p, std::size_t len)
{
    // Compare word by word; the tail byte by byte.
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w)
            return false;
    }
    for (; i < len; ++i)
        if (p[i])
            return false;
    return true;
}

void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

BlockEncoder::BlockEncoder(unsigned workers) : slots_(2 * std::max(workers, 1u) + 1)
{
    for (Slot &s : slots_) {
        s.input.resize(BLOCK_SIZE);
        s.out.payload.reserve(ZSTD_compressBound(BLOCK_SIZE));
    }
    for (unsigned i = 0; i < std::max(workers, 1u); ++i) {
        void *cctx = ZSTD_createCCtx();
        ok_ = ok_ && cctx;
        workers_.emplace_back([this, cctx] { work(cctx); });
    }
}

BlockEncoder::~BlockEncoder()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    queued_cv_.notify_all();
    for (std::thread &t : workers_)
        t.join();
}

unsigned BlockEncoder::workers_for_this_machine()
{
    // hardware_concurrency is 0 when unknown: one worker then.
    const unsigned cpus = std::thread::hardware_concurrency();
    return std::clamp(cpus > 1 ? cpus - 1 : 1u, 1u, 4u);
}

bool BlockEncoder::full() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return count_ == slots_.size();
}

std::size_t BlockEncoder::in_hand() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
}

void BlockEncoder::submit(std::uint64_t block, const std::uint8_t *data, std::uint32_t len)
{
    std::unique_lock<std::mutex> lock(mu_);
    room_cv_.wait(lock, [&] { return count_ < slots_.size(); });
    // The place after the last block in hand stays put while a pop() moves the head past it.
    Slot &s = slots_[(head_ + count_) % slots_.size()];
    lock.unlock();
    // The slot is free and no worker looks at it until it is queued.
    std::memcpy(s.input.data(), data, len);
    s.len = len;
    s.out.block = block;
    lock.lock();
    s.state = SlotState::queued;
    ++count_;
    ++pending_;
    queued_seq_.fetch_add(1);
    // A polling worker takes a lone block without the cost of a wake-up; more need more workers.
    const bool wake = pending_ > 1 || !polling_.load();
    lock.unlock();
    if (wake)
        queued_cv_.notify_one();
}

void BlockEncoder::finish()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        finished_ = true;
    }
    done_cv_.notify_all();
}

const EncodedBlock *BlockEncoder::next()
{
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return count_ ? slots_[head_].state == SlotState::done : finished_; });
    return count_ ? &slots_[head_].out : nullptr;
}

void BlockEncoder::pop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        slots_[head_].state = SlotState::free;
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
    room_cv_.notify_one();
}

// A block comes about as often as a read of the snapshot completes, and a wake-up through the
// condition variable costs the caller a system call of a few microseconds for every block; so one
// worker at a time waits for the next block by polling, for at most POLL_NS, before it sleeps.
// Its going back to sleep is seen by submit() under mu_, or the block it missed by the wait's
// own check.
// mu_ held on entry and return, dropped while it polls.
void BlockEncoder::poll_for_block(std::unique_lock<std::mutex> &lock)
{
    constexpr std::int64_t POLL_NS = 60000;
    polling_ = true;
    const std::uint64_t seen = queued_seq_.load();
    lock.unlock();
    const auto t0 = std::chrono::steady_clock::now();
    while (queued_seq_.load() == seen && std::chrono::steady_clock::now() - t0 < std::chrono::nanoseconds(POLL_NS))
        cpu_pause();
    polling_ = false;
    lock.lock();
}

// A worker's loop; it owns cctx (null when none could be made) and frees it when told to stop.
void BlockEncoder::work(void *cctx)
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (!stop_ && !pending_ && !polling_.load())
            poll_for_block(lock);
        queued_cv_.wait(lock, [&] { return stop_ || slots_[dispatch_].state == SlotState::queued; });
        if (stop_)
            break;
        Slot &s = slots_[dispatch_];
        dispatch_ = (dispatch_ + 1) % slots_.size();
        --pending_;
        s.state = SlotState::encoding;
        lock.unlock();
        encode(cctx, s);
        lock.lock();
        s.state = SlotState::done;
        done_cv_.notify_all();
    }
    lock.unlock();
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx *>(cctx));
}

// Zero blocks are stored as a mark, others compressed when that saves at least an eighth, or raw.
// Without a compression context every block that is not zero is stored raw.
void BlockEncoder::encode(void *cctx, Slot &slot)
{
    using namespace store_internal;
    const std::uint8_t *data = slot.input.data();
    const std::uint32_t len = slot.len;
    EncodedBlock &out = slot.out;
    out.checksum = block_checksum(data, len);
    if (all_zero(data, len)) {
        out.encoding = ENC_ZERO;
        out.payload.clear();
        return;
    }
    out.payload.resize(ZSTD_compressBound(len));
    const std::size_t n = cctx ? ZSTD_compressCCtx(static_cast<ZSTD_CCtx *>(cctx), out.payload.data(),
                                                   out.payload.size(), data, len, ZSTD_LEVEL)
                               : len;
    if (cctx && !ZSTD_isError(n) && n < len - len / 8) {
        out.encoding = ENC_ZSTD;
        out.payload.resize(n);
    } else {
        out.encoding = ENC_RAW;
        out.payload.assign(data, data + len);
    }
}

}  // namespace zepagent
