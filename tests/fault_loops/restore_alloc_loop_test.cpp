// One failure at every point of a live restore's life, in turn: the N-th allocation (or the N-th
// copy to or from the agent) fails, for N = 1, 2, ... until the life runs with no failure
// injected. The life: both drivers loaded; the reference agent attaches the lost volume and takes
// the restore of every block; reads and writes of unrestored and restored blocks, one at a time,
// each let settle (the maintenance thread has written what it queued); a save of the bitmaps; the
// snapshot driver tracks the volume; the sweep restores the rest and ends the restore; the
// hand-over to the snapshot driver; a read of the whole volume through its hook; detach; both
// drivers unloaded.
//
// Each run must end (bounded) and leave nothing behind once the drivers are unloaded. A read that
// succeeds returns the oracle's bytes (the backup overlaid with every write that succeeded); a
// write that succeeds is on the disk at once; an operation fails only when a failure was
// injected. A failure that ends the restore (the driver drops it back to SESS_INIT) is seen by the
// agent, and a new agent takes the restore again from the first one's bitmaps; a write that failed
// is written again then. However the faults fall, the volume ends as the oracle, handed over.
#include "fault_injectors.h"
#include "restore_fault_fixture.h"

namespace restorefault {
namespace {

using faulttest::AllocFailure;
using faulttest::fail_each_in_turn;
using faulttest::Injector;
using faulttest::UserCopyFailure;

constexpr std::uint64_t B = BLOCK_SIZE;
constexpr unsigned long MAX_RUNS = 20000;   // far above any life's count: a loop that gets there fails
constexpr auto RUN_LIMIT = 20s;

// What one life showed.
struct Life {
    bool injected = false;
    unsigned restarts = 0;          // restores taken again after one ended in a failure
    unsigned failed_ops = 0;        // reads and writes that failed
    unsigned saves = 0;             // saves that succeeded
    bool handed_over = false;
    std::uint64_t fetches = 0;      // of the clean life: blocks the agents sent
};

// The volume's users, one operation at a time, in this order.
struct Op {
    const char *what;
    bool write;
    std::uint64_t offset;
    std::size_t len;
    std::uint8_t tag;
};
const Op OPS[] = {
    {"read of an unrestored block", false, 1 * B, B, 0},
    {"read of a block fetched for a reader", false, 1 * B, B, 0},
    {"write into an unrestored block", true, 3 * B + 8192, 4096, 0x31},
    {"write across two unrestored blocks", true, 5 * B - 4096, 8192, 0x32},
    {"write into a restored block", true, 1 * B + 4096, 4096, 0x33},
    {"read of a block restored by a write", false, 3 * B, B, 0},
    {"read of the short last block, unrestored", false, 6 * B, 40 * 512, 0},
    {"read across an unrestored and a restored block", false, 0, 2 * B, 0},
};

class RestoreFaultLoop : public RestoreFaultTest {
protected:
    // One user operation; a write that failed is written again once the restore is back in force.
    void run_op(const Op &op, const Injector &fault, Bytes &oracle, std::unique_ptr<LiveRestore> &lr, Life &life)
    {
        SCOPED_TRACE(op.what);
        for (int attempt = 0; attempt < 2 && lr; ++attempt) {
            const int r = op.write ? oracle_write(oracle, op.offset, op.len, op.tag) : checked_read(oracle, op.offset, op.len);
            if (r != 0) {
                ++life.failed_ops;
                EXPECT_TRUE(fault.fired()) << "failed with nothing failing: " << r;
            } else if (op.write) {
                EXPECT_TRUE(on_disk(VOLUME, op.offset, op.len, op.tag)) << "a write that succeeded is not on the disk";
            }
            if (!settled_in_force()) {
                restart(lr);
                ++life.restarts;
            }
            if (r == 0 || !op.write)
                return;
        }
        ADD_FAILURE() << "the write failed again after the restore was taken again";
    }

    void save(LiveRestore &lr, Life &life)
    {
        if (lr.save_now() || lr.save_now())
            ++life.saves;
        else
            ADD_FAILURE() << "two saves in a row failed";
    }

