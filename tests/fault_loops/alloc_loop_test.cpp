// One failure at every point of a protected volume's life, in turn: the N-th allocation (or the
// N-th copy to or from the agent) fails, for N = 1, 2, ... until the life runs with no failure
// injected. The life: load of the driver, install and attach by the agent, a full backup during
// which a writer on another thread changes a block (copy-before-write; the block goes to the
// agent through the data channel and comes back through a data request when the backup reads
// it from the snapshot device), release, writes, an incremental backup, uninstall, unload.
//
// Each run must end (bounded), leave nothing behind once the driver is unloaded, and every backup
// either succeeded and restores exactly to the volume at its snapshot instant, or failed with an
// error and left its store holding only whole backups; right after a failed one, a new backup
// (the failure was one-shot) succeeds, and it is full whenever the failed cycle restarted the
// chain.
#include "fault_fixture.h"
#include "fault_injectors.h"

namespace faulttest {
namespace {

constexpr int PART = 2;                // two whole blocks and a short one
constexpr std::uint64_t SHORT_BLOCK = 2;
constexpr std::size_t SHORT_LEN = 4096;
// The first backup reads blocks 0 and 1 with one read that crosses from one block into the
// other, which the driver serves through its engine (reading each unchanged block into a unit);
// the second reads whole single blocks, which the driver passes straight to the volume.
constexpr std::size_t READ_CHUNK = 2 * BLOCK_SIZE;
constexpr std::uint64_t BLOCKS_BEFORE_THE_CHANGE = 2;
constexpr unsigned long MAX_RUNS = 2000;   // far above any life's count: a loop that gets there fails
constexpr auto RUN_LIMIT = 10s;

// What one life showed.
struct Life {
    bool injected = false;             // the failure happened somewhere
    unsigned backups_ok = 0;
    unsigned backups_failed = 0;
    bool first_full = false;           // with no failure: the first backup was full ...
    bool second_incremental = false;   // ... and the second incremental
    std::uint64_t preserved = 0;       // blocks handed to the agent during the first backup
    std::uint64_t data_requests = 0;   // and asked back
};

// The chain as the checks see it: backups committed so far, and whether the next must be full.
struct Chain {
    std::size_t whole = 0;
    bool must_be_full = true;
};

class FaultLoop : public FaultTest {
protected:
    // A write by the test is never refused by the driver: it either lands or fails for lack of
    // memory in the test's own bio (an injected failure).
    void write_expecting_it_lands(std::uint64_t offset, std::size_t len, std::uint8_t tag)
    {
        const int ret = write_at(PART, offset, len, tag);
        EXPECT_TRUE(ret == 0 || ret == -ENOMEM) << "write at " << offset << ": " << ret;
        if (ret == 0) {
            EXPECT_TRUE(on_disk(PART, offset, len, tag)) << "write at " << offset << " did not reach the disk";
        }
    }

    // During the first backup, once blocks 0 and 1 are copied: a writer thread changes the short
    // block (not yet copied), and the agent takes what the driver preserved before the backup
    // reads the block, so that the read needs a data request.
    void change_short_block_during_backup()
    {
        std::thread writer([&] { write_expecting_it_lands(SHORT_BLOCK * BLOCK_SIZE, SHORT_LEN, 0x21); });
        writer.join();
        EXPECT_TRUE(eventually([&] { return session_units(part_dev(PART)) <= 0; }, 3s))
            << "the agent did not take the preserved block";
    }

    void check_cycle(const BackupReport &r, const Bytes &oracle, const BackupStore &store, Chain &chain,
                     Life &life)
    {
        if (r.ok) {
            ++life.backups_ok;
            ++chain.whole;
            EXPECT_TRUE(restore(store, r.uuid) == oracle) << "backup " << life.backups_ok << " restores wrong";
            if (chain.must_be_full) {
                EXPECT_EQ(r.kind, BackupKind::full) << "incremental backup on a broken chain";
            }
        } else {
            ++life.backups_failed;
            EXPECT_FALSE(r.error.empty()) << "a failed backup reports no error";
        }
        if (r.ok || r.chain_restarted)
            chain.must_be_full = r.chain_restarted;
        expect_whole_backups(store, chain.whole);
    }

