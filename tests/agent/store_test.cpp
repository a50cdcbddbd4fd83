// The backup store on its own: chains restore to the exact point in time, damage of any kind is
// found by verify and refused by restore, and the preserved-block store keeps its memory bound.
#include <sys/resource.h>

#include <csignal>
#include <set>

#include "store_fixture.h"

namespace agenttest {
namespace {

TEST_F(StoreTest, EveryPointInTimeRestoresExactly)
{
    ASSERT_EQ(store->list().size(), 3u);
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        const fs::path out = tmp / "out.img";
        const RestoreResult r = store->restore(uuids[i], out);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.chain.size(), i + 1);
        EXPECT_EQ(r.chain.front(), uuids[0]);
        const Bytes got = read_file(out);
        EXPECT_TRUE(got == images[i]) << "point " << i << ": " << first_difference(got, images[i]);
    }
    const VerifyResult v = store->verify();
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.backups.size(), 3u);
    // Zero blocks store nothing, compressible ones are compressed.
    const Manifest full = *store->find(uuids[0]);
    EXPECT_EQ(full.zero_blocks, 7u);
    EXPECT_GE(full.compressed_blocks, 7u);
    EXPECT_LT(full.data_bytes, VOL_LEN / 2);
}

// Damage to the store, and the backups whose restore must then be refused.
struct Damage {
    const char *name;
    std::function<void(StoreTest &)> apply;
    std::vector<bool> restorable;   // per point in time, after the damage
};

