// zepbackup live-restore: a point in time of the backup store restored onto a volume of an image
// file while the drivers serve the volume.
//
// The image is attached as the host's disk and its volume found the way `backup` does; both
// drivers are loaded, and the agent's LiveRestore attaches the volume to the restore driver, which
// fetches blocks from the store's chain on demand and sweeps the rest in the background. The
// driver saves its bitmaps to a small save file attached as a second disk; a record beside it
// (<save file>.json) names the backup, the image and the volume, so that --resume goes on with
// the same point and status can show it. While the restore runs, the snapshot driver starts
// tracking the volume; when the sweep is done the volume is handed over to it, and the save file
// and its record are removed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/bitmap.h"
#include "agent/chain_reader.h"
#include "agent/live_restore.h"
#include "agent/restore_control.h"
#include "agent/volume.h"
#include "kern/module.h"
#include "zepbackup.h"
#include "zepbmr/zep_ctldef.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zepagent;

namespace {

constexpr const char *SAVE_DISK = "vdb";
constexpr std::uint64_t SAVE_FILE_ROUNDING = 4096;

int refuse(const std::string &why)
{
    std::fprintf(stderr, "zepbackup: %s\n", why.c_str());
    return 2;
}

std::string save_file_of(const std::string &image, const std::string &save_area)
{
    return save_area.empty() ? image + ".zeprestore" : save_area;
}

std::string record_file_of(const std::string &save_file) { return save_file + ".json"; }

std::string absolute_path(const std::string &path)
{
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    return ec ? fs::absolute(path).lexically_normal().string() : p.string();
}

std::string utc_now()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The bytes of each of the restore driver's bitmaps for a volume: a bit per block.
std::uint32_t restore_bitmap_len(std::uint64_t volume_length)
{
    const std::uint64_t sectors = volume_length / zepbmr::SECTOR_SIZE;
    return static_cast<std::uint32_t>((sectors + zepbmr::SECTORS_PER_BITMAP_BYTE - 1) / zepbmr::SECTORS_PER_BITMAP_BYTE);
}

// ------------------------------------------------------------------------------------------------
// The record of the restore beside its save file
// ------------------------------------------------------------------------------------------------

struct RestoreRecord {
    std::string backup;              // the point's uuid
    std::uint64_t seq = 0;
    std::string image;               // absolute path
    int volume = 0;
    std::uint64_t volume_length = 0;
    std::uint32_t bitmap_len = 0;
    std::string started;             // UTC, ISO 8601
};

// Written under another name and renamed, so a record is whole or absent.
bool write_record(const std::string &path, const RestoreRecord &r, std::string *error)
{
    const json j = {{"backup", r.backup},
                    {"seq", r.seq},
                    {"image", r.image},
                    {"volume", r.volume},
                    {"volume_length", r.volume_length},
                    {"bitmap_len", r.bitmap_len},
                    {"started", r.started}};
    const std::string tmp = path + ".tmp";
    std::error_code ec;
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << j.dump(2) << '\n';
        out.close();
        if (!out) {
            fs::remove(tmp, ec);
            *error = "cannot write the restore's record " + path;
            return false;
        }
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        *error = "cannot write the restore's record " + path;
        return false;
    }
    return true;
}

std::optional<RestoreRecord> read_record(const std::string &path, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "no saved state (" + path + " is missing)";
        return std::nullopt;
    }
    try {
        const json j = json::parse(in);
        RestoreRecord r;
        r.backup = j.at("backup").get<std::string>();
        r.seq = j.at("seq").get<std::uint64_t>();
        r.image = j.at("image").get<std::string>();
        r.volume = j.at("volume").get<int>();
        r.volume_length = j.at("volume_length").get<std::uint64_t>();
        r.bitmap_len = j.at("bitmap_len").get<std::uint32_t>();
        r.started = j.at("started").get<std::string>();
        return r;
    } catch (const json::exception &e) {
        *error = path + " is not a record of a restore: " + e.what();
        return std::nullopt;
    }
}

// ------------------------------------------------------------------------------------------------
// What the run takes: the point, the save file, the restore driver
// ------------------------------------------------------------------------------------------------

