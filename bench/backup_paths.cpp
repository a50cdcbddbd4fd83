// Speed of the main job's full backup against a direct read of the same volume, measured in the
// same run.
//
// The volume is partition 1 of a file-backed disk, 256 MiB of blocks as a used volume holds
// them: some zero, some text-like (they compress), some random (they do not). The agent library
// backs it up the way zepbackup does: the driver loaded by name, a ProtectedVolume on the
// partition, a full backup cycle (take, copy of every block from the snapshot device into the
// store, commit, release) into a store in the same directory as the disk's file: /dev/shm when
// the host has it, so that the write-back of the store's files to a device does not land in the
// middle of a later side, else the temporary directory. The store is not flushed to stable
// storage either (what zepbackup's --no-sync does): the figure is the data path. The baseline reads the volume through the block layer in
// the 64 KiB reads the backup makes of the snapshot device.
//
// More figures show where the time goes: a read of the whole snapshot device (in a cycle that is
// then given up) against the direct read, which is the driver's share; the direct reads with
// every block given to a store's writer, no driver involved, which is what storing costs; and the
// full backup against those.
// Each round runs the three sides in an order that turns from round to round, so each sees the
// same load from the rest of the machine; a figure is the ratio of the median rounds.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup_store.h"
#include "agent/host.h"
#include "agent/volume.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"

namespace {

namespace fs = std::filesystem;
using namespace zepagent;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t BLOCK = 65536;
constexpr std::uint64_t VOLUME_BLOCKS = 4096;   // 256 MiB
constexpr kern::sector_t VOLUME_START = 2048;
constexpr kern::sector_t VOLUME_SECTORS = VOLUME_BLOCKS * (BLOCK / 512);
constexpr kern::sector_t DISK_SECTORS = VOLUME_START + VOLUME_SECTORS + 2048;
constexpr int ROUNDS = 7;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "backup_paths: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The contents of block b: one in eight zero, three in eight random, the rest text-like.
void fill_block(std::uint8_t *p, std::uint64_t b)
{
    switch (b % 8) {
    case 0:
        std::fill(p, p + BLOCK, std::uint8_t{0});
        return;
    case 1:
    case 4:
    case 6: {
        std::uint64_t x = b * 0x9E3779B97F4A7C15ull + 1;
        for (std::size_t i = 0; i < BLOCK; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(p + i, &x, 8);
        }
        return;
    }
    default: {
        static const char *const words[] = {"volume ", "block ", "snapshot ", "backup ", "the ", "of ",
                                            "record ", "2026-12-16 ", "INFO ", "agent ", "\n", "queue "};
        std::uint64_t x = b + 7;
        std::size_t i = 0;
        while (i < BLOCK) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            const char *w = words[(x >> 33) % std::size(words)];
            for (; *w && i < BLOCK; ++w)
                p[i++] = static_cast<std::uint8_t>(*w);
        }
        return;
    }
    }
}

// Reads the whole volume through the block layer in 64 KiB reads; each block goes to `use`.
template <class F>
void read_volume(kern::dev_t dev, F &&use)
{
    kern::block_device *bdev = kern::blkdev_get_by_dev(dev, kern::FMODE_READ, nullptr);
    if (kern::IS_ERR_OR_NULL(bdev))
        die("cannot open the volume");
    std::vector<std::uint8_t> buf(BLOCK);
    for (std::uint64_t b = 0; b < VOLUME_BLOCKS; ++b) {
        if (kern::blkdev_rw_sync(bdev, kern::REQ_OP_READ, b * (BLOCK / 512), buf.data(), BLOCK) != 0)
            die("a read of the volume failed");
        use(b, buf.data());
    }
    kern::blkdev_put(bdev, kern::FMODE_READ);
}

std::uint64_t g_sink;

double direct_read(kern::dev_t dev)
{
    const auto t0 = clock_type::now();
    std::uint64_t sink = 0;
    read_volume(dev, [&](std::uint64_t, const std::uint8_t *p) { sink += p[0] + p[BLOCK - 1]; });
    const double s = seconds_since(t0);
    g_sink += sink;
    return s;
}

// The direct reads with every block given to a full backup's writer of the store, which is
// committed and then removed again.
double read_and_store(kern::dev_t dev, const BackupStore &store)
{
    const auto t0 = clock_type::now();
    std::string err;
    std::unique_ptr<BackupWriter> w =
        store.begin(BackupKind::full, Uuid{}, VOLUME_BLOCKS * BLOCK, VOLUME_START * 512, {}, "bench", false, &err);
    if (!w)
        die("cannot start a backup in the store: " + err);
    read_volume(dev, [&](std::uint64_t b, const std::uint8_t *p) {
        if (!w->add_block(b, p))
            die("storing a block failed");
    });
    if (!w->commit(&err))
        die("cannot commit the backup: " + err);
    const double s = seconds_since(t0);
    store.remove(w->uuid());
    return s;
}

// A read of the whole snapshot device in 64 KiB reads, right after a take; the cycle is then
// given up at its first block (untimed).
double snapshot_read(ProtectedVolume &vol)
{
    double seconds = -1;
    BackupOptions opt;
    opt.force_full = true;
    opt.after_take = [&](const zepctl::volinfo &vi) {
        const auto t0 = clock_type::now();
        read_volume(kern::MKDEV(vi.zepssbd_major, vi.zepssbd_minor), [](std::uint64_t, const std::uint8_t *p) {
            g_sink += p[0];
        });
        seconds = seconds_since(t0);
    };
    opt.progress = [](std::uint64_t, std::uint64_t) { return false; };
    const BackupReport r = vol.backup(opt);
    if (r.ok || seconds < 0)
        die("the snapshot was not read");
    return seconds;
}

