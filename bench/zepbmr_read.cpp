// Reads of a volume under live restore: sequential 64 KiB reads of blocks not yet restored, each
// filled by the restore driver's read path from the backup through the agent (two agent threads
// that answer every request at once from a backup image in memory), against reads of the same
// blocks once restored, which the driver passes to the volume unchanged (a 64 KiB bio submitted
// to the volume and waited for). One reader, then eight readers at once, each on its own part of
// the volume. Sides alternate round by round; the figures are medians of the rounds and the
// ratio is unrestored over restored throughput (goal: at least 0.5, the cost of one more copy of
// each block from the agent's memory).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/mm.h"
#include "kern/sched.h"
#include "kern/sync.h"
#include "kern/time.h"
#include "zepbmr/zepctl_core.h"
#include "zepbmr/zepctl_shell.h"

namespace {

using namespace zepbmr;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t BLOCKS = 512;   // 32 MiB
constexpr kern::sector_t PART_START = 2048;
constexpr kern::sector_t PART_LEN = BLOCKS * SECTORS_PER_BLOCK;
constexpr int ROUNDS = 7;
constexpr int PASSES = 2;                // passes over the volume per measurement

// One answer message per block, its header's token written when the block is asked for.
std::vector<std::vector<std::uint8_t>> answers;

void serve(session *s, const std::atomic<bool> &stop)
{
    while (!stop) {
        readbuf rb{};
        if (core_read(s, &rb, sizeof(rb)) != static_cast<int>(sizeof(rb)))
            continue;
        std::vector<std::uint8_t> &msg = answers[rb.start_pos / size4bit];
        std::memcpy(msg.data() + offsetof(readbuf, buf), &rb.buf, sizeof(rb.buf));
        if (core_write(s, msg.data(), ANSWER_SIZE) != static_cast<int>(ANSWER_SIZE))
            std::fprintf(stderr, "an answer was refused\n");
    }
}

// A reader's 64 KiB bio in pages of its own.
struct reader_bio {
    reader_bio()
    {
        for (kern::page *&pg : pages)
            pg = kern::alloc_page(kern::GFP_KERNEL);
    }
    ~reader_bio()
    {
        for (kern::page *pg : pages)
            kern::__free_page(pg);
    }
    kern::bio *make(kern::block_device *bdev, kern::sector_t sector)
    {
        kern::bio *b = kern::bio_alloc(kern::GFP_NOIO, PAGES_PER_BLOCK);
        b->bi_bdev = bdev;
        b->bi_iter.bi_sector = sector;
        kern::bio_set_op_attrs(b, kern::REQ_OP_READ, 0);
        for (kern::page *pg : pages)
            kern::bio_add_page(b, pg, kern::PAGE_SIZE, 0);
        return b;
    }
    kern::page *pages[PAGES_PER_BLOCK];
};

void end_io(kern::bio *b) { kern::complete(static_cast<kern::completion *>(b->bi_private)); }

// Reads of blocks [first, first + count) of the volume, PASSES times.
bool read_unrestored(session *s, kern::block_device *bdev, std::uint64_t first, std::uint64_t count)
{
    reader_bio rb;
    for (int p = 0; p < PASSES; ++p) {
        for (std::uint64_t b = first; b < first + count; ++b) {
            kern::bio *bio = rb.make(bdev, PART_START + b * SECTORS_PER_BLOCK);
            const std::int64_t r = _read_data(s, bio, 0);
            kern::bio_put(bio);
            if (r != size4bit)
                return false;
        }
    }
    return true;
}

bool read_restored(kern::block_device *bdev, std::uint64_t first, std::uint64_t count)
{
    reader_bio rb;
    kern::completion done;
    kern::init_completion(&done);
    for (int p = 0; p < PASSES; ++p) {
        for (std::uint64_t b = first; b < first + count; ++b) {
            kern::bio *bio = rb.make(bdev, b * SECTORS_PER_BLOCK);
            bio->bi_private = &done;
            bio->bi_end_io = end_io;
            kern::submit_bio(bio);
            kern::wait_for_completion(&done);
            const bool ok = bio->bi_error == 0;
            kern::bio_put(bio);
            if (!ok)
                return false;
        }
    }
    return true;
}

// MiB/s of `readers` threads each reading its share of the volume with fn.
template <class Fn>
double measure(int readers, Fn fn)
{
    const std::uint64_t share = BLOCKS / static_cast<std::uint64_t>(readers);
    std::atomic<bool> ok{true};
    const auto start = clock_type::now();
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
            if (!fn(static_cast<std::uint64_t>(r) * share, share))
                ok = false;
        });
    for (std::thread &t : threads)
        t.join();
    const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!ok)
        std::fprintf(stderr, "a read failed\n");
    return static_cast<double>(share * static_cast<std::uint64_t>(readers) * PASSES) * size4bit / (1024.0 * 1024.0) / secs;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main()
{
    auto disk = kern::sim_disk::create_memory("bench0", PART_START + PART_LEN + 2048, {{PART_START, PART_LEN}});
    if (!disk) {
        std::fprintf(stderr, "cannot create the memory disk\n");
        return 1;
    }
    std::vector<std::uint8_t> image(PART_LEN * SECTOR_SIZE);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 31 + (i >> 16));
    disk->write_raw(PART_START * SECTOR_SIZE, image.data(), image.size());
    answers.resize(BLOCKS);
    for (std::uint64_t b = 0; b < BLOCKS; ++b) {
        answers[b].assign(ANSWER_SIZE, 0);
        std::memcpy(answers[b].data() + sizeof(readbuf), image.data() + b * size4bit, size4bit);
    }

    session *s = nullptr;
    if (init_dev(disk->devt(1), &s) || zep_bdget(s)) {
        std::fprintf(stderr, "cannot attach the volume\n");
        return 1;
    }
    auto *bm = static_cast<std::uint8_t *>(zep_vmalloc(s->zepbitmap_len));
    std::memset(bm, 0xFF, s->zepbitmap_len);
    s->core->sess_bitmap_bdchanged = bm;
    zep_set_mb(&s->status, SESS_VOLRESTORE);
    g_autorecovery = 0;
    kern::block_device *volume = kern::blkdev_get_by_dev(disk->devt(1), kern::FMODE_READ, nullptr);

    std::atomic<bool> stop{false};
    std::vector<std::thread> agents;
    for (int i = 0; i < 2; ++i)
        agents.emplace_back([&] { serve(s, stop); });

    std::printf("sequential 64 KiB reads of a 32 MiB volume under live restore, %d passes per round, %d rounds\n",
                PASSES, ROUNDS);
    std::printf("%-8s %18s %18s %8s\n", "readers", "unrestored MiB/s", "restored MiB/s", "ratio");
    for (int readers : {1, 8}) {
        std::vector<double> unrestored, restored, ratios;
        auto unrestored_side = [&] {
            return measure(readers, [&](std::uint64_t f, std::uint64_t n) { return read_unrestored(s, volume, f, n); });
        };
        auto restored_side = [&] {
            return measure(readers, [&](std::uint64_t f, std::uint64_t n) { return read_restored(volume, f, n); });
        };
        for (int round = 0; round < ROUNDS; ++round) {
            double u = 0;
            double r = 0;
            if (round % 2) {
                r = restored_side();
                u = unrestored_side();
            } else {
                u = unrestored_side();
                r = restored_side();
            }
            unrestored.push_back(u);
            restored.push_back(r);
            ratios.push_back(u / r);
        }
        std::printf("%-8d %18.0f %18.0f %8.2f\n", readers, median(unrestored), median(restored), median(ratios));
    }

    stop = true;
    kern::clock_advance(kern::HZ);
    for (std::thread &t : agents)
        t.join();
    kern::blkdev_put(volume, kern::FMODE_READ);
    zep_user_get(s);
    exit_dev(s);
    return 0;
}
