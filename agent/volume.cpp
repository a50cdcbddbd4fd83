#include "volume.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "bitmap.h"
#include "kern/blkdev.h"
#include "kern/err.h"

namespace zepagent {

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The driver's switch that serves snapshots is module-wide: when it stops serving (an agent that
// did not read for 30 s, or drained too slowly), writes to every volume that has a snapshot may
// pass unpreserved, and only a new set of flow-control values turns it back on. So whoever turns
// it back on must treat every snapshot cycle that was open meanwhile as broken. The agents of
// this process coordinate here: a cycle remembers the epoch it started in, turning the service
// on starts a new epoch, and new flow-control values wait until no cycle is open unless the
// service is known to be stopped.
class ServiceMonitor {
public:
    static ServiceMonitor &get()
    {
        static ServiceMonitor m;
        return m;
    }

    std::uint64_t epoch() const { return epoch_.load(); }

    // A snapshot read failed: the service may have been stopped.
    void note_stop()
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_seen_ = true;
    }

    // New flow-control values: set now when no cycle is open, else when the next cycle starts
    // with none open. 0 or the driver's error.
    int set_values(const AgentConfig &c)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (active_ == 0)
            return apply_locked(c);
        pending_ = c;
        return 0;
    }

    // A cycle starts: turns the service back on if a stop was seen (or sets values that wait)
    // and returns the cycle's epoch in *epoch. 0 or the driver's error.
    int begin_cycle(const AgentConfig &c, std::uint64_t *epoch)
    {
        std::lock_guard<std::mutex> lock(mu_);
        int ret = 0;
        if (stop_seen_ || (pending_ && active_ == 0))
            ret = apply_locked(pending_ ? *pending_ : c);
        if (ret == 0)
            ++active_;
        *epoch = epoch_.load();
        return ret;
    }

    void end_cycle()
    {
        std::lock_guard<std::mutex> lock(mu_);
        --active_;
    }

private:
    int apply_locked(const AgentConfig &c)
    {
        const int ret = set_flow_control(c.queue_depth, c.pre_queue_depth, c.throughput_mib_per_min);
        if (ret == 0) {
            stop_seen_ = false;
            pending_.reset();
            epoch_.fetch_add(1);
        }
        return ret;
    }

    std::mutex mu_;
    bool stop_seen_ = false;
    int active_ = 0;
    std::optional<AgentConfig> pending_;
    std::atomic<std::uint64_t> epoch_{0};
};

Uuid uuid_of(const std::uint8_t bytes[16])
{
    Uuid u;
    std::memcpy(u.bytes.data(), bytes, 16);
    return u;
}

// Reads from an open snapshot device: 0 or the block layer's error.
int read_device(kern::block_device *bdev, std::uint64_t byte_pos, std::uint8_t *buf, std::size_t len)
{
    return kern::blkdev_rw_sync(bdev, kern::REQ_OP_READ, byte_pos >> 9, buf, len);
}

// ------------------------------------------------------------------------------------------------
// The steps of a backup cycle
// ------------------------------------------------------------------------------------------------

// A snapshot an earlier agent never released (it died) still has blocks queued for its own
// instant: give it back as failed, which keeps its changes in the chain and frees its queue,
// before this cycle's reader starts, so none of those blocks enters this cycle's store. false
// with *error when a snapshot of the volume is in use.
bool give_back_leftover(int fd, std::string *error)
{
    zepctl::volinfo leftover{};
    const long exists = is_snapshot_exist(fd, &leftover);
    if (exists == -EBUSY) {
        *error = "a snapshot of the volume exists and is in use";
        return false;
    }
    if (exists == -EEXIST)
        release_snapshot(fd, zepctl::RESULT_BACKUP_FAILED);
    return true;
}

// Takes the snapshot (read-only snapshot device) into *vi and notes its geometry: false with
// r.error when the driver refuses.
bool take_for_backup(int fd, const std::optional<Manifest> &last, const BackupOptions &options, zepctl::volinfo *vi,
                     BackupReport &r)
{
    vi->mode = 1;
    vi->volume_len = last ? static_cast<std::int64_t>(last->volume_length) : 0;
    const long ret = take_snapshot(fd, vi);
    if (ret != 0) {
        r.error = ret == -EBUSY ? "a snapshot of the volume exists and is in use" : "taking the snapshot failed: " + error_text(ret);
        return false;
    }
    if (options.after_take)
        options.after_take(*vi);
    r.driver_mode = vi->mode;
    r.volume_bytes = static_cast<std::uint64_t>(vi->volume_len);
    r.volume_blocks = blocks_of(r.volume_bytes);
    return true;
}

