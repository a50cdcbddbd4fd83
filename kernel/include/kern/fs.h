// Files, inodes and the file operations of character devices and /proc entries, and the
// registration of character-device majors.
//
// A driver fills a file_operations table and registers it for a range of minors under a major
// with __register_chrdev. The agent opens the device through the system-call layer (syscalls.h)
// by the name of a node that maps to a device number; the open finds the table by major and
// minor, takes a reference on the table's owner module, and calls open with a fresh struct file
// whose private_data the driver may set. The file lives until its descriptor is closed and the
// last call in progress on it has returned; then release runs and the module reference drops.
#pragma once

#include <poll.h>        // POLLIN and friends, numbered as in Linux
#include <sys/stat.h>    // S_IFDIR, S_IFREG, S_IFCHR, S_ISDIR, ...
#include <sys/types.h>   // ssize_t
#include <unistd.h>      // SEEK_SET, SEEK_CUR, SEEK_END

#include <linux/ioctl.h> // _IO, _IOR, _IOW, _IOWR, _IOC_NR, _IOC_TYPE, _IOC_SIZE, _IOC_DIR

#include <atomic>
#include <mutex>
#include <string>

#include "kern/types.h"

namespace kern {

struct module;
struct file;
struct proc_dir_entry;

using umode_t = unsigned short;

// File types come from <sys/stat.h> (S_IFDIR, S_IFREG, S_IFCHR, S_ISDIR, ...), numbered as in
// Linux; these are the kernel's shorthands for permission bits.
constexpr umode_t S_IRUGO = 0444;
constexpr umode_t S_IWUGO = 0222;
constexpr umode_t S_IXUGO = 0111;
constexpr umode_t S_IALLUGO = 07777;

// Extra file modes (FMODE_READ and FMODE_WRITE are in types.h).
constexpr fmode_t FMODE_LSEEK = 0x4;

// What poll reports when a file has no poll operation.
constexpr unsigned int DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

struct inode {
    dev_t i_rdev = 0;                 // device number of a device node
    umode_t i_mode = 0;               // file type and permissions
    void *i_private = nullptr;
    proc_dir_entry *i_pde = nullptr;  // the /proc entry behind a /proc inode (see PDE_DATA)
};

inline unsigned iminor(const inode *ino) { return MINOR(ino->i_rdev); }
inline unsigned imajor(const inode *ino) { return MAJOR(ino->i_rdev); }

// The poll table a driver's poll receives. The system-call layer only asks for the current mask
// and passes null: nothing waits on the driver's wait queues through poll.
struct poll_table_struct;
using poll_table = poll_table_struct;

struct file_operations {
    module *owner = nullptr;
    loff_t (*llseek)(file *filp, loff_t offset, int whence) = nullptr;
    ssize_t (*read)(file *filp, char __user *buf, size_t count, loff_t *ppos) = nullptr;
    ssize_t (*write)(file *filp, const char __user *buf, size_t count, loff_t *ppos) = nullptr;
    unsigned int (*poll)(file *filp, poll_table *wait) = nullptr;
    long (*unlocked_ioctl)(file *filp, unsigned int cmd, unsigned long arg) = nullptr;
    int (*open)(inode *ino, file *filp) = nullptr;
    int (*release)(inode *ino, file *filp) = nullptr;
};

// An open file. Made by sys_open, freed after the last reference is gone (see syscalls.h).
struct file {
    const file_operations *f_op = nullptr;
    inode *f_inode = nullptr;
    unsigned int f_flags = 0;   // the open flags (O_RDONLY, O_WRONLY, O_RDWR, ...)
    fmode_t f_mode = 0;         // FMODE_READ / FMODE_WRITE / FMODE_LSEEK
    loff_t f_pos = 0;           // guarded by f_pos_lock
    void *private_data = nullptr;

    // --- the file layer's bookkeeping ---
    std::atomic<long> f_count{1};   // the descriptor's reference plus one per call in progress
    std::mutex f_pos_lock;
};

inline inode *file_inode(const file *f) { return f->f_inode; }

// Character-device majors. A major of 0 asks for a free one (the highest free below 255, as
// Linux hands them out). __register_chrdev returns the major given out for a dynamic request,
// 0 for a fixed one, or -EBUSY (range taken, no free major) / -EINVAL (bad range).
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name);
// All 256 minors from 0.
inline int register_chrdev(unsigned int major, const char *name, const file_operations *fops)
{
    return __register_chrdev(major, 0, 256, name, fops);
}
inline void unregister_chrdev(unsigned int major, const char *name)
{
    __unregister_chrdev(major, 0, 256, name);
}

// The name a major is registered under (as /proc/devices lists it), or empty.
std::string chrdev_name(unsigned int major);

}  // namespace kern
