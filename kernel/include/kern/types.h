// Basic kernel types, constants and error numbers shared by every part of the stand-in.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#define __user
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

namespace kern {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

using sector_t = std::uint64_t;
using loff_t = std::int64_t;
using dev_t = std::uint32_t;
using gfp_t = unsigned int;
using fmode_t = unsigned int;
using blk_qc_t = unsigned int;

// Device numbers: major in the high 12 bits, minor in the low 20.
constexpr unsigned MINORBITS = 20;
constexpr dev_t MINORMASK = (1u << MINORBITS) - 1;
constexpr unsigned MAJOR(dev_t dev) { return dev >> MINORBITS; }
constexpr unsigned MINOR(dev_t dev) { return dev & MINORMASK; }
constexpr dev_t MKDEV(unsigned major, unsigned minor) { return (major << MINORBITS) | minor; }

constexpr unsigned HZ = 250;
constexpr std::size_t PAGE_SIZE = 4096;
constexpr unsigned PAGE_SHIFT = 12;
constexpr unsigned SECTOR_SHIFT = 9;

// Allocation contexts. The stand-in treats them alike except that GFP_ATOMIC never sleeps.
constexpr gfp_t GFP_ATOMIC = 0x01;
constexpr gfp_t GFP_NOIO = 0x02;
constexpr gfp_t GFP_KERNEL = 0x04;
constexpr gfp_t __GFP_ZERO = 0x100;

constexpr fmode_t FMODE_READ = 0x1;
constexpr fmode_t FMODE_WRITE = 0x2;
constexpr fmode_t FMODE_EXCL = 0x80;

constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffffffffffffL;

// Error numbers, as Linux numbers them. They come from <cerrno> (glibc uses the Linux numbers),
// because every C++ header that includes <cerrno> (e.g. <atomic>) defines them as macros: code
// writes -EINTR, never kern::EINTR. The asserts below pin the values the drivers rely on.
static_assert(EPERM == 1);
static_assert(ENOENT == 2);
static_assert(ESRCH == 3);
static_assert(EINTR == 4);
static_assert(EIO == 5);
static_assert(ENXIO == 6);
static_assert(E2BIG == 7);
static_assert(EBADF == 9);
static_assert(EAGAIN == 11);
static_assert(ENOMEM == 12);
static_assert(EACCES == 13);
static_assert(EFAULT == 14);
static_assert(EBUSY == 16);
static_assert(EEXIST == 17);
static_assert(ENODEV == 19);
static_assert(EINVAL == 22);
static_assert(ENFILE == 23);
static_assert(EMFILE == 24);
static_assert(ENOTTY == 25);
static_assert(ENOSPC == 28);
static_assert(EROFS == 30);
static_assert(ERANGE == 34);
static_assert(ENOSYS == 38);
static_assert(ETIMEDOUT == 110);
static_assert(ETIME == 62);

}  // namespace kern
