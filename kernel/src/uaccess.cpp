// User copies. The agent's buffers live in this process, so a user copy is a copy inside the
// process that must survive a bad address: it stops at the first byte it cannot read or write
// and reports what it did not copy, the way the kernel's exception tables make copy_to_user
// return instead of oopsing.
//
// Two ways to get there:
//
//  - The exact path: process_vm_readv / process_vm_writev on the own pid. The kernel checks the
//    mappings and an unmapped or protected page just ends the transfer. Always correct, but a
//    system call (and a page-table walk) for every copy.
//
//  - The guarded path, taken first when it is compiled in: a plain forward copy in the process
//    (forward_move below), with a SIGSEGV/SIGBUS handler that jumps back out of the copy when
//    the faulting thread is inside one. After a fault, whatever the copy cannot vouch for goes
//    through the exact path, which gives the exact count (a page that became good again in
//    between is still copied, one that is bad stops the copy at its first byte). The copy goes
//    strictly forward, so it has written nothing past the hole either.
//    No system call in the common case; a fault costs a signal delivery plus the exact path.
//
// The guarded path is left out of sanitizer and fuzzing builds (ASan, TSan, libFuzzer), which use
// the exact path only:
//  - They own the fault signals. ASan and libFuzzer install SIGSEGV/SIGBUS handlers of their own
//    to turn a wild access into a report (and ASan can be told to refuse anyone else's,
//    allow_user_segv_handler=0, which would leave a faulting copy to crash the host); TSan wraps
//    every handler and runs it from its own signal machinery, which a siglongjmp out of the
//    handler would leave behind.
//  - Where the copy is a memcpy, they would check it: ASan would report an agent pointer into a
//    redzone or a freed block (the fuzzer makes such pointers on purpose) as a host bug, where
//    the kernel simply copies or fails the copy; TSan would report the agent touching its own
//    buffer while the driver copies it, a race no real agent has with a real kernel.
// The exact path's system calls are as invisible to them as a real kernel's copies are, so these
// builds see the user copies the way they would see them with a real kernel. A debug build
// (KERN_DEBUG_CHECKS alone) keeps the guarded path: it changes the checks, not the copies.

#include "kern/uaccess.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "kern/sync.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
#define KERN_UACCESS_GUARDED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KERN_UACCESS_GUARDED 0
#endif
#endif
#ifndef KERN_UACCESS_GUARDED
#define KERN_UACCESS_GUARDED 1
#endif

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

// The exact path. Moves n bytes between kernel memory `local` and user address `user`; returns
// the bytes moved. The copy ends at the first byte the process cannot read (or write) at the
// user side.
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

#if KERN_UACCESS_GUARDED

// The guarded copy of the calling thread, if it is inside one: where the fault handler jumps.
// Initial-exec TLS, so the handler reads it without calling into the dynamic linker.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf *volatile tl_fault_jump = nullptr;

struct sigaction g_old_segv;
struct sigaction g_old_bus;

// A fault inside a guarded copy goes back to the copy; any other fault goes to the handler that
// was installed before ours, or gets the default action (the faulting instruction runs again
// with the old disposition back in place, and the process dies of the signal as it would have).
void user_fault_handler(int sig, siginfo_t *info, void *ctx)
{
    sigjmp_buf *jump = tl_fault_jump;
    if (jump) {
        tl_fault_jump = nullptr;
        // The copy jumps back without restoring a signal mask (sigsetjmp(.., 0), no system call
        // per copy), so unblock the signal the kernel blocked for this handler.
        ::sigset_t set;
        ::sigemptyset(&set);
        ::sigaddset(&set, sig);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        siglongjmp(*jump, 1);
    }
    const struct sigaction &old = sig == SIGBUS ? g_old_bus : g_old_segv;
    if (old.sa_flags & SA_SIGINFO) {
        if (old.sa_sigaction) {
            old.sa_sigaction(sig, info, ctx);
            return;
        }
    } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
        old.sa_handler(sig);
        return;
    }
    sigaction(sig, &old, nullptr);
}

bool install_fault_handler()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = user_fault_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, &g_old_segv) != 0) return false;
    if (sigaction(SIGBUS, &sa, &g_old_bus) != 0) {
        sigaction(SIGSEGV, &g_old_segv, nullptr);
        return false;
    }
    return true;
}

bool fault_handler_ready()
{
    static const bool ready = install_fault_handler();
    return ready;
}

