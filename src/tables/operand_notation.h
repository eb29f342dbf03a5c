// The operand notations of the opcode maps, each defined once: its name, where
// its value comes from (which also says whether it needs a ModRM byte and how
// many bytes it reads from the stream), its register class and its size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "morvanto/instruction.h"

namespace morvanto {

// Where an operand's value comes from.
enum class OperandSource : std::uint8_t {
    None,
    Fixed,      // a register named by the notation
    OpcodeReg,  // register number in the low three bits of the opcode
    ModrmReg,   // register number in ModRM.reg
    ModrmRm,    // register number in ModRM.rm (register form only)
    Vvvv,       // register number in VEX/XOP.vvvv
    RegOrMem,   // ModRM.rm: a register (mod 3) or memory
    MemOnly,    // ModRM.rm: memory; "(bad)" in register form
    ImmOne,     // the implied 1 of shifts by one
    Imm,        // immediate of `size` bytes
    ImmSx,      // immediate byte sign-extended to `size` bytes
    ImmPair,    // enter: a word and a byte
    ImmBase,    // the base byte of aam/aad, written only when it is not 10
    EscOpcode,  // the 6-bit external opcode of a coprocessor escape (D8-DF): escape bits 2-0, then ModRM.reg
    Branch,     // relative branch displacement of `size` bytes
    FarPtr,     // immediate offset of `size` bytes and segment
    Moffs,      // direct memory offset (address-size bytes)
    StrSrc,     // DS:[SI] of string instructions (segment override applies)
    StrDst,     // ES:[DI] of string instructions
    StrDsDi,    // DS:[DI] of the masked stores (segment override applies)
    Is4,        // vector register in the high bits of an immediate byte
};

constexpr bool sourceNeedsModrm(OperandSource s) {
    return s == OperandSource::ModrmReg || s == OperandSource::ModrmRm || s == OperandSource::RegOrMem ||
           s == OperandSource::MemOnly || s == OperandSource::EscOpcode;
}

// Bytes the operand itself reads from the stream (after ModRM, SIB and
// displacement); 0xFF: depends on the address size.
constexpr std::uint8_t sourceStreamBytes(OperandSource s, std::uint8_t size) {
    switch (s) {
    case OperandSource::Imm: case OperandSource::Branch: return size;
    case OperandSource::ImmSx: case OperandSource::ImmBase: case OperandSource::Is4: return 1;
    case OperandSource::ImmPair: return 3;
    case OperandSource::FarPtr: return static_cast<std::uint8_t>(size + 2);
    case OperandSource::Moffs: return 0xFF;
    default: return 0;
    }
}

// Flags of a notation.
enum OperandFlag : std::uint8_t {
    ByW = 1,          // Gpr32 becomes Gpr64 (and size 4 becomes 8) under VEX.W / XOP.W
    ByL = 2,          // Xmm becomes Ymm under VEX.L
    VectorIndex = 4,  // VSIB: the SIB index is a vector register
    SegmentMod4 = 8,  // segment number from ModRM bits 4-3 only (V30MZ)
    V30Pairs = 16,    // register form addresses memory through the V30MZ base+index pairs
};

// Memory size that follows VEX.L: 16 or 32 bytes.
inline constexpr std::uint8_t sizeByL = 0xFF;

using RC = RegisterClass;
using OS = OperandSource;

//  X(name,  source,        register class, number or size, flags)
#define MORVANTO_OPERAND_NOTATIONS(X)           \
    X(AL, OS::Fixed, RC::Gpr8, 0, 0)           \
    X(CL, OS::Fixed, RC::Gpr8, 1, 0)           \
    X(AX, OS::Fixed, RC::Gpr16, 0, 0)          \
    X(DX, OS::Fixed, RC::Gpr16, 2, 0)          \
    X(EAX, OS::Fixed, RC::Gpr32, 0, 0)         \
    X(RAX, OS::Fixed, RC::Gpr64, 0, 0)         \
    X(RCX, OS::Fixed, RC::Gpr64, 1, 0)         \
    X(ES, OS::Fixed, RC::Segment, 0, 0)        \
    X(CS, OS::Fixed, RC::Segment, 1, 0)        \
    X(SS, OS::Fixed, RC::Segment, 2, 0)        \
    X(DS, OS::Fixed, RC::Segment, 3, 0)        \
    X(FS, OS::Fixed, RC::Segment, 4, 0)        \
    X(GS, OS::Fixed, RC::Segment, 5, 0)        \
    X(Zb, OS::OpcodeReg, RC::Gpr8, 0, 0)       \
    X(Zw, OS::OpcodeReg, RC::Gpr16, 0, 0)      \
    X(Zd, OS::OpcodeReg, RC::Gpr32, 0, 0)      \
    X(Gb, OS::ModrmReg, RC::Gpr8, 0, 0)        \
    X(Gw, OS::ModrmReg, RC::Gpr16, 0, 0)       \
    X(Gd, OS::ModrmReg, RC::Gpr32, 0, 0)       \
    X(Gy, OS::ModrmReg, RC::Gpr32, 0, ByW)     \
    X(By, OS::Vvvv, RC::Gpr32, 0, ByW)         \
    X(Rd, OS::ModrmRm, RC::Gpr32, 0, 0)        \
    X(Ry, OS::ModrmRm, RC::Gpr32, 0, ByW)      \
    X(Sw, OS::ModrmReg, RC::Segment, 0, 0)     \
    X(Cd, OS::ModrmReg, RC::Control, 0, 0)     \
    X(Dd, OS::ModrmReg, RC::Debug, 0, 0)       \
    X(Eb, OS::RegOrMem, RC::Gpr8, 1, 0)        \
    X(Ew, OS::RegOrMem, RC::Gpr16, 2, 0)       \
    X(Ed, OS::RegOrMem, RC::Gpr32, 4, 0)       \
    X(Eq, OS::RegOrMem, RC::Gpr64, 8, 0)       \
    X(Ey, OS::RegOrMem, RC::Gpr32, 4, ByW)     \
    X(RdMb, OS::RegOrMem, RC::Gpr32, 1, 0)     \
    X(RdMw, OS::RegOrMem, RC::Gpr32, 2, 0)     \
    X(M, OS::MemOnly, RC::None, 0, 0)          \
    X(Mb, OS::MemOnly, RC::None, 1, 0)         \
    X(Mw, OS::MemOnly, RC::None, 2, 0)         \
    X(Md, OS::MemOnly, RC::None, 4, 0)         \
    X(Mq, OS::MemOnly, RC::None, 8, 0)         \
    X(Mt, OS::MemOnly, RC::None, 10, 0)        \
    X(I1, OS::ImmOne, RC::None, 1, 0)          \
    X(Ib, OS::Imm, RC::None, 1, 0)             \
    X(Iw, OS::Imm, RC::None, 2, 0)             \
    X(Id, OS::Imm, RC::None, 4, 0)             \
    X(sIbw, OS::ImmSx, RC::None, 2, 0)         \
    X(sIbd, OS::ImmSx, RC::None, 4, 0)         \
    X(IwIb, OS::ImmPair, RC::None, 2, 0)       \
    X(Jb, OS::Branch, RC::None, 1, 0)          \
    X(Jw, OS::Branch, RC::None, 2, 0)          \
    X(Jd, OS::Branch, RC::None, 4, 0)          \
    X(Ap16, OS::FarPtr, RC::None, 2, 0)        \
    X(Ap32, OS::FarPtr, RC::None, 4, 0)        \
    X(Ob, OS::Moffs, RC::None, 1, 0)           \
    X(Ow, OS::Moffs, RC::None, 2, 0)           \
    X(Od, OS::Moffs, RC::None, 4, 0)           \
    X(Xb, OS::StrSrc, RC::None, 1, 0)          \
    X(Xw, OS::StrSrc, RC::None, 2, 0)          \
    X(Xd, OS::StrSrc, RC::None, 4, 0)          \
    X(Yb, OS::StrDst, RC::None, 1, 0)          \
    X(Yw, OS::StrDst, RC::None, 2, 0)          \
    X(Yd, OS::StrDst, RC::None, 4, 0)          \
    X(DSrDIq, OS::StrDsDi, RC::None, 8, 0)     \
    X(DSrDIx, OS::StrDsDi, RC::None, sizeByL, 0) \
    X(ST0, OS::Fixed, RC::X87, 0, 0)           \
    X(STi, OS::ModrmRm, RC::X87, 0, 0)         \
    X(Pq, OS::ModrmReg, RC::Mmx, 0, 0)         \
    X(Nq, OS::ModrmRm, RC::Mmx, 0, 0)          \
    X(Vx, OS::ModrmReg, RC::Xmm, 0, ByL)       \
    X(Ux, OS::ModrmRm, RC::Xmm, 0, ByL)        \
    X(Hx, OS::Vvvv, RC::Xmm, 0, ByL)           \
    X(Lx, OS::Is4, RC::Xmm, 0, ByL)            \
    X(Qd, OS::RegOrMem, RC::Mmx, 4, 0)         \
    X(Qq, OS::RegOrMem, RC::Mmx, 8, 0)         \
    X(Wx, OS::RegOrMem, RC::Xmm, sizeByL, ByL) \
    X(Wb, OS::RegOrMem, RC::Xmm, 1, ByL)       \
    X(Ww, OS::RegOrMem, RC::Xmm, 2, ByL)       \
    X(Wd, OS::RegOrMem, RC::Xmm, 4, ByL)       \
    X(Wq, OS::RegOrMem, RC::Xmm, 8, ByL)       \
    X(Mx, OS::MemOnly, RC::None, sizeByL, 0)   \
    X(VSIBx, OS::MemOnly, RC::Xmm, sizeByL, ByL | VectorIndex) \
    X(IbBase, OS::ImmBase, RC::None, 1, 0)     \
    X(Sv, OS::ModrmReg, RC::Segment, 0, SegmentMod4) \
    X(Mv, OS::MemOnly, RC::None, 0, V30Pairs)   \
    X(EscCode, OS::EscOpcode, RC::None, 1, 0)

// The notation names, as the rows of the maps use them.
enum class OperandRenderer : std::uint8_t {
    None,
#define MORVANTO_NOTATION_NAME(name, source, cls, value, flags) name,
    MORVANTO_OPERAND_NOTATIONS(MORVANTO_NOTATION_NAME)
#undef MORVANTO_NOTATION_NAME
    Count
};

struct NotationTraits {
    const char* name;
    OperandSource source;
    RegisterClass cls;
    std::uint8_t value;  // register number (Fixed) or size in bytes
    std::uint8_t flags;
    bool needsModrm;
    std::uint8_t streamBytes;
};

inline constexpr NotationTraits notationTable[static_cast<std::size_t>(OperandRenderer::Count)] = {
    {"", OS::None, RC::None, 0, 0, false, 0},
#define MORVANTO_NOTATION_TRAITS(name, source, cls, value, flags) \
    {#name, source, cls, value, flags, sourceNeedsModrm(source), sourceStreamBytes(source, value)},
    MORVANTO_OPERAND_NOTATIONS(MORVANTO_NOTATION_TRAITS)
#undef MORVANTO_NOTATION_TRAITS
};

constexpr const NotationTraits& notationTraits(OperandRenderer r) { return notationTable[static_cast<std::size_t>(r)]; }

}  // namespace morvanto
