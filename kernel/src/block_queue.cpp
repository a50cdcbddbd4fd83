// Request queues and bio submission: limits, reference counting, partition remapping, the
// per-thread list of nested submissions, and synchronous I/O helpers.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "kern/blkdev.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/sync.h"

namespace kern {

namespace {

// Bios submitted by this thread while it runs a submission function (current->bio_list).
thread_local bio_list *tl_bio_list = nullptr;

// Limits are read and written without a lock. Each access is atomic on its own, but relaxed order
// promises nothing about two fields seen together.
template <class T>
void store_limit(T *field, T value) { __atomic_store_n(field, value, __ATOMIC_RELAXED); }
template <class T>
T load_limit(const T *field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queues
// ---------------------------------------------------------------------------------------------

void blk_set_default_limits(queue_limits *lim)
{
    store_limit(&lim->max_segments, BLK_MAX_SEGMENTS);
    store_limit(&lim->max_segment_size, BLK_MAX_SEGMENT_SIZE);
    store_limit(&lim->max_hw_sectors, BLK_SAFE_MAX_SECTORS);
    store_limit(&lim->max_sectors, BLK_SAFE_MAX_SECTORS);
    store_limit(&lim->logical_block_size, static_cast<unsigned short>(512));
    store_limit(&lim->physical_block_size, 512u);
}

// Returns null when memory runs out. The object is built in kmalloc memory, so blk_put_queue has
// to run the destructor by hand and then kfree it; a plain delete would not match.
request_queue *blk_alloc_queue(gfp_t gfp_mask)
{
    void *mem = kmalloc(sizeof(request_queue), gfp_mask);
    if (!mem) return nullptr;
    auto *q = new (mem) request_queue;
    // The lock is reached through a pointer, which must be set before blk_queue_make_request or a
    // submission takes it.
    q->queue_lock = &q->__queue_lock;
    blk_set_default_limits(&q->limits);
    return q;
}

// Call this before setting limits: it ends by putting them all back to their defaults, so values
// set earlier are lost.
void blk_queue_make_request(request_queue *q, make_request_fn *mfn)
{
    blk_register_make_request_fn(mfn);
    spin_lock_irq(q->queue_lock);
    q->make_request_fn = mfn;
    // Kept apart from make_request_fn so that blk_queue_own_make_request_fn can still recognise
    // the driver's own function if the active one is replaced.
    q->own_make_request_fn = mfn;
    spin_unlock_irq(q->queue_lock);
    blk_set_default_limits(&q->limits);
}

// Takes a reference unless the queue is dying. The caller must already be keeping the queue's
// memory alive, since the flag is read from the queue itself.
bool blk_get_queue(request_queue *q)
{
    if (blk_queue_dying(q)) return false;
    q->refcount.fetch_add(1);
    return true;
}

void blk_put_queue(request_queue *q)
{
    if (!q) return;
    int left = q->refcount.fetch_sub(1) - 1;
    if (left == 0) {
        q->~request_queue();
        kfree(q);
    } else if (left < 0) {
        printk(KERN_ERR "blk_put_queue: queue %p put once too often\n", static_cast<void *>(q));
    }
}

// Enters the queue for one submission; false when it is dying.
static bool blk_queue_enter(request_queue *q)
{
    std::lock_guard<std::mutex> g(q->usage_lock);
    if (blk_queue_dying(q)) return false;
    q->usage++;
    return true;
}

static void blk_queue_exit(request_queue *q)
{
    std::lock_guard<std::mutex> g(q->usage_lock);
    if (--q->usage == 0) q->usage_cv.notify_all();
}

// Setting the dying flag under usage_lock closes the gap with blk_queue_enter: a submission is
// either already counted, and waited for here, or sees the flag and is refused. Calling this from
// the queue's own submission function would wait forever, as that call holds a usage count. One
// reference is dropped at the end; others may keep the memory alive.
void blk_cleanup_queue(request_queue *q)
{
    might_sleep();
    {
        std::unique_lock<std::mutex> lk(q->usage_lock);
        q->queue_flags.fetch_or(1UL << QUEUE_FLAG_DYING);
        q->usage_cv.wait(lk, [q] { return q->usage == 0; });
        q->queue_flags.fetch_or(1UL << QUEUE_FLAG_DEAD);
    }
    blk_put_queue(q);
}

void blk_queue_max_hw_sectors(request_queue *q, unsigned int max_hw_sectors)
{
    // The limit must cover at least one page, 8 sectors: 7 gives 3584 bytes and is raised to 8.
    // The 64-bit cast matters for large values, as 0x800000 sectors shifted by 9 would wrap to 0
    // in 32 bits and look too small.
    if ((static_cast<u64>(max_hw_sectors) << SECTOR_SHIFT) < PAGE_SIZE) {
        max_hw_sectors = 1u << (PAGE_SHIFT - SECTOR_SHIFT);
        printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_hw_sectors);
    }
    store_limit(&q->limits.max_hw_sectors, max_hw_sectors);
    store_limit(&q->limits.max_sectors, std::min(max_hw_sectors, BLK_DEF_MAX_SECTORS));
}

void blk_queue_max_segments(request_queue *q, unsigned short max_segments)
{
    if (!max_segments) {
        max_segments = 1;
        printk(KERN_INFO "%s: set to minimum %d\n", __func__, max_segments);
    }
    store_limit(&q->limits.max_segments, max_segments);
}

void blk_queue_max_segment_size(request_queue *q, unsigned int max_size)
{
    if (max_size < PAGE_SIZE) {
        max_size = PAGE_SIZE;
        printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_size);
    }
    store_limit(&q->limits.max_segment_size, max_size);
}

void blk_queue_logical_block_size(request_queue *q, unsigned short size)
{
    store_limit(&q->limits.logical_block_size, size);
    // The physical size may not be below the logical one: with 512 physical, a logical size of
    // 4096 raises both to 4096. Lowering the logical size later leaves the physical size as it is.
    if (load_limit(&q->limits.physical_block_size) < size) store_limit(&q->limits.physical_block_size, static_cast<unsigned int>(size));
}

void blk_queue_physical_block_size(request_queue *q, unsigned int size)
{
    unsigned int logical = load_limit(&q->limits.logical_block_size);
    store_limit(&q->limits.physical_block_size, size < logical ? logical : size);
}

// ---------------------------------------------------------------------------------------------
// Submission
// ---------------------------------------------------------------------------------------------

static void handle_bad_sector(bio *b)
{
    char name[BDEVNAME_SIZE];
    printk(KERN_INFO "attempt to access beyond end of device\n");
    printk(KERN_INFO "%s: rw=%u, want=%llu, limit=%llu\n", bdevname(b->bi_bdev, name), b->bi_opf,
           static_cast<unsigned long long>(bio_end_sector(b)),
           static_cast<unsigned long long>(bdev_nr_sectors(b->bi_bdev)));
}

// True when the bio reaches beyond the end of its device (a device of size 0 is not checked).
static bool bio_check_eod(bio *b, unsigned int nr_sectors)
{
    if (!nr_sectors) return false;
    sector_t maxsector = bdev_nr_sectors(b->bi_bdev);
    if (!maxsector) return false;
    sector_t sector = b->bi_iter.bi_sector;
    // Written with a subtraction because sector + nr_sectors could overflow. With 100 sectors and
    // a bio of 8, start 92 passes (100 - 8 is not below 92) and start 93 fails. The first test
    // keeps the subtraction from going below zero.
    if (maxsector < nr_sectors || maxsector - nr_sectors < sector) {
        handle_bad_sector(b);
        return true;
    }
    return false;
}

// A bio for a partition goes to the whole disk, its sectors shifted by the partition's start.
static void blk_partition_remap(bio *b)
{
    block_device *bdev = b->bi_bdev;
    // For a partition starting at sector 2048, sector 10 becomes 2058 on the whole disk. The bio
    // then names the whole disk, so passing it through here again does not shift it twice. A bio
    // without sectors keeps its partition.
    if (bio_sectors(b) && bdev != bdev->bd_contains) {
        b->bi_iter.bi_sector += bdev->bd_part->start_sect;
        b->bi_bdev = bdev->bd_contains;
    }
}

// On false the bio has already been completed with its error, so the caller must not touch it
// again.
static bool generic_make_request_checks(bio *b)
{
    int err = -EIO;
    block_device *bdev = b->bi_bdev;
    if (!bdev || !bdev->bd_disk || !bdev->bd_part || !bdev->bd_contains || !bdev->bd_disk->queue) {
        printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
               bdev ? "(not open)" : "(null)", static_cast<unsigned long long>(b->bi_iter.bi_sector));
        goto end_io;
    }
    {
        unsigned int nr_sectors = bio_sectors(b);
        if (bio_check_eod(b, nr_sectors)) goto end_io;
        blk_partition_remap(b);
        // The first check used the partition's size; after the remap this one uses the whole
        // disk's, which catches a partition that reaches past the end of its disk.
        if (bio_check_eod(b, nr_sectors)) goto end_io;
    }
    switch (bio_op(b)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_SAME:
        err = -EOPNOTSUPP;
        goto end_io;
    default:
        break;
    }
    return true;

end_io:
    b->bi_error = err;
    bio_endio(b);
    return false;
}

