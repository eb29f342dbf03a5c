// The trace: which bytes become code, the labels it names, where paths end,
// the other decode of a jump into an instruction, and the label-file ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/label_file.h"
#include "analysis/trace.h"

namespace {

using namespace morvanto::analysis;

// A small image seen at F000:0000 and again at 4000:0000 (a second window
// onto the same bytes); nothing else is ROM.
class TestMapping final : public RomMapping {
public:
    explicit TestMapping(std::uint32_t size) : size_(size) {}
    std::optional<Place> locate(std::uint32_t linear) const override {
        for (std::uint32_t base : {0xF0000u, 0x40000u})
            if (linear >= base && linear - base < size_) return Place{linear - base, size_ - (linear - base)};
        return std::nullopt;
    }
    CpuAddress cpuAddress(std::uint32_t file) const override {
        return {0xF000, static_cast<std::uint16_t>(file)};
    }

private:
    std::uint32_t size_;
};

struct Traced {
    std::vector<std::uint8_t> rom;
    TestMapping mapping;
    std::vector<LabelEntry> entries;
    TraceResult result;
    std::optional<std::string> error;

    // Bytes at offsets (the rest 0xFF), traced from F000:0000 with a label file's text.
    Traced(std::uint32_t size, std::initializer_list<std::pair<std::uint32_t, std::vector<std::uint8_t>>> code,
           const std::string& labels = "")
        : rom(size, 0xFF), mapping(size) {
        for (const auto& [at, bytes] : code)
            for (std::size_t k = 0; k < bytes.size(); ++k) rom[at + k] = bytes[k];
        if (auto e = parseLabelText("t.lbl", labels, entries)) ADD_FAILURE() << *e;
        TraceInput input;
        input.rom = rom.data();
        input.romSize = rom.size();
        input.mapping = &mapping;
        input.entries = {CpuAddress{0xF000, 0}};
        input.labelEntries = &entries;
        error = trace(input, result);
    }
    bool start(std::uint32_t file) const { return (result.flags[file] & CodeMask) == CodeStart; }
    bool code(std::uint32_t file) const { return result.isCode(file); }
    std::string name(std::uint32_t file) const {
        const Label* label = result.labelAtFile(file);
        return label ? label->name : "";
    }
};

TEST(Trace, FollowsBranchesCallsAndEndsPathsWhereTheCpuCannotBeFollowed) {
    const Traced t(0x100, {
        {0x00, {0xE8, 0x1D, 0x00}},              // call 0x0020
        {0x03, {0x74, 0x0B}},                    // jz 0x0010
        {0x05, {0x9A, 0x30, 0x00, 0x00, 0x40}},  // call far 4000:0030 (this ROM again)
        {0x0A, {0x9A, 0x00, 0x04, 0x00, 0x00}},  // call far 0000:0400 (RAM)
        {0x0F, {0xF4}},                          // hlt
        {0x10, {0xFF, 0xE0}},                    // jmp ax
        {0x20, {0xE8, 0xFD, 0xFF}},              // call 0x0020 (itself)
        {0x23, {0xEB, 0xFE}},                    // jmp 0x0023 (itself)
        {0x30, {0xCB}},                          // retf
        {0x40, {0xCF}},                          // iret, never reached
    });
    ASSERT_FALSE(t.error);
    for (std::uint32_t at : {0x00u, 0x03u, 0x05u, 0x0Au, 0x0Fu, 0x10u, 0x20u, 0x23u, 0x30u}) EXPECT_TRUE(t.start(at)) << at;
    // After hlt, an indirect jump, a jump and a far return: data.
    for (std::uint32_t at : {0x12u, 0x25u, 0x31u, 0x40u}) EXPECT_FALSE(t.code(at)) << at;
    EXPECT_EQ(t.result.instructionCount, 9u);
    EXPECT_EQ(t.name(0x20), "sub_F000_0020");
    EXPECT_EQ(t.name(0x10), "loc_F000_0010");
    EXPECT_EQ(t.name(0x23), "loc_F000_0023");  // jmp $
    EXPECT_EQ(t.name(0x03), "");  // the path after a call goes on without a label
    EXPECT_EQ(t.name(0x30), "sub_4000_0030");  // named as it was reached
    const Label* sub = t.result.labelAtFile(0x20);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub->callers.size(), 2u);
    EXPECT_EQ(sub->callers[0], (CpuAddress{0xF000, 0x00}));
    EXPECT_EQ(sub->callers[1], (CpuAddress{0xF000, 0x20}));
    const Label* ram = t.result.labelAtLinear(0x400, t.mapping);
    ASSERT_NE(ram, nullptr);
    EXPECT_FALSE(ram->inRom);
    EXPECT_EQ(ram->name, "sub_0000_0400");
    EXPECT_TRUE(t.result.suspects.empty());
}

