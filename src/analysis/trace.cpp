#include "analysis/trace.h"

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

namespace morvanto::analysis {
namespace {
std::uint32_t countMerged(const CallerList::Run* runs, std::size_t runCount);
}  // namespace
}  // namespace morvanto::analysis

namespace morvanto::analysis {
namespace {

// Labels are keyed by file offset, or by this bit and the linear address
// outside the ROM (images are far smaller than 2 GiB).
constexpr std::uint32_t outsideKey = std::uint32_t{1} << 31;

std::string generatedName(LabelKind kind, CpuAddress address) {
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
std::string transferText(const Instruction& insn) {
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

std::string where(const LabelEntry& entry) { return entry.file + ":" + std::to_string(entry.line) + ": "; }

struct OutsideLabel {
    LabelKind kind = LabelKind::None;
    CpuAddress address;
};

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
    void push(CpuAddress target, LabelKind kind, const CpuAddress* caller, const BankWrites& banks = {}) {
        addLabel(target, kind, caller, banks);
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
    };
    void guess(Guess g) { guesses_.push_back(std::move(g)); }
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

std::uint32_t Tracer::addLabel(CpuAddress target, LabelKind kind, const CpuAddress* caller, const BankWrites& banks) {
    const auto file = fileOf(target, banks);
    std::uint32_t key;
    if (file) {
        const std::uint8_t flags = out_.flags[*file];
        const auto old = static_cast<std::uint8_t>((flags & LabelMask) >> LabelShift);
        if (static_cast<std::uint8_t>(kind) > old)
            setFlags(*file,
                     static_cast<std::uint8_t>((flags & ~LabelMask) | (static_cast<unsigned>(kind) << LabelShift)));
        if (!(flags & HasAddress)) reached(*file, target, banks);
        key = *file;
    } else {
        if (tentative_) {
            const auto it = outside_.find(target.linear());
            outsideLog_.emplace_back(target.linear(), it == outside_.end() ? std::nullopt
                                                                           : std::optional<OutsideLabel>(it->second));
        }
        OutsideLabel& label = outside_[target.linear()];
        if (label.kind == LabelKind::None) label.address = target;
        label.kind = std::max(label.kind, kind);
        key = outsideKey | target.linear();
    }
    if (caller != nullptr) calls_.emplace_back(key, *caller);
    return key;
}

// out to a bank port: the value the path wrote, when the value tracker
// knows it (a constant moved into al or ax, copied, popped, ...).
void Tracer::bankWrite(const Instruction& insn, const Values& values, BankWrites& banks) const {
    const unsigned op = insn.opcode;
    if (insn.status != DecodeStatus::Ok || !(op == 0xE6 || op == 0xE7 || op == 0xEE || op == 0xEF)) return;
    std::uint16_t port;
    if (op == 0xE6 || op == 0xE7) {
        port = static_cast<std::uint16_t>(insn.operands[0].imm.value & 0xFF);
    } else {
        if (!values.reg16(2, port)) {
            banks = {};  // a port the trace does not know may be any bank register
            return;
        }
    }
    const unsigned width = (op == 0xE7 || op == 0xEF) ? 2 : 1;
    for (unsigned k = 0; k < width; ++k) {
        const auto p = static_cast<std::uint16_t>(port + k);
        if (!map_.isBankPort(p)) continue;
        std::uint8_t value;
        if (values.reg8(k == 0 ? 0 : 4, value)) banks.set(p, value);
        else banks.forget(p);
    }
}


void Tracer::follow(const Item& item) {
    const BankWrites start = banks_[item.banks];
    BankWrites banks = start;
    PathHistory history;
    std::uint16_t ip = item.address.offset;
    const std::uint16_t cs = item.address.segment;
    const std::uint32_t size = static_cast<std::uint32_t>(in_.romSize);
    std::uint8_t sinceUndefined = static_cast<std::uint8_t>(item.sinceUndefined);
    Values values(cs);
    VectorHalves halves;
    Instruction insn;
    // A sure path ends marked suspect; a guess fails whole.
    auto suspect = [&](std::uint32_t file, const char* reason) {
        if (tentative_) {
            fail();
            return;
        }
        out_.suspects.push_back({item.pathStart, CpuAddress{cs, ip}, file, reason});
        const auto startFile = fileOf(item.pathStart, start);
        if (startFile) suspectStarts_.push_back(*startFile);
    };
    std::uint32_t lastFile = 0;
    bool afterHalt = false;
    int pathCopy = -1;  // the last ROM range this path copied to RAM (copies_)
    for (bool first = true;; first = false) {
        const CpuAddress here{cs, ip};
        const auto mapped = locate(here.linear(), banks);
        if (!mapped || mapped->fileOffset >= size || mapped->run == 0) {
            // A target outside the ROM is named, not followed; a path that
            // falls out of it (into RAM, SRAM or the padding) is suspect.
            if (!first && !afterHalt) suspect(lastFile, "runs out of the ROM");
            return;
        }
        const std::uint32_t file = mapped->fileOffset;
        lastFile = file;
        const std::uint8_t flags = out_.flags[file];
        if ((flags & CodeMask) == CodeStart || (flags & AlternateStart)) return;
        if (flags & DeclaredData) {
            if (!afterHalt) suspect(file, dataReason(file));
            return;
        }
        if (notCode(file)) {
            if (!afterHalt) suspect(file, "runs into bytes a label file marks notcode");
            return;
        }
        // A guess that reaches a byte the trace named as data (read through
        // cs) is data read as code.
        if (tentative_ && static_cast<LabelKind>((flags & LabelMask) >> LabelShift) == LabelKind::Data &&
            !(flags & CodeMask)) {
            fail();
            return;
        }
        if (erased(file)) {
            if (!afterHalt) suspect(file, "runs into erased bytes");
            return;
        }
        const std::size_t available = contiguousBytes(here, file, mapped->run, banks);
        decoder_.decode(std::uint64_t{cs} << 4, ip, in_.rom + file, available, insn);
        // After hlt an interrupt wakes the CPU, which runs the next
        // instruction: the frame's work, or a jump back into the wait. What
        // the CPU could not run there (filler, an undefined encoding, the
        // end of the ROM) is where the program ends, not a suspect path.
        if (afterHalt && insn.status != DecodeStatus::Ok) return;
        if (insn.status == DecodeStatus::Truncated || insn.status == DecodeStatus::TableError || insn.length == 0) {
            // The CPU would fetch the rest from the next addresses: offset 0
            // of the segment, another bank, or no ROM at all. Such bytes are
            // not one piece of the image, and no program is built that way.
            const std::uint32_t next = std::uint32_t{ip} + static_cast<std::uint32_t>(available);
            const char* reason =
                next > 0xFFFF ? "an instruction crosses the end of its segment (the offset would wrap to 0000)"
                : fileOf(CpuAddress{cs, static_cast<std::uint16_t>(next)}, banks)
                    ? "an instruction crosses the edge of a ROM window into another bank"
                    : "an instruction runs out of the ROM";
            suspect(file, reason);
            return;
        }
        afterHalt = false;
        const std::uint32_t length = insn.length;
        bool overlaps = false;
        for (std::uint32_t k = 0; k < length; ++k) {
            const std::uint8_t f = out_.flags[file + k];
            if (f & DeclaredData) {
                suspect(file, dataReason(file + k));
                return;
            }
            if (notCode(file + k)) {
                suspect(file, "runs into bytes a label file marks notcode");
                return;
            }
            if (f & CodeMask) overlaps = true;
        }
        const bool undefined = insn.status == DecodeStatus::Undefined;
        if (tentative_ && (overlaps || (undefined && (!tolerateUndefined_ || in_.cpu != CpuMode::V30MZ ||
                                                      sinceUndefined < undefinedSpacing)))) {
            // Out of step with listed code, or data read as code.
            fail();
            return;
        }
        if (overlaps) {
            addFlags(file, AlternateStart);
            out_.alternates.push_back({file, here, length});
        } else {
            addFlags(file, CodeStart);
            if (!(flags & HasAddress)) reached(file, here, banks);
            for (std::uint32_t k = 1; k < length; ++k) addFlags(file + k, CodeBody);
            ++out_.instructionCount;
        }
        if (sinceUndefined < 0xFF) ++sinceUndefined;
        if (undefined) {
            if (!overlaps) addFlags(file, Undefined);
            if (tentative_) {
                sinceUndefined = 0;  // the V30MZ runs it and goes on
            } else if (in_.cpu == CpuMode::V30MZ && !overlaps) {
                // The V30MZ runs it and goes on: the rest of the path is
                // kept if it proves itself; else the path ends here, suspect.
                Guess rest;
                rest.entry = CpuAddress{cs, static_cast<std::uint16_t>(ip + length)};
                rest.kind = LabelKind::None;
                rest.banks = banks;
                rest.afterUndefined = true;
                rest.suspectWhenDropped = SuspectPath{item.pathStart, here, file, "an undefined encoding"};
                rest.suspectStart = fileOf(item.pathStart, start);
                guess(std::move(rest));
                return;
            } else {
                suspect(file, "an undefined encoding");
                return;
            }
        }

        // A CS-relative memory operand with a 16-bit displacement names data
        // in this segment (a table read with cs:[bx+table], a constant).
        for (int k = 0; k < insn.operandCount; ++k) {
            const Operand& op = insn.operands[k];
            if (op.kind == OperandKind::Memory && op.mem.segment == SegCS && op.mem.addressSize == 2 &&
                op.mem.displacementSize == 2)
                addLabel(CpuAddress{cs, static_cast<std::uint16_t>(op.mem.displacement)}, LabelKind::Data, nullptr,
                         banks);
        }

        // The immediate target of a branch, if any.
        std::optional<CpuAddress> target;
        if (!insn.flow.indirect) {
            for (int k = 0; k < insn.operandCount; ++k) {
                const Operand& op = insn.operands[k];
                if (op.kind == OperandKind::Branch && op.branch.targetOffset <= 0xFFFF)
                    target = CpuAddress{cs, static_cast<std::uint16_t>(op.branch.targetOffset)};
                else if (op.kind == OperandKind::FarPointer && op.far.offset <= 0xFFFF)
                    target = CpuAddress{op.far.segment, static_cast<std::uint16_t>(op.far.offset)};
            }
        }
        if (target && (banks.count != 0 || activeCopy_ >= 0) && !overlaps) {
            // Where the run's bank registers would not take it: the listing
            // asks. A switched bank can show the padding (or no ROM) where the
            // run's registers show a ROM byte: that place is outside the ROM.
            // In code copied to RAM, a place in the copy is its ROM byte.
            const auto switched = fileOf(*target, banks);
            const auto usualPlace = map_.locate(target->linear());
            const std::optional<std::uint32_t> usual =
                usualPlace && usualPlace->fileOffset < in_.romSize ? std::optional<std::uint32_t>(usualPlace->fileOffset)
                                                                   : std::nullopt;
            if (switched != usual && (switched || usual))
                out_.switchedTargets.emplace_back(
                    file, switched ? *switched : TraceResult::switchedOutside | target->linear());
        }
        if (!overlaps) {
            vectorStore(insn, values, here, halves, banks);
            codeValues(insn, values, here, file, banks);
            if (insn.flow.kind == FlowKind::Call && target && !insn.flow.far && !insn.flow.indirect)
                probeCallee(*target, values, here, banks);
            if (in_.interrupts != nullptr && (insn.opcode == 0xE6 || insn.opcode == 0xE7) &&
                insn.status == DecodeStatus::Ok && (insn.operands[0].imm.value & 0xFF) == in_.interrupts->basePort) {
                std::uint8_t base;
                if (values.reg8(0, base)) vectorBase_ = base;
            }
        }
        bankWrite(insn, values, banks);
        if (!overlaps && insn.status == DecodeStatus::Ok && target && (insn.opcode == 0x72 || insn.opcode == 0x76))
            entryBound(insn, *target, here, banks, history);
        if (!overlaps) recordCopy(insn, values, here, banks, pathCopy);
        values.step(insn, ip);
        if (!overlaps && insn.status == DecodeStatus::Ok &&
            ((insn.opcode == 0x8E && insn.operands[0].kind == OperandKind::Register &&
              insn.operands[0].reg.cls == RegisterClass::Segment && insn.operands[0].reg.number == SegDS) ||
             insn.opcode == 0x1F || insn.opcode == 0xC5)) {
            std::uint16_t ds;
            const bool known = values.segment(SegDS, ds);
            if (!known) dsLoads_.many = true;
            else if (!dsLoads_.seen) dsLoads_.value = ds, dsLoads_.at = here;
            else if (dsLoads_.value != ds) dsLoads_.many = true;
            dsLoads_.seen = true;
        }
        history.add(file, here);
        if (!overlaps && (insn.flow.indirect || insn.opcode == 0xC3) &&
            (insn.flow.kind == FlowKind::Jump || insn.flow.kind == FlowKind::Call || insn.flow.kind == FlowKind::Return))
            tableUse(history, insn, file, banks, values);

        // A branch into the copy the path made runs the copied ROM bytes:
        // a guess, traced at the RAM addresses.
        auto go = [&](LabelKind kind, const CpuAddress* caller) {
            const int copy = overlaps ? -1 : copyHolding(pathCopy, *target, banks);
            if (copy < 0) return push(*target, kind, caller, banks);
            const Copy& c = copies_[static_cast<std::size_t>(copy)];
            const std::uint32_t entryFile = c.file + (target->linear() - c.dest);
            Guess g;
            g.entry = *target;
            g.kind = kind;
            g.how = "copied to RAM at " + formatAddress(*target) + " from " + formatAddress(map_.cpuAddress(entryFile)) +
                    " by rep " + (c.words ? "movsw" : "movsb") + " at " + formatAddress(c.at) + " (" +
                    std::to_string(c.length) + " bytes from " + formatAddress(c.source) + " to " +
                    formatAddress(c.destAddress) + ")";
            if (caller != nullptr) g.caller = *caller;
            g.banks = banks;
            g.site = file;
            g.copy = copy;
            guess(std::move(g));
        };
        bool goesOn = true;
        switch (insn.flow.kind) {
        case FlowKind::FallThrough:
        case FlowKind::SoftwareInterrupt: break;
        case FlowKind::Call: {
            // A caller in a switched bank is named as the listing shows it.
            const CpuAddress caller = banks.count != 0 && fileOf(here) != file ? map_.cpuAddress(file) : here;
            if (target) go(LabelKind::Sub, &caller);
            if (!overlaps) unfollowed(insn, file, here, target, banks);
            if (insn.flow.indirect && !overlaps)
                for (int k = 0; k < insn.operandCount; ++k) {
                    const Operand& op = insn.operands[k];
                    if (op.kind != OperandKind::Memory || op.mem.segment != SegCS || op.mem.addressSize != 2 ||
                        op.mem.displacementSize != 2)
                        continue;
                    const auto table = fileOf(CpuAddress{cs, static_cast<std::uint16_t>(op.mem.displacement)}, banks);
                    if (table) tableCalls_.emplace_back(*table, caller);
                }
            break;
        }
        case FlowKind::ConditionalJump:
        case FlowKind::Loop:
            if (target) go(LabelKind::Loc, nullptr);
            break;
        case FlowKind::Jump:
            if (target) go(LabelKind::Loc, nullptr);
            if (!overlaps) unfollowed(insn, file, here, target, banks);
            goesOn = false;
            break;
        case FlowKind::Halt: afterHalt = true; break;
        case FlowKind::Return:
        case FlowKind::InterruptReturn: goesOn = false; break;
        }
        if (!goesOn) return;
        ip = static_cast<std::uint16_t>(ip + length);
    }
}

void Tracer::unfollowed(const Instruction& insn, std::uint32_t file, CpuAddress here, std::optional<CpuAddress> target,
                        const BankWrites& banks) {
    if (insn.status != DecodeStatus::Ok) return;
    if (!insn.flow.indirect) {
        if (!target || fileOf(*target, banks)) return;  // (a copy being traced holds it)
        out_.pathEnds.push_back({file, here,
                                 std::string(insn.flow.kind == FlowKind::Call ? "call " : "jmp ") +
                                     (insn.flow.far ? "far " : "") + formatAddress(*target) +
                                     ", outside the ROM: not followed"});
        return;
    }
    const Operand& op = insn.operands[0];
    if (insn.operandCount > 0 && op.kind == OperandKind::Memory && op.mem.segment == SegCS &&
        op.mem.addressSize == 2 &&
        (op.mem.displacementSize == 2 || (op.mem.base.cls == RegisterClass::None && op.mem.index.cls == RegisterClass::None))) {
        // Through a table a label file declares: its entries are followed.
        const auto table = fileOf(CpuAddress{here.segment, static_cast<std::uint16_t>(op.mem.displacement)}, banks);
        if (table) {
            const auto it = std::upper_bound(out_.ranges.begin(), out_.ranges.end(), *table,
                                             [](std::uint32_t f, const DeclaredRange& r) { return f < r.first; });
            if (it != out_.ranges.begin() && (it - 1)->last >= *table &&
                ((it - 1)->kind == RangeKind::Ptr16 || (it - 1)->kind == RangeKind::Ptr32))
                return;
        }
    }
    out_.pathEnds.push_back({file, here, transferText(insn) + ", target unknown"});
}

// rep movsb / rep movsw with ds:si in the ROM, es:di outside it and cx
// known, counting up: a copy of ROM bytes to RAM.
void Tracer::recordCopy(const Instruction& insn, const Values& values, CpuAddress here, const BankWrites& banks,
                        int& pathCopy) {
    if (insn.status != DecodeStatus::Ok || (insn.opcode != 0xA4 && insn.opcode != 0xA5) ||
        insn.prefixes.repeat == 0 || values.directionDown())
        return;
    unsigned sourceSegment = SegDS;
    for (int k = 0; k < insn.operandCount; ++k) {
        const Operand& op = insn.operands[k];
        if (op.kind == OperandKind::Memory && op.mem.base.cls == RegisterClass::Gpr16 && op.mem.base.number == 6)
            sourceSegment = op.mem.segment;
    }
    std::uint16_t ds, si, es, di, cx;
    if (!values.segment(sourceSegment, ds) || !values.reg16(6, si) || !values.segment(SegES, es) ||
        !values.reg16(7, di) || !values.reg16(1, cx) || cx == 0)
        return;
    const bool words = insn.opcode == 0xA5;
    const std::uint32_t length = std::uint32_t{cx} * (words ? 2 : 1);
    if (std::uint32_t{si} + length > 0x10000 || std::uint32_t{di} + length > 0x10000) return;
    const CpuAddress source{ds, si}, dest{es, di};
    const auto from = map_.locateWith(source.linear(), banks);
    if (!from || from->run < length || from->fileOffset + std::uint64_t{length} > in_.romSize) return;
    const std::uint32_t destLinear = dest.linear();
    if (destLinear + length > 0x100000 || map_.locateWith(destLinear, banks) ||
        map_.locateWith(destLinear + length - 1, banks))
        return;
    Copy copy;
    copy.dest = destLinear;
    copy.file = from->fileOffset;
    copy.length = length;
    copy.destAddress = dest;
    copy.source = source;
    copy.at = here;
    copy.words = words;
    copies_.push_back(copy);
    pathCopy = static_cast<int>(copies_.size() - 1);
}

// cmp REG, N right before jb or jbe: where the branch goes, REG < N or <= N.
void Tracer::entryBound(const Instruction& insn, CpuAddress target, CpuAddress here, const BankWrites& banks,
                        const PathHistory& history) {
    if (history.size() == 0) return;
    const auto file = fileOf(target, banks);
    if (!file || entryBounds_.count(*file)) return;
    const PathHistory::Step& before = history.back(0);
    if (before.file >= in_.romSize) return;
    Instruction cmp;
    decoder_.decode(std::uint64_t{before.at.segment} << 4, before.at.offset, in_.rom + before.file,
                    std::min<std::size_t>(16, in_.romSize - before.file), cmp);
    if (cmp.status != DecodeStatus::Ok || cmp.operandCount != 2 || cmp.operands[1].kind != OperandKind::Immediate ||
        cmp.operands[0].kind != OperandKind::Register)
        return;
    const unsigned op = cmp.opcode;
    const bool compare = op == 0x3D || op == 0x3C ||
                         (op >= 0x80 && op <= 0x83 && cmp.hasModrm && before.file + cmp.modrmOffset < in_.romSize &&
                          ((in_.rom[before.file + cmp.modrmOffset] >> 3) & 7) == 7);
    if (!compare) return;
    const Register& reg = cmp.operands[0].reg;
    const bool byte = reg.cls == RegisterClass::Gpr8;
    if ((!byte && reg.cls != RegisterClass::Gpr16) || (byte && reg.number >= 4)) return;
    std::uint64_t n = cmp.operands[1].imm.value & (byte ? 0xFF : 0xFFFF);
    const bool below = insn.opcode == 0x72;
    if (below) {
        if (n == 0) return;
        --n;
    }
    static constexpr const char* names16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
    static constexpr const char* names8[4] = {"al", "cl", "dl", "bl"};
    static constexpr char digits[] = "0123456789abcdef";
    std::string number;
    for (std::uint64_t v = cmp.operands[1].imm.value & (byte ? 0xFF : 0xFFFF); number.empty() || v != 0; v >>= 4)
        number.insert(number.begin(), digits[v & 15]);
    EntryBound bound;
    bound.reg = static_cast<std::uint8_t>(reg.number & 7);
    bound.byte = byte;
    bound.max = static_cast<std::uint32_t>(n);
    bound.how = std::string("cmp ") + (byte ? names8[reg.number & 3] : names16[reg.number & 7]) + ", 0x" + number +
                (below ? " / jb" : " / jbe") + " at " + formatAddress(here);
    entryBounds_.emplace(*file, std::move(bound));
    if (tentative_) entryBoundLog_.push_back(*file);
}

namespace {
std::string hex2(unsigned v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string{digits[(v >> 4) & 15], digits[v & 15]};
}
}  // namespace

// A word stored into 0000:0000-0000:03FF: the offset or the segment of an
// interrupt vector. Once a path has stored both of one vector, the handler
// they make is a guess.
void Tracer::vectorStore(const Instruction& insn, const Values& values, CpuAddress here, VectorHalves& halves,
                         const BankWrites& banks) {
    if (insn.status != DecodeStatus::Ok || insn.operandCount < 1) return;
    const unsigned op = insn.opcode;
    const Operand& dest = insn.operands[0];
    std::uint16_t value = 0;
    bool known = false;
    if ((op == 0xC7 || op == 0x89) && dest.kind == OperandKind::Memory && dest.mem.size == 2) {
        const Operand& src = insn.operands[1];
        if (src.kind == OperandKind::Immediate) value = static_cast<std::uint16_t>(src.imm.value), known = true;
        else if (src.kind == OperandKind::Register && src.reg.cls == RegisterClass::Gpr16)
            known = values.reg16(src.reg.number, value);
    } else if (op == 0x8C && dest.kind == OperandKind::Memory) {
        known = values.segment(insn.operands[1].reg.number & 3, value);
    } else if ((op == 0xAB || op == 0xA3) && insn.prefixes.repeat == 0) {
        known = values.reg16(0, value);
    } else {
        return;
    }
    const Operand* memory = nullptr;
    for (int k = 0; k < insn.operandCount; ++k)
        if (insn.operands[k].kind == OperandKind::Memory) memory = &insn.operands[k];
    if (memory == nullptr) return;
    std::uint16_t segment, offset;
    if (!values.address(memory->mem, segment, offset)) return;
    const std::uint32_t linear = (std::uint32_t{segment} << 4) + offset;
    if (linear >= 0x400 || (linear & 1)) return;
    const auto vector = static_cast<std::uint8_t>(linear >> 2);
    VectorHalves::Entry* entry = nullptr;
    for (int k = 0; k < halves.count; ++k)
        if (halves.entries[k].vector == vector) entry = &halves.entries[k];
    if (entry == nullptr) {
        if (halves.count == 4) halves.count = 0;
        entry = &halves.entries[halves.count++];
        *entry = {};
        entry->vector = vector;
    }
    if (linear & 2) entry->segmentKnown = known, entry->segment = value;
    else entry->offsetKnown = known, entry->offset = value, entry->at = here;
    if (!entry->offsetKnown || !entry->segmentKnown) return;
    Guess g;
    g.entry = CpuAddress{entry->segment, entry->offset};
    g.kind = LabelKind::Sub;
    g.banks = banks;
    g.vector = vector;
    g.setAt = fileOf(entry->at, banks) && banks.count != 0 ? map_.cpuAddress(*fileOf(entry->at, banks)) : entry->at;
    guess(std::move(g));
    *entry = {};
    entry->vector = vector;
}

// Code addresses held as values: a pushed word a return takes, a register
// an indirect jump or call goes through.
void Tracer::codeValues(const Instruction& insn, const Values& values, CpuAddress here, std::uint32_t file,
                        const BankWrites& banks) {
    if (insn.status != DecodeStatus::Ok) return;
    const std::uint16_t cs = here.segment;
    if (insn.opcode == 0xC3 || insn.opcode == 0xCB) {
        const Values::Pushed* offset = values.pushed(0);
        if (offset == nullptr || !offset->known) return;
        std::uint16_t segment = cs;
        if (insn.opcode == 0xCB) {
            const Values::Pushed* seg = values.pushed(1);
            if (seg == nullptr || !seg->known) return;
            segment = seg->value;
        }
        guessCode(CpuAddress{segment, offset->value}, LabelKind::Loc,
                  "pushed at " + formatAddress(CpuAddress{cs, offset->at}) + ", reached by " +
                      (insn.opcode == 0xC3 ? "ret" : "retf") + " at " + formatAddress(here),
                  banks);
        return;
    }
    if (insn.opcode == 0xFF && insn.flow.indirect && !insn.flow.far &&
        insn.operands[0].kind == OperandKind::Register && insn.operands[0].reg.cls == RegisterClass::Gpr16) {
        std::uint16_t value;
        if (!values.reg16(insn.operands[0].reg.number, value)) return;
        static constexpr const char* names[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
        const bool call = insn.flow.kind == FlowKind::Call;
        guessCode(CpuAddress{cs, value}, call ? LabelKind::Sub : LabelKind::Loc,
                  std::string(call ? "called" : "jumped to") + " through " + names[insn.operands[0].reg.number & 7] +
                      " at " + formatAddress(here),
                  banks, file);
    }
}

// One call level: the routine a path calls, run on its straight line with
// the caller's values, for the handlers it stores into the vector table
// and the pushed words it calls through [bp+N].
void Tracer::probeCallee(CpuAddress callee, const Values& caller, CpuAddress callAt, const BankWrites& banks) {
    bool anything = caller.depth() > 0;
    for (unsigned r = 0; r < 8 && !anything; ++r) {
        std::uint16_t v;
        anything = caller.reg16(r, v);
    }
    if (!anything) return;
    Values values = caller;
    values.pushUnknown();  // the return address
    VectorHalves halves;
    int bpTop = -1;  // the stack slot bp points at
    std::uint16_t ip = callee.offset;
    Instruction insn;
    for (int steps = 0; steps < 64; ++steps) {
        const CpuAddress here{callee.segment, ip};
        const auto mapped = map_.locateWith(here.linear(), banks);
        if (!mapped || mapped->fileOffset >= in_.romSize || mapped->run == 0) return;
        const std::size_t available = contiguousBytes(here, mapped->fileOffset, mapped->run, banks);
        decoder_.decode(std::uint64_t{here.segment} << 4, ip, in_.rom + mapped->fileOffset, available, insn);
        if (insn.status != DecodeStatus::Ok) return;
        vectorStore(insn, values, here, halves, banks);
        const Operand& a = insn.operands[0];
        if (insn.opcode == 0x8B && a.kind == OperandKind::Register && a.reg.cls == RegisterClass::Gpr16 &&
            a.reg.number == 5 && insn.operands[1].kind == OperandKind::Register &&
            insn.operands[1].reg.cls == RegisterClass::Gpr16 && insn.operands[1].reg.number == 4)
            bpTop = values.depth() - 1;  // mov bp, sp
        if (insn.opcode == 0x89 && a.kind == OperandKind::Register && a.reg.cls == RegisterClass::Gpr16 &&
            a.reg.number == 5 && insn.operands[1].kind == OperandKind::Register &&
            insn.operands[1].reg.number == 4)
            bpTop = values.depth() - 1;
        if (insn.opcode == 0xFF && insn.flow.indirect && !insn.flow.far && a.kind == OperandKind::Memory &&
            a.mem.base.cls == RegisterClass::Gpr16 && a.mem.base.number == 5 && a.mem.index.cls == RegisterClass::None &&
            a.mem.segment == SegSS && bpTop >= 0 && (a.mem.displacement & 1) == 0 && a.mem.displacement < 0x20) {
            const Values::Pushed* word = values.slot(bpTop - static_cast<int>(a.mem.displacement / 2));
            if (word != nullptr && word->known) {
                const bool call = insn.flow.kind == FlowKind::Call;
                guessCode(CpuAddress{callAt.segment, word->value}, call ? LabelKind::Sub : LabelKind::Loc,
                          "pushed at " + formatAddress(CpuAddress{callAt.segment, word->at}) + ", " +
                              (call ? "called" : "jumped to") + " through [bp+" +
                              std::to_string(a.mem.displacement) + "] in the routine at " + formatAddress(callee),
                          banks, mapped->fileOffset);
            }
        }
        switch (insn.flow.kind) {
        case FlowKind::Return:
        case FlowKind::InterruptReturn:
        case FlowKind::Halt: return;
        case FlowKind::Jump:
            if (insn.flow.indirect || insn.flow.far || insn.operands[0].kind != OperandKind::Branch) return;
            values.step(insn, ip);
            ip = static_cast<std::uint16_t>(insn.operands[0].branch.targetOffset);
            continue;
        case FlowKind::Call:
            if (insn.flow.indirect) return;  // through a pushed word: done
            break;
        default: break;
        }
        values.step(insn, ip);
        ip = static_cast<std::uint16_t>(ip + insn.length);
    }
}

void Tracer::proveGuesses() {
    while (!guesses_.empty()) {
        Guess g = std::move(guesses_.front());
        guesses_.pop_front();
        if (g.vector >= 0) {
            // Named now that the sure paths have shown the base of the hardware vectors.
            const auto v = static_cast<unsigned>(g.vector);
            const char* irq = nullptr;
            if (in_.interrupts != nullptr && vectorBase_ >= 0 && v >= unsigned(vectorBase_) &&
                v < unsigned(vectorBase_) + unsigned(in_.interrupts->count) && in_.interrupts->shortName != nullptr)
                irq = in_.interrupts->shortName(static_cast<std::uint8_t>(v - unsigned(vectorBase_)));
            g.name = irq ? std::string("irq_") + irq : "int_" + hex2(v);
            g.how = "vector 0x" + hex2(v) + (irq ? std::string(" (") + irq + ")" : std::string()) + ", set at " +
                    formatAddress(g.setAt);
        }
        activeCopy_ = g.copy;
        std::optional<std::uint32_t> entryFile;
        if (g.copy >= 0) entryFile = fileOf(g.entry, g.banks);
        const bool proved = prove(g);
        activeCopy_ = -1;
        if (proved && g.site) resolved_.push_back(*g.site);
        if (proved && g.copy >= 0 && g.site && entryFile) {
            // The transfer names the copy's label.
            out_.switchedTargets.emplace_back(*g.site, *entryFile);
            if (std::find(provedCopies_.begin(), provedCopies_.end(), g.copy) == provedCopies_.end())
                provedCopies_.push_back(g.copy);
        }
        if (!proved && g.suspectWhenDropped) {
            out_.suspects.push_back(*g.suspectWhenDropped);
            if (g.suspectStart) suspectStarts_.push_back(*g.suspectStart);
        }
        if (g.then) g.then(proved);
    }
}

bool Tracer::prove(Guess& g) {
    const auto file = fileOf(g.entry, g.banks);
    if (!file) return false;  // RAM, SRAM: nothing to prove it by
    const std::uint8_t before = out_.flags[*file];
    const bool hadLabel = (before & LabelMask) != 0;
    auto keepHow = [&] {
        if (hadLabel || (g.how.empty() && g.name.empty())) return;
        if (!g.how.empty()) hows_.emplace(*file, std::move(g.how));
        if (!g.name.empty()) foundNames_.emplace(*file, std::move(g.name));
    };
    if ((before & CodeMask) == CodeStart) {
        // Code already: in step with what is listed.
        addLabel(g.entry, g.kind, g.caller ? &*g.caller : nullptr, g.banks);
        keepHow();
        return true;
    }
    // What to put back if the guess fails.
    tentative_ = true;
    failed_ = false;
    tolerateUndefined_ = g.afterUndefined;
    const DsLoads dsLoads = dsLoads_;
    const std::size_t copies = copies_.size();
    entryBoundLog_.clear();
    flagLog_.clear();
    outsideLog_.clear();
    const std::size_t alternates = out_.alternates.size(), elsewhere = out_.elsewhere.size(),
                      switched = out_.switchedTargets.size(), calls = calls_.size(), tables = tableCalls_.size(),
                      guesses = guesses_.size(), suspects = out_.suspects.size(),
                      suspectStarts = suspectStarts_.size(), pathEnds = out_.pathEnds.size(),
                      uses = foundUses_.size(),
                      instructions = out_.instructionCount;
    addLabel(g.entry, g.kind, g.caller ? &*g.caller : nullptr, g.banks);
    Item item{g.entry, g.entry, bankState(g.banks)};
    if (g.afterUndefined) item.sinceUndefined = 0;
    work_.push_back(item);
    drain();
    tentative_ = false;
    tolerateUndefined_ = false;
    if (!failed_) {
        keepHow();
        return true;
    }
    failed_ = false;
    work_.clear();
    dsLoads_ = dsLoads;
    copies_.resize(copies);
    for (const std::uint32_t key : entryBoundLog_) entryBounds_.erase(key);
    entryBoundLog_.clear();
    for (auto it = flagLog_.rbegin(); it != flagLog_.rend(); ++it) out_.flags[it->first] = it->second;
    for (auto it = outsideLog_.rbegin(); it != outsideLog_.rend(); ++it) {
        if (it->second) outside_[it->first] = *it->second;
        else outside_.erase(it->first);
    }
    out_.alternates.resize(alternates);
    out_.elsewhere.resize(elsewhere);
    out_.switchedTargets.resize(switched);
    calls_.resize(calls);
    tableCalls_.resize(tables);
    guesses_.resize(guesses);
    out_.suspects.resize(suspects);
    suspectStarts_.resize(suspectStarts);
    out_.pathEnds.resize(pathEnds);
    foundUses_.resize(uses);
    out_.instructionCount = instructions;
    flagLog_.clear();
    outsideLog_.clear();
    return false;
}

void Tracer::tableUse(const PathHistory& history, const Instruction& insn, std::uint32_t file,
                      const BankWrites& banks, const Values& values) {
    TableContext context;
    context.rom = in_.rom;
    context.romSize = in_.romSize;
    context.decoder = &decoder_;
    std::uint16_t ds;
    if (values.segment(SegDS, ds)) context.ds = ds;
    context.dsLater = true;
    context.entryBound = &Tracer::entryBoundAt;
    context.owner = this;
    auto use = findTableUse(context, history, insn);
    if (!use) return;
    const CpuAddress here = history.back(0).at;
    const CpuAddress at = banks.count != 0 && fileOf(here) != file ? map_.cpuAddress(file) : here;
    foundUses_.push_back({std::move(*use), at, bankState(banks), file});
}

// An entry of a found table the trace may follow: in the ROM, outside the
// table, at no byte declared as data or not code, not inside a listed
// instruction, and an instruction the CPU can run.
bool Tracer::plausibleEntry(CpuAddress target, const BankWrites& banks, std::uint32_t tableFirst,
                            std::uint32_t tableLast) const {
    const auto file = fileOf(target, banks);
    if (!file || (*file >= tableFirst && *file <= tableLast) || notCode(*file) || erased(*file)) return false;
    const std::uint8_t flags = out_.flags[*file];
    if ((flags & DeclaredData) || (flags & CodeMask) == CodeBody) return false;
    if (flags & CodeMask) return true;
    Instruction insn;
    const std::size_t available = std::min<std::size_t>(16, in_.romSize - *file);
    decoder_.decode(std::uint64_t{target.segment} << 4, target.offset, in_.rom + *file, available, insn);
    return insn.status == DecodeStatus::Ok;
}

// The table of a use, followed entry by entry: each entry is a guess, and
// the table ends before the first entry that does not prove itself, that
// is not a plausible entry, whose bytes are code or another code label
// (without a bound: any other label), or at the bound. What proved itself
// is listed as a ptr16/ptr32 range. A label file's range at the same place
// is the table as the user declared it: nothing changes (but for a table
// --save-labels wrote, found again: its entries say how).
void Tracer::followFoundTable(const FoundUse& given) {
    FoundUse found = given;
    if (found.use.throughDs) {
        // Read through ds where the path did not know it: the one value
        // the program ever loads into ds, if it loads only one.
        if (!dsLoads_.seen || dsLoads_.many) return;
        found.use.table.segment = dsLoads_.value;
        found.use.segmentHow = "read through ds = " + hex2(dsLoads_.value >> 8) + hex2(dsLoads_.value & 0xFF) +
                               ", the one value the program loads into ds (first at " + formatAddress(dsLoads_.at) +
                               ")";
    }
    const BankWrites banks = banks_[found.banks];
    const auto first = fileOf(found.use.table, banks);
    if (!first) return;
    if (found.use.kind == RangeKind::Ptr16 && found.use.table.segment != found.use.codeSegment) {
        // Near entries are offsets in the code segment: the table is listed
        // (and saved) at its address there, or not at all.
        const std::int64_t offset = std::int64_t{found.use.table.linear()} - (std::int64_t{found.use.codeSegment} << 4);
        if (offset < 0 || offset > 0xFFFF) return;
        const CpuAddress inCode{found.use.codeSegment, static_cast<std::uint16_t>(offset)};
        if (fileOf(inCode, banks) != first) return;
        found.use.table = inCode;
    }
    const TableUse& use = found.use;
    const unsigned element = kindElementSize(use.kind);
    const auto declared = std::upper_bound(out_.ranges.begin(), out_.ranges.end(), *first,
                                           [](std::uint32_t f, const DeclaredRange& r) { return f < r.first; });
    if (declared != out_.ranges.begin() && (declared - 1)->last >= *first) {
        DeclaredRange& range = *(declared - 1);
        if (range.first != *first || range.kind != use.kind) return;
        const std::uint32_t entries = (range.last - range.first + 1) / element;
        if (!range.found) {
            std::string how = tableHow(use, found.at, entries);
            const auto comment = rangeComments_.find(range.first);
            if (comment == rangeComments_.end() || *comment->second != how) return;
            range.found = true;
            range.how = how;
            hows_.emplace(*first, std::move(how));
        }
        for (std::uint32_t k = 0; k < entries; ++k) {
            const CpuAddress target = foundEntry(use, range.first + k * element);
            if (const auto file = fileOf(target, banks))
                hows_.emplace(*file, tableEntryHow(k, use.table, found.at));
            addLabel(target, use.call ? LabelKind::Sub : LabelKind::Loc, use.call ? &found.at : nullptr, banks);
        }
        resolved_.push_back(found.file);
        return;
    }
    auto chain = std::make_shared<TableChain>();
    chain->found = found;
    chain->first = *first;
    chain->limit = use.count != 0 ? use.count : maxScannedEntries;
    chain->end = declared != out_.ranges.end() ? declared->first : static_cast<std::uint32_t>(in_.romSize);
    nextTableEntry(chain);
}

CpuAddress Tracer::foundEntry(const TableUse& use, std::uint32_t file) const {
    const std::uint8_t* p = in_.rom + file;
    const auto offset = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    return use.kind == RangeKind::Ptr16 ? CpuAddress{use.codeSegment, offset}
                                        : CpuAddress{static_cast<std::uint16_t>(p[2] | (p[3] << 8)), offset};
}

void Tracer::nextTableEntry(const std::shared_ptr<TableChain>& chain) {
    const TableUse& use = chain->found.use;
    const BankWrites banks = banks_[chain->found.banks];
    const unsigned element = kindElementSize(use.kind);
    const std::uint32_t k = chain->accepted;
    const std::uint32_t at = chain->first + k * element;
    bool free = k < chain->limit && at + element <= chain->end;
    for (std::uint32_t b = 0; b < element && free; ++b) {
        const auto offset = static_cast<std::uint16_t>(use.table.offset + k * element + b);
        const std::uint8_t flags = out_.flags[at + b];
        const auto label = static_cast<LabelKind>((flags & LabelMask) >> LabelShift);
        free = fileOf(CpuAddress{use.table.segment, offset}, banks) == at + b &&
               !(flags & (CodeMask | AlternateStart | DeclaredData)) &&
               (at + b == chain->first || label == LabelKind::None || (use.count != 0 && label == LabelKind::Data));
    }
    // The bytes the table holds: up to its bound, or (without one) so far.
    const std::uint32_t tableLast = use.count != 0 ? chain->first + use.count * element - 1 : at + element - 1;
    if (!free || !plausibleEntry(foundEntry(use, at), banks, chain->first, tableLast)) {
        finishTable(*chain);
        return;
    }
    // Its bytes are data while the entry proves itself: a path into them fails.
    for (std::uint32_t b = 0; b < element; ++b) out_.flags[at + b] |= DeclaredData;
    Guess g;
    g.entry = foundEntry(use, at);
    g.kind = use.call ? LabelKind::Sub : LabelKind::Loc;
    g.how = tableEntryHow(k, use.table, chain->found.at);
    if (use.call) g.caller = chain->found.at;
    g.banks = banks;
    g.then = [this, chain, at, element](bool proved) {
        if (!proved) {
            for (std::uint32_t b = 0; b < element; ++b) out_.flags[at + b] &= static_cast<std::uint8_t>(~DeclaredData);
            finishTable(*chain);
            return;
        }
        ++chain->accepted;
        nextTableEntry(chain);
    };
    guess(std::move(g));
}

void Tracer::finishTable(const TableChain& chain) {
    if (chain.accepted == 0) return;
    resolved_.push_back(chain.found.file);
    const TableUse& use = chain.found.use;
    const std::uint32_t last = chain.first + chain.accepted * kindElementSize(use.kind) - 1;
    DeclaredRange range{chain.first, last, use.table, use.kind, true, tableHow(use, chain.found.at, chain.accepted)};
    addLabel(use.table, LabelKind::Data, nullptr, banks_[chain.found.banks]);
    hows_.emplace(chain.first, range.how);
    const auto at = std::upper_bound(out_.ranges.begin(), out_.ranges.end(), chain.first,
                                     [](std::uint32_t f, const DeclaredRange& r) { return f < r.first; });
    out_.ranges.insert(at, std::move(range));
}

CpuAddress Tracer::tableEntry(const DeclaredRange& range, std::uint32_t file) const {
    const std::uint8_t* p = in_.rom + file;
    const auto offset = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    return range.kind == RangeKind::Ptr16 ? CpuAddress{range.start.segment, offset}
                                          : CpuAddress{static_cast<std::uint16_t>(p[2] | (p[3] << 8)), offset};
}

void Tracer::followTable(const DeclaredRange& range) {
    const unsigned element = kindElementSize(range.kind);
    for (std::uint32_t f = range.first; f + element - 1 <= range.last; f += element)
        push(tableEntry(range, f), LabelKind::Loc, nullptr);
}

// The entries of a pointer table that an indirect call reads
// (call [cs:table+bx]) are subroutines, called from there.
void Tracer::nameCalledTables() {
    std::vector<std::pair<std::size_t, CpuAddress>> byRange;  // index in out_.ranges, the call
    for (const auto& [tableFile, caller] : tableCalls_) {
        const auto it = std::upper_bound(out_.ranges.begin(), out_.ranges.end(), tableFile,
                                         [](std::uint32_t f, const DeclaredRange& r) { return f < r.first; });
        if (it == out_.ranges.begin()) continue;
        const DeclaredRange& range = *(it - 1);
        if (tableFile > range.last || (range.kind != RangeKind::Ptr16 && range.kind != RangeKind::Ptr32)) continue;
        byRange.emplace_back(static_cast<std::size_t>(it - 1 - out_.ranges.begin()), caller);
    }
    const auto before = [](CpuAddress a, CpuAddress b) {
        return a.segment != b.segment ? a.segment < b.segment : a.offset < b.offset;
    };
    std::sort(byRange.begin(), byRange.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : before(a.second, b.second);
    });
    byRange.erase(std::unique(byRange.begin(), byRange.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }),
                  byRange.end());
    for (std::size_t k = 0; k < byRange.size();) {
        const std::size_t index = byRange[k].first;
        const auto block = static_cast<std::uint32_t>(tableBlocks_.size());
        const std::size_t first = tableCallers_.size();
        for (; k < byRange.size() && byRange[k].first == index; ++k) tableCallers_.push_back(byRange[k].second);
        tableBlocks_.emplace_back(first, tableCallers_.size() - first);
        const DeclaredRange& range = out_.ranges[index];
        const unsigned element = kindElementSize(range.kind);
        for (std::uint32_t f = range.first; f + element - 1 <= range.last; f += element)
            tableEntries_.emplace_back(addLabel(tableEntry(range, f), LabelKind::Sub, nullptr), block);
    }
    std::sort(tableEntries_.begin(), tableEntries_.end());
    tableEntries_.erase(std::unique(tableEntries_.begin(), tableEntries_.end()), tableEntries_.end());
}

std::optional<std::string> Tracer::declare() {
    const std::uint32_t size = static_cast<std::uint32_t>(in_.romSize);
    std::vector<std::pair<DeclaredRange, const LabelEntry*>> ranges;
    std::unordered_map<std::uint32_t, const LabelEntry*> byKey;
    for (const LabelEntry& entry : *in_.labelEntries) {
        const auto first = fileOf(entry.start);
        if (!entry.name.empty()) {
            const std::uint32_t key = first ? *first : (outsideKey | entry.start.linear());
            const auto [it, fresh] = byKey.emplace(key, &entry);
            if (!fresh && it->second->name != entry.name)
                return where(entry) + formatAddress(entry.start) + " is the same ROM byte as " +
                       formatAddress(it->second->start) + ", already named '" + it->second->name + "' (" +
                       it->second->file + ":" + std::to_string(it->second->line) + ")";
            userNames_.emplace(key, &entry);
        }
        if (entry.kind == RangeKind::None) continue;
        if (entry.kind == RangeKind::Code && !entry.isRange) {
            codeEntries_.push_back(&entry);
            continue;
        }
        const auto last = fileOf(entry.end);
        const std::uint32_t length = unsigned{entry.end.offset} - entry.start.offset + 1;
        if (!first) return where(entry) + formatAddress(entry.start) + " is not in the ROM";
        if (!last || *last != *first + length - 1 || *last >= size)
            return where(entry) + "the range " + formatAddress(entry.start) + ".." + formatAddress(entry.end) +
                   " does not lie in one piece of the ROM";
        if (entry.kind == RangeKind::NotCode) {  // not a range of data: listed as undeclared bytes are
            if (notCode_.empty()) notCode_.assign(size, false);
            for (std::uint32_t f = *first; f <= *last; ++f) notCode_[f] = true;
            continue;
        }
        ranges.push_back({DeclaredRange{*first, *last, entry.start, entry.kind, false, {}}, &entry});
    }
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const auto& a, const auto& b) { return a.first.first < b.first.first; });
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        const auto& [range, entry] = ranges[k];
        const auto& [before, beforeEntry] = ranges[k - 1];
        if (range.first <= before.last)
            return where(*entry) + "the range overlaps the one at " + beforeEntry->file + ":" +
                   std::to_string(beforeEntry->line);
    }
    for (const auto& [range, entry] : ranges) {
        out_.ranges.push_back(range);
        if (!entry->comment.empty()) rangeComments_.emplace(range.first, &entry->comment);
        if (range.kind == RangeKind::Code) {
            codeRanges_.push_back({range, entry});
            continue;
        }
        for (std::uint32_t f = range.first; f <= range.last; ++f) out_.flags[f] |= DeclaredData;
        addLabel(range.start, LabelKind::Data, nullptr);
    }
    return std::nullopt;
}

