// What the parts of zepbackup share: the figures they print, the stop on a signal, the progress
// bar, the image a subcommand works on, the choice of a backup, and the entries of the
// demonstration and of each subcommand.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/backup_store.h"
#include "agent/host.h"
#include "agent/volume.h"
#include "kern/disk.h"
#include "kern/types.h"

using steady = std::chrono::steady_clock;

constexpr double MiB = 1024.0 * 1024.0;

inline double since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

inline double rate(double bytes, double seconds) { return seconds > 0 ? bytes / MiB / seconds : 0.0; }

inline std::string human(double bytes)
{
    char buf[32];
    if (bytes >= MiB)
        std::snprintf(buf, sizeof(buf), "%.1f MiB", bytes / MiB);
    else if (bytes >= 1024)
        std::snprintf(buf, sizeof(buf), "%.1f KiB", bytes / 1024);
    else
        std::snprintf(buf, sizeof(buf), "%.0f B", bytes);
    return buf;
}

// The demonstration (zepbackup with no arguments, or `zepbackup demo`): its exit status. `keep`
// leaves its temporary directory behind; `base` is where to make it (empty: the default).
// `store_latency_us` slows every block read from the store in its live restore, as a remote store
// would be.
int run_demo(bool keep, const std::string &base, std::uint32_t store_latency_us);

// One check of the demonstration and its outcome.
struct DemoCheck {
    std::string what;
    bool ok;
    std::string detail;
};

// The live restore of the demonstration (zepbackup_demo_live.cpp): what it works on ...
struct LiveDemoSetup {
    kern::sim_disk &disk;
    kern::dev_t dev;                   // the volume
    std::uint64_t volume_offset;       // bytes from the disk's start
    std::uint64_t volume_bytes;
    const zepagent::BackupStore &store;
    zepagent::Uuid point;              // the point to restore, an earlier backup of the volume
    std::filesystem::path point_image; // the volume's contents at that point
    zepagent::ProtectedVolume &pv;     // the snapshot driver's session of the volume
    std::filesystem::path tmp;
    std::uint32_t store_latency_us;
    // The demonstration's helpers: the disk's bytes to a file, and two files compared ("" when
    // equal).
    std::function<bool(std::uint64_t offset, std::uint64_t len, const std::filesystem::path &)> copy_raw;
    std::function<std::string(const std::filesystem::path &, const std::filesystem::path &)> compare;
};

// ... and what it measures.
struct LiveDemoFigures {
    double first_read_ms = 0;
    double plain_copy_mibs = 0;
    double sweep_mibs = 0;             // blocks fetched over the time the restore was in force
    double seconds_in_force = 0;
    double unrestored_p50_us = 0, unrestored_p99_us = 0, restored_p50_us = 0, restored_p99_us = 0;
    std::uint64_t unrestored_reads = 0, restored_reads = 0;
    std::uint64_t sweep_fetches = 0, demand_fetches = 0, saves = 0;
    std::uint64_t left_at_crash = 0, to_restore_at_resume = 0;
    std::uint64_t reads = 0, writes = 0, bad = 0;
    std::uint64_t backup_changed = 0;
};

LiveDemoFigures demo_live_restore(const LiveDemoSetup &setup, std::vector<DemoCheck> &checks);
void print_live_restore(const LiveDemoFigures &figures, std::uint32_t store_latency_us);

// The exit statuses, as --help tells them (zepbackup.cpp).
extern const char *const EXIT_CODES;

// zepbackup --daemon SOCKET ...: the subcommands a running zepd runs (zepbackup_daemon.cpp).
int run_daemon_client(int argc, char **argv);

// ------------------------------------------------------------------------------------------------
// Stopping on SIGINT and SIGTERM (zepbackup.cpp)
// ------------------------------------------------------------------------------------------------

// The first SIGINT or SIGTERM asks the work under way to stop: every progress callback then
// cancels its work, which removes what it began (a partial backup, a restore's temporary
// image), and the subcommand exits with 128 + the signal. A second one ends the program at once.
void catch_stop_signals();
// The signal that asked to stop, or 0.
int stop_signal();
inline bool stop_requested() { return stop_signal() != 0; }
// Says that a signal stopped the work and what became of it: the exit status, 128 + the signal.
int stopped_status(const std::string &what);
// Waits the seconds, or less when a stop is asked meanwhile: false then.
bool pause_unless_stopped(double seconds);

// ------------------------------------------------------------------------------------------------
// A textual progress bar on stderr, with an optional note after the count. Its callback cancels
// the work once a stop was asked, whether the bar is shown or not.
// ------------------------------------------------------------------------------------------------

class ProgressBar {
public:
    ProgressBar(std::string label, bool enabled) : label_(std::move(label)), enabled_(enabled) {}
    ~ProgressBar() { finish(); }

    bool update(std::uint64_t done, std::uint64_t total, const std::string &note = "")
    {
        if (!enabled_)
            return !stop_requested();
        const auto now = steady::now();
        if (done < total && shown_ && now - last_ < std::chrono::milliseconds(100))
            return true;
        last_ = now;
        shown_ = true;
        const int width = 40;
        const double f = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
        const int fill = static_cast<int>(f * width);
        std::string bar(static_cast<std::size_t>(fill), '#');
        bar.resize(width, '.');
        std::fprintf(stderr, "\r%-10s [%s] %5.1f%% %" PRIu64 "/%" PRIu64 "%s\033[K", label_.c_str(), bar.c_str(), f * 100.0,
                     done, total, note.c_str());
        std::fflush(stderr);
        return !stop_requested();
    }
    void finish()
    {
        if (enabled_ && shown_)
            std::fprintf(stderr, "\n");
        shown_ = false;
        enabled_ = false;
    }
    zepagent::Progress callback()
    {
        return [this](std::uint64_t d, std::uint64_t t) { return update(d, t); };
    }

private:
    std::string label_;
    bool enabled_;
    bool shown_ = false;
    steady::time_point last_{};
};

