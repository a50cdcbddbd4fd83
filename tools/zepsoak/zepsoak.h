// zepsoak: what the parts of the soak run share. One memory disk with several partitions, each
// driven by its own thread through backup cycles of the snapshot driver, the restore driver's own
// snapshots and live restores of a point of its store; the figures of the run, its failures, and
// the gate that lets one partition reboot the host while no other partition is restoring.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup_store.h"
#include "agent/volume.h"
#include "agent/workload.h"
#include "kern/disk.h"

namespace zepsoak {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t SECTOR = 512;

// Partitions of the soak disk: block-aligned ones and one whose last block is a single sector.
const std::vector<kern::disk_partition> PARTITIONS = {{2048, 20480}, {22528, 16001}, {40960, 12288}};
constexpr kern::sector_t DISK_SECTORS = 55296;
constexpr int WRITER_THREADS = 2;          // per partition, between restores
constexpr int SNAPSHOT_READERS = 2;        // per snapshot
constexpr std::size_t MAX_READ = 256 * 1024;   // bytes of one read of a snapshot device
constexpr std::int32_t QUEUE_DEPTH = 16;   // preserved blocks queued before writers wait
constexpr int RESTORE_READERS = 2;         // users of a volume under live restore
constexpr int RESTORE_WRITERS = 2;
constexpr std::uint64_t SAVE_AREA_BYTES = 65536;   // per partition, on the save disk
constexpr kern::sector_t SAVE_DISK_SECTORS = 2048;

// How a live restore ended.
enum class Ending { sweep, release, reset, death, reboot };
constexpr int ENDINGS = 5;
const char *ending_name(Ending e);

struct Totals {
    std::atomic<std::uint64_t> cycles{0}, full{0}, incremental{0}, installs{0};
    std::atomic<std::uint64_t> released_done{0}, released_failed{0}, released_reset{0}, released_plain{0};
    std::atomic<std::uint64_t> snapshot_reads{0}, snapshot_bytes{0};
    std::atomic<std::uint64_t> restores{0}, restored_bytes{0};
    std::atomic<std::uint64_t> preserved_blocks{0}, data_requests{0};
    // Live restores.
    std::atomic<std::uint64_t> live_restores{0}, endings[ENDINGS]{}, resumes{0}, resumed_blocks{0};
    std::atomic<std::uint64_t> fetches{0}, demand_fetches{0}, saves{0};
    std::atomic<std::uint64_t> user_reads{0}, user_read_bytes{0}, user_writes{0}, user_write_bytes{0};
    std::atomic<std::uint64_t> handovers{0}, handover_retries{0}, backups_after_handover{0}, handover_bytes{0};
    // The restore driver's own snapshots, by mode.
    std::atomic<std::uint64_t> bmr_snapshots[4]{}, bmr_snapshot_reads{0}, bmr_snapshot_bytes{0};
    std::atomic<std::uint64_t> bmr_device_writes{0}, bmr_tracked_blocks{0}, bmr_tracking_ended{0};
    std::uint64_t status_reads = 0, memory_samples = 0, max_block_units = 0;
    std::uint64_t max_pages = 0, max_kmalloc_bytes = 0, max_vmalloc_bytes = 0;
};

// The checks that failed, with the end of the kernel log as it was at the first.
class Failures {
public:
    static constexpr std::size_t LOG_LINES = 60;

    void add(std::string what);
    std::size_t count() const;
    void print() const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> list_;
    std::size_t count_ = 0;
    std::string log_tail_;
};

// "" when equal, else where the first difference is.
std::string first_difference(const std::uint8_t *got, const std::uint8_t *want, std::size_t len, std::uint64_t base);

// Polls pred every half millisecond for at most `limit`: whether it held.
bool poll_until(const std::function<bool()> &pred, std::chrono::milliseconds limit);

// Readers of one snapshot device, checking every read against the oracle.
class SnapshotReaders {
public:
    // Every read checked counts in reads and bytes. With `only`, reads stay inside the blocks
    // whose bits it sets (a snapshot that keeps only those blocks' contents).
    SnapshotReaders(const std::string &volume, const Bytes &oracle, Failures &failures, std::atomic<std::uint64_t> &reads,
                    std::atomic<std::uint64_t> &bytes, std::vector<std::uint64_t> only = {});
    ~SnapshotReaders();
    void start(kern::dev_t dev, int count, std::uint64_t seed);
    void stop();

private:
    void run(kern::dev_t dev, std::uint64_t seed);
    // A range of sectors to read: [*first, *first + *count).
    void draw(zepagent::FastRandom &rnd, std::uint64_t *first, std::uint64_t *count) const;

