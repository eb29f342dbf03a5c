#include "formatters/nasm_formatter.h"

#include <array>
#include <cstring>

namespace morvanto::nasm {
namespace {

using L = CpuLevel;

constexpr char hexDigits[] = "0123456789abcdef";

// Bounded text output: writes nothing past `end` - 1 and remembers whether
// anything was cut.
struct Out {
    char* p;
    char* end;
    bool cut = false;

    void put(char c) {
        if (p < end) *p++ = c;
        else cut = true;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
    // "0x" and at least `digits` hex digits.
    void hex(std::uint64_t value, int digits) {
        char tmp[16];
        int n = 0;
        do {
            tmp[n++] = hexDigits[value & 15];
            value >>= 4;
        } while (value != 0 && n < 16);
        while (n < digits && n < 16) tmp[n++] = '0';
        put('0');
        put('x');
        while (n > 0) put(tmp[--n]);
    }
    // "+0x.." or "-0x.." of a signed value.
    void signedHex(std::int64_t value, int digits) {
        if (value < 0) {
            put('-');
            hex(static_cast<std::uint64_t>(-value), digits);
        } else {
            put('+');
            hex(static_cast<std::uint64_t>(value), digits);
        }
    }
};

const char* const gpr8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
const char* const gpr16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
const char* const gpr32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
const char* const segments[8] = {"es", "cs", "ss", "ds", "fs", "gs", nullptr, nullptr};
const char* const fpuRegisters[8] = {"st0", "st1", "st2", "st3", "st4", "st5", "st6", "st7"};
const char* const mem16Bases[8] = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};

constexpr const char* aluNames[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
const char* const shiftNames[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", nullptr, "sar"};
const char* const conditions[16] = {"o", "no", "b", "ae", "z", "nz", "be", "a",
                                    "s", "ns", "p", "np", "l", "ge", "le", "g"};

// Writes a followed by b into `to` (at least 24 characters).
void join(char* to, const char* a, const char* b) {
    std::size_t n = 0;
    while (*a && n < 23) to[n++] = *a++;
    while (*b && n < 23) to[n++] = *b++;
    to[n] = '\0';
}

bool fitsSignedByte(std::int64_t v) { return v >= -128 && v <= 127; }

std::int64_t signExtend(std::uint64_t value, int bytes) {
    switch (bytes) {
    case 1: return static_cast<std::int8_t>(value);
    case 2: return static_cast<std::int16_t>(value);
    case 4: return static_cast<std::int32_t>(value);
    default: return static_cast<std::int64_t>(value);
    }
}

std::uint64_t maskTo(std::uint64_t value, int bytes) {
    return bytes >= 8 ? value : (value & ((std::uint64_t{1} << (8 * bytes)) - 1));
}

bool isPrefixByte(std::uint8_t b) {
    switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
        return true;
    default:
        return false;
    }
}

int segmentOf(std::uint8_t b) {
    switch (b) {
    case 0x26: return SegES;
    case 0x2E: return SegCS;
    case 0x36: return SegSS;
    case 0x3E: return SegDS;
    case 0x64: return SegFS;
    case 0x65: return SegGS;
    default: return -1;
    }
}

// NASM writes the prefixes of an instruction in this order.
enum PrefixRank { RankRepeat, RankLock, RankSegment, RankOperandSize, RankAddressSize };

int prefixRank(std::uint8_t b) {
    switch (b) {
    case 0xF2: case 0xF3: return RankRepeat;
    case 0xF0: return RankLock;
    case 0x66: return RankOperandSize;
    case 0x67: return RankAddressSize;
    default: return RankSegment;
    }
}

// ---- the plain forms ----
//
// Most instructions are written as a name and the decoder's operands in
// order. Their forms are this table, indexed like Instruction::opcode (00-FF,
// 0x100 + the byte after 0F); the encoding rules in oneByte() and twoByte()
// run first and turn into data what NASM would encode otherwise.

enum FormFlag : std::uint8_t {
    SizeFromOs = 1,       // 66 changes the operand size (the prefix is used, not a word)
    Lockable = 2,         // lock applies to the memory form
    SizedFirst = 4,       // operand 0 gets a size keyword
    SizedLast = 8,        // the last operand gets a size keyword (movzx, movsx)
    StrictImmediate = 16, // the last operand, a full-size immediate that fits a byte, gets `strict`
    SignedLast = 32,      // the last operand is a sign-extended byte, written with its sign
};

struct Form {
    const char* name = nullptr;      // nullptr: no plain form (written in code, or data)
    const char* wideName = nullptr;  // the name with 66 (cwde for cbw); implies SizeFromOs
    L level = L::I8086;
    std::uint8_t operands = 0;       // decoder operands written, in order
    std::uint8_t flags = 0;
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
        if (forms[static_cast<std::size_t>(opcode)].name != nullptr) throw "two forms for one opcode";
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
    for (const FormRow& row : formRows) put(row.opcode, row.form);
    return forms;
}

constexpr std::array<Form, 0x200> forms = buildForms();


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
        if (row.opcode < 0x200 && forms[row.opcode].name != nullptr) throw "an opcode with a plain and a SIMD form";
        at = row.form;
    }
    return table;
}

constexpr std::array<SimdForm, 0x300> simdForms = buildSimdForms();

bool hasSimdForm(int opcode) {
    if (opcode < 0x100 || opcode > 0x3FF) return false;
    for (L level : simdForms[static_cast<std::size_t>(opcode - 0x100)].columns)
        if (level != None) return true;
    return false;
}

// Everything one instruction's text is built from.
class Writer {
public:
    Writer(const Instruction& insn, const std::uint8_t* bytes, std::uint64_t address, Out& out,
           SymbolResolver resolver, void* context)
        : insn_(insn), bytes_(bytes), address_(address), out_(out), resolver_(resolver), context_(context),
          textStart_(out.p) {}

    Result run(CpuMode cpu);

private:
    // ---- instruction shape ----
    const Operand& op(int i) const { return insn_.operands[i]; }
    std::uint8_t modrm() const { return bytes_[insn_.modrmOffset]; }
    int mod() const { return modrm() >> 6; }
    int regField() const { return (modrm() >> 3) & 7; }
    int rmField() const { return modrm() & 7; }
    bool memoryForm() const { return insn_.hasModrm && mod() != 3; }
    bool directAddress() const {
        if (!memoryForm()) return false;
        return addr32_ ? (mod() == 0 && rmField() == 5) : (mod() == 0 && rmField() == 6);
    }

    // The segment register operand `i` is the one the reg bits name (the
    // V30MZ reads two of the three bits).
    bool segmentFieldMatches(int i) const {
        return i < insn_.operandCount && op(i).kind == OperandKind::Register &&
               op(i).reg.cls == RegisterClass::Segment && op(i).reg.number == regField();
    }
    void need(L level) {
        if (level > level_) level_ = level;
    }
    Result fail(Fallback why) {
        fallback_ = why;
        return Result{why, level_, 0, 0};
    }

