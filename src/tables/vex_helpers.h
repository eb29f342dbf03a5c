// Abbreviations of the VEX and XOP maps, so that each row of a map reads like
// the map itself. All VEX and XOP mnemonics are the same in both syntaxes.
#pragma once

#include <initializer_list>

#include "tables/map_builder.h"

namespace morvanto::tables::vex {

using enum OperandRenderer;

// True when name ends in suffix.
constexpr bool endsWith(const char* name, const char* suffix) {
    int n = 0, s = 0;
    while (name[n] != '\0') ++n;
    while (suffix[s] != '\0') ++s;
    if (s > n) return false;
    for (int i = 0; i < s; ++i)
        if (name[n - s + i] != suffix[i]) return false;
    return true;
}

// vpspd X: NoneOr66{none: Xps Vx, Hx, Wx; 66: Xpd Vx, Hx, Wx}.
constexpr Slot vpspd(MapBuilder& m, const char* x) {
    return m.noneOr66(m.rec2(x, "ps", Vx, Hx, Wx), m.rec2(x, "pd", Vx, Hx, Wx));
}

// vquad X: the packed and scalar forms by prefix; scalars take a dword or qword source.
constexpr Slot vquad(MapBuilder& m, const char* x) {
    return m.bySse(m.rec2(x, "ps", Vx, Hx, Wx),   // none
                   m.rec2(x, "pd", Vx, Hx, Wx),   // 66
                   m.rec2(x, "ss", Vx, Hx, Wd),   // F3
                   m.rec2(x, "sd", Vx, Hx, Wq));  // F2
}

// fmap X: ByVexW{W0: Need66 Xps Vx, Hx, Wx; W1: Need66 Xpd Vx, Hx, Wx}.
constexpr Slot fmap(MapBuilder& m, const char* x) {
    return m.byVexW(m.need66(m.rec2(x, "ps", Vx, Hx, Wx)), m.need66(m.rec2(x, "pd", Vx, Hx, Wx)));
}

// fmas X: ByVexW{W0: Need66 Xss Vx, Hx, Wd; W1: Need66 Xsd Vx, Hx, Wq}.
constexpr Slot fmas(MapBuilder& m, const char* x) {
    return m.byVexW(m.need66(m.rec2(x, "ss", Vx, Hx, Wd)), m.need66(m.rec2(x, "sd", Vx, Hx, Wq)));
}

// fma4 X: the register byte is the last source with W0 and the middle one with W1;
// the r/m source is sized by the name (ss: dword, sd: qword, else full width).
constexpr Slot fma4(MapBuilder& m, const char* x) {
    const OperandRenderer w = endsWith(x, "ss") ? Wd : endsWith(x, "sd") ? Wq : Wx;
    return m.byVexW(m.need66(m.rec(x, Vx, Hx, w, Lx)), m.need66(m.rec(x, Vx, Hx, Lx, w)));
}

// shiftW X: ByVexW{W0: X Vx, Wx, Hx; W1: X Vx, Hx, Wx}.
constexpr Slot shiftW(MapBuilder& m, const char* x) {
    return m.byVexW(m.rec(x, Vx, Wx, Hx), m.rec(x, Vx, Hx, Wx));
}

// Row makers for families: need66(Vx, Hx, Wx) is "Need66 X Vx, Hx, Wx", plain(...) is "X ...".
template <class... Ops>
constexpr auto need66(Ops... ops) {
    return [=](MapBuilder& m, const char* x) { return m.need66(m.rec(x, ops...)); };
}

template <class... Ops>
constexpr auto plain(Ops... ops) {
    return [=](MapBuilder& m, const char* x) { return m.rec(x, ops...); };
}

// A family: opcodes lo..hi of root t take the names in opcode order, each made by make.
// A list whose length differs from the range does not compile.
template <class Make>
constexpr void family(MapBuilder& m, int t, unsigned lo, unsigned hi,
                      std::initializer_list<const char*> names, Make make) {
    if (names.size() != hi - lo + 1) throw "family: names do not match the opcode range";
    unsigned op = lo;
    for (const char* x : names) m.set(t, op++, make(m, x));
}

}  // namespace morvanto::tables::vex
