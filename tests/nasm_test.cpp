// The NASM formatter and the --nasm/--verify run: a table of encodings with
// the text each must get (or why it must be data), and round trips through
// nasm of the table, of pseudo-random bytes and of the verification's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "formatters/nasm_formatter.h"
#include "morvanto/decoder.h"
#include "program_runner.h"

namespace {

using morvanto::CpuMode;
using morvanto::Decoder;
using morvanto::Instruction;
using morvanto::nasm::Fallback;
using morvanto::nasm::Formatter;
using namespace morvanto::test;

// One row of the encoding table: the bytes of exactly one instruction, and either the NASM text
// the formatter must produce at address 0x100 or, when the text is null, the reason it must write
// those bytes as data.
struct Case {
    // Hex byte pairs separated by single spaces, parsed by bytesOf; the decoded length must cover
    // every one of them.
    const char* hex;       // the encoding
    // Compared verbatim with the formatter's output, so spacing, letter case and the width of each
    // hex number all matter.
    const char* text;      // NASM text, or nullptr for data
    // Read only when text is null; rows with text leave it at None, which is also the result the
    // formatter must report for them.
    Fallback fallback = Fallback::None;
};

// Turns a hex string such as "01 d8" into the raw bytes 0x01 0xd8, held in a std::string so that
// rows can be concatenated and compared as Bytes. Each byte must be written as exactly two hex
// digits, and spaces are skipped one at a time.
std::string bytesOf(const char* hex) {
    std::string out;
    // The loop advances by hand: one character for a space, two for a byte.
    for (const char* p = hex; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // Each byte is parsed from a two-character copy, so strtoul cannot run on into the next
        // pair; the value fits in a byte and is narrowed to char.
        out.push_back(static_cast<char>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        p += 2;
    }
    // An empty hex string gives an empty result.
    return out;
}

// Every specifier the formatter writes and every reason for data, with an
// encoding that needs it. Addresses count from org 0x100.
const std::vector<Case>& cases() {
    // Built once, on the first call, and shared by every test below; the round-trip tests
    // concatenate the rows in this order, and the level test groups them by the cpu level the
    // formatter claims.
    static const std::vector<Case> table = {
        // Register-to-register forms: NASM writes the r/m-first opcode.
        {"01 d8", "add ax, bx"},
        {"03 c3", nullptr, Fallback::DirectionBit},
        {"03 07", "add ax, [bx]"},
        {"8b c3", nullptr, Fallback::DirectionBit},
        {"84 c3", "test bl, al"},
        {"86 d9", "xchg bl, cl"},  // NASM puts its first register in the reg field
        {"87 d9", "xchg bx, cx"},
        {"87 c3", nullptr, Fallback::ShorterForm},  // xchg with ax is 93
        {"0f af c3", "imul ax, bx"},
        // 486 and Pentium forms: NASM takes cmpxchg only from cpu 586 on.
        {"0f b1 fa", "cmpxchg dx, di"},
        {"0f b0 07", "cmpxchg [bx], al"},
        {"0f c1 fa", "xadd dx, di"},
        // Immediates: accumulator forms, sign-extended bytes, strict sizes.
        {"05 05 00", "add ax, strict word 0x0005"},
        {"05 80 00", "add ax, 0x0080"},
        {"66 05 05 00 00 00", "add eax, strict dword 0x00000005"},
        {"81 c3 05 00", "add bx, strict word 0x0005"},
        {"81 c3 34 12", "add bx, 0x1234"},
        {"81 c0 34 12", nullptr, Fallback::ShorterForm},  // 05 iw
        {"80 c0 05", nullptr, Fallback::ShorterForm},     // 04 ib
        {"80 c3 05", "add bl, 0x05"},
        {"83 c0 fb", "add ax, byte -0x05"},
        {"83 07 7f", "add word [bx], byte +0x7f"},
        {"82 c3 05", nullptr, Fallback::AliasEncoding},
        {"68 05 00", "push strict word 0x0005"},
        {"68 34 12", "push 0x1234"},
        {"6a ff", "push byte -0x01"},
        {"66 6a ff", "push dword -0x01"},
        {"6b c3 80", "imul ax, bx, -0x80"},
        {"69 c3 05 00", "imul ax, bx, strict word 0x0005"},
        {"c1 e0 01", "shl ax, byte 0x01"},
        {"d1 e0", "shl ax, 1"},
        {"d3 37", nullptr, Fallback::AliasEncoding},  // /6
        {"f6 c8 05", nullptr, Fallback::AliasEncoding},  // test /1
        {"f7 c0 05 00", nullptr, Fallback::ShorterForm},  // a9 iw
        {"f6 c3 05", "test bl, 0x05"},
        {"c6 c0 05", nullptr, Fallback::ShorterForm},  // b0 ib
        {"c7 07 05 00", "mov word [bx], 0x0005"},
        {"ff c0", nullptr, Fallback::ShorterForm},  // inc ax is 40
        {"fe c0", "inc al"},
        {"8f c0", nullptr, Fallback::ShorterForm},
        {"8f 0f", nullptr, Fallback::AliasEncoding},  // reg bits 1
        {"0f 94 c8", nullptr, Fallback::AliasEncoding},  // setz with reg bits 1
        {"0f 94 07", "setz byte [bx]"},
        // Addresses: displacements NASM would shorten or leave out.
        {"8b 47 00", "mov ax, [byte bx+0x00]"},
        {"8b 46 00", "mov ax, [bp]"},
        {"8b 46 fe", "mov ax, [bp-0x02]"},
        {"8b 87 05 00", "mov ax, [word bx+0x05]"},
        {"8b 87 fe ff", "mov ax, [word bx-0x02]"},
        {"8b 87 00 90", "mov ax, [bx-0x7000]"},
        {"8b 1e 34 12", "mov bx, [0x1234]"},
        {"8b 06 34 12", nullptr, Fallback::ShorterForm},  // a1
        {"a1 34 12", "mov ax, [0x1234]"},
        {"26 a1 34 12", "mov ax, [es:0x1234]"},
        {"3e 8b 07", "mov ax, [ds:bx]"},
        {"67 8b 00", "mov ax, [eax]"},
        {"67 8b 04 24", "mov ax, [esp]"},
        {"67 8b 45 00", "mov ax, [ebp]"},
        {"67 8b 40 00", "mov ax, [byte eax+0x00]"},
        {"67 8b 80 05 00 00 00", "mov ax, [dword eax+0x05]"},
        {"67 8b 1d 34 12 00 00", "mov bx, [dword 0x00001234]"},
        {"67 8b 04 45 10 00 00 00", "mov ax, [nosplit eax*2+0x00000010]"},
        {"67 8b 44 6c 04", "mov ax, [esp+ebp*2+0x04]"},
        {"67 8b 04 20", nullptr, Fallback::AddressForm},  // SIB without index, base eax
        {"67 8b 04 25 10 00 00 00", nullptr, Fallback::AddressForm},
        // Branches: sizes fixed by short, near and dword.
        {"eb fe", "jmp short 0x0100"},
        {"e9 fd ff", "jmp near 0x0100"},
        {"74 02", "jz short 0x0104"},
        {"0f 84 00 00", "jz near 0x0104"},
        {"66 0f 84 00 00 00 00", nullptr, Fallback::Unsupported},
        {"e8 00 00", "call 0x0103"},
        {"66 e8 00 00 00 00", "call dword 0x0106"},
        {"e2 fe", "loop 0x0100"},
        {"67 e2 fd", "a32 loop 0x0100"},
        {"67 e3 fd", "jecxz 0x0100"},
        {"ea 00 00 00 f0", "jmp 0xf000:0x0000"},
        {"66 9a 78 56 34 12 00 f0", "call dword 0xf000:0x12345678"},
        {"ff 1f", "call far [bx]"},
        {"2e 74 00", "cs jz short 0x0103"},
        // Prefixes: NASM's order F0/F2/F3, segment, 66, 67.
        {"f0 26 01 07", "lock add [es:bx], ax"},
        {"26 f0 01 07", nullptr, Fallback::PrefixOrder},
        {"66 26 8b 07", nullptr, Fallback::PrefixOrder},
        {"26 26 8b 07", nullptr, Fallback::PrefixOrder},
        {"f0 8b 07", nullptr, Fallback::StrayPrefix},
        {"f3 01 d8", "rep add ax, bx"},  // a repeat prefix without effect is a word
        {"f2 26 01 07", "repne add [es:bx], ax"},
        {"f3 f0 01 07", "rep lock add [bx], ax"},  // NASM writes F2/F3 before F0
        {"f0 f3 01 07", nullptr, Fallback::PrefixOrder},
        {"f2 e8 00 00", nullptr, Fallback::StrayPrefix},  // NASM refuses repne (BND) on near branches
        {"f2 74 00", nullptr, Fallback::StrayPrefix},
        {"f3 74 00", "rep jz short 0x0103"},
        {"f2 eb 00", "repne jmp short 0x0103"},
        {"f3 0f af c3", "rep imul ax, bx"},
        {"f3 0f bc c3", nullptr, Fallback::StrayPrefix},  // tzcnt, not bsf
        {"f3 a5", "rep movsw"},
        {"f2 a6", "repne cmpsb"},
        {"f3 66 67 a5", "rep a32 movsd"},
        {"f3 67 66 a5", nullptr, Fallback::PrefixOrder},
        {"2e ac", "cs lodsb"},
        {"65 5f", "gs pop di"},
        {"66 f8", "o32 clc"},
        {"67 8e d8", "a32 mov ds, ax"},
        {"f3 c3", "rep ret"},
        {"f3 90", "pause"},
        {"26 f3 90", nullptr, Fallback::PrefixOrder},
        {"26 9b", nullptr, Fallback::PrefixOrder},
        {"67 66 8b 45 08", "a32o32 mov eax, [ebp+0x08]"},
        {"2e 67 66 8b 43 0e", "cs_a32o32 mov eax, [ebx+0x0e]"},
        {"67 66 f3 a5", "a32o32 rep movsd"},
        // Operand-size forms.
        {"66 60", "pushad"},
        {"66 0f b7 c3", "movzx eax, bx"},
        {"0f b7 c3", nullptr, Fallback::Unsupported},
        {"66 8c d8", "mov eax, ds"},
        {"66 0e", "o32 push cs"},
        {"0f 20 c0", "mov eax, cr0"},
        {"0f 20 00", nullptr, Fallback::AddressForm},
        // x87: ambiguous st0 pairs and the reversed subtractions.
        {"d8 c1", "fadd st0, st1"},
        {"d8 f0", "fdiv st0"},
        {"dc f8", "fdiv to st0"},
        {"dc e1", "fsubr st1, st0"},
        {"de e9", "fsubp st1, st0"},
        {"dd 07", "fld qword [bx]"},
        {"db 2f", "fld tword [bx]"},
        {"d9 3f", "fnstcw [bx]"},
        {"df e0", "fnstsw ax"},
        {"d9 d9", nullptr, Fallback::AliasEncoding},
        {"dd 0f", nullptr, Fallback::Unsupported},  // fisttp (SSE3)
        // MMX, SSE, SSE2 and SSE3 after 0F: every opcode with each of its
        // mandatory prefixes (none, 66, F3, F2).
        {"0f 10 07", "movups xmm0, [bx]"},
        {"66 0f 10 07", "movupd xmm0, [bx]"},
        {"f3 0f 10 07", "movss xmm0, [bx]"},
        {"f2 0f 10 07", "movsd xmm0, [bx]"},
        {"0f 11 07", "movups [bx], xmm0"},
        {"66 0f 11 07", "movupd [bx], xmm0"},
        {"f3 0f 11 07", "movss [bx], xmm0"},
        {"f2 0f 11 07", "movsd [bx], xmm0"},
        {"0f 12 07", "movlps xmm0, [bx]"},
        {"66 0f 12 07", "movlpd xmm0, [bx]"},
        {"f3 0f 12 07", "movsldup xmm0, [bx]"},
        {"f2 0f 12 07", "movddup xmm0, [bx]"},
        {"0f 13 07", "movlps [bx], xmm0"},
        {"66 0f 13 07", "movlpd [bx], xmm0"},
        {"0f 14 07", "unpcklps xmm0, [bx]"},
        {"66 0f 14 07", "unpcklpd xmm0, [bx]"},
        {"0f 15 07", "unpckhps xmm0, [bx]"},
        {"66 0f 15 07", "unpckhpd xmm0, [bx]"},
        {"0f 16 07", "movhps xmm0, [bx]"},
        {"66 0f 16 07", "movhpd xmm0, [bx]"},
        {"f3 0f 16 07", "movshdup xmm0, [bx]"},
        {"0f 17 07", "movhps [bx], xmm0"},
        {"66 0f 17 07", "movhpd [bx], xmm0"},
        {"0f 28 07", "movaps xmm0, [bx]"},
        {"66 0f 28 07", "movapd xmm0, [bx]"},
        {"0f 29 07", "movaps [bx], xmm0"},
        {"66 0f 29 07", "movapd [bx], xmm0"},
        {"0f 2a 07", "cvtpi2ps xmm0, [bx]"},
        {"66 0f 2a 07", "cvtpi2pd xmm0, [bx]"},
        {"f3 0f 2a 07", "cvtsi2ss xmm0, [bx]"},
        {"f2 0f 2a 07", "cvtsi2sd xmm0, [bx]"},
        {"0f 2b 07", "movntps [bx], xmm0"},
        {"66 0f 2b 07", "movntpd [bx], xmm0"},
        {"0f 2c 07", "cvttps2pi mm0, [bx]"},
        {"66 0f 2c 07", "cvttpd2pi mm0, [bx]"},
        {"f3 0f 2c 07", "cvttss2si eax, [bx]"},
        {"f2 0f 2c 07", "cvttsd2si eax, [bx]"},
        {"0f 2d 07", "cvtps2pi mm0, [bx]"},
        {"66 0f 2d 07", "cvtpd2pi mm0, [bx]"},
        {"f3 0f 2d 07", "cvtss2si eax, [bx]"},
        {"f2 0f 2d 07", "cvtsd2si eax, [bx]"},
        {"0f 2e 07", "ucomiss xmm0, [bx]"},
        {"66 0f 2e 07", "ucomisd xmm0, [bx]"},
        {"0f 2f 07", "comiss xmm0, [bx]"},
        {"66 0f 2f 07", "comisd xmm0, [bx]"},
        {"0f 50 c1", "movmskps eax, xmm1"},
        {"66 0f 50 c1", "movmskpd eax, xmm1"},
        {"0f 51 07", "sqrtps xmm0, [bx]"},
        {"66 0f 51 07", "sqrtpd xmm0, [bx]"},
        {"f3 0f 51 07", "sqrtss xmm0, [bx]"},
        {"f2 0f 51 07", "sqrtsd xmm0, [bx]"},
        {"0f 52 07", "rsqrtps xmm0, [bx]"},
        {"f3 0f 52 07", "rsqrtss xmm0, [bx]"},
        {"0f 53 07", "rcpps xmm0, [bx]"},
        {"f3 0f 53 07", "rcpss xmm0, [bx]"},
        {"0f 54 07", "andps xmm0, [bx]"},
        {"66 0f 54 07", "andpd xmm0, [bx]"},
        {"0f 55 07", "andnps xmm0, [bx]"},
        {"66 0f 55 07", "andnpd xmm0, [bx]"},
        {"0f 56 07", "orps xmm0, [bx]"},
        {"66 0f 56 07", "orpd xmm0, [bx]"},
        {"0f 57 07", "xorps xmm0, [bx]"},
        {"66 0f 57 07", "xorpd xmm0, [bx]"},
        {"0f 58 07", "addps xmm0, [bx]"},
        {"66 0f 58 07", "addpd xmm0, [bx]"},
        {"f3 0f 58 07", "addss xmm0, [bx]"},
        {"f2 0f 58 07", "addsd xmm0, [bx]"},
        {"0f 59 07", "mulps xmm0, [bx]"},
        {"66 0f 59 07", "mulpd xmm0, [bx]"},
        {"f3 0f 59 07", "mulss xmm0, [bx]"},
        {"f2 0f 59 07", "mulsd xmm0, [bx]"},
        {"0f 5a 07", "cvtps2pd xmm0, [bx]"},
        {"66 0f 5a 07", "cvtpd2ps xmm0, [bx]"},
        {"f3 0f 5a 07", "cvtss2sd xmm0, [bx]"},
        {"f2 0f 5a 07", "cvtsd2ss xmm0, [bx]"},
        {"0f 5b 07", "cvtdq2ps xmm0, [bx]"},
        {"66 0f 5b 07", "cvtps2dq xmm0, [bx]"},
        {"f3 0f 5b 07", "cvttps2dq xmm0, [bx]"},
        {"0f 5c 07", "subps xmm0, [bx]"},
        {"66 0f 5c 07", "subpd xmm0, [bx]"},
        {"f3 0f 5c 07", "subss xmm0, [bx]"},
        {"f2 0f 5c 07", "subsd xmm0, [bx]"},
        {"0f 5d 07", "minps xmm0, [bx]"},
        {"66 0f 5d 07", "minpd xmm0, [bx]"},
        {"f3 0f 5d 07", "minss xmm0, [bx]"},
        {"f2 0f 5d 07", "minsd xmm0, [bx]"},
        {"0f 5e 07", "divps xmm0, [bx]"},
        {"66 0f 5e 07", "divpd xmm0, [bx]"},
        {"f3 0f 5e 07", "divss xmm0, [bx]"},
        {"f2 0f 5e 07", "divsd xmm0, [bx]"},
        {"0f 5f 07", "maxps xmm0, [bx]"},
        {"66 0f 5f 07", "maxpd xmm0, [bx]"},
        {"f3 0f 5f 07", "maxss xmm0, [bx]"},
        {"f2 0f 5f 07", "maxsd xmm0, [bx]"},
        {"0f 60 07", "punpcklbw mm0, [bx]"},
        {"66 0f 60 07", "punpcklbw xmm0, [bx]"},
        {"0f 61 07", "punpcklwd mm0, [bx]"},
        {"66 0f 61 07", "punpcklwd xmm0, [bx]"},
        {"0f 62 07", "punpckldq mm0, [bx]"},
        {"66 0f 62 07", "punpckldq xmm0, [bx]"},
        {"0f 63 07", "packsswb mm0, [bx]"},
        {"66 0f 63 07", "packsswb xmm0, [bx]"},
        {"0f 64 07", "pcmpgtb mm0, [bx]"},
        {"66 0f 64 07", "pcmpgtb xmm0, [bx]"},
        {"0f 65 07", "pcmpgtw mm0, [bx]"},
        {"66 0f 65 07", "pcmpgtw xmm0, [bx]"},
        {"0f 66 07", "pcmpgtd mm0, [bx]"},
        {"66 0f 66 07", "pcmpgtd xmm0, [bx]"},
        {"0f 67 07", "packuswb mm0, [bx]"},
        {"66 0f 67 07", "packuswb xmm0, [bx]"},
        {"0f 68 07", "punpckhbw mm0, [bx]"},
        {"66 0f 68 07", "punpckhbw xmm0, [bx]"},
        {"0f 69 07", "punpckhwd mm0, [bx]"},
        {"66 0f 69 07", "punpckhwd xmm0, [bx]"},
        {"0f 6a 07", "punpckhdq mm0, [bx]"},
        {"66 0f 6a 07", "punpckhdq xmm0, [bx]"},
        {"0f 6b 07", "packssdw mm0, [bx]"},
        {"66 0f 6b 07", "packssdw xmm0, [bx]"},
        {"66 0f 6c 07", "punpcklqdq xmm0, [bx]"},
        {"66 0f 6d 07", "punpckhqdq xmm0, [bx]"},
        {"0f 6e 07", "movd mm0, [bx]"},
        {"66 0f 6e 07", "movd xmm0, [bx]"},
        {"0f 6f 07", "movq mm0, [bx]"},
        {"66 0f 6f 07", "movdqa xmm0, [bx]"},
        {"f3 0f 6f 07", "movdqu xmm0, [bx]"},
        {"0f 70 07 05", "pshufw mm0, [bx], 0x05"},
        {"66 0f 70 07 05", "pshufd xmm0, [bx], 0x05"},
        {"f3 0f 70 07 05", "pshufhw xmm0, [bx], 0x05"},
        {"f2 0f 70 07 05", "pshuflw xmm0, [bx], 0x05"},
        {"0f 71 d0 05", "psrlw mm0, 0x05"},
        {"66 0f 71 d0 05", "psrlw xmm0, 0x05"},
        {"0f 72 d0 05", "psrld mm0, 0x05"},
        {"66 0f 72 d0 05", "psrld xmm0, 0x05"},
        {"0f 73 d0 05", "psrlq mm0, 0x05"},
        {"66 0f 73 d8 05", "psrldq xmm0, 0x05"},
        {"0f 74 07", "pcmpeqb mm0, [bx]"},
        {"66 0f 74 07", "pcmpeqb xmm0, [bx]"},
        {"0f 75 07", "pcmpeqw mm0, [bx]"},
        {"66 0f 75 07", "pcmpeqw xmm0, [bx]"},
        {"0f 76 07", "pcmpeqd mm0, [bx]"},
        {"66 0f 76 07", "pcmpeqd xmm0, [bx]"},
        {"0f 77", "emms"},
        {"66 0f 7c 07", "haddpd xmm0, [bx]"},
        {"f2 0f 7c 07", "haddps xmm0, [bx]"},
        {"66 0f 7d 07", "hsubpd xmm0, [bx]"},
        {"f2 0f 7d 07", "hsubps xmm0, [bx]"},
        {"0f 7e 07", "movd [bx], mm0"},
        {"66 0f 7e 07", "movd [bx], xmm0"},
        {"f3 0f 7e 07", "movq xmm0, [bx]"},
        {"0f 7f 07", "movq [bx], mm0"},
        {"66 0f 7f 07", "movdqa [bx], xmm0"},
        {"f3 0f 7f 07", "movdqu [bx], xmm0"},
        {"0f c2 07 05", "cmpps xmm0, [bx], 0x05"},
        {"66 0f c2 07 05", "cmppd xmm0, [bx], 0x05"},
        {"f3 0f c2 07 05", "cmpss xmm0, [bx], 0x05"},
        {"f2 0f c2 07 05", "cmpsd xmm0, [bx], 0x05"},
        {"0f c3 07", "movnti [bx], eax"},
        {"0f c4 07 05", "pinsrw mm0, [bx], 0x05"},
        {"66 0f c4 07 05", "pinsrw xmm0, [bx], 0x05"},
        {"0f c5 c1 05", "pextrw eax, mm1, 0x05"},
        {"66 0f c5 c1 05", "pextrw eax, xmm1, 0x05"},
        {"0f c6 07 05", "shufps xmm0, [bx], 0x05"},
        {"66 0f c6 07 05", "shufpd xmm0, [bx], 0x05"},
        {"66 0f d0 07", "addsubpd xmm0, [bx]"},
        {"f2 0f d0 07", "addsubps xmm0, [bx]"},
        {"0f d1 07", "psrlw mm0, [bx]"},
        {"66 0f d1 07", "psrlw xmm0, [bx]"},
        {"0f d2 07", "psrld mm0, [bx]"},
        {"66 0f d2 07", "psrld xmm0, [bx]"},
        {"0f d3 07", "psrlq mm0, [bx]"},
        {"66 0f d3 07", "psrlq xmm0, [bx]"},
        {"0f d4 07", "paddq mm0, [bx]"},
        {"66 0f d4 07", "paddq xmm0, [bx]"},
        {"0f d5 07", "pmullw mm0, [bx]"},
        {"66 0f d5 07", "pmullw xmm0, [bx]"},
        {"66 0f d6 07", "movq [bx], xmm0"},
        {"f3 0f d6 c1", "movq2dq xmm0, mm1"},
        {"f2 0f d6 c1", "movdq2q mm0, xmm1"},
        {"0f d7 c1", "pmovmskb eax, mm1"},
        {"66 0f d7 c1", "pmovmskb eax, xmm1"},
        {"0f d8 07", "psubusb mm0, [bx]"},
        {"66 0f d8 07", "psubusb xmm0, [bx]"},
        {"0f d9 07", "psubusw mm0, [bx]"},
        {"66 0f d9 07", "psubusw xmm0, [bx]"},
        {"0f da 07", "pminub mm0, [bx]"},
        {"66 0f da 07", "pminub xmm0, [bx]"},
        {"0f db 07", "pand mm0, [bx]"},
        {"66 0f db 07", "pand xmm0, [bx]"},
        {"0f dc 07", "paddusb mm0, [bx]"},
        {"66 0f dc 07", "paddusb xmm0, [bx]"},
        {"0f dd 07", "paddusw mm0, [bx]"},
        {"66 0f dd 07", "paddusw xmm0, [bx]"},
        {"0f de 07", "pmaxub mm0, [bx]"},
        {"66 0f de 07", "pmaxub xmm0, [bx]"},
        {"0f df 07", "pandn mm0, [bx]"},
        {"66 0f df 07", "pandn xmm0, [bx]"},
        {"0f e0 07", "pavgb mm0, [bx]"},
        {"66 0f e0 07", "pavgb xmm0, [bx]"},
        {"0f e1 07", "psraw mm0, [bx]"},
        {"66 0f e1 07", "psraw xmm0, [bx]"},
        {"0f e2 07", "psrad mm0, [bx]"},
        {"66 0f e2 07", "psrad xmm0, [bx]"},
        {"0f e3 07", "pavgw mm0, [bx]"},
        {"66 0f e3 07", "pavgw xmm0, [bx]"},
        {"0f e4 07", "pmulhuw mm0, [bx]"},
        {"66 0f e4 07", "pmulhuw xmm0, [bx]"},
        {"0f e5 07", "pmulhw mm0, [bx]"},
        {"66 0f e5 07", "pmulhw xmm0, [bx]"},
        {"66 0f e6 07", "cvttpd2dq xmm0, [bx]"},
        {"f3 0f e6 07", "cvtdq2pd xmm0, [bx]"},
        {"f2 0f e6 07", "cvtpd2dq xmm0, [bx]"},
        {"0f e7 07", "movntq [bx], mm0"},
        {"66 0f e7 07", "movntdq [bx], xmm0"},
        {"0f e8 07", "psubsb mm0, [bx]"},
        {"66 0f e8 07", "psubsb xmm0, [bx]"},
        {"0f e9 07", "psubsw mm0, [bx]"},
        {"66 0f e9 07", "psubsw xmm0, [bx]"},
        {"0f ea 07", "pminsw mm0, [bx]"},
        {"66 0f ea 07", "pminsw xmm0, [bx]"},
        {"0f eb 07", "por mm0, [bx]"},
        {"66 0f eb 07", "por xmm0, [bx]"},
        {"0f ec 07", "paddsb mm0, [bx]"},
        {"66 0f ec 07", "paddsb xmm0, [bx]"},
        {"0f ed 07", "paddsw mm0, [bx]"},
        {"66 0f ed 07", "paddsw xmm0, [bx]"},
        {"0f ee 07", "pmaxsw mm0, [bx]"},
        {"66 0f ee 07", "pmaxsw xmm0, [bx]"},
        {"0f ef 07", "pxor mm0, [bx]"},
        {"66 0f ef 07", "pxor xmm0, [bx]"},
        {"f2 0f f0 07", "lddqu xmm0, [bx]"},
        {"0f f1 07", "psllw mm0, [bx]"},
        {"66 0f f1 07", "psllw xmm0, [bx]"},
        {"0f f2 07", "pslld mm0, [bx]"},
        {"66 0f f2 07", "pslld xmm0, [bx]"},
        {"0f f3 07", "psllq mm0, [bx]"},
        {"66 0f f3 07", "psllq xmm0, [bx]"},
        {"0f f4 07", "pmuludq mm0, [bx]"},
        {"66 0f f4 07", "pmuludq xmm0, [bx]"},
        {"0f f5 07", "pmaddwd mm0, [bx]"},
        {"66 0f f5 07", "pmaddwd xmm0, [bx]"},
        {"0f f6 07", "psadbw mm0, [bx]"},
        {"66 0f f6 07", "psadbw xmm0, [bx]"},
        {"0f f7 c1", "maskmovq mm0, mm1"},
        {"66 0f f7 c1", "maskmovdqu xmm0, xmm1"},
        {"0f f8 07", "psubb mm0, [bx]"},
        {"66 0f f8 07", "psubb xmm0, [bx]"},
        {"0f f9 07", "psubw mm0, [bx]"},
        {"66 0f f9 07", "psubw xmm0, [bx]"},
        {"0f fa 07", "psubd mm0, [bx]"},
        {"66 0f fa 07", "psubd xmm0, [bx]"},
        {"0f fb 07", "psubq mm0, [bx]"},
        {"66 0f fb 07", "psubq xmm0, [bx]"},
        {"0f fc 07", "paddb mm0, [bx]"},
        {"66 0f fc 07", "paddb xmm0, [bx]"},
        {"0f fd 07", "paddw mm0, [bx]"},
        {"66 0f fd 07", "paddw xmm0, [bx]"},
        {"0f fe 07", "paddd mm0, [bx]"},
        {"66 0f fe 07", "paddd xmm0, [bx]"},
        // SSSE3, SSE4.1 and SSE4.2 after 0F 38 and 0F 3A.
        {"0f 38 00 07", "pshufb mm0, [bx]"},
        {"66 0f 38 00 07", "pshufb xmm0, [bx]"},
        {"0f 38 01 07", "phaddw mm0, [bx]"},
        {"66 0f 38 01 07", "phaddw xmm0, [bx]"},
        {"0f 38 02 07", "phaddd mm0, [bx]"},
        {"66 0f 38 02 07", "phaddd xmm0, [bx]"},
        {"0f 38 03 07", "phaddsw mm0, [bx]"},
        {"66 0f 38 03 07", "phaddsw xmm0, [bx]"},
        {"0f 38 04 07", "pmaddubsw mm0, [bx]"},
        {"66 0f 38 04 07", "pmaddubsw xmm0, [bx]"},
        {"0f 38 05 07", "phsubw mm0, [bx]"},
        {"66 0f 38 05 07", "phsubw xmm0, [bx]"},
        {"0f 38 06 07", "phsubd mm0, [bx]"},
        {"66 0f 38 06 07", "phsubd xmm0, [bx]"},
        {"0f 38 07 07", "phsubsw mm0, [bx]"},
        {"66 0f 38 07 07", "phsubsw xmm0, [bx]"},
        {"0f 38 08 07", "psignb mm0, [bx]"},
        {"66 0f 38 08 07", "psignb xmm0, [bx]"},
        {"0f 38 09 07", "psignw mm0, [bx]"},
        {"66 0f 38 09 07", "psignw xmm0, [bx]"},
        {"0f 38 0a 07", "psignd mm0, [bx]"},
        {"66 0f 38 0a 07", "psignd xmm0, [bx]"},
        {"0f 38 0b 07", "pmulhrsw mm0, [bx]"},
        {"66 0f 38 0b 07", "pmulhrsw xmm0, [bx]"},
        {"66 0f 38 10 07", "pblendvb xmm0, [bx]"},
        {"66 0f 38 14 07", "blendvps xmm0, [bx]"},
        {"66 0f 38 15 07", "blendvpd xmm0, [bx]"},
        {"66 0f 38 17 07", "ptest xmm0, [bx]"},
        {"0f 38 1c 07", "pabsb mm0, [bx]"},
        {"66 0f 38 1c 07", "pabsb xmm0, [bx]"},
        {"0f 38 1d 07", "pabsw mm0, [bx]"},
        {"66 0f 38 1d 07", "pabsw xmm0, [bx]"},
        {"0f 38 1e 07", "pabsd mm0, [bx]"},
        {"66 0f 38 1e 07", "pabsd xmm0, [bx]"},
        {"66 0f 38 20 07", "pmovsxbw xmm0, [bx]"},
        {"66 0f 38 21 07", "pmovsxbd xmm0, [bx]"},
        {"66 0f 38 22 07", "pmovsxbq xmm0, [bx]"},
        {"66 0f 38 23 07", "pmovsxwd xmm0, [bx]"},
        {"66 0f 38 24 07", "pmovsxwq xmm0, [bx]"},
        {"66 0f 38 25 07", "pmovsxdq xmm0, [bx]"},
        {"66 0f 38 28 07", "pmuldq xmm0, [bx]"},
        {"66 0f 38 29 07", "pcmpeqq xmm0, [bx]"},
        {"66 0f 38 2a 07", "movntdqa xmm0, [bx]"},
        {"66 0f 38 2b 07", "packusdw xmm0, [bx]"},
        {"66 0f 38 30 07", "pmovzxbw xmm0, [bx]"},
        {"66 0f 38 31 07", "pmovzxbd xmm0, [bx]"},
        {"66 0f 38 32 07", "pmovzxbq xmm0, [bx]"},
        {"66 0f 38 33 07", "pmovzxwd xmm0, [bx]"},
        {"66 0f 38 34 07", "pmovzxwq xmm0, [bx]"},
        {"66 0f 38 35 07", "pmovzxdq xmm0, [bx]"},
        {"66 0f 38 37 07", "pcmpgtq xmm0, [bx]"},
        {"66 0f 38 38 07", "pminsb xmm0, [bx]"},
        {"66 0f 38 39 07", "pminsd xmm0, [bx]"},
        {"66 0f 38 3a 07", "pminuw xmm0, [bx]"},
        {"66 0f 38 3b 07", "pminud xmm0, [bx]"},
        {"66 0f 38 3c 07", "pmaxsb xmm0, [bx]"},
        {"66 0f 38 3d 07", "pmaxsd xmm0, [bx]"},
        {"66 0f 38 3e 07", "pmaxuw xmm0, [bx]"},
        {"66 0f 38 3f 07", "pmaxud xmm0, [bx]"},
        {"66 0f 38 40 07", "pmulld xmm0, [bx]"},
        {"66 0f 38 41 07", "phminposuw xmm0, [bx]"},
        {"66 0f 3a 08 07 05", "roundps xmm0, [bx], 0x05"},
        {"66 0f 3a 09 07 05", "roundpd xmm0, [bx], 0x05"},
        {"66 0f 3a 0a 07 05", "roundss xmm0, [bx], 0x05"},
        {"66 0f 3a 0b 07 05", "roundsd xmm0, [bx], 0x05"},
        {"66 0f 3a 0c 07 05", "blendps xmm0, [bx], 0x05"},
        {"66 0f 3a 0d 07 05", "blendpd xmm0, [bx], 0x05"},
        {"66 0f 3a 0e 07 05", "pblendw xmm0, [bx], 0x05"},
        {"0f 3a 0f 07 05", "palignr mm0, [bx], 0x05"},
        {"66 0f 3a 0f 07 05", "palignr xmm0, [bx], 0x05"},
        {"66 0f 3a 14 07 05", "pextrb [bx], xmm0, 0x05"},
        {"66 0f 3a 15 07 05", "pextrw [bx], xmm0, 0x05"},
        {"66 0f 3a 16 07 05", "pextrd [bx], xmm0, 0x05"},
        {"66 0f 3a 17 07 05", "extractps [bx], xmm0, 0x05"},
        {"66 0f 3a 20 07 05", "pinsrb xmm0, [bx], 0x05"},
        {"66 0f 3a 21 07 05", "insertps xmm0, [bx], 0x05"},
        {"66 0f 3a 22 07 05", "pinsrd xmm0, [bx], 0x05"},
        {"66 0f 3a 40 07 05", "dpps xmm0, [bx], 0x05"},
        {"66 0f 3a 41 07 05", "dppd xmm0, [bx], 0x05"},
        {"66 0f 3a 42 07 05", "mpsadbw xmm0, [bx], 0x05"},
        {"66 0f 3a 60 07 05", "pcmpestrm xmm0, [bx], 0x05"},
        {"66 0f 3a 61 07 05", "pcmpestri xmm0, [bx], 0x05"},
        {"66 0f 3a 62 07 05", "pcmpistrm xmm0, [bx], 0x05"},
        {"66 0f 3a 63 07 05", "pcmpistri xmm0, [bx], 0x05"},
        {"66 0f 3a 20 c1 05", "pinsrb xmm0, ecx, 0x05"},
        {"66 0f 3a 16 c0 05", "pextrd eax, xmm0, 0x05"},
        {"66 0f 38 10 c1", "pblendvb xmm0, xmm1"},
        {"66 0f 3a 63 c1 05", "pcmpistri xmm0, xmm1, 0x05"},
        {"66 0f 3a 15 c0 05", nullptr, Fallback::ShorterForm},  // pextrw to a register: 66 0f c5
        // ... their register pairs, register-only forms and prefix orders.
        {"0f 10 c1", "movups xmm0, xmm1"},
        {"0f 11 c1", nullptr, Fallback::DirectionBit},     // NASM writes 0f 10 c8
        {"0f 7f c1", nullptr, Fallback::DirectionBit},     // 0f 6f c8
        {"66 0f 7f c1", nullptr, Fallback::DirectionBit},
        {"66 0f d6 c1", nullptr, Fallback::DirectionBit},  // f3 0f 7e c8
        {"0f 12 c1", "movhlps xmm0, xmm1"},
        {"0f 6f c1", "movq mm0, mm1"},
        {"f3 0f 7e c1", "movq xmm0, xmm1"},
        {"0f 7e c0", "movd eax, mm0"},
        {"66 0f 6e c0", "movd xmm0, eax"},
        {"f3 0f 2a c0", "cvtsi2ss xmm0, eax"},
        {"0f c4 c0 05", "pinsrw mm0, eax, 0x05"},  // NASM takes r32 for each of these
        {"0f c2 c1 08", "cmpps xmm0, xmm1, 0x08"},
        {"0f c5 07 05", nullptr, Fallback::Unsupported},  // r/m must be a register
        {"f3 0f d6 07", nullptr, Fallback::Unsupported},
        {"26 67 66 0f 10 00", "movupd xmm0, [es:eax]"},    // segment, 67, then the mandatory prefix
        {"66 26 0f 10 07", nullptr, Fallback::PrefixOrder},
        {"f3 67 0f 10 00", nullptr, Fallback::PrefixOrder},
        {"66 f3 0f 10 07", nullptr, Fallback::PrefixOrder},
        {"f0 0f 10 07", nullptr, Fallback::StrayPrefix},
        {"26 0f f7 c1", "es maskmovq mm0, mm1"},          // the implicit [di] takes the segment
        {"67 0f f7 c1", "a32 maskmovq mm0, mm1"},
        // No instruction at all, or none written.
        {"ff ff", nullptr, Fallback::Undefined},
        {"f3 0f 60 07", nullptr, Fallback::Undefined},
        {"0f 38 f0 07", nullptr, Fallback::Unsupported},  // movbe
    };
    // Returned by reference; the static table lives for the whole run.
    return table;
}

// For each row: decode at 0x100, format into a 256-character buffer, then check either the exact
// text or the reason for data.
TEST(NasmFormatter, WritesEachEncodingWithTheSpecifiersThatFixIt) {
    const Decoder decoder;
    const Formatter formatter;
    for (const Case& c : cases()) {
        const std::string bytes = bytesOf(c.hex);
        // Value-initialised, so any field the decoder does not set starts at zero.
        Instruction insn{};
        // Decoded at 0x100 so that relative branch targets in the expected text come out as
        // written, for example "eb fe" giving "jmp short 0x0100".
        decoder.decode(0, 0x100, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), insn);
        // A row whose hex is not exactly one instruction would make every later check compare the
        // wrong thing; ASSERT ends the whole test at the first such row.
        ASSERT_EQ(insn.length, bytes.size()) << c.hex;
        // Per the straight-path test below, 256 characters leaves room for the straight path, so
        // this test exercises that path wherever it applies.
        char text[256];
        const auto result =
            formatter.format(insn, reinterpret_cast<const std::uint8_t*>(bytes.data()), 0x100, text, sizeof text);
        // A data row checks only the reason; the text goes into the message to help read a
        // mismatch.
        if (c.text == nullptr) {
            EXPECT_EQ(result.fallback, c.fallback) << c.hex << " -> " << text;
        } else {
            // A text row must also report no fallback, so correct text that comes with a fallback
            // still fails.
            EXPECT_EQ(result.fallback, Fallback::None) << c.hex;
            EXPECT_EQ(std::string(text), c.text) << c.hex;
        }
    }
}

// A V30MZ formatter must accept the 186 form and refuse each 386 form with AboveCpu in particular,
// not with any other fallback.
TEST(NasmFormatter, KeepsTheV30MZToThe186) {
    const Decoder decoder;  // the 386 forms, as a record of that mode could not hold them
    const Formatter formatter(CpuMode::V30MZ);
    // Each pair is an encoding and whether the V30MZ formatter may write it as an instruction.
    const std::vector<std::pair<std::string, bool>> checks = {
        {bytesOf("6a ff"), true},        // push imm8: 186
        {bytesOf("0f 94 c0"), false},    // setz: 386
        {bytesOf("66 40"), false},       // 32-bit operand
        {bytesOf("67 66 8b 45 08"), false},
    };
    for (const auto& [bytes, allowed] : checks) {
        Instruction insn{};
        decoder.decode(0, 0, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), insn);
        char text[256];
        const auto result = formatter.format(insn, reinterpret_cast<const std::uint8_t*>(bytes.data()), 0, text,
                                             sizeof text);
        // The verdict must match the absence of a fallback exactly; for the refused forms the next
        // check also pins the reason.
        EXPECT_EQ(result.fallback == Fallback::None, allowed) << text;
        if (!allowed) {
            // An unrelated reason such as Undefined or Unsupported fails here even though the form
            // was refused.
            EXPECT_EQ(result.fallback, Fallback::AboveCpu);
        }
    }
}