// Only the outermost call on a thread runs submission functions. Nested calls just queue their
// bio, so stacked drivers use a loop instead of ever deeper recursion.
blk_qc_t generic_make_request(bio *b)
{
    blk_qc_t ret = BLK_QC_T_NONE;
    if (!generic_make_request_checks(b)) return ret;

    // Inside a submission function already: run it after that function has returned.
    if (tl_bio_list) {
        // A submission function must not wait for a bio it submits here: the loop that would run
        // it is further up the same stack.
        bio_list_add(tl_bio_list, b);
        return ret;
    }

    bio_list on_stack;
    tl_bio_list = &on_stack;
    do {
        // Looked up afresh on each round, because a queued bio may be for a different device than
        // the one before.
        request_queue *q = bdev_get_queue(b->bi_bdev);
        if (blk_queue_enter(q)) {
            spin_lock_irq(q->queue_lock);
            // The function is read under queue_lock, which blk_queue_make_request holds to change
            // it, but called after the unlock so that the driver does not run with the spinlock
            // held.
            make_request_fn *fn = q->make_request_fn;
            spin_unlock_irq(q->queue_lock);
            if (fn)
                ret = fn(q, b);
            else
                bio_io_error(b);
            blk_queue_exit(q);
            b = bio_list_pop(&on_stack);
        } else {
            bio *next = bio_list_pop(&on_stack);
            bio_io_error(b);
            b = next;
        }
    } while (b);
    // The list lives in this stack frame; leaving the pointer set would make the thread's next
    // submission add to a dead list.
    tl_bio_list = nullptr;
    return ret;
}

