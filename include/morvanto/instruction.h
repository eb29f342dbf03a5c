// morvanto: the decoded-instruction record.
//
// morvanto::Decoder fills one Instruction per call (see morvanto/decoder.h);
// morvanto::Formatter turns it into Intel or AT&T text. Everything here is
// plain data: copy it, keep it, compare it. The decoder sets every field of
// the record, of operands[0 .. operandCount-1] the fields their kind uses, and
// of the prefixes wordPrefixes[0 .. min(wordPrefixCount, maxWordPrefixes)-1];
// the rest is left as it was (value-initialise the record, `Instruction insn{};`,
// to have zeros there).
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvanto {

// The processor whose instruction set is decoded.
enum class CpuMode : std::uint8_t {
    X86,    // 8086 to 80386 and later, x87, MMX, SSE, AVX, XOP (the default)
    V30MZ,  // NEC V30MZ, the WonderSwan's CPU: the 80186 set and salc
};

enum class DecodeStatus : std::uint8_t {
    Ok,          // a defined instruction
    Undefined,   // an encoding with no instruction: "(invalid)", or an operand the
                 // encoding cannot have ("(bad)"); the length is what the CPU skips
    Truncated,   // the encoding runs past the end of the window; the length is the
                 // whole window and no other field is meaningful
    TableError,  // an inconsistency of the opcode tables; the length is 0
};

// Irregular VEX/XOP encodings that are decoded all the same (bits of
// Instruction::remarks).
enum Remark : std::uint8_t {
    RemarkVexAfterSsePrefix = 1,  // 66, F2 or F3 before a VEX prefix
    RemarkXopAfterSsePrefix = 2,  // 66, F2 or F3 before an XOP prefix
    RemarkBadVexMap = 4,          // a VEX map other than 1-3
    RemarkBadXopMap = 8,          // an XOP map other than 8-10
};

enum class RegisterClass : std::uint8_t {
    None,
    Gpr8,     // al cl dl bl ah ch dh bh
    Gpr16,    // ax cx dx bx sp bp si di
    Gpr32,    // eax ... edi
    Gpr64,    // rax ... rdi (VEX.W forms)
    Segment,  // es cs ss ds fs gs; 6 and 7 name no register
    Control,  // cr0-cr7
    Debug,    // dr0-dr7
    X87,      // st(0)-st(7)
    Mmx,      // mm0-mm7
    Xmm,      // xmm0-xmm7
    Ymm,      // ymm0-ymm7
};

struct Register {
    RegisterClass cls;
    std::uint8_t number;
};

enum SegmentNumber : std::uint8_t { SegES = 0, SegCS = 1, SegSS = 2, SegDS = 3, SegFS = 4, SegGS = 5 };

enum class OperandKind : std::uint8_t {
    None,
    Register,
    Memory,
    Immediate,
    Branch,      // relative branch target
    FarPointer,  // immediate SEG:OFF
    Invalid,     // a memory-only operand in register form: shown "(bad)"
};

struct MemoryOperand {
    std::uint8_t segment;      // SegmentNumber used: the override or the default
    bool segmentOverride;      // the segment comes from a prefix
    bool stringForm;           // the implicit [si]/[di] of a string instruction
    std::uint8_t addressSize;      // 2 (16-bit forms) or 4 (32-bit forms)
    Register base;                     // cls None when there is none
    Register index;                    // cls None when there is none; Xmm/Ymm: a vector index
    std::uint8_t scale;            // 1, 2, 4 or 8
    std::uint8_t size;             // bytes accessed: 0 (not given), 1, 2, 4, 8, 10, 16, 32
    std::uint8_t displacementSize; // bytes of the displacement in the encoding: 0, 1, 2, 4
    std::uint32_t displacement;    // sign-extended and wrapped to the address size
};

struct ImmediateOperand {
    std::uint64_t value;       // extended to the operand width as the CPU uses it
    std::uint8_t size;         // bytes in the encoding (0: implied, the 1 of shifts)
    std::uint8_t width;        // operand width in bytes
    bool isSigned;         // sign-extended from a shorter encoding
};

struct BranchOperand {
    std::int32_t displacement;  // as encoded, sign-extended
    std::uint8_t size;          // bytes of the displacement: 1, 2 or 4
    std::uint8_t width;         // 2: the target wraps within the 64 KiB segment; 4: 32-bit
    std::uint32_t targetOffset; // instruction pointer of the target
    std::uint32_t target;       // linear address: code base + targetOffset (low 32 bits)
};

struct FarPointerOperand {
    std::uint16_t segment;
    std::uint32_t offset;
    std::uint8_t offsetSize;  // 2 or 4
};

struct Operand {
    OperandKind kind;
    Register reg;  // kind Register
    MemoryOperand mem;
    ImmediateOperand imm;
    BranchOperand branch;
    FarPointerOperand far;
};

// Control flow of an instruction, as a tracer follows it.
enum class FlowKind : std::uint8_t {
    FallThrough,
    Jump,
    ConditionalJump,
    Call,
    Return,
    InterruptReturn,
    SoftwareInterrupt,  // int3, int N, into, int1
    Halt,
    Loop,               // loop, loope, loopne, jcxz, jecxz: conditional on CX
};

struct Flow {
    FlowKind kind;
    bool far;       // changes CS (far jump, call or return)
    bool indirect;  // target from a register or memory
};

struct Prefixes {
    std::uint8_t segment;  // SegmentNumber of the last segment prefix; 0xFF none
    bool operandSize;     // 66
    bool addressSize;     // 67
    bool lock;            // F0
    std::uint8_t repeat;      // the last of F2/F3 seen, or 0
    std::uint8_t branchHint;  // 2E (not taken) or 3E (taken) on a conditional jump, or 0
    std::uint16_t count;      // prefix bytes before the opcode (VEX/XOP bytes not included)
    // The F0, F2 and F3 bytes in their order (the formatters write a word for
    // each): the first maxWordPrefixes of wordPrefixCount.
    static constexpr std::size_t maxWordPrefixes = 32;
    std::uint16_t wordPrefixCount;
    std::uint8_t wordPrefixes[maxWordPrefixes];
};

constexpr int maxOperands = 4;

struct Instruction {
    DecodeStatus status;
    CpuMode cpu;
    std::uint8_t remarks;             // Remark bits
    bool stringInstruction;           // takes rep/repne words
    std::uint8_t vex;                 // 0 none, 2 or 3: VEX prefix bytes; 8: XOP
    std::uint8_t operandCount;
    bool hasModrm;
    std::uint8_t displacementSize;    // bytes of the displacement (ModRM or direct offset)
    std::uint8_t immediateSize[2];    // bytes of immediates 0 and 1 (0: absent)
    std::uint16_t opcode;             // 00-FF, 0x100 + second byte after 0F; VEX/XOP: (map << 8) + byte
    Flow flow;
    std::uint32_t length;             // bytes, prefixes included
    // Where fields sit in the encoding: byte offsets from the first byte (0
    // with size 0 when absent). A far pointer's offset is immediate 0 and its
    // segment immediate 1; enter's frame size and level likewise; a branch's
    // displacement is immediate 0.
    std::uint32_t modrmOffset;        // valid when hasModrm
    std::uint32_t displacementOffset;
    std::uint32_t immediateOffset[2];
    const char* intelName;            // mnemonic of each syntax (constant data)
    const char* attName;
    Prefixes prefixes;
    Operand operands[maxOperands];    // in Intel order (destination first)
};

}  // namespace morvanto
