// Front end of the live-restore driver: the volume and the data. Binding to the volume, the bios
// of a unit and its reads from the volume (in the agent's threads only), the requests a reader
// queues for the agent and sleeps on, and the copies of units into bios and user memory.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "kern/bio.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/uaccess.h"
#include "zepbmr/zepctl_shell.h"
#include "zepbmr/zepctl_shell_internal.h"

namespace zepbmr {

namespace {

unsigned dev_major(kern::dev_t dev) { return dev >> 20; }
unsigned dev_minor(kern::dev_t dev) { return dev & 0xFFFFF; }

}  // namespace

// ---- The volume ---------------------------------------------------------------------------

int zep_bdget(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    kern::block_device *bdev = kern::bdget(ctl->sess_dev);
    if (!bdev)
        return -ENODEV;
    const int ret = kern::blkdev_get(bdev, kern::FMODE_READ, nullptr);
    if (ret)
        return ret;
    ctl->sess_targetdev = bdev;
    ctl->sess_pages4dev = PAGES_PER_BLOCK;
    s->sect_start = kern::get_start_sect(bdev);
    if (bdev->bd_part)
        s->sect_len = bdev->bd_part->nr_sects;
    else if (bdev->bd_disk)
        s->sect_len = kern::get_capacity(bdev->bd_disk);
    else
        s->sect_len = 0;
    s->zepbitmap_len = get_zepbitmap_len(s);
    return 0;
}

void zep_blkdev_put(session *s)
{
    sess_ctl *ctl = ctl_of(s);
    if (ctl->sess_targetdev)
        kern::blkdev_put(ctl->sess_targetdev, kern::FMODE_READ);
    ctl->sess_targetdev = nullptr;
}

// ---- Bios of a unit -----------------------------------------------------------------------

namespace {

void put_chain(kern::bio *head)
{
    while (head) {
        kern::bio *next = static_cast<kern::bio *>(head->bi_private);
        kern::bio_put(head);
        head = next;
    }
}

// Bios of per_bio pages each from the unit's pages, chained through bi_private; null when
// allocation fails, or (with *fitted set to the pages that fitted) when the queue refused a page.
kern::bio *build_chain(sess_ctl *ctl, zep_block_unit *bu, std::uint32_t pages, std::uint32_t per_bio,
                       std::uint32_t *fitted)
{
    kern::bio *head = nullptr;
    kern::bio **link = &head;
    std::uint64_t sector = bu->start.load();
    *fitted = 0;
    for (std::uint32_t p = 0; p < pages;) {
        const std::uint32_t n = std::min(per_bio, pages - p);
        kern::bio *b = kern::bio_alloc(kern::GFP_NOIO, n);
        if (!b) {
            put_chain(head);
            return nullptr;
        }
        b->bi_bdev = ctl->sess_targetdev;
        b->bi_iter.bi_sector = sector;
        b->bi_private = nullptr;
        for (std::uint32_t i = 0; i < n; ++i, ++p, sector += BU_PAGE_SIZE / SECTOR_SIZE) {
            auto *pg = static_cast<kern::page *>(bu->data[p].page_unit);
            if (kern::bio_add_page(b, pg, BU_PAGE_SIZE, 0) == 0) {
                *fitted = i;
                kern::bio_put(b);
                put_chain(head);
                return nullptr;
            }
        }
        *link = b;
        link = reinterpret_cast<kern::bio **>(&b->bi_private);
    }
    return head;
}

}  // namespace

// Only a whole-block unit converts; the volume's last block may be short.
kern::bio *change_bu_to_bio(session *s, zep_block_unit *bu)
{
    if (!s || !bu || bu->len.load() != 0 || !ctl_of(s)->sess_targetdev)
        return nullptr;
    sess_ctl *ctl = ctl_of(s);
    const std::uint64_t len = std::min<std::uint64_t>(s->sect_len.load() - bu->start.load(), SECTORS_PER_BLOCK);
    const std::uint32_t pages = static_cast<std::uint32_t>((len * SECTOR_SIZE + BU_PAGE_SIZE - 1) / BU_PAGE_SIZE);
    if (pages > bu->data_unit_cnt)
        return nullptr;
    for (;;) {
        std::uint32_t fitted = 0;
        const std::uint32_t per_bio = std::min(pages, ctl->sess_pages4dev.load());
        kern::bio *head = build_chain(ctl, bu, pages, per_bio, &fitted);
        if (!head && fitted == 0)
            return nullptr;
        if (!head) {
            ctl->sess_pages4dev = fitted;
            continue;
        }
        const std::uint32_t tail_bytes = static_cast<std::uint32_t>(len % (BU_PAGE_SIZE / SECTOR_SIZE)) * SECTOR_SIZE;
        if (tail_bytes) {
            kern::bio *last = head;
            while (last->bi_private)
                last = static_cast<kern::bio *>(last->bi_private);
            last->bi_io_vec[last->bi_vcnt - 1].bv_len = tail_bytes;
            last->bi_iter.bi_size -= BU_PAGE_SIZE - tail_bytes;
        }
        return head;
    }
}

void bio_end_io_func(kern::bio *bio)
{
    kern::complete(&static_cast<zep_completion *>(bio->bi_private)->completion);
}

void bio_end_io_autorecovery(kern::bio *bio)
{
    kern::complete(&static_cast<zep_completion *>(bio->bi_private)->completion);
}

int transfer_unit(session *s, zep_block_unit *bu, unsigned int op, unsigned int op_flags, kern::bio_end_io_t *end_io)
{
    kern::bio *chain = change_bu_to_bio(s, bu);
    if (!chain)
        return 0;
    zep_completion recs[PAGES_PER_BLOCK];
    kern::bio *bios[PAGES_PER_BLOCK];
    std::uint32_t n = 0;
    for (kern::bio *b = chain; b; ++n) {
        kern::bio *next = static_cast<kern::bio *>(b->bi_private);
        kern::init_completion(&recs[n].completion);
        own_bio_path(s, &recs[n]);
        kern::bio_set_op_attrs(b, op, kern::bio_flags(b) | op_flags);
        b->bi_private = &recs[n];
        b->bi_end_io = end_io;
        bios[n] = b;
        b = next;
    }
    for (std::uint32_t i = 0; i < n; ++i)
        kern::submit_bio(bios[i]);
    bool failed = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        kern::wait_for_completion(&recs[i].completion);
        failed = failed || bios[i]->bi_error != 0;
        kern::bio_put(bios[i]);
    }
    return failed ? -1 : static_cast<int>(n);
}

