// The NASM formatter's writer: everything one instruction's text is built
// from, shared by the files that write its parts (operands, the rules and
// shapes of the one-byte and 0F opcodes, x87 and SIMD, prefixes).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formatters/nasm_forms.h"
#include "formatters/nasm_formatter.h"
#include "output/hex_text.h"

namespace morvanto::nasm::detail {

using namespace tables;
using output::hexPairs;
using output::hexTextDigits;

inline constexpr char hexDigits[] = "0123456789abcdef";

// Bounded text output: writes nothing past `end` - 1 and remembers whether
// anything did not fit (the text is then thrown away, so what did not fit
// is left out whole). Names go in with one fixed-size copy where the room
// allows it, literals with a copy of their known length.
struct Out {
    char* p;
    char* end;
    bool cut = false;

    void put(char c) {
        if (p < end) *p++ = c;
        else cut = true;
    }
    void put(const char* s, std::size_t n) {
        if (static_cast<std::size_t>(end - p) >= n) {
            std::memcpy(p, s, n);
            p += n;
        } else {
            cut = true;
        }
    }
    template <std::size_t N>
    void put(const char (&literal)[N]) {
        put(literal, N - 1);
    }
    void put(const Name& name) {
        if (end - p >= static_cast<std::ptrdiff_t>(sizeof name)) {
            // The whole record, its length byte too: one 16-byte copy.
            std::memcpy(p, &name, sizeof name);
            p += name.length;
        } else {
            put(name.text, name.length);
        }
    }
    // The name and a blank after it.
    void putWord(const Name& name) {
        if (end - p >= static_cast<std::ptrdiff_t>(sizeof name)) {
            std::memcpy(p, &name, sizeof name);
            p[name.length] = ' ';
            p += name.length + 1;
        } else {
            put(name);
            put(' ');
        }
    }
    // A NUL-terminated text of any length (names the resolver gives).
    void putText(const char* s) { put(s, std::strlen(s)); }
    // "0x" and at least `digits` hex digits, after `sign` unless it is 0.
    void hex(std::uint64_t value, int digits, char sign = 0) {
        int n = (std::bit_width(value) + 3) / 4;
        if (n < digits) n = digits;
        if (n < 1) n = 1;
        char* o = p;
        if (end - o < n + 2 + (sign != 0)) {
            cut = true;
            return;
        }
        if (sign != 0) *o++ = sign;
        o[0] = '0';
        o[1] = 'x';
        o += 2;
        if (n <= 8 && end - o >= 8) {
            // Two and four digits from the table of pairs, up to eight in
            // one store (what follows them is written over).
            const auto v = static_cast<std::uint32_t>(value);
            if (n == 2) {
                std::memcpy(o, &hexPairs[v & 0xFF], 2);
            } else if (n == 4) {
                const std::uint32_t text = output::hexText4(v);
                std::memcpy(o, &text, 4);
            } else {
                const std::uint64_t text = hexTextDigits(v, n);
                std::memcpy(o, &text, 8);
            }
            p = o + n;
            return;
        }
        for (int k = n - 1; k >= 0; --k) {
            o[k] = hexDigits[value & 15];
            value >>= 4;
        }
        p = o + n;
    }
    // "+0x.." or "-0x.." of a signed value.
    void signedHex(std::int64_t value, int digits) {
        if (value < 0) hex(static_cast<std::uint64_t>(-value), digits, '-');
        else hex(static_cast<std::uint64_t>(value), digits, '+');
    }
};

inline bool fitsSignedByte(std::int64_t v) { return v >= -128 && v <= 127; }

inline std::int64_t signExtend(std::uint64_t value, int bytes) {
    switch (bytes) {
    case 1: return static_cast<std::int8_t>(value);
    case 2: return static_cast<std::int16_t>(value);
    case 4: return static_cast<std::int32_t>(value);
    default: return static_cast<std::int64_t>(value);
    }
}

inline std::uint64_t maskTo(std::uint64_t value, int bytes) {
    return bytes >= 8 ? value : (value & ((std::uint64_t{1} << (8 * bytes)) - 1));
}

inline bool isPrefixByte(std::uint8_t b) {
    switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
        return true;
    default:
        return false;
    }
}

