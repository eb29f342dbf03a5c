// morvanto: a table-driven decoder of 16-bit x86 code (WonderSwan / V30MZ
// ROMs), usable without the morvanto command-line program.
//
//   #include <morvanto/disassembler.h>
//
//   morvanto::Disassembler d;                 // Intel syntax
//   d.setSyntaxAtt();                         // optional: AT&T syntax
//   char text[256];
//   std::int32_t n = d.disassemble16(codeBase, ip, bytes, byteCount, text, sizeof text);
//   // text holds e.g. "mov ax, 0x1234", n the instruction's length in bytes;
//   // the next instruction starts at bytes + n with instruction pointer ip + n.
//
// disassemble16 is Decoder::decode followed by Formatter::format (see
// morvanto/decoder.h for the structured record, symbol names and the V30MZ).
//
// Link with the static library: morvanto::decoder from find_package(morvanto),
// or `pkg-config --cflags --libs morvanto`. MORVANTO_VERSION_* and
// MORVANTO_VERSION_STRING (morvanto/version.h) give the library's version.
//
// A Disassembler holds only its settings (syntax, CPU); the opcode tables are
// constant data. Concurrent calls on one object are safe as long as no
// thread changes its settings meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "morvanto/decoder.h"
#include "morvanto/version.h"

namespace morvanto {

class Disassembler {
public:
    // A new object decodes x86 code in Intel syntax.
    Disassembler() = default;

    // Select the syntax of all later decodes; they may be switched at any time
    // between two calls of disassemble16.
    void setSyntaxIntel() { syntax_ = Syntax::Intel; }
    void setSyntaxAtt() { syntax_ = Syntax::Att; }
    bool isIntelSyntax() const { return syntax_ == Syntax::Intel; }

    // Select the instruction set: CpuMode::X86 (the default) or CpuMode::V30MZ.
    void setCpuMode(CpuMode cpu) { decoder_ = Decoder(cpu); }
    CpuMode cpuMode() const { return decoder_.cpu(); }

    // Decodes the one instruction that starts at window[0] as 16-bit code
    // (the 66 and 67 prefixes switch single instructions to 32-bit operands or
    // addressing) and writes its text to `text`.
    //
    // codeBase     code-segment base (linear address of the segment); branch
    //              texts show their target as a linear address, e.g.
    //              "jz .+0x0005 (0x00010107)" for codeBase 0x10000, eip 0x100.
    // eip          instruction pointer of window[0].
    // window       the instruction's bytes; nothing at or past
    //              window + windowSize is read.
    // text         receives the instruction text, always NUL-terminated and
    //              cut to textCapacity - 1 characters (256 characters hold
    //              every instruction but long runs of repeated prefixes).
    //
    // Returns the instruction's length in bytes, at least 1. Bytes that form
    // no instruction give "(invalid) ". An instruction that runs past the end
    // of the window gives "(truncated) " and the length windowSize, so a
    // caller walking a buffer always advances. Returns 0 when window or text
    // is null or either size is 0 (a non-empty text buffer is left empty),
    // and after an internal inconsistency of the opcode tables (nothing is
    // printed: Decoder::decode reports it as DecodeStatus::TableError).
    std::int32_t disassemble16(std::uint64_t codeBase, std::uint64_t eip,
                               const std::uint8_t* window, std::size_t windowSize,
                               char* text, std::size_t textCapacity) const;

private:
    Decoder decoder_;
    Syntax syntax_ = Syntax::Intel;
};

}  // namespace morvanto
