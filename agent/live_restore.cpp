#include "live_restore.h"

#include <cerrno>
#include <cstring>

#include "bitmap.h"
#include "control.h"
#include "kern/sched.h"
#include "volume.h"
#include "zepctl/zepctl_def.h"

namespace zepagent {

using namespace zepbmr;
using clock_type = std::chrono::steady_clock;

// ------------------------------------------------------------------------------------------------
// The owner thread: the thread that attached the volume, on which the owner's commands run.
// ------------------------------------------------------------------------------------------------

class LiveRestore::OwnerThread {
public:
    OwnerThread() : thread_([this] { loop(); }) {}
    ~OwnerThread()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    OwnerThread(const OwnerThread &) = delete;
    OwnerThread &operator=(const OwnerThread &) = delete;

    // Runs fn there and returns its result. The driver bounds every wait of the owner's commands
    // (the longest, the answer to a release, at 24 hours).
    long run(std::function<long()> fn)
    {
        std::unique_lock<std::mutex> g(mu_);
        job_ = std::move(fn);
        done_ = false;
        cv_.notify_all();
        cv_.wait(g, [&] { return done_; });
        return result_;
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            cv_.wait(g, [&] { return quit_ || job_; });
            if (quit_)
                return;
            std::function<long()> fn = std::move(job_);
            job_ = nullptr;
            g.unlock();
            const long r = fn();
            g.lock();
            result_ = r;
            done_ = true;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::function<long()> job_;
    long result_ = 0;
    bool done_ = false;
    bool quit_ = false;
    std::thread thread_;
};

namespace {

// A bitmap of len bytes with the bits of the first `blocks` blocks set.
std::vector<std::uint8_t> all_blocks(std::uint32_t len, std::uint64_t blocks)
{
    std::vector<std::uint8_t> bm(len, 0);
    for (std::uint64_t b = 0; b < blocks; ++b)
        bit_set(bm, b);
    return bm;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Taking the restore
// ------------------------------------------------------------------------------------------------

LiveRestore::LiveRestore(kern::dev_t volume, std::shared_ptr<const ChainReader> source, LiveRestoreConfig config)
    : volume_(volume), source_(std::move(source)), config_(config)
{
    const std::uint64_t sectors = source_->volume_length() / SECTOR_SIZE;
    bitmap_len_ = static_cast<std::uint32_t>((sectors + SECTORS_PER_BITMAP_BYTE - 1) / SECTORS_PER_BITMAP_BYTE);
    stats_.volume_blocks = source_->block_count();
}

LiveRestore::~LiveRestore()
{
    if (in_force_.load() && owner_)
        owner_->run([this] { return release_volrestore(fd_.get()); });
    stop_threads();
    if (attached_ && owner_)
        owner_->run([this] { return detach_volume(fd_.get()); });
    owner_.reset();
}

bool LiveRestore::start(std::string *error)
{
    return take(all_blocks(bitmap_len_, stats_.volume_blocks), std::vector<std::uint8_t>(bitmap_len_, 0), error);
}

bool LiveRestore::resume(const SavedBitmaps &saved, std::string *error)
{
    if (saved.copy < 0 || saved.restore.size() != bitmap_len_ || saved.increment.size() != bitmap_len_) {
        *error = "no saved restore state of this volume's size to resume from";
        return false;
    }
    return take(saved.restore, saved.increment, error);
}

bool LiveRestore::take(std::vector<std::uint8_t> restore, std::vector<std::uint8_t> increment, std::string *error)
{
    if (owner_) {
        *error = "the restore was already taken";
        return false;
    }
    int err = 0;
    fd_ = open_restore_control(&err);
    if (!fd_.valid()) {
        *error = "cannot open the restore driver's control device (" + error_text(err) + ")";
        return false;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        restore_ = restore;
        increment_ = increment;
        stats_.to_restore = stats_.left = bit_count(restore_, stats_.volume_blocks);
    }
    owner_ = std::make_unique<OwnerThread>();
    const int fd = fd_.get();
    long r = owner_->run([&] { return attach_volume(fd, volume_); });
    if (r != 0) {
        *error = "attaching the volume to the restore driver failed (" + error_text(r) + ")";
        return false;
    }
    attached_ = true;
    r = set_autorecovery(fd, 1);
    if (r != 0) {
        *error = "switching the background restore on failed (" + error_text(r) + ")";
        return false;
    }
    start_threads();
    r = owner_->run([&] { return take_volrestore(fd, restore, increment, config_.restore_on_read); });
    if (r != 0) {
        *error = r == -EINVAL ? "the volume's size does not match the backup's (" + std::to_string(source_->volume_length()) +
                                    " bytes)"
                              : "taking the restore failed (" + error_text(r) + ")";
        return false;
    }
    in_force_ = true;
    // Bound after the take, which starts the session's restore state afresh.
    if (config_.save.dev) {
        r = owner_->run([&] { return bind_save_area(fd, config_.save.dev, config_.save.start, config_.save.length); });
        if (r != 0) {
            *error = "the save area was refused (" + error_text(r) + "): it must not lie on a restored volume";
            return false;
        }
    }
    return true;
}

void LiveRestore::start_threads()
{
    threads_.start(1, [this](const std::atomic<bool> &stop) { maintenance_loop(stop); });
    threads_.start(std::max(1, config_.readers), [this](const std::atomic<bool> &stop) { reader_loop(stop); });
}

void LiveRestore::stop_threads()
{
    cv_.notify_all();
    threads_.stop();
}

void LiveRestore::abandon()
{
    stop_threads();
    in_force_ = false;
    attached_ = false;
    owner_.reset();
    fd_.reset();
}

// ------------------------------------------------------------------------------------------------
// The reader threads: fetches answered from the chain
// ------------------------------------------------------------------------------------------------

void LiveRestore::reader_loop(const std::atomic<bool> &stop)
{
    std::vector<std::uint8_t> message(ANSWER_SIZE);
    while (!stop.load()) {
        if (quiet_.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        readbuf request{};
        const ssize_t r = device_read(fd_.get(), &request, REQUEST_SIZE);
        if (r == -EINTR) {
            kern::flush_signals(kern::current());
            continue;
        }
        if (r != static_cast<ssize_t>(REQUEST_SIZE)) {
            if (r != -EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));   // no restore in force
            continue;
        }
        serve(request, message);
    }
}

bool LiveRestore::serve(const readbuf &request, std::vector<std::uint8_t> &message)
{
    const std::uint64_t block = request.start_pos / size4bit;
    std::string why;
    if (request.start_pos % size4bit != 0 || block >= source_->block_count()) {
        fail("the driver asked for a block outside the volume (byte " + std::to_string(request.start_pos) + ")");
        return false;
    }
    readbuf answer = request;
    if (!source_->read_block(block, message.data() + sizeof(readbuf), &why)) {
        // Refused, never sent: the block stays to be restored and its readers and writers fail
        // rather than get wrong data; the rest of the volume goes on being restored.
        fail("the backup chain is broken: " + why);
        answer.buflen = FETCH_REFUSED;
    }
    std::memcpy(message.data(), &answer, sizeof(readbuf));
    if (!send_answer(message))
        return false;   // nobody waits for it any more
    if (answer.buflen == FETCH_REFUSED)
        return false;
    note_fetch(block);
    return true;
}

// The driver keeps a fetch waiting when it could not copy the answer in (its header, or a page of
// the block): the same answer is sent again, a few times. Any other refusal means nobody waits.
bool LiveRestore::send_answer(const std::vector<std::uint8_t> &message)
{
    constexpr int TRIES = 3;
    for (int i = 0; i < TRIES; ++i) {
        const ssize_t w = device_write(fd_.get(), message.data(), ANSWER_SIZE);
        if (w == static_cast<ssize_t>(ANSWER_SIZE))
            return true;
        if (w != -EACCES && (w <= 0 || w > static_cast<ssize_t>(BU_PAGE_SIZE)))
            return false;
    }
    return false;
}

// The sweep asks for the blocks still to restore in increasing order, at most 17 at once, so its
// fetches fall just past the first block the agent knows unrestored; a fetch further on is one a
// reader or writer needed first. (The journal lags a little, so this tells the two apart
// closely, not exactly.)
void LiveRestore::note_fetch(std::uint64_t block)
{
    constexpr std::uint64_t SWEEP_WINDOW = 64;
    std::lock_guard<std::mutex> g(mu_);
    ++stats_.fetches;
    while (sweep_front_ < stats_.volume_blocks && !bit_test(restore_, sweep_front_))
        ++sweep_front_;
    ++(block <= sweep_front_ + SWEEP_WINDOW ? stats_.sweep_fetches : stats_.demand_fetches);
}

void LiveRestore::fail(const std::string &why)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        if (error_.empty())
            error_ = why;
    }
    failed_ = true;
    cv_.notify_all();
}

// ------------------------------------------------------------------------------------------------
// The maintenance thread
// ------------------------------------------------------------------------------------------------

void LiveRestore::maintenance_loop(const std::atomic<bool> &stop)
{
    Journal journal;
    auto last_save = clock_type::now();
    while (!stop.load()) {
        readbuf command{};
        const long r = maintain_begin(fd_.get(), config_.credit, journal, &command);
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!journal.apply(restore_, increment_) && error_.empty())
                error_ = "the driver's journal names bytes outside the bitmaps";
            stats_.left = bit_count(restore_, stats_.volume_blocks);
        }
        if (r == 0)
            answer_command(command);
        else if (r == -EINTR)
            kern::flush_signals(kern::current());
        if (r == -ENODEV && in_force_.exchange(false))
            fail("the restore driver ended the restore after a failure; the blocks left stay to be restored");
        if (r == -ENODEV || r == -1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));   // no restore in force
        if (finished_.load())
            return;
        maybe_save(&last_save);
    }
}

