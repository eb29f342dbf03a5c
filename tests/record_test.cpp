// The decoded-instruction record, field by field: tests/vectors/records/*.txt
// hold one case a line,
//
//     bytes | eip | base | cpu | record
//
// where record is the description below of what Decoder::decode fills in.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "morvanto/decoder.h"

namespace morvanto::test {
namespace {

// Checks what Decoder::decode fills in, field by field, against records.txt. loadRecordVectors
// splits each line on '|' into bytes, eip, base, cpu and the expected text. The first test decodes
// each case and compares the one-line rendering that describe builds, through describeOperand and
// registerName, with that text, then checks that the ModRM, displacement and immediate positions
// lie inside the decoded length. The second test decodes a few branches and far pointers at base
// 0x10000, eip 0x100 and formats them in both syntaxes through a symbol resolver.
std::string hex(std::uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// The number is masked to its low three bits, so only 0-7 index the tables. The 32- and 64-bit
// names are the 16-bit ones with a prefix: Gpr32 number 5 gives "e" + "bp" = "ebp".
std::string registerName(Register r) {
    static const char* const gpr8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
    static const char* const gpr16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
    static const char* const seg[8] = {"es", "cs", "ss", "ds", "fs", "gs", "seg6", "seg7"};
    const unsigned n = r.number & 7;
    switch (r.cls) {
    case RegisterClass::None: return "none";
    case RegisterClass::Gpr8: return gpr8[n];
    case RegisterClass::Gpr16: return gpr16[n];
    case RegisterClass::Gpr32: return std::string("e") + gpr16[n];
    case RegisterClass::Gpr64: return std::string("r") + gpr16[n];
    case RegisterClass::Segment: return seg[n];
    case RegisterClass::Control: return "cr" + std::to_string(n);
    case RegisterClass::Debug: return "dr" + std::to_string(n);
    case RegisterClass::X87: return "st" + std::to_string(n);
    case RegisterClass::Mmx: return "mm" + std::to_string(n);
    case RegisterClass::Xmm: return "xmm" + std::to_string(n);
    case RegisterClass::Ymm: return "ymm" + std::to_string(n);
    }
    // Reached only for a class value outside the cases above.
    return "?";
}

// Each operand kind gets its own bracketed form, so a wrong kind shows up as a different text and
// not only as different numbers.
std::string describeOperand(const Operand& op) {
    switch (op.kind) {
    case OperandKind::None: return "none";
    case OperandKind::Invalid: return "bad";
    case OperandKind::Register: return registerName(op.reg);
    case OperandKind::Memory: {
        const MemoryOperand& m = op.mem;
        // The address size is in bytes: 2 gives "mem16". The segment follows it, marked with "!"
        // when it comes from an override.
        std::string s = "mem" + std::to_string(m.addressSize * 8) + "(" +
                        registerName(Register{RegisterClass::Segment, m.segment}) + (m.segmentOverride ? "!" : "");
        if (m.stringForm) s += " string";
        if (m.base.cls != RegisterClass::None) s += " base=" + registerName(m.base);
        if (m.index.cls != RegisterClass::None) s += " index=" + registerName(m.index) + "*" + std::to_string(m.scale);
        // The displacement is shown as a hex value and a byte count, for example "disp=0x10/1".
        if (m.displacementSize != 0) s += " disp=" + hex(m.displacement) + "/" + std::to_string(m.displacementSize);
        return s + " size=" + std::to_string(m.size) + ")";
    }
    case OperandKind::Immediate:
        return "imm(" + hex(op.imm.value) + " size=" + std::to_string(op.imm.size) + " width=" +
               std::to_string(op.imm.width) + (op.imm.isSigned ? " signed" : "") + ")";
    case OperandKind::Branch:
        return "branch(disp=" + std::to_string(op.branch.displacement) + "/" + std::to_string(op.branch.size) +
               " width=" + std::to_string(op.branch.width) + " offset=" + hex(op.branch.targetOffset) +
               " target=" + hex(op.branch.target) + ")";
    case OperandKind::FarPointer:
        return "far(" + hex(op.far.segment) + ":" + hex(op.far.offset) + "/" + std::to_string(op.far.offsetSize) + ")";
    }
    return "?";
}

// The status comes first, then the length. A truncated record stops there, so its expected text
// holds only those two fields.
std::string describe(const Instruction& insn) {
    // Both tables are indexed by the enum's numeric value, so their order follows DecodeStatus and
    // FlowKind.
    static const char* const statuses[] = {"ok", "undefined", "truncated", "table-error"};
    static const char* const flows[] = {"", "jump", "jcc", "call", "ret", "iret", "int", "hlt", "loop"};
    std::string s = statuses[static_cast<int>(insn.status)];
    s += " len=" + std::to_string(insn.length);
    if (insn.status == DecodeStatus::Truncated) return s;
    s += " " + std::string(insn.intelName);
    // The first operand follows a space, the later ones a comma and a space.
    for (int i = 0; i < insn.operandCount; ++i) s += (i == 0 ? " " : ", ") + describeOperand(insn.operands[i]);
    if (insn.flow.kind != FlowKind::FallThrough) {
        s += " flow=" + std::string(flows[static_cast<int>(insn.flow.kind)]);
        if (insn.flow.far) s += ",far";
        if (insn.flow.indirect) s += ",indirect";
    }
    const Prefixes& p = insn.prefixes;
    if (p.count != 0) {
        s += " prefixes=" + std::to_string(p.count);
        // A segment of 0xFF is left out of the text.
        if (p.segment != 0xFF) s += " seg=" + registerName(Register{RegisterClass::Segment, p.segment});
        if (p.operandSize) s += " o32";
        if (p.addressSize) s += " a32";
        if (p.lock) s += " lock";
        if (p.repeat != 0) s += " rep=" + hex(p.repeat);
        if (p.branchHint != 0) s += " hint=" + hex(p.branchHint);
    }
    if (insn.vex != 0) s += " vex=" + std::to_string(insn.vex);
    if (insn.remarks != 0) s += " remarks=" + std::to_string(insn.remarks);
    // Offsets are byte positions from the start of the instruction; the test below checks them
    // against the length.
    if (insn.hasModrm) s += " modrm@" + std::to_string(insn.modrmOffset);
    if (insn.displacementSize != 0)
        s += " disp@" + std::to_string(insn.displacementOffset) + "/" + std::to_string(insn.displacementSize);
    for (int i = 0; i < 2; ++i)
        if (insn.immediateSize[i] != 0)
            s += " imm@" + std::to_string(insn.immediateOffset[i]) + "/" + std::to_string(insn.immediateSize[i]);
    return s;
}

// where is "records.txt:N", so a failure names its line in the file.
struct RecordVector {
    std::string where;
    std::vector<std::uint8_t> bytes;
    std::uint64_t eip = 0, base = 0;
    CpuMode cpu = CpuMode::X86;
    std::string expected;
};

// Trailing '\r' is also dropped, so files with CRLF endings parse the same. An all-blank line
// gives "", because both searches then return npos.
std::string trim(const std::string& s) {
    const auto a = s.find_first_not_of(" \t");
    const auto b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// A missing or unreadable file yields an empty vector, which the test stops on with ASSERT_FALSE.
std::vector<RecordVector> loadRecordVectors() {
    std::vector<RecordVector> out;
    const std::string path = std::string(MORVANTO_VECTOR_DIR) + "/records/records.txt";
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Blank lines and '#' comments are skipped, but the counter still advances, so where keeps
        // the file's own line number.
        if (trim(line).empty() || trim(line)[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream ss(line);
        for (std::string f; std::getline(ss, f, '|');) fields.push_back(trim(f));
        RecordVector v;
        v.where = "records.txt:" + std::to_string(number);
        // A line without exactly five fields is kept as a placeholder, not dropped, so the test
        // fails naming that line.
        if (fields.size() != 5) {
            v.expected = "malformed line";
            out.push_back(v);
            continue;
        }
        std::istringstream bytes(fields[0]);
        // Each whitespace-separated token is one byte in hex; std::stoul throws on a token with no
        // hex digits.
        for (std::string b; bytes >> b;) v.bytes.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
        v.eip = std::stoull(fields[1], nullptr, 16);
        v.base = std::stoull(fields[2], nullptr, 16);
        // Any cpu field other than "v30mz" selects X86.
        v.cpu = fields[3] == "v30mz" ? CpuMode::V30MZ : CpuMode::X86;
        v.expected = fields[4];
        out.push_back(v);
    }
    return out;
}

TEST(Record, FieldsMatchTheTable) {
    const std::vector<RecordVector> vectors = loadRecordVectors();
    ASSERT_FALSE(vectors.empty());
    for (const RecordVector& v : vectors) {
        ASSERT_NE(v.expected, "malformed line") << v.where;
        const Decoder decoder(v.cpu);
        // Value-initialized, so fields that decode leaves unset compare as zero.
        Instruction insn{};
        decoder.decode(v.base, v.eip, v.bytes.data(), v.bytes.size(), insn);
        EXPECT_EQ(describe(insn), v.expected) << v.where;
        // Every field the record places lies inside the instruction.
        if (insn.status != DecodeStatus::Truncated) {
            if (insn.hasModrm) {
                EXPECT_LT(insn.modrmOffset, insn.length) << v.where;
            }
            // This is checked even when the size is zero; offset 0 then passes trivially.
            EXPECT_LE(insn.displacementOffset + insn.displacementSize, insn.length) << v.where;
            for (int i = 0; i < 2; ++i)
                EXPECT_LE(insn.immediateOffset[i] + insn.immediateSize[i], insn.length) << v.where;
        }
    }
}

// The formatter names branch targets and far pointers through the resolver,
// and keeps the number where it gives nothing.
TEST(Record, SymbolResolverNamesTargets) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* intel;
        const char* att;
    };
    const Case cases[] = {
        {{0x74, 0x02}, "jz start", "jz start"},
        {{0xe8, 0x00, 0x01}, "call .+0x0100 (0x00010203)", "call .+0x0100 (0x00010203)"},
        {{0xea, 0x00, 0x10, 0x00, 0xf0}, "jmpf reset", "ljmp reset"},
        {{0x9a, 0x34, 0x12, 0x00, 0x20}, "callf 0x2000:1234", "lcall 0x2000:1234"},
    };
    // The resolver returns a name only for one exact query; nullptr keeps the number. jz 0x74 0x02
    // at eip 0x100 targets 0x102 + 2 = 0x104, linear 0x10000 + 0x104 = 0x10104, giving "start".
    // The far jump to F000:1000 has linear 0xF000 * 16 + 0x1000 = 0xF1000, giving "reset". The
    // call lands at 0x103 + 0x100 = 0x203 and the callf at 2000:1234; neither is named, so both
    // keep their numbers.
    const auto resolve = [](void*, const SymbolQuery& q) -> const char* {
        if (q.kind == OperandKind::Branch && q.linear == 0x10104 && q.offset == 0x104) return "start";
        if (q.kind == OperandKind::FarPointer && q.segment == 0xf000 && q.offset == 0x1000 && q.linear == 0xf1000)
            return "reset";
        return nullptr;
    };
    const Decoder decoder;
    for (const Case& c : cases) {
        Instruction insn{};
        decoder.decode(0x10000, 0x100, c.bytes.data(), c.bytes.size(), insn);
        // The same decoded instruction is formatted in both syntaxes, each with a fresh Formatter.
        for (Syntax syntax : {Syntax::Intel, Syntax::Att}) {
            Formatter f(syntax);
            f.setSymbolResolver(resolve, nullptr);
            char text[64];
            f.format(insn, text, sizeof text);
            EXPECT_STREQ(text, syntax == Syntax::Intel ? c.intel : c.att);
        }
    }
}

}  // namespace
}  // namespace morvanto::test
