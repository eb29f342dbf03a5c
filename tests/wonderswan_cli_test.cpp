// The WonderSwan options as a user runs them, against the synthetic ROMs of
// tests/roms: the footer report, CPU addresses in both directions, annotated
// lines in every layout, and the messages for what cannot be done.
#include <gtest/gtest.h>

#include "program_runner.h"

#include <string>
#include <vector>

#ifndef MORVANTO_TEST_ROM_DIR
#error "the WonderSwan tests need MORVANTO_TEST_ROM_DIR (tests/roms)"
#endif

namespace morvanto::test {
namespace {

// Builds the path of a synthetic ROM, e.g. rom("big") is "<MORVANTO_TEST_ROM_DIR>/big.ws".
std::string rom(const std::string& name) { return std::string(MORVANTO_TEST_ROM_DIR) + "/" + name + ".ws"; }

// Splits on '\n' without keeping the separators; a trailing newline adds no empty last line, but
// empty lines in the middle are kept. Example: "a\n\nb\n" gives {"a", "", "b"} and "" gives {}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // On the last unterminated line end is npos, so end - start is huge and substr takes the
        // rest of the text.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Compares whole lines, so an expected line that is only a prefix or a part of an output line does
// not match.
bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : lines(text))
        if (l == line) return true;
    return false;
}

// A listing run in a scratch directory; returns the listing ("" on failure).
struct Listing {
    ProcessResult run;
    std::string text;
};

// Adds "-o <scratch>/out.lst" to the arguments and runs the program in the scratch directory; if
// no listing file was written, text is "", and the caller must check run.status.
Listing list(const std::vector<std::string>& args) {
    ScratchDir dir;
    std::vector<std::string> all = args;
    all.push_back("-o");
    all.push_back((dir / "out.lst").string());
    Listing l;
    l.run = runMorvanto(dir.path(), all);
    l.text = readFile(dir / "out.lst").value_or("");
    return l;
}

// ------------------------------------------------------------- --info --

