#include "output/traced_listing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "morvanto/decoder.h"
#include "output/hex_text.h"
#include "wonderswan/footer.h"

namespace morvanto::output {
namespace {


constexpr char hexDigits[] = "0123456789abcdef";
constexpr std::size_t textColumn = 40;      // code: the byte column starts after it
constexpr std::size_t dataCommentColumn = 49;  // data: the ASCII comment starts after it
constexpr std::size_t bytesPerDataLine = 8;
constexpr std::size_t repeatThreshold = 16;
constexpr std::size_t maxCallersShown = 3;
constexpr std::size_t textLineLimit = 32;
// Room for a line of up to 8 data bytes: the address column, the text up to
// its comment and the comment, with slack for stores of 8 characters.
constexpr std::size_t dataLineRoom = 128;

// The ASCII comment's character for each byte value.
constexpr std::array<char, 256> printable = [] {
    std::array<char, 256> table{};
    for (unsigned v = 0; v < 256; ++v) table[v] = v >= 0x20 && v <= 0x7E ? static_cast<char>(v) : '.';
    return table;
}();

constexpr std::size_t blankRun = 56;
constexpr std::array<char, blankRun> blanks = [] {
    std::array<char, blankRun> run{};
    run.fill(' ');
    return run;
}();

// The text of a data line (see appendDataBytes) written at `out`, which has
// room for max(width, 56) + 3 + count characters; returns its end.
char* dataBytesText(char* out, const std::uint8_t* bytes, std::size_t count, bool att) {
    const std::size_t head = att ? 6 : 3;  // ".byte " or "db "
    if constexpr (std::endian::native == std::endian::little) {
        if (count == 8) {
            // The values fill the text up to the comment column: each
            // "0xHH, " stored with 8 characters, the last ones written over
            // by the comment.
            if (att)
                std::memcpy(out, ".byte ", 6);
            else
                std::memcpy(out, "db ", 3);
            char* o = out + head;
            for (std::size_t k = 0; k < 8; ++k) {
                const std::uint64_t value = 0x0000202C00007830ull | (std::uint64_t{hexPairs[bytes[k]]} << 16);
                std::memcpy(o + 6 * k, &value, 8);
            }
            o += 46;
            o[0] = ' ';
            o[1] = att ? '#' : ';';
            o[2] = ' ';
            // The comment, eight characters at once: 0x20-0x7E as they
            // are, the rest as dots.
            std::uint64_t x;
            std::memcpy(&x, bytes, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ull;
            constexpr std::uint64_t highs = 0x80 * ones;
            const std::uint64_t low = x & (0x7F * ones);
            const std::uint64_t atLeast20 = (low + 0x60 * ones) & highs;
            const std::uint64_t above7E = (low + ones) & highs;
            const std::uint64_t shown = atLeast20 & ~above7E & ~(x & highs);
            const std::uint64_t mask = (shown >> 7) * 0xFF;
            const std::uint64_t comment = (x & mask) | ('.' * ones & ~mask);
            std::memcpy(o + 3, &comment, 8);
            return o + 11;
        }
    }
    const std::size_t values = count == 0 ? 0 : 6 * count - 2;
    const std::size_t width = std::max(head + values, dataCommentColumn);
    // Blanks first, then written over (those up to the comment column stay).
    if (width <= blankRun)
        std::memcpy(out, blanks.data(), blankRun);
    else
        std::memset(out, ' ', width);
    if (att)
        std::memcpy(out, ".byte ", 6);
    else
        std::memcpy(out, "db ", 3);
    // The values and the comment's characters in one pass (a loop of its
    // own for the comment would be vectorised, at great cost for 8 bytes).
    char* o = out + head;
    char* const comment = out + width + 3;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t b = bytes[k];
        std::memcpy(o, "0x", 2);
        std::memcpy(o + 2, &hexPairs[b], 2);
        std::memcpy(o + 4, ", ", 2);
        comment[k] = printable[b];
        o += 6;
    }
    if (count > 0) std::memcpy(o - 2, "  ", 2);  // no separator after the last
    o = out + width;
    o[0] = ' ';
    o[1] = att ? '#' : ';';
    o[2] = ' ';
    return comment + count;
}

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
    const Document* document = nullptr;
    std::uint32_t instruction = 0;  // file offset of the instruction being formatted
    std::vector<LineReference>* references = nullptr;  // with an observer: the names written
    std::string expression;         // a label plus a difference
};

// An immediate or displacement that is an address, as its label (plus the
// difference where it points inside a text); the bytes column keeps the number.
const char* operandSymbol(ResolverContext& c, const SymbolQuery& query) {
    const analysis::SymbolResult* symbols = c.document->options().symbols;
    if (symbols == nullptr) return nullptr;
    const analysis::OperandSymbol* symbol = symbols->find(
        c.instruction,
        query.kind == OperandKind::Immediate ? analysis::SymbolPart::Immediate : analysis::SymbolPart::Displacement);
    // A segment number stays a number here (the NASM source names it).
    if (symbol == nullptr || symbol->value != query.offset || symbol->segment) return nullptr;
    const Label* label = c.document->labelAtLinear(symbol->linear);
    if (label == nullptr) return nullptr;
    if (c.references) c.references->push_back({label->name, label, 0});
    if (symbol->delta == 0) return label->name.c_str();
    c.expression = label->name;
    c.expression += "+0x";
    appendHex(c.expression, symbol->delta, 4);
    return c.expression.c_str();
}

const char* resolveLabel(void* context, const SymbolQuery& query) {
    auto* c = static_cast<ResolverContext*>(context);
    if (query.kind == OperandKind::Immediate || query.kind == OperandKind::Memory) return operandSymbol(*c, query);
    const Label* label = c->document->targetLabel(c->instruction, query.linear);
    if (label == nullptr) return nullptr;
    if (c->references) c->references->push_back({label->name, label, 0});
    return label->name.c_str();
}

class Writer {
public:
    Writer(ListingWriter& listing, Document& document, const TracedListingOptions& options)
        : listing_(listing), doc_(document), items_(document.items()), rom_(document.rom()),
          romSize_(document.romSize()), options_(options),
          formatter_(options.att ? Syntax::Att : Syntax::Intel), context_{},
          comment_(options.att ? "# " : "; ") {
        context_.document = &document;
        formatter_.setSymbolResolver(resolveLabel, &context_);
        formatter_.setOperandSymbols(document.options().symbols != nullptr);
        line_.reserve(1024);
        observer_ = options.observer;
        if (observer_) context_.references = &references_;
    }

