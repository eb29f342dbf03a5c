// Immediate operands: read from the stream when rendered, written in hexadecimal.
#include "decoder/decoder_internal.h"

namespace morvanto {

// Prints the constant one without reading the stream.
void Disassembler::I1(Instruction&) {
    if (!intelSyntax) putChar('$');
    putText("0x01");
}

// Immediates are fetched while being rendered, so renderers must run in stream order. AT&T syntax
// puts '$' in front.
void Disassembler::Ib(Instruction&) {
    if (!intelSyntax) putChar('$');
    putText(Hex2(fetchByte()).text);
}

void Disassembler::Iw(Instruction&) {
    if (!intelSyntax) putChar('$');
    putText(Hex4(fetchWord()).text);
}

void Disassembler::Id(Instruction&) {
    if (!intelSyntax) putChar('$');
    putText(Hex8(fetchDword()).text);
}

void Disassembler::sIbw(Instruction&) {
    if (!intelSyntax) putChar('$');
    // Sign-extends a byte to a word: 0xF0 becomes 0xFFF0.
    const auto value = static_cast<std::uint16_t>(static_cast<std::int8_t>(fetchByte()));
    putText(Hex4(value).text);
}

void Disassembler::sIbd(Instruction&) {
    if (!intelSyntax) putChar('$');
    // Sign-extends a byte to a dword: 0x80 becomes 0xFFFFFF80.
    const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(fetchByte())));
    putText(Hex8(value).text);
}

// Reads the frame word and then the level byte. Intel prints them in that order and AT&T reverses
// them.
void Disassembler::IwIb(Instruction&) {
    const std::uint16_t frame = fetchWord();
    const std::uint8_t level = fetchByte();
    if (intelSyntax)
        appendFormat("0x%04x, 0x%02x", frame, level);
    else
        appendFormat("$0x%02x, $0x%04x", level, frame);
}

}  // namespace morvanto
