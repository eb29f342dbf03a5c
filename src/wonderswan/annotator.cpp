/*
 * Turns decoded instructions, fed one at a time in listing order, into short comments about port
 * accesses and interrupts. Alongside, it tracks which bytes of ax and dx hold values set by an
 * immediate move or a zeroing idiom. annotate looks each opcode up once in a constant role table.
 * Instructions with no port or interrupt role only pass through track. Port and interrupt
 * instructions first build their text from describePortAccess and the tracked values, then reach
 * track. The tracked values are cleared at branch targets, after any instruction that does not
 * fall through, and on any undecoded or non-one-byte opcode.
 */
#include "wonderswan/annotator.h"

#include <array>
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

    // Copies as much of s as fits, always keeping one byte for the NUL, and rewrites the
    // terminator even when nothing fits. Example: capacity 8, length 5, s "abcd": room is 2, so
    // "ab" is added and length becomes 7. With capacity 0 nothing is ever written.
    void put(const char* s) {
        if (capacity == 0) return;
        const std::size_t n = std::strlen(s);
        const std::size_t room = capacity - 1 - length;
        const std::size_t k = n < room ? n : room;
        std::memcpy(out + length, s, k);
        length += k;
        out[length] = '\0';
    }
    // Only the low byte is printed, so the text is at most "0xFF" plus NUL, well inside text[8].
    void hexByte(unsigned value) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
        put(text);
    }
};

// Accepts register number 2 only in a 16- or 32-bit class, so the 8-bit dl or dh never counts as a
// dx port.
bool isDx(const Operand& op) {
    return op.kind == OperandKind::Register && (op.reg.cls == RegisterClass::Gpr16 || op.reg.cls == RegisterClass::Gpr32) &&
           op.reg.number == 2;
}

// A register of any other class gives 0, which dataWidth passes on and annotate takes as no usable
// data width.
unsigned registerWidth(const Register& reg) {
    switch (reg.cls) {
    case RegisterClass::Gpr8: return 1;
    case RegisterClass::Gpr16: return 2;
    case RegisterClass::Gpr32: return 4;
    default: return 0;
    }
}

// Width of the data side of a port access: a register's width or a memory operand's size.
// Immediates and other kinds give 0.
unsigned dataWidth(const Operand& op) {
    if (op.kind == OperandKind::Register) return registerWidth(op.reg);
    if (op.kind == OperandKind::Memory) return op.mem.size;
    return 0;
}

// What an opcode of the one-byte map means to the annotator, looked up once
// per instruction: most instructions have no role and leave at once.
enum Role : std::uint16_t {
    RolePort = 1,          // in, out, ins, outs
    RoleInterrupt = 2,     // int3, int N, into, int1
    RoleMovImmediate = 4,  // mov REG, imm (B0-BF; C6/C7 in register form)
    RoleZeroIdiom = 8,     // xor/sub REG, REG
    RoleWritesAx = 16,     // al/ah written without being the first operand
    RoleWritesDx = 32,
    RoleXchg = 64,         // writes both operands
    RoleKeepsFirst = 128,  // the first operand is only read
};

