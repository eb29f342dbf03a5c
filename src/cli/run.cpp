#include "cli/run.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/console.h"
#include "cli/input_blocks.h"
#include "output/line_run.h"
#include "output/listing_writer.h"
#include "output/plain_line.h"
#include "cli/progress.h"
#include "cli/rom_info.h"
#include "cli/wonderswan_listing.h"
#include "cli/traced_run.h"
#include "formatters/text_formatter.h"
#include "morvanto/disassembler.h"
#include "wonderswan/image_limit.h"

namespace morvanto::cli {

using output::LineFormat;
using output::ListingWriter;
using output::plainTextCapacity;
using output::plainLineRoom;
using output::PlainLine;
using output::FileIdentity;
namespace {

constexpr std::uint32_t bankSize = 0x10000;

// Instructions between two looks at the clock and at the listing's state.
constexpr std::uint32_t checkInterval = 4096;

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The warning for a range whose end lies past the end of the input, whose
// bytes there read as zero. Far past the end (more than a bank, listed only
// with --past-end), the length, start or bank was most likely mistyped.
[[gnu::cold, gnu::noinline]] void warnPastEnd(const std::string& path, const Range& range, std::uint64_t inputEnd) {
    if (range.end <= inputEnd) return;
    const std::uint64_t past = bytesPastEnd(range, inputEnd);
    std::string text = counted(past, "byte") + " (" + hex(past) + ") of the range " + hex(range.start) +
                       "-" + hex(std::uint64_t{range.end} - 1) + " lie past the end of \"" + path + "\" (" +
                       hex(inputEnd) + " bytes) and read as zero";
    if (past > bankSize) text += "; a range that far past the end is most likely a mistyped length, start or bank";
    warn(text);
}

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

// Where the plain listing stands: the next instruction's offset, its
// instruction pointer and input position, and the lines written.
struct PlainCursor {
    std::uint32_t offset;
    std::uint32_t ip;
    std::uint64_t position;
    std::uint64_t count;
};

// Why listPlainLines returned.
enum class PlainStop : std::uint8_t {
    Lines,   // it wrote the lines asked for
    Window,  // the next window lies past the loaded block
    End,     // the range (or the offset space) ends
    Failed,  // the decoder stopped (an inconsistency of its tables)
};

// The plain listing's lines in one straight path: from `window` on, one line
// per instruction while the windows lie in the `available` bytes in memory,
// at most `lines` lines. The decoder, the formatter and the line are
// inlined here, and the cursor, the line's state and the place in the
// listing's buffer are local variables (the text's stores may alias anything
// in memory).
[[gnu::flatten]] PlainStop listPlainLines(const Decoder& decoderSetting, Syntax syntax, std::uint64_t codeBase,
                                          const std::uint8_t* window, std::size_t available,
                                          ListingWriter& listing, PlainLine& lineState, bool showIp,
                                          std::uint32_t shownBase, bool endKnown, std::uint32_t lastOffset,
                                          PlainCursor& cursor, std::uint32_t& lines) {
    const Decoder decoder = decoderSetting;
    PlainLine line = lineState;
    PlainCursor c = cursor;
    std::uint32_t left = lines;
    PlainStop stop = PlainStop::Window;
    output::writeLineRun(
        listing, plainLineRoom(InputBlocks::windowSize), window, available, InputBlocks::windowSize,
        [&](output::LineRoom& room, const std::uint8_t* bytes) __attribute__((always_inline)) -> std::size_t {
            char* text = line.offsetColumn(room.at, showIp ? c.ip : c.offset - shownBase);
            std::size_t written = 0;
            const std::int32_t length = decodeText(decoder, syntax, codeBase, c.ip, bytes, InputBlocks::windowSize,
                                                   text, plainTextCapacity, written);
            if (length <= 0) {
                stop = PlainStop::Failed;
                return 0;
            }
            room.at = line.byteColumn(text + written, written, bytes, static_cast<std::size_t>(length));
            ++c.count;
            c.offset += static_cast<std::uint32_t>(length);
            c.ip += static_cast<std::uint32_t>(length);
            c.position += static_cast<std::uint32_t>(length);
            return static_cast<std::size_t>(length);
        },
        [&](const std::uint8_t*) __attribute__((always_inline)) {
            // A range that reaches the top of the offset space ends there
            // instead of starting again from offset 0.
            if (c.position > 0xFFFFFFFFu || (endKnown && c.offset >= lastOffset)) {
                stop = PlainStop::End;
                return false;
            }
            if (--left == 0) {
                stop = PlainStop::Lines;
                return false;
            }
            return true;
        });
    lineState = line;
    cursor = c;
    lines = left;
    return stop;
}

}  // namespace

std::uint64_t bytesPastEnd(const Range& range, std::uint64_t inputEnd) {
    if (range.end <= inputEnd) return 0;
    return range.end - (range.start > inputEnd ? range.start : inputEnd);
}

std::string rangeOptionsText(const RunParameters& p) {
    const WonderSwanOptions& o = p.wonderswan;
    std::string text;
    auto add = [&](const std::string& piece) { text += (text.empty() ? "" : " ") + piece; };
    if (o.atGiven) add("--at " + wonderswan::formatCpuAddress(o.at));
    else if (o.entry) add("--entry");
    else if (p.bankGiven) add("--bank " + p.bankText);
    else if (o.startGiven) add("--start " + p.startText);
    if (o.lengthGiven) add("--length " + p.lengthText);
    return text.empty() ? "the range" : text;
}

bool refuseFarPastEnd(const RunParameters& p, const Range& range, std::uint64_t inputEnd) {
    if (p.pastEnd) return false;
    const std::uint64_t past = bytesPastEnd(range, inputEnd);
    if (past <= bankSize) return false;
    std::cerr << "morvanto: " << rangeOptionsText(p) << ": " << past << " bytes (" << hex(past) << ") of the range "
              << hex(range.start) << "-" << hex(std::uint64_t{range.end} - 1) << " lie past the end of \""
              << p.inputPath << "\" (" << inputEnd << " bytes): more than 64 KiB past the end is most likely a "
              << "mistyped length, start or bank; nothing was written (--past-end lists it, as zeros)" << std::endl;
    return true;
}

bool checkRangeInImage(const RunParameters& p, const Range& range, std::uint64_t imageSize) {
    if (range.start >= imageSize) {
        // Nothing of the image lies in the range (a range without a length
        // ends at the end of the image, before its start).
        if (range.end > range.start && refuseFarPastEnd(p, range, imageSize)) return false;
        warn(rangeOptionsText(p) + ": the range starts at " + hex(range.start) + ", past the end of \"" + p.inputPath +
             "\" (" + hex(imageSize) + " bytes): nothing of the image is listed");
        return true;
    }
    if (range.end <= imageSize || range.end < range.start) return true;
    if (refuseFarPastEnd(p, range, imageSize)) return false;
    const std::uint64_t past = bytesPastEnd(range, imageSize);
    warn(std::to_string(past) + (past == 1 ? " byte (" : " bytes (") + hex(past) + ") of the range " +
         hex(range.start) + "-" + hex(std::uint64_t{range.end} - 1) + " lie past the end of \"" + p.inputPath +
         "\" (" + hex(imageSize) + " bytes): the output ends with the image");
    return true;
}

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

bool openInputFile(const std::string& path, InputBlocks& input) {
    if (input.open(path)) return true;
    say("Failed to open input file \"" + path + "\".");
    explainError(path, input.error());
    return false;
}

void reportReadFailure(const RunParameters& p, int error) {
    say("Failed to read input file \"" + p.inputPath + "\".");
    explainError(p.inputPath, error);
}

void reportOutputFailure(const char* what, const RunParameters& p, const std::string& reason) {
    say(std::string("Failed to ") + what + " output file \"" + p.outputPath + "\".");
    explain(p.outputPath, reason);
}

void reportOpened(const RunParameters& p) { inform("Disassembling \"" + p.inputPath + "\"..."); }

void reportWritten(std::uint64_t instructions, const RunParameters& p) {
    inform("Disassembled " + std::to_string(instructions) + " instructions to \"" + p.outputPath + "\".");
}

const char* wholeRomOption(const RunParameters& p) {
    const WonderSwanOptions& o = p.wonderswan;
    if (o.info) return "--info";
    if (o.fixChecksum) return "--fix-checksum";
    if (p.trace) return "--trace";
    if (o.atGiven) return "--at";
    if (o.entry) return "--entry";
    if (p.nasm) return "--nasm";
    // The footer's fields need the image's size and every byte of it (the
    // checksum) before the listing reaches them: a pipe is read whole, as a
    // file would be read, so both show the same listing.
    if (o.annotate) return "--annotate";
    return nullptr;
}

bool loadWholeInput(const RunParameters& p, InputBlocks& input) {
    const char* option = wholeRomOption(p);
    if (option == nullptr || input.loadWhole(wonderswan::largestImage)) return true;
    if (!input.tooLarge()) {
        reportReadFailure(p, input.error());
        return false;
    }
    const std::string limit = std::to_string(wonderswan::largestImage) + " bytes (" + wonderswan::largestImageName +
                              "), the largest image the WonderSwan maps";
    explain(p.inputPath, (input.isStream() ? "more than " + limit
                                           : std::to_string(input.size()) + " bytes, more than " + limit) +
                             ": " + option + " reads the whole ROM into memory");
    return false;
}

bool readWholeRom(const RunParameters& p, std::vector<std::uint8_t>& image) {
    InputBlocks input;
    if (!openInputFile(p.inputPath, input) || !loadWholeInput(p, input)) return false;
    image.resize(static_cast<std::size_t>(input.size()));
    if (!input.readAt(0, image.data(), image.size())) {
        reportReadFailure(p, errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

bool openInput(RunParameters& p, InputBlocks& input) {
    if (!openInputFile(p.inputPath, input) || !loadWholeInput(p, input)) return false;
    std::string error;
    if (p.wonderswan.startsAtCpuAddress() && !resolveCpuStart(p, input, error)) {
        explain(p.inputPath, error);
        return false;
    }
    return true;
}

int runDisassembly(const RunParameters& parameters) {
    if (parameters.wonderswan.info) return printRomInfo(parameters);
    RunParameters p = parameters;
    if (p.trace) {
        TracedRom traced;
        if (!openInput(p, traced.input)) return 1;
        return runTracedListing(p, traced);
    }
    InputBlocks input;
    if (!openInput(p, input)) return 1;
    std::string error;

    LineFormat format;
    format.lineNumbers = !p.noLines;
    format.hexBytes = !p.noHex;

    Range range = computeRange(p, input.size(), input.isStream());
    // CPU offsets are SEG:IP: the instruction pointer wraps at the end of
    // the segment, where the bytes that follow in the file are not what the
    // CPU runs. The range ends with SEG:FFFF, as the range of --at does.
    bool cutAtSegmentEnd = false;
    if (p.wonderswan.offsets == OffsetColumn::Cpu) {
        const std::uint32_t toSegmentEnd = 0x10000u - p.eip;  // bytes up to and with SEG:FFFF
        if (!range.endKnown || (range.end > range.start && range.end - range.start > toSegmentEnd)) {
            cutAtSegmentEnd = true;
            range.end = range.start + toSegmentEnd;
            range.endKnown = true;
        }
    }
    Disassembler disassembler;
    if (p.attSyntax) disassembler.setSyntaxAtt();
    disassembler.setCpuMode(p.cpu);

    // Nothing is decoded when the range ends at 0 or within one byte of its
    // start. A stream's end is learnt by reading: the first block reaches
    // either the end or well past 0x10000 bytes, which settles the width.
    // The first block is read before the listing is opened, so that a range
    // far past the end of a short stream is refused before anything is written.
    auto emptyRange = [&] { return range.end == 0 || range.start >= range.end - 1; };
    bool more = !(range.endKnown && emptyRange());
    if (more) input.start(range.start);
    // A stream's end is watched for until it is met: it ends a range without
    // a known end, and a range that reaches past it gets the warning.
    bool watchEnd = more && input.isStream();
    bool streamEndMet = false;
    if (watchEnd && input.endReached()) {
        watchEnd = false;
        if (!range.endKnown) {
            range.end = static_cast<std::uint32_t>(input.endPosition());
            range.endKnown = true;
            more = !emptyRange();
        } else {
            streamEndMet = true;
        }
    }
    if (more && !input.isStream() && refuseFarPastEnd(p, range, input.size())) return 1;
    if (more && streamEndMet && refuseFarPastEnd(p, range, input.endPosition())) return 1;
    ListingWriter listing;
    if (!openOutput(listing, p, input.identity())) return 1;
    if (more && !input.isStream()) warnPastEnd(p.inputPath, range, input.size());
    if (streamEndMet) warnPastEnd(p.inputPath, range, input.endPosition());
    if (cutAtSegmentEnd) {
        char segment[8];
        std::snprintf(segment, sizeof segment, "%04X", static_cast<unsigned>((p.codeBase >> 4) & 0xFFFF));
        warn(std::string("--offsets cpu: the listing stops at the end of segment ") + segment + " (" + segment +
             ":FFFF): the CPU's instruction pointer wraps to " + segment + ":0000 there");
    }
    format.offsetDigits = (range.endKnown && range.end - range.start <= bankSize) ? 4 : 6;
    applyOffsetColumn(format, p, range);
    AnnotatedListing annotated;
    if (!annotated.prepare(p, input, range, disassembler.cpuMode(), error)) {
        listing.discard();
        say("Failed to read input file \"" + p.inputPath + "\".");
        explain(p.inputPath, error);
        return 1;
    }

    const std::uint64_t codeBase = p.codeBase;
    std::uint32_t ip = p.eip;
    std::uint32_t offset = range.start;
    std::uint64_t position = range.start;  // offset without the wrap at 2^32
    std::uint64_t count = 0;
    char text[256] = {};  // all defined: textLength reads whole 16-character pieces
    bool readFailed = false;
    bool refused = false;  // a stream that ended far before the range did
    ProgressLine progress(more && ProgressLine::wanted(listingIsStandardOutput(p.outputPath)),
                          range.endKnown ? std::uint64_t{range.end - range.start} : 0);
    std::uint32_t untilCheck = checkInterval;

    // The plain listing writes each line in place, its text straight from
    // the formatter, in listPlainLines; the annotated one (and formats of
    // over 8 offset digits) go through text[] and formatLine.
    const Decoder plainDecoder(p.cpu);
    const Syntax syntax = p.attSyntax ? Syntax::Att : Syntax::Intel;
    PlainLine plainLine(format);
    // The offset column's number: the instruction pointer, or the offset
    // less the range start (--offsets file: less nothing).
    const bool showIp = format.column == output::OffsetColumn::Cpu;
    const std::uint32_t shownBase = format.column == output::OffsetColumn::File ? 0 : range.start;
    // In line (the two instances are one loop each): without the attribute
    // the link-time inliner may leave them out of line when other flattened
    // paths grow the program.
    const auto loop = [&]<bool Plain>() __attribute__((always_inline)) {
        while (more) {
            const std::uint8_t* window = input.window(position);
            if (window == nullptr) {
                readFailed = true;
                break;
            }
            if (watchEnd && input.endReached()) {
                watchEnd = false;
                if (!range.endKnown) {
                    range.end = static_cast<std::uint32_t>(input.endPosition());
                    range.endKnown = true;
                    progress.setTotal(range.end - range.start);
                    if (range.end == 0 || offset >= range.end - 1) break;
                } else {
                    // A stream that ends far before the range: nothing of it is kept.
                    if (refuseFarPastEnd(p, range, input.endPosition())) {
                        refused = true;
                        break;
                    }
                    warnPastEnd(p.inputPath, range, input.endPosition());
                }
            }
            if constexpr (Plain) {
                // Lines up to the next look at the clock, while the windows
                // lie in the loaded block; then the next window is fetched
                // (and the block loaded) above.
                PlainCursor cursor{offset, ip, position, count};
                const PlainStop stop =
                    listPlainLines(plainDecoder, syntax, codeBase, window, input.loadedFrom(position, window), listing,
                                   plainLine, showIp, shownBase, range.endKnown, range.end - 1, cursor, untilCheck);
                offset = cursor.offset;
                ip = cursor.ip;
                position = cursor.position;
                count = cursor.count;
                if (stop == PlainStop::Failed) {
                    say("Internal disassembler error - unknown attribute !");
                    say("Consumed 0 at " + std::to_string(offset));
                    break;
                }
                if (stop == PlainStop::End) break;
                if (untilCheck == 0) {
                    untilCheck = checkInterval;
                    if (listing.failed()) break;
                    progress.update(position - range.start);
                }
                continue;
            }
            if (annotated.footerAt(position)) {
                const std::uint32_t size = annotated.writeFooter(listing, format, offset, range.start, ip, codeBase);
                ++count;
                offset += size;
                ip += size;
                position += size;
                if (range.endKnown && offset >= range.end - 1) break;
                continue;
            }
            const std::int32_t length =
                annotated.active()
                    ? annotated.decode(codeBase, ip, position, window,
                                       annotated.windowSize(position, InputBlocks::windowSize), text, sizeof text)
                    : disassembler.disassemble16(codeBase, ip, window, InputBlocks::windowSize, text, sizeof text);
            if (length > 0) {
                const std::uint32_t shown = shownOffset(format, offset, range.start, ip);
                if (annotated.active())
                    annotated.writeLine(listing, format, shown, text, textLength(text), window,
                                        static_cast<std::size_t>(length));
                else
                    listing.writeLine(format, shown, text, textLength(text), window, static_cast<std::size_t>(length));
            }
            if (length <= 0) {
                // Only an inconsistency of the opcode tables stops the decoder.
                say("Internal disassembler error - unknown attribute !");
                say("Consumed 0 at " + std::to_string(offset));
                break;
            }
            ++count;
            offset += static_cast<std::uint32_t>(length);
            ip += static_cast<std::uint32_t>(length);
            position += static_cast<std::uint32_t>(length);
            // A range that reaches the top of the offset space ends there
            // instead of starting again from offset 0.
            if (position > 0xFFFFFFFFu) break;
            if (range.endKnown && offset >= range.end - 1) break;
            if (--untilCheck == 0) {
                untilCheck = checkInterval;
                // A listing that can no longer be written ends the run.
                if (listing.failed()) break;
                progress.update(position - range.start);
            }
        }
    };
    if (!annotated.active() && PlainLine::covers(format))
        loop.template operator()<true>();
    else
        loop.template operator()<false>();
    progress.erase();

    if (refused) {
        listing.discard();
        return 1;
    }
    if (readFailed) {
        listing.discard();
        reportReadFailure(p, input.error());
        return 1;
    }
    if (!closeOutput(listing, p)) return 1;
    reportWritten(count, p);
    return 0;
}

}  // namespace morvanto::cli
