// Front end of the snapshot driver: the session's side of the volume. Binding to it, freeze and
// thaw, reads of its blocks (handed to its own driver, or through the submit thread), the waits
// and the flow control of copy-before-write, and the session's two threads.
#include <algorithm>
#include <atomic>
#include <cerrno>

#include "kern/err.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/sched.h"
#include "kern/time.h"
#include "zepctl_shell.h"
#include "zepctl_shell_internal.h"

namespace zepctl {

// ---- Binding to the volume, freeze and thaw ---------------------------------------------

int sess_needinit(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    return (!ctl->sess_targetdev || !ctl->sess_prq) ? 1 : 0;
}

namespace {

void set_targetdev(sess_ctl *ctl, kern::block_device *bdev)
{
    kern::spin_lock(&sess_lock);
    ctl->sess_targetdev = bdev;
    kern::spin_unlock(&sess_lock);
}

}  // namespace

int zep_bdget(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::block_device *bdev = kern::bdget(ctl->sess_dev);
    if (!bdev)
        return -ENODEV;
    int ret = kern::blkdev_get(bdev, kern::FMODE_READ, nullptr);
    if (ret)
        return ret;
    set_targetdev(ctl, bdev);
    s->sect_start = kern::get_start_sect(bdev);
    if (bdev->bd_part)
        s->sect_len = bdev->bd_part->nr_sects;
    else if (bdev->bd_disk)
        s->sect_len = kern::get_capacity(bdev->bd_disk);
    else
        s->sect_len = 0;
    s->zepbitmap_len = get_zepbitmap_len(s);
    return 0;
}

kern::block_device *begin_disk_read(sess_ctl *ctl)
{
    kern::spin_lock(&sess_lock);
    kern::block_device *bdev = ctl->sess_targetdev;
    if (bdev)
        ctl->sess_diskreads.fetch_add(1);
    kern::spin_unlock(&sess_lock);
    return bdev;
}

// The last read wakes the closing of the volume inside sess_sbiolock, so that the closer, which
// takes that lock once it saw no read left, never goes on (and later frees the session) while
// the wake-up still runs.
void end_disk_read(sess_ctl *ctl)
{
    unsigned long flags;
    kern::spin_lock_irqsave(&ctl->sess_sbiolock, flags);
    if (ctl->sess_diskreads.fetch_sub(1) == 1)
        kern::wake_up_all(&ctl->sess_diskread_wait);
    kern::spin_unlock_irqrestore(&ctl->sess_sbiolock, flags);
}

// Closes the volume once no read of it is in flight: a read that started before keeps its
// bios on the open device until they complete, and none starts after.
void zep_blkdev_put(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::block_device *bdev = ctl->sess_targetdev;
    set_targetdev(ctl, nullptr);
    wait_event(ctl->sess_diskread_wait, ctl->sess_diskreads.load() == 0);
    unsigned long flags;
    kern::spin_lock_irqsave(&ctl->sess_sbiolock, flags);
    kern::spin_unlock_irqrestore(&ctl->sess_sbiolock, flags);
    if (bdev)
        kern::blkdev_put(bdev, kern::FMODE_READ);
}

int zep_freeze_bdev(session *s)
{
    if (!s)
        return -1;
    if (s->nofreeze)
        return 0;
    sess_ctl *ctl = ctl_of(s);
    kern::printk("%s: Lock device [MAJOR:MINOR=%u:%u], rw_attr=%d\n", __func__,
                 dev_major(ctl->sess_dev), dev_minor(ctl->sess_dev),
                 kern::bdev_read_only(ctl->sess_targetdev) ? 1 : 0);
    kern::super_block *sb = kern::freeze_bdev(ctl->sess_targetdev);
    if (kern::IS_ERR(sb)) {
        ctl->sess_sb = nullptr;
        kern::printk("%s: Freeze block device failed.\n", __func__);
        return -1;
    }
    ctl->sess_sb = sb;
    return 0;
}

void zep_thaw_bdev(session *s)
{
    if (!s || s->nofreeze)
        return;
    sess_ctl *ctl = ctl_of(s);
    kern::thaw_bdev(ctl->sess_targetdev, ctl->sess_sb);
    ctl->sess_sb = nullptr;
    kern::printk("%s: Unlock device [MAJOR:MINOR=%u:%u], rw_attr=%d\n", __func__,
                 dev_major(ctl->sess_dev), dev_minor(ctl->sess_dev),
                 kern::bdev_read_only(ctl->sess_targetdev) ? 1 : 0);
}

// ---- Disk reads -------------------------------------------------------------------------

namespace {

// An idle session thread looks for work again this often.
constexpr long THREAD_IDLE_WAIT = 120L * kern::HZ;
// A reader of the snapshot waits this long in all for the agent to serve its request.
constexpr long AGENT_REQUEST_WAIT = 600L * kern::HZ;
// The agent counts as gone when it has not read the channel for this long.
constexpr unsigned long AGENT_ACTIVE_WINDOW = 30UL * kern::HZ;
// The drain speed is judged only over at least this long.
constexpr unsigned long DRAIN_MEASURE_MIN = 60UL * kern::HZ;

std::uint32_t block_pages(session *s, std::uint64_t start)
{
    const std::uint64_t sectors = std::min<std::uint64_t>(s->sect_len - start, SECTORS_PER_BLOCK);
    return static_cast<std::uint32_t>((sectors * SECTOR_SIZE + BU_PAGE_SIZE - 1) / BU_PAGE_SIZE);
}

// A read of the volume and its waiter: the completion, and a flag the waiter can poll without
// taking the completion's lock (which the completion routine needs).
struct disk_read_wait {
    kern::completion done;
    std::atomic<bool> ended{false};
};

void bio_end_io_func(kern::bio *bio)
{
    auto *w = static_cast<disk_read_wait *>(bio->bi_private);
    w->ended.store(true, std::memory_order_release);
    kern::complete(&w->done);
}

// How long a reader of the volume polls its read before it sleeps. A block read from a fast disk
// completes in a few tens of microseconds, about what it costs to put the reading thread to sleep
// and wake it again (a copy-before-write pays that on every first write), so the reader polls for
// that long first, as polled block I/O does; a slower read, or one the disk holds back, is waited
// for asleep. The wait for the completion comes last either way: it returns once the completion
// routine is done with it.
constexpr std::uint64_t DISK_READ_POLL_NS = 60000;

void wait_for_disk_read(disk_read_wait *w)
{
    const std::uint64_t deadline = kern::ktime_get_ns() + DISK_READ_POLL_NS;
    while (!w->ended.load(std::memory_order_acquire) && kern::ktime_get_ns() < deadline)
        kern::cpu_relax();
    kern::wait_for_completion(&w->done);
}

void free_bio(kern::bio *bio)
{
    kern::bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i) kern::__free_page(bv->bv_page);
    kern::bio_put(bio);
}

// The page for segment `index` of a read into unit bu: the unit's own page (lent to the bio with
// a reference of its own), or a fresh page past the unit's end.
kern::page *bio_page(zep_block_unit *bu, std::uint32_t index)
{
    if (index < bu->data_unit_cnt) {
        kern::get_page(bu->data[index].page_unit);
        return bu->data[index].page_unit;
    }
    return kern::alloc_page(kern::GFP_NOIO);
}

// A read bio of the volume into the pages of unit bu from page `from` on. When the queue refuses
// a page, *fit receives the number of pages it took.
kern::bio *new_bio(session *s, kern::block_device *bdev, std::uint64_t first, std::uint32_t pages, std::uint32_t *fit,
                   zep_block_unit *bu, std::uint32_t from)
{
    *fit = 0;
    const std::uint64_t sectors = std::min<std::uint64_t>(s->sect_len - first, std::uint64_t{pages} * SECTORS_PER_PAGE);
    const auto n = static_cast<std::uint32_t>((sectors * SECTOR_SIZE + BU_PAGE_SIZE - 1) / BU_PAGE_SIZE);
    kern::bio *bio = kern::bio_alloc_bioset(kern::GFP_NOIO, n, kern::fs_bio_set);
    if (!bio) {
        kern::printk("%s: Alloc bio failed, pages_cnt=%u, bio=%p\n", __func__, n, static_cast<void *>(bio));
        return nullptr;
    }
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = first;
    for (std::uint32_t i = 0; i < n; ++i) {
        kern::page *pg = bio_page(bu, from + i);
        if (!pg) {
            kern::printk("%s: Alloc page for bio failed, i=%u, pages_cnt=%u, bio=%p\n", __func__, i, n,
                         static_cast<void *>(bio));
            free_bio(bio);
            return nullptr;
        }
        if (kern::bio_add_page(bio, pg, BU_PAGE_SIZE, 0) != static_cast<int>(BU_PAGE_SIZE)) {
            if (i == 0)
                kern::printk("%s: Add page to bio failed, i=%u, pages_cnt=%u, page_size=%lu, bio=%p\n",
                             __func__, i, n, static_cast<unsigned long>(BU_PAGE_SIZE), static_cast<void *>(bio));
            *fit = i;
            kern::__free_page(pg);
            free_bio(bio);
            return nullptr;
        }
    }
    bio->bi_iter.bi_size = static_cast<unsigned>(sectors * SECTOR_SIZE);
    if (sectors % SECTORS_PER_PAGE)
        bio->bi_io_vec[n - 1].bv_len = static_cast<unsigned>(sectors % SECTORS_PER_PAGE) * SECTOR_SIZE;
    bio->bi_private = reinterpret_cast<void *>(~std::uintptr_t{0});
    return bio;
}

// Hands a read to the submit thread: the caller may be inside the volume's submission function,
// so it never submits the read itself. sess_submitsem is taken inside and dropped while it waits
// for the thread to take the previous read.
void submit_through_thread(session *s, kern::bio *bio)
{
    sess_ctl *ctl = ctl_of(s);
    kern::down(&ctl->sess_submitsem);
    while (ctl->bio_submit.load()) {
        kern::up(&ctl->sess_submitsem);
        wait_event(ctl->sess_submit_wait, ctl->bio_submit.load() == nullptr);
        kern::down(&ctl->sess_submitsem);
    }
    ctl->bio_submit = bio;
    kern::up(&ctl->sess_submitsem);
    if (kern::waitqueue_active(&ctl->sess_submit_wait))
        kern::wake_up_all(&ctl->sess_submit_wait);
}

// Hands a read to the volume. Where the block layer would lead it through our hook alone to the
// volume's own driver, the read goes to that driver's function at once, remapped onto the whole
// disk as the block layer remaps it: the caller may be inside the volume's submission function
// (a write being preserved), where a bio submitted through the block layer would only run once
// that function returned. Under any other chain of hooks, or on a queue being torn down (whose
// bios the block layer fails), the submit thread submits it.
void submit_read(session *s, kern::bio *bio)
{
    kern::block_device *bdev = bio->bi_bdev;
    kern::request_queue *q = kern::bdev_get_queue(bdev);
    kern::make_request_fn *fn = q ? own_fn_under_hook(q) : nullptr;
    if (!fn || kern::blk_queue_dying(q)) {
        submit_through_thread(s, bio);
        return;
    }
    kern::bio_set_op_attrs(bio, kern::REQ_OP_READ, 0);
    if (bdev != bdev->bd_contains) {
        bio->bi_iter.bi_sector += kern::get_start_sect(bdev);
        bio->bi_bdev = bdev->bd_contains;
    }
    fn(q, bio);
}

enum class read_result { done, failed, fewer_pages };

// Reads the block straight into the unit's pages, per_bio pages a bio, from the open volume.
read_result read_block_pages(session *s, kern::block_device *bdev, zep_block_unit *bu, std::uint32_t pages)
{
    sess_ctl *ctl = ctl_of(s);
    const std::uint32_t pages4dev = ctl->sess_pages4dev;
    if (pages4dev == 0)
        return read_result::failed;
    const std::uint32_t per_bio = std::min(pages4dev, pages);
    const std::uint32_t nbios = (pages + per_bio - 1) / per_bio;
    std::uint32_t p = 0;
    for (std::uint32_t k = 0; k < nbios; ++k) {
        std::uint32_t fit = 0;
        kern::bio *bio = new_bio(s, bdev, bu->start + std::uint64_t{SECTORS_PER_PAGE} * p, per_bio, &fit, bu, p);
        if (!bio) {
            if (fit == 0) {
                kern::printk("%s: newbio........failed.\n", "getdiskdata");
                return read_result::failed;
            }
            kern::printk("%s: Adjust the pages number for BIO from %u to %u.\n", "getdiskdata",
                         pages4dev, fit);
            ctl->sess_pages4dev = fit;
            return read_result::fewer_pages;
        }
        disk_read_wait wait;
        kern::init_completion(&wait.done);
        bio->bi_end_io = bio_end_io_func;
        bio->bi_private = &wait;
        submit_read(s, bio);
        wait_for_disk_read(&wait);
        if (bio->bi_error) {
            free_bio(bio);
            return read_result::failed;
        }
        for (std::uint32_t i = 0; i < bio->bi_vcnt && p + i < pages; ++i) {
            bu->data[p + i].data_len = bio->bi_io_vec[i].bv_len;
            bu->data[p + i].data_offset = bio->bi_io_vec[i].bv_offset;
        }
        p += bio->bi_vcnt;
        free_bio(bio);
    }
    return read_result::done;
}

// Reads the block from the volume while it stays open.
read_result read_block(session *s, zep_block_unit *bu, std::uint32_t pages)
{
    sess_ctl *ctl = ctl_of(s);
    kern::block_device *bdev = begin_disk_read(ctl);
    if (!bdev)
        return read_result::failed;
    read_result r;
    while ((r = read_block_pages(s, bdev, bu, pages)) == read_result::fewer_pages) {
    }
    end_disk_read(ctl);
    return r;
}

}  // namespace