// ---- round trips through nasm ----

bool nasmInstalled() { return std::system("command -v nasm >/dev/null 2>&1") == 0; }

// Runs morvanto --nasm --verify on `rom` and expects the exact rebuild.
void expectRoundTrip(const Bytes& rom, const std::vector<std::string>& extra = {}, std::size_t rangeSize = 0) {
    // Fails instead of skipping when nasm is absent, so a machine without it reports the round
    // trips as failing rather than passing. ASSERT returns from this helper only, and the calling
    // test goes on.
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    // Each call gets its own scratch directory, so rom.bin, rom.asm and nasm's output from one
    // call never mix with another's.
    ScratchDir dir;
    writeFile(dir / "rom.bin", rom);
    // rom.bin and rom.asm are relative names, resolved against the scratch directory that
    // runMorvanto starts in.
    std::vector<std::string> args = {"rom.bin", "--nasm", "--verify", "-o", "rom.asm"};
    // Extra options follow the fixed ones.
    args.insert(args.end(), extra.begin(), extra.end());
    // 300 seconds leaves room for the 64 KiB pseudo-random image, whose whole source nasm must
    // assemble.
    const ProcessResult r = runMorvanto(dir.path(), args, std::chrono::seconds(300));
    EXPECT_EQ(r.status, 0) << r.err;
    // With a range the report counts only its bytes: for "-l 8000" the caller passes 0x8000, so
    // the message must read "Verified: nasm rebuilds the 32768 bytes exactly."
    const std::size_t size = rangeSize != 0 ? rangeSize : rom.size();
    // Only the success line is looked for, so other lines on standard error do not fail the test.
    EXPECT_NE(r.err.find("Verified: nasm rebuilds the " + std::to_string(size) + " bytes exactly."),
              std::string::npos)
        << r.err;
}

