// The NASM formatter: writes a decoded instruction as NASM source that
// `nasm -f bin` assembles back to exactly the same bytes, or says why it
// cannot (the caller then writes the bytes as `db`).
//
// NASM picks one encoding per instruction text. Where the decoded bytes are
// another valid encoding of the same text, explicit specifiers fix NASM's
// choice (`short`, `near`, `strict word`, `byte` inside the brackets,
// `nosplit`, ...); where no text leads NASM to these bytes (the other
// direction bit of a register-to-register form, the group form of an
// accumulator instruction, a repeated prefix ...) the instruction is data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "morvanto/decoder.h"

namespace morvanto::nasm {

// Levels of NASM's `cpu` directive, lowest first: after the 686 come the
// processors that brought SSE (katmai), SSE2 (willamette), SSE3 (prescott)
// and SSSE3 to SSE4.2 (nehalem).
enum class CpuLevel : std::uint8_t { I8086, I186, I286, I386, I486, I586, I686, Katmai, Willamette, Prescott, Nehalem };

// The directive's argument: "8086", "186" ... "686", "katmai" ... "nehalem".
const char* cpuLevelName(CpuLevel level);

// Why an instruction is written as data.
enum class Fallback : std::uint8_t {
    None,
    Undefined,      // no instruction, or an operand the encoding cannot have
    Truncated,      // the encoding runs past the end of the range
    Unsupported,    // no NASM form is known for this instruction
    PrefixOrder,    // prefixes repeated, or in an order NASM does not write
    StrayPrefix,    // a prefix the instruction makes no use of
    DirectionBit,   // register-to-register form NASM writes with the other direction bit
    ShorterForm,    // NASM writes a dedicated form (accumulator, 40+r, moffs, B0+r ...)
    AliasEncoding,  // an alias NASM never writes (82, /6 shifts, test /1, setcc reg bits, x87 aliases)
    AddressForm,    // an address form NASM encodes otherwise (redundant SIB byte ...)
    AboveCpu,       // needs more than the selected processor (186 for the V30MZ)
    Count
};

// A short description of each cause, for statistics.
const char* fallbackName(Fallback cause);

struct Result {
    Fallback fallback = Fallback::None;
    CpuLevel level = CpuLevel::I8086;  // what the text needs (instructions only)
    // The bytes start with 67 66 (NASM writes 66 67), maybe after a segment
    // prefix: the text starts with the name of a macro that writes those
    // bytes and assembles the instruction in 32-bit mode. 0: none; 1:
    // a32o32; 2-7: es_a32o32 ... gs_a32o32 (see wideMacroDefinition).
    int macro = 0;
    std::size_t length = 0;  // characters written to the text
};

// The definition (%macro ... %endmacro lines) of the macro numbered as in
// Result::macro; a source defines each once, before its first use.
const char* wideMacroDefinition(int macro);

class Formatter {
public:
    explicit Formatter(CpuMode cpu = CpuMode::X86) : cpu_(cpu) {}

    // Branch targets and far pointers are written as names where the resolver
    // gives one (the same resolver type as the Intel and AT&T formatter's).
    void setSymbolResolver(SymbolResolver resolver, void* context) {
        resolver_ = resolver;
        context_ = context;
    }

    // Writes the NASM text of `insn` (decoded from `bytes`, which hold its
    // insn.length bytes) into `text`, NUL-terminated. `address` is NASM's `$`
    // at the instruction: the org plus its offset in the source; relative
    // branch targets are written against it. On a fallback the text is
    // empty. `capacity` must be at least 128.
    Result format(const Instruction& insn, const std::uint8_t* bytes, std::uint64_t address, char* text,
                  std::size_t capacity) const;

private:
    CpuMode cpu_;
    SymbolResolver resolver_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace morvanto::nasm