// The point to restore: --backup, --seq or the latest; on a resume the recorded one, which a
// --backup or --seq given as well must name.
std::optional<Manifest> choose_point(const LiveRestoreOptions &o, const std::optional<RestoreRecord> &record,
                                     std::string *error)
{
    const BackupStore store(o.store);
    if (!record)
        return pick_backup(store, o.uuid, o.seq, error);
    const auto recorded = Uuid::from_hex(record->backup);
    auto m = recorded ? store.find(*recorded) : std::nullopt;
    if (!m) {
        *error = "the store has no backup " + record->backup + ", the point of the interrupted restore";
        return std::nullopt;
    }
    if (o.uuid.empty() && o.seq == 0)
        return m;
    const auto chosen = pick_backup(store, o.uuid, o.seq, error);
    if (!chosen)
        return std::nullopt;
    if (!(chosen->uuid == m->uuid)) {
        *error = "the interrupted restore is of backup " + record->backup + ", not " + chosen->uuid.hex() +
                 "; --resume goes on with the point it began with";
        return std::nullopt;
    }
    return m;
}

bool record_fits(const RestoreRecord &r, const std::string &image, int volume, std::string *error)
{
    if (r.image == image && r.volume == volume)
        return true;
    *error = "the saved state is of volume " + std::to_string(r.volume) + " of " + r.image + ", not of volume " +
             std::to_string(volume) + " of " + image;
    return false;
}

// The save file and its record: removed at the end of the run unless kept (a restore that began
// and did not finish keeps them for --resume).
class SaveFiles {
public:
    SaveFiles(std::string save_file, bool keep) : save_(std::move(save_file)), keep_(keep) {}
    ~SaveFiles()
    {
        if (keep_)
            return;
        std::error_code ec;
        fs::remove(save_, ec);
        fs::remove(record_file_of(save_), ec);
    }
    SaveFiles(const SaveFiles &) = delete;
    SaveFiles &operator=(const SaveFiles &) = delete;

    void keep(bool on) { keep_ = on; }

private:
    std::string save_;
    bool keep_;
};

// Attaches the save file as the host's second disk. A new restore begins with a file of zeros
// (no header of an earlier restore survives); a resume needs the file as it was left.
std::unique_ptr<kern::sim_disk> attach_save_file(const std::string &path, std::uint64_t length, bool fresh,
                                                 std::string *error)
{
    std::error_code ec;
    if (fresh) {
        std::ofstream truncate(path, std::ios::binary | std::ios::trunc);
        if (!truncate) {
            *error = "cannot make the save file " + path;
            return nullptr;
        }
    } else if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) < length) {
        *error = "no saved state to resume from: " + path + " is missing or too small";
        return nullptr;
    }
    auto disk = kern::sim_disk::create_file(SAVE_DISK, path, length / 512);
    if (!disk)
        *error = "cannot attach the save file " + path;
    return disk;
}

bool read_saved_state(kern::dev_t dev, std::uint64_t length, std::uint32_t bitmap_len, const std::string &path,
                      SavedBitmaps *saved, std::string *error)
{
    if (!read_saved_bitmaps(dev, 0, length, bitmap_len, saved, error)) {
        *error = path + ": " + *error;
        return false;
    }
    if (saved->copy < 0) {
        *error = path + " holds no complete saved state (the restore stopped before its first save); start again "
                        "without --resume";
        return false;
    }
    return true;
}

// The restore driver loaded into the host for the run, unloaded at its end.
class RestoreDriver {
public:
    RestoreDriver() = default;
    ~RestoreDriver()
    {
        if (loaded_)
            kern::delete_module(RESTORE_DRIVER_NAME);
    }
    RestoreDriver(const RestoreDriver &) = delete;
    RestoreDriver &operator=(const RestoreDriver &) = delete;

    bool load(std::string *error)
    {
        const int r = kern::request_module(RESTORE_DRIVER_NAME);
        if (r != 0) {
            *error = "loading the restore driver failed: " + error_text(r);
            return false;
        }
        loaded_ = true;
        return true;
    }

private:
    bool loaded_ = false;
};

// The snapshot driver's session on the volume, which tracks it from the restored point on;
// uninstalled at the end of the run.
class Tracking {
public:
    Tracking(kern::dev_t dev, const std::string &store, const std::string &name)
        : pv_(dev, BackupStore(store), config(name))
    {
    }
    ~Tracking()
    {
        if (pv_.is_open())
            pv_.close(true);
    }
    Tracking(const Tracking &) = delete;
    Tracking &operator=(const Tracking &) = delete;

