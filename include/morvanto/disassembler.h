// morvanto: a 16-bit x86 decoder for WonderSwan code.
//
// Usage:
//   morvanto::Disassembler d;          // Intel syntax
//   d.setSyntaxAtt();                  // optional
//   char text[256];
//   int32_t n = d.disassemble16(codeBase, ip, bytes, byteCount, text, sizeof text);
//
// One call decodes one instruction at `window` as 16-bit code and writes its
// text, always NUL-terminated and never longer than `textCapacity` including
// the NUL. It returns the number of bytes the instruction occupies (at least 1
// for any window of at least one byte). It never reads past
// `window + windowSize`: an instruction that would run past the end of the
// window is reported as "(truncated) " and takes the whole window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "morvanto/version.h"

namespace morvanto {

struct Instruction;
struct RegisterNameSet;
struct OpcodeInfo;
enum class OperandRenderer : std::uint8_t;

class Disassembler {
public:
    Disassembler();

    void setSyntaxIntel();
    void setSyntaxAtt();
    bool isIntelSyntax() const { return intelSyntax != 0; }

    std::int32_t disassemble16(std::uint64_t codeBase, std::uint64_t eip,
                               const std::uint8_t* window, std::size_t windowSize,
                               char* text, std::size_t textCapacity);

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
