// The NASM formatter's x87 and SIMD instructions, written from their tables.
#include "formatters/nasm_writer.h"

namespace morvanto::nasm::detail {

bool Writer::x87() {
    const int esc = insn_.opcode - 0xD8;
    const int r = regField();
    if (memoryForm()) {
        const X87MemoryForm& f = x87MemoryForms[esc][r];
        if (f.name.empty()) return fail(Fallback::Unsupported), false;
        mnemonic(f.name);
        memory(f.size);
        return true;
    }
    const int m = modrm();
    const int i = m & 7;
    const X87Row& row = x87RegisterForms[esc][r];
    if (row.shape == X87Shape::Alias) return fail(Fallback::AliasEncoding), false;
    const X87Name& form = row.shape == X87Shape::Plain ? row.byRm[static_cast<std::size_t>(i)] : row.form;
    if (row.shape == X87Shape::None || form.name.empty()) return fail(Fallback::Undefined), false;
    need(form.level);
    mnemonic(form.name);
    switch (row.shape) {
    case X87Shape::St0Sti:
        if (i == 0 && esc == 0) out_.put("st0");
        else out_.put("st0, "), out_.put(fpuRegisters[i]);
        break;
    case X87Shape::StiSt0:
        if (i == 0 && esc == 4) out_.put("to st0");
        else if (i == 0) out_.put("st0");
        else out_.put(fpuRegisters[i]), out_.put(", st0");
        break;
    case X87Shape::Sti: out_.put(fpuRegisters[i]); break;
    default:
        if (m == 0xE0 && esc == 7) out_.put("ax");
        break;
    }
    return true;
}

// MMX and SSE after 0F: NASM writes a segment prefix, then 67, then the
// mandatory 66, F3 or F2 next to the opcode; other prefixes make data.
bool Writer::simd() {
    const int key = simdKey();
    const SimdForm& form = simdForms[static_cast<std::size_t>(key - 0x100)];
    const std::size_t count = insn_.prefixes.count;
    for (std::size_t i = 0; i < count; ++i)
        if (bytes_[i] == 0xF0) return fail(Fallback::StrayPrefix), false;  // none of these takes lock
    std::size_t k = 0;
    if (k < count && segmentOf(bytes_[k]) >= 0) segment_ = segmentOf(bytes_[k++]);
    if (k < count && bytes_[k] == 0x67) {
        addr32_ = true;
        ++k;
    }
    int column = 0;
    if (k < count) {
        switch (bytes_[k++]) {
        case 0x66: column = 1; break;
        case 0xF3: column = 2; break;
        case 0xF2: column = 3; break;
        default: return fail(Fallback::PrefixOrder), false;
        }
    }
    if (k != count) return fail(Fallback::PrefixOrder), false;
    const L level = form.columns[column];
    if (level == None || insn_.intelName == nullptr) return fail(Fallback::Unsupported), false;
    need(level);
    if (addr32_) need(L::I386);
    if ((form.flags & StoreForm) && !memoryForm() && insn_.operandCount >= 2 &&
        op(0).kind == OperandKind::Register && op(1).kind == OperandKind::Register && op(0).reg.cls == op(1).reg.cls)
        return fail(Fallback::DirectionBit), false;
    // movq2dq and movdq2q (F3 and F2 0F D6) have register operands only.
    if (((form.flags & RegisterOnly) || (key == 0x1D6 && column >= 2)) && memoryForm())
        return fail(Fallback::Unsupported), false;
    // pextrw to a register: NASM writes 66 0F C5.
    if (key == 0x315 && !memoryForm()) return fail(Fallback::ShorterForm), false;
    decodersMnemonic(insn_.intelName);
    int written = 0;
    for (int i = 0; i < insn_.operandCount; ++i) {
        // maskmovq's and maskmovdqu's implicit [di] is not written.
        if (op(i).kind == OperandKind::Memory && !memoryForm()) continue;
        if (written++ > 0) comma();
        // A general register is written as its 32-bit name, the one NASM
        // takes for each of these (pinsrb refuses ax).
        if (op(i).kind == OperandKind::Register && op(i).reg.cls == RegisterClass::Gpr16)
            reg(Register{RegisterClass::Gpr32, op(i).reg.number});
        else
            operand(i);
    }
    return true;
}

}  // namespace morvanto::nasm::detail
