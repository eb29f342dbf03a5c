// NASM source of traced ROMs (--nasm --trace): rebuilt byte for byte by
// nasm in both CPU modes, and still after its labels are renamed by hand;
// segment numbers that move with their paragraphs; a
// synthetic ROM of two banks with a jump table, far pointers into a segment
// not aligned to 64 KiB, branches that wrap around their segment, an
// instruction across the bank boundary and label names NASM would misread.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "formatters/nasm_names.h"
#include "program_runner.h"

namespace {

using namespace morvanto::test;
using namespace std::string_literals;

const std::string sampleRom = std::string(MORVANTO_TEST_ROM_DIR) + "/../../examples/sample.ws";
const std::string sampleLabels = std::string(MORVANTO_SOURCE_DIR) + "/examples/sample.labels";

bool nasmInstalled() { return std::system("command -v nasm >/dev/null 2>&1") == 0; }

// Assembles `source` in `dir` with nasm; the bytes, or nothing when nasm fails.
std::optional<Bytes> assemble(const ScratchDir& dir, const std::string& source) {
    writeFile(dir / "edited.asm", source);
    const std::string command =
        "cd '" + dir.path().string() + "' && nasm -f bin -o edited.bin edited.asm 2>nasm.err";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return readFile(dir / "edited.bin");
}

bool wordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every whole-word use of each old name replaced, as sed -e 's/\bold\b/new/g' does.
std::string renamed(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
    for (const auto& [from, to] : names) {
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;) {
            const std::size_t end = at + from.size();
            const bool whole = (at == 0 || !wordCharacter(text[at - 1]) || !wordCharacter(from.front())) &&
                               (end == text.size() || !wordCharacter(text[end]));
            if (whole) {
                text.replace(at, from.size(), to);
                at += to.size();
            } else {
                at = end;
            }
        }
    }
    return text;
}

// Every generated label (sub_, loc_, data_ SEG_OFF) renamed to renamed_...
std::string generatedRenamed(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    const auto hex4 = [&](std::size_t at) {
        if (at + 4 > text.size()) return false;
        for (std::size_t k = at; k < at + 4; ++k)
            if (!std::isxdigit(static_cast<unsigned char>(text[k])) || std::islower(static_cast<unsigned char>(text[k])))
                return false;
        return true;
    };
    for (std::size_t at = 0; at < text.size();) {
        std::size_t prefix = 0;
        for (const char* p : {"sub_", "loc_", "data_"})
            if (text.compare(at, std::strlen(p), p) == 0) prefix = std::strlen(p);
        const std::size_t end = at + prefix + 9;
        if (prefix != 0 && (at == 0 || !wordCharacter(text[at - 1])) && hex4(at + prefix) &&
            text[at + prefix + 4] == '_' && hex4(at + prefix + 5) && (end == text.size() || !wordCharacter(text[end]))) {
            out += "renamed_";
            out.append(text, at, end - at);
            at = end;
        } else {
            out += text[at++];
        }
    }
    return out;
}

struct Traced {
    ProcessResult run;
    Bytes source;
};

Traced tracedSource(const ScratchDir& dir, const std::string& rom, std::vector<std::string> extra) {
    std::vector<std::string> args = {rom, "--nasm", "--trace", "--verify", "-o", "traced.asm"};
    args.insert(args.end(), extra.begin(), extra.end());
    Traced t;
    t.run = runMorvanto(dir.path(), args);
    t.source = readFile(dir / "traced.asm").value_or("");
    return t;
}

TEST(TracedNasm, SampleRomRebuildsInBothModesAndAfterRenaming) {
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    const Bytes rom = readFile(sampleRom).value_or("");
    ASSERT_EQ(rom.size(), 0x20000u);
    // The trace decodes as the V30MZ unless --cpu x86 is given.
    for (const std::vector<std::string>& mode : {std::vector<std::string>{"--cpu", "x86"}, std::vector<std::string>{}}) {
        ScratchDir dir;
        std::vector<std::string> extra = {"--labels", sampleLabels};
        extra.insert(extra.end(), mode.begin(), mode.end());
        const Traced t = tracedSource(dir, sampleRom, extra);
        ASSERT_EQ(t.run.status, 0) << t.run.err;
        EXPECT_NE(t.run.err.find("Verified: nasm rebuilds the 131072 bytes exactly."), std::string::npos) << t.run.err;
        EXPECT_NE(t.source.find(mode.empty() ? "\ncpu 186 " : "\ncpu 8086"), std::string::npos);

        // Names from the label file and the trace, pointer tables as labels,
        // the footer's reset jump to its label.
        // The code in the image's second bank (F000), the first one unused.
        for (const char* line : {"\nsection bank_00 vstart=0x0000\n    fill_until bank_00, 0x010000, 0xff ",
                                 "\nsection bank_01 follows=bank_00 align=1 vstart=0x0000\n",
                                 "\nstart:  ; reset entry\n",
                                 "    call sub_F000_01C0 ", "\njump_table:\n    dw loc_F000_0150 ",
                                 "\nfar_table:\n    dw loc_F000_0230, 0xf000 ", "    call 0x0000:ram_handler ",
                                 "\nram_handler equ 0x0400  ; 0000:0400\n", "    dw start, 0xf000 ",
                                 "    fill_until bank_01, 0xfff0, 0xff ", "    fill_until bank_01, 0x010000, 0xff\n",
                                 // Addresses the code uses as addresses, by their labels: the
                                 // table the jump reads through cs,
                                 "    jmp word [word cs:bx+jump_table]        ; 01010c jump_table\n",
                                 // the text moved with si, variables in RAM by their names.
                                 "    mov si, title  ", "    mov si, table  ", "    mov di, ram_0100  ",
                                 "    mov [es:ram_0200], bx  ", "\nram_0100 equ 0x0100  ; 0000:0100\n"}) {
            if (mode.empty() && std::string(line).find("loc_F000_0230") != std::string::npos) continue;
            EXPECT_NE(t.source.find(line), std::string::npos) << line << "\n" << t.source;
        }

        const std::string edited = renamed(t.source, {{"start", "boot"},
                                                      {"sub_F000_01C0", "print"},
                                                      {"loc_F000_0150", "case_0"},
                                                      {"jump_table", "cases"},
                                                      {"ram_handler", "handler_in_ram"}});
        ASSERT_NE(edited, t.source);
        ASSERT_EQ(edited.find("sub_F000_01C0"), std::string::npos);
        const std::optional<Bytes> rebuilt = assemble(dir, edited);
        ASSERT_TRUE(rebuilt.has_value()) << readFile(dir / "nasm.err").value_or("");
        EXPECT_TRUE(*rebuilt == rom) << "the renamed source builds other bytes";
    }
}

