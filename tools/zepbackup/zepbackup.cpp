// zepbackup: full and incremental backups of live volumes through the snapshot driver.
//
// With no arguments it runs a demonstration end to end: a file-backed disk with two partitions
// under a writer workload, a full and then incremental backups of each partition, every point in
// time restored from its chain and compared byte for byte with the partition's contents at the
// snapshot instant, and a report of sizes, throughput, driver memory and checks
// (zepbackup_demo.cpp).
//
// Subcommands work on an image file of the user's choosing:
//   zepbackup backup  --image disk.img [--part START:LEN ...] [--volume N] --store DIR
//   zepbackup restore --store DIR [--backup UUID | --seq N] --output out.img
//   zepbackup verify  --store DIR
//   zepbackup live-restore --store DIR [--backup UUID | --seq N] --image disk.img [--part ...]
//                          [--volume N] [--save-area FILE] [--resume]   (zepbackup_live.cpp)
//   zepbackup status  [--image disk.img ... [--save-area FILE]] [--store DIR]
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/control.h"
#include "agent/host.h"
#include "agent/volume.h"
#include "agent/workload.h"
#include "kern/disk.h"
#include "zepbackup.h"

namespace fs = std::filesystem;
using namespace zepagent;

namespace {

// ------------------------------------------------------------------------------------------------
// Subcommands on a user's image file
// ------------------------------------------------------------------------------------------------

// The partitions of the image and the volume among them.
void add_volume_options(CLI::App *app, ImageOptions &o)
{
    app->add_option("--part", o.parts, "a partition as START:LEN in 512-byte sectors (repeat for more)");
    app->add_option("--volume", o.volume, "the volume to use: 0 = whole disk, N = partition N")
        ->check(CLI::Range(0, 255));
}

void add_image_options(CLI::App *app, ImageOptions &o, bool required)
{
    auto *img = app->add_option("--image", o.image, "disk image file (created if missing, see --size)");
    if (required)
        img->required();
    app->add_option("--size", o.size, "size of a new image: bytes or a number with K, M or G");
    add_volume_options(app, o);
}

// The point in time to restore: --backup or --seq, not both.
void add_point_options(CLI::App *app, std::string &uuid, int &seq)
{
    auto *by_uuid = app->add_option("--backup", uuid, "the backup (uuid or its first digits); default: the latest")
        ->check(CLI::Validator(
            [](std::string &v) {
                const bool hex = !v.empty() && v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
                return hex ? std::string() : "a backup is named by its uuid or its first hex digits";
            },
            "HEX"));
    app->add_option("--seq", seq, "the backup by its number in the store")
        ->check(CLI::Range(1, std::numeric_limits<int>::max()))
        ->excludes(by_uuid);
}

bool parse_size(const std::string &s, std::uint64_t *out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    std::uint64_t mul = 1;
    if (*end == 'K' || *end == 'k')
        mul = 1024;
    else if (*end == 'M' || *end == 'm')
        mul = 1024 * 1024;
    else if (*end == 'G' || *end == 'g')
        mul = 1024ull * 1024 * 1024;
    else if (*end != '\0')
        return false;
    *out = v * mul;
    return true;
}

}  // namespace