// The common forms (no prefix or a single 66; plain forms, string
// instructions, relative jumps and calls, 80/81/83) are written by a straight path when the text has room
// for it (256 characters), everything by the general writer below that
// (150). Both must write the same: every one-byte and 0F opcode with every
// ModRM byte, plain and after 66, with displacements and immediates of both
// signs, in both CPU modes, with and without a resolver that names some
// numbers.
TEST(NasmFormatter, StraightPathWritesWhatTheGeneralWriterWrites) {
    // Names every offset whose low two bits are zero and leaves the rest numeric, so both kinds of
    // operand occur: an offset of 0x104 is named, 0x105 is not.
    const auto resolver = [](void*, const morvanto::SymbolQuery& q) -> const char* {
        return (q.offset & 3) == 0 ? "name_of_it" : nullptr;
    };
    // The all-zero tail gives zero displacements and immediates; the second mixes 0x80, 0xff and
    // 0xfe, negative as signed bytes, with 0x7f, 0x12 and 0x56, so both signs occur. The decoder
    // takes from the tail only as many bytes as the instruction needs.
    const std::uint8_t tails[2][6] = {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x80, 0xff, 0x7f, 0x12, 0xfe, 0x56}};
    // Each CPU mode gets its own decoder and formatter, so a form refused in one mode is compared
    // as a fallback on both paths.
    for (const CpuMode cpu : {CpuMode::X86, CpuMode::V30MZ}) {
        const Decoder decoder(cpu);
        for (const bool resolving : {false, true}) {
            // A new formatter per pass, so the resolver set for the resolving pass never carries
            // into the other.
            Formatter formatter(cpu);
            if (resolving) formatter.setSymbolResolver(resolver, nullptr);
            // 0 gives the bare opcode; 1 puts a 66 operand-size prefix first.
            for (int prefixed = 0; prefixed < 2; ++prefixed) {
                // Values from 0x100 up stand for two-byte opcodes: 0x1AF becomes 0F AF, with the
                // low byte kept by the cast below.
                for (int opcode = 0; opcode < 0x200; ++opcode) {
                    // Every ModRM value follows even when the opcode takes none; it then just sits
                    // after the instruction, and only the decoded length counts.
                    for (int modrm = 0; modrm < 256; ++modrm) {
                        for (const auto& tail : tails) {
                            // At most 1 + 1 + 1 + 1 + 6 = 10 bytes are filled; the rest stay zero.
                            std::uint8_t bytes[16] = {};
                            std::size_t n = 0;
                            if (prefixed) bytes[n++] = 0x66;
                            if (opcode >= 0x100) bytes[n++] = 0x0F;
                            bytes[n++] = static_cast<std::uint8_t>(opcode);
                            bytes[n++] = static_cast<std::uint8_t>(modrm);
                            for (std::uint8_t b : tail) bytes[n++] = b;
                            Instruction insn{};
                            decoder.decode(0, 0x1FF00, bytes, n, insn);
                            char straight[256];
                            // 150 characters is too little room for the straight path, which
                            // forces the general writer for the same instruction.
                            char general[150];
                            // Both calls format the same decoded instruction at the same address,
                            // so only the buffer size differs between them.
                            const auto a = formatter.format(insn, bytes, 0x1FF00, straight, sizeof straight);
                            const auto b = formatter.format(insn, bytes, 0x1FF00, general, sizeof general);
                            // Every field of the two results must agree, not only the text. Across
                            // 2 modes, 2 resolver settings, 2 prefix settings, 512 opcodes, 256
                            // ModRM values and 2 tails there are 2,097,152 pairs, so ASSERT stops
                            // at the first disagreement.
                            ASSERT_EQ(a.fallback, b.fallback) << opcode << " " << modrm;
                            ASSERT_EQ(a.level, b.level) << opcode << " " << modrm;
                            ASSERT_EQ(a.macro, b.macro) << opcode << " " << modrm;
                            ASSERT_EQ(a.length, b.length) << opcode << " " << modrm;
                            ASSERT_STREQ(straight, general) << opcode << " " << modrm;
                        }
                    }
                }
            }
        }
    }
}