// Edits without recounting: the filler in front of the footer and of each
// bank's end is counted by NASM, so an instruction more or less in a routine
// keeps the footer at its place and the image at its size, and a bank that
// grows past its room stops NASM with the bank's name and the excess.
TEST(TracedNasm, FillersAbsorbEditsAndAnOverfullBankIsNamed) {
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    const Bytes rom = readFile(sampleRom).value_or("");
    ASSERT_EQ(rom.size(), 0x20000u);
    ScratchDir dir;
    const Traced t = tracedSource(dir, sampleRom, {"--labels", sampleLabels});
    ASSERT_EQ(t.run.status, 0) << t.run.err;
    const std::size_t entry = t.source.find("\nstart:");
    ASSERT_NE(entry, std::string::npos);
    const std::size_t afterEntry = t.source.find('\n', entry + 1) + 1;
    struct Edit {
        const char* what;
        std::string source;
    };
    std::string shorter = t.source;
    const std::size_t firstLine = shorter.find('\n', afterEntry);
    shorter.erase(afterEntry, firstLine + 1 - afterEntry);  // the routine's first instruction
    const Edit edits[] = {
        {"one instruction more", t.source.substr(0, afterEntry) + "    nop\n    nop\n" + t.source.substr(afterEntry)},
        {"one instruction less", shorter},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        const std::optional<Bytes> rebuilt = assemble(dir, edit.source);
        ASSERT_TRUE(rebuilt.has_value()) << readFile(dir / "nasm.err").value_or("");
        ASSERT_EQ(rebuilt->size(), rom.size());
        EXPECT_EQ(rebuilt->substr(0x1FFF0, 14), rom.substr(0x1FFF0, 14)) << "the footer moved";
        EXPECT_NE(*rebuilt, rom);
    }
    // Far more than the filler holds.
    const std::string overfull = t.source.substr(0, afterEntry) + "    times 0x10000 nop\n" + t.source.substr(afterEntry);
    EXPECT_FALSE(assemble(dir, overfull).has_value());
    const std::string messages = readFile(dir / "nasm.err").value_or("");
    EXPECT_NE(messages.find("error: bank_01 has outgrown its room by "), std::string::npos) << messages;
}

// Addresses in operands as labels, on a ROM shaped like a game: each way
// the code uses a number as an address, and numbers that only equal one.
TEST(TracedNasm, AddressesTheCodeUsesAreWrittenAsLabels) {
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    const fs::path sources = fs::path(MORVANTO_SOURCE_DIR) / "tests" / "roms" / "symbols";
    ScratchDir dir;
    const std::string build =
        "nasm -w-all -f bin -o '" + (dir / "game.ws").string() + "' '" + (sources / "game.asm").string() + "'";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    for (const char* cpu : {"x86", "v30mz"}) {
        SCOPED_TRACE(cpu);
        const Traced t = tracedSource(dir, "game.ws", {"--labels", (sources / "game.labels").string(), "--cpu", cpu});
        ASSERT_EQ(t.run.status, 0) << t.run.err;
        EXPECT_NE(t.run.err.find("Verified: nasm rebuilds the 131072 bytes exactly."), std::string::npos) << t.run.err;
        EXPECT_NE(t.run.err.find(" kept as a number: may be an address."), std::string::npos) << t.run.err;
        for (const char* line : {
                 "    mov word [es:0x0098], irq_vblank ",      // a handler stored into the vector table
                 "    mov si, text_F000_",                     // a text copied with movsb (ds only ever holds cs)
                 "    mov di, ram_0100 ",                      // its place in RAM
                 "\nram_0100 equ 0x0100  ; 0000:0100\n",
                 "    mov word [es:ram_0200], 0x0000 ",        // a number stored: stays a number
                 "    mov cx, 0x0100 ",                        // a count equal to an address
                 "    call word [word cs:bx+state_table] ",    // a table through cs
                 "    mov ax, [cs:data_F000_",                 // a constant through cs
                 "    mov al, [text_F000_009A+0x0001] ",       // the second letter: one label for the text
                 "    push strict word loc_F000_",             // a pushed return address
                 "\n; read by the code as data\ntext_F000_009A:\n",
             }) {
            EXPECT_NE(t.source.find(line), std::string::npos) << line << "\n" << t.source;
        }
    }
}