// --size makes a new image and is refused for an existing one of another size (the image would be
// read only in part, or grown); only a backup may make one.
bool attach_image(const ImageOptions &o, bool may_create, AttachedImage *out, std::string *error)
{
    std::uint64_t bytes = 0;
    std::error_code ec;
    const bool exists = fs::exists(o.image, ec);
    if (!o.size.empty() && !parse_size(o.size, &bytes)) {
        *error = "bad --size " + o.size;
        return false;
    }
    if (exists) {
        const std::uint64_t have = fs::is_regular_file(o.image, ec) ? fs::file_size(o.image, ec) : 0;
        if (have == 0) {
            *error = o.image + " is not a disk image file, or is empty";
            return false;
        }
        if (!o.size.empty() && bytes != have) {
            *error = o.image + " exists with " + std::to_string(have) + " bytes; --size " + o.size +
                     " is only for a new image";
            return false;
        }
        bytes = have;
    } else if (!may_create || o.size.empty()) {
        *error = "no image at " + o.image + (may_create ? " (--size makes a new one)" : "");
        return false;
    }
    if (bytes < 512 || bytes % 512) {
        *error = o.image + ": the image needs a size of whole 512-byte sectors";
        return false;
    }
    std::vector<kern::disk_partition> parts;
    for (const auto &p : o.parts) {
        unsigned long long start = 0, len = 0;
        if (std::sscanf(p.c_str(), "%llu:%llu", &start, &len) != 2 || len == 0) {
            *error = "bad --part " + p + " (want START:LEN in sectors)";
            return false;
        }
        parts.push_back({start, len});
    }
    out->volume = o.volume >= 0 ? o.volume : (parts.empty() ? 0 : 1);
    if (out->volume > static_cast<int>(parts.size())) {
        *error = "no partition " + std::to_string(out->volume);
        return false;
    }
    out->disk = kern::sim_disk::create_file("vda", o.image, bytes / 512, parts);
    if (!out->disk) {
        *error = "cannot attach " + o.image + " (check the partition table)";
        return false;
    }
    out->dev = out->disk->devt(out->volume);
    out->bytes = out->volume == 0 ? bytes : parts[static_cast<std::size_t>(out->volume - 1)].nr_sects * 512;
    out->name = out->volume == 0 ? "vda" : "vda" + std::to_string(out->volume);
    return true;
}

bool load_driver(DriverHost &host)
{
    std::string err;
    if (host.load(&err))
        return true;
    std::fprintf(stderr, "zepbackup: %s\n", err.c_str());
    return false;
}

std::optional<Manifest> pick_backup(const BackupStore &store, const std::string &uuid_prefix, int seq, std::string *error)
{
    const auto all = store.list();
    if (all.empty()) {
        *error = "the store has no backup";
        return std::nullopt;
    }
    if (!uuid_prefix.empty()) {
        std::optional<Manifest> found;
        for (const auto &m : all) {
            if (m.uuid.hex().rfind(uuid_prefix, 0) == 0) {
                if (found) {
                    *error = "more than one backup starts with " + uuid_prefix;
                    return std::nullopt;
                }
                found = m;
            }
        }
        if (!found)
            *error = "no backup " + uuid_prefix;
        return found;
    }
    if (seq > 0) {
        for (const auto &m : all)
            if (m.seq == static_cast<std::uint64_t>(seq))
                return m;
        *error = "no backup number " + std::to_string(seq);
        return std::nullopt;
    }
    return all.back();
}

