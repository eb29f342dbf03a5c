#include "output/traced_nasm.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "formatters/nasm_names.h"
#include "morvanto/decoder.h"
#include "wonderswan/footer.h"

namespace morvanto::output {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr std::size_t bytesPerDataLine = 8;
constexpr std::size_t wordsPerLine = 4;
constexpr std::size_t repeatThreshold = 16;
constexpr std::size_t textLineLimit = 32;
constexpr std::size_t maxCallersShown = 3;
constexpr std::uint32_t bankSize = 0x10000;

void appendHex(std::string& line, std::uint64_t value, int digits) {
    char text[18] = {'0', 'x'};
    for (int k = 0; k < digits && k < 16; ++k) text[2 + k] = hexDigits[(value >> (4 * (digits - 1 - k))) & 15];
    line.append(text, 2 + static_cast<std::size_t>(std::min(digits, 16)));
}

void appendHexByte(std::string& line, std::uint8_t value) { appendHex(line, value, 2); }

void appendAddress(std::string& line, CpuAddress address) {
    static constexpr char upper[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4) line += upper[(address.segment >> shift) & 15];
    line += ':';
    for (int shift = 12; shift >= 0; shift -= 4) line += upper[(address.offset >> shift) & 15];
}

// The fill in front of what stays in place: its count is whatever room is
// left up to the offset (from the start of the section).
constexpr const char* fillMacro[] = {
    "",
    "; fill_until BANK, OFFSET, BYTE: BYTE up to OFFSET from the start of the",
    "; section, where something follows that must stay in place (the footer, the",
    "; next bank); stops NASM with the bank's name when the bytes in front of it",
    "; have grown past it.",
    "%macro fill_until 3",
    "%if ($-$$) > (%2)",
    "%assign %%over ($-$$) - (%2)",
    "%error %1 has outgrown its room by %%over bytes: what follows must stay at offset %2 of its section",
    "%else",
    "    times (%2)-($-$$) db %3",
    "%endif",
    "%endmacro",
};

class Writer {
public:
    Writer(NasmSource& source, Document& document)
        : source_(source), doc_(document), items_(document.items()), rom_(document.rom()),
          romSize_(document.romSize()), trace_(document.trace()), padding_(document.options().padding),
          first_(document.first()), end_(document.end()) {
        const analysis::TraceResult& trace = document.trace();
        names_.reserve(trace.labels.size());
        for (const Label& label : trace.labels) names_.push_back(nasm::labelName(label.name));
        findSegments();
        line_.reserve(1024);
        comment_.reserve(256);
    }