TEST(Trace, AJumpIntoAnInstructionKeepsBothDecodesAndTheirTargets) {
    const Traced t(0x100, {
        {0x00, {0x74, 0x01}},        // jz 0x0003
        {0x02, {0xB8, 0xEB, 0x10}},  // mov ax, 0x10eb; from 0x0003: jmp 0x0015
        {0x05, {0xC3}},              // ret
        {0x15, {0xF4}},              // hlt
    });
    ASSERT_FALSE(t.error);
    EXPECT_TRUE(t.start(0x02));
    EXPECT_EQ(t.result.flags[0x03] & CodeMask, CodeBody);
    ASSERT_EQ(t.result.alternates.size(), 1u);
    EXPECT_EQ(t.result.alternates[0].fileOffset, 0x03u);
    EXPECT_EQ(t.result.alternates[0].length, 2u);
    EXPECT_EQ(t.name(0x03), "loc_F000_0003");
    EXPECT_TRUE(t.start(0x15));  // the other decode's target is followed
    EXPECT_EQ(t.name(0x15), "loc_F000_0015");
}

TEST(Trace, UndefinedEncodingsAndCutInstructionsMakeThePathSuspect) {
    const Traced undefined(0x100, {{0x00, {0x90, 0x0F, 0x04, 0x90}}});
    EXPECT_TRUE(undefined.start(0x01));
    EXPECT_TRUE(undefined.result.flags[0x01] & Undefined);
    EXPECT_FALSE(undefined.code(0x03));
    ASSERT_EQ(undefined.result.suspects.size(), 1u);
    EXPECT_EQ(undefined.result.suspects[0].at, (CpuAddress{0xF000, 0x01}));
    EXPECT_TRUE(undefined.result.labelAtFile(0)->suspect);

    // mov ax, imm16 with one byte of the immediate left in the image.
    const Traced cut(0x04, {{0x00, {0x90, 0x90, 0xB8, 0x12}}});
    EXPECT_TRUE(cut.start(0x01));
    EXPECT_FALSE(cut.code(0x02));
    ASSERT_EQ(cut.result.suspects.size(), 1u);
}

// 16-byte pieces of the address space and where they lie in a 0x80-byte
// image: 3000:0000 and 3000:0010 follow each other in the file, 2000:0000 and
// 2000:0010 do not; 2000:FFF0 is the top of segment 2000.
class PiecesMapping final : public RomMapping {
public:
    std::optional<Place> locate(std::uint32_t linear) const override {
        static constexpr std::uint32_t pieces[][2] = {
            {0x20000, 0x00}, {0x20010, 0x40}, {0x30000, 0x10}, {0x30010, 0x20}, {0x2FFF0, 0x50}};
        for (const auto& [base, file] : pieces)
            if (linear >= base && linear - base < 16) return Place{file + (linear - base), 16 - (linear - base)};
        return std::nullopt;
    }
    CpuAddress cpuAddress(std::uint32_t file) const override { return {0x2000, static_cast<std::uint16_t>(file)}; }
};

