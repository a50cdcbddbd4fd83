// The /proc tree with the run-down of entries in use, sequence files, the kernel's printf for
// them, and the memory summary.

#include "kern/proc.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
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
#include "kern/uaccess.h"
#include "vfs_internal.h"

namespace kern {

// An open file of an entry whose operations have a release, so that removing the entry can
// release it. `closing` marks a release in progress.
struct pde_opener {
    file *filp;
    bool closing;
};

struct proc_dir_entry {
    std::string name;
    umode_t mode = 0;
    proc_dir_entry *parent = nullptr;
    std::map<std::string, std::shared_ptr<proc_dir_entry>, std::less<>> subdir;  // proc_tree_lock
    const file_operations *proc_fops = nullptr;
    void *data = nullptr;
    inode ino;

    // Run-down: calls in progress, the removal mark, and the files to release at removal.
    std::mutex unload_lock;
    std::condition_variable unload_cv;
    int in_use = 0;
    bool removing = false;
    std::list<pde_opener> openers;
};

namespace {

std::mutex proc_tree_lock;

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

std::string pde_path(const proc_dir_entry *de)
{
    if (!de->parent)
        return de->name;
    return pde_path(de->parent) + "/" + de->name;
}

proc_dir_entry *proc_register(const char *name, umode_t mode, proc_dir_entry *parent,
                              const file_operations *fops, void *data)
{
    if (!name || !*name || std::strchr(name, '/'))
        return nullptr;
    if (!parent)
        parent = proc_root();
    if (!S_ISDIR(parent->mode))
        return nullptr;

    void *mem = kzalloc(sizeof(proc_dir_entry), GFP_KERNEL);
    if (!mem)
        return nullptr;
    std::shared_ptr<proc_dir_entry> de(new (mem) proc_dir_entry, free_pde);
    de->name = name;
    de->mode = mode;
    de->parent = parent;
    de->proc_fops = fops;
    de->data = data;
    de->ino.i_mode = mode;
    de->ino.i_pde = de.get();

    std::lock_guard<std::mutex> lock(proc_tree_lock);
    if (!parent->subdir.emplace(name, de).second) {
        printk("proc_dir_entry '%s/%s' already registered\n", pde_path(parent).c_str(), name);
        return nullptr;
    }
    return de.get();
}

// Entry calls: an entry being removed takes no new ones.
bool use_pde(proc_dir_entry *de)
{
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
        de->unload_cv.wait(lk, [de, filp] { return !has_opener(de, filp); });
        return;
    }
    it->closing = true;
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
    de->removing = true;
    de->unload_cv.wait(lk, [de] { return de->in_use == 0; });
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
    if (rv == 0 && fops && fops->release) {
        std::lock_guard<std::mutex> lock(de->unload_lock);
        de->openers.push_back({filp, false});
    }
    unuse_pde(de);
    return rv;
}

int proc_reg_release(inode *ino, file *filp)
{
    proc_dir_entry *de = ino->i_pde;
    std::unique_lock<std::mutex> lk(de->unload_lock);
    for (auto it = de->openers.begin(); it != de->openers.end(); ++it) {
        if (it->filp == filp) {
            close_pdeo(de, it, lk);
            break;
        }
    }
    return 0;
}

ssize_t proc_reg_read(file *filp, char __user *buf, size_t count, loff_t *ppos)
{
    proc_dir_entry *de = PDE(filp);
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
        auto llseek = de->proc_fops && de->proc_fops->llseek ? de->proc_fops->llseek : default_llseek;
        rv = llseek(filp, offset, whence);
        unuse_pde(de);
    }
    return rv;
}

unsigned int proc_reg_poll(file *filp, poll_table *wait)
{
    proc_dir_entry *de = PDE(filp);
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

std::shared_ptr<proc_dir_entry> proc_lookup(std::string_view path, inode **ino, umode_t *mode)
{
    std::lock_guard<std::mutex> lock(proc_tree_lock);
    proc_dir_entry *de = proc_root();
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
    if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    if ((mode & S_IALLUGO) == 0)
        mode |= S_IRUGO;
    if (!S_ISREG(mode))
        return nullptr;
    return proc_register(name, mode, parent, proc_fops, data);
}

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
        de = std::move(it->second);
        parent->subdir.erase(it);
    }
    proc_entry_rundown(de.get());
    if (!de->subdir.empty())
        printk("remove_proc_entry: removing non-empty directory '%s/%s', leaking at least '%s'\n",
               pde_path(parent).c_str(), de->name.c_str(), de->subdir.begin()->first.c_str());
}

void *PDE_DATA(const inode *ino) { return ino->i_pde ? ino->i_pde->data : nullptr; }

