// Speed of plain reads and writes of a volume through the live-restore driver's request hook once
// nothing is left to restore, against the same I/O with the driver not loaded, measured in the
// same run. The driver is driven as the agent drives it, through its control device: the module
// is loaded, the volume attached and a live restore taken with every block restored already (the
// hook is in the queue and the session in restore: reads find no block to fetch, writes are
// marked in the increment bitmap and passed on); then the restore is released (the session idle,
// the hook still in the queue, every bio passed on after the walk of the sessions); then the
// volume is detached and the module unloaded, and the same I/O runs on the bare disk.
//
// Four kinds of operation (4 KiB and 64 KiB reads and writes at random block-aligned places of a
// 64 MiB partition), each submitted through the block layer and waited for, as a file system's
// synchronous I/O is. The three sides alternate round by round (each round reloads the module),
// and inside a side the kinds alternate operation by operation, so that every side sees the same
// load from the rest of the machine. A figure is the rate of the median operation of all rounds
// (a thread hand-off waiting for a busy CPU does not move a median); the ratio is the median over
// the rounds of the hooked side's median operation against the unloaded side's of the same round,
// so that a stretch of load from elsewhere weighs on one round only (goal: 0.95 or more). Every
// read is checked against the volume's contents, so a figure is never the speed of a wrong answer.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"
#include "kern/module.h"
#include "kern/sched.h"
#include "kern/syscalls.h"
#include "zepbmr/zep_ctldef.h"
#include "zepbmr/zepctl_shell.h"

namespace {

using namespace zepbmr;
using clock_type = std::chrono::steady_clock;

constexpr const char *NODE = "/dev/tarnelctl";
constexpr std::uint64_t BLOCKS = 1024;   // 64 MiB
constexpr kern::sector_t PART_START = 2048;
constexpr kern::sector_t PART_LEN = BLOCKS * SECTORS_PER_BLOCK;
constexpr std::uint32_t BITMAP_LEN = BLOCKS / 8;
constexpr int ROUNDS = 30;
constexpr int OPS = 200;   // of each kind per side and round

[[noreturn]] void die(const char *what, long value = 0)
{
    std::fprintf(stderr, "zepbmr_hook: %s (%ld)\n", what, value);
    std::exit(1);
}

long ioc(int fd, unsigned cmd, const void *arg)
{
    return kern::sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(arg));
}

// The volume's bytes: what the disk holds from the start, what every write puts down again.
std::uint8_t volume_byte(std::uint64_t offset)
{
    std::uint64_t x = offset * 0x9E3779B97F4A7C15ULL + 17;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x);
}

std::vector<std::uint8_t> image;

// The agent's maintenance thread on the control device: answers CMD_INIT and CMD_RELEASE, and
// collects the journal of changed bitmap bytes with every call. Stopped by SIGUSR1.
class maintenance_thread {
public:
    explicit maintenance_thread(int fd) : fd_(fd)
    {
        thread_ = std::thread([this] { run(); });
        while (!task_.load())
            std::this_thread::yield();
    }
    ~maintenance_thread()
    {
        stop_ = true;
        kern::send_sig(SIGUSR1, task_.load(), 0);
        thread_.join();
    }

private:
    struct journal_record {
        std::uint64_t bytes, positions;
        std::uint32_t count, capacity;
    };

    void run()
    {
        task_ = kern::current();
        std::vector<std::uint8_t> bytes(1 << 16);
        std::vector<std::uint32_t> positions(1 << 16);
        while (!stop_) {
            journal_record rec{reinterpret_cast<std::uint64_t>(bytes.data()),
                               reinterpret_cast<std::uint64_t>(positions.data()), 0, 0};
            readbuf rb{};
            rb.buflen = 1;   // no credit: there is no sweep
            rb.buf = reinterpret_cast<std::uint64_t>(&rec);
            const long r = ioc(fd_, ZEPBMR_IOC_MAINTAIN_BEGIN, &rb);
            if (r == 0 && (rb.start_pos == CMD_INIT || rb.start_pos == CMD_RELEASE)) {
                readbuf ans{};
                ans.start_pos = rb.start_pos;
                ans.buf = rb.start_pos == CMD_RELEASE ? rb.buf : 0;
                ioc(fd_, ZEPBMR_IOC_MAINTAIN_END, &ans);
            } else if (r != 0 && r != -EBUSY && r != -EAGAIN) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));   // no restore
            }
        }
        kern::flush_signals(kern::current());
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<kern::task_struct *> task_{nullptr};
    std::thread thread_;
};

