#include "frontend/traced_listing.h"

#include <algorithm>
#include <cstdio>

#include "morvanto/decoder.h"
#include "wonderswan/annotator.h"

namespace morvanto::frontend {
namespace {

using analysis::CpuAddress;
using analysis::Label;
using analysis::LabelKind;
using analysis::RangeKind;
using analysis::TraceResult;

constexpr char hexDigits[] = "0123456789abcdef";
constexpr std::size_t textColumn = 40;      // code: the byte column starts after it
constexpr std::size_t dataCommentColumn = 49;  // data: the ASCII comment starts after it
constexpr std::size_t bytesPerDataLine = 8;
constexpr std::size_t repeatThreshold = 16;
constexpr std::size_t maxCallersShown = 3;
constexpr std::size_t textLineLimit = 32;

void appendHexByte(std::string& line, std::uint8_t value) {
    line += "0x";
    line += hexDigits[value >> 4];
    line += hexDigits[value & 15];
}

void appendHex(std::string& line, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) line += hexDigits[(value >> shift) & 15];
}

void appendAddress(std::string& line, CpuAddress address) {
    static constexpr char upper[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4) line += upper[(address.segment >> shift) & 15];
    line += ':';
    for (int shift = 12; shift >= 0; shift -= 4) line += upper[(address.offset >> shift) & 15];
}

void padTo(std::string& line, std::size_t start, std::size_t width) {
    if (line.size() - start < width) line.append(width - (line.size() - start), ' ');
}

struct ResolverContext {
    const TraceResult* trace;
    const analysis::RomMapping* mapping;
    std::uint32_t instruction = 0;  // file offset of the instruction being formatted
};

// A suspect path as the listing shows it: where it starts and the byte that
// ends it, in file offsets.
struct SuspectMark {
    std::uint32_t file;
    std::size_t path;  // index into TraceResult::suspects
};

// The bytes of a suspect path that lie in one piece of the file.
struct SuspectStretch {
    std::uint32_t first;
    std::uint32_t last;  // the instruction (or byte) that ends the path
    std::size_t path;
};

const char* resolveLabel(void* context, const SymbolQuery& query) {
    const auto* c = static_cast<const ResolverContext*>(context);
    const Label* label = c->trace->labelOfTarget(c->instruction, query.linear, *c->mapping);
    return label != nullptr ? label->name.c_str() : nullptr;
}

class Writer {
public:
    Writer(ListingWriter& listing, const std::uint8_t* rom, std::size_t romSize, const TraceResult& trace,
           const analysis::RomMapping& mapping, const TracedListingOptions& options)
        : listing_(listing), rom_(rom), romSize_(romSize), trace_(trace), mapping_(mapping), options_(options),
          decoder_(options.cpu), formatter_(options.att ? Syntax::Att : Syntax::Intel),
          context_{&trace, &mapping}, comment_(options.att ? "# " : "; ") {
        formatter_.setSymbolResolver(resolveLabel, &context_);
        line_.reserve(1024);
        collectSuspects();
    }

