#include "volume.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "bitmap.h"
#include "kern/blkdev.h"
#include "kern/err.h"
#include "kern/syscalls.h"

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

}  // namespace

// ------------------------------------------------------------------------------------------------
// The data channel
// ------------------------------------------------------------------------------------------------

ChannelReader::ChannelReader(int fd, PreservedStore &store) : fd_(fd), store_(store) {}

ChannelReader::~ChannelReader() { stop(); }

void ChannelReader::start()
{
    if (thread_.joinable())
        return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    // The thread publishes its task so that stop() can signal it.
    while (!task_.load())
        std::this_thread::yield();
}

void ChannelReader::stop()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    kern::task_struct *t = task_.load();
    kern::send_sig(SIGINT, t, 1);
    thread_.join();
    kern::put_task_struct(t);
    task_ = nullptr;
}

bool ChannelReader::wait_notice(std::int64_t code, int timeout_ms)
{
    if (code > -1 || code < -4)
        return false;
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return notice_seen_[-code] > 0 || stop_.load(); }) &&
           notice_seen_[-code] > 0;
}

void ChannelReader::hold(bool on)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = on;
    }
    cv_.notify_all();
}

void ChannelReader::run()
{
    kern::task_struct *self = kern::current();
    kern::get_task_struct(self);
    task_ = self;
    std::vector<std::uint8_t> block(BLOCK_SIZE);
    unsigned failures_in_row = 0;
    while (!stop_.load()) {
        zepctl::readbuf msg{};
        const ssize_t n = kern::sys_read(fd_, &msg, sizeof(msg));
        if (n == -EINTR) {
            // Our own stop signal, or a stray one: clear it and look at the stop mark.
            kern::flush_signals(self);
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof(msg))) {
            ++errors_;
            // The session is gone or the channel refuses: do not spin on it.
            if (++failures_in_row > 50)
                break;
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::milliseconds(2), [&] { return stop_.load(); });
            continue;
        }
        failures_in_row = 0;
        if (hold_.load()) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return !hold_.load() || stop_.load(); });
            if (stop_.load())
                break;
        }
        if (msg.buf == 0) {
            // A preserved block heads the driver's queue: take it.
            const ssize_t got = kern::sys_read(fd_, block.data(), BLOCK_SIZE);
            if (got == static_cast<ssize_t>(BLOCK_SIZE)) {
                ++blocks_;
                if (!store_.put(msg.start_pos, block.data()))
                    store_failed_ = true;
            } else {
                ++errors_;
            }
        } else if (static_cast<std::int64_t>(msg.start_pos) >= 0) {
            // The snapshot needs a block the agent holds.
            ++requests_;
            // The driver keeps the request open when it could not copy the block in: write
            // it again a few times.
            bool answered = false;
            if (store_.get(msg.start_pos, block.data())) {
                for (int attempt = 0; attempt < 3 && !answered; ++attempt)
                    answered = kern::sys_write(fd_, block.data(), BLOCK_SIZE) != -EACCES;
            }
            if (!answered) {
                // Nothing to give: give the snapshot up, so the reader waiting for it fails at
                // once instead of reading wrong data.
                ++unanswered_;
                kern::sys_write(fd_, nullptr, BLOCK_SIZE);
            }
        } else {
            const std::int64_t code = static_cast<std::int64_t>(msg.start_pos);
            ++notices_;
            if (code == zepctl::MSG_SESSION_RESET)
                saw_reset_ = true;
            if (code <= -1 && code >= -4) {
                std::lock_guard<std::mutex> lock(mu_);
                ++notice_seen_[-code];
            }
            cv_.notify_all();
        }
    }
    kern::flush_signals(self);
}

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
    zepctl::devno d{kern::MAJOR(dev_), kern::MINOR(dev_)};

    installer_ = open_control(&err);
    if (!installer_.valid()) {
        error_ = "cannot open the control device: " + std::to_string(err);
        return err;
    }
    long ret = control_ioctl(installer_.get(), zepctl::ZEPCTL_IOC_INSTALL_DEV, &d);
    if (ret != 0 && ret != -EEXIST) {
        error_ = "install failed: " + std::to_string(ret);
        installer_.reset();
        return ret < 0 ? static_cast<int>(ret) : -EIO;
    }
    installed_ = ret == 0;   // -17: the volume had a session, and this handle is attached to it

    worker_ = open_control(&err);
    if (!worker_.valid()) {
        error_ = "cannot open the control device: " + std::to_string(err);
        installer_.reset();
        return err;
    }
    ret = control_ioctl(worker_.get(), zepctl::ZEPCTL_IOC_INIT_DEV, &d);
    if (ret != 0) {
        error_ = ret == -EEXIST ? "another worker is attached to the volume's session"
                                : "attaching the worker failed: " + std::to_string(ret);
        worker_.reset();
        installer_.reset();
        return static_cast<int>(ret);
    }
    ret = ServiceMonitor::get().set_values(config_);
    if (ret != 0) {
        error_ = "setting the flow-control values failed: " + std::to_string(ret);
        close(false);
        return static_cast<int>(ret);
    }
    return 0;
}

