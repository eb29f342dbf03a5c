// How a WonderSwan ROM image appears in the CPU's 20-bit address space.
//
// Three address forms:
//   CPU address   SEG:OFF, as the program uses it; linear = SEG * 16 + OFF,
//                 cut to 20 bits
//   ROM offset    position in the ROM as the cartridge decodes it: the image
//                 rounded up to a power of two (the "ROM size" S), with the
//                 padding at its start so that the image ends at the top
//   file offset   position in the image file: ROM offset - (S - image size)
//
// The CPU sees ROM through three windows, each selecting its bank with an
// I/O port (the bank registers; all read 0xFF at power-on):
//   0x20000-0x2FFFF  window 0:   ((C2 << 16) | (linear & 0xFFFF)) mod S
//   0x30000-0x3FFFF  window 1:   ((C3 << 16) | (linear & 0xFFFF)) mod S
//   0x40000-0xFFFFF  linear:     ((C0 << 20) | linear) mod S
// Below 0x20000 lie internal RAM (0x00000, the interrupt vectors at its
// start) and cartridge SRAM (0x10000, bank port C1): no ROM there.
//
// At power-on the last bytes of every image sit just below linear 0x100000:
// the footer is at F000:FFF0 and the CPU starts at FFFF:0000, its reset jump.
// Example: in a 4 MiB image, file offset 0x39311C is 9000:311C with C0 = 3
// (or 0xFF, the same bank modulo 4 MiB).
//
//   wonderswan::RomMapping map(imageSize);                  // power-on banks
//   wonderswan::Location at = map.locate({0x9000, 0x311C});
//   if (at.inImage) ... at.fileOffset, at.run ...
//   wonderswan::CpuAddress cpu;
//   if (map.cpuAddressOf(fileOffset, cpu)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvanto::wonderswan {

// The ROM and SRAM bank registers (I/O ports 0xC0-0xC3).
struct BankRegisters {
    static constexpr std::uint8_t powerOn = 0xFF;
    std::uint8_t romLinear = powerOn;  // C0: 1 MiB bank of the linear window
    std::uint8_t sram = powerOn;       // C1: 64 KiB bank of cartridge SRAM
    std::uint8_t rom0 = powerOn;       // C2: 64 KiB bank of window 0
    std::uint8_t rom1 = powerOn;       // C3: 64 KiB bank of window 1
};

// The bank register written through an I/O port (0xC0-0xC3), or nullptr.
std::uint8_t* bankRegisterAt(BankRegisters& banks, std::uint16_t port);

// Reads a list such as "C0=3,C2=0x1F" (hex values, 0x optional, names in
// either case, separated by commas) over `banks`: the registers not named
// keep their value. Returns an empty string on success, else what is wrong.
std::string parseBankRegisters(std::string_view text, BankRegisters& banks);

struct CpuAddress {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;
    std::uint32_t linear() const { return ((std::uint32_t{segment} << 4) + offset) & 0xFFFFF; }
    // The usual way to name a linear address: segment at a 64 KiB boundary
    // (0x9311C is 9000:311C).
    static CpuAddress fromLinear(std::uint32_t linear) {
        return {static_cast<std::uint16_t>((linear & 0xF0000) >> 4), static_cast<std::uint16_t>(linear & 0xFFFF)};
    }
};

// Reads "SEG:OFF": one to four hex digits on each side, 0x optional.
std::optional<CpuAddress> parseCpuAddress(std::string_view text);
// "9000:311C" (upper case, four digits each); `out` holds at least 10 characters.
void formatCpuAddress(CpuAddress address, char* out);
std::string formatCpuAddress(CpuAddress address);

enum class Region : std::uint8_t { InternalRam, Sram, RomWindow0, RomWindow1, RomLinear };

struct RegionInfo {
    Region region;
    std::uint32_t first;    // linear range, inclusive
    std::uint32_t last;
    std::uint8_t bankPort;  // I/O port of the bank register; 0 for none
    const char* name;
};
std::span<const RegionInfo> regions();  // in address order, covering 0x00000-0xFFFFF
const RegionInfo& regionOf(std::uint32_t linear);

// Where a CPU address leads.
struct Location {
    Region region = Region::InternalRam;
    bool rom = false;             // in one of the ROM windows
    bool inImage = false;         // rom, and not in the padding in front of the image
    std::uint64_t romOffset = 0;  // valid when rom
    std::uint64_t fileOffset = 0; // valid when inImage
    // Bytes from here that follow each other in the image as well as in the
    // address space (up to the end of the window, the 1 MiB wrap or the end
    // of the ROM); 0 unless inImage.
    std::uint32_t run = 0;
};

class RomMapping {
public:
    explicit RomMapping(std::uint64_t imageSize, BankRegisters banks = {});

    std::uint64_t imageSize() const { return image_; }
    std::uint64_t romSize() const { return rom_; }        // S: a power of two, 0 for an empty image
    std::uint64_t padding() const { return rom_ - image_; }
    const BankRegisters& banks() const { return banks_; }

    Location locate(std::uint32_t linear) const;
    Location locate(CpuAddress address) const { return locate(address.linear()); }

    // The CPU address of a file offset with these bank registers: in the
    // linear window where the image shows there, else window 0, else window
    // 1; at the highest address where the image repeats within a window.
    // False when no window shows it (or it lies past the image).
    bool cpuAddressOf(std::uint64_t fileOffset, CpuAddress& out) const;
    // The same for one window only.
    bool cpuAddressIn(Region window, std::uint64_t fileOffset, CpuAddress& out) const;

private:
    std::uint64_t image_;
    std::uint64_t rom_;
    BankRegisters banks_;
};

}  // namespace morvanto::wonderswan
