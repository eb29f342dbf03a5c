// The NASM formatter: an instruction's prefixes in the order NASM writes
// them, the part that writes its text (SIMD, one-byte or 0F opcode), the
// prefix words in front of it; the wide macros and the names of levels and
// causes.
#include "formatters/nasm_formatter.h"

#include <cstring>

#include "formatters/nasm_writer.h"

namespace morvanto::nasm {
namespace detail {
namespace {

// ---- the straight path ----
//
// Most instructions have no prefix (or a single 66), a plain form, a
// relative jump or call or an ALU operation with an immediate, and operands that are 8-, 16- or
// 32-bit registers, 16-bit memory operands, immediates or branch targets.
// Their text is written here in one pass through a local pointer, from
// pieces made beforehand, without a bound check per piece: the caller gives
// room for the longest such text (straightRoom). Anything else (a symbol
// resolver's name, another prefix, operand kind or opcode) is left to the
// writer, which then writes the same text as it always has (a test compares
// the two on every opcode and ModRM byte).

// Room the straight path needs: the mnemonic's 16-byte copy and three
// operands of at most 40 characters each, with the stores that reach past
// their ends.
constexpr std::size_t straightRoom = 160;

// A memory operand's start as one piece: the size keyword, "[", and the
// registers of the 16-bit address; in four variants by ModRM rm field:
// closed ("word [bx+si]"), open for a displacement ("word [bx+si"), and open
// with the `byte` or `word` NASM needs to keep a displacement's size
// ("word [byte bx+si", "word [word bx+si").
struct MemoryPiece {
    char text[31];
    std::uint8_t length;
};
enum MemoryVariant { Closed, Open, OpenByte, OpenWord, variantCount };

struct MemoryPieceTable {
    MemoryPiece pieces[11][8][variantCount];  // [size keyword's bytes][rm][variant]
    constexpr MemoryPieceTable() : pieces{} {
        constexpr Name keywords[11] = {"", "byte ", "word ", "", "dword ", "", "", "", "qword ", "", "tword "};
        for (int size = 0; size < 11; ++size) {
            for (int rm = 0; rm < 8; ++rm) {
                for (int variant = 0; variant < variantCount; ++variant) {
                    MemoryPiece& piece = pieces[size][rm][variant];
                    int k = 0;
                    for (int i = 0; i < keywords[size].length; ++i) piece.text[k++] = keywords[size].text[i];
                    piece.text[k++] = '[';
                    const char* word = variant == OpenByte ? "byte " : variant == OpenWord ? "word " : "";
                    for (const char* c = word; *c != '\0'; ++c) piece.text[k++] = *c;
                    for (int i = 0; i < mem16Bases[rm].length; ++i) piece.text[k++] = mem16Bases[rm].text[i];
                    if (variant == Closed) piece.text[k++] = ']';
                    piece.length = static_cast<std::uint8_t>(k);
                }
            }
        }
    }
};
inline constexpr MemoryPieceTable memoryPieces;

// "+0x12" and "-0x12" of a value of at most 0xFF and its sign, in writing order as one word.
inline std::uint64_t signedByteText(char sign, unsigned magnitude) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(sign)) | (std::uint64_t{'0'} << 8) |
           (std::uint64_t{'x'} << 16) | (std::uint64_t{hexPairs[magnitude & 0xFF]} << 24);
}

// "0x" and exactly 2, 4 or 8 digits of an immediate of 1, 2 or 4 bytes.
inline char* straightHex(char* p, std::uint32_t value, int bytes) {
    p[0] = '0';
    p[1] = 'x';
    if (bytes == 1) {
        std::memcpy(p + 2, &hexPairs[value & 0xFF], 2);
        return p + 4;
    }
    if (bytes == 2) {
        const std::uint32_t text = output::hexText4(value);
        std::memcpy(p + 2, &text, 4);
        return p + 6;
    }
    const std::uint64_t text = output::hexText(value);
    std::memcpy(p + 2, &text, 8);
    return p + 10;
}

// "strict word " or "strict dword ": an immediate that fits a byte written in
// the wide form it was encoded in.
inline char* straightStrict(char* p, int bytes) {
    if (bytes == 4) {
        std::memcpy(p, "strict dword ", 13);
        return p + 13;
    }
    std::memcpy(p, "strict word ", 12);
    return p + 12;
}

inline char* putName(char* p, const Name& name) {
    std::memcpy(p, &name, sizeof name);
    return p + name.length;
}

inline int straightWidth(const ImmediateOperand& imm) {
    return imm.width != 0 ? imm.width : (imm.size != 0 ? imm.size : 1);
}

inline std::int64_t straightSigned(const ImmediateOperand& imm, int width) {
    return width == 1 ? static_cast<std::int8_t>(imm.value)
                      : width == 2 ? static_cast<std::int16_t>(imm.value) : static_cast<std::int32_t>(imm.value);
}

// The registers the straight path writes, by class and number (empty: left
// to the writer).
// With 66 the 32-bit registers too (their 386 level is the prefix's).
struct StraightRegisters {
    Name names[16][8];
    constexpr explicit StraightRegisters(bool wide) : names{} {
        for (int n = 0; n < 8; ++n) {
            names[static_cast<int>(RegisterClass::Gpr8)][n] = gpr8[n];
            names[static_cast<int>(RegisterClass::Gpr16)][n] = gpr16[n];
            if (wide) names[static_cast<int>(RegisterClass::Gpr32)][n] = gpr32[n];
        }
        for (int n = 0; n < 4; ++n) names[static_cast<int>(RegisterClass::Segment)][n] = segments[n];
    }
};
inline constexpr StraightRegisters straightRegisters[2] = {StraightRegisters(false), StraightRegisters(true)};

// Writes operand `o` at p as the writer does (its `sized` as the writer's
// operand()); nullptr where the writer has to write it.
[[gnu::always_inline]] inline char* straightOperand(char* p, const Instruction& insn, const std::uint8_t* bytes,
                                                    std::uint64_t address, bool resolving, const Operand& o,
                                                    bool sized, const StraightRegisters& registers) {
    switch (o.kind) {
    case OperandKind::Register: {
        const Name& name = registers.names[static_cast<unsigned>(o.reg.cls) & 15][o.reg.number & 7];
        if (name.empty()) return nullptr;
        return putName(p, name);
    }
    case OperandKind::Memory: {
        if (!insn.hasModrm) return nullptr;
        const std::uint8_t modrm = bytes[insn.modrmOffset];
        const int md = modrm >> 6;
        const int rm = modrm & 7;
        // Direct addresses and 16-bit displacements are asked of the resolver.
        if (md == 3 || (resolving && ((md == 0 && rm == 6) || md == 2))) return nullptr;
        const unsigned size = sized && o.mem.size <= 10 ? o.mem.size : 0;
        const std::size_t at = insn.modrmOffset + 1u;
        const auto& pieces = memoryPieces.pieces[size][rm];
        if (md == 0) {
            if (rm != 6) {
                std::memcpy(p, pieces[Closed].text, sizeof pieces[Closed].text);
                return p + pieces[Closed].length;
            }
            std::memcpy(p, pieces[Open].text, sizeof pieces[Open].text);
            p += pieces[Open].length - 2;  // "[" without "bp"
            p = straightHex(p, static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8)), 2);
            *p++ = ']';
            return p;
        }
        if (md == 1) {
            const int d = static_cast<std::int8_t>(bytes[at]);
            if (d == 0 && rm == 6) {
                std::memcpy(p, pieces[Closed].text, sizeof pieces[Closed].text);
                return p + pieces[Closed].length;
            }
            const MemoryPiece& piece = pieces[d == 0 ? OpenByte : Open];
            std::memcpy(p, piece.text, sizeof piece.text);
            p += piece.length;
            const std::uint64_t t = signedByteText(d < 0 ? '-' : '+', static_cast<unsigned>(d < 0 ? -d : d));
            std::memcpy(p, &t, 8);
            p[5] = ']';
            return p + 6;
        }
        const int d = static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8));
        const bool small = d >= -128 && d <= 127;
        const MemoryPiece& piece = pieces[small ? OpenWord : Open];
        std::memcpy(p, piece.text, sizeof piece.text);
        p += piece.length;
        const unsigned magnitude = static_cast<unsigned>(d < 0 ? -d : d);
        if (small) {
            const std::uint64_t t = signedByteText(d < 0 ? '-' : '+', magnitude);
            std::memcpy(p, &t, 8);
            p += 5;
        } else {
            p[0] = d < 0 ? '-' : '+';
            p = straightHex(p + 1, magnitude, 2);
        }
        *p++ = ']';
        return p;
    }
    case OperandKind::Immediate: {
        const int width = straightWidth(o.imm);
        if ((width != 1 && width != 2 && width != 4) || (resolving && o.imm.size == 2 && width == 2)) return nullptr;
        return straightHex(p, static_cast<std::uint32_t>(o.imm.value), width);
    }
    case OperandKind::Branch: {
        if (resolving) return nullptr;
        // The target from the instruction's own `$`, as the writer's branch().
        const std::int64_t target =
            static_cast<std::int64_t>(address) + static_cast<std::int64_t>(insn.length) + o.branch.displacement;
        if (target < 0 || target > 0xFFFFFFFF) return nullptr;
        int n = (std::bit_width(static_cast<std::uint64_t>(target)) + 3) / 4;
        if (n < 4) n = 4;
        p[0] = '0';
        p[1] = 'x';
        const std::uint64_t text = output::hexTextDigits(static_cast<std::uint32_t>(target), n);
        std::memcpy(p + 2, &text, 8);
        return p + 2 + n;
    }
    default:
        return nullptr;
    }
}

