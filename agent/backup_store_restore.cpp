// Reading backups back: the restore of a point in time into an image file, and the check of every
// backup of a store (both read each backup through read_backup).
#include "backup_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "backup_store_internal.h"

namespace fs = std::filesystem;

namespace zepagent {

using namespace store_internal;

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

namespace {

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

}  // namespace

bool lies_inside(const fs::path &p, const fs::path &dir)
{
    std::error_code ec;
    const fs::path full = fs::weakly_canonical(fs::absolute(p, ec), ec);
    fs::path base = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (base.filename().empty())
        base = base.parent_path();
    return std::mismatch(base.begin(), base.end(), full.begin(), full.end()).first == base.end();
}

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