inline int segmentOf(std::uint8_t b) {
    switch (b) {
    case 0x26: return SegES;
    case 0x2E: return SegCS;
    case 0x36: return SegSS;
    case 0x3E: return SegDS;
    case 0x64: return SegFS;
    case 0x65: return SegGS;
    default: return -1;
    }
}

// NASM writes the prefixes of an instruction in this order.
enum PrefixRank { RankRepeat, RankLock, RankSegment, RankOperandSize, RankAddressSize };

inline int prefixRank(std::uint8_t b) {
    switch (b) {
    case 0xF2: case 0xF3: return RankRepeat;
    case 0xF0: return RankLock;
    case 0x66: return RankOperandSize;
    case 0x67: return RankAddressSize;
    default: return RankSegment;
    }
}

// Everything one instruction's text is built from.
class Writer {
public:
    Writer(const Instruction& insn, const std::uint8_t* bytes, std::uint64_t address, Out out,
           SymbolResolver resolver, void* context)
        : insn_(insn), bytes_(bytes), address_(address), out_(out), resolver_(resolver), context_(context),
          textStart_(out.p) {}

    Result run(CpuMode cpu);
    // The text written (its end is out().p).
    const Out& out() const { return out_; }

private:
    // ---- instruction shape ----
    const Operand& op(int i) const { return insn_.operands[i]; }
    std::uint8_t modrm() const { return bytes_[insn_.modrmOffset]; }
    int mod() const { return modrm() >> 6; }
    int regField() const { return (modrm() >> 3) & 7; }
    int rmField() const { return modrm() & 7; }
    bool memoryForm() const { return insn_.hasModrm && mod() != 3; }
    bool directAddress() const {
        if (!memoryForm()) return false;
        return addr32_ ? (mod() == 0 && rmField() == 5) : (mod() == 0 && rmField() == 6);
    }

    // The segment register operand `i` is the one the reg bits name (the
    // V30MZ reads two of the three bits).
    bool segmentFieldMatches(int i) const {
        return i < insn_.operandCount && op(i).kind == OperandKind::Register &&
               op(i).reg.cls == RegisterClass::Segment && op(i).reg.number == regField();
    }
    void need(L level) {
        if (level > level_) level_ = level;
    }
    Result fail(Fallback why) {
        fallback_ = why;
        return Result{why, level_, 0, 0};
    }

