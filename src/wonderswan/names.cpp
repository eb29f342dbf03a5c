/*
 * Gives each WonderSwan I/O port and interrupt a readable name. A constant table lists the named
 * ports in ascending order, and a compile-time array maps every one of the 256 port numbers to its
 * row in that table. For a word port, both its even port and the port after it map to the same
 * row. A static_assert rejects a table that breaks the rules this lookup relies on. The interrupt
 * names sit in fixed arrays indexed by vector or interrupt number, and the accessors return
 * nullptr outside their range.
 */
#include "wonderswan/names.h"

#include <array>

namespace morvanto::wonderswan {
namespace {

// Shorthands for the third field of each row below, so that the width of every port reads at a
// glance.
constexpr bool W = true;   // word port
constexpr bool B = false;  // byte port

// Rows must ascend by port, and a word row takes its even port and the next one, so no row may
// name 0xA5 after the word row at 0xA4. portsWellFormed enforces this at compile time. Ports
// absent here, such as 0x19 or 0x1B, have no name.
constexpr PortName ports[] = {
    {0x00, "DISPLAY_CTRL", B},
    {0x01, "DISPLAY_BACK", B},
    {0x02, "DISPLAY_LINE", B},
    {0x03, "DISPLAY_LINE_IRQ", B},
    {0x04, "SPR_BASE", B},
    {0x05, "SPR_FIRST", B},
    {0x06, "SPR_COUNT", B},
    {0x07, "SCR_BASE", B},
    {0x08, "SCR2_WIN_X1", B},
    {0x09, "SCR2_WIN_Y1", B},
    {0x0A, "SCR2_WIN_X2", B},
    {0x0B, "SCR2_WIN_Y2", B},
    {0x0C, "SPR_WIN_X1", B},
    {0x0D, "SPR_WIN_Y1", B},
    {0x0E, "SPR_WIN_X2", B},
    {0x0F, "SPR_WIN_Y2", B},
    {0x10, "SCR1_SCRL_X", B},
    {0x11, "SCR1_SCRL_Y", B},
    {0x12, "SCR2_SCRL_X", B},
    {0x13, "SCR2_SCRL_Y", B},
    {0x14, "LCD_CTRL", B},
    {0x15, "LCD_ICON", B},
    {0x16, "LCD_VTOTAL", B},
    {0x17, "LCD_STN_VSYNC", B},
    {0x18, "LCD_NEXT_LINE", B},
    {0x1A, "LCD_ICON_LATCH", B},
    {0x1C, "LCD_SHADE_01", B},
    {0x1D, "LCD_SHADE_23", B},
    {0x1E, "LCD_SHADE_45", B},
    {0x1F, "LCD_SHADE_67", B},
    {0x20, "SCR_PAL_0", W},
    {0x22, "SCR_PAL_1", W},
    {0x24, "SCR_PAL_2", W},
    {0x26, "SCR_PAL_3", W},
    {0x28, "SCR_PAL_4", W},
    {0x2A, "SCR_PAL_5", W},
    {0x2C, "SCR_PAL_6", W},
    {0x2E, "SCR_PAL_7", W},
    {0x30, "SCR_PAL_8/SPR_PAL_0", W},
    {0x32, "SCR_PAL_9/SPR_PAL_1", W},
    {0x34, "SCR_PAL_10/SPR_PAL_2", W},
    {0x36, "SCR_PAL_11/SPR_PAL_3", W},
    {0x38, "SCR_PAL_12/SPR_PAL_4", W},
    {0x3A, "SCR_PAL_13/SPR_PAL_5", W},
    {0x3C, "SCR_PAL_14/SPR_PAL_6", W},
    {0x3E, "SCR_PAL_15/SPR_PAL_7", W},
    {0x40, "GDMA_SOURCE_L", W},
    {0x42, "GDMA_SOURCE_H", B},
    {0x44, "GDMA_DEST", W},
    {0x46, "GDMA_LENGTH", W},
    {0x48, "GDMA_CTRL", B},
    {0x4A, "SDMA_SOURCE_L", W},
    {0x4C, "SDMA_SOURCE_H", B},
    {0x4E, "SDMA_LENGTH_L", W},
    {0x50, "SDMA_LENGTH_H", B},
    {0x52, "SDMA_CTRL", B},
    {0x60, "SYSTEM_CTRL_COLOR", B},
    {0x62, "SYSTEM_CTRL_COLOR2", B},
    {0x64, "HYPERV_OUT_L", W},
    {0x66, "HYPERV_OUT_R", W},
    {0x6A, "HYPERV_CTRL", W},
    {0x80, "SOUND_FREQ_CH1", W},
    {0x82, "SOUND_FREQ_CH2", W},
    {0x84, "SOUND_FREQ_CH3", W},
    {0x86, "SOUND_FREQ_CH4", W},
    {0x88, "SOUND_VOL_CH1", B},
    {0x89, "SOUND_VOL_CH2", B},
    {0x8A, "SOUND_VOL_CH3", B},
    {0x8B, "SOUND_VOL_CH4", B},
    {0x8C, "SOUND_SWEEP", B},
    {0x8D, "SOUND_SWEEP_TIME", B},
    {0x8E, "SOUND_NOISE_CTRL", B},
    {0x8F, "SOUND_WAVE_BASE", B},
    {0x90, "SOUND_CH_CTRL", B},
    {0x91, "SOUND_OUT_CTRL", B},
    {0x92, "SOUND_NOISE_LFSR", W},
    {0x94, "SOUND_VOICE_VOL", B},
    {0x95, "SOUND_TEST", B},
    {0x96, "SOUND_TEST_CHOUT_R", W},
    {0x98, "SOUND_TEST_CHOUT_L", W},
    {0x9A, "SOUND_TEST_CHOUT_M", W},
    {0x9E, "SOUND_SPEAKER_VOL", B},
    {0xA0, "SYSTEM_CTRL", B},
    {0xA2, "TIMER_CTRL", B},
    {0xA3, "SYSTEM_TEST", B},
    {0xA4, "TIMER_HBL_RELOAD", W},
    {0xA6, "TIMER_VBL_RELOAD", W},
    {0xA8, "TIMER_HBL_COUNTER", W},
    {0xAA, "TIMER_VBL_COUNTER", W},
    {0xB0, "INT_VECTOR", B},
    {0xB1, "UART_DATA", B},
    {0xB2, "INT_ENABLE", B},
    {0xB3, "UART_CTRL", B},
    {0xB4, "INT_STATUS", B},
    {0xB5, "KEY_SCAN", B},
    {0xB6, "INT_ACK", B},
    {0xB7, "INT_NMI_CTRL", B},
    {0xBA, "IEEP_DATA", W},
    {0xBC, "IEEP_COMMAND", W},
    {0xBE, "IEEP_CTRL", B},
    {0xC0, "CART_BANK_ROML", B},
    {0xC1, "CART_BANK_RAM", B},
    {0xC2, "CART_BANK_ROM0", B},
    {0xC3, "CART_BANK_ROM1", B},
    {0xC4, "CART_EEP_DATA", W},
    {0xC6, "CART_EEP_COMMAND", W},
    {0xC8, "CART_EEP_CTRL", B},
    {0xCA, "CART_RTC_CTRL", B},
    {0xCB, "CART_RTC_DATA", B},
    {0xCC, "CART_GPIO_DIR", B},
    {0xCD, "CART_GPIO_DATA", B},
    {0xCE, "CART_BANK_FLASH", B},
    {0xCF, "CART_EXTBANK_ROML", B},
    {0xD0, "CART_EXTBANK_RAM", W},
    {0xD2, "CART_EXTBANK_ROM0", W},
    {0xD4, "CART_EXTBANK_ROM1", W},
    {0xD6, "CART_KARNAK_TIMER_IRQ", B},
    {0xD8, "CART_KARNAK_ADPCM_IN", B},
    {0xD9, "CART_KARNAK_ADPCM_OUT", B},
};

// Derived from the array, so adding or removing a row needs no other change.
constexpr std::size_t portCount = sizeof ports / sizeof ports[0];

// The port -> register index, built once at compile time. 0xFF: no name
// (the table has fewer than 255 entries).
constexpr std::array<std::uint8_t, 256> buildIndex() {
    // Value-initialising would set every slot to 0, which points at row 0; the loop below fills
    // every slot with the 0xFF no-name marker instead.
    std::array<std::uint8_t, 256> index{};
    for (auto& i : index) i = 0xFF;
    for (std::size_t k = 0; k < portCount; ++k) {
        index[ports[k].port] = static_cast<std::uint8_t>(k);
        // The high byte of a word port resolves to the same row, so 0xA5 gives the index of
        // TIMER_HBL_RELOAD at 0xA4.
        if (ports[k].word) index[ports[k].port + 1] = static_cast<std::uint8_t>(k);
    }
    return index;
}
constexpr std::array<std::uint8_t, 256> portIndex = buildIndex();

constexpr bool portsWellFormed() {
    // Indexes stay at most 0xFD, so no real row can be confused with the 0xFF marker in portIndex.
    if (portCount >= 0xFF) return false;
    // One slot past port 0xFF, so the port + 1 lookup for a word row stays in bounds.
    std::array<bool, 257> taken{};
    for (std::size_t k = 0; k < portCount; ++k) {
        const PortName& p = ports[k];
        // Strictly ascending also rules out two rows for the same port.
        if (k > 0 && ports[k - 1].port >= p.port) return false;  // ascending, one entry per port
        if (p.word && (p.port % 2 != 0 || p.port == 0xFF)) return false;
        // Catches a row that lands on the high byte claimed by an earlier word row.
        if (taken[p.port] || (p.word && taken[p.port + 1])) return false;  // no overlap
        taken[p.port] = true;
        if (p.word) taken[p.port + 1] = true;
    }
    return true;
}
// A table that breaks these rules stops the build rather than giving wrong lookups.
static_assert(portsWellFormed(), "ports ascend, word ports are even, no port has two names");

// Indexed by CPU vector number 0-5.
constexpr const char* cpuVectors[cpuVectorCount] = {
    "divide error", "single step", "NMI", "breakpoint", "INTO overflow", "BOUND range",
};

// Indexed by hardware interrupt 0-7; the vector used is the INT_VECTOR base plus this index.
constexpr const char* hardwareInterrupts[hardwareInterruptCount] = {
    "serial transmit", "key press", "cartridge", "serial receive",
    "line match", "VBlank timer", "VBlank", "HBlank timer",
};

}  // namespace

std::span<const PortName> portNames() { return ports; }

PortRef portAt(std::uint8_t port) {
    const std::uint8_t k = portIndex[port];
    if (k == 0xFF) return {};
    // highByte is set when the asked port is not the row's own, e.g. 0xA5 gives the row for 0xA4
    // with highByte true.
    return {&ports[k], ports[k].port != port};
}

// Same order as hardwareInterrupts, so both accessors share an index.
constexpr const char* hardwareInterruptShortNames[hardwareInterruptCount] = {
    "serial_tx", "key", "cartridge", "serial_rx", "line", "vblank_timer", "vblank", "hblank_timer",
};

// The index is unsigned, so only the upper bound needs checking.
const char* hardwareInterruptShortName(std::uint8_t index) {
    return index < hardwareInterruptCount ? hardwareInterruptShortNames[index] : nullptr;
}

const char* cpuVectorName(std::uint8_t vector) {
    return vector < cpuVectorCount ? cpuVectors[vector] : nullptr;
}

const char* hardwareInterruptName(std::uint8_t index) {
    return index < hardwareInterruptCount ? hardwareInterrupts[index] : nullptr;
}

}  // namespace morvanto::wonderswan
