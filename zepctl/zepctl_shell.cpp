// Front end of the snapshot driver, its spine: the module-wide values, module load and unload,
// the services the engine calls and the block units. The other concerns live beside it:
// zepctl_shell_session (sessions), _ioctl (the control device), _hook (the request-function hook
// and the hand-over from the restore driver), _ssbd (the snapshot block device) and _disk (the
// volume, disk reads, waits and the session's threads).
#include "zepctl_shell.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>

#include "kern/err.h"
#include "kern/fs.h"
#include "kern/mm.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "kern/uaccess.h"
#include "zepctl_proc.h"
#include "zepctl_shell_internal.h"

namespace zepctl {

// ---- Module-wide values -----------------------------------------------------------------

std::atomic<std::int32_t> gbu_queue_depth{0};
std::atomic<std::int32_t> gbu_pre_queue_depth{0};
std::atomic<std::uint64_t> gthroughput{0};
std::atomic<std::int32_t> gsnapshotstatus{1};
std::atomic<std::int32_t> g_bu_count{0};
std::atomic<std::uint32_t> zepssbd_major{0};
std::atomic<std::uint32_t> zepctl_major{0};
session *g_sess_head = nullptr;
kern::spinlock_t sess_lock;
kern::module zepctl_module{.name = "zepctl",
                           .init = zepctl_init,
                           .exit = zepctl_exit,
                           .version = ZEPCTL_VERSION,
                           .description = "Norvane LinuxZEP Snapshot and ChangeTracking driver"};
std::atomic<std::uint64_t> g_autorecovery_address{0};

namespace {

kern::gfp_t to_gfp(zep_gfp gfp)
{
    switch (gfp) {
    case ZEP_GFP_ATOMIC: return kern::GFP_ATOMIC;
    case ZEP_GFP_NOIO: return kern::GFP_NOIO;
    case ZEP_GFP_KERNEL: break;
    }
    return kern::GFP_KERNEL;
}

}  // namespace

// ---- Services for the engine ------------------------------------------------------------

void zepbitmap_spin_lock(session *s) { kern::spin_lock(&ctl_of(s)->sess_bitmaplock); }
void zepbitmap_spin_unlock(session *s) { kern::spin_unlock(&ctl_of(s)->sess_bitmaplock); }
void zeprequest_spin_lock(session *s) { kern::spin_lock(&ctl_of(s)->sess_requestlock); }
void zeprequest_spin_unlock(session *s) { kern::spin_unlock(&ctl_of(s)->sess_requestlock); }

void zep_atomic_inc(zep_atomic_t *v) { v->fetch_add(1); }
void zep_atomic_dec(zep_atomic_t *v) { v->fetch_sub(1); }
void zep_atomic_set(zep_atomic_t *v, std::int32_t value) { v->store(value); }
void zepbitmap_atomic_inc(session *s) { kern::atomic_inc(&ctl_of(s)->sess_cnt4bitmap); }
void zepbitmap_atomic_dec(session *s) { kern::atomic_dec(&ctl_of(s)->sess_cnt4bitmap); }

void zep_down(session *s) { kern::down(&ctl_of(s)->sess_sem); }
void zep_up(session *s) { kern::up(&ctl_of(s)->sess_sem); }

int zep_get_ssbd_refcnt(session *s) { return kern::atomic_read(&ctl_of(s)->sess_bd_usercnt); }
// Stopping the service ends at once, on every session, the waits of snapshot readers for the
// agent (no spin lock held: sess_lock is taken inside).
void zep_set_snapshot_status(std::int32_t value)
{
    gsnapshotstatus = value;
    if (value != 0)
        return;
    kern::spin_lock(&sess_lock);
    for (session *s = g_sess_head; s; s = s->next) {
        kern::wake_up_all(&ctl_of(s)->sess_request_wait);
        kern::wake_up_all(&ctl_of(s)->sess_buffer_wait);
    }
    kern::spin_unlock(&sess_lock);
}
void zep_set_mb(zep_status_t *word, std::uint32_t value) { word->exchange(value); }

void *zep_vmalloc(std::uint32_t size) { return kern::vmalloc(size); }
void zep_vfree(void *p) { kern::vfree(p); }
void *zep_kmalloc(std::size_t size, zep_gfp gfp) { return kern::kmalloc(size, to_gfp(gfp)); }
void zep_kfree(void *p) { kern::kfree(p); }
void zep_memcpy(void *to, const void *from, std::int32_t len) { std::memcpy(to, from, static_cast<std::size_t>(len)); }
void zep_memset(void *p, int c, std::int32_t len) { std::memset(p, c, static_cast<std::size_t>(len)); }

unsigned long zep_copy_from_user(void *to, const void *ufrom, unsigned long n)
{
    return kern::copy_from_user(to, ufrom, n);
}

unsigned long zep_copy_to_user(void *uto, const void *from, unsigned long n)
{
    return kern::copy_to_user(uto, from, n);
}

void *zep_kmap_atomic(kern::page *pg) { return kern::kmap_atomic(pg); }
void zep_kunmap_atomic(void *addr) { kern::kunmap_atomic(addr); }
void *zep_kmap(kern::page *pg) { return kern::kmap(pg); }
void zep_kunmap(kern::page *pg) { kern::kunmap(pg); }

void zep_seq_printf(void *seq, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    kern::seq_vprintf(static_cast<kern::seq_file *>(seq), fmt, args);
    va_end(args);
}

void zep_sess_shell_procinfo_show(kern::seq_file *m, session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::seq_printf(m, "%-20s:%8u%8u\n", "dev(major,minor)", dev_major(ctl->sess_dev), dev_minor(ctl->sess_dev));
    kern::seq_printf(m, "%-20s:%16u\n", "sess_usercnt", static_cast<unsigned>(kern::atomic_read(&ctl->sess_usercnt)));
    kern::seq_printf(m, "%-20s:%16u\n", "pid_work", static_cast<unsigned>(ctl->pid_work));
    kern::seq_printf(m, "%-20s:%16u\n", "pid_monitor", static_cast<unsigned>(ctl->pid_monitor));
}

int zep_waitqueue_active(session *s) { return kern::waitqueue_active(&ctl_of(s)->sess_request_wait) ? 1 : 0; }
void zep_wake_up_all(session *s) { kern::wake_up_all(&ctl_of(s)->sess_request_wait); }
int zep_waitqueue_active_buf(session *s) { return kern::waitqueue_active(&ctl_of(s)->sess_buffer_wait) ? 1 : 0; }
// Every reader waiting for the slot re-checks it; the first to find it idle takes it.
void zep_wake_up_buf(session *s) { kern::wake_up_all(&ctl_of(s)->sess_buffer_wait); }

// Takes sess_bitmaplock and returns holding it once no copy runs with the lock dropped (beyond
// the caller's own `mine`); the lock is dropped while it waits.
void wait4request(session *s) { wait4request_except(s, 0); }

void wait4request_except(session *s, int mine)
{
    sess_ctl *ctl = ctl_of(s);
    zepbitmap_spin_lock(s);
    while (kern::atomic_read(&ctl->sess_cnt4bitmap) > 1 + mine) {
        zepbitmap_spin_unlock(s);
        kern::yield();
        zepbitmap_spin_lock(s);
    }
}

// ---- Block units ------------------------------------------------------------------------

namespace {

// Pages of freed units, kept for the next units (under unit_pool_lock, a leaf). A unit takes 16
// pages, each a page allocation and, on memory the process has not touched yet, page faults when
// the disk read fills it; copy-before-write and the agent's drain make and free one unit per
// block. The pool keeps pages only while a session exists, at most as many units' worth as the
// queue depth allows (UNIT_POOL_MAX_UNITS without one), and is emptied with the last session, so
// a driver with no session holds none. The record and page array of a unit are allocated each
// time: every new_bu can still fail for lack of memory.
constexpr std::uint32_t PAGES_PER_UNIT = SECTORS_PER_BLOCK * SECTOR_SIZE / BU_PAGE_SIZE;
constexpr std::uint32_t UNIT_POOL_MAX_UNITS = 256;
constexpr std::uint32_t UNIT_POOL_MAX_PAGES = UNIT_POOL_MAX_UNITS * PAGES_PER_UNIT;

kern::spinlock_t unit_pool_lock;
kern::page *unit_pool[UNIT_POOL_MAX_PAGES];
std::uint32_t unit_pool_count;
std::uint32_t unit_pool_sessions;   // sessions allocated and not yet freed

std::uint32_t unit_pool_limit()
{
    const std::int32_t depth = gbu_queue_depth;
    if (depth > 0 && static_cast<std::uint32_t>(depth) < UNIT_POOL_MAX_UNITS)
        return static_cast<std::uint32_t>(depth) * PAGES_PER_UNIT;
    return UNIT_POOL_MAX_PAGES;
}

// Fills pages[0 .. n) from the pool as far as it goes; returns how many it filled. The pages of
// a freed unit leave the pool in the order the unit had them: pages allocated one after another
// mostly lie in address order, which a copy of the whole unit walks faster.
std::uint32_t unit_pool_take(kern::page **pages, std::uint32_t n)
{
    kern::spin_lock(&unit_pool_lock);
    const std::uint32_t got = std::min(n, unit_pool_count);
    unit_pool_count -= got;
    for (std::uint32_t i = 0; i < got; ++i)
        pages[i] = unit_pool[unit_pool_count + i];
    kern::spin_unlock(&unit_pool_lock);
    return got;
}

// Keeps the pages of a unit being freed, or frees them. A page some bio still holds is only
// released by the unit.
void unit_pool_give(const data_unit *data, std::uint32_t n)
{
    std::uint32_t i = 0;
    kern::spin_lock(&unit_pool_lock);
    if (unit_pool_sessions) {
        const std::uint32_t limit = unit_pool_limit();
        for (; i < n && unit_pool_count < limit; ++i) {
            kern::page *pg = data[i].page_unit;
            if (kern::page_count(pg) != 1)
                break;
            unit_pool[unit_pool_count++] = pg;
        }
    }
    kern::spin_unlock(&unit_pool_lock);
    for (; i < n; ++i)
        kern::__free_page(data[i].page_unit);
}

void release_bu_memory(zep_block_unit *bu)
{
    if (bu->data) {
        unit_pool_give(bu->data, bu->data_unit_cnt);
        kern::kfree(bu->data);
    }
    kern::kfree(bu);
}

}  // namespace

// A session is allocated: freed units' pages may be kept from now on.
void unit_pool_session_added()
{
    kern::spin_lock(&unit_pool_lock);
    unit_pool_sessions++;
    kern::spin_unlock(&unit_pool_lock);
}

// A session is freed; with the last one the pool gives its pages back.
void unit_pool_session_removed()
{
    kern::page *drop[64];
    kern::spin_lock(&unit_pool_lock);
    unit_pool_sessions--;
    for (;;) {
        std::uint32_t n = 0;
        while (unit_pool_sessions == 0 && unit_pool_count && n < std::size(drop))
            drop[n++] = unit_pool[--unit_pool_count];
        kern::spin_unlock(&unit_pool_lock);
        if (n == 0)
            return;
        for (std::uint32_t i = 0; i < n; ++i)
            kern::__free_page(drop[i]);
        kern::spin_lock(&unit_pool_lock);
    }
}

void *new_bu(session *s, std::uint64_t start)
{
    const std::uint64_t sectors = std::min<std::uint64_t>(s->sect_len - start, SECTORS_PER_BLOCK);
    const auto pages = static_cast<std::uint32_t>((sectors * SECTOR_SIZE + BU_PAGE_SIZE - 1) / BU_PAGE_SIZE);
    auto *bu = static_cast<zep_block_unit *>(kern::kzalloc(sizeof(zep_block_unit), kern::GFP_NOIO));
    if (!bu)
        return nullptr;
    bu->data = static_cast<data_unit *>(kern::kcalloc(pages, sizeof(data_unit), kern::GFP_NOIO));
    if (!bu->data) {
        release_bu_memory(bu);
        return nullptr;
    }
    kern::page *pooled[PAGES_PER_UNIT];
    const std::uint32_t from_pool = unit_pool_take(pooled, std::min(pages, PAGES_PER_UNIT));
    for (std::uint32_t i = 0; i < pages; ++i) {
        kern::page *pg = i < from_pool ? pooled[i] : kern::alloc_page(kern::GFP_NOIO);
        if (!pg) {
            release_bu_memory(bu);
            return nullptr;
        }
        bu->data[i] = data_unit{pg, BU_PAGE_SIZE, 0};
        bu->data_unit_cnt++;
    }
    bu->start = start;
    bu->next = BU_UNLINKED;
    bu->number = 0;
    g_bu_count++;
    return bu;
}

void free_bu(void *unit)
{
    if (!unit)
        return;
    release_bu_memory(static_cast<zep_block_unit *>(unit));
    g_bu_count--;
}

// ---- Module load and unload -------------------------------------------------------------

void zep_init_module_values()
{
    gbu_queue_depth = 0;
    gbu_pre_queue_depth = 0;
    gthroughput = 0;
    gsnapshotstatus = 1;
    g_autorecovery_address = 0;
}

int zepctl_init()
{
    kern::printk("%s: Zep driver version %s\n", __func__, ZEPCTL_VERSION);
    zep_init_module_values();
    const int cmajor = kern::__register_chrdev(0, 0, 256, "zepctl", &zepctl_ops);
    if (cmajor < 0)
        return cmajor;
    const int bmajor = kern::register_blkdev(0, "zepssbd");
    if (bmajor < 0) {
        kern::__unregister_chrdev(static_cast<unsigned>(cmajor), 0, 256, "zepctl");
        return bmajor;
    }
    zepctl_major = static_cast<std::uint32_t>(cmajor);
    zepssbd_major = static_cast<std::uint32_t>(bmajor);
    g_sess_head = nullptr;
    kern::spin_lock_init(&sess_lock);
    zep_proc_interface_init("backup");
    return 0;
}

// Destroys every session left (no handle and no snapshot device can be open), then
// unregisters what loading registered.
void zepctl_exit()
{
    zep_proc_interface_exit("backup");
    for (;;) {
        kern::spin_lock(&sess_lock);
        session *s = g_sess_head;
        kern::spin_unlock(&sess_lock);
        if (!s)
            break;
        wake_all_waiters(ctl_of(s));
        zep_down(s);
        stop_session(s);
        _destroy_session(s);
    }
    release_kept_queues();
    kern::spin_lock(&chg_mk_fn_lck);
    kern::vfree(g_devqueues);
    g_devqueues = nullptr;
    g_devqueues_count = 0;
    kern::spin_unlock(&chg_mk_fn_lck);
    kern::__unregister_chrdev(zepctl_major, 0, 256, "zepctl");
    kern::unregister_blkdev(zepssbd_major, "zepssbd");
    zepctl_major = 0;
    zepssbd_major = 0;
}

}  // namespace zepctl
