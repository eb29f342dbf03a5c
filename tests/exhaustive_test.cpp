// Exhaustive property test of disassemble16: every first byte x every second
// byte x a few ModRM/SIB/displacement patterns for the next two bytes, under
// each prefix state (none, 66, F2, F3, 66+F3, 67, a segment, VEX and XOP
// payloads), in both syntaxes.
//
// Properties that hold for every encoding:
// - the decode consumes at least one byte and never more than the window;
// - after its prefixes an instruction takes at most 15 bytes, so a 32-byte
//   window never ends inside one;
// - the text is NUL-terminated inside the buffer and not empty;
// - the length does not depend on the syntax;
// - a window that ends right after the instruction gives the same text and length.
//
// Windows and text buffers are heap blocks of exactly their size, so a
// sanitizer build reports any access outside them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "morvanto/disassembler.h"

namespace morvanto::test {
namespace {

struct PrefixState {
    const char* name;
    std::vector<std::uint8_t> bytes;  // everything before the two varied bytes
};

const PrefixState prefixStates[] = {
    {"none", {}},
    {"p66", {0x66}},
    {"pF2", {0xF2}},
    {"pF3", {0xF3}},
    {"p66_F3", {0x66, 0xF3}},
    {"p67", {0x67}},
    {"p66_67_es_lock", {0x66, 0x67, 0x26, 0xF0}},
    {"escape_0F", {0x0F}},
    {"escape_66_0F", {0x66, 0x0F}},
    {"escape_F2_0F", {0xF2, 0x0F}},
    {"escape_F3_0F", {0xF3, 0x0F}},
    // VEX: the varied bytes are the opcode and the ModRM byte.
    {"vex2_L0_pp0", {0xC5, 0xF8}},
    {"vex2_L1_pp1_v3", {0xC5, 0xE5}},
    {"vex3_map1_W1_pp2", {0xC4, 0xE1, 0xFA}},
    {"vex3_map2_pp1", {0xC4, 0xE2, 0x79}},
    {"vex3_map2_L1_pp3", {0xC4, 0xE2, 0x7F}},
    {"vex3_map2_W1_pp0", {0xC4, 0xE2, 0xF8}},
    {"vex3_map3_pp1", {0xC4, 0xE3, 0x79}},
    {"vex3_map3_W1_L1_pp1", {0xC4, 0xE3, 0xFD}},
    {"vex3_bad_map", {0xC4, 0xE7, 0x78}},
    {"vex_after_66", {0x66, 0xC5, 0xF9}},
    // XOP: the varied bytes are the opcode and the ModRM byte.
    {"xop_map8", {0x8F, 0xE8, 0x78}},
    {"xop_map9_W1", {0x8F, 0xE9, 0xF8}},
    {"xop_map10_L1", {0x8F, 0xEA, 0x7C}},
    {"xop_bad_map", {0x8F, 0xEB, 0x78}},
    {"xop_pp1", {0x8F, 0xE8, 0x79}},
};

// Third and fourth bytes: ModRM/SIB/displacement patterns that, depending on
// what the first two bytes are, give SIB with a 32-bit displacement, direct
// addresses, 8- and 16-bit displacements and register forms.
constexpr std::uint8_t thirdFourth[][2] = {
    {0x04, 0x25},  // mod 0 rm 4: SIB base 5 (disp32) / [si] ; 25 as SIB or immediate
    {0x86, 0xFF},  // mod 2 rm 6: [bp+disp16] / [esi+disp32]
    {0x06, 0x34},  // mod 0 rm 6: direct 16-bit address
    {0x44, 0x65},  // mod 1 rm 4: [si+disp8] / SIB with disp8
    {0xC1, 0x9E},  // register form; 9E also a 3DNow! suffix
};

// Bytes after the pattern: immediates, displacements, suffixes.
constexpr std::uint8_t filler[] = {0x80, 0x7F, 0x01, 0xFF, 0x00, 0x10, 0x20, 0x30,
                                   0x40, 0x50, 0x60, 0x70, 0x90, 0xA0, 0xB0, 0xC0,
                                   0xD0, 0xE0, 0xF0, 0x08, 0x18, 0x28, 0x38, 0x48};

constexpr std::size_t windowSize = 32;
constexpr std::size_t textCapacity = 256;

void PrintTo(const PrefixState& s, std::ostream* os) { *os << s.name; }

class ExhaustiveTest : public ::testing::TestWithParam<PrefixState> {};

TEST_P(ExhaustiveTest, EveryTwoByteEncodingStaysInBounds) {
    const PrefixState& state = GetParam();
    const std::size_t prefixLength = state.bytes.size();
    ASSERT_LE(prefixLength + 4 + sizeof filler, windowSize + sizeof filler);

    Disassembler intel;
    Disassembler att;
    att.setSyntaxAtt();
    std::unique_ptr<std::uint8_t[]> window(new std::uint8_t[windowSize]);
    std::unique_ptr<char[]> text(new char[textCapacity]);
    std::unique_ptr<char[]> exactText(new char[textCapacity]);

    int failures = 0;
    auto check = [&](bool ok, const char* what, std::int32_t length, const char* t) {
        if (ok || ++failures > 20) return;
        std::string hex;
        for (std::size_t i = 0; i < windowSize && i < prefixLength + 6; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x ", window[i]);
            hex += b;
        }
        ADD_FAILURE() << what << ": bytes " << hex << "-> length " << length << ", \"" << t << "\"";
    };

    for (const auto& pattern : thirdFourth) {
        // Window: prefix state, b1, b2, pattern, filler.
        std::size_t n = 0;
        for (std::uint8_t b : state.bytes) window[n++] = b;
        const std::size_t at = n;
        n += 2;
        window[n++] = pattern[0];
        window[n++] = pattern[1];
        for (std::size_t i = 0; n < windowSize; ++i) window[n++] = filler[i % sizeof filler];

        for (int b1 = 0; b1 < 256; ++b1) {
            for (int b2 = 0; b2 < 256; ++b2) {
                window[at] = static_cast<std::uint8_t>(b1);
                window[at + 1] = static_cast<std::uint8_t>(b2);

                std::memset(text.get(), 'x', textCapacity);
                const std::int32_t len = intel.disassemble16(0x1000, 0xFFF0, window.get(), windowSize,
                                                             text.get(), textCapacity);
                const bool terminated = std::memchr(text.get(), '\0', textCapacity) != nullptr;
                check(terminated, "intel text not terminated", len, "");
                if (!terminated) continue;
                check(len >= 1 && static_cast<std::size_t>(len) <= windowSize, "intel length out of window", len,
                      text.get());
                if (len < 1 || static_cast<std::size_t>(len) > windowSize) continue;
                check(text[0] != '\0', "empty text", len, text.get());
                check(std::strncmp(text.get(), "(truncated)", 11) != 0, "window ended inside", len, text.get());

                // Prefix bytes of the run and of the state; at most 15 bytes follow them.
                std::size_t prefixes = 0;
                while (prefixes < windowSize) {
                    const std::uint8_t p = window[prefixes];
                    if (p != 0x26 && p != 0x2E && p != 0x36 && p != 0x3E && p != 0x64 && p != 0x65 &&
                        p != 0x66 && p != 0x67 && p != 0xF0 && p != 0xF2 && p != 0xF3)
                        break;
                    ++prefixes;
                }
                check(static_cast<std::size_t>(len) <= prefixes + 15, "longer than 15 bytes after prefixes", len,
                      text.get());

                std::memset(exactText.get(), 'x', textCapacity);
                const std::int32_t attLen = att.disassemble16(0x1000, 0xFFF0, window.get(), windowSize,
                                                              exactText.get(), textCapacity);
                check(std::memchr(exactText.get(), '\0', textCapacity) != nullptr, "at&t text not terminated",
                      attLen, "");
                check(attLen == len, "length differs between syntaxes", attLen, text.get());

                // The same instruction at the very end of the window block.
                std::uint8_t* exact = window.get() + windowSize - len;
                std::uint8_t saved[windowSize];
                std::memcpy(saved, window.get(), windowSize);
                std::memmove(exact, saved, static_cast<std::size_t>(len));
                const std::int32_t exactLen = intel.disassemble16(0x1000, 0xFFF0, exact, static_cast<std::size_t>(len),
                                                                  exactText.get(), textCapacity);
                check(exactLen == len && std::strcmp(exactText.get(), text.get()) == 0,
                      "exact window decodes differently", exactLen, exactText.get());
                std::memcpy(window.get(), saved, windowSize);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Exhaustive, ExhaustiveTest, ::testing::ValuesIn(prefixStates),
                         [](const ::testing::TestParamInfo<PrefixState>& info) { return info.param.name; });

}  // namespace
}  // namespace morvanto::test
