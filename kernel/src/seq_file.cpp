// Sequence files: records generated into a buffer and handed to readers in pieces, single_open,
// and the seq_printf family.

#include "kern/seq_file.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "kern/err.h"
#include "kern/mm.h"
#include "kern/uaccess.h"

namespace kern {

namespace {

// A full buffer is the overflow mark: writers accept data only while count stays below size, so
// count equal to size can only mean that something did not fit.
void seq_set_overflow(seq_file *m) { m->count = m->size; }

void seq_reset(seq_file *m)
{
    // Only the reading position is cleared. The buffer and its size stay, so a buffer that has
    // grown for a long record is used again.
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
        // The operations work on a copy of the index. m->index moves only after a record has been
        // produced, so a retry or a later call after an error begins at the same record.
        loff_t pos = m->index;
        void *p = m->op->start(m, &pos);
        if (!p || IS_ERR(p)) {
            // stop() runs after every start(), even one that returned null or an error, so it must
            // accept both as its argument.
            m->op->stop(m, p);
            return p ? static_cast<int>(PTR_ERR(p)) : 1;
        }
        int err = m->op->show(m, p);
        if (err < 0) {
            m->op->stop(m, p);
            m->count = 0;
            return err;
        }
        // The text is incomplete, so the buffer is doubled and the whole record is printed again.
        // With 4096-byte pages, a 5000-byte record overflows once and then fits in 8192. show()
        // must therefore tolerate being called several times for one record.
        if (seq_has_overflowed(m)) {
            m->op->stop(m, p);
            kfree(m->buf);
            m->size *= 2;
            m->buf = static_cast<char *>(kmalloc(m->size, GFP_KERNEL));
            if (!m->buf) {
                // With buf null and size 0, the next call starts over with a one-page buffer.
                m->size = 0;
                m->count = 0;
                return -ENOMEM;
            }
            continue;
        }
        if (err > 0)   // SEQ_SKIP
            m->count = 0;
        // next() comes before stop() so that whatever start() acquired is still held while the
        // iterator advances.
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
    // Records have no stored offsets, so a position is found only by printing from the first
    // record. With 10-byte records and offset 25, two are consumed whole and the third is left
    // with from 5 and count 5.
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
    // Set even when the records ended before offset; a following read then finds no more records
    // and returns 0.
    m->read_pos = offset;
    return 0;
}

// Position 0 yields the one record. single_next moves the position to 1, so the following start
// reports the end.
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
        // Resetting also drops unread text left in the buffer by an earlier read.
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
            // The new record may be empty or skipped, so count is tested again before copying.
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
    // An error after some bytes were copied is not returned: the caller gets the short count.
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
    // A seek to the place already reached keeps the buffered text and regenerates nothing.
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
    // The table is allocated per open because show differs between callers; single_release frees
    // it.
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
    // The table pointer is fetched first, because seq_release frees the seq_file that holds it.
    const seq_operations *op = static_cast<seq_file *>(filp->private_data)->op;
    int err = seq_release(ino, filp);
    kfree(op);
    return err;
}

void seq_vprintf(seq_file *m, const char *fmt, va_list args)
{
    if (m->count < m->size) {
        int len = kernel_vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
        // The sum must stay strictly below size. With size 4096 and count 4090, 5 characters fit,
        // while 6 would reach 4096 and count as overflow.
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

}  // namespace kern
