/*
 * Packs session commands and maintenance calls into the restore driver's records and sends them by
 * ioctl, handing back the driver's result. A handle is attached to a volume, takes a restore with
 * its two bitmaps, and is later released and detached. Meanwhile a maintenance loop passes a
 * Journal to maintain_begin, applies what was delivered to its own bitmaps and answers a command
 * with maintain_end. read_saved_bitmaps gets the bitmaps back from a save device through the block
 * layer, and DriverThreads runs such loops and signals them out of the driver's waits.
 */
#include "restore_control.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "kern/blkdev.h"
#include "kern/syscalls.h"

namespace zepagent {

using namespace zepbmr;

namespace {

// The const is cast away only to fit device_ioctl; where the driver writes an answer into the
// record, the caller must pass an object that is not const itself.
long rioctl(int fd, unsigned cmd, const void *record)
{
    return device_ioctl(fd, cmd, const_cast<void *>(record));
}

std::uint64_t address_of(const void *p) { return reinterpret_cast<std::uint64_t>(p); }

}  // namespace

// ------------------------------------------------------------------------------------------------
// The control device and the session commands
// ------------------------------------------------------------------------------------------------

Fd open_restore_control(int *error) { return open_device(RESTORE_CONTROL_NODE, RESTORE_CHRDEV_NAME, error); }

long attach_volume(int fd, kern::dev_t dev)
{
    const devno d{0, kern::MAJOR(dev), kern::MINOR(dev)};
    return rioctl(fd, ZEPBMR_IOC_INIT_DEV, &d);
}

long detach_volume(int fd) { return rioctl(fd, ZEPBMR_IOC_EXIT_DEV, nullptr); }

long take_volrestore(int fd, const std::vector<std::uint8_t> &restore, const std::vector<std::uint8_t> &increment,
                     bool restore_on_read)
{
    // Both bitmaps travel in one buffer, restore first, and only the total length is passed, so
    // they must be equally long: two of 4 bytes give buflen 8, with the increment from byte 4.
    std::vector<std::uint8_t> both(restore);
    both.insert(both.end(), increment.begin(), increment.end());
    readbuf rb{};
    // The position field serves as a switch here: all ones asks for restore on read, 0 leaves it
    // off.
    rb.start_pos = restore_on_read ? ~std::uint64_t{0} : 0;
    rb.buflen = static_cast<std::uint32_t>(both.size());
    rb.buf = address_of(both.data());
    return rioctl(fd, ZEPBMR_IOC_TAKE_VOLRESTORE, &rb);
}

long release_volrestore(int fd) { return rioctl(fd, ZEPBMR_IOC_RELEASE_VOLRESTORE, nullptr); }

long restore_increment_bitmap(int fd, std::vector<std::uint8_t> &bitmap, std::int64_t *sweep_block)
{
    readbuf rb{};
    // The caller sizes the vector beforehand; that size is the length announced to the driver.
    rb.buflen = static_cast<std::uint32_t>(bitmap.size());
    rb.buf = address_of(bitmap.data());
    const long r = rioctl(fd, ZEPBMR_IOC_GET_INCREMENTBITMAP, &rb);
    // On success start_pos comes back as the sweep's block; after a failure *sweep_block keeps its
    // old value.
    if (r == 0 && sweep_block)
        *sweep_block = static_cast<std::int64_t>(rb.start_pos);
    return r;
}

long bind_save_area(int fd, kern::dev_t dev, std::uint64_t start, std::uint64_t length)
{
    // The upper bound keeps a real extent from being mistaken for the BITMAPRANGE_END entry that
    // closes the list, and lets the length fit its 32-bit field.
    if (start % SECTOR_SIZE || length % SECTOR_SIZE || length == 0 || length > BITMAPRANGE_END - SECTOR_SIZE)
        return -EINVAL;
    const bitmaprange list[2] = {{start, static_cast<std::uint32_t>(length), {}}, {0, BITMAPRANGE_END, {}}};
    readbuf rb{};
    // The device number is packed with the major in the high half: 8:17 becomes 0x800000011.
    rb.start_pos = std::uint64_t{kern::MAJOR(dev)} << 32 | kern::MINOR(dev);
    rb.buflen = sizeof(list);
    rb.buf = address_of(list);
    return rioctl(fd, ZEPBMR_IOC_SET_BITMAPRANGE, &rb);
}

long save_bitmaps(int fd, std::int32_t n) { return rioctl(fd, ZEPBMR_IOC_SAVE_BITMAP, &n); }

long set_autorecovery(int fd, std::int32_t value)
{
    // A value is taken only while the setting is not negative: the bare 0 first.
    const long r = kern::sys_ioctl(fd, ZEPBMR_IOC_SET_AUTORECOVERY, 0);
    // Turning the setting on thus takes two ioctls, a null argument and then a pointer to the
    // value; a failed first call is returned at once.
    return r != 0 || value == 0 ? r : rioctl(fd, ZEPBMR_IOC_SET_AUTORECOVERY, &value);
}

long autorecovery_endio(int fd, std::uint64_t *address) { return rioctl(fd, ZEPBMR_IOC_GET_AUTORECOVERY_ENDIO, address); }

long end_volrestore(int fd, std::vector<devqueueinfo> &records, devqueues *header, std::uint32_t capacity)
{
    // The array gets its full size before its address goes into the header, since growing it later
    // would move it.
    records.assign(capacity, devqueueinfo{});
    *header = devqueues{address_of(records.data()), capacity, 0};
    const long r = rioctl(fd, ZEPBMR_IOC_END_VOLRESTORE, header);
    // Only the records the driver counted are kept, and none after a failure. The header still
    // points into this vector, so it must be used before the vector is changed or destroyed.
    records.resize(r == 0 ? header->count : 0);
    return r;
}

// ------------------------------------------------------------------------------------------------
// Maintenance and the journal
// ------------------------------------------------------------------------------------------------

// The driver's journal starts with room for 1024 entries and doubles when full; what it delivers
// at once is bounded by what the driver can hold, which the agent's arrays must match.
Journal::Journal() : bytes_(1u << 20), positions_(1u << 20) {}

// The count starts at a sentinel, so a call that delivered nothing is told from a filled record
// and delivered() gives 0. The driver gets the address of rec_ itself, so the Journal must not
// move or go away during the call.
std::uint64_t Journal::prepare()
{
    rec_ = Record{address_of(bytes_.data()), address_of(positions_.data()), UNTOUCHED, 0};
    return address_of(&rec_);
}

std::uint32_t Journal::delivered() const { return rec_.count == UNTOUCHED ? 0 : rec_.count; }

bool Journal::apply(std::vector<std::uint8_t> &restore, std::vector<std::uint8_t> &increment) const
{
    bool ok = true;
    const std::uint32_t n = delivered();
    for (std::uint32_t i = 0; i < n && i < bytes_.size(); ++i) {
        // The top bit picks the bitmap and the low 31 bits are the byte index: 0x80000005 means
        // restore[5], 0x00000005 means increment[5].
        const bool restore_entry = positions_[i] & RESTORE_ENTRY;
        std::vector<std::uint8_t> &bm = restore_entry ? restore : increment;
        const std::uint32_t at = positions_[i] & ~RESTORE_ENTRY;
        // A bad entry is skipped and remembered; the good ones after it are still applied.
        if (at >= bm.size() || at >= restore.size()) {
            ok = false;
            continue;
        }
        // An entry carries the byte's whole new value, not bits to merge, so the entries must be
        // applied in order and the last one for a byte wins.
        bm[at] = bytes_[i];
    }
    return ok && n <= bytes_.size();
}

long maintain_begin(int fd, std::int32_t credit, Journal &journal, readbuf *command)
{
    // One readbuf goes both ways: it carries the credit and the journal's address in, and on 0 the
    // command out. On any other result *command is left alone.
    readbuf rb{};
    rb.buflen = static_cast<std::uint32_t>(credit);
    rb.buf = journal.prepare();
    const long r = rioctl(fd, ZEPBMR_IOC_MAINTAIN_BEGIN, &rb);
    if (r == 0)
        *command = rb;
    return r;
}

long maintain_end(int fd, const readbuf &command, bool refuse)
{
    readbuf ans{};
    ans.start_pos = command.start_pos;
    // CMD_INIT is answered through buflen, 0 for accepted; any other command gets its token back
    // in buf, and refuse has no effect on it.
    if (command.start_pos == CMD_INIT)
        ans.buflen = refuse ? INIT_FAILED : 0;
    else
        ans.buf = command.buf;
    return rioctl(fd, ZEPBMR_IOC_MAINTAIN_END, &ans);
}

// ------------------------------------------------------------------------------------------------
// The saved-bitmap area: a header sector naming the valid copy ("FIRSTHEADER:" and the number of
// bitmap bytes, plus 1000000000 for the second copy), the first 480 bytes of a copy in the sector
// that leads it, the rest in the sectors after it; the second copy leads with "SECONDHEADER" at
// sector K of the area.
// ------------------------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t LEAD_DATA = SECTOR_SIZE - 32;
constexpr std::int64_t SECOND_COPY = 1000000000;

// Adds the 32 header bytes and rounds up to whole sectors: 480 bytes of data fit in 1 sector, 481
// need 2.
std::uint32_t copy_sectors(std::uint32_t data_len) { return (data_len + 543) / SECTOR_SIZE; }

// The copy a header names for data_len bytes of bitmaps: 0, 1, or -1.
int named_copy(const std::uint8_t *sector, std::uint32_t data_len)
{
    // All 32 bytes must match, zero padding included, so a header written for another bitmap
    // length names no copy. For 8192 bytes the two texts are FIRSTHEADER:8192 and
    // FIRSTHEADER:1000008192.
    char text[33] = {};
    std::memcpy(text, sector, 32);
    for (int copy = 0; copy <= 1; ++copy) {
        char expect[32] = {};
        std::snprintf(expect, sizeof(expect), "FIRSTHEADER:%lld",
                      static_cast<long long>(data_len + (copy ? SECOND_COPY : 0)));
        if (std::memcmp(text, expect, 32) == 0)
            return copy;
    }
    return -1;
}

}  // namespace

