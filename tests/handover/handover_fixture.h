// Tests with both drivers loaded: the live-restore driver's fixture (a memory disk "sda" of two
// partitions, the zepbmr module with its node /dev/tarnelctl) with the snapshot driver loaded as
// well (node /dev/zepctl). Both are driven the way the agent drives them, through the host's system
// calls with the records of their own headers; the volume is read and written through the block
// layer with real bios, some of them built here with a chosen end-of-I/O function, size or
// operation. The agent of a restore here keeps its own copies of the session's two bitmaps from
// the journal of changed bitmap bytes, the way an agent learns which blocks were written during
// the restore, and can hold the fetches it reads so that a test decides when each is answered.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"
#include "kern/mm.h"
#include "kern/sync.h"
#include "kern/syscalls.h"
#include "kern/time.h"
#include "tests/support/control.h"
#include "tests/support/host.h"
#include "tests/support/polling.h"
#include "tests/support/probes.h"
#include "tests/support/threads.h"
#include "tests/support/volume_io.h"
#include "tests/zepbmr_dev/bmr_dev_fixture.h"
#include "zepctl/zepctl_def.h"
#include "zepctl/zepctl_shell.h"

namespace handover {

using namespace std::chrono_literals;
using bmrdev::backup_block;
using bmrdev::backup_byte;
using bmrdev::bitmap_len;
using bmrdev::BLOCK;
using bmrdev::ioc;
using bmrdev::P2_BITMAP;
using bmrdev::P2_LEN;
using bmrdev::P2_START;
using bmrdev::part_len;
using bmrdev::part_start;
using bmrdev::uarg;
using testsupport::bounded_thread;
using testsupport::eventually;

constexpr std::uint64_t SECTORS_PER_BLOCK = zepbmr::SECTORS_PER_BLOCK;

// Blocks of a partition (the last one of partition 2 is short: 88 sectors).
constexpr std::uint64_t blocks_of(int partno) { return (part_len(partno) + SECTORS_PER_BLOCK - 1) / SECTORS_PER_BLOCK; }

// A bitmap with every block of the partition set.
inline std::vector<std::uint8_t> all_blocks(int partno)
{
    std::vector<std::uint8_t> bm(bitmap_len(partno), 0);
    for (std::uint64_t b = 0; b < blocks_of(partno); ++b)
        bm[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    return bm;
}

inline bool bit(const std::vector<std::uint8_t> &bm, std::uint64_t block)
{
    return block / 8 < bm.size() && ((bm[block / 8] >> (block % 8)) & 1);
}

inline std::set<std::uint64_t> blocks_in(const std::vector<std::uint8_t> &bm)
{
    std::set<std::uint64_t> s;
    for (std::uint64_t b = 0; b < bm.size() * 8; ++b)
        if (bit(bm, b))
            s.insert(b);
    return s;
}

// The blocks a transfer of len bytes at a sector of a partition touches.
inline std::set<std::uint64_t> blocks_of_range(std::uint64_t sector, std::uint64_t len)
{
    std::set<std::uint64_t> s;
    for (std::uint64_t b = sector / SECTORS_PER_BLOCK; b * SECTORS_PER_BLOCK < sector + (len + 511) / 512; ++b)
        s.insert(b);
    return s;
}

// What the disk holds before a restore, by byte offset on the disk: even bytes, where a backup's
// are odd, so that a read tells which of the two it got.
inline std::uint8_t old_byte(std::uint64_t disk_offset)
{
    std::uint64_t x = disk_offset * 0xD6E8FEB86659FD93ULL + 0x2545F491;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x & 0xFE);
}

// Polls pred, pushing the stand-in's clock a second between polls, so that the agent's threads
// waiting a second for work in the driver look again at once.
inline bool eventually_pushing(const std::function<bool()> &pred, std::chrono::milliseconds limit = 10s)
{
    return eventually(
        [&] {
            if (pred())
                return true;
            kern::clock_advance(kern::HZ);
            return false;
        },
        limit);
}

// ---- Bios built here ----------------------------------------------------------------------

namespace detail {
inline void end_with_completion(kern::bio *b) { kern::complete(static_cast<kern::completion *>(b->bi_private)); }
}  // namespace detail

// One bio of len bytes (0, or less than a sector, are allowed) at a sector of the device, in whole
// pages of the buffer: submitted, waited for, its status returned. With `own` set the bio carries
// the live-restore driver's completion record and the given one of its end-of-I/O functions, as
// the driver's own bios do; the record's queue and function (where such a bio goes on past the
// driver's hook) are the caller's. A read's bytes are copied into the buffer.
struct bio_request {
    kern::dev_t dev;
    unsigned op = kern::REQ_OP_READ;
    unsigned flags = 0;
    kern::sector_t sector = 0;
    std::size_t len = 0;
    kern::bio_end_io_t *own_end_io = nullptr;   // zepbmr::bio_end_io_func or bio_end_io_autorecovery
    kern::request_queue *own_prq = nullptr;
    kern::make_request_fn *own_fn = nullptr;
};

inline int submit_one(const bio_request &sp, std::uint8_t *buf)
{
    const kern::fmode_t mode = sp.op == kern::REQ_OP_READ ? kern::FMODE_READ : kern::FMODE_WRITE;
    kern::block_device *bdev = kern::blkdev_get_by_dev(sp.dev, mode, nullptr);
    if (kern::IS_ERR_OR_NULL(bdev))
        return -ENODEV;
    const std::size_t npages = (sp.len + kern::PAGE_SIZE - 1) / kern::PAGE_SIZE;
    kern::bio *b = kern::bio_alloc(kern::GFP_KERNEL, static_cast<unsigned>(std::max<std::size_t>(npages, 1)));
    b->bi_bdev = bdev;
    b->bi_iter.bi_sector = sp.sector;
    kern::bio_set_op_attrs(b, sp.op, sp.flags);
    std::vector<kern::page *> pages;
    for (std::size_t off = 0; off < sp.len; off += kern::PAGE_SIZE) {
        kern::page *pg = kern::alloc_page(kern::GFP_KERNEL);
        const std::size_t n = std::min<std::size_t>(kern::PAGE_SIZE, sp.len - off);
        if (sp.op != kern::REQ_OP_READ)
            std::memcpy(kern::page_address(pg), buf + off, n);
        EXPECT_EQ(kern::bio_add_page(b, pg, static_cast<unsigned>(n), 0), static_cast<int>(n));
        pages.push_back(pg);
    }
    kern::completion plain;
    zepbmr::zep_completion rec;
    kern::init_completion(&plain);
    kern::init_completion(&rec.completion);
    if (sp.own_end_io) {
        rec.prq = sp.own_prq;
        rec.org_request_fn = sp.own_fn;
        b->bi_private = &rec;
        b->bi_end_io = sp.own_end_io;
    } else {
        b->bi_private = &plain;
        b->bi_end_io = detail::end_with_completion;
    }
    kern::submit_bio(b);
    kern::wait_for_completion(sp.own_end_io ? &rec.completion : &plain);
    const int err = b->bi_error;
    kern::bio_put(b);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (sp.op == kern::REQ_OP_READ)
            std::memcpy(buf + i * kern::PAGE_SIZE, kern::page_address(pages[i]),
                        std::min<std::size_t>(kern::PAGE_SIZE, sp.len - i * kern::PAGE_SIZE));
        kern::__free_page(pages[i]);
    }
    kern::blkdev_put(bdev, mode);
    return err;
}

