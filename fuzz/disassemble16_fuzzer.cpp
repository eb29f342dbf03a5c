// libFuzzer target for Disassembler::disassemble16 and the structured decoder.
//
// Input layout (missing bytes read as zero):
//   byte 0      bit 0: AT&T syntax; bit 1: V30MZ instruction set
//   byte 1      window size - 1 (1 to 256)
//   bytes 2-3   text capacity, little endian, reduced to 1..512
//   bytes 4-11  eip, little endian
//   bytes 12-19 code base, little endian
//   bytes 20-   window bytes; a window longer than the bytes given is padded with zeros
//
// The window and the text buffer are heap blocks of exactly the given sizes, so
// AddressSanitizer reports any access outside them. Every decode must consume
// at least one byte and at most the window, leave a NUL inside the text
// buffer, not depend on the text capacity except for the cut of the text, give
// the same result again and in a fresh object, and give the same length in both
// syntaxes. An instruction that fits the window decodes the same from a window
// that ends right after it. Decoder::decode then Formatter::format gives the
// same length and text, and every field the record places lies inside the
// instruction.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "morvanto/decoder.h"
#include "morvanto/disassembler.h"

namespace {

struct Input {
    bool att = false;
    bool v30 = false;
    std::size_t windowSize = 1;
    std::size_t textCapacity = 1;
    std::uint64_t eip = 0;
    std::uint64_t base = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t byteCount = 0;
};

std::uint64_t readLittle(const std::uint8_t* data, std::size_t size, std::size_t at, int count) {
    std::uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i) {
        const std::size_t p = at + static_cast<std::size_t>(i);
        v = (v << 8) | (p < size ? data[p] : 0);
    }
    return v;
}

Input parse(const std::uint8_t* data, std::size_t size) {
    Input in;
    in.att = (readLittle(data, size, 0, 1) & 1) != 0;
    in.v30 = (readLittle(data, size, 0, 1) & 2) != 0;
    in.windowSize = static_cast<std::size_t>(readLittle(data, size, 1, 1)) + 1;
    in.textCapacity = static_cast<std::size_t>(readLittle(data, size, 2, 2) % 512) + 1;
    in.eip = readLittle(data, size, 4, 8);
    in.base = readLittle(data, size, 12, 8);
    if (size > 20) {
        in.bytes = data + 20;
        in.byteCount = size - 20;
    }
    return in;
}

[[noreturn]] void fail(const char* what, const Input& in, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "disassemble16 property violated: %s\n  syntax %s, window %zu, text capacity %zu\n"
                 "  first:  \"%s\"\n  second: \"%s\"\n",
                 what, in.att ? "att" : "intel", in.windowSize, in.textCapacity, a.c_str(), b.c_str());
    std::abort();
}

struct Result {
    std::int32_t length = 0;
    std::string text;
};

// Decodes the window into a heap buffer of exactly `capacity` characters
// (AddressSanitizer guards its bounds) and checks the result's bounds.
Result decode(morvanto::Disassembler& d, const Input& in, const std::uint8_t* window,
              std::size_t windowSize, std::size_t capacity) {
    std::unique_ptr<char[]> text(new char[capacity]);
    std::memset(text.get(), 'x', capacity);
    Result r;
    r.length = d.disassemble16(in.base, in.eip, window, windowSize, text.get(), capacity);
    const void* nul = std::memchr(text.get(), '\0', capacity);
    if (nul == nullptr) fail("text not NUL-terminated inside the buffer", in, "", "");
    const std::size_t n = static_cast<const char*>(nul) - text.get();
    r.text.assign(text.get(), n);
    if (r.length < 1) fail("no byte consumed", in, r.text, "");
    if (static_cast<std::size_t>(r.length) > windowSize) fail("length beyond the window", in, r.text, "");
    return r;
}

morvanto::Disassembler& persistent(bool att, bool v30) {
    static morvanto::Disassembler objects[4];
    static const bool ready = [] {
        for (int i = 0; i < 4; ++i) {
            if (i & 1) objects[i].setSyntaxAtt();
            if (i & 2) objects[i].setCpuMode(morvanto::CpuMode::V30MZ);
        }
        return true;
    }();
    (void)ready;
    return objects[(att ? 1 : 0) + (v30 ? 2 : 0)];
}

