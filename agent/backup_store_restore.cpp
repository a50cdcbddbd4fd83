// Reading backups back: the decoding of one record (shared with the chain reader), the restore
// of a point in time into an image file, and the check of every backup of a store.
#include "backup_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "backup_store_internal.h"
#include "bitmap.h"
#include "block_encoder.h"

namespace fs = std::filesystem;

namespace zepagent {

namespace store_internal {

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

}  // namespace store_internal

using namespace store_internal;

namespace {

// Threads that decode and checksum the records of a batch together with the caller, and the
// buffers of the data files' reads, kept for a whole restore or verification: a thread made per
// batch or fresh memory per file would cost more than they save.
class DecodePool {
public:
    // Two halves each: a batch is decoded from one while the next is read into the other.
    std::vector<std::uint8_t> read_buffer[2], decoded[2], zeros;

    DecodePool()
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

    ~DecodePool()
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

    DecodePool(const DecodePool &) = delete;
    DecodePool &operator=(const DecodePool &) = delete;

    // Every decompression context could be made.
    bool ok() const
    {
        return std::all_of(dctx_.begin(), dctx_.end(), [](ZSTD_DCtx *d) { return d != nullptr; });
    }

    // Has the helpers call fn(i, context) for every i below n while the caller goes on; finish()
    // takes part in what is left and returns once every helper is done with it.
    void start(std::size_t n, std::function<void(std::size_t, ZSTD_DCtx *)> fn)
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

    // The helpers only work through the n items of start(), so the wait ends.
    void finish()
    {
        work(dctx_[0]);
        std::unique_lock<std::mutex> hold(mu_);
        done_.wait(hold, [&] { return finished_ == threads_.size(); });
        fn_ = nullptr;
    }

private:
    void work(ZSTD_DCtx *d)
    {
        for (std::size_t i; (i = next_.fetch_add(1)) < n_;)
            fn_(i, d);
    }

    void helper(ZSTD_DCtx *d)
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