TEST(Trace, InstructionsAtWindowAndSegmentEdges) {
    const struct {
        const char* what;
        CpuAddress entry;
        std::uint32_t at;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint32_t> starts;
        const char* suspect;  // the reason, or nullptr
    } cases[] = {
        {"window edge, the image goes on", {0x3000, 0x000E}, 0x1E, {0xB8, 0x34, 0x12, 0xC3}, {0x1E, 0x21}, nullptr},
        {"window edge into another bank", {0x2000, 0x000E}, 0x0E, {0xB8, 0x34}, {},
         "an instruction crosses the edge of a ROM window into another bank"},
        {"fall-through into another bank", {0x2000, 0x000F}, 0x0F, {0x90}, {0x0F, 0x40}, nullptr},
        {"end of the segment", {0x2000, 0xFFFE}, 0x5E, {0xB8, 0x34}, {},
         "an instruction crosses the end of its segment (the offset would wrap to 0000)"},
        {"offset FFFF to 0000", {0x2000, 0xFFFF}, 0x5F, {0x90}, {0x00, 0x5F}, nullptr},
        {"out of the ROM", {0x3000, 0x001F}, 0x2F, {0x90}, {0x2F}, "runs out of the ROM"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> rom(0x80, 0xC3);  // ret wherever a path lands
        for (std::size_t k = 0; k < c.bytes.size(); ++k) rom[c.at + k] = c.bytes[k];
        const PiecesMapping mapping;
        TraceInput input;
        input.rom = rom.data();
        input.romSize = rom.size();
        input.mapping = &mapping;
        input.entries = {c.entry};
        TraceResult result;
        ASSERT_FALSE(trace(input, result)) << c.what;
        std::vector<std::uint32_t> starts;
        for (std::uint32_t f = 0; f < rom.size(); ++f)
            if ((result.flags[f] & CodeMask) == CodeStart) starts.push_back(f);
        EXPECT_EQ(starts, c.starts) << c.what;
        if (c.suspect == nullptr) {
            EXPECT_TRUE(result.suspects.empty()) << c.what;
        } else {
            ASSERT_EQ(result.suspects.size(), 1u) << c.what;
            EXPECT_STREQ(result.suspects[0].reason, c.suspect) << c.what;
            EXPECT_EQ(result.suspects[0].start, c.entry) << c.what;
        }
    }
}

// Code at F000:0000 (file 0x80); window 2000:0000-000F shows the 16 bytes
// at bank * 0x10, bank = what port C2 holds (0 unless the code writes it).
class BankMapping final : public RomMapping {
public:
    std::optional<Place> locate(std::uint32_t linear) const override { return locateSwitched(linear, {}); }
    std::optional<Place> locateSwitched(std::uint32_t linear, const BankWrites& writes) const override {
        if (linear >= 0xF0000 && linear < 0xF0080) return Place{0x80 + (linear - 0xF0000), 0xF0080 - linear};
        if (linear < 0x20000 || linear >= 0x20010) return std::nullopt;
        std::uint32_t bank = 0;
        for (int k = 0; k < writes.count; ++k)
            if (writes.port[k] == 0xC2) bank = writes.value[k] & 7;
        return Place{bank * 0x10 + (linear - 0x20000), 0x20010 - linear};
    }
    CpuAddress cpuAddress(std::uint32_t file) const override {
        return file >= 0x80 ? CpuAddress{0xF000, static_cast<std::uint16_t>(file - 0x80)}
                            : CpuAddress{0x2000, static_cast<std::uint16_t>(file & 15)};
    }
    bool isBankPort(std::uint16_t port) const override { return port == 0xC2; }
};

TEST(Trace, FarCallsFollowTheBankTheCodeJustWrote) {
    const std::vector<std::uint8_t> callf = {0x9A, 0x00, 0x00, 0x00, 0x20, 0xC3};  // call 2000:0000; ret
    const struct {
        const char* what;
        std::vector<std::uint8_t> code;  // then call 2000:0000; ret
        std::uint32_t bank;
        std::vector<std::uint8_t> after = {};
    } cases[] = {
        {"mov al, 3; out 0xc2, al", {0xB0, 0x03, 0xE6, 0xC2}, 3},
        {"mov ax, 0x0703; out 0xc2, ax (c3 is no bank port here)", {0xB8, 0x03, 0x07, 0xE7, 0xC2}, 3},
        {"mov dx, 0xc2; mov al, 6; out dx, al", {0xBA, 0xC2, 0x00, 0xB0, 0x06, 0xEE}, 6},
        {"the write holds over a near call and a branch",  // the call reaches the ret after the code
         {0xB0, 0x03, 0xE6, 0xC2, 0xE8, 0x08, 0x00, 0x74, 0x00}, 3, {0xC3}},
        {"mov al, 3; inc al: not known", {0xB0, 0x03, 0xFE, 0xC0, 0xE6, 0xC2}, 0},
        {"in al, 0xb5: not known", {0xE4, 0xB5, 0xE6, 0xC2}, 0},
        {"out dx, al with dx unknown forgets the banks", {0xB0, 0x03, 0xE6, 0xC2, 0xEE}, 0},
        {"mov al, 3; out 0xc1, al: no bank port", {0xB0, 0x03, 0xE6, 0xC1}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> rom(0x100, 0xFF);
        for (std::uint32_t bank = 0; bank < 8; ++bank) rom[bank * 0x10] = 0xCB;  // retf
        std::vector<std::uint8_t> code = c.code;
        code.insert(code.end(), callf.begin(), callf.end());
        const auto callAt = static_cast<std::uint32_t>(0x80 + c.code.size());
        code.insert(code.end(), c.after.begin(), c.after.end());
        std::copy(code.begin(), code.end(), rom.begin() + 0x80);
        const BankMapping mapping;
        TraceInput input;
        input.rom = rom.data();
        input.romSize = rom.size();
        input.mapping = &mapping;
        input.entries = {CpuAddress{0xF000, 0}};
        TraceResult result;
        ASSERT_FALSE(trace(input, result)) << c.what;
        for (std::uint32_t bank = 0; bank < 8; ++bank)
            EXPECT_EQ(result.isCode(bank * 0x10), bank == c.bank) << c.what << ", bank " << bank;
        const Label* label = result.labelAtFile(c.bank * 0x10);
        ASSERT_NE(label, nullptr) << c.what;
        ASSERT_EQ(label->callers.size(), 1u) << c.what;
        EXPECT_EQ(result.labelOfTarget(callAt, 0x20000, mapping), label) << c.what;
    }
}

TEST(Trace, LabelFileRangesDeclareDataFollowTablesAndForceCode) {
    const Traced t(0x100,
                   {
                       {0x00, {0x2E, 0xFF, 0x26, 0x40, 0x00}},  // jmp word ptr cs:[0x0040]
                       {0x10, {0xC3}},                          // ret
                       {0x14, {0xEB, 0x0A}},                    // jmp 0x0020: runs into declared data
                       {0x20, {0x90}},
                       {0x40, {0x10, 0x00, 0x14, 0x00}},        // ptr16: 0x0010, 0x0014
                       {0x44, {0x50, 0x00, 0x00, 0xF0}},        // ptr32: F000:0050
                       {0x50, {0xCB}},                          // retf
                       {0x60, {0x90, 0xC3, 0x90, 0xC3}},        // a code range never reached: two pieces
                   },
                   "F000:0040..F000:0043 ptr16 table\n"
                   "F000:0044 ptr32\n"
                   "F000:0020..F000:002F bytes\n"
                   "F000:0060..F000:0063 code\n"
                   "F000:0010 first_handler\n");
    ASSERT_FALSE(t.error) << *t.error;
    EXPECT_TRUE(t.start(0x10));
    EXPECT_TRUE(t.start(0x14));
    EXPECT_TRUE(t.start(0x50));
    EXPECT_FALSE(t.code(0x20));
    EXPECT_FALSE(t.code(0x40));
    EXPECT_EQ(t.name(0x10), "first_handler");
    EXPECT_EQ(t.name(0x40), "table");
    EXPECT_EQ(t.name(0x44), "data_F000_0044");
    EXPECT_EQ(t.name(0x20), "loc_F000_0020");
    ASSERT_EQ(t.result.suspects.size(), 1u);
    EXPECT_STREQ(t.result.suspects[0].reason, "runs into data declared by a label file");
    for (std::uint32_t at = 0x60; at < 0x64; ++at) EXPECT_TRUE(t.code(at)) << at;
}

TEST(Trace, EntriesOfATableReadByACallAreSubroutinesCalledFromThere) {
    const Traced t(0x100,
                   {
                       {0x00, {0x2E, 0xFF, 0x97, 0x40, 0x00}},  // call word ptr cs:[bx+0x0040]
                       {0x05, {0xC3}},
                       {0x10, {0xC3}},
                       {0x20, {0xC3}},
                       {0x40, {0x10, 0x00, 0x20, 0x00, 0x10, 0x00}},  // 0x0010 twice
                   },
                   "F000:0040..F000:0045 ptr16\n");
    ASSERT_FALSE(t.error) << *t.error;
    for (std::uint32_t at : {0x10u, 0x20u}) {
        EXPECT_EQ(t.name(at), "sub_F000_00" + std::to_string(at / 16) + "0");
        const Label* label = t.result.labelAtFile(at);
        ASSERT_NE(label, nullptr);
        ASSERT_EQ(label->callers.size(), 1u) << at;
        EXPECT_EQ(label->callers[0], (CpuAddress{0xF000, 0x00}));
    }
}

// Many calls through tables: each entry lists the calls that read its
// table, kept once per table (not once per entry and call), merged with the
// direct calls and the other tables of a place that has them.
TEST(Trace, CallersOfTableEntriesAreKeptOncePerTable) {
    std::vector<std::uint8_t> calls;
    for (int k = 0; k < 40; ++k) calls.insert(calls.end(), {0x2E, 0xFF, 0x97, 0x00, 0x02});  // call [cs:bx+0x0200]
    calls.insert(calls.end(), {0x2E, 0xFF, 0x97, 0x00, 0x03});  // call [cs:bx+0x0300]
    calls.insert(calls.end(), {0xE8, 0x00, 0x00});               // call near 0x0180 (set below)
    calls.push_back(0xC3);
    std::vector<std::uint8_t> table;
    for (int k = 0; k < 64; ++k) table.insert(table.end(), {static_cast<std::uint8_t>(0x80 + k), 0x01});  // 0x0180+k
    const std::uint32_t direct = 41 * 5;  // the near call: to 0x0180
    const auto rel = static_cast<std::uint16_t>(0x0180 - (direct + 3));
    calls[direct + 1] = static_cast<std::uint8_t>(rel & 0xFF);
    calls[direct + 2] = static_cast<std::uint8_t>(rel >> 8);
    const Traced t(0x400,
                   {
                       {0x000, calls},
                       {0x180, std::vector<std::uint8_t>(64, 0xC3)},
                       {0x200, table},
                       {0x300, {0x81, 0x01}},  // a second table: 0x0181
                   },
                   "F000:0200..F000:027F ptr16\nF000:0300..F000:0301 ptr16\n");
    ASSERT_FALSE(t.error) << *t.error;
    const Label* shared = t.result.labelAtFile(0x182);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->kind, LabelKind::Sub);
    ASSERT_EQ(shared->callers.size(), 40u);
    EXPECT_EQ(shared->callers.front(), (CpuAddress{0xF000, 0x0000}));
    EXPECT_EQ(shared->callers.back(), (CpuAddress{0xF000, 39 * 5}));
    const Label* withDirect = t.result.labelAtFile(0x180);  // the table's, and the near call
    ASSERT_NE(withDirect, nullptr);
    EXPECT_EQ(withDirect->callers.size(), 41u);
    EXPECT_EQ(withDirect->callers.back(), (CpuAddress{0xF000, static_cast<std::uint16_t>(direct)}));
    const Label* twoTables = t.result.labelAtFile(0x181);
    ASSERT_NE(twoTables, nullptr);
    EXPECT_EQ(twoTables->callers.size(), 41u);
    EXPECT_EQ(twoTables->callers.back(), (CpuAddress{0xF000, 40 * 5}));
    std::vector<CpuAddress> merged(twoTables->callers.begin(), twoTables->callers.end());
    ASSERT_EQ(merged.size(), 41u);
    EXPECT_TRUE(std::is_sorted(merged.begin(), merged.end(), callerBefore));
    EXPECT_EQ(std::adjacent_find(merged.begin(), merged.end()), merged.end());
    EXPECT_EQ(merged[40], (CpuAddress{0xF000, 40 * 5}));
    // The table's 40 calls once, the second table's, and the near call: the
    // merged lists are read from those.
    EXPECT_LE(t.result.callers.size(), 40u + 1 + 1);
}

// Places that several tables reach keep the callers of each table once,
// not once per place: 8 tables of 32 entries naming the same 32 places,
// each table read by 16 calls, give 128 records, not 32 * 128.
TEST(Trace, CallersOfPlacesInSeveralTablesAreMergedWhenRead) {
    std::vector<std::uint8_t> calls;
    for (int table = 0; table < 8; ++table)
        for (int k = 0; k < 16; ++k)
            calls.insert(calls.end(), {0x2E, 0xFF, 0x97, static_cast<std::uint8_t>((0x300 + table * 0x40) & 0xFF),
                                       static_cast<std::uint8_t>((0x300 + table * 0x40) >> 8)});
    calls.push_back(0xC3);
    std::vector<std::uint8_t> tables;
    for (int table = 0; table < 8; ++table)
        for (int k = 0; k < 32; ++k) tables.insert(tables.end(), {static_cast<std::uint8_t>(0x80 + k), 0x05});
    std::string labels;
    for (int table = 0; table < 8; ++table) {
        char line[64];
        std::snprintf(line, sizeof line, "F000:%04X..F000:%04X ptr16\n", 0x300 + table * 0x40, 0x33F + table * 0x40);
        labels += line;
    }
    const Traced t(0x800, {{0x000, calls}, {0x300, tables}, {0x580, std::vector<std::uint8_t>(32, 0xC3)}}, labels);
    ASSERT_FALSE(t.error) << *t.error;
    for (std::uint32_t at = 0x580; at < 0x5A0; ++at) {
        const Label* label = t.result.labelAtFile(at);
        ASSERT_NE(label, nullptr) << at;
        ASSERT_EQ(label->callers.size(), 128u) << at;
        std::vector<CpuAddress> all(label->callers.begin(), label->callers.end());
        ASSERT_EQ(all.size(), 128u);
        EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), callerBefore));
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
        EXPECT_EQ(all.front(), (CpuAddress{0xF000, 0}));
        EXPECT_EQ(label->callers.back(), (CpuAddress{0xF000, 127 * 5}));
        EXPECT_EQ(label->callers[127], (CpuAddress{0xF000, 127 * 5}));
    }
    EXPECT_LE(t.result.callers.size(), 128u);
}

