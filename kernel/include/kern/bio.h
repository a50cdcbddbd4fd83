// Bios: the unit of block I/O. A bio names a block device, a start sector, an operation and a
// list of page segments (bio_vec); an iterator (bvec_iter) tracks how far it has been consumed.
//
// Laid out as in Linux 4.9: the operation lives in the top bits of bi_opf (bio_op, bio_data_dir,
// bio_set_op_attrs), the completion error lives in the bio (bi_error) and bi_end_io takes only
// the bio. Bios come from bio sets (fs_bio_set is the kernel's shared one) and are reference
// counted (bio_get / bio_put); allocation goes through kmalloc, so injected allocation failures
// reach bio allocation too.
#pragma once

#include <cstddef>

#include "kern/mm.h"
#include "kern/sync.h"
#include "kern/types.h"

namespace kern {

struct bio;
struct bio_set;
struct block_device;

struct bio_vec {
    page *bv_page;
    unsigned int bv_len;
    unsigned int bv_offset;
};

struct bvec_iter {
    sector_t bi_sector;         // device address in 512-byte sectors
    unsigned int bi_size;       // residual I/O count in bytes
    unsigned int bi_idx;        // current index into bi_io_vec
    unsigned int bi_bvec_done;  // bytes completed in the current bvec
};

using bio_end_io_t = void(bio *);

// Operations (enum req_op of 4.9), kept in the top REQ_OP_BITS bits of bi_opf.
enum req_op : unsigned int {
    REQ_OP_READ = 0,
    REQ_OP_WRITE = 1,
    REQ_OP_DISCARD = 2,
    REQ_OP_SECURE_ERASE = 3,
    REQ_OP_WRITE_SAME = 4,
    REQ_OP_FLUSH = 5,
};
constexpr unsigned int REQ_OP_BITS = 3;
constexpr unsigned int BIO_OP_SHIFT = 32 - REQ_OP_BITS;

// Request flags (the low bits of bi_opf), numbered as in 4.9.
constexpr unsigned int REQ_FAILFAST_DEV = 1u << 0;
constexpr unsigned int REQ_FAILFAST_TRANSPORT = 1u << 1;
constexpr unsigned int REQ_FAILFAST_DRIVER = 1u << 2;
constexpr unsigned int REQ_SYNC = 1u << 3;
constexpr unsigned int REQ_META = 1u << 4;
constexpr unsigned int REQ_PRIO = 1u << 5;
constexpr unsigned int REQ_NOIDLE = 1u << 6;
constexpr unsigned int REQ_INTEGRITY = 1u << 7;
constexpr unsigned int REQ_FUA = 1u << 8;
constexpr unsigned int REQ_PREFLUSH = 1u << 9;
constexpr unsigned int REQ_RAHEAD = 1u << 10;

// Flag combinations of 4.9 (used as the op_flags of bio_set_op_attrs).
constexpr unsigned int READ_SYNC = REQ_SYNC;
constexpr unsigned int WRITE_SYNC = REQ_SYNC | REQ_NOIDLE;
constexpr unsigned int WRITE_ODIRECT = REQ_SYNC;
constexpr unsigned int WRITE_FLUSH = REQ_SYNC | REQ_NOIDLE | REQ_PREFLUSH;
constexpr unsigned int WRITE_FUA = REQ_SYNC | REQ_NOIDLE | REQ_FUA;

// Data directions as bio_data_dir reports them.
constexpr int READ = 0;
constexpr int WRITE = 1;

// Bits of bi_flags (bio_flagged / bio_set_flag).
constexpr unsigned int BIO_SEG_VALID = 1;
constexpr unsigned int BIO_CLONED = 2;
constexpr unsigned int BIO_CHAIN = 7;

// Most segments one bio can have.
constexpr unsigned int BIO_MAX_PAGES = 256;

struct bio {
    bio *bi_next;                 // link in a bio list (the block layer's queues)
    block_device *bi_bdev;
    int bi_error;                 // completion status: 0 or a negative errno
    unsigned int bi_opf;          // operation (top 3 bits) and request flags
    unsigned short bi_flags;      // BIO_* bits
    unsigned short bi_ioprio;
    bvec_iter bi_iter;
    unsigned int bi_phys_segments;
    atomic_t __bi_remaining;      // completions still to come (see bio_inc_remaining)
    bio_end_io_t *bi_end_io;
    void *bi_private;
    unsigned short bi_vcnt;       // segments in use
    unsigned short bi_max_vecs;   // segments the bio can hold
    atomic_t __bi_cnt;            // references (bio_get / bio_put)
    bio_vec *bi_io_vec;           // the segment array
    bio_set *bi_pool;             // the set it came from; null for bio_kmalloc
};

// Allocation. nr_iovecs is at most BIO_MAX_PAGES; null on failure (or too many segments).
// A null bio set allocates like bio_kmalloc.
bio *bio_alloc_bioset(gfp_t gfp_mask, unsigned int nr_iovecs, bio_set *bs);
bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs);
// The kernel's shared file-system bio set.
extern bio_set *fs_bio_set;
inline bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
    return bio_alloc_bioset(gfp_mask, nr_iovecs, fs_bio_set);
}

