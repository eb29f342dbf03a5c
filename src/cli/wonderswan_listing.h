// The WonderSwan parts of a listing run: the start at a CPU address (--at,
// --entry), the offset column (--offsets) and the annotated decode with the
// footer shown as its fields (--annotate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/input_blocks.h"
#include "output/listing_writer.h"
#include "cli/rom_info.h"
#include "cli/run.h"
#include "morvanto/decoder.h"
#include "wonderswan/annotator.h"

namespace morvanto::cli {

using output::OffsetColumn;
using output::LineFormat;
using output::ListingWriter;

// --at / --entry: sets the start, the length (unless -l gave one: to the end
// of the 64 KiB segment, or sooner where the ROM stops following on), --base
// and --eip. False with a message when the input is not a file, the address
// shows no byte of the image, or the footer holds no far jump.
bool resolveCpuStart(RunParameters& parameters, const InputBlocks& input, std::string& error);

// --offsets: the column and its width for this range.
void applyOffsetColumn(LineFormat& format, const RunParameters& parameters, const Range& range);

// The number the offset column shows for the instruction at `offset`.
inline std::uint32_t shownOffset(const LineFormat& format, std::uint32_t offset, std::uint32_t rangeStart,
                                 std::uint32_t ip) {
    switch (format.column) {
    case OffsetColumn::File: return offset;
    case OffsetColumn::Cpu: return ip;
    case OffsetColumn::Range: break;
    }
    return offset - rangeStart;
}

// --annotate: decodes into a record, writes its text as disassemble16 does and
// the comment the annotator finds for it.
class AnnotatedListing {
public:
    bool active() const { return active_; }

    // Reads the footer when the range covers the last 16 bytes of the image.
    bool prepare(const RunParameters& parameters, const InputBlocks& input, const Range& range, CpuMode cpu,
                 std::string& error);

    // How much of the window the instruction at `position` may use: never
    // past the start of the footer.
    std::size_t windowSize(std::uint64_t position, std::size_t full) const {
        if (!hasFooter_ || position >= footerStart_ || footerStart_ - position >= full) return full;
        return static_cast<std::size_t>(footerStart_ - position);
    }
    bool footerAt(std::uint64_t position) const { return hasFooter_ && position == footerStart_; }

    // Decodes, formats and annotates one instruction; returns its length (0
    // after an inconsistency of the opcode tables).
    std::int32_t decode(std::uint64_t codeBase, std::uint32_t ip, std::uint64_t position,
                        const std::uint8_t* window, std::size_t windowSize, char* text, std::size_t capacity);
    const char* comment() const { return comment_; }
    std::size_t commentLength() const { return commentLength_; }

    // Writes the line of the instruction just decoded, with its comment. A
    // comment that rests on register values stays open to correction: when a
    // later branch leads back into the stretch it relies on, it is taken out
    // of the listing again (while that part is still buffered).
    void writeLine(ListingWriter& listing, const LineFormat& format, std::uint32_t offset, const char* text,
                   std::size_t textLength, const std::uint8_t* bytes, std::size_t byteCount);

    // The footer as one line per field (the reset jump decoded, the other
    // fields as data); returns the footer's size.
    std::uint32_t writeFooter(ListingWriter& listing, const LineFormat& format, std::uint32_t offset,
                              std::uint32_t rangeStart, std::uint32_t ip, std::uint64_t codeBase);

private:
    void markTarget(std::uint64_t position);
    bool isTarget(std::uint64_t position) const;

    bool active_ = false;
    Decoder decoder_;
    Syntax syntax_ = Syntax::Intel;
    wonderswan::Annotator annotator_;
    wonderswan::BankRegisters banks_;
    std::uint64_t imageSize_ = 0;
    bool imageKnown_ = false;

    // Branch targets ahead in the range, one bit per byte.
    std::vector<std::uint64_t> targets_;
    std::uint64_t rangeStart_ = 0;
    std::uint64_t rangeLength_ = 0;
    std::uint32_t eipStart_ = 0;

    bool hasFooter_ = false;
    std::uint64_t footerStart_ = 0;
    FooterReport report_;

    char comment_[256] = {};
    std::size_t commentLength_ = 0;

    // Comments that rest on register values set at `since`, for the
    // instruction at `at`: where they stand in the listing.
    struct OpenComment {
        std::uint64_t since;
        std::uint64_t at;
        std::uint64_t start;   // in the listing
        std::size_t length;    // blanks, "; " and the text
    };
    static constexpr std::size_t maxOpenComments = 256;
    std::vector<OpenComment> open_;
    bool backwardTarget_ = false;  // the instruction just decoded branches back
    std::uint64_t backwardTo_ = 0;
    std::uint64_t position_ = 0;
};

}  // namespace morvanto::cli
