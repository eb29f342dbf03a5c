#include "output/document.h"

#include <algorithm>
#include <utility>

#include "wonderswan/annotator.h"

namespace morvanto::output {
namespace {

constexpr std::uint32_t bankSize = 0x10000;
constexpr std::size_t footerSize = 16;

// A suspect path by the file offset of its start or end.
struct SuspectMark {
    std::uint32_t file;
    std::uint32_t path;  // index into TraceResult::suspects
};

// The bytes of a suspect path that lie in one piece of the file.
struct SuspectStretch {
    std::uint32_t first;
    std::uint32_t last;  // the instruction (or byte) that ends the path
    std::uint32_t path;
};

}  // namespace

// Walks the range in file order and appends the items, a chunk at a time.
class Walker {
public:
    explicit Walker(Document& doc)
        : d_(doc), trace_(doc.trace_), flags_(doc.trace_.flags), rom_(doc.rom_), romSize_(doc.romSize_) {
        collectSuspects();
        collectFields();
    }
    // Appends the items up to the first instruction after `chunk` items;
    // false when the range is done.
    bool step(std::size_t chunk);

private:
    void collectSuspects();
    void collectFields();
    NoteSpan endsAt(std::uint32_t file);
    NoteSpan suspectNotes(std::uint32_t file, bool labelled);
    // The label or suspect-path notes of the byte at `file`, `inside` bytes into an instruction.
    void labelsAt(std::uint32_t file, std::uint32_t inside);
    void alternates(std::uint32_t from, std::uint32_t to);
    void section(std::uint32_t file);
    void code(std::uint32_t file);
    void data(std::uint32_t from, std::uint32_t to, std::uint16_t cuts, bool tail);
    std::uint32_t push(ItemKind kind, std::uint32_t file, std::uint32_t size, std::uint32_t index) {
        d_.items_.push_back({kind, file, size, index});
        return index;
    }
    std::uint32_t text(std::string value) {
        d_.texts_.push_back(std::move(value));
        return static_cast<std::uint32_t>(d_.texts_.size());
    }

    Document& d_;
    const analysis::TraceResult& trace_;
    const std::vector<std::uint8_t>& flags_;
    const std::uint8_t* rom_;
    std::size_t romSize_;

    std::vector<SuspectMark> starts_, ends_, dataEnds_;
    std::vector<SuspectStretch> stretches_, open_;
    std::size_t startIndex_ = 0, dataEndIndex_ = 0, stretchIndex_ = 0, alternateIndex_ = 0, rangeIndex_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> fieldStarts_;  // file offset, index of the field
    std::vector<std::uint32_t> fieldEnds_;

