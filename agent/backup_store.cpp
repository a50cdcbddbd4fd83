#include "backup_store.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bitmap.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace zepagent {

namespace {

constexpr char DATA_MAGIC[8] = {'Z', 'E', 'P', 'B', 'L', 'K', '1', '\0'};
constexpr const char *FORMAT = "zepbackup-1";
constexpr std::uint32_t ENC_RAW = 0;
constexpr std::uint32_t ENC_ZSTD = 1;
constexpr std::uint32_t ENC_ZERO = 2;
constexpr int ZSTD_LEVEL = 1;

struct DataHeader {
    char magic[8];
    std::uint32_t block_size;
    std::uint32_t flags;
    std::uint64_t volume_length;
    std::uint64_t reserved;
};
static_assert(sizeof(DataHeader) == 32);

struct RecordHeader {
    std::uint64_t block;
    std::uint32_t stored_len;
    std::uint32_t encoding;
};
static_assert(sizeof(RecordHeader) == 16);

std::string hex64(std::uint64_t v)
{
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

bool parse_hex64(const std::string &s, std::uint64_t *out)
{
    if (s.empty() || s.size() > 16)
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    *out = v;
    return true;
}

bool all_zero(const std::uint8_t *p, std::size_t len)
{
    // Compare word by word; the tail byte by byte.
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w)
            return false;
    }
    for (; i < len; ++i)
        if (p[i])
            return false;
    return true;
}

std::uint64_t digest_of(const std::vector<std::uint64_t> &checksums)
{
    return XXH3_64bits(checksums.data(), checksums.size() * sizeof(std::uint64_t));
}

std::string read_text_file(const fs::path &p, bool *ok)
{
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        *ok = false;
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    *ok = static_cast<bool>(in) || in.eof();
    return ss.str();
}

bool write_file_synced(const fs::path &p, const void *data, std::size_t len, bool sync)
{
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const auto *c = static_cast<const std::uint8_t *>(data);
    std::size_t left = len;
    while (left) {
        const ssize_t n = ::write(fd, c, left);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        c += n;
        left -= static_cast<std::size_t>(n);
    }
    const bool ok = !sync || ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

void sync_dir(const fs::path &dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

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
        if (r.block >= m_->block_count()) {
            *error = "record for block " + std::to_string(r.block) + " beyond the volume";
            return -1;
        }
        const std::uint32_t len = m_->block_length(r.block);
        *block = r.block;
        *encoding = r.encoding;
        switch (r.encoding) {
        case ENC_ZERO:
            if (r.stored_len != 0) {
                *error = "zero block with stored bytes";
                return -1;
            }
            std::memset(out, 0, len);
            return 1;
        case ENC_RAW:
            if (r.stored_len != len || std::fread(out, 1, len, f_) != len) {
                *error = "truncated block " + std::to_string(r.block);
                return -1;
            }
            return 1;
        case ENC_ZSTD: {
            if (r.stored_len > stored_.size() || std::fread(stored_.data(), 1, r.stored_len, f_) != r.stored_len) {
                *error = "truncated block " + std::to_string(r.block);
                return -1;
            }
            const std::size_t n = ZSTD_decompressDCtx(dctx_, out, len, stored_.data(), r.stored_len);
            if (ZSTD_isError(n) || n != len) {
                *error = "block " + std::to_string(r.block) + " does not decompress";
                return -1;
            }
            return 1;
        }
        default:
            *error = "unknown encoding of block " + std::to_string(r.block);
            return -1;
        }
    }

private:
    const Manifest *m_ = nullptr;
    std::FILE *f_ = nullptr;
    ZSTD_DCtx *dctx_ = nullptr;
    std::vector<std::uint8_t> stored_;
};

