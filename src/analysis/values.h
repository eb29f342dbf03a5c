// What a path knows about the values of registers: constants moved into
// them, cleared with xor or sub, copied from another register, the code
// segment read with mov ax, cs, and the last words pushed. Kept cheap (a few
// words per path) and forgotten where the trace cannot follow: at a join,
// after a call (the callee may change any general register), after an
// instruction that changes a register in a way not modelled.
#pragma once

#include <cstdint>

#include "morvanto/instruction.h"

namespace morvanto::analysis {

class Values {
public:
    struct Pushed {
        std::uint16_t value = 0;
        bool known = false;
        std::uint16_t at = 0;  // offset of the instruction that pushed it (in the path's segment)
    };
    static constexpr int stackSlots = 8;

    explicit Values(std::uint16_t cs = 0) { clear(cs); }
    void clear(std::uint16_t cs);
    // After `insn` at offset `ip` of the code segment ran.
    void step(const Instruction& insn, std::uint16_t ip);
    // After a call returned: general registers and the stack below the
    // pushes before the call are the callee's.
    void afterCall();

    bool reg16(unsigned number, std::uint16_t& value) const;
    bool reg8(unsigned number, std::uint8_t& value) const;  // 0 al .. 7 bh
    bool segment(unsigned number, std::uint16_t& value) const;  // SegES .. SegDS
    // The segment and offset a 16-bit memory operand addresses, when known.
    bool address(const MemoryOperand& mem, std::uint16_t& segment, std::uint16_t& offset) const;
    // The word pushed `depth` pushes ago (0: the top), when the path saw it.
    const Pushed* pushed(int depth) const {
        return depth < depth_ ? &stack_[(depth_ - 1 - depth)] : nullptr;
    }
    bool directionDown() const { return down_; }
    // The pushes by position from the bottom of what the path saw.
    int depth() const { return depth_; }
    const Pushed* slot(int index) const { return index >= 0 && index < depth_ ? &stack_[index] : nullptr; }
    void pushUnknown() { push(false, 0, 0); }

private:
    void set16(unsigned number, std::uint16_t value);
    void set8(unsigned number, std::uint8_t value);
    void forget16(unsigned number) { known_ &= static_cast<std::uint16_t>(~(3u << (2 * number))); }
    void forget8(unsigned number) {
        known_ &= static_cast<std::uint16_t>(~(1u << (2 * (number & 3) + (number >> 2))));
    }
    void forgetRegister(const Register& reg);
    void forgetGeneral() { known_ = 0; }
    void push(bool known, std::uint16_t value, std::uint16_t at);
    Pushed pop();
    bool operandValue(const Operand& op, std::uint16_t& value) const;

    std::uint16_t regs_[8] = {};
    std::uint16_t known_ = 0;   // two bits per register: low byte, high byte
    std::uint16_t segs_[4] = {};
    std::uint8_t segKnown_ = 0;
    Pushed stack_[stackSlots];
    int depth_ = 0;
    bool down_ = false;  // std: string instructions count down
};

}  // namespace morvanto::analysis