    // ---- text ----
    void mnemonic(const char* name);
    void operand(int i, bool sized = false);
    void comma() { out_.put(", "); }
    void reg(const Register& r);
    void memory(int sizeBytes);
    std::uint32_t readLittle(std::size_t at, int n) const {
        std::uint32_t v = 0;
        for (int k = n - 1; k >= 0; --k) v = (v << 8) | bytes_[at + static_cast<std::size_t>(k)];
        return v;
    }
    void sizeKeyword(int bytes);
    void immediate(const ImmediateOperand& imm) {
        if (const char* name = immediateSymbol(imm)) {
            out_.put(name);
            return;
        }
        out_.hex(maskTo(imm.value, immWidth(imm)), 2 * immWidth(imm));
    }
    // The name of a 16-bit immediate or displacement that is an address.
    const char* symbolFor(OperandKind kind, std::uint32_t value) const {
        if (resolver_ == nullptr) return nullptr;
        return resolver_(context_, SymbolQuery{kind, 0, 0, value});
    }
    const char* immediateSymbol(const ImmediateOperand& imm) const {
        if (imm.size != 2 || immWidth(imm) != 2) return nullptr;
        return symbolFor(OperandKind::Immediate, static_cast<std::uint32_t>(imm.value & 0xFFFF));
    }
    // A full-size immediate keeps its size when it fits a byte or is a
    // label (which may come to fit one after an edit).
    bool strictImmediate(const ImmediateOperand& imm) const {
        return fitsSignedByte(signExtend(imm.value, immWidth(imm))) || immediateSymbol(imm) != nullptr;
    }
    void signedImmediate(const ImmediateOperand& imm) {
        out_.signedHex(signExtend(imm.value, immWidth(imm)), 2);
    }
    static int immWidth(const ImmediateOperand& imm) { return imm.width != 0 ? imm.width : (imm.size != 0 ? imm.size : 1); }
    void branch(const BranchOperand& b);
    void farPointer(const FarPointerOperand& f);

    bool repeatWordAllowed() const;
    bool simd();
    // The opcode as the SIMD table counts: Instruction::opcode, but 0F 38 xx
    // and 0F 3A xx as 0x200 + xx and 0x300 + xx.
    int simdKey() const {
        if (insn_.opcode != 0x138 && insn_.opcode != 0x13A) return insn_.opcode;
        return (insn_.opcode == 0x138 ? 0x200 : 0x300) + bytes_[insn_.prefixes.count + 2u];
    }
    bool plain(const Form& form);
    bool oneByte();
    bool twoByte();
    bool x87();
    bool group1(int opcode);

    const Instruction& insn_;
    const std::uint8_t* bytes_;
    std::uint64_t address_;
    Out& out_;
    SymbolResolver resolver_;
    void* context_;

    // prefixes
    bool wide_ = false;
    int macroSegment_ = -1;      // segment prefix in front of 67 66
    char* textStart_ = nullptr;
    std::size_t prefixWordsAt_ = 0;  // where prefix words go in the text
    bool lock_ = false;
    std::uint8_t rep_ = 0;
    int segment_ = -1;
    bool os_ = false;      // 66
    bool addr32_ = false;  // 67
    // what the text made use of
    bool usedOs_ = false;
    bool usedAs_ = false;
    bool usedSegment_ = false;
    bool usedRep_ = false;
    bool lockable_ = false;
    // prefix words the text starts with
    bool stringForm_ = false;  // rep/repe/repne, segment and a32 as words
    bool segmentWord_ = false; // segment prefix as a word (branch hints)
    const char* repWord_ = nullptr;

    bool nameIsDecoders_ = false;  // after 0F with F2/F3: the mnemonic written is the decoder's