void Tracer::finish() {
    // The start of each ROM range copied to RAM whose code ran there: a
    // data label saying where it went (when the code entered in the copy
    // does not start there).
    for (const int c : provedCopies_) {
        const Copy& copy = copies_[static_cast<std::size_t>(c)];
        std::uint8_t& flags = out_.flags[copy.file];
        if (flags & LabelMask) continue;
        flags = static_cast<std::uint8_t>(flags | (static_cast<unsigned>(LabelKind::Data) << LabelShift));
        if (!(flags & HasAddress)) reached(copy.file, copy.source);
        hows_.emplace(copy.file, "copied to RAM at " + formatAddress(copy.destAddress) + " by rep " +
                                     (copy.words ? "movsw" : "movsb") + " at " + formatAddress(copy.at) + " (" +
                                     std::to_string(copy.length) + " bytes)");
    }
    // In place (a stable sort would take a buffer as large): the callers of
    // each label are sorted by address below anyway.
    std::sort(calls_.begin(), calls_.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first
               : a.second.segment != b.second.segment ? a.second.segment < b.second.segment
                                                      : a.second.offset < b.second.offset;
    });
    std::sort(out_.alternates.begin(), out_.alternates.end(),
              [](const AlternateDecode& a, const AlternateDecode& b) { return a.fileOffset < b.fileOffset; });
    std::sort(suspectStarts_.begin(), suspectStarts_.end());
    // Path ends at transfers whose targets were found after all.
    std::sort(resolved_.begin(), resolved_.end());
    out_.pathEnds.erase(std::remove_if(out_.pathEnds.begin(), out_.pathEnds.end(),
                                       [&](const PathEnd& e) {
                                           return std::binary_search(resolved_.begin(), resolved_.end(), e.fileOffset);
                                       }),
                        out_.pathEnds.end());
    resolved_ = {};
    std::stable_sort(out_.pathEnds.begin(), out_.pathEnds.end(),
                     [](const PathEnd& a, const PathEnd& b) { return a.fileOffset < b.fileOffset; });

    // User names at places the trace did not name.
    for (const auto& [key, entry] : userNames_) {
        if (key & outsideKey) {
            OutsideLabel& label = outside_[key & ~outsideKey];
            if (label.kind == LabelKind::None) label = {LabelKind::Data, entry->start};
            continue;
        }
        std::uint8_t& flags = out_.flags[key];
        if (!(flags & LabelMask)) flags |= static_cast<std::uint8_t>(unsigned{1} << LabelShift);
        if (!(flags & HasAddress)) reached(static_cast<std::uint32_t>(key), entry->start);
    }

    // A found name (irq_vblank) is given only when no other label could
    // carry it: a label file's name or a second place found with it.
    std::unordered_map<std::string, int> takenNames;
    for (const auto& [key, entry] : userNames_) takenNames[entry->name] += 2;
    for (const auto& [key, name] : foundNames_) ++takenNames[name];

    // Callers go to one array: the calls that read tables first, a block per
    // table, then the direct calls label by label. A label called only
    // through one table shares its block; one called directly too, or
    // through several tables, keeps the runs and merges them when read (the
    // runs and the count of their callers kept once per set of tables). The
    // arrays are reserved at their largest (pages never written are never
    // resident), so that the runs stay where they are.
    out_.callers = std::move(tableCallers_);
    out_.callers.reserve(out_.callers.size() + calls_.size());
    out_.callerRuns.reserve(2 * tableEntries_.size());
    // Sets of tables (blocks) -> their runs in callerRuns and the callers in them.
    std::map<std::vector<std::uint32_t>, std::pair<std::size_t, std::uint32_t>> mergedRuns;
    auto blockRun = [&](std::uint32_t block) {
        const auto [from, count] = tableBlocks_[block];
        return CallerList::Run(out_.callers.data() + from, count);
    };
    auto callIt = calls_.begin();
    auto tableIt = tableEntries_.begin();
    auto fill = [&](Label& label, std::uint32_t key) {
        while (callIt != calls_.end() && callIt->first < key) ++callIt;
        while (tableIt != tableEntries_.end() && tableIt->first < key) ++tableIt;
        auto tableEnd = tableIt;
        while (tableEnd != tableEntries_.end() && tableEnd->first == key) ++tableEnd;
        const std::size_t first = out_.callers.size();
        for (; callIt != calls_.end() && callIt->first == key; ++callIt)
            if (out_.callers.size() == first || !(out_.callers.back() == callIt->second))
                out_.callers.push_back(callIt->second);
        const CallerList::Run direct(out_.callers.data() + first, out_.callers.size() - first);
        const std::size_t tables = static_cast<std::size_t>(tableEnd - tableIt);
        if (tables == 0) {
            label.callers = CallerList(direct);
        } else if (tables == 1 && direct.empty()) {
            label.callers = CallerList(blockRun(tableIt->second));
        } else {
            std::vector<std::uint32_t> blocks;
            for (auto t = tableIt; t != tableEnd; ++t) blocks.push_back(t->second);
            // Places with the same tables and no direct calls share their runs.
            const auto known = direct.empty() ? mergedRuns.find(blocks) : mergedRuns.end();
            if (known != mergedRuns.end()) {
                const auto [runStart, count] = known->second;
                label.callers = CallerList(out_.callerRuns.data() + runStart, static_cast<std::uint32_t>(tables), count);
            } else {
                const std::size_t runStart = out_.callerRuns.size();
                for (const std::uint32_t block : blocks) out_.callerRuns.push_back(blockRun(block));
                std::uint32_t count = tables == 1 ? static_cast<std::uint32_t>(out_.callerRuns[runStart].size())
                                                  : countMerged(out_.callerRuns.data() + runStart, tables);
                if (direct.empty()) {
                    mergedRuns.emplace(std::move(blocks), std::pair<std::size_t, std::uint32_t>(runStart, count));
                } else {
                    // A call can reach a place both directly and through a table.
                    for (const CpuAddress caller : direct) {
                        bool inTable = false;
                        for (std::size_t r = runStart; r < runStart + tables && !inTable; ++r)
                            inTable = std::binary_search(out_.callerRuns[r].begin(), out_.callerRuns[r].end(),
                                                         caller, callerBefore);
                        count += !inTable;
                    }
                    out_.callerRuns.push_back(direct);
                }
                label.callers = CallerList(out_.callerRuns.data() + runStart,
                                           static_cast<std::uint32_t>(out_.callerRuns.size() - runStart), count);
            }
        }
        tableIt = tableEnd;
        const auto user = userNames_.find(key);
        const auto found = foundNames_.find(key);
        if (user != userNames_.end()) {
            label.user = true;
            label.name = user->second->name;
            label.comment = user->second->comment;
            label.address = user->second->start;
        } else if (found != foundNames_.end() && takenNames[found->second] == 1) {
            label.name = found->second;
        } else {
            label.name = generatedName(label.kind, label.address);
            // A place the run's bank registers do not show at its address (a
            // bank the program switches to, the padding a switched bank shows
            // where the ROM is usually seen) gets a name of its own: the
            // usual place keeps the plain one.
            bool copied = false;  // traced where a copy in RAM runs it
            for (const int c : provedCopies_) {
                const Copy& copy = copies_[static_cast<std::size_t>(c)];
                if (label.inRom && copy.contains(label.address.linear()) &&
                    copy.file + (label.address.linear() - copy.dest) == label.fileOffset)
                    copied = true;
            }
            if (copied) {
                label.name += "_copy";
            } else if (label.inRom && fileOf(label.address) != label.fileOffset) {
                static constexpr char hex[] = "0123456789ABCDEF";
                const std::uint64_t bank = map_.romOffset(label.fileOffset) >> 16;
                std::string digits;
                for (std::uint64_t b = bank; b != 0 || digits.size() < 2; b >>= 4) digits.insert(digits.begin(), hex[b & 15]);
                label.name.append("_bank").append(digits);
            } else if (!label.inRom && fileOf(label.address)) {
                label.name += "_outside";
            }
        }
        const auto how = hows_.find(key);
        if (how != hows_.end()) label.how = std::move(how->second);
    };
    std::sort(out_.elsewhere.begin(), out_.elsewhere.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::sort(out_.switchedTargets.begin(), out_.switchedTargets.end());
    const std::uint32_t size = static_cast<std::uint32_t>(in_.romSize);
    std::size_t count = outside_.size();
    for (std::uint32_t f = 0; f < size; ++f) count += (out_.flags[f] & LabelMask) != 0;
    out_.labels.reserve(count);
    for (std::uint32_t f = 0; f < size; ++f) {
        const std::uint8_t flags = out_.flags[f];
        if (!(flags & LabelMask)) continue;
        Label& label = out_.labels.emplace_back();
        label.fileOffset = f;
        label.address = out_.addressOf(f);
        label.kind = static_cast<LabelKind>((flags & LabelMask) >> LabelShift);
        label.suspect = std::binary_search(suspectStarts_.begin(), suspectStarts_.end(), f);
        fill(label, f);
    }
    for (const auto& [linear, outside] : outside_) {
        Label& label = out_.labels.emplace_back();
        label.inRom = false;
        label.linear = linear;
        label.address = outside.address;
        label.kind = outside.kind;
        fill(label, outsideKey | linear);
    }
    calls_ = {};
    tableEntries_ = {};
    tableBlocks_ = {};
}