// Addresses that reach their use along the program's flow: into a callee,
// past a call that leaves ds alone or gives it back, into a branch target
// and a loop, into the entries of a jump table, the ds a callee leaves; and
// where the paths disagree about ds, or the value is a count, a number.
TEST(TracedNasm, AddressesFollowTheFlowThroughCallsBranchesAndTables) {
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    const fs::path sources = fs::path(MORVANTO_SOURCE_DIR) / "tests" / "roms" / "symbols";
    ScratchDir dir;
    const std::string build =
        "nasm -w-all -f bin -o '" + (dir / "flow.ws").string() + "' '" + (sources / "flow.asm").string() + "'";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    for (const char* cpu : {"x86", "v30mz"}) {
        SCOPED_TRACE(cpu);
        const Traced t = tracedSource(dir, "flow.ws", {"--cpu", cpu});
        ASSERT_EQ(t.run.status, 0) << t.run.err;
        EXPECT_NE(t.run.err.find("Verified: nasm rebuilds the 65536 bytes exactly."), std::string::npos) << t.run.err;
        for (const char* line : {
                 "    mov si, text_F000_0400 ",       // read by lodsb in the callee's loop, ds = cs
                 "    inc byte [ram_0120] ",          // the callee, with its caller's ds = 0
                 "    mov al, [ram_0122] ",           // after a call that pushes ds and pops it back
                 "    mov [ram_0124], al ",           // a branch's only path
                 "    mov [ram_0126], al ",           // where both paths agree
                 "    mov di, ram_0300 ",             // es:di of rep stosb in the callee
                 "    mov [ram_012E], al ",           // the entries of a table: the transfer's ds
                 "    inc byte [ram_0130] ",
                 "    mov al, [text_F000_040B] ",     // ds = cs, as the callee left it
                 "    mov cx, 0x0400 ",               // a count equal to an address: a number
                 "    mov al, [0x0128] ",             // ds is cs on one path, 0 on the other
                 "    add bx, strict word data_F000_0100 ",  // a table indexed by a byte doubled
                 "    add bx, 0x0400 ",               // added to a whole word: an offset, a number
                 "    mov si, text_F000_040B ",       // mul between: si is still the text's start
             }) {
            EXPECT_NE(t.source.find(line), std::string::npos) << line << "\n" << t.source;
        }
    }
}

// Addresses loaded into a register well before the use that shows them to
// be addresses: si before ds is set or kept through a stosw, a pointer
// several callers pass in ax that the callee pops into si, the immediates
// of two paths, es from the caller's path, a load with instructions that
// have no operands before its use; and the numbers passed the same way that
// are no addresses.
TEST(TracedNasm, AddressesReachTheirUseThroughPushesJoinsAndCallers) {
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    const fs::path sources = fs::path(MORVANTO_SOURCE_DIR) / "tests" / "roms" / "symbols";
    ScratchDir dir;
    const std::string build =
        "nasm -w-all -f bin -o '" + (dir / "regs.ws").string() + "' '" + (sources / "regs.asm").string() + "'";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    for (const char* cpu : {"x86", "v30mz"}) {
        SCOPED_TRACE(cpu);
        const Traced t = tracedSource(dir, "regs.ws", {"--cpu", cpu});
        ASSERT_EQ(t.run.status, 0) << t.run.err;
        EXPECT_NE(t.run.err.find("Verified: nasm rebuilds the 65536 bytes exactly."), std::string::npos) << t.run.err;
        for (const char* line : {
                 "    mov si, data_F000_0400 ",       // ds = cs set after si, before movsw
                 "    mov si, data_F000_0410 ",       // si kept through rep stosw
                 "    mov si, data_F000_0420 ",       // a product added (mul bx / add si, ax)
                 "    mov ax, data_F000_0450 ",       // passed in ax: push ax ... pop si / rep movsw
                 "    mov ax, data_F000_0470 ",       //   by each of the callers
                 "    mov ax, data_F000_0490 ",
                 "    mov ax, data_F000_04B0 ",
                 "    add ax, 0x0700 ",               // added to a whole word: a number
                 "    mov ax, 0x0400 ",               // a count passed the same way (pop cx)
                 "    mov ax, data_F000_04D0 ",       // push ax / push bx / pop cx / pop si
                 "    mov bx, 0x0500 ",               //   the count beside it
                 "    mov di, data_F000_04F0 ",       // the two paths of a branch
                 "    mov di, data_F000_04F4 ",
                 "    mov di, data_F000_04F8 ",       // es = cs on the caller's path only
                 "    mov ax, 0x0480 ",               // the callers disagree about ds
                 "    mov ax, 0x0490 ",
                 "    mov si, data_F000_04FC ",       // nop and cld between the load and cs lodsb
             }) {
            EXPECT_NE(t.source.find(line), std::string::npos) << line << "\n" << t.source;
        }
    }
}