// The driver loaded and the volume attached, in restore with every block restored.
struct hooked_volume {
    int fd = -1;
    std::unique_ptr<maintenance_thread> agent;

    explicit hooked_volume(const kern::sim_disk &disk)
    {
        if (int r = kern::request_module("zepbmr"))
            die("the module does not load", r);
        if (int r = kern::mknod(NODE, kern::MKDEV(zepctl_major.load(), 0)))
            die("mknod", r);
        fd = kern::sys_open(NODE, O_RDWR);
        if (fd < 0)
            die("open the control device", fd);
        const devno d{0, disk.major(), 1};
        if (long r = ioc(fd, ZEPBMR_IOC_INIT_DEV, &d))
            die("attach the volume", r);
        agent = std::make_unique<maintenance_thread>(fd);
        std::vector<std::uint8_t> bitmaps(2 * BITMAP_LEN, 0);   // nothing to restore, nothing changed
        readbuf rb{};
        rb.buflen = static_cast<std::uint32_t>(bitmaps.size());
        rb.buf = reinterpret_cast<std::uint64_t>(bitmaps.data());
        if (long r = ioc(fd, ZEPBMR_IOC_TAKE_VOLRESTORE, &rb))
            die("take the restore", r);
        if (kern::request_queue *q = disk.queue(); q->make_request_fn != zepctl_request)
            die("the queue is not hooked");   // no bio is on its way: read without the queue lock
    }

    // The restore ends; the hook stays in the queue. The maintenance thread goes: once the restore
    // has ended each of its calls returns at once, and its loop would be measured with the hook.
    void release()
    {
        if (long r = ioc(fd, ZEPBMR_IOC_RELEASE_VOLRESTORE, nullptr))
            die("release the restore", r);
        agent.reset();
    }

    ~hooked_volume()
    {
        agent.reset();
        if (long r = ioc(fd, ZEPBMR_IOC_EXIT_DEV, nullptr))
            die("detach the volume", r);
        kern::sys_close(fd);
        if (int r = kern::delete_module("zepbmr"))
            die("the module does not unload", r);
        kern::unlink_node(NODE);
    }
};

struct kind {
    const char *name;
    unsigned op;
    std::uint32_t bytes;
};
const kind KINDS[] = {
    {"4 KiB reads", kern::REQ_OP_READ, 4096},
    {"64 KiB reads", kern::REQ_OP_READ, 65536},
    {"4 KiB writes", kern::REQ_OP_WRITE, 4096},
    {"64 KiB writes", kern::REQ_OP_WRITE, 65536},
};
constexpr int NKINDS = sizeof(KINDS) / sizeof(KINDS[0]);

enum side { RESTORE, RELEASED, UNLOADED, NSIDES };

// Operation times in seconds, by side and kind: all of them, and this round's.
std::vector<double> times[NSIDES][NKINDS];
std::vector<double> round_times[NSIDES][NKINDS];
// Each round's ratios of the hooked sides' median operation times to the unloaded side's, by kind.
std::vector<double> round_ratios[NSIDES][NKINDS];

