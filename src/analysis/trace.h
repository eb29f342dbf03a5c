// The trace: which bytes of a ROM the program executes, followed from its
// entry points the way the CPU would, and the labels, callers and tables
// found on the way. The result is plain data, independent of how it is
// written out (the traced listing, label files, other output formats).
//
// A path is followed through fall-through, near jumps, calls and
// conditional branches within its segment, and far jumps and calls with an
// immediate SEG:OFF mapped through the ROM mapping; a target outside the ROM
// (RAM, SRAM) gets a label but is not followed. It goes on after hlt (an
// interrupt wakes the CPU, which runs the next instruction: the frame's
// work), unless what follows is erased bytes or an encoding the CPU cannot
// run, and from offset FFFF to offset 0000 of its segment. A path ends at a
// return, an interrupt return, an indirect jump, code traced before, or,
// marked suspect, at an undefined encoding (the V30MZ runs it: there the
// rest of the path is a guess, see below), an instruction the CPU would
// fetch from two places (it crosses the end of its segment or the edge of a
// ROM window into another bank), a fall out of the ROM, bytes a label file
// declares as data, or a run of erased bytes (four of 0xFF or of 0x00).
//
// Entry points found by a heuristic rather than a branch (a far jump at
// offset 0x00 or 0x10 of the image, ...) are guesses: traced after the sure
// paths, and kept only when everything they reach proves itself (no
// undefined encoding, no data, no code out of step, no erased bytes, nothing
// outside the ROM); a guess that fails leaves no byte listed. Its label says
// how it was found (Label::how).
// RAM copies: rep movsb / rep movsw with ds:si in the ROM, es:di outside
// it and cx known (the value tracker) copy ROM bytes to RAM; a jump or call
// of the same path into the copy is a guess traced at the RAM addresses:
// its bytes are listed as code at their file offsets, addressed (and
// named, NAME_copy) where they run, the label's how saying both addresses.
// Bank switching: a constant written with out to a port the mapping calls a
// bank register (mov al, 3 / out 0xC2, al) changes the mapping for the rest
// of the path and every path it leads to (calls are assumed to leave the
// banks alone); a value the trace does not know restores the run's register.
// Calls are assumed to return. Every instruction start is decoded once, so
// the trace ends; the work list is a stack worked in a fixed order, so the
// result depends only on the input.
//
// When a path reaches the middle of an instruction already traced (or an
// instruction of it would overlap one), the instruction traced first stays
// the listed one; the other decode is kept as an alternate, and its targets
// are followed like any others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/address.h"
#include "analysis/label_file.h"
#include "morvanto/instruction.h"

namespace morvanto::analysis {

// Per-byte classification (TraceResult::flags).
enum ByteFlag : std::uint8_t {
    CodeStart = 0x01,       // first byte of a listed instruction
    CodeBody = 0x02,        // later byte of a listed instruction
    CodeMask = 0x03,
    DeclaredData = 0x04,    // inside a data range of a label file
    LabelShift = 3,         // bits 3-4: the LabelKind of a label at this byte
    LabelMask = 0x18,
    AlternateStart = 0x20,  // an alternate decode starts here
    Undefined = 0x40,       // a listed instruction with an undefined encoding
    HasAddress = 0x80,      // the trace reached this byte (TraceResult::addressOf)
};

// The first byte in [from, to) whose flags have a bit of `mask`, or `to`
// (flags holds at least `to` bytes): eight bytes tested at a time.
inline std::uint32_t firstFlagged(const std::uint8_t* flags, std::uint32_t from, std::uint32_t to, std::uint8_t mask) {
    const std::uint64_t bits = std::uint64_t{mask} * 0x0101010101010101ull;
    std::uint32_t k = from;
    for (; k < to && to - k >= 8; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, flags + k, 8);
        if (word & bits) break;
    }
    while (k < to && !(flags[k] & mask)) ++k;
    return k;
}

// In the order of precedence: a called place is a subroutine even when it
// is also jumped to.
enum class LabelKind : std::uint8_t { None = 0, Data = 1, Loc = 2, Sub = 3 };