std::uint64_t save_area_bytes(std::uint32_t bitmap_len)
{
    // With bitmaps of 4096 bytes a copy holds 8192 bytes in 17 sectors, so the area needs 17408
    // bytes.
    return 2ull * SECTOR_SIZE * copy_sectors(2 * bitmap_len);
}

bool read_saved_bitmaps(kern::dev_t dev, std::uint64_t start, std::uint64_t length, std::uint32_t bitmap_len,
                        SavedBitmaps *out, std::string *error)
{
    *out = SavedBitmaps{};
    const std::uint32_t data_len = 2 * bitmap_len;
    const std::uint32_t k = copy_sectors(data_len);
    if (start % SECTOR_SIZE || length < save_area_bytes(bitmap_len)) {
        *error = "the save area is not sector-aligned or too small for this volume's bitmaps";
        return false;
    }
    kern::block_device *bdev = kern::blkdev_get_by_dev(dev, kern::FMODE_READ, nullptr);
    if (kern::IS_ERR_OR_NULL(bdev)) {
        *error = "cannot open the save device";
        return false;
    }
    // Both copies are read in one request, so the device can be closed before the header is looked
    // at.
    std::vector<std::uint8_t> area(save_area_bytes(bitmap_len));
    const int r = kern::blkdev_rw_sync(bdev, kern::REQ_OP_READ, start / SECTOR_SIZE, area.data(), area.size());
    kern::blkdev_put(bdev, kern::FMODE_READ);
    if (r != 0) {
        *error = "reading the save area failed (" + error_text(r) + ")";
        return false;
    }
    const int copy = named_copy(area.data(), data_len);
    // A missing or foreign header is no error: the result is true with copy still -1.
    if (copy < 0)
        return true;
    // The second copy starts at sector k, byte 8704 in the case of 17 sectors; the first shares
    // its lead sector with the header.
    const std::uint8_t *lead = area.data() + (copy ? std::size_t{SECTOR_SIZE} * k : 0);
    if (copy == 1 && std::memcmp(lead, "SECONDHEADER", 12) != 0)
        return true;
    std::vector<std::uint8_t> data(data_len);
    std::memcpy(data.data(), lead + 32, std::min(data_len, LEAD_DATA));
    // The remainder starts on the next sector boundary: of 8192 bytes, 480 come from the lead
    // sector and 7712 from here.
    if (data_len > LEAD_DATA)
        std::memcpy(data.data() + LEAD_DATA, lead + SECTOR_SIZE, data_len - LEAD_DATA);
    out->copy = copy;
    out->restore.assign(data.begin(), data.begin() + bitmap_len);
    out->increment.assign(data.begin() + bitmap_len, data.end());
    return true;
}

