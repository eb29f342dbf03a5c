#include "analysis/symbols.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <iterator>
#include <set>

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
};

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

class Finder {
public:
    Finder(const std::uint8_t* rom, std::size_t romSize, CpuMode cpu, const RomMapping& mapping, TraceResult& trace)
        : rom_(rom), romSize_(romSize), decoder_(cpu), mapping_(mapping), trace_(trace) {}

    SymbolResult run();

private:
    bool decode(std::uint32_t file, Instruction& insn) const {
        std::uint32_t length = 1;
        while (file + length < romSize_ && (trace_.flags[file + length] & CodeMask) == CodeBody) ++length;
        const CpuAddress at = trace_.addressOf(file);
        decoder_.decode(std::uint64_t{at.segment} << 4, at.offset, rom_ + file, length, insn);
        return insn.status == DecodeStatus::Ok && insn.length <= length;
    }
    void segmentsOfProgram();
    void scan();
    void resetRun() {
        for (KnownWord& r : regs_) r = {};
        segs_ = global_;
    }
    std::optional<std::uint16_t> segmentOf(std::uint8_t seg, std::uint16_t cs) const {
        if (seg == SegCS) return cs;
        if (seg > SegDS) return std::nullopt;
        const SegmentValue& v = segs_[seg];
        if (v.kind == SegmentValue::Constant) return v.value;
        if (v.kind == SegmentValue::SameAsCs) return cs;
        return std::nullopt;
    }
    // Records `value` of the instruction as the address segment:value when
    // it is one the source can name: a ROM byte or RAM outside the vectors.
    bool name(std::uint32_t instruction, SymbolPart part, std::uint16_t segment, std::uint16_t value, bool rom);
    void maybe(std::uint32_t instruction, std::uint16_t cs, std::uint16_t value);
    bool storesSegment(std::uint32_t file, std::uint32_t at) const;
    void memoryUse(std::uint32_t file, const Instruction& insn, const MemoryOperand& m, std::uint16_t cs);
    void update(std::uint32_t file, const Instruction& insn, std::uint16_t cs);
    void addLabels();
    void joinTexts();
    void dropVectors();

    const std::uint8_t* rom_;
    std::size_t romSize_;
    const Decoder decoder_;
    const RomMapping& mapping_;
    TraceResult& trace_;
    std::array<SegmentValue, 4> global_{};
    std::array<SegmentValue, 4> segs_{};
    std::array<KnownWord, 8> regs_{};
    std::uint16_t cs_ = 0;              // the segment of the instruction being looked at
    std::uint16_t pushed_ = 0;          // push imm16 right before: its value
    std::uint32_t pushedAt_ = ~0u;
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
    std::set<std::uint32_t> maybe_;
    std::set<std::uint32_t> romTargets_;    // file offsets that need a label
    std::set<std::uint32_t> ramTargets_;    // linear addresses that need a name
    std::set<std::uint32_t> vectors_;       // interrupt vectors the code stores handlers into
    std::map<std::uint32_t, CpuAddress> romAddress_;
};

