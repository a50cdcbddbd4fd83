// Sequence files: the kernel's way of producing the text of a /proc file record by record and
// handing it to readers in pieces of any size. Most users call single_open with one show
// function, which prints the whole text with seq_printf; the text is generated when a read
// starts at offset 0 and later reads continue in it.
//
// seq_printf formats like the kernel's printf (kernel_vsnprintf below), not like the C library's:
//   %p   a pointer as 16 lower-case hex digits, zero-padded, without "0x" (raw, as 4.9 prints it;
//        a null pointer prints "(null)" right-aligned in 16 characters); a given width replaces
//        the 16 and pads with spaces unless the 0 flag is given.
//   %pK  a pointer that may be hidden: printed raw when kptr_restrict is 0, or when it is 1 and
//        the reading task is privileged; otherwise printed as 16 zeros.
// Letters and digits that follow %p are consumed as the pointer's extension, as the kernel
// does; extensions other than K print the plain pointer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <mutex>

#include "kern/fs.h"
#include "kern/types.h"

namespace kern {

struct seq_file;

struct seq_operations {
    void *(*start)(seq_file *m, loff_t *pos) = nullptr;
    void (*stop)(seq_file *m, void *v) = nullptr;
    void *(*next)(seq_file *m, void *v, loff_t *pos) = nullptr;
    int (*show)(seq_file *m, void *v) = nullptr;
};

// show may return SEQ_SKIP to drop what it printed for the current record.
constexpr int SEQ_SKIP = 1;
#define SEQ_START_TOKEN (reinterpret_cast<void *>(1))

struct seq_file {
    char *buf = nullptr;
    size_t size = 0;       // size of buf
    size_t from = 0;       // start of the part of buf not yet read
    size_t count = 0;      // bytes in buf not yet read (count == size marks an overflow)
    loff_t index = 0;      // the record the iterator is at
    loff_t read_pos = 0;   // file position of buf + from
    std::mutex lock;
    const seq_operations *op = nullptr;
    void *private_data = nullptr;   // the kernel's m->private: the data given to single_open
    ::kern::file *file = nullptr;   // the open file
};

// Makes the file a sequence file (its private_data becomes the seq_file): 0 or -ENOMEM.
int seq_open(file *filp, const seq_operations *op);
int seq_release(inode *ino, file *filp);
ssize_t seq_read(file *filp, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(file *filp, loff_t offset, int whence);

// A sequence file of one record printed by show; m->private_data is data.
int single_open(file *filp, int (*show)(seq_file *m, void *v), void *data);
int single_release(inode *ino, file *filp);

void seq_printf(seq_file *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void seq_vprintf(seq_file *m, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
void seq_puts(seq_file *m, const char *s);
void seq_putc(seq_file *m, char c);
int seq_write(seq_file *m, const void *data, size_t len);
inline bool seq_has_overflowed(const seq_file *m) { return m->count == m->size; }

// Formats like vsnprintf with the kernel's %p and %pK (above): writes at most size bytes
// including the terminating NUL and returns the length the whole text would have.
int kernel_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
int kernel_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Who may see %pK pointers: the host-wide kptr_restrict setting (0 everyone, 1 privileged
// tasks only, 2 nobody; 1 at start) and whether the calling thread is privileged (as a task with
// CAP_SYSLOG; threads start unprivileged).
void set_kptr_restrict(int value);
int get_kptr_restrict();
void set_current_privileged(bool privileged);
bool current_privileged();

}  // namespace kern
