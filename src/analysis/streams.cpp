/*
 * Runs short simulated executions of traced 8086 code to find which words taken from ROM or RAM
 * serve as addresses, and which ROM words get copied into RAM. runStreams builds a Runner. Its run
 * method indexes each start by the RAM word it loads, then feeds the known stores through
 * addValue, which queues a run of every start that loads that word with that value. oneRun resets
 * the Machine for each queued pair and steps through stepOne until an instruction is not modelled,
 * the run leaves traced code, or a limit is reached. Full-word stores made during a run go back
 * through addValue, so a value found by one run seeds further runs. seen_ keeps each reported fact
 * once.
 */
#include "analysis/streams.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "analysis/decoded.h"
#include "morvanto/decoder.h"

namespace morvanto::analysis {
namespace {

// Linear addresses below this that the mapping does not place in ROM are modelled as RAM. Anything
// at or above it that is not ROM is never stored and always reads as not known.
constexpr std::uint32_t ramEnd = 0x10000;

// A value of a run: which of its two bytes are known, and where a word read
// from memory came from as long as it is that word unchanged.
struct Val {
    std::uint16_t v = 0;
    std::uint8_t known = 0;  // bit 0: low byte, bit 1: high byte
    // kind and from are only set for a word read whole from memory, or for one passed on unchanged
    // by a register move or an add, or, sub or xor with zero. Any other result comes from exact()
    // and so is FromNone.
    std::uint8_t kind = 0;   // FromNone, FromRom (file offset), FromRam (linear address)
    std::uint32_t from = 0;
};
// FromNone is 0, so a default Val carries no origin.
enum : std::uint8_t { FromNone, FromRom, FromRam };

// A known value of one or two bytes with no origin. For example, exact(0x1234, 1) gives v 0x34
// with known 1, and exact(0x1234, 2) gives v 0x1234 with known 3.
Val exact(std::uint16_t v, std::uint8_t size) {
    return Val{static_cast<std::uint16_t>(size == 1 ? v & 0xFF : v), static_cast<std::uint8_t>(size == 1 ? 1 : 3)};
}
// True only when every byte of the size is known. A Val with only its high byte known is full at
// neither size.
bool full(const Val& x, std::uint8_t size) { return (x.known & (size == 1 ? 1 : 3)) == (size == 1 ? 1 : 3); }

// A flag whose state cannot be told has known false. A conditional branch or loop that needs it
// ends the run.
struct Flag {
    bool known = false;
    bool set = false;
};

// Holds one Machine that is reset for each run, plus the state that carries over between runs:
// values seen per RAM word, the work queue, step counts and the facts found.
class Runner {
public:
    // Keeps references to the mapping and the trace, so both must outlive the Runner.
    Runner(const std::uint8_t* rom, std::size_t romSize, CpuMode cpu, const RomMapping& mapping,
           const TraceResult& trace, bool directionUp, const StreamLimits& limits)
        : rom_(rom), romSize_(romSize), decoder_(cpu), mapping_(mapping), trace_(trace), directionUp_(directionUp),
          limits_(limits) {}

    StreamFacts run(const std::vector<StreamStart>& starts, const std::vector<StreamStore>& stores);

private:
    // One run's machine.
    struct Machine {
        // Indexed by the 3-bit register number used in the encoding. The code uses 0 as ax, 1 as
        // cx, 2 as dx, 3 as bx, 4 as sp, 6 as si and 7 as di.
        std::array<Val, 8> r{};
        // Segment values, with -1 meaning not known. They are filled from the start's segs, and
        // only numbers up to SegDS are ever read.
        std::array<std::int32_t, 4> segs{};
        Flag cf, zf, sf, of;
        int df = 0;  // 1 up, -1 down, 0 not known
        // Only the values this run pushed. The stack pointer itself is not modelled, and push caps
        // the stack at 64 entries.
        std::vector<Val> stack;
        std::map<std::uint32_t, std::int16_t> ram;  // bytes the run wrote (-1: not known)
        bool clobbered = false;  // the run wrote RAM it cannot tell: what it did not write since is not known
        // ip and cs give the next instruction. Only near transfers are modelled, so cs stays as
        // set by oneRun for the whole run.
        std::uint16_t ip = 0;
        std::uint16_t cs = 0;
    };

    // Accepts only file offsets the trace marked as instruction starts. Anything else counts as
    // leaving traced code, and oneRun ends the run.
    bool decode(std::uint32_t file, Instruction& insn) const {
        return file < romSize_ && (trace_.flags[file] & CodeStart) &&
               decodeListed(decoder_, trace_, rom_, romSize_, file, insn, 16);
    }
    void oneRun(std::size_t startIndex, std::uint16_t value);
    bool stepOne(std::uint32_t file, const Instruction& insn);  // false: the run ends

    // Memory.
    std::optional<std::uint32_t> linearOf(const MemoryOperand& m, std::uint16_t& segment, std::uint16_t& offset) const;
    Val readMem(std::uint32_t linear, std::uint8_t size);
    bool writeMem(std::uint32_t linear, std::uint8_t size, const Val& value);
    void noteUse(const MemoryOperand& m, std::uint32_t linear, std::uint16_t segment);
    Val readOperand(const Operand& o, std::uint8_t size, bool& addressKnown);
    bool writeOperand(const Operand& o, std::uint8_t size, const Val& value);
    Val reg8(std::uint8_t n) const;
    void setReg8(std::uint8_t n, const Val& value);
    bool push(const Val& value);
    std::optional<Val> pop();
    void addValue(std::uint32_t ram, std::uint16_t value);
    bool stringOp(std::uint32_t file, const Instruction& insn);
    // Only ip changes, never cs. It always returns true, so the branch cases can return its result
    // directly.
    bool jumpTo(std::uint16_t ip) {
        m_.ip = ip;
        return true;
    }

