// The daemon's commands: status, backup (held or not) and release, restore of a point into a
// file. The live restore is zepd_live.cpp.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "kern/types.h"
#include "zepd_internal.h"
#include "zepd_protocol.h"
#include "zepctl/zepctl_def.h"

namespace zepd {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zepagent;

namespace {

// Upper bounds that parse_request puts on count, hold_seconds and seq; the lower bound of each is
// 1. They all fit an int, which bounded() relies on when it narrows the number.
constexpr int MAX_COUNT = 1000000;
constexpr int MAX_HOLD_SECONDS = 24 * 3600;
constexpr int MAX_SEQ = 999999;

// The attribute makes the compiler check the arguments against the format string. It sits on a
// declaration of its own because GCC does not take it on the definition.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    // Text beyond 1023 bytes is cut, since vsnprintf writes no more than the buffer holds and ends
    // it with a null byte.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// MiB is the largest unit: 1536 gives "1.5 KiB", and 5 GiB gives "5120.0 MiB".
std::string human(double bytes)
{
    constexpr double MiB = 1024.0 * 1024.0;
    if (bytes >= MiB)
        return format("%.1f MiB", bytes / MiB);
    if (bytes >= 1024)
        return format("%.1f KiB", bytes / 1024);
    return format("%.0f B", bytes);
}

// Progress told to the client at most ten times a second; whether it is still there is asked as
// rarely. A client that went away cancels the work.
class ProgressRelay {
public:
    ProgressRelay(Reply &reply, std::string label) : reply_(reply), label_(std::move(label)) {}
    bool operator()(std::uint64_t done, std::uint64_t total, const std::string &note = "")
    {
        const auto now = std::chrono::steady_clock::now();
        // A throttled call returns true without asking about the client, so a cancel can come up
        // to 100 ms late. The closing call (done equal to total) is not throttled, so the client
        // sees the end; nor is a call whose total is still 0.
        if (done < total && now - last_ < std::chrono::milliseconds(100))
            return true;
        last_ = now;
        reply_.progress(label_, done, total, note);
        return reply_.connected();
    }
    // The function returned holds a pointer to this relay, and the relay a reference to the reply:
    // both must outlive the work that calls it.
    Progress callback()
    {
        return [this](std::uint64_t d, std::uint64_t t) { return (*this)(d, t); };
    }

private:
    Reply &reply_;
    std::string label_;
    std::chrono::steady_clock::time_point last_{};
};

// Waits the seconds, or less when the client goes away: false then.
bool pause_while_connected(const Reply &reply, double seconds)
{
    using clock = std::chrono::steady_clock;
    // The interval may be a fraction: 0.25 becomes 250 ms. With 0 the loop is skipped and only the
    // connection is asked about.
    const clock::time_point end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    while (clock::now() < end) {
        if (!reply.connected())
            return false;
        // Sleeping in slices of at most 100 ms bounds how long a vanished client goes unnoticed;
        // the last slice is shortened to the time left.
        std::this_thread::sleep_for(std::min<clock::duration>(end - clock::now(), std::chrono::milliseconds(100)));
    }
    return reply.connected();
}

std::string backup_line(const BackupReport &r, const std::string &volume, std::uint64_t seq)
{
    const bool full = r.kind == BackupKind::full;
    // The rate counts the bytes read over the copy alone, while the line's seconds are r.seconds:
    // 200 MiB read in a copy of 4 s gives 50.0 MiB/s. A copy time of 0 gives 0 instead of a
    // division by zero.
    const double mibs = r.copy_seconds > 0 ? static_cast<double>(r.bytes_read) / (1024.0 * 1024.0) / r.copy_seconds : 0;
    return format("%s backup %s of %s, seq %" PRIu64 ": %" PRIu64 " blocks (%s stored) in %.2f s, %.1f MiB/s; %s%s",
                  kind_name(r.kind), r.uuid.hex().c_str(), volume.c_str(), seq, r.blocks_stored,
                  human(static_cast<double>(r.bytes_stored)).c_str(), r.seconds, mibs,
                  full ? "full because: " : r.verified ? "verified, every block compared, because: " : "tracked",
                  full ? r.full_reason.c_str() : r.verified ? r.untracked_reason.c_str() : "");
}

// Marks the volume busy with `what` for the life of the guard, or says what it is busy with.
class BusyGuard {
public:
    BusyGuard(Volume &v, const std::string &what) : v_(v)
    {
        // The test and the marking happen under one hold of the volume's mutex, so of two commands
        // that arrive together only one gets the volume. The caller must ask owns() before it
        // works on the volume; refused() has the reason otherwise.
        std::lock_guard<std::mutex> g(v_.mu);
        if (!v_.busy.empty()) {
            refused_ = v_.name + " is busy: " + v_.busy;
            return;
        }
        if (v_.restore && !v_.restore->done()) {
            refused_ = v_.name + " is being restored";
            return;
        }
        v_.busy = what;
        owns_ = true;
    }
    ~BusyGuard() { release(); }
    BusyGuard(const BusyGuard &) = delete;
    BusyGuard &operator=(const BusyGuard &) = delete;