    // One backup cycle; when it fails, the next one (nothing fails any more) must succeed.
    BackupReport cycle(ProtectedVolume &v, Chain &chain, Life &life, bool change_during)
    {
        Bytes oracle;
        std::function<void()> during;
        if (change_during)
            during = [this] { change_short_block_during_backup(); };
        BackupReport r = backup_with(v, PART, &oracle, BLOCKS_BEFORE_THE_CHANGE, during);
        check_cycle(r, oracle, v.store(), chain, life);
        if (r.ok)
            return r;
        const BackupReport again = backup_with(v, PART, &oracle);
        EXPECT_TRUE(again.ok) << "the backup after a failed one: " << again.error;
        check_cycle(again, oracle, v.store(), chain, life);
        return r;
    }

    // The agent's side of the life, with the driver loaded.
    void protected_life(const fs::path &store_dir, Life &life)
    {
        AgentConfig cfg;
        cfg.read_chunk = READ_CHUNK;
        ProtectedVolume v(part_dev(PART), BackupStore(store_dir), cfg);
        if (v.open() != 0) {
            EXPECT_FALSE(v.error().empty());
            ASSERT_EQ(v.open(), 0) << "open after a failed one: " << v.error();
        }
        Chain chain;
        const BackupReport first = cycle(v, chain, life, true);
        life.first_full = first.ok && first.kind == BackupKind::full;
        life.preserved = first.preserved_blocks;
        life.data_requests = first.data_requests;

        write_expecting_it_lands(8192, 4096, 0x30);
        write_expecting_it_lands(SHORT_BLOCK * BLOCK_SIZE, SHORT_LEN, 0x32);
        const BackupReport second = cycle(v, chain, life, false);
        life.second_incremental = second.ok && second.kind == BackupKind::incremental;
        v.close(true);
    }

    // The whole life, with the one-shot failure set once the host is at its baseline.
    Life live(Injector &fault, unsigned long n, const fs::path &store_dir)
    {
        Life life;
        const host_state before = host_state::now();
        fault.arm(n);
        if (load() == 0) {
            protected_life(store_dir, life);
            unload();
        } else {
            EXPECT_TRUE(fault.fired()) << "the driver failed to load with nothing failing";
        }
        life.injected = fault.fired();
        fault.clear();
        expect_no_leaks(before, "after the driver was unloaded");
        return life;
    }

    // Runs the life with the N-th event failing, N = 1, 2, ..., until a life runs with no
    // failure injected; returns that clean life and the number of failing runs in *runs.
    Life loop(Injector &fault, unsigned long *runs)
    {
        return fail_each_in_turn<Life>(MAX_RUNS, RUN_LIMIT, [&](unsigned long n) {
            const fs::path store_dir = tmp / ("store-" + std::to_string(n));
            const Life life = live(fault, n, store_dir);
            std::error_code ec;
            fs::remove_all(store_dir, ec);
            return life;
        }, runs);
    }

    // The clean life did everything the loop means to cover.
    static void expect_full_coverage(const Life &clean)
    {
        EXPECT_FALSE(clean.injected);
        EXPECT_EQ(clean.backups_failed, 0u);
        EXPECT_EQ(clean.backups_ok, 2u);
        EXPECT_TRUE(clean.first_full);
        EXPECT_TRUE(clean.second_incremental);
        EXPECT_GE(clean.preserved, 1u) << "no block was preserved during the backup";
        EXPECT_GE(clean.data_requests, 1u) << "no preserved block was asked back from the agent";
    }
};

TEST_F(FaultLoop, EveryAllocationFailsInTurn)
{
    AllocFailure fault;
    unsigned long runs = 0;
    const Life clean = loop(fault, &runs);
    expect_full_coverage(clean);
    RecordProperty("allocations", static_cast<int>(runs));
    std::printf("allocations in one life: %lu\n", runs);
}

TEST_F(FaultLoop, EveryCopyToOrFromTheAgentFailsInTurn)
{
    UserCopyFailure fault;
    unsigned long runs = 0;
    const Life clean = loop(fault, &runs);
    expect_full_coverage(clean);
    RecordProperty("user_copies", static_cast<int>(runs));
    std::printf("copies to or from the agent in one life: %lu\n", runs);
}

}  // namespace
}  // namespace faulttest