    L level_ = L::I8086;
    Fallback fallback_ = Fallback::None;
};

void Writer::mnemonic(const char* name) {
    if (wide_) {
        if (macroSegment_ >= 0) {
            out_.put(segments[macroSegment_]);
            out_.put('_');
        }
        out_.put("a32o32 ");
    }
    prefixWordsAt_ = static_cast<std::size_t>(out_.p - textStart_);
    if (lock_ && lockable_ && memoryForm()) out_.put("lock ");
    if (rep_ != 0 && repWord_ != nullptr) {
        out_.put(repWord_);
        out_.put(' ');
        usedRep_ = true;
    }
    if (segment_ >= 0 && (stringForm_ || segmentWord_)) {
        out_.put(segments[segment_]);
        out_.put(' ');
        usedSegment_ = true;
    }
    if (addr32_ && stringForm_) {
        if (!wide_) out_.put("a32 ");  // 32-bit code needs no word
        usedAs_ = true;
    }
    out_.put(name);
    out_.put(' ');
    // Compared here: jcc and string names are built in a buffer that is gone
    // by the time repeatWordAllowed() asks.
    if (rep_ != 0 && insn_.opcode >= 0x100)
        nameIsDecoders_ = insn_.intelName != nullptr && std::strcmp(name, insn_.intelName) == 0;
}

// Whether an F2 or F3 prefix the instruction makes no use of can be a word in
// front of it: NASM refuses repne on near branches (the prefix would be BND),
// and after 0F the prefix may select another instruction (F3 0F BC is tzcnt,
// not bsf): there it must be the decoder's reading too.
bool Writer::repeatWordAllowed() const {
    const int opc = insn_.opcode;
    if (rep_ == 0xF2) {
        const bool nearBranch = (opc >= 0x70 && opc <= 0x7F) || (opc >= 0x180 && opc <= 0x18F) || opc == 0xE8 ||
                                opc == 0xE9 || opc == 0xC2 || opc == 0xC3 ||
                                (opc == 0xFF && (regField() == 2 || regField() == 4));
        if (nearBranch) return false;
    }
    if (opc >= 0x100) return nameIsDecoders_;
    return true;
}

void Writer::reg(const Register& r) {
    const int n = r.number & 7;
    switch (r.cls) {
    case RegisterClass::Gpr8: out_.put(gpr8[n]); break;
    case RegisterClass::Gpr16: out_.put(gpr16[n]); break;
    case RegisterClass::Gpr32: out_.put(gpr32[n]); need(L::I386); break;
    case RegisterClass::Segment:
        if (segments[n] == nullptr) {
            fallback_ = Fallback::Undefined;
            return;
        }
        if (n >= 4) need(L::I386);
        out_.put(segments[n]);
        break;
    case RegisterClass::Control:
        if (n == 1 || n > 4) fallback_ = Fallback::Unsupported;
        out_.put("cr");
        out_.put(static_cast<char>('0' + n));
        need(L::I386);
        break;
    case RegisterClass::Debug:
        out_.put("dr");
        out_.put(static_cast<char>('0' + n));
        need(L::I386);
        break;
    case RegisterClass::X87: out_.put(fpuRegisters[n]); break;
    case RegisterClass::Mmx: out_.put("mm"); out_.put(static_cast<char>('0' + n)); break;
    case RegisterClass::Xmm: out_.put("xmm"); out_.put(static_cast<char>('0' + n)); break;
    default: fallback_ = Fallback::Unsupported; break;
    }
}

void Writer::sizeKeyword(int bytes) {
    switch (bytes) {
    case 1: out_.put("byte "); break;
    case 2: out_.put("word "); break;
    case 4: out_.put("dword "); break;
    case 8: out_.put("qword "); break;
    case 10: out_.put("tword "); break;
    default: break;
    }
}

// The address as NASM reads it back to the same ModRM, SIB and displacement
// bytes: a displacement NASM would shorten or leave out gets `byte`, `word`
// or `dword` inside the brackets; an index without a base gets `nosplit`.
void Writer::memory(int sizeBytes) {
    sizeKeyword(sizeBytes);
    out_.put('[');
    const char* segmentPrefix = nullptr;
    if (macroSegment_ >= 0) usedSegment_ = true;
    if (segment_ >= 0) {
        segmentPrefix = segments[segment_];
        usedSegment_ = true;
    }
    auto writeSegment = [&] {
        if (segmentPrefix) {
            out_.put(segmentPrefix);
            out_.put(':');
        }
    };

    if (!insn_.hasModrm) {
        // moffs (A0-A3): the address alone, after the opcode.
        const std::size_t at = insn_.prefixes.count + 1u;
        if (addr32_) {
            out_.put("dword ");
            usedAs_ = true;
        }
        writeSegment();
        const char* name = addr32_ ? nullptr : symbolFor(OperandKind::Memory, readLittle(at, 2));
        if (name != nullptr) out_.put(name);
        else out_.hex(readLittle(at, addr32_ ? 4 : 2), addr32_ ? 8 : 4);
        out_.put(']');
        return;
    }

    const int md = mod();
    const int rm = rmField();
    if (md == 3) {
        // A memory operand in register form (the V30MZ's lea, les and lds
        // through register pairs): no NASM text has these bytes.
        fallback_ = Fallback::Unsupported;
        return;
    }
    const std::size_t at = insn_.modrmOffset + 1u + (addr32_ && rm == 4 && md != 3 ? 1u : 0u);
    if (!addr32_) {
        if (md == 0 && rm == 6) {
            writeSegment();
            if (const char* name = symbolFor(OperandKind::Memory, readLittle(at, 2))) out_.put(name);
            else out_.hex(readLittle(at, 2), 4);
        } else if (md == 0) {
            writeSegment();
            out_.put(mem16Bases[rm]);
        } else if (md == 1) {
            const std::int64_t d = static_cast<std::int8_t>(bytes_[at]);
            if (d == 0 && rm != 6) out_.put("byte ");
            writeSegment();
            out_.put(mem16Bases[rm]);
            if (d != 0 || rm != 6) out_.signedHex(d, 2);
        } else {
            const std::int64_t d = static_cast<std::int16_t>(readLittle(at, 2));
            const char* name = symbolFor(OperandKind::Memory, readLittle(at, 2));
            if (fitsSignedByte(d) || name != nullptr) out_.put("word ");
            writeSegment();
            out_.put(mem16Bases[rm]);
            if (name != nullptr) {
                out_.put('+');
                out_.put(name);
            } else {
                out_.signedHex(d, fitsSignedByte(d) ? 2 : 4);
            }
        }
        out_.put(']');
        return;
    }

    // 32-bit addressing.
    usedAs_ = true;
    need(L::I386);
    const bool noBase = rm == 4 && md == 0 && (bytes_[insn_.modrmOffset + 1] & 7) == 5;
    std::int64_t d32 = 0;
    if (md == 1) d32 = static_cast<std::int8_t>(bytes_[at]);
    else if (md == 2 || (md == 0 && rm == 5) || noBase) d32 = static_cast<std::int32_t>(readLittle(at, 4));
    if (rm != 4) {
        if (md == 0 && rm == 5) {
            out_.put("dword ");
            writeSegment();
            out_.hex(static_cast<std::uint32_t>(d32), 8);
        } else if (md == 0) {
            writeSegment();
            out_.put(gpr32[rm]);
        } else if (md == 1) {
            if (d32 == 0 && rm != 5) out_.put("byte ");
            writeSegment();
            out_.put(gpr32[rm]);
            if (d32 != 0 || rm != 5) out_.signedHex(d32, 2);
        } else {
            if (fitsSignedByte(d32)) out_.put("dword ");
            writeSegment();
            out_.put(gpr32[rm]);
            out_.signedHex(d32, fitsSignedByte(d32) ? 2 : 8);
        }
        out_.put(']');
        return;
    }

    const std::uint8_t sib = bytes_[insn_.modrmOffset + 1];
    const int scale = sib >> 6;
    const int index = (sib >> 3) & 7;
    const int base = sib & 7;
    if (index == 4) {
        // No index: NASM writes a SIB byte only for an esp base.
        if (scale != 0 || noBase || base != 4) {
            fallback_ = Fallback::AddressForm;
            return;
        }
    }
    if (noBase) {
        out_.put("nosplit ");
        writeSegment();
        out_.put(gpr32[index]);
        out_.put('*');
        out_.put(static_cast<char>('0' + (1 << scale)));
        if (d32 != 0) out_.signedHex(d32, 8);
        out_.put(']');
        return;
    }
    if (md == 1 && d32 == 0 && base != 5) out_.put("byte ");
    if (md == 2 && fitsSignedByte(d32)) out_.put("dword ");
    writeSegment();
    out_.put(gpr32[base]);
    if (index != 4) {
        out_.put('+');
        out_.put(gpr32[index]);
        out_.put('*');
        out_.put(static_cast<char>('0' + (1 << scale)));
    }
    if (md == 1) {
        if (d32 != 0 || base != 5) out_.signedHex(d32, 2);
    } else if (md == 2) {
        out_.signedHex(d32, fitsSignedByte(d32) ? 2 : 8);
    }
    out_.put(']');
}

void Writer::operand(int i, bool sized) {
    if (i >= insn_.operandCount) {
        fallback_ = Fallback::Unsupported;
        return;
    }
    const Operand& o = op(i);
    switch (o.kind) {
    case OperandKind::Register: reg(o.reg); break;
    case OperandKind::Memory: memory(sized ? o.mem.size : 0); break;
    case OperandKind::Immediate: immediate(o.imm); break;
    case OperandKind::Branch: branch(o.branch); break;
    case OperandKind::FarPointer: farPointer(o.far); break;
    default: fallback_ = Fallback::Undefined; break;
    }
}

void Writer::branch(const BranchOperand& b) {
    if (resolver_ != nullptr) {
        const SymbolQuery query{OperandKind::Branch, b.target, 0, b.targetOffset};
        if (const char* name = resolver_(context_, query)) {
            out_.put(name);
            return;
        }
    }
    // The target as NASM counts: from the instruction's own `$`, without the
    // wrap at the end of the segment (NASM's `$` does not wrap).
    const std::int64_t target =
        static_cast<std::int64_t>(address_) + static_cast<std::int64_t>(insn_.length) + b.displacement;
    if (target >= 0 && target <= 0xFFFFFFFF) {
        out_.hex(static_cast<std::uint64_t>(target), 4);
    } else {
        // `$` inside a macro is past the prefixes the macro writes itself.
        const std::int64_t macroBytes = wide_ ? (macroSegment_ >= 0 ? 3 : 2) : 0;
        out_.put('$');
        out_.signedHex(static_cast<std::int64_t>(insn_.length) - macroBytes + b.displacement, 2);
    }
}

void Writer::farPointer(const FarPointerOperand& f) {
    out_.hex(f.segment, 4);
    out_.put(':');
    if (resolver_ != nullptr) {
        const SymbolQuery query{OperandKind::FarPointer,
                                static_cast<std::uint32_t>(f.segment) * 16u + f.offset, f.segment, f.offset};
        if (const char* name = resolver_(context_, query)) {
            out_.put(name);
            return;
        }
    }
    out_.hex(f.offset, f.offsetSize == 4 ? 8 : 4);
}

// 80, 81, 83 (82 is an alias NASM never writes).
bool Writer::group1(int opcode) {
    const int r = regField();
    lockable_ = r != 7;
    if (opcode == 0x82) return fail(Fallback::AliasEncoding), false;
    if (!memoryForm() && rmField() == 0 && opcode != 0x83)
        return fail(Fallback::ShorterForm), false;  // the accumulator form 04/05
    if (opcode != 0x80) usedOs_ = true;
    mnemonic(aluNames[r]);
    operand(0, true);
    comma();
    const ImmediateOperand& imm = op(1).imm;
    if (opcode == 0x83) {
        out_.put("byte ");
        signedImmediate(imm);
    } else {
        if (opcode == 0x81 && strictImmediate(imm))
            out_.put(immWidth(imm) == 4 ? "strict dword " : "strict word ");
        immediate(imm);
    }
    return true;
}

// A plain form: the name (the wide one with 66) and the operands in order.
bool Writer::plain(const Form& form) {
    need(form.level);
    if (form.wideName != nullptr || (form.flags & SizeFromOs)) usedOs_ = true;
    if (form.flags & Lockable) lockable_ = true;
    mnemonic(os_ && form.wideName != nullptr ? form.wideName : form.name);
    for (int i = 0; i < form.operands; ++i) {
        if (i > 0) comma();
        const bool last = i + 1 == form.operands;
        if (last && (form.flags & StrictImmediate)) {
            const ImmediateOperand& imm = op(i).imm;
            if (strictImmediate(imm))
                out_.put(immWidth(imm) == 4 ? "strict dword " : "strict word ");
            immediate(imm);
        } else if (last && (form.flags & SignedLast)) {
            signedImmediate(op(i).imm);
        } else {
            operand(i, (i == 0 && (form.flags & SizedFirst)) || (last && (form.flags & SizedLast)));
        }
    }
    return true;
}

bool Writer::oneByte() {
    const int opc = insn_.opcode;
    // Encoding rules: bytes NASM would encode otherwise are data.
    if (opc < 0x40 && ((opc & 7) == 2 || (opc & 7) == 3) && !memoryForm())
        return fail(Fallback::DirectionBit), false;
    switch (opc) {
    case 0x8A: case 0x8B:
        if (!memoryForm()) return fail(Fallback::DirectionBit), false;
        [[fallthrough]];
    case 0x88: case 0x89:
        if (directAddress() && regField() == 0) return fail(Fallback::ShorterForm), false;  // moffs A0-A3
        break;
    case 0x8E:
        if (!segmentFieldMatches(0)) return fail(Fallback::AliasEncoding), false;
        break;
    case 0x8F: case 0xC6: case 0xC7:
        if (regField() != 0) return fail(Fallback::AliasEncoding), false;
        if (!memoryForm()) return fail(Fallback::ShorterForm), false;  // 58+r, B0+r, B8+r
        break;
    case 0x90:
        if (rep_ == 0xF3) {
            // NASM writes pause's F3 next to the opcode, after other prefixes.
            if (bytes_[insn_.prefixes.count - 1] != 0xF3) return fail(Fallback::PrefixOrder), false;
            usedRep_ = true;
            mnemonic("pause");
            return true;
        }
        break;
    case 0xC3:
        if (rep_ == 0xF3) repWord_ = "rep";
        break;
    }
    if (forms[static_cast<std::size_t>(opc)].name != nullptr) return plain(forms[static_cast<std::size_t>(opc)]);

    if (opc >= 0x70 && opc <= 0x7F) {
        usedOs_ = true;       // 66: the target is not cut to 16 bits
        segmentWord_ = true;  // 2E/3E: branch hints
        char name[24];
        join(name, os_ ? "o32 j" : "j", conditions[opc - 0x70]);
        mnemonic(name);
        out_.put("short ");
        operand(0);
        return true;
    }
    switch (opc) {
    case 0x68: {
        need(L::I186);
        usedOs_ = true;
        mnemonic("push");
        const ImmediateOperand& imm = op(0).imm;
        if (strictImmediate(imm))
            out_.put(os_ ? "strict dword " : "strict word ");
        else if (os_)
            out_.put("dword ");
        immediate(imm);
        return true;
    }
    case 0x6A:
        need(L::I186);
        usedOs_ = true;
        mnemonic("push");
        out_.put(os_ ? "dword " : "byte ");
        signedImmediate(op(0).imm);
        return true;
    case 0x6C: case 0x6D: case 0x6E: case 0x6F:
    case 0xA4: case 0xA5: case 0xA6: case 0xA7:
    case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF: {
        static const char* const stems[] = {"ins", "outs", "movs", "cmps", nullptr, "stos", "lods", "scas"};
        const char* stem = opc < 0x70 ? stems[(opc - 0x6C) >> 1] : stems[2 + ((opc - 0xA4) >> 1)];
        if (opc < 0x70) need(L::I186);
        const bool compares = opc == 0xA6 || opc == 0xA7 || opc == 0xAE || opc == 0xAF;
        stringForm_ = true;
        if (rep_ == 0xF3) repWord_ = compares ? "repe" : "rep";
        else if (rep_ == 0xF2) repWord_ = "repne";
        if (opc & 1) usedOs_ = true;
        char name[24];
        join(name, stem, (opc & 1) == 0 ? "b" : (os_ ? "d" : "w"));
        mnemonic(name);
        return true;
    }
    case 0x80: case 0x81: case 0x82: case 0x83:
        return group1(opc);
    case 0x86: case 0x87:
        if (opc == 0x87) usedOs_ = true;
        lockable_ = true;
        if (!memoryForm()) {
            // NASM puts the first register in the reg field.
            if (opc == 0x87 && (op(0).reg.number == 0 || op(1).reg.number == 0))
                return fail(Fallback::ShorterForm), false;
            mnemonic("xchg");
            operand(1);
            comma();
            operand(0);
            return true;
        }
        mnemonic("xchg");
        operand(0);
        comma();
        operand(1);
        return true;
    case 0x8C:
        usedOs_ = true;
        if (!segmentFieldMatches(1)) return fail(Fallback::AliasEncoding), false;
        mnemonic(os_ && memoryForm() ? "o32 mov" : "mov");
        if (os_ && !memoryForm()) {
            out_.put(gpr32[op(0).reg.number & 7]);
            need(L::I386);
        } else {
            operand(0);
        }
        comma();
        operand(1);
        return true;
    case 0x9A: case 0xEA:
        usedOs_ = true;
        mnemonic(opc == 0x9A ? "call" : "jmp");
        if (os_) out_.put("dword ");
        operand(0);
        return true;
    case 0x9B:
        // NASM counts wait as a prefix and writes it before all others.
        if (insn_.prefixes.count != 0) return fail(Fallback::PrefixOrder), false;
        mnemonic("wait");
        return true;
    case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
        const int r = regField();
        if (shiftNames[r] == nullptr) return fail(Fallback::AliasEncoding), false;
        if (opc & 1) usedOs_ = true;
        if (opc <= 0xC1) need(L::I186);
        mnemonic(shiftNames[r]);
        operand(0, true);
        comma();
        if (opc <= 0xC1) {
            const ImmediateOperand& imm = op(1).imm;
            if ((imm.value & 0xFF) == 1) out_.put("byte ");
            immediate(imm);
        } else if (opc <= 0xD1) {
            out_.put('1');
        } else {
            out_.put("cl");
        }
        return true;
    }
    case 0xC8: {
        need(L::I186);
        const std::size_t at = insn_.length - 3;
        mnemonic("enter");
        out_.hex(bytes_[at] | (bytes_[at + 1] << 8), 4);
        comma();
        out_.hex(bytes_[at + 2], 2);
        return true;
    }
    case 0xD7:
        stringForm_ = true;
        mnemonic("xlatb");
        return true;
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: {
        static const char* const names[] = {"loopne", "loope", "loop", "jcxz"};
        usedOs_ = true;
        usedAs_ = true;
        char name[24];
        const char* base = opc == 0xE3 && addr32_ ? "jecxz" : names[opc - 0xE0];
        join(name, os_ ? (addr32_ && opc != 0xE3 ? "o32 a32 " : "o32 ") : (addr32_ && opc != 0xE3 ? "a32 " : ""), base);
        mnemonic(name);
        operand(0);
        return true;
    }
    case 0xE8:
        usedOs_ = true;
        mnemonic("call");
        if (os_) out_.put("dword ");
        operand(0);
        return true;
    case 0xE9:
        usedOs_ = true;
        mnemonic("jmp");
        out_.put(os_ ? "dword " : "near ");
        operand(0);
        return true;
    case 0xEB:
        usedOs_ = true;
        mnemonic(os_ ? "o32 jmp" : "jmp");
        out_.put("short ");
        operand(0);
        return true;
    case 0xF6: case 0xF7: {
        static const char* const names[8] = {"test", nullptr, "not", "neg", "mul", "imul", "div", "idiv"};
        const int r = regField();
        if (opc & 1) usedOs_ = true;
        if (r == 1) return fail(Fallback::AliasEncoding), false;
        if (r == 0 && !memoryForm() && rmField() == 0) return fail(Fallback::ShorterForm), false;
        lockable_ = r == 2 || r == 3;
        mnemonic(names[r]);
        if (r == 0) {
            operand(0, true);
            comma();
            operand(1);
        } else {
            // mul, imul, div and idiv name the accumulator first.
            operand(insn_.operandCount - 1, true);
        }
        return true;
    }
    case 0xFE: {
        const int r = regField();
        if (r > 1) return fail(Fallback::Undefined), false;
        lockable_ = true;
        mnemonic(r == 0 ? "inc" : "dec");
        operand(0, true);
        return true;
    }
    case 0xFF: {
        const int r = regField();
        usedOs_ = true;
        switch (r) {
        case 0: case 1: case 6:
            if (!memoryForm()) return fail(Fallback::ShorterForm), false;
            lockable_ = r != 6;
            mnemonic(r == 0 ? "inc" : r == 1 ? "dec" : "push");
            operand(0, true);
            return true;
        case 2: case 4:
            mnemonic(r == 2 ? "call" : "jmp");
            operand(0, true);
            return true;
        case 3: case 5:
            if (!memoryForm()) return fail(Fallback::Undefined), false;
            mnemonic(r == 3 ? "call" : "jmp");
            out_.put(os_ ? "far dword " : "far ");
            operand(0, false);
            return true;
        default:
            return fail(Fallback::Undefined), false;
        }
    }
    }
    if (opc >= 0xD8 && opc <= 0xDF) {
        // The V30MZ has no coprocessor: its esc is no x87 instruction.
        if (insn_.cpu == CpuMode::V30MZ) return fail(Fallback::Unsupported), false;
        return x87();
    }
    return fail(Fallback::Unsupported), false;
}