void LiveRestore::answer_command(const readbuf &command)
{
    if (command.start_pos == CMD_INIT) {
        maintain_end(fd_.get(), command);
        return;
    }
    // The sweep's own end after a block was refused is left unanswered: the restore stays in
    // force, so that the blocks left keep failing rather than read what the disk holds.
    if (command.start_pos != CMD_RELEASE || (failed_.load() && command.buf == 0))
        return;
    // The sweep is done (or the owner released): the release waits until it is the session's
    // only user, so the readers stay out of the driver meanwhile.
    quiet_ = true;
    maintain_end(fd_.get(), command);
    quiet_ = false;
    in_force_ = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        stats_.left = bit_count(restore_, stats_.volume_blocks);
        if (stats_.left != 0 && !failed_.load() && error_.empty())
            error_ = "the restore ended with " + std::to_string(stats_.left) + " blocks not restored";
    }
    finished_ = true;
    cv_.notify_all();
}

void LiveRestore::maybe_save(clock_type::time_point *last)
{
    if (!config_.save.dev || clock_type::now() - *last < config_.save_interval)
        return;
    *last = clock_type::now();
    save_now();
}

bool LiveRestore::save_now()
{
    if (!config_.save.dev || !fd_.valid())
        return false;
    const long r = save_bitmaps(fd_.get(), save_count_.fetch_add(1) % 2);
    std::lock_guard<std::mutex> g(mu_);
    ++(r == 0 ? stats_.saves : stats_.save_failures);
    return r == 0;
}