// The blocks a backup stores, in order.
bool stored_blocks_of(const Manifest &m, std::vector<std::uint64_t> *out, std::string *error)
{
    out->clear();
    if (m.is_full()) {
        out->resize(m.block_count());
        for (std::uint64_t k = 0; k < out->size(); ++k)
            (*out)[k] = k;
        return true;
    }
    bool ok = true;
    const std::string text = read_text_file(m.dir / "bitmap.bin", &ok);
    if (!ok) {
        *error = "missing bitmap.bin";
        return false;
    }
    std::vector<std::uint8_t> bm(text.begin(), text.end());
    if (bm.size() != bitmap_bytes(m.block_count())) {
        *error = "bitmap.bin has the wrong length";
        return false;
    }
    for (std::uint64_t k = m.block_count(); k < bm.size() * 8; ++k) {
        if (bit_test(bm, k)) {
            *error = "bitmap.bin marks blocks beyond the volume";
            return false;
        }
    }
    *out = bit_list(bm, m.block_count());
    return true;
}

std::string utc_text(std::int64_t t)
{
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The checksums of every block of the point in time a chain reassembles to.
bool merge_chain_checksums(const std::vector<Manifest> &chain, std::vector<std::uint64_t> *out, std::string *error)
{
    out->clear();
    for (const Manifest &m : chain) {
        std::vector<std::uint64_t> blocks;
        if (!stored_blocks_of(m, &blocks, error))
            return false;
        if (blocks.size() != m.checksums.size()) {
            *error = "backup " + m.uuid.hex() + ": " + std::to_string(m.checksums.size()) + " checksums for " +
                     std::to_string(blocks.size()) + " blocks";
            return false;
        }
        if (m.is_full())
            *out = m.checksums;
        else
            for (std::size_t i = 0; i < blocks.size(); ++i)
                (*out)[blocks[i]] = m.checksums[i];
    }
    return true;
}

}  // namespace

const char *kind_name(BackupKind k) { return k == BackupKind::full ? "full" : "incremental"; }

std::uint64_t block_checksum(const void *data, std::size_t len) { return XXH3_64bits(data, len); }

std::uint32_t Manifest::block_length(std::uint64_t block) const
{
    const std::uint64_t start = block * block_size;
    if (start >= volume_length)
        return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, volume_length - start));
}

std::string Manifest::to_json_text() const
{
    json j;
    j["format"] = FORMAT;
    j["uuid"] = uuid.hex();
    j["parent_uuid"] = is_full() ? std::string() : parent.hex();
    j["kind"] = kind_name(kind);
    j["seq"] = seq;
    j["volume_length"] = volume_length;
    j["volume_start"] = volume_start;
    j["block_size"] = block_size;
    j["time"] = time_text;
    j["time_unix"] = time_unix;
    j["source"] = source;
    j["checksum"] = "xxh3_64";
    json sums = json::array();
    for (std::uint64_t c : checksums)
        sums.push_back(hex64(c));
    j["checksums"] = std::move(sums);
    j["image_digest"] = hex64(image_digest);
    j["data_file"] = "data.zbk";
    if (!is_full())
        j["bitmap_file"] = "bitmap.bin";
    j["data_bytes"] = data_bytes;
    j["stored_blocks"] = stored_blocks;
    j["zero_blocks"] = zero_blocks;
    j["compressed_blocks"] = compressed_blocks;
    return j.dump(1) + "\n";
}

