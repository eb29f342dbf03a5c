// One decode: prefix scan, VEX/XOP prefixes, dispatch walk, ModRM, operands,
// all into the caller's record. Every piece of state lives on the stack.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "decoder/decoder_internal.h"

namespace morvanto {
namespace {

constexpr std::uint8_t regAX = 0, regCX = 1, regDX = 2, regBX = 3, regSP = 4, regBP = 5, regSI = 6, regDI = 7;
constexpr std::uint8_t noReg = 0xFF;

// Base and index of the 16-bit memory forms, by ModRM.rm (rm 6 with mod 0 is
// a bare displacement), and of the V30MZ's register forms of lea, les, lds
// and the far call and jump.
constexpr std::uint8_t base16[8] = {regBX, regBX, regBP, regBP, noReg, noReg, regBP, regBX};
constexpr std::uint8_t index16[8] = {regSI, regDI, regSI, regDI, regSI, regDI, noReg, noReg};
constexpr std::uint8_t v30PairBase[8] = {regBX, regBX, regBP, regBP, regSI, regDI, regBP, regBX};
constexpr std::uint8_t v30PairIndex[8] = {regAX, regCX, regDX, regBX, regSP, regBP, regSI, regDI};

// The bytes of the window. Past the opcode byte at most 13 bytes are read
// (8F XOP with ModRM, SIB, a 32-bit displacement and a 32-bit immediate), so
// while tailBound bytes remain after it the reads need no bound check. Where
// fewer remain (a window shorter than tailBound + 1 bytes, or prefixes that
// run near its end) the rest is copied into a zero-filled buffer of
// 2 * tailBound bytes and read there: a read past the end gives 0 as a
// checked one did, and the encoding is truncated when the cursor ends past
// the end of the bytes. The prefix scan reads with a check. Addresses are
// kept as numbers so that the offsets stay those in the window after a copy.
constexpr std::size_t tailBound = 16;

struct Cursor {
    const std::uint8_t* p;
    std::uintptr_t start;  // address of the window's first byte (as it would lie beside a copy)
    std::uintptr_t end;    // and of the end of its bytes

    static std::uintptr_t address(const std::uint8_t* q) { return reinterpret_cast<std::uintptr_t>(q); }

    bool atEnd() const { return address(p) >= end; }
    std::uint8_t byte() { return *p++; }
    std::uint16_t word() {
        const std::uint16_t value = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
        p += 2;
        return value;
    }
    std::uint32_t dword() {
        const std::uint32_t value = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                                    (std::uint32_t{p[3]} << 24);
        p += 4;
        return value;
    }
    std::uint8_t peek() const { return *p; }
    std::uint32_t offset() const { return static_cast<std::uint32_t>(address(p) - start); }

