/*
 * Holds blocks keyed by byte position, on the heap up to the limit and then in a temporary file
 * made at the first spill. A position lives in just one of the two maps: put looks in both before
 * placing a new block, and a replacement stays where the block already is. Offsets in the file
 * stay valid until clear closes it. One mutex guards maps, counters and file I/O.
 */
#include "preserved_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bitmap.h"

namespace zepagent {

PreservedStore::PreservedStore(std::size_t mem_limit, std::string spill_dir)
    : mem_limit_(mem_limit), spill_dir_(std::move(spill_dir))
{
}

PreservedStore::~PreservedStore()
{
    if (spill_fd_ >= 0)
        ::close(spill_fd_);
}

// The caller must hold mu_, as put does. An open file is kept because the offsets in spilled_
// point into it.
bool PreservedStore::open_spill()
{
    if (spill_fd_ >= 0)
        return true;
    std::string tmpl = (spill_dir_.empty() ? std::string("/tmp") : spill_dir_) + "/.zep-preserved-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return false;
    ::unlink(name.data());   // the file lives only as long as the descriptor
    spill_fd_ = fd;
    spill_end_ = 0;
    return true;
}

// Moves len bytes between p and the file at offset off with pread or pwrite, to the end or the
// first error.
template <typename Transfer, typename Ptr>
static bool transfer_all(Transfer transfer, int fd, Ptr p, std::size_t len, std::uint64_t off)
{
    while (len) {
        const ssize_t n = transfer(fd, p, len, static_cast<off_t>(off));
        // Zero counts as a failure too: a read at the end of the file would otherwise loop
        // forever.
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
        off += static_cast<std::uint64_t>(n);
    }
    return true;
}

static bool pwrite_all(int fd, const std::uint8_t *p, std::size_t len, std::uint64_t off)
{
    return transfer_all(::pwrite, fd, p, len, off);
}

static bool pread_all(int fd, std::uint8_t *p, std::size_t len, std::uint64_t off)
{
    return transfer_all(::pread, fd, p, len, off);
}

bool PreservedStore::put(std::uint64_t pos, const std::uint8_t *data)
{
    std::lock_guard<std::mutex> lock(mu_);
    ++received_;
    if (auto it = mem_.find(pos); it != mem_.end()) {
        std::memcpy(it->second.get(), data, BLOCK_SIZE);
        return true;
    }
    if (auto it = spilled_.find(pos); it != spilled_.end())
        return pwrite_all(spill_fd_, data, BLOCK_SIZE, it->second);
    // With a limit of 131072 two blocks fit, as (1 + 1) * 65536 <= 131072, and the third is
    // spilled; a limit under 65536 spills every block.
    if ((mem_.size() + 1) * BLOCK_SIZE <= mem_limit_) {
        auto buf = std::make_unique<std::uint8_t[]>(BLOCK_SIZE);
        std::memcpy(buf.get(), data, BLOCK_SIZE);
        mem_.emplace(pos, std::move(buf));
        peak_ = std::max<std::uint64_t>(peak_, mem_.size() * BLOCK_SIZE);
        return true;
    }
    if (!open_spill())
        return false;
    if (!pwrite_all(spill_fd_, data, BLOCK_SIZE, spill_end_))
        return false;
    // Recorded only once the whole block is written: after a failed write spill_end_ is unchanged
    // and the next spill reuses that offset.
    spilled_.emplace(pos, spill_end_);
    spill_end_ += BLOCK_SIZE;
    return true;
}

bool PreservedStore::get(std::uint64_t pos, std::uint8_t *out) const
{
    // Held across the file read as well, so that clear cannot close the descriptor under it.
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = mem_.find(pos); it != mem_.end()) {
        std::memcpy(out, it->second.get(), BLOCK_SIZE);
        return true;
    }
    if (auto it = spilled_.find(pos); it != spilled_.end())
        return pread_all(spill_fd_, out, BLOCK_SIZE, it->second);
    return false;
}

bool PreservedStore::contains(std::uint64_t pos) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return mem_.count(pos) || spilled_.count(pos);
}

void PreservedStore::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    mem_.clear();
    spilled_.clear();
    if (spill_fd_ >= 0)
        ::close(spill_fd_);
    // Makes the next spill create a new file.
    spill_fd_ = -1;
    spill_end_ = 0;
    peak_ = 0;
    received_ = 0;
}

PreservedStore::Stats PreservedStore::stats() const
{
    std::lock_guard<std::mutex> lock(mu_);
    Stats s;
    s.in_memory = mem_.size();
    s.spilled = spilled_.size();
    s.blocks = s.in_memory + s.spilled;
    s.peak_memory_bytes = peak_;
    s.total_received = received_;
    return s;
}

}  // namespace zepagent
