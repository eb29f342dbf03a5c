// VEX map 1 (0F): the AVX forms of the SSE opcodes. Whether an opcode reads a
// ModRM byte follows the flags of the 0F map.
#pragma once

#include "tables/vex_helpers.h"

namespace morvanto::tables::vex {

// Describes the map in a root table of 256 slots and returns the table.
constexpr int describeVexMap1(MapBuilder& m) {
    // The root holds one slot per opcode byte. Every set below writes into t, and the caller
    // exports it. The ranges set to bad fill the gaps between the listed opcodes.
    const int t = m.root(256);
    // One invalid slot serves two cases: opcodes with no form, and the branches of a split (by
    // prefix, mod or reg) that have none.
    const Slot bad = m.invalid();

    m.set(t, 0x00, 0x0F, bad);
    // bySse indexes its four slots by pp in the order none, 66, F3, F2. Here 66 gives vmovupd and
    // F2 gives vmovsd. The scalar forms add Hx as a third operand.
    m.set(t, 0x10, m.bySse(m.rec("vmovups", Vx, Wx), m.rec("vmovupd", Vx, Wx),
                           m.rec("vmovss", Vx, Hx, Wd), m.rec("vmovsd", Vx, Hx, Wq)));
    m.set(t, 0x11, m.bySse(m.rec("vmovups", Wx, Vx), m.rec("vmovupd", Wx, Vx),
                           m.rec("vmovss", Wd, Vx), m.rec("vmovsd", Wq, Vx)));
    // Only the no-prefix branch splits on ModRM.mod. byMod's first slot is the register form
    // (vmovhlps from Ux) and its second is the memory form (vmovlps from Mq). The prefix and the
    // mod are each tested once on the path, which the flattener requires.
    m.set(t, 0x12, m.bySse(m.byMod(m.rec("vmovhlps", Vx, Hx, Ux), m.rec("vmovlps", Vx, Hx, Mq)),
                           m.rec("vmovlpd", Vx, Hx, Mq),
                           m.rec("vmovsldup", Vx, Wx),
                           m.rec("vmovddup", Vx, Wq)));
    // noneOr66 reaches its first record with no prefix and its second with 66. F3 and F2 reach the
    // invalid record without an explicit bad.
    m.set(t, 0x13, m.noneOr66(m.rec("vmovlps", Mq, Vx), m.rec("vmovlpd", Mq, Vx)));
    family(m, t, 0x14, 0x15, {"vunpckl", "vunpckh"}, vpspd);
    // Laid out like 0x12, except that F2 has no form here.
    m.set(t, 0x16, m.bySse(m.byMod(m.rec("vmovlhps", Vx, Hx, Ux), m.rec("vmovhps", Vx, Hx, Mq)),
                           m.rec("vmovhpd", Vx, Hx, Mq),
                           m.rec("vmovshdup", Vx, Wx),
                           bad));
    m.set(t, 0x17, m.noneOr66(m.rec("vmovhps", Mq, Vx), m.rec("vmovhpd", Mq, Vx)));
    m.set(t, 0x18, 0x27, bad);
    m.set(t, 0x28, m.noneOr66(m.rec("vmovaps", Vx, Wx), m.rec("vmovapd", Vx, Wx)));
    m.set(t, 0x29, m.noneOr66(m.rec("vmovaps", Wx, Vx), m.rec("vmovapd", Wx, Vx)));
    // Only F3 (pp 2, vcvtsi2ss) and F2 (pp 3, vcvtsi2sd) have forms. No prefix and 66 are invalid,
    // as they are for 0x2C and 0x2D.
    m.set(t, 0x2A, m.bySse(bad, bad, m.rec("vcvtsi2ss", Vx, Hx, Ey), m.rec("vcvtsi2sd", Vx, Hx, Ey)));
    m.set(t, 0x2B, m.noneOr66(m.rec("vmovntps", Mx, Vx), m.rec("vmovntpd", Mx, Vx)));
    m.set(t, 0x2C, m.bySse(bad, bad, m.rec("vcvttss2si", Gy, Wd), m.rec("vcvttsd2si", Gy, Wq)));
    m.set(t, 0x2D, m.bySse(bad, bad, m.rec("vcvtss2si", Gy, Wd), m.rec("vcvtsd2si", Gy, Wq)));
    m.set(t, 0x2E, m.noneOr66(m.rec("vucomiss", Vx, Wd), m.rec("vucomisd", Vx, Wq)));
    m.set(t, 0x2F, m.noneOr66(m.rec("vcomiss", Vx, Wd), m.rec("vcomisd", Vx, Wq)));
    m.set(t, 0x30, 0x4F, bad);
    // Both forms read only a register (Ux) and write a general register (Gd).
    m.set(t, 0x50, m.noneOr66(m.rec("vmovmskps", Gd, Ux), m.rec("vmovmskpd", Gd, Ux)));
    m.set(t, 0x51, m.bySse(m.rec("vsqrtps", Vx, Wx), m.rec("vsqrtpd", Vx, Wx),
                           m.rec("vsqrtss", Vx, Hx, Wd), m.rec("vsqrtsd", Vx, Hx, Wq)));
    // 66 and F2 are invalid. Only the packed and single-precision scalar forms exist, as at 0x53.
    m.set(t, 0x52, m.bySse(m.rec("vrsqrtps", Vx, Wx), bad, m.rec("vrsqrtss", Vx, Hx, Wd), bad));
    m.set(t, 0x53, m.bySse(m.rec("vrcpps", Vx, Wx), bad, m.rec("vrcpss", Vx, Hx, Wd), bad));
    family(m, t, 0x54, 0x57, {"vand", "vandn", "vor", "vxor"}, vpspd);
    family(m, t, 0x58, 0x59, {"vadd", "vmul"}, vquad);
    m.set(t, 0x5A, m.bySse(m.rec("vcvtps2pd", Vx, Wx), m.rec("vcvtpd2ps", Vx, Wx),
                           m.rec("vcvtss2sd", Vx, Hx, Wd), m.rec("vcvtsd2ss", Vx, Hx, Wq)));
    m.set(t, 0x5B, m.bySse(m.rec("vcvtdq2ps", Vx, Wx), m.rec("vcvtps2dq", Vx, Wx),
                           m.rec("vcvttps2dq", Vx, Wx), bad));
    family(m, t, 0x5C, 0x5F, {"vsub", "vmin", "vdiv", "vmax"}, vquad);
    // family fills consecutive opcodes in name order, so the fourteen names land on 0x60 through
    // 0x6D. Each form requires the 66 prefix.
    family(m, t, 0x60, 0x6D,
           {"vpunpcklbw", "vpunpcklwd", "vpunpckldq", "vpacksswb", "vpcmpgtb", "vpcmpgtw", "vpcmpgtd",
            "vpackuswb", "vpunpckhbw", "vpunpckhwd", "vpunpckhdq", "vpackssdw", "vpunpcklqdq",
            "vpunpckhqdq"},
           need66(Vx, Hx, Wx));
    // VEX.W picks the width: W=0 gives vmovd with Ed and W=1 gives vmovq with Eq. Each branch
    // carries its own 66 test, so each path tests the prefix once.
    m.set(t, 0x6E, m.byVexW(m.need66(m.rec("vmovd", Vx, Ed)), m.need66(m.rec("vmovq", Vx, Eq))));
    // Only 66 (vmovdqa) and F3 (vmovdqu) load. 0x7F is the matching store.
    m.set(t, 0x6F, m.bySse(bad, m.rec("vmovdqa", Vx, Wx), m.rec("vmovdqu", Vx, Wx), bad));
    // 66 gives vpshufd, F3 vpshufhw and F2 vpshuflw, each with an immediate byte.
    m.set(t, 0x70, m.bySse(bad, m.rec("vpshufd", Vx, Wx, Ib), m.rec("vpshufhw", Vx, Wx, Ib),
                           m.rec("vpshuflw", Vx, Wx, Ib)));
    // Shifts by an immediate (groups by ModRM.reg): the vvvv register is the destination.
    const auto sh = [&m](const char* x) { return m.need66(m.rec(x, Hx, Ux, Ib)); };
    //                     /0   /1   /2            /3             /4            /5   /6            /7
    m.set(t, 0x71, m.byReg(bad, bad, sh("vpsrlw"), bad,           sh("vpsraw"), bad, sh("vpsllw"), bad));
    m.set(t, 0x72, m.byReg(bad, bad, sh("vpsrld"), bad,           sh("vpsrad"), bad, sh("vpslld"), bad));
    // Only 0x73 also has /3 and /7, vpsrldq and vpslldq. Its /4 is invalid.
    m.set(t, 0x73, m.byReg(bad, bad, sh("vpsrlq"), sh("vpsrldq"), bad,          bad, sh("vpsllq"), sh("vpslldq")));
    family(m, t, 0x74, 0x76, {"vpcmpeqb", "vpcmpeqw", "vpcmpeqd"}, need66(Vx, Hx, Wx));
    // VEX.L picks the name: L=0 gives vzeroupper and L=1 gives vzeroall. Each needs no prefix, so
    // 66, F3 or F2 reach the invalid record.
    m.set(t, 0x77, m.byVexL(m.needNoPrefix(m.rec("vzeroupper")), m.needNoPrefix(m.rec("vzeroall"))));
    m.set(t, 0x78, 0x7B, bad);
    // Only 66 (vhaddpd) and F2 (vhaddps) have forms. 0x7D and 0xD0 follow the same pattern.
    m.set(t, 0x7C, m.bySse(bad, m.rec("vhaddpd", Vx, Hx, Wx), bad, m.rec("vhaddps", Vx, Hx, Wx)));
    m.set(t, 0x7D, m.bySse(bad, m.rec("vhsubpd", Vx, Hx, Wx), bad, m.rec("vhsubps", Vx, Hx, Wx)));
    // Under 66, VEX.W picks the store (vmovd to Ed or vmovq to Eq). Under F3 the form is a vmovq
    // load from Wq. The inner records carry no prefix test because bySse already tested the
    // prefix, and the flattener refuses a second prefix test on one path.
    m.set(t, 0x7E, m.bySse(bad, m.byVexW(m.rec("vmovd", Ed, Vx), m.rec("vmovq", Eq, Vx)),
                           m.rec("vmovq", Vx, Wq), bad));
    m.set(t, 0x7F, m.bySse(bad, m.rec("vmovdqa", Wx, Vx), m.rec("vmovdqu", Wx, Vx), bad));
    m.set(t, 0x80, 0xAD, bad);
    // Register forms are invalid. For memory forms ModRM.reg picks the name: /2 is vldmxcsr, /3 is
    // vstmxcsr, and every other value is invalid.
    m.set(t, 0xAE, m.byMod(bad, m.byReg(bad, bad, m.rec("vldmxcsr", Md), m.rec("vstmxcsr", Md),
                                        bad, bad, bad, bad)));
    m.set(t, 0xAF, 0xC1, bad);
    // All four prefixes have a form, and each takes an immediate byte.
    m.set(t, 0xC2, m.bySse(m.rec("vcmpps", Vx, Hx, Wx, Ib), m.rec("vcmppd", Vx, Hx, Wx, Ib),
                           m.rec("vcmpss", Vx, Hx, Wd, Ib), m.rec("vcmpsd", Vx, Hx, Wq, Ib)));
    m.set(t, 0xC3, bad);
    // Both 0xC4 and 0xC5 are 66 only. The extract reads a register (Ux) into Gd.
    m.set(t, 0xC4, m.need66(m.rec("vpinsrw", Vx, Hx, Ew, Ib)));
    m.set(t, 0xC5, m.need66(m.rec("vpextrw", Gd, Ux, Ib)));
    m.set(t, 0xC6, m.noneOr66(m.rec("vshufps", Vx, Hx, Wx, Ib), m.rec("vshufpd", Vx, Hx, Wx, Ib)));
    m.set(t, 0xC7, 0xCF, bad);
    m.set(t, 0xD0, m.bySse(bad, m.rec("vaddsubpd", Vx, Hx, Wx), bad, m.rec("vaddsubps", Vx, Hx, Wx)));
    family(m, t, 0xD1, 0xD5, {"vpsrlw", "vpsrld", "vpsrlq", "vpaddq", "vpmullw"}, need66(Vx, Hx, Wx));
    m.set(t, 0xD6, m.need66(m.rec("vmovq", Wq, Vx)));
    m.set(t, 0xD7, m.need66(m.rec("vpmovmskb", Gd, Ux)));
    family(m, t, 0xD8, 0xE5,
           {"vpsubusb", "vpsubusw", "vpminub", "vpand", "vpaddusb", "vpaddusw", "vpmaxub", "vpandn",
            "vpavgb", "vpsraw", "vpsrad", "vpavgw", "vpmulhuw", "vpmulhw"},
           need66(Vx, Hx, Wx));
    // No prefix is invalid. 66 gives vcvttpd2dq, F3 gives vcvtdq2pd reading Wq, and F2 gives
    // vcvtpd2dq.
    m.set(t, 0xE6, m.bySse(bad, m.rec("vcvttpd2dq", Vx, Wx), m.rec("vcvtdq2pd", Vx, Wq),
                           m.rec("vcvtpd2dq", Vx, Wx)));
    m.set(t, 0xE7, m.need66(m.rec("vmovntdq", Mx, Vx)));
    family(m, t, 0xE8, 0xEF,
           {"vpsubsb", "vpsubsw", "vpminsw", "vpor", "vpaddsb", "vpaddsw", "vpmaxsw", "vpxor"},
           need66(Vx, Hx, Wx));
    // Valid only with F2, reading a memory operand (Mx).
    m.set(t, 0xF0, m.needF2(m.rec("vlddqu", Vx, Mx)));
    family(m, t, 0xF1, 0xF6, {"vpsllw", "vpslld", "vpsllq", "vpmuludq", "vpmaddwd", "vpsadbw"},
           need66(Vx, Hx, Wx));
    // 66 only, with a third operand DSrDIx after the two registers.
    m.set(t, 0xF7, m.need66(m.rec("vmaskmovdqu", Vx, Ux, DSrDIx)));
    family(m, t, 0xF8, 0xFE, {"vpsubb", "vpsubw", "vpsubd", "vpsubq", "vpaddb", "vpaddw", "vpaddd"},
           need66(Vx, Hx, Wx));
    m.set(t, 0xFF, bad);

    // The root index, which the caller passes to exportTable for map 1.
    return t;
}

}  // namespace morvanto::tables::vex
