// Copies between kernel memory and "user" memory (the agent's buffers, which live in this same
// process). A bad or partly unmapped user address never crashes the host: the copy stops at the
// first unreadable or unwritable byte, and the result is the number of bytes NOT copied.
//
// In plain builds a copy runs in the process, guarded by the stand-in's SIGSEGV/SIGBUS handler,
// with no system call unless it faults; sanitizer and fuzzing builds copy through process_vm_readv /
// process_vm_writev only (uaccess.cpp says why). The handler is installed at the first user
// copy and passes every fault that is not a user copy's on to the handler installed before it
// (or to the default action); a handler installed later must do the same for user copies to
// keep working.
#pragma once

#include <cstring>
#include <type_traits>

#include "kern/types.h"

namespace kern {

// Lowest user address considered valid (like mmap_min_addr); below it every access fails.
constexpr unsigned long USER_MIN_ADDR = 65536;

constexpr int VERIFY_READ = 0;
constexpr int VERIFY_WRITE = 1;

// True when [addr, addr + size) is a plausible user range (not null or tiny, no wrap-around).
// Both the 4.9 form (with a type) and the later form are accepted.
bool access_ok(const void __user *addr, unsigned long size);
inline bool access_ok(int /*type*/, const void __user *addr, unsigned long size) { return access_ok(addr, size); }

// Return the number of bytes not copied. copy_from_user zero-fills the part it could not copy.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);
inline unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n) { return copy_from_user(to, from, n); }
inline unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n) { return copy_to_user(to, from, n); }

// get_user(x, ptr) / put_user(x, ptr): one value of *ptr's type; 0 or -EFAULT (x set to 0 then).
template <class X, class P>
inline int get_user(X &x, const P __user *ptr)
{
    std::remove_cv_t<P> v;
    if (copy_from_user(&v, ptr, sizeof(v)) != 0) {
        x = X{};
        return -EFAULT;
    }
    x = static_cast<X>(v);
    return 0;
}

template <class X, class P>
inline int put_user(X x, P __user *ptr)
{
    std::remove_cv_t<P> v = static_cast<std::remove_cv_t<P>>(x);
    return copy_to_user(ptr, &v, sizeof(v)) != 0 ? -EFAULT : 0;
}

template <class X, class P>
inline int __get_user(X &x, const P __user *ptr) { return get_user(x, ptr); }
template <class X, class P>
inline int __put_user(X x, P __user *ptr) { return put_user(x, ptr); }

// Fault injection: the n-th user copy (1-based, any direction, counted from now) copies nothing
// and reports every byte uncopied; one shot.
void fail_user_copy_nth(unsigned long n);
// Every user copy from the n-th on fails, until cleared.
void fail_user_copies_from(unsigned long n);
void clear_user_faults();
// User copies attempted so far.
unsigned long user_copy_attempts();
// True when user copies take the guarded path first (above); false when every copy goes
// through process_vm_readv / process_vm_writev.
bool user_copies_guarded();

}  // namespace kern
