// Bios: allocation from bio sets, references, segments, clones, iteration and completion.
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "kern/bio.h"
#include "kern/blkdev.h"
#include "kern/mm.h"
#include "kern/printk.h"

namespace kern {

// Allocates bios together with their segment arrays, counts references to them, fills and walks
// their segments, and completes them. A bio starts in bio_alloc_bioset with one reference and one
// pending completion, gains segments through bio_add_page or by cloning, and is freed by the
// bio_put that drops the last reference. The set kept in bi_pool tells the free path how much
// padding lies in front of the bio. Its outstanding count goes up with an allocation and down with
// a free, so a set has to outlive its bios.
struct bio_set {
    unsigned int front_pad = 0;
    std::atomic<long> outstanding{0};
};

namespace {
bio_set g_fs_bio_set;
}  // namespace

bio_set *fs_bio_set = &g_fs_bio_set;

bio_set *bioset_create(unsigned int /*pool_size*/, unsigned int front_pad)
{
    void *mem = kmalloc(sizeof(bio_set), GFP_KERNEL);
    if (!mem) return nullptr;
    auto *bs = new (mem) bio_set;
    // Keep the bio itself aligned whatever padding is asked for.
    bs->front_pad = (front_pad + alignof(bio) - 1) / alignof(bio) * alignof(bio);
    return bs;
}

void bioset_free(bio_set *bs)
{
    if (!bs) return;
    long left = bs->outstanding.load();
    if (left != 0) printk(KERN_WARNING "bioset_free: %ld bios of the set are still allocated\n", left);
    bs->~bio_set();
    kfree(bs);
}

long bioset_outstanding(const bio_set *bs) { return bs ? bs->outstanding.load() : 0; }

// One block holds the padding, the bio and the segment array, in that order, so a single kfree
// releases all three. Returns null for more than BIO_MAX_PAGES segments or when memory runs out.
bio *bio_alloc_bioset(gfp_t gfp_mask, unsigned int nr_iovecs, bio_set *bs)
{
    if (nr_iovecs > BIO_MAX_PAGES) return nullptr;
    std::size_t front = bs ? bs->front_pad : 0;
    std::size_t size = front + sizeof(bio) + nr_iovecs * sizeof(bio_vec);
    char *mem = static_cast<char *>(kmalloc(size, gfp_mask));
    if (!mem) return nullptr;
    // Only the padding is cleared here. The segment entries stay as kmalloc left them, so nothing
    // may read an entry at or above bi_vcnt.
    if (front) std::memset(mem, 0, front);
    auto *b = new (mem + front) bio{};
    atomic_set(&b->__bi_remaining, 1);
    atomic_set(&b->__bi_cnt, 1);
    b->bi_max_vecs = static_cast<unsigned short>(nr_iovecs);
    b->bi_io_vec = nr_iovecs ? reinterpret_cast<bio_vec *>(b + 1) : nullptr;
    b->bi_pool = bs;
    if (bs) bs->outstanding.fetch_add(1);
    return b;
}

bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs) { return bio_alloc_bioset(gfp_mask, nr_iovecs, nullptr); }

static void bio_free(bio *b)
{
    // The set has to be read before the destructor runs, because both the start of the block and
    // the counter depend on it.
    bio_set *bs = b->bi_pool;
    std::size_t front = bs ? bs->front_pad : 0;
    b->~bio();
    kfree(reinterpret_cast<char *>(b) - front);
    if (bs) bs->outstanding.fetch_sub(1);
}

void bio_get(bio *b) { atomic_inc(&b->__bi_cnt); }

void bio_put(bio *b)
{
    if (!b) return;
    // The decrement returns the new count, so exactly one caller sees zero and frees the bio.
    int left = atomic_dec_return(&b->__bi_cnt);
    if (left == 0) {
        bio_free(b);
    } else if (left < 0) {
        printk(KERN_ERR "bio_put: bio %p put once too often\n", static_cast<void *>(b));
    }
}