// One full backup cycle of the agent; the backup is removed from the store afterwards.
double full_backup(ProtectedVolume &vol, BackupReport *report)
{
    BackupOptions opt;
    opt.force_full = true;
    const auto t0 = clock_type::now();
    BackupReport r = vol.backup(opt);
    const double s = seconds_since(t0);
    if (!r.ok)
        die("the backup failed: " + r.error);
    if (r.kind != BackupKind::full || r.blocks_stored != VOLUME_BLOCKS || r.preserved_blocks != 0)
        die("the backup is not a full one of every block");
    vol.store().remove(r.uuid);
    *report = r;
    return s;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double mib_s(double seconds) { return static_cast<double>(VOLUME_BLOCKS * BLOCK) / seconds / (1024.0 * 1024.0); }

void print_figure(const char *name, const std::vector<double> &sys, const std::vector<double> &base, double goal)
{
    const double ratio = median(base) / median(sys);
    const double best = *std::min_element(base.begin(), base.end()) / *std::min_element(sys.begin(), sys.end());
    char goal_text[32];
    const char *verdict = "";
    if (goal > 0) {
        std::snprintf(goal_text, sizeof(goal_text), ">= %.2f", goal);
        verdict = ratio >= goal ? "met" : "MISSED";
    } else {
        std::snprintf(goal_text, sizeof(goal_text), "(info)");
    }
    std::printf("%-44s | %9.1f %9.1f %6.3f %8s %-6s | %6.3f\n", name, mib_s(median(sys)), mib_s(median(base)), ratio,
                goal_text, verdict, best);
}

}  // namespace

int main()
{
    std::error_code shm_ec;
    const fs::path base = fs::is_directory("/dev/shm", shm_ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path dir = base / ("backup_paths." + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!fs::create_directories(dir, ec))
        die("cannot make " + dir.string());

    int status = 0;
    {
        std::unique_ptr<kern::sim_disk> disk =
            kern::sim_disk::create_file("vda", (dir / "disk.img").string(), DISK_SECTORS, {{VOLUME_START, VOLUME_SECTORS}});
        if (!disk)
            die("cannot create the file-backed disk");
        {
            std::vector<std::uint8_t> buf(BLOCK);
            for (std::uint64_t b = 0; b < VOLUME_BLOCKS; ++b) {
                fill_block(buf.data(), b);
                if (!disk->write_raw((VOLUME_START + b * (BLOCK / 512)) * 512, buf.data(), BLOCK))
                    die("cannot fill the disk");
            }
        }
        const kern::dev_t dev = disk->devt(1);

        DriverHost host;
        std::string err;
        if (!host.load(&err))
            die("cannot load the driver: " + err);
        AgentConfig cfg;
        cfg.name = "vda1";
        cfg.sync = false;
        ProtectedVolume vol(dev, BackupStore(dir / "store"), cfg);
        if (vol.open() != 0)
            die("cannot protect the volume: " + vol.error());

        double load[1] = {0};
        if (getloadavg(load, 1) != 1)
            load[0] = 0;
        std::printf("full backup of a %" PRIu64 " MiB file-backed volume in %s, %d rounds, load average %.1f on %u CPUs\n\n",
                    VOLUME_BLOCKS * BLOCK >> 20, dir.c_str(), ROUNDS, load[0], std::thread::hardware_concurrency());

        // One untimed pass of each side: the disk file in the page cache, the store's first files.
        BackupReport report;
        direct_read(dev);
        read_and_store(dev, vol.store());
        full_backup(vol, &report);
        snapshot_read(vol);

        std::vector<double> backup_s, copy_s, direct_s, stored_s, snap_s;
        for (int round = 0; round < ROUNDS; ++round) {
            for (int k = 0; k < 4; ++k) {
                switch ((round + k) % 4) {
                case 0:
                    backup_s.push_back(full_backup(vol, &report));
                    copy_s.push_back(report.copy_seconds);
                    break;
                case 1: direct_s.push_back(direct_read(dev)); break;
                case 2: stored_s.push_back(read_and_store(dev, vol.store())); break;
                case 3: snap_s.push_back(snapshot_read(vol)); break;
                }
            }
        }

        std::printf("seconds per round:       full backup  direct read  read + store  snapshot read\n");
        for (int round = 0; round < ROUNDS; ++round)
            std::printf("  round %d %20.3f %12.3f %13.3f %14.3f\n", round, backup_s[round], direct_s[round],
                        stored_s[round], snap_s[round]);
        std::printf("\n");
        std::printf("%-44s | %9s %9s %6s %8s %-6s | %6s\n", "figure (whole volume, median round)", "system", "baseline",
                    "ratio", "goal", "", "best");
        std::printf("%-44s | %9s %9s %6s %8s %-6s | %6s\n", "", "MiB/s", "MiB/s", "", "", "", "ratio");
        print_figure("full backup vs direct read", backup_s, direct_s, 0.7);
        print_figure("snapshot device read vs direct read", snap_s, direct_s, 0);
        print_figure("direct read + store (no driver) vs direct", stored_s, direct_s, 0);
        print_figure("full backup vs direct read + store", backup_s, stored_s, 0);
        std::printf("\nthe backup's copy (reading the snapshot, storing): median %.3f s of a %.3f s cycle; "
                    "%" PRIu64 " blocks, %" PRIu64 " MiB stored\n",
                    median(copy_s), median(backup_s), report.blocks_stored, report.bytes_stored >> 20);
        vol.close(true);
        if (host.unload() != 0) {
            std::fprintf(stderr, "backup_paths: the driver did not unload\n");
            status = 1;
        }
    }
    fs::remove_all(dir, ec);
    return status;
}