    std::uint32_t file_ = 0;  // where the next chunk starts
    bool started_ = false;
    std::uint64_t bank_ = ~std::uint64_t{0};
    wonderswan::Annotator annotator_;
    std::uint32_t fallThrough_ = 0;
    std::uint16_t lastSegment_ = 0;
    bool anyCode_ = false;
    std::uint32_t alternateEnd_ = 0;
};

void Walker::collectSuspects() {
    const auto& suspects = trace_.suspects;
    const analysis::RomMapping& mapping = d_.mapping_;
    for (std::uint32_t k = 0; k < suspects.size(); ++k) {
        const analysis::SuspectPath& path = suspects[k];
        if (path.fileOffset < romSize_) {
            ends_.push_back({path.fileOffset, k});
            if (!(flags_[path.fileOffset] & analysis::CodeMask)) dataEnds_.push_back({path.fileOffset, k});
        }
        const auto start = mapping.locate(path.start.linear());
        if (!start || start->fileOffset >= romSize_) continue;
        starts_.push_back({start->fileOffset, k});
        // One piece of the file from the start to the end: the path never
        // left its segment, and the bytes follow each other there.
        const std::uint32_t span = static_cast<std::uint32_t>(path.at.offset - path.start.offset);
        if (path.start.segment == path.at.segment && path.at.offset >= path.start.offset && span < start->run &&
            path.fileOffset == start->fileOffset + span)
            stretches_.push_back({start->fileOffset, path.fileOffset, k});
    }
    auto byFile = [](const auto& a, const auto& b) { return a.file < b.file; };
    std::stable_sort(starts_.begin(), starts_.end(), byFile);
    std::stable_sort(ends_.begin(), ends_.end(), byFile);
    std::stable_sort(dataEnds_.begin(), dataEnds_.end(), byFile);
    std::stable_sort(stretches_.begin(), stretches_.end(),
                     [](const SuspectStretch& a, const SuspectStretch& b) { return a.first < b.first; });
}

// The suspect paths that end at `file`.
NoteSpan Walker::endsAt(std::uint32_t file) {
    const auto from = std::lower_bound(ends_.begin(), ends_.end(), file,
                                       [](const SuspectMark& m, std::uint32_t f) { return m.file < f; });
    NoteSpan span{static_cast<std::uint32_t>(d_.notes_.size()), 0};
    for (auto it = from; it != ends_.end() && it->file == file; ++it) {
        d_.notes_.push_back({SuspectNote::Kind::Ends, it->path});
        ++span.count;
    }
    return span;
}

// The paths that start at `file` (a path of one instruction is left to the
// comment on that instruction) and, at a label (a way in), the path it lies on.
NoteSpan Walker::suspectNotes(std::uint32_t file, bool labelled) {
    NoteSpan span{static_cast<std::uint32_t>(d_.notes_.size()), 0};
    while (startIndex_ < starts_.size() && starts_[startIndex_].file < file) ++startIndex_;
    bool starts = false;
    for (std::size_t k = startIndex_; k < starts_.size() && starts_[k].file == file; ++k) {
        starts = true;
        const analysis::SuspectPath& path = trace_.suspects[starts_[k].path];
        if (path.fileOffset == file && (flags_[file] & analysis::CodeStart)) continue;
        d_.notes_.push_back({SuspectNote::Kind::Starts, starts_[k].path});
        ++span.count;
    }
    if (!labelled || starts) return span;
    while (stretchIndex_ < stretches_.size() && stretches_[stretchIndex_].first < file)
        open_.push_back(stretches_[stretchIndex_++]);
    // At the end itself, the comment on that line says it.
    std::erase_if(open_, [&](const SuspectStretch& s) { return s.last <= file; });
    if (open_.empty()) return span;
    d_.notes_.push_back({SuspectNote::Kind::On, open_.back().path});
    ++span.count;
    return span;
}

void Walker::labelsAt(std::uint32_t file, std::uint32_t inside) {
    if (const Label* label = trace_.labelAtFile(file, &d_.labelHint_)) {
        const NoteSpan notes = suspectNotes(label->fileOffset, true);
        d_.labelItems_.push_back({label, inside, notes});
        push(ItemKind::Label, file, 0, static_cast<std::uint32_t>(d_.labelItems_.size() - 1));
        return;
    }
    const NoteSpan notes = suspectNotes(file, false);
    if (notes.count == 0) return;
    d_.markSpans_.push_back(notes);
    push(ItemKind::Marks, file, 0, static_cast<std::uint32_t>(d_.markSpans_.size() - 1));
}

// The other decodes that start in [from, to).
void Walker::alternates(std::uint32_t from, std::uint32_t to) {
    const auto& list = trace_.alternates;
    while (alternateIndex_ < list.size() && list[alternateIndex_].fileOffset < from) ++alternateIndex_;
    for (; alternateIndex_ < list.size() && list[alternateIndex_].fileOffset < to; ++alternateIndex_) {
        const analysis::AlternateDecode& alt = list[alternateIndex_];
        d_.alternateItems_.push_back({&alt, endsAt(alt.fileOffset)});
        push(ItemKind::Alternate, alt.fileOffset, alt.length, static_cast<std::uint32_t>(d_.alternateItems_.size() - 1));
        alternateEnd_ = std::max(alternateEnd_, alt.fileOffset + alt.length);
    }
}

// A Section item where the bytes at `file` lie in another bank than the last ones.
void Walker::section(std::uint32_t file) {
    const std::uint64_t bank = (file + d_.options_.padding) / bankSize;
    if (bank == bank_) return;
    bank_ = bank;
    push(ItemKind::Section, file, 0, static_cast<std::uint32_t>(bank));
}

void Walker::code(std::uint32_t file) {
    std::uint32_t length = 1;
    while (file + length < romSize_ && (flags_[file + length] & analysis::CodeMask) == analysis::CodeBody) ++length;
    const CpuAddress at = trace_.addressOf(file);
    // Another path may come in here: at a label, after data or an other
    // decode, or where the previous line does not fall through to this one.
    const bool runStarts = (flags_[file] & analysis::LabelMask) || !anyCode_ || file != fallThrough_ ||
                           at.segment != lastSegment_ || (alternateEnd_ != 0 && file <= alternateEnd_);
    section(file);
    for (std::uint32_t k = 0; k < length; ++k) labelsAt(file + k, k);
    alternates(file, file + length);

    CodeItem item;
    item.address = at;
    item.length = length;
    Instruction insn;
    d_.decoder_.decode(std::uint64_t{at.segment} << 4, at.offset, rom_ + file, length, insn);
    // The labels of data the instruction reads through cs.
    item.dataNames.first = static_cast<std::uint32_t>(d_.names_.size());
    for (int k = 0; k < insn.operandCount; ++k) {
        const Operand& op = insn.operands[k];
        if (op.kind != OperandKind::Memory || op.mem.segment != SegCS || op.mem.addressSize != 2 ||
            op.mem.displacementSize != 2)
            continue;
        const CpuAddress data{at.segment, static_cast<std::uint16_t>(op.mem.displacement)};
        if (const Label* label = trace_.labelAtLinear(data.linear(), d_.mapping_, &d_.labelHint_)) {
            d_.names_.push_back(label);
            ++item.dataNames.count;
        }
    }
    if (d_.options_.annotate) {
        char note[256];
        if (annotator_.annotate(insn, file, runStarts, note, sizeof note) > 0) item.annotation = text(note);
    }
    item.ends = endsAt(file);
    const auto& pathEnds = trace_.pathEnds;
    auto pathEnd = std::lower_bound(pathEnds.begin(), pathEnds.end(), file,
                                    [](const analysis::PathEnd& e, std::uint32_t f) { return e.fileOffset < f; });
    item.pathEnds.first = static_cast<std::uint32_t>(d_.pathEnds_.size());
    for (; pathEnd != pathEnds.end() && pathEnd->fileOffset == file; ++pathEnd) {
        d_.pathEnds_.push_back(&*pathEnd);
        ++item.pathEnds.count;
    }
    d_.codeItems_.push_back(item);
    push(ItemKind::Code, file, length, static_cast<std::uint32_t>(d_.codeItems_.size() - 1));
    ++d_.instructions_;
    anyCode_ = true;
    fallThrough_ = file + length;
    lastSegment_ = at.segment;
}

// The bytes [from, to), none of them the start of an instruction, cut into
// pieces at every boundary an output may keep. `tail`: bytes of an
// instruction that starts before the range (only pieces and labels, no notes).
void Walker::data(std::uint32_t from, std::uint32_t to, std::uint16_t cuts, bool tail) {
    const auto& ranges = trace_.ranges;
    std::uint32_t i = from;
    while (i < to) {
        section(i);
        // The labels there are shown even in the bytes of an instruction
        // that starts before the range (--at an address inside one).
        if (tail) labelsAt(i, 0);
        if (!tail) {
            labelsAt(i, 0);
            alternates(i, i + 1);
            while (dataEndIndex_ < dataEnds_.size() && dataEnds_[dataEndIndex_].file < i) ++dataEndIndex_;
            if (dataEndIndex_ < dataEnds_.size() && dataEnds_[dataEndIndex_].file == i) {
                d_.markSpans_.push_back(endsAt(i));
                push(ItemKind::Marks, i, 0, static_cast<std::uint32_t>(d_.markSpans_.size() - 1));
            }
        }
        const analysis::DataPiece piece = analysis::dataPieceAt(ranges, rangeIndex_, i, to);
        DataItem item;
        item.range = piece.range;
        item.kind = piece.range ? piece.range->kind : RangeKind::Bytes;
        item.cuts = cuts;
        item.codeTail = tail;
        const auto nextField = std::upper_bound(fieldStarts_.begin(), fieldStarts_.end(), std::pair{i, ~0u});
        if (nextField != fieldStarts_.begin() && std::prev(nextField)->first == i)
            item.field = static_cast<std::int16_t>(std::prev(nextField)->second);

        // The next boundary.
        std::uint32_t limit = piece.end;
        while (dataEndIndex_ < dataEnds_.size() && dataEnds_[dataEndIndex_].file <= i) ++dataEndIndex_;
        const std::uint32_t dataEnd = dataEndIndex_ < dataEnds_.size() ? dataEnds_[dataEndIndex_].file : to;
        const std::uint32_t fieldStart = nextField != fieldStarts_.end() ? nextField->first : to;
        const auto nextEnd = std::upper_bound(fieldEnds_.begin(), fieldEnds_.end(), i);
        const std::uint32_t fieldEnd = nextEnd != fieldEnds_.end() ? *nextEnd : to;
        const std::uint64_t bankEnd = ((i + d_.options_.padding) / bankSize + 1) * bankSize - d_.options_.padding;
        const std::uint32_t footer = d_.footerHere_ && d_.footerStart_ > i ? d_.footerStart_ : to;
        limit = std::min({limit, dataEnd, fieldStart, fieldEnd, footer,
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(bankEnd, to))});
        const std::uint32_t j =
            i + 1 < limit ? analysis::firstFlagged(flags_.data(), i + 1, limit, analysis::LabelMask | analysis::AlternateStart)
                          : i + 1;
        d_.dataItems_.push_back(item);
        push(ItemKind::Data, i, j - i, static_cast<std::uint32_t>(d_.dataItems_.size() - 1));
        cuts = 0;
        if (j < to) {
            if (flags_[j] & analysis::LabelMask) cuts |= CutLabel;
            if (flags_[j] & analysis::AlternateStart) cuts |= CutAlternate;
            if (j == piece.end) cuts |= CutRange;
            if (j == dataEnd) cuts |= CutSuspectEnd;
            if (j == fieldStart) cuts |= CutField;
            if (j == fieldEnd) cuts |= CutFieldEnd;
            if (j == bankEnd) cuts |= CutBank;
            if (j == footer) cuts |= CutFooter;
        }
        i = j;
    }
}

