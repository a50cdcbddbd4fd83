// The store guards itself: an unreadable store or manifest is an error, never an empty store;
// every manifest field is checked; sequence numbers never wrap; the store's lock orders
// concurrent writers and bounds a wait; what interrupted writers left is removed once nobody
// holds it; deletion and prune keep chains whole.
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <barrier>
#include <map>

#include "store_fixture.h"
#include "tests/support/threads.h"

namespace agenttest {
namespace {

using testsupport::bounded_thread;
using json = nlohmann::json;

// ------------------------------------------------------------------------------------------------
// Stores that cannot be read
// ------------------------------------------------------------------------------------------------

// Runs fn in a child process as the unprivileged user nobody (so that permissions count even
// when the tests run as root): whether fn returned true.
bool as_nobody(const std::function<bool()> &fn)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && fn() ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What every reader of the store must say of one it cannot read: an error naming the store and
// the reason, never "no backups".
bool refused_as_unreadable(const BackupStore &store, const std::string &reason)
{
    const StoreScan s = store.scan();
    const VerifyResult v = store.verify();
    std::string err;
    return !s.ok && s.error.find(store.dir().string()) != std::string::npos && s.error.find(reason) != std::string::npos &&
           s.backups.empty() && !v.ok && v.problems.size() == 1 && v.problems[0] == s.error && store.chain(Uuid::random(), &err).empty() &&
           err == s.error;
}

struct Unreadable {
    const char *name;
    std::function<fs::path(const fs::path &tmp)> make;   // the store's path
    const char *reason;
    bool as_nobody;
};

class UnreadableStoreTest : public ::testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableStoreTest, IsAnErrorNeverAnEmptyStore)
{
    const fs::path tmp = make_temp_dir();
    ASSERT_FALSE(tmp.empty());
    const Unreadable &c = GetParam();
    const BackupStore store(c.make(tmp));
    if (c.as_nobody)
        EXPECT_TRUE(as_nobody([&] { return refused_as_unreadable(store, c.reason); }));
    else
        EXPECT_TRUE(refused_as_unreadable(store, c.reason)) << store.scan().error;
    fs::permissions(tmp, fs::perms::owner_all);
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, UnreadableStoreTest,
    ::testing::Values(Unreadable{"Missing", [](const fs::path &t) { return t / "none"; }, "no store at", false},
                      Unreadable{"FileInItsPlace",
                                 [](const fs::path &t) {
                                     set_file_text(t / "file", "x");
                                     return t / "file";
                                 },
                                 "is not a directory", false},
                      Unreadable{"NoPermission",
                                 [](const fs::path &t) {
                                     fs::create_directory(t / "store");
                                     fs::permissions(t, fs::perms::all);
                                     fs::permissions(t / "store", fs::perms::none);
                                     return t / "store";
                                 },
                                 "Permission denied", true}),
    [](const ::testing::TestParamInfo<Unreadable> &i) { return std::string(i.param.name); });

TEST(StoreScanTest, AnEmptyStoreIsGoodAndNoBackupDirectoryIsSkippedUnsaid)
{
    const fs::path tmp = make_temp_dir();
    ASSERT_FALSE(tmp.empty());
    const BackupStore store(tmp);
    const StoreScan empty = store.scan();
    EXPECT_TRUE(empty.ok) << empty.error;
    EXPECT_TRUE(empty.backups.empty());
    const VerifyResult v = store.verify();
    EXPECT_TRUE(v.ok);
    EXPECT_TRUE(v.backups.empty());

    // A directory that is no backup, and a backup whose manifest cannot be read, are reported;
    // files beside the backups (the store's lock among them) are not backups.
    const Uuid u = put_backup(store, BackupKind::full, {}, base_image(), {});
    fs::create_directory(tmp / "lost+found");
    set_file_text(tmp / "notes.txt", "mine");
    fs::permissions(store.find(u)->dir / "manifest.json", fs::perms::none);
    fs::permissions(tmp, fs::perms::all);
    const bool unreadable = as_nobody([&] {
        const StoreScan s = store.scan();
        return s.ok && s.backups.empty() && s.problems.size() == 2 && s.problems[1].find("lost+found") == 0 &&
               s.problems[0].find("cannot read its manifest.json") != std::string::npos && !store.verify().ok;
    });
    EXPECT_TRUE(unreadable);
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

// ------------------------------------------------------------------------------------------------
// Manifest fields
// ------------------------------------------------------------------------------------------------

struct FieldFault {
    const char *name;
    int backup;                                        // the backup whose manifest is changed
    std::function<void(json &, const StoreTest &)> edit;
    const char *problem;                               // what the store says of it
};

class ManifestFieldTest : public StoreTest, public ::testing::WithParamInterface<FieldFault> {};

TEST_P(ManifestFieldTest, IsRefusedAndNamed)
{
    const FieldFault &c = GetParam();
    const fs::path dir = dir_of(c.backup);
    edit_manifest(dir, [&](json &j) { c.edit(j, *this); });

    const StoreScan s = store->scan();
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_EQ(s.problems[0].find(dir.filename().string() + ": "), 0u) << s.problems[0];
    EXPECT_NE(s.problems[0].find(c.problem), std::string::npos) << s.problems[0];
    EXPECT_EQ(s.backups.size(), 2u);
    EXPECT_FALSE(store->verify().ok);
    // The points before it still restore; it and the points after it do not.
    for (int i = 0; i < 3; ++i) {
        const RestoreResult r = store->restore(uuids[static_cast<std::size_t>(i)], tmp / "out.img");
        EXPECT_EQ(r.ok, i < c.backup) << "point " << i << ": " << r.error;
    }
}

constexpr std::uint64_t U64_MAX = ~std::uint64_t{0};

INSTANTIATE_TEST_SUITE_P(
    Fields, ManifestFieldTest,
    ::testing::Values(
        FieldFault{"NegativeSeq", 1, [](json &j, const StoreTest &) { j["seq"] = -3; }, "seq is not a whole number"},
        FieldFault{"SeqZero", 1, [](json &j, const StoreTest &) { j["seq"] = 0; }, "seq 0 is not from 1 to 999999"},
        FieldFault{"HugeSeq", 1, [](json &j, const StoreTest &) { j["seq"] = U64_MAX; }, "is not from 1 to 999999"},
        FieldFault{"FractionalSeq", 1, [](json &j, const StoreTest &) { j["seq"] = 2.5; }, "seq is not a whole number"},
        FieldFault{"SeqOtherThanItsDirectory", 1, [](json &j, const StoreTest &) { j["seq"] = 5; },
                   "its manifest is of backup 000005-"},
        FieldFault{"UuidOtherThanItsDirectory", 1, [](json &j, const StoreTest &) { j["uuid"] = Uuid::random().hex(); },
                   "its manifest is of backup 000002-"},
        FieldFault{"NegativeVolumeLength", 1, [](json &j, const StoreTest &) { j["volume_length"] = -65536; },
                   "volume_length is not a whole number"},
        FieldFault{"EmptyVolume", 0, [](json &j, const StoreTest &) { j["volume_length"] = 0; }, "an empty volume"},
        FieldFault{"VolumeEndBeyondRange", 1, [](json &j, const StoreTest &) { j["volume_start"] = U64_MAX - 4096; },
                   "beyond 2^64"},
        FieldFault{"OtherBlockSize", 1, [](json &j, const StoreTest &) { j["block_size"] = 4096; }, "unsupported block size"},
        FieldFault{"StoredBlocksMiscounted", 2, [](json &j, const StoreTest &) { j["stored_blocks"] = 3; },
                   "stored_blocks 3 for 2 checksums"},
        FieldFault{"MoreZeroBlocksThanStored", 0, [](json &j, const StoreTest &) { j["zero_blocks"] = 22; },
                   "more zero and compressed blocks"},
        FieldFault{"MissingStatistic", 1, [](json &j, const StoreTest &) { j.erase("data_bytes"); }, "no data_bytes"},
        FieldFault{"ChecksumNotText", 2, [](json &j, const StoreTest &) { j["checksums"][0] = 7; }, "bad checksum"},
        FieldFault{"MoreChecksumsThanBlocks", 2,
                   [](json &j, const StoreTest &) { j["checksums"] = json::array(); for (int i = 0; i < 22; ++i) j["checksums"].push_back("00"); },
                   "more checksums than the volume has blocks"},
        FieldFault{"FullBackupWithAParent", 0,
                   [](json &j, const StoreTest &t) { j["parent_uuid"] = t.uuids[1].hex(); }, "a full backup with a parent"},
        FieldFault{"OwnParent", 2, [](json &j, const StoreTest &) { j["parent_uuid"] = j["uuid"]; }, "its own parent"},
        FieldFault{"UnknownKind", 1, [](json &j, const StoreTest &) { j["kind"] = "differential"; }, "unknown kind"},
        FieldFault{"UnknownFormat", 1, [](json &j, const StoreTest &) { j["format"] = "zepbackup-9"; },
                   "unknown manifest format"},
        FieldFault{"TimeNotANumber", 1, [](json &j, const StoreTest &) { j["time_unix"] = "noon"; },
                   "time_unix is not a whole number"},
        FieldFault{"OtherDataFile", 1, [](json &j, const StoreTest &) { j["data_file"] = "../000001/data.zbk"; },
                   "data_file is not \"data.zbk\""},
        FieldFault{"OtherChecksum", 1, [](json &j, const StoreTest &) { j["checksum"] = "crc32"; },
                   "checksum is not \"xxh3_64\""}),
    [](const ::testing::TestParamInfo<FieldFault> &i) { return std::string(i.param.name); });

TEST_F(StoreTest, NotJsonIsAnUnreadableManifest)
{
    set_file_text(dir_of(1) / "manifest.json", "{\"format\": \"zepbackup-1\", ");
    const StoreScan s = store->scan();
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_NE(s.problems[0].find("unreadable manifest"), std::string::npos) << s.problems[0];
}

// The checksums array is read as the manifest's text is read, not from its document: only the
// top-level array counts (a "checksums" deeper down is any other unknown field), the last of
// two keys counts, and an element nested or of another type is a bad checksum.
TEST_F(StoreTest, ChecksumArrayIsReadAsTheDocumentHoldsIt)
{
    const Manifest m = *store->find(uuids[2]);
    ASSERT_EQ(m.checksums.size(), 2u);
    const std::string text = m.to_json_text();
    const auto open = text.find('[', text.find("\"checksums\""));
    const auto close = text.find(']', open);
    const std::string head = text.substr(0, open), tail = text.substr(close + 1);
    const std::string real = text.substr(open, close + 1 - open);
    const std::string other = R"(["0000000000000001", "00000000000000ff"])";
    const auto with_sums = [&](const std::string &sums) { return head + sums + tail; };
    const auto first = [&](const std::string &member) { return "{" + member + "," + text.substr(1); };
    const auto last = [&](const std::string &member) {
        return text.substr(0, text.rfind('}')) + "," + member + "}";
    };
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::uint64_t> sums;  // what it reads, or
        const char *problem;              // what is wrong with it
    };
    const std::vector<Case> cases = {
        {"Nested", last(R"("extra": {"checksums": ["zz", 5], "x": [["zz"]]})"), m.checksums, nullptr},
        {"EarlierKey", first(R"("checksums": ["zz", 7, [1]])"), m.checksums, nullptr},
        {"LaterKey", last(R"("checksums": )" + other), {1, 0xff}, nullptr},
        {"LaterKeyNoArray", last(R"("checksums": "00")"), {}, "more checksums than the volume has blocks"},
        {"NotAnArray", with_sums(R"({"a": "00"})"), {}, "more checksums than the volume has blocks"},
        {"NestedElement", with_sums(R"([["0000000000000001"], "00000000000000ff"])"), {}, "bad checksum"},
        {"ObjectElement", with_sums(R"(["0000000000000001", {"a": "00"}])"), {}, "bad checksum"},
        {"NullElement", with_sums(R"([null, "00000000000000ff"])"), {}, "bad checksum"},
        {"NotHex", with_sums(R"(["000000000000000G", "00000000000000ff"])"), {}, "bad checksum"},
        {"TooLong", with_sums(R"(["00000000000000001", "00000000000000ff"])"), {}, "bad checksum"},
        {"Unclosed", with_sums(R"(["0000000000000001", "00000000000000ff")"), {}, "unreadable manifest"},
        {"Unchanged", with_sums(real), m.checksums, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        const auto got = Manifest::from_json_text(c.text, &err);
        if (c.problem) {
            EXPECT_FALSE(got);
            EXPECT_NE(err.find(c.problem), std::string::npos) << err;
        } else {
            ASSERT_TRUE(got) << err;
            EXPECT_EQ(got->checksums, c.sums);
            EXPECT_EQ(got->uuid, m.uuid);
            EXPECT_EQ(got->image_digest, m.image_digest);
        }
    }
}

// A store of many backups has its manifests read on several threads: every sound one is found,
// in store order, and every unsound one is named once with what is wrong with it.
TEST_F(StoreTest, ManyManifestsAreReadWhole)
{
    while (uuids.size() < 40)
        uuids.push_back(put_backup(*store, BackupKind::incremental, uuids.back(), images.back(), {}));
    const std::map<int, std::string> damaged = {{4, "unknown kind"}, {17, "unreadable manifest"},
                                                {29, "bad checksum"}, {39, "no manifest.json"}};
    std::map<std::string, std::string> want_problems;
    for (const auto &[i, problem] : damaged) {
        const fs::path dir = dir_of(i);
        want_problems[dir.filename().string()] = problem;
        if (problem == "unknown kind")
            edit_manifest(dir, [](json &j) { j["kind"] = "differential"; });
        else if (problem == "bad checksum")
            edit_manifest(dir, [](json &j) { j["checksums"] = json::array({"x"}); });
        else if (problem == "unreadable manifest")
            set_file_text(dir / "manifest.json", "{\"format\": ");
        else
            fs::remove(dir / "manifest.json");
    }
    for (int round = 0; round < 3; ++round) {
        const StoreScan s = store->scan();
        ASSERT_TRUE(s.ok) << s.error;
        std::map<std::string, std::string> problems;
        for (const std::string &p : s.problems) {
            const auto colon = p.find(": ");
            ASSERT_NE(colon, std::string::npos) << p;
            EXPECT_TRUE(problems.emplace(p.substr(0, colon), p).second) << p;
        }
        ASSERT_EQ(problems.size(), want_problems.size());
        for (const auto &[name, problem] : want_problems)
            EXPECT_NE(problems[name].find(problem), std::string::npos) << name << ": " << problems[name];
        std::vector<Uuid> want_backups;
        for (std::size_t i = 0; i < uuids.size(); ++i)
            if (!damaged.count(static_cast<int>(i)))
                want_backups.push_back(uuids[i]);
        std::vector<Uuid> got;
        for (const Manifest &m : s.backups)
            got.push_back(m.uuid);
        EXPECT_EQ(got, want_backups);
        EXPECT_EQ(s.highest_seq, 40u);
    }
}

// Sequence numbers stop at the last one rather than wrap to an older number: a store whose
// newest backup holds 999999 takes no more backups, and a directory claiming a number beyond
// range is no backup and moves nothing.
TEST_F(StoreTest, SequenceNumbersNeverWrap)
{
    const Manifest last = *store->find(uuids[2]);
    std::string err;
    auto early = store->begin(BackupKind::full, {}, VOL_LEN, 1048576, {}, "test", false, &err);
    ASSERT_TRUE(early) << err;

    // A backup directory named past the range, its manifest saying so too.
    const fs::path bogus = store->dir() / ("18446744073709551615-" + Uuid::random().hex());
    fs::copy(last.dir, bogus);
    edit_manifest(bogus, [&](json &j) {
        j["seq"] = U64_MAX;
        j["uuid"] = bogus.filename().string().substr(21);
    });
    const Uuid fourth = put_backup(*store, BackupKind::incremental, uuids[2], images[2], {});
    EXPECT_EQ(store->find(fourth)->seq, 4u);
    EXPECT_EQ(store->latest()->uuid, fourth);
    ASSERT_EQ(store->scan().problems.size(), 1u);

    // The newest backup at the last number.
    const Manifest newest = *store->find(fourth);
    edit_manifest(newest.dir, [](json &j) { j["seq"] = MAX_SEQ; });
    fs::rename(newest.dir, store->dir() / ("999999-" + fourth.hex()));
    EXPECT_EQ(store->latest()->uuid, fourth);
    EXPECT_FALSE(store->begin(BackupKind::full, {}, VOL_LEN, 1048576, {}, "test", false, &err));
    EXPECT_NE(err.find("has used its last sequence number 999999"), std::string::npos) << err;

    // A backup begun before is refused at its commit, and leaves nothing.
    Bytes block(BLOCK_SIZE, 0x5a);
    for (std::uint64_t b : early->blocks())
        ASSERT_TRUE(early->add_block(b, block.data()));
    EXPECT_FALSE(early->commit(&err));
    EXPECT_NE(err.find("last sequence number"), std::string::npos) << err;
    EXPECT_EQ(store->list().size(), 4u);
    EXPECT_TRUE(store->scan().partials.empty());
}

// ------------------------------------------------------------------------------------------------
// The lock
// ------------------------------------------------------------------------------------------------

// Holds the store's lock the way another process does (an open file of its own).
struct ForeignLock {
    explicit ForeignLock(const fs::path &store_dir)
        : fd(::open((store_dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        EXPECT_EQ(::pwrite(fd, "4242", 4, 0), 4);
    }
    ~ForeignLock() { release(); }
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int fd;
};

TEST_F(StoreTest, AHeldLockIsWaitedForWithABoundThenNamed)
{
    const BackupStore quick(store->dir(), std::chrono::milliseconds(200));
    std::string err;
    auto w = quick.begin(BackupKind::incremental, uuids[2], VOL_LEN, 1048576, std::vector<std::uint8_t>(3, 0), "test",
                         false, &err);
    ASSERT_TRUE(w) << err;
    {
        ForeignLock other(store->dir());
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(quick.begin(BackupKind::full, {}, VOL_LEN, 1048576, {}, "test", false, &err));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
        EXPECT_NE(err.find("is locked by another process (pid 4242) for more than 200 ms"), std::string::npos) << err;
        EXPECT_FALSE(quick.remove(uuids[2]));
        EXPECT_FALSE(quick.prune(1));
        // A commit cannot place its backup either, and drops it.
        EXPECT_FALSE(w->commit(&err));
        EXPECT_NE(err.find("locked by another process"), std::string::npos) << err;
        // Readers take no lock.
        EXPECT_TRUE(quick.verify().ok);
        EXPECT_EQ(quick.list().size(), 3u);
    }
    EXPECT_TRUE(store->scan().partials.empty());

    // A holder that lets go within the wait: the writer goes on.
    auto other = std::make_unique<ForeignLock>(store->dir());
    bounded_thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        other->release();
    });
    EXPECT_TRUE(store->begin(BackupKind::full, {}, VOL_LEN, 1048576, {}, "test", false, &err)) << err;
    EXPECT_TRUE(releaser.wait_done());
}

// A backup of `img` begun on `store` with every block added, ready to commit (null on failure).
std::unique_ptr<BackupWriter> ready_backup(const BackupStore &store, BackupKind kind, const Uuid &parent, const Bytes &img,
                                           std::uint64_t changed, const std::string &source)
{
    std::vector<std::uint8_t> bm(bitmap_bytes(blocks_of(img.size())));
    bit_set(bm, changed);
    std::string err;
    auto w = store.begin(kind, parent, img.size(), 1048576, bm, source, false, &err);
    EXPECT_TRUE(w) << err;
    Bytes block(BLOCK_SIZE);
    for (std::uint64_t b : w ? w->blocks() : std::vector<std::uint64_t>{}) {
        const std::size_t len = std::min<std::uint64_t>(BLOCK_SIZE, img.size() - b * BLOCK_SIZE);
        std::memcpy(block.data(), img.data() + b * BLOCK_SIZE, len);
        if (!w->add_block(b, block.data()))
            return nullptr;
    }
    return w;
}

// Writers of several volumes at once on one store, each on its own chain, committing at the same
// moment: every backup gets its own number in the order the backups became visible, each chain
// builds on its own volume's backups, and every point restores to its volume's contents.
TEST(StoreConcurrencyTest, WritersOfSeveralVolumesKeepTheirOwnChainsAndDistinctNumbers)
{
    const fs::path tmp = make_temp_dir();
    ASSERT_FALSE(tmp.empty());
    constexpr int VOLUMES = 6, BACKUPS = 8;
    struct Point {
        Uuid uuid;
        Bytes image;
    };
    std::vector<std::vector<Point>> points(VOLUMES);
    std::barrier round(VOLUMES);
    {
        std::vector<std::unique_ptr<bounded_thread>> writers;
        for (int v = 0; v < VOLUMES; ++v) {
            writers.push_back(std::make_unique<bounded_thread>([&, v] {
                const BackupStore store(tmp / "store");
                auto &mine = points[static_cast<std::size_t>(v)];
                Bytes img = base_image();
                const std::string source = "vol" + std::to_string(v);
                for (int b = 0; b < BACKUPS; ++b) {
                    const std::uint64_t block = static_cast<std::uint64_t>(b * 3 + v) % 21;
                    overwrite_block(img, block, static_cast<std::uint8_t>(v * 16 + b));
                    auto w = ready_backup(store, mine.empty() ? BackupKind::full : BackupKind::incremental,
                                          mine.empty() ? Uuid{} : mine.back().uuid, img, block, source);
                    round.arrive_and_wait();   // all commit at once
                    std::string err;
                    EXPECT_TRUE(w && w->commit(&err)) << err;
                    if (w)
                        mine.push_back({w->uuid(), img});
                }
            }));
        }
        for (auto &w : writers)
            EXPECT_TRUE(w->wait_done(std::chrono::milliseconds(60000)));
    }
    const BackupStore store(tmp / "store");
    const std::vector<Manifest> all = store.list();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(VOLUMES * BACKUPS));
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].seq, i + 1);
    std::map<std::string, const Manifest *> by_uuid;
    for (const auto &m : all)
        by_uuid[m.uuid.hex()] = &m;
    for (int v = 0; v < VOLUMES; ++v) {
        const auto &mine = points[static_cast<std::size_t>(v)];
        for (std::size_t b = 0; b < mine.size(); ++b) {
            const Manifest &m = *by_uuid.at(mine[b].uuid.hex());
            EXPECT_EQ(m.source, "vol" + std::to_string(v));
            if (b > 0) {
                EXPECT_EQ(m.parent, mine[b - 1].uuid);
                EXPECT_GT(m.seq, by_uuid.at(mine[b - 1].uuid.hex())->seq);
            }
            const RestoreResult r = store.restore(mine[b].uuid, tmp / "out.img");
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_TRUE(read_file(tmp / "out.img") == mine[b].image) << "volume " << v << " point " << b;
        }
    }
    EXPECT_TRUE(store.verify().ok);
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

