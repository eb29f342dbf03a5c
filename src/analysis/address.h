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

// Bank registers a path has written through I/O ports, with the values it
// wrote: they override the run's bank registers while the path goes on.
struct BankWrites {
    static constexpr int capacity = 8;
    std::uint8_t count = 0;
    std::uint16_t port[capacity] = {};
    std::uint8_t value[capacity] = {};

    void set(std::uint16_t p, std::uint8_t v) {
        for (int k = 0; k < count; ++k)
            if (port[k] == p) {
                value[k] = v;
                return;
            }
        if (count < capacity) {
            port[count] = p;
            value[count++] = v;
        }
    }
    // A write of a value the trace does not know: the run's register again.
    void forget(std::uint16_t p) {
        for (int k = 0; k < count; ++k)
            if (port[k] == p) {
                port[k] = port[count - 1];
                value[k] = value[--count];
                return;
            }
    }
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
    // Where a file offset lies in the ROM the mapping decodes (an image
    // padded at its start lies further on): its 64 KiB bank names places
    // that only a switched bank shows.
    virtual std::uint64_t romOffset(std::uint32_t fileOffset) const { return fileOffset; }

    // Bank switching by the program: whether writing an I/O port changes
    // what the ROM windows show, and where a byte lies with some bank
    // registers written. A mapping without bank registers has none.
    virtual bool isBankPort(std::uint16_t /*port*/) const { return false; }
    virtual std::optional<Place> locateSwitched(std::uint32_t linear, const BankWrites& /*writes*/) const {
        return locate(linear);
    }
    std::optional<Place> locateWith(std::uint32_t linear, const BankWrites& writes) const {
        return writes.count == 0 ? locate(linear) : locateSwitched(linear, writes);
    }
};

}  // namespace morvanto::analysis
