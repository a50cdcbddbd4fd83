// User copies. The agent's buffers live in this process, so a copy goes through
// process_vm_readv / process_vm_writev on the own pid: the kernel checks the mappings and an
// unmapped or protected page just ends the copy instead of crashing the host.

#include "kern/uaccess.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "kern/sync.h"

namespace kern {
namespace {

std::atomic<unsigned long> g_copies{0};
std::mutex g_fault_lock;
unsigned long g_fail_n = 0;  // 0: no fault set
bool g_fail_persistent = false;
unsigned long g_seen = 0;
std::atomic<bool> g_armed{false};

bool injected_fault()
{
    g_copies.fetch_add(1, std::memory_order_relaxed);
    if (!g_armed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(g_fault_lock);
    if (!g_fail_n) return false;
    ++g_seen;
    if (g_fail_persistent) return g_seen >= g_fail_n;
    if (g_seen == g_fail_n) {
        g_fail_n = 0;
        g_armed.store(false, std::memory_order_release);
        return true;
    }
    return false;
}

void set_fault(unsigned long n, bool persistent)
{
    std::lock_guard<std::mutex> guard(g_fault_lock);
    g_fail_n = n;
    g_fail_persistent = persistent;
    g_seen = 0;
    g_armed.store(n != 0, std::memory_order_release);
}

// Moves n bytes between kernel memory `local` and user address `user`; returns the bytes moved.
// The copy ends at the first byte the process cannot read (or write) at the user side.
unsigned long vm_copy(void *local, unsigned long user, unsigned long n, bool to_user)
{
    static const pid_t self = getpid();
    unsigned long done = 0;
    while (done < n) {
        iovec liov{static_cast<char *>(local) + done, n - done};
        iovec riov{reinterpret_cast<void *>(user + done), n - done};
        ssize_t r = to_user ? process_vm_writev(self, &liov, 1, &riov, 1, 0)
                            : process_vm_readv(self, &liov, 1, &riov, 1, 0);
        if (r <= 0) break;  // the first byte left is not accessible
        done += static_cast<unsigned long>(r);
    }
    return done;
}

}  // namespace

bool access_ok(const void __user *addr, unsigned long size)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    if (a < USER_MIN_ADDR) return false;
    unsigned long end;
    if (__builtin_add_overflow(a, size, &end)) return false;
    return end <= 0x00007ffffffff000UL;  // the x86-64 user address space
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    if (!n) return 0;
    might_sleep();
    unsigned long done = 0;
    if (!injected_fault() && access_ok(from, n)) done = vm_copy(to, reinterpret_cast<unsigned long>(from), n, false);
    if (done < n) std::memset(static_cast<char *>(to) + done, 0, n - done);
    return n - done;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (!n) return 0;
    might_sleep();
    if (injected_fault() || !access_ok(to, n)) return n;
    return n - vm_copy(const_cast<void *>(from), reinterpret_cast<unsigned long>(to), n, true);
}

unsigned long clear_user(void __user *to, unsigned long n)
{
    if (!n) return 0;
    might_sleep();
    if (injected_fault() || !access_ok(to, n)) return n;
    static const char zeros[PAGE_SIZE] = {};
    unsigned long done = 0;
    while (done < n) {
        unsigned long chunk = n - done < PAGE_SIZE ? n - done : PAGE_SIZE;
        unsigned long moved = vm_copy(const_cast<char *>(zeros), reinterpret_cast<unsigned long>(to) + done, chunk, true);
        done += moved;
        if (moved < chunk) break;
    }
    return n - done;
}

void fail_user_copy_nth(unsigned long n) { set_fault(n, false); }
void fail_user_copies_from(unsigned long n) { set_fault(n, true); }
void clear_user_faults() { set_fault(0, false); }
unsigned long user_copy_attempts() { return g_copies.load(); }

}  // namespace kern
