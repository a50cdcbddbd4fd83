/*
 * Carries the record of changed blocks of a disk image from one run to the next, for as long as no
 * other program is seen to have touched the image. ImageTracker::start() consumes the saved state,
 * takes a lease on the image and resumes tracking if identity and backup chain still fit. backup()
 * checks lease and identity around each backup and has every block compared once trust is lost,
 * and finish() saves the pending changes for the next run. The three share the trust flag, the
 * lease epoch it belongs to and the bitmap of earlier changes, and they are to be called in that
 * order.
 */
#include "tracking_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "bitmap.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace zepagent {

namespace {

constexpr const char *STATE_FORMAT = "zepbackup-tracking-1";

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// Strictly earlier: an equal time does not count, because a change within the same clock tick
// would carry the same stamp.
bool before(std::int64_t sec, std::int64_t nsec, const timespec &t)
{
    return sec < t.tv_sec || (sec == t.tv_sec && nsec < t.tv_nsec);
}

// Writes a file under a temporary name, flushes it and renames it into place: false with *error.
bool write_durably(const fs::path &path, const void *data, std::size_t len, std::string *error)
{
    // The temporary file lies in the target's own directory, so the rename stays within one file
    // system and replaces the old file in one step.
    const fs::path tmp = path.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = errno_text("cannot write " + tmp.string());
        return false;
    }
    const char *p = static_cast<const char *>(data);
    std::size_t left = len;
    bool ok = true;
    // write() may take only part of the data: of 100000 bytes a first call may store 65536, and
    // the loop goes on with the other 34464. An interrupted call is repeated.
    while (ok && left) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // The contents must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // The message is made before close(), which could overwrite errno.
    if (!ok)
        *error = errno_text("cannot write " + tmp.string());
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = errno_text("cannot rename " + tmp.string());
        ok = false;
    }
    if (!ok)
        ::unlink(tmp.c_str());
    return ok;
}

