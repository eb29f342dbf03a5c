// Records the decoder chooses outside the maps, and the "(invalid)" slot.
#include "tables/opcode_table.h"

namespace morvanto {

constexpr OpcodeInfo InvalidRecord = withMnemonicLengths({"(invalid)", "(invalid)", {}, {}, recordUndefined, 0});
constexpr OpcodeInfo JecxzRecord =
    withMnemonicLengths({"jecxz", "jecxz", {OperandRenderer::Jb}, Flow{FlowKind::Loop, false, false}, 0, 1});
constexpr OpcodeTableEntry InvalidSlot{TableKind::Final, &InvalidRecord};

}  // namespace morvanto
