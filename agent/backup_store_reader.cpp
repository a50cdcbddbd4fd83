// Reading a backup back: the check and decoding of one record (shared with the chain reader), and
// the reading of a whole data file in batches, decoded and checksummed on a pool of threads while
// the next batch is read, for a restore and for a verification alike.
#include "backup_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "backup_store_internal.h"
#include "bitmap.h"
#include "block_encoder.h"

namespace fs = std::filesystem;

namespace zepagent::store_internal {

std::string record_fault(const Manifest &m, const RecordHeader &r)
{
    const std::string block = std::to_string(r.block);
    if (r.block >= m.block_count())
        return "record for block " + block + " beyond the volume";
    switch (r.encoding) {
    case ENC_ZERO:
        return r.stored_len == 0 ? "" : "zero block with stored bytes";
    case ENC_RAW:
        return r.stored_len == m.block_length(r.block) ? "" : "truncated block " + block;
    case ENC_ZSTD:
        return r.stored_len <= ZSTD_compressBound(m.block_size) ? "" : "truncated block " + block;
    default:
        return "unknown encoding of block " + block;
    }
}

std::string decode_record(ZSTD_DCtx *dctx, const Manifest &m, const RecordHeader &r, const std::uint8_t *stored,
                          std::uint8_t *out)
{
    const std::uint32_t len = m.block_length(r.block);
    if (r.encoding == ENC_ZERO) {
        std::memset(out, 0, len);
        return "";
    }
    if (r.encoding == ENC_RAW)
        return "";
    const std::size_t n = ZSTD_decompressDCtx(dctx, out, len, stored, r.stored_len);
    if (ZSTD_isError(n) || n != len)
        return "block " + std::to_string(r.block) + " does not decompress";
    return "";
}

DecodePool::DecodePool()
{
    const unsigned helpers = BlockEncoder::workers_for_this_machine() - 1;
    for (unsigned i = 0; i <= helpers; ++i)
        dctx_.push_back(ZSTD_createDCtx());
    for (unsigned i = 1; i <= helpers && ok(); ++i) {
        try {
            threads_.emplace_back([this, i] { helper(dctx_[i]); });
        } catch (const std::system_error &) {
            break;   // fewer helpers; the caller decodes the rest
        }
    }
}

DecodePool::~DecodePool()
{
    {
        std::lock_guard<std::mutex> hold(mu_);
        stop_ = true;
    }
    start_.notify_all();
    for (std::thread &t : threads_)
        t.join();
    for (ZSTD_DCtx *d : dctx_)
        ZSTD_freeDCtx(d);
}

bool DecodePool::ok() const
{
    return std::all_of(dctx_.begin(), dctx_.end(), [](ZSTD_DCtx *d) { return d != nullptr; });
}

void DecodePool::start(std::size_t n, std::function<void(std::size_t, ZSTD_DCtx *)> fn)
{
    std::unique_lock<std::mutex> hold(mu_);
    fn_ = std::move(fn);
    n_ = n;
    next_ = 0;
    finished_ = 0;
    ++generation_;
    hold.unlock();
    start_.notify_all();
}

void DecodePool::finish()
{
    work(dctx_[0]);
    std::unique_lock<std::mutex> hold(mu_);
    done_.wait(hold, [&] { return finished_ == threads_.size(); });
    fn_ = nullptr;
}

void DecodePool::work(ZSTD_DCtx *d)
{
    for (std::size_t i; (i = next_.fetch_add(1)) < n_;)
        fn_(i, d);
}

void DecodePool::helper(ZSTD_DCtx *d)
{
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
        start_.wait(hold, [&] { return stop_ || generation_ != seen; });
        if (stop_)
            return;
        seen = generation_;
        hold.unlock();
        work(d);
        hold.lock();
        if (++finished_ == threads_.size())
            done_.notify_one();
    }
}

