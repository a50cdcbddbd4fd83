// A live restore as the agent and the request hook drive it, for the write-path, maintenance and
// oracle suites: write bios, the hook's routing of reads and writes, and an agent whose reader
// thread queues the requests it reads, whose answerers reply to them in random order after random
// delays, and whose maintenance thread calls maintain_begin in a loop, answers the commands and
// keeps its own copies of the bitmaps from the journal it is handed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "tests/support/threads.h"
#include "tests/zepbmr/bmr_fixture.h"

namespace bmrtest {

// A write bio of data at a disk sector of the whole disk.
struct write_bio {
    write_bio(kern::block_device *disk_bdev, std::uint64_t disk_sector, const std::vector<std::uint8_t> &data)
    {
        const auto npages = static_cast<std::uint32_t>((data.size() + 4095) / 4096);
        b = kern::bio_kmalloc(kern::GFP_KERNEL, npages);
        b->bi_bdev = disk_bdev;
        for (std::uint32_t i = 0; i < npages; ++i) {
            kern::page *pg = kern::alloc_page(kern::GFP_KERNEL);
            const std::size_t len = std::min<std::size_t>(4096, data.size() - i * 4096ULL);
            std::memcpy(kern::page_address(pg), data.data() + i * 4096ULL, len);
            pages.push_back(pg);
            kern::bio_add_page(b, pg, static_cast<unsigned>(len), 0);
        }
        b->bi_iter.bi_sector = disk_sector;
        kern::bio_set_op_attrs(b, kern::REQ_OP_WRITE, 0);
    }
    ~write_bio()
    {
        kern::bio_put(b);
        for (kern::page *pg : pages)
            kern::__free_page(pg);
    }
    write_bio(const write_bio &) = delete;
    write_bio &operator=(const write_bio &) = delete;

    kern::bio *b;
    std::vector<kern::page *> pages;
};

// A restore test whose writes and pass-through reads go to the whole disk, as the hook sees them.
class WholeDiskTest : public RestoreTest {
protected:
    void open_whole_disk()
    {
        disk_bdev = kern::bdget(disk->devt(0));
        ASSERT_EQ(kern::blkdev_get(disk_bdev, kern::FMODE_READ | kern::FMODE_WRITE, nullptr), 0);
    }
    void TearDown() override
    {
        if (disk_bdev)
            kern::blkdev_put(disk_bdev, kern::FMODE_READ | kern::FMODE_WRITE);
        RestoreTest::TearDown();
    }

    kern::block_device *disk_bdev = nullptr;
};

// A write submitted to the disk, through the driver's request hook: 0 or -EIO.
inline int hook_write(kern::bio *b) { return kern::submit_bio_wait(b); }

// The same for a read: 0 or -EIO.
inline int hook_read(kern::block_device *disk_bdev, read_bio &rb)
{
    rb.b->bi_bdev = disk_bdev;
    kern::bio_set_op_attrs(rb.b, kern::REQ_OP_READ, 0);
    void *own = rb.b->bi_private;
    const int r = kern::submit_bio_wait(rb.b);
    rb.b->bi_private = own;
    return r;
}

struct agent_options {
    std::int32_t credit = 2;       // the maintenance thread's credit (more than 1: sweep at once)
    int answerers = 2;
    unsigned max_delay_us = 200;   // an answer's random delay
    unsigned max_pause_us = 0;     // the maintenance thread's random pause between its calls
    std::uint64_t seed = 1;
    bool refuse_init = false;
};

// The agent's threads, each call made under a user reference as the control device takes one.
class restore_agent {
public:
    restore_agent(session *s, agent_options o) : s_(s), o_(o)
    {
        threads_.push_back(std::thread([this] { reader(); }));
        for (int i = 0; i < o_.answerers; ++i)
            threads_.push_back(std::thread([this, i] { answerer(o_.seed * 31 + static_cast<std::uint64_t>(i)); }));
        threads_.push_back(std::thread([this] { maintenance(); }));
    }
    ~restore_agent() { stop(); }
    restore_agent(const restore_agent &) = delete;
    restore_agent &operator=(const restore_agent &) = delete;

    void stop()
    {
        stop_ = true;
        cv_.notify_all();
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
    }

    // The agent's copies of the restore and increment bitmaps, kept from the journal; they start
    // as the bitmaps the restore was taken with.
    void start_bitmaps(const std::vector<std::uint8_t> &bd, const std::vector<std::uint8_t> &inc)
    {
        std::lock_guard<std::mutex> g(bitmap_lock_);
        bd_ = bd;
        inc_ = inc;
    }
    std::vector<std::uint8_t> restore_copy() const
    {
        std::lock_guard<std::mutex> g(bitmap_lock_);
        return bd_;
    }
    std::vector<std::uint8_t> increment_copy() const
    {
        std::lock_guard<std::mutex> g(bitmap_lock_);
        return inc_;
    }

