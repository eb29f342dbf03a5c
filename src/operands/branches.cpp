// Branch targets, far pointers, direct offsets, string and masked-store operands.
#include "decoder/decoder_internal.h"

namespace morvanto {

namespace {
// ".+" and the displacement, then the target in parentheses: ".+0x0005 (0x00000107)".
struct BranchText {
    char text[32];
    BranchText(const char* displacement, std::uint32_t target) {
        char* out = text;
        *out++ = '.';
        *out++ = '+';
        while (*displacement != '\0') *out++ = *displacement++;
        *out++ = ' ';
        *out++ = '(';
        const Hex8 targetText(target);
        for (const char* t = targetText.text; *t != '\0';) *out++ = *t++;
        *out++ = ')';
        *out = '\0';
    }
};
}  // namespace

// Reads a signed 8-bit displacement and shows it together with the absolute target, which is
// relative to the byte after the displacement.
void Disassembler::Jb(Instruction& i) {
    // The byte is sign-extended, so 0xFE counts as -2, not 254.
    const auto d = static_cast<std::int8_t>(fetchByte());
    // ipCursor is read after fetchByte, so the target is measured from the end of the
    // displacement.
    const std::uint64_t p = ipCursor;
    if (i.operandSize32) {
        // With 32-bit operand size the displacement shows as a sign-extended 32-bit value. The
        // target is added in 64 bits and then cut to 32.
        const auto rel = static_cast<std::uint32_t>(static_cast<std::int32_t>(d));
        putText(BranchText(Hex8(rel).text,
                           static_cast<std::uint32_t>(codeBase + p + static_cast<std::uint64_t>(static_cast<std::int64_t>(d))))
                    .text);
    } else {
        // 16-bit form, for example with d = -2 and p = 0x0105: rel is 0xFFFE, and (0x0105 +
        // 0xFFFE) truncated to 16 bits gives 0x0103.
        const auto rel = static_cast<std::uint16_t>(d);
        // The cast wraps the target inside the 64 KiB segment before codeBase is added.
        const auto target = static_cast<std::uint16_t>(p + rel);
        putText(BranchText(Hex4(rel).text, static_cast<std::uint32_t>(codeBase + target)).text);
    }
}

// Needs no sign extension, because 16-bit wraparound makes a large word act as a negative one: w =
// 0xFFF0 with ipCursor 0x0020 gives target 0x0010.
void Disassembler::Jw(Instruction&) {
    const std::uint16_t w = fetchWord();
    const auto target = static_cast<std::uint16_t>(ipCursor + w);
    putText(BranchText(Hex4(w).text, static_cast<std::uint32_t>(codeBase + target)).text);
}

// The 32-bit displacement is added unsigned and the sum truncated to 32 bits, so 0xFFFFFFFC acts
// as -4.
void Disassembler::Jd(Instruction&) {
    const std::uint32_t e = fetchDword();
    putText(BranchText(Hex8(e).text, static_cast<std::uint32_t>(codeBase + ipCursor + e)).text);
}

// In the stream the offset comes before the segment, but the operand prints as segment:offset.
void Disassembler::Ap16(Instruction&) {
    const std::uint16_t offset = fetchWord();
    const std::uint16_t segment = fetchWord();
    putText(Hex4(segment).text);
    putChar(':');
    putText(Hex4(offset).digits());
}

// Same layout as Ap16, but with a 32-bit offset read before the 16-bit segment.
void Disassembler::Ap32(Instruction&) {
    const std::uint32_t offset = fetchDword();
    const std::uint16_t segment = fetchWord();
    putText(Hex4(segment).text);
    putChar(':');
    putText(Hex8(offset).digits());
}

// Writes a direct memory offset. Its width follows the address size, not the operand size, and the
// segment is an override or else segmentNames[3].
void Disassembler::printDirectOffset(Instruction& insn, int size) {
    const char* segment = segmentOr(insn, names->segmentNames[3]);
    printSizeKeyword(size);
    putText(segment);
    putChar(':');
    if (insn.addressSize32)
        putText(Hex8(fetchDword()).text);
    else
        putText(Hex4(fetchWord()).text);
}

void Disassembler::Ob(Instruction& i) { printDirectOffset(i, SizeByte); }
void Disassembler::Ow(Instruction& i) { printDirectOffset(i, SizeWord); }
void Disassembler::Od(Instruction& i) { printDirectOffset(i, SizeDword); }

// Prints segment:[reg] in Intel syntax and segment:(reg) otherwise. The register name comes from
// the 32- or 16-bit table according to the address size.
void Disassembler::printStringOperand(const Instruction& insn, int size, const char* segment, int reg) {
    const char* name = insn.addressSize32 ? names->regNames32[reg] : names->regNames16[reg];
    printSizeKeyword(size);
    putText(segment);
    putText(intelSyntax ? ":[" : ":(");
    putText(name);
    putChar(intelSyntax ? ']' : ')');
}

void Disassembler::printDsSi(const Instruction& insn, int size) {
    // Register index 6 in the name tables is used as the source pointer, with an overridable
    // default segment.
    printStringOperand(insn, size, segmentOr(insn, names->segmentNames[3]), 6);
}

void Disassembler::printDsDi(const Instruction& insn, int size) {
    // Register index 7 is used with an overridable default segment, unlike the Y renderers.
    printStringOperand(insn, size, segmentOr(insn, names->segmentNames[3]), 7);
}

void Disassembler::Xb(Instruction& i) { printDsSi(i, SizeByte); }
void Disassembler::Xw(Instruction& i) { printDsSi(i, SizeWord); }
void Disassembler::Xd(Instruction& i) { printDsSi(i, SizeDword); }
// The Y forms always print segmentNames[0] and never consult segmentOr, so a segment override does
// not change them.
void Disassembler::Yb(Instruction& i) { printStringOperand(i, SizeByte, names->segmentNames[0], 7); }
void Disassembler::Yw(Instruction& i) { printStringOperand(i, SizeWord, names->segmentNames[0], 7); }
void Disassembler::Yd(Instruction& i) { printStringOperand(i, SizeDword, names->segmentNames[0], 7); }
void Disassembler::DSrDIq(Instruction& i) { printDsDi(i, SizeQword); }
// The size steps up from SizeXmm by VEX.L.
void Disassembler::DSrDIx(Instruction& i) { printDsDi(i, SizeXmm + i.vexL); }

}  // namespace morvanto