    std::size_t run();

private:
    std::size_t chunk();
    void flushLine() {
        if (observer_) {
            observer_->line(line_, lineFile_, aboutBytes_, defines_, references_);
            references_.clear();
            defines_ = nullptr;
            aboutBytes_ = false;
            line_.clear();
            return;
        }
        line_ += '\n';
        listing_.writeText(line_.data(), line_.size());
        line_.clear();
    }
    void reference(const Label& label) {
        if (observer_) references_.push_back({label.name, &label, 0});
    }
    // The line of the byte at `address`, written as SEG:OFF just before.
    void reference(CpuAddress address, std::size_t textStart) {
        if (!observer_) return;
        if (const auto place = doc_.mapping().locate(address.linear()); place && place->fileOffset < romSize_)
            references_.push_back({line_.substr(textStart), nullptr, place->fileOffset});
    }
    // The address column (with its blank) of a line about `file`.
    void column(std::uint32_t file, const CpuAddress* address) {
        lineFile_ = file;
        aboutBytes_ = true;
        if (!options_.format.lineNumbers) return;
        char text[32];
        line_.append(text, static_cast<std::size_t>(columnText(text, file, address) - text));
    }
    // The address column written at `out` (room for 24 characters); returns its end.
    char* columnText(char* out, std::uint32_t file, const CpuAddress* address) const {
        if (!options_.format.lineNumbers) return out;
        if (options_.column == AddressColumn::Cpu) {
            // Lower case, like the cpu column of the plain listing.
            const CpuAddress a = address ? *address : doc_.mappedAddress(file);
            const std::uint32_t segment = hexText4(a.segment);
            const std::uint32_t offset = hexText4(a.offset);
            std::memcpy(out, &segment, 4);
            out[4] = ':';
            std::memcpy(out + 5, &offset, 4);
            out[9] = ' ';
            return out + 10;
        }
        const std::uint32_t value = options_.column == AddressColumn::File ? file : file - doc_.first();
        int digits = options_.format.offsetDigits;
        while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
        if (digits >= 1 && digits <= 8) {
            const std::uint64_t text = hexTextDigits(value, digits);
            std::memcpy(out, &text, 8);
        } else {
            for (int k = 0; k < digits; ++k) out[k] = hexDigits[(value >> (4 * (digits - 1 - k))) & 15];
        }
        out += digits;
        *out++ = ' ';
        return out;
    }
    // A line of up to 8 data bytes at `file`.
    void dataLine(std::uint32_t file, std::uint32_t count) {
        if (observer_) {
            column(file, nullptr);
            appendDataBytes(line_, rom_ + file, count, options_.att);
            flushLine();
            return;
        }
        char* const start = listing_.reserve(dataLineRoom);
        char* end = dataBytesText(columnText(start, file, nullptr), rom_ + file, count, options_.att);
        *end++ = '\n';
        listing_.commit(end);
    }
    void labelLines(const LabelItem& item);
    void noteLines(NoteSpan notes);
    void appendPathStart(const analysis::SuspectPath& path);
    void appendSuspectEnds(NoteSpan ends);
    void appendTrailingComment(std::size_t textStart, const std::string& comment);
    void appendElement(std::uint32_t at, RangeKind kind, CpuAddress rangeStart);
    void elementPieces(std::uint32_t from, std::uint32_t to, const analysis::DeclaredRange& range);
    std::size_t fieldLine(std::size_t index);
    void alternateLine(const AlternateItem& item);
    void code(const Item& item);
    std::size_t data(std::size_t index);
    void dataPiece(std::uint32_t from, std::uint32_t to, RangeKind kind, CpuAddress rangeStart);
    void bytesLines(std::uint32_t from, std::uint32_t to, bool runsOnly);
    void textLines(std::uint32_t from, std::uint32_t to);
    void wordLines(std::uint32_t from, std::uint32_t to);
    void pointerLines(std::uint32_t from, std::uint32_t to, RangeKind kind, CpuAddress rangeStart);

