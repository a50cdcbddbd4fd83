// The store: its directory, the backups it lists and their chains, and the start of a new
// backup. Writing lives in backup_store_writer.cpp, reading back in backup_store_restore.cpp,
// manifests in backup_store_manifest.cpp.
#include "backup_store.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "backup_store_internal.h"
#include "bitmap.h"

namespace fs = std::filesystem;

namespace zepagent {

namespace store_internal {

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

}  // namespace store_internal

using namespace store_internal;

namespace {

std::string utc_text(std::int64_t t)
{
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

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

bool BackupStore::point_checksums(const Uuid &target, std::vector<std::uint64_t> *out, std::string *error) const
{
    const std::vector<Manifest> links = chain(target, error);
    if (links.empty() || !merge_chain_checksums(links, out, error))
        return false;
    if (digest_of(*out) != links.back().image_digest) {
        *error = "the checksums of the chain of " + target.hex() + " do not give its recorded point in time";
        return false;
    }
    return true;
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
    w->encoder_ = std::make_unique<BlockEncoder>(BlockEncoder::workers_for_this_machine());
    DataHeader h{};
    std::memcpy(h.magic, DATA_MAGIC, 8);
    h.block_size = m.block_size;
    h.volume_length = volume_length;
    if (!w->encoder_->ok() || !w->write_raw(&h, sizeof(h))) {
        *error = "cannot write data.zbk";
        return nullptr;
    }
    return w;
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
