// Command streams: data that a routine of the program interprets byte by
// byte (a sound driver's song: a command byte, then the bytes or words it
// takes), where which bytes are words, and which words are addresses, is
// only known by running the commands.
//
// A run starts at an instruction that loads a RAM word into a register
// (mov si, [0x0042]) with one value some instruction of the traced code is
// seen to store into that word (an immediate, a ROM word copied there, or a
// value an earlier run stored), and steps the traced code from there one
// instruction at a time with the values it computes: the ROM's bytes as
// they are, RAM as the run wrote it, registers, flags and its own stack.
// Whatever it does not know (a register nobody set, a port read, RAM it did
// not write) is not known; a branch or address that depends on something
// not known, an instruction it does not model, leaving the traced code,
// the end of the routine it started in (a return with nothing pushed by the
// run) or the end of its budget of steps ends the run. What the run did up
// to there is what the program does on a path that reaches the start with
// that value in the RAM word:
//   - a ROM word read into a register (cs lodsw) and then used as the
//     address of a memory operand in the ROM (mov si, ax / rep cs movsw) is
//     a pointer;
//   - a RAM word read into a register and used the same way holds pointers;
//   - a ROM word stored into a RAM word (rep cs movsw with si and di known)
//     is a copy: where that RAM word holds pointers, so does the ROM word.
// A value stored into a RAM word by a run (the song's position written back
// after one command) starts new runs where that word is loaded, within the
// limits below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/trace.h"

namespace morvanto::analysis {

struct StreamStart {
    std::uint32_t file = 0;   // the instruction loading the RAM word
    std::uint32_t ram = 0;    // the RAM word's linear address
    // es, cs, ss, ds where it starts: the value, or -1 when not known (cs:
    // the instruction's own, whatever is here).
    std::array<std::int32_t, 4> segs{-1, -1, -1, -1};
};

// A value an instruction of the traced code stores into a RAM word.
struct StreamStore {
    std::uint32_t ram = 0;
    std::uint16_t value = 0;
};

struct StreamLimits {
    std::size_t runSteps = 4096;      // instructions (and rounds of a repeated string instruction) a run
    std::size_t totalSteps = 1 << 18;  // over all runs
    std::size_t runs = 2048;
    std::size_t valuesPerWord = 16;   // values of a RAM word that start runs
};

struct StreamFacts {
    struct RomPointer {
        std::uint32_t word = 0;    // file offset of the ROM word
        std::uint32_t use = 0;     // the instruction using its value as an address
        std::uint16_t segment = 0; // of that use
        std::uint32_t start = 0;   // the run's start instruction
        std::uint32_t ram = 0;     // and the RAM word it loaded
    };
    struct RamPointer {
        std::uint32_t ram = 0;     // the RAM word whose value was used as an address
        std::uint32_t use = 0;
        std::uint16_t segment = 0;
        std::uint32_t start = 0;
        std::uint32_t startRam = 0;
    };
    struct RomCopy {
        std::uint32_t ram = 0;     // the RAM word written
        std::uint32_t word = 0;    // file offset of the ROM word copied there
        std::uint32_t at = 0;      // the storing instruction
        std::uint32_t start = 0;
        std::uint32_t startRam = 0;
    };
    std::vector<RomPointer> romPointers;
    std::vector<RamPointer> ramPointers;
    std::vector<RomCopy> copies;
    std::size_t runs = 0;
    std::size_t steps = 0;
};

// directionUp: the traced code has no std (string instructions count up
// where a run has not seen cld).
StreamFacts runStreams(const std::uint8_t* rom, std::size_t romSize, CpuMode cpu, const RomMapping& mapping,
                       const TraceResult& trace, const std::vector<StreamStart>& starts,
                       const std::vector<StreamStore>& stores, bool directionUp, const StreamLimits& limits = {});

}  // namespace morvanto::analysis
