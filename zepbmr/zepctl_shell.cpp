// Front end of the live-restore driver, its spine: the module-wide values, the services the
// engine calls and the block units. The other concerns live beside it: zepctl_shell_session
// (sessions and the agent's waits) and _disk (the volume, disk reads, the requests that wait for
// the agent, and the copies of units into bios and user memory).
#include <cstdarg>
#include <cstring>
#include <new>
#include <utility>

#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/uaccess.h"
#include "zepbmr/zepctl_shell.h"

namespace zepbmr {

// ---- Module-wide values -----------------------------------------------------------------

std::atomic<std::int32_t> g_autorecovery{-1};
session *g_sess_head = nullptr;
kern::spinlock_t sess_lock;

// ---- Services for the engine ------------------------------------------------------------

void zepbitmap_lock(session *s, int lock)
{
    // A nonzero lock takes the spin lock and 0 releases it, so each caller must pair the two calls
    // on every path and must not sleep in between.
    if (lock)
        kern::spin_lock(&ctl_of(s)->sess_bitmaplock);
    else
        kern::spin_unlock(&ctl_of(s)->sess_bitmaplock);
}

namespace {

// The release must pass the same write value as the acquire, since it alone decides whether the
// reader or the writer side is let go.
void list_rwlock(kern::rwlock_t *l, int write, int lock)
{
    if (write)
        lock ? kern::write_lock(l) : kern::write_unlock(l);
    else
        lock ? kern::read_lock(l) : kern::read_unlock(l);
}

}  // namespace

void zepcache_rwlock(session *s, int write, int lock) { list_rwlock(&ctl_of(s)->sess_cachelock, write, lock); }
void zeprequest_rwlock(session *s, int write, int lock) { list_rwlock(&ctl_of(s)->sess_requestlock, write, lock); }
void zepwrite_rwlock(session *s, int write, int lock) { list_rwlock(&ctl_of(s)->sess_writelock, write, lock); }
void zepflush_rwlock(session *s, int write, int lock) { list_rwlock(&ctl_of(s)->sess_flushlock, write, lock); }

void zeplru_lock(session *s, int lock)
{
    if (lock)
        kern::spin_lock(&ctl_of(s)->sess_lrulock);
    else
        kern::spin_unlock(&ctl_of(s)->sess_lrulock);
}

// The check takes no lock. A caller that skips the wake-up on 0 must first publish its change with
// a full barrier, or it can miss a thread that is just going to sleep.
int zep_readqueue_active(session *s) { return kern::waitqueue_active(&ctl_of(s)->sess_request_wait) ? 1 : 0; }

// With flag_all 0, wake_up wakes at most one exclusive waiter; wake_up_all wakes the exclusive
// ones too.
void zep_readqueue_wake_up(session *s, int flag_all)
{
    if (flag_all)
        kern::wake_up_all(&ctl_of(s)->sess_request_wait);
    else
        kern::wake_up(&ctl_of(s)->sess_request_wait);
}

int zep_writequeue_active(session *s) { return kern::waitqueue_active(&ctl_of(s)->sess_write_wait) ? 1 : 0; }
void zep_writequeue_wake_up(session *s) { kern::wake_up(&ctl_of(s)->sess_write_wait); }

// The sequentially consistent exchange orders the new status against the accesses around it; the
// old value is dropped.
void zep_set_mb(zep_status_t *status, std::uint32_t value) { status->exchange(value); }

void *zep_vmalloc(std::uint32_t size) { return kern::vmalloc(size); }
void zep_vfree(void *p) { kern::vfree(p); }
// In these three, len must not be negative: the cast to size_t would turn -1 into an enormous
// count.
void zep_memset(void *p, int c, std::int32_t len) { std::memset(p, c, static_cast<std::size_t>(len)); }
void zep_memcpy(void *to, const void *from, std::int32_t len) { std::memcpy(to, from, static_cast<std::size_t>(len)); }
int zep_memcmp(const void *a, const void *b, std::int32_t len) { return std::memcmp(a, b, static_cast<std::size_t>(len)); }

// Returns the number of bytes not copied, so 0 is success. The copy may fault and sleep, so no
// spin lock may be held here.
unsigned long zep_copy_from_user(void *to, const void *ufrom, unsigned long n)
{
    return kern::copy_from_user(to, ufrom, n);
}

unsigned long zep_copy_to_user(void *uto, const void *from, unsigned long n)
{
    return kern::copy_to_user(uto, from, n);
}

void zep_printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    kern::vprintk(fmt, args);
    va_end(args);
}

// The kernel's pid names the calling thread, not its whole process.
int zep_getpid() { return kern::current()->pid; }

