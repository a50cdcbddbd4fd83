#include "control.h"

#include <chrono>
#include <cstring>
#include <sstream>

#include "kern/fs.h"
#include "kern/syscalls.h"

namespace zepagent {

unsigned find_chrdev_major(const std::string &name)
{
    for (unsigned major = 1; major < 512; ++major) {
        if (kern::chrdev_name(major) == name)
            return major;
    }
    return 0;
}

int ensure_control_node()
{
    const unsigned major = find_chrdev_major("zepctl");
    if (major == 0)
        return -ENODEV;
    const kern::dev_t dev = kern::MKDEV(major, 0);
    int ret = kern::mknod(CONTROL_NODE, dev);
    if (ret == -EEXIST) {
        // A node may be left from an earlier load of the driver under another major: check it
        // by opening it, and make it again if it does not reach the driver.
        const int fd = kern::sys_open(CONTROL_NODE, O_RDWR);
        if (fd >= 0) {
            kern::sys_close(fd);
            return 0;
        }
        kern::unlink_node(CONTROL_NODE);
        ret = kern::mknod(CONTROL_NODE, dev);
    }
    return ret;
}

void Fd::reset()
{
    if (fd_ >= 0)
        kern::sys_close(fd_);
    fd_ = -1;
}

Fd open_control(int *error)
{
    int fd = kern::sys_open(CONTROL_NODE, O_RDWR);
    if (fd == -ENOENT || fd == -ENXIO) {
        if (ensure_control_node() == 0)
            fd = kern::sys_open(CONTROL_NODE, O_RDWR);
    }
    if (error)
        *error = fd < 0 ? fd : 0;
    return Fd(fd);
}

long control_ioctl(int fd, unsigned cmd, void *record)
{
    return kern::sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(record));
}

int set_flow_control(std::int32_t queue_depth, std::int32_t pre_queue_depth, std::int32_t throughput_mib_per_min)
{
    int err = 0;
    Fd fd = open_control(&err);
    if (!fd.valid())
        return err;
    zepctl::ctlparas p{};
    p.queue_depth = queue_depth;
    p.pre_queue_depth = pre_queue_depth;
    p.throughput = throughput_mib_per_min;
    return static_cast<int>(control_ioctl(fd.get(), zepctl::ZEPCTL_IOC_SET_CTLPARAS, &p));
}

std::string read_proc_file(const std::string &path, int *error)
{
    std::string out;
    const int fd = kern::sys_open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        if (error)
            *error = fd;
        return out;
    }
    char buf[4096];
    int err = 0;
    for (;;) {
        const ssize_t n = kern::sys_read(fd, buf, sizeof(buf));
        if (n < 0) {
            err = static_cast<int>(n);
            break;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    kern::sys_close(fd);
    if (error)
        *error = err;
    return out;
}

int enable_status_output()
{
    const std::string path = std::string(PROC_DIR) + "/enable_show";
    const int fd = kern::sys_open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return fd;
    const std::size_t len = std::strlen(PROC_ACCESS_CODE);
    const ssize_t n = kern::sys_write(fd, PROC_ACCESS_CODE, len);
    kern::sys_close(fd);
    if (n < 0)
        return static_cast<int>(n);
    return n == static_cast<ssize_t>(len) ? 0 : -EIO;
}

long long status_value(const std::string &text, const std::string &label)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        if (key != label)
            continue;
        try {
            return std::stoll(line.substr(colon + 1));
        } catch (...) {
            return -1;
        }
    }
    return -1;
}

DriverMemory read_driver_memory()
{
    DriverMemory m;
    int err = 0;
    std::string text = read_proc_file(std::string(PROC_DIR) + "/meminfo", &err);
    if (err == 0 && text.empty() && enable_status_output() == 0)
        text = read_proc_file(std::string(PROC_DIR) + "/meminfo", &err);
    if (err != 0 || text.empty())
        return m;
    const long long bu = status_value(text, "bu_count");
    const long long bitmaps = status_value(text, "total_bitmap_len");
    const long long pages = status_value(text, "total_page_usage");
    if (bu < 0 || bitmaps < 0 || pages < 0)
        return m;
    m.valid = true;
    m.bu_count = static_cast<std::uint64_t>(bu);
    m.total_bitmap_len = static_cast<std::uint64_t>(bitmaps);
    m.total_page_usage = static_cast<std::uint64_t>(pages);
    return m;
}

void MemorySampler::start()
{
    stop_ = false;
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            const DriverMemory m = read_driver_memory();
            if (m.valid) {
                std::uint64_t prev = max_bu_.load();
                while (m.bu_count > prev && !max_bu_.compare_exchange_weak(prev, m.bu_count)) {
                }
                samples_.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

void MemorySampler::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

}  // namespace zepagent
