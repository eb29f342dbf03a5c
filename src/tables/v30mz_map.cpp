// The V30MZ's one-byte map. (Placeholder until its rows are written: every
// opcode is an undefined one-byte instruction.)
#include "tables/map_builder.h"

namespace morvanto {
namespace {

using namespace tables;

constexpr void describeV30mzMap(MapBuilder& m) {
    m.beginMainMap();
    m.rows(0x00, 0xFF, _, m.undef(), same);
}

MORVANTO_MAP_POOL(v30mzPool, describeV30mzMap);

}  // namespace

constexpr MainMapHalf V30mzMap = v30mzPool.mainMap();

}  // namespace morvanto
