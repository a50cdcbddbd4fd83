// The fixture of the live-restore driver's suites: a session made by the attach path, optionally
// bound to a partition of a memory disk, put under live restore with a restore bitmap the test
// chooses; an agent that serves the command channel the way the real agent does (by the
// channel's calls, from its own threads); read bios; and a tear-down that detaches the session
// and finds nothing left behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kern/bio.h"
#include "kern/disk.h"
#include "kern/mm.h"
#include "kern/printk.h"
#include "kern/uaccess.h"
#include "tests/support/host.h"
#include "zepbmr/zepctl_core.h"
#include "zepbmr/zepctl_shell.h"

namespace bmrtest {

using namespace zepbmr;

constexpr std::uint32_t BLOCK = size4bit;

// Byte i of the volume (counted from its first byte) on the disk and in the backup.
inline std::uint8_t disk_byte(std::uint64_t i)
{
    std::uint64_t x = i * 0x9E3779B97F4A7C15ULL + 0x1234;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x);
}
inline std::uint8_t backup_byte(std::uint64_t i) { return static_cast<std::uint8_t>(~disk_byte(i) ^ (i >> 16)); }

// The backup's block that starts at sector start, 65536 bytes (also past the volume's end).
inline std::vector<std::uint8_t> backup_block(std::uint64_t start)
{
    std::vector<std::uint8_t> v(BLOCK);
    for (std::uint32_t i = 0; i < BLOCK; ++i)
        v[i] = backup_byte(start * SECTOR_SIZE + i);
    return v;
}

// A read bio of the bytes [sector × 512, + bytes) of the disk, in pages of its own.
struct read_bio {
    read_bio(std::uint64_t disk_sector, std::uint32_t bytes, std::uint8_t fill = 0xEE)
    {
        const std::uint32_t npages = std::max<std::uint32_t>(1, (bytes + 4095) / 4096);
        b = kern::bio_kmalloc(kern::GFP_KERNEL, npages);
        for (std::uint32_t i = 0; i < npages; ++i) {
            kern::page *pg = kern::alloc_page(kern::GFP_KERNEL);
            std::memset(kern::page_address(pg), fill, kern::PAGE_SIZE);
            pages.push_back(pg);
            const std::uint32_t len = std::min<std::uint32_t>(4096, bytes - i * 4096);
            if (bytes)
                kern::bio_add_page(b, pg, len, 0);
        }
        b->bi_iter.bi_sector = disk_sector;
        b->bi_private = this;
    }
    ~read_bio()
    {
        kern::bio_put(b);
        for (kern::page *pg : pages)
            kern::__free_page(pg);
    }
    read_bio(const read_bio &) = delete;
    read_bio &operator=(const read_bio &) = delete;

    std::vector<std::uint8_t> bytes(std::uint32_t n) const
    {
        std::vector<std::uint8_t> v(n);
        for (std::uint32_t i = 0; i < n; ++i)
            v[i] = static_cast<const std::uint8_t *>(kern::page_address(pages[i / 4096]))[i % 4096];
        return v;
    }

    kern::bio *b;
    std::vector<kern::page *> pages;
};

// One request as the agent read it.
struct request {
    std::uint64_t start_pos;
    std::uint32_t buflen;
    std::uint64_t token;
};

// The agent's calls on the channel, with its own buffers.
inline int agent_read(session *s, request *out)
{
    readbuf rb{};
    const int r = core_read(s, &rb, sizeof(rb));
    if (r == static_cast<int>(sizeof(rb)))
        *out = request{rb.start_pos, rb.buflen, rb.buf};
    return r;
}

inline int agent_write(session *s, std::uint64_t token, const std::vector<std::uint8_t> &block)
{
    std::vector<std::uint8_t> msg(ANSWER_SIZE);
    readbuf hdr{};
    hdr.buf = token;
    std::memcpy(msg.data(), &hdr, sizeof(hdr));
    std::memcpy(msg.data() + sizeof(hdr), block.data(), BLOCK);
    return core_write(s, msg.data(), ANSWER_SIZE);
}

