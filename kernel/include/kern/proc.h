// The /proc tree: directories and files whose operations a driver supplies, reached by readers
// and writers through sys_open("/proc/...") and the other system calls (syscalls.h). Most files
// are sequence files (seq_file.h). Also the kernel's memory summary, si_meminfo.
//
// An entry's operations run only while the entry exists: remove_proc_entry waits for every call
// in progress on the entry's open files, then runs their release, after which those files answer
// reads and writes with -EIO. So a module can remove its entries in its exit function and be
// sure nothing of it runs afterwards; /proc files hold no module reference.
#pragma once

#include "kern/fs.h"
#include "kern/seq_file.h"
#include "kern/types.h"

namespace kern {

// Makes a directory under parent (null: the /proc root). Null when the name is empty, contains
// '/', is taken, or memory ran out.
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);

// Makes a file under parent (null: the root). mode without a file type means a regular file; a
// mode without permission bits means 0444. Null on the same failures as proc_mkdir, and when
// mode is not that of a regular file.
proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                 const file_operations *proc_fops, void *data);
inline proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent,
                                   const file_operations *proc_fops)
{
    return proc_create_data(name, mode, parent, proc_fops, nullptr);
}

// Removes the entry name of parent (null: the root), after the run-down described above.
// Removing a directory that still has entries warns in the log and makes them unreachable.
void remove_proc_entry(const char *name, proc_dir_entry *parent);

// The data given to proc_create_data, from the inode of an open /proc file.
void *PDE_DATA(const inode *ino);

// Memory summary. si_meminfo counts in pages: mem_unit is PAGE_SIZE.
struct sysinfo {
    long uptime = 0;
    unsigned long loads[3] = {};
    unsigned long totalram = 0;
    unsigned long freeram = 0;
    unsigned long sharedram = 0;
    unsigned long bufferram = 0;
    unsigned long totalswap = 0;
    unsigned long freeswap = 0;
    unsigned short procs = 0;
    unsigned short pad = 0;
    unsigned long totalhigh = 0;
    unsigned long freehigh = 0;
    unsigned int mem_unit = 0;
};

// Fills totalram, freeram, sharedram, bufferram, totalhigh, freehigh (pages) and mem_unit from
// the host, or from the figures a test has set.
void si_meminfo(sysinfo *val);
// Tests: si_meminfo reports these page counts from now on (mem_unit is forced to PAGE_SIZE);
// null goes back to the host's figures.
void set_meminfo(const sysinfo *val);

}  // namespace kern