// Bio sets. front_pad bytes are reserved in front of every bio of the set for the caller's own
// record (the bio is then the last member of that record). pool_size is accepted for
// compatibility; allocation never waits for a pool.
bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad);
// Frees the set; bios still allocated from it are reported.
void bioset_free(bio_set *bs);
// Bios of the set not yet freed (tests use it to find leaks).
long bioset_outstanding(const bio_set *bs);

// References: a bio is freed when its last reference is dropped. Pages are not touched.
void bio_get(bio *b);
void bio_put(bio *b);

// Adds len bytes of page at offset as a new segment (or extends the last one when the data is
// contiguous in the same page). Returns len, or 0 when the bio has no room, or when the page
// would break the limits of the queue of bi_bdev (segments per bio, sectors per bio; set
// bi_bdev, an open device, before adding pages). A first page larger than the sector limit is
// always taken, as Linux does.
int bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset);

// A new bio (from bs) with the same device, operation, position and data as b's remaining part:
// the segments are copied, the pages are shared (no page references are taken).
bio *bio_clone_bioset(bio *b, gfp_t gfp_mask, bio_set *bs);
inline bio *bio_clone_kmalloc(bio *b, gfp_t gfp_mask) { return bio_clone_bioset(b, gfp_mask, nullptr); }

// Completion: calls bi_end_io (if set) unless completions are still outstanding on a chained bio.
void bio_endio(bio *b);
inline void bio_io_error(bio *b)
{
    b->bi_error = -EIO;
    bio_endio(b);
}

// Flags.
inline bool bio_flagged(const bio *b, unsigned int bit) { return (b->bi_flags & (1u << bit)) != 0; }
inline void bio_set_flag(bio *b, unsigned int bit) { b->bi_flags |= static_cast<unsigned short>(1u << bit); }
inline void bio_clear_flag(bio *b, unsigned int bit) { b->bi_flags &= static_cast<unsigned short>(~(1u << bit)); }

// One more completion is expected before bi_end_io runs (4.9: the bio becomes a chained bio,
// and bio_endio calls bi_end_io only when the count drops to zero). A plain bio's count is 1 and
// is not lowered by its completion, so after bio_inc_remaining it needs two more bio_endio calls.
inline void bio_inc_remaining(bio *b)
{
    bio_set_flag(b, BIO_CHAIN);
    smp_mb();
    atomic_inc(&b->__bi_remaining);
}

// Operation and direction.
inline unsigned int bio_op(const bio *b) { return b->bi_opf >> BIO_OP_SHIFT; }
inline unsigned int bio_flags(const bio *b) { return b->bi_opf & ((1u << BIO_OP_SHIFT) - 1); }
inline bool op_is_write(unsigned int op) { return op != REQ_OP_READ; }
inline int bio_data_dir(const bio *b) { return op_is_write(bio_op(b)) ? WRITE : READ; }
inline void bio_set_op_attrs(bio *b, unsigned int op, unsigned int op_flags)
{
    b->bi_opf = (op << BIO_OP_SHIFT) | (op_flags & ((1u << BIO_OP_SHIFT) - 1));
}