// A rename or deletion is sure to outlast a crash only once the directory itself has been flushed.
void sync_dir(const fs::path &dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// When the open fails, errno is left for the caller: take_tracking_state tells a missing file from
// an unreadable one by ENOENT.
bool read_whole(const fs::path &path, std::string *out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[65536];
    ssize_t n;
    // Ends at the end of the file (0) or on a real error (negative); an interrupted read goes
    // round again without appending anything.
    while ((n = ::read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out->append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return n == 0;
}

// The keys must match those identity_from_json asks for; a renamed key makes older states
// unusable.
json identity_json(const ImageIdentity &id)
{
    return {{"dev", id.dev},           {"ino", id.ino},           {"size", id.size},
            {"mtime_sec", id.mtime_sec}, {"mtime_nsec", id.mtime_nsec}, {"ctime_sec", id.ctime_sec},
            {"ctime_nsec", id.ctime_nsec}};
}

ImageIdentity identity_from_json(const json &j)
{
    // at() and get() throw on a missing key or a wrong type; parse_state catches that and reports
    // the state as unusable.
    ImageIdentity id;
    id.dev = j.at("dev").get<std::uint64_t>();
    id.ino = j.at("ino").get<std::uint64_t>();
    id.size = j.at("size").get<std::uint64_t>();
    id.mtime_sec = j.at("mtime_sec").get<std::int64_t>();
    id.mtime_nsec = j.at("mtime_nsec").get<std::int64_t>();
    id.ctime_sec = j.at("ctime_sec").get<std::int64_t>();
    id.ctime_nsec = j.at("ctime_nsec").get<std::int64_t>();
    return id;
}

// The state of a json file and its bitmap: none with *error.
std::optional<TrackingState> parse_state(const std::string &text, const std::string &bitmap, std::string *error)
{
    try {
        const json j = json::parse(text);
        if (j.at("format").get<std::string>() != STATE_FORMAT) {
            *error = "unknown format";
            return std::nullopt;
        }
        TrackingState s;
        const auto chain = Uuid::from_hex(j.at("chain").get<std::string>());
        // A zero uuid names no backup, so there would be nothing to go on from.
        if (!chain || chain->is_zero()) {
            *error = "bad chain uuid";
            return std::nullopt;
        }
        s.chain = *chain;
        s.image = identity_from_json(j.at("image"));
        s.image_path = j.at("image_path").get<std::string>();
        s.volume_start = j.at("volume_start").get<std::uint64_t>();
        s.volume_length = j.at("volume_length").get<std::uint64_t>();
        // The bitmap must fit the volume's length as well as the recorded size and checksum. This
        // catches a save cut off between its two files, which can leave a newer bitmap beside an
        // older json file.
        if (bitmap.size() != bitmap_bytes(blocks_of(s.volume_length)) ||
            j.at("bitmap_bytes").get<std::uint64_t>() != bitmap.size() ||
            j.at("bitmap_checksum").get<std::uint64_t>() != block_checksum(bitmap.data(), bitmap.size())) {
            *error = "its bitmap does not match it";
            return std::nullopt;
        }
        s.changed.assign(bitmap.begin(), bitmap.end());
        return s;
    } catch (const json::exception &e) {
        *error = e.what();
        return std::nullopt;
    }
}

// A lease broken by another opener is given up at once, from the signal the kernel sends its
// holder (set with F_SETSIG, so that it names the file).
void on_lease_break(int, siginfo_t *info, void *)
{
    // The kernel marks a broken lease with POLL_MSG; a SIGIO of another kind is none of this
    // handler's business.
    if (info->si_code != POLL_MSG)
        return;
    // The handler can run between a failed call and the check of its errno in the interrupted
    // code, so errno is put back.
    const int saved = errno;
    ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
    errno = saved;
}

bool install_lease_handler()
{
    // Installed once per process, on first use, and the outcome is remembered. It takes over SIGIO
    // for the whole process, so other code must not set its own handler for it.
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_lease_break;
        // SA_SIGINFO passes the file descriptor to the handler; SA_RESTART lets interrupted reads
        // and writes resume where the system allows it.
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        return ::sigaction(SIGIO, &sa, nullptr) == 0;
    }();
    return installed;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The image's identity
// ------------------------------------------------------------------------------------------------

std::string ImageIdentity::change_from(const ImageIdentity &earlier) const
{
    // Gathers every difference into one comma-separated text; callers take an empty result as
    // "same file, unchanged".
    std::string out;
    auto add = [&](const std::string &what) { out += (out.empty() ? "" : ", ") + what; };
    if (dev != earlier.dev || ino != earlier.ino)
        add("it is another file");
    if (size != earlier.size)
        add("its size went from " + std::to_string(earlier.size) + " to " + std::to_string(size) + " bytes");
    if (mtime_sec != earlier.mtime_sec || mtime_nsec != earlier.mtime_nsec)
        add("its modification time changed");
    // Programs can set the modification time back but not the change time, so this also shows a
    // write whose modification time was restored.
    if (ctime_sec != earlier.ctime_sec || ctime_nsec != earlier.ctime_nsec)
        add("its change time changed");
    return out;
}

bool identity_of(int fd, ImageIdentity *out, std::string *error)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = errno_text("cannot read the image's status");
        return false;
    }
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->size = static_cast<std::uint64_t>(st.st_size);
    out->mtime_sec = st.st_mtim.tv_sec;
    out->mtime_nsec = st.st_mtim.tv_nsec;
    out->ctime_sec = st.st_ctim.tv_sec;
    out->ctime_nsec = st.st_ctim.tv_nsec;
    return true;
}

bool settled_identity(int fd, ImageIdentity *out, std::string *error)
{
    // A change stamps the file with the coarse clock's time (or a finer one, never earlier). Times
    // before the clock's reading taken ahead of the look are thus older than any change after it.
    // Times of whole seconds may come from a file system that keeps nothing finer (some keep
    // even seconds only): then the clock must be two seconds past them.
    constexpr auto STEP = std::chrono::milliseconds(10);
    // 320 looks 10 ms apart give about 3.2 seconds, enough to outlast the two-second margin for
    // times of whole seconds.
    constexpr int TRIES = 320;
    for (int i = 0; i < TRIES; ++i) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (!identity_of(fd, out, error))
            return false;
        bool settled;
        // With times of 100 and 99 whole seconds the clock must have reached 102; with a time of
        // 100.5 it need only be past 100.5.
        if (out->mtime_nsec == 0 && out->ctime_nsec == 0)
            settled = std::max(out->mtime_sec, out->ctime_sec) + 2 <= now.tv_sec;
        else
            settled = before(out->mtime_sec, out->mtime_nsec, now) && before(out->ctime_sec, out->ctime_nsec, now);
        if (settled)
            return true;
        std::this_thread::sleep_for(STEP);
    }
    *error = "the image keeps changing, or its times lie ahead of the clock";
    return false;
}

