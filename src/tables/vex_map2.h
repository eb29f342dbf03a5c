// VEX map 2 (0F 38): AVX/AVX2 forms of the 0F 38 opcodes, broadcasts, permutes,
// masked moves, gathers, variable shifts, F16C, FMA and BMI. Every opcode reads ModRM.
#pragma once

#include "tables/vex_helpers.h"

namespace morvanto::tables::vex {

// Describes the map in a root table of 256 slots and returns the table.
constexpr int describeVexMap2(MapBuilder& m) {
    // Nothing here calls fillRest: the bad ranges between the listed opcodes fill the root's 256
    // slots.
    const int t = m.root(256);
    const Slot bad = m.invalid();
    // n66 only shortens m.need66. A form wrapped in it is reached with 66 and gives the invalid
    // record under none, F3 or F2.
    const auto n66 = [&m](Slot s) { return m.need66(s); };

    // Fourteen names for the fourteen opcodes 0x00 through 0x0D, all 66 only.
    family(m, t, 0x00, 0x0D,
           {"vpshufb", "vphaddw", "vphaddd", "vphaddsw", "vpmaddubsw", "vphsubw", "vphsubd", "vphsubsw",
            "vpsignb", "vpsignw", "vpsignd", "vpmulhrsw", "vpermilps", "vpermilpd"},
           need66(Vx, Hx, Wx));
    family(m, t, 0x0E, 0x0F, {"vtestps", "vtestpd"}, need66(Vx, Wx));
    m.set(t, 0x10, 0x12, bad);
    // vcvtph2ps reads a quadword-sized Wq source.
    m.set(t, 0x13, n66(m.rec("vcvtph2ps", Vx, Wq)));
    m.set(t, 0x14, 0x15, bad);
    m.set(t, 0x16, n66(m.rec("vpermps", Vx, Hx, Wx)));
    m.set(t, 0x17, n66(m.rec("vptest", Vx, Wx)));
    m.set(t, 0x18, n66(m.rec("vbroadcastss", Vx, Wd)));
    m.set(t, 0x19, n66(m.rec("vbroadcastsd", Vx, Wq)));
    m.set(t, 0x1A, n66(m.rec("vbroadcastf128", Vx, Mx)));
    m.set(t, 0x1B, bad);
    family(m, t, 0x1C, 0x1E, {"vpabsb", "vpabsw", "vpabsd"}, need66(Vx, Wx));
    m.set(t, 0x1F, bad);
    // The source size shrinks as the widening grows: Wq for byte to word, Wd for byte to dword, Ww
    // for byte to qword. The zero-extending rows at 0x30-0x35 repeat the pattern.
    m.set(t, 0x20, n66(m.rec("vpmovsxbw", Vx, Wq)));
    m.set(t, 0x21, n66(m.rec("vpmovsxbd", Vx, Wd)));
    m.set(t, 0x22, n66(m.rec("vpmovsxbq", Vx, Ww)));
    m.set(t, 0x23, n66(m.rec("vpmovsxwd", Vx, Wq)));
    m.set(t, 0x24, n66(m.rec("vpmovsxwq", Vx, Wd)));
    m.set(t, 0x25, n66(m.rec("vpmovsxdq", Vx, Wq)));
    m.set(t, 0x26, 0x27, bad);
    family(m, t, 0x28, 0x29, {"vpmuldq", "vpcmpeqq"}, need66(Vx, Hx, Wx));
    m.set(t, 0x2A, n66(m.rec("vmovntdqa", Vx, Mx)));
    m.set(t, 0x2B, n66(m.rec("vpackusdw", Vx, Hx, Wx)));
    family(m, t, 0x2C, 0x2D, {"vmaskmovps", "vmaskmovpd"}, need66(Vx, Hx, Mx));
    family(m, t, 0x2E, 0x2F, {"vmaskmovps", "vmaskmovpd"}, need66(Mx, Hx, Vx));
    m.set(t, 0x30, n66(m.rec("vpmovzxbw", Vx, Wq)));
    m.set(t, 0x31, n66(m.rec("vpmovzxbd", Vx, Wd)));
    m.set(t, 0x32, n66(m.rec("vpmovzxbq", Vx, Ww)));
    m.set(t, 0x33, n66(m.rec("vpmovzxwd", Vx, Wq)));
    m.set(t, 0x34, n66(m.rec("vpmovzxwq", Vx, Wd)));
    m.set(t, 0x35, n66(m.rec("vpmovzxdq", Vx, Wq)));
    family(m, t, 0x36, 0x40,
           {"vpermd", "vpcmpgtq", "vpminsb", "vpminsd", "vpminuw", "vpminud", "vpmaxsb", "vpmaxsd",
            "vpmaxuw", "vpmaxud", "vpmulld"},
           need66(Vx, Hx, Wx));
    m.set(t, 0x41, n66(m.rec("vphminposuw", Vx, Wx)));
    m.set(t, 0x42, 0x44, bad);
    // VEX.W picks the element size: W=0 gives vpsrlvd and W=1 gives vpsrlvq, both 66 only. 0x46
    // has no W split, so vpsravd is reached with either W.
    m.set(t, 0x45, m.byVexW(n66(m.rec("vpsrlvd", Vx, Hx, Wx)), n66(m.rec("vpsrlvq", Vx, Hx, Wx))));
    m.set(t, 0x46, n66(m.rec("vpsravd", Vx, Hx, Wx)));
    m.set(t, 0x47, m.byVexW(n66(m.rec("vpsllvd", Vx, Hx, Wx)), n66(m.rec("vpsllvq", Vx, Hx, Wx))));
    m.set(t, 0x48, 0x57, bad);
    m.set(t, 0x58, n66(m.rec("vpbroadcastd", Vx, Wd)));
    m.set(t, 0x59, n66(m.rec("vpbroadcastq", Vx, Wq)));
    m.set(t, 0x5A, n66(m.rec("vbroadcasti128", Vx, Mx)));
    m.set(t, 0x5B, 0x77, bad);
    m.set(t, 0x78, n66(m.rec("vpbroadcastb", Vx, Wb)));
    m.set(t, 0x79, n66(m.rec("vpbroadcastw", Vx, Ww)));
    m.set(t, 0x7A, 0x8B, bad);
    // W picks vmaskmovd or vmaskmovq for the load. 0x8E is the store, with Mx as its first
    // operand.
    m.set(t, 0x8C, m.byVexW(n66(m.rec("vmaskmovd", Vx, Hx, Mx)), n66(m.rec("vmaskmovq", Vx, Hx, Mx))));
    m.set(t, 0x8D, bad);
    m.set(t, 0x8E, m.byVexW(n66(m.rec("vmaskmovd", Mx, Hx, Vx)), n66(m.rec("vmaskmovq", Mx, Hx, Vx))));
    m.set(t, 0x8F, bad);

    // Gathers: the memory operand has a vector index; the vvvv register is the mask.
    const auto gather = [&m, &n66](const char* w0, const char* w1) {
        // W picks the name. For 0x90, W=0 gives vgatherdd and W=1 gives vgatherdq. Each branch
        // tests 66 once, below the single W test, so no path tests a selector or the prefix twice.
        return m.byVexW(n66(m.rec(w0, Vx, VSIBx, Hx)), n66(m.rec(w1, Vx, VSIBx, Hx)));
    };
    m.set(t, 0x90, gather("vgatherdd", "vgatherdq"));
    m.set(t, 0x91, gather("vgatherqd", "vgatherqq"));
    m.set(t, 0x92, gather("vgatherdps", "vgatherdpd"));
    m.set(t, 0x93, gather("vgatherqps", "vgatherqpd"));
    m.set(t, 0x94, 0x95, bad);

    // FMA: the same twelve rows for the orders 132, 213 and 231.
    family(m, t, 0x96, 0x98, {"vfmaddsub132", "vfmsubadd132", "vfmadd132"}, fmap);
    // From 0x99 up, odd opcodes take fmas and even ones fmap. The 213 and 231 blocks repeat this
    // at 0xA9-0xAF and 0xB9-0xBF.
    m.set(t, 0x99, fmas(m, "vfmadd132"));
    m.set(t, 0x9A, fmap(m, "vfmsub132"));
    m.set(t, 0x9B, fmas(m, "vfmsub132"));
    m.set(t, 0x9C, fmap(m, "vfnmadd132"));
    m.set(t, 0x9D, fmas(m, "vfnmadd132"));
    m.set(t, 0x9E, fmap(m, "vfnmsub132"));
    m.set(t, 0x9F, fmas(m, "vfnmsub132"));
    // Opcodes between the three FMA blocks are invalid.
    m.set(t, 0xA0, 0xA5, bad);
    family(m, t, 0xA6, 0xA8, {"vfmaddsub213", "vfmsubadd213", "vfmadd213"}, fmap);
    m.set(t, 0xA9, fmas(m, "vfmadd213"));
    m.set(t, 0xAA, fmap(m, "vfmsub213"));
    m.set(t, 0xAB, fmas(m, "vfmsub213"));
    m.set(t, 0xAC, fmap(m, "vfnmadd213"));
    m.set(t, 0xAD, fmas(m, "vfnmadd213"));
    m.set(t, 0xAE, fmap(m, "vfnmsub213"));
    m.set(t, 0xAF, fmas(m, "vfnmsub213"));
    m.set(t, 0xB0, 0xB5, bad);
    family(m, t, 0xB6, 0xB8, {"vfmaddsub231", "vfmsubadd231", "vfmadd231"}, fmap);
    m.set(t, 0xB9, fmas(m, "vfmadd231"));
    m.set(t, 0xBA, fmap(m, "vfmsub231"));
    m.set(t, 0xBB, fmas(m, "vfmsub231"));
    m.set(t, 0xBC, fmap(m, "vfnmadd231"));
    m.set(t, 0xBD, fmas(m, "vfnmadd231"));
    m.set(t, 0xBE, fmap(m, "vfnmsub231"));
    m.set(t, 0xBF, fmas(m, "vfnmsub231"));
    m.set(t, 0xC0, 0xDA, bad);
    // vaesimc takes two operands. The four round forms at 0xDC-0xDF add Hx.
    m.set(t, 0xDB, n66(m.rec("vaesimc", Vx, Wx)));
    family(m, t, 0xDC, 0xDF, {"vaesenc", "vaesenclast", "vaesdec", "vaesdeclast"}, need66(Vx, Hx, Wx));
    m.set(t, 0xE0, 0xF1, bad);

    // BMI1/BMI2: general registers sized by VEX.W; andn and the F3 group ignore pp.
    m.set(t, 0xF2, m.rec("andn", Gy, By, Ey));
    //                     /0   /1                      /2                        /3
    m.set(t, 0xF3, m.byReg(bad, m.rec("blsr", By, Ey), m.rec("blsmsk", By, Ey), m.rec("blsi", By, Ey),
                           bad, bad, bad, bad));  // /4-/7
    m.set(t, 0xF4, bad);
    // No prefix gives bzhi, F3 pext and F2 pdep; 66 is invalid. bzhi lists By last, while pext and
    // pdep list it second.
    m.set(t, 0xF5, m.bySse(m.rec("bzhi", Gy, Ey, By), bad,
                           m.rec("pext", Gy, By, Ey), m.rec("pdep", Gy, By, Ey)));
    // mulx is reached only with F2.
    m.set(t, 0xF6, m.needF2(m.rec("mulx", Gy, By, Ey)));
    // Every prefix has a form: none gives bextr, 66 shlx, F3 sarx and F2 shrx, each with By as the
    // last operand.
    m.set(t, 0xF7, m.bySse(m.rec("bextr", Gy, Ey, By), m.rec("shlx", Gy, Ey, By),
                           m.rec("sarx", Gy, Ey, By), m.rec("shrx", Gy, Ey, By)));
    m.set(t, 0xF8, 0xFF, bad);

    // The root index, which the caller exports as map 2.
    return t;
}

}  // namespace morvanto::tables::vex
