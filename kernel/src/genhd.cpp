// Block majors, gendisks and their partitions, and the lookup of a disk by device number.
#include <map>
#include <new>
#include <string>
#include <vector>

#include "block_internal.h"
#include "kern/blkdev.h"
#include "kern/genhd.h"
#include "kern/mm.h"
#include "kern/printk.h"

namespace kern {

namespace {

// Highest block major a fixed registration may ask for; dynamic ones come from below 255.
constexpr unsigned int BLKDEV_MAJOR_MAX = 512;
constexpr unsigned int BLKDEV_DYNAMIC_TOP = 254;

std::map<unsigned int, std::string> &majors()
{
    static std::map<unsigned int, std::string> m;
    return m;
}

// Added disks, oldest first; a lookup prefers the newest, as Linux's device map does.
std::vector<gendisk *> &added_disks()
{
    static std::vector<gendisk *> v;
    return v;
}

// Runs once the last reference is gone. Nothing here takes the disk off the added list, which
// stores bare pointers, so del_gendisk has to come before the final put_disk.
void free_disk(gendisk *disk)
{
    // Only add_disk sets holds_queue, so a disk that was never added leaves the queue reference to
    // its other holders.
    if (disk->holds_queue && disk->queue) blk_put_queue(disk->queue);
    for (hd_struct *&p : disk->parts) {
        delete p;
        p = nullptr;
    }
    // The disk was built by placement new in kmalloc memory, so the destructor is run by hand and
    // kfree takes the storage back.
    disk->~gendisk();
    kfree(disk);
}

}  // namespace

namespace blk {

// One mutex guards the majors, the list of added disks and the partition slots. It is not
// recursive: code that holds it must not call the public functions that take it.
std::mutex &registry_lock()
{
    static std::mutex m;
    return m;
}

// The caller holds registry_lock. With ref set, the count is raised under that lock, and the
// caller owes a put_disk. On failure *partno is left untouched.
gendisk *lookup_disk_locked(dev_t dev, int *partno, bool ref)
{
    auto &v = added_disks();
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
        gendisk *disk = *it;
        if (static_cast<unsigned>(disk->major) != MAJOR(dev)) continue;
        unsigned minor = MINOR(dev);
        unsigned first = static_cast<unsigned>(disk->first_minor);
        // With first_minor 16 and 16 minors, the disk covers minors 16 to 31, and minor 19 gives
        // partition 3.
        if (minor < first || minor >= first + static_cast<unsigned>(disk->minors)) continue;
        int part = static_cast<int>(minor - first);
        // An absent partition ends the search: a newer disk hides an older one's numbers even
        // where it has no partition itself.
        if (part != 0 && !disk->parts[part]) return nullptr;
        if (partno) *partno = part;
        if (ref) disk->refcount.fetch_add(1);
        return disk;
    }
    return nullptr;
}

}  // namespace blk

// A fixed major returns 0 on success, while major 0 asks for a free one and returns the number
// chosen.
int register_blkdev(unsigned int major, const char *name)
{
    std::lock_guard<std::mutex> g(blk::registry_lock());
    auto &m = majors();
    if (major == 0) {
        // The search restarts at the top each time, so the first dynamic major is 254, the next
        // 253, and a released number is reused.
        for (unsigned int i = BLKDEV_DYNAMIC_TOP; i > 0; --i) {
            if (!m.count(i)) {
                m[i] = name ? name : "";
                return static_cast<int>(i);
            }
        }
        printk("register_blkdev: failed to get major for %s\n", name ? name : "");
        return -EBUSY;
    }
    if (major >= BLKDEV_MAJOR_MAX) return -EINVAL;
    if (m.count(major)) {
        printk("register_blkdev: cannot get major %u for %s\n", major, name ? name : "");
        return -EBUSY;
    }
    m[major] = name ? name : "";
    return 0;
}

void unregister_blkdev(unsigned int major, const char *name)
{
    std::lock_guard<std::mutex> g(blk::registry_lock());
    auto &m = majors();
    auto it = m.find(major);
    // The name must match the registered one, so a caller can't drop a major held under another
    // name.
    if (it == m.end() || it->second != (name ? name : "")) {
        printk(KERN_WARNING "unregister_blkdev: major %u is not registered as %s\n", major, name ? name : "");
        return;
    }
    m.erase(it);
}

const char *blkdev_major_name(unsigned int major)
{
    std::lock_guard<std::mutex> g(blk::registry_lock());
    auto it = majors().find(major);
    return it == majors().end() ? nullptr : it->second.c_str();
}

gendisk *alloc_disk(int minors)
{
    // The count includes the whole disk as minor 0; with minors 1, add_partition rejects every
    // number.
    if (minors < 1 || minors > 256) return nullptr;
    void *mem = kmalloc(sizeof(gendisk), GFP_KERNEL);
    if (!mem) return nullptr;
    auto *disk = new (mem) gendisk;
    disk->minors = minors;
    return disk;
}

