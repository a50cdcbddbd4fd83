// Reading a backup back: the check and decoding of one record (shared with the chain reader), and
// the reading of a whole data file, its chunks read and its batches of records decoded and
// checksummed on a pool of threads ahead of the caller, for a restore and for a verification
// alike.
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

namespace {

// Helpers of the pool besides the caller: one per processor but the caller's, within reason.
unsigned decode_helpers()
{
    const unsigned cpus = std::thread::hardware_concurrency();
    return std::clamp(cpus > 1 ? cpus - 1 : 1u, 1u, 7u);
}

}  // namespace

DecodePool::DecodePool()
{
    const unsigned helpers = decode_helpers();
    for (unsigned i = 0; i <= helpers; ++i)
        dctx_.push_back(ZSTD_createDCtx());
    for (unsigned i = 1; i <= helpers && ok(); ++i) {
        try {
            threads_.emplace_back([this, i] { helper(dctx_[i]); });
        } catch (const std::system_error &) {
            break;   // fewer helpers; the caller does the rest
        }
    }
}

DecodePool::~DecodePool()
{
    {
        std::lock_guard<std::mutex> hold(mu_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread &t : threads_)
        t.join();
    for (ZSTD_DCtx *d : dctx_)
        ZSTD_freeDCtx(d);
}

bool DecodePool::ok() const
{
    return std::all_of(dctx_.begin(), dctx_.end(), [](ZSTD_DCtx *d) { return d != nullptr; });
}

void DecodePool::make_buffers()
{
    if (zeros)
        return;
    for (auto &b : chunk)
        b = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK);
    for (auto &b : rooms)
        b = std::make_unique_for_overwrite<std::uint8_t[]>(ROOMS * BLOCK_SIZE);
    for (auto &b : crossing)
        b = std::make_unique_for_overwrite<std::uint8_t[]>(sizeof(RecordHeader) + ZSTD_COMPRESSBOUND(BLOCK_SIZE));
    zeros = std::make_unique<std::uint8_t[]>(BLOCK_SIZE);
}

void DecodePool::submit(Job &job)
{
    {
        std::lock_guard<std::mutex> hold(mu_);
        job.next = 0;
        job.left = job.n;
        if (job.n)
            queue_.push_back(&job);
    }
    if (job.n)
        work_.notify_one();
}

bool DecodePool::claim(Job **job, std::size_t *first, std::size_t *count)
{
    if (queue_.empty())
        return false;
    *job = queue_.front();
    *first = (*job)->next;
    *count = std::min(GRAIN, (*job)->n - *first);
    (*job)->next += *count;
    // A job all of whose items are taken leaves the queue, so that it can be submitted again
    // once it is done.
    if ((*job)->next == (*job)->n)
        queue_.pop_front();
    // One more helper for what is left.
    if (!queue_.empty() && sleeping_)
        work_.notify_one();
    return true;
}

void DecodePool::run(std::unique_lock<std::mutex> &hold, Job *job, std::size_t first, std::size_t count, ZSTD_DCtx *d)
{
    hold.unlock();
    for (std::size_t i = first; i < first + count; ++i)
        job->fn(i, d);
    hold.lock();
    job->left -= count;
    if (job->left == 0)
        done_.notify_all();
}

void DecodePool::wait(Job &job)
{
    std::unique_lock<std::mutex> hold(mu_);
    while (job.left) {
        Job *j;
        std::size_t first, count;
        if (claim(&j, &first, &count))
            run(hold, j, first, count, dctx_[0]);
        else
            done_.wait(hold);
    }
}