// ------------------------------------------------------------------------------------------------
// What interrupted writers leave
// ------------------------------------------------------------------------------------------------

// Waits (bounded) for a byte on fd.
bool byte_within(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, ms) == 1 && ::read(fd, &c, 1) == 1;
}

// A writer in another process that is killed part way (as by SIGKILL): while it lives, its
// partial is left alone and is no fault of the store; once it is dead, the next command under
// the lock removes it and says so.
TEST_F(StoreTest, PartialOfAKilledWriterIsRemovedOnlyOnceItIsDead)
{
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        std::string err;
        auto w = store->begin(BackupKind::full, {}, VOL_LEN, 1048576, {}, "test", false, &err);
        Bytes block(BLOCK_SIZE, 0x33);
        if (w && w->add_block(0, block.data()) && ::write(pipefd[1], "r", 1) == 1)
            ::pause();
        ::_exit(1);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(byte_within(pipefd[0], 20000));
    ASSERT_EQ(store->scan().partials.size(), 1u);
    const std::string partial = store->scan().partials[0];

    // Alive: verify passes and says so; another writer goes on beside it and leaves it.
    const VerifyResult live = store->verify();
    EXPECT_TRUE(live.ok);
    EXPECT_EQ(live.notes, std::vector<std::string>{"backup being written, not checked: " + partial});
    std::string err;
    auto beside = store->begin(BackupKind::full, {}, VOL_LEN, 1048576, {}, "test", false, &err);
    ASSERT_TRUE(beside) << err;
    EXPECT_TRUE(beside->stale_removed().empty());
    beside.reset();
    EXPECT_TRUE(fs::exists(store->dir() / partial));

    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipefd[0]);
    ::close(pipefd[1]);

    const VerifyResult after = store->verify();
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.notes, std::vector<std::string>{"removed an unfinished backup left behind: " + partial});
    EXPECT_FALSE(fs::exists(store->dir() / partial));
    EXPECT_EQ(store->list().size(), 3u);
}

