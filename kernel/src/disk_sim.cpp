// The host's disks: memory- or file-backed, with partitions, a request queue whose submission
// function hands bios to the disk's worker thread, and completion in interrupt context there.
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "kern/disk.h"
#include "kern/printk.h"
#include "kern/sync.h"

namespace kern {

namespace {
constexpr std::size_t IO_LOG_MAX = 4096;

struct error_range {
    unsigned int op;
    sector_t start;
    sector_t nr_sects;
    int error;
};

// A write the disk's cache took: its bytes, and whether they are durable yet.
struct cached_write {
    u64 offset;                 // bytes on the whole disk
    std::vector<char> data;
    const bio *fua = nullptr;   // the REQ_FUA write in flight: durable when it completes
    bool durable = false;
};
}  // namespace

struct sim_disk::impl {
    // Backing store: a private anonymous mapping (zero until written) or a file.
    int fd = -1;
    char *mem = nullptr;
    u64 bytes = 0;
    sector_t sectors = 0;
    mutable std::mutex data_lock;  // transfers against read_raw / write_raw

    mutable std::mutex lock;       // everything below
    std::condition_variable work_cv;           // wakes the worker
    mutable std::condition_variable state_cv;  // wakes wait_held / wait_idle
    std::deque<bio *> incoming;    // taken in, not yet transferred
    std::atomic<std::size_t> queued{0};   // incoming's length, for the worker's poll
    std::deque<bio *> held;        // transferred, completion held back
    std::deque<bio *> released;    // released, to be completed by the worker
    std::size_t in_flight = 0;     // taken in and not yet completed
    bool holding = false;
    std::function<bool(const bio *)> filter;
    std::vector<error_range> errors;
    int open_error = 0;
    disk_counters counters;
    std::map<unsigned int, u64> read_sizes;
    std::deque<disk_io> log;
    bool stopping = false;
    std::thread worker;
    std::vector<iovec> iov;        // the worker's segment list for a file transfer, under data_lock

    // The write cache, under data_lock. The backing store holds what reads see; `medium` holds,
    // for every sector a cached write covers, the durable bytes under all cached writes, and
    // `cache` the writes taken since the last flush or cut, oldest first. A sector no cached
    // write covers is the same on the medium as in the backing store.
    bool cache_on = false;
    std::map<sector_t, std::array<char, 512>> medium;
    std::deque<cached_write> cache;

