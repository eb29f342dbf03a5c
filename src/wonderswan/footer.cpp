/*
 * Holds the constant code tables of the cartridge footer and decodes footer bytes into Footer
 * fields. The tables are checked at compile time for ascending codes and single-bit flags. parse
 * copies all 16 bytes and reads little-endian words at fixed offsets, and fromImage applies it to
 * the last 16 bytes of an image. The checksum sums every byte but the last two, and addToSum lets
 * callers build that sum over pieces in order. The find functions search a table linearly and
 * return nullptr for unknown codes.
 */
#include "wonderswan/footer.h"

#include <array>

namespace morvanto::wonderswan {
namespace {

constexpr std::uint32_t KiB = 1024;
constexpr std::uint32_t MiB = 1024 * KiB;

// ROM size codes. The sizes marked medium are inferred from the number of
// banks rather than documented.
constexpr RomSizeCode romSizes[] = {
    {0x00, 128 * KiB, "128 KiB", Confidence::Medium},
    {0x01, 256 * KiB, "256 KiB", Confidence::Medium},
    {0x02, 512 * KiB, "512 KiB", Confidence::High},
    {0x03, 1 * MiB, "1 MiB", Confidence::High},
    {0x04, 2 * MiB, "2 MiB", Confidence::High},
    {0x05, 3 * MiB, "3 MiB", Confidence::Medium},
    {0x06, 4 * MiB, "4 MiB", Confidence::High},
    {0x07, 6 * MiB, "6 MiB", Confidence::Medium},
    {0x08, 8 * MiB, "8 MiB", Confidence::High},
    {0x09, 16 * MiB, "16 MiB", Confidence::High},
    {0x0A, 32 * MiB, "32 MiB", Confidence::Medium},
    {0x0B, 64 * MiB, "64 MiB", Confidence::Medium},
};

constexpr SaveTypeCode saveTypes[] = {
    {0x00, "none", 0, false, Confidence::High},
    {0x01, "8 KiB SRAM", 8 * KiB, false, Confidence::High},
    {0x02, "32 KiB SRAM", 32 * KiB, false, Confidence::High},
    {0x03, "128 KiB SRAM", 128 * KiB, false, Confidence::High},
    {0x04, "256 KiB SRAM", 256 * KiB, false, Confidence::High},
    {0x05, "512 KiB SRAM", 512 * KiB, false, Confidence::High},
    {0x10, "128 B EEPROM", 128, true, Confidence::High},
    {0x20, "2 KiB EEPROM", 2 * KiB, true, Confidence::High},
    {0x50, "1 KiB EEPROM", 1 * KiB, true, Confidence::High},
};

constexpr NamedCode mappers[] = {
    {0x00, "Bandai 2001", Confidence::High},
    {0x01, "Bandai 2003", Confidence::High},
    {0x02, "KARNAK", Confidence::High},
};

// Publisher ids: only those the hardware notes name. Homebrew often leaves
// 0x00 or 0xFF.
constexpr NamedCode publishers[] = {
    {0x01, "Bandai", Confidence::High},
};

// The flags byte. Older documentation numbers these bits differently, hence
// medium: a correction changes the mask here.
constexpr FlagField flagBits[] = {
    {"orientation", "orientation", 0x01, "horizontal", "vertical", Confidence::Medium},
    {"bus width", "busWidth", 0x04, "8-bit", "16-bit", Confidence::Medium},
    {"wait state", "waitState", 0x08, "none", "1 extra", Confidence::Medium},
};

// Codes must strictly increase, which also rules out duplicates, so find meets at most one entry
// per code.
template <class Entry, std::size_t N>
constexpr bool codesAscendUnique(const Entry (&table)[N]) {
    for (std::size_t i = 1; i < N; ++i)
        if (table[i - 1].code >= table[i].code) return false;
    return true;
}
static_assert(codesAscendUnique(romSizes));
static_assert(codesAscendUnique(saveTypes));
static_assert(codesAscendUnique(mappers));
static_assert(codesAscendUnique(publishers));

// Each mask must be nonzero with one bit set, since m & (m - 1) is 0 only for powers of two, and
// no two fields may share a bit. Example: 0x04 & 0x03 is 0 and passes; 0x06 & 0x05 is 4 and is
// rejected.
constexpr bool flagBitsDistinct() {
    std::uint8_t seen = 0;
    for (const FlagField& f : flagBits) {
        if (f.mask == 0 || (f.mask & (f.mask - 1)) != 0 || (seen & f.mask) != 0) return false;
        seen |= f.mask;
    }
    return true;
}
static_assert(flagBitsDistinct(), "each flag field is one bit of its own");

// Linear scan; the largest table has 12 entries.
template <class Entry, std::size_t N>
const Entry* find(const Entry (&table)[N], std::uint8_t code) {
    for (const Entry& e : table)
        if (e.code == code) return &e;
    return nullptr;
}

// Little-endian: p[0] is the low byte, so bytes 0x34 0x12 give 0x1234.
std::uint16_t word(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

// The return after the switch covers a value outside the three enumerators.
const char* confidenceName(Confidence confidence) {
    switch (confidence) {
    case Confidence::High: return "high";
    case Confidence::Medium: return "medium";
    case Confidence::Low: return "low";
    }
    return "?";
}

// The span's static extent guarantees 16 bytes, so every offset up to FooterChecksum + 1 = 15 is
// in range.
Footer Footer::parse(std::span<const std::uint8_t, footerSize> b) {
    Footer f;
    for (std::size_t i = 0; i < footerSize; ++i) f.bytes[i] = b[i];
    f.resetOpcode = b[FooterResetJump];
    f.resetOffset = word(&b[FooterResetJump + 1]);
    f.resetSegment = word(&b[FooterResetJump + 3]);
    f.maintenance = b[FooterMaintenance];
    f.publisher = b[FooterPublisher];
    f.color = b[FooterColor];
    f.gameId = b[FooterGameId];
    f.version = b[FooterVersion];
    f.romSizeCode = b[FooterRomSize];
    f.saveTypeCode = b[FooterSaveType];
    f.flags = b[FooterFlags];
    f.mapper = b[FooterMapper];
    f.storedChecksum = word(&b[FooterChecksum]);
    return f;
}

// last<footerSize>() needs the size check first. An image of exactly 16 bytes is its own footer.
bool Footer::fromImage(std::span<const std::uint8_t> image, Footer& out) {
    if (image.size() < footerSize) return false;
    out = parse(image.last<footerSize>());
    return true;
}

// Sums continued across pieces give the same 16 bits as one pass, because the result is kept mod
// 65536. Example: sum 0xFFFF plus byte 2 gives 0x0001.
std::uint16_t addToSum(std::uint16_t sum, const std::uint8_t* bytes, std::size_t count) {
    // Unsigned wrap-around of the wider total keeps its low 16 bits exact.
    std::uint32_t total = sum;
    for (std::size_t i = 0; i < count; ++i) total += bytes[i];
    return static_cast<std::uint16_t>(total);
}

// The last two bytes, the stored checksum, are left out. Sizes 0 and 1 return 0 rather than
// computing size - 2.
std::uint16_t checksum(const std::uint8_t* image, std::size_t size) {
    return size < 2 ? 0 : addToSum(0, image, size - 2);
}

// Each span views a static table and stays valid for the whole program.
std::span<const RomSizeCode> romSizeCodes() { return romSizes; }
std::span<const SaveTypeCode> saveTypeCodes() { return saveTypes; }
std::span<const NamedCode> mapperCodes() { return mappers; }
std::span<const NamedCode> publisherCodes() { return publishers; }
std::span<const FlagField> flagFields() { return flagBits; }

const RomSizeCode* findRomSize(std::uint8_t code) { return find(romSizes, code); }
const SaveTypeCode* findSaveType(std::uint8_t code) { return find(saveTypes, code); }
const NamedCode* findMapper(std::uint8_t code) { return find(mappers, code); }
const NamedCode* findPublisher(std::uint8_t code) { return find(publishers, code); }

}  // namespace morvanto::wonderswan