// Takes no reference on the disk itself, only on its queue.
void add_disk(gendisk *disk)
{
    // The disk keeps its queue while it exists.
    if (disk->queue && blk_get_queue(disk->queue)) disk->holds_queue = true;
    std::lock_guard<std::mutex> g(blk::registry_lock());
    for (gendisk *d : added_disks()) {
        if (d == disk) return;
        // Two half-open ranges overlap when each starts before the other ends: 0-15 and 8-23 do,
        // 0-15 and 16-31 don't. This only warns; the disk is still added.
        if (d->major == disk->major && d->first_minor < disk->first_minor + disk->minors &&
            disk->first_minor < d->first_minor + d->minors)
            printk(KERN_WARNING "add_disk: %s hides the device numbers of %s\n", disk->disk_name, d->disk_name);
    }
    disk->flags |= GENHD_FL_UP;
    added_disks().push_back(disk);
}

// Stops new lookups from finding the disk but drops no reference, so existing holders can go on
// using it until they call put_disk.
void del_gendisk(gendisk *disk)
{
    std::lock_guard<std::mutex> g(blk::registry_lock());
    auto &v = added_disks();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (*it == disk) {
            v.erase(it);
            break;
        }
    }
    disk->flags &= ~GENHD_FL_UP;
}

gendisk *get_disk(gendisk *disk)
{
    if (disk) disk->refcount.fetch_add(1);
    return disk;
}

void put_disk(gendisk *disk)
{
    if (!disk) return;
    // fetch_sub returns the old count, so exactly one caller sees 0 left and frees the disk.
    int left = disk->refcount.fetch_sub(1) - 1;
    if (left == 0)
        free_disk(disk);
    else if (left < 0)
        printk(KERN_ERR "put_disk: %s put once too often\n", disk->disk_name);
}

int add_partition(gendisk *disk, int partno, sector_t start, sector_t len)
{
    if (partno < 1 || partno >= disk->minors) return -EINVAL;
    // The middle test catches a sum that wraps around. With capacity 1000, start 900 and len 100
    // fit exactly; len 101 is refused.
    if (len == 0 || start + len < start || start + len > get_capacity(disk)) return -EINVAL;
    std::lock_guard<std::mutex> g(blk::registry_lock());
    if (disk->parts[partno]) return -EBUSY;
    auto *p = new hd_struct;
    p->start_sect = start;
    p->nr_sects = len;
    p->partno = partno;
    // A partition added after set_disk_ro starts with the disk's current read-only setting.
    p->policy = __atomic_load_n(&disk->part0.policy, __ATOMIC_RELAXED);
    disk->parts[partno] = p;
    return 0;
}

// The result carries no reference of its own; partitions are deleted along with the disk, so the
// caller must keep the disk referenced while using it.
hd_struct *disk_get_part(gendisk *disk, int partno)
{
    if (partno == 0) return &disk->part0;
    if (partno < 0 || partno >= disk->minors) return nullptr;
    std::lock_guard<std::mutex> g(blk::registry_lock());
    return disk->parts[partno];
}

void set_disk_ro(gendisk *disk, int flag)
{
    // add_partition copies the policy under the same lock, so a partition being added can't miss
    // the change.
    std::lock_guard<std::mutex> g(blk::registry_lock());
    __atomic_store_n(&disk->part0.policy, flag, __ATOMIC_RELAXED);
    for (hd_struct *p : disk->parts)
        if (p) __atomic_store_n(&p->policy, flag, __ATOMIC_RELAXED);
}

gendisk *get_gendisk(dev_t dev, int *partno)
{
    std::lock_guard<std::mutex> g(blk::registry_lock());
    return blk::lookup_disk_locked(dev, partno, true);
}

std::vector<partition_entry> list_partitions()
{
    std::lock_guard<std::mutex> g(blk::registry_lock());
    std::vector<partition_entry> out;
    for (const gendisk *disk : added_disks()) {
        const auto first = static_cast<unsigned>(disk->first_minor);
        const auto major = static_cast<unsigned>(disk->major);
        out.push_back({MKDEV(major, first), disk->part0.nr_sects, disk->disk_name,
                       __atomic_load_n(&disk->part0.policy, __ATOMIC_RELAXED) != 0});
        // Partition 0 is the whole disk, already listed from part0 above.
        for (int n = 1; n < disk->minors; ++n) {
            const hd_struct *p = disk->parts[n];
            if (!p) continue;
            out.push_back({MKDEV(major, first + static_cast<unsigned>(n)), p->nr_sects,
                           disk->disk_name + std::to_string(n), __atomic_load_n(&p->policy, __ATOMIC_RELAXED) != 0});
        }
    }
    return out;
}

}  // namespace kern