// ---------------------------------------------------------------------------------------------
// The kernel's printf.

namespace {

std::atomic<int> kptr_restrict_setting{1};
thread_local bool privileged_task = false;

enum class len_mod { none, hh, h, l, ll, L, j, z, t };

template <class... Args>
void append_formatted(std::string &out, const std::string &conversion, Args... args)
{
    char small[128];
    int n = std::snprintf(small, sizeof(small), conversion.c_str(), args...);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof(small)) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), conversion.c_str(), args...);
    out.append(big.data(), static_cast<size_t>(n));
}

void append_padded(std::string &out, std::string_view text, int width, bool left, char pad)
{
    size_t fill = width > 0 && static_cast<size_t>(width) > text.size() ? width - text.size() : 0;
    if (!left)
        out.append(fill, pad);
    out.append(text);
    if (left)
        out.append(fill, ' ');
}

// The kernel's %p with its extension letters already consumed.
void append_pointer(std::string &out, const void *ptr, std::string_view ext, int width, bool left, bool zero)
{
    bool hide_kind = !ext.empty() && ext.front() == 'K';
    if (hide_kind) {
        int restrict_level = kptr_restrict_setting.load(std::memory_order_relaxed);
        if (restrict_level >= 2 || (restrict_level == 1 && !privileged_task))
            ptr = nullptr;
    }
    if (width < 0) {
        width = 2 * static_cast<int>(sizeof(void *));
        zero = true;
    }
    if (!ptr && !hide_kind) {
        append_padded(out, "(null)", width, left, ' ');
        return;
    }
    char hex[2 * sizeof(void *) + 1];
    std::snprintf(hex, sizeof(hex), "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ptr)));
    append_padded(out, hex, width, left, zero && !left ? '0' : ' ');
}

void format_into(std::string &out, const char *fmt, va_list ap)
{
    const char *p = fmt;
    while (*p) {
        if (*p != '%') {
            const char *q = std::strchr(p, '%');
            if (!q)
                q = p + std::strlen(p);
            out.append(p, q);
            p = q;
            continue;
        }
        const char *spec_start = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }

        std::string conversion = "%";
        bool left = false;
        bool zero = false;
        while (*p && std::strchr("-+ #0", *p)) {
            left |= *p == '-';
            zero |= *p == '0';
            conversion += *p++;
        }
        int width = -1;
        if (*p == '*') {
            p++;
            width = va_arg(ap, int);
            if (width < 0) {
                left = true;
                conversion += '-';
                width = -width;
            }
            conversion += std::to_string(width);
        } else if (std::isdigit(static_cast<unsigned char>(*p))) {
            width = 0;
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                width = width * 10 + (*p - '0');
                conversion += *p++;
            }
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                p++;
                int precision = va_arg(ap, int);
                if (precision >= 0)
                    conversion += "." + std::to_string(precision);
            } else {
                conversion += '.';
                while (std::isdigit(static_cast<unsigned char>(*p)))
                    conversion += *p++;
            }
        }

        len_mod len = len_mod::none;
        switch (*p) {
        case 'h':
            p++;
            len = len_mod::h;
            if (*p == 'h') {
                p++;
                len = len_mod::hh;
            }
            break;
        case 'l':
            p++;
            len = len_mod::l;
            if (*p == 'l') {
                p++;
                len = len_mod::ll;
            }
            break;
        case 'q':
            p++;
            len = len_mod::ll;
            break;
        case 'L':
            p++;
            len = len_mod::L;
            break;
        case 'j':
            p++;
            len = len_mod::j;
            break;
        case 'z':
        case 'Z':
            p++;
            len = len_mod::z;
            break;
        case 't':
            p++;
            len = len_mod::t;
            break;
        default:
            break;
        }

        char conv = *p;
        if (!conv) {
            out.append(spec_start);
            break;
        }
        p++;
        switch (conv) {
        case 'd':
        case 'i': {
            long long v;
            switch (len) {
            case len_mod::hh: v = static_cast<signed char>(va_arg(ap, int)); break;
            case len_mod::h: v = static_cast<short>(va_arg(ap, int)); break;
            case len_mod::l: v = va_arg(ap, long); break;
            case len_mod::ll:
            case len_mod::L: v = va_arg(ap, long long); break;
            case len_mod::j: v = va_arg(ap, intmax_t); break;
            case len_mod::z: v = va_arg(ap, ssize_t); break;
            case len_mod::t: v = va_arg(ap, ptrdiff_t); break;
            default: v = va_arg(ap, int); break;
            }
            append_formatted(out, conversion + "ll" + conv, v);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v;
            switch (len) {
            case len_mod::hh: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
            case len_mod::h: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
            case len_mod::l: v = va_arg(ap, unsigned long); break;
            case len_mod::ll:
            case len_mod::L: v = va_arg(ap, unsigned long long); break;
            case len_mod::j: v = va_arg(ap, uintmax_t); break;
            case len_mod::z: v = va_arg(ap, size_t); break;
            case len_mod::t: v = static_cast<unsigned long long>(va_arg(ap, ptrdiff_t)); break;
            default: v = va_arg(ap, unsigned); break;
            }
            append_formatted(out, conversion + "ll" + conv, v);
            break;
        }
        case 'c':
            append_formatted(out, conversion + 'c', va_arg(ap, int));
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            append_formatted(out, conversion + 's', s ? s : "(null)");
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (len == len_mod::L)
                append_formatted(out, conversion + 'L' + conv, va_arg(ap, long double));
            else
                append_formatted(out, conversion + conv, va_arg(ap, double));
            break;
        case 'p': {
            const void *ptr = va_arg(ap, const void *);
            const char *ext = p;
            while (std::isalnum(static_cast<unsigned char>(*p)))
                p++;
            append_pointer(out, ptr, std::string_view(ext, static_cast<size_t>(p - ext)), width, left, zero);
            break;
        }
        case 'n':
            (void)va_arg(ap, void *);   // not supported, as in the kernel
            break;
        default:
            out.append(spec_start, p);   // an unknown conversion prints as it stands
            break;
        }
    }
}

}  // namespace