std::optional<Manifest> Manifest::from_json_text(const std::string &text, std::string *error)
{
    try {
        const json j = json::parse(text);
        if (j.at("format").get<std::string>() != FORMAT) {
            *error = "unknown manifest format";
            return std::nullopt;
        }
        Manifest m;
        const auto uuid = Uuid::from_hex(j.at("uuid").get<std::string>());
        if (!uuid) {
            *error = "bad uuid";
            return std::nullopt;
        }
        m.uuid = *uuid;
        const std::string kind = j.at("kind").get<std::string>();
        if (kind == "full") {
            m.kind = BackupKind::full;
        } else if (kind == "incremental") {
            m.kind = BackupKind::incremental;
            const auto parent = Uuid::from_hex(j.at("parent_uuid").get<std::string>());
            if (!parent) {
                *error = "bad parent uuid";
                return std::nullopt;
            }
            m.parent = *parent;
        } else {
            *error = "unknown kind " + kind;
            return std::nullopt;
        }
        m.seq = j.at("seq").get<std::uint64_t>();
        m.volume_length = j.at("volume_length").get<std::uint64_t>();
        m.volume_start = j.at("volume_start").get<std::uint64_t>();
        m.block_size = j.at("block_size").get<std::uint32_t>();
        if (m.block_size != BLOCK_SIZE) {
            *error = "unsupported block size";
            return std::nullopt;
        }
        m.time_text = j.value("time", std::string());
        m.time_unix = j.value("time_unix", std::int64_t{0});
        m.source = j.value("source", std::string());
        for (const auto &c : j.at("checksums")) {
            std::uint64_t v;
            if (!parse_hex64(c.get<std::string>(), &v)) {
                *error = "bad checksum";
                return std::nullopt;
            }
            m.checksums.push_back(v);
        }
        if (!parse_hex64(j.at("image_digest").get<std::string>(), &m.image_digest)) {
            *error = "bad image digest";
            return std::nullopt;
        }
        m.data_bytes = j.value("data_bytes", std::uint64_t{0});
        m.stored_blocks = j.value("stored_blocks", std::uint64_t{0});
        m.zero_blocks = j.value("zero_blocks", std::uint64_t{0});
        m.compressed_blocks = j.value("compressed_blocks", std::uint64_t{0});
        if (m.is_full() && m.checksums.size() != m.block_count()) {
            *error = "full backup without a checksum for every block";
            return std::nullopt;
        }
        return m;
    } catch (const std::exception &e) {
        *error = std::string("unreadable manifest: ") + e.what();
        return std::nullopt;
    }
}

// ------------------------------------------------------------------------------------------------
// Writing
// ------------------------------------------------------------------------------------------------

BackupWriter::~BackupWriter()
{
    if (!done_)
        abort();
    if (cctx_)
        ZSTD_freeCCtx(static_cast<ZSTD_CCtx *>(cctx_));
}

bool BackupWriter::write_raw(const void *p, std::size_t len)
{
    if (std::fwrite(p, 1, len, data_) != len) {
        failed_ = true;
        return false;
    }
    return true;
}

bool BackupWriter::add_block(std::uint64_t block, const std::uint8_t *data)
{
    if (done_ || failed_ || next_ >= blocks_.size() || blocks_[next_] != block) {
        failed_ = true;
        return false;
    }
    const std::uint32_t len = m_.block_length(block);
    const std::uint64_t sum = block_checksum(data, len);
    RecordHeader r{block, 0, ENC_RAW};
    const void *payload = data;
    if (all_zero(data, len)) {
        r.encoding = ENC_ZERO;
        payload = nullptr;
        ++m_.zero_blocks;
    } else {
        const std::size_t n = ZSTD_compressCCtx(static_cast<ZSTD_CCtx *>(cctx_), cbuf_.data(), cbuf_.size(), data,
                                                len, ZSTD_LEVEL);
        if (!ZSTD_isError(n) && n < len - len / 8) {
            r.encoding = ENC_ZSTD;
            r.stored_len = static_cast<std::uint32_t>(n);
            payload = cbuf_.data();
            ++m_.compressed_blocks;
        } else {
            r.stored_len = len;
        }
    }
    if (!write_raw(&r, sizeof(r)) || (r.stored_len && !write_raw(payload, r.stored_len)))
        return false;
    m_.data_bytes += sizeof(r) + r.stored_len;
    m_.checksums.push_back(sum);
    image_checksums_[block] = sum;
    ++m_.stored_blocks;
    ++next_;
    return true;
}

