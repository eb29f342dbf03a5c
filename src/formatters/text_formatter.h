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

}  // namespace morvanto
