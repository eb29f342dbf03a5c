// The Disassembler object: syntax switches and degenerate buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "morvanto/disassembler.h"

namespace morvanto {
namespace {

// Copies the bytes into a zeroed 16-byte window, so any byte past the listed ones reads as zero.
// It decodes at address 0 and returns only the text; the length that disassemble16 returns is
// dropped.
std::string decode(Disassembler& d, std::initializer_list<std::uint8_t> bytes) {
    std::uint8_t window[16] = {};
    std::copy(bytes.begin(), bytes.end(), window);
    char text[256];
    d.disassemble16(0, 0, window, sizeof window, text, sizeof text);
    return text;
}

// Default segments follow the syntax however often it is switched.
TEST(Disassembler, SyntaxSwitchesRebuildDefaultSegments) {
    Disassembler d;
    EXPECT_TRUE(d.isIntelSyntax());
    // The displacement byte 0xFE is shown widened to 16 bits as 0xfffe. A bp-based address carries
    // ss as its default segment.
    EXPECT_EQ(decode(d, {0x8B, 0x46, 0xFE}), "mov ax, word ptr ss:[bp+0xfffe]");
    d.setSyntaxAtt();
    EXPECT_FALSE(d.isIntelSyntax());
    EXPECT_EQ(decode(d, {0x8B, 0x46, 0xFE}), "movw %ss:0xfffe(%bp,1), %ax");
    // The 0x67 prefix switches to 32-bit addressing. The ebp base still defaults to ss, and the
    // displacement prints as eight digits.
    EXPECT_EQ(decode(d, {0x67, 0x8B, 0x45, 0x08}), "movw %ss:0x00000008(%ebp), %ax");
    d.setSyntaxIntel();
    // After switching back to Intel syntax, bx takes ds and esp takes ss, so both default segments
    // follow the current syntax.
    EXPECT_EQ(decode(d, {0x8B, 0x07}), "mov ax, word ptr ds:[bx]");
    EXPECT_EQ(decode(d, {0x67, 0x8B, 0x04, 0x24}), "mov ax, word ptr ss:[esp]");
}

TEST(Disassembler, EmptyWindowOrBufferDecodesNothing) {
    Disassembler d;
    const std::uint8_t nop = 0x90;
    char text[8] = "xxxxxxx";
    // A zero-length window returns 0 and still writes an empty string.
    EXPECT_EQ(d.disassemble16(0, 0, &nop, 0, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(d.disassemble16(0, 0, nullptr, 1, text, sizeof text), 0);
    std::memset(text, 'x', sizeof text);
    // Capacity 0 returns 0 and leaves the buffer untouched, which the 'x' fill shows.
    EXPECT_EQ(d.disassemble16(0, 0, &nop, 1, text, 0), 0);
    EXPECT_EQ(text[0], 'x');  // a zero-capacity buffer is not written at all
    // With room only for the terminator, the nop is still consumed and reported as length 1, but
    // the text is empty.
    EXPECT_EQ(d.disassemble16(0, 0, &nop, 1, text, 1), 1);
    EXPECT_STREQ(text, "");
}

}  // namespace
}  // namespace morvanto