    std::size_t run();

private:
    void chunk();
    // NASM's value of the byte at `file` in the section layout.
    std::uint32_t canonical(std::uint32_t file) const {
        return static_cast<std::uint32_t>((file + padding_) & (bankSize - 1));
    }
    std::uint64_t bankOf(std::uint32_t file) const { return (file + padding_) / bankSize; }
    std::uint64_t valueOf(std::uint32_t file) const {
        const std::uint32_t offset = canonical(file);
        // In the first bank of an image padded at its start, the bank begins
        // before the file does: no boundary lies behind such a byte.
        if (offset > file) return offset;
        const std::uint32_t boundary = file - offset;
        // An instruction that runs over a bank boundary keeps its section
        // (the next starts after it): its bytes past the boundary count on.
        if (boundary > first_ && offset < 16 &&
            (trace_.flags[boundary] & analysis::CodeMask) == analysis::CodeBody) {
            bool inside = true;
            for (std::uint32_t k = boundary; k <= file && inside; ++k)
                inside = (trace_.flags[k] & analysis::CodeMask) == analysis::CodeBody;
            if (inside) return std::uint64_t{offset} + bankSize;
        }
        return offset;
    }
    // A label that the source defines: the one the mapping shows at a
    // linear address, or for a branch of the instruction at file offset
    // `instruction`, the one the path's bank switches lead to.
    const Label* defined(const Label* label) const {
        if (label == nullptr || (label->inRom && (label->fileOffset < first_ || label->fileOffset >= end_)))
            return nullptr;
        return label;
    }
    const Label* definedLabel(std::uint32_t linear) const { return defined(doc_.labelAtLinear(linear)); }
    const Label* definedTarget(std::uint32_t instruction, std::uint32_t linear) const {
        return defined(doc_.targetLabel(instruction, linear));
    }
    const std::string& nameOf(const Label& label) const {
        return names_[static_cast<std::size_t>(&label - trace_.labels.data())];
    }
    // The label's name, with the difference to `wanted` added when its
    // value is another; with `segment` one the source names (segments_),
    // an offset in that segment, written against it.
    const char* expression(const Label& label, std::int64_t wanted, std::int32_t segment = -1);
    // Segment numbers written as the paragraph of a label (seg_SSSS).
    struct Segment {
        const Label* anchor = nullptr;  // the first label named with the segment
        std::uint16_t base = 0;         // the segment the anchor's value counts from
        std::string name;
        bool mixed = false;             // labels of it in views with different bases
    };
    void findSegments();
    std::int64_t baseOf(const Label& label) const {
        const std::int64_t base = std::int64_t{label.address.linear()} - static_cast<std::int64_t>(valueOf(label.fileOffset));
        return base >= 0 && base % 16 == 0 ? base / 16 : -1;
    }
    const Segment* namedSegment(std::int64_t segment) const {
        if (segment < 0) return nullptr;
        const auto it = segments_.find(static_cast<std::uint16_t>(segment));
        return it == segments_.end() || it->second.mixed ? nullptr : &it->second;
    }
    void segmentLine(const Label& label);
    // "seg_SSSS:" and the offset of the label in it, when the source names the segment.
    const char* farExpression(const Label& label, std::uint16_t segment, std::uint16_t offset);
    static const char* resolve(void* context, const SymbolQuery& query);

    void section(std::uint32_t file);
    void endSection(std::uint32_t end);
    void appendSectionName(std::uint64_t bank);
    void labelLines(std::uint32_t from, std::uint32_t to);
    void labelLine(const Label& label, std::uint32_t inside);
    void code(const Item& item);
    std::size_t dataRun(std::size_t index);
    void data(std::uint32_t from, std::uint32_t to);
    void dataPiece(std::uint32_t from, std::uint32_t to, RangeKind kind, CpuAddress rangeStart);
    void bytesLines(std::uint32_t from, std::uint32_t to, bool fill);
    void textLines(std::uint32_t from, std::uint32_t to);
    void wordLines(std::uint32_t from, std::uint32_t to);
    void pointerLines(std::uint32_t from, std::uint32_t to, RangeKind kind, CpuAddress rangeStart);
    void footer(std::uint32_t start);
    std::uint32_t trailingRun(std::uint32_t from, std::uint32_t to) const;
    void anchoredFill(std::uint32_t from, std::uint32_t to);
    // The note of a line of data [from, to) holding a word that may be an
    // address but keeps its number.
    void keptNote(std::uint32_t from, std::uint32_t to) {
        const analysis::SymbolResult* symbols = doc_.options().symbols;
        if (symbols == nullptr || !symbols->keptNumberIn(from, to)) return;
        if (!comment_.empty()) comment_ += "; ";
        comment_ += "kept as a number: may be an address";
    }
    void put(std::uint32_t file) {
        source_.line(file - first_, line_.data(), line_.size(), comment_.data(), comment_.size());
        line_.clear();
        comment_.clear();
    }
    void raw() {
        source_.rawLine(line_.data(), line_.size());
        line_.clear();
    }

