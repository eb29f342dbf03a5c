// Hexadecimal digits made eight at a time, for the offset columns. Always
// in line: a few instructions each, in every line's path.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace morvanto::output {

// The eight lowercase hexadecimal digits of value as characters, the most
// significant in the lowest byte: the nibbles spread to bytes and turned
// into digits together.
[[gnu::always_inline]] inline std::uint64_t hexText(std::uint32_t value) {
    std::uint64_t x = value;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;  // nibble i in byte i
    const std::uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    x += 0x3030303030303030ull + letters * ('a' - '0' - 10);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    return x;
}

// The last `digits` (1 to 8) of them, moved to the front: one eight-byte
// store writes them (and `8 - digits` bytes after them, to be written over).
[[gnu::always_inline]] inline std::uint64_t hexTextDigits(std::uint32_t value, int digits) {
    return hexText(value) >> (8 * (8 - digits));
}

// The two lowercase hexadecimal digits of each byte value as characters, in
// writing order when stored (the first in the low byte on little-endian
// machines).
inline constexpr std::array<std::uint16_t, 256> hexPairs = [] {
    constexpr char digits[] = "0123456789abcdef";
    constexpr bool little = std::endian::native == std::endian::little;
    std::array<std::uint16_t, 256> pairs{};
    for (unsigned v = 0; v < 256; ++v) {
        const unsigned first = static_cast<unsigned char>(digits[v >> 4]);
        const unsigned second = static_cast<unsigned char>(digits[v & 15]);
        pairs[v] = static_cast<std::uint16_t>(little ? first | (second << 8) : (first << 8) | second);
    }
    return pairs;
}();

// The four digits of the low 16 bits of value, in writing order when stored
// (little-endian machines): two pairs from the table.
[[gnu::always_inline]] inline std::uint32_t hexText4(std::uint32_t value) {
    return hexPairs[(value >> 8) & 0xFF] | (std::uint32_t{hexPairs[value & 0xFF]} << 16);
}

}  // namespace morvanto::output