// Addresses kept in the ROM's data: the words of a table indexed by a byte
// and of a single word, read through cs and used as addresses; a song's
// header word copied to RAM by movsw (after two movsb) and read back into
// si, and an immediate stored into that RAM word. A table sent to a port, a
// table with one word pointing at the footer, a RAM word read back as an
// index or through ds = RAM keep their numbers, marked where they may be
// addresses.
TEST(TracedNasm, WordsOfDataUsedAsAddressesArePointers) {
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    const fs::path sources = fs::path(MORVANTO_SOURCE_DIR) / "tests" / "roms" / "symbols";
    ScratchDir dir;
    const std::string build =
        "nasm -w-all -f bin -o '" + (dir / "pointers.ws").string() + "' '" + (sources / "pointers.asm").string() + "'";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    for (const char* cpu : {"x86", "v30mz"}) {
        SCOPED_TRACE(cpu);
        const Traced t = tracedSource(dir, "pointers.ws", {"--cpu", cpu});
        ASSERT_EQ(t.run.status, 0) << t.run.err;
        EXPECT_NE(t.run.err.find("Verified: nasm rebuilds the 65536 bytes exactly."), std::string::npos) << t.run.err;
        for (const char* line : {
                 "; table of 3 pointers, bound by what follows it: read as a word and used as an address at F000:",
                 "\ndata_F000_0300:\n    dw data_F000_0320 ",  // the table's words, each target labelled
                 "    dw data_F000_0330 ",
                 "    dw data_F000_0340 ",
                 "\ndata_F000_0320:\n",
                 "    dw data_F000_0356 ",                // a word read by itself, then lodsb through cs
                 "    db 0x16, 0x16 ",                    // the header's bytes ...
                 "    dw data_F000_0351 ",                // ... and its word, copied to RAM and read back
                 "    mov ax, data_F000_0350 ",           // stored into that RAM word
                 "    db 0x10, 0x03, 0x20, 0x03, 0x30, 0x03, 0x40, 0x03 ",  // sent to a port: numbers
                 "    db 0x20, 0x03, 0xf8, 0xff ",        // one word points at the footer: numbers
                 "    mov word [es:ram_0144], 0x0300 ",   // an index: a number
                 "    mov word [es:ram_0148], 0x0310 ",   // read back through ds = RAM: a number
             }) {
            EXPECT_NE(t.source.find(line), std::string::npos) << line << "\n" << t.source;
        }
        // Where a word of data or an immediate may be an address but keeps
        // its number, its line says so: the table with a word at the footer
        // (its other word points at a wave), the table indexed by a word (no
        // bound: its two words that point at waves), the index equal to the
        // table's label that the symbols add at their end. Numbers only sent
        // to a port or equal to no label stay silent.
        auto lineOf = [&](const std::string& start) {
            const std::size_t at = t.source.find(start);
            return at == std::string::npos ? std::string() : t.source.substr(at, t.source.find('\n', at) - at);
        };
        const std::string kept = "kept as a number: may be an address";
        for (const char* line :
             {"    db 0x20, 0x03, 0xf8, 0xff ", "    db 0x30, 0x03, 0x40, 0x03 ", "    mov word [es:ram_0144], 0x0300 "})
            EXPECT_NE(lineOf(line).find(kept), std::string::npos) << lineOf(line);
        for (const char* line : {"    db 0x10, 0x03, 0x20, 0x03, 0x30, 0x03, 0x40, 0x03 ",
                                 "    mov word [es:ram_0148], 0x0310 ", "    dw data_F000_0320 "}) {
            EXPECT_NE(lineOf(line), "") << line;
            EXPECT_EQ(lineOf(line).find(kept), std::string::npos) << lineOf(line);
        }
        EXPECT_NE(t.run.err.find(" 4 kept as a number: may be an address."), std::string::npos) << t.run.err;
    }
}

// A sound driver's command streams (songs.asm), where which song bytes are
// words is only known by running the commands: the instrument word after
// command 0x80 (read by cs lodsw, used by rep cs movsw) and the word after
// 0x82 (where the song goes on) are pointers, found by running channel A's
// commands from the place stored into its RAM word and from the places
// each run stores back; the instrument's first two words, copied to RAM and
// read back through cs (the first plus a place the run set to 0), are
// pointers. The count after 0x81 (equal to an address), the instrument's
// last two words, the instrument word of a channel whose place nothing
// known is stored into, and the one after more commands than a run steps
// through stay numbers.
TEST(TracedNasm, CommandStreamsRunToTheirPointers) {
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    const fs::path sources = fs::path(MORVANTO_SOURCE_DIR) / "tests" / "roms" / "symbols";
    ScratchDir dir;
    const std::string build =
        "nasm -w-all -f bin -o '" + (dir / "songs.ws").string() + "' '" + (sources / "songs.asm").string() + "'";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    for (const char* cpu : {"x86", "v30mz"}) {
        SCOPED_TRACE(cpu);
        const Traced t = tracedSource(dir, "songs.ws", {"--cpu", cpu});
        ASSERT_EQ(t.run.status, 0) << t.run.err;
        EXPECT_NE(t.run.err.find("Verified: nasm rebuilds the 65536 bytes exactly."), std::string::npos) << t.run.err;
        for (const char* line : {
                 "; pointed to by the word at F000:0419\ndata_F000_0400:\n"
                 "    dw data_F000_0330 ",                          // the instrument, its first two words
                 "\n    dw data_F000_0334 ",
                 "\n    db 0x03, 0x00, 0x30, 0x03, 0x30, 0x03, 0x34, 0x03 ",  // its last two: numbers (and instrB)
                 "\ndata_F000_0418:\n    db 0x80 ",                 // song A: the command ...
                 "\n    dw data_F000_0400 ",                        // ... and its word
                 "\n    db 0x11, 0x04, 0x81, 0x30, 0x03, 0x12, 0x04, 0x82 ",  // the count: a number
                 "\n    dw data_F000_0425 ",                        // where the song goes on
                 "\ndata_F000_0425:\n    db 0x13, 0x04, 0xff, 0x80, 0x08, 0x04, 0x11, 0x04 ",  // song B: a number
                 "\n    times 600 db 0x83 ",                        // song C ...
                 "\n    db 0x80, 0x10, 0x04, 0x11, 0x04 ",          // ... past the budget: a number
             }) {
            EXPECT_NE(t.source.find(line), std::string::npos) << line << "\n" << t.source;
        }
        EXPECT_EQ(t.source.find("dw data_F000_0408"), std::string::npos);
        EXPECT_EQ(t.source.find("dw data_F000_0410"), std::string::npos);
    }
}