// Size and position.
inline unsigned int bio_sectors(const bio *b) { return b->bi_iter.bi_size >> SECTOR_SHIFT; }
inline sector_t bio_end_sector(const bio *b) { return b->bi_iter.bi_sector + bio_sectors(b); }
inline bool bio_has_data(const bio *b)
{
    return b && b->bi_iter.bi_size && bio_op(b) != REQ_OP_DISCARD && bio_op(b) != REQ_OP_SECURE_ERASE;
}
// Operations whose iterator advances by size only (the data is not a list of segments).
inline bool bio_no_advance_iter(const bio *b)
{
    unsigned int op = bio_op(b);
    return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_SAME;
}

// Iteration over segments.
inline const bio_vec *__bvec_iter_bvec(const bio_vec *bvec, const bvec_iter &iter) { return &bvec[iter.bi_idx]; }
inline unsigned int bvec_iter_len(const bio_vec *bvec, const bvec_iter &iter)
{
    unsigned int left = __bvec_iter_bvec(bvec, iter)->bv_len - iter.bi_bvec_done;
    return iter.bi_size < left ? iter.bi_size : left;
}
inline bio_vec bvec_iter_bvec(const bio_vec *bvec, const bvec_iter &iter)
{
    const bio_vec *bv = __bvec_iter_bvec(bvec, iter);
    return bio_vec{bv->bv_page, bvec_iter_len(bvec, iter), bv->bv_offset + iter.bi_bvec_done};
}
void bvec_iter_advance(const bio_vec *bv, bvec_iter *iter, unsigned int bytes);

inline bio_vec bio_iter_iovec(const bio *b, const bvec_iter &iter) { return bvec_iter_bvec(b->bi_io_vec, iter); }
inline bio_vec bio_iovec(const bio *b) { return bio_iter_iovec(b, b->bi_iter); }

inline void bio_advance_iter(const bio *b, bvec_iter *iter, unsigned int bytes)
{
    iter->bi_sector += bytes >> SECTOR_SHIFT;
    if (bio_no_advance_iter(b))
        iter->bi_size -= bytes;
    else
        bvec_iter_advance(b->bi_io_vec, iter, bytes);
}
// Consumes bytes of the bio (its own iterator).
inline void bio_advance(bio *b, unsigned int bytes) { bio_advance_iter(b, &b->bi_iter, bytes); }

// for (iter = bio->bi_iter; iter.bi_size; advance): bvl is a bio_vec, iter a bvec_iter.
#define __bio_for_each_segment(bvl, bio, iter, start)                 \
    for (iter = (start);                                              \
         (iter).bi_size && ((bvl = ::kern::bio_iter_iovec((bio), (iter))), 1); \
         ::kern::bio_advance_iter((bio), &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)
// Every segment in the array, as a pointer (bvl is a bio_vec *, i an int).
#define bio_for_each_segment_all(bvl, bio, i) \
    for (i = 0, bvl = (bio)->bi_io_vec; i < (bio)->bi_vcnt; i++, bvl++)

// Segments left from the current position.
unsigned int bio_segments(const bio *b);

// A singly linked list of bios through bi_next.
struct bio_list {
    bio *head = nullptr;
    bio *tail = nullptr;
};
inline void bio_list_init(bio_list *bl) { bl->head = bl->tail = nullptr; }
inline bool bio_list_empty(const bio_list *bl) { return bl->head == nullptr; }
inline void bio_list_add(bio_list *bl, bio *b)
{
    b->bi_next = nullptr;
    if (bl->tail)
        bl->tail->bi_next = b;
    else
        bl->head = b;
    bl->tail = b;
}
inline bio *bio_list_pop(bio_list *bl)
{
    bio *b = bl->head;
    if (b) {
        bl->head = b->bi_next;
        if (!bl->head) bl->tail = nullptr;
        b->bi_next = nullptr;
    }
    return b;
}

}  // namespace kern