    ListingWriter& listing_;
    Document& doc_;
    const std::vector<Item>& items_;
    const std::uint8_t* rom_;
    std::size_t romSize_;
    const TracedListingOptions& options_;
    Formatter formatter_;
    ResolverContext context_;
    const char* comment_;
    std::string line_;
    std::string comments_;
    LineObserver* observer_ = nullptr;
    std::vector<LineReference> references_;
    const Label* defines_ = nullptr;
    std::uint32_t lineFile_ = 0;
    bool aboutBytes_ = false;
};

// "loc_F000_0190" or, where the path start has no label, "F000:0190".
void Writer::appendPathStart(const analysis::SuspectPath& path) {
    if (const Label* label = doc_.pathStartLabel(path)) {
        line_ += label->name;
        reference(*label);
    } else {
        const std::size_t start = line_.size();
        appendAddress(line_, path.start);
        reference(path.start, start);
    }
}

// Comment lines about suspect paths: the paths that start here, the one a
// label lies on, or (one line) the paths that end at data here.
void Writer::noteLines(NoteSpan notes) {
    const SuspectNote* note = doc_.notes(notes);
    if (notes.count > 0 && note[0].kind == SuspectNote::Kind::Ends) {
        line_ += comment_;
        appendSuspectEnds(notes);
        flushLine();
        return;
    }
    for (std::uint32_t k = 0; k < notes.count; ++k) {
        const analysis::SuspectPath& path = doc_.suspect(note[k].path);
        line_ += comment_;
        if (note[k].kind == SuspectNote::Kind::Starts) {
            line_ += "suspect path from here to ";
        } else {
            line_ += "on the suspect path from ";
            appendPathStart(path);
            line_ += " to ";
        }
        const std::size_t start = line_.size();
        appendAddress(line_, path.at);
        reference(path.at, start);
        line_ += ": ";
        line_ += path.reason;
        flushLine();
    }
}

// "suspect path from loc_F000_0190 ends here: an undefined encoding" (or
// "suspect path: ..." for a path of this instruction alone) for the paths
// that end here.
void Writer::appendSuspectEnds(NoteSpan ends) {
    const SuspectNote* note = doc_.notes(ends);
    for (std::uint32_t k = 0; k < ends.count; ++k) {
        const analysis::SuspectPath& path = doc_.suspect(note[k].path);
        const bool alone = path.start == path.at;
        if (k == 0) {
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

// Blanks up to the comment column (or two after a longer line), then the
// comment: the column of the annotated plain listing.
void Writer::appendTrailingComment(std::size_t textStart, const std::string& comment) {
    const std::size_t column = textStart + (options_.format.hexBytes ? commentColumn : textColumn + 2);
    line_.append(line_.size() + 2 <= column ? column - line_.size() : 2, ' ');
    line_ += comment_;
    line_ += comment;
}

void Writer::labelLines(const LabelItem& item) {
    const Label& label = *item.label;
    const std::uint32_t inside = item.inside;
    if (!label.callers.empty()) {
        line_ += comment_;
        line_ += "called from ";
        const std::size_t shown = std::min(label.callers.size(), maxCallersShown);
        const std::size_t more = label.callers.size() - shown;
        for (std::size_t k = 0; k < shown; ++k) {
            if (k > 0) line_ += (k + 1 == shown && more == 0) ? " and " : ", ";
            const std::size_t start = line_.size();
            appendAddress(line_, label.callers[k]);
            reference(label.callers[k], start);
        }
        if (more > 0) line_ += " and " + std::to_string(more) + " more";
        flushLine();
    }
    noteLines(item.notes);
    if (!label.how.empty()) {
        line_ += comment_;
        line_ += label.how;
        flushLine();
    }
    defines_ = &label;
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
        if (inside != 0)
            line_ += label.kind == analysis::LabelKind::Data ? "inside the next line: the code reads data here"
                                                             : "inside the next line: a jump lands in the middle";
        if (inside != 0 && !label.comment.empty()) line_ += "; ";
        line_ += label.comment;
    }
    flushLine();
}

// A comment line for an other decode.
void Writer::alternateLine(const AlternateItem& item) {
    const analysis::AlternateDecode& alt = *item.decode;
    Instruction insn;
    doc_.decodeAt(alt.fileOffset, alt.length, alt.address, insn);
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
    if (item.ends.count > 0) {
        line_ += "; ";
        appendSuspectEnds(item.ends);
    }
    flushLine();
}

// Lists an instruction.
void Writer::code(const Item& item) {
    const CodeItem& code = doc_.codeItem(item);
    const std::uint32_t file = item.file;
    const std::uint32_t length = code.length;
    Instruction insn;
    doc_.decode(item, insn);
    char text[256];
    context_.instruction = file;
    const std::size_t textLength = formatter_.format(insn, text, sizeof text);
    column(file, &code.address);
    const std::size_t textStart = line_.size();
    line_.append(text, textLength);
    if (options_.format.hexBytes) {
        padTo(line_, textStart, textColumn);
        // " 12 34 ..." written into the line in one piece.
        const std::size_t at = line_.size();
        line_.resize(at + 3 * std::size_t{length});
        char* o = line_.data() + at;
        for (std::uint32_t k = 0; k < length; ++k, o += 3) {
            o[0] = ' ';
            o[1] = hexDigits[rom_[file + k] >> 4];
            o[2] = hexDigits[rom_[file + k] & 15];
        }
    }

    // The comment: the label of data the instruction reads through cs (as
    // the trace named it), the port or interrupt (--annotate), the suspect
    // paths that end here.
    comments_.clear();
    const Label* const* names = doc_.names(code.dataNames);
    for (std::uint32_t k = 0; k < code.dataNames.count; ++k) {
        if (!comments_.empty()) comments_ += "; ";
        comments_ += names[k]->name;
        reference(*names[k]);
    }
    if (code.annotation != 0) {
        if (!comments_.empty()) comments_ += "; ";
        comments_ += doc_.text(code.annotation);
    }
    if (code.ends.count > 0) {
        // Written on the line, then moved into the comment.
        const std::size_t lineEnd = line_.size();
        appendSuspectEnds(code.ends);
        if (!comments_.empty()) comments_ += "; ";
        comments_.append(line_, lineEnd, std::string::npos);
        line_.resize(lineEnd);
    }
    // Why paths end here, when not at a return or known code.
    const analysis::PathEnd* const* pathEnds = doc_.pathEnds(code.pathEnds);
    for (std::uint32_t k = 0; k < code.pathEnds.count; ++k) {
        if (!comments_.empty()) comments_ += "; ";
        comments_ += "path ends: ";
        comments_ += pathEnds[k]->reason;
    }
    if (const analysis::SymbolResult* symbols = doc_.options().symbols; symbols && symbols->keptNumber(file)) {
        if (!comments_.empty()) comments_ += "; ";
        comments_ += "kept as a number: may be an address";
    }
    if (!comments_.empty()) appendTrailingComment(textStart, comments_);
    flushLine();
}

void Writer::bytesLines(std::uint32_t from, std::uint32_t to, bool fill) {
    auto runAt = [&](std::uint32_t i) {
        std::uint32_t j = i + 1;
        while (j < to && rom_[j] == rom_[i]) ++j;
        return j - i;
    };
    // Whether `length` or more bytes equal to the one at j start there.
    auto longRunAt = [&](std::uint32_t j, std::uint32_t length) {
        if (to - j < length) return false;
        for (std::uint32_t k = 1; k < length; ++k)
            if (rom_[j + k] != rom_[j]) return false;
        return true;
    };
    const std::uint32_t threshold = fill ? 2 : repeatThreshold;
    std::uint32_t i = from;
    while (i < to) {
        const std::uint32_t run = i + 1 < to && rom_[i + 1] == rom_[i] ? runAt(i) : 1;
        if (run >= threshold) {
            column(i, nullptr);
            appendRepeat(line_, run, rom_[i], options_.att);
            flushLine();
            i += run;
            continue;
        }
        // Up to 8 bytes, stopping where a long run begins. Runs are found
        // where the value changes: a run that began earlier on this line is
        // shorter than the threshold.
        const std::uint32_t limit = to - i < bytesPerDataLine ? to : i + static_cast<std::uint32_t>(bytesPerDataLine);
        std::uint32_t j = i + 1;
        // No two equal bytes side by side in [i+1, i+9]: no run starts on the line.
        if (limit == i + bytesPerDataLine && to - i >= 10 && neighboursDiffer(rom_ + i + 1)) j = limit;
        while (j < limit && !(rom_[j] != rom_[j - 1] && longRunAt(j, threshold))) ++j;
        dataLine(i, j - i);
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
    line_ += options_.att ? ".word " : "dw ";
    if (kind == RangeKind::Words) {
        line_ += "0x";
        appendHex(line_, rom_[at] | (rom_[at + 1] << 8), 4);
        return;
    }
    const Document::Pointer pointer = doc_.pointerAt(at, kind, rangeStart);
    if (pointer.label != nullptr) {
        line_ += pointer.label->name;
        reference(*pointer.label);
    } else {
        line_ += "0x";
        appendHex(line_, pointer.offset, 4);
    }
    if (kind == RangeKind::Ptr32) {
        line_ += ", 0x";
        appendHex(line_, pointer.segment, 4);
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
        if (doc_.hasLabel(to) && i + size - 1 <= range.last) {
            line_ += comment_;
            appendElement(i, range.kind, range.start);
            line_ += ", cut by the label below";
            flushLine();
        }
        bytesLines(i, to, false);
        i = to;
    }
}

// The footer field that starts with the data item at `index`, if nothing
// cuts it and it ends before the next instruction: one line with its
// comment. Returns the index of the item after it, or 0 (nothing written).
std::size_t Writer::fieldLine(std::size_t index) {
    const Item& item = items_[index];
    const FooterFieldInfo& field = doc_.options().footer[static_cast<std::size_t>(doc_.dataItem(item).field)];
    const std::uint32_t file = item.file;
    if (field.size == 0) return 0;
    const std::uint32_t end = file + field.size;
    std::size_t next = index + 1;
    std::uint32_t covered = item.file + item.size;
    for (; covered < end; ++next) {
        if (next == items_.size()) return 0;
        const Item& piece = items_[next];
        if (piece.kind == ItemKind::Section) continue;
        if (piece.kind != ItemKind::Data ||
            (doc_.dataItem(piece).cuts & (CutRun | CutTail | CutLabel | CutAlternate | CutRange | CutSuspectEnd)))
            return 0;
        covered = piece.file + piece.size;
    }
    if (covered != end) return 0;

    column(file, nullptr);
    const std::size_t textStart = line_.size();
    Instruction insn;
    if (field.offset == wonderswan::FooterResetJump) doc_.decodeAt(file, field.size, doc_.mappedAddress(file), insn);
    if (field.offset == wonderswan::FooterResetJump && insn.status == DecodeStatus::Ok && insn.length == field.size) {
        char text[256];
        context_.instruction = file;
        line_.append(text, formatter_.format(insn, text, sizeof text));
    } else if (field.offset == wonderswan::FooterResetJump) {
        // No far jump: the field's bytes as they are, not a shorter decode beside them.
        line_ += options_.att ? ".byte " : "db ";
        for (std::uint32_t k = 0; k < field.size; ++k) {
            if (k > 0) line_ += ", ";
            appendHexByte(line_, rom_[file + k]);
        }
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
    appendTrailingComment(textStart, "footer: " + field.meaning);
    flushLine();
    return next;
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

// Lists the piece of data that starts with the data item at `index`, up to
// the next boundary the listing keeps (labels, other decodes, ranges, ends
// of suspect paths, footer fields); returns the index of the next item.
std::size_t Writer::data(std::size_t index) {
    const Item& item = items_[index];
    const DataItem& first = doc_.dataItem(item);
    const RangeKind kind = first.kind;
    bool fieldsCut = false;
    if (options_.footerFields && (kind == RangeKind::Bytes || kind == RangeKind::None)) {
        if (first.field >= 0) {
            if (const std::size_t next = fieldLine(index)) return next;
        } else {
            fieldsCut = true;
        }
    }
    const std::uint16_t kept = CutRun | CutTail | CutLabel | CutAlternate | CutRange | CutSuspectEnd |
                               (fieldsCut ? CutField : 0);
    std::size_t next = index + 1;
    std::uint32_t to = item.file + item.size;
    for (; next < items_.size(); ++next) {
        const Item& piece = items_[next];
        if (piece.kind == ItemKind::Section) continue;
        if (piece.kind != ItemKind::Data || (doc_.dataItem(piece).cuts & kept)) break;
        to = piece.file + piece.size;
    }
    const std::uint32_t from = item.file;
    if (kind == RangeKind::Ptr16 || kind == RangeKind::Ptr32 || kind == RangeKind::Words)
        elementPieces(from, to, *first.range);
    else
        dataPiece(from, to, kind, first.range ? first.range->start : CpuAddress{});
    return next;
}

std::size_t Writer::run() {
    std::size_t count = 0;
    for (doc_.rewind(); doc_.next();) count += chunk();
    return count;
}

std::size_t Writer::chunk() {
    std::size_t count = 0;
    std::size_t k = 0;
    while (k < items_.size()) {
        const Item& item = items_[k];
        lineFile_ = item.file;
        switch (item.kind) {
        case ItemKind::Outside: {
            // Labels outside the ROM, where their names are defined.
            const Label& label = doc_.outsideLabel(item);
            defines_ = &label;
            line_ += comment_;
            line_ += label.name;
            line_ += " = ";
            appendAddress(line_, label.address);
            line_ += " (outside the ROM)";
            flushLine();
            break;
        }
        case ItemKind::Section: break;
        case ItemKind::Label: labelLines(doc_.labelItem(item)); break;
        case ItemKind::Marks: noteLines(doc_.marks(item)); break;
        case ItemKind::Alternate: alternateLine(doc_.alternateItem(item)); break;
        case ItemKind::Code:
            code(item);
            ++count;
            break;
        case ItemKind::Data:
            // The bytes of an instruction that starts before the range, as bytes.
            if (doc_.dataItem(item).codeTail && (doc_.dataItem(item).cuts & CutRun)) {
                line_ += comment_;
                line_ += "the range starts inside an instruction: its last bytes";
                flushLine();
            }
            k = data(k);
            continue;
        }
        ++k;
    }
    return count;
}

}  // namespace

void appendDataBytes(std::string& line, const std::uint8_t* bytes, std::size_t count, bool att) {
    // Written with room to spare, then cut to the line's length.
    const std::size_t start = line.size();
    line.resize(start + std::max<std::size_t>(6 * count + 6, blankRun) + 3 + count);
    const char* end = dataBytesText(line.data() + start, bytes, count, att);
    line.resize(static_cast<std::size_t>(end - line.data()));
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

std::size_t writeTracedListing(ListingWriter& listing, Document& document, const TracedListingOptions& options) {
    Writer writer(listing, document, options);
    return writer.run();
}

}  // namespace morvanto::output