// Segments addressed as numbers, as compiled C addresses them: the footer's
// reset jump, a far call and a data segment loaded into ds and read through
// are each written as the paragraph of the label they point at (seg_SSSS),
// the offsets against it; a segment nothing reads through and a paragraph's
// linear address are kept as numbers that may be segments; a count equal to
// a paragraph stays a plain number. A handler passed in dx:cx to a far
// routine that stores the two as a far pointer keeps both numbers as ones
// that may be an address (the segment as one that may be a segment); passed
// to one that writes cx before the store, they are plain numbers. Bytes taken out in front of the table
// and the routine (which a fixed segment cannot follow: its offset would go
// below 0) move both halves of their pointers.
TEST(TracedNasm, SegmentNumbersMoveWithTheirParagraphs) {
    ASSERT_TRUE(nasmInstalled()) << "the test ROM is built with nasm";
    const fs::path sources = fs::path(MORVANTO_SOURCE_DIR) / "tests" / "roms" / "symbols";
    ScratchDir dir;
    const std::string build =
        "nasm -w-all -f bin -o '" + (dir / "farseg.ws").string() + "' '" + (sources / "farseg.asm").string() + "'";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    for (const char* cpu : {"x86", "v30mz"}) {
        SCOPED_TRACE(cpu);
        const Traced t = tracedSource(dir, "farseg.ws", {"--cpu", cpu});
        ASSERT_EQ(t.run.status, 0) << t.run.err;
        EXPECT_NE(t.run.err.find("Verified: nasm rebuilds the 65536 bytes exactly."), std::string::npos) << t.run.err;
        for (const char* line : {
                 "seg_F010 equ 0xf000 + ((loc_F010_0000 - $$ + 0x0000 - 0x0000) >> 4)",
                 "seg_F023 equ 0xf000 + ((data_F023_0002 - $$ + 0x0000 - 0x0002) >> 4)",
                 "seg_F030 equ 0xf000 + ((sub_F030_0004 - $$ + 0x0000 - 0x0004) >> 4)",
                 "    mov ax, seg_F023 ",
                 "    mov al, [data_F023_0002-((seg_F023-0xf000)<<4)] ",
                 "    call seg_F030:sub_F030_0004-((seg_F030-0xf000)<<4) ",
                 "    dw loc_F010_0000-((seg_F010-0xf000)<<4), seg_F010 ",
                 "    mov ax, 0xf001                          ; 011c kept as a number: may be an address (a segment)",
                 "    mov ax, 0xf002                          ; 0129 kept as a number: may be an address (a segment)",
                 "    mov cx, 0xf050                          ; 0132\n",
                 "    mov dx, 0x0002                          ; 013e kept as a number: may be an address\n",
                 "    mov cx, 0xf00f                          ; 0141 kept as a number: may be an address (a segment)\n",
                 "    mov dx, 0x0004                          ; 014b\n",
                 "    mov cx, 0xf046                          ; 014e\n",
             }) {
            EXPECT_NE(t.source.find(line), std::string::npos) << line << "\n" << t.source;
        }
        // 19 bytes of the filler in front of the table taken out.
        const std::string fill = "    times 215 db 0xff ";
        const std::size_t at = t.source.find(fill);
        ASSERT_NE(at, std::string::npos) << t.source;
        std::string edited = t.source;
        edited.replace(at, fill.size(), "    times 196 db 0xff ");
        const std::optional<Bytes> bytes = assemble(dir, edited);
        ASSERT_TRUE(bytes) << readFile(dir / "nasm.err").value_or("");
        ASSERT_EQ(bytes->size(), 0x10000u);
        const auto word = [&](std::size_t k) {
            return static_cast<std::uint32_t>(static_cast<std::uint8_t>((*bytes)[k]) |
                                              static_cast<std::uint8_t>((*bytes)[k + 1]) << 8);
        };
        // mov ax, SEG at 010B; mov al, [OFF] at 0110; call far OFF:SEG at 0117.
        const std::uint32_t table = word(0x10C) * 16 + word(0x111);
        const std::uint32_t routine = word(0x11A) * 16 + word(0x118);
        EXPECT_EQ(table, 0xF0000u + 0x232 - 19);
        EXPECT_EQ(routine, 0xF0000u + 0x304 - 19);
        EXPECT_NE(word(0x11A), 0xF030u);
        EXPECT_EQ(static_cast<std::uint8_t>((*bytes)[0x304 - 19]), 0x26);  // es: mov byte [es:...], 0x55
    }
}

