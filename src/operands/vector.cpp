// x87, MMX, SSE and AVX register operands and vector memory operands.
#include "decoder/decoder_internal.h"

namespace morvanto {

// The name prefix comes from vectorPrefixNames indexed by VEX.L's low bit. The digit is the number
// masked to 0..7, so only registers 0 to 7 can be printed.
void Disassembler::vectorRegister(unsigned number, std::uint8_t vexL) {
    putText(names->vectorPrefixNames[vexL & 1]);
    putChar(static_cast<char>('0' + (number & 7)));
}

void Disassembler::mmxRegister(unsigned number) {
    // Prints "mm" or "%mm" depending on syntax, followed by a digit from 0 to 7.
    putText(intelSyntax ? "mm" : "%mm");
    putChar(static_cast<char>('0' + (number & 7)));
}

void Disassembler::ST0(Instruction&) { putText(intelSyntax ? "st(0)" : "%st(0)"); }
// The x87 stack register comes from ModRM.rm: rm 5 prints st(5) or %st(5).
void Disassembler::STi(Instruction& i) {
    putText(intelSyntax ? "st(" : "%st(");
    putChar(static_cast<char>('0' + (i.modrmRm & 7)));
    putChar(')');
}
void Disassembler::Pq(Instruction& i) { mmxRegister(i.modrmReg); }
void Disassembler::Nq(Instruction& i) { mmxRegister(i.modrmRm); }
void Disassembler::Vx(Instruction& i) { vectorRegister(i.modrmReg, i.vexL); }
void Disassembler::Ux(Instruction& i) { vectorRegister(i.modrmRm, i.vexL); }
void Disassembler::Hx(Instruction& i) { vectorRegister(i.vexRegister, i.vexL); }
// The register comes from bits 4-6 of a trailing immediate byte, so 0x50 selects register 5. This
// consumes a stream byte.
void Disassembler::Lx(Instruction& i) { vectorRegister((fetchByte() >> 4) & 7, i.vexL); }

// Memory as a dword, or an MMX register from ModRM.rm when mod is 3.
void Disassembler::Qd(Instruction& i) {
    if (i.modrmMod != 3)
        (this->*memoryRenderer)(i, SizeDword);
    else
        mmxRegister(i.modrmRm);
}

void Disassembler::Qq(Instruction& i) {
    if (i.modrmMod != 3)
        (this->*memoryRenderer)(i, SizeQword);
    else
        mmxRegister(i.modrmRm);
}

// Vector register or memory: the register form always follows VEX.L, whatever
// the size of the memory form.
void Disassembler::vectorOrMemory(const Instruction& i, int size) {
    if (i.modrmMod != 3)
        (this->*memoryRenderer)(i, size);
    else
        vectorRegister(i.modrmRm, i.vexL);
}

// The memory size steps up from SizeXmm by VEX.L.
void Disassembler::Wx(Instruction& i) { vectorOrMemory(i, SizeXmm + i.vexL); }
void Disassembler::Wb(Instruction& i) { vectorOrMemory(i, SizeByte); }
void Disassembler::Ww(Instruction& i) { vectorOrMemory(i, SizeWord); }
void Disassembler::Wd(Instruction& i) { vectorOrMemory(i, SizeDword); }
void Disassembler::Wq(Instruction& i) { vectorOrMemory(i, SizeQword); }
void Disassembler::Mx(Instruction& i) { memoryOnly(i, SizeXmm + i.vexL); }
// The vector index flag is ORed into the size so memoryRenderer can tell a vector-indexed form.
void Disassembler::VSIBx(Instruction& i) { memoryOnly(i, (SizeXmm + i.vexL) | SizeVectorIndex); }

}  // namespace morvanto
