// The store: its directory, the backups it lists and their chains, and the start of a new
// backup. Writing lives in backup_store_writer.cpp, reading back in backup_store_restore.cpp,
// manifests in backup_store_manifest.cpp.
#include "backup_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "backup_store_internal.h"
#include "bitmap.h"

namespace fs = std::filesystem;

namespace zepagent {

namespace store_internal {

// Hashes the array's bytes as they lie in memory, eight per checksum, so the order of the
// checksums counts as much as their values: the vector must be in block order.
std::uint64_t digest_of(const std::vector<std::uint64_t> &checksums)
{
    return XXH3_64bits(checksums.data(), checksums.size() * sizeof(std::uint64_t));
}

std::string read_text_file(const fs::path &p, bool *ok)
{
    // Binary mode returns the bytes unaltered, which matters because bitmap.bin is read through
    // here as well as JSON text.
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

namespace {

// The blocks a backup stores, in order, as its bitmap says.
bool blocks_of(const Manifest &m, std::vector<std::uint64_t> *out, std::string *error)
{
    out->clear();
    // A full backup has no bitmap.bin: its list is simply 0 to block_count() - 1.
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
    // The length is checked before any bit is tested, so the loop below and bit_list work on a
    // bitmap of exactly the expected size.
    if (bm.size() != bitmap_bytes(m.block_count())) {
        *error = "bitmap.bin has the wrong length";
        return false;
    }
    // The last byte may have bits to spare. With 10 blocks in a two-byte bitmap, bits 10 to 15
    // must all be clear; a set one would name a block the volume does not have.
    for (std::uint64_t k = m.block_count(); k < bm.size() * 8; ++k) {
        if (bit_test(bm, k)) {
            *error = "bitmap.bin marks blocks beyond the volume";
            return false;
        }
    }
    *out = bit_list(bm, m.block_count());
    return true;
}

}  // namespace

// Callers pair the two lists by position: checksums[i] belongs to (*out)[i]. Equal lengths are
// therefore required before anyone indexes one list by the other. On a count mismatch *out still
// holds the block list, so only the return value tells whether it may be used.
bool stored_blocks_of(const Manifest &m, std::vector<std::uint64_t> *out, std::string *error)
{
    if (!blocks_of(m, out, error))
        return false;
    if (out->size() == m.checksums.size())
        return true;
    *error = "backup " + m.uuid.hex() + ": " + std::to_string(m.checksums.size()) + " checksums for " +
             std::to_string(out->size()) + " blocks";
    return false;
}

// The comparison is exact, so a data file that was cut short and one with extra bytes at its end
// are both reported. record_bytes must already exclude the header.
std::string data_size_fault(const Manifest &m, std::uint64_t record_bytes)
{
    if (record_bytes == m.data_bytes)
        return "";
    return "its data file holds " + std::to_string(record_bytes) + " bytes of blocks, its manifest says " +
           std::to_string(m.data_bytes);
}

// Equal geometry means equal block counts, which lets merge_chain_checksums use a child's block
// numbers as indexes into the list its ancestors filled.
std::string link_fault(const Manifest &child, const Manifest &parent)
{
    if (parent.volume_length != child.volume_length || parent.volume_start != child.volume_start ||
        parent.block_size != child.block_size)
        return "backup " + child.uuid.hex() + " has another volume geometry than its parent";
    // Equal numbers are refused too. Since seq must strictly fall at every step towards the full
    // backup, a loop of parents cannot pass this test.
    if (parent.seq >= child.seq)
        return "backup " + child.uuid.hex() + " is older than its parent";
    return "";
}

// The checksums of every block of the point in time a chain reassembles to.
bool merge_chain_checksums(const std::vector<Manifest> &chain, std::vector<std::uint64_t> *out, std::string *error)
{
    // The chain must start with a full backup, as chain_in returns it: that one sizes *out, and
    // the incrementals only overwrite entries. If the full backup gives [a, b, c] and an
    // incremental stores block 1 with checksum x, the result is [a, x, c].
    out->clear();
    for (const Manifest &m : chain) {
        std::vector<std::uint64_t> blocks;
        if (!stored_blocks_of(m, &blocks, error))
            return false;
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

// Time 0 gives "1970-01-01T00:00:00Z", 20 characters, which leaves room to spare in the buffer.
// gmtime_r fills the caller's tm rather than a shared one, so other threads do not disturb it.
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

BackupStore::BackupStore(fs::path dir, std::chrono::milliseconds lock_wait) : dir_(std::move(dir)), lock_wait_(lock_wait) {}

bool BackupStore::ensure() const
{
    std::error_code ec;
    fs::create_directories(dir_, ec);
    // The answer comes from this test and not from create_directories, which returns false for a
    // directory that already exists. A plain file of that name gives false here.
    return fs::is_directory(dir_, ec);
}

namespace {

// The sequence number a backup directory's name starts with (six digits and a dash), or 0.
std::uint64_t seq_of_name(const std::string &name)
{
    // "000042-<uuid>" gives 42. Zero can stand for "no number" because real sequence numbers start
    // at 1, and it leaves the maximum taken in scan_entries unchanged.
    if (name.size() < 7 || name[6] != '-')
        return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return v;
}

// Reads the manifest of the backup directory `path`: what is wrong with it, or "".
std::string read_backup_dir(const fs::path &path, Manifest *out)
{
    const fs::path file = path / "manifest.json";
    std::error_code ec;
    // A file that is merely absent leaves ec clear, so a set ec means that its existence could not
    // be determined, for example for lack of permission.
    if (!fs::exists(file, ec))
        return ec ? "cannot read it: " + ec.message() : "no manifest.json";
    bool ok = true;
    const std::string text = read_text_file(file, &ok);
    if (!ok)
        return "cannot read its manifest.json: " + std::string(std::strerror(errno));
    std::string err;
    auto m = Manifest::from_json_text(text, &err);
    if (!m)
        return "manifest.json: " + err;
    // The name holds both seq and uuid, so a directory that was renamed, or that received another
    // backup's manifest, is reported instead of listed.
    if (m->dir_name() != path.filename().string())
        return "its manifest is of backup " + m->dir_name();
    // The path is not part of the JSON. It has to be set here because blocks_of finds bitmap.bin
    // through it.
    m->dir = path;
    *out = std::move(*m);
    return "";
}

// Reads the manifests of the backup directories `paths`, a full backup's many checksums taking
// as long as dozens of incrementals: on up to MAX_READERS threads, one for every
// PATHS_PER_READER directories. what_is_wrong[i] is read_backup_dir's answer for paths[i].
void read_backup_dirs(const std::vector<fs::path> &paths, std::vector<std::string> &what_is_wrong,
                      std::vector<Manifest> &manifests)
{
    constexpr std::size_t MAX_READERS = 4, PATHS_PER_READER = 8;
    // Both vectors get their final size before any thread starts. Each thread then writes only the
    // elements whose index it drew, so no lock is needed and nothing is reallocated under a
    // running reader.
    what_is_wrong.assign(paths.size(), std::string());
    manifests.assign(paths.size(), Manifest());
    std::atomic<std::size_t> next{0};
    const auto read = [&] {
        // The atomic increment hands each index to exactly one thread, and a thread stops at the
        // first index past the end.
        for (std::size_t i; (i = next++) < paths.size();)
            what_is_wrong[i] = read_backup_dir(paths[i], &manifests[i]);
    };
    // The calling thread counts as one reader. 7 directories give 0 and 20 give 2, so the caller
    // works alone or with one helper; 100 give 12, capped to 4, hence three helpers.
    const std::size_t readers = std::min(MAX_READERS, paths.size() / PATHS_PER_READER);
    // Declared after next and read, so it is destroyed first: the jthread destructors join the
    // helpers while what they refer to still exists, and the results are complete when the
    // function returns.
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < readers; ++t)
        helpers.emplace_back(read);
    read();
}

// What the directory `dir` holds, where it is readable.
void scan_entries(const fs::path &dir, StoreScan &s)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    std::vector<fs::path> backup_dirs;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        // A separate error code, so that one entry whose type cannot be read is skipped without
        // ending the loop, which stops on ec.
        std::error_code tec;
        if (!it->is_directory(tec))
            continue;
        // Must come before the test for a leading dot, which would otherwise swallow the partials,
        // as their prefix starts with one.
        if (name.rfind(PARTIAL_PREFIX, 0) == 0) {
            s.partials.push_back(name);
            continue;
        }
        if (name[0] == '.')
            continue;
        // Taken from the name before the manifest is read, so a backup with a damaged manifest
        // still counts towards the highest number in use.
        s.highest_seq = std::max(s.highest_seq, seq_of_name(name));
        backup_dirs.push_back(path);
    }
    // A listing that broke off halfway is treated as no listing at all: s.ok stays false and no
    // manifest is read.
    if (ec) {
        s.error = "cannot read the store " + dir.string() + ": " + ec.message();
        return;
    }
    std::vector<std::string> what_is_wrong;
    std::vector<Manifest> manifests;
    read_backup_dirs(backup_dirs, what_is_wrong, manifests);
    for (std::size_t i = 0; i < backup_dirs.size(); ++i) {
        if (!what_is_wrong[i].empty())
            s.problems.push_back(backup_dirs[i].filename().string() + ": " + what_is_wrong[i]);
        else
            s.backups.push_back(std::move(manifests[i]));
    }
    s.ok = true;
}

// Two directories claiming one uuid or one sequence number: the later ones are not trusted.
void drop_duplicates(StoreScan &s)
{
    // Equal numbers are ordered by path, so which of two claimants stays does not depend on the
    // order the file system lists them in.
    std::sort(s.backups.begin(), s.backups.end(), [](const Manifest &a, const Manifest &b) {
        return a.seq != b.seq ? a.seq < b.seq : a.dir < b.dir;
    });
    std::set<std::string> uuids;
    std::vector<Manifest> kept;
    for (Manifest &m : s.backups) {
        // Sorting puts equal numbers side by side, so comparing with the last kept backup is
        // enough. A backup dropped for its number does not get its uuid recorded: of 000003-a,
        // 000003-b and 000004-b the second is dropped, and the third is kept although it shares
        // the second's uuid.
        const bool dup_seq = !kept.empty() && kept.back().seq == m.seq;
        if (dup_seq || !uuids.insert(m.uuid.hex()).second)
            s.problems.push_back(m.dir.filename().string() + ": another backup has its " +
                                 (dup_seq ? "sequence number" : "uuid"));
        else
            kept.push_back(std::move(m));
    }
    s.backups = std::move(kept);
}

// The chain that restores `target` among the backups `all`, full backup first; empty with
// *error when broken.
std::vector<Manifest> chain_in(const std::vector<Manifest> &all, const Uuid &target, std::string *error)
{
    // The map points into `all`, which must stay unchanged during the walk. The walk runs from the
    // target back through the parents, copying each manifest, and the result is reversed at the
    // end.
    std::map<std::string, const Manifest *> by_uuid;
    for (const auto &m : all)
        by_uuid[m.uuid.hex()] = &m;
    auto it = by_uuid.find(target.hex());
    if (it == by_uuid.end()) {
        *error = "no backup " + target.hex() + " in the store";
        return {};
    }
    // Every parent is older than its child, so the walk ends.
    std::vector<Manifest> out;
    const Manifest *m = it->second;
    for (;;) {
        out.push_back(*m);
        if (m->is_full())
            break;
        auto p = by_uuid.find(m->parent.hex());
        if (p == by_uuid.end()) {
            *error = "backup " + m->uuid.hex() + " needs its parent " + m->parent.hex() + ", which is not in the store";
            return {};
        }
        // Checked before stepping to the parent, because the strictly falling sequence number is
        // what bounds this loop.
        if (std::string why = link_fault(*m, *p->second); !why.empty()) {
            *error = why;
            return {};
        }
        m = p->second;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

StoreScan BackupStore::scan() const
{
    StoreScan s;
    std::error_code ec;
    const fs::file_status st = fs::status(dir_, ec);
    // Tested ahead of ec, which may be set for a missing path as well; the other order would
    // report an absent store as an unreadable one.
    if (st.type() == fs::file_type::not_found)
        s.error = "no store at " + dir_.string();
    else if (ec)
        s.error = "cannot read the store " + dir_.string() + ": " + ec.message();
    else if (!fs::is_directory(st))
        s.error = "the store " + dir_.string() + " is not a directory";
    else
        scan_entries(dir_, s);
    if (!s.ok) {
        s.backups.clear();
        return s;
    }
    // Needed even without duplicates: this is also the step that puts the backups in sequence
    // order, on which latest() relies.
    drop_duplicates(s);
    std::sort(s.problems.begin(), s.problems.end());
    std::sort(s.partials.begin(), s.partials.end());
    return s;
}

std::vector<Manifest> BackupStore::list() const { return scan().backups; }

// The newest backup of the whole store, whichever volume it belongs to. A caller with several
// volumes in one store has to check geometry or source itself.
std::optional<Manifest> BackupStore::latest() const
{
    auto all = list();
    if (all.empty())
        return std::nullopt;
    return all.back();
}

// Each call rereads every manifest in the store through list(), so a caller with several lookups
// does better to scan once.
std::optional<Manifest> BackupStore::find(const Uuid &uuid) const
{
    for (auto &m : list())
        if (m.uuid == uuid)
            return m;
    return std::nullopt;
}

std::vector<Manifest> BackupStore::chain(const Uuid &target, std::string *error) const
{
    const StoreScan s = scan();
    if (!s.ok) {
        *error = s.error;
        return {};
    }
    return chain_in(s.backups, target, error);
}

// links.back() is the target itself, since a chain runs from the full backup forwards, so its
// digest is the one the merged list must reproduce. After a mismatch *out still holds the merged
// checksums; use them only when this returns true.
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
    // Held until begin() returns, so the cleanup, the scan and the new partial form one step
    // towards other processes. It is declared before the writer, so a failed start destroys the
    // writer while the lock is still held.
    StoreLock lock;
    if (!lock.take(dir_, lock_wait_, error))
        return nullptr;
    // make_unique cannot reach the private constructor; BackupStore can, as a friend.
    std::unique_ptr<BackupWriter> w(new BackupWriter());
    remove_unheld_partials(dir_, &w->stale_removed_);
    Manifest &m = w->m_;
    m.uuid = Uuid::random();
    m.kind = kind;
    m.volume_length = volume_length;
    m.volume_start = volume_start;
    m.block_size = static_cast<std::uint32_t>(BLOCK_SIZE);
    m.source = source;
    m.time_unix = static_cast<std::int64_t>(std::time(nullptr));
    m.time_text = utc_text(m.time_unix);
    const StoreScan scanned = scan();
    if (!scanned.ok) {
        *error = scanned.error;
        return nullptr;
    }
    // Refuses early, before any block is read or written. The manifest's seq stays 0 here, since
    // the number is only given at commit.
    if (scanned.highest_seq >= MAX_SEQ) {
        *error = "the store " + dir_.string() + " has used its last sequence number " + std::to_string(MAX_SEQ);
        return nullptr;
    }
    const std::uint64_t nblocks = m.block_count();
    w->image_checksums_.assign(nblocks, 0);

    if (kind == BackupKind::full) {
        w->blocks_.resize(nblocks);
        for (std::uint64_t k = 0; k < nblocks; ++k)
            w->blocks_[k] = k;
    } else {
        m.parent = parent;
        std::string err;
        // Uses the scan made above under the lock rather than chain(), which would read the whole
        // store a second time.
        const auto parents = chain_in(scanned.backups, parent, &err);
        if (parents.empty()) {
            *error = "cannot start an incremental backup: " + err;
            return nullptr;
        }
        // Only the parent needs comparing: link_fault has already held every older link to the
        // same geometry.
        if (parents.back().volume_length != volume_length || parents.back().volume_start != volume_start) {
            *error = "cannot start an incremental backup: the volume's geometry changed";
            return nullptr;
        }
        // Starts the new point in time from the parent's checksums, so blocks that did not change
        // keep the right value without being read.
        if (!merge_chain_checksums(parents, &w->image_checksums_, &err)) {
            *error = "cannot start an incremental backup: " + err;
            return nullptr;
        }
        // Copies only the bits of existing blocks. Bits of `changed` past the last block are left
        // out, because blocks_of rejects a stored bitmap that has them.
        w->bitmap_.assign(bitmap_bytes(nblocks), 0);
        for (std::uint64_t k = 0; k < nblocks; ++k)
            if (bit_test(changed, k))
                bit_set(w->bitmap_, k);
        w->blocks_ = bit_list(w->bitmap_, nblocks);
    }

    w->store_dir_ = dir_;
    w->lock_wait_ = lock_wait_;
    w->partial_dir_ = dir_ / (PARTIAL_PREFIX + m.uuid.hex());
    w->sync_ = sync;
    std::error_code ec;
    fs::create_directory(w->partial_dir_, ec);
    if (ec) {
        *error = "cannot create " + w->partial_dir_.string() + ": " + ec.message();
        return nullptr;
    }
    // Held until the writer is done: the partial is live. Taken under the store's lock, so that
    // no cleaner sees the partial unheld.
    w->partial_fd_ = ::open(w->partial_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // LOCK_NB makes this fail at once instead of waiting while the store's lock is held.
    if (w->partial_fd_ < 0 || ::flock(w->partial_fd_, LOCK_EX | LOCK_NB) != 0) {
        *error = "cannot hold " + w->partial_dir_.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    w->data_ = std::fopen((w->partial_dir_ / "data.zbk").c_str(), "wb");
    if (!w->data_) {
        *error = "cannot create data.zbk";
        return nullptr;
    }
    // Must precede the first write to the stream. The buffer is 1 MiB, allocated by the C library,
    // so small records do not each cost a system call.
    std::setvbuf(w->data_, nullptr, _IOFBF, 1 << 20);
    w->encoder_ = std::make_unique<BlockEncoder>(BlockEncoder::workers_for_this_machine());
    // The braces zero flags and reserved, so the header never carries stray memory into the file.
    DataHeader h{};
    std::memcpy(h.magic, DATA_MAGIC, 8);
    h.block_size = m.block_size;
    h.volume_length = volume_length;
    if (!w->encoder_->ok() || !w->write_raw(&h, sizeof(h))) {
        *error = "cannot write data.zbk";
        return nullptr;
    }
    // Started last: the thread uses the stream and the encoder, and the header must be in the file
    // ahead of the first record. The raw pointer stays valid after the return, since moving the
    // unique_ptr does not move the writer.
    w->store_thread_ = std::thread([raw = w.get()] { raw->store_blocks(); });
    return w;
}

}  // namespace zepagent
