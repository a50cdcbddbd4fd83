// Device nodes of the host as a user-mode program sees them: character drivers and their nodes
// by name, open files held by handles, and ioctl, read and write on them. Nothing here knows a
// driver's records; each driver's protocol file sits on top of this one. Everything goes through
// the host's system-call layer, as a program goes through open/ioctl/read/write/close.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "kern/types.h"

namespace zepagent {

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

// The major a character driver is registered under (what /proc/devices lists), 0 when none.
unsigned find_chrdev_major(const std::string &name);

// Makes the node of minor 0 of a character driver, as udev would. 0, or a negative error
// (-ENODEV when no driver of that name is registered). An existing node for the same device is
// kept; one left over from an earlier load under another number is replaced.
int ensure_device_node(const char *path, const std::string &driver);

// Opens a driver's node for reading and writing, making the node first when it is missing or
// stale: the descriptor, or a negative error.
Fd open_device(const char *path, const std::string &driver, int *error = nullptr);

// One ioctl with a record: the driver's result.
long device_ioctl(int fd, unsigned cmd, void *record);
// One read or write of an open file: the bytes moved or a negative error.
ssize_t device_read(int fd, void *buf, std::size_t len);
ssize_t device_write(int fd, const void *buf, std::size_t len);

// Reads a whole /proc file (or any readable node). Empty on error; *error gets the code.
std::string read_proc_file(const std::string &path, int *error = nullptr);
// Writes text to a /proc file (or any writable node) in one write: 0 or a negative error.
int write_proc_file(const std::string &path, const std::string &text);

// What a driver's negative error number means, as a message says it ("Invalid argument").
std::string error_text(int error);

// The value of "label : value" in a status view, or -1 when absent.
long long status_value(const std::string &text, const std::string &label);

}  // namespace zepagent
