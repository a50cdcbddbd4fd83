// Fixture of the backup store's own tests: a store with a full backup of a small volume (zero,
// compressible and random blocks, a short last block) and two incrementals on it, the image of
// every point in time, and ways to write and damage backups.
#pragma once

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"

namespace agenttest {

// A volume of 20 blocks and a short one, with zero, compressible and random blocks.
inline constexpr std::uint64_t VOL_LEN = 20 * BLOCK_SIZE + 1536;

inline Bytes base_image()
{
    Bytes img(VOL_LEN);
    FastRandom rnd(9);
    for (std::uint64_t b = 0; b * BLOCK_SIZE < VOL_LEN; ++b) {
        std::uint8_t *p = img.data() + b * BLOCK_SIZE;
        const std::size_t len = std::min<std::uint64_t>(BLOCK_SIZE, VOL_LEN - b * BLOCK_SIZE);
        if (b % 3 == 0)
            std::memset(p, 0, len);
        else if (b % 3 == 1)
            for (std::size_t i = 0; i < len; ++i)
                p[i] = static_cast<std::uint8_t>("compressible text "[i % 18]);
        else
            rnd.fill(p, len);
    }
    return img;
}

// Writes a backup of `img` holding `blocks` (all of them for a full backup).
inline Uuid put_backup(const BackupStore &store, BackupKind kind, const Uuid &parent, const Bytes &img,
                const std::vector<std::uint64_t> &blocks, const std::string &source = "test")
{
    std::vector<std::uint8_t> bm(bitmap_bytes(blocks_of(img.size())));
    for (std::uint64_t b : blocks)
        bit_set(bm, b);
    std::string err;
    auto w = store.begin(kind, parent, img.size(), 1048576, bm, source, false, &err);
    EXPECT_TRUE(w) << err;
    if (!w)
        return {};
    Bytes block(BLOCK_SIZE);
    for (std::uint64_t b : w->blocks()) {
        const std::size_t len = std::min<std::uint64_t>(BLOCK_SIZE, img.size() - b * BLOCK_SIZE);
        std::memcpy(block.data(), img.data() + b * BLOCK_SIZE, len);
        EXPECT_TRUE(w->add_block(b, block.data()));
    }
    EXPECT_TRUE(w->commit(&err)) << err;
    return w->uuid();
}

inline void overwrite_block(Bytes &img, std::uint64_t b, std::uint8_t v)
{
    const std::size_t len = std::min<std::uint64_t>(BLOCK_SIZE, img.size() - b * BLOCK_SIZE);
    FastRandom rnd(v);
    rnd.fill(img.data() + b * BLOCK_SIZE, len);
}

class StoreTest : public ::testing::Test {
public:
    void SetUp() override
    {
        tmp = make_temp_dir();
        ASSERT_FALSE(tmp.empty());
        store = std::make_unique<BackupStore>(tmp / "store");
        images.push_back(base_image());
        uuids.push_back(put_backup(*store, BackupKind::full, {}, images[0], {}));
        // Two incrementals: one rewrites the short last block and a zero block with data, one
        // turns a random block into zeros.
        Bytes img = images.back();
        overwrite_block(img, 20, 1);
        overwrite_block(img, 3, 2);
        images.push_back(img);
        uuids.push_back(put_backup(*store, BackupKind::incremental, uuids[0], img, {3, 20}));
        std::memset(img.data() + 5 * BLOCK_SIZE, 0, BLOCK_SIZE);
        overwrite_block(img, 7, 3);
        images.push_back(img);
        uuids.push_back(put_backup(*store, BackupKind::incremental, uuids[1], img, {5, 7}));
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    fs::path dir_of(int i) const { return store->find(uuids[static_cast<std::size_t>(i)])->dir; }

    fs::path tmp;
    std::unique_ptr<BackupStore> store;
    std::vector<Bytes> images;
    std::vector<Uuid> uuids;
};

// The text of a file, and a file of a given text.
inline std::string file_text(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void set_file_text(const fs::path &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Rewrites a backup's manifest through `edit`.
inline void edit_manifest(const fs::path &backup_dir, const std::function<void(nlohmann::json &)> &edit)
{
    const fs::path p = backup_dir / "manifest.json";
    nlohmann::json j = nlohmann::json::parse(file_text(p));
    edit(j);
    set_file_text(p, j.dump(1));
}

}  // namespace agenttest
