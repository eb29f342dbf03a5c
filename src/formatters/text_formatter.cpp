// Intel and AT&T text from the decoded-instruction record.
#include "formatters/text_formatter.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tables/opcode_table.h"

namespace morvanto {
namespace {

// Register names of one syntax, by register class.
struct NameSet {
    const char* const* gpr8;
    const char* const* gpr16;
    const char* const* gpr32;
    const char* const* gpr64;
    const char* const* segment;
    const char* control;  // followed by the number
    const char* debug;
    const char* x87;      // "st(" ... ")"
    const char* mmx;
    const char* xmm;
    const char* ymm;
    bool intel;
};

constexpr const char* intel8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
constexpr const char* intel16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
constexpr const char* intel32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
constexpr const char* intel64[8] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"};
constexpr const char* intelSegments[8] = {"es", "cs", "ss", "ds", "fs", "gs", "??", "??"};
constexpr const char* att8[8] = {"%al", "%cl", "%dl", "%bl", "%ah", "%ch", "%dh", "%bh"};
constexpr const char* att16[8] = {"%ax", "%cx", "%dx", "%bx", "%sp", "%bp", "%si", "%di"};
constexpr const char* att32[8] = {"%eax", "%ecx", "%edx", "%ebx", "%esp", "%ebp", "%esi", "%edi"};
constexpr const char* att64[8] = {"%rax", "%rcx", "%rdx", "%rbx", "%rsp", "%rbp", "%rsi", "%rdi"};
constexpr const char* attSegments[8] = {"%es", "%cs", "%ss", "%ds", "%fs", "%gs", "%??", "%??"};

constexpr NameSet intelNames = {intel8, intel16, intel32, intel64, intelSegments, "cr", "dr", "st(", "mm", "xmm", "ymm", true};
constexpr NameSet attNames = {att8, att16, att32, att64, attSegments, "%cr", "%dr", "%st(", "%mm", "%xmm", "%ymm", false};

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

constexpr char hexDigits[] = "0123456789abcdef";

// "0x" and exactly `digits` lowercase hexadecimal digits.
struct Hex {
    char text[11];
    std::uint8_t length;
    Hex(std::uint32_t value, int digits) : length(static_cast<std::uint8_t>(2 + digits)) {
        text[0] = '0';
        text[1] = 'x';
        for (int i = digits + 1; i >= 2; --i) {
            text[i] = hexDigits[value & 0xF];
            value >>= 4;
        }
        text[2 + digits] = '\0';
    }
};

int digitsOf(std::uint8_t width) { return width == 1 ? 2 : width == 2 ? 4 : 8; }

// The text buffer: every write stops at `last`, which is kept for the NUL.
struct Out {
    char* p;
    char* last;

    void put(char c) {
        if (p < last) *p++ = c;
    }
    void put(const char* s) {
        char* o = p;
        char* const end = last;
        while (*s != '\0' && o < end) *o++ = *s++;
        p = o;
    }
    void put(const char* s, std::size_t n) {
        const auto room = static_cast<std::size_t>(last - p);
        if (n > room) n = room;
        std::memcpy(p, s, n);
        p += n;
    }
    void put(const Hex& h) { put(h.text, h.length); }
    void digit(unsigned n) { put(static_cast<char>('0' + (n & 7))); }
};

// Writes a mnemonic and its blank. With room for the whole field it is one
// fixed-size copy of the name's array (every name the records point at is a
// mnemonicCapacity-character array).
void putMnemonic(Out& out, const char* name) {
    if (out.last - out.p < static_cast<std::ptrdiff_t>(mnemonicCapacity)) {
        out.put(name);
        out.put(' ');
        return;
    }
    std::memcpy(out.p, name, mnemonicCapacity);
#if defined(__SSE2__)
    // The NUL among the first 16 characters, found with one compare.
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name));
    const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, _mm_setzero_si128())));
    out.p += zeros != 0 ? std::countr_zero(zeros) : 16 + std::strlen(name + 16);
