// Block bitmaps as the driver lays them out: block k is bit k % 8 of byte k / 8, least
// significant bit first.
#pragma once

#include <cstdint>
#include <vector>

namespace zepagent {

inline constexpr std::uint64_t BLOCK_SIZE = 65536;

inline std::uint64_t blocks_of(std::uint64_t volume_bytes) { return (volume_bytes + BLOCK_SIZE - 1) / BLOCK_SIZE; }
inline std::uint64_t bitmap_bytes(std::uint64_t blocks) { return (blocks + 7) / 8; }

inline bool bit_test(const std::vector<std::uint8_t> &bm, std::uint64_t k)
{
    return k / 8 < bm.size() && ((bm[k / 8] >> (k % 8)) & 1);
}
inline void bit_set(std::vector<std::uint8_t> &bm, std::uint64_t k)
{
    if (k / 8 >= bm.size())
        bm.resize(k / 8 + 1);
    bm[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
}

// Bits set among the first `blocks` blocks.
inline std::uint64_t bit_count(const std::vector<std::uint8_t> &bm, std::uint64_t blocks)
{
    std::uint64_t n = 0;
    for (std::uint64_t k = 0; k < blocks; ++k)
        n += bit_test(bm, k);
    return n;
}

// The indices of the set bits among the first `blocks` blocks, in order.
inline std::vector<std::uint64_t> bit_list(const std::vector<std::uint8_t> &bm, std::uint64_t blocks)
{
    std::vector<std::uint64_t> out;
    for (std::uint64_t k = 0; k < blocks; ++k)
        if (bit_test(bm, k))
            out.push_back(k);
    return out;
}

}  // namespace zepagent