    std::size_t run();

private:
    void flushLine() {
        line_ += '\n';
        listing_.writeText(line_.data(), line_.size());
        line_.clear();
    }
    // The address column (with its blank) of a line about `file`.
    void column(std::uint32_t file, const CpuAddress* address) {
        if (!options_.format.lineNumbers) return;
        switch (options_.column) {
        case AddressColumn::Cpu: {
            // Lower case, like the cpu column of the plain listing.
            const CpuAddress a = address ? *address : mapping_.cpuAddress(file);
            appendHex(line_, a.segment, 4);
            line_ += ':';
            appendHex(line_, a.offset, 4);
            break;
        }
        case AddressColumn::File:
        case AddressColumn::Range: {
            const std::uint32_t value = options_.column == AddressColumn::File ? file : file - options_.first;
            int digits = options_.format.offsetDigits;
            while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
            appendHex(line_, value, digits);
            break;
        }
        }
        line_ += ' ';
    }
    void labelLines(const Label& label, std::uint32_t inside);
    // The comment lines and the label line before the byte at `file`
    // (`inside` bytes into an instruction).
    void labelsAt(std::uint32_t file, std::uint32_t inside) {
        if (const Label* label = trace_.labelAtFile(file)) labelLines(*label, inside);
        else suspectLines(file, false);
    }
    void collectSuspects();
    void suspectLines(std::uint32_t file, bool labelled);
    void appendPathStart(const analysis::SuspectPath& path);
    void appendSuspectEnd(std::uint32_t file);
    void dataEndLines(std::uint32_t file);
    void appendPathEnds(std::uint32_t file);
    void appendTrailingComment(std::size_t textStart, const std::string& comment);
    void appendElement(std::uint32_t at, RangeKind kind, CpuAddress rangeStart);
    void elementPieces(std::uint32_t from, std::uint32_t to, const analysis::DeclaredRange& range);
    bool fieldLine(std::uint32_t file, std::uint32_t end);
    void alternateLines(std::uint32_t from, std::uint32_t to);
    std::uint32_t code(std::uint32_t file);
    void data(std::uint32_t from, std::uint32_t to);
    void dataPiece(std::uint32_t from, std::uint32_t to, RangeKind kind, CpuAddress rangeStart);
    void bytesLines(std::uint32_t from, std::uint32_t to, bool runsOnly);
    void textLines(std::uint32_t from, std::uint32_t to);
    void wordLines(std::uint32_t from, std::uint32_t to);
    void pointerLines(std::uint32_t from, std::uint32_t to, RangeKind kind, CpuAddress rangeStart);

    ListingWriter& listing_;
    const std::uint8_t* rom_;
    std::size_t romSize_;
    const TraceResult& trace_;
    const analysis::RomMapping& mapping_;
    const TracedListingOptions& options_;
    const Decoder decoder_;
    Formatter formatter_;
    ResolverContext context_;
    const char* comment_;
    std::string line_;
    std::string comments_;
    std::size_t alternateIndex_ = 0;
    std::size_t rangeIndex_ = 0;
    std::size_t fieldIndex_ = 0;

    // Suspect paths by the file offset of their start, of their end (all,
    // and those that end at bytes listed as data) and their stretches; the
    // listing goes forward, so each is read through a cursor.
    std::vector<SuspectMark> suspectStarts_, suspectEnds_, dataEnds_;
    std::vector<SuspectStretch> stretches_;
    std::size_t startIndex_ = 0, dataEndIndex_ = 0, stretchIndex_ = 0;
    std::vector<SuspectStretch> openStretches_;

