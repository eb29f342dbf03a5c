// Intel and AT&T text from the decoded-instruction record.
#include "formatters/text_formatter.h"

#include <bit>
#include <cstring>

#include "output/hex_text.h"
#include "tables/opcode_table.h"

namespace morvanto {
namespace {

// Register names of both syntaxes, by register class and number, each in a
// zero-filled 7-character array with its length after it: eight bytes,
// written with one fixed-size copy. The classes are padded to 16 (names of
// length 0, as a class out of range gets) so that the class indexes the
// table without a bounds test.
struct RegisterName {
    char text[7];
    std::uint8_t length;
};
static_assert(sizeof(RegisterName) == 8, "one eight-byte copy");
constexpr int registerClassCount = static_cast<int>(RegisterClass::Ymm) + 1;
constexpr int registerClassSlots = 16;
static_assert(registerClassCount <= registerClassSlots, "classes fit the table");

constexpr const char* gpr8Names[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
constexpr const char* gpr16Names[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
constexpr const char* gpr32Names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
constexpr const char* gpr64Names[8] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"};
constexpr const char* segmentNames[8] = {"es", "cs", "ss", "ds", "fs", "gs", "??", "??"};

struct RegisterNameTable {
    RegisterName names[2][registerClassSlots][8];  // [0] Intel, [1] AT&T

    constexpr RegisterNameTable() : names{} {
        for (int att = 0; att < 2; ++att) {
            for (int cls = 0; cls < registerClassCount; ++cls) {
                for (int n = 0; n < 8; ++n) {
                    RegisterName& r = names[att][cls][n];
                    int k = 0;
                    if (att && cls != static_cast<int>(RegisterClass::None)) r.text[k++] = '%';
                    const char* stem = "";
                    const char* list = nullptr;
                    switch (static_cast<RegisterClass>(cls)) {
                    case RegisterClass::Gpr8: list = gpr8Names[n]; break;
                    case RegisterClass::Gpr16: list = gpr16Names[n]; break;
                    case RegisterClass::Gpr32: list = gpr32Names[n]; break;
                    case RegisterClass::Gpr64: list = gpr64Names[n]; break;
                    case RegisterClass::Segment: list = segmentNames[n]; break;
                    case RegisterClass::Control: stem = "cr"; break;
                    case RegisterClass::Debug: stem = "dr"; break;
                    case RegisterClass::X87: stem = "st("; break;
                    case RegisterClass::Mmx: stem = "mm"; break;
                    case RegisterClass::Xmm: stem = "xmm"; break;
                    case RegisterClass::Ymm: stem = "ymm"; break;
                    case RegisterClass::None: k = 0; break;
                    }
                    if (list != nullptr) {
                        for (const char* c = list; *c != '\0'; ++c) r.text[k++] = *c;
                    } else if (static_cast<RegisterClass>(cls) != RegisterClass::None) {
                        for (const char* c = stem; *c != '\0'; ++c) r.text[k++] = *c;
                        r.text[k++] = static_cast<char>('0' + n);
                        if (static_cast<RegisterClass>(cls) == RegisterClass::X87) r.text[k++] = ')';
                    }
                    r.length = static_cast<std::uint8_t>(k);
                }
            }
        }
    }
};
constexpr RegisterNameTable registerNames;
static_assert(registerNames.names[1][static_cast<int>(RegisterClass::X87)][7].length == 6, "longest name fits");

// Memory size keywords of the Intel syntax, by size in bytes (zero-filled to
// 16 characters so that each is written with one fixed-size copy).
struct SizeKeyword {
    char text[16];
    std::uint8_t length;
};
constexpr SizeKeyword sizeKeyword(std::uint8_t size) {
    switch (size) {
    case 1: return {"byte ptr ", 9};
    case 2: return {"word ptr ", 9};
    case 4: return {"dword ptr ", 10};
    case 8: return {"qword ptr ", 10};
    case 10: return {"tbyte ptr ", 10};
    case 16: return {"xmmword ptr ", 12};
    case 32: return {"ymmword ptr ", 12};
    default: return {"", 0};
    }
}
struct SizeKeywordTable {
    SizeKeyword entries[33];
    constexpr SizeKeywordTable() : entries{} {
        for (std::uint8_t i = 0; i < 33; ++i) entries[i] = sizeKeyword(i);
    }
};
constexpr SizeKeywordTable sizeKeywords;
constexpr bool keywordLengthsMatch() {
    for (const SizeKeyword& k : sizeKeywords.entries) {
        std::size_t n = 0;
        while (k.text[n] != '\0') ++n;
        if (n != k.length) return false;
    }
    return true;
}
static_assert(keywordLengthsMatch(), "size keyword lengths");

// The start of a memory operand as one piece: in Intel syntax the size
// keyword, the segment and ":" ("word ptr ds:"), in AT&T the segment and
// ":" ("%ds:"); by syntax, size in bytes and segment number.
struct MemoryHead {
    char text[15];
    std::uint8_t length;
};
static_assert(sizeof(MemoryHead) == 16, "one sixteen-byte copy");
struct MemoryHeadTable {
    MemoryHead heads[2][33][8];
    constexpr MemoryHeadTable() : heads{} {
        for (int att = 0; att < 2; ++att) {
            for (int size = 0; size < 33; ++size) {
                for (int segment = 0; segment < 8; ++segment) {
                    MemoryHead& h = heads[att][size][segment];
                    int k = 0;
                    if (!att) {
                        const SizeKeyword& keyword = sizeKeywords.entries[size];
                        for (int i = 0; i < keyword.length; ++i) h.text[k++] = keyword.text[i];
                    }
                    const RegisterName& name = registerNames.names[att][static_cast<int>(RegisterClass::Segment)][segment];
                    for (int i = 0; i < name.length; ++i) h.text[k++] = name.text[i];
                    h.text[k++] = ':';
                    h.length = static_cast<std::uint8_t>(k);
                }
            }
        }
    }
};
constexpr MemoryHeadTable memoryHeads;

// The registers of a 16-bit address as one piece: "[bx+si" in Intel syntax,
// "(%bx,%si" in AT&T; by syntax, base and index number (8: none).
struct AddressPiece {
    char text[15];
    std::uint8_t length;
};
static_assert(sizeof(AddressPiece) == 16, "one sixteen-byte copy");
struct AddressPieceTable {
    AddressPiece pieces[2][9][9];
    constexpr AddressPieceTable() : pieces{} {
        for (int att = 0; att < 2; ++att) {
            for (int base = 0; base < 9; ++base) {
                for (int index = 0; index < 9; ++index) {
                    AddressPiece& a = pieces[att][base][index];
                    int k = 0;
                    a.text[k++] = att ? '(' : '[';
                    const auto& gpr16 = registerNames.names[att][static_cast<int>(RegisterClass::Gpr16)];
                    if (base < 8)
                        for (int i = 0; i < gpr16[base].length; ++i) a.text[k++] = gpr16[base].text[i];
                    if (base < 8 && index < 8) a.text[k++] = att ? ',' : '+';
                    if (index < 8)
                        for (int i = 0; i < gpr16[index].length; ++i) a.text[k++] = gpr16[index].text[i];
                    a.length = static_cast<std::uint8_t>(k);
                }
            }
        }
    }
};
constexpr AddressPieceTable addressPieces;

constexpr char hexDigits[] = "0123456789abcdef";

// Digits lowercase hexadecimal digits of value, most significant first:
// four and eight made together and written with one store (as the offset
// columns make them).
template <int Digits>
inline void writeHexDigits(char* d, std::uint32_t value) {
    if constexpr (Digits == 8) {
        const std::uint64_t text = output::hexText(value);
        std::memcpy(d, &text, 8);
    } else if constexpr (Digits == 4 && std::endian::native == std::endian::little) {
        const std::uint32_t text = output::hexText4(value);
        std::memcpy(d, &text, 4);
    } else {
        for (int i = Digits - 1; i >= 0; --i) {
            d[i] = hexDigits[value & 0xF];
            value >>= 4;
        }
    }
}

// The text buffer. Checked: every write stops at `last`, which is kept for
// the NUL. Unchecked: the caller gave room for any text (formatRoom) and
// cuts it afterwards, which leaves the same characters as the checked
// writes (each of them writes a prefix of what the unchecked one writes).
template <bool Checked>
struct Out {
    char* p;
    char* last;

    bool room(std::ptrdiff_t n) const { return !Checked || last - p >= n; }

    void put(char c) {
        if (!Checked || p < last) *p++ = c;
    }
    void put(const char* s) {
        char* o = p;
        if constexpr (Checked) {
            char* const end = last;
            while (*s != '\0' && o < end) *o++ = *s++;
        } else {
            while (*s != '\0') *o++ = *s++;
        }
        p = o;
    }
    void put(const char* s, std::size_t n) {
        if constexpr (Checked) {
            const auto left = static_cast<std::size_t>(last - p);
            if (n > left) n = left;
        }
        std::memcpy(p, s, n);
        p += n;
    }
    // A constant piece: one fixed-size copy.
    template <std::size_t N>
    void piece(const char (&s)[N]) {
        if (room(N - 1)) {
            std::memcpy(p, s, N - 1);
            p += N - 1;
        } else {
            put(s, N - 1);
        }
    }

    // Digits hexadecimal digits, after "0x" unless Bare; written in place when there is room,
    // otherwise cut at the end of the buffer.
    template <int Digits, bool Bare = false>
    void hex(std::uint32_t value) {
        constexpr int n = Bare ? Digits : Digits + 2;
        if (room(n)) {
            if constexpr (!Bare) {
                p[0] = '0';
                p[1] = 'x';
            }
            writeHexDigits<Digits>(p + (n - Digits), value);
            p += n;
        } else {
            char text[n];
            if constexpr (!Bare) {
                text[0] = '0';
                text[1] = 'x';
            }
            writeHexDigits<Digits>(text + (n - Digits), value);
            put(text, n);
        }
    }
    void hexWidth(std::uint32_t value, std::uint8_t width) {
        if (width == 1)
            hex<2>(value);
        else if (width == 2)
            hex<4>(value);
        else
            hex<8>(value);
    }
    // A name in a zero-filled array of Size characters with its length.
    template <std::size_t Size>
    void name(const char (&text)[Size], std::uint8_t length) {
        if (room(Size)) {
            std::memcpy(p, text, Size);
            p += length;
        } else {
            put(text, length);
        }
    }
    // A piece of the tables (its text, zero-filled, and its length in the
    // last byte): the whole entry in one copy, the length kept.
    template <class Entry>
    void entry(const Entry& e) {
        if (room(sizeof(Entry))) {
            std::memcpy(p, &e, sizeof(Entry));
            p += e.length;
        } else {
            put(e.text, e.length);
        }
    }
};

// Writes a mnemonic and its blank. With room for the whole field it is one
// fixed-size copy of the name's array (every name the records point at is a
// mnemonicCapacity-character array with its text's length in the last byte).
template <class O>
void putMnemonic(O& out, const char* name) {
    const auto length = static_cast<std::uint8_t>(name[mnemonicLengthAt]);
    if (!out.room(mnemonicCapacity)) {
        out.put(name, length);
        out.put(' ');
        return;
    }
    std::memcpy(out.p, name, mnemonicCapacity);
    out.p += length;
    *out.p++ = ' ';
}

// The register names of one syntax in one row, by class slot * 8 + number.
struct FlatRegisterNames {
    RegisterName names[2][registerClassSlots * 8];
    constexpr FlatRegisterNames() : names{} {
        for (int att = 0; att < 2; ++att)
            for (int cls = 0; cls < registerClassSlots; ++cls)
                for (int n = 0; n < 8; ++n) names[att][cls * 8 + n] = registerNames.names[att][cls][n];
    }
};
constexpr FlatRegisterNames flatRegisterNames;

template <bool Intel, class O>
void putRegister(O& out, Register r) {
    const unsigned slot = ((static_cast<unsigned>(r.cls) & (registerClassSlots - 1)) << 3) | (r.number & 7u);
    out.entry(flatRegisterNames.names[Intel ? 0 : 1][slot]);
}

// Asks the resolver (when operand symbols are on) for the name of a 16-bit
// immediate or displacement.
struct OperandNames {
    SymbolResolver resolver = nullptr;
    void* context = nullptr;
    const char* operator()(OperandKind kind, std::uint32_t value) const {
        return resolver != nullptr ? resolver(context, SymbolQuery{kind, 0, 0, value & 0xFFFF}) : nullptr;
    }
};

template <bool Intel, class O>
void putMemory(O& out, const MemoryOperand& m, const OperandNames& symbols) {
    out.entry(memoryHeads.heads[Intel ? 0 : 1][m.size <= 32 ? m.size : 0][m.segment & 7]);
    const bool hasBase = m.base.cls != RegisterClass::None;
    const bool hasIndex = m.index.cls != RegisterClass::None;
    if (m.stringForm) {
        out.put(Intel ? '[' : '(');
        putRegister<Intel>(out, m.base);
        out.put(Intel ? ']' : ')');
        return;
    }
    const int digits = m.addressSize == 2 ? 4 : 8;
    // A 16-bit displacement the resolver names.
    const char* name = digits == 4 && m.displacementSize == 2 ? symbols(OperandKind::Memory, m.displacement) : nullptr;
    if (!hasBase && !hasIndex) {
        if (name != nullptr) out.put(name);
        else if (digits == 4) out.template hex<4>(m.displacement); else out.template hex<8>(m.displacement);
        return;
    }
    if (m.addressSize == 2) {
        // [bx+si / (%bx,%si as one piece, then ",1" in AT&T.
        const bool pieces = (!hasBase || m.base.cls == RegisterClass::Gpr16) &&
                            (!hasIndex || m.index.cls == RegisterClass::Gpr16);
        const AddressPiece* piece =
            pieces ? &addressPieces.pieces[Intel ? 0 : 1][hasBase ? (m.base.number & 7) : 8]
                                          [hasIndex ? (m.index.number & 7) : 8]
                   : nullptr;
        if constexpr (Intel) {
            if (piece != nullptr) {
                out.entry(*piece);
            } else {
                out.put('[');
                if (hasBase) putRegister<Intel>(out, m.base);
                if (hasBase && hasIndex) out.put('+');
                if (hasIndex) putRegister<Intel>(out, m.index);
            }
            if (name != nullptr) {
                out.put('+');
                out.put(name);
            } else if (m.displacement != 0) {
                out.put('+');
                out.template hex<4>(m.displacement);
            }
            out.put(']');
        } else {
            if (name != nullptr) out.put(name);
            else if (m.displacement != 0) out.template hex<4>(m.displacement);
            if (piece != nullptr) {
                out.entry(*piece);
            } else {
                out.put('(');
                if (hasBase) putRegister<Intel>(out, m.base);
                if (hasBase && hasIndex) out.put(',');
                if (hasIndex) putRegister<Intel>(out, m.index);
            }
            out.piece(",1)");
        }
        return;
    }
    if constexpr (Intel) {
        out.put('[');
        if (hasBase) putRegister<Intel>(out, m.base);
        if (hasIndex) {
            if (hasBase) out.put('+');
            putRegister<Intel>(out, m.index);
            if (m.scale != 1) {
                out.put('*');
                out.put(static_cast<char>('0' + m.scale));
            }
        }
        if (m.displacement != 0) {
            out.put('+');
            out.template hex<8>(m.displacement);
        }
        out.put(']');
    } else {
        if (m.displacement != 0) out.template hex<8>(m.displacement);
        out.put('(');
        if (hasBase) putRegister<Intel>(out, m.base);
        if (hasIndex) {
            out.put(',');
            putRegister<Intel>(out, m.index);
            out.put(',');
            out.put(static_cast<char>('0' + m.scale));
        }
        out.put(')');
    }
}

template <bool Intel, class O>
void putOperand(O& out, const Operand& op, SymbolResolver resolver, void* context, const OperandNames& symbols) {
    // Registers, the most frequent operands, before the switch.
    if (op.kind == OperandKind::Register) {
        putRegister<Intel>(out, op.reg);
        return;
    }
    switch (op.kind) {
    case OperandKind::Register:
        putRegister<Intel>(out, op.reg);
        break;
    case OperandKind::Memory:
        putMemory<Intel>(out, op.mem, symbols);
        break;
    case OperandKind::Immediate: {
        if constexpr (!Intel) out.put('$');
        const char* name = op.imm.size == 2 && op.imm.width == 2
                               ? symbols(OperandKind::Immediate, static_cast<std::uint32_t>(op.imm.value))
                               : nullptr;
        if (name != nullptr) out.put(name);
        else out.hexWidth(static_cast<std::uint32_t>(op.imm.value), op.imm.width);
        break;
    }
    case OperandKind::Branch: {
        const BranchOperand& b = op.branch;
        if (resolver != nullptr) {
            const SymbolQuery q{OperandKind::Branch, b.target, 0, b.targetOffset};
            if (const char* name = resolver(context, q)) {
                out.put(name);
                break;
            }
        }
        out.piece(".+");
        if (b.width == 2)
            out.template hex<4>(static_cast<std::uint16_t>(b.displacement));
        else
            out.template hex<8>(static_cast<std::uint32_t>(b.displacement));
        out.piece(" (");
        out.template hex<8>(b.target);
        out.put(')');
        break;
    }
    case OperandKind::FarPointer: {
        const FarPointerOperand& f = op.far;
        if (resolver != nullptr) {
            const SymbolQuery q{OperandKind::FarPointer,
                                static_cast<std::uint32_t>((std::uint32_t{f.segment} << 4) + f.offset), f.segment,
                                f.offset};
            if (const char* name = resolver(context, q)) {
                out.put(name);
                break;
            }
        }
        out.template hex<4>(f.segment);
        out.put(':');
        if (f.offsetSize == 2)
            out.template hex<4, true>(f.offset);
        else
            out.template hex<8, true>(f.offset);
        break;
    }
    case OperandKind::Invalid:
        out.piece("(bad)");
        break;
    case OperandKind::None:
        break;
    }
}

template <class O>
void putWordPrefix(O& out, std::uint8_t b, bool stringInstruction) {
    if (b == 0xF0)
        out.piece("lock ");
    else if (stringInstruction && b == 0xF2)
        out.piece("repne ");
    else if (stringInstruction && b == 0xF3)
        out.piece("rep ");
}

// The syntax is a template argument: each syntax's text is its own code,
// without a test of the syntax per piece. The rare parts (remarks, prefix
// words, a branch hint, a truncated encoding) are tested for together.
template <bool Checked, bool Intel>
std::size_t formatText(const Instruction& insn, SymbolResolver resolver, void* context, const std::uint8_t* encoding,
                       char* text, char* last, bool operandSymbols) {
    Out<Checked> out{text, last};
    const OperandNames symbols{operandSymbols ? resolver : nullptr, context};
    const Prefixes& px = insn.prefixes;
    const bool rare = !plainText(insn) ||
                      insn.status == DecodeStatus::Truncated || insn.status == DecodeStatus::TableError;

    if (rare) {
        if (insn.status == DecodeStatus::Truncated) {
            out.piece("(truncated) ");
            *out.p = '\0';
            return static_cast<std::size_t>(out.p - text);
        }
        if (insn.status == DecodeStatus::TableError) {
            *out.p = '\0';
            return 0;
        }
        if (insn.remarks & RemarkVexAfterSsePrefix) out.piece("(bad vex+sse prefix) ");
        if (insn.remarks & RemarkXopAfterSsePrefix) out.piece("(bad xop+sse prefix) ");
        if (px.wordPrefixCount > Prefixes::maxWordPrefixes && encoding != nullptr) {
            for (unsigned i = 0; i < px.count; ++i) putWordPrefix(out, encoding[i], insn.stringInstruction);
        } else {
            const unsigned n = px.wordPrefixCount < Prefixes::maxWordPrefixes ? px.wordPrefixCount
                                                                               : Prefixes::maxWordPrefixes;
            for (unsigned i = 0; i < n; ++i) putWordPrefix(out, px.wordPrefixes[i], insn.stringInstruction);
        }
    }

    putMnemonic(out, Intel ? insn.intelName : insn.attName);
    const int count = insn.operandCount;
    if constexpr (Intel) {
        const Operand* op = insn.operands;
        const Operand* const end = op + (count < maxOperands ? count : maxOperands);
        if (op != end) {
            while (true) {
                putOperand<Intel>(out, *op, resolver, context, symbols);
                if (++op == end) break;
                out.piece(", ");
            }
        }
    } else {
        // Reversed, except that two byte immediates (extrq, insertq) stay
        // in encoding order.
        int order[maxOperands] = {3, 2, 1, 0};
        const Operand* ops = insn.operands;
        const bool byteImmediatePair = count >= 2 && ops[count - 1].kind == OperandKind::Immediate &&
                                       ops[count - 2].kind == OperandKind::Immediate &&
                                       ops[count - 1].imm.size == 1 && ops[count - 2].imm.size == 1;
        for (int i = 0; i < count; ++i) order[i] = count - 1 - i;
        if (byteImmediatePair) {
            order[0] = count - 2;
            order[1] = count - 1;
        }
        for (int i = 0; i < count; ++i) {
            if (i > 0) out.piece(", ");
            putOperand<Intel>(out, ops[order[i]], resolver, context, symbols);
        }
    }

    if (rare) {
        if (px.branchHint == 0x2E) out.piece(", not taken");
        if (px.branchHint == 0x3E) out.piece(", taken");
        if (insn.remarks & RemarkBadVexMap)
            out.piece(" (bad vex)");
        else if (insn.remarks & RemarkBadXopMap)
            out.piece(" (bad xop)");
    }
    *out.p = '\0';
    return static_cast<std::size_t>(out.p - text);
}

template <bool Checked>
std::size_t formatText(const Instruction& insn, Syntax syntax, SymbolResolver resolver, void* context,
                       const std::uint8_t* encoding, char* text, char* last, bool operandSymbols) {
    if (syntax == Syntax::Intel)
        return formatText<Checked, true>(insn, resolver, context, encoding, text, last, operandSymbols);
    return formatText<Checked, false>(insn, resolver, context, encoding, text, last, operandSymbols);
}

}  // namespace

std::size_t formatInstruction(const Instruction& insn, Syntax syntax, SymbolResolver resolver, void* context,
                              const std::uint8_t* encoding, char* text, std::size_t capacity, bool operandSymbols) {
    if (text == nullptr || capacity == 0) return 0;
    return formatText<true>(insn, syntax, resolver, context, encoding, text, text + capacity - 1, operandSymbols);
}

std::size_t formatInstructionWide(const Instruction& insn, Syntax syntax, const std::uint8_t* encoding, char* text) {
    return formatText<false>(insn, syntax, nullptr, nullptr, encoding, text, nullptr, false);
}

std::size_t Formatter::format(const Instruction& insn, char* text, std::size_t capacity) const {
    return formatInstruction(insn, syntax_, resolver_, context_, nullptr, text, capacity, operandSymbols_);
}

}  // namespace morvanto