// ------------------------------------------------------------------------------------------------
// The image file a subcommand works on (zepbackup.cpp)
// ------------------------------------------------------------------------------------------------

struct ImageOptions {
    std::string image;                // an image file or a block device
    std::string size;                 // for a new image: bytes, or with K/M/G
    std::vector<std::string> parts;   // START:LEN in sectors
    int volume = -1;                  // 0 = whole disk; default: 1 with partitions, else 0
    bool read_only = false;           // attach for reading only (nothing will write the volume)
};

// Where a volume lies on its image, from the options alone: bytes from the image's start and
// its length, and the partitions of the image.
struct VolumePlace {
    int volume = 0;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::uint64_t image_bytes = 0;
    std::vector<kern::disk_partition> parts;
};

// The image's size (a file's length, a block device's size): false with *error naming the image
// when it is missing, empty, or neither a file nor a block device.
bool image_size(const std::string &image, std::uint64_t *bytes, std::string *error);

// The volume the options name on an existing image: false with *error when they do not fit it.
bool place_volume(const ImageOptions &o, VolumePlace *out, std::string *error);

struct AttachedImage {
    std::unique_ptr<kern::sim_disk> disk;
    int volume = 0;
    kern::dev_t dev = 0;
    std::uint64_t bytes = 0;
    std::string name;                 // what messages call the volume: the image, or "partition N of" it
};

// Attaches the image as the host's disk and finds the volume on it: false with *error when the
// image is missing (and may_create with --size does not make it) or the options do not fit it.
bool attach_image(const ImageOptions &o, bool may_create, AttachedImage *out, std::string *error);

// The backup named by the first digits of its uuid, else by its number (seq > 0), else the
// store's latest: nothing with *error when there is no such backup.
std::optional<zepagent::Manifest> pick_backup(const zepagent::BackupStore &store, const std::string &uuid_prefix, int seq,
                                              std::string *error);

// Whether the store's directory is there and can be read: false with *error saying which.
bool store_readable(const std::string &dir, std::string *error);

// Loads the snapshot driver for a subcommand: false after saying why.
bool load_driver(zepagent::DriverHost &host);

// Whether to show a progress bar: when asked to, or when stderr is a terminal.
inline bool want_progress(bool forced) { return forced || ::isatty(2); }

// ------------------------------------------------------------------------------------------------
// The backup subcommand (zepbackup_backup.cpp)
// ------------------------------------------------------------------------------------------------

struct BackupCommand {
    ImageOptions image;
    std::string store;
    bool full = false;          // the first backup full whatever the chain
    int count = 1;              // backups one after the other
    double interval = 0;        // seconds between two of them
    int queue_depth = 64;
    bool no_sync = false;
    bool progress = false;
    int test_writers = 0;
};

// zepbackup backup: its exit status.
int cmd_backup(const BackupCommand &c);

// ------------------------------------------------------------------------------------------------
// Restore into an image file or block device (zepbackup_restore.cpp)
// ------------------------------------------------------------------------------------------------

struct RestoreCommand {
    std::string store;
    std::string uuid;          // the backup by the first digits of its uuid (empty: not so)
    int seq = 0;               // the backup by its number (0: not so)
    std::string output;        // a new image of the volume (or a block device written from its start) ...
    ImageOptions into;         // ... or the volume of an existing image to write it into
    bool force = false;        // an existing output may be written over
    bool progress = false;
};

// zepbackup restore: its exit status.
int cmd_restore(const RestoreCommand &c);

// ------------------------------------------------------------------------------------------------
// Commands on the store (zepbackup_store.cpp)
// ------------------------------------------------------------------------------------------------

// zepbackup verify: its exit status.
int cmd_verify(const std::string &store_dir, bool progress);

struct StatusCommand {
    std::string store;
    ImageOptions image;        // empty image: none
    std::string save_area;
    bool driver = false;       // the snapshot driver's /proc views too
};

// zepbackup status: its exit status.
int cmd_status(const StatusCommand &c);

struct DeleteCommand {
    std::string store;
    std::string uuid;          // the backup by the first digits of its uuid (empty: not so)
    int seq = 0;               // the backup by its number (0: not so)
    bool with_dependants = false;
};

// zepbackup delete: its exit status.
int cmd_delete(const DeleteCommand &c);
// zepbackup prune: keeps the newest `keep` backups of each volume with their chains.
int cmd_prune(const std::string &store_dir, int keep);

// ------------------------------------------------------------------------------------------------
// The live restore (zepbackup_live.cpp)
// ------------------------------------------------------------------------------------------------

struct LiveRestoreOptions {
    std::string store;
    std::string uuid;        // the backup by the first digits of its uuid (empty: not so)
    int seq = 0;             // the backup by its number (0: not so)
    ImageOptions image;
    std::string save_area;   // the save file (empty: <image>.zeprestore)
    bool resume = false;
    int latency_us = 0;      // a wait before each block read from the store
    bool no_progress = false;
};

// zepbackup live-restore: its exit status.
int cmd_live_restore(const LiveRestoreOptions &o);

// For status: the restore in progress on the image (when its save file is there), printed with
// its point and saved state. The exit status's contribution: 0, or 2 when the state is unreadable.
int show_restore_in_progress(const std::string &image, const std::string &save_area);