// The newest backup of the volume (by its name in the manifests), or none.
std::optional<Manifest> latest_of(const BackupStore &store, const std::string &source)
{
    const std::vector<Manifest> all = store.list();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->source == source)
            return *it;
    return std::nullopt;
}

// The backup the driver's changes go on from when the store holds it, else the volume's newest:
// the take names its length, so that the driver goes on with its chain.
std::optional<Manifest> chain_base(int fd, const BackupStore &store, const std::string &source)
{
    zepctl::volinfo chain{};
    std::optional<Manifest> base;
    if (get_verify_info(fd, &chain) == 0)
        base = store.find(uuid_of(chain.uuid));
    return base ? base : latest_of(store, source);
}

// Is the driver's chain the store's chain? Why the driver's changes cannot be used, or "" when
// the backup can go on from `last` with the driver's increment bitmap read into *changed.
std::string untracked_reason(int fd, const BackupStore &store, const BackupOptions &options,
                             const std::optional<Manifest> &last, const zepctl::volinfo &vi, const BackupReport &r,
                             const ChannelReader &reader, std::vector<std::uint8_t> *changed)
{
    zepctl::volinfo verify{};
    const long vret = get_verify_info(fd, &verify);
    const Uuid driver_parent = uuid_of(vi.uuid);
    std::string reason, chain_error;
    if (!options.untracked.empty())
        reason = options.untracked;
    else if (!last)
        reason = "no earlier backup of the volume in the store";
    else if (vi.mode != zepctl::VOLMODE_INCREMENT)
        reason = "the driver has no changed blocks to go on from (new, reset or reinstalled session)";
    else if (vret != 0)
        reason = "the driver gives no verify information (" + error_text(static_cast<int>(vret)) + ")";
    else if (driver_parent != last->uuid || uuid_of(verify.uuid) != last->uuid)
        reason = "broken chain: the driver's changes are relative to " + driver_parent.hex() +
                 ", the store's last backup is " + last->uuid.hex();
    else if (r.volume_bytes != last->volume_length || vi.start_pos != last->volume_start ||
             static_cast<std::uint64_t>(verify.volume_len) != last->volume_length ||
             verify.start_pos != last->volume_start)
        reason = "the volume's geometry changed";
    else if (reader.saw_reset())
        reason = "the driver reset the session";
    else if (store.chain(last->uuid, &chain_error).empty())
        reason = "the chain of the last backup is broken: " + chain_error;

    if (reason.empty()) {
        changed->assign(vi.bitmap_len, 0);
        const long bret = get_increment_bitmap(fd, *changed);
        if (bret != 0)
            reason = "the driver's increment bitmap cannot be read (" + error_text(static_cast<int>(bret)) + ")";
    }
    return reason;
}

// What a verified incremental compares with: the volume's newest backup, when it has the
// volume's geometry and its chain is whole, with the checksum of every block of its point in
// time in *sums. None with *why otherwise.
std::optional<Manifest> compare_base(const BackupStore &store, const std::string &source, const BackupReport &r,
                                     std::uint64_t volume_start, std::vector<std::uint64_t> *sums, std::string *why)
{
    std::optional<Manifest> base = latest_of(store, source);
    std::string err;
    if (!base)
        *why = "no earlier backup of the volume in the store";
    else if (base->volume_length != r.volume_bytes || base->volume_start != volume_start)
        *why = "the volume's geometry changed since its last backup " + base->uuid.hex();
    else if (!store.point_checksums(base->uuid, sums, &err))
        *why = "the chain of the volume's last backup is broken, a new one starts: " + err;
    else
        return base;
    return std::nullopt;
}