namespace {
struct submit_bio_ret {
    completion event;
    int error = 0;
};

void submit_bio_wait_endio(bio *b)
{
    auto *ret = static_cast<submit_bio_ret *>(b->bi_private);
    // The error is stored before complete(), since the waiter may return and its stack frame
    // vanish as soon as it is woken.
    ret->error = b->bi_error;
    complete(&ret->event);
}
}  // namespace

// How long submit_bio_wait polls for its completion before it sleeps.
constexpr auto SYNC_WAIT_POLL = std::chrono::microseconds(30);

// Takes over the bio's bi_private and bi_end_io, so the caller cannot use them. The result lives
// on this stack, which is why the function has no way out before completion. The bio is still the
// caller's to put.
int submit_bio_wait(bio *b)
{
    submit_bio_ret ret;
    init_completion(&ret.event);
    b->bi_private = &ret;
    b->bi_end_io = submit_bio_wait_endio;
    b->bi_opf |= REQ_SYNC;
    submit_bio(b);
    // A fast device completes within a few microseconds: the submitter polls that long before it
    // sleeps, and is spared a wake-up (the block layer's hybrid polling of synchronous I/O).
    const auto end = std::chrono::steady_clock::now() + SYNC_WAIT_POLL;
    while (std::chrono::steady_clock::now() < end) {
        if (try_wait_for_completion(&ret.event)) return ret.error;
        std::this_thread::yield();
    }
    wait_for_completion(&ret.event);
    return ret.error;
}