    bool owns() const { return owns_; }
    const std::string &refused() const { return refused_; }
    // The volume stays busy after the guard: another owner (a held backup) frees it.
    void keep() { owns_ = false; }
    // Does nothing when the guard was refused or keep() was called, so it cannot clear a mark that
    // belongs to another command. Clearing owns_ makes a second call harmless, such as the
    // destructor's after an explicit release.
    void release()
    {
        if (!owns_)
            return;
        std::lock_guard<std::mutex> g(v_.mu);
        v_.busy.clear();
        owns_ = false;
    }

private:
    Volume &v_;
    bool owns_ = false;
    std::string refused_;
};

}  // namespace

// Chooses by the first selector given: the beginning of a uuid, else a seq above 0, else the
// source (an empty source matches every backup). Returns nothing and sets *error when the scan
// fails, nothing matches or a uuid's beginning is ambiguous.
std::optional<Manifest> pick_backup(const BackupStore &store, const CommandArgs &a, const std::string &source,
                                    std::string *error)
{
    const StoreScan scan = store.scan();
    if (!scan.ok) {
        *error = scan.error;
        return std::nullopt;
    }
    std::optional<Manifest> found;
    for (const Manifest &m : scan.backups) {
        const bool match = !a.backup.empty() ? m.uuid.hex().rfind(a.backup, 0) == 0
                           : a.seq > 0       ? m.seq == static_cast<std::uint64_t>(a.seq)
                                             : source.empty() || m.source == source;
        if (!match)
            continue;
        // Only a uuid's beginning has to be unique. With the other selectors a later match
        // replaces the earlier one, so the last in the scan's order wins.
        if (found && !a.backup.empty()) {
            *error = "more than one backup's uuid begins with " + a.backup;
            return std::nullopt;
        }
        found = m;
    }
    if (!found)
        *error = !a.backup.empty() ? "no backup's uuid begins with " + a.backup
                 : a.seq > 0       ? "no backup number " + std::to_string(a.seq) + " in the store"
                 : source.empty()  ? "the store holds no backup"
                                   : "the store holds no backup of " + source;
    return found;
}

// ------------------------------------------------------------------------------------------------
// Requests
// ------------------------------------------------------------------------------------------------

namespace {

// A whole number of the request in [low, high], or -1 (out of range, or not a whole number).
int bounded(const json &value, std::int64_t low, std::int64_t high)
{
    if (!value.is_number_integer())
        throw json::type_error::create(302, "not a whole number", &value);
    // Compared as unsigned first: a number from 2^63 up does not fit int64_t, and the conversion
    // below would turn it negative.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(high))
        return -1;
    const auto n = value.get<std::int64_t>();
    return n < low || n > high ? -1 : static_cast<int>(n);
}

}  // namespace

// Fills a local CommandArgs and moves it to *out only after the last check, so a refused request
// leaves *out as it was. An unknown field refuses the whole request, so a misspelt option is not
// silently ignored.
bool parse_request(const std::string &line, CommandArgs *out, std::string *error)
{
    json j;
    try {
        j = json::parse(line);
    } catch (const json::exception &) {
        *error = "the request is not JSON";
        return false;
    }
    if (!j.is_object()) {
        *error = "the request is not a JSON object";
        return false;
    }
    CommandArgs a;
    try {
        for (const auto &[key, value] : j.items()) {
            if (key == "command") a.command = value.get<std::string>();
            else if (key == "volume") a.volume = value.get<std::string>();
            else if (key == "full") a.full = value.get<bool>();
            else if (key == "count") a.count = bounded(value, 1, MAX_COUNT);
            else if (key == "interval") a.interval = value.get<double>();
            else if (key == "hold") a.hold = value.get<bool>();
            else if (key == "hold_seconds") a.hold_seconds = bounded(value, 1, MAX_HOLD_SECONDS);
            else if (key == "seq") a.seq = bounded(value, 1, MAX_SEQ);
            else if (key == "backup") a.backup = value.get<std::string>();
            else if (key == "output") a.output = value.get<std::string>();
            else if (key == "force") a.force = value.get<bool>();
            else if (key == "wait") a.wait = value.get<bool>();
            else if (key == "resume") a.resume = value.get<bool>();
            else {
                *error = "the request has an unknown field " + key;
                return false;
            }
        }
    } catch (const json::exception &) {
        *error = "a field of the request has the wrong type";
        return false;
    }
    // The -1 that bounded() returns is caught here, apart from the wrong types above, so the
    // client learns which of the two it was.
    if (a.count < 0 || a.hold_seconds < 0 || a.seq < 0 || !(a.interval >= 0 && a.interval <= 86400)) {
        *error = "a number of the request is out of range";
        return false;
    }
    // Upper-case digits are refused too. An empty string passes, and pick_backup then takes it as
    // no uuid given.
    if (a.backup.find_first_not_of("0123456789abcdef") != std::string::npos) {
        *error = "a backup is named by hexadecimal digits of its uuid";
        return false;
    }
    *out = std::move(a);
    return true;
}

// Returns the exit status of the command. A request that cannot be parsed or names no known
// command gets an error line and EXIT_UNUSABLE before any volume is touched.
int Daemon::run_command(const std::string &request, Reply &reply)
{
    CommandArgs a;
    std::string error;
    if (!parse_request(request, &a, &error)) {
        reply.err(error);
        return EXIT_UNUSABLE;
    }
    if (a.command == "status")
        return cmd_status(reply);
    if (a.command == "backup")
        return cmd_backup(a, reply);
    if (a.command == "release")
        return cmd_release(a, reply);
    if (a.command == "restore")
        return cmd_restore(a, reply);
    if (a.command == "live-restore")
        return cmd_live_restore(a, reply);
    reply.err("no command " + a.command);
    return EXIT_UNUSABLE;
}

// ------------------------------------------------------------------------------------------------
// status
// ------------------------------------------------------------------------------------------------

int Daemon::cmd_status(Reply &reply)
{
    for (const auto &v : volumes_) {
        std::string line = format("%s %" PRIu64 " bytes", v->name.c_str(), v->bytes);
        // One volume is locked at a time, so the lines are not a snapshot of all volumes at one
        // moment. holding() and snapshot_name() take the held backup's own mutex inside this one.
        std::lock_guard<std::mutex> g(v->mu);
        line += v->protection ? (v->tracked ? " tracking" : " protected") : " untracked";
        if (v->held)
            line += v->held->holding() ? " snapshot " + v->held->snapshot_name() + " held"
                                       : " snapshot " + v->held->snapshot_name() + " let go (its hold ran out): release tells the backup's end";
        if (v->restore && !v->restore->done())
            line += format(" live-restore %.1f%%", v->restore->percent());
        // A held backup keeps the volume's busy text set, so it is left out here: the snapshot's
        // part of the line has already told it.
        if (!v->busy.empty() && !v->held)
            line += " busy: " + v->busy;
        std::error_code ec;
        // A save file without a restore object in this process means that a restore begun earlier
        // did not finish. With the error code passed, a failed check counts as no file instead of
        // throwing.
        if (!v->restore && std::filesystem::exists(save_file_of(*v), ec))
            line += " an interrupted live restore (live-restore --resume goes on with it)";
        if (!v->freeze_mount.empty())
            line += " freezes " + v->freeze_mount;
        reply.out(line);
    }
    const StoreScan scan = store_.scan();
    if (!scan.ok) {
        reply.err(scan.error);
        return EXIT_FAILED;
    }
    for (const Manifest &m : scan.backups)
        reply.out(format("seq %" PRIu64 " %s %s %s %s %" PRIu64 " blocks", m.seq, m.uuid.hex().c_str(), kind_name(m.kind),
                         m.source.c_str(), m.time_text.c_str(), m.stored_blocks));
    for (const std::string &p : scan.problems)
        reply.err("store: " + p);
    // Problems in the store make the status EXIT_FAILED although the volumes and the readable
    // backups have been listed.
    return scan.problems.empty() ? EXIT_OK : EXIT_FAILED;
}

// ------------------------------------------------------------------------------------------------
// backup
// ------------------------------------------------------------------------------------------------

// The volume's session of the snapshot driver, opened on its first backup and kept: from then on
// it tracks every write.
bool Daemon::open_protection(Volume &v, Reply &reply)
{
    // The session is stored only after open() succeeded, so a failed attempt leaves the volume
    // unprotected and the next backup tries again. tracked starts as false because writes made
    // before the session opened were not seen.
    std::lock_guard<std::mutex> g(v.mu);
    if (v.protection)
        return true;
    AgentConfig cfg;
    cfg.name = v.source;
    cfg.sync = true;
    cfg.read_chunk = 1 << 20;
    auto pv = std::make_unique<ProtectedVolume>(v.dev, store_, cfg);
    if (pv->open() != 0) {
        reply.err("cannot protect " + v.name + ": " + pv->error());
        return false;
    }
    v.protection = std::move(pv);
    v.tracked = false;
    return true;
}

// Runs one backup to its end and keeps the volume's tracking state in step with the result. The
// caller must have marked the volume busy; HeldBackup's thread comes here as well, under the mark
// that cmd_backup left.
int Daemon::one_backup(Volume &v, BackupOptions opt, Reply &reply)
{
    if (!open_protection(v, reply))
        return EXIT_UNUSABLE;
    ProtectedVolume *pv = nullptr;
    {
        // The mutex covers only the reading of the volume's state. It is free during the copy, so
        // cmd_status, which takes it too, can answer meanwhile.
        std::lock_guard<std::mutex> g(v.mu);
        pv = v.protection.get();
        if (!v.tracked) {
            opt.untracked = "the daemon has not seen every write to " + v.name + " since its last backup";
            opt.compare_if_untracked = true;
        }
        opt.also_changed = v.also_changed;
    }
    ProgressRelay relay(reply, "backup");
    // A held backup brings its own progress function; the relay serves the others. The relay lives
    // in this frame, which lasts until backup() returns.
    if (!opt.progress)
        opt.progress = relay.callback();
    const BackupReport r = pv->backup(opt);
    std::lock_guard<std::mutex> g(v.mu);
    if (!r.ok) {
        // After a failure the next backup can't rely on the tracked changes, so it is told to
        // compare. also_changed is kept too and goes to that backup again; only a success clears
        // it.
        v.tracked = false;
        reply.err("backup of " + v.name + " failed: " + r.error +
                  (r.chain_restarted ? " (the next backup compares every block)" : ""));
        return EXIT_FAILED;
    }
    v.tracked = true;
    v.also_changed.clear();
    const auto m = store_.find(r.uuid);
    reply.out(backup_line(r, v.name, m ? m->seq : 0));
    return EXIT_OK;
}

int Daemon::cmd_backup(const CommandArgs &a, Reply &reply)
{
    Volume *v = find_volume(a.volume);
    if (!v) {
        reply.err("no volume " + a.volume);
        return EXIT_UNUSABLE;
    }
    if (a.hold && a.count != 1) {
        reply.err("a held backup is a single one");
        return EXIT_UNUSABLE;
    }
    BusyGuard busy(*v, a.hold ? "a held backup (release it first)" : "a backup");
    if (!busy.owns()) {
        reply.err(busy.refused());
        return EXIT_UNUSABLE;
    }
    if (a.hold) {
        auto held = std::make_shared<HeldBackup>(*this, *v, a.full, std::chrono::seconds(a.hold_seconds));
        const auto name = held->start(reply);
        // No name means that the backup ended before it reached the hold. release() then returns
        // at once with the buffered lines and the status, and the guard frees the volume.
        if (!name)
            return held->release(reply);
        {
            // The held backup is published only once its snapshot is held, so a release sent
            // during the copy finds nothing to release.
            std::lock_guard<std::mutex> g(v->mu);
            v->held = held;
        }
        busy.keep();
        reply.out("snapshot of " + v->name + " held as " + *name);
        return EXIT_OK;
    }
    int failures = 0;
    // A failed backup does not end the series, but one failure is enough for EXIT_FAILED. The
    // pause falls between backups: a count of 3 makes two pauses. With full set, only the first
    // backup is forced to be full.
    for (int i = 0; i < a.count && reply.connected(); ++i) {
        if (i > 0 && !pause_while_connected(reply, a.interval))
            break;
        BackupOptions opt;
        opt.force_full = a.full && i == 0;
        if (one_backup(*v, opt, reply) != EXIT_OK)
            ++failures;
    }
    return failures ? EXIT_FAILED : EXIT_OK;
}

int Daemon::cmd_release(const CommandArgs &a, Reply &reply)
{
    Volume *v = find_volume(a.volume);
    if (!v) {
        reply.err("no volume " + a.volume);
        return EXIT_UNUSABLE;
    }
    std::shared_ptr<HeldBackup> held;
    {
        std::lock_guard<std::mutex> g(v->mu);
        // Taking the pointer out under the mutex lets only one of two releases have it; the other
        // is told that no snapshot is held. busy stays set, so no new backup starts until this one
        // has ended.
        held = std::move(v->held);
    }
    if (!held) {
        reply.err("no snapshot of " + v->name + " is held");
        return EXIT_UNUSABLE;
    }
    // Must run without v->mu: it waits for the backup's thread, which takes that mutex at the end
    // of one_backup, and the two would wait for each other forever.
    const int status = held->release(reply);
    std::lock_guard<std::mutex> g(v->mu);
    v->busy.clear();
    return status;
}

// ------------------------------------------------------------------------------------------------
// The held backup
// ------------------------------------------------------------------------------------------------

HeldBackup::HeldBackup(Daemon &daemon, Volume &volume, bool full, std::chrono::seconds hold)
    : daemon_(daemon), volume_(volume), full_(full), hold_(hold)
{
}

// Asking for the release ends the wait in before_commit, which could otherwise last as long as the
// hold. The thread uses this object's members, and destroying a std::thread that is still joinable
// ends the process, so it is joined here.
HeldBackup::~HeldBackup()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        release_asked_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Runs the backup on a thread of its own and relays its progress to the client until the snapshot
// is held or the backup has ended. Returns the snapshot's name, or nothing when it ended without a
// hold.
std::optional<std::string> HeldBackup::start(Reply &reply)
{
    thread_ = std::thread([this] { run(); });
    ProgressRelay relay(reply, "backup");
    std::unique_lock<std::mutex> lk(mu_);
    while (!held_ && !done_) {
        // The time limit matters when the copy stands still: the client's connection is still
        // checked about every 100 ms.
        cv_.wait_for(lk, std::chrono::milliseconds(100));
        const auto [d, t] = std::pair{copied_, to_copy_};
        // The relay writes to the client and may block, so it runs without the mutex, which the
        // progress function needs on the copy's thread. The numbers were copied out while it was
        // held.
        lk.unlock();
        const bool there = relay(d, t);
        lk.lock();
        if (!there)
            gone_ = true;
    }
    if (!held_)
        return std::nullopt;
    return snapshot_name_;
}

std::string HeldBackup::snapshot_name()
{
    std::lock_guard<std::mutex> g(mu_);
    return snapshot_name_;
}

bool HeldBackup::holding()
{
    std::lock_guard<std::mutex> g(mu_);
    return held_ && !let_go_;
}

// The body of the backup's thread. The driver's calls come in the order after_take, progress,
// before_commit; the last one blocks, and with it the backup, for as long as the snapshot is held.
void HeldBackup::run()
{
    BackupOptions opt;
    opt.force_full = full_;
    opt.after_take = [this](const zepctl::volinfo &vi) {
        std::lock_guard<std::mutex> g(mu_);
        snapshot_dev_ = kern::MKDEV(static_cast<unsigned>(vi.zepssbd_major), static_cast<unsigned>(vi.zepssbd_minor));
    };
    // The client that began the backup sees its copy; one that went away cancels it.
    opt.progress = [this](std::uint64_t done, std::uint64_t total) {
        std::lock_guard<std::mutex> g(mu_);
        copied_ = done;
        to_copy_ = total;
        cv_.notify_all();
        // gone_ is set by start() when its client has left; false cancels the copy at this report.
        return !gone_;
    };
    // Once the copy is whole the snapshot is held until released (or the hold ran out); its
    // exports go before the driver releases it.
    opt.before_commit = [this]() -> std::string {
        std::unique_lock<std::mutex> lk(mu_);
        snapshot_name_ = daemon_.volume_name_of(snapshot_dev_);
        held_ = true;
        cv_.notify_all();
        // release_asked_ is tested before the first wait, so a release asked for earlier is not
        // missed. Without one the wait ends after hold_, and the backup goes on to its commit by
        // itself.
        cv_.wait_for(lk, hold_, [this] { return release_asked_; });
        let_go_ = true;
        const kern::dev_t dev = snapshot_dev_;
        // Unlocked before the exports are revoked, so that status can still ask holding() and
        // snapshot_name() meanwhile; let_go_ already tells it that the hold is over.
        lk.unlock();
        daemon_.exports_->revoke(dev);
        return "";
    };
    // The lines go to the buffer, not to a client: the command that began the backup returns once
    // the snapshot is held, before the result is known.
    const int status = daemon_.one_backup(volume_, opt, report_);
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    status_ = status;
    cv_.notify_all();
}

// Returns when the backup has ended, commit included, not merely when the snapshot is let go. If
// the hold ran out long ago, done_ is already true and the buffered result is handed over at once.
int HeldBackup::release(Reply &reply)
{
    std::unique_lock<std::mutex> lk(mu_);
    release_asked_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return done_; });
    lk.unlock();
    report_.drain_to(reply);
    return status_;
}

