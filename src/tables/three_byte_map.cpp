// Three-byte maps (0F 38 xx, 0F 3A xx) and the 3DNow! suffix table (0F 0F /r suffix).
//
// Both main tables lead to the same Map0F38 and Map0F3A, so every prefix state
// reaches these rows: none, 66, F3, F2, and 66 together with F3 or F2 (the F2
// or F3 wins the prefix test, the 66 still gives the 32-bit operand size).
// Every byte of the two three-byte maps is written exactly once below, the
// undefined ones included, so a row that is missing or overlaps another does
// not compile.
#include "tables/map_builder.h"

namespace morvanto {
namespace {

using namespace tables;
using enum OperandRenderer;

enum Export : std::size_t { T0F38, T0F3A, T3DNow };

// One 256-slot map, written row by row in the notation of the opcode maps.
struct Rows {
    MapBuilder& m;
    int t;

    // One content for a byte, or for every byte of a range.
    constexpr void at(unsigned op, Slot s) { m.set(t, op, s); }
    constexpr void at(unsigned lo, unsigned hi, Slot s) { m.set(t, lo, hi, s); }

    // pair {X, Y, ...}: NoneOr66{none: X Pq, Qq; 66: X Vx, Wx}, one name per byte.
    template <std::size_t N>
    constexpr void pair(unsigned lo, unsigned hi, const char* const (&names)[N]) {
        covers(lo, hi, N);
        for (std::size_t i = 0; i < N; ++i)
            at(lo + i, m.noneOr66(m.rec(names[i], Pq, Qq), m.rec(names[i], Vx, Wx)));
    }

    // Need66 {X, Y, ...} operands: one name per byte, all with the same operands.
    template <std::size_t N, class... Ops>
    constexpr void need66(unsigned lo, unsigned hi, const char* const (&names)[N], Ops... ops) {
        covers(lo, hi, N);
        for (std::size_t i = 0; i < N; ++i) at(lo + i, m.need66(m.rec(names[i], ops...)));
    }

    // NeedNoPrefix {X, Y, ...} operands.
    template <std::size_t N, class... Ops>
    constexpr void needNoPrefix(unsigned lo, unsigned hi, const char* const (&names)[N], Ops... ops) {
        covers(lo, hi, N);
        for (std::size_t i = 0; i < N; ++i) at(lo + i, m.needNoPrefix(m.rec(names[i], ops...)));
    }

