// zepsoak: the failures list, the snapshot readers checked against their oracle, and the gate of
// restores in force with the reboot it lets through.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "agent/bitmap.h"
#include "kern/blkdev.h"
#include "kern/err.h"
#include "kern/module.h"
#include "kern/printk.h"
#include "zepsoak.h"

namespace zepsoak {

namespace {

// The last n lines of the log but its numbered trace messages ("qz" and a number), which the
// restore driver's readers leave by the thousand.
std::string last_lines(const std::string &text, std::size_t n)
{
    // Walks the text backwards, so a long log costs only the part needed for n kept lines. Lines
    // land in kept newest first. `end` is exclusive and moves onto each newline found: for
    // "a\nb\n" the passes see an empty line, then "b", then "a".
    std::vector<std::string> kept;
    std::size_t end = text.size();
    while (end > 0 && kept.size() < n) {
        const std::size_t start = text.rfind('\n', end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        std::string line = text.substr(from, end - from);
        // Skipped lines do not count towards n, so the result can reach much further back than n
        // lines.
        if (!line.empty() && line.find(": qz") == std::string::npos)
            kept.push_back(std::move(line) + "\n");
        end = start == std::string::npos ? 0 : start;
    }
    // Turns the newest-first order back into the log's own.
    std::string out;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        out += *it;
    return out;
}

}  // namespace

const char *ending_name(Ending e)
{
    switch (e) {
    case Ending::sweep: return "sweep done";
    case Ending::release: return "agent release";
    case Ending::reset: return "reset";
    case Ending::death: return "agent death";
    case Ending::reboot: return "reboot notifier";
    }
    return "?";
}

// Called from reader and agent threads at once, so the list, the count and the log tail change
// together under the lock.
void Failures::add(std::string what)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Taken at the first failure only: later messages would push the lines that explain it out of
    // the tail.
    if (count_ == 0)
        log_tail_ = last_lines(kern::log_text(), LOG_LINES);
    // Only the first 50 texts are held, but count_ goes on: after 70 failures count() gives 70 and
    // print() lists 50.
    if (list_.size() < 50)
        list_.push_back(std::move(what));
    ++count_;
}

std::size_t Failures::count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
}

void Failures::print() const
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string &f : list_)
        std::printf("  FAILED: %s\n", f.c_str());
    if (count_ != 0)
        std::printf("the kernel log's last %zu lines at the first failure:\n%s", LOG_LINES, log_tail_.c_str());
}

// `base` is the position of the buffers' first byte on the volume, so the message names a volume
// byte and block, not a buffer index. Equal ranges give an empty string, which callers take as
// success.
std::string first_difference(const std::uint8_t *got, const std::uint8_t *want, std::size_t len, std::uint64_t base)
{
    if (std::memcmp(got, want, len) == 0)
        return "";
    std::size_t i = 0;
    // Needs no bound, as memcmp has already shown that some byte below len differs.
    while (got[i] == want[i])
        ++i;
    return "first difference at byte " + std::to_string(base + i) + " (block " +
           std::to_string((base + i) / zepagent::BLOCK_SIZE) + ")";
}