    const std::string &volume_;
    const Bytes &oracle_;
    const std::vector<std::uint64_t> only_;
    Failures &failures_;
    std::atomic<std::uint64_t> &reads_, &bytes_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Restores in force on the host, and the reboot that asks the agent of each to end it. A reboot
// waits until every partition with a restore in force has stopped its users and saved its
// bitmaps (quiesced: the users would see their restore end under them, which no oracle can
// follow); partitions with a restore in force look at rebooting() while they wait for it.
class RestoreGate {
public:
    // Waits (at most `limit`) while a reboot is under way; false when it did not end in time.
    bool enter(std::chrono::milliseconds limit);
    void leave();
    bool rebooting() const { return rebooting_.load(); }
    // The caller's restore is in force and quiesced: joins the reboot under way, or runs the
    // reboot notifiers once every other restore in force is quiesced too. False when that did
    // not happen within `limit`.
    bool reboot(std::chrono::milliseconds limit);

    // Hand-overs begun and ended: one gives the restore driver's hooks on the disk's queue away,
    // and with them the tracking of every volume of the disk. None overlapped a stretch from an
    // ended() read to a later begun() read when the two are equal. A hand-over is refused while
    // a restore or a snapshot of the restore driver is in force on any volume of the disk, so
    // none begins while one waits (at most `limit`: false when it did not end in time).
    void handover_begins() { handovers_begun_.fetch_add(1); }
    void handover_ends() { handovers_ended_.fetch_add(1); }
    std::uint64_t handovers_begun() const { return handovers_begun_.load(); }
    std::uint64_t handovers_ended() const { return handovers_ended_.load(); }
    bool wait_handovers(std::chrono::milliseconds limit) const;

private:
    std::atomic<std::uint64_t> handovers_begun_{0}, handovers_ended_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    int in_force_ = 0;
    int quiesced_ = 0;
    std::uint64_t reboots_ = 0;
    std::atomic<bool> rebooting_{false};
};

// What a partition's thread is given by the run.
struct PartitionContext {
    kern::sim_disk &disk;
    kern::sim_disk &save_disk;
    const fs::path &dir;
    Totals &totals;
    Failures &failures;
    RestoreGate &gate;
};

// A committed backup of the partition with the volume's exact contents at its snapshot instant.
struct Point {
    zepagent::Uuid uuid;
    Bytes image;
};

class BmrSnapshots;

// One partition: its writers and its agents, in turns: backup cycles of the snapshot driver, a
// snapshot of the restore driver, a live restore of a point of its store.
class PartitionSoak {
public:
    PartitionSoak(const PartitionContext &ctx, int partno, std::uint64_t seed);
    ~PartitionSoak();

    bool setup();
    void run_until(steady::time_point deadline);
    void finish();

    std::uint64_t writes() const { return writers_->writes(); }
    std::uint64_t bytes_written() const { return writers_->bytes_written(); }

private:
    struct CyclePlan {
        bool reinstall = false;
        bool force_full = false;
        bool read_preserved_directly = true;
        std::optional<std::int32_t> release_as;
    };

    bool fail(const std::string &what);
    kern::dev_t dev() const { return ctx_.disk.devt(partno_); }
    zepagent::AgentConfig agent_config() const;
    bool install();
    CyclePlan draw_plan();
    void backup_cycle(const CyclePlan &plan);
    void check_cycle(const CyclePlan &plan, const zepagent::BackupReport &r, const Bytes &oracle);
    void count_release(std::int32_t result);
    bool check_restore(const std::string &cycle, const zepagent::BackupReport &r, const Bytes &oracle);
    void keep_point(const zepagent::Uuid &uuid, const Bytes &image);

    // The restore driver's own snapshot (zepsoak_bmrsnap.cpp).
    void bmr_snapshot_cycle();
    bool check_bmr_device(const std::string &what, kern::dev_t snap, bool writable, const Bytes &oracle,
                          const std::vector<std::uint64_t> &only);
    bool check_bmr_tracking(const std::string &what, const Bytes &oracle, const std::vector<std::uint8_t> &changed);
    void drop_bmr_snapshots();

    // A live restore (zepsoak_live.cpp).
    void live_restore_episode(Ending planned);

    const PartitionContext ctx_;
    const int partno_;
    const std::string name_;
    const fs::path dir_;
    const std::uint64_t offset_, length_;
    zepagent::FastRandom rnd_;
    std::unique_ptr<zepagent::Workload> writers_;
    std::unique_ptr<zepagent::ProtectedVolume> volume_;
    std::unique_ptr<BmrSnapshots> bmr_;
    Bytes bmr_oracle_;              // the volume at the last snapshot of the restore driver's tracking
    std::uint64_t bmr_released_ = 0;   // hand-overs ended before that snapshot was released
    std::uint64_t bmr_mode_ = 0;
    std::vector<Point> points_;   // the last few committed backups, newest last
    bool expect_full_ = true;
    std::uint64_t cycles_ = 0;
    std::uint64_t turn_ = 0;
};

}  // namespace zepsoak