std::optional<std::string> Tracer::run() {
    out_ = TraceResult{};
    if (in_.romSize >= outsideKey) return std::string("the image is too large to trace (2 GiB or more)");
    out_.flags.assign(in_.romSize, 0);
    out_.mapping = in_.mapping;
    if (in_.labelEntries != nullptr) {
        if (auto error = declare()) return error;
    }

    // Entries first, then the code named by label files, then the tables;
    // the stack is worked from its top, so they are pushed in reverse.
    for (const CpuAddress& entry : in_.entries) push(entry, LabelKind::Loc, nullptr), drain();
    for (const LabelEntry* entry : codeEntries_) push(entry->start, LabelKind::Loc, nullptr), drain();
    for (const auto& [range, entry] : codeRanges_) {
        // Every byte of a code range is code: trace from its start, then from
        // each byte the trace has not reached.
        for (std::uint32_t f = range.first; f <= range.last;) {
            if (out_.isCode(f) || (out_.flags[f] & AlternateStart)) {
                ++f;
                continue;
            }
            const CpuAddress at{range.start.segment,
                                static_cast<std::uint16_t>(range.start.offset + (f - range.first))};
            push(at, f == range.first ? LabelKind::Loc : LabelKind::None, nullptr);
            drain();
            if (!out_.isCode(f)) ++f;
        }
    }
    for (const DeclaredRange& range : out_.ranges) {
        if (range.kind == RangeKind::Ptr16 || range.kind == RangeKind::Ptr32) {
            followTable(range);
            drain();
        }
    }
    // The boot ROM of a console or a loader enters some images at their
    // first bytes: a far jump there, at offset 0x00 or 0x10, into the ROM.
    for (const std::uint32_t at : {0x00u, 0x10u}) {
        if (at + 5 > in_.romSize || in_.rom[at] != 0xEA) continue;
        const CpuAddress jumpTarget{static_cast<std::uint16_t>(in_.rom[at + 3] | (in_.rom[at + 4] << 8)),
                                    static_cast<std::uint16_t>(in_.rom[at + 1] | (in_.rom[at + 2] << 8))};
        if (!fileOf(jumpTarget)) continue;
        Guess g;
        g.entry = map_.cpuAddress(at);
        g.how = at == 0 ? "far jump at the start of the image" : "far jump at offset 0x10 of the image";
        guess(std::move(g));
    }
    proveGuesses();
    // Tables found on the way, one at a time (a second use of a table finds
    // it listed), and those found on the paths their entries lead to.
    for (std::size_t k = 0; k < foundUses_.size(); ++k) {
        const FoundUse found = foundUses_[k];
        followFoundTable(found);
        proveGuesses();
    }
    work_ = {};  // its room goes to the labels
    nameCalledTables();
    finish();
    return std::nullopt;
}

}  // namespace