    std::vector<ZSTD_DCtx *> dctx_;        // [0] for the caller, one per helper
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable start_, done_;
    // Under mu_ (fn_ and n_ set before the helpers start and kept until all are done).
    std::function<void(std::size_t, ZSTD_DCtx *)> fn_;
    std::size_t n_ = 0;
    std::uint64_t generation_ = 0;
    std::size_t finished_ = 0;
    bool stop_ = false;
    std::atomic<std::size_t> next_{0};
};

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

// Writes len bytes at byte offset off of a file: false on an I/O error.
bool write_at(int fd, const std::uint8_t *p, std::size_t len, std::uint64_t off)
{
    std::size_t left = len;
    while (left) {
        const ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(off));
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<std::size_t>(n);
        off += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Where a restore or a verification stands: blocks done of all, and the progress callback.
struct BlockProgress {
    const Progress &progress;
    std::uint64_t total = 0;
    std::uint64_t done = 0;

    // Counts a block: false when the callback cancels.
    bool step()
    {
        ++done;
        return !(progress && (done % 64 == 0 || done == total) && !progress(done, total));
    }
};

// Reads a backup's data file through, block by block, against the blocks its bitmap lists and
// their checksums, and hands each block to on_block (block, bytes, encoding): "" or the first
// fault, the same for a restore and for a verification. "cancelled" when the progress callback
// cancels.
using BlockSink = std::function<std::string(std::uint64_t, const std::uint8_t *, std::uint32_t)>;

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

// Writes the blocks of one backup of a chain into the image: "" or what went wrong. The first
// backup of the chain is a full one, written onto an image of zeros.
std::string apply_backup(int fd, const fs::path &out, const Manifest &m, bool first, DecodePool &pool,
                         BlockProgress &progress, RestoreResult &r)
{
    bool write_failed = false;
    const std::string why = read_backup(m, pool, progress, [&](std::uint64_t block, const std::uint8_t *data, std::uint32_t enc) {
        // The image starts as zeros, so the full backup's zero blocks need no write.
        if (!(first && enc == ENC_ZERO)) {
            write_failed = !write_at(fd, data, m.block_length(block), block * m.block_size);
            r.blocks_written += !write_failed;
        }
        return write_failed ? std::string("stop") : std::string();
    });
    if (write_failed)
        return "cannot write " + out.string();
    if (why.empty() || why == "cancelled")
        return why;
    return "backup " + m.uuid.hex() + ": " + why;
}

// Where verification stands for one backup of the store. sound: its restore can read every
// block its chain needs (links, data files and checksums); ok: and the blocks give the point in
// time its manifest records, which is what restoring it checks. A backup is built on a sound
// parent, not necessarily an ok one: its restore checks its own digest, not the parent's.
struct PointState {
    const Manifest *m = nullptr;
    bool sound = false;
    bool ok = false;
    std::size_t depth = 0;              // of its chain
    std::size_t children_left = 0;      // backups naming it as parent, not checked yet
    std::vector<std::uint64_t> point;   // checksums of its point in time, while children need them
};

// Checks what the restore of backup m reads, its parent (if in the store) checked before it:
// the link, its data read once through, its parent's chain, and the checksums of its point in
// time from its parent's into *point. "" or what is wrong; "cancelled".
std::string check_sound(const Manifest &m, const PointState *parent, DecodePool &pool, BlockProgress &progress,
                        std::vector<std::uint64_t> *point)
{
    if (!m.is_full() && !parent)
        return "backup " + m.uuid.hex() + " needs its parent " + m.parent.hex() + ", which is not in the store";
    if (parent) {
        if (std::string why = link_fault(m, *parent->m); !why.empty())
            return why;
    }
    if (std::string why = read_backup(m, pool, progress, [](std::uint64_t, const std::uint8_t *, std::uint32_t) { return std::string(); });
        !why.empty())
        return why;
    if (parent && !parent->sound)
        return "its chain needs backup " + m.parent.hex() + ", which is damaged";
    std::vector<std::uint64_t> blocks;
    std::string err;
    if (!stored_blocks_of(m, &blocks, &err))
        return err;
    if (m.is_full()) {
        *point = m.checksums;
    } else {
        *point = parent->point;
        for (std::size_t i = 0; i < blocks.size(); ++i)
            (*point)[blocks[i]] = m.checksums[i];
    }
    return "";
}

// The partials of the store in notes: those left behind are removed when the lock can be had,
// the ones a live writer holds are left alone.
void settle_partials(const BackupStore &store, const std::vector<std::string> &partials, VerifyResult &res)
{
    if (partials.empty())
        return;
    std::vector<std::string> removed;
    std::string err;
    if (!store.remove_stale_partials(&removed, &err))
        res.notes.push_back("unfinished backups not removed: " + err);
    for (const std::string &name : removed)
        res.notes.push_back("removed an unfinished backup left behind: " + name);
    for (const std::string &name : partials)
        if (std::find(removed.begin(), removed.end(), name) == removed.end())
            res.notes.push_back("backup being written, not checked: " + name);
}

// Whether path p lies inside directory dir (both as they would resolve).
bool lies_inside(const fs::path &p, const fs::path &dir)
{
    std::error_code ec;
    const fs::path full = fs::weakly_canonical(fs::absolute(p, ec), ec);
    fs::path base = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (base.filename().empty())
        base = base.parent_path();
    return std::mismatch(base.begin(), base.end(), full.begin(), full.end()).first == base.end();
}

}  // namespace

RestoreResult BackupStore::restore(const Uuid &target, const fs::path &out, const Progress &progress, bool sync) const
{
    RestoreResult r;
    if (lies_inside(out, dir_)) {
        r.error = out.string() + " lies inside the store " + dir_.string();
        return r;
    }
    const auto links = chain(target, &r.error);
    if (links.empty())
        return r;
    for (const auto &m : links)
        r.chain.push_back(m.uuid);
    const Manifest &top = links.back();
    r.bytes = top.volume_length;

    BlockProgress done{progress};
    for (const auto &m : links)
        done.total += m.checksums.size();

    // The image is written under a name of its own beside the output and takes the output's name
    // only once it is whole and checked: a failed or interrupted restore leaves no image that
    // looks complete.
    const fs::path partial = out.parent_path() / ("." + out.filename().string() + ".restoring");
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        r.error = "cannot create " + partial.string();
        return r;
    }
    auto fail = [&](const std::string &why) {
        ::close(fd);
        ::unlink(partial.c_str());
        r.error = why;
        r.ok = false;
        return r;
    };
    if (::ftruncate(fd, static_cast<off_t>(top.volume_length)) != 0)
        return fail("cannot size " + partial.string());