// Reads one block of the volume into a unit that becomes bu_cache.
// sess_bitmaplock held on entry and return, dropped while it waits.
void *getdiskdata(session *s, std::uint64_t start)
{
    auto *cached = static_cast<zep_block_unit *>(s->bu_cache);
    if (cached && cached->start == start)
        return cached;
    s->bu_cache = nullptr;
    zepbitmap_spin_unlock(s);
    free_bu(cached);

    auto *bu = static_cast<zep_block_unit *>(new_bu(s, start));
    if (!bu) {
        zepbitmap_spin_lock(s);
        return nullptr;
    }
    if (read_block(s, bu, block_pages(s, start)) == read_result::failed) {
        free_bu(bu);
        zepbitmap_spin_lock(s);
        return nullptr;
    }
    bu->next = BU_UNLINKED;
    bu->start = start;
    zepbitmap_spin_lock(s);
    free_bu(s->bu_cache);
    s->bu_cache = bu;
    return bu;
}

// ---- Waits and flow control -------------------------------------------------------------

namespace {

bool service_stopped(session *s)
{
    return s->status != SESS_SNAPSHOT || gsnapshotstatus == 0 || ctl_of(s)->sess_stopping;
}

// Waits, with sess_requestlock dropped, until the slot reaches `wanted` or the snapshot stops
// being served; 600 s in all. Called without the lock; returns holding it: the ticks left, or -1.
long wait_request_status(session *s, kern::wait_queue_head_t &wq, std::uint32_t wanted)
{
    long remaining = AGENT_REQUEST_WAIT;
    for (;;) {
        zeprequest_spin_lock(s);
        if (service_stopped(s))
            return -1;
        if (s->core->request_status == wanted)
            return remaining;
        if (remaining <= 0)
            return -1;
        session_user user(s);
        zeprequest_spin_unlock(s);
        remaining = wait_event_timeout(wq, s->core->request_status == wanted || service_stopped(s), remaining);
    }
}

}  // namespace

