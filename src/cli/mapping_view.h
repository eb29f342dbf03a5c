// The trace's view of the WonderSwan mapping: where a CPU address lies in the
// image, under the power-on bank registers or after the writes a path made.
#pragma once

#include <cstdint>
#include <optional>

#include "analysis/address.h"
#include "wonderswan/mapping.h"

namespace morvanto::cli {

class MappingView final : public analysis::RomMapping {
public:
    explicit MappingView(const wonderswan::RomMapping& mapping) : mapping_(mapping) {}

    std::optional<Place> locate(std::uint32_t linear) const override {
        const wonderswan::Location at = mapping_.locate(linear);
        if (!at.inImage || at.fileOffset > 0xFFFFFFFFu) return std::nullopt;
        return Place{static_cast<std::uint32_t>(at.fileOffset), at.run};
    }
    analysis::CpuAddress cpuAddress(std::uint32_t fileOffset) const override {
        wonderswan::CpuAddress address;
        if (mapping_.cpuAddressOf(fileOffset, address)) return {address.segment, address.offset};
        // Not shown with these bank registers: as window 0 would show it
        // with its 64 KiB bank selected.
        const std::uint64_t rom = fileOffset + mapping_.padding();
        return {0x2000, static_cast<std::uint16_t>(rom & 0xFFFF)};
    }

    std::uint64_t romOffset(std::uint32_t fileOffset) const override { return fileOffset + mapping_.padding(); }

    // The bank registers a program writes with out (C0-C3).
    bool isBankPort(std::uint16_t port) const override {
        wonderswan::BankRegisters banks;
        return wonderswan::bankRegisterAt(banks, port) != nullptr;
    }
    std::optional<Place> locateSwitched(std::uint32_t linear, const analysis::BankWrites& writes) const override {
        wonderswan::BankRegisters banks = mapping_.banks();
        for (int k = 0; k < writes.count; ++k)
            if (std::uint8_t* reg = wonderswan::bankRegisterAt(banks, writes.port[k])) *reg = writes.value[k];
        const wonderswan::Location at = wonderswan::RomMapping(mapping_.imageSize(), banks).locate(linear);
        if (!at.inImage || at.fileOffset > 0xFFFFFFFFu) return std::nullopt;
        return Place{static_cast<std::uint32_t>(at.fileOffset), at.run};
    }

private:
    const wonderswan::RomMapping& mapping_;
};

}  // namespace morvanto::cli
