// Test fixture of the live-restore driver as a loaded module: the harness's host with a memory
// disk "sda" of two partitions, the zepbmr module loaded with its control node /dev/tarnelctl, and
// helpers that act as the agent does, through sys_open / sys_ioctl / sys_read / sys_write with the
// records of zep_ctldef.h only: attach a partition, take a live restore, and an agent whose reader
// thread answers fetch requests from a backup image and whose maintenance thread loops
// MAINTAIN_BEGIN / MAINTAIN_END; a thread that stays for calls that must come from one thread;
// and more memory disks. The tear-down closes the handles, unloads the module, removes the extra
// disks and leaves the harness to find nothing left behind (the disk's queue has its own function
// again).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/disk.h"
#include "kern/module.h"
#include "kern/sched.h"
#include "kern/syscalls.h"
#include "tests/support/host_test.h"
#include "tests/support/polling.h"
#include "tests/support/threads.h"
#include "tests/support/volume_io.h"
#include "zepbmr/zep_ctldef.h"
#include "zepbmr/zepctl_shell.h"

namespace bmrdev {

using namespace zepbmr;
using namespace std::chrono_literals;

inline constexpr const char *BMR_NODE = "/dev/tarnelctl";

// Geometry: the partitions give bitmaps of 977 and 23 bytes (one bit per 64 KiB block).
constexpr kern::sector_t P1_START = 2048;
constexpr kern::sector_t P1_LEN = 1000000;
constexpr kern::sector_t P2_START = P1_START + P1_LEN;
constexpr kern::sector_t P2_LEN = 23000;
constexpr kern::sector_t DISK_SECTORS = P2_START + P2_LEN + 2048;
constexpr std::uint32_t P1_BITMAP = 977;
constexpr std::uint32_t P2_BITMAP = 23;
constexpr std::size_t BLOCK = size4bit;

constexpr kern::sector_t part_start(int partno) { return partno == 1 ? P1_START : P2_START; }
constexpr kern::sector_t part_len(int partno) { return partno == 1 ? P1_LEN : P2_LEN; }
constexpr std::uint32_t bitmap_len(int partno) { return partno == 1 ? P1_BITMAP : P2_BITMAP; }

inline unsigned long uarg(const void *p) { return reinterpret_cast<unsigned long>(p); }
inline long ioc(int fd, unsigned cmd, const void *arg) { return kern::sys_ioctl(fd, cmd, uarg(arg)); }
inline long ioc(int fd, unsigned cmd) { return kern::sys_ioctl(fd, cmd, 0); }

// Byte `offset` of a volume's backup (counted from the volume's first byte): distinct from the
// zeros a fresh memory disk reads and from the tag patterns tests write.
inline std::uint8_t backup_byte(std::uint64_t offset)
{
    std::uint64_t x = offset * 0x9E3779B97F4A7C15ULL + 0x5bd1e995;
    x ^= x >> 31;
    return static_cast<std::uint8_t>(x | 1);
}

// The 64 KiB block of the backup that starts at byte `offset` of the volume.
inline std::vector<std::uint8_t> backup_block(std::uint64_t offset)
{
    std::vector<std::uint8_t> v(BLOCK);
    for (std::size_t i = 0; i < BLOCK; ++i)
        v[i] = backup_byte(offset + i);
    return v;
}

// A backup image: the block that starts at a byte offset of the volume.
using backup_image = std::function<std::vector<std::uint8_t>(std::uint64_t offset)>;

// A bitmap of blocks as the driver lays it out: block b at byte b / 8, bit b % 8.
inline std::vector<std::uint8_t> bitmap_of(std::initializer_list<std::uint64_t> blocks, std::uint32_t len)
{
    std::vector<std::uint8_t> bm(len, 0);
    for (std::uint64_t b : blocks)
        bm[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    return bm;
}

// The journal record MAINTAIN_BEGIN's readbuf.buf points to: the agent's arrays, and what the
// driver filled in.
struct journal_record {
    std::uint64_t bytes;
    std::uint64_t positions;
    std::uint32_t count;
    std::uint32_t capacity;
};

// Ends an agent's threads: the stop mark set, each thread signalled out of its wait in the
// driver and waited for.
inline void stop_agent_threads(std::atomic<bool> &stop, std::unique_ptr<testsupport::bounded_thread> &reader,
                               std::unique_ptr<testsupport::bounded_thread> &maintenance)
{
    stop = true;
    for (auto *t : {reader.get(), maintenance.get()}) {
        if (!t)
            continue;
        t->signal(SIGUSR1);
        t->finish_within(std::chrono::seconds(10), "an agent thread");
    }
    reader.reset();
    maintenance.reset();
}

struct agent_options {
    std::int32_t credit = 2;    // MAINTAIN_BEGIN's buflen: more than 1 lets the sweep run
    bool refuse_init = false;   // answer CMD_INIT with INIT_FAILED
    bool serve_requests = true; // false: no reader thread, the test reads and answers itself
};

// The agent's two threads on a control-device handle bound to the session. The reader reads
// requests and answers each by its token from the backup image; the maintenance thread loops
// MAINTAIN_BEGIN and answers CMD_INIT and CMD_RELEASE with MAINTAIN_END. stop() (also the
// destructor) ends both: each wait of theirs in the driver is interruptible or ends within a
// second, and a signal cuts it short.
class syscall_agent {
public:
    syscall_agent(int fd, backup_image image, agent_options o = {}) : fd_(fd), image_(std::move(image)), o_(o)
    {
        if (o_.serve_requests)
            reader_ = std::make_unique<testsupport::bounded_thread>([this] { reader(); });
        maintenance_ = std::make_unique<testsupport::bounded_thread>([this] { maintenance(); });
    }
    ~syscall_agent() { stop(); }
    syscall_agent(const syscall_agent &) = delete;
    syscall_agent &operator=(const syscall_agent &) = delete;

    void stop() { stop_agent_threads(stop_, reader_, maintenance_); }

    std::atomic<int> inits{0};
    std::atomic<int> releases{0};
    std::atomic<std::uint64_t> answered{0};           // answers the driver took (65560)
    std::atomic<std::uint64_t> journal_entries{0};    // bitmap bytes handed over in journals
    std::atomic<int> errors{0};                       // results an agent does not expect

private:
    static constexpr std::uint32_t UNTOUCHED = 0xFFFFFFFF;

    void reader()
    {
        std::vector<std::uint8_t> msg(ANSWER_SIZE);
        while (!stop_) {
            if (paused_) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            readbuf rq{};
            const long r = kern::sys_read(fd_, &rq, REQUEST_SIZE);
            if (r != static_cast<long>(REQUEST_SIZE)) {
                if (r != -EAGAIN && r != -EINTR)
                    std::this_thread::sleep_for(500us);   // no restore (yet): -1
                continue;
            }
            readbuf hdr{};
            hdr.start_pos = rq.start_pos;
            hdr.buflen = rq.buflen;
            hdr.buf = rq.buf;
            const std::vector<std::uint8_t> block = image_(rq.start_pos);
            std::memcpy(msg.data(), &hdr, sizeof(hdr));
            std::memcpy(msg.data() + sizeof(hdr), block.data(), BLOCK);
            const long w = kern::sys_write(fd_, msg.data(), ANSWER_SIZE);
            if (w == static_cast<long>(ANSWER_SIZE))
                ++answered;
        }
    }

    void answer(const readbuf &rb)
    {
        readbuf ans{};
        ans.start_pos = rb.start_pos;
        if (rb.start_pos == CMD_INIT) {
            ++inits;
            ans.buflen = o_.refuse_init ? INIT_FAILED : 0;
        } else if (rb.start_pos == CMD_RELEASE) {
            ++releases;
            ans.buf = rb.buf;
            paused_ = true;   // the reader stays out while the release waits to be the only user
        } else {
            ++errors;
            return;
        }
        if (ioc(fd_, ZEPBMR_IOC_MAINTAIN_END, &ans) != 0)
            ++errors;
        paused_ = false;
    }

    void maintenance()
    {
        std::vector<std::uint8_t> bytes(1 << 16);
        std::vector<std::uint32_t> positions(1 << 16);
        while (!stop_) {
            journal_record rec{uarg(bytes.data()), uarg(positions.data()), UNTOUCHED, 0};
            readbuf rb{};
            rb.buflen = static_cast<std::uint32_t>(o_.credit);
            rb.buf = uarg(&rec);
            const long r = ioc(fd_, ZEPBMR_IOC_MAINTAIN_BEGIN, &rb);
            if (r == 0)
                answer(rb);
            if (rec.count != UNTOUCHED)
                journal_entries += rec.count;
            if (r == -ENODEV || r == -1 || r == -EINTR || r == -EINVAL)
                std::this_thread::sleep_for(500us);   // no restore in force
            else if (r != 0 && r != -EBUSY && r != -EAGAIN)
                ++errors;
        }
    }

    int fd_;
    backup_image image_;
    agent_options o_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::unique_ptr<testsupport::bounded_thread> reader_;
    std::unique_ptr<testsupport::bounded_thread> maintenance_;
};

// A thread of the agent that stays, for calls that must come from one thread (the session's
// owner) or from a thread other than the test's: each call runs on it and is awaited with a bound.
class agent_thread {
public:
    agent_thread()
    {
        thread_ = std::thread([this] { loop(); });
    }
    ~agent_thread()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    agent_thread(const agent_thread &) = delete;
    agent_thread &operator=(const agent_thread &) = delete;

    // Runs fn on the thread and returns its result. A call still running after 20 s is a hang:
    // the test fails, the stand-in's clock is pushed past every time-out, and a call that even
    // then does not return stops the program.
    long run(std::function<long()> fn)
    {
        std::unique_lock<std::mutex> g(lock_);
        job_ = std::move(fn);
        done_ = false;
        cv_.notify_all();
        if (!cv_.wait_for(g, 20s, [&] { return done_; })) {
            ADD_FAILURE() << "a call on the agent thread did not return within 20 s";
            for (int i = 0; i < 20 && !done_; ++i) {
                g.unlock();
                kern::clock_advance(601 * kern::HZ);
                g.lock();
                cv_.wait_for(g, 1s, [&] { return done_; });
            }
            if (!done_) {
                std::fprintf(stderr, "FATAL: a call on the agent thread hangs even past every time-out\n");
                std::abort();
            }
        }
        return result_;
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> g(lock_);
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

    std::mutex lock_;
    std::condition_variable cv_;
    std::function<long()> job_;
    long result_ = 0;
    bool done_ = false;
    bool quit_ = false;
    std::thread thread_;
};

class BmrDevTest : public testsupport::HostTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(HostTest::SetUp());
        kern::sigprocmask(SIG_BLOCK, nullptr, &saved_blocked_);
        ASSERT_NO_FATAL_FAILURE(attach_disk(DISK_SECTORS, {{P1_START, P1_LEN}, {P2_START, P2_LEN}}));
        ASSERT_EQ(kern::request_module("zepbmr"), 0);
        ASSERT_NE(zepctl_major.load(), 0u);
        ASSERT_EQ(kern::mknod(BMR_NODE, kern::MKDEV(zepctl_major.load(), 0)), 0);
    }

    void TearDown() override
    {
        for (int fd : bmr_fds)
            kern::sys_close(fd);
        bmr_fds.clear();
        if (zepbmr_module.live.load()) {
            EXPECT_EQ(kern::delete_module("zepbmr"), 0) << "the module is still referenced";
        }
        kern::unlink_node(BMR_NODE);
        extra_disks.clear();
        kern::sigprocmask(SIG_SETMASK, &saved_blocked_, nullptr);
        HostTest::TearDown();
    }

    // ---- the agent's side ----------------------------------------------------------------

    // A handle on /dev/tarnelctl, closed at the end of the test unless closed before.
    int open_bmr()
    {
        const int fd = kern::sys_open(BMR_NODE, O_RDWR);
        EXPECT_GE(fd, 3);
        if (fd >= 0)
            bmr_fds.push_back(fd);
        return fd;
    }

    int close_bmr(int fd)
    {
        std::erase(bmr_fds, fd);
        return kern::sys_close(fd);
    }

    // INIT_DEV of the partition: the file is bound to its session, the calling thread owns it.
    long attach(int fd, int partno) const
    {
        const devno d{0, disk->major(), static_cast<std::uint32_t>(partno)};
        return ioc(fd, ZEPBMR_IOC_INIT_DEV, &d);
    }

    // TAKE_VOLRESTORE with the restore (unrestored blocks) and increment bitmaps of the
    // partition, from the attaching thread; it waits for the agent's answer to CMD_INIT, so an
    // agent must run. *back gets the record as the driver copied it back.
    static long take_restore(int fd, int partno, const std::vector<std::uint8_t> &bd, const std::vector<std::uint8_t> &inc,
                             readbuf *back = nullptr, bool save_for_read = false)
    {
        EXPECT_EQ(bd.size(), bitmap_len(partno));
        EXPECT_EQ(inc.size(), bitmap_len(partno));
        std::vector<std::uint8_t> both(bd);
        both.insert(both.end(), inc.begin(), inc.end());
        readbuf rb{};
        rb.start_pos = save_for_read ? ~std::uint64_t{0} : 0;
        rb.buflen = static_cast<std::uint32_t>(both.size());
        rb.buf = uarg(both.data());
        const long r = ioc(fd, ZEPBMR_IOC_TAKE_VOLRESTORE, &rb);
        if (back)
            *back = rb;
        return r;
    }

    // RELEASE_VOLRESTORE from the attaching thread: 0 once the agent ended the restore.
    static long release_restore(int fd) { return ioc(fd, ZEPBMR_IOC_RELEASE_VOLRESTORE); }

    // ---- the volume, through the block layer (sectors relative to the partition) ----------

    int write_part(int partno, kern::sector_t sector, const void *buf, std::size_t len) const
    {
        return testsupport::write_dev(disk->devt(partno), sector, buf, len);
    }

    int read_part(int partno, kern::sector_t sector, void *buf, std::size_t len) const
    {
        return testsupport::read_dev(disk->devt(partno), sector, buf, len);
    }

    // The whole 64 KiB block `block` of the partition as a reader gets it.
    std::vector<std::uint8_t> read_block(int partno, std::uint64_t block) const
    {
        std::vector<std::uint8_t> v(BLOCK);
        EXPECT_EQ(read_part(partno, block * SECTORS_PER_BLOCK, v.data(), v.size()), 0);
        return v;
    }

    // The same block as it lies on the disk, past every hook.
    std::vector<std::uint8_t> raw_block(int partno, std::uint64_t block) const
    {
        std::vector<std::uint8_t> v(BLOCK);
        EXPECT_TRUE(disk->read_raw((part_start(partno) + block * SECTORS_PER_BLOCK) * SECTOR_SIZE, v.data(), v.size()));
        return v;
    }

    // Another memory disk (a save device, a second volume), removed after the module is unloaded.
    kern::sim_disk *add_disk(const std::string &name, kern::sector_t sectors,
                             const std::vector<kern::disk_partition> &parts = {})
    {
        extra_disks.push_back(kern::sim_disk::create_memory(name, sectors, parts));
        EXPECT_TRUE(extra_disks.back());
        return extra_disks.back().get();
    }

    std::vector<int> bmr_fds;
    std::vector<std::unique_ptr<kern::sim_disk>> extra_disks;

private:
    kern::sigset_t saved_blocked_{};
};

}  // namespace bmrdev
