// Compile-time construction of the opcode maps.
//
// A map unit describes its rows with a MapBuilder inside a constexpr function,
// in the notation of the opcode maps:
//
//     m.row(0x01, r, m.rec("add", "addw", Eb... ), m.rec("add", "addl", ...));
//     m.row(0x10, r, m.bySse(m.rec("movups", Vx, Wx), ...), same);
//
// and materialize() turns the description into constant data: one pool of
// dispatch slots and records per unit, with real pointers between them. Every
// rule a map must keep is checked while the compiler evaluates it, and a
// violation is a compile error: a slot written twice, a root slot left empty,
// a sub-table of the wrong size, a prefix test around anything but a record,
// a mnemonic too long for its field.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <type_traits>

#include "tables/opcode_table.h"

namespace morvanto::tables {

// ModRM column of the main maps (ModrmUse): none, a ModRM byte, one read as a register form.
inline constexpr std::uint8_t r = ModrmByte;
inline constexpr std::uint8_t _ = NoModrm;
inline constexpr std::uint8_t rr = ModrmRegisterForm;

// Index of a slot that leads to another unit's table. (The pointer itself is
// not compared: an extern object's address is not a constant under every
// compiler option.)
inline constexpr int externalIndex = -2;

// A slot under construction: what it leads to, by index into the builder's pools.
struct Slot {
    TableKind kind = TableKind::Final;
    int index = -1;                              // record or first sub-table slot
    const OpcodeTableEntry* external = nullptr;  // a table of another unit
    bool isSame = false;                         // "=": the o32 column repeats o16
};

// "=" of the o32 column.
inline constexpr Slot same{TableKind::Final, -1, nullptr, true};

struct Counts {
    std::size_t entries = 0;
    std::size_t records = 0;
    std::size_t exports = 0;
};

class MapBuilder {
public:
    static constexpr std::size_t maxEntries = 4096;
    static constexpr std::size_t maxRecords = 2048;
    static constexpr std::size_t maxExports = 64;

    // ---- records ----

    template <class... Ops>
        requires(std::is_same_v<Ops, OperandRenderer> && ...)
    constexpr Slot rec(const char* name, Ops... ops) {
        return record(name, name, {ops...});
    }

    template <class... Ops>
        requires(std::is_same_v<Ops, OperandRenderer> && ...)
    constexpr Slot rec(const char* intelName, const char* attName, Ops... ops) {
        return record(intelName, attName, {ops...});
    }

    // A record whose names are built from pieces: rec2("add", "ps") is "addps".
    template <class... Ops>
        requires(std::is_same_v<Ops, OperandRenderer> && ...)
    constexpr Slot rec2(const char* stem, const char* suffix, Ops... ops) {
        Slot s = record(stem, stem, {ops...});
        appendName(records_[s.index].intelName, suffix);
        appendName(records_[s.index].attName, suffix);
        records_[s.index].flow = flowFromBits(flowOf(records_[s.index].intelName, {ops...}));
        return s;
    }

    // A record whose AT&T name is the Intel name with a size letter: recSized("add", "b", ...).
    template <class... Ops>
        requires(std::is_same_v<Ops, OperandRenderer> && ...)
    constexpr Slot recSized(const char* name, const char* letter, Ops... ops) {
        Slot s = record(name, name, {ops...});
        appendName(records_[s.index].attName, letter);
        return s;
    }

    constexpr Slot invalid() {
        if (invalidIndex_ < 0) {
            invalidIndex_ = record("(invalid)", "(invalid)", {}).index;
            records_[invalidIndex_].flags = recordUndefined;
        }
        return Slot{TableKind::Final, invalidIndex_};
    }

    // An encoding the CPU leaves undefined: "(undefined)", with the operands
    // whose bytes it takes (and which are written after the name).
    template <class... Ops>
        requires(std::is_same_v<Ops, OperandRenderer> && ...)
    constexpr Slot undef(Ops... ops) {
        Slot s = record("(undefined)", "(undefined)", {ops...});
        records_[s.index].flags = recordUndefined;
        return s;
    }