// The text of the most common instructions, into text (room for
// straightRoom characters): a plain form (one-byte or 0F opcode) without
// prefixes or with a single 66; without prefixes also a relative jump or
// call, or an ALU operation with an immediate (80, 81, 83). False where the
// writer has to write it (what was written then is written over).
[[gnu::always_inline]] inline bool straight(const Instruction& insn, const std::uint8_t* bytes,
                                            std::uint64_t address, CpuMode cpu, bool resolving, char* text,
                                            Result& result) {
    if (insn.opcode >= 0x200 || insn.status != DecodeStatus::Ok || insn.length == 0 || insn.vex != 0) return false;
    // 66 alone: the writer's prefix checks pass it and leave os_ set.
    const bool os = insn.prefixes.count != 0;
    if (os && (insn.prefixes.count != 1 || bytes[0] != 0x66 || insn.length < 2)) return false;
    const unsigned opc = insn.opcode;
    const int count = insn.operandCount;
    const auto fallback = [&](Fallback why, L level) {
        result = Result{why, level, 0, 0};
        text[0] = '\0';
        return true;
    };
    for (int i = 0; i < count && i < maxOperands; ++i)
        if (insn.operands[i].kind == OperandKind::Invalid) return fallback(Fallback::Undefined, L::I8086);
    char* p = text;
    const Form& form = forms[opc];
    if (!form.name.empty()) {
        if (form.rules != 0) {
            // The writer's encodingRules, without prefixes.
            const std::uint8_t rules = form.rules;
            const std::uint8_t modrm = bytes[insn.modrmOffset];
            const int mod = modrm >> 6;
            const bool memoryForm = insn.hasModrm && mod != 3;
            const int reg = (modrm >> 3) & 7;
            Fallback why = Fallback::None;
            if ((rules & OtherDirection) && !memoryForm) why = Fallback::DirectionBit;
            else if ((rules & RegZero) && reg != 0) why = Fallback::AliasEncoding;
            else if ((rules & MemoryOnly) && !memoryForm) why = Fallback::ShorterForm;
            else if ((rules & MoffsShorter) && memoryForm && mod == 0 && (modrm & 7) == 6 && reg == 0)
                why = Fallback::ShorterForm;
            else if ((rules & SegmentField) &&
                     !(count > 0 && insn.operands[0].kind == OperandKind::Register &&
                       insn.operands[0].reg.cls == RegisterClass::Segment && insn.operands[0].reg.number == reg))
                why = Fallback::AliasEncoding;
            else if ((rules & RegisterForm) && mod != 3) why = Fallback::AddressForm;
            else if ((rules & NeedsOperandSize) && !os) why = Fallback::Unsupported;
            if (why != Fallback::None) return fallback(why, os ? L::I386 : L::I8086);
        }
        const int operands = form.operands;
        if (count < operands) return false;
        const StraightRegisters& registers = straightRegisters[os ? 1 : 0];
        const std::uint8_t flags = form.flags;
        if (os && form.wideName.empty() && !(flags & SizeFromOs)) {
            // A 66 the form makes no use of: the word NASM takes for it.
            std::memcpy(p, "o32 ", 4);
            p += 4;
        }
        const Name& name = os && !form.wideName.empty() ? form.wideName : form.name;
        std::memcpy(p, &name, sizeof name);
        p += name.length;
        if (operands > 0) {
            *p++ = ' ';
            for (int i = 0; i < operands; ++i) {
                if (i > 0) {
                    std::memcpy(p, ", ", 2);
                    p += 2;
                }
                const Operand& o = insn.operands[i];
                const bool last = i + 1 == operands;
                if (last && (flags & (StrictImmediate | SignedLast))) {
                    if (o.kind != OperandKind::Immediate) return false;
                    const int width = straightWidth(o.imm);
                    if ((width != 1 && width != 2 && width != 4) || (resolving && o.imm.size == 2 && width == 2))
                        return false;
                    const std::int64_t v = straightSigned(o.imm, width);
                    if (flags & StrictImmediate) {
                        if (v >= -128 && v <= 127) p = straightStrict(p, width);
                        p = straightHex(p, static_cast<std::uint32_t>(o.imm.value), width);
                    } else {
                        if (v < -255 || v > 255) return false;
                        const std::uint64_t t =
                            signedByteText(v < 0 ? '-' : '+', static_cast<unsigned>(v < 0 ? -v : v));
                        std::memcpy(p, &t, 8);
                        p += 5;
                    }
                    continue;
                }
                p = straightOperand(p, insn, bytes, address, resolving, o,
                                    (i == 0 && (flags & SizedFirst)) || (last && (flags & SizedLast)), registers);
                if (p == nullptr) return false;
            }
        }
        const L level = os && form.level < L::I386 ? L::I386 : form.level;
        if (cpu == CpuMode::V30MZ && level > L::I186) return fallback(Fallback::AboveCpu, level);
        *p = '\0';
        result = Result{Fallback::None, level, 0, static_cast<std::size_t>(p - text)};
        return true;
    }
    if (os || opc >= 0x100 || count < 1) return false;
    if ((opc & 0xF0) == 0x70 || opc == 0xE8 || opc == 0xE9 || opc == 0xEB) {
        // Relative jumps and calls: the writer's oneByte() without prefixes.
        if ((opc & 0xF0) == 0x70) {
            p = putName(p, jumpNames[opc - 0x70]);
            std::memcpy(p, " short ", 8);
            p += 7;
        } else if (opc == 0xE8) {
            std::memcpy(p, "call ", 5);
            p += 5;
        } else if (opc == 0xE9) {
            std::memcpy(p, "jmp near ", 9);
            p += 9;
        } else {
            std::memcpy(p, "jmp short ", 10);
            p += 10;
        }
        p = straightOperand(p, insn, bytes, address, resolving, insn.operands[0], false, straightRegisters[0]);
        if (p == nullptr) return false;
        *p = '\0';
        result = Result{Fallback::None, L::I8086, 0, static_cast<std::size_t>(p - text)};
        return true;
    }
    if (opc == 0x80 || opc == 0x81 || opc == 0x83) {
        // The writer's group1() without prefixes.
        const std::uint8_t modrm = bytes[insn.modrmOffset];
        if (count < 2 || insn.operands[1].kind != OperandKind::Immediate || !insn.hasModrm) return false;
        if ((modrm >> 6) == 3 && (modrm & 7) == 0 && opc != 0x83) return fallback(Fallback::ShorterForm, L::I8086);
        const ImmediateOperand& imm = insn.operands[1].imm;
        const int width = straightWidth(imm);
        if ((width != 1 && width != 2 && width != 4) || (resolving && imm.size == 2 && width == 2)) return false;
        p = putName(p, aluNames[(modrm >> 3) & 7]);
        *p++ = ' ';
        p = straightOperand(p, insn, bytes, address, resolving, insn.operands[0], true, straightRegisters[0]);
        if (p == nullptr) return false;
        const std::int64_t v = straightSigned(imm, width);
        if (opc == 0x83) {
            if (v < -255 || v > 255) return false;
            std::memcpy(p, ", byte ", 8);
            p += 7;
            const std::uint64_t t = signedByteText(v < 0 ? '-' : '+', static_cast<unsigned>(v < 0 ? -v : v));
            std::memcpy(p, &t, 8);
            p += 5;
        } else {
            std::memcpy(p, ", ", 2);
            p += 2;
            if (opc == 0x81 && v >= -128 && v <= 127) p = straightStrict(p, width);
            p = straightHex(p, static_cast<std::uint32_t>(imm.value), width);
        }
        *p = '\0';
        result = Result{Fallback::None, L::I8086, 0, static_cast<std::size_t>(p - text)};
        return true;
    }
    return false;
}

}  // namespace