// A partial left by a run before (nobody holds it) goes at the next backup's start, which says so.
TEST_F(StoreTest, NextBackupRemovesWhatAnInterruptedRunLeft)
{
    const fs::path left = store->dir() / (".partial-" + Uuid::random().hex());
    fs::create_directory(left);
    set_file_text(left / "data.zbk", std::string(100000, 'x'));
    std::string err;
    auto w = store->begin(BackupKind::incremental, uuids[2], VOL_LEN, 1048576, std::vector<std::uint8_t>(3, 0), "test",
                          false, &err);
    ASSERT_TRUE(w) << err;
    EXPECT_EQ(w->stale_removed(), std::vector<std::string>{left.filename().string()});
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(w->commit(&err)) << err;
    EXPECT_EQ(store->list().size(), 4u);
}

// ------------------------------------------------------------------------------------------------
// Deletion and prune
// ------------------------------------------------------------------------------------------------

std::vector<Uuid> uuids_of(const std::vector<Manifest> &ms)
{
    std::vector<Uuid> out;
    for (const auto &m : ms)
        out.push_back(m.uuid);
    return out;
}

TEST_F(StoreTest, DeletionKeepsChainsWhole)
{
    RemoveResult r = store->remove(uuids[1]);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("has 1 later backups built on it"), std::string::npos) << r.error;
    EXPECT_EQ(store->list().size(), 3u);
    EXPECT_FALSE(store->remove(Uuid::random()));

    // With its dependants, newest first; what is left is whole.
    r = store->remove(uuids[1], true);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(uuids_of(r.removed), (std::vector<Uuid>{uuids[2], uuids[1]}));
    EXPECT_EQ(uuids_of(store->list()), std::vector<Uuid>{uuids[0]});
    EXPECT_TRUE(store->verify().ok);
    EXPECT_TRUE(store->scan().partials.empty());
    ASSERT_TRUE(store->restore(uuids[0], tmp / "out.img").ok);
    EXPECT_TRUE(read_file(tmp / "out.img") == images[0]);
}

