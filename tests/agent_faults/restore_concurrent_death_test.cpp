// A live-restore agent killed at a moment chosen at random while the volume's readers and
// writers use it and its sweep runs: its reader threads and maintenance thread stop at once
// wherever they are (a request read and not answered, a command handed over and not answered,
// a journal not applied) and its handle is closed. The users go on; a new agent continues on the
// session left in place and finishes the restore. Every read that succeeded got what the oracle
// held for it (the restored point overlaid with the writes acknowledged before it), a call that
// failed failed with -5 and a failed write left no trace, and the volume ends equal to the oracle.
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "restore_fault_fixture.h"

namespace restorefaults {
namespace {

// Readers and writers of the volume, each holding a block's lock across its call, so that every
// read has one right answer.
class Users {
public:
    Users(kern::dev_t dev, Bytes &oracle, std::uint64_t blocks, std::uint64_t seed) : oracle_(oracle), locks_(blocks)
    {
        for (int i = 0; i < 4; ++i)
            threads_.push_back(std::make_unique<Blocker>([this, dev, seed, i] { run(dev, i % 2 == 1, seed * 7 + i); }));
    }
    ~Users() { stop(); }

    // Asks the users to stop and waits for every one that can: a user whose fetch the dead agent
    // read and never answered waits for it until the restore is released (or for a day), so the
    // stuck ones go on.
    void halt(std::size_t stuck)
    {
        stop_ = true;
        EXPECT_TRUE(eventually([&] { return running() <= stuck; }, 60s))
            << running() << " users go on, of which " << stuck << " wait for a fetch the dead agent took";
    }

    void stop()
    {
        stop_ = true;
        for (auto &t : threads_)
            t->finish_within(60s, "a user of the volume");
        threads_.clear();
    }

    std::uint64_t reads() const { return reads_.load(); }
    std::uint64_t writes() const { return writes_.load(); }
    std::uint64_t failures() const { return failures_.load(); }
    std::uint64_t wrong() const { return wrong_.load(); }
    std::uint64_t other_errors() const { return other_errors_.load(); }

private:
    std::size_t running() const
    {
        std::size_t n = 0;
        for (const auto &t : threads_)
            n += t->done() ? 0 : 1;
        return n;
    }

    void run(kern::dev_t dev, bool writer, std::uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        while (!stop_.load()) {
            std::uint64_t b = rng() % locks_.size();
            if (writer)
                b -= b % 4;   // every fourth block: the rest keeps what the restore put there
            // A user stuck on a fetch the dead agent took holds its block's lock until the
            // restore is released: one asked to stop no longer waits for it.
            std::unique_lock<std::mutex> g(locks_[b], std::try_to_lock);
            for (; !g.owns_lock(); g.try_lock()) {
                if (stop_.load())
                    return;
                std::this_thread::sleep_for(1ms);
            }
            writer ? write(dev, b, rng) : read(dev, b);
        }
    }

    void read(kern::dev_t dev, std::uint64_t b)
    {
        Bytes got(BLOCK_SIZE);
        const int r = testsupport::read_dev(dev, b * zepbmr::SECTORS_PER_BLOCK, got.data(), got.size());
        count(r);
        if (r == 0 && std::memcmp(got.data(), oracle_.data() + b * BLOCK_SIZE, BLOCK_SIZE) != 0)
            ++wrong_;
        else if (r == 0)
            ++reads_;
    }

    void write(kern::dev_t dev, std::uint64_t b, std::mt19937_64 &rng)
    {
        const std::uint64_t offset = b * BLOCK_SIZE + 4096 * (rng() % 16);
        const auto tag = static_cast<std::uint8_t>(rng());
        const int r = testsupport::write_tagged(dev, offset, WRITE_LEN, tag);
        count(r);
        if (r != 0)
            return;
        const Bytes p = testsupport::tag_pattern(WRITE_LEN, tag);
        std::memcpy(oracle_.data() + offset, p.data(), p.size());
        ++writes_;
    }

    void count(int r)
    {
        if (r == ZEP_EIO)
            ++failures_;
        else if (r != 0)
            ++other_errors_;
    }

    Bytes &oracle_;
    std::vector<std::mutex> locks_;
    std::vector<std::unique_ptr<Blocker>> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> reads_{0}, writes_{0}, failures_{0}, wrong_{0}, other_errors_{0};
};

class RestoreConcurrentDeath : public RestoreFaultTest, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    // The dying agent's threads: readers answering fetches from the image and a maintenance
    // thread keeping the sweep going; each stops the moment it is killed, whatever it holds. The
    // agent dies once no more than kill_at blocks are left to restore (seen by its maintenance
    // thread, so that the restore is still in force).
    void start_agent_threads(std::uint64_t kill_at)
    {
        kill_at_ = kill_at;
        for (int i = 0; i < 3; ++i)
            agent.push_back(std::make_unique<Blocker>([this, fd = a_fd.get()] { reader(fd); }));
        agent.push_back(std::make_unique<Blocker>([this, fd = a_fd.get()] { maintenance(fd); }));
    }