// A full, a tracked incremental (from the driver's changes) or a verified incremental backup.
// For a verified one *base_sums gets the checksums of the point in time it compares with.
void choose_kind(int fd, const BackupOptions &options, const BackupStore &store, const std::string &source,
                 const zepctl::volinfo &vi, const ChannelReader &reader, BackupReport &r,
                 std::vector<std::uint8_t> *changed, std::vector<std::uint64_t> *base_sums)
{
    std::optional<Manifest> last = store.find(uuid_of(vi.uuid));
    if (!last)
        last = latest_of(store, source);
    r.kind = BackupKind::full;
    if (options.force_full) {
        r.full_reason = "requested";
        return;
    }
    const std::string reason = untracked_reason(fd, store, options, last, vi, r, reader, changed);
    if (reason.empty()) {
        r.kind = BackupKind::incremental;
        r.parent = last->uuid;
        for (std::size_t i = 0; i < changed->size() && i < options.also_changed.size(); ++i)
            (*changed)[i] |= options.also_changed[i];
        r.changed_blocks = bit_count(*changed, r.volume_blocks);
        return;
    }
    if (!options.compare_if_untracked) {
        r.full_reason = reason;
        return;
    }
    const auto base = compare_base(store, source, r, vi.start_pos, base_sums, &r.full_reason);
    if (base) {
        r.kind = BackupKind::incremental;
        r.verified = true;
        r.untracked_reason = reason;
        r.parent = base->uuid;
    }
}

// How the copy of a snapshot went.
struct CopyOutcome {
    std::string error;
    bool snapshot_broken = false;   // the snapshot stopped being valid: the chain must restart
};

// Reads the blocks the writer needs from the open snapshot device, a run of consecutive blocks
// per read, or block by block from the preserved-block store when the options say so.
void copy_blocks(kern::block_device *bdev, BackupWriter &writer, const PreservedStore &preserved,
                 const BackupOptions &options, std::size_t read_chunk, BackupReport &r, CopyOutcome &out)
{
    std::string &error = out.error;
    const std::vector<std::uint64_t> &blocks = writer.blocks();
    const std::size_t per_read = read_chunk / BLOCK_SIZE;
    std::vector<std::uint8_t> buf(read_chunk);
    std::size_t i = 0;
    while (i < blocks.size() && error.empty()) {
        const std::uint64_t first = blocks[i];
        if (options.read_preserved_directly && preserved.get(first * BLOCK_SIZE, buf.data())) {
            ++r.blocks_from_preserved;
            if (!writer.add_block(first, buf.data()))
                error = "writing the backup failed";
            ++i;
        } else {
            // A run of consecutive blocks, one read of the snapshot device.
            std::size_t n = 1;
            while (n < per_read && i + n < blocks.size() && blocks[i + n] == first + n &&
                   !(options.read_preserved_directly && preserved.contains((first + n) * BLOCK_SIZE)))
                ++n;
            const std::uint64_t pos = first * BLOCK_SIZE;
            const std::size_t len =
                static_cast<std::size_t>(std::min<std::uint64_t>(n * BLOCK_SIZE, r.volume_bytes - pos));
            const std::size_t len512 = (len + 511) / 512 * 512;
            const int e = read_device(bdev, pos, buf.data(), len512);
            if (e != 0) {
                error = "reading the snapshot failed at byte " + std::to_string(pos) + ": " + error_text(e);
                out.snapshot_broken = true;
                break;
            }
            r.bytes_read += len512;
            for (std::size_t k = 0; k < n && error.empty(); ++k)
                if (!writer.add_block(first + k, buf.data() + k * BLOCK_SIZE))
                    error = "writing the backup failed";
            i += n;
        }
        if (error.empty() && options.progress && !options.progress(i, blocks.size()))
            error = "cancelled";
    }
    // The snapshot must still be served after the last block: a stop of the service that came
    // after the last read would otherwise go unseen.
    if (error.empty()) {
        std::uint8_t probe[512];
        if (read_device(bdev, 0, probe, sizeof(probe)) != 0) {
            error = "the snapshot stopped being served";
            out.snapshot_broken = true;
        }
    }
}

// A verified incremental: reads every block of the open snapshot device, a run of blocks per
// read, and marks in *changed those whose checksum is not the one in base_sums (the point in time
// the backup goes on from).
void compare_blocks(kern::block_device *bdev, const std::vector<std::uint64_t> &base_sums, const BackupOptions &options,
                    std::size_t read_chunk, BackupReport &r, std::vector<std::uint8_t> *changed, CopyOutcome &out)
{
    changed->assign(bitmap_bytes(r.volume_blocks), 0);
    std::vector<std::uint8_t> buf(read_chunk);
    for (std::uint64_t first = 0; first < r.volume_blocks; first += read_chunk / BLOCK_SIZE) {
        const std::uint64_t pos = first * BLOCK_SIZE;
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(read_chunk, r.volume_bytes - pos));
        const std::size_t len512 = (len + 511) / 512 * 512;
        const int e = read_device(bdev, pos, buf.data(), len512);
        if (e != 0) {
            out.error = "reading the snapshot failed at byte " + std::to_string(pos) + " (" + error_text(e) + ")";
            out.snapshot_broken = true;
            return;
        }
        r.bytes_read += len512;
        for (std::size_t off = 0; off < len; off += BLOCK_SIZE) {
            const std::uint64_t k = first + off / BLOCK_SIZE;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_SIZE, len - off));
            if (k >= base_sums.size() || block_checksum(buf.data() + off, n) != base_sums[k])
                bit_set(*changed, k);
        }
        const std::uint64_t done = std::min<std::uint64_t>(first + read_chunk / BLOCK_SIZE, r.volume_blocks);
        if (options.progress && !options.progress(done, r.volume_blocks)) {
            out.error = "cancelled";
            return;
        }
    }
    r.changed_blocks = bit_count(*changed, r.volume_blocks);
}

