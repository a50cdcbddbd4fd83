// The random-access reader of a point in time: any block of any point of a chain, read in any
// order by several threads, is what a sequential restore writes; a damaged block is refused on its
// own; opening refuses what cannot be read.
#include <algorithm>
#include <random>

#include "agent/backup_store_internal.h"
#include "agent/chain_reader.h"
#include "agent_fixture.h"

namespace agenttest {
namespace {

using namespace std::chrono_literals;

// 40 whole blocks and a short one.
constexpr std::uint64_t VOLUME = 40 * BLOCK_SIZE + 3000;
constexpr std::uint64_t BLOCKS = 41;
constexpr std::uint64_t LAST = BLOCKS - 1;

enum class Fill { zero, text, random };

std::size_t length_of(std::uint64_t block) { return std::min<std::uint64_t>(BLOCK_SIZE, VOLUME - block * BLOCK_SIZE); }

void fill_block(Bytes &img, std::uint64_t block, Fill fill, std::uint64_t seed)
{
    std::uint8_t *p = img.data() + block * BLOCK_SIZE;
    const std::size_t len = length_of(block);
    static const char text[] = "compressible text ";
    switch (fill) {
    case Fill::zero:
        std::memset(p, 0, len);
        break;
    case Fill::text:
        for (std::size_t i = 0; i < len; ++i)
            p[i] = static_cast<std::uint8_t>(text[(i + seed) % (sizeof(text) - 1)]);
        break;
    case Fill::random:
        FastRandom(seed).fill(p, len);
        break;
    }
}

struct Change {
    std::uint64_t block;
    Fill fill;
};

// What each incremental changes: zero blocks gain data and lose it, the short last block and a
// compressed block change twice, and block 29 of the full backup is replaced in the last one.
const std::vector<std::vector<Change>> INCREMENTALS = {
    {{3, Fill::random}, {17, Fill::zero}, {LAST, Fill::text}},
    {{3, Fill::zero}, {4, Fill::random}, {LAST, Fill::random}},
    {{0, Fill::text}, {4, Fill::text}, {29, Fill::random}},
};

// Writes a backup of img holding `changed` (every block for a full backup).
Uuid put_backup(const BackupStore &store, BackupKind kind, const Uuid &parent, const Bytes &img,
                const std::vector<Change> &changed)
{
    std::vector<std::uint8_t> bm(bitmap_bytes(BLOCKS));
    for (const Change &c : changed)
        bit_set(bm, c.block);
    std::string err;
    auto w = store.begin(kind, parent, VOLUME, 0, bm, "test", false, &err);
    EXPECT_TRUE(w) << err;
    if (!w)
        return {};
    Bytes block(BLOCK_SIZE);
    for (std::uint64_t b : w->blocks()) {
        std::memcpy(block.data(), img.data() + b * BLOCK_SIZE, length_of(b));
        EXPECT_TRUE(w->add_block(b, block.data()));
    }
    EXPECT_TRUE(w->commit(&err)) << err;
    return w->uuid();
}

// Byte offset of the stored bytes of `block` in a data file, and their length.
std::pair<std::uint64_t, std::uint32_t> stored_bytes_of(const fs::path &data, std::uint64_t block)
{
    const Bytes file = read_file(data);
    std::uint64_t off = sizeof(store_internal::DataHeader);
    while (off + sizeof(store_internal::RecordHeader) <= file.size()) {
        store_internal::RecordHeader r{};
        std::memcpy(&r, file.data() + off, sizeof(r));
        off += sizeof(r);
        if (r.block == block)
            return {off, r.stored_len};
        off += r.stored_len;
    }
    ADD_FAILURE() << "no record of block " << block << " in " << data;
    return {0, 0};
}

// Block `block` of an image as read_block hands it out: zeros past the volume's end.
Bytes block_of(const Bytes &img, std::uint64_t block)
{
    Bytes out(BLOCK_SIZE, 0);
    std::memcpy(out.data(), img.data() + block * BLOCK_SIZE, length_of(block));
    return out;
}

bool names_block(const std::string &error, std::uint64_t block)
{
    return error.find("block " + std::to_string(block) + " ") != std::string::npos ||
           error.find("block " + std::to_string(block) + ":") != std::string::npos;
}

// A store with a full backup and the incrementals above, and the image of every point in time.
class ChainReaderTest : public ::testing::Test {
public:
    void SetUp() override
    {
        tmp = make_temp_dir();
        ASSERT_FALSE(tmp.empty());
        store = std::make_unique<BackupStore>(tmp / "store");
        Bytes img(VOLUME);
        for (std::uint64_t b = 0; b < BLOCKS; ++b)
            fill_block(img, b, static_cast<Fill>(b % 3), b);
        images.push_back(img);
        uuids.push_back(put_backup(*store, BackupKind::full, {}, img, {}));
        for (std::size_t i = 0; i < INCREMENTALS.size(); ++i) {
            for (const Change &c : INCREMENTALS[i])
                fill_block(img, c.block, c.fill, 100 * (i + 1) + c.block);
            images.push_back(img);
            uuids.push_back(put_backup(*store, BackupKind::incremental, uuids.back(), img, INCREMENTALS[i]));
        }
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    fs::path dir_of(std::size_t point) const { return store->find(uuids[point])->dir; }
    fs::path data_of(std::size_t point) const { return dir_of(point) / "data.zbk"; }

    std::unique_ptr<ChainReader> open(std::size_t point) const
    {
        std::string err;
        auto r = ChainReader::open(*store, uuids[point], &err);
        EXPECT_TRUE(r) << err;
        return r;
    }

    fs::path tmp;
    std::unique_ptr<BackupStore> store;
    std::vector<Bytes> images;
    std::vector<Uuid> uuids;
};

TEST_F(ChainReaderTest, EveryBlockOfEveryPointReadsAsTheRestoreWritesIt)
{
    constexpr int THREADS = 4, PASSES = 3;
    std::mt19937_64 rng(7);
    for (std::size_t point = 0; point < uuids.size(); ++point) {
        const RestoreResult restored = store->restore(uuids[point], tmp / "restored.img");
        ASSERT_TRUE(restored.ok) << restored.error;
        const Bytes image = read_file(tmp / "restored.img");
        auto reader = open(point);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->chain().size(), point + 1);
        EXPECT_EQ(reader->volume_length(), VOLUME);
        ASSERT_EQ(reader->block_count(), BLOCKS);

        // Every block several times, in random order, shared out among the threads.
        std::vector<std::uint64_t> order;
        for (int pass = 0; pass < PASSES; ++pass)
            for (std::uint64_t b = 0; b < BLOCKS; ++b)
                order.push_back(b);
        std::shuffle(order.begin(), order.end(), rng);
        std::atomic<std::size_t> next{0};
        std::mutex mu;
        std::vector<std::string> faults;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&] {
                Bytes out(BLOCK_SIZE);
                for (std::size_t i = next++; i < order.size(); i = next++) {
                    std::string err;
                    const bool ok = reader->read_block(order[i], out.data(), &err);
                    if (!ok || out != block_of(image, order[i])) {
                        std::lock_guard<std::mutex> hold(mu);
                        faults.push_back("block " + std::to_string(order[i]) + ": " + (ok ? "wrong bytes" : err));
                    }
                }
            });
        }
        for (auto &t : threads)
            t.join();
        EXPECT_TRUE(faults.empty()) << "point " << point << ": " << faults.front();
        EXPECT_EQ(reader->blocks_read(), order.size());
        EXPECT_EQ(reader->damaged_blocks(), 0u);