void Walker::collectFields() {
    for (std::uint32_t k = 0; k < d_.options_.footer.size() && romSize_ >= footerSize; ++k) {
        const FooterFieldInfo& field = d_.options_.footer[k];
        const auto at = static_cast<std::uint32_t>(romSize_ - footerSize + field.offset);
        fieldStarts_.push_back({at, k});
        fieldEnds_.push_back(at + field.size);
    }
    std::sort(fieldStarts_.begin(), fieldStarts_.end());
    std::sort(fieldEnds_.begin(), fieldEnds_.end());
}

bool Walker::step(std::size_t chunk) {
    const std::uint32_t end = d_.end_;
    std::uint32_t file = file_;
    if (!started_) {
        started_ = true;
        // Labels outside the ROM, where their names are defined.
        for (std::uint32_t k = 0; k < trace_.labels.size(); ++k)
            if (!trace_.labels[k].inRom) push(ItemKind::Outside, 0, 0, k);
        file = d_.options_.first;
        // A range that starts inside an instruction: its bytes up to the next
        // line are data to the NASM source, left out of the listing.
        if (file < end && (flags_[file] & analysis::CodeMask) == analysis::CodeBody) {
            std::uint32_t next = file + 1;
            while (next < end && (flags_[next] & analysis::CodeMask) == analysis::CodeBody) ++next;
            data(file, next, CutRun, true);
            file = next;
            if (file < end && !(flags_[file] & analysis::CodeMask)) {
                std::uint32_t dataEnd = file + 1;
                while (dataEnd < end && !(flags_[dataEnd] & analysis::CodeMask)) ++dataEnd;
                std::uint16_t cuts = CutTail;
                if ((file + d_.options_.padding) % bankSize == 0) cuts |= CutBank;
                if (d_.footerHere_ && file == d_.footerStart_) cuts |= CutFooter;
                data(file, dataEnd, cuts, false);
                file = dataEnd;
            }
        }
    }
    while (file < end) {
        if (flags_[file] & analysis::CodeStart) {
            if (d_.items_.size() >= chunk) break;
            code(file);
            file += d_.codeItems_.back().length;
            continue;
        }
        const std::uint32_t next = file + 1 < end ? analysis::firstFlagged(flags_.data(), file + 1, end, analysis::CodeMask) : file + 1;
        data(file, next, CutRun, false);
        file = next;
    }
    file_ = file;
    return !d_.items_.empty();
}

