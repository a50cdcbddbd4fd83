// Small helpers shared by the block-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"
#include "kern/mm.h"
#include "kern/sync.h"
#include "tests/support/polling.h"

namespace blk_test {

using namespace std::chrono_literals;

// The harness's bounded polling, with this suite's longer limit.
inline bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = 10s)
{
    return testsupport::eventually(pred, limit);
}

// Repeatable test data. The i * 7 term repeats every 256 bytes, and i / 512 shifts each sector by
// one so that neighbouring sectors differ. With seed 5, byte 0 is 655 & 0xff = 143 and byte 512 is
// 144.
inline std::vector<unsigned char> pattern(std::size_t len, unsigned seed)
{
    std::vector<unsigned char> v(len);
    for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<unsigned char>((seed * 131 + i * 7 + i / 512) & 0xff);
    return v;
}

// A block device opened for the scope.
class open_bdev {
public:
    // A failed open leaves the pointer null instead of reporting anything, so callers test the
    // object before using it.
    explicit open_bdev(kern::dev_t dev, kern::fmode_t mode = kern::FMODE_READ | kern::FMODE_WRITE) : mode_(mode)
    {
        kern::block_device *b = kern::blkdev_get_by_dev(dev, mode, nullptr);
        if (!kern::IS_ERR(b)) bdev_ = b;
    }
    ~open_bdev() { close(); }
    open_bdev(const open_bdev &) = delete;
    open_bdev &operator=(const open_bdev &) = delete;
    // May be called early and more than once: the pointer is cleared, so the destructor does not
    // put the device again. The put uses the mode the device was opened with.
    void close()
    {
        if (bdev_) kern::blkdev_put(bdev_, mode_);
        bdev_ = nullptr;
    }
    kern::block_device *get() const { return bdev_; }
    kern::block_device *operator->() const { return bdev_; }
    explicit operator bool() const { return bdev_ != nullptr; }

private:
    kern::block_device *bdev_ = nullptr;
    kern::fmode_t mode_;
};

// A bio over fresh whole pages that records how and where it completed.
class page_bio {
public:
    // With a negative fill, page i is filled with i + 1, so each page can be told apart; otherwise
    // all pages get the given byte. The sector counts from the start of bdev, which may be a
    // partition.
    page_bio(kern::block_device *bdev, unsigned op, kern::sector_t sector, unsigned npages, int fill = -1)
    {
        kern::init_completion(&done_);
        b_ = kern::bio_alloc(kern::GFP_KERNEL, npages);
        b_->bi_bdev = bdev;
        b_->bi_iter.bi_sector = sector;
        kern::bio_set_op_attrs(b_, op, 0);
        b_->bi_end_io = end_io;
        // The callback finds this object through the pointer, so the object must stay in place,
        // and a submitted one must be waited for before it is destroyed.
        b_->bi_private = this;
        for (unsigned i = 0; i < npages; ++i) {
            kern::page *pg = kern::alloc_page(kern::GFP_KERNEL);
            std::memset(kern::page_address(pg), fill < 0 ? static_cast<int>(i + 1) : fill, kern::PAGE_SIZE);
            pages_.push_back(pg);
            EXPECT_EQ(kern::bio_add_page(b_, pg, kern::PAGE_SIZE, 0), static_cast<int>(kern::PAGE_SIZE));
        }
    }
    // Drops the bio first and then the pages it points to. It does not wait for a pending request.
    ~page_bio()
    {
        if (b_) kern::bio_put(b_);
        for (kern::page *pg : pages_) kern::put_page(pg);
    }
    page_bio(const page_bio &) = delete;
    page_bio &operator=(const page_bio &) = delete;

    kern::bio *get() const { return b_; }
    void submit() { kern::submit_bio(b_); }
    int wait()
    {
        kern::wait_for_completion(&done_);
        // A wait uses up one completion, so it is put back; completed() also stays true
        // afterwards.
        kern::complete(&done_);  // later waits pass too
        return error_;
    }
    int run()
    {
        submit();
        return wait();
    }
    bool completed() { return kern::completion_done(&done_); }
    std::thread::id completed_on() const { return thread_; }
    bool completed_in_interrupt() const { return in_irq_; }
    // Global sequence number of the completion (order among page_bios).
    int completion_seq() const { return seq_; }
    const unsigned char *data(unsigned i) const { return static_cast<const unsigned char *>(kern::page_address(pages_[i])); }
    unsigned char *data(unsigned i) { return static_cast<unsigned char *>(kern::page_address(pages_[i])); }

private:
    static void end_io(kern::bio *b)
    {
        // Shared by all page_bios, so the numbers give the order in which they completed, starting
        // at 0.
        static std::atomic<int> counter{0};
        auto *self = static_cast<page_bio *>(b->bi_private);
        self->error_ = b->bi_error;
        self->thread_ = std::this_thread::get_id();
        self->in_irq_ = kern::in_interrupt();
        self->seq_ = counter.fetch_add(1);
        // Comes last: the waiter may read the results, or destroy the object, as soon as this is
        // signalled.
        kern::complete(&self->done_);
    }

    kern::bio *b_ = nullptr;
    std::vector<kern::page *> pages_;
    kern::completion done_;
    int error_ = 0;
    std::thread::id thread_;
    bool in_irq_ = false;
    // Stays -1 until the bio has completed.
    int seq_ = -1;
};

}  // namespace blk_test