    DecodePool pool;
    for (std::size_t level = 0; level < links.size(); ++level) {
        const std::string why = apply_backup(fd, partial, links[level], level == 0, pool, done, r);
        if (!why.empty())
            return fail(why);
    }
    std::vector<std::uint64_t> merged;
    std::string err;
    if (!merge_chain_checksums(links, &merged, &err))
        return fail(err);
    if (digest_of(merged) != top.image_digest)
        return fail("the chain does not reassemble to the recorded point in time");
    if (sync && ::fsync(fd) != 0)
        return fail("cannot flush " + partial.string());
    if (::close(fd) != 0) {
        ::unlink(partial.c_str());
        r.error = "cannot close " + partial.string();
        return r;
    }
    if (::rename(partial.c_str(), out.c_str()) != 0) {
        ::unlink(partial.c_str());
        r.error = "cannot move the restored image to " + out.string();
        return r;
    }
    r.ok = true;
    return r;
}

VerifyResult BackupStore::verify(const Progress &progress) const
{
    VerifyResult res;
    const StoreScan s = scan();
    if (!s.ok) {
        res.problems.push_back(s.error);
        return res;
    }
    res.problems = s.problems;
    settle_partials(*this, s.partials, res);

    BlockProgress done{progress};
    std::map<std::string, PointState> states;
    for (const auto &m : s.backups) {
        done.total += m.checksums.size();
        states[m.uuid.hex()].m = &m;
    }
    for (const auto &m : s.backups)
        if (auto p = states.find(m.parent.hex()); !m.is_full() && p != states.end())
            ++p->second.children_left;

    // Oldest first, so that a parent is checked before its children.
    bool cancelled = false;
    DecodePool pool;
    for (const auto &m : s.backups) {
        PointState &st = states[m.uuid.hex()];
        auto p = m.is_full() ? states.end() : states.find(m.parent.hex());
        PointState *parent = p == states.end() ? nullptr : &p->second;
        std::vector<std::uint64_t> point;
        std::string why = check_sound(m, parent, pool, done, &point);
        if (why == "cancelled") {
            cancelled = true;
            break;
        }
        st.sound = why.empty();
        st.ok = st.sound && digest_of(point) == m.image_digest;
        if (st.sound && !st.ok)
            why = "its chain does not reassemble to the recorded point in time";
        st.depth = parent ? parent->depth + 1 : 1;
        if (st.sound && st.children_left)
            st.point = std::move(point);
        if (parent && parent->children_left && --parent->children_left == 0)
            std::vector<std::uint64_t>().swap(parent->point);
        res.backups.push_back({m.uuid, m.seq, m.kind, st.ok,
                               st.ok ? std::to_string(m.checksums.size()) + " blocks, " + std::to_string(m.data_bytes) +
                                           " bytes, chain of " + std::to_string(st.depth)
                                     : why});
    }
    res.ok = res.problems.empty() && !cancelled;
    for (const auto &v : res.backups)
        res.ok = res.ok && v.ok;
    return res;
}

}  // namespace zepagent
