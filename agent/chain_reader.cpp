// The random-access reader of a point in time: the index of the chain's records, built from
// their headers alone, and the reads of single blocks through it.
#include "chain_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "backup_store_internal.h"
#include "bitmap.h"

namespace fs = std::filesystem;

namespace zepagent {

using namespace store_internal;

namespace {

// Reads up to len bytes at byte offset off: the count read (less at the end of the file), or -1
// on an I/O error.
ssize_t read_at(int fd, void *buf, std::size_t len, std::uint64_t off)
{
    // pread may return fewer bytes than asked, so the loop goes on from off + done. A short count
    // therefore means the end of the file: 4096 bytes asked at 10000 of a 12000-byte file give
    // 2000.
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = ::pread(fd, static_cast<std::uint8_t *>(buf) + done, len - done,
                                  static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Reads the record headers of a data file through a small window: headers lying close together
// (zero and well-compressed blocks) share one read, and the stored bytes of the others are
// skipped rather than read.
class HeaderScanner {
public:
    explicit HeaderScanner(int fd) : fd_(fd) {}

    // The record header at byte offset off: "" or what is wrong.
    std::string at(std::uint64_t off, RecordHeader *r)
    {
        // A header must lie wholly inside the window. With bytes 8192 to 12287 loaded, one
        // starting at 12287 runs past the end, so the window is loaded again from 12287. len_
        // starts at 0, which makes the first call load.
        if (off < start_ || off + sizeof(*r) > start_ + len_) {
            const ssize_t n = read_at(fd_, window_, sizeof(window_), off);
            if (n < 0)
                return std::string("cannot read its data file: ") + std::strerror(errno);
            start_ = off;
            len_ = static_cast<std::size_t>(n);
            if (len_ < sizeof(*r))
                return "data ends early";
        }
        std::memcpy(r, window_ + (off - start_), sizeof(*r));
        return "";
    }

private:
    int fd_;
    std::uint8_t window_[4096];
    std::uint64_t start_ = 0;
    std::size_t len_ = 0;
};

// The data file's header against its manifest: "" or what is wrong.
std::string check_data_header(int fd, const Manifest &m)
{
    DataHeader h{};
    if (read_at(fd, &h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h)) ||
        std::memcmp(h.magic, DATA_MAGIC, sizeof(h.magic)) != 0)
        return "bad data file header";
    if (h.block_size != m.block_size || h.volume_length != m.volume_length)
        return "data file geometry differs from the manifest";
    return "";
}

// What a thread needs to decode blocks: its decompression context and room for stored bytes.
struct DecodeScratch {
    struct FreeDCtx {
        void operator()(ZSTD_DCtx *c) const { ZSTD_freeDCtx(c); }
    };
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx{ZSTD_createDCtx()};
    std::vector<std::uint8_t> stored = std::vector<std::uint8_t>(ZSTD_compressBound(BLOCK_SIZE));
};

// One scratch per thread, shared by the ChainReaders that thread reads through, lets fetch decode
// without a lock. Its stored bytes last only until the same thread's next fetch.
DecodeScratch &thread_scratch()
{
    thread_local DecodeScratch scratch;
    return scratch;
}

}  // namespace

ChainReader::~ChainReader()
{
    for (const int fd : fds_)
        ::close(fd);
}

std::unique_ptr<ChainReader> ChainReader::open(const BackupStore &store, const Uuid &target, std::string *error)
{
    std::unique_ptr<ChainReader> r(new ChainReader());
    r->chain_ = store.chain(target, error);
    if (r->chain_.empty())
        return nullptr;
    // Entry::level has 16 bits, so the highest level is 65535 and a chain may hold 65536 backups;
    // beyond that the cast below would wrap and point entries at the wrong file.
    if (r->chain_.size() > std::numeric_limits<std::uint16_t>::max() + 1u) {
        *error = "the chain of " + target.hex() + " is too long to read";
        return nullptr;
    }
    r->index_.resize(r->block_count());
    r->checksums_.resize(r->block_count());
    // The order matters: each level overwrites the entries of the ones before it. If levels 0 and
    // 2 both store block 7, its entry and checksum end up as those of level 2.
    for (std::size_t level = 0; level < r->chain_.size(); ++level) {
        if (std::string why = r->index_backup(static_cast<std::uint16_t>(level)); !why.empty()) {
            *error = "backup " + r->chain_[level].uuid.hex() + ": " + why;
            return nullptr;
        }
    }
    // Only after the last level has been indexed does checksums_ describe the target's image, so
    // the digest cannot be compared earlier.
    if (digest_of(r->checksums_) != r->target().image_digest) {
        *error = "the chain of " + target.hex() + " does not reassemble to its recorded point in time";
        return nullptr;
    }
    return r;
}

std::string ChainReader::index_backup(std::uint16_t level)
{
    const Manifest &m = chain_[level];
    std::vector<std::uint64_t> blocks;
    std::string err;
    if (!stored_blocks_of(m, &blocks, &err))
        return err;
    const fs::path path = m.dir / "data.zbk";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open " + path.string();
    // Kept before the checks below, so that the destructor closes it when one fails. One push per
    // level, in order, makes fds_[level] the data file of chain_[level].
    fds_.push_back(fd);
    if (std::string why = check_data_header(fd, m); !why.empty())
        return why;

    HeaderScanner scan(fd);
    std::uint64_t off = sizeof(DataHeader);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        RecordHeader r{};
        if (std::string why = scan.at(off, &r); !why.empty())
            return why;
        // Checksums are matched by position, m.checksums[i] to blocks[i], so a record out of order
        // would receive another block's checksum.
        if (r.block != blocks[i])
            return "block " + std::to_string(r.block) + " found where block " + std::to_string(blocks[i]) + " belongs";
        if (std::string why = record_fault(m, r); !why.empty())
            return why;
        // off now points at the stored bytes, which is what the entry keeps. Adding stored_len
        // gives the next header: with 300 stored bytes at offset 5000, it starts at 5300.
        off += sizeof(r);
        index_[r.block] = Entry{off, r.stored_len, level, static_cast<std::uint16_t>(r.encoding)};
        checksums_[r.block] = m.checksums[i];
        off += r.stored_len;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::string("cannot read its data file: ") + std::strerror(errno);
    // The scan read headers only, so the size must show that the last record's bytes are present.
    // With off at 5300, a 5200-byte file ends early and a 5301-byte file holds something extra.
    if (static_cast<std::uint64_t>(st.st_size) < off)
        return "data ends early";
    if (static_cast<std::uint64_t>(st.st_size) > off)
        return "data beyond the blocks it lists";
    return data_size_fault(m, off - sizeof(DataHeader));
}

bool ChainReader::read_block(std::uint64_t block, std::uint8_t *out, std::string *error) const
{
    if (const std::int64_t us = latency_us_.load(); us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    const std::uint32_t size = target().block_size;
    const std::string why =
        block < block_count() ? fetch(block, out) : "block " + std::to_string(block) + " lies beyond the volume";
    // A failed fetch may have left unchecked bytes in out, so the whole block is cleared, not just
    // the part inside the volume.
    if (!why.empty()) {
        std::memset(out, 0, size);
        *error = why;
        return false;
    }
    // fetch checksums only the block's length within the volume, so the rest is set here: a length
    // of 1000 in a 4096-byte block zeroes bytes 1000 to 4095.
    const std::uint32_t len = target().block_length(block);
    std::memset(out + len, 0, size - len);
    ++blocks_read_;
    return true;
}

std::string ChainReader::fetch(std::uint64_t block, std::uint8_t *out) const
{
    // No bounds check here: read_block calls this only for blocks below block_count().
    const Entry &e = index_[block];
    const Manifest &m = chain_[e.level];
    const std::string name = "block " + std::to_string(block);
    DecodeScratch &scratch = thread_scratch();
    if (e.encoding == ENC_ZSTD && !scratch.dctx)
        return name + ": no memory to decompress it";
    // Raw bytes are read straight into the caller's buffer, so decode_record then gets the same
    // pointer as source and destination. Other encodings go through the thread's scratch.
    std::uint8_t *in = e.encoding == ENC_RAW ? out : scratch.stored.data();
    const ssize_t n = read_at(fds_[e.level], in, e.stored_len, e.offset);
    if (n < 0)
        return name + ": cannot read backup " + m.uuid.hex() + ": " + std::strerror(errno);
    if (n != static_cast<ssize_t>(e.stored_len))
        return name + ": the data file of backup " + m.uuid.hex() + " ends early";
    const RecordHeader r{block, e.stored_len, e.encoding};
    std::string why = decode_record(scratch.dctx.get(), m, r, in, out);
    if (why.empty() && block_checksum(out, m.block_length(block)) != checksums_[block])
        why = name + " fails its checksum";
    if (why.empty())
        return "";
    // Reached only when decoding or the checksum failed; I/O errors and short reads returned above
    // without being counted.
    ++damaged_blocks_;
    return why + " (backup " + m.uuid.hex() + ")";
}

}  // namespace zepagent
