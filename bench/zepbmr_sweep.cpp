// The live restore's own work: the background sweep of a whole volume, where the agent answers
// every fetch at once from a backup image in memory (two reader threads) and its maintenance
// thread calls maintain_begin in a loop with a credit, against a plain copy of the same image onto
// the volume (sequential 64 KiB writes, each submitted and waited for, as the maintenance thread
// writes); and 4 KiB writes into blocks still to be restored (each has its block fetched and
// written first, then itself, by the maintenance thread) against 4 KiB writes into restored
// blocks, which go straight to the volume. Sides alternate round by round; figures are medians
// of the rounds, ratios are the restore side over the plain side (goal for the sweep: 0.9).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/mm.h"
#include "kern/sync.h"
#include "zepbmr/zepctl_core.h"
#include "zepbmr/zepctl_shell.h"

namespace {

using namespace zepbmr;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t BLOCKS = 1024;   // 64 MiB
constexpr kern::sector_t PART_START = 2048;
constexpr kern::sector_t PART_LEN = BLOCKS * SECTORS_PER_BLOCK;
constexpr int ROUNDS = 5;
constexpr std::uint64_t SMALL_WRITES = 256;   // 4 KiB writes per measurement, one per block

std::vector<std::vector<std::uint8_t>> answers;   // one answer message per block

// The agent's reader: every fetch answered at once.
void serve(session *s, const std::atomic<bool> &stop)
{
    while (!stop) {
        readbuf rb{};
        const int r = core_read(s, &rb, sizeof(rb));
        if (r == -1)
            std::this_thread::sleep_for(std::chrono::microseconds(100));   // no restore now
        if (r != static_cast<int>(sizeof(rb)))
            continue;
        std::vector<std::uint8_t> &msg = answers[rb.start_pos / size4bit];
        std::memcpy(msg.data() + offsetof(readbuf, buf), &rb.buf, sizeof(rb.buf));
        if (core_write(s, msg.data(), ANSWER_SIZE) != static_cast<int>(ANSWER_SIZE))
            std::fprintf(stderr, "an answer was refused\n");
    }
}

// The agent's maintenance thread: answers CMD_INIT and CMD_RELEASE, collects the journal.
void maintain(session *s, const std::atomic<bool> &stop)
{
    std::vector<std::uint8_t> bytes(1 << 20);
    std::vector<std::uint32_t> positions(1 << 20);
    struct {
        std::uint64_t bytes, positions;
        std::uint32_t count, capacity;
    } rec{reinterpret_cast<std::uint64_t>(bytes.data()), reinterpret_cast<std::uint64_t>(positions.data()), 0, 0};
    while (!stop) {
        readbuf rb{};
        rb.buflen = 2;
        rb.buf = reinterpret_cast<std::uint64_t>(&rec);
        zep_user_get(s);
        const int r = maintain_begin(s, &rb);
        if (r == 0) {
            readbuf ans{};
            ans.start_pos = rb.start_pos;
            ans.buf = rb.start_pos == ~std::uint64_t{0} ? rb.buf : 0;
            maintain_end(s, &ans);
        }
        zep_user_put(s);
        if (r == -ENODEV)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// A live restore of the whole volume (nothing restored yet), taken while the agent runs; the
// first try tells the size of the bitmaps.
bool take_all(session *s)
{
    readbuf rb{};
    zep_user_get(s);
    int r = take_volrestore(s, &rb);
    if (r == -EINVAL)
        r = take_volrestore(s, &rb);
    zep_user_put(s);
    return r == 0;
}

void end_io(kern::bio *b) { kern::complete(static_cast<kern::completion *>(b->bi_private)); }

// A bio of `bytes` from the image at a volume sector, submitted to bdev (a partition or the disk).
struct image_bio {
    image_bio(const std::vector<std::uint8_t> &image, kern::block_device *bdev, kern::sector_t base,
              std::uint64_t sector, std::uint32_t bytes)
    {
        b = kern::bio_alloc(kern::GFP_NOIO, PAGES_PER_BLOCK);
        b->bi_bdev = bdev;
        b->bi_iter.bi_sector = base + sector;
        kern::bio_set_op_attrs(b, kern::REQ_OP_WRITE, 0);
        for (std::uint32_t off = 0; off < bytes; off += kern::PAGE_SIZE) {
            kern::page *pg = kern::alloc_page(kern::GFP_KERNEL);
            std::memcpy(kern::page_address(pg), image.data() + sector * SECTOR_SIZE + off, kern::PAGE_SIZE);
            kern::bio_add_page(b, pg, kern::PAGE_SIZE, 0);
            pages.push_back(pg);
        }
    }
    ~image_bio()
    {
        kern::bio_put(b);
        for (kern::page *pg : pages)
            kern::__free_page(pg);
    }
    int submit_and_wait()
    {
        kern::completion done;
        kern::init_completion(&done);
        b->bi_private = &done;
        b->bi_end_io = end_io;
        kern::submit_bio(b);
        kern::wait_for_completion(&done);
        return b->bi_error;
    }
    kern::bio *b;
    std::vector<kern::page *> pages;
};

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

double mib(std::uint64_t bytes, double secs) { return static_cast<double>(bytes) / (1024.0 * 1024.0) / secs; }

double plain_copy(const std::vector<std::uint8_t> &image, kern::block_device *volume)
{
    const auto start = clock_type::now();
    for (std::uint64_t b = 0; b < BLOCKS; ++b)
        if (image_bio(image, volume, 0, b * SECTORS_PER_BLOCK, size4bit).submit_and_wait())
            std::fprintf(stderr, "a plain write failed\n");
    return mib(BLOCKS * size4bit, seconds_since(start));
}

double sweep(session *s)
{
    const auto start = clock_type::now();
    if (!take_all(s)) {
        std::fprintf(stderr, "the restore could not be taken\n");
        return 0;
    }
    while (s->status.load() == SESS_VOLRESTORE)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return mib(BLOCKS * size4bit, seconds_since(start));
}

// 4 KiB writes, one into each of the first SMALL_WRITES blocks: through the engine while they are
// still to be restored, or straight to the volume once restored.
double small_writes(session *s, const std::vector<std::uint8_t> &image, kern::block_device *disk_bdev, bool unrestored)
{
    if (unrestored && !take_all(s))
        return 0;
    const auto start = clock_type::now();
    for (std::uint64_t b = 0; b < SMALL_WRITES; ++b) {
        image_bio w(image, disk_bdev, PART_START, b * SECTORS_PER_BLOCK + 8, kern::PAGE_SIZE);
        const int r = unrestored ? _write_data(s, w.b) : w.submit_and_wait();
        if (r)
            std::fprintf(stderr, "a small write failed: %d\n", r);
    }
    const double rate = mib(SMALL_WRITES * kern::PAGE_SIZE, seconds_since(start));
    if (unrestored) {
        g_autorecovery = 1;   // the sweep ends the restore
        while (s->status.load() == SESS_VOLRESTORE)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        g_autorecovery = 0;
    }
    return rate;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class A, class B>
void rounds(const char *what, const char *a_name, A a, const char *b_name, B b)
{
    std::vector<double> as, bs, ratios;
    for (int round = 0; round < ROUNDS; ++round) {
        double x = 0, y = 0;
        if (round % 2) {
            y = b();
            x = a();
        } else {
            x = a();
            y = b();
        }
        as.push_back(x);
        bs.push_back(y);
        ratios.push_back(x / y);
    }
    std::printf("%-34s %s %8.1f MiB/s   %s %8.1f MiB/s   ratio %.2f\n", what, a_name, median(as), b_name, median(bs),
                median(ratios));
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
    answers.resize(BLOCKS);
    for (std::uint64_t b = 0; b < BLOCKS; ++b) {
        answers[b].assign(ANSWER_SIZE, 0);
        std::memcpy(answers[b].data() + sizeof(readbuf), image.data() + b * size4bit, size4bit);
    }
    session *s = nullptr;
    if (init_dev(disk->devt(1), &s)) {
        std::fprintf(stderr, "cannot attach the volume\n");
        return 1;
    }
    kern::block_device *volume = kern::blkdev_get_by_dev(disk->devt(1), kern::FMODE_READ | kern::FMODE_WRITE, nullptr);
    kern::block_device *whole = kern::blkdev_get_by_dev(disk->devt(0), kern::FMODE_READ | kern::FMODE_WRITE, nullptr);

    std::atomic<bool> stop{false};
    std::vector<std::thread> agent;
    for (int i = 0; i < 2; ++i)
        agent.emplace_back([&] { serve(s, stop); });
    agent.emplace_back([&] { maintain(s, stop); });

    std::printf("live restore of a 64 MiB volume from an agent serving from memory, %d rounds\n", ROUNDS);
    g_autorecovery = 1;
    rounds("background sweep vs plain copy", "sweep", [&] { return sweep(s); }, "copy", [&] {
        return plain_copy(image, volume);
    });
    g_autorecovery = 0;
    rounds("4 KiB writes, one per block", "unrestored", [&] { return small_writes(s, image, whole, true); }, "restored",
           [&] { return small_writes(s, image, whole, false); });

    stop = true;
    for (std::thread &t : agent)
        t.join();
    kern::blkdev_put(whole, kern::FMODE_READ | kern::FMODE_WRITE);
    kern::blkdev_put(volume, kern::FMODE_READ | kern::FMODE_WRITE);
    zep_user_get(s);
    exit_dev(s);
    return 0;
}