void ProtectedVolume::close(bool uninstall)
{
    if (worker_.valid()) {
        control_ioctl(worker_.get(), zepctl::ZEPCTL_IOC_EXIT_DEV, nullptr);
        worker_.reset();
    }
    if (installer_.valid()) {
        if (uninstall)
            control_ioctl(installer_.get(), zepctl::ZEPCTL_IOC_UNINSTALL_DEV, nullptr);
        installer_.reset();
    }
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
    const auto last = store_.latest();
    ServiceMonitor &monitor = ServiceMonitor::get();
    std::uint64_t epoch = 0;
    if (const int e = monitor.begin_cycle(config_, &epoch); e != 0) {
        r.error = "cannot set the driver's flow control: " + std::to_string(e);
        return r;
    }
    struct CycleEnd {
        ServiceMonitor &m;
        ~CycleEnd() { m.end_cycle(); }
    } cycle_end{monitor};

    // A snapshot an earlier agent never released (it died) still has blocks queued for its own
    // instant: give it back as failed, which keeps its changes in the chain and frees its queue,
    // before this cycle's reader starts, so none of those blocks enters this cycle's store.
    zepctl::volinfo leftover{};
    const long exists = control_ioctl(fd, zepctl::ZEPCTL_IOC_IS_SNAPSHOT_EXIST, &leftover);
    if (exists == -EBUSY) {
        r.error = "a snapshot of the volume exists and is in use";
        return r;
    }
    if (exists == -EEXIST) {
        zepctl::resultinfo old{};
        old.result = zepctl::RESULT_BACKUP_FAILED;
        control_ioctl(fd, zepctl::ZEPCTL_IOC_RELEASE_SNAPSHOT, &old);
    }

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

    // Take the snapshot (read-only snapshot device).
    zepctl::volinfo vi{};
    vi.mode = 1;
    vi.volume_len = last ? static_cast<std::int64_t>(last->volume_length) : 0;
    const long ret = control_ioctl(fd, zepctl::ZEPCTL_IOC_TAKE_SNAPSHOT, &vi);
    if (ret != 0) {
        r.error = ret == -EBUSY ? "a snapshot of the volume exists and is in use" : "taking the snapshot failed: " + std::to_string(ret);
        finish_reader();
        return r;
    }
    if (options.after_take)
        options.after_take(vi);
    r.driver_mode = vi.mode;
    r.volume_bytes = static_cast<std::uint64_t>(vi.volume_len);
    r.volume_blocks = blocks_of(r.volume_bytes);

    // Is the driver's chain the store's chain?
    zepctl::volinfo verify{};
    const long vret = control_ioctl(fd, zepctl::ZEPCTL_IOC_GET_VERIFYINFO, &verify);
    const Uuid driver_parent = uuid_of(vi.uuid);
    std::string reason;
    if (options.force_full)
        reason = "requested";
    else if (!last)
        reason = "no earlier backup in the store";
    else if (vi.mode != zepctl::VOLMODE_INCREMENT)
        reason = "the driver has no changed blocks to go on from (new, reset or reinstalled session)";
    else if (vret != 0)
        reason = "the driver gives no verify information (" + std::to_string(vret) + ")";
    else if (driver_parent != last->uuid || uuid_of(verify.uuid) != last->uuid)
        reason = "broken chain: the driver's changes are relative to " + driver_parent.hex() +
                 ", the store's last backup is " + last->uuid.hex();
    else if (r.volume_bytes != last->volume_length || vi.start_pos != last->volume_start ||
             static_cast<std::uint64_t>(verify.volume_len) != last->volume_length ||
             verify.start_pos != last->volume_start)
        reason = "the volume's geometry changed";
    else if (reader.saw_reset())
        reason = "the driver reset the session";

    std::vector<std::uint8_t> changed;
    if (reason.empty()) {
        changed.assign(vi.bitmap_len, 0);
        zepctl::readbuf rb{};
        rb.buflen = vi.bitmap_len;
        rb.buf = reinterpret_cast<std::uint64_t>(changed.data());
        const long bret = control_ioctl(fd, zepctl::ZEPCTL_IOC_GET_INCREMENTBITMAP, &rb);
        if (bret != 0)
            reason = "the driver's increment bitmap cannot be read (" + std::to_string(bret) + ")";
    }
    r.kind = reason.empty() ? BackupKind::incremental : BackupKind::full;
    r.full_reason = reason;
    if (r.kind == BackupKind::incremental) {
        r.parent = last->uuid;
        r.changed_blocks = bit_count(changed, r.volume_blocks);
    }

    // Copy the blocks.
    bool snapshot_broken = false;   // the snapshot stopped being valid: the chain must restart
    std::string error;
    std::string werr;
    auto writer = store_.begin(r.kind, r.parent, r.volume_bytes, vi.start_pos, changed, config_.name, config_.sync, &werr);
    if (!writer)
        error = werr;
    kern::block_device *bdev = nullptr;
    if (writer) {
        bdev = kern::blkdev_get_by_dev(kern::MKDEV(vi.zepssbd_major, vi.zepssbd_minor), kern::FMODE_READ, nullptr);
        if (kern::IS_ERR_OR_NULL(bdev)) {
            error = "cannot open the snapshot device: " + std::to_string(kern::PTR_ERR(bdev));
            bdev = nullptr;
            snapshot_broken = true;
        }
    }
    const auto tc = clock_type::now();
    if (bdev) {
        const std::vector<std::uint64_t> &blocks = writer->blocks();
        const std::size_t per_read = config_.read_chunk / BLOCK_SIZE;
        std::vector<std::uint8_t> buf(config_.read_chunk);
        std::size_t i = 0;
        while (i < blocks.size() && error.empty()) {
            const std::uint64_t first = blocks[i];
            if (options.read_preserved_directly && preserved_->get(first * BLOCK_SIZE, buf.data())) {
                ++r.blocks_from_preserved;
                if (!writer->add_block(first, buf.data()))
                    error = "writing the backup failed";
                ++i;
            } else {
                // A run of consecutive blocks, one read of the snapshot device.
                std::size_t n = 1;
                while (n < per_read && i + n < blocks.size() && blocks[i + n] == first + n &&
                       !(options.read_preserved_directly && preserved_->contains((first + n) * BLOCK_SIZE)))
                    ++n;
                const std::uint64_t pos = first * BLOCK_SIZE;
                const std::size_t len =
                    static_cast<std::size_t>(std::min<std::uint64_t>(n * BLOCK_SIZE, r.volume_bytes - pos));
                const std::size_t len512 = (len + 511) / 512 * 512;
                const int e = read_device(bdev, pos, buf.data(), len512);
                if (e != 0) {
                    error = "reading the snapshot failed at byte " + std::to_string(pos) + " (" + std::to_string(e) + ")";
                    snapshot_broken = true;
                    break;
                }
                r.bytes_read += len512;
                for (std::size_t k = 0; k < n && error.empty(); ++k)
                    if (!writer->add_block(first + k, buf.data() + k * BLOCK_SIZE))
                        error = "writing the backup failed";
                i += n;
            }
            if (error.empty() && options.progress && !options.progress(i, blocks.size()))
                error = "cancelled";
        }
        // The snapshot must still be served after the last block: a stop of the service that
        // came after the last read would otherwise go unseen.
        if (error.empty()) {
            std::uint8_t probe[512];
            if (read_device(bdev, 0, probe, sizeof(probe)) != 0) {
                error = "the snapshot stopped being served";
                snapshot_broken = true;
            }
        }
        kern::blkdev_put(bdev, kern::FMODE_READ);
    }
    r.copy_seconds = seconds_since(tc);
    if (snapshot_broken)
        monitor.note_stop();
    if (error.empty() && monitor.epoch() != epoch) {
        error = "the driver's snapshot service was restarted during the backup";
        snapshot_broken = true;
    }
    if (error.empty() && (reader.unanswered() || reader.store_failed())) {
        error = "the agent could not keep every preserved block";
        snapshot_broken = true;
    }
    const bool abandoned = error.empty() && options.release_as && *options.release_as != zepctl::RESULT_BACKUP_DONE;
    if (abandoned)
        error = "abandoned: released with result " + std::to_string(*options.release_as);
    if (error.empty()) {
        std::string cerr;
        if (writer->commit(&cerr)) {
            r.uuid = writer->uuid();
            r.blocks_stored = writer->manifest().stored_blocks;
            r.bytes_stored = writer->manifest().data_bytes;
        } else {
            error = cerr;
        }
    }
    writer.reset();

    // Release with the result. A snapshot that stopped being valid may have let writes through
    // unmarked, so its changes cannot be carried forward: the session starts a new chain.
    if (options.before_release)
        options.before_release();
    zepctl::resultinfo res{};
    if (abandoned) {
        res.result = *options.release_as;
    } else if (error.empty()) {
        res.result = zepctl::RESULT_BACKUP_DONE;
        std::memcpy(res.uuid, r.uuid.bytes.data(), 16);
    } else {
        res.result = snapshot_broken ? zepctl::RESULT_RESET : zepctl::RESULT_BACKUP_FAILED;
    }
    r.release_result = res.result;
    r.release_ret = control_ioctl(fd, zepctl::ZEPCTL_IOC_RELEASE_SNAPSHOT, &res);
    if (r.release_ret != 0 && res.result != zepctl::RESULT_RESET) {
        // The driver could not carry this cycle into its chain (the snapshot was dropped under
        // us): restart the chain rather than let the next incremental miss blocks.
        zepctl::resultinfo reset{};
        reset.result = zepctl::RESULT_RESET;
        control_ioctl(fd, zepctl::ZEPCTL_IOC_RELEASE_SNAPSHOT, &reset);
        r.release_result = zepctl::RESULT_RESET;
    }
    r.chain_restarted = r.release_result == zepctl::RESULT_RESET;
    bool held;
    {
        std::lock_guard<std::mutex> lock(reader_mu_);
        held = hold_;
    }
    // A session the driver had already given up sends no notice of the reset.
    if (!held && !r.chain_restarted)
        reader.wait_notice(zepctl::MSG_SNAPSHOT_RELEASED, 2000);
    finish_reader();
    r.error = error;
    r.ok = error.empty();
    return r;
}

}  // namespace zepagent
