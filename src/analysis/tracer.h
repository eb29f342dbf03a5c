// The trace's engine, shared by the files that define its parts: the paths
// (trace.cpp) and the guesses, tables and the result (trace_proof.cpp).
#pragma once


#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "analysis/tables.h"
#include "analysis/values.h"
#include "morvanto/decoder.h"

#include "analysis/trace.h"

namespace morvanto::analysis::tracing {

// The callers in sorted runs without repeats, each counted once.
std::uint32_t countMerged(const CallerList::Run* runs, std::size_t runCount);

// Labels are keyed by file offset, or by this bit and the linear address
// outside the ROM (images are far smaller than 2 GiB).
inline constexpr std::uint32_t outsideKey = std::uint32_t{1} << 31;

inline std::string generatedName(LabelKind kind, CpuAddress address) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string name = kind == LabelKind::Sub ? "sub_" : kind == LabelKind::Loc ? "loc_" : "data_";
    for (const std::uint16_t part : {address.segment, address.offset}) {
        for (int shift = 12; shift >= 0; shift -= 4) name += hex[(part >> shift) & 15];
        name += '_';
    }
    name.pop_back();
    return name;
}

// "jmp ax", "call [cs:bx+0x1234]", "jmp far [es:di]": the indirect
// transfer as a path end's reason names it.
inline std::string transferText(const Instruction& insn) {
    static constexpr const char* names16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
    static constexpr const char* segments[6] = {"es", "cs", "ss", "ds", "fs", "gs"};
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = insn.flow.kind == FlowKind::Call ? "call " : "jmp ";
    if (insn.flow.far) text += "far ";
    const Operand& op = insn.operands[0];
    if (insn.operandCount == 0) {
        text.pop_back();
    } else if (op.kind == OperandKind::Register && op.reg.cls == RegisterClass::Gpr16) {
        text += names16[op.reg.number & 7];
    } else if (op.kind == OperandKind::Memory && op.mem.addressSize == 2) {
        const MemoryOperand& mem = op.mem;
        text += '[';
        if (mem.segmentOverride && mem.segment < 6) text.append(segments[mem.segment]).append(":");
        bool any = false;
        for (const Register& r : {mem.base, mem.index}) {
            if (r.cls != RegisterClass::Gpr16) continue;
            if (any) text += '+';
            text += names16[r.number & 7];
            any = true;
        }
        if (mem.displacementSize != 0 || !any) {
            std::uint32_t d = mem.displacement & 0xFFFF;
            const bool negative = any && mem.displacementSize == 1 && d >= 0x8000;
            if (negative) d = 0x10000 - d;
            if (any) text += negative ? '-' : '+';
            std::string number;
            do {
                number.insert(number.begin(), digits[d & 15]);
                d >>= 4;
            } while (d != 0);
            text += "0x" + number;
        }
        text += ']';
    } else {
        text += "...";
    }
    return text;
}

inline std::string where(const LabelEntry& entry) { return entry.file + ":" + std::to_string(entry.line) + ": "; }

struct OutsideLabel {
    LabelKind kind = LabelKind::None;
    CpuAddress address;
};

// A byte as two hex digits.
inline std::string hex2(unsigned v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string{digits[(v >> 4) & 15], digits[v & 15]};
}

class Tracer {
public:
    Tracer(const TraceInput& in, TraceResult& out)
        : in_(in), out_(out), map_(*in.mapping), decoder_(in.cpu) {}

    std::optional<std::string> run();

private:
    struct Item {
        CpuAddress address;
        CpuAddress pathStart;
        std::uint32_t banks : 24;  // written by the path that led here: index into banks_
        std::uint32_t sinceUndefined : 8 = 0xFF;  // instructions since an undefined encoding (0xFF: none)
    };
    static_assert(sizeof(Item) == 12, "the work list of a dense image stays small");
    static constexpr std::uint8_t undefinedSpacing = 4;

