// The Intel and AT&T text of a decoded instruction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "morvanto/decoder.h"

namespace morvanto {

// Formats `insn` as Formatter::format does. `encoding` (may be null) holds the
// instruction's bytes: with it, prefix runs longer than the record keeps are
// written whole.
// With operandSymbols, the resolver names 16-bit immediates and displacements too.
std::size_t formatInstruction(const Instruction& insn, Syntax syntax, SymbolResolver resolver, void* context,
                              const std::uint8_t* encoding, char* text, std::size_t capacity,
                              bool operandSymbols = false);

// Room that holds the whole text of any instruction decoded from at most
// wideWindow bytes, with the fixed-size stores past its end: two remarks (42
// characters), a word for each prefix byte (6 each), the mnemonic (21), four
// operands (37 each at most, "xmmword ptr es:[eax+eax*8+0x12345678]"), their
// separators, the branch hint and a bad-map remark (27), and 24 characters
// of the widest store: 1798 at most.
inline constexpr std::size_t wideWindow = 256;
inline constexpr std::size_t formatRoom = 2048;

// Characters that formatInstructionWide may write for `insn`, the stores
// past the end of its text included: when the capacity is at least this,
// it writes what formatInstruction would (without a resolver). Remarks,
// prefix words (a word for each prefix byte when there are more than the
// record keeps), the mnemonic and its blank, at most 48 characters for
// each operand and its separator ("ymmword ptr es:[eax+ymm7*8+0x12345678]",
// 38), the branch hint, the bad-map remark, the NUL and 24 characters of the
// widest store.
inline std::size_t wideTextBound(const Instruction& insn) {
    const Prefixes& px = insn.prefixes;
    const std::size_t words = px.wordPrefixCount > Prefixes::maxWordPrefixes
                                  ? std::size_t{px.count} + px.wordPrefixCount
                                  : std::size_t{px.wordPrefixCount};
    return 42 + 6 * words + 21 + 48 * std::size_t{insn.operandCount} + 11 + 10 + 1 + 24;
}

// The same bound for any instruction without remarks, prefix words or a
// branch hint (most of them): the mnemonic and its blank, four operands, the
// NUL and the widest store.
inline constexpr std::size_t plainTextBound = 21 + 48 * maxOperands + 1 + 24;
inline bool plainText(const Instruction& insn) {
    return (insn.remarks | insn.prefixes.wordPrefixCount | insn.prefixes.branchHint) == 0;
}

// Formats `insn` (decoded from at most wideWindow bytes, `encoding`) without
// a capacity: `text` has formatRoom characters. Returns the whole length;
// cut to capacity - 1 it is the text formatInstruction writes.
std::size_t formatInstructionWide(const Instruction& insn, Syntax syntax, const std::uint8_t* encoding, char* text);

// Decodes the instruction at window[0] and writes its text as
// Disassembler::disassemble16 does (capacity at least 1, and `text` has room
// for formatRoom characters); returns the instruction's length, 0 after an
// inconsistency of the opcode tables, and the length of the text in
// textLength.
std::int32_t decodeText(const Decoder& decoder, Syntax syntax, std::uint64_t codeBase, std::uint64_t eip,
                        const std::uint8_t* window, std::size_t windowSize, char* text, std::size_t capacity,
                        std::size_t& textLength);

}  // namespace morvanto