// The bytes of a unit's pages, in order.
inline std::vector<std::uint8_t> unit_bytes(const zep_block_unit *bu)
{
    std::vector<std::uint8_t> v;
    for (std::uint32_t i = 0; i < bu->data_unit_cnt; ++i) {
        const auto *p = static_cast<const std::uint8_t *>(kern::page_address(static_cast<kern::page *>(bu->data[i].page_unit)));
        v.insert(v.end(), p + bu->data[i].data_offset, p + bu->data[i].data_offset + bu->data[i].data_len);
    }
    return v;
}

class RestoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kern::log_clear();
        g_autorecovery = -1;
        // The driver runs bare here, but its devices' opens hold the module as a loaded one's do.
        zepbmr_module.live = true;
        before_ = testsupport::host_state::now();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            const std::string log = kern::log_text();
            std::fprintf(stderr, "--- kernel log (last 3000 bytes) ---\n%s\n",
                         log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
        }
        kern::clear_alloc_faults();
        kern::clear_user_faults();
        detach();
        disk.reset();
        g_autorecovery = -1;
        EXPECT_EQ(kern::module_refcount(&zepbmr_module), 0) << "a device of the driver is still open";
        zepbmr_module.live = false;
        for (const std::string &leak : testsupport::leaks_since(before_))
            ADD_FAILURE() << "left behind: " << leak;
    }

    // A memory disk "sda" of `sectors` sectors with one partition, the volume.
    void attach_disk(kern::sector_t sectors, kern::sector_t part_start, kern::sector_t part_len)
    {
        disk = kern::sim_disk::create_memory("sda", sectors, {{part_start, part_len}});
        ASSERT_TRUE(disk);
        std::vector<std::uint8_t> v(part_len * SECTOR_SIZE);
        for (std::uint64_t i = 0; i < v.size(); ++i)
            v[i] = disk_byte(i);
        ASSERT_TRUE(disk->write_raw(part_start * SECTOR_SIZE, v.data(), v.size()));
        disk->reset_counters();
    }

    // The session of the disk's partition, bound to it.
    void attach_volume()
    {
        ASSERT_EQ(init_dev(disk->devt(1), &s), 0);
        ASSERT_EQ(zep_bdget(s), 0);
    }

    // A session of a volume that is not bound to a disk (for the collections): its geometry set.
    void attach_unbound(kern::dev_t dev, std::uint64_t sect_len)
    {
        ASSERT_EQ(init_dev(dev, &s), 0);
        s->sect_len = sect_len;
        s->zepbitmap_len = get_zepbitmap_len(s);
    }

    // Live restore with the blocks of `unrestored` still to restore.
    void begin_restore(const std::vector<bool> &unrestored)
    {
        auto *bm = static_cast<std::uint8_t *>(zep_vmalloc(s->zepbitmap_len));
        std::memset(bm, 0, s->zepbitmap_len);
        for (std::size_t b = 0; b < unrestored.size(); ++b)
            if (unrestored[b])
                bm[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
        zep_vfree(s->core->sess_bitmap_bdchanged.exchange(bm));
        zep_set_mb(&s->status, SESS_VOLRESTORE);
    }

    // The block counts as restored from now on (as the maintenance thread marks it).
    void mark_restored(std::uint64_t block)
    {
        zepbitmap_lock(s, 1);
        __atomic_fetch_and(&s->core->sess_bitmap_bdchanged.load()[block / 8], static_cast<std::uint8_t>(~(1u << (block % 8))),
                           __ATOMIC_RELAXED);
        zepbitmap_lock(s, 0);
    }

    void detach()
    {
        if (!s)
            return;
        ASSERT_EQ(zep_user_get(s), 0);
        exit_dev(s);
        session_put(s);   // the attach's reference
        s = nullptr;
    }

    std::unique_ptr<kern::sim_disk> disk;
    session *s = nullptr;

private:
    testsupport::host_state before_;
};

}  // namespace bmrtest
