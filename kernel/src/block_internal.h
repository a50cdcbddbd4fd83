// What the block-layer sources share. Private to kernel/src.
#pragma once

#include <mutex>

#include "kern/blkdev.h"

namespace kern::blk {

// Guards the block majors, the list of added disks, partition tables and the block-device
// registry (and block_device::bd_count). Never held while calling a driver.
std::mutex &registry_lock();

// get_gendisk with registry_lock already held; takes no reference when ref is false.
gendisk *lookup_disk_locked(dev_t dev, int *partno, bool ref);

}  // namespace kern::blk
