// The traced run as a user meets it: label-file errors stop it before any
// file is written, and a saved label file, edited and read back, renames
// labels and changes nothing else.
#include <gtest/gtest.h>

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

TEST(TracedRun, BadLabelFileStopsTheRunBeforeAnyOutput) {
    const struct {
        std::vector<std::string> args;
        std::string labels;
        std::string message;
    } cases[] = {
        {{"rom.ws", "--labels", "bad.lbl"}, "F000:0000 start\nF000:0010..F000:0001 words\n",
         "bad.lbl:2: the range ends before it starts: F000:0010..F000:0001\n"},
        {{"rom.ws", "--labels", "bad.lbl", "--save-labels", "saved.lbl"}, "0000:0400..0000:0403 bytes\n",
         "bad.lbl:1: 0000:0400 is not in the ROM\n"},
        {{"rom.ws", "--trace", "--labels", "missing.lbl"}, "", "missing.lbl: cannot open the label file\n"},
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

}  // namespace
