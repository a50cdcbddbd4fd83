// A 64 KiB read round trip through the block layer and the memory disk (a bio of 16 pages is
// built, submitted, transferred and completed on the disk's thread, and waited for) against a
// plain memcpy of the same 64 KiB, in one run. Prints both rates and the ratio.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/disk.h"
#include "kern/err.h"
#include "kern/mm.h"
#include "kern/sync.h"

namespace {

using namespace kern;
using clock_type = std::chrono::steady_clock;

constexpr unsigned PAGES = 16;
constexpr std::size_t BYTES = PAGES * PAGE_SIZE;
constexpr sector_t DISK_SECTORS = 64 * 1024 * 2;  // 64 MiB
constexpr auto RUN_TIME = std::chrono::milliseconds(1000);

struct result {
    double ns_per_op;
    double mib_per_s;
    unsigned long ops;
};

template <class Op>
result measure(Op op)
{
    // These calls pass 0 to 99 and are not counted; the timed loop starts again from 0.
    for (int i = 0; i < 100; ++i) op(i);  // warm up
    unsigned long ops = 0;
    auto start = clock_type::now();
    auto end = start;
    do {
        // The clock is read once per 64 operations, which spreads its cost thinly, so the count is
        // always a multiple of 64 and the run slightly overshoots RUN_TIME.
        for (int i = 0; i < 64; ++i) op(static_cast<int>(ops++));
        end = clock_type::now();
    } while (end - start < RUN_TIME);
    double ns = std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(ops);
    // With 64 KiB per operation, 10000 ns gives 0.0625 MiB / 0.00001 s = 6250 MiB/s.
    return {ns, (BYTES / (1024.0 * 1024.0)) / (ns * 1e-9), ops};
}

// Only wakes the waiter and leaves the bio alone, since the submitter still reads its bi_error and
// drops it.
void end_io(bio *b) { complete(static_cast<completion *>(b->bi_private)); }

}  // namespace

int main()
{
    auto disk = sim_disk::create_memory("bench0", DISK_SECTORS);
    if (!disk) {
        std::fprintf(stderr, "cannot create the memory disk\n");
        return 1;
    }
    {
        std::vector<unsigned char> fill(DISK_SECTORS * 512);
        for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<unsigned char>(i * 31);
        disk->write_raw(0, fill.data(), fill.size());
    }
    block_device *bdev = blkdev_get_by_dev(disk->devt(), FMODE_READ, nullptr);
    if (IS_ERR(bdev)) {
        std::fprintf(stderr, "cannot open the memory disk\n");
        return 1;
    }
    page *pages[PAGES];
    for (page *&pg : pages) pg = alloc_page(GFP_KERNEL);
    // 131072 sectors / 128 per read = 1024 distinct positions.
    const sector_t blocks = DISK_SECTORS / (BYTES / 512);

    completion done;
    // Initialised once for all reads: each submit is matched by one wait before the next begins,
    // so one completion and one set of pages serve every bio.
    init_completion(&done);
    bool failed = false;
    result io = measure([&](int i) {
        bio *b = bio_alloc(GFP_NOIO, PAGES);
        b->bi_bdev = bdev;
        // Wraps at the end of the disk: i = 1025 gives block 1, which is sector 128.
        b->bi_iter.bi_sector = static_cast<sector_t>(i) % blocks * (BYTES / 512);
        bio_set_op_attrs(b, REQ_OP_READ, 0);
        for (page *pg : pages) bio_add_page(b, pg, PAGE_SIZE, 0);
        b->bi_end_io = end_io;
        b->bi_private = &done;
        submit_bio(b);
        wait_for_completion(&done);
        // Must come after the wait, when the result is final, and before bio_put gives up the bio.
        if (b->bi_error) failed = true;
        bio_put(b);
    });

    // A copy of the whole disk, so that the memcpy steps through the same 64 MiB of offsets as the
    // reads instead of repeating one cached block.
    std::vector<unsigned char> src(DISK_SECTORS * 512);
    disk->read_raw(0, src.data(), src.size());
    std::vector<unsigned char> dst(BYTES);
    result copy = measure([&](int i) {
        std::memcpy(dst.data(), src.data() + static_cast<std::size_t>(i) % blocks * BYTES, BYTES);
        // Makes the compiler assume dst is read, so it cannot drop the memcpy.
        asm volatile("" : : "r"(dst.data()) : "memory");
    });

    for (page *pg : pages) put_page(pg);
    blkdev_put(bdev, FMODE_READ);
    if (failed) {
        std::fprintf(stderr, "a read failed\n");
        return 1;
    }

    std::printf("64 KiB read round trip (bio of 16 pages, memory disk): %10.0f ns/op %9.1f MiB/s (%lu ops)\n",
                io.ns_per_op, io.mib_per_s, io.ops);
    std::printf("64 KiB memcpy (baseline):                              %10.0f ns/op %9.1f MiB/s (%lu ops)\n",
                copy.ns_per_op, copy.mib_per_s, copy.ops);
    std::printf("ratio round trip / memcpy: %.1fx the time\n", io.ns_per_op / copy.ns_per_op);
    return 0;
}
