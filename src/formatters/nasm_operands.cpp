// The NASM formatter's operands: the mnemonic with the prefix words in front
// of it, registers, memory operands in the form NASM reads back to the same
// bytes, immediates, branch targets and far pointers.
#include "formatters/nasm_writer.h"

namespace morvanto::nasm::detail {

void Writer::prefixWords() {
    if (wide_) {
        if (macroSegment_ >= 0) {
            out_.put(segments[macroSegment_]);
            out_.put('_');
        }
        out_.put("a32o32 ");
    }
    prefixWordsAt_ = static_cast<std::size_t>(out_.p - textStart_);
    if (lock_ && lockable_ && memoryForm()) out_.put("lock ");
    if (rep_ != 0 && !repWord_.empty()) {
        out_.put(repWord_);
        out_.put(' ');
        usedRep_ = true;
    }
    if (segment_ >= 0 && (stringForm_ || segmentWord_)) {
        out_.put(segments[segment_]);
        out_.put(' ');
        usedSegment_ = true;
    }
    if (addr32_ && stringForm_) {
        if (!wide_) out_.put("a32 ");  // 32-bit code needs no word
        usedAs_ = true;
    }
}

// Whether an F2 or F3 prefix the instruction makes no use of can be a word in
// front of it: NASM refuses repne on near branches (the prefix would be BND),
// and after 0F the prefix may select another instruction (F3 0F BC is tzcnt,
// not bsf): there it must be the decoder's reading too.
bool Writer::repeatWordAllowed() const {
    const int opc = insn_.opcode;
    if (rep_ == 0xF2) {
        const bool nearBranch = (opc >= 0x70 && opc <= 0x7F) || (opc >= 0x180 && opc <= 0x18F) || opc == 0xE8 ||
                                opc == 0xE9 || opc == 0xC2 || opc == 0xC3 ||
                                (opc == 0xFF && (regField() == 2 || regField() == 4));
        if (nearBranch) return false;
    }
    if (opc >= 0x100) return nameIsDecoders_;
    return true;
}

void Writer::reg(const Register& r) {
    const int n = r.number & 7;
    switch (r.cls) {
    case RegisterClass::Gpr8: out_.put(gpr8[n]); break;
    case RegisterClass::Gpr16: out_.put(gpr16[n]); break;
    case RegisterClass::Gpr32: out_.put(gpr32[n]); need(L::I386); break;
    case RegisterClass::Segment:
        if (segments[n].empty()) {
            fallback_ = Fallback::Undefined;
            return;
        }
        if (n >= 4) need(L::I386);
        out_.put(segments[n]);
        break;
    case RegisterClass::Control:
        if (n == 1 || n > 4) fallback_ = Fallback::Unsupported;
        out_.put("cr");
        out_.put(static_cast<char>('0' + n));
        need(L::I386);
        break;
    case RegisterClass::Debug:
        out_.put("dr");
        out_.put(static_cast<char>('0' + n));
        need(L::I386);
        break;
    case RegisterClass::X87: out_.put(fpuRegisters[n]); break;
    case RegisterClass::Mmx: out_.put("mm"); out_.put(static_cast<char>('0' + n)); break;
    case RegisterClass::Xmm: out_.put("xmm"); out_.put(static_cast<char>('0' + n)); break;
    default: fallback_ = Fallback::Unsupported; break;
    }
}

void Writer::sizeKeyword(int bytes) {
    static constexpr Name keywords[11] = {"", "byte ", "word ", "", "dword ", "", "", "", "qword ", "", "tword "};
    if (bytes >= 0 && bytes <= 10) out_.put(keywords[bytes]);
}

// The address as NASM reads it back to the same ModRM, SIB and displacement
// bytes: a displacement NASM would shorten or leave out gets `byte`, `word`
// or `dword` inside the brackets; an index without a base gets `nosplit`.
void Writer::memory(int sizeBytes) {
    if (sizeBytes != 0) sizeKeyword(sizeBytes);
    out_.put('[');
    const Name* segmentPrefix = nullptr;
    if (macroSegment_ >= 0) usedSegment_ = true;
    if (segment_ >= 0) {
        segmentPrefix = &segments[segment_];
        usedSegment_ = true;
    }
    auto writeSegment = [&] {
        if (segmentPrefix) {
            out_.put(*segmentPrefix);
            out_.put(':');
        }
    };

    if (!insn_.hasModrm) {
        // moffs (A0-A3): the address alone, after the opcode.
        const std::size_t at = insn_.prefixes.count + 1u;
        if (addr32_) {
            out_.put("dword ");
            usedAs_ = true;
        }
        writeSegment();
        const char* name = addr32_ ? nullptr : symbolFor(OperandKind::Memory, readLittle(at, 2));
        if (name != nullptr) out_.putText(name);
        else out_.hex(readLittle(at, addr32_ ? 4 : 2), addr32_ ? 8 : 4);
        out_.put(']');
        return;
    }

    const int md = mod();
    const int rm = rmField();
    if (md == 3) {
        // A memory operand in register form (the V30MZ's lea, les and lds
        // through register pairs): no NASM text has these bytes.
        fallback_ = Fallback::Unsupported;
        return;
    }
    const std::size_t at = insn_.modrmOffset + 1u + (addr32_ && rm == 4 && md != 3 ? 1u : 0u);
    if (!addr32_) {
        if (md == 0 && rm == 6) {
            writeSegment();
            if (const char* name = symbolFor(OperandKind::Memory, readLittle(at, 2))) out_.putText(name);
            else out_.hex(readLittle(at, 2), 4);
        } else if (md == 0) {
            writeSegment();
            out_.put(mem16Bases[rm]);
        } else if (md == 1) {
            const std::int64_t d = static_cast<std::int8_t>(bytes_[at]);
            if (d == 0 && rm != 6) out_.put("byte ");
            writeSegment();
            out_.put(mem16Bases[rm]);
            if (d != 0 || rm != 6) out_.signedHex(d, 2);
        } else {
            const std::int64_t d = static_cast<std::int16_t>(readLittle(at, 2));
            const char* name = symbolFor(OperandKind::Memory, readLittle(at, 2));
            if (fitsSignedByte(d) || name != nullptr) out_.put("word ");
            writeSegment();
            out_.put(mem16Bases[rm]);
            if (name != nullptr) {
                out_.put('+');
                out_.putText(name);
            } else {
                out_.signedHex(d, fitsSignedByte(d) ? 2 : 4);
            }
        }
        out_.put(']');
        return;
    }

    // 32-bit addressing.
    usedAs_ = true;
    need(L::I386);
    const bool noBase = rm == 4 && md == 0 && (bytes_[insn_.modrmOffset + 1] & 7) == 5;
    std::int64_t d32 = 0;
    if (md == 1) d32 = static_cast<std::int8_t>(bytes_[at]);
    else if (md == 2 || (md == 0 && rm == 5) || noBase) d32 = static_cast<std::int32_t>(readLittle(at, 4));
    if (rm != 4) {
        if (md == 0 && rm == 5) {
            out_.put("dword ");
            writeSegment();
            out_.hex(static_cast<std::uint32_t>(d32), 8);
        } else if (md == 0) {
            writeSegment();
            out_.put(gpr32[rm]);
        } else if (md == 1) {
            if (d32 == 0 && rm != 5) out_.put("byte ");
            writeSegment();
            out_.put(gpr32[rm]);
            if (d32 != 0 || rm != 5) out_.signedHex(d32, 2);
        } else {
            if (fitsSignedByte(d32)) out_.put("dword ");
            writeSegment();
            out_.put(gpr32[rm]);
            out_.signedHex(d32, fitsSignedByte(d32) ? 2 : 8);
        }
        out_.put(']');
        return;
    }

    const std::uint8_t sib = bytes_[insn_.modrmOffset + 1];
    const int scale = sib >> 6;
    const int index = (sib >> 3) & 7;
    const int base = sib & 7;
    if (index == 4) {
        // No index: NASM writes a SIB byte only for an esp base.
        if (scale != 0 || noBase || base != 4) {
            fallback_ = Fallback::AddressForm;
            return;
        }
    }
    if (noBase) {
        out_.put("nosplit ");
        writeSegment();
        out_.put(gpr32[index]);
        out_.put('*');
        out_.put(static_cast<char>('0' + (1 << scale)));
        if (d32 != 0) out_.signedHex(d32, 8);
        out_.put(']');
        return;
    }
    if (md == 1 && d32 == 0 && base != 5) out_.put("byte ");
    if (md == 2 && fitsSignedByte(d32)) out_.put("dword ");
    writeSegment();
    out_.put(gpr32[base]);
    if (index != 4) {
        out_.put('+');
        out_.put(gpr32[index]);
        out_.put('*');
        out_.put(static_cast<char>('0' + (1 << scale)));
    }
    if (md == 1) {
        if (d32 != 0 || base != 5) out_.signedHex(d32, 2);
    } else if (md == 2) {
        out_.signedHex(d32, fitsSignedByte(d32) ? 2 : 8);
    }
    out_.put(']');
}

void Writer::anyOperand(int i, bool sized) {
    if (i >= insn_.operandCount) {
        fallback_ = Fallback::Unsupported;
        return;
    }
    const Operand& o = op(i);
    switch (o.kind) {
    case OperandKind::Register: reg(o.reg); break;
    case OperandKind::Memory: memory(sized ? o.mem.size : 0); break;
    case OperandKind::Immediate: immediate(o.imm); break;
    case OperandKind::Branch: branch(o.branch); break;
    case OperandKind::FarPointer: farPointer(o.far); break;
    default: fallback_ = Fallback::Undefined; break;
    }
}

void Writer::branch(const BranchOperand& b) {
    if (resolver_ != nullptr) {
        const SymbolQuery query{OperandKind::Branch, b.target, 0, b.targetOffset};
        if (const char* name = resolver_(context_, query)) {
            out_.putText(name);
            return;
        }
    }
    // The target as NASM counts: from the instruction's own `$`, without the
    // wrap at the end of the segment (NASM's `$` does not wrap).
    const std::int64_t target =
        static_cast<std::int64_t>(address_) + static_cast<std::int64_t>(insn_.length) + b.displacement;
    if (target >= 0 && target <= 0xFFFFFFFF) {
        out_.hex(static_cast<std::uint64_t>(target), 4);
    } else {
        // `$` inside a macro is past the prefixes the macro writes itself.
        const std::int64_t macroBytes = wide_ ? (macroSegment_ >= 0 ? 3 : 2) : 0;
        out_.put('$');
        out_.signedHex(static_cast<std::int64_t>(insn_.length) - macroBytes + b.displacement, 2);
    }
}

void Writer::farPointer(const FarPointerOperand& f) {
    const char* name = nullptr;
    if (resolver_ != nullptr) {
        const SymbolQuery query{OperandKind::FarPointer,
                                static_cast<std::uint32_t>(f.segment) * 16u + f.offset, f.segment, f.offset};
        name = resolver_(context_, query);
    }
    // A name with its own SEG: part stands for the whole pointer.
    if (name != nullptr && std::strchr(name, ':') != nullptr) {
        out_.putText(name);
        return;
    }
    out_.hex(f.segment, 4);
    out_.put(':');
    if (name != nullptr) out_.putText(name);
    else out_.hex(f.offset, f.offsetSize == 4 ? 8 : 4);
}

}  // namespace morvanto::nasm::detail