bool Finder::name(std::uint32_t instruction, SymbolPart part, std::uint16_t segment, std::uint16_t value, bool rom) {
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
    if (hasSymbol(instruction, SymbolPart::Immediate)) return;
    const std::uint32_t linear = ((std::uint32_t{cs} << 4) + value) & 0xFFFFF;
    const Label* label = trace_.labelAtLinear(linear, mapping_);
    if (label != nullptr && label->inRom && value >= 0x100) maybe_.insert(instruction);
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
    for (std::uint32_t file = 0; file < romSize_; ++file) {
        if (!(trace_.flags[file] & CodeStart)) continue;
        if (!decode(file, insn)) {
            reg = {};
            saved.clear();
            continue;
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
    const bool hasBase = m.base.cls != RegisterClass::None;
    const bool hasIndex = m.index.cls != RegisterClass::None;
    if (m.stringForm) {
        // si or di as set by an immediate.
        const Register& r = hasBase ? m.base : m.index;
        const KnownWord& k = regs_[r.number & 7];
        if (k.known && k.fromImmediate) name(k.origin, SymbolPart::Immediate, *segment, k.value, true);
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
        const KnownWord& k = regs_[(hasBase ? m.base : m.index).number & 7];
        if (k.known && k.fromImmediate) name(k.origin, SymbolPart::Immediate, *segment, k.value, true);
    }
    (void)insn;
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

void Finder::update(std::uint32_t file, const Instruction& insn, std::uint16_t cs) {
    const Operand& a = insn.operands[0];
    const Operand& b = insn.operands[1];
    const std::uint16_t opcode = insn.opcode;
    // Segment registers.
    if (opcode == 0x8E && a.reg.number <= SegDS) {
        SegmentValue v;
        if (b.kind == OperandKind::Register && isGpr16(b.reg) && regs_[b.reg.number].known &&
            !regs_[b.reg.number].indexed)
            v = SegmentValue{SegmentValue::Constant, regs_[b.reg.number].value};
        segs_[a.reg.number] = v.kind == SegmentValue::Unknown ? global_[a.reg.number] : v;
    }
    if (opcode == 0x07 || opcode == 0x17 || opcode == 0x1F) {
        const int seg = opcode == 0x07 ? SegES : opcode == 0x17 ? SegSS : SegDS;
        SegmentValue v;
        if (pushedAt_ != ~0u) v = SegmentValue{SegmentValue::Constant, pushed_};
        segs_[seg] = v.kind == SegmentValue::Unknown ? global_[seg] : v;
    }
    if (opcode == 0x0E) {
        pushed_ = cs;
        pushedAt_ = file;
        return;
    }
    // push byte N: a small constant (pop es / pop ds after it).
    if (opcode == 0x6A) {
        pushed_ = static_cast<std::uint16_t>(a.imm.value);
        pushedAt_ = file;
        return;
    }
    // push es / ss / ds with a known value: pop ds after push es copies it.
    if (opcode == 0x06 || opcode == 0x16 || opcode == 0x1E) {
        const auto v = segmentOf(opcode == 0x06 ? SegES : opcode == 0x16 ? SegSS : SegDS, cs);
        pushed_ = v.value_or(0);
        pushedAt_ = v ? file : ~0u;
        return;
    }
    // push imm16 / ret: a return address.
    if (opcode == 0x68 && a.imm.size == 2) {
        pushed_ = static_cast<std::uint16_t>(a.imm.value);
        pushedAt_ = file;
        maybe(file, cs, pushed_);
        return;
    }
    if ((opcode == 0xC3 || opcode == 0xC2) && pushedAt_ != ~0u && rom_[pushedAt_] == 0x68) {
        const std::uint32_t linear = ((std::uint32_t{cs} << 4) + pushed_) & 0xFFFFF;
        if (const auto target = mapping_.fileOffset(linear); target && (trace_.flags[*target] & CodeStart))
            name(pushedAt_, SymbolPart::Immediate, cs, pushed_, true);
    }
    if (opcode >= 0x50 && opcode <= 0x57 && regs_[opcode - 0x50].known && !regs_[opcode - 0x50].indexed) {
        pushed_ = regs_[opcode - 0x50].value;
        pushedAt_ = file;
        return;
    }
    pushedAt_ = ~0u;

    // Memory operands.
    for (int k = 0; k < insn.operandCount; ++k)
        if (insn.operands[k].kind == OperandKind::Memory && opcode != 0x8D) memoryUse(file, insn, insn.operands[k].mem, cs);

    // Stores into the vector table: the offset of a handler.
    if ((opcode == 0xC7 || opcode == 0x89) && a.kind == OperandKind::Memory && a.mem.displacementSize == 2 &&
        a.mem.base.cls == RegisterClass::None && a.mem.index.cls == RegisterClass::None) {
        const auto segment = segmentOf(a.mem.segment, cs);
        const std::uint32_t at = a.mem.displacement & 0xFFFF;
        if (segment && *segment == 0 && at < vectorTableEnd && at % 4 == 0 && storesSegment(file + insn.length, at + 2)) {
            vectors_.insert(at);
            std::uint32_t origin = file;
            std::uint16_t value = 0;
            bool have = false;
            if (opcode == 0xC7 && b.imm.size == 2) {
                value = static_cast<std::uint16_t>(b.imm.value);
                have = true;
            } else if (opcode == 0x89 && isGpr16(b.reg) && regs_[b.reg.number].known &&
                       regs_[b.reg.number].fromImmediate && !regs_[b.reg.number].indexed) {
                value = regs_[b.reg.number].value;
                origin = regs_[b.reg.number].origin;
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
        const KnownWord& k = regs_[a.reg.number];
        if (k.known && k.fromImmediate && !k.indexed) {
            const std::uint32_t linear = ((std::uint32_t{cs} << 4) + k.value) & 0xFFFFF;
            if (const auto target = mapping_.fileOffset(linear); target && (trace_.flags[*target] & CodeStart))
                name(k.origin, SymbolPart::Immediate, cs, k.value, true);
        }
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
    // add si, ax / add bx, 4: an index added to a table's start.
    if (a.kind == OperandKind::Register && isGpr16(a.reg) && regs_[a.reg.number].known &&
        regs_[a.reg.number].fromImmediate &&
        (((opcode == 0x01 || opcode == 0x03) && b.kind == OperandKind::Register && isGpr16(b.reg) &&
          b.reg.number != a.reg.number) ||
         ((opcode == 0x81 || opcode == 0x83) && insn.hasModrm && ((rom_[file + insn.modrmOffset] >> 3) & 7) == 0))) {
        regs_[a.reg.number].indexed = true;
        return;
    }
    // Anything else that writes a general register forgets it; string
    // instructions move si and di on, and a call may change any register.
    if (insn.flow.kind == FlowKind::Call || insn.flow.kind == FlowKind::SoftwareInterrupt) {
        for (KnownWord& r : regs_) r = {};
        return;
    }
    if (insn.stringInstruction) regs_[6] = {}, regs_[7] = {}, regs_[1] = {};
    const bool readsOnly = opcode == 0x39 || opcode == 0x3B || opcode == 0x38 || opcode == 0x3A || opcode == 0x3C ||
                           opcode == 0x3D || opcode == 0x84 || opcode == 0x85 || opcode == 0xA8 || opcode == 0xA9 ||
                           (opcode >= 0x50 && opcode <= 0x57) || opcode == 0xE6 || opcode == 0xE7 || opcode == 0xEE ||
                           opcode == 0xEF;
    if (readsOnly) return;
    if (a.kind == OperandKind::Register && (isGpr16(a.reg) || a.reg.cls == RegisterClass::Gpr8))
        regs_[a.reg.cls == RegisterClass::Gpr8 ? (a.reg.number & 3) : a.reg.number] = {};
    // Instructions with implicit destinations.
    switch (opcode) {
    case 0x60: case 0x61: case 0x98: case 0x99: case 0xE4: case 0xE5: case 0xEC: case 0xED: case 0xF6: case 0xF7:
    case 0xD7: case 0xC4: case 0xC5: case 0xD4: case 0xD5: case 0x27: case 0x2F: case 0x37: case 0x3F: case 0x9F:
    case 0xD6: case 0x69: case 0x6B: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:
    case 0x86: case 0x87: case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xC8: case 0xC9: case 0x8F:
        for (KnownWord& r : regs_) r = {};
        break;
    default:
        if (opcode >= 0x58 && opcode <= 0x5F) regs_[opcode - 0x58] = {};
        if (opcode >= 0x40 && opcode <= 0x4F) regs_[opcode & 7] = {};
        break;
    }
    if (insn.operandCount > 1 && b.kind == OperandKind::Register && (opcode == 0x86 || opcode == 0x87))
        regs_[b.reg.number & 7] = {};
}

void Finder::scan() {
    Instruction insn;
    resetRun();
    bool runOver = true;
    for (std::uint32_t file = 0; file < romSize_; ++file) {
        if (!(trace_.flags[file] & CodeStart)) continue;
        // A label reached by falling through keeps what the run knows: the
        // values reach the uses after it on that path at least.
        if (runOver) {
            resetRun();
            pushedAt_ = ~0u;
        }
        runOver = false;
        if (!decode(file, insn)) {
            runOver = true;
            continue;
        }
        const std::uint16_t cs = trace_.addressOf(file).segment;
        cs_ = cs;
        update(file, insn, cs);
        switch (insn.flow.kind) {
        case FlowKind::Jump:
        case FlowKind::Return:
        case FlowKind::InterruptReturn:
        case FlowKind::Halt: runOver = true; break;
        default: break;
        }
    }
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

SymbolResult Finder::run() {
    segmentsOfProgram();
    scan();
    dropVectors();
    joinTexts();
    SymbolResult result;
    for (const std::uint32_t file : romTargets_)
        if (!(trace_.flags[file] & LabelMask)) ++result.labelsAdded;
    result.ramNames = ramTargets_.size();
    addLabels();
    symbols_.shrink_to_fit();
    result.symbols = std::move(symbols_);
    result.mayBeAddress.assign(maybe_.begin(), maybe_.end());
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

SymbolResult findSymbols(const std::uint8_t* rom, std::size_t romSize, CpuMode cpu, const RomMapping& mapping,
                         TraceResult& trace) {
    Finder finder(rom, romSize, cpu, mapping, trace);
    return finder.run();
}

}  // namespace morvanto::analysis