#else
    out.p += std::strlen(name);
#endif
    *out.p++ = ' ';
}

void putRegister(Out& out, const NameSet& names, Register r) {
    const unsigned n = r.number & 7;
    switch (r.cls) {
    case RegisterClass::Gpr8: out.put(names.gpr8[n]); break;
    case RegisterClass::Gpr16: out.put(names.gpr16[n]); break;
    case RegisterClass::Gpr32: out.put(names.gpr32[n]); break;
    case RegisterClass::Gpr64: out.put(names.gpr64[n]); break;
    case RegisterClass::Segment: out.put(names.segment[n]); break;
    case RegisterClass::Control: out.put(names.control); out.digit(n); break;
    case RegisterClass::Debug: out.put(names.debug); out.digit(n); break;
    case RegisterClass::X87: out.put(names.x87); out.digit(n); out.put(')'); break;
    case RegisterClass::Mmx: out.put(names.mmx); out.digit(n); break;
    case RegisterClass::Xmm: out.put(names.xmm); out.digit(n); break;
    case RegisterClass::Ymm: out.put(names.ymm); out.digit(n); break;
    case RegisterClass::None: break;
    }
}

void putMemory(Out& out, const NameSet& names, const MemoryOperand& m) {
    if (names.intel) {
        const SizeKeyword& k = sizeKeywords.entries[m.size <= 32 ? m.size : 0];
        if (out.last - out.p >= static_cast<std::ptrdiff_t>(sizeof k.text)) {
            std::memcpy(out.p, k.text, sizeof k.text);
            out.p += k.length;
        } else {
            out.put(k.text);
        }
    }
    out.put(names.segment[m.segment & 7]);
    out.put(':');
    const bool hasBase = m.base.cls != RegisterClass::None;
    const bool hasIndex = m.index.cls != RegisterClass::None;
    if (m.stringForm) {
        out.put(names.intel ? '[' : '(');
        putRegister(out, names, m.base);
        out.put(names.intel ? ']' : ')');
        return;
    }
    const int digits = m.addressSize == 2 ? 4 : 8;
    if (!hasBase && !hasIndex) {
        out.put(Hex(m.displacement, digits));
        return;
    }
    if (m.addressSize == 2) {
        // bx+si / %bx,%si, then ",1" in AT&T.
        if (names.intel) {
            out.put('[');
            if (hasBase) putRegister(out, names, m.base);
            if (hasBase && hasIndex) out.put('+');
            if (hasIndex) putRegister(out, names, m.index);
            if (m.displacement != 0) {
                out.put('+');
                out.put(Hex(m.displacement, 4));
            }
            out.put(']');
        } else {
            if (m.displacement != 0) out.put(Hex(m.displacement, 4));
            out.put('(');
            if (hasBase) putRegister(out, names, m.base);
            if (hasBase && hasIndex) out.put(',');
            if (hasIndex) putRegister(out, names, m.index);
            out.put(",1)", 3);
        }
        return;
    }
    if (names.intel) {
        out.put('[');
        if (hasBase) putRegister(out, names, m.base);
        if (hasIndex) {
            if (hasBase) out.put('+');
            putRegister(out, names, m.index);
            if (m.scale != 1) {
                out.put('*');
                out.put(static_cast<char>('0' + m.scale));
            }
        }
        if (m.displacement != 0) {
            out.put('+');
            out.put(Hex(m.displacement, 8));
        }
        out.put(']');
    } else {
        if (m.displacement != 0) out.put(Hex(m.displacement, 8));
        out.put('(');
        if (hasBase) putRegister(out, names, m.base);
        if (hasIndex) {
            out.put(',');
            putRegister(out, names, m.index);
            out.put(',');
            out.put(static_cast<char>('0' + m.scale));
        }
        out.put(')');
    }
}

