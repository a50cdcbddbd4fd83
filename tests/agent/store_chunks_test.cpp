// The store reads a data file in chunks: records that cross from one chunk into the next, their
// headers cut at any byte, are read exactly, and damage or an end of the file inside them is found
// by verify and refused by restore with the fault it has anywhere else.
#include <zstd.h>

#include "agent/backup_store_internal.h"
#include "store_fixture.h"

namespace agenttest {
namespace {

using namespace zepagent::store_internal;

constexpr std::uint64_t CHUNK = DecodePool::CHUNK;
constexpr std::uint64_t RAW_RECORD = sizeof(RecordHeader) + BLOCK_SIZE;

// Where the header of a record is put: at each chunk boundary but the last, cut after 8, 1 and 15
// of its bytes, then one starting on the boundary itself.
const std::uint64_t HEADER_AT[] = {CHUNK - 8, 2 * CHUNK - 1, 3 * CHUNK - 15, 4 * CHUNK};

// A full backup whose data file is laid out by the test: random blocks stored raw, and between
// them blocks of one repeated byte stored as a zstd frame padded by a skippable frame to the length
// that puts the next record header where HEADER_AT wants it. After the last such header, raw
// records run past 5 * CHUNK, so that one crosses that boundary with its data.
class StoreChunksTest : public ::testing::Test {
public:
    void SetUp() override
    {
        tmp = make_temp_dir();
        ASSERT_FALSE(tmp.empty());
        store = std::make_unique<BackupStore>(tmp / "store");
        data.resize(sizeof(DataHeader));
        FastRandom rnd(3);
        for (std::uint64_t at : HEADER_AT) {
            while (at - data.size() > RAW_RECORD + 200)
                add_raw(rnd);
            const std::uint64_t gap = at - data.size() - 2 * sizeof(RecordHeader);
            add_padded(gap / 2);
            add_padded(gap - gap / 2);
            ASSERT_EQ(data.size(), at);
        }
        while (data.size() <= 5 * CHUNK + RAW_RECORD)
            add_raw(rnd);

        uuid = put_backup(*store, BackupKind::full, {}, image, {});
        DataHeader h{};
        std::memcpy(h.magic, DATA_MAGIC, sizeof(h.magic));
        h.block_size = BLOCK_SIZE;
        h.volume_length = image.size();
        std::memcpy(data.data(), &h, sizeof(h));
        const fs::path dir = store->find(uuid)->dir;
        set_file_text(dir / "data.zbk", std::string(data.begin(), data.end()));
        edit_manifest(dir, [&](nlohmann::json &j) {
            j["data_bytes"] = data.size() - sizeof(DataHeader);
            j["zero_blocks"] = 0;
            j["compressed_blocks"] = padded_;
        });
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    // The block whose record starts at byte `offset` of the data file.
    std::uint64_t block_at(std::uint64_t offset) const
    {
        RecordHeader r{};
        std::memcpy(&r, data.data() + offset, sizeof(r));
        return r.block;
    }
    // The block whose record holds byte `offset` of the data file.
    std::uint64_t block_holding(std::uint64_t offset) const
    {
        std::uint64_t at = sizeof(DataHeader), block = 0;
        for (;;) {
            RecordHeader r{};
            std::memcpy(&r, data.data() + at, sizeof(r));
            if (offset < at + sizeof(r) + r.stored_len)
                return block;
            at += sizeof(r) + r.stored_len;
            ++block;
        }
    }

    fs::path data_file() const { return store->find(uuid)->dir / "data.zbk"; }

    fs::path tmp;
    std::unique_ptr<BackupStore> store;
    Uuid uuid;
    Bytes image, data;

private:
    void add_record(std::uint32_t encoding, const std::uint8_t *stored, std::size_t len)
    {
        const RecordHeader r{image.size() / BLOCK_SIZE - 1, static_cast<std::uint32_t>(len), encoding};
        const auto *p = reinterpret_cast<const std::uint8_t *>(&r);
        data.insert(data.end(), p, p + sizeof(r));
        data.insert(data.end(), stored, stored + len);
    }
    void add_raw(FastRandom &rnd)
    {
        image.resize(image.size() + BLOCK_SIZE);
        rnd.fill(image.data() + image.size() - BLOCK_SIZE, BLOCK_SIZE);
        add_record(ENC_RAW, image.data() + image.size() - BLOCK_SIZE, BLOCK_SIZE);
    }
    // A block of one byte stored in `len` bytes: its zstd frame and a skippable frame after it.
    void add_padded(std::size_t len)
    {
        image.resize(image.size() + BLOCK_SIZE, static_cast<std::uint8_t>(0x21 + padded_++));
        Bytes stored(ZSTD_compressBound(BLOCK_SIZE));
        const std::size_t n = ZSTD_compress(stored.data(), stored.size(), image.data() + image.size() - BLOCK_SIZE,
                                            BLOCK_SIZE, 1);
        ASSERT_FALSE(ZSTD_isError(n));
        ASSERT_GE(len, n + 8);
        stored.resize(len);
        const std::uint32_t skippable[2] = {ZSTD_MAGIC_SKIPPABLE_START, static_cast<std::uint32_t>(len - n - 8)};
        std::memcpy(stored.data() + n, skippable, sizeof(skippable));
        add_record(ENC_ZSTD, stored.data(), len);
    }

    unsigned padded_ = 0;
};

TEST_F(StoreChunksTest, RecordsAcrossChunksRestoreExactly)
{
    const VerifyResult v = store->verify();
    ASSERT_EQ(v.backups.size(), 1u);
    EXPECT_TRUE(v.ok) << v.backups[0].detail;
    const RestoreResult r = store->restore(uuid, tmp / "out.img");
    ASSERT_TRUE(r.ok) << r.error;
    const Bytes got = read_file(tmp / "out.img");
    EXPECT_TRUE(got == image) << first_difference(got, image);
}

// Damage in or at the end of a record that crosses a chunk boundary, and the fault it must give.
struct ChunkDamage {
    const char *name;
    std::function<void(StoreChunksTest &)> apply;
    std::function<std::string(const StoreChunksTest &)> fault;
};

class StoreChunkDamageTest : public StoreChunksTest, public ::testing::WithParamInterface<ChunkDamage> {};

TEST_P(StoreChunkDamageTest, VerifyAndRestoreNameTheFault)
{
    const ChunkDamage &d = GetParam();
    d.apply(*this);
    const std::string fault = d.fault(*this);
    const VerifyResult v = store->verify();
    ASSERT_EQ(v.backups.size(), 1u);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.backups[0].detail, fault);
    const RestoreResult r = store->restore(uuid, tmp / "out.img");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(fault), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(tmp / "out.img"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StoreChunkDamageTest,
    ::testing::Values(
        // The encoding field of a header cut after 8 bytes lies in the next chunk.
        ChunkDamage{"EncodingBeyondTheCut", [](StoreChunksTest &t) { flip_byte(t.data_file(), CHUNK - 8 + 12); },
                    [](const StoreChunksTest &t) {
                        return "unknown encoding of block " + std::to_string(t.block_at(CHUNK - 8));
                    }},
        // A byte of raw data just past a chunk boundary.
        ChunkDamage{"RawDataBeyondTheCut", [](StoreChunksTest &t) { flip_byte(t.data_file(), 5 * CHUNK + 100); },
                    [](const StoreChunksTest &t) {
                        return "block " + std::to_string(t.block_holding(5 * CHUNK + 100)) + " fails its checksum";
                    }},
        // The file ends inside a header cut by a chunk boundary.
        ChunkDamage{"EndInsideACutHeader", [](StoreChunksTest &t) { fs::resize_file(t.data_file(), CHUNK + 4); },
                    [](const StoreChunksTest &) { return std::string("truncated record header"); }},
        // The file ends on a boundary that cuts a header after its first byte: its last chunk is whole.
        ChunkDamage{"EndOnTheBoundaryOfACutHeader",
                    [](StoreChunksTest &t) { fs::resize_file(t.data_file(), 2 * CHUNK); },
                    [](const StoreChunksTest &) { return std::string("truncated record header"); }},
        // The file ends on a boundary where a record begins.
        ChunkDamage{"EndBetweenRecordsOnTheBoundary",
                    [](StoreChunksTest &t) { fs::resize_file(t.data_file(), 4 * CHUNK); },
                    [](const StoreChunksTest &) { return std::string("data ends early"); }},
        // The file ends inside raw data that crosses a boundary.
        ChunkDamage{"EndInsideDataAcrossTheBoundary",
                    [](StoreChunksTest &t) { fs::resize_file(t.data_file(), 5 * CHUNK + 100); },
                    [](const StoreChunksTest &t) {
                        return "truncated block " + std::to_string(t.block_holding(5 * CHUNK + 100));
                    }}),
    [](const ::testing::TestParamInfo<ChunkDamage> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace agenttest