bool BackupWriter::commit(std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        abort();
        return false;
    };
    if (done_)
        return fail("backup already finished");
    if (failed_)
        return fail("writing the backup failed");
    if (next_ != blocks_.size())
        return fail("backup incomplete: " + std::to_string(next_) + " of " + std::to_string(blocks_.size()) +
                    " blocks");
    if (std::fflush(data_) != 0 || (sync_ && ::fsync(fileno(data_)) != 0))
        return fail("cannot flush data.zbk");
    if (std::fclose(data_) != 0) {
        data_ = nullptr;
        return fail("cannot close data.zbk");
    }
    data_ = nullptr;
    if (!m_.is_full() && !write_file_synced(partial_dir_ / "bitmap.bin", bitmap_.data(), bitmap_.size(), sync_))
        return fail("cannot write bitmap.bin");
    m_.image_digest = digest_of(image_checksums_);
    const std::string text = m_.to_json_text();
    if (!write_file_synced(partial_dir_ / "manifest.json", text.data(), text.size(), sync_))
        return fail("cannot write manifest.json");
    char name[64];
    std::snprintf(name, sizeof(name), "%06llu-%s", static_cast<unsigned long long>(m_.seq), m_.uuid.hex().c_str());
    const fs::path final_dir = store_dir_ / name;
    std::error_code ec;
    fs::rename(partial_dir_, final_dir, ec);
    if (ec)
        return fail("cannot move the backup into place: " + ec.message());
    if (sync_)
        sync_dir(store_dir_);
    m_.dir = final_dir;
    done_ = true;
    return true;
}

void BackupWriter::abort()
{
    if (data_) {
        std::fclose(data_);
        data_ = nullptr;
    }
    if (!done_ && !partial_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(partial_dir_, ec);
    }
    done_ = true;
}

// ------------------------------------------------------------------------------------------------
// The store
// ------------------------------------------------------------------------------------------------

BackupStore::BackupStore(fs::path dir) : dir_(std::move(dir)) {}

bool BackupStore::ensure() const
{
    std::error_code ec;
    fs::create_directories(dir_, ec);
    return fs::is_directory(dir_, ec);
}

std::vector<Manifest> BackupStore::list() const
{
    std::vector<Manifest> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir_, ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] == '.' || !e.is_directory())
            continue;
        bool ok = true;
        const std::string text = read_text_file(e.path() / "manifest.json", &ok);
        if (!ok)
            continue;
        std::string err;
        auto m = Manifest::from_json_text(text, &err);
        if (!m)
            continue;
        m->dir = e.path();
        out.push_back(std::move(*m));
    }
    std::sort(out.begin(), out.end(), [](const Manifest &a, const Manifest &b) { return a.seq < b.seq; });
    return out;
}

std::optional<Manifest> BackupStore::latest() const
{
    auto all = list();
    if (all.empty())
        return std::nullopt;
    return all.back();
}

std::optional<Manifest> BackupStore::find(const Uuid &uuid) const
{
    for (auto &m : list())
        if (m.uuid == uuid)
            return m;
    return std::nullopt;
}