int kernel_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    std::string out;
    va_list ap;
    va_copy(ap, args);
    format_into(out, fmt, ap);
    va_end(ap);
    if (size > 0) {
        size_t n = std::min(out.size(), size - 1);
        std::memcpy(buf, out.data(), n);
        buf[n] = '\0';
    }
    return static_cast<int>(out.size());
}

int kernel_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = kernel_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

void set_kptr_restrict(int value) { kptr_restrict_setting.store(value, std::memory_order_relaxed); }
int get_kptr_restrict() { return kptr_restrict_setting.load(std::memory_order_relaxed); }
void set_current_privileged(bool privileged) { privileged_task = privileged; }
bool current_privileged() { return privileged_task; }

// ---------------------------------------------------------------------------------------------
// Sequence files.

namespace {

void seq_set_overflow(seq_file *m) { m->count = m->size; }

void seq_reset(seq_file *m)
{
    m->index = 0;
    m->count = 0;
    m->from = 0;
    m->read_pos = 0;
}

// Prints the record at m->index into the buffer (growing it until the record fits) and moves
// the index on. 0: a record was produced (it may be empty); 1: no more records; < 0: an error.
int seq_fill_record(seq_file *m)
{
    for (;;) {
        m->count = 0;
        m->from = 0;
        if (!m->buf) {
            m->buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
            if (!m->buf)
                return -ENOMEM;
            m->size = PAGE_SIZE;
        }
        loff_t pos = m->index;
        void *p = m->op->start(m, &pos);
        if (!p || IS_ERR(p)) {
            m->op->stop(m, p);
            return p ? static_cast<int>(PTR_ERR(p)) : 1;
        }
        int err = m->op->show(m, p);
        if (err < 0) {
            m->op->stop(m, p);
            m->count = 0;
            return err;
        }
        if (seq_has_overflowed(m)) {
            m->op->stop(m, p);
            kfree(m->buf);
            m->size *= 2;
            m->buf = static_cast<char *>(kmalloc(m->size, GFP_KERNEL));
            if (!m->buf) {
                m->size = 0;
                m->count = 0;
                return -ENOMEM;
            }
            continue;
        }
        if (err > 0)   // SEQ_SKIP
            m->count = 0;
        p = m->op->next(m, p, &pos);
        m->index = pos;
        m->op->stop(m, p);
        return 0;
    }
}

// Regenerates the text from the start up to offset, so that the next byte read is the one at
// offset.
int seq_traverse(seq_file *m, loff_t offset)
{
    seq_reset(m);
    loff_t skip = offset;
    while (skip > 0) {
        if (m->count == 0) {
            int r = seq_fill_record(m);
            if (r < 0)
                return r;
            if (r > 0)
                break;
            continue;
        }
        size_t n = static_cast<size_t>(std::min<loff_t>(static_cast<loff_t>(m->count), skip));
        m->from += n;
        m->count -= n;
        skip -= static_cast<loff_t>(n);
    }
    m->read_pos = offset;
    return 0;
}

void *single_start(seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
void *single_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return nullptr;
}
void single_stop(seq_file *, void *) {}

}  // namespace

