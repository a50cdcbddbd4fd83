// Exports: a connection's I/O on a block device of the host, as bios submitted to the device's
// queue (through the block layer's partition remapping and whatever hooks the drivers placed),
// waited for on the connection's thread.
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/err.h"
#include "zepd_daemon.h"

namespace zepd {

namespace {

constexpr std::uint64_t SECTOR = 512;
// The most bytes of zeros written by one bio chain of a zero request.
constexpr std::size_t ZERO_CHUNK = 1 << 20;

const std::vector<char> &zeros()
{
    static const std::vector<char> z(ZERO_CHUNK, 0);
    return z;
}

}  // namespace

void ExportRegistry::add(Export *e)
{
    std::lock_guard<std::mutex> g(mu_);
    open_.emplace(e->info().dev, e);
}

void ExportRegistry::remove(Export *e)
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it)
        if (it->second == e) {
            open_.erase(it);
            return;
        }
}

void ExportRegistry::revoke(kern::dev_t dev)
{
    std::lock_guard<std::mutex> g(mu_);
    const auto [first, last] = open_.equal_range(dev);
    for (auto it = first; it != last; ++it)
        it->second->revoke();
}

void ExportRegistry::revoke_all()
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto &[dev, e] : open_)
        e->revoke();
}

Export::Export(std::shared_ptr<ExportRegistry> registry, ExportInfo info, kern::block_device *bdev)
    : registry_(std::move(registry)), info_(std::move(info)), bdev_(bdev)
{
    registry_->add(this);
}

Export::~Export()
{
    registry_->remove(this);
    revoke();
}

void Export::revoke()
{
    std::unique_lock<std::shared_mutex> g(mu_);
    if (!bdev_)
        return;
    kern::blkdev_put(bdev_, info_.read_only ? kern::FMODE_READ : kern::FMODE_READ | kern::FMODE_WRITE);
    bdev_ = nullptr;
}

int Export::transfer(unsigned int op, void *buf, std::uint32_t count, std::uint64_t offset, unsigned int flags)
{
    if (offset > info_.bytes || count > info_.bytes - offset)
        return -ENOSPC;
    if (offset % SECTOR || count % SECTOR)
        return unaligned(op, buf, count, offset, flags);
    std::shared_lock<std::shared_mutex> g(mu_);
    if (!bdev_)
        return -EIO;
    return kern::blkdev_rw_sync(bdev_, op, offset / SECTOR, buf, count, flags);
}

// A request that does not cover whole sectors: the sectors it touches are read, and for a write
// changed and written back, one such request at a time so that two never undo each other.
int Export::unaligned(unsigned int op, void *buf, std::uint32_t count, std::uint64_t offset, unsigned int flags)
{
    const std::uint64_t first = offset / SECTOR * SECTOR;
    const std::uint64_t end = (offset + count + SECTOR - 1) / SECTOR * SECTOR;
    std::vector<char> span(end - first);
    std::lock_guard<std::mutex> rmw(rmw_mu_);
    std::shared_lock<std::shared_mutex> g(mu_);
    if (!bdev_)
        return -EIO;
    int r = kern::blkdev_rw_sync(bdev_, kern::REQ_OP_READ, first / SECTOR, span.data(), span.size());
    if (r != 0)
        return r;
    if (op == kern::REQ_OP_READ) {
        std::memcpy(buf, span.data() + (offset - first), count);
        return 0;
    }
    std::memcpy(span.data() + (offset - first), buf, count);
    return kern::blkdev_rw_sync(bdev_, kern::REQ_OP_WRITE, first / SECTOR, span.data(), span.size(), flags);
}

int Export::pread(void *buf, std::uint32_t count, std::uint64_t offset)
{
    return transfer(kern::REQ_OP_READ, buf, count, offset, 0);
}

int Export::pwrite(const void *buf, std::uint32_t count, std::uint64_t offset, bool fua)
{
    if (info_.read_only)
        return -EROFS;
    return transfer(kern::REQ_OP_WRITE, const_cast<void *>(buf), count, offset, fua ? kern::REQ_FUA : 0);
}

int Export::zero(std::uint32_t count, std::uint64_t offset, bool fua)
{
    if (info_.read_only)
        return -EROFS;
    while (count) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, ZERO_CHUNK));
        const int r = transfer(kern::REQ_OP_WRITE, const_cast<char *>(zeros().data()), n, offset, fua ? kern::REQ_FUA : 0);
        if (r != 0)
            return r;
        count -= n;
        offset += n;
    }
    return 0;
}

int Export::flush()
{
    std::shared_lock<std::shared_mutex> g(mu_);
    if (!bdev_)
        return -EIO;
    return info_.read_only ? 0 : kern::blkdev_issue_flush(bdev_);
}

}  // namespace zepd