    // ---- kinds that end the walk on a record ----

    constexpr Slot need66(Slot s) { return wrap(TableKind::Need66, s); }
    constexpr Slot needF2(Slot s) { return wrap(TableKind::NeedF2, s); }
    constexpr Slot needF3(Slot s) { return wrap(TableKind::NeedF3, s); }
    constexpr Slot needNoPrefix(Slot s) { return wrap(TableKind::NeedNoPrefix, s); }
    constexpr Slot stringOp(Slot s) { return wrap(TableKind::StringOp, s); }

    // ---- kinds that lead to a sub-table ----

    constexpr Slot table(TableKind kind, std::initializer_list<Slot> slots) {
        if (leadsToRecord(kind) || slots.size() != subTableSize(kind))
            fail("sub-table size does not match its kind");
        const int first = allocate(slots.size());
        int i = first;
        for (const Slot& s : slots) put(i++, s);
        return Slot{kind, first};
    }

    constexpr Slot byReg(Slot r0, Slot r1, Slot r2, Slot r3, Slot r4, Slot r5, Slot r6, Slot r7) {
        return table(TableKind::ByReg, {r0, r1, r2, r3, r4, r5, r6, r7});
    }
    constexpr Slot byRm(Slot r0, Slot r1, Slot r2, Slot r3, Slot r4, Slot r5, Slot r6, Slot r7) {
        return table(TableKind::ByRm, {r0, r1, r2, r3, r4, r5, r6, r7});
    }
    constexpr Slot byMod(Slot reg, Slot mem) { return table(TableKind::ByMod, {reg, mem}); }
    constexpr Slot bySse(Slot none, Slot p66, Slot f3, Slot f2) {
        return table(TableKind::BySsePrefix, {none, p66, f3, f2});
    }
    constexpr Slot noneOr66(Slot none, Slot p66) { return table(TableKind::NoneOr66, {none, p66}); }
    constexpr Slot byOperandSize(Slot o16, Slot o32, Slot o64) {
        return table(TableKind::ByOperandSize, {o16, o32, o64});
    }
    constexpr Slot byVexW(Slot w0, Slot w1) { return table(TableKind::ByVexW, {w0, w1}); }
    constexpr Slot byVexL(Slot l0, Slot l1) { return table(TableKind::ByVexL, {l0, l1}); }

    // A slot leading to a table exported by another unit (a group, an x87 map ...).
    template <std::size_t N>
    constexpr Slot ext(TableKind kind, const DispatchTable<N>& t) {
        if (kind != TableKind::X87 && subTableSize(kind) != N)
            fail("external table size does not match its kind");
        return Slot{kind, externalIndex, t.slots};
    }

    // ---- root tables ----

    // A root table of n slots, each to be written exactly once with set().
    constexpr int root(std::size_t n) {
        const int first = allocate(n);
        for (std::size_t i = 0; i < n; ++i) unset_[first + i] = true;
        return first;
    }

    constexpr void set(int rootFirst, unsigned slot, Slot s) {
        const int i = rootFirst + static_cast<int>(slot);
        if (!unset_[i]) fail("slot written twice");
        unset_[i] = false;
        put(i, s);
    }

    constexpr void set(int rootFirst, unsigned lo, unsigned hi, Slot s) {
        for (unsigned op = lo; op <= hi; ++op) set(rootFirst, op, s);
    }

    // Every slot of the root not written so far gets s.
    constexpr void fillRest(int rootFirst, std::size_t n, Slot s) {
        for (std::size_t i = 0; i < n; ++i)
            if (unset_[rootFirst + i]) set(rootFirst, static_cast<unsigned>(i), s);
    }

    // Names slots first..first+n-1 as export number id.
    constexpr void exportTable(std::size_t id, int first) {
        if (id >= maxExports) fail("too many exports");
        if (id + 1 > exportCount_) exportCount_ = id + 1;
        exports_[id] = first;
    }
    constexpr void exportTable(std::size_t id, Slot s) {
        if (s.index < 0 || leadsToRecord(s.kind)) fail("only sub-tables can be exported");
        exportTable(id, s.index);
    }