class StoreDamageTest : public StoreTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(StoreDamageTest, VerifyFindsItAndRestoreRefusesIt)
{
    const Damage &d = GetParam();
    d.apply(*this);
    const VerifyResult v = store->verify();
    EXPECT_FALSE(v.ok);
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        const fs::path out = tmp / "out.img";
        fs::remove(out);
        const RestoreResult r = store->restore(uuids[i], out);
        EXPECT_EQ(r.ok, d.restorable[i]) << "point " << i << ": " << r.error;
        if (r.ok) {
            EXPECT_TRUE(read_file(out) == images[i]);
        } else {
            // A refused restore leaves no image, whole-looking or partial.
            EXPECT_FALSE(fs::exists(out));
            EXPECT_FALSE(fs::exists(tmp / ".out.img.restoring"));
        }
        // verify agrees with restore about every backup it still lists
        for (const auto &e : v.backups) {
            if (e.uuid == uuids[i]) {
                EXPECT_EQ(e.ok, d.restorable[i]) << e.detail;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StoreDamageTest,
    ::testing::Values(
        // A flipped bit inside the full backup's data (a raw random block near the end).
        Damage{"BitFlipInFullBackup",
               [](StoreTest &t) {
                   const auto p = t.dir_of(0) / "data.zbk";
                   flip_byte(p, fs::file_size(p) - 100);
               },
               {false, false, false}},
        // A flipped bit in the last incremental's data.
        Damage{"BitFlipInIncremental",
               [](StoreTest &t) {
                   const auto p = t.dir_of(2) / "data.zbk";
                   flip_byte(p, fs::file_size(p) - 100);
               },
               {true, true, false}},
        // The middle of the chain is gone.
        Damage{"MissingMiddleBackup", [](StoreTest &t) { fs::remove_all(t.dir_of(1)); }, {true, false, false}},
        // The data file ends early.
        Damage{"TruncatedData",
               [](StoreTest &t) {
                   const auto p = t.dir_of(1) / "data.zbk";
                   fs::resize_file(p, fs::file_size(p) - 10);
               },
               {true, false, false}},
        // Bytes appended to a data file after its last block.
        Damage{"BytesAppendedToData",
               [](StoreTest &t) { std::ofstream(t.dir_of(1) / "data.zbk", std::ios::app | std::ios::binary) << "extra"; },
               {true, false, false}},
        // The bitmap claims a block the backup does not hold.
        Damage{"BitmapDisagreesWithBlocks",
               [](StoreTest &t) {
                   const auto p = t.dir_of(1) / "bitmap.bin";
                   flip_byte(p, 1);   // block 14 (byte 1, bit 6)
               },
               {true, false, false}},
        // A checksum in the manifest no longer matches the data.
        Damage{"ManifestChecksumChanged",
               [](StoreTest &t) {
                   const auto p = t.dir_of(2) / "manifest.json";
                   std::string text;
                   {
                       std::ifstream in(p);
                       text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                   }
                   const auto at = text.find("\"checksums\"");
                   const auto q = text.find('"', text.find('[', at)) + 1;
                   text[q] = text[q] == '0' ? '1' : '0';
                   std::ofstream(p, std::ios::trunc) << text;
               },
               {true, true, false}},
        // The middle backup's manifest is gone.
        Damage{"ManifestMissing", [](StoreTest &t) { fs::remove(t.dir_of(1) / "manifest.json"); }, {true, false, false}},
        // The last backup names a parent the store does not hold.
        Damage{"ParentLinkBroken",
               [](StoreTest &t) { edit_manifest(t.dir_of(2), [](auto &j) { j["parent_uuid"] = Uuid::random().hex(); }); },
               {true, true, false}},
        // The middle backup records a point in time its chain does not give. Its child records
        // its own, which the chain (whose blocks are all sound) still gives.
        Damage{"WrongDigest",
               [](StoreTest &t) { edit_manifest(t.dir_of(1), [](auto &j) { j["image_digest"] = "0123456789abcdef"; }); },
               {true, false, true}},
        // The manifest records another size of data than its data file holds.
        Damage{"DataBytesWrong",
               [](StoreTest &t) { edit_manifest(t.dir_of(1), [](auto &j) { j["data_bytes"] = j["data_bytes"].template get<std::uint64_t>() + 16; }); },
               {true, false, false}},
        // The middle backup's data file is the last one's.
        Damage{"DataFileOfAnotherBackup",
               [](StoreTest &t) { fs::copy_file(t.dir_of(2) / "data.zbk", t.dir_of(1) / "data.zbk",
                                                fs::copy_options::overwrite_existing); },
               {true, false, false}}),
    [](const ::testing::TestParamInfo<Damage> &i) { return std::string(i.param.name); });

// A data file many times the reader's buffer, of random (raw) and text (compressed) blocks, so
// that records straddle every refill: it restores exactly, and a flipped byte far into it is
// found by verify and refused by restore, naming its block.
TEST(StoreLargeFileTest, RecordsAcrossTheReadersBufferAreReadExactly)
{
    const fs::path tmp = make_temp_dir();
    ASSERT_FALSE(tmp.empty());
    const BackupStore store(tmp / "store");
    constexpr std::uint64_t BLOCKS = 400;   // about 19 MiB of data file
    Bytes img(BLOCKS * BLOCK_SIZE);
    FastRandom rnd(5);
    for (std::uint64_t b = 0; b < BLOCKS; ++b) {
        std::uint8_t *p = img.data() + b * BLOCK_SIZE;
        if (b % 5 == 0)
            for (std::size_t i = 0; i < BLOCK_SIZE; ++i)
                p[i] = static_cast<std::uint8_t>("text "[i % 5] + b % 7);
        else
            rnd.fill(p, BLOCK_SIZE);
    }
    const Uuid u = put_backup(store, BackupKind::full, {}, img, {});
    ASSERT_TRUE(store.verify().ok);
    ASSERT_TRUE(store.restore(u, tmp / "out.img").ok);
    EXPECT_TRUE(read_file(tmp / "out.img") == img);

    // Where block 351 (a random one, stored raw) lies, by the record headers before it.
    const Manifest m = *store.find(u);
    const Bytes data = read_file(m.dir / "data.zbk");
    std::uint64_t at = 32;
    for (std::uint64_t b = 0; b < 351; ++b) {
        std::uint32_t len = 0;
        std::memcpy(&len, data.data() + at + 8, 4);
        at += 16 + len;
    }
    at += 16 + 100;
    ASSERT_GT(at, std::uint64_t{8} << 20);
    flip_byte(m.dir / "data.zbk", at);
    const VerifyResult v = store.verify();
    ASSERT_EQ(v.backups.size(), 1u);
    EXPECT_FALSE(v.backups[0].ok);
    EXPECT_EQ(v.backups[0].detail, "block 351 fails its checksum");
    const RestoreResult r = store.restore(u, tmp / "bad.img");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("block 351 fails its checksum"), std::string::npos) << r.error;
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

// A restore never writes into the store it reads: not over a backup's own files, not anywhere
// else inside it, however the path is spelled.
TEST_F(StoreTest, RestoreRefusesAnOutputInsideTheStore)
{
    const fs::path data = dir_of(1) / "data.zbk";
    const std::uintmax_t size = fs::file_size(data);
    const fs::path outputs[] = {data, dir_of(0) / "new.img", store->dir() / "x.img",
                                store->dir() / ".." / store->dir().filename() / "y.img"};
    for (const fs::path &out : outputs) {
        const RestoreResult r = store->restore(uuids[2], out);
        EXPECT_FALSE(r.ok) << out;
        EXPECT_NE(r.error.find("inside the store"), std::string::npos) << r.error;
    }
    EXPECT_EQ(fs::file_size(data), size);
    EXPECT_FALSE(fs::exists(dir_of(0) / "new.img"));
    EXPECT_TRUE(store->verify().ok);
    const RestoreResult beside = store->restore(uuids[2], tmp / "beside.img");
    EXPECT_TRUE(beside.ok) << beside.error;
}

TEST_F(StoreTest, WriterAcceptsOnlyTheBlocksOfItsBackupInOrder)
{
    std::vector<std::uint8_t> bm(bitmap_bytes(21));
    bit_set(bm, 4);
    bit_set(bm, 9);
    std::string err;
    Bytes block(BLOCK_SIZE, 0x11);

    auto w = store->begin(BackupKind::incremental, uuids[2], VOL_LEN, 1048576, bm, "test", false, &err);
    ASSERT_TRUE(w) << err;
    EXPECT_EQ(w->blocks(), (std::vector<std::uint64_t>{4, 9}));
    EXPECT_FALSE(w->add_block(9, block.data()));   // out of order
    EXPECT_FALSE(w->commit(&err));
    w.reset();

    w = store->begin(BackupKind::incremental, uuids[2], VOL_LEN, 1048576, bm, "test", false, &err);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->add_block(4, block.data()));
    EXPECT_FALSE(w->commit(&err));   // block 9 missing
    EXPECT_NE(err.find("incomplete"), std::string::npos) << err;

    // An incremental of a volume whose size changed, or with a parent the store lacks, is refused.
    EXPECT_FALSE(store->begin(BackupKind::incremental, uuids[2], VOL_LEN + 512, 1048576, bm, "test", false, &err));
    EXPECT_FALSE(store->begin(BackupKind::incremental, Uuid::random(), VOL_LEN, 1048576, bm, "test", false, &err));

    // Nothing of the refused backups is left behind.
    EXPECT_EQ(store->list().size(), 3u);
    EXPECT_TRUE(store->verify().ok);
}

// The entries of a directory by name.
std::set<std::string> entries_of(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Records are written by the writer's own thread while blocks are still being added: a write of
// the data file that fails there (the file may not grow past a limit here) fails the backup,
// which is then not kept, and neither the caller nor the commit waits for ever.
TEST_F(StoreTest, AFailedWriteOfTheDataFileFailsTheBackupAndLeavesNothing)
{
    constexpr std::uint64_t blocks = 64;   // 4 MiB of random blocks, stored raw
    const std::set<std::string> before = entries_of(tmp / "store");
    std::string err;
    auto w = store->begin(BackupKind::full, Uuid{}, blocks * BLOCK_SIZE, 1048576, {}, "test", false, &err);
    ASSERT_TRUE(w) << err;

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);   // a write past the limit fails with EFBIG
    rlimit small = old;
    small.rlim_cur = 3u << 19;   // 1.5 MiB
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Bytes block(BLOCK_SIZE);
    FastRandom rnd(3);
    bool refused = false;
    for (std::uint64_t b = 0; b < blocks && !refused; ++b) {
        rnd.fill(block.data(), block.size());
        refused = !w->add_block(b, block.data());
    }
    const bool committed = !refused && w->commit(&err);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(committed);
    EXPECT_TRUE(refused || !err.empty());
    w.reset();
    EXPECT_EQ(entries_of(tmp / "store"), before);
    EXPECT_EQ(store->list().size(), 3u);
    EXPECT_TRUE(store->verify().ok);
}

TEST(PreservedStoreTest, SpillsBeyondItsMemoryAndGivesEveryBlockBack)
{
    const fs::path dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    {
        PreservedStore ps(2 * BLOCK_SIZE, dir.string());
        std::vector<Bytes> blocks;
        for (int i = 0; i < 6; ++i) {
            Bytes b(BLOCK_SIZE);
            FastRandom(static_cast<std::uint64_t>(i) + 100).fill(b.data(), b.size());
            ASSERT_TRUE(ps.put(static_cast<std::uint64_t>(i) * BLOCK_SIZE, b.data()));
            blocks.push_back(std::move(b));
        }
        // A newer copy of a spilled block replaces the older one.
        FastRandom(999).fill(blocks[4].data(), BLOCK_SIZE);
        ASSERT_TRUE(ps.put(4 * BLOCK_SIZE, blocks[4].data()));

        const auto st = ps.stats();
        EXPECT_EQ(st.blocks, 6u);
        EXPECT_EQ(st.in_memory, 2u);
        EXPECT_EQ(st.spilled, 4u);
        EXPECT_LE(st.peak_memory_bytes, 2 * BLOCK_SIZE);
        Bytes out(BLOCK_SIZE);
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(ps.get(static_cast<std::uint64_t>(i) * BLOCK_SIZE, out.data()));
            EXPECT_TRUE(out == blocks[static_cast<std::size_t>(i)]) << "block " << i;
        }
        EXPECT_FALSE(ps.get(6 * BLOCK_SIZE, out.data()));
        ps.clear();
        EXPECT_FALSE(ps.get(0, out.data()));
        EXPECT_EQ(ps.stats().blocks, 0u);
    }
    // The spill file never shows in the directory.
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace agenttest