// OPS operations of each kind, kinds alternating, at random places; each read is checked.
void run_side(side sd, kern::block_device *volume, std::mt19937_64 &rng)
{
    std::vector<std::uint8_t> buf(65536);
    std::uniform_int_distribution<std::uint64_t> block(0, BLOCKS - 1);
    for (int i = 0; i < OPS; ++i) {
        for (int k = 0; k < NKINDS; ++k) {
            const kind &kd = KINDS[k];
            const std::uint64_t offset = block(rng) * size4bit + (kd.bytes < size4bit ? 4096 * (i % 16) : 0);
            if (kd.op == kern::REQ_OP_WRITE)
                std::memcpy(buf.data(), image.data() + offset, kd.bytes);
            const auto t0 = clock_type::now();
            const int r = kern::blkdev_rw_sync(volume, kd.op, offset / SECTOR_SIZE, buf.data(), kd.bytes);
            round_times[sd][k].push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
            if (r)
                die("an operation failed", r);
            if (kd.op == kern::REQ_OP_READ && std::memcmp(buf.data(), image.data() + offset, kd.bytes) != 0)
                die("a read returned wrong bytes");
        }
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double mib_per_s(std::uint32_t bytes, double secs) { return bytes / (1024.0 * 1024.0) / secs; }

// Keeps the round's times and its ratios (a hooked side's rate over the unloaded side's).
void close_round()
{
    for (int k = 0; k < NKINDS; ++k) {
        const double unloaded = median(round_times[UNLOADED][k]);
        for (int sd = 0; sd < NSIDES; ++sd) {
            round_ratios[sd][k].push_back(unloaded / median(round_times[sd][k]));
            times[sd][k].insert(times[sd][k].end(), round_times[sd][k].begin(), round_times[sd][k].end());
            round_times[sd][k].clear();
        }
    }
}

}  // namespace

int main()
{
    const auto t0 = clock_type::now();
    auto disk = kern::sim_disk::create_memory("bench0", PART_START + PART_LEN + 2048, {{PART_START, PART_LEN}});
    if (!disk)
        die("cannot create the memory disk");
    image.resize(PART_LEN * SECTOR_SIZE);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = volume_byte(i);
    if (!disk->write_raw(PART_START * SECTOR_SIZE, image.data(), image.size()))
        die("cannot fill the disk");
    kern::block_device *volume =
        kern::blkdev_get_by_dev(disk->devt(1), kern::FMODE_READ | kern::FMODE_WRITE, nullptr);
    if (kern::IS_ERR_OR_NULL(volume))
        die("cannot open the volume");

    std::mt19937_64 rng(20240611);
    for (int round = 0; round < ROUNDS; ++round) {
        const auto hooked = [&] {
            hooked_volume hv(*disk);
            run_side(RESTORE, volume, rng);
            hv.release();
            run_side(RELEASED, volume, rng);
        };
        if (round % 2) {
            run_side(UNLOADED, volume, rng);
            hooked();
        } else {
            hooked();
            run_side(UNLOADED, volume, rng);
        }
        close_round();
    }
    kern::blkdev_put(volume, kern::FMODE_READ | kern::FMODE_WRITE);
    if (disk->queue()->make_request_fn != disk->queue()->own_make_request_fn)
        die("the queue kept a foreign submission function");

    std::printf("zepbmr request hook, every block restored: %d rounds of %d operations of each kind per side, "
                "64 MiB memory volume\n",
                ROUNDS, OPS);
    std::printf("%-14s | %12s %12s %12s | %12s %12s | %s\n", "", "in restore", "released", "unloaded", "restore/", "released/",
                "goal");
    std::printf("%-14s | %12s %12s %12s | %12s %12s |\n", "operation", "MiB/s", "MiB/s", "MiB/s", "unloaded", "unloaded");
    for (int k = 0; k < NKINDS; ++k) {
        double rate[NSIDES];
        for (int sd = 0; sd < NSIDES; ++sd)
            rate[sd] = mib_per_s(KINDS[k].bytes, median(times[sd][k]));
        std::printf("%-14s | %12.1f %12.1f %12.1f | %12.3f %12.3f | >= 0.95\n", KINDS[k].name, rate[RESTORE],
                    rate[RELEASED], rate[UNLOADED], median(round_ratios[RESTORE][k]), median(round_ratios[RELEASED][k]));
    }
    std::printf("total %.1f s\n", std::chrono::duration<double>(clock_type::now() - t0).count());
    return 0;
}
