// The analysis reads an instruction's operands by position (operands[0] as
// the destination, operands[1] as the source) and asks their kind. The
// decoder fills only operands[0 .. operandCount-1] and leaves the rest as they
// were: a record reused from the instruction before, or never set at all.
// Every decode in the analysis therefore marks the rest absent.
#pragma once

#include "morvanto/instruction.h"

namespace morvanto::analysis {

inline void markAbsentOperands(Instruction& insn) {
    for (int k = insn.operandCount; k < maxOperands; ++k) insn.operands[k].kind = OperandKind::None;
}

}  // namespace morvanto::analysis