void putOperand(Out& out, const NameSet& names, const Operand& op, SymbolResolver resolver, void* context) {
    switch (op.kind) {
    case OperandKind::Register:
        putRegister(out, names, op.reg);
        break;
    case OperandKind::Memory:
        putMemory(out, names, op.mem);
        break;
    case OperandKind::Immediate:
        if (!names.intel) out.put('$');
        out.put(Hex(static_cast<std::uint32_t>(op.imm.value), digitsOf(op.imm.width)));
        break;
    case OperandKind::Branch: {
        const BranchOperand& b = op.branch;
        if (resolver != nullptr) {
            const SymbolQuery q{OperandKind::Branch, b.target, 0, b.targetOffset};
            if (const char* name = resolver(context, q)) {
                out.put(name);
                break;
            }
        }
        out.put(".+", 2);
        out.put(b.width == 2 ? Hex(static_cast<std::uint16_t>(b.displacement), 4)
                             : Hex(static_cast<std::uint32_t>(b.displacement), 8));
        out.put(" (", 2);
        out.put(Hex(b.target, 8));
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
        out.put(Hex(f.segment, 4));
        out.put(':');
        const Hex offset(f.offset, f.offsetSize == 2 ? 4 : 8);
        out.put(offset.text + 2, offset.length - 2u);
        break;
    }
    case OperandKind::Invalid:
        out.put("(bad)", 5);
        break;
    case OperandKind::None:
        break;
    }
}

void putWordPrefix(Out& out, std::uint8_t b, bool stringInstruction) {
    if (b == 0xF0)
        out.put("lock ", 5);
    else if (stringInstruction && b == 0xF2)
        out.put("repne ", 6);
    else if (stringInstruction && b == 0xF3)
        out.put("rep ", 4);
}

}  // namespace

std::size_t formatInstruction(const Instruction& insn, Syntax syntax, SymbolResolver resolver, void* context,
                              const std::uint8_t* encoding, char* text, std::size_t capacity) {
    if (text == nullptr || capacity == 0) return 0;
    Out out{text, text + capacity - 1};
    const NameSet& names = syntax == Syntax::Intel ? intelNames : attNames;

    if (insn.status == DecodeStatus::Truncated) {
        out.put("(truncated) ", 12);
    } else if (insn.status != DecodeStatus::TableError) {
        if (insn.remarks & RemarkVexAfterSsePrefix) out.put("(bad vex+sse prefix) ");
        if (insn.remarks & RemarkXopAfterSsePrefix) out.put("(bad xop+sse prefix) ");

        const Prefixes& px = insn.prefixes;
        if (px.wordPrefixCount > Prefixes::maxWordPrefixes && encoding != nullptr) {
            for (unsigned i = 0; i < px.count; ++i) putWordPrefix(out, encoding[i], insn.stringInstruction);
        } else {
            const unsigned n = px.wordPrefixCount < Prefixes::maxWordPrefixes ? px.wordPrefixCount
                                                                               : Prefixes::maxWordPrefixes;
            for (unsigned i = 0; i < n; ++i) putWordPrefix(out, px.wordPrefixes[i], insn.stringInstruction);
        }

        putMnemonic(out, names.intel ? insn.intelName : insn.attName);
        const int count = insn.operandCount;
        if (names.intel) {
            for (int i = 0; i < count; ++i) {
                if (i > 0) out.put(", ", 2);
                putOperand(out, names, insn.operands[i], resolver, context);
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
                if (i > 0) out.put(", ", 2);
                putOperand(out, names, ops[order[i]], resolver, context);
            }
        }

        if (px.branchHint == 0x2E) out.put(", not taken");
        if (px.branchHint == 0x3E) out.put(", taken");
        if (insn.remarks & RemarkBadVexMap)
            out.put(" (bad vex)");
        else if (insn.remarks & RemarkBadXopMap)
            out.put(" (bad xop)");
    }
    *out.p = '\0';
    return static_cast<std::size_t>(out.p - text);
}

std::size_t Formatter::format(const Instruction& insn, char* text, std::size_t capacity) const {
    return formatInstruction(insn, syntax_, resolver_, context_, nullptr, text, capacity);
}

}  // namespace morvanto
