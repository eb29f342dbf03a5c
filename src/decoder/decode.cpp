// One decode: prefix scan, VEX/XOP prefixes, dispatch walk, ModRM, text assembly.
#include <bit>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decoder/decoder_internal.h"

namespace morvanto {

template <class... Args>
void Disassembler::printDiagnostic(const char* format, Args... args) {
    if constexpr (sizeof...(Args) == 0)
        std::fputs(format, stdout);
    else
        std::printf(format, args...);
    std::fflush(stdout);
}

namespace {

bool hasModrmFlag(std::uint32_t opcode) {
    if (opcode < 0x100) return OneByteMap.modrm[opcode];
    if (opcode < 0x200) return TwoByteMap.modrm[opcode - 0x100];
    return true;
}

const OpcodeTableEntry& mainSlot(std::uint32_t opcode, bool o32) {
    const MainMapHalf& half = opcode < 0x100 ? OneByteMap : TwoByteMap;
    return (o32 ? half.o32 : half.o16)[opcode & 0xFF];
}

const DispatchTable<256>* const vexMaps[3] = {&VexMap1, &VexMap2, &VexMap3};
const DispatchTable<256>* const xopMaps[3] = {&XopMap8, &XopMap9, &XopMap10};

// Writes a mnemonic and its blank at `out`, never past `last` (kept for the
// NUL); returns the new end, at the NUL. With room for the whole field it is
// one fixed-size copy of the array (no loop whose end depends on the name).
char* writeMnemonic(char* out, char* last, const char (&name)[mnemonicCapacity]) {
    if (last - out < static_cast<std::ptrdiff_t>(mnemonicCapacity)) {
        for (const char* s = name; *s != '\0' && out < last;) *out++ = *s++;
        if (out < last) *out++ = ' ';
        *out = '\0';
        return out;
    }
    std::memcpy(out, name, mnemonicCapacity);
#if defined(__SSE2__)
    // The NUL among the first 16 characters, found with one compare.
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name));
    const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, _mm_setzero_si128())));
    out += zeros != 0 ? std::countr_zero(zeros) : 16 + std::strlen(name + 16);
#else
    out += std::strlen(name);
#endif
    out[0] = ' ';
    out[1] = '\0';
    return out + 1;
}

// The W bit (bit 7) of a three-byte VEX or an XOP payload: 64-bit operands.
void applyW(Instruction& insn, std::uint8_t payload) {
    if (payload & 0x80) {
        insn.operandSize64 = 1;
        insn.operandSize32 = 1;
        insn.vexW = 1;
    }
}

// vvvv (inverted, reduced to 0-7) and L of a VEX or XOP payload; returns its
// pp field, which replaces the mandatory-prefix selector.
unsigned applyPayload(Instruction& insn, std::uint8_t payload) {
    insn.vexRegister = static_cast<std::uint8_t>((15 - ((payload >> 3) & 0x0F)) & 7);
    insn.vexL = (payload >> 2) & 1;
    return payload & 3;
}

bool isConditionalJump(std::uint32_t opcode) {
    return (opcode >= 0x70 && opcode <= 0x7F) || (opcode >= 0x180 && opcode <= 0x18F);
}

}  // namespace

