// The traced run as a user meets it: label-file errors stop it before any
// file is written, and a saved label file, edited and read back, renames
// labels and changes nothing else.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"

namespace {

using namespace morvanto::test;
using namespace std::string_literals;

// 64 KiB: a call, a loop and data; the footer jumps to F000:0000.
Bytes smallRom() {
    Bytes rom(0x10000, '\xFF');
    const std::string code =
        "\xE8\x0D\x00"  // 0000 call 0x0010
        "\xEB\xFE"s;    // 0003 jmp 0x0003
    rom.replace(0, code.size(), code);
    const std::string sub =
        "\xB9\x03\x00"  // 0010 mov cx, 3
        "\xE2\xFE"      // 0013 loop 0x0013
        "\xC3"s;        // 0015 ret
    rom.replace(0x10, sub.size(), sub);
    rom.replace(0x20, 6, "HELLO\0", 6);
    rom.replace(0xFFF0, 5, "\xEA\x00\x00\x00\xF0", 5);
    return rom;
}

// Runs of blanks as one: a longer name moves the byte column.
std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    return out;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// A label file from standard input, and the same file given twice (read
// once: its ranges do not overlap themselves).
TEST(TracedRun, LabelFilesFromStandardInputAndTwice) {
    ScratchDir dir;
    writeFile(dir / "rom.ws", smallRom());
    writeFile(dir / "a.lbl", "F000:0000 start\nF000:0040..F000:004F bytes table\n");
    const ProcessResult once = runMorvanto(dir.path(), {"rom.ws", "--labels", "a.lbl", "-o", "once.lst"});
    ASSERT_EQ(once.status, 0) << once.err;
    const ProcessResult twice =
        runMorvanto(dir.path(), {"rom.ws", "--labels", "a.lbl", "--labels", "./a.lbl", "-o", "twice.lst"});
    ASSERT_EQ(twice.status, 0) << twice.err;
    const ProcessResult piped =
        runMorvanto(dir.path(), {"rom.ws", "--labels", "-", "-o", "piped.lst"}, std::chrono::seconds(60), "a.lbl");
    ASSERT_EQ(piped.status, 0) << piped.err;
    const Bytes listing = readFile(dir / "once.lst").value_or("");
    EXPECT_NE(listing.find("table"), std::string::npos);
    EXPECT_EQ(readFile(dir / "twice.lst").value_or(""), listing);
    EXPECT_EQ(readFile(dir / "piped.lst").value_or(""), listing);
}

TEST(TracedRun, BadLabelFileStopsTheRunBeforeAnyOutput) {
    const struct {
        std::vector<std::string> args;
        std::string labels;
        std::string message;
    } cases[] = {
        {{"rom.ws", "--labels", "bad.lbl"}, "F000:0000 start\nF000:0010..F000:0001 words\n",
         "morvanto: bad.lbl:2: the range ends before it starts: F000:0010..F000:0001\n"},
        {{"rom.ws", "--labels", "bad.lbl", "--save-labels", "saved.lbl"}, "0000:0400..0000:0403 bytes\n",
         "morvanto: bad.lbl:1: 0000:0400 is not in the ROM\n"},
        {{"rom.ws", "--trace", "--labels", "missing.lbl"}, "",
         "morvanto: missing.lbl: cannot open the label file: No such file or directory\n"},
        // Read up to the first NUL, not to an end that never comes.
        {{"rom.ws", "--labels", "/dev/zero"}, "", "morvanto: /dev/zero:1: a NUL byte in the line\n"},
        {{"-", "--labels", "-"}, "", "morvanto: --labels -: standard input holds the ROM image already\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        writeFile(dir / "rom.ws", smallRom());
        if (!c.labels.empty()) writeFile(dir / "bad.lbl", c.labels);
        const ProcessResult r = runMorvanto(dir.path(), c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, banner);
        EXPECT_FALSE(fs::exists(dir / "output.txt"));
        EXPECT_FALSE(fs::exists(dir / "saved.lbl"));
    }
}

TEST(TracedRun, SavedLabelsRenamedAndReadBackChangeOnlyTheNames) {
    ScratchDir dir;
    writeFile(dir / "rom.ws", smallRom());
    const ProcessResult first = runMorvanto(dir.path(), {"rom.ws", "--trace", "--save-labels", "saved.lbl"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, runOutput("rom.ws", 5));
    Bytes listing, saved;
    ASSERT_TRUE(readFile(dir / "output.txt", listing));
    ASSERT_TRUE(readFile(dir / "saved.lbl", saved));
    EXPECT_NE(saved.find("F000:0010 sub_F000_0010\n"), std::string::npos) << saved;
    EXPECT_NE(listing.find("0000 call sub_F000_0010"), std::string::npos) << listing;
    EXPECT_NE(listing.find("0016 db 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff ; ........\n"
                           "001e db 0xff, 0xff, 0x48, 0x45, 0x4c, 0x4c, 0x4f, 0x00 ; ..HELLO.\n"
                           "0026 times 65482 db 0xff\n"),
              std::string::npos)
        << listing;

    // Read back as it is: the same listing, and the same label file once more.
    const ProcessResult again =
        runMorvanto(dir.path(), {"rom.ws", "--labels", "saved.lbl", "--save-labels", "again.lbl", "-o", "again.txt"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(dir / "again.txt").value_or(""), listing);
    EXPECT_EQ(readFile(dir / "again.lbl").value_or(""), saved);

    // Renamed: the new name everywhere the old one was, nothing else changed.
    writeFile(dir / "renamed.lbl", replaceAll(saved, "sub_F000_0010", "count_down"));
    const ProcessResult renamed = runMorvanto(dir.path(), {"rom.ws", "--labels", "renamed.lbl", "-o", "renamed.txt"});
    ASSERT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(squeezed(readFile(dir / "renamed.txt").value_or("")),
              squeezed(replaceAll(listing, "sub_F000_0010", "count_down")));
}

// 64 KiB: a jump into an instruction whose other decode sets dx, a table read
// through cs with a label inside its first pointer, and two suspect paths
// (into an undefined encoding past a label, into declared data).
Bytes pathsRom() {
    Bytes rom(0x10000, '\xFF');
    const auto put = [&](std::size_t at, const std::string& bytes) { rom.replace(at, bytes.size(), bytes); };
    put(0x00, "\x74\x06"s);                     // jz 0x0008: inside an instruction
    put(0x02, "\xBA\xB5\x00"s);                 // mov dx, 0x00b5
    put(0x05, "\xC7\x06\x11\xBA\x62\x00"s);     // mov word [0xba11], 0x0062 (at 0008: mov dx, 0x0062)
    put(0x0B, "\xEC"s);                         // in al, dx: dx is 0x00b5 or 0x0062
    put(0x0C, "\x2E\x8B\x06\x41\x00"s);         // mov ax, cs:[0x0041]: a label inside the table
    put(0x11, "\x2E\xFF\x26\x40\x00"s);         // jmp cs:[0x0040]
    put(0x40, "\x50\x00\x60\x00"s);             // the table: 0x0050, 0x0060
    put(0x50, "\x74\x02\xB0\x01\x90\x0F\x04"s); // jz 0x0054; mov al, 1; nop; undefined
    put(0x60, "\x90\x90" "ABCD"s);                // nop; nop; declared data
    put(0x70, "\x34\x12\x78\x56"s);             // words, named inside the first
    put(0x78, "\x00\x00\x00\xF0"s);             // ptr32 to F000:0000, named inside
    put(0xFFF0, "\xEA\x00\x00\x00\xF0"s);
    return rom;
}

TEST(TracedRun, EveryLabelIsListedAndSuspectPathsAreMarkedWhereReadersArrive) {
    ScratchDir dir;
    writeFile(dir / "rom.ws", pathsRom());
    writeFile(dir / "rom.lbl",
              "F000:0040..F000:0043 ptr16 table\nF000:0062..F000:0065 bytes\n"
              "F000:0070..F000:0073 words\nF000:0071 odd\nF000:0078..F000:007B ptr32 far\nF000:007A far_segment\n");
    // x86: 0F 04 is undefined there (the V30MZ runs 0F as a one-byte no-op).
    const ProcessResult r = runMorvanto(dir.path(), {"rom.ws", "--labels", "rom.lbl", "--annotate", "--save-labels",
                                                     "saved.lbl", "--cpu", "x86"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes listing = "\n" + readFile(dir / "output.txt").value_or("");
    const std::string expected[] = {
        // Another decode falls through into the in: dx is not known there.
        "; F000:0008 also decodes as: mov dx, 0x0062 (ba 62 00)\n"
        "0005 mov word ptr ds:0xba11, 0x0062           c7 06 11 ba 62 00\n"
        "000b in al, dx                                ec\n",
        // A label inside a pointer cuts it.
        "table:\n"
        "; dw loc_F000_0050, cut by the label below\n"
        "0040 db 0x50                                           ; P\n"
        "data_F000_0041:\n"
        "0041 db 0x00                                           ; .\n"
        "0042 dw loc_F000_0060\n",
        "data_F000_0070:\n"
        "; dw 0x1234, cut by the label below\n"
        "0070 db 0x34                                           ; 4\n"
        "odd:\n"
        "0071 db 0x12                                           ; .\n"
        "0072 dw 0x5678\n",
        "far:\n"
        "; dw loc_F000_0000, 0xf000, cut by the label below\n"
        "0078 db 0x00, 0x00                                     ; ..\n"
        "far_segment:\n"
        "007a db 0x00, 0xf0                                     ; ..\n",
        // The path's start, a way into it, its end.
        "; suspect path from here to F000:0055: an undefined encoding\n"
        "loc_F000_0050:\n",
        "; on the suspect path from loc_F000_0050 to F000:0055: an undefined encoding\n"
        "loc_F000_0054:\n",
        "0055 (invalid)                                0f 04                 ; suspect path from loc_F000_0050 ends "
        "here: an undefined encoding\n",
        // Ended by data.
        "; suspect path from here to F000:0062: runs into data declared by a label file\n"
        "loc_F000_0060:\n",
        "data_F000_0062:\n"
        "; suspect path from loc_F000_0060 ends here: runs into data declared by a label file\n"
        "0062 db 0x41, 0x42, 0x43, 0x44                         ; ABCD\n",
    };
    for (const std::string& part : expected) EXPECT_NE(listing.find(part), std::string::npos) << part << "\n" << listing;

    // Every label of the run is defined in the listing.
    const Bytes saved = readFile(dir / "saved.lbl").value_or("");
    std::size_t labels = 0;
    for (std::size_t at = saved.find("\nF000:"); at != std::string::npos; at = saved.find("\nF000:", at + 1)) {
        const std::size_t nameStart = saved.find(' ', at) + 1;
        const std::string name = saved.substr(nameStart, saved.find_first_of(" \n", nameStart) - nameStart);
        if (saved[at + 10] == '.') continue;  // a range
        ++labels;
        EXPECT_TRUE(listing.find("\n" + name + ":") != std::string::npos ||
                    listing.find("\n" + name + " equ $+") != std::string::npos)
            << name;
    }
    EXPECT_EQ(labels, 10u) << saved;
}

TEST(TracedRun, AnnotationsAddCommentsToCodeLinesAndShowTheFooterAsItsFields) {
    ScratchDir dir;
    const std::string ports = std::string(MORVANTO_TEST_ROM_DIR) + "/ports.ws";
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--att", "--cpu", "v30mz"}}) {
        std::vector<std::string> plainArgs = {ports, "--trace", "-o", "plain.txt"};
        plainArgs.insert(plainArgs.end(), extra.begin(), extra.end());
        std::vector<std::string> annotatedArgs = plainArgs;
        annotatedArgs[3] = "annotated.txt";
        annotatedArgs.push_back("--annotate");
        ASSERT_EQ(runMorvanto(dir.path(), plainArgs).status, 0);
        ASSERT_EQ(runMorvanto(dir.path(), annotatedArgs).status, 0);
        std::istringstream plain(readFile(dir / "plain.txt").value_or("")),
            annotated(readFile(dir / "annotated.txt").value_or(""));
        const std::string comment = extra.empty() ? "  ; " : "  # ";
        std::string a, b;
        std::size_t commented = 0;
        while (std::getline(plain, a) && a.rfind("01fff0 ", 0) != 0) {
            ASSERT_TRUE(std::getline(annotated, b));
            ASSERT_EQ(b.substr(0, a.size()), a);
            if (b.size() == a.size()) continue;
            ++commented;
            const std::size_t mark = b.find(comment, a.size());
            EXPECT_EQ(b.find_first_not_of(' ', a.size()), mark + 2) << b;
        }
        EXPECT_EQ(commented, 15u);
        // Then the footer: the two lines of bytes become its eleven fields.
        std::size_t fields = 0;
        while (std::getline(annotated, b)) {
            EXPECT_NE(b.find(comment + "footer: "), std::string::npos) << b;
            ++fields;
        }
        EXPECT_EQ(fields, 11u);
    }
}

}  // namespace
