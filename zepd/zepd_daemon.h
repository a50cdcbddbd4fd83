// zepd: both drivers hosted over real disk images, every volume and snapshot device served as an
// NBD export (the nbdkit plugin, zepd_plugin.cpp), commands taken over a local socket.
//
// The daemon attaches each image as a disk of the host ("sda", "sdb", ...) with the partitions
// its partition table names ("sda1", ...), loads the snapshot and the restore drivers, and serves:
//   - exports: every disk and partition, read-write, and every snapshot device "zepssbd<N>" that
//     exists, read-only. I/O on an export becomes bios submitted to that device's queue, so the
//     drivers' hooks see what they would see in a kernel (zepd_export.cpp);
//   - commands: backup (optionally holding the snapshot for the caller), release, restore of a
//     point into a file, live restore onto a volume, status (zepd_commands.cpp), one connection
//     each on the control socket (zepd_control.cpp);
//   - the freeze of a snapshot instant reaches the real file system mounted on a volume's export:
//     FIFREEZE / FITHAW on its configured mount point (zepd_freeze.cpp).
//
// Lock order: a Volume's mu, then the export registry's, then an Export's. A Volume's mu is never
// held across a backup, a restore or a wait for the agent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup_store.h"
#include "agent/host.h"
#include "agent/volume.h"
#include "kern/disk.h"
#include "kern/types.h"

namespace kern {
struct block_device;
struct super_block;
}  // namespace kern

namespace zepd {

struct DaemonConfig {
    std::vector<std::string> images;     // absolute paths of image files or block devices
    std::string store;                   // the backup store's directory
    std::string control;                 // path of the command socket
    std::map<std::string, std::string> freeze;   // volume name -> mount point of its file system
};

// What a reply to a command goes to: the connection of the client that asked, or a buffer kept
// for the client that comes later (a held backup's end is told to the release).
class Reply {
public:
    virtual ~Reply() = default;
    virtual void out(const std::string &line) = 0;
    virtual void err(const std::string &line) = 0;
    virtual void progress(const std::string &label, std::uint64_t done, std::uint64_t total, const std::string &note) = 0;
    // false once the client went away: work it was waiting for may stop.
    virtual bool connected() const = 0;
};

// One export as a client sees it.
struct ExportInfo {
    std::string name;
    kern::dev_t dev = 0;
    std::uint64_t bytes = 0;
    bool read_only = false;
};

class Export;

// The open exports by device, shared by the daemon and its exports: an export closed after the
// daemon stopped still finds it.
class ExportRegistry {
public:
    void add(Export *e);
    void remove(Export *e);
    // Every open export of the device goes away (before its snapshot is released).
    void revoke(kern::dev_t dev);
    void revoke_all();

private:
    std::mutex mu_;
    std::multimap<kern::dev_t, Export *> open_;
};

// One open export: a connection's handle on a block device of the host.
class Export {
public:
    Export(std::shared_ptr<ExportRegistry> registry, ExportInfo info, kern::block_device *bdev);
    ~Export();
    Export(const Export &) = delete;
    Export &operator=(const Export &) = delete;

    const ExportInfo &info() const { return info_; }
    // 0 or a negative error number; a device that went away (a released snapshot) gives -EIO.
    int pread(void *buf, std::uint32_t count, std::uint64_t offset);
    int pwrite(const void *buf, std::uint32_t count, std::uint64_t offset, bool fua);
    int zero(std::uint32_t count, std::uint64_t offset, bool fua);
    int flush();
    // The device goes away: waits for the I/O in progress, closes the device; later I/O fails.
    void revoke();

private:
    int transfer(unsigned int op, void *buf, std::uint32_t count, std::uint64_t offset, unsigned int flags);
    int unaligned(unsigned int op, void *buf, std::uint32_t count, std::uint64_t offset, unsigned int flags);

    const std::shared_ptr<ExportRegistry> registry_;
    const ExportInfo info_;
    std::shared_mutex mu_;               // shared by I/O, exclusive to revoke
    kern::block_device *bdev_;           // under mu_; null once revoked
    std::mutex rmw_mu_;                  // one read-modify-write of a partial sector at a time
};

struct Volume;
struct CommandArgs;
class ControlServer;
class HeldBackup;
class LiveRestoreJob;

class Daemon {
public:
    // Attaches the images, loads the drivers, mounts the freeze stand-ins, resumes the live
    // restores a former run left unfinished and starts the command socket: null with *error when
    // a step fails (everything taken is given back).
    static std::unique_ptr<Daemon> start(const DaemonConfig &config, std::string *error);
    // Stops taking commands, ends held backups and live restores (a live restore saves its state
    // first), closes the sessions, unloads the drivers and detaches the images.
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Every export there is now: the volumes, then the snapshot devices.
    std::vector<ExportInfo> exports() const;
    // Opens the export of that name for a connection: null with *error when there is none, or a
    // write is asked of a read-only one.
    std::unique_ptr<Export> open_export(const std::string &name, bool read_only, std::string *error);

    // Runs one command (the request of a client) and tells its reply: the exit status.
    int run_command(const std::string &request, Reply &reply);

    const DaemonConfig &config() const { return config_; }

private:
    friend class HeldBackup;
    friend class LiveRestoreJob;

    explicit Daemon(DaemonConfig config);
    bool attach_images(std::string *error);
    bool mount_freezers(std::string *error);
    bool load_drivers(std::string *error);
    void resume_live_restores();
    void stop_all();

    Volume *find_volume(const std::string &name) const;
    std::string volume_name_of(kern::dev_t dev) const;

    // Commands (zepd_commands.cpp).
    int cmd_status(Reply &reply);
    int cmd_backup(const CommandArgs &a, Reply &reply);
    int cmd_release(const CommandArgs &a, Reply &reply);
    int cmd_restore(const CommandArgs &a, Reply &reply);
    int cmd_live_restore(const CommandArgs &a, Reply &reply);
    int one_backup(Volume &v, zepagent::BackupOptions opt, Reply &reply);
    // Where a live restore of the volume saves its state.
    std::string save_file_of(const Volume &v) const;
    bool open_protection(Volume &v, Reply &reply);

    DaemonConfig config_;
    zepagent::BackupStore store_;
    std::vector<std::unique_ptr<kern::sim_disk>> disks_;
    std::vector<std::unique_ptr<Volume>> volumes_;     // fixed once started
    zepagent::DriverHost snapshot_driver_;
    bool restore_driver_loaded_ = false;
    std::vector<kern::super_block *> mounts_;
    std::unique_ptr<ControlServer> control_;
    std::atomic<unsigned> save_disks_{0};              // names of restores' save disks

    const std::shared_ptr<ExportRegistry> exports_ = std::make_shared<ExportRegistry>();
};

}  // namespace zepd