Result Writer::run(CpuMode cpu) {
    // Most instructions: a one-byte opcode with a plain form and no prefix.
    // They pass every check in front of the form below, and none of those
    // after it applies without a prefix: the same steps, straight.
    if (insn_.prefixes.count == 0 && insn_.opcode < 0x100 && insn_.status == DecodeStatus::Ok && insn_.length != 0 &&
        insn_.vex == 0) {
        const Form& form = forms[static_cast<std::size_t>(insn_.opcode)];
        if (!form.name.empty()) {
            for (int i = 0; i < insn_.operandCount && i < maxOperands; ++i)
                if (insn_.operands[i].kind == OperandKind::Invalid) return fail(Fallback::Undefined);
            if ((form.rules != 0 && !encodingRules(form)) || !plain(form) || fallback_ != Fallback::None)
                return Result{fallback_, level_, 0, 0};
            if (out_.cut) return fail(Fallback::Unsupported);
            if (cpu == CpuMode::V30MZ && level_ > L::I186) return fail(Fallback::AboveCpu);
            return Result{Fallback::None, level_, 0, 0};
        }
    }

    if (insn_.status == DecodeStatus::Truncated) return fail(Fallback::Truncated);
    if (insn_.status != DecodeStatus::Ok || insn_.length == 0) return fail(Fallback::Undefined);
    if (insn_.vex != 0) return fail(Fallback::Unsupported);
    for (int i = 0; i < insn_.operandCount && i < maxOperands; ++i)
        if (insn_.operands[i].kind == OperandKind::Invalid) return fail(Fallback::Undefined);

    const std::size_t count = insn_.prefixes.count;
    if (count + 1 > insn_.length) return fail(Fallback::Undefined);
    bool ok;
    if (hasSimdForm(simdKey())) {
        ok = simd();
    } else {
        // Prefixes: in NASM's order (F2/F3, F0, segment, 66, 67), each once; or
        // 67 66 first (the a32o32 macro) and the rest in NASM's order.
        std::size_t k = 0;
        // A segment prefix in front of 67 66 goes into the macro's name.
        const bool segmentFirst = count >= 3 && prefixRank(bytes_[0]) == RankSegment && isPrefixByte(bytes_[0]) &&
                                  bytes_[1] == 0x67 && bytes_[2] == 0x66;
        if (segmentFirst || (count >= 2 && bytes_[0] == 0x67 && bytes_[1] == 0x66)) {
            if (cpu == CpuMode::V30MZ) return fail(Fallback::AboveCpu);
            wide_ = true;
            os_ = addr32_ = true;
            k = 2;
            if (segmentFirst) {
                macroSegment_ = segmentOf(bytes_[0]);
                k = 3;
            }
        }
        int lastRank = -1;
        for (; k < count; ++k) {
            const std::uint8_t b = bytes_[k];
            if (!isPrefixByte(b)) return fail(Fallback::Unsupported);
            const int rank = prefixRank(b);
            if (rank <= lastRank || (wide_ && rank >= RankOperandSize) || (macroSegment_ >= 0 && rank == RankSegment))
                return fail(Fallback::PrefixOrder);
            lastRank = rank;
            switch (b) {
            case 0xF0: lock_ = true; break;
            case 0xF2: case 0xF3: rep_ = b; break;
            case 0x66: os_ = true; break;
            case 0x67: addr32_ = true; break;
            default: segment_ = segmentOf(b); break;
            }
        }
        if (os_ || addr32_) need(L::I386);
        if (wide_) need(L::I386);

        ok = insn_.opcode >= 0x100 ? twoByte() : oneByte();
    }
    if (!ok) return Result{fallback_, level_, 0, 0};
    if (fallback_ != Fallback::None) return Result{fallback_, level_, 0, 0};

    // A lock prefix the instruction cannot take is data (NASM warns); a
    // repeat, segment, 66 or 67 prefix without effect is written as a word in
    // front ("rep add ax, bx", "gs pop di", "o32 clc"), which NASM takes as
    // such.
    if (lock_ && !(lockable_ && memoryForm())) return fail(Fallback::StrayPrefix);
    const bool strayRepeat = rep_ != 0 && !usedRep_;
    if (strayRepeat && !repeatWordAllowed()) return fail(Fallback::StrayPrefix);
    char words[24];
    std::size_t wordLength = 0;
    auto addWord = [&](const Name& w) {
        std::memcpy(words + wordLength, w.text, w.length);
        wordLength += w.length;
        words[wordLength++] = ' ';
    };
    if (strayRepeat) addWord(rep_ == 0xF3 ? Name("rep") : Name("repne"));
    if (segment_ >= 0 && !usedSegment_) addWord(segments[segment_]);
    if (!wide_ && os_ && !usedOs_) addWord(Name("o32"));
    if (!wide_ && addr32_ && !usedAs_) addWord(Name("a32"));
    if (wordLength > 0) {
        if (out_.p + wordLength >= out_.end) return fail(Fallback::Unsupported);
        char* at = out_.p - (out_.p - textStart_);
        at += prefixWordsAt_;
        std::memmove(at + wordLength, at, static_cast<std::size_t>(out_.p - at));
        std::memcpy(at, words, wordLength);
        out_.p += wordLength;
    }
    if (out_.cut) return fail(Fallback::Unsupported);
    if (cpu == CpuMode::V30MZ && level_ > L::I186) return fail(Fallback::AboveCpu);

    return Result{Fallback::None, level_, wide_ ? 1 + (macroSegment_ + 1) : 0, 0};
}

}  // namespace detail

