// zepsoak: the restore driver's own snapshots of a partition between its restores, in every mode
// of the take (a writable or read-only snapshot device, a device-less snapshot that only passes
// the tracking on, and the mode whose exception bitmap is the tracked one), read back against
// the volume at the snapshot instant; and the agents that end a restore for a dead agent or
// reset it.
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "agent/bitmap.h"
#include "agent/restore_control.h"
#include "kern/blkdev.h"
#include "kern/err.h"
#include "zepsoak.h"
#include "zepsoak_bmrsnap.h"

namespace zepsoak {

using namespace zepagent;
using namespace zepbmr;

namespace {

// One maintenance call; a signal is taken as the stop it was sent for, a session out of work
// makes the caller wait a little.
long maintain_once(int fd, Journal &journal, readbuf *command)
{
    const long r = maintain_begin(fd, 2, journal, command);
    if (r == -EINTR)
        kern::flush_signals(kern::current());
    else if (r == -ENODEV || r == -1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return r;
}

// Drops a release notice of a snapshot: the tracking goes on.
long drop_notice(int fd)
{
    readbuf ans{};
    return device_ioctl(fd, ZEPBMR_IOC_MAINTAIN_END, &ans);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The agent of the driver's own snapshots
// ------------------------------------------------------------------------------------------------

BmrSnapshots::BmrSnapshots(kern::dev_t dev, const std::string &name, Failures &failures)
    : dev_(dev), name_(name), failures_(failures)
{
}

BmrSnapshots::~BmrSnapshots() { detach(); }

long BmrSnapshots::attach()
{
    int err = 0;
    fd_ = open_restore_control(&err);
    if (!fd_.valid())
        return err;
    const long r = attach_volume(fd_.get(), dev_);
    if (r != 0)
        return r;
    attached_ = true;
    threads_.start(1, [this](const std::atomic<bool> &stop) { maintenance(stop); });
    threads_.start(2, [this](const std::atomic<bool> &stop) { reader(stop); });
    return 0;
}

long BmrSnapshots::detach()
{
    threads_.stop();
    if (!attached_)
        return 0;
    attached_ = false;
    return detach_volume(fd_.get());
}

long BmrSnapshots::take(std::int32_t mode, volinfo *out)
{
    *out = volinfo{};
    out->mode = mode;   // volume_len 0: a tracking session goes on whatever its parent
    return device_ioctl(fd_.get(), ZEPBMR_IOC_TAKE_SNAPSHOT, out);
}

long BmrSnapshots::release(std::int32_t result, const std::uint8_t *uuid)
{
    resultinfo ri{};
    ri.result = result;
    std::memcpy(ri.uuid, uuid, sizeof(ri.uuid));
    return device_ioctl(fd_.get(), ZEPBMR_IOC_RELEASE_SNAPSHOT, &ri);
}

long BmrSnapshots::increment_bitmap(std::vector<std::uint8_t> &bitmap)
{
    std::int64_t sweep = 0;
    return restore_increment_bitmap(fd_.get(), bitmap, &sweep);
}

void BmrSnapshots::maintenance(const std::atomic<bool> &stop)
{
    Journal journal;
    while (!stop.load()) {
        readbuf command{};
        if (maintain_once(fd_.get(), journal, &command) != 0)
            continue;
        long r = 0;
        if (command.start_pos == CMD_INIT) {
            r = maintain_end(fd_.get(), command);
        } else if (command.start_pos == CMD_RELEASE) {
            r = drop_notice(fd_.get());
        }
        if (r != 0)
            failures_.add(name_ + ": the restore driver refused an answer of its snapshot agent: " + std::to_string(r));
    }
}

// A read of the volume for the snapshot device is made inside the read call, which then says so
// with -EBUSY; no snapshot asks the agent for a block of a backup.
void BmrSnapshots::reader(const std::atomic<bool> &stop)
{
    std::vector<std::uint8_t> answer(ANSWER_SIZE);
    while (!stop.load()) {
        readbuf request{};
        const ssize_t r = device_read(fd_.get(), &request, REQUEST_SIZE);
        if (r == static_cast<ssize_t>(REQUEST_SIZE)) {
            failures_.add(name_ + ": a snapshot of the restore driver asked for a backup block at byte " +
                          std::to_string(request.start_pos));
            request.buflen = FETCH_REFUSED;
            std::memcpy(answer.data(), &request, sizeof(request));
            device_write(fd_.get(), answer.data(), ANSWER_SIZE);
        } else if (r == -EINTR) {
            kern::flush_signals(kern::current());
        } else if (r != -EAGAIN && r != -EBUSY) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));   // no snapshot in force
        }
    }
}

// ------------------------------------------------------------------------------------------------
// A successor of a dead agent, and a reset
// ------------------------------------------------------------------------------------------------

namespace {

// A handle of the restore driver's control device with the volume attached from the calling
// thread, or none: *r and *error say why (cannot_attach begins the message of a failed attach).
Fd attached_handle(kern::dev_t dev, const char *cannot_attach, long *r, std::string *error)
{
    int err = 0;
    Fd fd = open_restore_control(&err);
    if (!fd.valid()) {
        *error = "cannot open the restore driver's control device: " + std::to_string(err);
        *r = err;
        return fd;
    }
    *r = attach_volume(fd.get(), dev);
    if (*r != 0) {
        *error = cannot_attach + (": " + std::to_string(*r));
        fd.reset();
    }
    return fd;
}

}  // namespace

long end_orphaned_restore(kern::dev_t dev, std::string *error)
{
    long r = 0;
    Fd fd = attached_handle(dev, "the successor cannot attach the volume", &r, error);
    if (!fd.valid())
        return r;
    DriverThreads maintenance;
    std::atomic<int> answered{0};
    maintenance.start(1, [&](const std::atomic<bool> &stop) {
        Journal journal;
        while (!stop.load()) {
            readbuf command{};
            if (maintain_once(fd.get(), journal, &command) != 0)
                continue;
            if (command.start_pos == CMD_RELEASE && maintain_end(fd.get(), command) == 0)
                answered.fetch_add(1);
        }
    });
    r = release_volrestore(fd.get());
    maintenance.stop();
    if (r != 0 || answered.load() == 0) {
        *error = "the release of the dead agent's restore failed: " + std::to_string(r);
        detach_volume(fd.get());
        return r ? r : -1;
    }
    r = detach_volume(fd.get());
    if (r != 0)
        *error = "the successor cannot detach the volume: " + std::to_string(r);
    return r;
}

long reset_session(kern::dev_t dev, const std::function<bool()> &while_reset, std::string *error)
{
    long r = 0;
    Fd fd = attached_handle(dev, "cannot attach the volume to reset it", &r, error);
    if (!fd.valid())
        return r;
    resultinfo ri{};
    ri.result = RESULT_RESET;
    r = device_ioctl(fd.get(), ZEPBMR_IOC_RELEASE_SNAPSHOT, &ri);
    if (r != 0)
        *error = "the reset was refused: " + std::to_string(r);
    else if (!while_reset())
        r = -1;
    const long d = detach_volume(fd.get());
    if (r == 0 && d != 0) {
        *error = "cannot detach the volume after its reset: " + std::to_string(d);
        r = d;
    }
    return r;
}

// ------------------------------------------------------------------------------------------------
// A snapshot cycle of the restore driver
// ------------------------------------------------------------------------------------------------

namespace {

constexpr std::int32_t MODE_WRITABLE = 0;
constexpr std::int32_t MODE_KEEP_CHANGED = 2;
constexpr std::int32_t MODE_TRACK_ONLY = 3;

}  // namespace

void PartitionSoak::drop_bmr_snapshots()
{
    if (!bmr_)
        return;
    if (const long r = bmr_->detach(); r != 0)
        fail("detaching the restore driver's snapshot session failed: " + std::to_string(r));
    bmr_.reset();
    bmr_oracle_.clear();
}

void PartitionSoak::bmr_snapshot_cycle()
{
    if (!bmr_) {
        bmr_ = std::make_unique<BmrSnapshots>(dev(), name_, ctx_.failures);
        if (const long r = bmr_->attach(); r != 0) {
            fail("attaching the volume to the restore driver for its snapshots failed: " + std::to_string(r));
            bmr_.reset();
            return;
        }
    }
    const auto mode = static_cast<std::int32_t>(bmr_mode_++ % 4);
    const std::string what = "restore driver snapshot in mode " + std::to_string(mode) + ": ";
    if (!ctx_.gate.wait_handovers(std::chrono::minutes(2))) {
        fail(what + "a hand-over did not end");
        return;
    }
    writers_->pause();
    Bytes oracle(length_);
    const bool captured = ctx_.disk.read_raw(offset_, oracle.data(), oracle.size());
    volinfo vi{};
    const long taken = captured ? bmr_->take(mode, &vi) : -1;
    writers_->resume();
    if (taken != 0) {
        fail(what + (captured ? "refused: " + std::to_string(taken) : "cannot capture the volume"));
        drop_bmr_snapshots();
        return;
    }
    // The tracking goes on from the last snapshot, unless a hand-over since took the hook.
    const bool may_have_ended = ctx_.gate.handovers_begun() != bmr_released_;
    const bool tracked = !bmr_oracle_.empty() && !(may_have_ended && vi.mode == VOLMODE_NO_INCREMENT);
    if (!bmr_oracle_.empty() && !tracked)
        ctx_.totals.bmr_tracking_ended.fetch_add(1);
    bool ok = true;
    if (vi.mode != (tracked ? VOLMODE_INCREMENT : VOLMODE_NO_INCREMENT))
        ok = fail(what + "reported mode " + std::to_string(vi.mode) + (tracked ? " though tracking went on" : " though nothing was tracked"));
    if ((mode == MODE_TRACK_ONLY) != (vi.zepssbd_minor == 0))
        ok = fail(what + "snapshot device minor " + std::to_string(vi.zepssbd_minor));
    // A snapshot after tracking tells the blocks changed since the one before.
    std::vector<std::uint8_t> changed(bitmap_bytes(blocks_of(length_)));
    if (const long r = ok && tracked ? bmr_->increment_bitmap(changed) : 0; r != 0)
        ok = fail(what + "the increment bitmap was refused: " + std::to_string(r));
    if (ok && tracked)
        ok = check_bmr_tracking(what, oracle, changed);
    // In the mode whose exception bitmap is the tracked one, the snapshot keeps only the blocks
    // changed before it: the others are not for reading once the volume's writers changed them.
    if (ok && mode != MODE_TRACK_ONLY) {
        std::vector<std::uint64_t> only;
        if (mode == MODE_KEEP_CHANGED && tracked)
            only = bit_list(changed, blocks_of(length_));
        if (mode != MODE_KEEP_CHANGED || !tracked || !only.empty())
            ok = check_bmr_device(what, kern::MKDEV(vi.zepssbd_major, vi.zepssbd_minor), mode == MODE_WRITABLE, oracle, only);
    }
    std::uint8_t uuid[16];
    rnd_.fill(uuid, sizeof(uuid));
    // Read before the release: a hand-over under way may end the tracking as soon as it begins.
    const std::uint64_t handovers_ended = ctx_.gate.handovers_ended();
    if (const long r = bmr_->release(RESULT_BACKUP_DONE, uuid); r != 0)
        ok = fail(what + "the release was refused: " + std::to_string(r));
    if (!ok) {
        drop_bmr_snapshots();
        return;
    }
    ctx_.totals.bmr_snapshots[mode].fetch_add(1);
    bmr_oracle_ = std::move(oracle);
    bmr_released_ = handovers_ended;
}

// Readers check the device against the volume at the instant while the volume's writers go on;
// then a writable device takes a write that reads back over the instant's contents, and a
// read-only one refuses it and still reads the instant.
bool PartitionSoak::check_bmr_device(const std::string &what, kern::dev_t snap, bool writable, const Bytes &oracle,
                                     const std::vector<std::uint64_t> &only)
{
    {
        SnapshotReaders readers(name_, oracle, ctx_.failures, ctx_.totals.bmr_snapshot_reads, ctx_.totals.bmr_snapshot_bytes,
                                only);
        readers.start(snap, SNAPSHOT_READERS, rnd_.next());
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rnd_.below(150)));
    }
    const kern::fmode_t fmode = kern::FMODE_READ | (writable ? kern::FMODE_WRITE : 0);
    kern::block_device *bdev = kern::blkdev_get_by_dev(snap, fmode, nullptr);
    if (kern::IS_ERR_OR_NULL(bdev))
        return fail(what + "cannot open the snapshot device: " + std::to_string(kern::PTR_ERR(bdev)));
    const std::uint64_t sectors = length_ / SECTOR;
    const std::uint64_t lo = only.empty() ? 0 : only[rnd_.below(only.size())] * (BLOCK_SIZE / SECTOR);
    const std::uint64_t hi = only.empty() ? sectors : std::min<std::uint64_t>(sectors, lo + BLOCK_SIZE / SECTOR);
    const std::uint64_t first = lo + rnd_.below(hi - lo);
    const std::uint64_t count = 1 + rnd_.below(std::min<std::uint64_t>(256, hi - first));
    Bytes data(count * SECTOR), got(count * SECTOR);
    rnd_.fill(data.data(), data.size());
    // What the range must read after the write: the write, or the instant's contents still.
    const Bytes want = writable ? data
                                : Bytes(oracle.begin() + static_cast<std::ptrdiff_t>(first * SECTOR),
                                        oracle.begin() + static_cast<std::ptrdiff_t>((first + count) * SECTOR));
    bool ok = true;
    if (kern::bdev_read_only(bdev) != (writable ? 0 : 1))
        ok = fail(what + "the snapshot device is " + (writable ? "read-only" : "writable"));
    const int w = kern::blkdev_rw_sync(bdev, kern::REQ_OP_WRITE, first, data.data(), data.size());
    const int r = kern::blkdev_rw_sync(bdev, kern::REQ_OP_READ, first, got.data(), got.size());
    if ((w == 0) != writable)
        ok = fail(what + "a write of the snapshot device " + (writable ? "failed: " + std::to_string(w) : "was taken"));
    else if (r != 0)
        ok = fail(what + "a read of the snapshot device after a write failed: " + std::to_string(r));
    else if (got != want)
        ok = fail(what + "the snapshot device reads otherwise after a write at sector " + std::to_string(first));
    else
        ctx_.totals.bmr_device_writes.fetch_add(1);
    kern::blkdev_put(bdev, fmode);
    return ok;
}

// Every block that changed since the previous snapshot is in the bitmap the driver tracked.
bool PartitionSoak::check_bmr_tracking(const std::string &what, const Bytes &oracle, const std::vector<std::uint8_t> &changed)
{
    const std::uint64_t blocks = blocks_of(length_);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::size_t at = b * BLOCK_SIZE, n = std::min<std::size_t>(BLOCK_SIZE, length_ - at);
        if (std::memcmp(oracle.data() + at, bmr_oracle_.data() + at, n) == 0)
            continue;
        if (!bit_test(changed, b))
            return fail(what + "block " + std::to_string(b) + " changed since the previous snapshot but is not in its bitmap");
        ctx_.totals.bmr_tracked_blocks.fetch_add(1);
    }
    return true;
}

}  // namespace zepsoak
