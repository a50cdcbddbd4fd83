// A volume protected by the snapshot driver, and the backup cycle of the agent on it.
//
// The agent holds two handles on the control device: the installing handle, which creates the
// driver's session for the volume (or attaches to the one that exists) and finally uninstalls
// it, and the worker handle, attached with init, which runs the snapshot commands and carries
// the data channel. Flow-control values go through a third handle opened only for that.
//
// One backup cycle: take a snapshot; a reader thread empties the driver's queue of preserved
// blocks into the agent's preserved-block store and answers the driver's data requests from it;
// the blocks the backup needs (all of them, or those of the driver's increment bitmap) are read
// from the snapshot device and written to the backup store; the snapshot is released with the
// backup's result. The chain is checked before an incremental backup is made: the driver's
// parent uuid (from the take and from the verify-info command) and its increment mode must
// match the last backup in the store, whose chain must be whole. When it does not, or when the
// caller says the driver may have missed writes, the backup is full, or, when the caller asks
// for it, a verified incremental: every block of the snapshot is read and its checksum compared
// with the volume's last backup's, and the blocks that differ are stored (full after all when
// there is no whole earlier backup of the volume to compare with).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backup_store.h"
#include "control.h"
#include "kern/types.h"
#include "preserved_store.h"
#include "zepctl/zepctl_def.h"

namespace zepagent {

struct AgentConfig {
    // Flow control of the driver (module-wide): writers wait while this many preserved blocks
    // are queued for the agent (0 leaves the driver's value); the anticipatory depth and the
    // minimal drain speed in MiB per minute (0 leaves them).
    std::int32_t queue_depth = 64;
    std::int32_t pre_queue_depth = 0;
    std::int32_t throughput_mib_per_min = 0;
    // Preserved blocks kept in memory before they spill to a file in spill_dir (default: the
    // store's directory).
    std::size_t preserved_memory = 64u << 20;
    std::string spill_dir;
    // Bytes per read of the snapshot device (a multiple of 65536).
    std::size_t read_chunk = 65536;
    // Name of the volume in the manifests.
    std::string name;
    // Flush every backup to stable storage before it counts as done.
    bool sync = false;
};

struct BackupOptions {
    bool force_full = false;
    // Take blocks the driver preserved straight from the agent's store instead of reading them
    // back through the snapshot device (which asks the agent for them).
    bool read_preserved_directly = true;
    // Runs right after the snapshot was taken, before anything is read.
    std::function<void(const zepctl::volinfo &)> after_take;
    // Blocks done / blocks to do; returning false cancels the backup (it then fails).
    Progress progress;
    // Runs once the blocks are copied (or the copy failed), right before the release.
    std::function<void()> before_release;
    // Gives the snapshot back with this result instead of the backup's own, once the copy
    // succeeded. A result other than RESULT_BACKUP_DONE abandons the backup (nothing is
    // committed), as an agent that gave up would.
    std::optional<std::int32_t> release_as;
    // Blocks changed that the driver's bitmap may not show (those written during a live restore
    // before the driver tracked the volume, or while no driver ran, as a saved tracking state
    // says): ORed into an incremental's changed blocks.
    std::vector<std::uint8_t> also_changed;
    // Not empty: the driver's changed blocks may miss writes, for this reason (the volume was
    // written past the driver), so they are not used.
    std::string untracked;
    // When the driver's changed blocks cannot be used: a verified incremental rather than a full
    // backup.
    bool compare_if_untracked = false;
    // Runs once the blocks are copied, before the backup is committed: what spoiled the backup
    // ("" when nothing did). A spoiled backup fails, nothing is committed and the driver's chain
    // restarts.
    std::function<std::string()> before_commit;
};

struct BackupReport {
    bool ok = false;
    std::string error;
    BackupKind kind = BackupKind::full;
    std::string full_reason;            // why the backup is full (empty for an incremental)
    bool verified = false;              // incremental by comparing every block's checksum
    std::string untracked_reason;       // verified: why the driver's changed blocks were not used
    Uuid uuid;                          // of the new backup (when ok)
    Uuid parent;                        // incremental: the backup it is relative to
    std::int32_t driver_mode = 0;       // volinfo.mode returned by the take
    std::int32_t release_result = 0;    // the result the snapshot was released with
    long release_ret = 0;               // the driver's answer to the release
    bool chain_restarted = false;       // released with RESULT_RESET: the next backup is full

