// The record of the instruction being decoded.
#pragma once

#include <cstdint>

namespace morvanto {

struct Instruction {
    std::uint32_t addressSize32 = 0;  // 67 prefix
    std::uint32_t operandSize32 = 0;  // 66 prefix, or VEX.W/XOP.W
    std::uint32_t operandSize64 = 0;  // VEX.W/XOP.W
    std::uint8_t segmentOverride = 0xFF;  // 0 es, 1 cs, 2 ss, 3 ds, 4 fs, 5 gs; 0xFF none
    std::uint32_t opcode = 0;  // dispatch index: byte, 0x100 + byte after 0F, VEX/XOP map numbers
    std::uint32_t length = 0;
    std::uint8_t vexRegister = 0;
    std::uint8_t vexL = 0;
    std::uint8_t vexW = 0;
    std::int32_t vexStatus = 0;  // 0 none, 1 VEX, -1 VEX with a bad map
    std::int32_t xopStatus = 0;  // 0 none, 1 XOP, -1 XOP with a bad map
    std::uint8_t modrm = 0;
    std::uint8_t modrmMod = 0;
    std::uint8_t modrmReg = 0;
    std::uint8_t modrmRm = 0;
    std::uint8_t sib = 0;
    std::uint8_t sibScale = 0;
    std::uint8_t sibIndex = 0;
    std::uint8_t sibBase = 0;
    std::uint32_t displacement = 0;
};

// Size codes handed to the memory forms; 0x80 marks a vector (VSIB) index.
enum SizeCode : int {
    SizeNone = 0,
    SizeByte = 1,
    SizeWord = 2,
    SizeDword = 3,
    SizeQword = 4,
    SizeTbyte = 6,
    SizeXmm = 7,
    SizeYmm = 8,
    SizeVectorIndex = 0x80,
};

}  // namespace morvanto
