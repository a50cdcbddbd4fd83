// The host a test, the fuzzer or a benchmark runs the snapshot driver on: the driver loaded as a
// module with its control node, or set up bare for programs that call its functions directly;
// the disks' queues; and the one check that a run left nothing behind (memory, pages,
// descriptors, block units, module references, threads). Nothing here needs a test framework:
// a failed check comes back as lines of text for the caller to report its own way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kern/blkdev.h"
#include "kern/mm.h"

namespace testsupport {

// The control device's node, as udev names it.
inline constexpr const char *CONTROL_DEVICE = "/dev/zepctl";

// Loads the driver (every load starts from the module's initial values) and makes its control
// node: 0, or the load's error (nothing made), or mknod's (the driver stays loaded).
int load_driver();
// Unloads the driver and removes the control node: the unload's result.
int unload_driver();

// The driver with no load, for programs that call its functions directly: a snapshot-device major
// registered, the control major set and the module marked live, with the module-wide values a
// load starts from. 0, or register_blkdev's error.
int start_bare_driver();
void stop_bare_driver();

// The submission function a queue has now, read under its lock as the block layer reads it; and
// the same written.
kern::make_request_fn *queue_fn(kern::request_queue *q);
void set_queue_fn(kern::request_queue *q, kern::make_request_fn *fn);

// What the host holds that a run could leave behind.
struct host_state {
    kern::mem_usage mem;
    int fds = 0;
    std::int32_t block_units = 0;
    int module_refs = 0;
    std::size_t threads = 0;

    static host_state now();
};

// What the host holds beyond `before`, a line for each; empty when it is back where it was.
// Threads still on their way out are given up to `grace` to end.
std::vector<std::string> leaks_since(const host_state &before,
                                     std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

}  // namespace testsupport