// ---- The restore agent ----------------------------------------------------------------------

struct keeping_options {
    std::int32_t credit = 2;           // MAINTAIN_BEGIN's buflen: more than 1 lets the sweep run
    bool hold_fetches = false;         // fetches read are kept until the test answers them
    bool answer_releases = true;       // false: a CMD_RELEASE notice is left unanswered
    // Stamps the receipt and the answer of a CMD_RELEASE (never 0).
    std::function<std::uint64_t()> clock = [] {
        static std::atomic<std::uint64_t> ticks{0};
        return ++ticks;
    };
};

// The agent of one restore session, on its control-device handle: a reader answering fetches
// from the backup (or keeping them for the test), and a maintenance thread that answers CMD_INIT
// and CMD_RELEASE and keeps the session's restore and increment bitmaps as the journal reports
// their changed bytes. While it answers a CMD_RELEASE its reader stays out of the driver, so that
// the release does not wait for it.
class keeping_agent {
public:
    // The bitmaps the restore was taken with.
    keeping_agent(int fd, std::vector<std::uint8_t> restore_bm, std::vector<std::uint8_t> increment_bm,
                  keeping_options o = {})
        : fd_(fd), o_(o), restore_(std::move(restore_bm)), increment_(std::move(increment_bm))
    {
        hold_ = o_.hold_fetches;
        reader_ = std::make_unique<bounded_thread>([this] { reader(); });
        maintenance_ = std::make_unique<bounded_thread>([this] { maintenance(); });
    }
    ~keeping_agent() { stop(); }
    keeping_agent(const keeping_agent &) = delete;
    keeping_agent &operator=(const keeping_agent &) = delete;

