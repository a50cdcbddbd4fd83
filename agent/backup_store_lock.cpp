// The store's lock, the removal of what interrupted backups left, and the deletion of backups
// that keeps chains whole (a single backup with or without its dependants, and the prune of
// each volume down to its newest backups).
#include "backup_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "backup_store_internal.h"

namespace fs = std::filesystem;

namespace zepagent {

namespace store_internal {

namespace {

constexpr std::chrono::milliseconds LOCK_POLL{20};

// The pid the holder of the lock file wrote into it, or "".
std::string holder_of(int fd)
{
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

StoreLock::~StoreLock()
{
    if (fd_ >= 0) {
        // What is left in the file names no holder.
        [[maybe_unused]] const int rc = ::ftruncate(fd_, 0);
        ::close(fd_);
    }
}

bool StoreLock::take(const fs::path &store_dir, std::chrono::milliseconds wait, std::string *error)
{
    const fs::path path = store_dir / ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *error = "cannot open the store's lock " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK && err != EINTR) {
            *error = "cannot lock the store " + store_dir.string() + ": " + std::strerror(err);
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            const std::string pid = holder_of(fd_);
            *error = "the store " + store_dir.string() + " is locked by another process" +
                     (pid.empty() ? std::string() : " (pid " + pid + ")") + " for more than " +
                     std::to_string(wait.count()) + " ms";
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        std::this_thread::sleep_for(LOCK_POLL);
    }
    // Who holds it, for a waiter's message; the lock holds without the note too.
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd_, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(fd_, pid.data(), pid.size(), 0);
    }
    return true;
}

void remove_unheld_partials(const fs::path &store_dir, std::vector<std::string> *removed)
{
    for (const std::string &name : BackupStore(store_dir).scan().partials) {
        const fs::path path = store_dir / name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ec;
            fs::remove_all(path, ec);
            if (!ec)
                removed->push_back(name);
        }
        ::close(fd);
    }
}

}  // namespace store_internal

using namespace store_internal;

namespace {

// Takes a backup out of the store: one rename makes it a partial nobody holds (which the next
// cleaner removes if this removal is cut short), then its files go.
bool delete_backup(const fs::path &store_dir, const Manifest &m, std::string *error)
{
    const fs::path doomed = store_dir / (PARTIAL_PREFIX + m.uuid.hex() + "-deleted");
    std::error_code ec;
    fs::rename(m.dir, doomed, ec);
    if (!ec)
        fs::remove_all(doomed, ec);
    if (ec)
        *error = "cannot delete backup " + m.uuid.hex() + ": " + ec.message();
    return !ec;
}

// The backups among `all` (oldest first) whose chains pass through one of `roots`, roots
// included.
std::set<std::string> with_dependants_of(const std::vector<Manifest> &all, std::set<std::string> roots)
{
    for (const Manifest &m : all)
        if (!m.is_full() && roots.count(m.parent.hex()))
            roots.insert(m.uuid.hex());
    return roots;
}

// The backups among `all` (oldest first) that `keep` need to restore, `keep` included.
std::set<std::string> with_chains_of(const std::vector<Manifest> &all, std::set<std::string> keep)
{
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (keep.count(it->uuid.hex()) && !it->is_full())
            keep.insert(it->parent.hex());
    return keep;
}

// The store under its lock, with what interrupted work left removed: false with r.error.
bool open_for_change(const BackupStore &store, StoreLock &lock, std::chrono::milliseconds wait, StoreScan *s,
                     RemoveResult &r)
{
    if (!lock.take(store.dir(), wait, &r.error))
        return false;
    remove_unheld_partials(store.dir(), &r.stale_removed);
    *s = store.scan();
    if (!s->ok)
        r.error = s->error;
    return s->ok;
}

// Deletes the backups of `all` named in `doomed`, newest first.
void delete_all(const fs::path &store_dir, const std::vector<Manifest> &all, const std::set<std::string> &doomed,
                RemoveResult &r)
{
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (!doomed.count(it->uuid.hex()))
            continue;
        if (!delete_backup(store_dir, *it, &r.error))
            return;
        r.removed.push_back(*it);
    }
    r.ok = true;
}

}  // namespace

bool BackupStore::remove_stale_partials(std::vector<std::string> *removed, std::string *error) const
{
    StoreLock lock;
    if (!lock.take(dir_, lock_wait_, error))
        return false;
    remove_unheld_partials(dir_, removed);
    return true;
}

RemoveResult BackupStore::remove(const Uuid &uuid, bool with_dependants) const
{
    RemoveResult r;
    StoreLock lock;
    StoreScan s;
    if (!open_for_change(*this, lock, lock_wait_, &s, r))
        return r;
    if (std::none_of(s.backups.begin(), s.backups.end(), [&](const Manifest &m) { return m.uuid == uuid; })) {
        r.error = "no backup " + uuid.hex() + " in the store";
        return r;
    }
    const std::set<std::string> doomed = with_dependants_of(s.backups, {uuid.hex()});
    if (doomed.size() > 1 && !with_dependants) {
        r.error = "backup " + uuid.hex() + " has " + std::to_string(doomed.size() - 1) +
                  " later backups built on it: delete them with it, or keep it";
        return r;
    }
    delete_all(dir_, s.backups, doomed, r);
    return r;
}

RemoveResult BackupStore::prune(std::size_t keep) const
{
    RemoveResult r;
    if (keep == 0) {
        r.error = "a prune keeps at least one backup of each volume";
        return r;
    }
    StoreLock lock;
    StoreScan s;
    if (!open_for_change(*this, lock, lock_wait_, &s, r))
        return r;
    std::map<std::string, std::size_t> newest;   // kept so far, by volume
    std::set<std::string> kept;
    for (auto it = s.backups.rbegin(); it != s.backups.rend(); ++it)
        if (newest[it->source]++ < keep)
            kept.insert(it->uuid.hex());
    kept = with_chains_of(s.backups, kept);
    std::set<std::string> doomed;
    for (const Manifest &m : s.backups)
        if (!kept.count(m.uuid.hex()))
            doomed.insert(m.uuid.hex());
    delete_all(dir_, s.backups, doomed, r);
    return r;
}

}  // namespace zepagent
