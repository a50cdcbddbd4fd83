/*
 * Gives the agent access to a driver's character device and to proc text files through the kern
 * calls, whose failures come back as negative error codes. Opening a device first tries the
 * existing node; if that is missing or leads nowhere, the driver's major is looked up by name, the
 * node is made and the open is tried once more. Proc files are read whole into a string, from
 * which single labelled numbers can then be picked.
 */
#include "device.h"

#include <cstring>
#include <sstream>

#include "kern/fs.h"
#include "kern/syscalls.h"

namespace zepagent {

void Fd::reset()
{
    if (fd_ >= 0)
        kern::sys_close(fd_);
    fd_ = -1;
}

// Scans majors 1 to 511 and returns the lowest match; 0 is left out because it means that no
// driver has the name.
unsigned find_chrdev_major(const std::string &name)
{
    for (unsigned major = 1; major < 512; ++major) {
        if (kern::chrdev_name(major) == name)
            return major;
    }
    return 0;
}

int ensure_device_node(const char *path, const std::string &driver)
{
    const unsigned major = find_chrdev_major(driver);
    if (major == 0)
        return -ENODEV;
    const kern::dev_t dev = kern::MKDEV(major, 0);
    int ret = kern::mknod(path, dev);
    if (ret == -EEXIST) {
        // A node may be left from an earlier load of the driver under another major: check it
        // by opening it, and make it again if it does not reach the driver.
        const int fd = kern::sys_open(path, O_RDWR);
        if (fd >= 0) {
            kern::sys_close(fd);
            return 0;
        }
        kern::unlink_node(path);
        ret = kern::mknod(path, dev);
    }
    return ret;
}

Fd open_device(const char *path, const std::string &driver, int *error)
{
    int fd = kern::sys_open(path, O_RDWR);
    // -ENOENT means there is no node, -ENXIO that its number reaches no device. If the node cannot
    // be made, fd keeps this first error, which is what the caller gets.
    if (fd == -ENOENT || fd == -ENXIO) {
        if (ensure_device_node(path, driver) == 0)
            fd = kern::sys_open(path, O_RDWR);
    }
    if (error)
        *error = fd < 0 ? fd : 0;
    return Fd(fd);
}

long device_ioctl(int fd, unsigned cmd, void *record)
{
    return kern::sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(record));
}

ssize_t device_read(int fd, void *buf, std::size_t len) { return kern::sys_read(fd, buf, len); }

ssize_t device_write(int fd, const void *buf, std::size_t len) { return kern::sys_write(fd, buf, len); }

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
        // Text read before the failure is still returned, so only *error tells a partial result
        // from a complete one.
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

int write_proc_file(const std::string &path, const std::string &text)
{
    const int fd = kern::sys_open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return fd;
    // The text goes out in one write; a short count is not continued but reported as -EIO.
    const ssize_t n = kern::sys_write(fd, text.data(), text.size());
    kern::sys_close(fd);
    if (n < 0)
        return static_cast<int>(n);
    return n == static_cast<ssize_t>(text.size()) ? 0 : -EIO;
}

// Takes the first line whose text before the colon, without trailing spaces, equals the label:
// "bu_count : 42 units" gives 42, since stoll skips leading blanks and stops after the digits. A
// missing label and an unreadable number both give -1.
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

std::string error_text(int error) { return std::strerror(error < 0 ? -error : error); }

}  // namespace zepagent
