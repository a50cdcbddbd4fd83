/*
 * Makes, parses, prints and tests 16-byte identifiers; from_hex takes either letter case while hex
 * writes lower case, so a string that is parsed and printed again may differ from its input.
 */
#include "uuid.h"

#include <random>

namespace zepagent {

Uuid Uuid::random()
{
    static thread_local std::random_device rd;
    Uuid u;
    for (std::size_t i = 0; i < u.bytes.size(); i += 4) {
        const std::uint32_t v = rd();
        // The low byte goes first: 0x11223344 is stored as 44 33 22 11.
        for (std::size_t k = 0; k < 4; ++k)
            u.bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    if (u.is_zero())   // all-zero means "no backup" to the driver
        u.bytes[0] = 1;
    return u;
}

std::optional<Uuid> Uuid::from_hex(const std::string &hex)
{
    // Two digits per byte and nothing else, so a 36-character form with hyphens gives nullopt.
    if (hex.size() != 32)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        // Tested before the shift, since -1 would otherwise merge into the byte.
        if (hi < 0 || lo < 0)
            return std::nullopt;
        u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return u;
}

std::string Uuid::hex() const
{
    static const char digits[] = "0123456789abcdef";
    std::string s(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        s[2 * i] = digits[bytes[i] >> 4];
        s[2 * i + 1] = digits[bytes[i] & 15];
    }
    return s;
}

bool Uuid::is_zero() const
{
    for (auto b : bytes)
        if (b)
            return false;
    return true;
}

}  // namespace zepagent
