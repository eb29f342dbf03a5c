#include "analysis/symbols.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <iterator>
#include <set>
#include <unordered_map>

#include "analysis/decoded.h"
#include "analysis/label_file.h"
#include "analysis/streams.h"
#include "morvanto/decoder.h"

namespace morvanto::analysis {
namespace {

constexpr std::uint32_t vectorTableEnd = 0x400;
constexpr std::uint32_t ramEnd = 0x10000;
constexpr std::uint32_t footerSize = 16;

// What a segment register holds: not known, a constant, or the value of cs.
struct SegmentValue {
    enum Kind : std::uint8_t { Unknown, Constant, SameAsCs } kind = Unknown;
    std::uint16_t value = 0;
    friend bool operator==(const SegmentValue&, const SegmentValue&) = default;
};

// A general register's value when an immediate set it: the value and the
// instruction whose immediate it is.
struct KnownWord {
    bool known = false;
    std::uint16_t value = 0;
    std::uint32_t origin = 0;   // file offset of the mov / push
    bool fromImmediate = false;
    // An index was added since (mov si, table / add si, ax): the register
    // points into what starts at the value, not at the value itself.
    bool indexed = false;
    // Not known: paths bring different immediates (in the values some path
    // brings, see State::may), more of them than a set holds, or an
    // immediate and a value of another kind.
    bool conflict = false;
    // Not known: paths bring a few different immediates (in the values some
    // path brings); `origin` is the number of their set (Finder::sets_).
    bool many = false;
    // Not known but below this (0: no bound), on some path: a byte with
    // its high byte cleared (mov bh, 0), doubled (add bx, bx).
    std::uint16_t limit = 0;
    // String instructions moved it on from the immediate (indexed is set
    // as well): it holds value + moved exactly.
    bool stepped = false;
    std::uint16_t moved = 0;
    // A word read from memory at a known place (see Finder::dataFlow): the
    // ROM word at file offset readAt, the table of ROM words that starts
    // there (readSpan: log2 of the index's bound in bytes, 0 for none), or
    // the RAM word at linear address readAt.
    std::uint8_t readKind = 0;
    std::uint8_t readSpan = 0;
    std::uint32_t readAt = 0;
    friend bool operator==(const KnownWord&, const KnownWord&) = default;
};
enum : std::uint8_t { ReadNone, ReadRom, ReadTable, ReadRam };

// One immediate some path brings in a register: the instruction it comes
// from, its value, whether an index was added to it since.
struct Source {
    std::uint32_t origin = 0;
    std::uint16_t value = 0;
    bool indexed = false;
    friend bool operator==(const Source&, const Source&) = default;
};
// The most immediates a register's value is followed as (the callers of a
// subroutine that pass it a table each, the two paths of a branch): past
// that, not known.
constexpr std::size_t sourceLimit = 8;

// What the registers hold where an instruction starts, on every path that
// reaches it (reached: some path does).
// regs: what every path brings (a number the code loads into a segment
// register, pushes, ...); may: the immediate some path brings, for the uses
// that show the immediate to be an address (one path suffices: mov si, text /
// a loop of lodsb reads the text from its start on the first round).
// The segment registers and the stack as a path brings them, beside the
// general registers: one step of an instruction is taken twice (for what
// every path brings and for what some path brings) and the second must see
// the same side state as the first.
struct SideState {
    std::array<SegmentValue, 4> segs{};
    std::uint16_t pushed = 0;       // push imm16 (push cs, push ds, push reg) right before: its value
    std::uint32_t pushedAt = ~0u;   // and where; ~0u: none
    // The words pushed since the block's subroutine began, as segment
    // values (push ds ... pop ds gives ds back), the last one at depth - 1.
    std::array<SegmentValue, 8> stack{};
    // The same words as what some path brings in the general register
    // pushed (push ax ... pop si): numbers in Finder::words_, 0 for none.
    std::array<std::uint32_t, 8> words{};
    std::uint8_t depth = 0;
    friend bool operator==(const SideState&, const SideState&) = default;
};

struct State : SideState {
    bool reached = false;
    std::array<KnownWord, 8> regs{};
    std::array<KnownWord, 8> may{};
    friend bool operator==(const State&, const State&) = default;
};

// Values kept once each and named by their number: a value equal to one kept
// before gets that one's number. The caller gives the hash; values put in
// by the constructor are numbered but not looked up.
template <typename T>
class Interned {
public:
    Interned() = default;
    explicit Interned(T first) { values_.push_back(std::move(first)); }
    const T& operator[](std::uint32_t n) const { return values_[n]; }
    template <typename U>
    std::uint32_t intern(U&& value, std::uint64_t hash) {
        auto& bucket = index_[hash];
        for (const std::uint32_t n : bucket)
            if (values_[n] == value) return n;
        values_.push_back(std::forward<U>(value));
        bucket.push_back(static_cast<std::uint32_t>(values_.size() - 1));
        return bucket.back();
    }

private:
    std::vector<T> values_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> index_;
};

std::uint64_t hashOf(const State& s) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    mix(s.reached);
    for (const auto* regs : {&s.regs, &s.may})
        for (const KnownWord& k : *regs)
            mix(std::uint64_t{k.value} | std::uint64_t{k.origin} << 16 | std::uint64_t{k.known} << 48 |
                std::uint64_t{k.fromImmediate} << 49 | std::uint64_t{k.indexed} << 50 | std::uint64_t{k.conflict} << 51 |
                std::uint64_t{k.many} << 52);
    for (const SegmentValue& v : s.segs) mix(std::uint64_t{v.kind} << 16 | v.value);
    for (std::size_t k = 0; k < s.depth; ++k)
        mix(std::uint64_t{s.stack[k].kind} << 16 | s.stack[k].value | std::uint64_t{s.words[k]} << 24);
    mix(std::uint64_t{s.depth} << 48 | std::uint64_t{s.pushed} << 32 | s.pushedAt);
    return h;
}


bool isGpr16(const Register& r) { return r.cls == RegisterClass::Gpr16; }

std::string hexName(const char* prefix, std::initializer_list<std::uint16_t> parts) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string name = prefix;
    for (const std::uint16_t part : parts) {
        for (int shift = 12; shift >= 0; shift -= 4) name += hex[(part >> shift) & 15];
        name += '_';
    }
    name.pop_back();
    return name;
}

// A map from file offsets to 32-bit numbers, open addressing in one array
// (8 bytes a slot, at most half of them used): the flow keeps one entry per
// block, call and subroutine, a quarter of a million on a dense image, where
// a node each would take several times the room.
class OffsetMap {
public:
    static constexpr std::uint32_t none = ~0u;  // no file offset is this

    std::size_t size() const { return size_; }
    // The value kept for `key`, or nullptr.
    std::uint32_t* find(std::uint32_t key) {
        if (slots_.empty()) return nullptr;
        for (std::size_t k = slotOf(key);; k = (k + 1) & (slots_.size() - 1)) {
            if (slots_[k].key == key) return &slots_[k].value;
            if (slots_[k].key == none) return nullptr;
        }
    }
    bool contains(std::uint32_t key) { return find(key) != nullptr; }
    // The value kept for `key`, made `fresh` when there was none.
    std::uint32_t& at(std::uint32_t key, std::uint32_t fresh) {
        if (std::uint32_t* v = find(key)) return *v;
        if ((size_ + 1) * 2 > slots_.size()) grow();
        std::size_t k = slotOf(key);
        while (slots_[k].key != none) k = (k + 1) & (slots_.size() - 1);
        slots_[k] = {key, fresh};
        ++size_;
        return slots_[k].value;
    }
    template <typename F>
    void forEach(F f) const {
        for (const Slot& slot : slots_)
            if (slot.key != none) f(slot.key, slot.value);
    }

private:
    struct Slot {
        std::uint32_t key = none;
        std::uint32_t value = 0;
    };
    std::size_t slotOf(std::uint32_t key) const {
        return (std::uint64_t{key} * 0x9E3779B97F4A7C15ull >> 32) & (slots_.size() - 1);
    }
    void grow() {
        std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
        old.swap(slots_);
        size_ = 0;
        for (const Slot& slot : old)
            if (slot.key != none) at(slot.key, slot.value);
    }
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

// The listed instructions numbered in file order: the number of an
// instruction is how many start before it (one bit a ROM byte and a count a
// 64 bytes).
class InstructionNumbers {
public:
    static constexpr std::uint32_t none = OffsetMap::none;