Document::Document(const std::uint8_t* rom, std::size_t romSize, const analysis::TraceResult& trace,
                   const analysis::RomMapping& mapping, DocumentOptions options)
    : rom_(rom), romSize_(romSize), trace_(trace), mapping_(mapping), options_(std::move(options)),
      decoder_(options_.cpu) {
    end_ = std::min<std::uint32_t>(options_.end, static_cast<std::uint32_t>(romSize));
    // The footer is written as its fields when the range ends with the
    // image and no code lies in it.
    footerHere_ = !options_.footer.empty() && end_ == romSize_ && romSize_ >= footerSize &&
                  options_.first + footerSize <= end_ &&
                  std::none_of(trace.flags.end() - footerSize, trace.flags.end(),
                               [](std::uint8_t f) { return (f & analysis::CodeMask) != 0; });
    footerStart_ = footerHere_ ? static_cast<std::uint32_t>(end_ - footerSize) : 0;
}

Document::~Document() = default;

void Document::clearChunk() {
    items_.clear();
    labelItems_.clear();
    codeItems_.clear();
    dataItems_.clear();
    alternateItems_.clear();
    markSpans_.clear();
    notes_.clear();
    names_.clear();
    pathEnds_.clear();
    texts_.clear();
}

void Document::rewind() {
    clearChunk();
    walker_.reset();
    instructions_ = 0;
}