// A backup written on a parent deleted meanwhile is not committed: it would have no chain.
TEST_F(StoreTest, CommitRefusesAParentDeletedMeanwhile)
{
    std::vector<std::uint8_t> bm(bitmap_bytes(21));
    bit_set(bm, 4);
    std::string err;
    auto w = store->begin(BackupKind::incremental, uuids[2], VOL_LEN, 1048576, bm, "test", false, &err);
    ASSERT_TRUE(w) << err;
    ASSERT_TRUE(store->remove(uuids[2]));
    Bytes block(BLOCK_SIZE, 0x44);
    ASSERT_TRUE(w->add_block(4, block.data()));
    EXPECT_FALSE(w->commit(&err));
    EXPECT_NE(err.find("was deleted from the store while the backup was written"), std::string::npos) << err;
    EXPECT_EQ(uuids_of(store->list()), (std::vector<Uuid>{uuids[0], uuids[1]}));
    EXPECT_TRUE(store->scan().partials.empty());
}

// Two volumes in one store: a: full, incr, incr, full, incr; b: full, incr, incr (interleaved).
class PruneTest : public ::testing::TestWithParam<std::pair<std::size_t, std::vector<int>>> {
protected:
    void SetUp() override
    {
        tmp = make_temp_dir();
        ASSERT_FALSE(tmp.empty());
        store = std::make_unique<BackupStore>(tmp / "store");
        const std::vector<std::pair<char, bool>> plan = {{'a', true},  {'b', true},  {'a', false}, {'b', false},
                                                         {'a', false}, {'a', true},  {'b', false}, {'a', false}};
        std::map<char, Bytes> img = {{'a', base_image()}, {'b', base_image()}};
        std::map<char, Uuid> last;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const auto [vol, full] = plan[i];
            overwrite_block(img[vol], i % 21, static_cast<std::uint8_t>(i + 1));
            const Uuid u = put_backup(*store, full ? BackupKind::full : BackupKind::incremental, last[vol], img[vol],
                                      {i % 21}, std::string(1, vol));
            last[vol] = u;
            uuids.push_back(u);
            images.push_back(img[vol]);
        }
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    fs::path tmp;
    std::unique_ptr<BackupStore> store;
    std::vector<Uuid> uuids;   // in store order
    std::vector<Bytes> images;
};

