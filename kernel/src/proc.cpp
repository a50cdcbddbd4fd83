// The /proc tree: directories and entries, the run-down of entries in use, the operations the
// syscall layer calls on open /proc files, and the memory summary. Sequence files are in
// seq_file.cpp, the kernel's printf for them in vsprintf.cpp.

#include "kern/proc.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "kern/err.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/sync.h"
#include "vfs_internal.h"

namespace kern {

// An open file of an entry whose operations have a release, so that removing the entry can
// release it. `closing` marks a release in progress.
struct pde_opener {
    file *filp;
    bool closing;
};

// Owned through shared_ptr by the parent's subdir and by whoever looked it up, so an entry taken
// out of the tree stays in memory until the last holder lets go.
struct proc_dir_entry {
    std::string name;
    umode_t mode = 0;
    proc_dir_entry *parent = nullptr;
    // The transparent comparator lets find take a string_view without building a string.
    std::map<std::string, std::shared_ptr<proc_dir_entry>, std::less<>> subdir;  // proc_tree_lock
    const file_operations *proc_fops = nullptr;
    void *data = nullptr;
    // Embedded in the entry, with i_pde pointing back to it; this is how the file operations get
    // from an inode to its entry.
    inode ino;

    // Run-down: calls in progress, the removal mark, and the files to release at removal.
    std::mutex unload_lock;
    // Serves two waits, one for in_use to reach 0 and one for an opener to leave the list, hence
    // notify_all.
    std::condition_variable unload_cv;
    int in_use = 0;
    // Set once by the run-down and not cleared again.
    bool removing = false;
    // A list, because close_pdeo keeps an iterator while the lock is dropped, and changes to other
    // elements leave it valid.
    std::list<pde_opener> openers;
};

namespace {

std::mutex proc_tree_lock;

// The root has no parent, which is what ends the recursion in pde_path.
proc_dir_entry *proc_root()
{
    static proc_dir_entry *root = [] {
        auto *de = new proc_dir_entry;   // lives as long as the host
        de->name = "/proc";
        de->mode = S_IFDIR | S_IRUGO | S_IXUGO;
        de->ino.i_mode = de->mode;
        de->ino.i_pde = de;
        return de;
    }();
    return root;
}

void free_pde(proc_dir_entry *de)
{
    de->~proc_dir_entry();
    kfree(de);
}

// An entry "b" in directory "a" gives "/proc/a/b".
std::string pde_path(const proc_dir_entry *de)
{
    if (!de->parent)
        return de->name;
    return pde_path(de->parent) + "/" + de->name;
}

// The returned pointer is not owning: the tree keeps the entry alive until remove_proc_entry takes
// it out.
proc_dir_entry *proc_register(const char *name, umode_t mode, proc_dir_entry *parent,
                              const file_operations *fops, void *data)
{
    // proc_lookup splits paths at slashes, so a name containing one could never be found.
    if (!name || !*name || std::strchr(name, '/'))
        return nullptr;
    if (!parent)
        parent = proc_root();
    if (!S_ISDIR(parent->mode))
        return nullptr;

    void *mem = kzalloc(sizeof(proc_dir_entry), GFP_KERNEL);
    if (!mem)
        return nullptr;
    // free_pde is the deleter because the memory comes from kzalloc. It also disposes of an entry
    // that is refused below as a duplicate.
    std::shared_ptr<proc_dir_entry> de(new (mem) proc_dir_entry, free_pde);
    de->name = name;
    de->mode = mode;
    de->parent = parent;
    de->proc_fops = fops;
    de->data = data;
    de->ino.i_mode = mode;
    de->ino.i_pde = de.get();

    std::lock_guard<std::mutex> lock(proc_tree_lock);
    // The entry can be looked up as soon as it is inserted, so its fields are filled in before
    // this. emplace leaves an existing entry of the same name untouched.
    if (!parent->subdir.emplace(name, de).second) {
        printk("proc_dir_entry '%s/%s' already registered\n", pde_path(parent).c_str(), name);
        return nullptr;
    }
    return de.get();
}

// Entry calls: an entry being removed takes no new ones.
bool use_pde(proc_dir_entry *de)
{
    // Testing the mark and counting the call under one lock means that the run-down either sees
    // this call and waits for it, or this call sees the mark and is refused.
    std::lock_guard<std::mutex> lock(de->unload_lock);
    if (de->removing)
        return false;
    de->in_use++;
    return true;
}

void unuse_pde(proc_dir_entry *de)
{
    std::lock_guard<std::mutex> lock(de->unload_lock);
    if (--de->in_use == 0 && de->removing)
        de->unload_cv.notify_all();
}

bool has_opener(const proc_dir_entry *de, const file *filp)
{
    return std::any_of(de->openers.begin(), de->openers.end(),
                       [filp](const pde_opener &o) { return o.filp == filp; });
}

// Releases one opener, or waits until the release another thread started has finished.
void close_pdeo(proc_dir_entry *de, std::list<pde_opener>::iterator it, std::unique_lock<std::mutex> &lk)
{
    file *filp = it->filp;
    if (it->closing) {
        // Waits by file pointer and not by iterator, since the other thread erases the list
        // element.
        de->unload_cv.wait(lk, [de, filp] { return !has_opener(de, filp); });
        return;
    }
    // Marked before the lock is dropped, so a close racing with a removal waits for this release
    // instead of calling it a second time.
    it->closing = true;
    // release runs unlocked because it may sleep, and calls on the entry's other files need this
    // lock.
    lk.unlock();
    de->proc_fops->release(&de->ino, filp);
    lk.lock();
    de->openers.erase(it);
    de->unload_cv.notify_all();
}

// Waits for the calls in progress, then releases every file still open on the entry.
void proc_entry_rundown(proc_dir_entry *de)
{
    std::unique_lock<std::mutex> lk(de->unload_lock);
    // The order matters: the mark stops new calls, then the running ones drain. proc_reg_open
    // records its opener before it leaves, so once in_use is 0 the list can only shrink.
    de->removing = true;
    de->unload_cv.wait(lk, [de] { return de->in_use == 0; });
    // Starts from begin() on each pass, because close_pdeo drops the lock and the list may have
    // changed meanwhile.
    while (!de->openers.empty())
        close_pdeo(de, de->openers.begin(), lk);
}

proc_dir_entry *PDE(const file *filp) { return filp->f_inode->i_pde; }

int proc_reg_open(inode *ino, file *filp)
{
    proc_dir_entry *de = ino->i_pde;
    if (!use_pde(de))
        return -ENOENT;
    const file_operations *fops = de->proc_fops;
    int rv = 0;
    if (fops && fops->open)
        rv = fops->open(ino, filp);
    // A failed open is not recorded, so it gets no release. The call still counts in in_use here,
    // which keeps a run-down from missing the new opener.
    if (rv == 0 && fops && fops->release) {
        std::lock_guard<std::mutex> lock(de->unload_lock);
        de->openers.push_back({filp, false});
    }
    unuse_pde(de);
    return rv;
}

// A file that is no longer listed was already released by the removal, or its entry has no
// release, so nothing is called. This keeps release to one call per open.
int proc_reg_release(inode *ino, file *filp)
{
    proc_dir_entry *de = ino->i_pde;
    std::unique_lock<std::mutex> lk(de->unload_lock);
    for (auto it = de->openers.begin(); it != de->openers.end(); ++it) {
        if (it->filp == filp) {
            // close_pdeo may erase the element, so the loop must stop here without advancing it.
            close_pdeo(de, it, lk);
            break;
        }
    }
    return 0;
}

ssize_t proc_reg_read(file *filp, char __user *buf, size_t count, loff_t *ppos)
{
    proc_dir_entry *de = PDE(filp);
    // The reader gets this both when the entry is being removed and when it has no read operation.
    ssize_t rv = -EIO;
    if (use_pde(de)) {
        if (de->proc_fops && de->proc_fops->read)
            rv = de->proc_fops->read(filp, buf, count, ppos);
        unuse_pde(de);
    }
    return rv;
}

ssize_t proc_reg_write(file *filp, const char __user *buf, size_t count, loff_t *ppos)
{
    proc_dir_entry *de = PDE(filp);
    ssize_t rv = -EIO;
    if (use_pde(de)) {
        if (de->proc_fops && de->proc_fops->write)
            rv = de->proc_fops->write(filp, buf, count, ppos);
        unuse_pde(de);
    }
    return rv;
}

loff_t proc_reg_llseek(file *filp, loff_t offset, int whence)
{
    proc_dir_entry *de = PDE(filp);
    loff_t rv = -EINVAL;
    if (use_pde(de)) {
        // An entry without its own llseek gets default_llseek, while a removed entry gives
        // -EINVAL.
        auto llseek = de->proc_fops && de->proc_fops->llseek ? de->proc_fops->llseek : default_llseek;
        rv = llseek(filp, offset, whence);
        unuse_pde(de);
    }
    return rv;
}

unsigned int proc_reg_poll(file *filp, poll_table *wait)
{
    proc_dir_entry *de = PDE(filp);
    // Also the answer for a removed entry, so a poller wakes up and does not wait on something
    // that is gone.
    unsigned int rv = DEFAULT_POLLMASK;
    if (use_pde(de)) {
        if (de->proc_fops && de->proc_fops->poll)
            rv = de->proc_fops->poll(filp, wait);
        unuse_pde(de);
    }
    return rv;
}

long proc_reg_unlocked_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
    proc_dir_entry *de = PDE(filp);
    long rv = -ENOTTY;
    if (use_pde(de)) {
        if (de->proc_fops && de->proc_fops->unlocked_ioctl)
            rv = de->proc_fops->unlocked_ioctl(filp, cmd, arg);
        unuse_pde(de);
    }
    return rv;
}

file_operations make_proc_reg_file_ops()
{
    file_operations ops;
    ops.llseek = proc_reg_llseek;
    ops.read = proc_reg_read;
    ops.write = proc_reg_write;
    ops.poll = proc_reg_poll;
    ops.unlocked_ioctl = proc_reg_unlocked_ioctl;
    ops.open = proc_reg_open;
    ops.release = proc_reg_release;
    return ops;
}

}  // namespace