namespace {

// The callers in sorted runs without repeats, each counted once.
std::uint32_t countMerged(const CallerList::Run* runs, std::size_t runCount) {
    std::vector<std::size_t> at(runCount, 0);
    std::uint32_t count = 0;
    for (;;) {
        const CpuAddress* least = nullptr;
        for (std::size_t k = 0; k < runCount; ++k)
            if (at[k] < runs[k].size() && (least == nullptr || callerBefore(runs[k][at[k]], *least)))
                least = &runs[k][at[k]];
        if (least == nullptr) return count;
        const CpuAddress caller = *least;
        ++count;
        for (std::size_t k = 0; k < runCount; ++k)
            if (at[k] < runs[k].size() && runs[k][at[k]] == caller) ++at[k];
    }
}

}  // namespace

CallerList::iterator::iterator(const CallerList& list, bool end) : list_(&list) {
    if (end || list.empty()) return;
    left_ = list.size();
    at_.assign(list.runCount(), 0);
    take();
}

// The smallest caller at the heads of the runs.
void CallerList::iterator::take() {
    bool any = false;
    for (std::size_t k = 0; k < at_.size(); ++k) {
        const Run run = list_->run(k);
        if (at_[k] < run.size() && (!any || callerBefore(run[at_[k]], current_))) {
            current_ = run[at_[k]];
            any = true;
        }
    }
}

