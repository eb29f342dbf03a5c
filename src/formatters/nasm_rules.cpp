// The NASM formatter's one-byte and 0F opcodes: the plain forms and their
// encoding rules from the tables, and the shapes written in code.
#include "formatters/nasm_writer.h"

namespace morvanto::nasm::detail {

bool Writer::group1(int opcode) {
    const int r = regField();
    // Every reg value except 7 may take a lock prefix.
    lockable_ = r != 7;
    // Opcode 82 is written with the table fallback AliasEncoding instead of text; the comma
    // operator records the fallback through fail() and then yields false.
    if (opcode == 0x82) return fail(Fallback::AliasEncoding), false;
    // Only the register form with rm 0 falls back here, and 83 is exempt because its sign-extended
    // byte immediate has no shorter accumulator form.
    if (!memoryForm() && rmField() == 0 && opcode != 0x83)
        return fail(Fallback::ShorterForm), false;  // the accumulator form 04/05
    // 80 works on bytes only, so only 81, 82 and 83 consume a 66 prefix.
    if (opcode != 0x80) usedOs_ = true;
    mnemonic(aluNames[r]);
    operand(0, true);
    comma();
    const ImmediateOperand& imm = op(1).imm;
    // 83 takes a byte that is sign-extended, written with an explicit sign: 83 /0 with immediate
    // FF (width 1) sign-extends to -1 and prints "byte -0x01".
    if (opcode == 0x83) {
        out_.put("byte ");
        signedImmediate(imm);
    } else {
        // An 81 immediate that would fit a signed byte or names a symbol gets "strict", so
        // reassembly keeps the full-size encoding: width 2, value 5 prints "strict word 0x0005".
        if (opcode == 0x81 && strictImmediate(imm)) {
            if (immWidth(imm) == 4) out_.put("strict dword ");
            else out_.put("strict word ");
        }
        immediate(imm);
    }
    return true;
}

// A plain form: the name (the wide one with 66) and the operands in order.
bool Writer::plain(const Form& form) {
    need(form.level);
    // A wide name or SizeFromOs means the text reflects 66, so the prefix is marked as used.
    if (!form.wideName.empty() || (form.flags & SizeFromOs)) usedOs_ = true;
    if (form.flags & Lockable) lockable_ = true;
    // The wide name is chosen only when 66 is present and the form has one.
    mnemonic(os_ && !form.wideName.empty() ? form.wideName : form.name);
    for (int i = 0; i < form.operands; ++i) {
        if (i > 0) comma();
        const bool last = i + 1 == form.operands;
        // Only the last operand can carry the strict or signed immediate treatment.
        if (last && (form.flags & StrictImmediate)) {
            const ImmediateOperand& imm = op(i).imm;
            if (strictImmediate(imm)) {
                if (immWidth(imm) == 4) out_.put("strict dword ");
                else out_.put("strict word ");
            }
            immediate(imm);
        } else if (last && (form.flags & SignedLast)) {
            signedImmediate(op(i).imm);
        } else {
            // With a single operand, i is both first and last, so either SizedFirst or SizedLast
            // marks it sized.
            operand(i, (i == 0 && (form.flags & SizedFirst)) || (last && (form.flags & SizedLast)));
        }
    }
    return true;
}

// The encoding rules of a plain form (ruleRows): bytes NASM would encode
// otherwise are data.
bool Writer::encodingRules(const Form& form) {
    // Rules are checked in this fixed order, and the first that fails decides which fallback is
    // recorded.
    const std::uint8_t rules = form.rules;
    if (rules == 0) return true;
    // An opcode with OtherDirection is written only in its memory form; its register form falls
    // back as DirectionBit.
    if ((rules & OtherDirection) && !memoryForm()) return fail(Fallback::DirectionBit), false;
    if ((rules & RegZero) && regField() != 0) return fail(Fallback::AliasEncoding), false;
    if ((rules & MemoryOnly) && !memoryForm()) return fail(Fallback::ShorterForm), false;
    // A direct address with reg field 0 falls back as ShorterForm.
    if ((rules & MoffsShorter) && directAddress() && regField() == 0) return fail(Fallback::ShorterForm), false;
    // The segment register in operand 0 must be the one the reg field names.
    if ((rules & SegmentField) && !segmentFieldMatches(0)) return fail(Fallback::AliasEncoding), false;
    if ((rules & RegisterForm) && mod() != 3) return fail(Fallback::AddressForm), false;
    if ((rules & NeedsOperandSize) && !os_) return fail(Fallback::Unsupported), false;
    return true;
}

bool Writer::oneByte() {
    const int opc = insn_.opcode;
    switch (opc) {
    case 0x90:
        // F3 90 is written as pause, consuming the repeat prefix.
        if (rep_ == 0xF3) {
            // NASM writes pause's F3 next to the opcode, after other prefixes.
            if (bytes_[insn_.prefixes.count - 1] != 0xF3) return fail(Fallback::PrefixOrder), false;
            usedRep_ = true;
            mnemonic("pause");
            return true;
        }
        break;
    case 0xC3:
        // F3 C3 keeps the prefix as a leading "rep" word and then goes on to the table form.
        if (rep_ == 0xF3) repWord_ = "rep";
        break;
    }
    // One-byte opcodes index forms 0 to 0xFF, while twoByte() uses 0x100 and up.
    const Form& form = forms[static_cast<std::size_t>(opc)];
    // (A string instruction's prefixes take the string case below.)
    if (!form.name.empty() && !(form.flags & StringOperation)) return encodingRules(form) && plain(form);

    // The condition is opc - 0x70, so 0x74 uses index 4 in either name table.
    if (opc >= 0x70 && opc <= 0x7F) {
        usedOs_ = true;       // 66: the target is not cut to 16 bits
        segmentWord_ = true;  // 2E/3E: branch hints
        mnemonic(os_ ? jumpNamesO32[static_cast<std::size_t>(opc - 0x70)] : jumpNames[static_cast<std::size_t>(opc - 0x70)]);
        out_.put("short ");
        operand(0);
        return true;
    }
    switch (opc) {
    // For push 68, the strict width follows 66 rather than the immediate's own width, and without
    // strict a 66 push still says dword.
    case 0x68: {
        need(L::I186);
        usedOs_ = true;
        mnemonic("push");
        const ImmediateOperand& imm = op(0).imm;
        if (strictImmediate(imm)) {
            if (os_) out_.put("strict dword ");
            else out_.put("strict word ");
        } else if (os_) {
            out_.put("dword ");
        }
        immediate(imm);
        return true;
    }
    // 6A pushes a sign-extended byte: it is written "byte" without 66 and "dword" with it.
    case 0x6A:
        need(L::I186);
        usedOs_ = true;
        mnemonic("push");
        if (os_) out_.put("dword ");
        else out_.put("byte ");
        signedImmediate(op(0).imm);
        return true;
    case 0x6C: case 0x6D: case 0x6E: case 0x6F:
    case 0xA4: case 0xA5: case 0xA6: case 0xA7:
    case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF: {
        // The stem index runs 6C→0, 6E→1 and, for the A-range, 2 + (opc - A4) / 2: for example AB
        // gives 2 + 3 = 5.
        const Name& stem = opc < 0x70 ? stringStems[(opc - 0x6C) >> 1] : stringStems[2 + ((opc - 0xA4) >> 1)];
        if (opc < 0x70) need(L::I186);
        const bool compares = opc == 0xA6 || opc == 0xA7 || opc == 0xAE || opc == 0xAF;
        stringForm_ = true;
        // F3 becomes repe on the compares and rep on the rest, and F2 becomes repne whatever the
        // opcode.
        if (rep_ == 0xF3 && compares) repWord_ = "repe";
        else if (rep_ == 0xF3) repWord_ = "rep";
        else if (rep_ == 0xF2) repWord_ = "repne";
        if (opc & 1) usedOs_ = true;
        static constexpr Name sizeLetters[3] = {"b", "w", "d"};
        // An even opcode takes "b"; an odd one takes "d" with 66 and "w" without it, so AB with 66
        // joins stem 5 and "d".
        mnemonic(joinNames(stem, sizeLetters[(opc & 1) == 0 ? 0 : (os_ ? 2 : 1)]));
        return true;
    }
    case 0x80: case 0x81: case 0x82: case 0x83:
        return group1(opc);
    case 0x86: case 0x87:
        if (opc == 0x87) usedOs_ = true;
        lockable_ = true;
        if (!memoryForm()) {
            // NASM puts the first register in the reg field.
            if (opc == 0x87 && (op(0).reg.number == 0 || op(1).reg.number == 0))
                return fail(Fallback::ShorterForm), false;
            mnemonic("xchg");
            operand(1);
            comma();
            operand(0);
            return true;
        }
        mnemonic("xchg");
        operand(0);
        comma();
        operand(1);
        return true;
    case 0x8C:
        usedOs_ = true;
        // The reg field must name the segment register in operand 1, or the bytes are an alias
        // encoding.
        if (!segmentFieldMatches(1)) return fail(Fallback::AliasEncoding), false;
        // With 66, the memory form is written "o32 mov", while the register form instead names a
        // 32-bit register, which needs a 386.
        if (os_ && memoryForm()) mnemonic("o32 mov");
        else mnemonic("mov");
        if (os_ && !memoryForm()) {
            out_.put(gpr32[op(0).reg.number & 7]);
            need(L::I386);
        } else {
            operand(0);
        }
        comma();
        operand(1);
        return true;
    case 0x9A: case 0xEA:
        usedOs_ = true;
        if (opc == 0x9A) mnemonic("call");
        else mnemonic("jmp");
        // A direct far pointer with 66 is written with "dword ".
        if (os_) out_.put("dword ");
        operand(0);
        return true;
    case 0x9B:
        // NASM counts wait as a prefix and writes it before all others.
        if (insn_.prefixes.count != 0) return fail(Fallback::PrefixOrder), false;
        mnemonic("wait");
        return true;
    case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
        const int r = regField();
        // Empty entries in shiftNames mark reg values without a name of their own.
        if (shiftNames[r].empty()) return fail(Fallback::AliasEncoding), false;
        if (opc & 1) usedOs_ = true;
        if (opc <= 0xC1) need(L::I186);
        mnemonic(shiftNames[r]);
        operand(0, true);
        comma();
        if (opc <= 0xC1) {
            const ImmediateOperand& imm = op(1).imm;
            // With C0 and C1, an immediate whose low byte is 1 is marked "byte", keeping it apart
            // from the D0/D1 forms, which print a literal 1.
            if ((imm.value & 0xFF) == 1) out_.put("byte ");
            immediate(imm);
        } else if (opc <= 0xD1) {
            out_.put('1');
        } else {
            out_.put("cl");
        }
        return true;
    }
    case 0xC8: {
        need(L::I186);
        // The last three bytes are a little-endian word and a byte: C8 10 00 01 prints "enter
        // 0x0010, 0x01".
        const std::size_t at = insn_.length - 3;
        mnemonic("enter");
        out_.hex(bytes_[at] | (bytes_[at + 1] << 8), 4);
        comma();
        out_.hex(bytes_[at + 2], 2);
        return true;
    }
    case 0xD7:
        stringForm_ = true;
        mnemonic("xlatb");
        return true;
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: {
        usedOs_ = true;
        usedAs_ = true;
        // The head index is (66 ? 2 : 0) + (67 and not E3 ? 1 : 0): E2 with 66 and 67 takes "o32
        // a32 ", while E3 with 67 becomes jecxz without a32.
        static constexpr Name heads[4] = {"", "a32 ", "o32 ", "o32 a32 "};
        static constexpr Name jecxz = "jecxz";
        const Name& base = opc == 0xE3 && addr32_ ? jecxz : loopNames[opc - 0xE0];
        mnemonic(joinNames(heads[(os_ ? 2 : 0) + (addr32_ && opc != 0xE3 ? 1 : 0)], base));
        operand(0);
        return true;
    }
    case 0xE8:
        usedOs_ = true;
        mnemonic("call");
        if (os_) out_.put("dword ");
        operand(0);
        return true;
    case 0xE9:
        usedOs_ = true;
        mnemonic("jmp");
        if (os_) out_.put("dword ");
        else out_.put("near ");
        operand(0);
        return true;
    case 0xEB:
        usedOs_ = true;
        // EB with 66 is written "o32 jmp short", so the prefix shows in the text.
        if (os_) mnemonic("o32 jmp");
        else mnemonic("jmp");
        out_.put("short ");
        operand(0);
        return true;
    case 0xF6: case 0xF7: {
        const int r = regField();
        if (opc & 1) usedOs_ = true;
        // Reg 1 falls back as an alias, and a test of register rm 0 falls back as ShorterForm,
        // like group 1.
        if (r == 1) return fail(Fallback::AliasEncoding), false;
        if (r == 0 && !memoryForm() && rmField() == 0) return fail(Fallback::ShorterForm), false;
        // Only reg 2 and 3 may be locked.
        lockable_ = r == 2 || r == 3;
        mnemonic(group3Names[r]);
        if (r == 0) {
            operand(0, true);
            comma();
            operand(1);
        } else {
            // mul, imul, div and idiv name the accumulator first.
            operand(insn_.operandCount - 1, true);
        }
        return true;
    }
    case 0xFE: {
        const int r = regField();
        // FE defines only reg 0 and 1.
        if (r > 1) return fail(Fallback::Undefined), false;
        lockable_ = true;
        if (r == 0) mnemonic("inc");
        else mnemonic("dec");
        operand(0, true);
        return true;
    }
    case 0xFF: {
        const int r = regField();
        usedOs_ = true;
        switch (r) {
        case 0: case 1: case 6:
            // The register forms of inc, dec and push fall back as ShorterForm; push (reg 6) is
            // never lockable.
            if (!memoryForm()) return fail(Fallback::ShorterForm), false;
            lockable_ = r != 6;
            if (r == 0) mnemonic("inc");
            else if (r == 1) mnemonic("dec");
            else mnemonic("push");
            operand(0, true);
            return true;
        case 2: case 4:
            if (r == 2) mnemonic("call");
            else mnemonic("jmp");
            operand(0, true);
            return true;
        case 3: case 5:
            // A far call or jmp through a register is undefined, and with 66 the memory operand is
            // written "far dword".
            if (!memoryForm()) return fail(Fallback::Undefined), false;
            if (r == 3) mnemonic("call");
            else mnemonic("jmp");
            if (os_) out_.put("far dword ");
            else out_.put("far ");
            operand(0, false);
            return true;
        default:
            return fail(Fallback::Undefined), false;
        }
    }
    }
    if (opc >= 0xD8 && opc <= 0xDF) {
        // The V30MZ has no coprocessor: its esc is no x87 instruction.
        if (insn_.cpu == CpuMode::V30MZ) return fail(Fallback::Unsupported), false;
        return x87();
    }
    return fail(Fallback::Unsupported), false;
}