// The macros for instructions whose prefixes end in 67 66 (NASM writes 66
// 67): the prefix bytes, then the instruction assembled as 32-bit code, where
// 32-bit operands and addresses need no prefix.
const char* wideMacroDefinition(int macro) {
    static const char* const definitions[7] = {
        "; a32o32 INSTRUCTION: the prefixes 67 66 in this order, then INSTRUCTION\n"
        "%macro a32o32 1+\n"
        "    db 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
        "; es_a32o32 INSTRUCTION: the prefixes 26 67 66 in this order, then INSTRUCTION\n"
        "%macro es_a32o32 1+\n"
        "    db 0x26, 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
        "; cs_a32o32 INSTRUCTION: the prefixes 2E 67 66 in this order, then INSTRUCTION\n"
        "%macro cs_a32o32 1+\n"
        "    db 0x2e, 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
        "; ss_a32o32 INSTRUCTION: the prefixes 36 67 66 in this order, then INSTRUCTION\n"
        "%macro ss_a32o32 1+\n"
        "    db 0x36, 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
        "; ds_a32o32 INSTRUCTION: the prefixes 3E 67 66 in this order, then INSTRUCTION\n"
        "%macro ds_a32o32 1+\n"
        "    db 0x3e, 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
        "; fs_a32o32 INSTRUCTION: the prefixes 64 67 66 in this order, then INSTRUCTION\n"
        "%macro fs_a32o32 1+\n"
        "    db 0x64, 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
        "; gs_a32o32 INSTRUCTION: the prefixes 65 67 66 in this order, then INSTRUCTION\n"
        "%macro gs_a32o32 1+\n"
        "    db 0x65, 0x67, 0x66\n"
        "    [bits 32]\n"
        "    %1\n"
        "    [bits 16]\n"
        "%endmacro\n",
    };
    return macro >= 1 && macro <= 7 ? definitions[macro - 1] : "";
}