// Built at compile time. Each of the 256 one-byte opcodes maps to an OR of Role bits, and most
// stay 0. An opcode may carry several bits. Example: EE (out dx, al) is RolePort | RoleKeepsFirst,
// so track keeps dx known after it.
constexpr std::array<std::uint16_t, 256> roles = [] {
    std::array<std::uint16_t, 256> r{};
    for (int op : {0xE4, 0xE5, 0xE6, 0xE7, 0xEC, 0xED, 0xEE, 0xEF, 0x6C, 0x6D, 0x6E, 0x6F}) r[op] |= RolePort;
    for (int op : {0xE6, 0xE7, 0xEE, 0xEF, 0x6E, 0x6F}) r[op] |= RoleKeepsFirst;
    for (int op : {0xCC, 0xCD, 0xCE, 0xF1}) r[op] |= RoleInterrupt;
    for (int op = 0xB0; op <= 0xBF; ++op) r[op] |= RoleMovImmediate;
    r[0xC6] |= RoleMovImmediate;
    r[0xC7] |= RoleMovImmediate;
    for (int op : {0x28, 0x29, 0x2A, 0x2B, 0x30, 0x31, 0x32, 0x33}) r[op] |= RoleZeroIdiom;
    // Decimal adjusts, cbw, lahf, aam, aad, salc, xlat.
    for (int op : {0x27, 0x2F, 0x37, 0x3F, 0x98, 0x9F, 0xD4, 0xD5, 0xD6, 0xD7}) r[op] |= RoleWritesAx;
    r[0x99] |= RoleWritesDx;  // cwd
    // popa; mul, imul, div and idiv write ax and dx.
    for (int op : {0x61, 0xF6, 0xF7}) r[op] |= RoleWritesAx | RoleWritesDx;
    for (int op : {0x86, 0x87, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97}) r[op] |= RoleXchg;
    for (int op = 0x50; op <= 0x57; ++op) r[op] |= RoleKeepsFirst;  // push
    for (int op = 0x38; op <= 0x3D; ++op) r[op] |= RoleKeepsFirst;  // cmp
    for (int op : {0x84, 0x85, 0xA8, 0xA9}) r[op] |= RoleKeepsFirst;  // test
    return r;
}();

// These are the same six opcodes that get RoleKeepsFirst among the port opcodes. annotate uses the
// test to tell a write to INT_VECTOR from a read.
bool isPortWrite(std::uint16_t opcode) {
    return opcode == 0xE6 || opcode == 0xE7 || opcode == 0xEE || opcode == 0xEF || opcode == 0x6E || opcode == 0x6F;
}

}  // namespace

// Walks the access one port per byte, joining names with ", " and writing unnamed ports as hex. A
// word register met at its low port consumes the next byte too. Example: width 2 at such a port
// prints the name once, while width 1 adds " (low byte)". The walk stops after port 0xFF, so a
// word access at 0xFF describes one port.
std::size_t describePortAccess(std::uint32_t port, unsigned width, char* out, std::size_t capacity) {
    Text text{out, capacity};
    // Cleared first so that every early return leaves an empty string.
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
    // When no port had a name, the hex text built so far is discarded and 0 is returned.
    if (!anyNamed) {
        if (capacity > 0) out[0] = '\0';
        return 0;
    }
    return text.length;
}

// Records a value for al, ah, dl or dh (numbers 0, 4, 2, 6 in the 8-bit class). For ax/dx in the
// 16- or 32-bit class it records both low bytes. Each byte is stamped with position. Other
// registers are ignored, and for a 32-bit register only bits 0-15 are kept. Example: dx = 0x1234
// sets dl 0x34 and dh 0x12.
void Annotator::set(const Register& reg, std::uint64_t value, std::uint64_t position) {
    if (reg.cls == RegisterClass::Gpr8) {
        const std::uint8_t v = static_cast<std::uint8_t>(value);
        switch (reg.number) {
        case 0: al_ = v; alAt_ = position; known_ |= KnownAl; break;
        case 4: ah_ = v; ahAt_ = position; known_ |= KnownAh; break;
        case 2: dl_ = v; dlAt_ = position; known_ |= KnownDl; break;
        case 6: dh_ = v; dhAt_ = position; known_ |= KnownDh; break;
        default: break;
        }
    } else if (reg.cls == RegisterClass::Gpr16 || reg.cls == RegisterClass::Gpr32) {
        const std::uint8_t lo = static_cast<std::uint8_t>(value), hi = static_cast<std::uint8_t>(value >> 8);
        if (reg.number == 0) {
            al_ = lo;
            ah_ = hi;
            alAt_ = ahAt_ = position;
            known_ |= KnownAl | KnownAh;
        } else if (reg.number == 2) {
            dl_ = lo;
            dh_ = hi;
            dlAt_ = dhAt_ = position;
            known_ |= KnownDl | KnownDh;
        }
    }
}

