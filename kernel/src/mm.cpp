// Memory allocation with accounting and failure injection.

#include "kern/mm.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core_internal.h"
#include "kern/sync.h"

namespace kern {
namespace {

// Every kmalloc / vmalloc object is preceded by this header (16 bytes keep the alignment).
struct alloc_header {
    std::size_t size;
    u32 magic;
    u32 pad;
};
static_assert(sizeof(alloc_header) == 16);
constexpr u32 KMALLOC_MAGIC = 0x6b6d616c;  // "kmal"
constexpr u32 VMALLOC_MAGIC = 0x766d616c;  // "vmal"
constexpr u32 FREED_MAGIC = 0x66726565;    // "free"

std::atomic<long> g_kmalloc_objects{0}, g_kmalloc_bytes{0};
std::atomic<long> g_vmalloc_objects{0}, g_vmalloc_bytes{0};
std::atomic<long> g_pages{0};

// Failure injection.
constexpr int NKINDS = 4;
std::atomic<unsigned long> g_attempts[NKINDS];
std::atomic<unsigned long> g_injected{0};

struct fault_rule {
    alloc_kind kind;
    unsigned long n;
    bool persistent;
    unsigned long seen;
};
std::mutex g_fault_lock;
std::vector<fault_rule> *g_rules = new std::vector<fault_rule>;
std::atomic<bool> g_faults_armed{false};

// Counts the attempt and tells whether injection makes it fail.
bool should_fail(alloc_kind kind)
{
    g_attempts[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
    g_attempts[static_cast<int>(alloc_kind::any)].fetch_add(1, std::memory_order_relaxed);
    if (!g_faults_armed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(g_fault_lock);
    bool fail = false;
    for (auto it = g_rules->begin(); it != g_rules->end();) {
        if (it->kind == alloc_kind::any || it->kind == kind) {
            ++it->seen;
            if (it->persistent ? it->seen >= it->n : it->seen == it->n) fail = true;
            if (!it->persistent && it->seen >= it->n) {
                it = g_rules->erase(it);
                continue;
            }
        }
        ++it;
    }
    g_faults_armed.store(!g_rules->empty(), std::memory_order_release);
    if (fail) g_injected.fetch_add(1);
    return fail;
}

void add_rule(alloc_kind kind, unsigned long n, bool persistent)
{
    std::lock_guard<std::mutex> guard(g_fault_lock);
    g_rules->push_back({kind, n ? n : 1, persistent, 0});
    g_faults_armed.store(true, std::memory_order_release);
}

void sleep_check(gfp_t flags)
{
    if (!(flags & GFP_ATOMIC)) might_sleep();
}

void *alloc_object(std::size_t size, u32 magic, bool zero)
{
    auto *h = static_cast<alloc_header *>(std::malloc(sizeof(alloc_header) + size));
    if (!h) return nullptr;
    h->size = size;
    h->magic = magic;
    void *p = h + 1;
    if (zero) std::memset(p, 0, size);
    return p;
}

// Returns the object's size, or -1 (after a report) when p is not an object of that magic.
long free_object(const void *p, u32 magic, const char *fn)
{
    auto *h = const_cast<alloc_header *>(static_cast<const alloc_header *>(p) - 1);
    if (h->magic != magic) {
        detail::report_bug("BUG: %s of %p: %s\n", fn, p,
                           h->magic == FREED_MAGIC ? "double free" : "not allocated by this allocator");
        return -1;
    }
    long size = static_cast<long>(h->size);
    h->magic = FREED_MAGIC;
    std::free(h);
    return size;
}

}  // namespace

void *kmalloc(std::size_t size, gfp_t flags)
{
    sleep_check(flags);
    if (should_fail(alloc_kind::kmalloc)) return nullptr;
    void *p = alloc_object(size, KMALLOC_MAGIC, flags & __GFP_ZERO);
    if (p) {
        g_kmalloc_objects.fetch_add(1, std::memory_order_relaxed);
        g_kmalloc_bytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
    }
    return p;
}

void *kzalloc(std::size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

void *kmalloc_array(std::size_t n, std::size_t size, gfp_t flags)
{
    std::size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) return nullptr;
    return kmalloc(bytes, flags);
}

void *kcalloc(std::size_t n, std::size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }

void kfree(const void *ptr)
{
    if (!ptr) return;
    long size = free_object(ptr, KMALLOC_MAGIC, "kfree");
    if (size < 0) return;
    g_kmalloc_objects.fetch_sub(1, std::memory_order_relaxed);
    g_kmalloc_bytes.fetch_sub(size, std::memory_order_relaxed);
}

std::size_t ksize(const void *ptr) { return ptr ? (static_cast<const alloc_header *>(ptr) - 1)->size : 0; }

void *vmalloc(unsigned long size)
{
    might_sleep();
    if (should_fail(alloc_kind::vmalloc)) return nullptr;
    void *p = alloc_object(size, VMALLOC_MAGIC, false);
    if (p) {
        g_vmalloc_objects.fetch_add(1, std::memory_order_relaxed);
        g_vmalloc_bytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
    }
    return p;
}

void *vzalloc(unsigned long size)
{
    void *p = vmalloc(size);
    if (p) std::memset(p, 0, size);
    return p;
}

void vfree(const void *ptr)
{
    if (!ptr) return;
    long size = free_object(ptr, VMALLOC_MAGIC, "vfree");
    if (size < 0) return;
    g_vmalloc_objects.fetch_sub(1, std::memory_order_relaxed);
    g_vmalloc_bytes.fetch_sub(size, std::memory_order_relaxed);
}

// --- pages ---
//
// Page frames come from arenas of 2 MiB (backed by huge pages where the host gives them), the way
// the kernel hands out frames of its linear map: once an arena is in use, taking a page costs no
// heap search and no page fault, and pages taken one after another lie side by side. A freed
// frame goes back to the free list; arenas are never given back. AddressSanitizer builds keep a
// heap block per page instead, so that a use of a freed page is still reported.

#if defined(__SANITIZE_ADDRESS__)
#define KERN_PAGE_ARENAS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERN_PAGE_ARENAS 0
#endif
#endif
#ifndef KERN_PAGE_ARENAS
#define KERN_PAGE_ARENAS 1
#endif

namespace {

#if KERN_PAGE_ARENAS
constexpr std::size_t ARENA_BYTES = std::size_t{2} << 20;
constexpr std::size_t ARENA_PAGES = ARENA_BYTES / PAGE_SIZE;

std::mutex g_frame_lock;
std::vector<page *> *g_free_frames = new std::vector<page *>;   // the top is taken first

// Adds an arena's frames to the free list, its first frame on top (g_frame_lock held).
bool add_arena()
{
    void *mem = std::aligned_alloc(ARENA_BYTES, ARENA_BYTES);
    if (!mem) return false;
    ::madvise(mem, ARENA_BYTES, MADV_HUGEPAGE);   // a hint only
    auto *frames = new (std::nothrow) page[ARENA_PAGES];
    if (!frames) {
        std::free(mem);
        return false;
    }
    for (std::size_t i = ARENA_PAGES; i-- > 0;) {
        frames[i].virtual_address = static_cast<char *>(mem) + i * PAGE_SIZE;
        g_free_frames->push_back(&frames[i]);
    }
    return true;
}

page *take_frame()
{
    std::lock_guard<std::mutex> guard(g_frame_lock);
    if (g_free_frames->empty() && !add_arena()) return nullptr;
    page *pg = g_free_frames->back();
    g_free_frames->pop_back();
    return pg;
}

void give_frame(page *pg)
{
    std::lock_guard<std::mutex> guard(g_frame_lock);
    g_free_frames->push_back(pg);
}
#else
page *take_frame()
{
    void *mem = std::aligned_alloc(PAGE_SIZE, PAGE_SIZE);
    if (!mem) return nullptr;
    auto *pg = new (std::nothrow) page;
    if (!pg) {
        std::free(mem);
        return nullptr;
    }
    pg->virtual_address = mem;
    return pg;
}

void give_frame(page *pg)
{
    std::free(pg->virtual_address);
    delete pg;
}
#endif

}  // namespace

page *alloc_page(gfp_t flags)
{
    sleep_check(flags);
    if (should_fail(alloc_kind::page)) return nullptr;
    page *pg = take_frame();
    if (!pg) return nullptr;
    pg->_refcount.store(1, std::memory_order_relaxed);
    if (flags & __GFP_ZERO) std::memset(pg->virtual_address, 0, PAGE_SIZE);
    g_pages.fetch_add(1, std::memory_order_relaxed);
    return pg;
}

void get_page(page *pg) { pg->_refcount.fetch_add(1, std::memory_order_relaxed); }

void put_page(page *pg)
{
    int old = pg->_refcount.fetch_sub(1, std::memory_order_acq_rel);
    if (old == 1) {
        give_frame(pg);
        g_pages.fetch_sub(1, std::memory_order_relaxed);
    } else if (old <= 0) {
        detail::report_bug("BUG: put_page of page %p with reference count %d\n", static_cast<void *>(pg), old);
    }
}

void __free_page(page *pg) { put_page(pg); }

int page_count(const page *pg) { return pg->_refcount.load(); }

void *page_address(const page *pg) { return pg->virtual_address; }

void *kmap(page *pg)
{
    might_sleep();
    return pg->virtual_address;
}

void kunmap(page * /*pg*/) {}

void *kmap_atomic(page *pg)
{
    preempt_disable();
    return pg->virtual_address;
}

void kunmap_atomic(void * /*addr*/) { preempt_enable(); }

// --- accounting and injection ---

mem_usage mem_usage_now()
{
    mem_usage u;
    u.kmalloc_objects = g_kmalloc_objects.load();
    u.kmalloc_bytes = g_kmalloc_bytes.load();
    u.vmalloc_objects = g_vmalloc_objects.load();
    u.vmalloc_bytes = g_vmalloc_bytes.load();
    u.pages = g_pages.load();
    return u;
}

void fail_nth_alloc(alloc_kind kind, unsigned long n) { add_rule(kind, n, false); }

void fail_allocs_from(alloc_kind kind, unsigned long n) { add_rule(kind, n, true); }

void clear_alloc_faults()
{
    std::lock_guard<std::mutex> guard(g_fault_lock);
    g_rules->clear();
    g_faults_armed.store(false, std::memory_order_release);
}

unsigned long alloc_attempts(alloc_kind kind) { return g_attempts[static_cast<int>(kind)].load(); }

unsigned long alloc_failures_injected() { return g_injected.load(); }

}  // namespace kern