    InstructionNumbers(const std::vector<std::uint8_t>& flags, std::size_t size) {
        bits_.assign((size + 63) / 64, 0);
        std::size_t file = 0;
        if constexpr (std::endian::native == std::endian::little) {
            // Bit 0 of eight flag bytes gathered into one byte by a multiplication.
            for (; size - file >= 8; file += 8) {
                std::uint64_t word;
                std::memcpy(&word, flags.data() + file, 8);
                const std::uint64_t starts = ((word & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56;
                bits_[file / 64] |= starts << (file % 64);
            }
        }
        for (; file < size; ++file)
            if (flags[file] & CodeStart) bits_[file / 64] |= std::uint64_t{1} << (file % 64);
        before_.resize(bits_.size());
        std::uint32_t count = 0;
        for (std::size_t k = 0; k < bits_.size(); ++k) {
            before_[k] = count;
            count += static_cast<std::uint32_t>(std::popcount(bits_[k]));
        }
        count_ = count;
    }
    std::uint32_t count() const { return count_; }
    // The number of the instruction at `file`, or none.
    std::uint32_t of(std::uint32_t file) const {
        const std::size_t word = file / 64;
        if (word >= bits_.size()) return none;
        const std::uint64_t bit = std::uint64_t{1} << (file % 64);
        if (!(bits_[word] & bit)) return none;
        return before_[word] + static_cast<std::uint32_t>(std::popcount(bits_[word] & (bit - 1)));
    }
    // The first instruction at or after `file`, or none.
    std::uint32_t next(std::uint32_t file) const {
        std::size_t word = file / 64;
        if (word >= bits_.size()) return none;
        std::uint64_t b = bits_[word] & (~std::uint64_t{0} << (file % 64));
        while (b == 0) {
            if (++word == bits_.size()) return none;
            b = bits_[word];
        }
        return static_cast<std::uint32_t>(word * 64 + static_cast<unsigned>(std::countr_zero(b)));
    }
    // Calls f(file, number) for every instruction, in file order.
    template <typename F>
    void forEach(F f) const {
        for (std::size_t word = 0; word < bits_.size(); ++word) {
            std::uint32_t n = before_[word];
            for (std::uint64_t b = bits_[word]; b != 0; b &= b - 1)
                f(static_cast<std::uint32_t>(word * 64 + static_cast<unsigned>(std::countr_zero(b))), n++);
        }
    }

private:
    std::vector<std::uint64_t> bits_;
    std::vector<std::uint32_t> before_;
    std::uint32_t count_ = 0;
};

// A number for each listed instruction (4 bytes each), other offsets in a
// map beside.
class InstructionMap {
public:
    explicit InstructionMap(const InstructionNumbers& numbers)
        : numbers_(numbers), values_(numbers.count(), OffsetMap::none) {}
    std::uint32_t* find(std::uint32_t file) {
        const std::uint32_t n = numbers_.of(file);
        if (n == OffsetMap::none) return others_.find(file);
        return values_[n] == OffsetMap::none ? nullptr : &values_[n];
    }
    bool contains(std::uint32_t file) { return find(file) != nullptr; }
    std::uint32_t& at(std::uint32_t file, std::uint32_t fresh) {
        const std::uint32_t n = numbers_.of(file);
        if (n == OffsetMap::none) return others_.at(file, fresh);
        if (values_[n] == OffsetMap::none) values_[n] = fresh;
        return values_[n];
    }
    // Calls f(file, value) for every entry, instructions in file order first.
    template <typename F>
    void forEach(F f) {
        numbers_.forEach([&](std::uint32_t file, std::uint32_t n) {
            if (values_[n] != OffsetMap::none) f(file, values_[n]);
        });
        others_.forEach(f);
    }

private:
    const InstructionNumbers& numbers_;
    std::vector<std::uint32_t> values_;
    OffsetMap others_;
};

// Lists of file offsets, all in one array of links; a list is the index of
// its first link, the value put in front last.
using OffsetList = std::uint32_t;
constexpr OffsetList emptyList = OffsetMap::none;
class OffsetLinks {
public:
    void putInFront(OffsetList& list, std::uint32_t value) {
        links_.push_back({value, list});
        list = static_cast<std::uint32_t>(links_.size() - 1);
    }
    // Calls f(value) for the list's values from the front.
    template <typename F>
    void forEach(OffsetList list, F f) const {
        for (std::uint32_t k = list; k != emptyList; k = links_[k].next) f(links_[k].value);
    }

private:
    struct Link {
        std::uint32_t value;
        std::uint32_t next;
    };
    std::vector<Link> links_;
};

// What a subroutine may change: general registers (bits 0-7) and segment
// registers (bits 8-11), found by walking what it runs up to its returns.
// `all` when the walk cannot tell (an indirect or far jump, too long).
struct Summary {
    std::uint16_t writes = 0;
    bool all = false;
    bool done = false;
    OffsetList returns = emptyList;  // its near returns, in the order the walk met them
    OffsetList calls = emptyList;    // the calls of it the flow has reached, the last first
};

class Finder {
public:
    Finder(const std::uint8_t* rom, std::size_t romSize, CpuMode cpu, const RomMapping& mapping, TraceResult& trace)
        : rom_(rom),
          romSize_(romSize),
          decoder_(cpu),
          mapping_(mapping),
          trace_(trace),
          numbers_(trace.flags, std::min(romSize, trace.flags.size())),
          in_(numbers_),
          summaryIndex_(numbers_),
          callState_(numbers_) {}

    SymbolResult run();

private:
    // The listed instruction at `file`: false past the ROM's end (the place
    // after an instruction that ends the image) or where none decodes.
    bool decode(std::uint32_t file, Instruction& insn) const {
        return decodeListed(decoder_, trace_, rom_, romSize_, file, insn);
    }
    void segmentsOfProgram();
    void scan();
    State unknownState() const {
        State s;
        s.reached = true;
        s.segs = global_;
        return s;
    }
    void load(const State& s) {
        regs_ = s.regs;
        may_ = s.may;
        side_ = s;
    }
    State save() const {
        State s;
        s.reached = true;
        static_cast<SideState&>(s) = side_;
        s.regs = regs_;
        s.may = may_;
        return s;
    }
    bool merge(State& into, const State& from);
    // The file offset of a direct near branch's target, when it is a listed instruction.
    std::optional<std::uint32_t> targetOf(std::uint32_t file, const Instruction& insn) const;
    std::uint16_t writesOf(std::uint32_t file, const Instruction& insn, std::uint16_t cs);
    const Summary& summary(std::uint32_t callee);
    void propagate(std::uint32_t to, const State& state);
    void returnSite(std::uint32_t site, std::uint32_t callee);
    void retReached(std::uint32_t ret, const State& state);
    void block(std::uint32_t head);
    std::optional<std::uint16_t> segmentOf(std::uint8_t seg, std::uint16_t cs) const {
        if (seg == SegCS) return cs;
        if (seg > SegDS) return std::nullopt;
        const SegmentValue& v = side_.segs[seg];
        if (v.kind == SegmentValue::Constant) return v.value;
        if (v.kind == SegmentValue::SameAsCs) return cs;
        return std::nullopt;
    }
    // Records `value` of the instruction as the address segment:value when
    // it is one the source can name: a ROM byte or RAM outside the vectors.
    bool name(std::uint32_t instruction, SymbolPart part, std::uint16_t segment, std::uint16_t value, bool rom);
    void maybe(std::uint32_t instruction, std::uint16_t cs, std::uint16_t value);
    bool storesSegment(std::uint32_t file, std::uint32_t at) const;
    std::optional<std::pair<int, int>> farPointerStored(std::uint32_t callee) const;
    void farPointerArguments(const Instruction& insn);
    void memoryUse(std::uint32_t file, const Instruction& insn, const MemoryOperand& m, std::uint16_t cs);
    void update(std::uint32_t file, const Instruction& insn, std::uint16_t cs);
    void addLabels();
    void joinTexts();
    void dropVectors();
    void dataFlow(std::uint32_t file, const Instruction& insn, std::uint16_t cs, const std::array<KnownWord, 8>& before,
                  const std::array<SegmentValue, 4>& segsBefore);
    void pointerData();

    const std::uint8_t* rom_;
    std::size_t romSize_;
    const Decoder decoder_;
    const RomMapping& mapping_;
    TraceResult& trace_;
    std::array<SegmentValue, 4> global_{};
    std::array<KnownWord, 8> regs_{};
    std::array<KnownWord, 8> may_{};
    SideState side_;
    void pushWord(SegmentValue v, std::uint32_t word = 0) {
        if (side_.depth == side_.stack.size()) {
            std::copy(side_.stack.begin() + 1, side_.stack.end(), side_.stack.begin());
            std::copy(side_.words.begin() + 1, side_.words.end(), side_.words.begin());
            --side_.depth;
        }
        side_.words[side_.depth] = word;
        side_.stack[side_.depth++] = v;
    }
    SegmentValue popWord() {
        if (side_.depth == 0) {
            popped_ = 0;
            return {};
        }
        --side_.depth;
        popped_ = side_.words[side_.depth];
        return side_.stack[side_.depth];
    }
    std::uint32_t popped_ = 0;  // the word the last pop took, as what some path brings
    // Which of the two steps of an instruction runs (Finder::step): the
    // one for what some path brings (its pushes and pops carry the words).
    bool some_ = false;
    // The values some path brings that were pushed, kept once each (0:
    // not known), and the sets of immediates (KnownWord::many).
    Interned<KnownWord> words_{KnownWord{}};
    Interned<std::vector<Source>> sets_;
    std::uint32_t wordOf(const KnownWord& k);
    KnownWord ofSources(std::vector<Source> sources);
    // Calls f(source) for each immediate some path brings in `k`.
    template <typename F>
    void forEachSource(const KnownWord& k, F f) const {
        if (k.known && k.fromImmediate) f(Source{k.origin, k.value, k.indexed});
        else if (k.many)
            for (const Source& s : sets_[k.origin]) f(s);
    }
    bool mergeSome(KnownWord& to, const KnownWord& other);
    void stackUse(std::uint32_t file, const Instruction& insn, std::uint16_t cs);
    void step(std::uint32_t file, const Instruction& insn, std::uint16_t cs);
    std::uint16_t cs_ = 0;              // the segment of the instruction being looked at
    // The symbols decided so far, in the order of (instruction, part), one
    // each: a vector (16 bytes a symbol), not a map (a node each). Names
    // come in almost in that order (the scan goes up through the ROM; only
    // an instruction that set a register still known, at most one per
    // register, is named behind the others), so an insertion moves few.
    std::vector<OperandSymbol> symbols_;
    std::vector<OperandSymbol>::iterator symbolAt(std::uint32_t instruction, SymbolPart part) {
        if (!symbols_.empty() && keyLess(symbols_.back(), instruction, part)) return symbols_.end();
        return std::lower_bound(symbols_.begin(), symbols_.end(), std::make_pair(instruction, part),
                                [](const OperandSymbol& s, const std::pair<std::uint32_t, SymbolPart>& key) {
                                    return keyLess(s, key.first, key.second);
                                });
    }
    static bool keyLess(const OperandSymbol& s, std::uint32_t instruction, SymbolPart part) {
        return s.instruction != instruction ? s.instruction < instruction : s.part < part;
    }
    bool hasSymbol(std::uint32_t instruction, SymbolPart part) {
        const auto it = symbolAt(instruction, part);
        return it != symbols_.end() && it->instruction == instruction && it->part == part;
    }
    // Instructions (and words of data: see pointerData) keeping a number
    // that may be an address, and the numbers whose label is not known yet.
    std::set<std::uint32_t> maybe_;
    // Segment numbers: immediates loaded into a segment register (where,
    // which value), the segments the code reads the ROM through, and the
    // numbers that may be segments.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> segmentLoads_;
    std::set<std::uint16_t> romSegments_;
    std::set<std::uint32_t> maybeSegment_;
    void segmentSymbols();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> maybeLater_;  // instruction, linear
    void maybeAfterLabels();
    std::set<std::uint32_t> romTargets_;    // file offsets that need a label
    std::set<std::uint32_t> ramTargets_;    // linear addresses that need a name
    std::set<std::uint32_t> vectors_;       // interrupt vectors the code stores handlers into
    std::map<std::uint32_t, CpuAddress> romAddress_;
    // Words of data that hold addresses (see dataFlow and pointerData):
    // ROM words and tables, and RAM words, whose value the code uses as an
    // address (by where the word is: the segment of the use, where it is),
    // and the stores of known values into RAM words.
    struct PointerUse {
        std::uint16_t segment = 0;
        std::uint32_t use = 0;   // of the instruction that used it as an address
        std::uint8_t span = 0;   // a table: log2 of its bound in bytes (0: none)
        bool table = false;
        // Found by running a command stream (see streams.h): its start
        // instruction and the RAM word loaded there; ~0u: not.
        std::uint32_t stream = ~0u;
        std::uint32_t streamRam = 0;
    };
    std::map<std::uint32_t, PointerUse> romWords_;
    std::map<std::uint32_t, PointerUse> ramWords_;
    struct RamStore {
        std::uint32_t ram = 0;     // linear address of the RAM word
        std::uint32_t from = 0;    // the instruction with the immediate, or the ROM word's file offset
        std::uint16_t value = 0;
        bool immediate = false;
        std::uint32_t at = 0;      // the storing instruction
        std::uint32_t stream = ~0u;  // a copy a command stream's run made (see PointerUse)
        std::uint32_t streamRam = 0;
    };
    std::vector<RamStore> stores_;
    // Where the code loads a RAM word into a register (command streams
    // start there: see streams.h).
    std::vector<StreamStart> streamStarts_;
    void commandStreams();
    std::map<std::uint32_t, std::string> dataHow_;  // how a data label was found, where it says more
    bool directionUp_ = true;  // no std in the traced code: string instructions count up

    // The flow of values: a state where a block starts (a label, a branch
    // target, the place after a call or hlt, where a path starts otherwise),
    // the blocks still to be looked at, the subroutines' summaries and what
    // their calls and returns saw.
    bool naming_ = false;
    std::vector<bool> heads_;
    mutable std::size_t labelHint_ = 0;  // targetOf's last label: targets lie near each other
    std::vector<bool> covered_;
    // States are kept once each (most blocks of a program start with one of
    // a few): by index into pool_.
    Interned<State> pool_;
    std::uint32_t intern(const State& s) { return pool_.intern(s, hashOf(s)); }
    // Merges `from` into the state kept at `at` of `map`: whether it changed.
    bool mergeAt(InstructionMap& map, std::uint32_t at, const State& from) {
        std::uint32_t* kept = map.find(at);
        if (kept == nullptr) {
            if (!from.reached) return false;
            const std::uint32_t state = intern(from);
            map.at(at, state);
            return true;
        }
        State merged = pool_[*kept];
        if (!merge(merged, from)) return false;
        const std::uint32_t state = intern(merged);
        *map.find(at) = state;
        return true;
    }
    InstructionNumbers numbers_;
    InstructionMap in_;
    std::vector<std::uint32_t> work_;
    // The subroutines' summaries, by index from summaryIndex_ (a deque: it
    // grows without a copy of them all).
    std::deque<Summary> summaries_;
    InstructionMap summaryIndex_;
    Summary& summaryOf(std::uint32_t callee) {
        const auto fresh = static_cast<std::uint32_t>(summaries_.size());
        const std::uint32_t k = summaryIndex_.at(callee, fresh);
        if (k == fresh) summaries_.emplace_back();
        return summaries_[k];
    }
    OffsetLinks links_;         // the summaries' lists
    InstructionMap callState_;  // after the call instruction, by call
    std::unordered_map<std::uint32_t, State> retState_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> retOwners_;  // return -> callees
    std::size_t summarySteps_ = 0;
    int summaryDepth_ = 0;
    static constexpr int depthLimit = 64;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> dispatch_;  // transfer -> table entries
    const std::vector<std::uint32_t>* entriesOf(std::uint32_t transfer) const {
        const auto it = dispatch_.find(transfer);
        return it == dispatch_.end() ? nullptr : &it->second;
    }
};

bool Finder::name(std::uint32_t instruction, SymbolPart part, std::uint16_t segment, std::uint16_t value, bool rom) {
    if (!naming_) return false;
    const std::uint32_t linear = ((std::uint32_t{segment} << 4) + value) & 0xFFFFF;
    const auto file = mapping_.fileOffset(linear);
    if (file && *file < romSize_) {
        if (!rom) return false;
        // The footer stays in place whatever moves: its bytes keep their numbers.
        if (romSize_ >= footerSize && *file >= romSize_ - footerSize) return false;
        // Through another segment than cs, only the address the ROM byte is
        // listed at: another view of it (a mirror of a small image, another
        // window) is more likely what the hardware shows there.
        if (segment != cs_ && mapping_.cpuAddress(*file).linear() != linear) return false;
        romTargets_.insert(*file);
        romAddress_.emplace(*file, CpuAddress{segment, value});
    } else if (!file && linear < ramEnd) {
        if (trace_.labelAtLinear(linear, mapping_) == nullptr) ramTargets_.insert(linear);
    } else {
        return false;
    }
    const OperandSymbol symbol{instruction, part, value, linear};
    if (const auto it = symbolAt(instruction, part); it == symbols_.end()) symbols_.push_back(symbol);
    else if (it->instruction == instruction && it->part == part) *it = symbol;
    else symbols_.insert(it, symbol);
    maybe_.erase(instruction);
    return true;
}

// A number that equals the offset of a ROM label in the instruction's segment.
void Finder::maybe(std::uint32_t instruction, std::uint16_t cs, std::uint16_t value) {
    if (!naming_) return;
    if (hasSymbol(instruction, SymbolPart::Immediate)) return;
    const std::uint32_t linear = ((std::uint32_t{cs} << 4) + value) & 0xFFFFF;
    if (value < 0x100) return;
    const Label* label = trace_.labelAtLinear(linear, mapping_);
    if (label == nullptr) maybeLater_.push_back({instruction, linear});  // a data label may come at the end
    else if (label->inRom) maybe_.insert(instruction);
}

// The numbers that equal a data label only added at the end (addLabels).
void Finder::maybeAfterLabels() {
    for (const auto& [instruction, linear] : maybeLater_) {
        if (hasSymbol(instruction, SymbolPart::Immediate)) continue;
        const Label* label = trace_.labelAtLinear(linear, mapping_);
        if (label != nullptr && label->inRom) maybe_.insert(instruction);
    }
}

// Every write to ds, es and ss in the traced code: where all of them load
// the same known value, the segment holds it everywhere.
void Finder::segmentsOfProgram() {
    std::array<std::optional<SegmentValue>, 4> seen{};
    std::array<bool, 4> mixed{};
    auto record = [&](int seg, SegmentValue v) {
        if (seg == SegCS || seg > SegDS) return;
        if (v.kind == SegmentValue::Unknown || (seen[seg] && !(*seen[seg] == v))) mixed[seg] = true;
        seen[seg] = v;
    };
    // The same scan as the symbols, with segments taken as unknown.
    Instruction insn;
    std::array<SegmentValue, 8> reg{};   // general registers as segment values
    SegmentValue pushed;
    // What the pushes since the last return saved: a segment register's
    // number, or -1 for anything else. A pop of the segment register the
    // matching push saved restores its value: no new value.
    std::vector<int> saved;
    constexpr std::size_t savedLimit = 64;
    heads_ = std::vector<bool>(romSize_);  // cleared a word at a time
    auto head = [&](std::uint32_t file) {
        if (file < romSize_) heads_[file] = true;
    };
    for (std::uint32_t file = numbers_.next(0); file < romSize_; file = numbers_.next(file + 1)) {
        if (trace_.flags[file] & LabelMask) head(file);
        if (!decode(file, insn)) {
            reg = {};
            saved.clear();
            continue;
        }
        if (insn.opcode == 0xFD) directionUp_ = false;
        // Where blocks of the flow of values start.
        if (const auto target = targetOf(file, insn)) head(*target);
        if (insn.flow.kind == FlowKind::Call || insn.flow.kind == FlowKind::Halt) head(file + insn.length);
        if (insn.flow.far && insn.operandCount > 0 && insn.operands[0].kind == OperandKind::FarPointer) {
            const CpuAddress to{insn.operands[0].far.segment, static_cast<std::uint16_t>(insn.operands[0].far.offset)};
            if (const auto f = mapping_.fileOffset(to.linear())) head(*f);
        }
        const Operand& a = insn.operands[0];
        const Operand& b = insn.operands[1];
        SegmentValue nextPushed;
        const std::uint16_t op = insn.opcode;
        const bool segmentPop = op == 0x07 || op == 0x17 || op == 0x1F;
        const int popped = segmentPop ? (op == 0x07 ? SegES : op == 0x17 ? SegSS : SegDS) : -2;
        const bool restores = segmentPop && !saved.empty() && saved.back() == popped;
        if (op == 0x06 || op == 0x0E || op == 0x16 || op == 0x1E) {
            if (saved.size() < savedLimit) saved.push_back(op == 0x06 ? SegES : op == 0x0E ? SegCS : op == 0x16 ? SegSS : SegDS);
        } else if ((op >= 0x50 && op <= 0x57) || op == 0x68 || op == 0x6A || op == 0x9C ||
                   (op == 0xFF && insn.operands[0].kind == OperandKind::Memory && insn.flow.kind == FlowKind::FallThrough)) {
            if (saved.size() < savedLimit) saved.push_back(-1);
        } else if (segmentPop || (op >= 0x58 && op <= 0x5F) || op == 0x9D || op == 0x8F) {
            if (!saved.empty()) saved.pop_back();
        }
        if (restores) {
            // The value pushed before comes back.
        } else if (insn.opcode == 0x8E && b.kind == OperandKind::Register && isGpr16(b.reg)) {
            record(a.reg.number, reg[b.reg.number]);
        } else if (insn.opcode == 0x8E) {
            record(a.reg.number, SegmentValue{});
        } else if (segmentPop) {
            record(popped, pushed);
        } else if (insn.opcode == 0x0E) {
            nextPushed = SegmentValue{SegmentValue::SameAsCs, 0};
        } else if (insn.opcode == 0x68 || insn.opcode == 0x6A) {
            nextPushed = SegmentValue{SegmentValue::Constant, static_cast<std::uint16_t>(a.imm.value)};
        } else if (insn.opcode >= 0x50 && insn.opcode <= 0x57) {
            nextPushed = reg[insn.opcode - 0x50];
        } else if (insn.opcode >= 0xB8 && insn.opcode <= 0xBF) {
            reg[insn.opcode - 0xB8] = SegmentValue{SegmentValue::Constant, static_cast<std::uint16_t>(b.imm.value)};
        } else if (insn.opcode == 0x8C && a.kind == OperandKind::Register && isGpr16(a.reg) && b.reg.number == SegCS) {
            reg[a.reg.number] = SegmentValue{SegmentValue::SameAsCs, 0};
        } else if ((insn.opcode == 0x31 || insn.opcode == 0x33 || insn.opcode == 0x29 || insn.opcode == 0x2B) &&
                   a.kind == OperandKind::Register && b.kind == OperandKind::Register && a.reg.number == b.reg.number) {
            reg[a.reg.number] = SegmentValue{SegmentValue::Constant, 0};
        } else if (a.kind == OperandKind::Register && isGpr16(a.reg) && insn.opcode != 0x39 && insn.opcode != 0x3B &&
                   insn.opcode != 0x85 && insn.opcode != 0x3D) {
            reg[a.reg.number] = {};
        } else if (a.kind == OperandKind::Register && a.reg.cls == RegisterClass::Gpr8) {
            reg[a.reg.number & 3] = {};
        }
        if (insn.flow.kind == FlowKind::Call) reg = {};
        if (insn.flow.kind == FlowKind::Return || insn.flow.kind == FlowKind::InterruptReturn) saved.clear();
        pushed = nextPushed;
        if (insn.flow.kind != FlowKind::FallThrough && insn.flow.kind != FlowKind::ConditionalJump &&
            insn.flow.kind != FlowKind::Loop && insn.flow.kind != FlowKind::Call)
            reg = {}, pushed = {};
    }
    for (int seg = 0; seg < 4; ++seg)
        if (seen[seg] && !mixed[seg]) global_[seg] = *seen[seg];
}

void Finder::memoryUse(std::uint32_t file, const Instruction& insn, const MemoryOperand& m, std::uint16_t cs) {
    if (m.addressSize != 2) return;
    const auto segment = segmentOf(m.segment, cs);
    if (!segment) return;
    // Through a segment register loaded with a number whose paragraph is
    // in the ROM: the code reads the ROM through that segment.
    if (naming_ && m.segment != SegCS && m.segment <= SegDS &&
        side_.segs[m.segment].kind == SegmentValue::Constant &&
        mapping_.fileOffset((std::uint32_t{*segment} << 4) & 0xFFFFF))
        romSegments_.insert(*segment);
    const bool hasBase = m.base.cls != RegisterClass::None;
    const bool hasIndex = m.index.cls != RegisterClass::None;
    if (m.stringForm) {
        // si or di as set by an immediate.
        const Register& r = hasBase ? m.base : m.index;
        forEachSource(may_[r.number & 7],
                      [&](const Source& s) { name(s.origin, SymbolPart::Immediate, *segment, s.value, true); });
        return;
    }
    if (m.displacementSize == 2 && !hasBase && !hasIndex) {
        name(file, SymbolPart::Displacement, *segment, static_cast<std::uint16_t>(m.displacement), true);
        return;
    }
    if (m.displacementSize == 2) {
        // A table through a register: the displacement is its start, when in ROM.
        const std::uint32_t linear = ((std::uint32_t{*segment} << 4) + (m.displacement & 0xFFFF)) & 0xFFFFF;
        if (mapping_.fileOffset(linear))
            name(file, SymbolPart::Displacement, *segment, static_cast<std::uint16_t>(m.displacement), true);
        return;
    }
    // A pointer in a register set by an immediate: [bx], [si+2].
    if (hasBase != hasIndex) {
        forEachSource(may_[(hasBase ? m.base : m.index).number & 7],
                      [&](const Source& s) { name(s.origin, SymbolPart::Immediate, *segment, s.value, true); });
    }
    (void)insn;
}

// Pushes and pops other than of a segment register (those are with the
// segment registers), and what else moves the stack pointer.
void Finder::stackUse(std::uint32_t file, const Instruction& insn, std::uint16_t cs) {
    const std::uint16_t op = insn.opcode;
    const Operand& a = insn.operands[0];
    const unsigned reg = insn.hasModrm ? (rom_[file + insn.modrmOffset] >> 3) & 7 : 8;
    if (op == 0x0E) {
        pushWord(SegmentValue{SegmentValue::Constant, cs});
    } else if (op == 0x6A || op == 0x68) {
        pushWord(SegmentValue{SegmentValue::Constant, static_cast<std::uint16_t>(a.imm.value)});
    } else if (op == 0x06 || op == 0x16 || op == 0x1E) {
        const auto v = segmentOf(op == 0x06 ? SegES : op == 0x16 ? SegSS : SegDS, cs);
        pushWord(v ? SegmentValue{SegmentValue::Constant, *v} : SegmentValue{});
    } else if (op >= 0x50 && op <= 0x57) {
        const KnownWord& k = regs_[op - 0x50];
        pushWord(k.known && !k.indexed ? SegmentValue{SegmentValue::Constant, k.value} : SegmentValue{},
                 some_ ? wordOf(k) : 0);
    } else if (op == 0x9C || (op == 0xFF && reg == 6)) {
        pushWord({});
    } else if (op == 0x60) {
        for (int k = 0; k < 8; ++k) pushWord({});
    } else if ((op >= 0x58 && op <= 0x5F) || op == 0x9D || op == 0x8F) {
        popWord();
    } else if (op == 0x61) {
        for (int k = 0; k < 8; ++k) popWord();
    } else if (op == 0xC8 || op == 0xC9 ||
               (a.kind == OperandKind::Register && isGpr16(a.reg) && a.reg.number == 4 && op != 0x39 && op != 0x3B &&
                op != 0x85 && op != 0x3D) ||
               (insn.operandCount > 1 && (op == 0x86 || op == 0x87 || (op >= 0x91 && op <= 0x97)) &&
                insn.operands[1].kind == OperandKind::Register && isGpr16(insn.operands[1].reg) &&
                insn.operands[1].reg.number == 4) ||
               op == 0x94) {
        side_.depth = 0;  // sp moved otherwise: what was pushed is no longer known
    }
}

// Whether the instruction at `file` stores a word to [at] (a vector's
// segment right after its offset).
bool Finder::storesSegment(std::uint32_t file, std::uint32_t at) const {
    if (file >= romSize_ || !(trace_.flags[file] & CodeStart)) return false;
    Instruction insn;
    if (!decode(file, insn)) return false;
    const Operand& a = insn.operands[0];
    return (insn.opcode == 0x8C || insn.opcode == 0x89 || insn.opcode == 0xC7) && a.kind == OperandKind::Memory &&
           a.mem.displacementSize == 2 && a.mem.base.cls == RegisterClass::None &&
           a.mem.index.cls == RegisterClass::None && (a.mem.displacement & 0xFFFF) == at;
}

// The two registers a far subroutine stores, as it starts, as the offset
// and the segment of a far pointer: mov [m], r1 / mov [m+2], r2 on its
// straight path from the entry, neither register written before (the
// handler a routine installs into the vector table: mov [bx], dx /
// mov [bx+0x02], cx with bx computed from the vector's number). Only
// instructions whose register writes are plain are walked through.
std::optional<std::pair<int, int>> Finder::farPointerStored(std::uint32_t callee) const {
    constexpr int walkLimit = 24;
    std::uint16_t written = 0;
    Instruction insn;
    Instruction next;
    std::uint32_t file = callee;
    for (int n = 0; n < walkLimit; ++n) {
        if (file >= romSize_ || !(trace_.flags[file] & CodeStart) || !decode(file, insn)) return std::nullopt;
        if (insn.flow.kind != FlowKind::FallThrough || insn.prefixes.repeat != 0 || insn.stringInstruction)
            return std::nullopt;
        const Operand& a = insn.operands[0];
        const Operand& b = insn.operands[1];
        const std::uint16_t opcode = insn.opcode;
        if (opcode == 0x89 && a.kind == OperandKind::Memory && b.kind == OperandKind::Register && isGpr16(b.reg) &&
            !(written & (1u << b.reg.number))) {
            const std::uint32_t after = file + insn.length;
            if (after < romSize_ && (trace_.flags[after] & CodeStart) && decode(after, next)) {
                const Operand& a2 = next.operands[0];
                const Operand& b2 = next.operands[1];
                if (next.opcode == 0x89 && a2.kind == OperandKind::Memory && b2.kind == OperandKind::Register &&
                    isGpr16(b2.reg) && b2.reg.number != b.reg.number && !(written & (1u << b2.reg.number)) &&
                    a2.mem.segment == a.mem.segment && a2.mem.base.cls == a.mem.base.cls &&
                    a2.mem.base.number == a.mem.base.number && a2.mem.index.cls == a.mem.index.cls &&
                    a2.mem.index.number == a.mem.index.number &&
                    ((a2.mem.displacement - a.mem.displacement) & 0xFFFF) == 2)
                    return std::make_pair(int{b.reg.number}, int{b2.reg.number});
            }
        }
        // What the instruction writes: its first operand when a register,
        // ax for in; anything with other register writes ends the walk.
        const bool plain = (opcode <= 0x3D && (opcode & 7) <= 5) || (opcode >= 0x40 && opcode <= 0x4F) ||
                           (opcode >= 0x80 && opcode <= 0x85) || (opcode >= 0x88 && opcode <= 0x8E) ||
                           (opcode >= 0xB0 && opcode <= 0xBF) || opcode == 0xA8 || opcode == 0xA9 ||
                           opcode == 0xC0 || opcode == 0xC1 || opcode == 0xC6 || opcode == 0xC7 ||
                           (opcode >= 0xD0 && opcode <= 0xD3) || opcode == 0xE4 || opcode == 0xE5 ||
                           opcode == 0xE6 || opcode == 0xE7 || opcode == 0xEC || opcode == 0xED || opcode == 0xEE ||
                           opcode == 0xEF || opcode == 0xFA || opcode == 0xFB || opcode == 0xFC;
        if (!plain) return std::nullopt;
        if (opcode == 0xE4 || opcode == 0xE5 || opcode == 0xEC || opcode == 0xED) written |= 1u;
        if (opcode == 0x8E) {
            // a segment register: no general one
        } else if (a.kind == OperandKind::Register && isGpr16(a.reg)) {
            written |= static_cast<std::uint16_t>(1u << a.reg.number);
        } else if (a.kind == OperandKind::Register && a.reg.cls == RegisterClass::Gpr8) {
            written |= static_cast<std::uint16_t>(1u << (a.reg.number & 3));
        } else if (a.kind == OperandKind::Register) {
            return std::nullopt;
        }
        file += insn.length;
    }
    return std::nullopt;
}

// A far call to a routine that stores two registers as a far pointer
// (farPointerStored), with immediates in them that some path brings: the
// segment, when its paragraph is in the ROM, and the offset keep their
// numbers as ones that may be an address (the segment one that may be a
// ROM segment). What the routine does with the pointer, and so whether it
// is one to the ROM, is not followed into it.
void Finder::farPointerArguments(const Instruction& insn) {
    const Operand& a = insn.operands[0];
    if (insn.operandCount < 1 || a.kind != OperandKind::FarPointer) return;
    const CpuAddress to{a.far.segment, static_cast<std::uint16_t>(a.far.offset)};
    const auto callee = mapping_.fileOffset(to.linear());
    if (!callee || *callee >= romSize_ || !(trace_.flags[*callee] & CodeStart)) return;
    const auto stored = farPointerStored(*callee);
    if (!stored) return;
    std::vector<std::uint32_t> segments;
    forEachSource(regs_[static_cast<std::size_t>(stored->second)], [&](const Source& s) {
        if (s.indexed || (s.value & 0x0FFF) == 0 || !mapping_.fileOffset((std::uint32_t{s.value} << 4) & 0xFFFFF)) return;
        if (!hasSymbol(s.origin, SymbolPart::Immediate)) segments.push_back(s.origin);
    });
    if (segments.empty()) return;
    for (const std::uint32_t origin : segments) maybeSegment_.insert(origin);
    forEachSource(regs_[static_cast<std::size_t>(stored->first)], [&](const Source& s) {
        if (!s.indexed && !hasSymbol(s.origin, SymbolPart::Immediate)) maybe_.insert(s.origin);
    });
}

void Finder::update(std::uint32_t file, const Instruction& insn, std::uint16_t cs) {
    const Operand& a = insn.operands[0];
    const Operand& b = insn.operands[1];
    const std::uint16_t opcode = insn.opcode;
    stackUse(file, insn, cs);
    if (naming_ && some_ && opcode == 0x9A) farPointerArguments(insn);
    // Segment registers.
    if (opcode == 0x8E && a.reg.number <= SegDS) {
        SegmentValue v;
        if (b.kind == OperandKind::Register && isGpr16(b.reg) && regs_[b.reg.number].known &&
            !regs_[b.reg.number].indexed)
            v = SegmentValue{SegmentValue::Constant, regs_[b.reg.number].value};
        // An immediate loaded into a segment register: a segment number.
        const KnownWord& k = b.kind == OperandKind::Register && isGpr16(b.reg) ? regs_[b.reg.number] : KnownWord{};
        if (naming_ && k.known && k.fromImmediate && !k.indexed) segmentLoads_.emplace_back(k.origin, k.value);
        side_.segs[a.reg.number] = v.kind == SegmentValue::Unknown ? global_[a.reg.number] : v;
    }
    if (opcode == 0x07 || opcode == 0x17 || opcode == 0x1F) {
        const int seg = opcode == 0x07 ? SegES : opcode == 0x17 ? SegSS : SegDS;
        const SegmentValue v = popWord();
        side_.segs[seg] = v.kind == SegmentValue::Unknown ? global_[seg] : v;
    }
    if (opcode == 0x0E) {
        side_.pushed = cs;
        side_.pushedAt = file;
        return;
    }
    // push byte N: a small constant (pop es / pop ds after it).
    if (opcode == 0x6A) {
        side_.pushed = static_cast<std::uint16_t>(a.imm.value);
        side_.pushedAt = file;
        return;
    }
    // push es / ss / ds with a known value: pop ds after push es copies it.
    if (opcode == 0x06 || opcode == 0x16 || opcode == 0x1E) {
        const auto v = segmentOf(opcode == 0x06 ? SegES : opcode == 0x16 ? SegSS : SegDS, cs);
        side_.pushed = v.value_or(0);
        side_.pushedAt = v ? file : ~0u;
        return;
    }
    // push imm16 / ret: a return address.
    if (opcode == 0x68 && a.imm.size == 2) {
        side_.pushed = static_cast<std::uint16_t>(a.imm.value);
        side_.pushedAt = file;
        maybe(file, cs, side_.pushed);
        return;
    }
    if ((opcode == 0xC3 || opcode == 0xC2) && side_.pushedAt != ~0u && rom_[side_.pushedAt] == 0x68) {
        const std::uint32_t linear = ((std::uint32_t{cs} << 4) + side_.pushed) & 0xFFFFF;
        if (const auto target = mapping_.fileOffset(linear); target && (trace_.flags[*target] & CodeStart))
            name(side_.pushedAt, SymbolPart::Immediate, cs, side_.pushed, true);
    }
    if (opcode >= 0x50 && opcode <= 0x57 && regs_[opcode - 0x50].known && !regs_[opcode - 0x50].indexed) {
        side_.pushed = regs_[opcode - 0x50].value;
        side_.pushedAt = file;
        return;
    }
    side_.pushedAt = ~0u;

    // Memory operands.
    for (int k = 0; k < insn.operandCount; ++k)
        if (insn.operands[k].kind == OperandKind::Memory && opcode != 0x8D) memoryUse(file, insn, insn.operands[k].mem, cs);

    // Stores into the vector table: the offset of a handler.
    if ((opcode == 0xC7 || opcode == 0x89) && a.kind == OperandKind::Memory && a.mem.displacementSize == 2 &&
        a.mem.base.cls == RegisterClass::None && a.mem.index.cls == RegisterClass::None) {
        const auto segment = segmentOf(a.mem.segment, cs);
        const std::uint32_t at = a.mem.displacement & 0xFFFF;
        if (segment && *segment == 0 && at < vectorTableEnd && at % 4 == 0 && storesSegment(file + insn.length, at + 2)) {
            if (naming_) vectors_.insert(at);
            std::uint32_t origin = file;
            std::uint16_t value = 0;
            bool have = false;
            if (opcode == 0xC7 && b.imm.size == 2) {
                value = static_cast<std::uint16_t>(b.imm.value);
                have = true;
            } else if (opcode == 0x89 && isGpr16(b.reg) && may_[b.reg.number].known &&
                       may_[b.reg.number].fromImmediate && !may_[b.reg.number].indexed) {
                value = may_[b.reg.number].value;
                origin = may_[b.reg.number].origin;
                have = true;
            }
            const std::uint32_t linear = ((std::uint32_t{cs} << 4) + value) & 0xFFFFF;
            if (have) {
                if (const auto target = mapping_.fileOffset(linear); target && (trace_.flags[*target] & CodeStart))
                    name(origin, SymbolPart::Immediate, cs, value, true);
            }
        }
    }
    // call/jmp through a register set by an immediate.
    if (opcode == 0xFF && a.kind == OperandKind::Register && isGpr16(a.reg) &&
        (insn.flow.kind == FlowKind::Call || insn.flow.kind == FlowKind::Jump) && !insn.flow.far) {
        forEachSource(may_[a.reg.number], [&](const Source& s) {
            if (s.indexed) return;
            const std::uint32_t linear = ((std::uint32_t{cs} << 4) + s.value) & 0xFFFFF;
            if (const auto target = mapping_.fileOffset(linear); target && (trace_.flags[*target] & CodeStart))
                name(s.origin, SymbolPart::Immediate, cs, s.value, true);
        });
    }

    // General registers.
    if (opcode >= 0xB8 && opcode <= 0xBF && b.imm.size == 2) {
        regs_[opcode - 0xB8] = KnownWord{true, static_cast<std::uint16_t>(b.imm.value), file, true};
        maybe(file, cs, static_cast<std::uint16_t>(b.imm.value));
        return;
    }
    if (opcode == 0xC7 && b.imm.size == 2) maybe(file, cs, static_cast<std::uint16_t>(b.imm.value));
    if (opcode == 0x8C && a.kind == OperandKind::Register && isGpr16(a.reg)) {
        const auto v = segmentOf(b.reg.number, cs);
        regs_[a.reg.number] = v ? KnownWord{true, *v, file, false} : KnownWord{};
        return;
    }
    if ((opcode == 0x31 || opcode == 0x33 || opcode == 0x29 || opcode == 0x2B) && a.kind == OperandKind::Register &&
        b.kind == OperandKind::Register && a.reg.number == b.reg.number && isGpr16(a.reg)) {
        regs_[a.reg.number] = KnownWord{true, 0, file, false};
        return;
    }
    if ((opcode == 0x89 || opcode == 0x8B) && a.kind == OperandKind::Register && b.kind == OperandKind::Register &&
        isGpr16(a.reg) && isGpr16(b.reg)) {
        regs_[a.reg.number] = regs_[b.reg.number];
        return;
    }
    // shl reg, 4 of a number whose paragraph is in the ROM: the linear
    // address of a segment's start (mov ax, SEG / mov dx, ax / shl dx, 4).
    if (naming_ && opcode == 0xC1 && a.kind == OperandKind::Register && isGpr16(a.reg) && insn.hasModrm &&
        ((rom_[file + insn.modrmOffset] >> 3) & 7) == 4 && (b.imm.value & 0xFF) == 4) {
        const KnownWord& k = regs_[a.reg.number];
        if (k.known && k.fromImmediate && !k.indexed && (k.value & 0x0FFF) != 0 &&
            mapping_.fileOffset((std::uint32_t{k.value} << 4) & 0xFFFFF))
            maybeSegment_.insert(k.origin);
    }
    // add bx, table where bx is a small index (mov bl, [n] / mov bh, 0 /
    // add bx, bx): bx points into what starts at the immediate.
    const unsigned modrmReg = insn.hasModrm ? (rom_[file + insn.modrmOffset] >> 3) & 7 : 8;
    if (a.kind == OperandKind::Register && isGpr16(a.reg) && !regs_[a.reg.number].known &&
        regs_[a.reg.number].limit != 0) {
        KnownWord& r = regs_[a.reg.number];
        if (opcode == 0x81 && modrmReg == 0 && b.imm.size == 2 &&
            static_cast<std::uint16_t>(b.imm.value) >= 0x100) {
            const std::uint16_t limit = r.limit;
            r = KnownWord{true, static_cast<std::uint16_t>(b.imm.value), file, true, true};
            r.limit = limit;  // the table's extent, for the words read from it
            return;
        }
        const bool doubles = ((opcode == 0x01 || opcode == 0x03) && b.kind == OperandKind::Register &&
                              isGpr16(b.reg) && b.reg.number == a.reg.number) ||
                             (opcode == 0xD1 && modrmReg == 4);
        if (doubles && r.limit <= 0x4000) {
            r = KnownWord{.limit = static_cast<std::uint16_t>(r.limit * 2)};
            return;
        }
    }
    // add si, ax / add bx, 4: an index added to a table's start.
    if (a.kind == OperandKind::Register && isGpr16(a.reg) && regs_[a.reg.number].known &&
        regs_[a.reg.number].fromImmediate &&
        (((opcode == 0x01 || opcode == 0x03) && b.kind == OperandKind::Register && isGpr16(b.reg) &&
          b.reg.number != a.reg.number) ||
         ((opcode == 0x81 || opcode == 0x83) && insn.hasModrm && ((rom_[file + insn.modrmOffset] >> 3) & 7) == 0))) {
        regs_[a.reg.number].indexed = true;
        regs_[a.reg.number].stepped = false;
        return;
    }
    if (a.kind == OperandKind::Register && isGpr16(a.reg) && regs_[a.reg.number].many &&
        (((opcode == 0x01 || opcode == 0x03) && b.kind == OperandKind::Register && isGpr16(b.reg) &&
          b.reg.number != a.reg.number) ||
         ((opcode == 0x81 || opcode == 0x83) && modrmReg == 0))) {
        std::vector<Source> sources = sets_[regs_[a.reg.number].origin];
        for (Source& source : sources) source.indexed = true;
        regs_[a.reg.number] = ofSources(std::move(sources));
        return;
    }
    // Anything else that writes a general register forgets it; string
    // instructions move si and di on, and a call may change any register.
    if (insn.flow.kind == FlowKind::SoftwareInterrupt) {
        for (KnownWord& r : regs_) r = {};
        return;
    }
    if (insn.flow.kind == FlowKind::Call) return;  // what the callee changes: see block()
    if (insn.stringInstruction) {
        // lods and outs move si on, stos, scas and ins di, movs and cmps both.
        const bool si = opcode == 0xAC || opcode == 0xAD || opcode == 0x6E || opcode == 0x6F || opcode == 0xA4 ||
                        opcode == 0xA5 || opcode == 0xA6 || opcode == 0xA7;
        const bool di = !(opcode == 0xAC || opcode == 0xAD || opcode == 0x6E || opcode == 0x6F);
        if (si) regs_[6] = {};
        if (di) regs_[7] = {};
        if (insn.prefixes.repeat != 0) regs_[1] = {};
        if (opcode == 0xAC || opcode == 0xAD) regs_[0] = {};
    }
    const bool readsOnly = opcode == 0x39 || opcode == 0x3B || opcode == 0x38 || opcode == 0x3A || opcode == 0x3C ||
                           opcode == 0x3D || opcode == 0x84 || opcode == 0x85 || opcode == 0xA8 || opcode == 0xA9 ||
                           (opcode >= 0x50 && opcode <= 0x57) || opcode == 0xE6 || opcode == 0xE7 || opcode == 0xEE ||
                           opcode == 0xEF;
    if (readsOnly) return;
    if (a.kind == OperandKind::Register && (isGpr16(a.reg) || a.reg.cls == RegisterClass::Gpr8))
        regs_[a.reg.cls == RegisterClass::Gpr8 ? (a.reg.number & 3) : a.reg.number] = {};
    // mov bh, 0 / xor bh, bh: what bx holds is a byte.
    if (a.kind == OperandKind::Register && a.reg.cls == RegisterClass::Gpr8 && a.reg.number >= 4 &&
        ((opcode >= 0xB4 && opcode <= 0xB7 && (b.imm.value & 0xFF) == 0) ||
         ((opcode == 0x30 || opcode == 0x32 || opcode == 0x28 || opcode == 0x2A) && b.kind == OperandKind::Register &&
          b.reg.cls == RegisterClass::Gpr8 && b.reg.number == a.reg.number)))
        regs_[a.reg.number & 3].limit = 0x100;
    // Instructions with implicit destinations.
    switch (opcode) {
    case 0xF6: case 0xF7:
        // mul, imul, div, idiv: ax (and dx for words); test, not, neg: the operand (above).
        if (insn.hasModrm && ((rom_[file + insn.modrmOffset] >> 3) & 7) >= 4) {
            regs_[0] = {};
            if (opcode == 0xF7) regs_[2] = {};
        }
        break;
    case 0x60: case 0x61: case 0x98: case 0x99: case 0xE4: case 0xE5: case 0xEC: case 0xED:
    case 0xD7: case 0xC4: case 0xC5: case 0xD4: case 0xD5: case 0x27: case 0x2F: case 0x37: case 0x3F: case 0x9F:
    case 0xD6: case 0x69: case 0x6B: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:
    case 0x86: case 0x87: case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xC8: case 0xC9: case 0x8F:
        for (KnownWord& r : regs_) r = {};
        break;
    default:
        // push ax ... pop si: what some path pushed (the pushes and pops in
        // between are paired).
        if (opcode >= 0x58 && opcode <= 0x5F) regs_[opcode - 0x58] = some_ ? words_[popped_] : KnownWord{};
        if (opcode >= 0x40 && opcode <= 0x4F) regs_[opcode & 7] = {};
        break;
    }
    if (insn.operandCount > 1 && b.kind == OperandKind::Register && (opcode == 0x86 || opcode == 0x87))
        regs_[b.reg.number & 7] = {};
}

std::uint32_t Finder::wordOf(const KnownWord& k) {
    if (!k.known && !k.many && !k.conflict) return 0;
    std::uint64_t h = std::uint64_t{k.value} | std::uint64_t{k.origin} << 16;
    h = h * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{k.known} | std::uint64_t{k.fromImmediate} << 1 |
                                     std::uint64_t{k.indexed} << 2 | std::uint64_t{k.conflict} << 3 |
                                     std::uint64_t{k.many} << 4 | std::uint64_t{k.limit} << 5);
    return words_.intern(k, h);
}

// The value some path brings that is one of `sources` (in the order of
// their instructions, one each): the immediate itself when it is one, a
// set of them when a few, not known past sourceLimit.
KnownWord Finder::ofSources(std::vector<Source> sources) {
    if (sources.size() > sourceLimit) return KnownWord{.conflict = true};
    if (sources.size() == 1) return KnownWord{true, sources[0].value, sources[0].origin, true, sources[0].indexed};
    std::uint64_t h = 1469598103934665603ull;
    for (const Source& source : sources)
        h = (h ^ (std::uint64_t{source.origin} | std::uint64_t{source.value} << 32 | std::uint64_t{source.indexed} << 48)) *
            1099511628211ull;
    return KnownWord{.origin = sets_.intern(std::move(sources), h), .many = true};
}

// Joins what another path brings in a register into `to`, for the uses
// that one path suffices for: the immediates of both paths (an index
// added on either marks it added), not known when a path brings a value
// of another kind or too many. Whether `to` changed.
bool Finder::mergeSome(KnownWord& to, const KnownWord& other) {
    if (to.conflict || to == other) return false;
    const bool otherSome = other.known || other.many;
    if (!otherSome && !other.conflict) return false;  // nothing known on that path
    if (!to.known && !to.many) {
        to = other;
        return true;
    }
    if (other.conflict || (to.known && !to.fromImmediate) || (other.known && !other.fromImmediate)) {
        to = KnownWord{.conflict = true};
        return true;
    }
    std::vector<Source> sources;
    auto add = [&](const Source& s) {
        const auto at = std::lower_bound(sources.begin(), sources.end(), s.origin,
                                         [](const Source& x, std::uint32_t origin) { return x.origin < origin; });
        if (at != sources.end() && at->origin == s.origin) at->indexed |= s.indexed;
        else sources.insert(at, s);
    };
    forEachSource(to, add);
    forEachSource(other, add);
    const KnownWord joined = ofSources(std::move(sources));
    if (joined == to) return false;
    to = joined;
    return true;
}

// Words of data followed through the registers, with what some path brings
// (`before`: the registers where the instruction starts; regs_: after it):
//   - a word read from a known place (mov si, [cs:0x0120]; mov si, [cs:bx]
//     with bx a table's start plus an index; mov si, [0x0046] from RAM;
//     lodsw with si known) is remembered in the register it goes to, through
//     copies, additions of a small number or of a register holding no such
//     word, and string instructions moving it on;
//   - such a register used as the address of a memory operand whose segment
//     is the ROM's (cs, or one the ROM is mapped at) shows the word to hold
//     an address: a ROM word or table is a pointer (pointerData bounds the
//     table), a RAM word holds pointers;
//   - stores of an immediate or of a known ROM word into a known RAM word
//     (mov [0x0042], ax; stosw; movsw with si and di known) are kept: where
//     that RAM word holds pointers, what is stored is one.
// si and di set by an immediate are moved on by the string instructions
// (when the traced code has no std) so that a movsw after a movsb knows its
// source.
void Finder::dataFlow(std::uint32_t file, const Instruction& insn, std::uint16_t cs, const std::array<KnownWord, 8>& before,
                      const std::array<SegmentValue, 4>& segsBefore) {
    const std::uint16_t op = insn.opcode;
    const std::array<SegmentValue, 4> segsAfter = side_.segs;
    side_.segs = segsBefore;
    auto exact = [](const KnownWord& k) -> std::optional<std::uint16_t> {
        if (!k.known) return std::nullopt;
        if (!k.indexed) return k.value;
        if (k.stepped) return static_cast<std::uint16_t>(k.value + k.moved);
        return std::nullopt;
    };
    struct Place {
        std::uint8_t kind = ReadNone;
        std::uint32_t at = 0;
        std::uint8_t span = 0;
    };
    // Where a 16-bit memory operand is: one ROM word, a ROM table, one RAM word.
    auto place = [&](const MemoryOperand& m) -> Place {
        if (m.addressSize != 2) return {};
        const auto segment = segmentOf(m.segment, cs);
        if (!segment) return {};
        const bool hasBase = m.base.cls != RegisterClass::None;
        const bool hasIndex = m.index.cls != RegisterClass::None;
        const auto displacement = static_cast<std::uint16_t>(m.displacementSize ? m.displacement : 0);
        std::uint16_t offset = 0;
        std::uint8_t kind = ReadRom;
        std::uint8_t span = 0;
        if (!hasBase && !hasIndex) {
            if (m.displacementSize != 2) return {};
            offset = displacement;
        } else if (hasBase != hasIndex) {
            const KnownWord& k = before[(hasBase ? m.base : m.index).number & 7];
            if (const auto v = exact(k)) {
                offset = static_cast<std::uint16_t>(*v + displacement);
            } else if (k.known && k.fromImmediate && k.indexed && !k.stepped) {
                offset = static_cast<std::uint16_t>(k.value + displacement);  // a table's start plus an index
                kind = ReadTable;
                span = displacement == 0 && k.limit ? static_cast<std::uint8_t>(std::countr_zero(k.limit)) : 0;
            } else if (!k.known && m.displacementSize == 2) {
                offset = displacement;  // [bx+table]
                kind = ReadTable;
                span = k.limit ? static_cast<std::uint8_t>(std::countr_zero(k.limit)) : 0;
            } else {
                return {};
            }
        } else {
            return {};
        }
        const std::uint32_t linear = ((std::uint32_t{*segment} << 4) + offset) & 0xFFFFF;
        const auto f = mapping_.fileOffset(linear);
        if (f && *f + 1 < romSize_) {
            if (*segment != cs && mapping_.cpuAddress(*f).linear() != linear) return {};
            return {kind, *f, span};
        }
        if (!f && kind == ReadRom && linear + 1 < ramEnd) return {ReadRam, linear, 0};
        return {};
    };
    const Operand* source = nullptr;  // the memory operand a string instruction reads (ds:si)
    const Operand* target = nullptr;  // es:di
    for (int k = 0; k < insn.operandCount; ++k) {
        const Operand& o = insn.operands[k];
        if (o.kind != OperandKind::Memory || !o.mem.stringForm) continue;
        ((o.mem.base.cls != RegisterClass::None ? o.mem.base : o.mem.index).number == 7 ? target : source) = &o;
    }
    auto keep = [&](unsigned r, const KnownWord& from) {
        regs_[r].readKind = from.readKind;
        regs_[r].readSpan = from.readSpan;
        regs_[r].readAt = from.readAt;
    };
    const Operand& a = insn.operands[0];
    const Operand& b = insn.operands[1];
    const unsigned modrmReg = insn.hasModrm ? (rom_[file + insn.modrmOffset] >> 3) & 7 : 8;

    // The uses: through a register holding a word read from a known place.
    if (naming_ && op != 0x8D) {
        for (int k = 0; k < insn.operandCount; ++k) {
            const Operand& o = insn.operands[k];
            if (o.kind != OperandKind::Memory || o.mem.addressSize != 2) continue;
            const MemoryOperand& m = o.mem;
            const bool hasBase = m.base.cls != RegisterClass::None;
            const bool hasIndex = m.index.cls != RegisterClass::None;
            if (hasBase == hasIndex || (!m.stringForm && m.displacementSize == 2)) continue;
            const KnownWord& w = before[(hasBase ? m.base : m.index).number & 7];
            if (w.readKind == ReadNone) continue;
            const auto segment = segmentOf(m.segment, cs);
            if (!segment || (*segment != cs && !mapping_.fileOffset(std::uint32_t{*segment} << 4))) continue;
            const PointerUse use{*segment, file, w.readSpan, w.readKind == ReadTable};
            auto& uses = w.readKind == ReadRam ? ramWords_ : romWords_;
            const auto [it, fresh] = uses.emplace(w.readAt, use);
            if (!fresh && use.table && (!it->second.table || use.span > it->second.span) && it->second.segment == use.segment)
                it->second = use;
        }
    }

    // The stores into RAM words.
    if (naming_) {
        auto store = [&](const Operand* to, const KnownWord& value, std::uint32_t immediateAt, std::uint16_t immediate) {
            if (to == nullptr) return;
            const Place p = place(to->mem);
            if (p.kind != ReadRam) return;
            if (immediateAt != ~0u) {
                stores_.push_back({p.at, immediateAt, immediate, true, file});
            } else if (value.known && value.fromImmediate && !value.indexed) {
                stores_.push_back({p.at, value.origin, value.value, true, file});
            } else if (value.readKind == ReadRom) {
                stores_.push_back({p.at, value.readAt, 0, false, file});
            }
        };
        if ((op == 0x89 || op == 0xA3) && a.kind == OperandKind::Memory && b.kind == OperandKind::Register && isGpr16(b.reg))
            store(&a, before[b.reg.number & 7], ~0u, 0);
        else if (op == 0xC7 && a.kind == OperandKind::Memory && b.imm.size == 2)
            store(&a, KnownWord{}, file, static_cast<std::uint16_t>(b.imm.value));
        else if (op == 0xAB)
            store(target, before[0], ~0u, 0);
        else if (op == 0xA5 && source != nullptr) {
            const Place from = place(source->mem);
            if (from.kind == ReadRom) store(target, KnownWord{.readKind = ReadRom, .readAt = from.at}, ~0u, 0);
        }
    }

    // Words read into a register.
    if ((op == 0x8B || op == 0xA1) && a.kind == OperandKind::Register && isGpr16(a.reg) && b.kind == OperandKind::Memory) {
        const Place p = place(b.mem);
        regs_[a.reg.number & 7].readKind = p.kind;
        regs_[a.reg.number & 7].readSpan = p.span;
        regs_[a.reg.number & 7].readAt = p.at;
        if (naming_ && p.kind == ReadRam) {
            StreamStart start{file, p.at};
            for (std::uint8_t g = 0; g <= SegDS; ++g)
                if (const auto v = segmentOf(g, cs)) start.segs[g] = *v;
            streamStarts_.push_back(start);
        }
    } else if (op == 0xAD && source != nullptr) {
        const Place p = place(source->mem);
        if (p.kind != ReadTable) {
            regs_[0].readKind = p.kind;
            regs_[0].readAt = p.at;
        }
    }
    // ... and kept through what moves a pointer on.
    if ((op == 0x01 || op == 0x03) && a.kind == OperandKind::Register && b.kind == OperandKind::Register &&
        isGpr16(a.reg) && isGpr16(b.reg) && before[b.reg.number].readKind == ReadNone &&
        !regs_[a.reg.number].known)
        keep(a.reg.number, before[a.reg.number]);
    if ((op == 0x83 && (modrmReg == 0 || modrmReg == 5)) ||
        (op == 0x81 && (modrmReg == 0 || modrmReg == 5) && static_cast<std::uint16_t>(b.imm.value) < 0x100)) {
        if (a.kind == OperandKind::Register && isGpr16(a.reg) && !regs_[a.reg.number].known)
            keep(a.reg.number, before[a.reg.number]);
    }
    if (op >= 0x40 && op <= 0x4F && insn.operandCount > 0 && a.kind == OperandKind::Register && isGpr16(a.reg))
        keep(op & 7, before[op & 7]);
    if (insn.stringInstruction) {
        const bool si = op == 0xAC || op == 0xAD || op == 0x6E || op == 0x6F || op == 0xA4 || op == 0xA5 ||
                        op == 0xA6 || op == 0xA7;
        const bool di = !(op == 0xAC || op == 0xAD || op == 0x6E || op == 0x6F);
        const std::uint16_t size = (op & 1) ? 2 : 1;
        for (const unsigned r : {6u, 7u}) {
            if (!(r == 6 ? si : di)) continue;
            if (insn.prefixes.repeat == 0 && directionUp_ && !insn.prefixes.operandSize && !insn.prefixes.addressSize && exact(before[r]) && !regs_[r].known) {
                KnownWord moved = before[r];
                moved.moved = static_cast<std::uint16_t>((moved.indexed ? moved.moved : 0) + size);
                moved.indexed = true;
                moved.stepped = true;
                moved.readKind = ReadNone;
                regs_[r] = moved;
            } else if (!regs_[r].known) {
                keep(r, before[r]);
            }
        }
    }
    side_.segs = segsAfter;
}

bool Finder::merge(State& into, const State& from) {
    if (!from.reached) return false;
    if (!into.reached) {
        into = from;
        return true;
    }
    bool changed = false;
    // The same immediate with an index added on one path: an index added.
    auto sameStart = [](const KnownWord& x, const KnownWord& y) {
        return x.known && y.known && x.value == y.value && x.origin == y.origin && x.fromImmediate == y.fromImmediate;
    };
    for (std::size_t r = 0; r < into.regs.size(); ++r) {
        KnownWord& to = into.regs[r];
        const KnownWord& other = from.regs[r];
        if (!to.known || to == other) continue;
        if (sameStart(to, other)) to.indexed = true;
        else to = {};
        changed = true;
    }
    for (std::size_t r = 0; r < into.may.size(); ++r) changed |= mergeSome(into.may[r], from.may[r]);
    for (std::size_t g = 0; g < into.segs.size(); ++g) {
        if (!(into.segs[g] == from.segs[g]) && !(into.segs[g] == global_[g])) {
            into.segs[g] = global_[g];
            changed = true;
        }
    }
    if (into.depth != from.depth && into.depth != 0) {
        into.depth = 0;
        changed = true;
    }
    for (std::size_t k = 0; k < into.depth; ++k) {
        if (into.stack[k].kind != SegmentValue::Unknown && !(into.stack[k] == from.stack[k])) {
            into.stack[k] = {};
            changed = true;
        }
        if (into.words[k] != from.words[k]) {
            KnownWord word = words_[into.words[k]];
            if (mergeSome(word, words_[from.words[k]])) {
                into.words[k] = wordOf(word);
                changed = true;
            }
        }
    }
    if (into.pushedAt != ~0u && (into.pushedAt != from.pushedAt || into.pushed != from.pushed)) {
        into.pushedAt = ~0u;
        changed = true;
    }
    return changed;
}

std::optional<std::uint32_t> Finder::targetOf(std::uint32_t file, const Instruction& insn) const {
    if (insn.flow.indirect || insn.flow.far || insn.operandCount < 1 || insn.operands[0].kind != OperandKind::Branch)
        return std::nullopt;
    const Label* label = trace_.labelOfTarget(file, insn.operands[0].branch.target & 0xFFFFF, mapping_, &labelHint_);
    if (label == nullptr || !label->inRom || label->fileOffset >= romSize_ ||
        !(trace_.flags[label->fileOffset] & CodeStart))
        return std::nullopt;
    return label->fileOffset;
}

// The registers an instruction may write: those whose value differs after
// it from a value nothing else can produce (twice, with two such values).
std::uint16_t Finder::writesOf(std::uint32_t file, const Instruction& insn, std::uint16_t cs) {
    std::uint16_t writes = 0;
    for (std::uint32_t round = 0; round < 2; ++round) {
        State before;
        for (std::uint32_t r = 0; r < 8; ++r)
            before.regs[r] = KnownWord{true, static_cast<std::uint16_t>(0xF0F0 + 0x101 * round + r),
                                       0xFFFFFF00u + r, false, false};
        for (std::uint32_t g = 0; g < 4; ++g)
            before.segs[g] = SegmentValue{SegmentValue::Constant, static_cast<std::uint16_t>(0xE0E0 + 0x101 * round + g)};
        load(before);
        update(file, insn, cs);
        for (std::uint32_t r = 0; r < 8; ++r)
            if (!(regs_[r] == before.regs[r])) writes |= static_cast<std::uint16_t>(1u << r);
        for (std::uint32_t g = 0; g < 4; ++g)
            if (!(side_.segs[g] == before.segs[g])) writes |= static_cast<std::uint16_t>(1u << (8 + g));
    }
    return writes;
}

const Summary& Finder::summary(std::uint32_t callee) {
    constexpr std::size_t stepLimit = 4096;        // instructions walked for one subroutine
    constexpr std::size_t totalLimit = 1u << 22;   // for all of them
    if (const std::uint32_t* k = summaryIndex_.find(callee)) {
        // Still being walked: a recursive call may change anything.
        Summary& known = summaries_[*k];
        if (!known.done) known.all = true;
        return known;
    }
    summaryOf(callee);
    Summary result;
    std::vector<std::uint32_t> returns;
    std::vector<std::uint32_t> stack{callee};
    OffsetMap seen;
    seen.at(callee, 1);
    std::size_t steps = 0;
    Instruction insn;
    auto visit = [&](std::uint32_t to) {
        if (!seen.contains(to)) {
            seen.at(to, 1);
            stack.push_back(to);
        }
    };
    while (!stack.empty() && !result.all) {
        const std::uint32_t file = stack.back();
        stack.pop_back();
        if (++steps > stepLimit || ++summarySteps_ > totalLimit || !decode(file, insn)) {
            result.all = true;
            break;
        }
        const std::uint16_t cs = trace_.addressOf(file).segment;
        cs_ = cs;
        result.writes |= writesOf(file, insn, cs);
        const std::uint32_t next = file + insn.length;
        const auto target = targetOf(file, insn);
        switch (insn.flow.kind) {
        case FlowKind::FallThrough:
        case FlowKind::Halt:
            visit(next);
            break;
        case FlowKind::SoftwareInterrupt:
            result.writes |= 0xFF;
            visit(next);
            break;
        case FlowKind::ConditionalJump:
        case FlowKind::Loop:
            if (!target) result.all = true;
            else visit(*target);
            visit(next);
            break;
        case FlowKind::Jump:
            if (target) visit(*target);
            else if (const auto* entries = entriesOf(file); entries && insn.flow.indirect && !insn.flow.far)
                for (const std::uint32_t e : *entries) visit(e);
            else result.all = true;
            break;
        case FlowKind::Call:
            if (target && summaryDepth_ < depthLimit) {
                ++summaryDepth_;
                const Summary inner = summary(*target);
                --summaryDepth_;
                if (inner.all) result.all = true;
                result.writes |= inner.writes;
            } else if (target) {
                result.all = true;  // calls nested deeper than any program's: not followed
            } else {
                result.writes |= 0xFF;  // an indirect or far call: the general registers
            }
            visit(next);
            break;
        case FlowKind::Return:
            if (insn.flow.far) {
                result.all = true;
            } else if (const auto* entries = entriesOf(file)) {
                for (const std::uint32_t e : *entries) visit(e);  // push ax / ret through a table
            } else {
                returns.push_back(file);
            }
            break;
        default:
            result.all = true;
            break;
        }
    }
    result.done = true;
    Summary& kept = summaryOf(callee);
    if (kept.all) result.all = true;
    kept = result;
    for (auto ret = returns.rbegin(); ret != returns.rend(); ++ret) links_.putInFront(kept.returns, *ret);
    for (const std::uint32_t ret : returns) retOwners_[ret].push_back(callee);
    return kept;
}

void Finder::propagate(std::uint32_t to, const State& state) {
    if (to >= romSize_ || !(trace_.flags[to] & CodeStart)) return;
    if (mergeAt(in_, to, state)) work_.push_back(to);
}

// The place after a call: what the callee does not change is what the
// caller had; what it changes, what its returns see.
void Finder::returnSite(std::uint32_t site, std::uint32_t callee) {
    const Summary sum = summaryOf(callee);
    const std::uint32_t* call = callState_.find(site);
    if (call == nullptr) return;
    State out = pool_[*call];
    out.pushedAt = ~0u;
    if (sum.all) {
        for (KnownWord& r : out.regs) r = {};
        for (KnownWord& r : out.may) r = {};
    } else {
        State exit;
        links_.forEach(sum.returns, [&](std::uint32_t ret) {
            if (const auto it = retState_.find(ret); it != retState_.end()) merge(exit, it->second);
        });
        if (!exit.reached) return;  // no return reached yet
        for (std::uint32_t r = 0; r < 8; ++r)
            if (sum.writes & (1u << r)) out.regs[r] = exit.regs[r], out.may[r] = exit.may[r];
        for (std::uint32_t g = 0; g < 4; ++g)
            if (sum.writes & (1u << (8 + g))) out.segs[g] = exit.segs[g];
    }
    Instruction insn;
    if (decode(site, insn)) propagate(site + insn.length, out);
}

void Finder::retReached(std::uint32_t ret, const State& state) {
    if (!merge(retState_[ret], state)) return;
    const auto owners = retOwners_.find(ret);
    if (owners == retOwners_.end()) return;
    for (const std::uint32_t callee : owners->second) {
        // Each call in the order the flow reached it.
        std::vector<std::uint32_t> sites;
        links_.forEach(summaryOf(callee).calls, [&](std::uint32_t site) { sites.push_back(site); });
        for (auto site = sites.rbegin(); site != sites.rend(); ++site) returnSite(*site, callee);
    }
}

// One instruction: the registers every path brings, then those some path
// brings (the symbols come from these; the segments and pushes from the first).
void Finder::step(std::uint32_t file, const Instruction& insn, std::uint16_t cs) {
    const bool naming = naming_;
    const SideState before = side_;
    const std::array<KnownWord, 8> may = may_;
    naming_ = false;
    update(file, insn, cs);
    const std::array<KnownWord, 8> must = regs_;
    const SideState after = side_;
    naming_ = naming;
    side_ = before;
    regs_ = may;
    some_ = true;
    update(file, insn, cs);
    some_ = false;
    dataFlow(file, insn, cs, may, before.segs);
    may_ = regs_;
    regs_ = must;
    const std::array<std::uint32_t, 8> words = side_.words;
    side_ = after;
    side_.words = words;
}

// From a block's start to the next block or the end of the path: with
// naming_, the symbols of its instructions; without, where the values go.
void Finder::block(std::uint32_t head) {
    load(pool_[*in_.find(head)]);
    Instruction insn;
    for (std::uint32_t file = head;;) {
        covered_[file] = true;
        if (!decode(file, insn)) return;
        const std::uint16_t cs = trace_.addressOf(file).segment;
        cs_ = cs;
        step(file, insn, cs);
        const std::uint32_t next = file + insn.length;
        const auto target = targetOf(file, insn);
        if (naming_) {
            // The states are settled: only where each instruction goes on.
        } else if (insn.flow.kind == FlowKind::ConditionalJump || insn.flow.kind == FlowKind::Loop ||
                   insn.flow.kind == FlowKind::Jump) {
            if (target) propagate(*target, save());
        } else if (insn.flow.kind == FlowKind::Call) {
            const State after = save();
            if (target) {
                State entry = after;
                entry.depth = 0;  // its own pushes
                propagate(*target, entry);
                const bool first = !callState_.contains(file);
                if (mergeAt(callState_, file, after)) {
                    if (first) {
                        summary(*target);
                        links_.putInFront(summaryOf(*target).calls, file);
                    }
                    returnSite(file, *target);
                }
            } else {
                State out = after;
                for (KnownWord& r : out.regs) r = {};
                for (KnownWord& r : out.may) r = {};
                out.pushedAt = ~0u;
                propagate(next, out);
            }
        } else if (insn.flow.kind == FlowKind::Return && !insn.flow.far && entriesOf(file) == nullptr) {
            retReached(file, save());
        }
        // Through a table the trace found: to each of its entries.
        if (const auto* entries = entriesOf(file); entries && !naming_) {
            State through = save();
            if (insn.flow.kind == FlowKind::Call) through.depth = 0;
            for (const std::uint32_t e : *entries) propagate(e, through);
        }
        // A far jump or call starts a path elsewhere (its target is a
        // block that knows nothing); after hlt an interrupt has run.
        if (!naming_ && insn.flow.far && insn.operandCount > 0 && insn.operands[0].kind == OperandKind::FarPointer) {
            const CpuAddress to{insn.operands[0].far.segment, static_cast<std::uint16_t>(insn.operands[0].far.offset)};
            if (const auto f = mapping_.fileOffset(to.linear()); f && *f < romSize_) propagate(*f, unknownState());
        }
        if (insn.flow.kind == FlowKind::Halt && !naming_) propagate(next, unknownState());
        switch (insn.flow.kind) {
        case FlowKind::FallThrough:
        case FlowKind::ConditionalJump:
        case FlowKind::Loop:
        case FlowKind::SoftwareInterrupt:
            break;
        default:
            return;  // a jump, call, return or hlt: the next block is reached through the flow
        }
        if (next >= romSize_ || !(trace_.flags[next] & CodeStart)) return;
        if (heads_[next]) {
            if (!naming_) propagate(next, save());
            return;
        }
        file = next;
    }
}

void Finder::scan() {
    // Where the values are known: every block from where paths start, then
    // from each block no path reaches through the flow seen here.
    covered_ = std::vector<bool>(romSize_);  // cleared a word at a time
    std::vector<std::uint32_t> starts = trace_.otherStarts;
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    auto settle = [&] {
        while (!work_.empty()) {
            const std::uint32_t head = work_.back();
            work_.pop_back();
            block(head);
        }
    };
    for (const auto& [entry, transfer] : trace_.tableStarts) {
        if (entry >= romSize_ || transfer >= romSize_ || !(trace_.flags[transfer] & CodeStart)) {
            starts.push_back(entry);  // nothing to carry the values from
            continue;
        }
        heads_[entry] = true;
        auto& entries = dispatch_[transfer];
        if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
    }
    std::sort(starts.begin(), starts.end());
    for (const std::uint32_t start : starts) {
        if (start >= romSize_ || !(trace_.flags[start] & CodeStart)) continue;
        heads_[start] = true;
        propagate(start, unknownState());
    }
    settle();
    for (std::uint32_t file = numbers_.next(0); file < romSize_; file = numbers_.next(file + 1)) {
        if (covered_[file]) continue;
        heads_[file] = true;
        propagate(file, unknownState());
        settle();
    }
    // The symbols, each instruction once with what every path brings to it.
    naming_ = true;
    std::vector<std::uint32_t> heads;
    std::size_t count = 0;
    in_.forEach([&](std::uint32_t, std::uint32_t state) { count += pool_[state].reached; });
    heads.reserve(count);
    in_.forEach([&](std::uint32_t head, std::uint32_t state) {
        if (pool_[state].reached) heads.push_back(head);
    });
    std::sort(heads.begin(), heads.end());
    for (const std::uint32_t head : heads) block(head);
}

// Command streams (streams.h): runs of the code from where it loads a RAM
// word, with the values the code stores into that word. What they show
// joins what dataFlow found: ROM words used as addresses, RAM words whose
// value is used as an address, ROM words copied into RAM words.
void Finder::commandStreams() {
    if (streamStarts_.empty()) return;
    std::vector<StreamStore> values;
    for (const RamStore& st : stores_) {
        if (st.immediate) values.push_back({st.ram, st.value});
        else if (st.from + 1 < romSize_)
            values.push_back({st.ram, static_cast<std::uint16_t>(rom_[st.from] | (rom_[st.from + 1] << 8))});
    }
    if (values.empty()) return;
    std::sort(streamStarts_.begin(), streamStarts_.end(),
              [](const StreamStart& x, const StreamStart& y) { return x.file < y.file; });
    streamStarts_.erase(std::unique(streamStarts_.begin(), streamStarts_.end(),
                                    [](const StreamStart& x, const StreamStart& y) { return x.file == y.file; }),
                        streamStarts_.end());
    const StreamFacts facts = runStreams(rom_, std::min(romSize_, trace_.flags.size()), decoder_.cpu(), mapping_, trace_,
                                         streamStarts_, values, directionUp_);
    std::vector<StreamStart>().swap(streamStarts_);
    for (const auto& p : facts.romPointers)
        romWords_.emplace(p.word, PointerUse{p.segment, p.use, 0, false, p.start, p.ram});
    for (const auto& p : facts.ramPointers)
        ramWords_.emplace(p.ram, PointerUse{p.segment, p.use, 0, false, p.start, p.startRam});
    for (const auto& c : facts.copies) stores_.push_back({c.ram, c.word, 0, false, c.at, c.start, c.startRam});
}

// The words of data that hold addresses (what dataFlow found), written as
// pointers to labels: a ROM word whose value the code uses as an address; a
// table of them from its start up to its bound (the index's bound, or the
// next place something else is known at: a label, code, another range),
// when every word in it is an address in the ROM; and a word or immediate
// stored into a RAM word whose value the code uses as an address (followed
// through that one RAM word: stored at one place, read back at another).
// A table with no bound and a word that points nowhere in the ROM keep
// their numbers.
void Finder::pointerData() {
    constexpr std::uint32_t tableLimit = 256;  // entries of a table bound only by what follows it
    auto where = [&](std::uint32_t file) { return formatAddress(trace_.addressOf(file)); };
    // The file offset `segment:value` points at, where a pointer may point:
    // in the ROM, not inside an instruction nor the footer.
    auto pointee = [&](std::uint16_t segment, std::uint16_t value, std::uint32_t from) -> std::optional<std::uint32_t> {
        const std::uint32_t linear = ((std::uint32_t{segment} << 4) + value) & 0xFFFFF;
        const auto f = mapping_.fileOffset(linear);
        if (!f || *f >= romSize_ || (trace_.flags[*f] & CodeMask) == CodeBody) return std::nullopt;
        if (romSize_ >= footerSize && *f >= romSize_ - footerSize) return std::nullopt;
        if (segment != trace_.addressOf(from).segment && mapping_.cpuAddress(*f).linear() != linear) return std::nullopt;
        return f;
    };
    auto inRange = [&](std::uint32_t first, std::uint32_t last) {
        const auto it = std::upper_bound(trace_.ranges.begin(), trace_.ranges.end(), last,
                                         [](std::uint32_t f, const DeclaredRange& r) { return f < r.first; });
        return it != trace_.ranges.begin() && std::prev(it)->last >= first;
    };
    auto word = [&](std::uint32_t f) { return static_cast<std::uint16_t>(rom_[f] | (rom_[f + 1] << 8)); };
    // Where a command stream's run showed it.
    auto streamHow = [&](std::uint32_t start, std::uint32_t ram) {
        return " (running the commands read from the value of RAM " +
               formatAddress(CpuAddress{0, static_cast<std::uint16_t>(ram)}) + " loaded at " + where(start) + ")";
    };
    std::vector<DeclaredRange> added;
    std::vector<std::uint32_t> unproven;  // words of tables that keep their numbers but may be addresses
    // The words [first, end) point into `segment`: their targets get labels.
    auto pointers = [&](std::uint32_t first, std::uint32_t end, std::uint16_t segment, std::string how) {
        if (inRange(first, end - 1)) return false;
        for (const DeclaredRange& r : added)
            if (r.first <= end - 1 && r.last >= first) return false;
        std::vector<std::uint32_t> targets;
        for (std::uint32_t f = first; f < end; f += 2) {
            const auto t = pointee(segment, word(f), first);
            if (!t) return false;
            targets.push_back(*t);
        }
        for (std::uint32_t k = 0; k < targets.size(); ++k) {
            const std::uint32_t f = first + 2 * k;
            if (romTargets_.insert(targets[k]).second) romAddress_.emplace(targets[k], CpuAddress{segment, word(f)});
            if (!(trace_.flags[targets[k]] & LabelMask))
                dataHow_.emplace(targets[k], "pointed to by the word at " + where(f));
        }
        const CpuAddress at = trace_.addressOf(first);
        added.push_back(DeclaredRange{first, end - 1,
                                      CpuAddress{segment, static_cast<std::uint16_t>(at.linear() - (std::uint32_t{segment} << 4))},
                                      RangeKind::Ptr16, true, how});
        return true;
    };
    // Something else is known at `f`: a table ends before it.
    auto boundary = [&](std::uint32_t f) {
        return (trace_.flags[f] & (CodeMask | LabelMask)) != 0 || romTargets_.count(f) != 0 || inRange(f, f);
    };
    for (const auto& [first, use] : romWords_) {
        if (first + 1 >= romSize_ || (trace_.flags[first] & CodeMask) || boundary(first + 1)) continue;
        std::uint32_t end = first + 2;
        std::string bound;
        if (use.table) {
            const std::uint64_t spanEnd = use.span ? std::uint64_t{first} + (std::uint64_t{1} << use.span)
                                                   : std::uint64_t{first} + 2 * tableLimit;
            while (end + 1 < romSize_ && end < spanEnd && !boundary(end) && !boundary(end + 1)) end += 2;
            if (end < spanEnd) bound = "what follows it";
            else if (use.span) bound = "its index (" + std::to_string(1u << use.span) + " bytes)";
            else {
                // No bound: the table's words keep their numbers, those
                // from its start on that may be addresses marked so.
                if (inRange(first, end - 1)) continue;
                for (std::uint32_t f = first; f + 1 < end && word(f) >= 0x100 && pointee(use.segment, word(f), first); f += 2)
                    unproven.push_back(f);
                continue;
            }
        }
        std::string how = use.table ? "table of " + std::to_string((end - first) / 2) + " pointers, bound by " + bound
                                    : "pointer";
        how += ": read as a word and used as an address at " + where(use.use);
        if (use.stream != ~0u) how += streamHow(use.stream, use.streamRam);
        if (pointers(first, end, use.segment, how)) {
            if (!(trace_.flags[first] & LabelMask) && romTargets_.count(first)) dataHow_[first] = how;
        } else if (use.table && !inRange(first, end - 1)) {
            // A word of it points nowhere in the ROM: the whole table keeps
            // its numbers, those that may be addresses marked so.
            for (std::uint32_t f = first; f < end; f += 2)
                if (word(f) >= 0x100 && pointee(use.segment, word(f), first)) unproven.push_back(f);
        }
    }
    // Stores into RAM words that hold pointers.
    for (const RamStore& st : stores_) {
        const auto it = ramWords_.find(st.ram);
        if (it == ramWords_.end()) continue;
        const std::uint16_t segment = it->second.segment;
        if (st.immediate) {
            if (!pointee(segment, st.value, st.from)) continue;
            cs_ = trace_.addressOf(st.from).segment;
            name(st.from, SymbolPart::Immediate, segment, st.value, true);
        } else if (st.from + 1 < romSize_ && !boundary(st.from + 1)) {
            std::string how = "pointer: copied to RAM " + formatAddress(CpuAddress{0, static_cast<std::uint16_t>(st.ram)}) +
                              " at " + where(st.at) + ", read back and used as an address at " + where(it->second.use);
            if (it->second.stream != ~0u) how += streamHow(it->second.stream, it->second.streamRam);
            if (st.stream != ~0u && (st.stream != it->second.stream || st.streamRam != it->second.streamRam))
                how += streamHow(st.stream, st.streamRam);
            pointers(st.from, st.from + 2, segment, how);
        }
    }
    // Those no other table written as pointers covers.
    for (const std::uint32_t f : unproven) {
        if (std::none_of(added.begin(), added.end(), [&](const DeclaredRange& r) { return r.first <= f + 1 && f <= r.last; }))
            maybe_.insert(f);
    }
    if (added.empty()) return;
    for (DeclaredRange& r : added) trace_.ranges.push_back(std::move(r));
    std::stable_sort(trace_.ranges.begin(), trace_.ranges.end(),
                     [](const DeclaredRange& x, const DeclaredRange& y) { return x.first < y.first; });
}

void Finder::addLabels() {
    std::vector<Label> added;
    for (const std::uint32_t file : romTargets_) {
        if (trace_.flags[file] & LabelMask) continue;
        const CpuAddress address = romAddress_[file];
        // Text: four printable characters or more from here on.
        std::uint32_t k = file;
        while (k < romSize_ && k - file < 64 && rom_[k] >= 0x20 && rom_[k] < 0x7F) ++k;
        const bool code = (trace_.flags[file] & CodeStart) != 0;
        const bool text = k - file >= 4 && !(trace_.flags[file] & CodeMask);
        Label label;
        label.fileOffset = file;
        label.address = address;
        label.kind = code ? LabelKind::Loc : LabelKind::Data;
        label.name = hexName(code ? "loc_" : text ? "text_" : "data_", {address.segment, address.offset});
        label.how = code ? "its address is pushed or stored by the code" : "read by the code as data";
        if (const auto how = dataHow_.find(file); how != dataHow_.end()) label.how = how->second;
        trace_.flags[file] = static_cast<std::uint8_t>((trace_.flags[file] & ~LabelMask) |
                                                       (static_cast<std::uint8_t>(label.kind) << LabelShift));
        added.push_back(std::move(label));
    }
    for (const std::uint32_t linear : ramTargets_) {
        Label label;
        label.inRom = false;
        label.linear = linear;
        label.address = CpuAddress{static_cast<std::uint16_t>(linear >> 4 & 0xF000), static_cast<std::uint16_t>(linear)};
        label.kind = LabelKind::Data;
        label.name = hexName("ram_", {static_cast<std::uint16_t>(linear)});
        added.push_back(std::move(label));
    }
    if (added.empty()) return;
    for (Label& label : added) trace_.labels.push_back(std::move(label));
    std::stable_sort(trace_.labels.begin(), trace_.labels.end(), [](const Label& x, const Label& y) {
        if (x.inRom != y.inRom) return x.inRom;
        return x.inRom ? x.fileOffset < y.fileOffset : x.linear < y.linear;
    });
}

// A target inside a text that starts at another target or label (the
// second letter of a title) is written as that label plus the difference,
// so the text keeps one label and stays one piece.
void Finder::joinTexts() {
    auto printable = [&](std::uint32_t k) { return rom_[k] >= 0x20 && rom_[k] < 0x7F && !(trace_.flags[k] & CodeMask); };
    std::map<std::uint32_t, std::uint32_t> moved;  // target -> the label's file offset
    for (auto it = romTargets_.begin(); it != romTargets_.end();) {
        const std::uint32_t t = *it;
        std::uint32_t anchor = t;
        if (!(trace_.flags[t] & LabelMask) && printable(t)) {
            for (std::uint32_t k = t; k > 0 && t - k < 64 && printable(k - 1); --k) {
                if ((trace_.flags[k - 1] & LabelMask) || romTargets_.count(k - 1) != 0) {
                    anchor = k - 1;
                    break;
                }
            }
        }
        if (anchor != t) {
            moved[t] = anchor;
            it = romTargets_.erase(it);
        } else {
            ++it;
        }
    }
    if (moved.empty()) return;
    for (OperandSymbol& symbol : symbols_) {
        const auto file = mapping_.fileOffset(symbol.linear);
        if (!file) continue;
        const auto m = moved.find(*file);
        if (m == moved.end()) continue;
        std::uint32_t anchor = m->second;
        while (moved.count(anchor) != 0) anchor = moved[anchor];
        symbol.linear -= *file - anchor;
        symbol.delta += *file - anchor;
    }
}

// The interrupt vectors the code sets keep their numbers: they are the
// CPU's, not variables of the program.
void Finder::dropVectors() {
    auto inVector = [&](std::uint32_t linear) {
        const auto it = vectors_.upper_bound(linear);
        return it != vectors_.begin() && linear - *std::prev(it) < 4;
    };
    std::erase_if(symbols_, [&](const OperandSymbol& symbol) {
        const std::uint32_t linear = symbol.linear + symbol.delta;
        return !mapping_.fileOffset(linear) && inVector(linear);
    });
    for (auto it = ramTargets_.begin(); it != ramTargets_.end();) {
        if (inVector(*it)) it = ramTargets_.erase(it);
        else ++it;
    }
}

// An immediate loaded into a segment register through which the code reads
// the ROM is that segment: a symbol when a label in the ROM is named with
// it (the source writes the segment as that label's paragraph), else a
// number that may be a segment, as is one loaded into a segment register
// the code is not seen to read the ROM through, when its paragraph is in
// the ROM.
void Finder::segmentSymbols() {
    std::set<std::uint16_t> named;
    for (const Label& label : trace_.labels)
        if (label.inRom) named.insert(label.address.segment);
    for (const auto& [origin, value] : segmentLoads_) {
        // A segment at a 64 KiB boundary is a window's or a bank's start,
        // which no edit moves.
        if ((value & 0x0FFF) == 0 || !mapping_.fileOffset((std::uint32_t{value} << 4) & 0xFFFFF)) continue;
        if (romSegments_.count(value) == 0 || named.count(value) == 0) {
            if (!hasSymbol(origin, SymbolPart::Immediate)) maybeSegment_.insert(origin);
            continue;
        }
        const auto it = symbolAt(origin, SymbolPart::Immediate);
        if (it != symbols_.end() && it->instruction == origin && it->part == SymbolPart::Immediate) continue;
        OperandSymbol symbol{origin, SymbolPart::Immediate, value, (std::uint32_t{value} << 4) & 0xFFFFF};
        symbol.segment = true;
        symbols_.insert(it, symbol);
        maybe_.erase(origin);
        maybeSegment_.erase(origin);
    }
    std::erase_if(maybeSegment_, [&](std::uint32_t origin) { return hasSymbol(origin, SymbolPart::Immediate); });
    for (const std::uint32_t origin : maybeSegment_) maybe_.insert(origin);
}

SymbolResult Finder::run() {
    segmentsOfProgram();
    scan();
    dropVectors();
    joinTexts();
    commandStreams();
    pointerData();
    SymbolResult result;
    for (const std::uint32_t file : romTargets_)
        if (!(trace_.flags[file] & LabelMask)) ++result.labelsAdded;
    result.ramNames = ramTargets_.size();
    addLabels();
    segmentSymbols();
    maybeAfterLabels();
    symbols_.shrink_to_fit();
    result.symbols = std::move(symbols_);
    result.mayBeAddress.assign(maybe_.begin(), maybe_.end());
    result.mayBeSegment.assign(maybeSegment_.begin(), maybeSegment_.end());
    return result;
}

}  // namespace

const OperandSymbol* SymbolResult::find(std::uint32_t instruction, SymbolPart part) const {
    const auto it = std::lower_bound(symbols.begin(), symbols.end(), std::make_pair(instruction, part),
                                     [](const OperandSymbol& s, const std::pair<std::uint32_t, SymbolPart>& key) {
                                         return std::make_pair(s.instruction, s.part) < key;
                                     });
    return it != symbols.end() && it->instruction == instruction && it->part == part ? &*it : nullptr;
}

bool SymbolResult::keptNumber(std::uint32_t instruction) const {
    return std::binary_search(mayBeAddress.begin(), mayBeAddress.end(), instruction);
}

bool SymbolResult::keptSegment(std::uint32_t instruction) const {
    return std::binary_search(mayBeSegment.begin(), mayBeSegment.end(), instruction);
}

bool SymbolResult::keptNumberIn(std::uint32_t from, std::uint32_t to) const {
    const auto it = std::lower_bound(mayBeAddress.begin(), mayBeAddress.end(), from);
    return it != mayBeAddress.end() && *it < to;
}

SymbolResult findSymbols(const std::uint8_t* rom, std::size_t romSize, CpuMode cpu, const RomMapping& mapping,
                         TraceResult& trace) {
    Finder finder(rom, romSize, cpu, mapping, trace);
    return finder.run();
}

}  // namespace morvanto::analysis
