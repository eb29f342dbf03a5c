#include "wonderswan/annotator.h"

#include <cstdio>
#include <cstring>

#include "wonderswan/names.h"

namespace morvanto::wonderswan {
namespace {

// Bounded text building: keeps a NUL after what fits.
struct Text {
    char* out;
    std::size_t capacity;
    std::size_t length = 0;

    void put(const char* s) {
        if (capacity == 0) return;
        const std::size_t n = std::strlen(s);
        const std::size_t room = capacity - 1 - length;
        const std::size_t k = n < room ? n : room;
        std::memcpy(out + length, s, k);
        length += k;
        out[length] = '\0';
    }
    void hexByte(unsigned value) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
        put(text);
    }
};

bool isDx(const Operand& op) {
    return op.kind == OperandKind::Register && (op.reg.cls == RegisterClass::Gpr16 || op.reg.cls == RegisterClass::Gpr32) &&
           op.reg.number == 2;
}

unsigned registerWidth(const Register& reg) {
    switch (reg.cls) {
    case RegisterClass::Gpr8: return 1;
    case RegisterClass::Gpr16: return 2;
    case RegisterClass::Gpr32: return 4;
    default: return 0;
    }
}

unsigned dataWidth(const Operand& op) {
    if (op.kind == OperandKind::Register) return registerWidth(op.reg);
    if (op.kind == OperandKind::Memory) return op.mem.size;
    return 0;
}

bool isPortInstruction(std::uint16_t opcode) {
    return (opcode >= 0xE4 && opcode <= 0xE7) || (opcode >= 0xEC && opcode <= 0xEF) ||
           (opcode >= 0x6C && opcode <= 0x6F);
}

bool isPortWrite(std::uint16_t opcode) {
    return opcode == 0xE6 || opcode == 0xE7 || opcode == 0xEE || opcode == 0xEF || opcode == 0x6E || opcode == 0x6F;
}

// Instructions whose first operand is read only (no register write to forget).
bool keepsFirstOperand(std::uint16_t opcode) {
    return isPortWrite(opcode) || (opcode >= 0x50 && opcode <= 0x57) ||   // push reg
           (opcode >= 0x38 && opcode <= 0x3D) ||                           // cmp
           opcode == 0x84 || opcode == 0x85 || opcode == 0xA8 || opcode == 0xA9;  // test
}

}  // namespace

std::size_t describePortAccess(std::uint32_t port, unsigned width, char* out, std::size_t capacity) {
    Text text{out, capacity};
    if (capacity > 0) out[0] = '\0';
    if (port > 0xFF || width == 0) return 0;
    bool anyNamed = false;
    for (unsigned i = 0; i < width && port + i <= 0xFF; ++i) {
        const std::uint8_t p = static_cast<std::uint8_t>(port + i);
        if (i > 0) text.put(", ");
        const PortRef ref = portAt(p);
        if (ref.entry == nullptr) {
            text.hexByte(p);
            continue;
        }
        anyNamed = true;
        text.put(ref.entry->name);
        if (ref.entry->word && !ref.highByte) {
            if (i + 1 < width) ++i;  // the access covers the whole register
            else text.put(" (low byte)");
        } else if (ref.highByte) {
            text.put(" (high byte)");
        }
    }
    if (!anyNamed) {
        if (capacity > 0) out[0] = '\0';
        return 0;
    }
    return text.length;
}

void Annotator::set(const Register& reg, std::uint64_t value) {
    if (reg.cls == RegisterClass::Gpr8) {
        const std::uint8_t v = static_cast<std::uint8_t>(value);
        switch (reg.number) {
        case 0: al_ = v; known_ |= KnownAl; break;
        case 4: ah_ = v; known_ |= KnownAh; break;
        case 2: dl_ = v; known_ |= KnownDl; break;
        case 6: dh_ = v; known_ |= KnownDh; break;
        default: break;
        }
    } else if (reg.cls == RegisterClass::Gpr16 || reg.cls == RegisterClass::Gpr32) {
        const std::uint8_t lo = static_cast<std::uint8_t>(value), hi = static_cast<std::uint8_t>(value >> 8);
        if (reg.number == 0) {
            al_ = lo;
            ah_ = hi;
            known_ |= KnownAl | KnownAh;
        } else if (reg.number == 2) {
            dl_ = lo;
            dh_ = hi;
            known_ |= KnownDl | KnownDh;
        }
    }
}

void Annotator::forget(const Register& reg) {
    if (reg.cls == RegisterClass::Gpr8) {
        switch (reg.number) {
        case 0: known_ &= ~KnownAl; break;
        case 4: known_ &= ~KnownAh; break;
        case 2: known_ &= ~KnownDl; break;
        case 6: known_ &= ~KnownDh; break;
        default: break;
        }
    } else if (reg.cls == RegisterClass::Gpr16 || reg.cls == RegisterClass::Gpr32) {
        if (reg.number == 0) known_ &= ~(KnownAl | KnownAh);
        else if (reg.number == 2) known_ &= ~(KnownDl | KnownDh);
    }
}