const char* cpuLevelName(CpuLevel level) {
    switch (level) {
    case CpuLevel::I8086: return "8086";
    case CpuLevel::I186: return "186";
    case CpuLevel::I286: return "286";
    case CpuLevel::I386: return "386";
    case CpuLevel::I486: return "486";
    case CpuLevel::I586: return "586";
    case CpuLevel::I686: return "686";
    case CpuLevel::Katmai: return "katmai";
    case CpuLevel::Willamette: return "willamette";
    case CpuLevel::Prescott: return "prescott";
    case CpuLevel::Nehalem: return "nehalem";
    }
    return "nehalem";
}

const char* fallbackName(Fallback cause) {
    switch (cause) {
    case Fallback::None: return "none";
    case Fallback::Undefined: return "undefined encoding";
    case Fallback::Truncated: return "cut off by the end of the range";
    case Fallback::Unsupported: return "no NASM form";
    case Fallback::PrefixOrder: return "repeated or reordered prefixes";
    case Fallback::StrayPrefix: return "prefix without effect";
    case Fallback::DirectionBit: return "register form with the other direction bit";
    case Fallback::ShorterForm: return "NASM picks a shorter form";
    case Fallback::AliasEncoding: return "alias encoding";
    case Fallback::AddressForm: return "address form NASM encodes otherwise";
    case Fallback::AboveCpu: return "above the selected CPU";
    case Fallback::Count: break;
    }
    return "?";
}

