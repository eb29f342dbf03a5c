// Definitions shared by the decoder and the operand renderers.
#pragma once

#include <cstdint>
#include <type_traits>

#include "decoder/instruction.h"
#include "morvanto/disassembler.h"
#include "tables/opcode_table.h"

namespace morvanto {

// The register-name tables of one syntax.
struct RegisterNameSet {
    const char* const* regNames16;
    const char* const* regNames8;
    const char* const* regNames32;
    const char* const* regNames64;
    const char* const* segmentNames;
    const char* const* baseIndexNames16;
    const char* const* vectorPrefixNames;
};

extern const RegisterNameSet intelNames;
extern const RegisterNameSet attNames;

namespace detail {
template <class T>
constexpr std::uint64_t formatValue(T v) {
    if constexpr (std::is_pointer_v<T>) return 0;
    else if constexpr (std::is_signed_v<T>) return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    else return static_cast<std::uint64_t>(v);
}
template <class T>
constexpr const char* formatString(T v) {
    if constexpr (std::is_pointer_v<T>) return v;
    else return nullptr;
}
}  // namespace detail

// A number as "0x" and exactly `Digits` lowercase hexadecimal digits: the text
// "0x%02x", "0x%04x" or "0x%08x" gives for a value of that many digits (the
// parameter type keeps wider values out). Written into the text buffer with
// putText; .digits() skips the "0x".
template <int Digits>
struct HexText {
    char text[2 + Digits + 1];
    using Value = std::conditional_t<Digits == 2, std::uint8_t,
                  std::conditional_t<Digits == 4, std::uint16_t, std::uint32_t>>;
    explicit HexText(Value value) {
        static_assert(Digits == 2 || Digits == 4 || Digits == 8);
        text[0] = '0';
        text[1] = 'x';
        for (int i = Digits + 1; i >= 2; --i) {
            text[i] = "0123456789abcdef"[value & 0xF];
            value = static_cast<Value>(value >> 4);
        }
        text[Digits + 2] = '\0';
    }
    const char* digits() const { return text + 2; }
};
using Hex2 = HexText<2>;
using Hex4 = HexText<4>;
using Hex8 = HexText<8>;

// printf-style formatting of the conversions the decoder uses: %s, %d, %x with
// a zero-filled width (%02x, %04x, %08x) and %%; bounded by the text buffer.
template <class... Args>
inline void Disassembler::appendFormat(const char* format, Args... args) {
    const std::uint64_t values[sizeof...(Args) + 1] = {detail::formatValue(args)..., 0};
    const char* const strings[sizeof...(Args) + 1] = {detail::formatString(args)..., nullptr};
    appendFormatPacked(format, values, strings, static_cast<int>(sizeof...(Args)));
}

inline std::uint8_t Disassembler::fetchByte() {
    if (byteCursor >= windowEnd) {
        truncated = true;
        return 0;
    }
    ++ipCursor;
    return *byteCursor++;
}

inline std::uint16_t Disassembler::fetchWord() {
    const std::uint16_t lo = fetchByte();
    return static_cast<std::uint16_t>(lo | (fetchByte() << 8));
}

inline std::uint32_t Disassembler::fetchDword() {
    const std::uint32_t lo = fetchWord();
    return lo | (static_cast<std::uint32_t>(fetchWord()) << 16);
}

inline void Disassembler::putChar(char ch) {
    if (textCursor < textLast) {
        *textCursor++ = ch;
        *textCursor = '\0';
    }
}

inline void Disassembler::putText(const char* s) {
    // Local cursors: a store through char* could alias the members, which
    // would make the compiler reload them for every character.
    char* out = textCursor;
    char* const last = textLast;
    while (*s != '\0' && out < last) *out++ = *s++;
    *out = '\0';
    textCursor = out;
}

}  // namespace morvanto