int readdiskdata(session *s, zep_block_unit *bu)
{
    const int bios = transfer_unit(s, bu, kern::REQ_OP_READ, 0, bio_end_io_func);
    if (bios < 0)
        kern::printk("%s: qz3501.\n", "readdiskdata");
    return bios > 0 ? 0 : -1;
}

// ---- Requests that wait for the agent -----------------------------------------------------

namespace {

// The completion a requester sleeps on, freed with its last reference (see zepctl_core.h): it
// outlives a requester that gave up, for an answer already on its way.
struct zep_waiter {
    kern::completion done;
    std::atomic<int> refs;
};

}  // namespace

void zep_complete(void *p) { kern::complete(&static_cast<zep_waiter *>(p)->done); }
void zep_get_completion(void *p) { static_cast<zep_waiter *>(p)->refs.fetch_add(1); }

void zep_put_completion(void *p)
{
    auto *w = static_cast<zep_waiter *>(p);
    if (w->refs.fetch_sub(1) == 1) {
        w->~zep_waiter();
        kern::kfree(w);
    }
}

void *zep_alloc_completion(int refs)
{
    void *mem = kern::kmalloc(sizeof(zep_waiter), kern::GFP_NOIO);
    if (!mem)
        return nullptr;
    auto *w = new (mem) zep_waiter{};
    kern::init_completion(&w->done);
    w->refs = refs;
    return w;
}

bool zep_wait_completion(void *p, unsigned long timeout)
{
    return kern::wait_for_completion_timeout(&static_cast<zep_waiter *>(p)->done, timeout) != 0;
}

