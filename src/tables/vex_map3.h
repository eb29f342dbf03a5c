// VEX map 3 (0F 3A): AVX/AVX2 forms of the 0F 3A opcodes, permutes, inserts and
// extracts, F16C, FMA4 and rorx. Every opcode reads ModRM.
#pragma once

#include "tables/vex_helpers.h"

namespace morvanto::tables::vex {

// Describes the map in a root table of 256 slots and returns the table.
constexpr int describeVexMap3(MapBuilder& m) {
    // Nothing here calls fillRest: the bad ranges between listed opcodes fill every slot of the
    // root.
    const int t = m.root(256);
    const Slot bad = m.invalid();
    const auto n66 = [&m](Slot s) { return m.need66(s); };

    // Only VEX.W=1 with 66 reaches vpermq. W=0 is invalid for every prefix, and 0x01 (vpermpd)
    // splits the same way.
    m.set(t, 0x00, m.byVexW(bad, n66(m.rec("vpermq", Vx, Wx, Ib))));
    m.set(t, 0x01, m.byVexW(bad, n66(m.rec("vpermpd", Vx, Wx, Ib))));
    m.set(t, 0x02, n66(m.rec("vpblendd", Vx, Hx, Wx, Ib)));
    m.set(t, 0x03, bad);
    family(m, t, 0x04, 0x05, {"vpermilps", "vpermilpd"}, need66(Vx, Wx, Ib));
    m.set(t, 0x06, n66(m.rec("vperm2f128", Vx, Hx, Wx, Ib)));
    m.set(t, 0x07, bad);
    family(m, t, 0x08, 0x09, {"vroundps", "vroundpd"}, need66(Vx, Wx, Ib));
    m.set(t, 0x0A, n66(m.rec("vroundss", Vx, Hx, Wd, Ib)));
    m.set(t, 0x0B, n66(m.rec("vroundsd", Vx, Hx, Wq, Ib)));
    family(m, t, 0x0C, 0x0F, {"vblendps", "vblendpd", "vpblendw", "vpalignr"}, need66(Vx, Hx, Wx, Ib));
    m.set(t, 0x10, 0x13, bad);
    // The extract destinations are RdMb and RdMw rather than an E operand.
    m.set(t, 0x14, n66(m.rec("vpextrb", RdMb, Vx, Ib)));
    m.set(t, 0x15, n66(m.rec("vpextrw", RdMw, Vx, Ib)));
    // W=0 gives vpextrd to Ed and W=1 gives vpextrq to Eq, both 66 only. 0x22 splits the inserts
    // the same way.
    m.set(t, 0x16, m.byVexW(n66(m.rec("vpextrd", Ed, Vx, Ib)), n66(m.rec("vpextrq", Eq, Vx, Ib))));
    m.set(t, 0x17, n66(m.rec("vextractps", Ed, Vx, Ib)));
    m.set(t, 0x18, n66(m.rec("vinsertf128", Vx, Hx, Wx, Ib)));
    m.set(t, 0x19, n66(m.rec("vextractf128", Wx, Vx, Ib)));
    m.set(t, 0x1A, 0x1C, bad);
    m.set(t, 0x1D, n66(m.rec("vcvtps2ph", Wq, Vx, Ib)));
    m.set(t, 0x1E, 0x1F, bad);
    // vpinsrb reads its source as Ew.
    m.set(t, 0x20, n66(m.rec("vpinsrb", Vx, Hx, Ew, Ib)));
    m.set(t, 0x21, n66(m.rec("vinsertps", Vx, Hx, Wd, Ib)));
    m.set(t, 0x22, m.byVexW(n66(m.rec("vpinsrd", Vx, Hx, Ed, Ib)), n66(m.rec("vpinsrq", Vx, Hx, Eq, Ib))));
    m.set(t, 0x23, 0x37, bad);
    m.set(t, 0x38, n66(m.rec("vinserti128", Vx, Hx, Wx, Ib)));
    m.set(t, 0x39, n66(m.rec("vextracti128", Wx, Vx, Ib)));
    m.set(t, 0x3A, 0x3F, bad);
    family(m, t, 0x40, 0x42, {"vdpps", "vdppd", "vmpsadbw"}, need66(Vx, Hx, Wx, Ib));
    m.set(t, 0x43, bad);
    m.set(t, 0x44, n66(m.rec("vpclmulqdq", Vx, Hx, Wx, Ib)));
    m.set(t, 0x45, bad);
    m.set(t, 0x46, n66(m.rec("vperm2i128", Vx, Hx, Wx, Ib)));
    m.set(t, 0x47, 0x49, bad);
    // Lx is a fourth operand after Vx, Hx and Wx, written as in the XOP forms whose addend is the
    // register of the immediate byte.
    family(m, t, 0x4A, 0x4C, {"vblendvps", "vblendvpd", "vpblendvb"}, need66(Vx, Hx, Wx, Lx));
    m.set(t, 0x4D, 0x5B, bad);
    // Four names for 0x5C through 0x5F, each built by fma4. The rows at 0x68-0x6F and 0x78-0x7F
    // are built the same way.
    family(m, t, 0x5C, 0x5F, {"vfmaddsubps", "vfmaddsubpd", "vfmsubaddps", "vfmsubaddpd"}, fma4);
    family(m, t, 0x60, 0x63, {"vpcmpestrm", "vpcmpestri", "vpcmpistrm", "vpcmpistri"}, need66(Vx, Wx, Ib));
    m.set(t, 0x64, 0x67, bad);
    family(m, t, 0x68, 0x6F,
           {"vfmaddps", "vfmaddpd", "vfmaddss", "vfmaddsd", "vfmsubps", "vfmsubpd", "vfmsubss", "vfmsubsd"},
           fma4);
    m.set(t, 0x70, 0x77, bad);
    family(m, t, 0x78, 0x7F,
           {"vfnmaddps", "vfnmaddpd", "vfnmaddss", "vfnmaddsd", "vfnmsubps", "vfnmsubpd", "vfnmsubss",
            "vfnmsubsd"},
           fma4);
    m.set(t, 0x80, 0xDE, bad);
    m.set(t, 0xDF, n66(m.rec("vaeskeygenassist", Vx, Wx, Ib)));
    m.set(t, 0xE0, 0xEF, bad);
    m.set(t, 0xF0, m.rec("rorx", Gy, Ey, Ib));  // any pp
    // The last range leaves 0xF0 as the only valid opcode above 0xDF.
    m.set(t, 0xF1, 0xFF, bad);

    // The root index, which the caller exports as map 3.
    return t;
}

}  // namespace morvanto::tables::vex
