// The live-restore engine: saved bitmaps. The agent names an area of a save device by a list of
// extents; a save writes the restore and increment bitmaps into one of the area's two copies and
// then the header sector that names it. The save is ordered so that after a crash the header
// always names a copy that is complete on the device and whose restored blocks are durable on the
// volume: the volume is flushed after the bitmaps were copied, the copy is flushed before the
// header is written, the header is flushed after it, and a save never writes into the copy the
// header on the device names.
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "zepbmr/zepctl_core.h"
#include "zepbmr/zepctl_core_internal.h"

namespace zepbmr {

namespace {

constexpr std::uint32_t HEADER_LEN = 32;
constexpr std::uint32_t LEAD_DATA = SECTOR_SIZE - HEADER_LEN;   // data bytes after a header or tag
constexpr char FIRST_HEADER[] = "FIRSTHEADER:";
constexpr char SECOND_HEADER[] = "SECONDHEADER";
constexpr std::int64_t SECOND_COPY = 1000000000;

// The messages of a save carry the name of the save, whichever step reports.
#define save_log(fmt, ...) zep_printk("<%d>%s: " fmt, zep_getpid(), "_write_bitmap_data" __VA_OPT__(,) __VA_ARGS__)

// Entries of a list, its end marker included.
std::uint32_t range_entries(const bitmaprange *r)
{
    std::uint32_t n = 1;
    while (r[n - 1].len != BITMAPRANGE_END)
        ++n;
    return n;
}

// The sector of the save device that holds logical byte `logical` of the area; false past the
// last extent.
bool locate(const bitmaprange *r, std::uint64_t logical, std::uint64_t *sector)
{
    for (; r->len != BITMAPRANGE_END; ++r) {
        if (logical < r->len) {
            *sector = (r->start_pos + logical) / SECTOR_SIZE;
            return true;
        }
        logical -= r->len;
    }
    return false;
}

// What a save works from: its own copy of the extent list and of the bitmap data (D bytes, the
// restore bitmap then the increment bitmap), in one buffer, the list first.
struct save_image {
    bitmaprange *extents;   // the start of the buffer
    std::uint8_t *data;
    std::uint32_t len;
};

// Takes the save's copy of the bitmaps and the extent list under the bitmap lock. 1: there is no
// extent list (nothing to save); 0; -1 with the message. The front end serialises saves with
// set_bitmaprange, so the session's list is the one counted here or gone, freed by a restore
// that ended meanwhile.
int take_image(session *s, save_image *img, bitmaprange *extents, std::uint8_t *restore, std::uint8_t *increment)
{
    sess_core *c = core_of(s);
    const std::uint32_t L = get_zepbitmap_len(s);
    zepbitmap_lock(s, 1);
    const bitmaprange *list = extents ? extents : c->sess_bitmap_range.load();
    const std::uint32_t entries = list ? range_entries(list) : 0;
    zepbitmap_lock(s, 0);
    if (!list)
        return 1;

    const std::uint64_t list_bytes = std::uint64_t{entries} * sizeof(bitmaprange);
    const std::uint64_t bytes = list_bytes + 2ULL * L;
    auto *buf = bytes <= INT32_MAX ? static_cast<std::uint8_t *>(zep_vmalloc(static_cast<std::uint32_t>(bytes))) : nullptr;
    if (!buf) {
        save_log("vmalloc failed.\n");
        return -1;
    }
    zepbitmap_lock(s, 1);
    const std::uint8_t *rb = restore ? restore : c->sess_bitmap_bdchanged.load();
    const std::uint8_t *ib = increment ? increment : c->sess_bitmap_increment.load();
    int ret = 0;
    if (!extents && c->sess_bitmap_range.load() != list) {
        ret = 1;
    } else if (!rb) {
        ret = -1;
    } else if (!ib) {
        ret = -2;
    } else {
        zep_memcpy(buf, list, static_cast<std::int32_t>(list_bytes));
        zep_memcpy(buf + list_bytes, rb, static_cast<std::int32_t>(L));
        zep_memcpy(buf + list_bytes + L, ib, static_cast<std::int32_t>(L));
    }
    zepbitmap_lock(s, 0);
    if (ret == -1)
        save_log("sess_bitmap_bdchanged is NULL.\n");
    if (ret == -2)
        save_log("sess_bitmap_increment is NULL.\n");
    if (ret) {
        zep_vfree(buf);
        return ret < 0 ? -1 : 1;
    }
    *img = save_image{reinterpret_cast<bitmaprange *>(buf), buf + list_bytes, 2 * L};
    return 0;
}

// The extent list must be able to hold both copies of k sectors each.
int check_extents(const bitmaprange *r, std::uint32_t k)
{
    if (r[0].len <= SECTOR_SIZE) {
        save_log("bitmap range format is wrong %d.\n", static_cast<int>(r[0].len));
        return -1;
    }
    std::uint64_t sum = 0;
    for (; r->len != BITMAPRANGE_END; ++r) {
        if (r->start_pos % SECTOR_SIZE) {
            save_log("bitmap range format is wrong %d.\n", static_cast<int>(static_cast<std::uint32_t>(r->start_pos)));
            return -1;
        }
        if (r->len % SECTOR_SIZE) {
            save_log("bitmap range format is wrong %d.\n", static_cast<int>(r->len));
            return -1;
        }
        sum += r->len;
    }
    if (sum < 1024ULL * k) {
        save_log("bitmap len is too big %d < %d.\n", static_cast<int>(sum), static_cast<int>(1024 * k));
        return -1;
    }
    return 0;
}

// A header or tag sector: the 32-byte text, then the first data bytes of a copy or zeros.
void lead_sector(std::uint8_t *sec, const char *text, std::uint32_t text_len, const save_image &img, bool with_data)
{
    zep_memset(sec, 0, SECTOR_SIZE);
    zep_memcpy(sec, text, static_cast<std::int32_t>(text_len));
    if (with_data)
        zep_memcpy(sec + HEADER_LEN, img.data, static_cast<std::int32_t>(img.len < LEAD_DATA ? img.len : LEAD_DATA));
}

// One sector at a logical offset of the area; `past_end` is the message for an offset past the
// last extent.
int write_at(void *dev, const bitmaprange *r, std::uint64_t logical, const std::uint8_t *sec, const char *past_end)
{
    std::uint64_t sector = 0;
    if (!locate(r, logical, &sector)) {
        save_log("%s", past_end);
        return -1;
    }
    if (writebitmap_to_disk(dev, sec, sector)) {
        save_log("writebitmap_to_disk error.\n");
        return -1;
    }
    return 0;
}

// The data sectors of a copy (data bytes LEAD_DATA..D-1), from logical offset `first` on.
int write_copy_data(void *dev, const save_image &img, std::uint64_t first)
{
    std::uint8_t sec[SECTOR_SIZE];
    for (std::uint32_t off = LEAD_DATA; off < img.len; off += SECTOR_SIZE) {
        const std::uint32_t n = img.len - off < SECTOR_SIZE ? img.len - off : SECTOR_SIZE;
        zep_memset(sec, 0, SECTOR_SIZE);
        zep_memcpy(sec, img.data + off, static_cast<std::int32_t>(n));
        if (write_at(dev, img.extents, first + (off - LEAD_DATA), sec, "bitmap range format error.\n"))
            return -1;
    }
    return 0;
}

// The copy of flag (0: copy 1 from logical 512 on, 1: the tag sector and copy 2; -1: none),
// made durable.
int write_copy(session *s, void *dev, const save_image &img, std::uint32_t k, int flag)
{
    if (flag < 0)
        return 0;
    if (zep_flush_volume(s)) {
        save_log("volume flush error.\n");
        return -1;
    }
    if (flag == 0 && write_copy_data(dev, img, SECTOR_SIZE))
        return -1;
    if (flag == 1) {
        std::uint8_t tag[SECTOR_SIZE];
        lead_sector(tag, SECOND_HEADER, sizeof(SECOND_HEADER) - 1, img, true);
        const std::uint64_t second = std::uint64_t{SECTOR_SIZE} * k;
        if (write_at(dev, img.extents, second, tag, "block file format error.\n") ||
            write_copy_data(dev, img, second + SECTOR_SIZE))
            return -1;
    }
    if (zep_flush_savedev(dev)) {
        save_log("save device flush error.\n");
        return -1;
    }
    return 0;
}

// The copy the header sector names: -1 (none, also for a sector that cannot be read or holds no
// header of this session), 0 or 1.
std::int32_t header_names(session *s, void *dev)
{
    sess_core *c = core_of(s);
    zepbitmap_lock(s, 1);
    const bitmaprange *list = c->sess_bitmap_range.load();
    const bool found = list && list->len != BITMAPRANGE_END && list->len > SECTOR_SIZE && list->start_pos % SECTOR_SIZE == 0;
    const std::uint64_t sector = found ? list->start_pos / SECTOR_SIZE : 0;
    zepbitmap_lock(s, 0);
    std::uint8_t sec[SECTOR_SIZE];
    if (!found || readbitmap_from_disk(dev, sec, sector))
        return -1;
    for (int flag = 0; flag <= 1; ++flag) {
        char text[HEADER_LEN];
        bitmap_header(s, flag, text);
        if (zep_memcmp(sec, text, HEADER_LEN) == 0)
            return flag;
    }
    return -1;
}

}  // namespace

// The agent's list: whole extents, at most MAX_BITMAPRANGES of them, ending with the end marker.
int set_bitmaprange(session *s, const void *ubuf, std::uint32_t length)
{
    const std::uint32_t entries = length / sizeof(bitmaprange);
    if (entries == 0 || length % sizeof(bitmaprange) != 0 || entries > MAX_BITMAPRANGES)
        return -EINVAL;
    auto *list = static_cast<bitmaprange *>(zep_vmalloc(length));
    if (!list)
        return -ENOMEM;
    if (zep_copy_from_user(list, ubuf, length)) {
        zep_vfree(list);
        return -EFAULT;
    }
    if (list[entries - 1].len != BITMAPRANGE_END) {
        zep_vfree(list);
        return -EINVAL;
    }
    sess_core *c = core_of(s);
    zepbitmap_lock(s, 1);
    bitmaprange *old = c->sess_bitmap_range.exchange(list);
    c->sess_saved_copy = SAVED_COPY_UNKNOWN;
    zepbitmap_lock(s, 0);
    zep_vfree(old);
    return 0;
}

void bitmap_header(session *s, int flag, char *header)
{
    const std::int64_t d = 2 * static_cast<std::int64_t>(get_zepbitmap_len(s));
    const std::int64_t n = flag < 0 ? -1 : (flag == 0 ? d : d + SECOND_COPY);
    zep_memset(header, 0, HEADER_LEN);
    std::snprintf(header, HEADER_LEN, "%s%d", FIRST_HEADER, static_cast<int>(n));
}

int pick_saved_copy(session *s, void *dev, int *flag)
{
    sess_core *c = core_of(s);
    if (*flag < 0)
        return 0;
    if (c->sess_saved_copy.load() == SAVED_COPY_UNKNOWN) {
        // What a crash would leave: the header as it is on the medium.
        if (zep_flush_savedev(dev)) {
            zep_log("save device flush error.\n");
            return -1;
        }
        c->sess_saved_copy = header_names(s, dev);
    }
    if (*flag == c->sess_saved_copy.load())
        *flag = 1 - *flag;
    return 0;
}

int _write_bitmap_data(session *s, void *dev, bitmaprange *extents, std::uint8_t *restore, std::uint8_t *increment,
                       const char *header, int flag)
{
    save_image img{};
    const int taken = take_image(s, &img, extents, restore, increment);
    if (taken)
        return taken < 0 ? -1 : 0;
    const std::uint32_t k = (img.len + 543) / SECTOR_SIZE;
    int ret = check_extents(img.extents, k);
    if (!ret)
        ret = write_copy(s, dev, img, k, flag);
    if (!ret) {
        std::uint8_t sec[SECTOR_SIZE];
        lead_sector(sec, header, HEADER_LEN, img, flag == 0);
        ret = write_at(dev, img.extents, 0, sec, "bitmap range format error.\n");
        if (!ret && zep_flush_savedev(dev)) {
            save_log("save device flush error.\n");
            ret = -1;
        }
        // A header that failed may or may not be on the device: the next save reads it.
        core_of(s)->sess_saved_copy = ret ? SAVED_COPY_UNKNOWN : flag;
    }
    zep_vfree(img.extents);
    return ret;
}

}  // namespace zepbmr