bool Writer::twoByte() {
    const int b = insn_.opcode & 0xFF;
    // Encoding rules: bytes NASM would encode otherwise are data.
    if (b >= 0x90 && b <= 0x9F && regField() != 0) return fail(Fallback::AliasEncoding), false;
    if (b >= 0x20 && b <= 0x23 && mod() != 3) return fail(Fallback::AddressForm), false;
    if ((b == 0xB7 || b == 0xBF) && !os_) return fail(Fallback::Unsupported), false;
    if (forms[0x100u + static_cast<std::size_t>(b)].name != nullptr) return plain(forms[0x100u + static_cast<std::size_t>(b)]);

    if (b >= 0x80 && b <= 0x8F) {
        if (os_) return fail(Fallback::Unsupported), false;
        need(L::I386);
        segmentWord_ = true;
        char name[24];
        join(name, "j", conditions[b - 0x80]);
        mnemonic(name);
        out_.put("near ");
        operand(0);
        return true;
    }
    if (b >= 0xC8 && b <= 0xCF) {
        if (!os_) return fail(Fallback::Unsupported), false;
        need(L::I486);
        usedOs_ = true;
        mnemonic("bswap");
        out_.put(gpr32[b - 0xC8]);
        return true;
    }
    switch (b) {
    case 0x00: {
        static const char* const names[6] = {"sldt", "str", "lldt", "ltr", "verr", "verw"};
        const int r = regField();
        if (r > 5) return fail(Fallback::Undefined), false;
        need(L::I286);
        mnemonic(names[r]);
        if (os_ && r <= 1 && !memoryForm()) {
            usedOs_ = true;
            out_.put(gpr32[rmField()]);
            need(L::I386);
        } else {
            operand(0);
        }
        return true;
    }
    case 0x01: {
        const int r = regField();
        if (!memoryForm()) {
            if (r != 4 && r != 6) return fail(Fallback::Unsupported), false;
            need(L::I286);
            mnemonic(r == 4 ? "smsw" : "lmsw");
            if (os_ && r == 4) {
                usedOs_ = true;
                out_.put(gpr32[rmField()]);
                need(L::I386);
            } else {
                operand(0);
            }
            return true;
        }
        static const char* const names[8] = {"sgdt", "sidt", "lgdt", "lidt", "smsw", nullptr, "lmsw", "invlpg"};
        if (names[r] == nullptr) return fail(Fallback::Undefined), false;
        need(r == 7 ? L::I486 : L::I286);
        if (r <= 3) usedOs_ = true;
        if (os_ && r <= 3) {
            mnemonic("o32");
            out_.put(names[r]);
            out_.put(' ');
        } else {
            mnemonic(names[r]);
        }
        operand(0);
        return true;
    }
    case 0x1F:
        if (regField() != 0) return fail(Fallback::Unsupported), false;
        need(L::I686);
        usedOs_ = true;
        mnemonic("nop");
        if (memoryForm()) memory(os_ ? 4 : 2);
        else out_.put(os_ ? gpr32[rmField()] : gpr16[rmField()]);
        return true;
    case 0xBA: {
        static const char* const names[4] = {"bt", "bts", "btr", "btc"};
        const int r = regField();
        if (r < 4) return fail(Fallback::Undefined), false;
        need(L::I386);
        usedOs_ = true;
        lockable_ = r != 4;
        mnemonic(names[r - 4]);
        operand(0, true);
        comma();
        operand(1);
        return true;
    }
    case 0xC7:
        if (!memoryForm() || regField() != 1) return fail(Fallback::Unsupported), false;
        need(L::I586);
        lockable_ = true;
        mnemonic("cmpxchg8b");
        operand(0);
        return true;
    }
    return fail(Fallback::Unsupported), false;
}

