// disassemble16: one decode into a record on the stack, then its text.
#include "morvanto/disassembler.h"

#include "formatters/text_formatter.h"

namespace morvanto {

// Flattened: the decoder and formatter are inlined here, for the listing loop,
// whatever other callers they have.
[[gnu::flatten]] std::int32_t Disassembler::disassemble16(std::uint64_t base, std::uint64_t eip, const std::uint8_t* window,
                                         std::size_t windowSize, char* text, std::size_t textCapacity) const {
    if (text == nullptr || textCapacity == 0) return 0;
    text[0] = '\0';
    if (window == nullptr || windowSize == 0) return 0;
    Instruction insn;
    const DecodeStatus status = decoder_.decode(base, eip, window, windowSize, insn);
    if (status == DecodeStatus::TableError) return 0;
    // Without bounds checks when the text cannot reach the capacity (most
    // instructions in 256 characters).
    if ((textCapacity >= plainTextBound && plainText(insn)) || textCapacity >= wideTextBound(insn))
        formatInstructionWide(insn, syntax_, window, text);
    else
        formatInstruction(insn, syntax_, nullptr, nullptr, window, text, textCapacity);
    return static_cast<std::int32_t>(insn.length);
}

[[gnu::flatten]] std::int32_t decodeText(const Decoder& decoder, Syntax syntax, std::uint64_t codeBase,
                                         std::uint64_t eip, const std::uint8_t* window, std::size_t windowSize,
                                         char* text, std::size_t capacity, std::size_t& textLength) {
    Instruction insn;
    if (decoder.decode(codeBase, eip, window, windowSize, insn) == DecodeStatus::TableError) {
        text[0] = '\0';
        textLength = 0;
        return 0;
    }
    if (windowSize <= wideWindow) {
        std::size_t length = formatInstructionWide(insn, syntax, window, text);
        if (length >= capacity) {
            length = capacity - 1;
            text[length] = '\0';
        }
        textLength = length;
    } else {
        textLength = formatInstruction(insn, syntax, nullptr, nullptr, window, text, capacity);
    }
    return static_cast<std::int32_t>(insn.length);
}

}  // namespace morvanto
