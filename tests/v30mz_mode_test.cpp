// V30MZ mode over every first byte x every second byte x a few tails, under
// the console's prefixes: what a listing shows is something the console has.
//
// - no register but the 8- and 16-bit general registers and es, cs, ss, ds;
// - memory operands are 16-bit forms; immediates, branches and far pointers
//   are at most 16 bits wide; no 66/67 prefix and no VEX/XOP is ever seen;
// - every encoding decodes (Ok or Undefined), within its 32-byte window, and
//   at most 6 bytes after its prefixes (the longest 80186 instruction);
// - the text names no register the console lacks, in either syntax.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "morvanto/decoder.h"

namespace morvanto::test {
namespace {

bool consoleRegister(const Register& r) {
    switch (r.cls) {
    case RegisterClass::None: case RegisterClass::Gpr8: case RegisterClass::Gpr16: return true;
    case RegisterClass::Segment: return r.number <= SegDS;
    default: return false;
    }
}

// Whether a text names a register the V30MZ does not have: a word (letters
// and digits) that is a 32- or 64-bit register, fs, gs, an x87 stack register,
// an MMX, SSE, control or debug register, or the placeholder of a missing
// segment register.
bool namesForeignRegister(const char* text) {
    static const char* const names[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
                                        "rax", "rcx", "fs", "gs", "st"};
    static const char* const numbered[] = {"mm", "xmm", "ymm", "cr", "dr"};
    if (std::strstr(text, "??") != nullptr) return true;
    for (const char* p = text; *p != '\0';) {
        if (!std::isalnum(static_cast<unsigned char>(*p))) {
            ++p;
            continue;
        }
        const char* end = p;
        while (std::isalnum(static_cast<unsigned char>(*end))) ++end;
        const std::string word(p, end);
        for (const char* n : names)
            if (word == n) return true;
        for (const char* n : numbered) {
            const std::size_t k = std::strlen(n);
            if (word.size() == k + 1 && word.compare(0, k, n) == 0 && std::isdigit(static_cast<unsigned char>(word[k])))
                return true;
        }
        p = end;
    }
    return false;
}

std::string describe(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char hex[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x ", b);
        s += hex;
    }
    return s;
}

TEST(V30mzMode, EveryEncodingStaysWithinTheConsole) {
    const Decoder decoder(CpuMode::V30MZ);
    const Formatter intel(Syntax::Intel);
    const Formatter att(Syntax::Att);
    const std::vector<std::vector<std::uint8_t>> prefixStates = {
        {}, {0x26}, {0xF3}, {0xF0, 0x2E}, {0xF2, 0x36, 0x3E},
    };
    const std::uint8_t tails[][4] = {
        {0x00, 0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x80, 0x12, 0x34, 0x56},
    };
    std::size_t failures = 0;
    for (const auto& prefix : prefixStates) {
        for (unsigned first = 0; first < 256; ++first) {
            for (unsigned second = 0; second < 256; ++second) {
                for (const auto& tail : tails) {
                    std::vector<std::uint8_t> window(prefix);
                    window.push_back(static_cast<std::uint8_t>(first));
                    window.push_back(static_cast<std::uint8_t>(second));
                    window.insert(window.end(), tail, tail + 4);
                    window.resize(32, 0x90);
                    Instruction insn;
                    decoder.decode(0, 0, window.data(), window.size(), insn);
                    char text[2][256];
                    intel.format(insn, text[0], sizeof text[0]);
                    att.format(insn, text[1], sizeof text[1]);

                    std::string fault;
                    if (insn.status != DecodeStatus::Ok && insn.status != DecodeStatus::Undefined)
                        fault = "status";
                    else if (insn.length < 1 || insn.length > insn.prefixes.count + 6u)
                        fault = "length";
                    else if (insn.prefixes.operandSize || insn.prefixes.addressSize || insn.vex != 0)
                        fault = "prefix the console lacks";
                    for (int i = 0; i < insn.operandCount && fault.empty(); ++i) {
                        // Only the fields of the operand's kind are set.
                        const Operand& op = insn.operands[i];
                        if (op.kind == OperandKind::Register && !consoleRegister(op.reg))
                            fault = "register the console lacks";
                        else if (op.kind == OperandKind::Memory &&
                                 (!consoleRegister(op.mem.base) || !consoleRegister(op.mem.index) ||
                                  op.mem.addressSize != 2 || op.mem.segment > SegDS || op.mem.size > 2))
                            fault = "memory operand the console lacks";
                        else if (op.kind == OperandKind::Immediate && op.imm.width > 2)
                            fault = "immediate wider than 16 bits";
                        else if (op.kind == OperandKind::Branch && (op.branch.width != 2 || op.branch.size > 2))
                            fault = "branch wider than 16 bits";
                        else if (op.kind == OperandKind::FarPointer && op.far.offsetSize != 2)
                            fault = "far pointer wider than 16 bits";
                    }
                    for (const char* t : text)
                        if (fault.empty() && namesForeignRegister(t)) fault = "text names a register the console lacks";
                    if (!fault.empty() && ++failures <= 20)
                        ADD_FAILURE() << describe(window) << ": " << fault << ": \"" << text[0] << "\" / \""
                                      << text[1] << "\" (length " << insn.length << ")";
                }
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace morvanto::test
