// Basic kernel types, constants and error numbers shared by every part of the stand-in.
#pragma once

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

// Error numbers, as Linux numbers them.
constexpr int EPERM = 1;
constexpr int ENOENT = 2;
constexpr int ESRCH = 3;
constexpr int EINTR = 4;
constexpr int EIO = 5;
constexpr int ENXIO = 6;
constexpr int E2BIG = 7;
constexpr int EBADF = 9;
constexpr int EAGAIN = 11;
constexpr int ENOMEM = 12;
constexpr int EACCES = 13;
constexpr int EFAULT = 14;
constexpr int EBUSY = 16;
constexpr int EEXIST = 17;
constexpr int ENODEV = 19;
constexpr int EINVAL = 22;
constexpr int ENFILE = 23;
constexpr int EMFILE = 24;
constexpr int ENOTTY = 25;
constexpr int ENOSPC = 28;
constexpr int EROFS = 30;
constexpr int ERANGE = 34;
constexpr int ENOSYS = 38;
constexpr int ETIMEDOUT = 110;

}  // namespace kern
