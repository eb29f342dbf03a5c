// Memory operands: size keyword, segment and address in the form of the syntax.
#include <cstring>

#include "decoder/decoder_internal.h"

namespace morvanto {

namespace {
// Each keyword in a zero-filled 16-character array with its length, so that
// it is written with one fixed-size copy.
struct SizeKeyword {
    // Zero-filled to 16 bytes, so the whole array can be copied and the cursor moved by `length`.
    char text[16];
    std::uint8_t length;
};
// Indexed by the size code masked to 4 bits, so the vector-index flag falls away. For example,
// 0x87 gives 7, "xmmword ptr ". Codes 0, 5 and 9 to 15 write nothing.
constexpr SizeKeyword sizeKeywords[16] = {
    {"", 0}, {"byte ptr ", 9}, {"word ptr ", 9}, {"dword ptr ", 10}, {"qword ptr ", 10}, {"", 0},
    {"tbyte ptr ", 10}, {"xmmword ptr ", 12}, {"ymmword ptr ", 12}, {"", 0}, {"", 0}, {"", 0},
    {"", 0}, {"", 0}, {"", 0}, {"", 0}};
// Evaluated at compile time: each stored length must equal its string's length, or the cursor
// would not land on the copied zeros.
constexpr bool lengthsMatch() {
    for (const SizeKeyword& k : sizeKeywords) {
        std::size_t n = 0;
        while (k.text[n] != '\0') ++n;
        if (n != k.length) return false;
    }
    return true;
}
static_assert(lengthsMatch(), "size keyword lengths");
}  // namespace

void Disassembler::printSizeKeyword(int size) {
    // AT&T syntax writes no size keyword.
    if (!intelSyntax) return;
    const SizeKeyword& keyword = sizeKeywords[size & 0x0F];
    // The fast path needs room for all 16 bytes before textLast. It copies the padding zeros too,
    // then moves the cursor by the keyword's length: "dword ptr " moves it 10.
    if (textLast - textCursor >= static_cast<std::ptrdiff_t>(sizeof keyword.text)) {
        std::memcpy(textCursor, keyword.text, sizeof keyword.text);
        textCursor += keyword.length;
        *textCursor = '\0';
    } else {
        putText(keyword.text);
    }
}

const char* Disassembler::segmentOr(const Instruction& insn, const char* fallback) const {
    return insn.segmentOverride == 0xFF ? fallback : names->segmentNames[insn.segmentOverride & 7];
}

void Disassembler::printMemory16(int size, const char* segment, const char* baseIndex,
                                 std::uint16_t displacement, bool hasDisplacement) {
    printSizeKeyword(size);
    // The segment and base-and-index texts are register names (at most 7
    // characters), so the operand (at most 21 characters) is composed here
    // without a check per character and written with one bounded copy.
    char operand[32];
    char* out = operand;
    const auto name = [&out](const char* text) {
        while (*text != '\0') *out++ = *text++;
    };
    const auto hex4 = [&out](std::uint16_t value) {
        const Hex4 digits(value);
        std::memcpy(out, digits.text, 6);
        out += 6;
    };
    name(segment);
    *out++ = ':';
    // A null base-and-index is the direct address: only the segment and the displacement are
    // written.
    if (baseIndex == nullptr) {
        hex4(displacement);
    } else if (!hasDisplacement || displacement == 0) {
        *out++ = intelSyntax ? '[' : '(';
        name(baseIndex);
        name(intelSyntax ? "]" : ",1)");
    } else if (intelSyntax) {
        *out++ = '[';
        name(baseIndex);
        *out++ = '+';
        hex4(displacement);
        *out++ = ']';
    } else {
        hex4(displacement);
        *out++ = '(';
        name(baseIndex);
        name(",1)");
    }
    *out = '\0';
    putText(operand);
}

// The first half of defaultSegment16 serves mod 0; rm 6 is a direct address with no registers.
void Disassembler::mem16Mod0(const Instruction& insn, int size) {
    const char* segment = segmentOr(insn, defaultSegment16[insn.modrmRm]);
    const std::uint16_t disp = static_cast<std::uint16_t>(insn.displacement);
    printMemory16(size, segment, insn.modrmRm == 6 ? nullptr : names->baseIndexNames16[insn.modrmRm],
                  disp, false);
}

// The second half serves mod 1 and 2, where rm 6 is bp and defaults to ss. The displacement is cut
// to 16 bits.
void Disassembler::mem16Mod12(const Instruction& insn, int size) {
    const char* segment = segmentOr(insn, defaultSegment16[8 + insn.modrmRm]);
    printMemory16(size, segment, names->baseIndexNames16[insn.modrmRm],
                  static_cast<std::uint16_t>(insn.displacement), true);
}

void Disassembler::printMemory32(const Instruction& insn, int size, const char* segment,
                                 const char* base, bool hasIndex, std::uint32_t displacement) {
    printSizeKeyword(size);
    putText(segment);
    putChar(':');

    // The index: a general register, or for a vector index (VSIB) the vector
    // register of the SIB index field.
    char vectorIndex[8];
    const char* index = nullptr;
    unsigned factor = 1;
    if (hasIndex) {
        if (size & SizeVectorIndex) {
            char* out = vectorIndex;
            // vexL selects the xmm or ymm prefix, so it has to be 0 or 1. The index field supplies
            // the digit 0 to 7.
            for (const char* prefix = names->vectorPrefixNames[insn.vexL]; *prefix != '\0';) *out++ = *prefix++;
            *out++ = static_cast<char>('0' + insn.sibIndex);
            *out = '\0';
            index = vectorIndex;
        } else {
            index = names->regNames32[insn.sibIndex];
        }
        // The scale field gives the factor as a shift: scale 3 gives 8.
        factor = 1u << insn.sibScale;
    }

    // With no base and no index, the displacement alone is written, without brackets.
    if (base == nullptr && !hasIndex) {
        putText(Hex8(displacement).text);
        return;
    }
    if (intelSyntax) {
        putChar('[');
        if (base != nullptr) putText(base);
        if (hasIndex) {
            if (base != nullptr) putChar('+');
            putText(index);
            // Intel omits a factor of 1, while AT&T always writes it. Scale 2 gives
            // "ds:[eax+ecx*4]" and "%ds:(%eax,%ecx,4)".
            if (factor != 1) appendFormat("*%d", factor);
        }
        // A zero displacement is left out in both syntaxes.
        if (displacement != 0) {
            putChar('+');
            putText(Hex8(displacement).text);
        }
        putChar(']');
    } else {
        if (displacement != 0) putText(Hex8(displacement).text);
        putChar('(');
        if (base != nullptr) putText(base);
        if (hasIndex) appendFormat(",%s,%d", index, factor);
        putChar(')');
    }
}

void Disassembler::mem32Mod0(const Instruction& insn, int size) {
    // The default segment here is ds for every rm; rm 5 has no base, only the displacement.
    const char* segment = segmentOr(insn, names->segmentNames[3]);
    const char* base = insn.modrmRm == 5 ? nullptr : names->regNames32[insn.modrmRm];
    printMemory32(insn, size, segment, base, false, insn.displacement);
}

void Disassembler::mem32Mod12(const Instruction& insn, int size) {
    // ebp as a base with a displacement defaults to ss.
    const char* segment = segmentOr(insn, defaultSegment32Disp[insn.modrmRm]);
    printMemory32(insn, size, segment, names->regNames32[insn.modrmRm], false, insn.displacement);
}

void Disassembler::mem32SibMod0(const Instruction& insn, int size) {
    const char* segment = segmentOr(insn, defaultSegment32Mod0[insn.sibBase]);
    const char* base = insn.sibBase == 5 ? nullptr : names->regNames32[insn.sibBase];
    // Index field 4 means no index, except with a vector index, where 4 is a real vector register.
    const bool hasIndex = insn.sibIndex != 4 || (size & SizeVectorIndex);
    printMemory32(insn, size, segment, base, hasIndex, insn.displacement);
}

void Disassembler::mem32SibMod12(const Instruction& insn, int size) {
    // Here base 5 is ebp, which defaults to ss; under mod 0 it meant no base.
    const char* segment = segmentOr(insn, defaultSegment32Disp[insn.sibBase]);
    const bool hasIndex = insn.sibIndex != 4 || (size & SizeVectorIndex);
    printMemory32(insn, size, segment, names->regNames32[insn.sibBase], hasIndex, insn.displacement);
}

}  // namespace morvanto
