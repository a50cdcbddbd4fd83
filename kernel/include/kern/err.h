// Error pointers: ERR_PTR, PTR_ERR, IS_ERR and friends.
#pragma once

#include "kern/types.h"

namespace kern {

constexpr unsigned long MAX_ERRNO = 4095;

inline bool IS_ERR_VALUE(unsigned long x) { return x >= static_cast<unsigned long>(-MAX_ERRNO); }

template <class T = void>
inline T *ERR_PTR(long error) { return reinterpret_cast<T *>(error); }

inline long PTR_ERR(const void *ptr) { return reinterpret_cast<long>(ptr); }

inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE(reinterpret_cast<unsigned long>(ptr)); }

inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }

// Returns an error pointer with another pointer type, as ERR_CAST does.
template <class T>
inline T *ERR_CAST(const void *ptr) { return reinterpret_cast<T *>(const_cast<void *>(ptr)); }

inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? static_cast<int>(PTR_ERR(ptr)) : 0; }

}  // namespace kern
