// The freeze of a snapshot instant reaching the real file system: the host's freeze stand-in is
// mounted on each volume that has a mount point configured, with operations that freeze and thaw
// the real file system there (FIFREEZE / FITHAW). The kernel then writes back what it holds for
// that file system through the volume's export before the freeze returns, so the snapshot is the
// file system's consistent state.
//
// A volume whose mount point is not mounted when a snapshot is taken has nothing to freeze: the
// freeze succeeds doing nothing, as for a block device without a file system. A mount point on
// the file system that holds the store or an image is refused: freezing it would hold the
// daemon's own writes, and the snapshot with them, for ever.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kern/blkdev.h"
#include "kern/printk.h"
#include "zepd_internal.h"

namespace zepd {

namespace {

// Whether path is where a file system is mounted: its device differs from its parent's, or it
// is its parent (the root).
bool is_mount_point(const std::string &path, struct stat *st)
{
    struct stat parent;
    if (::stat(path.c_str(), st) != 0 || !S_ISDIR(st->st_mode))
        return false;
    if (::stat((path + "/..").c_str(), &parent) != 0)
        return false;
    return st->st_dev != parent.st_dev || st->st_ino == parent.st_ino;
}

bool same_file_system(const struct stat &mount, const std::string &other)
{
    struct stat st;
    return !other.empty() && ::stat(other.c_str(), &st) == 0 && st.st_dev == mount.st_dev;
}

int real_freeze(kern::super_block *sb)
{
    auto *m = static_cast<RealMount *>(sb->s_fs_info);
    struct stat st;
    if (!is_mount_point(m->path, &st)) {
        kern::printk("zepd: %s: nothing mounted on %s, nothing to freeze\n", m->volume.c_str(), m->path.c_str());
        return 0;
    }
    bool own = false;
    for (const std::string &path : m->own_paths)
        own = own || same_file_system(st, path);
    if (own) {
        kern::printk(KERN_ERR "zepd: %s: %s holds the store or an image, it cannot be frozen\n", m->volume.c_str(),
                     m->path.c_str());
        return -EINVAL;
    }
    const int fd = ::open(m->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::ioctl(fd, FIFREEZE, 0) != 0) {
        const int e = errno;
        if (fd >= 0)
            ::close(fd);
        kern::printk(KERN_ERR "zepd: %s: freezing %s failed: %s\n", m->volume.c_str(), m->path.c_str(), std::strerror(e));
        return -e;
    }
    m->frozen_fd = fd;
    kern::printk("zepd: %s: froze %s\n", m->volume.c_str(), m->path.c_str());
    return 0;
}

int real_thaw(kern::super_block *sb)
{
    auto *m = static_cast<RealMount *>(sb->s_fs_info);
    if (m->frozen_fd < 0)
        return 0;
    if (::ioctl(m->frozen_fd, FITHAW, 0) != 0) {
        const int e = errno;
        kern::printk(KERN_ERR "zepd: %s: thawing %s failed: %s\n", m->volume.c_str(), m->path.c_str(), std::strerror(e));
        return -e;
    }
    ::close(m->frozen_fd);
    m->frozen_fd = -1;
    kern::printk("zepd: %s: thawed %s\n", m->volume.c_str(), m->path.c_str());
    return 0;
}

const kern::super_operations real_ops = {
    .freeze_fs = real_freeze,
    .unfreeze_fs = real_thaw,
};

}  // namespace

const kern::super_operations *real_mount_operations() { return &real_ops; }

}  // namespace zepd