Instruction Disassembler::decodeInstruction(std::uint64_t base, std::uint64_t ip,
                                            const std::uint8_t* window, char* text) {
    codeBase = base;
    byteCursor = window;
    ipCursor = ip;
    textCursor = text;
    *textCursor = '\0';
    memoryRenderer = nullptr;

    Instruction insn;
    unsigned ssePrefix = 0;
    unsigned prefixCount = 1;

    // Prefix scan.
    insn.opcode = fetchByte();
    for (;;) {
        const std::uint8_t b = static_cast<std::uint8_t>(insn.opcode);
        if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E) {
            insn.segmentOverride = (b >> 3) & 3;
        } else if (b == 0x64 || b == 0x65) {
            insn.segmentOverride = b & 0x0F;
        } else if (b == 0x66) {
            insn.operandSize32 = 1;
            if (ssePrefix == 0) ssePrefix = 1;
        } else if (b == 0x67) {
            insn.addressSize32 = 1;
        } else if (b == 0xF2) {
            ssePrefix = 3;
        } else if (b == 0xF3) {
            ssePrefix = 2;
        } else if (b != 0xF0) {
            break;
        }
        ++prefixCount;
        insn.opcode = fetchByte();
    }

    // 0F escape.
    if (insn.opcode == 0x0F) insn.opcode = 0x100 + fetchByte();

    // VEX and XOP prefixes.
    const OpcodeTableEntry* slot = &mainSlot(insn.opcode, insn.operandSize32 != 0);
    std::uint8_t next = 0;
    const bool hasNext = peekByte(next);
    if ((insn.opcode == 0xC4 || insn.opcode == 0xC5) && hasNext && (next & 0xC0) == 0xC0) {
        if (ssePrefix != 0) putText("(bad vex+sse prefix) ");
        insn.vexStatus = 1;
        const std::uint8_t p1 = fetchByte();
        std::uint32_t map = 1;
        std::uint8_t payload = p1;
        if (insn.opcode == 0xC4) {
            map = p1 & 0x1F;
            if (map < 1 || map > 3) insn.vexStatus = -1;
            payload = fetchByte();
            applyW(insn, payload);
        }
        ssePrefix = applyPayload(insn, payload);
        insn.opcode = (map << 8) + fetchByte();
        slot = (insn.opcode >= 0x100 && insn.opcode <= 0x3FF)
                   ? &vexMaps[(insn.opcode >> 8) - 1]->slots[insn.opcode & 0xFF]
                   : &InvalidSlot;
    } else if (insn.opcode == 0x8F && hasNext && (next & 0xC8) == 0xC8) {
        if (ssePrefix != 0) putText("(bad xop+sse prefix) ");
        insn.xopStatus = 1;
        const std::uint8_t p1 = fetchByte();
        const std::uint32_t map = p1 & 0x1F;
        if (map < 8 || map > 10) insn.xopStatus = -1;
        const std::uint8_t payload = fetchByte();
        applyW(insn, payload);
        ssePrefix = applyPayload(insn, payload);
        insn.opcode = ((map - 8) << 8) + fetchByte();
        slot = (insn.opcode < 0x300 && ssePrefix == 0)
                   ? &xopMaps[insn.opcode >> 8]->slots[insn.opcode & 0xFF]
                   : &InvalidSlot;
    }

    // ModRM decision, third opcode byte, ModRM/SIB/displacement.
    if (insn.opcode >= 0x200 || hasModrmFlag(insn.opcode) || insn.xopStatus > 0) {
        if (slot->kind == TableKind::ThreeByte) slot = &slot->table[fetchByte()];
        decodeModrm(insn);
    }

    // Walk the sub-tables to the record.
    const OpcodeInfo* info = nullptr;
    bool stringOp = false;
    while (info == nullptr) {
        switch (slot->kind) {
        case TableKind::Final:
            info = slot->info;
            break;
        case TableKind::ByReg:
            slot = &slot->table[insn.modrmReg];
            break;
        case TableKind::ByMod:
            slot = &slot->table[insn.modrmMod == 3 ? 0 : 1];
            break;
        case TableKind::X87:
            slot = insn.modrmMod == 3
                       ? &X87RegisterTable.slots[((insn.opcode - 0xD8) & 7) * 64 + (insn.modrm & 0x3F)]
                       : &slot->table[insn.modrmReg];
            break;
        case TableKind::Suffix3DNow:
            slot = &slot->table[fetchByte()];
            break;
        case TableKind::BySsePrefix:
            slot = &slot->table[ssePrefix];
            break;
        case TableKind::Need66:
            info = ssePrefix == 1 ? slot->info : &InvalidRecord;
            break;
        case TableKind::NeedF2:
            info = ssePrefix == 3 ? slot->info : &InvalidRecord;
            break;
        case TableKind::NeedF3:
            info = ssePrefix == 2 ? slot->info : &InvalidRecord;
            break;
        case TableKind::NeedNoPrefix:
            info = ssePrefix == 0 ? slot->info : &InvalidRecord;
            break;
        case TableKind::NoneOr66:
            slot = ssePrefix <= 1 ? &slot->table[ssePrefix] : &InvalidSlot;
            break;
        case TableKind::StringOp:
            info = slot->info;
            stringOp = true;
            break;
        case TableKind::ByRm:
            slot = &slot->table[insn.modrmRm];
            break;
        case TableKind::ByOperandSize:
            slot = &slot->table[insn.operandSize64 ? 2 : insn.operandSize32];
            if (ssePrefix == 1) ssePrefix = 0;
            break;
        case TableKind::ByVexW:
            slot = &slot->table[insn.vexW];
            break;
        case TableKind::ByVexL:
            slot = &slot->table[insn.vexL];
            break;
        default:  // ThreeByte anywhere but the starting slot, or an unknown kind
            printDiagnostic("Internal disassembler error - unknown attribute !\n");
            insn = Instruction{};
            return insn;  // the one returned object: built in place in the caller
        }
    }

    // Records chosen outside the tables.
    if (insn.vexStatus == 0 && insn.xopStatus == 0) {
        if (insn.opcode == 0xE3 && insn.addressSize32) info = &JecxzRecord;
        if (insn.opcode == 0x90) info = ssePrefix == 2 ? &PauseRecord : &NopRecord;
    }

    // Prefix words and branch hint.
    const MainMapHalf& main = OneByteMap;
    const OpcodeTableEntry* repeatTable = insn.operandSize32 ? main.o32 : main.o16;
    std::uint8_t hint = 0;
    for (unsigned i = 0; i + 1 < prefixCount; ++i) {
        const std::uint8_t b = window[i];
        if (b == 0xF0) putText("lock ");
        if (insn.vexStatus != 0 || insn.xopStatus != 0) continue;
        if ((b == 0xF2 || b == 0xF3) && stringOp) {
            putText(repeatTable[b].info->intelName);
            putChar(' ');
        }
        if ((b == 0x2E || b == 0x3E) && isConditionalJump(insn.opcode)) hint = b;
    }

    // Mnemonic and operands.
    if (intelSyntax)
        printOperandsIntel(insn, *info);
    else
        printOperandsAtt(insn, *info);

    if (hint == 0x2E) putText(", not taken");
    if (hint == 0x3E) putText(", taken");
    if (insn.vexStatus < 0)
        putText(" (bad vex)");
    else if (insn.xopStatus < 0)
        putText(" (bad xop)");

    insn.length = static_cast<std::uint32_t>(byteCursor - window);
    return insn;
}