    NasmSource& source_;
    Document& doc_;
    const std::vector<Item>& items_;
    const std::uint8_t* rom_;
    std::size_t romSize_;
    const analysis::TraceResult& trace_;
    std::uint64_t padding_;
    std::uint32_t first_;
    std::uint32_t end_;
    std::vector<const LabelItem*> pendingLabels_;  // of the next instruction
    bool outside_ = false;  // the heading of the labels outside the ROM is written
    std::vector<std::string> names_;
    std::map<std::uint16_t, Segment> segments_;
    std::string farText_;
    std::string line_;
    std::string comment_;
    std::string expression_;
    std::string noteText_;
    std::uint64_t bank_ = ~std::uint64_t{0};
    std::uint32_t sectionFile_ = 0;     // where the current section starts
    std::uint32_t sectionValue_ = 0;    // and its vstart
    std::uint32_t instruction_ = 0;     // file offset of the instruction being written
    std::uint32_t anchoredTo_ = ~0u;    // where the last anchored fill ends
    std::int64_t branchWanted_ = 0;     // the value a branch operand of the current instruction needs
    std::size_t rangeIndex_ = 0;
};

// A segment the code uses as a number (far calls and jumps, far pointers,
// a segment register loaded with it) is named when a label in the ROM is
// named with it, in another segment than its section counts its values
// from: seg_SSSS is the paragraph of its first such label, computed by NASM
// from the label (SSSS = BASE + ((label - OFFSET) >> 4) with BASE the
// section's segment), and every offset in the segment is written against
// it (label - ((seg_SSSS - BASE) << 4)). Code or data inserted in front of
// the label moves both halves of every pointer to it: the segment by the
// whole paragraphs, the offset by the rest (as a linker that puts each
// routine in the paragraph it starts in does). The unedited source gives
// the numbers as they were.
void Writer::findSegments() {
    for (const Label& label : trace_.labels) {
        if (!label.inRom || label.fileOffset < first_ || label.fileOffset >= end_) continue;
        const std::int64_t base = baseOf(label);
        const std::uint16_t segment = label.address.segment;
        if (base < 0 || base == segment || (segment & 0x0FFF) == 0) continue;
        const std::int64_t paragraph = static_cast<std::int64_t>(valueOf(label.fileOffset)) - label.address.offset;
        auto [it, fresh] = segments_.try_emplace(segment);
        Segment& s = it->second;
        if (fresh) {
            s.anchor = &label;
            s.base = static_cast<std::uint16_t>(base);
            s.name = "seg_";
            for (int shift = 12; shift >= 0; shift -= 4) s.name += "0123456789ABCDEF"[(segment >> shift) & 15];
            s.mixed = paragraph < 0;
        } else if (base != s.base) {
            s.mixed = true;
        }
    }
}

// The definition of the segment that `label` is the anchor of, in the
// label's section (its value counted from the section's start).
void Writer::segmentLine(const Label& label) {
    const Segment* s = namedSegment(label.address.segment);
    if (s == nullptr || s->anchor != &label) return;
    const std::int64_t start = static_cast<std::int64_t>(valueOf(label.fileOffset)) -
                               (static_cast<std::int64_t>(label.fileOffset) - sectionFile_);
    line_ += s->name;
    line_ += " equ ";
    appendHex(line_, s->base, 4);
    line_ += " + ((";
    line_ += nameOf(label);
    line_ += " - $$ + ";
    appendHex(line_, static_cast<std::uint64_t>(start), 4);
    line_ += " - ";
    appendHex(line_, label.address.offset, 4);
    line_ += ") >> 4)  ; the segment of ";
    appendAddress(line_, label.address);
    line_ += ": moves with ";
    line_ += nameOf(label);
    raw();
}

const char* Writer::farExpression(const Label& label, std::uint16_t segment, std::uint16_t offset) {
    const Segment* s = namedSegment(segment);
    if (s == nullptr) return nullptr;
    const std::string offsetText = expression(label, offset, segment);
    farText_ = s->name;
    farText_ += ':';
    farText_ += offsetText;
    return farText_.c_str();
}

const char* Writer::expression(const Label& label, std::int64_t wanted, std::int32_t segment) {
    const std::int64_t value = label.inRom ? static_cast<std::int64_t>(valueOf(label.fileOffset)) : label.address.offset;
    const std::string& name = nameOf(label);
    const Segment* named = label.inRom ? namedSegment(segment) : nullptr;
    const std::int64_t base = named ? baseOf(label) : -1;
    if (named && base >= 0) {
        // value - (segment - base) * 16 is the label's offset in the segment.
        const std::int64_t rest = wanted - (value - (std::int64_t{segment} - base) * 16);
        expression_ = name;
        expression_ += "-((";
        expression_ += named->name;
        expression_ += '-';
        appendHex(expression_, static_cast<std::uint64_t>(base), 4);
        expression_ += ")<<4)";
        if (rest != 0) {
            expression_ += rest < 0 ? '-' : '+';
            appendHex(expression_, static_cast<std::uint64_t>(rest < 0 ? -rest : rest), 4);
        }
        return expression_.c_str();
    }
    if (wanted == value) return name.c_str();
    expression_ = name;
    const std::int64_t delta = wanted - value;
    expression_ += delta < 0 ? '-' : '+';
    const std::uint64_t magnitude = static_cast<std::uint64_t>(delta < 0 ? -delta : delta);
    appendHex(expression_, magnitude, magnitude > 0xFFFF ? 8 : 4);
    return expression_.c_str();
}

const char* Writer::resolve(void* context, const SymbolQuery& query) {
    auto* w = static_cast<Writer*>(context);
    if (query.kind == OperandKind::Immediate || query.kind == OperandKind::Memory) {
        const analysis::SymbolResult* symbols = w->doc_.options().symbols;
        if (symbols == nullptr) return nullptr;
        const analysis::OperandSymbol* symbol = symbols->find(
            w->instruction_,
            query.kind == OperandKind::Immediate ? analysis::SymbolPart::Immediate : analysis::SymbolPart::Displacement);
        if (symbol == nullptr || symbol->value != query.offset) return nullptr;
        if (symbol->segment) {
            const Segment* s = w->namedSegment(symbol->value);
            return s ? s->name.c_str() : nullptr;
        }
        const Label* label = w->defined(w->doc_.labelAtLinear(symbol->linear));
        if (label == nullptr) return nullptr;
        // The segment the number is an offset in.
        const std::uint32_t paragraph = (symbol->linear + symbol->delta - symbol->value) & 0xFFFFF;
        return w->expression(*label, symbol->value, paragraph % 16 == 0 ? static_cast<std::int32_t>(paragraph / 16) : -1);
    }
    const Label* label = w->definedTarget(w->instruction_, query.linear);
    if (label == nullptr) return nullptr;
    if (query.kind == OperandKind::FarPointer)
        if (const char* text = w->farExpression(*label, query.segment, static_cast<std::uint16_t>(query.offset)))
            return text;
    const std::int64_t wanted = query.kind == OperandKind::Branch ? w->branchWanted_ : std::int64_t{query.offset};
    return w->expression(*label, wanted);
}

void Writer::appendSectionName(std::uint64_t bank) {
    line_ += "bank_";
    const int digits = bank > 0xFF ? 4 : 2;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) line_ += "0123456789ABCDEF"[(bank >> shift) & 15];
}