    // With fewer than `bound` bytes left (p not past the end), continues on a
    // copy of them in `tail` (2 * tailBound bytes; p may already lie in it).
    [[gnu::always_inline]] inline void copyTail(std::uint8_t* tail) {
        const std::uintptr_t left = end - address(p);
        std::uint8_t bytes[tailBound] = {};
        for (std::uintptr_t i = 0; i < left && i < tailBound; ++i) bytes[i] = p[i];
        std::memset(tail, 0, 2 * tailBound);
        std::memcpy(tail, bytes, tailBound);
        start = address(tail) - (address(p) - start);
        end = address(tail) + left;
        p = tail;
    }
    bool pastEnd() const { return address(p) > end; }
};

// What the prefixes, VEX/XOP payload and ModRM/SIB bytes say. The ModRM
// fields are set by decodeModrm and read only by the notations that need a
// ModRM byte, which the maps give only to rows that have one (they start at
// zero all the same, which the compiler cannot prove unneeded). A decode
// starts it with startState: field by field, so that the compiler joins the
// stores (a value-initialised State is zeroed whole first, about 20
// instructions a decode more).
struct State {
    Cursor in;
    std::uint64_t codeBase;
    std::uint64_t eip;
    bool addr32;
    bool op32;
    bool op64;
    std::uint8_t segmentOverride;
    std::uint8_t vexRegister;
    std::uint8_t vexL;
    std::uint8_t vexW;
    std::uint8_t immediates;
    unsigned modrm, mod, reg, rm;
    unsigned sibScale, sibIndex, sibBase;
    bool sib;
    std::uint8_t displacementSize;
    std::uint32_t displacement;
};

[[gnu::always_inline]] inline void startState(State& s, const std::uint8_t* window, std::size_t windowSize,
                                              std::uint64_t codeBase, std::uint64_t eip) {
    s.in.p = window;
    s.in.start = Cursor::address(window);
    s.in.end = Cursor::address(window) + windowSize;
    s.codeBase = codeBase;
    s.eip = eip;
    s.addr32 = false;
    s.op32 = false;
    s.op64 = false;
    s.segmentOverride = 0xFF;
    s.vexRegister = 0;
    s.vexL = 0;
    s.vexW = 0;
    s.immediates = 0;
    s.modrm = 0;
    s.mod = 0;
    s.reg = 0;
    s.rm = 0;
    s.sibScale = 0;
    s.sibIndex = 0;
    s.sibBase = 0;
    s.sib = false;
    s.displacementSize = 0;
    s.displacement = 0;
}

// What a byte is at the start of an instruction on each CPU: a one-byte
// opcode, the 0F escape, a byte that may start a VEX or XOP prefix, or a
// prefix (the classes from SegmentPrefix on). The V30MZ has neither escape
// nor VEX: there 0F, C4, C5 and 8F are one-byte opcodes.
enum LeadClass : std::uint8_t { OneByteLead, EscapeLead, VexXopLead, SegmentPrefix, LockPrefix, RepnePrefix,
                                RepPrefix, FsGsPrefix, OperandSizePrefix, AddressSizePrefix };
struct LeadTable {
    std::uint8_t x86[256];
    std::uint8_t v30[256];
    constexpr LeadTable() : x86{}, v30{} {
        for (int b : {0x26, 0x2E, 0x36, 0x3E}) x86[b] = v30[b] = SegmentPrefix;
        x86[0xF0] = v30[0xF0] = LockPrefix;
        x86[0xF2] = v30[0xF2] = RepnePrefix;
        x86[0xF3] = v30[0xF3] = RepPrefix;
        x86[0x64] = x86[0x65] = FsGsPrefix;
        x86[0x66] = OperandSizePrefix;
        x86[0x67] = AddressSizePrefix;
        x86[0x0F] = EscapeLead;
        x86[0xC4] = x86[0xC5] = x86[0x8F] = VexXopLead;
    }
};
constexpr LeadTable leadTable;

bool isConditionalJump(std::uint32_t opcode) {
    return (opcode >= 0x70 && opcode <= 0x7F) || (opcode >= 0x180 && opcode <= 0x18F);
}

// Inlined into both decode paths (the plain one is the hot one).
// use: the opcode's ModrmUse (not NoModrm).
[[gnu::always_inline]] inline void decodeModrm(State& s, Instruction& insn, unsigned use) {
    insn.hasModrm = true;
    insn.modrmOffset = s.in.offset();
    s.sib = false;
    s.displacementSize = 0;
    s.displacement = 0;
    const std::uint8_t m = s.in.byte();
    s.modrm = m;
    s.mod = m >> 6;
    s.reg = (m >> 3) & 7;
    s.rm = m & 7;
    if (use == ModrmRegisterForm) {
        s.mod = 3;
        return;
    }
    if (s.mod == 3) return;

    const std::uint32_t at = s.in.offset();
    if (!s.addr32) {
        if (s.mod == 0) {
            if (s.rm == 6) {
                s.displacement = s.in.word();
                s.displacementSize = 2;
            }
        } else if (s.mod == 1) {
            s.displacement = static_cast<std::uint16_t>(static_cast<std::int8_t>(s.in.byte()));
            s.displacementSize = 1;
        } else {
            s.displacement = s.in.word();
            s.displacementSize = 2;
        }
    } else {
        bool dword = s.mod == 2;
        std::uint32_t dispAt = at;
        if (s.rm == 4) {
            const std::uint8_t b = s.in.byte();
            s.sib = true;
            s.sibScale = b >> 6;
            s.sibIndex = (b >> 3) & 7;
            s.sibBase = b & 7;
            if (s.mod == 0 && s.sibBase == 5) dword = true;
            dispAt = at + 1;
        } else if (s.mod == 0 && s.rm == 5) {
            dword = true;
        }
        if (s.mod == 1) {
            s.displacement = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(s.in.byte())));
            s.displacementSize = 1;
        } else if (dword) {
            s.displacement = s.in.dword();
            s.displacementSize = 4;
        }
        if (s.displacementSize != 0) insn.displacementOffset = dispAt;
        return;
    }
    if (s.displacementSize != 0) insn.displacementOffset = at;
}

