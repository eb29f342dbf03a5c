// Records the decoder chooses outside the maps, and the "(invalid)" slot.
#include "tables/opcode_table.h"

namespace morvanto {

constexpr OpcodeInfo InvalidRecord = {"(invalid)", "(invalid)", {}};
constexpr OpcodeInfo NopRecord = {"nop", "nop", {}};
constexpr OpcodeInfo PauseRecord = {"pause", "pause", {}};
constexpr OpcodeInfo JecxzRecord = {"jecxz", "jecxz", {OperandRenderer::Jb}};
constexpr OpcodeTableEntry InvalidSlot{TableKind::Final, &InvalidRecord};

}  // namespace morvanto