    // ---- main maps (one-byte, 0F): o16 and o32 columns and the ModRM flag ----

    constexpr void beginMainMap() {
        o16_ = root(256);
        o32_ = root(256);
        mainMap_ = true;
    }

    constexpr void row(unsigned op, std::uint8_t modrm, Slot o16, Slot o32) {
        if (!mainMap_) fail("row() outside a main map");
        if (modrm > ModrmRegisterForm) fail("not a ModrmUse");
        if (!modrm && (usesModrm(o16) || (!o32.isSame && usesModrm(o32))))
            fail("a row without the ModRM flag leads to a ModRM operand or a ModRM-selected table");
        set(o16_, op, o16);
        set(o32_, op, o32.isSame ? o16 : o32);
        modrm_[op] = modrm;
    }

    constexpr void rows(unsigned lo, unsigned hi, std::uint8_t modrm, Slot o16, Slot o32) {
        for (unsigned op = lo; op <= hi; ++op) row(op, modrm, o16, o32);
    }

    // ---- checks and results ----

    constexpr void finish() const {
        for (std::size_t i = 0; i < entryCount_; ++i)
            if (unset_[i]) fail("root slot left empty");
    }

    constexpr Counts counts() const { return {entryCount_, recordCount_, exportCount_}; }

    struct Proto {
        TableKind kind = TableKind::Final;
        int index = -1;
        const OpcodeTableEntry* external = nullptr;
    };

    Proto protos_[maxEntries]{};
    bool unset_[maxEntries]{};
    OpcodeInfo records_[maxRecords]{};
    int exports_[maxExports]{};
    std::uint8_t modrm_[256]{};
    int o16_ = 0, o32_ = 0;

private:
    std::size_t entryCount_ = 0;
    std::size_t recordCount_ = 0;
    std::size_t exportCount_ = 0;
    int invalidIndex_ = -1;
    bool mainMap_ = false;

    // Not constexpr: reaching it while the compiler evaluates a map is the error,
    // and the compiler shows the call with its reason.
    [[noreturn]] static void fail(const char* why) { throw why; }

    static constexpr void copyName(char (&dst)[mnemonicCapacity], const char* src) {
        std::size_t i = 0;
        for (; src[i] != '\0'; ++i) {
            if (i + 1 >= mnemonicTextCapacity) fail("mnemonic too long");
            dst[i] = src[i];
        }
        dst[i] = '\0';
        setMnemonicLength(dst);
    }

    static constexpr void appendName(char (&dst)[mnemonicCapacity], const char* src) {
        std::size_t i = 0;
        while (dst[i] != '\0') ++i;
        for (std::size_t j = 0; src[j] != '\0'; ++j, ++i) {
            if (i + 1 >= mnemonicTextCapacity) fail("mnemonic too long");
            dst[i] = src[j];
        }
        dst[i] = '\0';
        setMnemonicLength(dst);
    }

    constexpr Slot record(const char* intelName, const char* attName,
                          std::initializer_list<OperandRenderer> ops) {
        if (recordCount_ >= maxRecords) fail("too many records");
        if (ops.size() > 4) fail("more than four operands");
        OpcodeInfo& info = records_[recordCount_];
        copyName(info.intelName, intelName);
        copyName(info.attName, attName);
        std::size_t n = 0;
        for (OperandRenderer op : ops) {
            if (op == OperandRenderer::None || op == OperandRenderer::Count)
                fail("operand slots must be filled without gaps");
            info.operands[n++] = op;
        }
        // The decoder ends the list at these: enter's word and byte fill two
        // operands, aam/aad leave out the base 10.
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (info.operands[i] == OperandRenderer::IwIb || info.operands[i] == OperandRenderer::IbBase)
                fail("IwIb and IbBase only as the last operand");
        if (n == 4 && info.operands[3] == OperandRenderer::IwIb) fail("no room for IwIb's second operand");
        info.notationCount = static_cast<std::uint8_t>(n);
        for (; n < 4; ++n) info.operands[n] = OperandRenderer::None;
        // The decoder reads the operands' bytes in the order of the operands.
        // Only byte immediates may share a record (extrq, insertq), where the
        // AT&T text keeps them in encoding order.
        int readers = 0;
        bool onlyBytes = true;
        for (OperandRenderer op : ops) {
            if (notationTraits(op).streamBytes == 0) continue;
            ++readers;
            if (op != OperandRenderer::Ib) onlyBytes = false;
        }
        if (readers > 1 && !onlyBytes) fail("operands that read bytes other than two immediate bytes");
        info.flow = flowFromBits(flowOf(intelName, ops));
        info.flags = 0;
        return Slot{TableKind::Final, static_cast<int>(recordCount_++)};
    }