void Writer::section(std::uint32_t file) {
    const bool first = bank_ == ~std::uint64_t{0};
    if (!first) endSection(file);
    const std::uint64_t previous = bank_;
    bank_ = bankOf(file);
    sectionFile_ = file;
    sectionValue_ = canonical(file);
    line_ += "\nsection ";
    appendSectionName(bank_);
    if (!first) {
        line_ += " follows=";
        appendSectionName(previous);
        line_ += " align=1";
    }
    line_ += " vstart=";
    appendHex(line_, sectionValue_, 4);
    raw();
}

// The bank keeps its size: an edit that shortens it is filled up with 0xff,
// one that makes it longer stops NASM with the bank's name (fill_until).
void Writer::endSection(std::uint32_t end) {
    if (anchoredTo_ != end) anchoredFill(end, end);
}

// The bytes [from, to) as a fill that ends at a fixed offset of its section
// (the end of the bank, the footer): its count is computed by NASM, so that
// code and data in front of it can grow and shrink.
void Writer::anchoredFill(std::uint32_t from, std::uint32_t to) {
    if (from < to) labelLines(from, from + 1);
    else line_ += "    ";  // no bytes, no offset
    line_ += "fill_until ";
    appendSectionName(bank_);
    line_ += ", ";
    appendHex(line_, to - sectionFile_, to - sectionFile_ > 0xFFFF ? 6 : 4);
    line_ += ", ";
    appendHexByte(line_, from < to ? rom_[from] : 0xFF);
    if (from < to) put(from);
    else raw();
    anchoredTo_ = to;
}

