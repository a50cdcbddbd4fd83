// The system-call layer through which the agent reaches character devices and /proc files.
//
// Calls run in the calling thread, as a system call runs in the calling process. Descriptors
// come from one table for the whole host. Device nodes are names mapped to device numbers
// (mknod / unlink_node): drivers never make them, agents and tests do, as udev would. Paths
// under "/proc/" reach the /proc tree (proc.h).
//
// A file stays valid while any call on it is in progress: sys_close removes the descriptor at
// once, but the driver's release runs (and the owner module's reference drops) only when the
// last call that was in progress on the file has returned.
#pragma once

#include <fcntl.h>   // O_RDONLY, O_WRONLY, O_RDWR, O_ACCMODE, O_NONBLOCK, numbered as in Linux

#include "kern/fs.h"
#include "kern/types.h"

namespace kern {

// Device nodes. mknod: 0, -EEXIST (name taken) or -EINVAL (empty name or a /proc path).
// unlink_node: 0 or -ENOENT. Open files of an unlinked node stay usable.
int mknod(const char *path, dev_t dev);
int unlink_node(const char *path);

// Opens a device node or a /proc file and returns a descriptor (>= 3), or:
// -ENOENT no such node or /proc entry; -ENXIO no device registered for the node's number, or
// its module is not live; -EISDIR a /proc directory; -EINVAL bad access mode; -EMFILE table
// full; or the driver's open result.
int sys_open(const char *path, int flags);
// Drops the descriptor: 0 or -EBADF.
int sys_close(int fd);
// -EBADF unknown descriptor or one not opened for reading (writing); -EINVAL no read (write)
// operation; otherwise the driver's result.
ssize_t sys_read(int fd, void __user *buf, size_t count);
ssize_t sys_write(int fd, const void __user *buf, size_t count);
// -EBADF, -ENOTTY without an ioctl operation, otherwise the driver's result.
long sys_ioctl(int fd, unsigned int cmd, unsigned long arg);
// The file's current poll mask (DEFAULT_POLLMASK without a poll operation); POLLNVAL for an
// unknown descriptor. It does not wait.
unsigned int sys_poll(int fd);
// Moves the file position: the new position, -EBADF, -ESPIPE (not seekable) or -EINVAL.
loff_t sys_lseek(int fd, loff_t offset, int whence);
// The mode (type and permission bits) of a node or /proc entry: 0 or -ENOENT.
int sys_stat(const char *path, umode_t *mode);

// Descriptors currently open (tests check that nothing leaks).
int open_fd_count();

}  // namespace kern
