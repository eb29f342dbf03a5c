// The WonderSwan unit: footer fields and code tables, checksum, the mapping
// between CPU addresses and file offsets, port and interrupt names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wonderswan/footer.h"
#include "wonderswan/mapping.h"
#include "wonderswan/names.h"

namespace morvanto::test {
namespace {

namespace ws = morvanto::wonderswan;

// ------------------------------------------------------------- footer --

TEST(WonderSwanFooter, FieldsAtTheirOffsets) {
    // Footer layout as the expectations below read it: byte 0 is the reset opcode, bytes 1–2 the
    // offset and 3–4 the segment (low byte first), then maintenance, publisher and color. Next
    // come game id, a byte 0x85 that carries both version 5 and the EEPROM write-protect flag, ROM
    // size code, save type, flags and mapper. Bytes 14–15 hold the checksum, so 0xCD 0xAB reads as
    // 0xABCD.
    const std::uint8_t bytes[16] = {0xEA, 0x34, 0x12, 0x00, 0xE0, 0x80, 0x01, 0x01,
                                    0x42, 0x85, 0x06, 0x20, 0x0D, 0x01, 0xCD, 0xAB};
    const ws::Footer f = ws::Footer::parse(bytes);
    EXPECT_TRUE(f.resetIsFarJump());
    EXPECT_EQ(f.resetOffset, 0x1234);
    EXPECT_EQ(f.resetSegment, 0xE000);
    // The linear address is segment times 16 plus offset: 0xE000 * 16 + 0x1234 = 0xE1234.
    EXPECT_EQ(f.resetLinear(), 0xE1234u);
    EXPECT_EQ(f.maintenance, 0x80);
    // A maintenance byte of 0x80 counts as valid and also makes skipsSplash true, while 0x01 in
    // the next test does not count as valid.
    EXPECT_TRUE(f.maintenanceValid());
    EXPECT_TRUE(f.skipsSplash());
    EXPECT_EQ(f.publisher, 0x01);
    EXPECT_TRUE(f.supportsColor());
    EXPECT_EQ(f.gameId, 0x42);
    EXPECT_EQ(f.versionNumber(), 5);
    EXPECT_TRUE(f.eepromWriteProtectOff());
    EXPECT_EQ(f.romSizeCode, 0x06);
    EXPECT_EQ(f.saveTypeCode, 0x20);
    EXPECT_EQ(f.flags, 0x0D);
    EXPECT_EQ(f.mapper, 0x01);
    EXPECT_EQ(f.storedChecksum, 0xABCD);
    // parse keeps a copy of all 16 raw bytes next to the decoded fields.
    EXPECT_EQ(std::memcmp(f.bytes, bytes, 16), 0);
}

TEST(WonderSwanFooter, MaintenanceLowBitsAndResetWrap) {
    // Only six bytes are given and the rest are zero: segment 0xFFFF, offset 0x0020 and
    // maintenance byte 0x01.
    std::uint8_t bytes[16] = {0xEA, 0x20, 0x00, 0xFF, 0xFF, 0x01};
    const ws::Footer f = ws::Footer::parse(bytes);
    EXPECT_FALSE(f.maintenanceValid());
    // 0xFFFF * 16 + 0x20 = 0x100010, and only the low 20 bits, 0x00010, remain.
    EXPECT_EQ(f.resetLinear(), 0x00010u);  // FFFF:0020 wraps at 1 MiB
    // With 0x90 in place of 0xEA, the reset is no longer read as a far jump.
    bytes[0] = 0x90;
    EXPECT_FALSE(ws::Footer::parse(bytes).resetIsFarJump());
}

TEST(WonderSwanFooter, FromImageNeedsSixteenBytes) {
    std::vector<std::uint8_t> image(15, 0xEA);
    ws::Footer f;
    // Fifteen bytes cannot hold a footer, so fromImage reports failure.
    EXPECT_FALSE(ws::Footer::fromImage(image, f));
    image.push_back(0x77);
    image.insert(image.begin(), 0x11);  // 17 bytes: the footer is the last 16
    ASSERT_TRUE(ws::Footer::fromImage(image, f));
    EXPECT_EQ(f.resetOpcode, 0xEA);
    // Of the 17 bytes, the leading 0x11 falls outside the last 16. Footer byte 14 is 0xEA and byte
    // 15 is 0x77, so the checksum reads 0x77EA, low byte first.
    EXPECT_EQ(f.storedChecksum, 0x77EA);
}

TEST(WonderSwanFooter, CodeTables) {
    struct Case { std::uint8_t code; const char* romSize; std::uint32_t bytes; };
    // The sizes are not plain powers of two: code 0x05 gives 3 MiB, between 0x03 at 1 MiB and 0x06
    // at 4 MiB.
    for (const Case& c : {Case{0x00, "128 KiB", 0x20000}, Case{0x03, "1 MiB", 0x100000},
                          Case{0x05, "3 MiB", 0x300000}, Case{0x06, "4 MiB", 0x400000},
                          Case{0x0B, "64 MiB", 0x4000000}}) {
        const ws::RomSizeCode* e = ws::findRomSize(c.code);
        ASSERT_NE(e, nullptr) << int{c.code};
        EXPECT_STREQ(e->name, c.romSize);
        EXPECT_EQ(e->bytes, c.bytes);
    }
    // 0x0C lies past the last code in the table, so the lookup gives null instead of an entry.
    EXPECT_EQ(ws::findRomSize(0x0C), nullptr);
    // Each entry carries a confidence, and the 3 MiB code is rated lower than the 4 MiB one.
    EXPECT_EQ(ws::findRomSize(0x05)->confidence, ws::Confidence::Medium);
    EXPECT_EQ(ws::findRomSize(0x06)->confidence, ws::Confidence::High);

    struct Save { std::uint8_t code; const char* name; bool eeprom; };
    // SRAM and EEPROM save types share one table and are told apart by the eeprom field.
    for (const Save& s : {Save{0x00, "none", false}, Save{0x02, "32 KiB SRAM", false},
                          Save{0x10, "128 B EEPROM", true}, Save{0x50, "1 KiB EEPROM", true}}) {
        const ws::SaveTypeCode* e = ws::findSaveType(s.code);
        ASSERT_NE(e, nullptr) << int{s.code};
        EXPECT_STREQ(e->name, s.name);
        EXPECT_EQ(e->eeprom, s.eeprom);
    }
    EXPECT_EQ(ws::findSaveType(0x06), nullptr);
    EXPECT_STREQ(ws::findMapper(0x02)->name, "KARNAK");
    // Mapper 0x03 has no entry, so the lookup gives null.
    EXPECT_EQ(ws::findMapper(0x03), nullptr);
    EXPECT_STREQ(ws::findPublisher(0x01)->name, "Bandai");

    // The flags byte: 0x04 (16-bit bus) is the common value.
    std::uint8_t all = 0;
    // ORing every flag mask yields 0x0D, which is bits 0, 2 and 3, the same value as the flags
    // byte in the first test.
    for (const ws::FlagField& f : ws::flagFields()) all |= f.mask;
    EXPECT_EQ(all, 0x0D);
}

TEST(WonderSwanFooter, ChecksumLeavesOutTheLastTwoBytes) {
    // The last two bytes are set to values other than 0xFF, so including them would change the
    // sum.
    std::vector<std::uint8_t> image(0x20000, 0xFF);
    image[0x1FFFE] = 0x12;  // the stored checksum itself does not count
    image[0x1FFFF] = 0x34;
    // 0x1FFFE bytes of 0xFF: 0x1FFFE * 0xFF = 0x1FDFE02, low 16 bits 0xFE02.
    EXPECT_EQ(ws::checksum(image.data(), image.size()), 0xFE02);
    // Summed in pieces, the same.
    std::uint16_t sum = ws::addToSum(0, image.data(), 100);
    // addToSum carries the running sum forward, so 100 bytes followed by 0x20000 - 102 bytes cover
    // the same 0x1FFFE bytes that checksum adds up.
    sum = ws::addToSum(sum, image.data() + 100, image.size() - 102);
    EXPECT_EQ(sum, 0xFE02);
    // With one or two bytes, the excluded tail takes them all and the sum is 0. With three bytes,
    // only the first 0xFF is summed.
    EXPECT_EQ(ws::checksum(image.data(), 1), 0);
    EXPECT_EQ(ws::checksum(image.data(), 2), 0);
    EXPECT_EQ(ws::checksum(image.data(), 3), 0xFF);
}

// ------------------------------------------------------------ mapping --

TEST(WonderSwanMapping, ParseAndFormatCpuAddresses) {
    struct Case { const char* text; bool ok; std::uint16_t seg, off; };
    // Both halves accept upper or lower case hex, an optional 0x prefix and fewer than four
    // digits. Parsing fails on a missing half, a value above 0xFFFF, a non-hex digit or a third
    // field.
    for (const Case& c : {Case{"9000:311C", true, 0x9000, 0x311C}, Case{"f000:fff0", true, 0xF000, 0xFFF0},
                          Case{"0x2000:0x10", true, 0x2000, 0x0010}, Case{"1:2", true, 1, 2},
                          Case{"9000", false, 0, 0}, Case{"10000:0", false, 0, 0},
                          Case{"9000:", false, 0, 0}, Case{":12", false, 0, 0},
                          Case{"90g0:0000", false, 0, 0}, Case{"9000:0000:1", false, 0, 0}}) {
        const auto a = ws::parseCpuAddress(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a->segment, c.seg) << c.text;
            EXPECT_EQ(a->offset, c.off) << c.text;
        }
    }
    // Each half is printed as four upper-case digits, padded with zeros.
    EXPECT_EQ(ws::formatCpuAddress({0x9000, 0x311C}), "9000:311C");
    EXPECT_EQ(ws::formatCpuAddress({0x0000, 0x00AB}), "0000:00AB");
}

TEST(WonderSwanMapping, BankRegisterSpelling) {
    ws::BankRegisters banks;
    // An empty string means success. Register names match in either case, and values are hex with
    // an optional 0x. C0 sets the linear bank and C2 sets window 0's bank.
    EXPECT_EQ(ws::parseBankRegisters("C0=3,c2=0x1f", banks), "");
    EXPECT_EQ(banks.romLinear, 0x03);
    EXPECT_EQ(banks.rom0, 0x1F);
    EXPECT_EQ(banks.rom1, 0xFF);  // not named: unchanged
    // Each of these is an error: nothing given, no value, an unknown register, a value over 0xFF,
    // an empty value, a trailing comma, or non-hex digits.
    for (const char* bad : {"", "C0", "C4=1", "C0=100", "C0=", "C0=3,", "C0=zz"}) {
        ws::BankRegisters b;
        EXPECT_NE(ws::parseBankRegisters(bad, b), "") << bad;
    }
}

// CPU address -> file offset, over image sizes and bank registers.
TEST(WonderSwanMapping, CpuAddressToFileOffset) {
    struct Case {
        std::uint64_t imageSize;
        const char* banks;  // over power-on values
        std::uint16_t seg, off;
        bool inImage;
        std::uint64_t fileOffset;
        // run counts the bytes from this address that continue in order in both CPU space and the
        // file, ending at the window's end or the image's end, whichever comes first. For example,
        // 4000:0123 in a 64 KiB image gives 0x10000 - 0x123 = 0xFEDD.
        std::uint32_t run;
    };
    // In the linear window, the ROM offset is C0 shifted up 20 bits plus the low 20 bits of the
    // linear address, taken modulo the padded size. So 9000:311C is linear 0x9311C, and C0 = 3
    // gives 0x39311C. A 3 MiB image loses its first 0x100000 to padding, which puts that address
    // at file offset 0x29311C. Windows 0 and 1 use the bank times 0x10000 plus the offset, so C2 =
    // 5 puts 2000:0010 at 0x50010.
    const Case cases[] = {
        // 64 KiB: the image repeats through the linear window; the footer at F000:FFF0.
        {0x10000, "", 0xF000, 0xFFF0, true, 0xFFF0, 0x10},
        {0x10000, "", 0x4000, 0x0123, true, 0x0123, 0xFEDD},
        {0x10000, "", 0xFFFF, 0x0000, true, 0xFFF0, 0x10},  // the reset vector
        // 4 MiB: 9000:311C is 0x39311C with C0 = 3, and with C0 = FF (same bank mod 4 MiB).
        {0x400000, "C0=3", 0x9000, 0x311C, true, 0x39311C, 0x100000 - 0x9311C},
        {0x400000, "", 0x9000, 0x311C, true, 0x39311C, 0x100000 - 0x9311C},
        {0x400000, "C0=0", 0x9000, 0x311C, true, 0x09311C, 0x100000 - 0x9311C},
        // Windows 0 and 1: 64 KiB banks chosen by C2 and C3.
        {0x400000, "C2=5", 0x2000, 0x0010, true, 0x050010, 0xFFF0},
        {0x400000, "C3=3F", 0x3000, 0xFFFF, true, 0x3FFFFF, 1},
        {0x400000, "", 0x2000, 0x0000, true, 0x3F0000, 0x10000},
        // RAM and SRAM hold no ROM.
        {0x400000, "", 0x0000, 0x1000, false, 0, 0},
        {0x400000, "", 0x1000, 0x0000, false, 0, 0},
        // 3 MiB pads to 4 MiB at its start: ROM offset 0x39311C is file offset 0x29311C;
        // the first MiB of the ROM is padding.
        {0x300000, "", 0x9000, 0x311C, true, 0x29311C, 0x100000 - 0x9311C},
        {0x300000, "C0=0", 0x9000, 0x311C, false, 0, 0},
        // 96 KiB pads to 128 KiB; 32 KiB of padding, the image's first byte at E000:8000.
        {0x18000, "", 0xE000, 0x8000, true, 0x0000, 0x18000},
        {0x18000, "", 0xE000, 0x7FFF, false, 0, 0},
        // A 16-byte image: every 16 bytes of a window show it again.
        {0x10, "", 0x2000, 0x0005, true, 0x5, 0xB},
        // Segments past the top wrap to linear 0 (RAM).
        {0x10000, "", 0xFFFF, 0x0010, false, 0, 0},
    };
    for (const Case& c : cases) {
        ws::BankRegisters banks;
        // parseBankRegisters rejects an empty string, so rows with no overrides skip the call and
        // keep the power-on values.
        if (*c.banks) {
            ASSERT_EQ(ws::parseBankRegisters(c.banks, banks), "");
        }
        const ws::RomMapping map(c.imageSize, banks);
        const ws::Location at = map.locate(ws::CpuAddress{c.seg, c.off});
        const std::string what = ws::formatCpuAddress({c.seg, c.off}) + " in " + std::to_string(c.imageSize) + " " + c.banks;
        // When inImage is false, the offset and run are not checked.
        ASSERT_EQ(at.inImage, c.inImage) << what;
        if (c.inImage) {
            EXPECT_EQ(at.fileOffset, c.fileOffset) << what;
            EXPECT_EQ(at.run, c.run) << what;
        }
    }
}

// File offset -> CPU address, and back again.
TEST(WonderSwanMapping, FileOffsetToCpuAddress) {
    struct Case {
        std::uint64_t imageSize;
        const char* banks;
        std::uint64_t fileOffset;
        bool visible;
        std::uint16_t seg, off;
    };
    // With power-on banks, C0 = FF makes the linear window cover ROM 0x340000 through 0x3FFFFF, so
    // 0x330000 is not reachable there. C2 = 33 brings it into window 0 at 2000:0000.
    const Case cases[] = {
        {0x10000, "", 0xFFF0, true, 0xF000, 0xFFF0},    // highest copy in the linear window
        {0x400000, "", 0x39311C, true, 0x9000, 0x311C},
        {0x400000, "C0=3", 0x39311C, true, 0x9000, 0x311C},
        {0x400000, "", 0x330000, false, 0, 0},          // below the linear window's 768 KiB
        {0x400000, "C2=33", 0x330000, true, 0x2000, 0x0000},
        {0x400000, "C3=0", 0x00FFFF, true, 0x3000, 0xFFFF},
        {0x400000, "", 0x3F0000, true, 0xF000, 0x0000},  // linear window preferred over window 0
        {0x300000, "", 0x29311C, true, 0x9000, 0x311C},
        {0x18000, "", 0x0000, true, 0xE000, 0x8000},
        {0x10000, "", 0x10000, false, 0, 0},            // past the image
    };
    for (const Case& c : cases) {
        ws::BankRegisters banks;
        if (*c.banks) {
            ASSERT_EQ(ws::parseBankRegisters(c.banks, banks), "");
        }
        const ws::RomMapping map(c.imageSize, banks);
        ws::CpuAddress cpu;
        const std::string what = std::to_string(c.fileOffset) + " in " + std::to_string(c.imageSize) + " " + c.banks;
        // The result says whether some CPU address shows the offset. An offset equal to the image
        // size is not visible.
        ASSERT_EQ(map.cpuAddressOf(c.fileOffset, cpu), c.visible) << what;
        if (!c.visible) continue;
        // The addresses are compared as text so that a mismatch prints both in seg:off form.
        EXPECT_EQ(ws::formatCpuAddress(cpu), ws::formatCpuAddress({c.seg, c.off})) << what;
        // Mapping the found address back must land on the same file offset, which checks that the
        // two directions agree.
        const ws::Location back = map.locate(cpu);
        ASSERT_TRUE(back.inImage) << what;
        EXPECT_EQ(back.fileOffset, c.fileOffset) << what;
    }
}

// -------------------------------------------------------------- names --

TEST(WonderSwanNames, Ports) {
    struct Case { std::uint8_t port; const char* name; bool high; bool word; };
    // Word registers span two ports. The second port returns the same entry with highByte set, so
    // 0xA4 and 0xA5 both name TIMER_HBL_RELOAD.
    for (const Case& c : {Case{0x00, "DISPLAY_CTRL", false, false}, Case{0xB5, "KEY_SCAN", false, false},
                          Case{0xA4, "TIMER_HBL_RELOAD", false, true}, Case{0xA5, "TIMER_HBL_RELOAD", true, true},
                          Case{0x3F, "SCR_PAL_15/SPR_PAL_7", true, true}, Case{0x0B, "SCR2_WIN_Y2", false, false},
                          Case{0x13, "SCR2_SCRL_Y", false, false}, Case{0xD9, "CART_KARNAK_ADPCM_OUT", false, false},
                          Case{0xD5, "CART_EXTBANK_ROM1", true, true}, Case{0xC8, "CART_EEP_CTRL", false, false}}) {
        const ws::PortRef ref = ws::portAt(c.port);
        ASSERT_NE(ref.entry, nullptr) << int{c.port};
        EXPECT_STREQ(ref.entry->name, c.name);
        EXPECT_EQ(ref.highByte, c.high) << int{c.port};
        EXPECT_EQ(ref.entry->word, c.word) << int{c.port};
    }
    // Ports without a name give a null entry.
    for (std::uint8_t unnamed : {0x19, 0x1B, 0x43, 0x68, 0xB8, 0xDA, 0xFF})
        EXPECT_EQ(ws::portAt(unnamed).entry, nullptr) << int{unnamed};
}

TEST(WonderSwanNames, Interrupts) {
    EXPECT_STREQ(ws::cpuVectorName(0), "divide error");
    EXPECT_STREQ(ws::cpuVectorName(3), "breakpoint");
    // CPU vector 6 and hardware interrupt 8 have no name, so both lookups give null.
    EXPECT_EQ(ws::cpuVectorName(6), nullptr);
    EXPECT_STREQ(ws::hardwareInterruptName(1), "key press");
    EXPECT_STREQ(ws::hardwareInterruptName(6), "VBlank");
    EXPECT_EQ(ws::hardwareInterruptName(8), nullptr);
}

}  // namespace
}  // namespace morvanto::test