void DriverThreads::start(int count, const std::function<void(const std::atomic<bool> &stop)> &loop)
{
    stop_ = false;
    // Raised before any thread exists, so a stop() that follows at once does not take threads
    // still starting for finished ones.
    running_ += count;
    for (int i = 0; i < count; ++i) {
        threads_.emplace_back([this, loop] {
            kern::task_struct *self = kern::current();
            // The reference keeps the task valid after its thread has ended, because stop()
            // signals every listed task, finished or not; stop() drops it after the join.
            kern::get_task_struct(self);
            {
                std::lock_guard<std::mutex> g(tasks_mu_);
                tasks_.push_back(self);
            }
            loop(stop_);
            --running_;
        });
    }
}

// A thread may be about to enter a wait when the signal comes, so it is sent until all are out
// (each wait ends within a second anyway).
void DriverThreads::stop()
{
    stop_ = true;
    // About five seconds of signalling at most; after that the join simply waits for whatever loop
    // is left.
    for (int i = 0; i < 5000 && running_.load() > 0; ++i) {
        {
            std::lock_guard<std::mutex> g(tasks_mu_);
            for (kern::task_struct *t : tasks_)
                kern::send_sig(SIGUSR1, t, 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread &t : threads_)
        t.join();
    threads_.clear();
    std::lock_guard<std::mutex> g(tasks_mu_);
    for (kern::task_struct *t : tasks_)
        kern::put_task_struct(t);
    // With both lists empty a second stop(), such as the destructor's, has nothing to do, and
    // start() may be called again.
    tasks_.clear();
}

}  // namespace zepagent