Register makeReg(RegisterClass cls, std::uint8_t number) { return Register{cls, number}; }

// The 16-bit memory forms as whole operands, by ModRM.rm (8: the bare
// displacement of rm 6 with mod 0), before the size, the displacement and
// a segment override are put in.
constexpr MemoryOperand makeMemory16(unsigned rm) {
    MemoryOperand m{};
    m.segment = SegDS;
    m.addressSize = 2;
    m.base = Register{RegisterClass::None, 0};
    m.index = Register{RegisterClass::None, 0};
    m.scale = 1;
    if (rm < 8) {
        if (base16[rm] != noReg) m.base = Register{RegisterClass::Gpr16, base16[rm]};
        if (index16[rm] != noReg) m.index = Register{RegisterClass::Gpr16, index16[rm]};
        if (base16[rm] == regBP) m.segment = SegSS;
    }
    return m;
}
constexpr MemoryOperand memory16[9] = {makeMemory16(0), makeMemory16(1), makeMemory16(2),
                                       makeMemory16(3), makeMemory16(4), makeMemory16(5),
                                       makeMemory16(6), makeMemory16(7), makeMemory16(8)};

// The memory operand of a ModRM byte (mod 0-2); vectorIndex: the SIB index
// names a vector register.
void modrmMemory(const State& s, MemoryOperand& m, bool vectorIndex) {
    if (!s.addr32) {
        m = memory16[s.mod == 0 && s.rm == 6 ? 8 : s.rm];
        m.displacementSize = s.displacementSize;
        m.displacement = s.displacement;
        if (s.segmentOverride != 0xFF) {
            m.segmentOverride = true;
            m.segment = s.segmentOverride;
        }
        return;
    }
    m.stringForm = false;
    m.segmentOverride = s.segmentOverride != 0xFF;
    m.displacementSize = s.displacementSize;
    m.displacement = s.displacement;
    m.scale = 1;
    m.base = makeReg(RegisterClass::None, 0);
    m.index = makeReg(RegisterClass::None, 0);
    std::uint8_t segment = SegDS;
    m.addressSize = 4;
    if (!s.sib) {
        if (!(s.mod == 0 && s.rm == 5)) {
            m.base = makeReg(RegisterClass::Gpr32, s.rm);
            if (s.mod != 0 && (s.rm == regSP || s.rm == regBP)) segment = SegSS;
        }
    } else {
        if (!(s.mod == 0 && s.sibBase == 5)) {
            m.base = makeReg(RegisterClass::Gpr32, s.sibBase);
            if (s.sibBase == regSP || (s.mod != 0 && s.sibBase == regBP)) segment = SegSS;
        }
        if (vectorIndex)
            m.index = makeReg(s.vexL ? RegisterClass::Ymm : RegisterClass::Xmm, s.sibIndex);
        else if (s.sibIndex != 4)
            m.index = makeReg(RegisterClass::Gpr32, s.sibIndex);
        m.scale = static_cast<std::uint8_t>(1u << s.sibScale);
    }
    m.segment = m.segmentOverride ? s.segmentOverride : segment;
}

[[gnu::always_inline]] inline std::uint8_t memorySize(const NotationTraits& traits, const State& s) {
    if (traits.value == sizeByL) return s.vexL ? 32 : 16;
    if ((traits.flags & ByW) && s.op64 && traits.value == 4) return 8;
    return traits.value;
}

[[gnu::always_inline]] inline RegisterClass registerClass(const NotationTraits& traits, const State& s) {
    if ((traits.flags & ByW) && s.op64 && traits.cls == RegisterClass::Gpr32) return RegisterClass::Gpr64;
    if ((traits.flags & ByL) && s.vexL && traits.cls == RegisterClass::Xmm) return RegisterClass::Ymm;
    return traits.cls;
}