// Clears the known bits of the same bytes set would write. Any other register leaves known_
// unchanged.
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

// Updates the known values for the effect of one instruction, in a fixed order. Immediate moves
// and zeroing idioms are handled first and return. Next comes the early exit when nothing is
// known, then the implicit ax/dx writes. Last, the first operand is forgotten unless the opcode
// only reads it.
void Annotator::track(const Instruction& insn, std::uint64_t position) {
    if (insn.status != DecodeStatus::Ok || insn.opcode >= 0x100) {
        known_ = 0;  // undefined bytes, or the 0F and VEX maps: nothing tracked there
        return;
    }
    const std::uint16_t role = roles[insn.opcode];
    const Operand& first = insn.operands[0];
    const Operand& second = insn.operands[1];

    // mov REG, imm (B0-BF, and the register forms of C6/C7).
    if ((role & RoleMovImmediate) && insn.operandCount == 2 && first.kind == OperandKind::Register &&
        second.kind == OperandKind::Immediate) {
        forget(first.reg);
        set(first.reg, second.imm.value, position);
        return;
    }
    // xor REG, REG and sub REG, REG clear it.
    if ((role & RoleZeroIdiom) && insn.operandCount == 2 && first.kind == OperandKind::Register &&
        second.kind == OperandKind::Register && first.reg.cls == second.reg.cls &&
        first.reg.number == second.reg.number) {
        // Reached only when both operands are the same register; xor ax, bx falls through and just
        // forgets ax at the end.
        forget(first.reg);
        set(first.reg, 0, position);
        return;
    }
    if (known_ == 0) return;  // nothing left to forget

    // Registers written without being named as the first operand.
    if (role & RoleWritesAx) known_ &= ~(KnownAl | KnownAh);
    if (role & RoleWritesDx) known_ &= ~(KnownDl | KnownDh);
    // xchg writes both sides, so every listed register operand is forgotten, up to maxOperands.
    if (role & RoleXchg)
        for (int i = 0; i < insn.operandCount && i < maxOperands; ++i)
            if (insn.operands[i].kind == OperandKind::Register) forget(insn.operands[i].reg);
    // By default a register first operand is taken as written. Example: add al, 1 (04) forgets al,
    // while cmp al, 1 (3C, RoleKeepsFirst) keeps it. A memory destination forgets nothing, since
    // only registers are tracked.
    if (insn.operandCount > 0 && first.kind == OperandKind::Register && !(role & RoleKeepsFirst)) forget(first.reg);
}

// An immediate port is masked to its low byte. A dx port is usable only while both dl and dh are
// known; example: dl 0x20, dh 0x00 gives port 0x0020. Otherwise this returns false and annotate
// writes no port comment.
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

// Width 1 needs al known, and width 2 needs both al and ah. Any other width, such as 4, yields
// false.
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