namespace {

// Queues a unit of the block for the agent's reader and sleeps until it is served, at most
// REQUEST_TIMEOUT; the unit comes back with its completion still in data_ready (so that it is
// not recycled while the requester copies from it), or null when it could not be queued or the
// requester gave up. The requester holds a reference on the unit while it waits: another
// requester that gave up at the same moment may reset the session, whose lists then let the unit
// go. A requester that gives up marks the unit invalid, takes its completion out, gives its
// reference back and resets the session; it never touches the unit again, since the reset's
// command may be made from it.
zep_block_unit *request_block(session *s, std::uint64_t start, std::uint32_t len, const char *who, const char *timeout_fmt)
{
    zep_block_unit *bu = new_bu(s, start);
    if (!bu)
        return nullptr;
    void *w = zep_alloc_completion(2);   // the requester's and the unit's
    if (!w) {
        put_bu(bu);
        return nullptr;
    }
    bu->len = len;
    bu->data_ready = w;
    bu->cnt.fetch_add(1);   // the requester's, until it returns
    if (!add_to_request_list(s, bu)) {
        zep_put_completion(w);
        put_bu(bu);
        return nullptr;
    }
    if (!zep_wait_completion(w, REQUEST_TIMEOUT)) {
        const kern::dev_t dev = ctl_of(s)->sess_dev;
        kern::printk(timeout_fmt, who, dev_major(dev), dev_minor(dev));
        free_cached_bu(s, bu);
        zep_put_completion(w);
        put_bu(bu);
        zep_reset_status(s);
        return nullptr;
    }
    zep_put_completion(w);
    put_bu(bu);
    return bu;
}

}  // namespace

// A failed read of the volume fails the requester at once: no unit.
zep_block_unit *getdiskdata(session *s, std::uint64_t start)
{
    zep_block_unit *bu = request_block(s, start, LEN_NONE, "getdiskdata",
                                       "%s: timeout for waiting data from disk [MAJOR:MINOR=%u:%u].\n");
    if (bu && bu->answer.load() == ANSWER_FAILED) {
        free_cached_bu(s, bu);
        return nullptr;
    }
    if (bu)
        bu->start = start;
    return bu;
}

zep_block_unit *getbackupdata(session *s, std::uint64_t start)
{
    return request_block(s, start, 0, "getbackupdata",
                         "%s: timeout for waiting data from user mode for [MAJOR:MINOR=%u:%u].\n");
}

// ---- Copies ---------------------------------------------------------------------------------

// Bytes [*redundce, len) of the unit's data go into the bio after the bytes its fill counter
// (the low 32 bits of bi_private) says are filled; *redundce becomes the offset inside the first
// data unit copied from, and 0 once that one is used up.
int copy2bio(void *bio, zep_block_unit *bu, std::uint32_t len, std::uint32_t *redundce)
{
    auto *b = static_cast<kern::bio *>(bio);
    if (bu->data_unit_cnt == 0 && bu->data && !bu->data_ready.load()) {
        zep_bio_copy_data(b, reinterpret_cast<kern::bio *>(bu->data));
        return 0;
    }
    if (len < *redundce)
        return -1;
    std::uint32_t to_copy = len - *redundce;
    std::uint32_t i = 0;
    while (i < bu->data_unit_cnt && *redundce >= bu->data[i].data_len)
        *redundce -= bu->data[i++].data_len;
    std::uint32_t offset = *redundce;
    auto fill = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(b->bi_private));
    kern::bvec_iter iter = b->bi_iter;
    kern::bio_advance_iter(b, &iter, std::min(fill, iter.bi_size));
    while (to_copy && i < bu->data_unit_cnt && iter.bi_size) {
        const kern::bio_vec bv = kern::bio_iter_iovec(b, iter);
        const data_unit &du = bu->data[i];
        const std::uint32_t n = std::min({to_copy, du.data_len - offset, bv.bv_len});
        auto *dst = static_cast<std::uint8_t *>(kern::kmap_atomic(bv.bv_page));
        const auto *src = static_cast<const std::uint8_t *>(kern::page_address(static_cast<kern::page *>(du.page_unit)));
        std::memcpy(dst + bv.bv_offset, src + du.data_offset + offset, n);
        kern::kunmap_atomic(dst);
        fill += n;
        to_copy -= n;
        offset += n;
        if (offset == du.data_len) {
            ++i;
            offset = 0;
            *redundce = 0;
        }
        kern::bio_advance_iter(b, &iter, n);
    }
    b->bi_private = reinterpret_cast<void *>(
        (reinterpret_cast<std::uintptr_t>(b->bi_private) & ~std::uintptr_t{0xFFFFFFFF}) | fill);
    return 0;
}