    void reader(int fd)
    {
        Bytes msg(zepbmr::ANSWER_SIZE);
        while (!dead.load()) {
            readbuf rq{};
            const long r = kern::sys_read(fd, &rq, sizeof(rq));
            if (dead.load())
                return;
            if (r != static_cast<long>(zepbmr::REQUEST_SIZE))
                continue;
            const Bytes block = image_block(rq.start_pos / BLOCK_SIZE);
            std::memcpy(msg.data(), &rq, sizeof(rq));
            std::memcpy(msg.data() + sizeof(rq), block.data(), BLOCK_SIZE);
            kern::sys_write(fd, msg.data(), msg.size());
        }
    }

    void maintenance(int fd)
    {
        Journal j;
        while (!dead.load()) {
            readbuf cmd{};
            const long r = maintain_begin(fd, 2, j, &cmd);
            if (blocks_left() <= kill_at_)
                dead = true;
            if (dead.load())
                return;
            if (r == 0)
                maintain_end(fd, cmd);
        }
    }

    // Killed: every thread leaves at once (a wait it sleeps in ends with the signal).
    void kill_agent_threads()
    {
        dead = true;
        for (auto &t : agent) {
            EXPECT_TRUE(eventually([&] {
                t->signal(SIGKILL);
                return t->done();
            })) << "a killed agent thread goes on";
        }
        agent.clear();
        a_fd.reset();
    }

    std::uint64_t blocks_left() const
    {
        zepbmr::session *s = session();
        std::uint64_t n = 0;
        zepbmr::zepbitmap_lock(s, 1);
        if (const std::uint8_t *bd = s->core->sess_bitmap_bdchanged.load())
            for (std::uint32_t i = 0; i < bitmap_len(); ++i)
                n += static_cast<std::uint64_t>(__builtin_popcount(bd[i]));
        zepbmr::zepbitmap_lock(s, 0);
        return n;
    }

    // The users' fetches the dead agent read and never answered: nobody can answer them now, and
    // each holds one user until the restore is released.
    std::size_t fetches_taken_by_the_dead() const
    {
        zepbmr::session *s = session();
        std::size_t n = 0;
        zepbmr::zepcache_rwlock(s, 0, 1);
        for (zepbmr::zep_block_unit *u = s->bu_cache_head; u; u = u->next) {
            void *ready = u->data_ready.load();
            if (u->answer.load() == zepbmr::ANSWER_DELIVERED && ready && ready != zepbmr::BU_BACKGROUND)
                ++n;
        }
        zepbmr::zepcache_rwlock(s, 0, 0);
        return n;
    }

    std::atomic<bool> dead{false};
    std::uint64_t kill_at_ = 0;
    std::vector<std::unique_ptr<Blocker>> agent;
};

// A background fetch the agent read and never answered keeps the restore's count of fetches on
// their way up for good, so its sweep never ends the restore (even once the users' reads have
// restored every block): the new agent then stops the users, saves the driver's bitmaps,
// releases the restore and, unless nothing is left to restore, resumes it from the save. A user
// whose own fetch the dead agent took cannot stop before that release, which fails its call with
// -5; the others stop before it.
TEST_P(RestoreConcurrentDeath, UsersGoOnAndANewAgentFinishesTheRestoreExactly)
{
    const std::uint64_t seed = GetParam();
    std::mt19937_64 rng(seed);
    ASSERT_NO_FATAL_FAILURE(take_restore());
    ASSERT_NO_FATAL_FAILURE(read_what_was_saved());
    ASSERT_EQ(set_autorecovery(a_fd.get(), 1), 0);
    const std::uint64_t to_restore = blocks_left();
    const std::uint64_t kill_at = to_restore * (2 + rng() % 7) / 10;   // blocks left when it dies
    Users users(part_dev(VOLUME), oracle, blocks(), seed);
    start_agent_threads(kill_at);
    ASSERT_TRUE(eventually([&] { return dead.load(); }, 60s)) << "the sweep does not go on";
    ASSERT_NO_FATAL_FAILURE(kill_agent_threads());
    EXPECT_EQ(status(), zepbmr::SESS_VOLRESTORE);
    const std::uint64_t left = blocks_left();
    const std::size_t taken = fetches_taken_by_the_dead();
    ASSERT_NO_FATAL_FAILURE(continue_in_place([&] { users.halt(taken); }));
    users.stop();
    EXPECT_GE(users.failures(), taken) << "a user's fetch the dead agent took did not fail";
    if (!finished_in_place) {
        ASSERT_NO_FATAL_FAILURE(resume_from_saved());
    }
    std::cout << "seed " << seed << ": killed with " << left << " of " << to_restore << " blocks left and "
              << taken << " users' fetches unanswered; "
              << users.reads() << " reads and " << users.writes() << " writes checked, " << users.failures()
              << " failed with -5; " << (stalled ? "released and resumed" : "finished in place") << "\n";
    EXPECT_EQ(users.wrong(), 0u) << "reads got other data than the oracle's";
    EXPECT_EQ(users.other_errors(), 0u);
    EXPECT_GT(users.reads() + users.writes(), 0u);
    const Bytes now = capture(VOLUME);
    EXPECT_TRUE(now == oracle) << testsupport::differing_blocks(now, oracle);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RestoreConcurrentDeath, ::testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace restorefaults