// A text most labels leave empty (Label::how): one pointer, 8 bytes where a
// std::string takes 32, the text on the heap when there is one. Reads as a
// std::string_view; an empty text assigned keeps nothing.
class RareText {
public:
    RareText() = default;
    RareText(std::string text) { *this = std::move(text); }
    RareText(const char* text) { *this = std::string(text); }
    RareText(const RareText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
    RareText(RareText&&) noexcept = default;
    RareText& operator=(const RareText& other) {
        if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        return *this;
    }
    RareText& operator=(RareText&&) noexcept = default;
    RareText& operator=(std::string text) {
        text_ = text.empty() ? nullptr : std::make_unique<std::string>(std::move(text));
        return *this;
    }
    RareText& operator=(const char* text) { return *this = std::string(text); }

    bool empty() const { return text_ == nullptr; }
    std::size_t size() const { return text_ ? text_->size() : 0; }
    std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
    operator std::string_view() const { return view(); }
    friend bool operator==(const RareText& a, std::string_view b) { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const RareText& text) { return out << text.view(); }

private:
    std::unique_ptr<std::string> text_;
};

// Callers in address order (segment, then offset).
inline bool callerBefore(CpuAddress a, CpuAddress b) {
    return a.segment != b.segment ? a.segment < b.segment : a.offset < b.offset;
}

// The call instructions that reach a label, by address, each once. Most
// labels have one run of them in TraceResult::callers: their direct calls,
// or the calls that read the one table they are an entry of. A place that
// several tables reach (or tables and direct calls) keeps the runs and
// merges them when read, so that n places in the same m tables read by c
// calls each cost n * m + m * c records, not n * m * c.
class CallerList {
public:
    using Run = std::span<const CpuAddress>;

    CallerList() = default;
    explicit CallerList(Run run) : data_(run.data()), size_(static_cast<std::uint32_t>(run.size())) {}
    // `runs` (each sorted, without repeats) hold `size` callers between them.
    CallerList(const Run* runs, std::uint32_t runCount, std::uint32_t size)
        : data_(runs), size_(size), runs_(runCount) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The runs: one for a plain list.
    std::size_t runCount() const { return runs_ == 0 ? (size_ != 0) : runs_; }
    Run run(std::size_t k) const {
        return runs_ == 0 ? Run(static_cast<const CpuAddress*>(data_), size_) : static_cast<const Run*>(data_)[k];
    }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = CpuAddress;
        using difference_type = std::ptrdiff_t;
        using pointer = const CpuAddress*;
        using reference = CpuAddress;
        iterator() = default;
        iterator(const CallerList& list, bool end);
        CpuAddress operator*() const { return current_; }
        iterator& operator++();
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const { return left_ == other.left_; }

    private:
        void take();
        const CallerList* list_ = nullptr;
        std::vector<std::uint32_t> at_;  // position in each run (merged lists)
        std::size_t left_ = 0;           // callers not yet passed
        CpuAddress current_;
    };
    iterator begin() const { return iterator(*this, false); }
    iterator end() const { return iterator(*this, true); }
    // The k-th caller (k steps through a merged list).
    CpuAddress operator[](std::size_t k) const;
    CpuAddress front() const { return (*this)[0]; }
    CpuAddress back() const {
        CpuAddress last = run(0).back();
        for (std::size_t k = 1; k < runCount(); ++k)
            if (!run(k).empty() && callerBefore(last, run(k).back())) last = run(k).back();
        return last;
    }

private:
    const void* data_ = nullptr;  // CpuAddress[size_] (runs_ == 0), or Run[runs_]
    std::uint32_t size_ = 0;
    std::uint32_t runs_ = 0;
};

struct Label {
    std::uint32_t fileOffset = 0;    // inRom
    std::uint32_t linear = 0;        // outside the ROM: the linear address
    CpuAddress address;              // as a label file writes it
    LabelKind kind = LabelKind::None;
    bool inRom = true;
    bool user = false;               // named by a label file
    bool suspect = false;            // a path starting here reaches an undefined encoding
    std::string name;                // the user's, or sub_/loc_/data_ SEG_OFF, or a found name (irq_vblank)
    std::string_view comment;        // from the label file (TraceInput::labelEntries)
    CallerList callers;              // call instructions reaching it, by address (in TraceResult::callers)
    // How the trace found this place when it is neither a direct branch or
    // call target nor a label-file entry ("entry 3 of the table at
    // F000:0762, used at F000:0143"); empty otherwise.
    RareText how;
};

// A decode that starts inside (or overlaps) a listed instruction.
struct AlternateDecode {
    std::uint32_t fileOffset = 0;
    CpuAddress address;
    std::uint32_t length = 0;
};

// A range declared by a label file, or a table the trace found (found:
// how it found it and its bound), in file offsets (both ends included).
struct DeclaredRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    CpuAddress start;
    RangeKind kind = RangeKind::None;
    bool found = false;
    std::string how;
};

// The piece of data that starts at file offset `at`: the declared range it
// lies in (nullptr for bytes no range declares) and where the piece ends (the
// end of that range, or the start of the next one), at most `to`. `cursor`
// walks `ranges` forward: start it at 0 for a pass over the image in order.
struct DataPiece {
    const DeclaredRange* range = nullptr;
    std::uint32_t end = 0;
};
DataPiece dataPieceAt(const std::vector<DeclaredRange>& ranges, std::size_t& cursor, std::uint32_t at,
                      std::uint32_t to);