void DecodePool::helper(ZSTD_DCtx *d)
{
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
        Job *j;
        std::size_t first, count;
        if (claim(&j, &first, &count)) {
            run(hold, j, first, count, d);
        } else if (stop_) {
            return;
        } else {
            ++sleeping_;
            work_.wait(hold);
            --sleeping_;
        }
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

// Records of a data file in a row, and the fault of the file's layout that ended them, if any;
// the pool decodes and checksums them as one job. Its records lie in one chunk, but the first,
// which may lie in the batch's crossing room.
struct Batch {
    std::vector<Record> records;
    std::string fault;
    std::uint64_t chunk = 0;
    DecodePool::Job job;
};

// A chunk of a data file, read on the pool: its bytes lie in the pool's buffer of its slot.
struct Chunk {
    std::uint64_t index = 0;
    std::size_t len = 0;                      // short at the end of the file
    int error = 0;                            // errno of a failed read
    DecodePool::Job job;
};

// Reads the records of a data file: its chunks are read on the pool's threads ahead of the
// caller, and the records are cut into batches, each decoded and checksummed on the pool while
// the next ones are read: up to BATCHES batches are in flight, and the caller takes them back
// oldest first. A block stored raw is checked where it lies in its chunk, copied by nobody but a
// record that crosses two chunks, which is put together in its batch's crossing room. What is in
// flight is waited for before the reader goes, whatever ended the reading.
class DataReader {
public:
    static constexpr std::size_t BATCHES = DecodePool::BATCHES;
    static constexpr std::size_t CHUNKS = DecodePool::CHUNKS;
    static constexpr std::size_t CHUNK = DecodePool::CHUNK;

    explicit DataReader(DecodePool &pool) : pool_(pool)
    {
        for (Batch &b : batches_)
            b.job.fn = [this, &b](std::size_t i, ZSTD_DCtx *d) { decode_one(b.records[i], d); };
        for (Chunk &c : chunks_) {
            c.job.n = 1;
            c.job.fn = [this, &c](std::size_t, ZSTD_DCtx *) { read_chunk(c); };
        }
    }
    ~DataReader()
    {
        while (in_flight_)
            (void)take();
        for (std::uint64_t c = released_; c < issued_; ++c)
            pool_.wait(chunk(c).job);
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
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            *error = std::string("cannot read its data file: ") + std::strerror(errno);
            return false;
        }
        // One chunk at least, to find out what an empty file holds.
        chunk_count_ = std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(st.st_size) + CHUNK - 1) / CHUNK);
        if (!pool_.ok()) {
            *error = "no memory to decompress its blocks";
            return false;
        }
        pool_.make_buffers();
        zero_checksum_ = block_checksum(pool_.zeros.get(), m.block_size);
        issue_reads();
        const Chunk *c = ready(0, error);
        if (!c)
            return false;
        DataHeader h{};
        if (c->len < sizeof(h) || std::memcmp(pool_.chunk[0].get(), DATA_MAGIC, 8) != 0) {
            *error = "bad data file header";
            return false;
        }
        std::memcpy(&h, pool_.chunk[0].get(), sizeof(h));
        pos_ = sizeof(h);
        if (h.block_size != m.block_size || h.volume_length != m.volume_length) {
            *error = "data file geometry differs from the manifest";
            return false;
        }
        return true;
    }

    // Cuts batches and has them decoded until BATCHES are in flight or the file's records end.
    // false on an I/O error (with *error).
    bool read_ahead(std::string *error)
    {
        release();
        while (in_flight_ < BATCHES && !ended_) {
            Batch &b = batches_[(oldest_ + in_flight_) % BATCHES];
            if (!next_batch(b, (oldest_ + in_flight_) % BATCHES, error))
                return false;
            ended_ = b.records.empty() || !b.fault.empty();
            pool_.submit(b.job);
            ++in_flight_;
        }
        return true;
    }

    // The oldest batch in flight, decoded and checksummed, or null when none is left. It stays
    // valid until the next read_ahead().
    const Batch *take()
    {
        if (!in_flight_)
            return nullptr;
        Batch &b = batches_[oldest_];
        pool_.wait(b.job);
        oldest_ = (oldest_ + 1) % BATCHES;
        --in_flight_;
        return &b;
    }

    // Bytes of the records read so far.
    std::uint64_t record_bytes() const { return record_bytes_; }