    // A ROM range copied to RAM (rep movsb / rep movsw with known ds:si,
    // es:di and cx) that a path then jumps or calls into: the copy's bytes
    // are traced where they run, at the RAM address, as a guess.
    struct Copy {
        std::uint32_t dest = 0;    // linear, in RAM
        std::uint32_t file = 0;    // of the first byte copied
        std::uint32_t length = 0;
        CpuAddress destAddress;    // es:di
        CpuAddress source;         // ds:si
        CpuAddress at;             // the rep movs
        bool words = false;
        bool contains(std::uint32_t linear) const { return linear - dest < length; }
    };
    std::vector<Copy> copies_;
    int activeCopy_ = -1;  // the copy whose code a guess traces (its bytes have RAM addresses)
    std::vector<int> provedCopies_;  // copies whose code proved itself (their labels name RAM addresses)
    // Where the CPU finds a byte: the ROM mapping, or the copy being traced.
    std::optional<RomMapping::Place> locate(std::uint32_t linear, const BankWrites& banks) const {
        auto place = map_.locateWith(linear, banks);
        if (place || activeCopy_ < 0) return place;
        const Copy& c = copies_[static_cast<std::size_t>(activeCopy_)];
        if (!c.contains(linear)) return place;
        return RomMapping::Place{c.file + (linear - c.dest), c.length - (linear - c.dest)};
    }
    // The copy a path made (`copy`, an index of copies_) that holds `target`.
    int copyHolding(int copy, CpuAddress target, const BankWrites& banks) const {
        if (copy < 0 || !copies_[static_cast<std::size_t>(copy)].contains(target.linear())) return -1;
        if (map_.locateWith(target.linear(), banks)) return -1;
        return copy;
    }
    void recordCopy(const Instruction& insn, const Values& values, CpuAddress here, const BankWrites& banks,
                    int& pathCopy);

    // A mapping that points past the image is treated as no ROM at all.
    std::optional<std::uint32_t> fileOf(CpuAddress a, const BankWrites& banks = {}) const {
        const auto place = locate(a.linear(), banks);
        if (!place || place->fileOffset >= in_.romSize) return std::nullopt;
        return place->fileOffset;
    }
    // The bytes from `at` (file offset `file`, `run` of them known to follow
    // each other) that the CPU fetches from one piece of the image, up to the
    // longest instruction: a window edge may be followed by the next bytes of
    // the image; the end of the segment never is (the offset wraps to 0).
    std::size_t contiguousBytes(CpuAddress at, std::uint32_t file, std::uint32_t run, const BankWrites& banks) const {
        constexpr std::size_t enough = 16;
        const std::size_t size = in_.romSize;
        std::size_t count = std::min<std::size_t>({size - file, run, 0x10000u - std::size_t{at.offset}});
        while (count < enough && at.offset + count <= 0xFFFF) {
            const auto next =
                locate(CpuAddress{at.segment, static_cast<std::uint16_t>(at.offset + count)}.linear(), banks);
            if (!next || next->fileOffset != file + count || next->run == 0) break;
            count += std::min<std::size_t>({size - next->fileOffset, next->run, 0x10000u - (at.offset + count)});
        }
        return count;
    }
    // Returns the label's key: its file offset, or outsideKey | linear.
    std::uint32_t addLabel(CpuAddress target, LabelKind kind, const CpuAddress* caller, const BankWrites& banks = {});
    // The first address a byte was reached at. Reached through a switched
    // bank, at an address that shows another byte with the run's bank
    // registers, it is named by the address the mapping shows it at.
    void reached(std::uint32_t file, CpuAddress address, const BankWrites& banks = {}) {
        addFlags(file, HasAddress);
        if (banks.count != 0 && fileOf(address) != file) return;
        const CpuAddress shown = map_.cpuAddress(file);
        if (!(shown == address)) out_.elsewhere.emplace_back(file, address);
    }
    void push(CpuAddress target, LabelKind kind, const CpuAddress* caller, const BankWrites& banks = {},
              bool direct = false) {
        const std::uint32_t key = addLabel(target, kind, caller, banks);
        if (!direct && !(key & outsideKey)) out_.otherStarts.push_back(key);
        work_.push_back({target, target, bankState(banks)});
    }