// ------------------------------------------------------------------------------------------------
// Saved states
// ------------------------------------------------------------------------------------------------

fs::path tracking_dir(const fs::path &store_dir) { return store_dir / ".tracking"; }

std::string tracking_key(const fs::path &image, std::uint64_t volume_start, std::uint64_t volume_length)
{
    std::error_code ec;
    // Resolves links and relative parts, so the same image reached by different paths gets the
    // same key. If that fails, the path is used as given.
    fs::path abs = fs::weakly_canonical(fs::absolute(image, ec), ec);
    if (abs.empty())
        abs = image;
    // A zero byte cannot occur in a path and keeps the parts apart: without it, start 1 with
    // length 23 and start 12 with length 3 would give the same name.
    const std::string name = abs.string() + '\0' + std::to_string(volume_start) + '\0' + std::to_string(volume_length);
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx",
                  static_cast<unsigned long long>(block_checksum(name.data(), name.size())));
    return buf;
}

bool save_tracking_state(const fs::path &store_dir, const std::string &key, const TrackingState &state,
                         std::string *error)
{
    const fs::path dir = tracking_dir(store_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        *error = "cannot make " + dir.string() + ": " + ec.message();
        return false;
    }
    // parse_state reads these same keys and recomputes the checksum, so the two must be changed
    // together.
    const json j = {{"format", STATE_FORMAT},
                    {"chain", state.chain.hex()},
                    {"image_path", state.image_path},
                    {"image", identity_json(state.image)},
                    {"volume_start", state.volume_start},
                    {"volume_length", state.volume_length},
                    {"bitmap_bytes", state.changed.size()},
                    {"bitmap_checksum", block_checksum(state.changed.data(), state.changed.size())}};
    const std::string text = j.dump(1) + "\n";
    // The bitmap first: a json file names the bitmap it goes with by its checksum.
    if (!write_durably(dir / (key + ".bitmap"), state.changed.data(), state.changed.size(), error) ||
        !write_durably(dir / (key + ".json"), text.data(), text.size(), error))
        return false;
    sync_dir(dir);
    return true;
}

std::optional<TrackingState> take_tracking_state(const fs::path &store_dir, const std::string &key, std::string *error)
{
    error->clear();
    const fs::path dir = tracking_dir(store_dir);
    const fs::path json_path = dir / (key + ".json"), bitmap_path = dir / (key + ".bitmap");
    std::string text, bitmap;
    const bool have_json = read_whole(json_path, &text);
    // Nothing was saved: *error stays empty, which is how the caller tells this from a state that
    // was there but had to be dropped.
    if (!have_json && errno == ENOENT) {
        ::unlink(bitmap_path.c_str());   // of a save that did not finish
        return std::nullopt;
    }
    // Both files are read before either is deleted; a reading failure is reported only after the
    // deletion, so an unreadable state is not met again.
    const bool have_bitmap = read_whole(bitmap_path, &bitmap);
    // The state vouches for one run only: gone before it is used, or not used at all.
    if (::unlink(json_path.c_str()) != 0 && errno != ENOENT) {
        *error = errno_text("the tracking state " + json_path.string() + " cannot be deleted, so it is not used");
        return std::nullopt;
    }
    ::unlink(bitmap_path.c_str());
    // Without this flush a crash could bring the deleted state back, after this run had already
    // changed the image.
    sync_dir(dir);
    if (!have_json || !have_bitmap) {
        *error = "the tracking state " + json_path.string() + " cannot be read";
        return std::nullopt;
    }
    std::string why;
    auto state = parse_state(text, bitmap, &why);
    if (!state)
        *error = "the tracking state " + json_path.string() + " is unusable: " + why;
    return state;
}

// ------------------------------------------------------------------------------------------------
// The lease
// ------------------------------------------------------------------------------------------------

ImageLease::~ImageLease()
{
    if (held())
        ::fcntl(fd_, F_SETLEASE, F_UNLCK);
}