struct SuspectPath {
    CpuAddress start;        // where the path started
    CpuAddress at;           // the instruction that ends it
    std::uint32_t fileOffset = 0;  // of that instruction
    const char* reason = "";
};

// A path that ends at anything but a return, a jump to known code or the
// wait after hlt, and why ("jmp ax, target unknown").
struct PathEnd {
    std::uint32_t fileOffset = 0;  // of the instruction that ends it
    CpuAddress at;
    std::string reason;
};

struct TraceResult {
    TraceResult() = default;
    TraceResult(const TraceResult&) = delete;  // the labels point into it
    TraceResult& operator=(const TraceResult&) = delete;
    TraceResult(TraceResult&&) = default;
    TraceResult& operator=(TraceResult&&) = default;

    std::vector<std::uint8_t> flags;       // ByteFlag bits, one per ROM byte
    std::vector<Label> labels;             // ROM labels by file offset, then the others by linear address
    std::vector<CpuAddress> callers;       // of every label: a run per table read by calls, then label by label
    std::vector<CallerList::Run> callerRuns;  // of the labels whose callers are merged from several runs
    std::vector<AlternateDecode> alternates;  // by file offset
    std::vector<DeclaredRange> ranges;     // by file offset
    std::vector<SuspectPath> suspects;     // in trace order
    std::vector<PathEnd> pathEnds;         // by file offset
    std::size_t instructionCount = 0;      // listed instructions

    bool isCode(std::uint32_t file) const { return (flags[file] & CodeMask) != 0; }
    // The CS:IP at which the trace first reached a byte with HasAddress (an
    // instruction start, a label); for other bytes, where the mapping shows it.
    CpuAddress addressOf(std::uint32_t file) const;
    // The label at a ROM byte, or at a linear address outside the ROM.
    // With `hint` (an index into labels, any value at first): the search
    // starts there and leaves it where the label is, for lookups near each
    // other (a walk through the image in file order).
    const Label* labelAtFile(std::uint32_t file, std::size_t* hint = nullptr) const;
    const Label* labelAtLinear(std::uint32_t linear, const RomMapping& mapping, std::size_t* hint = nullptr) const;
    // The label of the branch target at `linear` of the instruction at file
    // offset `instruction`: where the path switched banks before it, the
    // label of the byte the switched banks lead to.
    const Label* labelOfTarget(std::uint32_t instruction, std::uint32_t linear, const RomMapping& mapping,
                               std::size_t* hint = nullptr) const;

    // The bytes reached at another address than the one the mapping shows
    // them at (another segment, a switched bank), by file offset: most
    // programs have none, so the address of every byte is not kept.
    std::vector<std::pair<std::uint32_t, CpuAddress>> elsewhere;
    const RomMapping* mapping = nullptr;
    // Branches, jumps and calls made after the path switched banks to a
    // place the run's bank registers do not show there: the file offset of
    // the instruction and of its target (or switchedOutside | the linear
    // address, where the switched banks show no ROM byte), by instruction.
    static constexpr std::uint32_t switchedOutside = std::uint32_t{1} << 31;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> switchedTargets;
    // File offsets where a path started other than as the target of a
    // direct jump, call or branch: entries, label-file code, tables, guesses
    // (in any order, with repeats; a failed guess may leave one behind).
    std::vector<std::uint32_t> otherStarts;
    // Entries of tables the trace found and the instruction that jumps or
    // calls through the table (file offsets: entry, transfer).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tableStarts;
};

// How interrupts are named: the I/O port that sets the base of the hardware
// vectors, and the short names of the hardware interrupts by index
// (irq_vblank is the label of a handler of index 6 where the base is known).
struct InterruptNaming {
    std::uint16_t basePort = 0;
    int count = 0;                         // hardware interrupts from the base
    const char* (*shortName)(std::uint8_t index) = nullptr;  // "vblank"
};

struct TraceInput {
    const std::uint8_t* rom = nullptr;
    std::size_t romSize = 0;
    const RomMapping* mapping = nullptr;
    CpuMode cpu = CpuMode::X86;
    std::vector<CpuAddress> entries;           // the reset entry, --at
    const std::vector<LabelEntry>* labelEntries = nullptr;  // must outlive the result (its comments)
    const InterruptNaming* interrupts = nullptr;           // nothing: handlers are named int_NN
};

// Traces the ROM. Fails with "FILE:LINE: what is wrong" for a label-file
// range that does not lie in the ROM or overlaps another one.
std::optional<std::string> trace(const TraceInput& input, TraceResult& result);

}  // namespace morvanto::analysis