// The whole table, data rows included, as one image: nasm must rebuild its bytes even where the
// formatter fell back to data.
TEST(NasmRoundTrip, EncodingTableRebuildsExactly) {
    Bytes rom;
    // Rows are appended in table order, and every row decodes to exactly its own bytes, as the
    // first test asserts.
    for (const Case& c : cases()) rom += bytesOf(c.hex);
    // --eip 0x100 places the image where the table's addresses count from.
    expectRoundTrip(rom, {"--eip", "0x100"});
}

// Each instruction of the table, in a source of its own `cpu` level: nasm
// refuses an instruction above the level, so a level set too low shows.
TEST(NasmRoundTrip, EncodingTableAssemblesAtTheLevelsItClaims) {
    // Only the rows with text are assembled, each under the cpu level the formatter claims for it;
    // nasm refusing an instruction at its group's level shows that level set too low.
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    const Decoder decoder;
    const Formatter formatter;
    // One nasm source per cpu level, with the bytes it must produce and a record of which macro
    // definitions it already holds.
    struct Group {
        std::string source;
        Bytes bytes;
        // Indexed by the result's macro number; the check below skips 0, which means no macro.
        bool macroDefined[8] = {};
    };
    // std::map keeps the levels in order, so the groups are assembled from the lowest level up.
    std::map<morvanto::nasm::CpuLevel, Group> groups;
    for (const Case& c : cases()) {
        // Data rows have no text to assemble.
        if (c.text == nullptr) continue;
        const std::string bytes = bytesOf(c.hex);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        Instruction insn{};
        decoder.decode(0, 0x100, data, bytes.size(), insn);
        char text[256];
        // A first format at 0x100 only learns the level; its text is discarded.
        const auto probe = formatter.format(insn, data, 0x100, text, sizeof text);
        // operator[] creates the group the first time a level appears.
        Group& group = groups[probe.level];
        // The row goes after the group's earlier rows: with 10 bytes already in the group it sits
        // at 0x10A, and decoding again there turns "eb fe" into "jmp short 0x010A", where nasm
        // will put it under org 0x100.
        const std::uint32_t address = 0x100 + static_cast<std::uint32_t>(group.bytes.size());
        decoder.decode(0, address, data, bytes.size(), insn);
        const auto result = formatter.format(insn, data, address, text, sizeof text);
        // Each text row must still format without a fallback at its new address.
        ASSERT_EQ(result.fallback, Fallback::None) << c.hex;
        // A macro's definition goes into the source once, before the first line that uses it.
        if (result.macro != 0 && !group.macroDefined[result.macro]) {
            group.source += morvanto::nasm::wideMacroDefinition(result.macro);
            group.macroDefined[result.macro] = true;
        }
        group.source += "    " + std::string(text) + "\n";
        // The group's bytes grow in step with its source, so the next row's address stays correct.
        group.bytes += bytes;
    }
    // Each group is assembled in a scratch directory of its own.
    for (const auto& [level, group] : groups) {
        ScratchDir dir;
        const std::string name = morvanto::nasm::cpuLevelName(level);
        // bits 16 and org 0x100 match how the rows were decoded; the cpu line carries the level
        // under test.
        writeFile(dir / "table.asm", "bits 16\ncpu " + name + "\norg 0x100\n" + group.source);
        // nasm's standard error goes to nasm.err, so it can be shown on failure and checked for
        // warnings.
        const std::string command = "nasm -f bin -o " + (dir / "table.bin").string() + " " +
                                    (dir / "table.asm").string() + " 2>" + (dir / "nasm.err").string();
        // A nonzero exit means nasm refused a line, for instance an instruction above the group's
        // level; the saved errors are printed with the failure.
        EXPECT_EQ(std::system(command.c_str()), 0)
            << "cpu " << name << ":\n" << readFile(dir / "nasm.err").value_or("");
        // Equal bytes show that each text assembles back to exactly the table's encoding, not
        // merely to some encoding of the same instruction.
        EXPECT_EQ(readFile(dir / "table.bin").value_or(""), group.bytes) << "cpu " << name;
        // An empty error file is required, so warnings fail the test too; a missing file reads as
        // "?" and fails rather than passing as empty.
        EXPECT_EQ(readFile(dir / "nasm.err").value_or("?"), "") << "cpu " << name << ": nasm warns";
    }
}

