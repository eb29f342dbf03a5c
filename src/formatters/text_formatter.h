// The Intel and AT&T text of a decoded instruction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "morvanto/decoder.h"

namespace morvanto {

// Formats `insn` as Formatter::format does. `encoding` (may be null) holds the
// instruction's bytes: with it, prefix runs longer than the record keeps are
// written whole.
std::size_t formatInstruction(const Instruction& insn, Syntax syntax, SymbolResolver resolver, void* context,
                              const std::uint8_t* encoding, char* text, std::size_t capacity);

// Decodes the instruction at window[0] and writes its text as
// Disassembler::disassemble16 does (capacity at least 1); returns the
// instruction's length, 0 after an inconsistency of the opcode tables, and
// the length of the text in textLength.
std::int32_t decodeText(const Decoder& decoder, Syntax syntax, std::uint64_t codeBase, std::uint64_t eip,
                        const std::uint8_t* window, std::size_t windowSize, char* text, std::size_t capacity,
                        std::size_t& textLength);

}  // namespace morvanto