    std::uint64_t volume_bytes = 0;
    std::uint64_t volume_blocks = 0;
    std::uint64_t changed_blocks = 0;   // incremental: blocks in the driver's bitmap, or that differ
    std::uint64_t blocks_stored = 0;
    std::uint64_t bytes_stored = 0;     // size of the backup's data file
    std::uint64_t bytes_read = 0;       // bytes read from the snapshot device
    std::uint64_t blocks_from_preserved = 0;  // blocks taken from the preserved-block store
    double seconds = 0;                 // the whole cycle
    double copy_seconds = 0;            // reading and storing the blocks

    // Data channel.
    std::uint64_t preserved_blocks = 0; // blocks the driver handed over
    std::uint64_t data_requests = 0;    // blocks the driver asked back
    std::uint64_t unanswered_requests = 0;
    std::uint64_t notices = 0;
    PreservedStore::Stats preserved;
};

class ProtectedVolume {
public:
    ProtectedVolume(kern::dev_t dev, BackupStore store, AgentConfig config = {});
    // Leaves the session running (change tracking goes on) unless close(true) was called.
    ~ProtectedVolume();
    ProtectedVolume(const ProtectedVolume &) = delete;
    ProtectedVolume &operator=(const ProtectedVolume &) = delete;

    // Installs the session (or attaches to the existing one), attaches the worker handle and
    // sets the flow-control values. 0 or a negative error (with error()).
    int open();
    // One backup cycle. An incremental goes on from the backup the driver's changes are relative
    // to when the store holds it (after a restore of an older point), else from the store's last.
    BackupReport backup(const BackupOptions &options = {});
    // Starts change tracking relative to the point `base` (a backup of the store the volume now
    // holds, as after a restore): a snapshot released at once as the backup `base`, so that
    // the next backup is an incremental on top of it. 0 or the driver's error (with error()).
    int start_tracking(const Uuid &base);
    // The blocks written since the last backup of the driver's chain, for a record that outlives
    // the session: a snapshot taken and given back as failed (which keeps its changes in the
    // chain), its parent uuid in *base and its increment bitmap in *changed. 0, -ENOENT when
    // the driver has no chain to go on from, or the driver's error (with error()).
    int pending_changes(Uuid *base, std::vector<std::uint8_t> *changed);
    // Detaches the worker; with uninstall the session (and its change tracking) ends too.
    void close(bool uninstall);

    bool is_open() const { return worker_.valid(); }
    kern::dev_t dev() const { return dev_; }
    const BackupStore &store() const { return store_; }
    const AgentConfig &config() const { return config_; }
    const std::string &error() const { return error_; }
    // Whether open() created the session (false: it attached to one that existed).
    bool installed_session() const { return installed_; }

    // Tests: make the data-channel reader of the running or next cycle stop reading.
    void hold_reader(bool on);

private:
    // The worker's handle with no snapshot of an earlier agent left on it: the handle, or
    // -EINVAL (not open) or -EBUSY (a snapshot in use) with error_.
    int idle_worker();

    kern::dev_t dev_;
    BackupStore store_;
    AgentConfig config_;
    Fd installer_;
    Fd worker_;
    bool installed_ = false;
    std::string error_;
    std::unique_ptr<PreservedStore> preserved_;
    std::mutex reader_mu_;
    ChannelReader *reader_ = nullptr;   // of the running cycle
    bool hold_ = false;
};

}  // namespace zepagent
