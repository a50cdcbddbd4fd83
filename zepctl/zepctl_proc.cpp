// Status files of the snapshot driver: global_info, sess_info, enable_show and meminfo.
#include "zepctl_proc.h"

#include <cerrno>
#include <cstring>

#include "kern/fs.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/proc.h"
#include "kern/seq_file.h"
#include "kern/uaccess.h"
#include "zepctl_shell.h"

namespace zepctl {

namespace {

constexpr std::size_t KEY_LEN = 8;

// Gates the whole status interface and belongs to the module, not to one opener: a matching write
// to enable_show opens the other files to every reader until a later write clears it or the
// interface is set up again. While it is 0 their show functions print nothing, so they read as
// empty.
std::atomic<int> g_enable_show{0};
char zep_key[KEY_LEN + 1] = "kmwtzqe7";
// Guards zep_key, so a comparison can't see a code that zep_set_access_code has only half
// replaced.
kern::spinlock_t zep_key_lock;

// Both are set or both are null once zep_proc_interface_init returns, and the exit function relies
// on that.
kern::proc_dir_entry *zep_folder = nullptr;
kern::proc_dir_entry *working_folder = nullptr;

// Compares the code without stopping at the first difference.
bool key_matches(const char *code)
{
    unsigned char diff = 0;
    kern::spin_lock(&zep_key_lock);
    // One differing byte is enough to leave a bit set in diff, since later equal bytes only OR in
    // zero.
    for (std::size_t i = 0; i < KEY_LEN; ++i)
        diff |= static_cast<unsigned char>(code[i] ^ zep_key[i]);
    kern::spin_unlock(&zep_key_lock);
    return diff == 0;
}

int zep_switch_procinfo_show(kern::seq_file *m, void * /*v*/)
{
    kern::seq_printf(m, "%d\n", g_enable_show.load());
    return 0;
}

// Only the first KEY_LEN bytes count: eight characters plus a newline arrive as 9 bytes, the
// newline is ignored and 9 is returned. A wrong code also returns len but clears the flag, so the
// writer learns the outcome by reading the file back.
ssize_t zep_switch_write_func(kern::file * /*f*/, const char *ubuf, size_t len, kern::loff_t * /*pos*/)
{
    if (len < KEY_LEN) {
        g_enable_show = 0;
        return -EFAULT;
    }
    char code[KEY_LEN];
    // The copy may fault and sleep, so it is done before key_matches takes its spin lock. A failed
    // copy leaves the flag as it was.
    if (kern::copy_from_user(code, ubuf, KEY_LEN))
        return -EFAULT;
    g_enable_show = key_matches(code) ? 1 : 0;
    return static_cast<ssize_t>(len);
}

int zep_global_procinfo_show(kern::seq_file *m, void * /*v*/)
{
    if (!g_enable_show)
        return 0;
    // Addresses go out the way %pK shows them to the reader.
    kern::seq_printf(m, "%-20s:%16d\n%-20s:%16d\n%-20s:%16llu\n%-20s:%pK\n", "queue_depth", gbu_queue_depth.load(),
                     "pre_queue_depth", gbu_pre_queue_depth.load(), "gthrough",
                     static_cast<unsigned long long>(gthroughput.load()), "autorecovery_addr",
                     reinterpret_cast<void *>(g_autorecovery_address.load()));
    return 0;
}

int zep_sess_procinfo_show(kern::seq_file *m, void * /*v*/)
{
    if (!g_enable_show)
        return 0;
    // Held for the whole walk so that no session leaves the list under it; the shell's status
    // printer also expects it. Nothing called in the loop may sleep.
    kern::spin_lock(&sess_lock);
    for (session *s = g_sess_head; s; s = s->next) {
        kern::seq_puts(m, "===================session begin==================\n");
        kern::seq_printf(m, "%-20s:%16u\n", "status", s->status.load());
        kern::seq_printf(m, "%-20s:%16llu\n", "sect_start", static_cast<unsigned long long>(s->sect_start));
        kern::seq_printf(m, "%-20s:%16llu\n", "sect_len", static_cast<unsigned long long>(s->sect_len));
        kern::seq_printf(m, "%-20s:%16u\n", "bitmap_len", s->zepbitmap_len.load());
        zep_sess_core_procinfo_show(m, s);
        zep_sess_shell_procinfo_show(m, s);
        kern::seq_puts(m, "===================session end==================\n");
    }
    kern::spin_unlock(&sess_lock);
    return 0;
}

int zep_mem_procinfo_show(kern::seq_file *m, void * /*v*/)
{
    kern::sysinfo si;
    kern::si_meminfo(&si);
    if (!g_enable_show)
        return 0;
    // The counts in si are multiplied by this, so 1000 pages print as 4000 KB.
    const unsigned long kb_per_page = 4;
    kern::seq_puts(m, "===================system meminfo==================\n");
    kern::seq_printf(m, "%-20s:%16lu\n", "totalram(KB)", si.totalram * kb_per_page);
    kern::seq_printf(m, "%-20s:%16lu\n", "freeram(KB)", si.freeram * kb_per_page);
    kern::seq_printf(m, "%-20s:%16lu\n", "Buffer(KB)", si.bufferram * kb_per_page);
    kern::seq_printf(m, "%-20s:%16lu\n", "Page_size(KB)", kb_per_page);
    kern::seq_puts(m, "===================zepctl meminfo==================\n");
    const auto bu_count = static_cast<unsigned>(g_bu_count.load());
    kern::spin_lock(&sess_lock);
    const unsigned long long bitmaps = 2 * zep_bitmap_mem_procinfo_cal();
    kern::spin_unlock(&sess_lock);
    kern::seq_printf(m, "%-20s:%16u\n", "bu_count", bu_count);
    kern::seq_printf(m, "%-20s:%16llu\n", "total_bitmap_len", bitmaps);
    // An estimate in pages: 8192 bitmap bytes and 3 units give 2 + 48 = 50. A unit at the volume's
    // end can hold fewer than 16 pages but is still counted as 16, and a partial bitmap page is
    // dropped by the division.
    kern::seq_printf(m, "%-20s:%16llu\n", "total_page_usage", bitmaps / 4096 + 16ULL * bu_count);
    return 0;
}

// Taking show as a template argument gives each file its own open function, so no private data has
// to be passed.
template <int (*show)(kern::seq_file *, void *)>
int open_status(kern::inode * /*ino*/, kern::file *f)
{
    return kern::single_open(f, show, nullptr);
}

struct zep_proc_data {
    const char *name;
    kern::file_operations fops;
};

template <int (*show)(kern::seq_file *, void *)>
constexpr kern::file_operations status_fops(ssize_t (*write)(kern::file *, const char *, size_t, kern::loff_t *) = nullptr)
{
    kern::file_operations fops{};
    fops.owner = &zepctl_module;
    fops.llseek = kern::seq_lseek;
    fops.read = kern::seq_read;
    fops.write = write;
    fops.open = open_status<show>;
    // Must stay paired with single_open, whose allocation it frees.
    fops.release = kern::single_release;
    return fops;
}

// Has to live as long as the entries do, because procfs keeps the pointer to fops that
// zep_create_proc_entry passes.
const zep_proc_data status_files[] = {
    {"global_info", status_fops<zep_global_procinfo_show>()},
    {"sess_info", status_fops<zep_sess_procinfo_show>()},
    {"enable_show", status_fops<zep_switch_procinfo_show>(zep_switch_write_func)},
    {"meminfo", status_fops<zep_mem_procinfo_show>()},
};

kern::proc_dir_entry *zep_create_proc_entry(kern::proc_dir_entry *parent, const zep_proc_data &rec)
{
    if (!parent)
        return nullptr;
    // Only enable_show has a write handler, so it gets 0666 and the rest 0444.
    const kern::umode_t mode = rec.fops.write ? 0666 : 0444;
    kern::proc_dir_entry *e = kern::proc_create_data(rec.name, S_IFREG | mode, parent, &rec.fops, nullptr);
    if (!e)
        kern::printk("%s: failed to create entry %s in /proc\n", __func__, rec.name);
    return e;
}

}  // namespace

int zep_set_access_code(const char *code)
{
    if (!code || std::strlen(code) != KEY_LEN)
        return -EINVAL;
    kern::spin_lock(&zep_key_lock);
    // Copies eight bytes into the nine-byte array, leaving the terminator in place. The enable
    // flag is untouched, so files already opened to readers stay so.
    std::memcpy(zep_key, code, KEY_LEN);
    kern::spin_unlock(&zep_key_lock);
    return 0;
}

// All or nothing: a failure is logged, what was created is removed, and the module load carries on
// without status files.
void zep_proc_interface_init(const char *name)
{
    g_enable_show = 0;
    zep_folder = kern::proc_mkdir("zep", nullptr);
    if (!zep_folder) {
        kern::printk("%s: cannot create %s/%s\n", __func__, "/proc", "zep");
        return;
    }
    working_folder = kern::proc_mkdir(name, zep_folder);
    if (!working_folder) {
        kern::printk("%s: cannot create %s/%s\n", __func__, "/proc/zep", name);
        kern::remove_proc_entry("zep", nullptr);
        zep_folder = nullptr;
        return;
    }
    for (std::size_t i = 0; i < std::size(status_files); ++i) {
        if (zep_create_proc_entry(working_folder, status_files[i]))
            continue;
        kern::printk("%s: create %s/%s/%s error\n", __func__, "/proc/zep", name, status_files[i].name);
        // Removes only what was created: a failure at i = 2 removes entries 1 and 0. The
        // directories follow, child before parent.
        while (i-- > 0)
            kern::remove_proc_entry(status_files[i].name, working_folder);
        kern::remove_proc_entry(name, zep_folder);
        kern::remove_proc_entry("zep", nullptr);
        working_folder = zep_folder = nullptr;
        return;
    }
}

void zep_proc_interface_exit(const char *name)
{
    // Null after a failed setup or an earlier exit, when nothing is left to remove.
    if (!working_folder)
        return;
    // This list is separate from status_files, so a file added there must be added here too.
    for (const char *file : {"meminfo", "enable_show", "global_info", "sess_info"})
        kern::remove_proc_entry(file, working_folder);
    // Removal goes by name, so the caller must pass the same name it gave to
    // zep_proc_interface_init.
    kern::remove_proc_entry(name, zep_folder);
    kern::remove_proc_entry("zep", nullptr);
    working_folder = zep_folder = nullptr;
}

}  // namespace zepctl
