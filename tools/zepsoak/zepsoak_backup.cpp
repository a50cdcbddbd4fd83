// zepsoak: a partition's turns, and its backup cycles through the snapshot driver.
//
// A cycle: the partition's writers stand still while the snapshot is taken and its contents at
// that instant are copied aside (the oracle); the writers go on; readers of the snapshot device
// check every byte they read against the oracle while the agent copies the backup (preserved
// blocks come through the data channel and, for some cycles, are read back through the snapshot
// device so the driver asks the agent for them); the snapshot is released with a result drawn
// from every kind the driver takes (done, failed, reset and plain values); every backup made is
// restored and compared with its oracle, and its kind (full or incremental) is checked against
// what the chain allows. Now and then the agent uninstalls its session and installs a new one.
#include <fstream>
#include <iterator>

#include "kern/blkdev.h"
#include "zepsoak_bmrsnap.h"
#include "zepctl/zepctl_def.h"
#include "zepsoak.h"

namespace zepsoak {

using namespace zepagent;

namespace {

constexpr std::size_t POINTS_KEPT = 3;

}  // namespace

PartitionSoak::PartitionSoak(const PartitionContext &ctx, int partno, std::uint64_t seed)
    : ctx_(ctx), partno_(partno), name_("sda" + std::to_string(partno)), dir_(ctx.dir / name_),
      offset_(PARTITIONS[static_cast<std::size_t>(partno - 1)].start * SECTOR),
      length_(PARTITIONS[static_cast<std::size_t>(partno - 1)].nr_sects * SECTOR), rnd_(seed)
{
    WorkloadConfig wc;
    wc.dev = dev();
    wc.volume_bytes = length_;
    wc.threads = WRITER_THREADS;
    wc.max_io = 131072;
    wc.pause_us = 200;
    wc.seed = seed * 31 + 7;
    writers_ = std::make_unique<Workload>(wc);
}

PartitionSoak::~PartitionSoak() = default;

bool PartitionSoak::setup()
{
    if (!fill_mixed(ctx_.disk, offset_, length_, rnd_.next()))
        return fail("cannot fill the partition");
    writers_->start();
    return install();
}

// Turns of six: backup cycles with two snapshots of the restore driver between them (the second
// checks the tracking since the first), and a live restore of one of the last points (each
// partition goes through the endings in its own order).
void PartitionSoak::run_until(steady::time_point deadline)
{
    std::uint64_t restores = static_cast<std::uint64_t>(partno_);
    while (steady::now() < deadline && volume_) {
        const std::uint64_t turn = turn_++ % 6;
        if (turn == 1 || turn == 3) {
            bmr_snapshot_cycle();
        } else if (turn == 5 && !points_.empty()) {
            live_restore_episode(static_cast<Ending>(restores++ % ENDINGS));
        } else {
            backup_cycle(draw_plan());
        }
    }
    drop_bmr_snapshots();   // from the thread that attached
}

void PartitionSoak::finish()
{
    writers_->stop();
    if (writers_->errors())
        fail(std::to_string(writers_->errors()) + " writes failed");
    if (volume_)
        volume_->close(true);
    volume_.reset();
}

bool PartitionSoak::fail(const std::string &what)
{
    ctx_.failures.add(name_ + ": " + what);
    return false;
}

AgentConfig PartitionSoak::agent_config() const
{
    AgentConfig config;
    config.name = name_;
    config.queue_depth = QUEUE_DEPTH;
    config.preserved_memory = 2u << 20;   // the rest spills to a file
    config.read_chunk = 65536u << (cycles_ % 2);
    return config;
}

bool PartitionSoak::install()
{
    std::error_code ec;
    fs::remove_all(dir_, ec);
    points_.clear();
    volume_ = std::make_unique<ProtectedVolume>(dev(), BackupStore(dir_), agent_config());
    if (volume_->open() != 0) {
        fail("cannot protect the volume: " + volume_->error());
        volume_.reset();
        return false;
    }
    ctx_.totals.installs.fetch_add(1);
    expect_full_ = true;
    return true;
}

PartitionSoak::CyclePlan PartitionSoak::draw_plan()
{
    CyclePlan p;
    p.reinstall = rnd_.below(12) == 0;
    p.force_full = rnd_.below(16) == 0;
    p.read_preserved_directly = rnd_.below(2) == 0;
    static const std::int32_t plain[] = {2, 7, 100, -9};
    const std::uint64_t r = rnd_.below(100);
    if (r < 12)
        p.release_as = zepctl::RESULT_BACKUP_FAILED;
    else if (r < 20)
        p.release_as = zepctl::RESULT_RESET;
    else if (r < 30)
        p.release_as = plain[rnd_.below(4)];
    return p;
}

void PartitionSoak::backup_cycle(const CyclePlan &plan)
{
    if (plan.reinstall) {
        volume_->close(true);
        if (!install())
            return;
    }
    writers_->pause();
    Bytes oracle(length_);
    if (!ctx_.disk.read_raw(offset_, oracle.data(), oracle.size())) {
        writers_->resume();
        fail("cannot capture the volume");
        return;
    }
    SnapshotReaders readers(name_, oracle, ctx_.failures, ctx_.totals.snapshot_reads, ctx_.totals.snapshot_bytes);
    bool resumed = false;
    BackupOptions options;
    options.force_full = plan.force_full;
    options.read_preserved_directly = plan.read_preserved_directly;
    options.release_as = plan.release_as;
    options.after_take = [&](const zepctl::volinfo &vi) {
        writers_->resume();
        resumed = true;
        readers.start(kern::MKDEV(vi.zepssbd_major, vi.zepssbd_minor), SNAPSHOT_READERS, rnd_.next());
    };
    options.before_release = [&] { readers.stop(); };
    const BackupReport r = volume_->backup(options);
    if (!resumed)
        writers_->resume();
    ctx_.totals.cycles.fetch_add(1);
    ctx_.totals.preserved_blocks.fetch_add(r.preserved_blocks);
    ctx_.totals.data_requests.fetch_add(r.data_requests);
    check_cycle(plan, r, oracle);
}

void PartitionSoak::check_cycle(const CyclePlan &plan, const BackupReport &r, const Bytes &oracle)
{
    const std::string cycle = "cycle " + std::to_string(++cycles_) + ": ";
    const bool abandon = plan.release_as.has_value();
    if (!abandon && !r.ok) {
        fail(cycle + "backup failed: " + r.error);
        return;
    }
    if (abandon && (r.ok || r.error.rfind("abandoned", 0) != 0)) {
        fail(cycle + "backup to abandon ended otherwise: " + (r.ok ? "committed" : r.error));
        return;
    }
    if (r.release_ret != 0) {
        fail(cycle + "the driver refused the release with result " + std::to_string(r.release_result) + ": " +
             std::to_string(r.release_ret));
        return;
    }
    const bool want_full = expect_full_ || plan.force_full;
    if ((r.kind == BackupKind::full) != want_full) {
        fail(cycle + std::string("expected a ") + (want_full ? "full" : "incremental") + " backup, got " +
             kind_name(r.kind) + (r.full_reason.empty() ? "" : " (" + r.full_reason + ")"));
        return;
    }
    (r.kind == BackupKind::full ? ctx_.totals.full : ctx_.totals.incremental).fetch_add(1);
    count_release(plan.release_as.value_or(zepctl::RESULT_BACKUP_DONE));
    // A done release continues the chain from this backup; a reset restarts it; a failed or
    // plain release keeps the changes for the next incremental of the same chain.
    if (!abandon)
        expect_full_ = false;
    else if (*plan.release_as == zepctl::RESULT_RESET)
        expect_full_ = true;
    if (r.ok && check_restore(cycle, r, oracle))
        keep_point(r.uuid, oracle);
}

void PartitionSoak::count_release(std::int32_t result)
{
    switch (result) {
    case zepctl::RESULT_BACKUP_DONE: ctx_.totals.released_done.fetch_add(1); break;
    case zepctl::RESULT_BACKUP_FAILED: ctx_.totals.released_failed.fetch_add(1); break;
    case zepctl::RESULT_RESET: ctx_.totals.released_reset.fetch_add(1); break;
    default: ctx_.totals.released_plain.fetch_add(1); break;
    }
}

bool PartitionSoak::check_restore(const std::string &cycle, const BackupReport &r, const Bytes &oracle)
{
    const fs::path image = dir_.parent_path() / (name_ + "-restored.img");   // beside the store
    const RestoreResult rr = volume_->store().restore(r.uuid, image);
    if (!rr.ok)
        return fail(cycle + "restore failed: " + rr.error);
    std::ifstream in(image, std::ios::binary);
    const Bytes restored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    fs::remove(image, ec);
    if (restored.size() != oracle.size())
        return fail(cycle + "restored " + std::to_string(restored.size()) + " bytes of " + std::to_string(oracle.size()));
    const std::string diff = first_difference(restored.data(), oracle.data(), oracle.size(), 0);
    if (!diff.empty())
        return fail(cycle + std::string("restored ") + kind_name(r.kind) +
                    " backup differs from the volume at the snapshot instant: " + diff);
    ctx_.totals.restores.fetch_add(1);
    ctx_.totals.restored_bytes.fetch_add(oracle.size());
    return true;
}

void PartitionSoak::keep_point(const Uuid &uuid, const Bytes &image)
{
    points_.push_back(Point{uuid, image});
    if (points_.size() > POINTS_KEPT)
        points_.erase(points_.begin());
}

}  // namespace zepsoak