private:
    static constexpr std::size_t MAX_BATCH = 1024;       // records of a batch

    Chunk &chunk(std::uint64_t index) { return chunks_[index % CHUNKS]; }
    std::uint8_t *bytes_of(std::uint64_t index) { return pool_.chunk[index % CHUNKS].get(); }

    // Reads chunk c (whole, or short at the end of the file).
    void read_chunk(Chunk &c)
    {
        std::uint8_t *p = bytes_of(c.index);
        const off_t at = static_cast<off_t>(c.index * CHUNK);
        c.len = 0;
        c.error = 0;
        while (c.len < CHUNK) {
            const ssize_t n = ::pread(fd_, p + c.len, CHUNK - c.len, at + static_cast<off_t>(c.len));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                c.error = errno;
            if (n <= 0)
                break;
            c.len += static_cast<std::size_t>(n);
        }
    }

    // Has the chunks read that the slots free allow.
    void issue_reads()
    {
        for (; issued_ < chunk_count_ && issued_ < released_ + CHUNKS; ++issued_) {
            Chunk &c = chunk(issued_);
            c.index = issued_;
            pool_.submit(c.job);
        }
    }

    // Lets the chunks go that no batch in flight and the cut lie in, and has the next ones read.
    void release()
    {
        std::uint64_t keep = cur_;
        if (in_flight_)
            keep = std::min(keep, batches_[oldest_].chunk);
        for (; released_ < keep; ++released_)
            pool_.wait(chunk(released_).job);   // done already: it was cut
        issue_reads();
    }

    // Chunk `index` once read, or null at the end of the file (*error set on a read error). It
    // was issued: the chunks from the oldest batch in flight to the one after the cut are fewer
    // than CHUNKS, as every batch lies in one chunk.
    const Chunk *ready(std::uint64_t index, std::string *error)
    {
        if (index >= issued_)
            return nullptr;
        Chunk &c = chunk(index);
        pool_.wait(c.job);
        if (c.error) {
            *error = std::string("cannot read its data file: ") + std::strerror(c.error);
            return nullptr;
        }
        return &c;
    }

    // Where the cut has come to: the end of the file when the chunk it is in is short (or the
    // last) and read through.
    bool at_end(const Chunk &c) const { return pos_ == c.len && (c.len < CHUNK || c.index + 1 == chunk_count_); }

    // Puts a record that crosses from the cut's chunk into the next one together in `room`:
    // false with layout_fault_ set when the file ends inside it, or on a read error.
    bool join_crossing(std::uint8_t *room, Record &rec, std::string *error)
    {
        const Chunk &c = chunk(cur_);
        std::size_t have = c.len - pos_;
        std::memcpy(room, bytes_of(cur_) + pos_, have);
        const bool last = c.len < CHUNK || c.index + 1 == chunk_count_;
        const Chunk *next = last ? nullptr : ready(cur_ + 1, error);
        if (!next && !error->empty())
            return false;
        const std::size_t next_len = next ? next->len : 0;
        std::size_t used = 0;
        auto take_from_next = [&](std::size_t want) {
            const std::size_t n = std::min(want - have, next_len - used);
            std::memcpy(room + have, bytes_of(cur_ + 1) + used, n);
            have += n;
            used += n;
            return have == want;
        };
        if (have < sizeof(rec.r) && !take_from_next(sizeof(rec.r))) {
            layout_fault_ = "truncated record header";
            return false;
        }
        std::memcpy(&rec.r, room, sizeof(rec.r));
        if (std::string why = record_fault(*m_, rec.r); !why.empty()) {
            layout_fault_ = why;
            return false;
        }
        if (!take_from_next(sizeof(rec.r) + rec.r.stored_len)) {
            layout_fault_ = "truncated block " + std::to_string(rec.r.block);
            return false;
        }
        rec.stored = room + sizeof(rec.r);
        ++cur_;
        pos_ = used;
        return true;
    }

    // Cuts the next records of the file into b (rooms of slot `slot`): up to MAX_BATCH, ROOMS of
    // them compressed, all in one chunk but a first one that crosses into it; none at the end of
    // the file or after a fault of its layout. false on a read error.
    bool next_batch(Batch &b, std::size_t slot, std::string *error)
    {
        b.records.clear();
        b.fault.clear();
        b.job.n = 0;
        b.chunk = cur_;
        if (!layout_fault_.empty())
            return true;
        const Chunk *c = ready(cur_, error);
        if (!c)
            return error->empty();
        std::uint8_t *rooms = pool_.rooms[slot].get();
        std::size_t compressed = 0;
        while (b.records.size() < MAX_BATCH && compressed < DecodePool::ROOMS && !at_end(*c)) {
            Record rec;
            const std::size_t left = c->len - pos_;
            if (left >= sizeof(rec.r)) {
                std::memcpy(&rec.r, bytes_of(cur_) + pos_, sizeof(rec.r));
                if (std::string why = record_fault(*m_, rec.r); !why.empty()) {
                    layout_fault_ = why;
                    break;
                }
            }
            if (left >= sizeof(rec.r) && left - sizeof(rec.r) >= rec.r.stored_len) {
                rec.stored = bytes_of(cur_) + pos_ + sizeof(rec.r);
                pos_ += sizeof(rec.r) + rec.r.stored_len;
            } else {
                // A record that crosses into the next chunk begins a batch, whose chunk is that
                // one. It is sound as far as it lies in this chunk, so it fits the room.
                if (!b.records.empty())
                    break;
                if (!join_crossing(pool_.crossing[slot].get(), rec, error)) {
                    if (!error->empty())
                        return false;
                    break;
                }
                b.chunk = cur_;
                c = &chunk(cur_);
            }
            if (rec.r.encoding == ENC_ZSTD)
                rec.room = rooms + compressed++ * m_->block_size;
            record_bytes_ += sizeof(rec.r) + rec.r.stored_len;
            b.records.push_back(std::move(rec));
            // A chunk read through: its batch ends, the next one starts in the next chunk.
            if (pos_ == c->len && !at_end(*c)) {
                ++cur_;
                pos_ = 0;
                break;
            }
        }
        b.fault = layout_fault_;
        b.job.n = b.records.size();
        return true;
    }

    // Decodes and checksums a record with decompression context d.
    void decode_one(Record &rec, ZSTD_DCtx *d)
    {
        const std::uint32_t len = m_->block_length(rec.r.block);
        if (rec.r.encoding == ENC_RAW) {
            rec.data = rec.stored;
        } else if (rec.r.encoding == ENC_ZERO) {
            rec.data = pool_.zeros.get();
            // The checksum of a whole block of zeros is known; a short last block's is not.
            if (len == m_->block_size) {
                rec.checksum = zero_checksum_;
                return;
            }
        } else {
            rec.fault = decode_record(d, *m_, rec.r, rec.stored, rec.room);
            rec.data = rec.room;
        }
        if (rec.fault.empty())
            rec.checksum = block_checksum(rec.data, len);
    }

    DecodePool &pool_;
    const Manifest *m_ = nullptr;
    int fd_ = -1;
    std::uint64_t chunk_count_ = 0;           // of the file's length when it was opened
    Chunk chunks_[CHUNKS];
    std::uint64_t issued_ = 0;                // chunks below it have been given to the pool to read
    std::uint64_t released_ = 0;              // chunks below it are done with
    std::uint64_t cur_ = 0;                   // the cut: chunk and offset in it of the next record
    std::size_t pos_ = 0;
    std::string layout_fault_;
    std::uint64_t zero_checksum_ = 0;         // of a whole block of zeros
    std::uint64_t record_bytes_ = 0;
    Batch batches_[BATCHES];
    std::size_t oldest_ = 0, in_flight_ = 0;
    bool ended_ = false;                      // the batch after the last one in flight is not to be cut
};

}  // namespace

std::string read_backup(const Manifest &m, DecodePool &pool, BlockProgress &progress, const BlockSink &on_block)
{
    std::vector<std::uint64_t> blocks;
    std::string err;
    if (!stored_blocks_of(m, &blocks, &err))
        return err;
    DataReader reader(pool);
    if (!reader.open(m.dir / "data.zbk", m, &err))
        return err;
    std::size_t i = 0;
    for (;;) {
        if (!reader.read_ahead(&err))
            return err;
        const Batch *cur = reader.take();
        for (const Record &rec : cur->records) {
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
        if (!cur->fault.empty())
            return i == blocks.size() ? "data beyond the blocks it lists" : cur->fault;
        if (cur->records.empty())
            break;
    }
    if (i != blocks.size())
        return "data ends early";
    return data_size_fault(m, reader.record_bytes());
}

}  // namespace zepagent::store_internal