// Copies the blocks the backup needs from the snapshot into a new backup of the store (for a
// verified incremental, once the comparison found them): the writer of that backup (null when
// none could be started), with how the copy went in `out`.
std::unique_ptr<BackupWriter> copy_snapshot(const BackupStore &store, const AgentConfig &config,
                                            const PreservedStore &preserved, const BackupOptions &options,
                                            const zepctl::volinfo &vi, const std::vector<std::uint64_t> &base_sums,
                                            std::vector<std::uint8_t> &changed, BackupReport &r, CopyOutcome &out)
{
    kern::block_device *bdev =
        kern::blkdev_get_by_dev(kern::MKDEV(vi.zepssbd_major, vi.zepssbd_minor), kern::FMODE_READ, nullptr);
    if (kern::IS_ERR_OR_NULL(bdev)) {
        out.error = "cannot open the snapshot device: " + error_text(static_cast<int>(kern::PTR_ERR(bdev)));
        out.snapshot_broken = true;
        return nullptr;
    }
    const auto tc = clock_type::now();
    if (r.verified)
        compare_blocks(bdev, base_sums, options, config.read_chunk, r, &changed, out);
    std::unique_ptr<BackupWriter> writer;
    if (out.error.empty()) {
        std::string werr;
        writer = store.begin(r.kind, r.parent, r.volume_bytes, vi.start_pos, changed, config.name, config.sync, &werr);
        if (!writer)
            out.error = werr;
    }
    if (writer)
        copy_blocks(bdev, *writer, preserved, options, config.read_chunk, r, out);
    kern::blkdev_put(bdev, kern::FMODE_READ);
    r.copy_seconds = seconds_since(tc);
    return writer;
}

// What can spoil a copy that read well: the driver stopped serving snapshots meanwhile, or the
// agent lost preserved blocks the snapshot needed.
void check_copy(ServiceMonitor &monitor, std::uint64_t epoch, const ChannelReader &reader, CopyOutcome &out)
{
    if (out.snapshot_broken)
        monitor.note_stop();
    if (out.error.empty() && monitor.epoch() != epoch) {
        out.error = "the driver's snapshot service was restarted during the backup";
        out.snapshot_broken = true;
    }
    if (out.error.empty() && (reader.unanswered() || reader.store_failed())) {
        out.error = "the agent could not keep every preserved block";
        out.snapshot_broken = true;
    }
}

// Makes the backup visible in the store, or drops it when the cycle failed or the caller's last
// check finds it spoiled (the driver's chain then restarts: it missed writes).
void commit_backup(std::unique_ptr<BackupWriter> writer, const BackupOptions &options, BackupReport &r, CopyOutcome &out)
{
    if (out.error.empty() && options.before_commit) {
        out.error = options.before_commit();
        out.snapshot_broken = !out.error.empty();
    }
    if (out.error.empty()) {
        std::string cerr;
        if (writer->commit(&cerr)) {
            r.uuid = writer->uuid();
            r.blocks_stored = writer->manifest().stored_blocks;
            r.bytes_stored = writer->manifest().data_bytes;
        } else {
            out.error = cerr;
        }
    }
    writer.reset();
}

