// NEC V30MZ one-byte map: the WonderSwan's CPU, the 80186 instruction set and
// salc, with the lengths and aliases of the V30MZ itself.
//
// The decoder in V30MZ mode takes only 26 2E 36 3E F0 F2 F3 as prefixes and
// knows no 0F escape, no VEX/XOP and no operand- or address-size prefix: the
// o16 column is the whole instruction set (o32 repeats it) and its groups are
// sub-tables of this pool. Memory operands are always 16-bit forms.
//
// Encodings the console leaves undefined are "(undefined)" records with the
// length the CPU gives them; the operands they list are the ones the CPU reads
// or writes (a ModRM row consumes its displacement with or without them).
// Where a row rests on a fact of medium or low confidence, that row is one
// entry here with a comment naming the fact: correcting it is a one-line change.
#include "tables/map_builder.h"

namespace morvanto {
namespace {

using namespace tables;
using enum OperandRenderer;
using K = TableKind;

constexpr const char* jcc[16] = {"jo", "jno", "jb", "jnb", "jz", "jnz", "jbe", "jnbe",
                                 "js", "jns", "jp", "jnp", "jl", "jnl", "jle", "jnle"};

constexpr const char* arith[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
// Shift slot /6 is the V30MZ's undefined shift (below); the others as on the 80186.
constexpr const char* shift[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", nullptr, "sar"};

// The eight ALU rows of one operation: op Eb,Gb / Ew,Gw / Gb,Eb / Gw,Ew / AL,Ib / AX,Iw.
constexpr void alu(MapBuilder& m, unsigned base, const char* name, const char* b, const char* w) {
    m.row(base + 0, r, m.rec(name, b, Eb, Gb), same);
    m.row(base + 1, r, m.rec(name, w, Ew, Gw), same);
    m.row(base + 2, r, m.rec(name, b, Gb, Eb), same);
    m.row(base + 3, r, m.rec(name, w, Gw, Ew), same);
    m.row(base + 4, _, m.rec(name, b, AL, Ib), same);
    m.row(base + 5, _, m.rec(name, w, AX, Iw), same);
}

// Group 80/81/83: the eight ALU operations on one operand list.
constexpr Slot arithGroup(MapBuilder& m, const char* letter, OperandRenderer a, OperandRenderer b) {
    Slot s[8];
    for (int i = 0; i < 8; ++i) s[i] = m.recSized(arith[i], letter, a, b);
    return m.byReg(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

// Groups C0/C1/D0-D3. C0-D3 /6: undefined shift slot; it takes its operand
// (and C0/C1 their count byte) and stores 0 there, so it keeps the operands
// of the row (hardware-tested for C0/C1).
constexpr Slot shiftGroup(MapBuilder& m, const char* letter, OperandRenderer a, OperandRenderer b) {
    Slot s[8];
    for (int i = 0; i < 8; ++i) s[i] = shift[i] ? m.recSized(shift[i], letter, a, b) : m.undef(a, b);
    return m.byReg(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

constexpr void describeV30mzMap(MapBuilder& m) {
    m.beginMainMap();
    const Slot never = m.invalid();  // prefix slots: never consulted
    // 0F, 63-67: one-byte instructions that do nothing (the console never traps).
    const Slot nothing = m.undef();

    // Op     M  o16                                        o32
    alu(m, 0x00, "add", "addb", "addw");
    m.row(0x06, _, m.rec("push", "pushw", ES),              same);
    m.row(0x07, _, m.rec("pop", "popw", ES),                same);
    alu(m, 0x08, "or", "orb", "orw");
    m.row(0x0E, _, m.rec("push", "pushw", CS),              same);
    m.row(0x0F, _, nothing,                                 same);  // no 0F map
    alu(m, 0x10, "adc", "adcb", "adcw");
    m.row(0x16, _, m.rec("push", "pushw", SS),              same);
    m.row(0x17, _, m.rec("pop", "popw", SS),                same);
    alu(m, 0x18, "sbb", "sbbb", "sbbw");
    m.row(0x1E, _, m.rec("push", "pushw", DS),              same);
    m.row(0x1F, _, m.rec("pop", "popw", DS),                same);
    alu(m, 0x20, "and", "andb", "andw");
    m.row(0x26, _, never,                                   same);  // es:
    m.row(0x27, _, m.rec("daa"),                            same);
    alu(m, 0x28, "sub", "subb", "subw");
    m.row(0x2E, _, never,                                   same);  // cs:
    m.row(0x2F, _, m.rec("das"),                            same);
    alu(m, 0x30, "xor", "xorb", "xorw");
    m.row(0x36, _, never,                                   same);  // ss:
    m.row(0x37, _, m.rec("aaa"),                            same);
    alu(m, 0x38, "cmp", "cmpb", "cmpw");
    m.row(0x3E, _, never,                                   same);  // ds:
    m.row(0x3F, _, m.rec("aas"),                            same);
    m.rows(0x40, 0x47, _, m.rec("inc", "incw", Zw),         same);
    m.rows(0x48, 0x4F, _, m.rec("dec", "decw", Zw),         same);
    m.rows(0x50, 0x57, _, m.rec("push", "pushw", Zw),       same);
    m.rows(0x58, 0x5F, _, m.rec("pop", "popw", Zw),         same);
    m.row(0x60, _, m.rec("pusha"),                          same);
    m.row(0x61, _, m.rec("popa"),                           same);
    // Register form: a 2-byte instruction whose effect is not known (only its
    // length is established).
    m.row(0x62, r, m.byMod(m.undef(),
                           m.rec("bound", "boundw", Gw, M)), same);
    m.rows(0x63, 0x67, _, nothing,                          same);  // no arpl, FS/GS, 66, 67
    m.row(0x68, _, m.rec("push", "pushw", Iw),              same);
    m.row(0x69, r, m.rec("imul", "imulw", Gw, Ew, Iw),      same);
    m.row(0x6A, _, m.rec("push", "pushw", sIbw),            same);
    m.row(0x6B, r, m.rec("imul", "imulw", Gw, Ew, sIbw),    same);
    m.row(0x6C, _, m.stringOp(m.rec("insb", Yb, DX)),       same);
    m.row(0x6D, _, m.stringOp(m.rec("insw", Yw, DX)),       same);
    m.row(0x6E, _, m.stringOp(m.rec("outsb", DX, Xb)),      same);
    m.row(0x6F, _, m.stringOp(m.rec("outsw", DX, Xw)),      same);
    for (unsigned cc = 0; cc < 16; ++cc)
        m.row(0x70 + cc, _, m.rec(jcc[cc], Jb),             same);
    const Slot group80 = arithGroup(m, "b", Eb, Ib);
    m.row(0x80, r, group80,                                 same);
    m.row(0x81, r, arithGroup(m, "w", Ew, Iw),              same);
    m.row(0x82, r, group80,                                 same);  // 82 as 80: medium confidence (one document)
    m.row(0x83, r, arithGroup(m, "w", Ew, sIbw),            same);
    m.row(0x84, r, m.rec("test", "testb", Eb, Gb),          same);
    m.row(0x85, r, m.rec("test", "testw", Ew, Gw),          same);
    m.row(0x86, r, m.rec("xchg", "xchgb", Eb, Gb),          same);
    m.row(0x87, r, m.rec("xchg", "xchgw", Ew, Gw),          same);
    m.row(0x88, r, m.rec("mov", "movb", Eb, Gb),            same);
    m.row(0x89, r, m.rec("mov", "movw", Ew, Gw),            same);
    m.row(0x8A, r, m.rec("mov", "movb", Gb, Eb),            same);
    m.row(0x8B, r, m.rec("mov", "movw", Gw, Ew),            same);
    // 8C/8E read the segment register from ModRM bits 4-3: reg 4-7 name ES,
    // CS, SS, DS again. (8E with CS as destination does nothing on the console;
    // it is still the encoding of mov cs, r/m and shown so.)
    m.row(0x8C, r, m.rec("mov", "movw", Ew, Sv),            same);
    // Register form: lea through the V30MZ base+index pairs (hardware-tested).
    m.row(0x8D, r, m.rec("lea", "leaw", Gw, Mv),            same);
    m.row(0x8E, r, m.rec("mov", "movw", Sv, Ew),            same);
    // 8F /1../7 act as /0: medium confidence (models agree, untested).
    const Slot pop = m.rec("pop", "popw", Ew);
    m.row(0x8F, r, m.byReg(pop, pop, pop, pop, pop, pop, pop, pop), same);
    m.row(0x90, _, m.rec("nop"),                            same);
    m.rows(0x91, 0x97, _, m.rec("xchg", "xchgw", Zw, AX),   same);
    m.row(0x98, _, m.rec("cbw", "cbtw"),                    same);
    m.row(0x99, _, m.rec("cwd", "cwtd"),                    same);
    m.row(0x9A, _, m.rec("callf", "lcall", Ap16),           same);
    m.row(0x9B, _, m.rec("wait"),                           same);  // no FPU: waits for nothing
    m.row(0x9C, _, m.rec("pushf"),                          same);
    m.row(0x9D, _, m.rec("popf"),                           same);
    m.row(0x9E, _, m.rec("sahf"),                           same);
    m.row(0x9F, _, m.rec("lahf"),                           same);
    m.row(0xA0, _, m.rec("mov", "movb", AL, Ob),            same);
    m.row(0xA1, _, m.rec("mov", "movw", AX, Ow),            same);
    m.row(0xA2, _, m.rec("mov", "movb", Ob, AL),            same);
    m.row(0xA3, _, m.rec("mov", "movw", Ow, AX),            same);
    m.row(0xA4, _, m.stringOp(m.rec("movsb", Yb, Xb)),      same);
    m.row(0xA5, _, m.stringOp(m.rec("movsw", Yw, Xw)),      same);
    m.row(0xA6, _, m.stringOp(m.rec("cmpsb", Xb, Yb)),      same);
    m.row(0xA7, _, m.stringOp(m.rec("cmpsw", Xw, Yw)),      same);
    m.row(0xA8, _, m.rec("test", "testb", AL, Ib),          same);
    m.row(0xA9, _, m.rec("test", "testw", AX, Iw),          same);
    m.row(0xAA, _, m.stringOp(m.rec("stosb", Yb, AL)),      same);
    m.row(0xAB, _, m.stringOp(m.rec("stosw", Yw, AX)),      same);
    m.row(0xAC, _, m.stringOp(m.rec("lodsb", AL, Xb)),      same);
    m.row(0xAD, _, m.stringOp(m.rec("lodsw", AX, Xw)),      same);
    m.row(0xAE, _, m.stringOp(m.rec("scasb", AL, Yb)),      same);
    m.row(0xAF, _, m.stringOp(m.rec("scasw", AX, Yw)),      same);
    m.rows(0xB0, 0xB7, _, m.rec("mov", "movb", Zb, Ib),     same);
    m.rows(0xB8, 0xBF, _, m.rec("mov", "movw", Zw, Iw),     same);
    m.row(0xC0, r, shiftGroup(m, "b", Eb, Ib),              same);
    m.row(0xC1, r, shiftGroup(m, "w", Ew, Ib),              same);
    m.row(0xC2, _, m.rec("ret", Iw),                        same);
    m.row(0xC3, _, m.rec("ret"),                            same);
    // Register forms: les/lds through the V30MZ base+index pairs (hardware-tested).
    m.row(0xC4, r, m.rec("les", "lesw", Gw, Mv),            same);
    m.row(0xC5, r, m.rec("lds", "ldsw", Gw, Mv),            same);
    // C6 /1../7 and C7 /1../7 act as /0: medium confidence (models agree, untested).
    const Slot movb = m.rec("mov", "movb", Eb, Ib);
    m.row(0xC6, r, m.byReg(movb, movb, movb, movb, movb, movb, movb, movb), same);
    const Slot movw = m.rec("mov", "movw", Ew, Iw);
    m.row(0xC7, r, m.byReg(movw, movw, movw, movw, movw, movw, movw, movw), same);
    m.row(0xC8, _, m.rec("enter", IwIb),                    same);
    m.row(0xC9, _, m.rec("leave"),                          same);
    m.row(0xCA, _, m.rec("retf", "lret", Iw),               same);
    m.row(0xCB, _, m.rec("retf", "lret"),                   same);
    m.row(0xCC, _, m.rec("int3"),                           same);
    m.row(0xCD, _, m.rec("int", Ib),                        same);
    m.row(0xCE, _, m.rec("into"),                           same);
    m.row(0xCF, _, m.rec("iret", "iretw"),                  same);
    m.row(0xD0, r, shiftGroup(m, "b", Eb, I1),              same);
    m.row(0xD1, r, shiftGroup(m, "w", Ew, I1),              same);
    m.row(0xD2, r, shiftGroup(m, "b", Eb, CL),              same);
    m.row(0xD3, r, shiftGroup(m, "w", Ew, CL),              same);
    // The immediate is the base (not only 10); it is shown when it is not 10.
    m.row(0xD4, _, m.rec("aam", IbBase),                    same);
    m.row(0xD5, _, m.rec("aad", IbBase),                    same);
    m.row(0xD6, _, m.rec("salc"),                           same);
    m.row(0xD7, _, m.rec("xlat"),                           same);
    // D8-DF: the escape to a coprocessor the console does not have. It takes
    // its ModRM byte and displacement and does nothing; shown as the 8086's
    // esc with its six-bit external opcode and the operand.
    m.rows(0xD8, 0xDF, r, m.rec("esc", EscCode, Ew),        same);
    m.row(0xE0, _, m.rec("loopne", Jb),                     same);
    m.row(0xE1, _, m.rec("loope", Jb),                      same);
    m.row(0xE2, _, m.rec("loop", Jb),                       same);
    m.row(0xE3, _, m.rec("jcxz", Jb),                       same);
    m.row(0xE4, _, m.rec("in", "inb", AL, Ib),              same);
    m.row(0xE5, _, m.rec("in", "inw", AX, Ib),              same);
    m.row(0xE6, _, m.rec("out", "outb", Ib, AL),            same);
    m.row(0xE7, _, m.rec("out", "outw", Ib, AX),            same);
    m.row(0xE8, _, m.rec("call", Jw),                       same);
    m.row(0xE9, _, m.rec("jmp", Jw),                        same);
    m.row(0xEA, _, m.rec("jmpf", "ljmp", Ap16),             same);
    m.row(0xEB, _, m.rec("jmp", Jb),                        same);
    m.row(0xEC, _, m.rec("in", "inb", AL, DX),              same);
    m.row(0xED, _, m.rec("in", "inw", AX, DX),              same);
    m.row(0xEE, _, m.rec("out", "outb", DX, AL),            same);
    m.row(0xEF, _, m.rec("out", "outw", DX, AX),            same);
    m.row(0xF0, _, never,                                   same);  // lock
    // F1: undefined; taken as a one-byte no-op: low confidence (two models say
    // so, the hardware test's author suspects a two-byte form; untested).
    m.row(0xF1, _, m.undef(),                               same);
    m.row(0xF2, _, m.rec("repne"),                          same);  // repeat word only
    m.row(0xF3, _, m.rec("rep"),                            same);  // repeat word only
    m.row(0xF4, _, m.rec("hlt"),                            same);
    m.row(0xF5, _, m.rec("cmc"),                            same);
    // F6 /1 and F7 /1: an undefined no-op of 2+D bytes without an immediate:
    // medium-high confidence (three models agree; the hardware test cannot see
    // the length).
    m.row(0xF6, r, m.byReg(m.rec("test", "testb", Eb, Ib),
                           m.undef(),
                           m.rec("not", "notb", Eb),
                           m.rec("neg", "negb", Eb),
                           m.rec("mul", "mulb", AL, Eb),
                           m.rec("imul", "imulb", AL, Eb),
                           m.rec("div", "divb", AL, Eb),
                           m.rec("idiv", "idivb", AL, Eb)), same);
    m.row(0xF7, r, m.byReg(m.rec("test", "testw", Ew, Iw),
                           m.undef(),
                           m.rec("not", "notw", Ew),
                           m.rec("neg", "negw", Ew),
                           m.rec("mul", "mulw", AX, Ew),
                           m.rec("imul", "imulw", AX, Ew),
                           m.rec("div", "divw", AX, Ew),
                           m.rec("idiv", "idivw", AX, Ew)), same);
    m.row(0xF8, _, m.rec("clc"),                            same);
    m.row(0xF9, _, m.rec("stc"),                            same);
    m.row(0xFA, _, m.rec("cli"),                            same);
    m.row(0xFB, _, m.rec("sti"),                            same);
    m.row(0xFC, _, m.rec("cld"),                            same);
    m.row(0xFD, _, m.rec("std"),                            same);
    // FF /3 and /5 in register form address through the V30MZ base+index
    // pairs: medium confidence for the far call and jmp (models agree).
    const Slot call = m.rec("call", Ew);
    const Slot callf = m.rec("callf", "lcall", Mv);
    const Slot jmp = m.rec("jmp", Ew);
    const Slot jmpf = m.rec("jmpf", "ljmp", Mv);
    const Slot push = m.rec("push", "pushw", Ew);
    // FE /2../6 behave as the FF word forms; FE /7 and FF /7 are undefined
    // no-ops of 2+D bytes.
    m.row(0xFE, r, m.byReg(m.rec("inc", "incb", Eb), m.rec("dec", "decb", Eb),
                           call, callf, jmp, jmpf, push, m.undef()), same);
    m.row(0xFF, r, m.byReg(m.rec("inc", "incw", Ew), m.rec("dec", "decw", Ew),
                           call, callf, jmp, jmpf, push, m.undef()), same);
}

MORVANTO_MAP_POOL(v30mzPool, describeV30mzMap);

}  // namespace

constexpr MainMapHalf V30mzMap = v30mzPool.mainMap();

}  // namespace morvanto