    // ---- text ----
    // The prefix words, the name and a blank.
    // Without prefixes there are no words (and nothing is in front of the
    // mnemonic).
    void mnemonic(const Name& name) {
        if (insn_.prefixes.count != 0) prefixWords();
        out_.putWord(name);
        compareWithDecoders(name.text);
    }
    template <std::size_t N>
    void mnemonic(const char (&name)[N]) {
        prefixWords();
        out_.put(name);
        out_.put(' ');
        compareWithDecoders(name);
    }
    // The decoder's name for the instruction (SIMD forms).
    void decodersMnemonic(const char* name) {
        prefixWords();
        out_.putText(name);
        out_.put(' ');
        compareWithDecoders(name);
    }
    void prefixWords();
    void compareWithDecoders(const char* name) {
        // Compared here: jcc and string names are built in a buffer that is
        // gone by the time repeatWordAllowed() asks.
        if (rep_ != 0 && insn_.opcode >= 0x100)
            nameIsDecoders_ = insn_.intelName != nullptr && std::strcmp(name, insn_.intelName) == 0;
    }
    // Operand i; a general register of 8 or 16 bits written here at once.
    void operand(int i, bool sized = false) {
        if (i < insn_.operandCount) {
            const Operand& o = op(i);
            if (o.kind == OperandKind::Register && o.reg.cls == RegisterClass::Gpr16) {
                out_.put(gpr16[o.reg.number & 7]);
                return;
            }
            if (o.kind == OperandKind::Register && o.reg.cls == RegisterClass::Gpr8) {
                out_.put(gpr8[o.reg.number & 7]);
                return;
            }
        }
        anyOperand(i, sized);
    }
    void anyOperand(int i, bool sized);
    void comma() { out_.put(", "); }
    void reg(const Register& r);
    void memory(int sizeBytes);
    std::uint32_t readLittle(std::size_t at, int n) const {
        std::uint32_t v = 0;
        for (int k = n - 1; k >= 0; --k) v = (v << 8) | bytes_[at + static_cast<std::size_t>(k)];
        return v;
    }
    void sizeKeyword(int bytes);
    void immediate(const ImmediateOperand& imm) {
        if (const char* name = immediateSymbol(imm)) {
            out_.putText(name);
            return;
        }
        out_.hex(maskTo(imm.value, immWidth(imm)), 2 * immWidth(imm));
    }
    // The name of a 16-bit immediate or displacement that is an address.
    const char* symbolFor(OperandKind kind, std::uint32_t value) const {
        if (resolver_ == nullptr) return nullptr;
        return resolver_(context_, SymbolQuery{kind, 0, 0, value});
    }
    const char* immediateSymbol(const ImmediateOperand& imm) const {
        if (imm.size != 2 || immWidth(imm) != 2) return nullptr;
        return symbolFor(OperandKind::Immediate, static_cast<std::uint32_t>(imm.value & 0xFFFF));
    }
    // A full-size immediate keeps its size when it fits a byte or is a
    // label (which may come to fit one after an edit).
    bool strictImmediate(const ImmediateOperand& imm) const {
        return fitsSignedByte(signExtend(imm.value, immWidth(imm))) || immediateSymbol(imm) != nullptr;
    }
    void signedImmediate(const ImmediateOperand& imm) {
        out_.signedHex(signExtend(imm.value, immWidth(imm)), 2);
    }
    static int immWidth(const ImmediateOperand& imm) { return imm.width != 0 ? imm.width : (imm.size != 0 ? imm.size : 1); }
    void branch(const BranchOperand& b);
    void farPointer(const FarPointerOperand& f);

    bool repeatWordAllowed() const;
    bool simd();
    // The opcode as the SIMD table counts: Instruction::opcode, but 0F 38 xx
    // and 0F 3A xx as 0x200 + xx and 0x300 + xx.
    int simdKey() const {
        if (insn_.opcode != 0x138 && insn_.opcode != 0x13A) return insn_.opcode;
        return (insn_.opcode == 0x138 ? 0x200 : 0x300) + bytes_[insn_.prefixes.count + 2u];
    }
    bool encodingRules(const Form& form);
    bool plain(const Form& form);
    bool oneByte();
    bool twoByte();
    bool x87();
    bool group1(int opcode);

    const Instruction& insn_;
    const std::uint8_t* bytes_;
    std::uint64_t address_;
    Out out_;  // held here, not behind a reference: one load less for every piece of text
    SymbolResolver resolver_;
    void* context_;

    // Kept side by side by size, so that setting them up takes a few wide
    // stores.
    char* textStart_ = nullptr;
    std::size_t prefixWordsAt_ = 0;  // where prefix words go in the text
    Name repWord_;                   // the repeat word the text starts with
    // prefixes
    int macroSegment_ = -1;      // segment prefix in front of 67 66
    int segment_ = -1;
    bool wide_ = false;
    bool lock_ = false;
    std::uint8_t rep_ = 0;
    bool os_ = false;      // 66
    bool addr32_ = false;  // 67
    // what the text made use of
    bool usedOs_ = false;
    bool usedAs_ = false;
    bool usedSegment_ = false;
    bool usedRep_ = false;
    bool lockable_ = false;
    // prefix words the text starts with
    bool stringForm_ = false;  // rep/repe/repne, segment and a32 as words
    bool segmentWord_ = false; // segment prefix as a word (branch hints)

    bool nameIsDecoders_ = false;  // after 0F with F2/F3: the mnemonic written is the decoder's

    L level_ = L::I8086;
    Fallback fallback_ = Fallback::None;
};

}  // namespace morvanto::nasm::detail