std::vector<Manifest> BackupStore::chain(const Uuid &target, std::string *error) const
{
    const auto all = list();
    std::map<std::string, const Manifest *> by_uuid;
    for (const auto &m : all)
        by_uuid[m.uuid.hex()] = &m;
    std::vector<Manifest> out;
    auto it = by_uuid.find(target.hex());
    if (it == by_uuid.end()) {
        *error = "no backup " + target.hex() + " in the store";
        return {};
    }
    const Manifest *m = it->second;
    for (;;) {
        out.push_back(*m);
        if (m->is_full())
            break;
        if (out.size() > all.size()) {
            *error = "the chain of " + target.hex() + " loops";
            return {};
        }
        auto p = by_uuid.find(m->parent.hex());
        if (p == by_uuid.end()) {
            *error = "backup " + m->uuid.hex() + " needs its parent " + m->parent.hex() + ", which is not in the store";
            return {};
        }
        const Manifest *parent = p->second;
        if (parent->volume_length != m->volume_length || parent->volume_start != m->volume_start ||
            parent->block_size != m->block_size) {
            *error = "backup " + m->uuid.hex() + " has another volume geometry than its parent";
            return {};
        }
        if (parent->seq >= m->seq) {
            *error = "backup " + m->uuid.hex() + " is older than its parent";
            return {};
        }
        m = parent;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::unique_ptr<BackupWriter> BackupStore::begin(BackupKind kind, const Uuid &parent, std::uint64_t volume_length,
                                                 std::uint64_t volume_start, const std::vector<std::uint8_t> &changed,
                                                 const std::string &source, bool sync, std::string *error) const
{
    if (!ensure()) {
        *error = "cannot create the store directory " + dir_.string();
        return nullptr;
    }
    std::unique_ptr<BackupWriter> w(new BackupWriter());
    Manifest &m = w->m_;
    m.uuid = Uuid::random();
    m.kind = kind;
    m.volume_length = volume_length;
    m.volume_start = volume_start;
    m.block_size = static_cast<std::uint32_t>(BLOCK_SIZE);
    m.source = source;
    m.time_unix = static_cast<std::int64_t>(std::time(nullptr));
    m.time_text = utc_text(m.time_unix);
    const auto all = list();
    m.seq = all.empty() ? 1 : all.back().seq + 1;
    const std::uint64_t nblocks = m.block_count();
    w->image_checksums_.assign(nblocks, 0);

    if (kind == BackupKind::full) {
        w->blocks_.resize(nblocks);
        for (std::uint64_t k = 0; k < nblocks; ++k)
            w->blocks_[k] = k;
    } else {
        m.parent = parent;
        std::string err;
        const auto parents = chain(parent, &err);
        if (parents.empty()) {
            *error = "cannot start an incremental backup: " + err;
            return nullptr;
        }
        if (parents.back().volume_length != volume_length || parents.back().volume_start != volume_start) {
            *error = "cannot start an incremental backup: the volume's geometry changed";
            return nullptr;
        }
        if (!merge_chain_checksums(parents, &w->image_checksums_, &err)) {
            *error = "cannot start an incremental backup: " + err;
            return nullptr;
        }
        w->bitmap_.assign(bitmap_bytes(nblocks), 0);
        for (std::uint64_t k = 0; k < nblocks; ++k)
            if (bit_test(changed, k))
                bit_set(w->bitmap_, k);
        w->blocks_ = bit_list(w->bitmap_, nblocks);
    }

    w->store_dir_ = dir_;
    w->partial_dir_ = dir_ / (".partial-" + m.uuid.hex());
    w->sync_ = sync;
    std::error_code ec;
    fs::create_directories(w->partial_dir_, ec);
    if (ec) {
        *error = "cannot create " + w->partial_dir_.string() + ": " + ec.message();
        return nullptr;
    }
    w->data_ = std::fopen((w->partial_dir_ / "data.zbk").c_str(), "wb");
    if (!w->data_) {
        *error = "cannot create data.zbk";
        return nullptr;
    }
    std::setvbuf(w->data_, nullptr, _IOFBF, 1 << 20);
    w->cctx_ = ZSTD_createCCtx();
    w->cbuf_.resize(ZSTD_compressBound(BLOCK_SIZE));
    DataHeader h{};
    std::memcpy(h.magic, DATA_MAGIC, 8);
    h.block_size = m.block_size;
    h.volume_length = volume_length;
    if (!w->cctx_ || !w->write_raw(&h, sizeof(h))) {
        *error = "cannot write data.zbk";
        return nullptr;
    }
    return w;
}

RestoreResult BackupStore::restore(const Uuid &target, const fs::path &out, const Progress &progress, bool sync) const
{
    RestoreResult r;
    const auto links = chain(target, &r.error);
    if (links.empty())
        return r;
    for (const auto &m : links)
        r.chain.push_back(m.uuid);
    const Manifest &top = links.back();
    r.bytes = top.volume_length;

    std::uint64_t total = 0;
    for (const auto &m : links)
        total += m.checksums.size();

    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        r.error = "cannot create " + out.string();
        return r;
    }
    auto fail = [&](const std::string &why) {
        ::close(fd);
        r.error = why;
        r.ok = false;
        return r;
    };
    if (::ftruncate(fd, static_cast<off_t>(top.volume_length)) != 0)
        return fail("cannot size " + out.string());

    std::vector<std::uint8_t> buf(BLOCK_SIZE);
    std::uint64_t done = 0;
    for (std::size_t level = 0; level < links.size(); ++level) {
        const Manifest &m = links[level];
        std::vector<std::uint64_t> blocks;
        std::string err;
        if (!stored_blocks_of(m, &blocks, &err))
            return fail("backup " + m.uuid.hex() + ": " + err);
        if (blocks.size() != m.checksums.size())
            return fail("backup " + m.uuid.hex() + ": checksums do not match its blocks");
        DataReader reader;
        if (!reader.open(m.dir / "data.zbk", m, &err))
            return fail("backup " + m.uuid.hex() + ": " + err);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            std::uint64_t block = 0;
            std::uint32_t enc = 0;
            const int got = reader.next(&block, buf.data(), &enc, &err);
            if (got <= 0)
                return fail("backup " + m.uuid.hex() + ": " + (got == 0 ? std::string("data ends early") : err));
            if (block != blocks[i])
                return fail("backup " + m.uuid.hex() + ": block " + std::to_string(block) + " found where block " +
                            std::to_string(blocks[i]) + " belongs");
            const std::uint32_t len = m.block_length(block);
            if (block_checksum(buf.data(), len) != m.checksums[i])
                return fail("backup " + m.uuid.hex() + ": block " + std::to_string(block) + " fails its checksum");
            // The image starts as zeros, so the full backup's zero blocks need no write.
            if (!(level == 0 && enc == ENC_ZERO)) {
                std::uint64_t off = block * m.block_size;
                const std::uint8_t *p = buf.data();
                std::size_t left = len;
                while (left) {
                    const ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(off));
                    if (n <= 0)
                        return fail("cannot write " + out.string());
                    p += n;
                    left -= static_cast<std::size_t>(n);
                    off += static_cast<std::uint64_t>(n);
                }
                ++r.blocks_written;
            }
            ++done;
            if (progress && (done % 64 == 0 || done == total) && !progress(done, total))
                return fail("cancelled");
        }
        std::uint64_t extra = 0;
        std::uint32_t enc = 0;
        if (reader.next(&extra, buf.data(), &enc, &err) != 0)
            return fail("backup " + m.uuid.hex() + ": data beyond the blocks it lists");
    }
    std::vector<std::uint64_t> merged;
    std::string err;
    if (!merge_chain_checksums(links, &merged, &err))
        return fail(err);
    if (digest_of(merged) != top.image_digest)
        return fail("the chain does not reassemble to the recorded point in time");
    if (sync && ::fsync(fd) != 0)
        return fail("cannot flush " + out.string());
    if (::close(fd) != 0) {
        r.error = "cannot close " + out.string();
        return r;
    }
    r.ok = true;
    return r;
}

