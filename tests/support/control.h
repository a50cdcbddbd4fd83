// The snapshot driver's control device driven call by call, as an agent drives it through the
// host's system calls with the records of zepctl_def.h.
#pragma once

#include <cstdint>
#include <cstring>

#include "kern/syscalls.h"
#include "kern/types.h"
#include "zepctl/zepctl_def.h"

namespace testsupport {

// A user address below every mapping: each copy from or to it fails.
inline constexpr unsigned long BAD_UPTR = 0x100;

inline unsigned long uarg(const void *p) { return reinterpret_cast<unsigned long>(p); }

inline long ioc(int fd, unsigned cmd, const void *arg) { return kern::sys_ioctl(fd, cmd, uarg(arg)); }
inline long ioc(int fd, unsigned cmd) { return kern::sys_ioctl(fd, cmd, 0); }

// INSTALL_DEV and INIT_DEV of a volume.
inline long install_cmd(int fd, kern::dev_t dev)
{
    const zepctl::devno d{kern::MAJOR(dev), kern::MINOR(dev)};
    return ioc(fd, zepctl::ZEPCTL_IOC_INSTALL_DEV, &d);
}

inline long init_cmd(int fd, kern::dev_t dev)
{
    const zepctl::devno d{kern::MAJOR(dev), kern::MINOR(dev)};
    return ioc(fd, zepctl::ZEPCTL_IOC_INIT_DEV, &d);
}

// A take of one of the three kinds (TAKE_SNAPSHOT, IS_SNAPSHOT_EXIST, GET_VERIFYINFO) with the
// record an agent sends for a volume of volume_len bytes; *out gets the record back.
inline long take_cmd(int fd, unsigned cmd, std::int64_t volume_len, std::int32_t mode, zepctl::volinfo *out)
{
    zepctl::volinfo v{};
    v.mode = mode;
    v.volume_len = volume_len;
    const long r = ioc(fd, cmd, &v);
    if (out)
        *out = v;
    return r;
}

// A release (or another command of the result record) with a uuid of one repeated byte.
inline long release_cmd(int fd, unsigned cmd, std::int32_t result, std::uint8_t uuid_byte)
{
    zepctl::resultinfo ri{};
    ri.result = result;
    std::memset(ri.uuid, uuid_byte, sizeof(ri.uuid));
    return ioc(fd, cmd, &ri);
}

// The module-wide flow control and recovery address.
inline long set_paras(int fd, std::int32_t queue_depth, std::int32_t pre_queue_depth, std::int32_t throughput,
                      std::uint64_t endio = 0)
{
    zepctl::ctlparas p{};
    p.queue_depth = queue_depth;
    p.pre_queue_depth = pre_queue_depth;
    p.throughput = throughput;
    p.autorecovery_endio = endio;
    return ioc(fd, zepctl::ZEPCTL_IOC_SET_CTLPARAS, &p);
}

}  // namespace testsupport