    // Opens the session and lets the restore's agent set the tracking up.
    bool start(LiveRestore &lr, std::string *error)
    {
        if (pv_.open() != 0) {
            *error = pv_.error();
            return false;
        }
        return lr.track_with(pv_, error);
    }

private:
    static AgentConfig config(const std::string &name)
    {
        AgentConfig c;
        c.name = name;
        return c;
    }

    ProtectedVolume pv_;
};

// ------------------------------------------------------------------------------------------------
// Progress and the summary
// ------------------------------------------------------------------------------------------------

std::string progress_note(const LiveRestoreStats &s, double seconds)
{
    const std::uint64_t restored = s.to_restore > s.left ? s.to_restore - s.left : 0;
    const double mibs = rate(static_cast<double>(restored * BLOCK_SIZE), seconds);
    char buf[96];
    if (mibs > 0)
        std::snprintf(buf, sizeof(buf), " blocks, %.1f MiB/s, %.0f s left", mibs,
                      static_cast<double>(s.left * BLOCK_SIZE) / MiB / mibs);
    else
        std::snprintf(buf, sizeof(buf), " blocks");
    return buf;
}

// Shows the blocks restored of the volume's until the restore finished or failed, or a signal
// asked to stop: false then.
bool watch(LiveRestore &lr, bool progress)
{
    ProgressBar bar("restore", progress);
    const auto t0 = steady::now();
    for (;;) {
        const bool over = lr.wait_finished(std::chrono::milliseconds(100));
        const LiveRestoreStats s = lr.stats();
        if (!bar.update(s.volume_blocks - s.left, s.volume_blocks, progress_note(s, since(t0))) && !over)
            return false;
        if (over)
            return true;
    }
}

void print_summary(const LiveRestore &lr, const Manifest &point, const AttachedImage &img, double seconds)
{
    const LiveRestoreStats s = lr.stats();
    std::printf("live-restored backup %s (%s, %s) onto %s: %" PRIu64 " blocks, %" PRIu64 " fetched on demand and %" PRIu64
                " by the sweep, in %.2f s, %.1f MiB/s\n",
                point.uuid.hex().c_str(), kind_name(point.kind), point.time_text.c_str(), img.name.c_str(),
                s.to_restore, s.demand_fetches, s.sweep_fetches, seconds,
                rate(static_cast<double>(s.to_restore * BLOCK_SIZE), seconds));
}

// ------------------------------------------------------------------------------------------------
// The run
// ------------------------------------------------------------------------------------------------

// Restores the point onto the attached volume, the save file made (or, resuming, read) first:
// the exit status.
int run(const LiveRestoreOptions &o, const Manifest &point, const AttachedImage &img,
        std::shared_ptr<const ChainReader> chain, const std::string &save_file)
{
    std::string err;
    SaveFiles files(save_file, o.resume);
    const std::uint32_t bitmap_len = restore_bitmap_len(chain->volume_length());
    const std::uint64_t save_len =
        (save_area_bytes(bitmap_len) + SAVE_FILE_ROUNDING - 1) / SAVE_FILE_ROUNDING * SAVE_FILE_ROUNDING;
    const auto save_disk = attach_save_file(save_file, save_len, !o.resume, &err);
    if (!save_disk)
        return refuse(err);
    SavedBitmaps saved;
    if (o.resume && !read_saved_state(save_disk->devt(), save_len, bitmap_len, save_file, &saved, &err))
        return refuse(err);
    if (!o.resume) {
        const RestoreRecord record{point.uuid.hex(), point.seq, absolute_path(o.image.image), img.volume,
                                   chain->volume_length(), bitmap_len, utc_now()};
        if (!write_record(record_file_of(save_file), record, &err))
            return refuse(err);
    }

    DriverHost host;
    if (!load_driver(host))
        return 2;
    RestoreDriver bmr;
    if (!bmr.load(&err))
        return refuse(err);
    Tracking tracking(img.dev, o.store, img.name);
    LiveRestoreConfig config;
    config.save = SaveArea{save_disk->devt(), 0, save_len};
    LiveRestore lr(img.dev, std::move(chain), config);
    const auto t0 = steady::now();
    if (!(o.resume ? lr.resume(saved, &err) : lr.start(&err)))
        return refuse("the restore could not begin: " + err);
    files.keep(true);
    if (!tracking.start(lr, &err)) {
        std::fprintf(stderr, "zepbackup: the snapshot driver cannot track the volume: %s\n", err.c_str());
        return 1;
    }
    if (!watch(lr, !o.no_progress && ::isatty(2))) {
        const bool saved_now = lr.save_now();
        return stopped_status(saved_now ? "its state is saved in " + save_file + ": --resume goes on with it"
                                        : "its last saved state in " + save_file + " is kept: --resume goes on with it");
    }
    if (lr.failed() || !lr.error().empty()) {
        std::fprintf(stderr, "zepbackup: the restore failed: %s (its saved state stays in %s)\n", lr.error().c_str(),
                     save_file.c_str());
        return 1;
    }
    files.keep(false);
    const double seconds = since(t0);
    if (!lr.hand_over(&err)) {
        std::fprintf(stderr, "zepbackup: the volume is restored, but %s\n", err.c_str());
        return 1;
    }
    print_summary(lr, point, img, seconds);
    return 0;
}

}  // namespace