int wait4read(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::cond_resched();
    {
        session_user user(s);
        wait_event_interruptible(ctl->sess_request_wait,
                                 s->core->request_status >= REQ_PENDING || s->core->flush_status != 0 ||
                                     s->bu_head.load() != nullptr || s->status == SESS_STOPPED ||
                                     ctl->sess_stopping);
    }
    if (kern::signal_pending(kern::current()))
        return -EINTR;
    return (s->status == SESS_STOPPED || ctl->sess_stopping) ? -EIO : 0;
}

long wait_bufferready(session *s) { return wait_request_status(s, ctl_of(s)->sess_buffer_wait, REQ_IDLE); }

long wait_dataready(session *s) { return wait_request_status(s, ctl_of(s)->sess_request_wait, REQ_DATA_READY); }

// Holds a copy-before-write back while the session queue is at its depth, until the agent drains
// it or the snapshot stops being served.
// sess_bitmaplock held on entry and return, dropped while it waits.
int wait_queueready(session *s)
{
    const std::int32_t depth = gbu_queue_depth;
    if (depth == 0)
        return 0;
    session_user user(s);
    if (s->bu_count < depth)
        return 0;
    for (;;) {
        if (kern::time_after(kern::jiffies, s->time_active + AGENT_ACTIVE_WINDOW)) {
            zepbitmap_spin_unlock(s);
            zep_set_snapshot_status(0);
            zepbitmap_spin_lock(s);
            kern::printk("%s: Zepagent is not active within %us\n", __func__, 30u);
        }
        if (service_stopped(s))
            return -1;
        zepbitmap_spin_unlock(s);
        kern::yield();
        zepbitmap_spin_lock(s);
        if (s->bu_count < gbu_queue_depth)
            return 0;
    }
}