    // Every change of a byte's flags goes through here: a guess traced
    // tentatively keeps the old values to put them back when it fails.
    void setFlags(std::uint32_t file, std::uint8_t value) {
        std::uint8_t& flags = out_.flags[file];
        if (flags == value) return;
        if (tentative_) flagLog_.emplace_back(file, flags);
        flags = value;
    }
    void addFlags(std::uint32_t file, std::uint8_t bits) {
        setFlags(file, static_cast<std::uint8_t>(out_.flags[file] | bits));
    }

public:
    // An entry point found by a heuristic (a vector table store, a pushed
    // code address, a table, a jump at the start of the image): traced
    // tentatively once the sure paths are done, and kept only when the whole
    // of what it reaches proves itself. A guessed path that meets an
    // undefined encoding, runs into data declared by a label file or named
    // as data by the trace, overlaps traced code out of step, runs into
    // erased bytes or out of the ROM is dropped whole: no byte of it is
    // listed, none of its labels, callers or further guesses are kept.
    // `how` becomes the entry's Label::how (when the guess gives it its
    // label), `name` replaces its generated name (when unique). `then` is
    // told whether the guess proved itself (a table followed entry by entry
    // stops at the first that does not); it may queue further guesses.
    struct Guess {
        CpuAddress entry;
        LabelKind kind = LabelKind::Loc;
        std::string how;
        std::string name;
        std::optional<CpuAddress> caller;      // a call that reaches the entry
        BankWrites banks;
        std::function<void(bool proved)> then;
        // The rest of a path after an undefined encoding the V30MZ runs: an
        // undefined encoding in it is a second sign of data only when it
        // comes within a few instructions of the one before.
        bool afterUndefined = false;
        std::optional<SuspectPath> suspectWhenDropped;  // the sure path it continues ends there
        std::optional<std::uint32_t> suspectStart;      // the file offset of that path's start
        int vector = -1;          // a handler stored into the vector table: named when the guess is tried
        CpuAddress setAt;
        // The indirect transfer whose target this is (file offset): once
        // the guess proves itself, no path ends there for want of a target.
        std::optional<std::uint32_t> site;
        int copy = -1;  // the entry lies in this copy (copies_): traced at its RAM addresses
        std::optional<std::uint32_t> transfer;  // an entry of a table: the jump or call through it
    };
    void guess(Guess g) { guesses_.push_back(std::move(g)); }
    void startOf(const Guess& g, std::uint32_t file);
    void guessCode(CpuAddress entry, LabelKind kind, std::string how, const BankWrites& banks,
                   std::optional<std::uint32_t> site = std::nullopt) {
        Guess g;
        g.entry = entry;
        g.kind = kind;
        g.how = std::move(how);
        g.banks = banks;
        g.site = site;
        guess(std::move(g));
    }

private:
    // Works the queue of guesses (first in, first out) to its end.
    void proveGuesses();
    bool prove(Guess& g);
    void fail() {
        failed_ = true;
        work_.clear();
    }
    // A run of erased bytes (0xFF or 0x00, as an erased or blank chip
    // reads) where an instruction would start: filler, not an instruction
    // stream.
    bool erased(std::uint32_t file) const {
        constexpr std::uint32_t run = 4;
        if (file + run > in_.romSize) return false;
        const std::uint8_t b = in_.rom[file];
        if (b != 0xFF && b != 0x00) return false;
        for (std::uint32_t k = 1; k < run; ++k)
            if (in_.rom[file + k] != b) return false;
        return true;
    }
    void bankWrite(const Instruction& insn, const Values& values, BankWrites& banks) const;
    // The work list holds an index: most paths share the first state (no
    // writes), and a list of a million entries stays small.
    std::uint32_t bankState(const BankWrites& banks) {
        if (banks.count == 0) return 0;
        std::array<std::uint8_t, 1 + 3 * BankWrites::capacity> key{};
        key[0] = banks.count;
        for (int k = 0; k < banks.count; ++k) {
            key[1 + 3 * k] = static_cast<std::uint8_t>(banks.port[k]);
            key[2 + 3 * k] = static_cast<std::uint8_t>(banks.port[k] >> 8);
            key[3 + 3 * k] = banks.value[k];
        }
        if (banks_.size() >= (std::uint32_t{1} << 24)) return 0;  // beyond any program: the run's banks
        const auto [it, fresh] = bankIndex_.emplace(key, static_cast<std::uint32_t>(banks_.size()));
        if (fresh) banks_.push_back(banks);
        return it->second;
    }
    bool notCode(std::uint32_t file) const { return !notCode_.empty() && notCode_[file]; }
    // Why a path ends at a byte of a declared range.
    const char* dataReason(std::uint32_t file) const {
        const auto it = std::upper_bound(out_.ranges.begin(), out_.ranges.end(), file,
                                         [](std::uint32_t f, const DeclaredRange& r) { return f < r.first; });
        if (it != out_.ranges.begin() && (it - 1)->last >= file && (it - 1)->found)
            return "runs into a table the trace found";
        return "runs into data declared by a label file";
    }
    void follow(const Item& item);
    // A jump or call the path cannot follow: an indirect one (unless it
    // reads a table a label file declares), or one to a place outside the
    // ROM. Its path end is kept unless something finds its target
    // (resolved_: a table, a code address held as a value).
    void unfollowed(const Instruction& insn, std::uint32_t file, CpuAddress here, std::optional<CpuAddress> target,
                    const BankWrites& banks);
    std::vector<std::uint32_t> resolved_;
    void entryBound(const Instruction& insn, CpuAddress target, CpuAddress here, const BankWrites& banks,
                    const PathHistory& history);
    void drain() {
        while (!work_.empty() && !failed_) {
            const Item item = work_.back();
            work_.pop_back();
            follow(item);
        }
    }
    // Found tables (analysis/tables.h): the uses met on the paths, and
    // their tables once the paths are done.
    struct FoundUse {
        TableUse use;
        CpuAddress at;  // the transfer, as the listing shows it
        std::uint32_t banks;
        std::uint32_t file = 0;  // of the transfer
    };
    void tableUse(const PathHistory& history, const Instruction& insn, std::uint32_t file, const BankWrites& banks,
                  const Values& values);
    // Bounds on a register where a path starts, set by the `cmp REG, N` /
    // `jb` or `jbe` that branched there (the first one the trace saw), and
    // the keys added, for a failed guess to take back.
    std::unordered_map<std::uint32_t, EntryBound> entryBounds_;
    std::vector<std::uint32_t> entryBoundLog_;
    static const EntryBound* entryBoundAt(const void* owner, std::uint32_t file) {
        const auto& bounds = static_cast<const Tracer*>(owner)->entryBounds_;
        const auto it = bounds.find(file);
        return it == bounds.end() ? nullptr : &it->second;
    }
    // The values the program loads into ds, over every path the trace kept:
    // one known value (for a table read through ds on a path that does not
    // know ds), or several / unknown ones.
    struct DsLoads {
        bool seen = false;
        bool many = false;
        std::uint16_t value = 0;
        CpuAddress at;  // the first load
    } dsLoads_;
    bool plausibleEntry(CpuAddress target, const BankWrites& banks, std::uint32_t tableFirst,
                        std::uint32_t tableLast) const;
    void followFoundTable(const FoundUse& found);
    // A found table followed entry by entry, each a guess.
    struct TableChain {
        FoundUse found;
        std::uint32_t first = 0;     // file offset of entry 0
        std::uint32_t limit = 0;     // entries it may have
        std::uint32_t end = 0;       // the file offset it may not reach (a declared range)
        std::uint32_t accepted = 0;  // entries proved so far
    };
    static constexpr std::uint32_t maxScannedEntries = 256;
    CpuAddress foundEntry(const TableUse& use, std::uint32_t file) const;
    void nextTableEntry(const std::shared_ptr<TableChain>& chain);
    void finishTable(const TableChain& chain);
    std::vector<FoundUse> foundUses_;
    std::unordered_map<std::uint32_t, const std::string*> rangeComments_;  // pointer ranges of label files, by first byte
    CpuAddress tableEntry(const DeclaredRange& range, std::uint32_t file) const;
    void followTable(const DeclaredRange& range);
    void nameCalledTables();
    std::optional<std::string> declare();
    void finish();

