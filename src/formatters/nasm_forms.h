// The NASM formatter's tables: register and operation names, the plain
// forms of the one-byte and 0F opcodes with the encoding rules that make some
// of their encodings data, the MMX/SSE forms after 0F, 0F 38 and 0F 3A, the
// groups' names and the x87 forms. Each is laid out like the opcode map it
// comes from and checked while compiling (no opcode with two forms, no rule
// without a form).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "formatters/nasm_formatter.h"

namespace morvanto::nasm::tables {

using L = CpuLevel;

// ---- names ----

// A name with its length, in a zero-filled array of a fixed size: written
// with one fixed-size copy of which the text keeps `length` characters.
// The array always ends in a NUL. length 0: no name.
struct Name {
    char text[15] = {};
    std::uint8_t length = 0;

    constexpr Name() = default;
    constexpr Name(std::nullptr_t) {}
    template <std::size_t N>
    constexpr Name(const char (&s)[N]) {
        static_assert(N <= sizeof text, "a name of at most 14 characters");
        for (std::size_t k = 0; k + 1 < N; ++k) text[k] = s[k];
        length = static_cast<std::uint8_t>(N - 1);
    }
    constexpr bool empty() const { return length == 0; }
};
static_assert(sizeof(Name) == 16);

// a followed by b (both short: the sum stays within a Name).
constexpr Name joinNames(const Name& a, const Name& b) {
    Name joined;
    std::size_t n = 0;
    for (std::size_t k = 0; k < a.length && n + 1 < sizeof joined.text; ++k) joined.text[n++] = a.text[k];
    for (std::size_t k = 0; k < b.length && n + 1 < sizeof joined.text; ++k) joined.text[n++] = b.text[k];
    joined.length = static_cast<std::uint8_t>(n);
    return joined;
}

inline constexpr Name gpr8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
inline constexpr Name gpr16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
inline constexpr Name gpr32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
inline constexpr Name segments[8] = {"es", "cs", "ss", "ds", "fs", "gs", nullptr, nullptr};
inline constexpr Name fpuRegisters[8] = {"st0", "st1", "st2", "st3", "st4", "st5", "st6", "st7"};
inline constexpr Name mem16Bases[8] = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};

