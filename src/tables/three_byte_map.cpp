// Placeholder until the map is written: every slot is invalid.
#include "tables/map_builder.h"

namespace morvanto {
namespace {

using namespace tables;

constexpr void describe(MapBuilder& m) {
    m.exportTable(0, m.root(256));
    m.exportTable(1, m.root(256));
    m.exportTable(2, m.root(256));
    for (int t = 0; t < 3; ++t) m.fillRest(t * 256, 256, m.invalid());
}

MORVANTO_MAP_POOL(pool, describe);

}  // namespace

constexpr DispatchTable<256> Map0F38 = pool.exported<256>(0);
constexpr DispatchTable<256> Map0F3A = pool.exported<256>(1);
constexpr DispatchTable<256> ThreeDNowTable = pool.exported<256>(2);

}  // namespace morvanto
