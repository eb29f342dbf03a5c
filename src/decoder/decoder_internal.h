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
    while (*s != '\0' && textCursor < textLast) *textCursor++ = *s++;
    *textCursor = '\0';
}

}  // namespace morvanto
