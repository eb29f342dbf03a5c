// Symbols in operands: which immediate or displacement of a traced
// instruction is the address of something in the ROM or in RAM, so that a
// source can write it as a label and an edit that moves the target moves
// the reference with it.
//
// A number counts as an address only when the code uses it as one, with
// the values the registers hold where it is used, followed along the flow
// of the traced code: through fall-through, branches, loops, into callees
// (with what their callers pass), past calls (a subroutine's registers it
// may write, found by walking it to its returns, take what its returns see;
// the others keep the caller's), into the entries of a table the trace
// found (what the jump or call through it had), push/pop pairs of segment
// registers restoring them. Where paths join, a segment register or an
// exact value is known only where every path agrees; an immediate reaches a
// use as an address when some path brings it there (mov si, text / a loop
// of lodsb reads the text from its start on the first round), up to 8
// different immediates a register (the callers of a subroutine that each
// pass it a table in ax; past 8, none), carried by pushes (push ax ... pop
// si), and the segment of the use is what every path agrees on. A place where
// a path starts otherwise (entries, guesses, label files) knows nothing.
// The uses:
//   - the displacement of a memory operand whose segment is known: cs (the
//     instruction's own), or a segment register the paths to it load with
//     one value (push cs / pop ds, mov ax, 0 / mov ds, ax, ...), or that the
//     program only ever loads with one value;
//   - an immediate moved into a register that then serves as the base or
//     index of such a memory operand, as si or di of a string instruction,
//     or as the target of call/jmp through the register;
//   - an immediate added to a register holding a small index (mov bl, n /
//     mov bh, 0 / add bx, bx / add bx, table), which then serves as above:
//     the start of the table the index reads (0x100 and above);
//   - push imm16 followed by ret (a pushed return address);
//   - a word stored into the interrupt vector table (segment 0, offsets
//     below 0x400), as an immediate or from a register loaded with one;
//   - a segment number: an immediate loaded into ds, es or ss through a
//     register, when the code reads through that segment register with
//     that value and its paragraph is in the ROM (the source writes it as
//     the segment of a label there). Loaded into a segment register without
//     such a read, or shifted left by 4 (the linear address of a paragraph
//     in the ROM), it is kept as a number that may be a segment.
// A ROM target gets a label when it has none (data_SEG_OFF, text_SEG_OFF
// where the bytes are text); a RAM target ram_OFFS unless a label file
// names it. A number that merely equals the offset of a label (one of the
// trace's or one added here) stays a number, marked as one that may be an
// address; so do the words of a table the code reads whose bound is unknown
// or one of whose words points nowhere in the ROM, where they may be
// addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/trace.h"

namespace morvanto::analysis {

enum class SymbolPart : std::uint8_t { Immediate, Displacement };

struct OperandSymbol {
    std::uint32_t instruction = 0;  // file offset of the instruction
    SymbolPart part = SymbolPart::Immediate;
    std::uint16_t value = 0;        // the number in the encoding
    std::uint32_t linear = 0;       // the address of the label it is written with
    std::uint32_t delta = 0;        // how far past that label the value points (inside a text)
    // The value is a segment number: `linear` is its paragraph (value * 16),
    // through which the code reads the ROM.
    bool segment = false;
};

struct SymbolResult {
    std::vector<OperandSymbol> symbols;        // by instruction, then part
    // Instructions, and words of data (tables the code reads whose words
    // could not all be proven), keeping a number that may be an address.
    std::vector<std::uint32_t> mayBeAddress;
    std::vector<std::uint32_t> mayBeSegment;   // those of the instructions where the number may be a ROM segment
    std::size_t labelsAdded = 0;               // data_ / text_ labels in the ROM
    std::size_t ramNames = 0;                  // ram_ names

    const OperandSymbol* find(std::uint32_t instruction, SymbolPart part) const;
    bool keptNumber(std::uint32_t instruction) const;
    bool keptSegment(std::uint32_t instruction) const;
    // Whether a word of data kept as a number starts in [from, to).
    bool keptNumberIn(std::uint32_t from, std::uint32_t to) const;
};

// Decides the symbols of every traced instruction and adds the labels they
// need to `trace`.
SymbolResult findSymbols(const std::uint8_t* rom, std::size_t romSize, CpuMode cpu, const RomMapping& mapping,
                         TraceResult& trace);

}  // namespace morvanto::analysis
