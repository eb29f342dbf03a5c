// Names of the WonderSwan's I/O ports and interrupts.
//
// Ports carry the names of the homebrew toolchain's hardware definitions
// (without their WS_ prefix and _PORT suffix). A word port is a 16-bit
// register at an even port and the one after it: a 16-bit access at an even
// port reads or writes that port and the next one.
//
//   const wonderswan::PortRef ref = wonderswan::portAt(0xA5);
//   // ref.entry->name == "TIMER_HBL_RELOAD", ref.highByte == true
//
// Interrupts: vectors 0-5 are the CPU's own; the eight hardware interrupts use
// vector (INT_VECTOR, port 0xB0) + index, and start-up code commonly writes
// 0x08 there. The vector table (offset, then segment; 4 bytes each) is at
// linear address 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace morvanto::wonderswan {

struct PortName {
    std::uint8_t port;
    const char* name;
    bool word;  // a 16-bit register at port and port + 1
};

// Every named port, in port order.
std::span<const PortName> portNames();

// The register a byte port belongs to: its own entry, or the word port of
// which it is the high byte. entry is nullptr for a port without a name.
struct PortRef {
    const PortName* entry = nullptr;
    bool highByte = false;  // port = entry->port + 1 of a word port
};
PortRef portAt(std::uint8_t port);

inline constexpr std::uint8_t intVectorPort = 0xB0;   // INT_VECTOR: base of the hardware vectors
inline constexpr std::uint8_t commonVectorBase = 0x08;
inline constexpr int cpuVectorCount = 6;
inline constexpr int hardwareInterruptCount = 8;

// "divide error", ... for vectors 0-5; nullptr above.
const char* cpuVectorName(std::uint8_t vector);
// "serial transmit", ... for indexes 0-7; nullptr above.
const char* hardwareInterruptName(std::uint8_t index);
// "serial_tx", ... "vblank", ...: for labels (irq_vblank); nullptr above 7.
const char* hardwareInterruptShortName(std::uint8_t index);

}  // namespace morvanto::wonderswan