// The predicate is tested before the clock, so it runs at least once even with a limit of zero.
bool poll_until(const std::function<bool()> &pred, std::chrono::milliseconds limit)
{
    const auto end = steady::now() + limit;
    while (!pred()) {
        if (steady::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

// ------------------------------------------------------------------------------------------------
// Readers of a snapshot device
// ------------------------------------------------------------------------------------------------

SnapshotReaders::SnapshotReaders(const std::string &volume, const Bytes &oracle, Failures &failures,
                                 std::atomic<std::uint64_t> &reads, std::atomic<std::uint64_t> &bytes,
                                 std::vector<std::uint64_t> only)
    : volume_(volume), oracle_(oracle), only_(std::move(only)), failures_(failures), reads_(reads), bytes_(bytes)
{
}

SnapshotReaders::~SnapshotReaders() { stop(); }

void SnapshotReaders::start(kern::dev_t dev, int count, std::uint64_t seed)
{
    stop_ = false;
    for (int i = 0; i < count; ++i)
        threads_.emplace_back([this, dev, seed, i] { run(dev, seed + static_cast<std::uint64_t>(i)); });
}

// May be called again, as the destructor does after an explicit stop: the joined threads are
// cleared, so the second call finds none.
void SnapshotReaders::stop()
{
    stop_ = true;
    for (std::thread &t : threads_)
        t.join();
    threads_.clear();
}

void SnapshotReaders::run(kern::dev_t dev, std::uint64_t seed)
{
    kern::block_device *bdev = kern::blkdev_get_by_dev(dev, kern::FMODE_READ, nullptr);
    if (kern::IS_ERR_OR_NULL(bdev)) {
        failures_.add(volume_ + ": cannot open the snapshot device: " + std::to_string(kern::PTR_ERR(bdev)));
        return;
    }
    zepagent::FastRandom rnd(seed);
    Bytes buf(MAX_READ);
    while (!stop_.load()) {
        std::uint64_t first = 0, count = 0;
        draw(rnd, &first, &count);
        const std::size_t len = static_cast<std::size_t>(count * SECTOR);
        const int e = kern::blkdev_rw_sync(bdev, kern::REQ_OP_READ, first, buf.data(), len);
        if (e != 0) {
            failures_.add(volume_ + ": snapshot read at sector " + std::to_string(first) + " failed: " + std::to_string(e));
            // Leaves the loop rather than the function, so that the device is still put below.
            break;
        }
        const std::string diff = first_difference(buf.data(), oracle_.data() + first * SECTOR, len, first * SECTOR);
        if (!diff.empty()) {
            failures_.add(volume_ + ": snapshot read of " + std::to_string(len) + " bytes at sector " +
                          std::to_string(first) + " differs from the volume at the snapshot instant: " + diff);
            break;
        }
        reads_.fetch_add(1);
        bytes_.fetch_add(len);
    }
    kern::blkdev_put(bdev, kern::FMODE_READ);
}

void SnapshotReaders::draw(zepagent::FastRandom &rnd, std::uint64_t *first, std::uint64_t *count) const
{
    const std::uint64_t sectors = oracle_.size() / SECTOR;
    if (only_.empty()) {
        *first = rnd.below(sectors);
        *count = 1 + rnd.below(std::min<std::uint64_t>(MAX_READ / SECTOR, sectors - *first));
        return;
    }
    // Stays inside one listed block, since its neighbours may not be readable. With 8 sectors to a
    // block and a volume of 27, block 3 begins at sector 24 and has 3 sectors; a first of 25 then
    // allows a count of 1 or 2.
    const std::uint64_t block_start = only_[rnd.below(only_.size())] * (zepagent::BLOCK_SIZE / SECTOR);
    const std::uint64_t in_block = std::min<std::uint64_t>(zepagent::BLOCK_SIZE / SECTOR, sectors - block_start);
    *first = block_start + rnd.below(in_block);
    *count = 1 + rnd.below(block_start + in_block - *first);
}

// ------------------------------------------------------------------------------------------------
// Restores in force and the reboot
// ------------------------------------------------------------------------------------------------

bool RestoreGate::wait_handovers(std::chrono::milliseconds limit) const
{
    // Equal counters mean that no hand-over is under way; nothing here keeps a new one from
    // beginning after the return.
    return poll_until([&] { return handovers_begun_.load() == handovers_ended_.load(); }, limit);
}

// The limit applies to each of the two waits, so a call can take up to twice as long. After true
// the caller owes one leave().
bool RestoreGate::enter(std::chrono::milliseconds limit)
{
    if (!wait_handovers(limit))
        return false;
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, limit, [&] { return !rebooting_.load(); }))
        return false;
    ++in_force_;
    return true;
}

void RestoreGate::leave()
{
    std::lock_guard<std::mutex> g(mu_);
    --in_force_;
    // A departure can be what a reboot waits for: with 3 in force and 2 quiesced, the third one
    // leaving makes the counts equal.
    cv_.notify_all();
}

// The caller must have entered the gate and brought its restore to a standstill, as it counts in
// both quiesced_ and in_force_. The first caller runs the notifier once all in force have called;
// the others wait for it to finish.
bool RestoreGate::reboot(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> g(mu_);
    ++quiesced_;
    cv_.notify_all();
    bool done;
    if (rebooting_.load()) {
        // Waits for the count to move rather than for rebooting_ to clear, as another reboot could
        // set the flag again before this thread wakes.
        const std::uint64_t seen = reboots_;
        done = cv_.wait_for(g, limit, [&] { return reboots_ != seen; });
    } else {
        // Holds new restores back in enter(), and tells the running ones, which poll it, to
        // quiesce and call here too.
        rebooting_ = true;
        done = cv_.wait_for(g, limit, [&] { return quiesced_ == in_force_; });
        if (done) {
            // The notifier runs without the lock, so other users of the gate are not blocked on
            // the mutex meanwhile; rebooting_ stays set, so no restore enters.
            g.unlock();
            kern::kernel_restart_notify(kern::SYS_DOWN);
            g.lock();
        }
        rebooting_ = false;
        ++reboots_;
        cv_.notify_all();
    }
    --quiesced_;
    return done;
}

}  // namespace zepsoak
