// The system-call layer: device nodes, the descriptor table, and open/read/write/ioctl/poll/
// lseek/close running in the calling thread.

#include "kern/syscalls.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kern/module.h"
#include "kern/sync.h"
#include "vfs_internal.h"

namespace kern {

namespace {

// Serves file calls from one table of descriptors shared by its callers. Opening resolves a path
// to a /proc entry or a registered device node, builds an open_file and puts it in the table,
// which then owns one reference. Later calls look the descriptor up, hold a second reference while
// the file's handler runs, and drop it on return. Closing empties the slot and drops the table's
// reference, so release runs once the last user is done. The node map and the table each have
// their own mutex, neither held while a file's handler runs.
constexpr int FIRST_FD = 3;     // 0..2 are the standard streams of a real process
constexpr int MAX_FDS = 1024;
constexpr std::string_view PROC_ROOT = "/proc";

// An open file with what keeps its backing objects alive and the module reference it holds.
struct open_file : file {
    // f_inode in the base is a plain pointer, so this copy keeps the inode valid after unlink_node
    // has erased the node from the map.
    std::shared_ptr<inode> node_inode;        // a device node's inode
    std::shared_ptr<proc_dir_entry> pde;      // a /proc entry
    module *owner = nullptr;                  // reference taken at open
    bool atomic_pos = false;                  // calls hold f_pos_lock (regular files)
};

std::mutex nodes_lock;
// std::less<> lets find take a string_view without building a std::string.
std::map<std::string, std::shared_ptr<inode>, std::less<>> nodes;

std::mutex fds_lock;
// A closed slot stays as null for reuse and the vector never shrinks. Slots 0 to 2 are filled with
// null and never handed out.
std::vector<open_file *> fds;   // index: descriptor

// "/proc" or "/proc/..." gives the part below /proc; anything else is not a /proc path.
bool proc_subpath(std::string_view path, std::string_view *sub)
{
    // This test must come first: substr(0, 5) accepts a shorter path, while the substr below would
    // throw on one.
    if (path.substr(0, PROC_ROOT.size()) != PROC_ROOT)
        return false;
    std::string_view rest = path.substr(PROC_ROOT.size());
    // Rejects names that merely begin alike, such as "/process".
    if (!rest.empty() && rest.front() != '/')
        return false;
    // Extra slashes at both ends go, so "/proc//a/" gives "a" and "/proc" gives an empty part. The
    // result points into the caller's path and lives no longer than it.
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    *sub = rest;
    return true;
}

std::shared_ptr<inode> find_node(std::string_view path)
{
    std::lock_guard<std::mutex> lock(nodes_lock);
    auto it = nodes.find(path);
    // The shared_ptr is copied under the lock, so the inode outlives a concurrent unlink_node.
    return it == nodes.end() ? nullptr : it->second;
}

// Takes a reference on the file of fd: null for an unknown descriptor.
open_file *fget(int fd)
{
    std::lock_guard<std::mutex> lock(fds_lock);
    if (fd < 0 || static_cast<size_t>(fd) >= fds.size() || !fds[fd])
        return nullptr;
    open_file *f = fds[fd];
    // Counting under fds_lock matters: sys_close clears the slot under the same lock, so the
    // table's reference still holds the file here. The lock gives the ordering, so relaxed is
    // enough.
    f->f_count.fetch_add(1, std::memory_order_relaxed);
    return f;
}

// Drops a reference; the last one runs release and drops the module reference.
void fput(open_file *f)
{
    // Acquire-release makes what other threads did to the file before their drop visible to the
    // thread that runs release.
    if (f->f_count.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (f->f_op && f->f_op->release)
        f->f_op->release(f->f_inode, f);
    // Release has to come first, as it may run code of the module whose reference is dropped here.
    // The delete goes last because it frees the inode or /proc entry that release may use.
    module_put(f->owner);
    delete f;
}

// Holds a file reference for the length of one call.
class file_ref {
public:
    explicit file_ref(int fd) : f_(fget(fd)) {}
    ~file_ref()
    {
        if (f_)
            fput(f_);
    }
    file_ref(const file_ref &) = delete;
    file_ref &operator=(const file_ref &) = delete;
    open_file *get() const { return f_; }
    open_file *operator->() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }

private:
    open_file *f_;
};

int install_fd(open_file *f)
{
    std::lock_guard<std::mutex> lock(fds_lock);
    // The lowest free descriptor wins: with 3, 4 and 5 open, closing 4 makes the next open return
    // 4.
    for (size_t fd = FIRST_FD; fd < fds.size(); fd++) {
        if (!fds[fd]) {
            fds[fd] = f;
            return static_cast<int>(fd);
        }
    }
    // Reached only when no slot is free, so the highest descriptor is 1023.
    if (fds.size() >= MAX_FDS)
        return -EMFILE;
    // On the first open the table is empty: it grows to three null slots and the push below lands
    // at index 3.
    if (fds.size() < FIRST_FD)
        fds.resize(FIRST_FD, nullptr);
    fds.push_back(f);
    return static_cast<int>(fds.size() - 1);
}

// Runs a read or write with the file position: regular files keep f_pos_lock across the call,
// devices work on a copy so that concurrent calls on one device do not serialise.
template <class Fn>
ssize_t with_pos(open_file *f, Fn &&fn)
{
    if (f->atomic_pos) {
        std::lock_guard<std::mutex> lock(f->f_pos_lock);
        return fn(&f->f_pos);
    }
    loff_t pos;
    {
        std::lock_guard<std::mutex> lock(f->f_pos_lock);
        pos = f->f_pos;
    }
    ssize_t ret = fn(&pos);
    // A failed call leaves f_pos as it was. When device calls overlap, the last to finish sets the
    // position.
    if (ret >= 0) {
        std::lock_guard<std::mutex> lock(f->f_pos_lock);
        f->f_pos = pos;
    }
    return ret;
}

}  // namespace

loff_t no_llseek(file *, loff_t, int) { return -ESPIPE; }

loff_t default_llseek(file *filp, loff_t offset, int whence)
{
    switch (whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        // With f_pos at 100, an offset of -40 gives 60. SEEK_END falls to the default case and is
        // refused.
        offset += filp->f_pos;
        break;
    default:
        return -EINVAL;
    }
    if (offset < 0)
        return -EINVAL;
    filp->f_pos = offset;
    return offset;
}

int mknod(const char *path, dev_t dev)
{
    std::string_view sub;
    // sys_open tries /proc first, so a node under that prefix could never be reached.
    if (!path || !*path || proc_subpath(path, &sub))
        return -EINVAL;
    auto ino = std::make_shared<inode>();
    ino->i_rdev = dev;
    ino->i_mode = S_IFCHR | 0600;
    std::lock_guard<std::mutex> lock(nodes_lock);
    // emplace leaves an existing node untouched when the path is taken.
    if (!nodes.emplace(path, std::move(ino)).second)
        return -EEXIST;
    return 0;
}

int unlink_node(const char *path)
{
    if (!path)
        return -ENOENT;
    std::lock_guard<std::mutex> lock(nodes_lock);
    auto it = nodes.find(std::string_view(path));
    if (it == nodes.end())
        return -ENOENT;
    // Only the map's reference goes; files already open on the node keep working through
    // node_inode.
    nodes.erase(it);
    return 0;
}

int sys_open(const char *path, int flags)
{
    might_sleep();
    if (!path)
        return -ENOENT;
    // Set before the open handler runs; if the handler clears it, sys_lseek answers -ESPIPE.
    fmode_t mode = FMODE_LSEEK;
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        mode |= FMODE_READ;
        break;
    case O_WRONLY:
        mode |= FMODE_WRITE;
        break;
    case O_RDWR:
        mode |= FMODE_READ | FMODE_WRITE;
        break;
    default:
        return -EINVAL;
    }

