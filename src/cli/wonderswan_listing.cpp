/*
 * Turns a WonderSwan CPU address (--at, or the footer's reset jump with --entry) into a file range
 * and code base, sets the offset column of the plain listing, and holds the state of the annotated
 * listing. AnnotatedListing is prepared once per run. For each instruction, decode records branch
 * targets and the annotator's comment. writeLine then writes the line and removes comments that a
 * backward branch invalidates. writeFooter writes the footer as its fields and ends the current
 * straight-line run. Forward targets are kept as a bitmap over the range, and open comments as a
 * short list of their places in the listing.
 */
#include "cli/wonderswan_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "formatters/text_formatter.h"

namespace morvanto::cli {

using output::OffsetColumn;
using output::LineFormat;
using output::ListingWriter;
namespace {

namespace ws = morvanto::wonderswan;

// Uppercase hex without prefix or leading zeros, e.g. 48879 gives BEEF; 24 bytes hold any 64-bit
// value.
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

bool resolveCpuStart(RunParameters& p, const InputBlocks& input, std::string& error) {
    const WonderSwanOptions& o = p.wonderswan;
    const char* option = o.atGiven ? "--at" : "--entry";
    ws::CpuAddress address = o.at;
    if (o.entry) {
        std::uint8_t bytes[ws::footerSize];
        // --entry reads the last footerSize bytes; an image shorter than that, or a failed read,
        // counts as having no footer.
        if (input.size() < ws::footerSize || !input.readAt(input.size() - ws::footerSize, bytes, ws::footerSize)) {
            error = "--entry: \"" + p.inputPath + "\" has no footer (" + std::to_string(input.size()) +
                    " bytes; the footer is the last 16)";
            return false;
        }
        const ws::Footer footer = ws::Footer::parse(bytes);
        // Only a far jump carries both the segment and the offset to start from.
        if (!footer.resetIsFarJump()) {
            error = "--entry: the footer of \"" + p.inputPath + "\" starts with 0x" + hex(footer.resetOpcode) +
                    ", not a far jump (0xEA)";
            return false;
        }
        address = {footer.resetSegment, footer.resetOffset};
    }

    const ws::RomMapping map(input.size(), o.banks);
    const ws::Location at = map.locate(address);
    const std::string where = std::string(option) + " " + ws::formatCpuAddress(address) + ": linear address 0x" +
                              hex(address.linear());
    // The address must fall in ROM, and within the image rather than in the padding before a
    // smaller image.
    if (!at.rom) {
        error = where + " is " + ws::regionOf(address.linear()).name + ", not ROM";
        return false;
    }
    if (!at.inImage) {
        error = where + " is ROM offset 0x" + hex(at.romOffset) + ", in the padding before the " +
                std::to_string(input.size()) + "-byte image (it starts at ROM offset 0x" + hex(map.padding()) + ")";
        return false;
    }
    // The start is passed on as hex text, parsed later like the user's own --start; bankGiven is
    // cleared so the range comes from the start and length alone.
    p.startText = hex(at.fileOffset);
    p.bankGiven = false;
    // Without --length the range ends at the end of the mapped run or of the segment, whichever
    // comes first: offset 0xFFF0 leaves at most 0x10 bytes, offset 0 at most 0x10000.
    if (!o.lengthGiven) {
        const std::uint32_t toSegmentEnd = 0x10000u - address.offset;
        p.lengthText = hex(at.run < toSegmentEnd ? at.run : toSegmentEnd);
    }
    // The code base is the segment's linear start (segment 0xF000 gives 0xF0000), and the first IP
    // is the offset.
    p.codeBase = std::uint32_t{address.segment} << 4;
    p.eip = address.offset;
    return true;
}

void applyOffsetColumn(LineFormat& format, const RunParameters& p, const Range& range) {
    format.column = p.wonderswan.offsets;
    switch (format.column) {
    case OffsetColumn::Range:
        break;
    case OffsetColumn::File:
        // Four digits while every offset of the range has at most four, else six.
        if (!range.endKnown || range.end == 0 || range.end - 1 > 0xFFFF) format.offsetDigits = 6;
        break;
    case OffsetColumn::Cpu:
        // CPU addresses are shown in the code base's segment with four-digit offsets.
        format.segment = static_cast<std::uint16_t>(p.codeBase >> 4);
        format.offsetDigits = 4;
        break;
    }
}

bool AnnotatedListing::prepare(const RunParameters& p, const InputBlocks& input, const Range& range, CpuMode cpu,
                               std::string& error) {
    // Without --annotate the listing stays inactive and nothing else is set.
    active_ = p.wonderswan.annotate;
    if (!active_) return true;
    decoder_ = Decoder(cpu);
    syntax_ = p.attSyntax ? Syntax::Att : Syntax::Intel;
    banks_ = p.wonderswan.banks;
    imageKnown_ = !input.isStream();
    imageSize_ = input.size();
    rangeStart_ = range.start;
    eipStart_ = p.eip;
    // Targets are tracked only over a range of known, non-zero length: one bit per byte in 64-bit
    // words, so 100 bytes take two words.
    if (range.endKnown && range.end > range.start) {
        rangeLength_ = range.end - range.start;
        targets_.assign(static_cast<std::size_t>((rangeLength_ + 63) / 64), 0);
    }

    // The footer is shown as its fields when the range covers all of it.
    if (imageKnown_ && imageSize_ >= ws::footerSize && range.endKnown && range.start <= imageSize_ - ws::footerSize &&
        range.end >= imageSize_) {
        // The report is built from the whole image read at once; a failed read reports errno, or
        // EIO when errno is not set.
        std::vector<std::uint8_t> image(static_cast<std::size_t>(imageSize_));
        if (!input.readAt(0, image.data(), image.size())) {
            error = std::strerror(errno != 0 ? errno : EIO);
            return false;
        }
        {
            report_ = makeFooterReport(image, banks_);
            hasFooter_ = true;
            // The footer starts footerSize bytes before the image's end.
            footerStart_ = imageSize_ - ws::footerSize;
        }
    }
    return true;
}

void AnnotatedListing::markTarget(std::uint64_t position) {
    // Positions at or before the range start, or past its length, are not recorded.
    if (position <= rangeStart_) return;
    const std::uint64_t k = position - rangeStart_;
    if (k < rangeLength_) targets_[k / 64] |= std::uint64_t{1} << (k % 64);
}

bool AnnotatedListing::isTarget(std::uint64_t position) const {
    // The unsigned subtraction turns a position before the start into a huge k, which the length
    // test rejects.
    const std::uint64_t k = position - rangeStart_;
    return k < rangeLength_ && (targets_[k / 64] >> (k % 64) & 1) != 0;
}

std::int32_t AnnotatedListing::decode(std::uint64_t codeBase, std::uint32_t ip, std::uint64_t position,
                                      const std::uint8_t* window, std::size_t windowSize, char* text,
                                      std::size_t capacity) {
    Instruction insn;
    // A table error returns length 0 and leaves the comment state of the previous line as it was.
    if (decoder_.decode(codeBase, ip, window, windowSize, insn) == DecodeStatus::TableError) return 0;
    formatInstruction(insn, syntax_, nullptr, nullptr, window, text, capacity);

    // Branch targets further on in the range start a new straight-line run
    // there; one behind may take back comments. A direct target is always
    // the first operand.
    backwardTarget_ = false;
    position_ = position;
    // Only a decoded branch with an operand can yield a target.
    if (insn.flow.kind != FlowKind::FallThrough && insn.operandCount > 0 && insn.status == DecodeStatus::Ok) {
        const Operand& op = insn.operands[0];
        bool known = false;
        std::uint64_t target = 0;
        if (op.kind == OperandKind::Branch) {
            // A 16-bit target stays in the current 64 KiB: ip 0x1FFF0 with target offset 0x0010
            // gives 0x10010.
            const std::uint32_t targetIp =
                op.branch.width == 2 ? ((ip & ~0xFFFFu) | (op.branch.targetOffset & 0xFFFF)) : op.branch.targetOffset;
            // The difference is taken as signed 32 bits; a backward target is known only if it
            // does not reach before file offset 0.
            const std::int64_t delta = static_cast<std::int32_t>(targetIp - ip);
            known = delta >= 0 || std::uint64_t(-delta) <= position;
            target = position + static_cast<std::uint64_t>(delta);
        } else if (op.kind == OperandKind::FarPointer && imageKnown_) {
            const ws::Location at = ws::RomMapping(imageSize_, banks_)
                                        .locate(ws::CpuAddress{op.far.segment, static_cast<std::uint16_t>(op.far.offset)});
            known = at.inImage;
            target = at.fileOffset;
        }
        // Forward targets are marked for later lines; a target at or behind this position matters
        // only while some comment is open.
        if (known && target > position) {
            markTarget(target);
        } else if (known && !open_.empty()) {
            backwardTarget_ = true;
            backwardTo_ = target;
        }
    }
    // The annotator is told whether this line is a marked target, which can only be so with a
    // tracked range.
    commentLength_ =
        annotator_.annotate(insn, position, rangeLength_ > 0 && isTarget(position), comment_, sizeof comment_);
    return static_cast<std::int32_t>(insn.length);
}

void AnnotatedListing::writeLine(ListingWriter& listing, const LineFormat& format, std::uint32_t offset,
                                 const char* text, std::size_t textLength, const std::uint8_t* bytes,
                                 std::size_t byteCount) {
    if (commentLength_ == 0) {
        listing.writeLine(format, offset, text, textLength, bytes, byteCount);
    } else {
        // writeCommentedLine returns the length of the comment within the line it wrote.
        const std::size_t commentPart =
            listing.writeCommentedLine(format, offset, text, textLength, bytes, byteCount, comment_, commentLength_);
        if (annotator_.dependsOnRun()) {
            // At most maxOpenComments are kept; the oldest is dropped first.
            if (open_.size() == maxOpenComments) open_.erase(open_.begin());
            // The comment ends just before the line end.
            open_.push_back({annotator_.dependsSince(), position_, listing.size() - 1 - commentPart, commentPart});
        }
    }
    if (!backwardTarget_) return;
    // A branch back to T breaks every run that began before T and reached
    // T: their comments go.
    for (std::size_t i = 0; i < open_.size();) {
        const OpenComment c = open_[i];
        // A comment goes when its run began before T and had reached T, i.e. since < T <= at.
        if (c.since < backwardTo_ && backwardTo_ <= c.at) {
            listing.erase(c.start, c.length);
            // Each erase moves every later comment left by the erased length.
            for (std::size_t k = i + 1; k < open_.size(); ++k) open_[k].start -= c.length;
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

std::uint32_t AnnotatedListing::writeFooter(ListingWriter& listing, const LineFormat& format, std::uint32_t offset,
                                            std::uint32_t rangeStart, std::uint32_t ip, std::uint64_t codeBase) {
    const std::uint8_t* bytes = report_.footer.bytes;
    const bool intel = syntax_ == Syntax::Intel;
    for (const FooterField& field : footerFields(report_)) {
        char text[256] = {};
        Instruction insn;
        // Only the reset jump field is decoded, over its own bytes alone.
        if (field.offset == ws::FooterResetJump) decoder_.decode(codeBase, ip, bytes, field.size, insn);
        // The decode is used only if it takes up the whole field.
        if (field.offset == ws::FooterResetJump && insn.status == DecodeStatus::Ok && insn.length == field.size) {
            formatInstruction(insn, syntax_, nullptr, nullptr, bytes, text, sizeof text);
        } else if (field.offset == ws::FooterResetJump) {
            // No far jump: the field's bytes as they are, not a shorter decode beside them.
            std::snprintf(text, sizeof text, "%s 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x", intel ? "db" : ".byte",
                          unsigned{bytes[0]}, unsigned{bytes[1]}, unsigned{bytes[2]}, unsigned{bytes[3]},
                          unsigned{bytes[4]});
        } else if (field.size == 2) {
            // Two-byte fields are little-endian words: bytes 34 12 print 0x1234.
            std::snprintf(text, sizeof text, "%s 0x%04x", intel ? "dw" : ".word",
                          unsigned(bytes[field.offset] | (bytes[field.offset + 1] << 8)));
        } else {
            std::snprintf(text, sizeof text, "%s 0x%02x", intel ? "db" : ".byte", unsigned{bytes[field.offset]});
        }
        const std::string comment = "footer: " + field.meaning;
        // Each field's offset is shown in the column's format, from the footer's file offset and
        // the IP at that field.
        listing.writeCommentedLine(format, shownOffset(format, offset + field.offset, rangeStart, ip + field.offset),
                                   text, std::strlen(text), bytes + field.offset, field.size, comment.data(),
                                   comment.size());
    }
    // The footer ends any straight-line run, so no comment carries past it.
    annotator_.resetRun();
    // The caller advances past the whole footer.
    return ws::footerSize;
}

}  // namespace morvanto::cli