std::string ImageLease::take()
{
    // Taking a lease already held changes nothing, and above all leaves the epoch as it is.
    if (held())
        return "";
    if (!install_lease_handler())
        return errno_text("cannot handle the lease's signal");
    // With a signal set explicitly the kernel fills in si_fd, which the handler needs to release
    // the right lease.
    if (::fcntl(fd_, F_SETSIG, SIGIO) != 0)
        return errno_text("cannot set the lease's signal");
    // A write lease is granted only while nobody else has the file open, so success also shows
    // that the image is unshared at this moment.
    if (::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) {
        if (errno == EAGAIN || errno == EBUSY)
            return "another program has the image open";
        if (errno == EINVAL)
            return "the image's file system or file type has no leases";
        if (errno == EACCES || errno == EPERM)
            return "only the image's owner may take a lease on it";
        return errno_text("the lease is refused");
    }
    // Numbers the leases obtained. One lost and taken again looks held at both ends, but its epoch
    // has moved from, say, 1 to 2, which shows the gap.
    ++epoch_;
    return "";
}

// Asks the kernel each time, because the signal handler gives the lease up without telling this
// object.
bool ImageLease::held() const { return ::fcntl(fd_, F_GETLEASE) == F_WRLCK; }

// ------------------------------------------------------------------------------------------------
// A run's backups of the volume
// ------------------------------------------------------------------------------------------------

ImageTracker::ImageTracker(ProtectedVolume &volume, TrackedImage image)
    : volume_(volume), image_(std::move(image)),
      key_(tracking_key(image_.path, image_.volume_start, image_.volume_length)), lease_(image_.fd)
{
}

std::string ImageTracker::start()
{
    std::string err;
    // The saved state is used up here even if the lease is then refused: a run without a lease
    // cannot vouch for the image afterwards.
    const std::optional<TrackingState> saved = take_tracking_state(volume_.store().dir(), key_, &err);
    const std::string lease_error = lease_.take();
    if (!lease_error.empty()) {
        untrusted_ = "no lease on the image (" + lease_error + ")";
        return "no lease on " + image_.path.string() + " (" + lease_error +
               "): every incremental compares every block until one can be had";
    }
    if (!saved) {
        untrusted_ = err.empty() ? "no saved tracking state" : err;
        return "the next backup compares every block: " + untrusted_;
    }
    // The identity is read with the lease already held, so another program's open from here on
    // breaks the lease and shows. The checks stop at the first reason found, and the driver is
    // told to start tracking only when the others have passed.
    ImageIdentity now;
    std::string why;
    if (!identity_of(image_.fd, &now, &err))
        why = err;
    else if (const std::string change = now.change_from(saved->image); !change.empty())
        why = "the image changed since the state was saved: " + change;
    else if (volume_.store().chain(saved->chain, &err).empty())
        why = "its chain is not whole in the store: " + err;
    else if (volume_.start_tracking(saved->chain) != 0)
        why = volume_.error();
    if (!why.empty()) {
        untrusted_ = "the saved tracking state is not used: " + why;
        return "the next backup compares every block: " + untrusted_;
    }
    trusted_ = true;
    trusted_epoch_ = lease_.epoch();
    // These blocks changed before this run and are in no backup yet; the driver does not know
    // them, so they are kept here until a backup succeeds.
    saved_changed_ = saved->changed;
    return "the image is untouched since the last run: the next backup goes on from " + saved->chain.hex() + " with " +
           std::to_string(bit_count(saved_changed_, blocks_of(image_.volume_length))) + " blocks changed before";
}

ImageTracker::Mark ImageTracker::mark() const
{
    Mark m;
    m.leased = lease_.held();
    m.epoch = lease_.epoch();
    std::string err;
    // Under a lease the current identity will do, as a broken lease reveals other programs.
    // Without one the times are the only evidence, so they must first be old enough for a later
    // change to move them.
    m.known = m.leased ? identity_of(image_.fd, &m.identity, &err) : settled_identity(image_.fd, &m.identity, &err);
    return m;
}

std::string ImageTracker::spoiled_since(const Mark &m) const
{
    const std::string image = image_.path.string();
    if (!m.known)
        return "cannot tell whether another program changed " + image + " during the backup";
    // Comparing epochs as well catches a lease that was lost and taken again during the backup.
    if (m.leased && (!lease_.held() || lease_.epoch() != m.epoch))
        return "another program opened " + image + " during the backup";
    ImageIdentity now;
    std::string err;
    if (!identity_of(image_.fd, &now, &err))
        return err;
    std::string change = now.change_from(m.identity);
    // Only the times are forgiven under the lease; another file or another size still counts as a
    // change.
    if (m.leased && now.dev == m.identity.dev && now.ino == m.identity.ino && now.size == m.identity.size)
        change.clear();   // the times move with this process's own writes, which the driver sees
    if (change.empty())
        return "";
    return "another program changed " + image + " during the backup (" + change + ")" +
           (image_.own_writes && !m.leased ? "; without a lease on it, its writes cannot be told from this run's own" : "");
}