    bool backing_io(bool write, u64 offset, void *buf, std::size_t len);
    bool cache_write(u64 offset, std::vector<char> data, const bio *fua, bool durable);
    void keep_medium(u64 offset, std::size_t len);
    void settle_durable();
    void fua_completed(const bio *b);
    void drop_cache();
    std::size_t cut(std::mt19937_64 *rng);
    int flush();
    bool file_io(bool write, u64 offset, iovec *vec, std::size_t cnt);
    int transfer(bio *b);
    void complete_bio(bio *b);
    void run();
    // Waits a moment for a request to arrive, without sleeping.
    void poll_for_next();
};

bool sim_disk::impl::backing_io(bool write, u64 offset, void *buf, std::size_t len)
{
    if (offset > bytes || len > bytes - offset) return false;
    if (mem) {
        if (write)
            std::memcpy(mem + offset, buf, len);
        else
            std::memcpy(buf, mem + offset, len);
        return true;
    }
    char *p = static_cast<char *>(buf);
    while (len) {
        ssize_t n = write ? ::pwrite(fd, p, len, static_cast<off_t>(offset)) : ::pread(fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<u64>(n);
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Under data_lock: keeps the durable bytes of the sectors of [offset, offset + len) that no
// cached write covers yet, before a new cached write changes them.
void sim_disk::impl::keep_medium(u64 offset, std::size_t len)
{
    const sector_t end = (offset + len + 511) >> SECTOR_SHIFT;
    auto it = medium.lower_bound(offset >> SECTOR_SHIFT);
    for (sector_t s = offset >> SECTOR_SHIFT; s < end; ++s) {
        if (it != medium.end() && it->first == s) {
            ++it;
            continue;
        }
        std::array<char, 512> sec;
        backing_io(false, s << SECTOR_SHIFT, sec.data(), sec.size());
        it = std::next(medium.emplace_hint(it, s, sec));
    }
}

// Under data_lock: a write through the cache, seen by reads at once and durable when `durable`
// (or, for fua, when that bio completes). false when the range is outside the disk or the
// backing store failed (the write is then not cached).
bool sim_disk::impl::cache_write(u64 offset, std::vector<char> data, const bio *fua, bool durable)
{
    if (offset > bytes || data.size() > bytes - offset) return false;
    keep_medium(offset, data.size());
    if (!backing_io(true, offset, data.data(), data.size())) return false;
    cache.push_back(cached_write{offset, std::move(data), fua, durable});
    settle_durable();
    return true;
}

// Under data_lock: durable writes at the head of the cache go onto the medium, so that the cache
// holds nothing older than its oldest write that is not durable.
void sim_disk::impl::settle_durable()
{
    while (!cache.empty() && cache.front().durable) {
        const cached_write &w = cache.front();
        const u64 end = w.offset + w.data.size();
        for (u64 pos = w.offset; pos < end;) {
            const u64 sec_end = ((pos >> SECTOR_SHIFT) + 1) << SECTOR_SHIFT;
            const u64 n = std::min(end, sec_end) - pos;
            std::memcpy(medium.at(pos >> SECTOR_SHIFT).data() + (pos & 511), w.data.data() + (pos - w.offset), n);
            pos += n;
        }
        cache.pop_front();
    }
    if (cache.empty()) medium.clear();
}

// The REQ_FUA write b completes: its bytes are durable from now on.
void sim_disk::impl::fua_completed(const bio *b)
{
    std::lock_guard<std::mutex> g(data_lock);
    for (cached_write &w : cache)
        if (w.fua == b) {
            w.fua = nullptr;
            w.durable = true;
        }
    settle_durable();
}

// Under data_lock: everything the cache holds is durable (what reads see is the medium).
void sim_disk::impl::drop_cache()
{
    cache.clear();
    medium.clear();
}

// Under data_lock: the medium becomes the disk's bytes, with the cached writes that are durable
// and, when rng is given, each other one on a coin toss, in the order they were made. Returns
// how many writes that were not durable survived.
std::size_t sim_disk::impl::cut(std::mt19937_64 *rng)
{
    for (auto &[sector, sec] : medium) backing_io(true, sector << SECTOR_SHIFT, sec.data(), sec.size());
    std::size_t kept = 0;
    for (cached_write &w : cache) {
        const bool survives = w.durable || (rng && ((*rng)() & 1));
        if (!survives) continue;
        backing_io(true, w.offset, w.data.data(), w.data.size());
        if (!w.durable) kept++;
    }
    drop_cache();
    return kept;
}

// A cache flush: every write taken before it becomes durable. 0 or the injected flush error.
int sim_disk::impl::flush()
{
    {
        std::lock_guard<std::mutex> g(lock);
        for (const error_range &e : errors)
            if (e.op == REQ_OP_FLUSH) return e.error;
    }
    {
        std::lock_guard<std::mutex> g(data_lock);
        drop_cache();
    }
    if (fd >= 0 && ::fdatasync(fd) != 0) return -EIO;
    std::lock_guard<std::mutex> g(lock);
    counters.flushes++;
    return 0;
}

// Transfers the buffers of vec to or from the backing file at offset: one preadv or pwritev per
// IOV_MAX buffers, more only when the file transfers less than asked. vec is consumed. false
// when a byte could not be transferred (what came before it has been).
bool sim_disk::impl::file_io(bool write, u64 offset, iovec *vec, std::size_t cnt)
{
    std::size_t len = 0;
    for (std::size_t i = 0; i < cnt; ++i) len += vec[i].iov_len;
    if (offset > bytes || len > bytes - offset) return false;
    while (cnt) {
        int batch = static_cast<int>(std::min<std::size_t>(cnt, IOV_MAX));
        ssize_t n = write ? ::pwritev(fd, vec, batch, static_cast<off_t>(offset))
                          : ::preadv(fd, vec, batch, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += static_cast<u64>(n);
        auto done = static_cast<std::size_t>(n);
        while (cnt && done >= vec->iov_len) {
            done -= vec->iov_len;
            ++vec;
            --cnt;
        }
        if (done) {
            vec->iov_base = static_cast<char *>(vec->iov_base) + done;
            vec->iov_len -= done;
        }
    }
    return true;
}

// Performs the transfer of one bio; returns its completion status. A memory disk copies segment
// by segment; a file disk moves the whole bio with one vectored call. With the write cache on, a
// write is gathered into one cached write.
int sim_disk::impl::transfer(bio *b)
{
    unsigned int op = bio_op(b);
    sector_t sector = b->bi_iter.bi_sector;
    unsigned int size = b->bi_iter.bi_size;
    if (size % 512 || sector > sectors || (size >> SECTOR_SHIFT) > sectors - sector) return -EIO;
    const bool flush_only = op == REQ_OP_FLUSH || (size == 0 && op == REQ_OP_WRITE);
    if (flush_only || (op == REQ_OP_WRITE && (b->bi_opf & REQ_PREFLUSH))) {
        int err = flush();
        if (err || flush_only) return err;
    }
    if (op != REQ_OP_READ && op != REQ_OP_WRITE) return -EOPNOTSUPP;
    const bool fua = op == REQ_OP_WRITE && (b->bi_opf & REQ_FUA);
    {
        std::lock_guard<std::mutex> g(lock);
        sector_t end = sector + (size >> SECTOR_SHIFT);
        for (const error_range &e : errors)
            if (e.op == op && sector < e.start + e.nr_sects && e.start < end) return e.error;
    }
    std::unique_lock<std::mutex> g(data_lock);
    u64 pos = sector << SECTOR_SHIFT;
    bio_vec bv;
    bvec_iter iter;
    if (cache_on && op == REQ_OP_WRITE) {
        std::vector<char> data;
        data.reserve(size);
        bio_for_each_segment(bv, b, iter) {
            const char *p = static_cast<const char *>(page_address(bv.bv_page)) + bv.bv_offset;
            data.insert(data.end(), p, p + bv.bv_len);
        }
        return cache_write(pos, std::move(data), fua ? b : nullptr, false) ? 0 : -EIO;
    }
    if (mem) {
        bio_for_each_segment(bv, b, iter) {
            char *p = static_cast<char *>(page_address(bv.bv_page)) + bv.bv_offset;
            if (!backing_io(op == REQ_OP_WRITE, pos, p, bv.bv_len)) return -EIO;
            pos += bv.bv_len;
        }
        return 0;
    }
    iov.clear();
    bio_for_each_segment(bv, b, iter) {
        iov.push_back(iovec{static_cast<char *>(page_address(bv.bv_page)) + bv.bv_offset, bv.bv_len});
    }
    if (!file_io(op == REQ_OP_WRITE, pos, iov.data(), iov.size())) return -EIO;
    g.unlock();
    return fua && ::fdatasync(fd) != 0 ? -EIO : 0;
}

// Completes a bio as the disk's interrupt handler would.
void sim_disk::impl::complete_bio(bio *b)
{
    if (bio_op(b) == REQ_OP_WRITE && (b->bi_opf & REQ_FUA)) fua_completed(b);
    // A request-based disk consumes the bio as it completes it.
    bio_advance(b, b->bi_iter.bi_size);
    irq_enter();
    bio_endio(b);
    irq_exit();
    std::lock_guard<std::mutex> g(lock);
    in_flight--;
    state_cv.notify_all();
}

// After a synchronous request (one its submitter waits for, REQ_SYNC) the worker polls this long
// for the next one before it sleeps, as a polling block driver does: a synchronous submitter's
// next request usually follows within the time a wake-up of the worker would take.
constexpr auto SYNC_POLL = std::chrono::microseconds(30);

void sim_disk::impl::poll_for_next()
{
    const auto end = std::chrono::steady_clock::now() + SYNC_POLL;
    while (queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
}

void sim_disk::impl::run()
{
    std::unique_lock<std::mutex> lk(lock);
    bool polled = true;
    for (;;) {
        if (!polled && incoming.empty() && released.empty() && !stopping) {
            lk.unlock();
            poll_for_next();
            lk.lock();
        }
        polled = true;
        work_cv.wait(lk, [this] { return stopping || !incoming.empty() || !released.empty(); });
        if (!released.empty()) {
            bio *b = released.front();
            released.pop_front();
            lk.unlock();
            complete_bio(b);
            lk.lock();
            continue;
        }
        if (incoming.empty()) {
            if (stopping) return;
            continue;
        }
        bio *b = incoming.front();
        incoming.pop_front();
        queued.fetch_sub(1, std::memory_order_relaxed);
        polled = !(b->bi_opf & REQ_SYNC);
        std::function<bool(const bio *)> hold_filter = holding ? filter : std::function<bool(const bio *)>();
        bool hold = holding;
        lk.unlock();

        unsigned int op = bio_op(b);
        sector_t sector = b->bi_iter.bi_sector;
        unsigned int size = b->bi_iter.bi_size;
        int err = transfer(b);
        b->bi_error = err;
        if (hold && hold_filter) hold = hold_filter(b);

        lk.lock();
        if (op == REQ_OP_READ) {
            counters.reads++;
            if (!err) {
                counters.bytes_read += size;
                read_sizes[size]++;
            }
        } else if (op == REQ_OP_WRITE) {
            counters.writes++;
            if (!err) counters.bytes_written += size;
            if (!err && size && (b->bi_opf & REQ_FUA)) counters.fua_writes++;
        }
        if (err) counters.errors++;
        log.push_back(disk_io{op, sector, size, err});
        if (log.size() > IO_LOG_MAX) log.pop_front();
        if (hold && !stopping) {
            held.push_back(b);
            state_cv.notify_all();
            continue;
        }
        lk.unlock();
        complete_bio(b);
        lk.lock();
    }
}

namespace {

blk_qc_t sim_disk_make_request(request_queue *q, bio *b)
{
    auto *d = static_cast<sim_disk::impl *>(q->queuedata);
    std::lock_guard<std::mutex> g(d->lock);
    d->incoming.push_back(b);
    d->queued.fetch_add(1, std::memory_order_release);
    d->in_flight++;
    d->work_cv.notify_one();
    return BLK_QC_T_NONE;
}

int sim_disk_open(block_device *bdev, fmode_t /*mode*/)
{
    auto *d = static_cast<sim_disk::impl *>(bdev->bd_disk->private_data);
    std::lock_guard<std::mutex> g(d->lock);
    return d->open_error;
}

void sim_disk_release(gendisk * /*disk*/, fmode_t /*mode*/) {}

const block_device_operations sim_disk_fops = {
    .open = sim_disk_open,
    .release = sim_disk_release,
    .ioctl = nullptr,
    .owner = nullptr,
};

// The bytes a backing file holds: its length, or a block device's size (which is fixed).
bool backing_size(int fd, u64 *bytes, bool *fixed)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISBLK(st.st_mode)) {
        *bytes = static_cast<u64>(st.st_size);
        return true;
    }
    *fixed = true;
    return ::ioctl(fd, BLKGETSIZE64, bytes) == 0;
}

}  // namespace

std::unique_ptr<sim_disk> sim_disk::create(const std::string &name, sector_t sectors,
                                           const std::vector<disk_partition> &parts, int fd,
                                           const std::string &path, bool read_only)
{
    auto fail = [&](const char *why) -> std::unique_ptr<sim_disk> {
        printk(KERN_ERR "sim_disk: cannot create %s: %s\n", name.c_str(), why);
        if (fd >= 0) ::close(fd);
        return nullptr;
    };
    if (name.empty() || name.size() >= DISK_NAME_LEN - 5) return fail("bad name");
    if (sectors == 0 || sectors > (u64(1) << 40)) return fail("bad size");
    if (parts.size() > 255) return fail("too many partitions");
    for (const disk_partition &p : parts)
        if (p.nr_sects == 0 || p.start >= sectors || p.nr_sects > sectors - p.start) return fail("partition outside the disk");

    std::unique_ptr<sim_disk> d(new sim_disk);
    d->name_ = name;
    d->sectors_ = sectors;
    d->parts_ = parts;
    d->impl_ = std::make_unique<impl>();
    impl &im = *d->impl_;
    im.sectors = sectors;
    im.bytes = sectors << SECTOR_SHIFT;
    if (fd >= 0) {
        u64 have = 0;
        bool fixed = read_only;
        if (!backing_size(fd, &have, &fixed)) return fail("cannot stat the backing file");
        if (have < im.bytes && fixed) return fail(("the disk does not fit in " + path).c_str());
        if (have < im.bytes && ::ftruncate(fd, static_cast<off_t>(im.bytes)) != 0)
            return fail(("cannot size " + path).c_str());
        im.fd = fd;
        fd = -1;  // owned by the disk from here on
    } else {
        void *m = ::mmap(nullptr, im.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return fail("no memory for the backing store");
        im.mem = static_cast<char *>(m);
    }

    int major = register_blkdev(0, name.c_str());
    if (major < 0) return fail("no block major");
    d->major_ = static_cast<unsigned int>(major);

    request_queue *q = blk_alloc_queue(GFP_KERNEL);
    if (!q) {
        unregister_blkdev(d->major_, name.c_str());
        d->major_ = 0;
        return fail("no memory for the queue");
    }
    blk_queue_make_request(q, sim_disk_make_request);
    q->queuedata = &im;

    int minors = std::max<int>(16, static_cast<int>(parts.size()) + 1);
    gendisk *disk = alloc_disk(minors);
    if (!disk) {
        blk_cleanup_queue(q);
        unregister_blkdev(d->major_, name.c_str());
        d->major_ = 0;
        return fail("no memory for the gendisk");
    }
    disk->major = major;
    disk->first_minor = 0;
    std::snprintf(disk->disk_name, DISK_NAME_LEN, "%s", name.c_str());
    disk->fops = &sim_disk_fops;
    disk->queue = q;
    disk->private_data = &im;
    set_capacity(disk, sectors);
    for (std::size_t i = 0; i < parts.size(); ++i)
        add_partition(disk, static_cast<int>(i + 1), parts[i].start, parts[i].nr_sects);
    d->queue_ = q;
    d->disk_ = disk;

    im.worker = std::thread([&im] { im.run(); });
    add_disk(disk);
    return d;
}

std::unique_ptr<sim_disk> sim_disk::create_memory(const std::string &name, sector_t sectors,
                                                  const std::vector<disk_partition> &parts)
{
    return create(name, sectors, parts, -1, "");
}

std::unique_ptr<sim_disk> sim_disk::create_file(const std::string &name, const std::string &path,
                                                sector_t sectors, const std::vector<disk_partition> &parts,
                                                bool read_only)
{
    int fd = ::open(path.c_str(), read_only ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        printk(KERN_ERR "sim_disk: cannot create %s: cannot open %s\n", name.c_str(), path.c_str());
        return nullptr;
    }
    std::unique_ptr<sim_disk> d = create(name, sectors, parts, fd, path, read_only);
    if (d && read_only) set_disk_ro(d->disk_, 1);
    return d;
}

sim_disk::~sim_disk()
{
    if (!impl_) return;
    impl &im = *impl_;
    if (disk_) {
        del_gendisk(disk_);
        blk_cleanup_queue(queue_);  // no submission runs or starts after this
        {
            std::lock_guard<std::mutex> g(im.lock);
            im.stopping = true;
            im.holding = false;
            while (!im.held.empty()) {
                im.released.push_back(im.held.front());
                im.held.pop_front();
            }
            im.work_cv.notify_all();
        }
        if (im.worker.joinable()) im.worker.join();
        put_disk(disk_);
        unregister_blkdev(major_, name_.c_str());
    }
    if (im.mem) ::munmap(im.mem, im.bytes);
    if (im.fd >= 0) ::close(im.fd);
}

void sim_disk::set_max_hw_sectors(unsigned int sectors) { blk_queue_max_hw_sectors(queue_, sectors); }
void sim_disk::set_max_segments(unsigned short segments) { blk_queue_max_segments(queue_, segments); }
void sim_disk::set_block_sizes(unsigned short logical, unsigned int physical)
{
    blk_queue_logical_block_size(queue_, logical);
    blk_queue_physical_block_size(queue_, physical);
}

void sim_disk::inject_error(unsigned int op, sector_t start, sector_t nr_sects, int error)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->errors.push_back(error_range{op, start, nr_sects, error});
}

void sim_disk::clear_errors()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->errors.clear();
}

void sim_disk::fail_open(int error)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->open_error = error;
}

void sim_disk::hold_completions(bool on)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->holding = on;
    impl_->filter = nullptr;
}

void sim_disk::hold_completions_if(std::function<bool(const bio *)> filter)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->holding = true;
    impl_->filter = std::move(filter);
}

