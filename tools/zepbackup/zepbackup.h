// What the parts of zepbackup share: the figures they print, the progress bar, the image a
// subcommand works on, the choice of a backup, and the entries of the demonstration and of the
// live restore.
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

// ------------------------------------------------------------------------------------------------
// A textual progress bar on stderr, with an optional note after the count.
// ------------------------------------------------------------------------------------------------

class ProgressBar {
public:
    ProgressBar(std::string label, bool enabled) : label_(std::move(label)), enabled_(enabled) {}
    ~ProgressBar() { finish(); }

    bool update(std::uint64_t done, std::uint64_t total, const std::string &note = "")
    {
        if (!enabled_)
            return true;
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
        return true;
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
    std::string image;
    std::string size;                 // for a new image: bytes, or with K/M/G
    std::vector<std::string> parts;   // START:LEN in sectors
    int volume = -1;                  // 0 = whole disk; default: 1 with partitions, else 0
};

struct AttachedImage {
    std::unique_ptr<kern::sim_disk> disk;
    int volume = 0;
    kern::dev_t dev = 0;
    std::uint64_t bytes = 0;
    std::string name;
};

// Attaches the image as the disk "vda" and finds the volume on it: false with *error when the
// image is missing (and may_create with --size does not make it) or the options do not fit it.
bool attach_image(const ImageOptions &o, bool may_create, AttachedImage *out, std::string *error);

// The backup named by the first digits of its uuid, else by its number (seq > 0), else the
// store's latest: nothing with *error when there is no such backup.
std::optional<zepagent::Manifest> pick_backup(const zepagent::BackupStore &store, const std::string &uuid_prefix, int seq,
                                              std::string *error);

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