// 64 KiB of pseudo-random bytes mixes instructions, prefixes and undefined encodings in ways no
// hand-written table would; the seed is a constant, so every run sees the same image.
TEST(NasmRoundTrip, PseudoRandomBytesRebuildExactly) {
    // 65536 bytes, each overwritten below.
    Bytes rom(65536, '\0');
    std::uint32_t state = 0x2545F491u;
    for (char& b : rom) {
        // A linear congruential step; unsigned arithmetic wraps it modulo 2^32.
        state = state * 1664525u + 1013904223u;
        // Keeps the top eight bits, which vary more than the low bits of such a generator.
        b = static_cast<char>(state >> 24);
    }
    // The whole image, at the default settings.
    expectRoundTrip(rom);
    // From an odd offset, with the org near the top of the segment.
    expectRoundTrip(rom, {"-s", "123", "-l", "8000", "--eip", "0xfff0"}, 0x8000);
}

// b8 needs a two-byte immediate, but only 34 follows, so the mov is cut by the end of input; it
// must go out as data, and all three bytes must still rebuild exactly.
TEST(NasmRoundTrip, InstructionCutByTheRangeEndIsData) {
    expectRoundTrip(bytesOf("90 b8 34"));
}

// ---- standard output and pipes ----

// The source as it comes out of a pipe: morvanto's standard output read by
// `cat` into a file (a pipe cannot be written over, unlike a file).
Bytes sourceThroughPipe(ScratchDir& dir, const std::string& arguments) {
    // Paths are single-quoted for the shell and errors are discarded; "-o -" sends the source to
    // standard output, which cat reads from a pipe and writes to piped.asm.
    const std::string command = "cd '" + dir.path().string() + "' && '" + MORVANTO_EXECUTABLE + "' " + arguments +
                                " -o - 2>/dev/null | cat > piped.asm";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // A missing file reads as empty, which then fails against the file run's source.
    return readFile(dir / "piped.asm").value_or("");
}