VerifyResult BackupStore::verify(const Progress &progress) const
{
    VerifyResult res;
    std::error_code ec;
    if (!fs::is_directory(dir_, ec)) {
        res.problems.push_back("no store at " + dir_.string());
        return res;
    }
    for (const auto &e : fs::directory_iterator(dir_, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".partial-", 0) == 0) {
            res.problems.push_back("unfinished backup left behind: " + name);
            continue;
        }
        if (name.empty() || name[0] == '.' || !e.is_directory())
            continue;
        bool ok = true;
        const std::string text = read_text_file(e.path() / "manifest.json", &ok);
        std::string err;
        if (!ok || !Manifest::from_json_text(text, &err))
            res.problems.push_back(name + ": " + (ok ? err : std::string("no manifest.json")));
    }

    const auto all = list();
    std::uint64_t total = 0, done = 0;
    for (const auto &m : all)
        total += m.checksums.size();
    std::vector<std::uint8_t> buf(BLOCK_SIZE);
    bool cancelled = false;
    for (const auto &m : all) {
        VerifyEntry v;
        v.uuid = m.uuid;
        v.seq = m.seq;
        v.kind = m.kind;
        std::string err;
        std::vector<std::uint64_t> blocks;
        const auto links = chain(m.uuid, &err);
        if (links.empty()) {
            v.detail = err;
        } else if (!stored_blocks_of(m, &blocks, &err)) {
            v.detail = err;
        } else if (blocks.size() != m.checksums.size()) {
            v.detail = "checksums do not match its blocks";
        } else {
            DataReader reader;
            bool good = reader.open(m.dir / "data.zbk", m, &err);
            for (std::size_t i = 0; good && i < blocks.size(); ++i) {
                std::uint64_t block = 0;
                std::uint32_t enc = 0;
                const int got = reader.next(&block, buf.data(), &enc, &err);
                if (got <= 0) {
                    if (got == 0)
                        err = "data ends early";
                    good = false;
                } else if (block != blocks[i]) {
                    err = "block " + std::to_string(block) + " out of place";
                    good = false;
                } else if (block_checksum(buf.data(), m.block_length(block)) != m.checksums[i]) {
                    err = "block " + std::to_string(block) + " fails its checksum";
                    good = false;
                }
                ++done;
                if (progress && (done % 64 == 0 || done == total) && !progress(done, total)) {
                    cancelled = true;
                    err = "cancelled";
                    good = false;
                }
            }
            std::vector<std::uint64_t> merged;
            if (good && !merge_chain_checksums(links, &merged, &err))
                good = false;
            if (good && digest_of(merged) != m.image_digest) {
                err = "its chain does not reassemble to the recorded point in time";
                good = false;
            }
            v.ok = good;
            if (good) {
                v.detail = std::to_string(blocks.size()) + " blocks, " + std::to_string(m.data_bytes) + " bytes, chain of " +
                           std::to_string(links.size());
            } else {
                v.detail = err;
            }
        }
        res.backups.push_back(v);
        if (cancelled)
            break;
    }
    // A backup is only as good as the backups its restore needs.
    std::map<std::string, const VerifyEntry *> own;
    for (const auto &v : res.backups)
        own[v.uuid.hex()] = &v;
    std::vector<std::pair<std::size_t, std::string>> broken;
    for (std::size_t i = 0; i < res.backups.size(); ++i) {
        if (!res.backups[i].ok)
            continue;
        std::string err;
        for (const auto &link : chain(res.backups[i].uuid, &err)) {
            auto it = own.find(link.uuid.hex());
            if (it != own.end() && !it->second->ok) {
                broken.emplace_back(i, "its chain needs backup " + link.uuid.hex() + ", which is damaged");
                break;
            }
        }
    }
    for (const auto &[i, why] : broken) {
        res.backups[i].ok = false;
        res.backups[i].detail = why;
    }
    res.ok = res.problems.empty() && !cancelled;
    for (const auto &v : res.backups)
        res.ok = res.ok && v.ok;
    return res;
}

bool BackupStore::remove(const Uuid &uuid) const
{
    auto m = find(uuid);
    if (!m)
        return false;
    std::error_code ec;
    fs::remove_all(m->dir, ec);
    return !ec;
}

}  // namespace zepagent
