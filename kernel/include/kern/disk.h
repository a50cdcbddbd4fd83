// Disk drivers of the host: a disk backed by memory or by a file, with a partition table.
//
// A disk registers a block major of its own (named after the disk), a gendisk "<name>" with its
// partitions "<name>1".."<name>N" (minors 1..N), and a request queue whose submission function
// hands each bio to the disk's own worker thread. The worker performs the transfer and completes
// the bio there, bracketed by irq_enter/irq_exit: completion routines run in the stand-in's
// interrupt context, on another thread than the submitter, as with real hardware. As a
// request-based disk does, the worker consumes the bio's iterator (bi_size is 0 afterwards).
//
// For tests: queue limits can be changed, read and write errors injected by sector range,
// completions held back and released in order, the backing bytes read and written directly,
// and the disk's traffic is counted.
//
// Write cache: off by default, every completed write is then on the medium. Switched on, the
// disk behaves as a disk with a volatile cache: a completed write is seen by reads (and by
// read_raw) at once, but is durable only once a flush (REQ_OP_FLUSH, an empty write, or the
// REQ_PREFLUSH of a later write) has run after it; a REQ_FUA write is durable itself when it
// completes. power_cut() makes the durable bytes the disk's bytes, as after a power loss; the
// seeded form lets every write that was not yet durable survive or vanish as a whole, on its
// own, since a real disk may have written any of its cached writes back meanwhile.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kern/blkdev.h"
#include "kern/types.h"

namespace kern {

struct disk_partition {
    sector_t start;     // first sector on the disk
    sector_t nr_sects;  // length in sectors
};

// One transfer as the disk saw it (sectors are disk sectors).
struct disk_io {
    unsigned int op;    // REQ_OP_*
    sector_t sector;
    unsigned int bytes;
    int error;          // the bio's completion status
};

// Traffic counted since creation or reset_counters().
struct disk_counters {
    u64 reads = 0;            // read requests completed (with or without error)
    u64 writes = 0;           // write requests completed
    u64 bytes_read = 0;       // bytes transferred by successful reads
    u64 bytes_written = 0;    // bytes transferred by successful writes
    u64 errors = 0;           // requests completed with an error
    u64 flushes = 0;          // cache flushes done (flush requests, empty writes, REQ_PREFLUSH)
    u64 fua_writes = 0;       // REQ_FUA writes completed without error
};

class sim_disk {
public:
    // A disk of `sectors` sectors named `name` ("sda"), with partitions 1..parts.size().
    // Null on failure (bad table, no major, no memory; the reason is logged).
    static std::unique_ptr<sim_disk> create_memory(const std::string &name, sector_t sectors,
                                                   const std::vector<disk_partition> &parts = {});
    // Backed by the file at path, created or extended to the disk's size (existing contents are
    // kept, so a disk can be attached again to the same file). A block device is never extended:
    // it must hold the disk. A read-only disk needs an existing file that holds it, opens it for
    // reading only and is marked read-only; its writes fail with -EIO.
    static std::unique_ptr<sim_disk> create_file(const std::string &name, const std::string &path,
                                                 sector_t sectors,
                                                 const std::vector<disk_partition> &parts = {},
                                                 bool read_only = false);

    // Removes the disk: hides it, fails new bios with -EIO, completes everything in flight
    // (held completions included) and stops the worker.
    ~sim_disk();

    sim_disk(const sim_disk &) = delete;
    sim_disk &operator=(const sim_disk &) = delete;

    const std::string &name() const { return name_; }
    unsigned int major() const { return major_; }
    // Device number of the whole disk (partno 0) or of a partition.
    dev_t devt(int partno = 0) const { return MKDEV(major_, static_cast<unsigned>(partno)); }
    sector_t sectors() const { return sectors_; }
    const std::vector<disk_partition> &partitions() const { return parts_; }
    gendisk *disk() const { return disk_; }
    request_queue *queue() const { return queue_; }
    // The open file of a file-backed disk (-1 for a memory disk): the only descriptor through
    // which the disk reads and writes its file, for a hold on the file such as a lease.
    int backing_fd() const;