bool Writer::x87() {
    const int esc = insn_.opcode - 0xD8;
    const int r = regField();
    if (memoryForm()) {
        struct MemForm {
            const char* name;
            std::uint8_t size;  // the keyword's bytes; 0 none
        };
        static const MemForm forms[8][8] = {
            {{"fadd", 4}, {"fmul", 4}, {"fcom", 4}, {"fcomp", 4}, {"fsub", 4}, {"fsubr", 4}, {"fdiv", 4}, {"fdivr", 4}},
            {{"fld", 4}, {nullptr, 0}, {"fst", 4}, {"fstp", 4}, {"fldenv", 0}, {"fldcw", 0}, {"fnstenv", 0}, {"fnstcw", 0}},
            {{"fiadd", 4}, {"fimul", 4}, {"ficom", 4}, {"ficomp", 4}, {"fisub", 4}, {"fisubr", 4}, {"fidiv", 4}, {"fidivr", 4}},
            {{"fild", 4}, {nullptr, 0}, {"fist", 4}, {"fistp", 4}, {nullptr, 0}, {"fld", 10}, {nullptr, 0}, {"fstp", 10}},
            {{"fadd", 8}, {"fmul", 8}, {"fcom", 8}, {"fcomp", 8}, {"fsub", 8}, {"fsubr", 8}, {"fdiv", 8}, {"fdivr", 8}},
            {{"fld", 8}, {nullptr, 0}, {"fst", 8}, {"fstp", 8}, {"frstor", 0}, {nullptr, 0}, {"fnsave", 0}, {"fnstsw", 0}},
            {{"fiadd", 2}, {"fimul", 2}, {"ficom", 2}, {"ficomp", 2}, {"fisub", 2}, {"fisubr", 2}, {"fidiv", 2}, {"fidivr", 2}},
            {{"fild", 2}, {nullptr, 0}, {"fist", 2}, {"fistp", 2}, {"fbld", 10}, {"fild", 8}, {"fbstp", 10}, {"fistp", 8}},
        };
        const MemForm& f = forms[esc][r];
        if (f.name == nullptr) return fail(Fallback::Unsupported), false;
        mnemonic(f.name);
        memory(f.size);
        return true;
    }
    const int m = modrm();
    const int row = (m >> 3) & 7;
    const int i = m & 7;
    enum Shape { None, St0Sti, StiSt0, Sti, Plain };
    const char* name = nullptr;
    Shape shape = None;
    switch (esc) {
    case 0: {
        static const char* const names[8] = {"fadd", "fmul", "fcom", "fcomp", "fsub", "fsubr", "fdiv", "fdivr"};
        name = names[row];
        shape = (row == 2 || row == 3) ? Sti : St0Sti;
        break;
    }
    case 1:
        switch (row) {
        case 0: name = "fld"; shape = Sti; break;
        case 1: name = "fxch"; shape = Sti; break;
        case 2: if (i == 0) name = "fnop", shape = Plain; break;
        case 3: return fail(Fallback::AliasEncoding), false;
        case 4: {
            static const char* const names[8] = {"fchs", "fabs", nullptr, nullptr, "ftst", "fxam", nullptr, nullptr};
            name = names[i];
            shape = Plain;
            break;
        }
        case 5: {
            static const char* const names[8] = {"fld1", "fldl2t", "fldl2e", "fldpi", "fldlg2", "fldln2", "fldz", nullptr};
            name = names[i];
            shape = Plain;
            break;
        }
        case 6: {
            static const char* const names[8] = {"f2xm1", "fyl2x", "fptan", "fpatan", "fxtract", "fprem1", "fdecstp", "fincstp"};
            name = names[i];
            shape = Plain;
            if (i == 5) need(L::I386);
            break;
        }
        default: {
            static const char* const names[8] = {"fprem", "fyl2xp1", "fsqrt", "fsincos", "frndint", "fscale", "fsin", "fcos"};
            name = names[i];
            shape = Plain;
            if (i == 3 || i >= 6) need(L::I386);
            break;
        }
        }
        break;
    case 2:
        if (row < 4) {
            static const char* const names[4] = {"fcmovb", "fcmove", "fcmovbe", "fcmovu"};
            name = names[row];
            shape = St0Sti;
            need(L::I686);
        } else if (m == 0xE9) {
            name = "fucompp";
            shape = Plain;
            need(L::I386);
        }
        break;
    case 3:
        if (row < 4) {
            static const char* const names[4] = {"fcmovnb", "fcmovne", "fcmovnbe", "fcmovnu"};
            name = names[row];
            shape = St0Sti;
            need(L::I686);
        } else if (row == 4) {
            static const char* const names[8] = {"fneni", "fndisi", "fnclex", "fninit", "fsetpm", nullptr, nullptr, nullptr};
            name = names[i];
            shape = Plain;
            if (i == 4) need(L::I286);
        } else if (row == 5 || row == 6) {
            name = row == 5 ? "fucomi" : "fcomi";
            shape = St0Sti;
            need(L::I686);
        }
        break;
    case 4: {
        static const char* const names[8] = {"fadd", "fmul", nullptr, nullptr, "fsubr", "fsub", "fdivr", "fdiv"};
        if (row == 2 || row == 3) return fail(Fallback::AliasEncoding), false;
        name = names[row];
        shape = StiSt0;
        break;
    }
    case 5:
        switch (row) {
        case 0: name = "ffree"; shape = Sti; break;
        case 1: return fail(Fallback::AliasEncoding), false;
        case 2: name = "fst"; shape = Sti; break;
        case 3: name = "fstp"; shape = Sti; break;
        case 4: name = "fucom"; shape = Sti; need(L::I386); break;
        case 5: name = "fucomp"; shape = Sti; need(L::I386); break;
        default: break;
        }
        break;
    case 6: {
        static const char* const names[8] = {"faddp", "fmulp", nullptr, nullptr, "fsubrp", "fsubp", "fdivrp", "fdivp"};
        if (row == 2) return fail(Fallback::AliasEncoding), false;
        if (row == 3) {
            if (i == 1) name = "fcompp", shape = Plain;
            break;
        }
        name = names[row];
        shape = StiSt0;
        break;
    }
    default:
        switch (row) {
        case 0: name = "ffreep"; shape = Sti; need(L::I286); break;
        case 1: case 2: case 3: return fail(Fallback::AliasEncoding), false;
        case 4: if (i == 0) name = "fnstsw", shape = Plain, need(L::I286); break;
        case 5: name = "fucomip"; shape = St0Sti; need(L::I686); break;
        case 6: name = "fcomip"; shape = St0Sti; need(L::I686); break;
        default: break;
        }
        break;
    }
    if (name == nullptr || shape == None) return fail(Fallback::Undefined), false;
    mnemonic(name);
    switch (shape) {
    // "fadd st0, st0" is ambiguous to NASM (D8 C0 or DC C0): D8 takes the
    // one-operand form, DC the "to" form; DE's pop forms are unambiguous.
    case St0Sti:
        if (i == 0 && esc == 0) out_.put("st0");
        else out_.put("st0, "), out_.put(fpuRegisters[i]);
        break;
    case StiSt0:
        if (i == 0) out_.put(esc == 4 ? "to st0" : "st0");
        else out_.put(fpuRegisters[i]), out_.put(", st0");
        break;
    case Sti: out_.put(fpuRegisters[i]); break;
    default:
        if (m == 0xE0 && esc == 7) out_.put("ax");
        break;
    }
    return true;
}