    std::atomic<int> inits{0};
    std::atomic<int> releases{0};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<int> errors{0};   // results the agent does not expect

private:
    static constexpr std::uint32_t UNTOUCHED = 0xFFFFFFFF;

    void reader()
    {
        while (!stop_) {
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            request rq{};
            int r = -1;
            if (zep_user_get(s_) == 0) {
                r = agent_read(s_, &rq);
                zep_user_put(s_);
            }
            if (r == 24) {
                std::lock_guard<std::mutex> g(lock_);
                pending_.push_back(rq);
                cv_.notify_one();
            } else if (r != -EAGAIN && r != -EBUSY) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }

    void answerer(std::uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        for (;;) {
            request rq{};
            {
                std::unique_lock<std::mutex> g(lock_);
                cv_.wait(g, [&] { return stop_ || !pending_.empty(); });
                if (stop_)
                    return;
                std::swap(pending_[rng() % pending_.size()], pending_.back());
                rq = pending_.back();
                pending_.pop_back();
            }
            if (o_.max_delay_us)
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % o_.max_delay_us));
            if (zep_user_get(s_) == 0) {
                const int r = agent_write(s_, rq.token, backup_block(rq.start_pos / SECTOR_SIZE));
                zep_user_put(s_);
                if (r == static_cast<int>(ANSWER_SIZE))
                    ++answered;
            }
        }
    }

    void apply_journal()
    {
        if (rec_.count == UNTOUCHED)
            return;
        std::lock_guard<std::mutex> g(bitmap_lock_);
        for (std::uint32_t i = 0; i < rec_.count; ++i) {
            const std::uint32_t pos = positions_[i];
            std::vector<std::uint8_t> &bm = pos & (1u << 31) ? bd_ : inc_;
            const std::uint32_t at = pos & ~(1u << 31);
            if (at < bm.size())
                bm[at] = bytes_[i];
            else
                ++errors;
        }
    }

    void answer(const readbuf &rb)
    {
        readbuf ans{};
        ans.start_pos = rb.start_pos;
        if (rb.start_pos == ~std::uint64_t{1}) {
            ++inits;
            ans.buflen = o_.refuse_init ? 0xFFFFFFFF : 0;
        } else if (rb.start_pos == ~std::uint64_t{0}) {
            ++releases;
            ans.buf = rb.buf;
            paused_ = true;   // the reader stays out while the release waits to be the only user
        } else {
            ++errors;
            return;
        }
        maintain_end(s_, &ans);
        paused_ = false;
    }

    void maintenance()
    {
        std::mt19937_64 rng(o_.seed ^ 0x5A5A);
        while (!stop_) {
            if (o_.max_pause_us)
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % o_.max_pause_us));
            readbuf rb{};
            rb.buflen = static_cast<std::uint32_t>(o_.credit);
            rec_ = {reinterpret_cast<std::uint64_t>(bytes_.data()), reinterpret_cast<std::uint64_t>(positions_.data()),
                    UNTOUCHED, 0};
            rb.buf = reinterpret_cast<std::uint64_t>(&rec_);
            if (zep_user_get(s_) != 0)
                return;
            const int r = maintain_begin(s_, &rb);
            if (r == 0)
                answer(rb);
            zep_user_put(s_);
            apply_journal();
            if (r == -ENODEV || r == -1)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            else if (r != 0 && r != -EBUSY && r != -EAGAIN)
                ++errors;
        }
    }

    session *s_;
    agent_options o_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<request> pending_;
    std::vector<std::thread> threads_;
    mutable std::mutex bitmap_lock_;
    std::vector<std::uint8_t> bd_, inc_;
    std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(1 << 16);
    std::vector<std::uint32_t> positions_ = std::vector<std::uint32_t>(1 << 16);
    struct {
        std::uint64_t bytes, positions;
        std::uint32_t count, capacity;
    } rec_{};
};

// A bitmap of blocks as the driver lays it out: block b at byte b / 8, bit b % 8.
inline std::vector<std::uint8_t> bitmap_of(const std::vector<bool> &blocks, std::uint32_t len)
{
    std::vector<std::uint8_t> bm(len, 0);
    for (std::size_t b = 0; b < blocks.size(); ++b)
        if (blocks[b])
            bm[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    return bm;
}

// take_volrestore from a thread of its own (it waits for the agent's handshake): its result.
inline int take_restore(session *s, const std::vector<std::uint8_t> &bd, const std::vector<std::uint8_t> &inc,
                        bool save_for_read)
{
    std::vector<std::uint8_t> both(bd);
    both.insert(both.end(), inc.begin(), inc.end());
    readbuf rb{};
    rb.start_pos = save_for_read ? ~std::uint64_t{0} : 0;
    rb.buflen = static_cast<std::uint32_t>(both.size());
    rb.buf = reinterpret_cast<std::uint64_t>(both.data());
    if (zep_user_get(s) != 0)
        return -1;
    const int r = take_volrestore(s, &rb);
    zep_user_put(s);
    return r;
}

}  // namespace bmrtest