namespace {

int cmd_restore(const std::string &store_dir, const std::string &uuid, int seq, const std::string &output, bool force,
                bool progress)
{
    std::error_code ec;
    if (!force && fs::exists(output, ec)) {
        std::fprintf(stderr, "zepbackup: %s exists; --force replaces it\n", output.c_str());
        return 2;
    }
    BackupStore store(store_dir);
    std::string err;
    const auto m = pick_backup(store, uuid, seq, &err);
    if (!m) {
        std::fprintf(stderr, "zepbackup: %s\n", err.c_str());
        return 2;
    }
    ProgressBar bar("restore", want_progress(progress));
    const auto t0 = steady::now();
    const RestoreResult r = store.restore(m->uuid, output, bar.callback(), true);
    bar.finish();
    if (!r.ok) {
        std::fprintf(stderr, "zepbackup: restore failed: %s\n", r.error.c_str());
        return 1;
    }
    std::printf("restored backup %s (%s, %s) from a chain of %zu into %s: %s in %.2f s\n", m->uuid.hex().c_str(),
                kind_name(m->kind), m->time_text.c_str(), r.chain.size(), output.c_str(),
                human(static_cast<double>(r.bytes)).c_str(), since(t0));
    return 0;
}

int cmd_verify(const std::string &store_dir, bool progress)
{
    BackupStore store(store_dir);
    ProgressBar bar("verify", want_progress(progress));
    const VerifyResult r = store.verify(bar.callback());
    bar.finish();
    for (const auto &b : r.backups)
        std::printf("%-4s %06" PRIu64 " %s %-11s %s\n", b.ok ? "ok" : "BAD", b.seq, b.uuid.hex().c_str(), kind_name(b.kind),
                    b.detail.c_str());
    for (const auto &p : r.problems)
        std::printf("BAD  %s\n", p.c_str());
    std::printf("%s: %zu backups\n", r.ok ? "store verified" : "store has problems", r.backups.size());
    return r.ok ? 0 : 1;
}

int cmd_status(const ImageOptions &io, const std::string &save_area, const std::string &store_dir)
{
    std::error_code ec;
    if (!store_dir.empty() && !fs::is_directory(store_dir, ec)) {
        std::fprintf(stderr, "zepbackup: no store at %s\n", store_dir.c_str());
        return 2;
    }
    AttachedImage img;
    std::string err;
    if (!io.image.empty() && !attach_image(io, false, &img, &err)) {
        std::fprintf(stderr, "zepbackup: %s\n", err.c_str());
        return 2;
    }
    DriverHost host;
    if (!load_driver(host))
        return 2;
    // A session on the volume shows what the driver keeps for it.
    Fd installer;
    if (img.disk) {
        installer = open_control();
        install_dev(installer.get(), img.dev);
    }
    if (enable_status_output() != 0) {
        std::fprintf(stderr, "zepbackup: cannot turn on the driver's status output\n");
        return 2;
    }
    for (const char *view : {"global_info", "sess_info", "meminfo"}) {
        std::printf("== %s/%s\n%s", PROC_DIR, view, read_proc_file(std::string(PROC_DIR) + "/" + view).c_str());
    }
    if (installer.valid())
        uninstall_dev(installer.get());
    if (!store_dir.empty()) {
        BackupStore store(store_dir);
        std::printf("== store %s\n", store_dir.c_str());
        for (const auto &m : store.list())
            std::printf("%06" PRIu64 " %s %-11s %s %s, %s stored%s%s\n", m.seq, m.uuid.hex().c_str(), kind_name(m.kind),
                        m.time_text.c_str(), human(static_cast<double>(m.volume_length)).c_str(),
                        human(static_cast<double>(m.data_bytes)).c_str(), m.is_full() ? "" : ", parent ",
                        m.is_full() ? "" : m.parent.hex().c_str());
    }
    return io.image.empty() ? 0 : show_restore_in_progress(io.image, save_area);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 1)
        return run_demo(false, "", 0);

    CLI::App app{"zepbackup: full and incremental backups of live volumes through the zepctl snapshot driver.\n"
                 "With no arguments, runs a demonstration on a temporary disk and prints a report."};
    app.require_subcommand(0, 1);

    bool demo_keep = false;
    std::string demo_tmp;
    auto *demo = app.add_subcommand("demo", "run the demonstration (what zepbackup does with no arguments)");
    demo->add_flag("--keep", demo_keep, "keep the temporary directory");
    std::uint32_t demo_latency = 0;
    demo->add_option("--store-latency-us", demo_latency,
                     "in the live restore, wait this many microseconds before each block read from the store "
                     "(a remote store)")
        ->check(CLI::Range(0, 1000000));
    demo->add_option("--tmp", demo_tmp, "where to make the temporary directory (needs about 7 GiB; default: /dev/shm "
                                        "when it has room, else $TMPDIR or /tmp; also $ZEPBACKUP_TMP)");