BackupReport ImageTracker::backup(BackupOptions options)
{
    // A lease lost to another opener is taken again once that program is done with the image:
    // the next backup compares every block, and the lease guards the chain from there on.
    lease_.take();
    // The lease may just have been retaken above; its new epoch still shows that the image was
    // open to others in between.
    if (trusted_ && (!lease_.held() || lease_.epoch() != trusted_epoch_)) {
        trusted_ = false;
        untrusted_ = "another program opened the image since the last backup";
    }
    options.compare_if_untracked = true;
    if (!trusted_) {
        options.untracked = untrusted_;
    } else {
        // Joins the caller's bitmap with the earlier changes, sized to the longer of the two so
        // neither is cut: bytes 0x01 and 0x04 become 0x05.
        options.also_changed.resize(std::max(options.also_changed.size(), saved_changed_.size()));
        for (std::size_t i = 0; i < saved_changed_.size(); ++i)
            options.also_changed[i] |= saved_changed_[i];
    }
    // Taken after the lease and before the backup begins, so the check before the commit covers
    // the whole backup.
    const Mark m = mark();
    // The caller's own check is moved out before its place is taken, and runs only when the image
    // was not spoiled. The lambda refers to locals of this function, so it must not be called
    // after the return.
    auto caller_check = std::move(options.before_commit);
    options.before_commit = [&] {
        std::string e = spoiled_since(m);
        if (e.empty() && caller_check)
            e = caller_check();
        return e;
    };
    BackupReport r = volume_.backup(options);
    if (r.ok) {
        // The new backup contains the earlier changes, so they are dropped. Trust starts afresh
        // from this backup, even after an untrusted one, provided a single lease held from the
        // mark until now.
        saved_changed_.clear();
        trusted_ = m.leased && lease_.held() && lease_.epoch() == m.epoch;
        trusted_epoch_ = m.epoch;
        // After RESULT_BACKUP_FAILED neither trust nor the earlier changes are touched, so the
        // next backup includes those blocks again.
        untrusted_ = trusted_ ? "" : m.leased ? "another program opened the image" : "no lease on the image";
    } else if (r.release_result != zepctl::RESULT_BACKUP_FAILED) {
        // The driver's chain restarted: what it tracked is gone.
        trusted_ = false;
        untrusted_ = r.error;
    }
    return r;
}

std::string ImageTracker::finish()
{
    std::string why;
    Uuid base;
    std::vector<std::uint8_t> changed;
    if (!trusted_ || !lease_.held() || lease_.epoch() != trusted_epoch_)
        why = untrusted_.empty() ? "another program opened the image" : untrusted_;
    else if (volume_.pending_changes(&base, &changed) != 0)
        why = volume_.error();
    else if (base.is_zero() || !volume_.store().find(base))
        why = "the driver's changes are relative to no backup of the store";
    volume_.close(true);

    TrackingState state;
    std::string err;
    // A settled identity is needed despite the lease: the lease ends with this run, and the next
    // run can notice a change only if it moves the times recorded here.
    if (why.empty() && !settled_identity(image_.fd, &state.image, &err))
        why = err;
    // Held from before the look at the image until after it: nobody else opened it meanwhile.
    if (why.empty() && (!lease_.held() || lease_.epoch() != trusted_epoch_))
        why = "another program opened the image";
    if (why.empty()) {
        // Adds the changes from before this run that no backup has taken up; after a successful
        // backup the list is empty and the loop does nothing.
        for (std::size_t i = 0; i < changed.size() && i < saved_changed_.size(); ++i)
            changed[i] |= saved_changed_[i];
        state.chain = base;
        state.image_path = image_.path.string();
        state.volume_start = image_.volume_start;
        state.volume_length = image_.volume_length;
        state.changed = std::move(changed);
        if (!save_tracking_state(volume_.store().dir(), key_, state, &err))
            why = err;
    }
    // Whatever the reason, nothing usable is left for the next run, which then compares every
    // block instead of relying on a doubtful bitmap.
    if (!why.empty())
        return "no tracking state saved (" + why + "): the next run's first incremental compares every block";
    return "tracking state saved: the next run goes on from " + base.hex() + " while the image stays untouched";
}

}  // namespace zepagent