void BufferedReply::out(const std::string &line)
{
    std::lock_guard<std::mutex> g(mu_);
    // One list holds both kinds of line, so they are replayed in the order written; true marks an
    // error line.
    lines_.emplace_back(false, line);
}

void BufferedReply::err(const std::string &line)
{
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(true, line);
}

void BufferedReply::drain_to(Reply &reply)
{
    std::vector<std::pair<bool, std::string>> lines;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Swapping empties the buffer, so a line is handed over once, and keeps the mutex free
        // while the reply is written.
        lines.swap(lines_);
    }
    for (const auto &[error, text] : lines)
        error ? reply.err(text) : reply.out(text);
}

// ------------------------------------------------------------------------------------------------
// restore
// ------------------------------------------------------------------------------------------------

// A point of the store written to a new file beside the output and renamed over it once whole.
int Daemon::cmd_restore(const CommandArgs &a, Reply &reply)
{
    if (a.output.empty() || a.output[0] != '/') {
        reply.err("the output is named by an absolute path");
        return EXIT_UNUSABLE;
    }
    std::string error;
    const auto point = pick_backup(store_, a, "", &error);
    if (!point) {
        reply.err(error);
        return EXIT_UNUSABLE;
    }
    const fs::path out = fs::path(a.output).lexically_normal();
    std::error_code ec;
    const fs::path store_dir = fs::weakly_canonical(store_.dir(), ec);
    const fs::path parent = fs::weakly_canonical(out.parent_path(), ec);
    // Compares whole path components after symbolic links are resolved. With the store at
    // /srv/store, an output in /srv/store/x is refused because the store's components run out
    // first; /srv/store2 differs in its last component and passes.
    const auto [s, p] = std::mismatch(store_dir.begin(), store_dir.end(), parent.begin(), parent.end());
    if (s == store_dir.end()) {
        reply.err("the output must not lie inside the store");
        return EXIT_UNUSABLE;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the output counts as "not a file" and is
    // refused even with force. The same goes for a device or a directory.
    if (::lstat(out.c_str(), &st) == 0 && (!a.force || !S_ISREG(st.st_mode))) {
        reply.err(!S_ISREG(st.st_mode) ? a.output + " exists and is not a file"
                                       : a.output + " exists: --force replaces it");
        return EXIT_UNUSABLE;
    }
    // /a/disk.img is written as /a/.disk.img.restoring. Being in the same directory keeps the
    // rename within one file system, and an existing output stays intact until the new image is
    // whole.
    const fs::path tmp = out.parent_path() / ("." + out.filename().string() + ".restoring");
    ProgressRelay relay(reply, "restore");
    const RestoreResult r = store_.restore(point->uuid, tmp, relay.callback());
    if (!r.ok) {
        // A failed or cancelled restore removes its partial file; the error code passed keeps a
        // failing removal from throwing.
        fs::remove(tmp, ec);
        reply.err("restore of backup " + point->uuid.hex() + " failed: " + r.error);
        return EXIT_FAILED;
    }
    fs::rename(tmp, out, ec);
    if (ec) {
        fs::remove(tmp, ec);
        reply.err("cannot rename the restored image to " + a.output);
        return EXIT_FAILED;
    }
    reply.out(format("restored backup %s (seq %" PRIu64 ", %s) to %s: %" PRIu64 " bytes", point->uuid.hex().c_str(),
                     point->seq, kind_name(point->kind), a.output.c_str(), r.bytes));
    return EXIT_OK;
}

}  // namespace zepd