    // Queue limits (the defaults are the block layer's: 255 sectors, 128 segments, 512 bytes).
    void set_max_hw_sectors(unsigned int sectors);
    void set_max_segments(unsigned short segments);
    void set_block_sizes(unsigned short logical, unsigned int physical);

    // Error injection: requests of that direction (REQ_OP_READ, REQ_OP_WRITE) that overlap
    // [start, start + nr_sects) of the disk complete with error and transfer nothing. With
    // REQ_OP_FLUSH every cache flush fails (the range is not looked at): a flush request or an
    // empty write completes with error, a REQ_PREFLUSH write with error and transfers nothing.
    void inject_error(unsigned int op, sector_t start, sector_t nr_sects, int error = -EIO);
    void clear_errors();
    // Opens that reach the disk's open operation (every open of the whole disk, the first open
    // of a partition) fail with error until cleared with 0.
    void fail_open(int error);

    // Held completions: while holding, each request is transferred but its completion is kept
    // back (in arrival order) until released. The filter, when set, picks which requests are
    // held (others complete at once); it runs on the worker thread.
    void hold_completions(bool on);
    void hold_completions_if(std::function<bool(const bio *)> filter);
    std::size_t held_count() const;
    // Waits (up to timeout_ms of real time) until at least n completions are held.
    bool wait_held(std::size_t n, int timeout_ms = 5000) const;
    // Releases the oldest n held completions (all by default); they complete on the worker
    // thread in the order they arrived. Returns how many were released.
    std::size_t release_held(std::size_t n = static_cast<std::size_t>(-1));

    // Traffic.
    disk_counters counters() const;
    // Successful reads of exactly `bytes` bytes.
    u64 reads_of_size(unsigned int bytes) const;
    // The last transfers, oldest first (at most the last 4096).
    std::vector<disk_io> io_log() const;
    void reset_counters();
    // Requests taken in but not yet completed (queued, in transfer or held).
    std::size_t in_flight() const;
    // Waits (up to timeout_ms) until no request is in flight except held ones.
    bool wait_idle(int timeout_ms = 5000) const;

    // The backing bytes, bypassing the block layer (byte offsets on the whole disk).
    // false when the range is outside the disk (or the file cannot be read or written).
    bool read_raw(u64 offset, void *buf, std::size_t len) const;
    // With the write cache on, write_raw is a write made durable at once, as the newest write.
    bool write_raw(u64 offset, const void *buf, std::size_t len);

    // The write cache (see the top of this file). Switching it off flushes it.
    void set_write_cache(bool on);
    bool write_cache() const;
    // The bytes a power cut would leave now (byte offsets on the whole disk; false outside it).
    bool read_durable(u64 offset, void *buf, std::size_t len) const;
    // Writes not yet durable (each transferred write counts once until a flush or a cut).
    std::size_t dirty_writes() const;
    // Power loss: every write not durable is lost. The cache stays on and is empty afterwards.
    // Requests in flight are not failed: call it with the disk idle or its completions held.
    void power_cut();
    // Power loss after the disk wrote back some of its cache: each write not durable survives
    // whole or is lost whole, independently, chosen by a generator seeded with seed; surviving
    // writes land in the order they were made. Returns how many survived.
    std::size_t power_cut(u64 seed);

    struct impl;

private:
    sim_disk() = default;
    static std::unique_ptr<sim_disk> create(const std::string &name, sector_t sectors,
                                            const std::vector<disk_partition> &parts, int fd,
                                            const std::string &path, bool read_only = false);

    std::string name_;
    unsigned int major_ = 0;
    sector_t sectors_ = 0;
    std::vector<disk_partition> parts_;
    gendisk *disk_ = nullptr;
    request_queue *queue_ = nullptr;
    std::unique_ptr<impl> impl_;
};

}  // namespace kern