namespace {

// One record of a data file: its header and stored bytes, and what decoding and checking made of
// it (its block's bytes, their checksum, or what is wrong).
struct Record {
    RecordHeader r{};
    const std::uint8_t *stored = nullptr;
    std::uint8_t *room = nullptr;             // where a compressed block is decoded to
    const std::uint8_t *data = nullptr;
    std::uint64_t checksum = 0;
    std::string fault;
};

// Records of a data file in a row, and the fault of the file's layout that ended them, if any.
struct Batch {
    std::vector<Record> records;
    std::string fault;
};

// Reads the records of a data file in batches through the pool's buffers, a batch's blocks to be
// decoded and checksummed (decode()) on the pool's threads while the next batch is read. A raw
// block is checked where it lies in the buffer, copied by nobody.
class DataReader {
public:
    static constexpr std::size_t BATCH = 64;

    explicit DataReader(DecodePool &pool) : pool_(pool) {}
    ~DataReader()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DataReader(const DataReader &) = delete;
    DataReader &operator=(const DataReader &) = delete;

    bool open(const fs::path &p, const Manifest &m, std::string *error)
    {
        m_ = &m;
        fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            *error = "cannot open " + p.string();
            return false;
        }
        // Room for the whole file when it is small, else for many records.
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            *error = std::string("cannot read its data file: ") + std::strerror(errno);
            return false;
        }
        buf_len_ = std::clamp<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, MIN_CHUNK, READ_CHUNK);
        for (auto &b : pool_.read_buffer)
            if (b.size() < buf_len_)
                b.resize(buf_len_);
        buf_ = pool_.read_buffer[0].data();
        DataHeader h{};
        if (!fill(error))
            return false;
        if (end_ < sizeof(h) || std::memcmp(buf_, DATA_MAGIC, 8) != 0) {
            *error = "bad data file header";
            return false;
        }
        std::memcpy(&h, buf_, sizeof(h));
        pos_ = sizeof(h);
        if (h.block_size != m.block_size || h.volume_length != m.volume_length) {
            *error = "data file geometry differs from the manifest";
            return false;
        }
        if (!pool_.ok()) {
            *error = "no memory to decompress its blocks";
            return false;
        }
        for (auto &d : pool_.decoded)
            d.resize(BATCH * m.block_size);
        pool_.zeros.resize(m.block_size);
        zeros_ = pool_.zeros.data();
        return true;
    }

    // The next records of the file (up to BATCH): none at its end or after a fault of its layout.
    // They stay valid while the next batch is read, until the one after. false on an I/O error
    // (with *error).
    bool next_batch(Batch *out, std::string *error)
    {
        out->records.clear();
        out->fault.clear();
        if (!layout_fault_.empty())
            return true;
        if (end_ - pos_ < MAX_RECORD && !eof_ && !fill(error))
            return false;
        std::uint8_t *rooms = pool_.decoded[batches_++ % 2].data();
        while (out->records.size() < BATCH && layout_fault_.empty() && end_ > pos_) {
            Record rec;
            if (end_ - pos_ < sizeof(rec.r)) {
                if (eof_)
                    layout_fault_ = "truncated record header";
                break;
            }
            std::memcpy(&rec.r, buf_ + pos_, sizeof(rec.r));
            if (std::string why = record_fault(*m_, rec.r); !why.empty()) {
                layout_fault_ = why;
                break;
            }
            if (end_ - pos_ < sizeof(rec.r) + rec.r.stored_len) {
                if (eof_)
                    layout_fault_ = "truncated block " + std::to_string(rec.r.block);
                break;
            }
            rec.stored = buf_ + pos_ + sizeof(rec.r);
            rec.room = rooms + out->records.size() * m_->block_size;
            pos_ += sizeof(rec.r) + rec.r.stored_len;
            record_bytes_ += sizeof(rec.r) + rec.r.stored_len;
            out->records.push_back(std::move(rec));
        }
        out->fault = layout_fault_;
        return true;
    }

    // Starts the decoding and checksums of a batch on the pool; pool.finish() ends it.
    void decode(Batch &batch)
    {
        pool_.start(batch.records.size(), [this, &batch](std::size_t i, ZSTD_DCtx *d) { decode_one(batch.records[i], d); });
    }

    const std::string &fault() const { return layout_fault_; }
    // Bytes of the records read so far.
    std::uint64_t record_bytes() const { return record_bytes_; }