    // The agent's side of the life, with both drivers loaded.
    void restore_life(const Injector &fault, Life &life)
    {
        Bytes oracle = backup_image;
        std::unique_ptr<LiveRestore> lr = take(nullptr);
        for (const Op &op : OPS)
            run_op(op, fault, oracle, lr, life);
        ASSERT_TRUE(lr);
        save(*lr, life);

        ProtectedVolume pv(part_dev(VOLUME), store(), AgentConfig{});
        if (pv.open() != 0) {
            ASSERT_EQ(pv.open(), 0) << "open after a failed one: " << pv.error();
        }
        std::string error;
        if (!lr->track_with(pv, &error)) {
            ASSERT_TRUE(lr->track_with(pv, &error)) << error;
        }
        life.restarts += sweep(lr);
        ASSERT_TRUE(lr);
        life.fetches = lr->stats().fetches;
        EXPECT_EQ(lr->stats().left, 0u);

        life.handed_over = lr->hand_over(&error);
        if (!life.handed_over) {
            EXPECT_TRUE(fault.fired()) << error;
        }
        lr.reset();
        if (const int r = checked_read(oracle, 0, part_bytes(VOLUME)); r != 0) {
            EXPECT_TRUE(fault.fired()) << "the volume failed to read after the hand-over: " << r;
        }
        const Bytes now = capture(VOLUME);
        EXPECT_TRUE(now == oracle) << "the volume is not the oracle: " << testsupport::differing_blocks(now, oracle);
        pv.close(true);
    }

    // The whole life, with the one-shot failure set once the host is at its baseline.
    Life live(Injector &fault, unsigned long n)
    {
        Life life;
        lose_volume(n);
        const host_state before = host_state::now();
        fault.arm(n);
        if (load_both() == 0) {
            restore_life(fault, life);
            unload_both();
        } else {
            EXPECT_TRUE(fault.fired()) << "the drivers failed to load with nothing failing";
        }
        life.injected = fault.fired();
        fault.clear();
        EXPECT_EQ(testsupport::queue_fn(disk->queue()), orig_fn) << "the disk's queue kept a driver's function";
        expect_no_leaks(before, "after both drivers were unloaded");
        return life;
    }

    // Runs the life with the N-th event failing, N = 1, 2, ..., until a life runs with no failure
    // injected; returns that clean life, the failing runs in *runs and the restarts they needed.
    Life loop(Injector &fault, unsigned long *runs, unsigned long *restarts)
    {
        *restarts = 0;
        return fail_each_in_turn<Life>(MAX_RUNS, RUN_LIMIT, [&](unsigned long n) {
            const Life life = live(fault, n);
            *restarts += life.restarts;
            return life;
        }, runs);
    }

    // The clean life did everything the loop means to cover.
    static void expect_full_coverage(const Life &clean)
    {
        EXPECT_FALSE(clean.injected);
        EXPECT_EQ(clean.restarts, 0u);
        EXPECT_EQ(clean.failed_ops, 0u);
        EXPECT_EQ(clean.saves, 1u);
        EXPECT_TRUE(clean.handed_over);
        EXPECT_GE(clean.fetches, BLOCKS);
    }
};

TEST_F(RestoreFaultLoop, EveryAllocationFailsInTurn)
{
    AllocFailure fault;
    unsigned long runs = 0, restarts = 0;
    const Life clean = loop(fault, &runs, &restarts);
    expect_full_coverage(clean);
    std::printf("allocations in one restore life: %lu (restores taken again: %lu)\n", runs, restarts);
}

TEST_F(RestoreFaultLoop, EveryCopyToOrFromTheAgentFailsInTurn)
{
    UserCopyFailure fault;
    unsigned long runs = 0, restarts = 0;
    const Life clean = loop(fault, &runs, &restarts);
    expect_full_coverage(clean);
    std::printf("copies to or from the agent in one restore life: %lu (restores taken again: %lu)\n", runs, restarts);
}

}  // namespace
}  // namespace restorefault