// Releases the snapshot with the cycle's result. A snapshot that stopped being valid may have
// let writes through unmarked, so its changes cannot be carried forward: the session starts a
// new chain.
void release_with_result(int fd, const BackupOptions &options, bool abandoned, const CopyOutcome &out, BackupReport &r)
{
    if (options.before_release)
        options.before_release();
    std::int32_t result;
    Uuid uuid;
    if (abandoned) {
        result = *options.release_as;
    } else if (out.error.empty()) {
        result = zepctl::RESULT_BACKUP_DONE;
        uuid = r.uuid;
    } else {
        result = out.snapshot_broken ? zepctl::RESULT_RESET : zepctl::RESULT_BACKUP_FAILED;
    }
    r.release_result = result;
    r.release_ret = release_snapshot(fd, result, uuid);
    if (r.release_ret != 0 && result != zepctl::RESULT_RESET) {
        // The driver could not carry this cycle into its chain (the snapshot was dropped under
        // us): restart the chain rather than let the next incremental miss blocks.
        release_snapshot(fd, zepctl::RESULT_RESET);
        r.release_result = zepctl::RESULT_RESET;
    }
    r.chain_restarted = r.release_result == zepctl::RESULT_RESET;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The protected volume
// ------------------------------------------------------------------------------------------------

ProtectedVolume::ProtectedVolume(kern::dev_t dev, BackupStore store, AgentConfig config)
    : dev_(dev), store_(std::move(store)), config_(std::move(config))
{
    if (config_.name.empty())
        config_.name = "dev " + std::to_string(kern::MAJOR(dev)) + ":" + std::to_string(kern::MINOR(dev));
    if (config_.spill_dir.empty())
        config_.spill_dir = store_.dir().string();
    if (config_.read_chunk < BLOCK_SIZE || config_.read_chunk % BLOCK_SIZE)
        config_.read_chunk = BLOCK_SIZE;
    preserved_ = std::make_unique<PreservedStore>(config_.preserved_memory, config_.spill_dir);
}

ProtectedVolume::~ProtectedVolume() { close(false); }

int ProtectedVolume::open()
{
    if (worker_.valid())
        return 0;
    int err = 0;
    installer_ = open_control(&err);
    if (!installer_.valid()) {
        error_ = "cannot open the control device: " + error_text(err);
        return err;
    }
    long ret = install_dev(installer_.get(), dev_);
    if (ret != 0 && ret != -EEXIST) {
        error_ = "install failed: " + error_text(ret);
        installer_.reset();
        return ret < 0 ? static_cast<int>(ret) : -EIO;
    }
    installed_ = ret == 0;   // -17: the volume had a session, and this handle is attached to it

    worker_ = open_control(&err);
    if (!worker_.valid()) {
        error_ = "cannot open the control device: " + error_text(err);
        installer_.reset();
        return err;
    }
    ret = init_dev(worker_.get(), dev_);
    if (ret != 0) {
        error_ = ret == -EEXIST ? "another worker is attached to the volume's session"
                                : "attaching the worker failed: " + error_text(ret);
        worker_.reset();
        installer_.reset();
        return static_cast<int>(ret);
    }
    ret = ServiceMonitor::get().set_values(config_);
    if (ret != 0) {
        error_ = "setting the flow-control values failed: " + error_text(ret);
        close(false);
        return static_cast<int>(ret);
    }
    return 0;
}

void ProtectedVolume::close(bool uninstall)
{
    if (worker_.valid()) {
        exit_dev(worker_.get());
        worker_.reset();
    }
    if (installer_.valid()) {
        if (uninstall)
            uninstall_dev(installer_.get());
        installer_.reset();
    }
}

int ProtectedVolume::idle_worker()
{
    if (!worker_.valid()) {
        error_ = "the volume is not open";
        return -EINVAL;
    }
    return give_back_leftover(worker_.get(), &error_) ? worker_.get() : -EBUSY;
}

int ProtectedVolume::start_tracking(const Uuid &base)
{
    const int fd = idle_worker();
    if (fd < 0)
        return fd;
    // An ordinary snapshot, given back at once (a tracking-only take would leave the session
    // without snapshot devices for good), with a reader on the data channel meanwhile: writes
    // in between preserve their blocks, and the release waits for the channel.
    ChannelReader reader(fd, *preserved_);
    reader.start();
    zepctl::volinfo vi{};
    vi.mode = 1;
    long ret = take_snapshot(fd, &vi);
    if (ret == 0)
        ret = release_snapshot(fd, zepctl::RESULT_BACKUP_DONE, base);
    reader.stop();
    preserved_->clear();
    if (ret != 0)
        error_ = "starting change tracking failed: " + error_text(ret);
    return static_cast<int>(ret);
}

int ProtectedVolume::pending_changes(Uuid *base, std::vector<std::uint8_t> *changed)
{
    const int fd = idle_worker();
    if (fd < 0)
        return fd;
    // As in start_tracking: a reader takes what the driver preserves until the snapshot is back.
    // The take goes on with the chain only when it names the volume's length.
    zepctl::volinfo vi{};
    if (get_verify_info(fd, &vi) != 0) {
        error_ = "the driver has no changed blocks to go on from";
        return -ENOENT;
    }
    const std::int64_t volume_len = vi.volume_len;
    ChannelReader reader(fd, *preserved_);
    reader.start();
    vi = {};
    vi.mode = 1;
    vi.volume_len = volume_len;
    long ret = take_snapshot(fd, &vi);
    if (ret == 0) {
        *base = uuid_of(vi.uuid);
        changed->assign(vi.bitmap_len, 0);
        long bret = vi.mode == zepctl::VOLMODE_INCREMENT ? get_increment_bitmap(fd, *changed) : -ENOENT;
        ret = release_snapshot(fd, zepctl::RESULT_BACKUP_FAILED);
        if (bret != 0)
            ret = bret;
    }
    reader.stop();
    preserved_->clear();
    if (ret != 0)
        error_ = ret == -ENOENT ? "the driver has no changed blocks to go on from"
                                : "reading the driver's changed blocks failed: " + error_text(static_cast<int>(ret));
    return static_cast<int>(ret);
}

void ProtectedVolume::hold_reader(bool on)
{
    std::lock_guard<std::mutex> lock(reader_mu_);
    hold_ = on;
    if (reader_)
        reader_->hold(on);
}

BackupReport ProtectedVolume::backup(const BackupOptions &options)
{
    BackupReport r;
    const auto t0 = clock_type::now();
    if (!worker_.valid()) {
        r.error = "the volume is not open";
        return r;
    }
    if (!store_.ensure()) {
        r.error = "cannot create the store " + store_.dir().string();
        return r;
    }
    const int fd = worker_.get();
    const auto last = chain_base(fd, store_, config_.name);
    ServiceMonitor &monitor = ServiceMonitor::get();
    std::uint64_t epoch = 0;
    if (const int e = monitor.begin_cycle(config_, &epoch); e != 0) {
        r.error = "cannot set the driver's flow control: " + error_text(e);
        return r;
    }
    struct CycleEnd {
        ServiceMonitor &m;
        ~CycleEnd() { m.end_cycle(); }
    } cycle_end{monitor};

    if (!give_back_leftover(fd, &r.error))
        return r;

    // The reader runs for the whole cycle: it gets the notice of the take, the preserved blocks
    // and the data requests, and the notice of the release.
    preserved_->clear();
    ChannelReader reader(fd, *preserved_);
    {
        std::lock_guard<std::mutex> lock(reader_mu_);
        reader.hold(hold_);
        reader_ = &reader;
    }
    reader.start();
    auto finish_reader = [&] {
        {
            std::lock_guard<std::mutex> lock(reader_mu_);
            reader_ = nullptr;
        }
        reader.stop();
        r.preserved_blocks = reader.blocks_taken();
        r.data_requests = reader.data_requests();
        r.unanswered_requests = reader.unanswered();
        r.notices = reader.notices();
        r.preserved = preserved_->stats();
        preserved_->clear();
        r.seconds = seconds_since(t0);
    };

    zepctl::volinfo vi{};
    if (!take_for_backup(fd, last, options, &vi, r)) {
        finish_reader();
        return r;
    }
    std::vector<std::uint8_t> changed;
    std::vector<std::uint64_t> base_sums;
    choose_kind(fd, options, store_, config_.name, vi, reader, r, &changed, &base_sums);

    CopyOutcome copy;
    auto writer = copy_snapshot(store_, config_, *preserved_, options, vi, base_sums, changed, r, copy);
    check_copy(monitor, epoch, reader, copy);
    const bool abandoned = copy.error.empty() && options.release_as && *options.release_as != zepctl::RESULT_BACKUP_DONE;
    if (abandoned)
        copy.error = "abandoned: released with result " + std::to_string(*options.release_as);
    commit_backup(std::move(writer), options, r, copy);

    release_with_result(fd, options, abandoned, copy, r);
    bool held;
    {
        std::lock_guard<std::mutex> lock(reader_mu_);
        held = hold_;
    }
    // A session the driver had already given up sends no notice of the reset.
    if (!held && !r.chain_restarted)
        reader.wait_notice(zepctl::MSG_SNAPSHOT_RELEASED, 2000);
    finish_reader();
    r.error = copy.error;
    r.ok = copy.error.empty();
    return r;
}

}  // namespace zepagent