// MMX and SSE after 0F: NASM writes a segment prefix, then 67, then the
// mandatory 66, F3 or F2 next to the opcode; other prefixes make data.
bool Writer::simd() {
    const int key = simdKey();
    const SimdForm& form = simdForms[static_cast<std::size_t>(key - 0x100)];
    const std::size_t count = insn_.prefixes.count;
    for (std::size_t i = 0; i < count; ++i)
        if (bytes_[i] == 0xF0) return fail(Fallback::StrayPrefix), false;  // none of these takes lock
    std::size_t k = 0;
    if (k < count && segmentOf(bytes_[k]) >= 0) segment_ = segmentOf(bytes_[k++]);
    if (k < count && bytes_[k] == 0x67) {
        addr32_ = true;
        ++k;
    }
    int column = 0;
    if (k < count) {
        switch (bytes_[k++]) {
        case 0x66: column = 1; break;
        case 0xF3: column = 2; break;
        case 0xF2: column = 3; break;
        default: return fail(Fallback::PrefixOrder), false;
        }
    }
    if (k != count) return fail(Fallback::PrefixOrder), false;
    const L level = form.columns[column];
    if (level == None || insn_.intelName == nullptr) return fail(Fallback::Unsupported), false;
    need(level);
    if (addr32_) need(L::I386);
    if ((form.flags & StoreForm) && !memoryForm() && insn_.operandCount >= 2 &&
        op(0).kind == OperandKind::Register && op(1).kind == OperandKind::Register && op(0).reg.cls == op(1).reg.cls)
        return fail(Fallback::DirectionBit), false;
    // movq2dq and movdq2q (F3 and F2 0F D6) have register operands only.
    if (((form.flags & RegisterOnly) || (key == 0x1D6 && column >= 2)) && memoryForm())
        return fail(Fallback::Unsupported), false;
    // pextrw to a register: NASM writes 66 0F C5.
    if (key == 0x315 && !memoryForm()) return fail(Fallback::ShorterForm), false;
    mnemonic(insn_.intelName);
    int written = 0;
    for (int i = 0; i < insn_.operandCount; ++i) {
        // maskmovq's and maskmovdqu's implicit [di] is not written.
        if (op(i).kind == OperandKind::Memory && !memoryForm()) continue;
        if (written++ > 0) comma();
        // A general register is written as its 32-bit name, the one NASM
        // takes for each of these (pinsrb refuses ax).
        if (op(i).kind == OperandKind::Register && op(i).reg.cls == RegisterClass::Gpr16)
            reg(Register{RegisterClass::Gpr32, op(i).reg.number});
        else
            operand(i);
    }
    return true;
}