    void stop() { bmrdev::stop_agent_threads(stop_, reader_, maintenance_); }

    // Fetches read while held, oldest first; answering one sends the backup's block for it.
    void hold(bool on) { hold_ = on; }
    std::vector<zepbmr::readbuf> held() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return {held_.begin(), held_.end()};
    }
    bool wait_held(std::size_t n) const
    {
        return eventually([&] { return held().size() >= n; }, 10s);
    }
    long answer_held(std::size_t index)
    {
        zepbmr::readbuf rq{};
        {
            std::lock_guard<std::mutex> g(lock_);
            if (index >= held_.size())
                return -1;
            rq = held_[index];
            held_.erase(held_.begin() + static_cast<long>(index));
        }
        return answer(rq);
    }

    // Keeps the maintenance thread out of the driver (waiting until it is) until resumed: no unit
    // is written to the volume meanwhile, and the sweep asks for no block.
    void pause_maintenance()
    {
        maintenance_paused_ = true;
        ASSERT_TRUE(eventually_pushing([&] { return maintenance_idle_.load(); }))
            << "the maintenance thread did not leave the driver";
    }
    void resume_maintenance() { maintenance_paused_ = false; }

    // The agent's copies of the bitmaps, and the calls of the maintenance thread that returned.
    std::vector<std::uint8_t> restore_bitmap() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return restore_;
    }
    std::vector<std::uint8_t> increment_bitmap() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return increment_;
    }
    std::uint64_t maintenance_calls() const { return calls_.load(); }

    // The last CMD_RELEASE received, and its answer when it returned, by the options' clock.
    std::atomic<std::uint64_t> release_received_at{0};
    std::atomic<std::uint64_t> release_answered_at{0};

    std::atomic<int> inits{0};
    std::atomic<int> releases{0};
    std::atomic<std::uint64_t> requests{0};   // requests read (counted before they are answered)
    std::atomic<std::uint64_t> answered{0};   // answers the driver took
    std::atomic<int> errors{0};               // results an agent does not expect

