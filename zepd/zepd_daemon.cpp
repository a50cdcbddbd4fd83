// The daemon's life: its images attached as disks with their partition tables, the drivers
// loaded, the real file systems' freeze stand-ins mounted, the command socket; the exports there
// are and the connections that have them open.
#include "zepd_daemon.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "agent/partition_table.h"
#include "agent/restore_control.h"
#include "kern/blkdev.h"
#include "kern/err.h"
#include "kern/genhd.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "zepd_internal.h"

namespace zepd {

namespace {

constexpr std::uint64_t SECTOR = 512;
constexpr const char *SNAPSHOT_DEVICE_PREFIX = "zepssbd";

// Index 0 gives "sda" and 25 gives "sdz". The single letter is enough because start() refuses more
// than 26 images.
std::string disk_name(std::size_t index) { return std::string("sd") + static_cast<char>('a' + index); }

bool is_snapshot_device(const std::string &name) { return name.rfind(SNAPSHOT_DEVICE_PREFIX, 0) == 0; }

}  // namespace

// The store is built from config_, not from the parameter, which has been moved from by then. This
// relies on config_ being declared before store_ in the class.
Daemon::Daemon(DaemonConfig config) : config_(std::move(config)), store_(config_.store) {}

std::unique_ptr<Daemon> Daemon::start(const DaemonConfig &config, std::string *error)
{
    if (config.images.empty() || config.images.size() > 26) {
        *error = "one to 26 images are served";
        return nullptr;
    }
    std::unique_ptr<Daemon> d(new Daemon(config));
    if (!d->store_.ensure()) {
        *error = "the store " + config.store + " cannot be made or written";
        return nullptr;
    }
    // The order matters: mount_freezers looks its volumes up among those attach_images made. When
    // a step fails, returning destroys d, and stop_all undoes whatever had been set up so far.
    if (!d->attach_images(error) || !d->load_drivers(error) || !d->mount_freezers(error))
        return nullptr;
    d->resume_live_restores();
    const int fd = ControlServer::listen_on(config.control, error);
    if (fd < 0)
        return nullptr;
    // Created last, so that no client's command runs before the volumes, the drivers and the
    // resumed restores are in place.
    d->control_ = std::make_unique<ControlServer>(*d, fd);
    return d;
}

bool Daemon::attach_images(std::string *error)
{
    for (std::size_t i = 0; i < config_.images.size(); ++i) {
        const std::string &image = config_.images[i];
        zepagent::PartitionTable table;
        if (!zepagent::read_partition_table(image, &table, error))
            return false;
        const std::uint64_t bytes = table.disk_bytes;
        // The first test catches an empty image, whose 0 bytes would pass the remainder test.
        if (bytes < SECTOR || bytes % SECTOR) {
            *error = image + " is not a whole number of 512-byte sectors";
            return false;
        }
        const std::string name = disk_name(i);
        auto disk = kern::sim_disk::create_file(name, image, bytes / SECTOR, table.parts);
        if (!disk) {
            *error = "cannot attach " + image + " (see the log)";
            return false;
        }
        // Partition number 0 stands for the whole disk. With image 0, add(0, ...) makes "sda" and
        // add(1, 2048) makes "sda1" of 1048576 bytes. Each Volume has its own allocation, so
        // pointers to it stay valid while the vector grows.
        auto add = [&](int partno, std::uint64_t sectors) {
            auto v = std::make_unique<Volume>();
            v->name = partno ? name + std::to_string(partno) : name;
            v->source = partno ? "partition " + std::to_string(partno) + " of " + image : image;
            v->dev = disk->devt(partno);
            v->bytes = sectors * SECTOR;
            v->image = image;
            volumes_.push_back(std::move(v));
        };
        add(0, bytes / SECTOR);
        for (std::size_t p = 0; p < table.parts.size(); ++p)
            add(static_cast<int>(p + 1), table.parts[p].nr_sects);
        // Only now may the disk be moved away: the lambda above reads its device numbers through a
        // reference.
        disks_.push_back(std::move(disk));
    }
    return true;
}

bool Daemon::load_drivers(std::string *error)
{
    if (!snapshot_driver_.load(error))
        return false;
    const int r = kern::request_module(zepagent::RESTORE_DRIVER_NAME);
    if (r != 0) {
        *error = "loading the restore driver failed: " + zepagent::error_text(r);
        return false;
    }
    // Set only after the load succeeded, so that stop_all does not remove a module that was never
    // loaded.
    restore_driver_loaded_ = true;
    return true;
}

bool Daemon::mount_freezers(std::string *error)
{
    for (const auto &[volume, path] : config_.freeze) {
        Volume *v = find_volume(volume);
        if (!v) {
            *error = "--freeze names " + volume + ", which is no volume of the images";
            return false;
        }
        auto *m = new RealMount{volume, path, config_.images, -1};
        m->own_paths.push_back(config_.store);
        kern::super_block *sb = kern::mount_fs(v->dev, real_mount_operations(), m);
        if (IS_ERR(sb)) {
            delete m;
            *error = "cannot set up the freeze of " + volume + ": " + zepagent::error_text(static_cast<int>(PTR_ERR(sb)));
            return false;
        }
        v->freeze_mount = path;
        mounts_.push_back(sb);
    }
    return true;
}

namespace {

// What the daemon does by itself is told on its log (nbdkit's standard error).
class LogReply : public Reply {
public:
    void out(const std::string &line) override { std::fprintf(stderr, "zepd: %s\n", line.c_str()); }
    void err(const std::string &line) override { std::fprintf(stderr, "zepd: %s\n", line.c_str()); }
    void progress(const std::string &, std::uint64_t, std::uint64_t, const std::string &) override {}
    // No client is waiting that could go away, so work that checks this is not cut short.
    bool connected() const override { return true; }
};

}  // namespace

// A live restore that an earlier run of the daemon did not finish goes on before any client is
// served: the volume holds only part of the point until it is in force again.
void Daemon::resume_live_restores()
{
    for (const auto &v : volumes_) {
        std::error_code ec;
        // The .json file beside the save file marks an unfinished restore. With the error code
        // overload a failed check does not throw; the volume is skipped as if there were no file.
        if (!std::filesystem::exists(save_file_of(*v) + ".json", ec))
            continue;
        CommandArgs a;
        a.command = "live-restore";
        a.volume = v->name;
        a.resume = true;
        LogReply log;
        // The exit status is not looked at: a resume that fails does not keep the daemon from
        // starting.
        cmd_live_restore(a, log);
    }
}

Daemon::~Daemon() { stop_all(); }

// Also runs after a start that failed halfway, so each step has to cope with things that were
// never set up.
void Daemon::stop_all()
{
    // First of all, as this joins the connection threads: no command can then start new work on a
    // volume being torn down.
    control_.reset();
    for (auto &v : volumes_) {
        std::shared_ptr<HeldBackup> held;
        std::shared_ptr<LiveRestoreJob> restore;
        {
            // The jobs are only taken out under the lock and ended after it is released, since a
            // Volume's mu must not be held while waiting for them.
            std::lock_guard<std::mutex> g(v->mu);
            held = std::move(v->held);
            restore = std::move(v->restore);
        }
        if (restore)
            restore->stop();
        held.reset();
        restore.reset();
        std::lock_guard<std::mutex> g(v->mu);
        if (v->protection)
            v->protection->close(true);
        v->protection.reset();
    }
    // Closes the block devices of exports still open, before the disks below go. The Export
    // objects may live on in their connections; their I/O then gets -EIO.
    exports_->revoke_all();
    for (kern::super_block *sb : mounts_) {
        auto *m = static_cast<RealMount *>(sb->s_fs_info);
        kern::umount_fs(sb);
        delete m;
    }
    mounts_.clear();
    if (restore_driver_loaded_)
        kern::delete_module(zepagent::RESTORE_DRIVER_NAME);
    restore_driver_loaded_ = false;
    snapshot_driver_.unload();
    disks_.clear();
}

// ------------------------------------------------------------------------------------------------
// Exports
// ------------------------------------------------------------------------------------------------

std::vector<ExportInfo> Daemon::exports() const
{
    // Built anew on each call, because snapshot devices come and go. The volumes are read without
    // a lock, as their list is fixed once started.
    std::vector<ExportInfo> out;
    for (const auto &v : volumes_)
        out.push_back({v->name, v->dev, v->bytes, false});
    for (const kern::partition_entry &p : kern::list_partitions())
        if (is_snapshot_device(p.name))
            out.push_back({p.name, p.dev, p.nr_sects * SECTOR, true});
    return out;
}

std::unique_ptr<Export> Daemon::open_export(const std::string &name, bool read_only, std::string *error)
{
    const auto all = exports();
    const auto it = std::find_if(all.begin(), all.end(), [&](const ExportInfo &e) { return e.name == name; });
    if (it == all.end()) {
        *error = "no export " + name;
        return nullptr;
    }
    ExportInfo info = *it;
    // Opening a snapshot device for writing is not refused here: the export silently becomes
    // read-only, and its writes return -EROFS.
    info.read_only = info.read_only || read_only;
    // Export::revoke derives the mode for closing the device from the same read_only flag, so the
    // two must stay in step.
    const kern::fmode_t mode = info.read_only ? kern::FMODE_READ : kern::FMODE_READ | kern::FMODE_WRITE;
    kern::block_device *bdev = kern::blkdev_get_by_dev(info.dev, mode, nullptr);
    if (IS_ERR(bdev)) {
        *error = "cannot open " + name + ": " + zepagent::error_text(static_cast<int>(PTR_ERR(bdev)));
        return nullptr;
    }
    return std::make_unique<Export>(exports_, std::move(info), bdev);
}

Volume *Daemon::find_volume(const std::string &name) const
{
    for (const auto &v : volumes_)
        if (v->name == name)
            return v.get();
    return nullptr;
}

// Searches the host's current partition list rather than volumes_, so it finds snapshot devices
// too. The name is empty when no device has that number.
std::string Daemon::volume_name_of(kern::dev_t dev) const
{
    for (const kern::partition_entry &p : kern::list_partitions())
        if (p.dev == dev)
            return p.name;
    return "";
}

}  // namespace zepd
