// The agent's view of the snapshot driver: its control device node, handles on it, the ioctls
// with their records, and the driver's /proc status files. Everything goes through the host's
// system-call layer, as a user-mode agent goes through open/ioctl/read/write/close.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "kern/types.h"
#include "zepctl/zepctl_def.h"

namespace zepagent {

inline constexpr const char *CONTROL_NODE = "/dev/zepctl";
inline constexpr const char *PROC_DIR = "/proc/zep/backup";
inline constexpr const char *PROC_ACCESS_CODE = "kmwtzqe7\n";

// The major a character driver is registered under (what /proc/devices lists), 0 when none.
unsigned find_chrdev_major(const std::string &name);

// Makes the control device node for the loaded driver, as udev would. 0, or a negative error
// (-ENODEV when the driver is not loaded). An existing node for the same device is kept; one
// left over from an earlier load under another number is replaced.
int ensure_control_node();

// An open file of the host, closed when the object goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// Opens the control device: the descriptor, or a negative error.
Fd open_control(int *error = nullptr);

// One ioctl with a record: the driver's result.
long control_ioctl(int fd, unsigned cmd, void *record);

// Sets the module-wide flow-control values on a handle opened only for that (the driver wants a
// handle with no session). Fields left at 0 keep their values; the call also lets the driver
// serve snapshots again after it stopped serving them. 0 or a negative error.
int set_flow_control(std::int32_t queue_depth, std::int32_t pre_queue_depth, std::int32_t throughput_mib_per_min);

// Reads a whole /proc file (or any readable node). Empty on error; *error gets the code.
std::string read_proc_file(const std::string &path, int *error = nullptr);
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

// The value of "label : value" in a status view, or -1 when absent.
long long status_value(const std::string &text, const std::string &label);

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

}  // namespace zepagent