std::size_t Annotator::annotate(const Instruction& insn, std::uint64_t position, bool branchTarget, char* out,
                                std::size_t capacity) {
    // A branch target restarts the run before anything else, so values tracked along the
    // fall-through path are not applied to code reached by a jump.
    if (branchTarget) known_ = 0;
    // depends_ describes only this call's comment, so it is cleared every time.
    depends_ = false;
    // The common case: an instruction with nothing to say and nothing to track.
    if (insn.status != DecodeStatus::Ok || insn.opcode >= 0x100) {
        known_ = 0;
        return 0;
    }
    const std::uint16_t role = roles[insn.opcode];
    // Most instructions leave here. track is skipped when nothing is known and the role cannot
    // make anything known, which is exactly where track's own early exit would end.
    if ((role & (RolePort | RoleInterrupt)) == 0) {
        if (known_ != 0 || (role & (RoleMovImmediate | RoleZeroIdiom))) track(insn, position);
        // A control transfer ends the run only after its own effects were tracked.
        if (insn.flow.kind != FlowKind::FallThrough) known_ = 0;
        return 0;
    }
    Text text{out, capacity};
    if (capacity > 0) out[0] = '\0';

    if ((role & RolePort) && insn.operandCount >= 2) {
        // One operand names the port (an immediate or dx), the other the data.
        const bool portFirst = insn.operands[0].kind == OperandKind::Immediate || isDx(insn.operands[0]);
        const Operand& portOperand = insn.operands[portFirst ? 0 : 1];
        const Operand& data = insn.operands[portFirst ? 1 : 0];
        std::uint32_t port = 0;
        const unsigned width = dataWidth(data);
        if (portOf(portOperand, port) && width > 0) {
            // Only a dx port rests on tracked values. Its run starts at the earlier of the
            // positions where dl and dh were set.
            if (portOperand.kind == OperandKind::Register) {
                depends_ = true;
                dependsSince_ = dlAt_ < dhAt_ ? dlAt_ : dhAt_;
            }
            char name[160];
            if (describePortAccess(port, width, name, sizeof name) > 0) text.put(name);
            std::uint32_t value = 0;
            // A write of a known accumulator to INT_VECTOR also records the vector base.
            // dependsSince_ becomes the earliest position among the dx bytes (if used) and the
            // written bytes. Example: dx set at 10 and al set at 12 give 10.
            if (port == intVectorPort && isPortWrite(insn.opcode) && data.kind == OperandKind::Register &&
                accumulatorValue(width, value)) {
                const std::uint64_t since = width == 1 ? alAt_ : (alAt_ < ahAt_ ? alAt_ : ahAt_);
                if (!depends_ || since < dependsSince_) dependsSince_ = since;
                depends_ = true;
                // Nothing in this file clears the base, so later interrupt comments keep using it
                // across runs and branch targets.
                vectorBase_ = static_cast<std::uint8_t>(value);
                vectorBaseKnown_ = true;
                char base[96];
                std::snprintf(base, sizeof base, ": hardware interrupts at vectors 0x%02X-0x%02X",
                              unsigned{vectorBase_}, (vectorBase_ + hardwareInterruptCount - 1u) & 0xFF);
                text.put(base);
            }
        }
    } else if ((role & RoleInterrupt) && insn.flow.kind == FlowKind::SoftwareInterrupt) {
        // int N takes its vector from the immediate; int3, into and int1 have the fixed vectors 3,
        // 4 and 1.
        int vector = -1;
        if (insn.opcode == 0xCD && insn.operandCount >= 1 && insn.operands[0].kind == OperandKind::Immediate)
            vector = static_cast<int>(insn.operands[0].imm.value & 0xFF);
        else if (insn.opcode == 0xCC) vector = 3;
        else if (insn.opcode == 0xCE) vector = 4;
        else if (insn.opcode == 0xF1) vector = 1;
        if (vector >= 0) {
            const std::uint8_t v = static_cast<std::uint8_t>(vector);
            // Without a recorded base, the fixed commonVectorBase is used, and only for the hedged
            // "if INT_VECTOR is" wording.
            const std::uint8_t base = vectorBaseKnown_ ? vectorBase_ : commonVectorBase;
            // Byte subtraction wraps: with base 0x08, int 0x0A gives index 2, but int 0x05 gives
            // 253.
            const std::uint8_t index = static_cast<std::uint8_t>(v - base);
            char line[128];
            line[0] = '\0';
            // A known base naming a hardware interrupt wins, then a CPU vector name, then a
            // hardware name hedged on the default base. Otherwise line stays empty and put adds
            // nothing.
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

    // With no text there is no comment to take back, so depends_ is dropped.
    if (text.length == 0) depends_ = false;
    // track runs after the text is built, so the comment used the values from before this
    // instruction.
    track(insn, position);
    if (insn.flow.kind != FlowKind::FallThrough) known_ = 0;
    return text.length;
}

}  // namespace morvanto::wonderswan
