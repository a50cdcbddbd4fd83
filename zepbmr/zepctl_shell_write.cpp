// Front end of the live-restore driver: writes to the volume. A caller's write under live restore
// is carried by a unit the agent's maintenance thread writes in the order of the flush list;
// that thread writes whole units and carried bios with writedata_to_disk and waits for them.
#include <new>

#include "kern/bio.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/time.h"
#include "zepbmr/zepctl_shell.h"
#include "zepbmr/zepctl_shell_internal.h"

namespace zepbmr {

namespace {

unsigned dev_major(kern::dev_t dev) { return dev >> 20; }
unsigned dev_minor(kern::dev_t dev) { return dev & 0xFFFFF; }

constexpr unsigned long UNIT_WRITE_SLOW = 10UL * kern::HZ;   // a unit's write is reported slow
constexpr unsigned long USER_WRITE_SLOW = 20UL * kern::HZ;   // a carried write is reported slow

// The caller's bio, submitted as it is; its own end-of-I/O function and private value are put
// back whatever the outcome.
int write_carried_bio(session *s, zep_block_unit *bu)
{
    auto *bio = reinterpret_cast<kern::bio *>(bu->data);
    bu->data = nullptr;
    void *private_value = bio->bi_private;
    kern::bio_end_io_t *end_io = bio->bi_end_io;
    zep_completion rec;
    kern::init_completion(&rec.completion);
    own_bio_path(s, &rec);
    bio->bi_private = &rec;
    bio->bi_end_io = bio_end_io_func;
    kern::submit_bio(bio);
    kern::wait_for_completion(&rec.completion);
    bio->bi_private = private_value;
    bio->bi_end_io = end_io;
    if (bio->bi_error) {
        kern::printk("%s: qz86.\n", "writedata_to_disk");
        return -1;
    }
    return 0;
}

}  // namespace

// type 0: a unit of the flush list, 1: of the write list (a restored block written back, whose
// end-of-I/O function tells the snapshot driver not to track it).
int writedata_to_disk(session *s, zep_block_unit *bu, int type)
{
    const unsigned long begun = kern::jiffies;
    if (bu->len.load() != 0 && bu->data_unit_cnt == 0)
        return write_carried_bio(s, bu);
    if (bu->len.load() != 0) {
        kern::printk("%s: zepwarning for block unit\n", "writedata_to_disk");
        print_bu(bu, "writedata_to_disk", 0);
        bu->len = 0;
    }
    if (type != 0 && type != 1) {
        kern::printk("%s: wrong types for bu\n", "writedata_to_disk");
        return -1;
    }
    const int bios = transfer_unit(s, bu, kern::REQ_OP_WRITE, kern::WRITE_SYNC,
                                   type == 0 ? bio_end_io_func : bio_end_io_autorecovery);
    if (bios < 0)
        kern::printk("%s: qz83.\n", "writedata_to_disk");
    if (bios <= 0)
        return -1;
    const unsigned long elapsed = kern::jiffies - begun;
    if (elapsed > UNIT_WRITE_SLOW)
        kern::printk("%s: Wait flush data elapsed time2: %lus(%d)\n", "writedata_to_disk", elapsed / kern::HZ, bios);
    return 0;
}

namespace {

zep_block_unit *new_carrier(kern::bio *bio)
{
    void *mem = kern::kzalloc(sizeof(zep_block_unit), kern::GFP_NOIO);
    if (!mem)
        return nullptr;
    auto *bu = new (mem) zep_block_unit{};
    bu->lru_list_entry = lru_link{&bu->lru_list_entry, &bu->lru_list_entry, bu};
    bu->data = reinterpret_cast<data_unit *>(bio);
    bu->data_unit_cnt = 0;
    bu->start = bio->bi_iter.bi_sector;
    bu->len = bio->bi_iter.bi_size;
    bu->cnt = 2;   // the flush list's and the writer's
    bu->answer = ANSWER_QUEUED;
    return bu;
}

}  // namespace

// Returns the carrier with a reference for the caller, its answer telling whether the write is on
// the disk (ANSWER_DONE). A writer that stops waiting claims a carrier still queued, which is then
// never written; one being written is waited for, its disk write being on its way.
zep_block_unit *setdiskdata(session *s, void *bio_arg)
{
    auto *bio = static_cast<kern::bio *>(bio_arg);
    const unsigned long begun = kern::jiffies;
    zep_block_unit *bu = new_carrier(bio);
    if (!bu)
        return nullptr;
    void *w = zep_alloc_completion(2);   // the writer's and the carrier's
    if (!w) {
        free_bu(bu);
        return nullptr;
    }
    add_to_flush_list(s, bu, w);
    if (!zep_wait_completion(w, REQUEST_TIMEOUT)) {
        const kern::dev_t dev = ctl_of(s)->sess_dev;
        kern::printk("%s: timeout for waiting data writing to disk [MAJOR:MINOR=%u:%u], pid:%d, bio [start:%lld, len:%d].\n",
                     "setdiskdata", dev_major(dev), dev_minor(dev), kern::current()->pid,
                     static_cast<long long>(bu->start.load()), static_cast<int>(bu->len.load()));
        clear_data_ready(s, bu);
        zep_reset_status(s);
    }
    std::uint32_t queued = ANSWER_QUEUED;
    bu->answer.compare_exchange_strong(queued, ANSWER_FAILED);
    while (bu->answer.load() == ANSWER_BUSY)
        zep_wait_completion(w, kern::HZ);
    zep_put_completion(w);
    const unsigned long elapsed = kern::jiffies - begun;
    if (elapsed > USER_WRITE_SLOW)
        kern::printk("%s: Wait user write elapsed time: %lus\n", "setdiskdata", elapsed / kern::HZ);
    bio->bi_iter.bi_size = bu->len.load();
    return bu;
}

}  // namespace zepbmr