void stringMemory(const State& s, MemoryOperand& m, std::uint8_t segment, bool overridable, std::uint8_t reg,
                  std::uint8_t size) {
    m.stringForm = true;
    m.segmentOverride = overridable && s.segmentOverride != 0xFF;
    m.segment = m.segmentOverride ? s.segmentOverride : segment;
    m.addressSize = s.addr32 ? 4 : 2;
    m.base = makeReg(s.addr32 ? RegisterClass::Gpr32 : RegisterClass::Gpr16, reg);
    m.index = makeReg(RegisterClass::None, 0);
    m.scale = 1;
    m.size = size;
    m.displacementSize = 0;
    m.displacement = 0;
}

void noteImmediate(State& s, Instruction& insn, std::uint32_t at, std::uint8_t size) {
    if (s.immediates < 2) {
        insn.immediateOffset[s.immediates] = at;
        insn.immediateSize[s.immediates] = size;
    }
    ++s.immediates;
}

void setImmediate(Operand& op, std::uint64_t value, std::uint8_t size, std::uint8_t width, bool isSigned) {
    op.kind = OperandKind::Immediate;
    op.imm.value = value;
    op.imm.size = size;
    op.imm.width = width;
    op.imm.isSigned = isSigned;
}

// Decodes operand notation N, the record's operand I, into insn.operands[I]
// (enter: I and I + 1, and the count one more than its notations; aam/aad
// without the base they leave unwritten: the count I). Made for each notation
// and place, the traits and the place constant: what the notation does not
// use folds away and the operand is reached at a fixed offset.
template <OperandRenderer N, int I>
[[gnu::always_inline]] inline void decodeOperandAs(State& s, Instruction& insn) {
    constexpr const NotationTraits& traits = notationTraits(N);
    Operand& op = insn.operands[I];
    switch (traits.source) {
    case OperandSource::None:  // ends the list before it is reached
        return;
    case OperandSource::Fixed:
        op.kind = OperandKind::Register;
        op.reg = makeReg(traits.cls, traits.value);
        return;
    case OperandSource::OpcodeReg:
        op.kind = OperandKind::Register;
        op.reg = makeReg(traits.cls, insn.opcode & 7);
        return;
    case OperandSource::ModrmReg:
        op.kind = OperandKind::Register;
        op.reg = makeReg(registerClass(traits, s), (traits.flags & SegmentMod4) ? (s.reg & 3) : s.reg);
        return;
    case OperandSource::ModrmRm:
        op.kind = OperandKind::Register;
        op.reg = makeReg(registerClass(traits, s), s.rm);
        return;
    case OperandSource::Vvvv:
        op.kind = OperandKind::Register;
        op.reg = makeReg(registerClass(traits, s), s.vexRegister & 7);
        return;
    case OperandSource::RegOrMem:
        if (s.mod == 3) {
            op.kind = OperandKind::Register;
            op.reg = makeReg(registerClass(traits, s), s.rm);
            return;
        }
        op.kind = OperandKind::Memory;
        modrmMemory(s, op.mem, (traits.flags & VectorIndex) != 0);
        op.mem.size = memorySize(traits, s);
        return;
    case OperandSource::MemOnly:
        if (s.mod == 3) {
            if (traits.flags & V30Pairs) {
                op.kind = OperandKind::Memory;
                MemoryOperand& m = op.mem;
                m.stringForm = false;
                m.addressSize = 2;
                m.base = makeReg(RegisterClass::Gpr16, v30PairBase[s.rm]);
                m.index = makeReg(RegisterClass::Gpr16, v30PairIndex[s.rm]);
                m.scale = 1;
                m.size = traits.value;
                m.displacementSize = 0;
                m.displacement = 0;
                m.segmentOverride = s.segmentOverride != 0xFF;
                m.segment = m.segmentOverride ? s.segmentOverride
                                              : static_cast<std::uint8_t>(v30PairBase[s.rm] == regBP ? SegSS : SegDS);
                return;
            }
            op.kind = OperandKind::Invalid;
            insn.status = DecodeStatus::Undefined;
            return;
        }
        op.kind = OperandKind::Memory;
        modrmMemory(s, op.mem, (traits.flags & VectorIndex) != 0);
        op.mem.size = memorySize(traits, s);
        return;
    case OperandSource::ImmOne:
        setImmediate(op, 1, 0, 1, false);
        return;
    case OperandSource::EscOpcode:
        setImmediate(op, ((insn.opcode & 7u) << 3) | s.reg, 0, 1, false);
        return;
    case OperandSource::Imm: {
        const std::uint32_t at = s.in.offset();
        std::uint64_t value = traits.value == 1 ? s.in.byte() : traits.value == 2 ? s.in.word() : s.in.dword();
        noteImmediate(s, insn, at, traits.value);
        setImmediate(op, value, traits.value, traits.value, false);
        return;
    }
    case OperandSource::ImmSx: {
        const std::uint32_t at = s.in.offset();
        const auto b = static_cast<std::int8_t>(s.in.byte());
        noteImmediate(s, insn, at, 1);
        const std::uint64_t value = traits.value == 2 ? static_cast<std::uint16_t>(b)
                                                    : static_cast<std::uint32_t>(static_cast<std::int32_t>(b));
        setImmediate(op, value, 1, traits.value, true);
        return;
    }
    case OperandSource::ImmPair: {
        std::uint32_t at = s.in.offset();
        const std::uint16_t frame = s.in.word();
        noteImmediate(s, insn, at, 2);
        setImmediate(op, frame, 2, 2, false);
        at = s.in.offset();
        const std::uint8_t level = s.in.byte();
        noteImmediate(s, insn, at, 1);
        if constexpr (I + 1 < maxOperands) {  // the last notation of its record
            setImmediate(insn.operands[I + 1], level, 1, 1, false);
            insn.operandCount = I + 2;
        }
        return;
    }
    case OperandSource::ImmBase: {
        const std::uint32_t at = s.in.offset();
        const std::uint8_t base = s.in.byte();
        noteImmediate(s, insn, at, 1);
        if (base == 10) {  // the usual decimal base goes unwritten (the last notation of its record)
            insn.operandCount = I;
            return;
        }
        setImmediate(op, base, 1, 1, false);
        return;
    }
    case OperandSource::Is4: {
        const std::uint32_t at = s.in.offset();
        const std::uint8_t b = s.in.byte();
        noteImmediate(s, insn, at, 1);
        op.kind = OperandKind::Register;
        op.reg = makeReg(registerClass(traits, s), (b >> 4) & 7);
        return;
    }
    case OperandSource::Branch: {
        const std::uint32_t at = s.in.offset();
        BranchOperand& br = op.branch;
        op.kind = OperandKind::Branch;
        br.size = traits.value;
        std::int64_t d;
        if (traits.value == 1) {
            d = static_cast<std::int8_t>(s.in.byte());
            br.width = s.op32 ? 4 : 2;
        } else if (traits.value == 2) {
            d = static_cast<std::int16_t>(s.in.word());
            br.width = 2;
        } else {
            d = static_cast<std::int32_t>(s.in.dword());
            br.width = 4;
        }
        noteImmediate(s, insn, at, traits.value);
        br.displacement = static_cast<std::int32_t>(d);
        const std::uint64_t next = s.eip + s.in.offset();
        if (br.width == 2)
            br.targetOffset = static_cast<std::uint16_t>(next + static_cast<std::uint64_t>(d));
        else
            br.targetOffset = static_cast<std::uint32_t>(next + static_cast<std::uint64_t>(d));
        br.target = static_cast<std::uint32_t>(s.codeBase + (br.width == 2 ? br.targetOffset
                                                                         : next + static_cast<std::uint64_t>(d)));
        return;
    }
    case OperandSource::FarPtr: {
        op.kind = OperandKind::FarPointer;
        std::uint32_t at = s.in.offset();
        op.far.offset = traits.value == 2 ? s.in.word() : s.in.dword();
        op.far.offsetSize = traits.value;
        noteImmediate(s, insn, at, traits.value);
        at = s.in.offset();
        op.far.segment = s.in.word();
        noteImmediate(s, insn, at, 2);
        return;
    }
    case OperandSource::Moffs: {
        op.kind = OperandKind::Memory;
        MemoryOperand& m = op.mem;
        m.stringForm = false;
        m.segmentOverride = s.segmentOverride != 0xFF;
        m.segment = m.segmentOverride ? s.segmentOverride : static_cast<std::uint8_t>(SegDS);
        m.addressSize = s.addr32 ? 4 : 2;
        m.base = makeReg(RegisterClass::None, 0);
        m.index = makeReg(RegisterClass::None, 0);
        m.scale = 1;
        m.size = traits.value;
        insn.displacementOffset = s.in.offset();
        m.displacement = s.addr32 ? s.in.dword() : s.in.word();
        m.displacementSize = m.addressSize;
        insn.displacementSize = m.addressSize;
        return;
    }
    case OperandSource::StrSrc:
        op.kind = OperandKind::Memory;
        stringMemory(s, op.mem, SegDS, true, regSI, memorySize(traits, s));
        return;
    case OperandSource::StrDst:
        op.kind = OperandKind::Memory;
        stringMemory(s, op.mem, SegES, false, regDI, memorySize(traits, s));
        return;
    case OperandSource::StrDsDi:
        op.kind = OperandKind::Memory;
        stringMemory(s, op.mem, SegDS, true, regDI, memorySize(traits, s));
        return;
    }
}

