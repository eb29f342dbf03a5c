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
// Link with the static library: morvanto::decoder from find_package(morvanto),
// or `pkg-config --cflags --libs morvanto`. MORVANTO_VERSION_* and
// MORVANTO_VERSION_STRING (morvanto/version.h) give the library's version.
//
// A Disassembler keeps only the chosen syntax between calls; the opcode tables
// are constant data shared by all objects. Use one object per thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "morvanto/version.h"

// Some private members are named after x86 registers; system headers such as
// <sys/reg.h> define macros of those names. Set them aside for the class.
#pragma push_macro("AL")
#pragma push_macro("CL")
#pragma push_macro("AX")
#pragma push_macro("DX")
#pragma push_macro("EAX")
#pragma push_macro("RAX")
#pragma push_macro("RCX")
#pragma push_macro("ES")
#pragma push_macro("CS")
#pragma push_macro("SS")
#pragma push_macro("DS")
#pragma push_macro("FS")
#pragma push_macro("GS")
#pragma push_macro("ST0")
#undef AL
#undef CL
#undef AX
#undef DX
#undef EAX
#undef RAX
#undef RCX
#undef ES
#undef CS
#undef SS
#undef DS
#undef FS
#undef GS
#undef ST0

namespace morvanto {

struct Instruction;
struct RegisterNameSet;
struct OpcodeInfo;
enum class OperandRenderer : std::uint8_t;

class Disassembler {
public:
    // A new object decodes in Intel syntax.
    Disassembler();

    // Select the syntax of all later decodes; they may be switched at any time
    // between two calls of disassemble16.
    void setSyntaxIntel();
    void setSyntaxAtt();
    bool isIntelSyntax() const { return intelSyntax != 0; }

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
    // and after an internal inconsistency of the opcode tables, which the
    // decoder also reports on standard output.
    std::int32_t disassemble16(std::uint64_t codeBase, std::uint64_t eip,
                               const std::uint8_t* window, std::size_t windowSize,
                               char* text, std::size_t textCapacity);

    // Everything below is the decoder's own machinery: not part of the API.
private:
    using MemoryForm = void (Disassembler::*)(const Instruction&, int);

    // Persistent state: syntax, register names of that syntax, default segments.
    std::uint32_t intelSyntax = 1;
    const RegisterNameSet* names = nullptr;
    const char* defaultSegment32Mod0[8] = {};
    const char* defaultSegment32Disp[8] = {};
    const char* defaultSegment16[16] = {};

    // State of the decode in progress.
    std::uint64_t ipCursor = 0;
    std::uint64_t codeBase = 0;
    const std::uint8_t* byteCursor = nullptr;
    const std::uint8_t* windowEnd = nullptr;
    char* textCursor = nullptr;
    char* textLast = nullptr;  // last writable character: reserved for the NUL
    MemoryForm memoryRenderer = nullptr;
    bool truncated = false;

    void initDefaultSegments();

    // Byte stream.
    std::uint8_t fetchByte();
    std::uint16_t fetchWord();
    std::uint32_t fetchDword();
    bool peekByte(std::uint8_t& value) const;

    // Text buffer.
    void putChar(char ch);
    void putText(const char* s);
    template <class... Args> void appendFormat(const char* format, Args... args);
    void appendFormatPacked(const char* format, const std::uint64_t* values,
                            const char* const* strings, int count);
    template <class... Args> static void printDiagnostic(const char* format, Args... args);

    // Decoding stages.
    Instruction decodeInstruction(std::uint64_t codeBase, std::uint64_t ip,
                                  const std::uint8_t* window, char* text);
    void decodeModrm(Instruction& insn);
    void printOperandsIntel(Instruction& insn, const OpcodeInfo& info);
    void printOperandsAtt(Instruction& insn, const OpcodeInfo& info);
    void render(OperandRenderer renderer, Instruction& insn);