// Where the run of one repeated byte that ends the data [from, to) starts,
// without a label after its first byte (`to` when there is no such run of
// two bytes or more).
std::uint32_t Writer::trailingRun(std::uint32_t from, std::uint32_t to) const {
    if (to - from < 2) return to;
    std::uint32_t start = to - 1;
    while (start > from && rom_[start - 1] == rom_[to - 1] && !doc_.hasLabel(start)) --start;
    return to - start >= 2 ? start : to;
}

void Writer::labelLine(const Label& label, std::uint32_t inside) {
    if (!segments_.empty()) segmentLine(label);
    if (inside == 0 && !label.callers.empty()) {
        line_ += "; called from ";
        const std::size_t shown = std::min(label.callers.size(), maxCallersShown);
        const std::size_t more = label.callers.size() - shown;
        for (std::size_t k = 0; k < shown; ++k) {
            if (k > 0) line_ += (k + 1 == shown && more == 0) ? " and " : ", ";
            appendAddress(line_, label.callers[k]);
        }
        if (more > 0) line_ += " and " + std::to_string(more) + " more";
        raw();
    }
    if (!label.how.empty()) {
        line_ += "; ";
        line_ += label.how;
        raw();
    }
    line_ += nameOf(label);
    line_ += ':';
    if (inside != 0) line_ += " equ $+" + std::to_string(inside);
    if (inside != 0 || !label.comment.empty()) {
        line_ += "  ; ";
        if (inside != 0)
            line_ += label.kind == analysis::LabelKind::Data ? "inside the next line: the code reads data here"
                                                             : "inside the next line: a jump lands in the middle";
        if (inside != 0 && !label.comment.empty()) line_ += "; ";
        line_ += label.comment;
    }
    raw();
}

// The labels of the bytes [from, to), written before the line of those bytes.
void Writer::labelLines(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t k = from; k < to; ++k) {
        if (!doc_.hasLabel(k)) continue;  // the byte's flag first: most bytes have none
        if (const Label* label = doc_.labelAtFile(k)) labelLine(*label, k - from);
    }
}