void zep_bio_copy_data(kern::bio *dst, kern::bio *src)
{
    kern::bvec_iter di = dst->bi_iter;
    kern::bvec_iter si = src->bi_iter;
    for (;;) {
        if (!si.bi_size) {
            src = src->bi_next;
            if (!src)
                break;
            si = src->bi_iter;
        }
        if (!di.bi_size) {
            dst = dst->bi_next;
            if (!dst)
                break;
            di = dst->bi_iter;
        }
        const kern::bio_vec sv = kern::bio_iter_iovec(src, si);
        const kern::bio_vec dv = kern::bio_iter_iovec(dst, di);
        const unsigned n = std::min(sv.bv_len, dv.bv_len);
        auto *s = static_cast<std::uint8_t *>(kern::kmap_atomic(sv.bv_page));
        auto *d = static_cast<std::uint8_t *>(kern::kmap_atomic(dv.bv_page));
        std::memcpy(d + dv.bv_offset, s + sv.bv_offset, n);
        kern::kunmap_atomic(d);
        kern::kunmap_atomic(s);
        kern::bio_advance_iter(src, &si, n);
        kern::bio_advance_iter(dst, &di, n);
    }
}

// len 0: every page whole, page i at to + i × 4096. Otherwise each data unit's bytes one after
// another, which must come to len. 0, the bytes a faulting copy left, or -1.
std::uint32_t zep_copy_to_user_from_bu(void *uto, zep_block_unit *bu, std::uint32_t len)
{
    auto *to = static_cast<std::uint8_t *>(uto);
    if (bu->data_unit_cnt == 0) {
        if (len == 0)
            return 0;
        kern::printk("%s: qz30001, %d, %d\n", "zep_copy_to_user_from_bu", static_cast<int>(len), 0);
        return static_cast<std::uint32_t>(-1);
    }
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < bu->data_unit_cnt; ++i) {
        const data_unit &du = bu->data[i];
        const auto *src = static_cast<const std::uint8_t *>(kern::page_address(static_cast<kern::page *>(du.page_unit)));
        const std::uint32_t n = len == 0 ? BU_PAGE_SIZE : du.data_len;
        const unsigned long left = len == 0 ? kern::copy_to_user(to + i * BU_PAGE_SIZE, src, n)
                                            : kern::copy_to_user(to + total, src + du.data_offset, n);
        if (left)
            return static_cast<std::uint32_t>(left);
        total += n;
    }
    if (len != 0 && total != len) {
        kern::printk("%s: qz30001, %d, %d\n", "zep_copy_to_user_from_bu", static_cast<int>(len), static_cast<int>(total));
        return static_cast<std::uint32_t>(-1);
    }
    return 0;
}

std::uint32_t zep_copy_from_user_to_bu(zep_block_unit *bu, const void *ufrom)
{
    const auto *from = static_cast<const std::uint8_t *>(ufrom);
    for (std::uint32_t i = 0; i < bu->data_unit_cnt; ++i) {
        void *dst = kern::page_address(static_cast<kern::page *>(bu->data[i].page_unit));
        const unsigned long left = kern::copy_from_user(dst, from + i * BU_PAGE_SIZE, BU_PAGE_SIZE);
        if (left)
            return static_cast<std::uint32_t>(left);
        bu->data[i].data_len = BU_PAGE_SIZE;
        bu->data[i].data_offset = 0;
    }
    return 0;
}

}  // namespace zepbmr