bool Disassembler::peekByte(std::uint8_t& value) const {
    if (byteCursor >= windowEnd) return false;
    value = *byteCursor;
    return true;
}

void Disassembler::printOperandsIntel(Instruction& insn, const OpcodeInfo& info) {
    textCursor = writeMnemonic(textCursor, textLast, info.intelName);
    for (int i = 0; i < 4 && info.operands[i] != OperandRenderer::None; ++i) {
        if (i > 0) putText(", ");
        render(info.operands[i], insn);
    }
}

void Disassembler::printOperandsAtt(Instruction& insn, const OpcodeInfo& info) {
    textCursor = writeMnemonic(textCursor, textLast, info.attName);
    for (int i = 3; i > 0; --i) {
        if (info.operands[i] == OperandRenderer::None) continue;
        render(info.operands[i], insn);
        putText(", ");
    }
    if (info.operands[0] != OperandRenderer::None) render(info.operands[0], insn);
}

void Disassembler::decodeModrm(Instruction& insn) {
    const std::uint8_t m = fetchByte();
    insn.modrm = m;
    insn.modrmMod = m >> 6;
    insn.modrmReg = (m >> 3) & 7;
    insn.modrmRm = m & 7;
    if ((insn.opcode & ~3u) == 0x120) {  // moves to and from control and debug registers
        insn.modrmMod = 3;
        return;
    }
    if (insn.modrmMod == 3) return;

    if (!insn.addressSize32) {
        memoryRenderer = insn.modrmMod == 0 ? &Disassembler::mem16Mod0 : &Disassembler::mem16Mod12;
        if (insn.modrmMod == 0) {
            if (insn.modrmRm == 6) insn.displacement = fetchWord();
        } else if (insn.modrmMod == 1) {
            insn.displacement = static_cast<std::uint16_t>(static_cast<std::int8_t>(fetchByte()));
        } else {
            insn.displacement = fetchWord();
        }
        return;
    }

    bool dword = insn.modrmMod == 2;
    if (insn.modrmRm == 4) {
        const std::uint8_t s = fetchByte();
        insn.sib = s;
        insn.sibScale = s >> 6;
        insn.sibIndex = (s >> 3) & 7;
        insn.sibBase = s & 7;
        memoryRenderer = insn.modrmMod == 0 ? &Disassembler::mem32SibMod0 : &Disassembler::mem32SibMod12;
        if (insn.modrmMod == 0 && insn.sibBase == 5) dword = true;
    } else {
        memoryRenderer = insn.modrmMod == 0 ? &Disassembler::mem32Mod0 : &Disassembler::mem32Mod12;
        if (insn.modrmMod == 0 && insn.modrmRm == 5) dword = true;
    }
    if (insn.modrmMod == 1)
        insn.displacement = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(fetchByte())));
    else if (dword)
        insn.displacement = fetchDword();
}

}  // namespace morvanto