// Adds all of len or nothing: the result is len or 0, and on 0 the bio is unchanged, so the caller
// can submit it and start another.
int bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset)
{
    if (bio_flagged(b, BIO_CLONED) || len == 0) return 0;
    request_queue *q = bdev_get_queue(b->bi_bdev);

    // Sectors per bio: a first segment bigger than the limit is taken alone.
    if (q) {
        unsigned int max_sectors = __atomic_load_n(&q->limits.max_sectors, __ATOMIC_RELAXED);
        // With a limit of 8 sectors, a first segment of 8192 bytes raises the limit to 16 for this
        // call and is taken. The next call sees a non-zero size, uses 8 again and refuses.
        if (max_sectors < (len >> SECTOR_SHIFT) && !b->bi_iter.bi_size) max_sectors = len >> SECTOR_SHIFT;
        if (((static_cast<u64>(b->bi_iter.bi_size) + len) >> SECTOR_SHIFT) > max_sectors) return 0;
    } else if (static_cast<u64>(b->bi_iter.bi_size) + len > UINT_MAX) {
        return 0;
    }

    // Data that continues the last segment in the same page extends it.
    if (b->bi_vcnt > 0) {
        bio_vec *prev = &b->bi_io_vec[b->bi_vcnt - 1];
        // 512 bytes at offset 0 followed by 512 at offset 512 of the same page become one segment
        // of 1024. This uses no new entry, so it works even when the array is full.
        if (pg == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
            prev->bv_len += len;
            b->bi_iter.bi_size += len;
            return static_cast<int>(len);
        }
    }

    if (b->bi_vcnt >= b->bi_max_vecs) return 0;
    if (q && b->bi_vcnt >= __atomic_load_n(&q->limits.max_segments, __ATOMIC_RELAXED)) return 0;

    bio_vec *bv = &b->bi_io_vec[b->bi_vcnt];
    bv->bv_page = pg;
    bv->bv_len = len;
    bv->bv_offset = offset;
    b->bi_vcnt++;
    b->bi_phys_segments = b->bi_vcnt;
    b->bi_iter.bi_size += len;
    return static_cast<int>(len);
}

unsigned int bio_segments(const bio *b)
{
    switch (bio_op(b)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
        return 0;
    case REQ_OP_WRITE_SAME:
        return 1;
    default:
        break;
    }
    unsigned int segs = 0;
    bio_vec bv;
    bvec_iter iter;
    bio_for_each_segment(bv, b, iter) segs++;
    return segs;
}

// The clone shares the source's pages and takes no page references, so the pages must stay alive
// until the clone is done. The completion callback and private pointer are not copied; the caller
// sets its own.
bio *bio_clone_bioset(bio *src, gfp_t gfp_mask, bio_set *bs)
{
    bio *b = bio_alloc_bioset(gfp_mask, bio_segments(src), bs);
    if (!b) return nullptr;
    b->bi_bdev = src->bi_bdev;
    b->bi_opf = src->bi_opf;
    b->bi_ioprio = src->bi_ioprio;
    b->bi_iter.bi_sector = src->bi_iter.bi_sector;
    b->bi_iter.bi_size = src->bi_iter.bi_size;

    switch (bio_op(b)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
        break;
    case REQ_OP_WRITE_SAME:
        b->bi_io_vec[b->bi_vcnt++] = src->bi_io_vec[0];
        break;
    default: {
        bio_vec bv;
        bvec_iter iter;
        bio_for_each_segment(bv, src, iter) b->bi_io_vec[b->bi_vcnt++] = bv;
        break;
    }
    }
    b->bi_phys_segments = b->bi_vcnt;
    return b;
}

void bvec_iter_advance(const bio_vec *bv, bvec_iter *iter, unsigned int bytes)
{
    if (bytes > iter->bi_size) {
        printk(KERN_WARNING "bvec_iter_advance: attempted to advance past end of bvec iter\n");
        bytes = iter->bi_size;
    }
    // Each pass stops at a segment end. From the start of two 4096-byte segments, advancing 5000
    // takes 4096, moves to index 1, then takes 904 and leaves bi_bvec_done at 904.
    while (bytes) {
        unsigned int iter_len = bvec_iter_len(bv, *iter);
        unsigned int len = bytes < iter_len ? bytes : iter_len;
        bytes -= len;
        iter->bi_size -= len;
        iter->bi_bvec_done += len;
        if (iter->bi_bvec_done == __bvec_iter_bvec(bv, *iter)->bv_len) {
            iter->bi_bvec_done = 0;
            iter->bi_idx++;
        }
    }
}

void bio_endio(bio *b)
{
    if (bio_flagged(b, BIO_CHAIN)) {
        if (atomic_read(&b->__bi_remaining) <= 0)
            printk(KERN_ERR "bio_endio: bio %p completed more often than expected\n", static_cast<void *>(b));
        // For a chained bio only the completion that brings the count to zero goes on to the
        // callback; earlier ones return here.
        if (!atomic_dec_and_test(&b->__bi_remaining)) return;
        bio_clear_flag(b, BIO_CHAIN);
    }
    if (b->bi_end_io) b->bi_end_io(b);
}

}  // namespace kern
