// The NASM formatter: an instruction's prefixes in the order NASM writes
// them, the part that writes its text (SIMD, one-byte or 0F opcode), the
// prefix words in front of it; the wide macros and the names of levels and
// causes.
#include "formatters/nasm_formatter.h"

#include <cstring>

#include "formatters/nasm_writer.h"

namespace morvanto::nasm {
namespace detail {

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

Result Formatter::format(const Instruction& insn, const std::uint8_t* bytes, std::uint64_t address, char* text,
                         std::size_t capacity) const {
    if (capacity == 0) return Result{Fallback::Unsupported, CpuLevel::I8086, false, 0};
    detail::Out out{text, text + capacity - 1};
    detail::Writer writer(insn, bytes, address, out, resolver_, context_);
    Result result = writer.run(cpu_);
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

}  // namespace morvanto::nasm