CallerList::iterator& CallerList::iterator::operator++() {
    if (--left_ == 0) return *this;
    // A call in several runs is passed in all of them at once.
    for (std::size_t k = 0; k < at_.size(); ++k) {
        const Run run = list_->run(k);
        if (at_[k] < run.size() && run[at_[k]] == current_) ++at_[k];
    }
    take();
    return *this;
}

CpuAddress CallerList::operator[](std::size_t k) const {
    if (runs_ == 0) return static_cast<const CpuAddress*>(data_)[k];
    iterator it = begin();
    for (; k != 0; --k) ++it;
    return *it;
}

CpuAddress TraceResult::addressOf(std::uint32_t file) const {
    const auto it = std::lower_bound(elsewhere.begin(), elsewhere.end(), file,
                                     [](const auto& entry, std::uint32_t f) { return entry.first < f; });
    if (it != elsewhere.end() && it->first == file) return it->second;
    return mapping->cpuAddress(file);
}

const Label* TraceResult::labelOfTarget(std::uint32_t instruction, std::uint32_t linear,
                                        const RomMapping& mapping) const {
    const auto it = std::lower_bound(switchedTargets.begin(), switchedTargets.end(),
                                     std::pair<std::uint32_t, std::uint32_t>{instruction, 0});
    if (it != switchedTargets.end() && it->first == instruction) {
        if (!(it->second & switchedOutside)) return labelAtFile(it->second);
        const std::uint32_t outside = it->second & ~switchedOutside;
        const auto label = std::lower_bound(labels.begin(), labels.end(), outside,
                                            [](const Label& l, std::uint32_t linear) { return l.inRom || l.linear < linear; });
        return label != labels.end() && !label->inRom && label->linear == outside ? &*label : nullptr;
    }
    return labelAtLinear(linear, mapping);
}

