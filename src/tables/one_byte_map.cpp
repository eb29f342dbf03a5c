// One-byte opcode map: slots 00-FF of MainTable16 (o16) and MainTable32 (o32).
#include "tables/map_builder.h"

namespace morvanto {
namespace {

using namespace tables;
using enum OperandRenderer;
using K = TableKind;

// Names of the sixteen Jcc rows 70-7F in condition-code order. Each must match an entry of
// flowOf's conditional list exactly. A name spelled any other way falls through flowOf's checks,
// and its record is classed as FallThrough instead of ConditionalJump.
constexpr const char* jcc[16] = {"jo", "jno", "jb", "jnb", "jz", "jnz", "jbe", "jnbe",
                                 "js", "jns", "jp", "jnp", "jl", "jnl", "jle", "jnle"};

// The eight ALU rows of one operation: op Eb,Gb / Ew,Gw / Gb,Eb / Gw,Ew / AL,Ib / AX,Iw.
constexpr void alu(MapBuilder& m, unsigned base, const char* name, const char* b, const char* w,
                   const char* l) {
    // Writes six rows from base; for base 0x00 that is 00-05. The byte forms at base+0, +2 and +4
    // use same, so the o32 slot points at the o16 record. The word forms get a second record with
    // the dword operands and the l name. Rows base+6 and base+7 are left to the caller, which
    // fills them with push/pop records or prefix slots.
    m.row(base + 0, r, m.rec(name, b, Eb, Gb), same);
    m.row(base + 1, r, m.rec(name, w, Ew, Gw), m.rec(name, l, Ed, Gd));
    m.row(base + 2, r, m.rec(name, b, Gb, Eb), same);
    m.row(base + 3, r, m.rec(name, w, Gw, Ew), m.rec(name, l, Gd, Ed));
    // The accumulator-immediate forms are flagged _, with no ModRM byte. row() fails at compile
    // time if a record in such a row has an operand that needs ModRM.
    m.row(base + 4, _, m.rec(name, b, AL, Ib), same);
    m.row(base + 5, _, m.rec(name, w, AX, Iw), m.rec(name, l, EAX, Id));
}

// Fills both 256-slot roots of the main map. set() rejects a second write to any root slot.
// finish() rejects the map unless every one of the 512 root slots has been written.
constexpr void describeOneByteMap(MapBuilder& m) {
    // Must come first. The o16 root then takes entry slots 0-255 and the o32 root slots 256-511,
    // which is where Pool::mainMap() reads them.
    m.beginMainMap();
    // invalid() builds its record on the first call and returns the cached index after that. Every
    // use of never therefore shares one record flagged recordUndefined, and it allocates no entry
    // slots.
    const Slot never = m.invalid();  // prefix and escape slots: never consulted

    // Op     M  o16 (MainTable16)                          o32 (MainTable32)
    alu(m, 0x00, "add", "addb", "addw", "addl");
    m.row(0x06, _, m.rec("push", "pushw", ES),              m.rec("push", "pushl", ES));
    m.row(0x07, _, m.rec("pop", "popw", ES),                m.rec("pop", "popl", ES));
    alu(m, 0x08, "or", "orb", "orw", "orl");
    m.row(0x0E, _, m.rec("push", "pushw", CS),              m.rec("push", "pushl", CS));
    m.row(0x0F, _, never,                                   same);  // escape to the 0F map
    alu(m, 0x10, "adc", "adcb", "adcw", "adcl");
    m.row(0x16, _, m.rec("push", "pushw", SS),              m.rec("push", "pushl", SS));
    m.row(0x17, _, m.rec("pop", "popw", SS),                m.rec("pop", "popl", SS));
    alu(m, 0x18, "sbb", "sbbb", "sbbw", "sbbl");
    m.row(0x1E, _, m.rec("push", "pushw", DS),              m.rec("push", "pushl", DS));
    m.row(0x1F, _, m.rec("pop", "popw", DS),                m.rec("pop", "popl", DS));
    alu(m, 0x20, "and", "andb", "andw", "andl");
    m.row(0x26, _, never,                                   same);  // es:
    m.row(0x27, _, m.rec("daa"),                            same);
    alu(m, 0x28, "sub", "subb", "subw", "subl");
    m.row(0x2E, _, never,                                   same);  // cs:
    m.row(0x2F, _, m.rec("das"),                            same);
    alu(m, 0x30, "xor", "xorb", "xorw", "xorl");
    m.row(0x36, _, never,                                   same);  // ss:
    m.row(0x37, _, m.rec("aaa"),                            same);
    alu(m, 0x38, "cmp", "cmpb", "cmpw", "cmpl");
    m.row(0x3E, _, never,                                   same);  // ds:
    m.row(0x3F, _, m.rec("aas"),                            same);
    // rows() writes the same Slot into each opcode of the range. All eight opcodes share a single
    // record per column rather than one record each.
    m.rows(0x40, 0x47, _, m.rec("inc", "incw", Zw),         m.rec("inc", "incl", Zd));
    m.rows(0x48, 0x4F, _, m.rec("dec", "decw", Zw),         m.rec("dec", "decl", Zd));
    m.rows(0x50, 0x57, _, m.rec("push", "pushw", Zw),       m.rec("push", "pushl", Zd));
    m.rows(0x58, 0x5F, _, m.rec("pop", "popw", Zw),         m.rec("pop", "popl", Zd));
    // With one name given, rec() uses it for both the Intel and the AT&T text. Here the o32 record
    // differs from the o16 one only in its AT&T name.
    m.row(0x60, _, m.rec("pusha"),                          m.rec("pusha", "pushal"));
    m.row(0x61, _, m.rec("popa"),                           m.rec("popa", "popal"));
    m.row(0x62, r, m.rec("bound", "boundw", Gw, M),         m.rec("bound", "boundl", Gd, M));
    m.row(0x63, r, m.rec("arpl", Ew, Gw),                   same);
    // rows() runs row() once per opcode, so 64 through 67 each get the shared never record in both
    // columns.
    m.rows(0x64, 0x67, _, never,                            same);  // fs: gs: o16 a32
    m.row(0x68, _, m.rec("push", "pushw", Iw),              m.rec("push", "pushl", Id));
    m.row(0x69, r, m.rec("imul", "imulw", Gw, Ew, Iw),      m.rec("imul", "imull", Gd, Ed, Id));
    m.row(0x6A, _, m.rec("push", "pushw", sIbw),            m.rec("push", "pushl", sIbd));
    m.row(0x6B, r, m.rec("imul", "imulw", Gw, Ew, sIbw),    m.rec("imul", "imull", Gd, Ed, sIbd));
    // stringOp() accepts only a record; wrapping a table, an ext() slot or same fails at compile
    // time. Because same copies the whole o16 Slot, the o32 slot is a StringOp slot as well.
    m.row(0x6C, _, m.stringOp(m.rec("insb", Yb, DX)),       same);
    m.row(0x6D, _, m.stringOp(m.rec("insw", Yw, DX)),       m.stringOp(m.rec("insd", "insl", Yd, DX)));
    m.row(0x6E, _, m.stringOp(m.rec("outsb", DX, Xb)),      same);
    m.row(0x6F, _, m.stringOp(m.rec("outsw", DX, Xw)),      m.stringOp(m.rec("outsd", "outsl", DX, Xd)));
    // The loop writes 70 through 7F from jcc. same makes both columns share each record, so o16
    // and o32 decode the same Jb form.
    for (unsigned cc = 0; cc < 16; ++cc)
        m.row(0x70 + cc, _, m.rec(jcc[cc], Jb),             same);
    // ext() checks at compile time that the group's size matches subTableSize(ByReg). A ByReg
    // external slot counts as using ModRM, so this row must carry r or row() fails.
    m.row(0x80, r, m.ext(K::ByReg, Group80),                same);
    m.row(0x81, r, m.ext(K::ByReg, Group81),                m.ext(K::ByReg, Group81o32));
    // 82 reuses Group80, so both opcodes lead to the same exported table.
    m.row(0x82, r, m.ext(K::ByReg, Group80),                same);
    m.row(0x83, r, m.ext(K::ByReg, Group83),                m.ext(K::ByReg, Group83o32));
    m.row(0x84, r, m.rec("test", "testb", Eb, Gb),          same);
    m.row(0x85, r, m.rec("test", "testw", Ew, Gw),          m.rec("test", "testl", Ed, Gd));
    m.row(0x86, r, m.rec("xchg", "xchgb", Eb, Gb),          same);
    m.row(0x87, r, m.rec("xchg", "xchgw", Ew, Gw),          m.rec("xchg", "xchgl", Ed, Gd));
    m.row(0x88, r, m.rec("mov", "movb", Eb, Gb),            same);
    m.row(0x89, r, m.rec("mov", "movw", Ew, Gw),            m.rec("mov", "movl", Ed, Gd));
    m.row(0x8A, r, m.rec("mov", "movb", Gb, Eb),            same);
    m.row(0x8B, r, m.rec("mov", "movw", Gw, Ew),            m.rec("mov", "movl", Gd, Ed));
    m.row(0x8C, r, m.rec("mov", "movw", Ew, Sw),            same);
    m.row(0x8D, r, m.rec("lea", "leaw", Gw, M),             m.rec("lea", "leal", Gd, M));
    m.row(0x8E, r, m.rec("mov", "movw", Sw, Ew),            same);
    m.row(0x8F, r, m.rec("pop", "popw", Ew),                m.rec("pop", "popl", Ed));
    // bySse() builds a four-slot sub-table in none, 66, F3, F2 order, so only the F3 column
    // selects pause. Each rec() call here makes its own nop record. The table has no ModRM
    // operand, which lets the row use _.
    m.row(0x90, _, m.bySse(m.rec("nop"), m.rec("nop"), m.rec("pause"), m.rec("nop")), same);
    m.rows(0x91, 0x97, _, m.rec("xchg", "xchgw", Zw, AX),   m.rec("xchg", "xchgl", Zd, EAX));
    m.row(0x98, _, m.rec("cbw", "cbtw"),                    m.rec("cwde", "cwtl"));
    m.row(0x99, _, m.rec("cwd", "cwtd"),                    m.rec("cdq", "cltd"));
    // flowOf matches callf by its Intel name and gives it Call flow with the far bit. The indirect
    // bit is added unless an operand's source is Branch or FarPtr.
    m.row(0x9A, _, m.rec("callf", "lcall", Ap16),           m.rec("callf", "lcall", Ap32));
    m.row(0x9B, _, m.rec("fwait"),                          same);
    m.row(0x9C, _, m.rec("pushf"),                          m.rec("pushf", "pushfl"));
    m.row(0x9D, _, m.rec("popf"),                           m.rec("popf", "popfl"));
    m.row(0x9E, _, m.rec("sahf"),                           same);
    m.row(0x9F, _, m.rec("lahf"),                           same);
    m.row(0xA0, _, m.rec("mov", "movb", AL, Ob),            same);
    m.row(0xA1, _, m.rec("mov", "movw", AX, Ow),            m.rec("mov", "movl", EAX, Od));
    m.row(0xA2, _, m.rec("mov", "movb", Ob, AL),            same);
    m.row(0xA3, _, m.rec("mov", "movw", Ow, AX),            m.rec("mov", "movl", Od, EAX));
    m.row(0xA4, _, m.stringOp(m.rec("movsb", Yb, Xb)),      same);
    m.row(0xA5, _, m.stringOp(m.rec("movsw", Yw, Xw)),      m.stringOp(m.rec("movsd", "movsl", Yd, Xd)));
    m.row(0xA6, _, m.stringOp(m.rec("cmpsb", Xb, Yb)),      same);
    m.row(0xA7, _, m.stringOp(m.rec("cmpsw", Xw, Yw)),      m.stringOp(m.rec("cmpsd", "cmpsl", Xd, Yd)));
    m.row(0xA8, _, m.rec("test", "testb", AL, Ib),          same);
    m.row(0xA9, _, m.rec("test", "testw", AX, Iw),          m.rec("test", "testl", EAX, Id));
    m.row(0xAA, _, m.stringOp(m.rec("stosb", Yb, AL)),      same);
    m.row(0xAB, _, m.stringOp(m.rec("stosw", Yw, AX)),      m.stringOp(m.rec("stosd", "stosl", Yd, EAX)));
    m.row(0xAC, _, m.stringOp(m.rec("lodsb", AL, Xb)),      same);
    m.row(0xAD, _, m.stringOp(m.rec("lodsw", AX, Xw)),      m.stringOp(m.rec("lodsd", "lodsl", EAX, Xd)));
    m.row(0xAE, _, m.stringOp(m.rec("scasb", AL, Yb)),      same);
    m.row(0xAF, _, m.stringOp(m.rec("scasw", AX, Yw)),      m.stringOp(m.rec("scasd", "scasl", EAX, Yd)));
    m.rows(0xB0, 0xB7, _, m.rec("mov", "movb", Zb, Ib),     same);
    m.rows(0xB8, 0xBF, _, m.rec("mov", "movw", Zw, Iw),     m.rec("mov", "movl", Zd, Id));
    m.row(0xC0, r, m.ext(K::ByReg, GroupC0),                same);
    m.row(0xC1, r, m.ext(K::ByReg, GroupC1),                m.ext(K::ByReg, GroupC1o32));
    m.row(0xC2, _, m.rec("ret", Iw),                        same);
    m.row(0xC3, _, m.rec("ret"),                            same);
    m.row(0xC4, r, m.rec("les", "lesw", Gw, M),             m.rec("les", "lesl", Gd, M));
    m.row(0xC5, r, m.rec("lds", "ldsw", Gw, M),             m.rec("lds", "ldsl", Gd, M));
    m.row(0xC6, r, m.ext(K::ByReg, GroupC6),                same);
    m.row(0xC7, r, m.ext(K::ByReg, GroupC7),                m.ext(K::ByReg, GroupC7o32));
    // IwIb fills two operands from one entry. record() therefore accepts it only as the last
    // operand and never as a fourth.
    m.row(0xC8, _, m.rec("enter", IwIb),                    same);
    m.row(0xC9, _, m.rec("leave"),                          same);
    m.row(0xCA, _, m.rec("retf", "lret", Iw),               same);
    m.row(0xCB, _, m.rec("retf", "lret"),                   same);
    m.row(0xCC, _, m.rec("int3"),                           same);
    m.row(0xCD, _, m.rec("int", Ib),                        same);
    m.row(0xCE, _, m.rec("into"),                           same);
    // flowOf matches iret by its Intel name. Both records get InterruptReturn flow with the far
    // bit, whatever their AT&T names.
    m.row(0xCF, _, m.rec("iret", "iretw"),                  m.rec("iret", "iretd"));
    m.row(0xD0, r, m.ext(K::ByReg, GroupD0),                same);
    m.row(0xD1, r, m.ext(K::ByReg, GroupD1),                m.ext(K::ByReg, GroupD1o32));
    m.row(0xD2, r, m.ext(K::ByReg, GroupD2),                same);
    m.row(0xD3, r, m.ext(K::ByReg, GroupD3),                m.ext(K::ByReg, GroupD3o32));
    m.row(0xD4, _, m.rec("aam", Ib),                        same);
    m.row(0xD5, _, m.rec("aad", Ib),                        same);
    m.row(0xD6, _, m.rec("salc"),                           same);
    m.row(0xD7, _, m.rec("xlat"),                           same);
    // ext() skips the size check for X87 tables. An X87 external slot still counts as using ModRM,
    // so these rows need r.
    m.row(0xD8, r, m.ext(K::X87, X87MemD8),                 same);
    m.row(0xD9, r, m.ext(K::X87, X87MemD9),                 same);
    m.row(0xDA, r, m.ext(K::X87, X87MemDA),                 same);
    m.row(0xDB, r, m.ext(K::X87, X87MemDB),                 same);
    m.row(0xDC, r, m.ext(K::X87, X87MemDC),                 same);
    m.row(0xDD, r, m.ext(K::X87, X87MemDD),                 same);
    m.row(0xDE, r, m.ext(K::X87, X87MemDE),                 same);
    m.row(0xDF, r, m.ext(K::X87, X87MemDF),                 same);
    // loopne, loope, loop and jcxz are in flowOf's loop list, so they get Loop flow in both
    // columns through same.
    m.row(0xE0, _, m.rec("loopne", Jb),                     same);
    m.row(0xE1, _, m.rec("loope", Jb),                      same);
    m.row(0xE2, _, m.rec("loop", Jb),                       same);
    m.row(0xE3, _, m.rec("jcxz", Jb),                       same);
    m.row(0xE4, _, m.rec("in", "inb", AL, Ib),              same);
    m.row(0xE5, _, m.rec("in", "inw", AX, Ib),              m.rec("in", "inl", EAX, Ib));
    m.row(0xE6, _, m.rec("out", "outb", Ib, AL),            same);
    m.row(0xE7, _, m.rec("out", "outw", Ib, AX),            m.rec("out", "outl", Ib, EAX));
    // call and jmp get Call or Jump flow from their names. The indirect bit is set unless Jw or Jd
    // has a Branch or FarPtr source.
    m.row(0xE8, _, m.rec("call", Jw),                       m.rec("call", Jd));
    m.row(0xE9, _, m.rec("jmp", Jw),                        m.rec("jmp", Jd));
    m.row(0xEA, _, m.rec("jmpf", "ljmp", Ap16),             m.rec("jmpf", "ljmp", Ap32));
    m.row(0xEB, _, m.rec("jmp", Jb),                        same);
    m.row(0xEC, _, m.rec("in", "inb", AL, DX),              same);
    m.row(0xED, _, m.rec("in", "inw", AX, DX),              m.rec("in", "inl", EAX, DX));
    m.row(0xEE, _, m.rec("out", "outb", DX, AL),            same);
    m.row(0xEF, _, m.rec("out", "outw", DX, AX),            m.rec("out", "outl", DX, EAX));
    m.row(0xF0, _, never,                                   same);  // lock
    m.row(0xF1, _, m.rec("int1"),                           same);
    // These are ordinary operand-less records and get FallThrough flow, since flowOf knows neither
    // name. They differ from the never slots used for the other prefixes.
    m.row(0xF2, _, m.rec("repne"),                          same);  // repeat word only
    m.row(0xF3, _, m.rec("rep"),                            same);  // repeat word only
    // hlt is the one name flowOf classes as Halt.
    m.row(0xF4, _, m.rec("hlt"),                            same);
    m.row(0xF5, _, m.rec("cmc"),                            same);
    m.row(0xF6, r, m.ext(K::ByReg, GroupF6),                same);
    m.row(0xF7, r, m.ext(K::ByReg, GroupF7),                m.ext(K::ByReg, GroupF7o32));
    m.row(0xF8, _, m.rec("clc"),                            same);
    m.row(0xF9, _, m.rec("stc"),                            same);
    m.row(0xFA, _, m.rec("cli"),                            same);
    m.row(0xFB, _, m.rec("sti"),                            same);
    m.row(0xFC, _, m.rec("cld"),                            same);
    m.row(0xFD, _, m.rec("std"),                            same);
    m.row(0xFE, r, m.ext(K::ByReg, GroupFE),                same);
    m.row(0xFF, r, m.ext(K::ByReg, GroupFF),                m.ext(K::ByReg, GroupFFo32));
}

// First evaluates describeOneByteMap only to count entries, records and exports into
// oneBytePoolCounts. It then defines oneBytePool as a constant whose slots point into its own
// entries and records arrays. A failed map check stops compilation at either step.
MORVANTO_MAP_POOL(oneBytePool, describeOneByteMap);

}  // namespace

// Copies the two 256-entry roots and the ModRM column out of the pool. The copied entries still
// point at sub-tables and records inside oneBytePool.
constexpr MainMapHalf OneByteMap = oneBytePool.mainMap();

}  // namespace morvanto