TEST(WonderSwanInfo, FieldsOfEachRom) {
    struct Case {
        const char* rom;
        std::vector<std::string> lines;  // each must appear as a whole line
        bool sizeWarning;
    };
    const Case cases[] = {
        {"ports",
         {"reset entry   E000:0010 = file offset 0x00010", "maintenance   0x80 boot splash skipped",
          "publisher id  0x01 Bandai", "colour        0x01 supported", "game id       0x23",
          "version       0x81 version 1, internal EEPROM write protection off",
          "ROM size      0x00 128 KiB (131072 bytes)", "save type     0x02 32 KiB SRAM", "flags         0x04",
          "orientation   horizontal", "bus width     16-bit", "wait state    none", "mapper        0x01 Bandai 2003"},
         false},
        {"badsum",
         {"reset entry   F000:0000 = file offset 0x00000",
          "maintenance   0x0F bits 0-3 set: the console refuses the cartridge", "publisher id  0xFF unknown",
          "colour        0x00 mono only", "ROM size      0x03 1 MiB (1048576 bytes); the file has 65536 bytes",
          "save type     0x10 128 B EEPROM", "orientation   vertical", "bus width     8-bit",
          "wait state    1 extra", "mapper        0x02 KARNAK", "checksum      stored 0x1234, computed 0x04A4: MISMATCH"},
         true},
        {"odd", {"file size     98304 bytes", "reset entry   E000:8000 = file offset 0x00000"}, true},
        {"big", {"reset entry   9000:311C = file offset 0x39311C", "ROM size      0x06 4 MiB (4194304 bytes)"}, false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        // Each ROM runs in its own scratch directory, so the output.txt check below sees only what
        // this run wrote.
        const ProcessResult r = runMorvanto(dir.path(), {rom(c.rom), "--info"});
        EXPECT_EQ(r.status, 0) << c.rom << r.err;
        for (const std::string& line : c.lines) EXPECT_TRUE(hasLine(r.out, line)) << c.rom << ": " << line << "\n" << r.out;
        // sizeWarning expects the word "disagrees" on standard error exactly for the ROMs whose
        // header size and file size differ, e.g. badsum, whose code 0x03 means 1 MiB while the
        // file has 65536 bytes.
        EXPECT_EQ(r.err.find("disagrees") != std::string::npos, c.sizeWarning) << c.rom << r.err;
        // A checksum either matches or says MISMATCH, on its own line.
        EXPECT_NE(r.out.find(std::string(c.rom) == "badsum" ? ": MISMATCH\n" : ": ok\n"), std::string::npos) << r.out;
        // Also checks that --info writes no listing to the default output file.
        EXPECT_FALSE(std::filesystem::exists(dir / "output.txt"));  // no listing
    }
}

TEST(WonderSwanInfo, JsonAloneOnStandardOutput) {
    ScratchDir dir;
    // "-o -" sends the report to standard output, which must then hold the JSON object alone.
    const ProcessResult r = runMorvanto(dir.path(), {rom("badsum"), "--info", "--json", "-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.front(), '{') << r.out;  // the banner went to standard error
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
    // The numbers are decimal forms of the text report: 4660 is the stored 0x1234, 1188 the
    // computed 0x04A4, and 1048576 the 1 MiB of code 3.
    for (const char* field : {"\"fileSize\": 65536", "\"address\": \"F000:0000\"", "\"fileOffset\": 0",
                              "\"publisher\": {\"code\": 255, \"name\": null}", "\"supported\": false",
                              "\"romSize\": {\"code\": 3, \"bytes\": 1048576, \"name\": \"1 MiB\", \"matchesFile\": false}",
                              "\"orientation\": \"vertical\"", "\"waitState\": \"1 extra\"",
                              "\"mapper\": {\"code\": 2, \"name\": \"KARNAK\"}",
                              "\"checksum\": {\"stored\": 4660, \"computed\": 1188, \"ok\": false}"})
        EXPECT_NE(r.out.find(field), std::string::npos) << field << "\n" << r.out;
}

// The first run writes the report to a file relative to the scratch directory; the second names
// the ROM itself as the output.
TEST(WonderSwanInfo, IntoAFileNeverOverTheRom) {
    ScratchDir dir;
    ProcessResult r = runMorvanto(dir.path(), {rom("big"), "--info", "-o", "info.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(hasLine(readFile(dir / "info.txt").value_or(""), "reset entry   9000:311C = file offset 0x39311C"));

    writeFile(dir / "copy.ws", readFile(rom("ports")).value_or(""));
    r = runMorvanto(dir.path(), {"copy.ws", "--info", "-o", "copy.ws"});
    EXPECT_EQ(r.status, 1);
    // 0x20000 is 131072 bytes, the 128 KiB size of ports; an unchanged size shows the failed run
    // did not truncate or overwrite the copy.
    EXPECT_EQ(std::filesystem::file_size(dir / "copy.ws"), 0x20000u);
}

// ------------------------------------------------ addresses and offsets --

// CPU address -> file offset (--at, --entry, --bank-regs) and the offset
// column in each form.
TEST(WonderSwanAddresses, FirstLineOfTheListing) {
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
        // Most cases compare the first line; the annotate cases use 1 to compare the second.
        std::size_t index = 0;  // of the line to compare
    };
    // The expected file offsets add the bank register above the linear address: 9000:311C is
    // linear 0x9311C, and C0=3 gives 0x39311C while C0=2 gives 0x29311C. In the same way, C2=0x39
    // with 2000:311C gives 0x390000 + 0x311C. The plain "--entry" case shows the default range
    // column, which counts from the start of the listed range.
    const Case cases[] = {
        {{rom("big"), "--at", "9000:311C", "--offsets", "file"}, "39311c mov dx, 0x00c0                           ba c0 00"},
        {{rom("big"), "--entry", "--offsets", "file"}, "39311c mov dx, 0x00c0                           ba c0 00"},
        {{rom("big"), "--entry", "--offsets", "cpu"}, "9000:311c mov dx, 0x00c0                           ba c0 00"},
        {{rom("big"), "--entry"}, "0000 mov dx, 0x00c0                           ba c0 00"},
        {{rom("big"), "--at", "9000:311c", "--bank-regs", "C0=3", "--offsets", "file"},
         "39311c mov dx, 0x00c0                           ba c0 00"},
        {{rom("big"), "--at", "9000:311C", "--bank-regs", "C0=2", "--offsets", "file", "-l", "2"},
         "29311c (invalid)                                ff ff"},
        // Window 0 with C2 = 39: 2000:311C is file offset 0x39311C.
        {{rom("big"), "--at", "2000:311C", "--bank-regs", "c2=0x39", "--offsets", "file"},
         "39311c mov dx, 0x00c0                           ba c0 00"},
        // The 96 KiB image starts at ROM offset 0x8000: E000:8000.
        {{rom("odd"), "--entry", "--offsets", "cpu"}, "e000:8000 in al, 0xb5                              e4 b5"},
        {{rom("odd"), "--at", "F000:0000", "--offsets", "file"}, "008000 (invalid)                                ff ff"},
        // --offsets with -s and --base/--eip: the segment from the base, the offset from eip.
        {{rom("ports"), "-s", "10", "--base", "0xe0000", "--eip", "0x10", "--offsets", "cpu"},
         "e000:0010 mov al, 0x08                             b0 08"},
        {{rom("ports"), "-s", "10", "--offsets", "file"}, "000010 mov al, 0x08                             b0 08"},
        {{rom("ports"), "-s", "10", "--offsets", "range"}, "000000 mov al, 0x08                             b0 08"},
        {{rom("ports"), "--entry", "--offsets", "cpu", "--no-hex"}, "e000:0010 mov al, 0x08"},
        {{rom("ports"), "--entry", "--no-lines", "--annotate", "-l", "4"},
         "out 0xb0, al                             e6 b0                 ; INT_VECTOR: hardware interrupts at vectors 0x08-0x0F",
         1},
        // The same with the console's instruction set: ff ff is FF /7, undefined there.
        {{rom("big"), "--at", "9000:311C", "--bank-regs", "C0=2", "--offsets", "file", "-l", "2", "--cpu", "v30mz"},
         "29311c (undefined)                              ff ff"},
        {{rom("ports"), "--entry", "--no-lines", "--annotate", "-l", "4", "--cpu", "v30mz"},
         "out 0xb0, al                             e6 b0                 ; INT_VECTOR: hardware interrupts at vectors 0x08-0x0F",
         1},
    };
    for (const Case& c : cases) {
        const Listing l = list(c.args);
        std::string what;
        // Joins the arguments into one string to label failures.
        for (const std::string& a : c.args) what += a + " ";
        // ASSERT ends the test at the first failing case, since a failed run leaves no listing to
        // split.
        ASSERT_EQ(l.run.status, 0) << what << l.run.err;
        const std::vector<std::string> got = lines(l.text);
        ASSERT_GT(got.size(), c.index) << what;
        EXPECT_EQ(got[c.index], c.firstLine) << what;
    }
}

// From offset 0x311C, the listing covers the 0x10000 - 0x311C bytes up to the end of segment
// 0x9000.
TEST(WonderSwanAddresses, AtRunsToTheEndOfItsSegment) {
    // 9000:311C: 0x10000 - 0x311C bytes; the last byte of a range starts no instruction.
    const Listing l = list({rom("big"), "--at", "9000:311C", "--offsets", "cpu", "--no-hex"});
    ASSERT_EQ(l.run.status, 0) << l.run.err;
    const std::vector<std::string> got = lines(l.text);
    // The expected last line ends in a blank, and that blank must match exactly.
    EXPECT_EQ(got.back(), "9000:fffd (invalid) ");
    // The footer's own address: the image ends at the top of the address space.
    const Listing footer = list({rom("ports"), "--at", "F000:FFF0", "--offsets", "file", "--no-hex"});
    EXPECT_EQ(lines(footer.text).front(), "01fff0 jmpf 0xe000:0010");
}

// ----------------------------------------------------------- annotate --

TEST(WonderSwanAnnotate, FooterFieldsInEachLayout) {
    struct Case {
        std::vector<std::string> extra;
        std::string line;
    };
    const Case cases[] = {
        {{}, "fffe dw 0x64cd                                cd 64                 ; footer: checksum stored 0x64CD, "
             "computed 0x64CD: ok"},
        {{"--att"}, "fffe .word 0x64cd                             cd 64                 ; footer: checksum stored "
                    "0x64CD, computed 0x64CD: ok"},
        {{"--no-hex"}, "fffe dw 0x64cd                                 ; footer: checksum stored 0x64CD, computed "
                       "0x64CD: ok"},
        {{"--no-lines", "--no-hex"}, "dw 0x64cd                                 ; footer: checksum stored 0x64CD, "
                                     "computed 0x64CD: ok"},
        {{"--offsets", "cpu", "--base", "0xf0000"}, "f000:fffe dw 0x64cd                                cd 64                 ; footer: "
                                "checksum stored 0x64CD, computed 0x64CD: ok"},
    };
    // The sample ROM lies outside the synthetic ROM directory and is reached by a path relative to
    // it.
    const std::string sample = std::string(MORVANTO_TEST_ROM_DIR) + "/../../examples/sample.ws";
    for (const Case& c : cases) {
        std::vector<std::string> args = {sample, "-b", "1", "--annotate"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Listing l = list(args);
        ASSERT_EQ(l.run.status, 0) << l.run.err;
        const std::vector<std::string> got = lines(l.text);
        // At least eleven lines are needed because the check below reads the eleventh line from
        // the end.
        ASSERT_GE(got.size(), 11u);
        // The last footer line is the checksum; each layout changes only the columns around the
        // same comment.
        EXPECT_EQ(got.back(), c.line);
        // Eleven footer lines, the reset jump first, the code before it ends at the footer.
        EXPECT_NE(got[got.size() - 11].find("footer: reset entry: F000:0000 = file offset 0x10000"), std::string::npos)
            << got[got.size() - 11];
    }
}

TEST(WonderSwanAnnotate, CodeBeforeTheFooterStopsThere) {
    // An instruction that would run into the footer is cut there.
    ScratchDir dir;
    // A 64 KiB image of 0x90 bytes, whose last 16 bytes are replaced by the footer below.
    std::string image(0x10000, '\x90');
    image[0xFFEF] = '\xB8';  // mov ax, imm16: two bytes of it would be footer
    // The length 16 is passed explicitly because the literal contains NUL bytes, at which a plain
    // C-string constructor would stop; the first byte is the far jump that the nojump error case
    // requires of a footer.
    const std::string footer("\xEA\x00\x00\x00\xF0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
    image.replace(0xFFF0, 16, footer);
    writeFile(dir / "cut.ws", image);
    // Starting at 0xFFE0, the range-relative offset 000f is 0xFFEF and 0010 is 0xFFF0, the start
    // of the footer.
    const ProcessResult r = runMorvanto(dir.path(), {"cut.ws", "-s", "ffe0", "--annotate", "-o", "cut.lst"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> got = lines(readFile(dir / "cut.lst").value_or(""));
    // There are 15 one-byte lines for 0xFFE0 to 0xFFEE, then 1 truncated line for the mov at
    // 0xFFEF, then the 11 annotated footer lines.
    ASSERT_EQ(got.size(), 15u + 1 + 11);
    EXPECT_EQ(got[15].substr(0, 17), "000f (truncated) ");
    EXPECT_EQ(got[16].substr(0, 10), "0010 jmpf ");
}

TEST(WonderSwanAnnotate, NothingChangesWithoutTheOptions) {
    const Listing plain = list({rom("ports"), "-s", "10", "-l", "4a"});
    // "--offsets range" is the default form, so the only thing that differs from the plain run is
    // --annotate.
    const Listing annotated = list({rom("ports"), "-s", "10", "-l", "4a", "--annotate", "--offsets", "range"});
    ASSERT_EQ(plain.run.status, 0);
    ASSERT_EQ(annotated.run.status, 0);
    const std::vector<std::string> a = lines(plain.text), b = lines(annotated.text);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The annotated line is the plain one, blanks, then "; " and a comment.
        ASSERT_EQ(b[i].substr(0, a[i].size()), a[i]) << i;
        const std::string rest = b[i].substr(a[i].size());
        if (!rest.empty()) {
            EXPECT_NE(rest.find("; "), std::string::npos) << b[i];
        }
        // The first non-blank character after the plain line must be where "; " starts, so only
        // blanks come before the comment; an empty rest gives npos on both sides.
        EXPECT_EQ(rest.find_first_not_of(' '), rest.empty() ? std::string::npos : rest.find("; ")) << b[i];
    }
    // The third line of standard output must agree in its first 28 characters for both runs.
    EXPECT_EQ(lines(plain.run.out)[2].substr(0, 28), lines(annotated.run.out)[2].substr(0, 28));
}

// -------------------------------------------------------------- errors --

TEST(WonderSwanErrors, ClearMessageAndStatusOne) {
    ScratchDir dir;
    // 15 bytes is one short of the 16-byte footer that the expected message refers to.
    writeFile(dir / "short.ws", std::string(15, '\xEA'));
    // 64 KiB of 0x90, so the reset entry's first byte is 0x90 instead of a far jump.
    writeFile(dir / "nojump.ws", std::string(0x10000, '\x90'));
    struct Case {
        std::vector<std::string> args;
        std::string message;  // on standard error
    };
    // Several cases show that when options conflict, the run fails before any ROM data is read,
    // even when the address would otherwise be valid.
    const Case cases[] = {
        {{"short.ws", "--info"}, "15 bytes: too short for a WonderSwan ROM footer"},
        {{"missing.ws", "--info"}, "\"missing.ws\": No such file or directory"},
        {{"nojump.ws", "--entry"}, "starts with 0x90, not a far jump"},
        {{rom("big"), "--at", "0000:0400"}, "--at 0000:0400: linear address 0x400 is internal RAM, not ROM"},
        {{rom("big"), "--at", "1000:0000"}, "is cartridge SRAM, not ROM"},
        {{rom("odd"), "--at", "E000:7FFF"}, "in the padding before the 98304-byte image"},
        {{rom("big"), "--at", "9000"}, "--at: \"9000\" is not a CPU address SEG:OFF"},
        {{rom("big"), "--at", "9000:311C", "-s", "10"}, "--at chooses the start: leave out -s and -b"},
        {{rom("big"), "--entry", "-b", "1"}, "--entry chooses the start: leave out -s and -b"},
        {{rom("big"), "--at", "9000:311C", "--base", "0"}, "--at sets --base and --eip: leave them out"},
        {{rom("big"), "--at", "9000:311C", "--entry"}, "--at and --entry both choose the start"},
        {{rom("big"), "--offsets", "linear"}, "--offsets: \"linear\" is not range, file or cpu"},
        {{rom("big"), "--bank-regs", "C4=1", "--entry"}, "--bank-regs: \"C4\" is not a bank register"},
        {{rom("big"), "--bank-regs", "C0=123", "--entry"}, "is not a hex byte"},
        {{rom("big"), "--json"}, "--json goes with --info"},
        {{rom("big"), "--html"}, "Option 'html' needs option 'trace'"},
        {{rom("big"), "--trace", "--html", "--json"}, "Option 'html' writes one output: leave out option 'json'"},
        {{rom("big"), "--trace", "--json", "--nasm"}, "Option 'json' writes one output: leave out option 'nasm'"},
    };
    for (const Case& c : cases) {
        // All cases share one scratch directory, where short.ws and nojump.ws are found by
        // relative paths and missing.ws is absent.
        const ProcessResult r = runMorvanto(dir.path(), c.args);
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
        // A failed run must not leave a default output file behind; because the directory is
        // shared, this check covers every case up to this one.
        EXPECT_FALSE(std::filesystem::exists(dir / "output.txt")) << what;
    }
}

}  // namespace
}  // namespace morvanto::test