    // --annotate: the annotator sees the code lines in listing order; a
    // straight-line run starts again wherever another path may come in.
    wonderswan::Annotator annotator_;
    std::uint32_t fallThrough_ = 0;  // where the last instruction listed falls through to
    std::uint16_t lastSegment_ = 0;
    bool anyCode_ = false;
    std::uint32_t alternateEnd_ = 0;  // the furthest end of an other decode listed so far
};

void Writer::collectSuspects() {
    const auto& suspects = trace_.suspects;
    for (std::size_t k = 0; k < suspects.size(); ++k) {
        const analysis::SuspectPath& path = suspects[k];
        if (path.fileOffset < romSize_) {
            suspectEnds_.push_back({path.fileOffset, k});
            if (!(trace_.flags[path.fileOffset] & analysis::CodeMask)) dataEnds_.push_back({path.fileOffset, k});
        }
        const auto start = mapping_.locate(path.start.linear());
        if (!start || start->fileOffset >= romSize_) continue;
        suspectStarts_.push_back({start->fileOffset, k});
        // One piece of the file from the start to the end: the path never
        // left its segment, and the bytes follow each other there.
        const std::uint32_t span = static_cast<std::uint32_t>(path.at.offset - path.start.offset);
        if (path.start.segment == path.at.segment && path.at.offset >= path.start.offset && span < start->run &&
            path.fileOffset == start->fileOffset + span)
            stretches_.push_back({start->fileOffset, path.fileOffset, k});
    }
    auto byFile = [](const auto& a, const auto& b) { return a.file < b.file; };
    std::stable_sort(suspectStarts_.begin(), suspectStarts_.end(), byFile);
    std::stable_sort(suspectEnds_.begin(), suspectEnds_.end(), byFile);
    std::stable_sort(dataEnds_.begin(), dataEnds_.end(), byFile);
    std::stable_sort(stretches_.begin(), stretches_.end(),
                     [](const SuspectStretch& a, const SuspectStretch& b) { return a.first < b.first; });
}

// "loc_F000_0190" or, where the path start has no label, "F000:0190".
void Writer::appendPathStart(const analysis::SuspectPath& path) {
    if (const Label* label = trace_.labelAtLinear(path.start.linear(), mapping_)) line_ += label->name;
    else appendAddress(line_, path.start);
}

// The comment lines about suspect paths before the byte at `file`: the
// paths that start there, and (at a label: a way in) the path it lies on.
// A path of one instruction is left to the comment on that instruction.
void Writer::suspectLines(std::uint32_t file, bool labelled) {
    const auto& suspects = trace_.suspects;
    while (startIndex_ < suspectStarts_.size() && suspectStarts_[startIndex_].file < file) ++startIndex_;
    bool starts = false;
    for (std::size_t k = startIndex_; k < suspectStarts_.size() && suspectStarts_[k].file == file; ++k) {
        starts = true;
        const analysis::SuspectPath& path = suspects[suspectStarts_[k].path];
        if (path.fileOffset == file && (trace_.flags[file] & analysis::CodeStart)) continue;
        line_ += comment_;
        line_ += "suspect path from here to ";
        appendAddress(line_, path.at);
        line_ += ": ";
        line_ += path.reason;
        flushLine();
    }
    if (!labelled || starts) return;
    while (stretchIndex_ < stretches_.size() && stretches_[stretchIndex_].first < file)
        openStretches_.push_back(stretches_[stretchIndex_++]);
    // At the end itself, the comment on that line says it.
    std::erase_if(openStretches_, [&](const SuspectStretch& s) { return s.last <= file; });
    if (openStretches_.empty()) return;
    const analysis::SuspectPath& path = suspects[openStretches_.back().path];
    line_ += comment_;
    line_ += "on the suspect path from ";
    appendPathStart(path);
    line_ += " to ";
    appendAddress(line_, path.at);
    line_ += ": ";
    line_ += path.reason;
    flushLine();
}

// "suspect path from loc_F000_0190 ends here: an undefined encoding" (or
// "suspect path: ..." for a path of this instruction alone) for the paths
// that end at `file`.
void Writer::appendSuspectEnd(std::uint32_t file) {
    // Looked up: the other decodes inside an instruction come before its line.
    const auto from = std::lower_bound(suspectEnds_.begin(), suspectEnds_.end(), file,
                                       [](const SuspectMark& m, std::uint32_t f) { return m.file < f; });
    for (auto it = from; it != suspectEnds_.end() && it->file == file; ++it) {
        const analysis::SuspectPath& path = trace_.suspects[it->path];
        const bool alone = path.start == path.at;
        if (it == from) {
            line_ += "suspect path";
            if (!alone) {
                line_ += " from ";
                appendPathStart(path);
                line_ += " ends here";
            }
            line_ += ": ";
            line_ += path.reason;
        } else if (!alone) {
            line_ += "; also the one from ";
            appendPathStart(path);
        }
    }
}

// "path ends: jmp ax, target unknown" in the comment of the instruction at
// `file`, for each path that ends there for a reason of its own.
void Writer::appendPathEnds(std::uint32_t file) {
    const auto& ends = trace_.pathEnds;
    const auto from = std::lower_bound(ends.begin(), ends.end(), file,
                                       [](const analysis::PathEnd& e, std::uint32_t f) { return e.fileOffset < f; });
    for (auto it = from; it != ends.end() && it->fileOffset == file; ++it) {
        if (!comments_.empty()) comments_ += "; ";
        comments_ += "path ends: ";
        comments_ += it->reason;
    }
}

// A comment line before data where a suspect path ends.
void Writer::dataEndLines(std::uint32_t file) {
    while (dataEndIndex_ < dataEnds_.size() && dataEnds_[dataEndIndex_].file < file) ++dataEndIndex_;
    if (dataEndIndex_ == dataEnds_.size() || dataEnds_[dataEndIndex_].file != file) return;
    line_ += comment_;
    appendSuspectEnd(file);
    flushLine();
}

// Blanks up to the comment column (or two after a longer line), then the
// comment: the column of the annotated plain listing.
void Writer::appendTrailingComment(std::size_t textStart, const std::string& comment) {
    const std::size_t column = textStart + (options_.format.hexBytes ? commentColumn : textColumn + 2);
    line_.append(line_.size() + 2 <= column ? column - line_.size() : 2, ' ');
    line_ += comment_;
    line_ += comment;
}

void Writer::labelLines(const Label& label, std::uint32_t inside) {
    if (!label.callers.empty()) {
        line_ += comment_;
        line_ += "called from ";
        const std::size_t shown = std::min(label.callers.size(), maxCallersShown);
        const std::size_t more = label.callers.size() - shown;
        for (std::size_t k = 0; k < shown; ++k) {
            if (k > 0) line_ += (k + 1 == shown && more == 0) ? " and " : ", ";
            appendAddress(line_, label.callers[k]);
        }
        if (more > 0) line_ += " and " + std::to_string(more) + " more";
        flushLine();
    }
    if (label.inRom) suspectLines(label.fileOffset, true);
    if (!label.how.empty()) {
        line_ += comment_;
        line_ += label.how;
        flushLine();
    }
    if (inside == 0) {
        line_ += label.name + ':';
    } else if (options_.att) {
        line_ += ".set " + label.name + ", . + " + std::to_string(inside);
    } else {
        line_ += label.name + " equ $+" + std::to_string(inside);
    }
    if (inside != 0 || !label.comment.empty()) {
        padTo(line_, 0, textColumn - 8);
        line_ += ' ';
        line_ += comment_;
        if (inside != 0) line_ += "inside the next line: a jump lands in the middle";
        if (inside != 0 && !label.comment.empty()) line_ += "; ";
        line_ += label.comment;
    }
    flushLine();
}

// Comment lines for the other decodes that start in [from, to).
void Writer::alternateLines(std::uint32_t from, std::uint32_t to) {
    const auto& alternates = trace_.alternates;
    while (alternateIndex_ < alternates.size() && alternates[alternateIndex_].fileOffset < from) ++alternateIndex_;
    for (; alternateIndex_ < alternates.size() && alternates[alternateIndex_].fileOffset < to; ++alternateIndex_) {
        const analysis::AlternateDecode& alt = alternates[alternateIndex_];
        Instruction insn;
        const std::size_t available = std::min<std::size_t>(romSize_ - alt.fileOffset, alt.length);
        decoder_.decode(std::uint64_t{alt.address.segment} << 4, alt.address.offset, rom_ + alt.fileOffset,
                        available, insn);
        char text[256];
        context_.instruction = alt.fileOffset;
        formatter_.format(insn, text, sizeof text);
        line_ += comment_;
        appendAddress(line_, alt.address);
        line_ += " also decodes as: ";
        line_ += text;
        line_ += " (";
        for (std::uint32_t k = 0; k < alt.length && alt.fileOffset + k < romSize_; ++k) {
            if (k > 0) line_ += ' ';
            line_ += hexDigits[rom_[alt.fileOffset + k] >> 4];
            line_ += hexDigits[rom_[alt.fileOffset + k] & 15];
        }
        line_ += ')';
        const std::size_t before = line_.size();
        line_ += "; ";
        appendSuspectEnd(alt.fileOffset);
        if (line_.size() == before + 2) line_.resize(before);
        alternateEnd_ = std::max(alternateEnd_, alt.fileOffset + alt.length);
        flushLine();
    }
}

// Lists the instruction at `file`; returns its length.
std::uint32_t Writer::code(std::uint32_t file) {
    std::uint32_t length = 1;
    while (file + length < romSize_ && (trace_.flags[file + length] & analysis::CodeMask) == analysis::CodeBody)
        ++length;
    const CpuAddress at = trace_.addressOf(file);
    // Another path may come in here: at a label, after data or an other
    // decode, or where the previous line does not fall through to this one.
    const bool runStarts = (trace_.flags[file] & analysis::LabelMask) || !anyCode_ || file != fallThrough_ ||
                           at.segment != lastSegment_ || (alternateEnd_ != 0 && file <= alternateEnd_);
    labelsAt(file, 0);
    for (std::uint32_t k = 1; k < length; ++k) labelsAt(file + k, k);
    alternateLines(file, file + length);

    Instruction insn;
    decoder_.decode(std::uint64_t{at.segment} << 4, at.offset, rom_ + file, length, insn);
    char text[256];
    context_.instruction = file;
    const std::size_t textLength = formatter_.format(insn, text, sizeof text);
    column(file, &at);
    const std::size_t textStart = line_.size();
    line_.append(text, textLength);
    if (options_.format.hexBytes) {
        padTo(line_, textStart, textColumn);
        for (std::uint32_t k = 0; k < length; ++k) {
            line_ += ' ';
            line_ += hexDigits[rom_[file + k] >> 4];
            line_ += hexDigits[rom_[file + k] & 15];
        }
    }

    // The comment: the label of data the instruction reads through cs (as
    // the trace named it), the port or interrupt (--annotate), the suspect
    // paths that end here.
    comments_.clear();
    for (int k = 0; k < insn.operandCount; ++k) {
        const Operand& op = insn.operands[k];
        if (op.kind != OperandKind::Memory || op.mem.segment != SegCS || op.mem.addressSize != 2 ||
            op.mem.displacementSize != 2)
            continue;
        const CpuAddress data{at.segment, static_cast<std::uint16_t>(op.mem.displacement)};
        if (const Label* label = trace_.labelAtLinear(data.linear(), mapping_)) {
            if (!comments_.empty()) comments_ += "; ";
            comments_ += label->name;
        }
    }
    if (options_.annotate) {
        char note[256];
        if (annotator_.annotate(insn, file, runStarts, note, sizeof note) > 0) {
            if (!comments_.empty()) comments_ += "; ";
            comments_ += note;
        }
    }
    const std::size_t lineEnd = line_.size();
    appendSuspectEnd(file);
    if (line_.size() != lineEnd) {
        // Moved from the line into the comment.
        if (!comments_.empty()) comments_ += "; ";
        comments_.append(line_, lineEnd, std::string::npos);
        line_.resize(lineEnd);
    }
    appendPathEnds(file);
    if (!comments_.empty()) appendTrailingComment(textStart, comments_);
    flushLine();
    anyCode_ = true;
    fallThrough_ = file + length;
    lastSegment_ = at.segment;
    return length;
}

void Writer::bytesLines(std::uint32_t from, std::uint32_t to, bool fill) {
    auto runAt = [&](std::uint32_t i) {
        std::uint32_t j = i + 1;
        while (j < to && rom_[j] == rom_[i]) ++j;
        return j - i;
    };
    std::uint32_t i = from;
    while (i < to) {
        const std::uint32_t run = runAt(i);
        if (run >= repeatThreshold || (fill && run >= 2)) {
            column(i, nullptr);
            appendRepeat(line_, run, rom_[i], options_.att);
            flushLine();
            i += run;
            continue;
        }
        // Up to 8 bytes, stopping where a long run begins. Runs are found
        // where the value changes: a run that began earlier on this line is
        // shorter than the threshold.
        const std::uint32_t threshold = fill ? 2 : repeatThreshold;
        std::uint32_t j = i + 1;
        while (j < to && j - i < bytesPerDataLine) {
            if (rom_[j] != rom_[j - 1] && runAt(j) >= threshold) break;
            ++j;
        }
        column(i, nullptr);
        appendDataBytes(line_, rom_ + i, j - i, options_.att);
        flushLine();
        i = j;
    }
}

void Writer::textLines(std::uint32_t from, std::uint32_t to) {
    std::uint32_t i = from;
    while (i < to) {
        std::uint32_t j = i;
        while (j < to && j - i < textLineLimit) {
            if (rom_[j++] == 0) break;
        }
        column(i, nullptr);
        if (options_.att) {
            // One string with octal escapes for the other bytes.
            line_ += ".ascii \"";
            for (std::uint32_t k = i; k < j; ++k) {
                const std::uint8_t c = rom_[k];
                if (c >= 0x20 && c <= 0x7E && c != '"' && c != '\\') {
                    line_ += static_cast<char>(c);
                } else {
                    line_ += '\\';
                    line_ += static_cast<char>('0' + (c >> 6));
                    line_ += static_cast<char>('0' + ((c >> 3) & 7));
                    line_ += static_cast<char>('0' + (c & 7));
                }
            }
            line_ += '"';
        } else {
            line_ += "db ";
            bool inString = false;
            for (std::uint32_t k = i; k < j; ++k) {
                const std::uint8_t c = rom_[k];
                const bool printable = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
                if (printable) {
                    if (!inString) {
                        if (k > i) line_ += ", ";
                        line_ += '"';
                        inString = true;
                    }
                    line_ += static_cast<char>(c);
                } else {
                    if (inString) line_ += '"';
                    inString = false;
                    if (k > i) line_ += ", ";
                    appendHexByte(line_, c);
                }
            }
            if (inString) line_ += '"';
        }
        flushLine();
        i = j;
    }
}

void Writer::wordLines(std::uint32_t from, std::uint32_t to) {
    std::uint32_t i = from;
    while (i + 1 < to) {
        column(i, nullptr);
        line_ += options_.att ? ".word " : "dw ";
        const std::uint32_t j = std::min<std::uint32_t>(to - (to - i) % 2, i + bytesPerDataLine);
        for (std::uint32_t k = i; k < j; k += 2) {
            if (k > i) line_ += ", ";
            line_ += "0x";
            appendHex(line_, rom_[k] | (rom_[k + 1] << 8), 4);
        }
        flushLine();
        i = j;
    }
    if (i < to) bytesLines(i, to, false);
}

// "dw loc_F000_0150" (ptr16), "dw loc_F000_0230, 0xf000" (ptr32), "dw 0x1234" (words).
void Writer::appendElement(std::uint32_t at, RangeKind kind, CpuAddress rangeStart) {
    const auto offset = static_cast<std::uint16_t>(rom_[at] | (rom_[at + 1] << 8));
    line_ += options_.att ? ".word " : "dw ";
    if (kind == RangeKind::Words) {
        line_ += "0x";
        appendHex(line_, offset, 4);
        return;
    }
    const auto segment =
        kind == RangeKind::Ptr32 ? static_cast<std::uint16_t>(rom_[at + 2] | (rom_[at + 3] << 8)) : rangeStart.segment;
    const Label* label = trace_.labelAtLinear(CpuAddress{segment, offset}.linear(), mapping_);
    if (label != nullptr) {
        line_ += label->name;
    } else {
        line_ += "0x";
        appendHex(line_, offset, 4);
    }
    if (kind == RangeKind::Ptr32) {
        line_ += ", 0x";
        appendHex(line_, segment, 4);
    }
}

void Writer::pointerLines(std::uint32_t from, std::uint32_t to, RangeKind kind, CpuAddress rangeStart) {
    const std::uint32_t size = kind == RangeKind::Ptr32 ? 4 : 2;
    std::uint32_t i = from;
    for (; i + size <= to; i += size) {
        column(i, nullptr);
        appendElement(i, kind, rangeStart);
        flushLine();
    }
    if (i < to) bytesLines(i, to, false);
}

// [from, to) of a words, ptr16 or ptr32 range, with no label after `from`:
// whole elements as such; where a label (at `to` or at `from`) falls inside
// an element, that element is cut there into bytes, after a comment line
// with the whole element.
void Writer::elementPieces(std::uint32_t from, std::uint32_t to, const analysis::DeclaredRange& range) {
    const std::uint32_t size = analysis::kindElementSize(range.kind);
    std::uint32_t i = from;
    while (i < to) {
        const std::uint32_t into = (i - range.first) % size;
        if (into != 0) {
            // The rest of an element cut by the label at i.
            const std::uint32_t j = std::min(to, i + size - into);
            bytesLines(i, j, false);
            i = j;
            continue;
        }
        const std::uint32_t whole = i + (to - i) / size * size;
        if (whole > i) {
            dataPiece(i, whole, range.kind, range.start);
            i = whole;
            continue;
        }
        // The first bytes of an element a label cuts.
        if (to < romSize_ && (trace_.flags[to] & analysis::LabelMask) && i + size - 1 <= range.last) {
            line_ += comment_;
            appendElement(i, range.kind, range.start);
            line_ += ", cut by the label below";
            flushLine();
        }
        bytesLines(i, to, false);
        i = to;
    }
}

// The field that starts at `file`, if it ends by `end` and nothing cuts it:
// one line with its comment. False (nothing written) otherwise.
bool Writer::fieldLine(std::uint32_t file, std::uint32_t end) {
    const auto& fields = options_.fields;
    while (fieldIndex_ < fields.size() && fields[fieldIndex_].file < file) ++fieldIndex_;
    if (fieldIndex_ == fields.size() || fields[fieldIndex_].file != file) return false;
    const DataField& field = fields[fieldIndex_];
    if (field.size == 0 || field.size > end - file) return false;
    for (std::uint32_t k = 1; k < field.size; ++k)
        if (trace_.flags[file + k] & (analysis::LabelMask | analysis::AlternateStart)) return false;
    column(file, nullptr);
    const std::size_t textStart = line_.size();
    if (field.instruction) {
        const CpuAddress at = mapping_.cpuAddress(file);
        Instruction insn;
        decoder_.decode(std::uint64_t{at.segment} << 4, at.offset, rom_ + file, field.size, insn);
        char text[256];
        context_.instruction = file;
        line_.append(text, formatter_.format(insn, text, sizeof text));
    } else {
        line_ += field.size == 2 ? (options_.att ? ".word 0x" : "dw 0x") : (options_.att ? ".byte 0x" : "db 0x");
        appendHex(line_, field.size == 2 ? rom_[file] | (rom_[file + 1] << 8) : rom_[file], field.size * 2);
    }
    if (options_.format.hexBytes) {
        padTo(line_, textStart, textColumn);
        for (std::uint32_t k = 0; k < field.size; ++k) {
            line_ += ' ';
            line_ += hexDigits[rom_[file + k] >> 4];
            line_ += hexDigits[rom_[file + k] & 15];
        }
    }
    appendTrailingComment(textStart, field.comment);
    flushLine();
    return true;
}

void Writer::dataPiece(std::uint32_t from, std::uint32_t to, RangeKind kind, CpuAddress rangeStart) {
    switch (kind) {
    case RangeKind::Text: textLines(from, to); break;
    case RangeKind::Words: wordLines(from, to); break;
    case RangeKind::Fill: bytesLines(from, to, true); break;
    case RangeKind::Ptr16:
    case RangeKind::Ptr32: pointerLines(from, to, kind, rangeStart); break;
    default: bytesLines(from, to, false); break;
    }
}

// Lists the bytes [from, to), none of them code: cut at labels, other
// decodes and range boundaries.
void Writer::data(std::uint32_t from, std::uint32_t to) {
    const auto& ranges = trace_.ranges;
    std::uint32_t i = from;
    while (i < to) {
        const analysis::DataPiece piece = analysis::dataPieceAt(ranges, rangeIndex_, i, to);
        const RangeKind kind = piece.range ? piece.range->kind : RangeKind::Bytes;
        const CpuAddress rangeStart = piece.range ? piece.range->start : CpuAddress{};
        std::uint32_t pieceEnd = piece.end;
        // A piece ends at the next label, other decode or end of a suspect path.
        labelsAt(i, 0);
        alternateLines(i, i + 1);
        dataEndLines(i);
        while (dataEndIndex_ < dataEnds_.size() && dataEnds_[dataEndIndex_].file <= i) ++dataEndIndex_;
        if (dataEndIndex_ < dataEnds_.size() && dataEnds_[dataEndIndex_].file < pieceEnd)
            pieceEnd = dataEnds_[dataEndIndex_].file;
        if (kind == RangeKind::Bytes || kind == RangeKind::None) {
            if (fieldLine(i, pieceEnd)) {
                i += options_.fields[fieldIndex_].size;
                continue;
            }
            if (fieldIndex_ < options_.fields.size() && options_.fields[fieldIndex_].file > i)
                pieceEnd = std::min(pieceEnd, options_.fields[fieldIndex_].file);
        }
        std::uint32_t j = i + 1;
        while (j < pieceEnd && !(trace_.flags[j] & (analysis::LabelMask | analysis::AlternateStart))) ++j;
        if (kind == RangeKind::Ptr16 || kind == RangeKind::Ptr32 || kind == RangeKind::Words)
            elementPieces(i, j, *piece.range);
        else
            dataPiece(i, j, kind, rangeStart);
        i = j;
    }
}

std::size_t Writer::run() {
    std::size_t count = 0;
    // Labels outside the ROM, where their names are defined.
    for (const Label& label : trace_.labels) {
        if (label.inRom) continue;
        line_ += comment_;
        line_ += label.name;
        line_ += " = ";
        appendAddress(line_, label.address);
        line_ += " (outside the ROM)";
        flushLine();
    }
    std::uint32_t file = options_.first;
    const std::uint32_t end = std::min<std::uint32_t>(options_.end, static_cast<std::uint32_t>(romSize_));
    // A range that starts inside an instruction starts at the next line.
    while (file < end && (trace_.flags[file] & analysis::CodeMask) == analysis::CodeBody) ++file;
    while (file < end) {
        if (trace_.flags[file] & analysis::CodeStart) {
            file += code(file);
            ++count;
            continue;
        }
        std::uint32_t next = file + 1;
        while (next < end && !(trace_.flags[next] & analysis::CodeMask)) ++next;
        data(file, next);
        file = next;
    }
    return count;
}

}  // namespace

void appendDataBytes(std::string& line, const std::uint8_t* bytes, std::size_t count, bool att) {
    const std::size_t start = line.size();
    line += att ? ".byte " : "db ";
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) line += ", ";
        appendHexByte(line, bytes[k]);
    }
    padTo(line, start, dataCommentColumn);
    line += att ? " # " : " ; ";
    for (std::size_t k = 0; k < count; ++k)
        line += (bytes[k] >= 0x20 && bytes[k] <= 0x7E) ? static_cast<char>(bytes[k]) : '.';
}

void appendRepeat(std::string& line, std::size_t count, std::uint8_t value, bool att) {
    if (att) {
        line += ".fill " + std::to_string(count) + ", 1, ";
        appendHexByte(line, value);
    } else {
        line += "times " + std::to_string(count) + " db ";
        appendHexByte(line, value);
    }
}

std::size_t writeTracedListing(ListingWriter& listing, const std::uint8_t* rom, std::size_t romSize,
                               const analysis::TraceResult& trace, const analysis::RomMapping& mapping,
                               const TracedListingOptions& options) {
    Writer writer(listing, rom, romSize, trace, mapping, options);
    return writer.run();
}

}  // namespace morvanto::frontend
