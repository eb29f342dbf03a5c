// The VEX maps 1-3 and XOP maps 8-10 in one pool, and the index that reaches
// each of their forms in one step.
//
// The maps are written as sub-tables (by prefix, by VEX.W, by ModRM.reg ...)
// because that is how they read beside the opcode maps. The decoder does not
// walk them: for every (space, opcode, pp) the compiler walks the sub-tables
// here, notes which selectors the forms depend on, and lays the forms out so
// that the selector key, masked, counts from the entry's first form. What a
// map may not say is refused while the compiler does this: a kind that has no
// meaning after a VEX or XOP prefix, and a selector (or the prefix) tested
// twice on one path, where one sub-table would contradict the other.
#include "tables/vex_map1.h"
#include "tables/vex_map2.h"
#include "tables/vex_map3.h"
#include "tables/xop_maps.h"

#include <utility>

namespace morvanto {
namespace {

using namespace tables;
using namespace tables::vex;

enum Space : std::size_t { Vex1, Vex2, Vex3, Xop8, Xop9, Xop10 };

constexpr void describeVexXopMaps(MapBuilder& m) {
    m.exportTable(Vex1, describeVexMap1(m));
    m.exportTable(Vex2, describeVexMap2(m));
    m.exportTable(Vex3, describeVexMap3(m));
    m.exportTable(Xop8, describeXopMap8(m));
    m.exportTable(Xop9, describeXopMap9(m));
    m.exportTable(Xop10, describeXopMap10(m));
}

MORVANTO_MAP_POOL(pool, describeVexXopMaps);

// ---- the flattened index ----

[[noreturn]] void fail(const char* why) { throw why; }

constexpr unsigned keyBits = 6;
constexpr unsigned keyCount = 1u << keyBits;
static_assert((vexKeyW | vexKeyL | vexKeyMemory | vexKeyReg) == keyCount - 1);
static_assert(vexFormKey(1, 1, 0, 7) == keyCount - 1 && vexFormKey(0, 0, 3, 0) == 0);

// A form by record: the pool's record number, or noRecord for the invalid
// record the decoder uses where a prefix test fails.
constexpr int noRecord = -1;

constexpr const OpcodeTableEntry& rootSlot(std::size_t space, unsigned opcode) {
    return pool.entries[pool.exports[space] + opcode];
}

// The key bits the forms under slot depend on for prefix pp. taken: the key
// bits tested on the path so far; ppTaken: whether the prefix was.
constexpr unsigned selectors(const OpcodeTableEntry& slot, unsigned pp, bool ppTaken, unsigned taken) {
    unsigned bit = 0;
    switch (slot.kind) {
    case TableKind::Final:
        return 0;
    case TableKind::Need66: case TableKind::NeedF2: case TableKind::NeedF3: case TableKind::NeedNoPrefix:
        if (ppTaken) fail("the prefix tested twice on one path");
        return 0;
    case TableKind::BySsePrefix:
        if (ppTaken) fail("the prefix tested twice on one path");
        return selectors(slot.table[pp], pp, true, taken);
    case TableKind::NoneOr66:
        if (ppTaken) fail("the prefix tested twice on one path");
        return pp <= 1 ? selectors(slot.table[pp], pp, true, taken) : 0;
    case TableKind::ByVexW: bit = vexKeyW; break;
    case TableKind::ByVexL: bit = vexKeyL; break;
    case TableKind::ByMod: bit = vexKeyMemory; break;
    case TableKind::ByReg: bit = vexKeyReg; break;
    default:
        fail("a kind that no VEX or XOP map may hold");
    }
    if (taken & bit) fail("a selector tested twice on one path");
    unsigned bits = bit;
    for (std::size_t i = 0; i < subTableSize(slot.kind); ++i)
        bits |= selectors(slot.table[i], pp, ppTaken, taken | bit);
    return bits;
}

// The form slot leads to for prefix pp and selector key, as the decoder's walk
// of the sub-tables found it.
constexpr int reach(const OpcodeTableEntry& slot, unsigned pp, unsigned key) {
    const auto record = [&slot] { return static_cast<int>(slot.info - pool.records); };
    switch (slot.kind) {
    case TableKind::Final: return record();
    case TableKind::Need66: return pp == 1 ? record() : noRecord;
    case TableKind::NeedF3: return pp == 2 ? record() : noRecord;
    case TableKind::NeedF2: return pp == 3 ? record() : noRecord;
    case TableKind::NeedNoPrefix: return pp == 0 ? record() : noRecord;
    case TableKind::BySsePrefix: return reach(slot.table[pp], pp, key);
    case TableKind::NoneOr66: return pp <= 1 ? reach(slot.table[pp], pp, key) : noRecord;
    case TableKind::ByVexW: return reach(slot.table[key & vexKeyW ? 1 : 0], pp, key);
    case TableKind::ByVexL: return reach(slot.table[key & vexKeyL ? 1 : 0], pp, key);
    case TableKind::ByMod: return reach(slot.table[key & vexKeyMemory ? 1 : 0], pp, key);
    case TableKind::ByReg: return reach(slot.table[(key & vexKeyReg) >> 3], pp, key);
    default: fail("a kind that no VEX or XOP map may hold");
    }
}

constexpr std::size_t maxForms = vexFormCapacity;
constexpr std::size_t recordCount = sizeof pool.records / sizeof pool.records[0];

struct Flat {
    VexFormEntry index[vexFormIndexSize]{};
    int forms[maxForms]{};
    std::size_t formCount = 0;
    int single[recordCount + 1]{};  // first + 1 of a record's lone form, 0: none yet
};

constexpr Flat flatten() {
    Flat f{};
    int group[keyCount]{};
    for (std::size_t space = 0; space < vexFormSpaces; ++space) {
        const bool xop = space >= Xop8;
        for (unsigned opcode = 0; opcode < 256; ++opcode) {
            const OpcodeTableEntry& slot = rootSlot(space, opcode);
            for (unsigned pp = 0; pp < 4; ++pp) {
                // XOP has no forms by prefix: pp other than 0 is invalid.
                const unsigned mask = xop && pp != 0 ? 0 : selectors(slot, pp, false, 0);
                const std::size_t n = mask + 1;
                for (unsigned key = 0; key < n; ++key)
                    group[key] = xop && pp != 0 ? noRecord : reach(slot, pp, key & mask);
                std::size_t first = f.formCount;
                if (mask == 0) {
                    int& single = f.single[group[0] + 1];
                    if (single != 0) {
                        first = static_cast<std::size_t>(single - 1);
                    } else {
                        single = static_cast<int>(first) + 1;
                        if (f.formCount + 1 > maxForms) fail("too many forms");
                        f.forms[f.formCount++] = group[0];
                    }
                } else {
                    // The same group laid out before (the same forms under every pp) is shared.
                    bool found = false;
                    for (std::size_t at = 0; !found && at + n <= f.formCount; ++at) {
                        found = true;
                        for (std::size_t key = 0; found && key < n; ++key) found = f.forms[at + key] == group[key];
                        if (found) first = at;
                    }
                    if (!found) {
                        if (f.formCount + n > maxForms) fail("too many forms");
                        for (std::size_t key = 0; key < n; ++key) f.forms[f.formCount++] = group[key];
                    }
                }
                if (first > 0xFFFF) fail("a form beyond the index's reach");
                f.index[vexFormIndex(space, static_cast<std::uint8_t>(opcode), pp)] =
                    VexFormEntry{static_cast<std::uint16_t>(first), static_cast<std::uint8_t>(mask)};
            }
        }
    }
    return f;
}

constexpr Flat flat = flatten();

// Every index and key of a map and prefix reaches in one step what the walk
// of the sub-tables reaches.
constexpr bool sameAsTheWalk(std::size_t space, unsigned pp) {
    for (unsigned opcode = 0; opcode < 256; ++opcode) {
        const VexFormEntry e = flat.index[vexFormIndex(space, static_cast<std::uint8_t>(opcode), pp)];
        for (unsigned key = 0; key < keyCount; ++key) {
            const int walked = space >= Xop8 && pp != 0 ? noRecord : reach(rootSlot(space, opcode), pp, key);
            if (flat.forms[e.first + (key & e.mask)] != walked) return false;
        }
    }
    return true;
}
// One constant evaluation per map and prefix: each stays within the
// compilers' step limits (clang's is a million steps an evaluation).
template <std::size_t I>
constexpr bool sameAt = sameAsTheWalk(I / 4, I % 4);
template <std::size_t... I>
constexpr bool allSameAsTheWalk(std::index_sequence<I...>) {
    return (sameAt<I> && ...);
}
static_assert(allSameAsTheWalk(std::make_index_sequence<vexFormSpaces * 4>{}),
              "the flattened VEX/XOP index differs from its maps");

constexpr VexFormTable makeTable() {
    VexFormTable t{};
    for (std::size_t i = 0; i < vexFormIndexSize; ++i) t.index[i] = flat.index[i];
    for (std::size_t i = 0; i < maxForms; ++i)
        t.forms[i] = i >= flat.formCount || flat.forms[i] == noRecord ? &InvalidRecord : &pool.records[flat.forms[i]];
    return t;
}

}  // namespace

constexpr DispatchTable<256> VexMap1 = pool.exported<256>(Vex1);
constexpr DispatchTable<256> VexMap2 = pool.exported<256>(Vex2);
constexpr DispatchTable<256> VexMap3 = pool.exported<256>(Vex3);
constexpr DispatchTable<256> XopMap8 = pool.exported<256>(Xop8);
constexpr DispatchTable<256> XopMap9 = pool.exported<256>(Xop9);
constexpr DispatchTable<256> XopMap10 = pool.exported<256>(Xop10);
constexpr VexFormTable VexForms = makeTable();

}  // namespace morvanto
