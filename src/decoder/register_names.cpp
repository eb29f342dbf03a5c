// Register names of the two syntaxes.
#include "decoder/decoder_internal.h"

namespace morvanto {
namespace {

// Each table is indexed by the 3-bit register field of ModRM or SIB.
constexpr const char* intel16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
// Numbers 4 to 7 are the high bytes ah to bh.
constexpr const char* intel8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
constexpr const char* intel32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
constexpr const char* intel64[8] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"};
// Entries 6 and 7 exist so that an override masked to 3 bits still finds a name.
constexpr const char* intelSegments[8] = {"es", "cs", "ss", "ds", "fs", "gs", "??", "??"};
// Indexed by ModRM rm; "bp" at rm 6 is used only when a displacement follows.
constexpr const char* intelBaseIndex16[8] = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};
constexpr const char* intelVector[2] = {"xmm", "ymm"};

constexpr const char* att16[8] = {"%ax", "%cx", "%dx", "%bx", "%sp", "%bp", "%si", "%di"};
constexpr const char* att8[8] = {"%al", "%cl", "%dl", "%bl", "%ah", "%ch", "%dh", "%bh"};
constexpr const char* att32[8] = {"%eax", "%ecx", "%edx", "%ebx", "%esp", "%ebp", "%esi", "%edi"};
constexpr const char* att64[8] = {"%rax", "%rcx", "%rdx", "%rbx", "%rsp", "%rbp", "%rsi", "%rdi"};
constexpr const char* attSegments[8] = {"%es", "%cs", "%ss", "%ds", "%fs", "%gs", "%??", "%??"};
// Comma-separated, so the memory writer can close them as "(%bx,%si,1)".
constexpr const char* attBaseIndex16[8] = {"%bx,%si", "%bx,%di", "%bp,%si", "%bp,%di",
                                           "%si",     "%di",     "%bp",     "%bx"};
constexpr const char* attVector[2] = {"%xmm", "%ymm"};

}  // namespace

// Initialised by position, so both sets list their tables in the same order.
const RegisterNameSet intelNames = {intel16,       intel8,           intel32,    intel64,
                                    intelSegments, intelBaseIndex16, intelVector};
const RegisterNameSet attNames = {att16, att8, att32, att64, attSegments, attBaseIndex16, attVector};

}  // namespace morvanto
