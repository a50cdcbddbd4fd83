// The daemon's commands run as a client's requests: backups (full, then incrementals of the
// tracked writes) restored to files equal to the volume at each backup, the restore's output
// checks, and requests that are refused without anything changing.
#include "tests/zepd/zepd_fixture.h"

namespace zepdtest {
namespace {

using CommandsTest = ZepdTest;

// Random blocks of the volume overwritten through its export, some partially.
void scribble(zepd::Export &e, std::uint64_t seed, int writes)
{
    // A fixed seed gives the same offsets, lengths and data on every run, so a failure can be
    // repeated.
    std::mt19937_64 rng(seed);
    const std::uint64_t len = e.info().bytes;
    for (int i = 0; i < writes; ++i) {
        // The modulo binds first: a random sector number below the volume's sector count, then
        // turned into bytes. The offset is therefore sector-aligned but may lie in the middle of a
        // block, and at least one sector remains after it.
        const std::uint64_t off = rng() % (len / SECTOR) * SECTOR;
        // The length is 1 to 32 times 4096 bytes, so 4096 to 131072, cut short where the volume
        // ends.
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(len - off, (1 + rng() % 32) * 4096));
        const Bytes data = random_bytes(n, rng());
        // A failed ASSERT only returns from this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(e.pwrite(data.data(), n, off, false), 0);
    }
}

TEST_F(CommandsTest, FullThenTrackedIncrementalsRestoreToEachPoint)
{
    auto e = open("sda1");
    ASSERT_TRUE(e);
    std::vector<Bytes> points;
    const char *kinds[] = {"full backup", "incremental backup", "incremental backup"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("backup " + std::to_string(i + 1));
        ASSERT_NO_FATAL_FAILURE(scribble(*e, 300 + static_cast<std::uint64_t>(i), 20));
        // Nothing writes between this read and the backup below, so points[i] is exactly what
        // sequence number i + 1 must restore to.
        points.push_back(read_all(*e));
        const std::string line = backup("sda1");
        // rfind from position 0 can match only at the start of the line, so this is a prefix test.
        EXPECT_EQ(line.rfind(kinds[i], 0), 0u) << line;
        EXPECT_NE(line.find(" of sda1, "), std::string::npos) << line;
        EXPECT_EQ(seq_of(line), static_cast<std::uint64_t>(i + 1)) << line;
        if (i > 0) {
            EXPECT_NE(line.find("tracked"), std::string::npos) << line;
        }
    }
    // The leading space is part of both searches, so the state has to stand as a word of its own.
    // Only sda1 was backed up, so sda2 must still be untracked.
    EXPECT_NE(status_of("sda1").find(" tracking"), std::string::npos) << status_of("sda1");
    EXPECT_NE(status_of("sda2").find(" untracked"), std::string::npos) << status_of("sda2");
    // Restoring starts only after all three backups exist, so a match for seq 1 also shows that
    // the later incrementals left the earlier point intact.
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        SCOPED_TRACE("seq " + std::to_string(seq));
        const Bytes r = restored(seq);
        EXPECT_TRUE(r == points[seq - 1]) << testsupport::differing_blocks(r, points[seq - 1]);
    }
    const CommandResult st = run(R"({"command":"status"})");
    // The space after the number keeps "seq 1 " from matching a longer number such as seq 10.
    EXPECT_NE(st.line_with("seq 1 ").find(" full "), std::string::npos) << st.text;
    EXPECT_NE(st.line_with("seq 3 ").find(" incremental "), std::string::npos) << st.text;
    // A forced full backup after the incrementals.
    const std::string full = backup("sda1", true);
    EXPECT_EQ(full.rfind("full backup", 0), 0u) << full;
    // A forced full backup carries on the numbering instead of starting again at 1.
    EXPECT_EQ(seq_of(full), 4u);
}

// The partition with a short last block backs up and restores whole.
TEST_F(CommandsTest, AShortLastBlockIsBackedUpAndRestored)
{
    auto e = open("sda2");
    ASSERT_TRUE(e);
    ASSERT_NO_FATAL_FAILURE(scribble(*e, 400, 5));
    const Bytes tail = random_bytes(1024, 401);
    // The write ends on the volume's very last byte, so a backup that stopped at the last whole
    // block would lose it.
    ASSERT_EQ(e->pwrite(tail.data(), 1024, P2_LEN * SECTOR - 1024, false), 0);
    const Bytes first = read_all(*e);
    EXPECT_EQ(seq_of(backup("sda2")), 1u);
    const Bytes tail2 = random_bytes(1024, 402);
    // Only these 1024 bytes change between the two backups, so the second restore is right only if
    // the change to the short block was tracked and copied.
    ASSERT_EQ(e->pwrite(tail2.data(), 1024, P2_LEN * SECTOR - 1024, false), 0);
    const Bytes second = read_all(*e);
    EXPECT_EQ(seq_of(backup("sda2")), 2u);
    EXPECT_TRUE(restored(1) == first);
    EXPECT_TRUE(restored(2) == second);
}

