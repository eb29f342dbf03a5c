// CPU addresses as the trace sees them, and the view of the ROM mapping it
// needs. The mapping itself (footer, bank registers, padding) lives in the
// WonderSwan unit; the front end hands the trace an adapter over it.
#pragma once

#include <cstdint>
#include <optional>

namespace morvanto::analysis {

// A SEG:OFF address. The CPU has 20 address lines: the linear address wraps at 1 MiB.
struct CpuAddress {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;

    std::uint32_t linear() const {
        return ((std::uint32_t{segment} << 4) + offset) & 0xFFFFFu;
    }
    friend bool operator==(const CpuAddress&, const CpuAddress&) = default;
};

// Where the CPU finds ROM bytes, with the bank registers fixed for the run.
class RomMapping {
public:
    virtual ~RomMapping() = default;
    struct Place {
        std::uint32_t fileOffset = 0;
        std::uint32_t run = 0;  // bytes from here on that follow each other in both the file and the address space
    };
    // Where the ROM byte at a linear address lies in the file; nothing for
    // RAM, SRAM and the padding in front of an image shorter than a power of two.
    virtual std::optional<Place> locate(std::uint32_t linear) const = 0;
    std::optional<std::uint32_t> fileOffset(std::uint32_t linear) const {
        const auto place = locate(linear);
        if (!place) return std::nullopt;
        return place->fileOffset;
    }
    // The address that shows a file offset in listings.
    virtual CpuAddress cpuAddress(std::uint32_t fileOffset) const = 0;
};

}  // namespace morvanto::analysis