// cmp bx, 1 / ja / shl bx, 1 / jmp [cs:bx+0x0020]: a table of two entries
// the trace finds, lists and follows, saying how.
TEST(Trace, ATableBehindAnIndirectJumpIsFoundBoundedListedAndFollowed) {
    const std::vector<std::uint8_t> dispatch = {0x83, 0xFB, 0x01, 0x77, 0x07, 0xD1, 0xE3, 0x2E, 0xFF, 0xA7, 0x20, 0x00};
    const Traced t(0x100, {{0x00, dispatch}, {0x0C, {0xC3}}, {0x20, {0x30, 0x00, 0x34, 0x00}}, {0x30, {0xC3}},
                           {0x34, {0xC3}}});
    ASSERT_FALSE(t.error) << *t.error;
    EXPECT_TRUE(t.start(0x30));
    EXPECT_TRUE(t.start(0x34));
    ASSERT_EQ(t.result.ranges.size(), 1u);
    const DeclaredRange& table = t.result.ranges[0];
    EXPECT_TRUE(table.found);
    EXPECT_EQ(table.first, 0x20u);
    EXPECT_EQ(table.last, 0x23u);
    EXPECT_EQ(table.kind, RangeKind::Ptr16);
    EXPECT_EQ(table.how, "jump table used at F000:0007: 2 entries, bound by cmp bx, 0x1 / ja");
    ASSERT_NE(t.result.labelAtFile(0x34), nullptr);
    EXPECT_EQ(t.result.labelAtFile(0x34)->how, "entry 1 of the table at F000:0020, used at F000:0007");
    EXPECT_EQ(t.result.labelAtFile(0x20)->how, table.how);
    // A plain branch target says nothing.
    EXPECT_EQ(t.result.labelAtFile(0x0C)->how, "");
}