        Bytes out(BLOCK_SIZE);
        std::string err;
        EXPECT_FALSE(reader->read_block(BLOCKS, out.data(), &err));
        EXPECT_TRUE(names_block(err, BLOCKS)) << err;
    }
}

// A byte of one backup's copy of a block is damaged: the points that read that copy refuse that
// block alone, the points whose chain holds a later copy do not notice.
struct Damage {
    const char *name;
    std::size_t backup;        // whose data file is damaged
    std::uint64_t block;
    std::size_t point;         // the point in time read
    bool refused;
};
void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

class ChainReaderDamageTest : public ChainReaderTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(ChainReaderDamageTest, OnlyTheDamagedBlockIsRefused)
{
    const Damage &d = GetParam();
    const auto [offset, len] = stored_bytes_of(data_of(d.backup), d.block);
    ASSERT_GT(len, 0u);
    ASSERT_NO_FATAL_FAILURE(flip_byte(data_of(d.backup), offset + len / 2));
    auto reader = open(d.point);
    ASSERT_TRUE(reader);
    Bytes out(BLOCK_SIZE);
    for (std::uint64_t b = 0; b < BLOCKS; ++b) {
        std::string err;
        std::fill(out.begin(), out.end(), 0xee);
        const bool ok = reader->read_block(b, out.data(), &err);
        if (d.refused && b == d.block) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(names_block(err, b)) << err;
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t c) { return c == 0; }));
        } else {
            EXPECT_TRUE(ok) << err;
            EXPECT_TRUE(out == block_of(images[d.point], b)) << "block " << b;
        }
    }
    EXPECT_EQ(reader->damaged_blocks(), d.refused ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, ChainReaderDamageTest,
    ::testing::Values(Damage{"RawBlockOfTheFullBackup", 0, 2, 3, true},
                      Damage{"CompressedBlockOfAnIncremental", 3, 4, 3, true},
                      Damage{"FullBackupCopyStillCurrent", 0, 29, 2, true},
                      Damage{"FullBackupCopyReplacedLater", 0, 29, 3, false}),
    [](const ::testing::TestParamInfo<Damage> &i) { return std::string(i.param.name); });

