// Walks a piece of 16-bit WonderSwan code with morvanto's structured decoder
// and prints every control transfer with its target: the kind of transfer
// from the record's flow, the target from its branch or far-pointer operand.
// Usage: morvanto_branches
#include <cstdint>
#include <cstdio>

#include <morvanto/decoder.h>

namespace {

const char* flowName(morvanto::FlowKind kind) {
    switch (kind) {
    case morvanto::FlowKind::Jump: return "jump";
    case morvanto::FlowKind::ConditionalJump: return "conditional jump";
    case morvanto::FlowKind::Call: return "call";
    case morvanto::FlowKind::Return: return "return";
    case morvanto::FlowKind::InterruptReturn: return "interrupt return";
    case morvanto::FlowKind::SoftwareInterrupt: return "software interrupt";
    case morvanto::FlowKind::Halt: return "halt";
    case morvanto::FlowKind::Loop: return "loop";
    case morvanto::FlowKind::FallThrough: break;
    }
    return "";
}

}  // namespace

int main() {
    static const std::uint8_t code[] = {
        0xb9, 0x10, 0x00,              // mov cx, 0x10
        0xe8, 0x0b, 0x00,              // call a subroutine
        0xe2, 0xfb,                    // loop back to the call
        0x74, 0x03,                    // jz forward
        0xff, 0xe3,                    // jmp bx: target unknown here
        0xea, 0x00, 0x00, 0x00, 0x40,  // jmp far 4000:0000
        0x26, 0x8b, 0x07,              // subroutine: mov ax, es:[bx]
        0xc3,                          // ret
    };
    const morvanto::Decoder decoder(morvanto::CpuMode::V30MZ);  // the WonderSwan's CPU
    const std::uint16_t segment = 0x2000;
    const std::uint64_t codeBase = std::uint64_t{segment} << 4;

    for (std::size_t offset = 0; offset < sizeof code;) {
        morvanto::Instruction insn;
        decoder.decode(codeBase, offset, code + offset, sizeof code - offset, insn);
        if (insn.length == 0) return 1;
        if (insn.flow.kind != morvanto::FlowKind::FallThrough) {
            std::printf("%04x:%04x  %-6s %s", segment, static_cast<unsigned>(offset), insn.intelName,
                        flowName(insn.flow.kind));
            if (insn.flow.far) std::printf(", far");
            for (int i = 0; i < insn.operandCount; ++i) {
                const morvanto::Operand& op = insn.operands[i];
                if (op.kind == morvanto::OperandKind::Branch)
                    std::printf(" -> %04x:%04x", segment, static_cast<unsigned>(op.branch.targetOffset));
                else if (op.kind == morvanto::OperandKind::FarPointer)
                    std::printf(" -> %04x:%04x", op.far.segment, static_cast<unsigned>(op.far.offset));
            }
            if (insn.flow.indirect) std::printf(" -> (register or memory)");
            std::printf("\n");
        }
        offset += insn.length;
    }
    return 0;
}
