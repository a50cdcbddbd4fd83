/*
 * Fills a simulated disk with seeded mixed content and drives random writes at a block device from
 * several threads. Each thread opens the device itself, picks an offset and a length, and passes a
 * gate under mu_ before it writes; in_flight_ counts the writes past that gate. pause() closes the
 * gate and waits for the count to reach zero, resume() opens it, and stop() opens it too before
 * joining.
 */
#include "workload.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"

namespace zepagent {

void FastRandom::fill(void *buf, std::size_t len)
{
    auto *p = static_cast<std::uint8_t *>(buf);
    while (len >= 8) {
        const std::uint64_t v = next();
        std::memcpy(p, &v, 8);
        p += 8;
        len -= 8;
    }
    // A tail of 1 to 7 bytes takes one more draw: 11 bytes use 8 from the first and 3 from the
    // second.
    if (len) {
        const std::uint64_t v = next();
        std::memcpy(p, &v, len);
    }
}

namespace {
constexpr std::size_t FILL_BLOCK = 65536;
}  // namespace

bool fill_mixed(kern::sim_disk &disk, std::uint64_t offset, std::uint64_t len, std::uint64_t seed)
{
    FastRandom rnd(seed);
    std::vector<std::uint8_t> buf(4u << 20);
    static const char words[] = "snapshot volume block chain backup restore bitmap driver agent ";
    for (std::uint64_t done = 0; done < len;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - done));
        for (std::size_t k = 0; k < n; k += FILL_BLOCK) {
            const std::size_t bl = std::min<std::size_t>(FILL_BLOCK, n - k);
            // Drawn per 64 KiB block: about 25% become zeros, 35% repeated text and 40% random
            // bytes.
            const std::uint64_t kind = rnd.below(100);
            std::uint8_t *p = buf.data() + k;
            if (kind < 25) {
                std::memset(p, 0, bl);
            } else if (kind < 60) {
                const std::uint64_t shift = rnd.below(sizeof(words) - 1);
                for (std::size_t i = 0; i < bl; ++i)
                    p[i] = static_cast<std::uint8_t>(words[(i + shift) % (sizeof(words) - 1)]);
                // The position within the fill replaces the first 8 bytes, so text blocks with the
                // same shift still differ.
                const std::uint64_t tag = done + k;
                std::memcpy(p, &tag, sizeof(tag));
            } else {
                rnd.fill(p, bl);
            }
        }
        if (!disk.write_raw(offset + done, buf.data(), n))
            return false;
        done += n;
    }
    return true;
}

Workload::Workload(WorkloadConfig config) : config_(config)
{
    // Sizes round down to multiples of 4096, but not below 4096: 10000 becomes 8192. run() needs
    // max_io >= min_io for its unsigned subtraction and its buffer size.
    config_.min_io = std::max<std::uint32_t>(4096, config_.min_io / 4096 * 4096);
    config_.max_io = std::max<std::uint32_t>(config_.min_io, config_.max_io / 4096 * 4096);
}

Workload::~Workload() { stop(); }

void Workload::start()
{
    if (!threads_.empty())
        return;
    stop_ = false;
    for (int i = 0; i < config_.threads; ++i)
        threads_.emplace_back([this, i] { run(i); });
}

void Workload::stop()
{
    // Set before resume(), so a paused thread that wakes sees the stop and leaves without writing.
    stop_ = true;
    resume();
    for (auto &t : threads_)
        t.join();
    threads_.clear();
}

void Workload::pause()
{
    std::unique_lock<std::mutex> lock(mu_);
    paused_ = true;
    // The wait gives up mu_, which lets threads finish and lower the count.
    cv_.wait(lock, [&] { return in_flight_ == 0; });
}

void Workload::resume()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        paused_ = false;
    }
    cv_.notify_all();
}

int Workload::in_flight() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return in_flight_;
}

void Workload::run(int index)
{
    kern::block_device *bdev = kern::blkdev_get_by_dev(config_.dev, kern::FMODE_WRITE, nullptr);
    if (kern::IS_ERR_OR_NULL(bdev)) {
        ++errors_;
        return;
    }
    FastRandom rnd(config_.seed * 1000003 + static_cast<std::uint64_t>(index) + 1);
    std::vector<std::uint8_t> buf(config_.max_io);
    const std::uint64_t pages = config_.volume_bytes / 4096;
    const std::uint64_t hot_pages = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(pages * config_.hot_fraction));
    const std::uint64_t hot_start = rnd.below(pages - hot_pages + 1);
    const std::uint32_t sizes = (config_.max_io - config_.min_io) / 4096 + 1;
    while (!stop_.load()) {
        std::uint64_t len = config_.min_io + 4096ull * rnd.below(sizes);
        std::uint64_t page;
        if (static_cast<double>(rnd.below(1000000)) < config_.hot_share * 1000000)
            page = hot_start + rnd.below(hot_pages);
        else
            page = rnd.below(pages);
        std::uint64_t off = page * 4096;
        // A write near the end is cut to fit: 16384 bytes starting 4096 before the end become
        // 4096.
        if (off + len > config_.volume_bytes)
            len = config_.volume_bytes - off;
        len = len / 512 * 512;
        if (len == 0)
            continue;
        rnd.fill(buf.data(), len);
        {
            std::unique_lock<std::mutex> lock(mu_);
            // The gate check and the increment below share one lock, so pause() cannot see zero
            // while a thread is between them.
            cv_.wait(lock, [&] { return !paused_ || stop_.load(); });
            if (stop_.load())
                break;
            ++in_flight_;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const int e = kern::blkdev_rw_sync(bdev, kern::REQ_OP_WRITE, off >> 9, buf.data(), len);
        const auto us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
        {
            std::lock_guard<std::mutex> lock(mu_);
            --in_flight_;
        }
        cv_.notify_all();
        if (e == 0) {
            bytes_ += len;
            ++writes_;
        } else {
            ++errors_;
        }
        std::uint64_t prev = max_write_us_.load();
        // A failed exchange reloads prev, so the loop ends once this time is stored or another
        // thread's is at least as long.
        while (us > prev && !max_write_us_.compare_exchange_weak(prev, us)) {
        }
        if (config_.pause_us)
            std::this_thread::sleep_for(std::chrono::microseconds(config_.pause_us));
    }
    kern::blkdev_put(bdev, kern::FMODE_WRITE);
}

}  // namespace zepagent