void Annotator::track(const Instruction& insn) {
    if (insn.status != DecodeStatus::Ok || insn.opcode >= 0x100) {
        known_ = 0;  // undefined bytes, or the 0F and VEX maps: nothing tracked there
        return;
    }
    const Operand& first = insn.operands[0];
    const Operand& second = insn.operands[1];
    const std::uint16_t op = insn.opcode;

    // mov REG, imm (B0-BF, and the register forms of C6/C7).
    if (((op >= 0xB0 && op <= 0xBF) || op == 0xC6 || op == 0xC7) && insn.operandCount == 2 &&
        first.kind == OperandKind::Register && second.kind == OperandKind::Immediate) {
        forget(first.reg);
        set(first.reg, second.imm.value);
        return;
    }
    // xor REG, REG and sub REG, REG clear it.
    if (((op >= 0x28 && op <= 0x2B) || (op >= 0x30 && op <= 0x33)) && insn.operandCount == 2 &&
        first.kind == OperandKind::Register && second.kind == OperandKind::Register &&
        first.reg.cls == second.reg.cls && first.reg.number == second.reg.number) {
        forget(first.reg);
        set(first.reg, 0);
        return;
    }

    // Registers written without being named as the first operand.
    switch (op) {
    case 0x27: case 0x2F: case 0x37: case 0x3F:  // decimal adjusts
    case 0x98: case 0x9F: case 0xD4: case 0xD5: case 0xD6: case 0xD7:
        known_ &= ~(KnownAl | KnownAh);
        break;
    case 0x99:  // cwd
        known_ &= ~(KnownDl | KnownDh);
        break;
    case 0x61:  // popa
    case 0xF6: case 0xF7:  // mul, imul, div, idiv write ax and dx
        known_ = 0;
        break;
    case 0x86: case 0x87: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:
        for (int i = 0; i < insn.operandCount && i < maxOperands; ++i)  // xchg writes both
            if (insn.operands[i].kind == OperandKind::Register) forget(insn.operands[i].reg);
        break;
    default:
        break;
    }
    if (insn.operandCount > 0 && first.kind == OperandKind::Register && !keepsFirstOperand(op)) forget(first.reg);
}

bool Annotator::portOf(const Operand& operand, std::uint32_t& port) const {
    if (operand.kind == OperandKind::Immediate) {
        port = static_cast<std::uint32_t>(operand.imm.value & 0xFF);
        return true;
    }
    if (isDx(operand) && (known_ & (KnownDl | KnownDh)) == (KnownDl | KnownDh)) {
        port = static_cast<std::uint32_t>(dl_ | (dh_ << 8));
        return true;
    }
    return false;
}

bool Annotator::accumulatorValue(unsigned width, std::uint32_t& value) const {
    if (width == 1 && (known_ & KnownAl)) {
        value = al_;
        return true;
    }
    if (width == 2 && (known_ & (KnownAl | KnownAh)) == (KnownAl | KnownAh)) {
        value = static_cast<std::uint32_t>(al_ | (ah_ << 8));
        return true;
    }
    return false;
}

std::size_t Annotator::annotate(const Instruction& insn, bool branchTarget, char* out, std::size_t capacity) {
    if (branchTarget) known_ = 0;
    Text text{out, capacity};
    if (capacity > 0) out[0] = '\0';

    if (insn.status == DecodeStatus::Ok && isPortInstruction(insn.opcode) && insn.operandCount >= 2) {
        // One operand names the port (an immediate or dx), the other the data.
        const bool portFirst = insn.operands[0].kind == OperandKind::Immediate || isDx(insn.operands[0]);
        const Operand& portOperand = insn.operands[portFirst ? 0 : 1];
        const Operand& data = insn.operands[portFirst ? 1 : 0];
        std::uint32_t port = 0;
        const unsigned width = dataWidth(data);
        if (portOf(portOperand, port) && width > 0) {
            char name[160];
            if (describePortAccess(port, width, name, sizeof name) > 0) text.put(name);
            std::uint32_t value = 0;
            if (port == intVectorPort && isPortWrite(insn.opcode) && data.kind == OperandKind::Register &&
                accumulatorValue(width, value)) {
                vectorBase_ = static_cast<std::uint8_t>(value);
                vectorBaseKnown_ = true;
                char base[96];
                std::snprintf(base, sizeof base, ": hardware interrupts at vectors 0x%02X-0x%02X",
                              unsigned{vectorBase_}, (vectorBase_ + hardwareInterruptCount - 1u) & 0xFF);
                text.put(base);
            }
        }
    } else if (insn.status == DecodeStatus::Ok && insn.flow.kind == FlowKind::SoftwareInterrupt) {
        int vector = -1;
        if (insn.opcode == 0xCD && insn.operandCount >= 1 && insn.operands[0].kind == OperandKind::Immediate)
            vector = static_cast<int>(insn.operands[0].imm.value & 0xFF);
        else if (insn.opcode == 0xCC) vector = 3;
        else if (insn.opcode == 0xCE) vector = 4;
        else if (insn.opcode == 0xF1) vector = 1;
        if (vector >= 0) {
            const std::uint8_t v = static_cast<std::uint8_t>(vector);
            const std::uint8_t base = vectorBaseKnown_ ? vectorBase_ : commonVectorBase;
            const std::uint8_t index = static_cast<std::uint8_t>(v - base);
            char line[128];
            line[0] = '\0';
            if (vectorBaseKnown_ && index < hardwareInterruptCount) {
                std::snprintf(line, sizeof line, "%s interrupt (INT_VECTOR 0x%02X + %u)",
                              hardwareInterruptName(index), unsigned{base}, unsigned{index});
            } else if (const char* name = cpuVectorName(v)) {
                std::snprintf(line, sizeof line, "%s", name);
            } else if (index < hardwareInterruptCount) {
                std::snprintf(line, sizeof line, "%s interrupt if INT_VECTOR is 0x%02X",
                              hardwareInterruptName(index), unsigned{base});
            }
            text.put(line);
        }
    }

    track(insn);
    if (insn.flow.kind != FlowKind::FallThrough) known_ = 0;
    return text.length;
}

}  // namespace morvanto::wonderswan