std::size_t sim_disk::held_count() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->held.size();
}

bool sim_disk::wait_held(std::size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lk(impl_->lock);
    return impl_->state_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return impl_->held.size() >= n; });
}

std::size_t sim_disk::release_held(std::size_t n)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    std::size_t count = 0;
    while (count < n && !impl_->held.empty()) {
        impl_->released.push_back(impl_->held.front());
        impl_->held.pop_front();
        count++;
    }
    if (count) impl_->work_cv.notify_one();
    return count;
}

disk_counters sim_disk::counters() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->counters;
}

u64 sim_disk::reads_of_size(unsigned int bytes) const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    auto it = impl_->read_sizes.find(bytes);
    return it == impl_->read_sizes.end() ? 0 : it->second;
}

std::vector<disk_io> sim_disk::io_log() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return std::vector<disk_io>(impl_->log.begin(), impl_->log.end());
}

void sim_disk::reset_counters()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->counters = disk_counters{};
    impl_->read_sizes.clear();
    impl_->log.clear();
}

int sim_disk::backing_fd() const { return impl_->fd; }

std::size_t sim_disk::in_flight() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->in_flight;
}

bool sim_disk::wait_idle(int timeout_ms) const
{
    std::unique_lock<std::mutex> lk(impl_->lock);
    return impl_->state_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                    [&] { return impl_->in_flight == impl_->held.size(); });
}