bool Document::next() {
    // About a thousand lines a chunk.
    constexpr std::size_t chunkItems = 1024;
    clearChunk();
    if (!walker_) walker_ = std::make_unique<Walker>(*this);
    return walker_->step(chunkItems);
}

const char* mapKindName(MapKind kind) {
    switch (kind) {
    case MapKind::NotReached: return "not reached";
    case MapKind::Code: return "code";
    case MapKind::Data: return "data";
    case MapKind::Text: return "text";
    case MapKind::Fill: return "fill";
    case MapKind::Pointers: return "pointer table";
    case MapKind::Suspect: return "suspect";
    }
    return "";
}

std::vector<MapRegion> Document::map() const {
    std::vector<MapRegion> regions;
    const std::uint32_t first = std::min<std::uint32_t>(options_.first, end_);
    std::vector<MapKind> kinds(end_ - first, MapKind::NotReached);
    for (const analysis::DeclaredRange& range : trace_.ranges) {
        MapKind kind = MapKind::Data;
        switch (range.kind) {
        case RangeKind::Text: kind = MapKind::Text; break;
        case RangeKind::Fill: kind = MapKind::Fill; break;
        case RangeKind::Ptr16:
        case RangeKind::Ptr32: kind = MapKind::Pointers; break;
        default: break;
        }
        for (std::uint32_t k = std::max(range.first, first); k <= range.last && k < end_; ++k) kinds[k - first] = kind;
    }
    // Long runs of one byte that nothing declares.
    for (std::uint32_t k = first; k < end_;) {
        std::uint32_t j = k + 1;
        while (j < end_ && rom_[j] == rom_[k]) ++j;
        if (j - k >= 16)
            for (std::uint32_t m = k; m < j; ++m)
                if (kinds[m - first] == MapKind::NotReached) kinds[m - first] = MapKind::Fill;
        k = j;
    }
    for (std::uint32_t k = first; k < end_; ++k)
        if (trace_.flags[k] & analysis::CodeMask) kinds[k - first] = MapKind::Code;
    // The instructions from the start of a suspect path to its end, where
    // they follow each other in the file.
    for (const analysis::SuspectPath& path : trace_.suspects) {
        const auto start = mapping_.locate(path.start.linear());
        if (!start || path.start.segment != path.at.segment || path.at.offset < path.start.offset) continue;
        const std::uint32_t span = static_cast<std::uint32_t>(path.at.offset - path.start.offset);
        if (span >= start->run || path.fileOffset != start->fileOffset + span) continue;
        for (std::uint32_t k = std::max(start->fileOffset, first); k <= path.fileOffset && k < end_; ++k)
            if (trace_.flags[k] & analysis::CodeMask) kinds[k - first] = MapKind::Suspect;
    }
    for (std::uint32_t k = first; k < end_;) {
        std::uint32_t j = k + 1;
        while (j < end_ && kinds[j - first] == kinds[k - first]) ++j;
        regions.push_back({k, j - k, kinds[k - first]});
        k = j;
    }
    return regions;
}

const Label* Document::pathStartLabel(const analysis::SuspectPath& path) const {
    return trace_.labelAtLinear(path.start.linear(), mapping_);
}

void Document::decode(const Item& code, Instruction& insn) const {
    decodeAt(code.file, code.size, codeItems_[code.index].address, insn);
}

void Document::decodeAt(std::uint32_t file, std::uint32_t size, CpuAddress address, Instruction& insn) const {
    const std::size_t available = file < romSize_ ? std::min<std::size_t>(romSize_ - file, size) : 0;
    decoder_.decode(std::uint64_t{address.segment} << 4, address.offset, rom_ + file, available, insn);
}

Document::Pointer Document::pointerAt(std::uint32_t at, RangeKind kind, CpuAddress rangeStart) const {
    Pointer p;
    p.offset = static_cast<std::uint16_t>(rom_[at] | (rom_[at + 1] << 8));
    p.segment = kind == RangeKind::Ptr32 ? static_cast<std::uint16_t>(rom_[at + 2] | (rom_[at + 3] << 8))
                                         : rangeStart.segment;
    p.label = trace_.labelAtLinear(CpuAddress{p.segment, p.offset}.linear(), mapping_, &labelHint_);
    return p;
}

}  // namespace morvanto::output