    const std::uint8_t* rom_;
    std::size_t romSize_;
    const Decoder decoder_;
    const RomMapping& mapping_;
    const TraceResult& trace_;
    bool directionUp_;
    StreamLimits limits_;

    Machine m_;
    std::uint32_t file_ = 0;        // the instruction being run
    std::uint32_t start_ = 0;       // the run's start instruction
    std::uint32_t startRam_ = 0;    // and the RAM word it loads
    std::size_t steps_ = 0;         // over all runs
    // At most valuesPerWord distinct values per word. Later ones are dropped by addValue.
    std::map<std::uint32_t, std::vector<std::uint16_t>> values_;  // RAM word -> values stored into it
    std::map<std::uint32_t, std::vector<std::size_t>> startsOf_;   // RAM word -> starts loading it
    const std::vector<StreamStart>* starts_ = nullptr;
    // Every (start, value) pair ever queued, so that no pair runs twice. Its size caps how many
    // runs get queued in all.
    std::set<std::pair<std::size_t, std::uint16_t>> queued_;
    std::deque<std::pair<std::size_t, std::uint16_t>> work_;
    StreamFacts facts_;
    // Keyed by fact kind (0 ROM pointer, 1 RAM pointer, 2 copy), an address and, for copies, the
    // ROM offset.
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> seen_;  // facts kept once
};

// Records a full word stored into a RAM word and queues a run for every start that loads that word
// with that value. For example, if starts 3 and 5 both load 0x0400 and a store writes 0x1234
// there, the pairs (3, 0x1234) and (5, 0x1234) are queued. A repeated value, or one past
// valuesPerWord, queues nothing.
void Runner::addValue(std::uint32_t ram, std::uint16_t value) {
    auto& values = values_[ram];
    if (std::find(values.begin(), values.end(), value) != values.end()) return;
    if (values.size() >= limits_.valuesPerWord) return;
    values.push_back(value);
    const auto starts = startsOf_.find(ram);
    if (starts == startsOf_.end()) return;
    for (const std::size_t k : starts->second) {
        // run() stops after limits_.runs runs, so queuing past that many pairs could never be
        // used.
        if (queued_.size() >= limits_.runs) return;  // no more runs than that will be made
        if (queued_.insert({k, value}).second) work_.emplace_back(k, value);
    }
}

// Breadth-first: stores made inside a run append to work_, so the loop keeps draining until the
// queue is empty or the run or step limits are reached.
StreamFacts Runner::run(const std::vector<StreamStart>& starts, const std::vector<StreamStore>& stores) {
    starts_ = &starts;
    // This must come before seeding the stores, because addValue only queues starts already listed
    // in startsOf_. In the other order nothing would be queued.
    for (std::size_t k = 0; k < starts.size(); ++k) startsOf_[starts[k].ram].push_back(k);
    for (const StreamStore& s : stores) addValue(s.ram, s.value);
    while (!work_.empty() && facts_.runs < limits_.runs && steps_ < limits_.totalSteps) {
        const auto [k, value] = work_.front();
        work_.pop_front();
        oneRun(k, value);
    }
    // The step count includes the extra rounds of repeated string instructions.
    facts_.steps = steps_;
    return std::move(facts_);
}

// Starts from a fresh Machine with only the start's segments and the one seeded RAM word known.
// The value is stored little-endian: 0x1234 at 0x0400 gives ram[0x0400] = 0x34 and ram[0x0401] =
// 0x12. A word read from there later carries FromRam.
void Runner::oneRun(std::size_t startIndex, std::uint16_t value) {
    const StreamStart& start = (*starts_)[startIndex];
    ++facts_.runs;
    m_ = Machine{};
    m_.segs = start.segs;
    // When the direction is not given as up, it stays unknown, and string instructions end the run
    // until a cld or std sets it.
    m_.df = directionUp_ ? 1 : 0;
    const CpuAddress at = trace_.addressOf(start.file);
    m_.cs = at.segment;
    m_.ip = at.offset;
    m_.segs[SegCS] = at.segment;
    m_.ram[start.ram] = static_cast<std::int16_t>(value & 0xFF);
    m_.ram[start.ram + 1] = static_cast<std::int16_t>(value >> 8);
    start_ = start.file;
    startRam_ = start.ram;
    Instruction insn;
    for (std::size_t n = 0; n < limits_.runSteps && steps_ < limits_.totalSteps; ++n) {
        // Real-mode address, cs * 16 + ip, wrapped to 20 bits.
        const std::uint32_t linear = ((std::uint32_t{m_.cs} << 4) + m_.ip) & 0xFFFFF;
        const auto file = mapping_.fileOffset(linear);
        if (!file || !decode(*file, insn)) return;  // left the traced code
        // Code the trace lists at another address (another window on the
        // same bytes): its branches are worked out there, not here.
        if (const CpuAddress listed = trace_.addressOf(*file); listed.segment != m_.cs || listed.offset != m_.ip) return;
        ++steps_;
        file_ = *file;
        // ip is advanced before stepping, so a call pushes the address after itself, and a branch
        // that is not taken simply continues.
        m_.ip = static_cast<std::uint16_t>(m_.ip + insn.length);
        if (!stepOne(*file, insn)) return;
    }
}

// Only 16-bit addressing with a known segment up to SegDS, and 16-bit registers all fully known,
// yields an address. Otherwise the result is nothing and segment and offset are left untouched.
// The offset wraps at 16 bits: bx 0xFFF0 plus displacement 0x20 gives offset 0x0010.
std::optional<std::uint32_t> Runner::linearOf(const MemoryOperand& mem, std::uint16_t& segment,
                                               std::uint16_t& offset) const {
    if (mem.addressSize != 2 || mem.segment > SegDS || m_.segs[mem.segment] < 0) return std::nullopt;
    std::uint16_t off = static_cast<std::uint16_t>(mem.displacementSize ? mem.displacement : 0);
    for (const Register* reg : {&mem.base, &mem.index}) {
        if (reg->cls == RegisterClass::None) continue;
        if (reg->cls != RegisterClass::Gpr16 || !full(m_.r[reg->number & 7], 2)) return std::nullopt;
        off = static_cast<std::uint16_t>(off + m_.r[reg->number & 7].v);
    }
    segment = static_cast<std::uint16_t>(m_.segs[mem.segment]);
    offset = off;
    return ((std::uint32_t{segment} << 4) + off) & 0xFFFFF;
}

// ROM is read first, as the file holds it. A word needs its second byte at the very next file
// offset. A word that straddles two windows or the end of the ROM is not known, and only word
// reads get FromRom with their file offset.
Val Runner::readMem(std::uint32_t linear, std::uint8_t size) {
    Val out;
    // The ROM as it is.
    if (const auto f = mapping_.fileOffset(linear); f && *f < romSize_) {
        if (size == 1) return exact(rom_[*f], 1);
        const auto g = mapping_.fileOffset((linear + 1) & 0xFFFFF);
        if (!g || *g != *f + 1 || *g >= romSize_) return out;
        out = exact(static_cast<std::uint16_t>(rom_[*f] | rom_[*g] << 8), 2);
        out.kind = FromRom;
        out.from = *f;
        return out;
    }
    // For example, a word at 0xFFFF reaches past ramEnd and is not known.
    if (linear + size > ramEnd) return out;  // SRAM, nothing: not known
    // RAM: what the run wrote; a word nobody wrote in the run that the code
    // is seen to store one value into, that value.
    bool all = true;
    for (std::uint8_t k = 0; k < size; ++k) {
        const auto it = m_.ram.find(linear + k);
        if (it == m_.ram.end() || it->second < 0) {
            all = false;
            continue;
        }
        out.v = static_cast<std::uint16_t>(out.v | (it->second << (8 * k)));
        out.known = static_cast<std::uint8_t>(out.known | (1u << k));
    }
    // Fallback for whole words only: when the run wrote neither byte, has not clobbered RAM, and
    // exactly one value was ever seen stored there, that value is used. With two or more values
    // the run cannot tell which one applies.
    if (!all && size == 2 && !m_.clobbered && !m_.ram.count(linear) && !m_.ram.count(linear + 1)) {
        const auto values = values_.find(linear);
        if (values != values_.end() && values->second.size() == 1) out = exact(values->second[0], 2), all = true;
    }
    // Byte reads and partly known words carry no origin.
    if (all && size == 2) {
        out.kind = FromRam;
        out.from = linear;
    }
    return out;
}

// Stores into ROM-mapped addresses or past ramEnd are dropped, but the run goes on. Unknown bytes
// are kept as -1, so that later reads do not fall back to the values seen in values_.
bool Runner::writeMem(std::uint32_t linear, std::uint8_t size, const Val& value) {
    if (mapping_.fileOffset(linear) || linear + size > ramEnd) return true;  // no RAM there
    for (std::uint8_t k = 0; k < size; ++k)
        m_.ram[linear + k] = (value.known >> k) & 1 ? static_cast<std::int16_t>((value.v >> (8 * k)) & 0xFF) : -1;
    // Only full words feed addValue, which can queue more runs. A word copied unchanged from ROM
    // is reported once for each pair of RAM word and ROM offset.
    if (size == 2 && full(value, 2)) {
        addValue(linear, value.v);
        if (value.kind == FromRom && seen_.insert({2, linear, value.from}).second)
            facts_.copies.push_back({linear, value.from, file_, start_, startRam_});
    }
    return true;
}

// A memory operand in the ROM whose one address register holds a word read
// from memory unchanged: that word is an address.
void Runner::noteUse(const MemoryOperand& mem, std::uint32_t linear, std::uint16_t segment) {
    const auto f = mapping_.fileOffset(linear);
    if (!f || *f >= romSize_) return;
    const bool hasBase = mem.base.cls != RegisterClass::None;
    const bool hasIndex = mem.index.cls != RegisterClass::None;
    // Exactly one address register is required, and a 16-bit displacement only in string form. For
    // example, [si+4] qualifies, while [bx+si] and [bx+0x1234] do not.
    if (hasBase == hasIndex || (!mem.stringForm && mem.displacementSize == 2)) return;
    const Val& reg = m_.r[(hasBase ? mem.base : mem.index).number & 7];
    // The fact names the word the register was loaded from, not the address it points to. A
    // register without an origin records nothing.
    if (reg.kind == FromRom) {
        if (seen_.insert({0, reg.from, 0}).second) facts_.romPointers.push_back({reg.from, file_, segment, start_, startRam_});
    } else if (reg.kind == FromRam) {
        if (seen_.insert({1, reg.from, 0}).second) facts_.ramPointers.push_back({reg.from, file_, segment, start_, startRam_});
    }
}

// Numbers 0 to 3 are the low bytes of registers 0 to 3, and 4 to 7 are their high bytes. For
// example, n = 5 is the high byte of register 1. The byte carries no origin.
Val Runner::reg8(std::uint8_t n) const {
    const Val& r = m_.r[n & 3];
    const bool high = n >= 4;
    return Val{static_cast<std::uint16_t>(high ? r.v >> 8 : r.v & 0xFF),
               static_cast<std::uint8_t>(high ? (r.known >> 1) & 1 : r.known & 1)};
}

// Replaces one byte and keeps the known bit of the other. The origin is cleared because the word
// is no longer the one that was read.
void Runner::setReg8(std::uint8_t n, const Val& value) {
    Val& r = m_.r[n & 3];
    const bool high = n >= 4;
    const std::uint8_t bit = high ? 2 : 1;
    r.v = high ? static_cast<std::uint16_t>((r.v & 0x00FF) | (value.v & 0xFF) << 8)
               : static_cast<std::uint16_t>((r.v & 0xFF00) | (value.v & 0xFF));
    r.known = static_cast<std::uint8_t>((r.known & ~bit) | ((value.known & 1) ? bit : 0));
    r.kind = FromNone;
}

// addressKnown turns false only for a memory operand whose address cannot be computed, or for an
// operand kind that is not handled. An unknown register gives an empty Val with addressKnown still
// true.
Val Runner::readOperand(const Operand& o, std::uint8_t size, bool& addressKnown) {
    addressKnown = true;
    switch (o.kind) {
    case OperandKind::Register:
        if (o.reg.cls == RegisterClass::Gpr16) return m_.r[o.reg.number & 7];
        if (o.reg.cls == RegisterClass::Gpr8) return reg8(o.reg.number);
        if (o.reg.cls == RegisterClass::Segment && o.reg.number <= SegDS && m_.segs[o.reg.number] >= 0)
            return exact(static_cast<std::uint16_t>(m_.segs[o.reg.number]), 2);
        return {};
    case OperandKind::Immediate:
        return exact(static_cast<std::uint16_t>(o.imm.value), size);
    case OperandKind::Memory: {
        std::uint16_t segment = 0, offset = 0;
        const auto linear = linearOf(o.mem, segment, offset);
        if (!linear) {
            addressKnown = false;
            return {};
        }
        // Pointer facts are recorded before the read, so they are kept even when the value read is
        // not known.
        noteUse(o.mem, *linear, segment);
        return readMem(*linear, size);
    }
    default:
        addressKnown = false;
        return {};
    }
}

// A false result ends the run. That happens for sp, cs, segments above SegDS, an uncomputable
// memory address and unhandled operand kinds.
bool Runner::writeOperand(const Operand& o, std::uint8_t size, const Val& value) {
    switch (o.kind) {
    case OperandKind::Register:
        if (o.reg.cls == RegisterClass::Gpr16) {
            m_.r[o.reg.number & 7] = value;
            return o.reg.number != 4;  // sp: the run's stack is lost
        }
        if (o.reg.cls == RegisterClass::Gpr8) {
            setReg8(o.reg.number, value);
            return true;
        }
        if (o.reg.cls == RegisterClass::Segment && o.reg.number <= SegDS && o.reg.number != SegCS) {
            // A segment loaded with a partly known value becomes -1, and later memory accesses
            // through it yield nothing.
            m_.segs[o.reg.number] = full(value, 2) ? std::int32_t{value.v} : -1;
            return true;
        }
        return false;
    case OperandKind::Memory: {
        std::uint16_t segment = 0, offset = 0;
        const auto linear = linearOf(o.mem, segment, offset);
        if (!linear) return false;  // a store to a place not known
        noteUse(o.mem, *linear, segment);
        return writeMem(*linear, size, value);
    }
    default:
        return false;
    }
}

// More than 64 pushed values ends the run.
bool Runner::push(const Val& value) {
    if (m_.stack.size() >= 64) return false;
    m_.stack.push_back(value);
    return true;
}

// An empty stack gives nothing. Callers turn that into an unknown value, or end the run in the
// case of ret.
std::optional<Val> Runner::pop() {
    if (m_.stack.empty()) return std::nullopt;
    const Val v = m_.stack.back();
    m_.stack.pop_back();
    return v;
}

// lods, stos, movs, repeated or not.
bool Runner::stringOp(std::uint32_t file, const Instruction& insn) {
    (void)file;
    const std::uint16_t op = insn.opcode;
    if (!(op == 0xAC || op == 0xAD || op == 0xAA || op == 0xAB || op == 0xA4 || op == 0xA5)) return false;
    if (insn.prefixes.operandSize || insn.prefixes.addressSize || m_.df == 0) return false;
    const std::uint8_t size = (op & 1) ? 2 : 1;
    const Operand* src = nullptr;
    const Operand* dst = nullptr;
    for (int k = 0; k < insn.operandCount; ++k) {
        const Operand& o = insn.operands[k];
        if (o.kind != OperandKind::Memory || !o.mem.stringForm) continue;
        ((o.mem.base.cls != RegisterClass::None ? o.mem.base : o.mem.index).number == 7 ? dst : src) = &o;
    }
    const bool reads = op == 0xAC || op == 0xAD || op == 0xA4 || op == 0xA5;
    const bool writes = op == 0xAA || op == 0xAB || op == 0xA4 || op == 0xA5;
    if ((reads && src == nullptr) || (writes && dst == nullptr)) return false;
    std::uint32_t count = 1;
    bool exactCount = true;
    Val& cx = m_.r[1];
    if (insn.prefixes.repeat != 0) {
        // The known bytes of cx form the count, and unknown bytes count as 0. For example, with
        // the low byte known as 0x10 and the high byte unknown, 0x10 rounds run and exactCount is
        // false. A cx of 0 runs no rounds.
        count = (cx.known & 1 ? cx.v & 0xFF : 0) | (cx.known & 2 ? cx.v & 0xFF00 : 0);
        exactCount = full(cx, 2);
    }
    // With df known as 1 or -1, si and di advance by plus or minus the element size each round,
    // for example -2 for a word going down.
    const std::int16_t step = static_cast<std::int16_t>(m_.df * size);
    for (std::uint32_t n = 0; n < count; ++n) {
        // Each round after the first counts as a step. Reaching totalSteps, or runSteps rounds,
        // ends the run.
        if (n > 0 && ++steps_ >= limits_.totalSteps) return false;
        if (n >= limits_.runSteps) return false;
        Val value;
        bool known = true;
        if (reads) value = readOperand(*src, size, known);
        else value = size == 1 ? reg8(0) : m_.r[0];
        if (!known) return false;
        if (writes && !writeOperand(*dst, size, value)) return false;
        if (op == 0xAC) setReg8(0, value);
        if (op == 0xAD) m_.r[0] = value;
        for (const unsigned reg : {6u, 7u}) {
            if (!(reg == 6 ? reads : writes)) continue;
            Val& r = m_.r[reg];
            r = exact(static_cast<std::uint16_t>(r.v + step), 2);
        }
    }
    // A repeated form always leaves cx at 0. When the count was partly guessed, si, di, ax for
    // lods, and all written RAM are forgotten, and clobbered stops the one-value fallback in
    // readMem.
    if (insn.prefixes.repeat != 0) {
        cx = exact(0, 2);
        if (!exactCount) {
            // Some more rounds than the run can tell: si, di, and what it wrote are not known.
            if (reads) m_.r[6] = {};
            if (writes) {
                m_.r[7] = {};
                m_.ram.clear();
                m_.clobbered = true;
            }
            if (op == 0xAC || op == 0xAD) m_.r[0] = {};
        }
    }
    return true;
}

// Models one instruction. A false result ends the run. sub is the ModRM reg field, or 8 when there
// is no ModRM byte, so that it matches none of the sub-opcode cases.
bool Runner::stepOne(std::uint32_t file, const Instruction& insn) {
    const std::uint16_t op = insn.opcode;
    const Operand& a = insn.operands[0];
    const Operand& b = insn.operands[1];
    const unsigned sub = insn.hasModrm ? (rom_[file + insn.modrmOffset] >> 3) & 7 : 8;
    if (insn.prefixes.operandSize || insn.prefixes.addressSize || insn.prefixes.lock) return false;
    if (insn.stringInstruction) return stringOp(file, insn);
    auto sizeOf = [&](const Operand& o) -> std::uint8_t {
        if (o.kind == OperandKind::Register) return o.reg.cls == RegisterClass::Gpr8 ? 1 : 2;
        if (o.kind == OperandKind::Memory) return o.mem.size == 1 ? 1 : 2;
        return 2;
    };
    // Only ZF and SF are set here. Callers set CF and OF themselves.
    auto setFlags = [&](std::uint32_t result, std::uint8_t size) {
        const std::uint32_t mask = size == 1 ? 0xFF : 0xFFFF;
        m_.zf = {true, (result & mask) == 0};
        m_.sf = {true, (result & (size == 1 ? 0x80u : 0x8000u)) != 0};
    };
    auto forgetFlags = [&]() { m_.cf = m_.zf = m_.sf = m_.of = Flag{}; };
    bool known = true;

    // add or adc sbb and sub xor cmp, test.
    const bool aluForm = op < 0x40 && (op & 7) < 6;
    if (aluForm || op == 0x80 || op == 0x81 || op == 0x82 || op == 0x83 || op == 0x84 || op == 0x85 || op == 0xA8 ||
        op == 0xA9 || ((op == 0xF6 || op == 0xF7) && sub == 0)) {
        // The 0x80 to 0x83 group takes its operation from sub. test forms use kind 4, which is
        // and, with the result not stored.
        const unsigned kind = aluForm ? op >> 3 : (op >= 0x80 && op <= 0x83) ? sub : 4;
        const bool test = !aluForm && !(op >= 0x80 && op <= 0x83);
        const std::uint8_t size = sizeOf(a);
        const Val x = readOperand(a, size, known);
        // An uncomputable destination address forgets the flags. The write at the end then fails
        // and ends the run.
        if (!known && a.kind == OperandKind::Memory) forgetFlags();
        bool knownB = true;
        const Val y = readOperand(b, size, knownB);
        const std::uint32_t mask = size == 1 ? 0xFF : 0xFFFF;
        const std::uint32_t sign = size == 1 ? 0x80 : 0x8000;
        Val out;
        const bool same = a.kind == OperandKind::Register && b.kind == OperandKind::Register && a.reg.cls == b.reg.cls &&
                          a.reg.number == b.reg.number;
        // xor or sub of a register with itself gives 0 even when the register is not known, as in
        // xor ax, ax.
        if (same && (kind == 6 || kind == 5)) {
            out = exact(0, size);
            m_.cf = m_.of = {true, false};
            setFlags(0, size);
        } else if (full(x, size) && full(y, size) && ((kind != 2 && kind != 3) || m_.cf.known)) {
            const std::uint32_t p = x.v & mask, q = y.v & mask, c = (kind == 2 || kind == 3) && m_.cf.set ? 1 : 0;
            std::uint32_t res = 0;
            switch (kind) {
            case 0: case 2: res = p + q + c; break;
            case 1: res = p | q; break;
            case 3: case 5: case 7: res = p - q - c; break;
            case 4: res = p & q; break;
            case 6: res = p ^ q; break;
            default: break;
            }
            if (kind == 0 || kind == 2) {
                m_.cf = {true, res > mask};
                m_.of = {true, ((p ^ res) & (q ^ res) & sign) != 0};
            } else if (kind == 3 || kind == 5 || kind == 7) {
                // Borrow: for example, 0x10 - 0x20 sets CF, and the word result masks to 0xFFF0.
                m_.cf = {true, p < q + c};
                m_.of = {true, ((p ^ q) & (p ^ res) & sign) != 0};
            } else {
                m_.cf = m_.of = {true, false};
            }
            setFlags(res, size);
            out = exact(static_cast<std::uint16_t>(res & mask), size);
            // A word moved on by nothing is still that word.
            if (size == 2 && (kind == 0 || kind == 1 || kind == 5 || kind == 6) && q == 0) {
                out.kind = x.kind;
                out.from = x.from;
            }
        } else {
            // With any operand unknown, the destination becomes unknown. For memory, that means
            // its bytes are recorded as -1.
            forgetFlags();
        }
        if (test || kind == 7) return true;
        return writeOperand(a, size, out);
    }
    switch (op) {
    case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8E: case 0xA0: case 0xA1: case 0xA2: case 0xA3:
    case 0xC6: case 0xC7: {
        // Loading ss ends the run.
        if (op == 0x8E && a.reg.number == SegSS) return false;
        const std::uint8_t size = op == 0x8C || op == 0x8E ? 2 : sizeOf(a.kind == OperandKind::Memory ? b : a);
        // A store of an immediate to memory takes the memory operand's size. Other moves take the
        // size of their register side, and segment moves are words.
        const std::uint8_t width = a.kind == OperandKind::Memory && b.kind == OperandKind::Immediate ? sizeOf(a) : size;
        const Val v = readOperand(b, width, known);
        // An unknown source is still stored, which makes the destination unknown. Only an
        // uncomputable destination address ends the run.
        return writeOperand(a, width, v);
    }
    case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7:
        setReg8(static_cast<std::uint8_t>(op - 0xB0), exact(static_cast<std::uint16_t>(b.imm.value), 1));
        return true;
    // 0xBC, a mov into sp, is left out and falls through to the end, which ends the run.
    case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBD: case 0xBE: case 0xBF:
        m_.r[op - 0xB8] = exact(static_cast<std::uint16_t>(b.imm.value), 2);
        return true;
    // Only the offset is stored, with no origin. A sp destination ends the run.
    case 0x8D: {
        std::uint16_t segment = 0, offset = 0;
        if (a.kind != OperandKind::Register || b.kind != OperandKind::Memory || a.reg.number == 4) return false;
        m_.r[a.reg.number & 7] = linearOf(b.mem, segment, offset) ? exact(offset, 2) : Val{};
        // When the segment is unknown, linearOf gives nothing, so the offset is recomputed from
        // the registers alone.
        if (b.mem.addressSize == 2 && b.mem.segment <= SegDS && m_.segs[b.mem.segment] < 0) {
            // lea does not need the segment: the offset alone.
            std::uint16_t off = static_cast<std::uint16_t>(b.mem.displacementSize ? b.mem.displacement : 0);
            bool all = true;
            for (const Register* reg : {&b.mem.base, &b.mem.index}) {
                if (reg->cls == RegisterClass::None) continue;
                all = all && full(m_.r[reg->number & 7], 2);
                off = static_cast<std::uint16_t>(off + m_.r[reg->number & 7].v);
            }
            m_.r[a.reg.number & 7] = all ? exact(off, 2) : Val{};
        }
        return true;
    }
    // 0x44 and 0x4C (sp) are left out and end the run. CF is left as it was. For example, dec of
    // 0x8000 gives 0x7FFF with OF set.
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x45: case 0x46: case 0x47:
    case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4D: case 0x4E: case 0x4F: {
        Val& r = m_.r[op & 7];
        const bool inc = op < 0x48;
        if (!full(r, 2)) {
            r = {};
            m_.zf = m_.sf = m_.of = Flag{};
            return true;
        }
        const std::uint16_t res = static_cast<std::uint16_t>(inc ? r.v + 1 : r.v - 1);
        m_.of = {true, inc ? res == 0x8000 : res == 0x7FFF};
        setFlags(res, 2);
        r = exact(res, 2);
        return true;
    }
    // Sub 0 and 1 are inc and dec of a register or memory. For 0xFF, sub 2 (call) and 4 (jmp) need
    // a known near target, and 6 is push. Far forms, and any other sub-opcode, end the run.
    case 0xFE: case 0xFF: {
        const std::uint8_t size = op == 0xFE ? 1 : 2;
        if (sub <= 1) {
            const Val x = readOperand(a, size, known);
            Val out;
            if (full(x, size)) {
                const std::uint32_t mask = size == 1 ? 0xFF : 0xFFFF;
                const std::uint32_t res = (sub == 0 ? x.v + 1u : x.v - 1u) & mask;
                const std::uint32_t edge = size == 1 ? 0x80 : 0x8000;
                m_.of = {true, sub == 0 ? res == edge : res == edge - 1};
                setFlags(res, size);
                out = exact(static_cast<std::uint16_t>(res), size);
            } else {
                m_.zf = m_.sf = m_.of = Flag{};
            }
            return writeOperand(a, size, out);
        }
        if (op == 0xFE) return false;
        if (insn.flow.far) return false;
        if (sub == 2 || sub == 4) {
            const Val target = readOperand(a, 2, known);
            if (!full(target, 2)) return false;
            if (sub == 2 && !push(exact(m_.ip, 2))) return false;
            return jumpTo(target.v);
        }
        if (sub == 6) return push(readOperand(a, 2, known));
        return false;
    }
    // push sp pushes an unknown value, since the stack pointer is not modelled.
    case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
        return push(op == 0x54 ? Val{} : m_.r[op - 0x50]);
    // 0x5C, pop sp, is left out and ends the run. Popping from an empty stack gives an unknown
    // register.
    case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5D: case 0x5E: case 0x5F: {
        const auto v = pop();
        m_.r[op - 0x58] = v.value_or(Val{});
        return true;
    }
    case 0x06: case 0x0E: case 0x16: case 0x1E: {
        const int seg = op == 0x06 ? SegES : op == 0x0E ? SegCS : op == 0x16 ? SegSS : SegDS;
        return push(m_.segs[seg] >= 0 ? exact(static_cast<std::uint16_t>(m_.segs[seg]), 2) : Val{});
    }
    // Only es and ds are handled. pop ss is not listed and ends the run.
    case 0x07: case 0x1F: {
        const auto v = pop();
        m_.segs[op == 0x07 ? SegES : SegDS] = v && full(*v, 2) ? std::int32_t{v->v} : -1;
        return true;
    }
    case 0x68: case 0x6A:
        return push(exact(static_cast<std::uint16_t>(a.imm.value), 2));
    // The sp slot is pushed as unknown. If the 64-value cap is hit partway through, the run ends.
    case 0x60: {
        for (int k = 0; k < 8; ++k)
            if (!push(k == 4 ? Val{} : m_.r[k])) return false;
        return true;
    }
    // Eight values are popped in reverse order. The sp slot is discarded.
    case 0x61: {
        for (int k = 7; k >= 0; --k) {
            const auto v = pop();
            if (k != 4) m_.r[k] = v.value_or(Val{});
        }
        return true;
    }
    // Flags are not kept as a value: popf discards the word and forgets CF, ZF, SF and OF, while
    // df stays as it was.
    case 0x9C:
        return push(Val{});
    case 0x9D:
        pop();
        forgetFlags();
        return true;
    case 0x8F: {
        const auto v = pop();
        return writeOperand(a, 2, v.value_or(Val{}));
    }
    // Both operands are read before either is written, so the swap sees the old values.
    case 0x86: case 0x87: {
        const std::uint8_t size = op == 0x86 ? 1 : 2;
        const Val x = readOperand(a, size, known);
        if (!known) return false;
        const Val y = readOperand(b, size, known);
        if (!known) return false;
        return writeOperand(a, size, y) && writeOperand(b, size, x);
    }
    case 0x90:
        return true;
    // 0x94, an exchange with sp, is left out and ends the run.
    case 0x91: case 0x92: case 0x93: case 0x95: case 0x96: case 0x97:
        std::swap(m_.r[0], m_.r[op - 0x90]);
        return true;
    case 0x98: {
        const Val al = reg8(0);
        m_.r[0] = al.known ? exact(static_cast<std::uint16_t>(static_cast<std::int8_t>(al.v & 0xFF)), 2) : Val{};
        return true;
    }
    case 0x99:
        // dx is known only when the high byte of ax is, and then it holds 0xFFFF or 0 according to
        // the sign bit.
        m_.r[2] = m_.r[0].known & 2 ? exact(m_.r[0].v & 0x8000 ? 0xFFFF : 0, 2) : Val{};
        return true;
    case 0xD7: {
        // xlat: al = [bx + al] through ds (or the prefix's segment).
        const Val al = reg8(0);
        const Val& bx = m_.r[3];
        // A prefix segment number above SegDS falls back to ds.
        const int seg = insn.prefixes.segment <= SegDS ? int{insn.prefixes.segment} : int{SegDS};
        if (!al.known || !full(bx, 2) || m_.segs[seg] < 0) {
            setReg8(0, {});
            return true;
        }
        const std::uint32_t linear =
            ((static_cast<std::uint32_t>(m_.segs[seg]) << 4) + static_cast<std::uint16_t>(bx.v + (al.v & 0xFF))) & 0xFFFFF;
        setReg8(0, readMem(linear, 1));
        return true;
    }
    // rcl, rcr and sub 6 are not modelled and leave the destination unknown. Flags are forgotten
    // for every shift. The count is masked to 5 bits, so a shift by 33 shifts once.
    case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
        const std::uint8_t size = (op & 1) ? 2 : 1;
        const Val x = readOperand(a, size, known);
        Val count = op >= 0xD2 ? reg8(1) : op >= 0xD0 ? exact(1, 1) : exact(static_cast<std::uint16_t>(b.imm.value), 1);
        forgetFlags();
        Val out;
        if (full(x, size) && count.known && sub != 2 && sub != 3 && sub != 6) {
            const unsigned bits = size * 8u;
            const std::uint32_t mask = size == 1 ? 0xFF : 0xFFFF;
            const unsigned n = count.v & 0x1F;
            std::uint32_t v = x.v & mask;
            for (unsigned k = 0; k < n; ++k) {
                switch (sub) {
                case 0: v = ((v << 1) | (v >> (bits - 1))) & mask; break;
                case 1: v = ((v >> 1) | ((v & 1) << (bits - 1))) & mask; break;
                case 4: v = (v << 1) & mask; break;
                case 5: v >>= 1; break;
                // sar keeps the sign bit. For example, byte 0x90 shifted right once gives 0xC8.
                case 7: v = (v >> 1) | (v & (1u << (bits - 1))); break;
                default: break;
                }
            }
            out = exact(static_cast<std::uint16_t>(v), size);
        }
        return writeOperand(a, size, out);
    }
    case 0xF6: case 0xF7: {
        const std::uint8_t size = op == 0xF6 ? 1 : 2;
        // not leaves the flags alone. neg sets CF when the operand is non-zero and OF for 0x80 or
        // 0x8000.
        if (sub == 2 || sub == 3) {
            const Val x = readOperand(a, size, known);
            Val out;
            const std::uint32_t mask = size == 1 ? 0xFF : 0xFFFF;
            if (full(x, size)) {
                const std::uint32_t res = (sub == 2 ? ~std::uint32_t{x.v} : 0u - x.v) & mask;
                if (sub == 3) {
                    m_.cf = {true, (x.v & mask) != 0};
                    m_.of = {true, (x.v & mask) == (size == 1 ? 0x80u : 0x8000u)};
                    setFlags(res, size);
                }
                out = exact(static_cast<std::uint16_t>(res), size);
            } else if (sub == 3) {
                forgetFlags();
            }
            return writeOperand(a, size, out);
        }
        // mul, imul, div, idiv.
        m_.r[0] = {};
        if (size == 2) m_.r[2] = {};
        forgetFlags();
        return true;
    }
    // imul with an immediate leaves its destination register unknown.
    case 0x69: case 0x6B:
        forgetFlags();
        return writeOperand(a, 2, Val{});
    case 0xE4: case 0xEC:
        setReg8(0, {});
        return true;
    case 0xE5: case 0xED:
        m_.r[0] = {};
        return true;
    case 0xE6: case 0xE7:
        // A bank register written: what the ROM windows show changes.
        return !mapping_.isBankPort(static_cast<std::uint16_t>(a.imm.value & 0xFF));
    // The port in dx must be known. Writing an unknown port, or a bank port, ends the run.
    case 0xEE: case 0xEF:
        return full(m_.r[2], 2) && !mapping_.isBankPort(m_.r[2].v);
    case 0xFA: case 0xFB:
        return true;
    // clc and stc make CF known. cmc flips it only when it is known.
    case 0xF8: case 0xF9:
        m_.cf = {true, op == 0xF9};
        return true;
    case 0xF5:
        if (m_.cf.known) m_.cf.set = !m_.cf.set;
        return true;
    case 0xFC: case 0xFD:
        m_.df = op == 0xFC ? 1 : -1;
        return true;
    case 0xEB: case 0xE9:
        return jumpTo(static_cast<std::uint16_t>(a.branch.targetOffset));
    case 0xE8:
        if (!push(exact(m_.ip, 2))) return false;
        return jumpTo(static_cast<std::uint16_t>(a.branch.targetOffset));
    // The immediate of 0xC2 is ignored, since the stack pointer is not modelled.
    case 0xC3: case 0xC2: {
        // A return with nothing the run pushed ends the run (the routine it
        // started in is done); one through a pushed value goes there.
        const auto v = pop();
        if (!v || !full(*v, 2)) return false;
        return jumpTo(v->v);
    }
    // cx must be known or the run ends. jcxz tests cx without decrementing it. loope and loopne
    // also need a known ZF. For example, loop with cx 1 leaves cx 0 and is not taken.
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: {
        Val& cx = m_.r[1];
        if (!full(cx, 2)) return false;
        bool taken = false;
        if (op == 0xE3) {
            taken = cx.v == 0;
        } else {
            cx = exact(static_cast<std::uint16_t>(cx.v - 1), 2);
            if (op != 0xE2 && !m_.zf.known) return false;
            taken = cx.v != 0 && (op == 0xE2 || (op == 0xE1 ? m_.zf.set : !m_.zf.set));
        }
        return taken ? jumpTo(static_cast<std::uint16_t>(a.branch.targetOffset)) : true;
    }
    default:
        break;
    }
    // Opcodes come in pairs: an even opcode tests its condition, and the next odd one negates it.
    // A condition that needs an unknown flag ends the run, and the parity pair always ends it.
    if (op >= 0x70 && op <= 0x7F) {
        const unsigned cond = op & 0x0E;
        bool t = false;
        auto need = [](std::initializer_list<Flag> flags) {
            return std::all_of(flags.begin(), flags.end(), [](const Flag& f) { return f.known; });
        };
        switch (cond) {
        case 0x0: if (!need({m_.of})) return false; t = m_.of.set; break;
        case 0x2: if (!need({m_.cf})) return false; t = m_.cf.set; break;
        case 0x4: if (!need({m_.zf})) return false; t = m_.zf.set; break;
        case 0x6: if (!need({m_.cf, m_.zf})) return false; t = m_.cf.set || m_.zf.set; break;
        case 0x8: if (!need({m_.sf})) return false; t = m_.sf.set; break;
        case 0xC: if (!need({m_.sf, m_.of})) return false; t = m_.sf.set != m_.of.set; break;
        case 0xE: if (!need({m_.zf, m_.sf, m_.of})) return false; t = m_.zf.set || m_.sf.set != m_.of.set; break;
        default: return false;  // parity
        }
        if (op & 1) t = !t;
        return t ? jumpTo(static_cast<std::uint16_t>(a.branch.targetOffset)) : true;
    }
    return false;  // not modelled: the run ends
}

}  // namespace

// With no starts there is nothing to queue, so empty facts come back without building a Runner.
// Each call gets a fresh Runner, so nothing carries over between calls.
StreamFacts runStreams(const std::uint8_t* rom, std::size_t romSize, CpuMode cpu, const RomMapping& mapping,
                       const TraceResult& trace, const std::vector<StreamStart>& starts,
                       const std::vector<StreamStore>& stores, bool directionUp, const StreamLimits& limits) {
    if (starts.empty()) return {};
    Runner runner(rom, romSize, cpu, mapping, trace, directionUp, limits);
    return runner.run(starts, stores);
}

}  // namespace morvanto::analysis
