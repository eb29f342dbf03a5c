// Opcode groups (selected by ModRM.reg, mod and rm) and the x87 escape maps.
#include "tables/map_builder.h"

namespace morvanto {
namespace {

using namespace tables;
using enum OperandRenderer;

// Keys for the tables that the describe functions below store with exportTable; each DispatchTable
// definition at the end of the file reads its table back from groupPool under the same key.
enum Export : std::size_t {
    G80, G81, G81o32, G83, G83o32,
    GC0, GC1, GC1o32, GD0, GD1, GD1o32, GD2, GD3, GD3o32,
    GC6, GC7, GC7o32, GF6, GF7, GF7o32, GFE, GFF, GFFo32,
    G0F00, G0F01Reg, G0F01Mem, G0F18, G0F71, G0F72, G0F73, G0FAEReg, G0FAEMem,
    G0FBA, G0FBAo32, G0FC7Reg, G0FC7Rego32, G0FC7Mem,
    XD8, XD9, XDA, XDB, XDC, XDD, XDE, XDF,
    XRegisters,
};

// The eight names of a group applied to one operand list: reg 0-7 in order.
constexpr Slot eight(MapBuilder& m, const char* const (&names)[8], const char* letter,
                     OperandRenderer a, OperandRenderer b) {
    // One record per group member, built with recSized from its name, the size letter and the two
    // operand renderers, so all eight rows of one table share the same operand list.
    Slot s[8];
    for (int i = 0; i < 8; ++i) s[i] = m.recSized(names[i], letter, a, b);
    // byReg takes the eight slots in ModRM.reg order, so names[0] lands at /0 and names[7] at /7.
    return m.byReg(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

// Row order of the arithmetic groups: "add" is /0 and "cmp" is /7.
constexpr const char* arith[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
// "shl" appears at both /4 and /6, so reg 6 decodes to the same mnemonic as reg 4 in every shift
// group built from this list.
constexpr const char* shift[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "shl", "sar"};

// Each one-byte opcode whose ModRM.reg picks the operation gets one table per operand size: the
// plain name, and an o32 name holding the Ed/Id (or EAX) forms where a 32-bit variant exists.
constexpr void describeOneByteGroups(MapBuilder& m) {
    //                         names   AT&T  operands
    m.exportTable(G80,    eight(m, arith, "b", Eb, Ib));
    // G81 and G81o32 are the same eight names over word and dword operands; only the size letter
    // and renderers change.
    m.exportTable(G81,    eight(m, arith, "w", Ew, Iw));
    m.exportTable(G81o32, eight(m, arith, "l", Ed, Id));
    // G83 uses the arithmetic names again, but its immediate renderer is sIbw or sIbd rather than
    // the Iw or Id of G81.
    m.exportTable(G83,    eight(m, arith, "w", Ew, sIbw));
    m.exportTable(G83o32, eight(m, arith, "l", Ed, sIbd));

    // The shift groups come in three families that differ only in the second operand: an Ib
    // immediate, I1, or CL.
    m.exportTable(GC0,    eight(m, shift, "b", Eb, Ib));
    m.exportTable(GC1,    eight(m, shift, "w", Ew, Ib));
    m.exportTable(GC1o32, eight(m, shift, "l", Ed, Ib));
    m.exportTable(GD0,    eight(m, shift, "b", Eb, I1));
    m.exportTable(GD1,    eight(m, shift, "w", Ew, I1));
    m.exportTable(GD1o32, eight(m, shift, "l", Ed, I1));
    m.exportTable(GD2,    eight(m, shift, "b", Eb, CL));
    m.exportTable(GD3,    eight(m, shift, "w", Ew, CL));
    m.exportTable(GD3o32, eight(m, shift, "l", Ed, CL));

    // bad is the shared invalid slot; every reg value that a group leaves undefined is filled with
    // it.
    const Slot bad = m.invalid();
    //                             /0                                /1   /2   /3   /4   /5   /6   /7
    m.exportTable(GC6, m.byReg(m.rec("mov", "movb", Eb, Ib),         bad, bad, bad, bad, bad, bad, bad));
    m.exportTable(GC7, m.byReg(m.rec("mov", "movw", Ew, Iw),         bad, bad, bad, bad, bad, bad, bad));
    m.exportTable(GC7o32, m.byReg(m.rec("mov", "movl", Ed, Id),      bad, bad, bad, bad, bad, bad, bad));

    // The same test slot is passed for /0 and /1, so both reg values decode to the same record.
    const Slot testb = m.rec("test", "testb", Eb, Ib);
    m.exportTable(GF6, m.byReg(testb, testb,
                               m.rec("not", "notb", Eb),
                               m.rec("neg", "negb", Eb),
                               m.rec("mul", "mulb", AL, Eb),
                               m.rec("imul", "imulb", AL, Eb),
                               m.rec("div", "divb", AL, Eb),
                               m.rec("idiv", "idivb", AL, Eb)));
    // The word-sized table follows the byte table row for row, with AX in place of AL for the
    // multiply and divide forms.
    const Slot testw = m.rec("test", "testw", Ew, Iw);
    m.exportTable(GF7, m.byReg(testw, testw,
                               m.rec("not", "notw", Ew),
                               m.rec("neg", "negw", Ew),
                               m.rec("mul", "mulw", AX, Ew),
                               m.rec("imul", "imulw", AX, Ew),
                               m.rec("div", "divw", AX, Ew),
                               m.rec("idiv", "idivw", AX, Ew)));
    // The dword-sized table follows the same rows again, with EAX as the implicit operand.
    const Slot testl = m.rec("test", "testl", Ed, Id);
    m.exportTable(GF7o32, m.byReg(testl, testl,
                                  m.rec("not", "notl", Ed),
                                  m.rec("neg", "negl", Ed),
                                  m.rec("mul", "mull", EAX, Ed),
                                  m.rec("imul", "imull", EAX, Ed),
                                  m.rec("div", "divl", EAX, Ed),
                                  m.rec("idiv", "idivl", EAX, Ed)));

    // Only inc and dec, at /0 and /1, are defined for the byte group.
    m.exportTable(GFE, m.byReg(m.rec("inc", "incb", Eb), m.rec("dec", "decb", Eb),
                               bad, bad, bad, bad, bad, bad));
    // The far call and far jump records take an M operand and are reused unchanged in both GFF and
    // GFFo32, so operand size does not change how they render.
    const Slot callf = m.rec("callf", "lcall", M);
    const Slot jmpf = m.rec("jmpf", "ljmp", M);
    // The near call and jmp rows are built with a single name, unlike the inc, dec and push rows
    // beside them, and /7 is invalid.
    m.exportTable(GFF, m.byReg(m.rec("inc", "incw", Ew),
                               m.rec("dec", "decw", Ew),
                               m.rec("call", Ew),
                               callf,
                               m.rec("jmp", Ew),
                               jmpf,
                               m.rec("push", "pushw", Ew),
                               bad));
    m.exportTable(GFFo32, m.byReg(m.rec("inc", "incl", Ed),
                                  m.rec("dec", "decl", Ed),
                                  m.rec("call", Ed),
                                  callf,
                                  m.rec("jmp", Ed),
                                  jmpf,
                                  m.rec("push", "pushl", Ed),
                                  bad));
}

// Two-byte (0F-prefixed) groups. Where register and memory forms differ, the Reg and Mem tables
// are kept separate, and some Reg rows go on to select by ModRM.rm through byRm.
constexpr void describeTwoByteGroups(MapBuilder& m) {
    const Slot bad = m.invalid();

    // /6 and /7 of 0F 00 are invalid.
    m.exportTable(G0F00, m.byReg(m.rec("sldt", Ew), m.rec("str", Ew), m.rec("lldt", Ew),
                                 m.rec("ltr", Ew), m.rec("verr", Ew), m.rec("verw", Ew), bad, bad));

    //                       C0   C1                              C2                                  C3
    const Slot c0 = m.byRm(bad, m.needNoPrefix(m.rec("vmcall")), m.needNoPrefix(m.rec("vmlaunch")),
                           m.needNoPrefix(m.rec("vmresume")), m.needNoPrefix(m.rec("vmxoff")),
                           bad, bad, bad);
    // In the C8 row, monitor and mwait are wrapped in needNoPrefix, while clac and stac are used
    // as plain records.
    const Slot c8 = m.byRm(m.needNoPrefix(m.rec("monitor")), m.needNoPrefix(m.rec("mwait")),
                           m.rec("clac"), m.rec("stac"), bad, bad, bad, bad);
    // In the D0 row, rm 2, 3, 5, 6 and 7 are invalid, and rm 4 carries vmfunc with an EAX operand.
    const Slot d0 = m.byRm(m.needNoPrefix(m.rec("xgetbv")), m.needNoPrefix(m.rec("xsetbv")), bad, bad,
                           m.needNoPrefix(m.rec("vmfunc", EAX)), bad, bad, bad);
    // The D8 row fills all eight rm values, so no ModRM value from D8 to DF decodes as invalid
    // here.
    const Slot d8 = m.byRm(m.rec("vmrun", RAX), m.rec("vmmcall"), m.rec("vmload", RAX),
                           m.rec("vmsave", RAX), m.rec("stgi"), m.rec("clgi"), m.rec("skinit", RAX),
                           m.rec("invlpga", RAX, RCX));
    // In the F8 row, only rm 0 and rm 1 are defined.
    const Slot f8 = m.byRm(m.rec("swapgs"), m.rec("rdtscp"), bad, bad, bad, bad, bad, bad);
    // smsw and lmsw are used in both the register table and the memory table, at /4 and /6
    // respectively.
    const Slot smsw = m.rec("smsw", Ew);
    const Slot lmsw = m.rec("lmsw", Ew);
    // The register table for 0F 01 mixes rm-selected rows (/0-/3 and /7) with whole-row records
    // (/4, /6); /5 is invalid.
    m.exportTable(G0F01Reg, m.byReg(c0, c8, d0, d8, smsw, bad, lmsw, f8));
    // In the memory table for 0F 01, /7 is invlpg with a byte-sized memory operand, while the
    // register table holds the F8 row at /7.
    m.exportTable(G0F01Mem, m.byReg(m.rec("sgdt", M), m.rec("sidt", M), m.rec("lgdt", M),
                                    m.rec("lidt", M), smsw, bad, lmsw, m.rec("invlpg", Mb)));

    // One shared record covers /4 through /7.
    const Slot hint = m.rec("prefetch_hint", Mb);
    m.exportTable(G0F18, m.byReg(m.rec("prefetchnta", Mb), m.rec("prefetcht0", Mb),
                                 m.rec("prefetcht1", Mb), m.rec("prefetcht2", Mb),
                                 hint, hint, hint, hint));

    // MMX form without a prefix, SSE form with 66.
    auto shiftImm = [&m](const char* name) {
        // noneOr66 takes the unprefixed record first (Nq, Ib) and the 66 record second (Ux, Ib).
        return m.noneOr66(m.rec(name, Nq, Ib), m.rec(name, Ux, Ib));
    };
    // In 0F 71 only /2, /4 and /6 are defined; 0F 72 below uses the same layout with dword names.
    m.exportTable(G0F71, m.byReg(bad, bad, shiftImm("psrlw"), bad, shiftImm("psraw"), bad,
                                 shiftImm("psllw"), bad));
    m.exportTable(G0F72, m.byReg(bad, bad, shiftImm("psrld"), bad, shiftImm("psrad"), bad,
                                 shiftImm("pslld"), bad));
    // /3 and /7 exist only behind need66 and have no unprefixed form, unlike the shiftImm rows of
    // this table.
    m.exportTable(G0F73, m.byReg(bad, bad, shiftImm("psrlq"), m.need66(m.rec("psrldq", Ux, Ib)),
                                 bad, bad, shiftImm("psllq"), m.need66(m.rec("pslldq", Ux, Ib))));

    // /0-/3 require F3 through needF3, /4 is invalid, and /5-/7 are the fences with no operands.
    m.exportTable(G0FAEReg, m.byReg(m.needF3(m.rec("rdfsbase", Ry)), m.needF3(m.rec("rdgsbase", Ry)),
                                    m.needF3(m.rec("wrfsbase", Ry)), m.needF3(m.rec("wrgsbase", Ry)),
                                    bad, m.rec("lfence"), m.rec("mfence"), m.rec("sfence")));
    // The memory form of 0F AE defines all eight reg values; ldmxcsr and stmxcsr take Md, and
    // clflush takes Mb.
    m.exportTable(G0FAEMem, m.byReg(m.rec("fxsave", M), m.rec("fxrstor", M), m.rec("ldmxcsr", Md),
                                    m.rec("stmxcsr", Md), m.rec("xsave", M), m.rec("xrstor", M),
                                    m.rec("xsaveopt", M), m.rec("clflush", Mb)));

    // Only /4-/7 are defined; the 32-bit table below has the same rows with Ed and the l suffix.
    m.exportTable(G0FBA, m.byReg(bad, bad, bad, bad, m.rec("bt", "btw", Ew, Ib),
                                 m.rec("bts", "btsw", Ew, Ib), m.rec("btr", "btrw", Ew, Ib),
                                 m.rec("btc", "btcw", Ew, Ib)));
    m.exportTable(G0FBAo32, m.byReg(bad, bad, bad, bad, m.rec("bt", "btl", Ed, Ib),
                                    m.rec("bts", "btsl", Ed, Ib), m.rec("btr", "btrl", Ed, Ib),
                                    m.rec("btc", "btcl", Ed, Ib)));

    // Only /6 and /7 are defined, each wrapped in needNoPrefix.
    m.exportTable(G0FC7Reg, m.byReg(bad, bad, bad, bad, bad, bad,
                                    m.needNoPrefix(m.rec("rdrand", "rdrandw", Ew)),
                                    m.needNoPrefix(m.rec("rdseed", "rdseedw", Ew))));
    m.exportTable(G0FC7Rego32, m.byReg(bad, bad, bad, bad, bad, bad, bad, bad));
    // /6 goes through bySse, which receives four alternatives; the last one is invalid.
    m.exportTable(G0FC7Mem, m.byReg(bad, m.rec("cmpxchg8b", Mq), bad, bad, m.rec("xsavec", M), bad,
                                    m.bySse(m.rec("vmptrld", Mq), m.rec("vmclear", Mq),
                                            m.rec("vmxon", Mq), bad),
                                    m.needNoPrefix(m.rec("vmptrst", Mq))));
}

// x87 memory forms: one column per escape byte, rows /0-/7.
constexpr void describeX87Memory(MapBuilder& m) {
    // Memory forms of the eight x87 escapes. Each escape gets one byReg table, and the size of the
    // memory operand (Md, Mq, Mw, Mt, M) is what separates escapes that share names.
    const Slot bad = m.invalid();
    //                            /0                          /1                              /2                           /3                             /4                            /5                             /6                            /7
    m.exportTable(XD8, m.byReg(m.rec("fadd", "fadds", Md),  m.rec("fmul", "fmuls", Md),     m.rec("fcom", "fcoms", Md),  m.rec("fcomp", "fcomps", Md), m.rec("fsub", "fsubs", Md),  m.rec("fsubr", "fsubrs", Md),  m.rec("fdiv", "fdivs", Md),  m.rec("fdivr", "fdivrs", Md)));
    // D9 /1 is invalid; fldcw takes Ew while fnstcw takes Mw.
    m.exportTable(XD9, m.byReg(m.rec("fld", "flds", Md),    bad,                            m.rec("fst", "fsts", Md),    m.rec("fstp", "fstps", Md),   m.rec("fldenv", M),           m.rec("fldcw", Ew),            m.rec("fnstenv", M),          m.rec("fnstcw", Mw)));
    m.exportTable(XDA, m.byReg(m.rec("fiadd", "fiaddl", Md), m.rec("fimul", "fimull", Md),  m.rec("ficom", "ficoml", Md), m.rec("ficomp", "ficompl", Md), m.rec("fisub", "fisubl", Md), m.rec("fisubr", "fisubrl", Md), m.rec("fidiv", "fidivl", Md), m.rec("fidivr", "fidivrl", Md)));
    // DB /4 and /6 are invalid; /5 and /7 use Mt with the t suffix.
    m.exportTable(XDB, m.byReg(m.rec("fild", "fildl", Md),  m.rec("fisttp", "fisttpl", Md), m.rec("fist", "fistl", Md),  m.rec("fistp", "fistpl", Md), bad,                           m.rec("fld", "fldt", Mt),      bad,                          m.rec("fstp", "fstpt", Mt)));
    m.exportTable(XDC, m.byReg(m.rec("fadd", "faddl", Mq),  m.rec("fmul", "fmull", Mq),     m.rec("fcom", "fcoml", Mq),  m.rec("fcomp", "fcompl", Mq), m.rec("fsub", "fsubl", Mq),  m.rec("fsubr", "fsubrl", Mq),  m.rec("fdiv", "fdivl", Mq),  m.rec("fdivr", "fdivrl", Mq)));
    m.exportTable(XDD, m.byReg(m.rec("fld", "fldl", Mq),    m.rec("fisttp", "fisttpq", Mq), m.rec("fst", "fstl", Mq),    m.rec("fstp", "fstpl", Mq),   m.rec("frstor", M),           bad,                           m.rec("fnsave", M),           m.rec("fnstsw", Mw)));
    m.exportTable(XDE, m.byReg(m.rec("fiadd", "fiadds", Mw), m.rec("fimul", "fimuls", Mw),  m.rec("ficom", "ficoms", Mw), m.rec("ficomp", "ficomps", Mw), m.rec("fisub", "fisubs", Mw), m.rec("fisubr", "fisubrs", Mw), m.rec("fidiv", "fidivs", Mw), m.rec("fidivr", "fidivrs", Mw)));
    // DF holds the word-integer forms at /0-/3 and the 64-bit fild and fistp at /5 and /7.
    m.exportTable(XDF, m.byReg(m.rec("fild", "filds", Mw),  m.rec("fisttp", "fisttps", Mw), m.rec("fist", "fists", Mw),  m.rec("fistp", "fistps", Mw), m.rec("fbld", "fbldt", Mt),  m.rec("fild", "fildq", Mq),    m.rec("fbstp", "fbstpt", Mt), m.rec("fistp", "fistpq", Mq)));
}

// x87 register forms: X87RegisterTable slot (escape - D8) * 64 + (ModRM - C0).
constexpr void describeX87Registers(MapBuilder& m) {
    // A single flat table of 512 slots, which is 8 escapes times the 64 ModRM values C0-FF; it is
    // addressed as described in the comment above the function.
    const int t = m.root(512);
    const Slot bad = m.invalid();
    // A run of eight ModRM values with one record, or eight single values.
    auto run = [&](unsigned esc, unsigned modrm, Slot s) {
        // Fills eight consecutive slots. For example, run(0xD8, 0xC8, ...) covers slots 8 through
        // 15, which are D8 C8 to D8 CF.
        m.set(t, (esc - 0xD8) * 64 + (modrm - 0xC0), (esc - 0xD8) * 64 + (modrm - 0xC0) + 7, s);
    };
    auto one = [&](unsigned esc, unsigned modrm, Slot s) {
        // Sets a single slot. For example, one(0xDE, 0xD9, ...) gives 6*64 + 25 = 409.
        m.set(t, (esc - 0xD8) * 64 + (modrm - 0xC0), s);
    };
    // A shorthand for a record with two operand renderers, used for the ST0/STi pairs.
    auto ops = [&](const char* name, OperandRenderer a, OperandRenderer b) { return m.rec(name, a, b); };

    // D8
    run(0xD8, 0xC0, ops("fadd", ST0, STi));   run(0xD8, 0xC8, ops("fmul", ST0, STi));
    // fcom and fcomp take a single STi operand, unlike the two-operand arithmetic rows around
    // them.
    run(0xD8, 0xD0, m.rec("fcom", STi));      run(0xD8, 0xD8, m.rec("fcomp", STi));
    run(0xD8, 0xE0, ops("fsub", ST0, STi));   run(0xD8, 0xE8, ops("fsubr", ST0, STi));
    run(0xD8, 0xF0, ops("fdiv", ST0, STi));   run(0xD8, 0xF8, ops("fdivr", ST0, STi));
    // D9
    run(0xD9, 0xC0, m.rec("fld", STi));       run(0xD9, 0xC8, m.rec("fxch", STi));
    // After fnop at D9 D0 (slot 80), slots 81-87 mark D9 D1 to D9 D7 as invalid.
    one(0xD9, 0xD0, m.rec("fnop"));           m.set(t, 64 + 0x11, 64 + 0x17, bad);
    run(0xD9, 0xD8, m.rec("fstp", STi));
    // A nullptr entry is turned into bad by the loop below, so D9 E2, E3, E6, E7 and EF decode as
    // invalid.
    constexpr const char* d9e0[8] = {"fchs", "fabs", nullptr, nullptr, "ftst", "fxam", nullptr, nullptr};
    constexpr const char* d9e8[8] = {"fld1", "fldl2t", "fldl2e", "fldpi", "fldlg2", "fldln2", "fldz", nullptr};
    constexpr const char* d9f0[8] = {"f2xm1", "fyl2x", "fptan", "fpatan", "fxtract", "fprem1", "fdecstp", "fincstp"};
    constexpr const char* d9f8[8] = {"fprem", "fyl2xp1", "fsqrt", "fsincos", "frndint", "fscale", "fsin", "fcos"};
    for (unsigned i = 0; i < 8; ++i) {
        one(0xD9, 0xE0 + i, d9e0[i] ? m.rec(d9e0[i]) : bad);
        one(0xD9, 0xE8 + i, d9e8[i] ? m.rec(d9e8[i]) : bad);
        // d9f0 and d9f8 have no gaps, so their entries go to rec with no null check.
        one(0xD9, 0xF0 + i, m.rec(d9f0[i]));
        one(0xD9, 0xF8 + i, m.rec(d9f8[i]));
    }
    // DA
    run(0xDA, 0xC0, ops("fcmovb", ST0, STi));  run(0xDA, 0xC8, ops("fcmove", ST0, STi));
    run(0xDA, 0xD0, ops("fcmovbe", ST0, STi)); run(0xDA, 0xD8, ops("fcmovu", ST0, STi));
    // DA E0 to E7 are invalid.
    run(0xDA, 0xE0, bad);
    // In the DA E8 row, only E9 (i == 1) is defined.
    for (unsigned i = 0; i < 8; ++i) one(0xDA, 0xE8 + i, i == 1 ? m.rec("fucompp") : bad);
    run(0xDA, 0xF0, bad);                      run(0xDA, 0xF8, bad);
    // DB
    run(0xDB, 0xC0, ops("fcmovnb", ST0, STi));  run(0xDB, 0xC8, ops("fcmovne", ST0, STi));
    run(0xDB, 0xD0, ops("fcmovnbe", ST0, STi)); run(0xDB, 0xD8, ops("fcmovnu", ST0, STi));
    // Only DB E0 to E4 are named; E5 to E7 become bad through the loop below.
    constexpr const char* dbe0[8] = {"feni (287 legacy)", "fdisi (287 legacy)", "fnclex", "fninit",
                                     "fsetpm (287 legacy)", nullptr, nullptr, nullptr};
    for (unsigned i = 0; i < 8; ++i) one(0xDB, 0xE0 + i, dbe0[i] ? m.rec(dbe0[i]) : bad);
    run(0xDB, 0xE8, ops("fucomi", ST0, STi));   run(0xDB, 0xF0, ops("fcomi", ST0, STi));
    // DB F8 to FF are invalid.
    run(0xDB, 0xF8, bad);
    // DC
    run(0xDC, 0xC0, ops("fadd", STi, ST0));   run(0xDC, 0xC8, ops("fmul", STi, ST0));
    // In DC, the E0 row is fsubr and the E8 row is fsub, and the same holds for fdivr and fdiv;
    // this is the reverse of the D8 rows. The operands are also swapped, to STi, ST0.
    run(0xDC, 0xD0, m.rec("fcom", STi));      run(0xDC, 0xD8, m.rec("fcomp", STi));
    run(0xDC, 0xE0, ops("fsubr", STi, ST0));  run(0xDC, 0xE8, ops("fsub", STi, ST0));
    run(0xDC, 0xF0, ops("fdivr", STi, ST0));  run(0xDC, 0xF8, ops("fdiv", STi, ST0));
    // DD
    run(0xDD, 0xC0, m.rec("ffree", STi));     run(0xDD, 0xC8, m.rec("fxch", STi));
    run(0xDD, 0xD0, m.rec("fst", STi));       run(0xDD, 0xD8, m.rec("fstp", STi));
    run(0xDD, 0xE0, m.rec("fucom", STi));     run(0xDD, 0xE8, m.rec("fucomp", STi));
    // DD F0 to FF are invalid.
    run(0xDD, 0xF0, bad);                     run(0xDD, 0xF8, bad);
    // DE
    run(0xDE, 0xC0, ops("faddp", STi, ST0));  run(0xDE, 0xC8, ops("fmulp", STi, ST0));
    run(0xDE, 0xD0, m.rec("fcomp", STi));
    // In the DE D8 row, only DE D9 (slot 409) is fcompp; the other seven values are bad.
    for (unsigned i = 0; i < 8; ++i) one(0xDE, 0xD8 + i, i == 1 ? m.rec("fcompp") : bad);
    run(0xDE, 0xE0, ops("fsubrp", STi, ST0)); run(0xDE, 0xE8, ops("fsubp", STi, ST0));
    run(0xDE, 0xF0, ops("fdivrp", STi, ST0)); run(0xDE, 0xF8, ops("fdivp", STi, ST0));
    // DF
    run(0xDF, 0xC0, m.rec("ffreep", STi));    run(0xDF, 0xC8, m.rec("fxch", STi));
    // DF D0 and DF D8 both decode to fstp STi.
    run(0xDF, 0xD0, m.rec("fstp", STi));      run(0xDF, 0xD8, m.rec("fstp", STi));
    // Only DF E0 is defined, as fnstsw AX; E1 to E7 are invalid.
    for (unsigned i = 0; i < 8; ++i) one(0xDF, 0xE0 + i, i == 0 ? m.rec("fnstsw", AX) : bad);
    run(0xDF, 0xE8, ops("fucomip", ST0, STi)); run(0xDF, 0xF0, ops("fcomip", ST0, STi));
    run(0xDF, 0xF8, bad);

    // Only eight-slot byReg results are exported elsewhere in this file; this export is the one
    // table of 512 slots.
    m.exportTable(XRegisters, t);
}

// Runs all four builders against one MapBuilder, so every table exported here ends up in the same
// pool.
constexpr void describeGroups(MapBuilder& m) {
    describeOneByteGroups(m);
    describeTwoByteGroups(m);
    describeX87Memory(m);
    describeX87Registers(m);
}

// groupPool is made by this macro from describeGroups, and the definitions below read their tables
// out of it by Export key.
MORVANTO_MAP_POOL(groupPool, describeGroups);

}  // namespace

// The template size must match the table stored under the key: 8 for every byReg table, 512 for
// XRegisters.
constexpr DispatchTable<8> Group80 = groupPool.exported<8>(G80);
constexpr DispatchTable<8> Group81 = groupPool.exported<8>(G81);
constexpr DispatchTable<8> Group81o32 = groupPool.exported<8>(G81o32);
constexpr DispatchTable<8> Group83 = groupPool.exported<8>(G83);
constexpr DispatchTable<8> Group83o32 = groupPool.exported<8>(G83o32);
constexpr DispatchTable<8> GroupC0 = groupPool.exported<8>(GC0);
constexpr DispatchTable<8> GroupC1 = groupPool.exported<8>(GC1);
constexpr DispatchTable<8> GroupC1o32 = groupPool.exported<8>(GC1o32);
constexpr DispatchTable<8> GroupD0 = groupPool.exported<8>(GD0);
constexpr DispatchTable<8> GroupD1 = groupPool.exported<8>(GD1);
constexpr DispatchTable<8> GroupD1o32 = groupPool.exported<8>(GD1o32);
constexpr DispatchTable<8> GroupD2 = groupPool.exported<8>(GD2);
constexpr DispatchTable<8> GroupD3 = groupPool.exported<8>(GD3);
constexpr DispatchTable<8> GroupD3o32 = groupPool.exported<8>(GD3o32);
constexpr DispatchTable<8> GroupC6 = groupPool.exported<8>(GC6);
constexpr DispatchTable<8> GroupC7 = groupPool.exported<8>(GC7);
constexpr DispatchTable<8> GroupC7o32 = groupPool.exported<8>(GC7o32);
constexpr DispatchTable<8> GroupF6 = groupPool.exported<8>(GF6);
constexpr DispatchTable<8> GroupF7 = groupPool.exported<8>(GF7);
constexpr DispatchTable<8> GroupF7o32 = groupPool.exported<8>(GF7o32);
constexpr DispatchTable<8> GroupFE = groupPool.exported<8>(GFE);
constexpr DispatchTable<8> GroupFF = groupPool.exported<8>(GFF);
constexpr DispatchTable<8> GroupFFo32 = groupPool.exported<8>(GFFo32);
constexpr DispatchTable<8> Group0F00 = groupPool.exported<8>(G0F00);
constexpr DispatchTable<8> Group0F01Reg = groupPool.exported<8>(G0F01Reg);
constexpr DispatchTable<8> Group0F01Mem = groupPool.exported<8>(G0F01Mem);
constexpr DispatchTable<8> Group0F18 = groupPool.exported<8>(G0F18);
constexpr DispatchTable<8> Group0F71 = groupPool.exported<8>(G0F71);
constexpr DispatchTable<8> Group0F72 = groupPool.exported<8>(G0F72);
constexpr DispatchTable<8> Group0F73 = groupPool.exported<8>(G0F73);
constexpr DispatchTable<8> Group0FAEReg = groupPool.exported<8>(G0FAEReg);
constexpr DispatchTable<8> Group0FAEMem = groupPool.exported<8>(G0FAEMem);
constexpr DispatchTable<8> Group0FBA = groupPool.exported<8>(G0FBA);
constexpr DispatchTable<8> Group0FBAo32 = groupPool.exported<8>(G0FBAo32);
constexpr DispatchTable<8> Group0FC7Reg = groupPool.exported<8>(G0FC7Reg);
constexpr DispatchTable<8> Group0FC7Rego32 = groupPool.exported<8>(G0FC7Rego32);
constexpr DispatchTable<8> Group0FC7Mem = groupPool.exported<8>(G0FC7Mem);
// The x87 memory tables use the same eight-row form as the groups above.
constexpr DispatchTable<8> X87MemD8 = groupPool.exported<8>(XD8);
constexpr DispatchTable<8> X87MemD9 = groupPool.exported<8>(XD9);
constexpr DispatchTable<8> X87MemDA = groupPool.exported<8>(XDA);
constexpr DispatchTable<8> X87MemDB = groupPool.exported<8>(XDB);
constexpr DispatchTable<8> X87MemDC = groupPool.exported<8>(XDC);
constexpr DispatchTable<8> X87MemDD = groupPool.exported<8>(XDD);
constexpr DispatchTable<8> X87MemDE = groupPool.exported<8>(XDE);
constexpr DispatchTable<8> X87MemDF = groupPool.exported<8>(XDF);
// The only 512-slot export, indexed by (escape - D8) * 64 + (ModRM - C0).
constexpr DispatchTable<512> X87RegisterTable = groupPool.exported<512>(XRegisters);

}  // namespace morvanto
