// The live restore of a point onto one of the daemon's volumes: the volume serves I/O (its export
// stays open) from the take on, blocks not yet restored are fetched from the store on demand and
// the rest is swept; the restore's bitmaps are saved to a save file in the store's hidden folder
// .zepd-restore; the snapshot driver tracks the volume from the take on and has its queue handed
// over when the sweep is done, so the next backup is an incremental on top of the restored point.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/bitmap.h"
#include "agent/chain_reader.h"
#include "agent/restore_control.h"
#include "zepbmr/zep_ctldef.h"
#include "zepd_internal.h"
#include "zepd_protocol.h"

namespace zepd {

namespace fs = std::filesystem;
using namespace zepagent;

namespace {

constexpr const char *SAVE_FOLDER = ".zepd-restore";
// Save files are sized in multiples of this, so their length is also a whole number of 512-byte
// sectors.
constexpr std::uint64_t SAVE_FILE_ROUNDING = 4096;

// The record beside a save file: the point being restored, so that a resume goes on with it.
std::string record_of(const std::string &save_file) { return save_file + ".json"; }

// Writes to a .tmp file and renames it over the record, so a reader finds either the earlier
// record or the whole new one, not a half-written one. The error text is set only on failure.
bool write_record(const std::string &save_file, const Manifest &point, std::string *error)
{
    const std::string path = record_of(save_file), tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << nlohmann::json{{"backup", point.uuid.hex()}}.dump() << '\n';
        // Closing before the test flushes the buffer, so a write that fails only at that point, as
        // on a full disk, is caught too.
        out.close();
        if (!out) {
            *error = "cannot write " + tmp;
            return false;
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec)
        *error = "cannot write " + path;
    return !ec;
}

std::optional<Uuid> read_record(const std::string &save_file, std::string *error)
{
    std::ifstream in(record_of(save_file));
    if (!in) {
        *error = "no interrupted restore to resume (" + record_of(save_file) + " is missing)";
        return std::nullopt;
    }
    try {
        // Malformed JSON, a missing "backup" key or a value that is not a string throws and is
        // swallowed below; those cases and an unusable UUID all end in the same error.
        const auto uuid = Uuid::from_hex(nlohmann::json::parse(in).at("backup").get<std::string>());
        if (uuid)
            return uuid;
    } catch (const nlohmann::json::exception &) {
    }
    *error = record_of(save_file) + " is not the record of a restore";
    return std::nullopt;
}

// The bytes of each of the restore driver's bitmaps for a volume: a bit per block.
std::uint32_t restore_bitmap_len(std::uint64_t volume_length)
{
    const std::uint64_t sectors = volume_length / zepbmr::SECTOR_SIZE;
    // Rounds up: a volume one sector longer than a whole number of bitmap bytes covers gets one
    // more byte.
    return static_cast<std::uint32_t>((sectors + zepbmr::SECTORS_PER_BITMAP_BYTE - 1) / zepbmr::SECTORS_PER_BITMAP_BYTE);
}

}  // namespace

// The path depends only on the volume's name, so a volume has one save file, and a new restore
// overwrites that of an interrupted one.
std::string Daemon::save_file_of(const Volume &v) const
{
    return (store_.dir() / SAVE_FOLDER / (v.name + ".zeprestore")).string();
}

// Picks the point, claims the volume through its busy text, starts the job and, if asked, waits
// for it. Without a wait, success means only that the restore is in force; its outcome is then
// held by the job in the volume.
int Daemon::cmd_live_restore(const CommandArgs &a, Reply &reply)
{
    Volume *v = find_volume(a.volume);
    if (!v) {
        reply.err("no volume " + a.volume);
        return EXIT_UNUSABLE;
    }
    std::string error;
    std::optional<Manifest> point;
    if (a.resume) {
        const auto uuid = read_record(save_file_of(*v), &error);
        point = uuid ? store_.find(*uuid) : std::nullopt;
        if (uuid && !point)
            error = "the store has no backup " + uuid->hex() + ", the point of the interrupted restore";
    } else {
        point = pick_backup(store_, a, v->source, &error);
    }
    if (!point) {
        reply.err(error);
        return EXIT_UNUSABLE;
    }
    {
        // The test and the claim happen under one lock, so two commands cannot both take the
        // volume. The lock is released before start(), which locks the same mutex itself.
        std::lock_guard<std::mutex> g(v->mu);
        if (!v->busy.empty() || (v->restore && !v->restore->done())) {
            reply.err(v->name + " is busy: " + (v->busy.empty() ? "a live restore" : v->busy));
            return EXIT_UNUSABLE;
        }
        v->busy = "a live restore";
    }
    // Shared ownership lets the job outlive this command in the volume, and keeps it alive for a
    // wait here even if the volume drops it.
    auto job = std::make_shared<LiveRestoreJob>(*this, *v, *point);
    const bool started = job->start(a.resume, reply);
    {
        std::lock_guard<std::mutex> g(v->mu);
        v->busy.clear();
        if (started)
            v->restore = job;
    }
    if (!started)
        return EXIT_FAILED;
    reply.out("live restore of backup " + point->uuid.hex() + " onto " + v->name + (a.resume ? " resumed" : " in force"));
    if (!a.wait)
        return EXIT_OK;
    const int status = job->wait(reply);
    // A negative status means the client went away during the wait; the restore itself goes on.
    return status < 0 ? EXIT_FAILED : status;
}

LiveRestoreJob::LiveRestoreJob(Daemon &daemon, Volume &volume, Manifest point)
    : daemon_(daemon), volume_(volume), point_(std::move(point))
{
}

// The watcher must be joined first, since it uses the members released after it. The restore was
// given the tracking session by reference, so it goes before that session is closed. After a
// successful handover tracking_ is empty, and the volume's session stays open.
LiveRestoreJob::~LiveRestoreJob()
{
    stop();
    if (watcher_.joinable())
        watcher_.join();
    restore_.reset();
    if (tracking_)
        tracking_->close(true);
}

// Only raises the flag; watch() notices it between its waits of 200 ms, and the destructor does
// the joining.
void LiveRestoreJob::stop() { stop_.store(true); }

// The save file: a new restore's is made afresh, with the record of its point beside it; a
// resumed one's must hold a complete saved state.
bool LiveRestoreJob::attach_save_file(bool resume, std::uint64_t save_len, Reply &reply)
{
    std::error_code ec;
    fs::create_directories(fs::path(save_file_).parent_path(), ec);
    if (!resume) {
        // Truncation discards any state left by an earlier restore of this volume.
        std::ofstream fresh(save_file_, std::ios::binary | std::ios::trunc);
        if (!fresh) {
            reply.err("cannot make the save file " + save_file_);
            return false;
        }
    } else if (!fs::is_regular_file(save_file_, ec) || fs::file_size(save_file_, ec) < save_len) {
        reply.err("no saved state to resume from: " + save_file_ + " is missing or too small");
        return false;
    }
    // The counter gives each attached save disk its own name. The size is in sectors: 8192 bytes
    // make 16.
    save_disk_ = kern::sim_disk::create_file("zsave" + std::to_string(daemon_.save_disks_.fetch_add(1)), save_file_,
                                             save_len / 512);
    if (!save_disk_) {
        reply.err("cannot attach the save file " + save_file_);
        return false;
    }
    std::string err;
    if (!resume && !write_record(save_file_, point_, &err)) {
        reply.err(err);
        return false;
    }
    return true;
}

// Everything that can refuse the restore without touching the volume is checked first: the chain,
// the size and the save file. Only then does the old tracking session end and the restore begin.
// On false the reason is already in the reply and no watcher runs.
bool LiveRestoreJob::start(bool resume, Reply &reply)
{
    std::string err;
    auto chain = ChainReader::open(daemon_.store_, point_.uuid, &err);
    if (!chain) {
        reply.err("the chain of backup " + point_.uuid.hex() + " cannot be restored: " + err);
        return false;
    }
    if (chain->volume_length() != volume_.bytes) {
        reply.err(volume_.name + " is " + std::to_string(volume_.bytes) + " bytes, the backup is " +
                  std::to_string(chain->volume_length()) + " bytes");
        return false;
    }
    const std::uint32_t bitmap_len = restore_bitmap_len(chain->volume_length());
    // Rounds the save area up to the next multiple: 5000 bytes become 8192, while 4096 stay 4096.
    const std::uint64_t save_len =
        (save_area_bytes(bitmap_len) + SAVE_FILE_ROUNDING - 1) / SAVE_FILE_ROUNDING * SAVE_FILE_ROUNDING;
    save_file_ = daemon_.save_file_of(volume_);
    if (!attach_save_file(resume, save_len, reply))
        return false;
    SavedBitmaps saved;
    // A read can succeed and still find no complete copy, which a negative copy tells; err is then
    // empty and the message below says so instead.
    if (resume && (!read_saved_bitmaps(save_disk_->devt(), 0, save_len, bitmap_len, &saved, &err) || saved.copy < 0)) {
        reply.err(save_file_ + (err.empty() ? " holds no complete saved state: start the restore again" : ": " + err));
        return false;
    }
    // The volume's contents are replaced: its earlier session ends, a new one tracks from the take.
    {
        std::lock_guard<std::mutex> g(volume_.mu);
        if (volume_.protection)
            volume_.protection->close(true);
        volume_.protection.reset();
        volume_.tracked = false;
    }
    AgentConfig cfg;
    cfg.name = volume_.source;
    cfg.sync = true;
    cfg.read_chunk = 1 << 20;
    tracking_ = std::make_unique<ProtectedVolume>(volume_.dev, daemon_.store_, cfg);
    LiveRestoreConfig config;
    config.save = SaveArea{save_disk_->devt(), 0, save_len};
    // The chain reader moves into the restore, so chain must not be used after this line.
    restore_ = std::make_unique<LiveRestore>(volume_.dev, std::move(chain), config);
    began_ = std::chrono::steady_clock::now();
    if (!(resume ? restore_->resume(saved, &err) : restore_->start(&err))) {
        reply.err("the restore could not begin: " + err);
        return false;
    }
    // Tracking is opened only once the restore is in force. If open() fails, track_with() is not
    // called and the reason comes from the session rather than from err.
    if (tracking_->open() != 0 || !restore_->track_with(*tracking_, &err)) {
        reply.err("the snapshot driver cannot track " + volume_.name + ": " + (err.empty() ? tracking_->error() : err));
        // The restore has already begun, so its state is saved before the caller drops the job.
        restore_->save_now();
        return false;
    }
    // Started last, because the thread uses restore_, tracking_ and began_ without a lock.
    watcher_ = std::thread([this] { watch(); });
    return true;
}

double LiveRestoreJob::percent() const
{
    if (done_.load())
        return 100.0;
    const LiveRestoreStats s = restore_->stats();
    // With 1000 blocks and 250 left this gives 75. A volume of no blocks counts as complete, which
    // avoids a division by zero.
    return s.volume_blocks ? 100.0 * static_cast<double>(s.volume_blocks - s.left) / static_cast<double>(s.volume_blocks)
                           : 100.0;
}

// Waits for the sweep's end (or a failure, or the daemon's stop), then hands the volume over to
// the snapshot driver, which keeps tracking it for the daemon's next backup.
void LiveRestoreJob::watch()
{
    // The short timeout lets a stop be noticed while the sweep is still running.
    while (!stop_.load() && !restore_->wait_finished(std::chrono::milliseconds(200))) {
    }
    // A stop that arrives after the sweep has finished does not count as an interruption: the
    // handover below still takes place.
    if (stop_.load() && !restore_->finished()) {
        const bool saved = restore_->save_now();
        finish(EXIT_FAILED, "the daemon stopped during the restore; " +
                                std::string(saved ? "its state is saved in " : "its last saved state is in ") + save_file_ +
                                ": live-restore --resume goes on with it",
               true);
        return;
    }
    if (restore_->failed() || !restore_->error().empty()) {
        finish(EXIT_FAILED, "the restore failed: " + restore_->error() + " (its saved state stays in " + save_file_ +
                                ": live-restore --resume goes on with it)",
               true);
        return;
    }
    std::string err;
    // On failure the function returns before the removals below, so the save file and its record
    // stay.
    if (!restore_->hand_over(&err)) {
        finish(EXIT_FAILED, volume_.name + " is restored, but " + err, true);
        return;
    }
    const LiveRestoreStats s = restore_->stats();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    {
        std::lock_guard<std::mutex> g(volume_.mu);
        // Moving the session out leaves tracking_ null, so the job's destructor will not close
        // what the volume now owns.
        volume_.protection = std::move(tracking_);
        volume_.tracked = true;
        volume_.also_changed = restore_->increment_bitmap();
    }
    // The disk is released before the file behind it is deleted. With the record gone too, a later
    // resume is refused.
    save_disk_.reset();
    std::error_code ec;
    fs::remove(save_file_, ec);
    fs::remove(record_of(save_file_), ec);
    char line[512];
    std::snprintf(line, sizeof(line),
                  "live-restored backup %s (seq %llu) onto %s: %llu blocks, %llu fetched on demand and %llu by the "
                  "sweep, in %.2f s",
                  point_.uuid.hex().c_str(), static_cast<unsigned long long>(point_.seq), volume_.name.c_str(),
                  static_cast<unsigned long long>(s.to_restore), static_cast<unsigned long long>(s.demand_fetches),
                  static_cast<unsigned long long>(s.sweep_fetches), seconds);
    // Comes last, so whoever sees the job done finds the volume already handed over and the save
    // files dealt with.
    finish(EXIT_OK, line, false);
}

// The result is stored before done_ is raised, all under the mutex, so wait() cannot read half a
// result. done_ is atomic because percent() reads it without the lock.
void LiveRestoreJob::finish(int status, const std::string &line, bool error)
{
    std::lock_guard<std::mutex> g(mu_);
    status_ = status;
    summary_ = line;
    summary_error_ = error;
    done_.store(true);
    cv_.notify_all();
}

// Reports progress about every 200 ms until finish() has run, then sends the summary and returns
// its status, or returns -1 if the client disconnects first.
int LiveRestoreJob::wait(Reply &reply)
{
    std::unique_lock<std::mutex> lk(mu_);
    while (!done_.load()) {
        cv_.wait_for(lk, std::chrono::milliseconds(200));
        // Unlocked while talking to the client, so a slow one cannot hold up finish(). A
        // notification missed meanwhile does no harm, as the loop tests done_ again.
        lk.unlock();
        const LiveRestoreStats s = restore_->stats();
        reply.progress("restore", s.volume_blocks - s.left, s.volume_blocks, "");
        const bool there = reply.connected();
        lk.lock();
        if (!there)
            return -1;
    }
    summary_error_ ? reply.err(summary_) : reply.out(summary_);
    return status_;
}

}  // namespace zepd
