// What the suites that run the reference agent on the host share: a temporary directory for
// backup stores, volumes protected by the agent, the oracle (a partition's exact contents at a
// snapshot instant, read past the block layer), restores to compare with it, and writes of
// recognisable patterns through the block layer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/volume.h"
#include "agent/workload.h"
#include "tests/support/host_test.h"
#include "tests/support/volume_io.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// A new directory under the system's temporary directory; empty on failure.
inline std::filesystem::path make_temp_dir(const std::string &prefix = "zep-test")
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        return {};
    return tmpl;
}

inline Bytes read_file(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where two images differ, for failure messages: the first byte, or every 64 KiB block.
inline std::string first_difference(const Bytes &a, const Bytes &b)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "first difference at byte " + std::to_string(i) + " (block " +
                   std::to_string(i / zepagent::BLOCK_SIZE) + ")";
    return "equal";
}

inline std::string differing_blocks(const Bytes &a, const Bytes &b)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    std::string out;
    for (std::size_t off = 0; off < a.size(); off += zepagent::BLOCK_SIZE) {
        const std::size_t n = std::min<std::size_t>(zepagent::BLOCK_SIZE, a.size() - off);
        if (std::memcmp(a.data() + off, b.data() + off, n) != 0)
            out += (out.empty() ? "blocks " : ", ") + std::to_string(off / zepagent::BLOCK_SIZE);
    }
    return out.empty() ? "equal" : out;
}

// The host with the agent's volumes and backup stores; partitions are numbered as on the disk.
class BackupTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        tmp = make_temp_dir();
        ASSERT_FALSE(tmp.empty());
    }

    void TearDown() override
    {
        volumes.clear();
        HostTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    }

    // Distinct contents in every block of the disk, so that a block restored in the wrong place
    // shows; with zero_blocks, every fourth block is zeros.
    void fill_disk(std::uint64_t seed, bool zero_blocks)
    {
        zepagent::FastRandom rnd(seed);
        Bytes init(disk->sectors() * 512);
        rnd.fill(init.data(), init.size());
        if (zero_blocks) {
            for (std::size_t off = 0; off < init.size(); off += 4 * zepagent::BLOCK_SIZE)
                std::memset(init.data() + off, 0, std::min<std::size_t>(zepagent::BLOCK_SIZE, init.size() - off));
        }
        ASSERT_TRUE(disk->write_raw(0, init.data(), init.size()));
    }

    kern::sector_t part_start(int part) const { return disk->partitions().at(part - 1).start; }
    std::uint64_t part_bytes(int part) const { return disk->partitions().at(part - 1).nr_sects * 512; }
    kern::dev_t part_dev(int part) const { return disk->devt(part); }

    // A volume the agent protects, kept until the end of the test, with its store under tmp.
    zepagent::ProtectedVolume &protect(int part, const std::string &store_name, zepagent::AgentConfig cfg = {})
    {
        if (cfg.name.empty())
            cfg.name = "sda" + std::to_string(part);
        volumes.push_back(
            std::make_unique<zepagent::ProtectedVolume>(part_dev(part), zepagent::BackupStore(tmp / store_name), cfg));
        zepagent::ProtectedVolume &v = *volumes.back();
        EXPECT_EQ(v.open(), 0) << v.error();
        return v;
    }

    // Bytes of a partition as they are now, read past the block layer.
    Bytes raw_at(int part, std::uint64_t offset, std::size_t len) const
    {
        Bytes b(len);
        EXPECT_TRUE(disk->read_raw(part_start(part) * 512 + offset, b.data(), len));
        return b;
    }
    Bytes capture(int part) const { return raw_at(part, 0, part_bytes(part)); }

    // Writes the tag's pattern (tag_pattern) at a byte offset of a partition, through the block
    // layer so that the driver sees the write: 0 or the error.
    int write_at(int part, std::uint64_t offset, std::size_t len, std::uint8_t tag)
    {
        return write_tagged(part_dev(part), offset, len, tag);
    }
    // 4 KiB of the tag's pattern at the start of a 64 KiB block.
    int write_block(int part, std::uint64_t block, std::uint8_t tag)
    {
        return write_at(part, block * zepagent::BLOCK_SIZE, 4096, tag);
    }
    // True when the pattern of that write is on the disk.
    bool on_disk(int part, std::uint64_t offset, std::size_t len, std::uint8_t tag) const
    {
        return raw_at(part, offset, len) == tag_pattern(len, tag);
    }

    // The image a backup restores to.
    Bytes restore(const zepagent::BackupStore &store, const zepagent::Uuid &uuid) const
    {
        const std::filesystem::path out = tmp / ("restore-" + uuid.hex() + ".img");
        const zepagent::RestoreResult r = store.restore(uuid, out);
        EXPECT_TRUE(r.ok) << r.error;
        Bytes b = read_file(out);
        std::error_code ec;
        std::filesystem::remove(out, ec);
        return b;
    }

    // A backup whose oracle is captured at the snapshot instant (nothing writes during the take
    // unless the caller's workload does; the workload is paused around it when given).
    zepagent::BackupReport backup_with_oracle(zepagent::ProtectedVolume &v, int part, Bytes *oracle,
                                              zepagent::BackupOptions opt = {}, zepagent::Workload *workload = nullptr)
    {
        if (workload)
            workload->pause();
        bool resumed = false;
        auto user_after = opt.after_take;
        opt.after_take = [&](const zepctl::volinfo &vi) {
            *oracle = capture(part);
            if (workload) {
                workload->resume();
                resumed = true;
            }
            if (user_after)
                user_after(vi);
        };
        zepagent::BackupReport r = v.backup(opt);
        if (workload && !resumed)
            workload->resume();
        return r;
    }

    // The store holds exactly `count` backups, all whole: no unfinished one is left, and every
    // block of every backup matches its checksum.
    static void expect_whole_backups(const zepagent::BackupStore &store, std::size_t count)
    {
        const zepagent::VerifyResult vr = store.verify();
        EXPECT_TRUE(vr.ok) << (vr.problems.empty() ? "a backup does not verify" : vr.problems.front());
        EXPECT_EQ(vr.backups.size(), count);
    }

    std::filesystem::path tmp;
    std::vector<std::unique_ptr<zepagent::ProtectedVolume>> volumes;
};

}  // namespace testsupport
