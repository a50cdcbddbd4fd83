// A live restore: a point in time of the backup store restored onto a volume that stays in use.
//
// The agent attaches the volume to the live-restore driver and takes the restore with the bitmap
// of blocks still to restore (all of them, or what a save left when resuming). From then on the
// volume serves reads and writes: the driver asks the agent for every block a reader or writer
// needs before the sweep got there. The agent runs
//   - reader threads that answer the driver's fetches by token from the store's chain, each block
//     checked against its checksum (a block that fails is never sent but refused: the restore is
//     marked failed, the block stays unrestored and its readers and writers fail; the restore
//     stays in force, so that it keeps failing them rather than read what the disk holds, until
//     the agent is stopped);
//   - a maintenance thread that keeps the sweep going with its credit, answers the driver's
//     commands, collects the journal of changed bitmap bytes into the agent's copies of the two
//     bitmaps, and saves the bitmaps to the save area (alternating copies) at a steady interval;
//   - an owner thread for the commands only the attaching thread may give (take, release, the
//     save area, detach), so that the caller's own thread and its signal mask are left alone.
// When the sweep is done the driver ends the restore by itself. The hand-over then passes the
// volume to the snapshot driver, which has tracked it since track_with(): the hooked queues go
// over, and the restore driver detaches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain_reader.h"
#include "device.h"
#include "kern/sched.h"
#include "kern/types.h"
#include "restore_control.h"

namespace zepagent {

class ProtectedVolume;

// Where the restore's bitmaps are saved: bytes [start, start + length) of a device that is not
// the volume (nor shares sectors with it).
struct SaveArea {
    kern::dev_t dev = 0;   // 0: no saves, and no resume after a crash
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

struct LiveRestoreConfig {
    // Above 1 the maintenance calls return at once while the sweep can go on; at 1 each waits up to
    // a second for other work first, and the sweep crawls.
    std::int32_t credit = 2;
    bool restore_on_read = true;        // blocks fetched for readers are written back at once
    // Threads answering fetches: with a store that takes its time per block, one for each fetch the
    // sweep keeps outstanding (17) and some for readers and writers, so that theirs never queue
    // behind the sweep's.
    int readers = 20;
    std::chrono::milliseconds save_interval{200};
    SaveArea save;
};

struct LiveRestoreStats {
    std::uint64_t volume_blocks = 0;
    std::uint64_t to_restore = 0;       // blocks unrestored when the restore was taken
    std::uint64_t left = 0;             // still unrestored, as far as the journal told
    std::uint64_t fetches = 0;          // blocks sent to the driver
    std::uint64_t sweep_fetches = 0;    // of them, asked in the sweep's order
    std::uint64_t demand_fetches = 0;   // of them, asked ahead of the sweep (readers and writers)
    std::uint64_t saves = 0;
    std::uint64_t save_failures = 0;
};

class LiveRestore {
public:
    LiveRestore(kern::dev_t volume, std::shared_ptr<const ChainReader> source, LiveRestoreConfig config = {});
    // Stops the agent's threads; a restore still in force is released and the volume detached.
    ~LiveRestore();
    LiveRestore(const LiveRestore &) = delete;
    LiveRestore &operator=(const LiveRestore &) = delete;

    // Attaches the volume and takes the restore of every block: false with *error when the
    // driver refuses (wrong volume size for the point, no driver, volume in use by another
    // restore). The volume serves I/O as soon as this returns.
    bool start(std::string *error);
    // Takes the restore again from the bitmaps an earlier agent saved (read_saved_bitmaps).
    bool resume(const SavedBitmaps &saved, std::string *error);

    // The snapshot driver tracks the volume from now on, relative to the restored point, and
    // learns the routine the restore's write-backs complete through (they are no changes).
    // Call while the restore is in force; pv must be open.
    bool track_with(ProtectedVolume &pv, std::string *error);

    // Whether the sweep ended the restore, or it failed; waits at most `timeout`.
    bool wait_finished(std::chrono::milliseconds timeout);
    bool finished() const { return finished_.load(); }
    bool failed() const { return failed_.load(); }
    std::string error() const;

    // After the restore finished: the hooked queue goes to the snapshot driver, the restore
    // driver detaches the volume. false with *error when a step fails.
    bool hand_over(std::string *error);

    // Saves the bitmaps now (the maintenance thread also saves them every save_interval, and the
    // driver before it completes a flush of the volume): a resume after a crash restores again
    // only what was unrestored at the last save, so a write made after it to such a block and not
    // flushed is lost. false when the save failed.
    bool save_now();

    // Ends the agent as a crash would: threads gone, nothing released, nothing detached.
    void abandon();

    LiveRestoreStats stats() const;
    // The agent's copies of the driver's bitmaps: blocks still to restore, blocks written since
    // the restore began (what the first backup after it must hold besides the tracked changes).
    std::vector<std::uint8_t> restore_bitmap() const;
    std::vector<std::uint8_t> increment_bitmap() const;

private:
    class OwnerThread;

    bool take(std::vector<std::uint8_t> restore, std::vector<std::uint8_t> increment, std::string *error);
    void start_threads();
    void stop_threads();
    void reader_loop(const std::atomic<bool> &stop);
    void maintenance_loop(const std::atomic<bool> &stop);
    bool serve(const zepbmr::readbuf &request, std::vector<std::uint8_t> &message);
    bool send_answer(const std::vector<std::uint8_t> &message);
    void note_fetch(std::uint64_t block);
    void answer_command(const zepbmr::readbuf &command);
    void maybe_save(std::chrono::steady_clock::time_point *last);
    void fail(const std::string &why);

    const kern::dev_t volume_;
    std::shared_ptr<const ChainReader> source_;
    LiveRestoreConfig config_;
    std::uint32_t bitmap_len_ = 0;
    Fd fd_;
    std::unique_ptr<OwnerThread> owner_;
    bool attached_ = false;

    DriverThreads threads_;   // the maintenance thread and the readers
    std::atomic<bool> quiet_{false};     // readers stay out of the driver while a release waits
    std::atomic<bool> in_force_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> failed_{false};
    std::atomic<std::int32_t> save_count_{0};

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string error_;
    std::vector<std::uint8_t> restore_;
    std::vector<std::uint8_t> increment_;
    std::uint64_t sweep_front_ = 0;      // no block before it is still to restore
    LiveRestoreStats stats_;
};

}  // namespace zepagent