// The record of the same window, formatted, against disassemble16's result.
void checkRecord(const Input& in, const std::uint8_t* window, const Result& full) {
    const morvanto::Decoder decoder(in.v30 ? morvanto::CpuMode::V30MZ : morvanto::CpuMode::X86);
    morvanto::Instruction insn;
    decoder.decode(in.base, in.eip, window, in.windowSize, insn);
    if (static_cast<std::int32_t>(insn.length) != full.length) fail("record length differs", in, full.text, "");
    const morvanto::Formatter formatter(in.att ? morvanto::Syntax::Att : morvanto::Syntax::Intel);
    std::unique_ptr<char[]> text(new char[4096]);
    formatter.format(insn, text.get(), 4096);
    if (insn.prefixes.wordPrefixCount <= morvanto::Prefixes::maxWordPrefixes && full.text != text.get())
        fail("decode + format differs from disassemble16", in, full.text, text.get());
    if (insn.status == morvanto::DecodeStatus::Truncated) return;
    if (insn.operandCount > morvanto::maxOperands) fail("more operands than the record holds", in, full.text, "");
    if (insn.hasModrm && insn.modrmOffset >= insn.length) fail("ModRM outside the instruction", in, full.text, "");
    if (insn.displacementOffset + insn.displacementSize > insn.length)
        fail("displacement outside the instruction", in, full.text, "");
    for (int i = 0; i < 2; ++i)
        if (insn.immediateOffset[i] + insn.immediateSize[i] > insn.length)
            fail("immediate outside the instruction", in, full.text, "");
    for (int i = 0; i < insn.operandCount; ++i) {
        const morvanto::Operand& op = insn.operands[i];
        if (op.kind == morvanto::OperandKind::Branch && op.branch.width == 2 &&
            op.branch.target != static_cast<std::uint32_t>(in.base + op.branch.targetOffset))
            fail("branch target is not base + offset", in, full.text, "");
        if (op.kind == morvanto::OperandKind::Invalid && insn.status != morvanto::DecodeStatus::Undefined)
            fail("a (bad) operand in a defined instruction", in, full.text, "");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input in = parse(data, size);

    std::unique_ptr<std::uint8_t[]> window(new std::uint8_t[in.windowSize]);
    std::memset(window.get(), 0, in.windowSize);
    if (in.byteCount > 0) std::memcpy(window.get(), in.bytes, std::min(in.byteCount, in.windowSize));

    morvanto::Disassembler& d = persistent(in.att, in.v30);
    const Result cut = decode(d, in, window.get(), in.windowSize, in.textCapacity);

    // Same object again, and a fresh object switched to the same syntax.
    const Result again = decode(d, in, window.get(), in.windowSize, in.textCapacity);
    if (again.length != cut.length || again.text != cut.text) fail("second decode differs", in, cut.text, again.text);
    morvanto::Disassembler fresh;
    fresh.setSyntaxAtt();
    if (!in.att) fresh.setSyntaxIntel();
    if (in.v30) fresh.setCpuMode(morvanto::CpuMode::V30MZ);
    const Result other = decode(fresh, in, window.get(), in.windowSize, in.textCapacity);
    if (other.length != cut.length || other.text != cut.text) fail("fresh object differs", in, cut.text, other.text);

    // The capacity only cuts the text.
    const Result full = decode(d, in, window.get(), in.windowSize, 4096);
    if (full.length != cut.length) fail("length depends on the text capacity", in, cut.text, full.text);
    if (full.text.compare(0, cut.text.size(), cut.text) != 0 ||
        (cut.text.size() < in.textCapacity - 1 && cut.text != full.text))
        fail("small buffer is not a cut of the full text", in, cut.text, full.text);
    if (full.text.size() >= 4095) fail("text fills a 4096-character buffer", in, full.text, "");

    // The other syntax consumes the same bytes.
    const Result swapped = decode(persistent(!in.att, in.v30), in, window.get(), in.windowSize, 4096);
    if (swapped.length != full.length) fail("length differs between syntaxes", in, full.text, swapped.text);

    checkRecord(in, window.get(), full);

    // A decoded instruction decodes the same from a window that ends right after it.
    if (full.text.rfind("(truncated) ", 0) != 0 && static_cast<std::size_t>(full.length) < in.windowSize) {
        const std::size_t exactSize = static_cast<std::size_t>(full.length);
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[exactSize]);
        std::memcpy(exact.get(), window.get(), exactSize);
        const Result e = decode(d, in, exact.get(), exactSize, 4096);
        if (e.length != full.length || e.text != full.text) fail("exact window differs", in, full.text, e.text);
    }
    return 0;
}
