// XOP maps 8, 9 and 10: the XOP vector instructions and the TBM general-purpose
// instructions. Every XOP opcode reads ModRM; opcodes not listed are invalid.
#pragma once

#include "tables/vex_helpers.h"

namespace morvanto::tables::vex {

// Each describes its map in a root table of 256 slots and returns the table.
constexpr int describeXopMap8(MapBuilder& m) {
    const int t = m.root(256);

    // Multiply-accumulate: the addend is the register of the immediate byte.
    family(m, t, 0x85, 0x87, {"vpmacssww", "vpmacsswd", "vpmacssdql"}, plain(Vx, Hx, Wx, Lx));
    family(m, t, 0x8E, 0x8F, {"vpmacssdd", "vpmacssdqh"}, plain(Vx, Hx, Wx, Lx));
    family(m, t, 0x95, 0x97, {"vpmacsww", "vpmacswd", "vpmacsdql"}, plain(Vx, Hx, Wx, Lx));
    family(m, t, 0x9E, 0x9F, {"vpmacsdd", "vpmacsdqh"}, plain(Vx, Hx, Wx, Lx));
    // XOP.W exchanges the r/m operand and the register of the immediate byte.
    m.set(t, 0xA2, m.byVexW(m.rec("vpcmov", Vx, Hx, Wx, Lx), m.rec("vpcmov", Vx, Hx, Lx, Wx)));
    m.set(t, 0xA3, m.byVexW(m.rec("vpperm", Vx, Hx, Wx, Lx), m.rec("vpperm", Vx, Hx, Lx, Wx)));
    m.set(t, 0xA6, m.rec("vpmadcsswd", Vx, Hx, Wx, Lx));
    m.set(t, 0xB6, m.rec("vpmadcswd", Vx, Hx, Wx, Lx));
    family(m, t, 0xC0, 0xC3, {"vprotb", "vprotw", "vprotd", "vprotq"}, plain(Vx, Wx, Ib));
    family(m, t, 0xCC, 0xCF, {"vpcomb", "vpcomw", "vpcomd", "vpcomq"}, plain(Vx, Hx, Wx, Ib));
    family(m, t, 0xEC, 0xEF, {"vpcomub", "vpcomuw", "vpcomud", "vpcomuq"}, plain(Vx, Hx, Wx, Ib));

    m.fillRest(t, 256, m.invalid());
    return t;
}

constexpr int describeXopMap9(MapBuilder& m) {
    const int t = m.root(256);
    const Slot bad = m.invalid();

    // TBM groups: the destination is the vvvv register, the source the r/m operand.
    const auto tbm = [&m](const char* x) { return m.rec(x, By, Ey); };
    m.set(t, 0x01, m.byReg(bad, tbm("blcfill"), tbm("blsfill"), tbm("blcs"),      // /0-/3
                           tbm("tzmsk"), tbm("blcic"), tbm("blsic"), tbm("t1mskc")));  // /4-/7
    m.set(t, 0x02, m.byReg(bad, tbm("blcmsk"), bad, bad,                           // /0-/3
                           bad, bad, tbm("blci"), bad));                             // /4-/7
    family(m, t, 0x80, 0x81, {"frczps", "frczpd"}, plain(Vx, Wx));
    m.set(t, 0x82, m.rec("frczss", Vx, Wd));
    m.set(t, 0x83, m.rec("frczsd", Vx, Wq));
    family(m, t, 0x90, 0x9B,
           {"vprotb", "vprotw", "vprotd", "vprotq", "vpshlb", "vpshlw", "vpshld", "vpshlq", "vpshab",
            "vpshaw", "vpshad", "vpshaq"},
           shiftW);
    family(m, t, 0xC1, 0xC3, {"vphaddbw", "vphaddbd", "vphaddbq"}, plain(Vx, Wx));
    family(m, t, 0xC6, 0xC7, {"vphaddwd", "vphaddwq"}, plain(Vx, Wx));
    m.set(t, 0xCB, m.rec("vphadddq", Vx, Wx));
    family(m, t, 0xD1, 0xD3, {"vphaddubw", "vphaddubd", "vphaddubq"}, plain(Vx, Wx));
    family(m, t, 0xD6, 0xD7, {"vphadduwd", "vphadduwq"}, plain(Vx, Wx));
    m.set(t, 0xDB, m.rec("vphaddudq", Vx, Wx));
    family(m, t, 0xE1, 0xE3, {"vphsubbw", "vphsubwd", "vphsubdq"}, plain(Vx, Wx));

    m.fillRest(t, 256, bad);
    return t;
}

constexpr int describeXopMap10(MapBuilder& m) {
    const int t = m.root(256);
    m.set(t, 0x10, m.rec("bextr", Gy, Ey, Id));
    m.fillRest(t, 256, m.invalid());
    return t;
}

}  // namespace morvanto::tables::vex