// Decodes the record's operand I: one step from the notation to its own code.
template <int I>
[[gnu::always_inline]] inline void decodeOperandAt(OperandRenderer notation, State& s, Instruction& insn) {
    switch (notation) {
#define MORVANTO_DECODE_NOTATION(name, source, cls, value, flags) \
    case OperandRenderer::name:                                    \
        decodeOperandAs<OperandRenderer::name, I>(s, insn);        \
        return;
        MORVANTO_OPERAND_NOTATIONS(MORVANTO_DECODE_NOTATION)
#undef MORVANTO_DECODE_NOTATION
    default:  // None, past the record's notations: not reached
        return;
    }
}

// Whether the byte lead and the one after it start a VEX prefix (C4 or C5, the
// next byte with bits 7 and 6 set: les and lds take memory) or an XOP prefix
// (8F, the next byte with bits 7, 6 and 3 set).
bool startsVexOrXop(std::uint32_t lead, const Cursor& in) {
    if (lead == 0xC4 || lead == 0xC5) return (in.peek() & 0xC0) == 0xC0;
    if (lead == 0x8F) return (in.peek() & 0xC8) == 0xC8;
    return false;
}

// The rest of a VEX or XOP prefix (lead C4, C5 or 8F, its second byte already
// checked), the opcode and ModRM; returns the form, found in one step in the
// flattened index.
const OpcodeInfo* vexXopForm(State& s, Instruction& insn, std::uint32_t lead, unsigned ssePrefix) {
    const bool xop = lead == 0x8F;
    if (ssePrefix != 0) insn.remarks |= xop ? RemarkXopAfterSsePrefix : RemarkVexAfterSsePrefix;
    insn.vex = xop ? 8 : lead == 0xC4 ? 3 : 2;
    const std::uint8_t p1 = s.in.byte();
    std::uint32_t map = 1;
    std::uint8_t payload = p1;
    if (lead != 0xC5) {
        map = p1 & 0x1F;
        payload = s.in.byte();
        if (payload & 0x80) s.op64 = s.op32 = true, s.vexW = 1;
    }
    s.vexRegister = static_cast<std::uint8_t>((15 - ((payload >> 3) & 0x0F)) & 7);
    s.vexL = (payload >> 2) & 1;
    const unsigned pp = payload & 3;
    const std::uint8_t op = s.in.byte();

    // The opcode as the record keeps it: the map above the byte (XOP maps
    // counted from 8); a map out of range gets the invalid record.
    std::uint32_t opcode;
    std::size_t space;
    bool valid;
    unsigned modrm = ModrmByte;
    if (xop) {
        valid = map >= 8 && map <= 10;
        if (!valid) insn.remarks |= RemarkBadXopMap;
        opcode = ((map - 8) << 8) + op;
        space = map - 8 + 3;
        // XOP map 9 reads the ModRM of 20-23 as the 0F map's moves to and from control registers do.
        if ((opcode & ~3u) == 0x120) modrm = ModrmRegisterForm;
    } else {
        valid = map >= 1 && map <= 3;
        if (!valid) insn.remarks |= RemarkBadVexMap;
        opcode = (map << 8) + op;
        space = map - 1;
        // Map 1 reads ModRM where the 0F map does (map 0, out of range, where the one-byte map does).
        if (opcode < 0x100) modrm = OneByteMap.modrm[opcode];
        else if (opcode < 0x200) modrm = TwoByteMap.modrm[opcode - 0x100];
    }
    insn.opcode = static_cast<std::uint16_t>(opcode);
    if (modrm != NoModrm) {
        decodeModrm(s, insn, modrm);
        insn.displacementSize = s.displacementSize;
    }
    if (!valid) return &InvalidRecord;
    const VexFormEntry e = VexForms.index[vexFormIndex(space, op, pp)];
    return VexForms.forms[e.first + (vexFormKey(s.vexW, s.vexL, s.mod, s.reg) & e.mask)];
}

