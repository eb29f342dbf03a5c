// General, segment, control and debug register operands; register-or-memory
// and memory-only operands.
#include "decoder/decoder_internal.h"

namespace morvanto {

// With ModRM.mod other than 3 the operand is memory and goes through the memoryRenderer member
// pointer, which gets the size. With mod 3 it is the register named by modrmRm in the given table.
void Disassembler::registerOrMemory(const Instruction& insn, const char* const* table, int size) {
    if (insn.modrmMod != 3)
        (this->*memoryRenderer)(insn, size);
    else
        putText(table[insn.modrmRm]);
}

// Register encodings (mod 3) print "(bad)" because these operands must be memory.
void Disassembler::memoryOnly(const Instruction& insn, int size) {
    if (insn.modrmMod == 3)
        putText("(bad)");
    else
        (this->*memoryRenderer)(insn, size);
}

// Fixed registers.
void Disassembler::AL(Instruction&) { putText(names->regNames8[0]); }
// Fixed registers are indexes into the name tables: 1 in the 8-bit table, 2 in the 16-bit table
// for DX, and so on.
void Disassembler::CL(Instruction&) { putText(names->regNames8[1]); }
void Disassembler::AX(Instruction&) { putText(names->regNames16[0]); }
void Disassembler::DX(Instruction&) { putText(names->regNames16[2]); }
void Disassembler::EAX(Instruction&) { putText(names->regNames32[0]); }
void Disassembler::RAX(Instruction&) { putText(names->regNames64[0]); }
void Disassembler::RCX(Instruction&) { putText(names->regNames64[1]); }
void Disassembler::ES(Instruction&) { putText(names->segmentNames[0]); }
void Disassembler::CS(Instruction&) { putText(names->segmentNames[1]); }
void Disassembler::SS(Instruction&) { putText(names->segmentNames[2]); }
void Disassembler::DS(Instruction&) { putText(names->segmentNames[3]); }
void Disassembler::FS(Instruction&) { putText(names->segmentNames[4]); }
void Disassembler::GS(Instruction&) { putText(names->segmentNames[5]); }

// Registers chosen by the opcode, ModRM.reg, ModRM.rm or VEX.vvvv.
void Disassembler::Zb(Instruction& i) { putText(names->regNames8[i.opcode & 7]); }
// The low three bits of the opcode pick the register, for example opcode 0x53 gives index 3.
void Disassembler::Zw(Instruction& i) { putText(names->regNames16[i.opcode & 7]); }
void Disassembler::Zd(Instruction& i) { putText(names->regNames32[i.opcode & 7]); }
// Masking with 7 keeps the index inside the eight table entries.
void Disassembler::Gb(Instruction& i) { putText(names->regNames8[i.modrmReg & 7]); }
void Disassembler::Gw(Instruction& i) { putText(names->regNames16[i.modrmReg & 7]); }
void Disassembler::Gd(Instruction& i) { putText(names->regNames32[i.modrmReg & 7]); }
void Disassembler::Gy(Instruction& i) {
    // A 64-bit operand size selects the 64-bit names, and anything else the 32-bit names.
    putText((i.operandSize64 ? names->regNames64 : names->regNames32)[i.modrmReg & 7]);
}
void Disassembler::By(Instruction& i) {
    // Like Gy, but the register comes from VEX.vvvv.
    putText((i.operandSize64 ? names->regNames64 : names->regNames32)[i.vexRegister & 7]);
}
void Disassembler::Rd(Instruction& i) { putText(names->regNames32[i.modrmRm & 7]); }
void Disassembler::Ry(Instruction& i) {
    putText((i.operandSize64 ? names->regNames64 : names->regNames32)[i.modrmRm & 7]);
}
void Disassembler::Sw(Instruction& i) { putText(names->segmentNames[i.modrmReg & 7]); }
// In AT&T syntax "%%" yields one literal '%', so modrmReg 3 prints cr3 or %cr3.
void Disassembler::Cd(Instruction& i) { appendFormat(intelSyntax ? "cr%d" : "%%cr%d", i.modrmReg); }
void Disassembler::Dd(Instruction& i) { appendFormat(intelSyntax ? "dr%d" : "%%dr%d", i.modrmReg); }

// Register or memory.
void Disassembler::Eb(Instruction& i) { registerOrMemory(i, names->regNames8, SizeByte); }
void Disassembler::Ew(Instruction& i) { registerOrMemory(i, names->regNames16, SizeWord); }
void Disassembler::Ed(Instruction& i) { registerOrMemory(i, names->regNames32, SizeDword); }
void Disassembler::Eq(Instruction& i) { registerOrMemory(i, names->regNames64, SizeQword); }
// The size follows operandSize64, which affects both the register table and the memory size
// keyword.
void Disassembler::Ey(Instruction& i) {
    if (i.operandSize64)
        registerOrMemory(i, names->regNames64, SizeQword);
    else
        registerOrMemory(i, names->regNames32, SizeDword);
}
// The register form names a 32-bit register while the memory form carries a byte size; RdMw does
// the same with a word size.
void Disassembler::RdMb(Instruction& i) { registerOrMemory(i, names->regNames32, SizeByte); }
void Disassembler::RdMw(Instruction& i) { registerOrMemory(i, names->regNames32, SizeWord); }

// Memory only.
void Disassembler::M(Instruction& i) { memoryOnly(i, SizeNone); }
// Each of these forwards the size keyword for the memory form; M passes SizeNone.
void Disassembler::Mb(Instruction& i) { memoryOnly(i, SizeByte); }
void Disassembler::Mw(Instruction& i) { memoryOnly(i, SizeWord); }
void Disassembler::Md(Instruction& i) { memoryOnly(i, SizeDword); }
void Disassembler::Mq(Instruction& i) { memoryOnly(i, SizeQword); }
// Ten-byte memory operand.
void Disassembler::Mt(Instruction& i) { memoryOnly(i, SizeTbyte); }

}  // namespace morvanto
