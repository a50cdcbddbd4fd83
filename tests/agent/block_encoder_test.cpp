// The store's block encoder: blocks come back in the order they were handed in, whichever worker
// finished first, each with the encoding its contents call for and bytes that decode to the block.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string_view>

#include "agent/backup_store.h"
#include "agent/bitmap.h"
#include "agent/block_encoder.h"
#include "tests/support/threads.h"

namespace agenttest {
namespace {

using namespace zepagent;

// Feeds 60 blocks of six rotating kinds through a BlockEncoder, once with one worker and once with
// four, and compares what comes out with a kept copy of each input. make_block builds contents
// that are all zero, hard to compress or easy to compress, and decode turns an encoded block back
// into bytes. The test takes the oldest result whenever the encoder is full, then drains the rest
// at the end.
constexpr std::uint32_t ENC_RAW = 0, ENC_ZSTD = 1, ENC_ZERO = 2;

enum class Kind { zero, random, text, short_text };

std::vector<std::uint8_t> make_block(Kind kind, std::uint64_t seed)
{
    std::mt19937_64 rnd(seed);
    std::vector<std::uint8_t> b(kind == Kind::short_text ? 5000 : BLOCK_SIZE, 0);
    if (kind == Kind::random) {
        for (auto &c : b)
            c = static_cast<std::uint8_t>(rnd());
    } else if (kind != Kind::zero) {
        // Runs of a line of text, each from a random place in it.
        static const std::string_view text = "volume block the agent snapshot queue\n";
        std::size_t at = 0;
        for (auto &c : b) {
            // About one byte in 64 starts a new run, so the text repeats enough to compress
            // without being one fixed cycle.
            if (rnd() % 64 == 0)
                at = rnd() % text.size();
            c = static_cast<std::uint8_t>(text[at++ % text.size()]);
        }
    }
    return b;
}

std::vector<std::uint8_t> decode(const EncodedBlock &e, std::size_t len)
{
    if (e.encoding == ENC_ZERO)
        return std::vector<std::uint8_t>(len, 0);
    if (e.encoding == ENC_RAW)
        return e.payload;
    std::vector<std::uint8_t> out(len);
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), e.payload.data(), e.payload.size());
    // A decompression error yields an empty vector, which cannot equal the block handed in, so the
    // caller's comparison fails without a separate check.
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// The blocks handed in, their kinds in turn, and the check of one taken back.
struct Handed {
    static constexpr Kind kinds[] = {Kind::text, Kind::zero, Kind::random, Kind::text, Kind::short_text, Kind::random};
    static constexpr std::uint32_t want_encoding[] = {ENC_ZSTD, ENC_ZERO, ENC_RAW, ENC_ZSTD, ENC_ZSTD, ENC_RAW};
    std::vector<std::vector<std::uint8_t>> blocks;
    std::size_t taken = 0;

    Handed()
    {
        for (std::uint64_t i = 0; i < 60; ++i)
            blocks.push_back(make_block(kinds[i % 6], i));
    }
    void check(const EncodedBlock &e)
    {
        const std::size_t i = taken++;
        ASSERT_LT(i, blocks.size());
        EXPECT_EQ(e.block, 1000 + i);
        EXPECT_EQ(e.encoding, want_encoding[i % 6]);
        EXPECT_EQ(e.checksum, block_checksum(blocks[i].data(), blocks[i].size()));
        EXPECT_TRUE(decode(e, blocks[i].size()) == blocks[i]) << "block " << e.block;
    }
};

TEST(BlockEncoder, BlocksComeBackInOrderEncodedByTheirContents)
{
    for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        BlockEncoder enc(workers);
        ASSERT_TRUE(enc.ok());
        Handed h;
        auto take_oldest = [&] {
            const EncodedBlock *e = enc.next();
            ASSERT_NE(e, nullptr);
            h.check(*e);
            enc.pop();
        };
        for (std::uint64_t i = 0; i < h.blocks.size(); ++i) {
            if (enc.full())
                take_oldest();
            enc.submit(1000 + i, h.blocks[i].data(), static_cast<std::uint32_t>(h.blocks[i].size()));
        }
        while (enc.in_hand())
            take_oldest();
        enc.finish();
        EXPECT_EQ(enc.next(), nullptr);
        EXPECT_EQ(h.taken, h.blocks.size());
    }
}

// A thread of its own takes the blocks back while the caller hands them in without looking:
// submit waits for room, next() waits for the oldest block and ends once finish() was called.
// The gaps between blocks vary so that a block finds the workers busy, one of them polling for
// it, or all asleep after the poll: none may be left unseen.
TEST(BlockEncoder, ATakerThreadGetsEveryBlockInOrderAndEndsAfterFinish)
{
    const std::chrono::microseconds gaps[] = {std::chrono::microseconds(0), std::chrono::microseconds(20),
                                              std::chrono::microseconds(2000)};
    for (const unsigned workers : {1u, 3u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        BlockEncoder enc(workers);
        ASSERT_TRUE(enc.ok());
        Handed h;
        testsupport::bounded_thread taker([&] {
            while (const EncodedBlock *e = enc.next()) {
                h.check(*e);
                enc.pop();
            }
        });
        for (std::uint64_t i = 0; i < h.blocks.size(); ++i) {
            std::this_thread::sleep_for(gaps[i % std::size(gaps)]);   // the last block after the longest
            enc.submit(1000 + i, h.blocks[i].data(), static_cast<std::uint32_t>(h.blocks[i].size()));
        }
        enc.finish();
        ASSERT_TRUE(taker.finish_within(std::chrono::seconds(30), "the thread taking the blocks back"));
        EXPECT_EQ(h.taken, h.blocks.size());
        EXPECT_EQ(enc.in_hand(), 0u);
    }
}

}  // namespace
}  // namespace agenttest