// The full backup's data file is cut short while a point is read: the blocks whose copy is gone
// are refused, the others still read.
TEST_F(ChainReaderTest, DataFileCutAfterOpen)
{
    auto reader = open(3);
    ASSERT_TRUE(reader);
    fs::resize_file(data_of(0), stored_bytes_of(data_of(0), 20).first);
    Bytes out(BLOCK_SIZE);
    std::uint64_t refused = 0;
    for (std::uint64_t b = 0; b < BLOCKS; ++b) {
        std::string err;
        if (reader->read_block(b, out.data(), &err)) {
            EXPECT_TRUE(out == block_of(images[3], b)) << "block " << b;
        } else {
            ++refused;
            EXPECT_TRUE(names_block(err, b)) << err;
            EXPECT_NE(err.find("ends early"), std::string::npos) << err;
        }
    }
    std::string err;
    EXPECT_TRUE(reader->read_block(2, out.data(), &err)) << err;
    EXPECT_FALSE(reader->read_block(20, out.data(), &err));
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(reader->damaged_blocks(), 0u);
}

// A backup pruned from the store while its point is read: the data files opened with the reader
// go on serving it, every block checked as before.
TEST_F(ChainReaderTest, BackupRemovedAfterOpenStillReads)
{
    auto reader = open(3);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(store->remove(uuids[0], true));
    Bytes out(BLOCK_SIZE);
    for (std::uint64_t b = 0; b < BLOCKS; ++b) {
        std::string err;
        EXPECT_TRUE(reader->read_block(b, out.data(), &err)) << err;
        EXPECT_TRUE(out == block_of(images[3], b)) << "block " << b;
    }
}

// Chains that cannot be opened, and what the refusal says.
struct Refusal {
    const char *name;
    std::function<void(ChainReaderTest &)> damage;
    std::size_t point;         // the point opened, or past the last for an unknown backup
    const char *says;
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class ChainReaderRefusalTest : public ChainReaderTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ChainReaderRefusalTest, OpenRefuses)
{
    const Refusal &r = GetParam();
    r.damage(*this);
    const Uuid target = r.point < uuids.size() ? uuids[r.point] : Uuid::random();
    std::string err;
    EXPECT_FALSE(ChainReader::open(*store, target, &err));
    EXPECT_NE(err.find(r.says), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Chains, ChainReaderRefusalTest,
    ::testing::Values(
        Refusal{"UnknownBackup", [](ChainReaderTest &) {}, 99, "no backup"},
        Refusal{"MissingParent", [](ChainReaderTest &t) { fs::remove_all(t.dir_of(1)); }, 2, "not in the store"},
        Refusal{"ChecksumsMissTheDigest",
                [](ChainReaderTest &t) {
                    const fs::path p = t.dir_of(3) / "manifest.json";
                    bool read = false;
                    const std::string text = store_internal::read_text_file(p, &read);
                    ASSERT_TRUE(read);
                    std::string err;
                    auto m = Manifest::from_json_text(text, &err);
                    ASSERT_TRUE(m) << err;
                    m->checksums[0] ^= 1;
                    std::ofstream(p, std::ios::trunc) << m->to_json_text();
                },
                3, "does not reassemble"},
        Refusal{"DataFileCut",
                [](ChainReaderTest &t) { fs::resize_file(t.data_of(1), fs::file_size(t.data_of(1)) - 10); }, 1,
                "ends early"},
        Refusal{"DataFileMissing", [](ChainReaderTest &t) { fs::remove(t.data_of(0)); }, 2, "cannot open"}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

TEST_F(ChainReaderTest, LatencyDelaysEveryRead)
{
    auto reader = open(0);
    ASSERT_TRUE(reader);
    reader->set_block_latency(2ms);
    Bytes out(BLOCK_SIZE);
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t b = 0; b < 20; ++b)
        ASSERT_TRUE(reader->read_block(b, out.data(), &err)) << err;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

}  // namespace
}  // namespace agenttest