    auto f = std::make_unique<open_file>();
    f->f_flags = static_cast<unsigned>(flags);
    f->f_mode = mode;

    std::string_view sub;
    if (proc_subpath(path, &sub)) {
        inode *ino = nullptr;
        umode_t imode = 0;
        f->pde = proc_lookup(sub, &ino, &imode);
        if (!f->pde)
            return -ENOENT;
        if (S_ISDIR(imode))
            return -EISDIR;
        f->f_inode = ino;
        f->f_op = &proc_reg_file_ops;
        f->atomic_pos = true;
    } else {
        f->node_inode = find_node(path);
        if (!f->node_inode)
            return -ENOENT;
        f->f_inode = f->node_inode.get();
        const file_operations *fops = nullptr;
        int err = chrdev_get(f->f_inode->i_rdev, &fops);
        if (err)
            return err;
        f->f_op = fops;
        // From here each failure has to give the module reference back.
        f->owner = fops->owner;
    }

    if (f->f_op->open) {
        int err = f->f_op->open(f->f_inode, f.get());
        if (err) {
            // The open did not succeed, so release must not run; fput would call it. The
            // unique_ptr frees the file.
            module_put(f->owner);
            return err;
        }
    }

    int fd = install_fd(f.get());
    if (fd < 0) {
        fput(f.release());   // runs release: the open succeeded
        return fd;
    }
    // The table owns the file now, so the unique_ptr must let go without deleting it.
    f.release();
    return fd;
}