// Splits the buffer into bios of at most BIO_MAX_PAGES pages and waits for each in turn, copying
// through freshly allocated pages. For 6144 bytes it adds chunks of 4096 and 2048 and moves 12
// sectors. A length of 0 succeeds without I/O. If a later bio fails, the earlier ones have already
// taken effect.
int blkdev_rw_sync(block_device *bdev, unsigned int op, sector_t sector, void *buf, std::size_t len, unsigned int op_flags)
{
    if (len % 512 || (op != REQ_OP_READ && op != REQ_OP_WRITE)) return -EINVAL;
    char *p = static_cast<char *>(buf);
    while (len) {
        std::size_t want_pages = std::min<std::size_t>(BIO_MAX_PAGES, (len + PAGE_SIZE - 1) / PAGE_SIZE);
        bio *b = bio_alloc(GFP_KERNEL, static_cast<unsigned int>(want_pages));
        if (!b) return -ENOMEM;
        b->bi_bdev = bdev;
        b->bi_iter.bi_sector = sector;
        bio_set_op_attrs(b, op, op_flags);

        std::vector<page *> pages;
        std::size_t done = 0;
        int err = 0;
        while (done < len && pages.size() < want_pages) {
            unsigned int chunk = static_cast<unsigned int>(std::min<std::size_t>(PAGE_SIZE, len - done));
            page *pg = alloc_page(GFP_KERNEL);
            if (!pg) {
                err = -ENOMEM;
                break;
            }
            if (op == REQ_OP_WRITE) std::memcpy(page_address(pg), p + done, chunk);
            if (bio_add_page(b, pg, chunk, 0) != static_cast<int>(chunk)) {
                put_page(pg);
                // A full bio is not an error: what was added so far is submitted, and the outer
                // loop carries on with the rest.
                break;
            }
            pages.push_back(pg);
            done += chunk;
        }
        // Without this, a bio that accepts no page would leave len unchanged and the outer loop
        // would never end.
        if (!err && pages.empty()) err = -EIO;
        if (!err) err = submit_bio_wait(b);
        if (!err && op == REQ_OP_READ) {
            std::size_t off = 0;
            for (page *pg : pages) {
                std::size_t chunk = std::min<std::size_t>(PAGE_SIZE, done - off);
                std::memcpy(p + off, page_address(pg), chunk);
                off += chunk;
            }
        }
        // The pages can go only now, after the wait and the copy-out; before that the device may
        // still be using them.
        for (page *pg : pages) put_page(pg);
        bio_put(b);
        if (err) return err;
        sector += done >> SECTOR_SHIFT;
        p += done;
        len -= done;
    }
    return 0;
}

// The bio has no pages, so the size checks and the partition remap pass it by, and a flush sent to
// a partition still names that partition when it reaches the driver.
int blkdev_issue_flush(block_device *bdev)
{
    bio *b = bio_alloc(GFP_KERNEL, 0);
    if (!b) return -ENOMEM;
    b->bi_bdev = bdev;
    bio_set_op_attrs(b, REQ_OP_FLUSH, WRITE_FLUSH);
    int err = submit_bio_wait(b);
    bio_put(b);
    return err;
}

}  // namespace kern
