// The Disassembler object: syntax, default segments, text buffer, entry point.
#include <cstdio>
#include <cstring>

#include "decoder/decoder_internal.h"

namespace morvanto {

// A new object starts in Intel syntax, so the name set and the default-segment tables are filled
// before any decode.
Disassembler::Disassembler() { setSyntaxIntel(); }

void Disassembler::setSyntaxIntel() {
    // Setting the syntax rebuilds the default-segment tables, because they hold pointers into the
    // active set's segment names. Without the rebuild, the segment names would stay in the
    // previous syntax.
    intelSyntax = 1;
    names = &intelNames;
    initDefaultSegments();
}

void Disassembler::setSyntaxAtt() {
    intelSyntax = 0;
    names = &attNames;
    initDefaultSegments();
}

// Index 2 of segmentNames is ss and index 3 is ds. Two kinds of index take ss: a 32-bit base of
// esp or ebp, and a 16-bit pair built on bp (rm 2 and 3). Under mod 0, rm 6 is a direct address
// and stays ds; under mod 1 or 2, rm 6 is bp and takes ss.
void Disassembler::initDefaultSegments() {
    const char* ss = names->segmentNames[2];
    const char* ds = names->segmentNames[3];
    for (int i = 0; i < 8; ++i) {
        defaultSegment32Mod0[i] = i == 4 ? ss : ds;
        defaultSegment32Disp[i] = (i == 4 || i == 5) ? ss : ds;
        defaultSegment16[i] = (i == 2 || i == 3) ? ss : ds;
        defaultSegment16[8 + i] = (i == 2 || i == 3 || i == 6) ? ss : ds;
    }
}

// Handles %%, %s, %x and %d, with an optional width. Each conversion takes slot `arg` of both
// arrays. Digits are collected in reverse and written back to front after the zero padding. For
// example, "%04x" with 0x1f fills the buffer with "f1", pads "00" and writes "001f".
void Disassembler::appendFormatPacked(const char* format, const std::uint64_t* values,
                                      const char* const* strings, int count) {
    static constexpr char digits[] = "0123456789abcdef";
    int arg = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            putChar(*p);
            continue;
        }
        ++p;
        if (*p == '%') {
            putChar('%');
            continue;
        }
        int width = 0;
        if (*p == '0') ++p;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        // A format that ends after '%', or a conversion with no argument left, stops the output
        // there.
        if (*p == '\0' || arg >= count) break;
        // Up to 16 hex digits, or 20 decimal digits plus a sign.
        char buffer[24];
        int n = 0;
        switch (*p) {
        case 's':
            putText(strings[arg] != nullptr ? strings[arg] : "");
            break;
        case 'x': {
            std::uint64_t v = values[arg];
            do {
                buffer[n++] = digits[v & 0xF];
                v >>= 4;
            } while (v != 0);
            break;
        }
        case 'd': {
            std::int64_t s = static_cast<std::int64_t>(values[arg]);
            // The magnitude is negated in unsigned arithmetic, so the most negative value does not
            // overflow.
            std::uint64_t v = s < 0 ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
            do {
                buffer[n++] = digits[v % 10];
                v /= 10;
            } while (v != 0);
            if (s < 0) buffer[n++] = '-';
            break;
        }
        default:
            break;
        }
        for (int pad = n; pad < width; ++pad) putChar('0');
        while (n > 0) putChar(buffer[--n]);
        ++arg;
    }
}

// Returns the number of bytes consumed, or 0 when there is no text buffer or no window.
std::int32_t Disassembler::disassemble16(std::uint64_t base, std::uint64_t eip,
                                         const std::uint8_t* window, std::size_t windowSize,
                                         char* text, std::size_t textCapacity) {
    if (text == nullptr || textCapacity == 0) return 0;
    // The text is emptied before the window check, so a return of 0 always comes with empty text.
    text[0] = '\0';
    if (window == nullptr || windowSize == 0) return 0;
    windowEnd = window + windowSize;
    // textLast is the last byte of the buffer, kept for the terminator.
    textLast = text + textCapacity - 1;
    // The flag is reset here and read right after the decode, so only this call's decode can set
    // it.
    truncated = false;
    const Instruction insn = decodeInstruction(base, eip, window, text);
    if (truncated) {
        // The encoding runs past the end of the window: the rest of the window
        // is one incomplete instruction.
        textCursor = text;
        *textCursor = '\0';
        putText("(truncated) ");
        // The count is clamped to the int32 range, so a caller stepping by the result passes the
        // whole window.
        return static_cast<std::int32_t>(windowSize > 0x7FFFFFFF ? 0x7FFFFFFF : windowSize);
    }
    return static_cast<std::int32_t>(insn.length);
}

}  // namespace morvanto