    // A family names every byte of its range, no more and no fewer.
    static constexpr void covers(unsigned lo, unsigned hi, std::size_t n) {
        if (hi < lo || hi - lo + 1 != n) throw "family does not match its byte range";
    }
};

constexpr void describeMap0F38(MapBuilder& m, Rows t) {
    const Slot bad = m.invalid();
    const Slot never = bad;  // branches 16-bit decoding cannot select

    // third byte  content
    t.pair(0x00, 0x0B, {"pshufb", "phaddw", "phaddd", "phaddsw", "pmaddubsw", "phsubw", "phsubd",
                        "phsubsw", "psignb", "psignw", "psignd", "pmulhrsw"});
    t.at(0x0C, 0x0F, bad);
    t.at(0x10,       m.need66(m.rec("pblendvb", Vx, Wx)));
    t.at(0x11, 0x13, bad);
    t.need66(0x14, 0x15, {"blendvps", "blendvpd"}, Vx, Wx);
    t.at(0x16,       bad);
    t.at(0x17,       m.need66(m.rec("ptest", Vx, Wx)));
    t.at(0x18, 0x1B, bad);
    t.pair(0x1C, 0x1E, {"pabsb", "pabsw", "pabsd"});
    t.at(0x1F,       bad);
    t.at(0x20,       m.need66(m.rec("pmovsxbw", Vx, Wq)));
    t.at(0x21,       m.need66(m.rec("pmovsxbd", Vx, Wd)));
    t.at(0x22,       m.need66(m.rec("pmovsxbq", Vx, Ww)));
    t.at(0x23,       m.need66(m.rec("pmovsxwd", Vx, Wq)));
    t.at(0x24,       m.need66(m.rec("pmovsxwq", Vx, Wd)));
    t.at(0x25,       m.need66(m.rec("pmovsxdq", Vx, Wq)));
    t.at(0x26, 0x27, bad);
    t.need66(0x28, 0x29, {"pmuldq", "pcmpeqq"}, Vx, Wx);
    t.at(0x2A,       m.need66(m.rec("movntdqa", Vx, Mx)));
    t.at(0x2B,       m.need66(m.rec("packusdw", Vx, Wx)));
    t.at(0x2C, 0x2F, bad);
    t.at(0x30,       m.need66(m.rec("pmovzxbw", Vx, Wq)));
    t.at(0x31,       m.need66(m.rec("pmovzxbd", Vx, Wd)));
    t.at(0x32,       m.need66(m.rec("pmovzxbq", Vx, Ww)));
    t.at(0x33,       m.need66(m.rec("pmovzxwd", Vx, Wq)));
    t.at(0x34,       m.need66(m.rec("pmovzxwq", Vx, Wd)));
    t.at(0x35,       m.need66(m.rec("pmovzxdq", Vx, Wq)));
    t.at(0x36,       bad);
    t.need66(0x37, 0x41, {"pcmpgtq", "pminsb", "pminsd", "pminuw", "pminud", "pmaxsb", "pmaxsd",
                          "pmaxuw", "pmaxud", "pmulld", "phminposuw"}, Vx, Wx);
    t.at(0x42, 0x7F, bad);
    t.need66(0x80, 0x82, {"invept", "invvpid", "invpcid"}, Gy, Mx);
    t.at(0x83, 0xC7, bad);
    t.needNoPrefix(0xC8, 0xCD, {"sha1nexte", "sha1msg1", "sha1msg2", "sha256rnds2", "sha256msg1",
                                "sha256msg2"}, Vx, Wx);
    t.at(0xCE, 0xDA, bad);
    t.need66(0xDB, 0xDF, {"aesimc", "aesenc", "aesenclast", "aesdec", "aesdeclast"}, Vx, Wx);
    t.at(0xE0, 0xEF, bad);

    // The operand size is chosen first and the 66 that chose it then counts as no
    // prefix, so the 66 branches of the prefix tests below are never taken.
    //                                    none                               66     F3   F2
    t.at(0xF0, m.byOperandSize(
        /* o16 */ m.bySse(m.rec("movbe", "movbew", Gw, Mw), never, bad, m.rec("crc32", Gd, Eb)),
        /* o32 */ m.bySse(m.rec("movbe", "movbel", Gd, Md), never, bad, m.rec("crc32", Gd, Eb)),
        /* o64 */ never));
    t.at(0xF1, m.byOperandSize(
        /* o16 */ m.bySse(m.rec("movbe", "movbew", Mw, Gw), never, bad, m.rec("crc32", Gd, Ew)),
        /* o32 */ m.bySse(m.rec("movbe", "movbel", Md, Gd), never, bad, m.rec("crc32", Gd, Ed)),
        /* o64 */ never));
    t.at(0xF2, 0xF5, bad);

    // Here the prefix test comes first: 66 adcx, F3 adox, in either operand size.
    const Slot adcx = m.rec("adcx", "adcxd", Gd, Ed);
    const Slot adox = m.rec("adox", "adoxd", Gd, Ed);
    //                none  66                                    F3                                    F2
    t.at(0xF6, m.bySse(bad, m.byOperandSize(adcx, adcx, never), m.byOperandSize(adox, adox, never), bad));
    t.at(0xF7, 0xFF, bad);
}

constexpr void describeMap0F3A(MapBuilder& m, Rows t) {
    const Slot bad = m.invalid();
    const Slot never = bad;  // the o64 branches: 16-bit decoding cannot select them

    // third byte  content
    t.at(0x00, 0x07, bad);
    t.need66(0x08, 0x09, {"roundps", "roundpd"}, Vx, Wx, Ib);
    t.at(0x0A,       m.need66(m.rec("roundss", Vx, Wd, Ib)));
    t.at(0x0B,       m.need66(m.rec("roundsd", Vx, Wq, Ib)));
    t.need66(0x0C, 0x0E, {"blendps", "blendpd", "pblendw"}, Vx, Wx, Ib);
    t.at(0x0F,       m.noneOr66(m.rec("palignr", Pq, Qq, Ib), m.rec("palignr", Vx, Wx, Ib)));
    t.at(0x10, 0x13, bad);
    t.at(0x14,       m.need66(m.rec("pextrb", RdMb, Vx, Ib)));
    t.at(0x15,       m.need66(m.rec("pextrw", RdMw, Vx, Ib)));
    const Slot pextrd = m.rec("pextrd", Ed, Vx, Ib);
    t.at(0x16,       m.noneOr66(bad, m.byOperandSize(pextrd, pextrd, never)));
    t.at(0x17,       m.need66(m.rec("extractps", Ed, Vx, Ib)));
    t.at(0x18, 0x1F, bad);
    t.at(0x20,       m.need66(m.rec("pinsrb", Vx, Ew, Ib)));
    t.at(0x21,       m.need66(m.rec("insertps", Vx, Wd, Ib)));
    const Slot pinsrd = m.rec("pinsrd", Vx, Ed, Ib);
    t.at(0x22,       m.noneOr66(bad, m.byOperandSize(pinsrd, pinsrd, never)));
    t.at(0x23, 0x3F, bad);
    t.need66(0x40, 0x42, {"dpps", "dppd", "mpsadbw"}, Vx, Wx, Ib);
    t.at(0x43,       bad);
    t.at(0x44,       m.need66(m.rec("pclmulqdq", Vx, Wx, Ib)));
    t.at(0x45, 0x5F, bad);
    t.need66(0x60, 0x63, {"pcmpestrm", "pcmpestri", "pcmpistrm", "pcmpistri"}, Vx, Wx, Ib);
    t.at(0x64, 0xCB, bad);
    t.at(0xCC,       m.needNoPrefix(m.rec("sha1rnds4", Vx, Wx, Ib)));
    t.at(0xCD, 0xDE, bad);
    t.at(0xDF,       m.need66(m.rec("aeskeygenassist", Vx, Wx, Ib)));
    t.at(0xE0, 0xFF, bad);
}

// 3DNow!: the suffix byte after the operands names the operation; all take Pq, Qq
// and ignore the mandatory prefixes.
struct Suffix {
    unsigned byte;
    const char* name;
};

constexpr Suffix threeDNow[] = {
    {0x0C, "pi2fw"},   {0x94, "pfmin"},    {0xAA, "pfsubr"},
    {0x0D, "pi2fd"},   {0x96, "pfrcp"},    {0xAE, "pfacc"},
    {0x1C, "pf2iw"},   {0x97, "pfrsqrt"},  {0xB0, "pfcmpeq"},
    {0x1D, "pf2id"},   {0x9A, "pfsub"},    {0xB4, "pfmul"},
    {0x8A, "pfnacc"},  {0x9E, "pfadd"},    {0xB6, "pfrcpit2"},
    {0x8E, "pfpnacc"}, {0xA0, "pfcmpgt"},  {0xB7, "pmulhrw"},
    {0x90, "pfcmpge"}, {0xA4, "pfmax"},    {0xBB, "pswapd"},
                       {0xA6, "pfrcpit1"}, {0xBF, "pavgb"},  // the MMX pavgb of 0F E0
                       {0xA7, "pfrsqit1"},
};

constexpr void describeThreeDNow(MapBuilder& m, Rows t) {
    for (const Suffix& s : threeDNow) t.at(s.byte, m.rec(s.name, Pq, Qq));
    m.fillRest(t.t, 256, m.invalid());
}

constexpr void describe(MapBuilder& m) {
    const int map38 = m.root(256);
    const int map3A = m.root(256);
    const int suffixes = m.root(256);
    describeMap0F38(m, Rows{m, map38});
    describeMap0F3A(m, Rows{m, map3A});
    describeThreeDNow(m, Rows{m, suffixes});
    m.exportTable(T0F38, map38);
    m.exportTable(T0F3A, map3A);
    m.exportTable(T3DNow, suffixes);
}

MORVANTO_MAP_POOL(pool, describe);

}  // namespace

constexpr DispatchTable<256> Map0F38 = pool.exported<256>(T0F38);
constexpr DispatchTable<256> Map0F3A = pool.exported<256>(T0F3A);
constexpr DispatchTable<256> ThreeDNowTable = pool.exported<256>(T3DNow);

}  // namespace morvanto
