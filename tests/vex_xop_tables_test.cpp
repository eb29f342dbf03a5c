// Invariants that tie the VEX and XOP maps to the rest of the decoder.
#include <gtest/gtest.h>

#include "tables/opcode_table.h"

namespace morvanto::test {
namespace {

using R = OperandRenderer;
using K = TableKind;

bool isModrmOperand(R op) { return notationTraits(op).needsModrm; }

// Whether anything reachable from the slot needs the ModRM byte; fails on kinds
// these maps must not contain (ThreeByte, X87, Suffix3DNow, ByOperandSize, StringOp).
bool needsModrm(const OpcodeTableEntry& slot) {
    switch (slot.kind) {
    case K::Final: case K::Need66: case K::NeedF2: case K::NeedF3: case K::NeedNoPrefix:
        for (R op : slot.info->operands)
            if (isModrmOperand(op)) return true;
        return false;
    case K::ByReg: case K::ByRm: case K::ByMod:
        for (std::size_t i = 0; i < subTableSize(slot.kind); ++i) needsModrm(slot.table[i]);
        return true;
    case K::BySsePrefix: case K::NoneOr66: case K::ByVexW: case K::ByVexL: {
        bool any = false;
        for (std::size_t i = 0; i < subTableSize(slot.kind); ++i) any = needsModrm(slot.table[i]) || any;
        return any;
    }
    default:
        ADD_FAILURE() << "kind " << static_cast<int>(slot.kind) << " in a VEX or XOP map";
        return false;
    }
}

// VEX map 1 reads ModRM by the flags of the 0F map: every opcode that leads to a
// ModRM operand or a ModRM-selected table must have the flag.
TEST(VexXopTables, Map1UsesModrmOnlyWhereThe0FMapHasTheFlag) {
    for (unsigned op = 0; op < 256; ++op) {
        if (needsModrm(VexMap1.slots[op])) {
            EXPECT_TRUE(TwoByteMap.modrm[op]) << "VEX map 1 opcode 0x" << std::hex << op;
        }
    }
}

// The other maps always read ModRM; they only need to hold the permitted kinds.
TEST(VexXopTables, OtherMapsHoldOnlyVexAndXopKinds) {
    for (const DispatchTable<256>* map : {&VexMap2, &VexMap3, &XopMap8, &XopMap9, &XopMap10})
        for (const OpcodeTableEntry& slot : map->slots) needsModrm(slot);
}

}  // namespace
}  // namespace morvanto::test