const Label* TraceResult::labelAtFile(std::uint32_t file) const {
    if (file >= flags.size() || !(flags[file] & LabelMask)) return nullptr;
    const auto it = std::lower_bound(labels.begin(), labels.end(), file, [](const Label& label, std::uint32_t f) {
        return label.inRom && label.fileOffset < f;
    });
    return it != labels.end() && it->inRom && it->fileOffset == file ? &*it : nullptr;
}

const Label* TraceResult::labelAtLinear(std::uint32_t linear, const RomMapping& mapping) const {
    linear &= 0xFFFFF;
    if (const auto file = mapping.fileOffset(linear)) return labelAtFile(*file);
    const auto it = std::lower_bound(labels.begin(), labels.end(), linear, [](const Label& label, std::uint32_t l) {
        return label.inRom || label.linear < l;
    });
    return it != labels.end() && !it->inRom && it->linear == linear ? &*it : nullptr;
}

std::optional<std::string> trace(const TraceInput& input, TraceResult& result) {
    Tracer tracer(input, result);
    return tracer.run();
}

DataPiece dataPieceAt(const std::vector<DeclaredRange>& ranges, std::size_t& cursor, std::uint32_t at,
                      std::uint32_t to) {
    while (cursor < ranges.size() && ranges[cursor].last < at) ++cursor;
    if (cursor == ranges.size()) return {nullptr, to};
    const DeclaredRange& range = ranges[cursor];
    if (range.first <= at) return {&range, std::min<std::uint32_t>(to, range.last + 1)};
    return {nullptr, std::min<std::uint32_t>(to, range.first)};
}

}  // namespace morvanto::analysis