    // Memory forms.
    void mem16Mod0(const Instruction& insn, int size);
    void mem16Mod12(const Instruction& insn, int size);
    void mem32Mod0(const Instruction& insn, int size);
    void mem32Mod12(const Instruction& insn, int size);
    void mem32SibMod0(const Instruction& insn, int size);
    void mem32SibMod12(const Instruction& insn, int size);
    void printSizeKeyword(int size);
    void printMemory16(int size, const char* segment, const char* baseIndex,
                       std::uint16_t displacement, bool hasDisplacement);
    void printMemory32(const Instruction& insn, int size, const char* segment,
                       const char* base, bool hasIndex, std::uint32_t displacement);
    const char* segmentOr(const Instruction& insn, const char* fallback) const;

    // Operand renderers, named after the operand notation of the opcode maps.
    void AL(Instruction&); void CL(Instruction&); void AX(Instruction&); void DX(Instruction&);
    void EAX(Instruction&); void RAX(Instruction&); void RCX(Instruction&);
    void ES(Instruction&); void CS(Instruction&); void SS(Instruction&);
    void DS(Instruction&); void FS(Instruction&); void GS(Instruction&);
    void Zb(Instruction&); void Zw(Instruction&); void Zd(Instruction&);
    void Gb(Instruction&); void Gw(Instruction&); void Gd(Instruction&); void Gy(Instruction&);
    void By(Instruction&); void Rd(Instruction&); void Ry(Instruction&);
    void Sw(Instruction&); void Cd(Instruction&); void Dd(Instruction&);
    void Eb(Instruction&); void Ew(Instruction&); void Ed(Instruction&); void Eq(Instruction&);
    void Ey(Instruction&); void RdMb(Instruction&); void RdMw(Instruction&);
    void M(Instruction&); void Mb(Instruction&); void Mw(Instruction&); void Md(Instruction&);
    void Mq(Instruction&); void Mt(Instruction&);
    void I1(Instruction&); void Ib(Instruction&); void Iw(Instruction&); void Id(Instruction&);
    void sIbw(Instruction&); void sIbd(Instruction&); void IwIb(Instruction&);
    void Jb(Instruction&); void Jw(Instruction&); void Jd(Instruction&);
    void Ap16(Instruction&); void Ap32(Instruction&);
    void Ob(Instruction&); void Ow(Instruction&); void Od(Instruction&);
    void Xb(Instruction&); void Xw(Instruction&); void Xd(Instruction&);
    void Yb(Instruction&); void Yw(Instruction&); void Yd(Instruction&);
    void DSrDIq(Instruction&); void DSrDIx(Instruction&);
    void ST0(Instruction&); void STi(Instruction&); void Pq(Instruction&); void Nq(Instruction&);
    void Vx(Instruction&); void Ux(Instruction&); void Hx(Instruction&); void Lx(Instruction&);
    void Qd(Instruction&); void Qq(Instruction&);
    void Wx(Instruction&); void Wb(Instruction&); void Ww(Instruction&); void Wd(Instruction&);
    void Wq(Instruction&); void Mx(Instruction&); void VSIBx(Instruction&);

    // Shared workers of the renderers.
    void registerOrMemory(const Instruction& insn, const char* const* table, int size);
    void memoryOnly(const Instruction& insn, int size);
    void vectorOrMemory(const Instruction& insn, int size);
    void printDirectOffset(Instruction& insn, int size);
    void printDsSi(const Instruction& insn, int size);
    void printDsDi(const Instruction& insn, int size);
    void printStringOperand(const Instruction& insn, int size, const char* segment, int reg);
    void vectorRegister(unsigned number, std::uint8_t vexL);
    void mmxRegister(unsigned number);
};

}  // namespace morvanto

#pragma pop_macro("AL")
#pragma pop_macro("CL")
#pragma pop_macro("AX")
#pragma pop_macro("DX")
#pragma pop_macro("EAX")
#pragma pop_macro("RAX")
#pragma pop_macro("RCX")
#pragma pop_macro("ES")
#pragma pop_macro("CS")
#pragma pop_macro("SS")
#pragma pop_macro("DS")
#pragma pop_macro("FS")
#pragma pop_macro("GS")
#pragma pop_macro("ST0")
