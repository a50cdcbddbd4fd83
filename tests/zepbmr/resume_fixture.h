// A live restore whose disks keep writes in a volatile cache, as real disks do, with a save area
// on a disk of its own: the resume and flush suites cut the power and take the restore again from
// the bitmaps the save area names. Writers go through the request hook and record, sector by
// sector, the versions they started and the ones that completed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kern/disk.h"
#include "tests/zepbmr/restore_fixture.h"

namespace resumetest {

using namespace bmrtest;

constexpr kern::sector_t VOLUME_START = 2048;
constexpr kern::sector_t VOLUME_LEN = 96 * SECTORS_PER_BLOCK + 40;   // a short last block
constexpr std::uint64_t BLOCKS = (VOLUME_LEN + SECTORS_PER_BLOCK - 1) / SECTORS_PER_BLOCK;
constexpr kern::sector_t SAVE_START = 2048;   // on a disk of its own
constexpr kern::sector_t SAVE_LEN = 64;
constexpr std::uint32_t L = (VOLUME_LEN + SECTORS_PER_BITMAP_BYTE - 1) / SECTORS_PER_BITMAP_BYTE;

// The bytes a writer puts in a sector of the volume with its n-th version (n > 0).
inline std::uint8_t written_byte(std::uint64_t sector, std::uint32_t n, std::uint32_t i)
{
    return static_cast<std::uint8_t>((sector * 131 + n * 17 + i * 7) ^ (i >> 8));
}

// The bitmaps (restore, then increment) the header of the save area names, read from the save
// disk's bytes: one extent at the start of its partition.
inline bool saved_bitmaps(const kern::sim_disk &disk, std::vector<std::uint8_t> *bd, std::vector<std::uint8_t> *inc)
{
    const std::uint32_t d = 2 * L;
    const std::uint32_t k = (d + 543) / 512;
    std::vector<std::uint8_t> area(SAVE_LEN * SECTOR_SIZE);
    if (!disk.read_raw(SAVE_START * SECTOR_SIZE, area.data(), area.size()))
        return false;
    const std::string header(reinterpret_cast<const char *>(area.data()), strnlen(reinterpret_cast<const char *>(area.data()), 32));
    if (header.rfind("FIRSTHEADER:", 0) != 0)
        return false;
    const long n = std::stol(header.substr(12));
    std::size_t at = 0;
    if (n == d)
        at = 0;
    else if (n == d + 1000000000L)
        at = 512ULL * k;
    else
        return false;
    std::vector<std::uint8_t> data(area.begin() + static_cast<long>(at) + 32, area.begin() + static_cast<long>(at) + 32 + d);
    bd->assign(data.begin(), data.begin() + L);
    inc->assign(data.begin() + L, data.end());
    return true;
}

class ResumeFixture : public WholeDiskTest {
protected:
    void SetUp() override
    {
        WholeDiskTest::SetUp();
        g_autorecovery = 1;
        disk = kern::sim_disk::create_memory("sda", 32768, {{VOLUME_START, VOLUME_LEN}});
        save_disk = kern::sim_disk::create_memory("sdb", 4096, {{SAVE_START, SAVE_LEN}});
        ASSERT_TRUE(disk && save_disk);
        save_disk->set_write_cache(true);
        std::vector<std::uint8_t> old(VOLUME_LEN * SECTOR_SIZE);
        for (std::uint64_t i = 0; i < old.size(); ++i)
            old[i] = disk_byte(i);
        ASSERT_TRUE(disk->write_raw(VOLUME_START * SECTOR_SIZE, old.data(), old.size()));
        disk->set_write_cache(true);
        open_whole_disk();
    }
    void TearDown() override
    {
        detach();
        save_disk.reset();
        WholeDiskTest::TearDown();
    }

    // The session's save area: the save disk's partition, one extent. 0 or the binding's error.
    int bind_save_area()
    {
        bitmaprange list[2] = {{0, static_cast<std::uint32_t>(SAVE_LEN * SECTOR_SIZE), {}}, {0, BITMAPRANGE_END, {}}};
        readbuf rb{};
        rb.start_pos = static_cast<std::uint64_t>(save_disk->major()) << 32 | 1;
        rb.buflen = sizeof(list);
        rb.buf = reinterpret_cast<std::uint64_t>(list);
        return bind_savebitmap(s, &rb);
    }

    // Puts the backup's contents into about a quarter of the volume's blocks (chosen by rng), as
    // though the restore had reached them; which blocks are left to restore goes to *unrestored.
    void restore_some_blocks(std::mt19937_64 &rng, std::vector<bool> *unrestored)
    {
        unrestored->assign(BLOCKS, false);
        for (std::uint64_t b = 0; b < BLOCKS; ++b) {
            (*unrestored)[b] = rng() % 4 != 0;
            if (!(*unrestored)[b]) {
                const std::uint64_t bytes = std::min<std::uint64_t>(BLOCK, (VOLUME_LEN - b * SECTORS_PER_BLOCK) * SECTOR_SIZE);
                ASSERT_TRUE(disk->write_raw((VOLUME_START + b * SECTORS_PER_BLOCK) * SECTOR_SIZE,
                                            backup_block(b * SECTORS_PER_BLOCK).data(), bytes));
            }
        }
    }

    int save(int count)
    {
        EXPECT_EQ(zep_user_get(s), 0);
        const int r = save_bitmap(s, count);
        zep_user_put(s);
        return r;
    }

    // Writes of whole random ranges (at most a block) by the hook until told to stop; each
    // completed one is recorded.
    void write_until(std::atomic<bool> &stop, std::uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        while (!stop) {
            const std::uint64_t a = rng() % VOLUME_LEN;
            const std::uint64_t n = std::min<std::uint64_t>(1 + rng() % SECTORS_PER_BLOCK, VOLUME_LEN - a);
            std::vector<std::uint8_t> data(n * SECTOR_SIZE);
            std::lock_guard<std::mutex> g(writes_lock);   // one history per sector
            std::vector<std::uint32_t> v(n);
            for (std::uint64_t k = 0; k < n; ++k) {
                v[k] = ++started[a + k];
                for (std::uint32_t i = 0; i < SECTOR_SIZE; ++i)
                    data[k * SECTOR_SIZE + i] = written_byte(a + k, v[k], i);
            }
            write_bio wb(disk_bdev, VOLUME_START + a, data);
            if (hook_write(wb.b) == 0)
                for (std::uint64_t k = 0; k < n; ++k)
                    completed[a + k] = v[k];
        }
    }

    std::unique_ptr<kern::sim_disk> save_disk;
    std::mutex writes_lock;
    std::vector<std::uint32_t> started = std::vector<std::uint32_t>(VOLUME_LEN);
    std::vector<std::uint32_t> completed = std::vector<std::uint32_t>(VOLUME_LEN);
};

}  // namespace resumetest