    const TraceInput& in_;
    TraceResult& out_;
    const RomMapping& map_;
    const Decoder decoder_;
    std::vector<Item> work_;
    std::vector<std::pair<std::uint32_t, CpuAddress>> calls_;  // target key, caller
    std::map<std::uint32_t, OutsideLabel> outside_;
    std::unordered_map<std::uint32_t, const LabelEntry*> userNames_;
    std::vector<const LabelEntry*> codeEntries_;
    std::vector<std::pair<DeclaredRange, const LabelEntry*>> codeRanges_;
    std::vector<std::uint32_t> suspectStarts_;
    std::vector<bool> notCode_;  // per ROM byte, when a label file marks any notcode
    std::unordered_map<std::uint32_t, std::string> hows_;  // label key: how it was found (the first said)
    std::vector<std::pair<std::uint32_t, CpuAddress>> tableCalls_;  // table byte read, the call
    // The calls that read a table, once per table (in front of every other
    // caller in TraceResult::callers), and the labels of its entries: a table
    // of n entries read by m calls keeps n + m records, not n * m.
    std::vector<CpuAddress> tableCallers_;
    std::vector<std::pair<std::size_t, std::size_t>> tableBlocks_;  // first, count in tableCallers_
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tableEntries_;  // label key, block
    std::vector<BankWrites> banks_{BankWrites{}};
    // Guesses and what a tentative trace changed.
    std::deque<Guess> guesses_;
    bool tentative_ = false;
    bool failed_ = false;
    bool tolerateUndefined_ = false;   // the guess continues a path after an undefined encoding
    std::vector<std::pair<std::uint32_t, std::uint8_t>> flagLog_;  // file offset, flags before
    std::vector<std::pair<std::uint32_t, std::optional<OutsideLabel>>> outsideLog_;
    std::unordered_map<std::uint32_t, std::string> foundNames_;
    int vectorBase_ = -1;  // the value written to the port that sets the base of the hardware vectors
    // Stores into the interrupt vector table along a path: the offset and
    // segment words written so far, by vector.
    struct VectorHalves {
        struct Entry {
            std::uint8_t vector = 0;
            bool offsetKnown = false, segmentKnown = false;
            std::uint16_t offset = 0, segment = 0;
            CpuAddress at;
        };
        Entry entries[4];
        int count = 0;
    };
    void vectorStore(const Instruction& insn, const Values& values, CpuAddress here, VectorHalves& halves,
                     const BankWrites& banks);
    void codeValues(const Instruction& insn, const Values& values, CpuAddress here, std::uint32_t file,
                    const BankWrites& banks);
    void probeCallee(CpuAddress callee, const Values& caller, CpuAddress callAt, const BankWrites& banks);  // label key: the name a guess gave it
    std::map<std::array<std::uint8_t, 1 + 3 * BankWrites::capacity>, std::uint32_t> bankIndex_;
};
}  // namespace morvanto::analysis::tracing
