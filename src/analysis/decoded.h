// The analysis reads an instruction's operands by position (operands[0] as
// the destination, operands[1] as the source) and asks their kind. The
// decoder fills only operands[0 .. operandCount-1] and leaves the rest as they
// were: a record reused from the instruction before, or never set at all.
// Every decode in the analysis therefore marks the rest absent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "analysis/trace.h"
#include "morvanto/decoder.h"
#include "morvanto/instruction.h"

namespace morvanto::analysis {

inline void markAbsentOperands(Instruction& insn) {
    for (int k = insn.operandCount; k < maxOperands; ++k) insn.operands[k].kind = OperandKind::None;
}

// The instruction the trace lists at `file`, decoded from its listed bytes
// (at most maxLength of them): false past the ROM's end or where none
// decodes whole from them.
inline bool decodeListed(const Decoder& decoder, const TraceResult& trace, const std::uint8_t* rom,
                         std::size_t romSize, std::uint32_t file, Instruction& insn,
                         std::uint32_t maxLength = ~std::uint32_t{0}) {
    if (file >= romSize) return false;
    std::uint32_t length = 1;
    while (file + length < romSize && length < maxLength && (trace.flags[file + length] & CodeMask) == CodeBody)
        ++length;
    const CpuAddress at = trace.addressOf(file);
    decoder.decode(std::uint64_t{at.segment} << 4, at.offset, rom + file, length, insn);
    markAbsentOperands(insn);
    return insn.status == DecodeStatus::Ok && insn.length <= length;
}

}  // namespace morvanto::analysis