TEST_F(CommandsTest, RestoreRefusesUnsafeOutputs)
{
    auto e = open("sda1");
    ASSERT_TRUE(e);
    // The volume is not written again in this test, so this one copy serves for both successful
    // restores at the end.
    const Bytes point = read_all(*e);
    ASSERT_EQ(seq_of(backup("sda1")), 1u);
    const fs::path existing = tmp / "existing.img";
    const Bytes keep = random_bytes(4096, 500);
    write_file(existing, keep);
    fs::create_directory(tmp / "adir");
    // The folder has to exist, or the case that writes into it could be refused merely for a
    // missing parent.
    fs::create_directory(fs::path(config.store) / "sub");
    struct Case {
        const char *what;
        std::string output;
        bool force;
    };
    // Force is set where it must not help: inside the store and on a folder. It is left out for
    // the existing file, because there force does allow the restore, as the end of the test shows.
    const Case cases[] = {
        {"inside the store", (fs::path(config.store) / "out.img").string(), false},
        {"inside a folder of the store", (fs::path(config.store) / "sub" / "out.img").string(), true},
        {"the store by a path through ..", (tmp / "adir" / ".." / "store" / "x.img").string(), true},
        {"an existing file without force", existing.string(), false},
        {"an existing folder with force", (tmp / "adir").string(), true},
        {"a relative path", "relative.img", false},
        {"an empty path", "", false},
    };
    // Directory iteration has no fixed order, so the names are sorted to make two listings
    // comparable. Only names are compared, not contents.
    const auto store_files = [&] {
        std::vector<std::string> names;
        for (const auto &f : fs::recursive_directory_iterator(config.store))
            names.push_back(f.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = store_files();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The paths go into the JSON unescaped, so they must hold no quotes or backslashes. The
        // force field is added only when set, so the other cases also exercise its default.
        const CommandResult r = run(R"({"command":"restore","seq":1,"output":")" + c.output + "\"" +
                                    (c.force ? R"(,"force":true)" : "") + "}");
        EXPECT_EQ(r.status, zepd::EXIT_UNUSABLE) << r.text;
        EXPECT_FALSE(r.errs.empty());
        EXPECT_TRUE(r.outs.empty()) << r.text;
    }
    // An output file left in the store by a refused restore, even a partial one, would show here
    // as an extra name.
    EXPECT_EQ(store_files(), before);
    EXPECT_TRUE(testsupport::read_file(existing) == keep);
    EXPECT_TRUE(fs::is_directory(tmp / "adir"));
    EXPECT_FALSE(fs::exists(tmp / "relative.img"));
    // With force an existing file is replaced by the point.
    const CommandResult forced = run(R"({"command":"restore","seq":1,"force":true,"output":")" + existing.string() + "\"}");
    EXPECT_EQ(forced.status, zepd::EXIT_OK) << forced.text;
    EXPECT_TRUE(testsupport::read_file(existing) == point);
    // By the first digits of the uuid, as status names it.
    const CommandResult st = run(R"({"command":"status"})");
    const std::string line = st.line_with("seq 1 ");
    // "seq 1 " fills positions 0 to 5, so the uuid starts at 6 and its first eight characters end
    // at 13. The length check makes sure they are there before substr takes them.
    ASSERT_GT(line.size(), 14u) << st.text;
    const std::string prefix = line.substr(6, 8);
    const fs::path by_uuid = tmp / "by-uuid.img";
    const CommandResult r = run(R"({"command":"restore","backup":")" + prefix + R"(","output":")" + by_uuid.string() + "\"}");
    EXPECT_EQ(r.status, zepd::EXIT_OK) << r.text;
    EXPECT_TRUE(testsupport::read_file(by_uuid) == point);
}