bool Writer::twoByte() {
    // Opcodes after 0F are 0x100 + byte, so the low byte indexes the second half of forms.
    const int b = insn_.opcode & 0xFF;
    const Form& form = forms[0x100u + static_cast<std::size_t>(b)];
    if (!form.name.empty()) return encodingRules(form) && plain(form);

    if (b >= 0x80 && b <= 0x8F) {
        // A near jcc with 66 is not written; without it, the name comes from index b - 0x80 and
        // needs a 386.
        if (os_) return fail(Fallback::Unsupported), false;
        need(L::I386);
        segmentWord_ = true;
        mnemonic(jumpNames[static_cast<std::size_t>(b - 0x80)]);
        out_.put("near ");
        operand(0);
        return true;
    }
    if (b >= 0xC8 && b <= 0xCF) {
        // bswap is written only with 66, as gpr32[b - 0xC8]: 0F C9 names gpr32[1].
        if (!os_) return fail(Fallback::Unsupported), false;
        need(L::I486);
        usedOs_ = true;
        mnemonic("bswap");
        out_.put(gpr32[b - 0xC8]);
        return true;
    }
    switch (b) {
    case 0x00: {
        const int r = regField();
        // Group 6 defines reg 0 to 5; with 66, the register forms of reg 0 and 1 name a 32-bit
        // register and need a 386.
        if (r > 5) return fail(Fallback::Undefined), false;
        need(L::I286);
        mnemonic(group6Names[r]);
        if (os_ && r <= 1 && !memoryForm()) {
            usedOs_ = true;
            out_.put(gpr32[rmField()]);
            need(L::I386);
        } else {
            operand(0);
        }
        return true;
    }
    case 0x01: {
        const int r = regField();
        if (!memoryForm()) {
            // The register form is written only for reg 4 and 6, and only reg 4 widens to a 32-bit
            // register with 66.
            if (r != 4 && r != 6) return fail(Fallback::Unsupported), false;
            need(L::I286);
            if (r == 4) mnemonic("smsw");
            else mnemonic("lmsw");
            if (os_ && r == 4) {
                usedOs_ = true;
                out_.put(gpr32[rmField()]);
                need(L::I386);
            } else {
                operand(0);
            }
            return true;
        }
        if (group7Names[r].empty()) return fail(Fallback::Undefined), false;
        need(r == 7 ? L::I486 : L::I286);
        if (r <= 3) usedOs_ = true;
        // For reg 0 to 3, 66 is written as an "o32" word ahead of the name, and reg 7 needs a 486.
        if (os_ && r <= 3) {
            mnemonic("o32");
            out_.put(group7Names[r]);
            out_.put(' ');
        } else {
            mnemonic(group7Names[r]);
        }
        operand(0);
        return true;
    }
    case 0x1F:
        if (regField() != 0) return fail(Fallback::Unsupported), false;
        need(L::I686);
        usedOs_ = true;
        mnemonic("nop");
        // The nop operand is sized 4 with 66 and 2 without it, whether it is memory or a register.
        if (memoryForm()) memory(os_ ? 4 : 2);
        else out_.put(os_ ? gpr32[rmField()] : gpr16[rmField()]);
        return true;
    case 0xBA: {
        const int r = regField();
        // Group 8 defines reg 4 to 7, named through index r - 4, and only reg 4 is never lockable.
        if (r < 4) return fail(Fallback::Undefined), false;
        need(L::I386);
        usedOs_ = true;
        lockable_ = r != 4;
        mnemonic(group8Names[r - 4]);
        operand(0, true);
        comma();
        operand(1);
        return true;
    }
    case 0xC7:
        // 0F C7 is written only for reg 1 in memory form.
        if (!memoryForm() || regField() != 1) return fail(Fallback::Unsupported), false;
        need(L::I586);
        lockable_ = true;
        mnemonic("cmpxchg8b");
        operand(0);
        return true;
    }
    return fail(Fallback::Unsupported), false;
}

}  // namespace morvanto::nasm::detail
