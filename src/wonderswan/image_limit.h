// The largest ROM image the console can map, the bound of every run that
// reads a whole ROM into memory.
#pragma once

#include <cstdint>

namespace morvanto::wonderswan {

// Port C0 (8 bits) chooses one of 256 banks of 1 MiB for the linear window
// (see mapping.h), so no program sees past 256 MiB of ROM. (The footer's
// largest ROM size code names 64 MiB.)
inline constexpr std::uint64_t largestImage = std::uint64_t{256} << 20;
inline constexpr const char* largestImageName = "256 MiB";

}  // namespace morvanto::wonderswan
