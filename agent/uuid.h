// Backup identifiers: 16 random bytes, written as 32 lower-case hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zepagent {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    static std::optional<Uuid> from_hex(const std::string &hex);
    std::string hex() const;
    bool is_zero() const;
    friend bool operator==(const Uuid &, const Uuid &) = default;
};

}  // namespace zepagent
