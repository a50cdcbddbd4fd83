/*
 * Brings the snapshot driver up and takes it down, loaded or bare, and measures what a run leaves
 * over. Each way of starting has its own counterpart that undoes it. For the measuring,
 * host_state::now gathers the counters before the run; leaks_since gathers them again and passes
 * each pair to compare, which adds a line of text where they differ.
 */
#include "tests/support/host.h"

#include <cerrno>

#include "kern/genhd.h"
#include "kern/module.h"
#include "kern/sync.h"
#include "kern/syscalls.h"
#include "tests/support/polling.h"
#include "zepctl/zepctl_shell.h"

namespace testsupport {

int load_driver()
{
    const int ret = kern::load_module(&zepctl::zepctl_module);
    if (ret != 0)
        return ret;
    return kern::mknod(CONTROL_DEVICE, kern::MKDEV(zepctl::zepctl_major, 0));
}

int unload_driver()
{
    const int ret = kern::unload_module(&zepctl::zepctl_module);
    kern::unlink_node(CONTROL_DEVICE);
    return ret;
}

// The control major a loaded driver would most likely get; nothing is registered under it.
constexpr std::uint32_t BARE_CONTROL_MAJOR = 240;

int start_bare_driver()
{
    zepctl::zep_init_module_values();
    const int major = kern::register_blkdev(0, "zepssbd");
    // Asking for major 0 has one assigned, returned as a positive number. A plain 0 becomes
    // -EBUSY, since the caller would read 0 as success.
    if (major <= 0)
        return major < 0 ? major : -EBUSY;
    zepctl::zepssbd_major = static_cast<std::uint32_t>(major);
    zepctl::zepctl_major = BARE_CONTROL_MAJOR;
    zepctl::zepctl_module.live = true;
    return 0;
}

void stop_bare_driver()
{
    kern::unregister_blkdev(zepctl::zepssbd_major, "zepssbd");
    zepctl::zepssbd_major = 0;
    zepctl::zepctl_major = 0;
    // HostTest's tear-down checks this flag next and would unload the module if it were still set.
    zepctl::zepctl_module.live = false;
}

kern::make_request_fn *queue_fn(kern::request_queue *q)
{
    unsigned long flags;
    kern::spin_lock_irqsave(q->queue_lock, flags);
    kern::make_request_fn *fn = q->make_request_fn;
    kern::spin_unlock_irqrestore(q->queue_lock, flags);
    return fn;
}

// Only swaps the pointer: calls already running in the old function are not waited for.
void set_queue_fn(kern::request_queue *q, kern::make_request_fn *fn)
{
    unsigned long flags;
    kern::spin_lock_irqsave(q->queue_lock, flags);
    q->make_request_fn = fn;
    kern::spin_unlock_irqrestore(q->queue_lock, flags);
}

host_state host_state::now()
{
    // Listed in the order of the struct's fields. They are read one after another, so they fit
    // together only while nothing else is running.
    return {kern::mem_usage_now(), kern::open_fd_count(), zepctl::g_bu_count.load(),
            kern::module_refcount(&zepctl::zepctl_module), os_thread_count()};
}

namespace {

void compare(std::vector<std::string> &leaks, const char *what, long before, long after)
{
    // A drop is reported too: 3 before and 2 after gives "pages: 2, 3 before".
    if (after != before)
        leaks.push_back(std::string(what) + ": " + std::to_string(after) + ", " + std::to_string(before) + " before");
}

}  // namespace

std::vector<std::string> leaks_since(const host_state &before, std::chrono::milliseconds grace)
{
    // A thread that was there before may end meanwhile (the stand-in's or a sanitizer's): only
    // threads left over count.
    eventually([&] { return os_thread_count() <= before.threads; }, grace);
    // Read after the wait, so that what ending threads release is already off the counts. If the
    // wait ran out, the extra threads are reported below.
    const host_state after = host_state::now();
    std::vector<std::string> leaks;
    compare(leaks, "kmalloc objects", before.mem.kmalloc_objects, after.mem.kmalloc_objects);
    compare(leaks, "kmalloc bytes", before.mem.kmalloc_bytes, after.mem.kmalloc_bytes);
    compare(leaks, "vmalloc objects", before.mem.vmalloc_objects, after.mem.vmalloc_objects);
    compare(leaks, "vmalloc bytes", before.mem.vmalloc_bytes, after.mem.vmalloc_bytes);
    compare(leaks, "pages", before.mem.pages, after.mem.pages);
    compare(leaks, "open descriptors", before.fds, after.fds);
    compare(leaks, "block units", before.block_units, after.block_units);
    compare(leaks, "module references", before.module_refs, after.module_refs);
    if (after.threads > before.threads)
        compare(leaks, "threads", static_cast<long>(before.threads), static_cast<long>(after.threads));
    return leaks;
}

}  // namespace testsupport
