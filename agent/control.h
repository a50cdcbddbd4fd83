// The agent's side of the snapshot driver's protocol: its control device node and /proc status
// files, the session commands with their records (install, init, take, release, the bitmaps,
// exit, uninstall), the module-wide flow control, and the data channel of a worker handle. The
// driver is seen only through its records header; the device plumbing below is device.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "kern/sched.h"
#include "kern/types.h"
#include "preserved_store.h"
#include "uuid.h"
#include "zepctl/zepctl_def.h"

namespace zepagent {

// The name of the driver's module and of its character driver.
inline constexpr const char *DRIVER_NAME = "zepctl";
inline constexpr const char *CONTROL_NODE = "/dev/zepctl";
inline constexpr const char *PROC_DIR = "/proc/zep/backup";
inline constexpr const char *PROC_ACCESS_CODE = "kmwtzqe7\n";

// Makes the control device node for the loaded driver, as udev would. 0, or a negative error
// (-ENODEV when the driver is not loaded). An existing node for the same device is kept; one
// left over from an earlier load under another number is replaced.
int ensure_control_node();

// Opens the control device: the descriptor, or a negative error.
Fd open_control(int *error = nullptr);

// One ioctl with a record: the driver's result.
long control_ioctl(int fd, unsigned cmd, void *record);

// The session commands on a handle of the control device, each the driver's result. install_dev
// makes the volume's session (-EEXIST: the volume has one, and the handle is attached to it),
// init_dev attaches the handle as the session's worker, exit_dev detaches it, uninstall_dev ends
// the session of the installing handle.
long install_dev(int fd, kern::dev_t dev);
long init_dev(int fd, kern::dev_t dev);
long exit_dev(int fd);
long uninstall_dev(int fd);
// Snapshot commands of a worker handle. is_snapshot_exist answers -EEXIST for a snapshot that is
// there and -EBUSY for one in use; take_snapshot and get_verify_info fill *vi; the increment
// bitmap is read into `bitmap`, sized by the caller; the release gives the snapshot back with a
// result and, for a finished backup, its uuid.
long is_snapshot_exist(int fd, zepctl::volinfo *vi);
long take_snapshot(int fd, zepctl::volinfo *vi);
long get_verify_info(int fd, zepctl::volinfo *vi);
long get_increment_bitmap(int fd, std::vector<std::uint8_t> &bitmap);
long release_snapshot(int fd, std::int32_t result, const Uuid &uuid = {});

// Sets the module-wide flow-control values on a handle opened only for that (the driver wants a
// handle with no session). Fields left at 0 keep their values; the call also lets the driver
// serve snapshots again after it stopped serving them. 0 or a negative error.
int set_flow_control(std::int32_t queue_depth, std::int32_t pre_queue_depth, std::int32_t throughput_mib_per_min);

// Turns on the driver's status output by writing the access code to enable_show: 0 or an error.
int enable_status_output();

// What the driver's meminfo view shows about its own memory.
struct DriverMemory {
    bool valid = false;
    std::uint64_t bu_count = 0;          // block units alive in the module (64 KiB each)
    std::uint64_t total_bitmap_len = 0;  // bytes of change-tracking bitmaps
    std::uint64_t total_page_usage = 0;  // pages held: bitmaps and block units
};
DriverMemory read_driver_memory();

// Samples the driver's block units from its meminfo view on a thread of its own, every few
// milliseconds, while backups run.
class MemorySampler {
public:
    MemorySampler() = default;
    ~MemorySampler() { stop(); }
    MemorySampler(const MemorySampler &) = delete;
    MemorySampler &operator=(const MemorySampler &) = delete;

    void start();
    void stop();
    // The most block units seen at once, and how many samples were read.
    std::uint64_t max_bu() const { return max_bu_.load(); }
    std::uint64_t samples() const { return samples_.load(); }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> max_bu_{0}, samples_{0};
};

// Reads the data channel of a worker handle on its own thread: preserved blocks go into the
// agent's store, the driver's requests for blocks are answered from it, notices are counted.
class ChannelReader {
public:
    ChannelReader(int fd, PreservedStore &store);
    ~ChannelReader();
    ChannelReader(const ChannelReader &) = delete;
    ChannelReader &operator=(const ChannelReader &) = delete;

    void start();
    // Signals the thread (its blocked read returns -4) and waits for it to end.
    void stop();
    bool running() const { return thread_.joinable(); }

    // Waits (up to timeout_ms of real time) until a notice with this code has been read.
    bool wait_notice(std::int64_t code, int timeout_ms);
    // While held, the thread stops reading after its next message (tests: an agent that hangs).
    void hold(bool on);

    std::uint64_t blocks_taken() const { return blocks_.load(); }
    std::uint64_t data_requests() const { return requests_.load(); }
    std::uint64_t unanswered() const { return unanswered_.load(); }
    std::uint64_t notices() const { return notices_.load(); }
    std::uint64_t errors() const { return errors_.load(); }
    bool store_failed() const { return store_failed_.load(); }
    bool saw_reset() const { return saw_reset_.load(); }

private:
    void run();
    // The messages of the channel: a preserved block heading the queue, a request for a block
    // the agent holds, a notice.
    void take_block(const zepctl::readbuf &msg, std::vector<std::uint8_t> &block);
    void answer_request(const zepctl::readbuf &msg, std::vector<std::uint8_t> &block);
    void note_notice(std::int64_t code);

    const int fd_;
    PreservedStore &store_;
    std::thread thread_;
    std::atomic<kern::task_struct *> task_{nullptr};
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t notice_seen_[5] = {};   // by code -1..-4 (index = -code)
    std::atomic<std::uint64_t> blocks_{0}, requests_{0}, unanswered_{0}, notices_{0}, errors_{0};
    std::atomic<bool> store_failed_{false}, saw_reset_{false};
};

}  // namespace zepagent
