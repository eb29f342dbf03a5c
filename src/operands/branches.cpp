// Branch targets, far pointers, direct offsets, string and masked-store operands.
#include "decoder/decoder_internal.h"

namespace morvanto {

void Disassembler::Jb(Instruction& i) {
    const auto d = static_cast<std::int8_t>(fetchByte());
    const std::uint64_t p = ipCursor;
    if (i.operandSize32) {
        const auto rel = static_cast<std::uint32_t>(static_cast<std::int32_t>(d));
        appendFormat(".+0x%08x%s", rel, "");
        appendFormat(" (0x%08x)", static_cast<std::uint32_t>(codeBase + p + static_cast<std::uint64_t>(static_cast<std::int64_t>(d))));
    } else {
        const auto rel = static_cast<std::uint16_t>(d);
        const auto target = static_cast<std::uint16_t>(p + rel);
        appendFormat(".+0x%04x%s", rel, "");
        appendFormat(" (0x%08x)", static_cast<std::uint32_t>(codeBase + target));
    }
}

void Disassembler::Jw(Instruction&) {
    const std::uint16_t w = fetchWord();
    const auto target = static_cast<std::uint16_t>(ipCursor + w);
    appendFormat(".+0x%04x%s", w, "");
    appendFormat(" (0x%08x)", static_cast<std::uint32_t>(codeBase + target));
}

void Disassembler::Jd(Instruction&) {
    const std::uint32_t e = fetchDword();
    appendFormat(".+0x%08x%s", e, "");
    appendFormat(" (0x%08x)", static_cast<std::uint32_t>(codeBase + ipCursor + e));
}

void Disassembler::Ap16(Instruction&) {
    const std::uint16_t offset = fetchWord();
    const std::uint16_t segment = fetchWord();
    appendFormat("0x%04x:%04x", segment, offset);
}

void Disassembler::Ap32(Instruction&) {
    const std::uint32_t offset = fetchDword();
    const std::uint16_t segment = fetchWord();
    appendFormat("0x%04x:%08x", segment, offset);
}

void Disassembler::printDirectOffset(Instruction& insn, int size) {
    const char* segment = segmentOr(insn, names->segmentNames[3]);
    printSizeKeyword(size);
    if (insn.addressSize32)
        appendFormat("%s:0x%08x", segment, fetchDword());
    else
        appendFormat("%s:0x%04x", segment, fetchWord());
}

void Disassembler::Ob(Instruction& i) { printDirectOffset(i, SizeByte); }
void Disassembler::Ow(Instruction& i) { printDirectOffset(i, SizeWord); }
void Disassembler::Od(Instruction& i) { printDirectOffset(i, SizeDword); }

void Disassembler::printStringOperand(const Instruction& insn, int size, const char* segment, int reg) {
    const char* name = insn.addressSize32 ? names->regNames32[reg] : names->regNames16[reg];
    printSizeKeyword(size);
    appendFormat(intelSyntax ? "%s:[%s]" : "%s:(%s)", segment, name);
}

void Disassembler::printDsSi(const Instruction& insn, int size) {
    printStringOperand(insn, size, segmentOr(insn, names->segmentNames[3]), 6);
}

void Disassembler::printDsDi(const Instruction& insn, int size) {
    printStringOperand(insn, size, segmentOr(insn, names->segmentNames[3]), 7);
}

void Disassembler::Xb(Instruction& i) { printDsSi(i, SizeByte); }
void Disassembler::Xw(Instruction& i) { printDsSi(i, SizeWord); }
void Disassembler::Xd(Instruction& i) { printDsSi(i, SizeDword); }
void Disassembler::Yb(Instruction& i) { printStringOperand(i, SizeByte, names->segmentNames[0], 7); }
void Disassembler::Yw(Instruction& i) { printStringOperand(i, SizeWord, names->segmentNames[0], 7); }
void Disassembler::Yd(Instruction& i) { printStringOperand(i, SizeDword, names->segmentNames[0], 7); }
void Disassembler::DSrDIq(Instruction& i) { printDsDi(i, SizeQword); }
void Disassembler::DSrDIx(Instruction& i) { printDsDi(i, SizeXmm + i.vexL); }

}  // namespace morvanto
