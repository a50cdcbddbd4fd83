// The agent's side of the live-restore driver's protocol: its control device "tarnelctl", the
// session commands with their records (attach, take and release a restore, the bitmaps, the save
// area, the hand-over of the hooked queues, detach), the maintenance calls with their journal,
// and the saved-bitmap area read back for a resume. The driver is seen only through its records
// header; the device plumbing is device.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "kern/sched.h"
#include "kern/types.h"
#include "zepbmr/zep_ctldef.h"

namespace zepagent {

inline constexpr const char *RESTORE_DRIVER_NAME = "zepbmr";
inline constexpr const char *RESTORE_CHRDEV_NAME = "tarnelctl";
inline constexpr const char *RESTORE_CONTROL_NODE = "/dev/tarnelctl";

// Opens the restore driver's control device, making its node first when missing or stale.
Fd open_restore_control(int *error = nullptr);

// Session commands; each is the driver's result. attach_volume binds the handle to the volume's
// session (made when there is none) and makes the calling thread its owner: the commands marked
// "owner" must come from that thread.
long attach_volume(int fd, kern::dev_t dev);
long detach_volume(int fd);                                            // owner
// Takes the restore with the bitmaps of blocks still to restore and of blocks already changed
// (bitmap_len bytes each); with restore_on_read the blocks fetched for readers are written back
// at once. It returns only after the maintenance thread answered CMD_INIT.
long take_volrestore(int fd, const std::vector<std::uint8_t> &restore, const std::vector<std::uint8_t> &increment,
                     bool restore_on_read);                            // owner
long release_volrestore(int fd);                                       // owner
// The blocks written since the restore began, and how far the sweep came (*sweep_block).
long restore_increment_bitmap(int fd, std::vector<std::uint8_t> &bitmap, std::int64_t *sweep_block);   // owner
// The save area on dev: the extent [start, start + length) in bytes, multiples of 512.
long bind_save_area(int fd, kern::dev_t dev, std::uint64_t start, std::uint64_t length);             // owner
// Saves the bitmaps of every restore in force; save number n goes to copy n % 2.
long save_bitmaps(int fd, std::int32_t n);
// The driver-wide background restore setting: > 0 on, 0 off.
long set_autorecovery(int fd, std::int32_t value);
// The address of the driver's end routine for its write-backs, which the snapshot driver must know.
long autorecovery_endio(int fd, std::uint64_t *address);
// Gives every hooked queue back and reports them (at most `capacity`) for the snapshot driver.
long end_volrestore(int fd, std::vector<zepbmr::devqueueinfo> &records, zepbmr::devqueues *header,
                    std::uint32_t capacity);

// The journal of changed bitmap bytes, delivered by the maintenance calls.
class Journal {
public:
    static constexpr std::uint32_t RESTORE_ENTRY = 0x80000000u;   // the byte is one of the restore bitmap's

    Journal();
    // The record MAINTAIN_BEGIN's readbuf points to, reset before each call.
    std::uint64_t prepare();
    // Applies what the last call delivered to the two bitmaps (the driver journals every block it
    // restores, a writer's too); false when an entry lies outside them.
    bool apply(std::vector<std::uint8_t> &restore, std::vector<std::uint8_t> &increment) const;
    std::uint32_t delivered() const;

private:
    struct Record {
        std::uint64_t bytes;
        std::uint64_t positions;
        std::uint32_t count;
        std::uint32_t capacity;
    };
    static constexpr std::uint32_t UNTOUCHED = 0xFFFFFFFF;
    Record rec_{};
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint32_t> positions_;
};

// One maintenance call with the agent's credit: the driver's result; on 0, *command holds the
// command to answer (CMD_INIT or CMD_RELEASE, with the release's token).
long maintain_begin(int fd, std::int32_t credit, Journal &journal, zepbmr::readbuf *command);
// Answers a command: CMD_INIT accepted or refused, CMD_RELEASE with its token.
long maintain_end(int fd, const zepbmr::readbuf &command, bool refuse = false);

// ---- The saved-bitmap area ----------------------------------------------------------------------

// The bytes a save area needs for a volume whose bitmaps are bitmap_len bytes (two copies).
std::uint64_t save_area_bytes(std::uint32_t bitmap_len);

// The bitmaps of the copy the area's header names, as a restore resumes from them.
struct SavedBitmaps {
    int copy = -1;                        // 0 or 1; -1 when no complete copy is there
    std::vector<std::uint8_t> restore;    // blocks still to restore
    std::vector<std::uint8_t> increment;  // blocks written during the restore
};

// Reads the area [start, start + length) of the save device through the block layer. false with
// *error when it cannot be read; a readable area without a valid header gives copy -1.
bool read_saved_bitmaps(kern::dev_t dev, std::uint64_t start, std::uint64_t length, std::uint32_t bitmap_len,
                        SavedBitmaps *out, std::string *error);

// Threads of an agent inside the driver's waits. Each loop runs until stop() is asked; every wait
// of the driver it calls ends on SIGUSR1 (the one signal the driver leaves open to its threads)
// or within a second.
class DriverThreads {
public:
    DriverThreads() = default;
    ~DriverThreads() { stop(); }
    DriverThreads(const DriverThreads &) = delete;
    DriverThreads &operator=(const DriverThreads &) = delete;

    void start(int count, const std::function<void(const std::atomic<bool> &stop)> &loop);
    void stop();

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> running_{0};
    std::mutex tasks_mu_;
    std::vector<kern::task_struct *> tasks_;
};

}  // namespace zepagent
