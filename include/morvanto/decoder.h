// morvanto: the structured decoder and its text formatters.
//
//   #include <morvanto/decoder.h>
//
//   const morvanto::Decoder decoder;            // x86; Decoder(CpuMode::V30MZ) for the WonderSwan CPU
//   const morvanto::Formatter intel;            // Formatter(Syntax::Att) for AT&T
//   morvanto::Instruction insn;
//   decoder.decode(codeBase, ip, bytes, byteCount, insn);
//   // insn.length, insn.operands[i], insn.flow ...
//   char text[256];
//   intel.format(insn, text, sizeof text);      // "jz .+0x0002 (0x0002010b)"
//
// Both objects hold only their settings: one object may serve any number of
// threads at once. No call prints anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "morvanto/instruction.h"

namespace morvanto {

class Decoder {
public:
    explicit Decoder(CpuMode cpu = CpuMode::X86) : cpu_(cpu) {}
    CpuMode cpu() const { return cpu_; }

    // Decodes the instruction at window[0] into `out` and returns its status
    // (also in out.status). Nothing at or past window + windowSize is read.
    // codeBase is the linear address of the code segment and eip the
    // instruction pointer of window[0]: they give branch targets. An empty
    // window gives Truncated with length 0.
    DecodeStatus decode(std::uint64_t codeBase, std::uint64_t eip, const std::uint8_t* window,
                        std::size_t windowSize, Instruction& out) const;

private:
    CpuMode cpu_;
};

enum class Syntax : std::uint8_t { Intel, Att };

// What a symbol resolver is asked for: a relative branch's target, the
// SEG:OFF of a far pointer (call far, jmp far), or a 16-bit immediate
// (Immediate) or displacement (Memory) that may be an address: then only
// `offset` (the number) is set, the resolver knows the instruction.
struct SymbolQuery {
    OperandKind kind;        // Branch, FarPointer, Immediate or Memory
    std::uint32_t linear;    // linear address of the target (segment * 16 + offset for far pointers)
    std::uint16_t segment;   // far pointers: the segment; branches: 0
    std::uint32_t offset;    // the target's offset in its segment
};

// Returns the name to write in place of the number, or nullptr to keep the
// number. The name must stay valid until format() returns. For a far pointer
// the name takes the offset's place; in NASM syntax, a name that has a ':'
// takes the whole SEG:OFF's place.
using SymbolResolver = const char* (*)(void* context, const SymbolQuery& query);

class Formatter {
public:
    explicit Formatter(Syntax syntax = Syntax::Intel) : syntax_(syntax) {}
    Syntax syntax() const { return syntax_; }

    // Branch targets and far pointers are written as names where the resolver
    // gives one ("jz loop_start", "jmpf reset").
    void setSymbolResolver(SymbolResolver resolver, void* context) {
        resolver_ = resolver;
        context_ = context;
    }
    // With `on`, the resolver is asked about 16-bit immediates and 16-bit
    // displacements as well (kind Immediate or Memory, only `offset` set),
    // and the name it gives is written for the number (off by default).
    void setOperandSymbols(bool on) { operandSymbols_ = on; }

    // Writes the text of `insn` (from Decoder::decode) into `text`, always
    // NUL-terminated and cut to capacity - 1 characters; returns the length
    // written. Capacity 0 writes nothing.
    std::size_t format(const Instruction& insn, char* text, std::size_t capacity) const;

private:
    Syntax syntax_;
    SymbolResolver resolver_ = nullptr;
    void* context_ = nullptr;
    bool operandSymbols_ = false;
};

}  // namespace morvanto
