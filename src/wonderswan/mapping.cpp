/*
 * Describes the 20-bit address space as five fixed regions and translates between CPU addresses
 * and ROM image offsets under given bank register values. It also parses bank register settings
 * and segment:offset text. RomMapping rounds the image size up to a power of two, with the image
 * starting padding() bytes into that ROM space. Bank-selected offsets are masked into it. locate
 * goes from a linear address to a file offset, and cpuAddressIn and cpuAddressOf go back from a
 * file offset to a CPU address.
 */
#include "wonderswan/mapping.h"

#include <bit>
#include <cstdio>

namespace morvanto::wonderswan {
namespace {

// Kept in address order; regionOf relies on that order and on the table ending at 0xFFFFF, both
// checked below. The port column matches bankRegisterAt for the four banked regions.
constexpr RegionInfo regionTable[] = {
    {Region::InternalRam, 0x00000, 0x0FFFF, 0x00, "internal RAM"},
    {Region::Sram, 0x10000, 0x1FFFF, 0xC1, "cartridge SRAM"},
    {Region::RomWindow0, 0x20000, 0x2FFFF, 0xC2, "ROM window 0"},
    {Region::RomWindow1, 0x30000, 0x3FFFF, 0xC3, "ROM window 1"},
    {Region::RomLinear, 0x40000, 0xFFFFF, 0xC0, "linear ROM window"},
};

// Each region must start right after the previous one and the last must end at 0xFFFFF, so every
// 20-bit address falls in exactly one region.
constexpr bool regionsCoverAddressSpace() {
    std::uint32_t next = 0;
    for (const RegionInfo& r : regionTable) {
        if (r.first != next || r.last < r.first) return false;
        next = r.last + 1;
    }
    return next == 0x100000;
}
static_assert(regionsCoverAddressSpace(), "the regions tile the 20-bit address space in order");

constexpr std::uint32_t windowSize = 0x10000;
constexpr std::uint32_t linearEnd = 0x100000;
constexpr std::uint32_t linearWindowStart = 0x40000;

// Returns -1 for any character that is not a hex digit, which callers treat as a parse failure.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex number of 1 to maxDigits digits after an optional 0x.
bool parseHexField(std::string_view text, std::size_t maxDigits, std::uint32_t& value) {
    // The prefix is stripped only when a digit could follow it, so a bare "0x" is read as digits
    // and fails on 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    // Leading zeros count toward maxDigits, so with 4 the value fits 16 bits and "00012" is
    // refused.
    if (text.empty() || text.size() > maxDigits) return false;
    value = 0;
    for (char c : text) {
        const int d = hexDigit(c);
        if (d < 0) return false;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
}

// `"text" tail`, built by appending (GCC 12 warns falsely about
// "literal" + std::string).
std::string quoted(std::string_view text, std::string_view tail) {
    std::string message = "\"";
    message.append(text);
    message += '"';
    message.append(tail);
    return message;
}

}  // namespace

// Any port other than C0-C3 gives nullptr, which parseBankRegisters reports as an unknown name.
std::uint8_t* bankRegisterAt(BankRegisters& banks, std::uint16_t port) {
    switch (port) {
    case 0xC0: return &banks.romLinear;
    case 0xC1: return &banks.sram;
    case 0xC2: return &banks.rom0;
    case 0xC3: return &banks.rom1;
    default: return nullptr;
    }
}

// Parses comma-separated NAME=VALUE items, with names C0-C3 in any case and hex byte values. Each
// value is written into banks as it is read, so items before a failing one are already applied,
// and a repeated register keeps its last value. Returns an empty string on success, else a message
// about the first bad item. Example: "c2=1f,C0=3" sets rom0 0x1F and romLinear 3. A trailing comma
// leaves an empty item, which fails the NAME=VALUE test.
std::string parseBankRegisters(std::string_view text, BankRegisters& banks) {
    if (text.empty()) return "no bank register given (expected e.g. C0=3,C2=0x1F)";
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos)
            return quoted(item, " is not NAME=VALUE (expected e.g. C0=3)");
        std::string name(item.substr(0, equals));
        for (char& c : name)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        std::uint8_t* target = nullptr;
        // C followed by any hex digit passes this test, and bankRegisterAt then rejects C4-CF.
        if (name.size() == 2 && name[0] == 'C' && hexDigit(name[1]) >= 0)
            target = bankRegisterAt(banks, static_cast<std::uint16_t>(0xC0 + hexDigit(name[1])));
        if (target == nullptr) return quoted(item.substr(0, equals), " is not a bank register (C0, C1, C2 or C3)");
        std::uint32_t value = 0;
        if (!parseHexField(item.substr(equals + 1), 2, value))
            return quoted(item.substr(equals + 1), " for " + name + " is not a hex byte (00 to FF)");
        *target = static_cast<std::uint8_t>(value);
        if (comma == std::string_view::npos) return {};
        text.remove_prefix(comma + 1);
    }
}

// Both parts must be 1-4 hex digits; a missing colon or any other text gives nullopt.
std::optional<CpuAddress> parseCpuAddress(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint32_t segment = 0, offset = 0;
    if (!parseHexField(text.substr(0, colon), 4, segment) || !parseHexField(text.substr(colon + 1), 4, offset))
        return std::nullopt;
    return CpuAddress{static_cast<std::uint16_t>(segment), static_cast<std::uint16_t>(offset)};
}

