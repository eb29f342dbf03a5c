#include "analysis/tables.h"

#include <algorithm>

#include "analysis/decoded.h"

namespace morvanto::analysis {
namespace {

constexpr const char* names16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
constexpr const char* names8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
constexpr unsigned ax = 0, cx = 1, dx = 2, sp = 4, bp = 5, si = 6, di = 7;
constexpr unsigned everything = 0xFF;
// A table longer than this is taken as one without a bound.
constexpr std::uint32_t maxBoundedEntries = 256;

std::string hexText(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

std::string addressText(CpuAddress address) { return formatAddress(address); }

int reg16(const Operand& op) {
    return op.kind == OperandKind::Register && op.reg.cls == RegisterClass::Gpr16 ? op.reg.number : -1;
}
int reg8(const Operand& op) {
    return op.kind == OperandKind::Register && op.reg.cls == RegisterClass::Gpr8 ? op.reg.number : -1;
}
bool immediate(const Operand& op) { return op.kind == OperandKind::Immediate; }

struct Decoded {
    Instruction insn;
    unsigned digit = 0;  // the reg field of the ModRM byte (the /digit of group opcodes)
};

bool decodeStep(const TableContext& context, const PathHistory::Step& step, Decoded& out) {
    if (step.file >= context.romSize) return false;
    const std::size_t available = std::min<std::size_t>(16, context.romSize - step.file);
    const std::uint8_t* bytes = context.rom + step.file;
    context.decoder->decode(std::uint64_t{step.at.segment} << 4, step.at.offset, bytes, available, out.insn);
    markAbsentOperands(out.insn);
    if (out.insn.status != DecodeStatus::Ok || out.insn.opcode >= 0x100 || out.insn.length > available) return false;
    out.digit = out.insn.hasModrm && out.insn.modrmOffset < available ? (bytes[out.insn.modrmOffset] >> 3) & 7 : 0;
    return true;
}

// The 16-bit registers (bit n: register n; a byte register counts as its
// word) an instruction may change, or `everything` after a call, an
// interrupt or an instruction this does not know.
unsigned writes(const Decoded& d) {
    const Instruction& insn = d.insn;
    const unsigned op = insn.opcode;
    if (insn.flow.kind == FlowKind::Call || insn.flow.kind == FlowKind::SoftwareInterrupt ||
        insn.flow.kind == FlowKind::Halt)
        return everything;
    const auto bitOf = [](const Operand& o) -> unsigned {
        if (o.kind != OperandKind::Register) return 0;
        if (o.reg.cls == RegisterClass::Gpr16) return 1u << (o.reg.number & 7);
        if (o.reg.cls == RegisterClass::Gpr8) return 1u << (o.reg.number & 3);
        if (o.reg.cls == RegisterClass::Segment) return 0;
        return everything;
    };
    bool first = insn.flow.kind == FlowKind::FallThrough;
    if ((op >= 0x38 && op <= 0x3D) || op == 0x84 || op == 0x85 || op == 0xA8 || op == 0xA9) first = false;  // cmp, test
    if (op >= 0x80 && op <= 0x83 && d.digit == 7) first = false;                                           // cmp
    if ((op == 0xF6 || op == 0xF7) && (d.digit <= 1 || d.digit >= 4)) first = false;  // test; mul, div: below
    if ((op >= 0x50 && op <= 0x57) || op == 0x68 || op == 0x6A || op == 0x06 || op == 0x0E || op == 0x16 ||
        op == 0x1E || op == 0x60 || op == 0x9C || (op == 0xFF && d.digit == 6))
        first = false;  // pushes
    if (op == 0xE6 || op == 0xE7 || op == 0xEE || op == 0xEF) first = false;  // out
    unsigned mask = first && insn.operandCount > 0 ? bitOf(insn.operands[0]) : 0;
    if (op == 0x86 || op == 0x87 || (op >= 0x91 && op <= 0x97)) mask |= bitOf(insn.operands[1]);  // xchg
    if ((op == 0xF6 || op == 0xF7) && d.digit >= 4) mask |= (1u << ax) | (op == 0xF7 ? 1u << dx : 0);
    switch (op) {
    case 0x98: case 0x9F: case 0xD7: case 0xD4: case 0xD5: case 0xD6:
    case 0x27: case 0x2F: case 0x37: case 0x3F:
    case 0xE4: case 0xE5: case 0xEC: case 0xED: mask |= 1u << ax; break;
    case 0x99: mask |= 1u << dx; break;
    case 0xA4: case 0xA5: case 0xA6: case 0xA7: mask |= (1u << si) | (1u << di); break;
    case 0xAA: case 0xAB: case 0xAE: case 0xAF: case 0x6C: case 0x6D: mask |= 1u << di; break;
    case 0xAC: case 0xAD: mask |= (1u << ax) | (1u << si); break;
    case 0x6E: case 0x6F: mask |= 1u << si; break;
    case 0xE0: case 0xE1: case 0xE2: mask |= 1u << cx; break;
    case 0xC8: case 0xC9: mask |= (1u << sp) | (1u << bp); break;
    case 0x61: return everything;  // popa
    default: break;
    }
    if (insn.stringInstruction && insn.prefixes.repeat != 0) mask |= 1u << cx;
    return mask;
}

// The address of the word the transfer reads, in registers as they were
// at some point of the path before it: constant + sum of mult[r] * r, or,
// once a bound is found on the index, constant + boundMult * i with i in
// 0..boundMax.
struct Expression {
    std::int64_t constant = 0;
    std::int64_t mult[8] = {};
    bool lowOnly[8] = {};  // the register's high byte is 0 here: its value is its low byte
    bool based = false;    // the constant holds a 16-bit displacement or immediate: a table's address
    bool bounded = false;
    std::uint32_t boundMax = 0;
    std::int64_t boundMult = 0;
    std::string bound;
    // A compare (with its ja or jae) of a register that is no term yet: a
    // bound on the index once the index turns out to be a copy of it.
    struct Pending {
        bool active = false;
        unsigned reg = 0;  // word register number (al..bl: 0..3)
        bool byte = false;
        std::uint32_t max = 0;
        std::string how;
    } pending;

    int terms() const {
        int n = 0;
        for (std::int64_t m : mult) n += m != 0;
        return n;
    }
    void remove(unsigned r) {
        mult[r] = 0;
        lowOnly[r] = false;
    }
    void capture(unsigned r, std::uint32_t max, std::string how) {
        bounded = true;
        boundMax = max;
        boundMult = mult[r];
        bound = std::move(how);
        remove(r);
    }
    // The memory operand's address: displacement + base + index.
    bool addMemory(const MemoryOperand& mem, std::int64_t times) {
        if (mem.addressSize != 2) return false;
        for (const Register& reg : {mem.base, mem.index}) {
            if (reg.cls == RegisterClass::None) continue;
            if (reg.cls != RegisterClass::Gpr16) return false;
            mult[reg.number & 7] += times;
        }
        constant += times * static_cast<std::int64_t>(mem.displacement & 0xFFFF);
        if (mem.displacementSize == 2) based = true;
        return true;
    }
};

// An instruction's first two operands as the backward walk reads them:
// register numbers (-1: not that kind of register) and whether the second
// is an immediate.
struct Operands {
    const Instruction& insn;
    unsigned op;
    unsigned digit;
    const Operand& a;
    const Operand& b;
    int a16, b16, a8, b8;
    bool withImmediate;

    explicit Operands(const Decoded& d)
        : insn(d.insn),
          op(d.insn.opcode),
          digit(d.digit),
          a(d.insn.operands[0]),
          b(d.insn.operands[1]),
          a16(d.insn.operandCount > 0 ? reg16(a) : -1),
          b16(d.insn.operandCount > 1 ? reg16(b) : -1),
          a8(d.insn.operandCount > 0 ? reg8(a) : -1),
          b8(d.insn.operandCount > 1 ? reg8(b) : -1),
          withImmediate(d.insn.operandCount > 1 && immediate(b)) {}
};

bool stepTerms(Expression& e, const Operands& o, unsigned changed);

// One instruction, read backwards: false where the walk ends (the address
// no longer follows from what came before).
bool step(Expression& e, const Decoded& d, unsigned jccAfter) {
    const Operands o(d);
    const unsigned op = o.op;
    const Operand& b = o.b;
    const int a16 = o.a16, b16 = o.b16, a8 = o.a8, b8 = o.b8;
    const bool withImmediate = o.withImmediate;

    // cmp INDEX, N right before a ja or jae the path fell through: INDEX <= N or < N.
    const bool compare = op == 0x3D || op == 0x3C || (op >= 0x80 && op <= 0x83 && d.digit == 7);
    if (compare) {
        if (!withImmediate || e.bounded || (jccAfter != 0x77 && jccAfter != 0x73)) return true;
        if (a16 < 0 && (a8 < 0 || a8 >= 4)) return true;
        std::uint64_t n = b.imm.value & (a16 >= 0 ? 0xFFFF : 0xFF);
        if (jccAfter == 0x73) {
            if (n == 0) return false;
            --n;
        }
        std::string how = std::string("cmp ") + (a16 >= 0 ? names16[a16] : names8[a8]) + ", " +
                          hexText(b.imm.value) + (jccAfter == 0x77 ? " / ja" : " / jae");
        int r = -1;
        if (a16 >= 0 && e.mult[a16] != 0) r = a16;
        else if (a8 >= 0 && e.mult[a8] != 0 && e.lowOnly[a8]) r = a8;
        if (r < 0) {
            if (e.mult[a16 >= 0 ? a16 : a8] == 0)
                e.pending = {true, static_cast<unsigned>(a16 >= 0 ? a16 : a8), a16 < 0, static_cast<std::uint32_t>(n),
                             std::move(how)};
            return true;
        }
        e.capture(static_cast<unsigned>(r), static_cast<std::uint32_t>(n), std::move(how));
        return true;
    }

    const unsigned changed = writes(d);
    if (changed == everything) return false;
    if (e.pending.active && (changed >> e.pending.reg & 1)) {
        // The compared register is written here: what it held at the
        // compare is what this gave it. A copy of a term bounds the term.
        const unsigned s = e.pending.reg;
        int from = -1;
        if (!e.pending.byte && (op == 0x89 || op == 0x8B) && a16 == static_cast<int>(s) && b16 >= 0) from = b16;
        if (e.pending.byte && (op == 0x88 || op == 0x8A) && a8 == static_cast<int>(s) && b8 >= 0 && b8 < 4) from = b8;
        if (from >= 0 && !e.bounded && e.mult[from] != 0 && (!e.pending.byte || e.lowOnly[from]))
            e.capture(static_cast<unsigned>(from), e.pending.max,
                      e.pending.how + ", " + (e.pending.byte ? names8[s] : names16[s]) + " copied from " +
                          (e.pending.byte ? names8[from] : names16[from]));
        e.pending.active = false;
    }
    const bool moved = stepTerms(e, o, changed);
    if (moved && e.pending.active && !e.bounded && e.mult[e.pending.reg] != 0 &&
        (!e.pending.byte || e.lowOnly[e.pending.reg])) {
        // The index was copied from the compared register.
        const unsigned s = e.pending.reg;
        e.capture(s, e.pending.max, e.pending.how);
        e.pending.active = false;
    }
    return moved;
}

// The instructions that change a register of the address.
bool stepTerms(Expression& e, const Operands& o, unsigned changed) {
    const Instruction& insn = o.insn;
    const unsigned op = o.op;
    const Operand& b = o.b;
    const int a16 = o.a16, b16 = o.b16, a8 = o.a8, b8 = o.b8;
    const bool withImmediate = o.withImmediate;
    const unsigned digit = o.digit;
    const auto imm16 = [&] { return static_cast<std::int64_t>(static_cast<std::int16_t>(b.imm.value & 0xFFFF)); };
    bool touches = false;
    for (unsigned r = 0; r < 8; ++r)
        if ((changed >> r & 1) && e.mult[r] != 0) touches = true;
    if (!touches) return true;

    // The instructions that change a register of the address in a way it can follow.
    if (a16 >= 0) {
        const auto r = static_cast<unsigned>(a16);
        const std::int64_t m = e.mult[r];
        if ((op >= 0xB8 && op <= 0xBF) || (op == 0xC7 && withImmediate)) {  // mov r, imm
            e.constant += m * static_cast<std::int64_t>(b.imm.value & 0xFFFF);
            e.remove(r);
            e.based = true;
            return true;
        }
        if ((op == 0x89 || op == 0x8B) && b16 >= 0) {  // mov r, r2
            const auto s = static_cast<unsigned>(b16);
            if (s == r) return true;
            e.lowOnly[s] = e.mult[s] != 0 ? e.lowOnly[s] && e.lowOnly[r] : e.lowOnly[r];
            e.mult[s] += m;
            e.remove(r);
            return true;
        }
        if ((op == 0x01 || op == 0x03) && b16 >= 0) {  // add r, r2
            const auto s = static_cast<unsigned>(b16);
            if (s == r) {
                e.mult[r] *= 2;
            } else {
                if (e.mult[s] == 0) e.lowOnly[s] = false;
                e.mult[s] += m;
            }
            e.lowOnly[r] = false;
            return true;
        }
        if ((op == 0x05 || ((op == 0x81 || op == 0x83) && digit == 0)) && withImmediate) {  // add r, imm
            e.constant += m * imm16();
            e.lowOnly[r] = false;
            return true;
        }
        if ((op == 0x2D || ((op == 0x81 || op == 0x83) && digit == 5)) && withImmediate) {  // sub r, imm
            e.constant -= m * imm16();
            e.lowOnly[r] = false;
            return true;
        }
        if (op >= 0x40 && op <= 0x4F) {  // inc, dec
            e.constant += op < 0x48 ? m : -m;
            e.lowOnly[r] = false;
            return true;
        }
        if (op == 0xFF && digit <= 1) {  // inc, dec
            e.constant += digit == 0 ? m : -m;
            e.lowOnly[r] = false;
            return true;
        }
        if ((op == 0xD1 && (digit == 4 || digit == 6)) ||
            (op == 0xC1 && (digit == 4 || digit == 6) && withImmediate && b.imm.value <= 4)) {  // shl r, k
            e.mult[r] <<= op == 0xD1 ? 1 : b.imm.value;
            e.lowOnly[r] = false;
            return true;
        }
        if ((op == 0x31 || op == 0x33 || op == 0x29 || op == 0x2B) && b16 == a16) {  // r = 0
            e.remove(r);
            return true;
        }
        if ((op == 0x25 || ((op == 0x81 || op == 0x83) && digit == 4)) && withImmediate && !e.bounded) {  // and
            const std::uint64_t mask = b.imm.value & 0xFFFF;
            if (mask >= 0x8000) return false;
            e.capture(r, static_cast<std::uint32_t>(mask), std::string("and ") + names16[r] + ", " + hexText(mask));
            return true;
        }
        if (op == 0x8D && insn.operandCount > 1 && b.kind == OperandKind::Memory) {  // lea r, [...]
            e.remove(r);
            return e.addMemory(b.mem, m);
        }
        return false;
    }
    if (a8 >= 0) {
        const unsigned r = static_cast<unsigned>(a8) & 3;
        const bool high = a8 >= 4;
        const bool zeroes = ((op == 0x30 || op == 0x32 || op == 0x28 || op == 0x2A) && b8 == a8) ||
                            (((op >= 0xB0 && op <= 0xB7) || op == 0xC6) && withImmediate && (b.imm.value & 0xFF) == 0);
        if (high && zeroes) {  // xor ah, ah: the word is its low byte
            e.lowOnly[r] = true;
            return true;
        }
        if (high || !e.lowOnly[r]) return false;
        if ((op == 0x88 || op == 0x8A) && b8 >= 0 && b8 < 4) {  // mov bl, al
            const auto s = static_cast<unsigned>(b8);
            if (s == r) return true;
            if (e.mult[s] != 0 && !e.lowOnly[s]) return false;
            e.mult[s] += e.mult[r];
            e.lowOnly[s] = true;
            e.remove(r);
            return true;
        }
        if ((op == 0x24 || (op == 0x80 && digit == 4)) && withImmediate && !e.bounded) {  // and al, mask
            const std::uint64_t mask = b.imm.value & 0xFF;
            e.capture(r, static_cast<std::uint32_t>(mask), std::string("and ") + names8[a8] + ", " + hexText(mask));
            return true;
        }
        if ((op >= 0xB0 && op <= 0xB3) && withImmediate) {  // mov al, imm
            e.constant += e.mult[r] * static_cast<std::int64_t>(b.imm.value & 0xFF);
            e.remove(r);
            return true;
        }
        return false;
    }
    if (op == 0x98 && e.mult[ax] != 0) {  // cbw: the word is the (small) byte
        e.lowOnly[ax] = true;
        return true;
    }
    return false;
}

// Walks the path back from history step `from` (0: the newest).
void walk(const TableContext& context, const PathHistory& history, unsigned from, Expression& e) {
    unsigned after = 0;  // the opcode of the instruction that followed, if a conditional jump
    for (unsigned k = from; k < history.size(); ++k) {
        Decoded d;
        if (!decodeStep(context, history.back(k), d)) return;
        const unsigned op = d.insn.opcode;
        if (op >= 0x70 && op <= 0x7F) {
            after = op;
            continue;
        }
        if (!step(e, d, after)) return;
        after = 0;
    }
    // Back at the start of the path: the branch that led there may bound the index.
    if (e.bounded || !history.fromStart() || history.size() == 0 || context.entryBound == nullptr) return;
    const EntryBound* bound = context.entryBound(context.owner, history.back(history.size() - 1).file);
    if (bound == nullptr) return;
    const unsigned r = bound->reg;
    if (r < 8 && e.mult[r] != 0 && (!bound->byte || (r < 4 && e.lowOnly[r]))) e.capture(r, bound->max, bound->how);
}

// The segment a memory operand reads the ROM through, if the trace knows it.
std::optional<std::uint16_t> segmentOf(const TableContext& context, const MemoryOperand& mem, std::uint16_t cs) {
    if (mem.addressSize != 2) return std::nullopt;
    if (mem.segment == SegCS) return cs;
    if (mem.segment == SegDS && context.ds) return context.ds;
    if (mem.segment == SegDS && context.dsLater) return std::uint16_t{0};
    return std::nullopt;
}

}  // namespace

std::optional<TableUse> findTableUse(const TableContext& context, const PathHistory& history, const Instruction& insn) {
    if (history.size() == 0 || context.decoder == nullptr || insn.status != DecodeStatus::Ok) return std::nullopt;
    const std::uint16_t cs = history.back(0).at.segment;
    Decoded transfer;
    if (!decodeStep(context, history.back(0), transfer)) return std::nullopt;
    const unsigned op = insn.opcode;
    const unsigned digit = transfer.digit;

    TableUse use;
    use.codeSegment = cs;
    // Where the target is read: a memory operand (the transfer's own, or
    // the load of the register it goes to) and the step before that read.
    const MemoryOperand* memory = nullptr;
    Decoded load;
    unsigned next = 1;
    int target = -1;  // the register the target is in
    if (op == 0xFF && digit >= 2 && digit <= 5) {
        use.call = digit <= 3;
        use.kind = (digit == 3 || digit == 5) ? RangeKind::Ptr32 : RangeKind::Ptr16;
        const Operand& operand = insn.operands[0];
        if (operand.kind == OperandKind::Memory) memory = &operand.mem;
        else if (use.kind == RangeKind::Ptr16) target = reg16(operand);
    } else if (op == 0xC3 && history.size() >= 2) {  // push r / ret
        Decoded push;
        if (!decodeStep(context, history.back(1), push)) return std::nullopt;
        if (push.insn.opcode >= 0x50 && push.insn.opcode <= 0x57) {
            target = static_cast<int>(push.insn.opcode - 0x50);
        } else if (push.insn.opcode == 0xFF && push.digit == 6 && push.insn.operands[0].kind == OperandKind::Memory) {
            load = push;
            memory = &load.insn.operands[0].mem;
        }
        next = 2;
    }
    if (memory == nullptr && target < 0) return std::nullopt;
    // The register: loaded from memory (mov r, [...]; lods with ax).
    for (; memory == nullptr && next < history.size(); ++next) {
        if (!decodeStep(context, history.back(next), load)) return std::nullopt;
        const Instruction& l = load.insn;
        const unsigned r = static_cast<unsigned>(target);
        if (l.opcode == 0x8B && reg16(l.operands[0]) == target && l.operands[1].kind == OperandKind::Memory) {
            memory = &load.insn.operands[1].mem;
        } else if (l.opcode == 0xAD && target == static_cast<int>(ax) && !l.prefixes.repeat) {
            for (int k = 0; k < l.operandCount; ++k)
                if (l.operands[k].kind == OperandKind::Memory) memory = &load.insn.operands[k].mem;
            if (memory == nullptr) return std::nullopt;
        } else if (writes(load) >> r & 1) {
            return std::nullopt;
        }
    }
    if (memory == nullptr) return std::nullopt;
    const auto segment = segmentOf(context, *memory, cs);
    if (!segment) return std::nullopt;
    if (memory->segment == SegDS) {
        // ds as the path knows it at the transfer: not changed since the read.
        const unsigned read = target < 0 ? 0 : next;
        for (unsigned k = 1; k <= read && k < history.size(); ++k) {
            Decoded d;
            if (!decodeStep(context, history.back(k), d)) return std::nullopt;
            const unsigned o = d.insn.opcode;
            if ((o == 0x8E && d.digit == SegDS) || o == 0x1F || o == 0xC5) return std::nullopt;
        }
        use.throughDs = !context.ds.has_value();
        if (context.ds) use.segmentHow = "read through ds = " + formatAddress(CpuAddress{*context.ds, 0}).substr(0, 4) + ", set on the path";
    }
    if ((memory->base.cls == RegisterClass::Gpr16 && memory->base.number == bp) ||
        (memory->index.cls == RegisterClass::Gpr16 && memory->index.number == bp))
        return std::nullopt;  // a frame, not a table

    Expression e;
    if (!e.addMemory(*memory, 1)) return std::nullopt;
    if (target < 0) next = op == 0xC3 ? 2 : 1;  // else: past the load
    walk(context, history, next, e);

    const unsigned element = kindElementSize(use.kind);
    std::int64_t stride = 0;
    if (e.bounded && e.terms() == 0) {
        if (e.boundMult <= 0) return std::nullopt;
        std::uint64_t count;
        if (e.boundMult == element) {
            count = std::uint64_t{e.boundMax} + 1;
        } else if (e.boundMult < element) {
            count = std::uint64_t{e.boundMax} * static_cast<std::uint64_t>(e.boundMult) / element + 1;
        } else {
            return std::nullopt;  // entries with other data between them
        }
        if (count <= maxBoundedEntries) {
            use.count = static_cast<std::uint32_t>(count);
            use.bound = e.bound;
        } else if (e.boundMult != element) {
            return std::nullopt;
        }
        stride = e.boundMult;
    } else if (!e.bounded && e.terms() == 1) {
        for (std::int64_t m : e.mult)
            if (m != 0) stride = m;
        if (stride != element) return std::nullopt;  // an index never scaled to the entry size: a pointer, not a table
    } else if (!e.bounded && e.terms() == 0) {
        use.fixed = true;
        use.count = 1;
    } else {
        return std::nullopt;
    }
    if (!e.based) return std::nullopt;
    use.table = CpuAddress{*segment, static_cast<std::uint16_t>(e.constant & 0xFFFF)};
    return use;
}

std::string tableEntryHow(unsigned index, CpuAddress table, CpuAddress use) {
    return "entry " + std::to_string(index) + " of the table at " + addressText(table) + ", used at " +
           addressText(use);
}

std::string tableHow(const TableUse& use, CpuAddress at, std::uint32_t entries) {
    if (use.fixed)
        return std::string(use.call ? "called" : "jumped") + " through at " + addressText(at) +
               (use.segmentHow.empty() ? "" : ", " + use.segmentHow);
    std::string how = std::string(use.call ? "call" : "jump") + " table used at " + addressText(at) + ": " +
                      std::to_string(entries) + (entries == 1 ? " entry" : " entries");
    how += use.bound.empty() ? ", no bound found" : ", bound by " + use.bound;
    if (!use.segmentHow.empty()) how += ", " + use.segmentHow;
    return how;
}

}  // namespace morvanto::analysis
