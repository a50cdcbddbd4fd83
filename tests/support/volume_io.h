// A volume's blocks read and written through the stand-in's block layer, the way a file system
// or an application reaches them (so a driver hooked onto the volume sees each transfer), and the
// byte patterns tests write.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kern/blkdev.h"
#include "kern/err.h"

namespace testsupport {

// One synchronous transfer of len bytes at a sector of the device, opened for it and closed
// again: 0, the transfer's error, or -ENODEV when the device cannot be opened.
inline int io_dev(kern::dev_t dev, unsigned op, kern::sector_t sector, void *buf, std::size_t len)
{
    const kern::fmode_t mode = op == kern::REQ_OP_READ ? kern::FMODE_READ : kern::FMODE_WRITE;
    kern::block_device *bdev = kern::blkdev_get_by_dev(dev, mode, nullptr);
    if (kern::IS_ERR_OR_NULL(bdev))
        return -ENODEV;
    const int ret = kern::blkdev_rw_sync(bdev, op, sector, buf, len);
    kern::blkdev_put(bdev, mode);
    return ret;
}

inline int read_dev(kern::dev_t dev, kern::sector_t sector, void *buf, std::size_t len)
{
    return io_dev(dev, kern::REQ_OP_READ, sector, buf, len);
}

inline int write_dev(kern::dev_t dev, kern::sector_t sector, const void *buf, std::size_t len)
{
    return io_dev(dev, kern::REQ_OP_WRITE, sector, const_cast<void *>(buf), len);
}

// A block device opened for as long as the object lives (null when the open failed).
class opened_bdev {
public:
    opened_bdev(kern::dev_t dev, kern::fmode_t mode) : mode_(mode)
    {
        bdev_ = kern::bdget(dev);
        if (bdev_ && kern::blkdev_get(bdev_, mode, nullptr) != 0)
            bdev_ = nullptr;
    }
    ~opened_bdev()
    {
        if (bdev_)
            kern::blkdev_put(bdev_, mode_);
    }
    opened_bdev(const opened_bdev &) = delete;
    opened_bdev &operator=(const opened_bdev &) = delete;
    kern::block_device *get() const { return bdev_; }

private:
    kern::block_device *bdev_ = nullptr;
    kern::fmode_t mode_;
};

// A recognisable pattern of its seed over the whole buffer.
inline void fill_pattern(std::vector<std::uint8_t> &buf, std::uint32_t seed)
{
    for (std::size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<std::uint8_t>((seed * 2654435761u + i * 40503u) >> 7);
}

// The bytes a write tagged `tag` puts down: every byte tells the tag and its place.
inline std::vector<std::uint8_t> tag_pattern(std::size_t len, std::uint8_t tag)
{
    std::vector<std::uint8_t> b(len);
    for (std::size_t i = 0; i < len; ++i)
        b[i] = static_cast<std::uint8_t>(tag ^ (i * 13));
    return b;
}

// Writes the tag's pattern at a byte offset of the device (a multiple of 512): 0 or the error.
inline int write_tagged(kern::dev_t dev, std::uint64_t offset, std::size_t len, std::uint8_t tag)
{
    const std::vector<std::uint8_t> b = tag_pattern(len, tag);
    return write_dev(dev, offset >> 9, b.data(), len);
}

}  // namespace testsupport
