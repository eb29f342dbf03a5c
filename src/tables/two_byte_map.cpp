// Two-byte opcode map (0F xx): slots 0x100-0x1FF of MainTable16 and MainTable32.
// Placeholder until the map is written: ModRM flags, escapes, all else invalid.
#include "tables/map_builder.h"

namespace morvanto {
namespace {

using namespace tables;
using K = TableKind;

constexpr bool flagged(unsigned op) {
    return op <= 0x03 || op == 0x0D || op == 0x0F || (op >= 0x10 && op <= 0x1F) ||
           (op >= 0x20 && op <= 0x24) || op == 0x26 || (op >= 0x28 && op <= 0x2F) || op == 0x38 ||
           op == 0x3A || (op >= 0x40 && op <= 0x76) || op == 0x78 || op == 0x79 ||
           (op >= 0x7C && op <= 0x7F) || (op >= 0x90 && op <= 0x9F) || (op >= 0xA3 && op <= 0xA5) ||
           (op >= 0xAB && op <= 0xAF) || (op >= 0xB0 && op <= 0xC7) || (op >= 0xD0 && op <= 0xFE);
}

constexpr void describeTwoByteMap(MapBuilder& m) {
    m.beginMainMap();
    m.row(0x0F, r, m.ext(K::Suffix3DNow, ThreeDNowTable), same);
    m.row(0x38, r, m.ext(K::ThreeByte, Map0F38), same);
    m.row(0x3A, r, m.ext(K::ThreeByte, Map0F3A), same);
    for (unsigned op = 0; op < 256; ++op)
        if (op != 0x0F && op != 0x38 && op != 0x3A) m.row(op, flagged(op), m.invalid(), same);
}

MORVANTO_MAP_POOL(twoBytePool, describeTwoByteMap);

}  // namespace

constexpr MainMapHalf TwoByteMap = twoBytePool.mainMap();

}  // namespace morvanto
