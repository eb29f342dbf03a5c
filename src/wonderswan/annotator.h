// Comments for a listing of WonderSwan code, decided from decoded
// instruction records alone:
//   - in/out (and ins/outs) with an immediate port, or through dx when an
//     immediate was moved into dx (or into dl and dh) earlier in the same
//     straight-line run: the port's name, both ports of a 16-bit access;
//   - writes of a known value to INT_VECTOR (port 0xB0): where the hardware
//     vectors start; later int N use that base;
//   - int N, int3, into: the interrupt's meaning where one is known.
// A straight-line run ends after every control transfer (jumps, calls,
// returns, interrupts, loops, hlt) and before every branch target the caller
// reports. The known register values come only from mov REG, imm (and the
// zeroing xor/sub REG, REG); any other write of the register forgets them.
//
// A comment that rests on register values (a port through dx, the value
// written to INT_VECTOR) says where the run it relies on began
// (dependsSince): a branch found later that leads into that stretch makes the
// comment wrong, and the caller takes it back.
//
//   wonderswan::Annotator annotator;
//   for each instruction in listing order:
//       const std::size_t n = annotator.annotate(insn, position, isBranchTarget, comment, sizeof comment);
//       // n > 0: comment holds the text (without "; ")
#pragma once

#include <cstddef>
#include <cstdint>

#include "morvanto/instruction.h"

namespace morvanto::wonderswan {

// Writes the name of a `width`-byte access to `port` (both ports of a 16-bit
// access, a word register once); returns the length, 0 when no port of the
// access has a name (or the port is above 0xFF). Always NUL-terminated when
// capacity > 0.
std::size_t describePortAccess(std::uint32_t port, unsigned width, char* out, std::size_t capacity);

class Annotator {
public:
    // Annotates the next instruction of the listing. branchTarget: a branch
    // seen so far leads to this instruction (the run starts again here).
    // position: where the instruction starts (any increasing count).
    std::size_t annotate(const Instruction& insn, std::uint64_t position, bool branchTarget, char* out,
                         std::size_t capacity);

    // After annotate: whether the comment rests on register values, and the
    // position of the first instruction that set them.
    bool dependsOnRun() const { return depends_; }
    std::uint64_t dependsSince() const { return dependsSince_; }

    // Forgets the register values (as at a branch target).
    void resetRun() { known_ = 0; }

    // The hardware vector base last written to INT_VECTOR with a known value.
    bool vectorBaseKnown() const { return vectorBaseKnown_; }
    std::uint8_t vectorBase() const { return vectorBase_; }

private:
    // Bits of known_: which byte registers hold a known value.
    enum : std::uint8_t { KnownAl = 1, KnownAh = 2, KnownDl = 4, KnownDh = 8 };

    void track(const Instruction& insn, std::uint64_t position);
    void forget(const Register& reg);
    void set(const Register& reg, std::uint64_t value, std::uint64_t position);
    bool portOf(const Operand& operand, std::uint32_t& port) const;
    bool accumulatorValue(unsigned width, std::uint32_t& value) const;

    std::uint8_t known_ = 0;
    std::uint8_t al_ = 0, ah_ = 0, dl_ = 0, dh_ = 0;
    std::uint64_t alAt_ = 0, ahAt_ = 0, dlAt_ = 0, dhAt_ = 0;  // where each value was set
    bool depends_ = false;
    std::uint64_t dependsSince_ = 0;
    bool vectorBaseKnown_ = false;
    std::uint8_t vectorBase_ = 0;
};

}  // namespace morvanto::wonderswan