// What is not taken for a table: an index never bounded nor scaled (a
// pointer), a table read through ds (whose value the trace does not know),
// a frame read through bp; and a notcode byte ends a table before the entry
// that points there.
TEST(Trace, IndirectTransfersThatShowNoTableAndNotcodeEntries) {
    const struct {
        std::vector<std::uint8_t> code;
        const char* labels;
        std::uint32_t tableBytes;  // of the table found, 0: none
    } cases[] = {
        {{0x2E, 0xFF, 0xA7, 0x20, 0x00}, "", 0},                                         // jmp [cs:bx+0x20]
        {{0x83, 0xFB, 0x01, 0x77, 0x06, 0xD1, 0xE3, 0xFF, 0xA7, 0x20, 0x00}, "", 0},     // jmp [bx+0x20]
        {{0x83, 0xFE, 0x01, 0x77, 0x06, 0xD1, 0xE6, 0x2E, 0xFF, 0xA2, 0x20, 0x00}, "", 0},  // jmp [cs:bp+si+0x20]
        {{0x83, 0xFB, 0x01, 0x77, 0x07, 0xD1, 0xE3, 0x2E, 0xFF, 0xA7, 0x20, 0x00}, "", 4},
        {{0x83, 0xFB, 0x01, 0x77, 0x07, 0xD1, 0xE3, 0x2E, 0xFF, 0xA7, 0x20, 0x00}, "F000:0034 notcode\n", 2},
    };
    for (const auto& c : cases) {
        const Traced t(0x100, {{0x00, c.code}, {0x20, {0x30, 0x00, 0x34, 0x00}}, {0x30, {0xC3}}, {0x34, {0xC3}}},
                       c.labels);
        ASSERT_FALSE(t.error) << *t.error;
        SCOPED_TRACE(c.code.size());
        if (c.tableBytes == 0) {
            EXPECT_TRUE(t.result.ranges.empty());
            EXPECT_FALSE(t.code(0x30));
            continue;
        }
        ASSERT_EQ(t.result.ranges.size(), 1u);
        EXPECT_EQ(t.result.ranges[0].last - t.result.ranges[0].first + 1, c.tableBytes);
        EXPECT_TRUE(t.start(0x30));
        EXPECT_EQ(t.code(0x34), c.tableBytes == 4);
    }
}