const file_operations proc_reg_file_ops = make_proc_reg_file_ops();

// The path is relative to /proc. Empty parts are skipped, so "a//b/" finds the same entry as
// "a/b", and an empty path gives the root. *ino points into the entry, so the caller must hold the
// returned pointer while using it. On failure neither output is written.
std::shared_ptr<proc_dir_entry> proc_lookup(std::string_view path, inode **ino, umode_t *mode)
{
    std::lock_guard<std::mutex> lock(proc_tree_lock);
    proc_dir_entry *de = proc_root();
    // Shares ownership with an empty pointer, so the result is non-null yet letting go of it never
    // deletes the root.
    std::shared_ptr<proc_dir_entry> found(std::shared_ptr<proc_dir_entry>(), de);  // root: not owned
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty())
            continue;
        auto it = de->subdir.find(part);
        if (it == de->subdir.end())
            return nullptr;
        found = it->second;
        de = found.get();
    }
    *ino = &de->ino;
    *mode = de->mode;
    return found;
}

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent)
{
    return proc_register(name, S_IFDIR | S_IRUGO | S_IXUGO, parent, nullptr, nullptr);
}

proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                 const file_operations *proc_fops, void *data)
{
    // Missing parts of the mode are filled in: 0 becomes a regular file with 0444, while 0200
    // keeps its permissions and gains only the file type.
    if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    if ((mode & S_IALLUGO) == 0)
        mode |= S_IRUGO;
    // Directories are refused here; proc_mkdir makes them.
    if (!S_ISREG(mode))
        return nullptr;
    return proc_register(name, mode, parent, proc_fops, data);
}