    static constexpr bool modrmOperand(OperandRenderer op) { return notationTraits(op).needsModrm; }

    static constexpr bool sameName(const char* a, const char* b) {
        std::size_t i = 0;
        for (; a[i] != '\0' && b[i] != '\0'; ++i)
            if (a[i] != b[i]) return false;
        return a[i] == b[i];
    }

    // The control flow of a record, from its Intel name and its operands: a
    // direct transfer has a relative or far-pointer operand, anything else
    // takes its target from a register or memory.
    static constexpr std::uint8_t flowOf(const char* name, std::initializer_list<OperandRenderer> ops) {
        bool direct = false;
        for (OperandRenderer op : ops) {
            const OperandSource src = notationTraits(op).source;
            if (src == OperandSource::Branch || src == OperandSource::FarPtr) direct = true;
        }
        const std::uint8_t indirect = direct ? 0 : flowIndirect;
        const auto kind = [](FlowKind k) { return static_cast<std::uint8_t>(k); };
        constexpr const char* conditional[] = {"jo", "jno", "jb", "jnb", "jz", "jnz", "jbe", "jnbe",
                                               "js", "jns", "jp", "jnp", "jl", "jnl", "jle", "jnle"};
        for (const char* c : conditional)
            if (sameName(name, c)) return kind(FlowKind::ConditionalJump);
        for (const char* c : {"loop", "loope", "loopne", "jcxz", "jecxz"})
            if (sameName(name, c)) return kind(FlowKind::Loop);
        if (sameName(name, "jmp")) return kind(FlowKind::Jump) | indirect;
        if (sameName(name, "jmpf")) return kind(FlowKind::Jump) | flowFar | indirect;
        if (sameName(name, "call")) return kind(FlowKind::Call) | indirect;
        if (sameName(name, "callf")) return kind(FlowKind::Call) | flowFar | indirect;
        if (sameName(name, "ret")) return kind(FlowKind::Return);
        if (sameName(name, "retf")) return kind(FlowKind::Return) | flowFar;
        if (sameName(name, "iret")) return kind(FlowKind::InterruptReturn) | flowFar;
        for (const char* c : {"int", "int3", "into", "int1"})
            if (sameName(name, c)) return kind(FlowKind::SoftwareInterrupt);
        if (sameName(name, "hlt")) return kind(FlowKind::Halt);
        return kind(FlowKind::FallThrough);
    }

    // Whether a slot of this pool reaches a record or a table that needs a ModRM byte.
    constexpr bool usesModrm(Slot s) const {
        if (s.index == externalIndex) {
            return s.kind == TableKind::ByReg || s.kind == TableKind::ByRm ||
                   s.kind == TableKind::ByMod || s.kind == TableKind::X87;
        }
        if (leadsToRecord(s.kind)) {
            for (OperandRenderer op : records_[s.index].operands)
                if (modrmOperand(op)) return true;
            return false;
        }
        if (s.kind == TableKind::ByReg || s.kind == TableKind::ByRm || s.kind == TableKind::ByMod ||
            s.kind == TableKind::X87 || s.kind == TableKind::Suffix3DNow || s.kind == TableKind::ThreeByte)
            return true;
        for (std::size_t i = 0; i < subTableSize(s.kind); ++i) {
            const Proto& p = protos_[s.index + i];
            if (usesModrm(Slot{p.kind, p.index, p.external})) return true;
        }
        return false;
    }