TEST(Trace, NotcodeBytesEndAPath) {
    const Traced t(0x100, {{0x00, {0xEB, 0x0E}}, {0x10, {0x90, 0x90, 0xC3}}}, "F000:0011..F000:0012 notcode\n");
    ASSERT_FALSE(t.error) << *t.error;
    EXPECT_TRUE(t.start(0x10));
    EXPECT_FALSE(t.code(0x11));
    EXPECT_FALSE(t.code(0x12));
    EXPECT_TRUE(t.result.ranges.empty());  // nothing is declared: the bytes are listed as any others
    ASSERT_EQ(t.result.suspects.size(), 1u);
    EXPECT_STREQ(t.result.suspects[0].reason, "runs into bytes a label file marks notcode");
}

TEST(Trace, RangesOutsideTheRomOrOverlappingAreErrors) {
    const struct {
        const char* labels;
        const char* error;
    } cases[] = {
        {"F000:0000 start\n0000:0400..0000:0401 words\n", "t.lbl:2: 0000:0400 is not in the ROM"},
        {"F000:00F0..F000:010F bytes\n", "t.lbl:1: the range F000:00F0..F000:010F does not lie in one piece of the ROM"},
        {"F000:0010..F000:001F bytes\nF000:0018..F000:0019 words\n",
         "t.lbl:2: the range overlaps the one at t.lbl:1"},
        {"F000:0010 a\n4000:0010 b\n",
         "t.lbl:2: 4000:0010 is the same ROM byte as F000:0010, already named 'a' (t.lbl:1)"},
    };
    for (const auto& c : cases) {
        const Traced t(0x100, {{0x00, {0xC3}}}, c.labels);
        ASSERT_TRUE(t.error.has_value()) << c.labels;
        EXPECT_EQ(*t.error, c.error);
    }
}

}  // namespace