// out must hold 10 chars: eight digits, the colon and the NUL.
void formatCpuAddress(CpuAddress address, char* out) {
    std::snprintf(out, 10, "%04X:%04X", unsigned{address.segment}, unsigned{address.offset});
}

std::string formatCpuAddress(CpuAddress address) {
    char text[10];
    formatCpuAddress(address, text);
    return text;
}

std::span<const RegionInfo> regions() { return regionTable; }

// Takes the first region whose last address is at or above the masked address, which the ordered,
// gap-free table makes the one containing it.
const RegionInfo& regionOf(std::uint32_t linear) {
    linear &= 0xFFFFF;
    for (const RegionInfo& r : regionTable)
        if (linear <= r.last) return r;
    return regionTable[0];  // not reached: the table ends at 0xFFFFF
}

// rom_ is the image size rounded up to a power of two so that & (rom_ - 1) acts as a modulo. It is
// 0 for an empty image, which locate treats as no ROM.
RomMapping::RomMapping(std::uint64_t imageSize, BankRegisters banks)
    : image_(imageSize), rom_(imageSize == 0 ? 0 : std::bit_ceil(imageSize)), banks_(banks) {}

// Example: with a 1 MiB ROM and C0 = 3, linear 0x45678 selects 0x345678, which masks to ROM offset
// 0x45678.
Location RomMapping::locate(std::uint32_t linear) const {
    linear &= 0xFFFFF;
    Location at;
    const RegionInfo& region = regionOf(linear);
    at.region = region.region;
    // Without a ROM only the region is filled in.
    if (rom_ == 0) return at;

    std::uint64_t selected;     // bank register | address, before the modulo
    std::uint32_t windowLeft;   // bytes to the end of the window
    switch (region.region) {
    case Region::RomLinear:
        selected = (std::uint64_t{banks_.romLinear} << 20) | linear;
        windowLeft = linearEnd - linear;
        break;
    case Region::RomWindow0:
    case Region::RomWindow1: {
        const std::uint8_t bank = region.region == Region::RomWindow0 ? banks_.rom0 : banks_.rom1;
        selected = (std::uint64_t{bank} << 16) | (linear & 0xFFFF);
        windowLeft = windowSize - (linear & 0xFFFF);
        break;
    }
    default:
        return at;
    }
    at.rom = true;
    at.romOffset = selected & (rom_ - 1);
    const std::uint64_t pad = padding();
    // Offsets below the padding lie in the ROM space but before the image, so rom is true while
    // inImage stays false.
    if (at.romOffset < pad) return at;
    at.inImage = true;
    at.fileOffset = at.romOffset - pad;
    const std::uint64_t romLeft = rom_ - at.romOffset;  // the image repeats after the top of the ROM
    // run is how many bytes can be read in a row before either the window or the ROM ends.
    at.run = static_cast<std::uint32_t>(romLeft < windowLeft ? romLeft : windowLeft);
    return at;
}

// Inverse of locate for one window: finds a linear address in that window that shows the given
// image byte, or returns false.
bool RomMapping::cpuAddressIn(Region window, std::uint64_t fileOffset, CpuAddress& out) const {
    if (fileOffset >= image_) return false;
    const std::uint64_t romOffset = fileOffset + padding();
    std::uint64_t bankBase, first, span;  // ROM offset shown at `first`; window size
    switch (window) {
    case Region::RomLinear:
        bankBase = (std::uint64_t{banks_.romLinear} << 20) & (rom_ - 1);
        first = 0;
        span = linearEnd;
        break;
    case Region::RomWindow0:
        bankBase = (std::uint64_t{banks_.rom0} << 16) & (rom_ - 1);
        first = 0x20000;
        span = windowSize;
        break;
    case Region::RomWindow1:
        bankBase = (std::uint64_t{banks_.rom1} << 16) & (rom_ - 1);
        first = 0x30000;
        span = windowSize;
        break;
    default:
        return false;
    }
    // Within the window the ROM offset is (bankBase + position) mod S, where
    // position counts from the window's bank boundary; when S is smaller than
    // the window the image repeats, and the highest copy is taken.
    std::uint64_t position;
    // When the ROM is at least the window size, the byte shows only if it lies within one window
    // span above the bank base.
    if (rom_ >= span) {
        if (romOffset < bankBase || romOffset - bankBase >= span) return false;
        position = romOffset - bankBase;
    } else {
        // Example: a 256 KiB ROM (0x40000) in the linear window (span 0x100000) places ROM offset
        // 0x100 at position 0xC0100, the highest of four copies.
        position = span - rom_ + romOffset;  // span is a multiple of S
    }
    const std::uint32_t linear = static_cast<std::uint32_t>(first + position);
    // Linear addresses below 0x40000 belong to the other regions, so a position there is not a
    // linear-window address.
    if (window == Region::RomLinear && linear < linearWindowStart) return false;
    out = CpuAddress::fromLinear(linear);
    return true;
}

// Tries the linear window, then window 0, then window 1, and stops at the first that shows the
// byte.
bool RomMapping::cpuAddressOf(std::uint64_t fileOffset, CpuAddress& out) const {
    return cpuAddressIn(Region::RomLinear, fileOffset, out) || cpuAddressIn(Region::RomWindow0, fileOffset, out) ||
           cpuAddressIn(Region::RomWindow1, fileOffset, out);
}

}  // namespace morvanto::wonderswan
