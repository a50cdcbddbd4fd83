// Registry of character-device majors: which file operations serve which range of minors.

#include <mutex>
#include <string>
#include <vector>

#include "kern/fs.h"
#include "kern/module.h"
#include "vfs_internal.h"

namespace kern {

namespace {

// Majors fit the 12 bits of a device number; dynamic ones are given out below 255, highest first.
constexpr unsigned MAX_MAJOR = 1u << (32 - MINORBITS);
constexpr unsigned DYNAMIC_MAJOR_TOP = 254;

struct char_region {
    unsigned major;
    unsigned baseminor;
    unsigned count;
    std::string name;
    const file_operations *fops;
};

std::mutex chrdevs_lock;
std::vector<char_region> chrdevs;

bool major_in_use(unsigned major)
{
    for (const auto &r : chrdevs)
        if (r.major == major)
            return true;
    return false;
}

}  // namespace

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const file_operations *fops)
{
    // Testing baseminor first keeps MINORMASK + 1 - baseminor at 1 or more, so the subtraction
    // cannot wrap; baseminor == MINORMASK leaves room for a count of 1.
    if (count == 0 || major >= MAX_MAJOR || baseminor > MINORMASK || count > MINORMASK + 1 - baseminor)
        return -EINVAL;

    std::lock_guard<std::mutex> lock(chrdevs_lock);
    unsigned given = major;
    if (major == 0) {
        // A dynamic major must have no region at all, while a fixed one may be shared. The lock
        // stays held until push_back, so two callers cannot pick the same number.
        for (given = DYNAMIC_MAJOR_TOP; given > 0; given--)
            if (!major_in_use(given))
                break;
        if (given == 0)
            return -EBUSY;
    } else {
        // Ranges are half-open: with minors 0 to 15 taken, a region starting at 16 passes because
        // 16 < 0 + 16 is false.
        for (const auto &r : chrdevs)
            if (r.major == major && baseminor < r.baseminor + r.count && r.baseminor < baseminor + count)
                return -EBUSY;
    }
    // Only the fops pointer is stored, so the table must outlive the registration.
    chrdevs.push_back({given, baseminor, count, name ? name : "", fops});
    return major == 0 ? static_cast<int>(given) : 0;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char * /*name*/)
{
    std::lock_guard<std::mutex> lock(chrdevs_lock);
    for (auto it = chrdevs.begin(); it != chrdevs.end(); ++it) {
        // All three values must match exactly, so part of a region cannot be removed; after a
        // dynamic registration, pass the major it returned.
        if (it->major == major && it->baseminor == baseminor && it->count == count) {
            chrdevs.erase(it);
            return;
        }
    }
}

std::string chrdev_name(unsigned int major)
{
    std::lock_guard<std::mutex> lock(chrdevs_lock);
    for (const auto &r : chrdevs)
        if (r.major == major)
            return r.name;
    return {};
}

int chrdev_get(dev_t dev, const file_operations **fops)
{
    std::lock_guard<std::mutex> lock(chrdevs_lock);
    for (const auto &r : chrdevs) {
        if (r.major != MAJOR(dev) || MINOR(dev) < r.baseminor || MINOR(dev) - r.baseminor >= r.count)
            continue;
        // Taking the module reference under the lock keeps the region registered until its owner
        // is pinned.
        if (!r.fops || !try_module_get(r.fops->owner))
            return -ENXIO;
        *fops = r.fops;
        return 0;
    }
    return -ENXIO;
}

}  // namespace kern