    constexpr Slot wrap(TableKind kind, Slot s) {
        if (s.kind != TableKind::Final || s.index < 0 || s.isSame)
            fail("a prefix test must wrap a record");
        return Slot{kind, s.index};
    }

    constexpr int allocate(std::size_t n) {
        if (entryCount_ + n > maxEntries) fail("too many slots");
        const int first = static_cast<int>(entryCount_);
        entryCount_ += n;
        return first;
    }

    constexpr void put(int i, Slot s) {
        if (s.isSame) fail("\"=\" is only allowed in the o32 column");
        if (s.index < 0 && s.index != externalIndex) fail("empty slot");
        if (s.kind == TableKind::ThreeByte && !mainMap_) fail("ThreeByte only in a main map");
        protos_[i] = Proto{s.kind, s.index, s.external};
    }
};

// The constant data of one unit.
template <std::size_t NE, std::size_t NR, std::size_t NX>
struct Pool {
    OpcodeTableEntry entries[NE];
    OpcodeInfo records[NR];
    int exports[NX > 0 ? NX : 1];
    std::uint8_t modrm[256];

    template <std::size_t N>
    constexpr DispatchTable<N> exported(std::size_t id) const {
        DispatchTable<N> t{};
        for (std::size_t i = 0; i < N; ++i) t.slots[i] = entries[exports[id] + i];
        return t;
    }

    constexpr MainMapHalf mainMap() const {
        MainMapHalf h{};
        for (std::size_t i = 0; i < 256; ++i) {
            h.o16[i] = entries[i];
            h.o32[i] = entries[256 + i];
            h.modrm[i] = modrm[i];
        }
        return h;
    }
};

template <auto Describe>
constexpr Counts measure() {
    MapBuilder b{};
    Describe(b);
    b.finish();
    return b.counts();
}

// Builds the pool of a unit. entryBase and recordBase are the pool's own
// arrays, so that slots can point at their sub-tables and records.
template <auto Describe, Counts C>
constexpr Pool<C.entries, C.records, C.exports> materialize(const OpcodeTableEntry* entryBase,
                                                            const OpcodeInfo* recordBase) {
    MapBuilder b{};
    Describe(b);
    b.finish();
    Pool<C.entries, C.records, C.exports> p{};
    for (std::size_t i = 0; i < C.entries; ++i) {
        const MapBuilder::Proto& s = b.protos_[i];
        if (s.index == externalIndex)
            p.entries[i] = OpcodeTableEntry(s.kind, s.external);
        else if (leadsToRecord(s.kind))
            p.entries[i] = OpcodeTableEntry(s.kind, recordBase + s.index);
        else
            p.entries[i] = OpcodeTableEntry(s.kind, entryBase + s.index);
    }
    for (std::size_t i = 0; i < C.records; ++i) p.records[i] = b.records_[i];
    for (std::size_t i = 0; i < C.exports; ++i) p.exports[i] = b.exports_[i];
    for (std::size_t i = 0; i < 256; ++i) p.modrm[i] = b.modrm_[i];
    return p;
}

}  // namespace morvanto::tables

// Declares and defines the pool of a unit from its describing function:
//     MORVANTO_MAP_POOL(pool, describeGroups);
#define MORVANTO_MAP_POOL(name, describe)                                                     \
    constexpr ::morvanto::tables::Counts name##Counts = ::morvanto::tables::measure<describe>(); \
    extern const ::morvanto::tables::Pool<name##Counts.entries, name##Counts.records,          \
                                          name##Counts.exports>                                \
        name;                                                                                  \
    constexpr ::morvanto::tables::Pool<name##Counts.entries, name##Counts.records,             \
                                       name##Counts.exports>                                   \
        name = ::morvanto::tables::materialize<describe, name##Counts>(name.entries, name.records)
