// What the daemon's parts share inside the daemon: its volumes and the jobs that run on them,
// the command socket, and the real file systems' freeze.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/live_restore.h"
#include "agent/volume.h"
#include "zepd_daemon.h"

namespace kern {
struct super_operations;
}

namespace zepd {

// A request's fields (zepd_protocol.h), checked.
struct CommandArgs {
    std::string command;
    std::string volume;
    bool full = false;
    int count = 1;
    double interval = 0;
    bool hold = false;
    int hold_seconds = 3600;
    int seq = 0;
    std::string backup;        // a uuid prefix
    std::string output;
    bool force = false;
    bool wait = false;
    bool resume = false;
};

// Parses a request line: false with *error naming the fault.
bool parse_request(const std::string &line, CommandArgs *out, std::string *error);

// The backup a request names: by the first digits of its uuid, else by its number, else the
// store's latest (of the volume `source` names, when not empty); nothing with *error.
std::optional<zepagent::Manifest> pick_backup(const zepagent::BackupStore &store, const CommandArgs &a,
                                              const std::string &source, std::string *error);

// A reply kept for a client that asks later; copied to it line by line.
class BufferedReply : public Reply {
public:
    void out(const std::string &line) override;
    void err(const std::string &line) override;
    void progress(const std::string &, std::uint64_t, std::uint64_t, const std::string &) override {}
    bool connected() const override { return true; }
    // Sends what was kept to the reply and forgets it.
    void drain_to(Reply &reply);

private:
    std::mutex mu_;
    std::vector<std::pair<bool, std::string>> lines_;   // (error, text)
};

// A volume of the daemon: a disk or a partition of an image.
struct Volume {
    std::string name;                    // "sda", "sda1"
    std::string source;                  // what the store's manifests call it
    kern::dev_t dev = 0;
    std::uint64_t bytes = 0;
    std::string image;
    std::string freeze_mount;            // empty: no real file system to freeze

    std::mutex mu;
    // Under mu:
    std::string busy;                    // what runs on the volume ("" when nothing does)
    std::unique_ptr<zepagent::ProtectedVolume> protection;  // the snapshot driver's session
    bool tracked = false;                // the session has tracked every write since its last backup
    std::vector<std::uint8_t> also_changed;  // blocks the next backup must hold besides the tracked ones
    std::shared_ptr<HeldBackup> held;
    std::shared_ptr<LiveRestoreJob> restore;
};

// A backup whose snapshot stays for the caller until it is released (or the hold's time ran out):
// it runs on its own thread; the client that began it is told when the snapshot is held, the
// client that releases it how the backup ended.
class HeldBackup {
public:
    HeldBackup(Daemon &daemon, Volume &volume, bool full, std::chrono::seconds hold);
    ~HeldBackup();
    HeldBackup(const HeldBackup &) = delete;
    HeldBackup &operator=(const HeldBackup &) = delete;

    // Runs the backup; waits until its snapshot is held or it ended. The name of the snapshot
    // device, or nothing when the backup ended (its report in the reply).
    std::optional<std::string> start(Reply &reply);
    // Lets the snapshot go; waits for the backup's end and tells it: the exit status.
    int release(Reply &reply);
    std::string snapshot_name();
    // Whether the snapshot is still held (false once released or its hold ran out).
    bool holding();

private:
    void run();

    Daemon &daemon_;
    Volume &volume_;
    const bool full_;
    const std::chrono::seconds hold_;
    BufferedReply report_;
    std::thread thread_;

    std::mutex mu_;
    std::condition_variable cv_;
    kern::dev_t snapshot_dev_ = 0;
    std::string snapshot_name_;
    std::uint64_t copied_ = 0, to_copy_ = 0;   // the copy's progress
    bool gone_ = false;                  // the client that began it went away before the hold
    bool held_ = false;
    bool let_go_ = false;                // the hold ended: released or ran out
    bool release_asked_ = false;
    bool done_ = false;
    int status_ = 0;
};

// A live restore of a point onto a volume, from its take to the hand-over to the snapshot driver;
// a thread watches it and hands the volume over when the sweep is done.
class LiveRestoreJob {
public:
    LiveRestoreJob(Daemon &daemon, Volume &volume, zepagent::Manifest point);
    ~LiveRestoreJob();
    LiveRestoreJob(const LiveRestoreJob &) = delete;
    LiveRestoreJob &operator=(const LiveRestoreJob &) = delete;

    // Takes the restore (of every block, or, resuming, of what the saved state leaves): true once
    // the volume serves I/O under it.
    bool start(bool resume, Reply &reply);
    // Waits for the end (or for the client to go): the exit status, or -1 when the client went.
    int wait(Reply &reply);
    // Stops the restore early: its state saved for a later resume by the tool.
    void stop();

    bool done() const { return done_.load(); }
    // Percent of the volume's blocks restored.
    double percent() const;
    const zepagent::Manifest &point() const { return point_; }

private:
    bool attach_save_file(bool resume, std::uint64_t save_len, Reply &reply);
    void watch();
    void finish(int status, const std::string &line, bool error);

    Daemon &daemon_;
    Volume &volume_;
    const zepagent::Manifest point_;
    std::string save_file_;
    std::unique_ptr<kern::sim_disk> save_disk_;
    std::unique_ptr<zepagent::ProtectedVolume> tracking_;
    std::unique_ptr<zepagent::LiveRestore> restore_;
    std::chrono::steady_clock::time_point began_;
    std::thread watcher_;
    std::atomic<bool> stop_{false};

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> done_{false};
    int status_ = 0;
    std::string summary_;
    bool summary_error_ = false;
};

// The command socket: a thread accepting connections, a thread for each connection.
class ControlServer {
public:
    ControlServer(Daemon &daemon, int listen_fd);
    // Stops accepting, shuts every connection down and joins their threads.
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Binds and listens on path (mode 0600): the socket or -1 with *error.
    static int listen_on(const std::string &path, std::string *error);

private:
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void accept_loop();
    void serve(int fd);
    // Joins the threads of connections that ended (mu_ held).
    void reap_locked();

    Daemon &daemon_;
    const int listen_fd_;
    int wake_[2] = {-1, -1};             // a pipe that ends accept_loop
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<Connection> connections_;
    std::vector<int> open_fds_;
    bool stopping_ = false;
};

// The real file system mounted on a volume's export, frozen with the snapshot instant: what the
// freeze stand-in of the host is told to call (FIFREEZE / FITHAW on the mount point).
struct RealMount {
    std::string volume;
    std::string path;
    std::vector<std::string> own_paths;  // the store and the images: never frozen
    int frozen_fd = -1;                  // the mount point while frozen
};
const kern::super_operations *real_mount_operations();

}  // namespace zepd