// The divisor must not be 0. The remainder is below the 32-bit divisor, so the narrowing in mod
// loses nothing.
std::uint64_t divide(std::uint64_t dividend, std::uint32_t divisor) { return dividend / divisor; }
std::uint32_t mod(std::uint64_t dividend, std::uint32_t divisor) { return static_cast<std::uint32_t>(dividend % divisor); }

// Sectors count 512 bytes each, while the size is the bytes still to be transferred.
std::uint64_t get_bio_sector(void *bio) { return static_cast<kern::bio *>(bio)->bi_iter.bi_sector; }
std::uint32_t get_bio_size(void *bio) { return static_cast<kern::bio *>(bio)->bi_iter.bi_size; }
std::uint32_t get_bio_vcnt(void *bio) { return static_cast<kern::bio *>(bio)->bi_vcnt; }

void *set_bio_private(void *bio, void *p)
{
    auto *b = static_cast<kern::bio *>(bio);
    void *old = b->bi_private;
    b->bi_private = p;
    return old;
}

// ---- Block units ------------------------------------------------------------------------

namespace {

// Leaves the page array, its count and the LRU link alone, so a recycled unit keeps its pages. The
// one reference belongs to the caller, and len 0 stands for a whole block until the caller sets
// another.
void reset_unit(zep_block_unit *bu, std::uint64_t start)
{
    bu->start = start;
    bu->len = 0;
    bu->data_ready = nullptr;
    bu->next = nullptr;
    bu->cnt = 1;
    bu->answer = ANSWER_QUEUED;
}

}  // namespace

// Reuses a free cached unit if there is one, else builds one with all its pages; null when memory
// runs out. GFP_NOIO keeps the allocation from starting I/O, which could wait on the very request
// being served.
zep_block_unit *new_bu(session *s, std::uint64_t start)
{
    zep_block_unit *bu = find_free_cache(s);
    if (bu) {
        reset_unit(bu, start);
        return bu;
    }
    void *mem = kern::kzalloc(sizeof(zep_block_unit), kern::GFP_NOIO);
    if (!mem)
        return nullptr;
    bu = new (mem) zep_block_unit{};
    // An entry linked to itself is on no list.
    bu->lru_list_entry = lru_link{&bu->lru_list_entry, &bu->lru_list_entry, bu};
    reset_unit(bu, start);
    bu->data = static_cast<data_unit *>(kern::kcalloc(PAGES_PER_BLOCK, sizeof(data_unit), kern::GFP_NOIO));
    if (!bu->data) {
        free_bu(bu);
        return nullptr;
    }
    for (std::uint32_t i = 0; i < PAGES_PER_BLOCK; ++i) {
        kern::page *pg = kern::alloc_page(kern::GFP_NOIO);
        if (!pg) {
            // With no page yet the count is 0, and free_bu would leave the array alone, so it is
            // freed here. If page 3 fails instead, the count is 3 and free_bu frees pages 0 to 2
            // and the array.
            if (i == 0)
                kern::kfree(std::exchange(bu->data, nullptr));
            free_bu(bu);
            return nullptr;
        }
        bu->data[i] = data_unit{pg, BU_PAGE_SIZE, 0};
        bu->data_unit_cnt = i + 1;
    }
    return bu;
}

// A unit that carries a bio owns neither the bio nor its pages.
void free_bu(zep_block_unit *bu)
{
    // Looks at neither the reference count nor the lists, so nobody else may still reach the unit.
    if (!bu)
        return;
    for (std::uint32_t i = 0; i < bu->data_unit_cnt; ++i)
        if (bu->data[i].page_unit)
            kern::__free_page(static_cast<kern::page *>(bu->data[i].page_unit));
    // A count of 0 marks data as a borrowed bio, or as null after a failed allocation.
    if (bu->data_unit_cnt)
        kern::kfree(bu->data);
    bu->~zep_block_unit();
    kern::kfree(bu);
}

void print_bu(zep_block_unit *bu, const char *prefix, int header)
{
    if (!bu)
        return;
    kern::printk("%s bu=%p, start=%llu, len=%u, data_unit_cnt=%u, data=%p, data_ready=%p, next=%p\n", prefix,
                 static_cast<void *>(bu), static_cast<unsigned long long>(bu->start.load()), bu->len.load(),
                 bu->data_unit_cnt, static_cast<void *>(bu->data), bu->data_ready.load(), static_cast<void *>(bu->next));
    kern::printk("bu_cnt:%d\n", bu->cnt.load());
    if (header)
        return;
    // Prints nothing for a unit that carries a bio, as its count is 0.
    for (std::uint32_t i = 0; i < bu->data_unit_cnt; ++i)
        kern::printk("bu=%p, data_offset=%u, data_len=%u\n", static_cast<void *>(bu), bu->data[i].data_offset,
                     bu->data[i].data_len);
}

}  // namespace zepbmr
