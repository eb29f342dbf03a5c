#include "frontend/run.h"

#include <bit>
#include <cstring>
#include <iostream>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frontend/input_blocks.h"
#include "frontend/listing_writer.h"
#include "morvanto/disassembler.h"

namespace morvanto::frontend {
namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

constexpr std::uint32_t bankSize = 0x10000;

// Length of the NUL-terminated text in a 256-character buffer, found 16
// characters at a time (every piece read lies inside the buffer): no call per
// line.
std::size_t textLength(const char (&text)[256]) {
#if defined(__SSE2__)
    for (std::size_t i = 0; i < sizeof text; i += 16) {
        const __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(piece, _mm_setzero_si128())));
        if (zeros != 0) return i + static_cast<std::size_t>(std::countr_zero(zeros));
    }
    return sizeof text;
#else
    return std::strlen(text);
#endif
}

}  // namespace

Range computeRange(const RunParameters& p, std::uint64_t inputSize, bool inputIsStream) {
    Range range;
    const std::uint32_t length = parseHex(p.lengthText);
    if (p.bankGiven) {
        range.start = parseHex(p.bankText) << 16;
        range.end = range.start + (length != 0 ? length : bankSize);
    } else {
        range.start = parseHex(p.startText);
        if (length != 0) {
            range.end = range.start + length;
        } else if (!inputIsStream) {
            range.end = static_cast<std::uint32_t>(inputSize);  // the low 32 bits
        } else {
            range.endKnown = false;  // runs to the end of the stream
        }
    }
    return range;
}

int runDisassembly(const RunParameters& p) {
    InputBlocks input;
    if (!input.open(p.inputPath)) {
        say("Failed to open input file \"" + p.inputPath + "\".");
        return 1;
    }
    ListingWriter listing;
    if (!listing.open(p.outputPath, input.identity())) {
        say("Failed to open output file \"" + p.outputPath + "\".");
        return 1;
    }
    say("Disassembling \"" + p.inputPath + "\"...");

    LineFormat format;
    format.lineNumbers = !p.noLines;
    format.hexBytes = !p.noHex;

    Range range = computeRange(p, input.size(), input.isStream());
    Disassembler disassembler;
    if (p.attSyntax) disassembler.setSyntaxAtt();

    // Nothing is decoded when the range ends at 0 or within one byte of its
    // start. A stream's end is learnt by reading: the first block reaches
    // either the end or well past 0x10000 bytes, which settles the width.
    auto emptyRange = [&] { return range.end == 0 || range.start >= range.end - 1; };
    bool more = !(range.endKnown && emptyRange());
    if (more) input.start(range.start);
    if (!range.endKnown && input.endReached()) {
        range.end = static_cast<std::uint32_t>(input.endPosition());
        range.endKnown = true;
        more = !emptyRange();
    }
    format.offsetDigits = (range.endKnown && range.end - range.start <= bankSize) ? 4 : 6;

    const std::uint64_t codeBase = p.codeBase;
    std::uint32_t ip = p.eip;
    std::uint32_t offset = range.start;
    std::uint64_t position = range.start;  // offset without the wrap at 2^32
    std::uint64_t count = 0;
    char text[256] = {};  // all defined: textLength reads whole 16-character pieces

    while (more) {
        const std::uint8_t* window = input.window(position);
        if (!range.endKnown && input.endReached()) {
            range.end = static_cast<std::uint32_t>(input.endPosition());
            range.endKnown = true;
            if (range.end == 0 || offset >= range.end - 1) break;
        }
        const std::int32_t length =
            disassembler.disassemble16(codeBase, ip, window, InputBlocks::windowSize, text, sizeof text);
        if (length <= 0) {
            // Only an inconsistency of the opcode tables stops the decoder.
            say("Internal disassembler error - unknown attribute !");
            say("Consumed 0 at " + std::to_string(offset));
            break;
        }
        listing.writeLine(format, offset - range.start, text, textLength(text), window,
                          static_cast<std::size_t>(length));
        ++count;
        offset += static_cast<std::uint32_t>(length);
        ip += static_cast<std::uint32_t>(length);
        position += static_cast<std::uint32_t>(length);
        // A range that reaches the top of the offset space ends there
        // instead of starting again from offset 0.
        if (position > 0xFFFFFFFFu) break;
        if (range.endKnown && offset >= range.end - 1) break;
    }

    if (!listing.close()) {
        say("Failed to write output file \"" + p.outputPath + "\".");
        return 1;
    }
    say("Disassembled " + std::to_string(count) + " instructions to \"" + p.outputPath + "\".");
    return 0;
}

}  // namespace morvanto::frontend