// Requests that are refused: exit 2 with a line saying why, nothing said on stdout, nothing done.
TEST_F(CommandsTest, BadRequestsAreRefusedAndChangeNothing)
{
    auto e = open("sda1");
    ASSERT_TRUE(e);
    // Seq 1 must exist so that the last case below, a restore without an output, is refused for
    // the missing output and not for a missing backup.
    ASSERT_EQ(seq_of(backup("sda1")), 1u);
    const Bytes volume = read_all(*e);
    const std::string out = (tmp / "out.img").string();
    // The cases go from text that is no JSON object, through unknown keys, wrong types, numbers
    // out of range and hold combined with count, to unknown commands, volumes and backups and
    // missing fields. Every case with an output names the same file, so one check after the loop
    // covers them all.
    const std::string cases[] = {
        "not json",
        "",
        "[1, 2]",
        R"("status")",
        "42",
        R"({"command":"status","colour":"red"})",
        R"({"command":7})",
        R"({"command":"backup","volume":"sda1","full":"yes"})",
        R"({"command":"backup","volume":1})",
        R"({"command":"backup","volume":"sda1","hold":1})",
        R"({"command":"restore","seq":"1","output":")" + out + "\"}",
        R"({"command":"backup","volume":"sda1","count":0})",
        R"({"command":"backup","volume":"sda1","count":1000001})",
        R"({"command":"backup","volume":"sda1","count":-3})",
        R"({"command":"backup","volume":"sda1","interval":-1})",
        R"({"command":"backup","volume":"sda1","interval":86401})",
        R"({"command":"backup","volume":"sda1","hold":true,"hold_seconds":0})",
        R"({"command":"backup","volume":"sda1","hold":true,"hold_seconds":86401})",
        R"({"command":"restore","seq":-1,"output":")" + out + "\"}",
        R"({"command":"backup","volume":"sda1","hold":true,"count":2})",
        R"({"command":"frobnicate"})",
        R"({})",
        R"({"command":"backup","volume":"sdz9"})",
        R"({"command":"backup"})",
        R"({"command":"release","volume":"sda7"})",
        R"({"command":"live-restore","volume":"nope","seq":1})",
        R"({"command":"restore","backup":"xyz","output":")" + out + "\"}",
        R"({"command":"restore","backup":"ABCD","output":")" + out + "\"}",
        R"({"command":"restore","backup":"0-1","output":")" + out + "\"}",
        R"({"command":"restore","seq":99,"output":")" + out + "\"}",
        R"({"command":"live-restore","volume":"sda1","seq":99})",
        R"({"command":"restore","seq":1})",
    };
    const CommandResult status_before = run(R"({"command":"status"})");
    for (const std::string &c : cases) {
        SCOPED_TRACE(c);
        const CommandResult r = run(c);
        EXPECT_EQ(r.status, zepd::EXIT_UNUSABLE) << r.text;
        EXPECT_FALSE(r.errs.empty()) << r.text;
        for (const auto &l : r.errs) {
            EXPECT_NE(l, "");
        }
        EXPECT_TRUE(r.outs.empty()) << r.text;
    }
    const CommandResult status_after = run(R"({"command":"status"})");
    // A request that made a backup after all would add a line to the status.
    EXPECT_EQ(status_after.outs, status_before.outs);
    EXPECT_FALSE(fs::exists(out));
    // The live-restore cases name a volume as their target, so its contents are compared too.
    const Bytes now = read_all(*e);
    EXPECT_TRUE(now == volume);
}

// A number beyond what the request's field holds is out of range, not wrapped into range.
TEST_F(CommandsTest, NumbersBeyondTheFieldsRangeAreRefused)
{
    auto e = open("sda1");
    ASSERT_TRUE(e);
    ASSERT_EQ(seq_of(backup("sda1")), 1u);
    const std::string out = (tmp / "out.img").string();
    // 4294967297 is 2^32 + 1, which becomes 1 when cut to 32 bits. In each of these fields 1 would
    // be acceptable: seq 1 was just made, and a count of 1 or a hold of 1 second is in range. A
    // wrapped value would thus be carried out instead of refused.
    const std::string cases[] = {
        R"({"command":"restore","seq":4294967297,"output":")" + out + "\"}",
        R"({"command":"backup","volume":"sda1","count":4294967297})",
        R"({"command":"backup","volume":"sda1","hold":true,"hold_seconds":4294967297})",
    };
    for (const std::string &c : cases) {
        SCOPED_TRACE(c);
        const CommandResult r = run(c);
        EXPECT_EQ(r.status, zepd::EXIT_UNUSABLE) << r.text;
        EXPECT_TRUE(r.outs.empty()) << r.text;
        // If a hold was taken despite the expectation, it is released here so that it does not
        // outlast the case.
        if (r.line_with("held as") != "")
            run(R"({"command":"release","volume":"sda1"})");
    }
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace zepdtest