inline constexpr Name aluNames[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
inline constexpr Name conditions[16] = {"o", "no", "b", "ae", "z", "nz", "be", "a",
                                               "s", "ns", "p", "np", "l", "ge", "le", "g"};

// Conditional jumps: "j" and the condition, "o32 j" with 66 (short), by the
// low four bits of the opcode.
constexpr std::array<Name, 16> conditionNames(const Name& head) {
    std::array<Name, 16> names{};
    for (std::size_t k = 0; k < 16; ++k) names[k] = joinNames(head, conditions[k]);
    return names;
}
inline constexpr std::array<Name, 16> jumpNames = conditionNames("j");
inline constexpr std::array<Name, 16> jumpNamesO32 = conditionNames("o32 j");

// The groups written in code, by the ModRM reg field (empty: undefined or
// an alias NASM never writes).
inline constexpr Name shiftNames[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", nullptr, "sar"};  // C0 C1 D0-D3
inline constexpr Name group3Names[8] = {"test", nullptr, "not", "neg", "mul", "imul", "div", "idiv"};  // F6 F7
inline constexpr Name group6Names[8] = {"sldt", "str", "lldt", "ltr", "verr", "verw", nullptr, nullptr};  // 0F 00
inline constexpr Name group7Names[8] = {"sgdt", "sidt", "lgdt", "lidt", "smsw", nullptr, "lmsw", "invlpg"};  // 0F 01
inline constexpr Name group8Names[4] = {"bt", "bts", "btr", "btc"};  // 0F BA /4-/7
// 6C-6F and A4-AF in pairs (byte, word): the name without its size letter.
inline constexpr Name stringStems[8] = {"ins", "outs", "movs", "cmps", nullptr, "stos", "lods", "scas"};
inline constexpr Name loopNames[4] = {"loopne", "loope", "loop", "jcxz"};  // E0-E3

// ---- the plain forms ----
//
// Most instructions are written as a name and the decoder's operands in
// order. Their forms are this table, indexed like Instruction::opcode (00-FF,
// 0x100 + the byte after 0F); the encoding rules (ruleRows below) and the
// shapes written in code (nasm_rules.cpp) run first.

enum FormFlag : std::uint8_t {
    SizeFromOs = 1,       // 66 changes the operand size (the prefix is used, not a word)
    Lockable = 2,         // lock applies to the memory form
    SizedFirst = 4,       // operand 0 gets a size keyword
    SizedLast = 8,        // the last operand gets a size keyword (movzx, movsx)
    StrictImmediate = 16, // the last operand, a full-size immediate that fits a byte, gets `strict`
    SignedLast = 32,      // the last operand is a sign-extended byte, written with its sign
    StringOperation = 64, // the form without prefixes only: with them the writer's string case writes it
};

struct Form {
    Name name;      // empty: no plain form (written in code, or data)
    Name wideName;  // the name with 66 (cwde for cbw); implies SizeFromOs
    L level = L::I8086;
    std::uint8_t operands = 0;       // decoder operands written, in order
    std::uint8_t flags = 0;
    std::uint8_t rules = 0;          // RuleFlag: encodings that are data (see ruleRows)

    constexpr Form() = default;
    constexpr Form(Name n, Name wide = {}, L lv = L::I8086, std::uint8_t count = 0, std::uint8_t f = 0)
        : name(n), wideName(wide), level(lv), operands(count), flags(f) {}
};

struct FormRow {
    std::uint16_t opcode;
    Form form;
};

constexpr FormRow formRows[] = {
    // One-byte opcodes (the ALU rows 00-3D come from aluNames below).
    {0x06, {"push", "o32 push", L::I8086, 1}}, {0x07, {"pop", "o32 pop", L::I8086, 1}},
    {0x0E, {"push", "o32 push", L::I8086, 1}}, {0x16, {"push", "o32 push", L::I8086, 1}},
    {0x17, {"pop", "o32 pop", L::I8086, 1}},   {0x1E, {"push", "o32 push", L::I8086, 1}},
    {0x1F, {"pop", "o32 pop", L::I8086, 1}},
    {0x27, {"daa"}}, {0x2F, {"das"}}, {0x37, {"aaa"}}, {0x3F, {"aas"}},
    {0x60, {"pusha", "pushad", L::I186}}, {0x61, {"popa", "popad", L::I186}},
    {0x62, {"bound", nullptr, L::I186, 2, SizeFromOs}},
    {0x69, {"imul", nullptr, L::I186, 3, SizeFromOs | StrictImmediate}},
    {0x6B, {"imul", nullptr, L::I186, 3, SizeFromOs | SignedLast}},
    {0x63, {"arpl", nullptr, L::I286, 2}},
    {0x84, {"test", nullptr, L::I8086, 2}}, {0x85, {"test", nullptr, L::I8086, 2, SizeFromOs}},
    {0x88, {"mov", nullptr, L::I8086, 2}}, {0x89, {"mov", nullptr, L::I8086, 2, SizeFromOs}},
    {0x8A, {"mov", nullptr, L::I8086, 2}}, {0x8B, {"mov", nullptr, L::I8086, 2, SizeFromOs}},
    {0x8D, {"lea", nullptr, L::I8086, 2, SizeFromOs}},
    {0x8E, {"mov", nullptr, L::I8086, 2}},
    {0x8F, {"pop", nullptr, L::I8086, 1, SizeFromOs | SizedFirst}},
    {0x90, {"nop", "o32 nop"}},
    {0x98, {"cbw", "cwde"}}, {0x99, {"cwd", "cdq"}},
    {0x9C, {"pushf", "pushfd"}}, {0x9D, {"popf", "popfd"}},
    {0x9E, {"sahf"}}, {0x9F, {"lahf"}},
    {0xA0, {"mov", nullptr, L::I8086, 2}}, {0xA1, {"mov", nullptr, L::I8086, 2, SizeFromOs}},
    {0xA2, {"mov", nullptr, L::I8086, 2}}, {0xA3, {"mov", nullptr, L::I8086, 2, SizeFromOs}},
    {0xA8, {"test", nullptr, L::I8086, 2}}, {0xA9, {"test", nullptr, L::I8086, 2, SizeFromOs}},
    {0xC2, {"ret", "o32 ret", L::I8086, 1}}, {0xC3, {"ret", "o32 ret"}},
    {0xC4, {"les", nullptr, L::I8086, 2, SizeFromOs}}, {0xC5, {"lds", nullptr, L::I8086, 2, SizeFromOs}},
    {0xC6, {"mov", nullptr, L::I8086, 2, SizedFirst}},
    {0xC7, {"mov", nullptr, L::I8086, 2, SizeFromOs | SizedFirst}},
    {0xC9, {"leave", "o32 leave", L::I186}},
    {0xCA, {"retf", "o32 retf", L::I8086, 1}}, {0xCB, {"retf", "o32 retf"}},
    {0xCC, {"int3"}}, {0xCD, {"int", nullptr, L::I8086, 1}}, {0xCE, {"into"}},
    {0xCF, {"iret", "iretd"}},
    {0xD4, {"aam", nullptr, L::I8086, 1}}, {0xD5, {"aad", nullptr, L::I8086, 1}},
    {0xD6, {"salc"}},
    {0xE4, {"in", nullptr, L::I8086, 2}}, {0xE5, {"in", nullptr, L::I8086, 2, SizeFromOs}},
    {0xE6, {"out", nullptr, L::I8086, 2}}, {0xE7, {"out", nullptr, L::I8086, 2, SizeFromOs}},
    {0xEC, {"in", nullptr, L::I8086, 2}}, {0xED, {"in", nullptr, L::I8086, 2, SizeFromOs}},
    {0xEE, {"out", nullptr, L::I8086, 2}}, {0xEF, {"out", nullptr, L::I8086, 2, SizeFromOs}},
    {0xF1, {"int1", nullptr, L::I386}},
    {0xF4, {"hlt"}}, {0xF5, {"cmc"}}, {0xF8, {"clc"}}, {0xF9, {"stc"}},
    {0xFA, {"cli"}}, {0xFB, {"sti"}}, {0xFC, {"cld"}}, {0xFD, {"std"}},
    // 0F xx.
    {0x102, {"lar", nullptr, L::I286, 2, SizeFromOs}}, {0x103, {"lsl", nullptr, L::I286, 2, SizeFromOs}},
    {0x106, {"clts", nullptr, L::I286}},
    {0x108, {"invd", nullptr, L::I486}}, {0x109, {"wbinvd", nullptr, L::I486}},
    {0x10B, {"ud2", nullptr, L::I686}},
    {0x120, {"mov", nullptr, L::I386, 2}}, {0x121, {"mov", nullptr, L::I386, 2}},
    {0x122, {"mov", nullptr, L::I386, 2}}, {0x123, {"mov", nullptr, L::I386, 2}},
    {0x130, {"wrmsr", nullptr, L::I586}}, {0x131, {"rdtsc", nullptr, L::I586}},
    {0x132, {"rdmsr", nullptr, L::I586}}, {0x133, {"rdpmc", nullptr, L::I686}},
    {0x140, {"cmovo", nullptr, L::I686, 2, SizeFromOs}},  {0x141, {"cmovno", nullptr, L::I686, 2, SizeFromOs}},
    {0x142, {"cmovb", nullptr, L::I686, 2, SizeFromOs}},  {0x143, {"cmovae", nullptr, L::I686, 2, SizeFromOs}},
    {0x144, {"cmovz", nullptr, L::I686, 2, SizeFromOs}},  {0x145, {"cmovnz", nullptr, L::I686, 2, SizeFromOs}},
    {0x146, {"cmovbe", nullptr, L::I686, 2, SizeFromOs}}, {0x147, {"cmova", nullptr, L::I686, 2, SizeFromOs}},
    {0x148, {"cmovs", nullptr, L::I686, 2, SizeFromOs}},  {0x149, {"cmovns", nullptr, L::I686, 2, SizeFromOs}},
    {0x14A, {"cmovp", nullptr, L::I686, 2, SizeFromOs}},  {0x14B, {"cmovnp", nullptr, L::I686, 2, SizeFromOs}},
    {0x14C, {"cmovl", nullptr, L::I686, 2, SizeFromOs}},  {0x14D, {"cmovge", nullptr, L::I686, 2, SizeFromOs}},
    {0x14E, {"cmovle", nullptr, L::I686, 2, SizeFromOs}}, {0x14F, {"cmovg", nullptr, L::I686, 2, SizeFromOs}},
    {0x190, {"seto", nullptr, L::I386, 1, SizedFirst}},  {0x191, {"setno", nullptr, L::I386, 1, SizedFirst}},
    {0x192, {"setb", nullptr, L::I386, 1, SizedFirst}},  {0x193, {"setae", nullptr, L::I386, 1, SizedFirst}},
    {0x194, {"setz", nullptr, L::I386, 1, SizedFirst}},  {0x195, {"setnz", nullptr, L::I386, 1, SizedFirst}},
    {0x196, {"setbe", nullptr, L::I386, 1, SizedFirst}}, {0x197, {"seta", nullptr, L::I386, 1, SizedFirst}},
    {0x198, {"sets", nullptr, L::I386, 1, SizedFirst}},  {0x199, {"setns", nullptr, L::I386, 1, SizedFirst}},
    {0x19A, {"setp", nullptr, L::I386, 1, SizedFirst}},  {0x19B, {"setnp", nullptr, L::I386, 1, SizedFirst}},
    {0x19C, {"setl", nullptr, L::I386, 1, SizedFirst}},  {0x19D, {"setge", nullptr, L::I386, 1, SizedFirst}},
    {0x19E, {"setle", nullptr, L::I386, 1, SizedFirst}}, {0x19F, {"setg", nullptr, L::I386, 1, SizedFirst}},
    {0x1A0, {"push", "o32 push", L::I386, 1}}, {0x1A1, {"pop", "o32 pop", L::I386, 1}},
    {0x1A2, {"cpuid", nullptr, L::I586}},
    {0x1A3, {"bt", nullptr, L::I386, 2, SizeFromOs}},
    {0x1A4, {"shld", nullptr, L::I386, 3, SizeFromOs}}, {0x1A5, {"shld", nullptr, L::I386, 3, SizeFromOs}},
    {0x1A8, {"push", "o32 push", L::I386, 1}}, {0x1A9, {"pop", "o32 pop", L::I386, 1}},
    {0x1AB, {"bts", nullptr, L::I386, 2, SizeFromOs | Lockable}},
    {0x1AC, {"shrd", nullptr, L::I386, 3, SizeFromOs}}, {0x1AD, {"shrd", nullptr, L::I386, 3, SizeFromOs}},
    {0x1AF, {"imul", nullptr, L::I386, 2, SizeFromOs}},
    {0x1B0, {"cmpxchg", nullptr, L::I586, 2, Lockable}},  // NASM: pentium
    {0x1B1, {"cmpxchg", nullptr, L::I586, 2, SizeFromOs | Lockable}},
    {0x1B2, {"lss", nullptr, L::I386, 2, SizeFromOs}},
    {0x1B3, {"btr", nullptr, L::I386, 2, SizeFromOs | Lockable}},
    {0x1B4, {"lfs", nullptr, L::I386, 2, SizeFromOs}}, {0x1B5, {"lgs", nullptr, L::I386, 2, SizeFromOs}},
    {0x1B6, {"movzx", nullptr, L::I386, 2, SizeFromOs | SizedLast}},
    {0x1B7, {"movzx", nullptr, L::I386, 2, SizeFromOs | SizedLast}},
    {0x1BB, {"btc", nullptr, L::I386, 2, SizeFromOs | Lockable}},
    {0x1BC, {"bsf", nullptr, L::I386, 2, SizeFromOs}}, {0x1BD, {"bsr", nullptr, L::I386, 2, SizeFromOs}},
    {0x1BE, {"movsx", nullptr, L::I386, 2, SizeFromOs | SizedLast}},
    {0x1BF, {"movsx", nullptr, L::I386, 2, SizeFromOs | SizedLast}},
    {0x1C0, {"xadd", nullptr, L::I486, 2, Lockable}},
    {0x1C1, {"xadd", nullptr, L::I486, 2, SizeFromOs | Lockable}},
};

constexpr std::array<Form, 0x200> buildForms() {
    std::array<Form, 0x200> forms{};
    auto put = [&](int opcode, const Form& form) {
        if (!forms[static_cast<std::size_t>(opcode)].name.empty()) throw "two forms for one opcode";
        forms[static_cast<std::size_t>(opcode)] = form;
    };
    // 00-3D: the eight ALU operations, each as r/m,reg (8 and 16 bits),
    // reg,r/m (8 and 16 bits), al,imm8 and ax,imm16.
    for (int op = 0; op < 8; ++op) {
        const std::uint8_t lock = op == 7 ? 0 : Lockable;  // cmp writes nothing
        put(op * 8 + 0, {aluNames[op], nullptr, L::I8086, 2, lock});
        put(op * 8 + 1, {aluNames[op], nullptr, L::I8086, 2, static_cast<std::uint8_t>(lock | SizeFromOs)});
        put(op * 8 + 2, {aluNames[op], nullptr, L::I8086, 2});
        put(op * 8 + 3, {aluNames[op], nullptr, L::I8086, 2, SizeFromOs});
        put(op * 8 + 4, {aluNames[op], nullptr, L::I8086, 2});
        put(op * 8 + 5, {aluNames[op], nullptr, L::I8086, 2, SizeFromOs | StrictImmediate});
    }
    // 40-5F: inc, dec, push and pop of each 16-bit register.
    for (int r = 0; r < 8; ++r) {
        put(0x40 + r, {"inc", nullptr, L::I8086, 1, SizeFromOs});
        put(0x48 + r, {"dec", nullptr, L::I8086, 1, SizeFromOs});
        put(0x50 + r, {"push", nullptr, L::I8086, 1, SizeFromOs});
        put(0x58 + r, {"pop", nullptr, L::I8086, 1, SizeFromOs});
    }
    // 91-97: xchg with ax; B0-BF: mov of an immediate to a register.
    for (int r = 1; r < 8; ++r) put(0x90 + r, {"xchg", nullptr, L::I8086, 2, SizeFromOs});
    for (int r = 0; r < 8; ++r) {
        put(0xB0 + r, {"mov", nullptr, L::I8086, 2});
        put(0xB8 + r, {"mov", nullptr, L::I8086, 2, SizeFromOs});
    }
    // 6C-6F and A4-AF but A8/A9: the string instructions, a name alone
    // ("movsb"; "movsd" with 66).
    constexpr Name byteLetter = "b", wordLetter = "w", dwordLetter = "d";
    for (int opc = 0x6C; opc <= 0xAF; ++opc) {
        if (opc > 0x6F && opc < 0xA4) continue;
        const Name& stem = opc < 0x70 ? stringStems[(opc - 0x6C) >> 1] : stringStems[2 + ((opc - 0xA4) >> 1)];
        if (stem.empty()) continue;  // A8, A9: test
        const L level = opc < 0x70 ? L::I186 : L::I8086;
        if (opc & 1) put(opc, {joinNames(stem, wordLetter), joinNames(stem, dwordLetter), level, 0, StringOperation});
        else put(opc, {joinNames(stem, byteLetter), nullptr, level, 0, StringOperation});
    }
    for (const FormRow& row : formRows) put(row.opcode, row.form);
    return forms;
}

// ---- encoding rules ----
//
// Encodings of a plain form that NASM would write with other bytes, so they
// are data; checked in this order before the form is written.

enum RuleFlag : std::uint8_t {
    OtherDirection = 1,   // the register form: NASM sets the other direction bit (DirectionBit)
    RegZero = 2,          // the reg field must be 0; others are aliases (AliasEncoding)
    MemoryOnly = 4,       // the register form: NASM writes 58+r, B0+r, B8+r (ShorterForm)
    MoffsShorter = 8,     // a direct address with al/ax: NASM writes A0-A3 (ShorterForm)
    SegmentField = 16,    // the segment register must be the one the reg bits name (AliasEncoding)
    RegisterForm = 32,    // the memory form has no NASM text (AddressForm)
    NeedsOperandSize = 64 // without 66 the decoder's reading has no NASM form (Unsupported)
};

struct RuleRow {
    std::uint16_t opcode;
    std::uint8_t rules;
};

constexpr RuleRow ruleRows[] = {
    {0x02, OtherDirection}, {0x03, OtherDirection}, {0x0A, OtherDirection}, {0x0B, OtherDirection},
    {0x12, OtherDirection}, {0x13, OtherDirection}, {0x1A, OtherDirection}, {0x1B, OtherDirection},
    {0x22, OtherDirection}, {0x23, OtherDirection}, {0x2A, OtherDirection}, {0x2B, OtherDirection},
    {0x32, OtherDirection}, {0x33, OtherDirection}, {0x3A, OtherDirection}, {0x3B, OtherDirection},
    {0x88, MoffsShorter}, {0x89, MoffsShorter},
    {0x8A, OtherDirection | MoffsShorter}, {0x8B, OtherDirection | MoffsShorter},
    {0x8E, SegmentField},
    {0x8F, RegZero | MemoryOnly}, {0xC6, RegZero | MemoryOnly}, {0xC7, RegZero | MemoryOnly},
    // 0F xx: mov to and from control and debug registers, setcc, movzx/movsx of a word.
    {0x120, RegisterForm}, {0x121, RegisterForm}, {0x122, RegisterForm}, {0x123, RegisterForm},
    {0x190, RegZero}, {0x191, RegZero}, {0x192, RegZero}, {0x193, RegZero},
    {0x194, RegZero}, {0x195, RegZero}, {0x196, RegZero}, {0x197, RegZero},
    {0x198, RegZero}, {0x199, RegZero}, {0x19A, RegZero}, {0x19B, RegZero},
    {0x19C, RegZero}, {0x19D, RegZero}, {0x19E, RegZero}, {0x19F, RegZero},
    {0x1B7, NeedsOperandSize}, {0x1BF, NeedsOperandSize},
};

constexpr std::array<Form, 0x200> withRules(std::array<Form, 0x200> table) {
    for (const RuleRow& row : ruleRows) {
        Form& form = table[row.opcode];
        if (form.name.empty()) throw "an encoding rule for an opcode without a plain form";
        if (form.rules != 0) throw "two rule rows for one opcode";
        form.rules = row.rules;
    }
    return table;
}

inline constexpr std::array<Form, 0x200> forms = withRules(buildForms());

// ---- MMX and SSE forms after 0F ----
//
// The name is the decoder's (Intel's and NASM's agree for these); the table
// gives, for each mandatory prefix (none, 66, F3, F2), the level NASM needs,
// or nothing where no form is written.

constexpr L None = L::I8086;  // in a SIMD column: no form
constexpr L M = L::I586;       // MMX
constexpr L K = L::Katmai;     // SSE and the MMX forms it added
constexpr L W = L::Willamette; // SSE2
constexpr L P = L::Prescott;   // SSE3
constexpr L N = L::Nehalem;    // SSSE3, SSE4.1 and SSE4.2 (0F 38, 0F 3A)

enum SimdFlag : std::uint8_t {
    StoreForm = 1,     // r/m is the destination: NASM writes a register pair with the load opcode
    RegisterOnly = 2,  // r/m names a register: the memory forms have no NASM text
};

struct SimdForm {
    L columns[4] = {None, None, None, None};  // no prefix, 66, F3, F2
    std::uint8_t flags = 0;
};

struct SimdRow {
    std::uint16_t opcode;  // 0x100 + the byte after 0F, 0x200 + the byte after 0F 38, 0x300 after 0F 3A
    SimdForm form;
};

constexpr SimdRow simdRows[] = {
    {0x110, {{K, W, K, W}}}, {0x111, {{K, W, K, W}, StoreForm}},
    {0x112, {{K, W, P, P}}}, {0x113, {{K, W, None, None}, StoreForm}},
    {0x114, {{K, W, None, None}}}, {0x115, {{K, W, None, None}}},
    {0x116, {{K, W, P, None}}}, {0x117, {{K, W, None, None}, StoreForm}},
    {0x128, {{K, W, None, None}}}, {0x129, {{K, W, None, None}, StoreForm}},
    {0x12A, {{K, W, K, W}}}, {0x12B, {{K, W, None, None}, StoreForm}},
    {0x12C, {{K, W, K, W}}}, {0x12D, {{K, W, K, W}}},
    {0x12E, {{K, W, None, None}}}, {0x12F, {{K, W, None, None}}},
    {0x150, {{K, W, None, None}, RegisterOnly}}, {0x151, {{K, W, K, W}}},
    {0x152, {{K, None, K, None}}}, {0x153, {{K, None, K, None}}},
    {0x154, {{K, W, None, None}}}, {0x155, {{K, W, None, None}}},
    {0x156, {{K, W, None, None}}}, {0x157, {{K, W, None, None}}},
    {0x158, {{K, W, K, W}}}, {0x159, {{K, W, K, W}}},
    {0x15A, {{W, W, W, W}}}, {0x15B, {{W, W, W, None}}},
    {0x15C, {{K, W, K, W}}}, {0x15D, {{K, W, K, W}}}, {0x15E, {{K, W, K, W}}}, {0x15F, {{K, W, K, W}}},
    {0x160, {{M, W}}}, {0x161, {{M, W}}}, {0x162, {{M, W}}}, {0x163, {{M, W}}},
    {0x164, {{M, W}}}, {0x165, {{M, W}}}, {0x166, {{M, W}}}, {0x167, {{M, W}}},
    {0x168, {{M, W}}}, {0x169, {{M, W}}}, {0x16A, {{M, W}}}, {0x16B, {{M, W}}},
    {0x16C, {{None, W}}}, {0x16D, {{None, W}}},
    {0x16E, {{M, W}}}, {0x16F, {{M, W, W, None}}},
    {0x170, {{K, W, W, W}}},
    {0x171, {{M, W}, RegisterOnly}}, {0x172, {{M, W}, RegisterOnly}}, {0x173, {{M, W}, RegisterOnly}},
    {0x174, {{M, W}}}, {0x175, {{M, W}}}, {0x176, {{M, W}}}, {0x177, {{M}}},
    {0x17C, {{None, P, None, P}}}, {0x17D, {{None, P, None, P}}},
    {0x17E, {{M, W, W, None}}}, {0x17F, {{M, W, W, None}, StoreForm}},
    {0x1C2, {{K, W, K, W}}}, {0x1C3, {{W}}},
    {0x1C4, {{K, W}}}, {0x1C5, {{K, W}, RegisterOnly}}, {0x1C6, {{K, W}}},
    {0x1D0, {{None, P, None, P}}},
    {0x1D1, {{M, W}}}, {0x1D2, {{M, W}}}, {0x1D3, {{M, W}}}, {0x1D4, {{W, W}}}, {0x1D5, {{M, W}}},
    {0x1D6, {{None, W, W, W}, StoreForm}}, {0x1D7, {{K, W}, RegisterOnly}},
    {0x1D8, {{M, W}}}, {0x1D9, {{M, W}}}, {0x1DA, {{K, W}}}, {0x1DB, {{M, W}}},
    {0x1DC, {{M, W}}}, {0x1DD, {{M, W}}}, {0x1DE, {{K, W}}}, {0x1DF, {{M, W}}},
    {0x1E0, {{K, W}}}, {0x1E1, {{M, W}}}, {0x1E2, {{M, W}}}, {0x1E3, {{K, W}}},
    {0x1E4, {{K, W}}}, {0x1E5, {{M, W}}}, {0x1E6, {{None, W, W, W}}}, {0x1E7, {{K, W}, StoreForm}},
    {0x1E8, {{M, W}}}, {0x1E9, {{M, W}}}, {0x1EA, {{K, W}}}, {0x1EB, {{M, W}}},
    {0x1EC, {{M, W}}}, {0x1ED, {{M, W}}}, {0x1EE, {{K, W}}}, {0x1EF, {{M, W}}},
    {0x1F0, {{None, None, None, P}}},
    {0x1F1, {{M, W}}}, {0x1F2, {{M, W}}}, {0x1F3, {{M, W}}}, {0x1F4, {{W, W}}},
    {0x1F5, {{M, W}}}, {0x1F6, {{K, W}}}, {0x1F7, {{K, W}, RegisterOnly}},
    {0x1F8, {{M, W}}}, {0x1F9, {{M, W}}}, {0x1FA, {{M, W}}}, {0x1FB, {{W, W}}},
    {0x1FC, {{M, W}}}, {0x1FD, {{M, W}}}, {0x1FE, {{M, W}}},
    // 0F 38: SSSE3 (MMX without a prefix, SSE with 66), SSE4.1, SSE4.2.
    {0x200, {{N, N}}}, {0x201, {{N, N}}}, {0x202, {{N, N}}}, {0x203, {{N, N}}},
    {0x204, {{N, N}}}, {0x205, {{N, N}}}, {0x206, {{N, N}}}, {0x207, {{N, N}}},
    {0x208, {{N, N}}}, {0x209, {{N, N}}}, {0x20A, {{N, N}}}, {0x20B, {{N, N}}},
    {0x210, {{None, N}}}, {0x214, {{None, N}}}, {0x215, {{None, N}}}, {0x217, {{None, N}}},
    {0x21C, {{N, N}}}, {0x21D, {{N, N}}}, {0x21E, {{N, N}}},
    {0x220, {{None, N}}}, {0x221, {{None, N}}}, {0x222, {{None, N}}},
    {0x223, {{None, N}}}, {0x224, {{None, N}}}, {0x225, {{None, N}}},
    {0x228, {{None, N}}}, {0x229, {{None, N}}}, {0x22A, {{None, N}}}, {0x22B, {{None, N}}},
    {0x230, {{None, N}}}, {0x231, {{None, N}}}, {0x232, {{None, N}}},
    {0x233, {{None, N}}}, {0x234, {{None, N}}}, {0x235, {{None, N}}},
    {0x237, {{None, N}}}, {0x238, {{None, N}}}, {0x239, {{None, N}}}, {0x23A, {{None, N}}},
    {0x23B, {{None, N}}}, {0x23C, {{None, N}}}, {0x23D, {{None, N}}}, {0x23E, {{None, N}}},
    {0x23F, {{None, N}}}, {0x240, {{None, N}}}, {0x241, {{None, N}}},
    // 0F 3A: SSSE3's palignr, SSE4.1, SSE4.2.
    {0x308, {{None, N}}}, {0x309, {{None, N}}}, {0x30A, {{None, N}}}, {0x30B, {{None, N}}},
    {0x30C, {{None, N}}}, {0x30D, {{None, N}}}, {0x30E, {{None, N}}}, {0x30F, {{N, N}}},
    {0x314, {{None, N}}}, {0x315, {{None, N}}}, {0x316, {{None, N}}}, {0x317, {{None, N}}},
    {0x320, {{None, N}}}, {0x321, {{None, N}}}, {0x322, {{None, N}}},
    {0x340, {{None, N}}}, {0x341, {{None, N}}}, {0x342, {{None, N}}},
    {0x360, {{None, N}}}, {0x361, {{None, N}}}, {0x362, {{None, N}}}, {0x363, {{None, N}}},
};

constexpr std::array<SimdForm, 0x300> buildSimdForms() {
    std::array<SimdForm, 0x300> table{};
    for (const SimdRow& row : simdRows) {
        if (row.opcode < 0x100 || row.opcode > 0x3FF) throw "a SIMD form outside 0F, 0F 38 and 0F 3A";
        SimdForm& at = table[row.opcode - 0x100u];
        for (L level : at.columns)
            if (level != None) throw "two SIMD forms for one opcode";
        if (row.opcode < 0x200 && !forms[row.opcode].name.empty()) throw "an opcode with a plain and a SIMD form";
        at = row.form;
    }
    return table;
}

inline constexpr std::array<SimdForm, 0x300> simdForms = buildSimdForms();

inline bool hasSimdForm(int opcode) {
    if (opcode < 0x100 || opcode > 0x3FF) return false;
    for (L level : simdForms[static_cast<std::size_t>(opcode - 0x100)].columns)
        if (level != None) return true;
    return false;
}


// ---- x87 (D8-DF) ----

// Memory forms by escape and reg field: the name and the size keyword's bytes
// (0: none).
struct X87MemoryForm {
    Name name;  // empty: no NASM form
    std::uint8_t size = 0;
};

inline constexpr X87MemoryForm x87MemoryForms[8][8] = {
    {{"fadd", 4}, {"fmul", 4}, {"fcom", 4}, {"fcomp", 4}, {"fsub", 4}, {"fsubr", 4}, {"fdiv", 4}, {"fdivr", 4}},
    {{"fld", 4}, {nullptr, 0}, {"fst", 4}, {"fstp", 4}, {"fldenv", 0}, {"fldcw", 0}, {"fnstenv", 0}, {"fnstcw", 0}},
    {{"fiadd", 4}, {"fimul", 4}, {"ficom", 4}, {"ficomp", 4}, {"fisub", 4}, {"fisubr", 4}, {"fidiv", 4}, {"fidivr", 4}},
    {{"fild", 4}, {nullptr, 0}, {"fist", 4}, {"fistp", 4}, {nullptr, 0}, {"fld", 10}, {nullptr, 0}, {"fstp", 10}},
    {{"fadd", 8}, {"fmul", 8}, {"fcom", 8}, {"fcomp", 8}, {"fsub", 8}, {"fsubr", 8}, {"fdiv", 8}, {"fdivr", 8}},
    {{"fld", 8}, {nullptr, 0}, {"fst", 8}, {"fstp", 8}, {"frstor", 0}, {nullptr, 0}, {"fnsave", 0}, {"fnstsw", 0}},
    {{"fiadd", 2}, {"fimul", 2}, {"ficom", 2}, {"ficomp", 2}, {"fisub", 2}, {"fisubr", 2}, {"fidiv", 2}, {"fidivr", 2}},
    {{"fild", 2}, {nullptr, 0}, {"fist", 2}, {"fistp", 2}, {"fbld", 10}, {"fild", 8}, {"fbstp", 10}, {"fistp", 8}},
};

// Register forms (mod 3) by escape and reg field. The operands by shape:
//   St0Sti  "st0, stN" (D8 with st0: "st0" alone; "fadd st0, st0" is D8 C0
//           or DC C0 to NASM, and it takes the one-operand form for D8)
//   StiSt0  "stN, st0" (with st0: DC writes "to st0", DE "st0")
//   Sti     "stN"
//   Plain   no operand but DF E0's "ax": one name per r/m value
// Alias rows are encodings NASM never writes; rows without a form undefined.
enum class X87Shape : std::uint8_t { None, Alias, St0Sti, StiSt0, Sti, Plain };

struct X87Name {
    Name name;
    L level = L::I8086;
};

struct X87Row {
    X87Shape shape = X87Shape::None;
    X87Name form{};                     // St0Sti, StiSt0, Sti
    std::array<X87Name, 8> byRm{};      // Plain
};

namespace x87row {
using S = X87Shape;
constexpr X87Row none{};
constexpr X87Row alias{S::Alias};
constexpr X87Row st0Sti(Name name, L level = L::I8086) { return {S::St0Sti, {name, level}}; }
constexpr X87Row stiSt0(Name name) { return {S::StiSt0, {name, L::I8086}}; }
constexpr X87Row sti(Name name, L level = L::I8086) { return {S::Sti, {name, level}}; }
constexpr X87Row plain(std::array<X87Name, 8> names) { return {S::Plain, {}, names}; }
}  // namespace x87row

inline constexpr X87Row x87RegisterForms[8][8] = {
    // D8
    {x87row::st0Sti("fadd"), x87row::st0Sti("fmul"), x87row::sti("fcom"), x87row::sti("fcomp"),
     x87row::st0Sti("fsub"), x87row::st0Sti("fsubr"), x87row::st0Sti("fdiv"), x87row::st0Sti("fdivr")},
    // D9
    {x87row::sti("fld"), x87row::sti("fxch"), x87row::plain({{{"fnop"}}}), x87row::alias,
     x87row::plain({{{"fchs"}, {"fabs"}, {}, {}, {"ftst"}, {"fxam"}, {}, {}}}),
     x87row::plain({{{"fld1"}, {"fldl2t"}, {"fldl2e"}, {"fldpi"}, {"fldlg2"}, {"fldln2"}, {"fldz"}, {}}}),
     x87row::plain({{{"f2xm1"}, {"fyl2x"}, {"fptan"}, {"fpatan"}, {"fxtract"}, {"fprem1", L::I386}, {"fdecstp"},
                  {"fincstp"}}}),
     x87row::plain({{{"fprem"}, {"fyl2xp1"}, {"fsqrt"}, {"fsincos", L::I386}, {"frndint"}, {"fscale"},
                  {"fsin", L::I386}, {"fcos", L::I386}}})},
    // DA
    {x87row::st0Sti("fcmovb", L::I686), x87row::st0Sti("fcmove", L::I686), x87row::st0Sti("fcmovbe", L::I686),
     x87row::st0Sti("fcmovu", L::I686), x87row::none, x87row::plain({{{}, {"fucompp", L::I386}}}), x87row::none, x87row::none},
    // DB
    {x87row::st0Sti("fcmovnb", L::I686), x87row::st0Sti("fcmovne", L::I686), x87row::st0Sti("fcmovnbe", L::I686),
     x87row::st0Sti("fcmovnu", L::I686),
     x87row::plain({{{"fneni"}, {"fndisi"}, {"fnclex"}, {"fninit"}, {"fsetpm", L::I286}, {}, {}, {}}}),
     x87row::st0Sti("fucomi", L::I686), x87row::st0Sti("fcomi", L::I686), x87row::none},
    // DC
    {x87row::stiSt0("fadd"), x87row::stiSt0("fmul"), x87row::alias, x87row::alias,
     x87row::stiSt0("fsubr"), x87row::stiSt0("fsub"), x87row::stiSt0("fdivr"), x87row::stiSt0("fdiv")},
    // DD
    {x87row::sti("ffree"), x87row::alias, x87row::sti("fst"), x87row::sti("fstp"),
     x87row::sti("fucom", L::I386), x87row::sti("fucomp", L::I386), x87row::none, x87row::none},
    // DE
    {x87row::stiSt0("faddp"), x87row::stiSt0("fmulp"), x87row::alias, x87row::plain({{{}, {"fcompp"}}}),
     x87row::stiSt0("fsubrp"), x87row::stiSt0("fsubp"), x87row::stiSt0("fdivrp"), x87row::stiSt0("fdivp")},
    // DF
    {x87row::sti("ffreep", L::I286), x87row::alias, x87row::alias, x87row::alias,
     x87row::plain({{{"fnstsw", L::I286}}}), x87row::st0Sti("fucomip", L::I686), x87row::st0Sti("fcomip", L::I686),
     x87row::none},
};

}  // namespace morvanto::nasm::tables