// The cpu line comes first but is known last: on a pipe the source is held
// until its level is settled (by a first pass over a file, by meeting the
// highest level, at once for the V30MZ; held whole otherwise) and then goes
// out as it is written. Whichever way, the same bytes as the file's source.
TEST(NasmSource, OnAPipeIsTheSameAsInAFile) {
    // About 3 MB of source each, more than the writer's buffer: what was held
    // has to come out in order before the rest.
    const Bytes below = [] {  // 386 at most: o32 inc ax, nop
        // 60000 copies of the three bytes make 180000 bytes, about 3 MB of source by the comment
        // above.
        Bytes b;
        for (int i = 0; i < 60000; ++i) b += bytesOf("66 40 90");
        return b;
    }();
    // below.size() / 2 is 90000, a multiple of 3, so pshufb lands between two whole instructions
    // and raises the level only from the middle on.
    const Bytes highestInTheMiddle = below.substr(0, below.size() / 2) + bytesOf("66 0f 38 00 c1") +  // pshufb
                                     below.substr(below.size() / 2);
    // One way to produce the source: a ROM, extra options, and whether it is read from standard
    // input.
    struct PipeCase {
        const char* what;
        const Bytes* rom;
        std::string arguments;
        bool fromStandardInput;
    };
    // Covers each way the level is settled: a first pass over a file, meeting the highest level
    // part way, holding standard input whole, the V30MZ, and a range.
    const PipeCase pipeCases[] = {
        {"a file below the highest level (first pass)", &below, "", false},
        {"the highest level met in the middle", &highestInTheMiddle, "", false},
        {"from standard input, highest level in the middle", &highestInTheMiddle, "", true},
        {"from standard input, below the highest level (held whole)", &below, "", true},
        {"V30MZ", &highestInTheMiddle, "--cpu v30mz", false},
        {"V30MZ from standard input", &below, "--cpu v30mz", true},
        {"a range", &highestInTheMiddle, "-s 1 -l 20001", false},
    };
    for (const PipeCase& c : pipeCases) {
        // SCOPED_TRACE tags every failure in this pass with the case's description.
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        writeFile(dir / "rom.bin", *c.rom);
        // The file run writes file.asm; "-" makes morvanto read the ROM from standard input.
        std::vector<std::string> args = {"-i", c.fromStandardInput ? "-" : "rom.bin", "--nasm", "-o", "file.asm"};
        // The same options as one shell string, for the piped run.
        std::string arguments = "--nasm " + c.arguments;
        if (!c.arguments.empty()) {
            std::size_t from = 0;
            // Splits on single spaces: "-s 1 -l 20001" becomes "-s", "1", "-l", "20001"; on the
            // last word find gives npos, and min clamps it to the end.
            while (from < c.arguments.size()) {
                const std::size_t to = std::min(c.arguments.find(' ', from), c.arguments.size());
                args.push_back(c.arguments.substr(from, to - from));
                from = to + 1;
            }
        }
        // Standard input is rom.bin for the cases that read it, /dev/null otherwise.
        const ProcessResult r = runMorvanto(dir.path(), args, std::chrono::seconds(60),
                                            c.fromStandardInput ? "rom.bin" : "/dev/null");
        // Without a successful file run there is nothing to compare against, so the case stops
        // here.
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes file = readFile(dir / "file.asm").value_or("");
        // An empty file would let the comparison below pass on an empty pipe as well.
        ASSERT_FALSE(file.empty());
        const Bytes piped =
            sourceThroughPipe(dir, c.fromStandardInput ? arguments + " -i - < rom.bin" : arguments + " -i rom.bin");
        // Sizes first, then contents, showing the first 300 bytes of the piped source when they
        // differ.
        EXPECT_EQ(piped.size(), file.size());
        EXPECT_TRUE(piped == file) << piped.substr(0, 300);
    }
}