TEST_P(PruneTest, KeepsTheNewestOfEachVolumeWithTheirChains)
{
    const auto &[keep, left] = GetParam();
    const RemoveResult r = store->prune(keep);
    ASSERT_EQ(r.ok, keep > 0) << r.error;
    std::vector<Uuid> want;
    for (int i : left)
        want.push_back(uuids[static_cast<std::size_t>(i)]);
    EXPECT_EQ(uuids_of(store->list()), want);
    for (std::size_t i = 1; i < r.removed.size(); ++i)
        EXPECT_GT(r.removed[i - 1].seq, r.removed[i].seq);
    EXPECT_TRUE(store->verify().ok);
    for (int i : left) {
        const RestoreResult rr = store->restore(uuids[static_cast<std::size_t>(i)], tmp / "out.img");
        ASSERT_TRUE(rr.ok) << rr.error;
        EXPECT_TRUE(read_file(tmp / "out.img") == images[static_cast<std::size_t>(i)]) << "backup " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Keeps, PruneTest,
                         ::testing::Values(std::make_pair(std::size_t{0}, std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}),
                                           std::make_pair(std::size_t{1}, std::vector<int>{1, 3, 5, 6, 7}),
                                           std::make_pair(std::size_t{2}, std::vector<int>{1, 3, 5, 6, 7}),
                                           std::make_pair(std::size_t{3}, std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})));

}  // namespace
}  // namespace agenttest