// The record as a decode starts it: Ok, no prefixes, operands or fields,
// the invalid record's names.
constexpr Instruction makeBlankRecord() {
    Instruction r{};
    r.status = DecodeStatus::Ok;
    r.flow = Flow{FlowKind::FallThrough, false, false};
    r.intelName = InvalidRecord.intelName;
    r.attName = InvalidRecord.attName;
    r.prefixes.segment = 0xFF;
    return r;
}
constexpr Instruction blankRecord = makeBlankRecord();
constexpr std::size_t blankRecordSize = offsetof(Instruction, prefixes) + offsetof(Prefixes, wordPrefixes);

}  // namespace

DecodeStatus Decoder::decode(std::uint64_t codeBase, std::uint64_t eip, const std::uint8_t* window,
                             std::size_t windowSize, Instruction& insn) const {
    // Every field before the word prefixes in one copy.
    std::memcpy(static_cast<void*>(&insn), &blankRecord, blankRecordSize);
    insn.cpu = cpu_;
    Prefixes& px = insn.prefixes;

    if (window == nullptr || windowSize == 0) {
        insn.status = DecodeStatus::Truncated;
        insn.length = 0;
        return insn.status;
    }

    State s;
    startState(s, window, windowSize, codeBase, eip);
    const bool v30 = cpu_ == CpuMode::V30MZ;
    unsigned ssePrefix = 0;
    unsigned prefixCount = 0;

    // Prefix scan. The record's prefix fields start as they are without
    // prefixes; they are written only after a prefix.
    const std::uint8_t* leads = v30 ? leadTable.v30 : leadTable.x86;
    std::uint8_t tail[2 * tailBound];
    if (windowSize <= tailBound) [[unlikely]]
        s.in.copyTail(tail);
    std::uint32_t opcode = s.in.byte();  // the window holds at least this one
    std::uint8_t kind = leads[opcode];
    if (kind >= SegmentPrefix) {
        do {
            const std::uint8_t b = static_cast<std::uint8_t>(opcode);
            switch (kind) {
            case SegmentPrefix: s.segmentOverride = (b >> 3) & 3; break;
            case FsGsPrefix: s.segmentOverride = b & 0x0F; break;
            case OperandSizePrefix:
                s.op32 = true;
                if (ssePrefix == 0) ssePrefix = 1;
                break;
            case AddressSizePrefix: s.addr32 = true; break;
            default:  // F0, F2, F3: each writes a word in the text
                if (kind == LockPrefix) {
                    px.lock = true;
                } else {
                    ssePrefix = kind == RepnePrefix ? 3 : 2;
                    px.repeat = b;
                }
                if (px.wordPrefixCount < Prefixes::maxWordPrefixes) px.wordPrefixes[px.wordPrefixCount] = b;
                if (px.wordPrefixCount < 0xFFFF) ++px.wordPrefixCount;
                break;
            }
            ++prefixCount;
            if (s.in.atEnd()) {  // prefixes up to the end
                insn.status = DecodeStatus::Truncated;
                insn.length = static_cast<std::uint32_t>(windowSize > 0x7FFFFFFF ? 0x7FFFFFFF : windowSize);
                return insn.status;
            }
            opcode = s.in.byte();
        } while ((kind = leads[opcode]) >= SegmentPrefix);
        px.count = static_cast<std::uint16_t>(prefixCount > 0xFFFF ? 0xFFFF : prefixCount);
        px.segment = s.segmentOverride;
        px.operandSize = s.op32;
        px.addressSize = s.addr32;
        if (s.in.end - Cursor::address(s.in.p) < tailBound) [[unlikely]]
            s.in.copyTail(tail);
    }


    const OpcodeInfo* info;
    if (kind == VexXopLead && startsVexOrXop(opcode, s.in)) {
        info = vexXopForm(s, insn, opcode, ssePrefix);
    } else {
        // The one-byte map of the CPU (the V30MZ never sets the operand size), or after 0F the 0F map.
        const MainMapHalf* half = v30 ? &V30mzMap : &OneByteMap;
        unsigned index = opcode;
        if (kind == EscapeLead) {
            index = s.in.byte();
            opcode = 0x100 + index;
            half = &TwoByteMap;
        }
        const OpcodeTableEntry* slot = &(s.op32 ? half->o32 : half->o16)[index];
        const unsigned modrm = half->modrm[index];
        insn.opcode = static_cast<std::uint16_t>(opcode);

        // Third opcode byte, ModRM/SIB/displacement.
        if (modrm != NoModrm) {
            if (slot->kind == TableKind::ThreeByte) slot = &slot->table[s.in.byte()];
            decodeModrm(s, insn, modrm);
            insn.displacementSize = s.displacementSize;
        }

        // Walk the sub-tables to the record (most slots hold it).
        info = slot->kind == TableKind::Final ? slot->info : nullptr;
        while (info == nullptr) {
            switch (slot->kind) {
            case TableKind::Final:
                info = slot->info;
                break;
            case TableKind::ByReg:
                slot = &slot->table[s.reg];
                break;
            case TableKind::ByMod:
                slot = &slot->table[s.mod == 3 ? 0 : 1];
                break;
            case TableKind::X87:
                slot = s.mod == 3 ? &X87RegisterTable.slots[((opcode - 0xD8) & 7) * 64 + (s.modrm & 0x3F)]
                                  : &slot->table[s.reg];
                break;
            case TableKind::Suffix3DNow:
                slot = &slot->table[s.in.byte()];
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
                insn.stringInstruction = true;
                break;
            case TableKind::ByRm:
                slot = &slot->table[s.rm];
                break;
            case TableKind::ByOperandSize:
                slot = &slot->table[s.op64 ? 2 : (s.op32 ? 1 : 0)];
                if (ssePrefix == 1) ssePrefix = 0;
                break;
            default:  // ThreeByte anywhere but the starting slot, the VEX kinds (only in the
                      // VEX and XOP maps, which the flattened index replaces), or an unknown kind
                insn.status = DecodeStatus::TableError;
                insn.length = 0;
                return insn.status;
            }
        }

        // Records chosen outside the tables (the V30MZ never sets the address size).
        if (s.addr32 && opcode == 0xE3) info = &JecxzRecord;

        // Branch hint: the last 2E or 3E before a conditional jump. The V30MZ
        // has no hints: there they are only segment prefixes.
        if (prefixCount != 0 && !v30 && isConditionalJump(opcode)) {
            for (unsigned i = 0; i < prefixCount; ++i)
                if (window[i] == 0x2E || window[i] == 0x3E) px.branchHint = window[i];
        }
    }

    insn.intelName = info->intelName;
    insn.attName = info->attName;
    insn.flow = info->flow;
    if (info->flags & recordUndefined) insn.status = DecodeStatus::Undefined;

    // The operands, each notation at its place.
    static_assert(maxOperands == 4);
    const unsigned notations = info->notationCount;
    insn.operandCount = static_cast<std::uint8_t>(notations);
    const OperandRenderer* ops = info->operands;
    if (notations > 0) {
        decodeOperandAt<0>(ops[0], s, insn);
        if (notations > 1) {
            decodeOperandAt<1>(ops[1], s, insn);
            if (notations > 2) {
                decodeOperandAt<2>(ops[2], s, insn);
                if (notations > 3) decodeOperandAt<3>(ops[3], s, insn);
            }
        }
    }

    if (s.in.pastEnd()) {
        insn.status = DecodeStatus::Truncated;
        insn.length = static_cast<std::uint32_t>(windowSize > 0x7FFFFFFF ? 0x7FFFFFFF : windowSize);
        return insn.status;
    }
    insn.length = s.in.offset();
    return insn.status;
}

}  // namespace morvanto
