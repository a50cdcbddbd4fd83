// A writer workload on a block device, as a busy file system would put it there: threads that
// write random ranges through the block layer. It can be paused (no write in flight, none
// starting) so that a test or the demo can capture the volume's exact contents at a snapshot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kern/types.h"

namespace kern {
class sim_disk;
}

namespace zepagent {

struct WorkloadConfig {
    kern::dev_t dev = 0;                // the volume (a partition or a whole disk)
    std::uint64_t volume_bytes = 0;
    int threads = 1;
    std::uint32_t min_io = 4096;        // write sizes, multiples of 4096
    std::uint32_t max_io = 131072;
    double hot_fraction = 0.125;        // a hot region of this share of the volume ...
    double hot_share = 0.9;             // ... receives this share of the writes
    unsigned pause_us = 0;              // rest between two writes of a thread
    std::uint64_t seed = 1;
};

class Workload {
public:
    explicit Workload(WorkloadConfig config);
    ~Workload();
    Workload(const Workload &) = delete;
    Workload &operator=(const Workload &) = delete;

    void start();
    void stop();
    // Waits until no write is in flight and holds new ones back until resume().
    void pause();
    void resume();

    std::uint64_t bytes_written() const { return bytes_.load(); }
    std::uint64_t writes() const { return writes_.load(); }
    std::uint64_t errors() const { return errors_.load(); }
    // The longest a single write took, in milliseconds of real time.
    double max_write_ms() const { return max_write_us_.load() / 1000.0; }
    // Writes that have started and not yet returned.
    int in_flight() const;

private:
    void run(int index);

    WorkloadConfig config_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool paused_ = false;
    int in_flight_ = 0;
    std::atomic<std::uint64_t> bytes_{0}, writes_{0}, errors_{0}, max_write_us_{0};
};

// Fast pseudo-random bytes (splitmix64).
struct FastRandom {
    std::uint64_t state;
    explicit FastRandom(std::uint64_t seed) : state(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    void fill(void *buf, std::size_t len);
    // Uniform in [0, n).
    std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
};

// Writes initial contents straight into bytes [offset, offset + len) of a disk's backing store:
// a mix of all-zero, compressible and random 64 KiB blocks, as a used volume holds. false when
// the store cannot be written.
bool fill_mixed(kern::sim_disk &disk, std::uint64_t offset, std::uint64_t len, std::uint64_t seed);

}  // namespace zepagent
