/*
 * Tracks which general registers, segment registers and recent pushes hold known constants along
 * one path of decoded 16-bit x86 instructions. step() drives the tracking. For each instruction it
 * either computes a new known value through set16, set8 or its assign helper, forgets what the
 * instruction may have changed, or leaves the state alone. The readers reg16, reg8, segment,
 * address, pushed and slot report only values whose known bits are set. Register values live in
 * regs_ with two bits each in known_, segments in segs_ with one bit each in segKnown_, and pushes
 * in the bounded stack_, whose depth_ drops to 0 whenever the stack pointer changes in a way the
 * trace does not follow.
 */
#include "analysis/values.h"

#include <string_view>

namespace morvanto::analysis {

// Only CS starts known, so segment(SegCS) answers right after construction while every other
// register, segment and push reads as unknown.
void Values::clear(std::uint16_t cs) {
    known_ = 0;
    segKnown_ = static_cast<std::uint8_t>(1u << SegCS);
    segs_[SegCS] = cs;
    depth_ = 0;
    down_ = false;
}

// Sets both byte bits of the register; for example, number 3 sets bits 6 and 7 of known_, so reg16
// and both reg8 halves then succeed.
void Values::set16(unsigned number, std::uint16_t value) {
    regs_[number] = value;
    known_ |= static_cast<std::uint16_t>(3u << (2 * number));
}

// Numbers 0..3 name the low bytes and 4..7 the high bytes of registers 0..3. For example, number 5
// updates the high byte of register 1 and sets bit 3 of known_, leaving the other half's bit as it
// was.
void Values::set8(unsigned number, std::uint8_t value) {
    const unsigned reg = number & 3;
    if (number >> 2) regs_[reg] = static_cast<std::uint16_t>((regs_[reg] & 0x00FF) | (value << 8));
    else regs_[reg] = static_cast<std::uint16_t>((regs_[reg] & 0xFF00) | value);
    known_ |= static_cast<std::uint16_t>(1u << (2 * reg + (number >> 2)));
}

bool Values::reg16(unsigned number, std::uint16_t& value) const {
    // A word counts as known only when both byte bits are set, so after set8 of just the low byte
    // this still fails.
    if (number > 7 || ((known_ >> (2 * number)) & 3) != 3) return false;
    value = regs_[number];
    return true;
}

bool Values::reg8(unsigned number, std::uint8_t& value) const {
    if (number > 7) return false;
    const unsigned reg = number & 3, high = number >> 2;
    // Only this byte's own bit matters, so a low byte stays readable after the high byte was
    // forgotten.
    if (!((known_ >> (2 * reg + high)) & 1)) return false;
    value = static_cast<std::uint8_t>(high ? regs_[reg] >> 8 : regs_[reg]);
    return true;
}

bool Values::segment(unsigned number, std::uint16_t& value) const {
    // Numbers above 3 fail instead of indexing past segs_.
    if (number > 3 || !((segKnown_ >> number) & 1)) return false;
    value = segs_[number];
    return true;
}

bool Values::address(const MemoryOperand& mem, std::uint16_t& segment, std::uint16_t& offset) const {
    // Only 16-bit addressing is handled, and every base or index named must be a known 16-bit
    // general register.
    if (mem.addressSize != 2 || !this->segment(mem.segment, segment)) return false;
    std::uint32_t sum = mem.displacement;
    for (const Register& r : {mem.base, mem.index}) {
        if (r.cls == RegisterClass::None) continue;
        std::uint16_t v;
        if (r.cls != RegisterClass::Gpr16 || !reg16(r.number, v)) return false;
        sum += v;
    }
    // Truncates to 16 bits: a base of 0xFFF0 plus a displacement of 0x20 gives offset 0x0010.
    offset = static_cast<std::uint16_t>(sum);
    return true;
}

void Values::forgetRegister(const Register& reg) {
    // Any other register class leaves the state unchanged.
    if (reg.cls == RegisterClass::Gpr16) forget16(reg.number);
    else if (reg.cls == RegisterClass::Gpr8) forget8(reg.number);
    else if (reg.cls == RegisterClass::Segment && reg.number < 4) segKnown_ &= static_cast<std::uint8_t>(~(1u << reg.number));
}

void Values::push(bool known, std::uint16_t value, std::uint16_t at) {
    // A full stack drops its oldest slot and shifts the rest down, so slot indexes move by one
    // while pushed(depth), counted from the top, stays stable.
    if (depth_ == stackSlots) {
        for (int k = 1; k < stackSlots; ++k) stack_[k - 1] = stack_[k];
        --depth_;
    }
    stack_[depth_++] = {value, known, at};
}

Values::Pushed Values::pop() {
    // Popping past what the path saw yields an unknown word with at 0 instead of failing.
    if (depth_ == 0) return {};
    return stack_[--depth_];
}

void Values::afterCall() {
    // Only the general registers are dropped; segments, the direction flag and the recorded pushes
    // stay.
    forgetGeneral();
}

bool Values::operandValue(const Operand& op, std::uint16_t& value) const {
    // Immediates are truncated to 16 bits and byte registers are zero-extended; memory and any
    // other operand kind report unknown.
    if (op.kind == OperandKind::Immediate) {
        value = static_cast<std::uint16_t>(op.imm.value);
        return true;
    }
    if (op.kind != OperandKind::Register) return false;
    if (op.reg.cls == RegisterClass::Gpr16) return reg16(op.reg.number, value);
    if (op.reg.cls == RegisterClass::Segment) return segment(op.reg.number, value);
    std::uint8_t b;
    if (op.reg.cls == RegisterClass::Gpr8 && reg8(op.reg.number, b)) {
        value = b;
        return true;
    }
    return false;
}

void Values::step(const Instruction& insn, std::uint16_t ip) {
    if (insn.status != DecodeStatus::Ok || insn.opcode >= 0x100) {
        // What the V30MZ does with an undefined encoding is nothing; on
        // other CPUs nothing is certain.
        if (insn.status != DecodeStatus::Undefined || insn.cpu != CpuMode::V30MZ) forgetGeneral(), depth_ = 0;
        return;
    }
    const Operand& a = insn.operands[0];
    const Operand& b = insn.operands[1];
    const unsigned op = insn.opcode;
    const bool regA = insn.operandCount > 0 && a.kind == OperandKind::Register;
    // This is the one write path for a register destination: an unknown value forgets the
    // register, a byte register stores only the low byte, and segment numbers above 3 are ignored.
    auto assign = [&](const Register& reg, bool known, std::uint16_t value) {
        if (!known) return forgetRegister(reg);
        if (reg.cls == RegisterClass::Gpr16) set16(reg.number, value);
        else if (reg.cls == RegisterClass::Gpr8) set8(reg.number, static_cast<std::uint8_t>(value));
        else if (reg.cls == RegisterClass::Segment && reg.number < 4) {
            segs_[reg.number] = value;
            segKnown_ |= static_cast<std::uint8_t>(1u << reg.number);
        }
    };
    std::uint16_t x = 0, y = 0;
    switch (op) {
    // Moves.
    case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8E:
    case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7:
    case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
    case 0xC6: case 0xC7: case 0xA0: case 0xA1:
        // A store to memory changes no tracked state; a register destination takes the source's
        // value or becomes unknown, as with the memory source of 0xA0.
        if (regA) {
            if (a.reg.cls == RegisterClass::Gpr16 && a.reg.number == 4) depth_ = 0;  // mov sp
            const bool known = operandValue(b, x);
            assign(a.reg, known, x);
        }
        return;
    // Arithmetic with a register destination: xor/sub of a register with
    // itself is 0; with both values known, the result.
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15:
    case 0x18: case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1D:
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25:
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2C: case 0x2D:
    case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35:
    case 0x80: case 0x81: case 0x82: case 0x83: {
        if (!regA) return;
        // In the one-byte forms the operation is opcode bits 3..5: 0x28..0x2D give 5 (sub) and
        // 0x30..0x35 give 6 (xor).
        unsigned kind = op < 0x40 ? op >> 3 : 0xFF;
        if (op >= 0x80) {
            // The group's operation is in the ModRM reg field: read from the name.
            const std::string_view name = insn.intelName ? insn.intelName : "";
            static constexpr std::string_view names[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
            kind = 0xFF;
            // A missing or unrecognised name leaves kind 0xFF, which forgets the destination
            // below.
            for (unsigned k = 0; k < 8; ++k)
                if (name == names[k]) kind = k;
        }
        if (kind == 7) return;  // cmp
        const bool same = b.kind == OperandKind::Register && b.reg.cls == a.reg.cls && b.reg.number == a.reg.number;
        // This holds even when the old value is unknown, since x - x and x ^ x are 0 for any x.
        if ((kind == 5 || kind == 6) && same) return assign(a.reg, true, 0);
        // The destination's old value feeds the result; a byte result is cut to 8 bits in set8, so
        // al 0xF8 plus 0x10 stores 0x08.
        const bool known = operandValue(a, x) && operandValue(b, y);
        if (a.reg.cls == RegisterClass::Gpr16 && a.reg.number == 4) depth_ = 0;  // sp changed
        switch (kind) {
        case 0: return assign(a.reg, known, static_cast<std::uint16_t>(x + y));
        case 1: return assign(a.reg, known, static_cast<std::uint16_t>(x | y));
        case 4: return assign(a.reg, known, static_cast<std::uint16_t>(x & y));
        case 5: return assign(a.reg, known, static_cast<std::uint16_t>(x - y));
        case 6: return assign(a.reg, known, static_cast<std::uint16_t>(x ^ y));
        // adc and sbb depend on the carry flag, which is not tracked, so they forget the
        // destination like any unrecognised operation.
        default: return forgetRegister(a.reg);
        }
    }
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46: case 0x47:
    case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E: case 0x4F:
        // Register 4 is sp, and once it moves the recorded pushes no longer line up with the real
        // stack.
        if (a.reg.number == 4) depth_ = 0;
    {
        const bool known = operandValue(a, x);
        // The result wraps at 16 bits, so a decrement of 0 gives 0xFFFF.
        return assign(a.reg, known, static_cast<std::uint16_t>(op < 0x48 ? x + 1 : x - 1));
    }
    case 0xD0: case 0xD1: case 0xC0: case 0xC1: {
        if (!regA) return;
        const std::string_view name = insn.intelName ? insn.intelName : "";
        const bool known = operandValue(a, x) && operandValue(b, y);
        // The count is masked to its low five bits, so a count of 33 shifts by 1; a byte
        // destination keeps only the low 8 bits of the result.
        if (name == "shl" || name == "sal") return assign(a.reg, known, static_cast<std::uint16_t>(x << (y & 31)));
        if (name == "shr") return assign(a.reg, known, static_cast<std::uint16_t>(x >> (y & 31)));
        // Other shift and rotate names, such as sar or rol, make the destination unknown.
        return forgetRegister(a.reg);
    }
    // Exchanges.
    case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:
    case 0x86: case 0x87:
        if (regA && b.kind == OperandKind::Register) {
            // Both values are read before either assign, so the swap uses the old values; an
            // unknown side makes the other side unknown.
            const bool ka = operandValue(a, x), kb = operandValue(b, y);
            assign(a.reg, kb, y);
            assign(b.reg, ka, x);
        } else if (regA) {
            // With memory on the other side, only the register's value is lost.
            forgetRegister(a.reg);
        } else if (b.kind == OperandKind::Register) {
            forgetRegister(b.reg);
        }
        return;
    // The stack.
    case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
    case 0x06: case 0x0E: case 0x16: case 0x1E: case 0x68: case 0x6A: {
        const bool known = operandValue(a, x);
        // ip is recorded as the slot's at, which pushed() and slot() report back.
        push(known, x, ip);
        return;
    }
    case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F:
    case 0x07: case 0x17: case 0x1F: case 0x8F: {
        const Pushed top = pop();
        // A pop into memory (0x8F) still removes the top word, keeping later pops aligned.
        if (regA) assign(a.reg, top.known, top.value);
        if (regA && a.reg.cls == RegisterClass::Gpr16 && a.reg.number == 4) depth_ = 0;
        return;
    }
    // The flags are not tracked, so pushf takes an unknown slot to keep later pops aligned; popf
    // discards one.
    case 0x9C: push(false, 0, ip); return;
    case 0x9D: pop(); return;
    case 0x60: forgetGeneral(); depth_ = 0; return;  // pusha: eight words the trace does not model
    // popa, enter and leave reload registers or move sp by amounts not followed.
    case 0x61: case 0xC8: case 0xC9: forgetGeneral(); depth_ = 0; return;
    // Flags, compares, tests, output, no-ops: no register changes.
    case 0x38: case 0x39: case 0x3A: case 0x3B: case 0x3C: case 0x3D: case 0x84: case 0x85: case 0xA8: case 0xA9:
    case 0xF5: case 0xF8: case 0xF9: case 0xFA: case 0xFB: case 0x90: case 0x9B: case 0x9E:
    case 0xE6: case 0xE7: case 0xEE: case 0xEF: case 0xA2: case 0xA3:
    case 0xD8: case 0xD9: case 0xDA: case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF:
    case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
    case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F:
    case 0xEB: case 0xE9: case 0xEA: case 0xF4:
        // The jumps in this list change no register, only where the path goes.
        return;
    case 0xFC: down_ = false; return;
    case 0xFD: down_ = true; return;
    // String instructions: si and di move; rep runs cx to 0.
    case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF:
    case 0x6C: case 0x6D: case 0x6E: case 0x6F: {
        const bool rep = insn.prefixes.repeat != 0;
        // Odd opcodes are the word forms and step two bytes; even ones step one.
        const unsigned width = (op & 1) ? 2 : 1;
        const bool usesSi = op == 0xA4 || op == 0xA5 || op == 0xA6 || op == 0xA7 || op == 0xAC || op == 0xAD ||
                            op == 0x6E || op == 0x6F;
        const bool usesDi = !(op == 0xAC || op == 0xAD || op == 0x6E || op == 0x6F);
        // Without rep, a known si or di moves one element in the direction flag's sense, so movsw
        // with di 0x0100 after std gives 0x00FE. With rep the element count is not followed, so
        // both are forgotten.
        for (const unsigned r : {6u, 7u}) {
            if ((r == 6 && !usesSi) || (r == 7 && !usesDi)) continue;
            if (rep || !reg16(r, x)) forget16(r);
            else set16(r, static_cast<std::uint16_t>(down_ ? x - width : x + width));
        }
        if (rep) set16(1, 0);
        // lods loads al or ax from memory, so that register becomes unknown.
        if (op == 0xAC) forget8(0);
        if (op == 0xAD) forget16(0);
        if (op == 0x6C) return;
        return;
    }
    case 0xC4: case 0xC5:  // les, lds
        if (regA) forgetRegister(a.reg);
        // Both the destination and ES or DS are loaded from memory, so both become unknown.
        segKnown_ &= static_cast<std::uint8_t>(~(1u << (op == 0xC4 ? SegES : SegDS)));
        return;
    case 0xE8: case 0x9A: afterCall(); return;
    default: break;
    }
    // Anything else: its register destination, and for the instructions
    // that change registers they do not name, every general register.
    if (insn.flow.kind == FlowKind::Call || insn.flow.kind == FlowKind::SoftwareInterrupt) {
        afterCall();
        return;
    }
    // A general register destination other than sp, written through a ModRM form or by an in from
    // a port, just becomes unknown.
    if (regA && (a.reg.cls == RegisterClass::Gpr8 || a.reg.cls == RegisterClass::Gpr16) &&
        !(a.reg.cls == RegisterClass::Gpr16 && a.reg.number == 4) && insn.operandCount >= 1 &&
        (insn.hasModrm || op == 0xE4 || op == 0xE5 || op == 0xEC || op == 0xED)) {
        forgetRegister(a.reg);
        // mul, div, cwd and the like also write dx (and ax): forget both.
        if (op == 0xF6 || op == 0xF7) forget16(0), forget16(2);
        return;
    }
    // Memory-destination ModRM forms change no register. F6/F7/FE/FF are excluded because their
    // groups include mul and div writing ax and dx, and push through memory moving sp, so they
    // fall through to forgetting everything.
    if (insn.hasModrm && insn.operandCount >= 1 && a.kind == OperandKind::Memory &&
        !(op == 0xF6 || op == 0xF7 || op == 0xFE || op == 0xFF))
        return;  // a store to memory
    // What is left may change registers it does not name or move sp, so general registers and
    // pushes are both dropped.
    forgetGeneral();
    depth_ = 0;
}

}  // namespace morvanto::analysis