int ready_to_backup(std::int32_t count)
{
    const std::int32_t pre = gbu_pre_queue_depth;
    return (pre == 0 || count < pre) ? 1 : 0;
}

int check_to_stop_backup(std::uint64_t bytes, unsigned long ticks)
{
    if (gsnapshotstatus == 0)
        return 1;
    const std::uint64_t throughput = gthroughput;
    if (throughput == 0 || ticks < DRAIN_MEASURE_MIN)
        return 0;
    if (throughput * ticks > bytes * kern::HZ) {
        const std::uint64_t speed = bytes * kern::HZ / static_cast<std::uint32_t>(ticks);
        zep_set_snapshot_status(0);
        kern::printk("%s: Write back speed %llu is slower than throughput: %llu(Unit:bytes/s)\n", __func__,
                     static_cast<unsigned long long>(speed), static_cast<unsigned long long>(throughput));
        return 1;
    }
    return 0;
}

// ---- The session's threads --------------------------------------------------------------

namespace {

int bio_submit_thread(void *data)
{
    auto *s = static_cast<session *>(data);
    sess_ctl *ctl = ctl_of(s);
    for (;;) {
        if (kern::bio *bio = ctl->bio_submit.exchange(nullptr)) {
            if (kern::waitqueue_active(&ctl->sess_submit_wait))
                kern::wake_up_all(&ctl->sess_submit_wait);
            kern::bio_set_op_attrs(bio, kern::REQ_OP_READ, 0);
            kern::submit_bio(bio);
            continue;
        }
        if (kern::kthread_should_stop())
            return 0;
        wait_event_interruptible_timeout(ctl->sess_submit_wait,
                                         ctl->bio_submit.load() != nullptr || kern::kthread_should_stop(),
                                         THREAD_IDLE_WAIT);
    }
}

snapbio *pop_snapbio(sess_ctl *ctl)
{
    unsigned long flags;
    kern::spin_lock_irqsave(&ctl->sess_sbiolock, flags);
    snapbio *sb = ctl->sess_sbio_head;
    if (sb) {
        ctl->sess_sbio_head = sb->next;
        if (!ctl->sess_sbio_head)
            ctl->sess_sbio_tail = nullptr;
    }
    kern::spin_unlock_irqrestore(&ctl->sess_sbiolock, flags);
    return sb;
}

bool sbio_pending(sess_ctl *ctl)
{
    unsigned long flags;
    kern::spin_lock_irqsave(&ctl->sess_sbiolock, flags);
    const bool pending = ctl->sess_sbio_head != nullptr;
    kern::spin_unlock_irqrestore(&ctl->sess_sbiolock, flags);
    return pending;
}

// Serves again, through the engine, the snapshot reads whose pass-through lost a race with a
// write. On stop it still serves what is queued, so no read is left without completion.
int bio_request_thread(void *data)
{
    auto *s = static_cast<session *>(data);
    sess_ctl *ctl = ctl_of(s);
    for (;;) {
        while (snapbio *sb = pop_snapbio(ctl)) {
            zepssbd_request_detail(sb->bio, 0);
            kern::kfree(sb);
        }
        if (kern::kthread_should_stop())
            return 0;
        wait_event_interruptible_timeout(ctl->sess_sbio_wait, sbio_pending(ctl) || kern::kthread_should_stop(),
                                         THREAD_IDLE_WAIT);
    }
}

kern::task_struct *start_thread(session *s, int (*fn)(void *))
{
    kern::task_struct *t = kern::kthread_create(fn, s, "zepsbiod");
    if (kern::IS_ERR(t))
        return nullptr;
    kern::wake_up_process(t);
    return t;
}

}  // namespace

int start_session_threads(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    ctl->sess_submit_task = start_thread(s, bio_submit_thread);
    if (!ctl->sess_submit_task) {
        kern::printk("%s: Failed to create submit thread for [MAJOR:MINOR=%u:%u]\n", "install_dev",
                     dev_major(ctl->sess_dev), dev_minor(ctl->sess_dev));
        return 1;
    }
    ctl->sess_request_task = start_thread(s, bio_request_thread);
    if (!ctl->sess_request_task) {
        kern::printk("%s: Failed to create request thread for [MAJOR:MINOR=%u:%u]\n", "install_dev",
                     dev_major(ctl->sess_dev), dev_minor(ctl->sess_dev));
        return 1;
    }
    return 0;
}

void stop_session_threads(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    if (ctl->sess_request_task) {
        kern::kthread_stop(ctl->sess_request_task);
        ctl->sess_request_task = nullptr;
    }
    if (ctl->sess_submit_task) {
        kern::kthread_stop(ctl->sess_submit_task);
        ctl->sess_submit_task = nullptr;
    }
}

}  // namespace zepctl
