// Two-byte opcode map (0F xx): slots 0x100-0x1FF of MainTable16 (o16, no 66 prefix)
// and MainTable32 (o32, 66 prefix). The mandatory prefix is tested only by the
// slot kinds that look at it (bySse, noneOr66, need...).
#include <initializer_list>

#include "tables/map_builder.h"

namespace morvanto {
namespace {

using namespace tables;
using enum OperandRenderer;
using K = TableKind;

// Condition codes of jcc, setcc and cmovcc, in opcode order.
constexpr const char* cc[16] = {"o", "no", "b", "nb", "z", "nz", "be", "nbe",
                                "s", "ns", "p", "np", "l", "nl", "le", "nle"};

// Reached only while the compiler evaluates the map: the call site is the error.
[[noreturn]] void mapError(const char* why) { throw why; }

// A mnemonic made of pieces: join("cmov", "nz", "w") is "cmovnzw".
struct Name {
    // Zero-initialized, so join leaves its text NUL-terminated and every later byte zero,
    // including the last byte of the array.
    char text[mnemonicCapacity]{};
};

// Copies a, then b, then c into one zeroed Name, in order; the default c adds nothing. For
// example, join("cmov", "nle", "w") yields "cmovnlew" (8 characters) and join("cmov", "nle")
// yields "cmovnle".
constexpr Name join(const char* a, const char* b, const char* c = "") {
    Name n;
    std::size_t i = 0;
    for (const char* piece : {a, b, c}) {
        for (; *piece != '\0'; ++piece) {
            // The test runs before each write, so at most mnemonicCapacity - 1 (23) characters are
            // copied and a NUL always follows them. Reaching mapError while the map is evaluated
            // at compile time stops the build.
            if (i + 1 >= mnemonicCapacity) mapError("mnemonic too long");
            n.text[i++] = *piece;
        }
    }
    // Returned by value. The call sites take .text of a temporary, which lives until the end of
    // the full expression that contains the m.rec call.
    return n;
}

// pair X: the MMX form without a prefix, the SSE form with 66.
constexpr Slot pair(MapBuilder& m, const char* x) {
    // The same mnemonic in both branches: with no prefix it takes MMX operands (Pq, Qq), with 66
    // it takes SSE operands (Vx, Wx).
    return m.noneOr66(m.rec(x, Pq, Qq), m.rec(x, Vx, Wx));
}

// quad X: Xps, Xpd, Xss, Xsd for no prefix, 66, F3, F2.
constexpr Slot quad(MapBuilder& m, const char* x) {
    // Branch order is none, 66, F3, F2, and each mnemonic gets a suffix. The scalar forms read Wd
    // or Wq (4 or 8 bytes) instead of Wx. For example, quad(m, "sqrt") gives sqrtps, sqrtpd,
    // sqrtss and sqrtsd.
    return m.bySse(m.rec2(x, "ps", Vx, Wx), m.rec2(x, "pd", Vx, Wx),
                   m.rec2(x, "ss", Vx, Wd), m.rec2(x, "sd", Vx, Wq));
}

// pspd X: Xps without a prefix, Xpd with 66.
constexpr Slot pspd(MapBuilder& m, const char* x) {
    // For example, pspd(m, "unpckl") gives unpcklps with no prefix and unpcklpd with 66.
    return m.noneOr66(m.rec2(x, "ps", Vx, Wx), m.rec2(x, "pd", Vx, Wx));
}

// need66 X: the SSE form Vx, Wx with 66, "(invalid)" otherwise.
constexpr Slot need66VxWx(MapBuilder& m, const char* x) { return m.need66(m.rec(x, Vx, Wx)); }

// A family: the names of the opcodes lo..hi in order, each row made by `form`,
// the same in both columns.
constexpr void family(MapBuilder& m, unsigned lo, unsigned hi, bool modrm,
                      Slot (*form)(MapBuilder&, const char*),
                      std::initializer_list<const char*> names) {
    // The list must have exactly hi - lo + 1 names. For example, family 0x54-0x57 needs 4 names,
    // so a missing or extra name stops compilation instead of shifting the later rows.
    if (names.size() != hi - lo + 1) mapError("a family must name every opcode of its range");
    unsigned op = lo;
    // Each name fills the next opcode in order, and `same` repeats the o16 slot in the o32 column.
    for (const char* x : names) m.row(op++, modrm, form(m, x), same);
}

// beginMainMap is called before any row. The rows below are given in opcode order and together
// cover 0x00-0xFF once each. A loop fills each of 0x40, 0x80 and 0x90 with 16 condition codes
// taken from cc.
constexpr void describeTwoByteMap(MapBuilder& m) {
    m.beginMainMap();
    // One invalid slot is made and reused for every undefined encoding and every unused prefix
    // branch.
    const Slot bad = m.invalid();

    // 0F   M  o16 (MainTable16)                                  o32 (MainTable32)
    m.row(0x00, r, m.ext(K::ByReg, Group0F00),                      same);
    // byMod sends the register form (mod 3) and the memory form to different ByReg groups, so
    // ModRM.reg is looked up in a separate 8-slot table for each form.
    m.row(0x01, r, m.byMod(m.ext(K::ByReg, Group0F01Reg),
                           m.ext(K::ByReg, Group0F01Mem)),          same);
    // The source stays Ew in the o32 column; only the destination widens to Gd and the AT&T suffix
    // changes.
    m.row(0x02, r, m.rec("lar", "larw", Gw, Ew),                    m.rec("lar", "larl", Gd, Ew));
    m.row(0x03, r, m.rec("lsl", "lslw", Gw, Ew),                    m.rec("lsl", "lsll", Gd, Ew));
    m.row(0x04, _, bad,                                             same);
    m.row(0x05, _, m.rec("syscall"),                                same);
    m.row(0x06, _, m.rec("clts"),                                   same);
    m.row(0x07, _, m.rec("sysret"),                                 same);
    m.row(0x08, _, m.rec("invd"),                                   same);
    m.row(0x09, _, m.rec("wbinvd"),                                 same);
    m.row(0x0A, _, bad,                                             same);
    m.row(0x0B, _, m.rec("ud2"),                                    same);
    m.row(0x0C, _, bad,                                             same);
    // Mb is memory-only, so the register form of this encoding renders as "(bad)".
    m.row(0x0D, r, m.rec("prefetchw", Mb),                          same);
    m.row(0x0E, _, m.rec("femms"),                                  same);
    // Suffix3DNow leads to the 256-slot ThreeDNowTable, which is indexed by the suffix byte that
    // follows the Pq, Qq operands.
    m.row(0x0F, r, m.ext(K::Suffix3DNow, ThreeDNowTable),           same);

    // The bySse branches are in the order none, 66, F3, F2. The scalar moves movss and movsd use
    // Wd and Wq, so their memory forms are 4 and 8 bytes.
    m.row(0x10, r, m.bySse(m.rec("movups", Vx, Wx), m.rec("movupd", Vx, Wx),
                           m.rec("movss", Vx, Wd), m.rec("movsd", Vx, Wq)),      same);
    m.row(0x11, r, m.bySse(m.rec("movups", Wx, Vx), m.rec("movupd", Wx, Vx),
                           m.rec("movss", Wd, Vx), m.rec("movsd", Wq, Vx)),      same);
    // Without a prefix, the mod field picks the instruction: register form gives movhlps Vx, Ux;
    // memory form gives movlps Vx, Mq.
    m.row(0x12, r, m.bySse(m.byMod(m.rec("movhlps", Vx, Ux), m.rec("movlps", Vx, Mq)),
                           m.rec("movlpd", Vx, Mq),
                           m.rec("movsldup", Vx, Wx), m.rec("movddup", Vx, Wq)), same);
    m.row(0x13, r, m.noneOr66(m.rec("movlps", Mq, Vx), m.rec("movlpd", Mq, Vx)),  same);
    // This gives unpcklps/unpcklpd at 0x14 and unpckhps/unpckhpd at 0x15.
    family(m, 0x14, 0x15, r, pspd, {"unpckl", "unpckh"});
    m.row(0x16, r, m.bySse(m.byMod(m.rec("movlhps", Vx, Ux), m.rec("movhps", Vx, Mq)),
                           m.rec("movhpd", Vx, Mq),
                           m.rec("movshdup", Vx, Wx), bad),                      same);
    m.row(0x17, r, m.noneOr66(m.rec("movhps", Mq, Vx), m.rec("movhpd", Mq, Vx)),  same);
    m.row(0x18, r, m.ext(K::ByReg, Group0F18),                      same);
    // One nop record with ModRM serves all seven opcodes 0x19-0x1F in both columns.
    m.rows(0x19, 0x1F, r, m.rec("nop"),                             same);

    // Rd reads ModRM.rm as a register and Cd/Dd read ModRM.reg. The AT&T name is movl in both
    // columns.
    m.row(0x20, rr, m.rec("mov", "movl", Rd, Cd),                   same);
    m.row(0x21, rr, m.rec("mov", "movl", Rd, Dd),                   same);
    m.row(0x22, rr, m.rec("mov", "movl", Cd, Rd),                   same);
    m.row(0x23, rr, m.rec("mov", "movl", Dd, Rd),                   same);
    m.row(0x24, r, bad,                                             same);
    m.row(0x25, _, bad,                                             same);
    m.row(0x26, r, bad,                                             same);
    m.row(0x27, _, bad,                                             same);
    m.row(0x28, r, m.noneOr66(m.rec("movaps", Vx, Wx), m.rec("movapd", Vx, Wx)),  same);
    m.row(0x29, r, m.noneOr66(m.rec("movaps", Wx, Vx), m.rec("movapd", Wx, Vx)),  same);
    // With no prefix or 66, the source is an MMX Qq. With F3 or F2, the source is Ey, which widens
    // to a 64-bit register under the ByW flag.
    m.row(0x2A, r, m.bySse(m.rec("cvtpi2ps", Vx, Qq), m.rec("cvtpi2pd", Vx, Qq),
                           m.rec("cvtsi2ss", Vx, Ey), m.rec("cvtsi2sd", Vx, Ey)), same);
    // The scalar non-temporal stores have memory-only destinations of 4 and 8 bytes; the packed
    // ones use Mx.
    m.row(0x2B, r, m.bySse(m.rec("movntps", Mx, Vx), m.rec("movntpd", Mx, Vx),
                           m.rec("movntss", Md, Vx), m.rec("movntsd", Mq, Vx)),  same);
    m.row(0x2C, r, m.bySse(m.rec("cvttps2pi", Pq, Wx), m.rec("cvttpd2pi", Pq, Wx),
                           m.rec("cvttss2si", Gy, Wd), m.rec("cvttsd2si", Gy, Wq)), same);
    m.row(0x2D, r, m.bySse(m.rec("cvtps2pi", Pq, Wx), m.rec("cvtpd2pi", Pq, Wx),
                           m.rec("cvtss2si", Gy, Wd), m.rec("cvtsd2si", Gy, Wq)), same);
    m.row(0x2E, r, m.noneOr66(m.rec("ucomiss", Vx, Wd), m.rec("ucomisd", Vx, Wq)), same);
    m.row(0x2F, r, m.noneOr66(m.rec("comiss", Vx, Wd), m.rec("comisd", Vx, Wq)),  same);

    m.row(0x30, _, m.rec("wrmsr"),                                  same);
    m.row(0x31, _, m.rec("rdtsc"),                                  same);
    m.row(0x32, _, m.rec("rdmsr"),                                  same);
    m.row(0x33, _, m.rec("rdpmc"),                                  same);
    m.row(0x34, _, m.rec("sysenter"),                               same);
    m.row(0x35, _, m.rec("sysexit"),                                same);
    m.row(0x36, _, bad,                                             same);
    m.row(0x37, _, m.rec("getsec"),                                 same);
    // ThreeByte leads to a 256-slot sub-table indexed by the third opcode byte.
    m.row(0x38, r, m.ext(K::ThreeByte, Map0F38),                    same);
    m.row(0x39, _, bad,                                             same);
    m.row(0x3A, r, m.ext(K::ThreeByte, Map0F3A),                    same);
    m.rows(0x3B, 0x3F, _, bad,                                      same);

    // cmovcc [cmovccw] Gw, Ew | cmovcc [cmovccl] Gd, Ed
    for (unsigned c = 0; c < 16; ++c)
        m.row(0x40 + c, r, m.rec(join("cmov", cc[c]).text, join("cmov", cc[c], "w").text, Gw, Ew),
                           m.rec(join("cmov", cc[c]).text, join("cmov", cc[c], "l").text, Gd, Ed));

    // Ux is register-only, so a memory ModRM here has no valid operand form.
    m.row(0x50, r, m.noneOr66(m.rec("movmskps", Gd, Ux), m.rec("movmskpd", Gd, Ux)), same);
    m.row(0x51, r, quad(m, "sqrt"),                                 same);
    // Only the packed (no prefix) and F3 scalar forms exist; the 66 and F2 branches are invalid.
    m.row(0x52, r, m.bySse(m.rec("rsqrtps", Vx, Wx), bad, m.rec("rsqrtss", Vx, Wd), bad), same);
    m.row(0x53, r, m.bySse(m.rec("rcpps", Vx, Wx), bad, m.rec("rcpss", Vx, Wd), bad),     same);
    // This gives andps/andpd through xorps/xorpd at 0x54-0x57.
    family(m, 0x54, 0x57, r, pspd, {"and", "andn", "or", "xor"});
    family(m, 0x58, 0x59, r, quad, {"add", "mul"});
    m.row(0x5A, r, m.bySse(m.rec("cvtps2pd", Vx, Wx), m.rec("cvtpd2ps", Vx, Wx),
                           m.rec("cvtss2sd", Vx, Wd), m.rec("cvtsd2ss", Vx, Wq)), same);
    m.row(0x5B, r, m.bySse(m.rec("cvtdq2ps", Vx, Wx), m.rec("cvtps2dq", Vx, Wx),
                           m.rec("cvttps2dq", Vx, Wx), bad),                     same);
    // This gives subps ... subsd through maxps ... maxsd at 0x5C-0x5F.
    family(m, 0x5C, 0x5F, r, quad, {"sub", "min", "div", "max"});

    // The MMX unpack-low forms read Qd (4 bytes), not Qq.
    m.row(0x60, r, m.noneOr66(m.rec("punpcklbw", Pq, Qd), m.rec("punpcklbw", Vx, Wx)), same);
    m.row(0x61, r, m.noneOr66(m.rec("punpcklwd", Pq, Qd), m.rec("punpcklwd", Vx, Wx)), same);
    m.row(0x62, r, m.noneOr66(m.rec("punpckldq", Pq, Qd), m.rec("punpckldq", Vx, Wx)), same);
    // Nine names for 0x63-0x6B, each an MMX/SSE pair.
    family(m, 0x63, 0x6B, r, pair, {"packsswb", "pcmpgtb", "pcmpgtw", "pcmpgtd", "packuswb",
                                    "punpckhbw", "punpckhwd", "punpckhdq", "packssdw"});
    // These two exist only as SSE forms, so the no-prefix branch is invalid.
    family(m, 0x6C, 0x6D, r, need66VxWx, {"punpcklqdq", "punpckhqdq"});
    m.row(0x6E, r, m.noneOr66(m.rec("movd", Pq, Ed), m.rec("movd", Vx, Ed)),     same);
    m.row(0x6F, r, m.bySse(m.rec("movq", Pq, Qq), m.rec("movdqa", Vx, Wx),
                           m.rec("movdqu", Vx, Wx), bad),                        same);
    // Each branch takes a shuffle-control Ib after its operands.
    m.row(0x70, r, m.bySse(m.rec("pshufw", Pq, Qq, Ib), m.rec("pshufd", Vx, Wx, Ib),
                           m.rec("pshufhw", Vx, Wx, Ib), m.rec("pshuflw", Vx, Wx, Ib)), same);
    m.row(0x71, r, m.ext(K::ByReg, Group0F71),                      same);
    m.row(0x72, r, m.ext(K::ByReg, Group0F72),                      same);
    m.row(0x73, r, m.ext(K::ByReg, Group0F73),                      same);
    family(m, 0x74, 0x76, r, pair, {"pcmpeqb", "pcmpeqw", "pcmpeqd"});
    m.row(0x77, _, m.rec("emms"),                                   same);
    // With 66, a ByReg table of 8 slots is used, and only ModRM.reg = 0 gives extrq, which takes
    // two immediates. With F2, insertq also takes two Ib operands.
    m.row(0x78, r, m.bySse(m.rec("vmread", Ed, Gd),
                           m.byReg(m.rec("extrq", Ux, Ib, Ib), bad, bad, bad, bad, bad, bad, bad),
                           bad, m.rec("insertq", Vx, Ux, Ib, Ib)),               same);
    m.row(0x79, r, m.bySse(m.rec("vmwrite", Gd, Ed), m.rec("extrq", Vx, Ux),
                           bad, m.rec("insertq", Vx, Ux)),                       same);
    m.rows(0x7A, 0x7B, _, bad,                                      same);
    m.row(0x7C, r, m.bySse(bad, m.rec("haddpd", Vx, Wx), bad, m.rec("haddps", Vx, Wx)), same);
    m.row(0x7D, r, m.bySse(bad, m.rec("hsubpd", Vx, Wx), bad, m.rec("hsubps", Vx, Wx)), same);
    // F3 turns this row into the SSE movq Vx, Wq load; F2 is invalid.
    m.row(0x7E, r, m.bySse(m.rec("movd", Ed, Pq), m.rec("movd", Ed, Vx),
                           m.rec("movq", Vx, Wq), bad),                          same);
    m.row(0x7F, r, m.bySse(m.rec("movq", Qq, Pq), m.rec("movdqa", Wx, Vx),
                           m.rec("movdqu", Wx, Vx), bad),                        same);

    // jcc Jw | jcc Jd
    for (unsigned c = 0; c < 16; ++c)
        m.row(0x80 + c, _, m.rec2("j", cc[c], Jw), m.rec2("j", cc[c], Jd));
    // setcc Eb
    for (unsigned c = 0; c < 16; ++c)
        m.row(0x90 + c, r, m.rec2("set", cc[c], Eb), same);

    // The same FS operand in both columns; only the AT&T suffix (pushw or pushl) follows the
    // column.
    m.row(0xA0, _, m.rec("push", "pushw", FS),                      m.rec("push", "pushl", FS));
    m.row(0xA1, _, m.rec("pop", "popw", FS),                        m.rec("pop", "popl", FS));
    m.row(0xA2, _, m.rec("cpuid"),                                  same);
    m.row(0xA3, r, m.rec("bt", "btw", Ew, Gw),                      m.rec("bt", "btl", Ed, Gd));
    // The shift count is an immediate byte here and CL in 0xA5; 0xAC/0xAD repeat the same layout
    // for shrd.
    m.row(0xA4, r, m.rec("shld", "shldw", Ew, Gw, Ib),              m.rec("shld", "shldl", Ed, Gd, Ib));
    m.row(0xA5, r, m.rec("shld", "shldw", Ew, Gw, CL),              m.rec("shld", "shldl", Ed, Gd, CL));
    m.rows(0xA6, 0xA7, _, bad,                                      same);
    m.row(0xA8, _, m.rec("push", "pushw", GS),                      m.rec("push", "pushl", GS));
    m.row(0xA9, _, m.rec("pop", "popw", GS),                        m.rec("pop", "popl", GS));
    m.row(0xAA, _, m.rec("rsm"),                                    same);
    m.row(0xAB, r, m.rec("bts", "btsw", Ew, Gw),                    m.rec("bts", "btsl", Ed, Gd));
    m.row(0xAC, r, m.rec("shrd", "shrdw", Ew, Gw, Ib),              m.rec("shrd", "shrdl", Ed, Gd, Ib));
    m.row(0xAD, r, m.rec("shrd", "shrdw", Ew, Gw, CL),              m.rec("shrd", "shrdl", Ed, Gd, CL));
    // Register and memory forms of 0F AE are separate ByReg groups, shared by both columns.
    m.row(0xAE, r, m.byMod(m.ext(K::ByReg, Group0FAEReg),
                           m.ext(K::ByReg, Group0FAEMem)),          same);
    m.row(0xAF, r, m.rec("imul", "imulw", Gw, Ew),                  m.rec("imul", "imull", Gd, Ed));

    // A byte operation does not depend on operand size, so both columns share one record.
    m.row(0xB0, r, m.rec("cmpxchg", "cmpxchgb", Eb, Gb),            same);
    m.row(0xB1, r, m.rec("cmpxchg", "cmpxchgw", Ew, Gw),            m.rec("cmpxchg", "cmpxchgl", Ed, Gd));
    // M has size 0, so the far-pointer operand is memory-only with no size of its own.
    m.row(0xB2, r, m.rec("lss", "lssw", Gw, M),                     m.rec("lss", "lssl", Gd, M));
    m.row(0xB3, r, m.rec("btr", "btrw", Ew, Gw),                    m.rec("btr", "btrl", Ed, Gd));
    m.row(0xB4, r, m.rec("lfs", "lfsw", Gw, M),                     m.rec("lfs", "lfsl", Gd, M));
    m.row(0xB5, r, m.rec("lgs", "lgsw", Gw, M),                     m.rec("lgs", "lgsl", Gd, M));
    // The Intel name is movzx in both columns; only the AT&T name records the widths.
    m.row(0xB6, r, m.rec("movzx", "movzbw", Gw, Eb),                m.rec("movzx", "movzbl", Gd, Eb));
    m.row(0xB7, r, m.rec("mov", "movw", Gw, Ew),                    m.rec("movzx", "movzwl", Gd, Ew));
    // popcnt exists only with F3; the other prefix states fall to the invalid form in each column.
    m.row(0xB8, r, m.needF3(m.rec("popcnt", Gw, Ew)),               m.needF3(m.rec("popcnt", Gd, Ed)));
    m.row(0xB9, r, m.rec("ud1"),                                    same);
    // The o32 column of a group with 32-bit operands is a group of its own.
    m.row(0xBA, r, m.ext(K::ByReg, Group0FBA),                      m.ext(K::ByReg, Group0FBAo32));
    m.row(0xBB, r, m.rec("btc", "btcw", Ew, Gw),                    m.rec("btc", "btcl", Ed, Gd));
    // o16 is reached without 66 and o32 only with it: each leaves the other's branch unused.
    m.row(0xBC, r, m.bySse(m.rec("bsf", "bsfw", Gw, Ew), bad,
                           m.rec("tzcnt", "tzcntw", Gw, Ew), m.rec("bsf", "bsfw", Gw, Ew)),
                   m.bySse(bad, m.rec("bsf", "bsfl", Gd, Ed),
                           m.rec("tzcnt", "tzcntl", Gd, Ed), m.rec("bsf", "bsfl", Gd, Ed)));
    // Same layout as 0xBC: F3 gives lzcnt, and F2 falls back to bsr.
    m.row(0xBD, r, m.bySse(m.rec("bsr", "bsrw", Gw, Ew), bad,
                           m.rec("lzcnt", "lzcntw", Gw, Ew), m.rec("bsr", "bsrw", Gw, Ew)),
                   m.bySse(bad, m.rec("bsr", "bsrl", Gd, Ed),
                           m.rec("lzcnt", "lzcntl", Gd, Ed), m.rec("bsr", "bsrl", Gd, Ed)));
    m.row(0xBE, r, m.rec("movsx", "movsbw", Gw, Eb),                m.rec("movsx", "movsbl", Gd, Eb));
    m.row(0xBF, r, m.rec("mov", "movw", Gw, Ew),                    m.rec("movsx", "movswl", Gd, Ew));

    m.row(0xC0, r, m.rec("xadd", "xaddb", Eb, Gb),                  same);
    m.row(0xC1, r, m.rec("xadd", "xaddw", Ew, Gw),                  m.rec("xadd", "xaddl", Ed, Gd));
    // The trailing Ib is the comparison predicate; the scalar forms read 4 or 8 bytes.
    m.row(0xC2, r, m.bySse(m.rec("cmpps", Vx, Wx, Ib), m.rec("cmppd", Vx, Wx, Ib),
                           m.rec("cmpss", Vx, Wd, Ib), m.rec("cmpsd", Vx, Wq, Ib)), same);
    // Valid only without a mandatory prefix; the destination is always a 4-byte memory operand.
    m.row(0xC3, r, m.needNoPrefix(m.rec("movnti", Md, Gd)),         same);
    m.row(0xC4, r, m.noneOr66(m.rec("pinsrw", Pq, Ew, Ib), m.rec("pinsrw", Vx, Ew, Ib)), same);
    // Nq and Ux are register-only, so pextrw has no memory form here.
    m.row(0xC5, r, m.noneOr66(m.rec("pextrw", Gd, Nq, Ib), m.rec("pextrw", Gd, Ux, Ib)), same);
    m.row(0xC6, r, m.noneOr66(m.rec("shufps", Vx, Wx, Ib), m.rec("shufpd", Vx, Wx, Ib)), same);
    // The memory group is shared, while the register group is chosen per column.
    m.row(0xC7, r, m.byMod(m.ext(K::ByReg, Group0FC7Reg), m.ext(K::ByReg, Group0FC7Mem)),
                   m.byMod(m.ext(K::ByReg, Group0FC7Rego32), m.ext(K::ByReg, Group0FC7Mem)));
    // Zw and Zd take the register from the opcode's low three bits, so one record per column
    // serves all eight opcodes 0xC8-0xCF.
    m.rows(0xC8, 0xCF, _, m.rec("bswap", "bswapw", Zw),             m.rec("bswap", "bswapl", Zd));

    m.row(0xD0, r, m.bySse(bad, m.rec("addsubpd", Vx, Wx), bad, m.rec("addsubps", Vx, Wx)), same);
    family(m, 0xD1, 0xD5, r, pair, {"psrlw", "psrld", "psrlq", "paddq", "pmullw"});
    // 66 gives the movq store. F3 moves an MMX register to an XMM register and F2 does the
    // reverse; no-prefix is invalid.
    m.row(0xD6, r, m.bySse(bad, m.rec("movq", Wq, Vx),
                           m.rec("movq2dq", Vx, Qq), m.rec("movdq2q", Pq, Ux)),  same);
    m.row(0xD7, r, m.noneOr66(m.rec("pmovmskb", Gd, Nq), m.rec("pmovmskb", Gd, Ux)), same);
    // Fourteen names fill 0xD8-0xE5 (0xE5 - 0xD8 + 1 = 14).
    family(m, 0xD8, 0xE5, r, pair, {"psubusb", "psubusw", "pminub", "pand", "paddusb", "paddusw",
                                    "pmaxub", "pandn", "pavgb", "psraw", "psrad", "pavgw",
                                    "pmulhuw", "pmulhw"});
    // Only prefixed forms exist: 66 cvttpd2dq, F3 cvtdq2pd (Wq source), F2 cvtpd2dq.
    m.row(0xE6, r, m.bySse(bad, m.rec("cvttpd2dq", Vx, Wx),
                           m.rec("cvtdq2pd", Vx, Wq), m.rec("cvtpd2dq", Vx, Wx)), same);
    m.row(0xE7, r, m.noneOr66(m.rec("movntq", Mq, Pq), m.rec("movntdq", Mx, Vx)), same);
    family(m, 0xE8, 0xEF, r, pair, {"psubsb", "psubsw", "pminsw", "por", "paddsb", "paddsw",
                                    "pmaxsw", "pxor"});
    // lddqu exists only with F2 and reads memory only (Mx).
    m.row(0xF0, r, m.needF2(m.rec("lddqu", Vx, Mx)),                same);
    family(m, 0xF1, 0xF6, r, pair, {"psllw", "pslld", "psllq", "pmuludq", "pmaddwd", "psadbw"});
    // The third operand is the implicit DS:[DI] destination (the segment override applies): 8
    // bytes for the MMX form, and 16 or 32 bytes by VEX.L for the SSE form.
    m.row(0xF7, r, m.noneOr66(m.rec("maskmovq", Pq, Nq, DSrDIq),
                              m.rec("maskmovdqu", Vx, Ux, DSrDIx)), same);
    // Seven names for 0xF8-0xFE.
    family(m, 0xF8, 0xFE, r, pair, {"psubb", "psubw", "psubd", "psubq", "paddb", "paddw", "paddd"});
    m.row(0xFF, _, m.rec("ud0"),                                    same);
}

// Builds twoBytePool from describeTwoByteMap. Because TwoByteMap is constexpr, the map is built
// during compilation and any mapError or failed check stops the build.
MORVANTO_MAP_POOL(twoBytePool, describeTwoByteMap);

}  // namespace

// Provides the o16 and o32 slots of this map, together with each opcode's ModRM use.
constexpr MainMapHalf TwoByteMap = twoBytePool.mainMap();

}  // namespace morvanto