bool sim_disk::read_raw(u64 offset, void *buf, std::size_t len) const
{
    std::lock_guard<std::mutex> g(impl_->data_lock);
    return impl_->backing_io(false, offset, buf, len);
}

bool sim_disk::write_raw(u64 offset, const void *buf, std::size_t len)
{
    std::lock_guard<std::mutex> g(impl_->data_lock);
    if (impl_->cache_on) {
        const char *p = static_cast<const char *>(buf);
        return impl_->cache_write(offset, std::vector<char>(p, p + len), nullptr, true);
    }
    return impl_->backing_io(true, offset, const_cast<void *>(buf), len);
}

void sim_disk::set_write_cache(bool on)
{
    std::lock_guard<std::mutex> g(impl_->data_lock);
    impl_->drop_cache();
    impl_->cache_on = on;
}

bool sim_disk::write_cache() const
{
    std::lock_guard<std::mutex> g(impl_->data_lock);
    return impl_->cache_on;
}

bool sim_disk::read_durable(u64 offset, void *buf, std::size_t len) const
{
    std::lock_guard<std::mutex> g(impl_->data_lock);
    if (!impl_->backing_io(false, offset, buf, len)) return false;
    char *out = static_cast<char *>(buf);
    const u64 end = offset + len;
    // The part of [from, from + n) inside the range is copied from src.
    auto overlay = [&](u64 from, const char *src, u64 n) {
        const u64 lo = std::max(from, offset), hi = std::min(from + n, end);
        if (lo < hi) std::memcpy(out + (lo - offset), src + (lo - from), hi - lo);
    };
    for (auto it = impl_->medium.lower_bound(offset >> SECTOR_SHIFT);
         it != impl_->medium.end() && (it->first << SECTOR_SHIFT) < end; ++it)
        overlay(it->first << SECTOR_SHIFT, it->second.data(), it->second.size());
    for (const cached_write &w : impl_->cache)
        if (w.durable) overlay(w.offset, w.data.data(), w.data.size());
    return true;
}

std::size_t sim_disk::dirty_writes() const
{
    std::lock_guard<std::mutex> g(impl_->data_lock);
    return static_cast<std::size_t>(std::count_if(impl_->cache.begin(), impl_->cache.end(),
                                                  [](const cached_write &w) { return !w.durable; }));
}

void sim_disk::power_cut()
{
    std::lock_guard<std::mutex> g(impl_->data_lock);
    impl_->cut(nullptr);
}

std::size_t sim_disk::power_cut(u64 seed)
{
    std::mt19937_64 rng(seed);
    std::lock_guard<std::mutex> g(impl_->data_lock);
    return impl_->cut(&rng);
}

}  // namespace kern