// Waits for calls in progress, so it must not be called from one of the entry's own operations:
// that call would wait for itself to end.
void remove_proc_entry(const char *name, proc_dir_entry *parent)
{
    might_sleep();
    if (!parent)
        parent = proc_root();
    std::shared_ptr<proc_dir_entry> de;
    {
        std::lock_guard<std::mutex> lock(proc_tree_lock);
        auto it = name ? parent->subdir.find(std::string_view(name)) : parent->subdir.end();
        if (it == parent->subdir.end()) {
            printk("remove_proc_entry: no entry '%s' in '%s'\n", name ? name : "(null)",
                   pde_path(parent).c_str());
            return;
        }
        // Taking over the tree's reference keeps the entry alive through the run-down after it has
        // left the map.
        de = std::move(it->second);
        parent->subdir.erase(it);
    }
    // Runs without proc_tree_lock, so lookups elsewhere go on while this waits. Anyone who found
    // the entry earlier is turned away by use_pde.
    proc_entry_rundown(de.get());
    if (!de->subdir.empty())
        printk("remove_proc_entry: removing non-empty directory '%s/%s', leaking at least '%s'\n",
               pde_path(parent).c_str(), de->name.c_str(), de->subdir.begin()->first.c_str());
}

void *PDE_DATA(const inode *ino) { return ino->i_pde ? ino->i_pde->data : nullptr; }

// ---------------------------------------------------------------------------------------------
// Memory summary.

namespace {

std::mutex meminfo_lock;
bool meminfo_overridden = false;
sysinfo meminfo_override;

}  // namespace

// Amounts are reported in pages, from the override if one is set and otherwise from the host.
void si_meminfo(sysinfo *val)
{
    {
        std::lock_guard<std::mutex> lock(meminfo_lock);
        if (meminfo_overridden) {
            val->totalram = meminfo_override.totalram;
            val->freeram = meminfo_override.freeram;
            val->sharedram = meminfo_override.sharedram;
            val->bufferram = meminfo_override.bufferram;
            val->totalhigh = meminfo_override.totalhigh;
            val->freehigh = meminfo_override.freehigh;
            // Set regardless of the override's own mem_unit, so override amounts are taken as page
            // counts.
            val->mem_unit = PAGE_SIZE;
            return;
        }
    }
    struct ::sysinfo host {};
    // If the host call fails, the amounts are reported as 0.
    if (::sysinfo(&host) != 0)
        host = {};
    unsigned long long unit = host.mem_unit ? host.mem_unit : 1;
    // With a unit of 1 and 4096-byte pages, 8192000 becomes 2000 pages; a remainder is dropped.
    auto pages = [unit](unsigned long long amount) {
        return static_cast<unsigned long>(amount * unit / PAGE_SIZE);
    };
    val->totalram = pages(host.totalram);
    val->freeram = pages(host.freeram);
    val->sharedram = pages(host.sharedram);
    val->bufferram = pages(host.bufferram);
    val->totalhigh = pages(host.totalhigh);
    val->freehigh = pages(host.freehigh);
    val->mem_unit = PAGE_SIZE;
}

// Null goes back to the host's figures. Otherwise the values are copied, so the caller's object
// need not outlive the call.
void set_meminfo(const sysinfo *val)
{
    std::lock_guard<std::mutex> lock(meminfo_lock);
    meminfo_overridden = val != nullptr;
    if (val)
        meminfo_override = *val;
}

}  // namespace kern