// The traced listing writes the same labels in both syntaxes (the bytes
// column keeps the numbers); the plain listing keeps its numbers.
TEST(TracedNasm, TheTracedListingWritesTheSameLabels) {
    ASSERT_TRUE(nasmInstalled()) << "the test ROM is built with nasm";
    const fs::path sources = fs::path(MORVANTO_SOURCE_DIR) / "tests" / "roms" / "symbols";
    ScratchDir dir;
    const std::string build =
        "nasm -w-all -f bin -o '" + (dir / "game.ws").string() + "' '" + (sources / "game.asm").string() + "'";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;
    struct Case {
        std::vector<std::string> options;
        std::vector<const char*> lines;
    };
    const std::vector<Case> cases = {
        {{}, {"; ram_0100 = 0000:0100 (outside the ROM)\n",
              "01000d mov word ptr es:0x0098, irq_vblank       26 c7 06 98 00 5c 00\n",
              "010021 mov si, text_F000_009A                   be 9a 00\n",
              "010024 mov di, ram_0100                         bf 00 01\n",
              "01002c mov cx, 0x0100                           b9 00 01\n",
              "01002f mov word ptr es:ram_0200, 0x0000         26 c7 06 00 02 00 00\n",
              "01003d push loc_F000_0037                       68 37 00\n",
              "01004b call word ptr cs:[bx+state_table]        2e ff 97 90 00        ; state_table\n",
              "010056 mov al, byte ptr ds:text_F000_009A+0x0001 a0 9b 00\n",
              "\n; read by the code as data\ntext_F000_009A:\n"}},
        {{"--att"}, {"# ram_0100 = 0000:0100 (outside the ROM)\n",
                     "01000d movw $irq_vblank, %es:0x0098             26 c7 06 98 00 5c 00\n",
                     "010021 movw $text_F000_009A, %si                be 9a 00\n",
                     "01002c movw $0x0100, %cx                        b9 00 01\n",
                     "01004b call %cs:state_table(%bx,1)              2e ff 97 90 00        # state_table\n",
                     "010056 movb %ds:text_F000_009A+0x0001, %al      a0 9b 00\n"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"game.ws", "--trace", "--labels", (sources / "game.labels").string(),
                                         "--offsets", "file", "-o", "game.lst"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = runMorvanto(dir.path(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Symbols: "), std::string::npos) << r.err;
        const Bytes listing = readFile(dir / "game.lst").value_or("");
        for (const char* line : c.lines) EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
    }
    const ProcessResult plain = runMorvanto(dir.path(), {"game.ws", "-s", "10000", "-o", "plain.lst"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Bytes listing = readFile(dir / "plain.lst").value_or("");
    EXPECT_NE(listing.find("mov si, 0x009a "), std::string::npos) << listing.substr(0, 2000);
    EXPECT_EQ(listing.find("text_F000"), std::string::npos);
}

// 96 KiB: the image is padded to 128 KiB at its start, so file offset 0
// is ROM offset 0x8000 (E000:8000 or E800:0000) and the second bank starts
// at file offset 0x8000 (F000:0000).
Bytes twoBankRom() {
    Bytes rom(0x18000, '\xFF');
    auto at = [&](std::uint16_t segment, std::uint16_t offset, const std::string& bytes) {
        const std::uint32_t file = ((((std::uint32_t{segment} << 4) + offset) & 0x1FFFF)) - 0x8000;
        rom.replace(file, bytes.size(), bytes);
    };
    at(0xF000, 0x0010,
       "\x9A\x10\x00\x00\xE8"    // call 0xe800:0x0010   a segment not aligned to 64 KiB
       "\xEA\x20\x80\x00\xE0"s); // jmp 0xe000:0x8020
    at(0xE800, 0x0010, "\xCB"s);  // retf
    at(0xE000, 0x8020,
       "\x31\xDB"                 // xor bx, bx
       "\x2E\xFF\xA7\x40\x80"s);  // jmp [cs:bx+0x8040]
    at(0xE000, 0x8040, "\x50\x80\x60\x80"s);  // ptr16: E000:8050, E000:8060
    at(0xE000, 0x8050, "\xEB\xFE"s);          // jmp short $
    at(0xE000, 0x8060, "\xEA\xE0\xFF\x00\xF0"s);  // jmp 0xf000:0xffe0
    at(0xF000, 0xFFE0, "\xE9\x2D\x00"s);      // jmp near F000:0010, wrapping around the segment
    at(0xF000, 0xFFE3, "\xEB\x2B"s);          // jmp short F000:0010, wrapping too
    // ptr32: E800:0070, E800:7FFE (an instruction across the bank boundary), E800:8001 (after it)
    at(0xF000, 0x0200, "\x70\x00\x00\xE8\xFE\x7F\x00\xE8\x01\x80\x00\xE8"s);
    at(0xE800, 0x0070, "\xCB"s);               // retf
    at(0xE800, 0x7FFE, "\xB8\x34\x12\xCB"s);   // mov ax, 0x1234 (bytes 7FFE-8000); retf
    at(0xF000, 0x0300, "LAST\\"s);             // text ending in a backslash
    at(0xF000, 0xFFF0, "\xEA\x10\x00\x00\xF0\x00\x01\x00\x01\x00\x01\x00\x04\x01\x00\x00"s);
    return rom;
}

const char* twoBankLabels =
    "F000:0010 start\n"
    "F000:FFE3 code\n"
    "E000:8040..E000:8043 ptr16 jump_table\n"
    "F000:0200..F000:020B ptr32 far_table\n"
    "F000:0300..F000:0304 text last\n"
    "E000:8050 ax            ; a register's name\n"
    "E000:8060 byte\n"
    "E800:0070 .far_ret      ; NASM's local-label form\n";

TEST(TracedNasm, TwoBanksWithPointerTablesRebuildAndRename) {
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    const Bytes rom = twoBankRom();
    for (const char* cpu : {"x86", "v30mz"}) {
        ScratchDir dir;
        writeFile(dir / "rom.ws", rom);
        writeFile(dir / "rom.lbl", twoBankLabels);
        const Traced t = tracedSource(dir, "rom.ws", {"--labels", "rom.lbl", "--cpu", cpu});
        ASSERT_EQ(t.run.status, 0) << t.run.err;
        EXPECT_NE(t.run.err.find("Verified: nasm rebuilds the 98304 bytes exactly."), std::string::npos) << t.run.err;

        for (const char* line : {
                 "\nsection bank_00 vstart=0x8000\n",
                 // The section of the first bank runs to the end of the instruction across the boundary.
                 "    fill_until bank_00, 0x8001, 0xff\n\nsection bank_01 follows=bank_00 align=1 vstart=0x0001\n",
                 "    call 0xe800:sub_E800_0010-0x8000 ",      // E800:0010 is ROM offset 0x8010
                 "    jmp 0xe000:loc_E000_8020 ",
                 "\njump_table:\n    dw $ax ", "    dw $byte ",
                 "    jmp near start+0x00010000 ",             // the target wraps to F000:0010
                 "    jmp short start+0x00010000 ",
                 "\nfar_table:\n    dw ..@.far_ret-0x8000, 0xe800 ",
                 "    dw loc_E800_7FFE-0x8000, 0xe800 ",
                 "    dw loc_E800_8001+0x8000, 0xe800 ",       // the second bank's section starts there: 0x0001
                 "\n$ax:  ; a register's name\n    jmp short $ax ",
                 "    db \"LAST\\\"  ",
                 "    dw start, 0xf000 ",
             }) {
            EXPECT_NE(t.source.find(line), std::string::npos) << line << "\n" << t.source;
        }

        const std::string edited = renamed(t.source, {{"start", "entry"},
                                                      {"sub_E800_0010", "far_helper"},
                                                      {"$ax", "spin"},
                                                      {"..@.far_ret", "far_return"},
                                                      {"loc_E800_8001", "after_the_boundary"}});
        const std::optional<Bytes> rebuilt = assemble(dir, edited);
        ASSERT_TRUE(rebuilt.has_value()) << readFile(dir / "nasm.err").value_or("") << edited;
        EXPECT_TRUE(*rebuilt == rom) << "the renamed source builds other bytes";
    }
}

// The ROMs written in assembly for the trace's tests (bank switches, far
// calls, edges of segments and banks): rebuilt from their traced source in
// both modes, and again with every generated label renamed.
TEST(TracedNasm, AssembledRomsRebuildWithGeneratedLabelsRenamed) {
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    const fs::path sources = fs::path(MORVANTO_SOURCE_DIR) / "tests" / "roms" / "traced";
    std::vector<fs::path> roms;
    for (const auto& entry : fs::directory_iterator(sources))
        if (entry.path().extension() == ".asm") roms.push_back(entry.path());
    ASSERT_FALSE(roms.empty());
    for (const fs::path& source : roms) {
        SCOPED_TRACE(source.filename().string());
        ScratchDir dir;
        const std::string build = "nasm -w-all -f bin -o '" + (dir / "rom.ws").string() + "' '" + source.string() + "'";
        ASSERT_EQ(std::system(build.c_str()), 0) << build;
        const Bytes rom = readFile(dir / "rom.ws").value_or("");
        fs::path labels = source;
        labels.replace_extension(".labels");
        for (const char* cpu : {"x86", "v30mz"}) {
            SCOPED_TRACE(cpu);
            const Traced t = tracedSource(dir, "rom.ws", {"--labels", labels.string(), "--cpu", cpu});
            ASSERT_EQ(t.run.status, 0) << t.run.err;
            EXPECT_NE(t.run.err.find("Verified: nasm rebuilds the " + std::to_string(rom.size()) + " bytes exactly."),
                      std::string::npos)
                << t.run.err;
            const std::string edited = generatedRenamed(t.source);
            ASSERT_NE(edited, t.source);
            const std::optional<Bytes> rebuilt = assemble(dir, edited);
            ASSERT_TRUE(rebuilt.has_value()) << readFile(dir / "nasm.err").value_or("");
            EXPECT_TRUE(*rebuilt == rom) << "the renamed source builds other bytes";
        }
    }
}

// Images a power of two minus a few bytes: the first bank of the ROM starts
// in the padding in front of the file, and a branch, a table entry and the
// reset jump all name the image's first byte.
TEST(TracedNasm, ImagesPaddedByLessThanAnInstructionRebuild) {
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    for (const std::uint32_t size : {31u, 0x1000u - 8, 0xFFFFu, 0x20000u - 15}) {
        SCOPED_TRACE(size);
        Bytes rom(size, '\xFF');
        // 0: nop; 1: jz 0; 3: jmp short $; 5: a ptr16 entry naming 0.
        const std::uint32_t linear = 0x100000 - size;  // where the power-on mapping shows file offset 0
        const auto segment = static_cast<std::uint16_t>((linear >> 4) & 0xF000);
        const auto offset = static_cast<std::uint16_t>(linear & 0xFFFF);
        rom.replace(0, 7, "\x90\x74\xFD\xEB\xFE"s + static_cast<char>(offset & 0xFF) + static_cast<char>(offset >> 8));
        rom.replace(size - 16, 5,
                    "\xEA"s + static_cast<char>(offset & 0xFF) + static_cast<char>(offset >> 8) +
                        static_cast<char>(segment & 0xFF) + static_cast<char>(segment >> 8));
        ScratchDir dir;
        writeFile(dir / "rom.ws", rom);
        char table[64];
        std::snprintf(table, sizeof table, "%04X:%04X ptr16\n", segment, static_cast<unsigned>(offset + 5));
        writeFile(dir / "rom.lbl", table);
        const Traced t = tracedSource(dir, "rom.ws", {"--labels", "rom.lbl"});
        ASSERT_EQ(t.run.status, 0) << t.run.err;
        EXPECT_NE(t.run.err.find("Verified: nasm rebuilds the " + std::to_string(size) + " bytes exactly."),
                  std::string::npos)
            << t.run.err;
    }
}

// Every name the label file accepts that NASM reads as something else (a
// prefix, a macro of its own or of the source, its uninitialized value)
// assembles as a label: called, jumped to, in a pointer table and defined,
// with a comment that ends in the character NASM continues lines with.
TEST(TracedNasm, EveryAcceptedNameAssembles) {
    ASSERT_TRUE(nasmInstalled()) << "the round trips need nasm on PATH (Debian package nasm)";
    const std::vector<std::string> names = {
        "?", "incbin", "align", "alignb", "struc", "istruc", "at", "iend", "endstruc", "float", "static",
        "required", "o16", "o32", "a16", "a32", "lock", "rep", "repe", "repz", "repne", "repnz", "xacquire",
        "xrelease", "bnd", "nobnd", "wait", "segr6", "a32o32", "es_a32o32", "ptr", "dup", "a$b",
        "?x", "@x", ".dot", "AX", "__x", std::string(128, 'n'),
    };
    Bytes rom(0x10000, '\xFF');
    std::string labels = "F000:0000 start\nF000:2000..F000:" ;
    char end[8];
    std::snprintf(end, sizeof end, "%04X", static_cast<unsigned>(0x2000 + 2 * names.size() - 1));
    labels += std::string(end) + " ptr16 table\n";
    std::string code;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const auto target = static_cast<std::uint16_t>(0x1000 + 4 * k);
        // call near target (from F000:0000 + 3k)
        const auto from = static_cast<std::uint16_t>(3 * k + 3);
        const auto rel = static_cast<std::uint16_t>(target - from);
        code += "\xE8"s + static_cast<char>(rel & 0xFF) + static_cast<char>(rel >> 8);
        rom.replace(target, 4, "\x90\x74\xFD\xC3"s);  // nop; jz target; ret
        rom[0x2000 + 2 * k] = static_cast<char>(target & 0xFF);
        rom[0x2000 + 2 * k + 1] = static_cast<char>(target >> 8);
        char address[16];
        std::snprintf(address, sizeof address, "F000:%04X ", target);
        labels += address + names[k] + " ; ends in a backslash\\\n";
    }
    code += "\xF4\xEB\xFD"s;  // hlt; jmp short hlt
    rom.replace(0, code.size(), code);
    rom.replace(0xFFF0, 5, "\xEA\x00\x00\x00\xF0"s);
    for (const char* cpu : {"x86", "v30mz"}) {
        SCOPED_TRACE(cpu);
        ScratchDir dir;
        writeFile(dir / "rom.ws", rom);
        writeFile(dir / "rom.lbl", labels);
        const Traced t = tracedSource(dir, "rom.ws", {"--labels", "rom.lbl", "--cpu", cpu});
        ASSERT_EQ(t.run.status, 0) << t.run.err;
        EXPECT_NE(t.run.err.find("Verified: nasm rebuilds the 65536 bytes exactly."), std::string::npos) << t.run.err;
        for (const char* line : {"\n$lock:  ; ends in a backslash.\n", "    call $a32o32 ", "    dw $? ", "    jz short $wait "})
            EXPECT_NE(t.source.find(line), std::string::npos) << line;
    }
}

TEST(TracedNasm, LabelNamesNasmWouldMisreadAreEscaped) {
    using morvanto::nasm::labelName;
    const std::pair<const char*, const char*> cases[] = {
        {"sub_F000_0123", "sub_F000_0123"}, {"print", "print"}, {"loop", "loop"}, {"lodsb", "lodsb"},
        {"AX", "$AX"},     {"byte", "$byte"},   {"st0", "$st0"},   {"xmm15", "$xmm15"},
        {"r8d", "$r8d"},   {"times", "$times"}, {"__LINE__", "$__LINE__"},
        {"seg", "$seg"},   {".local", "..@.local"}, {"r8x", "r8x"}, {"cr", "cr"},
        {"LOCK", "$LOCK"}, {"incbin", "$incbin"}, {"a32o32", "$a32o32"}, {"?", "$?"}, {"segr6", "$segr6"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(labelName(name), expected) << name;
}

// The traced source on standard output or a pipe, which cannot be written
// over: in x86 mode a pass that writes nothing finds the cpu line's level
// before the source streams. The same bytes as the file's source whatever
// level the code reaches and wherever it reaches it.
TEST(TracedNasm, OnAPipeIsTheSameAsInAFile) {
    // 64 KiB at F000: from the reset jump's target on, 20 000 times the
    // filler instructions (1.3 MB of source and more, beyond the writer's
    // buffer), `other` inserted `at` bytes in, then jmp $.
    const auto image = [](const std::string& filler, const std::string& other, std::size_t at) {
        Bytes code;
        for (int i = 0; i < 20000; ++i) code += filler;
        code.insert(at, other);
        code += "\xEB\xFE"s;
        Bytes rom(0x10000, '\xFF');
        rom.replace(0, code.size(), code);
        rom.replace(rom.size() - 16, 5, "\xEA\x00\x00\x00\xF0"s);
        return rom;
    };
    const std::string o32IncNop = "\x66\x40\x90"s;  // 386
    struct PipeCase {
        const char* what;
        Bytes rom;
        const char* cpu;
        const char* level;  // the cpu line
    };
    const PipeCase cases[] = {
        {"386 throughout, cpuid near the end", image(o32IncNop, "\x0F\xA2"s, 3 * 19900), "x86", "cpu 586 "},
        {"the highest level (pshufb) in the middle", image(o32IncNop, "\x66\x0F\x38\x00\xC1"s, 3 * 10000), "x86",
         "cpu neha"},
        {"8086 only", image("\x40\x90"s, "", 0), "x86", "cpu 8086"},
        {"nothing but the reset jump's target", image("", "", 0), "x86", "cpu 8086"},
        {"V30MZ", image("\x40\x90"s, "\x60"s, 2 * 15000), "v30mz", "cpu 186 "},
    };
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        writeFile(dir / "rom.ws", c.rom);
        const ProcessResult r =
            runMorvanto(dir.path(), {"rom.ws", "--trace", "--nasm", "--cpu", c.cpu, "-o", "file.asm"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes file = readFile(dir / "file.asm").value_or("");
        EXPECT_NE(file.find("\n"s + c.level), std::string::npos) << file.substr(0, 400);
        const std::string command = "cd '" + dir.path().string() + "' && '" + MORVANTO_EXECUTABLE +
                                    "' rom.ws --trace --nasm --cpu " + c.cpu + " -o - 2>/dev/null | cat > piped.asm";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const Bytes piped = readFile(dir / "piped.asm").value_or("");
        EXPECT_EQ(piped.size(), file.size());
        EXPECT_TRUE(piped == file) << piped.substr(0, 400);
    }
}

}  // namespace