// Moves n bytes from src to dst (zeroes dst when src is null) strictly forward, so that a fault
// at a byte leaves every byte after it untouched: nothing past a hole in the user range is
// written. Returns the bytes known to be moved before the fault, if one ends it.
//
// On x86-64 this is rep movsb / rep stosb, as the kernel's own user copies are on CPUs with fast
// strings: as fast as memcpy at these sizes, and it goes up through the addresses, a fault
// stopping it with the registers at the faulting byte. Its progress is not carried out of the
// handler, so a fault counts as nothing moved and the exact path does the whole range again.
// Elsewhere it is memcpy, one piece per user page (the user side starts at address `user`):
// memcpy may store in any order, but a piece inside one page either faults before storing
// anything to that page or not at all, and the pieces go in order; the count is exact to the
// piece.
#if defined(__x86_64__)
inline void forward_move(char *dst, const char *src, unsigned long n, unsigned long /*user*/,
                         volatile unsigned long & /*done*/)
{
    if (src)
        asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
    else
        asm volatile("rep stosb" : "+D"(dst), "+c"(n) : "a"(0) : "memory");
}
#else
inline void forward_move(char *dst, const char *src, unsigned long n, unsigned long user, volatile unsigned long &done)
{
    unsigned long moved = 0;
    while (moved < n) {
        unsigned long chunk = PAGE_SIZE - ((user + moved) & (PAGE_SIZE - 1));
        if (chunk > n - moved) chunk = n - moved;
        if (src)
            std::memcpy(dst + moved, src + moved, chunk);
        else
            std::memset(dst + moved, 0, chunk);
        std::atomic_signal_fence(std::memory_order_seq_cst);  // the count only after the copy it counts
        moved += chunk;
        done = moved;
    }
}
#endif

// The guarded path: forward_move with the fault handler armed. Returns n, or after a fault the
// bytes known to be moved before it.
__attribute__((noinline)) unsigned long guarded_move(char *dst, const char *src, unsigned long n, unsigned long user)
{
    sigjmp_buf jump;
    volatile unsigned long done = 0;
    if (sigsetjmp(jump, 0)) return done;
    tl_fault_jump = &jump;
    // The compiler must not move the copy out of the window in which the handler is armed.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    forward_move(dst, src, n, user, done);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tl_fault_jump = nullptr;
    return n;
}

#endif  // KERN_UACCESS_GUARDED

// Moves n bytes between kernel memory and user address `user`, guarded path first when there is
// one, the exact path for whatever it could not move. Returns the bytes moved.
unsigned long user_move(void *local, unsigned long user, unsigned long n, bool to_user)
{
    unsigned long done = 0;
#if KERN_UACCESS_GUARDED
    if (fault_handler_ready()) {
        char *u = reinterpret_cast<char *>(user);
        char *k = static_cast<char *>(local);
        done = to_user ? guarded_move(u, k, n, user) : guarded_move(k, u, n, user);
        if (done == n) return n;
    }
#endif
    return done + vm_copy(static_cast<char *>(local) + done, user + done, n - done, to_user);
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
    if (!injected_fault() && access_ok(from, n)) done = user_move(to, reinterpret_cast<unsigned long>(from), n, false);
    if (done < n) std::memset(static_cast<char *>(to) + done, 0, n - done);
    return n - done;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (!n) return 0;
    might_sleep();
    if (injected_fault() || !access_ok(to, n)) return n;
    return n - user_move(const_cast<void *>(from), reinterpret_cast<unsigned long>(to), n, true);
}

unsigned long clear_user(void __user *to, unsigned long n)
{
    if (!n) return 0;
    might_sleep();
    if (injected_fault() || !access_ok(to, n)) return n;
    unsigned long user = reinterpret_cast<unsigned long>(to);
    unsigned long done = 0;
#if KERN_UACCESS_GUARDED
    if (fault_handler_ready()) {
        done = guarded_move(static_cast<char *>(to), nullptr, n, user);
        if (done == n) return 0;
    }
#endif
    static const char zeros[PAGE_SIZE] = {};
    while (done < n) {
        unsigned long chunk = n - done < PAGE_SIZE ? n - done : PAGE_SIZE;
        unsigned long moved = vm_copy(const_cast<char *>(zeros), user + done, chunk, true);
        done += moved;
        if (moved < chunk) break;
    }
    return n - done;
}

bool user_copies_guarded()
{
#if KERN_UACCESS_GUARDED
    return fault_handler_ready();
#else
    return false;
#endif
}

void fail_user_copy_nth(unsigned long n) { set_fault(n, false); }
void fail_user_copies_from(unsigned long n) { set_fault(n, true); }
void clear_user_faults() { set_fault(0, false); }
unsigned long user_copy_attempts() { return g_copies.load(); }

}  // namespace kern