private:
    static constexpr std::uint32_t UNTOUCHED = 0xFFFFFFFF;
    static constexpr std::uint32_t RESTORE_ENTRY = 0x80000000u;

    long answer(const zepbmr::readbuf &rq)
    {
        std::vector<std::uint8_t> msg(zepbmr::ANSWER_SIZE);
        zepbmr::readbuf hdr{};
        hdr.start_pos = rq.start_pos;
        hdr.buflen = rq.buflen;
        hdr.buf = rq.buf;
        const std::vector<std::uint8_t> block = backup_block(rq.start_pos);
        std::memcpy(msg.data(), &hdr, sizeof(hdr));
        std::memcpy(msg.data() + sizeof(hdr), block.data(), BLOCK);
        const long w = kern::sys_write(fd_, msg.data(), zepbmr::ANSWER_SIZE);
        if (w == static_cast<long>(zepbmr::ANSWER_SIZE))
            ++answered;
        return w;
    }

    void reader()
    {
        while (!stop_) {
            if (out_) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            zepbmr::readbuf rq{};
            const long r = kern::sys_read(fd_, &rq, zepbmr::REQUEST_SIZE);
            if (r != static_cast<long>(zepbmr::REQUEST_SIZE)) {
                if (r != -EAGAIN && r != -EINTR)
                    std::this_thread::sleep_for(500us);   // no restore (any more): -1
                continue;
            }
            ++requests;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (hold_) {
                    held_.push_back(rq);
                    continue;
                }
            }
            answer(rq);
        }
    }

    void keep_journal(const bmrdev::journal_record &rec, const std::vector<std::uint8_t> &bytes,
                      const std::vector<std::uint32_t> &positions)
    {
        if (rec.count == UNTOUCHED)
            return;
        std::lock_guard<std::mutex> g(lock_);
        for (std::uint32_t i = 0; i < rec.count; ++i) {
            std::vector<std::uint8_t> &bm = (positions[i] & RESTORE_ENTRY) ? restore_ : increment_;
            const std::uint32_t at = positions[i] & ~RESTORE_ENTRY;
            if (at < bm.size())
                bm[at] = bytes[i];
            else
                ++errors;
        }
    }

    void command(const zepbmr::readbuf &rb)
    {
        zepbmr::readbuf ans{};
        ans.start_pos = rb.start_pos;
        if (rb.start_pos == zepbmr::CMD_INIT) {
            ++inits;
        } else if (rb.start_pos == zepbmr::CMD_RELEASE) {
            ++releases;
            release_received_at = o_.clock();
            if (!o_.answer_releases)
                return;
            ans.buf = rb.buf;
            out_ = true;
        } else {
            ++errors;
            return;
        }
        if (ioc(fd_, zepbmr::ZEPBMR_IOC_MAINTAIN_END, &ans) != 0)
            ++errors;
        if (rb.start_pos == zepbmr::CMD_RELEASE)
            release_answered_at = o_.clock();
        out_ = false;
    }

    void maintenance()
    {
        std::vector<std::uint8_t> bytes(1 << 16);
        std::vector<std::uint32_t> positions(1 << 16);
        while (!stop_) {
            if (maintenance_paused_) {
                maintenance_idle_ = true;
                std::this_thread::sleep_for(200us);
                continue;
            }
            maintenance_idle_ = false;
            if (maintenance_paused_)
                continue;
            bmrdev::journal_record rec{uarg(bytes.data()), uarg(positions.data()), UNTOUCHED, 0};
            zepbmr::readbuf rb{};
            rb.buflen = static_cast<std::uint32_t>(o_.credit);
            rb.buf = uarg(&rec);
            const long r = ioc(fd_, zepbmr::ZEPBMR_IOC_MAINTAIN_BEGIN, &rb);
            keep_journal(rec, bytes, positions);
            if (r == 0)
                command(rb);
            ++calls_;
            if (r == -ENODEV || r == -1 || r == -EINTR || r == -EINVAL)
                std::this_thread::sleep_for(500us);   // no restore in force
            else if (r != 0 && r != -EBUSY && r != -EAGAIN)
                ++errors;
        }
    }

    int fd_;
    keeping_options o_;
    mutable std::mutex lock_;
    std::vector<std::uint8_t> restore_;
    std::vector<std::uint8_t> increment_;
    std::deque<zepbmr::readbuf> held_;
    std::atomic<bool> hold_{false};
    std::atomic<bool> out_{false};
    std::atomic<bool> maintenance_paused_{false};
    std::atomic<bool> maintenance_idle_{false};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> calls_{0};
    std::unique_ptr<bounded_thread> reader_;
    std::unique_ptr<bounded_thread> maintenance_;
};