    ImageOptions bio;
    std::string b_store;
    bool b_full = false, b_nosync = false, b_progress = false;
    int b_count = 1, b_depth = 64, b_writers = 0;
    double b_interval = 0;
    auto *backup = app.add_subcommand(
        "backup", "back up a volume of an image file. The driver tracks changed blocks only while this program runs, so "
                  "the first backup of a run is full; the later ones (--count) are incremental while the store's chain "
                  "holds.");
    add_image_options(backup, bio, true);
    backup->add_option("--store", b_store, "backup store directory")->required();
    backup->add_flag("--full", b_full, "make a full backup even if an incremental one is possible");
    backup->add_option("--count", b_count, "backups to take one after the other (the first may be full, the rest incremental)")
        ->check(CLI::Range(1, 1000000));
    backup->add_option("--interval", b_interval, "seconds between two backups")->check(CLI::Range(0, 86400));
    backup->add_option("--queue-depth", b_depth, "preserved blocks the driver may queue before writers wait")
        ->check(CLI::Range(0, 65536));
    backup->add_flag("--no-sync", b_nosync, "do not flush backups to stable storage");
    backup->add_option("--test-writers", b_writers,
                       "run this many threads that overwrite random ranges of the volume while it is backed up "
                       "(DESTROYS its contents; for trying the tool out)")
        ->check(CLI::Range(0, 64));
    backup->add_flag("--progress", b_progress, "show a progress bar even when stderr is not a terminal");

    std::string r_store, r_uuid, r_out;
    int r_seq = 0;
    bool r_progress = false, r_force = false;
    auto *restore = app.add_subcommand("restore", "restore a point in time into an image file");
    restore->add_option("--store", r_store, "backup store directory")->required();
    add_point_options(restore, r_uuid, r_seq);
    restore->add_option("--output", r_out, "image file to write (written under another name, renamed when whole)")
        ->required();
    restore->add_flag("--force", r_force, "replace the output if it exists");
    restore->add_flag("--progress", r_progress, "show a progress bar even when stderr is not a terminal");

    std::string v_store;
    bool v_progress = false;
    auto *verify = app.add_subcommand("verify", "check every backup of a store against its manifest and chain");
    verify->add_option("--store", v_store, "backup store directory")->required();
    verify->add_flag("--progress", v_progress, "show a progress bar even when stderr is not a terminal");

    LiveRestoreOptions lo;
    auto *live = app.add_subcommand(
        "live-restore", "restore a point in time onto a volume of an image file while the volume is served by the "
                        "drivers: blocks are fetched on demand and swept in the background, the progress is saved so "
                        "an interrupted restore can go on (--resume), and at the end the snapshot driver takes the "
                        "volume over");
    live->add_option("--store", lo.store, "backup store directory")->required();
    add_point_options(live, lo.uuid, lo.seq);
    live->add_option("--image", lo.image.image, "disk image file to restore onto (it must exist)")->required();
    add_volume_options(live, lo.image);
    live->add_option("--save-area", lo.save_area,
                     "file the restore's state is saved to while it runs (default: the image's name + .zeprestore)");
    live->add_flag("--resume", lo.resume, "go on with an interrupted restore from its saved state (and with its point)");
    live->add_option("--latency-us", lo.latency_us, "wait this many microseconds before each block read from the store "
                                                    "(to try out a remote store)")
        ->check(CLI::Range(0, 10000000));
    live->add_flag("--no-progress", lo.no_progress, "show no progress on stderr");

    ImageOptions sio;
    std::string s_store, s_save;
    auto *status = app.add_subcommand("status", "show the driver's /proc views (for a volume of an image, if given), a "
                                                "live restore in progress on the image, and a store");
    add_image_options(status, sio, false);
    status->add_option("--save-area", s_save, "save file of a live restore (default: the image's name + .zeprestore)");
    status->add_option("--store", s_store, "backup store directory to list");

    CLI11_PARSE(app, argc, argv);

    if (*demo)
        return run_demo(demo_keep, demo_tmp, demo_latency);
    if (*backup)
        return cmd_backup({bio, b_store, b_full, b_count, b_interval, b_depth, b_nosync, b_progress, b_writers});
    if (*restore)
        return cmd_restore(r_store, r_uuid, r_seq, r_out, r_force, r_progress);
    if (*verify)
        return cmd_verify(v_store, v_progress);
    if (*live)
        return cmd_live_restore(lo);
    if (*status)
        return cmd_status(sio, s_save, s_store);
    std::printf("%s", app.help().c_str());
    return 0;
}