int cmd_live_restore(const LiveRestoreOptions &o)
{
    std::string err;
    struct stat st;
    if (o.save_area.empty() && ::stat(o.image.image.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
        return refuse(o.image.image + " is a block device: --save-area names the file its restore's state is saved to");
    const std::string save_file = save_file_of(o.image.image, o.save_area);
    std::optional<RestoreRecord> record;
    if (o.resume && !(record = read_record(record_file_of(save_file), &err)))
        return refuse("no restore to resume on " + o.image.image + ": " + err);
    if (!store_readable(o.store, &err))
        return refuse(err);
    const auto point = choose_point(o, record, &err);
    if (!point)
        return refuse(err);
    std::shared_ptr<ChainReader> chain = ChainReader::open(BackupStore(o.store), point->uuid, &err);
    if (!chain)
        return refuse("the chain of backup " + point->uuid.hex() + " cannot be restored: " + err);
    chain->set_block_latency(std::chrono::microseconds(o.latency_us));

    AttachedImage img;
    if (!attach_image(o.image, false, &img, &err))
        return refuse(err);
    if (img.bytes != chain->volume_length())
        return refuse("the volume is " + std::to_string(img.bytes) + " bytes, the backup is " +
                      std::to_string(chain->volume_length()) + " bytes");
    std::error_code ec;
    if (fs::equivalent(save_file, o.image.image, ec))
        return refuse("the save file must not be the image itself");
    if (record && !record_fits(*record, absolute_path(o.image.image), img.volume, &err))
        return refuse(err);
    return run(o, *point, img, std::move(chain), save_file);
}

int show_restore_in_progress(const std::string &image, const std::string &save_area)
{
    const std::string save_file = save_file_of(image, save_area);
    std::error_code ec;
    if (!fs::exists(save_file, ec))
        return 0;
    std::string err;
    const auto record = read_record(record_file_of(save_file), &err);
    if (!record)
        return refuse("a save file is at " + save_file + " but " + err);
    const std::uint64_t length = fs::file_size(save_file, ec) / 512 * 512;
    const auto disk = length ? kern::sim_disk::create_file(SAVE_DISK, save_file, length / 512) : nullptr;
    if (!disk)
        return refuse("cannot attach the save file " + save_file);
    SavedBitmaps saved;
    if (!read_saved_bitmaps(disk->devt(), 0, length, record->bitmap_len, &saved, &err))
        return refuse(save_file + ": " + err);
    const std::uint64_t blocks = blocks_of(record->volume_length);
    std::printf("== restore in progress on volume %d of %s\nbackup %s (number %" PRIu64 "), begun %s\n", record->volume,
                record->image.c_str(), record->backup.c_str(), record->seq, record->started.c_str());
    if (saved.copy < 0)
        std::printf("saved state in %s: none complete yet\n", save_file.c_str());
    else
        std::printf("saved state in %s, copy %d: %" PRIu64 " of %" PRIu64 " blocks still to restore, %" PRIu64
                    " blocks written during the restore\n",
                    save_file.c_str(), saved.copy, bit_count(saved.restore, blocks), blocks,
                    bit_count(saved.increment, blocks));
    return 0;
}
