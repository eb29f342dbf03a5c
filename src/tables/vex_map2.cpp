// Placeholder until the map is written: every slot is invalid.
#include "tables/map_builder.h"

namespace morvanto {
namespace {

using namespace tables;

constexpr void describe(MapBuilder& m) {
    m.exportTable(0, m.root(256));
    for (int t = 0; t < 1; ++t) m.fillRest(t * 256, 256, m.invalid());
}

MORVANTO_MAP_POOL(pool, describe);

}  // namespace

constexpr DispatchTable<256> VexMap2 = pool.exported<256>(0);

}  // namespace morvanto
