// Error pointers: ERR_PTR, PTR_ERR, IS_ERR and friends.
#pragma once

#include <cstddef>
#include <type_traits>

#include "kern/types.h"

namespace kern {

constexpr unsigned long MAX_ERRNO = 4095;

inline bool IS_ERR_VALUE(unsigned long x) { return x >= static_cast<unsigned long>(-MAX_ERRNO); }

// An error pointer that converts to any pointer type, so `return ERR_PTR(-ENOMEM);` works in a
// function returning `foo *` as it does in C. ERR_PTR<foo>(err) gives a foo * directly.
struct err_ptr_value {
    constexpr explicit err_ptr_value(long e) : error(e) {}
    constexpr err_ptr_value(std::nullptr_t) : error(0) {}  // for `err ? ERR_PTR(err) : NULL`
    long error;
    template <class T>
    operator T *() const { return reinterpret_cast<T *>(error); }
};

template <class T = void>
inline auto ERR_PTR(long error)
{
    if constexpr (std::is_void_v<T>)
        return err_ptr_value(error);
    else
        return reinterpret_cast<T *>(error);
}

inline long PTR_ERR(const void *ptr) { return reinterpret_cast<long>(ptr); }

inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE(reinterpret_cast<unsigned long>(ptr)); }

inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }

// Returns an error pointer with another pointer type, as ERR_CAST does.
template <class T>
inline T *ERR_CAST(const void *ptr) { return reinterpret_cast<T *>(const_cast<void *>(ptr)); }

inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? static_cast<int>(PTR_ERR(ptr)) : 0; }

}  // namespace kern
