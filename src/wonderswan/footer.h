// The WonderSwan ROM footer: the last 16 bytes of every cartridge image.
//
//   offset  field
//   0-4     reset jump: EA, offset (LE), segment (LE) = jmp far SEG:OFF
//   5       maintenance (bits 0-3 must be 0; bit 7 skips the boot splash)
//   6       publisher id
//   7       colour: bit 0 = runs in Color mode
//   8       game id (BCD)
//   9       version: bits 0-6 the version, bit 7 internal EEPROM write protection off
//   10      ROM size code                 (romSizeCodes)
//   11      save type code                (saveTypeCodes)
//   12      flags: orientation, bus width, wait state (flagFields)
//   13      mapper                        (mapperCodes)
//   14-15   checksum: 16-bit sum of every other byte of the image (LE)
//
// Every code table is constant data, one entry per documented value; an
// entry whose value is less firmly established says so in its confidence, and
// correcting it is a change of that entry alone.
//
//   const auto footer = wonderswan::Footer::parse(last16Bytes);
//   wonderswan::romSizeName(footer.romSizeCode);            // "4 MiB"
//   wonderswan::checksum(image, imageSize) == footer.storedChecksum
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvanto::wonderswan {

// How firmly a hardware fact is established by its sources.
enum class Confidence : std::uint8_t { High, Medium, Low };
const char* confidenceName(Confidence confidence);  // "high", "medium", "low"

inline constexpr std::size_t footerSize = 16;
inline constexpr std::uint8_t farJumpOpcode = 0xEA;

// Byte offsets of the fields inside the footer.
enum FooterOffset : std::uint8_t {
    FooterResetJump = 0,     // 5 bytes
    FooterMaintenance = 5,
    FooterPublisher = 6,
    FooterColor = 7,
    FooterGameId = 8,
    FooterVersion = 9,
    FooterRomSize = 10,
    FooterSaveType = 11,
    FooterFlags = 12,
    FooterMapper = 13,
    FooterChecksum = 14,     // 2 bytes
};

struct Footer {
    std::uint8_t bytes[footerSize] = {};  // the raw footer

    std::uint8_t resetOpcode = 0;    // 0xEA in a well-formed footer
    std::uint16_t resetOffset = 0;
    std::uint16_t resetSegment = 0;
    std::uint8_t maintenance = 0;
    std::uint8_t publisher = 0;
    std::uint8_t color = 0;
    std::uint8_t gameId = 0;
    std::uint8_t version = 0;
    std::uint8_t romSizeCode = 0;
    std::uint8_t saveTypeCode = 0;
    std::uint8_t flags = 0;
    std::uint8_t mapper = 0;
    std::uint16_t storedChecksum = 0;

    // Decodes the 16 footer bytes (the last 16 of the image).
    static Footer parse(std::span<const std::uint8_t, footerSize> bytes);
    // The footer of a whole image; false when it has fewer than 16 bytes.
    static bool fromImage(std::span<const std::uint8_t> image, Footer& out);

    bool resetIsFarJump() const { return resetOpcode == farJumpOpcode; }
    // Linear address of the reset target (segment * 16 + offset, 20 bits).
    std::uint32_t resetLinear() const {
        return ((std::uint32_t{resetSegment} << 4) + resetOffset) & 0xFFFFF;
    }
    bool maintenanceValid() const { return (maintenance & 0x0F) == 0; }  // bits 0-3 clear
    bool skipsSplash() const { return (maintenance & 0x80) != 0; }
    bool supportsColor() const { return (color & 0x01) != 0; }
    std::uint8_t versionNumber() const { return version & 0x7F; }
    bool eepromWriteProtectOff() const { return (version & 0x80) != 0; }
};

// ------------------------------------------------------------- checksum --

// The footer's checksum: the 16-bit wrapping sum of every byte of the image
// except the last two (the stored checksum). An image of fewer than 2 bytes
// sums to 0.
std::uint16_t checksum(const std::uint8_t* image, std::size_t size);

// For images read in pieces: add every byte of the piece to `sum`. The
// checksum is the sum over the image without its last two bytes.
std::uint16_t addToSum(std::uint16_t sum, const std::uint8_t* bytes, std::size_t count);

// ---------------------------------------------------------- code tables --

struct RomSizeCode {
    std::uint8_t code;
    std::uint32_t bytes;
    const char* name;  // "4 MiB"
    Confidence confidence;
};

struct SaveTypeCode {
    std::uint8_t code;
    const char* name;        // "32 KiB SRAM"
    std::uint32_t bytes;     // size of the save memory, 0 for none
    bool eeprom;             // EEPROM rather than SRAM
    Confidence confidence;
};

struct NamedCode {
    std::uint8_t code;
    const char* name;
    Confidence confidence;
};

// One field of the flags byte (footer byte 12): a single bit.
struct FlagField {
    const char* field;     // "orientation"
    const char* key;       // "orientation" (machine-readable, JSON)
    std::uint8_t mask;     // the bit
    const char* whenClear; // "horizontal"
    const char* whenSet;   // "vertical"
    Confidence confidence;
};

std::span<const RomSizeCode> romSizeCodes();
std::span<const SaveTypeCode> saveTypeCodes();
std::span<const NamedCode> mapperCodes();
std::span<const NamedCode> publisherCodes();
std::span<const FlagField> flagFields();

// Lookups: nullptr for a code the tables do not know.
const RomSizeCode* findRomSize(std::uint8_t code);
const SaveTypeCode* findSaveType(std::uint8_t code);
const NamedCode* findMapper(std::uint8_t code);
const NamedCode* findPublisher(std::uint8_t code);

}  // namespace morvanto::wonderswan