Result Writer::run(CpuMode cpu) {
    if (insn_.status == DecodeStatus::Truncated) return fail(Fallback::Truncated);
    if (insn_.status != DecodeStatus::Ok || insn_.length == 0) return fail(Fallback::Undefined);
    if (insn_.vex != 0) return fail(Fallback::Unsupported);
    for (int i = 0; i < insn_.operandCount && i < maxOperands; ++i)
        if (insn_.operands[i].kind == OperandKind::Invalid) return fail(Fallback::Undefined);

    const std::size_t count = insn_.prefixes.count;
    if (count + 1 > insn_.length) return fail(Fallback::Undefined);
    bool ok;
    if (hasSimdForm(simdKey())) {
        ok = simd();
    } else {
        // Prefixes: in NASM's order (F2/F3, F0, segment, 66, 67), each once; or
        // 67 66 first (the a32o32 macro) and the rest in NASM's order.
        std::size_t k = 0;
        // A segment prefix in front of 67 66 goes into the macro's name.
        const bool segmentFirst = count >= 3 && prefixRank(bytes_[0]) == RankSegment && isPrefixByte(bytes_[0]) &&
                                  bytes_[1] == 0x67 && bytes_[2] == 0x66;
        if (segmentFirst || (count >= 2 && bytes_[0] == 0x67 && bytes_[1] == 0x66)) {
            if (cpu == CpuMode::V30MZ) return fail(Fallback::AboveCpu);
            wide_ = true;
            os_ = addr32_ = true;
            k = 2;
            if (segmentFirst) {
                macroSegment_ = segmentOf(bytes_[0]);
                k = 3;
            }
        }
        int lastRank = -1;
        for (; k < count; ++k) {
            const std::uint8_t b = bytes_[k];
            if (!isPrefixByte(b)) return fail(Fallback::Unsupported);
            const int rank = prefixRank(b);
            if (rank <= lastRank || (wide_ && rank >= RankOperandSize) || (macroSegment_ >= 0 && rank == RankSegment))
                return fail(Fallback::PrefixOrder);
            lastRank = rank;
            switch (b) {
            case 0xF0: lock_ = true; break;
            case 0xF2: case 0xF3: rep_ = b; break;
            case 0x66: os_ = true; break;
            case 0x67: addr32_ = true; break;
            default: segment_ = segmentOf(b); break;
            }
        }
        if (os_ || addr32_) need(L::I386);
        if (wide_) need(L::I386);

        ok = insn_.opcode >= 0x100 ? twoByte() : oneByte();
    }
    if (!ok) return Result{fallback_, level_, 0, 0};
    if (fallback_ != Fallback::None) return Result{fallback_, level_, 0, 0};

    // A lock prefix the instruction cannot take is data (NASM warns); a
    // repeat, segment, 66 or 67 prefix without effect is written as a word in
    // front ("rep add ax, bx", "gs pop di", "o32 clc"), which NASM takes as
    // such.
    if (lock_ && !(lockable_ && memoryForm())) return fail(Fallback::StrayPrefix);
    const bool strayRepeat = rep_ != 0 && !usedRep_;
    if (strayRepeat && !repeatWordAllowed()) return fail(Fallback::StrayPrefix);
    char words[24] = {};
    std::size_t wordLength = 0;
    auto addWord = [&](const char* w) {
        while (*w) words[wordLength++] = *w++;
        words[wordLength++] = ' ';
    };
    if (strayRepeat) addWord(rep_ == 0xF3 ? "rep" : "repne");
    if (segment_ >= 0 && !usedSegment_) addWord(segments[segment_]);
    if (!wide_ && os_ && !usedOs_) addWord("o32");
    if (!wide_ && addr32_ && !usedAs_) addWord("a32");
    if (wordLength > 0) {
        if (out_.p + wordLength >= out_.end) return fail(Fallback::Unsupported);
        char* at = out_.p - (out_.p - textStart_);
        at += prefixWordsAt_;
        std::memmove(at + wordLength, at, static_cast<std::size_t>(out_.p - at));
        std::memcpy(at, words, wordLength);
        out_.p += wordLength;
    }
    if (out_.cut) return fail(Fallback::Unsupported);
    if (cpu == CpuMode::V30MZ && level_ > L::I186) return fail(Fallback::AboveCpu);

    return Result{Fallback::None, level_, wide_ ? 1 + (macroSegment_ + 1) : 0, 0};
}

}  // namespace