// A stand-in nasm on PATH that writes the given bytes, to see the
// verification report a difference.
void withFakeNasm(ScratchDir& dir, const std::string& output, const std::vector<std::string>& args,
                  ProcessResult& result) {
    // The script lives in a bin directory of its own, which alone makes up PATH while morvanto
    // runs.
    const fs::path bin = dir / "bin";
    fs::create_directory(bin);
    // The script ignores every argument except the one after -o and writes there the bytes printf
    // makes from the escapes in output.
    writeFile(bin / "nasm",
              "#!/bin/sh\n# writes fixed bytes to the file after -o\nwhile [ $# -gt 0 ]; do\n"
              "  if [ \"$1\" = -o ]; then printf '" + output + "' > \"$2\"; fi\n  shift\ndone\n");
    // owner_all includes execute permission, which the script needs in order to run as nasm.
    fs::permissions(bin / "nasm", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    // An unset PATH is saved as empty, so restoring it afterwards still has a value to set.
    const std::string saved = old ? old : "";
    ::setenv("PATH", bin.c_str(), 1);
    result = runMorvanto(dir.path(), args);
    ::setenv("PATH", saved.c_str(), 1);
}

// The ROM 90 01 d8 c3 is checked against what the script writes; the report must name the first
// differing offset, both bytes and the source line holding that byte.
TEST(NasmVerify, ReportsTheFirstDifferenceWithItsLine) {
    ScratchDir dir;
    writeFile(dir / "rom.bin", bytesOf("90 01 d8 c3"));
    ProcessResult r;
    // printf turns the octal escapes into the bytes the script writes; the expectation below
    // places the first mismatch at offset 0x0002.
    withFakeNasm(dir, "\\220\\001\\331\\303", {"rom.bin", "--nasm", "--verify", "-o", "rom.asm"}, r);
    // Status 1 marks a failed verification.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Verification failed at offset 0x0002: expected 0xd8, nasm produced 0xd9; line "),
              std::string::npos)
        << r.err;
    // The reported line carries the text of the instruction whose byte differs, here the one
    // formatted from 01 d8.
    EXPECT_NE(r.err.find("add ax, bx"), std::string::npos) << r.err;

    // Same directory and ROM; this time the script writes a single byte, shorter than the ROM.
    withFakeNasm(dir, "\\220", {"rom.bin", "--nasm", "--verify", "-o", "rom.asm"}, r);
    EXPECT_EQ(r.status, 1);
    // A short output is reported with how far it got: 1 of the 4 ROM bytes.
    EXPECT_NE(r.err.find("nasm's output ends there (1 of 4 bytes)"), std::string::npos) << r.err;
}

// With nasm missing, --verify fails but the source is still written; --verify without --nasm is
// refused as an option error.
TEST(NasmVerify, MissingNasmOrNasmOptionEndsWithStatusOne) {
    ScratchDir dir;
    writeFile(dir / "rom.bin", bytesOf("90"));
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", (dir / "nowhere").c_str(), 1);
    ProcessResult r = runMorvanto(dir.path(), {"rom.bin", "--nasm", "--verify"});
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nasm was not found on PATH"), std::string::npos) << r.err;
    // No -o was given, so the source goes to output.asm.
    EXPECT_TRUE(fs::exists(dir / "output.asm"));  // the source itself is written

    // Without --nasm, the run stops on the option check before anything is verified.
    r = runMorvanto(dir.path(), {"rom.bin", "--verify"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Option 'verify' needs option 'nasm'"), std::string::npos) << r.err;
}

}  // namespace
