// Opcode records and dispatch slots, and the tables every map unit exports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tables/operand_notation.h"

namespace morvanto {

// A mnemonic's array: its text, a NUL and zeros, and the text's length in the
// last byte (the text's writers take it from there instead of counting).
// mnemonicTextCapacity: the longest text plus its NUL ("fsetpm (287 legacy)").
inline constexpr std::size_t mnemonicCapacity = 24;
inline constexpr std::size_t mnemonicTextCapacity = 20;
inline constexpr std::size_t mnemonicLengthAt = mnemonicCapacity - 1;

// Writes the length of a mnemonic's text into its last byte.
constexpr void setMnemonicLength(char (&name)[mnemonicCapacity]) {
    std::size_t n = 0;
    while (n < mnemonicTextCapacity && name[n] != '\0') ++n;
    if (n >= mnemonicTextCapacity) throw "mnemonic too long";
    name[mnemonicLengthAt] = static_cast<char>(n);
}

// Bits of OpcodeInfo::flow: the FlowKind in the low four bits, then these.
inline constexpr std::uint8_t flowFar = 0x10;
inline constexpr std::uint8_t flowIndirect = 0x20;

// Bits of OpcodeInfo::flags.
inline constexpr std::uint8_t recordUndefined = 1;  // an encoding with no instruction

// The Flow that flow bits (a FlowKind and flowFar/flowIndirect) stand for.
constexpr Flow flowFromBits(std::uint8_t bits) {
    return Flow{static_cast<FlowKind>(bits & 0x0F), (bits & flowFar) != 0, (bits & flowIndirect) != 0};
}

struct OpcodeInfo {
    char intelName[mnemonicCapacity];  // with their lengths (setMnemonicLength)
    char attName[mnemonicCapacity];
    OperandRenderer operands[4];
    Flow flow;  // derived from the name and operands; copied into the record as it is
    std::uint8_t flags;
    std::uint8_t notationCount;  // operands[0 .. notationCount - 1] are not None
};

// A record with the lengths of its names written in.
constexpr OpcodeInfo withMnemonicLengths(OpcodeInfo info) {
    setMnemonicLength(info.intelName);
    setMnemonicLength(info.attName);
    return info;
}

enum class TableKind : std::uint8_t {
    Final = 0,
    ByReg = 1,
    ByMod = 2,
    X87 = 3,
    Suffix3DNow = 4,
    BySsePrefix = 5,
    Need66 = 6,
    NeedF2 = 7,
    NeedF3 = 8,
    NeedNoPrefix = 9,
    NoneOr66 = 10,
    StringOp = 11,
    ByRm = 12,
    ThreeByte = 13,
    ByOperandSize = 14,
    ByVexW = 15,
    ByVexL = 16,
};

// The number of slots of the sub-table a kind leads to (0: the slot holds a record).
constexpr std::size_t subTableSize(TableKind kind) {
    switch (kind) {
    case TableKind::ByReg: case TableKind::X87: case TableKind::ByRm: return 8;
    case TableKind::ByMod: case TableKind::NoneOr66: case TableKind::ByVexW:
    case TableKind::ByVexL: return 2;
    case TableKind::ByOperandSize: return 3;
    case TableKind::BySsePrefix: return 4;
    case TableKind::Suffix3DNow: case TableKind::ThreeByte: return 256;
    default: return 0;
    }
}

constexpr bool leadsToRecord(TableKind kind) { return subTableSize(kind) == 0; }

struct OpcodeTableEntry {
    TableKind kind = TableKind::Final;
    union {
        const OpcodeInfo* info;        // kinds that end the walk
        const OpcodeTableEntry* table; // kinds that lead to a sub-table
    };
    constexpr OpcodeTableEntry() : info(nullptr) {}
    constexpr OpcodeTableEntry(TableKind k, const OpcodeInfo* i) : kind(k), info(i) {}
    constexpr OpcodeTableEntry(TableKind k, const OpcodeTableEntry* t) : kind(k), table(t) {}
};

// A dispatch table of N slots, exported by a map unit.
template <std::size_t N>
struct DispatchTable {
    OpcodeTableEntry slots[N];
    static constexpr std::size_t size = N;
};

// Whether an opcode of a main map reads a ModRM byte, and how.
enum ModrmUse : std::uint8_t {
    NoModrm = 0,
    ModrmByte = 1,
    ModrmRegisterForm = 2,  // a ModRM byte whose mod is read as 3 whatever it holds (moves to
                            // and from control and debug registers)
};

// Half of a main table (one-byte or 0F map), with the ModRM use of each opcode.
struct MainMapHalf {
    OpcodeTableEntry o16[256];
    OpcodeTableEntry o32[256];
    std::uint8_t modrm[256];  // ModrmUse
};

// Special records chosen outside the tables.
extern const OpcodeInfo InvalidRecord;
extern const OpcodeInfo JecxzRecord;
extern const OpcodeTableEntry InvalidSlot;

// The V30MZ's one-byte map (only the o16 column is used).
extern const MainMapHalf V30mzMap;

// One-byte map (0x00-0xFF of MainTable16/MainTable32).
extern const MainMapHalf OneByteMap;
// Two-byte map (0x100-0x1FF).
extern const MainMapHalf TwoByteMap;

// Groups and x87 escape maps.
extern const DispatchTable<8> Group80, Group81, Group81o32, Group83, Group83o32;
extern const DispatchTable<8> GroupC0, GroupC1, GroupC1o32, GroupD0, GroupD1, GroupD1o32;
extern const DispatchTable<8> GroupD2, GroupD3, GroupD3o32;
extern const DispatchTable<8> GroupC6, GroupC7, GroupC7o32, GroupF6, GroupF7, GroupF7o32;
extern const DispatchTable<8> GroupFE, GroupFF, GroupFFo32;
extern const DispatchTable<8> Group0F00, Group0F01Reg, Group0F01Mem, Group0F18;
extern const DispatchTable<8> Group0F71, Group0F72, Group0F73, Group0FAEReg, Group0FAEMem;
extern const DispatchTable<8> Group0FBA, Group0FBAo32, Group0FC7Reg, Group0FC7Rego32, Group0FC7Mem;
extern const DispatchTable<8> X87MemD8, X87MemD9, X87MemDA, X87MemDB;
extern const DispatchTable<8> X87MemDC, X87MemDD, X87MemDE, X87MemDF;
extern const DispatchTable<512> X87RegisterTable;

// Three-byte and 3DNow! maps.
extern const DispatchTable<256> Map0F38, Map0F3A, ThreeDNowTable;

// VEX maps 1-3 and XOP maps 8-10, 256 slots each.
extern const DispatchTable<256> VexMap1, VexMap2, VexMap3;
extern const DispatchTable<256> XopMap8, XopMap9, XopMap10;

// The same maps flattened for the decoder: one index reaches a VEX or XOP
// form without walking sub-tables. The index is (space, opcode, pp), space
// 0-2 for VEX maps 1-3 and 3-5 for XOP maps 8-10 (pp other than 0 gives the
// invalid form there); its entry names the selectors its forms depend on
// (VEX.W, VEX.L, register or memory ModRM, ModRM.reg) as a mask of the key
// below, and the form is forms[first + (key & mask)].
struct VexFormEntry {
    std::uint16_t first;
    std::uint8_t mask;
};

inline constexpr std::size_t vexFormSpaces = 6;
inline constexpr std::size_t vexFormIndexSize = vexFormSpaces * 256 * 4;

constexpr std::size_t vexFormIndex(std::size_t space, std::uint8_t opcode, unsigned pp) {
    return (space * 256 + opcode) * 4 + pp;
}

// Bits of the key: W, L, memory ModRM (mod 0-2), ModRM.reg in bits 3-5.
inline constexpr unsigned vexKeyW = 1, vexKeyL = 2, vexKeyMemory = 4, vexKeyReg = 0x38;
constexpr unsigned vexFormKey(unsigned w, unsigned l, unsigned mod, unsigned reg) {
    return w | (l << 1) | (mod != 3 ? vexKeyMemory : 0u) | (reg << 3);
}

// Room for the forms: the lone form of each record plus the groups of the
// entries with selectors (the compiler refuses maps that need more).
inline constexpr std::size_t vexFormCapacity = 2048;

struct VexFormTable {
    VexFormEntry index[vexFormIndexSize];
    const OpcodeInfo* forms[vexFormCapacity];
};

extern const VexFormTable VexForms;

}  // namespace morvanto