namespace {

// Every instruction through the writer (out of line: the straight path in
// front of it stays a small function).
[[gnu::noinline]] Result writeGeneral(const Instruction& insn, const std::uint8_t* bytes, std::uint64_t address,
                                      char* text, std::size_t capacity, CpuMode cpu, SymbolResolver resolver,
                                      void* context) {
    detail::Out out{text, text + capacity - 1};
    detail::Writer writer(insn, bytes, address, out, resolver, context);
    Result result = writer.run(cpu);
    if (result.fallback != Fallback::None) {
        text[0] = '\0';
        result.length = 0;
        return result;
    }
    // Drop the blank after an operand-less mnemonic.
    char* end = writer.out().p;
    while (end > text && end[-1] == ' ') --end;
    *end = '\0';
    result.length = static_cast<std::size_t>(end - text);
    return result;
}

}  // namespace

Result Formatter::format(const Instruction& insn, const std::uint8_t* bytes, std::uint64_t address, char* text,
                         std::size_t capacity) const {
    if (capacity == 0) return Result{Fallback::Unsupported, CpuLevel::I8086, false, 0};
    if (capacity >= detail::straightRoom) {
        Result result;
        if (detail::straight(insn, bytes, address, cpu_, resolver_ != nullptr, text, result)) return result;
    }
    return writeGeneral(insn, bytes, address, text, capacity, cpu_, resolver_, context_);
}

}  // namespace morvanto::nasm