private:
    static constexpr std::size_t READ_CHUNK = 2 << 20;   // many records, and it stays in the cache
    static constexpr std::size_t MAX_RECORD = sizeof(RecordHeader) + ZSTD_COMPRESSBOUND(BLOCK_SIZE);
    static constexpr std::size_t MIN_CHUNK = 2 * MAX_RECORD;

    // Moves what is left of the buffer to the start of the other half and fills the rest from the
    // file (short at its end): false on an I/O error. The records of the half left stay valid.
    bool fill(std::string *error)
    {
        half_ ^= 1;
        std::uint8_t *other = pool_.read_buffer[half_].data();
        std::memcpy(other, buf_ + pos_, end_ - pos_);
        buf_ = other;
        end_ -= pos_;
        pos_ = 0;
        while (end_ < buf_len_ && !eof_) {
            const ssize_t n = ::read(fd_, buf_ + end_, buf_len_ - end_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = std::string("cannot read its data file: ") + std::strerror(errno);
                return false;
            }
            eof_ = n == 0;
            end_ += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Decodes and checksums a record with decompression context d.
    void decode_one(Record &rec, ZSTD_DCtx *d)
    {
        if (rec.r.encoding == ENC_RAW) {
            rec.data = rec.stored;
        } else if (rec.r.encoding == ENC_ZERO) {
            rec.data = zeros_;
        } else {
            rec.fault = decode_record(d, *m_, rec.r, rec.stored, rec.room);
            rec.data = rec.room;
        }
        if (rec.fault.empty())
            rec.checksum = block_checksum(rec.data, m_->block_length(rec.r.block));
    }

    DecodePool &pool_;
    const Manifest *m_ = nullptr;
    int fd_ = -1;
    std::uint8_t *buf_ = nullptr;             // the half of the pool's read buffer in use
    int half_ = 0;
    std::size_t buf_len_ = 0, pos_ = 0, end_ = 0;
    bool eof_ = false;
    std::string layout_fault_;
    std::uint64_t batches_ = 0;               // its parity picks the half of the pool's rooms
    const std::uint8_t *zeros_ = nullptr;     // the pool's: a block of zeros
    std::uint64_t record_bytes_ = 0;
};


}  // namespace

std::string read_backup(const Manifest &m, DecodePool &pool, BlockProgress &progress, const BlockSink &on_block)
{
    std::vector<std::uint64_t> blocks;
    std::string err;
    if (!stored_blocks_of(m, &blocks, &err))
        return err;
    if (blocks.size() != m.checksums.size())
        return "checksums do not match its blocks";
    DataReader reader(pool);
    if (!reader.open(m.dir / "data.zbk", m, &err))
        return err;
    // One batch is decoded while the next is read and the one before is handed on.
    Batch cur, next;
    if (!reader.next_batch(&cur, &err))
        return err;
    reader.decode(cur);
    std::size_t i = 0;
    for (;;) {
        const bool read_ok = cur.records.empty() || reader.next_batch(&next, &err);
        pool.finish();
        if (!read_ok)
            return err;
        for (const Record &rec : cur.records) {
            if (i == blocks.size())
                return "data beyond the blocks it lists";
            const std::uint64_t block = rec.r.block;
            if (block != blocks[i])
                return "block " + std::to_string(block) + " found where block " + std::to_string(blocks[i]) + " belongs";
            if (!rec.fault.empty())
                return rec.fault;
            if (rec.checksum != m.checksums[i])
                return "block " + std::to_string(block) + " fails its checksum";
            if (std::string why = on_block(block, rec.data, rec.r.encoding); !why.empty())
                return why;
            ++i;
            if (!progress.step())
                return "cancelled";
        }
        if (!cur.fault.empty())
            return i == blocks.size() ? "data beyond the blocks it lists" : cur.fault;
        if (cur.records.empty())
            break;
        std::swap(cur, next);
        reader.decode(cur);
    }
    if (i != blocks.size())
        return "data ends early";
    return data_size_fault(m, reader.record_bytes());
}

}  // namespace zepagent::store_internal
