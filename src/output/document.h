// The document of a traced ROM: what the traced outputs (listing, NASM
// source, HTML, JSON) show of a range of the image, in the order they show
// it, built once from the trace result and the label files. It holds what
// there is to show — labels with their callers and how they were found,
// instructions with the names their operands resolve to and their comments,
// pieces of data with their kind, other decodes, suspect paths, the footer's
// fields, the 64 KiB banks — and nothing about how an output lays it out:
// each renderer chooses its lines, its syntax and which of the boundaries
// below it keeps.
//
// The items come in file order. Before the bytes at a file offset come, in
// this order: the start of a bank (Section), the labels of those bytes
// (Label: for an instruction, the labels of each of its bytes, `inside`
// bytes into it) or the suspect-path notes of a byte without label
// (Marks), the other decodes that start there (Alternate), the suspect
// paths that end at data there (Marks), then the instruction (Code) or the
// data (Data).
//
// The items come in chunks, so that a 4 MiB image needs no more memory than
// a part of it: a chunk ends only before an instruction (before its bank,
// labels and other decodes), so no piece of data and no label's line spans
// two chunks. Renderers take them in turn:
//
//   for (document.rewind(); document.next();)
//       for (const Item& item : document.items()) ...
//
// Data is cut into pieces at every boundary an output may keep (Cut bits):
// a label, an other decode, a declared or found range, the end of a suspect
// path, a footer field, a bank, the footer. An output merges the pieces
// whose boundaries it does not keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/address.h"
#include "analysis/symbols.h"
#include "analysis/trace.h"
#include "morvanto/decoder.h"
#include "morvanto/instruction.h"