// The macros for instructions whose prefixes end in 67 66 (NASM writes 66
// 67): the prefix bytes, then the instruction assembled as 32-bit code, where
// 32-bit operands and addresses need no prefix.
const char* wideMacroDefinition(int macro) {
    static const char* const definitions[7] = {
        "; a32o32 INSTRUCTION: the prefixes 67 66 in this order, then INSTRUCTION\n"
        "%macro a32o32 1+\n"
        "    db 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
        "; es_a32o32 INSTRUCTION: the prefixes 26 67 66 in this order, then INSTRUCTION\n"
        "%macro es_a32o32 1+\n"
        "    db 0x26, 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
        "; cs_a32o32 INSTRUCTION: the prefixes 2E 67 66 in this order, then INSTRUCTION\n"
        "%macro cs_a32o32 1+\n"
        "    db 0x2e, 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
        "; ss_a32o32 INSTRUCTION: the prefixes 36 67 66 in this order, then INSTRUCTION\n"
        "%macro ss_a32o32 1+\n"
        "    db 0x36, 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
        "; ds_a32o32 INSTRUCTION: the prefixes 3E 67 66 in this order, then INSTRUCTION\n"
        "%macro ds_a32o32 1+\n"
        "    db 0x3e, 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
        "; fs_a32o32 INSTRUCTION: the prefixes 64 67 66 in this order, then INSTRUCTION\n"
        "%macro fs_a32o32 1+\n"
        "    db 0x64, 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
        "; gs_a32o32 INSTRUCTION: the prefixes 65 67 66 in this order, then INSTRUCTION\n"
        "%macro gs_a32o32 1+\n"
        "    db 0x65, 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
    };
    return macro >= 1 && macro <= 7 ? definitions[macro - 1] : "";
}

const char* cpuLevelName(CpuLevel level) {
    switch (level) {
    case CpuLevel::I8086: return "8086";
    case CpuLevel::I186: return "186";
    case CpuLevel::I286: return "286";
    case CpuLevel::I386: return "386";
    case CpuLevel::I486: return "486";
    case CpuLevel::I586: return "586";
    case CpuLevel::I686: return "686";
    case CpuLevel::Katmai: return "katmai";
    case CpuLevel::Willamette: return "willamette";
    case CpuLevel::Prescott: return "prescott";
    case CpuLevel::Nehalem: return "nehalem";
    }
    return "nehalem";
}

const char* fallbackName(Fallback cause) {
    switch (cause) {
    case Fallback::None: return "none";
    case Fallback::Undefined: return "undefined encoding";
    case Fallback::Truncated: return "cut off by the end of the range";
    case Fallback::Unsupported: return "no NASM form";
    case Fallback::PrefixOrder: return "repeated or reordered prefixes";
    case Fallback::StrayPrefix: return "prefix without effect";
    case Fallback::DirectionBit: return "register form with the other direction bit";
    case Fallback::ShorterForm: return "NASM picks a shorter form";
    case Fallback::AliasEncoding: return "alias encoding";
    case Fallback::AddressForm: return "address form NASM encodes otherwise";
    case Fallback::AboveCpu: return "above the selected CPU";
    case Fallback::Count: break;
    }
    return "?";
}

Result Formatter::format(const Instruction& insn, const std::uint8_t* bytes, std::uint64_t address, char* text,
                         std::size_t capacity) const {
    if (capacity == 0) return Result{Fallback::Unsupported, CpuLevel::I8086, false, 0};
    Out out{text, text + capacity - 1};
    Writer writer(insn, bytes, address, out, resolver_, context_);
    Result result = writer.run(cpu_);
    if (result.fallback != Fallback::None) {
        text[0] = '\0';
        result.length = 0;
        return result;
    }
    // Drop the blank after an operand-less mnemonic.
    while (out.p > text && out.p[-1] == ' ') --out.p;
    *out.p = '\0';
    result.length = static_cast<std::size_t>(out.p - text);
    return result;
}

}  // namespace morvanto::nasm