// Writes an instruction, after its labels.
void Writer::code(const Item& item) {
    const std::uint32_t file = item.file;
    for (const LabelItem* label : pendingLabels_)
        if (file + label->inside < end_) labelLine(*label->label, label->inside);
    pendingLabels_.clear();

    const CodeItem& code = doc_.codeItem(item);
    Instruction insn;
    doc_.decode(item, insn);
    const std::uint64_t address = sectionValue_ + (file - sectionFile_);
    for (int k = 0; k < insn.operandCount; ++k) {
        if (insn.operands[k].kind == OperandKind::Branch)
            branchWanted_ = static_cast<std::int64_t>(address) + insn.length + insn.operands[k].branch.displacement;
    }
    // The label of data the instruction reads through cs, as the traced
    // listing names it (the displacement itself stays a number).
    const std::string* note = code.dataNames.count > 0 ? &nameOf(*doc_.names(code.dataNames)[0]) : nullptr;
    // The reasons paths end here, when not at a return or known code.
    if (code.pathEnds.count > 0) {
        noteText_ = note ? *note : std::string();
        const analysis::PathEnd* const* ends = doc_.pathEnds(code.pathEnds);
        for (std::uint32_t k = 0; k < code.pathEnds.count; ++k) {
            if (!noteText_.empty()) noteText_ += "; ";
            noteText_ += "path ends: ";
            noteText_ += ends[k]->reason;
        }
        note = &noteText_;
    }
    instruction_ = file;
    const std::uint32_t count = std::min<std::uint32_t>(code.length, end_ - file);
    const analysis::SymbolResult* symbols = doc_.options().symbols;
    if (symbols != nullptr && symbols->keptNumber(file)) {
        if (note != &noteText_) noteText_ = note ? *note : std::string();
        if (!noteText_.empty()) noteText_ += "; ";
        noteText_ += "kept as a number: may be an address";
        if (symbols->keptSegment(file)) noteText_ += " (a segment)";
        note = &noteText_;
    }
    source_.instruction(file - first_, address, insn, rom_ + file, count, note ? note->data() : nullptr,
                        note ? note->size() : 0);
}