namespace morvanto::output {

using analysis::CpuAddress;
using analysis::Label;
using analysis::RangeKind;

// A field of the WonderSwan footer, from the start of the footer.
struct FooterFieldInfo {
    std::uint32_t offset = 0;
    std::uint8_t size = 0;
    std::string meaning;  // "reset jump (jmp far F000:0000)", ...
};

struct DocumentOptions {
    CpuMode cpu = CpuMode::X86;
    std::uint32_t first = 0;    // file offsets of the range, end exclusive
    std::uint32_t end = 0;
    std::uint64_t padding = 0;  // bytes in front of the image up to the ROM's power of two (banks)
    bool annotate = false;      // port and interrupt names on code lines
    // The footer's fields (empty: the image has no footer to show).
    std::vector<FooterFieldInfo> footer;
    // Immediates and displacements that are addresses (none when null).
    const analysis::SymbolResult* symbols = nullptr;
};

enum class ItemKind : std::uint8_t {
    Outside,    // a label outside the ROM (label)
    Section,    // a 64 KiB bank of the image starts (bank)
    Label,      // a label (label, inside, notes: the suspect paths before its line)
    Marks,      // suspect-path notes at a byte without label, or where a path ends in data
    Alternate,  // another decode that starts here (alternate)
    Code,       // an instruction (code)
    Data,       // a piece of data (data)
};

// Why a piece of data starts where it starts.
enum Cut : std::uint16_t {
    CutRun = 0x001,        // after code, or at the start of the range
    CutLabel = 0x002,
    CutAlternate = 0x004,
    CutRange = 0x008,      // a declared or found range starts or ends
    CutSuspectEnd = 0x010, // a suspect path ends at this byte
    CutField = 0x020,      // a footer field starts or the last one ends
    CutBank = 0x040,
    CutFooter = 0x080,     // the footer starts, written as its fields (NASM source)
    CutTail = 0x100,       // after the bytes of an instruction that starts before the range
    CutFieldEnd = 0x200,   // a footer field ends
};

// A comment about a suspect path (TraceResult::suspects[path]).
struct SuspectNote {
    enum class Kind : std::uint8_t {
        Starts,  // "suspect path from here to SEG:OFF: reason"
        On,      // a label on the path: "on the suspect path from X to SEG:OFF: reason"
        Ends,    // "suspect path from X ends here: reason" (alone: "suspect path: reason")
    };
    Kind kind = Kind::Starts;
    std::uint32_t path = 0;
};

struct NoteSpan {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

struct LabelItem {
    const Label* label = nullptr;
    std::uint32_t inside = 0;  // bytes into the instruction that follows
    NoteSpan notes;            // Starts / On, written before the label's line
};

struct CodeItem {
    CpuAddress address;        // where the trace reached it
    std::uint32_t length = 0;
    NoteSpan dataNames;        // labels of data read through cs (Document::names)
    std::uint32_t annotation = 0;  // Document::texts index + 1 of the port/interrupt comment (0: none)
    NoteSpan pathEnds;         // why paths end here, when not at a return or known code (Document::pathEnds)
    NoteSpan ends;             // the suspect paths that end here (Ends notes)
};

struct AlternateItem {
    const analysis::AlternateDecode* decode = nullptr;
    NoteSpan ends;             // the suspect paths that end at its start (Ends notes)
};

struct DataItem {
    const analysis::DeclaredRange* range = nullptr;  // nullptr: bytes no range declares
    RangeKind kind = RangeKind::Bytes;
    std::uint16_t cuts = 0;
    std::int16_t field = -1;   // the footer field that starts here
    bool codeTail = false;     // bytes of an instruction that starts before the range
};

struct Item {
    ItemKind kind = ItemKind::Data;
    std::uint32_t file = 0;    // file offset of the bytes
    std::uint32_t size = 0;    // Code, Data: byte count
    std::uint32_t index = 0;   // into the items of its kind, the labels (Outside) or the bank (Section)
};

// What the map of the ROM shows each byte as.
enum class MapKind : std::uint8_t {
    NotReached,  // no path reached it and no label file declares it
    Code,        // a listed instruction
    Data,        // a declared or found range of bytes or words
    Text,
    Fill,        // a fill range, or 16 or more equal bytes no path reached
    Pointers,    // a table of near or far pointers
    Suspect,     // an instruction on a suspect path
};
inline constexpr int mapKindCount = 7;
const char* mapKindName(MapKind kind);  // "code", "not reached", ...

// Bytes of one kind that follow each other.
struct MapRegion {
    std::uint32_t first = 0;  // file offset
    std::uint32_t size = 0;
    MapKind kind = MapKind::NotReached;
};

// Whether no two of bytes[0..8] side by side are equal (reads 9 bytes): a
// run of two or more equal bytes cannot start at bytes[0..7]. Eight pairs
// compared at once.
inline bool neighboursDiffer(const std::uint8_t* bytes) {
    std::uint64_t a, b;
    std::memcpy(&a, bytes, 8);
    std::memcpy(&b, bytes + 1, 8);
    const std::uint64_t x = a ^ b;  // a zero byte where two neighbours are equal
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    return ((x - ones) & ~x & (0x80 * ones)) == 0;
}

class Walker;

class Document {
public:
    Document(const std::uint8_t* rom, std::size_t romSize, const analysis::TraceResult& trace,
             const analysis::RomMapping& mapping, DocumentOptions options);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Starts again from the first item.
    void rewind();
    // The next chunk of items: false when there are no more. The items of
    // the chunk before are gone.
    bool next();
    // The items of the current chunk.
    const std::vector<Item>& items() const { return items_; }
    const LabelItem& labelItem(const Item& item) const { return labelItems_[item.index]; }
    const CodeItem& codeItem(const Item& item) const { return codeItems_[item.index]; }
    const DataItem& dataItem(const Item& item) const { return dataItems_[item.index]; }
    const AlternateItem& alternateItem(const Item& item) const { return alternateItems_[item.index]; }
    const Label& outsideLabel(const Item& item) const { return trace_.labels[item.index]; }
    std::uint64_t bank(const Item& item) const { return item.index; }
    NoteSpan marks(const Item& item) const { return markSpans_[item.index]; }