int seq_open(file *filp, const seq_operations *op)
{
    void *mem = kzalloc(sizeof(seq_file), GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    auto *m = new (mem) seq_file;
    m->op = op;
    m->file = filp;
    filp->private_data = m;
    return 0;
}

int seq_release(inode *, file *filp)
{
    auto *m = static_cast<seq_file *>(filp->private_data);
    kfree(m->buf);
    m->~seq_file();
    kfree(m);
    filp->private_data = nullptr;
    return 0;
}

ssize_t seq_read(file *filp, char __user *buf, size_t size, loff_t *ppos)
{
    auto *m = static_cast<seq_file *>(filp->private_data);
    std::lock_guard<std::mutex> lock(m->lock);

    // A read from the start generates the text anew.
    if (*ppos == 0) {
        seq_reset(m);
    } else if (*ppos != m->read_pos) {
        int err = seq_traverse(m, *ppos);
        if (err) {
            seq_reset(m);
            return err;
        }
    }

    size_t copied = 0;
    int err = 0;
    while (copied < size) {
        if (m->count == 0) {
            int r = seq_fill_record(m);
            if (r < 0) {
                err = r;
                break;
            }
            if (r > 0)
                break;
            continue;
        }
        size_t n = std::min(m->count, size - copied);
        if (copy_to_user(buf + copied, m->buf + m->from, n) != 0) {
            err = -EFAULT;
            break;
        }
        m->from += n;
        m->count -= n;
        copied += n;
    }
    if (copied == 0)
        return err;
    *ppos += static_cast<loff_t>(copied);
    m->read_pos += static_cast<loff_t>(copied);
    return static_cast<ssize_t>(copied);
}

loff_t seq_lseek(file *filp, loff_t offset, int whence)
{
    auto *m = static_cast<seq_file *>(filp->private_data);
    std::lock_guard<std::mutex> lock(m->lock);
    switch (whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += filp->f_pos;
        break;
    default:
        return -EINVAL;
    }
    if (offset < 0)
        return -EINVAL;
    if (offset != m->read_pos) {
        int err = seq_traverse(m, offset);
        if (err) {
            seq_reset(m);
            filp->f_pos = 0;
            return err;
        }
    }
    filp->f_pos = offset;
    return offset;
}

int single_open(file *filp, int (*show)(seq_file *m, void *v), void *data)
{
    auto *op = static_cast<seq_operations *>(kmalloc(sizeof(seq_operations), GFP_KERNEL));
    if (!op)
        return -ENOMEM;
    op->start = single_start;
    op->next = single_next;
    op->stop = single_stop;
    op->show = show;
    int err = seq_open(filp, op);
    if (err) {
        kfree(op);
        return err;
    }
    static_cast<seq_file *>(filp->private_data)->private_data = data;
    return 0;
}

int single_release(inode *ino, file *filp)
{
    const seq_operations *op = static_cast<seq_file *>(filp->private_data)->op;
    int err = seq_release(ino, filp);
    kfree(op);
    return err;
}

void seq_vprintf(seq_file *m, const char *fmt, va_list args)
{
    if (m->count < m->size) {
        int len = kernel_vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
        if (len >= 0 && m->count + static_cast<size_t>(len) < m->size) {
            m->count += static_cast<size_t>(len);
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_printf(seq_file *m, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    seq_vprintf(m, fmt, ap);
    va_end(ap);
}

int seq_write(seq_file *m, const void *data, size_t len)
{
    if (m->count + len < m->size) {
        std::memcpy(m->buf + m->count, data, len);
        m->count += len;
        return 0;
    }
    seq_set_overflow(m);
    return -1;
}

void seq_puts(seq_file *m, const char *s) { seq_write(m, s, std::strlen(s)); }

void seq_putc(seq_file *m, char c)
{
    if (m->count + 1 < m->size)
        m->buf[m->count++] = c;
    else
        seq_set_overflow(m);
}

// ---------------------------------------------------------------------------------------------
// Memory summary.

namespace {

std::mutex meminfo_lock;
bool meminfo_overridden = false;
sysinfo meminfo_override;

}  // namespace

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
            val->mem_unit = PAGE_SIZE;
            return;
        }
    }
    struct ::sysinfo host {};
    if (::sysinfo(&host) != 0)
        host = {};
    unsigned long long unit = host.mem_unit ? host.mem_unit : 1;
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

void set_meminfo(const sysinfo *val)
{
    std::lock_guard<std::mutex> lock(meminfo_lock);
    meminfo_overridden = val != nullptr;
    if (val)
        meminfo_override = *val;
}

}  // namespace kern