void Writer::bytesLines(std::uint32_t from, std::uint32_t to, bool fill) {
    auto runAt = [&](std::uint32_t i) {
        std::uint32_t j = i + 1;
        while (j < to && rom_[j] == rom_[i]) ++j;
        return j - i;
    };
    const std::uint32_t threshold = fill ? 2 : repeatThreshold;
    std::uint32_t i = from;
    while (i < to) {
        const std::uint32_t run = i + 1 < to && rom_[i + 1] == rom_[i] ? runAt(i) : 1;
        if (run >= threshold) {
            line_ += "times " + std::to_string(run) + " db ";
            appendHexByte(line_, rom_[i]);
            keptNote(i, i + run);
            put(i);
            i += run;
            continue;
        }
        // Up to 8 bytes, stopping where a long run begins.
        std::uint32_t j = i + 1;
        // No two equal bytes side by side in [i+1, i+9]: no run starts on the line.
        if (to - i >= 10 && neighboursDiffer(rom_ + i + 1)) j = i + bytesPerDataLine;
        while (j < to && j - i < bytesPerDataLine) {
            if (rom_[j] != rom_[j - 1] && runAt(j) >= threshold) break;
            ++j;
        }
        // "db 0x12, 0x34, ..." and the bytes as ASCII, each made in one piece.
        char text[3 + 6 * bytesPerDataLine];
        char ascii[bytesPerDataLine];
        std::memcpy(text, "db ", 3);
        char* o = text + 3;
        for (std::uint32_t k = i; k < j; ++k) {
            const std::uint8_t b = rom_[k];
            if (k > i) {
                o[0] = ',';
                o[1] = ' ';
                o += 2;
            }
            o[0] = '0';
            o[1] = 'x';
            o[2] = hexDigits[b >> 4];
            o[3] = hexDigits[b & 15];
            o += 4;
            ascii[k - i] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
        }
        line_.append(text, static_cast<std::size_t>(o - text));
        comment_.append(ascii, j - i);
        keptNote(i, j);
        put(i);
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
        line_ += "db ";
        bool inString = false;
        for (std::uint32_t k = i; k < j; ++k) {
            const std::uint8_t c = rom_[k];
            // NASM's double quotes take every character but themselves as it is.
            if (c >= 0x20 && c <= 0x7E && c != '"') {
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
        put(i);
        i = j;
    }
}

void Writer::wordLines(std::uint32_t from, std::uint32_t to) {
    std::uint32_t i = from;
    while (i + 1 < to) {
        const std::uint32_t j = std::min<std::uint32_t>(to - (to - i) % 2, i + 2 * wordsPerLine);
        line_ += "dw ";
        for (std::uint32_t k = i; k < j; k += 2) {
            if (k > i) line_ += ", ";
            appendHex(line_, rom_[k] | (rom_[k + 1] << 8), 4);
        }
        keptNote(i, j);
        put(i);
        i = j;
    }
    if (i < to) bytesLines(i, to, false);
}

void Writer::pointerLines(std::uint32_t from, std::uint32_t to, RangeKind kind, CpuAddress rangeStart) {
    const std::uint32_t size = kind == RangeKind::Ptr32 ? 4 : 2;
    std::uint32_t i = from;
    for (; i + size <= to; i += size) {
        const auto offset = static_cast<std::uint16_t>(rom_[i] | (rom_[i + 1] << 8));
        const auto segment =
            kind == RangeKind::Ptr32 ? static_cast<std::uint16_t>(rom_[i + 2] | (rom_[i + 3] << 8)) : rangeStart.segment;
        line_ += "dw ";
        const Label* label = definedLabel(CpuAddress{segment, offset}.linear());
        const Segment* named = kind == RangeKind::Ptr32 && label ? namedSegment(segment) : nullptr;
        if (label) {
            line_ += expression(*label, offset, named ? segment : -1);
        } else {
            appendHex(line_, offset, 4);
        }
        if (kind == RangeKind::Ptr32) {
            line_ += ", ";
            if (named) line_ += named->name;
            else appendHex(line_, segment, 4);
        }
        keptNote(i, i + size);
        put(i);
    }
    if (i < to) bytesLines(i, to, false);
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

// Writes the bytes [from, to), none of them the start of code and all in
// one bank: cut at labels and range boundaries.
void Writer::data(std::uint32_t from, std::uint32_t to) {
    const auto& ranges = trace_.ranges;
    std::uint32_t i = from;
    while (i < to) {
        const analysis::DataPiece piece = analysis::dataPieceAt(ranges, rangeIndex_, i, to);
        const RangeKind kind = piece.range ? piece.range->kind : RangeKind::Bytes;
        const CpuAddress rangeStart = piece.range ? piece.range->start : CpuAddress{};
        std::uint32_t pieceEnd = piece.end;
        std::uint32_t j = i + 1;
        while (j < pieceEnd && !doc_.hasLabel(j)) ++j;
        if ((kind == RangeKind::Ptr16 || kind == RangeKind::Ptr32 || kind == RangeKind::Words) && j < pieceEnd) {
            // Whole elements stay together: a label inside one is an equ.
            const std::uint32_t size = analysis::kindElementSize(kind);
            while (j < pieceEnd && (j - i) % size != 0) ++j;
        }
        labelLines(i, j);
        dataPiece(i, j, kind, rangeStart);
        i = j;
    }
}

// The data items from `index` on up to the next instruction, bank or the
// footer, written as data; returns the index of the item after them.
std::size_t Writer::dataRun(std::size_t index) {
    pendingLabels_.clear();
    const std::uint32_t from = items_[index].file;
    std::uint32_t to = from + items_[index].size;
    std::size_t next = index + 1;
    for (std::size_t k = index + 1; k < items_.size(); ++k) {
        const Item& item = items_[k];
        if (item.kind == ItemKind::Label || item.kind == ItemKind::Marks || item.kind == ItemKind::Alternate) continue;
        if (item.kind != ItemKind::Data || (doc_.dataItem(item).cuts & (CutRun | CutBank | CutFooter))) break;
        to = item.file + item.size;
        next = k + 1;
    }
    const std::uint64_t bankEnd = (bankOf(from) + 1) * bankSize - padding_;
    const std::uint32_t dataEnd = doc_.footerAsFields() ? doc_.footerStart() : end_;
    if (to == std::min<std::uint64_t>(dataEnd, bankEnd)) {
        // The filler in front of the bank's end or the footer.
        const std::uint32_t run = trailingRun(from, to);
        data(from, run);
        if (run < to) anchoredFill(run, to);
    } else {
        data(from, to);
    }
    return next;
}

// The last 16 bytes of the image as the footer's fields.
void Writer::footer(std::uint32_t start) {
    line_ += "; the WonderSwan footer (the checksum is the 16-bit sum of every byte before it)";
    raw();
    for (const FooterFieldInfo& field : doc_.options().footer) {
        const std::uint32_t at = start + field.offset;
        labelLines(at, at + field.size);
        const std::string meaning = "footer: " + field.meaning;
        if (field.offset == wonderswan::FooterResetJump && rom_[at] == wonderswan::farJumpOpcode) {
            // jmp far SEG:OFF, the offset by its label when it has one.
            line_ += "db ";
            appendHexByte(line_, rom_[at]);
            comment_ = "footer: reset jump (jmp far)";
            put(at);
            const auto offset = static_cast<std::uint16_t>(rom_[at + 1] | (rom_[at + 2] << 8));
            const auto segment = static_cast<std::uint16_t>(rom_[at + 3] | (rom_[at + 4] << 8));
            line_ += "dw ";
            const Label* label = definedLabel(CpuAddress{segment, offset}.linear());
            const Segment* named = label ? namedSegment(segment) : nullptr;
            if (label) {
                line_ += expression(*label, offset, named ? segment : -1);
            } else {
                appendHex(line_, offset, 4);
            }
            line_ += ", ";
            if (named) line_ += named->name;
            else appendHex(line_, segment, 4);
            comment_ = meaning;
            put(at + 1);
            continue;
        }
        if (field.size == 2) {
            line_ += "dw ";
            appendHex(line_, rom_[at] | (rom_[at + 1] << 8), 4);
        } else {
            line_ += "db ";
            for (std::uint32_t k = 0; k < field.size; ++k) {
                if (k > 0) line_ += ", ";
                appendHexByte(line_, rom_[at + k]);
            }
        }
        comment_ = meaning;
        put(at);
    }
}

std::size_t Writer::run() {
    source_.setSymbolResolver(&Writer::resolve, this);
    for (const char* line : fillMacro) {
        line_ += line;
        raw();
    }
    // Labels outside the ROM: their offsets, defined before any use.
    for (doc_.rewind(); doc_.next();) chunk();
    if (bank_ != ~std::uint64_t{0}) endSection(end_);
    source_.setSymbolResolver(nullptr, nullptr);
    return doc_.instructionCount();
}

void Writer::chunk() {
    std::size_t k = 0;
    while (k < items_.size()) {
        const Item& item = items_[k];
        switch (item.kind) {
        case ItemKind::Outside: {
            const Label& label = doc_.outsideLabel(item);
            if (!outside_) {
                line_ += "\n; outside the ROM";
                raw();
                outside_ = true;
            }
            line_ += nameOf(label);
            line_ += " equ ";
            appendHex(line_, label.address.offset, 4);
            line_ += "  ; ";
            appendAddress(line_, label.address);
            if (!label.comment.empty()) {
                line_ += "; ";
                line_ += label.comment;
            }
            raw();
            break;
        }
        case ItemKind::Section: section(item.file); break;
        case ItemKind::Label: pendingLabels_.push_back(&doc_.labelItem(item)); break;
        case ItemKind::Marks:
        case ItemKind::Alternate: break;
        case ItemKind::Code: code(item); break;
        case ItemKind::Data:
            if (doc_.footerAsFields() && item.file >= doc_.footerStart()) {
                // The rest is the footer, which stays at the bank's last 16 bytes.
                if (anchoredTo_ != doc_.footerStart()) anchoredFill(doc_.footerStart(), doc_.footerStart());
                footer(doc_.footerStart());
                k = items_.size();
                continue;
            }
            k = dataRun(k);
            continue;
        }
        ++k;
    }
}

}  // namespace

std::size_t writeTracedNasm(NasmSource& source, Document& document) {
    Writer writer(source, document);
    return writer.run();
}

}  // namespace morvanto::output
