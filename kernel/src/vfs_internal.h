// What the system-call layer needs from the character-device registry and the /proc tree.
// Private to kernel/src.
#pragma once

#include <memory>
#include <string_view>

#include "kern/fs.h"
#include "kern/proc.h"

namespace kern {

// Finds the operations registered for the character device dev and takes a reference on their
// owner module: 0 with *fops set, or -ENXIO (nothing registered, or the module is not live).
int chrdev_get(dev_t dev, const file_operations **fops);

// The operations every open /proc file gets; they forward to the entry's own operations while
// the entry exists (see proc.h).
extern const file_operations proc_reg_file_ops;

// Looks up a path below /proc ("zep/backup/meminfo"; empty for the root itself). Null when there
// is no such entry. *ino is the entry's inode and *mode its mode.
std::shared_ptr<proc_dir_entry> proc_lookup(std::string_view path, inode **ino, umode_t *mode);

// Position helpers.
loff_t no_llseek(file *filp, loff_t offset, int whence);
loff_t default_llseek(file *filp, loff_t offset, int whence);

}  // namespace kern