// ------------------------------------------------------------------------------------------------
// The end: the hand-over to the snapshot driver
// ------------------------------------------------------------------------------------------------

bool LiveRestore::wait_finished(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return finished_.load() || failed_.load(); });
}

bool LiveRestore::track_with(ProtectedVolume &pv, std::string *error)
{
    std::uint64_t endio = 0;
    long r = autorecovery_endio(fd_.get(), &endio);
    if (r == 0) {
        Fd ctl = open_control();
        zepctl::ctlparas p{};
        p.autorecovery_endio = endio;
        r = ctl.valid() ? control_ioctl(ctl.get(), zepctl::ZEPCTL_IOC_SET_CTLPARAS, &p) : -ENODEV;
    }
    if (r != 0) {
        *error = "the snapshot driver cannot learn the restore's write-back routine (" + error_text(r) + ")";
        return false;
    }
    if (pv.start_tracking(source_->target().uuid) != 0) {
        *error = pv.error();
        return false;
    }
    return true;
}

namespace {

// Once the restore driver gave its queues up the snapshot driver must take them, or the queues
// keep both hooks: a notice that failed (its handle, its memory) is sent once more.
long notify_snapshot_driver(devqueues &header)
{
    long r = -ENODEV;
    for (int attempt = 0; attempt < 2 && r != 0; ++attempt) {
        Fd ctl = open_control();
        r = ctl.valid() ? control_ioctl(ctl.get(), zepctl::ZEPCTL_IOC_TARNEL_FINISH_NOTIFY, &header) : -ENODEV;
    }
    return r;
}

}  // namespace

bool LiveRestore::hand_over(std::string *error)
{
    if (!finished_.load() || in_force_.load()) {
        *error = "the restore has not finished";
        return false;
    }
    stop_threads();
    std::vector<devqueueinfo> records;
    devqueues header{};
    long r = end_volrestore(fd_.get(), records, &header, MAX_SESSIONS);
    // The queues are given up before their records are copied out: records that did not reach
    // the agent are asked for again (the same ones), or the snapshot driver could not take them.
    if (r > 0)
        r = end_volrestore(fd_.get(), records, &header, MAX_SESSIONS);
    if (r == 0)
        r = notify_snapshot_driver(header);
    if (r != 0) {
        *error = "handing the volume over to the snapshot driver failed (" + error_text(r) + ")";
        return false;
    }
    r = owner_->run([this] { return detach_volume(fd_.get()); });
    attached_ = false;
    if (r != 0) {
        *error = "detaching the volume from the restore driver failed (" + error_text(r) + ")";
        return false;
    }
    return true;
}

// ------------------------------------------------------------------------------------------------
// What the agent knows
// ------------------------------------------------------------------------------------------------

std::string LiveRestore::error() const
{
    std::lock_guard<std::mutex> g(mu_);
    return error_;
}

LiveRestoreStats LiveRestore::stats() const
{
    std::lock_guard<std::mutex> g(mu_);
    return stats_;
}

std::vector<std::uint8_t> LiveRestore::restore_bitmap() const
{
    std::lock_guard<std::mutex> g(mu_);
    return restore_;
}

std::vector<std::uint8_t> LiveRestore::increment_bitmap() const
{
    std::lock_guard<std::mutex> g(mu_);
    return increment_;
}

}  // namespace zepagent