// Pushes the stand-in's clock a second at a time while it lives, so that waits counted in
// seconds (a release waiting for the session's other users) pass in milliseconds.
class clock_pusher {
public:
    clock_pusher()
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                kern::clock_advance(kern::HZ);
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~clock_pusher()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- The fixture ----------------------------------------------------------------------------

class HandoverTest : public bmrdev::BmrDevTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(BmrDevTest::SetUp());
        ASSERT_EQ(testsupport::load_driver(), 0);
    }

    kern::request_queue *q() const { return disk->queue(); }
    kern::make_request_fn *queue_fn() const { return testsupport::queue_fn(q()); }

    // ---- the live-restore driver, through /dev/tarnelctl -------------------------------------

    // The restore and increment bitmaps of a restore of the partition.
    static long take_restore(int fd, int partno, const std::vector<std::uint8_t> &restore_bm,
                             const std::vector<std::uint8_t> &increment_bm = {})
    {
        return BmrDevTest::take_restore(fd, partno, restore_bm,
                                        increment_bm.empty() ? std::vector<std::uint8_t>(bitmap_len(partno), 0)
                                                             : increment_bm);
    }

    // The increment bitmap under restore (GET_INCREMENTBITMAP); empty when refused.
    static std::vector<std::uint8_t> bmr_increment(int fd, int partno, long *result = nullptr)
    {
        std::vector<std::uint8_t> bm(bitmap_len(partno), 0);
        zepbmr::readbuf rb{};
        rb.buflen = bitmap_len(partno);
        rb.buf = uarg(bm.data());
        const long r = ioc(fd, zepbmr::ZEPBMR_IOC_GET_INCREMENTBITMAP, &rb);
        if (result)
            *result = r;
        return r == 0 ? bm : std::vector<std::uint8_t>{};
    }

    // g_autorecovery: the bare 0 first (a value is taken only while the setting is not negative).
    static long set_autorecovery(int fd, std::int32_t value)
    {
        const long r = kern::sys_ioctl(fd, zepbmr::ZEPBMR_IOC_SET_AUTORECOVERY, 0);
        return r != 0 || value == 0 ? r : ioc(fd, zepbmr::ZEPBMR_IOC_SET_AUTORECOVERY, &value);
    }

    static std::uint64_t autorecovery_endio(int fd)
    {
        std::uint64_t address = 0;
        EXPECT_EQ(ioc(fd, zepbmr::ZEPBMR_IOC_GET_AUTORECOVERY_ENDIO, &address), 0);
        return address;
    }

    // END_VOLRESTORE with a table of `size` records: the result, the header as it came back and
    // the records.
    struct end_result {
        long result = 0;
        zepbmr::devqueues header{};
        std::vector<zepbmr::devqueueinfo> records;
    };
    static end_result end_volrestore(int fd, std::uint32_t size)
    {
        end_result e;
        e.records.assign(size, zepbmr::devqueueinfo{});
        e.header.queues = uarg(e.records.data());
        e.header.size = size;
        e.result = ioc(fd, zepbmr::ZEPBMR_IOC_END_VOLRESTORE, &e.header);
        return e;
    }

    // ---- the snapshot driver, through /dev/zepctl ------------------------------------------------

    // A tracking session of the partition: installed, a tracking-only snapshot taken and released
    // with the backup done, so that every later write is marked in its increment bitmap. The
    // handle attached to it.
    int zepctl_tracking(int partno)
    {
        const int fd = open_ctl();
        EXPECT_EQ(testsupport::install_cmd(fd, disk->devt(partno)), 0);
        EXPECT_EQ(zepctl_take(fd, partno), 0);
        EXPECT_EQ(testsupport::release_cmd(fd, zepctl::ZEPCTL_IOC_RELEASE_SNAPSHOT, zepctl::RESULT_BACKUP_DONE, 0x5a), 0);
        return fd;
    }

    static long zepctl_take(int fd, int partno)
    {
        return testsupport::take_cmd(fd, zepctl::ZEPCTL_IOC_TAKE_SNAPSHOT_ONLYTRACK,
                                     static_cast<std::int64_t>(part_len(partno) * 512), 0, nullptr);
    }

    // The blocks the tracking session marked since its last snapshot, as an incremental backup
    // gets them: a new tracking-only snapshot, its increment bitmap, its release.
    static std::vector<std::uint8_t> zepctl_increment(int fd, int partno)
    {
        EXPECT_EQ(zepctl_take(fd, partno), 0);
        std::vector<std::uint8_t> bm(bitmap_len(partno), 0);
        zepctl::readbuf rb{};
        rb.buflen = bitmap_len(partno);
        rb.buf = uarg(bm.data());
        EXPECT_EQ(ioc(fd, zepctl::ZEPCTL_IOC_GET_INCREMENTBITMAP, &rb), 0);
        EXPECT_EQ(testsupport::release_cmd(fd, zepctl::ZEPCTL_IOC_RELEASE_SNAPSHOT, zepctl::RESULT_BACKUP_DONE, 0x5b), 0);
        return bm;
    }

    // The parameters with the restore driver's end-of-I/O address, on a handle of no session.
    long zepctl_set_endio(std::uint64_t address)
    {
        const int fd = open_ctl();
        const long r = testsupport::set_paras(fd, 0, 0, 0, address);
        close_ctl(fd);
        return r;
    }

    // The records END_VOLRESTORE gave, passed on unchanged, on a handle of no session.
    long zepctl_finish_notify(const zepbmr::devqueues &header)
    {
        const int fd = open_ctl();
        const long r = ioc(fd, zepctl::ZEPCTL_IOC_TARNEL_FINISH_NOTIFY, &header);
        close_ctl(fd);
        return r;
    }

    // ---- the disk ----------------------------------------------------------------------------

    // Transfers the disk saw that overlap a range of a partition's sectors, oldest first.
    std::vector<kern::disk_io> disk_ios(int partno, std::uint64_t sector, std::uint64_t sectors,
                                        int op = -1) const
    {
        std::vector<kern::disk_io> out;
        const kern::sector_t from = part_start(partno) + sector;
        const kern::sector_t to = from + sectors;
        for (const kern::disk_io &io : disk->io_log()) {
            const kern::sector_t end = io.sector + std::max<kern::sector_t>(1, (io.bytes + 511) / 512);
            if ((op < 0 || io.op == static_cast<unsigned>(op)) && io.sector < to && end > from)
                out.push_back(io);
        }
        return out;
    }

    std::vector<std::uint8_t> raw(int partno, std::uint64_t sector, std::size_t len) const
    {
        std::vector<std::uint8_t> v(len);
        EXPECT_TRUE(disk->read_raw((part_start(partno) + sector) * 512, v.data(), len));
        return v;
    }

    // Bytes of the whole disk, past every hook.
    std::vector<std::uint8_t> raw_disk(kern::sector_t sector, std::size_t len) const
    {
        std::vector<std::uint8_t> v(len);
        EXPECT_TRUE(disk->read_raw(sector * 512, v.data(), len));
        return v;
    }

    // Puts the old contents on the first `sectors` sectors of the partition.
    void fill_old(int partno, std::uint64_t sectors) const
    {
        std::vector<std::uint8_t> v(sectors * 512);
        const std::uint64_t base = part_start(partno) * 512;
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = old_byte(base + i);
        ASSERT_TRUE(disk->write_raw(base, v.data(), v.size()));
    }

    static std::vector<std::uint8_t> old_range(int partno, std::uint64_t sector, std::size_t len)
    {
        std::vector<std::uint8_t> v(len);
        const std::uint64_t base = (part_start(partno) + sector) * 512;
        for (std::size_t i = 0; i < len; ++i)
            v[i] = old_byte(base + i);
        return v;
    }

    // The backup's bytes of a range of the partition.
    static std::vector<std::uint8_t> backup_range(std::uint64_t sector, std::size_t len)
    {
        std::vector<std::uint8_t> v(len);
        for (std::size_t i = 0; i < len; ++i)
            v[i] = backup_byte(sector * 512 + i);
        return v;
    }
};

}  // namespace handover