    const SuspectNote* notes(NoteSpan span) const { return notes_.data() + span.first; }
    const Label* const* names(NoteSpan span) const { return names_.data() + span.first; }
    const analysis::PathEnd* const* pathEnds(NoteSpan span) const { return pathEnds_.data() + span.first; }
    std::string_view text(std::uint32_t ref) const { return ref == 0 ? std::string_view{} : texts_[ref - 1]; }
    const analysis::SuspectPath& suspect(std::uint32_t path) const { return trace_.suspects[path]; }
    // The label where a suspect path starts, or nullptr (it is then named by its address).
    const Label* pathStartLabel(const analysis::SuspectPath& path) const;

    // The instruction record of a code item (or of an alternate, or of the
    // bytes [file, file+size) decoded at `address`).
    void decode(const Item& code, Instruction& insn) const;
    void decodeAt(std::uint32_t file, std::uint32_t size, CpuAddress address, Instruction& insn) const;
    // The label a branch or far pointer of the instruction at `instruction`
    // leads to (through the bank switches of its path), or nullptr.
    const Label* targetLabel(std::uint32_t instruction, std::uint32_t linear) const {
        return trace_.labelOfTarget(instruction, linear, mapping_, &labelHint_);
    }
    const Label* labelAtLinear(std::uint32_t linear) const { return trace_.labelAtLinear(linear, mapping_, &labelHint_); }
    const Label* labelAtFile(std::uint32_t file) const { return trace_.labelAtFile(file, &labelHint_); }
    bool hasLabel(std::uint32_t file) const {
        return file < romSize_ && (trace_.flags[file] & analysis::LabelMask) != 0;
    }
    // A pointer element at `at` of a ptr16/ptr32 range: its offset, segment
    // and the label it points at (nullptr: none).
    struct Pointer {
        std::uint16_t offset = 0;
        std::uint16_t segment = 0;
        const Label* label = nullptr;
    };
    Pointer pointerAt(std::uint32_t at, RangeKind kind, CpuAddress rangeStart) const;

    const std::uint8_t* rom() const { return rom_; }
    std::size_t romSize() const { return romSize_; }
    const analysis::TraceResult& trace() const { return trace_; }
    const analysis::RomMapping& mapping() const { return mapping_; }
    const DocumentOptions& options() const { return options_; }
    CpuAddress addressOf(std::uint32_t file) const { return trace_.addressOf(file); }
    CpuAddress mappedAddress(std::uint32_t file) const { return mapping_.cpuAddress(file); }
    std::uint32_t first() const { return options_.first; }
    std::uint32_t end() const { return end_; }
    // Where the footer's fields start when it is written as its fields (no
    // code in it and the range ends with the image), or 0.
    bool footerAsFields() const { return footerHere_; }
    std::uint32_t footerStart() const { return footerStart_; }
    // The map of the range: its bytes by kind, in file order.
    std::vector<MapRegion> map() const;

    // The instructions of the chunks so far (after the last chunk: all).
    std::size_t instructionCount() const { return instructions_; }

private:
    friend class Walker;
    void clearChunk();

    const std::uint8_t* rom_;
    std::size_t romSize_;
    const analysis::TraceResult& trace_;
    const analysis::RomMapping& mapping_;
    DocumentOptions options_;
    Decoder decoder_;
    std::uint32_t end_ = 0;
    std::uint32_t footerStart_ = 0;
    bool footerHere_ = false;
    std::size_t instructions_ = 0;
    // Where the last label looked up is in the trace's labels: the walk
    // and the renderers look up labels near each other, in file order.
    mutable std::size_t labelHint_ = 0;

    std::vector<Item> items_;
    std::vector<LabelItem> labelItems_;
    std::vector<CodeItem> codeItems_;
    std::vector<DataItem> dataItems_;
    std::vector<AlternateItem> alternateItems_;
    std::vector<NoteSpan> markSpans_;
    std::vector<SuspectNote> notes_;
    std::vector<const Label*> names_;
    std::vector<const analysis::PathEnd*> pathEnds_;
    std::vector<std::string> texts_;
    std::unique_ptr<Walker> walker_;
};

}  // namespace morvanto::output