int sys_close(int fd)
{
    might_sleep();
    open_file *f;
    {
        std::lock_guard<std::mutex> lock(fds_lock);
        if (fd < 0 || static_cast<size_t>(fd) >= fds.size() || !fds[fd])
            return -EBADF;
        f = fds[fd];
        // Emptying the slot under the lock lets just one of two racing closes win; the other gets
        // -EBADF.
        fds[fd] = nullptr;
    }
    // Called outside fds_lock, since release may run driver code. If a read still holds the file,
    // the count goes from 2 to 1 and release waits for that read to end.
    fput(f);
    return 0;
}

ssize_t sys_read(int fd, void __user *buf, size_t count)
{
    might_sleep();
    file_ref f(fd);
    // A file not opened for reading gives the same error as an unknown descriptor.
    if (!f || !(f->f_mode & FMODE_READ))
        return -EBADF;
    if (!f->f_op->read)
        return -EINVAL;
    return with_pos(f.get(), [&](loff_t *pos) {
        return f->f_op->read(f.get(), static_cast<char __user *>(buf), count, pos);
    });
}

ssize_t sys_write(int fd, const void __user *buf, size_t count)
{
    might_sleep();
    file_ref f(fd);
    if (!f || !(f->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!f->f_op->write)
        return -EINVAL;
    return with_pos(f.get(), [&](loff_t *pos) {
        return f->f_op->write(f.get(), static_cast<const char __user *>(buf), count, pos);
    });
}

long sys_ioctl(int fd, unsigned int cmd, unsigned long arg)
{
    might_sleep();
    file_ref f(fd);
    if (!f)
        return -EBADF;
    if (!f->f_op->unlocked_ioctl)
        return -ENOTTY;
    // No position lock is taken, so ioctls on one file can run at the same time.
    return f->f_op->unlocked_ioctl(f.get(), cmd, arg);
}

unsigned int sys_poll(int fd)
{
    file_ref f(fd);
    if (!f)
        return POLLNVAL;
    if (!f->f_op->poll)
        return DEFAULT_POLLMASK;
    // The handler must accept a null second argument.
    return f->f_op->poll(f.get(), nullptr);
}

loff_t sys_lseek(int fd, loff_t offset, int whence)
{
    file_ref f(fd);
    if (!f)
        return -EBADF;
    auto llseek = (f->f_mode & FMODE_LSEEK) && f->f_op->llseek ? f->f_op->llseek : no_llseek;
    // Held across the handler, which must not lock f_pos_lock again. On a /proc file this also
    // waits for a running read or write.
    std::lock_guard<std::mutex> lock(f->f_pos_lock);
    return llseek(f.get(), offset, whence);
}

int sys_stat(const char *path, umode_t *mode)
{
    if (!path)
        return -ENOENT;
    std::string_view sub;
    if (proc_subpath(path, &sub)) {
        inode *ino = nullptr;
        umode_t m = 0;
        // Only the mode is kept, so the entry need not outlive the lookup. Directories succeed
        // here, though sys_open refuses them.
        if (!proc_lookup(sub, &ino, &m))
            return -ENOENT;
        *mode = m;
        return 0;
    }
    auto ino = find_node(path);
    if (!ino)
        return -ENOENT;
    *mode = ino->i_mode;
    return 0;
}

int open_fd_count()
{
    std::lock_guard<std::mutex> lock(fds_lock);
    int n = 0;
    for (auto *f : fds)
        n += f != nullptr;
    return n;
}

}  // namespace kern
