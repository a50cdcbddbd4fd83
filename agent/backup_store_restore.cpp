// Reading backups back: the decoding of one record (shared with the chain reader), the restore
// of a point in time into an image file, and the check of every backup of a store.
#include "backup_store.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "backup_store_internal.h"
#include "bitmap.h"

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

// Reads the records of a data file one by one.
class DataReader {
public:
    ~DataReader()
    {
        if (f_)
            std::fclose(f_);
        if (dctx_)
            ZSTD_freeDCtx(dctx_);
    }

    bool open(const fs::path &p, const Manifest &m, std::string *error)
    {
        m_ = &m;
        f_ = std::fopen(p.c_str(), "rb");
        if (!f_) {
            *error = "cannot open " + p.string();
            return false;
        }
        std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);
        DataHeader h{};
        if (std::fread(&h, sizeof(h), 1, f_) != 1 || std::memcmp(h.magic, DATA_MAGIC, 8) != 0) {
            *error = "bad data file header";
            return false;
        }
        if (h.block_size != m.block_size || h.volume_length != m.volume_length) {
            *error = "data file geometry differs from the manifest";
            return false;
        }
        dctx_ = ZSTD_createDCtx();
        stored_.resize(ZSTD_compressBound(m.block_size));
        return dctx_ != nullptr;
    }

    // Reads the next record into out (block_length bytes). 1 = a record, 0 = end of file,
    // -1 = error (with *error).
    int next(std::uint64_t *block, std::uint8_t *out, std::uint32_t *encoding, std::string *error)
    {
        RecordHeader r{};
        const std::size_t got = std::fread(&r, 1, sizeof(r), f_);
        if (got == 0 && std::feof(f_))
            return 0;
        if (got != sizeof(r)) {
            *error = "truncated record header";
            return -1;
        }
        if (std::string why = record_fault(*m_, r); !why.empty()) {
            *error = why;
            return -1;
        }
        std::uint8_t *in = r.encoding == ENC_RAW ? out : stored_.data();
        if (std::fread(in, 1, r.stored_len, f_) != r.stored_len) {
            *error = "truncated block " + std::to_string(r.block);
            return -1;
        }
        if (std::string why = decode_record(dctx_, *m_, r, in, out); !why.empty()) {
            *error = why;
            return -1;
        }
        *block = r.block;
        *encoding = r.encoding;
        record_bytes_ += sizeof(r) + r.stored_len;
        return 1;
    }

    // Bytes of the records read so far.
    std::uint64_t record_bytes() const { return record_bytes_; }

private:
    const Manifest *m_ = nullptr;
    std::FILE *f_ = nullptr;
    ZSTD_DCtx *dctx_ = nullptr;
    std::vector<std::uint8_t> stored_;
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
// their checksums, and hands each block to on_block (bytes, its encoding): "" or the first fault,
// the same for a restore and for a verification. "cancelled" when the progress callback cancels.
std::string read_backup(const Manifest &m, std::vector<std::uint8_t> &buf, BlockProgress &progress,
                        const std::function<std::string(std::uint64_t, std::uint32_t)> &on_block)
{
    std::vector<std::uint64_t> blocks;
    std::string err;
    if (!stored_blocks_of(m, &blocks, &err))
        return err;
    if (blocks.size() != m.checksums.size())
        return "checksums do not match its blocks";
    DataReader reader;
    if (!reader.open(m.dir / "data.zbk", m, &err))
        return err;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::uint64_t block = 0;
        std::uint32_t enc = 0;
        const int got = reader.next(&block, buf.data(), &enc, &err);
        if (got <= 0)
            return got == 0 ? std::string("data ends early") : err;
        if (block != blocks[i])
            return "block " + std::to_string(block) + " found where block " + std::to_string(blocks[i]) + " belongs";
        if (block_checksum(buf.data(), m.block_length(block)) != m.checksums[i])
            return "block " + std::to_string(block) + " fails its checksum";
        if (std::string why = on_block(block, enc); !why.empty())
            return why;
        if (!progress.step())
            return "cancelled";
    }
    std::uint64_t extra = 0;
    std::uint32_t enc = 0;
    if (reader.next(&extra, buf.data(), &enc, &err) != 0)
        return "data beyond the blocks it lists";
    return data_size_fault(m, reader.record_bytes());
}

// Writes the blocks of one backup of a chain into the image: "" or what went wrong. The first
// backup of the chain is a full one, written onto an image of zeros.
std::string apply_backup(int fd, const fs::path &out, const Manifest &m, bool first, std::vector<std::uint8_t> &buf,
                         BlockProgress &progress, RestoreResult &r)
{
    bool write_failed = false;
    const std::string why = read_backup(m, buf, progress, [&](std::uint64_t block, std::uint32_t enc) {
        // The image starts as zeros, so the full backup's zero blocks need no write.
        if (!(first && enc == ENC_ZERO)) {
            write_failed = !write_at(fd, buf.data(), m.block_length(block), block * m.block_size);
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
std::string check_sound(const Manifest &m, const PointState *parent, std::vector<std::uint8_t> &buf,
                        BlockProgress &progress, std::vector<std::uint64_t> *point)
{
    if (!m.is_full() && !parent)
        return "backup " + m.uuid.hex() + " needs its parent " + m.parent.hex() + ", which is not in the store";
    if (parent) {
        if (std::string why = link_fault(m, *parent->m); !why.empty())
            return why;
    }
    if (std::string why = read_backup(m, buf, progress, [](std::uint64_t, std::uint32_t) { return std::string(); });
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

    std::vector<std::uint8_t> buf(BLOCK_SIZE);
    for (std::size_t level = 0; level < links.size(); ++level) {
        const std::string why = apply_backup(fd, partial, links[level], level == 0, buf, done, r);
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
    std::vector<std::uint8_t> buf(BLOCK_SIZE);
    bool cancelled = false;
    for (const auto &m : s.backups) {
        PointState &st = states[m.uuid.hex()];
        auto p = m.is_full() ? states.end() : states.find(m.parent.hex());
        PointState *parent = p == states.end() ? nullptr : &p->second;
        std::vector<std::uint64_t> point;
        std::string why = check_sound(m, parent, buf, done, &point);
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
