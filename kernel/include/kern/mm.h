// Memory: kmalloc/kfree, vmalloc/vfree, 4096-byte pages with reference counts, kmap.
//
// Every allocation is counted (mem_usage_now) so tests can check for leaks and benchmarks can
// report memory, and failures can be injected by kind so every -ENOMEM path can be exercised.
// Sleeping allocations (anything but GFP_ATOMIC) are "might sleep" points (see sync.h).
#pragma once

#include <atomic>
#include <cstddef>

#include "kern/types.h"

namespace kern {

void *kmalloc(std::size_t size, gfp_t flags);
void *kzalloc(std::size_t size, gfp_t flags);
// n * size bytes, zeroed; null when the product overflows.
void *kcalloc(std::size_t n, std::size_t size, gfp_t flags);
void *kmalloc_array(std::size_t n, std::size_t size, gfp_t flags);
void kfree(const void *ptr);  // null is fine
// Usable size of a kmalloc'ed object.
std::size_t ksize(const void *ptr);

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *ptr);  // null is fine

// A page of PAGE_SIZE bytes with a reference count; alloc_page returns it with count 1 and
// put_page frees it when the count drops to 0.
struct page {
    std::atomic<int> _refcount{1};
    void *virtual_address = nullptr;
};

page *alloc_page(gfp_t flags);
void __free_page(page *pg);   // drops one reference, like put_page
void get_page(page *pg);
void put_page(page *pg);
int page_count(const page *pg);
void *page_address(const page *pg);
void *kmap(page *pg);
void kunmap(page *pg);
// Maps the page for a short stretch during which the caller must not sleep.
void *kmap_atomic(page *pg);
void kunmap_atomic(void *addr);

// Memory accounting: objects and bytes currently allocated.
struct mem_usage {
    long kmalloc_objects = 0;
    long kmalloc_bytes = 0;
    long vmalloc_objects = 0;
    long vmalloc_bytes = 0;
    long pages = 0;
};
mem_usage mem_usage_now();

// Failure injection. Counting starts when the fault is set; `any` counts allocations of every kind.
enum class alloc_kind { any, kmalloc, vmalloc, page };
// The n-th allocation (1-based) of that kind from now fails; one shot.
void fail_nth_alloc(alloc_kind kind, unsigned long n);
// Every allocation of that kind from the n-th (1-based) on fails, until cleared.
void fail_allocs_from(alloc_kind kind, unsigned long n);
void clear_alloc_faults();
// Allocations attempted so far (including failed ones), by kind; `any` is the total.
unsigned long alloc_attempts(alloc_kind kind = alloc_kind::any);
// Allocations made to fail by injection so far.
unsigned long alloc_failures_injected();

}  // namespace kern
